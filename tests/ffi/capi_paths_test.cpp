// One database reached by several names (symbolic links to the file or to its directory), as a
// host sees it: the public header and the shared library alone. Every name of one file must
// lead to one lock and one log, or a second handle writes beside the first and one handle's
// acknowledged commits vanish.
#include "quorlix.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/capi_handles.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"

namespace {

using quorlix::testing::TempDir;

using quorlix::testing::errmsg;
using Db = quorlix::testing::OwnedDb;
using Shared = quorlix::testing::OwnedShared;
using Shadow = quorlix::testing::OwnedShadow;
using Rs = quorlix::testing::OwnedResult;

// The rows of `sql` (one column), joined by ",", or "failed: " and the error.
std::string column(DbHandle* db, const char* sql) {
    Rs r(quorlix_query(db, sql));
    if (!r) return "failed: " + errmsg(db);
    std::string out;
    for (int32_t i = 0; i < quorlix_result_row_count(r.get()); ++i) {
        if (i > 0) out += ",";
        out += quorlix_result_value(r.get(), i, 0);
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class NamesOfOneDatabase : public ::testing::Test {
protected:
    TempDir dir{"paths"};
    const std::string real = dir.path() + "/a.db";
    const std::string link = dir.path() + "/link.db";

    void SetUp() override { ASSERT_EQ(::symlink("a.db", link.c_str()), 0); }

    // a.db with table t holding 1.
    void make_database() {
        Db db(quorlix_open(real.c_str()));
        ASSERT_TRUE(db);
        ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE t (v INT)"), 0) << errmsg(db.get());
        ASSERT_EQ(quorlix_exec(db.get(), "INSERT INTO t (v) VALUES (1)"), 0) << errmsg(db.get());
    }

    // Nothing was ever named after the link: no log, lock file or shadows directory beside it.
    void expect_nothing_beside_the_link() {
        for (const char* suffix : {".pwal", ".lock", ".shadows"})
            EXPECT_FALSE(exists(link + suffix)) << link + suffix;
    }
};

// A handle of either kind holding the database makes every open through the other name fail,
// whichever kind: two handles never both write.
TEST_F(NamesOfOneDatabase, SecondOpenThroughALinkIsRefused) {
    make_database();
    struct Opener {
        const char* kind;
        std::function<bool(const std::string&, std::shared_ptr<void>&)> open;
    };
    const Opener openers[] = {
        {"plain",
         [](const std::string& p, std::shared_ptr<void>& held) {
             DbHandle* h = quorlix_open(p.c_str());
             if (h != nullptr) held = std::shared_ptr<void>(h, [](void* x) { quorlix_close(static_cast<DbHandle*>(x)); });
             return h != nullptr;
         }},
        {"shared",
         [](const std::string& p, std::shared_ptr<void>& held) {
             SharedHandle* h = quorlix_open_shared(p.c_str());
             if (h != nullptr)
                 held = std::shared_ptr<void>(h, [](void* x) { quorlix_close_shared(static_cast<SharedHandle*>(x)); });
             return h != nullptr;
         }},
    };
    for (const Opener& first : openers) {
        for (const Opener& second : openers) {
            for (const auto& [held_name, other_name] : {std::pair{real, link}, std::pair{link, real}}) {
                SCOPED_TRACE(std::string(first.kind) + " on " + held_name + ", then " + second.kind);
                std::shared_ptr<void> one, two;
                ASSERT_TRUE(first.open(held_name, one));
                EXPECT_FALSE(second.open(other_name, two));
            }
        }
    }
    expect_nothing_beside_the_link();
}

// The repro a host met: the second handle's table vanished at the next open.
TEST_F(NamesOfOneDatabase, WritesThroughBothNamesNeverBothSucceed) {
    make_database();
    Db h1(quorlix_open(real.c_str()));
    ASSERT_TRUE(h1);
    Db h2(quorlix_open(link.c_str()));
    const bool second_wrote = h2 && quorlix_exec(h2.get(), "CREATE TABLE u (w INT)") == 0 &&
                              quorlix_exec(h2.get(), "INSERT INTO u (w) VALUES (7)") == 0;
    ASSERT_EQ(quorlix_exec(h1.get(), "INSERT INTO t (v) VALUES (2)"), 0) << errmsg(h1.get());
    EXPECT_FALSE(second_wrote) << "both handles acknowledged writes";
    h1.reset();
    h2.reset();

    Db again(quorlix_open(real.c_str()));
    ASSERT_TRUE(again);
    EXPECT_EQ(column(again.get(), "SELECT v FROM t ORDER BY v"), "1,2");
    if (second_wrote) {
        EXPECT_EQ(column(again.get(), "SELECT w FROM u"), "7");
    }
}

// A writer killed while it had the database open through the link leaves its committed
// frames in the log an open through the real name reads.
TEST_F(NamesOfOneDatabase, KilledWriterThroughALinkIsRecoveredThroughTheRealName) {
    make_database();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        DbHandle* db = quorlix_open(link.c_str());
        if (db == nullptr) ::_exit(2);
        for (std::uint64_t v = 2; v <= 20; ++v) {
            const std::string sql = "INSERT INTO t (v) VALUES (" + std::to_string(v) + ")";
            if (quorlix_exec(db, sql.c_str()) != 0 || quorlix_errmsg(db) != nullptr) ::_exit(3);
        }
        const std::uint64_t done = 20;
        if (::write(fds[1], &done, sizeof done) != sizeof done) ::_exit(4);
        for (;;) ::pause();  // holding the database open until the kill
    }
    std::uint64_t reported = 0;
    ASSERT_EQ(::read(fds[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
    ASSERT_EQ(reported, 20u);
    const auto killed = quorlix::testing::kill_child_after(pid, fds, 0, 0);
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << "the writer stopped by itself, status " << killed.status;
    EXPECT_TRUE(exists(real + ".pwal")) << "the commits should still be in the log";

    Db db(quorlix_open(real.c_str()));
    ASSERT_TRUE(db);
    EXPECT_EQ(column(db.get(), "SELECT COUNT(*) FROM t"), "20");
    EXPECT_EQ(column(db.get(), "SELECT MAX(v) FROM t"), "20");
    expect_nothing_beside_the_link();
}

// A path through a linked directory, to a file that is itself a link through it.
TEST_F(NamesOfOneDatabase, LinkedDirectoryLeadsToTheSameLockAndFiles) {
    const std::string real_dir = dir.path() + "/data";
    const std::string alias = dir.path() + "/alias";
    ASSERT_EQ(::mkdir(real_dir.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("data", alias.c_str()), 0);
    ASSERT_EQ(::symlink("alias/x.db", (dir.path() + "/via.db").c_str()), 0);
    {
        Db db(quorlix_open((alias + "/x.db").c_str()));
        ASSERT_TRUE(db);
        ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE t (v INT)"), 0) << errmsg(db.get());
        ASSERT_EQ(quorlix_exec(db.get(), "INSERT INTO t (v) VALUES (5)"), 0) << errmsg(db.get());
        EXPECT_FALSE(Db(quorlix_open((real_dir + "/x.db").c_str())));
        EXPECT_FALSE(Db(quorlix_open((dir.path() + "/via.db").c_str())));
        EXPECT_FALSE(Shared(quorlix_open_shared((dir.path() + "/via.db").c_str())));
    }
    Db db(quorlix_open((dir.path() + "/via.db").c_str()));
    ASSERT_TRUE(db);
    EXPECT_EQ(column(db.get(), "SELECT v FROM t"), "5");
    EXPECT_FALSE(exists(dir.path() + "/via.db.lock"));
    EXPECT_TRUE(exists(real_dir + "/x.db.lock"));
}

// A link to a file not made yet: the open makes its target, and the real name later finds the
// same database.
TEST_F(NamesOfOneDatabase, LinkToAFileNotMadeYetCreatesItsTarget) {
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "plain");
        TempDir scratch("dangling");
        const std::string target = scratch.path() + "/made.db";
        const std::string name = scratch.path() + "/name.db";
        ASSERT_EQ(::symlink("made.db", name.c_str()), 0);
        if (shared) {
            Shared db(quorlix_open_shared(name.c_str()));
            ASSERT_TRUE(db);
            ASSERT_EQ(quorlix_exec_shared(db.get(), "CREATE TABLE t (v INT)"), 0);
            ASSERT_EQ(quorlix_exec_shared(db.get(), "INSERT INTO t (v) VALUES (3)"), 0);
        } else {
            Db db(quorlix_open(name.c_str()));
            ASSERT_TRUE(db);
            ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE t (v INT)"), 0) << errmsg(db.get());
            ASSERT_EQ(quorlix_exec(db.get(), "INSERT INTO t (v) VALUES (3)"), 0) << errmsg(db.get());
            EXPECT_FALSE(Db(quorlix_open(target.c_str())));
        }
        struct stat st {};
        ASSERT_EQ(::lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        Db db(quorlix_open(target.c_str()));
        ASSERT_TRUE(db);
        EXPECT_EQ(column(db.get(), "SELECT v FROM t"), "3");
        EXPECT_FALSE(exists(name + ".lock"));
        EXPECT_FALSE(exists(name + ".pwal"));
    }
}

// Saving another database under a link to an open one would copy over the file that handle
// writes in.
TEST_F(NamesOfOneDatabase, SaveAsThroughALinkToAnOpenDatabaseIsRefused) {
    make_database();
    Db holder(quorlix_open(real.c_str()));
    ASSERT_TRUE(holder);
    const std::string other_path = dir.path() + "/other.db";
    Db other(quorlix_open(other_path.c_str()));
    ASSERT_TRUE(other);
    ASSERT_EQ(quorlix_exec(other.get(), "CREATE TABLE t (v INT)"), 0);
    ASSERT_EQ(quorlix_exec(other.get(), "INSERT INTO t (v) VALUES (99)"), 0);
    Db memory(quorlix_open_memory());
    ASSERT_EQ(quorlix_exec(memory.get(), "CREATE TABLE t (v INT)"), 0);

    for (DbHandle* saver : {other.get(), memory.get()}) {
        EXPECT_EQ(quorlix_save_as(saver, link.c_str()), 1);
        EXPECT_EQ(errmsg(saver), "Storage error: database '" + link + "' is locked by another process");
    }
    ASSERT_EQ(quorlix_exec(holder.get(), "INSERT INTO t (v) VALUES (2)"), 0) << errmsg(holder.get());
    holder.reset();
    Db again(quorlix_open(link.c_str()));
    ASSERT_TRUE(again);
    EXPECT_EQ(column(again.get(), "SELECT v FROM t ORDER BY v"), "1,2");
    expect_nothing_beside_the_link();
}

// A named branch is one branch whichever name of its base it was opened through.
TEST_F(NamesOfOneDatabase, BranchOpenedThroughEitherNameIsOneBranch) {
    make_database();
    {
        Shadow s(quorlix_shadow_open_branch(link.c_str(), "b"));
        ASSERT_TRUE(s);
        ASSERT_EQ(quorlix_shadow_exec(s.get(), "INSERT INTO t (v) VALUES (8)"), 0);
        ASSERT_EQ(quorlix_shadow_pending(s.get()), 1);
    }
    Shadow s(quorlix_shadow_open_branch(real.c_str(), "b"));
    ASSERT_TRUE(s);
    EXPECT_EQ(quorlix_shadow_pending(s.get()), 1);
    EXPECT_TRUE(exists(real + ".shadows/b.dvkb"));
    expect_nothing_beside_the_link();
}

}  // namespace
