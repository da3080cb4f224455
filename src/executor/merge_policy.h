// Merge-policy names as users write them, and ALTER TABLE ... SET MERGE POLICY.
//
// `parse_merge_policy` accepts "lww", "error", "field_merge" (also "field-merge" and
// "fieldmerge") and "manual", with Unicode white space at either end and ASCII letters in any
// case; everything else, the empty text included, is no policy. The statement stores the
// canonical text ("lww", "error", "field_merge", "manual") under the table's name in
// `Database::merge_policies`, or removes the entry for DEFAULT; writing the catalog is the
// driver's work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/database.h"
#include "engine/exec_result.h"  // MergePolicy, merge_policy_text

namespace quorlix {

// The policy a text names, or absent. Pure; allocates nothing that outlives the call.
std::optional<MergePolicy> parse_merge_policy(std::string_view text);

// SET MERGE POLICY on an existing table (the caller has checked that it exists): `policy` is the
// word as the statement carries it, absent for DEFAULT. Result `MergePolicySet`; Execution
// error "unknown merge policy '{}' (expected lww, error, field_merge, manual or DEFAULT)".
Result<ExecResult> set_merge_policy(Database& db, const std::string& table, const std::optional<std::string>& policy);

}  // namespace quorlix
