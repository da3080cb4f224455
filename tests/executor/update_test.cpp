/*
 * Runs UPDATE statements through the shared write fixture and compares the reported count with the
 * rows, indexes, pending changes and capture records they leave. Several tests finish by comparing
 * the table with its state after a reopen, so memory and file must agree. An UPDATE refused by its
 * checks changes nothing, but one that hits a unique violation midway keeps the rows it had
 * already changed. Row selection is tested both through an index and by a scan, with the same
 * outcome expected.
 */
#include "executor/update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/mem_index.h"
#include "support/values.h"
#include "write_fixture.h"

namespace quorlix {
namespace {

using testing::F;
using testing::I;
using testing::T;

class Update : public testing::WriteFixture {
protected:
    // Runs a statement that must succeed and returns its row count. A result of another type is
    // recorded as a failure and yields 0, so the calling test goes on without dereferencing null.
    std::uint64_t updated(std::string_view sql) {
        ExecResult r = ok(sql);
        const auto* u = r.get_if<ExecResult::Updated>();
        EXPECT_NE(u, nullptr) << sql;
        return u ? u->count : 0;
    }
};

// The cases pin down which error wins when a statement has several. An unknown WHERE column is
// reported before an unknown SET column, and assigning the PK is refused before the type of its
// value is looked at.
TEST_F(Update, RefusalsComeInCheckOrderAndChangeNothing) {
    ok("CREATE TABLE t (id PK, x INT, nn INT NOT NULL, s STRING(3))");
    ok("CREATE TABLE u (x INT)");
    ok("INSERT INTO t (x, nn, s) VALUES (1, 1, 'a'), (2, 2, 'b')");
    // The snapshot also catches half-applied statements: some cases put a valid assignment to x
    // ahead of the one that fails, and that value must not stay behind.
    const std::vector<Row> before = rows("t");
    struct Case {
        std::string sql;
        std::string message;
        // Cases that name no kind expect an Execution error; only the type and length refusals
        // override it.
        Error::Kind kind = Error::Kind::Execution;
    };
    const std::vector<Case> cases = {
        {"UPDATE nosuch SET x = 1", "table 'nosuch' not found"},
        {"UPDATE t SET nosuch = 1 WHERE zz = 1", "column 'zz' not found"},
        {"UPDATE t SET nosuch = 1 WHERE x = 12345", "column 'nosuch' not found in table 't'"},
        {"UPDATE t SET X = 1", "column 'X' not found in table 't'"},
        {"UPDATE t SET x = 3, id = 'abc'", "cannot update PK column 'id'"},
        {"UPDATE t SET x = 'abc'", "column 'x' expects INT, got Text(\"abc\")", Error::Kind::Type},
        {"UPDATE t SET s = 'abcd'", "column 's': string length 4 exceeds STRING(3)", Error::Kind::Type},
        {"UPDATE t SET x = 5, nn = NULL", "column 'nn' does not accept NULL (NOT NULL)"},
        {"UPDATE t SET x = 1 WHERE EXISTS (SELECT * FROM u)", "subquery predicates must use dynamic evaluation"},
        {"UPDATE t SET x = 1 WHERE x = (SELECT x FROM u)", "scalar subqueries in comparisons use dynamic evaluation"},
    };
    for (const Case& c : cases) expect_error(c.sql, c.message, c.kind);
    EXPECT_EQ(rows("t"), before);
}

TEST_F(Update, NullTakesTheColumnDefault) {
    ok("CREATE TABLE t (n INT DEFAULT (7), m INT)");
    ok("INSERT INTO t VALUES (1, 1), (2, 2)");
    EXPECT_EQ(updated("UPDATE t SET n = NULL, m = NULL"), 2u);
    // Assigning NULL to n stores its default 7, whereas m has no default and really becomes NULL.
    EXPECT_EQ(rows("t"), (std::vector<Row>{{I(7), Value()}, {I(7), Value()}}));
    expect_same_after_reopen("t");
}

TEST_F(Update, NeitherAComparisonWithNullNorItsNegationSelectsTheRow) {
    ok("CREATE TABLE t (x INT, y TEXT)");
    ok("INSERT INTO t VALUES (NULL, 'a'), (5, 'b'), (6, 'c')");
    EXPECT_EQ(updated("UPDATE t SET y = 'q' WHERE x = 5"), 1u);
    // The row whose x is NULL keeps 'a': NULL = 5 is unknown, and only a condition that is true
    // selects a row.
    EXPECT_EQ(column("t", 1), (std::vector<Value>{T("a"), T("q"), T("c")}));
    EXPECT_EQ(updated("UPDATE t SET y = 'n' WHERE NOT (x = 5)"), 1u);
    // NOT of unknown is still unknown, so the NULL row is passed over again and only x = 6
    // changes.
    EXPECT_EQ(column("t", 1), (std::vector<Value>{T("a"), T("q"), T("n")}));
    // For the NULL row: unknown AND false is false, so the NOT selects it.
    EXPECT_EQ(updated("UPDATE t SET y = 'z' WHERE NOT (x = 5 AND y = 'q')"), 2u);
    EXPECT_EQ(column("t", 1), (std::vector<Value>{T("z"), T("q"), T("z")}));
}

TEST_F(Update, UnchangedValuesStillCountAndLeaveRecords) {
    ok("CREATE TABLE t (x INT)");
    ok("INSERT INTO t VALUES (1), (1), (2)");
    ok("BEGIN");
    EXPECT_EQ(updated("UPDATE t SET x = 1 WHERE x = 1"), 2u);
    // Both matching rows already hold 1, yet each one is counted and leaves a pending change.
    // Skipping equal values here would break the expected 2.
    EXPECT_EQ(db->pending_changes.at("t").size(), 2u);
    ok("COMMIT");
    EXPECT_EQ(updated("UPDATE t SET x = 1 WHERE x = 99"), 0u);
    EXPECT_EQ(updated("UPDATE t SET x = 3"), 3u);
    expect_same_after_reopen("t");
}

TEST_F(Update, EmptyTableReportsZero) {
    ok("CREATE TABLE t (x INT)");
    EXPECT_EQ(updated("UPDATE t SET x = 1"), 0u);
}

// The failing row and every later one keep their old values, and the index stays right.
void expect_first_row_changed_only(Database& db) {
    const Table& k = db.tables.at("k");
    // The rows below are read by position, so a wrong size must stop the helper first. The ASSERT
    // returns from this helper only; the calling test continues.
    ASSERT_EQ(k.rows.size(), 3u);
    EXPECT_EQ(k.rows[0][0], T("z"));
    EXPECT_EQ(k.rows[1][0], T("b"));
    EXPECT_EQ(k.rows[2][0], T("c"));
    const std::vector<std::string> cols = {"code"};
    // Lookups return row ids, not positions, hence the comparison with rowids. The old key 'a'
    // must be gone as well, or the index would still lead to a row that now holds 'z'.
    EXPECT_EQ(db.index_lookup("k", cols, IndexKey{T("z")}), std::vector<std::int64_t>{k.rowids[0]});
    EXPECT_EQ(db.index_lookup("k", cols, IndexKey{T("a")}), std::nullopt);
    EXPECT_EQ(db.index_lookup("k", cols, IndexKey{T("b")}), std::vector<std::int64_t>{k.rowids[1]});
    EXPECT_EQ(db.index_lookup("k", cols, IndexKey{T("c")}), std::vector<std::int64_t>{k.rowids[2]});
}

TEST_F(Update, FailedUniqueUpdateKeepsEarlierRowsAndTheFileAgreesWithoutAnotherStatement) {
    ok("CREATE TABLE k (code TEXT, n INT)");
    ok("CREATE UNIQUE INDEX kc ON k (code)");
    ok("INSERT INTO k VALUES ('a', 1), ('b', 2), ('c', 3)");
    // The first row moves from 'a' to 'z' without a clash. The second then wants 'z' too and
    // fails, so the statement stops with one row changed and the third never reached.
    expect_error("UPDATE k SET code = 'z'", "unique constraint violated: duplicate key [Text(\"z\")]");
    expect_first_row_changed_only(*db);
    expect_same_after_reopen("k");
    // Repeated after the reopen comparison, with *db evaluated anew, so the index lookups are
    // checked at this point as well as the rows.
    expect_first_row_changed_only(*db);
    // The unique index still guards the kept change.
    expect_error("INSERT INTO k VALUES ('z', 9)", "unique constraint violated: duplicate key [Text(\"z\")]");
}

TEST_F(Update, FailedUniqueUpdateInsideTransactionIsWrittenAtCommitAndUndoneByRollback) {
    ok("CREATE TABLE k (code TEXT, n INT)");
    ok("CREATE UNIQUE INDEX kc ON k (code)");
    ok("INSERT INTO k VALUES ('a', 1), ('b', 2), ('c', 3)");
    ok("BEGIN");
    expect_error("UPDATE k SET code = 'z'", "unique constraint violated: duplicate key [Text(\"z\")]");
    // The failed statement does not end the transaction. ROLLBACK still has work to do: it must
    // take back the 'z' that the first row kept.
    ok("ROLLBACK");
    EXPECT_EQ(column("k", 0), (std::vector<Value>{T("a"), T("b"), T("c")}));

    ok("BEGIN");
    expect_error("UPDATE k SET code = 'z'", "unique constraint violated: duplicate key [Text(\"z\")]");
    // With COMMIT the same partial change becomes permanent, exactly as it does outside a
    // transaction.
    ok("COMMIT");
    expect_first_row_changed_only(*db);
    expect_same_after_reopen("k");
}

TEST_F(Update, IntLiteralOnFloatColumnOfCompositeIndexFindsTheRow) {
    ok("CREATE TABLE t (f FLOAT, g INT, h INT)");
    ok("CREATE INDEX fg ON t (f, g)");
    ok("INSERT INTO t VALUES (1.0, 2, 0), (1.5, 2, 0)");
    // The literal 1 is an INT but the stored key is the FLOAT 1.0. If the lookup key were built
    // without converting it, the composite index could miss the row and the count would be 0.
    EXPECT_EQ(updated("UPDATE t SET h = 1 WHERE f = 1 AND g = 2"), 1u);
    EXPECT_EQ(column("t", 2), (std::vector<Value>{I(1), I(0)}));
}

TEST_F(Update, IndexPathSelectsTheSameRowsAsAScan) {
    ok("CREATE TABLE a (c INT, n INT, tag TEXT)");
    ok("CREATE TABLE b (c INT, n INT, tag TEXT)");
    ok("CREATE INDEX ac ON a (c)");
    for (int i = 0; i < 60; ++i) {
        // c repeats with period 7, so c = 3 holds for nine rows (i = 3, 10, ... 59), while n is
        // different in each row.
        const std::string values = fmt::format("({}, {}, 'r{}')", i % 7, i, i);
        ok("INSERT INTO a VALUES " + values);
        ok("INSERT INTO b VALUES " + values);
    }
    // The conditions include some that a lookup of c alone would get wrong. For c = 3 OR n = 5,
    // the row with n = 5 has c = 5 and would be missed by reading only key 3.
    for (std::string where : {"c = 3", "c = 3 AND n > 20", "c = 3 OR n = 5", "NOT (c = 3)", "c = 99", "n = 4 AND c = 4"}) {
        const std::uint64_t via_index = updated("UPDATE a SET tag = 'hit' WHERE " + where);
        const std::uint64_t via_scan = updated("UPDATE b SET tag = 'hit' WHERE " + where);
        EXPECT_EQ(via_index, via_scan) << where;
        EXPECT_EQ(rows("a"), rows("b")) << where;
        // Both tags are reset so that hits from this condition cannot hide a difference in the
        // next one.
        ok("UPDATE a SET tag = 'x'");
        ok("UPDATE b SET tag = 'x'");
    }
    // Moving the indexed value keeps the index path right afterwards.
    EXPECT_EQ(updated("UPDATE a SET c = 100 WHERE c = 2"), updated("UPDATE b SET c = 100 WHERE c = 2"));
    EXPECT_EQ(updated("UPDATE a SET n = 0 WHERE c = 100"), updated("UPDATE b SET n = 0 WHERE c = 100"));
    // The nine rows that had c = 2 are now under 100. An old index entry left under 2 could still
    // select them, so the count here must be 0.
    EXPECT_EQ(updated("UPDATE a SET n = 0 WHERE c = 2"), 0u);
    EXPECT_EQ(rows("a"), rows("b"));
    expect_same_after_reopen("a");
}

TEST_F(Update, HashColumnIsMatchedByClearTextAndSetStoresTheHash) {
    ok("CREATE TABLE u (name TEXT, pw TEXT HASH)");
    ok("INSERT INTO u VALUES ('ann', 'secret'), ('bob', 'other')");
    EXPECT_EQ(updated("UPDATE u SET name = 'ann2' WHERE pw = 'secret'"), 1u);
    EXPECT_EQ(column("u", 0), (std::vector<Value>{T("ann2"), T("bob")}));
    EXPECT_EQ(updated("UPDATE u SET pw = 'fresh' WHERE name = 'bob'"), 1u);
    const Value stored = rows("u")[1][1];
    // The column holds the encoded Argon2id hash of 97 characters, not the text 'fresh'.
    EXPECT_EQ(stored.as_text().size(), 97u);
    EXPECT_EQ(stored.as_text().rfind("$argon2id$", 0), 0u);
    // The comparison value is given as clear text, so it has to be hashed the same way as the
    // stored one before the two can match.
    EXPECT_EQ(updated("UPDATE u SET name = 'bob2' WHERE pw = 'fresh'"), 1u);
}

TEST_F(Update, RowsChangedAreRecordedForCaptureInScanOrder) {
    ok("CREATE TABLE t (x INT)");
    ok("INSERT INTO t VALUES (1), (2), (3)");
    // Capture is switched on after the INSERT, so the setup rows are not recorded and the size
    // below counts updates alone.
    db->capture.emplace();
    EXPECT_EQ(updated("UPDATE t SET x = 0 WHERE NOT (x = 2)"), 2u);
    ASSERT_EQ(db->capture->size(), 2u);
    EXPECT_EQ((*db->capture)[0].before, (Row{I(1)}));
    EXPECT_EQ((*db->capture)[0].after, (Row{I(0)}));
    EXPECT_EQ((*db->capture)[1].before, (Row{I(3)}));
}

}  // namespace
}  // namespace quorlix
