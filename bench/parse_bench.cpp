// Parsing beside SQLite: the same statement texts through `parse` and through
// sqlite3_prepare_v2 + sqlite3_finalize on an in-memory database holding the tables.
//   insert_one:  a single-row INSERT with a column list;
//   point_select: SELECT * with an equality on the key;
//   join_group:  a join with WHERE, GROUP BY, ORDER BY and LIMIT;
//   insert_1000: an INSERT of 1,000 tuples.
// Prints "ratio <workload> <ours/SQLite>" per workload and "ratio parse" for the whole mix.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "parser/parser.h"

namespace {

using namespace quorlix;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 2000;  // statements parsed per timed run (per text)

struct Workload {
    const char* name;
    std::string text;
};

std::string thousand_tuples() {
    std::string s = "INSERT INTO orders (id, customer_id, total, note) VALUES ";
    for (int i = 0; i < 1000; ++i) {
        if (i) s += ", ";
        s += fmt::format("({}, {}, {}.25, 'note {}')", i, i % 37, i * 3, i);
    }
    return s;
}

const std::vector<Workload>& workloads() {
    static const std::vector<Workload> w = {
        {"insert_one", "INSERT INTO orders (id, customer_id, total, note) VALUES (17, 4, 99.5, 'first order')"},
        {"point_select", "SELECT * FROM orders WHERE id = 42"},
        {"join_group",
         "SELECT c.name, COUNT(*), SUM(o.total) FROM orders o JOIN customers c ON c.id = o.customer_id "
         "WHERE o.total > 100 AND c.region = 'north' GROUP BY c.name ORDER BY c.name DESC LIMIT 10"},
        {"insert_1000", thousand_tuples()},
    };
    return w;
}

void check(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "benchmark setup failed: {}\n", what);
        std::abort();
    }
}

sqlite3* new_sqlite() {
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite3_open");
    const char* ddl =
        "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, region TEXT);"
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, total REAL, note TEXT);";
    check(sqlite3_exec(db, ddl, nullptr, nullptr, nullptr) == SQLITE_OK, "create tables");
    return db;
}

std::map<std::string, double>& seconds() {
    static std::map<std::string, double> m;
    return m;
}

void record(benchmark::State& state, const std::string& key, double s) {
    state.SetIterationTime(s);
    auto& best = seconds()[key];
    best = best == 0 ? s : std::min(best, s);
}

int rounds_for(const Workload& w) { return w.name == std::string("insert_1000") ? kRounds / 50 : kRounds; }

void BM_Parse_Quorlix(benchmark::State& state) {
    const Workload& w = workloads()[static_cast<std::size_t>(state.range(0))];
    check(parse(w.text).has_value(), w.name);
    const int rounds = rounds_for(w);
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            auto st = parse(w.text);
            benchmark::DoNotOptimize(st);
        }
        record(state, fmt::format("{}/quorlix", w.name), std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetLabel(w.name);
}

void BM_Parse_SQLite(benchmark::State& state) {
    const Workload& w = workloads()[static_cast<std::size_t>(state.range(0))];
    sqlite3* db = new_sqlite();
    const int rounds = rounds_for(w);
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            sqlite3_stmt* st = nullptr;
            check(sqlite3_prepare_v2(db, w.text.c_str(), static_cast<int>(w.text.size()), &st, nullptr) == SQLITE_OK,
                  w.name);
            sqlite3_finalize(st);
        }
        record(state, fmt::format("{}/sqlite", w.name), std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetLabel(w.name);
    sqlite3_close(db);
}

BENCHMARK(BM_Parse_Quorlix)->DenseRange(0, 3)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_SQLite)->DenseRange(0, 3)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Best run of each side; the mix weighs every workload by its own SQLite time, so no
    // single workload dominates.
    auto& s = seconds();
    double mix = 0;
    int n = 0;
    for (const Workload& w : workloads()) {
        auto ours = s.find(fmt::format("{}/quorlix", w.name));
        auto theirs = s.find(fmt::format("{}/sqlite", w.name));
        if (ours == s.end() || theirs == s.end() || theirs->second <= 0) continue;
        const double r = ours->second / theirs->second;
        fmt::print("ratio parse_{} {:.3f}\n", w.name, r);
        mix += r;
        ++n;
    }
    if (n == static_cast<int>(workloads().size())) fmt::print("ratio parse {:.3f}\n", mix / n);
    return 0;
}
