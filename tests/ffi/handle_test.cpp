#include "ffi/handle.h"

#include <gtest/gtest.h>

#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

using testing::FaultVfs;
using testing::TempDir;

struct FaultyHandle {
    TempDir dir{"handle"};
    std::shared_ptr<FaultVfs> vfs = std::make_shared<FaultVfs>();
    std::optional<DbHandle> handle;

    FaultyHandle() {
        auto db = Database::open(dir.path() + "/x.db", vfs);
        EXPECT_TRUE(db);
        handle.emplace(std::move(*db));
    }
};

TEST(AutoSave, FailedSaveKeepsTheStatementSuccessfulAndLeavesItsText) {
    FaultyHandle f;
    DbHandle& h = *f.handle;
    ASSERT_EQ(handle_exec(h, "CREATE TABLE t (n INT)"), 0);
    f.vfs->fail(FaultVfs::Op::Sync);
    EXPECT_EQ(handle_exec(h, "INSERT INTO t (n) VALUES (1)"), 0);
    ASSERT_TRUE(h.last_error);
    EXPECT_TRUE(h.last_error->starts_with("auto-save failed: Storage error: ")) << *h.last_error;
    // The next success clears it.
    EXPECT_EQ(handle_exec(h, "INSERT INTO t (n) VALUES (2)"), 0);
    EXPECT_FALSE(h.last_error);

    f.vfs->fail(FaultVfs::Op::Sync);
    auto r = handle_query(h, "INSERT INTO t (n) VALUES (3)");
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->message_text(), "Inserted 1 row(s) into 't'. (3 total)");
    ASSERT_TRUE(h.last_error);
    EXPECT_TRUE(h.last_error->starts_with("auto-save failed: Storage error: "));
}

TEST(AutoSave, SavesOnlyWhereTheRuleSays) {
    using R = ExecResult;
    struct Case {
        const char* what;
        ExecResult result;
        bool in_transaction;
        bool saves;
    };
    const Case cases[] = {
        {"BEGIN", R::TransactionStarted{}, true, false},
        {"ROLLBACK", R::TransactionRolledBack{}, false, false},
        {"COMMIT", R::TransactionCommitted{}, false, true},
        {"INSERT outside a transaction", R::Inserted{"t", std::nullopt, 1, 1}, false, true},
        {"INSERT inside a transaction", R::Inserted{"t", std::nullopt, 1, 1}, true, false},
        {"SELECT outside a transaction", R::Rows{}, false, true},
    };
    for (const Case& c : cases) {
        FaultyHandle f;
        DbHandle& h = *f.handle;
        // Something dirty, so that a save has to write.
        Pager& pager = *h.db.storage->pager;
        pager.mark_header_dirty();
        if (c.in_transaction) h.db.txn_snapshots.emplace();
        const auto syncs = f.vfs->count(FaultVfs::Op::Sync);
        auto_save(h, c.result);
        EXPECT_EQ(f.vfs->count(FaultVfs::Op::Sync) > syncs, c.saves) << c.what;
        EXPECT_FALSE(h.last_error) << c.what;
        h.db.txn_snapshots.reset();
    }
}

TEST(AutoSave, StatementThatChangedNothingCostsNoIo) {
    FaultyHandle f;
    DbHandle& h = *f.handle;
    ASSERT_EQ(handle_exec(h, "CREATE TABLE t (n INT)"), 0);
    const auto writes = f.vfs->count(FaultVfs::Op::Write);
    const auto syncs = f.vfs->count(FaultVfs::Op::Sync);
    auto_save(h, ExecResult::Rows{});
    ASSERT_EQ(handle_exec(h, "BEGIN"), 0);
    ASSERT_EQ(handle_exec(h, "COMMIT"), 0);
    EXPECT_EQ(f.vfs->count(FaultVfs::Op::Write), writes);
    EXPECT_EQ(f.vfs->count(FaultVfs::Op::Sync), syncs);
}

TEST(LastError, TextWithAZeroByteIsStoredAsAbsent) {
    DbHandle h(Database::new_());
    set_last_error(h, "before");
    set_last_error(h, std::string("a\0b", 3));
    EXPECT_FALSE(h.last_error);
}

}  // namespace
}  // namespace quorlix
