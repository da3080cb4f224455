/*
 * Checks plan_aggregates, which turns a select list and GROUP BY into a Plain or an Aggregate
 * plan, and resolve_order_by, which maps ORDER BY terms to positions in that plan's output.
 * Queries are parsed from SQL text, but the scopes are built by hand, so no database is needed and
 * the FROM clause does not decide which columns are visible: each case has to be given scopes that
 * fit its SQL. Scope positions count from 0 across the tables side by side, so s.g is 0, s.v is 1,
 * t.id is 2 and t.v is 3.
 */
#include "query/select_plan.h"

#include <gtest/gtest.h>

#include "parser/parser.h"

namespace quorlix {
namespace {

Column col(std::string name, DataType::Kind kind) {
    Column c;
    c.name = std::move(name);
    c.data_type = DataType::of(kind);
    return c;
}

// s(g TEXT, v INT) at 0, then t(id INT, v INT) at 2 when joined.
ScopeList scopes_s() { return {TableScope{"s", {col("g", DataType::Kind::Text), col("v", DataType::Kind::Int)}, {}, 0}}; }
// The offset 2 is the width of s, which puts t.v at 2 + 1 = 3. A column added to s would need this
// offset raised by hand, along with the positions the tests expect.
ScopeList scopes_st() {
    ScopeList s = scopes_s();
    s.push_back(TableScope{"t", {col("id", DataType::Kind::Int), col("v", DataType::Kind::Int)}, {}, 2});
    return s;
}

SelectQuery select(std::string_view sql) {
    auto st = parse(sql);
    // The streamed message, with its call to error(), is evaluated only when the check fails, so a
    // successful parse is never asked for an error.
    EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().display();
    return std::get<Statement::Select>(st->node).query;
}

Result<SelectPlan> plan(std::string_view sql, const ScopeList& scopes) {
    const SelectQuery q = select(sql);
    return plan_aggregates(scopes, q.items, q.group_by);
}

// The bar goes in front of a name once s holds text: {"g", "(subquery)"} becomes "g" and then
// "g|(subquery)". An empty list gives an empty text.
std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : "|") + n;
    return s;
}

TEST(PlanAggregates, OutputNamesUseTheColumnsOwnNames) {
    struct Case {
        const char* sql;
        std::string names;
        // Set for SQL that joins t, so that the plan sees the columns of both tables; the other
        // cases get s alone.
        bool joined = false;
    };
    // A qualifier is dropped from the name, so SUM(s.v) becomes SUM(v), and a window's name leaves
    // out its OVER clause. Names need not be unique: the star over both tables yields v twice.
    const std::vector<Case> cases = {
        {"SELECT COUNT(*), SUM(s.v), AVG(v), MIN(g), MAX(g), COUNT(g) FROM s",
         "COUNT(*)|SUM(v)|AVG(v)|MIN(g)|MAX(g)|COUNT(g)"},
        {"SELECT g, (SELECT v FROM s) FROM s", "g|(subquery)"},
        {"SELECT SUM(v) OVER (), ROW_NUMBER() OVER (ORDER BY g), RANK() OVER () FROM s",
         "SUM(v)|ROW_NUMBER()|RANK()"},
        {"SELECT * FROM s JOIN t ON s.v = t.v", "g|v|id|v", true},
        {"SELECT s.g, COUNT(*) FROM s GROUP BY g", "g|COUNT(*)"},
    };
    for (const Case& c : cases) {
        auto p = plan(c.sql, c.joined ? scopes_st() : scopes_s());
        ASSERT_TRUE(p.has_value()) << c.sql << ": " << p.error().display();
        EXPECT_EQ(joined(p->names()), c.names) << c.sql;
    }
}

TEST(PlanAggregates, PlanningErrorsNameTheFirstOffendingItem) {
    struct Case {
        const char* sql;
        std::string error;
    };
    // Several cases fix which check comes first. With GROUP BY nosuch the unknown column is
    // reported although the star is also refused, so the GROUP BY columns are resolved before the
    // select items are judged. An aggregate without GROUP BY is held to the same rules: in SELECT
    // g, COUNT(*) the column g counts as ungrouped.
    const std::vector<Case> cases = {
        {"SELECT v, COUNT(*) FROM s GROUP BY g", "column 'v' must appear in GROUP BY or be used in an aggregate"},
        {"SELECT g, COUNT(*) FROM s", "column 'g' must appear in GROUP BY or be used in an aggregate"},
        {"SELECT * FROM s GROUP BY nosuch", "column 'nosuch' not found"},
        {"SELECT * FROM s GROUP BY g", "SELECT * is not allowed with GROUP BY"},
        {"SELECT COUNT(*), (SELECT v FROM s) FROM s", "scalar subqueries are not supported with GROUP BY yet"},
        {"SELECT COUNT(*), ROW_NUMBER() OVER () FROM s", "window functions are not supported with GROUP BY yet"},
        {"SELECT g FROM s GROUP BY g, nosuch", "column 'nosuch' not found"},
        {"SELECT COUNT(nosuch) FROM s", "column 'nosuch' not found"},
    };
    for (const Case& c : cases) {
        auto p = plan(c.sql, scopes_s());
        ASSERT_FALSE(p.has_value()) << c.sql;
        EXPECT_EQ(p.error(), Error::execution(c.error)) << c.sql;
    }
}

TEST(PlanAggregates, SumOfStarBuiltOutsideTheParserIsRefused) {
    std::vector<SelectItem> items(1);
    // An aggregate with no column stands for the star. The planner itself refuses it for SUM, so a
    // tree that did not come from the parser gets an error too.
    items[0].node = SelectItem::Aggregate{AggregateFunction::Sum, std::nullopt};
    auto p = plan_aggregates(scopes_s(), items, std::nullopt);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), Error::execution("SUM(*) requires a column"));
}

TEST(PlanAggregates, GroupColumnsMatchByPositionAndKeepDuplicates) {
    auto p = plan("SELECT s.g, COUNT(*), g FROM s GROUP BY g, g", scopes_s());
    ASSERT_TRUE(p.has_value()) << p.error().display();
    const auto& agg = std::get<SelectPlan::Aggregate>(p->node);
    // Both GROUP BY terms resolve to column 0 and the repeat is kept. The items s.g and g are
    // spelled differently but match the key because they resolve to the same position.
    EXPECT_EQ(agg.group_positions, (std::vector<std::uint64_t>{0, 0}));
    ASSERT_EQ(agg.output_columns.size(), 3u);
    EXPECT_EQ(agg.output_columns[0].kind, OutputColumn::Kind::GroupKey);
    EXPECT_EQ(agg.output_columns[0].index, 0u);
    EXPECT_EQ(agg.output_columns[1].kind, OutputColumn::Kind::Aggregate);
    EXPECT_EQ(agg.aggregates[0].kind, AggregateKind::CountStar);
    // The second g gets the same index as s.g above, not one of its own for the repeated key.
    EXPECT_EQ(agg.output_columns[2].index, 0u);

    // GROUP BY alone is enough for an aggregate plan, even when the select list calls no aggregate
    // function.
    auto bare = plan("SELECT g FROM s GROUP BY g", scopes_s());
    ASSERT_TRUE(bare.has_value());
    ASSERT_TRUE(bare->is_aggregate());
    EXPECT_TRUE(std::get<SelectPlan::Aggregate>(bare->node).aggregates.empty());
}

TEST(PlanAggregates, PlainPlanMarksSubqueriesAndWindowsAsPlaceholders) {
    auto p = plan("SELECT t.id, (SELECT v FROM s), ROW_NUMBER() OVER (ORDER BY id DESC), "
                  "SUM(t.v) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) "
                  "FROM s JOIN t ON s.v = t.v",
                  scopes_st());
    ASSERT_TRUE(p.has_value()) << p.error().display();
    const auto& plain = std::get<SelectPlan::Plain>(p->node);
    // Only t.id is copied from the joined row, from position 2. The other three outputs are
    // computed separately, and output_position in their own entries says which slot each one
    // fills: 1 for the subquery, 2 and 3 for the windows.
    EXPECT_EQ(plain.projection,
              (std::vector<std::uint64_t>{2, PLACEHOLDER_POSITION, PLACEHOLDER_POSITION, PLACEHOLDER_POSITION}));
    ASSERT_EQ(plain.subqueries.size(), 1u);
    EXPECT_EQ(plain.subqueries[0].output_position, 1u);
    ASSERT_EQ(plain.windows.size(), 2u);
    EXPECT_EQ(plain.windows[0].output_position, 2u);
    ASSERT_EQ(plain.windows[0].order_keys.size(), 1u);
    EXPECT_EQ(plain.windows[0].order_keys[0].position, 2u);
    EXPECT_FALSE(plain.windows[0].order_keys[0].ascending);
    // ROW_NUMBER reads no column, so it has no value position.
    EXPECT_FALSE(plain.windows[0].value_position.has_value());
    // This 3 is the scope position of t.v, while the output_position of 3 checked below is the
    // fourth select item; the numbers agree only by chance.
    EXPECT_EQ(plain.windows[1].value_position, std::optional<std::uint64_t>(3));
    EXPECT_EQ(plain.windows[1].partition_positions, (std::vector<std::uint64_t>{0}));
    ASSERT_TRUE(plain.windows[1].frame.has_value());
    EXPECT_EQ(plain.windows[1].frame->start.kind, FrameBound::Kind::Preceding);
    EXPECT_EQ(plain.windows[1].output_position, 3u);
}

TEST(PlanAggregates, StarListsEveryScopeColumnAtItsPosition) {
    auto p = plan("SELECT * FROM s JOIN t ON s.v = t.v", scopes_st());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(std::get<SelectPlan::Plain>(p->node).projection, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// s(g, v) and t(id, v) share the name v: a qualified term must find the output of its own column.
TEST(ResolveOrderBy, QualifiedTermsFindTheOutputOfTheirOwnColumnOnly) {
    struct Case {
        const char* sql;
        std::string keys;  // "position+" or "position-" per term, or the error's display text
    };
    const std::string out_of = "Execution error: ORDER BY column ";
    // Positions here are output positions. With outputs s.v, t.v the terms t.v DESC, s.v give "1-
    // 0+", while a bare v fits both outputs and takes the first. An output that merely uses a
    // column does not stand for it, so SUM(t.v) cannot serve ORDER BY t.v, and a grouping column
    // left out of the select list cannot be sorted by either.
    const std::vector<Case> cases = {
        {"SELECT s.v, t.v, COUNT(*) FROM s JOIN t ON s.g = t.id GROUP BY s.v, t.v ORDER BY t.v DESC, s.v", "1- 0+"},
        {"SELECT s.v, t.v, COUNT(*) FROM s JOIN t ON s.g = t.id GROUP BY s.v, t.v ORDER BY v", "0+"},
        {"SELECT t.v, s.v FROM s JOIN t ON s.g = t.id GROUP BY s.v, t.v ORDER BY s.v", "1+"},
        {"SELECT g, COUNT(*) FROM s GROUP BY g ORDER BY s.g DESC", "0-"},
        {"SELECT s.v, SUM(t.v) FROM s JOIN t ON s.g = t.id GROUP BY s.v ORDER BY t.v", out_of + "'t.v' not in SELECT output"},
        {"SELECT COUNT(*) FROM s GROUP BY g ORDER BY s.g", out_of + "'s.g' not in SELECT output"},
        {"SELECT g, COUNT(*) FROM s GROUP BY g ORDER BY nosuch.g", out_of + "'nosuch.g' not in SELECT output"},
        {"SELECT g, COUNT(*) FROM s GROUP BY g ORDER BY s.nosuch", out_of + "'s.nosuch' not in SELECT output"},
        {"SELECT g, COUNT(*) FROM s GROUP BY g ORDER BY nosuch", out_of + "'nosuch' not in SELECT output"},
        {"SELECT s.v, t.v, ROW_NUMBER() OVER () FROM s JOIN t ON s.g = t.id ORDER BY t.v", "1+"},
        {"SELECT s.v, ROW_NUMBER() OVER () FROM s JOIN t ON s.g = t.id ORDER BY t.v", out_of + "'t.v' not in SELECT output"},
    };
    for (const Case& c : cases) {
        // Each case needs an ORDER BY, since q.order_by is dereferenced below.
        const SelectQuery q = select(c.sql);
        // Cases over s alone also get both scopes. As s comes first its positions do not change,
        // but a bare v in a select list would then fit two columns.
        auto p = plan_aggregates(scopes_st(), q.items, q.group_by);
        ASSERT_TRUE(p.has_value()) << c.sql << ": " << p.error().display();
        auto keys = resolve_order_by(*q.order_by, *p, scopes_st());
        // Holds either the error text or the keys, since the loop does not run when keys is an
        // error; one comparison then serves both kinds of case.
        std::string got;
        if (!keys) got = keys.error().display();
        for (std::size_t i = 0; keys && i < keys->size(); ++i)
            got += (i ? " " : "") + std::to_string((*keys)[i].position) + ((*keys)[i].ascending ? "+" : "-");
        EXPECT_EQ(got, c.keys) << c.sql;
    }
}

}  // namespace
}  // namespace quorlix
