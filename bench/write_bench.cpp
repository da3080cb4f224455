// Writes through indexes beside SQLite (WAL, synchronous=FULL, 4096-byte pages, 16 MiB cache),
// on a 1,000,000-row table t (code INT unique-indexed, n INT, grp INT indexed, note TEXT) built
// outside the timed part and kept open (ours in memory, SQLite's with a warm page cache):
//   update_by_key:   10,000 runs of a prepared `UPDATE t SET n = ? WHERE code = ?` in one
//                    transaction, against SQLite's bind/step/reset, BEGIN to durable COMMIT;
//   delete_by_index: `DELETE FROM t WHERE grp = 3` (a tenth of the rows, through the non-unique
//                    index) made durable, on a freshly built table each run;
//   upsert_batch:    one 10,000-tuple `INSERT ... ON CONFLICT (code) DO UPDATE SET n = excluded.n`,
//                    half of its codes already present; parse, run and durable save on both sides.
// Prints "ratio <workload> <median> <min> <max>" of ours/SQLite over alternating rounds.

#include <memory>
#include <optional>
#include <string>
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

constexpr int kRows = 1'000'000;
constexpr int kBatch = 1'000;
constexpr int kUpdates = 10'000;
constexpr int kUpsertTuples = 10'000;
constexpr int kGroups = 10;

std::string note(int i) { return fmt::format("note {:08}", i); }

// Spreads the touched keys over the whole table instead of one run of neighbours.
int spread(int i) { return static_cast<int>((static_cast<long long>(i) * 7919) % kRows); }

void run_sql(Database& db, const std::string& text) {
    auto stmt = parse(text);
    check(stmt.has_value(), "parse");
    check(run_statement(db, std::move(*stmt)).has_value(), "run_statement");
}

std::unique_ptr<Database> load_ours() {
    auto db = Database::open(scratch().fresh("q"));
    check(db.has_value(), "open");
    auto out = std::make_unique<Database>(std::move(*db));
    run_sql(*out, "CREATE TABLE t (code INT, n INT, grp INT, note TEXT)");
    check(run_statement(*out, Statement{Statement::Begin{}}).has_value(), "begin");
    for (int first = 0; first < kRows; first += kBatch) {
        Statement::Insert ins;
        ins.table = "t";
        ins.rows.reserve(kBatch);
        for (int i = first; i < first + kBatch; ++i)
            ins.rows.push_back({Value::integer(i), Value::integer(i), Value::integer(i % kGroups), Value::text(note(i))});
        check(run_statement(*out, Statement{std::move(ins)}).has_value(), "insert");
    }
    check(run_statement(*out, Statement{Statement::Commit{}}).has_value(), "commit");
    run_sql(*out, "CREATE UNIQUE INDEX u_code ON t (code)");
    run_sql(*out, "CREATE INDEX i_grp ON t (grp)");
    check(out->save().has_value(), "save");
    return out;
}

sqlite3* load_sqlite() {
    sqlite3* db = open_sqlite_wal(scratch().fresh("s"));
    sql(db, "PRAGMA cache_size=-16384");
    sql(db, "CREATE TABLE t (code INTEGER, n INTEGER, grp INTEGER, note TEXT)");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
    sql(db, "BEGIN");
    for (int i = 0; i < kRows; ++i) {
        const std::string text = note(i);
        sqlite3_bind_int64(st, 1, i);
        sqlite3_bind_int64(st, 2, i);
        sqlite3_bind_int64(st, 3, i % kGroups);
        sqlite3_bind_text(st, 4, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(st) == SQLITE_DONE, "insert");
        sqlite3_reset(st);
    }
    sql(db, "COMMIT");
    sqlite3_finalize(st);
    sql(db, "CREATE UNIQUE INDEX u_code ON t (code)");
    sql(db, "CREATE INDEX i_grp ON t (grp)");
    return db;
}

// One loaded table per side, shared by the workloads that leave it the same size.
Database& shared_ours() {
    static std::unique_ptr<Database> db = load_ours();
    return *db;
}

sqlite3* shared_sqlite() {
    static sqlite3* db = load_sqlite();
    return db;
}

// Half the tuples hit present codes, half bring codes no earlier run has used.
std::string upsert_text(int run) {
    std::string text = "INSERT INTO t (code, n, grp, note) VALUES ";
    text.reserve(static_cast<std::size_t>(kUpsertTuples) * 40);
    for (int i = 0; i < kUpsertTuples; ++i) {
        const int code = i % 2 == 0 ? spread(i) : kRows + run * kUpsertTuples + i;
        if (i > 0) text += ", ";
        text += fmt::format("({}, {}, {}, '{}')", code, -i, code % kGroups, note(code));
    }
    text += " ON CONFLICT (code) DO UPDATE SET n = excluded.n";
    return text;
}

// Both sides update the shared table, each round writing values of its own.
void BM_UpdateByKey(benchmark::State& state) {
    Database& ours = shared_ours();
    auto prepared = prepare("UPDATE t SET n = ? WHERE code = ?");
    check(prepared.has_value(), "prepare");
    sqlite3* theirs = shared_sqlite();
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(theirs, "UPDATE t SET n = ? WHERE code = ?", -1, &st, nullptr) == SQLITE_OK, "prepare");
    int ours_run = 0, theirs_run = 0;
    alternate(
        state, "update_by_key",
        [&] {
            const int run = ++ours_run;
            std::vector<Value> params(2);
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            check(run_statement(ours, Statement{Statement::Begin{}}).has_value(), "begin");
            for (int i = 0; i < kUpdates; ++i) {
                params[0] = Value::integer(run * kUpdates + i);
                params[1] = Value::integer(spread(i));
                auto r = execute_prepared(*prepared, ours, params);
                check(r.has_value(), "update");
            }
            check(run_statement(ours, Statement{Statement::Commit{}}).has_value(), "commit");
            profiled.reset();
            return since(start);
        },
        [&] {
            const int run = ++theirs_run;
            const auto start = Clock::now();
            sql(theirs, "BEGIN");
            for (int i = 0; i < kUpdates; ++i) {
                sqlite3_bind_int64(st, 1, run * kUpdates + i);
                sqlite3_bind_int64(st, 2, spread(i));
                check(sqlite3_step(st) == SQLITE_DONE, "update");
                sqlite3_reset(st);
            }
            sql(theirs, "COMMIT");
            return since(start);
        });
    sqlite3_finalize(st);
}

// Each round's upsert brings new codes, so the shared tables grow by the same rows on both sides.
void BM_UpsertBatch(benchmark::State& state) {
    Database& ours = shared_ours();
    sqlite3* theirs = shared_sqlite();
    int ours_run = 0, theirs_run = 0;
    alternate(
        state, "upsert_batch",
        [&] {
            const std::string text = upsert_text(ours_run++);
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            auto stmt = parse(text);
            check(stmt.has_value(), "parse");
            auto r = run_statement(ours, std::move(*stmt));
            check(r.has_value(), "upsert");
            check(ours.save().has_value(), "save");
            profiled.reset();
            const double s = since(start);
            const auto* up = r->get_if<ExecResult::Upserted>();
            check(up != nullptr && up->inserted == kUpsertTuples / 2 && up->updated == kUpsertTuples / 2,
                  "upsert counts");
            return s;
        },
        [&] {
            const std::string text = upsert_text(theirs_run++);
            const auto start = Clock::now();
            sql(theirs, text.c_str());
            const double s = since(start);
            check(sqlite3_changes(theirs) == kUpsertTuples, "upsert counts");
            return s;
        });
}

// Every round deletes from a freshly built table (the load is outside the timed part).
void BM_DeleteByIndex(benchmark::State& state) {
    alternate(
        state, "delete_by_index",
        [] {
            auto db = load_ours();
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            auto stmt = parse("DELETE FROM t WHERE grp = 3");
            check(stmt.has_value(), "parse");
            auto r = run_statement(*db, std::move(*stmt));
            check(r.has_value(), "delete");
            check(db->save().has_value(), "save");
            profiled.reset();
            const double s = since(start);
            const auto* del = r->get_if<ExecResult::Deleted>();
            check(del != nullptr && del->count == kRows / kGroups, "delete count");
            return s;
        },
        [] {
            sqlite3* db = load_sqlite();
            const auto start = Clock::now();
            sql(db, "DELETE FROM t WHERE grp = 3");
            const double s = since(start);
            check(sqlite3_changes(db) == kRows / kGroups, "delete count");
            sqlite3_close(db);
            return s;
        });
}

ROUNDS_BENCHMARK(BM_UpdateByKey, "update_by_key");
ROUNDS_BENCHMARK(BM_UpsertBatch, "upsert_batch");
ROUNDS_BENCHMARK(BM_DeleteByIndex, "delete_by_index");

}  // namespace

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    print_ratios({"update_by_key", "delete_by_index", "upsert_batch"});
    return 0;
}
