/*
 * Runs commit_shadow_session and shadow_conflicts against a real database file in a temporary
 * directory. The usual path is to capture SQL in a session or branch, change the base behind it
 * through a plain open, commit, and read the base back through a fresh open. A commit also changes
 * the session passed to it, so the tests look at its writer, pending count and id as well as at
 * the returned count. The failure tests pass in their own opener, which puts the base on a
 * fault-injecting VFS, and compare file bytes before and after. Handles on the base stay in short
 * scopes because an open one holds its lock.
 */
#include "shadow/commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "executor/driver.h"
#include "parser/parser.h"
#include "shadow/capture.h"
#include "shadow/seal.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using testing::FaultVfs;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here.
std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A base database on disk with t (id PK, name TEXT, code INT) under a unique index on code,
// and a keyless table k (x INT).
struct CommitTest : ::testing::Test {
    // Must stay above path, whose initialiser calls dir.path(); members are initialised in the
    // order they are declared.
    testing::TempDir dir{"shadow_commit"};
    std::string path = dir.path() + "/base.db";

    void SetUp() override {
        base_sql({"CREATE TABLE t (id PK, name TEXT, code INT)", "CREATE UNIQUE INDEX u_code ON t (code)",
                  "CREATE TABLE k (x INT)", "INSERT INTO t (name, code) VALUES ('a', 10)",
                  "INSERT INTO t (name, code) VALUES ('b', 20)"});
    }

    // Runs statements on the base through a plain open, then closes it.
    void base_sql(const std::vector<std::string>& statements) {
        // ASSERT_TRUE returns from the enclosing function, so this helper has to be void, and a
        // failure ends the helper but not the test that called it. The handle closes on return,
        // before the caller goes on to commit.
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().display();
        for (const std::string& text : statements) {
            auto stmt = parse(text);
            ASSERT_TRUE(stmt) << text;
            auto r = run_statement(*db, std::move(*stmt));
            ASSERT_TRUE(r) << text << ": " << r.error().display();
        }
    }

    // "name|code" lines of t (the generated pk left out), or the rows of another table, as the
    // base holds them after a fresh open.
    std::vector<std::string> base_rows(const std::string& table = "t") {
        auto db = Database::open(path);
        EXPECT_TRUE(db) << db.error().display();
        if (!db) return {};
        // Rows are read straight out of db->tables below, so the tables have to be loaded first.
        EXPECT_TRUE(db->load_all_tables());
        std::vector<std::string> out;
        const bool keyed = table == "t";
        for (const Row& row : db->tables.at(table).rows) {
            std::string line;
            // For t the loop starts at column 1, so a row of pk, a, 10 becomes "a|10". For k it
            // starts at 0 and a single value stands alone.
            for (std::size_t i = keyed ? 1 : 0; i < row.size(); ++i) line += (line.empty() ? "" : "|") + row[i].display();
            out.push_back(line);
        }
        return out;
    }

    ShadowSession session() {
        auto s = open_shadow_session(path);
        EXPECT_TRUE(s) << s.error().display();
        // s is a Result, not a session, so the session has to be moved out of it explicitly.
        return std::move(*s);
    }

    static void exec(ShadowSession& s, const std::string& sql) {
        auto r = exec_shadow_statement(s, sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().display();
    }

    // The generated pk text of the base row of t with this code.
    std::string pk_of(std::int64_t code) {
        // The keys are generated at insert, so a test that expects one in a message has to look it
        // up in the base. Column 2 is code; "?" comes back when no row has that code.
        auto db = Database::open(path);
        EXPECT_TRUE(db);
        EXPECT_TRUE(db->load_all_tables());
        for (const Row& row : db->tables.at("t").rows) {
            if (row[2] == Value::integer(code)) return row[0].display();
        }
        return "?";
    }

    // Gives "ok" on success, so a commit that unexpectedly succeeds shows up as a readable
    // mismatch against the expected message.
    static std::string error_of(const Result<std::uint64_t>& r) { return r ? "ok" : r.error().display(); }
};

TEST_F(CommitTest, NothingCapturedReturnsZeroWithoutOpeningTheBase) {
    ShadowSession s = session();
    auto held = Database::open(path);  // a plain handle holds the base's lock meanwhile
    ASSERT_TRUE(held);
    bool opened = false;
    // The opener both records the call and fails, so a commit that tried to open the base would be
    // caught by the flag and by the result.
    auto r = commit_shadow_session(s, [&](const std::string&) -> Result<Database> {
        opened = true;
        return fail(Error::storage("unexpected open"));
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_FALSE(opened);
    EXPECT_TRUE(s.snapshot_stale);
}

TEST_F(CommitTest, ResultCountsOpsNotRows) {
    ShadowSession s = session();
    // Three updates of one row leave one changed base row but count as three ops; with the insert
    // into k the result is 3 + 1 = 4.
    exec(s, "UPDATE t SET name = 'x' WHERE code = 10");
    exec(s, "UPDATE t SET name = 'y' WHERE code = 10");
    exec(s, "UPDATE t SET name = 'z' WHERE code = 10");
    exec(s, "INSERT INTO k (x) VALUES (5)");
    // Copied now because the commit resets s.writer, after which the path can no longer be asked
    // for.
    const std::string log = s.writer->path();
    auto r = commit_shadow_session(s);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, 4u);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(base_rows(), (std::vector<std::string>{"z|10", "b|20"}));
    EXPECT_EQ(base_rows("k"), (std::vector<std::string>{"5"}));
    EXPECT_FALSE(s.writer);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_TRUE(s.snapshot_stale);
}

TEST_F(CommitTest, AnonymousSessionLogsUnderANewNameAfterACommit) {
    ShadowSession s = session();
    exec(s, "UPDATE t SET name = 'x' WHERE code = 10");
    const std::string first_id = s.session_id;
    const std::string first_log = s.writer->path();
    ASSERT_TRUE(commit_shadow_session(s));
    // The id changes with the commit and the next log is named after it, so later ops of the same
    // session object go to a fresh file.
    EXPECT_NE(s.session_id, first_id);
    exec(s, "UPDATE t SET name = 'y' WHERE code = 10");
    ASSERT_TRUE(s.writer);
    EXPECT_NE(s.writer->path(), first_log);
    EXPECT_EQ(fs::path(s.writer->path()).filename(), s.session_id + ".dvkv");
    ASSERT_TRUE(commit_shadow_session(s));
    EXPECT_EQ(base_rows(), (std::vector<std::string>{"y|10", "b|20"}));
}

TEST_F(CommitTest, ManualPolicyCarriesTheSkippedRowsOpsAndLeavesTheBaseRow) {
    ShadowSession s = session();
    s.table_policies.insert_or_assign("t", MergePolicy::Manual);
    exec(s, "UPDATE t SET name = 'x' WHERE code = 10");
    exec(s, "UPDATE t SET name = 'y' WHERE code = 10");
    exec(s, "INSERT INTO t (name, code) VALUES ('c', 30)");
    // The base row changes after the session captured its own updates of it, which is what makes
    // the two diverge.
    base_sql({"UPDATE t SET name = 'base' WHERE code = 10"});
    // Worked out before the commit, which can reset both the writer and the session id that the
    // name is built from.
    const std::string carry = fs::path(s.writer->path()).parent_path() / (s.session_id + ".dvkc");

    auto r = commit_shadow_session(s);
    ASSERT_TRUE(r) << r.error().display();
    // Just the insert of c is merged and counted. The two updates of the diverged row are skipped,
    // and both turn up as frames in the carry-over file below.
    EXPECT_EQ(*r, 1u);
    EXPECT_EQ(base_rows(), (std::vector<std::string>{"base|10", "b|20", "c|30"}));
    auto file = read_shadow_file(carry);
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(file->frames.size(), 2u);
}

TEST_F(CommitTest, ErrorPolicyRefusesTheMergeAndKeepsBaseLogAndSession) {
    ShadowSession s = session();
    s.default_policy = MergePolicy::Error;
    exec(s, "UPDATE t SET name = 'x' WHERE code = 10");
    exec(s, "INSERT INTO k (x) VALUES (5)");
    base_sql({"UPDATE t SET name = 'base' WHERE code = 10"});
    const std::string log = s.writer->path();
    // The whole log is kept, not just its name, so a refused commit that rewrote or appended to it
    // would be noticed.
    const std::string log_bytes = bytes_of(log);
    const std::string id = s.session_id;

    auto r = commit_shadow_session(s);
    const std::string line = "t[" + pk_of(10) + "]: update diverged (Aborted)";
    EXPECT_EQ(error_of(r), "Execution error: merge conflict: 1 row(s) diverged from base — " + line);
    EXPECT_EQ(bytes_of(log), log_bytes);
    EXPECT_TRUE(s.writer);
    EXPECT_EQ(s.session_id, id);
    EXPECT_EQ(s.pending, 2u);
    EXPECT_EQ(base_rows(), (std::vector<std::string>{"base|10", "b|20"}));
    // The insert into k had no conflict of its own, yet it is held back too: one aborted row stops
    // the whole merge.
    EXPECT_TRUE(base_rows("k").empty());

    // The refused commit left the log in place, so the conflicts can still be computed from it and
    // give the same line as the error did.
    auto conflicts = shadow_conflicts(s);
    ASSERT_TRUE(conflicts);
    EXPECT_EQ(conflict_report(*conflicts), line);
}

TEST_F(CommitTest, SeveralAbortedRowsAreListedInKeyOrderJoinedBySemicolons) {
    ShadowSession s = session();
    s.default_policy = MergePolicy::Error;
    exec(s, "UPDATE t SET name = 'x' WHERE code = 20");
    exec(s, "DELETE FROM t WHERE code = 10");
    base_sql({"UPDATE t SET name = 'p' WHERE code = 10", "UPDATE t SET name = 'q' WHERE code = 20"});
    std::string deleted = "t[" + pk_of(10) + "]: delete diverged (Aborted)";
    std::string updated = "t[" + pk_of(20) + "]: update diverged (Aborted)";
    // Which generated pk sorts first is not known in advance. Both lines begin with "t[", so
    // comparing them compares the pks; after the swap, deleted holds whichever line comes first,
    // even if it is the update.
    if (updated < deleted) std::swap(deleted, updated);
    EXPECT_EQ(error_of(commit_shadow_session(s)),
              "Execution error: merge conflict: 2 row(s) diverged from base — " + deleted + "; " + updated);
}

TEST_F(CommitTest, UnsealedBranchIsRefusedBeforeTheBaseOpensAndMergesOnceSealed) {
    auto b = open_shadow_branch(path, "feature-1");
    ASSERT_TRUE(b) << b.error().display();
    exec(*b, "UPDATE t SET name = 'x' WHERE code = 10");
    // One captured op and no seal yet, hence the count of 1 in the message.
    EXPECT_EQ(error_of(commit_shadow_session(*b)),
              "Execution error: branch has 1 unsealed op(s) — seal them (commit -m) before merging");
    ASSERT_TRUE(seal_shadow_branch(*b, "me", "first"));
    auto r = commit_shadow_session(*b);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, 1u);
    // A named branch keeps its id through a commit, unlike an anonymous session, which gets a new
    // one.
    EXPECT_EQ(b->session_id, "feature-1");
    EXPECT_EQ(base_rows(), (std::vector<std::string>{"x|10", "b|20"}));
}

TEST_F(CommitTest, UniqueCheckRefusesAMergedInsertOfAKeyAnUntouchedRowHolds) {
    ShadowSession s = session();
    exec(s, "INSERT INTO t (name, code) VALUES ('c', 30)");
    // Row b moves from 20 to 30 after the session captured its insert of 30. No row was changed on
    // both sides, so this clash shows up in the unique index check and not as a diverged row.
    base_sql({"UPDATE t SET code = 30 WHERE code = 20"});
    EXPECT_EQ(error_of(commit_shadow_session(s)),
              "Execution error: merge conflict: unique index 'u_code' violated by key [Int(30)]");
    EXPECT_TRUE(s.writer);
}

// Decision: a merge that failed never reaches the base. The base's files before and after a
// failed commit are compared byte for byte, then the base is reopened.
struct FailedMergeTest : CommitTest {
    // Shared between the databases opened on it and the test, which arms it through the opener and
    // clears it after the commit.
    std::shared_ptr<FaultVfs> vfs = std::make_shared<FaultVfs>();

    // Joins the database file and its .pwal file, if there is one, so one comparison covers both.
    // A missing .pwal and an empty one give the same text.
    std::string files() { return bytes_of(path) + "|" + (fs::exists(path + ".pwal") ? bytes_of(path + ".pwal") : ""); }

    BaseOpener opener(std::function<void()> arm) {
        return [this, arm](const std::string& p) -> Result<Database> {
            auto db = Database::open_paged(p, vfs);
            // Arming after a successful open keeps the opening's own reads and syncs out of the
            // count, so "the second sync" means the second one made after the open.
            if (db) arm();
            return db;
        };
    }
};

TEST_F(FailedMergeTest, SwapOfUniqueValuesFailsTheApplyAndLeavesTheBaseFilesAsTheyWere) {
    ShadowSession s = session();
    // Going through 99 avoids a duplicate inside the session. The net effect is that a goes from
    // 10 to 20 and b from 20 to 10, which is valid as an end state, but whichever row is written
    // first meets the key the other still holds.
    exec(s, "UPDATE t SET code = 99 WHERE code = 10");
    exec(s, "UPDATE t SET code = 10 WHERE code = 20");
    exec(s, "UPDATE t SET code = 20 WHERE code = 99");
    exec(s, "INSERT INTO k (x) VALUES (5)");
    const std::string before = files();
    // Which of the two keys meets the other first depends on the order of the generated pks.
    EXPECT_TRUE(error_of(commit_shadow_session(s)).starts_with("Execution error: unique constraint violated: duplicate key [Int("));
    // Comparing inside EXPECT_TRUE keeps a failure from printing the raw bytes of both files.
    EXPECT_TRUE(files() == before);
    EXPECT_EQ(base_rows(), (std::vector<std::string>{"a|10", "b|20"}));
    EXPECT_TRUE(base_rows("k").empty());
    EXPECT_TRUE(s.writer);
}

TEST_F(FailedMergeTest, FailedApplyRemovesTheCarryOverFileItWroteFirst) {
    // A third row, added before the session opens, supplies the conflict that needs a carry-over
    // file, while the swap of 10 and 20 supplies the failure in the apply.
    base_sql({"INSERT INTO t (name, code) VALUES ('c', 30)"});
    ShadowSession s = session();
    s.default_policy = MergePolicy::Manual;
    exec(s, "UPDATE t SET name = 'x' WHERE code = 30");
    exec(s, "UPDATE t SET code = 99 WHERE code = 10");
    exec(s, "UPDATE t SET code = 10 WHERE code = 20");
    exec(s, "UPDATE t SET code = 20 WHERE code = 99");
    base_sql({"UPDATE t SET name = 'base' WHERE code = 30"});
    const fs::path carry = fs::path(s.writer->path()).parent_path() / (s.session_id + ".dvkc");
    const std::string before = files();
    EXPECT_FALSE(commit_shadow_session(s));
    EXPECT_FALSE(fs::exists(carry));
    EXPECT_TRUE(files() == before);
}

// The save fails at each step of the base's commit: creating its log, writing its frames (torn
// part-way through), syncing its commit frame (once, and for good, so that the cut of the
// unsynced commit frame cannot be synced either). A commit frame that reached the file but
// was never synced must not survive the close, or a reopen would recover the merge the
// commit reported failed and the retry would merge it again.
TEST_F(FailedMergeTest, FailedSaveLeavesTheBaseFilesAsTheyWereAndARetryMergesOnce) {
    struct Case {
        const char* name;
        std::function<void(FaultVfs&)> arm;
        const char* error;
    };
    // After the open, the first sync covers the log header and the second the commit frame. The
    // last case passes true so that syncs go on failing after that one.
    const std::vector<Case> cases = {
        {"log header sync", [](FaultVfs& v) { v.fail(FaultVfs::Op::Sync, 1); }, "WAL fsync failed"},
        {"frames torn", [](FaultVfs& v) { v.cut_write(2, 5000); }, "WAL append failed"},
        {"commit frame sync", [](FaultVfs& v) { v.fail(FaultVfs::Op::Sync, 2); }, "WAL fsync failed"},
        {"every sync from the commit frame's", [](FaultVfs& v) { v.fail(FaultVfs::Op::Sync, 2, true); },
         "WAL fsync failed"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens a new session on the base as the previous case's retry left it. The row
        // number keeps the values apart: the first case writes x1 and 1, the second x2 and 2.
        ShadowSession s = session();
        const std::string x = std::to_string(++row);
        exec(s, "UPDATE t SET name = 'x" + x + "' WHERE code = 10");
        exec(s, "INSERT INTO k (x) VALUES (" + x + ")");
        const std::vector<std::string> rows = base_rows(), keyless = base_rows("k");
        const std::string before = files();
        auto r = commit_shadow_session(s, opener([&] { c.arm(*vfs); }));
        // Cleared before any check, so that an early return from a failed assertion leaves nothing
        // armed.
        vfs->clear();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
        EXPECT_TRUE(files() == before);
        EXPECT_EQ(base_rows(), rows);
        EXPECT_EQ(base_rows("k"), keyless);
        EXPECT_TRUE(s.writer);
        EXPECT_EQ(s.pending, 2u);

        auto again = commit_shadow_session(s);
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(*again, 2u);
        auto merged = keyless;
        merged.push_back(x);
        // k has no key, so a merge applied twice would show as a second copy of x. Exactly one
        // more row than before proves that the failed attempt left nothing behind.
        EXPECT_EQ(base_rows("k"), merged);
        EXPECT_EQ(base_rows()[0], "x" + x + "|10");
    }
}

TEST_F(FailedMergeTest, ReadFaultDuringTheApplyAndItsRestoreLeavesTheBaseFilesAsTheyWere) {
    // Reads a load of the whole base makes, so the fault lands after it, inside the apply.
    std::uint64_t load_reads = 0;
    {
        // This block closes its handle before the session and the commit open the base.
        auto db = Database::open_paged(path, vfs);
        ASSERT_TRUE(db);
        const std::uint64_t at_open = vfs->count(FaultVfs::Op::Read);
        ASSERT_TRUE(db->load_all_tables());
        load_reads = vfs->count(FaultVfs::Op::Read) - at_open;
    }
    ShadowSession s = session();
    exec(s, "UPDATE t SET code = 11 WHERE code = 10");
    exec(s, "INSERT INTO t (name, code) VALUES ('c', 30)");
    const std::string before = files();
    // If the load takes 7 reads, the 8th and all later ones fail, so the reads needed to undo the
    // apply fail as well.
    auto r = commit_shadow_session(s, opener([&] { vfs->fail(FaultVfs::Op::Read, load_reads + 1, true); }));
    vfs->clear();
    ASSERT_FALSE(r);
    EXPECT_TRUE(files() == before);
    EXPECT_EQ(base_rows(), (std::vector<std::string>{"a|10", "b|20"}));
}

TEST_F(CommitTest, CarryOverThatCannotBeWrittenFailsBeforeTheBaseIsTouched) {
    ShadowSession s = session();
    s.default_policy = MergePolicy::Manual;
    exec(s, "UPDATE t SET name = 'x' WHERE code = 10");
    exec(s, "INSERT INTO k (x) VALUES (5)");
    base_sql({"UPDATE t SET name = 'base' WHERE code = 10"});
    // A non-empty directory where the carry-over file goes: neither removed nor created.
    const fs::path blocker = fs::path(s.writer->path()).parent_path() / (s.session_id + ".dvkc");
    fs::create_directories(blocker / "inside");
    auto r = commit_shadow_session(s);
    ASSERT_FALSE(r);
    // The insert into k would have merged without conflict, so its absence shows that the
    // carry-over file is dealt with before the base is changed.
    EXPECT_TRUE(base_rows("k").empty());
    EXPECT_TRUE(s.writer);
    fs::remove_all(blocker);
    auto again = commit_shadow_session(s);
    ASSERT_TRUE(again) << again.error().display();
    // With the directory gone the same session commits. The insert counts as 1 and the diverged
    // update is left out of the count.
    EXPECT_EQ(*again, 1u);
    EXPECT_EQ(base_rows("k"), (std::vector<std::string>{"5"}));
}

TEST_F(CommitTest, LogWhoseFramesWereAllTornMergesAsEmptyAndResetsTheSession) {
    ShadowSession s = session();
    exec(s, "UPDATE t SET name = 'x' WHERE code = 10");
    const std::string log = s.writer->path();
    const std::string id = s.session_id;
    // Cut into the only frame, as a crash in the middle of its append would.
    fs::resize_file(log, fs::file_size(log) - 3);
    // The session captured one op, yet the result is 0: the commit goes by what can be read back
    // from the log file. Because a log did exist, it is removed and the session gets a new id.
    auto r = commit_shadow_session(s);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, 0u);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_NE(s.session_id, id);
    EXPECT_FALSE(s.writer);
    EXPECT_EQ(base_rows(), (std::vector<std::string>{"a|10", "b|20"}));
}

TEST_F(CommitTest, ConflictReportOfABranchCoversSealedOpsOnlyAndRefusesOpsAfterTheLastSeal) {
    auto b = open_shadow_branch(path, "feature-2");
    ASSERT_TRUE(b);
    exec(*b, "UPDATE t SET name = 'x' WHERE code = 10");
    base_sql({"UPDATE t SET name = 'base' WHERE code = 10"});
    // Never sealed: the file has no commit frame, so every op is classified.
    auto unsealed = shadow_conflicts(*b);
    ASSERT_TRUE(unsealed) << unsealed.error().display();
    EXPECT_EQ(unsealed->size(), 1u);
    ASSERT_TRUE(seal_shadow_branch(*b, "me", "one"));
    // This op comes after the seal, so the report is refused outright instead of leaving the op
    // out without a word.
    exec(*b, "UPDATE t SET name = 'y' WHERE code = 20");
    auto after = shadow_conflicts(*b);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(),
              "Execution error: branch has 1 unsealed op(s) after the last commit — commit them (seal) or discard "
              "before merging");
}

TEST_F(CommitTest, ConflictReportWithoutALogIsEmpty) {
    ShadowSession s = session();
    // Nothing was captured, so there is no log to read, and that counts as an empty list and not
    // as an error.
    auto conflicts = shadow_conflicts(s);
    ASSERT_TRUE(conflicts);
    EXPECT_TRUE(conflicts->empty());
}

}  // namespace
}  // namespace quorlix
