/*
 * Pins down the parser mostly by text: parsed runs parse and renders the tree with ast_text, or
 * gives the error message, and run_cases compares that with tables of expected strings. After the
 * grammar tables, the nesting tests probe the depth limit, the stack use and the handling of very
 * tall trees, and the tree tests look at node objects directly. prepare and the two fast paths are
 * called as well where they must refuse the same text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "parser/fast_insert.h"
#include "parser/fast_select.h"
#include "parser/parser.h"
#include "parser/prepared.h"
#include "support/ast_text.h"
#include "support/small_stack.h"

namespace quorlix {
namespace {

using testing::ast_text;
using testing::on_small_stack;

// The tree as text, or "error: <message>".
std::string parsed(std::string_view sql) {
    auto st = parse(sql);
    if (!st) {
        // The kind is checked on the way, since the returned string carries the message alone.
        EXPECT_EQ(st.error().kind, Error::Kind::Parse) << sql;
        return "error: " + st.error().message;
    }
    return ast_text(*st);
}

struct Case {
    std::string sql;
    // Written in the notation of ast_text: "SELECT a FROM t" is expected as "Select [a] FROM t".
    // For a refused text it is "error: " and the message.
    std::string want;
};

void run_cases(const std::vector<Case>& cases) {
    // A failed case reports its SQL and the loop goes on, so one run shows the whole set of broken
    // cases.
    for (const auto& c : cases) EXPECT_EQ(parsed(c.sql), c.want) << "sql: " << c.sql;
}

TEST(Parser, EveryStatementKind) {
    // Beyond one text per kind, the table shows what the parser fills in or folds. A STRING
    // without a size becomes Str(255), COLUMN may be left out after ADD, DROP and MODIFY, and a
    // minus before a number is merged into the literal, so -2.5 is Float(-2.5).
    run_cases({
        {"CREATE TABLE t (id PK, a INT NOT NULL, b TEXT DEFAULT ('x'), c FLOAT, d BOOL, e DATE DEFAULT (TODAY), "
         "f DATETIME, g STRING(20) HASH, h STRING)",
         "CreateTable t [id Pk, a Int NOT NULL, b Text DEFAULT Text(\"x\"), c Float, d Bool, e Date DEFAULT Today, "
         "f DateTime, g Str(20) HASH, h Str(255)]"},
        {"INSERT INTO t VALUES (1, -2.5, 'x', NULL, TRUE), (2, 0.0, '', NULL, FALSE)",
         R"(Insert t VALUES [Int(1), Float(-2.5), Text("x"), Null, Bool(true)] [Int(2), Float(0.0), Text(""), Null, Bool(false)])"},
        {"INSERT INTO t (a, b) VALUES (1, 2)", "Insert t [a, b] VALUES [Int(1), Int(2)]"},
        {"SELECT a FROM t", "Select [a] FROM t"},
        {"UPDATE t SET a = 1, b = 'y' WHERE id = 5", R"(Update t SET [a=Int(1), b=Text("y")] WHERE id = Int(5))"},
        {"UPDATE t SET a = NULL", "Update t SET [a=Null]"},
        {"DELETE FROM t WHERE a = 1", "Delete t WHERE a = Int(1)"},
        {"DELETE FROM t", "Delete t"},
        {"ALTER TABLE t ADD COLUMN x INT", "Alter t Add(x Int)"},
        {"ALTER TABLE t ADD x TEXT NOT NULL", "Alter t Add(x Text NOT NULL)"},
        {"ALTER TABLE t DROP COLUMN x", "Alter t Drop(x)"},
        {"ALTER TABLE t DROP x", "Alter t Drop(x)"},
        {"ALTER TABLE t MODIFY COLUMN x FLOAT", "Alter t Modify(x Float)"},
        {"ALTER TABLE t MODIFY x STRING(10)", "Alter t Modify(x Str(10))"},
        {"ALTER TABLE t SET MERGE POLICY lww", R"(Alter t Policy("lww"))"},
        {"CREATE INDEX i ON t (a, b)", "CreateIndex i ON t [a, b]"},
        {"CREATE UNIQUE INDEX i ON t (a)", "CreateIndex UNIQUE i ON t [a]"},
        {"DROP INDEX i", "DropIndex i"},
        {"DROP TABLE t", "DropTable t"},
        {"TRUNCATE TABLE t", "Truncate t"},
        {"BEGIN", "Begin"},
        {"COMMIT", "Commit"},
        {"ROLLBACK", "Rollback"},
        {"EXPLAIN SELECT * FROM t WHERE a = 1", "Explain Select * FROM t WHERE a = Int(1)"},
    });
}

TEST(Parser, StatementEndRule) {
    // One semicolon may end a statement, and after it only white space and comments may follow.
    // TRANSACTION and WORK are ordinary identifiers matched without regard to case, and one of
    // them may follow BEGIN, COMMIT or ROLLBACK. In "BEGIN TRANSACTION WORK" the second word is
    // already leftover text.
    run_cases({
        {"commit;", "Commit"},
        {"Commit", "Commit"},
        {"BEGIN TRANSACTION", "Begin"},
        {"begin work;", "Begin"},
        {"COMMIT Transaction", "Commit"},
        {"ROLLBACK WORK", "Rollback"},
        {"ROLLBACK TRANSACTION; -- done", "Rollback"},
        {"SELECT * FROM t; -- the rest is a comment", "Select * FROM t"},
        {"SELECT * FROM t ;  \n\t", "Select * FROM t"},
        {"SELECT * FROM t -- no semicolon\n-- and two comments", "Select * FROM t"},
        {";", "error: unexpected token: Semicolon"},
        {"", "error: unexpected token: Eof"},
        {"-- nothing here", "error: unexpected token: Eof"},
        {"foo", R"(error: unexpected token: Identifier("foo"))"},
        {"(SELECT * FROM t)", "error: unexpected token: LeftParen"},
        // Only those two words, and only right after the transaction keyword.
        {"BEGIN TRANSACTION WORK", R"(error: unexpected token: Identifier("WORK"))"},
        {"BEGIN DEFERRED", R"(error: unexpected token: Identifier("DEFERRED"))"},
        {"COMMIT; COMMIT", "error: unexpected token: Commit"},
        {"SELECT * FROM t WHERE a = 1 WORK", R"(error: unexpected token: Identifier("WORK"))"},
    });
}

// Text the grammar does not read used to be dropped, so SQL the dialect does not have ran as
// something else: every entry refuses it now, with the same message.
TEST(Parser, TextAfterAStatementIsRefusedByEveryEntry) {
    // Here want holds the bare message, without the "error: " that parsed adds, because the same
    // text is also expected from prepare behind its own "Parse error: " prefix.
    const std::vector<Case> cases = {
        {"SELECT g, COUNT(*) FROM e GROUP BY g HAVING COUNT(*) > 1", R"(unexpected token: Identifier("HAVING"))"},
        {"SELECT * FROM e ORDER BY x LIMIT 2 OFFSET 1", R"(unexpected token: Identifier("OFFSET"))"},
        {"SELECT x FROM e WHERE x = 1 UNION SELECT x FROM f", R"(unexpected token: Identifier("UNION"))"},
        // A word right after the table is its alias; the error then names what follows.
        {"SELECT x FROM e UNION SELECT x FROM f", "unexpected token: Select"},
        {"DELETE FROM e WHERE x = 1 RETURNING *", R"(unexpected token: Identifier("RETURNING"))"},
        {"UPDATE e SET g = 'q' WHERE x = 2 junk", R"(unexpected token: Identifier("junk"))"},
        {"DROP TABLE IF EXISTS nosuch", "unexpected token: Exists"},
        {"SELECT * FROM a, b", "unexpected token: Comma"},
        {"SELECT * FROM t ORDER BY a WHERE b = 1", "unexpected token: Where"},
        {"SELECT * FROM t;;", "unexpected token: Semicolon"},
        {"SELECT * FROM t; DROP TABLE t", "unexpected token: Drop"},
        // Texts the fast paths would take but for their tail.
        {"INSERT INTO e VALUES (1); INSERT INTO e VALUES (2)", "unexpected token: Insert"},
        {"INSERT INTO e VALUES (1) junk", R"(unexpected token: Identifier("junk"))"},
        {"INSERT INTO e (x) VALUES ('a'));", "unexpected token: RightParen"},
        {"SELECT a.v FROM a INNER JOIN b ON a.id = b.id WHERE a.id = 1 junk", R"(unexpected token: Identifier("junk"))"},
        {"SELECT a.v FROM a INNER JOIN b ON a.id = b.id WHERE a.id = 1; SELECT a.v FROM a",
         "unexpected token: Select"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(parsed(c.sql), "error: " + c.want);
        auto prepared = prepare(c.sql);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().display(), "Parse error: " + c.want);
        // Both fast paths are asked whatever the statement kind. If one accepted such a text, its
        // tail would be dropped before the parser could refuse it.
        EXPECT_FALSE(try_fast_insert(c.sql));
        EXPECT_FALSE(try_fast_select(c.sql));
    }
    // A placeholder after the statement is text after the statement too.
    for (const char* sql : {"INSERT INTO e VALUES (?); SELECT ?", "SELECT * FROM e WHERE x = ? ?"}) {
        auto prepared = prepare(sql);
        ASSERT_FALSE(prepared) << sql;
        // 18 is the length of "unexpected token: ". The token named after it is left open, because
        // the two texts go wrong at different ones.
        EXPECT_EQ(prepared.error().message.substr(0, 18), "unexpected token: ") << sql;
    }
}

// DELETE takes no alias, unlike SELECT, so in "DELETE FROM t WHRE id = 5" the misspelt word itself
// is refused rather than read as another name for t. The accepted cases show that leaving WHERE
// out is still legal.
TEST(Parser, UpdateAndDeleteRefuseAnUnparsedTail) {
    // A misspelt or unsupported clause must not turn into "change every row".
    run_cases({
        {"DELETE FROM t WHRE id = 5", R"(error: unexpected token: Identifier("WHRE"))"},
        {"DELETE FROM t LIMIT 1", "error: unexpected token: Limit"},
        {"DELETE FROM t x WHERE a = 1", R"(error: unexpected token: Identifier("x"))"},
        {"UPDATE t SET a = 1 AND b = 2 WHERE id = 5", "error: unexpected token: And"},
        {"UPDATE t SET a = 1 WHRE id = 5", R"(error: unexpected token: Identifier("WHRE"))"},
        {"UPDATE t SET a = 1 ORDER BY a", "error: unexpected token: Order"},
        {"DELETE FROM t WHERE a = 1 garbage", R"(error: unexpected token: Identifier("garbage"))"},
        {"DELETE FROM t;", "Delete t"},
        {"DELETE FROM t; DROP TABLE t", "error: unexpected token: Drop"},
        {"UPDATE t SET a = 1;", "Update t SET [a=Int(1)]"},
    });
}

// The smallest int64 arrives from the lexer already negative behind its Minus token, so the parser
// must take it as it is: negating it would overflow. Places that want a plain count, such as LIMIT
// or a STRING size, refuse at the Minus before the number matters.
TEST(Parser, LiteralsAndHints) {
    // After an integer literal, a following minus gets a more helpful message. 2026-09-03 reads as
    // 2026, minus, 9, minus, 3, and three integers joined this way count as an unquoted date; 5 -
    // 3 and 2026-09-x have just one such pair and count as arithmetic. With a float on the right,
    // or a sign before the first number, the ordinary token error stands.
    run_cases({
        {"INSERT INTO t VALUES (2026-09-03)",
         "error: unquoted date near 2026-\u2026: dates go in single quotes, e.g. '2026-09-03'"},
        {"INSERT INTO t VALUES (5 - 3)", "error: arithmetic is not supported near 5 - \u2026: write the final value"},
        {"INSERT INTO t VALUES (2026-09-x)",
         "error: arithmetic is not supported near 2026 - \u2026: write the final value"},
        {"INSERT INTO t VALUES (5 - 1.5)", "error: expected RightParen, got Minus"},
        {"INSERT INTO t VALUES (-5 - 3)", "error: expected RightParen, got Minus"},
        {"SELECT * FROM t WHERE a = 2026-01-05",
         "error: unquoted date near 2026-\u2026: dates go in single quotes, e.g. '2026-09-03'"},
        {"INSERT INTO t VALUES (- 5, -0.0, -9223372036854775807)",
         "Insert t VALUES [Int(-5), Float(-0.0), Int(-9223372036854775807)]"},
        {"INSERT INTO t VALUES (-9223372036854775808, 9223372036854775807)",
         "Insert t VALUES [Int(-9223372036854775808), Int(9223372036854775807)]"},
        {"SELECT * FROM t WHERE a >= -9223372036854775808",
         "Select * FROM t WHERE a >= Int(-9223372036854775808)"},
        {"UPDATE t SET a = -9223372036854775808", "Update t SET [a=Int(-9223372036854775808)]"},
        {"INSERT INTO t VALUES (- 9223372036854775808)",
         "error: invalid integer: number too large to fit in target type"},
        {"INSERT INTO t VALUES (5 -9223372036854775808)",
         "error: arithmetic is not supported near 5 - \u2026: write the final value"},
        {"SELECT * FROM t LIMIT -9223372036854775808", "error: expected integer after LIMIT, got Minus"},
        {"CREATE TABLE t (a STRING(-9223372036854775808))", "error: expected size, got Minus"},
        {"INSERT INTO t VALUES (-'x')", R"(error: expected number after '-', got StringLiteral("x"))"},
        {"INSERT INTO t VALUES (-b)", R"(error: expected number after '-', got Identifier("b"))"},
        {"INSERT INTO t VALUES (-)", "error: expected number after '-', got RightParen"},
        {"INSERT INTO t VALUES ()", "error: expected value, got RightParen"},
        {"INSERT INTO t VALUES (?)", "error: expected value, got Question"},
        {"INSERT INTO t VALUES (TODAY)", "error: expected value, got Today"},
        {"INSERT INTO t VALUES ('2026-01-05')", R"(Insert t VALUES [Text("2026-01-05")])"},
        {"INSERT INTO t VALUES (1" + std::string(400, '0') + ".0)", "Insert t VALUES [Float(inf)]"},
        {"UPDATE t SET a = b", R"(error: expected value, got Identifier("b"))"},
        {"UPDATE t SET a = ?", "error: expected value, got Question"},
        {"SELECT * FROM t WHERE d = '2026-01-05'", R"(Select * FROM t WHERE d = Text("2026-01-05"))"},
    });
    // The sign bit of -0.0 survives.
    auto st = parse("INSERT INTO t VALUES (-0.0)");
    ASSERT_TRUE(st.has_value());
    const Value& v = st->get_if<Statement::Insert>()->rows[0][0];
    EXPECT_TRUE(std::signbit(v.as_float()));
    // The sign also has to reach the printed form, where a plain zero would lose it.
    EXPECT_EQ(v.display(), "-0");
}

TEST(Parser, LongInsertKeepsEveryLiteralExact) {
    // Rows of several widths and every literal kind, so that neither the token slices nor the
    // row estimate taken from the first row can shift or drop a value.
    std::string sql = "INSERT INTO t VALUES ";
    // The expected rows are built as values next to the text, so the check does not depend on how
    // ast_text renders a statement.
    std::vector<Row> want;
    // i % 4 cycles through rows of 3, 5, 1 and 4 values. The first row has 3, so later rows are
    // both wider and narrower than a size guessed from it.
    for (int i = 0; i < 3000; ++i) {
        if (i > 0) sql += ", ";
        const std::string n = std::to_string(i);
        switch (i % 4) {
        case 0:
            // Row 4, for example, is (4, 'it''s 4', 4.5). Halves are exact in binary at this size,
            // so i + 0.5 equals the value read from the text.
            sql += "(" + n + ", 'it''s " + n + "', " + n + ".5)";
            want.push_back({Value::integer(i), Value::text("it's " + n), Value::real(i + 0.5)});
            break;
        case 1:
            // The text '''' is one quote character: the outer two enclose the string and the inner
            // pair stands for a single quote.
            sql += "(-9223372036854775807, '''', NULL, TRUE, FALSE)";
            want.push_back({Value::integer(-9223372036854775807LL), Value::text("'"), Value::null(),
                            Value::boolean(true), Value::boolean(false)});
            break;
        case 2:
            sql += "(9223372036854775807)";
            want.push_back({Value::integer(9223372036854775807LL)});
            break;
        default:
            // Strings whose slice of the text is easy to misplace: an empty one, a''''b that
            // shrinks to a''b, and a two-byte UTF-8 character.
            sql += "('', -0.25, 'a''''b', '\xC3\xA9')";
            want.push_back({Value::text(""), Value::real(-0.25), Value::text("a''b"), Value::text("\xC3\xA9")});
            break;
        }
    }
    auto st = parse(sql);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    const auto* ins = st->get_if<Statement::Insert>();
    ASSERT_NE(ins, nullptr);
    // Counts are asserted before the loops index into the rows, so a dropped row or value fails
    // here instead of reading out of bounds.
    ASSERT_EQ(ins->rows.size(), want.size());
    for (std::size_t r = 0; r < want.size(); ++r) {
        ASSERT_EQ(ins->rows[r].size(), want[r].size()) << "row " << r;
        for (std::size_t c = 0; c < want[r].size(); ++c)
            EXPECT_EQ(ins->rows[r][c].debug(), want[r][c].debug()) << "row " << r << " column " << c;
    }
}

TEST(Parser, Upserts) {
    // EXCLUDED is no keyword: it is an identifier compared without regard to case, and it becomes
    // Excluded(n) only when a dot and a column name follow. Without the dot it is refused like
    // another name, and the keyword date is refused as the column. After DO, a word other than
    // NOTHING has to be UPDATE, which is why SELECT or the end of the text is reported as a
    // missing Update.
    run_cases({
        {"INSERT INTO t (id, n) VALUES (1, 2) ON CONFLICT (id) DO UPDATE SET n = EXCLUDED.n, m = 0",
         "Insert t [id, n] VALUES [Int(1), Int(2)] CONFLICT [id] SET [n=Excluded(n), m=Int(0)]"},
        {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET n = Excluded.n",
         "Insert t VALUES [Int(1)] CONFLICT [id] SET [n=Excluded(n)]"},
        {"INSERT INTO t VALUES (1) ON CONFLICT (a, b) DO NOTHING", "Insert t VALUES [Int(1)] CONFLICT [a, b] NOTHING"},
        {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET n = excluded",
         R"(error: expected value, got Identifier("excluded"))"},
        {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET n = excluded.date",
         "error: expected identifier, got Date"},
        {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET n = excludedx.n",
         R"(error: expected value, got Identifier("excludedx"))"},
        {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO SELECT", "error: expected Update, got Select"},
        {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO", "error: expected Update, got Eof"},
        {"INSERT INTO t VALUES (1) ON CONFLICT id DO NOTHING", R"(error: expected LeftParen, got Identifier("id"))"},
        {"INSERT INTO t VALUES (1) ON DUPLICATE", R"(error: expected Conflict, got Identifier("DUPLICATE"))"},
        {"INSERT t VALUES (1)", R"(error: expected Into, got Identifier("t"))"},
        {"INSERT INTO t (a,) VALUES (1)", "error: expected identifier, got RightParen"},
        {"INSERT INTO t VALUES (1), ", "error: expected LeftParen, got Eof"},
    });
}

// A STRING size runs from 0 to 8000 and is checked on the full integer: 65536, whose low 16 bits
// are zero, is still refused and shown as written. There is no table-level PRIMARY KEY clause:
// PRIMARY is read as a column name, and KEY then fails as its type.
TEST(Parser, DataTypesAndColumnOptions) {
    // Column options may repeat, and the last one about the same property wins. NOT NULL NULL
    // leaves the column nullable, NULL NOT NULL does not, and DEFAULT (1) DEFAULT (-2) stores -2.
    // A default needs its parentheses, and TODAY is a value there, though not in an INSERT.
    run_cases({
        {"CREATE TABLE t (a STRING, b STRING(0), c STRING(8000))", "CreateTable t [a Str(255), b Str(0), c Str(8000)]"},
        {"CREATE TABLE t (a INTEGER, b VARCHAR, c DOUBLE, d REAL, e BOOLEAN)",
         "CreateTable t [a Int, b Text, c Float, d Float, e Bool]"},
        {"CREATE TABLE t (a STRING(8001))", "error: STRING size must be 0-8000, got 8001"},
        {"CREATE TABLE t (a STRING(65536))", "error: STRING size must be 0-8000, got 65536"},
        {"CREATE TABLE t (a STRING(9223372036854775807))",
         "error: STRING size must be 0-8000, got 9223372036854775807"},
        {"CREATE TABLE t (a STRING(-1))", "error: expected size, got Minus"},
        {"CREATE TABLE t (a STRING(2.5))", "error: expected size, got FloatLiteral(2.5)"},
        {"CREATE TABLE t (a STRING(10", "error: expected RightParen, got Eof"},
        {"CREATE TABLE t (a VARCHAR(10))", "error: expected RightParen, got LeftParen"},
        {"CREATE TABLE t (a BLOB)", R"(error: expected data type, got Identifier("BLOB"))"},
        {"CREATE TABLE t (a)", "error: expected data type, got RightParen"},
        {"CREATE TABLE t (a INT NOT NULL NULL)", "CreateTable t [a Int]"},
        {"CREATE TABLE t (a INT NULL NOT NULL)", "CreateTable t [a Int NOT NULL]"},
        {"CREATE TABLE t (a INT DEFAULT (1) DEFAULT (-2))", "CreateTable t [a Int DEFAULT Int(-2)]"},
        {"CREATE TABLE t (a INT DEFAULT (-9223372036854775808))",
         "CreateTable t [a Int DEFAULT Int(-9223372036854775808)]"},
        {"CREATE TABLE y (a INT DEFAULT (NULL))", "CreateTable y [a Int DEFAULT Null]"},
        {"CREATE TABLE t (a INT HASH HASH NOT NULL)", "CreateTable t [a Int NOT NULL HASH]"},
        {"CREATE TABLE t (a INT DEFAULT 5)", "error: expected LeftParen, got IntegerLiteral(5)"},
        {"CREATE TABLE t (a DATE DEFAULT TODAY)", "error: expected LeftParen, got Today"},
        {"CREATE TABLE t (a DATE DEFAULT (TODAY()))", "error: expected RightParen, got LeftParen"},
        {"CREATE TABLE t (a INT NOT DEFAULT (1))", "error: expected Null, got Default"},
        {"CREATE TABLE t (a INT, PRIMARY KEY (a))", R"(error: expected data type, got Identifier("KEY"))"},
        {"CREATE TABLE t ()", "error: expected identifier, got RightParen"},
        {"CREATE TABLE date (a INT)", "error: expected identifier, got Date"},
        {"CREATE UNIQUE TABLE t (a INT)", "CreateTable t [a Int]"},
        {"CREATE UNIQUE", "error: expected TABLE or INDEX after CREATE, got Eof"},
        {"CREATE VIEW v", R"(error: expected TABLE or INDEX after CREATE, got Identifier("VIEW"))"},
        {"CREATE INDEX i ON t ()", "error: expected identifier, got RightParen"},
        {"CREATE INDEX i t (a)", R"(error: expected On, got Identifier("t"))"},
    });
}

TEST(Parser, AlterDropTruncateExplain) {
    // MERGE and POLICY are plain identifiers compared without regard to case, and the policy word
    // is stored in lower case. A bare Field-Merge comes as name, minus, name and is joined back
    // with its hyphen, not turned into field_merge. The keyword DEFAULT gives None, while the
    // quoted 'default' stays a text, so the two must not be treated alike.
    run_cases({
        {"ALTER TABLE t SET merge Policy 'LWW'", R"(Alter t Policy("lww"))"},
        {"ALTER TABLE t SET MERGE POLICY Field_Merge", R"(Alter t Policy("field_merge"))"},
        {"ALTER TABLE t SET MERGE POLICY field-merge", R"(Alter t Policy("field-merge"))"},
        {"ALTER TABLE t SET MERGE POLICY Field-Merge;", R"(Alter t Policy("field-merge"))"},
        {"ALTER TABLE t SET MERGE POLICY 'default'", R"(Alter t Policy("default"))"},
        {"ALTER TABLE t SET MERGE POLICY DEFAULT", "Alter t Policy(None)"},
        {"ALTER TABLE t SET MERGE POLICY 'field-merge'", R"(Alter t Policy("field-merge"))"},
        // Only a word after the minus joins the policy word; anything else is text after it.
        {"ALTER TABLE t SET MERGE POLICY lww - 5", "error: unexpected token: Minus"},
        {"ALTER TABLE t SET MERGE RULE x", "error: expected SET MERGE POLICY, got RULE"},
        {"ALTER TABLE t SET Merges POLICY x", "error: expected SET MERGE POLICY, got Merges"},
        {"ALTER TABLE t SET 5", "error: expected identifier, got IntegerLiteral(5)"},
        {"ALTER TABLE t SET MERGE POLICY 5",
         "error: expected merge policy (lww, error, field_merge, manual or DEFAULT), got IntegerLiteral(5)"},
        {"ALTER TABLE t SET MERGE POLICY",
         "error: expected merge policy (lww, error, field_merge, manual or DEFAULT), got Eof"},
        {"ALTER TABLE t RENAME x", R"(error: expected ADD, DROP, MODIFY or SET MERGE POLICY, got Identifier("RENAME"))"},
        {"ALTER t ADD x INT", R"(error: expected Table, got Identifier("t"))"},
        {"DROP VIEW v", R"(error: expected TABLE or INDEX after DROP, got Identifier("VIEW"))"},
        {"DROP TABLE", "error: expected identifier, got Eof"},
        {"TRUNCATE t", R"(error: expected Table, got Identifier("t"))"},
        {"EXPLAIN DELETE FROM t", "error: expected Select, got Delete"},
    });
}

TEST(Parser, SelectItemsAndClauses) {
    // LIMIT wants an integer literal, which cannot be negative because -1 starts with a Minus
    // token. INTEGER after LIMIT shows that the type keyword is not confused with such a literal;
    // the error calls it Int, the name it shares with INT. A * stands alone as the select list or
    // inside COUNT, items take no alias, and OVER is accepted on SUM but refused on COUNT and MAX.
    run_cases({
        {"SELECT DISTINCT * FROM t", "Select DISTINCT * FROM t"},
        {"SELECT a, t.b FROM t", "Select [a, t.b] FROM t"},
        {"SELECT COUNT(*), SUM(b), AVG(t.c), MIN(d), MAX(e) FROM t",
         "Select [Count(*), Sum(b), Avg(t.c), Min(d), Max(e)] FROM t"},
        {"SELECT a, (SELECT MAX(x) FROM u) FROM t", "Select [a, (Select [Max(x)] FROM u)] FROM t"},
        {"SELECT * FROM t GROUP BY a, t.b ORDER BY a DESC, b ASC, c LIMIT 10",
         "Select * FROM t GROUP [a, t.b] ORDER [a DESC, b, c] LIMIT 10"},
        {"SELECT * FROM t LIMIT 0", "Select * FROM t LIMIT 0"},
        {"SELECT *, a FROM t", "error: expected From, got Comma"},
        {"SELECT a AS x FROM t", "error: expected From, got As"},
        {"SELECT t.* FROM t", "error: expected identifier, got Asterisk"},
        {"SELECT a.b.c FROM t", "error: expected From, got Dot"},
        {"SELECT 1 FROM t", "error: expected identifier, got IntegerLiteral(1)"},
        {"SELECT SUM(*) FROM t", "error: only COUNT accepts '*', got Sum"},
        {"SELECT AVG(*) FROM t", "error: only COUNT accepts '*', got Avg"},
        {"SELECT COUNT(a) OVER () FROM t", "error: OVER is only supported with SUM for window aggregates, got Count"},
        {"SELECT COUNT(*) OVER () FROM t", "error: OVER is only supported with SUM for window aggregates, got Count"},
        {"SELECT MAX(a) OVER () FROM t", "error: OVER is only supported with SUM for window aggregates, got Max"},
        {"SELECT COUNT a FROM t", R"(error: expected LeftParen, got Identifier("a"))"},
        {"SELECT * FROM t LIMIT -1", "error: expected integer after LIMIT, got Minus"},
        {"SELECT * FROM t LIMIT 2.5", "error: expected integer after LIMIT, got FloatLiteral(2.5)"},
        {"SELECT * FROM t LIMIT INTEGER", "error: expected integer after LIMIT, got Int"},
        {"SELECT * FROM t LIMIT ?", "error: expected integer after LIMIT, got Question"},
        {"SELECT * FROM t GROUP a", R"(error: expected By, got Identifier("a"))"},
        {"SELECT * FROM t ORDER BY", "error: expected identifier, got Eof"},
        {"SELECT * FROM (SELECT * FROM u)", "error: expected identifier, got LeftParen"},
        {"SELECT", "error: expected identifier, got Eof"},
        {"SELECT * t", R"(error: expected From, got Identifier("t"))"},
    });
}

TEST(Parser, AliasesAndJoins) {
    // An identifier right after a table becomes its alias, so it matters which words the lexer
    // reserves. FULL is not reserved: it is taken as the alias of a, and the join that follows is
    // an inner one. LEFT is reserved and must be followed directly by JOIN, so OUTER is refused.
    // Joins stay in the order written, and a bare JOIN is an inner join.
    run_cases({
        {"SELECT * FROM t x", "Select * FROM t AS x"},
        {"SELECT * FROM t AS x", "Select * FROM t AS x"},
        {"SELECT * FROM t AS", "error: expected identifier, got Eof"},
        {"SELECT * FROM t AS WHERE", "error: expected identifier, got Where"},
        {"SELECT * FROM t WHERE a = 1", "Select * FROM t WHERE a = Int(1)"},
        {"SELECT * FROM a x JOIN b AS y ON x.id = y.id LEFT JOIN c ON c.k = x.k",
         "Select * FROM a AS x InnerJOIN b AS y ON x.id = y.id LeftJOIN c ON c.k = x.k"},
        {"SELECT * FROM a INNER JOIN b ON a.id = b.id RIGHT JOIN c ON c.id = b.id",
         "Select * FROM a InnerJOIN b ON a.id = b.id RightJOIN c ON c.id = b.id"},
        {"SELECT * FROM a FULL JOIN b ON a.id = b.id", "Select * FROM a AS FULL InnerJOIN b ON a.id = b.id"},
        {"SELECT * FROM a LEFT OUTER JOIN b ON a.id = b.id", R"(error: expected Join, got Identifier("OUTER"))"},
        {"SELECT * FROM a JOIN b", "error: expected On, got Eof"},
        {"SELECT * FROM a JOIN b ON a.x = b.x AND (a.y = 1 OR b.z IS NULL)",
         "Select * FROM a InnerJOIN b ON And(a.x = b.x, Or(a.y = Int(1), IsNull(b.z)))"},
    });
}

TEST(Parser, WindowFunctions) {
    // PARTITION BY, ORDER BY and ROWS may each be left out, down to an empty OVER (). ROWS needs
    // the BETWEEN form with two bounds. The parser checks the form of a bound but not the order of
    // the two, so 5 FOLLOWING to 1 PRECEDING is accepted. SUM works with or without OVER, whereas
    // ROW_NUMBER demands it.
    run_cases({
        {"SELECT ROW_NUMBER() OVER (PARTITION BY a ORDER BY b DESC ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t",
         "Select [RowNumber OVER(PARTITION [a] ORDER [b DESC] ROWS Preceding(2)..CurrentRow)] FROM t"},
        {"SELECT RANK() OVER (ORDER BY a) FROM t", "Select [Rank OVER(ORDER [a])] FROM t"},
        {"SELECT SUM(x) OVER () FROM t", "Select [Sum(x) OVER()] FROM t"},
        {"SELECT SUM(t.x) OVER (PARTITION BY a, b ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM t",
         "Select [Sum(t.x) OVER(PARTITION [a, b] ROWS UnboundedPreceding..UnboundedFollowing)] FROM t"},
        {"SELECT SUM(x) OVER (ROWS BETWEEN CURRENT ROW AND 3 FOLLOWING) FROM t",
         "Select [Sum(x) OVER(ROWS CurrentRow..Following(3))] FROM t"},
        {"SELECT SUM(x) OVER (ROWS BETWEEN 5 FOLLOWING AND 1 PRECEDING) FROM t",
         "Select [Sum(x) OVER(ROWS Following(5)..Preceding(1))] FROM t"},
        {"SELECT ROW_NUMBER() FROM t", "error: expected Over, got From"},
        {"SELECT ROW_NUMBER(a) OVER () FROM t", R"(error: expected RightParen, got Identifier("a"))"},
        {"SELECT ROW_NUMBER() OVER (ROWS UNBOUNDED PRECEDING) FROM t", "error: expected Between, got Unbounded"},
        {"SELECT ROW_NUMBER() OVER (ROWS BETWEEN UNBOUNDED AND CURRENT ROW) FROM t",
         "error: expected PRECEDING or FOLLOWING after UNBOUNDED, got And"},
        {"SELECT ROW_NUMBER() OVER (ROWS BETWEEN 2 AND CURRENT ROW) FROM t",
         "error: expected PRECEDING or FOLLOWING after integer, got And"},
        {"SELECT ROW_NUMBER() OVER (ROWS BETWEEN -1 PRECEDING AND CURRENT ROW) FROM t",
         "error: expected frame bound, got Minus"},
        {"SELECT ROW_NUMBER() OVER (ROWS BETWEEN CURRENT AND 1 FOLLOWING) FROM t", "error: expected Row, got And"},
        {"SELECT ROW_NUMBER() OVER (ORDER BY a RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
         R"(error: expected RightParen, got Identifier("RANGE"))"},
        {"SELECT ROW_NUMBER() OVER (PARTITION a) FROM t", R"(error: expected By, got Identifier("a"))"},
    });
}

// A comparison starts with a column, and its right side may be a literal, a column or a subquery.
// A parenthesis on the right must therefore open a SELECT, and = (1) is refused. The lexer has no
// == or =< token: each arrives as two tokens, and the error names the second.
TEST(Parser, ConditionsAndPrecedence) {
    // NOT binds tighter than AND, and AND tighter than OR. Equal operators group from the left:
    // a=1 OR b=2 OR c=3 is Or(Or(a, b), c) in outline. Parentheses steer the grouping but leave no
    // node of their own, and a second NOT needs them. NOT IN has no node type either: it is stored
    // as Not(In(...)).
    run_cases({
        {"SELECT * FROM t WHERE a = 1 OR b = 2 AND NOT c IS NULL",
         "Select * FROM t WHERE Or(a = Int(1), And(b = Int(2), Not(IsNull(c))))"},
        {"SELECT * FROM t WHERE a=1 OR b=2 OR c=3", "Select * FROM t WHERE Or(Or(a = Int(1), b = Int(2)), c = Int(3))"},
        {"SELECT * FROM t WHERE a=1 AND b=2 AND c=3",
         "Select * FROM t WHERE And(And(a = Int(1), b = Int(2)), c = Int(3))"},
        {"SELECT * FROM t WHERE (a = 1 OR b = 2) AND c = 3",
         "Select * FROM t WHERE And(Or(a = Int(1), b = Int(2)), c = Int(3))"},
        {"SELECT * FROM t WHERE NOT (NOT a = 1)", "Select * FROM t WHERE Not(Not(a = Int(1)))"},
        {"SELECT * FROM t WHERE NOT NOT a = 1", "error: expected identifier, got Not"},
        {"SELECT * FROM t WHERE a <> 1 AND b != 2 AND c < 3 AND d > 4 AND e <= 5 AND f >= 6",
         "Select * FROM t WHERE And(And(And(And(And(a <> Int(1), b <> Int(2)), c < Int(3)), d > Int(4)), "
         "e <= Int(5)), f >= Int(6))"},
        {"SELECT * FROM t WHERE a IS NOT NULL", "Select * FROM t WHERE IsNotNull(a)"},
        {"SELECT * FROM t WHERE a IS 5", "error: expected Null, got IntegerLiteral(5)"},
        {"SELECT * FROM t WHERE a IS NOT 5", "error: expected Null, got IntegerLiteral(5)"},
        {"SELECT * FROM t WHERE a NOT IN (SELECT x FROM u)", "Select * FROM t WHERE Not(In(a, Select [x] FROM u))"},
        {"SELECT * FROM t WHERE a IN (SELECT x FROM u WHERE u.y = t.y)",
         "Select * FROM t WHERE In(a, Select [x] FROM u WHERE u.y = t.y)"},
        {"SELECT * FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)",
         "Select * FROM t WHERE Exists(Select * FROM u WHERE u.a = t.a)"},
        {"SELECT * FROM t WHERE NOT EXISTS (SELECT * FROM u)", "Select * FROM t WHERE Not(Exists(Select * FROM u))"},
        {"SELECT * FROM t WHERE a NOT LIKE 'x'", R"(error: expected IN after NOT, got Identifier("LIKE"))"},
        {"SELECT * FROM t WHERE a LIKE 'x'", R"(error: expected comparison operator, got Identifier("LIKE"))"},
        {"SELECT * FROM t WHERE a BETWEEN 1 AND 2", "error: expected comparison operator, got Between"},
        {"SELECT * FROM t WHERE a", "error: expected comparison operator, got Eof"},
        {"SELECT * FROM t WHERE a IN (1, 2)", "error: expected Select, got IntegerLiteral(1)"},
        {"SELECT * FROM t WHERE a IN (SELECT a FROM u GROUP BY a HAVING COUNT(*) > 1)",
         R"(error: expected RightParen, got Identifier("HAVING"))"},
        {"SELECT * FROM t WHERE EXISTS SELECT * FROM u", "error: expected LeftParen, got Select"},
        // Operand lookahead.
        {"SELECT * FROM t WHERE a = b", "Select * FROM t WHERE a = b"},
        {"SELECT * FROM t WHERE a = u.b", "Select * FROM t WHERE a = u.b"},
        {"SELECT * FROM t WHERE a = 'b'", R"(Select * FROM t WHERE a = Text("b"))"},
        {"SELECT * FROM t WHERE a = -3", "Select * FROM t WHERE a = Int(-3)"},
        {"SELECT * FROM t WHERE a = TRUE", "Select * FROM t WHERE a = Bool(true)"},
        {"SELECT * FROM t WHERE a = (SELECT MAX(x) FROM u)", "Select * FROM t WHERE a = (Select [Max(x)] FROM u)"},
        {"SELECT * FROM t WHERE a = (1)", "error: expected value, got LeftParen"},
        {"SELECT * FROM t WHERE (SELECT x FROM u) = a", "error: expected identifier, got Select"},
        {"SELECT * FROM t WHERE 5 = a", "error: expected identifier, got IntegerLiteral(5)"},
        {"SELECT * FROM t WHERE a == 1", "error: expected value, got Equals"},
        {"SELECT * FROM t WHERE a =< 1", "error: expected value, got LessThan"},
        {"SELECT * FROM t WHERE (a = 1", "error: expected RightParen, got Eof"},
        {"SELECT * FROM t WHERE a = 1 AND", "error: expected identifier, got Eof"},
    });
}

// ---------------------------------------------------------------------------
// Nesting and long chains

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    // Reserving the full size avoids regrowth: 100,000 copies of the 30-byte EXISTS piece make
    // 3,000,000 bytes. With n = 0 the result is empty, which the nesting tests below use.
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Carries the "error: " prefix because it is compared with what parsed returns.
const std::string kTooDeep = "error: statement nested too deeply (more than 256 levels)";

TEST(ParserNesting, DeepInputsFailCleanly) {
    // The limit takes effect on the way down, as the unclosed texts show: at their end they would
    // lack a parenthesis, yet the depth error comes first. A parser that recursed through 100,000
    // levels without a limit could exhaust the stack.
    const std::string base = "SELECT * FROM t WHERE ";
    run_cases({
        // Exactly 256 parentheses are fine; one more is refused.
        {base + repeat("(", 256) + "a = 1" + repeat(")", 256), "Select * FROM t WHERE a = Int(1)"},
        {base + repeat("(", 257) + "a = 1" + repeat(")", 257), kTooDeep},
        {base + repeat("(", 100000) + "a = 1" + repeat(")", 100000), kTooDeep},
        {base + repeat("(", 100000), kTooDeep},
        {base + repeat("NOT (", 100000) + "a = 1" + repeat(")", 100000), kTooDeep},
        {base + repeat("EXISTS (SELECT * FROM t WHERE ", 100000), kTooDeep},
        {base + repeat("a IN (SELECT a FROM t WHERE ", 100000), kTooDeep},
        {base + repeat("a = (SELECT a FROM t WHERE ", 100000), kTooDeep},
        {"SELECT " + repeat("(SELECT ", 100000), kTooDeep},
        {"UPDATE t SET a = 1 WHERE " + repeat("(", 300), kTooDeep},
    });
    // NOT and parentheses count together: 128 levels of "NOT (" are 256.
    EXPECT_EQ(parsed(base + repeat("NOT (", 128) + "a = 1" + repeat(")", 128)).substr(0, 26),
              "Select * FROM t WHERE Not(");
    // 128 times "NOT (" uses up the 256 levels, so the one extra NOT is level 257.
    EXPECT_EQ(parsed(base + repeat("NOT (", 128) + "NOT a = 1" + repeat(")", 128)), kTooDeep);
}

TEST(ParserNesting, ASubqueryCostsItsShareOfTheBudget) {
    // Integer division gives the number of subqueries that fit inside one another, and kSpare
    // keeps the remainder. If a subquery cost 10, for example, 256 / 10 would give 25 levels and
    // leave 6 to spare.
    constexpr int kLevels = kMaxNesting / kSubqueryNesting;
    constexpr int kSpare = kMaxNesting - kLevels * kSubqueryNesting;
    const std::string base = "SELECT * FROM t WHERE ";
    const auto in_chain = [&](int subqueries, int parens) {
        // Each subquery opens one parenthesis as well, so parens + subqueries of them have to be
        // closed.
        return base + repeat("a IN (SELECT a FROM t WHERE ", subqueries) + repeat("(", parens) + "a = 1" +
               repeat(")", parens + subqueries);
    };
    // Moves the nesting from WHERE into the select list. With two subqueries it gives "SELECT
    // (SELECT (SELECT a FROM t) FROM t) FROM t".
    const auto items = [&](int subqueries) {
        return "SELECT " + repeat("(SELECT ", subqueries) + "a" + repeat(" FROM t)", subqueries) + " FROM t";
    };
    const auto accepted = [](const std::string& sql) { return parse(sql).has_value(); };
    // The outermost SELECT is not charged: kLevels subqueries inside it pass, and one more fails.
    EXPECT_TRUE(accepted(in_chain(kLevels, 0)));
    EXPECT_EQ(parsed(in_chain(kLevels + 1, 0)), kTooDeep);
    // What the subqueries leave is there for parentheses and NOT.
    EXPECT_TRUE(accepted(in_chain(kLevels, kSpare)));
    // kLevels subqueries and kSpare parentheses add up to exactly kMaxNesting, so a single
    // parenthesis more is refused.
    EXPECT_EQ(parsed(in_chain(kLevels, kSpare + 1)), kTooDeep);
    // Leaving one subquery out frees its whole cost for parentheses, and the sum is kMaxNesting
    // again.
    EXPECT_TRUE(accepted(in_chain(kLevels - 1, kSpare + kSubqueryNesting)));
    EXPECT_TRUE(accepted(items(kLevels)));
    EXPECT_EQ(parsed(items(kLevels + 1)), kTooDeep);
    // Side by side, subqueries do not add up: only nesting does.
    std::string wide = base + "a = 1";
    // Each added term nests two subqueries, so the text holds 6 * kLevels of them while the
    // nesting stays at two.
    for (int i = 0; i < 3 * kLevels; ++i) wide += " AND EXISTS (SELECT * FROM t WHERE a IN (SELECT a FROM t))";
    EXPECT_TRUE(accepted(wide));
}

TEST(ParserNesting, DeepestAcceptedStatementsParseOnA256KiBStack) {
    // Running them is the driver's test; here the parser alone, with its copy and destruction.
    constexpr int kLevels = kMaxNesting / kSubqueryNesting;
    std::string subs = "SELECT * FROM t WHERE ";
    // The loop opens kLevels - 1 subqueries, EXISTS for odd i and IN for even i, and the scalar
    // subquery after it is the last level allowed. That one closes its own parenthesis, so kLevels
    // - 1 remain to be closed.
    for (int i = 1; i < kLevels; ++i) subs += i % 2 ? "EXISTS (SELECT * FROM t WHERE " : "a IN (SELECT a FROM t WHERE ";
    subs += "a = (SELECT MAX(a) FROM t)" + repeat(")", kLevels - 1);
    // The other texts reach the limit by different routes, because the stack used per level can
    // differ between them: parentheses alone, NOT with parentheses, and subqueries in the select
    // list.
    const std::vector<std::string> texts = {
        subs,
        "SELECT * FROM t WHERE " + repeat("(", 256) + "a = 1" + repeat(")", 256),
        "DELETE FROM t WHERE " + repeat("NOT (", 128) + "a = 1" + repeat(")", 128),
        "SELECT " + repeat("(SELECT ", kLevels) + "a" + repeat(" FROM t)", kLevels) + " FROM t",
    };
    std::vector<std::string> results;
    // 256u << 10 is 262,144 bytes. The long texts are built beforehand, outside this limit.
    on_small_stack(256u << 10, [&] {
        for (const std::string& sql : texts) {
            auto st = parse(sql);
            // The copy dies at the end of this statement, so copying and freeing one of the
            // deepest trees happen on the small stack too.
            if (st) Statement copy = *st;
            // A refusal leaves its message in the list, so the comparison below shows which text
            // failed and why.
            results.push_back(st ? "ok" : st.error().message);
        }
    });
    EXPECT_EQ(results, std::vector<std::string>(texts.size(), "ok"));
}

TEST(ParserNesting, LongChainsAreFreedAndCopiedWithoutRecursion) {
    // 200,000 terms build a left-deep chain 200,000 nodes tall.
    constexpr int kTerms = 200000;
    // OR and AND build different node types, so each gets a chain of its own.
    for (const char* joiner : {" OR ", " AND "}) {
        std::string sql = "SELECT * FROM t WHERE a = 0";
        // Term i compares a with i, so a value tells where its node stands: a = 0 ends up at the
        // bottom left and a = 199999 directly under the root on the right.
        for (int i = 1; i < kTerms; ++i) {
            sql += joiner;
            sql += "a = ";
            sql += std::to_string(i);
        }
        auto st = parse(sql);
        ASSERT_TRUE(st.has_value()) << st.error().message;
        Statement copy = *st;  // deep copy
        // Walk both chains: same shape and values, distinct nodes.
        const Expr* a = &*st->get_if<Statement::Select>()->query.where;
        const Expr* b = &*copy.get_if<Statement::Select>()->query.where;
        int depth = 0;
        for (;;) {
            // Equal addresses would mean that the copy shares nodes with the original.
            ASSERT_NE(a, b);
            // Needed before the std::get calls on b below, which throw if the copy holds another
            // node type.
            ASSERT_EQ(a->node.index(), b->node.index());
            const Expr *al = nullptr, *ar = nullptr, *bl = nullptr, *br = nullptr;
            if (auto* o = std::get_if<Expr::Or>(&a->node)) {
                al = o->left.get();
                ar = o->right.get();
                bl = std::get<Expr::Or>(b->node).left.get();
                br = std::get<Expr::Or>(b->node).right.get();
            } else if (auto* n = std::get_if<Expr::And>(&a->node)) {
                al = n->left.get();
                ar = n->right.get();
                bl = std::get<Expr::And>(b->node).left.get();
                br = std::get<Expr::And>(b->node).right.get();
            } else {
                // A node that is neither Or nor And is the leftmost comparison, and it ends the
                // walk.
                break;
            }
            const auto& ca = std::get<Expr::Compare>(ar->node);
            const auto& cb = std::get<Expr::Compare>(br->node);
            ASSERT_NE(&ca, &cb);
            // At the root depth is 0 and the right side is a = 199999; each step to the left
            // lowers the value by one, so this checks the order of the terms as well as their
            // presence.
            ASSERT_EQ(std::get<Operand::Literal>(ca.right.node).value.as_int(), kTerms - 1 - depth);
            ASSERT_EQ(std::get<Operand::Literal>(cb.right.node).value.as_int(), kTerms - 1 - depth);
            // Stepping down by pointer keeps the walk free of recursion, which could exhaust the
            // stack on a chain this tall.
            a = al;
            b = bl;
            ++depth;
        }
        EXPECT_EQ(depth, kTerms - 1);
        // Copy-assignment over an existing long chain; then both die at scope end.
        copy = *st;
        EXPECT_EQ(copy.kind(), 2u);
    }
}

TEST(ParserNesting, HandBuiltDeepNotChainIsFreedAndCopied) {
    // The parser refuses deep NOT nesting, but trees built by hand may hold it.
    Expr e(Expr::IsNull{ColumnRef::unqualified("a")});
    // Each round puts the tree so far under a new Not node. It is passed with std::move so that
    // the growing chain need not be copied 300,000 times.
    for (int i = 0; i < 300000; ++i) e = Expr::make_not(std::move(e));
    // Original and copy both live to the end of the test, so two chains of 300,000 nodes are freed
    // there. A destructor that called itself per node would go that many frames deep.
    Expr copy = e;
    const Expr* p = &copy;
    int n = 0;
    while (auto* x = std::get_if<Expr::Not>(&p->node)) {
        p = x->inner.get();
        ++n;
    }
    EXPECT_EQ(n, 300000);
    // The bottom must still be the IsNull the chain started from, so the copy is complete down to
    // its last node.
    EXPECT_TRUE(std::holds_alternative<Expr::IsNull>(p->node));
}

// ---------------------------------------------------------------------------
// Tree details the later stages rely on

TEST(ParserTree, AbsentDiffersFromEmpty) {
    auto st = parse("SELECT * FROM t");
    ASSERT_TRUE(st.has_value());
    const SelectQuery& q = st->get_if<Statement::Select>()->query;
    // A * is stored as an absent item list, so code that reads the items has to test for it before
    // it iterates.
    EXPECT_FALSE(q.items.has_value());
    EXPECT_FALSE(q.where.has_value());
    EXPECT_FALSE(q.group_by.has_value());
    EXPECT_FALSE(q.order_by.has_value());
    EXPECT_FALSE(q.limit.has_value());
    // joins is a plain list without an absent state: a query without a join has an empty one.
    EXPECT_TRUE(q.joins.empty());
    EXPECT_FALSE(q.from.alias.has_value());

    auto w = parse("SELECT ROW_NUMBER() OVER () FROM t");
    ASSERT_TRUE(w.has_value());
    // std::get throws if the item is not a window function, so a wrong node type fails the test
    // here.
    const auto& item = std::get<SelectItem::Window>((*w->get_if<Statement::Select>()->query.items)[0].node);
    // In an empty OVER () the two lists are merely empty, while the frame is optional and stays
    // absent.
    EXPECT_TRUE(item.spec.partition_by.empty());
    EXPECT_TRUE(item.spec.order_by.empty());
    EXPECT_FALSE(item.spec.frame.has_value());

    auto ins = parse("INSERT INTO t VALUES (1)");
    ASSERT_TRUE(ins.has_value());
    const auto* i = ins->get_if<Statement::Insert>();
    // Absent here means that the text named no columns and had no ON CONFLICT clause.
    EXPECT_FALSE(i->columns.has_value());
    EXPECT_FALSE(i->conflict_target.has_value());
    EXPECT_FALSE(i->conflict_set.has_value());

    auto ddl = parse("CREATE TABLE t (a INT)");
    ASSERT_TRUE(ddl.has_value());
    const ColumnDef& c = ddl->get_if<Statement::CreateTable>()->columns[0];
    // A column is nullable unless the text says NOT NULL.
    EXPECT_TRUE(c.nullable);
    EXPECT_FALSE(c.default_.has_value());
    EXPECT_FALSE(c.hash);
}

TEST(ParserTree, NamesKeepTheirLetterCase) {
    // Keywords match whatever their letter case, but names and strings pass through as written.
    EXPECT_EQ(parsed("select MyCol from MyTable WHERE Other = 'X'"),
              R"(Select [MyCol] FROM MyTable WHERE Other = Text("X"))");
}

TEST(ParserTree, CopiesAreIndependent) {
    // Puts a subquery in four places: a select item, a join condition, EXISTS and IN. The nodes
    // reach their query through a pointer, so a copy that took over the pointer would share the
    // query with the original.
    auto st = parse("SELECT (SELECT x FROM u WHERE u.a = 1) FROM t JOIN v ON v.id = (SELECT id FROM w) "
                    "WHERE EXISTS (SELECT * FROM e) AND a IN (SELECT b FROM i)");
    ASSERT_TRUE(st.has_value());
    const std::string before = ast_text(*st);
    Statement copy = *st;
    EXPECT_EQ(ast_text(copy), before);
    // Change every subquery of the copy; the original must not see it.
    auto& q = copy.get_if<Statement::Select>()->query;
    std::get<SelectItem::Subquery>((*q.items)[0].node).query->from.name = "changed1";
    std::get<Operand::Subquery>(std::get<Expr::Compare>(q.joins[0].on.node).right.node).query->from.name = "changed2";
    // The WHERE clause is one And with EXISTS on the left and IN on the right, so both are reached
    // through it.
    auto& conj = std::get<Expr::And>(q.where->node);
    std::get<Expr::Exists>(conj.left->node).query->from.name = "changed3";
    std::get<Expr::InSubquery>(conj.right->node).query->from.name = "changed4";
    EXPECT_EQ(ast_text(*st), before);
    // Proves that the edits reached the copy; without it the check above could pass because
    // nothing was changed.
    EXPECT_NE(ast_text(copy), before);
}

TEST(ParserTree, ParseIsReentrant) {
    // Many threads parse at once; each must see only its own text.
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread writes only its own element, so no lock is
    // needed and the vector does not reallocate under them.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop variable goes on changing. ok is captured by
        // reference, which holds because the threads are joined before it is destroyed.
        threads.emplace_back([t, &ok] {
            const std::string sql = "SELECT * FROM t" + std::to_string(t) + " WHERE a = " + std::to_string(t);
            const std::string want = "Select * FROM t" + std::to_string(t) + " WHERE a = Int(" + std::to_string(t) + ")";
            for (int i = 0; i < 500; ++i) {
                auto st = parse(sql);
                // Threads count their matches instead of asserting, and the main thread judges the
                // counts.
                if (st && ast_text(*st) == want) ++ok[t];
            }
        });
    }
    // Joining makes the counts visible to this thread, so they may be read only after it.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 500);
}

}  // namespace
}  // namespace quorlix
