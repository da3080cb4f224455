/*
 * Checks the row positions that index_candidate_rows offers for a WHERE. A test builds a small
 * indexed table, asks for candidates through one helper that parses the WHERE, and compares the
 * positions. No list means that every row has to be tested, while an empty list means that no row
 * can match, and the tests keep the two apart. For the composite index a second helper also
 * evaluates the WHERE on the rows, so that a list which leaves out a matching row fails.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/candidates.h"
#include "index_fixture.h"

namespace quorlix {
namespace {

using namespace testing;
using K = DataType::Kind;
using Positions = std::optional<std::vector<std::size_t>>;

Positions candidates(IndexDb& t, const std::string& table, const std::string& where) {
    const SelectQuery q = IndexDb::query("SELECT * FROM " + table + " WHERE " + where);
    return index_candidate_rows(t.db(), table, q.where);
}

// Every row the WHERE selects on a full read is among the candidates.
void expect_covers(IndexDb& t, const std::string& table, const std::string& where, const Positions& got) {
    // Without a list every row gets tested, so none can be missed. The return also keeps OR and
    // NOT away from reference_where, which reads AND trees of comparisons and would throw on other
    // nodes.
    if (!got) return;
    const SelectQuery q = IndexDb::query("SELECT * FROM " + table + " WHERE " + where);
    const Table& tab = t.db().tables.at(table);
    for (std::size_t i = 0; i < tab.rows.size(); ++i) {
        if (reference_where(*q.where, tab.columns, tab.rows[i])) {
            EXPECT_NE(std::find(got->begin(), got->end(), i), got->end()) << "row " << i << " missed";
        }
    }
}

// k(a, b, n) = (1,2,0), (1,2,0), (3,4,0) with an index on (a, b).
void fill_k(IndexDb& t) {
    t.table("k", {typed_col("a", K::Int), typed_col("b", K::Int), typed_col("n", K::Int)},
            {{I(1), I(2), I(0)}, {I(1), I(2), I(0)}, {I(3), I(4), I(0)}});
    t.index("k_ab", "k", {"a", "b"});
}

struct Case {
    const char* where;
    Positions want;
};

TEST(CandidatesTest, CompositeKeysGiveTheirRowsAndOtherShapesTestEveryRow) {
    // A pair of values that the index lacks, like (5, 5), proves that no row matches and gives an
    // empty list. So does NULL, as a comparison with NULL is not true for any row.
    const Case cases[] = {
        {"a = 1 AND b = 2", std::vector<std::size_t>{0, 1}},
        {"a = 5 AND b = 5", std::vector<std::size_t>{}},
        {"a = 1.0 AND b = 2", std::nullopt},  // a Float on an INT column: its index cannot tell
        {"k.a = 1 AND k.b = 2", std::vector<std::size_t>{0, 1}},
        {"t2.a = 1 AND b = 2", std::nullopt},
        {"a = NULL AND b = 2", std::vector<std::size_t>{}},
        {"a = 1", std::nullopt},  // the (a, b) index holds no one-value keys
        {"a = 1 OR b = 2", std::nullopt},
        {"a > 1", std::nullopt},
        {"NOT a = 1", std::nullopt},
        {"a = 1 AND b > 2", std::nullopt},
    };
    IndexDb t;
    fill_k(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const Positions got = candidates(t, "k", c.where);
        EXPECT_EQ(got, c.want);
        expect_covers(t, "k", c.where, got);
    }
    EXPECT_EQ(index_candidate_rows(t.db(), "k", std::nullopt), std::nullopt);
    EXPECT_EQ(candidates(t, "k", "a = 1") , std::nullopt);
}

TEST(CandidatesTest, SingleColumnIndexesAreTriedInWhereOrder) {
    IndexDb t;
    t.table("s", {typed_col("a", K::Int), typed_col("b", K::Int), typed_col("x", K::Int)},
            {{I(1), I(2), I(0)}, {I(7), I(2), I(0)}, {I(1), I(3), I(0)}});
    t.index("s_ax", "s", {"a", "x"});  // starts with a but holds no one-value keys
    t.index("s_a", "s", {"a"});
    t.index("s_b", "s", {"b"});
    // The first equality with an index entry gives the list: b = 2 holds at 0 and 1, whereas a = 1
    // would have given 0 and 2.
    EXPECT_EQ(candidates(t, "s", "b = 2 AND a = 1"), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(candidates(t, "s", "a = 1 AND b = 9"), (std::vector<std::size_t>{0, 2}));
    // No row has a = 5, so the search goes on to b = 3, which is at position 2.
    EXPECT_EQ(candidates(t, "s", "a = 5 AND b = 3"), (std::vector<std::size_t>{2}));
    // Here a miss on both columns gives no list, unlike a missing composite key, which gives an
    // empty one.
    EXPECT_EQ(candidates(t, "s", "a = 5 AND b = 5"), std::nullopt);
}

// A list in row order is taken as it stands; a repeat, even after a rising start, is dropped
// where the list names the row again.
TEST(CandidatesTest, EachRowIsListedOnceEvenWhenAnIndexRepeatsIt) {
    // Row ids start at 1 and positions at 0, so {2, 1, 2, 99} becomes {1, 0}: the second 2 is
    // dropped and 99 names no row.
    const std::pair<std::vector<std::int64_t>, std::vector<std::size_t>> cases[] = {
        {{2, 1, 2, 99}, {1, 0}},
        {{1, 2, 2}, {0, 1}},
        {{1, 2, 3, 1}, {0, 1, 2}},
        {{1, 1}, {0}},
        {{1, 99, 3}, {0, 2}},
        {{3, 2}, {2, 1}},
    };
    for (const auto& [list, want] : cases) {
        IndexDb t;
        t.table("s", {typed_col("a", K::Int)}, {{I(1)}, {I(1)}, {I(1)}});
        t.index("s_a", "s", {"a"});
        // Replaces the list that the index built for key 1, so that it can hold repeats and ids
        // without a row; hence a new database for each case.
        t.db().mem_indexes.at("s_a").entries.at(IndexKey{I(1)}) = RowIdList(list);
        EXPECT_EQ(candidates(t, "s", "a = 1"), want) << ::testing::PrintToString(list);
    }
}

TEST(CandidatesTest, PkEqualityNamesOneRowAndAnUnknownKeyTestsEveryRow) {
    IndexDb t;
    t.table("pkt", {typed_col("id", K::Pk, false), typed_col("name", K::Text)},
            {{Value::uuid("u-1"), T("one")}, {Value::uuid("u-2"), T("two")}});
    const std::string id(t.db().tables.at("pkt").rows[1][0].as_text());
    EXPECT_EQ(candidates(t, "pkt", "id = '" + id + "'"), (std::vector<std::size_t>{1}));
    EXPECT_EQ(candidates(t, "pkt", "id = 'unknown'"), std::nullopt);
    EXPECT_EQ(candidates(t, "pkt", "name = 'one'"), std::nullopt);
    EXPECT_EQ(candidates(t, "nope", "name = 'one'"), std::nullopt);
}

TEST(CandidatesTest, IntLiteralsFindFloatAndTextFindsDateKeys) {
    IndexDb t;
    t.table("f", {typed_col("x", K::Float), typed_col("d", K::Date)},
            {{F(1.0), Value::date("2024-01-02")}, {F(2.0), Value::date("2024-01-03")}});
    t.index("f_x", "f", {"x"});
    t.index("f_d", "f", {"d"});
    EXPECT_EQ(candidates(t, "f", "x = 1"), (std::vector<std::size_t>{0}));
    EXPECT_EQ(candidates(t, "f", "d = '2024-01-03'"), (std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace quorlix
