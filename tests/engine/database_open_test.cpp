/*
 * Tests what Database::open leaves on disk and in memory when its path is missing, is a page file,
 * or holds an older format that open migrates. As the tests observe it, a migration deals with
 * leftover siblings, builds a page file at x.migrate, keeps the old file as x.bak, then renames
 * the new one over x. FaultVfs makes a chosen file call fail and KillVfs kills a forked child at
 * one; afterwards a plain open must still find the rows. An open database holds the lock on its
 * path, so tests close it, usually by ending an inner scope, before opening the path again. The
 * last tests cover save, load_all_tables and write_all_tables.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database_open.h"
#include "engine/legacy.h"
#include "engine/catalog.h"
#include "support/fault_vfs.h"
#include "support/legacy_files.h"
#include "support/statements.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using testing::FaultVfs;
using Op = FaultVfs::Op;
using namespace quorlix::testing::legacy;

// Table t has two rows and table e has none, so a migration that dropped empty tables would show
// up. kJsonContents holds the same data as contents() reports it; change the two together.
const std::string kJson =
    R"({"tables":{"t":{"name":"t","columns":[{"name":"a","data_type":"Int"},{"name":"b","data_type":"Text"}],)"
    R"("rows":[[{"Int":1},{"Text":"one"}],[{"Int":2},{"Text":"two"}]]},)"
    R"("e":{"name":"e","columns":[{"name":"k","data_type":"Pk"}],"rows":[]}}})";

// Gives each test its own directory with x as the database path. Sibling files such as the lock,
// logs and backup are reached with at("x.<suffix>"), and names() shows whether anything unexpected
// was left behind.
class OpenFiles : public ::testing::Test {
protected:
    // Made by each SetUp and removed by each TearDown, so a test can start over with both.
    std::optional<testing::TempDir> tmp;
    void SetUp() override {
        dir_ = tmp.emplace("open").path();
        x = at("x");
    }
    void TearDown() override { tmp.reset(); }
    std::string at(std::string_view name) const { return (dir_ / name).string(); }
    // Directory iteration has no defined order, so the names are sorted. Lists compared with the
    // result must be in the same byte order, for example x, x.bak, x.lock, x.migrate.lock.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static bool page_file(const std::string& path) {
        Bytes b = slurp(path);
        // The size test comes first so that memcmp never reads past the end of a file shorter than
        // four bytes.
        return b.size() >= 4 && std::memcmp(b.data(), "DVKP", 4) == 0;
    }
    fs::path dir_;
    std::string x;
};

// Rows of every table, loaded from the page file, with their in-memory row ids.
std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> contents(Database& db) {
    // A failed load is recorded but does not stop the function, because the fatal ASSERT macros
    // cannot be used in a function that returns a value. The caller then gets whatever tables were
    // loaded.
    EXPECT_TRUE(db.load_all_tables());
    std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> out;
    for (const auto& [name, t] : db.tables) {
        auto& rows = out[name];
        // A row without a matching entry in rowids gets -1 instead of an out-of-range read, so
        // missing ids appear as a mismatch in the comparison.
        for (std::size_t i = 0; i < t.rows.size(); ++i)
            rows.emplace_back(i < t.rowids.size() ? t.rowids[i] : -1, debug_list(t.rows[i]));
    }
    return out;
}

const std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> kJsonContents = {
    {"e", {}},
    {"t", {{1, "[Int(1), Text(\"one\")]"}, {2, "[Int(2), Text(\"two\")]"}}},
};

// ---------------------------------------------------------------------------
// Opening each kind of path

TEST_F(OpenFiles, MissingPathBecomesANewPageFile) {
    auto db = Database::open(x);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(fs::file_size(x), 4096u);
    EXPECT_TRUE(fs::exists(at("x.lock")));
    // That is 16 + 2 * 4137 = 8290 bytes, measured while db is still open.
    EXPECT_EQ(fs::file_size(at("x.pwal")), 16u + 2 * 4137u);
    EXPECT_EQ(db->path, x);
}

// Only a missing path creates a database. A file of zero bytes counts as existing data, so it goes
// to the older-format parser, fails there, and stays empty, with no backup or migrate file beside
// it.
TEST_F(OpenFiles, EmptyFileIsAnOlderFormatThatDoesNotParse) {
    spit(x, {});
    auto db = Database::open(x);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, Error::Kind::Storage);
    EXPECT_TRUE(db.error().message.starts_with("parse failed: ")) << db.error().message;
    EXPECT_EQ(names(), (std::vector<std::string>{"x", "x.lock"}));
    EXPECT_EQ(fs::file_size(x), 0u);
}

TEST_F(OpenFiles, EachOlderFormatIsMigratedIntoAPageFile) {
    const Bytes rec_t = two_col_record("t", {{1, "one"}, {2, "two"}});
    // Encodes the empty table e by hand. The same bytes go into the v1 and v2 files and through
    // decode_legacy_table below, so they have to form one complete table record.
    W e;
    e.str("e").u16(1).str("k").u8(4).u8(0).u8(0).u8(0).u32(0);
    Database v3_src = Database::new_();
    {
        ByteCursor c1{rec_t, 0};
        ByteCursor c2{e.b, 0};
        auto t = decode_legacy_table(c1);
        auto te = decode_legacy_table(c2);
        ASSERT_TRUE(t && te);
        v3_src.tables.emplace("t", std::move(*t));
        v3_src.tables.emplace("e", std::move(*te));
    }
    // The version 3 bytes come from the snapshot writer itself, fed with the decoded tables. The
    // file is removed again once its bytes are in memory.
    ASSERT_TRUE(write_legacy_snapshot(v3_src, at("v3")));
    const Bytes v3 = slurp(at("v3"));
    fs::remove(at("v3"));

    struct Case {
        const char* what;
        Bytes file;
    };
    const std::vector<Case> cases = {
        {"json", to_bytes(kJson)},
        {"v1", v1_file({rec_t, e.b})},
        {"v2", v2_file({{"t", rec_t}, {"e", e.b}})},
        {"v3", v3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the directory but recreates it at the same path, because dir_, x and the owning
        // tmp all still refer to that path.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        spit(x, c.file);
        {
            // The inner scope closes this database before the second open below, which the lock
            // would otherwise refuse.
            auto db = Database::open(x);
            ASSERT_TRUE(db) << db.error().message;
            EXPECT_TRUE(page_file(x));
            EXPECT_EQ(slurp(at("x.bak")), c.file);
            // The exact list matters: after a migration no x.migrate and no page log remain, while
            // both lock files stay on disk.
            EXPECT_EQ(names(), (std::vector<std::string>{"x", "x.bak", "x.lock", "x.migrate.lock"}));
            EXPECT_EQ(db->path, x);
            // The page file was built under the name x.migrate. If the pager kept that name after
            // the rename, later commits would go to x.migrate.pwal, where an open of x would not
            // look for them.
            EXPECT_EQ(db->storage->pager->path(), x);
            // Right after the migration the tables are in memory with row ids 1..n.
            ASSERT_TRUE(db->tables.contains("t"));
            EXPECT_EQ(db->tables.at("t").rowids, (std::vector<std::int64_t>{1, 2}));
            EXPECT_EQ(contents(*db), kJsonContents);
            auto stored = testing::stored_rows(*db, "t");
            ASSERT_TRUE(stored);
            ASSERT_EQ(stored->size(), 2u);
            // The id is checked in the page file as well as in memory: the second row is stored
            // under 2, matching rowids.
            EXPECT_EQ((*stored)[1].first, 2);
            // A later commit goes to the log beside the path, not beside the temporary name.
            testing::Runner run(*db);
            ASSERT_TRUE(run.insert("t", {{Value::integer(3), Value::text("three")}}));
            ASSERT_TRUE(db->save());
            EXPECT_TRUE(fs::exists(at("x.pwal")));
            EXPECT_FALSE(fs::exists(at("x.migrate.pwal")));
            EXPECT_FALSE(fs::exists(at("x.migrate")));
        }
        // The second open is a plain page-file open: the backup stays as it was.
        auto again = Database::open(x);
        ASSERT_TRUE(again) << again.error().message;
        auto rows = contents(*again);
        // Two migrated rows plus the one inserted and saved before closing make three.
        EXPECT_EQ(rows.at("t").size(), 3u);
        EXPECT_EQ(slurp(at("x.bak")), c.file);
    }
}

// The older log belongs to the snapshot whose bytes its header was made from. Open applies its
// records, writes the result as a new snapshot and drops the log, then migrates, so the backup
// holds the folded data and not the original file. It runs from a version 1 and a version 3 start.
TEST_F(OpenFiles, OlderLogIsFoldedIntoAVersionThreeSnapshotBeforeMigrating) {
    const Bytes v1 = v1_file({two_col_record("t", {{1, "one"}})});
    Database src = Database::new_();
    {
        auto decoded = read_legacy_database(v1);
        ASSERT_TRUE(decoded);
        src.tables = std::move(decoded->tables);
    }
    ASSERT_TRUE(write_legacy_snapshot(src, at("v3")));
    const Bytes v3 = slurp(at("v3"));
    fs::remove(at("v3"));
    for (const Bytes& snap : {v1, v3}) {
        SCOPED_TRACE(snap.size());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The header has to be made from the very bytes written to x. A log made for other bytes
        // is discarded, as the leftover-files test shows.
        Bytes log = log_header(snap);
        log_record(log, rows_payload("t", 2, {{2, "two"}}));
        log_record(log, rows_payload("t", 2, {{3, "three"}}));
        spit(x, snap);
        spit(at("x.wal"), log);
        auto db = Database::open(x);
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_FALSE(fs::exists(at("x.wal")));
        const Bytes bak = slurp(at("x.bak"));
        ASSERT_GE(bak.size(), 6u);
        // Byte 4 of the backup is its format version. It is 3 even when the starting file was
        // version 1, which shows that the fold rewrote the snapshot before it was backed up.
        EXPECT_EQ(bak[4], 3);
        auto old = read_legacy_database(bak);
        ASSERT_TRUE(old) << old.error().message;
        // One row from the snapshot and one from each of the two log records: 1 + 1 + 1 = 3.
        EXPECT_EQ(old->tables.at("t").rows.size(), 3u);
        auto rows = contents(*db);
        ASSERT_EQ(rows.at("t").size(), 3u);
        EXPECT_EQ(rows.at("t")[2], (std::pair<std::int64_t, std::string>{3, "[Int(3), Text(\"three\")]"}));
    }
}

TEST_F(OpenFiles, LogOfADatabaseTooBigForASnapshotHeaderIsMigratedDirectly) {
    // 40 tables with 90-byte names: the directory needs 4136 bytes.
    std::string doc = R"({"tables":{)";
    // The format pads each number with zeros to 90 digits, so the names alone take 40 * 90 = 3600
    // bytes. The comma goes before every entry but the first.
    for (int i = 0; i < 40; ++i)
        doc += fmt::format(R"({}"{:090}":{{"name":"n","columns":[{{"name":"a","data_type":"Int"}}],"rows":[]}})",
                           i ? "," : "", i);
    doc += "}}";
    const Bytes snap = to_bytes(doc);
    Bytes log = log_header(snap);
    W rows;
    // Built by hand because these tables have a single integer column, while rows_payload is used
    // here with integer and text pairs. The record adds the value 42 to the table numbered 7.
    rows.u8(2).str(fmt::format("{:090}", 7)).u32(1).u16(1).val(Value::integer(42));
    log_record(log, rows.b);
    spit(x, snap);
    spit(at("x.wal"), log);
    auto db = Database::open(x);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_TRUE(page_file(x));
    // No folded snapshot could be written, so the backup is the original file without row 42. That
    // is why the log must stay: backup and log together still hold all the data.
    EXPECT_EQ(slurp(at("x.bak")), snap);
    // The log still continues the backup.
    EXPECT_EQ(slurp(at("x.wal")), log);
    auto all = contents(*db);
    EXPECT_EQ(all.size(), 40u);
    // The log's row reached the page file although the log was not folded into a snapshot first.
    EXPECT_EQ(all.at(fmt::format("{:090}", 7)), (std::vector<std::pair<std::int64_t, std::string>>{{1, "[Int(42)]"}}));
}

// Each case puts one leftover beside the same JSON database and states how many rows t must have
// and what the backup must contain. Only a complete snapshot under the log's name wins over x: it
// replaces the JSON file, so t has one row and the backup equals that snapshot. The other
// leftovers are discarded and the JSON data is kept.
TEST_F(OpenFiles, LeftoverFilesBesideAnOlderDatabase) {
    const Bytes json = to_bytes(kJson);
    const Bytes other = v1_file({two_col_record("t", {{7, "from wal"}})});
    struct Case {
        const char* what;
        std::function<void()> leave;
        std::size_t t_rows;
        Bytes bak;
    };
    const std::vector<Case> cases = {
        {"tmpwal", [&] { spit(at("x.tmpwal"), to_bytes("half a snapshot")); }, 2, json},
        {"garbage wal", [&] { spit(at("x.wal"), to_bytes("zz")); }, 2, json},
        {"log of another snapshot", [&] {
             Bytes log = log_header(to_bytes("something else"));
             log_record(log, rows_payload("t", 2, {{9, "x"}}));
             spit(at("x.wal"), log);
         }, 2, json},
        {"broken snapshot wal", [&] { spit(at("x.wal"), to_bytes("DVKD\x09\x00")); }, 2, json},
        {"complete snapshot wal", [&] { spit(at("x.wal"), other); }, 1, other},
        {"stale migrate file", [&] { spit(at("x.migrate"), to_bytes("old attempt")); }, 2, json},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        spit(x, json);
        c.leave();
        auto db = Database::open(x);
        ASSERT_TRUE(db) << db.error().message;
        // The same list holds for every case, so the leftover must be gone whether it was used or
        // discarded.
        EXPECT_EQ(names(), (std::vector<std::string>{"x", "x.bak", "x.lock", "x.migrate.lock"}));
        EXPECT_EQ(contents(*db).at("t").size(), c.t_rows);
        EXPECT_EQ(slurp(at("x.bak")), c.bak);
    }
}

TEST_F(OpenFiles, PageLogOfAnEarlierPageFileIsNotRecoveredIntoTheMigratedOne) {
    // A page file with committed, not yet checkpointed work in its log...
    {
        auto db = Database::open(at("other"));
        ASSERT_TRUE(db);
        testing::Runner run(*db);
        ASSERT_TRUE(run.create_table("t", {testing::int_col("zzz")}));
        ASSERT_TRUE(run.insert("t", {{Value::integer(99)}}));
        ASSERT_TRUE(db->save());
        // Copied while the other database is still open and right after its save, so the log holds
        // the committed table zzz column and row 99.
        fs::copy_file(at("other.pwal"), at("x.pwal"));
    }
    // ...left beside an older-format file at x.
    spit(x, to_bytes(kJson));
    {
        auto db = Database::open(x);
        ASSERT_TRUE(db) << db.error().message;
        // The stale log has to be gone by the time the new file stands at x, since an open of a
        // page file replays the log found beside it.
        EXPECT_FALSE(fs::exists(at("x.pwal")));
    }
    auto db = Database::open(x);
    ASSERT_TRUE(db) << db.error().message;
    // This second open is where a surviving log would be replayed; table t would then no longer
    // match the JSON rows.
    EXPECT_EQ(contents(*db), kJsonContents);
}

TEST_F(OpenFiles, StalePageLogThatCannotBeRemovedStopsTheMigration) {
    // Recovery of the new page file would replay whatever is left under the log's name.
    const Bytes json = to_bytes(kJson);
    spit(x, json);
    // A directory with something in it cannot be deleted like a file, which makes the log's name
    // impossible to clear.
    fs::create_directories(at("x.pwal/inside"));
    auto db = Database::open(x);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, Error::Kind::Storage);
    EXPECT_EQ(db.error().message, "migrate failed: stale page log '" + at("x.pwal") + "' could not be removed");
    EXPECT_EQ(slurp(x), json);
}

TEST_F(OpenFiles, MigrateDirectoryInTheWayFailsAndLeavesTheFile) {
    const Bytes json = to_bytes(kJson);
    spit(x, json);
    fs::create_directories(at("x.migrate"));
    auto db = Database::open(x);
    ASSERT_FALSE(db);
    // Only the start of the message is compared, because the rest carries the system's own reason.
    EXPECT_TRUE(db.error().message.starts_with("create failed for '" + at("x.migrate") + "'")) << db.error().message;
    EXPECT_EQ(slurp(x), json);
    // The new page file is created before the backup is made, so a failure at creation leaves no
    // x.bak.
    EXPECT_FALSE(fs::exists(at("x.bak")));
}

TEST_F(OpenFiles, BrokenOlderFileChangesNothingButStaleSiblings) {
    const Bytes broken = to_bytes("{\"tables\": [");
    spit(x, broken);
    spit(at("x.tmpwal"), to_bytes("t"));
    // The explicit length of 6 keeps the trailing zero byte, which a conversion from a plain C
    // string would drop.
    spit(at("x.wal"), to_bytes(std::string("DVKD\x07\x00", 6)));  // a snapshot that does not decode
    auto db = Database::open(x);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().message.starts_with("parse failed: "));
    // Stale siblings are removed even though x itself then fails to parse, so the list shrinks to
    // the database and its lock.
    EXPECT_EQ(names(), (std::vector<std::string>{"x", "x.lock"}));
    EXPECT_EQ(slurp(x), broken);
}

TEST_F(OpenFiles, SecondOpenOfAnOlderFormatIsRefusedByTheLock) {
    spit(x, to_bytes(kJson));
    auto first = Database::open(x);
    ASSERT_TRUE(first);
    // The first database is still open here. The lock also holds between two opens in one process,
    // although the message speaks of another process.
    auto second = Database::open(x);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, fmt::format("database '{}' is locked by another process", x));
}

// ---------------------------------------------------------------------------
// Failures during the migration: the path always keeps a database

// What a later open of the path finds: the old rows, whichever file holds them.
void expect_database_survives(const std::string& x) {
    // Opens without a fault layer, so this run succeeds only if the files left on disk are enough
    // on their own. The database that met the fault must already be closed, or the lock refuses
    // this open.
    auto db = Database::open(x);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(contents(*db), kJsonContents);
}

TEST_F(OpenFiles, EveryInjectedFailureOfTheMigrationLeavesADatabase) {
    const Bytes json = to_bytes(kJson);
    // Count the calls of a clean migration, then fail each one in turn.
    spit(x, json);
    auto counter = std::make_shared<FaultVfs>();
    // The opened database is a temporary and is closed at the end of this statement, so any calls
    // made while closing are counted too.
    ASSERT_TRUE(Database::open(x, counter));
    std::vector<std::pair<Op, std::uint64_t>> points;
    // Each pair is one run from a fresh directory. With 3 writes and 2 syncs, for instance, it
    // would give writes 1 to 3 and then syncs 1 and 2.
    for (Op op : {Op::Write, Op::Sync, Op::Truncate, Op::Read, Op::Open, Op::Rename, Op::Link})
        for (std::uint64_t n = 1; n <= counter->count(op); ++n) points.emplace_back(op, n);
    // Without these two checks the test could pass while never exercising the rename into place or
    // the backup link.
    ASSERT_GE(counter->count(Op::Rename), 1u);
    ASSERT_GE(counter->count(Op::Link), 1u);

    std::size_t failed = 0;
    for (auto [op, n] : points) {
        SCOPED_TRACE(fmt::format("op {} call {}", static_cast<int>(op), n));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        spit(x, json);
        auto vfs = std::make_shared<FaultVfs>();
        vfs->fail(op, n);
        {
            auto db = Database::open(x, vfs);
            // Not every failed call fails the open; a refused backup link, for example, is
            // replaced by a copy. When the open does succeed, the contents must be complete.
            if (!db) {
                ++failed;
                // Nothing was lost: x is the old file or the migrated one.
                EXPECT_TRUE(slurp(x) == json || page_file(x));
            } else {
                EXPECT_EQ(contents(*db), kJsonContents);
            }
        }
        expect_database_survives(x);
    }
    // Guards against an injection that never takes effect, in which case every open would succeed
    // and prove nothing.
    EXPECT_GT(failed, 0u);
}

TEST_F(OpenFiles, FailedRenamesAndBackupsReportTheirStep) {
    const Bytes json = to_bytes(kJson);
    struct Case {
        const char* what;
        std::function<void(FaultVfs&)> arm;
        std::string error;  // empty: the open succeeds
    };
    const std::vector<Case> cases = {
        // The first rename and link are the creation's of the new page file.
        {"rename of the new page file", [](FaultVfs& v) { v.fail(Op::Rename, 2); },
         "migrate rename failed: Input/output error (os error 5)"},
        {"link refused: a copy serves", [](FaultVfs& v) { v.fail(Op::Link, 2, false, EPERM); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        spit(x, json);
        auto vfs = std::make_shared<FaultVfs>();
        c.arm(*vfs);
        {
            auto db = Database::open(x, vfs);
            if (c.error.empty()) {
                ASSERT_TRUE(db) << db.error().message;
                EXPECT_EQ(slurp(at("x.bak")), json);
                EXPECT_EQ(fs::hard_link_count(at("x.bak")), 1u);
            } else {
                ASSERT_FALSE(db);
                EXPECT_EQ(db.error().message, c.error);
                EXPECT_EQ(slurp(x), json);
                // A failed final rename must also clear away the log of the page file built under
                // the temporary name.
                EXPECT_FALSE(fs::exists(at("x.migrate.pwal")));
            }
        }
        expect_database_survives(x);
    }
}

TEST_F(OpenFiles, BackupCopyFailureIsReportedAndTheOldFileStays) {
    const Bytes json = to_bytes(kJson);
    spit(x, json);
    // Fail the link, then every write after the page file is built: only the copy writes then.
    auto counter = std::make_shared<FaultVfs>();
    ASSERT_TRUE(Database::open(x, counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    spit(x, json);
    auto vfs = std::make_shared<FaultVfs>();
    vfs->fail(Op::Link, 2, false, EPERM);  // the first link is the new page file's creation
    // Numbers the fault from the clean run: if that made N writes, write N + 1 is the first one
    // beyond it. Since the clean run made its backup by link, that extra write belongs to the
    // copy. Both armed faults are needed, as without the refused link no copy is made.
    vfs->fail(Op::Write, counter->count(Op::Write) + 1);
    {
        auto db = Database::open(x, vfs);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message, "backup failed: write failed: Input/output error (os error 5)");
    }
    EXPECT_EQ(slurp(x), json);
    expect_database_survives(x);
}

TEST_F(OpenFiles, FailedRenameOfASnapshotLeftAsTheLogFailsTheOpen) {
    const Bytes json = to_bytes(kJson);
    const Bytes newer = v1_file({two_col_record("t", {{7, "newer"}})});
    spit(x, json);
    spit(at("x.wal"), newer);
    auto vfs = std::make_shared<FaultVfs>();
    // Fails the first rename, which is the one moving the snapshot from x.wal over x, ahead of the
    // renames for the new page file. Both files must be left as they were, since x.wal holds the
    // newer data.
    vfs->fail(Op::Rename);
    auto db = Database::open(x, vfs);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "snapshot rename failed: Input/output error (os error 5)");
    EXPECT_EQ(slurp(x), json);
    EXPECT_EQ(slurp(at("x.wal")), newer);
}

TEST_F(OpenFiles, FailedFoldOfTheOlderLogLeavesSnapshotAndLog) {
    const Bytes snap = v1_file({two_col_record("t", {{1, "one"}})});
    Bytes log = log_header(snap);
    log_record(log, rows_payload("t", 2, {{2, "two"}}));
    spit(x, snap);
    spit(at("x.wal"), log);
    auto vfs = std::make_shared<FaultVfs>();
    // The first sync is that of the folded snapshot, made before it replaces x. The failure
    // therefore comes while the old snapshot and its log are both still intact.
    vfs->fail(Op::Sync);
    auto db = Database::open(x, vfs);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "snapshot fsync failed: Input/output error (os error 5)");
    EXPECT_EQ(slurp(x), snap);
    EXPECT_EQ(slurp(at("x.wal")), log);
    // The next open folds it again.
    auto again = Database::open(x);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(contents(*again).at("t").size(), 2u);
}

// A file layer that kills the process at its nth call, before the call happens.
class KillVfs final : public Vfs {
public:
    // The position counts from 1: with 1 the process dies before its first counted call. A value
    // beyond the number of calls made lets the run finish normally.
    explicit KillVfs(std::uint64_t at) : at_(at) {}
    std::string debug() const override { return "KillVfs"; }
    Result<std::unique_ptr<VfsFile>> open(const std::string& p) override { step(); return wrap(inner_->open(p)); }
    Result<std::unique_ptr<VfsFile>> create_new(const std::string& p) override { step(); return wrap(inner_->create_new(p)); }
    Result<std::unique_ptr<VfsFile>> create_truncate(const std::string& p) override {
        step();
        return wrap(inner_->create_truncate(p));
    }
    Result<std::unique_ptr<VfsFile>> open_read_only(const std::string& p) override {
        step();
        return wrap(inner_->open_read_only(p));
    }
    // Existence checks, reads and length queries are not counted. They change nothing on disk, so
    // dying before one leaves the same files as dying before the next counted call.
    bool exists(const std::string& p) override { return inner_->exists(p); }
    void remove(const std::string& p) override { step(); inner_->remove(p); }
    void sync_dir(const std::string& p) override { step(); inner_->sync_dir(p); }
    Result<void> rename(const std::string& a, const std::string& b) override { step(); return inner_->rename(a, b); }
    Result<void> link(const std::string& a, const std::string& b) override { step(); return inner_->link(a, b); }

    // SIGKILL cannot be caught, so no destructor or cleanup runs. Data already handed to the
    // kernel survives the process, so this covers the death of the process and not a loss of
    // power.
    void step() {
        if (++calls_ == at_) ::kill(::getpid(), SIGKILL);
    }

private:
    // Wraps every file opened through KillVfs, so that writes, truncates and syncs advance the
    // same counter as opens and renames. One number therefore names one point in the whole
    // sequence of calls.
    class File final : public VfsFile {
    public:
        File(std::unique_ptr<VfsFile> f, KillVfs* owner) : f_(std::move(f)), owner_(owner) {}
        std::string debug() const override { return f_->debug(); }
        Result<void> read_at(std::uint64_t o, std::span<std::uint8_t> b) override { return f_->read_at(o, b); }
        Result<void> write_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
            owner_->step();
            return f_->write_at(o, b);
        }
        Result<void> write_gather_at(std::uint64_t o, std::span<const std::span<const std::uint8_t>> p) override {
            // A gathered write counts as one call, so the kill falls before the whole of it and
            // never between its parts.
            owner_->step();
            return f_->write_gather_at(o, p);
        }
        Result<void> truncate(std::uint64_t n) override { owner_->step(); return f_->truncate(n); }
        Result<std::uint64_t> len() override { return f_->len(); }
        Result<void> sync(bool s) override { owner_->step(); return f_->sync(s); }

    private:
        std::unique_ptr<VfsFile> f_;
        // Not owning: the KillVfs must outlive every file it handed out.
        KillVfs* owner_;
    };
    Result<std::unique_ptr<VfsFile>> wrap(Result<std::unique_ptr<VfsFile>> f) {
        if (!f) return fail(std::move(f.error()));
        return std::make_unique<File>(std::move(*f), this);
    }
    std::shared_ptr<Vfs> inner_ = real_vfs();
    std::uint64_t at_;
    std::uint64_t calls_ = 0;
};

// Kills a child before call 1, then before call 2, and so on, until a child finishes the migration
// undisturbed. After each run the parent opens the same path and must find all rows. The whole
// sequence runs once from JSON and once from a snapshot with a log to fold.
TEST_F(OpenFiles, KilledAtEveryStepOfTheMigrationTheNextOpenFindsTheData) {
    const Bytes json = to_bytes(kJson);
    const Bytes snap = v1_file({two_col_record("t", {{1, "one"}, {2, "two"}})});
    Bytes log = log_header(snap);
    log_record(log, rows_payload("t", 2, {{3, "three"}}));
    for (bool with_log : {false, true}) {
        bool finished = false;
        // The bound of 200 keeps the loop from running forever. The check on finished after the
        // loop fails if the migration needs more counted calls than that, as its last steps would
        // then go untested.
        for (std::uint64_t k = 1; !finished && k < 200; ++k) {
            SCOPED_TRACE(fmt::format("{} killed at call {}", with_log ? "log fold" : "json", k));
            fs::remove_all(dir_);
            fs::create_directories(dir_);
            spit(x, with_log ? snap : json);
            if (with_log) spit(at("x.wal"), log);
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // The child leaves through _exit, which skips destructors and exit handlers. A normal
            // return would carry on with the parent's tests and remove the directory the parent
            // still needs.
            if (child == 0) {
                auto vfs = std::make_shared<KillVfs>(k);
                auto db = Database::open(x, vfs);
                ::_exit(db ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // A normal exit means k lies beyond the last counted call. The exit code must be 0,
            // because an open that fails without being killed is an error in itself.
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0);
                finished = true;
            } else {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            }
            // The killed child may have left x.lock behind, and this open must succeed all the
            // same: the file's mere presence does not lock the database.
            auto db = Database::open(x);
            ASSERT_TRUE(db) << db.error().message;
            auto rows = contents(*db);
            if (with_log) {
                // The log is folded in or still waiting beside the snapshot: all three rows.
                ASSERT_EQ(rows.at("t").size(), 3u);
            } else {
                EXPECT_EQ(rows, kJsonContents);
            }
        }
        EXPECT_TRUE(finished);
    }
}

// ---------------------------------------------------------------------------
// Whole-database operations

TEST_F(OpenFiles, SaveCommitsWithoutCheckpointing) {
    {
        auto db = Database::open(x);
        ASSERT_TRUE(db);
        testing::Runner run(*db);
        ASSERT_TRUE(run.create_table("t", {testing::int_col("a")}));
        ASSERT_TRUE(db->save());
    }
    // Kept in an optional so that reset() can close the database in the middle of the test, before
    // the final open.
    std::optional<Database> db;
    {
        auto opened = Database::open(x);
        ASSERT_TRUE(opened);
        db.emplace(std::move(*opened));
    }
    const Bytes before = slurp(x);
    testing::Runner run(*db);
    ASSERT_TRUE(run.insert("t", {{Value::integer(5)}}));
    // Measured after the insert and before the save, so growth is due to the save alone. A missing
    // log counts as 0 bytes.
    const auto log_before = fs::exists(at("x.pwal")) ? fs::file_size(at("x.pwal")) : 0;
    ASSERT_TRUE(db->save());
    // The page file stays byte for byte the same while the log grows: the commit lives in the log
    // until a later checkpoint.
    EXPECT_EQ(slurp(x), before);
    ASSERT_TRUE(fs::exists(at("x.pwal")));
    EXPECT_GT(fs::file_size(at("x.pwal")), log_before);
    db.reset();
    auto again = Database::open(x);
    ASSERT_TRUE(again);
    EXPECT_EQ(contents(*again).at("t").size(), 1u);
}

TEST_F(OpenFiles, SaveWithoutStorage) {
    Database mem = Database::new_();
    // With neither a path nor storage there is nowhere to write, so save succeeds and creates no
    // file.
    ASSERT_TRUE(mem.save());
    EXPECT_FALSE(mem.storage);
    EXPECT_TRUE(names().empty());

    // A database with a path and no storage is kept in the snapshot format.
    Database old = Database::new_();
    Table t;
    t.name = "t";
    t.columns = {testing::int_col("a")};
    t.rows = {{Value::integer(1)}};
    old.tables.emplace("t", std::move(t));
    old.path = x;
    ASSERT_TRUE(old.save());
    auto back = read_legacy_database(slurp(x));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->tables.at("t").rows.size(), 1u);
}

TEST_F(OpenFiles, LoadAllTablesInNameOrderStopsAtTheFirstFailure) {
    {
        auto db = Database::open(x);
        ASSERT_TRUE(db);
        testing::Runner run(*db);
        // Table b is created before a, so loading in creation order would give a different result
        // from loading by name.
        ASSERT_TRUE(run.create_table("b", {testing::int_col("v")}));
        ASSERT_TRUE(run.create_table("a", {testing::int_col("v")}));
        ASSERT_TRUE(run.insert("b", {{Value::integer(2)}}));
        ASSERT_TRUE(run.insert("a", {{Value::integer(1)}}));
        ASSERT_TRUE(db->save());
    }
    {
        auto db = Database::open(x);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->load_all_tables());
        EXPECT_EQ(db->tables.size(), 2u);
    }
    auto vfs = std::make_shared<FaultVfs>();
    auto db = Database::open(x, vfs);
    ASSERT_TRUE(db);
    // Opening a page file brings no table into memory, so the reads failed below are those of
    // load_all_tables.
    ASSERT_TRUE(db->tables.empty());
    vfs->fail(Op::Read, 1, true);
    ASSERT_FALSE(db->load_all_tables());
    EXPECT_TRUE(db->tables.empty());
    // Each table is one leaf page: the second read is the second table's.
    vfs->fail(Op::Read, 2);
    ASSERT_FALSE(db->load_all_tables());
    // Table a loads with the first read and b fails on the second. What was loaded before the
    // failure stays in the map, and a later call completes it.
    ASSERT_EQ(db->tables.size(), 1u);
    EXPECT_TRUE(db->tables.contains("a"));
    vfs->clear();
    ASSERT_TRUE(db->load_all_tables());
    EXPECT_EQ(db->tables.size(), 2u);
}

// A second pass must replace what the first wrote. The catalog keeps one entry for t, now with two
// columns, and the stored rows number 3, not 2 + 3 = 5.
TEST_F(OpenFiles, WriteAllTablesTwiceUpdatesTheCatalogAndRewritesRows) {
    auto created = Database::create_paged(x);
    ASSERT_TRUE(created);
    Database& db = *created;
    Table t;
    t.name = "t";
    t.columns = {testing::int_col("a")};
    t.rows = {{Value::integer(1)}, {Value::integer(2)}};
    db.tables.emplace("t", t);
    ASSERT_TRUE(db.write_all_tables());
    ASSERT_EQ(db.storage->catalog.size(), 1u);

    // Second pass: a column more and a row more.
    Table& mem = db.tables.at("t");
    mem.columns.push_back(testing::text_col("b"));
    // Every row gets a value for the new column, with null for the second, so rows and columns
    // agree before the second write.
    mem.rows = {{Value::integer(1), Value::text("x")}, {Value::integer(2), Value::null()},
                {Value::integer(3), Value::text("z")}};
    ASSERT_TRUE(db.write_all_tables());
    ASSERT_EQ(db.storage->catalog.size(), 1u);
    EXPECT_EQ(db.storage->catalog.at("t").columns.size(), 2u);
    auto stored = testing::stored_rows(db, "t");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 3u);
    // Row ids again run from 1 without gaps, so the rewritten rows did not continue after the ids
    // of the first pass.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*stored)[i].first, std::int64_t(i + 1));
    EXPECT_EQ((*stored)[2].second[1].as_text(), "z");
    ASSERT_TRUE(db.storage->pager->commit());
}

}  // namespace
}  // namespace quorlix
