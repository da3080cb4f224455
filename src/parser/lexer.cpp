/*
 * Turns a SQL text into a token array in one pass from left to right, stopping at the first error.
 * The main loop skips blanks and `--` comments, then chooses by the next byte: punctuation is
 * handled in place, while numbers, strings and words go to helpers that advance the shared
 * position past what they read. Words are looked up as keywords before they count as identifiers.
 * Names and strings stay slices of the input, so doubled quotes are resolved later, when a token's
 * value is asked for.
 */
#include "parser/lexer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace quorlix {

namespace {

// Indexed by the numeric value of TokenKind, so the entries must stand in the order of the enum.
constexpr std::string_view kKindNames[] = {
    "Select", "Distinct", "Conflict", "Do", "Nothing", "From", "Insert", "Into", "Values", "Create",
    "Table", "Index", "Unique", "Default", "Today", "Where", "Group", "Exists", "In", "Update",
    "Delete", "Set", "Order", "By", "Limit", "Count", "Sum", "Min", "Max", "Avg",
    "RowNumber", "Rank", "Over", "Partition", "Rows", "Between", "Unbounded", "Preceding", "Following", "Current",
    "Row", "Asc", "Desc", "And", "Or", "Is", "Join", "Inner", "Left", "Right",
    "On", "As", "Int", "Text", "Float", "Bool", "Pk", "Date", "DateTime", "Str",
    "Hash", "Not", "Begin", "Commit", "Rollback", "Explain", "Alter", "Add", "Drop", "Modify",
    "Column", "Truncate", "Null", "True", "False",
    "Identifier", "IntegerLiteral", "FloatLiteral", "StringLiteral",
    "Comma", "Semicolon", "LeftParen", "RightParen", "Asterisk", "Minus", "Dot", "Question",
    "Equals", "LessThan", "GreaterThan", "LessEqual", "GreaterEqual", "NotEqual",
    "Eof",
};
// Catches a name missing or added, but not two names in the wrong order: that would compile and
// print the wrong word in parse errors.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(TokenKind::Eof) + 1);

// `word` must be in upper case, because the lookup raises the input to upper case and compares
// bytes.
struct Keyword {
    const char* word;
    TokenKind kind;
};

using K = TokenKind;

// Grouped by length so that a word is compared only with keywords of its own size.
constexpr Keyword kLen2[] = {{"DO", K::Do}, {"IN", K::In}, {"BY", K::By}, {"OR", K::Or},
                             {"IS", K::Is}, {"ON", K::On}, {"AS", K::As}, {"PK", K::Pk}};
constexpr Keyword kLen3[] = {{"ROW", K::Row}, {"ASC", K::Asc}, {"AND", K::And}, {"INT", K::Int},
                             {"NOT", K::Not}, {"ADD", K::Add}, {"SUM", K::Sum}, {"MIN", K::Min},
                             {"MAX", K::Max}, {"AVG", K::Avg}, {"SET", K::Set}};
// Several spellings may share one kind: REAL here, FLOAT and DOUBLE in the other groups all give
// Float, so the parser handles one token for the three.
constexpr Keyword kLen4[] = {{"INTO", K::Into}, {"DROP", K::Drop}, {"FROM", K::From}, {"DESC", K::Desc},
                             {"JOIN", K::Join}, {"LEFT", K::Left}, {"TEXT", K::Text}, {"BOOL", K::Bool},
                             {"DATE", K::Date}, {"HASH", K::Hash}, {"NULL", K::Null}, {"TRUE", K::True},
                             {"OVER", K::Over}, {"RANK", K::Rank}, {"ROWS", K::Rows}, {"REAL", K::Float}};
constexpr Keyword kLen5[] = {{"TABLE", K::Table}, {"INDEX", K::Index}, {"WHERE", K::Where},
                             {"GROUP", K::Group}, {"ORDER", K::Order}, {"LIMIT", K::Limit},
                             {"COUNT", K::Count}, {"INNER", K::Inner}, {"RIGHT", K::Right},
                             {"FLOAT", K::Float}, {"BEGIN", K::Begin}, {"ALTER", K::Alter},
                             {"FALSE", K::False}, {"TODAY", K::Today}};
constexpr Keyword kLen6[] = {{"SELECT", K::Select}, {"INSERT", K::Insert}, {"VALUES", K::Values},
                             {"CREATE", K::Create}, {"UNIQUE", K::Unique}, {"EXISTS", K::Exists},
                             {"UPDATE", K::Update}, {"DELETE", K::Delete}, {"COMMIT", K::Commit},
                             {"MODIFY", K::Modify}, {"COLUMN", K::Column}, {"STRING", K::Str},
                             {"DOUBLE", K::Float}};
// INTEGER, VARCHAR and BOOLEAN are further spellings of INT, TEXT and BOOL. VARCHAR gives Text and
// not Str, so the parser reads no size after it.
constexpr Keyword kLen7[] = {{"NOTHING", K::Nothing}, {"DEFAULT", K::Default}, {"BETWEEN", K::Between},
                             {"CURRENT", K::Current}, {"INTEGER", K::Int},     {"VARCHAR", K::Text},
                             {"BOOLEAN", K::Bool},    {"EXPLAIN", K::Explain}};
constexpr Keyword kLen8[] = {{"DISTINCT", K::Distinct}, {"CONFLICT", K::Conflict}, {"DATETIME", K::DateTime},
                             {"ROLLBACK", K::Rollback}, {"TRUNCATE", K::Truncate}};
constexpr Keyword kLen9[] = {{"PARTITION", K::Partition}, {"UNBOUNDED", K::Unbounded},
                             {"PRECEDING", K::Preceding}, {"FOLLOWING", K::Following}};
constexpr Keyword kLen10[] = {{"ROW_NUMBER", K::RowNumber}};

// Compares exactly `len` bytes with each entry, so every word of the group must have that length:
// a shorter one would be read past its end, and a longer one could match on its prefix. `out` is
// written only on a match.
template <std::size_t N>
bool find_in(const Keyword (&group)[N], const char* upper, std::size_t len, TokenKind& out) noexcept {
    for (const Keyword& k : group) {
        if (std::memcmp(k.word, upper, len) == 0) {
            out = k.kind;
            return true;
        }
    }
    return false;
}

// Keyword of a word, matched without regard to ASCII letter case; false for identifiers.
bool keyword_of(std::string_view word, TokenKind& out) noexcept {
    const std::size_t len = word.size();
    // No keyword is shorter than 2 or longer than 10 bytes. The check also keeps the loop below
    // inside `upper`, so a longer keyword needs a larger buffer, a new limit and a group of its
    // own.
    if (len < 2 || len > 10) return false;
    char upper[10];
    for (std::size_t i = 0; i < len; ++i) upper[i] = ascii_upper(word[i]);
    switch (len) {
        case 2: return find_in(kLen2, upper, len, out);
        case 3: return find_in(kLen3, upper, len, out);
        case 4: return find_in(kLen4, upper, len, out);
        case 5: return find_in(kLen5, upper, len, out);
        case 6: return find_in(kLen6, upper, len, out);
        case 7: return find_in(kLen7, upper, len, out);
        case 8: return find_in(kLen8, upper, len, out);
        case 9: return find_in(kLen9, upper, len, out);
        // Only length 10 can arrive here, since the check above has turned away everything outside
        // 2 to 10.
        default: return find_in(kLen10, upper, len, out);
    }
}

// Vertical tab is deliberately absent: it is not white space in this dialect.
constexpr bool is_blank(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// A digit may continue a word but not start one: `a1` is one identifier, while `1a` is the integer
// 1 followed by the identifier `a`.
constexpr bool is_word_start(unsigned char c) noexcept { return ascii_is_alpha(char(c)) || c == '_'; }
constexpr bool is_word_char(unsigned char c) noexcept {
    return ascii_is_alpha(char(c)) || ascii_is_digit(char(c)) || c == '_';
}

// The byte shown as the character with the same code, UTF-8 encoded so the message stays
// valid text even for bytes of 0x80 and above.
Error unexpected_character(unsigned char c) {
    std::string msg = "unexpected character: '";
    if (c < 0x80) {
        msg += static_cast<char>(c);
    } else {
        // Two-byte UTF-8: the top two bits go into the lead byte and the low six into the second.
        // Byte 0xE9 becomes 0xC3 0xA9. A multi-byte character of the input is therefore reported
        // by its first byte alone, not as the character the user typed.
        msg += static_cast<char>(0xC0 | (c >> 6));
        msg += static_cast<char>(0x80 | (c & 0x3F));
    }
    msg += '\'';
    return Error::parse(std::move(msg));
}

// `after_minus`: a `-` stands directly before the digits, so they may be the magnitude of the
// smallest integer, whose positive counterpart no integer holds.
Result<Token> lex_number(std::string_view text, std::size_t& pos, bool after_minus) {
    const std::size_t start = pos;
    bool point = false;
    // Takes digits and at most one point; the rest is left for the next token. `1.2.3` gives the
    // float 1.2, a Dot and the integer 3, and `1e5` gives the integer 1 and the identifier `e5`,
    // as there is no exponent form.
    while (pos < text.size()) {
        const char c = text[pos];
        if (ascii_is_digit(c)) {
            ++pos;
        } else if (c == '.' && !point) {
            point = true;
            ++pos;
        } else {
            break;
        }
    }
    const char* first = text.data() + start;
    const char* last = text.data() + pos;
    if (!point) {
        std::int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc::result_out_of_range) {
            // The token holds the smallest integer itself: negating it, as the parser does
            // after a minus, gives it back.
            std::uint64_t magnitude = 0;
            // The second reading, as unsigned, tells 9223372036854775808 (2 to the power 63) from
            // larger numbers. It can itself run out of range, so its error code is checked before
            // the magnitude is trusted.
            const auto u = std::from_chars(first, last, magnitude);
            constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
            if (after_minus && u.ec == std::errc() && u.ptr == last && magnitude == kMinMagnitude)
                return Token::integer(std::numeric_limits<std::int64_t>::min());
            return fail(Error::parse("invalid integer: number too large to fit in target type"));
        }
        if (r.ec != std::errc() || r.ptr != last) return fail(Error::parse("invalid integer: invalid digit found in string"));
        return Token::integer(v);
    }
    double v = 0.0;
    // The point decides the type, not the size: a huge number without a point is an invalid
    // integer, while the same digits with `.0` come here and may become infinity.
    const auto r = std::from_chars(first, last, v, std::chars_format::fixed);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched here. Without an exponent only two shapes
        // can be out of range: a huge integer part (overflow) or a long run of zeros after
        // the point (underflow).
        bool nonzero_int_part = false;
        // Looks only at the digits before the point. A 1 with 400 zeros and `.0` has a nonzero
        // digit there and gives infinity; `0.` with 400 zeros and a 1 has none and gives 0.0.
        for (const char* p = first; p < last && *p != '.'; ++p) {
            if (*p != '0') {
                nonzero_int_part = true;
                break;
            }
        }
        v = nonzero_int_part ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
        return fail(Error::parse("invalid float: invalid float literal"));
    }
    return Token::real(v);
}

// A string literal's value: its slice with each doubled quote made single.
std::string undouble_quotes(std::string_view slice) {
    std::string value;
    value.reserve(slice.size());
    for (std::size_t i = 0; i < slice.size(); ++i) {
        value += slice[i];
        // Relies on each quote in the slice being the first of a pair, which lex_string ensures.
        // For `it''s` the quote at index 2 is copied, index 3 is skipped and the loop goes on at
        // `s`.
        if (slice[i] == '\'') ++i;  // the second quote of a pair
    }
    return value;
}

// Leaves `pos` just past the closing quote. For `'it''s'` the search starts at 1, finds the pair
// at 3 and 4, goes on from 5 and ends at the quote at 6. The slice is then the 5 bytes `it''s`,
// and `pos` is 7.
Result<Token> lex_string(std::string_view text, std::size_t& pos) {
    // pos is just past the opening quote.
    const std::size_t start = pos;
    // Recorded so that a string without pairs, the common case, can be used as it stands, with no
    // unescaping pass.
    bool doubled = false;
    for (;;) {
        const std::size_t q = text.find('\'', pos);
        // Also reached when the last quote belongs to a pair: `'abc''` is still open at the end of
        // the text.
        if (q == std::string_view::npos) return fail(Error::parse("unterminated string"));
        if (q + 1 < text.size() && text[q + 1] == '\'') {
            doubled = true;
            pos = q + 2;
            continue;
        }
        pos = q + 1;
        break;
    }
    const std::string_view slice = text.substr(start, pos - 1 - start);
    // The error names a byte offset of the value, which a doubled quote shifts.
    const auto err = doubled ? utf8_error(undouble_quotes(slice)) : utf8_error(slice);
    if (err) return fail(Error::parse(fmt::format("invalid UTF-8 in string literal: {}", *err)));
    return Token::sliced(K::StringLiteral, slice, doubled);
}

}  // namespace

// `kind` must be one of the enumerators, since the index is not checked.
std::string_view token_kind_name(TokenKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string Token::text() const {
    // The kind is tested first because the payload is a union: for a number, the bytes of `slice`
    // hold the number and not a pointer.
    if (kind != TokenKind::Identifier && kind != TokenKind::StringLiteral) return {};
    const std::string_view s(slice, len);
    return doubled_quotes ? undouble_quotes(s) : std::string(s);
}

// The kinds are compared first, so both sides are known to hold the same union member before it is
// read.
bool Token::operator==(const Token& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case TokenKind::Identifier: return word() == other.word();
        // Compared by value and not by slice: a lexed `it''s` equals a token made from `it's`,
        // although their lengths and flags differ.
        case TokenKind::StringLiteral: return text() == other.text();
        case TokenKind::IntegerLiteral: return int_value == other.int_value;
        case TokenKind::FloatLiteral: return float_value == other.float_value;
        default: return true;
    }
}

void Token::debug_to(std::string& out) const {
    out += token_kind_name(kind);
    // The payload is written exactly as the matching value's debug text, minus its kind name.
    switch (kind) {
        case TokenKind::Identifier:
        case TokenKind::StringLiteral: {
            // Borrows the quoting and escaping of Value, then cuts the leading `Text`: `Text("x")`
            // leaves `("x")` to follow the token's own name. A change to that prefix in Value's
            // debug form must be matched by the offset here, and likewise for `Float` below.
            const std::string v = Value::text(text()).debug();
            out.append(v, 4, std::string::npos);  // after "Text"
            break;
        }
        case TokenKind::IntegerLiteral: {
            // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the
            // conversion cannot run out of room.
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, int_value);
            out += '(';
            out.append(buf, r.ptr);
            out += ')';
            break;
        }
        case TokenKind::FloatLiteral: {
            const std::string v = Value::real(float_value).debug();
            out.append(v, 5, std::string::npos);  // after "Float"
            break;
        }
        default: break;
    }
}

std::string Token::debug() const {
    std::string s;
    debug_to(s);
    return s;
}

Result<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    // Tokens average a few bytes of text each (a row of a long INSERT about four): reserving
    // from the length spares a large text the copies of a growing array.
    tokens.reserve(text.size() / 4 + 2);
    const std::size_t n = text.size();
    std::size_t pos = 0;
    for (;;) {
        while (pos < n && is_blank(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos >= n) break;
        const char c = text[pos];
        // Tested before the single `-` below, otherwise a comment would come out as two Minus
        // tokens. It applies right after a number as well: in `5--3` everything from the dashes on
        // is a comment.
        if (c == '-' && pos + 1 < n && text[pos + 1] == '-') {
            const std::size_t nl = text.find('\n', pos + 2);
            // Stops on the newline itself, which the blank loop then skips. A comment on the last
            // line runs to the end of the text.
            pos = nl == std::string_view::npos ? n : nl;
            continue;
        }
        const auto uc = static_cast<unsigned char>(c);
        // `continue` in these cases restarts the outer loop for the next token; only the default
        // case leaves the switch, for the tests on digits and words below.
        switch (c) {
            case '(': tokens.push_back(Token::of(K::LeftParen)); ++pos; continue;
            case ')': tokens.push_back(Token::of(K::RightParen)); ++pos; continue;
            case '*': tokens.push_back(Token::of(K::Asterisk)); ++pos; continue;
            case ',': tokens.push_back(Token::of(K::Comma)); ++pos; continue;
            case '.': tokens.push_back(Token::of(K::Dot)); ++pos; continue;
            case ';': tokens.push_back(Token::of(K::Semicolon)); ++pos; continue;
            case '=': tokens.push_back(Token::of(K::Equals)); ++pos; continue;
            case '?': tokens.push_back(Token::of(K::Question)); ++pos; continue;
            case '-': tokens.push_back(Token::of(K::Minus)); ++pos; continue;
            // The longer operators are tried first, so that `<=` does not become LessThan and
            // Equals. `<>` and `!=` give the same NotEqual token.
            case '<':
                if (pos + 1 < n && text[pos + 1] == '=') {
                    tokens.push_back(Token::of(K::LessEqual));
                    pos += 2;
                } else if (pos + 1 < n && text[pos + 1] == '>') {
                    tokens.push_back(Token::of(K::NotEqual));
                    pos += 2;
                } else {
                    tokens.push_back(Token::of(K::LessThan));
                    ++pos;
                }
                continue;
            case '>':
                if (pos + 1 < n && text[pos + 1] == '=') {
                    tokens.push_back(Token::of(K::GreaterEqual));
                    pos += 2;
                } else {
                    tokens.push_back(Token::of(K::GreaterThan));
                    ++pos;
                }
                continue;
            case '!':
                if (pos + 1 < n && text[pos + 1] == '=') {
                    tokens.push_back(Token::of(K::NotEqual));
                    pos += 2;
                    continue;
                }
                return fail(unexpected_character(uc));
            case '\'': {
                ++pos;
                auto t = lex_string(text, pos);
                if (!t) return fail(std::move(t.error()));
                tokens.push_back(std::move(*t));
                continue;
            }
            default: break;
        }
        if (ascii_is_digit(c)) {
            // Only a `-` touching the digits counts. `- 9223372036854775808`, with a space, is
            // refused as too large, whereas smaller numbers are negated by the parser with or
            // without the space.
            const bool after_minus = pos > 0 && text[pos - 1] == '-' && !tokens.empty() && tokens.back().is(K::Minus);
            auto t = lex_number(text, pos, after_minus);
            if (!t) return fail(std::move(t.error()));
            tokens.push_back(std::move(*t));
            continue;
        }
        if (is_word_start(uc)) {
            const std::size_t start = pos;
            while (pos < n && is_word_char(static_cast<unsigned char>(text[pos]))) ++pos;
            const std::string_view word = text.substr(start, pos - start);
            TokenKind kw;
            // `kw` has no value until keyword_of returns true. A keyword token keeps no slice, so
            // its spelling is gone and the parser cannot take it as a name.
            if (keyword_of(word, kw)) tokens.push_back(Token::of(kw));
            else tokens.push_back(Token::identifier(word));
            continue;
        }
        return fail(unexpected_character(uc));
    }
    // Appended even for an empty text, so the parser finds an end marker in every array.
    tokens.push_back(Token::of(K::Eof));
    return tokens;
}

}  // namespace quorlix
