#include "query/subquery.h"

#include <gtest/gtest.h>

#include "parser/parser.h"
#include "support/query_sql.h"
#include "support/statements.h"

namespace quorlix {
namespace {

using testing::query;
using testing::query_error;
using Texts = std::vector<std::string>;

Value I(std::int64_t v) { return Value::integer(v); }
Value N() { return Value::null(); }

TEST(ValueInRows, TruthTableWithNullsEmptyAndWideRows) {
    struct Case {
        Value needle;
        std::vector<Row> rows;
        Truth expected;
    };
    const Case cases[] = {
        {I(1), {{I(1)}, {N()}}, true},
        {I(2), {{I(1)}, {N()}}, std::nullopt},
        {N(), {{I(1)}, {N()}}, std::nullopt},
        {I(1), {}, false},
        {N(), {}, std::nullopt},
        {I(1), {{I(1), I(1)}}, std::nullopt},
        {I(2), {{I(1)}, {I(3)}}, false},
        {I(1), {{Value::real(1.0)}}, false},
        {Value::text("x"), {{Value::uuid("x")}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_in_rows(c.needle, c.rows), c.expected) << c.needle.debug() << " in " << c.rows.size();
    }
}

TEST(ScalarSubqueryValue, RowCountIsCheckedBeforeWidth) {
    EXPECT_TRUE(scalar_subquery_value({})->is_null());
    EXPECT_EQ(*scalar_subquery_value({{I(7)}}), I(7));
    struct Case {
        std::vector<Row> rows;
        const char* message;
    };
    const Case cases[] = {
        {{{I(1), I(2)}, {I(3), I(4)}}, "subquery returned more than one row"},
        {{{I(1)}, {I(2)}}, "subquery returned more than one row"},
        {{{I(1), I(2)}}, "subquery must return exactly one column"},
    };
    for (const auto& c : cases) {
        auto r = scalar_subquery_value(c.rows);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

// p(x) = 1, 2, NULL; q(y) = 1, NULL; z(y) empty; ff(f FLOAT) = 1; d(v) = 1, 1, 2, 3.
class SubqueryQueries : public ::testing::Test {
protected:
    void SetUp() override {
        testing::make_table(db, "p", {testing::int_col("x")}, {{I(1)}, {I(2)}, {N()}});
        testing::make_table(db, "q", {testing::int_col("y")}, {{I(1)}, {N()}});
        testing::make_table(db, "z", {testing::int_col("y")}, {});
        testing::make_table(db, "ff", {testing::float_col("f")}, {{Value::real(1.0)}});
        testing::make_table(db, "d", {testing::int_col("v")}, {{I(1)}, {I(1)}, {I(2)}, {I(3)}});
    }
    Database db = Database::new_();
};

TEST_F(SubqueryQueries, InAndNotInFollowThreeValuedLogic) {
    struct Case {
        const char* sql;
        Texts rows;
    };
    const Case cases[] = {
        {"SELECT x FROM p WHERE x IN (SELECT y FROM q)", {"1"}},
        {"SELECT x FROM p WHERE NOT x IN (SELECT y FROM q)", {}},
        {"SELECT x FROM p WHERE x IN (SELECT y FROM z)", {}},
        {"SELECT x FROM p WHERE NOT x IN (SELECT y FROM z)", {"1", "2"}},
        {"SELECT x FROM p WHERE x IN (SELECT y, y FROM q)", {}},
        {"SELECT x FROM p WHERE NOT x IN (SELECT y, y FROM q)", {}},
        {"SELECT x FROM p WHERE EXISTS (SELECT y FROM q LIMIT 0)", {}},
        {"SELECT x FROM p WHERE EXISTS (SELECT y FROM z) OR x = 2", {"2"}},
        {"SELECT x FROM p WHERE x = (SELECT y FROM z)", {}},
        {"SELECT x FROM p WHERE x IN (SELECT f FROM ff)", {}},
        {"SELECT x FROM p WHERE x = (SELECT f FROM ff)", {"1"}},
        {"SELECT x FROM p WHERE x = NULL OR EXISTS (SELECT y FROM z)", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(query(db, c.sql), c.rows) << c.sql;
}

TEST_F(SubqueryQueries, NotOfANullComparisonDropsTheRowWithOrWithoutASubquery) {
    EXPECT_EQ(query(db, "SELECT x FROM p WHERE NOT (x = 1)"), Texts{"2"});
    EXPECT_EQ(query(db, "SELECT x FROM p WHERE NOT (x = 1) AND EXISTS (SELECT y FROM q)"), Texts{"2"});
}

TEST_F(SubqueryQueries, ScalarSubqueryErrorsSurfaceEvenWhenTheLeftSideIsFalse) {
    EXPECT_EQ(query_error(db, "SELECT x FROM p WHERE x = 99 AND x = (SELECT y FROM q)"),
              "subquery returned more than one row");
    EXPECT_EQ(query_error(db, "SELECT x FROM p WHERE x = (SELECT v, v FROM d WHERE v = 2)"),
              "subquery must return exactly one column");
    EXPECT_EQ(query_error(db, "SELECT x FROM p WHERE x = (SELECT v, v FROM d)"), "subquery returned more than one row");
}

TEST_F(SubqueryQueries, DistinctInsideASubqueryIsApplied) {
    testing::make_table(db, "dd", {testing::int_col("y")}, {{I(1)}, {I(1)}});
    EXPECT_EQ(query(db, "SELECT x FROM p WHERE x = (SELECT DISTINCT y FROM dd)"), Texts{"1"});
    // The LIMIT counts distinct rows: 1, 2 survive, not 1, 1.
    EXPECT_EQ(query(db, "SELECT x FROM p WHERE x IN (SELECT DISTINCT v FROM d LIMIT 2)"), (Texts{"1", "2"}));
}

TEST_F(SubqueryQueries, CorrelatedSubqueriesSeeEveryEnclosingLevel) {
    EXPECT_EQ(query(db, "SELECT x FROM p WHERE EXISTS (SELECT y FROM q WHERE q.y = p.x)"), Texts{"1"});
    // Two levels deep: the innermost names the outermost row.
    EXPECT_EQ(query(db, "SELECT x FROM p WHERE EXISTS (SELECT y FROM q WHERE EXISTS "
                        "(SELECT v FROM d WHERE d.v = p.x AND q.y IS NOT NULL))"),
              (Texts{"1", "2"}));
    EXPECT_EQ(query(db, "SELECT x FROM p WHERE EXISTS (SELECT y FROM q WHERE EXISTS "
                        "(SELECT v FROM d WHERE d.v = p.x AND d.v = q.y))"),
              Texts{"1"});
}

TEST_F(SubqueryQueries, NameInBothQueriesIsAmbiguous) {
    testing::make_table(db, "p2", {testing::int_col("y")}, {{I(1)}});
    EXPECT_EQ(query_error(db, "SELECT y FROM p2 WHERE EXISTS (SELECT y FROM q WHERE y = 1)"),
              "ambiguous column 'y' — qualify with table name or alias");
}

TEST_F(SubqueryQueries, CorrelatedSubqueryWithJoinsNamesTheOuterRowInItsWhere) {
    testing::make_table(db, "t", {testing::int_col("a")}, {{I(1)}, {I(2)}, {I(3)}});
    testing::make_table(db, "u", {testing::int_col("id"), testing::int_col("a")}, {{I(1), I(1)}, {I(2), I(3)}});
    testing::make_table(db, "v", {testing::int_col("id")}, {{I(1)}, {I(2)}});
    EXPECT_EQ(query(db, "SELECT a FROM t WHERE EXISTS (SELECT u.id FROM u JOIN v ON u.id = v.id WHERE u.a = t.a)"),
              (Texts{"1", "3"}));
}

TEST_F(SubqueryQueries, OuterBindingDoesNotDependOnAnIndex) {
    testing::make_table(db, "a", {testing::int_col("id"), testing::text_col("x")},
                        {{I(1), Value::text("p")}, {I(2), Value::text("q")}});
    const char* sql = "SELECT x FROM a WHERE EXISTS (SELECT * FROM a WHERE a.id = 1)";
    EXPECT_EQ(query(db, sql), Texts{"p"});
    testing::make_index(db, "a", "id");
    EXPECT_EQ(query(db, sql), Texts{"p"});
}

TEST_F(SubqueryQueries, OuterBindingDoesNotDependOnWherePushdown) {
    testing::make_table(db, "a", {testing::int_col("id"), testing::text_col("x")},
                        {{I(1), Value::text("p")}, {I(2), Value::text("q")}, {N(), Value::text("r")}});
    testing::make_table(db, "b", {testing::int_col("aid")}, {{I(1)}, {I(1)}, {I(3)}});
    // a.id names the outer a (the outer scopes come first), whether or not the inner query joins.
    EXPECT_EQ(query(db, "SELECT x FROM a WHERE EXISTS (SELECT * FROM a JOIN b ON a.id = b.aid WHERE a.id = 1)"),
              Texts{"p"});
}

TEST_F(SubqueryQueries, DeeplyNestedCorrelatedSubqueriesRun) {
    // Each level names the outermost row; nesting is bounded by the parser, not by the data.
    std::string sql = "SELECT x FROM p WHERE EXISTS (";
    const int depth = kMaxNesting / kSubqueryNesting;  // the deepest the parser accepts
    // One row per level, so each level runs the next one once per outer row.
    testing::make_table(db, "one", {testing::int_col("o")}, {{I(1)}});
    for (int i = 1; i < depth; ++i) sql += "SELECT o FROM one WHERE EXISTS (";
    sql += "SELECT v FROM d WHERE d.v = p.x";
    sql += std::string(depth, ')');
    EXPECT_EQ(query(db, sql), (Texts{"1", "2"}));
}

TEST_F(SubqueryQueries, LongDynamicOrChainDoesNotRecurse) {
    std::string sql = "SELECT x FROM p WHERE EXISTS (SELECT y FROM z)";
    for (int i = 0; i < 20000; ++i) sql += " OR x = 2";
    EXPECT_EQ(query(db, sql), Texts{"2"});
}

TEST_F(SubqueryQueries, UnknownColumnInADynamicWhereIsReportedOnlyWhenARowReachesIt) {
    EXPECT_EQ(query(db, "SELECT y FROM z WHERE EXISTS (SELECT x FROM p WHERE p.x = z.nosuch)"), Texts{});
}

}  // namespace
}  // namespace quorlix
