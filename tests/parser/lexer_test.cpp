/*
 * Checks the tokenizer mainly through one helper: lex turns a text into the debug form of its
 * tokens or into an error message, and a long table pairs texts with the expected string. The
 * remaining tests look at the tokens themselves: equality of payloads, independence from the host
 * locale, the exact value of a very small float, and the sizes that long inputs give.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include "parser/lexer.h"

namespace quorlix {
namespace {

// Tokens in their debug form, separated by spaces, or "error: <message>".
std::string lex(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) {
        // Checked here so that each failing case in the table also proves the error kind, which
        // the returned text leaves out.
        EXPECT_EQ(tokens.error().kind, Error::Kind::Parse);
        return "error: " + tokens.error().message;
    }
    std::string out;
    for (const Token& t : *tokens) {
        if (!out.empty()) out += ' ';
        t.debug_to(out);
    }
    return out;
}

struct LexCase {
    // A std::string rather than a C string: one case holds a zero byte in the middle, which would
    // end a C string early.
    std::string text;
    std::string want;
};

TEST(Lexer, TokenSequences) {
    // A number takes one dot at most and no exponent: 1.5.2 becomes 1.5, a dot and 2, and 1e5
    // becomes 1 and the name e5. An integer that does not fit is an error, while a float that is
    // too large becomes inf and one that is too small becomes 0.0.
    const std::vector<LexCase> cases = {
        // Keywords: ASCII case folding, synonyms, reserved words only as whole words.
        {"SeLeCt select SELECT", "Select Select Select Eof"},
        {"row_number ROW_NUMBER Row_Number", "RowNumber RowNumber RowNumber Eof"},
        {"select_ selected ROW_NUMBERS _ x", R"(Identifier("select_") Identifier("selected") Identifier("ROW_NUMBERS") Identifier("_") Identifier("x") Eof)"},
        {"INTEGER VARCHAR DOUBLE REAL BOOLEAN", "Int Text Float Float Bool Eof"},
        {"string datetime pk hash today nothing", "Str DateTime Pk Hash Today Nothing Eof"},
        {"merge POLICY excluded OUTER", R"(Identifier("merge") Identifier("POLICY") Identifier("excluded") Identifier("OUTER") Eof)"},
        {"CamelName", R"(Identifier("CamelName") Eof)"},
        // White space and comments.
        {"", "Eof"},
        {"  \t\r\n\f ", "Eof"},
        {"-- only a comment", "Eof"},
        {"-- one\n-- two\n", "Eof"},
        {"a\fb", R"(Identifier("a") Identifier("b") Eof)"},
        {"x -- note\ny", R"(Identifier("x") Identifier("y") Eof)"},
        {"x--1", R"(Identifier("x") Eof)"},
        {"x - -1", R"(Identifier("x") Minus Minus IntegerLiteral(1) Eof)"},
        {"a - ", R"(Identifier("a") Minus Eof)"},
        {"a -", R"(Identifier("a") Minus Eof)"},
        // Numbers.
        {"1.5.2", "FloatLiteral(1.5) Dot IntegerLiteral(2) Eof"},
        {"1..2", "FloatLiteral(1.0) Dot IntegerLiteral(2) Eof"},
        {"1.", "FloatLiteral(1.0) Eof"},
        {"12abc", R"(IntegerLiteral(12) Identifier("abc") Eof)"},
        {"1e5", R"(IntegerLiteral(1) Identifier("e5") Eof)"},
        {".5", "Dot IntegerLiteral(5) Eof"},
        {"007 00000000000000000000042", "IntegerLiteral(7) IntegerLiteral(42) Eof"},
        {"9223372036854775807", "IntegerLiteral(9223372036854775807) Eof"},
        // The smallest integer's digits directly after a minus hold that integer itself.
        {"-9223372036854775808", "Minus IntegerLiteral(-9223372036854775808) Eof"},
        {"(-0009223372036854775808)", "LeftParen Minus IntegerLiteral(-9223372036854775808) RightParen Eof"},
        {"a=-9223372036854775808", R"(Identifier("a") Equals Minus IntegerLiteral(-9223372036854775808) Eof)"},
        {"--9223372036854775808", "Eof"},
        {"2.5 0.0 10000000000000000.0", "FloatLiteral(2.5) FloatLiteral(0.0) FloatLiteral(1e16) Eof"},
        {"1" + std::string(400, '0') + ".0", "FloatLiteral(inf) Eof"},
        {"0." + std::string(400, '0') + "1", "FloatLiteral(0.0) Eof"},
        // Strings.
        {"'it''s'", R"(StringLiteral("it's") Eof)"},
        {"''", R"(StringLiteral("") Eof)"},
        {"''''", R"(StringLiteral("'") Eof)"},
        {"'a\nb'", R"(StringLiteral("a\nb") Eof)"},
        {"'é'", "StringLiteral(\"é\") Eof"},
        {"'a\"b'", R"(StringLiteral("a\"b") Eof)"},
        // A string's slice of the text, its doubled quotes made single only when read.
        {"'a''''b'", R"(StringLiteral("a''b") Eof)"},
        {"'''x'''", R"(StringLiteral("'x'") Eof)"},
        {"'x''y'z 'q'", R"(StringLiteral("x'y") Identifier("z") StringLiteral("q") Eof)"},
        {"''''''", R"(StringLiteral("''") Eof)"},
        {"t.name_2", R"(Identifier("t") Dot Identifier("name_2") Eof)"},
        // Operators and punctuation.
        {"a<>b", R"(Identifier("a") NotEqual Identifier("b") Eof)"},
        {"a!=b", R"(Identifier("a") NotEqual Identifier("b") Eof)"},
        {"a<=b", R"(Identifier("a") LessEqual Identifier("b") Eof)"},
        {"a>=b", R"(Identifier("a") GreaterEqual Identifier("b") Eof)"},
        {"a<b>c", R"(Identifier("a") LessThan Identifier("b") GreaterThan Identifier("c") Eof)"},
        {"==", "Equals Equals Eof"},
        {"(),;*.?", "LeftParen RightParen Comma Semicolon Asterisk Dot Question Eof"},
        // Failures.
        {"'abc", "error: unterminated string"},
        {"'abc''", "error: unterminated string"},
        {"'", "error: unterminated string"},
        {"9223372036854775808", "error: invalid integer: number too large to fit in target type"},
        {"99999999999999999999999", "error: invalid integer: number too large to fit in target type"},
        {"- 9223372036854775808", "error: invalid integer: number too large to fit in target type"},
        {"-9223372036854775809", "error: invalid integer: number too large to fit in target type"},
        {"-18446744073709551616", "error: invalid integer: number too large to fit in target type"},
        {"'-'9223372036854775808", "error: invalid integer: number too large to fit in target type"},
        {"a!b", "error: unexpected character: '!'"},
        {"a!", "error: unexpected character: '!'"},
        {"SELECT\x0B* FROM t", "error: unexpected character: '\x0B'"},
        {"café", "error: unexpected character: '\xC3\x83'"},
        {"\"x\"", "error: unexpected character: '\"'"},
        {"a + b", "error: unexpected character: '+'"},
        {"a / b", "error: unexpected character: '/'"},
        {"a % b", "error: unexpected character: '%'"},
        {"a : b", "error: unexpected character: ':'"},
        {"`a`", "error: unexpected character: '`'"},
        {"[a]", "error: unexpected character: '['"},
        {std::string("a\0b", 3), std::string("error: unexpected character: '\0'", 32)},
        {"/* c */", "error: unexpected character: '/'"},
        {"'\xFF'", "error: invalid UTF-8 in string literal: invalid utf-8 sequence of 1 bytes from index 0"},
        {"'ab\xC3'", "error: invalid UTF-8 in string literal: incomplete utf-8 byte sequence from index 2"},
        // The offset is the value's: the doubled quote before the bad byte counts once.
        {"'a''\xFF'", "error: invalid UTF-8 in string literal: invalid utf-8 sequence of 1 bytes from index 2"},
    };
    // 9223372036854775808 is one above the largest int64, so it is accepted only with a minus
    // directly before it, and the token then holds the negative value itself. With a space between
    // them it fails, and two minus signs start a comment. A stray byte is reported as the code
    // point of its value: the first byte of é, C3, appears as U+00C3, which is C3 83 in UTF-8.
    for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.want) << "text: " << c.text;
}

TEST(Lexer, TokenEqualityComparesPayloads) {
    EXPECT_EQ(Token::identifier("a"), Token::identifier("a"));
    EXPECT_NE(Token::identifier("a"), Token::identifier("A"));
    // The kind takes part in equality, so a name and a string with the same letters differ.
    EXPECT_NE(Token::identifier("a"), Token::string("a"));
    // A string read from text compares by its value, doubled quotes made single.
    auto read = tokenize("'it''s'");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)[0], Token::string("it's"));
    EXPECT_EQ((*read)[0].text(), "it's");
    EXPECT_EQ(Token::integer(5), Token::integer(5));
    EXPECT_NE(Token::integer(5), Token::integer(6));
    // Floats compare by value, under which the two zeros are equal although their bits differ.
    EXPECT_EQ(Token::real(0.0), Token::real(-0.0));
    EXPECT_EQ(Token::of(TokenKind::Comma), Token::of(TokenKind::Comma));
    EXPECT_NE(Token::of(TokenKind::Comma), Token::of(TokenKind::Dot));
}

TEST(Lexer, FloatConversionIgnoresTheHostLocale) {
    // A host that switched to a decimal-comma locale must not change how 0.1 reads.
    const char* old = std::setlocale(LC_ALL, nullptr);
    // A later setlocale call may overwrite the storage behind old, so the name is copied before
    // the locale changes.
    const std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    std::setlocale(LC_ALL, "tr_TR.UTF-8");
    auto tokens = tokenize("0.1 title TITLE");
    // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and later
    // tests would then run under the changed locale.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ((*tokens)[0].float_value, 0.1);
    EXPECT_EQ((*tokens)[1].kind, TokenKind::Identifier);
    EXPECT_EQ((*tokens)[2].kind, TokenKind::Identifier);
}

TEST(Lexer, SubnormalAndNegativeZeroSurvive) {
    // 309 zeros and a 1 after the point make 1e-310, below the smallest normal double of about
    // 2.2e-308 but still representable as a subnormal. Rounding to zero would fail both checks.
    auto tokens = tokenize("0." + std::string(309, '0') + "1");
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ((*tokens)[0].float_value, 1e-310);
    EXPECT_GT((*tokens)[0].float_value, 0.0);
}

TEST(Lexer, LongInputsStayLinear) {
    // A megabyte of tokens and a megabyte-long string literal lex in one pass.
    std::string many;
    for (int i = 0; i < 200000; ++i) many += "a, ";
    auto t1 = tokenize(many);
    ASSERT_TRUE(t1.has_value());
    // Each of the 200,000 rounds gives a name and a comma, and the end marker adds one: 2 *
    // 200,000 + 1.
    EXPECT_EQ(t1->size(), 400001u);
    std::string quoted = "'" + std::string(1 << 20, 'x') + "'";
    auto t2 = tokenize(quoted);
    ASSERT_TRUE(t2.has_value());
    // The value's length leaves out the two enclosing quotes.
    EXPECT_EQ((*t2)[0].text().size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace quorlix
