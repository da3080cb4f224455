/*
 * Runs EXPLAIN through the SQL entry point and compares the plan, one string per line, with the
 * expected text. The two helpers carry most of the work: one turns EXPLAIN output into lines, and
 * the other compares those lines and then executes the same query, so a plan cannot pass for a
 * query that fails. Tables and indexes are created first in each test because the expected access
 * path and join method depend on which columns are indexed. Refused queries are compared by error
 * text instead of by plan.
 */
#include "executor/explain.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "executor/result_rows.h"
#include "executor/sql_run.h"

namespace quorlix {
namespace {

using testing::Lines;
using testing::rows_of;
using testing::sql;
using testing::sql_error;

// Prefixes the query and unpacks the single `plan` column. A refused EXPLAIN records a failure
// with the query text and returns an empty list, so the caller's comparison fails too instead of
// dereferencing an error result.
Lines explain(Database& db, const std::string& query) {
    auto r = sql(db, "EXPLAIN " + query);
    EXPECT_TRUE(r) << query << ": " << r.error().display();
    if (!r) return {};
    EXPECT_EQ(testing::columns_of(*r), (std::vector<std::string>{"plan"}));
    return rows_of(*r);
}

// Each case is explained and run: the plan must describe a query that runs.
struct Case {
    const char* query;
    Lines plan;
};

// Both steps use the same database, so a case sees the tables and indexes its test created. The
// run after the plan check must succeed, but its rows are not compared. The trace names the query,
// since a failure would otherwise point at this loop for whichever case broke.
void check(Database& db, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(explain(db, c.query), c.plan);
        auto run = sql(db, c.query);
        EXPECT_TRUE(run) << run.error().display();
    }
}

// The indexes decide the outcome: t has (a,b) and (f) but none on x, and e has none. A new index
// on x or on e could change the expected plans below.
TEST(Explain, SingleTablePlansFollowTheIndexChoice) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE t (a TEXT, b TEXT NOT NULL, f FLOAT, x TEXT)");
    EXPECT_SQL_OK(db, "CREATE INDEX t_ab ON t (a, b)");
    EXPECT_SQL_OK(db, "CREATE INDEX t_f ON t (f)");
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES ('abc', 'x y', 1.5, 'q'), ('d', 'e', 2.5, 'r')");
    EXPECT_SQL_OK(db, "CREATE TABLE e (a INT, b INT)");
    EXPECT_SQL_OK(db, "CREATE TABLE u2 (id PK, v INT)");
    // With the index on f, ascending `ORDER BY f LIMIT 3` becomes a seek unbounded at both ends,
    // with no sort or limit line. The DESC form scans, sorts and prints Limit(3). An equality on
    // both a and b gives one seek with the two-part key [abc,x y], while a range on the primary
    // key of u2 still scans and filters.
    check(db, {
                  {"SELECT * FROM t WHERE a = 'abc' AND b = 'x y'", {"IndexSeek(table=t, index=(a,b), key=[abc,x y])", "Project"}},
                  {"SELECT * FROM t WHERE f > 1.5", {"IndexSeek(table=t, col=f, lower=Excluded(1.5), upper=Unbounded)", "Project"}},
                  {"SELECT * FROM t WHERE f > 2", {"IndexSeek(table=t, col=f, lower=Excluded(2), upper=Unbounded)", "Project"}},
                  {"SELECT * FROM t ORDER BY f LIMIT 3", {"IndexSeek(table=t, col=f, lower=Unbounded, upper=Unbounded)", "Project"}},
                  {"SELECT * FROM t ORDER BY f DESC LIMIT 3", {"TableScan(t)", "ExternalSort", "Limit(3)", "Project"}},
                  {"SELECT * FROM t WHERE x = 'abc' LIMIT 0", {"TableScan(t)", "Filter", "Limit(0)", "Project"}},
                  {"SELECT COUNT(*) FROM t WHERE f = 1", {"TableScan(t)", "Filter", "HashAggregate", "Project"}},
                  {"SELECT * FROM e WHERE b = 2 ORDER BY a LIMIT 3", {"TableScan(e)", "Filter", "ExternalSort", "Limit(3)", "Project"}},
                  {"SELECT a, COUNT(*) FROM e GROUP BY a ORDER BY a LIMIT 5", {"TableScan(e)", "HashAggregate", "ExternalSort", "Limit(5)", "Project"}},
                  {"SELECT * FROM u2 WHERE id > 'a'", {"TableScan(u2)", "Filter", "Project"}},
              });
    // Window functions see every row: no ordered seek under a LIMIT.
    check(db, {{"SELECT f, SUM(f) OVER (ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM t ORDER BY f LIMIT 1",
                {"TableScan(t)", "ExternalSort", "Limit(1)", "Project"}}});
}

TEST(Explain, RefusalsComeFromTheChecks) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE e (a INT, b INT)");
    // Column b is neither grouped nor selected, so the sort has nothing to read. EXPLAIN has to
    // report this as an error, not print a plan.
    EXPECT_EQ(sql_error(db, "EXPLAIN SELECT a, COUNT(*) FROM e GROUP BY a ORDER BY b"),
              "Execution error: ORDER BY column 'b' not in SELECT output");
    EXPECT_EQ(sql_error(db, "EXPLAIN SELECT * FROM nosuch"), "Execution error: table 'nosuch' not found");
    // The missing table is on the joined side here, so the name check has to reach past the first
    // FROM table.
    EXPECT_EQ(sql_error(db, "EXPLAIN SELECT * FROM e JOIN nosuch ON e.a = nosuch.a"),
              "Execution error: table 'nosuch' not found");
}

class ExplainJoins : public ::testing::Test {
protected:
    // Each join column used below has an index: p.id, q.pid and r.qy. That leaves the join kind
    // and the shape of the ON condition to decide the method. The x and y columns are not indexed.
    void fill(Database& db) {
        EXPECT_SQL_OK(db, "CREATE TABLE p (id INT, x TEXT)");
        EXPECT_SQL_OK(db, "CREATE TABLE q (pid INT, y TEXT)");
        EXPECT_SQL_OK(db, "CREATE TABLE r (qy TEXT, z INT)");
        EXPECT_SQL_OK(db, "CREATE INDEX p_id ON p (id)");
        EXPECT_SQL_OK(db, "CREATE INDEX q_pid ON q (pid)");
        EXPECT_SQL_OK(db, "CREATE INDEX r_qy ON r (qy)");
        EXPECT_SQL_OK(db, "INSERT INTO p VALUES (1, 'a'), (2, 'b')");
        EXPECT_SQL_OK(db, "INSERT INTO q VALUES (1, 'k'), (1, 'l'), (3, 'm')");
        EXPECT_SQL_OK(db, "INSERT INTO r VALUES ('k', 1)");
    }
};

TEST_F(ExplainJoins, OneLinePerJoinAsTheDriverChooses) {
    Database db = Database::new_();
    fill(db);
    // On the same indexed pair, an inner join merges, a LEFT JOIN probes q's index and a RIGHT
    // JOIN hashes. A second equality turns the inner join into a hash join with two keys, and `>`
    // leaves a nested loop. A WHERE on p.x is printed ahead of the scan of p, while one on q.y
    // stays after the join.
    check(db, {
                  {"SELECT * FROM p JOIN q ON p.id = q.pid", {"TableScan(p)", "MergeJoin(left=p, right=q, keys=[id=pid])", "Project"}},
                  {"SELECT * FROM p LEFT JOIN q ON p.id = q.pid",
                   {"TableScan(p)", "IndexNestedLoopJoin(probe=left, index_table=q, index_col=pid, keys=[id=pid])", "Project"}},
                  {"SELECT * FROM p RIGHT JOIN q ON p.id = q.pid", {"TableScan(p)", "HashJoin(build=right, probe=left, kind=Right, keys=[0])", "Project"}},
                  {"SELECT * FROM p JOIN q ON p.id = q.pid AND p.x = q.y",
                   {"TableScan(p)", "HashJoin(build=left, probe=right, kind=Inner, keys=[0, 1])", "Project"}},
                  {"SELECT * FROM p JOIN q ON p.id = q.pid WHERE p.x = 'a'",
                   {"Filter(p pushdown)", "TableScan(p)", "MergeJoin(left=p, right=q, keys=[id=pid])", "Project"}},
                  {"SELECT * FROM p JOIN q ON p.id = q.pid WHERE q.y = 'k'",
                   {"TableScan(p)", "MergeJoin(left=p, right=q, keys=[id=pid])", "Filter", "Project"}},
                  // No pushdown below a RIGHT JOIN: the padded rows must meet the WHERE too.
                  {"SELECT * FROM p RIGHT JOIN q ON p.id = q.pid WHERE p.x = 'a'",
                   {"TableScan(p)", "HashJoin(build=right, probe=left, kind=Right, keys=[0])", "Filter", "Project"}},
                  {"SELECT * FROM p JOIN q ON p.id = q.pid LEFT JOIN r ON q.y = r.qy",
                   {"TableScan(p)", "MergeJoin(left=p, right=q, keys=[id=pid])",
                    "IndexNestedLoopJoin(probe=left, index_table=r, index_col=qy, keys=[y=qy])", "Project"}},
                  {"SELECT * FROM p JOIN q ON p.id > q.pid", {"TableScan(p)", "NestedLoopJoin(kind=Inner)", "Project"}},
              });
}

TEST_F(ExplainJoins, ForcedNestedLoopsNameEveryJoinSo) {
    ::setenv("QUORLIX_FORCE_NESTED_JOIN", "TRUE", 1);
    // The variable is set just around construction, yet the plans built later still show nested
    // loops, so the choice is held by the Database and not read again per query. Unsetting it at
    // once keeps it from reaching databases created by other tests in this process.
    Database db = Database::new_();
    ::unsetenv("QUORLIX_FORCE_NESTED_JOIN");
    fill(db);
    check(db, {
                  {"SELECT * FROM p JOIN q ON p.id = q.pid", {"TableScan(p)", "NestedLoopJoin(kind=Inner)", "Project"}},
                  {"SELECT * FROM p LEFT JOIN q ON p.id = q.pid", {"TableScan(p)", "NestedLoopJoin(kind=Left)", "Project"}},
                  {"SELECT * FROM p RIGHT JOIN q ON p.id = q.pid", {"TableScan(p)", "NestedLoopJoin(kind=Right)", "Project"}},
              });
}

}  // namespace
}  // namespace quorlix
