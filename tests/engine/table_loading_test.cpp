#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/bptree.h"
#include "engine/database.h"
#include "value/keycodec.h"
#include "engine/stored_rows.h"
#include "support/fault_vfs.h"
#include "support/statements.h"
#include "support/stored_db.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::int_col;
using testing::Runner;
using testing::StoredDb;
using testing::text_col;
using Ids = std::vector<std::int64_t>;

using namespace testing;

// t(a INT, b TEXT) with rows a = 1..8, b = "v{a}" except b Null for a = 2, an index on b and
// a unique index on a; stored, committed and reopened, nothing loaded.
struct LoadedFixture : ::testing::Test {
    StoredDb s;
    void SetUp() override {
        Runner run(*s.db);
        ASSERT_TRUE(run.create_table("t", {int_col("a"), text_col("b")}));
        ASSERT_TRUE(run.create_index("ib", "t", {"b"}));
        ASSERT_TRUE(run.create_index("ua", "t", {"a"}, true));
        std::vector<Row> rows;
        for (int a = 1; a <= 8; ++a) rows.push_back({I(a), a == 2 ? Value() : T(fmt::format("v{}", a))});
        ASSERT_TRUE(run.insert("t", rows));
        s.reopen();
        ASSERT_FALSE(s.db->tables.contains("t"));
    }
};

TEST_F(LoadedFixture, LoadFillsRowsIdsAndIndexes) {
    EXPECT_TRUE(s.db->mem_indexes.at("ib").entries.empty());
    ASSERT_TRUE(s.db->ensure_table_loaded("t"));
    const Table& t = s.db->tables.at("t");
    ASSERT_EQ(t.rows.size(), 8u);
    EXPECT_EQ(t.rowids, (Ids{1, 2, 3, 4, 5, 6, 7, 8}));
    // After a reopen the counter starts at the stored hint.
    EXPECT_EQ(t.next_rowid, 1026u);
    EXPECT_EQ(s.db->mem_indexes.at("ib").entries.size(), 7u);
    EXPECT_EQ(s.db->mem_indexes.at("ua").entries.size(), 8u);
    EXPECT_EQ(s.db->index_lookup("t", std::vector<std::string>{"b"}, {T("v3")}), Ids{3});
}

TEST_F(LoadedFixture, LoadedTableIsNeverReloaded) {
    ASSERT_TRUE(s.db->ensure_table_loaded("t"));
    s.db->tables.at("t").rows.pop_back();
    s.db->tables.at("t").rowids.pop_back();
    ASSERT_TRUE(s.db->ensure_table_loaded("t"));
    EXPECT_EQ(s.db->tables.at("t").rows.size(), 7u);
}

TEST_F(LoadedFixture, CountersAndGaps) {
    // Ids 1, 3, 8 with the catalog counter at 1033.
    Runner run(*s.db);
    ASSERT_TRUE(run.erase("t", [](const Row& r) {
        const auto a = r[0].as_int();
        return a != 1 && a != 3 && a != 8;
    }));
    s.reopen();
    s.st().catalog.at("t").next_rowid = 1033;
    ASSERT_TRUE(s.db->ensure_table_loaded("t"));
    EXPECT_EQ(s.db->tables.at("t").rowids, (Ids{1, 3, 8}));
    EXPECT_EQ(s.db->tables.at("t").next_rowid, 1033u);

    // A counter behind the stored rows never hands out a stored id again.
    s.reopen();
    s.st().catalog.at("t").next_rowid = 2;
    ASSERT_TRUE(s.db->ensure_table_loaded("t"));
    EXPECT_EQ(s.db->tables.at("t").next_rowid, 9u);
}

TEST_F(LoadedFixture, BadRowKeyLeavesTheTableUnloaded) {
    // A Text key in the middle of the row tree.
    Bytes key;
    encode_key_str(key_tag::Text, "x", key);
    Bytes rec;
    ASSERT_TRUE(encode_row(Row{I(0), T("bad")}, rec));
    CatalogEntry& e = s.st().catalog.at("t");
    auto root = btree_insert(s.pager(), e.root, key, rec);
    ASSERT_TRUE(root);
    e.root = *root;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = s.db->ensure_table_loaded("t");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::storage("table row key must be Int rowid"));
        EXPECT_FALSE(s.db->tables.contains("t"));
    }
}

// A table of many leaves is loaded by reading runs of pages past the page cache: a read that
// fails anywhere on the way still fails the load, as the page read it stands for did, and
// leaves the table unloaded; the next load reads it whole.
TEST(TableLoadingTest, AReadFailingAnywhereInALargeTableFailsItsLoad) {
    auto vfs = std::make_shared<FaultVfs>();
    StoredDb s(vfs);
    {
        Runner run(*s.db);
        ASSERT_TRUE(run.create_table("t", {int_col("a"), text_col("b")}));
        std::vector<Row> rows;
        for (int a = 1; a <= 3000; ++a) rows.push_back({I(a), T(fmt::format("row {} of a table of many leaves", a))});
        ASSERT_TRUE(run.insert("t", rows));
    }
    for (std::uint64_t nth = 1; nth <= 8; ++nth) {
        SCOPED_TRACE(nth);
        s.reopen();
        vfs->fail(FaultVfs::Op::Read, nth);
        auto failed = s.db->ensure_table_loaded("t");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, Error::Kind::Storage);
        EXPECT_NE(failed.error().message.find("read failed"), std::string::npos) << failed.error().display();
        EXPECT_FALSE(s.db->tables.contains("t"));
        ASSERT_TRUE(s.db->ensure_table_loaded("t"));
        EXPECT_EQ(s.db->tables.at("t").rows.size(), 3000u);
        EXPECT_EQ(s.db->tables.at("t").rowids.back(), 3000);
    }
}

TEST(TableLoadingTest, NamesOutsideTheCatalog) {
    StoredDb s;
    ASSERT_TRUE(s.db->ensure_table_loaded("nope"));
    EXPECT_TRUE(s.db->tables.empty());

    // An in-memory database gets its temporary page file on the way.
    Database mem = Database::new_();
    ASSERT_TRUE(mem.ensure_table_loaded("nope"));
    EXPECT_TRUE(mem.tables.empty());
    ASSERT_TRUE(mem.temp_path.has_value());
    EXPECT_TRUE(std::filesystem::exists(*mem.temp_path));

    // A detached copy without storage never grows a file.
    Database detached = Database::new_();
    detached.detached = true;
    ASSERT_TRUE(detached.ensure_table_loaded("nope"));
    EXPECT_FALSE(detached.storage.has_value());
    EXPECT_FALSE(detached.temp_path.has_value());
}

TEST(TableLoadingTest, ReloadCatalogStateKeepsWhatMemoryHas) {
    StoredDb s;
    Runner run(*s.db);
    ASSERT_TRUE(run.create_table("t", {int_col("a")}));
    ASSERT_TRUE(run.insert("t", {{I(1)}, {I(2)}}));
    ASSERT_TRUE(run.create_index("ia", "t", {"a"}));
    ASSERT_TRUE(run.set_policy("t", "lww"));
    // Memory holding a policy the catalog lacks, and an index with entries.
    ASSERT_TRUE(set_catalog_merge_policy(s.st(), "t", std::nullopt));
    s.db->merge_policies["t"] = "manual";
    s.db->mem_indexes.erase("ia");
    s.db->reload_catalog_state();
    EXPECT_EQ(s.db->merge_policies.at("t"), "manual");
    EXPECT_TRUE(s.db->mem_indexes.at("ia").entries.empty());
    s.db->rebuild_table_indexes("t");
    s.db->reload_catalog_state();
    EXPECT_EQ(s.db->mem_indexes.at("ia").entries.size(), 2u);
}

}  // namespace
}  // namespace quorlix
