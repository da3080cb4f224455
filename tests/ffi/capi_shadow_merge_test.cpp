// The shadow family end to end through the C interface alone: sessions and branches over a
// base, conflict reports under each policy, commits, and a plain handle that sees the merge.
#include "quorlix.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// A session and a named branch record edits over one base file, the base is then changed
// underneath them, and the test checks the conflict texts, the commit results and the final rows.
// The helpers base_exec and base_query each open a plain handle, use it and close it before
// returning, so none stays open while a shadow call runs. The order matters: the shadows are
// opened and edited before the base diverges, policies are tried through reports first, and
// commits come last because they consume the recorded edits. The deleters close handles even when
// an ASSERT leaves the test early.
struct CloseDb {
    void operator()(DbHandle* db) const { quorlix_close(db); }
};
struct CloseShadow {
    void operator()(ShadowHandle* s) const { quorlix_shadow_close(s); }
};
using Db = std::unique_ptr<DbHandle, CloseDb>;
using Shadow = std::unique_ptr<ShadowHandle, CloseShadow>;

// A std::string cannot be built from a null pointer, so a null message becomes visible text that a
// failed comparison can print.
std::string msg(ShadowHandle* s) {
    const char* m = quorlix_shadow_errmsg(s);
    return m ? m : "(null)";
}

// The ASSERTs return from this helper alone. After a failure the caller carries on, although the
// test is already marked as failed.
void base_exec(const std::string& path, const std::vector<std::string>& statements) {
    Db db(quorlix_open(path.c_str()));
    ASSERT_TRUE(db);
    for (const std::string& sql : statements) ASSERT_EQ(quorlix_exec(db.get(), sql.c_str()), 0) << sql << ": " << quorlix_errmsg(db.get());
}

std::vector<std::string> base_query(const std::string& path, const char* sql) {
    Db db(quorlix_open(path.c_str()));
    EXPECT_TRUE(db);
    std::vector<std::string> out;
    ResultSet* r = quorlix_query(db.get(), sql);
    EXPECT_NE(r, nullptr) << quorlix_errmsg(db.get());
    // ASSERT needs a function returning void, so a failed query is recorded by the EXPECT above
    // and then left here with no rows.
    if (!r) return out;
    for (int32_t i = 0; i < quorlix_result_row_count(r); ++i) {
        std::string line;
        for (int32_t c = 0; c < quorlix_result_column_count(r); ++c) {
            if (c > 0) line += "|";
            const char* v = quorlix_result_value(r, i, c);
            line += v ? v : "NULL";
        }
        out.push_back(line);
    }
    quorlix_result_free(r);
    return out;
}

TEST(CapiShadowMergeTest, SessionAndBranchMergeUnderEachPolicyAndAPlainHandleSeesTheResult) {
    quorlix::testing::TempDir dir("capi_shadow_merge");
    const std::string path = dir.path() + "/base.db";
    base_exec(path, {"CREATE TABLE t (id PK, name TEXT, qty INT)", "INSERT INTO t (name, qty) VALUES ('a', 1)",
                     "INSERT INTO t (name, qty) VALUES ('b', 2)", "INSERT INTO t (name, qty) VALUES ('c', 3)"});
    // The inserts give no id, so the keys have to be read back. Ordering by name fixes pks[0] to
    // row a, pks[1] to b and pks[2] to c.
    const std::vector<std::string> pks = base_query(path, "SELECT id FROM t ORDER BY name");
    ASSERT_EQ(pks.size(), 3u);

    EXPECT_EQ(quorlix_shadow_conflicts(nullptr), -1);
    EXPECT_EQ(quorlix_shadow_commit(nullptr), -1);

    Shadow s(quorlix_shadow_open(path.c_str()));
    ASSERT_TRUE(s);
    EXPECT_EQ(quorlix_shadow_conflicts(s.get()), 0);
    EXPECT_EQ(quorlix_shadow_errmsg(s.get()), nullptr);
    ASSERT_EQ(quorlix_shadow_exec(s.get(), "UPDATE t SET qty = 10 WHERE name = 'a'"), 0) << msg(s.get());
    // Row b gets a new name here and a new qty in the base below. The columns differ, which lets
    // field_merge combine them; row a has qty changed on both sides.
    ASSERT_EQ(quorlix_shadow_exec(s.get(), "UPDATE t SET name = 'b2' WHERE name = 'b'"), 0) << msg(s.get());

    Shadow b(quorlix_shadow_open_branch(path.c_str(), "feature-1"));
    ASSERT_TRUE(b);
    // The base leaves row c alone, so the branch later merges without a conflict.
    ASSERT_EQ(quorlix_shadow_exec(b.get(), "UPDATE t SET qty = 30 WHERE name = 'c'"), 0) << msg(b.get());

    // The base still knows row b by its old name, because the session's rename has not been
    // committed.
    base_exec(path, {"UPDATE t SET qty = 11 WHERE name = 'a'", "UPDATE t SET qty = 20 WHERE name = 'b'"});

    // Rows a and b changed on both sides; the report is ordered by pk text.
    auto report = [&](const std::string& ra, const std::string& rb) {
        std::string la = "t[" + pks[0] + "]: " + ra, lb = "t[" + pks[1] + "]: " + rb;
        // This is a text comparison, in which "10" sorts before "9", so row b's line may come
        // first.
        return pks[0] < pks[1] ? la + "\n" + lb : lb + "\n" + la;
    };
    struct Case {
        const char* policy;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"lww", report("update diverged (Ours)", "update diverged (Ours)")},
        {"manual", report("update diverged (Skipped)", "update diverged (Skipped)")},
        {"error", report("update diverged (Aborted)", "update diverged (Aborted)")},
        {"field_merge", report("same columns edited on both sides: qty (Aborted)", "update diverged (Merged)")},
    };
    // Asking for conflicts merges nothing, so the same two rows come back under each policy. The
    // last case leaves field_merge in force for the commit that follows.
    for (const Case& c : cases) {
        ASSERT_EQ(quorlix_shadow_set_merge_policy(s.get(), "t", c.policy), 0);
        EXPECT_EQ(quorlix_shadow_conflicts(s.get()), 2) << c.policy;
        EXPECT_EQ(msg(s.get()), c.expected) << c.policy;
    }

    // field_merge refuses row a: the commit fails and lists only the refused row.
    EXPECT_EQ(quorlix_shadow_commit(s.get()), -1);
    EXPECT_EQ(msg(s.get()), "Execution error: merge conflict: 1 row(s) diverged from base — t[" + pks[0] +
                                "]: same columns edited on both sides: qty (Aborted)");

    // The branch is refused until sealed, then merges alone.
    EXPECT_EQ(quorlix_shadow_commit(b.get()), -1);
    EXPECT_EQ(msg(b.get()), "Execution error: branch has 1 unsealed op(s) — seal them (commit -m) before merging");
    // Seal returns the number of operations it sealed, here the one UPDATE, and the commit below
    // returns the same count.
    ASSERT_EQ(quorlix_shadow_seal(b.get(), "me", "qty of c"), 1);
    EXPECT_EQ(quorlix_shadow_commit(b.get()), 1) << msg(b.get());
    EXPECT_EQ(quorlix_shadow_errmsg(b.get()), nullptr);

    ASSERT_EQ(quorlix_shadow_set_merge_policy(s.get(), "t", "lww"), 0);
    // Both rows are applied now, which shows that the refused commit had not merged row b on its
    // own.
    EXPECT_EQ(quorlix_shadow_commit(s.get()), 2) << msg(s.get());
    EXPECT_EQ(quorlix_shadow_errmsg(s.get()), nullptr);
    // The commit used up the recorded edits, so a second one merges nothing and returns 0, not an
    // error.
    EXPECT_EQ(quorlix_shadow_commit(s.get()), 0);
    EXPECT_EQ(quorlix_shadow_conflicts(s.get()), 0);

    s.reset();
    b.reset();
    // Under lww the session's whole row wins: a has 10 rather than 11, and b has its new name with
    // the old qty 2, not the base's 20. Row c keeps the branch's 30 because the session never
    // edited it.
    EXPECT_EQ(base_query(path, "SELECT name, qty FROM t ORDER BY name"),
              (std::vector<std::string>{"a|10", "b2|2", "c|30"}));
}

}  // namespace
