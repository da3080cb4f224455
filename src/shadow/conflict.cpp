/*
 * Decides, row by row, whether a branch's net change can go onto the base as it stands now. Each
 * change is matched with its current base row, and three images (before the branch, after the
 * branch, base now) go through a decision table. A change that does not diverge goes straight into
 * the plan's accepted images; a diverged one becomes a conflict whose resolution comes from the
 * table's merge policy. Changes are taken in ascending key order, which both the base row finder
 * and the hinted inserts into the plan rely on for speed. The base is only read here.
 */
#include "shadow/conflict.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "executor/merge_policy.h"

namespace quorlix {

namespace {

// Equality is whatever `cmp` calls 0, value by value; rows of different widths are unequal before
// any value is compared.
bool rows_equal(const Row& a, const Row& b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].cmp(b[i]) != 0) return false;
    }
    return true;
}

// The pointer goes into the base's own table, so it holds only while that table's rows stay put.
// Null means the key has no base row now.
const Row* base_row(const Database& base, BaseRowFinder& rows, const RowKey& key) {
    const BaseRow* at = rows.find(key);
    if (at == nullptr) return nullptr;
    auto table = base.tables.find(key.first);
    if (table == base.tables.end() || at->position >= table->second.rows.size()) return nullptr;
    return &table->second.rows[at->position];
}

// The outcome of the decision table: a reason when the row diverged on both sides.
std::optional<ConflictReason::Kind> diverged(const BeforeImage& o, const std::optional<Row>& a, const Row* b) {
    using K = ConflictReason::Kind;
    if (a) {
        // With no base row, an earlier image proves that the base deleted the row meanwhile.
        // Without one the change goes through as a plain insert.
        if (!b) return o.is_row() ? std::optional(K::UpdateOnDeletedRow) : std::nullopt;
        if (rows_equal(*a, *b)) return std::nullopt;
        switch (o.kind) {
            case BeforeImage::Kind::Absent: return K::InsertOnExistingPk;
            // With no earlier image there is nothing to measure the base against, so the branch's
            // row is accepted.
            case BeforeImage::Kind::Unknown: return std::nullopt;
            case BeforeImage::Kind::Row: return rows_equal(o.row, *b) ? std::nullopt : std::optional(K::UpdateDiverged);
        }
        return std::nullopt;
    }
    // A delete conflicts only if the base still has the row and its values differ from the known
    // earlier image.
    if (!b || !o.is_row() || rows_equal(o.row, *b)) return std::nullopt;
    return K::DeleteDiverged;
}

// Column by column: a side that left a column alone yields to the other. Absent when some
// column changed on both sides to different values; their positions go to `clashes`.
std::optional<Row> merge_fields(const Row& o, const Row& a, const Row& b, std::vector<std::size_t>& clashes) {
    // The three rows must be equally wide, since `a` and `o` are indexed unchecked; the caller
    // tests this. With o = (1, 10, 20), a = (1, 11, 20) and b = (1, 10, 25), the second column
    // comes from `a` and the third from `b`, giving (1, 11, 25).
    Row merged;
    merged.reserve(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i].cmp(a[i]) == 0 || a[i].cmp(o[i]) == 0) {
            merged.push_back(b[i]);
        } else if (b[i].cmp(o[i]) == 0) {
            merged.push_back(a[i]);
        } else {
            // From here on `merged` lacks a column, but the loop runs on so that every clash is
            // reported.
            clashes.push_back(i);
        }
    }
    if (!clashes.empty()) return std::nullopt;
    return merged;
}

}  // namespace

std::string ConflictReason::display() const {
    switch (kind) {
        case Kind::UpdateDiverged: return "update diverged";
        case Kind::UpdateOnDeletedRow: return "update on deleted row";
        case Kind::DeleteDiverged: return "delete diverged";
        case Kind::InsertOnExistingPk: return "insert on existing pk";
        case Kind::SameColumnsEdited: return fmt::format("same columns edited on both sides: {}", fmt::join(columns, ", "));
    }
    return {};
}

std::string_view resolution_name(Resolution r) noexcept {
    switch (r) {
        case Resolution::Ours: return "Ours";
        case Resolution::Merged: return "Merged";
        case Resolution::Skipped: return "Skipped";
        case Resolution::Aborted: return "Aborted";
    }
    return "Aborted";
}

// An override for the table beats the policy stored in the base, and a stored text that yields no
// policy falls back to the default.
MergePolicy merge_policy_for(const Database& base, const std::string& table, const PolicyOverrides& overrides,
                             MergePolicy default_policy) {
    if (auto it = overrides.find(table); it != overrides.end()) return it->second;
    if (auto it = base.merge_policies.find(table); it != base.merge_policies.end()) {
        return parse_merge_policy(it->second).value_or(default_policy);
    }
    return default_policy;
}

namespace {

// One change into the plan. A `Key` and `Change` that are not const are taken: the accepted
// image and key are moved into the plan (the rare conflicts still copy theirs).
template <class Key, class Change>
void classify_change(MergePlan& plan, const Database& base, BaseRowFinder& base_rows, Key& key, Change& change,
                     const PolicyOverrides& overrides, MergePolicy default_policy) {
    const Row* b = base_row(base, base_rows, key);
    const auto reason = diverged(change.before, change.after, b);
    if (!reason) {
        // A const key means the caller keeps its change set, so the image is copied.
        if constexpr (std::is_const_v<Key>) {
            plan.accepted.emplace_hint(plan.accepted.end(), key, change.after);
        } else {
            plan.accepted.emplace_hint(plan.accepted.end(), std::move(key), std::move(change.after));
        }
        return;
    }
    // Starts as Aborted, so a policy branch that settles nothing leaves the conflict blocking the
    // commit. The key is copied here because it is still needed below.
    Conflict c{key.first,
               key.second,
               change.before.is_row() ? std::optional<Row>(change.before.row) : std::nullopt,
               b ? std::optional<Row>(*b) : std::nullopt,
               change.after,
               ConflictReason{*reason, {}},
               Resolution::Aborted};
    switch (merge_policy_for(base, key.first, overrides, default_policy)) {
        case MergePolicy::Lww:
            c.resolution = Resolution::Ours;
            // The branch's outcome wins whole; if it is a delete, the absent image is what gets
            // accepted.
            plan.accepted.emplace_hint(plan.accepted.end(), key, change.after);
            break;
        case MergePolicy::Error: break;
        case MergePolicy::FieldMerge: {
            // Merging by column needs all three images, so diverged deletes, updates of deleted
            // rows and inserts on an existing key stay Aborted under this policy.
            if (*reason != ConflictReason::Kind::UpdateDiverged || !c.before || !c.base || !c.shadow) break;
            const Row& o = *c.before;
            const Row& a = *c.shadow;
            const Row& bb = *c.base;
            if (o.size() != a.size() || a.size() != bb.size()) break;
            std::vector<std::size_t> clashes;
            if (auto merged = merge_fields(o, a, bb, clashes)) {
                c.resolution = Resolution::Merged;
                plan.accepted.emplace_hint(plan.accepted.end(), key, std::move(*merged));
            } else {
                // The lookup cannot miss: this reason arises only when a row was found in this
                // very table.
                const auto& columns = base.tables.find(key.first)->second.columns;
                c.reason.kind = ConflictReason::Kind::SameColumnsEdited;
                for (const std::size_t i : clashes) {
                    c.reason.columns.push_back(i < columns.size() ? columns[i].name : std::string());
                }
            }
            break;
        }
        case MergePolicy::Manual:
            c.resolution = Resolution::Skipped;
            // The key goes to `skipped` and not to `accepted`, so the base row keeps its values
            // and the commit can carry the row's ops over.
            plan.skipped.insert(key);
            break;
    }
    plan.conflicts.push_back(std::move(c));
}

}  // namespace

MergePlan classify_conflicts(const Database& base, const ChangeSet& set, const PolicyOverrides& overrides,
                             MergePolicy default_policy) {
    MergePlan plan;
    BaseRowFinder base_rows(set.base_keys);
    for (const auto& [key, change] : set.changes) {
        classify_change(plan, base, base_rows, key, change, overrides, default_policy);
    }
    return plan;
}

// Empties `set.changes` while the rest of the set stays intact, `base_keys` included, which the
// finder refers to throughout. Extracting a node gives a key that is not const and can be moved,
// and taking the first node each time keeps the ascending order.
MergePlan classify_conflicts_moving(const Database& base, ChangeSet& set, const PolicyOverrides& overrides,
                                    MergePolicy default_policy) {
    MergePlan plan;
    BaseRowFinder base_rows(set.base_keys);
    while (!set.changes.empty()) {
        auto node = set.changes.extract(set.changes.begin());
        classify_change(plan, base, base_rows, node.key(), node.mapped(), overrides, default_policy);
    }
    return plan;
}

// The pointers refer to elements of the argument, which must outlive the result and not be resized
// meanwhile.
std::vector<const Conflict*> aborted_conflicts(const std::vector<Conflict>& conflicts) {
    std::vector<const Conflict*> out;
    for (const Conflict& c : conflicts) {
        if (c.resolution == Resolution::Aborted) out.push_back(&c);
    }
    return out;
}

// For table "t" and pk "7" this gives, say, "t[7]: update diverged (Ours)".
std::string format_conflict(const Conflict& c) {
    return fmt::format("{}[{}]: {} ({})", c.table, c.pk, c.reason.display(), resolution_name(c.resolution));
}

std::string conflict_report(const std::vector<Conflict>& conflicts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
        if (i > 0) out += separator;
        out += format_conflict(conflicts[i]);
    }
    return out;
}

}  // namespace quorlix
