/*
 * Runs SQL statements against a database and checks both the result variant they give and the rows
 * they touch. Statements go in two ways: `dispatch` parses the text and hands it straight to
 * execute_statement, while `sql` also gets the work around a statement, such as closing the
 * transaction at COMMIT. The last test builds the same small table afresh for each pairing of a
 * condition with a storage and index layout, then sends that condition through SELECT, joins,
 * UPDATE and DELETE. Its queries come before its writes, since the DELETE removes the rows that
 * they look for.
 */
#include "executor/dispatch.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "executor/result_rows.h"
#include "executor/sql_run.h"
#include "parser/parser.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

using testing::Lines;
using testing::sql;

// A parse failure is returned in the same Result as an execution failure, so callers check one
// value. The statement is moved into execute_statement and is not used afterwards.
Result<ExecResult> dispatch(Database& db, std::string_view text) {
    auto stmt = parse(text);
    if (!stmt) return fail(std::move(stmt.error()));
    return execute_statement(db, std::move(*stmt));
}

// The steps build on each other: the one value given to INSERT lands in `a` because `id` is a
// generated key, and that single row is what TRUNCATE later reports as removed.
TEST(Dispatch, EachBuiltKindYieldsItsVariantWithItsFields) {
    Database db = Database::new_();
    auto r = sql(db, "CREATE TABLE t (id PK, a INT)");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_if<ExecResult::TableCreated>()->table, "t");
    r = sql(db, "INSERT INTO t VALUES (1)");
    ASSERT_TRUE(r);
    const auto* ins = r->get_if<ExecResult::Inserted>();
    ASSERT_TRUE(ins);
    EXPECT_EQ(ins->table, "t");
    EXPECT_EQ(ins->count, 1u);
    EXPECT_EQ(ins->total, 1u);
    r = sql(db, "TRUNCATE TABLE t");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_if<ExecResult::TableTruncated>()->removed, 1u);
    // The assignment inside the assertion replaces `r`, so the next line looks at the statement
    // just run. The later BEGIN is accepted only because ROLLBACK has ended this transaction.
    ASSERT_TRUE((r = sql(db, "BEGIN")));
    EXPECT_TRUE(r->is<ExecResult::TransactionStarted>());
    ASSERT_TRUE((r = sql(db, "ROLLBACK")));
    EXPECT_TRUE(r->is<ExecResult::TransactionRolledBack>());
    ASSERT_TRUE((r = sql(db, "BEGIN")));
    ASSERT_TRUE((r = sql(db, "COMMIT")));
    EXPECT_TRUE(r->is<ExecResult::TransactionCommitted>());
    r = sql(db, "DROP TABLE t");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_if<ExecResult::TableDropped>()->table, "t");
}

TEST(Dispatch, AWriteOnATableOnlyStoredIsNotFoundWithoutTheDriver) {
    testing::TempDir dir("dispatch");
    const std::string path = dir.path() + "/db.dvkp";
    {
        // The inner scope destroys this database before the path is opened again, so the second
        // one starts with no table in memory although `t` is in the file.
        auto db = Database::open(path);
        ASSERT_TRUE(db);
        EXPECT_SQL_OK(*db, "CREATE TABLE t (a INT)");
        ASSERT_TRUE(db->save());
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db);
    for (const char* text : {"INSERT INTO t VALUES (1)", "TRUNCATE TABLE t", "DROP TABLE t"}) {
        auto r = dispatch(*db, text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().display(), "Execution error: table 't' not found") << text;
    }
    // The refused writes must not have loaded the table as a side effect either.
    EXPECT_TRUE(db->tables.empty());
}

TEST(Dispatch, TransactionArmsCheckStateWithoutTheDriver) {
    Database db = Database::new_();
    EXPECT_EQ(dispatch(db, "COMMIT").error().display(), "Execution error: no active transaction");
    ASSERT_TRUE(dispatch(db, "BEGIN"));
    // A set `txn_snapshots` is what marks a transaction as open; without it the COMMIT above was
    // refused.
    EXPECT_TRUE(db.txn_snapshots);
    // COMMIT's arm only answers; the driver writes and closes the transaction.
    ASSERT_TRUE(dispatch(db, "COMMIT"));
    EXPECT_TRUE(db.txn_snapshots);
}

// t(a, b, hit) holds every pair of 1, 2 and NULL, in this order; one(k) holds a single row.
constexpr const char* kPairs = "(1, 1), (1, 2), (1, NULL), (2, 1), (2, 2), (2, NULL), (NULL, 1), (NULL, 2), (NULL, NULL)";

// The INSERT names only `a` and `b`, so `hit` starts as NULL in all nine rows and a later `hit =
// 1` finds just the rows an UPDATE marked. The indexes are created last and so are built from rows
// already present.
void fill_pairs(Database& db, const std::vector<const char*>& indexes) {
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT, b INT, hit INT)");
    EXPECT_SQL_OK(db, "CREATE TABLE one (k INT)");
    EXPECT_SQL_OK(db, std::string("INSERT INTO t (a, b) VALUES ") + kPairs);
    EXPECT_SQL_OK(db, "INSERT INTO one VALUES (1)");
    for (const char* ddl : indexes) EXPECT_SQL_OK(db, ddl);
}

// Rows in sorted order: an index path may hand them out in key order.
Lines sorted_rows(Database& db, const std::string& text) {
    auto r = sql(db, text);
    // The streamed text is evaluated only when the check fails, so error() is not read from a
    // successful result.
    EXPECT_TRUE(r) << text << ": " << r.error().display();
    Lines out = r ? testing::rows_of(*r) : Lines{};
    std::sort(out.begin(), out.end());
    return out;
}

// Returns the row count of an UPDATE or DELETE. A failed statement also gives 0, but the
// expectation has already recorded it, so it can't pass as a condition that matched nothing.
std::uint64_t changed(Database& db, const std::string& text) {
    auto r = sql(db, text);
    EXPECT_TRUE(r) << text << ": " << r.error().display();
    if (!r) return 0;
    if (const auto* u = r->get_if<ExecResult::Updated>()) return u->count;
    if (const auto* d = r->get_if<ExecResult::Deleted>()) return d->count;
    return 0;
}

// One three-valued logic for every condition: a row is kept only when its condition is true,
// whether the condition is compiled or evaluated beside a subquery, filters a SELECT or picks
// the rows of an UPDATE or DELETE, is answered through an index or a scan, of a loaded or a
// stored table, or is the ON of a nested-loop join.
TEST(Dispatch, EveryPathKeepsExactlyTheRowsWhoseConditionIsTrue) {
    struct Case {
        const char* where;
        Lines kept;  // "a|b", sorted
    };
    // Expected lists are in the byte order std::sort gives: digits come before the letter N, so
    // "2|NULL" follows "2|2" and "NULL|2" comes last.
    const Lines a2 = {"2|1", "2|2", "2|NULL"};
    const Lines a1 = {"1|1", "1|2", "1|NULL"};
    // For NOT (a = 1 AND b = 1), the row (NULL, 2) is kept: unknown AND false is false, and its
    // negation is true. The row (1, NULL) is dropped: true AND unknown stays unknown, and so does
    // its negation.
    const Lines not_both_1 = {"1|2", "2|1", "2|2", "2|NULL", "NULL|2"};
    const Case cases[] = {
        {"NOT (a = 1)", a2},
        {"a <> 1", a2},
        {"NOT (a <> 1)", a1},
        {"NOT (a < 2)", a2},
        {"NOT (a = b)", {"1|2", "2|1"}},
        {"NOT (a = 1 AND b = 1)", not_both_1},
        {"NOT (a = 1) OR NOT (b = 1)", not_both_1},
        {"a <> 1 OR b <> 1", not_both_1},
        {"NOT (a = 1 OR b = 1)", {"2|2"}},
        {"NOT (a = 1) AND NOT (b = 1)", {"2|2"}},
        {"NOT (NOT (a = 1))", a1},
        {"NOT (NOT (NOT (a = 1)))", a2},
        {"a = 1 OR b IS NULL", {"1|1", "1|2", "1|NULL", "2|NULL", "NULL|NULL"}},
        {"NOT (a = 1 OR b IS NULL)", {"2|1", "2|2"}},
        {"NOT (a IS NULL) AND NOT (b = 2)", {"1|1", "2|1"}},
        {"NOT (a = 2 AND b = 2) AND a IS NOT NULL", {"1|1", "1|2", "1|NULL", "2|1"}},
        {"NOT (a = NULL)", {}},
        {"a = b OR NOT (a = b)", {"1|1", "1|2", "2|1", "2|2"}},
        {"NOT (a < b OR a > b)", {"1|1", "2|2"}},
        {"NOT (a >= 2) AND b <= 1", {"1|1"}},
        // Shapes an index serves: the seek must keep what the scan keeps.
        {"a = 1 AND b = 1", {"1|1"}},
        {"a = 1 AND b = NULL", {}},
        {"a = NULL", {}},
        {"a >= 1 AND a < 2", a1},
        {"b > 1", {"1|2", "2|2", "NULL|2"}},
    };
    struct Variant {
        const char* label;
        std::vector<const char*> indexes;
        bool stored;  // SELECTs read the table from the page file, not from memory
    };
    const Variant variants[] = {
        {"no index", {}, false},
        {"index on a", {"CREATE INDEX ia ON t (a)"}, false},
        {"index on b", {"CREATE INDEX ib ON t (b)"}, false},
        {"indexes on a and (a, b)", {"CREATE INDEX ia ON t (a)", "CREATE INDEX iab ON t (a, b)"}, false},
        {"stored, index on b", {"CREATE INDEX ib ON t (b)"}, true},
        {"stored, indexes on a and (a, b)", {"CREATE INDEX ia ON t (a)", "CREATE INDEX iab ON t (a, b)"}, true},
    };
    testing::TempDir dir("three_valued");
    // Each stored combination needs a file of its own, because the UPDATE and DELETE at the end of
    // a round change the table.
    int file_no = 0;
    for (const Variant& v : variants) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(v.label) + ": " + c.where);
            const std::string where = c.where;
            const std::string path = dir.path() + "/db" + std::to_string(file_no++);
            // Both branches convert to the Result that open() returns, so one check and one move
            // serve the stored and the in-memory database.
            auto opened = v.stored ? Database::open(path) : Database::new_();
            ASSERT_TRUE(opened);
            std::optional<Database> db(std::move(*opened));
            fill_pairs(*db, v.indexes);
            if (v.stored) {
                ASSERT_TRUE(db->save());
                // The first database is closed before the path is opened again; the new one has
                // not loaded `t`, so the SELECTs have to read the file.
                db.reset();
                auto again = Database::open(path);
                ASSERT_TRUE(again);
                db.emplace(std::move(*again));
            }
            EXPECT_EQ(sorted_rows(*db, "SELECT a, b FROM t WHERE " + where), c.kept);
            // EXISTS is true for each row, since `one` holds a row, so it changes how the
            // condition is evaluated but not its answer. That holds even where AND binds tighter
            // than an OR in the condition: `a = 1 OR b IS NULL AND true` keeps the same rows.
            EXPECT_EQ(sorted_rows(*db, "SELECT a, b FROM t WHERE " + where + " AND EXISTS (SELECT k FROM one)"),
                      c.kept);
            // Here the parentheses are needed to keep an OR inside the condition together as one
            // operand.
            EXPECT_EQ(sorted_rows(*db, "SELECT a, b FROM t WHERE EXISTS (SELECT k FROM one) AND (" + where + ")"),
                      c.kept);
            // An index never serves a NOT: it would have to hand out the rows whose column is NULL.
            if (where.find("NOT") != std::string::npos) {
                EXPECT_EQ(sorted_rows(*db, "EXPLAIN SELECT a, b FROM t WHERE " + where),
                          (Lines{"Filter", "Project", "TableScan(t)"}));
            }
            // The ON condition uses only columns of `t`, and `one` has a single row, so a row of
            // `t` can appear at most once in the join.
            db->force_nested_join = true;
            EXPECT_EQ(sorted_rows(*db, "SELECT t.a, t.b FROM t JOIN one ON " + where), c.kept);
            // An outer join also returns the rows of `t` whose condition is not true, with NULL
            // for `k`. The WHERE drops them, which leaves exactly the matched rows.
            EXPECT_EQ(sorted_rows(*db, "SELECT t.a, t.b FROM t LEFT JOIN one ON " + where + " WHERE one.k = 1"),
                      c.kept);
            EXPECT_EQ(sorted_rows(*db, "SELECT t.a, t.b FROM one RIGHT JOIN t ON " + where + " WHERE one.k = 1"),
                      c.kept);
            db->force_nested_join = false;
            // No condition mentions `hit`, so marking rows doesn't alter what the DELETE below
            // selects. Afterwards no marked row may be left, and the total must have dropped from
            // nine by exactly the kept count.
            EXPECT_EQ(changed(*db, "UPDATE t SET hit = 1 WHERE " + where), c.kept.size());
            EXPECT_EQ(sorted_rows(*db, "SELECT a, b FROM t WHERE hit = 1"), c.kept);
            EXPECT_EQ(changed(*db, "DELETE FROM t WHERE " + where), c.kept.size());
            EXPECT_EQ(sorted_rows(*db, "SELECT a, b FROM t WHERE hit = 1"), Lines{});
            EXPECT_EQ(sorted_rows(*db, "SELECT a FROM t").size(), 9 - c.kept.size());
        }
    }
}

}  // namespace
}  // namespace quorlix
