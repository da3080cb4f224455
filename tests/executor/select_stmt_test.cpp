#include "executor/select_stmt.h"

#include <optional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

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

// t answers ORDER BY a LIMIT from its index on a, w from its index on (a, b), u (no index on a)
// through the sort. Every statement runs on all three; after each, the three answers must be
// the same rows in the same order (NULL rows first, ties among equal keys and among NULLs in
// table order), whether the tables are loaded or only stored, and the indexes' sets of
// NULL-key rows must name exactly the rows whose a is NULL.
TEST(SelectStatement, OrderedIndexScanEqualsTheSortAfterEveryKindOfChange) {
    testing::TempDir dir("ordered_scan");
    const std::string path = dir.path() + "/db";
    std::optional<Database> db = *Database::open(path);
    auto each = [&](std::string_view text) {
        for (const char* name : {"t", "w", "u"}) EXPECT_SQL_OK(*db, fmt::format(fmt::runtime(text), name));
    };
    auto exact_null_rows = [&](const char* table, const char* index) {
        auto t = db->tables.find(table);
        if (t == db->tables.end()) return;
        std::set<std::int64_t> want;
        for (std::size_t i = 0; i < t->second.rows.size(); ++i)
            if (t->second.rows[i][0].is_null()) want.insert(t->second.rowids[i]);
        const MemIndex& ix = db->mem_indexes.at(index);
        EXPECT_EQ(ix.null_rows, want) << index;
        EXPECT_TRUE(ix.partial_rows.empty()) << index;
    };
    auto agree = [&](const std::string& step) {
        SCOPED_TRACE(step);
        for (int limit : {0, 1, 2, 4, 100}) {
            for (const char* order : {"", " DESC"}) {
                const Lines want = select(*db, fmt::format("SELECT * FROM u ORDER BY a{} LIMIT {}", order, limit));
                for (const char* name : {"t", "w"})
                    EXPECT_EQ(select(*db, fmt::format("SELECT * FROM {} ORDER BY a{} LIMIT {}", name, order, limit)),
                              want)
                        << name << order << " LIMIT " << limit;
            }
        }
        for (const char* name : {"t", "w"}) {
            const Lines plan = select(*db, fmt::format("EXPLAIN SELECT * FROM {} ORDER BY a LIMIT 3", name));
            EXPECT_TRUE(!plan.empty() && plan.front().starts_with("IndexSeek(")) << name << ": the index must answer";
        }
        exact_null_rows("t", "t_a");
        exact_null_rows("w", "w_ab");
    };
    auto reopen = [&] {
        db.reset();
        auto again = Database::open(path);
        ASSERT_TRUE(again) << again.error().display();
        db = std::move(*again);
    };

    each("CREATE TABLE {} (a INT, b INT NOT NULL, c TEXT)");
    each("CREATE UNIQUE INDEX {0}_c ON {0} (c)");
    EXPECT_SQL_OK(*db, "CREATE INDEX t_a ON t (a)");
    EXPECT_SQL_OK(*db, "CREATE INDEX w_ab ON w (a, b)");
    agree("empty");
    each("INSERT INTO {} VALUES (NULL, 1, 'n1'), (3, 1, 'x'), (1, 2, 'y'), (NULL, 2, 'n2'), (3, 0, 'z'), "
         "(2, 5, 'q'), (1, 1, 'r'), (NULL, 3, 'n3'), (3, 1, 's')");
    agree("insert");
    for (const char* name : {"t", "w", "u"})
        EXPECT_NE(sql_error(*db, fmt::format("INSERT INTO {} VALUES (NULL, 9, 'late'), (4, 4, 'x')", name)), "ok");
    agree("insert refused by a unique index after a NULL row");
    each("UPDATE {} SET a = NULL WHERE c = 'x'");
    agree("update into NULL");
    each("UPDATE {} SET a = 0 WHERE c = 'n1'");
    each("UPDATE {} SET b = 7 WHERE c = 'n2'");
    agree("update out of NULL, and of a NULL row's other column");
    each("INSERT INTO {} VALUES (5, 5, 'y') ON CONFLICT (c) DO UPDATE SET a = NULL");
    each("INSERT INTO {} VALUES (NULL, 4, 'm') ON CONFLICT (c) DO NOTHING");
    agree("upserts");
    each("DELETE FROM {} WHERE c = 'n3'");
    each("DELETE FROM {} WHERE a = 3");
    agree("delete");
    EXPECT_SQL_OK(*db, "BEGIN");
    each("INSERT INTO {} VALUES (NULL, 1, 'tx1'), (0, 1, 'tx2')");
    each("UPDATE {} SET a = NULL WHERE c = 'q'");
    each("DELETE FROM {} WHERE c = 'm'");
    agree("inside a transaction");
    EXPECT_SQL_OK(*db, "ROLLBACK");
    agree("rolled back");
    each("ALTER TABLE {} ADD COLUMN d INT");
    agree("altered");
    EXPECT_SQL_OK(*db, "BEGIN");
    each("UPDATE {} SET a = NULL WHERE c = 'r'");
    EXPECT_SQL_OK(*db, "COMMIT");
    reopen();
    agree("stored");
    agree("stored, asked again");
    each("INSERT INTO {} VALUES (NULL, 8, 'loaded', NULL)");
    agree("loaded by a write");
    each("TRUNCATE TABLE {}");
    agree("truncated");
    each("INSERT INTO {} VALUES (NULL, 1, 'a1', NULL), (1, 1, 'a2', NULL), (NULL, 2, 'a3', NULL)");
    reopen();
    agree("refilled and stored");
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

// Aggregated and windowed rows are sorted by output columns: a qualified term must sort by its
// own table's column, not by an earlier output column of the same name, whatever join the
// driver picks; EXPLAIN refuses what the query refuses.
TEST(SelectStatement, QualifiedOrderByAfterGroupingOrWindowsSortsByItsOwnColumn) {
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
    EXPECT_SQL_OK(db, "CREATE TABLE t0 (c0 INT, c1 BOOL)");
    EXPECT_SQL_OK(db, "CREATE TABLE t1 (c0 INT, c1 FLOAT)");
    EXPECT_SQL_OK(db, "INSERT INTO t1 (c0, c1) VALUES (4, 4.25), (5, NULL)");
    EXPECT_EQ(select(db, "SELECT t0.c0, t1.c0, COUNT(t0.c1) FROM t1 LEFT JOIN t0 ON t1.c0 = t0.c0 "
                         "GROUP BY t0.c0, t1.c0 ORDER BY t1.c0 DESC, t0.c0"),
              (Lines{"NULL|5|0", "NULL|4|0"}));
}


// Sorts, windows and aggregates read a table's rows in place; inside a transaction they must
// see its changes and after ROLLBACK the rows from before, in memory or spilled, whether the
// table is loaded or read back from the file. The oracle is a fresh database holding the rows
// each state should have.
TEST(SelectStatement, InPlaceSortsWindowsAndAggregatesSeeATransactionAndItsRollback) {
    const std::vector<const char*> queries = {
        "SELECT * FROM t ORDER BY a, id",
        "SELECT id FROM t ORDER BY s DESC, id",
        "SELECT id, a FROM t WHERE id > 1 ORDER BY a DESC, id LIMIT 3",
        "SELECT id FROM t ORDER BY a LIMIT 0",
        "SELECT id FROM t WHERE id > 100 ORDER BY a",
        "SELECT id, SUM(f) OVER (ORDER BY a, id) FROM t ORDER BY id",
        "SELECT id, RANK() OVER (PARTITION BY a ORDER BY s) FROM t ORDER BY id",
        "SELECT COUNT(*), COUNT(a), SUM(f), MIN(s), MAX(a) FROM t",
        "SELECT a, COUNT(*), SUM(f) FROM t GROUP BY a ORDER BY a",
    };
    const std::string before = "(1, 3, 1.5, 'b'), (2, NULL, 2.0, 'a'), (3, 3, NULL, 'abcdefghij'), "
                               "(4, 1, -0.5, 'abcdefghi'), (5, NULL, 4.0, NULL), (6, 2, 0.25, 'b')";
    const std::string during = "(1, NULL, 1.5, 'abcdefghik'), (2, NULL, 2.0, 'a'), (3, 3, 10.0, 'abcdefghij'), "
                               "(5, NULL, 4.0, NULL), (6, 2, 0.25, 'b'), (7, 3, 10.0, 'a'), (8, 2, NULL, 'abcdefghi')";
    const std::vector<const char*> changes = {
        "UPDATE t SET a = NULL, s = 'abcdefghik' WHERE id = 1",
        "DELETE FROM t WHERE id = 4",
        "INSERT INTO t VALUES (7, 3, 8.0, 'a'), (8, 2, NULL, 'abcdefghi')",
        "UPDATE t SET f = 10.0 WHERE a = 3",
    };
    constexpr const char* kCreate = "CREATE TABLE t (id INT, a INT, f FLOAT, s TEXT)";
    auto answers = [&](Database& db) {
        std::vector<Lines> out;
        for (const char* q : queries) out.push_back(select(db, q));
        return out;
    };
    auto oracle = [&](const std::string& rows) {
        Database db = Database::new_();
        EXPECT_SQL_OK(db, kCreate);
        EXPECT_SQL_OK(db, "INSERT INTO t VALUES " + rows);
        return answers(db);
    };
    const std::vector<Lines> expected_before = oracle(before), expected_during = oracle(during);
    EXPECT_EQ(expected_during[5], (Lines{"1|1.5", "2|3.5", "3|17.75", "5|7.5", "6|7.75", "7|27.75", "8|7.75"}));

    testing::TempDir dir("in_place_txn");
    for (bool reopened : {false, true}) {
        for (std::uint64_t run_rows : {2u, 32768u}) {
            SCOPED_TRACE(fmt::format("{} table, runs of {} rows", reopened ? "stored" : "loaded", run_rows));
            const std::string path = fmt::format("{}/db{}", dir.path(), run_rows);
            std::optional<Database> db;
            if (reopened) {
                {
                    auto made = Database::open(path);
                    ASSERT_TRUE(made) << made.error().display();
                    EXPECT_SQL_OK(*made, kCreate);
                    EXPECT_SQL_OK(*made, "INSERT INTO t VALUES " + before);
                    ASSERT_TRUE(made->save());
                }
                auto opened = Database::open(path);
                ASSERT_TRUE(opened) << opened.error().display();
                db.emplace(std::move(*opened));
            } else {
                db.emplace(Database::new_());
                EXPECT_SQL_OK(*db, kCreate);
                EXPECT_SQL_OK(*db, "INSERT INTO t VALUES " + before);
            }
            db->sort_run_rows = run_rows;
            EXPECT_EQ(answers(*db), expected_before);
            EXPECT_SQL_OK(*db, "BEGIN");
            for (const char* change : changes) {
                EXPECT_SQL_OK(*db, change);
                (void)answers(*db);  // read between the changes, so a stale copy could be kept
            }
            EXPECT_EQ(answers(*db), expected_during);
            EXPECT_SQL_OK(*db, "ROLLBACK");
            EXPECT_EQ(answers(*db), expected_before);
        }
    }
}

}  // namespace
}  // namespace quorlix
