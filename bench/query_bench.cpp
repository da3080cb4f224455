// SELECT workloads beside SQLite (WAL, synchronous=FULL, 4096-byte pages, 16 MiB cache, prepared
// statements, the same indexes). Both sides hold the same data, ours loaded through statements
// (`run_statement`, `execute_prepared`):
//   t  1,000,000 rows (a INT unique in shuffled order, b 20-byte TEXT, c FLOAT)
//   u    100,000 rows whose a matches one row of t each (1:1)
//   g  1,000,000 rows with a in 1,000 groups
//   x, y  10,000 rows each, half of x.a found in y.a
// Workloads run on the loaded tables, first without indexes (scan_filter, scan_aggregate,
// hash_join, in_subquery, group_by, order_by_spill, window_running_sum), then with t.a and u.a
// indexed (merge_join, left_index_join, point_select, range_limit, topn_index). Last, each side
// is reopened and its first point lookup and its first LIMIT 1 scan are timed, the table only
// stored on our side ("reopen_*", reported, no target).
//
// cold_select: a database holding only t (1,000,000 rows) on each side, closed; a fresh process
// per run (this program, exec'd with --cold-select-child) opens it and runs the first unindexed
// SELECT ... WHERE, as a new user would. Its time (open, prepare, every row read) makes the
// ratio; its peak RSS (the child's VmHWM) is printed for both sides beside the bound on
// ours: three times the size of our database file.
//
// Every workload runs alternating rounds of ours then SQLite on the tables loaded once. Prints
// "ratio <workload> <median> <min> <max>" of the per-round ours/SQLite, the median times of each
// side with a verdict on the median ratio, and the bytes the 1,000,000-row sort wrote (write()
// calls of this process in its last round) and whether its spill directory left anything in
// TMPDIR. `--benchmark_filter=S` runs only workloads whose name holds S (the data is loaded
// either way).

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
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

constexpr std::int64_t kBig = 1'000'000;
constexpr std::int64_t kJoinRows = 100'000;
constexpr std::int64_t kSmall = 10'000;
constexpr std::int64_t kGroups = 1'000;
constexpr int kPointLookups = 100'000;
constexpr int kRangeQueries = 2'000;
constexpr int kTopnQueries = 20;

std::string filter;

bool wanted(std::string_view name) { return filter.empty() || name.find(filter) != std::string_view::npos; }

// Workload boundaries on stderr in CLOCK_MONOTONIC seconds, so a profile recorded with
// `perf record -k CLOCK_MONOTONIC` can be cut to one workload with `perf report --time`.
void mark(std::string_view name, std::string_view phase) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    fmt::print(stderr, "{} {} {}.{:09}\n", phase, name, ts.tv_sec, ts.tv_nsec);
}

// One generated row of a table: both sides insert exactly these values.
struct GenRow {
    std::int64_t a;
    std::string b;
    double c;
};

using RowMaker = std::function<GenRow(std::int64_t)>;

// A permutation of [0, n): 7919 is prime and divides no power of ten.
std::int64_t shuffled(std::int64_t i, std::int64_t n) { return (i * 7919) % n; }

GenRow t_row(std::int64_t i) {
    const std::int64_t a = shuffled(i, kBig);
    return {a, fmt::format("{:016x}{:04}", static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15ULL, i % 10000),
            static_cast<double>(shuffled(i * 13 + 7, kBig)) * 0.5};
}
// Every u row matches the t row with a = 10 * j.
GenRow u_row(std::int64_t i) { return {shuffled(i, kJoinRows) * 10, fmt::format("{:020}", i), static_cast<double>(i)}; }
GenRow g_row(std::int64_t i) { return {i % kGroups, fmt::format("{:020}", i), static_cast<double>(i % 977) * 0.25}; }
GenRow x_row(std::int64_t i) { return {i, fmt::format("{:020}", i), static_cast<double>(i)}; }
GenRow y_row(std::int64_t i) { return {i * 2, fmt::format("{:020}", i), static_cast<double>(i)}; }

struct TableSpec {
    const char* name;
    std::int64_t rows;
    RowMaker make;
};

const std::vector<TableSpec>& tables() {
    static const std::vector<TableSpec> specs = {
        {"t", kBig, t_row}, {"u", kJoinRows, u_row}, {"g", kBig, g_row}, {"x", kSmall, x_row}, {"y", kSmall, y_row}};
    return specs;
}

// ---------------------------------------------------------------------------------------------
// Our side

void ours_sql(Database& db, std::string_view text) {
    auto stmt = parse(text);
    check(stmt.has_value(), "parse");
    auto r = run_statement(db, std::move(*stmt));
    if (!r) fmt::print(stderr, "{}: {}\n", text, r.error().message);
    check(r.has_value(), "run_statement");
}

void ours_load(Database& db, const std::vector<TableSpec>& specs = tables()) {
    constexpr std::int64_t kBatch = 1'000;
    for (const TableSpec& spec : specs) {
        ours_sql(db, fmt::format("CREATE TABLE {} (a INT, b TEXT, c FLOAT)", spec.name));
        ours_sql(db, "BEGIN");
        for (std::int64_t first = 0; first < spec.rows; first += kBatch) {
            Statement::Insert ins;
            ins.table = spec.name;
            for (std::int64_t i = first; i < std::min(first + kBatch, spec.rows); ++i) {
                GenRow r = spec.make(i);
                ins.rows.push_back({Value::integer(r.a), Value::text(std::move(r.b)), Value::real(r.c)});
            }
            check(run_statement(db, Statement{std::move(ins)}).has_value(), "insert");
        }
        ours_sql(db, "COMMIT");
    }
}

PreparedStatement ours_prepare(std::string_view text) {
    auto p = prepare(text);
    check(p.has_value(), "prepare");
    return std::move(*p);
}

// Rows of one run; aborts on failure.
std::size_t ours_rows(Database& db, const PreparedStatement& p, std::span<const Value> params = {}) {
    auto r = execute_prepared(p, db, params);
    if (!r) fmt::print(stderr, "query: {}\n", r.error().message);
    check(r.has_value(), "execute_prepared");
    const auto* rows = std::get_if<ExecResult::Rows>(&r->value);
    check(rows != nullptr, "rows result");
    benchmark::DoNotOptimize(rows->rows.data());
    return rows->rows.size();
}

// ---------------------------------------------------------------------------------------------
// SQLite

void sqlite_settings(sqlite3* db) { sql(db, "PRAGMA cache_size=-16384"); }

void sqlite_load(sqlite3* db, const std::vector<TableSpec>& specs = tables()) {
    for (const TableSpec& spec : specs) {
        sql(db, fmt::format("CREATE TABLE {} (a INTEGER, b TEXT, c REAL)", spec.name).c_str());
        sqlite3_stmt* ins = nullptr;
        check(sqlite3_prepare_v2(db, fmt::format("INSERT INTO {} VALUES (?, ?, ?)", spec.name).c_str(), -1, &ins,
                                 nullptr) == SQLITE_OK,
              "sqlite prepare insert");
        sql(db, "BEGIN");
        for (std::int64_t i = 0; i < spec.rows; ++i) {
            GenRow r = spec.make(i);
            sqlite3_bind_int64(ins, 1, r.a);
            sqlite3_bind_text(ins, 2, r.b.data(), static_cast<int>(r.b.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(ins, 3, r.c);
            check(sqlite3_step(ins) == SQLITE_DONE, "sqlite insert");
            sqlite3_reset(ins);
        }
        sql(db, "COMMIT");
        sqlite3_finalize(ins);
    }
}

sqlite3_stmt* sqlite_prepare(sqlite3* db, const char* text) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, text, -1, &st, nullptr) != SQLITE_OK)
        fmt::print(stderr, "sqlite prepare {}: {}\n", text, sqlite3_errmsg(db));
    check(st != nullptr, "sqlite prepare");
    return st;
}

// Steps to the end reading every column, as a caller handed the rows would; returns the rows.
std::size_t sqlite_rows(sqlite3_stmt* st) {
    std::size_t n = 0;
    const int cols = sqlite3_column_count(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ++n;
        for (int i = 0; i < cols; ++i) {
            switch (sqlite3_column_type(st, i)) {
                case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(st, i)); break;
                case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(st, i)); break;
                case SQLITE_TEXT: benchmark::DoNotOptimize(sqlite3_column_text(st, i)); break;
                default: break;
            }
        }
    }
    check(rc == SQLITE_DONE, "sqlite step");
    sqlite3_reset(st);
    return n;
}

// ---------------------------------------------------------------------------------------------
// Timing: every workload runs its rounds of ours then SQLite's on the loaded tables.

// One statement without parameters run each round on each side; both must return `expect` rows.
void single_query(const char* name, Database& ours, sqlite3* theirs, const char* text, std::size_t expect,
                  int at_least = 3) {
    if (!wanted(name)) return;
    mark(name, "begin");
    PreparedStatement p = ours_prepare(text);
    sqlite3_stmt* st = sqlite_prepare(theirs, text);
    run_rounds(
        ours_key(name), theirs_key(name),
        [&] {
            auto start = Clock::now();
            const std::size_t n = ours_rows(ours, p);
            const double s = since(start);
            if (n != expect) fmt::print(stderr, "{}: ours returned {} rows, expected {}\n", name, n, expect);
            check(n == expect, "row count (ours)");
            return s;
        },
        [&] {
            auto start = Clock::now();
            const std::size_t m = sqlite_rows(st);
            const double s = since(start);
            if (m != expect) fmt::print(stderr, "{}: sqlite returned {} rows, expected {}\n", name, m, expect);
            check(m == expect, "row count (sqlite)");
            return s;
        },
        at_least);
    sqlite3_finalize(st);
    mark(name, "done");
}

// A parameterised statement run once per parameter list (the same lists on both sides).
void repeated_query(const char* name, Database& ours, sqlite3* theirs, const char* text,
                    const std::vector<std::vector<std::int64_t>>& params, std::size_t expect_total) {
    if (!wanted(name)) return;
    mark(name, "begin");
    PreparedStatement p = ours_prepare(text);
    sqlite3_stmt* st = sqlite_prepare(theirs, text);
    std::vector<std::vector<Value>> values;
    for (const auto& list : params) {
        std::vector<Value> v;
        for (std::int64_t x : list) v.push_back(Value::integer(x));
        values.push_back(std::move(v));
    }
    run_rounds(
        ours_key(name), theirs_key(name),
        [&] {
            auto start = Clock::now();
            std::size_t n = 0;
            for (const auto& v : values) n += ours_rows(ours, p, v);
            const double s = since(start);
            check(n == expect_total, "row total (ours)");
            return s;
        },
        [&] {
            auto start = Clock::now();
            std::size_t m = 0;
            for (const auto& list : params) {
                for (std::size_t i = 0; i < list.size(); ++i) sqlite3_bind_int64(st, static_cast<int>(i + 1), list[i]);
                m += sqlite_rows(st);
            }
            const double s = since(start);
            check(m == expect_total, "row total (sqlite)");
            return s;
        });
    sqlite3_finalize(st);
    mark(name, "done");
}

// Bytes this process has handed to write() so far.
std::uint64_t written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

std::size_t entries_in(const std::string& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// ORDER BY over all of t: 31 runs of 32,768 rows spilled, every row read. The sort's files go
// to a private temporary directory so what it writes and leaves behind can be seen.
void order_by_spill(Database& ours, sqlite3* theirs) {
    if (!wanted("order_by_spill")) return;
    mark("order_by_spill", "begin");
    const std::string tmp = scratch().fresh("sorttmp");
    std::filesystem::create_directories(tmp);
    const std::string saved = ours.temp_dir;
    ours.sort_run_rows = DEFAULT_SORT_RUN_ROWS;

    PreparedStatement p = ours_prepare("SELECT * FROM t ORDER BY b");
    sqlite3_stmt* st = sqlite_prepare(theirs, "SELECT * FROM t ORDER BY b");
    std::uint64_t bytes = 0;
    bool left_over = false;
    run_rounds(
        "order_by_spill/quorlix", "order_by_spill/sqlite",
        [&] {
            ours.temp_dir = tmp;
            const std::uint64_t before = written_bytes();
            auto start = Clock::now();
            std::optional<ProfiledPart> profiled(std::in_place);
            const std::size_t n = ours_rows(ours, p);
            profiled.reset();
            const double s = since(start);
            bytes = written_bytes() - before;
            check(n == static_cast<std::size_t>(kBig), "sort rows");
            left_over = left_over || entries_in(tmp) != 0;
            ours.temp_dir = saved;
            return s;
        },
        [&] {
            auto start = Clock::now();
            check(sqlite_rows(st) == static_cast<std::size_t>(kBig), "sqlite sort rows");
            return since(start);
        });
    sqlite3_finalize(st);
    const std::uint64_t runs = (static_cast<std::uint64_t>(kBig) + DEFAULT_SORT_RUN_ROWS - 1) / DEFAULT_SORT_RUN_ROWS;
    fmt::print("order_by_spill runs {} tmpdir_bytes_written {} ({:.1f} MiB) left_in_tmpdir {}\n", runs, bytes,
               static_cast<double>(bytes) / (1024.0 * 1024.0), left_over ? "yes" : "nothing");
    mark("order_by_spill", "done");
}

// The first statement after opening each side again: the open, the prepare and the run.
void reopen_runs(const std::string& ours_path, const std::string& theirs_path) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<Value> params;
        std::size_t expect;
    };
    const std::vector<Case> cases = {
        {"reopen_point_select", "SELECT * FROM t WHERE a = ?", {Value::integer(123457)}, 1},
        {"reopen_limit1_scan", "SELECT * FROM t LIMIT 1", {}, 1},
    };
    for (const Case& c : cases) {
        if (!wanted(c.name)) continue;
        run_rounds(
            ours_key(c.name), theirs_key(c.name),
            [&] {
                auto start = Clock::now();
                auto db = Database::open(ours_path);
                check(db.has_value(), "reopen");
                const double open_s = since(start);
                PreparedStatement p = ours_prepare(c.text);
                check(ours_rows(*db, p, c.params) == c.expect, "reopen rows (ours)");
                record(ours_key(fmt::format("{}_open", c.name)), open_s);
                return since(start);
            },  // closed here, before SQLite's turn
            [&] {
                auto start = Clock::now();
                sqlite3* s = open_sqlite_wal(theirs_path);
                sqlite_settings(s);
                const double sopen_s = since(start);
                sqlite3_stmt* st = sqlite_prepare(s, c.text);
                for (std::size_t i = 0; i < c.params.size(); ++i)
                    sqlite3_bind_int64(st, static_cast<int>(i + 1), c.params[i].as_int());
                check(sqlite_rows(st) == c.expect, "reopen rows (sqlite)");
                const double all = since(start);
                record(theirs_key(fmt::format("{}_open", c.name)), sopen_s);
                sqlite3_finalize(st);
                sqlite3_close(s);
                return all;
            });
    }
}

// ---------------------------------------------------------------------------------------------
// cold_select

constexpr const char* kColdQuery = "SELECT * FROM t WHERE c < 5000.0";
constexpr std::size_t kColdRows = static_cast<std::size_t>(kBig) / 100;

// The child's side: open, prepare, read every row; prints the seconds on stdout.
int cold_select_child(std::string_view side, const std::string& path) {
    auto start = Clock::now();
    std::size_t n = 0;
    if (side == "ours") {
        auto db = Database::open(path);
        check(db.has_value(), "cold open");
        n = ours_rows(*db, ours_prepare(kColdQuery));
    } else {
        sqlite3* s = open_sqlite_wal(path);
        sqlite_settings(s);
        sqlite3_stmt* st = sqlite_prepare(s, kColdQuery);
        n = sqlite_rows(st);
        sqlite3_finalize(st);
        sqlite3_close(s);
    }
    const double seconds = since(start);
    check(n == kColdRows, "cold rows");
    // The peak of this process image alone: ru_maxrss would also count the parent's pages
    // that the fork shared before the exec.
    const std::uint64_t hwm_kib = status_kib("VmHWM:");
    fmt::print("{:.9f} {}\n", seconds, hwm_kib);
    return 0;
}

struct ChildRun {
    double seconds = 0;
    double peak_mib = 0;
};

// Runs this program as a child on one side and waits for it: its own timing and its peak RSS
// (VmHWM).
ChildRun run_cold_child(const char* side, const std::string& path) {
    const std::string text = run_self({"--cold-select-child", side, path.c_str()});
    ChildRun run;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, run.seconds);
    check(ec == std::errc{} && p < end && *p == ' ', "child seconds");
    std::uint64_t kib = 0;
    check(std::from_chars(p + 1, end, kib).ec == std::errc{}, "child peak");
    run.peak_mib = static_cast<double>(kib) / 1024.0;
    return run;
}

void cold_select() {
    if (!wanted("cold_select")) return;
    const std::vector<TableSpec> only_t = {tables().front()};
    const std::string ours_path = scratch().fresh("cold_q");
    const std::string theirs_path = scratch().fresh("cold_s");
    {
        auto opened = Database::open(ours_path);
        check(opened.has_value(), "open");
        ours_load(*opened, only_t);
        check(opened->save().has_value(), "save");
        sqlite3* theirs = open_sqlite_wal(theirs_path);
        sqlite_load(theirs, only_t);
        sqlite3_close(theirs);
    }  // closed: each file checkpointed, its log gone
    const double ours_file_mib = static_cast<double>(std::filesystem::file_size(ours_path)) / (1024.0 * 1024.0);
    const double theirs_file_mib = static_cast<double>(std::filesystem::file_size(theirs_path)) / (1024.0 * 1024.0);

    mark("cold_select", "begin");
    std::vector<double> ours_peak, theirs_peak;
    run_rounds(
        ours_key("cold_select"), theirs_key("cold_select"),
        [&] {
            const ChildRun r = run_cold_child("ours", ours_path);
            ours_peak.push_back(r.peak_mib);
            return r.seconds;
        },
        [&] {
            const ChildRun r = run_cold_child("sqlite", theirs_path);
            theirs_peak.push_back(r.peak_mib);
            return r.seconds;
        });
    mark("cold_select", "done");
    const double ours_max = *std::max_element(ours_peak.begin(), ours_peak.end());
    const double theirs_max = *std::max_element(theirs_peak.begin(), theirs_peak.end());
    fmt::print("cold_select file quorlix {:.1f} MiB sqlite {:.1f} MiB; peak RSS quorlix {:.1f} MiB sqlite {:.1f} MiB; "
               "bound 3 x file {:.1f} MiB: {}\n",
               ours_file_mib, theirs_file_mib, ours_max, theirs_max, 3 * ours_file_mib,
               ours_max <= 3 * ours_file_mib ? "met" : "MISSED");
}

struct Target {
    const char* name;
    double at_most;  // 0: reported only
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--cold-select-child") return cold_select_child(argv[2], argv[3]);
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        constexpr std::string_view kFilter = "--benchmark_filter=";
        if (arg.starts_with(kFilter)) filter = arg.substr(kFilter.size());
        else {
            fmt::print(stderr, "unknown argument {}\n", arg);
            return 1;
        }
    }

    const std::string ours_path = scratch().fresh("q");
    const std::string theirs_path = scratch().fresh("s");
    {
        auto opened = Database::open(ours_path);
        check(opened.has_value(), "open");
        Database ours = std::move(*opened);
        sqlite3* theirs = open_sqlite_wal(theirs_path);
        sqlite_settings(theirs);

        auto start = Clock::now();
        ours_load(ours);
        check(ours.load_all_tables().has_value(), "load tables");
        const double ours_load_s = since(start);
        start = Clock::now();
        sqlite_load(theirs);
        fmt::print("load quorlix {:.0f} ms, sqlite {:.0f} ms\n", ours_load_s * 1e3, since(start) * 1e3);

        const auto big = static_cast<std::size_t>(kBig);
        single_query("scan_filter", ours, theirs, "SELECT * FROM t WHERE c < 5000.0", big / 100);
        single_query("scan_aggregate", ours, theirs, "SELECT COUNT(*), SUM(c) FROM t", 1);
        single_query("hash_join", ours, theirs, "SELECT t.b, u.c FROM t JOIN u ON t.a = u.a",
                     static_cast<std::size_t>(kJoinRows));
        // A few milliseconds a run, and the first rounds of either side pay for a cold heap.
        single_query("in_subquery", ours, theirs, "SELECT * FROM x WHERE a IN (SELECT a FROM y)",
                     static_cast<std::size_t>(kSmall / 2), 9);
        single_query("group_by", ours, theirs, "SELECT a, COUNT(*), SUM(c), AVG(c), MIN(c), MAX(c) FROM g GROUP BY a",
                     static_cast<std::size_t>(kGroups));
        order_by_spill(ours, theirs);
        single_query("window_running_sum", ours, theirs, "SELECT a, SUM(c) OVER (ORDER BY a) FROM t", big);

        for (const char* ddl : {"CREATE INDEX it_a ON t (a)", "CREATE INDEX iu_a ON u (a)"}) {
            ours_sql(ours, ddl);
            sql(theirs, ddl);
        }
        single_query("merge_join", ours, theirs, "SELECT t.b, u.c FROM t JOIN u ON t.a = u.a",
                     static_cast<std::size_t>(kJoinRows));
        single_query("left_index_join", ours, theirs, "SELECT t.b, u.c FROM t LEFT JOIN u ON t.a = u.a", big);

        std::vector<std::vector<std::int64_t>> points;
        for (int i = 0; i < kPointLookups; ++i) points.push_back({shuffled(i * 31 + 5, kBig)});
        repeated_query("point_select", ours, theirs, "SELECT * FROM t WHERE a = ?", points,
                       static_cast<std::size_t>(kPointLookups));

        std::vector<std::vector<std::int64_t>> ranges;
        for (int i = 0; i < kRangeQueries; ++i) {
            const std::int64_t lo = shuffled(i * 17 + 3, kBig - 1000);
            ranges.push_back({lo, lo + 1000});
        }
        repeated_query("range_limit", ours, theirs, "SELECT * FROM t WHERE a > ? AND a <= ? LIMIT 100", ranges,
                       static_cast<std::size_t>(kRangeQueries) * 100);

        std::vector<std::vector<std::int64_t>> none(kTopnQueries);
        repeated_query("topn_index", ours, theirs, "SELECT * FROM t ORDER BY a LIMIT 10", none,
                       static_cast<std::size_t>(kTopnQueries) * 10);

        check(ours.save().has_value(), "save");
        sqlite3_close(theirs);
    }
    reopen_runs(ours_path, theirs_path);
    cold_select();

    const std::vector<Target> targets = {
        {"scan_filter", 0.5},    {"scan_aggregate", 0.5},     {"hash_join", 0.7},          {"merge_join", 0.7},
        {"left_index_join", 0.7}, {"in_subquery", 1.0},       {"group_by", 0.7},           {"order_by_spill", 1.0},
        {"window_running_sum", 0.8}, {"point_select", 0.8},  {"range_limit", 0.8},        {"topn_index", 0.5},
        {"reopen_point_select", 0}, {"reopen_limit1_scan", 0}, {"cold_select", 2.0},
    };
    // Median times of each side; the verdict is on the median of the per-round ratios.
    for (const Target& t : targets) {
        auto ratio = ratio_spread(ours_key(t.name), theirs_key(t.name));
        if (!ratio) continue;
        const double ours_s = *median_seconds(ours_key(t.name)), theirs_s = *median_seconds(theirs_key(t.name));
        const std::string verdict = t.at_most == 0 ? std::string("reported")
                                    : ratio->median <= t.at_most
                                        ? fmt::format("met (at most {})", t.at_most)
                                        : fmt::format("MISSED (at most {})", t.at_most);
        fmt::print("{:<20} quorlix {:9.3f} ms  sqlite {:9.3f} ms  {}\n", t.name, ours_s * 1e3, theirs_s * 1e3, verdict);
    }
    for (const char* w : {"reopen_point_select_open", "reopen_limit1_scan_open"}) {
        auto ours_s = median_seconds(ours_key(w)), theirs_s = median_seconds(theirs_key(w));
        if (ours_s && theirs_s)
            fmt::print("{:<20} quorlix {:9.3f} ms  sqlite {:9.3f} ms  (open only)\n", w, *ours_s * 1e3, *theirs_s * 1e3);
    }
    for (const Target& t : targets) print_ratio(t.name, ours_key(t.name), theirs_key(t.name));
    return 0;
}
