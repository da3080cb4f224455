// Parsing beside SQLite: the same statement texts through `parse` and through
// sqlite3_prepare_v2 + sqlite3_finalize on an in-memory database holding the tables.
//   insert_one:  a single-row INSERT with a column list;
//   point_select: SELECT * with an equality on the key;
//   join_group:  a join with WHERE, GROUP BY, ORDER BY and LIMIT;
//   insert_1000: an INSERT of 1,000 tuples.
// Prints "ratio parse_<workload> <median> <min> <max>" of ours/SQLite over alternating rounds per
// workload and "ratio parse" for the whole mix.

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

std::string workload_name(const Workload& w) { return fmt::format("parse_{}", w.name); }

// Twenty rounds at least: a run parses for about a millisecond.
void BM_Parse(benchmark::State& state, const Workload& w) {
    check(parse(w.text).has_value(), w.name);
    sqlite3* db = new_sqlite();
    const int rounds = rounds_for(w);
    alternate(
        state, workload_name(w),
        [&] {
            auto start = Clock::now();
            for (int i = 0; i < rounds; ++i) {
                auto st = parse(w.text);
                benchmark::DoNotOptimize(st);
            }
            return since(start);
        },
        [&] {
            auto start = Clock::now();
            for (int i = 0; i < rounds; ++i) {
                sqlite3_stmt* st = nullptr;
                check(sqlite3_prepare_v2(db, w.text.c_str(), static_cast<int>(w.text.size()), &st, nullptr) ==
                          SQLITE_OK,
                      w.name);
                sqlite3_finalize(st);
            }
            return since(start);
        },
        20);
    sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
    for (const Workload& w : workloads())
        benchmark::RegisterBenchmark(workload_name(w).c_str(), BM_Parse, w)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
    if (!run_benchmarks(argc, argv)) return 1;
    // The mix of a round weighs every workload by its own SQLite time, so no single workload
    // dominates: the mean of the round's ratios.
    std::vector<std::vector<double>> ratios;
    for (const Workload& w : workloads()) {
        const std::string name = workload_name(w);
        auto r = round_ratios(ours_key(name), theirs_key(name));
        if (!r) continue;
        print_spread(name, spread_of(*r));
        ratios.push_back(std::move(*r));
    }
    if (ratios.size() != workloads().size()) return 0;
    std::vector<double> mix(ratios.front().size());
    for (const auto& r : ratios)
        for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += r[i] / static_cast<double>(ratios.size());
    print_spread("parse", spread_of(mix));
    return 0;
}
