// The carry-over file of a merge: every logged op of a row the manual policy left for the host
// (resolved Skipped), in log order, written beside the shadow log as "{stem}.dvkc" in the shadow
// log format without commit frames. The library writes it and never reads it back.
//
//   auto carried = skipped_ops(ops, set.pk_columns, plan.skipped);
//   if (!carried.empty()) auto path = write_carry_over_file(writer.path(), carried, file.fingerprints);
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shadow/change_set.h"
#include "shadow/shadow_log.h"

namespace quorlix {

// The ops of skipped rows, in file order; ops of tables without a Pk column never. The
// pointers refer into `ops`.
std::vector<const ShadowOp*> skipped_ops(const std::vector<ShadowOp>& ops,
                                         const std::map<std::string, std::optional<std::size_t>>& pk_columns,
                                         const std::set<RowKey>& skipped);

// The stem of a shadow log's path: its file name without the last extension ("feature-1.2.dvkb"
// gives "feature-1.2"; ".x" stays ".x"), invalid UTF-8 replaced; "shadow" when the path ends in
// no plain file name.
std::string carry_over_stem(std::string_view shadow_path);
// The shadow log's path with its file name replaced by "{stem}.dvkc".
std::string carry_over_path(std::string_view shadow_path);

// Replaces any file at `carry_over_path(shadow_path)` with a version 3 log (identity: the stem;
// the given fingerprints) holding one frame per op, synced. Returns its path. Storage errors of
// the shadow log ("shadow dir '{}': {}", "shadow '{}': {}", "shadow header write: {}",
// "shadow append: {}", "shadow fsync: {}"); what was written stays.
Result<std::string> write_carry_over_file(std::string_view shadow_path, const std::vector<const ShadowOp*>& ops,
                                          const FingerprintMap& fingerprints);

}  // namespace quorlix
