/*
 * Checks the text that EXPLAIN prints for a query with and without an index seek. A fixture
 * creates indexed tables without rows, and its lines method parses the SQL, asks plan_table_access
 * for a plan and puts the seek or scan line before the stages that explain_pipeline_tail adds. A
 * seek takes over part of the query, so the stages passed on depend on the plan. The last test
 * calls the tail alone to fix the order of its stages.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/explain_text.h"
#include "index_fixture.h"

namespace quorlix {
namespace {

using namespace testing;
using K = DataType::Kind;

// t(a TEXT, b TEXT NOT NULL, f FLOAT, x TEXT), indexes t_ab (a, b) and t_f (f), and r(a INT)
// with an index on a.
struct ExplainFixture {
    IndexDb t;
    ExplainFixture() {
        t.table("t", {typed_col("a", K::Text), typed_col("b", K::Text, false), typed_col("f", K::Float),
                      typed_col("x", K::Text)},
                {});
        t.index("t_ab", "t", {"a", "b"});
        t.index("t_f", "t", {"f"});
        t.table("r", {typed_col("a", K::Int)}, {});
        t.index("r_a", "r", {"a"});
    }

    // The lines of an index seek as the EXPLAIN arm assembles them for a plan that seeks.
    std::vector<std::string> lines(const std::string& sql) {
        const SelectQuery q = IndexDb::query(sql);
        const Table& tab = t.db().tables.at(q.from.name);
        auto plan = plan_table_access(t.db().mem_indexes, q.from, q.joins.size(), q.where, q.order_by, q.limit,
                                      TableDescription{q.from, tab.columns});
        std::vector<std::string> out;
        if (!plan) {
            out.push_back("TableScan(" + q.from.name + ")");
            // A scan leaves WHERE, ORDER BY and LIMIT to later stages, so the tail gets all three
            // as the query has them.
            explain_pipeline_tail(out, q.where.has_value(), q.order_by.has_value(), q.limit, false, false);
            return out;
        }
        out.push_back(explain_index_seek(q.from.name, *plan));
        // The seek has already applied the WHERE, so no Filter follows. An ordered plan also
        // covers the sort and the limit: ORDER BY f LIMIT 3 prints just the seek and Project,
        // while f = 1 LIMIT 0 keeps its Limit(0) line.
        explain_pipeline_tail(out, false, plan->ordered ? false : q.order_by.has_value(),
                              plan->ordered ? std::nullopt : q.limit, false, plan->ordered);
        return out;
    }
};

struct Case {
    const char* sql;
    std::vector<std::string> want;
};

TEST(ExplainTextTest, SeekLinesPrintBareValuesWithoutSpaces) {
    // Bounds on one column are narrowed from both sides: a = 1 AND a = 2 takes the higher lower
    // bound 2 and the lower upper bound 1, a range that holds nothing. With b before a in the
    // WHERE, the (a, b) index is not used.
    const Case cases[] = {
        {"SELECT * FROM t WHERE a = 'abc' AND b = 'x y'", {"IndexSeek(table=t, index=(a,b), key=[abc,x y])", "Project"}},
        {"SELECT * FROM t WHERE f > 1.5", {"IndexSeek(table=t, col=f, lower=Excluded(1.5), upper=Unbounded)", "Project"}},
        {"SELECT * FROM t WHERE f > 2.0", {"IndexSeek(table=t, col=f, lower=Excluded(2), upper=Unbounded)", "Project"}},
        {"SELECT * FROM t WHERE f > 2", {"IndexSeek(table=t, col=f, lower=Excluded(2), upper=Unbounded)", "Project"}},
        {"SELECT * FROM t WHERE f > NULL", {"IndexSeek(table=t, col=f, lower=Excluded(NULL), upper=Unbounded)", "Project"}},
        {"SELECT * FROM t WHERE f = 1 LIMIT 0",
         {"IndexSeek(table=t, col=f, lower=Included(1), upper=Included(1))", "Limit(0)", "Project"}},
        {"SELECT * FROM t ORDER BY f LIMIT 3", {"IndexSeek(table=t, col=f, lower=Unbounded, upper=Unbounded)", "Project"}},
        {"SELECT * FROM t ORDER BY f DESC LIMIT 3", {"TableScan(t)", "ExternalSort", "Limit(3)", "Project"}},
        {"SELECT * FROM t WHERE b = 'x' AND a = 'abc'", {"TableScan(t)", "Filter", "Project"}},
        {"SELECT * FROM t WHERE x = 'abc'", {"TableScan(t)", "Filter", "Project"}},
        {"SELECT * FROM r WHERE a = 1 AND a = 2",
         {"IndexSeek(table=r, col=a, lower=Included(2), upper=Included(1))", "Project"}},
        {"SELECT * FROM r WHERE a > 5 AND a <= 9 LIMIT 3",
         {"IndexSeek(table=r, col=a, lower=Excluded(5), upper=Included(9))", "Limit(3)", "Project"}},
    };
    ExplainFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(f.lines(c.sql), c.want);
    }
}

TEST(ExplainTextTest, TailListsEachStageInItsFixedOrder) {
    std::vector<std::string> lines;
    explain_pipeline_tail(lines, true, true, 5, true, false);
    EXPECT_EQ(lines, (std::vector<std::string>{"Filter", "HashAggregate", "ExternalSort", "Limit(5)", "Project"}));
    lines.clear();
    // When the rows are already ordered, the sort is left out even though the query has an ORDER
    // BY.
    explain_pipeline_tail(lines, false, true, std::nullopt, false, true);
    EXPECT_EQ(lines, (std::vector<std::string>{"Project"}));
}

}  // namespace
}  // namespace quorlix
