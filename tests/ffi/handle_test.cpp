#include "ffi/handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ffi/prepared.h"
#include "ffi/shared_handle.h"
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

// The file a failed save leaves behind: a copy of the page file and its log, opened elsewhere
// as a reopen would open it.
template <class Show>
std::string reopened(const std::string& path, Show show) {
    TempDir copy{"reopen"};
    const std::string to = copy.path() + "/x.db";
    std::filesystem::copy_file(path, to);
    if (std::filesystem::exists(wal_path(path))) std::filesystem::copy_file(wal_path(path), wal_path(to));
    auto db = Database::open(to);
    if (!db) return "<open failed: " + db.error().display() + ">";
    DbHandle handle(std::move(*db));
    return show(handle);
}

// What reads show of every table the cases touch.
template <class Query>
std::string rows_view(Query query) {
    std::string out;
    for (const char* sql : {"SELECT * FROM t ORDER BY a", "SELECT * FROM u ORDER BY k", "SELECT * FROM n"}) {
        std::unique_ptr<ResultSet> r = query(sql);
        out += std::string(sql) + ":";
        if (!r) {
            out += " <fails>\n";
            continue;
        }
        for (std::int32_t c = 0; c < r->column_count(); ++c) out += std::string(" ") + r->column_name(c);
        for (std::int32_t i = 0; i < r->row_count(); ++i) {
            out += " |";
            for (std::int32_t c = 0; c < r->column_count(); ++c) out += std::string(" ") + r->value(i, c);
        }
        out += "\n";
    }
    return out;
}

// What a plain handle's database holds: the rows reads show, and the indexes and merge
// policies that later statements go by.
std::string plain_view(DbHandle& h) {
    std::string out = rows_view([&](const char* sql) { return handle_query(h, sql); });
    std::map<std::string, std::string> extras;
    for (const auto& [name, ix] : h.db.mem_indexes)
        extras[name] = fmt::format("index {} on {} ({}) unique {}", name, ix.table, fmt::join(ix.columns, ","), ix.unique);
    for (const auto& [table, policy] : h.db.merge_policies) extras["~" + table] = "policy " + table + " " + policy;
    for (const auto& [key, text] : extras) out += text + "\n";
    return out;
}

const char* const FIXTURE[] = {
    "CREATE TABLE t (a INT, b TEXT)",
    "CREATE UNIQUE INDEX t_a ON t (a)",
    "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z')",
    "ALTER TABLE t SET MERGE POLICY manual",
    "CREATE TABLE u (k INT)",
};

// The ways a host runs a statement: text, query, prepared, on a plain or a shared handle.
enum class Way { Exec, Query, Prepared, SharedExec, SharedPrepared };

// One database behind a FaultVfs, reached one way.
class Reached {
public:
    Reached(const std::string& path, std::shared_ptr<FaultVfs> vfs, Way way) : way_(way) {
        auto db = Database::open(path, std::move(vfs));
        EXPECT_TRUE(db) << db.error().display();
        if (shared()) shared_.emplace(std::make_shared<SharedDatabase>(std::move(*db)));
        else plain_.emplace(std::move(*db));
    }
    bool shared() const { return way_ == Way::SharedExec || way_ == Way::SharedPrepared; }
    DbHandle* plain() { return plain_ ? &*plain_ : nullptr; }

    // True when the statement succeeded; its error text otherwise.
    std::optional<std::string> fails(const char* sql) {
        switch (way_) {
        case Way::Exec:
            if (handle_exec(*plain_, sql) == 0) return std::nullopt;
            break;
        case Way::Query:
            if (handle_query(*plain_, sql)) return std::nullopt;
            break;
        case Way::Prepared: {
            std::unique_ptr<::PreparedStatement> stmt(prepare_plain(*plain_, sql));
            if (stmt && stmt_exec_plain(*plain_, stmt.get(), nullptr) == 0) return std::nullopt;
            break;
        }
        case Way::SharedExec:
            if (shared_exec(*shared_, sql) == 0) return std::nullopt;
            break;
        case Way::SharedPrepared: {
            std::unique_ptr<::PreparedStatement> stmt(prepare_on_shared(*shared_, sql));
            if (stmt && stmt_exec_on_shared(*shared_, stmt.get(), nullptr) == 0) return std::nullopt;
            break;
        }
        }
        const char* e = shared() ? shared_errmsg(*shared_) : plain_->last_error ? plain_->last_error->c_str() : nullptr;
        return e == nullptr ? "<no text>" : e;
    }

    // What the handle's memory shows: a shared handle's reads inside a transaction run on it.
    std::string view() {
        if (!shared()) return plain_view(*plain_);
        EXPECT_EQ(shared_exec(*shared_, "BEGIN"), 0);
        std::string out = rows_view([&](const char* sql) { return shared_query(*shared_, sql); });
        EXPECT_EQ(shared_exec(*shared_, "ROLLBACK"), 0);
        return out;
    }

private:
    Way way_;
    std::optional<DbHandle> plain_;
    std::optional<SharedHandle> shared_;
};

struct FailedSaveCase {
    std::vector<const char*> setup;
    const char* statement;
};

const FailedSaveCase FAILED_SAVE_CASES[] = {
    {{}, "INSERT INTO t VALUES (4, 'w')"},
    {{}, "UPDATE t SET b = 'q' WHERE a = 1"},
    {{}, "DELETE FROM t WHERE a = 2"},
    {{}, "INSERT INTO t VALUES (1, 'again') ON CONFLICT (a) DO UPDATE SET b = 'up'"},
    {{}, "CREATE TABLE n (c INT)"},
    {{}, "CREATE INDEX t_b ON t (b)"},
    {{}, "DROP INDEX t_a"},
    {{}, "DROP TABLE t"},
    {{}, "ALTER TABLE t ADD COLUMN c INT"},
    {{}, "ALTER TABLE t SET MERGE POLICY lww"},
    {{}, "TRUNCATE TABLE t"},
    {{"BEGIN", "INSERT INTO t VALUES (5, 'v')", "UPDATE t SET b = 'w' WHERE a = 2"}, "COMMIT"},
};

// The save after a statement fails (its log append, or its fsync): the call fails with that
// cause, the handle shows exactly what the file holds (the state before the statement), and
// the same statement run again succeeds and is durable. Every statement kind, every way in.
TEST(FailedSave, FailsTheCallAndLeavesMemoryAsTheFile) {
    struct Fault {
        FaultVfs::Op op;
        const char* cause;
    };
    const Fault faults[] = {{FaultVfs::Op::Sync, "fsync failed: Input/output error (os error 5)"},
                            {FaultVfs::Op::Write, "write failed: Input/output error (os error 5)"}};
    const Way ways[] = {Way::Exec, Way::Query, Way::Prepared, Way::SharedExec, Way::SharedPrepared};
    for (const FailedSaveCase& c : FAILED_SAVE_CASES) {
        for (const Fault& f : faults) {
            for (Way way : ways) {
                // A failed append is taken back like a failed fsync, less the cut of the log.
                if (f.op == FaultVfs::Op::Write && way != Way::Exec) continue;
                SCOPED_TRACE(fmt::format("{} ({}, way {})", c.statement, f.cause, static_cast<int>(way)));
                TempDir dir{"failed_save"};
                const std::string path = dir.path() + "/x.db";
                auto vfs = std::make_shared<FaultVfs>();
                Reached h(path, vfs, way);
                for (const char* sql : FIXTURE) ASSERT_FALSE(h.fails(sql)) << sql;
                const std::string before = h.view();
                auto show = [&](DbHandle& r) { return h.shared() ? rows_view([&](const char* sql) { return handle_query(r, sql); }) : plain_view(r); };
                ASSERT_EQ(reopened(path, show), before);

                for (const char* sql : c.setup) ASSERT_FALSE(h.fails(sql)) << sql;
                vfs->fail(f.op);
                auto err = h.fails(c.statement);
                ASSERT_TRUE(err);
                vfs->clear();
                EXPECT_TRUE(err->ends_with(f.cause)) << *err;
                // A COMMIT is made durable as any statement's save is, and says so alike.
                EXPECT_EQ(err->starts_with("auto-save failed: Storage error: WAL "), !h.shared()) << *err;
                EXPECT_EQ(h.view(), before);
                EXPECT_EQ(reopened(path, show), before);

                for (const char* sql : c.setup) ASSERT_FALSE(h.fails(sql)) << sql;
                auto again = h.fails(c.statement);
                EXPECT_FALSE(again) << again.value_or("");
                const std::string after = h.view();
                // Indexes and merge policies show on plain handles only.
                if (!h.shared()) {
                    EXPECT_NE(after, before);
                }
                EXPECT_EQ(reopened(path, show), after);
            }
        }
    }
}

// A disk that fills up: from some write on, every write fails. Each INSERT whose save fails
// fails too, so the rows the handle counts are the rows the file keeps.
TEST(FailedSave, FullDiskLosesNoAcknowledgedRowAndShowsNoUnsavedOne) {
    TempDir dir{"full_disk"};
    const std::string path = dir.path() + "/x.db";
    auto vfs = std::make_shared<FaultVfs>();
    auto db = Database::open(path, vfs);
    ASSERT_TRUE(db);
    DbHandle h(std::move(*db));
    ASSERT_EQ(handle_exec(h, "CREATE TABLE t (n INT, s TEXT)"), 0);
    vfs->fail(FaultVfs::Op::Write, 40, true, ENOSPC);
    int acknowledged = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string sql = fmt::format("INSERT INTO t VALUES ({}, '{}')", i, std::string(300, 'p'));
        if (handle_exec(h, sql.c_str()) == 0) {
            ++acknowledged;
            continue;
        }
        ASSERT_TRUE(h.last_error);
        EXPECT_EQ(*h.last_error, "auto-save failed: Storage error: WAL append failed: Storage error: write failed: " +
                                     os_error_text(ENOSPC));
    }
    ASSERT_GT(acknowledged, 0);
    ASSERT_LT(acknowledged, 100);
    auto count = [](DbHandle& d) {
        auto r = handle_query(d, "SELECT COUNT(*) FROM t");
        return r ? std::string(r->value(0, 0)) : "<fails>";
    };
    EXPECT_EQ(count(h), std::to_string(acknowledged));
    EXPECT_EQ(reopened(path, count), std::to_string(acknowledged));
    vfs->clear();
    ASSERT_EQ(handle_exec(h, "INSERT INTO t VALUES (1000, 'after')"), 0);
    EXPECT_EQ(reopened(path, count), std::to_string(acknowledged + 1));
}

// When a failed save cannot be taken back either (the log cannot be cut back to its last
// commit), the handle refuses every later write, COMMIT and save with the same text until it
// is reopened; reads go on. The reopened file holds the state before the statement.
TEST(FailedSave, ThatCannotBeTakenBackRefusesWritesUntilReopened) {
    for (Way way : {Way::Exec, Way::Prepared, Way::SharedExec}) {
        SCOPED_TRACE(static_cast<int>(way));
        TempDir dir{"refused"};
        const std::string path = dir.path() + "/x.db";
        auto vfs = std::make_shared<FaultVfs>();
        {
            Reached h(path, vfs, way);
            ASSERT_FALSE(h.fails("CREATE TABLE t (n INT)"));
            ASSERT_FALSE(h.fails("INSERT INTO t VALUES (1)"));
            vfs->fail(FaultVfs::Op::Sync, 1, true);
            const auto refusal = h.fails("INSERT INTO t VALUES (2)");
            ASSERT_TRUE(refusal);
            EXPECT_TRUE(refusal->starts_with(h.shared() ? "Storage error: WAL fsync failed: "
                                                        : "auto-save failed: Storage error: WAL fsync failed: "))
                << *refusal;
            vfs->clear();
            for (const char* sql : {"INSERT INTO t VALUES (3)", "CREATE TABLE u (k INT)", "DROP TABLE t"})
                EXPECT_EQ(h.fails(sql), refusal) << sql;
            ASSERT_FALSE(h.fails("BEGIN"));
            EXPECT_EQ(h.fails("COMMIT"), refusal);
            if (h.shared()) {
                // The refused COMMIT ended the thread's transaction, as every failed one does,
                // and refuses nothing more than writes.
                EXPECT_EQ(h.fails("ROLLBACK"),
                          "Execution error: no active transaction on this thread (BEGIN must run on the same thread)");
                EXPECT_EQ(h.fails("INSERT INTO t VALUES (5)"), refusal);
            } else {
                ASSERT_FALSE(h.fails("ROLLBACK"));
                DbHandle& plain = *h.plain();
                EXPECT_EQ(handle_save(plain), 1);
                EXPECT_EQ(plain.last_error, refusal);
                EXPECT_EQ(handle_save_as(plain, (dir.path() + "/y.db").c_str()), 1);
                EXPECT_EQ(plain.last_error, refusal);
                EXPECT_FALSE(std::filesystem::exists(dir.path() + "/y.db"));
            }
            EXPECT_FALSE(h.fails("SELECT n FROM t"));
        }
        auto db = Database::open(path);
        ASSERT_TRUE(db);
        DbHandle h(std::move(*db));
        auto rows = handle_query(h, "SELECT n FROM t");
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->row_count(), 1);
        EXPECT_STREQ(rows->value(0, 0), "1");
        EXPECT_EQ(handle_exec(h, "INSERT INTO t VALUES (4)"), 0);
    }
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
