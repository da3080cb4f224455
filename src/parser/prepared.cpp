/*
 * Turns a statement's text into a PreparedStatement by one of two routes. The text is tokenized
 * once, and the tokens are first matched, read-only, against a one-row INSERT of placeholders.
 * When they do not fit, the same tokens go to the parser with placeholders allowed, so grammar
 * errors come from there alone.
 */
#include "parser/prepared.h"

#include <algorithm>

#include "parser/lexer.h"
#include "parser/parser.h"

namespace quorlix {

namespace {

using K = TokenKind;

// INSERT INTO name [(name {, name})] VALUES (? {, ?}) [;] Eof.
std::optional<PreparedStatement> try_fast_insert(const std::vector<Token>& tokens) {
    std::size_t pos = 0;
    auto at = [&](std::size_t i) -> const Token& {
        static const Token eof = Token::of(K::Eof);
        return i < tokens.size() ? tokens[i] : eof;
    };
    auto accept = [&](K k) {
        if (at(pos).kind != k) return false;
        ++pos;
        return true;
    };
    if (!accept(K::Insert) || !accept(K::Into)) return std::nullopt;
    const std::size_t table_pos = pos;
    if (!accept(K::Identifier)) return std::nullopt;
    // Positions are kept instead of names, so no string is built until the whole shape matches:
    // INSERT INTO t (a, b) VALUES (?, ?) gives table_pos 2, column_pos {4, 6} and n 2.
    std::optional<std::vector<std::size_t>> column_pos;
    if (accept(K::LeftParen)) {
        column_pos.emplace();
        do {
            column_pos->push_back(pos);
            if (!accept(K::Identifier)) return std::nullopt;
        } while (accept(K::Comma));
        if (!accept(K::RightParen)) return std::nullopt;
    }
    if (!accept(K::Values) || !accept(K::LeftParen)) return std::nullopt;
    std::uint64_t n = 0;
    do {
        if (!accept(K::Question)) return std::nullopt;
        ++n;
    } while (accept(K::Comma));
    if (!accept(K::RightParen)) return std::nullopt;
    accept(K::Semicolon);
    // A second row leaves a comma here, which sends a multi-row INSERT to the general route.
    if (at(pos).kind != K::Eof) return std::nullopt;

    PreparedStatement::FastInsert fast;
    fast.table = tokens[table_pos].text();
    if (column_pos) {
        fast.columns.emplace();
        fast.columns->reserve(column_pos->size());
        for (std::size_t p : *column_pos) fast.columns->push_back(tokens[p].text());
    }
    return PreparedStatement{std::move(fast), n};
}

}  // namespace

Result<PreparedStatement> prepare(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) return fail(std::move(tokens.error()));
    if (auto fast = try_fast_insert(*tokens)) return std::move(*fast);

    // Counted before parsing, because the parser moves payloads out of these tokens as it consumes
    // them.
    const auto count = static_cast<std::uint64_t>(
        std::count_if(tokens->begin(), tokens->end(), [](const Token& t) { return t.is(K::Question); }));
    Parser parser(*tokens, true);
    auto st = parser.parse_statement();
    if (!st) return fail(std::move(st.error()));
    return PreparedStatement{PreparedStatement::General{std::move(*st)}, count};
}

}  // namespace quorlix
