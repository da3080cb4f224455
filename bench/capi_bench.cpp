// SQL workloads through the C interface (the shared library, as a caller links it) beside
// SQLite's C API (WAL, synchronous=FULL, 4096-byte pages, 16 MiB cache, prepared statements
// where SQLite would use them; texts read with quorlix_result_value against sqlite3_column_text):
//   capi_insert_autocommit: 1,000 single-row quorlix_exec INSERTs, each saved by the auto-save,
//                           against SQLite's autocommit prepared INSERT;
//   capi_insert_bulk:       1,000,000 rows in one transaction as 1,000-row INSERT texts, against
//                           a prepared INSERT in one SQLite transaction;
//   capi_point_select:      100,000 quorlix_query point SELECTs by a unique-indexed key on a
//                           100,000-row table, every cell read, against bind/step/reset;
//   capi_scan_text:         one SELECT of a 100,000-row x 5-column table read cell by cell.
// Prints "ratio <workload> <median> <min> <max>" of ours/SQLite over alternating rounds.

#include <quorlix.h>

#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using namespace quorlix::bench;

// Each of these rows is a statement and a save of its own, so this count stays far below
// kBulkRows.
constexpr int kAutocommitRows = 1'000;
constexpr int kBulkRows = 1'000'000;
// Must divide both kBulkRows and kTableRows exactly: the loops that build INSERT texts step by
// this much and write a full batch each time. With 1,500 the table load would stop at 100,500 rows
// and the row-count check of the scan would fail.
constexpr int kBatch = 1'000;
constexpr int kTableRows = 100'000;
constexpr int kLookups = 100'000;

// Scatters lookups over the table without repeating a key: 7919 shares no factor with 100,000, so
// i from 0 to 99,999 hits every code once, as in 0, 7919, 15838 and, for i = 13, 102947 % 100000 =
// 2947. The product is taken in 64 bits because an int would overflow once i passes 271,181.
int spread(int i) { return static_cast<int>((static_cast<long long>(i) * 7919) % kTableRows); }

// Any non-zero result ends the process, so a failed statement can't turn into a fast-looking time.
// The message shows only the first 80 characters because a batch text holds a thousand rows.
void exec(DbHandle* db, const std::string& text) {
    if (quorlix_exec(db, text.c_str()) != 0) {
        const char* err = quorlix_errmsg(db);
        fmt::print(stderr, "quorlix: {}: {}\n", text.substr(0, 80), err ? err : "?");
        std::abort();
    }
}

// Every call gets its own path from the scratch area, so no round sees the rows of an earlier one.
// The caller owns the handle and must pass it to quorlix_close.
DbHandle* new_ours() {
    DbHandle* db = quorlix_open(scratch().fresh("q").c_str());
    check(db != nullptr, "quorlix_open");
    return db;
}

sqlite3* new_sqlite() {
    sqlite3* db = open_sqlite_wal(scratch().fresh("s"));
    // A negative cache_size is in KiB, so this is 16 MiB whatever the page size. The setting
    // belongs to the connection and must be given again on each open.
    sql(db, "PRAGMA cache_size=-16384");
    return db;
}

// values_of(3, 2) gives rows 3 and 4 with c as 3.5 and 4.5, the same numbers the SQLite side binds
// as i + 0.5. The text goes between quotes without escaping, so text20 must not produce a quote
// character.
std::string values_of(int first, int count) {
    std::string text = "INSERT INTO t VALUES ";
    for (int i = first; i < first + count; ++i) {
        if (i > first) text += ", ";
        text += fmt::format("({}, '{}', {}.5)", i, text20(i), i);
    }
    return text;
}

// Both lambdas build a new database, time only the inserts and return seconds; creating the table
// and closing the database stay outside the clock.
void BM_InsertAutocommit(benchmark::State& state) {
    alternate(
        state, "capi_insert_autocommit",
        [] {
            DbHandle* db = new_ours();
            exec(db, "CREATE TABLE t (a INT, b TEXT, c FLOAT)");
            std::vector<std::string> texts;
            // The texts are formatted before the clock starts, so the time covers running the SQL
            // and not building it.
            for (int i = 0; i < kAutocommitRows; ++i) texts.push_back(values_of(i, 1));
            // Held in an optional so that reset() can end the profiled part right after the
            // inserts, before quorlix_close, instead of at the end of the scope.
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            for (const std::string& t : texts) exec(db, t);
            profiled.reset();
            const double s = since(start);
            quorlix_close(db);
            return s;
        },
        [] {
            sqlite3* db = new_sqlite();
            sql(db, "CREATE TABLE t (a INTEGER, b TEXT, c REAL)");
            sqlite3_stmt* st = nullptr;
            check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
            const auto start = Clock::now();
            for (int i = 0; i < kAutocommitRows; ++i) {
                const std::string b = text20(i);
                sqlite3_bind_int64(st, 1, i);
                // SQLITE_TRANSIENT makes SQLite take its own copy. It is needed here because b is
                // destroyed at the end of each pass while the binding stays on the statement.
                sqlite3_bind_text(st, 2, b.c_str(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
                sqlite3_bind_double(st, 3, i + 0.5);
                // With no BEGIN open, each step is a transaction of its own and has committed by
                // the time it returns SQLITE_DONE.
                check(sqlite3_step(st) == SQLITE_DONE, "insert");
                // Binding to a statement that has been stepped but not reset fails with
                // SQLITE_MISUSE, so the reset has to come before the next pass.
                sqlite3_reset(st);
            }
            const double s = since(start);
            // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while a prepared
            // statement is still alive.
            sqlite3_finalize(st);
            sqlite3_close(db);
            return s;
        });
}

void BM_InsertBulk(benchmark::State& state) {
    alternate(
        state, "capi_insert_bulk",
        [] {
            DbHandle* db = new_ours();
            exec(db, "CREATE TABLE t (a INT, b TEXT, c FLOAT)");
            std::vector<std::string> texts;
            // Gives 1,000,000 / 1,000 = 1,000 texts, all held in memory until the round ends.
            for (int i = 0; i < kBulkRows; i += kBatch) texts.push_back(values_of(i, kBatch));
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            // BEGIN and COMMIT are both inside the timed span, so the cost of saving the whole
            // transaction counts, as it does on the SQLite side.
            exec(db, "BEGIN");
            for (const std::string& t : texts) exec(db, t);
            exec(db, "COMMIT");
            profiled.reset();
            const double s = since(start);
            quorlix_close(db);
            return s;
        },
        [] {
            sqlite3* db = new_sqlite();
            sql(db, "CREATE TABLE t (a INTEGER, b TEXT, c REAL)");
            std::vector<std::string> texts;
            // Made ahead of the clock, like the INSERT texts of the other side, so neither time
            // includes generating the strings.
            for (int i = 0; i < kBulkRows; ++i) texts.push_back(text20(i));
            sqlite3_stmt* st = nullptr;
            check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
            const auto start = Clock::now();
            sql(db, "BEGIN");
            for (int i = 0; i < kBulkRows; ++i) {
                const std::string& b = texts[static_cast<std::size_t>(i)];
                sqlite3_bind_int64(st, 1, i);
                sqlite3_bind_text(st, 2, b.c_str(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
                sqlite3_bind_double(st, 3, i + 0.5);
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

// t (code INT unique-indexed, n INT, note TEXT, f FLOAT, tag TEXT): five columns to read.
DbHandle* loaded_ours() {
    DbHandle* db = new_ours();
    exec(db, "CREATE TABLE t (code INT, n INT, note TEXT, f FLOAT, tag TEXT)");
    // One transaction around the load, so its 100 INSERT statements are saved together by the
    // COMMIT.
    exec(db, "BEGIN");
    for (int first = 0; first < kTableRows; first += kBatch) {
        std::string text = "INSERT INTO t VALUES ";
        for (int i = first; i < first + kBatch; ++i) {
            if (i > first) text += ", ";
            // Row 250 becomes (250, 750, its text, 250.25, 'tag50'). The tag repeats every 100
            // rows, while code is distinct in every row, which the unique index needs.
            text += fmt::format("({}, {}, '{}', {}.25, 'tag{}')", i, i * 3, text20(i), i, i % 100);
        }
        exec(db, text);
    }
    exec(db, "COMMIT");
    // Created after the rows are in, so the load has no index to keep up to date.
    exec(db, "CREATE UNIQUE INDEX u_code ON t (code)");
    return db;
}

// The table must match the one in loaded_ours: the queries below expect it to be named t, to have
// a column code and to give five columns.
sqlite3* loaded_sqlite() {
    sqlite3* db = new_sqlite();
    load_sqlite_code_table(db, kTableRows);
    return db;
}

// The length of every cell's text, so no read can be skipped.
std::size_t read_all(const ResultSet* rs) {
    // Each cell is measured up to its terminating zero, so the values must be non-null C strings.
    // The loaded table holds no NULL, and a query that could return one would need a test before
    // the length call.
    std::size_t bytes = 0;
    const int32_t rows = quorlix_result_row_count(rs), cols = quorlix_result_column_count(rs);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) bytes += std::char_traits<char>::length(quorlix_result_value(rs, r, c));
    return bytes;
}

std::size_t read_row(sqlite3_stmt* st, int cols) {
    std::size_t bytes = 0;
    for (int c = 0; c < cols; ++c) {
        // The text call comes before the byte count: it converts the integer and float cells to
        // UTF-8 text, and sqlite3_column_bytes then gives the length of that text.
        const unsigned char* t = sqlite3_column_text(st, c);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        // Only the pointer is handed over here; it keeps the text fetch from being treated as
        // unused.
        benchmark::DoNotOptimize(t);
    }
    return bytes;
}

// Both databases are loaded once and shared by all rounds, which is possible because the rounds
// only read. They are closed after alternate has returned, since the lambdas hold them by
// reference.
void BM_PointSelect(benchmark::State& state) {
    DbHandle* ours = loaded_ours();
    std::vector<std::string> texts;
    for (int i = 0; i < kLookups; ++i) texts.push_back(fmt::format("SELECT * FROM t WHERE code = {}", spread(i)));
    sqlite3* theirs = loaded_sqlite();
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(theirs, "SELECT * FROM t WHERE code = ?", -1, &st, nullptr) == SQLITE_OK, "prepare");
    alternate(
        state, "capi_point_select",
        [&] {
            std::size_t bytes = 0;
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            for (const std::string& t : texts) {
                ResultSet* rs = quorlix_query(ours, t.c_str());
                // The null test must stand first, so that a failed query stops here and its result
                // is not asked for a row count.
                check(rs != nullptr && quorlix_result_row_count(rs) == 1, "one row");
                bytes += read_all(rs);
                // Freeing is part of each timed lookup, as sqlite3_reset is on the other side.
                quorlix_result_free(rs);
            }
            profiled.reset();
            benchmark::DoNotOptimize(bytes);
            return since(start);
        },
        [&] {
            std::size_t bytes = 0;
            const auto start = Clock::now();
            for (int i = 0; i < kLookups; ++i) {
                // Uses the same spread(i) sequence as the prepared texts, so both sides visit the
                // keys in the same order.
                sqlite3_bind_int64(st, 1, spread(i));
                check(sqlite3_step(st) == SQLITE_ROW, "one row");
                bytes += read_row(st, 5);
                // The second step runs the statement to its end and shows that no other row
                // matches, the counterpart of the row count of exactly 1 above.
                check(sqlite3_step(st) == SQLITE_DONE, "only one row");
                sqlite3_reset(st);
            }
            benchmark::DoNotOptimize(bytes);
            return since(start);
        });
    sqlite3_finalize(st);
    sqlite3_close(theirs);
    quorlix_close(ours);
}

void BM_ScanText(benchmark::State& state) {
    DbHandle* ours = loaded_ours();
    sqlite3* theirs = loaded_sqlite();
    alternate(
        state, "capi_scan_text",
        [&] {
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            // The result set gives access to every row by index after one call, while the SQLite
            // side below fetches one row per step.
            ResultSet* rs = quorlix_query(ours, "SELECT * FROM t");
            check(rs != nullptr && quorlix_result_row_count(rs) == kTableRows, "all rows");
            const std::size_t bytes = read_all(rs);
            quorlix_result_free(rs);
            profiled.reset();
            const double s = since(start);
            benchmark::DoNotOptimize(bytes);
            return s;
        },
        [&] {
            const auto start = Clock::now();
            sqlite3_stmt* st = nullptr;
            // Prepared inside the timed span, unlike in the point select, because the query on our
            // side also starts from SQL text.
            check(sqlite3_prepare_v2(theirs, "SELECT * FROM t", -1, &st, nullptr) == SQLITE_OK, "prepare");
            std::size_t bytes = 0;
            int rows = 0;
            // The loop ends on an error as well as on SQLITE_DONE; the row count checked after the
            // clock stops catches a scan that was cut short.
            while (sqlite3_step(st) == SQLITE_ROW) {
                bytes += read_row(st, 5);
                ++rows;
            }
            sqlite3_finalize(st);
            const double s = since(start);
            check(rows == kTableRows, "all rows");
            benchmark::DoNotOptimize(bytes);
            return s;
        });
    sqlite3_close(theirs);
    quorlix_close(ours);
}

// Each workload name is repeated in its alternate call, here and in print_ratios, so rename all
// three together.
ROUNDS_BENCHMARK(BM_InsertAutocommit, "capi_insert_autocommit");
ROUNDS_BENCHMARK(BM_InsertBulk, "capi_insert_bulk");
ROUNDS_BENCHMARK(BM_PointSelect, "capi_point_select");
ROUNDS_BENCHMARK(BM_ScanText, "capi_scan_text");

}  // namespace

// When run_benchmarks returns false the exit code is 1 and no ratio is printed.
int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    print_ratios({"capi_insert_autocommit", "capi_insert_bulk", "capi_point_select", "capi_scan_text"});
    return 0;
}
