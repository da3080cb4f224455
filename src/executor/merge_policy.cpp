/*
 * Turns the policy word of a statement into an enum value and records it per table in the
 * database's in-memory map. The text is first stripped of white space at both ends, one UTF-8
 * sequence at a time, then compared with a fixed table of spellings. The setter stores the
 * canonical text of the match, so different spellings of one policy leave the same entry. An
 * unknown word returns an error before the map is touched.
 */
#include "executor/merge_policy.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quorlix {

namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    switch (c) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

// The code point a well-formed UTF-8 sequence of `len` bytes at `p` encodes; no checks beyond
// the continuation bytes, which is all white-space detection needs (every white-space code
// point has a unique encoding).
std::optional<char32_t> decode(std::string_view s, std::size_t at, std::size_t len) noexcept {
    if (at + len > s.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[at]);
    char32_t c = 0;
    switch (len) {
        case 1: return b0 < 0x80 ? std::optional<char32_t>(b0) : std::nullopt;
        case 2: c = b0 & 0x1F; break;
        case 3: c = b0 & 0x0F; break;
        case 4: c = b0 & 0x07; break;
        default: return std::nullopt;
    }
    // Each continuation byte adds six bits. For E3 80 80 the lead leaves 3, then 3 << 6 is 0xC0
    // and 0xC0 << 6 is 0x3000, the ideographic space.
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[at + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    return c;
}

// Gives 0 for a byte that cannot lead a sequence, such as a continuation byte. `decode` rejects
// length 0, so trimming stops there instead of removing nothing forever.
std::size_t sequence_length(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

std::string_view trim_white_space(std::string_view s) noexcept {
    while (!s.empty()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(s.front()));
        auto c = decode(s, 0, len);
        if (!c || !is_white_space(*c)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // The last sequence starts at the last byte that is not a continuation byte.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const std::size_t len = s.size() - start;
        // The lead must announce exactly the bytes found behind it. In 20 80 the scan stops at 20
        // with `len` 2, but 20 announces 1, so the stray byte stays and trimming ends.
        if (sequence_length(static_cast<unsigned char>(s[start])) != len) break;
        auto c = decode(s, start, len);
        if (!c || !is_white_space(*c)) break;
        s.remove_suffix(len);
    }
    return s;
}

struct Spelling {
    std::string_view text;
    MergePolicy policy;
};

// Entries must be in lower case: only the user's text is folded before the comparison.
constexpr std::array<Spelling, 6> kSpellings = {{
    {"lww", MergePolicy::Lww},
    {"error", MergePolicy::Error},
    {"field_merge", MergePolicy::FieldMerge},
    {"field-merge", MergePolicy::FieldMerge},
    {"fieldmerge", MergePolicy::FieldMerge},
    {"manual", MergePolicy::Manual},
}};

char lower_ascii_letter(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<MergePolicy> parse_merge_policy(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    if (t.empty()) return std::nullopt;
    for (const Spelling& s : kSpellings) {
        // Equal lengths keep `s.text[i]` in range below and rule out prefix matches.
        if (s.text.size() != t.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < t.size() && same; ++i) same = lower_ascii_letter(t[i]) == s.text[i];
        if (same) return s.policy;
    }
    return std::nullopt;
}

Result<ExecResult> set_merge_policy(Database& db, const std::string& table, const std::optional<std::string>& policy) {
    if (!policy) {
        // A table without an entry is already at the default, so DEFAULT succeeds there too.
        if (auto it = db.merge_policies.find(table); it != db.merge_policies.end()) db.merge_policies.erase(it);
        return ExecResult::MergePolicySet{table, std::nullopt};
    }
    auto parsed = parse_merge_policy(*policy);
    if (!parsed)
        return fail(Error::execution(fmt::format(
            "unknown merge policy '{}' (expected lww, error, field_merge, manual or DEFAULT)", *policy)));
    std::string canonical(merge_policy_text(*parsed));
    // The map gets a copy because the result takes the string itself afterwards.
    db.merge_policies.insert_or_assign(table, canonical);
    return ExecResult::MergePolicySet{table, std::move(canonical)};
}

}  // namespace quorlix
