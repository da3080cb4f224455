// B+tree throughput beside SQLite (a WITHOUT ROWID table with a BLOB primary key, prepared
// statements, one transaction, WAL mode, 4096-byte pages, 16 MiB cache), on 1,000,000 random
// 16-byte keys with 100-byte values:
//   btree_insert: every key inserted in random order, then committed;
//   btree_lookup: a point lookup of every key, in another random order;
//   btree_scan:   a full scan in key order, reading every key and value;
//   btree_build:  a bulk build from the keys in order, committed (SQLite: CREATE INDEX over
//                 the same keys and values).
// Prints "ratio <workload> <median> <min> <max>" of ours/SQLite over alternating rounds.

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "storage/bptree.h"
#include "storage/pager.h"

namespace {

using namespace quorlix;
using namespace quorlix::bench;

// BTREE_BENCH_ROWS may set a smaller run (the page write-ahead log of the insert workload
// takes over a gigabyte of disk at the full size).
const std::size_t ROWS = [] {
    // from_chars leaves n at 0 when the text does not start with a digit or its number overflows,
    // so an unset, empty, "0" or "abc" setting falls back to 1,000,000, while "5000" gives 5000
    // rows.
    const char* env = std::getenv("BTREE_BENCH_ROWS");
    std::size_t n = 0;
    if (env) std::from_chars(env, env + std::strlen(env), n);
    return n > 0 ? n : std::size_t{1000000};
}();
constexpr std::size_t KEY_LEN = 16;
constexpr std::size_t VALUE_LEN = 100;

// The data set: keys and values packed back to back, an insert order and a lookup order.
struct Data {
    // Row i owns bytes i * 16 to i * 16 + 15 of keys and i * 100 to i * 100 + 99 of values; row
    // 2's key starts at byte 32. The views from key() and value() point into these vectors, so
    // they must not be resized once views are in use.
    std::vector<std::uint8_t> keys, values;
    // Each holds row numbers, not keys, so one copy of the data serves every order.
    std::vector<std::uint32_t> insert_order, lookup_order, sorted;

    ByteView key(std::size_t i) const { return {keys.data() + i * KEY_LEN, KEY_LEN}; }
    ByteView value(std::size_t i) const { return {values.data() + i * VALUE_LEN, VALUE_LEN}; }
};

const Data& data() {
    static const Data d = [] {
        Data d;
        // The fixed seed gives the same keys, values and lookup order each time the program runs,
        // so two runs with equal ROWS do the same work.
        std::mt19937_64 rng(42);
        d.keys.resize(ROWS * KEY_LEN);
        d.values.resize(ROWS * VALUE_LEN);
        for (auto& b : d.keys) b = static_cast<std::uint8_t>(rng());
        for (auto& b : d.values) b = static_cast<std::uint8_t>(rng());
        d.insert_order.resize(ROWS);
        // Counting up is enough for a random insert order, because the keys themselves are random
        // bytes.
        for (std::uint32_t i = 0; i < ROWS; ++i) d.insert_order[i] = i;
        d.lookup_order = d.insert_order;
        d.sorted = d.insert_order;
        std::shuffle(d.lookup_order.begin(), d.lookup_order.end(), rng);
        // Only row numbers move. memcmp compares bytes as unsigned, the order SQLite also uses for
        // BLOB keys, and it is the order in which build_ours feeds the builder.
        std::stable_sort(d.sorted.begin(), d.sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
            return std::memcmp(d.key(a).data(), d.key(b).data(), KEY_LEN) < 0;
        });
        return d;
    }();
    return d;
}

sqlite3* new_sqlite() {
    sqlite3* db = open_sqlite_wal(scratch().fresh("s"));
    // A negative cache_size is in KiB: 16384 KiB is 16 MiB, whatever the page size.
    sql(db, "PRAGMA cache_size=-16384");
    // WITHOUT ROWID keeps the value in the primary key's own tree, so a lookup descends one tree
    // instead of an index and then a table.
    sql(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    return db;
}

// The trees the last insert round left behind, read by the lookup and scan workloads.
struct Ours {
    // Null until an insert round has finished; ensure_trees relies on that. root only has meaning
    // together with this pager.
    std::unique_ptr<Pager> pager;
    std::uint64_t root = 0;
};
Ours& ours() {
    static Ours o;
    return o;
}
// Returns a reference so that keep_theirs can replace the stored connection.
sqlite3*& theirs() {
    static sqlite3* db = nullptr;
    return db;
}

// The files of a round are dropped with the round before them: each takes hundreds of megabytes.
void keep_ours(std::unique_ptr<Pager> p, std::uint64_t root) {
    std::string old;
    // The path is copied before the assignment below destroys the old pager, and the files are
    // discarded only after that. In the first round there is no old pager, old stays empty and
    // nothing is removed.
    if (ours().pager) old = ours().pager->path();
    ours().pager = std::move(p);
    ours().root = root;
    if (!old.empty()) scratch().discard(old);
}

void keep_theirs(sqlite3* db) {
    if (sqlite3* old = theirs()) {
        // The file name belongs to the connection, so it is copied before the close makes it
        // invalid.
        const std::string path = sqlite3_db_filename(old, "main");
        sqlite3_close(old);
        scratch().discard(path);
    }
    theirs() = db;
}

// ---------------------------------------------------------------------------

double insert_ours(benchmark::State& state) {
    // Fetched before the clock starts, since the first call generates the whole data set.
    const Data& d = data();
    auto p = Pager::create(real_vfs(), scratch().fresh("q"));
    check(p.has_value(), "Pager::create");
    auto root = create_empty_tree(**p);
    check(root.has_value(), "create_empty_tree");
    auto start = Clock::now();
    std::uint64_t r = *root;
    for (auto i : d.insert_order) {
        auto n = btree_insert(**p, r, d.key(i), d.value(i));
        check(n.has_value(), "insert");
        // Each insert hands back the root the next one must start from; the last one is kept for
        // the readers.
        r = *n;
    }
    check((*p)->commit().has_value(), "commit");
    const double s = since(start);
    // Runs after s is taken, so this checkpoint is not part of the measured time.
    check((*p)->checkpoint().has_value(), "checkpoint");
    state.counters["pages"] = static_cast<double>((*p)->page_count());
    keep_ours(std::move(*p), r);
    return s;
}

double insert_theirs(benchmark::State& state) {
    const Data& d = data();
    sqlite3* db = new_sqlite();
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
    auto start = Clock::now();
    sql(db, "BEGIN");
    for (auto i : d.insert_order) {
        // SQLITE_STATIC makes SQLite use the bytes in place without copying; they live in data()'s
        // static, which outlasts the statement.
        sqlite3_bind_blob(st, 1, d.key(i).data(), KEY_LEN, SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, d.value(i).data(), VALUE_LEN, SQLITE_STATIC);
        check(sqlite3_step(st) == SQLITE_DONE, "insert");
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(st);
    }
    sql(db, "COMMIT");
    const double s = since(start);
    sqlite3_finalize(st);
    check(sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &st, nullptr) == SQLITE_OK, "prepare");
    check(sqlite3_step(st) == SQLITE_ROW, "page_count");
    state.counters["sqlite_pages"] = static_cast<double>(sqlite3_column_int64(st, 0));
    // Finalized before the connection is handed on, because sqlite3_close refuses to close while a
    // statement is still open.
    sqlite3_finalize(st);
    sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    keep_theirs(db);
    return s;
}

void BM_Insert(benchmark::State& state) {
    alternate(state, "btree_insert", [&] { return insert_ours(state); }, [&] { return insert_theirs(state); });
}

// The lookup and scan workloads read the trees of the insert workload; run alone, they build them.
void ensure_trees(benchmark::State& state) {
    // The returned seconds are dropped, so a run filtered to btree_lookup records nothing under
    // btree_insert and prints no ratio for it. The page counters do then appear on the reading
    // benchmark's line.
    if (!ours().pager) insert_ours(state);
    if (!theirs()) insert_theirs(state);
}

void BM_Lookup(benchmark::State& state) {
    const Data& d = data();
    ensure_trees(state);
    // Must follow ensure_trees, which guarantees a pager. The rounds below only read, so this
    // reference and db stay valid through all of them.
    Pager& p = *ours().pager;
    sqlite3* db = theirs();
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &st, nullptr) == SQLITE_OK, "prepare");
    alternate(
        state, "btree_lookup",
        [&] {
            std::size_t bytes = 0;
            auto start = Clock::now();
            for (auto i : d.lookup_order) {
                auto v = btree_get(p, ours().root, d.key(i));
                // The outer result tells whether the read succeeded, the inner one whether the key
                // was found; every key was inserted, so both must hold.
                check(v.has_value() && v->has_value(), "lookup");
                bytes += (*v)->size();
            }
            const double s = since(start);
            check(bytes == ROWS * VALUE_LEN, "lookup sizes");
            return s;
        },
        [&] {
            std::size_t bytes = 0;
            auto start = Clock::now();
            // One transaction spans all the lookups; without it each SELECT would open and close a
            // read transaction of its own.
            sql(db, "BEGIN");
            for (auto i : d.lookup_order) {
                sqlite3_bind_blob(st, 1, d.key(i).data(), KEY_LEN, SQLITE_STATIC);
                check(sqlite3_step(st) == SQLITE_ROW, "lookup");
                benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
                sqlite3_reset(st);
            }
            sql(db, "COMMIT");
            const double s = since(start);
            check(bytes == ROWS * VALUE_LEN, "lookup sizes");
            return s;
        });
    sqlite3_finalize(st);
}

void BM_Scan(benchmark::State& state) {
    ensure_trees(state);
    Pager& p = *ours().pager;
    sqlite3* db = theirs();
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &st, nullptr) == SQLITE_OK, "prepare");
    alternate(
        state, "btree_scan",
        [&] {
            std::size_t rows = 0, bytes = 0;
            Bytes k, v;
            auto start = Clock::now();
            auto cur = btree_seek(p, ours().root, std::nullopt);
            check(cur.has_value(), "seek");
            for (;;) {
                // A failed read aborts, while a false value inside a good result marks the end of
                // the scan.
                auto r = cur->next_into(p, k, v);
                check(r.has_value(), "next");
                if (!*r) break;
                ++rows;
                bytes += k.size() + v.size();
            }
            const double s = since(start);
            // At the full size this expects 1,000,000 rows and 116,000,000 bytes, so a scan that
            // starts late or stops early aborts.
            check(rows == ROWS && bytes == ROWS * (KEY_LEN + VALUE_LEN), "scan rows");
            return s;
        },
        [&] {
            std::size_t rows = 0, bytes = 0;
            auto start = Clock::now();
            // An error ends this loop just as the last row does; the row count check below tells
            // them apart.
            while (sqlite3_step(st) == SQLITE_ROW) {
                benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
                benchmark::DoNotOptimize(sqlite3_column_blob(st, 1));
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 0) + sqlite3_column_bytes(st, 1));
                ++rows;
            }
            sqlite3_reset(st);
            const double s = since(start);
            check(rows == ROWS && bytes == ROWS * (KEY_LEN + VALUE_LEN), "scan rows");
            return s;
        });
    sqlite3_finalize(st);
}

double build_ours() {
    const Data& d = data();
    const std::string path = scratch().fresh("q");
    double s = 0;
    {
        // The pager lives in this inner block so that it is destroyed before discard removes its
        // files, and after s is taken.
        auto p = Pager::create(real_vfs(), path);
        check(p.has_value(), "Pager::create");
        auto start = Clock::now();
        TreeBuilder b(**p);
        for (auto i : d.sorted) check(b.add(d.key(i), d.value(i)).has_value(), "add");
        auto root = b.finish();
        check(root.has_value(), "finish");
        check((*p)->commit().has_value(), "commit");
        s = since(start);
    }
    scratch().discard(path);
    return s;
}

double build_theirs() {
    const Data& d = data();
    sqlite3* db = new_sqlite();
    const std::string path = sqlite3_db_filename(db, "main");
    sql(db, "CREATE TABLE r(k BLOB, v BLOB)");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
    sql(db, "BEGIN");
    // Rows are stored in random key order, so the sorting is part of the timed CREATE INDEX,
    // whereas build_ours receives its keys already sorted.
    for (auto i : d.insert_order) {
        sqlite3_bind_blob(st, 1, d.key(i).data(), KEY_LEN, SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, d.value(i).data(), VALUE_LEN, SQLITE_STATIC);
        check(sqlite3_step(st) == SQLITE_DONE, "insert");
        sqlite3_reset(st);
    }
    sql(db, "COMMIT");
    sqlite3_finalize(st);
    sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    auto start = Clock::now();
    // Indexing both columns puts keys and values into the new tree. Outside a transaction the
    // statement commits itself, so the commit is timed, as in build_ours.
    sql(db, "CREATE INDEX r_kv ON r(k, v)");
    const double s = since(start);
    sqlite3_close(db);
    scratch().discard(path);
    return s;
}

void BM_Build(benchmark::State& state) { alternate(state, "btree_build", build_ours, build_theirs); }

// Benchmarks run in the order registered, so the insert workload leaves its last trees for lookup
// and scan.
ROUNDS_BENCHMARK(BM_Insert, "btree_insert");
ROUNDS_BENCHMARK(BM_Lookup, "btree_lookup");
ROUNDS_BENCHMARK(BM_Scan, "btree_scan");
ROUNDS_BENCHMARK(BM_Build, "btree_build");

}  // namespace

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    // Closes the pager while the scratch directory still exists, rather than leaving it to the
    // destruction order of statics at exit.
    ours().pager.reset();
    if (theirs()) sqlite3_close(theirs());
    print_ratios({"btree_insert", "btree_lookup", "btree_scan", "btree_build"});
    return 0;
}
