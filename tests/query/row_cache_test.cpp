/*
 * Exercises materialize_table, which hands out a table's rows as a shared vector, and the
 * row_cache map of the Database, which keeps those vectors under the table's name. The
 * StoredTables cases begin with a reopened database that has no table loaded, so the reads counted
 * by the fault VFS tell whether rows came from storage or from the cache. The other cases begin
 * with a fresh Database and no stored tables. Comparing vectors by pointer as well as by content
 * separates a reused vector from a rebuilt one with equal rows.
 */
#include "query/row_cache.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/operator.h"
#include "support/fault_vfs.h"
#include "support/statements.h"
#include "support/stored_db.h"
#include "support/values.h"

namespace quorlix {
namespace {

using namespace testing;

// t(a INT, b TEXT) with 2,000 rows over many leaves, u(a INT, b TEXT) with 3 rows and an empty
// table e; stored and reopened, nothing loaded.
struct StoredTables : ::testing::Test {
    // Members are initialised in declaration order, so vfs must stay above s, whose initialiser
    // takes it.
    std::shared_ptr<FaultVfs> vfs = std::make_shared<FaultVfs>();
    StoredDb s{vfs};
    void SetUp() override {
        Runner run(*s.db);
        ASSERT_TRUE(run.create_table("t", {int_col("a"), text_col("b")}));
        ASSERT_TRUE(run.create_table("u", {int_col("a"), text_col("b")}));
        ASSERT_TRUE(run.create_table("e", {int_col("a"), text_col("b")}));
        std::vector<Row> rows;
        for (int a = 1; a <= 2000; ++a) rows.push_back({I(a), T(fmt::format("row {} of the stored table", a))});
        ASSERT_TRUE(run.insert("t", rows));
        ASSERT_TRUE(run.insert("u", int_rows(1, 3)));
        // Without this the tables would still be loaded from the inserts above, and read counts or
        // injected read faults would say nothing about the cache.
        s.reopen();
        ASSERT_TRUE(s.db->tables.empty());
    }
    // Compare two readings taken around a call, since building and reopening the fixture goes
    // through the same VFS.
    std::uint64_t reads() const { return vfs->count(FaultVfs::Op::Read); }
};

TEST_F(StoredTables, SecondMaterialisationReadsNoPage) {
    auto first = materialize_table(*s.db, "t");
    ASSERT_TRUE(first);
    ASSERT_EQ((*first)->size(), 2000u);
    EXPECT_EQ((**first)[0][0], I(1));
    EXPECT_EQ((**first)[1999][0], I(2000));
    EXPECT_TRUE(s.db->tables.empty());  // read, not loaded

    const std::uint64_t before = reads();
    auto second = materialize_table(*s.db, "t");
    ASSERT_TRUE(second);
    EXPECT_EQ(reads(), before);
    // The same pointer, not just equal rows: the second call shares the cached vector.
    EXPECT_EQ(second->get(), first->get());
}

TEST_F(StoredTables, FailedReadLeavesTheCacheAsItWas) {
    // One entry is in place before the failure, so an untouched cache can be told from an emptied
    // one.
    auto kept = materialize_table(*s.db, "u");
    ASSERT_TRUE(kept);
    vfs->fail(FaultVfs::Op::Read, 3);  // in the middle of the walk over t's leaves
    auto failed = materialize_table(*s.db, "t");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Error::Kind::Storage);
    // The fault has been used up, so the retry below meets no failing read.
    EXPECT_FALSE(vfs->armed(FaultVfs::Op::Read));
    ASSERT_EQ(s.db->row_cache.size(), 1u);
    EXPECT_EQ(s.db->row_cache.at("u").get(), kept->get());

    // Nothing half-read was kept: the next attempt reads the whole table.
    auto again = materialize_table(*s.db, "t");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->size(), 2000u);
}

TEST_F(StoredTables, VectorOutlivesItsEntry) {
    auto rows = materialize_table(*s.db, "u");
    ASSERT_TRUE(rows);
    // Drops the cache's reference only; the shared pointer in rows keeps the vector alive for the
    // scan.
    s.db->row_cache.clear();
    SharedRowsScan scan(*rows);
    EXPECT_EQ(*scan.next(), (Row{I(1), T("v1")}));
    EXPECT_EQ(*scan.next(), (Row{I(2), T("v2")}));
    EXPECT_EQ(*scan.next(), (Row{I(3), T("v3")}));
    // The end of the rows is a successful result around an empty optional, so has_value() here
    // asks about the row, not about an error.
    EXPECT_FALSE(scan.next()->has_value());
}

TEST_F(StoredTables, EmptyTableIsCachedLikeAnyOther) {
    auto rows = materialize_table(*s.db, "e");
    ASSERT_TRUE(rows);
    EXPECT_TRUE((*rows)->empty());
    ASSERT_TRUE(s.db->row_cache.contains("e"));
    EXPECT_TRUE(s.db->row_cache.at("e")->empty());
}

TEST_F(StoredTables, WritesAndRollbackAreSeenByTheNextMaterialisation) {
    // Caches the three original rows, so a stale answer after the insert would have size 3 instead
    // of 4.
    ASSERT_TRUE(materialize_table(*s.db, "u"));
    Runner run(*s.db);
    ASSERT_TRUE(run.insert("u", int_rows(4, 4)));
    auto after_insert = materialize_table(*s.db, "u");
    ASSERT_TRUE(after_insert);
    EXPECT_EQ((*after_insert)->size(), 4u);

    ASSERT_TRUE(run.begin());
    // An update leaves the count at 4, so a cache that compared only row counts would miss both
    // this change and its rollback.
    ASSERT_TRUE(run.update("u", [](const Row& r) { return r[0] == I(1); }, [](Row& r) { r[1] = T("99"); }));
    auto inside = materialize_table(*s.db, "u");
    ASSERT_TRUE(inside);
    EXPECT_EQ((**inside)[0][1], T("99"));
    ASSERT_TRUE(run.rollback());
    auto rolled_back = materialize_table(*s.db, "u");
    ASSERT_TRUE(rolled_back);
    EXPECT_EQ((**rolled_back)[0][1], T("v1"));
    // The vector taken inside the transaction still shows what it was built from.
    EXPECT_EQ((**inside)[0][1], T("99"));
}

TEST_F(StoredTables, MissingTableIsNotFoundAndCachesNothing) {
    auto missing = materialize_table(*s.db, "nosuch");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Execution error: table 'nosuch' not found");
    EXPECT_TRUE(s.db->row_cache.empty());
}

TEST(RowCache, LoadedTableIsCopiedOnceAndRebuiltWhenItsRowCountChanges) {
    Database db = Database::new_();
    Table t;
    t.name = "m";
    t.columns = {int_col("a"), text_col("b")};
    t.rows = int_rows(1, 3);
    t.rowids = {1, 2, 3};
    db.tables.emplace("m", std::move(t));

    auto first = materialize_table(db, "m");
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, int_rows(1, 3));
    auto second = materialize_table(db, "m");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->get(), first->get());
    EXPECT_FALSE(db.storage.has_value());  // a table in memory needs no storage

    // Goes straight into the table's rows, past any statement; the count moving from 3 to 4 is
    // what makes the cached vector out of date.
    db.tables.at("m").rows.push_back({I(4), T("v4")});
    auto third = materialize_table(db, "m");
    ASSERT_TRUE(third);
    // first still holds the old vector, so its address cannot be reused and unequal pointers prove
    // a rebuild.
    EXPECT_NE(third->get(), first->get());
    EXPECT_EQ((*third)->size(), 4u);
    EXPECT_EQ((*first)->size(), 3u);  // the old vector is unchanged for whoever still holds it
}

TEST(RowCache, InMemoryDatabaseCreatesItsPageFileBeforeReportingATableMissing) {
    Database db = Database::new_();
    auto missing = materialize_table(db, "nosuch");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Execution error: table 'nosuch' not found");
    // A name not found in db.tables is looked up in storage next, which is created on demand, so
    // storage exists even though the lookup failed.
    EXPECT_TRUE(db.storage.has_value());
    EXPECT_TRUE(db.row_cache.empty());
}

}  // namespace
}  // namespace quorlix
