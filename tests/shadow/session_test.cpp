/*
 * Checks how a session is opened over a base database: the base is copied into a detached snapshot
 * and its lock released, then the ops of a named branch's log are replayed onto the copy. The
 * tests cover name checks, waiting for a locked base, anonymous sessions, and logs that are new,
 * partly sealed, torn or refused. Branch logs are written by hand with the helpers in the middle,
 * so their frames and fingerprints can be chosen without running SQL.
 */
#include "shadow/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shadow/fingerprint.h"
#include "shadow_fixture.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::I;
using testing::ShadowFixture;
using testing::T;

// The limit counts bytes, so 64 characters of one byte each pass and 65 fail. A valid name is used
// unchanged as the file name inside the shadows directory.
TEST(BranchName, AcceptsLettersDigitsAndPunctuationUpTo64Bytes) {
    for (const std::string& name : std::vector<std::string>{"a", "main", "feature-1.2", "A_b", std::string(64, 'x')}) {
        auto path = validate_branch_name("/data/app.db", name);
        ASSERT_TRUE(path) << name;
        EXPECT_EQ(*path, "/data/app.db.shadows/" + name + ".dvkb");
    }
    // A slash or a leading dot could lead outside the shadows directory or hide the file, as in
    // "../up". Dots further in are accepted, as in "feature-1.2". The two-byte UTF-8 letter shows
    // that only ASCII letters count.
    for (const std::string& name : std::vector<std::string>{"", ".hidden", "a/b", "a b", "\xC3\xA9", std::string(65, 'x'), "../up"}) {
        auto path = validate_branch_name("/data/app.db", name);
        ASSERT_FALSE(path) << name;
        EXPECT_EQ(path.error().display(),
                  "Execution error: invalid branch name '" + name +
                      "' (use letters, digits, '_', '-', '.'; max 64 chars)");
    }
}

TEST(BaseSnapshot, CopiesRowsIndexesAndPoliciesAndReleasesTheBase) {
    ShadowFixture f;
    f.base({"CREATE TABLE t (id PK, name TEXT)", "CREATE TABLE u (n INT)", "CREATE INDEX ix ON t (name)",
            "ALTER TABLE t SET MERGE POLICY manual", "INSERT INTO t (name) VALUES ('a'), ('b')",
            "INSERT INTO u (n) VALUES (7)"});
    auto copy = open_base_snapshot(f.db_path());
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_TRUE(copy->detached);
    EXPECT_FALSE(copy->path);
    EXPECT_FALSE(copy->storage);
    EXPECT_FALSE(copy->lock_fd);
    ASSERT_EQ(copy->tables.at("t").rows.size(), 2u);
    EXPECT_EQ(copy->tables.at("u").rows.at(0).at(0), I(7));
    EXPECT_EQ(copy->merge_policies.at("t"), "manual");
    // Indexes were rebuilt over the copied rows.
    const Value pk = copy->tables.at("t").rows[1][0];
    // Rows and rowids run in parallel, so the key found in row 1 must lead to the rowid at
    // position 1.
    EXPECT_EQ(copy->pk_lookup("t", pk), copy->tables.at("t").rowids[1]);
    const std::vector<std::string> cols{"name"};
    auto hit = copy->index_lookup("t", cols, IndexKey{T("b")});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->size(), 1u);
    // The base is closed again: a plain open gets its lock at once.
    EXPECT_TRUE(Database::open(f.db_path()));
}

TEST(BaseSnapshot, MissingBaseBecomesAnEmptyDatabase) {
    ShadowFixture f;
    auto s = open_shadow_session(f.db_path());
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_TRUE(s->snapshot.tables.empty());
    // Opening the session leaves a base file behind, even though none existed before and no
    // statement was run.
    EXPECT_TRUE(std::filesystem::exists(f.db_path()));
}

// One slow test: a held base makes the open wait about 10 s and fail; released after a second,
// the open goes through.
TEST(BaseSnapshot, HeldBaseIsRetriedForTenSecondsThenGivenUp) {
    ShadowFixture f;
    f.base({"CREATE TABLE t (id PK)"});
    {
        // Held until the end of this block, so the lock outlasts the whole retry period and the
        // open has to fail.
        auto held = Database::open(f.db_path());
        ASSERT_TRUE(held);
        const auto start = std::chrono::steady_clock::now();
        auto copy = open_base_snapshot(f.db_path());
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(copy);
        EXPECT_NE(copy.error().display().find("locked"), std::string::npos);
        EXPECT_GE(waited, std::chrono::seconds(10));
        EXPECT_LT(waited, std::chrono::seconds(11));
    }
    // Wrapped in an optional so that the other thread can destroy the open database, and with it
    // the lock, at a chosen moment.
    auto held = std::make_optional(Database::open(f.db_path()));
    ASSERT_TRUE(*held);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        held.reset();
    });
    const auto start = std::chrono::steady_clock::now();
    auto copy = open_base_snapshot(f.db_path());
    const auto waited = std::chrono::steady_clock::now() - start;
    // Joined before the next assertion, because a failing ASSERT returns from the test and
    // destroying a thread that is still joinable terminates the program.
    releaser.join();
    ASSERT_TRUE(copy) << copy.error().display();
    // The lower bound is under one second because the releasing thread may start its sleep before
    // the start time is taken.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST(BaseSnapshot, ErrorsWithoutLockedAreNotRetried) {
    ShadowFixture f;
    {
        std::ofstream junk(f.db_path(), std::ios::binary);
        junk << "this is not a database at all";
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(open_base_snapshot(f.db_path()));
    // Two seconds is far below the ten-second retry period, so passing shows that the error was
    // returned without waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(AnonymousSession, EachHasItsOwnUuidAndNoFileUntilItsFirstChange) {
    ShadowFixture f;
    f.base({"CREATE TABLE t (id PK)"});
    auto a = open_shadow_session(f.db_path());
    auto b = open_shadow_session(f.db_path());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->session_id, b->session_id);
    for (const auto* s : {&*a, &*b}) {
        // The usual text form of a UUID: 32 lower-case hex digits and 4 hyphens make 36
        // characters.
        ASSERT_EQ(s->session_id.size(), 36u);
        for (char c : s->session_id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
        EXPECT_FALSE(s->branch);
        EXPECT_FALSE(s->writer);
        EXPECT_EQ(s->default_policy, MergePolicy::Lww);
    }
    EXPECT_FALSE(std::filesystem::exists(shadows_dir(f.db_path())));
}

// Writes a branch log by hand: `ops` op frames, a commit frame after the first `sealed_at`.
void write_branch(const std::string& path, const FingerprintMap& fps, const std::vector<ShadowOp>& ops,
                  std::optional<std::size_t> sealed_at) {
    auto w = create_shadow_file(path, "b", fps);
    ASSERT_TRUE(w) << w.error().display();
    for (std::size_t i = 0; i < ops.size(); ++i) {
        // The seal goes in front of the op with index `sealed_at`. With five ops and 3, the file
        // holds ops 0 to 2, the seal, then ops 3 and 4. The value must be below the number of ops
        // for a seal to be written.
        if (sealed_at && i == *sealed_at) {
            ASSERT_TRUE(w->append_seal_record(SealRecord{"me", "", 1, i}));
        }
        ASSERT_TRUE(w->append_op(ops[i]));
    }
}

FingerprintMap base_fingerprints(const ShadowFixture& f) {
    auto copy = open_base_snapshot(f.db_path());
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void; on
    // failure the caller gets an empty map.
    EXPECT_TRUE(copy);
    return copy ? table_fingerprints(copy->tables) : FingerprintMap{};
}

// The row fits a table "t" with the columns id and name, which the base has to provide before the
// log is replayed.
ShadowOp ins(Value id, std::string name) {
    return ShadowOp{ShadowOp::Insert{"t", Row{std::move(id), T(std::move(name))}}};
}

TEST(NamedBranch, ReopenCountsOpsAfterTheLastCommitAndReplaysThemAll) {
    ShadowFixture f;
    f.base({"CREATE TABLE t (id PK, name TEXT)"});
    const FingerprintMap fps = base_fingerprints(f);
    const std::string path = *validate_branch_name(f.db_path(), "b");

    std::vector<ShadowOp> five;
    for (int i = 0; i < 5; ++i) five.push_back(ins(Value::uuid("k" + std::to_string(i)), "n"));
    write_branch(path, fps, five, 3);
    auto s = open_shadow_branch(f.db_path(), "b");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->pending, 5u);
    // Five ops less the three before the seal leave 2.
    EXPECT_EQ(s->unsealed, 2u);
    EXPECT_EQ(s->session_id, "b");
    EXPECT_EQ(s->branch, "b");
    EXPECT_TRUE(s->writer);
    EXPECT_EQ(s->snapshot.tables.at("t").rows.size(), 5u);
    // The last op lies behind the seal, so finding its key shows that replay does not stop there
    // and that the key index follows the replayed rows.
    EXPECT_TRUE(s->snapshot.pk_lookup("t", Value::uuid("k4")));

    // The old log has to go first, since creating a log over an existing file fails.
    std::filesystem::remove(path);
    write_branch(path, fps, {five.begin(), five.begin() + 4}, std::nullopt);
    s = open_shadow_branch(f.db_path(), "b");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pending, 4u);
    // Without any seal in the log, none of the ops count as unsealed, although all four are
    // pending.
    EXPECT_EQ(s->unsealed, 0u);
}

TEST(NamedBranch, NewBranchCreatesNothing) {
    ShadowFixture f;
    f.base({"CREATE TABLE t (id PK)"});
    auto s = open_shadow_branch(f.db_path(), "fresh");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pending, 0u);
    EXPECT_EQ(s->unsealed, 0u);
    EXPECT_FALSE(s->writer);
    EXPECT_FALSE(std::filesystem::exists(shadows_dir(f.db_path())));
}

TEST(NamedBranch, TornTailIsCutAndTheNextOpLandsBehindTheLastIntactFrame) {
    ShadowFixture f;
    f.base({"CREATE TABLE t (id PK, name TEXT)"});
    const std::string path = *validate_branch_name(f.db_path(), "b");
    // The log carries no fingerprints, and the open below still accepts it.
    write_branch(path, {}, {ins(Value::uuid("k1"), "a"), ins(Value::uuid("k2"), "b")}, std::nullopt);
    const auto intact = std::filesystem::file_size(path);
    {
        std::ofstream tail(path, std::ios::binary | std::ios::app);
        // The explicit length of 9 keeps the zero bytes in the string. 0x30 announces 48 payload
        // bytes, of which one is there.
        tail << std::string("\x30\x00\x00\x00\x01\x02\x03\x04\x01", 9);  // a frame head and one byte of 48
    }
    auto s = open_shadow_branch(f.db_path(), "b");
    ASSERT_TRUE(s) << s.error().display();
    // Opening alone removes the nine extra bytes, before anything is appended.
    EXPECT_EQ(std::filesystem::file_size(path), intact);
    EXPECT_EQ(s->pending, 2u);
    f.run(*s, "INSERT INTO t (name) VALUES ('c')");
    auto file = read_shadow_file(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->frames.size(), 3u);
    // The valid part reaches the end of the file, so no remains of the torn frame are left before
    // or behind the new one.
    EXPECT_EQ(file->valid_len, std::filesystem::file_size(path));
}

TEST(NamedBranch, RefusedLogsLeaveTheFileUntouched) {
    ShadowFixture f;
    f.base({"CREATE TABLE t (id PK, name TEXT)"});
    const FingerprintMap fps = base_fingerprints(f);
    const std::string path = *validate_branch_name(f.db_path(), "b");

    struct Case {
        const char* what;
        FingerprintMap fps;
        std::vector<ShadowOp> ops;
    };
    FingerprintMap diverged = fps;
    // Flipping one bit guarantees a value different from the base's, whatever the fingerprint is.
    diverged["t"] ^= 1;
    // The first log differs in its fingerprint alone. The other two carry matching fingerprints,
    // so it is the replay of their op that must fail: one names a table the base lacks, the other
    // has one value for a table of two columns.
    const std::vector<Case> cases{
        {"diverged schema", diverged, {ins(Value::uuid("k"), "a")}},
        {"unknown table", fps, {ShadowOp{ShadowOp::Insert{"gone", Row{I(1)}}}}},
        {"row width", fps, {ShadowOp{ShadowOp::Insert{"t", Row{Value::uuid("k")}}}}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        write_branch(path, c.fps, c.ops, std::nullopt);
        const auto bytes = std::filesystem::file_size(path);
        EXPECT_FALSE(open_shadow_branch(f.db_path(), "b")) << c.what;
        // A refused open must not shorten the log, unlike the torn tail above, so its ops are
        // kept.
        EXPECT_EQ(std::filesystem::file_size(path), bytes) << c.what;
    }
    std::filesystem::remove(path);
    { std::ofstream(path, std::ios::binary) << "DVKV\x04\x00\x00\x00"; }
    EXPECT_FALSE(open_shadow_branch(f.db_path(), "b"));
}

}  // namespace
}  // namespace quorlix
