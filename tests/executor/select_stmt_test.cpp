/*
 * Runs SQL text through the engine and compares the whole answer, as "a|b" lines in exact order or
 * as the full error text. Each test builds its own tables, in memory except where a reopen needs a
 * file, so no data passes from one test to another. Queries whose answer must not depend on the
 * access path are repeated under several setups: before and after a reopen, or with different join
 * settings and indexes. Expected rows are therefore written once and checked against each setup.
 */
#include "executor/select_stmt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "executor/result_rows.h"
#include "executor/sql_run.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

using testing::Lines;
using testing::rows_of;
using testing::sql;
using testing::sql_error;

// A failed statement is recorded as a test failure and then yields no rows, so a caller that
// expects an empty answer cannot mistake an error for one. The streamed message is evaluated only
// when the check fails, so error() is not called on a good result.
Lines select(Database& db, std::string_view text) {
    auto r = sql(db, text);
    EXPECT_TRUE(r) << text << ": " << r.error().display();
    return r ? rows_of(*r) : Lines{};
}

TEST(SelectStatement, DistinctWithholdsTheLimitUntilDuplicatesAreGone) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE dd (v TEXT)");
    EXPECT_SQL_OK(db, "INSERT INTO dd VALUES ('a'), ('a'), ('b'), ('c')");
    // Cutting to two rows first would keep 'a', 'a' and leave only "a" after duplicates go.
    EXPECT_EQ(select(db, "SELECT DISTINCT v FROM dd LIMIT 2"), (Lines{"a", "b"}));
    EXPECT_EQ(select(db, "SELECT DISTINCT v FROM dd ORDER BY v DESC"), (Lines{"c", "b", "a"}));
    // The raw result is kept here because LIMIT 0 must still name its columns, which select()
    // would drop.
    auto zero = sql(db, "SELECT DISTINCT v FROM dd LIMIT 0");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(rows_of(*zero).empty());
    EXPECT_EQ(testing::columns_of(*zero), (std::vector<std::string>{"v"}));
}

TEST(SelectStatement, DistinctComparesUnderTheTotalValueOrder) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE n (i INT, f FLOAT)");
    EXPECT_SQL_OK(db, "INSERT INTO n VALUES (1, 1.0), (1, 1.0)");
    // The two rows are equal in both columns, so one remains; the FLOAT 1.0 displays as "1".
    EXPECT_EQ(select(db, "SELECT DISTINCT i, f FROM n"), (Lines{"1|1"}));
}

TEST(SelectStatement, MissingTableIsReportedByTheDriver) {
    Database db = Database::new_();
    EXPECT_EQ(sql_error(db, "SELECT * FROM nosuch"), "Execution error: table 'nosuch' not found");
}

// The fast path answers only loaded tables; after a reopen the general driver must give the
// same rows, not an empty answer.
TEST(SelectStatement, FastPathAndGeneralDriverGiveTheSameRows) {
    testing::TempDir dir("select_stmt");
    const std::string path = dir.path() + "/db";
    const std::vector<std::string> queries = {
        "SELECT name FROM p WHERE id = '{}'",
        "SELECT * FROM m WHERE a = 1 AND b = 2 ORDER BY c",
        "SELECT c FROM m WHERE a >= 1 AND a < 3 ORDER BY c",
        "SELECT c FROM m ORDER BY a LIMIT 2",
        "SELECT c, c FROM m WHERE a = 1 AND b = 2 ORDER BY c",
        "SELECT c FROM m WHERE a = 7",
    };
    // Declared outside the block because the key is generated on insert and the reopened database
    // must be asked for the same one.
    std::string pk;
    std::vector<Lines> loaded;
    {
        // This handle lives only inside the block, so it is destroyed before the same path is
        // opened again.
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().display();
        EXPECT_SQL_OK(*db, "CREATE TABLE p (id PK, name TEXT)");
        auto ins = sql(*db, "INSERT INTO p (name) VALUES ('one')");
        ASSERT_TRUE(ins);
        pk = *std::get<ExecResult::Inserted>(ins->value).generated_pk;
        EXPECT_SQL_OK(*db, "CREATE TABLE m (a INT, b INT, c TEXT)");
        EXPECT_SQL_OK(*db, "INSERT INTO m VALUES (1,2,'x'), (1,3,'y'), (1,2,'z'), (1,NULL,'w'), (NULL,5,'v')");
        EXPECT_SQL_OK(*db, "CREATE INDEX m_ab ON m (a, b)");
        EXPECT_SQL_OK(*db, "CREATE INDEX m_a ON m (a)");
        for (const std::string& q : queries) {
            std::string text = q;
            if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, pk);
            loaded.push_back(select(*db, text));
        }
        EXPECT_EQ(loaded[0], (Lines{"one"}));
        // The row with b = 3 and the one with b NULL both fail b = 2, which leaves x and z.
        EXPECT_EQ(loaded[1], (Lines{"1|2|x", "1|2|z"}));
        // NULL sorts before 1, so v leads; x is the first inserted of the four rows tied on a = 1.
        EXPECT_EQ(loaded[3], (Lines{"v", "x"}));
        EXPECT_TRUE(loaded[5].empty());
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().display();
    // Queries 2 and 4 have no literal rows above, so for them agreement between the two runs is
    // the whole check.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        std::string text = queries[i];
        if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, pk);
        EXPECT_EQ(select(*db, text), loaded[i]) << text;
    }
}

TEST(SelectStatement, HashColumnIsFoundByItsClearText) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE u (name TEXT, pw TEXT HASH)");
    EXPECT_SQL_OK(db, "INSERT INTO u VALUES ('ann', 'secret'), ('bob', 'other')");
    EXPECT_EQ(select(db, "SELECT name FROM u WHERE pw = 'secret'"), (Lines{"ann"}));
    EXPECT_EQ(select(db, "SELECT name FROM u WHERE pw = 'nope'"), (Lines{}));
    // Names are unique, so the self-join pairs each row with itself and the clear-text match must
    // work through a join too.
    EXPECT_EQ(select(db, "SELECT u.name FROM u JOIN u AS v ON u.name = v.name WHERE u.pw = 'other'"),
              (Lines{"bob"}));
}

// Aggregated and windowed rows are sorted by output columns: a qualified term must sort by its
// own table's column, not by an earlier output column of the same name, whatever join the
// driver picks; EXPLAIN refuses what the query refuses.
TEST(SelectStatement, QualifiedOrderByAfterGroupingOrWindowsSortsByItsOwnColumn) {
    // Row order matters in each case. With ORDER BY b.v the row 20|1 comes first, as its b.v is 1;
    // a bare v takes the first output column of that name, a.v, so 10|2 comes first.
    struct Case {
        const char* sql;
        Lines rows;
    };
    // a.v and b.v sort in opposite orders: a = (1, 20), (2, 10); b = (1, 1), (2, 2).
    const std::vector<Case> sorted = {
        {"SELECT a.v, b.v, COUNT(*) FROM a JOIN b ON a.id = b.aid GROUP BY a.v, b.v ORDER BY b.v",
         {"20|1|1", "10|2|1"}},
        {"SELECT a.v, b.v, COUNT(*) FROM a JOIN b ON a.id = b.aid GROUP BY a.v, b.v ORDER BY v", {"10|2|1", "20|1|1"}},
        {"SELECT x.v, y.v FROM a x JOIN b y ON x.id = y.aid GROUP BY x.v, y.v ORDER BY y.v DESC", {"10|2", "20|1"}},
        {"SELECT b.v, a.v FROM a JOIN b ON a.id = b.aid GROUP BY a.v, b.v ORDER BY a.v DESC", {"1|20", "2|10"}},
        {"SELECT a.v, b.v, ROW_NUMBER() OVER (ORDER BY a.id) FROM a JOIN b ON a.id = b.aid ORDER BY b.v",
         {"20|1|1", "10|2|2"}},
        {"SELECT a.id, ROW_NUMBER() OVER (ORDER BY v) FROM a ORDER BY a.id DESC", {"2|1", "1|2"}},
        // The subquery's a is its own table, not the outer one of the same name.
        {"SELECT a.id FROM a WHERE EXISTS (SELECT a.v FROM a GROUP BY a.v ORDER BY a.v)", {"1", "2"}},
    };
    auto refusal = [](std::string_view term) {
        return fmt::format("Execution error: ORDER BY column '{}' not in SELECT output", term);
    };
    // A qualified term needs its own column in the output: SUM(b.v) does not stand for b.v, and an
    // unknown qualifier is not dropped to match a plain v.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"SELECT a.v, SUM(b.v) FROM a JOIN b ON a.id = b.aid GROUP BY a.v ORDER BY b.v", refusal("b.v")},
        {"SELECT a.v, ROW_NUMBER() OVER () FROM a JOIN b ON a.id = b.aid ORDER BY b.v", refusal("b.v")},
        {"SELECT COUNT(*) FROM a GROUP BY v ORDER BY a.v", refusal("a.v")},
        {"SELECT v, COUNT(*) FROM a GROUP BY v ORDER BY nosuch.v", refusal("nosuch.v")},
    };
    for (int config = 0; config < 3; ++config) {
        SCOPED_TRACE(config == 0 ? "hash joins" : config == 1 ? "indexed: merge join" : "forced nested loops");
        Database db = Database::new_();
        db.force_nested_join = config == 2;
        EXPECT_SQL_OK(db, "CREATE TABLE a (id INT, v INT)");
        EXPECT_SQL_OK(db, "CREATE TABLE b (aid INT, v INT)");
        EXPECT_SQL_OK(db, "INSERT INTO a VALUES (1, 20), (2, 10)");
        EXPECT_SQL_OK(db, "INSERT INTO b VALUES (1, 1), (2, 2)");
        // Both join columns get an index; the other two setups run without any.
        if (config == 1) {
            EXPECT_SQL_OK(db, "CREATE INDEX a_id ON a (id)");
            EXPECT_SQL_OK(db, "CREATE INDEX b_aid ON b (aid)");
        }
        for (const Case& c : sorted) EXPECT_EQ(select(db, c.sql), c.rows) << c.sql;
        for (const auto& [query, message] : refused) {
            EXPECT_EQ(sql_error(db, query), message) << query;
            EXPECT_EQ(sql_error(db, std::string("EXPLAIN ") + query), message) << query;
        }
    }

    // Found against SQLite: the LEFT JOIN's unmatched rows share t0.c0 = NULL, so only the
    // qualified t1.c0 orders them.
    Database db = Database::new_();
    // t0 stays empty, so both t1 rows are unmatched. COUNT(t0.c1) skips NULL and gives 0 for each
    // group, and descending t1.c0 puts 5 before 4.
    EXPECT_SQL_OK(db, "CREATE TABLE t0 (c0 INT, c1 BOOL)");
    EXPECT_SQL_OK(db, "CREATE TABLE t1 (c0 INT, c1 FLOAT)");
    EXPECT_SQL_OK(db, "INSERT INTO t1 (c0, c1) VALUES (4, 4.25), (5, NULL)");
    EXPECT_EQ(select(db, "SELECT t0.c0, t1.c0, COUNT(t0.c1) FROM t1 LEFT JOIN t0 ON t1.c0 = t0.c0 "
                         "GROUP BY t0.c0, t1.c0 ORDER BY t1.c0 DESC, t0.c0"),
              (Lines{"NULL|5|0", "NULL|4|0"}));
}

}  // namespace
}  // namespace quorlix
