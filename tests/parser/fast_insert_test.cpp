/*
 * Compares the fast INSERT reader with the full parser on the same texts. fast_text turns a result
 * into the tree notation or the words "fall through", so accepted texts can be matched against
 * parse and unknown shapes against that one string. The fast path may decline a text, but where
 * both readers accept one they must build the same statement, which the last test checks on
 * generated texts.
 */
#include "parser/fast_insert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "parser/parser.h"
#include "support/ast_text.h"

namespace quorlix {
namespace {

using testing::ast_text;

std::string fast_text(std::string_view sql) {
    // An empty result means that the shape was not recognised, which is no error: the text is then
    // left to the parser.
    auto st = try_fast_insert(sql);
    return st ? ast_text(*st) : "fall through";
}

TEST(FastInsert, TakesLiteralRowsAndBuildsTheParsersRow) {
    // Covers an optional semicolon with spaces around it, keywords in mixed case, tabs and line
    // breaks, a comma and a parenthesis inside a string, a float that ends in its dot, and the
    // integers 9223372036854775807 and its negative.
    const std::vector<std::string> taken = {
        "insert into t values (1, -2.5, 'it''s', null, TRUE)",
        "INSERT INTO t VALUES (1);",
        "INSERT INTO t VALUES (1) ; ",
        "  \n\tInSeRt\rINTO t VALUES(5.,'',FALSE)",
        "INSERT INTO t VALUES ('a,b)''')",
        "INSERT INTO t VALUES (-9223372036854775807)",
        "INSERT INTO t VALUES (9223372036854775807, 0.000, 007)",
    };
    for (const auto& sql : taken) {
        auto parsed = parse(sql);
        // Guards the dereference below and shows that the parser takes the text as well.
        ASSERT_TRUE(parsed) << sql << ": " << parsed.error().message;
        EXPECT_EQ(fast_text(sql), ast_text(*parsed)) << sql;
    }
}

TEST(FastInsert, QuotedQuoteBecomesOneQuote) {
    auto st = try_fast_insert("insert into t values ('it''s')");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->get_if<Statement::Insert>()->rows[0][0], Value::text("it's"));
}

TEST(FastInsert, TakesWhatTheParserRefuses) {
    // A keyword as the table name and a minus directly before the dot.
    auto st = try_fast_insert("INSERT INTO select VALUES (-.5)");
    ASSERT_TRUE(st);
    const auto* ins = st->get_if<Statement::Insert>();
    EXPECT_EQ(ins->table, "select");
    ASSERT_EQ(ins->rows[0][0].kind(), Value::Kind::Float);
    EXPECT_EQ(ins->rows[0][0].as_float(), -0.5);
    EXPECT_FALSE(parse("INSERT INTO t VALUES (-.5)"));
    EXPECT_FALSE(parse("INSERT INTO select VALUES (1)"));
}

TEST(FastInsert, NegativeZeroFloatKeepsItsSign) {
    auto st = try_fast_insert("INSERT INTO t VALUES (-0.0)");
    ASSERT_TRUE(st);
    // -0.0 == 0.0 holds, so comparing values would miss a lost sign; signbit sees it.
    EXPECT_TRUE(std::signbit(st->get_if<Statement::Insert>()->rows[0][0].as_float()));
}

TEST(FastInsert, ShapesItDoesNotKnowGoToTheParser) {
    // Near misses of the accepted shape. The positive limit lies between 9223372036854775807 and
    // 9223372036854775808, and the negative of the latter falls through too, although it fits an
    // int64.
    const std::vector<std::string> fall = {
        "INSERT INTO t VALUES (1);;",
        "INSERT INTO t VALUES (1 ,2)",
        "INSERT INTO t VALUES (1e5)",
        "INSERT INTO t VALUES (1.2.3)",
        "INSERT INTO t VALUES (?)",
        "INSERT INTO t (a) VALUES (1)",
        "INSERT INTO t VALUES (1), (2)",
        "INSERT INTO t VALUES (9223372036854775808)",
        "INSERT INTO t VALUES (-9223372036854775808)",
        "INSERT INTO t VALUES (+1)",
        "INSERT INTO t VALUES (.5)",
        "INSERT INTO t VALUES ()",
        "INSERT INTO t VALUES (1,)",
        "INSERT INTO t VALUES ('open)",
        "INSERT INTO t VALUES (nullx)",
        "INSERT INTO t VALUES (today)",
        "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING",
        "INSERT INTO t VALUES",
        "INSERT INTO t VALUES (1",
        "INSERTINTO t VALUES (1)",
        "INSERT INTO t VALUESX (1)",
        "INSERT INTO 1t VALUES (1)",
        "INSERT INTO t VALUES (-)",
        "INSERT INTO t VALUES (- 1)",
        "SELECT 1",
        "",
    };
    for (const auto& sql : fall) EXPECT_EQ(fast_text(sql), "fall through") << sql;
}

// The two readers together give one clear error: the fast path declines and the parser reports the
// overflow.
TEST(FastInsert, TooLargeIntegerFallsToTheParsersError) {
    EXPECT_FALSE(try_fast_insert("INSERT INTO t VALUES (9223372036854775808)"));
    auto parsed = parse("INSERT INTO t VALUES (9223372036854775808)");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), "Parse error: invalid integer: number too large to fit in target type");
}

// Random texts from pieces both readers know: wherever the fast path accepts and the parser
// accepts too, the two statements must be the same.
TEST(FastInsert, GeneratedTextsBuildTheParsersStatement) {
    const std::vector<std::string> spaces = {" ", "  ", "\t", "\n", "\r\n", " \f "};
    const std::vector<std::string> maybe_spaces = {"", " ", "\t", "\n "};
    const std::vector<std::string> keywords_insert = {"INSERT", "insert", "Insert"};
    const std::vector<std::string> keywords_into = {"INTO", "into", "iNtO"};
    const std::vector<std::string> keywords_values = {"VALUES", "values", "Values"};
    const std::vector<std::string> names = {"t", "_x", "T2", "users_9", "a_b_c"};
    // Mixes literals that both readers take with ones that one or both refuse, such as 1e5 or an
    // unclosed string, so the loop meets both outcomes.
    const std::vector<std::string> values = {
        "0", "1", "-1", "42", "007", "9223372036854775807", "-9223372036854775807", "9223372036854775808",
        "1.5", "-2.25", "5.", "-5.", "0.1", "123456789.987654321", "1e5", "1.2.3", "''", "'x'", "'it''s'",
        "'a b, c)'", "'\xc3\xa9'", "null", "NULL", "True", "false", "?", "+1", ".5", "-.5", "'unclosed",
    };
    const std::vector<std::string> tails = {"", ";", " ;", "; ", ";;", " ", ", (1)", " x"};
    // The fixed seed makes runs repeatable on one toolchain; how the distribution maps the numbers
    // is left to the standard library, so another may produce other texts.
    std::mt19937 rng(1234);
    auto pick = [&rng](const std::vector<std::string>& v) -> const std::string& {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
    };
    int compared = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string sql = pick(maybe_spaces) + pick(keywords_insert) + pick(spaces) + pick(keywords_into) +
                          pick(spaces) + pick(names) + pick(spaces) + pick(keywords_values) + pick(maybe_spaces) + "(";
        const int n = std::uniform_int_distribution<int>(1, 4)(rng);
        for (int k = 0; k < n; ++k) {
            // About one comma in eight gets a space before it, a shape the fast path declines.
            if (k > 0) sql += (rng() % 8 == 0) ? " ," : ",";
            sql += pick(maybe_spaces) + pick(values);
        }
        sql += ")" + pick(tails);
        auto fast = try_fast_insert(sql);
        auto parsed = parse(sql);
        // A refusal on either side is allowed here, so such texts are skipped, not failed.
        if (fast && parsed) {
            ++compared;
            EXPECT_EQ(ast_text(*fast), ast_text(*parsed)) << sql;
        }
    }
    // Without this floor the test would pass even if the fast path declined all 4000 texts.
    EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace quorlix
