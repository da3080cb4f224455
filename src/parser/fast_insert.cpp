/*
 * Reads a one-row INSERT in a single left-to-right pass and builds its `Statement` directly from
 * the literals. `try_fast_insert` drives one `Scanner` through the value helpers, which all
 * advance its shared position. Nothing is rewound, so the first mismatch abandons the whole
 * attempt. An empty result reports no error, only that the text was not taken here.
 */
#include "parser/fast_insert.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "parser/fast_scan.h"

namespace quorlix {

namespace {

using fast_scan::Scanner;

bool insert_space(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The longest run of digits with at most one dot, read as a float when it has the dot and as a
// signed 64-bit integer otherwise. Nothing when the run is empty or does not read exactly.
std::optional<Value> scan_number(Scanner& s, bool negative) {
    const std::size_t start = s.pos;
    bool point = false;
    while (!s.at_end()) {
        const char c = s.text[s.pos];
        if (fast_scan::is_digit(c)) {
            ++s.pos;
        } else if (c == '.' && !point) {
            point = true;
            ++s.pos;
        } else {
            break;
        }
    }
    // A second dot or an exponent letter ends the run. `1.2.3` stops after `1.2`, and the tuple
    // loop then rejects the leftover dot.
    const char* first = s.text.data() + start;
    const char* last = s.text.data() + s.pos;
    if (first == last) return std::nullopt;
    if (point) {
        double v = 0.0;
        const auto r = std::from_chars(first, last, v, std::chars_format::fixed);
        if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
        return Value::real(negative ? -v : v);
    }
    std::int64_t v = 0;
    const auto r = std::from_chars(first, last, v);
    // The sign is applied after reading, so negating `v` cannot overflow, but -9223372036854775808
    // yields nothing because its digits alone exceed the signed range.
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return Value::integer(negative ? -v : v);
}

// 'text' with each '' standing for one quote; nothing without the closing quote.
std::optional<Value> scan_string(Scanner& s) {
    ++s.pos;  // the opening quote
    std::string out;
    while (!s.at_end()) {
        const std::size_t quote = s.text.find('\'', s.pos);
        if (quote == std::string_view::npos) break;
        out.append(s.text.substr(s.pos, quote - s.pos));
        s.pos = quote + 1;
        // A second quote right after the first continues the text: `'it''s'` gathers `it`, then a
        // quote, then `s`.
        if (s.peek() != '\'') return Value::text(std::move(out));
        out.push_back('\'');
        ++s.pos;
    }
    return std::nullopt;
}

std::optional<Value> scan_value(Scanner& s) {
    const char c = s.peek();
    if (c == '\'') return scan_string(s);
    if (c == '-') {
        ++s.pos;
        // The digits must follow the minus directly; `- 5` gives an empty run and is declined.
        return scan_number(s, true);
    }
    if (fast_scan::is_digit(c)) return scan_number(s, false);
    if (!fast_scan::is_letter(c)) return std::nullopt;
    if (fast_scan::scan_keyword(s, "NULL")) return Value::null();
    if (fast_scan::scan_keyword(s, "TRUE")) return Value::boolean(true);
    if (fast_scan::scan_keyword(s, "FALSE")) return Value::boolean(false);
    return std::nullopt;
}

}  // namespace

std::optional<Statement> try_fast_insert(std::string_view sql) {
    Scanner s{sql};
    s.skip(insert_space);
    if (!fast_scan::scan_keyword(s, "INSERT") || s.skip(insert_space) == 0) return std::nullopt;
    if (!fast_scan::scan_keyword(s, "INTO") || s.skip(insert_space) == 0) return std::nullopt;
    auto table = fast_scan::scan_identifier(s);
    if (!table || s.skip(insert_space) == 0) return std::nullopt;
    if (!fast_scan::scan_keyword(s, "VALUES") || s.at_end()) return std::nullopt;
    s.skip(insert_space);
    if (!s.take('(')) return std::nullopt;

    Row row;
    for (;;) {
        s.skip(insert_space);
        auto value = scan_value(s);
        // A value is required after `(` and after each comma, so `()` and `(1,)` are declined.
        if (!value) return std::nullopt;
        row.push_back(std::move(*value));
        if (s.take(',')) continue;
        if (s.take(')')) break;
        return std::nullopt;
    }
    s.skip(insert_space);
    s.take(';');
    s.skip(insert_space);
    // Leftover text, such as a second tuple or ON CONFLICT, declines the statement instead of
    // being dropped.
    if (!s.at_end()) return std::nullopt;

    Statement::Insert insert;
    insert.table = std::move(*table);
    insert.rows.push_back(std::move(row));
    return Statement{std::move(insert)};
}

}  // namespace quorlix
