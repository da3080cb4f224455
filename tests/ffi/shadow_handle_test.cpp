/*
 * Exercises the C-style shadow interface and reads the effects back from the handle itself: its
 * session policies, its last error and the shadow file its writer fills. Each test works on
 * base.db in its own temporary directory through open_in. The seal test first creates a table in
 * that base, so that the branch has something to insert into.
 */
#include "ffi/shadow_handle.h"

#include <gtest/gtest.h>

#include <memory>

#include "executor/driver.h"
#include "parser/parser.h"
#include "shadow/shadow_log.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

using testing::TempDir;

// A null branch selects shadow_open; otherwise the branch is opened by name. The unique_ptr owns
// the raw handle from here on, and a null one fails the caller's ASSERT_TRUE.
std::unique_ptr<ShadowHandle> open_in(const TempDir& dir, const char* branch = nullptr) {
    const std::string path = dir.path() + "/base.db";
    return std::unique_ptr<ShadowHandle>(branch ? shadow_open_branch(path.c_str(), branch) : shadow_open(path.c_str()));
}

TEST(ShadowHandlePolicy, OverridesAreKeptPerExactNameAndRefusalsChangeNothing) {
    TempDir dir("shadow_handle");
    auto h = open_in(dir);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->session.table_policies.empty());
    EXPECT_EQ(h->session.default_policy, MergePolicy::Lww);

    EXPECT_EQ(shadow_set_merge_policy(*h, "t", " Manual "), 0);
    EXPECT_EQ(shadow_set_merge_policy(*h, "T", "Field-Merge"), 0);
    // A null table name addresses the session default. This sets Error, so the Manual expected
    // below shows that the next call reached the default too.
    EXPECT_EQ(shadow_set_merge_policy(*h, nullptr, "error"), 0);
    EXPECT_EQ(shadow_set_merge_policy(*h, "\xFF", "manual"), 0);  // not UTF-8: the default
    EXPECT_EQ(h->session.table_policies,
              (std::map<std::string, MergePolicy, std::less<>>{{"T", MergePolicy::FieldMerge},
                                                                {"t", MergePolicy::Manual}}));
    EXPECT_EQ(h->session.default_policy, MergePolicy::Manual);

    for (const char* bad : {"DEFAULT", "", "lww;", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(shadow_set_merge_policy(*h, "t", bad), 1);
        EXPECT_EQ(shadow_set_merge_policy(*h, nullptr, bad), 1);
        EXPECT_EQ(h->last_error, "invalid merge policy (lww|error|field_merge|manual)");
    }
    EXPECT_EQ(h->session.table_policies.at("t"), MergePolicy::Manual);
    EXPECT_EQ(h->session.default_policy, MergePolicy::Manual);
    EXPECT_EQ(shadow_set_merge_policy(*h, "t", "lww"), 0);
    EXPECT_EQ(h->session.table_policies.at("t"), MergePolicy::Lww);
    // The accepted call above clears the error that the refused ones left.
    EXPECT_FALSE(h->last_error);
}

TEST(ShadowHandleSeal, UnusableAuthorAndMessageFallBackToTheirDefaults) {
    TempDir dir("shadow_handle");
    {
        auto base = Database::open(dir.path() + "/base.db");
        ASSERT_TRUE(base);
        auto stmt = parse("CREATE TABLE t (id PK, n INT)");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(run_statement(*base, std::move(*stmt)));
    }
    auto h = open_in(dir, "b");
    ASSERT_TRUE(h);
    ASSERT_EQ(shadow_exec(*h, "INSERT INTO t (n) VALUES (1)"), 0);
    EXPECT_EQ(shadow_seal(*h, nullptr, nullptr), 1);
    ASSERT_EQ(shadow_exec(*h, "INSERT INTO t (n) VALUES (2)"), 0);
    // Returns 1 again although the file holds two inserts by now, which agrees with the op_count
    // of 1 checked in both records below.
    EXPECT_EQ(shadow_seal(*h, "\xFF", "\xC3"), 1);
    EXPECT_FALSE(h->last_error);

    auto file = read_shadow_file(h->session.writer->path());
    ASSERT_TRUE(file);
    ASSERT_EQ(file->frames.size(), 4u);
    // Frames alternate insert, seal, insert, seal, so the seals sit at 1 and 3.
    for (std::size_t i : {1u, 3u}) {
        const auto& record = std::get<SealRecord>(file->frames[i].frame);
        EXPECT_EQ(record.author, "quorlix");
        EXPECT_EQ(record.message, "");
        EXPECT_EQ(record.op_count, 1u);
    }
}

}  // namespace
}  // namespace quorlix
