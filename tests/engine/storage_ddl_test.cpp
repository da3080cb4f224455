/*
 * Tests how creating and dropping tables and indexes changes a stored database: the cached
 * catalog, the catalog record, the trees and the free pages. A test builds a StoredDb, fills
 * tables through put, makes the storage call under test, then compares the cached and stored
 * entries and reads indexes back with scan. Because put writes no index entries, an index that
 * should hold rows is created after them. The last two tests run a drop with failing reads and
 * check what remains.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/bptree.h"
#include "engine/storage_ddl.h"
#include "engine/stored_rows.h"
#include "engine/stored_scan.h"
#include "support/stored_db.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::StoredDb;

using namespace testing;

// Writes only the row record, so an index created earlier does not learn of the row. A failed
// ASSERT_TRUE returns from this helper alone, and the calling test runs on.
void put(StoredDb& db, const std::string& table, std::int64_t id, const Row& row) {
    auto r = store_row(db.st(), table, rowid_key(id), row);
    ASSERT_TRUE(r) << r.error().display();
}

// A failed scan marks the test as failed and yields an empty list, so the caller's comparison
// still runs without touching an absent result. A test that expects an empty list does not hide
// the error, because EXPECT_TRUE has already recorded it.
std::vector<std::int64_t> scan(StoredDb& db, const std::string& table, const std::string& column) {
    auto ids = scan_stored_index(db.st(), table, column, Bound::unbounded(), Bound::unbounded());
    EXPECT_TRUE(ids) << ids.error().display();
    return ids ? *ids : std::vector<std::int64_t>{};
}

std::vector<std::string> index_names(const CatalogEntry& e) {
    std::vector<std::string> names;
    for (const auto& ix : e.indexes) names.push_back(ix.name);
    return names;
}

TEST(TableStorage, NewTableStartsEmptyAndAnExistingNameAllocatesNothing) {
    StoredDb db;
    db.table("t", "a:int,b:text");
    const CatalogEntry& e = db.st().catalog.at("t");
    EXPECT_EQ(e.next_rowid, 1u);
    EXPECT_EQ(e.rowid_hint, 1u);
    EXPECT_TRUE(e.indexes.empty());
    EXPECT_EQ(db.stored_entry("t").root, e.root);
    auto empty = is_empty_tree(db.pager(), e.root);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(*empty);

    // The refused creation brings other columns, yet the page count must not move, so no page may
    // be taken for a tree before the name is refused. The next row id is still 1, so the existing
    // entry was not disturbed either.
    const std::uint64_t pages = db.pager().page_count();
    auto again = create_table_storage(db.st(), "t", {testing::make_column("x", DataType::Kind::Int)});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Error::execution("table 't' already exists"));
    EXPECT_EQ(db.pager().page_count(), pages);
    auto first = allocate_rowid(db.st(), "t");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->as_int(), 1);
}

TEST(IndexStorage, ChecksComeInTheirOrder) {
    StoredDb db;
    db.table("t", "a:int,b:int");
    db.index("t", "i", {"a", "b"});
    struct Case {
        std::string table, index;
        std::vector<std::string> columns;
        std::string error;
    };
    // Some rows break two rules at once, and the expected text shows which check wins. The first
    // has neither a known table nor columns and gets the column list error; the third repeats the
    // name i and asks for an unknown column z, and the name is reported.
    const std::vector<Case> cases = {
        {"missing", "x", {}, "index must list at least one column"},
        {"missing", "x", {"a"}, "table 'missing' not found"},
        {"t", "i", {"z"}, "index 'i' already exists"},
        {"t", "j", {"a", "b"}, "columns (a, b) are already indexed on 't'"},
        {"t", "j", {"a", "z"}, "column 'z' not found on 't'"},
    };
    for (const Case& c : cases) {
        auto r = create_index_storage(db.st(), c.table, c.index, c.columns, false);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), Error::execution(c.error));
    }
    // The same two columns in the other order make a different index. Its positions are {1, 0}
    // because b is column 1 of the table and a is column 0.
    ASSERT_TRUE(create_index_storage(db.st(), "t", "j", {"b", "a"}, false));
    EXPECT_EQ(index_names(db.stored_entry("t")), (std::vector<std::string>{"i", "j"}));
    EXPECT_EQ(db.st().catalog.at("t").indexes[1].positions, (std::vector<std::uint64_t>{1, 0}));
}

TEST(IndexStorage, BuildsOverStoredRowsSkippingNulls) {
    StoredDb db;
    db.table("t", "a:int,b:text");
    db.index("t", "empty", {"b"});
    // An index over a table without rows still gets a root of its own, which is an empty tree.
    auto leaf = is_empty_tree(db.pager(), db.st().catalog.at("t").indexes[0].root);
    ASSERT_TRUE(leaf && *leaf);
    put(db, "t", 1, {I(3), T("x")});
    put(db, "t", 2, {Value::null(), T("y")});
    put(db, "t", 3, {I(1), T(std::string(5000, 'o'))});
    put(db, "t", 4, {I(2), T("z")});
    // Values 1, 2 and 3 belong to rows 3, 4 and 1, so a scan in key order gives {3, 4, 1}. Row 2
    // holds NULL in a and gets no entry.
    db.index("t", "ia", {"a"}, true);
    EXPECT_EQ(scan(db, "t", "a"), (std::vector<std::int64_t>{3, 4, 1}));
    db.reopen();
    EXPECT_EQ(db.check(), "");
    EXPECT_EQ(scan(db, "t", "a"), (std::vector<std::int64_t>{3, 4, 1}));
}

TEST(IndexStorage, UniqueOverStoredDuplicatesLeavesTheEntryAsItWas) {
    StoredDb db;
    db.table("t", "a:int");
    put(db, "t", 1, {I(1)});
    put(db, "t", 2, {Value::null()});
    put(db, "t", 3, {I(1)});
    put(db, "t", 4, {Value::null()});
    // The encoded record is compared as a whole, so a change to any encoded field would show, not
    // only an added index.
    const std::string before = *encode_catalog_entry(db.stored_entry("t"));
    const std::uint64_t pages = db.pager().page_count();
    auto r = create_index_storage(db.st(), "t", "u", {"a"}, true);
    ASSERT_FALSE(r);
    // Rows 1 and 3 share Int 1 and cause the error; rows 2 and 4 are both NULL and do not count as
    // duplicates.
    EXPECT_EQ(r.error(), Error::execution("unique index 'u': duplicate key [Int(1)]"));
    EXPECT_TRUE(db.st().catalog.at("t").indexes.empty());
    EXPECT_EQ(*encode_catalog_entry(db.stored_entry("t")), before);
    EXPECT_EQ(db.pager().page_count(), pages);

    // NULLs alone never collide.
    db.table("n", "a:int");
    put(db, "n", 1, {Value::null()});
    put(db, "n", 2, {Value::null()});
    db.index("n", "un", {"a"}, true);
    // The unique build succeeds, and the scan finds nothing because NULL keys are left out of the
    // index altogether.
    EXPECT_TRUE(scan(db, "n", "a").empty());
}

TEST(IndexStorage, RowKeysMustBeInts) {
    StoredDb db;
    db.table("t", "a:int");
    Bytes key;
    encode_key_component(T("k"), key);
    // store_row accepts this Text key; the error comes only when the index build needs the key as
    // a row id.
    ASSERT_TRUE(store_row(db.st(), "t", key, {I(1)}));
    auto r = create_index_storage(db.st(), "t", "i", {"a"}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::storage("rowid must be Int"));
}

TEST(IndexStorage, DroppingTheMiddleIndexKeepsTheOthersInOrder) {
    StoredDb db;
    db.table("t", "a:int,b:int,c:int");
    for (std::int64_t id = 1; id <= 300; ++id) put(db, "t", id, {I(id), I(-id), I(id % 7)});
    db.index("t", "i1", {"a"});
    db.index("t", "i2", {"b"});
    db.index("t", "i3", {"c"});
    // Read before the drop, since afterwards position 1 belongs to i3.
    const std::uint64_t i2_root = db.st().catalog.at("t").indexes[1].root;
    auto missing = drop_index_storage(db.st(), "t", "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::execution("index 'nope' not found"));
    ASSERT_TRUE(drop_index_storage(db.st(), "t", "i2"));
    EXPECT_EQ(index_names(db.st().catalog.at("t")), (std::vector<std::string>{"i1", "i3"}));
    EXPECT_EQ(index_names(db.stored_entry("t")), (std::vector<std::string>{"i1", "i3"}));
    EXPECT_EQ(db.check(), "");
    // The freed tree's pages come back first.
    auto page = db.pager().allocate_page();
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, i2_root);
    db.reopen();
    EXPECT_EQ(index_names(db.st().catalog.at("t")), (std::vector<std::string>{"i1", "i3"}));
    // Column c is served by i3, which moved from position 2 to position 1. Its 300 entries show
    // that the drop did not take its tree.
    EXPECT_EQ(scan(db, "t", "c").size(), 300u);
}

TEST(TableStorage, DropFreesEveryTreeAndOverflowPageAndRemovesTheRecord) {
    StoredDb db;
    db.table("keep", "a:int");
    put(db, "keep", 1, {I(1)});
    db.table("t", "a:int,b:text,c:text");
    // Every fifth row carries a text of 6000 characters, ten rows in all, so the drop has overflow
    // chains to free as well as tree pages.
    for (std::int64_t id = 1; id <= 50; ++id)
        put(db, "t", id, {I(id), T(std::string(id % 5 == 0 ? 6000 : 40, 'x')), T(std::string(300, 'a' + id % 26))});
    db.index("t", "ia", {"a"});
    db.index("t", "ic", {"c"});
    ASSERT_TRUE(db.pager().commit());
    const std::uint64_t pages = db.pager().page_count();

    ASSERT_TRUE(drop_table_storage(db.st(), "t"));
    EXPECT_FALSE(db.st().catalog.contains("t"));
    EXPECT_EQ(db.check(), "");
    // Every page other than the header, the catalog and the kept table is free now: as many
    // allocations as there are such pages grow nothing.
    std::uint64_t free_pages = 0;
    // A free page keeps the number of the next free page in its first eight bytes, and 0 ends the
    // list. The walk counts the pages without taking them, so the list is still whole for the
    // allocations below.
    for (std::uint64_t p = db.pager().free_list_head(); p != 0; ++free_pages) {
        auto cp = db.pager().get_page(p);
        ASSERT_TRUE(cp);
        std::uint64_t next = 0;
        std::memcpy(&next, (*cp)->image->data(), 8);
        p = next;
    }
    // The kept table holds one small row and so takes a single page: a file of 40 pages would have
    // to show 37 free ones.
    EXPECT_EQ(free_pages, pages - 3);
    for (std::uint64_t i = 0; i < free_pages; ++i) ASSERT_TRUE(db.pager().allocate_page());
    EXPECT_EQ(db.pager().page_count(), pages);

    auto again = drop_table_storage(db.st(), "t");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Error::execution("table 't' not found"));
    db.reopen();
    EXPECT_FALSE(db.st().catalog.contains("t"));
    EXPECT_TRUE(db.st().catalog.contains("keep"));
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

// A drop that fails part-way never leaves the catalog naming pages on the free list: after the
// next commit and a reopen the table is either gone or whole.
TEST(Failures, DropTableFailingAtAnyReadLeavesNoPageInUseAndFree) {
    // The first function builds the database, the second is the drop under test, and the third
    // judges what is left, with ok telling whether the drop succeeded.
    testing::fail_each_read(
        [](StoredDb& db) {
            db.table("keep", "a:int");
            db.table("t", "a:int,b:text,c:text");
            for (std::int64_t id = 1; id <= 200; ++id)
                put(db, "t", id, {I(id), T(std::string(id % 20 == 0 ? 5000 : 50, 'b')), T(std::string(30, 'a' + id % 26))});
            db.index("t", "ia", {"a"});
            db.index("t", "ic", {"c", "a"});
        },
        [](StoredDb& db) { return drop_table_storage(db.st(), "t"); },
        [](StoredDb& db, bool ok) {
            EXPECT_TRUE(db.st().catalog.contains("keep"));
            if (ok) {
                EXPECT_FALSE(db.st().catalog.contains("t"));
            }
            // A successful drop must have removed the table, but a failed one may leave it present
            // or gone. This condition therefore stands on its own and is not the else of the one
            // above; a table that is still listed must have both indexes complete.
            if (db.st().catalog.contains("t")) {
                EXPECT_EQ(scan(db, "t", "a").size(), 200u);
                EXPECT_EQ(scan(db, "t", "c").size(), 200u);
            }
            // The free pages are usable: a new table fills them without touching live ones.
            db.table("n", "a:int");
            for (std::int64_t id = 1; id <= 300; ++id) put(db, "n", id, {I(id)});
            EXPECT_EQ(db.check(true), "");
        });
}

TEST(Failures, DropIndexFailingAtAnyReadLeavesNoPageInUseAndFree) {
    testing::fail_each_read(
        [](StoredDb& db) {
            db.table("t", "a:int,b:text");
            for (std::int64_t id = 1; id <= 300; ++id) put(db, "t", id, {I(id), T(std::string(40, 'a' + id % 26))});
            db.index("t", "ia", {"a"});
            db.index("t", "ib", {"b"});
        },
        [](StoredDb& db) { return drop_index_storage(db.st(), "t", "ib"); },
        [](StoredDb& db, bool ok) {
            const auto& ixs = db.st().catalog.at("t").indexes;
            if (ok) {
                EXPECT_EQ(ixs.size(), 1u);
            }
            // After a failure one index or two are both accepted, but if ib is still listed it
            // must give all 300 rows. The drop does not concern ia, which must be complete either
            // way.
            if (ixs.size() == 2) {
                EXPECT_EQ(scan(db, "t", "b").size(), 300u);
            }
            EXPECT_EQ(scan(db, "t", "a").size(), 300u);
        });
}

}  // namespace
}  // namespace quorlix
