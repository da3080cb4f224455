// Pieces every benchmark that runs beside SQLite needs: a scratch directory removed at exit,
// abort-on-failure helpers (a benchmark with a broken setup measures nothing), SQLite opening,
// the best time of each workload side and the "ratio" lines printed from them.
#pragma once

#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace quorlix::bench {

using Clock = std::chrono::steady_clock;

class Scratch {
public:
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorlix_bench_XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
    }
    ~Scratch() { std::filesystem::remove_all(dir_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // A path not handed out before, so runs never see each other's files.
    std::string fresh(const char* name) { return fmt::format("{}/{}{}", dir_, name, n_++); }

private:
    std::string dir_;
    int n_ = 0;
};

inline Scratch& scratch() {
    static Scratch s;
    return s;
}

inline void check(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "benchmark setup failed: {}\n", what);
        std::abort();
    }
}

inline void sql(sqlite3* db, const char* text) {
    char* err = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &err) != SQLITE_OK) {
        fmt::print(stderr, "sqlite: {}: {}\n", text, err ? err : "?");
        std::abort();
    }
}

inline sqlite3* open_sqlite(const std::string& path) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite3_open");
    return db;
}

// The settings our pager runs with: 4096-byte pages, a write-ahead log, a sync per commit.
inline sqlite3* open_sqlite_wal(const std::string& path) {
    sqlite3* db = open_sqlite(path);
    sql(db, "PRAGMA page_size=4096");
    sql(db, "PRAGMA journal_mode=WAL");
    sql(db, "PRAGMA synchronous=FULL");
    return db;
}

// Brackets the timed part for a profiler started disabled on a control pipe, so a profile holds
// the workload and not its setup:
//   mkfifo ctl; QUORLIX_BENCH_PERF_CTL=ctl perf record -g -D -1 --control=fifo:ctl -- <bench>
// Without the variable it does nothing.
class ProfiledPart {
public:
    ProfiledPart() { send("enable\n"); }
    ~ProfiledPart() { send("disable\n"); }
    ProfiledPart(const ProfiledPart&) = delete;
    ProfiledPart& operator=(const ProfiledPart&) = delete;

private:
    static int fd() {
        static const int f = [] {
            const char* path = std::getenv("QUORLIX_BENCH_PERF_CTL");
            return path && *path ? ::open(path, O_WRONLY) : -1;
        }();
        return f;
    }
    static void send(const char* text) {
        if (fd() >= 0 && ::write(fd(), text, std::char_traits<char>::length(text)) < 0) std::abort();
    }
};

// Best time in seconds of each "<workload>/<side>" key.
inline std::map<std::string, double>& seconds() {
    static std::map<std::string, double> m;
    return m;
}

inline void record(benchmark::State& state, const std::string& key, double s) {
    state.SetIterationTime(s);
    auto& best = seconds()[key];
    best = best == 0 ? s : std::min(best, s);
}

inline double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Both best times, when both sides ran and the divisor can divide.
inline std::optional<std::pair<double, double>> best_pair(const std::string& ours, const std::string& theirs) {
    auto& s = seconds();
    auto a = s.find(ours), b = s.find(theirs);
    if (a == s.end() || b == s.end() || b->second <= 0) return std::nullopt;
    return std::pair{a->second, b->second};
}

inline void print_ratio(const char* name, const std::string& ours, const std::string& theirs) {
    if (auto p = best_pair(ours, theirs)) fmt::print("ratio {} {:.3f}\n", name, p->first / p->second);
}

// "ratio <workload> <ours/SQLite>" for workloads recorded as "<workload>/quorlix" and "<workload>/sqlite".
inline void print_ratios(std::initializer_list<const char*> workloads) {
    for (const char* w : workloads) print_ratio(w, fmt::format("{}/quorlix", w), fmt::format("{}/sqlite", w));
}

// Runs the registered benchmarks; false when the command line held arguments they do not know.
inline bool run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

// A number as a 20-byte text: the TEXT column of the benchmark tables.
inline std::string text20(int i) { return fmt::format("{:020}", i); }

// SQLite's side of the C-interface benchmarks' table t (code, n, note, f, tag): `rows` rows in one
// transaction through a prepared INSERT, then a unique index on code.
inline void load_sqlite_code_table(sqlite3* db, int rows) {
    sql(db, "CREATE TABLE t (code INTEGER, n INTEGER, note TEXT, f REAL, tag TEXT)");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
    sql(db, "BEGIN");
    for (int i = 0; i < rows; ++i) {
        const std::string note = text20(i);
        const std::string tag = fmt::format("tag{}", i % 100);
        sqlite3_bind_int64(st, 1, i);
        sqlite3_bind_int64(st, 2, i * 3);
        sqlite3_bind_text(st, 3, note.c_str(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(st, 4, i + 0.25);
        sqlite3_bind_text(st, 5, tag.c_str(), static_cast<int>(tag.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(st) == SQLITE_DONE, "load");
        sqlite3_reset(st);
    }
    sql(db, "COMMIT");
    sqlite3_finalize(st);
    sql(db, "CREATE UNIQUE INDEX u_code ON t (code)");
}

}  // namespace quorlix::bench
