/*
 * Runs ALTER TABLE statements as SQL against a stored database and compares rows, column names,
 * index state and merge policies with literal expectations. A typical test creates and fills a
 * table, alters it, then reads the result back through the executor, the index lookup and the
 * in-memory maps. Several tests alter inside a transaction, where the change must show at once and
 * vanish on ROLLBACK. Many end by comparing the table across a reopen, so that a change made only
 * in memory would fail.
 */
#include "executor/alter.h"

#include <gtest/gtest.h>

#include "engine/mem_index.h"
#include "support/values.h"
#include "write_fixture.h"

namespace quorlix {
namespace {

using testing::I;
using testing::T;

class Alter : public testing::WriteFixture {
protected:
    // The ASSERT needs a function returning void, and a failure in it leaves only this helper: the
    // calling test goes on with its next statement.
    void altered(std::string_view sql) {
        ExecResult r = ok(sql);
        ASSERT_TRUE(r.is<ExecResult::TableAltered>()) << sql;
    }
    std::vector<std::string> column_names(const std::string& name) {
        std::vector<std::string> out;
        for (const Column& c : table(name).columns) out.push_back(c.name);
        return out;
    }
    // Goes straight to the index, past the WHERE planning of a statement. Callers turn an empty
    // optional into an empty list, so a missing answer counts as 0 rows and fails a size check of
    // 1.
    std::optional<std::vector<std::int64_t>> lookup(const std::string& t, std::vector<std::string> cols, IndexKey key) {
        return db->index_lookup(t, cols, key);
    }
};

TEST_F(Alter, RefusalsComeWithTheirMessagesAndChangeNothing) {
    ok("CREATE TABLE t (id PK, x INT, s TEXT, n INT, pw TEXT HASH)");
    ok("CREATE INDEX tn ON t (n)");
    // This one row sets up several refusals below: 'abcdef' has 6 characters and so is too long
    // for STRING(5), the NULL in n blocks NOT NULL, and the mere presence of a row blocks adding a
    // NOT NULL column without a default.
    ok("INSERT INTO t (x, s, n, pw) VALUES (1, 'abcdef', NULL, 'p')");
    ok("CREATE TABLE one (a INT)");
    const std::vector<Row> before = rows("t");
    struct Case {
        std::string sql, message;
        // The cases give only the statement and its message, so this default is the kind they are
        // checked against.
        Error::Kind kind = Error::Kind::Execution;
    };
    const std::vector<Case> cases = {
        {"ALTER TABLE nosuch ADD COLUMN c INT", "table 'nosuch' not found"},
        {"ALTER TABLE nosuch DROP COLUMN c", "table 'nosuch' not found"},
        {"ALTER TABLE nosuch MODIFY COLUMN c INT", "table 'nosuch' not found"},
        {"ALTER TABLE nosuch SET MERGE POLICY lww", "table 'nosuch' not found"},
        {"ALTER TABLE t ADD COLUMN x TEXT", "column 'x' already exists in table 't'"},
        {"ALTER TABLE t ADD COLUMN k PK", "cannot add PK column with ALTER TABLE"},
        {"ALTER TABLE t ADD COLUMN c INT DEFAULT (TODAY)", "column 'c': Default(Today) is only valid for Date and DateTime"},
        {"ALTER TABLE t ADD COLUMN c INT HASH", "column 'c': HASH is only valid for TEXT and STRING columns"},
        {"ALTER TABLE t ADD COLUMN c INT NOT NULL",
         "cannot add NOT NULL column 'c' without a default to a table with existing rows"},
        {"ALTER TABLE t DROP COLUMN zz", "column 'zz' not found in table 't'"},
        {"ALTER TABLE t DROP COLUMN id", "cannot drop PK column"},
        {"ALTER TABLE one DROP COLUMN a", "cannot drop the last column of a table"},
        {"ALTER TABLE t DROP COLUMN n", "cannot drop column 'n': index 'tn' uses it"},
        {"ALTER TABLE t MODIFY COLUMN zz INT", "column 'zz' not found in table 't'"},
        {"ALTER TABLE t MODIFY COLUMN id TEXT", "cannot modify PK column"},
        {"ALTER TABLE t MODIFY COLUMN x PK", "cannot modify PK column"},
        {"ALTER TABLE t MODIFY COLUMN x TEXT", "cannot change column type from INT to TEXT"},
        {"ALTER TABLE t MODIFY COLUMN s INT", "cannot change column type from TEXT to INT"},
        {"ALTER TABLE t MODIFY COLUMN pw TEXT", "column 'pw': cannot remove HASH (irreversible)"},
        {"ALTER TABLE t MODIFY COLUMN s STRING(5)", "column 's': existing value length 6 exceeds STRING(5)"},
        {"ALTER TABLE t MODIFY COLUMN n INT NOT NULL", "column 'n': existing data contains NULL values, cannot set NOT NULL"},
        {"ALTER TABLE t MODIFY COLUMN x INT DEFAULT (TODAY)", "column 'x': Default(Today) is only valid for Date and DateTime"},
    };
    // The cases share one table and run in order, so a refusal that still changed something could
    // disturb later cases as well as the final comparison of rows and columns.
    for (const Case& c : cases) expect_error(c.sql, c.message, c.kind);
    EXPECT_EQ(rows("t"), before);
    EXPECT_EQ(column_names("t"), (std::vector<std::string>{"id", "x", "s", "n", "pw"}));
}

// With no rows there is nothing that would need a value for c, so the statement refused above for
// a filled table goes through here.
TEST_F(Alter, NotNullColumnWithoutDefaultIsAcceptedOnAnEmptyTable) {
    ok("CREATE TABLE t (a INT)");
    altered("ALTER TABLE t ADD COLUMN c INT NOT NULL");
    EXPECT_EQ(column_names("t"), (std::vector<std::string>{"a", "c"}));
}

TEST_F(Alter, AddedColumnFillsEveryRowWithItsDefault) {
    ok("CREATE TABLE t (a INT)");
    ok("INSERT INTO t VALUES (1), (2)");
    altered("ALTER TABLE t ADD COLUMN c INT DEFAULT (3)");
    // Column names are case-sensitive: C is added beside c instead of being refused as a
    // duplicate. Having no default, it reads as Null in the existing rows.
    altered("ALTER TABLE t ADD COLUMN C INT");
    EXPECT_EQ(rows("t"), (std::vector<Row>{{I(1), I(3), Value()}, {I(2), I(3), Value()}}));
    expect_same_after_reopen("t");
}

TEST_F(Alter, AddedTodayColumnGivesEveryRowTheSameDate) {
    ok("CREATE TABLE t (a INT)");
    ok("INSERT INTO t VALUES (1), (2)");
    altered("ALTER TABLE t ADD COLUMN d DATE DEFAULT (TODAY)");
    const std::vector<Row> r = rows("t");
    EXPECT_EQ(r[0][1].kind(), Value::Kind::Date);
    EXPECT_EQ(r[0][1], r[1][1]);
    EXPECT_EQ(r[0][1], today_text());
}

TEST_F(Alter, AddedHashColumnStoresOneHashOfTheDefaultThatClearTextFinds) {
    ok("CREATE TABLE t (a INT)");
    ok("INSERT INTO t VALUES (1), (2)");
    altered("ALTER TABLE t ADD COLUMN tok TEXT HASH DEFAULT ('x')");
    const std::vector<Row> r = rows("t");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0][1].as_text().size(), 97u);
    // Equal stored texts mean both rows share one salt and one hash, which lets a single clear
    // text match both in the DELETE, hence the count of 2.
    EXPECT_EQ(r[0][1], r[1][1]);
    ExecResult d = ok("DELETE FROM t WHERE tok = 'x'");
    EXPECT_EQ(d.get_if<ExecResult::Deleted>()->count, 2u);
}

// Dropping a at position 0 moves id from 1 to 0 and b from 2 to 1. The INSERT must then place its
// generated key and b by the new positions, and the index on b must still find the old rows.
TEST_F(Alter, DropColumnShiftsLaterValuesAndAnInsertAfterItInATransactionWorks) {
    ok("CREATE TABLE w (a INT, id PK, b TEXT)");
    ok("CREATE INDEX wb ON w (b)");
    ok("INSERT INTO w (a, b) VALUES (1, 'p'), (2, 'q')");
    altered("ALTER TABLE w DROP COLUMN a");
    EXPECT_EQ(column_names("w"), (std::vector<std::string>{"id", "b"}));
    EXPECT_EQ(column("w", 1), (std::vector<Value>{T("p"), T("q")}));
    ok("BEGIN");
    ExecResult ins = ok("INSERT INTO w (b) VALUES ('x')");
    ASSERT_TRUE(ins.get_if<ExecResult::Inserted>()->generated_pk.has_value());
    ok("COMMIT");
    EXPECT_EQ(rows("w").size(), 3u);
    EXPECT_EQ(lookup("w", {"b"}, IndexKey{T("q")}).value_or(std::vector<std::int64_t>{}).size(), 1u);
    const std::string pk = *ins.get_if<ExecResult::Inserted>()->generated_pk;
    EXPECT_TRUE(db->pk_lookup("w", Value::uuid(pk)).has_value());
    expect_same_after_reopen("w");
    // Checks the row width again after the reopen comparison: a leftover value from the dropped
    // column would make it 3.
    for (const Row& r : rows("w")) EXPECT_EQ(r.size(), 2u);
}

TEST_F(Alter, DropColumnInsideTransactionMovesIndexPositionsAtOnce) {
    ok("CREATE TABLE t (a INT, b INT, c INT)");
    ok("CREATE INDEX tc ON t (c)");
    ok("INSERT INTO t VALUES (1, 2, 3), (4, 5, 6)");
    ok("BEGIN");
    altered("ALTER TABLE t DROP COLUMN a");
    // Column c was at position 2 and moves to 1 before any COMMIT. With the old position the index
    // would point past the end of the two-column rows, and the UPDATE by c = 6 relies on it.
    EXPECT_EQ(db->mem_indexes.at("tc").positions, std::vector<std::uint64_t>{1});
    ExecResult u = ok("UPDATE t SET b = 0 WHERE c = 6");
    EXPECT_EQ(u.get_if<ExecResult::Updated>()->count, 1u);
    ok("ROLLBACK");
    EXPECT_EQ(rows("t"), (std::vector<Row>{{I(1), I(2), I(3)}, {I(4), I(5), I(6)}}));
    // ROLLBACK has to restore the position together with the rows; the DELETE below then finds (4,
    // 5, 6) by c again.
    EXPECT_EQ(db->mem_indexes.at("tc").positions, std::vector<std::uint64_t>{2});
    ExecResult d = ok("DELETE FROM t WHERE c = 6");
    EXPECT_EQ(d.get_if<ExecResult::Deleted>()->count, 1u);
    expect_same_after_reopen("t");
}

TEST_F(Alter, AddColumnThenRollbackBringsOldColumnsAndIndexLookupsBack) {
    ok("CREATE TABLE t (a INT, b TEXT)");
    ok("CREATE INDEX tb ON t (b)");
    ok("INSERT INTO t VALUES (1, 'x'), (2, 'y')");
    ok("BEGIN");
    altered("ALTER TABLE t ADD COLUMN c INT DEFAULT (5)");
    // A second change in the same transaction, so ROLLBACK has to undo both the added column and
    // the new type of b.
    altered("ALTER TABLE t MODIFY COLUMN b STRING(4)");
    ok("ROLLBACK");
    EXPECT_EQ(column_names("t"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(table("t").columns[1].data_type, DataType::of(DataType::Kind::Text));
    EXPECT_EQ(rows("t"), (std::vector<Row>{{I(1), T("x")}, {I(2), T("y")}}));
    EXPECT_EQ(lookup("t", {"b"}, IndexKey{T("y")}).value_or(std::vector<std::int64_t>{}).size(), 1u);
    ExecResult u = ok("UPDATE t SET a = 9 WHERE b = 'y'");
    EXPECT_EQ(u.get_if<ExecResult::Updated>()->count, 1u);
    expect_same_after_reopen("t");
}

TEST_F(Alter, ModifyToHashRehashesTextsAndTheIndexFollows) {
    ok("CREATE TABLE t (n INT, s TEXT)");
    ok("CREATE INDEX ts ON t (s)");
    ok("INSERT INTO t VALUES (1, 'old text'), (2, NULL)");
    altered("ALTER TABLE t MODIFY COLUMN s TEXT HASH");
    const std::vector<Row> r = rows("t");
    EXPECT_EQ(r[0][1].as_text().size(), 97u);
    EXPECT_TRUE(r[1][1].is_null());
    EXPECT_TRUE(table("t").columns[1].salt.has_value());
    // The index holds the stored hash, not the clear text, so the key is taken from the altered
    // row. NULL stays NULL and is not hashed.
    EXPECT_EQ(lookup("t", {"s"}, IndexKey{r[0][1]}).value_or(std::vector<std::int64_t>{}).size(), 1u);
    EXPECT_EQ(ok("UPDATE t SET n = 5 WHERE s = 'old text'").get_if<ExecResult::Updated>()->count, 1u);
    // A column that is already HASH keeps its salt and is not hashed again.
    const std::string salt = *table("t").columns[1].salt;
    // The limit of 3 does not apply to the stored hash, which is 97 characters long, so this
    // change is accepted.
    altered("ALTER TABLE t MODIFY COLUMN s STRING(3) HASH");
    EXPECT_EQ(*table("t").columns[1].salt, salt);
    EXPECT_EQ(rows("t")[0][1], r[0][1]);
    expect_same_after_reopen("t");
    EXPECT_EQ(ok("DELETE FROM t WHERE s = 'old text'").get_if<ExecResult::Deleted>()->count, 1u);
}

TEST_F(Alter, ModifyAcceptsTextStringChangesAndDefaultsApplyToLaterRows) {
    ok("CREATE TABLE t (s STRING(10), n INT)");
    ok("INSERT INTO t VALUES ('abcde', NULL)");
    altered("ALTER TABLE t MODIFY COLUMN s TEXT");
    // 'abcde' has exactly 5 characters, so the limit is inclusive.
    altered("ALTER TABLE t MODIFY COLUMN s STRING(5) NOT NULL");
    altered("ALTER TABLE t MODIFY COLUMN n INT DEFAULT (4)");
    // A new default leaves existing rows alone: the NULL in n stays, and only the row inserted
    // next gets 4.
    EXPECT_EQ(rows("t"), (std::vector<Row>{{T("abcde"), Value()}}));
    ok("INSERT INTO t (s) VALUES ('z')");
    EXPECT_EQ(rows("t").back(), (Row{T("z"), I(4)}));
    expect_error("ALTER TABLE t MODIFY COLUMN n INT DEFAULT ('q')", "column 'n': default value Text(\"q\") does not match type INT");
    expect_same_after_reopen("t");
}

TEST_F(Alter, SetMergePolicyReportsAndStoresTheCanonicalText) {
    ok("CREATE TABLE t (a INT)");
    // The name is lowercased and its hyphen becomes an underscore, so 'Field-Merge' is reported
    // and stored as field_merge.
    ExecResult r = ok("ALTER TABLE t SET MERGE POLICY 'Field-Merge'");
    ASSERT_TRUE(r.is<ExecResult::MergePolicySet>());
    EXPECT_EQ(r.get_if<ExecResult::MergePolicySet>()->policy, "field_merge");
    expect_error("ALTER TABLE t SET MERGE POLICY Foo",
                 "unknown merge policy 'foo' (expected lww, error, field_merge, manual or DEFAULT)");
    // In quotes DEFAULT is an ordinary policy name and unknown; only the bare keyword removes the
    // policy.
    expect_error("ALTER TABLE t SET MERGE POLICY 'DEFAULT'",
                 "unknown merge policy 'default' (expected lww, error, field_merge, manual or DEFAULT)");
    reopen();
    EXPECT_EQ(db->merge_policies.at("t"), "field_merge");
    // Inside a transaction the policy reaches the log only with COMMIT: ROLLBACK takes it back.
    ok("BEGIN");
    EXPECT_EQ(ok("ALTER TABLE t SET MERGE POLICY DEFAULT").get_if<ExecResult::MergePolicySet>()->policy, std::nullopt);
    EXPECT_FALSE(db->merge_policies.contains("t"));
    ok("ROLLBACK");
    EXPECT_EQ(db->merge_policies.at("t"), "field_merge");
    ok("ALTER TABLE t SET MERGE POLICY DEFAULT");
    reopen();
    EXPECT_FALSE(db->merge_policies.contains("t"));
}

}  // namespace
}  // namespace quorlix
