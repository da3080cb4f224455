// Stored tables beside SQLite (WAL mode, synchronous=FULL, 4096-byte pages, 16 MiB cache):
//   stored_append: 1,000,000 rows (INT, 20-byte TEXT, FLOAT) with an index on the TEXT column,
//                  through append_stored_rows and one commit, against prepared INSERTs in one
//                  transaction with the same index;
//   stored_scan:   every row of that table (appended once, kept open) read back through a table
//                  cursor, against SELECT * FROM t stepped to the end with each column read.
// Prints the median times of each workload and "ratio <workload> <median> <min> <max>" of
// ours/SQLite over alternating rounds.

#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/bulk_writes.h"
#include "engine/database.h"
#include "engine/storage_ddl.h"
#include "engine/stored_scan.h"

namespace {

using namespace quorlix;
using namespace quorlix::bench;

constexpr std::size_t ROWS = 1000000;

// The same rows for both sides: a counter, a 20-byte text in no particular order, a float.
const std::vector<Row>& bench_rows() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> out;
        out.reserve(ROWS);
        std::uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (std::size_t i = 0; i < ROWS; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::string text = fmt::format("{:016x}{:04}", x, i % 10000);
            out.push_back({Value::integer(static_cast<std::int64_t>(i)), Value::text(std::move(text)),
                           Value::real(static_cast<double>(i) * 0.25)});
        }
        return out;
    }();
    return rows;
}

std::vector<Column> table_columns() {
    std::vector<Column> cols;
    for (auto [name, kind] : {std::pair{"a", DataType::Kind::Int}, std::pair{"b", DataType::Kind::Text},
                              std::pair{"c", DataType::Kind::Float}}) {
        Column c{std::string(name), DataType::of(kind), std::nullopt, std::nullopt, true};
        cols.push_back(std::move(c));
    }
    return cols;
}

// Our table t with its index on b, empty and committed.
Database empty_ours() {
    auto db = Database::create_paged(scratch().fresh("q"));
    check(db.has_value(), "create_paged");
    PagedStorage& st = *db->storage;
    check(create_table_storage(st, "t", table_columns()).has_value(), "create table");
    check(create_index_storage(st, "t", "ib", {"b"}, false).has_value(), "create index");
    check(st.pager->commit().has_value(), "commit");
    return std::move(*db);
}

// Seconds of appending every row and committing.
double append_ours(Database& db) {
    PagedStorage& st = *db.storage;
    auto start = Clock::now();
    auto ids = append_stored_rows(st, "t", bench_rows());
    check(ids.has_value(), "append");
    check(st.pager->commit().has_value(), "commit");
    return since(start);
}

sqlite3* empty_sqlite() {
    sqlite3* db = open_sqlite_wal(scratch().fresh("s"));
    sql(db, "PRAGMA cache_size=-16384");
    sql(db, "CREATE TABLE t(a INTEGER, b TEXT, c REAL)");
    sql(db, "CREATE INDEX ib ON t(b)");
    return db;
}

double append_sqlite(sqlite3* db) {
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
    auto start = Clock::now();
    sql(db, "BEGIN");
    for (const Row& r : bench_rows()) {
        sqlite3_bind_int64(ins, 1, r[0].as_int());
        sqlite3_bind_text(ins, 2, r[1].as_text().data(), static_cast<int>(r[1].as_text().size()), SQLITE_STATIC);
        sqlite3_bind_double(ins, 3, r[2].as_float());
        check(sqlite3_step(ins) == SQLITE_DONE, "insert");
        sqlite3_reset(ins);
    }
    sql(db, "COMMIT");
    const double s = since(start);
    sqlite3_finalize(ins);
    return s;
}

// Every round appends into a new empty table.
void BM_Append(benchmark::State& state) {
    bench_rows();
    alternate(
        state, "stored_append",
        [] {
            Database db = empty_ours();
            return append_ours(db);
        },
        [] {
            sqlite3* db = empty_sqlite();
            const double s = append_sqlite(db);
            sqlite3_close(db);
            return s;
        });
}

// Rounds read the table appended once, kept open as an append leaves it.
void BM_Scan(benchmark::State& state) {
    Database ours = empty_ours();
    append_ours(ours);
    sqlite3* theirs = empty_sqlite();
    append_sqlite(theirs);
    sqlite3_stmt* sel = nullptr;
    check(sqlite3_prepare_v2(theirs, "SELECT * FROM t", -1, &sel, nullptr) == SQLITE_OK, "prepare select");
    alternate(
        state, "stored_scan",
        [&] {
            auto start = Clock::now();
            auto cursor = open_table_cursor(*ours.storage, "t");
            check(cursor.has_value(), "cursor");
            Value key;
            Row row;
            std::size_t n = 0, bytes = 0;
            for (;;) {
                auto more = next_table_row_into(*cursor, key, row);
                check(more.has_value(), "next");
                if (!*more) break;
                ++n;
                bytes += row[1].as_text().size();
            }
            const double s = since(start);
            check(n == ROWS && bytes > 0, "scan count");
            return s;
        },
        [&] {
            auto start = Clock::now();
            std::size_t n = 0, bytes = 0;
            double sum = 0;
            while (sqlite3_step(sel) == SQLITE_ROW) {
                ++n;
                sum += static_cast<double>(sqlite3_column_int64(sel, 0));
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(sel, 1));
                benchmark::DoNotOptimize(sqlite3_column_text(sel, 1));
                sum += sqlite3_column_double(sel, 2);
            }
            const double s = since(start);
            sqlite3_reset(sel);
            benchmark::DoNotOptimize(sum);
            check(n == ROWS && bytes > 0, "sqlite scan count");
            return s;
        });
    sqlite3_finalize(sel);
    sqlite3_close(theirs);
}

ROUNDS_BENCHMARK(BM_Append, "stored_append");
ROUNDS_BENCHMARK(BM_Scan, "stored_scan");

}  // namespace

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    for (const char* w : {"stored_append", "stored_scan"}) {
        auto ours = median_seconds(ours_key(w)), theirs = median_seconds(theirs_key(w));
        if (!ours || !theirs) continue;
        fmt::print("{} quorlix {:.1f} ms, sqlite {:.1f} ms\n", w, *ours * 1e3, *theirs * 1e3);
        print_ratio(w, ours_key(w), theirs_key(w));
    }
    return 0;
}
