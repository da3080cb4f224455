// Prepared statements beside SQLite's bind/step/reset (WAL, synchronous=FULL, 4096-byte pages,
// 16 MiB cache):
//   prepared_insert:       100,000 runs of a prepared single-row `INSERT INTO t VALUES (?, ?, ?)`
//                          in one transaction, BEGIN to durable COMMIT, on an empty table;
//   prepared_point_select: 100,000 runs of a prepared `SELECT * FROM t WHERE code = ?` (unique
//                          index on code) on a loaded 100,000-row table, every cell of the
//                          answer touched.
// Prints "ratio <workload> <median> <min> <max>" of ours/SQLite over alternating rounds.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/database.h"
#include "executor/driver.h"
#include "executor/execute_prepared.h"
#include "parser/parser.h"
#include "parser/prepared.h"

namespace {

using namespace quorlix;
using namespace quorlix::bench;

// Lookups equal table rows, so with spread each code is looked up exactly once per round.
constexpr int kInserts = 100'000;
constexpr int kTableRows = 100'000;
constexpr int kLookups = 100'000;


// Maps 0..kTableRows-1 onto itself in a scattered order, without repeats, because 7919 shares no
// factor with 100,000: 1 gives 7919, and 13 gives 102,947 % 100,000 = 2947. The product is formed
// in long long so that a large i cannot overflow int.
int spread(int i) { return static_cast<int>((static_cast<long long>(i) * 7919) % kTableRows); }

// Parses and runs one statement, for setup only; the timed loops go through execute_prepared
// instead.
void run_sql(Database& db, const std::string& text) {
    auto stmt = parse(text);
    check(stmt.has_value(), "parse");
    check(run_statement(db, std::move(*stmt)).has_value(), "run_statement");
}

// Opens a database on a fresh path, creates the table and saves, so the schema work is done before
// a caller starts its clock.
std::unique_ptr<Database> new_ours(const char* create) {
    auto db = Database::open(scratch().fresh("q"));
    check(db.has_value(), "open");
    auto out = std::make_unique<Database>(std::move(*db));
    run_sql(*out, create);
    check(out->save().has_value(), "save");
    return out;
}

sqlite3* new_sqlite(const char* create) {
    sqlite3* db = open_sqlite_wal(scratch().fresh("s"));
    // Negative means KiB, so this is a 16 MiB cache.
    sql(db, "PRAGMA cache_size=-16384");
    sql(db, create);
    return db;
}

// Built once, on the first call. BM_PreparedInsert calls it before its rounds, so formatting the
// strings is not timed on either side and both insert identical text.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> t = [] {
        std::vector<std::string> v;
        v.reserve(kInserts);
        for (int i = 0; i < kInserts; ++i) v.push_back(text20(i));
        return v;
    }();
    return t;
}

void BM_PreparedInsert(benchmark::State& state) {
    const auto& text = texts();
    // Prepared once and reused by all rounds, though each round runs it on a new database: the
    // database is an argument of execute_prepared, not of prepare.
    auto prepared = prepare("INSERT INTO t VALUES (?, ?, ?)");
    check(prepared.has_value(), "prepare");
    alternate(
        state, "prepared_insert",
        [&] {
            auto db = new_ours("CREATE TABLE t (a INT, b TEXT, c FLOAT)");
            // One vector serves all runs, with its three slots overwritten before each execution.
            std::vector<Value> params(3);
            // Held in an optional so that it can be ended by reset() before the clock is read,
            // rather than at the end of the scope, after the database is destroyed.
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            // Begin and Commit are built directly as statements, so no parsing enters the timing.
            // Both lie inside the clock, so the round includes making the 100,000 rows durable.
            check(run_statement(*db, Statement{Statement::Begin{}}).has_value(), "begin");
            for (int i = 0; i < kInserts; ++i) {
                params[0] = Value::integer(i);
                params[1] = Value::text(text[static_cast<std::size_t>(i)]);
                params[2] = Value::real(i * 0.5);
                check(execute_prepared(*prepared, *db, params).has_value(), "insert");
            }
            check(run_statement(*db, Statement{Statement::Commit{}}).has_value(), "commit");
            profiled.reset();
            // The elapsed time is computed before the locals are destroyed, so tearing down the
            // database is not counted.
            return since(start);
        },
        [&] {
            sqlite3* db = new_sqlite("CREATE TABLE t (a INTEGER, b TEXT, c REAL)");
            sqlite3_stmt* st = nullptr;
            // A SQLite statement belongs to its connection, so it is prepared again for each
            // round's new file, before the clock starts.
            check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
            const auto start = Clock::now();
            sql(db, "BEGIN");
            for (int i = 0; i < kInserts; ++i) {
                const std::string& b = text[static_cast<std::size_t>(i)];
                sqlite3_bind_int64(st, 1, i);
                sqlite3_bind_text(st, 2, b.c_str(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
                sqlite3_bind_double(st, 3, i * 0.5);
                check(sqlite3_step(st) == SQLITE_DONE, "insert");
                // The statement must be reset before its parameters can be bound again in the next
                // pass.
                sqlite3_reset(st);
            }
            sql(db, "COMMIT");
            const double s = since(start);
            sqlite3_finalize(st);
            sqlite3_close(db);
            return s;
        });
}

constexpr const char* kLookupTable = "CREATE TABLE t (code INT, n INT, note TEXT)";

// Loads all rows through a single Insert statement built in memory, with no SQL text to parse. The
// index is created after the rows are in, and the final save precedes any timing.
std::unique_ptr<Database> loaded_ours() {
    auto db = new_ours(kLookupTable);
    Statement::Insert ins;
    ins.table = "t";
    for (int i = 0; i < kTableRows; ++i)
        ins.rows.push_back({Value::integer(i), Value::integer(i * 3), Value::text(text20(i))});
    check(run_statement(*db, Statement{std::move(ins)}).has_value(), "load");
    run_sql(*db, "CREATE UNIQUE INDEX u_code ON t (code)");
    check(db->save().has_value(), "save");
    return db;
}

// Holds the same rows as loaded_ours: code i, n = 3i and the text of i. One transaction around the
// load avoids a sync for every row, and the index again comes after the rows.
sqlite3* loaded_sqlite() {
    sqlite3* db = new_sqlite("CREATE TABLE t (code INTEGER, n INTEGER, note TEXT)");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
    sql(db, "BEGIN");
    for (int i = 0; i < kTableRows; ++i) {
        const std::string b = text20(i);
        sqlite3_bind_int64(st, 1, i);
        sqlite3_bind_int64(st, 2, i * 3);
        sqlite3_bind_text(st, 3, b.c_str(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(st) == SQLITE_DONE, "load");
        sqlite3_reset(st);
    }
    sql(db, "COMMIT");
    sqlite3_finalize(st);
    sql(db, "CREATE UNIQUE INDEX u_code ON t (code)");
    return db;
}

// The lookups change nothing, so both databases are loaded once and shared by all rounds.
void BM_PreparedPointSelect(benchmark::State& state) {
    auto ours = loaded_ours();
    auto prepared = prepare("SELECT * FROM t WHERE code = ?");
    check(prepared.has_value(), "prepare");
    sqlite3* theirs = loaded_sqlite();
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(theirs, "SELECT * FROM t WHERE code = ?", -1, &st, nullptr) == SQLITE_OK, "prepare");
    alternate(
        state, "prepared_point_select",
        [&] {
            std::vector<Value> params(1);
            std::size_t cells = 0;
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            for (int i = 0; i < kLookups; ++i) {
                params[0] = Value::integer(spread(i));
                auto r = execute_prepared(*prepared, *ours, params);
                check(r.has_value(), "select");
                // get_if gives null when the result is of another kind, hence the null test before
                // the row count. The pointer refers into r and is used only within this pass.
                const auto* rows = r->get_if<ExecResult::Rows>();
                check(rows != nullptr && rows->rows.size() == 1, "one row");
                for (const Value& v : rows->rows.front()) {
                    benchmark::DoNotOptimize(v);
                    ++cells;
                }
            }
            profiled.reset();
            const double s = since(start);
            // Three columns times 100,000 lookups makes 300,000 cells; a row of another width
            // would show up here.
            check(cells == 3u * kLookups, "cells");
            return s;
        },
        [&] {
            std::size_t cells = 0;
            const auto start = Clock::now();
            for (int i = 0; i < kLookups; ++i) {
                sqlite3_bind_int64(st, 1, spread(i));
                // The first step must yield the row and the second must report the end, which
                // mirrors the one-row check on the other side. The columns are read in between,
                // because the text pointer is valid only until the next step or reset.
                check(sqlite3_step(st) == SQLITE_ROW, "one row");
                benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
                benchmark::DoNotOptimize(sqlite3_column_int64(st, 1));
                benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
                cells += 3;
                check(sqlite3_step(st) == SQLITE_DONE, "only one row");
                sqlite3_reset(st);
            }
            const double s = since(start);
            check(cells == 3u * kLookups, "cells");
            return s;
        });
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(st);
    sqlite3_close(theirs);
}

ROUNDS_BENCHMARK(BM_PreparedInsert, "prepared_insert");
ROUNDS_BENCHMARK(BM_PreparedPointSelect, "prepared_point_select");

}  // namespace

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    // Ratios come from the recorded rounds, so they are printed only after the benchmarks have
    // run.
    print_ratios({"prepared_insert", "prepared_point_select"});
    return 0;
}
