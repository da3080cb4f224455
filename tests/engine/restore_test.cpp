/*
 * Exercises how a database returns to its state before BEGIN, by ROLLBACK, after a COMMIT that
 * fails, or when closed with a transaction open. A Runner issues statements against the database
 * that a StoredDb holds, while a shared FaultVfs makes chosen file calls fail. Results are
 * compared in memory, in the catalog and indexes, and again after reopening the file. Failures are
 * armed after the transaction's changes, so they strike the commit or restore and not the
 * statements before it. Once the database has been reopened, a Runner has to be built again on the
 * new one before further statements.
 */
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database.h"
#include "storage/pager.h"
#include "support/fault_vfs.h"
#include "support/statements.h"
#include "support/stored_db.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::expect_agrees;
using testing::FaultVfs;
using testing::int_col;
using testing::int_rows;
using testing::Runner;
using testing::StoredDb;
using testing::text_col;
using Ids = std::vector<std::int64_t>;
using Op = FaultVfs::Op;

using namespace testing;

// A file that can't be opened yields an empty string, so a missing log compares equal to another
// missing or empty one.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// t(a INT, b TEXT) with a unique index on b, a policy, rows 1..5; committed.
struct RestoreTest : ::testing::Test {
    // Declaration order matters here: s is built from vfs, and run from the database inside s, so
    // each member needs the one above it to exist first.
    std::shared_ptr<FaultVfs> vfs = std::make_shared<FaultVfs>();
    StoredDb s{vfs};
    Runner run{*s.db};
    void SetUp() override {
        ASSERT_TRUE(run.create_table("t", {int_col("a"), text_col("b")}));
        ASSERT_TRUE(run.create_index("ub", "t", {"b"}, true));
        ASSERT_TRUE(run.set_policy("t", "error"));
        ASSERT_TRUE(run.insert("t", int_rows(1, 5)));
        // The commit puts this setup on file, so tests that close and open again have a known
        // state to fall back to.
        ASSERT_TRUE(s.pager().commit());
    }
    // Reopening leaves the old Runner bound to the database it was built on, so run is replaced in
    // the same step.
    void reopen() {
        s.reopen();
        run = Runner(*s.db);
    }
    // The table as SetUp left it, in memory, in the catalog and in the indexes.
    void expect_original() {
        ASSERT_TRUE(s.db->ensure_table_loaded("t"));
        EXPECT_EQ(s.db->tables.at("t").rows, int_rows(1, 5));
        EXPECT_EQ(s.db->index_lookup("t", std::vector<std::string>{"b"}, {T("v4")}), Ids{4});
        EXPECT_EQ(s.db->merge_policies.at("t"), "error");
        ASSERT_TRUE(s.st().catalog.contains("t"));
        EXPECT_EQ(s.st().catalog.at("t").indexes.size(), 1u);
        // The rejected insert shows that the unique index holds v1 again and still enforces it.
        // Because it must fail, row 9 never joins the table and this helper can be called several
        // times in one test.
        auto dup = run.insert("t", {{I(9), T("v1")}});
        ASSERT_FALSE(dup);
        EXPECT_EQ(dup.error().message, "unique constraint violated: duplicate key [Text(\"v1\")]");
    }
};

TEST_F(RestoreTest, RollbackOfDataChanges) {
    // Each change runs in its own transaction on the same fixture, so a case that isn't fully
    // undone also spoils the ones after it. The update turns v3 into zv3 for rows 3 to 5, and the
    // delete takes rows 1, 3 and 5.
    const std::vector<std::pair<const char*, std::function<void(Runner&)>>> cases = {
        {"insert", [](Runner& r) { ASSERT_TRUE(r.insert("t", int_rows(6, 9))); }},
        {"update", [](Runner& r) {
             ASSERT_TRUE(r.update("t", [](const Row& x) { return x[0].as_int() > 2; }, [](Row& x) { x[1] = T(fmt::format("z{}", x[1].as_text())); }));
         }},
        {"delete", [](Runner& r) { ASSERT_TRUE(r.erase("t", [](const Row& x) { return x[0].as_int() % 2 == 1; })); }},
        {"truncate", [](Runner& r) { ASSERT_TRUE(r.truncate("t")); }},
        {"all", [](Runner& r) {
             ASSERT_TRUE(r.insert("t", int_rows(6, 7)));
             ASSERT_TRUE(r.erase("t", [](const Row& x) { return x[0].as_int() == 1; }));
             // Row 6 can take v1 just because row 1 was deleted a line earlier. Undoing this has
             // to take v1 from row 6 and give it back to row 1 without tripping over the unique
             // index.
             ASSERT_TRUE(r.update("t", [](const Row& x) { return x[0].as_int() == 6; }, [](Row& x) { x[1] = T("v1"); }));
         }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(run.begin());
        change(run);
        ASSERT_TRUE(run.rollback());
        EXPECT_FALSE(s.db->txn_snapshots.has_value());
        // Records left here would be carried into the next case's transaction.
        EXPECT_TRUE(s.db->pending_changes.empty());
        EXPECT_EQ(s.db->tables.at("t").rowids, (Ids{1, 2, 3, 4, 5}));
        expect_agrees(s, "t", testing::Reopened::Rows);
        // Bound anew after the comparison with the reopened file, because expect_original inserts
        // through run.
        run = Runner(*s.db);
        expect_original();
    }
}

// Snapshots without rows undo the recorded changes; deep copies are kept whole. Both must
// give back the same table, row ids and counter included.
TEST_F(RestoreTest, SnapshotsWithoutRowsGiveBackWhatCopiesDo) {
    // A fixed seed makes each run go through the same statements, so a failing round can be
    // repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(s.db->ensure_table_loaded("t"));
        // A full copy taken before BEGIN is the yardstick for the comparison after ROLLBACK; a
        // reference would follow the changes.
        const Table before = s.db->tables.at("t");
        std::vector<ExecResult> done;
        // Odd rounds take deep copies and even rounds take snapshots without rows, so both forms
        // meet a similar mix of statements on one growing table.
        run.use_full_snapshots(round % 2 == 1);
        ASSERT_TRUE(run.begin());
        for (int step = 0; step < 12; ++step) {
            // 0 inserts, 1 updates, 2 deletes, 3 updates a row twice, and 4 adds a column, but
            // only from step 9 on. A 4 drawn earlier does nothing, which leaves the first nine
            // steps to plain row changes.
            const int k = static_cast<int>(rng() % 5);
            const std::int64_t pick = static_cast<std::int64_t>(rng() % 12);
            if (k == 0) {
                // Neighbouring steps overlap by one key: in round 0, step 1 inserts 101 and 102,
                // step 2 inserts 102 and 103. Round 9 starts at 1000 and can meet rows kept from
                // earlier rounds. Such inserts may fail on the unique index too, and one carrying
                // v1 may succeed if row 1 was changed or deleted, so the result is dropped.
                const int a = 100 + round * 100 + step;
                // Every third insert collides on the unique index half-way and fails.
                std::vector<Row> rows = int_rows(a, a + 1);
                if (step % 3 == 0) rows.push_back({I(a + 2), T("v1")});
                (void)run.insert("t", rows);
            } else if (k == 1) {
                // The new text contains the round, the step and the row's key, so the rows of one
                // update get different values and the unique index accepts them.
                ASSERT_TRUE(run.update("t", [&](const Row& r) { return r[0].as_int() % 12 == pick; },
                                       [&](Row& r) { r[1] = T(fmt::format("u{}-{}-{}", round, step, r[0].as_int())); }));
            } else if (k == 2) {
                ASSERT_TRUE(run.erase("t", [&](const Row& r) { return r[0].as_int() % 12 == pick; }));
            } else if (k == 3) {
                // Change a row twice, the second time back and forth.
                ASSERT_TRUE(run.update("t", [&](const Row& r) { return r[0].as_int() == pick; }, [](Row& r) { r[0] = I(-r[0].as_int()); }));
                // With pick 3, row 3 becomes -3 and then 3 again: two records whose sum is no
                // change, which the undo still has to get through. Picks 0 and 6 to 11 match no
                // row, as the keys are 1 to 5 or at least 100.
                ASSERT_TRUE(run.update("t", [&](const Row& r) { return r[0].as_int() == -pick; }, [](Row& r) { r[0] = I(-r[0].as_int()); }));
            } else if (step > 8) {
                // A statement that reshapes the table turns the snapshot into a copy.
                ASSERT_TRUE(run.add_column("t", int_col(fmt::format("c{}", step))));
            }
        }
        // The count has to be the one from before BEGIN in both forms, even where the snapshot
        // itself holds no rows and the table has since grown or shrunk.
        EXPECT_EQ(s.db->snapshot_row_count("t"), before.rows.size());
        ASSERT_TRUE(run.rollback());
        const Table& after = s.db->tables.at("t");
        EXPECT_EQ(after.rows, before.rows);
        EXPECT_EQ(after.columns.size(), before.columns.size());
        EXPECT_EQ(after.rowids.size(), before.rows.size());
        EXPECT_TRUE(s.db->txn_light.empty());
        // Something lasting between rounds, so the next snapshot starts from other rows.
        ASSERT_TRUE(run.insert("t", int_rows(1000 + round, 1000 + round)));
    }
    expect_agrees(s, "t", testing::Reopened::Rows);
}

TEST_F(RestoreTest, ChangesRecordedBeforeTheTransactionAreNotUndone) {
    ASSERT_TRUE(s.db->ensure_table_loaded("t"));
    // A failed statement outside a transaction leaves its records behind.
    s.db->pending_changes["t"].push_back(RowChange{RowChange::Updated{{I(3), T("old")}, {I(3), T("v3")}, 3}});
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.update("t", [](const Row& r) { return r[0].as_int() == 1; }, [](Row& r) { r[1] = T("one"); }));
    ASSERT_TRUE(run.rollback());
    // Undoing the list from its start would also apply the record planted before BEGIN and turn
    // row 3 from v3 into old. Getting v3 back shows that the undo stops at the point where the
    // transaction began.
    EXPECT_EQ(s.db->tables.at("t").rows, int_rows(1, 5));
}

TEST_F(RestoreTest, FailedCommitUndoesSnapshotsWithoutRows) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.update("t", [](const Row& r) { return r[0].as_int() == 2; }, [](Row& r) { r[1] = T("two"); }));
    ASSERT_TRUE(run.erase("t", [](const Row& r) { return r[0].as_int() == 4; }));
    ASSERT_TRUE(run.insert("t", int_rows(6, 7)));
    // Confirms that the table took the form without rows; otherwise the test would pass on a deep
    // copy and prove nothing about the recorded changes.
    EXPECT_TRUE(s.db->txn_light.contains("t"));
    // Fails the next sync once. The sync that the recovery needs afterwards goes through.
    vfs->fail(Op::Sync, 1);
    ASSERT_FALSE(run.commit());
    EXPECT_EQ(s.db->tables.at("t").rows, int_rows(1, 5));
    // Memory was checked above; closing and opening again shows what the failed COMMIT and its
    // recovery left on file.
    s.close();
    s.open();
    run = Runner(*s.db);
    expect_original();
}

// The COMMIT of a table whose snapshot holds no rows writes its recorded changes into the
// stored trees: a rewrite from memory instead would renumber the rows, so the ids left by the
// deletion show which way the commit went.
TEST_F(RestoreTest, CommitOfSnapshotsWithoutRowsWritesTheRecordedChangesInPlace) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.update("t", [](const Row& r) { return r[0].as_int() == 2; }, [](Row& r) { r[1] = T("two"); }));
    ASSERT_TRUE(run.erase("t", [](const Row& r) { return r[0].as_int() == 4; }));
    EXPECT_TRUE(s.db->txn_light.contains("t"));
    ASSERT_TRUE(run.commit());
    // Deleting row 4 leaves a gap between 3 and 5. A rewrite that renumbers would give 1, 2, 3, 4
    // instead.
    EXPECT_EQ(s.db->tables.at("t").rowids, (Ids{1, 2, 3, 5}));
    expect_agrees(s, "t", testing::Reopened::Rows);
    reopen();
    ASSERT_TRUE(s.db->ensure_table_loaded("t"));
    EXPECT_EQ(s.db->tables.at("t").rowids, (Ids{1, 2, 3, 5}));
    // Position 1 is the row with id 2, the one that was updated; the gap after id 3 doesn't shift
    // it.
    EXPECT_EQ(s.db->tables.at("t").rows[1], (Row{I(2), T("two")}));
}

TEST_F(RestoreTest, RollbackOfCreateTable) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.create_table("n", {int_col("a"), text_col("b")}));
    ASSERT_TRUE(run.insert("n", int_rows(1, 3)));
    ASSERT_TRUE(run.create_index("nb", "n", {"b"}));
    ASSERT_TRUE(run.set_policy("n", "lww"));
    // No statement here fills the cache for n, so an entry is planted to see that the rollback
    // drops it along with the table.
    s.db->row_cache["n"] = std::make_shared<const std::vector<Row>>(int_rows(1, 3));
    ASSERT_TRUE(run.rollback());
    EXPECT_FALSE(s.db->tables.contains("n"));
    EXPECT_FALSE(s.db->pk_indexes.contains("n"));
    EXPECT_FALSE(s.db->mem_indexes.contains("nb"));
    EXPECT_FALSE(s.db->merge_policies.contains("n"));
    EXPECT_FALSE(s.db->row_cache.contains("n"));
    EXPECT_FALSE(s.st().catalog.contains("n"));
    // The catalog is checked again from the file, since the table could be gone from memory and
    // still be stored.
    reopen();
    EXPECT_FALSE(s.st().catalog.contains("n"));
    EXPECT_EQ(s.check(), "");
}

TEST_F(RestoreTest, RollbackOfDropTableBringsBackIndexesAndPolicy) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.drop_table("t"));
    // Makes sure that the drop reached the catalog before the rollback, so that there is something
    // to bring back.
    EXPECT_FALSE(s.st().catalog.contains("t"));
    ASSERT_TRUE(run.rollback());
    EXPECT_TRUE(s.db->mem_indexes.contains("ub"));
    expect_original();
    reopen();
    expect_original();
    EXPECT_EQ(s.check(), "");
}

// Rows go back on ROLLBACK, but an index or policy set on a table that existed before BEGIN stays.
// The index then has to be brought in line with the restored rows.
TEST_F(RestoreTest, IndexAndPolicyStatementsSurviveRollback) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.insert("t", int_rows(6, 8)));
    ASSERT_TRUE(run.create_index("ia", "t", {"a"}));
    ASSERT_TRUE(run.set_policy("t", "manual"));
    ASSERT_TRUE(run.rollback());
    EXPECT_EQ(s.db->merge_policies.at("t"), "manual");
    ASSERT_TRUE(s.db->mem_indexes.contains("ia"));
    // The index was built over eight rows, 1 to 8. After the rollback it must hold entries for the
    // five that remain, and a lookup of the undone key 7 must find nothing.
    EXPECT_EQ(s.db->mem_indexes.at("ia").entries.size(), 5u);
    EXPECT_EQ(s.db->index_lookup("t", std::vector<std::string>{"a"}, {I(7)}), std::nullopt);
    reopen();
    EXPECT_TRUE(s.db->mem_indexes.contains("ia"));
    EXPECT_EQ(s.db->merge_policies.at("t"), "manual");
}

// The exception to the test above: an index can't outlive its column, so it has to leave both
// memory and the catalog when the rollback removes c.
TEST_F(RestoreTest, IndexOnAColumnAddedInTheTransactionGoes) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.add_column("t", int_col("c")));
    ASSERT_TRUE(run.update("t", [](const Row&) { return true; }, [](Row& r) { r[2] = I(r[0].as_int() * 10); }));
    ASSERT_TRUE(run.create_index("ic", "t", {"c"}));
    ASSERT_TRUE(run.rollback());
    EXPECT_FALSE(s.db->mem_indexes.contains("ic"));
    for (const IndexCatalogEntry& ix : s.st().catalog.at("t").indexes) EXPECT_NE(ix.name, "ic");
    // A write after the rollback goes through the table's two remaining columns and its indexes,
    // and would run into ic if some trace of it were left.
    ASSERT_TRUE(run.update("t", [](const Row& r) { return r[0].as_int() == 1; }, [](Row& r) { r[1] = T("one"); }));
    expect_agrees(s, "t", testing::Reopened::Rows);
}

TEST_F(RestoreTest, RowCacheIsEmptiedByTheRestore) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.update("t", [](const Row& r) { return r[0].as_int() == 1; }, [](Row& r) { r[1] = T("new"); }));
    // A join read the table whole while the transaction was open.
    s.db->row_cache["t"] = std::make_shared<const std::vector<Row>>(s.db->tables.at("t").rows);
    ASSERT_TRUE(run.rollback());
    // The planted copy shows row 1 as new, which the rollback has undone. Left in the cache, it
    // would hand out a value that was never committed.
    EXPECT_TRUE(s.db->row_cache.empty());
}

TEST_F(RestoreTest, NoTransaction) {
    // Two layers refuse on their own: the restore called directly has its own message, while
    // ROLLBACK as a statement is turned down with a different one.
    auto r = s.db->restore_transaction(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::execution("no active transaction to restore"));
    auto sql = run.rollback();
    ASSERT_FALSE(sql);
    EXPECT_EQ(sql.error().display(), "Execution error: no active transaction");
}

TEST_F(RestoreTest, FailedCommitIsRestoredAndCommitted) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.insert("t", int_rows(6, 8)));
    ASSERT_TRUE(run.drop_table("t"));
    ASSERT_TRUE(run.create_table("t2", {int_col("a"), text_col("b")}));
    ASSERT_TRUE(run.insert("t2", int_rows(1, 2)));
    // The log sync of the COMMIT fails; the restore's own commit goes through.
    vfs->fail(Op::Sync, 1);
    auto r = run.commit();
    ASSERT_FALSE(r);
    // The cause of the failed COMMIT must reach the caller even though the restore after it
    // succeeded. Error 5 is EIO, the system's input/output error.
    EXPECT_NE(r.error().message.find("os error 5"), std::string::npos) << r.error().display();
    EXPECT_FALSE(s.db->txn_snapshots.has_value());
    EXPECT_FALSE(s.db->tables.contains("t2"));
    expect_original();
    // What is on disk is the state before the transaction.
    s.close();
    s.open();
    run = Runner(*s.db);
    EXPECT_FALSE(s.st().catalog.contains("t2"));
    expect_original();
    EXPECT_EQ(s.check(), "");
}

TEST_F(RestoreTest, FailedRestoreKeepsTheTransactionAndTheLastCommit) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.update("t", [](const Row&) { return true; }, [](Row& r) { r[1] = T(fmt::format("x{}", r[1].as_text())); }));
    ASSERT_TRUE(run.insert("t", int_rows(6, 6)));
    // The last argument keeps the failure in force, so the restore's own commit fails as well as
    // the COMMIT that led to it.
    vfs->fail(Op::Sync, 1, true);
    auto r = run.commit();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("transaction recovery also failed"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().kind, Error::Kind::Storage);
    // With the restore unfinished, the snapshots are kept, unlike after a recovery that succeeds,
    // where they are gone.
    ASSERT_TRUE(s.db->txn_snapshots.has_value());
    // The pager must not checkpoint when it is dropped, for the reopened file has to show the last
    // commit.
    EXPECT_FALSE(s.pager().checkpoint_on_drop());
    // Memory was restored before the pager commit failed.
    EXPECT_EQ(s.db->tables.at("t").rows, int_rows(1, 5));
    vfs->clear();
    s.close();
    s.open();
    run = Runner(*s.db);
    expect_original();
}

TEST_F(RestoreTest, AfterAFailedRecoveryWritesAreRefusedUntilReopened) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.insert("t", int_rows(6, 6)));
    vfs->fail(Op::Sync, 1, true);
    auto r = run.commit();
    // The file layer works again from here on, so the refusals below come from the database's own
    // state and not from an injected failure.
    vfs->clear();
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().message.find("transaction recovery also failed"), std::string::npos) << r.error().message;
    // ROLLBACK itself is accepted and ends the transaction, yet that doesn't lift the refusal: the
    // next insert and even a bare pager commit still fail. Only the reopening below makes the
    // table writable again.
    ASSERT_TRUE(run.rollback());
    auto later = run.insert("t", int_rows(7, 7));
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().message.find("transaction recovery also failed"), std::string::npos)
        << later.error().message;
    EXPECT_FALSE(s.pager().commit());
    s.close();
    s.open();
    run = Runner(*s.db);
    expect_original();
    EXPECT_TRUE(run.insert("t", int_rows(7, 7)));
}

// A free list whose head is the table's own root: the INSERT that needs pages fails, and so
// does its undo; the files stay as last committed, whose damage the next open refuses.
TEST_F(RestoreTest, AFreeListNamingALivePageFailsTheWriteAndKeepsTheFileAsCommitted) {
    const std::uint64_t root = s.st().catalog.at("t").root;
    s.pager().set_free_list_head(root);
    ASSERT_TRUE(s.pager().commit());
    // Taken after the damaged free list was committed, so the bytes include the damage. The failed
    // insert must add nothing to them, neither in the page file nor in the log.
    const auto page_file = file_bytes(s.path), log = file_bytes(wal_path(s.path));
    // 301 rows, enough to need new pages and so to reach the free list.
    auto r = run.insert("t", int_rows(100, 400));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Storage);
    EXPECT_NE(r.error().message.find(fmt::format("free list page {} is not a free page", root)), std::string::npos)
        << r.error().message;
    // Closed before comparing, so anything written on closing would show up as a difference.
    s.close();
    EXPECT_EQ(file_bytes(s.path), page_file);
    EXPECT_EQ(file_bytes(wal_path(s.path)), log);
    // Opened directly rather than through s, because the error of the refused open is what the
    // test looks at.
    auto reopened = Database::open_paged(s.path, vfs);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error(),
              Error::storage(fmt::format("corrupt catalog: root page {} of table 't' is on the free list", root)));
}

TEST_F(RestoreTest, StoragePassFailureLeavesMemoryAndTheTransaction) {
    // A table larger than the page cache: rewriting it must write evicted pages to the log.
    ASSERT_TRUE(run.create_table("big", {text_col("x")}));
    std::vector<Row> rows;
    // 40000 rows of 500 characters make about 20 MB of text. The letter changes with i % 26, so
    // the delete of rows starting with a further down removes 1539 of them, spread over the whole
    // table.
    for (int i = 0; i < 40000; ++i) rows.push_back({T(std::string(500, static_cast<char>('a' + i % 26)))});
    ASSERT_TRUE(run.insert("big", rows));
    ASSERT_TRUE(s.pager().commit());
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.insert("t", int_rows(6, 6)));
    ASSERT_TRUE(run.erase("big", [](const Row& r) { return r[0].as_text()[0] == 'a'; }));
    // Write calls fail from here on, and the restore is called directly, so it breaks in its
    // storage pass, before memory is touched.
    vfs->fail(Op::Write, 1, true);
    auto r = s.db->restore_transaction(false);
    vfs->clear();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Storage);
    ASSERT_TRUE(s.db->txn_snapshots.has_value());
    // Rows 1 to 5 and the inserted 6: memory still shows the transaction. Had the failure come
    // later, at the pager commit, memory would already be back at five rows.
    EXPECT_EQ(s.db->tables.at("t").rows.size(), 6u);
    EXPECT_FALSE(s.pager().checkpoint_on_drop());
    s.close();
    s.open();
    run = Runner(*s.db);
    expect_original();
    ASSERT_TRUE(s.db->ensure_table_loaded("big"));
    EXPECT_EQ(s.db->tables.at("big").rows.size(), 40000u);
}

TEST_F(RestoreTest, ClosingWithATransactionOpenRollsItBack) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.drop_table("t"));
    ASSERT_TRUE(run.create_table("n", {int_col("a")}));
    // Neither COMMIT nor ROLLBACK has run, so the state found after opening comes from the last
    // commit.
    s.close();
    s.open();
    run = Runner(*s.db);
    EXPECT_FALSE(s.st().catalog.contains("n"));
    expect_original();
}

TEST(RestoreInMemoryTest, InMemoryDatabaseRollsBackThroughItsTemporaryFile) {
    Database db = Database::new_();
    Runner run(db);
    ASSERT_TRUE(run.create_table("t", {int_col("a"), text_col("b")}));
    // Even a database created without a path has a temporary file once it has a table, and the
    // rollback has to restore the rows stored there too.
    ASSERT_TRUE(db.temp_path.has_value());
    ASSERT_TRUE(run.insert("t", int_rows(1, 3)));
    ASSERT_TRUE(run.create_index("ub", "t", {"b"}, true));
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.erase("t", [](const Row& r) { return r[0].as_int() == 2; }));
    // v2 is free because row 2 was just deleted. After the rollback it belongs to row 2 again, so
    // the last insert of this test, with key 5 and v2, must be refused.
    ASSERT_TRUE(run.insert("t", {{I(4), T("v2")}}));
    ASSERT_TRUE(run.rollback());
    EXPECT_EQ(db.tables.at("t").rows, int_rows(1, 3));
    auto stored = testing::stored_rows(db, "t");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 3u);
    EXPECT_FALSE(run.insert("t", {{I(5), T("v2")}}));
}

// Many small transactions, then changes and a rollback, on a small stack.
TEST(RestoreStressTest, ManySmallTransactionsOnASmallStack) {
    StoredDb s;
    struct Job {
        StoredDb* s;
        // Carries the first failure out of the thread, since the ASSERT macros return without a
        // value and can't be used in a function returning a pointer.
        std::string failure;
    } job{&s, {}};
    // Captures nothing, which lets the lambda convert to the plain function pointer pthread_create
    // takes; its state comes in through arg.
    auto body = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        Database& db = *j->s->db;
        Runner run(db);
        auto check = [&](const Result<ExecResult>& r, const char* what) {
            // Keeps the first failure, as later ones are often just its consequences.
            if (!r && j->failure.empty()) j->failure = std::string(what) + ": " + r.error().display();
            return static_cast<bool>(r);
        };
        if (!check(run.create_table("t", {int_col("a"), text_col("b")}), "create")) return nullptr;
        if (!check(run.create_index("ub", "t", {"b"}, true), "index")) return nullptr;
        for (int i = 1; i <= 10000; ++i) {
            if (!check(run.begin(), "begin") || !check(run.insert("t", int_rows(i, i)), "insert") ||
                !check(run.commit(), "commit"))
                return nullptr;
        }
        if (!check(run.begin(), "begin")) return nullptr;
        // Changes 100 rows, and the delete below takes 1428. Neither returns on failure, so the
        // rollback is still attempted and the first error stays recorded.
        check(run.update("t", [](const Row& r) { return r[0].as_int() % 100 == 0; },
                         [](Row& r) { r[1] = T(fmt::format("u{}", r[1].as_text())); }),
              "update");
        check(run.erase("t", [](const Row& r) { return r[0].as_int() % 7 == 0; }), "delete");
        check(run.rollback(), "rollback");
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 512 KiB of stack: recursion or large local buffers that grow with the 10000 transactions or
    // the rows to undo would overflow it.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, &attr, body, &job), 0);
    // job lives on this stack and is written by the thread, so it may be read only after the join.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(job.failure, "");
    ASSERT_EQ(s.db->tables.at("t").rows, int_rows(1, 10000));
    // The same rows inserted one statement at a time outside a transaction: the file's size
    // for these rows when nothing about transactions is involved.
    StoredDb plain;
    Runner ref(*plain.db);
    ASSERT_TRUE(ref.create_table("t", {int_col("a"), text_col("b")}));
    ASSERT_TRUE(ref.create_index("ub", "t", {"b"}, true));
    for (int i = 1; i <= 10000; ++i) ASSERT_TRUE(ref.insert("t", int_rows(i, i)));
    // Both databases are checkpointed before measuring, so pages still waiting in a log don't
    // distort the comparison of file sizes.
    ASSERT_TRUE(s.pager().checkpoint());
    ASSERT_TRUE(plain.pager().checkpoint());
    struct stat st {}, ref_st{};
    ASSERT_EQ(::stat(s.path.c_str(), &st), 0);
    ASSERT_EQ(::stat(plain.path.c_str(), &ref_st), 0);
    // Allows some slack but not growth per transaction: 10000 commits that each left unused pages
    // behind would go well past double.
    EXPECT_LT(st.st_size, 2 * ref_st.st_size) << st.st_size << " against " << ref_st.st_size;
    expect_agrees(s, "t", testing::Reopened::Rows);
}


// ---------------------------------------------------------------------------
// A failed COMMIT leaves nothing behind, whatever form the snapshots take.

enum class Snapshots { RowsOnly, FullCopies };

// Puts rows in key order so that comparisons don't depend on where a row sits in memory or in
// storage. Works on its own copy and leaves the caller's rows as they were.
std::vector<Row> by_key(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x[0].as_int() < y[0].as_int(); });
    return rows;
}

// The rows memory, the page cache and a reopen of the file show must all be `want`.
void expect_everywhere(StoredDb& s, const std::vector<Row>& want) {
    // want must already be in key order, since only the rows found are sorted here.
    ASSERT_TRUE(s.db->ensure_table_loaded("t"));
    EXPECT_EQ(by_key(s.db->tables.at("t").rows), want) << "memory";
    auto stored = testing::stored_rows(*s.db, "t");
    ASSERT_TRUE(stored) << stored.error().display();
    std::vector<Row> cached;
    for (auto& [id, row] : *stored) cached.push_back(row);
    EXPECT_EQ(by_key(cached), want) << "page cache";
    // Comes last because it replaces the memory and page cache checked above. A Runner built
    // before this call must not be used after it.
    s.reopen();
    ASSERT_TRUE(s.db->ensure_table_loaded("t"));
    EXPECT_EQ(by_key(s.db->tables.at("t").rows), want) << "reopened";
}

TEST(FailedCommitTest, RenumberingCommitOverADeletionIsUndone) {
    for (Snapshots form : {Snapshots::RowsOnly, Snapshots::FullCopies}) {
        SCOPED_TRACE(form == Snapshots::RowsOnly ? "rows only" : "full copies");
        auto vfs = std::make_shared<FaultVfs>();
        StoredDb s{vfs};
        {
            // Deleting row 2 leaves a gap in the row ids, which a rewrite from memory would close
            // by renumbering. This Runner ends with its block, before the database is reopened.
            Runner run{*s.db};
            ASSERT_TRUE(run.create_table("t", {int_col("a"), text_col("b")}));
            ASSERT_TRUE(run.insert("t", int_rows(1, 3)));
            ASSERT_TRUE(run.erase("t", [](const Row& r) { return r[0].as_int() == 2; }));
        }
        s.reopen();
        Runner run{*s.db};
        run.use_full_snapshots(form == Snapshots::FullCopies);
        ASSERT_TRUE(run.begin());
        ASSERT_TRUE(run.insert("t", int_rows(4, 4)));
        vfs->fail(Op::Sync, 1);
        auto r = run.commit();
        ASSERT_FALSE(r);
        // The COMMIT is meant to fail, but the recovery behind it must not, as the sync fails just
        // once.
        EXPECT_EQ(r.error().message.find("recovery also failed"), std::string::npos) << r.error().display();
        // Rows 1 and 3: the deletion from before BEGIN stays, and row 4 from the failed
        // transaction is gone.
        std::vector<Row> want = int_rows(1, 1);
        want.push_back(int_rows(3, 3)[0]);
        expect_everywhere(s, want);
    }
}

// Random transactions of inserts, updates and deletes, each preceded by a statement outside
// any transaction; the COMMIT of each runs once for every file-layer call it makes, with that
// call failing, from a copy of the files as they were before. A failed COMMIT must leave
// memory, the page cache and the reopened file as before BEGIN; the one that goes through
// must leave the model's new state.
class CommitFaults {
public:
    // The seed decides the statements, so a failure reported for a form and seed can be repeated.
    CommitFaults(Snapshots form, std::uint32_t seed) : form_(form), rng_(seed) {}

    void run(int transactions) {
        {
            Runner run{*s_.db};
            ASSERT_TRUE(run.create_table("t", {int_col("a"), text_col("b")}));
            ASSERT_TRUE(run.create_index("ub", "t", {"b"}, true));
            model_ = int_rows(1, 6);
            next_ = 7;
            ASSERT_TRUE(run.insert("t", model_));
        }
        // Each attempt starts from a copy of the page file with the log removed, so that file
        // alone has to hold the committed state. Hence the close before step() reads it.
        s_.close();
        for (int k = 0; k < transactions; ++k) {
            SCOPED_TRACE(fmt::format("transaction {}", k));
            step();
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

private:
    struct Change {
        int kind;  // 0 insert, 1 update, 2 delete
        // For an insert, the key of the new row; for an update, a tag in the new text.
        std::int64_t a;
        std::int64_t pick;
    };

    std::vector<Change> random_changes(int count) {
        std::vector<Change> out;
        for (int i = 0; i < count; ++i) {
            const int kind = static_cast<int>(rng_() % 3);
            // Each change uses up a number, whatever its kind, so keys and tags never repeat. With
            // next_ at 7, an insert adds row 7, and an update after it with pick 1 sets rows 1 and
            // 5 to u8-1 and u8-5, which the unique index accepts.
            out.push_back(Change{kind, next_++, static_cast<std::int64_t>(rng_() % 4)});
        }
        return out;
    }

    static bool picked(const Row& r, std::int64_t pick) { return r[0].as_int() % 4 == pick; }

    // Does to the model what run_change does to the database. The two must be changed together, or
    // the comparison fails without any fault in the engine.
    static void apply(std::vector<Row>& rows, const Change& c) {
        if (c.kind == 0) {
            auto added = int_rows(static_cast<int>(c.a), static_cast<int>(c.a));
            rows.push_back(added[0]);
        } else if (c.kind == 1) {
            for (Row& r : rows)
                if (picked(r, c.pick)) r[1] = T(fmt::format("u{}-{}", c.a, r[0].as_int()));
        } else {
            std::erase_if(rows, [&](const Row& r) { return picked(r, c.pick); });
        }
    }

    static Result<ExecResult> run_change(Runner& run, const Change& c) {
        if (c.kind == 0) return run.insert("t", int_rows(static_cast<int>(c.a), static_cast<int>(c.a)));
        if (c.kind == 1)
            return run.update("t", [p = c.pick](const Row& r) { return picked(r, p); },
                              [a = c.a](Row& r) { r[1] = T(fmt::format("u{}-{}", a, r[0].as_int())); });
        return run.erase("t", [p = c.pick](const Row& r) { return picked(r, p); });
    }

    std::string read_file() {
        std::ifstream in(s_.path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write_file(const std::string& bytes) {
        // Truncates first, because an earlier attempt may have left a longer file whose tail would
        // otherwise remain.
        std::ofstream out(s_.path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    // Opens the files as `saved` holds them, runs the statement outside a transaction and the
    // transaction, and commits with the armed failure. Whether the failure fired.
    bool attempt(const std::string& saved, const Change& before, const std::vector<Change>& txn,
                 std::optional<Op> op, std::uint64_t nth) {
        // The page file goes back to the saved bytes, and a log left by the previous attempt is
        // removed before opening, since it would belong to other contents.
        write_file(saved);
        ::unlink(wal_path(s_.path).c_str());
        s_.open();
        Runner run{*s_.db};
        run.use_full_snapshots(form_ == Snapshots::FullCopies);
        EXPECT_TRUE(run_change(run, before));
        // start includes the statement outside the transaction and is what a failed COMMIT must
        // leave; end adds the transaction's changes and is what a successful one must leave.
        std::vector<Row> start = model_;
        apply(start, before);
        std::vector<Row> end = start;
        EXPECT_TRUE(run.begin());
        for (const Change& c : txn) {
            EXPECT_TRUE(run_change(run, c));
            apply(end, c);
        }
        // Armed after the statements have run, so nth counts calls from the COMMIT on.
        if (op) vfs_->fail(*op, nth);
        auto r = run.commit();
        // A failure still armed was never reached, meaning the COMMIT made fewer than nth calls of
        // this kind. Has to be read before clear() disarms it.
        const bool fired = op && !vfs_->armed(*op);
        vfs_->clear();
        // A failure the commit survived (a read retried by a rewrite) is a success like any.
        if (!fired) {
            EXPECT_TRUE(r) << r.error().display();
        }
        if (r) {
            expect_everywhere(s_, by_key(end));
            model_ = end;
        } else {
            EXPECT_EQ(r.error().message.find("recovery also failed"), std::string::npos) << r.error().display();
            EXPECT_FALSE(s_.db->txn_snapshots.has_value());
            expect_everywhere(s_, by_key(start));
            EXPECT_EQ(s_.check(true), "");
        }
        // Closed so that the next attempt can replace the files with no database open on them.
        s_.close();
        return fired;
    }

    void step() {
        const std::string saved = read_file();
        // Drawn once per step and reused, so the attempts differ only in the call that fails.
        const Change before = random_changes(1)[0];
        const std::vector<Change> txn = random_changes(1 + static_cast<int>(rng_() % 4));
        const std::vector<Row> model = model_;
        for (Op op : {Op::Write, Op::Sync, Op::Truncate, Op::Read, Op::Open}) {
            // Moves the failure one call further each time. If a COMMIT syncs twice, attempts 1
            // and 2 fire, and attempt 3 doesn't and ends the loop for that kind.
            for (std::uint64_t nth = 1;; ++nth) {
                SCOPED_TRACE(fmt::format("call {} of kind {}", nth, static_cast<int>(op)));
                const bool fired = attempt(saved, before, txn, op, nth);
                if (::testing::Test::HasFailure()) return;
                // A successful attempt moves model_ forward, while the next one starts again from
                // the saved file, so the model has to go back as well.
                model_ = model;
                if (!fired) break;
            }
        }
        // Runs once more without a failure and keeps the outcome, so the file and model_ move on
        // together to the next transaction.
        attempt(saved, before, txn, std::nullopt, 0);
    }

    Snapshots form_;
    std::mt19937 rng_;
    std::shared_ptr<FaultVfs> vfs_ = std::make_shared<FaultVfs>();
    // Built from vfs_, which therefore has to be declared before it.
    StoredDb s_{vfs_};
    // The rows the closed file should hold between steps.
    std::vector<Row> model_;
    std::int64_t next_ = 1;
};

TEST(FailedCommitTest, EveryFailingCallOfRandomCommitsLeavesTheStateBeforeBegin) {
    for (Snapshots form : {Snapshots::RowsOnly, Snapshots::FullCopies}) {
        for (std::uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(fmt::format("{} seed {}", form == Snapshots::RowsOnly ? "rows only" : "full copies", seed));
            CommitFaults(form, seed).run(4);
            // Stops at the first failing combination, as the failure check inside step() would cut
            // the later ones short anyway.
            if (HasFailure()) return;
        }
    }
}

// A detached database keeps no row records between statements: its snapshots must still
// give back what ROLLBACK takes away.
TEST(DetachedRollbackTest, RollbackTakesBackInsertUpdateAndDelete) {
    Database db = Database::new_();
    db.detached = true;
    Runner run(db);
    ASSERT_TRUE(run.create_table("t", {int_col("a"), text_col("b")}));
    ASSERT_TRUE(run.insert("t", int_rows(1, 3)));
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.insert("t", int_rows(4, 5)));
    ASSERT_TRUE(run.update("t", [](const Row& r) { return r[0].as_int() == 1; }, [](Row& r) { r[1] = T("x"); }));
    ASSERT_TRUE(run.erase("t", [](const Row& r) { return r[0].as_int() == 2; }));
    ASSERT_TRUE(run.rollback());
    EXPECT_EQ(db.tables.at("t").rows, int_rows(1, 3));
    // Unlike the in-memory database above, which has a temporary file after its first CREATE
    // TABLE, a detached one has none, so the rollback had to work from memory alone.
    EXPECT_FALSE(db.temp_path.has_value());
}

}  // namespace
}  // namespace quorlix
