/*
 * Checks that sealing a named branch writes one record for the ops logged since the previous seal,
 * and that it is refused when there are no such ops or the session is anonymous. The tests build a
 * base with the fixture, open a session on it and run SQL to fill the log. They then compare the
 * session's counters with the results and with the frames read back from disk.
 */
#include "shadow/seal.h"

#include <gtest/gtest.h>

#include <chrono>

#include "shadow_fixture.h"

namespace quorlix {
namespace {

using testing::ShadowFixture;

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(Seal, SealsWhatWasLoggedSinceTheLastSealAndWritesItsRecord) {
    ShadowFixture f;
    f.base({"CREATE TABLE t (id PK, name TEXT)"});
    auto s = open_shadow_branch(f.db_path(), "b");
    ASSERT_TRUE(s);
    f.run(*s, "INSERT INTO t (name) VALUES ('a'), ('b'), ('c')");
    // Read before the seal, with a second reading after it, so the inclusive bounds hold even if
    // the clock moves to the next second in between.
    const auto before = now_seconds();
    auto sealed = seal_shadow_branch(*s, "ann", "first");
    ASSERT_TRUE(sealed) << sealed.error().display();
    EXPECT_EQ(*sealed, 3u);
    EXPECT_EQ(s->unsealed, 0u);
    EXPECT_EQ(s->pending, 3u);

    auto again = seal_shadow_branch(*s, "ann", "");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Execution error: nothing to commit (no unsealed ops)");

    auto file = read_shadow_file(s->writer->path());
    ASSERT_TRUE(file);
    // Frames 0 to 2 are the three inserts and frame 3 is the seal; the refused second seal added
    // no frame.
    ASSERT_EQ(file->frames.size(), 4u);
    const auto& record = std::get<SealRecord>(file->frames[3].frame);
    EXPECT_EQ(record.author, "ann");
    EXPECT_EQ(record.message, "first");
    EXPECT_EQ(record.op_count, 3u);
    EXPECT_GE(record.timestamp, before);
    EXPECT_LE(record.timestamp, now_seconds());

    // Reopened: everything sealed, every op pending.
    f.run(*s, "INSERT INTO t (name) VALUES ('d')");
    { ShadowSession closed = std::move(*s); }
    auto reopened = open_shadow_branch(f.db_path(), "b");
    ASSERT_TRUE(reopened);
    // Sealing does not take ops off the pending count: three sealed inserts plus the new one give
    // 4, and just the one behind the seal is unsealed.
    EXPECT_EQ(reopened->pending, 4u);
    EXPECT_EQ(reopened->unsealed, 1u);
    EXPECT_EQ(seal_shadow_branch(*reopened, "x", "y").value_or(0), 1u);
}

TEST(Seal, RefusesAnonymousSessionsAndFreshBranches) {
    ShadowFixture f;
    f.base({"CREATE TABLE t (id PK, n INT)"});
    auto anon = open_shadow_session(f.db_path());
    ASSERT_TRUE(anon);
    auto r = seal_shadow_branch(*anon, "a", "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Execution error: seal() is for named branches; anonymous shadows merge on commit()");
    f.run(*anon, "INSERT INTO t (n) VALUES (1)");
    // An op waiting in an anonymous session does not change the refusal, and the op stays pending.
    EXPECT_FALSE(seal_shadow_branch(*anon, "a", "m"));
    EXPECT_EQ(anon->pending, 1u);

    auto fresh = open_shadow_branch(f.db_path(), "b");
    ASSERT_TRUE(fresh);
    r = seal_shadow_branch(*fresh, "a", "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Execution error: nothing to commit (no unsealed ops)");
}

}  // namespace
}  // namespace quorlix
