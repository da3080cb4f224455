/*
 * Builds a one-table base in memory, turns branch operations into a change set, classifies that
 * set against the base and checks the resulting plan. plan_for carries the whole path, so a test
 * supplies base rows, operations and a policy, then reads the plan's accepted, skipped and
 * conflicts. The outcome for a row depends on three images: the ancestor carried by the operation,
 * the branch's new row, and what the base holds now. A conflict is recorded even when a policy
 * settles it, so tests check both the conflict's resolution and the accepted map.
 */
#include "shadow/conflict.h"

#include <gtest/gtest.h>

#include "support/query_sql.h"
#include "support/statements.h"

namespace quorlix {
namespace {

using testing::int_col;
using testing::pk_col;
using testing::text_col;

Value I(std::int64_t v) { return Value::integer(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

ShadowOp ins(Row row) { return ShadowOp{ShadowOp::Insert{"t", std::move(row)}}; }
// The key travels apart from the row. A nullopt `before` means the operation carries no ancestor,
// so the classifier cannot tell whether the base moved.
ShadowOp upd(std::int64_t pk, std::optional<Row> before, Row row) {
    return ShadowOp{ShadowOp::Update{"t", I(pk), std::move(before), std::move(row)}};
}
ShadowOp del(std::int64_t pk, std::optional<Row> before) {
    return ShadowOp{ShadowOp::Delete{"t", I(pk), std::move(before)}};
}

// O, A and B share key 1 and n = 1 and differ only in name, so any two of them clash in exactly
// one column.
const Row O{I(1), T("a"), I(1)};   // the ancestor
const Row A{I(1), T("b"), I(1)};   // the branch's image
const Row B{I(1), T("c"), I(1)};   // a base that moved elsewhere

// A base holding `rows` in t (id PK, name TEXT, n INT), classified against `ops`.
MergePlan plan_for(std::vector<Row> rows, const std::vector<ShadowOp>& ops, MergePolicy policy = MergePolicy::Error,
                   const PolicyOverrides& overrides = {}, std::optional<std::string> stored = std::nullopt) {
    Database db = Database::new_();
    testing::make_table(db, "t", {pk_col("id"), text_col("name"), int_col("n")}, std::move(rows));
    // The stored policy goes in as raw text, which lets a test store a word that parses to no
    // policy.
    if (stored) db.merge_policies.insert_or_assign("t", *stored);
    auto set = build_change_set(db.tables, ops);
    EXPECT_TRUE(set) << set.error().display();
    return classify_conflicts(db, *set, overrides, policy);
}

TEST(ConflictTest, EachRowOfTheDecisionTable) {
    using K = ConflictReason::Kind;
    struct Case {
        const char* name;
        std::vector<Row> base;
        std::vector<ShadowOp> ops;
        // This field picks the branch of the loop below: with a kind set, one aborted conflict is
        // expected and `image` is not read.
        std::optional<K> conflict;       // else accepted with `image`
        // For an accepted row, nullopt is a real expectation: the plan must hold the key with no
        // row, which stands for a deletion.
        std::optional<Row> image;
    };
    // Its name differs from B's ("new" against "c"), so inserting it over B is a conflict, while
    // inserting it over itself is accepted.
    const Row ins_row{I(1), T("new"), I(1)};
    const std::vector<Case> cases = {
        {"updated on branch, deleted on base", {}, {upd(1, O, A)}, K::UpdateOnDeletedRow, {}},
        {"inserted, base has none", {}, {ins(ins_row)}, {}, ins_row},
        {"update without image, base has none", {}, {upd(1, std::nullopt, A)}, {}, A},
        {"both sides made the same row", {A}, {upd(1, O, A)}, {}, A},
        {"inserted over a different base row", {B}, {ins(ins_row)}, K::InsertOnExistingPk, {}},
        {"inserted over an equal base row", {ins_row}, {ins(ins_row)}, {}, ins_row},
        {"update without image over a moved base", {B}, {upd(1, std::nullopt, A)}, {}, A},
        {"base left the row as the ancestor", {O}, {upd(1, O, A)}, {}, A},
        {"both sides changed the row", {B}, {upd(1, O, A)}, K::UpdateDiverged, {}},
        {"deleted on both sides", {}, {del(1, O)}, {}, std::nullopt},
        {"inserted then deleted over a base row", {B}, {ins(ins_row), del(1, ins_row)}, {}, std::nullopt},
        {"delete without image over a base row", {B}, {del(1, std::nullopt)}, {}, std::nullopt},
        {"deleted, base left the row alone", {O}, {del(1, O)}, {}, std::nullopt},
        {"deleted, base changed the row", {B}, {del(1, O)}, K::DeleteDiverged, {}},
    };
    for (const Case& c : cases) {
        const MergePlan plan = plan_for(c.base, c.ops);
        // Plans are keyed by table and the text of the primary key, so integer 1 is looked up as
        // "1".
        const RowKey key{"t", "1"};
        if (c.conflict) {
            // ASSERT stops the test here on a wrong count, because the next lines index element 0.
            ASSERT_EQ(plan.conflicts.size(), 1u) << c.name;
            EXPECT_EQ(plan.conflicts[0].reason.kind, *c.conflict) << c.name;
            EXPECT_EQ(plan.conflicts[0].resolution, Resolution::Aborted) << c.name;
            EXPECT_FALSE(plan.accepted.contains(key)) << c.name;
        } else {
            EXPECT_TRUE(plan.conflicts.empty()) << c.name;
            // An absent key and a key mapped to nullopt mean different things: the first leaves
            // the base row alone, the second deletes it. Presence is therefore checked before the
            // value is compared.
            ASSERT_TRUE(plan.accepted.contains(key)) << c.name;
            EXPECT_EQ(plan.accepted.at(key), c.image) << c.name;
        }
    }
}

TEST(ConflictTest, EachPolicyResolvesADivergedUpdate) {
    const RowKey key{"t", "1"};
    {
        // The same divergence runs under each policy: O is the ancestor, the branch wrote A and
        // the base holds B. Lww accepts A but still reports the conflict, marked Ours.
        const MergePlan plan = plan_for({B}, {upd(1, O, A)}, MergePolicy::Lww);
        ASSERT_EQ(plan.conflicts.size(), 1u);
        EXPECT_EQ(format_conflict(plan.conflicts[0]), "t[1]: update diverged (Ours)");
        EXPECT_EQ(plan.accepted.at(key), A);
    }
    {
        // Manual keeps the row out of accepted and lists its key in skipped, so a caller can tell
        // a deferred row from one that never conflicted.
        const MergePlan plan = plan_for({B}, {upd(1, O, A)}, MergePolicy::Manual);
        EXPECT_EQ(format_conflict(plan.conflicts[0]), "t[1]: update diverged (Skipped)");
        EXPECT_FALSE(plan.accepted.contains(key));
        EXPECT_TRUE(plan.skipped.contains(key));
    }
    {
        const MergePlan plan = plan_for({B}, {upd(1, O, A)}, MergePolicy::Error);
        EXPECT_EQ(format_conflict(plan.conflicts[0]), "t[1]: update diverged (Aborted)");
        EXPECT_EQ(aborted_conflicts(plan.conflicts).size(), 1u);
    }
    {
        // Lww on a delete the base changed: the branch's deletion wins.
        const MergePlan plan = plan_for({B}, {del(1, O)}, MergePolicy::Lww);
        EXPECT_EQ(format_conflict(plan.conflicts[0]), "t[1]: delete diverged (Ours)");
        // The key must be present with an empty image; `at` would throw if the deletion had been
        // left out.
        EXPECT_EQ(plan.accepted.at(key), std::nullopt);
    }
}

TEST(ConflictTest, FieldMergeTakesEachSidesColumnsAndRefusesTheSameColumnEditedTwice) {
    const RowKey key{"t", "1"};
    const Row base_n{I(1), T("a"), I(5)};  // base changed n only
    {
        const MergePlan plan = plan_for({base_n}, {upd(1, O, A)}, MergePolicy::FieldMerge);
        ASSERT_EQ(plan.conflicts.size(), 1u);
        EXPECT_EQ(format_conflict(plan.conflicts[0]), "t[1]: update diverged (Merged)");
        // Compared with the ancestor (1, a, 1), the branch changed name to b and the base changed
        // n to 5. Each column takes the side that moved it, giving (1, b, 5).
        EXPECT_EQ(plan.accepted.at(key), (Row{I(1), T("b"), I(5)}));
    }
    {
        // Here name went from a to b on the branch and to c on the base, while n moved on the base
        // only. One clashing column aborts the entire row; the harmless change to n is not merged
        // alone.
        const Row base_both{I(1), T("c"), I(5)};
        const MergePlan plan = plan_for({base_both}, {upd(1, O, A)}, MergePolicy::FieldMerge);
        EXPECT_EQ(format_conflict(plan.conflicts[0]), "t[1]: same columns edited on both sides: name (Aborted)");
        EXPECT_FALSE(plan.accepted.contains(key));
    }
    {
        // Both moved name, to the same value, and the base also moved n: no column clashes.
        const Row base_same{I(1), T("b"), I(5)};
        const Row branch{I(1), T("b"), I(1)};
        const MergePlan plan = plan_for({base_same}, {upd(1, O, branch)}, MergePolicy::FieldMerge);
        ASSERT_EQ(plan.conflicts.size(), 1u);
        EXPECT_EQ(plan.conflicts[0].resolution, Resolution::Merged);
        // The merge adds nothing to the base in this case, yet the row is still accepted and its
        // conflict reported as Merged, because the two full rows differ.
        EXPECT_EQ(plan.accepted.at(key), base_same);
    }
    {
        // Both columns clash now: name is c against b and n is 5 against 6. The message lists them
        // in table column order.
        const Row base_two{I(1), T("c"), I(5)};
        const Row branch_two{I(1), T("b"), I(6)};
        const MergePlan plan = plan_for({base_two}, {upd(1, O, branch_two)}, MergePolicy::FieldMerge);
        EXPECT_EQ(plan.conflicts[0].reason.display(), "same columns edited on both sides: name, n");
    }
    {
        // Only diverged updates merge field by field.
        const MergePlan plan = plan_for({B}, {del(1, O)}, MergePolicy::FieldMerge);
        EXPECT_EQ(format_conflict(plan.conflicts[0]), "t[1]: delete diverged (Aborted)");
    }
}

TEST(ConflictTest, SessionOverrideBeatsStoredPolicyWhichBeatsSessionDefault) {
    struct Case {
        const char* name;
        PolicyOverrides overrides;
        std::optional<std::string> stored;
        MergePolicy default_policy;
        Resolution expected;
    };
    // The text "sometimes" yields no policy, so the session default Manual applies and the row is
    // Skipped. The override for "T" does not reach table "t", since names match by exact case, and
    // the default Error aborts.
    const std::vector<Case> cases = {
        {"override over stored", {{"t", MergePolicy::Manual}}, "lww", MergePolicy::Error, Resolution::Skipped},
        {"stored over default", {}, "lww", MergePolicy::Error, Resolution::Ours},
        {"stored text that does not parse", {}, "sometimes", MergePolicy::Manual, Resolution::Skipped},
        {"nothing stored", {}, std::nullopt, MergePolicy::Error, Resolution::Aborted},
        {"override of another table", {{"T", MergePolicy::Lww}}, std::nullopt, MergePolicy::Error,
         Resolution::Aborted},
    };
    for (const Case& c : cases) {
        // Base and operation stay the same for each case, so a different resolution can only come
        // from the policy lookup.
        const MergePlan plan = plan_for({B}, {upd(1, O, A)}, c.default_policy, c.overrides, c.stored);
        ASSERT_EQ(plan.conflicts.size(), 1u) << c.name;
        EXPECT_EQ(plan.conflicts[0].resolution, c.expected) << c.name;
    }
}

TEST(ConflictTest, ReportListsConflictsInByteOrderOfPkTextJoinedByOneLineFeed) {
    const Row o9{I(9), T("a"), I(1)}, b9{I(9), T("c"), I(1)}, a9{I(9), T("b"), I(1)};
    const Row o10{I(10), T("a"), I(1)}, b10{I(10), T("c"), I(1)}, a10{I(10), T("b"), I(1)};
    // Rows and operations are given as 9 then 10, but the report puts 10 first: keys are compared
    // as text, and "1" sorts before "9".
    const MergePlan plan = plan_for({b9, b10}, {upd(9, o9, a9), upd(10, o10, a10)}, MergePolicy::Lww);
    EXPECT_EQ(conflict_report(plan.conflicts), "t[10]: update diverged (Ours)\nt[9]: update diverged (Ours)");
    EXPECT_EQ(conflict_report({}), "");
}

TEST(ConflictTest, ConflictKeepsItsThreeImages) {
    const MergePlan plan = plan_for({B}, {upd(1, O, A)});
    const Conflict& c = plan.conflicts.at(0);
    EXPECT_EQ(c.before, O);
    EXPECT_EQ(c.base, B);
    EXPECT_EQ(c.shadow, A);
    // An insert has no ancestor, so its conflict over B carries no `before` image, unlike the
    // update above.
    const MergePlan inserted = plan_for({B}, {ins(A)});
    EXPECT_EQ(inserted.conflicts.at(0).before, std::nullopt);
}

}  // namespace
}  // namespace quorlix
