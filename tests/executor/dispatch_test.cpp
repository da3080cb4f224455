#include "executor/dispatch.h"

#include <gtest/gtest.h>

#include "executor/sql_run.h"
#include "parser/parser.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

using testing::sql;

Result<ExecResult> dispatch(Database& db, std::string_view text) {
    auto stmt = parse(text);
    if (!stmt) return fail(std::move(stmt.error()));
    return execute_statement(db, std::move(*stmt));
}

TEST(Dispatch, EachBuiltKindYieldsItsVariantWithItsFields) {
    Database db = Database::new_();
    auto r = sql(db, "CREATE TABLE t (id PK, a INT)");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_if<ExecResult::TableCreated>()->table, "t");
    r = sql(db, "INSERT INTO t VALUES (1)");
    ASSERT_TRUE(r);
    const auto* ins = r->get_if<ExecResult::Inserted>();
    ASSERT_TRUE(ins);
    EXPECT_EQ(ins->table, "t");
    EXPECT_EQ(ins->count, 1u);
    EXPECT_EQ(ins->total, 1u);
    r = sql(db, "TRUNCATE TABLE t");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_if<ExecResult::TableTruncated>()->removed, 1u);
    ASSERT_TRUE((r = sql(db, "BEGIN")));
    EXPECT_TRUE(r->is<ExecResult::TransactionStarted>());
    ASSERT_TRUE((r = sql(db, "ROLLBACK")));
    EXPECT_TRUE(r->is<ExecResult::TransactionRolledBack>());
    ASSERT_TRUE((r = sql(db, "BEGIN")));
    ASSERT_TRUE((r = sql(db, "COMMIT")));
    EXPECT_TRUE(r->is<ExecResult::TransactionCommitted>());
    r = sql(db, "DROP TABLE t");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_if<ExecResult::TableDropped>()->table, "t");
}

TEST(Dispatch, AWriteOnATableOnlyStoredIsNotFoundWithoutTheDriver) {
    testing::TempDir dir("dispatch");
    const std::string path = dir.path() + "/db.dvkp";
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db);
        EXPECT_SQL_OK(*db, "CREATE TABLE t (a INT)");
        ASSERT_TRUE(db->save());
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db);
    for (const char* text : {"INSERT INTO t VALUES (1)", "TRUNCATE TABLE t", "DROP TABLE t"}) {
        auto r = dispatch(*db, text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().display(), "Execution error: table 't' not found") << text;
    }
    EXPECT_TRUE(db->tables.empty());
}

TEST(Dispatch, TransactionArmsCheckStateWithoutTheDriver) {
    Database db = Database::new_();
    EXPECT_EQ(dispatch(db, "COMMIT").error().display(), "Execution error: no active transaction");
    ASSERT_TRUE(dispatch(db, "BEGIN"));
    EXPECT_TRUE(db.txn_snapshots);
    // COMMIT's arm only answers; the driver writes and closes the transaction.
    ASSERT_TRUE(dispatch(db, "COMMIT"));
    EXPECT_TRUE(db.txn_snapshots);
}

}  // namespace
}  // namespace quorlix
