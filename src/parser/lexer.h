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

// A token refers to the text it was read from, which must outlive it: an identifier or string
// literal is a slice of that text (a string literal's without its outer quotes, and with any
// doubled quote still doubled until `text()` takes it back to one). Nothing is copied or
// allocated while a text is lexed, and a token is 24 bytes.
struct Token {
    TokenKind kind = TokenKind::Eof;
    bool doubled_quotes = false;  // a StringLiteral whose slice still holds '' pairs
    std::size_t len = 0;          // bytes of the slice
    union {
        // IntegerLiteral: the digits' value, never negative except for 9223372036854775808
        // written right after a `-`, which holds the smallest integer (the parser's negation of
        // it gives it back).
        std::int64_t int_value = 0;
        double float_value;          // FloatLiteral
        const char* slice;           // Identifier, StringLiteral
    };

    static Token of(TokenKind k) noexcept {
        Token t;
        t.kind = k;
        return t;
    }
    // `s` is kept by reference: it must outlive the token.
    static Token sliced(TokenKind k, std::string_view s, bool doubled = false) noexcept {
        Token t;
        t.kind = k;
        t.doubled_quotes = doubled;
        t.len = s.size();
        t.slice = s.data();
        return t;
    }
    static Token identifier(std::string_view s) noexcept { return sliced(TokenKind::Identifier, s); }
    static Token string(std::string_view s) noexcept { return sliced(TokenKind::StringLiteral, s); }
    static Token integer(std::int64_t v) noexcept {
        Token t = of(TokenKind::IntegerLiteral);
        t.int_value = v;
        return t;
    }
    static Token real(double v) noexcept {
        Token t = of(TokenKind::FloatLiteral);
        t.float_value = v;
        return t;
    }

    bool is(TokenKind k) const noexcept { return kind == k; }

    // The identifier's or string literal's value (a string literal's doubled quotes made
    // single); empty for other tokens.
    std::string text() const;
    // The identifier as written (empty for other tokens): a slice, no copy.
    std::string_view word() const noexcept {
        return kind == TokenKind::Identifier ? std::string_view(slice, len) : std::string_view();
    }

    // Same variant and, for payload tokens, the same payload (floats by numeric equality).
    bool operator==(const Token& other) const;

    // Debug form used in parse errors: `Comma`, `Identifier("x")`, `IntegerLiteral(5)`,
    // `FloatLiteral(2.5)`.
    std::string debug() const;
    void debug_to(std::string& out) const;
};
static_assert(sizeof(Token) == 24);

// The whole token array of one text, always ending with Eof. Fails with a Parse error. The
// tokens refer to `text` (see Token).
Result<std::vector<Token>> tokenize(std::string_view text);

}  // namespace quorlix
