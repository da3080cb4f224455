/*
 * Reduces a table's columns, in order, to one running 64-bit hash and later recomputes that hash
 * to detect a changed layout. The stored map and the later check both go through
 * schema_fingerprint, so changing which bytes it feeds, or their order, makes fingerprints already
 * saved in logs mismatch unchanged tables.
 */
#include "shadow/fingerprint.h"

#include <fmt/format.h>

#include <set>
#include <string_view>

namespace quorlix {

namespace {

constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

// The cast keeps bytes of 0x80 and above from sign-extending where char is signed, which would
// make the hash depend on the platform.
void feed(std::uint64_t& h, std::string_view bytes) noexcept {
    for (const char c : bytes) {
        h ^= static_cast<std::uint8_t>(c);
        h *= FNV_PRIME;
    }
}

void feed_byte(std::uint64_t& h, std::uint8_t b) noexcept {
    h ^= b;
    h *= FNV_PRIME;
}

}  // namespace

std::uint64_t schema_fingerprint(const std::vector<Column>& columns) noexcept {
    std::uint64_t h = FNV_OFFSET_BASIS;
    for (const Column& c : columns) {
        feed(h, c.name);
        // 0xFF never occurs in valid UTF-8, so it marks where a field ends: without it, name "ab"
        // with type "c" would feed the same bytes as "a" with "bc".
        feed_byte(h, 0xFF);
        feed(h, c.data_type.debug());
        feed_byte(h, 0xFF);
        // A Pk column never accepts NULL, whatever its flag says.
        const bool nullable = c.nullable && c.data_type.kind != DataType::Kind::Pk;
        feed_byte(h, nullable ? 1 : 0);
        feed_byte(h, 0xFF);
    }
    return h;
}

FingerprintMap table_fingerprints(const std::map<std::string, Table, std::less<>>& tables) {
    FingerprintMap out;
    for (const auto& [name, table] : tables) out.emplace(name, schema_fingerprint(table.columns));
    return out;
}

Result<void> check_schema_divergence(const std::map<std::string, Table, std::less<>>& tables,
                                     const FingerprintMap& fingerprints, const std::vector<ShadowOp>& ops) {
    // The set hashes a table once however many ops name it.
    std::set<std::string_view> names;
    for (const ShadowOp& op : ops) names.insert(op.table());
    for (const std::string_view name : names) {
        const auto fp = fingerprints.find(name);
        const auto table = tables.find(name);
        if (fp == fingerprints.end() || table == tables.end()) continue;
        if (schema_fingerprint(table->second.columns) != fp->second) {
            return std::unexpected(Error::execution(fmt::format(
                "schema divergence on '{}': the shadow was written against a different schema "
                "(columns/types changed on main since the snapshot)",
                name)));
        }
    }
    return {};
}

}  // namespace quorlix
