#include "query/subquery.h"

#include <cmath>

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
        {N(), {}, false},
        {N(), {{I(1), I(1)}}, std::nullopt},
        {I(1), {{I(1), I(1)}}, std::nullopt},
        {I(2), {{I(1)}, {I(3)}}, false},
        {I(1), {{Value::real(1.0)}}, false},
        {Value::text("x"), {{Value::uuid("x")}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_in_rows(c.needle, c.rows), c.expected) << c.needle.debug() << " in " << c.rows.size();
    }
}

// Every needle against every row set: the hashed set must answer exactly as the walk over the
// rows, so its hash must agree with `Value::cmp` equality (Int 1 is not Float 1.0, -0.0 is not
// 0.0, a Text equals a Uuid of the same bytes but not a Date).
TEST(MembershipSet, AnswersAsTheWalkOverTheRows) {
    const Value nan = Value::real(std::nan(""));
    std::vector<Row> many;
    for (int i = 0; i < 1000; i += 3) many.push_back({I(i)});
    many.push_back({N()});
    const std::vector<std::vector<Row>> sets = {
        {},
        {{N()}},
        {{I(1)}, {N()}},
        {{I(1)}, {I(1)}, {I(2)}},
        {{Value::real(1.0)}, {Value::real(-0.0)}, {nan}},
        {{Value::real(0.0)}},
        {{Value::text("x")}, {Value::text("2024-01-01")}},
        {{Value::uuid("x")}, {Value::date("2024-01-01")}, {Value::boolean(true)}},
        {{I(1), I(1)}},
        {{I(2)}, {I(1), I(2)}},
        many,
    };
    const std::vector<Value> needles = {N(),
                                        I(1),
                                        I(2),
                                        I(0),
                                        I(999),
                                        I(-3),
                                        Value::real(1.0),
                                        Value::real(0.0),
                                        Value::real(-0.0),
                                        nan,
                                        Value::text("x"),
                                        Value::uuid("x"),
                                        Value::date("2024-01-01"),
                                        Value::text("2024-01-01"),
                                        Value::boolean(true),
                                        Value::boolean(false)};
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const MembershipSet set(sets[s]);
        for (const Value& needle : needles) {
            EXPECT_EQ(set.find(needle), value_in_rows(needle, sets[s])) << "set " << s << ", needle " << needle.debug();
        }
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
        // Over no row IN is false for every x, NULL included; over rows a NULL x is unknown.
        {"SELECT x FROM p WHERE x IN (SELECT y FROM z)", {}},
        {"SELECT x FROM p WHERE NOT x IN (SELECT y FROM z)", {"1", "2", "NULL"}},
        {"SELECT x FROM p WHERE NOT (x IN (SELECT v FROM d WHERE v > 5))", {"1", "2", "NULL"}},
        {"SELECT x FROM p WHERE NOT (x IN (SELECT y, y FROM z))", {"1", "2", "NULL"}},
        {"SELECT x FROM p WHERE NOT (x IN (SELECT v FROM d WHERE d.v = p.x))", {"NULL"}},
        {"SELECT x FROM p WHERE NOT (x IN (SELECT v FROM d))", {}},
        {"SELECT x FROM p WHERE NOT (x IN (SELECT v FROM d WHERE v = 3))", {"1", "2"}},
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

// Whether a subquery of a query over p (x) could read the outer row decides whether its answer
// may be kept for the statement: a miss here would give every row the first row's answer.
TEST_F(SubqueryQueries, OuterColumnIsFoundWhereverTheSubqueryResolvesAgainstTheOuterScopes) {
    struct Case {
        const char* subquery;
        bool outer;
    };
    const Case cases[] = {
        {"SELECT x FROM p", false},                                  // the select list binds its own tables only
        {"SELECT y FROM q WHERE q.y = 1", false},
        {"SELECT y FROM q WHERE y = x", true},                       // a bare outer name
        {"SELECT y FROM q WHERE q.y = p.x", true},
        {"SELECT y FROM q WHERE y IS NULL OR NOT o.x IS NULL", true},  // the outer alias
        {"SELECT x FROM p WHERE p.x = 1", true},                     // the outer scope comes first
        {"SELECT y FROM q WHERE y IN (SELECT v FROM d WHERE d.v = p.x)", true},  // a nested level
        {"SELECT y FROM q WHERE x IN (SELECT v FROM d)", true},
        {"SELECT y FROM q WHERE EXISTS (SELECT v FROM d WHERE d.v = q.y)", false},
        {"SELECT y, (SELECT v FROM d WHERE d.v = x) FROM q", false},  // a select-list subquery sees q only
        {"SELECT y FROM q ORDER BY x", true},
        {"SELECT y FROM q GROUP BY p.x", true},
        {"SELECT y FROM q JOIN d ON d.v = x", true},
        {"SELECT y FROM q JOIN d ON d.v = q.y", false},
    };
    const ScopeList outer = {TableScope{"p", {testing::int_col("x")}, std::string("o"), 0}};
    for (const auto& c : cases) {
        auto stmt = parse(c.subquery);
        ASSERT_TRUE(stmt.has_value()) << c.subquery;
        EXPECT_EQ(names_outer_column(stmt->get_if<Statement::Select>()->query, outer), c.outer) << c.subquery;
    }
}

// The once-per-statement answer against the reference, every subquery run for every row: the
// same rows or the same error, and the runs the cache saves.
TEST_F(SubqueryQueries, KeptAnswersGiveWhatPerRowRunsGive) {
    struct Outcome {
        Texts rows;
        std::string error;
        std::uint64_t runs = 0;
    };
    auto run = [&](const char* sql, bool per_row) {
        db.subqueries_per_row = per_row;
        Outcome o;
        const std::uint64_t before = db.subquery_runs;
        o.error = query_error(db, sql);
        o.runs = db.subquery_runs - before;
        if (o.error.empty()) o.rows = query(db, sql);
        return o;
    };
    struct Case {
        const char* sql;
        std::uint64_t runs;  // with answers kept
    };
    const Case cases[] = {
        // NULLs on both sides, duplicates, Int against Float, empty sets, NOT IN, LIMIT, DISTINCT.
        {"SELECT x FROM p WHERE x IN (SELECT y FROM q)", 1},
        {"SELECT x FROM p WHERE NOT x IN (SELECT y FROM q)", 1},
        {"SELECT x FROM p WHERE NOT x IN (SELECT v FROM d)", 1},
        {"SELECT x FROM p WHERE x IN (SELECT f FROM ff)", 1},
        {"SELECT f FROM ff WHERE f IN (SELECT v FROM d)", 1},
        {"SELECT x FROM p WHERE x = (SELECT f FROM ff)", 1},
        {"SELECT x FROM p WHERE NOT x IN (SELECT y FROM z)", 1},
        {"SELECT x FROM p WHERE NOT x IN (SELECT y, y FROM q)", 1},
        {"SELECT x FROM p WHERE x IN (SELECT v FROM d LIMIT 1)", 1},
        {"SELECT x FROM p WHERE NOT x IN (SELECT v FROM d LIMIT 0)", 1},
        {"SELECT x FROM p WHERE x IN (SELECT DISTINCT v FROM d WHERE v > 1 LIMIT 1)", 1},
        {"SELECT x FROM p WHERE x IN (SELECT v FROM d GROUP BY v)", 1},
        {"SELECT x FROM p WHERE x IN (SELECT x FROM p)", 1},
        {"SELECT x FROM p WHERE EXISTS (SELECT y FROM z) OR x IN (SELECT v FROM d WHERE v > 1)", 2},
        {"SELECT p.x FROM p JOIN d ON p.x = d.v WHERE d.v IN (SELECT y FROM q)", 1},
        {"SELECT x, (SELECT f FROM ff) FROM p", 1},
        // Correlated, also through a bare name, a nested level, an alias or the outer table's
        // own name: they run for every row.
        {"SELECT x FROM p WHERE EXISTS (SELECT y FROM q WHERE y = x)", 3},
        {"SELECT x FROM p WHERE EXISTS (SELECT y FROM q WHERE EXISTS (SELECT v FROM d WHERE v = x))", 9},
        {"SELECT x FROM p o WHERE EXISTS (SELECT y FROM q WHERE q.y = o.x)", 3},
        {"SELECT x FROM p WHERE EXISTS (SELECT x FROM p WHERE p.x = 2)", 3},
        {"SELECT x FROM p o WHERE EXISTS (SELECT x FROM p WHERE p.x = 2)", 3},
        {"SELECT x, (SELECT y FROM q WHERE q.y = p.x) FROM p", 3},
        // An uncorrelated subquery inside a correlated one runs once for the statement.
        {"SELECT x FROM p WHERE EXISTS (SELECT y FROM q WHERE q.y = p.x AND EXISTS (SELECT v FROM d))", 4},
        // Errors: the same one, and none where no row reaches the subquery.
        {"SELECT x FROM p WHERE x = (SELECT v FROM d)", 1},
        {"SELECT x FROM p WHERE x IN (SELECT v FROM d WHERE v = (SELECT v FROM d))", 2},
        {"SELECT x FROM p WHERE x = 5 AND x IN (SELECT y FROM q WHERE q.nosuch = 1)", 1},
        {"SELECT y FROM z WHERE y = (SELECT v FROM d)", 0},
        {"SELECT y FROM z WHERE y IN (SELECT v FROM d WHERE v = (SELECT v FROM d))", 0},
        {"SELECT x FROM p WHERE EXISTS (SELECT v FROM d WHERE d.v = p.x AND d.v = (SELECT v FROM d WHERE d.v = p.x))",
         2},
    };
    for (const auto& c : cases) {
        const Outcome reference = run(c.sql, true);
        const Outcome kept = run(c.sql, false);
        EXPECT_EQ(kept.rows, reference.rows) << c.sql;
        EXPECT_EQ(kept.error, reference.error) << c.sql;
        EXPECT_EQ(kept.runs, c.runs) << c.sql;
    }
}

// Each level of a nested uncorrelated IN runs once, however many rows the levels around it
// have; run per row, the innermost of 12 levels (the deepest nesting a statement may have) of
// two rows would run 4,096 times.
TEST_F(SubqueryQueries, NestedUncorrelatedInSubqueriesRunOncePerLevel) {
    const int levels = 12;
    for (int i = 0; i <= levels; ++i) {
        testing::make_table(db, "n" + std::to_string(i), {testing::int_col("c" + std::to_string(i))},
                            {{I(1)}, {I(2)}});
    }
    auto nested = [](int depth) {
        std::string sql = "SELECT c0 FROM n0 WHERE c0 IN (";
        for (int i = 1; i < depth; ++i) {
            sql += "SELECT c" + std::to_string(i) + " FROM n" + std::to_string(i) + " WHERE c" + std::to_string(i) +
                   " IN (";
        }
        sql += "SELECT c" + std::to_string(depth) + " FROM n" + std::to_string(depth) + std::string(depth, ')');
        return sql;
    };
    std::uint64_t before = db.subquery_runs;
    EXPECT_EQ(query(db, nested(levels)), (Texts{"1", "2"}));
    EXPECT_EQ(db.subquery_runs - before, static_cast<std::uint64_t>(levels));

    // Four levels run per row: 2 + 4 + 8 + 16 runs, the same rows.
    db.subqueries_per_row = true;
    before = db.subquery_runs;
    EXPECT_EQ(query(db, nested(4)), (Texts{"1", "2"}));
    EXPECT_EQ(db.subquery_runs - before, 30u);
}

}  // namespace
}  // namespace quorlix
