#include "executor/execute_prepared.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "executor/driver.h"
#include "executor/result_rows.h"
#include "executor/shared_database.h"
#include "executor/sql_run.h"
#include "parser/prepared.h"
#include "support/temp_dir.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::F;
using testing::I;
using testing::Lines;
using testing::rows_of;
using testing::sql;
using testing::T;

class Prepared : public ::testing::Test {
protected:
    Result<ExecResult> run(std::string_view text, std::vector<Value> params) {
        auto p = prepare(text);
        EXPECT_TRUE(p) << text << ": " << p.error().display();
        if (!p) return std::unexpected(p.error());
        return execute_prepared(*p, db, params);
    }
    std::string error(std::string_view text, std::vector<Value> params) {
        auto r = run(text, std::move(params));
        return r ? "ok" : r.error().display();
    }
    Lines rows(std::string_view text) {
        auto r = sql(db, text);
        EXPECT_TRUE(r) << r.error().display();
        return r ? rows_of(*r) : Lines{};
    }
    Database db = Database::new_();
};

TEST_F(Prepared, OnePreparedInsertRunsTwiceWithItsOwnParameters) {
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT, b TEXT)");
    auto p = prepare("INSERT INTO t VALUES (?, ?)");
    ASSERT_TRUE(p);
    const std::vector<Value> one{I(1)};
    auto short_run = execute_prepared(*p, db, one);
    ASSERT_FALSE(short_run);
    EXPECT_EQ(short_run.error().display(), "Execution error: expected 2 parameter(s), got 1");
    EXPECT_TRUE(rows("SELECT * FROM t").empty());
    const std::vector<Value> first{I(1), T("a")}, second{I(2), T("b")};
    ASSERT_TRUE(execute_prepared(*p, db, first));
    ASSERT_TRUE(execute_prepared(*p, db, second));
    EXPECT_EQ(rows("SELECT * FROM t"), (Lines{"1|a", "2|b"}));
}

// A subquery's answer is kept for one run only: every run, with its own parameters, sees the
// rows as they are then, also inside a transaction and after its rollback.
TEST_F(Prepared, EveryRunAnswersItsSubqueriesAfresh) {
    EXPECT_SQL_OK(db, "CREATE TABLE p (x INT)");
    EXPECT_SQL_OK(db, "INSERT INTO p VALUES (1), (2), (3)");
    EXPECT_SQL_OK(db, "CREATE TABLE q (y INT)");
    EXPECT_SQL_OK(db, "INSERT INTO q VALUES (1)");
    auto in = prepare("SELECT x FROM p WHERE x IN (SELECT y FROM q WHERE y >= ?)");
    auto scalar = prepare("SELECT x FROM p WHERE x = (SELECT y FROM q WHERE y = ?)");
    ASSERT_TRUE(in && scalar);
    auto lines = [&](const PreparedStatement& p, std::int64_t param) {
        const std::vector<Value> params{I(param)};
        auto r = execute_prepared(p, db, params);
        EXPECT_TRUE(r) << r.error().display();
        return r ? rows_of(*r) : Lines{};
    };
    EXPECT_EQ(lines(*in, 1), Lines{"1"});
    EXPECT_SQL_OK(db, "INSERT INTO q VALUES (2)");
    EXPECT_EQ(lines(*in, 1), (Lines{"1", "2"}));
    EXPECT_EQ(lines(*in, 2), Lines{"2"});
    EXPECT_EQ(lines(*scalar, 2), Lines{"2"});
    EXPECT_SQL_OK(db, "BEGIN");
    EXPECT_SQL_OK(db, "INSERT INTO q VALUES (3)");
    EXPECT_EQ(lines(*in, 1), (Lines{"1", "2", "3"}));
    EXPECT_SQL_OK(db, "DELETE FROM q WHERE y = 2");
    EXPECT_EQ(lines(*in, 1), (Lines{"1", "3"}));
    EXPECT_EQ(lines(*scalar, 2), Lines{});
    EXPECT_SQL_OK(db, "ROLLBACK");
    EXPECT_EQ(lines(*in, 1), (Lines{"1", "2"}));
    EXPECT_EQ(lines(*scalar, 2), Lines{"2"});
}

TEST_F(Prepared, BindingOrderFollowsTheStatementKind) {
    EXPECT_SQL_OK(db, "CREATE TABLE t (a TEXT, b INT)");
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES ('p', 1), ('r', 2)");
    EXPECT_SQL_OK(db, "CREATE TABLE s (w TEXT, z INT)");
    EXPECT_SQL_OK(db, "INSERT INTO s VALUES ('r', 2), ('p', 3)");
    // UPDATE: the SET values first, then the WHERE.
    ASSERT_TRUE(run("UPDATE t SET a = ? WHERE b = ?", {T("q"), I(1)}));
    EXPECT_EQ(rows("SELECT * FROM t"), (Lines{"q|1", "r|2"}));
    // WHERE of a subquery, left to right after the outer comparison's literal.
    auto sel = run("SELECT a FROM t WHERE b = ? OR a IN (SELECT w FROM s WHERE z = ?)", {I(5), I(2)});
    ASSERT_TRUE(sel) << sel.error().display();
    EXPECT_EQ(rows_of(*sel), (Lines{"r"}));
    ASSERT_TRUE(run("DELETE FROM t WHERE a = ?", {T("r")}));
    EXPECT_EQ(rows("SELECT * FROM t"), (Lines{"q|1"}));
}

TEST_F(Prepared, UpsertBindsTheValuesBeforeItsSetList) {
    EXPECT_SQL_OK(db, "CREATE TABLE k (code TEXT, n INT, m INT)");
    EXPECT_SQL_OK(db, "CREATE UNIQUE INDEX k_code ON k (code)");
    EXPECT_SQL_OK(db, "INSERT INTO k VALUES ('c', 1, 1)");
    auto r = run("INSERT INTO k VALUES (?, ?, ?) ON CONFLICT (code) DO UPDATE SET n = ?, m = excluded.m",
                 {T("c"), I(7), I(8), I(9)});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(rows("SELECT * FROM k"), (Lines{"c|9|8"}));
}

TEST_F(Prepared, PlaceholdersOutsideWhereClausesCanNeverBeBound) {
    EXPECT_SQL_OK(db, "CREATE TABLE t (x INT, y INT)");
    EXPECT_SQL_OK(db, "CREATE TABLE u (x INT)");
    EXPECT_EQ(error("SELECT * FROM t JOIN u ON t.x = ? WHERE t.y = ?", {I(1), I(2)}),
              "Execution error: statement binds 1 parameter(s), got 2");
    EXPECT_EQ(error("SELECT * FROM t WHERE x = ?", {}), "Execution error: expected 1 parameter(s), got 0");
}

TEST_F(Prepared, TypesAreCheckedByTheStatementNotByBinding) {
    EXPECT_SQL_OK(db, "CREATE TABLE t (n INT)");
    EXPECT_EQ(error("INSERT INTO t VALUES (?)", {T("5")}), "Type error: column 'n' expects INT, got Text(\"5\")");
}

// A run looks the table's indexes up afresh: one made between runs (inside a transaction too)
// checks and holds the next run's row, and one dropped no longer refuses. A row the index
// misses would be missing from the answer its key reads through the index.
TEST_F(Prepared, RunsSeeIndexesMadeAndDroppedBetweenThem) {
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT, b TEXT)");
    auto p = prepare("INSERT INTO t VALUES (?, ?)");
    ASSERT_TRUE(p);
    auto insert = [&](Value a, std::string b) {
        const std::vector<Value> params{std::move(a), T(std::move(b))};
        auto r = execute_prepared(*p, db, params);
        return r ? std::string("ok") : r.error().display();
    };
    EXPECT_EQ(insert(I(1), "x"), "ok");
    EXPECT_SQL_OK(db, "BEGIN");
    EXPECT_EQ(insert(I(2), "y"), "ok");
    EXPECT_SQL_OK(db, "CREATE UNIQUE INDEX t_a ON t (a)");
    EXPECT_EQ(insert(I(2), "dup"), "Execution error: unique constraint violated: duplicate key [Int(2)]");
    EXPECT_EQ(insert(I(3), "z"), "ok");
    EXPECT_EQ(rows("SELECT b FROM t WHERE a = 3"), Lines{"z"});
    EXPECT_SQL_OK(db, "COMMIT");
    EXPECT_SQL_OK(db, "DROP INDEX t_a");
    EXPECT_EQ(insert(I(3), "again"), "ok");
    EXPECT_SQL_OK(db, "CREATE INDEX t_b ON t (b)");
    EXPECT_NE(insert(I(4), std::string(1100, 'k')).find("exceeds maximum 1024"), std::string::npos);
    EXPECT_EQ(insert(I(5), "w"), "ok");
    EXPECT_EQ(rows("SELECT a FROM t WHERE b = 'w'"), Lines{"5"});
    EXPECT_EQ(rows("SELECT * FROM t"), (Lines{"1|x", "2|y", "3|z", "3|again", "5|w"}));
}

// Binding happens before the SELECT arm hashes literals compared with HASH columns.
TEST_F(Prepared, HashColumnMatchesABoundClearText) {
    EXPECT_SQL_OK(db, "CREATE TABLE u (name TEXT, pw TEXT HASH)");
    ASSERT_TRUE(run("INSERT INTO u VALUES (?, ?)", {T("ann"), T("secret")}));
    auto r = run("SELECT name FROM u WHERE pw = ?", {T("secret")});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(rows_of(*r), (Lines{"ann"}));
}

// The parser keeps long OR chains left-deep; binding walks them without recursion.
TEST_F(Prepared, LongConditionChainsBindWithoutRecursion) {
    EXPECT_SQL_OK(db, "CREATE TABLE t (v INT)");
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (3)");
    std::string text = "SELECT v FROM t WHERE v = ?";
    std::vector<Value> params{I(0)};
    for (int i = 1; i < 20000; ++i) {
        text += " OR v = ?";
        params.push_back(I(i));
    }
    auto r = run(text, params);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(rows_of(*r), (Lines{"3"}));
}

// What a statement answered, in a form two databases can be compared by: the error text, or
// the insert's counts and whether it named a Pk value (a fresh random one each time).
std::string answer(const Result<ExecResult>& r) {
    if (!r) return r.error().display();
    if (const auto* i = r->get_if<ExecResult::Inserted>())
        return fmt::format("inserted {} into {}, {} in all, pk {}", i->count, i->table, i->total, i->generated_pk.has_value());
    return "ok";
}

// A table's rows with every Pk value (random) shown as "pk".
std::vector<std::string> table_lines(Database& db, const std::string& name) {
    std::vector<std::string> out;
    auto loaded = db.ensure_table_loaded(name);
    EXPECT_TRUE(loaded);
    if (!loaded || !db.tables.contains(name)) return out;
    for (const Row& row : db.tables.at(name).rows) {
        std::string line;
        for (const Value& v : row) line += (v.kind() == Value::Kind::Uuid ? std::string("pk") : v.debug()) + "|";
        out.push_back(line);
    }
    return out;
}

// A prepared single-row INSERT of parameters runs its row with no statement built around it.
// It must answer, change memory and store exactly what the same INSERT text does: positional
// and with a column list, with a Pk column, conversions, every refusal, inside a transaction
// that commits or rolls back, and outside one.
TEST(PreparedInsertRun, AnswersAndStoresWhatTheSameInsertTextDoes) {
    struct Step {
        std::vector<Value> params;  // a run of the prepared text; none: `text` runs on both sides
        std::string text;           // the same INSERT as text, or BEGIN / COMMIT / ROLLBACK
    };
    struct Case {
        std::vector<std::string> setup;
        std::string table;
        std::string prepared;
        std::vector<Step> steps;
    };
    const Value null;
    const std::vector<Case> cases = {
        {{"CREATE TABLE t (a INT NOT NULL, b TEXT, c FLOAT)", "CREATE UNIQUE INDEX t_a ON t (a)"},
         "t",
         "INSERT INTO t VALUES (?, ?, ?)",
         {
             {{I(1), T("x"), F(0.5)}, "INSERT INTO t VALUES (1, 'x', 0.5)"},
             {{I(2), null, I(3)}, "INSERT INTO t VALUES (2, NULL, 3)"},
             {{I(1), T("dup"), F(2.0)}, "INSERT INTO t VALUES (1, 'dup', 2.0)"},
             {{null, T("n"), F(1.0)}, "INSERT INTO t VALUES (NULL, 'n', 1.0)"},
             {{T("s"), T("x"), F(1.0)}, "INSERT INTO t VALUES ('s', 'x', 1.0)"},
             {{}, "BEGIN"},
             {{I(3), T("y"), F(1.5)}, "INSERT INTO t VALUES (3, 'y', 1.5)"},
             {{I(3), T("z"), F(1.5)}, "INSERT INTO t VALUES (3, 'z', 1.5)"},
             {{I(4), T("w"), F(2.5)}, "INSERT INTO t VALUES (4, 'w', 2.5)"},
             {{}, "COMMIT"},
             {{}, "BEGIN"},
             {{I(5), T("r"), F(1.0)}, "INSERT INTO t VALUES (5, 'r', 1.0)"},
             {{}, "ROLLBACK"},
             {{I(6), T("after"), F(3.0)}, "INSERT INTO t VALUES (6, 'after', 3.0)"},
         }},
        {{"CREATE TABLE p (id PK, name STRING(3), n INT NOT NULL DEFAULT (7), d DATE)"},
         "p",
         "INSERT INTO p (d, name) VALUES (?, ?)",
         {
             {{T("2024-02-29"), T("abc")}, "INSERT INTO p (d, name) VALUES ('2024-02-29', 'abc')"},
             {{T("2023-02-29"), T("abc")}, "INSERT INTO p (d, name) VALUES ('2023-02-29', 'abc')"},
             {{T("2024-01-01"), T("abcd")}, "INSERT INTO p (d, name) VALUES ('2024-01-01', 'abcd')"},
             {{}, "BEGIN"},
             {{null, null}, "INSERT INTO p (d, name) VALUES (NULL, NULL)"},
             {{T("2024-03-01"), T("x")}, "INSERT INTO p (d, name) VALUES ('2024-03-01', 'x')"},
             {{}, "COMMIT"},
         }},
        {{"CREATE TABLE q (a INT)"}, "q", "INSERT INTO q (a, nope) VALUES (?, ?)",
         {{{I(1), I(2)}, "INSERT INTO q (a, nope) VALUES (1, 2)"}}},
        {{"CREATE TABLE r (id PK, a INT)"}, "r", "INSERT INTO r (id, a) VALUES (?, ?)",
         {{{T("x"), I(2)}, "INSERT INTO r (id, a) VALUES ('x', 2)"}}},
        {{}, "gone", "INSERT INTO gone VALUES (?)", {{{I(1)}, "INSERT INTO gone VALUES (1)"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prepared);
        testing::TempDir dir{"prepared_insert"};
        std::optional<Database> a, b;
        auto opened_a = Database::open(dir.path() + "/prepared.dvkp");
        auto opened_b = Database::open(dir.path() + "/text.dvkp");
        ASSERT_TRUE(opened_a && opened_b);
        a.emplace(std::move(*opened_a));
        b.emplace(std::move(*opened_b));
        for (const std::string& s : c.setup) {
            ASSERT_TRUE(sql(*a, s)) << s;
            ASSERT_TRUE(sql(*b, s)) << s;
        }
        auto prepared = prepare(c.prepared);
        ASSERT_TRUE(prepared);
        ASSERT_TRUE(std::holds_alternative<PreparedStatement::FastInsert>(prepared->plan));
        for (const Step& step : c.steps) {
            const auto by_run = step.params.empty() ? sql(*a, step.text) : execute_prepared(*prepared, *a, step.params);
            EXPECT_EQ(answer(by_run), answer(sql(*b, step.text))) << step.text;
            EXPECT_EQ(table_lines(*a, c.table), table_lines(*b, c.table)) << step.text;
        }
        const std::vector<std::string> kept = table_lines(*b, c.table);
        a.reset();
        auto reopened = Database::open(dir.path() + "/prepared.dvkp");
        ASSERT_TRUE(reopened);
        EXPECT_EQ(table_lines(*reopened, c.table), kept);
    }
}

// A SELECT's rows with its column names, or its error: what a prepared run and its text form
// must agree on.
std::string select_answer(const Result<ExecResult>& r) {
    if (!r) return r.error().display();
    const auto* rows = r->get_if<ExecResult::Rows>();
    if (rows == nullptr) return "<not rows>";
    std::string out;
    for (const std::string& name : rows->columns) out += name + ",";
    for (const Row& row : rows->rows) {
        out += "\n";
        for (const Value& v : row) out += v.debug() + "|";
    }
    return out;
}

// The text of a parameter written as a literal in place of its `?`.
std::string literal_text(const Value& v) {
    if (v.is_null()) return "NULL";
    if (v.kind() == Value::Kind::Text) return fmt::format("'{}'", v.as_text());
    if (v.kind() == Value::Kind::Float) return fmt::format("{:.1f}", v.as_float());
    return v.display();
}

std::string with_literals(std::string_view text, const std::vector<Value>& params) {
    std::string out;
    std::size_t next = 0;
    for (char c : text) {
        if (c == '?' && next < params.size()) out += literal_text(params[next++]);
        else out += c;
    }
    return out;
}

// One database reached as a plain handle or a shared one: statements as text, and runs of a
// prepared statement, through the road each handle takes.
class Handle {
public:
    Handle(std::string path, bool shared) : path_(std::move(path)), shared_(shared) { reopen(); }
    void reopen() {
        plain_.reset();
        shared_db_.reset();
        if (shared_) {
            auto opened = SharedDatabase::open(path_);
            ASSERT_TRUE(opened) << opened.error().display();
            shared_db_ = std::move(*opened);
        } else {
            auto opened = Database::open(path_);
            ASSERT_TRUE(opened) << opened.error().display();
            plain_.emplace(std::move(*opened));
        }
    }
    Result<ExecResult> text(std::string_view sql_text) {
        if (shared_db_) return shared_db_->execute(sql_text);
        auto r = sql(*plain_, sql_text);
        // A plain handle saves after every statement outside a transaction.
        if (r && !plain_->txn_snapshots)
            if (auto saved = make_durable(*plain_); !saved) return fail(saved.error());
        return r;
    }
    Result<ExecResult> prepared(const PreparedStatement& p, const std::vector<Value>& params) {
        if (shared_db_) return shared_db_->execute_prepared(p, params);
        auto r = execute_prepared(p, *plain_, params);
        if (r && !plain_->txn_snapshots)
            if (auto saved = make_durable(*plain_); !saved) return fail(saved.error());
        return r;
    }

private:
    std::string path_;
    bool shared_ = false;
    std::optional<Database> plain_;
    std::shared_ptr<SharedDatabase> shared_db_;
};

// A prepared SELECT runs many times while everything its plan is made from changes between
// runs: the indexes (made and dropped, over one column and two), the table (loaded by a write,
// the write rolled back; dropped and made again with other columns and kinds; altered; read
// from its stored trees after a reopen), an open transaction's own rows, and the kinds of the
// parameters (Int, Float, Text, NULL). Every run must answer, rows or error, what the same
// query written with the values as literals answers at that moment, on a plain handle and on
// a shared one.
TEST(PreparedSelectRun, AnswersWhatItsTextFormAnswersWhateverChangedBetweenRuns) {
    const std::vector<std::string> queries = {
        "SELECT * FROM t WHERE k = ?",
        "SELECT k, v FROM t WHERE k = ? AND v = ?",
        "SELECT v, k FROM t WHERE k >= ? ORDER BY k LIMIT 2",
        "SELECT k FROM t WHERE k > ? AND k <= ?",
        "SELECT COUNT(*) FROM t WHERE v = ?",
        "SELECT t.v FROM t WHERE t.k = ? ORDER BY v",
    };
    const Value null;
    const std::vector<std::vector<Value>> kinds = {
        {I(2), T("b")}, {F(2.0), T("c")}, {F(2.5), T("x")}, {T("2"), T("b")}, {null, T("b")}, {I(2), null},
        {I(-1), I(4)},  {I(1), F(3.0)},
    };
    // "reopen" closes and opens the handle again: the tables are read from their trees.
    const std::vector<std::vector<std::string>> steps = {
        {"reopen"},
        {"CREATE INDEX t_k ON t (k)"},
        {"reopen"},
        {"CREATE INDEX t_kv ON t (k, v)"},
        {"BEGIN", "INSERT INTO t VALUES (2, 'b'), (5, 'e')"},
        {"DELETE FROM t WHERE k = 1"},
        {"ROLLBACK"},
        {"DROP INDEX t_k"},
        {"BEGIN", "CREATE INDEX t_v ON t (v)"},
        {"COMMIT"},
        {"ALTER TABLE t ADD COLUMN w INT"},
        {"DROP TABLE t"},
        {"CREATE TABLE t (v TEXT, k FLOAT)", "INSERT INTO t VALUES ('b', 2.0), ('c', 2.5), (NULL, 1.0), ('b', 3.0)"},
        {"CREATE UNIQUE INDEX t_k2 ON t (k)"},
        {"reopen"},
        {"DROP TABLE t", "CREATE TABLE t (k TEXT, v INT)", "INSERT INTO t VALUES ('2', 1), ('b', 2)"},
        {"CREATE INDEX t_kt ON t (k)"},
    };
    std::vector<PreparedStatement> prepared;
    for (const std::string& q : queries) {
        auto p = prepare(q);
        ASSERT_TRUE(p) << q;
        prepared.push_back(std::move(*p));
    }
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared handle" : "plain handle");
        testing::TempDir dir{"prepared_select"};
        Handle h(dir.path() + "/t.dvkp", shared);
        for (const char* setup : {"CREATE TABLE t (k INT, v TEXT)",
                                  "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (2, 'c'), (3, NULL), (4, 'd'), (NULL, 'b')"})
            ASSERT_TRUE(h.text(setup)) << setup;
        auto compare_all = [&](const std::string& after) {
            for (std::size_t q = 0; q < queries.size(); ++q) {
                for (const std::vector<Value>& all : kinds) {
                    const std::size_t wanted = prepared[q].param_count;
                    const std::vector<Value> params(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(wanted));
                    const std::string text = with_literals(queries[q], params);
                    const std::string by_run = select_answer(h.prepared(prepared[q], params));
                    EXPECT_EQ(by_run, select_answer(h.text(text))) << "after " << after << ": " << text;
                }
            }
        };
        compare_all("setup");
        for (const auto& step : steps) {
            for (const std::string& s : step) {
                if (s == "reopen") h.reopen();
                else ASSERT_TRUE(h.text(s)) << s;
            }
            compare_all(step.back());
        }
    }
}

}  // namespace
}  // namespace quorlix
