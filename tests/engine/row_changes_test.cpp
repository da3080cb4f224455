#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/bulk_writes.h"
#include "engine/row_changes.h"
#include "engine/stored_rows.h"
#include "engine/stored_scan.h"
#include "storage/bptree.h"
#include "support/stored_db.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::StoredDb;

using namespace testing;

RowChange appended(std::int64_t first, std::uint64_t count) { return {RowChange::Appended{first, count}}; }
RowChange updated(Row before, Row after, std::int64_t id) { return {RowChange::Updated{std::move(before), std::move(after), id}}; }
RowChange deleted(Row before, std::int64_t id) { return {RowChange::Deleted{std::move(before), id}}; }

Row row_of(std::int64_t a) { return {I(a), T("r" + std::to_string(a))}; }

// A table t(a INT unique, b TEXT indexed) stored with rows a = 1..n under ids 1..n, and the
// same rows in memory.
struct Fixture {
    StoredDb db;
    std::vector<Row> rows;
    std::vector<std::int64_t> ids;
    std::int64_t n;

    // Without `index_b`, b may hold texts too long for an index key.
    explicit Fixture(std::int64_t n, bool index_b = true) : n(n) {
        db.table("t", "a:int,b:text");
        db.index("t", "u", {"a"}, true);
        if (index_b) db.index("t", "ib", {"b"});
        for (std::int64_t i = 1; i <= n; ++i) {
            rows.push_back(row_of(i));
            ids.push_back(i);
        }
        auto r = rewrite_table_rows(db.st(), "t", rows);
        EXPECT_TRUE(r) << r.error().display();
    }

    void add(std::int64_t id, Row row) {
        ids.push_back(id);
        rows.push_back(std::move(row));
    }
    void remove(std::int64_t id) {
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id) {
                ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
                rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
    }
    Result<bool> apply(const std::vector<RowChange>& changes) {
        return apply_row_changes(db.st(), "t", changes, rows, ids);
    }
    // Stored rows by id.
    std::vector<std::pair<std::int64_t, Row>> stored() {
        std::vector<std::pair<std::int64_t, Row>> out;
        auto c = open_table_cursor(db.st(), "t");
        EXPECT_TRUE(c);
        for (;;) {
            auto r = next_table_row(*c);
            EXPECT_TRUE(r);
            if (!r || !*r) break;
            out.emplace_back((*r)->key.as_int(), (*r)->row);
        }
        return out;
    }
    std::vector<std::pair<std::int64_t, Row>> memory() {
        std::vector<std::pair<std::int64_t, Row>> out;
        for (std::size_t i = 0; i < ids.size(); ++i) out.emplace_back(ids[i], rows[i]);
        return out;
    }
    // Both indexes hold exactly the stored rows' entries.
    void expect_indexes_match() {
        auto all = stored();
        auto a = scan_stored_index(db.st(), "t", "a", Bound::unbounded(), Bound::unbounded());
        auto b = scan_stored_index(db.st(), "t", "b", Bound::unbounded(), Bound::unbounded());
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->size(), all.size());
        EXPECT_EQ(b->size(), all.size());
        for (std::int64_t id : *a) {
            auto row = fetch_row(db.st(), "t", I(id));
            ASSERT_TRUE(row && *row) << "index entry for missing row " << id;
        }
        EXPECT_EQ(db.check(), "");
    }
    // Every index tree holds exactly the key bytes the stored rows encode to: an entry left
    // under a value that merely compares equal to the row's (1 and 1.0) is a fault too.
    void expect_index_bytes_match() {
        const CatalogEntry& entry = db.st().catalog.at("t");
        const auto all = stored();
        for (const IndexCatalogEntry& ix : entry.indexes) {
            SCOPED_TRACE(ix.name);
            std::vector<Bytes> want;
            for (const auto& [id, row] : all) {
                Bytes k;
                if (!append_index_key_values(row, ix.positions, k)) continue;
                encode_key_component(I(id), k);
                want.push_back(std::move(k));
            }
            // Byte order, compared as views: g++ 12 misreads std::sort's inlined vector
            // comparison as an unbounded memcmp.
            std::sort(want.begin(), want.end(), [](const Bytes& a, const Bytes& b) {
                return std::string_view(reinterpret_cast<const char*>(a.data()), a.size()) <
                       std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
            });
            std::vector<Bytes> have;
            auto c = btree_seek(db.pager(), ix.root, std::nullopt);
            ASSERT_TRUE(c);
            Bytes k, v;
            for (;;) {
                auto more = c->next_into(db.pager(), k, v);
                ASSERT_TRUE(more);
                if (!*more) break;
                have.push_back(k);
            }
            EXPECT_EQ(have, want);
        }
        EXPECT_EQ(db.check(), "");
    }
    // Stored rows and index bytes agree with memory, also after a commit and a reopen.
    void expect_stored_as_memory() {
        EXPECT_EQ(stored(), memory());
        expect_index_bytes_match();
        db.reopen();
        EXPECT_EQ(stored(), memory());
        expect_index_bytes_match();
    }
    // Nothing becomes dirty: a commit then appends nothing to the log.
    void expect_nothing_written(const std::vector<RowChange>& changes) {
        ASSERT_TRUE(db.pager().commit());
        const auto wal = db.pager().wal_size();
        const auto before = stored();
        const CatalogEntry entry = db.st().catalog.at("t");
        auto r = apply(changes);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_FALSE(*r);
        ASSERT_TRUE(db.pager().commit());
        EXPECT_EQ(db.pager().wal_size(), wal);
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(db.st().catalog.at("t").next_rowid, entry.next_rowid);
    }
    // Declined after writing some rows: the rewrite from memory that follows leaves the same
    // pages as a rewrite of a table nothing was written to.
    void expect_declined_as_if_unwritten(const std::vector<RowChange>& changes) {
        Fixture untouched(n, db.st().catalog.at("t").indexes.size() > 1);
        auto r = apply(changes);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_FALSE(*r);
        ASSERT_TRUE(rewrite_table_rows(db.st(), "t", rows));
        ASSERT_TRUE(rewrite_table_rows(untouched.db.st(), "t", rows));
        expect_same_pages(db, untouched.db);
    }
    static std::vector<PageImage> pages(StoredDb& s) {
        EXPECT_TRUE(s.pager().commit());
        std::vector<PageImage> out;
        for (std::uint64_t p = 1; p < s.pager().page_count(); ++p) {
            auto cp = s.pager().get_page(p);
            EXPECT_TRUE(cp);
            if (cp) out.push_back(*(*cp)->image);
        }
        return out;
    }
    static void expect_same_pages(StoredDb& a, StoredDb& b) {
        const auto pa = pages(a), pb = pages(b);
        ASSERT_EQ(pa.size(), pb.size());
        for (std::size_t i = 0; i < pa.size(); ++i) EXPECT_TRUE(pa[i] == pb[i]) << "page " << i + 1;
        EXPECT_EQ(a.pager().free_list_head(), b.pager().free_list_head());
        EXPECT_EQ(a.pager().catalog_root(), b.pager().catalog_root());
        EXPECT_EQ(a.db->storage->catalog.at("t").root, b.db->storage->catalog.at("t").root);
        EXPECT_EQ(a.check(), "");
    }
};

TEST(ApplyRowChanges, AppendsContinueTheStoredNumbering) {
    Fixture f(10);
    f.add(11, row_of(11));
    f.add(12, row_of(12));
    auto r = f.apply({appended(11, 2)});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(f.stored(), f.memory());
    EXPECT_EQ(f.db.st().catalog.at("t").next_rowid, 13u);
    f.expect_indexes_match();
}

TEST(ApplyRowChanges, AppendsAfterARenumberedTableAreDeclined) {
    Fixture f(7);
    f.add(11, row_of(11));
    f.add(12, row_of(12));
    f.expect_nothing_written({appended(11, 2)});
}

TEST(ApplyRowChanges, RowsAppendedThenDeletedAreSkipped) {
    Fixture f(10);
    for (std::int64_t id : {11, 12, 13}) f.add(id, row_of(id));
    f.remove(12);
    auto r = f.apply({appended(11, 3), deleted(row_of(12), 12)});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(f.stored(), f.memory());
    EXPECT_EQ(f.db.st().catalog.at("t").next_rowid, 14u);
    f.expect_indexes_match();
}

TEST(ApplyRowChanges, UpdatesAndDeletesOfStoredRowsOneByOne) {
    Fixture f(10);
    f.rows[2] = {I(30), T("thirty")};
    f.remove(5);
    f.add(11, {I(5), T("five again")});
    auto r = f.apply({updated(row_of(3), {I(30), T("thirty")}, 3), deleted(row_of(5), 5), appended(11, 1)});
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().display());
    EXPECT_EQ(f.stored(), f.memory());
    f.expect_indexes_match();
    f.db.reopen();
    EXPECT_EQ(f.stored(), f.memory());
    f.expect_indexes_match();
}

TEST(ApplyRowChanges, ChangesThatDoNotMatchTheStoredRowsAreDeclined) {
    struct Case {
        const char* name;
        std::vector<RowChange> changes;
    };
    const std::vector<Case> cases = {
        {"row not stored", {deleted(row_of(40), 40)}},
        {"before has another width", {deleted({I(2)}, 2)}},
        {"same row changed twice", {updated(row_of(4), row_of(40), 4), updated(row_of(40), row_of(41), 4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(5);
        f.expect_nothing_written(c.changes);
    }
    // A change that is written as it is checked comes first: the decline finds it stored.
    Fixture f(5);
    f.expect_declined_as_if_unwritten(
        {updated(row_of(1), row_of(100), 1), updated({I(2), T("other")}, row_of(200), 2)});
    // Every stored row of a one-leaf table deleted before the missing one: an emptied root
    // would be taken over by the rewrite instead of freed.
    Fixture two(2);
    two.expect_declined_as_if_unwritten({deleted(row_of(1), 1), deleted(row_of(2), 2), deleted(row_of(3), 3)});
}

TEST(ApplyRowChanges, SameValuesTwiceApply) {
    Fixture f(5);
    auto r = f.apply({updated(row_of(4), row_of(4), 4), updated(row_of(4), row_of(4), 4)});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(f.stored(), f.memory());
    f.expect_indexes_match();
}

TEST(ApplyRowChanges, CountersFollowTheLastAppendedId) {
    Fixture f(10);  // hint 1035
    f.db.st().catalog.at("t").next_rowid = 1034;
    for (std::int64_t id : {1034, 1035, 1036}) f.add(id, row_of(id));
    auto r = f.apply({appended(1034, 3)});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(f.db.st().catalog.at("t").next_rowid, 1037u);
    EXPECT_EQ(f.db.st().catalog.at("t").rowid_hint, 2061u);
    EXPECT_EQ(f.db.stored_entry("t").rowid_hint, 2061u);
}

TEST(ApplyRowChanges, StaleAppendsStillMoveTheCounter) {
    Fixture f(12);
    f.rows[2] = row_of(33);
    auto r = f.apply({appended(13, 7), updated(row_of(3), row_of(33), 3)});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(f.stored(), f.memory());
    EXPECT_EQ(f.db.st().catalog.at("t").next_rowid, 20u);
}

TEST(ApplyRowChanges, TrivialAndMalformedCalls) {
    Fixture f(3);
    ASSERT_TRUE(f.db.pager().commit());
    const auto wal = f.db.pager().wal_size();
    auto empty = f.apply({});
    ASSERT_TRUE(empty && *empty);
    auto uneven = apply_row_changes(f.db.st(), "t", std::vector<RowChange>{deleted(row_of(1), 1)}, f.rows,
                                    std::vector<std::int64_t>{1});
    ASSERT_TRUE(uneven);
    EXPECT_FALSE(*uneven);
    auto missing = apply_row_changes(f.db.st(), "nope", std::vector<RowChange>{deleted(row_of(1), 1)}, {}, {});
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(f.db.pager().commit());
    EXPECT_EQ(f.db.pager().wal_size(), wal);
}

TEST(ApplyRowChanges, AUniqueViolationFailsAndTheRewriteRepairs) {
    Fixture f(5);
    // Memory accepted the key because row 2 was deleted first; storage sees the insert first.
    f.add(6, {I(2), T("new two")});
    f.remove(2);
    auto r = f.apply({appended(6, 1), deleted(row_of(2), 2)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::execution("unique constraint violated: duplicate key [Int(2)]"));
    // The row went in before its index entries failed.
    auto six = fetch_row(f.db.st(), "t", I(6));
    ASSERT_TRUE(six && *six);

    ASSERT_TRUE(rewrite_table_rows(f.db.st(), "t", f.rows));
    f.db.reopen();
    std::vector<std::pair<std::int64_t, Row>> renumbered;
    for (std::size_t i = 0; i < f.rows.size(); ++i) renumbered.emplace_back(static_cast<std::int64_t>(i) + 1, f.rows[i]);
    EXPECT_EQ(f.stored(), renumbered);
    f.expect_indexes_match();
}

// An entry stays put only when its key bytes are the same: a value that compares equal but
// encodes differently (3 and 3.0, a text in another case under a case-blind order) moves.
TEST(ApplyRowChanges, UpdatesMoveTheIndexEntriesWhoseKeyBytesChange) {
    struct Case {
        const char* name;
        Row after;  // of row 3, stored as row_of(3)
    };
    const std::vector<Case> cases = {
        {"no indexed value changes", row_of(3)},
        {"the non-unique key changes", {I(3), T("other")}},
        {"the unique key changes", {I(3333), T("r3")}},
        {"both keys change", {I(3333), T("other")}},
        {"an equal float replaces the int", {F(3.0), T("r3")}},
        {"the text changes case", {I(3), T("R3")}},
        {"a key becomes NULL", {Value(), T("r3")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(300);
        f.rows[2] = c.after;
        auto r = f.apply({updated(row_of(3), c.after, 3)});
        ASSERT_TRUE(r && *r) << (r ? "" : r.error().display());
        f.expect_stored_as_memory();
        // And back: a NULL key gets its entry again.
        f.rows[2] = row_of(3);
        r = f.apply({updated(c.after, row_of(3), 3)});
        ASSERT_TRUE(r && *r) << (r ? "" : r.error().display());
        f.expect_stored_as_memory();
    }
}

// A stored row is what a change expects when its decoded values compare equal to the change's
// before image, whether or not the bytes are the before image's own encoding; a record that
// does not decode fails even when memory holds the same bytes. Deletions and updates check
// alike.
TEST(ApplyRowChanges, StoredRowsAreMatchedAsDecodedValuesNotAsBytes) {
    const std::string bad_text = "r\xff";
    struct Case {
        const char* name;
        Row stored;  // row 3 as stored
        Row before;  // row 3 as the change expects it
        std::optional<bool> applied;  // nothing: fails as decoding the stored record fails
    };
    const std::vector<Case> cases = {
        {"the same values", row_of(3), row_of(3), true},
        {"a float of the same number for the int", row_of(3), {F(3.0), T("r3")}, false},
        {"a uuid of the same bytes for the text", row_of(3), {I(3), Value::uuid("r3")}, true},
        {"a text in another case", row_of(3), {I(3), T("R3")}, false},
        {"a value short", row_of(3), {I(3)}, false},
        {"a text that is not UTF-8", {I(3), T(bad_text)}, {I(3), T(bad_text)}, std::nullopt},
    };
    for (const Case& c : cases) {
        for (bool deleting : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, deleting ? "deleted" : "updated"));
            Fixture f(5, false);
            f.rows[2] = c.stored;
            ASSERT_TRUE(rewrite_table_rows(f.db.st(), "t", f.rows));
            const Row after = {I(3), T("after")};
            if (deleting) f.remove(3);
            else f.rows[2] = after;
            auto r = f.apply({deleting ? deleted(c.before, 3) : updated(c.before, after, 3)});
            if (!c.applied) {
                Bytes record;
                ASSERT_TRUE(encode_row(c.stored, record));
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error(), decode_row(record).error());
                continue;
            }
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, *c.applied);
            if (*r) {
                EXPECT_EQ(f.stored(), f.memory());
            }
        }
    }
}

// Updates that move no unique key are written in row id order; whatever order they came in,
// the trees end as memory is.
TEST(ApplyRowChanges, ScatteredUpdatesEndAsMemory) {
    Fixture f(3000);
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= 3000; id += 7) ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(5));
    std::vector<RowChange> changes;
    for (std::int64_t id : ids) {
        Row after = {I(id), T(fmt::format("moved {}", id % 13))};
        changes.push_back(updated(row_of(id), after, id));
        f.rows[static_cast<std::size_t>(id - 1)] = std::move(after);
    }
    auto r = f.apply(changes);
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().display());
    f.expect_stored_as_memory();
}

// A mismatch at either end of the write order, or at an append written after the updates,
// still declines the whole set; rows written before it was met leave no trace once the table
// is rewritten.
TEST(ApplyRowChanges, AMismatchAtEitherEndOfTheWriteOrderDeclinesEveryChange) {
    struct Case {
        const char* name;
        std::int64_t wrong_id;  // the update whose before differs from the stored row, or 0
        bool stale_append;      // an append of an id that is already stored
    };
    const std::vector<Case> cases = {
        {"first written update", 1, false},
        {"last written update", 2997, false},
        {"append after the updates", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(3000);
        std::vector<RowChange> changes;
        for (std::int64_t id = 2997; id >= 1; id -= 7) {
            Row before = id == c.wrong_id ? Row{I(id), T("other")} : row_of(id);
            changes.push_back(updated(std::move(before), {I(id), T("moved")}, id));
        }
        if (c.stale_append) {
            // Rows in memory under a stored id: the stored numbering is not what the append
            // was recorded against.
            f.db.st().catalog.at("t").next_rowid = 3000;
            changes.push_back(appended(3000, 1));
        }
        if (c.wrong_id == 1) f.expect_nothing_written(changes);
        else f.expect_declined_as_if_unwritten(changes);
    }
}

// Row 5 gives up its unique key before row 2 takes it: written in row id order, row 2's
// entry would meet row 5's and fail. Updates that move unique keys keep their order.
TEST(ApplyRowChanges, AUniqueKeyHandedOnIsWrittenInTheOrderItHappened) {
    Fixture f(10);
    f.rows[4] = {I(50), T("r5")};
    f.rows[1] = {I(5), T("r2")};
    auto r = f.apply({updated(row_of(5), f.rows[4], 5), updated(row_of(2), f.rows[1], 2)});
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().display());
    f.expect_stored_as_memory();
}

// Deletions of many rows go leaf by leaf through every tree: runs inside one leaf, runs
// across leaves, scattered rows and every row.
TEST(ApplyRowChanges, ManyDeletionsEndAsMemory) {
    struct Case {
        const char* name;
        std::int64_t from, to, step;
    };
    const std::vector<Case> cases = {
        {"every third row", 1, 3000, 3},
        {"a run across many leaves", 700, 2400, 1},
        {"a few rows", 1500, 1504, 1},
        {"every row", 1, 3000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(3000);
        std::vector<RowChange> changes;
        for (std::int64_t id = c.from; id <= c.to; id += c.step) {
            changes.push_back(deleted(row_of(id), id));
            f.remove(id);
        }
        auto r = f.apply(changes);
        ASSERT_TRUE(r && *r) << (r ? "" : r.error().display());
        f.expect_stored_as_memory();
        // The emptied leaves take rows again.
        const std::int64_t next = static_cast<std::int64_t>(f.db.st().catalog.at("t").next_rowid);
        f.add(next, row_of(c.from));
        r = f.apply({appended(next, 1)});
        ASSERT_TRUE(r && *r) << (r ? "" : r.error().display());
        f.expect_stored_as_memory();
    }
}

// Rows checked and written in one visit of their leaf, and the fallback to the separate
// checks and writes wherever an edit does not fit its leaf, leave every page as the checks
// followed by update_stored_row or delete_stored_rows in row id order leave it.
TEST(ApplyRowChanges, RowsWrittenAsTheyAreCheckedLeaveThePagesTheOneByOneWritesLeave) {
    const std::string big(2500, 'x');
    auto grown = [](std::int64_t id) { return Row{I(id), T(std::string(200, 'g') + std::to_string(id % 5))}; };
    struct Step {
        std::vector<std::int64_t> ids;
        std::function<std::optional<Row>(std::int64_t)> after;  // nothing: the row is deleted
    };
    struct Case {
        const char* name;
        std::int64_t rows;
        std::vector<Step> steps;
        bool index_b = true;  // off where b holds overflow values, too long for an index key
    };
    auto every = [](std::int64_t from, std::int64_t to, std::int64_t step) {
        std::vector<std::int64_t> out;
        for (std::int64_t id = from; id <= to; id += step) out.push_back(id);
        return out;
    };
    auto deleting = [](std::int64_t) { return std::optional<Row>(); };
    const std::vector<Case> cases = {
        {"updates moving a non-unique key", 3000,
         {{every(1, 3000, 7), [](std::int64_t id) { return std::optional<Row>(Row{I(id), T(fmt::format("k{}", id % 9))}); }}}},
        {"updates outgrowing their leaves", 3000, {{every(5, 3000, 4), [&](std::int64_t id) { return std::optional<Row>(grown(id)); }}}},
        {"updates to and from overflow values", 600,
         {{every(3, 600, 11), [&](std::int64_t id) { return std::optional<Row>(Row{I(id), T(big)}); }},
          {every(3, 600, 22), [](std::int64_t id) { return std::optional<Row>(row_of(id)); }}},
         false},
        {"every third row deleted", 3000, {{every(1, 3000, 3), deleting}}},
        {"a run of leaves emptied", 3000, {{every(400, 2600, 1), deleting}}},
        {"deletions among overflow values", 600,
         {{every(2, 600, 9), [&](std::int64_t id) { return std::optional<Row>(Row{I(id), T(big)}); }},
          {every(2, 600, 3), deleting}},
         false},
        {"every row of a one-leaf table", 5, {{every(1, 5, 1), deleting}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.rows, c.index_b), g(c.rows, c.index_b);
        for (const Step& step : c.steps) {
            std::vector<RowChange> changes;
            std::vector<std::int64_t> gone_ids;
            std::vector<const Row*> gone_rows;
            for (std::int64_t id : step.ids) {
                const Row before = f.rows[static_cast<std::size_t>(
                    std::find(f.ids.begin(), f.ids.end(), id) - f.ids.begin())];
                if (auto after = step.after(id)) {
                    changes.push_back(updated(before, *after, id));
                    for (Fixture* x : {&f, &g})
                        x->rows[static_cast<std::size_t>(std::find(x->ids.begin(), x->ids.end(), id) - x->ids.begin())] = *after;
                } else {
                    changes.push_back(deleted(before, id));
                    f.remove(id);
                    g.remove(id);
                }
            }
            // Changes come in any order; both sides write in row id order.
            std::vector<RowChange> shuffled = changes;
            std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(11));
            auto r = f.apply(shuffled);
            ASSERT_TRUE(r && *r) << (r ? "" : r.error().display());
            if (std::holds_alternative<RowChange::Deleted>(changes.front().change)) {
                for (const RowChange& ch : changes) {
                    const auto& del = std::get<RowChange::Deleted>(ch.change);
                    gone_ids.push_back(del.rowid);
                    gone_rows.push_back(&del.before);
                }
                ASSERT_TRUE(delete_stored_rows(g.db.st(), "t", gone_ids, gone_rows));
            } else {
                for (const RowChange& ch : changes) {
                    const auto& up = std::get<RowChange::Updated>(ch.change);
                    auto w = update_stored_row(g.db.st(), "t", up.rowid, up.before, up.after);
                    ASSERT_TRUE(w) << w.error().display();
                }
            }
            Fixture::expect_same_pages(f.db, g.db);
        }
        f.expect_stored_as_memory();
    }
}

}  // namespace
}  // namespace quorlix
