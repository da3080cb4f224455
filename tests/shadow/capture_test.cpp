#include "shadow/capture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "shadow/fingerprint.h"
#include "shadow_fixture.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::I;
using testing::ShadowFixture;
using testing::T;

std::vector<ShadowOp> logged(const ShadowSession& s) {
    if (!s.writer) return {};
    auto file = read_shadow_file(s.writer->path());
    EXPECT_TRUE(file);
    return file ? collect_ops(file->frames) : std::vector<ShadowOp>{};
}

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        f.base({"CREATE TABLE t (id PK, name TEXT)", "CREATE TABLE k (n INT)", "CREATE TABLE a_first (x INT)",
                "CREATE UNIQUE INDEX kn ON k (n)", "INSERT INTO t (name) VALUES ('base')",
                "CREATE TABLE w (id PK, code INT, name TEXT)", "CREATE UNIQUE INDEX wc ON w (code)",
                "INSERT INTO w (code, name) VALUES (1, 'base')"});
    }
    ShadowFixture f;
};

TEST_F(Capture, EveryInsertedRowIsOneOpAndOnlyBranchesCountUnsealed) {
    auto anon = open_shadow_session(f.db_path());
    auto branch = open_shadow_branch(f.db_path(), "b");
    ASSERT_TRUE(anon && branch);
    for (ShadowSession* s : {&*anon, &*branch}) {
        f.run(*s, "INSERT INTO t (name) VALUES ('x'), ('y'), ('z')");
        EXPECT_EQ(s->pending, 3u);
        const auto ops = logged(*s);
        ASSERT_EQ(ops.size(), 3u);
        const auto& third = std::get<ShadowOp::Insert>(ops[2].op);
        EXPECT_EQ(third.table, "t");
        EXPECT_EQ(third.row[1], T("z"));
        EXPECT_EQ(third.row[0].kind(), Value::Kind::Uuid);
    }
    EXPECT_EQ(anon->unsealed, 0u);
    EXPECT_EQ(branch->unsealed, 3u);
    EXPECT_EQ(anon->writer->path(), shadows_dir(f.db_path()) + "/" + anon->session_id + ".dvkv");
    EXPECT_EQ(branch->writer->path(), shadows_dir(f.db_path()) + "/b.dvkb");
}

TEST_F(Capture, FirstChangeCreatesTheLogListingEveryTableOfTheSnapshot) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    f.run(*s, "UPDATE t SET name = 'q' WHERE name = 'nobody'");
    f.run(*s, "DELETE FROM t WHERE name = 'nobody'");
    EXPECT_FALSE(s->writer);
    EXPECT_EQ(s->pending, 0u);
    EXPECT_FALSE(std::filesystem::exists(shadows_dir(f.db_path())));

    f.run(*s, "INSERT INTO k (n) VALUES (1)");
    auto file = read_shadow_file(s->writer->path());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->identity, s->session_id);
    EXPECT_EQ(file->fingerprints, table_fingerprints(s->snapshot.tables));
    ASSERT_EQ(file->fingerprints.size(), 4u);
    EXPECT_EQ(file->fingerprints.begin()->first, "a_first");
}

TEST_F(Capture, UpdateAndDeleteLogPkAndBeforeImage) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    const Row base_row = s->snapshot.tables.at("t").rows.at(0);
    f.run(*s, "UPDATE t SET name = 'changed'");
    f.run(*s, "DELETE FROM t");
    const auto ops = logged(*s);
    ASSERT_EQ(ops.size(), 2u);
    const auto& u = std::get<ShadowOp::Update>(ops[0].op);
    EXPECT_EQ(u.pk, base_row[0]);
    EXPECT_EQ(u.before, base_row);
    EXPECT_EQ(u.row, (Row{base_row[0], T("changed")}));
    const auto& d = std::get<ShadowOp::Delete>(ops[1].op);
    EXPECT_EQ(d.pk, base_row[0]);
    EXPECT_EQ(d.before, (Row{base_row[0], T("changed")}));
    EXPECT_EQ(s->pending, 2u);
}

TEST_F(Capture, UpsertLogsItsInsertsAndUpdatesInTupleOrder) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    const Row base_row = s->snapshot.tables.at("w").rows.at(0);
    f.run(*s, "INSERT INTO w (code, name) VALUES (1, 'up'), (2, 'new') ON CONFLICT (code) DO UPDATE SET name = 'up'");
    const auto ops = logged(*s);
    ASSERT_EQ(ops.size(), 2u);
    const auto* u = std::get_if<ShadowOp::Update>(&ops[0].op);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->pk, base_row[0]);
    EXPECT_EQ(u->before, base_row);
    EXPECT_EQ(u->row[2], T("up"));
    EXPECT_TRUE(std::holds_alternative<ShadowOp::Insert>(ops[1].op));
}

TEST_F(Capture, TablesWithoutPkTakeInsertsOnly) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    f.run(*s, "INSERT INTO k (n) VALUES (1), (2)");
    EXPECT_EQ(s->pending, 2u);
    for (const char* sql : {"UPDATE k SET n = 5", "DELETE FROM k"}) {
        EXPECT_EQ(f.outcome(*s, sql),
                  "Execution error: shadow sessions require a PK column for UPDATE/DELETE (table 'k')");
    }
    EXPECT_EQ(f.rows(*s, "SELECT n FROM k").size(), 2u);
    // A conflict that replaces a row of such a table cannot be logged: the inserts before it are.
    EXPECT_EQ(f.outcome(*s, "INSERT INTO k (n) VALUES (3), (1) ON CONFLICT (n) DO UPDATE SET n = 9"),
              "Execution error: update capture without PK");
    EXPECT_EQ(s->pending, 3u);
}

TEST_F(Capture, OnlyDataStatementsRunAndTableNamesMatchExactly) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    const std::string refused =
        "Execution error: shadow sessions are DML-only: DDL, TRUNCATE and transactions must run on a classic "
        "exclusive connection (RFC GIT_MERGE §3.5)";
    for (int stale = 0; stale < 2; ++stale) {
        s->snapshot_stale = stale == 1;
        for (const char* sql : {"CREATE TABLE z (a INT)", "ALTER TABLE t ADD COLUMN c INT",
                                "ALTER TABLE t SET MERGE POLICY manual", "CREATE INDEX i ON t (name)",
                                "DROP INDEX kn", "DROP TABLE t", "TRUNCATE TABLE t", "BEGIN", "COMMIT", "ROLLBACK"}) {
            EXPECT_EQ(f.outcome(*s, sql), refused) << sql;
        }
        EXPECT_FALSE(s->snapshot_stale);
    }
    EXPECT_EQ(f.outcome(*s, "UPDATE T SET name = 'x'"), "Execution error: table 'T' not found in shadow snapshot");
    EXPECT_TRUE(f.outcome(*s, "SELEC").starts_with("Parse error: "));
    EXPECT_FALSE(f.rows(*s, "EXPLAIN SELECT name FROM t").empty());
    EXPECT_FALSE(s->writer);
    EXPECT_EQ(f.rows(*s, "SELECT name FROM t").size(), 1u);
}

TEST_F(Capture, FailedStatementLogsNothing) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    f.run(*s, "INSERT INTO k (n) VALUES (1)");
    EXPECT_FALSE(exec_shadow_statement(*s, "INSERT INTO k (n) VALUES (2), (1)"));
    EXPECT_EQ(s->pending, 1u);
    EXPECT_EQ(logged(*s).size(), 1u);
    EXPECT_FALSE(s->snapshot.capture);
}

TEST_F(Capture, StaleSessionReadsTheBaseAsItIsNow) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    f.base({"INSERT INTO t (name) VALUES ('merged')"});
    EXPECT_EQ(f.rows(*s, "SELECT name FROM t").size(), 1u);
    s->snapshot_stale = true;
    EXPECT_EQ(f.rows(*s, "SELECT name FROM t").size(), 2u);
    EXPECT_FALSE(s->snapshot_stale);
}

TEST_F(Capture, FailedResnapshotKeepsTheOldSnapshotAndTheFlag) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    std::filesystem::rename(f.db_path(), f.db_path() + ".away");
    std::filesystem::create_directory(f.db_path());  // a directory cannot be opened as a database
    s->snapshot_stale = true;
    EXPECT_NE(f.outcome(*s, "SELECT name FROM t"), "ok");
    EXPECT_TRUE(s->snapshot_stale);
    EXPECT_EQ(s->snapshot.tables.at("t").rows.size(), 1u);
}

// A change that cannot be appended is reported, keeps its effect on the snapshot and is not
// counted; the changes logged after it are still read back.
TEST_F(Capture, FailedAppendIsReportedAndLaterChangesStayReadable) {
    auto s = open_shadow_branch(f.db_path(), "b");
    ASSERT_TRUE(s);
    f.run(*s, "INSERT INTO t (name) VALUES ('first')");
    const auto size = std::filesystem::file_size(s->writer->path());

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = size + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string failed = f.outcome(*s, "INSERT INTO t (name) VALUES ('" + std::string(200, 'x') + "')");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, SIG_DFL);

    EXPECT_TRUE(failed.starts_with("Storage error: shadow append: ")) << failed;
    EXPECT_EQ(s->pending, 1u);
    EXPECT_EQ(s->unsealed, 1u);
    EXPECT_EQ(f.rows(*s, "SELECT name FROM t").size(), 3u);
    f.run(*s, "INSERT INTO t (name) VALUES ('last')");
    EXPECT_EQ(s->pending, 2u);
    const auto ops = logged(*s);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(std::get<ShadowOp::Insert>(ops[1].op).row[1], T("last"));
}

}  // namespace
}  // namespace quorlix
