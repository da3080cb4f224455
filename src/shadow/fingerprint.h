// Schema fingerprints: a 64-bit FNV-1a digest of a table's column layout (names, types,
// nullability; not defaults, salts, indexes or rows), stored in a shadow log's header when it is
// created and compared with the base before a log is replayed onto a reopened branch or merged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/database.h"
#include "shadow/shadow_log.h"
#include "value/types.h"

namespace quorlix {

inline constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;

std::uint64_t schema_fingerprint(const std::vector<Column>& columns) noexcept;

// The fingerprints of every table, for a new log's header.
FingerprintMap table_fingerprints(const std::map<std::string, Table, std::less<>>& tables);

// Compares the header's fingerprints with the base's tables for every table the ops name, in
// byte order of names; a table missing on either side is skipped. Execution "schema divergence
// on '{}': the shadow was written against a different schema (columns/types changed on main
// since the snapshot)".
Result<void> check_schema_divergence(const std::map<std::string, Table, std::less<>>& tables,
                                     const FingerprintMap& fingerprints, const std::vector<ShadowOp>& ops);

}  // namespace quorlix
