// In-memory tables beside SQLite (WAL mode, synchronous=FULL, 4096-byte pages):
//   load_table: a stored 1,000,000-row table read into memory, against SQLite stepping
//     SELECT * FROM t over the same rows and reading every column;
//   load_indexed_table: the first write's load of an order table of 500,000 rows (INT id with
//     a unique index, INT customer_id with an index over 50,000 values, TEXT status with an
//     index over 5 values, FLOAT amount, DATE placed): its rows and its three in-memory
//     indexes, against SQLite stepping SELECT * over the same rows;
//   persist_growth: the persist of a single-row INSERT into a table of 1,000,000 rows against
//     the same into a table of 1,000 rows (its cost must not grow with the table);
//   txn_update_one: BEGIN; UPDATE one row; COMMIT on a 1,000,000-row table, done the way
//     statement execution drives the engine (snapshot without rows, mark, change, COMMIT
//     walk, pager commit), against the same in SQLite.
// Prints "ratio <workload> <median> <min> <max>" of ours/SQLite over alternating rounds (for
// persist_growth: large over small).

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/bulk_writes.h"
#include "engine/database.h"
#include "engine/storage_ddl.h"

namespace {

using namespace quorlix;
using namespace quorlix::bench;

constexpr int BIG = 1'000'000;
constexpr int SMALL = 1'000;
constexpr int PERSISTS = 1'000;
constexpr int TXNS = 20;

template <class T>
T need(Result<T> r, const char* what) {
    if (!r) {
        fmt::print(stderr, "benchmark setup failed: {}: {}\n", what, r.error().display());
        std::abort();
    }
    return std::move(*r);
}
void need(Result<void> r, const char* what) {
    if (!r) {
        fmt::print(stderr, "benchmark setup failed: {}: {}\n", what, r.error().display());
        std::abort();
    }
}

Row make_row(int i) { return Row{Value::integer(i), Value::text(fmt::format("name{}", i)), Value::real(i * 0.5)}; }

std::vector<Column> columns() {
    auto col = [](const char* n, DataType::Kind k) {
        Column c;
        c.name = n;
        c.data_type = DataType::of(k);
        return c;
    };
    return {col("id", DataType::Kind::Int), col("name", DataType::Kind::Text), col("score", DataType::Kind::Float)};
}

// A closed page file holding t with `n` rows.
std::string stored_table(int n) {
    const std::string path = scratch().fresh("q");
    Database db = need(Database::create_paged(path), "create_paged");
    PagedStorage& st = *need(db.storage_mut(), "storage");
    need(create_table_storage(st, "t", columns()), "create_table_storage");
    std::vector<Row> rows;
    rows.reserve(n);
    for (int i = 1; i <= n; ++i) rows.push_back(make_row(i));
    need(rewrite_table_rows(st, "t", rows), "rewrite_table_rows");
    need(st.pager->commit(), "commit");
    return path;
}

const std::string& big_file() {
    static const std::string p = stored_table(BIG);
    return p;
}

// A SQLite file made by the schema statements, then `count` rows bound by `bind(st, i)` for i
// from 1 into the prepared `insert`, in one transaction.
template <class Bind>
std::string sqlite_file(std::initializer_list<const char*> schema, const char* insert, int count, Bind bind) {
    const std::string path = scratch().fresh("s");
    sqlite3* db = open_sqlite_wal(path);
    for (const char* statement : schema) sql(db, statement);
    sql(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, insert, -1, &st, nullptr) == SQLITE_OK, "prepare");
    for (int i = 1; i <= count; ++i) {
        bind(st, i);
        check(sqlite3_step(st) == SQLITE_DONE, "insert");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sql(db, "COMMIT");
    sqlite3_close(db);
    return path;
}

const std::string& big_sqlite() {
    static const std::string p = sqlite_file(
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL)"}, "INSERT INTO t VALUES(?, ?, ?)", BIG,
        [](sqlite3_stmt* st, int i) {
            const std::string name = fmt::format("name{}", i);
            sqlite3_bind_int64(st, 1, i);
            sqlite3_bind_text(st, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(st, 3, i * 0.5);
        });
    return p;
}

// ---------------------------------------------------------------------------
// load_table

// Rounds of a stored table of `rows` rows read into memory (our side) against SQLite stepping
// SELECT * over the same rows and reading every column in its own type.
void load_rounds(benchmark::State& state, const char* workload, const std::string& ours, const std::string& theirs,
                 const char* table, std::size_t rows) {
    alternate(
        state, workload,
        [&] {
            Database db = need(Database::open_paged(ours), "open_paged");
            auto start = Clock::now();
            need(db.ensure_table_loaded(table), "load");
            const double s = since(start);
            check(db.tables.at(table).rows.size() == rows, "row count");
            return s;
        },
        [&] {
            sqlite3* db = open_sqlite_wal(theirs);
            auto start = Clock::now();
            sqlite3_stmt* st = nullptr;
            const std::string text = fmt::format("SELECT * FROM {}", table);
            check(sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
            const int columns = sqlite3_column_count(st);
            std::size_t read = 0;
            std::int64_t sum = 0;
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int c = 0; c < columns; ++c) {
                    switch (sqlite3_column_type(st, c)) {
                        case SQLITE_INTEGER: sum += sqlite3_column_int64(st, c); break;
                        case SQLITE_FLOAT: sum += static_cast<std::int64_t>(sqlite3_column_double(st, c)); break;
                        default:
                            benchmark::DoNotOptimize(sqlite3_column_text(st, c));
                            sum += sqlite3_column_bytes(st, c);
                    }
                }
                ++read;
            }
            sqlite3_finalize(st);
            const double s = since(start);
            benchmark::DoNotOptimize(sum);
            check(read == rows, "row count");
            sqlite3_close(db);
            return s;
        });
}

void BM_LoadTable(benchmark::State& state) { load_rounds(state, "load_table", big_file(), big_sqlite(), "t", BIG); }

// ---------------------------------------------------------------------------
// load_indexed_table

constexpr int ORDERS = 500'000;
const char* const STATUSES[] = {"new", "paid", "shipped", "delivered", "cancelled"};

// Order i: customers and statuses spread by multiplicative steps, so that neither follows the
// id; a tenth of the orders cancelled, as in an order table.
Row order_row(int i) {
    const auto u = static_cast<std::uint64_t>(i) * 2654435761u;
    constexpr int status_of[10] = {0, 0, 0, 1, 1, 1, 2, 2, 3, 4};
    return Row{Value::integer(i), Value::integer(1 + static_cast<std::int64_t>((u >> 8) % 50'000)),
               Value::text(STATUSES[status_of[u % 10]]),
               Value::real(static_cast<double>(u % 100'000) / 100.0),
               Value::date(fmt::format("2024-{:02}-{:02}", 1 + i % 12, 1 + i % 28))};
}

const std::string& orders_file() {
    static const std::string p = [] {
        const std::string path = scratch().fresh("orders");
        Database db = need(Database::create_paged(path), "create_paged");
        PagedStorage& st = *need(db.storage_mut(), "storage");
        auto col = [](const char* n, DataType::Kind k) {
            Column c;
            c.name = n;
            c.data_type = DataType::of(k);
            return c;
        };
        need(create_table_storage(st, "orders",
                                  {col("id", DataType::Kind::Int), col("customer_id", DataType::Kind::Int),
                                   col("status", DataType::Kind::Text), col("amount", DataType::Kind::Float),
                                   col("placed", DataType::Kind::Date)}),
             "create_table_storage");
        need(create_index_storage(st, "orders", "orders_id", {"id"}, true), "index");
        need(create_index_storage(st, "orders", "orders_customer", {"customer_id"}, false), "index");
        need(create_index_storage(st, "orders", "orders_status", {"status"}, false), "index");
        std::vector<Row> rows;
        rows.reserve(ORDERS);
        for (int i = 1; i <= ORDERS; ++i) rows.push_back(order_row(i));
        need(rewrite_table_rows(st, "orders", rows), "rewrite_table_rows");
        need(st.pager->commit(), "commit");
        return path;
    }();
    return p;
}

const std::string& orders_sqlite() {
    static const std::string p = sqlite_file(
        {"CREATE TABLE orders(id INT, customer_id INT, status TEXT, amount REAL, placed TEXT)",
         "CREATE UNIQUE INDEX orders_id ON orders(id)", "CREATE INDEX orders_customer ON orders(customer_id)",
         "CREATE INDEX orders_status ON orders(status)"},
        "INSERT INTO orders VALUES(?, ?, ?, ?, ?)", ORDERS, [](sqlite3_stmt* st, int i) {
            const Row row = order_row(i);
            sqlite3_bind_int64(st, 1, row[0].as_int());
            sqlite3_bind_int64(st, 2, row[1].as_int());
            sqlite3_bind_text(st, 3, row[2].as_text().data(), static_cast<int>(row[2].as_text().size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(st, 4, row[3].as_float());
            sqlite3_bind_text(st, 5, row[4].as_text().data(), static_cast<int>(row[4].as_text().size()), SQLITE_TRANSIENT);
        });
    return p;
}

void BM_LoadIndexedTable(benchmark::State& state) {
    load_rounds(state, "load_indexed_table", orders_file(), orders_sqlite(), "orders", ORDERS);
}

// ---------------------------------------------------------------------------
// persist_growth: single-row INSERT persists into a loaded table of n rows.

// Seconds per persist.
double persist_inserts(const std::string& path) {
    Database db = need(Database::open_paged(path), "open_paged");
    need(db.ensure_table_loaded("t"), "load");
    Table& t = db.tables.at("t");
    double total = 0;
    for (int k = 0; k < PERSISTS; ++k) {
        // The INSERT arm: the row and its id in memory, its change recorded.
        const auto id = static_cast<std::int64_t>(t.next_rowid++);
        t.rows.push_back(make_row(static_cast<int>(id)));
        t.rowids.push_back(id);
        db.pending_changes["t"].push_back(RowChange{RowChange::Appended{id, 1}});
        auto start = Clock::now();
        need(db.persist_statement(ExecResult::Inserted{"t", std::nullopt, 1, t.rows.size()}), "persist");
        total += since(start);
        db.pending_changes.clear();
    }
    // The file is discarded: nothing of this run is kept.
    db.storage->pager->set_checkpoint_on_drop(false);
    return total / PERSISTS;
}

// Rounds of the large table then the small one; the ratio is large over small.
void BM_PersistGrowth(benchmark::State& state) {
    const std::string& large = big_file();
    const std::string small = stored_table(SMALL);
    alternate(
        state, "persist_growth/large", "persist_growth/small", [&] { return persist_inserts(large); },
        [&] { return persist_inserts(small); });
}

// ---------------------------------------------------------------------------
// txn_update_one

// Both sides keep their table across rounds, each round updating rows of its own.
void BM_TxnUpdateOne(benchmark::State& state) {
    Database ours = need(Database::open_paged(stored_table(BIG)), "open_paged");
    need(ours.ensure_table_loaded("t"), "load");
    sqlite3* theirs = open_sqlite_wal(big_sqlite());
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(theirs, "UPDATE t SET name = ? WHERE id = ?", -1, &st, nullptr) == SQLITE_OK, "prepare");
    int ours_k = 0, theirs_k = 0;
    alternate(
        state, "txn_update_one",
        [&] {
            Database& db = ours;
            int& k = ours_k;
            auto start = Clock::now();
            for (int n = 0; n < TXNS; ++n, ++k) {
                // BEGIN
                db.txn_snapshots.emplace();
                db.txn_tables.clear();
                db.change_marks.clear();
                // UPDATE t SET name = ... WHERE id = ...: load, snapshot, mark, change in memory.
                need(db.ensure_table_loaded("t"), "load");
                db.row_cache.clear();
                db.snapshot_table("t", true);
                db.change_marks["t"] = ChangeMark{ChangeKind::Modified, 0};
                Table& t = db.tables.at("t");
                const std::size_t pos = static_cast<std::size_t>((k * 7919) % BIG);
                Row after = t.rows[pos];
                after[1] = Value::text(fmt::format("renamed{}", k));
                need(db.reindex_updated_row("t", t.rowids[pos], t.rows[pos], after), "reindex");
                db.pending_changes["t"].push_back(RowChange{RowChange::Updated{t.rows[pos], after, t.rowids[pos]}});
                t.rows[pos] = std::move(after);
                db.txn_tables.insert("t");
                // COMMIT
                need(db.persist_statement(ExecResult::TransactionCommitted{}), "commit walk");
                need(db.storage->pager->commit(), "pager commit");
                db.txn_snapshots.reset();
                db.txn_tables.clear();
                db.change_marks.clear();
                db.pending_changes.clear();
            }
            return since(start) / TXNS;
        },
        [&] {
            int& k = theirs_k;
            auto start = Clock::now();
            for (int n = 0; n < TXNS; ++n, ++k) {
                sql(theirs, "BEGIN");
                const std::string name = fmt::format("renamed{}", k);
                sqlite3_bind_text(st, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(st, 2, 1 + (k * 7919) % BIG);
                check(sqlite3_step(st) == SQLITE_DONE, "update");
                sqlite3_reset(st);
                sql(theirs, "COMMIT");
            }
            return since(start) / TXNS;
        });
    sqlite3_finalize(st);
    sqlite3_close(theirs);
}

ROUNDS_BENCHMARK(BM_LoadTable, "load_table");
ROUNDS_BENCHMARK(BM_LoadIndexedTable, "load_indexed_table");
ROUNDS_BENCHMARK(BM_PersistGrowth, "persist_growth")->Unit(benchmark::kMicrosecond);
ROUNDS_BENCHMARK(BM_TxnUpdateOne, "txn_update_one");

}  // namespace

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    print_ratios({"load_table", "load_indexed_table"});
    print_ratio("persist_growth", "persist_growth/large", "persist_growth/small");
    print_ratios({"txn_update_one"});
    return 0;
}
