// Parsing beside SQLite: the same statement texts through `parse` and through
// sqlite3_prepare_v2 + sqlite3_finalize on an in-memory database holding the tables.
//   insert_one:  a single-row INSERT with a column list;
//   point_select: SELECT * with an equality on the key;
//   join_group:  a join with WHERE, GROUP BY, ORDER BY and LIMIT;
//   insert_1000: an INSERT of 1,000 tuples.
// Prints "ratio <workload> <ours/SQLite>" per workload and "ratio parse" for the whole mix.

#include <string>
#include <vector>

#include "bench_support.h"
#include "parser/parser.h"

namespace {

using namespace quorlix;
using namespace quorlix::bench;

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

sqlite3* new_sqlite() {
    sqlite3* db = open_sqlite(":memory:");
    const char* ddl =
        "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, region TEXT);"
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, total REAL, note TEXT);";
    check(sqlite3_exec(db, ddl, nullptr, nullptr, nullptr) == SQLITE_OK, "create tables");
    return db;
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
        record(state, fmt::format("{}/quorlix", w.name), since(start));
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
        record(state, fmt::format("{}/sqlite", w.name), since(start));
    }
    state.SetLabel(w.name);
    sqlite3_close(db);
}

BENCHMARK(BM_Parse_Quorlix)->DenseRange(0, 3)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_SQLite)->DenseRange(0, 3)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    // Best run of each side; the mix weighs every workload by its own SQLite time, so no
    // single workload dominates.
    double mix = 0;
    int n = 0;
    for (const Workload& w : workloads()) {
        auto best = best_pair(fmt::format("{}/quorlix", w.name), fmt::format("{}/sqlite", w.name));
        if (!best) continue;
        const double r = best->first / best->second;
        fmt::print("ratio parse_{} {:.3f}\n", w.name, r);
        mix += r;
        ++n;
    }
    if (n == static_cast<int>(workloads().size())) fmt::print("ratio parse {:.3f}\n", mix / n);
    return 0;
}
