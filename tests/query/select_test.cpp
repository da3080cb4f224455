#include "query/select.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/row_cache.h"
#include "storage/bptree.h"
#include "value/keycodec.h"
#include "support/query_sql.h"
#include "support/statements.h"
#include "support/fault_vfs.h"
#include "support/stored_db.h"

namespace quorlix {
namespace {

using testing::query;
using testing::query_error;
using Texts = std::vector<std::string>;

Value I(std::int64_t v) { return Value::integer(v); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value N() { return Value::null(); }

// a(id, x) = (1,p), (2,q), (NULL,r); b(aid, y) = (1,B1), (1,B1b), (3,B3); c(id, z) empty;
// t2(a) = 1, 2; u2(k, b) = (1,10), (2,20), (2,21); d(v) = 1, 1, 2, 3; sm(id) = 2, 1;
// bg(id, tag) = (1,a), (2,b), (1,c); w(a) = 3, 1, 2.
void make_fixtures(Database& db) {
    using testing::int_col;
    using testing::text_col;
    testing::make_table(db, "a", {int_col("id"), text_col("x")}, {{I(1), T("p")}, {I(2), T("q")}, {N(), T("r")}});
    testing::make_table(db, "b", {int_col("aid"), text_col("y")},
                        {{I(1), T("B1")}, {I(1), T("B1b")}, {I(3), T("B3")}});
    testing::make_table(db, "c", {int_col("id"), text_col("z")}, {});
    testing::make_table(db, "t2", {int_col("a")}, {{I(1)}, {I(2)}});
    testing::make_table(db, "u2", {int_col("k"), int_col("b")}, {{I(1), I(10)}, {I(2), I(20)}, {I(2), I(21)}});
    testing::make_table(db, "d", {int_col("v")}, {{I(1)}, {I(1)}, {I(2)}, {I(3)}});
    testing::make_table(db, "sm", {int_col("id")}, {{I(2)}, {I(1)}});
    testing::make_table(db, "bg", {int_col("id"), text_col("tag")}, {{I(1), T("a")}, {I(2), T("b")}, {I(1), T("c")}});
    testing::make_table(db, "w", {int_col("a")}, {{I(3)}, {I(1)}, {I(2)}});
}

class SelectQueries : public ::testing::Test {
protected:
    void SetUp() override { make_fixtures(db); }
    Database db = Database::new_();
};

TEST_F(SelectQueries, ChecksRunInTheirFixedOrder) {
    struct Case {
        const char* sql;
        const char* message;
    };
    const Case cases[] = {
        {"SELECT nosuch FROM a JOIN zz ON a.id = zz.k", "table 'zz' not found"},
        {"SELECT nosuch FROM a JOIN b ON a.id = b.nosuch2", "column 'nosuch2' not found in table 'b'"},
        {"SELECT nosuch FROM a WHERE alsonosuch = 1", "column 'nosuch' not found"},
        {"SELECT x FROM a WHERE alsonosuch = 1 ORDER BY nosuch3", "column 'alsonosuch' not found"},
        {"SELECT x FROM a ORDER BY nosuch3", "column 'nosuch3' not found"},
        {"SELECT id, COUNT(*) FROM a GROUP BY id ORDER BY x", "ORDER BY column 'x' not in SELECT output"},
        {"SELECT x FROM a JOIN b ON a.id = b.aid AND EXISTS (SELECT * FROM c)",
         "subquery predicates must use dynamic evaluation"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_error(db, c.sql), c.message) << c.sql;
}

TEST_F(SelectQueries, JoinKindsPadAndOrderTheirRows) {
    struct Case {
        const char* sql;
        Texts rows;
    };
    const Case cases[] = {
        {"SELECT a.x, b.y FROM a JOIN b ON a.id = b.aid", {"p|B1", "p|B1b"}},
        {"SELECT a.x, b.y FROM a LEFT JOIN b ON a.id = b.aid", {"p|B1", "p|B1b", "q|NULL", "r|NULL"}},
        {"SELECT a.x, b.y FROM a RIGHT JOIN b ON a.id = b.aid", {"p|B1", "p|B1b", "NULL|B3"}},
        {"SELECT a.x, c.z FROM a LEFT JOIN c ON a.id = c.id", {"p|NULL", "q|NULL", "r|NULL"}},
        {"SELECT a.x, b.y FROM a JOIN b ON a.id > b.aid", {"q|B1", "q|B1b"}},
        // The FROM side is smaller: the swapped hash join gives right-major rows.
        {"SELECT sm.id, bg.tag FROM sm JOIN bg ON sm.id = bg.id", {"1|a", "2|b", "1|c"}},
        // A pushed WHERE keeps the default, left-major arrangement.
        {"SELECT sm.id, bg.tag FROM sm JOIN bg ON sm.id = bg.id WHERE sm.id > 0", {"2|b", "1|a", "1|c"}},
        {"SELECT a.x, b.y FROM a JOIN b ON a.id = b.aid WHERE b.y = 'B1b'", {"p|B1b"}},
        {"SELECT a.x, b.y, sm.id FROM a JOIN b ON a.id = b.aid JOIN sm ON sm.id = b.aid", {"p|B1|1", "p|B1b|1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(query(db, c.sql), c.rows) << c.sql;
}

TEST_F(SelectQueries, WhereUnderARightJoinIsNeverPushedBelowIt) {
    EXPECT_EQ(query(db, "SELECT a.x, b.y FROM a RIGHT JOIN b ON a.id = b.aid WHERE a.x = 'q'"), Texts{});
    EXPECT_EQ(query(db, "SELECT a.x, b.y FROM a RIGHT JOIN b ON a.id = b.aid WHERE a.x = 'p'"),
              (Texts{"p|B1", "p|B1b"}));
}

TEST(SelectJoinChoice, IntAndFloatKeysJoinOnlyUnderForcedNestedLoops) {
    for (bool indexed : {false, true}) {
        for (bool forced : {false, true}) {
            Database db = Database::new_();
            db.force_nested_join = forced;
            testing::make_table(db, "i", {testing::int_col("k")}, {{I(1)}});
            testing::make_table(db, "f", {testing::float_col("k")}, {{Value::real(1.0)}});
            if (indexed) {
                testing::make_index(db, "i", "k");
                testing::make_index(db, "f", "k");
            }
            const Texts expected = forced ? Texts{"1|1"} : Texts{};
            // Inner (merge join when both are indexed, else hash join) and LEFT (index join).
            EXPECT_EQ(query(db, "SELECT i.k, f.k FROM i JOIN f ON i.k = f.k"), expected) << indexed << forced;
            EXPECT_EQ(query(db, "SELECT i.k, f.k FROM i LEFT JOIN f ON i.k = f.k"),
                      forced ? expected : Texts{"1|NULL"})
                << indexed << forced;
        }
    }
}

TEST(SelectJoinChoice, IndexesOnBothKeysGiveMergeOrderOtherwiseLeftMajor) {
    // l(k) = 2, 1, 2 and r(k, tag) = (1,x), (2,y), (2,z), (9,q): the merge join hands pairs out
    // in key order, left-major inside a key; the index join follows the FROM rows; without an
    // index the smaller FROM side is the build side of a swapped hash join, right-major.
    for (int indexes = 0; indexes < 3; ++indexes) {
        Database db = Database::new_();
        testing::make_table(db, "l", {testing::int_col("k")}, {{I(2)}, {I(1)}, {I(2)}});
        testing::make_table(db, "r", {testing::int_col("k"), testing::text_col("tag")},
                            {{I(1), T("x")}, {I(2), T("y")}, {I(2), T("z")}, {I(9), T("q")}});
        if (indexes >= 1) testing::make_index(db, "r", "k");
        if (indexes >= 2) testing::make_index(db, "l", "k");
        const Texts expected[] = {{"1|x", "2|y", "2|y", "2|z", "2|z"},
                                  {"2|y", "2|z", "1|x", "2|y", "2|z"},
                                  {"1|x", "2|y", "2|z", "2|y", "2|z"}};
        EXPECT_EQ(query(db, "SELECT l.k, r.tag FROM l JOIN r ON l.k = r.k"), expected[indexes]) << indexes;
        EXPECT_EQ(query(db, "SELECT l.k, r.tag FROM l LEFT JOIN r ON r.k = l.k"),
                  (Texts{"2|y", "2|z", "1|x", "2|y", "2|z"}))
            << indexes;
        EXPECT_EQ(query(db, "SELECT l.k, r.tag FROM l RIGHT JOIN r ON l.k = r.k"),
                  (Texts{"1|x", "2|y", "2|y", "2|z", "2|z", "NULL|q"}))
            << indexes;
    }
}

TEST_F(SelectQueries, CorrelatedOnNamingTheOuterRowFailsInCompilation) {
    EXPECT_EQ(query_error(db, "SELECT a FROM t2 WHERE EXISTS (SELECT k FROM u2 JOIN d ON d.v = t2.a)"),
              "table or alias 't2' not found");
}

TEST(SelectStored, JoinsReadStoredTablesWithoutLoadingThem) {
    testing::StoredDb s;
    testing::Runner run(*s.db);
    ASSERT_TRUE(run.create_table("a", {testing::int_col("id"), testing::text_col("x")}));
    ASSERT_TRUE(run.insert("a", {{I(1), T("p")}, {I(2), T("q")}}));
    ASSERT_TRUE(run.create_table("b", {testing::int_col("aid"), testing::text_col("y")}));
    ASSERT_TRUE(run.insert("b", {{I(2), T("B2")}, {I(1), T("B1")}}));
    s.reopen();
    EXPECT_EQ(query(*s.db, "SELECT a.x, b.y FROM a JOIN b ON a.id = b.aid"), (Texts{"p|B1", "q|B2"}));
    EXPECT_EQ(query(*s.db, "SELECT x FROM a WHERE id IN (SELECT aid FROM b WHERE y = 'B2')"), Texts{"q"});
    EXPECT_FALSE(s.db->tables.contains("a"));
    EXPECT_EQ(query_error(*s.db, "SELECT x FROM a JOIN nosuch ON a.id = nosuch.id"), "table 'nosuch' not found");
}

TEST(SelectJoinChoice, ResultDoesNotDependOnTheOperatorChosen) {
    const char* queries[] = {
        "SELECT a.x, b.y FROM a JOIN b ON a.id = b.aid ORDER BY b.y",
        "SELECT a.x, b.y FROM a LEFT JOIN b ON a.id = b.aid ORDER BY a.x, b.y",
        "SELECT a.x, b.y FROM a RIGHT JOIN b ON a.id = b.aid ORDER BY b.y",
        "SELECT a.x, b.y FROM a JOIN b ON a.id = b.aid WHERE a.x = 'p' ORDER BY b.y",
    };
    std::vector<Texts> baseline;
    for (int variant = 0; variant < 3; ++variant) {
        Database db = Database::new_();
        make_fixtures(db);
        db.force_nested_join = variant == 0;
        if (variant == 2) {
            testing::make_index(db, "a", "id");
            testing::make_index(db, "b", "aid");
        }
        for (std::size_t i = 0; i < std::size(queries); ++i) {
            auto rows = query(db, queries[i]);
            if (variant == 0) {
                baseline.push_back(rows);
            } else {
                EXPECT_EQ(rows, baseline[i]) << queries[i] << " variant " << variant;
            }
        }
    }
}

// l(k, x) and r(k, y) with Null keys, duplicate keys on both sides and unmatched rows on each
// side; e(k, y) empty.
void make_join_tables(testing::Runner& run) {
    using testing::int_col;
    using testing::text_col;
    ASSERT_TRUE(run.create_table("l", {int_col("k"), text_col("x")}));
    ASSERT_TRUE(run.insert("l", {{I(1), T("a")}, {I(2), T("b")}, {I(2), T("c")}, {N(), T("a")}, {I(5), T("l3")},
                                 {I(1), T("d")}}));
    ASSERT_TRUE(run.create_table("r", {int_col("k"), text_col("y")}));
    ASSERT_TRUE(run.insert("r", {{I(2), T("b")}, {I(1), T("a")}, {N(), T("n")}, {I(2), T("z")}, {I(9), T("q")},
                                 {I(1), T("a")}}));
    ASSERT_TRUE(run.create_table("e", {int_col("k"), text_col("y")}));
}

Texts sorted(Texts rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST(SelectJoinChoice, EveryPlanGivesTheSameRowsOverLoadedAndStoredTables) {
    const char* queries[] = {
        "SELECT l.x, r.y FROM l JOIN r ON l.k = r.k",
        "SELECT l.x, r.y FROM l LEFT JOIN r ON r.k = l.k",
        "SELECT l.x, r.y FROM l RIGHT JOIN r ON l.k = r.k",
        "SELECT l.x, r.y FROM l JOIN r ON l.k = r.k WHERE l.x <> 'c'",
        "SELECT l.x, r.y FROM l LEFT JOIN r ON l.k = r.k WHERE l.k > 1",
        "SELECT l.x, r.y FROM l JOIN r ON l.k = r.k AND l.x = r.y",
        "SELECT l.x, e.y FROM l LEFT JOIN e ON l.k = e.k",
        "SELECT e.y, r.y FROM e RIGHT JOIN r ON e.k = r.k",
        "SELECT e.y, r.y FROM e JOIN r ON e.k = r.k",
        "SELECT l.x, r.y, e.y FROM l JOIN r ON l.k = r.k LEFT JOIN e ON e.k = r.k",
    };
    std::vector<Texts> baseline;
    for (int plan = 0; plan < 3; ++plan) {
        for (bool stored : {false, true}) {
            testing::StoredDb s;
            testing::Runner run(*s.db);
            make_join_tables(run);
            if (plan == 2) {
                ASSERT_TRUE(run.create_index("il", "l", {"k"}));
                ASSERT_TRUE(run.create_index("ir", "r", {"k"}));
                ASSERT_TRUE(run.create_index("ie", "e", {"k"}));
            }
            if (stored) s.reopen();
            ASSERT_EQ(s.db->tables.contains("l"), !stored);
            s.db->force_nested_join = plan == 0;
            for (std::size_t i = 0; i < std::size(queries); ++i) {
                const Texts rows = sorted(query(*s.db, queries[i]));
                if (baseline.size() <= i) {
                    baseline.push_back(rows);
                } else {
                    EXPECT_EQ(rows, baseline[i]) << queries[i] << " plan " << plan << " stored " << stored;
                }
            }
        }
    }
    EXPECT_EQ(baseline[0], sorted({"a|a", "a|a", "b|b", "b|z", "c|b", "c|z", "d|a", "d|a"}));
    EXPECT_EQ(baseline[7], sorted({"NULL|b", "NULL|a", "NULL|n", "NULL|z", "NULL|q", "NULL|a"}));
}

TEST(SelectStored, JoinsSeeTheTransactionsRowsAndNoneOfThemAfterRollback) {
    // Loaded tables are read in place and stored ones through the row cache: either way a join
    // sees the transaction's inserts, updates (a key moved too) and deletes, and none of them
    // once it rolls back.
    const char* inner = "SELECT l.x, r.y FROM l JOIN r ON l.k = r.k WHERE l.k = 1";
    const char* left = "SELECT l.x, r.y FROM l LEFT JOIN r ON l.k = r.k WHERE l.k < 3";
    const Texts inner_before = sorted({"a|a", "a|a", "d|a", "d|a"});
    const Texts left_before = sorted({"a|a", "a|a", "b|b", "b|z", "c|b", "c|z", "d|a", "d|a"});
    for (bool stored : {false, true}) {
        for (bool indexed : {false, true}) {
            testing::StoredDb s;
            testing::Runner run(*s.db);
            make_join_tables(run);
            if (indexed) {
                ASSERT_TRUE(run.create_index("il", "l", {"k"}));
                ASSERT_TRUE(run.create_index("ir", "r", {"k"}));
            }
            if (stored) s.reopen();
            const std::string where = fmt::format("stored {} indexed {}", stored, indexed);
            EXPECT_EQ(sorted(query(*s.db, inner)), inner_before) << where;  // fills the row cache
            EXPECT_EQ(sorted(query(*s.db, left)), left_before) << where;

            ASSERT_TRUE(run.begin());
            ASSERT_TRUE(run.update("r", [](const Row& r) { return r[0] == I(1); }, [](Row& r) { r[1] = T("new"); }));
            ASSERT_TRUE(run.update("r", [](const Row& r) { return r[1] == T("z"); }, [](Row& r) { r[0] = I(1); }));
            ASSERT_TRUE(run.erase("l", [](const Row& r) { return r[1] == T("c"); }));
            ASSERT_TRUE(run.insert("l", {{I(1), T("added")}}));
            EXPECT_EQ(sorted(query(*s.db, inner)),
                      sorted({"a|new", "a|new", "a|z", "d|new", "d|new", "d|z", "added|new", "added|new", "added|z"}))
                << where;
            EXPECT_EQ(sorted(query(*s.db, left)), sorted({"a|new", "a|new", "a|z", "b|b", "d|new", "d|new", "d|z",
                                                          "added|new", "added|new", "added|z"}))
                << where;
            ASSERT_TRUE(run.rollback());
            EXPECT_EQ(sorted(query(*s.db, inner)), inner_before) << where;
            EXPECT_EQ(sorted(query(*s.db, left)), left_before) << where;
        }
    }
}

TEST(SelectJoinChoice, MixedIntAndFloatKeysPairAlikeUnderEveryKeyedPlan) {
    // Int 1 and Float 1.0 are different keys to every keyed join (hash, swapped hash, merge,
    // index): each pairs only keys equal under Value::cmp, whether the fast paths hash the Int
    // keys apart from the others or sort them by a radix sort.
    const char* inner[] = {
        "SELECT m.x, n.y FROM m JOIN n ON m.k = n.k",
        "SELECT m.x, n.y FROM n JOIN m ON n.k = m.k",  // n is smaller: swapped when not indexed
        "SELECT m.x, n.y FROM m JOIN n ON m.k = n.k WHERE m.x <> 'zz'",
    };
    const Texts pairs = sorted({"li|ri", "li2|ri", "lf|rf", "l25|r25"});
    for (bool stored : {false, true}) {
        for (bool indexed : {false, true}) {
            testing::StoredDb s;
            testing::Runner run(*s.db);
            ASSERT_TRUE(run.create_table("m", {testing::int_col("k"), testing::text_col("x")}));
            ASSERT_TRUE(run.insert("m", {{I(1), T("li")}, {Value::real(1.0), T("lf")}, {I(1), T("li2")}, {N(), T("ln")},
                                         {Value::real(2.5), T("l25")}}));
            ASSERT_TRUE(run.create_table("n", {testing::int_col("k"), testing::text_col("y")}));
            ASSERT_TRUE(run.insert("n", {{Value::real(1.0), T("rf")}, {I(1), T("ri")}, {T("1"), T("rt")},
                                         {Value::real(2.5), T("r25")}}));
            if (indexed) {
                ASSERT_TRUE(run.create_index("im", "m", {"k"}));
                ASSERT_TRUE(run.create_index("in", "n", {"k"}));
            }
            if (stored) s.reopen();
            const std::string where = fmt::format("stored {} indexed {}", stored, indexed);
            for (const char* sql : inner) EXPECT_EQ(sorted(query(*s.db, sql)), pairs) << sql << ' ' << where;
            Texts with_unmatched = pairs;
            with_unmatched.push_back("ln|NULL");
            EXPECT_EQ(sorted(query(*s.db, "SELECT m.x, n.y FROM m LEFT JOIN n ON m.k = n.k")), sorted(with_unmatched))
                << where;
        }
    }
}

TEST_F(SelectQueries, WindowQueriesSortAfterTheWindowsOverOutputNames) {
    EXPECT_EQ(query_error(db, "SELECT ROW_NUMBER() OVER (ORDER BY a) FROM w ORDER BY a"),
              "ORDER BY column 'a' not in SELECT output");
    EXPECT_EQ(query(db, "SELECT a, ROW_NUMBER() OVER (ORDER BY a DESC) FROM w ORDER BY a"),
              (Texts{"1|3", "2|2", "3|1"}));
}

TEST_F(SelectQueries, WindowsSeeEveryRowEvenWithAnIndexOnTheOrderColumn) {
    const char* sql =
        "SELECT a, SUM(a) OVER (ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM w ORDER BY a LIMIT 2";
    const Texts expected{"1|6", "2|6"};
    EXPECT_EQ(query(db, sql), expected);
    testing::make_index(db, "w", "a");
    EXPECT_EQ(query(db, sql), expected);
}

TEST_F(SelectQueries, ScalarSubqueriesRunOnlyForRowsThatSurviveTheLimit) {
    EXPECT_EQ(query(db, "SELECT a, (SELECT b FROM u2 WHERE u2.k = t2.a) FROM t2 ORDER BY a LIMIT 1"), Texts{"1|10"});
    EXPECT_EQ(query_error(db, "SELECT a, (SELECT b FROM u2 WHERE u2.k = t2.a) FROM t2"),
              "subquery returned more than one row");
}

TEST_F(SelectQueries, SelectListSubqueriesSeeTheirQueryWhereSubqueriesSeeEveryLevel) {
    // The select-list subquery inside a correlated subquery sees that subquery's row (u2), not
    // the outer t2 row: naming t2 there fails.
    EXPECT_EQ(query_error(db, "SELECT a FROM t2 WHERE EXISTS (SELECT k, (SELECT v FROM d WHERE d.v = t2.a) FROM u2)"),
              "table or alias 't2' not found");
    EXPECT_EQ(query(db, "SELECT a FROM t2 WHERE a < (SELECT b FROM u2 WHERE u2.k = t2.a AND b < 21)"),
              (Texts{"1", "2"}));
    EXPECT_EQ(query(db, "SELECT a FROM t2 WHERE a IN (SELECT k FROM u2 WHERE EXISTS "
                        "(SELECT v FROM d WHERE d.v = t2.a AND d.v = u2.k))"),
              (Texts{"1", "2"}));
}

TEST_F(SelectQueries, DistinctDeduplicatesBeforeTheLimit) {
    EXPECT_EQ(query(db, "SELECT DISTINCT v FROM d LIMIT 2"), (Texts{"1", "2"}));
    EXPECT_EQ(query(db, "SELECT DISTINCT v FROM d LIMIT 0"), Texts{});
    EXPECT_EQ(query(db, "SELECT DISTINCT v FROM d"), (Texts{"1", "2", "3"}));
}

TEST(ApplyDistinct, IntAndFloatRowsStayDistinctAndOtherOutcomesPass) {
    ExecResult rows{ExecResult::Rows{{"c"}, {{I(1)}, {Value::real(1.0)}, {I(1)}, {I(1), I(1)}}}};
    auto out = apply_distinct(std::move(rows), std::nullopt);
    EXPECT_EQ(out.get_if<ExecResult::Rows>()->rows.size(), 3u);
    auto other = apply_distinct(ExecResult{ExecResult::TableCreated{"t"}}, 0);
    EXPECT_TRUE(other.is<ExecResult::TableCreated>());
}

TEST_F(SelectQueries, SingleTablePathFiltersSortsAndLimits) {
    struct Case {
        const char* sql;
        Texts rows;
    };
    const Case cases[] = {
        {"SELECT x FROM a WHERE id >= 2", {"q"}},
        {"SELECT x FROM a ORDER BY x DESC LIMIT 2", {"r", "q"}},
        {"SELECT * FROM w LIMIT 2", {"3", "1"}},
        {"SELECT COUNT(*) FROM d", {"4"}},
        {"SELECT v, COUNT(*) FROM d GROUP BY v ORDER BY v", {"1|2", "2|1", "3|1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(query(db, c.sql), c.rows) << c.sql;
    testing::make_index(db, "a", "id");
    for (const auto& c : cases) EXPECT_EQ(query(db, c.sql), c.rows) << c.sql << " (indexed)";
}

TEST(SelectStored, StoredFromTableStreamsWithoutFillingTheRowCache) {
    auto vfs = std::make_shared<testing::FaultVfs>();
    testing::StoredDb s(vfs);
    testing::Runner run(*s.db);
    ASSERT_TRUE(run.create_table("big", {testing::int_col("a"), testing::text_col("b")}));
    ASSERT_TRUE(run.insert("big", testing::int_rows(1, 20000)));
    ASSERT_TRUE(run.create_table("small", {testing::int_col("a"), testing::text_col("b")}));
    ASSERT_TRUE(run.insert("small", testing::int_rows(19998, 20001)));
    s.reopen();
    ASSERT_FALSE(s.db->tables.contains("big"));
    const auto reads = [&] { return vfs->count(testing::FaultVfs::Op::Read); };
    const auto before = reads();
    EXPECT_EQ(query(*s.db, "SELECT * FROM big LIMIT 1"), Texts{"1|v1"});
    const auto streamed = reads() - before;
    // A satisfied LIMIT stops reading pages; every other shape reads the whole tree as it comes.
    EXPECT_EQ(query(*s.db, "SELECT COUNT(*) FROM big WHERE a > 19999"), Texts{"1"});
    const auto full = reads() - before - streamed;
    EXPECT_LT(streamed * 10, full);
    EXPECT_EQ(query(*s.db, "SELECT b FROM big WHERE a > 19998 ORDER BY a DESC"), (Texts{"v20000", "v19999"}));
    EXPECT_EQ(query(*s.db, "SELECT a, ROW_NUMBER() OVER (ORDER BY a DESC) FROM big WHERE a > 19998"),
              (Texts{"19999|2", "20000|1"}));
    EXPECT_TRUE(s.db->row_cache.empty());
    EXPECT_FALSE(s.db->tables.contains("big"));
    // Join inputs are still read whole into the row cache, and the FROM table is served from
    // there once it holds it.
    EXPECT_EQ(query(*s.db, "SELECT big.a FROM big JOIN small ON big.a = small.a"), (Texts{"19998", "19999", "20000"}));
    ASSERT_TRUE(s.db->row_cache.contains("big"));
    const auto cached = reads();
    EXPECT_EQ(query(*s.db, "SELECT COUNT(*) FROM big WHERE a > 19999"), Texts{"1"});
    EXPECT_EQ(reads(), cached);
}

// t(a INT, b TEXT, c FLOAT): 600 rows over many leaves, with NULLs in a and c and values
// repeated in every column; u(k INT) = 1, 3, NULL.
void make_stream_tables(testing::Runner& run) {
    ASSERT_TRUE(run.create_table("t", {testing::int_col("a"), testing::text_col("b"), testing::float_col("c")}));
    std::vector<Row> rows;
    for (int i = 0; i < 600; ++i) {
        rows.push_back({i % 11 == 0 ? N() : I((i * 7) % 13), T(fmt::format("b{}", i % 17)),
                        i % 5 == 0 ? N() : Value::real(static_cast<double>(i % 9) / 2)});
    }
    ASSERT_TRUE(run.insert("t", rows));
    ASSERT_TRUE(run.create_table("u", {testing::int_col("k")}));
    ASSERT_TRUE(run.insert("u", {{I(1)}, {I(3)}, {N()}}));
}

// Every shape a single-table query over t can take.
const char* const kFromTableShapes[] = {
    "SELECT * FROM t",
    "SELECT b, a FROM t WHERE a > 5 AND c IS NOT NULL",
    "SELECT * FROM t ORDER BY a, b",
    "SELECT a, b FROM t ORDER BY a DESC, c LIMIT 7",
    "SELECT b FROM t WHERE a IS NULL ORDER BY c DESC",
    "SELECT a, COUNT(*), SUM(c), MIN(b) FROM t GROUP BY a ORDER BY a",
    "SELECT COUNT(*), MAX(c) FROM t WHERE b <> 'b3'",
    "SELECT DISTINCT a FROM t ORDER BY a",
    "SELECT DISTINCT b FROM t LIMIT 4",
    "SELECT a, ROW_NUMBER() OVER (ORDER BY a DESC) FROM t WHERE c > 2.0 ORDER BY a",
    "SELECT a, SUM(c) OVER (ORDER BY a) FROM t LIMIT 20",
    "SELECT b FROM t WHERE a IN (SELECT k FROM u)",
    "SELECT b, c FROM t WHERE a IN (SELECT s.a FROM t s WHERE s.c = 0.5) ORDER BY b, c",
    "SELECT a, (SELECT COUNT(*) FROM u) FROM t WHERE c = 1.0",
    "SELECT b FROM t WHERE a < (SELECT k FROM u WHERE k = 3) ORDER BY c",
    "SELECT b FROM t WHERE EXISTS (SELECT k FROM u WHERE u.k = t.a)",
    "SELECT * FROM t LIMIT 0",
    "SELECT a, c FROM t WHERE b = 'b3' ORDER BY c DESC, a LIMIT 5",
    "SELECT c FROM t WHERE b <> 'b2' AND a > 3 LIMIT 9",
};

std::vector<Texts> answers(Database& db) {
    std::vector<Texts> out;
    for (const char* sql : kFromTableShapes) out.push_back(query(db, sql));
    return out;
}

void expect_same_answers(const std::vector<Texts>& got, const std::vector<Texts>& want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << kFromTableShapes[i] << ' ' << where;
}

TEST(SelectStored, StreamedFromTableAnswersAsTheCachedAndTheLoadedOne) {
    testing::StoredDb s;
    testing::Runner run(*s.db);
    make_stream_tables(run);
    s.reopen();
    s.db->sort_run_rows = 16;  // every sort over the stream spills
    std::vector<Texts> streamed;
    for (const char* sql : kFromTableShapes) {
        s.db->row_cache.clear();  // a subquery over t fills it
        streamed.push_back(query(*s.db, sql));
    }
    ASSERT_FALSE(s.db->tables.contains("t"));
    EXPECT_EQ(streamed[2].front(), "NULL|b0|NULL");

    ASSERT_TRUE(materialize_table(*s.db, "t"));
    expect_same_answers(answers(*s.db), streamed, "cached");
    ASSERT_TRUE(s.db->ensure_table_loaded("t"));
    expect_same_answers(answers(*s.db), streamed, "loaded");
}

// An index seek whose rows need only their projection skips the pipeline; with an index on a,
// every shape must answer as the read of t without one: projections that reorder and repeat
// columns, equal keys, NULL and missing keys, LIMIT 0, inside and past the rows, the ordered
// scan (NULLs first), and the shapes the pipeline still finishes (a sort by another column,
// DISTINCT, a select-list subquery), on t loaded and stored.
TEST(SelectStored, IndexSeekAnswersAsTheReadOfTheTable) {
    struct Case {
        const char* sql;
        bool ordered;  // the rows come in one order from either path
    };
    const Case cases[] = {
        {"SELECT * FROM t WHERE a = 3", true},
        {"SELECT c, a, c, b FROM t WHERE a = 3", true},
        {"SELECT b FROM t WHERE a >= 2 AND a < 5", false},
        {"SELECT * FROM t WHERE a = 3 LIMIT 4", true},
        {"SELECT * FROM t WHERE a = 3 LIMIT 0", true},
        {"SELECT * FROM t WHERE a = 3 LIMIT 1000", true},
        {"SELECT * FROM t WHERE a = 99", true},
        {"SELECT * FROM t WHERE a = NULL", true},
        {"SELECT a, b FROM t ORDER BY a LIMIT 70", true},
        {"SELECT b, c FROM t WHERE a > 10 ORDER BY c DESC", true},
        {"SELECT DISTINCT b FROM t WHERE a = 3 LIMIT 2", true},
        {"SELECT a, (SELECT COUNT(*) FROM u) FROM t WHERE a = 5", true},
    };
    for (bool stored : {false, true}) {
        std::vector<Texts> want, got;
        for (bool indexed : {false, true}) {
            testing::StoredDb s;
            testing::Runner run(*s.db);
            make_stream_tables(run);
            if (indexed) {
                ASSERT_TRUE(run.create_index("t_a", "t", {"a"}));
            }
            if (stored) s.reopen();
            for (const Case& c : cases) {
                Texts rows = query(*s.db, c.sql);
                if (!c.ordered) std::ranges::sort(rows);
                (indexed ? got : want).push_back(std::move(rows));
            }
            ASSERT_EQ(s.db->tables.contains("t"), !stored);
        }
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(got[i], want[i]) << cases[i].sql << (stored ? " (stored)" : " (loaded)");
        }
    }
}

// ORDER BY ... LIMIT n keeps only the first n rows of each sorted run; its answer must be the
// whole sort's first n rows, whatever the LIMIT (0, inside the rows, past them), the run size
// (every row spilling, a few rows a run, all in memory), the table (loaded and read in place, or
// stored and streamed), an index on the filtered column, and the sort key: Nulls, ties broken by
// table order, Ints beside Floats of the same number, NaN, and texts beside numbers.
TEST(SelectSortUnderLimit, AnswersTheWholeSortsFirstRows) {
    const char* const shapes[] = {
        "SELECT id, amount FROM o WHERE status = 'paid' ORDER BY amount DESC",
        "SELECT id, amount FROM o WHERE status = 'paid' ORDER BY amount",
        "SELECT id, status FROM o ORDER BY status DESC, amount",
        "SELECT id FROM o WHERE status = 'none' ORDER BY amount",
        "SELECT status, COUNT(*), SUM(id) FROM o GROUP BY status ORDER BY status DESC",
    };
    const auto amount = [](int i) -> Value {
        switch (i % 8) {
            case 0: return N();
            case 1: return Value::real(static_cast<double>(i % 6));
            case 2: return Value::real(std::numeric_limits<double>::quiet_NaN());
            case 3: return T(fmt::format("t{}", i % 4));
            default: return I(i % 6);
        }
    };
    const char* const statuses[] = {"new", "paid", "shipped", "done", "void"};
    for (bool stored : {false, true}) {
        for (bool indexed : {false, true}) {
            testing::StoredDb s;
            testing::Runner run(*s.db);
            ASSERT_TRUE(run.create_table("o", {testing::int_col("id"), testing::text_col("status"),
                                              testing::float_col("amount")}));
            std::vector<Row> rows;
            for (int i = 0; i < 240; ++i)
                rows.push_back({I(i), i % 23 == 0 ? N() : T(statuses[i % 5]), amount(i)});
            ASSERT_TRUE(run.insert("o", rows));
            if (indexed) {
                ASSERT_TRUE(run.create_index("ostatus", "o", {"status"}));
            }
            if (stored) s.reopen();
            for (std::uint64_t run_rows : {1u, 5u, 32768u}) {
                s.db->sort_run_rows = run_rows;
                for (const char* shape : shapes) {
                    const Texts whole = query(*s.db, shape);
                    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{20},
                                              whole.size() - std::min<std::size_t>(whole.size(), 1), whole.size(),
                                              whole.size() + 4}) {
                        const Texts want(whole.begin(),
                                         whole.begin() + static_cast<std::ptrdiff_t>(std::min(limit, whole.size())));
                        EXPECT_EQ(query(*s.db, fmt::format("{} LIMIT {}", shape, limit)), want)
                            << shape << " LIMIT " << limit << (stored ? " stored" : " loaded")
                            << (indexed ? " indexed" : "") << " runs of " << run_rows;
                    }
                }
            }
            EXPECT_EQ(s.db->tables.contains("o"), !stored);
        }
    }
}

// `sql` answers alike with `table` read from its stored tree and through the row cache, which
// reads no stored row.
void expect_streamed_as_cached(Database& db, const std::string& table, const std::string& sql) {
    db.row_cache.clear();
    const Texts streamed = query(db, sql);
    ASSERT_FALSE(db.tables.contains(table)) << sql;
    ASSERT_TRUE(materialize_table(db, table));
    EXPECT_EQ(streamed, query(db, sql)) << sql;
}

// A stored scan under ORDER BY ... LIMIT leaves out rows the sort's gate says cannot be among
// the first n, and starts over when a key of another kind turns up after it left one out. The
// same table read through the row cache (no gate) is the reference: same rows, same order, for
// ties at the n-th place, Null keys, signed zeros and NaNs, a Float among Ints or a Text after
// rows were left out (including Ints that share their nearest Float), runs cut in memory and
// written to files, LIMIT 0 and LIMIT past the rows, either direction, with and without a filter.
TEST(SelectSortUnderLimit, GatedStoredScanAnswersAsTheCachedTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    constexpr std::int64_t two53 = std::int64_t{1} << 53;
    struct Layout {
        const char* what;
        std::function<Value(int)> key;
    };
    const Layout layouts[] = {
        {"ints with many ties", [](int i) { return I(i % 37); }},
        {"ints and nulls", [](int i) { return i % 5 == 0 ? N() : I((i * 7919) % 101); }},
        {"floats with signed zeros, NaNs and infinities",
         [&](int i) {
             const double special[] = {-0.0, 0.0, nan, -nan, inf, -inf};
             return i % 4 == 0 ? Value::real(special[(i / 4) % 6]) : Value::real(static_cast<double>(i % 23) / 4);
         }},
        {"all null", [](int) { return N(); }},
        {"a float late among ints", [](int i) { return i == 550 ? Value::real(3.0) : I((i * 31) % 97); }},
        {"a text late among floats", [](int i) { return i == 590 ? T("z") : Value::real(i % 41); }},
        {"a float first, then ints", [](int i) { return i == 0 ? Value::real(2.5) : I(i % 13); }},
        {"ints sharing their nearest float with a late float",
         [&](int i) { return i == 400 ? Value::real(static_cast<double>(two53)) : I(two53 + (i * 5) % 3); }},
    };
    const char* const shapes[] = {
        "SELECT id, k FROM g WHERE grp = 'a' ORDER BY k DESC",
        "SELECT id, k FROM g WHERE grp = 'a' ORDER BY k",
        "SELECT k, id FROM g ORDER BY k DESC",
        "SELECT id FROM g WHERE grp <> 'a' ORDER BY k",
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        testing::StoredDb s;
        testing::Runner run(*s.db);
        ASSERT_TRUE(run.create_table("g", {testing::int_col("id"), testing::text_col("grp"), testing::int_col("k")}));
        std::vector<Row> rows;
        for (int i = 0; i < 600; ++i) rows.push_back({I(i), T(i % 3 == 0 ? "a" : "b"), layout.key(i)});
        ASSERT_TRUE(run.insert("g", rows));
        s.reopen();
        for (std::uint64_t run_rows : {8u, 64u, 32768u}) {
            s.db->sort_run_rows = run_rows;
            for (const char* shape : shapes) {
                SCOPED_TRACE(fmt::format("runs of {}", run_rows));
                for (int limit : {0, 1, 7, 20, 199, 1000})
                    expect_streamed_as_cached(*s.db, "g", fmt::format("{} LIMIT {}", shape, limit));
            }
        }
    }
}

// `change` (which begins a transaction) made on both databases: the one under test answers as
// the reference while it is open, and both answer as `before` once it is rolled back.
template <class Change, class Answers>
void expect_alike_through_a_rolled_back_change(Database& tested, testing::Runner& tested_run, Database& reference,
                                               testing::Runner& reference_run, const Change& change,
                                               const Answers& answers, const std::vector<Texts>& before) {
    change(tested_run);
    change(reference_run);
    const auto during = answers(reference);
    EXPECT_NE(during, before);
    EXPECT_EQ(answers(tested), during);
    ASSERT_TRUE(tested_run.rollback());
    ASSERT_TRUE(reference_run.rollback());
    EXPECT_EQ(answers(reference), before);
    EXPECT_EQ(answers(tested), before);
}

// A merge join reads its right rows through an index over exactly the join column when its left
// side is small. The same join over an index that only starts with the column (which chooses the
// same operator but sorts the whole right side) is the reference: same rows, same order, for the
// tables loaded or stored, inside a transaction that changes the right rows and after its
// rollback, with Null keys, keys on one side only and duplicates on both; LEFT and RIGHT joins,
// which take other operators, a join whose left side is not small and one over an empty table
// answer alike too.
TEST(SelectMergeJoin, SmallLeftSideAnswersAsTheWholeSortedRightSide) {
    const char* const shapes[] = {
        "SELECT c.id, c.name, SUM(o.amount) FROM c JOIN o ON c.id = o.cid WHERE c.city = 'x1' GROUP BY c.id, c.name",
        "SELECT c.name, o.id, o.amount FROM c JOIN o ON o.cid = c.id WHERE c.city = 'x2'",
        "SELECT c.name, o.id FROM c JOIN o ON c.id = o.cid WHERE c.id = 7",
        "SELECT c.name, o.id FROM c JOIN o ON c.id = o.cid WHERE c.city = 'nowhere'",
        "SELECT c.name, o.id FROM c JOIN o ON c.id = o.cid",
        "SELECT c.name, o.id FROM c LEFT JOIN o ON c.id = o.cid WHERE c.city = 'x1'",
        "SELECT c.name, o.id FROM c RIGHT JOIN o ON c.id = o.cid WHERE o.amount > 90",
        "SELECT c.name, e.id FROM c JOIN e ON c.id = e.cid WHERE c.city = 'x1'",
    };
    const auto build = [](testing::Runner& run, bool exact_index) {
        ASSERT_TRUE(run.create_table("c", {testing::int_col("id"), testing::text_col("name"), testing::text_col("city")}));
        ASSERT_TRUE(run.create_table("o", {testing::int_col("id"), testing::int_col("cid"), testing::float_col("amount")}));
        std::vector<Row> customers, orders;
        for (int i = 0; i < 40; ++i)
            customers.push_back({i % 13 == 5 ? N() : I(i % 37), T(fmt::format("n{}", i)), T(fmt::format("x{}", i % 6))});
        for (int i = 0; i < 2400; ++i)
            orders.push_back({I(i), i % 17 == 0 ? N() : I((i * 7) % 45), Value::real(static_cast<double>(i % 100))});
        ASSERT_TRUE(run.insert("c", customers));
        ASSERT_TRUE(run.insert("o", orders));
        ASSERT_TRUE(run.create_index("cid", "c", {"id"}));
        // Only an index over exactly the join column lets the join read through it.
        const std::vector<std::string> columns = exact_index ? std::vector<std::string>{"cid"}
                                                             : std::vector<std::string>{"cid", "id"};
        ASSERT_TRUE(run.create_index("ocid", "o", columns));
        ASSERT_TRUE(run.create_table("e", {testing::int_col("id"), testing::int_col("cid")}));
        ASSERT_TRUE(run.create_index("ecid", "e", exact_index ? std::vector<std::string>{"cid"}
                                                               : std::vector<std::string>{"cid", "id"}));
    };
    const auto change = [](testing::Runner& run) {
        ASSERT_TRUE(run.begin());
        ASSERT_TRUE(run.update("o", [](const Row& r) { return r[0].as_int() % 5 == 0; },
                               [](Row& r) { r[1] = r[1].is_null() ? I(2) : I(r[1].as_int() + 1); }));
        ASSERT_TRUE(run.erase("o", [](const Row& r) { return r[0].as_int() % 7 == 3; }));
        ASSERT_TRUE(run.insert("o", {{I(5000), I(7), Value::real(1.5)}, {I(5001), N(), Value::real(2.5)}}));
    };
    const auto answers = [&](Database& db) {
        std::vector<Texts> out;
        for (const char* shape : shapes) out.push_back(query(db, shape));
        return out;
    };
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored" : "loaded");
        testing::StoredDb fast, ref;
        testing::Runner run_fast(*fast.db), run_ref(*ref.db);
        build(run_fast, true);
        build(run_ref, false);
        if (stored) {
            fast.reopen();
            ref.reopen();
        }
        const auto before = answers(*ref.db);
        EXPECT_FALSE(before[0].empty());
        EXPECT_FALSE(before[1].empty());
        EXPECT_EQ(answers(*fast.db), before);
        expect_alike_through_a_rolled_back_change(*fast.db, run_fast, *ref.db, run_ref, change, answers, before);
    }
}

// w(id INT, flag BOOL, name TEXT, amount FLOAT, day DATE, at DATETIME, note TEXT, extra INT):
// 700 rows over many leaves, a NULL in every column somewhere, values repeated in each, notes
// too long to live inside a value, and Ints beside Floats of the same number in amount.
std::vector<Row> wide_rows(int from, int to) {
    std::vector<Row> rows;
    for (int i = from; i < to; ++i) {
        const auto at = [&](int every) { return i % every == 0; };
        rows.push_back({at(29) ? N() : I(i % 50), at(13) ? N() : Value::boolean(i % 3 == 0),
                        at(11) ? N() : T(fmt::format("n{}", i % 7)),
                        at(7) ? N() : i % 4 == 0 ? I(i % 10) : Value::real(static_cast<double>(i % 10)),
                        at(17) ? N() : Value::date(fmt::format("2024-01-{:02}", 1 + i % 28)),
                        at(19) ? N() : Value::datetime(fmt::format("2024-01-01 10:{:02}:00", i % 60)),
                        at(23) ? N() : T(fmt::format("a note long enough to need its own block, number {}", i % 9)),
                        I(i)});
    }
    return rows;
}

void make_wide_table(testing::Runner& run) {
    using K = DataType::Kind;
    ASSERT_TRUE(run.create_table(
        "w", {testing::make_column("id", K::Int), testing::make_column("flag", K::Bool),
              testing::make_column("name", K::Text), testing::make_column("amount", K::Float),
              testing::make_column("day", K::Date), testing::make_column("at", K::DateTime),
              testing::make_column("note", K::Text), testing::make_column("extra", K::Int)}));
    ASSERT_TRUE(run.insert("w", wide_rows(0, 700)));
}

// A stored table's scan builds only the values its filter reads, and of the rows that pass only
// the values the query reads after it. Filters over columns of every type (NULLs, AND, OR, NOT,
// IS NULL), a sort on columns the output does not name, ties, and LIMIT 0, inside and past the
// rows must answer as the same query over the loaded table: before a transaction, inside one that
// changes the rows, and after its rollback.
TEST(SelectStored, ScanBuildingOnlyTheValuesReadAnswersAsTheLoadedTable) {
    const char* const shapes[] = {
        "SELECT id, amount, day FROM w WHERE name = 'n3' ORDER BY amount DESC LIMIT 20",
        "SELECT id, extra FROM w WHERE name = 'n3' ORDER BY amount DESC, day LIMIT 0",
        "SELECT id, extra FROM w WHERE name = 'n3' ORDER BY amount LIMIT 1000",
        "SELECT extra FROM w WHERE flag = TRUE AND amount >= 4 ORDER BY at, extra DESC LIMIT 15",
        "SELECT note, extra FROM w WHERE day < '2024-01-05' OR at IS NULL ORDER BY note DESC, extra",
        "SELECT extra FROM w WHERE NOT (id = 3) AND note <> 'a note long enough to need its own block, number 4' "
        "ORDER BY id, name LIMIT 40",
        "SELECT flag, extra FROM w WHERE amount = 5 ORDER BY flag DESC, extra LIMIT 25",
        "SELECT * FROM w WHERE at = '2024-01-01 10:07:00' ORDER BY extra DESC LIMIT 3",
        "SELECT name, id FROM w WHERE extra > 650",
        "SELECT amount FROM w WHERE id IS NULL OR flag IS NULL",
        "SELECT * FROM w WHERE name = 'nothing' ORDER BY id",
        "SELECT COUNT(*), SUM(amount) FROM w WHERE note IS NOT NULL AND name = 'n1'",
    };
    const auto answers = [&](Database& db) {
        std::vector<Texts> out;
        for (const char* shape : shapes) out.push_back(query(db, shape));
        return out;
    };
    testing::StoredDb s, ref;
    testing::Runner run(*s.db), run_ref(*ref.db);
    make_wide_table(run);
    make_wide_table(run_ref);
    s.reopen();
    const auto before = answers(*ref.db);
    EXPECT_EQ(before[0].size(), 20u);
    EXPECT_EQ(answers(*s.db), before);
    ASSERT_FALSE(s.db->tables.contains("w"));

    const auto change = [](testing::Runner& r) {
        ASSERT_TRUE(r.begin());
        ASSERT_TRUE(r.update("w", [](const Row& row) { return row[7].as_int() % 5 == 0; },
                             [](Row& row) { row[2] = T("n3"); row[3] = Value::real(99.5); }));
        ASSERT_TRUE(r.erase("w", [](const Row& row) { return row[7].as_int() % 6 == 1; }));
        ASSERT_TRUE(r.insert("w", wide_rows(700, 760)));
    };
    expect_alike_through_a_rolled_back_change(*s.db, run, *ref.db, run_ref, change, answers, before);
    s.reopen();
    ASSERT_FALSE(s.db->tables.contains("w"));
    EXPECT_EQ(answers(*s.db), before);
}

// A filter `column = 'text'` (alone or first in an AND chain) is checked on the record's bytes.
// Reading the same table through the row cache is the reference: a text kind of the same bytes
// is equal whatever its kind, a number, a Bool or a text of other bytes (a prefix, another
// length, the empty text, non-ASCII) is not, a Null leaves the row out, and forms the check does
// not take (NOT, OR, the term later in the chain, a non-Text literal) answer alike.
TEST(SelectStored, TextEqualityOnTheRecordAnswersAsTheBuiltValues) {
    const Value cells[] = {T("ab"),  T("abc"),          T("a"),   T(""),      T("caf\xc3\xa9"),
                           Value::uuid("ab"), Value::date("2024-01-01"), Value::datetime("2024-01-01 00:00:00:000"),
                           T("2024-01-01"), I(5),           Value::real(5.0), Value::boolean(true), N(),
                           T("5"),   T("true")};
    const char* const queries[] = {
        "SELECT id FROM e WHERE v = 'ab'",
        "SELECT id FROM e WHERE v = ''",
        "SELECT id FROM e WHERE v = 'caf\xc3\xa9'",
        "SELECT id FROM e WHERE v = '2024-01-01'",
        "SELECT id FROM e WHERE v = '2024-01-01 00:00:00:000'",
        "SELECT id FROM e WHERE v = '5'",
        "SELECT id FROM e WHERE v = 'true'",
        "SELECT id FROM e WHERE v = 'ab' AND w > 3",
        "SELECT id FROM e WHERE v = 'ab' AND w > 3 AND id < 40",
        "SELECT id, v FROM e WHERE v = 'abc' ORDER BY w DESC LIMIT 2",
        "SELECT id FROM e WHERE w > 3 AND v = 'ab'",
        "SELECT id FROM e WHERE NOT (v = 'ab')",
        "SELECT id FROM e WHERE v = 'ab' OR w = 1",
        "SELECT id FROM e WHERE v = 5",
        "SELECT id FROM e WHERE v = NULL",
        "SELECT COUNT(*) FROM e WHERE v = 'a'",
    };
    testing::StoredDb s;
    testing::Runner run(*s.db);
    ASSERT_TRUE(run.create_table("e", {testing::int_col("id"), testing::text_col("v"), testing::int_col("w")}));
    std::vector<Row> rows;
    for (int i = 0; i < 90; ++i) rows.push_back({I(i), cells[i % std::size(cells)], i % 7 == 0 ? N() : I(i % 9)});
    ASSERT_TRUE(run.insert("e", rows));
    s.reopen();
    for (const char* sql : queries) expect_streamed_as_cached(*s.db, "e", sql);
    s.db->row_cache.clear();
    EXPECT_EQ(query(*s.db, "SELECT id FROM e WHERE v = '2024-01-01' AND id < 20"), (Texts{"6", "8"}));
}

// The stored scan checks every row whole before its filter looks at it: a damaged row fails the
// query as the whole read fails, with its text, even where the filter reads none of the damage;
// a row under a key that is no row id, but otherwise sound, is read as the whole read reads it.
TEST(SelectStored, DamagedRowFailsAFilteredScanAsTheWholeReadDoes) {
    struct Case {
        const char* what;
        Bytes key;
        Bytes record;
        bool damaged;
    };
    const auto record = [](const std::string& hex_tail, std::uint16_t count) {
        Bytes r = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
        Bytes sound;
        EXPECT_TRUE(encode_row(Row{I(1), T("b1")}, sound));
        r.insert(r.end(), sound.begin() + 2, sound.end());
        for (std::size_t i = 0; i + 1 < hex_tail.size(); i += 3)
            r.push_back(static_cast<std::uint8_t>(std::stoi(hex_tail.substr(i, 2), nullptr, 16)));
        return r;
    };
    const auto id_key = [](std::int64_t id) {
        Bytes k;
        encode_key_component(I(id), k);
        return k;
    };
    Bytes text_key;
    encode_key_str(key_tag::Text, "x", text_key);
    const Case cases[] = {
        {"invalid UTF-8 in an unread column", id_key(5000), record("02 02 00 00 00 C3 28", 3), true},
        {"unknown tag in an unread column", id_key(5000), record("09", 3), true},
        {"a value too few", id_key(5000), record("", 2 + 1), true},
        {"a value too many", id_key(5000), record("01 05 00 00 00 00 00 00 00 00 00", 4), true},
        {"a text key", text_key, record("02 00 00 00 00 00 00 F0 3F", 3), false},
    };
    const char* const queries[] = {
        "SELECT a FROM t WHERE a = 1",
        "SELECT a FROM t WHERE b = 'b1' ORDER BY a DESC LIMIT 2",
        "SELECT b FROM t ORDER BY a LIMIT 1",
        "SELECT COUNT(*) FROM t WHERE a > 100000",
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::StoredDb s;
        testing::Runner run(*s.db);
        make_stream_tables(run);
        s.reopen();
        CatalogEntry& e = s.st().catalog.at("t");
        auto root = btree_insert(s.pager(), e.root, c.key, c.record);
        ASSERT_TRUE(root);
        e.root = *root;
        auto whole = materialize_table(*s.db, "t");
        ASSERT_EQ(whole.has_value(), !c.damaged);
        s.db->row_cache.clear();
        for (const char* sql : queries) {
            if (!whole) {
                EXPECT_EQ(query_error(*s.db, sql), whole.error().message) << sql;
                continue;
            }
            const Texts streamed = query(*s.db, sql);
            ASSERT_TRUE(materialize_table(*s.db, "t"));
            EXPECT_EQ(query(*s.db, sql), streamed) << sql;
            s.db->row_cache.clear();
        }
    }
}

TEST(SelectStored, StreamedFromTableSeesTheTransactionAndNoneOfItAfterRollback) {
    // `s` is reopened, so t is streamed from its tree until a write loads it; `ref` keeps every
    // table loaded. Both take the same changes.
    testing::StoredDb s;
    testing::StoredDb ref;
    testing::Runner run(*s.db);
    testing::Runner run_ref(*ref.db);
    make_stream_tables(run);
    make_stream_tables(run_ref);
    s.reopen();
    const std::vector<Texts> before = answers(*ref.db);
    expect_same_answers(answers(*s.db), before, "before");

    const auto change_u = [](testing::Runner& r) {
        ASSERT_TRUE(r.begin());
        ASSERT_TRUE(r.insert("u", {{I(5)}}));
        ASSERT_TRUE(r.erase("u", [](const Row& row) { return row[0] == I(1); }));
    };
    const auto change_t = [](testing::Runner& r) {
        ASSERT_TRUE(r.update("t", [](const Row& row) { return row[0] == I(3); }, [](Row& row) { row[2] = N(); }));
        ASSERT_TRUE(r.erase("t", [](const Row& row) { return row[1] == T("b4"); }));
        ASSERT_TRUE(r.insert("t", {{N(), T("new"), Value::real(0.5)}, {I(5), T("new"), Value::real(1.0)}}));
    };
    change_u(run);
    change_u(run_ref);
    ASSERT_FALSE(s.db->tables.contains("t"));  // the stream reads t beside the transaction's pages
    expect_same_answers(answers(*s.db), answers(*ref.db), "u changed");
    change_t(run);
    change_t(run_ref);
    const std::vector<Texts> changed = answers(*ref.db);
    ASSERT_NE(changed, before);
    expect_same_answers(answers(*s.db), changed, "t changed");
    ASSERT_TRUE(run.rollback());
    ASSERT_TRUE(run_ref.rollback());
    expect_same_answers(answers(*s.db), before, "rolled back");

    // Committed, the changes are in the tree the next stream reads.
    change_u(run);
    change_t(run);
    ASSERT_TRUE(run.commit());
    s.reopen();
    ASSERT_FALSE(s.db->tables.contains("t"));
    expect_same_answers(answers(*s.db), changed, "committed and reopened");
}

TEST(SelectStored, CorruptPageMidStreamFailsTheQueryAsTheWholeReadDid) {
    // Every shape reads past t's first leaves before it meets the damaged one; the correlated
    // subquery reads u in between.
    const char* queries[] = {
        "SELECT * FROM t WHERE b = 'b1'",
        "SELECT * FROM t ORDER BY c",
        "SELECT a, COUNT(*) FROM t GROUP BY a",
        "SELECT DISTINCT a FROM t",
        "SELECT a, ROW_NUMBER() OVER (ORDER BY c) FROM t",
        "SELECT a FROM t WHERE EXISTS (SELECT k FROM u WHERE u.k = t.a)",
        "SELECT a, (SELECT COUNT(*) FROM u) FROM t",
    };
    testing::StoredDb s;
    testing::Runner run(*s.db);
    make_stream_tables(run);
    s.reopen();
    std::vector<std::uint64_t> leaves;
    {
        auto cursor = open_stored_rows(*s.db, "t");
        ASSERT_TRUE(cursor);
        Value key;
        Row row;
        for (;;) {
            auto more = next_table_row_into(*cursor, key, row);
            ASSERT_TRUE(more);
            if (!*more) break;
            if (leaves.empty() || leaves.back() != cursor->btree.leaf()) leaves.push_back(cursor->btree.leaf());
        }
    }
    ASSERT_GE(leaves.size(), 4u);
    s.close();
    {
        std::fstream file(s.path, std::ios::in | std::ios::out | std::ios::binary);
        const auto at = static_cast<std::streamoff>(leaves[leaves.size() / 2] * PAGE_SIZE + 100);
        char byte = 0;
        file.seekg(at);
        file.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x5a);
        file.seekp(at);
        file.write(&byte, 1);
        ASSERT_TRUE(file.good());
    }
    s.open();
    auto whole = materialize_table(*s.db, "t");
    ASSERT_FALSE(whole);
    ASSERT_EQ(whole.error().kind, Error::Kind::Storage);
    EXPECT_NE(whole.error().message.find("checksum mismatch"), std::string::npos) << whole.error().message;
    for (const char* sql : queries) {
        s.close();
        s.open();
        EXPECT_EQ(query_error(*s.db, sql), whole.error().message) << sql;
        EXPECT_FALSE(s.db->row_cache.contains("t")) << sql;
    }
}

}  // namespace
}  // namespace quorlix
