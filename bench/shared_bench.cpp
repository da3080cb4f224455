// Several threads on one shared handle (the shared library, as a caller links it) beside SQLite
// with one connection per thread (WAL, synchronous=FULL, 4096-byte pages, busy timeout):
//   shared_point_select_<n>t: n threads (4, then 1, 2 and 8), each 25,000 quorlix_query_shared
//                           point SELECTs by a unique-indexed key on a 100,000-row table, every
//                           cell read, against n connections with prepared statements
//                           (bind/step/reset); 4 threads is the headline workload, and a table
//                           of queries per second per thread count shows how both sides scale;
//   shared_mixed:           4 reader threads doing those point SELECTs (5,000 each) while one
//                           writer thread runs autocommit single-row INSERT texts into the same
//                           table until the readers finish; the time of the readers is compared
//                           (the inverse of their throughput), writes done are printed;
//   fast_insert:            1,000 autocommit single-row INSERT texts, quorlix_exec_shared
//                           against sqlite3_exec;
//   shared_vs_plain_point_select_1t: the 1-thread point SELECTs on the shared handle against
//                           the same on a plain handle (quorlix_query) over a copy of the table
//                           reopened, so its table is stored only and both read stored trees.
// Also prints an estimate of the serialised part of a snapshot SELECT, from outside: the same
// lookups on 1 thread and on 4 threads, taking the part that did not scale as the serialised
// one (Amdahl); it includes any other serialised work of a SELECT. And for shared_mixed, the
// share of the readers' time the writer costs them (their time against the same lookups
// without it): the engine lock a reader waits for while the writer commits and syncs.
// Prints "ratio <workload> <median> <min> <max>" of ours/SQLite (ours/plain for the last)
// over alternating rounds.

#include <quorlix.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using namespace quorlix::bench;

constexpr int kTableRows = 100'000;
constexpr int kBatch = 1'000;
constexpr int kThreads = 4;
constexpr int kLookupsPerThread = 25'000;
constexpr int kMixedLookupsPerThread = 5'000;
constexpr int kFastInserts = 1'000;

// Thread t's i-th key, spread over the table so threads do not walk the same pages in step.
int spread(int t, int i) { return static_cast<int>((static_cast<long long>(i + t * 31'337) * 7919) % kTableRows); }

void exec(SharedHandle* db, const std::string& text) {
    if (quorlix_exec_shared(db, text.c_str()) != 0) {
        const char* err = quorlix_errmsg_shared(db);
        fmt::print(stderr, "quorlix: {}: {}\n", text.substr(0, 80), err ? err : "?");
        std::abort();
    }
}

sqlite3* connect_sqlite(const std::string& path) {
    sqlite3* db = open_sqlite_wal(path);
    sql(db, "PRAGMA cache_size=-16384");
    sqlite3_busy_timeout(db, 10'000);
    return db;
}

std::string row_text(int i) { return fmt::format("({}, {}, '{}', {}.25, 'tag{}')", i, i * 3, text20(i), i, i % 100); }

std::string insert_text(int i) { return fmt::format("INSERT INTO t VALUES {}", row_text(i)); }

// The statements that load t (code INT unique-indexed, n INT, note TEXT, f FLOAT, tag TEXT).
template <class Exec>
void load_table(Exec exec_text) {
    exec_text("CREATE TABLE t (code INT, n INT, note TEXT, f FLOAT, tag TEXT)");
    exec_text("BEGIN");
    for (int first = 0; first < kTableRows; first += kBatch) {
        std::string text = "INSERT INTO t VALUES ";
        for (int i = first; i < first + kBatch; ++i) {
            if (i > first) text += ", ";
            text += row_text(i);
        }
        exec_text(text);
    }
    exec_text("COMMIT");
    exec_text("CREATE UNIQUE INDEX u_code ON t (code)");
}

// t loaded once and kept for every workload reading it; the mixed writer adds keys past
// kTableRows.
SharedHandle* loaded_ours() {
    static SharedHandle* db = [] {
        SharedHandle* h = quorlix_open_shared(scratch().fresh("q").c_str());
        check(h != nullptr, "quorlix_open_shared");
        load_table([h](const std::string& text) { exec(h, text); });
        return h;
    }();
    return db;
}

// The same table through a plain handle, closed and opened again: its table is stored only, as
// a host finds it after opening, so a SELECT reads the stored trees.
DbHandle* loaded_plain() {
    static DbHandle* db = [] {
        const std::string path = scratch().fresh("p");
        DbHandle* h = quorlix_open(path.c_str());
        check(h != nullptr, "quorlix_open");
        load_table([h](const std::string& text) { check(quorlix_exec(h, text.c_str()) == 0, "plain load"); });
        quorlix_close(h);
        h = quorlix_open(path.c_str());
        check(h != nullptr, "quorlix_open");
        return h;
    }();
    return db;
}

const std::string& loaded_sqlite_path() {
    static const std::string path = [] {
        std::string p = scratch().fresh("s");
        sqlite3* db = connect_sqlite(p);
        load_sqlite_code_table(db, kTableRows);
        sqlite3_close(db);
        return p;
    }();
    return path;
}

// Next key the mixed writers insert, so repeated iterations never collide on the unique index.
int next_written_key(bool ours) {
    static int ours_next = kTableRows, theirs_next = kTableRows;
    return ours ? ours_next++ : theirs_next++;
}

std::size_t read_all(const ResultSet* rs) {
    std::size_t bytes = 0;
    const int32_t rows = quorlix_result_row_count(rs), cols = quorlix_result_column_count(rs);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) bytes += std::char_traits<char>::length(quorlix_result_value(rs, r, c));
    return bytes;
}

std::size_t read_row(sqlite3_stmt* st, int cols) {
    std::size_t bytes = 0;
    for (int c = 0; c < cols; ++c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        benchmark::DoNotOptimize(t);
    }
    return bytes;
}

std::vector<std::vector<std::string>> lookup_texts(int threads, int per_thread) {
    std::vector<std::vector<std::string>> texts(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < per_thread; ++i)
            texts[static_cast<std::size_t>(t)].push_back(fmt::format("SELECT * FROM t WHERE code = {}", spread(t, i)));
    return texts;
}

template <class Handle, class Query>
void lookups(Handle* db, Query query, const std::vector<std::string>& texts) {
    std::size_t bytes = 0;
    for (const std::string& text : texts) {
        ResultSet* rs = query(db, text.c_str());
        check(rs != nullptr && quorlix_result_row_count(rs) == 1, "one row");
        bytes += read_all(rs);
        quorlix_result_free(rs);
    }
    benchmark::DoNotOptimize(bytes);
}

void our_lookups(SharedHandle* db, const std::vector<std::string>& texts) { lookups(db, quorlix_query_shared, texts); }

void their_lookups(sqlite3_stmt* st, int t, int count) {
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        sqlite3_bind_int64(st, 1, spread(t, i));
        check(sqlite3_step(st) == SQLITE_ROW, "one row");
        bytes += read_row(st, 5);
        check(sqlite3_step(st) == SQLITE_DONE, "only one row");
        sqlite3_reset(st);
    }
    benchmark::DoNotOptimize(bytes);
}

// Runs `work(t)` on `threads` threads started together; the seconds from the start to the last
// one's end. `alongside`, when given, runs on one more thread from the start until the readers
// are done (it is told through `stop`).
template <class Work, class Alongside>
double run_threads(int threads, Work work, std::atomic<bool>& stop, Alongside alongside) {
    std::latch ready(threads + 2);
    Clock::time_point start;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.arrive_and_wait();
            work(t);
        });
    std::thread side([&] {
        ready.arrive_and_wait();
        alongside();
    });
    start = Clock::now();
    ready.arrive_and_wait();
    for (std::thread& th : pool) th.join();
    const double s = since(start);
    stop = true;
    side.join();
    return s;
}

template <class Work>
double run_threads(int threads, Work work) {
    std::atomic<bool> stop{false};
    return run_threads(threads, work, stop, [] {});
}

// Connections of SQLite's reader threads, each with its prepared lookup.
struct Readers {
    std::vector<sqlite3*> conns;
    std::vector<sqlite3_stmt*> stmts;

    explicit Readers(const std::string& path, int threads = kThreads) {
        for (int t = 0; t < threads; ++t) {
            conns.push_back(connect_sqlite(path));
            sqlite3_stmt* st = nullptr;
            check(sqlite3_prepare_v2(conns.back(), "SELECT * FROM t WHERE code = ?", -1, &st, nullptr) == SQLITE_OK,
                  "prepare");
            stmts.push_back(st);
        }
    }
    ~Readers() {
        for (sqlite3_stmt* st : stmts) sqlite3_finalize(st);
        for (sqlite3* c : conns) sqlite3_close(c);
    }
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;
};

constexpr int kScaling[] = {1, 2, 4, 8};

std::string point_select(int threads) { return fmt::format("shared_point_select_{}t", threads); }

template <int Threads>
void BM_PointSelect(benchmark::State& state) {
    SharedHandle* db = loaded_ours();
    const auto texts = lookup_texts(Threads, kLookupsPerThread);
    Readers readers(loaded_sqlite_path(), Threads);
    alternate(
        state, point_select(Threads),
        [&] {
            std::optional<ProfiledPart> profiled(std::in_place);
            return run_threads(Threads, [&](int t) { our_lookups(db, texts[static_cast<std::size_t>(t)]); });
        },
        [&] {
            return run_threads(Threads, [&](int t) {
                their_lookups(readers.stmts[static_cast<std::size_t>(t)], t, kLookupsPerThread);
            });
        });
}

std::map<std::string, int>& writes_done() {
    static std::map<std::string, int> m;
    return m;
}

// Both tables keep what the writers added in earlier rounds.
void BM_Mixed(benchmark::State& state) {
    SharedHandle* db = loaded_ours();
    const auto texts = lookup_texts(kThreads, kMixedLookupsPerThread);
    Readers readers(loaded_sqlite_path());
    sqlite3* writer = connect_sqlite(loaded_sqlite_path());
    alternate(
        state, "shared_mixed",
        [&] {
            std::atomic<bool> stop{false};
            int writes = 0;
            std::optional<ProfiledPart> profiled(std::in_place);
            const double s = run_threads(
                kThreads, [&](int t) { our_lookups(db, texts[static_cast<std::size_t>(t)]); }, stop,
                [&] {
                    while (!stop.load(std::memory_order_relaxed)) {
                        exec(db, insert_text(next_written_key(true)));
                        ++writes;
                    }
                });
            writes_done()["quorlix"] += writes;
            return s;
        },
        [&] {
            std::atomic<bool> stop{false};
            int writes = 0;
            const double s = run_threads(
                kThreads,
                [&](int t) {
                    their_lookups(readers.stmts[static_cast<std::size_t>(t)], t, kMixedLookupsPerThread);
                },
                stop, [&] {
                    while (!stop.load(std::memory_order_relaxed)) {
                        sql(writer, insert_text(next_written_key(false)).c_str());
                        ++writes;
                    }
                });
            writes_done()["sqlite"] += writes;
            return s;
        });
    sqlite3_close(writer);
}

std::vector<std::string> fast_insert_texts() {
    std::vector<std::string> texts;
    for (int i = 0; i < kFastInserts; ++i)
        texts.push_back(fmt::format("INSERT INTO f VALUES ({}, '{}', {}.5)", i, text20(i), i));
    return texts;
}

void BM_FastInsert(benchmark::State& state) {
    const auto texts = fast_insert_texts();
    alternate(
        state, "fast_insert",
        [&] {
            SharedHandle* db = quorlix_open_shared(scratch().fresh("f").c_str());
            check(db != nullptr, "quorlix_open_shared");
            exec(db, "CREATE TABLE f (a INT, b TEXT, c FLOAT)");
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            for (const std::string& t : texts) exec(db, t);
            profiled.reset();
            const double s = since(start);
            quorlix_close_shared(db);
            return s;
        },
        [&] {
            sqlite3* db = connect_sqlite(scratch().fresh("g"));
            sql(db, "CREATE TABLE f (a INTEGER, b TEXT, c REAL)");
            const auto start = Clock::now();
            for (const std::string& t : texts) sql(db, t.c_str());
            const double s = since(start);
            sqlite3_close(db);
            return s;
        });
}

// The 1-thread lookups on the shared handle, then on the plain one.
void BM_SharedVsPlain(benchmark::State& state) {
    SharedHandle* shared = loaded_ours();
    DbHandle* plain = loaded_plain();
    const auto texts = lookup_texts(1, kLookupsPerThread);
    alternate(
        state, "shared_vs_plain_point_select_1t/quorlix", "shared_vs_plain_point_select_1t/plain",
        [&] {
            std::optional<ProfiledPart> profiled(std::in_place);
            return run_threads(1, [&](int) { our_lookups(shared, texts[0]); });
        },
        [&] { return run_threads(1, [&](int) { lookups(plain, quorlix_query, texts[0]); }); });
}

// Queries per second per thread count, both sides, and how each scales from one thread.
void print_scaling() {
    fmt::print("shared_point_select scaling: queries per second (median), speedup over 1 thread\n");
    fmt::print("{:>8} {:>12} {:>6} {:>12} {:>6}\n", "threads", "quorlix", "x1", "sqlite", "x1");
    auto qps = [](int threads, const std::string& key) {
        auto s = median_seconds(key);
        return s && *s > 0 ? threads * kLookupsPerThread / *s : 0.0;
    };
    const double ours1 = qps(1, ours_key(point_select(1))), theirs1 = qps(1, theirs_key(point_select(1)));
    for (int n : kScaling) {
        const double ours = qps(n, ours_key(point_select(n))), theirs = qps(n, theirs_key(point_select(n)));
        fmt::print("{:>8} {:>12.0f} {:>6.2f} {:>12.0f} {:>6.2f}\n", n, ours, ours1 > 0 ? ours / ours1 : 0.0, theirs,
                   theirs1 > 0 ? theirs / theirs1 : 0.0);
    }
}

// With one lookup costing c alone and w of wall time per lookup on n threads, a serialised part
// f of c gives w = c * (f + (1 - f) / n), so f = (n * w / c - 1) / (n - 1). Median times.
void print_lock_estimate() {
    auto one = median_seconds(ours_key(point_select(1))), four = median_seconds(ours_key(point_select(kThreads)));
    if (!one || !four) return;
    const double c = *one / kLookupsPerThread, w = *four / (double(kThreads) * kLookupsPerThread);
    const double f = std::clamp((kThreads * w / c - 1) / (kThreads - 1), 0.0, 1.0);
    fmt::print("lookup alone {:.2f} us, wall per lookup on {} threads {:.2f} us, speedup {:.2f}\n", c * 1e6, kThreads,
               w * 1e6, c / w);
    fmt::print("estimated serialised part per snapshot SELECT (engine lock and any other) {:.2f} us ({:.0f}%)\n",
               f * c * 1e6, f * 100);
}

// shared_mixed's readers do a fifth of the 4-thread point SELECTs' lookups: what they take
// beyond a fifth of that time is what the writer costs them. Median times.
void print_mixed_wait() {
    auto mixed = median_seconds(ours_key("shared_mixed")), alone = median_seconds(ours_key(point_select(kThreads)));
    if (!mixed || !alone || *mixed <= 0) return;
    const double without = *alone * kMixedLookupsPerThread / kLookupsPerThread;
    fmt::print("shared_mixed readers {:.0f} ms, the same lookups without the writer {:.0f} ms: {:.0f}% of the readers' "
               "time goes to the writer\n",
               *mixed * 1e3, without * 1e3, std::max(0.0, 1 - without / *mixed) * 100);
}

ROUNDS_BENCHMARK(BM_PointSelect<4>, "shared_point_select_4t");
ROUNDS_BENCHMARK(BM_PointSelect<1>, "shared_point_select_1t");
ROUNDS_BENCHMARK(BM_PointSelect<2>, "shared_point_select_2t");
ROUNDS_BENCHMARK(BM_PointSelect<8>, "shared_point_select_8t");
ROUNDS_BENCHMARK(BM_Mixed, "shared_mixed");
ROUNDS_BENCHMARK(BM_FastInsert, "fast_insert");
ROUNDS_BENCHMARK(BM_SharedVsPlain, "shared_vs_plain_point_select_1t");

}  // namespace

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    print_ratios({"shared_point_select_4t", "shared_point_select_1t", "shared_point_select_2t", "shared_point_select_8t",
                  "shared_mixed", "fast_insert"});
    print_ratio("shared_vs_plain_point_select_1t", "shared_vs_plain_point_select_1t/quorlix",
                "shared_vs_plain_point_select_1t/plain");
    for (const auto& [side, writes] : writes_done()) fmt::print("shared_mixed writes by the writer ({}): {}\n", side, writes);
    print_scaling();
    print_lock_estimate();
    print_mixed_wait();
    quorlix_close_shared(loaded_ours());
    quorlix_close(loaded_plain());
    return 0;
}
