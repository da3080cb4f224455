/*
 * Runs SQL text through prepare() and checks which of two plans comes back: a fast insert holding
 * a table and optional columns, or a general plan holding a full statement tree. The table-driven
 * test flattens each result, errors included, into one string for comparison. The other tests open
 * the general tree directly, first to pin down the exact bytes that mark a placeholder, then to
 * show that values can be written into a copy of the tree while the prepared one stays as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/prepared.h"
#include "support/ast_text.h"

namespace quorlix {
namespace {

// "Fast <table> [<columns>] <n>", "General <n> <tree>", or "error: <message>".
std::string prepared(std::string_view sql) {
    auto p = prepare(sql);
    if (!p) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void. An error of another kind fails the test here, and its message is still returned
        // for the caller to compare.
        EXPECT_EQ(p.error().kind, Error::Kind::Parse) << sql;
        return "error: " + p.error().message;
    }
    if (const auto* f = std::get_if<PreparedStatement::FastInsert>(&p->plan)) {
        std::string s = "Fast " + f->table;
        // Without a column list no brackets are printed, which keeps "Fast t 2" distinct from
        // "Fast t [a, b] 2".
        if (f->columns) {
            s += " [";
            for (std::size_t i = 0; i < f->columns->size(); ++i) s += (i ? ", " : "") + (*f->columns)[i];
            s += "]";
        }
        return s + " " + std::to_string(p->param_count);
    }
    // std::get throws if the plan holds neither form, so a new kind of plan needs its own branch
    // above.
    const auto& g = std::get<PreparedStatement::General>(p->plan);
    return "General " + std::to_string(p->param_count) + " " + testing::ast_text(g.statement);
}

TEST(Prepare, PlansAndCounts) {
    // Each pair is the SQL and the exact text expected from prepared(). Only a ? token counts as a
    // parameter: in "a = '?' AND b = ? -- ?" the first is string content and the last is in a
    // comment, giving 1. A single literal among the values, as in (?, 5), is enough to move an
    // insert to the general form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The fast form.
        {"INSERT INTO t VALUES (?, ?)", "Fast t 2"},
        {"INSERT INTO t (a, b) VALUES (?, ?);", "Fast t [a, b] 2"},
        {"INSERT INTO t (a, b) VALUES (?, ?) -- note", "Fast t [a, b] 2"},
        {"INSERT INTO t VALUES (?);  \n\t", "Fast t 1"},
        {"insert into MyT (Col) values (?)", "Fast MyT [Col] 1"},
        // Everything else is general.
        {"INSERT INTO t VALUES (?, 5)", "General 1 Insert t VALUES [?, Int(5)]"},
        {"INSERT INTO t VALUES (?), (?)", "General 2 Insert t VALUES [?] [?]"},
        {"INSERT INTO t VALUES (?) ON CONFLICT (id) DO NOTHING", "General 1 Insert t VALUES [?] CONFLICT [id] NOTHING"},
        {"INSERT INTO t VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET n = ?, m = excluded.m",
         "General 3 Insert t VALUES [?, ?] CONFLICT [id] SET [n=?, m=Excluded(m)]"},
        {"INSERT INTO t VALUES (1)", "General 0 Insert t VALUES [Int(1)]"},
        {"SELECT * FROM t", "General 0 Select * FROM t"},
        {"SELECT * FROM t WHERE a = ? AND b > ?", "General 2 Select * FROM t WHERE And(a = ?, b > ?)"},
        {"SELECT * FROM t WHERE a = '?' AND b = ? -- ?", R"(General 1 Select * FROM t WHERE And(a = Text("?"), b = ?))"},
        {"UPDATE t SET a = ?, b = 2 WHERE id = ?", "General 2 Update t SET [a=?, b=Int(2)] WHERE id = ?"},
        {"DELETE FROM t WHERE id = ?", "General 1 Delete t WHERE id = ?"},
        {"CREATE TABLE t (a TEXT DEFAULT (?))", "General 1 CreateTable t [a Text DEFAULT ?]"},
        // Failures come from the general form.
        {"INSERT INTO t VALUES ()", "error: expected value, got RightParen"},
        {"INSERT INTO t VALUES ('abc", "error: unterminated string"},
        {"INSERT INTO t VALUES (?, 'abc", "error: unterminated string"},
        {"INSERT INTO ? VALUES (1)", "error: expected identifier, got Question"},
        {"SELECT * FROM t LIMIT ?", "error: expected integer after LIMIT, got Question"},
        {"SELECT ? FROM t", "error: expected identifier, got Question"},
        {"SELECT * FROM t WHERE ? = a", "error: expected identifier, got Question"},
        {"SELECT * FROM t WHERE a = -?", "error: expected number after '-', got Question"},
        // Nothing may follow the statement, not even a placeholder.
        {"INSERT INTO t VALUES (?);;", "error: unexpected token: Semicolon"},
        {"INSERT INTO t VALUES (?); SELECT ?", "error: unexpected token: Select"},
        {"INSERT INTO t VALUES (?) garbage", R"(error: unexpected token: Identifier("garbage"))"},
        {"INSERT INTO t VALUES (?) ?", "error: unexpected token: Question"},
        {"", "error: unexpected token: Eof"},
    };
    // A mismatch doesn't stop the loop, so one run reports each failing row along with its SQL.
    for (const auto& [sql, want] : cases) EXPECT_EQ(prepared(sql), want) << "sql: " << sql;
}

// In the general tree a placeholder is an ordinary Text value made of a NUL byte, a question mark
// and another NUL. That is how it differs from a user's '?' string, which is one byte long.
TEST(Prepare, PlaceholderIsExactlyThreeBytes) {
    auto p = prepare("INSERT INTO t VALUES (?, 5)");
    ASSERT_TRUE(p.has_value());
    // These references point into p, which has to outlive them.
    const auto& ins = *std::get<PreparedStatement::General>(p->plan).statement.get_if<Statement::Insert>();
    const Value& v = ins.rows[0][0];
    ASSERT_EQ(v.kind(), Value::Kind::Text);
    // The size check is fatal because the lines after it index bytes 0 to 2.
    ASSERT_EQ(v.as_text().size(), 3u);
    EXPECT_EQ(v.as_text()[0], '\0');
    EXPECT_EQ(v.as_text()[1], '?');
    EXPECT_EQ(v.as_text()[2], '\0');
    EXPECT_TRUE(is_placeholder(v));
    // Look-alikes are not placeholders.
    EXPECT_FALSE(is_placeholder(Value::text("?")));
    EXPECT_FALSE(is_placeholder(Value::text("")));
    // The explicit length matters: built from the bare literal, the string would end at the first
    // NUL and be empty. The bytes here match a placeholder exactly, so the value's kind alone must
    // rule it out.
    EXPECT_FALSE(is_placeholder(Value::uuid(std::string("\0?\0", 3))));
    // Starts with the right three bytes but has a fourth, so comparing a prefix would wrongly
    // accept it.
    EXPECT_FALSE(is_placeholder(Value::text(std::string("\0?\0\0", 4))));
}

// One placeholder sits directly in the assignment and the other inside a subquery reached through
// a pointer-like member. A shallow copy would share that inner node, and the write to it would
// show up in the prepared tree.
TEST(Prepare, BindingIntoACopyLeavesThePreparedTreeUnchanged) {
    auto p = prepare("UPDATE t SET a = ? WHERE id = (SELECT id FROM u WHERE k = ?)");
    ASSERT_TRUE(p.has_value());
    const Statement& prepared_tree = std::get<PreparedStatement::General>(p->plan).statement;
    const std::string before = testing::ast_text(prepared_tree);
    for (int run = 0; run < 2; ++run) {
        // Each run starts from a new copy, binding 0 and 100 the first time, then 1 and 101.
        Statement copy = prepared_tree;
        auto& up = *copy.get_if<Statement::Update>();
        up.assignments[0].value = Value::integer(run);
        auto& cmp = std::get<Expr::Compare>(up.where->node);
        // Walks from the outer comparison's right side into the subquery, then to the right side
        // of its own comparison, where the second placeholder is. std::get throws if the tree has
        // another shape.
        auto& sub = *std::get<Operand::Subquery>(cmp.right.node).query;
        std::get<Operand::Literal>(std::get<Expr::Compare>(sub.where->node).right.node).value =
            Value::integer(100 + run);
        EXPECT_EQ(testing::ast_text(copy), "Update t SET [a=Int(" + std::to_string(run) +
                                               ")] WHERE id = (Select [id] FROM u WHERE k = Int(" +
                                               std::to_string(100 + run) + "))");
    }
    // Compared after both runs, so a write that leaked from either copy would change this text.
    EXPECT_EQ(testing::ast_text(prepared_tree), before);
}

}  // namespace
}  // namespace quorlix
