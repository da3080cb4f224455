// Shadow sessions beside SQLite's session extension (a changeset recorded for the same rows):
//   shadow_capture: 5,000 single-row INSERTs then 5,000 single-row UPDATEs by primary key, run
//     through a shadow session (each row appended to its log, unsynced); SQLite: the same
//     statements as text on a WAL database with synchronous=OFF and a session object attached
//     to the table, its changeset taken at the end;
//   shadow_open: opening a session over a 100,000-row base (the whole base copied), reported in
//     milliseconds beside a plain open of the same database;
//   shadow_commit: merging a session's 10,000 updated rows into a 100,000-row base (the base
//     opened, loaded, written and saved by the commit), against sqlite3changeset_apply of a
//     changeset of the same updates, with a conflict handler, on a WAL database with
//     synchronous=FULL and a 16 MiB cache;
//   shadow_commit_scaling: the commit of 100 updated rows into bases of 1,000 and 100,000
//     rows, in milliseconds, since a commit loads the whole base.
// Prints "ratio shadow_capture ..." and "ratio shadow_commit ..." (median, min and max of ours/SQLite
// over alternating rounds), and the median milliseconds of the others.

// The system SQLite carries the session extension; its declarations are behind these.
#define SQLITE_ENABLE_SESSION 1
#define SQLITE_ENABLE_PREUPDATE_HOOK 1

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "executor/driver.h"
#include "parser/parser.h"
#include "shadow/capture.h"
#include "shadow/commit.h"
#include "shadow/session.h"

namespace {

using namespace quorlix;
using namespace quorlix::bench;

constexpr int CAPTURE_ROWS = 5000;
constexpr int OPEN_ROWS = 100000;
constexpr int COMMIT_BASE_ROWS = 100000;
constexpr int COMMIT_CHANGED_ROWS = 10000;

void run_sql(Database& db, const std::string& text) {
    auto stmt = parse(text);
    check(stmt.has_value(), "parse");
    check(run_statement(db, std::move(*stmt)).has_value(), "run_statement");
}

std::string new_base(const char* name, int rows) {
    std::string path = scratch().fresh(name);
    auto db = Database::open(path);
    check(db.has_value(), "open base");
    run_sql(*db, "CREATE TABLE t (id PK, n INT, note TEXT)");
    for (int done = 0; done < rows;) {
        std::string text = "INSERT INTO t (n, note) VALUES ";
        for (int i = 0; i < 1000 && done < rows; ++i, ++done) {
            if (i > 0) text += ", ";
            text += fmt::format("({}, 'row {}')", done, done);
        }
        run_sql(*db, text);
    }
    check(db->save().has_value(), "save base");
    return path;
}

void BM_ShadowCapture(benchmark::State& state) {
    alternate(
        state, "shadow_capture",
        [] {
            const std::string base = new_base("capture", 0);
            auto session = open_shadow_session(base);
            check(session.has_value(), "open session");
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            for (int i = 0; i < CAPTURE_ROWS; ++i) {
                check(exec_shadow_statement(*session,
                                            fmt::format("INSERT INTO t (n, note) VALUES ({}, 'row {}')", i, i))
                          .has_value(),
                      "insert");
            }
            // The generated keys, read once outside the loop the way a caller would hold them.
            std::vector<std::string> keys;
            for (const Row& row : session->snapshot.tables.at("t").rows) keys.push_back(row[0].display());
            for (int i = 0; i < CAPTURE_ROWS; ++i) {
                check(exec_shadow_statement(*session, fmt::format("UPDATE t SET n = {} WHERE id = '{}'", i + 1,
                                                                  keys[static_cast<std::size_t>(i)]))
                          .has_value(),
                      "update");
            }
            profiled.reset();
            const double s = since(start);
            check(session->pending == 2 * CAPTURE_ROWS, "pending");
            return s;
        },
        [] {
            sqlite3* db = open_sqlite(scratch().fresh("capture_sqlite"));
            sql(db, "PRAGMA page_size=4096");
            sql(db, "PRAGMA journal_mode=WAL");
            sql(db, "PRAGMA synchronous=OFF");
            sql(db, "CREATE TABLE t (id TEXT PRIMARY KEY, n INT, note TEXT)");
            sqlite3_session* session = nullptr;
            check(sqlite3session_create(db, "main", &session) == SQLITE_OK, "session");
            check(sqlite3session_attach(session, "t") == SQLITE_OK, "attach");
            const auto start = Clock::now();
            for (int i = 0; i < CAPTURE_ROWS; ++i) {
                sql(db, fmt::format("INSERT INTO t (id, n, note) VALUES ('k{:08}', {}, 'row {}')", i, i, i).c_str());
            }
            for (int i = 0; i < CAPTURE_ROWS; ++i) {
                sql(db, fmt::format("UPDATE t SET n = {} WHERE id = 'k{:08}'", i + 1, i).c_str());
            }
            int size = 0;
            void* changes = nullptr;
            check(sqlite3session_changeset(session, &size, &changes) == SQLITE_OK, "changeset");
            const double s = since(start);
            sqlite3_free(changes);
            sqlite3session_delete(session);
            sqlite3_close(db);
            return s;
        });
}

const std::string& open_base() {
    static const std::string path = new_base("open", OPEN_ROWS);
    return path;
}

// A session's open beside a plain open of the same database, reported in milliseconds.
void BM_ShadowOpen(benchmark::State& state) {
    const std::string& base = open_base();  // built outside the timed part
    alternate(
        state, "shadow_open/quorlix", "shadow_open/plain",
        [&] {
            const auto start = Clock::now();
            auto session = open_shadow_session(base);
            check(session.has_value(), "open session");
            const double s = since(start);
            check(session->snapshot.tables.at("t").rows.size() == OPEN_ROWS, "rows");
            return s;
        },
        [&] {
            const auto start = Clock::now();
            auto db = Database::open(base);
            check(db.has_value(), "plain open");
            return since(start);
        });
}

// A session over a fresh base of `rows` rows whose first `changed` rows (by n) it has updated.
ShadowSession changed_session(int rows, int changed) {
    const std::string base = new_base("commit", rows);
    auto session = open_shadow_session(base);
    check(session.has_value(), "open session");
    check(exec_shadow_statement(*session, fmt::format("UPDATE t SET n = -1 WHERE n < {}", changed)).has_value(),
          "update");
    check(session->pending == static_cast<std::uint64_t>(changed), "pending");
    return std::move(*session);
}

void fill_sqlite_base(sqlite3* db, int rows) {
    sql(db, "CREATE TABLE t (id TEXT PRIMARY KEY, n INT, note TEXT)");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
    sql(db, "BEGIN");
    for (int i = 0; i < rows; ++i) {
        const std::string id = fmt::format("k{:08}", i), note = fmt::format("row {}", i);
        sqlite3_bind_text(st, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, i);
        sqlite3_bind_text(st, 3, note.c_str(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(st) == SQLITE_DONE, "insert");
        sqlite3_reset(st);
    }
    sql(db, "COMMIT");
    sqlite3_finalize(st);
}

sqlite3* sqlite_base(int rows) {
    sqlite3* db = open_sqlite_wal(scratch().fresh("commit_sqlite"));
    sql(db, "PRAGMA cache_size=-16384");
    fill_sqlite_base(db, rows);
    return db;
}

// The changeset of the same updates, recorded on a copy of the base.
std::vector<char> sqlite_changeset(int rows, int changed) {
    sqlite3* db = sqlite_base(rows);
    sqlite3_session* session = nullptr;
    check(sqlite3session_create(db, "main", &session) == SQLITE_OK, "session");
    check(sqlite3session_attach(session, "t") == SQLITE_OK, "attach");
    sql(db, fmt::format("UPDATE t SET n = -1 WHERE n < {}", changed).c_str());
    int size = 0;
    void* changes = nullptr;
    check(sqlite3session_changeset(session, &size, &changes) == SQLITE_OK, "changeset");
    std::vector<char> out(static_cast<char*>(changes), static_cast<char*>(changes) + size);
    sqlite3_free(changes);
    sqlite3session_delete(session);
    sqlite3_close(db);
    return out;
}

// Last writer wins where the target row differs; anything else is left alone.
int on_conflict(void*, int kind, sqlite3_changeset_iter*) {
    return kind == SQLITE_CHANGESET_DATA || kind == SQLITE_CHANGESET_CONFLICT ? SQLITE_CHANGESET_REPLACE
                                                                              : SQLITE_CHANGESET_OMIT;
}

// Every round merges into a base of its own, on both sides.
void BM_ShadowCommit(benchmark::State& state) {
    std::vector<char> changes = sqlite_changeset(COMMIT_BASE_ROWS, COMMIT_CHANGED_ROWS);
    alternate(
        state, "shadow_commit",
        [] {
            ShadowSession session = changed_session(COMMIT_BASE_ROWS, COMMIT_CHANGED_ROWS);
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            auto merged = commit_shadow_session(session);
            profiled.reset();
            const double s = since(start);
            check(merged.has_value() && *merged == COMMIT_CHANGED_ROWS, "commit");
            return s;
        },
        [&] {
            sqlite3* db = sqlite_base(COMMIT_BASE_ROWS);
            const auto start = Clock::now();
            check(sqlite3changeset_apply(db, static_cast<int>(changes.size()), changes.data(), nullptr, on_conflict,
                                         nullptr) == SQLITE_OK,
                  "apply");
            const double s = since(start);
            check(sqlite3_total_changes(db) == COMMIT_BASE_ROWS + COMMIT_CHANGED_ROWS, "changes applied");
            sqlite3_close(db);
            return s;
        });
}

double commit_into(int rows) {
    ShadowSession session = changed_session(rows, 100);
    std::optional<ProfiledPart> profiled(std::in_place);
    const auto start = Clock::now();
    auto merged = commit_shadow_session(session);
    profiled.reset();
    const double s = since(start);
    check(merged.has_value() && *merged == 100, "commit");
    return s;
}

// The small base and the large one in alternation, reported in milliseconds.
void BM_ShadowCommitScaling(benchmark::State& state) {
    alternate(
        state, "shadow_commit_scaling/1000", "shadow_commit_scaling/100000", [] { return commit_into(1000); },
        [] { return commit_into(100000); });
}

}  // namespace

ROUNDS_BENCHMARK(BM_ShadowCapture, "shadow_capture");
ROUNDS_BENCHMARK(BM_ShadowOpen, "shadow_open");
ROUNDS_BENCHMARK(BM_ShadowCommit, "shadow_commit");
ROUNDS_BENCHMARK(BM_ShadowCommitScaling, "shadow_commit_scaling");

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    print_ratios({"shadow_capture", "shadow_commit"});
    auto open = median_seconds("shadow_open/quorlix"), plain = median_seconds("shadow_open/plain");
    if (open && plain) fmt::print("shadow_open_ms {:.1f} plain_open_ms {:.1f}\n", *open * 1000, *plain * 1000);
    for (const int rows : {1000, 100000}) {
        if (auto s = median_seconds(fmt::format("shadow_commit_scaling/{}", rows)))
            fmt::print("shadow_commit_ms base_rows {} changed_rows 100: {:.1f}\n", rows, *s * 1000);
    }
    return 0;
}
