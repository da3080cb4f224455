// Shadow sessions beside SQLite's session extension (a changeset recorded for the same rows):
//   shadow_capture: 5,000 single-row INSERTs then 5,000 single-row UPDATEs by primary key, run
//     through a shadow session (each row appended to its log, unsynced); SQLite: the same
//     statements as text on a WAL database with synchronous=OFF and a session object attached
//     to the table, its changeset taken at the end;
//   shadow_open: opening a session over a 100,000-row base (the whole base copied), reported in
//     milliseconds beside a plain open of the same database.
// Prints "ratio shadow_capture <ours/SQLite>" after the runs.

// The system SQLite carries the session extension; its declarations are behind these.
#define SQLITE_ENABLE_SESSION 1
#define SQLITE_ENABLE_PREUPDATE_HOOK 1

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "executor/driver.h"
#include "parser/parser.h"
#include "shadow/capture.h"
#include "shadow/session.h"

namespace {

using namespace quorlix;
using namespace quorlix::bench;

constexpr int CAPTURE_ROWS = 5000;
constexpr int OPEN_ROWS = 100000;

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

void BM_ShadowCapture_Quorlix(benchmark::State& state) {
    for (auto _ : state) {
        const std::string base = new_base("capture", 0);
        auto session = open_shadow_session(base);
        check(session.has_value(), "open session");
        const auto start = Clock::now();
        for (int i = 0; i < CAPTURE_ROWS; ++i) {
            check(exec_shadow_statement(*session, fmt::format("INSERT INTO t (n, note) VALUES ({}, 'row {}')", i, i))
                      .has_value(),
                  "insert");
        }
        // The generated keys, read once outside the loop the way a caller would hold them.
        std::vector<std::string> keys;
        for (const Row& row : session->snapshot.tables.at("t").rows) keys.push_back(row[0].display());
        for (int i = 0; i < CAPTURE_ROWS; ++i) {
            check(exec_shadow_statement(
                      *session, fmt::format("UPDATE t SET n = {} WHERE id = '{}'", i + 1, keys[static_cast<std::size_t>(i)]))
                      .has_value(),
                  "update");
        }
        record(state, "shadow_capture/quorlix", since(start));
        check(session->pending == 2 * CAPTURE_ROWS, "pending");
    }
}

void BM_ShadowCapture_SQLite(benchmark::State& state) {
    for (auto _ : state) {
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
        record(state, "shadow_capture/sqlite", since(start));
        sqlite3_free(changes);
        sqlite3session_delete(session);
        sqlite3_close(db);
    }
}

const std::string& open_base() {
    static const std::string path = new_base("open", OPEN_ROWS);
    return path;
}

void BM_ShadowOpen(benchmark::State& state) {
    open_base();  // built outside the timed part
    for (auto _ : state) {
        const auto start = Clock::now();
        auto session = open_shadow_session(open_base());
        check(session.has_value(), "open session");
        const double s = since(start);
        check(session->snapshot.tables.at("t").rows.size() == OPEN_ROWS, "rows");
        record(state, "shadow_open/quorlix", s);
    }
}

void BM_PlainOpen(benchmark::State& state) {
    open_base();
    for (auto _ : state) {
        const auto start = Clock::now();
        auto db = Database::open(open_base());
        check(db.has_value(), "plain open");
        record(state, "shadow_open/plain", since(start));
    }
}

}  // namespace

BENCHMARK(BM_ShadowCapture_Quorlix)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShadowCapture_SQLite)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShadowOpen)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainOpen)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    print_ratios({"shadow_capture"});
    if (auto p = best_pair("shadow_open/quorlix", "shadow_open/plain")) {
        fmt::print("shadow_open_ms {:.1f} plain_open_ms {:.1f}\n", p->first * 1000, p->second * 1000);
    }
    return 0;
}
