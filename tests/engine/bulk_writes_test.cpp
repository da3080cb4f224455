#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "storage/bptree.h"
#include "engine/bulk_writes.h"
#include "engine/stored_rows.h"
#include "engine/storage_ddl.h"
#include "engine/stored_scan.h"
#include "executor/sql_run.h"
#include "support/fault_vfs.h"
#include "support/stored_db.h"
#include "support/btree_check.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::StoredDb;

using namespace testing;

std::vector<std::int64_t> scan(StoredDb& db, const std::string& table, const std::string& column,
                               Bound lower = Bound::unbounded(), Bound upper = Bound::unbounded()) {
    auto ids = scan_stored_index(db.st(), table, column, lower, upper);
    EXPECT_TRUE(ids) << ids.error().display();
    return ids ? *ids : std::vector<std::int64_t>{};
}

std::vector<std::pair<std::int64_t, Row>> stored_rows(StoredDb& db, const std::string& table) {
    std::vector<std::pair<std::int64_t, Row>> out;
    auto cursor = open_table_cursor(db.st(), table);
    EXPECT_TRUE(cursor) << cursor.error().display();
    if (!cursor) return out;
    for (;;) {
        auto row = next_table_row(*cursor);
        EXPECT_TRUE(row) << row.error().display();
        if (!row || !*row) break;
        out.emplace_back((*row)->key.as_int(), std::move((*row)->row));
    }
    return out;
}

std::vector<std::int64_t> iota(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = from; i <= to; ++i) v.push_back(i);
    return v;
}

bool empty_tree(StoredDb& db, std::uint64_t root) {
    auto e = is_empty_tree(db.pager(), root);
    EXPECT_TRUE(e);
    return e && *e;
}

// ---------------------------------------------------------------------------
// Key arena

// The arena holds each key's values and keeps its row id aside: the order it sorts in, and the
// keys it hands out, must still be those of the whole stored keys' bytes. The fixture has equal
// values under ids that order differently as numbers and as unsigned bytes, texts that are
// byte prefixes of one another (with and without a zero byte), Int and Float keys that compare
// equal as values, a Null that gives no key; the arena is used again after a clear, as between indexes.
TEST(Arena, SortsAndHandsOutWholeStoredKeysThoughItHoldsOnlyTheValues) {
    const std::vector<Row> rows = {
        {T("ab"), I(1)},  {T("a"), I(2)},   {T("a"), I(2)},          {T(std::string("a\0", 2)), I(0)},
        {I(1), I(-3)},    {F(1.0), I(-3)},  {I(-1), I(kMax)},        {Value::null(), I(4)},
        {T(""), I(kMin)}, {T("a"), I(-1)},  {T(std::string("a\0b", 3)), F(-0.5)},
    };
    const std::vector<std::int64_t> ids = {7, -2, kMax, 0, 5, 4, 1, 3, kMin, 1LL << 40, -1};
    for (const std::vector<std::uint64_t>& positions : {std::vector<std::uint64_t>{0}, {0, 1}, {1, 0}}) {
        std::vector<Bytes> want;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Bytes k;
            if (!append_index_key_values(rows[i], positions, k)) continue;
            encode_key_component(Value::integer(ids[i]), k);
            want.push_back(std::move(k));
        }
        std::sort(want.begin(), want.end(), [](const Bytes& a, const Bytes& b) {
            const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
            return c != 0 ? c < 0 : a.size() < b.size();
        });

        IndexKeyArena arena;
        for (const std::vector<Row>* pass : {&rows, &rows}) {
            arena.clear();
            arena.reserve(*pass, positions);
            for (std::size_t i = 0; i < pass->size(); ++i) arena.add((*pass)[i], positions, ids[i], i);
            arena.sort();
            std::vector<Bytes> got;
            for (const auto& e : arena.entries()) {
                Bytes k;
                arena.key(e, k);
                EXPECT_TRUE(std::equal(arena.prefix(e).begin(), arena.prefix(e).end(), k.begin()));
                Bytes values;
                append_index_key_values(rows[e.row], positions, values);
                EXPECT_EQ(values.size(), e.prefix_len);
                got.push_back(std::move(k));
            }
            EXPECT_EQ(got, want) << "positions " << fmt::format("{}", positions);
        }
    }
}

// ---------------------------------------------------------------------------
// Rewrites

TEST(Rewrite, RenumbersRowsAndReplacesEveryTreeWithoutLeaks) {
    StoredDb db;
    db.table("t", "a:int,b:text");
    db.index("t", "ia", {"a"});
    db.index("t", "ib", {"b"}, true);
    ASSERT_TRUE(append_stored_rows(db.st(), "t", std::vector<Row>(300, Row{I(1), Value::null()})));
    const std::vector<Row> rows = {{I(9), T("nine")}, {I(2), T("two")}, {I(5), T("five")}};
    ASSERT_TRUE(rewrite_table_rows(db.st(), "t", rows));
    const CatalogEntry& e = db.st().catalog.at("t");
    EXPECT_EQ(e.next_rowid, 4u);
    EXPECT_EQ(e.rowid_hint, 1028u);
    EXPECT_EQ(db.stored_entry("t").rowid_hint, 1028u);
    EXPECT_EQ(db.stored_entry("t").root, e.root);
    EXPECT_EQ(stored_rows(db, "t"), (std::vector<std::pair<std::int64_t, Row>>{{1, rows[0]}, {2, rows[1]}, {3, rows[2]}}));
    EXPECT_EQ(scan(db, "t", "a"), (std::vector<std::int64_t>{2, 3, 1}));
    EXPECT_EQ(scan(db, "t", "b"), (std::vector<std::int64_t>{3, 1, 2}));
    EXPECT_EQ(db.check(), "");

    ASSERT_TRUE(rewrite_table_rows(db.st(), "t", {}));
    EXPECT_TRUE(empty_tree(db, e.root));
    for (const auto& ix : e.indexes) EXPECT_TRUE(empty_tree(db, ix.root));
    EXPECT_EQ(e.next_rowid, 1u);
    EXPECT_EQ(e.rowid_hint, 1025u);
    EXPECT_EQ(db.check(), "");
    db.reopen();
    EXPECT_EQ(db.check(), "");
    EXPECT_EQ(db.st().catalog.at("t").next_rowid, 1025u);
    EXPECT_EQ(rewrite_table_rows(db.st(), "x", {}).error().message, "table 'x' not found");
}

TEST(Rewrite, BuildingAFreshTableLeavesNoPageUnused) {
    StoredDb db;
    db.table("t", "a:int");
    db.index("t", "ia", {"a"});
    ASSERT_TRUE(build_table_storage(db.st(), "t", std::vector<Row>{{I(3)}, {I(1)}}));
    EXPECT_EQ(db.check(), "");
    EXPECT_EQ(scan(db, "t", "a"), (std::vector<std::int64_t>{2, 1}));
}

TEST(Rewrite, AnOverlongKeyFailsBeforeAnythingIsFreedOrBuilt) {
    StoredDb db;
    db.table("t", "a:int,b:text");
    db.index("t", "ia", {"a"});
    db.index("t", "ib", {"b"});
    ASSERT_TRUE(rewrite_table_rows(db.st(), "t", std::vector<Row>{{I(1), T("a")}}));
    ASSERT_TRUE(db.pager().commit());
    const CatalogEntry before = db.st().catalog.at("t");
    const std::uint64_t pages = db.pager().page_count();
    const std::uint64_t free_head = db.pager().free_list_head();
    const std::vector<Row> rows = {{I(1), T("ok")}, {I(2), T(std::string(1013, 'k'))}};
    const std::vector<std::function<Result<void>()>> writes = {
        [&] { return rewrite_table_rows(db.st(), "t", rows); },
        [&] { return rewrite_table_rows(db.st(), "t", rows, {}, OldTrees::FreedFirst); },
        [&] { return rebuild_index_trees(db.st(), "t", rows); },
    };
    for (std::size_t which = 0; which < writes.size(); ++which) {
        SCOPED_TRACE(which);
        auto r = writes[which]();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::storage("key length 1025 exceeds maximum 1024"));
        EXPECT_EQ(db.st().catalog.at("t").root, before.root);
        EXPECT_EQ(db.st().catalog.at("t").indexes, before.indexes);
        EXPECT_EQ(db.pager().page_count(), pages);
        EXPECT_EQ(db.pager().free_list_head(), free_head);
    }
    EXPECT_EQ(db.check(), "");
}

// Whole rewrites round after round, each from rows of the same sizes (overflow values among
// them): freed first, the new trees take the old trees' pages and the file keeps its page
// count; freed after the switch, the first round adds the table's pages once and the rounds
// after it take the pages the one before freed. Either way every page is in one tree or free,
// and the trees hold the last round's rows.
TEST(Rewrite, RoundsOfRewritesKeepThePageCountWithinTheirBound) {
    auto round_rows = [](int round) {
        std::vector<Row> rows;
        for (int i = 0; i < 600; ++i)
            rows.push_back({I(i), T(std::string(i % 50 == 0 ? 5000 : 80, static_cast<char>('a' + round))),
                            T(fmt::format("c{}", (i + round) % 9))});
        return rows;
    };
    for (OldTrees old : {OldTrees::FreedFirst, OldTrees::FreedAfterSwitch}) {
        SCOPED_TRACE(old == OldTrees::FreedFirst ? "freed first" : "freed after the switch");
        StoredDb db;
        db.table("t", "a:int,b:text,c:text");
        db.index("t", "ia", {"a"});
        db.index("t", "ic", {"c", "a"});
        ASSERT_TRUE(rewrite_table_rows(db.st(), "t", round_rows(0)));
        ASSERT_TRUE(db.pager().commit());
        const std::uint64_t loaded = db.pager().page_count();
        std::uint64_t first_round = 0;
        for (int round = 1; round <= 4; ++round) {
            SCOPED_TRACE(round);
            const std::vector<Row> rows = round_rows(round);
            ASSERT_TRUE(rewrite_table_rows(db.st(), "t", rows, {}, old));
            const std::uint64_t pages = db.pager().page_count();
            if (round == 1) first_round = pages;
            if (old == OldTrees::FreedFirst) {
                EXPECT_EQ(pages, loaded);
            } else {
                EXPECT_GT(first_round, loaded);
                EXPECT_EQ(pages, first_round);
            }
            EXPECT_EQ(db.check(), "");
            const auto stored = stored_rows(db, "t");
            ASSERT_EQ(stored.size(), rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(stored[i].second, rows[i]) << i;
            EXPECT_EQ(scan(db, "t", "a"), iota(1, 600));
            EXPECT_EQ(scan(db, "t", "c").size(), rows.size());
            ASSERT_TRUE(db.pager().commit());
        }
        db.reopen();
        EXPECT_EQ(db.check(), "");
    }
}

TEST(Rewrite, IndexRebuildSkipsNullsAndMakesNoUniqueCheck) {
    StoredDb db;
    db.table("t", "a:int,f:float");
    db.index("t", "u", {"a"}, true);
    db.index("t", "if", {"f"});
    const std::vector<Row> rows = {{I(1), F(2.0)}, {Value::null(), F(-0.0)}, {I(1), F(-1.5)}, {Value::null(), F(0.0)}};
    ASSERT_TRUE(rewrite_table_rows(db.st(), "t", rows));
    EXPECT_EQ(scan(db, "t", "a"), (std::vector<std::int64_t>{1, 3}));
    // Floats in the order of their key bytes: -1.5, -0.0, 0.0, 2.
    EXPECT_EQ(scan(db, "t", "f"), (std::vector<std::int64_t>{3, 2, 4, 1}));
    ASSERT_TRUE(rebuild_index_trees(db.st(), "t", rows));
    EXPECT_EQ(db.stored_entry("t").indexes, db.st().catalog.at("t").indexes);
    EXPECT_EQ(db.check(), "");
}

// ---------------------------------------------------------------------------
// Appends

// ---------------------------------------------------------------------------
// Index trees built from the in-memory indexes

// A table over every pair of index columns where the in-memory order and the stored keys'
// order could part: Int and Float keys that compare equal as numbers (kinds rank apart in
// both), -0.0 beside 0.0, texts that share their first 40 bytes (past a head and past a text
// held inline), a zero byte inside a text, Text and Uuid keys with the same bytes (one entry
// in memory, two keys in storage: this index must take the sorting path), Nulls in the first
// and in a later column, keys held by many rows and by one; one-column and multi-column
// indexes side by side, one of them unique.
struct WalkFixture {
    static constexpr const char* kColumns = "a:int,b:text,c:float,d:text";
    std::vector<Row> rows;

    WalkFixture() {
        const std::string shared(40, 'p');
        for (int i = 0; i < 600; ++i) {
            Value a = i % 7 == 0 ? Value::null() : i % 3 == 0 ? F(i % 5) : I(i % 5);
            Value b = i % 11 == 0 ? Value::null() : T(shared + std::to_string(i % 13) + (i % 2 ? std::string("\0z", 2) : ""));
            Value c = i % 4 == 0 ? F(-0.0) : i % 4 == 1 ? F(0.0) : F(static_cast<double>(i) / 8);
            Value d = i % 5 == 0 ? Value::uuid("u" + std::to_string(i % 3)) : T("u" + std::to_string(i % 3));
            rows.push_back(Row{std::move(a), std::move(b), std::move(c), std::move(d)});
        }
    }

    static void declare(StoredDb& db) {
        db.table("t", kColumns);
        db.index("t", "by_a", {"a"});
        db.index("t", "by_b", {"b"});
        db.index("t", "by_c", {"c"}, true);
        db.index("t", "by_d", {"d"});
        db.index("t", "by_ab", {"a", "b"});
        db.index("t", "by_ca", {"c", "a"});
        db.index("t", "by_bd", {"b", "d"});
    }

    // The rows in memory under ids first, first + 1, ..., with their indexes built there.
    void load_into_memory(StoredDb& db, std::int64_t first) const {
        db.db->reload_catalog_state();
        Table t;
        t.name = "t";
        t.columns = db.st().catalog.at("t").columns;
        t.rows = rows;
        for (std::size_t i = 0; i < rows.size(); ++i) t.rowids.push_back(first + static_cast<std::int64_t>(i));
        t.next_rowid = static_cast<std::uint64_t>(first) + rows.size();
        db.db->tables.insert_or_assign("t", std::move(t));
        db.db->rebuild_table_indexes("t");
    }
};

// The trees built by walking the in-memory indexes are those the sorted keys give, key for key,
// for every index of the fixture, whatever memory ids the rows carry. An index that must not
// be walked (Text beside Uuid), and an index out of step with its rows in any of the ways a
// count alone would miss, are sorted instead.
TEST(MemoryOrder, IndexTreesBuiltFromTheInMemoryIndexesAreThoseOfTheSortedKeys) {
    const WalkFixture f;
    StoredDb sorted;
    WalkFixture::declare(sorted);
    ASSERT_TRUE(build_table_storage(sorted.st(), "t", f.rows));
    const auto want = stored_index_keys(sorted, "t");

    enum class Damage { None, IdDropped, KeyedRowFiledAsUnkeyed, RowHeldTwiceAnotherMissing };
    for (const std::int64_t first : {std::int64_t{1}, std::int64_t{1000}, std::int64_t{-5}}) {
        for (const Damage damage : {Damage::None, Damage::IdDropped, Damage::KeyedRowFiledAsUnkeyed,
                                    Damage::RowHeldTwiceAnotherMissing}) {
            SCOPED_TRACE(fmt::format("first id {}, damage {}", first, static_cast<int>(damage)));
            StoredDb walked;
            WalkFixture::declare(walked);
            f.load_into_memory(walked, first);
            for (auto& [name, ix] : walked.db->mem_indexes) {
                RowIdList& head = ix.entries.begin()->second;
                RowIdList& tail = std::prev(ix.entries.end())->second;
                const std::int64_t a = head.front(), b = tail.front();
                switch (damage) {
                    case Damage::None: break;
                    case Damage::IdDropped: ASSERT_TRUE(head.remove(a)); break;
                    case Damage::KeyedRowFiledAsUnkeyed:
                        ASSERT_TRUE(head.remove(a));
                        ix.null_rows.insert(a);
                        break;
                    case Damage::RowHeldTwiceAnotherMissing:
                        ASSERT_TRUE(tail.remove(b));
                        ASSERT_TRUE(tail.add(a));
                        break;
                }
            }
            const Table& t = walked.db->tables.at("t");
            ASSERT_TRUE(build_table_storage(walked.st(), "t", t.rows, InMemoryOrder{&walked.db->mem_indexes, t.rowids}));
            EXPECT_EQ(stored_index_keys(walked, "t"), want);
            EXPECT_EQ(walked.check(), "");
        }
    }
}

// Memory ids with a gap do not name positions: the trees are sorted, not walked, and still
// those of the rows stored under 1..n.
TEST(MemoryOrder, MemoryIdsWithAGapGiveTheSortedTrees) {
    const WalkFixture f;
    StoredDb sorted;
    WalkFixture::declare(sorted);
    ASSERT_TRUE(build_table_storage(sorted.st(), "t", f.rows));
    StoredDb walked;
    WalkFixture::declare(walked);
    f.load_into_memory(walked, 1);
    Table& t = walked.db->tables.at("t");
    for (std::size_t i = t.rowids.size() / 2; i < t.rowids.size(); ++i) ++t.rowids[i];
    walked.db->rebuild_table_indexes("t");
    ASSERT_TRUE(build_table_storage(walked.st(), "t", t.rows, InMemoryOrder{&walked.db->mem_indexes, t.rowids}));
    EXPECT_EQ(stored_index_keys(walked, "t"), stored_index_keys(sorted, "t"));
}

TEST(Append, IdsFollowTheStoredCounterAndTheHintIsWrittenOnce) {
    StoredDb db;
    db.table("t", "a:int");
    auto first = append_stored_rows(db.st(), "t", std::vector<Row>(10, Row{I(0)}));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, iota(1, 10));
    db.reopen();
    EXPECT_EQ(db.st().catalog.at("t").next_rowid, 1026u);
    auto more = append_stored_rows(db.st(), "t", std::vector<Row>{{I(1)}, {I(2)}});
    ASSERT_TRUE(more);
    EXPECT_EQ(*more, (std::vector<std::int64_t>{1026, 1027}));
    EXPECT_EQ(db.stored_entry("t").rowid_hint, 2051u);
    auto none = append_stored_rows(db.st(), "t", {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(Append, LongRunsMatchRowByRowAllocation) {
    // A run long enough to be grafted must leave the counters where single allocations would.
    StoredDb db;
    db.table("t", "a:int");
    db.table("u", "a:int");
    std::vector<Row> rows(2100, Row{I(7)});
    auto t = append_stored_rows(db.st(), "t", rows);
    ASSERT_TRUE(t);
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_TRUE(allocate_rowid(db.st(), "u"));
    EXPECT_EQ(db.st().catalog.at("t").next_rowid, db.st().catalog.at("u").next_rowid);
    EXPECT_EQ(db.st().catalog.at("t").rowid_hint, db.st().catalog.at("u").rowid_hint);
    EXPECT_EQ(db.stored_entry("t").rowid_hint, db.stored_entry("u").rowid_hint);
    EXPECT_EQ(*t, iota(1, 2100));
    auto tail = append_stored_rows(db.st(), "t", std::vector<Row>(100, Row{I(8)}));
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, iota(2101, 2200));
    std::vector<std::int64_t> ids;
    for (const auto& [id, row] : stored_rows(db, "t")) ids.push_back(id);
    EXPECT_EQ(ids, iota(1, 2200));
    EXPECT_EQ(db.check(), "");
}

TEST(Append, MemoryIdsAtOrAboveTheCounterAreKept) {
    StoredDb db;
    db.table("t", "a:int");
    auto raised = append_stored_rows(db.st(), "t", std::vector<Row>{{I(1)}, {I(2)}}, 11);
    ASSERT_TRUE(raised);
    EXPECT_EQ(*raised, (std::vector<std::int64_t>{11, 12}));
    EXPECT_GT(db.stored_entry("t").rowid_hint, 12u);
    auto below = append_stored_rows(db.st(), "t", std::vector<Row>{{I(3)}}, 5);
    ASSERT_TRUE(below);
    EXPECT_EQ(*below, (std::vector<std::int64_t>{13}));
}

TEST(Append, UniqueViolationsAgainstStoredAndNewRows) {
    struct Case {
        const char* name;
        std::size_t stored;     // rows 0..stored-1 with a = their position
        std::vector<std::int64_t> appended;
    };
    // Short runs go row by row, long ones are built whole; both into empty and filled trees.
    std::vector<std::int64_t> long_dup(100);
    for (std::size_t i = 0; i < long_dup.size(); ++i) long_dup[i] = 1000 + static_cast<std::int64_t>(i);
    long_dup[70] = 5 + 1000;
    const std::vector<Case> cases = {
        {"short, stored key", 10, {100, 5}},
        {"short, new pair", 10, {100, 1005, 1005}},
        {"short, new pair into empty", 0, {1005, 1005}},
        {"long, new pair into empty", 0, long_dup},
        {"long, new pair", 10, long_dup},
        {"long, stored key", 1010, long_dup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoredDb db;
        db.table("t", "a:int");
        db.index("t", "u", {"a"}, true);
        std::vector<Row> stored, appended;
        for (std::size_t i = 0; i < c.stored; ++i) stored.push_back({I(static_cast<std::int64_t>(i))});
        for (std::int64_t a : c.appended) appended.push_back({I(a)});
        if (!stored.empty()) {
            ASSERT_TRUE(append_stored_rows(db.st(), "t", stored));
        }
        auto r = append_stored_rows(db.st(), "t", appended);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::Execution);
        EXPECT_EQ(r.error().message.rfind("unique constraint violated: duplicate key [Int(", 0), 0u) << r.error().message;
        EXPECT_EQ(db.stored_entry("t").indexes, db.st().catalog.at("t").indexes);
        EXPECT_EQ(db.check(), "");
    }
}

TEST(Append, FiveHundredRowsWithIndexesSurviveReopen) {
    for (std::size_t batch : {1u, 500u}) {
        SCOPED_TRACE(batch);
        StoredDb db;
        db.table("t", "a:int,b:text,f:float");
        db.index("t", "ia", {"a"});
        db.index("t", "ub", {"b"}, true);
        std::vector<Row> rows;
        for (std::int64_t i = 0; i < 500; ++i)
            rows.push_back({I(i % 50), T("name-" + std::to_string(i) + std::string(30, 'x')), F(i * 0.5)});
        for (std::size_t at = 0; at < rows.size(); at += batch) {
            std::span<const Row> part(rows.data() + at, batch);
            auto r = append_stored_rows(db.st(), "t", part);
            ASSERT_TRUE(r) << r.error().display();
        }
        db.reopen();
        EXPECT_EQ(db.check(), "");
        EXPECT_EQ(scan(db, "t", "a").size(), 500u);
        EXPECT_EQ(scan(db, "t", "a", Bound::included(I(7)), Bound::included(I(7))).size(), 10u);
        EXPECT_EQ(scan(db, "t", "a", Bound::excluded(I(47))).size(), 20u);
        EXPECT_EQ(scan(db, "t", "b").size(), 500u);
        EXPECT_EQ(stored_rows(db, "t").size(), 500u);
        auto dup = append_stored_rows(db.st(), "t", std::vector<Row>{rows[123]});
        ASSERT_FALSE(dup);
    }
}

// ---------------------------------------------------------------------------
// Empty roots

struct Roots {
    std::uint64_t row = 0;
    std::vector<std::uint64_t> indexes;
    bool operator==(const Roots&) const = default;
};

void PrintTo(const Roots& r, std::ostream* os) { *os << fmt::format("rows {} indexes {}", r.row, fmt::join(r.indexes, ",")); }

Roots roots_of(const CatalogEntry& e) {
    Roots r{e.root, {}};
    for (const auto& ix : e.indexes) r.indexes.push_back(ix.root);
    return r;
}

// The first rows of a table land in the empty leaves its CREATE statements allocated: the file
// grows by no page and the catalog keeps naming the same roots.
TEST(EmptyRoot, OneInsertIntoAFreshIndexedTableAddsNoPage) {
    StoredDb db;
    EXPECT_SQL_OK(*db.db, "CREATE TABLE t (a INT, b TEXT)");
    EXPECT_SQL_OK(*db.db, "CREATE UNIQUE INDEX ub ON t (b)");
    const Roots before = roots_of(db.st().catalog.at("t"));
    EXPECT_SQL_OK(*db.db, "INSERT INTO t VALUES (1, 'one')");
    db.reopen();
    EXPECT_EQ(db.pager().page_count(), 4u);
    EXPECT_EQ(roots_of(db.stored_entry("t")), before);
    EXPECT_EQ(roots_of(db.st().catalog.at("t")), before);
    EXPECT_EQ(db.check(), "");
    EXPECT_EQ(stored_rows(db, "t"), (std::vector<std::pair<std::int64_t, Row>>{{1, {I(1), T("one")}}}));
    EXPECT_EQ(scan(db, "t", "b"), (std::vector<std::int64_t>{1}));
}

// A run long enough to be built as a tree of its own, into empty trees, by each operation that
// writes one: the roots stay where they were, every page is used once and all rows read back.
TEST(EmptyRoot, ManyPagesBuiltIntoEmptyTreesKeepTheirRoots) {
    std::vector<Row> rows;
    for (std::int64_t i = 0; i < 3000; ++i)
        rows.push_back({I(i % 97), T("row-" + std::to_string(i) + std::string(40, 'y')), F(i * 0.25)});
    const std::vector<std::string> ops = {"append", "build", "rewrite", "sql"};
    for (const std::string& op : ops) {
        SCOPED_TRACE(op);
        StoredDb db;
        if (op == "sql") {
            EXPECT_SQL_OK(*db.db, "CREATE TABLE t (a INT, b TEXT, f FLOAT)");
            EXPECT_SQL_OK(*db.db, "CREATE INDEX ia ON t (a)");
            EXPECT_SQL_OK(*db.db, "CREATE UNIQUE INDEX ub ON t (b)");
        } else {
            db.table("t", "a:int,b:text,f:float");
            db.index("t", "ia", {"a"});
            db.index("t", "ub", {"b"}, true);
        }
        ASSERT_TRUE(db.pager().commit());
        const Roots before = roots_of(db.st().catalog.at("t"));
        const std::uint64_t pages_before = db.pager().page_count();
        Result<void> r;
        if (op == "append") {
            auto ids = append_stored_rows(db.st(), "t", rows);
            if (!ids) r = fail(ids.error());
        } else if (op == "build") {
            r = build_table_storage(db.st(), "t", rows);
        } else if (op == "rewrite") {
            r = rewrite_table_rows(db.st(), "t", rows);
        } else {
            std::string insert = "INSERT INTO t VALUES ";
            for (std::size_t i = 0; i < rows.size(); ++i)
                insert += fmt::format("{}({}, '{}', {})", i == 0 ? "" : ", ", rows[i][0].as_int(),
                                      rows[i][1].as_text(), rows[i][2].as_float());
            auto done = sql(*db.db, insert);
            if (!done) r = fail(done.error());
        }
        ASSERT_TRUE(r) << r.error().display();
        db.reopen();
        EXPECT_EQ(db.check(), "");
        EXPECT_EQ(roots_of(db.stored_entry("t")), before);
        EXPECT_GT(db.pager().page_count(), pages_before + 40);
        auto stored = stored_rows(db, "t");
        ASSERT_EQ(stored.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(stored[i].first, static_cast<std::int64_t>(i + 1));
            EXPECT_EQ(stored[i].second, rows[i]);
        }
        EXPECT_EQ(scan(db, "t", "a", Bound::included(I(5)), Bound::included(I(5))).size(), 31u);
        EXPECT_EQ(scan(db, "t", "b").size(), rows.size());
        std::string fault;
        for (std::uint64_t root : roots_of(db.st().catalog.at("t")).indexes) {
            const TreeShape shape = tree_shape(db.pager(), root, fault);
            EXPECT_EQ(fault, "");
            EXPECT_EQ(shape.keys, rows.size());
            EXPECT_EQ(shape.height, shape.min_depth);
        }
    }
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

// A rewrite that fails part-way leaves the old trees or the new ones, never a catalog naming
// freed pages.
// Filling empty trees writes their roots last: a failure at any read leaves the table empty
// in every tree or whole in every tree.
TEST(Failures, FillingEmptyTreesFailingAtAnyReadLeavesThemEmptyOrWhole) {
    std::vector<Row> rows;
    for (std::int64_t i = 0; i < 400; ++i) rows.push_back({I(i), T(std::string(60 + i % 7, 'r'))});
    testing::fail_each_read(
        [&](StoredDb& db) {
            db.table("t", "a:int,b:text");
            db.index("t", "ia", {"a"});
            db.index("t", "ub", {"b", "a"}, true);
        },
        [&](StoredDb& db) { return build_table_storage(db.st(), "t", rows); },
        [&](StoredDb& db, bool ok) {
            const std::size_t n = stored_rows(db, "t").size();
            EXPECT_TRUE(n == 0 || n == rows.size()) << n;
            if (ok) {
                EXPECT_EQ(n, rows.size());
            }
            EXPECT_EQ(scan(db, "t", "a").size(), n);
            EXPECT_EQ(scan(db, "t", "b").size(), n);
        });
}

// Each way of letting go of the old trees, with what its caller does when the rewrite fails:
// freed after the switch, nothing (the catalog names the old trees or the new ones); freed
// first, going back to the last commit, or rewriting the table again from the rows it held,
// as a restore from a snapshot does (a tree half freed must not be named and freed again).
TEST(Failures, RewriteFailingAtAnyReadLeavesNoPageInUseAndFree) {
    std::vector<Row> old_rows, new_rows;
    for (std::int64_t i = 0; i < 250; ++i) old_rows.push_back({I(i), T(std::string(60, 'o')), T("old")});
    for (std::int64_t i = 0; i < 180; ++i)
        new_rows.push_back({I(-i), T(std::string(i % 30 == 0 ? 5000 : 70, 'n')), T(std::string(20, 'a' + i % 26))});
    enum class OnFailure { Nothing, GoBackToTheLastCommit, RewriteTheOldRows };
    const std::pair<OldTrees, OnFailure> cases[] = {
        {OldTrees::FreedAfterSwitch, OnFailure::Nothing},
        {OldTrees::FreedFirst, OnFailure::GoBackToTheLastCommit},
        {OldTrees::FreedFirst, OnFailure::RewriteTheOldRows},
    };
    for (const auto& [old, on_failure] : cases) {
        SCOPED_TRACE(fmt::format("case {}", static_cast<int>(on_failure)));
        testing::fail_each_read(
            [&](StoredDb& db) {
                // A dropped table leaves free pages for the new trees to take.
                db.table("junk", "a:int");
                ASSERT_TRUE(append_stored_rows(db.st(), "junk", std::vector<Row>(400, Row{I(1)})));
                db.table("t", "a:int,b:text,c:text");
                db.index("t", "ia", {"a"});
                db.index("t", "ic", {"c", "a"});
                ASSERT_TRUE(append_stored_rows(db.st(), "t", old_rows));
                ASSERT_TRUE(db.pager().commit());
                ASSERT_TRUE(rewrite_table_rows(db.st(), "junk", {}));
            },
            [&](StoredDb& db) -> Result<void> {
                auto r = rewrite_table_rows(db.st(), "t", new_rows, {}, old);
                if (r) return r;
                if (on_failure == OnFailure::GoBackToTheLastCommit) {
                    EXPECT_TRUE(db.db->revert_to_last_commit());
                } else if (on_failure == OnFailure::RewriteTheOldRows) {
                    auto again = rewrite_table_rows(db.st(), "t", old_rows);
                    EXPECT_TRUE(again) << again.error().display();
                }
                return r;
            },
            [&](StoredDb& db, bool ok) {
                const std::size_t n = stored_rows(db, "t").size();
                if (ok) {
                    EXPECT_EQ(n, new_rows.size());
                } else if (on_failure != OnFailure::Nothing) {
                    EXPECT_EQ(n, old_rows.size());
                }
                EXPECT_TRUE(n == old_rows.size() || n == new_rows.size()) << n;
                EXPECT_EQ(scan(db, "t", "a").size(), n);
                EXPECT_EQ(scan(db, "t", "c").size(), n);
            });
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

// A writer killed at an arbitrary moment while it appends and commits leaves a file whose
// committed state is whole: every committed batch, with its index entries, and no page used
// twice or lost.
TEST(Crash, KilledAppenderLeavesWholeCommittedBatches) {
    constexpr std::size_t BATCH = 150;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        StoredDb db;
        db.table("t", "a:int,b:text");
        db.index("t", "ia", {"a"});
        db.index("t", "ub", {"b"}, true);
        db.reopen();
        db.close();

        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipefd[0]);
            auto opened = Database::open_paged(db.path);
            if (!opened) ::_exit(2);
            PagedStorage& st = *opened->storage;
            for (std::int64_t batch = 0;; ++batch) {
                std::vector<Row> rows;
                for (std::size_t i = 0; i < BATCH; ++i) {
                    const std::int64_t n = batch * static_cast<std::int64_t>(BATCH) + static_cast<std::int64_t>(i);
                    rows.push_back({I(n % 97), T("key-" + std::to_string(n) + std::string(40, 'k'))});
                }
                if (!append_stored_rows(st, "t", rows)) ::_exit(3);
                if (!st.pager->commit()) ::_exit(4);
                const char b = 1;
                if (::write(pipefd[1], &b, 1) != 1) ::_exit(5);
            }
        }
        ::close(pipefd[1]);
        std::size_t committed = 0;
        char b = 0;
        while (committed < 4 + static_cast<std::size_t>(round) * 3 && ::read(pipefd[0], &b, 1) == 1) ++committed;
        ::usleep(static_cast<useconds_t>(round * 700));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipefd[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

        db.open();
        EXPECT_EQ(db.check(), "");
        const std::size_t n = stored_rows(db, "t").size();
        EXPECT_EQ(n % BATCH, 0u);
        EXPECT_GE(n, committed * BATCH);
        EXPECT_EQ(scan(db, "t", "a").size(), n);
        EXPECT_EQ(scan(db, "t", "b").size(), n);
        // The unique index still refuses a committed key.
        EXPECT_FALSE(append_stored_rows(db.st(), "t", std::vector<Row>{{I(0), T("key-0" + std::string(40, 'k'))}}));
    }
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

// A commit that cannot write its log after a table operation leaves the table as the last good
// commit had it, once the file is opened again. One whose sync fails may have put the whole
// commit in the log, so either state may come back, but whole.
TEST(Failures, FailedCommitsKeepAWholeTable) {
    using testing::FaultVfs;
    struct Op {
        const char* name;
        std::function<Result<void>(StoredDb&)> run;
        std::optional<std::size_t> rows_after;  // absent: the table is gone
    };
    const std::vector<Op> ops = {
        {"rewrite",
         [](StoredDb& db) { return rewrite_table_rows(db.st(), "t", std::vector<Row>(40, Row{I(-1), T("new")})); },
         40},
        {"append",
         [](StoredDb& db) -> Result<void> {
             std::vector<Row> rows;
             for (std::int64_t i = 0; i < 300; ++i) rows.push_back({I(1000 + i), T("more")});
             auto r = append_stored_rows(db.st(), "t", rows);
             if (!r) return fail(r.error());
             return {};
         },
         500},
        {"drop", [](StoredDb& db) { return drop_table_storage(db.st(), "t"); }, std::nullopt},
    };
    for (FaultVfs::Op failing : {FaultVfs::Op::Write, FaultVfs::Op::Sync}) {
        for (const Op& op : ops) {
            SCOPED_TRACE(fmt::format("{} with failing {}", op.name, failing == FaultVfs::Op::Write ? "writes" : "syncs"));
            auto vfs = std::make_shared<FaultVfs>();
            StoredDb db(vfs);
            db.table("t", "a:int,b:text");
            db.index("t", "ia", {"a"});
            std::vector<Row> rows;
            for (std::int64_t i = 0; i < 200; ++i) rows.push_back({I(i), T("old")});
            ASSERT_TRUE(append_stored_rows(db.st(), "t", rows));
            db.reopen();
            ASSERT_TRUE(op.run(db));
            vfs->fail(failing, 1, true);
            EXPECT_FALSE(db.pager().commit());
            db.close();  // closing cannot checkpoint either
            vfs->clear();
            db.open();
            EXPECT_EQ(db.check(), "");
            std::optional<std::size_t> found;
            if (db.st().catalog.contains("t")) {
                found = stored_rows(db, "t").size();
                EXPECT_EQ(scan(db, "t", "a").size(), *found);
            }
            if (failing == FaultVfs::Op::Write) {
                EXPECT_EQ(found, std::optional<std::size_t>(200));
            } else {
                EXPECT_TRUE(found == std::optional<std::size_t>(200) || found == op.rows_after);
            }
        }
    }
}

}  // namespace
}  // namespace quorlix
