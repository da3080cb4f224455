// Conflict classification of a merge: each net change is compared with the ancestor image and
// the base's current row; a row changed on both sides is a conflict, resolved by its table's
// merge policy (the session's override, else the base's stored policy, else the session's
// default). Rows that are no conflict are accepted with the branch's image without consulting
// any policy. Classification cannot fail; it reads the base and changes nothing.
//
//   MergePlan plan = classify_conflicts(base, set, session.table_policies, session.default_policy);
//   if (!aborted_conflicts(plan.conflicts).empty()) ...   // the commit refuses the merge
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "engine/exec_result.h"  // MergePolicy
#include "shadow/change_set.h"
#include "value/types.h"

namespace quorlix {

struct ConflictReason {
    enum class Kind : std::uint8_t { UpdateDiverged, UpdateOnDeletedRow, DeleteDiverged, InsertOnExistingPk, SameColumnsEdited };
    Kind kind = Kind::UpdateDiverged;
    std::vector<std::string> columns;  // only for SameColumnsEdited, in column order

    // "update diverged", "update on deleted row", "delete diverged", "insert on existing pk",
    // "same columns edited on both sides: {}" (the names joined by ", ").
    std::string display() const;
};

enum class Resolution : std::uint8_t { Ours = 0, Merged = 1, Skipped = 2, Aborted = 3 };

// "Ours", "Merged", "Skipped", "Aborted".
std::string_view resolution_name(Resolution r) noexcept;

struct Conflict {
    std::string table;
    std::string pk;
    std::optional<Row> before;  // the ancestor, only when it was a row
    std::optional<Row> base;
    std::optional<Row> shadow;
    ConflictReason reason;
    Resolution resolution = Resolution::Aborted;
};

struct MergePlan {
    std::vector<Conflict> conflicts;                  // key order, every resolution
    std::map<RowKey, std::optional<Row>> accepted;    // absent image: delete the base row
    std::set<RowKey> skipped;                         // resolved Skipped (manual policy)
};

using PolicyOverrides = std::map<std::string, MergePolicy, std::less<>>;

// The session's override, else the base's stored policy, else the session's default.
MergePolicy merge_policy_for(const Database& base, const std::string& table, const PolicyOverrides& overrides,
                             MergePolicy default_policy);

MergePlan classify_conflicts(const Database& base, const ChangeSet& set, const PolicyOverrides& overrides,
                             MergePolicy default_policy);

// The same plan, with the accepted images and keys moved out of `set.changes` rather than
// copied; `set.changes` is left empty, the rest of the set as it was.
MergePlan classify_conflicts_moving(const Database& base, ChangeSet& set, const PolicyOverrides& overrides,
                                    MergePolicy default_policy);

// The conflicts resolved Aborted, in order.
std::vector<const Conflict*> aborted_conflicts(const std::vector<Conflict>& conflicts);

// "{table}[{pk}]: {reason} ({resolution})".
std::string format_conflict(const Conflict& c);

// Every conflict's line, joined by `separator` (none after the last).
std::string conflict_report(const std::vector<Conflict>& conflicts, std::string_view separator = "\n");

}  // namespace quorlix
