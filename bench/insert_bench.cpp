// Statement execution beside SQLite (WAL, synchronous=FULL, 4096-byte pages, 16 MiB cache):
//   insert_bulk:       1,000,000 rows (INT, 20-byte TEXT, FLOAT) in one transaction as 1,000-row
//                      INSERT statements through `run_statement`, against a prepared INSERT in
//                      one SQLite transaction;
//   insert_autocommit: 1,000 single-row INSERTs, each made durable (`run_statement`, then the
//                      pager commit a save does), against SQLite's autocommit INSERT.
// Prints "ratio <workload> <median> <min> <max>" of ours/SQLite over alternating rounds per
// workload, and "hash_value_ms" (median) for one HASH value.

#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/database.h"
#include "executor/driver.h"
#include "executor/hash_column.h"

namespace {

using namespace quorlix;
using namespace quorlix::bench;

constexpr int kBulkRows = 1'000'000;
// Must divide kBulkRows exactly, since every batch is built full: with 3,000 the last batch would
// start at 999,000 and our side would insert 1,002,000 rows against SQLite's 1,000,000.
constexpr int kBatch = 1'000;
constexpr int kAutocommitRows = 1'000;

// Includes the table, so each round starts from an empty t and the timed part holds no schema
// work. The caller closes the connection.
sqlite3* new_sqlite() {
    sqlite3* db = open_sqlite_wal(scratch().fresh("s"));
    // Negative means KiB, so 16 MiB.
    sql(db, "PRAGMA cache_size=-16384");
    sql(db, "CREATE TABLE t (a INTEGER, b TEXT, c REAL)");
    return db;
}

// Creates the same three columns as new_sqlite, built as a statement object and not from SQL text.
Database new_ours() {
    auto db = Database::open(scratch().fresh("q"));
    check(db.has_value(), "open");
    auto r = run_statement(*db, Statement{Statement::CreateTable{
                                    "t",
                                    {ColumnDef{"a", DataType::of(DataType::Kind::Int), true, std::nullopt, false},
                                     ColumnDef{"b", DataType::of(DataType::Kind::Text), true, std::nullopt, false},
                                     ColumnDef{"c", DataType::of(DataType::Kind::Float), true, std::nullopt, false}}}});
    check(r.has_value(), "create");
    // Saved here so that the first timed save or commit doesn't also have to write the new table.
    check(db->save().has_value(), "save");
    // The database is moved out of the local result that holds it, so the caller becomes its
    // owner.
    return std::move(*db);
}

// Builds the statement directly, so no SQL parsing is timed in this program. insert_of(4, 2) holds
// rows 4 and 5 with c as 2.0 and 2.5, matching the i * 0.5 bound for SQLite.
Statement insert_of(int first, int count) {
    Statement::Insert ins;
    ins.table = "t";
    ins.rows.reserve(static_cast<std::size_t>(count));
    for (int i = first; i < first + count; ++i)
        ins.rows.push_back({Value::integer(i), Value::text(text20(i)), Value::real(i * 0.5)});
    return Statement{std::move(ins)};
}

void BM_Bulk(benchmark::State& state) {
    alternate(
        state, "insert_bulk",
        [&] {
            Database db = new_ours();
            std::vector<Statement> batches;
            // All 1,000 statements exist before the clock starts, which leaves building a million
            // rows of values out of the time.
            for (int i = 0; i < kBulkRows; i += kBatch) batches.push_back(insert_of(i, kBatch));
            auto start = Clock::now();
            check(run_statement(db, Statement{Statement::Begin{}}).has_value(), "begin");
            // Each statement is moved into the call and can't be run again, so every round has to
            // build its own batches.
            for (Statement& s : batches) check(run_statement(db, std::move(s)).has_value(), "insert");
            // Time from BEGIN through the last INSERT, in milliseconds, without the COMMIT. Each
            // round overwrites it, so the counter ends up with the value of the last one.
            state.counters["statements_ms"] = since(start) * 1000.0;
            check(run_statement(db, Statement{Statement::Commit{}}).has_value(), "commit");
            // The elapsed time is worked out before the local database is destroyed, so closing it
            // is not counted.
            return since(start);
        },
        [] {
            sqlite3* db = new_sqlite();
            std::vector<std::string> texts;
            for (int i = 0; i < kBulkRows; ++i) texts.push_back(text20(i));
            sqlite3_stmt* st = nullptr;
            check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
            auto start = Clock::now();
            sql(db, "BEGIN");
            for (int i = 0; i < kBulkRows; ++i) {
                sqlite3_bind_int64(st, 1, i);
                // SQLITE_STATIC lets SQLite read the string in place, which holds because texts
                // outlives the statement and isn't changed. The fixed length relies on text20
                // giving 20 bytes.
                sqlite3_bind_text(st, 2, texts[static_cast<std::size_t>(i)].c_str(), 20, SQLITE_STATIC);
                sqlite3_bind_double(st, 3, i * 0.5);
                check(sqlite3_step(st) == SQLITE_DONE, "insert");
                sqlite3_reset(st);
            }
            sql(db, "COMMIT");
            const double s = since(start);
            sqlite3_finalize(st);
            sqlite3_close(db);
            return s;
        });
}

void BM_Autocommit(benchmark::State& state) {
    alternate(
        state, "insert_autocommit",
        [] {
            Database db = new_ours();
            std::vector<Statement> rows;
            for (int i = 0; i < kAutocommitRows; ++i) rows.push_back(insert_of(i, 1));
            auto start = Clock::now();
            for (Statement& s : rows) {
                check(run_statement(db, std::move(s)).has_value(), "insert");
                // Saving after every row matches SQLite's commit at each step; one save after the
                // loop would measure a single durable write against a thousand.
                check(db.save().has_value(), "save");
            }
            return since(start);
        },
        [] {
            sqlite3* db = new_sqlite();
            sqlite3_stmt* st = nullptr;
            check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
            auto start = Clock::now();
            for (int i = 0; i < kAutocommitRows; ++i) {
                const std::string b = text20(i);
                sqlite3_bind_int64(st, 1, i);
                // Copied by SQLite, unlike in the bulk case, because b lives for one pass only.
                sqlite3_bind_text(st, 2, b.c_str(), 20, SQLITE_TRANSIENT);
                sqlite3_bind_double(st, 3, i * 0.5);
                check(sqlite3_step(st) == SQLITE_DONE, "insert");
                sqlite3_reset(st);
            }
            const double s = since(start);
            sqlite3_finalize(st);
            sqlite3_close(db);
            return s;
        });
}

// Has no SQLite counterpart, so it goes through repeat and is left out of print_ratios.
void BM_HashValue(benchmark::State& state) {
    repeat(state, "hash_value", [] {
        constexpr int kValues = 10;
        auto start = Clock::now();
        for (int i = 0; i < kValues; ++i)
            benchmark::DoNotOptimize(hash_column_value(text20(i), "00000000-0000-4000-8000-000000000000"));
        // Seconds for one value, averaged over the ten: a round of 0.5 s gives 0.05, which main
        // would print as 50.0 ms.
        return since(start) / kValues;
    });
}

ROUNDS_BENCHMARK(BM_Bulk, "insert_bulk");
ROUNDS_BENCHMARK(BM_Autocommit, "insert_autocommit");
ROUNDS_BENCHMARK(BM_HashValue, "hash_value");

}  // namespace

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    print_ratios({"insert_bulk", "insert_autocommit"});
    // Prints the line only if there is a median for this name.
    if (auto s = median_seconds("hash_value")) fmt::print("hash_value_ms {:.1f}\n", *s * 1000.0);
    return 0;
}
