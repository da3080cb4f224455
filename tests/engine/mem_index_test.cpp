#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/database.h"
#include "engine/mem_index.h"
#include "support/values.h"

namespace quorlix {
namespace {

using Ids = std::vector<std::int64_t>;

using namespace testing;

Column col(std::string name, DataType::Kind kind = DataType::Kind::Int) {
    Column c;
    c.name = std::move(name);
    c.data_type = DataType::of(kind);
    return c;
}

// A database holding table t(id PK, a INT, b TEXT) with the given rows and ids.
struct Fixture {
    Database db = Database::new_();

    Table& table(std::vector<Row> rows, Ids ids = {}, std::uint64_t next = 0) {
        Table t;
        t.name = "t";
        t.columns = {col("id", DataType::Kind::Pk), col("a"), col("b", DataType::Kind::Text)};
        t.rows = std::move(rows);
        t.rowids = std::move(ids);
        t.next_rowid = next ? next : t.rowids.size() + 1;
        return db.tables.insert_or_assign("t", std::move(t)).first->second;
    }
    MemIndex& index(std::string name, std::vector<std::string> columns, bool unique = false) {
        MemIndex ix;
        ix.name = name;
        ix.table = "t";
        ix.columns = std::move(columns);
        ix.unique = unique;
        db.mem_indexes.insert_or_assign(name, std::move(ix));
        db.rebuild_index(name);
        return db.mem_indexes.at(name);
    }
    // Appends rows as the INSERT arm does, then runs the index upkeep.
    Result<void> insert(std::vector<Row> rows) {
        Table& t = db.tables.at("t");
        const std::size_t from = t.rows.size();
        for (Row& r : rows) {
            t.rows.push_back(std::move(r));
            t.rowids.push_back(static_cast<std::int64_t>(t.next_rowid++));
        }
        db.extend_pk_index("t", from);
        auto r = db.index_new_rows("t", from);
        if (!r) db.remove_last_rows("t", rows.size());
        return r;
    }
    const MemIndex& ix(const std::string& name) { return db.mem_indexes.at(name); }
    Ids ids(const std::string& name, IndexKey key) {
        auto it = ix(name).entries.find(key);
        return it == ix(name).entries.end() ? Ids{} : it->second.to_vector();
    }
};

Row row(const char* id, std::int64_t a, Value b) { return Row{Value::uuid(id), I(a), std::move(b)}; }

// ---------------------------------------------------------------------------
// Primary-key index and row ids

TEST(PkIndexTest, RebuildFollowsTheTableOrRemovesTheIndex) {
    Fixture f;
    f.db.pk_indexes["gone"] = PkIndex{0, {}};
    f.db.rebuild_pk_index("gone");
    EXPECT_FALSE(f.db.pk_indexes.contains("gone"));

    Table plain;
    plain.name = "p";
    plain.columns = {col("x")};
    plain.rows = {{I(1)}};
    f.db.tables["p"] = plain;
    f.db.pk_indexes["p"] = PkIndex{0, {}};
    f.db.rebuild_pk_index("p");
    EXPECT_FALSE(f.db.pk_indexes.contains("p"));

    // Two rows with the same key: the later row id wins.
    f.table({row("u1", 1, T("x")), row("u1", 2, T("y")), row("u2", 3, Value())}, {4, 7, 9}, 10);
    f.db.rebuild_pk_index("t");
    const PkIndex& pk = f.db.pk_indexes.at("t");
    EXPECT_EQ(pk.pk_position, 0u);
    EXPECT_EQ(pk.entries.size(), 2u);
    EXPECT_EQ(f.db.pk_lookup("t", Value::uuid("u1")), 7);
    // Value::cmp equality: a Text with the same bytes finds the Uuid.
    EXPECT_EQ(f.db.pk_lookup("t", T("u2")), 9);
    EXPECT_EQ(f.db.pk_lookup("t", T("u3")), std::nullopt);
    EXPECT_EQ(f.db.pk_lookup("p", I(1)), std::nullopt);
}

// The rebuild sorts the keys and builds the map from the sorted run; inserting the rows one by
// one in order is the reference: of equal keys (Text and Uuid of the same bytes among them) the
// first row's value and the last row's id, short rows and Nulls as any other row.
TEST(PkIndexTest, RebuildEqualsInsertingTheRowsInOrder) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<Row> rows;
        Ids ids;
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            // Texts that differ in their first eight bytes, only after them, or only by a
            // trailing zero byte; integers of both signs; every other kind now and then.
            std::string s = (rng() % 2 ? "k" : "abcdefgh") + std::to_string(rng() % 10);
            if (rng() % 8 == 0) s.push_back('\0');
            Value key;
            switch (rng() % 10) {
                case 0: key = Value::text(s); break;
                case 1: key = Value::null(); break;
                case 2: key = I(static_cast<std::int64_t>(rng() % 5) - 2); break;
                case 3: key = F(static_cast<double>(rng() % 3) - 1.0); break;
                case 4: key = B(rng() % 2 == 0); break;
                case 5: key = Value::date(s); break;
                case 6: key = Value::datetime(s); break;
                default: key = Value::uuid(s); break;
            }
            rows.push_back(rng() % 20 == 0 ? Row{} : Row{key, I(i), T("x")});
            ids.push_back(2 * i + 1);
        }
        std::map<Value, std::int64_t, ValueLess> expected;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i].empty()) expected.insert_or_assign(rows[i][0], ids[i]);
        }
        Fixture f;
        f.table(rows, ids, 2 * rows.size() + 1);
        f.db.rebuild_pk_index("t");
        const auto& got = f.db.pk_indexes.at("t").entries;
        ASSERT_EQ(got.size(), expected.size()) << round;
        auto b = expected.begin();
        for (const auto& [key, id] : got) {
            ASSERT_EQ(key.debug(), b->first.debug()) << round;
            ASSERT_EQ(id, b->second) << round;
            ++b;
        }
    }
}

TEST(PkIndexTest, RowIdRepair) {
    struct Case {
        std::uint64_t next;
        std::uint64_t want_next;
    };
    for (const Case& c : {Case{2, 4}, Case{3, 4}, Case{10, 10}}) {
        Fixture f;
        f.table({row("a", 1, T("x")), row("b", 2, T("y")), row("c", 3, T("z"))}, {}, c.next);
        f.db.rebuild_pk_index("t");
        EXPECT_EQ(f.db.tables.at("t").rowids, (Ids{1, 2, 3}));
        EXPECT_EQ(f.db.tables.at("t").next_rowid, c.want_next) << c.next;
        EXPECT_EQ(f.db.pk_lookup("t", Value::uuid("c")), 3);
    }
}

TEST(PkIndexTest, ResetRowids) {
    Table t;
    t.rowids = {3};
    t.next_rowid = 9;
    t.reset_rowids();
    EXPECT_TRUE(t.rowids.empty());
    EXPECT_EQ(t.next_rowid, 1u);
    t.rows = {{I(1)}, {I(2)}};
    t.rowids = {5, 8};
    t.reset_rowids();
    EXPECT_EQ(t.rowids, (Ids{1, 2}));
    EXPECT_EQ(t.next_rowid, 3u);
}

TEST(PkIndexTest, ExtendAndRemoveEntries) {
    Fixture f;
    f.table({row("a", 1, T("x"))}, {1}, 2);
    f.db.rebuild_pk_index("t");
    ASSERT_TRUE(f.insert({row("b", 2, T("y")), row("c", 3, T("z"))}));
    EXPECT_EQ(f.db.pk_lookup("t", Value::uuid("c")), 3);
    f.db.remove_pk_entries("t", std::vector<Row>{row("b", 0, Value()), row("zz", 0, Value())});
    EXPECT_EQ(f.db.pk_lookup("t", Value::uuid("b")), std::nullopt);
    EXPECT_EQ(f.db.pk_indexes.at("t").entries.size(), 2u);
    // Rows removed together may name one value twice, in any order.
    f.db.remove_pk_entries("t", std::vector<Row>{row("c", 0, Value()), row("a", 0, Value()), row("c", 0, Value())});
    EXPECT_EQ(f.db.pk_lookup("t", Value::uuid("a")), std::nullopt);
    EXPECT_EQ(f.db.pk_lookup("t", Value::uuid("c")), std::nullopt);
    EXPECT_TRUE(f.db.pk_indexes.at("t").entries.empty());
}

TEST(PkIndexTest, RemoveLastRows) {
    auto five = [] {
        auto f = std::make_unique<Fixture>();
        f->table({row("a", 1, T("x")), row("b", 2, T("x")), row("c", 3, T("y")), row("d", 4, T("y")),
                  row("e", 5, T("z"))},
                 {1, 2, 3, 4, 5}, 6);
        f->db.rebuild_pk_index("t");
        f->index("ia", {"a"});
        f->index("ib", {"b"});
        return f;
    };
    for (std::uint64_t count : {0u, 6u}) {
        auto f = five();
        f->db.remove_last_rows("t", count);
        EXPECT_EQ(f->db.tables.at("t").rows.size(), 5u) << count;
        EXPECT_EQ(f->ix("ia").entries.size(), 5u);
    }
    auto f = five();
    f->db.remove_last_rows("t", 2);
    const Table& t = f->db.tables.at("t");
    EXPECT_EQ(t.rowids, (Ids{1, 2, 3}));
    EXPECT_EQ(t.next_rowid, 6u);
    EXPECT_EQ(f->ix("ia").entries.size(), 3u);
    EXPECT_EQ(f->ids("ib", {T("y")}), (Ids{3}));
    EXPECT_FALSE(f->ix("ib").entries.contains(IndexKey{T("z")}));
    EXPECT_EQ(f->db.pk_lookup("t", Value::uuid("d")), std::nullopt);
    EXPECT_EQ(f->db.pk_lookup("t", Value::uuid("c")), 3);
}

// ---------------------------------------------------------------------------
// Secondary indexes

TEST(MemIndexTest, KeysOfRows) {
    const Row r{I(1), Value(), T("x")};
    const std::vector<std::uint64_t> ac{0, 2}, ab{0, 1}, past{0, 3};
    EXPECT_EQ(index_key_from_row(r, ac), (IndexKey{I(1), T("x")}));
    EXPECT_EQ(index_key_from_row(r, ab), std::nullopt);
    EXPECT_EQ(index_key_from_row(r, past), std::nullopt);
}

TEST(MemIndexTest, NullsAreInNoListAndNeverCollide) {
    Fixture f;
    f.table({row("a", 1, Value()), row("b", 2, T("x"))}, {1, 2}, 3);
    f.index("ub", {"b"}, true);
    EXPECT_EQ(f.ix("ub").entries.size(), 1u);
    ASSERT_TRUE(f.insert({row("c", 3, Value())}));
    EXPECT_EQ(f.ix("ub").entries.size(), 1u);
    // Updating or deleting a Null row touches nothing.
    ASSERT_TRUE(f.db.reindex_updated_row("t", 1, row("a", 1, Value()), row("a", 9, Value())));
    f.db.unindex_row("t", 3, row("c", 3, Value()));
    EXPECT_EQ(f.ids("ub", {T("x")}), (Ids{2}));
}

TEST(MemIndexTest, DuplicateInOneInsertFailsAndIsTakenOutAgain) {
    Fixture f;
    f.table({row("a", 1, T("b"))}, {1}, 2);
    f.db.rebuild_pk_index("t");
    f.index("ub", {"b"}, true);
    f.index("ia", {"a"});
    auto r = f.insert({row("x", 2, T("a")), row("y", 3, T("a"))});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::execution("unique constraint violated: duplicate key [Text(\"a\")]"));
    EXPECT_EQ(f.db.tables.at("t").rows.size(), 1u);
    EXPECT_EQ(f.db.tables.at("t").next_rowid, 4u);
    EXPECT_EQ(f.ix("ub").entries.size(), 1u);
    EXPECT_EQ(f.ix("ia").entries.size(), 1u);
    EXPECT_EQ(f.db.pk_indexes.at("t").entries.size(), 1u);

    // Against an existing row too.
    auto again = f.insert({row("z", 4, T("b"))});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "unique constraint violated: duplicate key [Text(\"b\")]");
}

// A row that breaks several unique indexes is refused by the first one created, whatever
// the names (and so the hash-map order) of the indexes.
TEST(MemIndexTest, TheIndexNamedInAViolationIsTheFirstCreated) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"ua", "ub"}, {"ub", "ua"}, {"zz", "aa"}, {"aa", "zz"}, {"i1", "i0"}, {"x9", "x10"},
        {"first", "second"}, {"second", "first"}, {"m", "n"}, {"n", "m"}, {"q", "p"}, {"k2", "k1"}};
    for (const auto& [on_a, on_b] : names) {
        SCOPED_TRACE(on_a + " then " + on_b);
        Fixture f;
        f.table({row("a", 1, T("b"))}, {1}, 2);
        f.db.rebuild_pk_index("t");
        f.index(on_a, {"a"}, true);
        f.index(on_b, {"b"}, true);
        auto r = f.insert({row("x", 1, T("b"))});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "unique constraint violated: duplicate key [Int(1)]");
        ASSERT_TRUE(f.insert({row("y", 2, T("c"))}));
        auto u = f.db.reindex_updated_row("t", 3, row("y", 2, T("c")), row("y", 1, T("b")));
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().message, "unique constraint violated: duplicate key [Int(1)]");
        const std::vector<std::string> order = {on_a, on_b};
        EXPECT_EQ(f.db.table_index_names("t"), order);
    }
}

// Every row of a large INSERT lands under one key: upkeep must stay linear in the rows, not
// scan the growing list once per row (300,000 rows would take minutes that way).
TEST(MemIndexTest, ManyRowsUnderOneKeyAreIndexedInLinearTime) {
    Fixture f;
    f.table({}, {}, 1);
    f.index("ia", {"a"});
    constexpr std::int64_t N = 300000;
    std::vector<Row> rows;
    rows.reserve(N);
    for (std::int64_t i = 0; i < N; ++i) rows.push_back(Row{Value::null(), I(7), T("v")});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.insert(std::move(rows)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const Ids got = f.ids("ia", {I(7)});
    ASSERT_EQ(got.size(), static_cast<std::size_t>(N));
    EXPECT_EQ(got.front(), 1);
    EXPECT_EQ(got.back(), N);
}

TEST(MemIndexTest, StaleIdInAUniqueListIsPruned) {
    Fixture f;
    f.table({row("a", 1, T("k")), row("b", 2, T("m"))}, {1, 2}, 5);
    f.index("ub", {"b"}, true);
    // Id 3 names no row (below the first new id 5, not among the old ids).
    f.db.mem_indexes.at("ub").entries[{T("n")}] = {3};
    ASSERT_TRUE(f.insert({row("c", 3, T("n"))}));
    EXPECT_EQ(f.ids("ub", {T("n")}), (Ids{5}));
}

TEST(MemIndexTest, UpdateUpkeep) {
    Fixture f;
    f.table({row("a", 1, T("x")), row("b", 2, T("y"))}, {1, 2}, 3);
    f.index("ua", {"a"}, true);
    f.index("ub", {"b"}, true);
    f.index("ib", {"b", "a"});

    // Unchanged keys: no duplicate ids anywhere.
    ASSERT_TRUE(f.db.reindex_updated_row("t", 1, row("a", 1, T("x")), row("a", 1, T("x"))));
    EXPECT_EQ(f.ids("ua", {I(1)}), (Ids{1}));
    EXPECT_EQ(f.ids("ib", {T("x"), I(1)}), (Ids{1}));

    // The second unique index refuses: nothing moves in any index.
    auto r = f.db.reindex_updated_row("t", 1, row("a", 1, T("x")), row("a", 7, T("y")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unique constraint violated: duplicate key [Text(\"y\")]");
    EXPECT_EQ(f.ids("ua", {I(1)}), (Ids{1}));
    EXPECT_FALSE(f.ix("ua").entries.contains(IndexKey{I(7)}));
    EXPECT_EQ(f.ids("ib", {T("x"), I(1)}), (Ids{1}));

    ASSERT_TRUE(f.db.reindex_updated_row("t", 1, row("a", 1, T("x")), row("a", 7, T("z"))));
    EXPECT_FALSE(f.ix("ua").entries.contains(IndexKey{I(1)}));
    EXPECT_EQ(f.ids("ua", {I(7)}), (Ids{1}));
    EXPECT_EQ(f.ids("ib", {T("z"), I(7)}), (Ids{1}));

    // A key too long for storage is refused before anything moves.
    auto long_r = f.db.reindex_updated_row("t", 2, row("b", 2, T("y")), row("b", 2, T(std::string(1100, 'q'))));
    ASSERT_FALSE(long_r);
    EXPECT_EQ(long_r.error().kind, Error::Kind::Storage);
    EXPECT_EQ(f.ids("ub", {T("y")}), (Ids{2}));
}

// The rows without a key are filed by where their Null is: in `null_rows` for the first
// column, in `partial_rows` for a later one, and in neither once they hold a key. Every upkeep
// path must keep both sets equal to what the table's rows say, or an ordered scan returns a
// row twice, out of place, or not at all.
TEST(MemIndexTest, UnkeyedRowsAreFiledByWhereTheirNullIs) {
    const Value N = Value::null();
    auto r = [](const char* id, Value a, Value b) { return Row{Value::uuid(id), std::move(a), std::move(b)}; };
    Fixture f;
    f.table({r("u1", I(1), T("x")), r("u2", N, T("y")), r("u3", I(2), N), r("u4", N, N)});
    f.index("iab", {"a", "b"});
    f.index("ib", {"b"});
    f.index("ub", {"b"}, true);
    auto expect_filed = [&](const std::string& step) {
        SCOPED_TRACE(step);
        const Table& t = f.db.tables.at("t");
        std::set<std::int64_t> ab_first, ab_later, b_first;
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            const bool a_null = t.rows[i][1].is_null(), b_null = t.rows[i][2].is_null();
            if (a_null) ab_first.insert(t.rowids[i]);
            else if (b_null) ab_later.insert(t.rowids[i]);
            if (b_null) b_first.insert(t.rowids[i]);
        }
        EXPECT_EQ(f.ix("iab").null_rows, ab_first);
        EXPECT_EQ(f.ix("iab").partial_rows, ab_later);
        EXPECT_EQ(f.ix("ib").null_rows, b_first);
        EXPECT_TRUE(f.ix("ib").partial_rows.empty());
    };
    expect_filed("built");
    ASSERT_TRUE(f.insert({r("u5", N, T("z")), r("u6", I(3), N)}));
    expect_filed("inserted");
    EXPECT_FALSE(f.insert({r("u7", N, T("q")), r("u8", I(4), N), r("u9", I(5), T("x"))}));
    expect_filed("insert refused by the unique index and taken out");

    struct Move {
        std::size_t position;
        Value a, b;
    };
    const Move moves[] = {
        {0, N, T("x")},     // keyed -> Null first
        {1, I(5), N},       // Null first -> Null later (and into ib's Null rows)
        {2, N, N},          // Null later -> Null first
        {3, I(6), T("w")},  // Null first -> keyed
        {2, I(7), N},       // both Null -> Null later only
    };
    for (const Move& m : moves) {
        Table& t = f.db.tables.at("t");
        Row after = t.rows[m.position];
        after[1] = m.a;
        after[2] = m.b;
        ASSERT_TRUE(f.db.reindex_updated_row("t", t.rowids[m.position], t.rows[m.position], after));
        t.rows[m.position] = std::move(after);
        expect_filed("row " + std::to_string(m.position) + " updated");
    }
    {
        Table& t = f.db.tables.at("t");
        const Row gone = t.rows[1];
        const std::int64_t id = t.rowids[1];
        t.rows.erase(t.rows.begin() + 1);
        t.rowids.erase(t.rowids.begin() + 1);
        f.db.unindex_row("t", id, gone);
    }
    expect_filed("deleted");
    f.db.tables.at("t").rows[0][1] = I(9);
    f.db.rebuild_table_indexes("t");
    expect_filed("rebuilt");
}

TEST(MemIndexTest, LongKeysAreRefusedBeforeAnyIndexChanges) {
    Fixture f;
    f.table({row("a", 1, T("x"))}, {1}, 2);
    f.index("ia", {"a"});
    f.index("ib", {"b"});
    // Text of 1020 bytes: tag, text, terminator (1023), then the row id (9).
    const std::vector<Row> rows{row("b", 2, T("ok")), row("c", 3, T(std::string(1020, 'q')))};
    auto pre = f.db.check_index_key_lengths("t", rows);
    ASSERT_FALSE(pre);
    EXPECT_EQ(pre.error(), Error::storage("key length 1032 exceeds maximum 1024"));
    EXPECT_TRUE(f.db.check_index_key_lengths("t", std::span<const Row>(rows).first(1)));

    // The upkeep refuses before the first new row reaches any index.
    Table& t = f.db.tables.at("t");
    for (const Row& r : rows) {
        t.rows.push_back(r);
        t.rowids.push_back(static_cast<std::int64_t>(t.next_rowid++));
    }
    auto r = f.db.index_new_rows("t", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), pre.error());
    EXPECT_EQ(f.ix("ia").entries.size(), 1u);
    EXPECT_EQ(f.ix("ib").entries.size(), 1u);
}

TEST(MemIndexTest, DeleteUpkeep) {
    Fixture f;
    f.table({row("a", 1, T("x")), row("b", 2, T("x"))}, {1, 2}, 3);
    f.index("ib", {"b"});
    f.db.unindex_row("t", 9, row("a", 1, T("x")));
    EXPECT_EQ(f.ids("ib", {T("x")}), (Ids{1, 2}));
    f.db.unindex_row("t", 1, row("a", 1, T("x")));
    f.db.unindex_row("t", 2, row("b", 2, T("x")));
    EXPECT_TRUE(f.ix("ib").entries.empty());
}

// Index upkeep decides from the rows alone whether an entry moves, and looks up each new key
// once. Keys that compare equal across kinds (a Text and a Uuid of the same bytes) stay put;
// keys that merely look alike (Int 1, Float 1.0) move; a Null moving between columns moves the
// row between `null_rows` and `partial_rows`; a unique refusal moves nothing. After every step
// each index must hold what building it afresh from the rows gives (ids compared as sets: the
// upkeep keeps insertion order, a rebuild row order).
TEST(MemIndexTest, UpkeepThroughEveryWriteEqualsARebuildFromTheRows) {
    const Value pool[] = {Value::null(), I(1), F(1.0), I(2), T("x"), Value::uuid("x"), T("y")};
    const std::size_t n = std::size(pool);
    std::mt19937 rng(30);
    auto pick = [&] { return pool[rng() % n]; };
    Fixture f;
    f.table({Row{Value::uuid("r1"), I(1), T("x")}, Row{Value::uuid("r2"), Value::null(), T("y")},
             Row{Value::uuid("r3"), I(2), Value::null()}});
    f.index("iab", {"a", "b"});
    f.index("ib", {"b"});
    f.index("ua", {"a"}, true);
    auto same_as_rebuild = [&](int step) {
        for (const char* name : {"iab", "ib", "ua"}) {
            SCOPED_TRACE(fmt::format("step {} index {}", step, name));
            MemIndex kept = f.ix(name);
            f.db.rebuild_index(name);
            MemIndex fresh = f.ix(name);
            for (auto* ix : {&kept, &fresh})
                for (auto& [key, ids] : ix->entries) {
                    Ids sorted = ids.to_vector();
                    std::sort(sorted.begin(), sorted.end());
                    ids = RowIdList(sorted);
                }
            EXPECT_TRUE(kept.entries == fresh.entries);
            EXPECT_EQ(kept.null_rows, fresh.null_rows);
            EXPECT_EQ(kept.partial_rows, fresh.partial_rows);
            f.db.mem_indexes.at(name) = std::move(kept);
        }
    };
    int moved = 0, refused = 0;
    for (int step = 0; step < 400; ++step) {
        Table& t = f.db.tables.at("t");
        const int what = static_cast<int>(rng() % 4);
        if (what == 0 || t.rows.size() < 2) {
            const auto before = t.rows.size();
            std::vector<Row> fresh{Row{Value::uuid(fmt::format("n{}", step)), pick(), pick()}};
            if (rng() % 3 == 0) fresh.push_back(Row{Value::uuid(fmt::format("m{}", step)), pick(), pick()});
            if (!f.insert(std::move(fresh))) {
                ++refused;
                EXPECT_EQ(f.db.tables.at("t").rows.size(), before);
            }
        } else if (what == 1) {
            const std::size_t at = rng() % t.rows.size();
            f.db.unindex_row("t", t.rowids[at], t.rows[at]);
            t.rows.erase(t.rows.begin() + static_cast<std::ptrdiff_t>(at));
            t.rowids.erase(t.rowids.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            const std::size_t at = rng() % t.rows.size();
            Row after = t.rows[at];
            after[1 + rng() % 2] = pick();
            if (rng() % 2 == 0) after[1 + rng() % 2] = pick();
            if (f.db.reindex_updated_row("t", t.rowids[at], t.rows[at], after)) {
                t.rows[at] = std::move(after);
                ++moved;
            } else {
                ++refused;
            }
        }
        same_as_rebuild(step);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(moved, 50);
    EXPECT_GT(refused, 10);
}

// A rebuild sorts the rows and appends the keys in order. It must give exactly what inserting
// the rows one by one in row order gives: of keys that compare equal across kinds (a Text and a
// Uuid of the same bytes), the first row's value, and every id in row order. Enough rows that
// the index spans many chunks; ids out of step with positions. A table's indexes rebuilt
// together, from one walk over the rows, must each come out as when rebuilt alone.
TEST(MemIndexTest, ARebuildKeepsTheFirstRowsKeyAndRowOrderAsInsertionsWould) {
    // Every kind, both signs and the ends of the Int range (the sort reads their heads as
    // unsigned numbers; a key of one Int, Float or Bool is made again from its head, so every
    // bit must come back: -0 beside +0, NaN, infinities), texts that share their first eight
    // bytes or differ by a trailing zero byte only. Column a draws from the first twelve values
    // only (eight heads: few enough to be sorted by rank; texts few enough to be told apart
    // while the rows are read), column b from all of them, from a thousand Ints (sorted by
    // bytes) and from forty texts under one head (too many to be told apart on the way).
    const Value pool[] = {Value::null(), I(1), F(1.0), I(-2), F(-0.5), T("x"), Value::uuid("x"),
                          T("y"), Value::uuid("y"), T("a longer text past eight bytes"), T("a longer text past eight bytez"),
                          I(std::numeric_limits<std::int64_t>::min()), I(std::numeric_limits<std::int64_t>::max()),
                          I(-7), F(-1e300), F(0.25), B(true), B(false), Value::date("2024-01-01"), T("ab"),
                          T(std::string("ab\0", 3)), T(""), F(-0.0), F(0.0), F(testing::kNaN), F(-testing::kInf),
                          F(testing::kInf), I(0)};
    std::mt19937 rng(38);
    std::vector<Row> rows;
    Ids ids;
    for (int i = 0; i < 3000; ++i) {
        Value b = i % 4 == 1   ? pool[rng() % std::size(pool)]
                  : i % 4 == 3 ? T(fmt::format("a longer text past eight bytes {}", rng() % 40))
                               : I(static_cast<std::int64_t>(rng() % 1000));
        rows.push_back(Row{Value::uuid(fmt::format("r{}", i)), pool[rng() % 12], std::move(b)});
        ids.push_back(static_cast<std::int64_t>(7 * i + 3));
    }
    Fixture f;
    f.table(rows, ids, 7 * 3000 + 3);
    const auto expect_as_inserted = [&](const MemIndex& built) {
        std::map<IndexKey, std::vector<std::int64_t>, ValueLess> model;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (auto key = index_key_from_row(rows[i], built.positions)) model[std::move(*key)].push_back(ids[i]);
        }
        ASSERT_EQ(built.entries.size(), model.size());
        auto it = built.entries.begin();
        for (const auto& [key, want] : model) {
            ASSERT_EQ(it->first.size(), key.size());
            for (std::size_t c = 0; c < key.size(); ++c) {
                EXPECT_EQ(it->first[c].kind(), key[c].kind()) << key[c].debug();
                EXPECT_TRUE(it->first[c].cmp(key[c]) == 0) << key[c].debug();
            }
            EXPECT_EQ(it->second.to_vector(), want) << key[0].debug();
            ++it;
        }
    };
    const std::vector<std::vector<std::string>> column_lists = {{"a"}, {"a", "b"}, {"b"}, {"b", "a"}};
    for (const std::vector<std::string>& columns : column_lists) {
        SCOPED_TRACE(fmt::format("alone: {}", fmt::join(columns, ",")));
        expect_as_inserted(f.index("i", columns));
    }
    f.db.mem_indexes.clear();
    for (std::size_t n = 0; n < column_lists.size(); ++n) {
        MemIndex ix;
        ix.name = fmt::format("i{}", n);
        ix.table = "t";
        ix.columns = column_lists[n];
        f.db.mem_indexes.insert_or_assign(ix.name, std::move(ix));
    }
    f.db.rebuild_table_indexes("t");
    for (std::size_t n = 0; n < column_lists.size(); ++n) {
        SCOPED_TRACE(fmt::format("together: {}", fmt::join(column_lists[n], ",")));
        expect_as_inserted(f.ix(fmt::format("i{}", n)));
    }
}

// The row-id lookup tries the position at the ids' fixed distance before a search; it must
// answer as a binary search does, on dense ids, ids with gaps, negative ids and ids at the ends
// of the range.
TEST(MemIndexTest, RowIdPositionsAgreeWithABinarySearch) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    const std::vector<Ids> cases = {
        {}, {1, 2, 3, 4, 5, 6}, {5, 6, 7, 8}, {1, 2, 4, 7, 8, 9}, {-5, -3, 0, 2, 3}, {lo, lo + 1, lo + 3, 0, hi - 1, hi},
        {3, 3, 4, 5},  // a repeated id: the search's first one
    };
    for (const Ids& ids : cases) {
        std::vector<std::int64_t> probes = {lo, lo + 1, -1, 0, 1, hi - 1, hi};
        for (std::int64_t id : ids)
            for (std::int64_t d : {-2, -1, 0, 1, 2})
                if ((d < 0 && id >= lo - d) || (d >= 0 && id <= hi - d)) probes.push_back(id + d);
        for (std::int64_t id : probes) {
            std::optional<std::size_t> expected;
            auto it = std::lower_bound(ids.begin(), ids.end(), id);
            if (it != ids.end() && *it == id) expected = static_cast<std::size_t>(it - ids.begin());
            EXPECT_EQ(ascending_rowid_position(ids, id), expected) << "id " << id << " of " << ids.size();
        }
    }
}

TEST(MemIndexTest, LookupsAndRanges) {
    Fixture f;
    f.table({row("a", 5, T("p")), row("b", 3, T("q")), row("c", 5, T("r")), row("d", 8, Value()),
             row("e", 1, T("s"))},
            {1, 2, 3, 4, 5}, 6);
    f.index("ia", {"a"});
    f.index("iab", {"a", "b"});
    const std::vector<std::string> ab{"a", "b"}, ba{"b", "a"}, a{"a"};
    EXPECT_EQ(f.db.index_lookup("t", ab, {I(5), T("r")}), Ids{3});
    EXPECT_EQ(f.db.index_lookup("t", ba, {T("r"), I(5)}), std::nullopt);
    EXPECT_EQ(f.db.index_lookup("t", a, {I(4)}), std::nullopt);
    EXPECT_EQ(find_index_on_columns(f.db.mem_indexes, "t", ab)->name, "iab");
    EXPECT_EQ(find_index_on_columns(f.db.mem_indexes, "t", std::vector<std::string>{"A"}), nullptr);

    struct Case {
        Bound lo, hi;
        std::optional<Ids> want;
    };
    const Case cases[] = {
        {Bound::unbounded(), Bound::unbounded(), Ids{5, 2, 1, 3, 4}},
        {Bound::included(I(5)), Bound::excluded(I(5)), Ids{}},
        {Bound::included(I(5)), Bound::included(I(5)), Ids{1, 3}},
        {Bound::excluded(I(3)), Bound::included(I(8)), Ids{1, 3, 4}},
        {Bound::excluded(I(5)), Bound::unbounded(), Ids{4}},
        {Bound::unbounded(), Bound::excluded(I(5)), Ids{5, 2}},
        {Bound::included(I(9)), Bound::included(I(1)), Ids{}},
    };
    for (const Case& c : cases) EXPECT_EQ(f.db.mem_index_range("t", "a", c.lo, c.hi), c.want);
    EXPECT_EQ(f.db.mem_index_range("t", "b", Bound::unbounded(), Bound::unbounded()), std::nullopt);
    EXPECT_EQ(f.db.mem_index_range("u", "a", Bound::unbounded(), Bound::unbounded()), std::nullopt);
}

TEST(MemIndexTest, RebuildFollowsTheCurrentColumns) {
    Fixture f;
    f.table({row("a", 1, T("x"))}, {1}, 2);
    f.index("ib", {"b"});
    f.index("ia", {"a"});
    // The index on a table that is not in memory keeps its entries.
    MemIndex other{"io", "other", {"z"}, {0}, {}, false, {}, {}};
    other.entries[{I(1)}] = {1};
    f.db.mem_indexes["io"] = other;
    f.db.rebuild_index("io");
    EXPECT_EQ(f.ix("io").entries.size(), 1u);

    // Column a dropped: b moves to position 1, the index on a goes.
    Table& t = f.db.tables.at("t");
    t.columns.erase(t.columns.begin() + 1);
    t.rows[0].erase(t.rows[0].begin() + 1);
    f.db.rebuild_table_indexes("t");
    EXPECT_FALSE(f.db.mem_indexes.contains("ia"));
    EXPECT_EQ(f.ix("ib").positions, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(f.ids("ib", {T("x")}), (Ids{1}));
}

}  // namespace
}  // namespace quorlix
