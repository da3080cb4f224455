// Byte scanners shared by the text fast paths (fast_insert.h, fast_select.h). They read ASCII
// bytes of a SQL text left to right and never look back more than one keyword; a scanner that
// does not match leaves the position where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "parser/ast.h"

namespace quorlix::fast_scan {

inline bool is_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_word(char c) noexcept { return is_letter(c) || is_digit(c) || c == '_'; }

struct Scanner {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const noexcept { return pos >= text.size(); }
    char peek() const noexcept { return at_end() ? '\0' : text[pos]; }
    bool take(char c) noexcept {
        if (at_end() || text[pos] != c) return false;
        ++pos;
        return true;
    }
    // Skips white space as `is_space` defines it; how many bytes were skipped.
    template <class IsSpace>
    std::size_t skip(IsSpace is_space) noexcept {
        const std::size_t start = pos;
        while (!at_end() && is_space(text[pos])) ++pos;
        return pos - start;
    }
};

// A name: a letter or "_", then word characters; case kept.
inline std::optional<std::string> scan_identifier(Scanner& s) {
    if (s.at_end() || !(is_letter(s.text[s.pos]) || s.text[s.pos] == '_')) return std::nullopt;
    const std::size_t start = s.pos;
    while (!s.at_end() && is_word(s.text[s.pos])) ++s.pos;
    return std::string(s.text.substr(start, s.pos - start));
}

// `word` (upper-case ASCII) in any case, followed by the end or a byte that is not a word
// character.
inline bool scan_keyword(Scanner& s, std::string_view word) noexcept {
    if (s.text.size() - s.pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = s.text[s.pos + i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return false;
    }
    const std::size_t after = s.pos + word.size();
    if (after < s.text.size() && is_word(s.text[after])) return false;
    s.pos = after;
    return true;
}

// name "." name with nothing between.
inline std::optional<ColumnRef> scan_qualified_column(Scanner& s) {
    const std::size_t start = s.pos;
    auto table = scan_identifier(s);
    if (table && s.take('.')) {
        if (auto column = scan_identifier(s)) return ColumnRef::qualified(std::move(*table), std::move(*column));
    }
    s.pos = start;
    return std::nullopt;
}

}  // namespace quorlix::fast_scan
