/*
 * Builds and drops indexes by calling the executor functions on tables filled by hand, then
 * repeats the life cycle through SQL on a stored database. The first half can look inside the
 * index, at column positions and at the row ids held under each key, and pins the order in which
 * refusals are reported. The second half is about persistence: what an index enforces after a
 * reopen, after a drop, after a failed write and after a commit.
 */
#include "executor/index_ddl.h"

#include <gtest/gtest.h>

#include "support/statements.h"
#include "support/values.h"
#include "write_fixture.h"

namespace quorlix {
namespace {

using testing::I;
using testing::T;
using testing::F;

// Nullable for every kind except Pk, so test rows may hold NULL in the other columns without
// further setup.
Column col(std::string name, DataType::Kind kind) {
    Column c;
    c.name = std::move(name);
    c.data_type = DataType::of(kind);
    c.nullable = kind != DataType::Kind::Pk;
    return c;
}

// In-memory tables set up by hand: t (id PK, a INT, b TEXT, c INT) and u (x INT).
class IndexDdl : public ::testing::Test {
protected:
    // Rows are assigned directly, bypassing INSERT, so the row ids and the primary key indexes
    // have to be rebuilt by hand. The data is chosen for uniqueness checks: a holds 1, 2, 1 and b
    // holds x, x, y, so both contain duplicates, while c holds NULL, NULL, 7.
    void SetUp() override {
        Table t;
        t.name = "t";
        t.columns = {col("id", DataType::Kind::Pk), col("a", DataType::Kind::Int), col("b", DataType::Kind::Text),
                     col("c", DataType::Kind::Int)};
        t.rows = {{Value::uuid("00000000-0000-4000-8000-000000000001"), I(1), T("x"), Value()},
                  {Value::uuid("00000000-0000-4000-8000-000000000002"), I(2), T("x"), Value()},
                  {Value::uuid("00000000-0000-4000-8000-000000000003"), I(1), T("y"), I(7)}};
        t.reset_rowids();
        db.tables.emplace("t", std::move(t));
        Table u;
        u.name = "u";
        u.columns = {col("x", DataType::Kind::Int)};
        db.tables.emplace("u", std::move(u));
        db.rebuild_all_pk_indexes();
    }

    // Passes the statement straight to the executor, so tests can send forms such as an empty
    // column list without going through the parser.
    Result<ExecResult> create(std::string name, std::string table, std::vector<std::string> columns,
                              bool unique = false) {
        return execute_create_index(db, Statement::CreateIndex{std::move(name), std::move(table), std::move(columns),
                                                                unique});
    }

    Database db = Database::new_();
};

TEST_F(IndexDdl, RefusalsComeInCheckOrder) {
    ASSERT_TRUE(create("ix_a", "t", {"a"}));
    struct Case {
        std::string name, table;
        std::vector<std::string> columns;
        bool unique;
        std::string message;
    };
    // Several cases break more than one rule, and the message shows which check comes first. The
    // first has a taken name, a missing table and a missing column, and reports the name. The
    // unique index on a would also meet the duplicate 1, but the existing index on a is reported
    // instead.
    const std::vector<Case> cases = {
        {"ix_a", "nosuch", {"zz"}, false, "index 'ix_a' already exists"},
        {"ix_a", "u", {"x"}, false, "index 'ix_a' already exists"},
        {"i2", "nosuch", {}, false, "index must list at least one column"},
        {"i2", "nosuch", {"a"}, false, "table 'nosuch' not found"},
        {"i2", "t", {"a", "zz", "yy"}, false, "column 'zz' not found on 't'"},
        {"i2", "t", {"A"}, false, "column 'A' not found on 't'"},
        {"i2", "t", {"a", "id"}, false, "primary key column already has an index"},
        {"i2", "t", {"a"}, true, "columns (a) are already indexed on 't'"},
        {"i2", "t", {"b"}, true, "unique index 'i2': duplicate key"},
    };
    for (const Case& c : cases) {
        auto r = create(c.name, c.table, c.columns, c.unique);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, Error::Kind::Execution);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Just ix_a is left: no refused statement leaves a partly built index behind.
    EXPECT_EQ(db.mem_indexes.size(), 1u);
}

TEST_F(IndexDdl, CompositeNamesAreJoinedInTheAlreadyIndexedMessageAndOtherOrderIsNew) {
    ASSERT_TRUE(create("ab", "t", {"a", "b"}));
    auto r = create("ab2", "t", {"a", "b"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "columns (a, b) are already indexed on 't'");
    // Column order is part of an index's identity, so (b, a) is accepted beside (a, b).
    EXPECT_TRUE(create("ba", "t", {"b", "a"}));
}

TEST_F(IndexDdl, UniqueIndexSkipsKeysWithNullAndFillsEntries) {
    auto r = create("uc", "t", {"c"}, true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->get_if<ExecResult::IndexCreated>()->index, "uc");
    const MemIndex& ix = db.mem_indexes.at("uc");
    EXPECT_TRUE(ix.unique);
    ASSERT_EQ(ix.entries.size(), 1u);
    // Rows 1 and 2 have NULL in c and get no entry, which leaves the key 7 pointing at row id 3.
    EXPECT_EQ(ix.entries.begin()->second.to_vector(), std::vector<std::int64_t>{3});
    // Rows differing only where one holds NULL do not clash in a composite unique index.
    EXPECT_TRUE(create("uac", "t", {"a", "c"}, true));
}

TEST_F(IndexDdl, IntAndFloatOfTheSameNumberAreDifferentUniqueKeys) {
    Table& u = db.tables.at("u");
    // The float is placed in an INT column by hand, as INSERT would refuse it. Replacing the rows
    // means the ids must be reset before the index is built from them.
    u.rows = {{I(1)}, {F(1.0)}};
    u.reset_rowids();
    EXPECT_TRUE(create("ux", "u", {"x"}, true));
}

TEST_F(IndexDdl, RepeatedColumnGivesTheSamePositionTwice) {
    ASSERT_TRUE(create("aa", "t", {"a", "a"}));
    const MemIndex& ix = db.mem_indexes.at("aa");
    // Column a is at position 1, after id. Listing it twice gives two-part keys, so rows 1 and 3,
    // which both hold a = 1, share the key (1, 1).
    EXPECT_EQ(ix.positions, (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(ix.entries.count(IndexKey{I(1), I(1)}), 1u);
    EXPECT_EQ(ix.entries.at(IndexKey{I(1), I(1)}).to_vector(), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(IndexDdl, DropNamesTheTableAndASecondDropFails) {
    ASSERT_TRUE(create("ix", "u", {"x"}));
    // The statement carries just the index name, so the table in the result has to come from the
    // index itself. Once dropped, the name is free again, even for an index on another table.
    auto r = execute_drop_index(db, Statement::DropIndex{"ix"});
    ASSERT_TRUE(r);
    const auto* d = r->get_if<ExecResult::IndexDropped>();
    EXPECT_EQ(d->index, "ix");
    EXPECT_EQ(d->table, "u");
    auto again = execute_drop_index(db, Statement::DropIndex{"ix"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "index 'ix' not found");
    EXPECT_TRUE(create("ix", "t", {"a"}));
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

class IndexDdlStored : public testing::WriteFixture {};

TEST_F(IndexDdlStored, IndexOutlivesReopenAndDropRemovesItFromTheFile) {
    ok("CREATE TABLE t (a INT, b TEXT)");
    ok("INSERT INTO t VALUES (1, 'x'), (2, 'y')");
    ok("CREATE UNIQUE INDEX ta ON t (a)");
    reopen();
    // The refusal shows that the index came back from the file with its unique rule. After the
    // drop and another reopen the same insert succeeds, so the removal was stored as well.
    expect_error("INSERT INTO t VALUES (1, 'z')", "unique constraint violated: duplicate key [Int(1)]");
    ok("DROP INDEX ta");
    reopen();
    ok("INSERT INTO t VALUES (1, 'z')");
}

TEST_F(IndexDdlStored, FailedPersistLeavesNoIndexInMemory) {
    ok("CREATE TABLE t (s TEXT)");
    ok("INSERT INTO t VALUES ('" + std::string(3000, 'q') + "')");
    // A failed statement takes the database back to its last commit, as a handle's saves
    // leave it after every statement.
    ASSERT_TRUE(db->save());
    // The statement fails on the 3000-character text. Neither memory nor the file may then hold
    // the index, but the table stays writable: the long row and the short one are both there after
    // the reopen.
    auto r = exec("CREATE INDEX ts ON t (s)");
    ASSERT_FALSE(r);
    EXPECT_FALSE(db->mem_indexes.contains("ts"));
    ok("INSERT INTO t VALUES ('short')");
    reopen();
    EXPECT_FALSE(db->mem_indexes.contains("ts"));
    EXPECT_EQ(rows("t").size(), 2u);
}

TEST_F(IndexDdlStored, IndexOnTableCreatedInTheTransactionIsStoredAtCommit) {
    ok("BEGIN");
    ok("CREATE TABLE t (a INT)");
    ok("INSERT INTO t VALUES (1)");
    // Table, row and index all begin inside one transaction, so COMMIT has to store the index
    // along with a table the file has not seen before. The duplicate refused after the reopen
    // shows that its entry for 1 was stored.
    ok("CREATE UNIQUE INDEX ta ON t (a)");
    ok("COMMIT");
    reopen();
    expect_error("INSERT INTO t VALUES (1)", "unique constraint violated: duplicate key [Int(1)]");
}

}  // namespace
}  // namespace quorlix
