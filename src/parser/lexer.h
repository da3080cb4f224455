// Tokens of the SQL dialect and the lexer that produces them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value/types.h"

namespace quorlix {

// The order is the token's tag; the names are what parse errors print.
enum class TokenKind : std::uint8_t {
    // Keywords.
    Select, Distinct, Conflict, Do, Nothing, From, Insert, Into, Values, Create,
    Table, Index, Unique, Default, Today, Where, Group, Exists, In, Update,
    Delete, Set, Order, By, Limit, Count, Sum, Min, Max, Avg,
    RowNumber, Rank, Over, Partition, Rows, Between, Unbounded, Preceding, Following, Current,
    Row, Asc, Desc, And, Or, Is, Join, Inner, Left, Right,
    On, As, Int, Text, Float, Bool, Pk, Date, DateTime, Str,
    Hash, Not, Begin, Commit, Rollback, Explain, Alter, Add, Drop, Modify,
    Column, Truncate, Null, True, False,
    // Payload tokens.
    Identifier, IntegerLiteral, FloatLiteral, StringLiteral,
    // Punctuation.
    Comma, Semicolon, LeftParen, RightParen, Asterisk, Minus, Dot, Question,
    Equals, LessThan, GreaterThan, LessEqual, GreaterEqual, NotEqual,
    Eof,
};

// The variant name alone: "Select", "Identifier", "Eof".
std::string_view token_kind_name(TokenKind kind) noexcept;

struct Token {
    TokenKind kind = TokenKind::Eof;
    std::int64_t int_value = 0;  // IntegerLiteral
    double float_value = 0.0;    // FloatLiteral
    std::string text;            // Identifier, StringLiteral

    static Token of(TokenKind k) { return Token{k, 0, 0.0, {}}; }
    static Token identifier(std::string s) { return Token{TokenKind::Identifier, 0, 0.0, std::move(s)}; }
    static Token string(std::string s) { return Token{TokenKind::StringLiteral, 0, 0.0, std::move(s)}; }
    static Token integer(std::int64_t v) { return Token{TokenKind::IntegerLiteral, v, 0.0, {}}; }
    static Token real(double v) { return Token{TokenKind::FloatLiteral, 0, v, {}}; }

    bool is(TokenKind k) const noexcept { return kind == k; }

    // Same variant and, for payload tokens, the same payload (floats by numeric equality).
    bool operator==(const Token& other) const noexcept;

    // Debug form used in parse errors: `Comma`, `Identifier("x")`, `IntegerLiteral(5)`,
    // `FloatLiteral(2.5)`.
    std::string debug() const;
    void debug_to(std::string& out) const;
};

// The whole token array of one text, always ending with Eof. Fails with a Parse error.
Result<std::vector<Token>> tokenize(std::string_view text);

}  // namespace quorlix
