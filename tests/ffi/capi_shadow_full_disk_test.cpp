// Shadow sessions on a full disk as a host meets them, through the public header and the
// shared library alone: a statement or a commit that returns success is kept, one that returns
// failure changed nothing (not the session, its log, nor the base), and both work again once
// there is room. The disk fills through RLIMIT_FSIZE: no file of the process may grow past
// the limit.
#include "quorlix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/capi_handles.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorlix::testing::FileSizeLimit;
using quorlix::testing::TempDir;

using quorlix::testing::errmsg;
using Session = quorlix::testing::OwnedShadow;
using Db = quorlix::testing::OwnedDb;
using Rs = quorlix::testing::OwnedResult;

std::uint64_t size_of(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rows n = from..to-1 with a pad of `pad` bytes.
std::string insert_rows(int from, int to, std::size_t pad) {
    std::string sql = "INSERT INTO t (n, pad) VALUES ";
    for (int i = from; i < to; ++i) {
        sql += (i > from ? ", (" : "(") + std::to_string(i) + ", '" + std::string(pad, 'p') + "')";
    }
    return sql;
}

class ShadowFullDisk : public ::testing::Test {
protected:
    // A base of `rows` rows of table t (id PK, n INT, pad TEXT), closed: no log beside it.
    void make_base(int rows) {
        Db db(quorlix_open(path.c_str()));
        ASSERT_TRUE(db);
        ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE t (id PK, n INT, pad TEXT)"), 0);
        for (int from = 0; from < rows; from += 500) {
            ASSERT_EQ(quorlix_exec(db.get(), insert_rows(from, std::min(rows, from + 500), PAD).c_str()), 0);
        }
    }
    // Inserts rows n = from..to-1 in the session.
    static void insert(ShadowHandle* s, int from, int to) {
        for (int at = from; at < to; at += 250) {
            ASSERT_EQ(quorlix_shadow_exec(s, insert_rows(at, std::min(to, at + 250), PAD).c_str()), 0) << errmsg(s);
        }
    }
    // COUNT(*) of t in a fresh plain open of the base, or "<no open>".
    std::string base_count() {
        Db db(quorlix_open(path.c_str()));
        if (!db) return "<no open>";
        Rs r(quorlix_query(db.get(), "SELECT COUNT(*) FROM t"));
        return r ? quorlix_result_value(r.get(), 0, 0) : "<failed>";
    }
    static std::string session_count(ShadowHandle* s) {
        Rs r(quorlix_shadow_query(s, "SELECT COUNT(*) FROM t"));
        return r ? quorlix_result_value(r.get(), 0, 0) : "<" + errmsg(s) + ">";
    }
    // The session's one log in the shadows directory, or "" when there is none.
    std::string session_log() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(path + ".shadows", ec)) {
            const std::string ext = entry.path().extension().string();
            if (ext == ".dvkv" || ext == ".dvkb") return entry.path().string();
        }
        return "";
    }

    // Two rows to a leaf: the pages of a merge of a few thousand rows outgrow the base's
    // checkpoint threshold.
    static constexpr std::size_t PAD = 1500;
    TempDir dir{"shadow_full_disk"};
    std::string path = dir.path() + "/base.db";
};

// The merge's commit frame is synced to the base's log; the checkpoint that the grown log
// then asks for writes the header and the pages inside the page file and cannot extend it.
// The merge is in the base: the commit succeeds, the session's log goes, and the base's log,
// the only copy of the pages the checkpoint could not write, stays until an open copies it.
TEST_F(ShadowFullDisk, MergeSyncedToTheBaseLogSucceedsWhenThePageFileCannotGrow) {
    make_base(5000);
    Session s(quorlix_shadow_open(path.c_str()));
    ASSERT_TRUE(s);
    insert(s.get(), 100000, 102500);
    const std::string log = session_log();
    ASSERT_NE(log, "");
    {
        FileSizeLimit full(size_of(path) + (1 << 20));
        EXPECT_EQ(quorlix_shadow_commit(s.get()), 2500) << errmsg(s.get());
        EXPECT_EQ(errmsg(s.get()), "<none>");
        EXPECT_EQ(quorlix_shadow_pending(s.get()), 0);
        EXPECT_FALSE(fs::exists(log));
        EXPECT_GT(size_of(path + ".pwal"), 0u) << "the log holding the merge was removed";
    }
    EXPECT_EQ(base_count(), "7500");
    EXPECT_EQ(size_of(path + ".pwal"), 0u);
    // The session goes on over the merged base.
    EXPECT_EQ(session_count(s.get()), "7500");
    insert(s.get(), 200000, 200001);
    EXPECT_EQ(quorlix_shadow_commit(s.get()), 1) << errmsg(s.get());
    EXPECT_EQ(base_count(), "7501");
}

// The base's log cannot take the merge's pages: the commit fails before its commit frame, and
// the base's files, the session's log and its count are as they were. Once there is room the
// same commit merges every row, once.
TEST_F(ShadowFullDisk, MergeThatCannotReachTheBaseLogChangesNothingAndGoesThroughLater) {
    make_base(1000);
    Session s(quorlix_shadow_open(path.c_str()));
    ASSERT_TRUE(s);
    insert(s.get(), 100000, 102500);
    const std::string log = session_log();
    const std::string log_bytes = bytes_of(log), base_bytes = bytes_of(path);
    ASSERT_FALSE(fs::exists(path + ".pwal"));
    {
        FileSizeLimit full(64 << 10);
        EXPECT_EQ(quorlix_shadow_commit(s.get()), -1);
        EXPECT_NE(errmsg(s.get()).find("File too large"), std::string::npos) << errmsg(s.get());
        EXPECT_EQ(quorlix_shadow_pending(s.get()), 2500);
    }
    EXPECT_TRUE(bytes_of(log) == log_bytes);
    EXPECT_TRUE(bytes_of(path) == base_bytes);
    EXPECT_FALSE(fs::exists(path + ".pwal"));
    EXPECT_EQ(base_count(), "1000");
    EXPECT_EQ(quorlix_shadow_commit(s.get()), 2500) << errmsg(s.get());
    EXPECT_EQ(base_count(), "3500");
}

// A statement whose changes the session's log cannot all take fails and changes nothing: the
// session reads what it read before, its count and log are as before, and a commit merges only
// the changes acknowledged. Once there is room the same statement is logged whole.
TEST_F(ShadowFullDisk, StatementTheShadowLogCannotHoldChangesNothing) {
    make_base(0);
    for (const bool branch : {false, true}) {
        SCOPED_TRACE(branch ? "named branch" : "anonymous session");
        Session s(branch ? quorlix_shadow_open_branch(path.c_str(), "b") : quorlix_shadow_open(path.c_str()));
        ASSERT_TRUE(s);
        const std::string before = session_count(s.get());
        ASSERT_EQ(quorlix_shadow_exec(s.get(), "INSERT INTO t (n, pad) VALUES (-1, 'one')"), 0);
        const std::string log = session_log();
        const std::string log_bytes = bytes_of(log);
        const std::string hundred = insert_rows(0, 100, 2000);
        {
            FileSizeLimit full(64 << 10);
            EXPECT_EQ(quorlix_shadow_exec(s.get(), hundred.c_str()), 1);
            EXPECT_EQ(errmsg(s.get()), "Storage error: shadow append: File too large");
            EXPECT_EQ(quorlix_shadow_pending(s.get()), 1);
            EXPECT_EQ(quorlix_shadow_unsealed(s.get()), branch ? 1 : 0);
            EXPECT_EQ(session_count(s.get()), std::to_string(std::stoi(before) + 1));
        }
        EXPECT_TRUE(bytes_of(log) == log_bytes);
        if (branch) {
            EXPECT_EQ(quorlix_shadow_seal(s.get(), "me", "one row"), 1) << errmsg(s.get());
        }
        EXPECT_EQ(quorlix_shadow_commit(s.get()), 1) << errmsg(s.get());
        EXPECT_EQ(base_count(), std::to_string(std::stoi(before) + 1));

        EXPECT_EQ(quorlix_shadow_exec(s.get(), hundred.c_str()), 0) << errmsg(s.get());
        EXPECT_EQ(quorlix_shadow_pending(s.get()), 100);
        if (branch) {
            EXPECT_EQ(quorlix_shadow_seal(s.get(), "me", "hundred rows"), 100) << errmsg(s.get());
        }
        EXPECT_EQ(quorlix_shadow_commit(s.get()), 100) << errmsg(s.get());
        EXPECT_EQ(base_count(), std::to_string(std::stoi(before) + 101));
    }
}

}  // namespace
