#include "executor/select_stmt.h"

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

Lines select(Database& db, std::string_view text) {
    auto r = sql(db, text);
    EXPECT_TRUE(r) << text << ": " << r.error().display();
    return r ? rows_of(*r) : Lines{};
}

TEST(SelectStatement, DistinctWithholdsTheLimitUntilDuplicatesAreGone) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE dd (v TEXT)");
    EXPECT_SQL_OK(db, "INSERT INTO dd VALUES ('a'), ('a'), ('b'), ('c')");
    EXPECT_EQ(select(db, "SELECT DISTINCT v FROM dd LIMIT 2"), (Lines{"a", "b"}));
    EXPECT_EQ(select(db, "SELECT DISTINCT v FROM dd ORDER BY v DESC"), (Lines{"c", "b", "a"}));
    auto zero = sql(db, "SELECT DISTINCT v FROM dd LIMIT 0");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(rows_of(*zero).empty());
    EXPECT_EQ(testing::columns_of(*zero), (std::vector<std::string>{"v"}));
}

TEST(SelectStatement, DistinctComparesUnderTheTotalValueOrder) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE n (i INT, f FLOAT)");
    EXPECT_SQL_OK(db, "INSERT INTO n VALUES (1, 1.0), (1, 1.0)");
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
    std::string pk;
    std::vector<Lines> loaded;
    {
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
        EXPECT_EQ(loaded[1], (Lines{"1|2|x", "1|2|z"}));
        EXPECT_EQ(loaded[3], (Lines{"v", "x"}));
        EXPECT_TRUE(loaded[5].empty());
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().display();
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
    EXPECT_EQ(select(db, "SELECT u.name FROM u JOIN u AS v ON u.name = v.name WHERE u.pw = 'other'"),
              (Lines{"bob"}));
}

}  // namespace
}  // namespace quorlix
