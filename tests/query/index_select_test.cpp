/*
 * Checks the fast path that answers a whole SELECT from an index. A call to try_index_select can
 * end in an error, in a result that is not handled, or in an answer with names and rows. Small
 * helpers run the SQL and separate these outcomes, so that a declined query is not taken for an
 * empty answer. The tests cover composite keys, the primary key, ordered scans and queries that
 * must be declined or refused.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/index_select.h"
#include "index_fixture.h"

namespace quorlix {
namespace {

using namespace testing;
using K = DataType::Kind;

Result<IndexSelectResult> fast(IndexDb& t, const std::string& sql) {
    const SelectQuery q = IndexDb::query(sql);
    return try_index_select(t.db(), q.from, q.joins.size(), q.items, q.where, q.order_by, q.limit);
}

std::vector<Row> fast_rows(IndexDb& t, const std::string& sql) {
    auto r = fast(t, sql);
    EXPECT_TRUE(r && r->handled()) << sql;
    return r && r->handled() ? r->answer->rows : std::vector<Row>{};
}

bool handled(IndexDb& t, const std::string& sql) {
    auto r = fast(t, sql);
    EXPECT_TRUE(r) << r.error().display();
    return r && r->handled();
}

void fill_m(IndexDb& t) {
    t.table("m", {typed_col("a", K::Int), typed_col("b", K::Int), typed_col("c", K::Text)},
            {{I(1), I(2), T("x")}, {I(1), I(3), T("y")}, {I(1), I(2), T("z")}, {I(1), Value::null(), T("w")},
             {Value::null(), I(5), T("v")}});
    t.index("m_ab", "m", {"a", "b"});
}

TEST(IndexSelectTest, CompositeKeyAnswersInRowIdListOrderWithProjection) {
    IndexDb t;
    fill_m(t);
    auto r = fast(t, "SELECT c, c FROM m WHERE a = 1 AND b = 2");
    ASSERT_TRUE(r && r->handled());
    EXPECT_EQ(r->answer->names, (std::vector<std::string>{"c", "c"}));
    EXPECT_EQ(sorted(r->answer->rows), (std::vector<Row>{{T("x"), T("x")}, {T("z"), T("z")}}));

    // The row is found by c, as b changes between the two updates.
    auto is_x = [](const Row& row) { return row[2].cmp(T("x")) == 0; };
    // Moving b from 2 to 9 and back takes the row out of the id list of (1, 2) and appends it
    // again, so z now comes before x.
    ASSERT_TRUE(t.run().update("m", is_x, [](Row& row) { row[1] = I(9); }));
    ASSERT_TRUE(t.run().update("m", is_x, [](Row& row) { row[1] = I(2); }));
    EXPECT_EQ(fast_rows(t, "SELECT c FROM m WHERE a = 1 AND b = 2"), (std::vector<Row>{{T("z")}, {T("x")}}));
    EXPECT_TRUE(fast_rows(t, "SELECT c FROM m WHERE a = 1 AND b = 2 LIMIT 0").empty());
    // A key that the index lacks is an answer of no rows, not a reason to decline.
    EXPECT_EQ(fast_rows(t, "SELECT * FROM m WHERE a = 1 AND b = 7").size(), 0u);
}

TEST(IndexSelectTest, DeclinesWhatTheIndexCannotAnswerWhole) {
    IndexDb t;
    fill_m(t);
    t.table("pkt", {typed_col("id", K::Pk, false), typed_col("name", K::Text)}, {{Value::uuid("u"), T("one")}});
    const std::string id(t.db().tables.at("pkt").rows[0][0].as_text());
    const char* declined[] = {
        "SELECT c FROM m WHERE a = 1",  // the NULL-b row has no (a, b) entry
        "SELECT c FROM m WHERE a = 1 AND b = 2 AND c = 'x'",
        "SELECT c FROM m ORDER BY a LIMIT 2",
        "SELECT * FROM m JOIN pkt ON m.c = pkt.name WHERE m.a = 1 AND m.b = 2",
        "SELECT c FROM m",
    };
    for (const char* sql : declined) {
        SCOPED_TRACE(sql);
        EXPECT_FALSE(handled(t, sql));
    }
    // The primary key serves an equality in the next test, but a range over it is declined.
    EXPECT_FALSE(handled(t, "SELECT name FROM pkt WHERE id > '" + id + "'"));
    // While the table is loaded, the composite index answers this same query.
    t.reopen();
    EXPECT_FALSE(handled(t, "SELECT c FROM m WHERE a = 1 AND b = 2")) << "stored tables are never read here";
}

TEST(IndexSelectTest, PkPointHonoursTheLimit) {
    IndexDb t;
    t.table("pkt", {typed_col("id", K::Pk, false), typed_col("name", K::Text)}, {{Value::uuid("u"), T("one")}});
    const std::string where = "SELECT name FROM pkt WHERE id = '" + std::string(t.db().tables.at("pkt").rows[0][0].as_text()) + "'";
    EXPECT_EQ(fast_rows(t, where), (std::vector<Row>{{T("one")}}));
    EXPECT_TRUE(fast_rows(t, where + " LIMIT 0").empty());
    EXPECT_TRUE(fast_rows(t, "SELECT name FROM pkt WHERE id = 'other'").empty());
}

TEST(IndexSelectTest, OrderedScanPutsNullKeysFirstAsTheSortWould) {
    IndexDb t;
    fill_m(t);
    t.index("m_a", "m", {"a"});
    // Row v has a NULL a and comes first. The other four share a = 1 and follow in row order, so
    // the limit of 2 adds x.
    EXPECT_EQ(fast_rows(t, "SELECT c FROM m ORDER BY a LIMIT 2"), (std::vector<Row>{{T("v")}, {T("x")}}));
    EXPECT_EQ(fast_rows(t, "SELECT c FROM m WHERE a >= 1 ORDER BY a LIMIT 2"), (std::vector<Row>{{T("x")}, {T("y")}}));
    EXPECT_TRUE(fast_rows(t, "SELECT c FROM m ORDER BY a LIMIT 0").empty());
}

TEST(IndexSelectTest, AggregatesAreRefused) {
    IndexDb t;
    fill_m(t);
    auto r = fast(t, "SELECT COUNT(*) FROM m WHERE a = 1 AND b = 2");
    // The index could find the rows for this WHERE, yet COUNT(*) must give an error and not a
    // decline.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Execution error: aggregate query requires GROUP BY planning");
}

}  // namespace
}  // namespace quorlix
