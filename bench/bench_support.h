// Pieces every benchmark that runs beside SQLite needs: a scratch directory removed at exit,
// abort-on-failure helpers (a benchmark with a broken setup measures nothing), SQLite opening,
// and the alternating rounds of our side and SQLite's with the "ratio" lines printed from them
// (see "Rounds" below; QUORLIX_BENCH_ROUNDS sets their number, default 3).
#pragma once

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

    // Removes a database made at a fresh path and the files beside it (its logs and lock), for
    // rounds whose files are too large to keep until exit.
    void discard(const std::string& path) {
        const std::filesystem::path p(path);
        const std::string base = p.filename().string();
        std::error_code ec;
        std::vector<std::filesystem::path> gone;
        for (const auto& e : std::filesystem::directory_iterator(p.parent_path(), ec)) {
            const std::string name = e.path().filename().string();
            const bool beside = name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
                                (name[base.size()] < '0' || name[base.size()] > '9');
            if (name == base || beside) gone.push_back(e.path());
        }
        for (const auto& g : gone) std::filesystem::remove_all(g, ec);
    }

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

// Rounds: every workload measured beside SQLite runs as rounds, each round running our side
// and then SQLite's in the same process, each on the state the workload prepares for it. A
// round's ratio is ours/SQLite of that round: the two runs of a pair are back to back and share
// the machine's load, so the ratio of a pair is steadier than either time. The figure printed
// is the median of the per-round ratios (not the ratio of median times), with their min and max:
//   ratio <workload> <median> <min> <max>
// QUORLIX_BENCH_ROUNDS sets the number of rounds (default 3, never fewer than 3); a workload
// too short to time well in one run may ask for more.
//
//   void bm_insert(benchmark::State& state) {
//       alternate(state, "insert_bulk", [] { /* fresh file, untimed setup */ return seconds; },
//                                       [] { /* the same on SQLite */      return seconds; });
//   }
//   ROUNDS_BENCHMARK(bm_insert, "insert_bulk");
//   ... after run_benchmarks: print_ratios({"insert_bulk"});

inline int rounds(int at_least = 3) {
    static const int configured = [] {
        const char* env = std::getenv("QUORLIX_BENCH_ROUNDS");
        int n = 0;
        if (env) std::from_chars(env, env + std::char_traits<char>::length(env), n);
        return n;
    }();
    return std::max({3, configured, at_least});
}

// Seconds of every run of each "<workload>/<side>" key, in the order of the rounds.
inline std::map<std::string, std::vector<double>>& seconds() {
    static std::map<std::string, std::vector<double>> m;
    return m;
}

inline void record(const std::string& key, double s) { seconds()[key].push_back(s); }

inline double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Spread {
    double median = 0, min = 0, max = 0;
};

inline Spread spread_of(std::vector<double> v) {
    check(!v.empty(), "spread of no runs");
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    const double median = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    return {median, v.front(), v.back()};
}

// The median seconds of a key's runs, when it ran.
inline std::optional<double> median_seconds(const std::string& key) {
    auto it = seconds().find(key);
    if (it == seconds().end() || it->second.empty()) return std::nullopt;
    return spread_of(it->second).median;
}

// ours/theirs of each round, when both sides ran the same rounds and every divisor can divide.
inline std::optional<std::vector<double>> round_ratios(const std::string& ours, const std::string& theirs) {
    auto& s = seconds();
    auto a = s.find(ours), b = s.find(theirs);
    if (a == s.end() || b == s.end() || a->second.empty() || a->second.size() != b->second.size()) return std::nullopt;
    std::vector<double> r;
    for (std::size_t i = 0; i < a->second.size(); ++i) {
        if (b->second[i] <= 0) return std::nullopt;
        r.push_back(a->second[i] / b->second[i]);
    }
    return r;
}

inline std::optional<Spread> ratio_spread(const std::string& ours, const std::string& theirs) {
    auto r = round_ratios(ours, theirs);
    if (!r) return std::nullopt;
    return spread_of(std::move(*r));
}

inline void print_spread(std::string_view name, const Spread& s) {
    fmt::print("ratio {} {:.3f} {:.3f} {:.3f}\n", name, s.median, s.min, s.max);
}

inline void print_ratio(std::string_view name, const std::string& ours, const std::string& theirs) {
    if (auto s = ratio_spread(ours, theirs)) print_spread(name, *s);
}

inline std::string ours_key(std::string_view workload) { return fmt::format("{}/quorlix", workload); }
inline std::string theirs_key(std::string_view workload) { return fmt::format("{}/sqlite", workload); }

// "ratio <workload> ..." for workloads recorded as "<workload>/quorlix" and "<workload>/sqlite".
inline void print_ratios(std::initializer_list<const char*> workloads) {
    for (const char* w : workloads) print_ratio(w, ours_key(w), theirs_key(w));
}

// The rounds of one pair: `ours()` then `theirs()`, each returning the seconds of its timed part,
// recorded under the two keys. Setup a side needs afresh each round goes inside its function,
// outside its timed part.
template <class Ours, class Theirs>
void run_rounds(const std::string& ours, const std::string& theirs, Ours run_ours, Theirs run_theirs,
                int at_least = 3) {
    for (int r = 0, n = rounds(at_least); r < n; ++r) {
        record(ours, run_ours());
        record(theirs, run_theirs());
    }
}

// The rounds of a pair inside a benchmark registered with ROUNDS_BENCHMARK (one iteration): its
// line shows our median time, the other side's ("<side>_ms", after the key's last '/') and the
// median ratio.
template <class Ours, class Theirs>
void alternate(benchmark::State& state, const std::string& ours, const std::string& theirs, Ours run_ours,
               Theirs run_theirs, int at_least = 3) {
    for (auto _ : state) {
        run_rounds(ours, theirs, run_ours, run_theirs, at_least);
        state.SetIterationTime(*median_seconds(ours));
        state.counters[theirs.substr(theirs.rfind('/') + 1) + "_ms"] = *median_seconds(theirs) * 1e3;
        if (auto s = ratio_spread(ours, theirs)) state.counters["ratio"] = s->median;
    }
}

template <class Ours, class Theirs>
void alternate(benchmark::State& state, std::string_view workload, Ours run_ours, Theirs run_theirs,
               int at_least = 3) {
    alternate(state, ours_key(workload), theirs_key(workload), run_ours, run_theirs, at_least);
}

// Rounds of one side alone (a figure reported without SQLite beside it).
template <class Run>
void repeat(benchmark::State& state, const std::string& key, Run run, int at_least = 3) {
    for (auto _ : state) {
        for (int r = 0, n = rounds(at_least); r < n; ++r) record(key, run());
        state.SetIterationTime(*median_seconds(key));
    }
}

// A benchmark whose one iteration holds all its rounds, named after its workload so that
// --benchmark_filter takes the names the ratio lines print.
#define ROUNDS_BENCHMARK(fn, name) \
    BENCHMARK(fn)->Name(name)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)

// Runs the registered benchmarks; false when the command line held arguments they do not know.
inline bool run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

// Runs this program again with `args` in a child process and waits for it; its standard output.
// Aborts unless the child exits with 0. For a figure a process must take of itself alone, such
// as its peak memory, which in a forked copy would count the parent's pages too.
inline std::string run_self(std::initializer_list<const char*> args) {
    std::vector<char*> argv{const_cast<char*>("bench_child")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    int out[2];
    check(::pipe(out) == 0, "pipe");
    const pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t got; (got = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    check(::waitpid(pid, &status, 0) == pid, "waitpid");
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child run");
    return text;
}

// A field of this process's /proc/self/status counted in kB ("VmRSS:", "VmHWM:"); aborts when
// it is missing.
inline std::uint64_t status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string k;
    std::uint64_t kib = 0;
    while (status >> k) {
        if (k == key) {
            status >> kib;
            break;
        }
    }
    check(kib > 0, key);
    return kib;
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
