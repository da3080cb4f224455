/*
 * Checks what saving a database does to the open handle and to the files on disk. A database held
 * in memory is written out to a new file, and one already backed by a page file is copied, with
 * commits still in its log included. Success moves the handle to the new path, unless that path is
 * the same file; failure must leave the handle's data and path as they were. An open database
 * keeps its file locked, so the tests replace the handle with Database::new_() before they read
 * its file back through a second open.
 */
#include "ffi/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/catalog.h"
#include "ffi/handle.h"
#include "support/fault_vfs.h"
#include "support/stored_db.h"
#include "support/temp_dir.h"
#include "support/values.h"

namespace quorlix {
namespace {

using namespace quorlix::testing;

// The row ids are a list kept beside the rows, so they are reset only after the rows are in place.
Table make_table(const std::string& name, std::vector<Row> rows) {
    Table t;
    t.name = name;
    t.columns = {make_column("id", DataType::Kind::Int), make_column("name", DataType::Kind::Text)};
    t.rows = std::move(rows);
    t.reset_rowids();
    return t;
}

// An in-memory database with table "t" (three rows), a unique index on t.id and a merge policy.
Database memory_db() {
    Database db = Database::new_();
    db.tables.emplace("t", make_table("t", {{I(1), T("a")}, {I(2), T("b")}, {I(3), T("c")}}));
    // The positions are offsets into the table's columns and must agree with the names: "id" is
    // column 0 in make_table.
    MemIndex index;
    index.name = "t_id";
    index.table = "t";
    index.columns = {"id"};
    index.positions = {0};
    index.unique = true;
    db.mem_indexes.emplace("t_id", std::move(index));
    // Rebuilding needs both the table and the index entry registered, since it fills the index
    // from rows that are already there.
    db.rebuild_index("t_id");
    db.merge_policies.emplace("t", "field_merge");
    return db;
}

// Reads through a fresh open, so it sees what the file holds and not what a handle has in memory.
// The caller must have let go of the file first. A missing table gives an empty list, just like a
// table without rows.
std::vector<Row> stored_rows(const std::string& path, const std::string& table) {
    auto db = Database::open(path);
    EXPECT_TRUE(db) << (db ? "" : db.error().display());
    if (!db) return {};
    EXPECT_TRUE(db->load_all_tables());
    auto it = db->tables.find(table);
    return it == db->tables.end() ? std::vector<Row>{} : it->second.rows;
}

// A file that cannot be opened reads as an empty string, so callers compare against content known
// not to be empty.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The same rows that memory_db puts in table "t"; the two must be changed together.
const std::vector<Row> kRows = {{I(1), T("a")}, {I(2), T("b")}, {I(3), T("c")}};

TEST(SaveAsRewrite, MemoryDatabaseKeepsRowsIndexesAndPoliciesInTheNewFile) {
    TempDir dir("save");
    const std::string p = dir.path() + "/m.db";
    Database db = memory_db();
    ASSERT_TRUE(save_as(db, p));
    EXPECT_EQ(db.path, p);
    EXPECT_TRUE(db.storage);
    // The handle still enforces its index in memory.
    ASSERT_TRUE(db.mem_indexes.contains("t_id"));
    EXPECT_TRUE(db.index_lookup("t", std::vector<std::string>{"id"}, IndexKey{I(2)}));
    // Later changes go to the new file.
    db.tables.at("t").rows.push_back({I(4), T("d")});
    // Writing the tables hands the rows to the storage, and the pager's commit makes them last.
    // Both are needed before the handle is dropped.
    ASSERT_TRUE(db.write_all_tables());
    ASSERT_TRUE(db.storage->pager->commit());
    db = Database::new_();

    auto reopened = Database::open(p);
    ASSERT_TRUE(reopened);
    // The catalog entry is read before load_all_tables, so these checks see what was stored in the
    // file itself.
    auto entry = load_catalog_entry(*reopened->storage, "t");
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->indexes.size(), 1u);
    EXPECT_EQ(entry->indexes[0].name, "t_id");
    EXPECT_TRUE(entry->indexes[0].unique);
    EXPECT_EQ(entry->merge_policy, "field_merge");
    ASSERT_TRUE(reopened->load_all_tables());
    EXPECT_EQ(reopened->tables.at("t").rows.size(), 4u);
    EXPECT_EQ(reopened->merge_policies.at("t"), "field_merge");
    // The reopened file refuses a duplicate under the unique index.
    reopened->tables.at("t").rows.push_back({I(2), T("dup")});
    // A row added by hand needs its own row id, or the two lists would differ in length.
    reopened->tables.at("t").rowids.push_back(99);
    // The new row is at position 4, behind ids 1 to 4, and its id 2 is already in the index.
    EXPECT_FALSE(reopened->index_new_rows("t", 4));
}

// An in-memory database is not written over an existing file, even one that is no database. The
// path stays unset, so the handle does not take the failed target for its own.
TEST(SaveAsRewrite, ExistingFileIsRefusedAndTheHandleKeepsItsData) {
    TempDir dir("save");
    const std::string p = dir.path() + "/exists.db";
    std::ofstream(p) << "something else";
    Database db = memory_db();
    auto r = save_as(db, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Storage);
    EXPECT_EQ(db.tables.at("t").rows, kRows);
    EXPECT_FALSE(db.path);
    EXPECT_EQ(file_bytes(p), "something else");
}

TEST(SaveAsRewrite, FailedCommitHandsEverythingBackAndRemovesTheFile) {
    TempDir dir("save");
    const std::string p = dir.path() + "/fail.db";
    auto vfs = std::make_shared<FaultVfs>();
    vfs->fail(FaultVfs::Op::Sync, 2, true);  // the header sync of the new file passes, the commit's fails
    Database db = memory_db();
    auto r = save_as(db, p, vfs);
    ASSERT_FALSE(r);
    EXPECT_EQ(db.tables.at("t").rows, kRows);
    EXPECT_TRUE(db.mem_indexes.contains("t_id"));
    EXPECT_TRUE(db.index_lookup("t", std::vector<std::string>{"id"}, IndexKey{I(3)}));
    EXPECT_FALSE(db.path);
    // Both the file and its log must go: a leftover file would make the retry below fail as an
    // existing destination.
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_FALSE(std::filesystem::exists(p + ".pwal"));

    vfs->clear();
    ASSERT_TRUE(save_as(db, p, vfs)) << "a retry to the same path";
    // Dropping the handle releases the lock, so that stored_rows can open the file.
    db = Database::new_();
    EXPECT_EQ(stored_rows(p, "t"), kRows);
}

// A page-file database at dir/src.db holding table "t", with a second table "u" committed
// to the log but not checkpointed.
Database paged_db(const std::string& path) {
    // The returned handle still holds the file open. Table "u" is added after save_as, so its row
    // reaches the disk by a separate commit.
    Database db = memory_db();
    EXPECT_TRUE(save_as(db, path));
    db.tables.emplace("u", make_table("u", {{I(7), T("late")}}));
    EXPECT_TRUE(db.write_all_tables());
    EXPECT_TRUE(db.storage->pager->commit());
    return db;
}

TEST(SaveAsCopy, CopyHoldsUncheckpointedCommitsAndReleasesTheOldFile) {
    TempDir dir("save");
    const std::string src = dir.path() + "/src.db";
    const std::string dst = dir.path() + "/dst.db";
    Database db = paged_db(src);
    // Without a log here the test would prove nothing: the row of "u" has to be taken from it for
    // the copy to be complete.
    ASSERT_TRUE(std::filesystem::exists(src + ".pwal"));
    ::chmod(src.c_str(), 0640);
    ASSERT_TRUE(save_as(db, dst));
    EXPECT_EQ(db.path, dst);
    EXPECT_EQ(std::filesystem::status(dst).permissions(), std::filesystem::status(src).permissions());

    // The old file is unlocked and holds everything committed before the call.
    EXPECT_EQ(stored_rows(src, "u"), (std::vector<Row>{{I(7), T("late")}}));
    // The handle goes on at the copy.
    ASSERT_TRUE(db.load_all_tables());
    // This row is added after the switch, so it must show up in the copy alone: two rows of "u"
    // there, one in the old file.
    db.tables.at("u").rows.push_back({I(8), T("copy only")});
    ASSERT_TRUE(db.write_all_tables());
    ASSERT_TRUE(db.storage->pager->commit());
    db = Database::new_();
    EXPECT_EQ(stored_rows(dst, "u").size(), 2u);
    EXPECT_EQ(stored_rows(src, "u").size(), 1u);
    EXPECT_EQ(stored_rows(dst, "t"), kRows);
}

// Copying a file onto itself could destroy it, so the destination is recognised by the file it
// leads to and not by its spelling. The handle keeps its first path even when it was saved through
// a link.
TEST(SaveAsCopy, SameFileUnderAnyNameIsAPlainSave) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& src, const std::string& dir)> name;
    };
    const Case cases[] = {
        {"the same path", [](const std::string& src, const std::string&) { return src; }},
        {"a symbolic link", [](const std::string& src, const std::string& dir) {
             std::filesystem::create_symlink(src, dir + "/sym.db");
             return dir + "/sym.db";
         }},
        {"a hard link", [](const std::string& src, const std::string& dir) {
             std::filesystem::create_hard_link(src, dir + "/hard.db");
             return dir + "/hard.db";
         }},
        {"a path through the directory's own entry", [](const std::string&, const std::string& dir) {
             return dir + "/./src.db";
         }},
    };
    for (const Case& c : cases) {
        TempDir dir("save");
        const std::string src = dir.path() + "/src.db";
        Database db = paged_db(src);
        // The name is made only now because a hard link needs the source file to exist.
        const std::string other = c.name(src, dir.path());
        ASSERT_TRUE(save_as(db, other)) << c.what;
        EXPECT_EQ(db.path, src) << c.what;
        db = Database::new_();
        EXPECT_EQ(stored_rows(src, "t"), kRows) << c.what;
        EXPECT_EQ(stored_rows(src, "u").size(), 1u) << c.what;
    }
}

TEST(SaveAsCopy, DestinationHeldByAnotherOpenIsRefusedUntouched) {
    TempDir dir("save");
    const std::string src = dir.path() + "/src.db";
    const std::string dst = dir.path() + "/held.db";
    Database db = paged_db(src);
    {
        // This second handle stays open until the end of the block and so holds the lock on the
        // destination during the attempt.
        Database other = memory_db();
        ASSERT_TRUE(save_as(other, dst));
        auto other_file = file_bytes(dst);
        auto r = save_as(db, dst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Storage error: database '" + dst + "' is locked by another process");
        EXPECT_EQ(file_bytes(dst), other_file);
        EXPECT_EQ(db.path, src);
    }
    // Readable only now that the other handle is gone; its rows must have survived the refused
    // save.
    EXPECT_EQ(stored_rows(dst, "t"), kRows);
}

// A log left behind by another database must not mix its rows 100 and 101 into the copy.
TEST(SaveAsCopy, StaleLogBesideTheDestinationIsNotReplayedOntoTheCopy) {
    TempDir dir("save");
    const std::string src = dir.path() + "/src.db";
    const std::string dst = dir.path() + "/dst.db";
    // Make a real log for dst from a database whose table "t" differs, then move the file away.
    {
        Database other = Database::new_();
        other.tables.emplace("t", make_table("t", {{I(100), T("stale")}}));
        ASSERT_TRUE(save_as(other, dst));
        other.tables.at("t").rows.push_back({I(101), T("stale too")});
        ASSERT_TRUE(other.write_all_tables());
        ASSERT_TRUE(other.storage->pager->commit());
        std::filesystem::copy_file(dst + ".pwal", dir.path() + "/keep.pwal");
    }
    // Only the log is put back, so the destination itself is missing while a log with valid
    // commits waits under its name.
    std::filesystem::remove(dst);
    std::filesystem::copy_file(dir.path() + "/keep.pwal", dst + ".pwal");

    Database db = paged_db(src);
    ASSERT_TRUE(save_as(db, dst));
    db = Database::new_();
    EXPECT_EQ(stored_rows(dst, "t"), kRows);
}

TEST(SaveRefusals, NothingIsSavedWhileATransactionIsOpen) {
    TempDir dir("save");
    const std::string src = dir.path() + "/src.db";
    Database db = paged_db(src);
    db.txn_snapshots.emplace();
    // Both saves run while the list is being built, before the first check, and each must be
    // refused by the open transaction.
    for (auto r : {save_in_place(db), save_as(db, dir.path() + "/other.db")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Execution error: cannot save while a transaction is open");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/other.db"));
    db.txn_snapshots.reset();
}

// Failures return 1 and leave a text in last_error; success returns 0 and clears the text of the
// failure before it. The steps depend on each other: handle_save fails at first for want of a path
// and works once handle_save_as has set one.
TEST(HandleSave, FixedTextsAndClearedErrors) {
    TempDir dir("save");
    DbHandle h(memory_db());
    EXPECT_EQ(handle_save(h), 1);
    EXPECT_EQ(h.last_error, "no file path set");
    EXPECT_EQ(handle_save_as(h, nullptr), 1);
    EXPECT_EQ(h.last_error, "invalid path");
    // A lone 0xFF byte is not valid UTF-8, and it gets the same text as a null path.
    EXPECT_EQ(handle_save_as(h, "\xff"), 1);
    EXPECT_EQ(h.last_error, "invalid path");
    const std::string p = dir.path() + "/h.db";
    EXPECT_EQ(handle_save_as(h, p.c_str()), 0);
    EXPECT_EQ(h.last_error, std::nullopt);
    EXPECT_EQ(handle_save(h), 0);
    // The directory "none" does not exist. The rest of that message may vary, so only its start is
    // compared.
    EXPECT_EQ(handle_save_as(h, (dir.path() + "/none/x.db").c_str()), 1);
    ASSERT_TRUE(h.last_error);
    EXPECT_TRUE(h.last_error->starts_with("Storage error: ")) << *h.last_error;
}

}  // namespace
}  // namespace quorlix
