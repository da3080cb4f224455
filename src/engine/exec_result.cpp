/*
 * Finds the table a statement outcome names by testing each variant alternative at compile time,
 * and maps merge policies to and from their texts through one array.
 */
#include "engine/exec_result.h"

#include <array>

namespace quorlix {

std::optional<std::string_view> ExecResult::table() const noexcept {
    return std::visit(
        [](const auto& v) -> std::optional<std::string_view> {
            if constexpr (requires { v.table; }) {
                return std::string_view(v.table);
            } else {
                (void)v;
                return std::nullopt;
            }
        },
        value);
}

namespace {
// The order must match the MergePolicy enumerators, since both lookups use the position as the
// enum value: FieldMerge is 2 and gives "field_merge".
constexpr std::array<std::string_view, 4> kPolicyTexts = {"lww", "error", "field_merge", "manual"};
}

std::string_view merge_policy_text(MergePolicy policy) noexcept {
    return kPolicyTexts[static_cast<std::size_t>(policy)];
}

std::optional<MergePolicy> merge_policy_from_text(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kPolicyTexts.size(); ++i)
        if (kPolicyTexts[i] == text) return static_cast<MergePolicy>(i);
    return std::nullopt;
}

}  // namespace quorlix
