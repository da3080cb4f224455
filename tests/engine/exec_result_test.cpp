/*
 * Pins the exact spelling of the merge policies in both directions, and the shape of the
 * ExecResult variant: where alternatives sit and which of them name a table. The tests build
 * values directly and compare them, with no database or file involved.
 */
#include <gtest/gtest.h>

#include "engine/exec_result.h"

namespace quorlix {
namespace {

TEST(MergePolicyText, CanonicalTextsReadBackExactly) {
    const std::pair<MergePolicy, const char*> cases[] = {{MergePolicy::Lww, "lww"},
                                                         {MergePolicy::Error, "error"},
                                                         {MergePolicy::FieldMerge, "field_merge"},
                                                         {MergePolicy::Manual, "manual"}};
    for (auto [policy, text] : cases) {
        EXPECT_EQ(merge_policy_text(policy), text);
        EXPECT_EQ(merge_policy_from_text(text), policy);
    }
    // Reading a text is exact: another case, a hyphen for the underscore or a trailing space gives
    // no policy instead of a nearest match.
    for (const char* other : {"LWW", "field-merge", "", "lww ", "default"})
        EXPECT_FALSE(merge_policy_from_text(other)) << other;
}

TEST(ExecResultVariant, OrderAndTableNames) {
    // The variant order is part of the contract with the persist step and the C interface.
    EXPECT_EQ(ExecResult(ExecResult::TableCreated{"t"}).value.index(), 0u);
    EXPECT_EQ(ExecResult(ExecResult::Rows{}).value.index(), 9u);
    EXPECT_EQ(ExecResult(ExecResult::IndexDropped{"ix", "t"}).value.index(), 14u);
    // An alternative appended after index 14 would leave the index checks above passing; the size
    // check catches it.
    EXPECT_EQ(std::variant_size_v<ExecResult::Variant>, 15u);

    EXPECT_EQ(ExecResult(ExecResult::Inserted{"t", std::nullopt, 2, 5}).table(), "t");
    EXPECT_EQ(ExecResult(ExecResult::IndexDropped{"ix", "t"}).table(), "t");
    EXPECT_FALSE(ExecResult(ExecResult::IndexCreated{"ix"}).table());
    EXPECT_FALSE(ExecResult(ExecResult::TransactionCommitted{}).table());
    EXPECT_FALSE(ExecResult(ExecResult::Rows{}).table());

    ExecResult r = ExecResult::Deleted{"t", 3, 4};
    ASSERT_TRUE(r.is<ExecResult::Deleted>());
    EXPECT_EQ(r.get_if<ExecResult::Deleted>()->remaining, 4u);
    // Asking for an alternative that is not held gives a null pointer, not an exception.
    EXPECT_EQ(r.get_if<ExecResult::Updated>(), nullptr);
}

}  // namespace
}  // namespace quorlix
