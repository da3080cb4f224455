#include "ffi/params.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ffi/handle.h"

namespace quorlix {

namespace {

// The length of the Unicode White_Space character starting at `s[i]`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(0);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && left >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && left >= 3) {
        if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;                                   // U+2000..U+200A, U+2028, U+2029, U+202F
        if (b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    }
    if (c == 0xE3 && left >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The length of the white-space character ending just before `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (white_space_at(s, end - len) == len) return len;
    }
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = white_space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t n = white_space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// "{reason} at line {L} column {C}" from the JSON reader's exception: its reason without the
// reader's own position prefix, and the position recounted in bytes of `text`.
std::string parse_failure(const nlohmann::json::parse_error& e, std::string_view text) {
    std::string_view what = e.what();
    if (const std::size_t at = what.find("column "); at != std::string_view::npos) {
        if (const std::size_t colon = what.find(": ", at); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    // `byte` is the 1-based position of the offending byte (one past the end at the end).
    const std::size_t upto = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < upto; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    // The reader quotes the bytes it stopped at, which may cut a UTF-8 sequence in two.
    return fmt::format("params must be a JSON array: {} at line {} column {}", utf8_lossy(what), line, column);
}

}  // namespace

std::expected<std::vector<Value>, std::string> parse_json_params(const char* text) {
    std::vector<Value> params;
    if (!valid_c_text(text)) return params;
    const std::string_view trimmed = trim_white_space(std::string_view(text, std::strlen(text)));
    if (trimmed.empty()) return params;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(trimmed);
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(parse_failure(e, trimmed));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("params must be a JSON array: {}", utf8_lossy(e.what())));
    }
    if (!doc.is_array()) return std::unexpected(std::string("params must be a JSON array"));
    params.reserve(doc.size());
    for (const nlohmann::json& e : doc) {
        switch (e.type()) {
            case nlohmann::json::value_t::null: params.push_back(Value::null()); break;
            case nlohmann::json::value_t::boolean: params.push_back(Value::boolean(e.get<bool>())); break;
            case nlohmann::json::value_t::number_integer: params.push_back(Value::integer(e.get<std::int64_t>())); break;
            case nlohmann::json::value_t::number_unsigned: {
                const auto u = e.get<std::uint64_t>();
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    params.push_back(Value::integer(static_cast<std::int64_t>(u)));
                else
                    params.push_back(Value::real(static_cast<double>(u)));
                break;
            }
            case nlohmann::json::value_t::number_float: params.push_back(Value::real(e.get<double>())); break;
            case nlohmann::json::value_t::string: params.push_back(Value::text(e.get<std::string>())); break;
            default: return std::unexpected(fmt::format("unsupported param (only scalars): {}", e.dump()));
        }
    }
    return params;
}

}  // namespace quorlix
