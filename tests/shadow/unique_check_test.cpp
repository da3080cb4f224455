/*
 * Runs lists of shadow operations through the merge steps and compares the outcome of the unique
 * index check as text. Each case gets a new in-memory database with fixed base rows and indexes;
 * its operations become a change set, conflict classification picks the accepted ones, and those
 * go to the check along with the set's base keys. Tables and indexes must exist before the change
 * set is built, since both later steps read them.
 */
#include "shadow/unique_check.h"

#include <gtest/gtest.h>

#include "shadow/conflict.h"
#include "support/query_sql.h"
#include "support/statements.h"

namespace quorlix {
namespace {

using testing::int_col;
using testing::pk_col;

Value I(std::int64_t v) { return Value::integer(v); }

ShadowOp ins(std::string table, Row row) { return ShadowOp{ShadowOp::Insert{std::move(table), std::move(row)}}; }
// The key is passed apart from the rows, so callers repeat it as the first column of both images,
// as in upd(1, {1, 7, 1}, {1, 8, 1}).
ShadowOp upd(std::int64_t pk, Row before, Row row) {
    return ShadowOp{ShadowOp::Update{"t", I(pk), std::move(before), std::move(row)}};
}
ShadowOp del(std::int64_t pk, Row before) { return ShadowOp{ShadowOp::Delete{"t", I(pk), std::move(before)}}; }

// t (id PK, code INT, tag INT) with a unique index u_code on code and a plain one on tag, and a
// keyless table k (code INT) with a unique index; base rows (1, 7, 1) and (2, 8, 1).
std::string check(const std::vector<ShadowOp>& ops) {
    Database db = Database::new_();
    testing::Runner run(db);
    testing::make_table(db, "t", {pk_col("id"), int_col("code"), int_col("tag")},
                        {{I(1), I(7), I(1)}, {I(2), I(8), I(1)}});
    // The base row already holds 7, so the case inserting 7 here is a real duplicate under u_k,
    // and "ok" shows that the index was skipped.
    testing::make_table(db, "k", {int_col("code")}, {{I(7)}});
    EXPECT_TRUE(run.create_index("u_code", "t", {"code"}, true));
    // Both base rows and the inserted (5, 50, 1) have tag 1, so treating this index as unique
    // would refuse that case.
    EXPECT_TRUE(run.create_index("by_tag", "t", {"tag"}, false));
    EXPECT_TRUE(run.create_index("u_k", "k", {"code"}, true));
    auto set = build_change_set(db.tables, ops);
    EXPECT_TRUE(set) << set.error().display();
    const MergePlan plan = classify_conflicts(db, *set, {}, MergePolicy::Lww);
    auto r = check_unique_indexes(db.mem_indexes, plan.accepted, set->base_keys);
    return r ? "ok" : r.error().display();
}

TEST(UniqueCheckTest, WrittenRowsMayNotShareAKeyOrTakeOneAnUntouchedBaseRowHolds) {
    const std::string refused = "Execution error: merge conflict: unique index 'u_code' violated by key [Int(7)]";
    struct Case {
        const char* name;
        std::vector<ShadowOp> ops;
        std::string expected;
    };
    // Operations are judged by their combined end state. In the swap, row 1 takes 8 while base row
    // 2 still holds it, which passes because row 2 moves to 7 in the same merge. Two cases list
    // the insert before the delete or update that releases its key.
    const std::vector<Case> cases = {
        {"two merged inserts with one key", {ins("t", {I(5), I(9), I(1)}), ins("t", {I(6), I(9), I(1)})},
         "Execution error: merge conflict: unique index 'u_code' violated by key [Int(9)]"},
        {"key held by an untouched base row", {ins("t", {I(5), I(7), I(1)})}, refused},
        {"key held by a base row the merge deletes", {ins("t", {I(5), I(7), I(1)}), del(1, {I(1), I(7), I(1)})}, "ok"},
        {"key held by a base row the merge moves to another key",
         {ins("t", {I(5), I(7), I(1)}), upd(1, {I(1), I(7), I(1)}, {I(1), I(70), I(1)})}, "ok"},
        {"updated row keeps its own key", {upd(1, {I(1), I(7), I(1)}, {I(1), I(7), I(2)})}, "ok"},
        {"swap of two keys", {upd(1, {I(1), I(7), I(1)}, {I(1), I(8), I(1)}), upd(2, {I(2), I(8), I(1)}, {I(2), I(7), I(1)})},
         "ok"},
        {"Null keys never clash", {ins("t", {I(5), Value::null(), I(1)}), ins("t", {I(6), Value::null(), I(1)})}, "ok"},
        {"non-unique index not examined", {ins("t", {I(5), I(50), I(1)})}, "ok"},
        {"unique index of a keyless table not examined", {ins("k", {I(7)})}, "ok"},
        {"only deletes", {del(1, {I(1), I(7), I(1)}), del(2, {I(2), I(8), I(1)})}, "ok"},
    };
    // A mismatch is reported under the case's name and the remaining cases still run.
    for (const Case& c : cases) EXPECT_EQ(check(c.ops), c.expected) << c.name;
}

}  // namespace
}  // namespace quorlix
