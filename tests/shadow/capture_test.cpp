/*
 * Checks what a shadow session writes to its log when statements run on it. Each test builds a
 * base database through the fixture, opens an anonymous session or a branch over it, runs SQL,
 * then compares the log read back from disk with the session's counters and snapshot. The log
 * appears with the first real change. A statement that fails must leave log, counters, rows and
 * indexes as they were.
 */
#include "shadow/capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shadow/fingerprint.h"
#include "shadow_fixture.h"
#include "support/file_size_limit.h"
#include "support/values.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testing::I;
using testing::ShadowFixture;
using testing::T;

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the file itself, so it shows what reached the disk and not what the session believes it
// logged. A session without a writer has logged nothing; an unreadable log fails the test and
// yields no ops.
std::vector<ShadowOp> logged(const ShadowSession& s) {
    if (!s.writer) return {};
    auto file = read_shadow_file(s.writer->path());
    EXPECT_TRUE(file);
    return file ? collect_ops(file->frames) : std::vector<ShadowOp>{};
}

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        // t and w have a primary key and one row each; k has only a unique index, for the cases
        // without a key. The snapshot thus has four tables, a number one test checks, so a table
        // added here changes that test too.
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
    // Both kinds of session go through the same checks; they differ only in the unsealed count and
    // the file name below.
    for (ShadowSession* s : {&*anon, &*branch}) {
        f.run(*s, "INSERT INTO t (name) VALUES ('x'), ('y'), ('z')");
        EXPECT_EQ(s->pending, 3u);
        const auto ops = logged(*s);
        ASSERT_EQ(ops.size(), 3u);
        const auto& third = std::get<ShadowOp::Insert>(ops[2].op);
        EXPECT_EQ(third.table, "t");
        EXPECT_EQ(third.row[1], T("z"));
        // The statement gave no id, so the logged row must carry the generated one.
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
    // Statements that match no row change nothing, so neither the log nor its directory may be
    // created.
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
    // Only k was changed, yet the header lists all four tables, in name order.
    ASSERT_EQ(file->fingerprints.size(), 4u);
    EXPECT_EQ(file->fingerprints.begin()->first, "a_first");
}

TEST_F(Capture, UpdateAndDeleteLogPkAndBeforeImage) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    // Copied before the update, since the snapshot's own row is about to change.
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
    // The before image is the row as the UPDATE left it, not the base row, so successive ops on
    // one row form a chain.
    EXPECT_EQ(d.before, (Row{base_row[0], T("changed")}));
    EXPECT_EQ(s->pending, 2u);
}

TEST_F(Capture, UpsertLogsItsInsertsAndUpdatesInTupleOrder) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    const Row base_row = s->snapshot.tables.at("w").rows.at(0);
    // Code 1 collides with the base row and becomes an Update; code 2 is new and becomes an
    // Insert.
    f.run(*s, "INSERT INTO w (code, name) VALUES (1, 'up'), (2, 'new') ON CONFLICT (code) DO UPDATE SET name = 'up'");
    const auto ops = logged(*s);
    ASSERT_EQ(ops.size(), 2u);
    // With get_if an op of the wrong kind is a failed assertion; std::get would throw.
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
    // A conflict that replaces a row of such a table cannot be logged, and then neither is the
    // insert before it: the upsert is taken back whole, its unique keys with it.
    EXPECT_EQ(f.outcome(*s, "INSERT INTO k (n) VALUES (3), (1) ON CONFLICT (n) DO UPDATE SET n = 9"),
              "Execution error: update capture without PK");
    EXPECT_EQ(s->pending, 2u);
    EXPECT_EQ(logged(*s).size(), 2u);
    EXPECT_EQ(f.rows(*s, "SELECT n FROM k"), (std::vector<Row>{{I(1)}, {I(2)}}));
    // Both values were touched by the upsert that was taken back: 3 as its insert, 9 as its new
    // value. A key left behind in the unique index would refuse this statement.
    f.run(*s, "INSERT INTO k (n) VALUES (3), (9)");
    // Key 1 must still be in the index after the rollback, so a duplicate is still refused.
    EXPECT_NE(f.outcome(*s, "INSERT INTO k (n) VALUES (1)"), "ok");
}

TEST_F(Capture, OnlyDataStatementsRunAndTableNamesMatchExactly) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    const std::string refused =
        "Execution error: shadow sessions are DML-only: DDL, TRUNCATE and transactions must run on a classic "
        "exclusive connection (RFC GIT_MERGE §3.5)";
    // The second pass starts with a stale snapshot: the refusals read the same, and the flag is
    // cleared although none of the statements ran.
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
    // Refused statements, parse errors and reads all leave the session without a log.
    EXPECT_FALSE(s->writer);
    EXPECT_EQ(f.rows(*s, "SELECT name FROM t").size(), 1u);
}

TEST_F(Capture, FailedStatementLogsNothing) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    f.run(*s, "INSERT INTO k (n) VALUES (1)");
    // The value 2 would be accepted alone, but 1 is a duplicate, so the whole statement fails and
    // 2 must not be logged either.
    EXPECT_FALSE(exec_shadow_statement(*s, "INSERT INTO k (n) VALUES (2), (1)"));
    EXPECT_EQ(s->pending, 1u);
    EXPECT_EQ(logged(*s).size(), 1u);
    // Capture has to be unset on the failure path as well.
    EXPECT_FALSE(s->snapshot.capture);
}

TEST_F(Capture, StaleSessionReadsTheBaseAsItIsNow) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    f.base({"INSERT INTO t (name) VALUES ('merged')"});
    // The open session keeps its own snapshot: the new base row stays invisible until the flag is
    // set, and then the next read takes a fresh snapshot.
    EXPECT_EQ(f.rows(*s, "SELECT name FROM t").size(), 1u);
    s->snapshot_stale = true;
    EXPECT_EQ(f.rows(*s, "SELECT name FROM t").size(), 2u);
    EXPECT_FALSE(s->snapshot_stale);
}

TEST_F(Capture, FailedResnapshotKeepsTheOldSnapshotAndTheFlag) {
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s);
    std::filesystem::rename(f.db_path(), f.db_path() + ".away");
    // The rename clears the path first, so that the directory can take the database's name.
    std::filesystem::create_directory(f.db_path());  // a directory cannot be opened as a database
    s->snapshot_stale = true;
    EXPECT_NE(f.outcome(*s, "SELECT name FROM t"), "ok");
    // The flag must survive the failure, or the next statement would run on the old snapshot as if
    // it were current.
    EXPECT_TRUE(s->snapshot_stale);
    EXPECT_EQ(s->snapshot.tables.at("t").rows.size(), 1u);
}

// A statement whose log refuses one of its changes part-way (the file may not grow: a full
// disk) logs nothing and changes nothing: the frames of its earlier changes are cut away, and
// the snapshot's rows, its indexes and the counters are as before. Once there is room the same
// statement goes through and logs exactly its own changes. Each statement changes small rows
// first and a long one last, so that the frames before the refused one fit the room left.
TEST_F(Capture, StatementTheLogRefusesPartWayChangesNothing) {
    auto s = open_shadow_branch(f.db_path(), "b");
    ASSERT_TRUE(s);
    const std::string long_name(3000, 'x');
    // Leaves codes 1 to 4 in w, with the long name in the last row.
    f.run(*s, "INSERT INTO w (code, name) VALUES (2, 'a'), (3, 'b'), (4, '" + long_name + "')");
    struct Case {
        std::string sql;
        std::uint64_t changes;
    };
    // The long row comes last each time: the INSERT's code 12, the UPDATE's before image of code
    // 4, and the DELETE's before image of code 12. The counts follow from the rows present: the
    // UPDATE meets codes 1 to 4, the DELETE those and 10 to 12, which makes 7.
    const std::vector<Case> cases = {
        {"INSERT INTO w (code, name) VALUES (10, 'c'), (11, 'd'), (12, '" + long_name + "')", 3},
        {"UPDATE w SET name = 'u' WHERE code < 5", 4},
        {"DELETE FROM w", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const std::vector<Row> rows = f.rows(*s, "SELECT id, code, name FROM w");
        const std::string log = bytes_of(s->writer->path());
        const std::uint64_t pending = s->pending;
        ASSERT_EQ(s->unsealed, pending);
        {
            // Room for 1000 more bytes takes the short frames but not the 3000-character name. The
            // limit must end with this block, since the same statement has to succeed further
            // down.
            FileSizeLimit full(log.size() + 1000);
            EXPECT_EQ(f.outcome(*s, c.sql), "Storage error: shadow append: File too large");
        }
        // EXPECT_TRUE keeps a failure from printing both logs.
        EXPECT_TRUE(bytes_of(s->writer->path()) == log);
        EXPECT_EQ(s->pending, pending);
        EXPECT_EQ(s->unsealed, pending);
        EXPECT_EQ(f.rows(*s, "SELECT id, code, name FROM w"), rows);
        // Lookups through the unique index on code and through the primary key find each row.
        for (const Row& row : rows) {
            EXPECT_EQ(f.rows(*s, "SELECT id FROM w WHERE code = " + row[1].display()), (std::vector<Row>{{row[0]}}));
            EXPECT_EQ(f.rows(*s, "SELECT code FROM w WHERE id = '" + row[0].display() + "'"),
                      (std::vector<Row>{{row[1]}}));
        }
        f.run(*s, c.sql);
        EXPECT_EQ(s->pending, pending + c.changes);
        EXPECT_EQ(logged(*s).size(), pending + c.changes);
    }
    EXPECT_TRUE(f.rows(*s, "SELECT id FROM w").empty());
}

// A statement that created the log and then could not log all its changes takes the log away
// again: the session is as it was before its first change, and the next change creates the
// log afresh under the same name.
TEST_F(Capture, FailedStatementThatCreatedTheLogRemovesIt) {
    auto anon = open_shadow_session(f.db_path());
    auto branch = open_shadow_branch(f.db_path(), "b");
    ASSERT_TRUE(anon && branch);
    const std::string sql = "INSERT INTO t (name) VALUES ('a'), ('" + std::string(3000, 'x') + "')";
    for (ShadowSession* s : {&*anon, &*branch}) {
        SCOPED_TRACE(s->session_id);
        // Worked out by hand because the session has no writer to ask before its first change.
        const std::string path =
            shadows_dir(f.db_path()) + "/" + s->session_id + (s->branch ? ".dvkb" : ".dvkv");
        {
            // The log does not exist yet, so here the limit covers the whole file, header
            // included.
            FileSizeLimit full(1000);
            EXPECT_EQ(f.outcome(*s, sql), "Storage error: shadow append: File too large");
        }
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(s->writer);
        EXPECT_EQ(s->pending, 0u);
        EXPECT_EQ(s->unsealed, 0u);
        EXPECT_EQ(f.rows(*s, "SELECT name FROM t"), (std::vector<Row>{{T("base")}}));
        f.run(*s, sql);
        ASSERT_TRUE(s->writer);
        EXPECT_EQ(s->writer->path(), path);
        // Exactly the two rows of the second attempt, with nothing left from the first.
        EXPECT_EQ(logged(*s).size(), 2u);
    }
}

}  // namespace
}  // namespace quorlix
