#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/access_path.h"
#include "engine/bulk_writes.h"
#include "engine/storage_ddl.h"
#include "engine/stored_rows.h"
#include "index_fixture.h"

namespace quorlix {
namespace {

using namespace testing;
using K = DataType::Kind;

// What a full read of the table gives: its rows in memory, or as the file holds them.
std::vector<Row> full_read(IndexDb& t, const std::string& table, bool stored) {
    if (!stored) return t.db().tables.at(table).rows;
    std::vector<Row> all;
    auto got = stored_rows(t.db(), table);
    EXPECT_TRUE(got);
    if (got)
        for (auto& [id, r] : *got) all.push_back(std::move(r));
    return all;
}

std::vector<Column> columns_of(Database& db, const std::string& table) {
    if (auto t = db.tables.find(table); t != db.tables.end()) return t->second.columns;
    return db.storage->catalog.at(table).columns;
}

struct Answer {
    bool planned = false;
    SeekRows rows;  // absent: the seek declined
    std::optional<AccessPlan> plan;
};

// Plans the query and runs its seek, as the SELECT driver does.
Answer seek(Database& db, const SelectQuery& q) {
    const std::vector<Column> cols = columns_of(db, q.from.name);
    Answer a;
    a.plan = plan_table_access(db.mem_indexes, q.from, q.joins.size(), q.where, q.order_by, q.limit,
                               TableDescription{q.from, cols});
    if (!a.plan) return a;
    a.planned = true;
    Result<SeekRows> r = a.plan->seek ? composite_index_seek(db, q.from.name, a.plan->seek->columns,
                                                             a.plan->seek->key, a.plan->row_budget)
                                      : index_range_rows(db, q.from.name, a.plan->range.column, a.plan->range.lower,
                                                         a.plan->range.upper, a.plan->row_budget);
    EXPECT_TRUE(r) << r.error().display();
    if (r) a.rows = std::move(*r);
    return a;
}

// n(k INT, f FLOAT, d DATE, v TEXT) with NULLs, equal keys and mixed numbers; indexes on k,
// f and d.
void fill_n(IndexDb& t) {
    t.table("n",
            {typed_col("k", K::Int), typed_col("f", K::Float), typed_col("d", K::Date), typed_col("v", K::Text)},
            {
                {I(3), F(0.5), Value::date("2024-01-01"), T("a")},
                {Value::null(), F(1.0), Value::date("2024-01-02"), T("b")},
                {I(1), F(2.0), Value::null(), T("c")},
                {I(3), Value::null(), Value::date("2024-01-02"), T("d")},
                {I(2), F(1.5), Value::date("2024-01-03"), T("e")},
                {Value::null(), F(1.0), Value::date("2024-01-01"), T("f")},
                {I(1), F(3.0), Value::date("2024-01-05"), T("g")},
            });
    t.index("n_k", "n", {"k"});
    t.index("n_f", "n", {"f"});
    t.index("n_d", "n", {"d"});
}

struct SameRowsCase {
    const char* sql;
    bool seeks;  // whether an index answers (else the table is read)
    bool in_order;  // whether the answer's order must equal the stable sort's
};

// Each case run on the table in memory, then after a reopen from the file: whether an index
// answers, and when it does, the rows (and where the case says so, the order) of a full read.
// `must_plan`: every case reaches the index planning, whether an index then answers or not.
void expect_rows_of_a_full_read(IndexDb& t, const std::string& table, std::span<const SameRowsCase> cases,
                                bool must_plan = false) {
    for (bool stored : {false, true}) {
        if (stored) t.reopen();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.sql) + (stored ? " (stored)" : " (in memory)"));
            const SelectQuery q = IndexDb::query(c.sql);
            const Answer a = seek(t.db(), q);
            if (must_plan) {
                EXPECT_TRUE(a.planned);
            }
            EXPECT_EQ(a.rows.has_value(), c.seeks);
            if (!a.rows) continue;
            const std::vector<Row> want = reference_rows(full_read(t, table, stored), columns_of(t.db(), table), q);
            if (c.in_order)
                EXPECT_EQ(*a.rows, want);
            else if (q.limit)
                EXPECT_EQ(a.rows->size(), want.size());
            else
                EXPECT_EQ(sorted(*a.rows), sorted(want));
        }
    }
}

// Whatever the index, the rows are those of a full read: Int literals on a FLOAT column, NULL
// keys and bounds, ordered scans over a nullable column, LIMIT 0.
TEST(AccessPathTest, AnIndexNeverChangesWhichRowsAWhereSelects) {
    const SameRowsCase cases[] = {
        {"SELECT * FROM n WHERE f = 1", true, false},
        {"SELECT * FROM n WHERE f > 1", true, false},
        {"SELECT * FROM n WHERE f >= 1 AND f < 2", true, false},
        {"SELECT * FROM n WHERE k = 1.0", false, false},
        {"SELECT * FROM n WHERE k > NULL", true, false},
        {"SELECT * FROM n WHERE k = NULL", true, false},
        {"SELECT * FROM n WHERE k > NULL AND k > 0", true, false},
        {"SELECT * FROM n WHERE k < 9 AND k >= NULL", true, false},
        {"SELECT * FROM n WHERE d = '2024-01-02'", true, false},
        {"SELECT * FROM n WHERE k >= 3 AND k > 2", true, false},
        {"SELECT * FROM n WHERE k = 1 AND k = 2", true, false},
        {"SELECT * FROM n WHERE k = 3 LIMIT 1", true, false},
        {"SELECT * FROM n WHERE v = 'a'", false, false},
        {"SELECT * FROM n ORDER BY k LIMIT 3", true, true},
        {"SELECT * FROM n ORDER BY k LIMIT 5", true, true},
        {"SELECT * FROM n ORDER BY k LIMIT 0", true, true},
        {"SELECT * FROM n ORDER BY f LIMIT 4", true, true},
        {"SELECT * FROM n WHERE k >= 1 ORDER BY k LIMIT 3", true, true},
    };
    IndexDb t;
    fill_n(t);
    expect_rows_of_a_full_read(t, "n", cases);
}

// m(a, b, c) with an index on (a, b): rows whose b is NULL have no entry.
void fill_m(IndexDb& t, bool b_nullable) {
    t.table("m", {typed_col("a", K::Int), typed_col("b", K::Int, b_nullable), typed_col("c", K::Text)},
            {{I(1), I(2), T("x")}, {I(1), I(3), T("y")}, {I(1), I(2), T("z")},
             {I(1), b_nullable ? Value::null() : I(4), T("w")}, {Value::null(), I(5), T("v")}});
    t.index("m_ab", "m", {"a", "b"});
}

TEST(AccessPathTest, ACompositeIndexServesItsFirstColumnOnlyWhenTheOthersCannotBeNull) {
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored" : "in memory");
        IndexDb nullable;
        fill_m(nullable, true);
        IndexDb not_null;
        not_null.s.table("unused", "x:int");
        fill_m(not_null, false);
        if (stored) {
            nullable.reopen();
            not_null.reopen();
        }
        const SelectQuery q = IndexDb::query("SELECT * FROM m WHERE a = 1");
        const Answer lossy = seek(nullable.db(), q);
        EXPECT_TRUE(lossy.planned);
        EXPECT_FALSE(lossy.rows.has_value()) << "the NULL-b row would be lost";
        const Answer whole = seek(not_null.db(), q);
        ASSERT_TRUE(whole.rows.has_value());
        EXPECT_EQ(whole.rows->size(), 4u);

        const Answer pair = seek(nullable.db(), IndexDb::query("SELECT * FROM m WHERE a = 1 AND b = 2"));
        ASSERT_TRUE(pair.rows.has_value());
        EXPECT_EQ(sorted(*pair.rows), sorted({{I(1), I(2), T("x")}, {I(1), I(2), T("z")}}));
    }
}

TEST(AccessPathTest, ASingleColumnIndexIsFoundBesideAnEarlierNullableComposite) {
    IndexDb t;
    fill_m(t, true);
    t.index("m_a", "m", {"a"});
    for (bool stored : {false, true}) {
        if (stored) t.reopen();
        const Answer a = seek(t.db(), IndexDb::query("SELECT * FROM m WHERE a = 1"));
        ASSERT_TRUE(a.rows.has_value());
        EXPECT_EQ(a.rows->size(), 4u);
    }
}

TEST(AccessPathTest, OrderedScanKeepsTableOrderAmongEqualKeysAfterTheListIsReordered) {
    IndexDb t;
    fill_m(t, true);
    t.index("m_a", "m", {"a"});
    // Moving row 1 out of key 1 and back puts it last in the key's row-id list.
    auto is_x = [](const Row& r) { return r[2].cmp(T("x")) == 0; };
    ASSERT_TRUE(t.run().update("m", is_x, [](Row& r) { r[0] = I(9); }));
    ASSERT_TRUE(t.run().update("m", is_x, [](Row& r) { r[0] = I(1); }));
    const SelectQuery q = IndexDb::query("SELECT * FROM m ORDER BY a LIMIT 3");
    const Answer a = seek(t.db(), q);
    ASSERT_TRUE(a.rows.has_value());
    EXPECT_EQ(*a.rows, reference_rows(t.db().tables.at("m").rows, columns_of(t.db(), "m"), q));
    EXPECT_EQ((*a.rows)[0][2], T("v")) << "the NULL row comes first, as ORDER BY puts it";
}

// A file can hold values of another kind than the column's (an Int in a FLOAT column, a Text in
// a DATE column). An index orders kinds apart, whereas the WHERE and ORDER BY compare an Int
// with a Float as numbers and the text kinds by their bytes: such an index must not answer,
// while one over a column of a single kind still does.
TEST(AccessPathTest, AColumnHoldingKindsTheIndexOrdersApartIsReadNotSought) {
    IndexDb t;
    t.table("x", {typed_col("f", K::Float), typed_col("d", K::Date), typed_col("k", K::Int)},
            {
                {F(2.5), Value::date("2024-03-01"), I(3)},
                {I(1), T("2024-01-15"), I(1)},
                {F(0.5), Value::date("2024-02-01"), I(2)},
                {I(3), Value::null(), I(1)},
                {F(1.0), T("2024-05-05"), Value::null()},
                {Value::null(), Value::date("2024-01-01"), I(5)},
            });
    t.index("x_f", "x", {"f"});
    t.index("x_d", "x", {"d"});
    t.index("x_k", "x", {"k"});
    const SameRowsCase cases[] = {
        {"SELECT * FROM x ORDER BY f LIMIT 3", false, true},
        {"SELECT * FROM x WHERE f > 1", false, false},
        {"SELECT * FROM x WHERE f = 1", false, false},
        {"SELECT * FROM x WHERE f >= 1 ORDER BY f LIMIT 2", false, true},
        {"SELECT * FROM x ORDER BY d LIMIT 3", false, true},
        {"SELECT * FROM x WHERE d < '2024-02-01'", false, false},
        {"SELECT * FROM x ORDER BY k LIMIT 4", true, true},
        {"SELECT * FROM x WHERE k >= 2", true, false},
    };
    expect_rows_of_a_full_read(t, "x", cases, true);
}

// A row with a Null in a NOT NULL column (a file can hold one) has no entry in an index over
// (a, b) although its a is set: that index must not answer for a until the row has a b again.
TEST(AccessPathTest, ANullInANotNullLaterColumnStopsTheIndexAnsweringForItsFirst) {
    IndexDb t;
    t.table("m", {typed_col("a", K::Int), typed_col("b", K::Int, false), typed_col("c", K::Text)},
            {{I(1), I(2), T("x")}, {I(1), Value::null(), T("p")}, {Value::null(), I(3), T("v")}});
    t.index("m_ab", "m", {"a", "b"});
    const char* queries[] = {"SELECT * FROM m WHERE a = 1", "SELECT * FROM m ORDER BY a LIMIT 3"};
    for (const char* sql : queries) {
        SCOPED_TRACE(sql);
        const Answer a = seek(t.db(), IndexDb::query(sql));
        EXPECT_TRUE(a.planned);
        EXPECT_FALSE(a.rows.has_value()) << "the row p would be lost";
    }
    ASSERT_TRUE(t.run().update("m", [](const Row& r) { return r[2].cmp(T("p")) == 0; }, [](Row& r) { r[1] = I(4); }));
    for (const char* sql : queries) {
        SCOPED_TRACE(sql);
        const SelectQuery q = IndexDb::query(sql);
        const Answer a = seek(t.db(), q);
        ASSERT_TRUE(a.rows.has_value());
        EXPECT_EQ(sorted(*a.rows), sorted(reference_rows(t.db().tables.at("m").rows, columns_of(t.db(), "m"), q)));
    }
}

// An ordered scan of a table that is not loaded keeps the NULL rows it read, since finding
// them costs a read of the whole table; a change of the file, here rows stored straight into
// the trees while the table stays unloaded, must make it read them again.
TEST(AccessPathTest, StoredNullRowsAreReadAgainOnceTheFileChanges) {
    IndexDb t;
    fill_n(t);
    t.reopen();
    const SelectQuery q = IndexDb::query("SELECT * FROM n ORDER BY k LIMIT 4");
    auto expect_sorted_answer = [&](const std::string& step) {
        SCOPED_TRACE(step);
        const Answer a = seek(t.db(), q);
        ASSERT_TRUE(a.rows.has_value());
        EXPECT_EQ(*a.rows, reference_rows(full_read(t, "n", true), columns_of(t.db(), "n"), q));
    };
    expect_sorted_answer("first read");
    expect_sorted_answer("kept");
    const std::vector<Row> more = {{Value::null(), F(9.0), Value::date("2024-02-02"), T("h")},
                                   {Value::null(), F(8.0), Value::null(), T("i")}};
    ASSERT_TRUE(append_stored_rows(t.db().storage.value(), "n", more));
    ASSERT_FALSE(t.db().tables.contains("n"));
    expect_sorted_answer("rows stored behind its back");
}

// A range seek over the index tree of a table that is not loaded first asks which kinds of
// value the tree holds, and keeps the answer while the file stays as it was. Every change of
// the tree's kinds must reach the next query: an Int stored into the FLOAT column (the index
// then orders it apart and must not answer), that store rolled back, a committed one deleted,
// and the table dropped and made again under the same root page with an Int in it.
TEST(AccessPathTest, KeptIndexKindsFollowEveryChangeOfTheTree) {
    IndexDb t;
    t.table("x", {typed_col("f", K::Float), typed_col("k", K::Int)},
            {{F(0.5), I(1)}, {F(2.5), I(2)}, {F(1.5), I(3)}, {Value::null(), I(4)}});
    t.index("x_f", "x", {"f"});
    t.reopen();
    PagedStorage& storage = t.db().storage.value();
    const SelectQuery q = IndexDb::query("SELECT * FROM x WHERE f > 1");
    auto expect_answer = [&](const std::string& step, bool seeks) {
        SCOPED_TRACE(step);
        for (int round = 0; round < 2; ++round) {
            const Answer a = seek(t.db(), q);
            ASSERT_TRUE(a.planned);
            ASSERT_FALSE(t.db().tables.contains("x"));
            EXPECT_EQ(a.rows.has_value(), seeks);
            if (!a.rows) continue;
            const std::vector<Row> want = reference_rows(full_read(t, "x", true), columns_of(t.db(), "x"), q);
            EXPECT_EQ(sorted(*a.rows), sorted(want));
        }
    };
    const std::vector<Row> with_int = {{I(2), I(5)}};
    expect_answer("floats only", true);

    ASSERT_TRUE(append_stored_rows(storage, "x", with_int));
    expect_answer("an Int stored", false);
    ASSERT_TRUE(storage.pager->discard_uncommitted());
    expect_answer("the Int rolled back", true);

    auto ids = append_stored_rows(storage, "x", with_int);
    ASSERT_TRUE(ids);
    ASSERT_TRUE(storage.pager->commit());
    expect_answer("an Int committed", false);
    const Row* rows[] = {&with_int[0]};
    ASSERT_TRUE(delete_stored_rows(storage, "x", *ids, rows));
    expect_answer("the Int deleted", true);

    const std::uint64_t root = storage.catalog.at("x").indexes.at(0).root;
    ASSERT_TRUE(drop_table_storage(storage, "x"));
    ASSERT_TRUE(create_table_storage(storage, "x", {typed_col("f", K::Float), typed_col("k", K::Int)}));
    ASSERT_TRUE(append_stored_rows(storage, "x", std::vector<Row>{{F(3.5), I(1)}, {I(2), I(2)}}));
    ASSERT_TRUE(create_index_storage(storage, "x", "x_f", {"f"}, false));
    EXPECT_EQ(storage.catalog.at("x").indexes.at(0).root, root) << "the case needs the root page again";
    expect_answer("dropped and made again", false);
}

TEST(AccessPathTest, StaleRowIdsNeitherFailNorEatTheBudget) {
    IndexDb t;
    t.table("s", {typed_col("k", K::Int, false)}, {{I(1)}, {I(1)}, {I(2)}});
    t.index("s_k", "s", {"k"});
    auto& ids = t.db().mem_indexes.at("s_k").entries.at(IndexKey{I(1)});
    std::vector<std::int64_t> with_stale{777};
    for (std::int64_t id : ids) with_stale.push_back(id);
    ids = RowIdList(with_stale);
    auto got = index_range_rows(t.db(), "s", "k", Bound::included(I(1)), Bound::included(I(1)), 2);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->size(), 2u);
    EXPECT_EQ(row_position_by_rowid(t.db().tables, "s", 777), std::nullopt);
}

TEST(AccessPathTest, PkPointFindsTheRowHonoursTheBudgetAndDeclinesRanges) {
    IndexDb t;
    t.table("pkt", {typed_col("id", K::Pk, false), typed_col("name", K::Text)}, {{Value::uuid("u-1"), T("one")}});
    const Value id = t.db().tables.at("pkt").rows[0][0];
    const std::string sql = "SELECT * FROM pkt WHERE id = '" + std::string(id.as_text()) + "'";
    const Answer hit = seek(t.db(), IndexDb::query(sql));
    ASSERT_TRUE(hit.rows.has_value());
    EXPECT_EQ(hit.rows->size(), 1u);
    EXPECT_TRUE(seek(t.db(), IndexDb::query(sql + " LIMIT 0")).rows->empty());
    EXPECT_TRUE(seek(t.db(), IndexDb::query("SELECT * FROM pkt WHERE id = 'nope'")).rows->empty());
    const Answer range = seek(t.db(), IndexDb::query("SELECT * FROM pkt WHERE id > 'a'"));
    EXPECT_TRUE(range.planned);
    EXPECT_FALSE(range.rows.has_value());
    t.reopen();
    EXPECT_FALSE(seek(t.db(), IndexDb::query(sql)).rows.has_value()) << "a Pk has no stored index";
}

struct RangeCase {
    const char* where;
    std::optional<std::string> want;  // "col lower upper"; absent: no range
};

std::string bound_text(const Bound& b) {
    switch (b.kind) {
        case Bound::Kind::Included: return "[" + b.value.debug();
        case Bound::Kind::Excluded: return "(" + b.value.debug();
        case Bound::Kind::Unbounded: return "-";
    }
    return "?";
}

TEST(AccessPathTest, RangeExtractionKeepsTheTighterBoundAndRefusesOtherShapes) {
    const RangeCase cases[] = {
        {"a > 1 AND a <= 5", "a (Int(1) [Int(5)"},
        {"a >= 5 AND a > 5", "a (Int(5) -"},
        {"a < 3 AND a <= 3", "a - (Int(3)"},
        {"a = 1 AND a = 2", "a [Int(2) [Int(1)"},
        {"r.a > 1", "a (Int(1) -"},
        {"rr.a > 1", "a (Int(1) -"},
        {"a > NULL AND a > 5", "a (Null -"},
        {"f = 2", "f [Float(2.0) [Float(2.0)"},
        {"x.a = 1", std::nullopt},
        {"a > 1 AND b < 2", std::nullopt},
        {"a <> 1", std::nullopt},
        {"a = 1 OR a = 2", std::nullopt},
        {"NOT a = 1", std::nullopt},
        {"a = b", std::nullopt},
        {"a = 1.5", std::nullopt},
        {"a = TRUE", std::nullopt},
        {"zz = 1", std::nullopt},
    };
    const std::vector<Column> cols{typed_col("a", K::Int), typed_col("b", K::Int), typed_col("f", K::Float)};
    const TableRef ref{"r", "rr"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const SelectQuery q = IndexDb::query(std::string("SELECT * FROM r WHERE ") + c.where);
        auto got = extract_column_range(*q.where, cols, ref);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->column + " " + bound_text(got->lower) + " " + bound_text(got->upper), *c.want);
        }
    }
}

TEST(AccessPathTest, LiteralsTakeTheKindTheWhereComparesThemAs) {
    EXPECT_EQ(literal_for_column_type(T("u"), DataType::of(K::Pk)).kind(), Value::Kind::Uuid);
    EXPECT_EQ(literal_for_column_type(T("2024-01-02"), DataType::of(K::Date)).kind(), Value::Kind::Date);
    EXPECT_EQ(literal_for_column_type(T("x"), DataType::of(K::DateTime)).kind(), Value::Kind::DateTime);
    EXPECT_EQ(literal_for_column_type(I(2), DataType::of(K::Float)).kind(), Value::Kind::Float);
    EXPECT_EQ(literal_for_column_type(I(2), DataType::of(K::Int)).kind(), Value::Kind::Int);
    EXPECT_EQ(literal_for_column_type(T("x"), DataType::str(3)).kind(), Value::Kind::Text);

    const std::vector<Column> cols{typed_col("a", K::Int), typed_col("f", K::Float)};
    const SelectQuery q = IndexDb::query("SELECT * FROM r WHERE a = 1 AND f = 2 AND a = 3");
    auto terms = collect_equality_terms(*q.where, cols, TableRef{"r", std::nullopt});
    ASSERT_TRUE(terms);
    ASSERT_EQ(terms->size(), 3u);
    EXPECT_EQ((*terms)[1].value.debug(), F(2).debug());
    EXPECT_EQ((*terms)[2].column, "a");
    const SelectQuery bad = IndexDb::query("SELECT * FROM r WHERE a = 1 AND f = 'x'");
    EXPECT_FALSE(collect_equality_terms(*bad.where, cols, TableRef{"r", std::nullopt}));
}

TEST(AccessPathTest, PlannerRefusesShapesItCannotAnswerWhole) {
    IndexDb t;
    fill_m(t, true);
    t.index("m_c", "m", {"c"});
    const char* none[] = {
        "SELECT * FROM m WHERE b = 2 AND a = 1",
        "SELECT * FROM m ORDER BY c DESC LIMIT 5",
        "SELECT * FROM m ORDER BY c",
        "SELECT * FROM m ORDER BY c, a LIMIT 5",
        "SELECT * FROM m WHERE a = 1 ORDER BY c LIMIT 5",
        "SELECT * FROM m ORDER BY x.c LIMIT 5",
        "SELECT * FROM m ORDER BY b LIMIT 5",
        "SELECT * FROM m",
        "SELECT * FROM m WHERE b = 2",
        "SELECT * FROM m JOIN m AS o ON m.a = o.a WHERE m.c = 'x'",
    };
    for (const char* sql : none) {
        SCOPED_TRACE(sql);
        EXPECT_FALSE(seek(t.db(), IndexDb::query(sql)).planned);
    }
    const Answer ordered = seek(t.db(), IndexDb::query("SELECT * FROM m ORDER BY m.c LIMIT 2"));
    ASSERT_TRUE(ordered.plan);
    EXPECT_TRUE(ordered.plan->ordered);
    EXPECT_EQ(ordered.plan->row_budget, 2u);
    const Answer eq = seek(t.db(), IndexDb::query("SELECT * FROM m WHERE a = 1 AND b = 2 LIMIT 7"));
    ASSERT_TRUE(eq.plan && eq.plan->seek);
    EXPECT_EQ(eq.plan->seek->columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(eq.plan->row_budget, 7u);
    EXPECT_FALSE(eq.plan->ordered);
}

TEST(AccessPathTest, StoredCompositeSeekRefusesColumnsNoIndexHas) {
    IndexDb t;
    fill_m(t, true);
    t.reopen();
    const std::vector<std::string> ba{"b", "a"}, ab{"a", "b"};
    const std::vector<Value> key{I(1), I(2)}, short_key{I(1)};
    auto wrong = composite_index_seek(t.db(), "m", ba, key, UNLIMITED_ROWS);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "Execution error: no index on 'm' for columns (b, a)");
    auto len = composite_index_seek(t.db(), "m", ab, short_key, UNLIMITED_ROWS);
    ASSERT_FALSE(len);
    EXPECT_EQ(len.error().message, "composite key length mismatch");
    auto budget = composite_index_seek(t.db(), "m", ab, key, 1);
    ASSERT_TRUE(budget && *budget);
    EXPECT_EQ((*budget)->size(), 1u);
}

TEST(AccessPathTest, HasIndexOnSeesFirstColumnsAndThePkOnly) {
    IndexDb t;
    fill_m(t, true);
    t.table("pkt", {typed_col("id", K::Pk, false), typed_col("name", K::Text)}, {});
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored" : "in memory");
        if (stored) {
            t.reopen();
            t.db().mem_indexes.clear();  // the stored catalog alone must answer
        }
        EXPECT_TRUE(has_index_on(t.db(), "m", "a"));
        EXPECT_FALSE(has_index_on(t.db(), "m", "b"));
        EXPECT_TRUE(has_index_on(t.db(), "pkt", "id"));
        EXPECT_FALSE(has_index_on(t.db(), "pkt", "name"));
        EXPECT_FALSE(has_index_on(t.db(), "nope", "a"));
    }
}

TEST(AccessPathTest, RowPositionsSurviveRowIdsThatDoNotAscend) {
    Table tab;
    tab.name = "u";
    tab.rows = {{I(1)}, {I(2)}, {I(3)}};
    tab.rowids = {5, 2, 9};
    std::map<std::string, Table, std::less<>> tables;
    tables.emplace("u", tab);
    EXPECT_EQ(row_position_by_rowid(tables, "u", 2), 1u);
    EXPECT_EQ(row_position_by_rowid(tables, "u", 9), 2u);
    EXPECT_EQ(row_position_by_rowid(tables, "u", 4), std::nullopt);
    EXPECT_EQ(row_position_by_rowid(tables, "v", 2), std::nullopt);
    const std::vector<std::int64_t> ids{9, 4, 5};
    const std::vector<std::uint64_t> positions{0, 0};
    EXPECT_EQ(projected_rows_by_rowid(tables, "u", ids, positions, 5),
              (std::vector<Row>{{I(3), I(3)}, {I(1), I(1)}}));
    EXPECT_EQ(projected_rows_by_rowid(tables, "u", ids, positions, 1).size(), 1u);
}

}  // namespace
}  // namespace quorlix
