/*
 * Tests writing, updating, deleting and reading rows of stored tables together with their index
 * entries. Rows go in through put, which writes the record and then the entries, through either
 * step alone to set up a mismatch, or through a bulk rewrite. Results are read back by index
 * scans, the table cursor and lookups by id, often after a reopen. Batch deletes are held against
 * deletes one by one, and rows fetched for a list of ids against one lookup per id.
 */
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/bptree.h"
#include "engine/bulk_writes.h"
#include "engine/stored_rows.h"
#include "engine/stored_scan.h"
#include "support/stored_db.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::StoredDb;

using namespace testing;

// Stores the row under `id` with its index entries, as a single-row insert does.
Result<void> put(StoredDb& db, const std::string& table, std::int64_t id, const Row& row) {
    // The record goes in before the entries, and this helper does not take it back when a unique
    // index refuses the row. A test that expects a refusal should not count on the row tree being
    // unchanged.
    if (auto r = store_row(db.st(), table, rowid_key(id), row); !r) return r;
    return store_index_entries(db.st(), table, id, row);
}

// With the default bounds the whole index is read in key order, so the ids come out sorted by
// indexed value and not by id. Rows with NULL in a single-column key do not appear.
std::vector<std::int64_t> scan(StoredDb& db, const std::string& table, const std::string& column,
                               Bound lower = Bound::unbounded(), Bound upper = Bound::unbounded()) {
    auto ids = scan_stored_index(db.st(), table, column, lower, upper);
    EXPECT_TRUE(ids) << ids.error().display();
    return ids ? *ids : std::vector<std::int64_t>{};
}

// Walks the table with a cursor until it yields an empty value, which marks the end. A read error
// fails the test and also ends the loop, so the ids collected so far are returned instead of the
// same error being met again and again.
std::vector<std::int64_t> table_ids(StoredDb& db, const std::string& table) {
    auto cursor = open_table_cursor(db.st(), table);
    EXPECT_TRUE(cursor) << cursor.error().display();
    std::vector<std::int64_t> ids;
    if (!cursor) return ids;
    for (;;) {
        auto row = next_table_row(*cursor);
        EXPECT_TRUE(row) << row.error().display();
        if (!row || !*row) break;
        ids.push_back((*row)->key.as_int());
    }
    return ids;
}

// ---------------------------------------------------------------------------
// Row ids

TEST(Rowids, HintIsWrittenAtOneThen1026AndSurvivesReopen) {
    StoredDb db;
    db.table("t", "a:int");
    auto first = allocate_rowid(db.st(), "t");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->as_int(), 1);
    // The stored hint runs ahead of the ids handed out: the first allocation moves it from 1 to 1
    // + 1025 = 1026. Ids 2 to 1025 stay below it and leave the catalog record as it is.
    EXPECT_EQ(db.stored_entry("t").rowid_hint, 1026u);
    for (std::int64_t id = 2; id <= 1025; ++id) {
        auto r = allocate_rowid(db.st(), "t");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->as_int(), id);
    }
    EXPECT_EQ(db.stored_entry("t").rowid_hint, 1026u);
    auto at_hint = allocate_rowid(db.st(), "t");
    ASSERT_TRUE(at_hint);
    EXPECT_EQ(at_hint->as_int(), 1026);
    // Id 1026 reaches the hint, so the hint moves again, to 1026 + 1025 = 2051, while the cached
    // next_rowid goes up by one to 1027.
    EXPECT_EQ(db.stored_entry("t").rowid_hint, 2051u);
    EXPECT_EQ(db.st().catalog.at("t").next_rowid, 1027u);

    db.table("u", "a:int");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(allocate_rowid(db.st(), "u"));
    db.reopen();
    auto after = allocate_rowid(db.st(), "u");
    ASSERT_TRUE(after);
    // Only ids 1 to 10 were used, but after a reopen counting resumes at the stored hint. Ids 11
    // to 1025 are skipped, which costs numbers but does not hand out one that is already in use.
    EXPECT_EQ(after->as_int(), 1026);
    EXPECT_EQ(allocate_rowid(db.st(), "nope").error().message, "table 'nope' not found");
}

// ---------------------------------------------------------------------------
// Unique checks

TEST(UniqueCheck, StoredKeysCollideOnlyWhenEqualUnderValueOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Row existing;
        Row inserted;
        std::string error;  // empty: accepted
    };
    // Equality is that of the value order, not of C++ numbers: -0.0 and 0.0 are two keys, as are
    // Int 1 and Float 1.0, while the same NaN equals itself. The text with a NUL is built with
    // length 3, because the bare literal would end at the NUL and become equal to the other row's
    // text.
    const std::vector<Case> cases = {
        {"null twice", {Value::null(), T("x")}, {Value::null(), T("x")}, ""},
        {"equal int", {I(5), T("x")}, {I(5), T("y")}, "unique constraint violated: duplicate key [Int(5)]"},
        {"nul inside text", {T(std::string("a\0b", 3)), T("x")}, {T("a"), T("x")}, ""},
        {"negative zero", {F(-0.0), T("x")}, {F(0.0), T("x")}, ""},
        {"same nan", {F(nan), T("x")}, {F(nan), T("x")},
         "unique constraint violated: duplicate key " + debug_list({F(nan)})},
        {"int and float", {I(1), T("x")}, {F(1.0), T("x")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own database, so a key left by an earlier case cannot cause the
        // collision.
        StoredDb db;
        // Column a is declared int but receives the texts and floats of the cases; the storage
        // calls used here do not hold values against the declared type.
        db.table("t", "a:int,b:text");
        db.index("t", "u", {"a"}, true);
        ASSERT_TRUE(put(db, "t", 1, c.existing));
        auto r = put(db, "t", 2, c.inserted);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, Error::Kind::Execution);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(UniqueCheck, TwoColumnKeysSharingTheFirstValueDoNotCollide) {
    StoredDb db;
    db.table("t", "a:int,b:text");
    db.index("t", "u", {"a", "b"}, true);
    ASSERT_TRUE(put(db, "t", 1, {I(1), T("b")}));
    // Uniqueness covers the whole key: (1, "b") and (1, "a") may stand side by side, and only the
    // second (1, "b") is refused.
    EXPECT_TRUE(put(db, "t", 2, {I(1), T("a")}));
    auto dup = put(db, "t", 3, {I(1), T("b")});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "unique constraint violated: duplicate key [Int(1), Text(\"b\")]");
}

TEST(UniqueCheck, StaleEntryIsRemovedAndOwnEntryIgnored) {
    StoredDb db;
    db.table("t", "a:int");
    db.index("t", "u", {"a"}, true);
    // An entry whose row is not in the row tree.
    ASSERT_TRUE(store_index_entries(db.st(), "t", 7, {I(5)}));
    // Row 8 meets the entry of row 7 under the same value. As the row tree holds no row 7, that
    // entry is removed as stale instead of counting as a duplicate, and the scan then finds 8
    // alone.
    ASSERT_TRUE(put(db, "t", 8, {I(5)}));
    EXPECT_EQ(scan(db, "t", "a"), (std::vector<std::int64_t>{8}));
    // Storing the same row's entries again does not collide with itself.
    EXPECT_TRUE(store_index_entries(db.st(), "t", 8, {I(5)}));
    EXPECT_EQ(scan(db, "t", "a"), (std::vector<std::int64_t>{8}));
}

// ---------------------------------------------------------------------------
// Updates and deletes

TEST(StoredRows, UpdateKeepingItsKeySucceedsAndUpdateOntoAnotherKeyFails) {
    StoredDb db;
    db.table("t", "a:int,b:text");
    db.index("t", "u", {"a"}, true);
    db.index("t", "ib", {"b"});
    ASSERT_TRUE(put(db, "t", 1, {I(1), T("one")}));
    ASSERT_TRUE(put(db, "t", 2, {I(2), T("two")}));

    // The old row is passed along with the new one because its values tell which index entries to
    // remove. The key in u stays Int 1, and the row's own entry must not make the update fail as a
    // duplicate.
    auto keep = update_stored_row(db.st(), "t", 1, {I(1), T("one")}, {I(1), T("uno")});
    ASSERT_TRUE(keep) << keep.error().display();
    EXPECT_EQ(scan(db, "t", "b", Bound::included(T("uno")), Bound::included(T("uno"))),
              (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(scan(db, "t", "b", Bound::included(T("one")), Bound::included(T("one"))).empty());

    auto clash = update_stored_row(db.st(), "t", 1, {I(1), T("uno")}, {I(2), T("dos")});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message, "unique constraint violated: duplicate key [Int(2)]");
    // The old entries are gone and the new record is stored, as the failure leaves them.
    auto stored = fetch_row(db.st(), "t", I(1));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, (Row{I(2), T("dos")}));
    // Row 1 is now stored with 2 in column a but has no entry in u, so the scan over a gives row 2
    // alone.
    EXPECT_EQ(scan(db, "t", "a"), (std::vector<std::int64_t>{2}));
    EXPECT_TRUE(scan(db, "t", "b", Bound::included(T("uno")), Bound::included(T("uno"))).empty());
}

TEST(StoredRows, DeletingAnUnstoredIdRemovesOnlyItsIndexKeys) {
    StoredDb db;
    db.table("t", "a:int");
    db.index("t", "ia", {"a"});
    ASSERT_TRUE(put(db, "t", 1, {I(4)}));
    ASSERT_TRUE(store_index_entries(db.st(), "t", 9, {I(4)}));
    // In an index that is not unique two rows may share a value, and their entries then follow the
    // row id, 1 before 9. Deleting id 9 has to find its entry by value and id together and leave
    // that of row 1.
    EXPECT_EQ(scan(db, "t", "a"), (std::vector<std::int64_t>{1, 9}));
    ASSERT_TRUE(delete_stored_row(db.st(), "t", 9, {I(4)}));
    EXPECT_EQ(scan(db, "t", "a"), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(table_ids(db, "t"), (std::vector<std::int64_t>{1}));
    ASSERT_TRUE(delete_stored_row(db.st(), "t", 1, {I(4)}));
    EXPECT_TRUE(scan(db, "t", "a").empty());
    EXPECT_TRUE(table_ids(db, "t").empty());
    auto gone = fetch_row(db.st(), "t", I(1));
    // An absent row is not an error: the call succeeds and the value inside is empty, so the two
    // levels are checked one after the other.
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

// Many rows deleted in one batch, tree by tree and leaf by leaf, leave the file byte for byte
// as deleting them one row at a time does; rolled back, the batch leaves the file as it was.
// The trees span several levels; the text index's keys tie in their first sixteen bytes and
// come out of row id order, and the pair index's keys start with a few repeated values.
// Without indexes, long rows free overflow chains from the row tree.
TEST(StoredRows, DeletingManyRowsAtOnceLeavesTheFileOneByOneDeletesLeave) {
    struct Case {
        const char* name;
        bool indexed;
        std::function<bool(std::int64_t)> gone;
    };
    constexpr std::int64_t ROWS = 6000;
    // The shapes differ in how they empty the leaves: 2000 single rows spread evenly, a block of
    // 3000 neighbours, all rows, and 600 scattered ones. Those last are the ids ending in 7, since
    // 7919 ends in 9 and 7 * 9 = 63 ends in 3. The empty batch must change nothing.
    const std::vector<Case> cases = {
        {"every third row", true, [](std::int64_t id) { return id % 3 == 0; }},
        {"a run emptying many leaves", true, [](std::int64_t id) { return id > 1500 && id <= 4500; }},
        {"every row", true, [](std::int64_t) { return true; }},
        {"scattered rows", true, [](std::int64_t id) { return (id * 7919) % 10 == 3; }},
        {"no row", true, [](std::int64_t) { return false; }},
        {"every third row, long rows, no index", false, [](std::int64_t id) { return id % 3 == 0; }},
        {"a run, long rows, no index", false, [](std::int64_t id) { return id > 1500 && id <= 4500; }},
    };
    // Binary mode keeps the bytes untranslated, so comparing two of these vectors compares the
    // files exactly.
    auto file_bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> rows;
        // 7919 shares no factor with 6000, so (id * 7919) % ROWS gives each id a different number
        // and the keys of b come out of id order: ids 1, 2, 3 and 4 give 1919, 3838, 5757 and
        // 1676.
        for (std::int64_t id = 1; id <= ROWS; ++id) {
            // Every 97th row of an unindexed table is long enough for an overflow chain.
            std::string b = !c.indexed && id % 97 == 0 ? std::string(6000, static_cast<char>('a' + id % 26))
                                                       : fmt::format("a prefix shared by all {:06}", (id * 7919) % ROWS);
            // The 120 characters in d widen each record, so the rows spread over more leaves. With
            // id % 7 in c, the index ica has only seven leading values and depends on a to tell
            // its keys apart.
            rows.push_back(Row{I(id), T(std::move(b)), I(id % 7), T(std::string(120, 'x'))});
        }
        // Both databases are built by the same steps, because the byte comparison at the end means
        // something only if the two start out alike.
        StoredDb batch, one_by_one;
        for (StoredDb* db : {&batch, &one_by_one}) {
            db->table("t", "a:int,b:text,c:int,d:text");
            if (c.indexed) {
                db->index("t", "ia", {"a"}, true);
                db->index("t", "ib", {"b"});
                db->index("t", "ica", {"c", "a"});
            }
            ASSERT_TRUE(rewrite_table_rows(db->st(), "t", rows));
            db->reopen();
        }
        std::vector<std::int64_t> ids;
        std::vector<const Row*> gone;
        for (std::int64_t id = 1; id <= ROWS; ++id) {
            if (!c.gone(id)) continue;
            ids.push_back(id);
            // The list points into rows, so rows must not grow or be reordered while it is in use.
            // Row id sits at index id - 1, and ids[i] and gone[i] describe the same row.
            gone.push_back(&rows[static_cast<std::size_t>(id - 1)]);
        }
        const std::vector<char> before = file_bytes(batch.path);
        ASSERT_TRUE(delete_stored_rows(batch.st(), "t", ids, gone));
        // The uncommitted deletes are thrown away before the reopen, so the batch that counts,
        // below, starts from the same contents as the other database.
        ASSERT_TRUE(batch.pager().discard_uncommitted());
        batch.reopen();
        EXPECT_TRUE(file_bytes(batch.path) == before) << "a rolled back batch changed the file";

        ASSERT_TRUE(delete_stored_rows(batch.st(), "t", ids, gone));
        for (std::size_t i = 0; i < ids.size(); ++i)
            ASSERT_TRUE(delete_stored_row(one_by_one.st(), "t", ids[i], *gone[i]));
        for (StoredDb* db : {&batch, &one_by_one}) {
            db->reopen();
            EXPECT_EQ(db->check(), "");
        }
        EXPECT_EQ(table_ids(batch, "t").size(), static_cast<std::size_t>(ROWS) - ids.size());
        EXPECT_EQ(stored_index_keys(batch, "t"), sorted_index_keys(batch, "t"));
        // Both databases are closed before their files are read, so the comparison does not depend
        // on what an open one still holds in memory.
        batch.close();
        one_by_one.close();
        EXPECT_TRUE(file_bytes(batch.path) == file_bytes(one_by_one.path));
    }
}

// ---------------------------------------------------------------------------
// Moved roots reach the catalog tree

TEST(StoredRows, SplitRootsAreInTheCacheAndTheCatalogTreeAfterReopen) {
    StoredDb db;
    db.table("t", "a:int,b:text");
    db.index("t", "ib", {"b"}, true);
    // Kept to prove later that both roots have moved. If 400 rows still fitted under the first
    // roots, comparing the cached roots with the stored ones would show nothing, which is why the
    // two ASSERT_NE checks come first.
    const std::uint64_t row_root = db.st().catalog.at("t").root;
    const std::uint64_t index_root = db.st().catalog.at("t").indexes[0].root;
    for (std::int64_t id = 1; id <= 400; ++id)
        ASSERT_TRUE(put(db, "t", id, {I(id), T(std::string(60, 'a') + std::to_string(id))}));
    const CatalogEntry cached = db.st().catalog.at("t");
    ASSERT_NE(cached.root, row_root);
    ASSERT_NE(cached.indexes[0].root, index_root);
    CatalogEntry stored = db.stored_entry("t");
    EXPECT_EQ(stored.root, cached.root);
    EXPECT_EQ(stored.indexes[0].root, cached.indexes[0].root);

    db.reopen();
    EXPECT_EQ(db.check(), "");
    EXPECT_EQ(scan(db, "t", "b").size(), 400u);
    EXPECT_EQ(table_ids(db, "t").size(), 400u);
    // The text repeats that of row 17, so the reopened unique index has to find it among 400 keys
    // that share their first 60 characters.
    auto dup = put(db, "t", 401, {I(0), T(std::string(60, 'a') + "17")});
    ASSERT_FALSE(dup);
    // rfind with position 0 can match only at the very start, so this tests the beginning of the
    // message and leaves out the long key after it.
    EXPECT_EQ(dup.error().message.rfind("unique constraint violated", 0), 0u);
}

TEST(StoredRows, StoreRowReplacesAnExistingRecord) {
    StoredDb db;
    db.table("t", "a:int");
    ASSERT_TRUE(store_row(db.st(), "t", rowid_key(3), {I(1)}));
    // The second write under key 3 takes the place of the first. The lookup must give the later
    // value, and the cursor must list the id once.
    ASSERT_TRUE(store_row(db.st(), "t", rowid_key(3), {I(2)}));
    auto row = fetch_row(db.st(), "t", I(3));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, Row{I(2)});
    EXPECT_EQ(table_ids(db, "t"), (std::vector<std::int64_t>{3}));
}

TEST(StoredRows, RowsOfTheWrongWidthAreRefused) {
    StoredDb db;
    db.table("t", "a:int,b:int");
    // store_row does not hold the row against the table's columns, so a row of one value can be
    // planted in a table of two. The width is checked on reading, by the lookup and by the cursor
    // alike.
    ASSERT_TRUE(store_row(db.st(), "t", rowid_key(4), {I(1)}));
    auto fetched = fetch_row(db.st(), "t", I(4));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), Error::storage("row 4 of table 't' has 1 values, expected 2"));
    auto cursor = open_table_cursor(db.st(), "t");
    ASSERT_TRUE(cursor);
    auto next = next_table_row(*cursor);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), Error::storage("row 4 of table 't' has 1 values, expected 2"));
}

// The record buffer the storage reuses from row to row: one long row, stored or set by an
// update, does not leave the storage holding a buffer its size for as long as it is open.
TEST(StoredRows, ARecordBufferGrownByOneLongRowIsGivenBack) {
    StoredDb db;
    db.table("t", "a:int,b:text");
    const std::string big(1 << 20, 'x');
    // A reference and not a copy, since the capacity has to be read from the live buffer after
    // each write.
    const Bytes& record = db.st().row_scratch.record;
    ASSERT_TRUE(store_row(db.st(), "t", rowid_key(1), {I(1), T("short")}));
    ASSERT_TRUE(store_row(db.st(), "t", rowid_key(2), {I(2), T(big)}));
    // The text has 1 << 20 = 1048576 characters. Clearing a buffer need not shrink its capacity,
    // so the check looks at capacity and not at size.
    EXPECT_LE(record.capacity(), RowWriteScratch::KEPT_RECORD_BYTES);
    ASSERT_TRUE(update_stored_row(db.st(), "t", 1, {I(1), T("short")}, {I(1), T(big)}));
    EXPECT_LE(record.capacity(), RowWriteScratch::KEPT_RECORD_BYTES);
    // Both rows now hold the long text, one from the insert and one from the update, and giving up
    // the buffer must not have cut either short.
    for (std::int64_t id : {1, 2}) {
        auto row = fetch_row(db.st(), "t", I(id));
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(**row, (Row{I(id), T(big)}));
    }
}

// ---------------------------------------------------------------------------
// Reading stored tables and indexes

TEST(StoredScan, EmptyTableCursorEndsAtOnceAndOverflowRowsComeBackWhole) {
    StoredDb db;
    db.table("t", "a:int,b:text");
    auto cursor = open_table_cursor(db.st(), "t");
    ASSERT_TRUE(cursor);
    auto none = next_table_row(*cursor);
    // An empty table is a success without a row, whereas an unknown table already fails when the
    // cursor is opened.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(open_table_cursor(db.st(), "x").error().message, "table 'x' not found");

    const std::string big(9000, 'q');
    ASSERT_TRUE(store_row(db.st(), "t", rowid_key(1), {I(1), T(big)}));
    ASSERT_TRUE(store_row(db.st(), "t", rowid_key(2), {I(2), T("small")}));
    db.reopen();
    auto c = open_table_cursor(db.st(), "t");
    ASSERT_TRUE(c);
    auto r1 = next_table_row(*c);
    ASSERT_TRUE(r1 && *r1);
    EXPECT_EQ((*r1)->key, I(1));
    EXPECT_EQ((*r1)->row, (Row{I(1), T(big)}));
    auto r2 = next_table_row(*c);
    ASSERT_TRUE(r2 && *r2);
    EXPECT_EQ((*r2)->row, (Row{I(2), T("small")}));
    // After the last row the cursor reports the end just as it does for an empty table, with a
    // success that holds no row.
    auto end = next_table_row(*c);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST(StoredScan, RangesOverASingleColumnIndex) {
    StoredDb db;
    db.table("t", "a:int,b:int");
    db.index("t", "ia", {"a"});
    const std::vector<std::pair<std::int64_t, std::int64_t>> rows = {{10, 1}, {11, 2}, {12, 2}, {13, 3}, {14, 0}};
    // A 0 in the list stands for NULL, so row 14 gets no entry and is absent even from the
    // unbounded scan.
    for (auto [id, a] : rows) ASSERT_TRUE(put(db, "t", id, {a == 0 ? Value::null() : I(a), I(0)}));
    struct Case {
        Bound lower, upper;
        std::vector<std::int64_t> ids;
    };
    // Rows 11 and 12 share the value 2, so an excluded lower bound of 2 has to pass over both and
    // an included one has to keep both. A lower bound of 7 with an upper bound of 3 gives an empty
    // list, not an error.
    const std::vector<Case> cases = {
        {Bound::excluded(I(2)), Bound::included(I(3)), {13}},
        {Bound::included(I(2)), Bound::excluded(I(3)), {11, 12}},
        {Bound::unbounded(), Bound::unbounded(), {10, 11, 12, 13}},
        {Bound::included(I(7)), Bound::included(I(3)), {}},
        {Bound::unbounded(), Bound::excluded(I(2)), {10}},
        {Bound::excluded(I(3)), Bound::unbounded(), {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scan(db, "t", "a", cases[i].lower, cases[i].upper), cases[i].ids);
    }
    // Column b exists but no index starts with it, and the scan reports that instead of reading
    // the table.
    auto second = scan_stored_index(db.st(), "t", "b", Bound::unbounded(), Bound::unbounded());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), Error::execution("no index on 't.b'"));
}

TEST(StoredScan, LowerBoundsOnTheFirstOfTwoColumns) {
    StoredDb db;
    db.table("t", "a:int,f:bool,c:int");
    db.index("t", "iaf", {"a", "f"});
    db.index("t", "iac", {"a", "c"});
    ASSERT_TRUE(put(db, "t", 1, {I(5), B(true), I(1)}));
    ASSERT_TRUE(put(db, "t", 2, {I(5), B(false), I(2)}));
    ASSERT_TRUE(put(db, "t", 3, {I(6), B(true), I(3)}));
    ASSERT_TRUE(put(db, "t", 4, {I(4), B(true), I(4)}));
    // The first index in catalog order that starts with the column serves the scan.
    EXPECT_EQ(scan(db, "t", "a", Bound::included(I(5))), (std::vector<std::int64_t>{2, 1, 3}));
    // In iaf false sorts before true, so row 2 comes ahead of row 1. The index iac would order the
    // two by c, 1 then 2, and give {1, 2}, so the result also shows which index was used.
    EXPECT_EQ(scan(db, "t", "a", Bound::included(I(5)), Bound::included(I(5))), (std::vector<std::int64_t>{2, 1}));
    // The bound names only the first column, so it has to pass over each key that begins with 5,
    // whatever f holds; passing over only one of them would let row 1 or row 2 in.
    EXPECT_EQ(scan(db, "t", "a", Bound::excluded(I(5))), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(scan(db, "t", "a", Bound::excluded(I(4)), Bound::excluded(I(6))), (std::vector<std::int64_t>{2, 1}));
}

// The rows an index names, fetched in one ascending walk of the row tree, are the rows one
// lookup per id gives, in the order of the ids: ascending, descending, repeated, spread over
// every leaf, shuffled, records in overflow chains; rows already in the output stay first.
TEST(StoredScan, IndexedRowsFetchedInOneWalkAreTheRowsOfOneLookupEach) {
    StoredDb db;
    db.table("t", "a:int,b:text");
    for (std::int64_t id = 1; id <= 3000; ++id) {
        // Ids 500, 1000 and so on up to 3000 get 9000 characters each, from 'b' to 'g', so a
        // record put together from the wrong chain would show as the wrong letter.
        std::string text = id % 500 == 0 ? std::string(9000, static_cast<char>('a' + id / 500)) : fmt::format("row {}", id);
        ASSERT_TRUE(put(db, "t", id, {I(id % 11), T(std::move(text))}));
    }
    db.reopen();  // cold: every leaf comes from the file
    std::vector<std::int64_t> ascending, descending, spread;
    for (std::int64_t id = 1; id <= 3000; ++id) ascending.push_back(id);
    descending.assign(ascending.rbegin(), ascending.rend());
    // Steps of 97 give 31 ids, from 1 to 2911, with wide gaps between them.
    for (std::int64_t id = 1; id <= 3000; id += 97) spread.push_back(id);
    std::vector<std::int64_t> shuffled = spread;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(11));
    const std::vector<std::pair<const char*, std::vector<std::int64_t>>> cases = {
        {"ascending", ascending},
        {"descending", descending},
        {"repeated", {5, 5, 9, 9, 9, 2, 5, 3000, 3000}},
        {"spread over every leaf", spread},
        {"shuffled", shuffled},
        {"overflow records", {2500, 500, 501, 1000, 499}},
        {"one", {1234}},
        {"none", {}},
    };
    for (const auto& [name, ids] : cases) {
        SCOPED_TRACE(name);
        // Both lists begin with a row that is already there, so a fetch that cleared the output or
        // wrote from its start would be caught.
        std::vector<Row> want = {{T("before")}};
        for (std::int64_t id : ids) {
            auto row = fetch_row(db.st(), "t", I(id));
            ASSERT_TRUE(row && *row);
            want.push_back(std::move(**row));
        }
        std::vector<Row> got = {{T("before")}};
        // The table has no index called ia. The ids are handed over directly and the fetch
        // succeeds without one; the name turns up in the error for a row that is not found.
        auto r = fetch_indexed_rows(db.st(), "t", "ia", ids, got);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(got, want);
    }
}

// A row an index names that the row tree does not hold is damage, wherever the ascending walk
// meets it: the first such id in the order given is named, and the output keeps only what it
// held before.
TEST(StoredScan, IndexedRowMissingFromTheTableIsDamage) {
    StoredDb db;
    db.table("t", "a:int,b:text");
    for (std::int64_t id = 1; id <= 2000; ++id) ASSERT_TRUE(put(db, "t", id, {I(id), T(fmt::format("row {}", id))}));
    // The id named is the first absent one in the list, not the smallest: in {7, 9999, 3, 8888} an
    // ascending walk reaches 8888 before 9999, yet 9999 stands earlier in the list and is
    // reported. In {2000, 9999, 0} the walk would meet 0 first, and again 9999 is named.
    const std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> cases = {
        {{7, 9999, 3, 8888}, 9999},
        {{8888, 3, 9999}, 8888},
        {{2000, 9999, 0}, 9999},
        {{0, 1, 2}, 0},
        {{-5}, -5},
        {{4, 4, 2001, 2001}, 2001},
    };
    for (const auto& [ids, named] : cases) {
        SCOPED_TRACE(named);
        std::vector<Row> out = {{T("before")}};
        auto r = fetch_indexed_rows(db.st(), "t", "ia", ids, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::storage(fmt::format(
                                 "index 'ia' of table 't' names row {} that the table does not hold", named)));
        // Ids such as 7 and 3 do exist, but their rows must not stay in the output once another id
        // of the same list has failed.
        EXPECT_EQ(out, (std::vector<Row>{{T("before")}}));
    }
}

}  // namespace
}  // namespace quorlix
