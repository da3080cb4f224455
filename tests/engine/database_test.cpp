/*
 * Exercises the database object and its paged storage through real files: locking, creation, log
 * recovery at open, header and catalog checks, temporary files and writers killed midway. Tests
 * mostly build a state on disk, either by closing a real database or by writing page and log bytes
 * by hand, then open it and compare the outcome with the bytes left behind. Faults come in through
 * the file-layer object handed to the create and open calls, through patched bytes, or through a
 * forked child that is killed. Results own their database, so ending a scope or assigning an error
 * to the result closes it, which checkpoints the log into the page file and releases the lock.
 * Many checks depend on that close having happened before the files are read or reopened.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/bptree.h"
#include "engine/database.h"
#include "engine/bulk_writes.h"
#include "engine/catalog.h"
#include "engine/storage_ddl.h"
#include "support/fault_vfs.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using testing::FaultVfs;
using Op = FaultVfs::Op;

// A path that cannot be opened yields an empty vector and no error, so tests check existence or
// size separately where the difference matters.
std::vector<std::uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces whatever the path held. Nothing is synced, which is enough here because the bytes are
// read back on the same running system.
void spit(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Starts at the highest byte and shifts it up, so the bytes 01 02 00 00 00 00 00 00 become
    // 0x0201, which is 513.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
void put_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A page image tagged at both ends, away from the checksum trailer.
PageImage tagged(std::uint64_t tag) {
    PageImage img{};
    put_le64(img.data(), tag);
    put_le64(img.data() + 4000, tag);
    return img;
}
// Reads the first of the two tags that tagged() writes. The caller must know that the file holds
// the page, since no length is checked: page 2 needs at least 8192 + 8 bytes.
std::uint64_t tag_at(const std::vector<std::uint8_t>& file, std::uint64_t page) {
    return le64(file.data() + page * PAGE_SIZE);
}
// The defaults match the file that make_clean() leaves: version 2 with the catalog leaf on page 1.
// No checksum is filled in, because log frames carry a digest of their own; a header written
// straight into a page file needs stored_header().
PageImage header_image(std::uint64_t page_count, std::uint16_t version = 2, std::uint64_t catalog_root = 1) {
    HeaderPage h;
    h.version = version;
    h.page_count = page_count;
    h.catalog_root = catalog_root;
    return h.image();
}
// The header page as a version-2 file holds it, checksum included.
std::vector<std::uint8_t> stored_header(std::uint64_t page_count, std::uint64_t catalog_root = 1) {
    PageImage img = header_image(page_count, 2, catalog_root);
    std::uint32_t crc = page_checksum(img);
    // The four checksum bytes go in with the lowest first, at offsets 4092 to 4095, the last four
    // of the page.
    for (int i = 0; i < 4; ++i) img[4092 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return {img.begin(), img.end()};
}

// Builds a page write-ahead log byte by byte.
struct LogBuilder {
    // Public so that a test can flip, cut or append bytes after the frames are built; the digests
    // then no longer match the altered frames.
    std::vector<std::uint8_t> bytes;

    // The 16-byte log header: four magic bytes, the version 1 at offset 4, and the page size from
    // offset 6, where 00 10 with the low byte first is 4096.
    LogBuilder() : bytes{'D', 'W', 'A', 'L', 1, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0} {}
    LogBuilder& frame(std::uint64_t page, std::uint8_t flag, const PageImage& img) {
        // Eight bytes of page number, one flag byte and a 32-byte digest make 41. With the
        // 4096-byte image a frame takes 4137 bytes, the figure behind the offsets and sizes used
        // in the tests.
        std::uint8_t head[41];
        put_le64(head, page);
        head[8] = flag;
        // The digest takes in the page number and the flag as well as the image, so it is computed
        // for exactly the values stored in this frame.
        auto digest = wal_frame_digest(page, flag, img);
        std::memcpy(head + 9, digest->data(), 32);
        bytes.insert(bytes.end(), head, head + 41);
        bytes.insert(bytes.end(), img.begin(), img.end());
        return *this;
    }
    // A commit: the given pages, then the header as the commit frame.
    LogBuilder& commit(std::vector<std::pair<std::uint64_t, std::uint64_t>> pages, std::uint64_t page_count) {
        for (auto [n, tag] : pages) frame(n, 0, tagged(tag));
        // The header goes last because its flag 1 is what commits the frames before it. For
        // example, commit({{2, 10}}, 3) appends page 2 tagged 10 and then a header saying that the
        // file has three pages.
        return frame(0, 1, header_image(page_count));
    }
    void write(const std::string& path) const { spit(path, bytes); }
};

// Passes everything to the real file layer and calls a hook on every sync.
class HookVfs final : public Vfs {
public:
    // May be empty, in which case syncs simply pass through. It can be set after the database is
    // created, so that it sees nothing but later syncs.
    std::function<void()> on_sync;

    std::string debug() const override { return "HookVfs"; }
    // The openers all go through wrap(), so whichever way a file is obtained, its syncs reach the
    // hook.
    Result<std::unique_ptr<VfsFile>> open(const std::string& p) override { return wrap(real_vfs()->open(p)); }
    Result<std::unique_ptr<VfsFile>> create_new(const std::string& p) override { return wrap(real_vfs()->create_new(p)); }
    Result<std::unique_ptr<VfsFile>> create_truncate(const std::string& p) override {
        return wrap(real_vfs()->create_truncate(p));
    }
    Result<std::unique_ptr<VfsFile>> open_read_only(const std::string& p) override {
        return wrap(real_vfs()->open_read_only(p));
    }
    bool exists(const std::string& p) override { return real_vfs()->exists(p); }
    void remove(const std::string& p) override { real_vfs()->remove(p); }
    void sync_dir(const std::string& p) override { real_vfs()->sync_dir(p); }

private:
    // Forwards to the real file and keeps a plain pointer to the HookVfs that made it, so that
    // object has to outlive the files it hands out.
    class File final : public VfsFile {
    public:
        File(std::unique_ptr<VfsFile> inner, HookVfs* owner) : inner_(std::move(inner)), owner_(owner) {}
        std::string debug() const override { return inner_->debug(); }
        Result<void> read_at(std::uint64_t o, std::span<std::uint8_t> b) override { return inner_->read_at(o, b); }
        Result<void> write_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
            return inner_->write_at(o, b);
        }
        Result<void> truncate(std::uint64_t len) override { return inner_->truncate(len); }
        Result<std::uint64_t> len() override { return inner_->len(); }
        Result<void> sync(bool single) override {
            // The hook runs before the real sync, so it sees the state at the moment the data is
            // about to be made durable.
            if (owner_->on_sync) owner_->on_sync();
            return inner_->sync(single);
        }

    private:
        std::unique_ptr<VfsFile> inner_;
        HookVfs* owner_;
    };
    Result<std::unique_ptr<VfsFile>> wrap(Result<std::unique_ptr<VfsFile>> f) {
        // A failed open is handed on unchanged, so callers see the same error as with the real
        // file layer.
        if (!f) return f;
        return std::unique_ptr<VfsFile>(std::make_unique<File>(std::move(*f), this));
    }
};

// Sets an environment variable for the life of the object, then puts the old value back.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string, because the text getenv returns may change or
        // vanish once the variable is set again.
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~EnvGuard() { set(old_ ? old_->c_str() : nullptr); }
    // A null value removes the variable, which is different from setting it to an empty string.
    // The remembered old value is not touched, so a test may call this many times and still have
    // the first state restored.
    void set(const char* value) {
        if (value) ::setenv(name_, value, 1);
        else ::unsetenv(name_);
    }

private:
    // Kept as a pointer and not copied, so the name must outlive the guard; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Handed to the preparation steps of a table of cases, which are built before the paths of their
// own run are known.
struct Files {
    std::string path, wal;
};

class EngineTest : public ::testing::Test {
protected:
    // Made by each SetUp and removed by each TearDown, so a test can start over with both.
    std::optional<testing::TempDir> tmp;
    // Table-driven tests call TearDown() and SetUp() themselves between cases. That gives a new
    // directory and new values for dir, path and wal, so nothing may hold on to the old strings.
    void SetUp() override {
        dir = tmp.emplace("engine").path();
        path = dir + "/a.db";
        wal = path + ".pwal";
    }
    void TearDown() override { tmp.reset(); }

    // A new database, closed again: a checkpointed two-page file (header, empty catalog leaf).
    void make_clean() {
        // The database lives until the end of this function; its destructor does the checkpoint
        // that removes the log. A failed assertion here returns from the helper, not from the test
        // that called it.
        auto db = Database::create_paged(path);
        ASSERT_TRUE(db) << db.error().display();
    }
    // Compares the whole error, kind and text, so the message has to be exact, including the path
    // as the caller spelled it.
    void expect_open_error(const std::string& message) {
        auto db = Database::open_paged(path);
        ASSERT_FALSE(db) << "opened";
        EXPECT_EQ(db.error(), Error::storage(message));
    }

    std::string dir, path, wal;
};

// ---------------------------------------------------------------------------
// Database object, lock file, creation

TEST_F(EngineTest, NewDatabaseHasItsDefaults) {
    // No page file exists yet at this point: storage stays unset until storage_mut() is first
    // called, as the temporary-file tests show.
    Database db = Database::new_();
    EXPECT_TRUE(db.tables.empty());
    EXPECT_FALSE(db.path);
    EXPECT_FALSE(db.storage);
    EXPECT_FALSE(db.temp_path);
    EXPECT_FALSE(db.txn_snapshots);
    EXPECT_FALSE(db.capture);
    EXPECT_FALSE(db.lock_fd);
    EXPECT_EQ(db.sort_run_rows, 32768u);
    EXPECT_FALSE(db.detached);
}

TEST_F(EngineTest, CreatedDatabaseFilesWhileOpenAndAfterClose) {
    {
        auto db = Database::create_paged(path);
        ASSERT_TRUE(db) << db.error().display();
        EXPECT_EQ(db->path, std::optional<std::string>(path));
        EXPECT_TRUE(db->storage->catalog.empty());
        // While the database is open the page file holds just its header page; the catalog leaf is
        // still in the log.
        EXPECT_EQ(fs::file_size(path), 4096u);
        // The 16-byte log header and two frames of 4137 bytes: 16 + 8274 = 8290.
        EXPECT_EQ(fs::file_size(wal), 8290u);
        EXPECT_TRUE(fs::exists(path + ".lock"));
    }
    EXPECT_FALSE(fs::exists(wal));
    auto file = slurp(path);
    // The checkpoint at close has brought in the catalog leaf as page 1 behind the header.
    ASSERT_EQ(file.size(), 2 * PAGE_SIZE);
    EXPECT_EQ(le64(file.data() + 10), 2u);  // page count
    EXPECT_EQ(le64(file.data() + 26), 1u);  // catalog root
    EXPECT_TRUE(verify_page_checksum(std::span<const std::uint8_t, PAGE_SIZE>(file.data(), PAGE_SIZE)));
    EXPECT_EQ(file[PAGE_SIZE], 1);          // the empty catalog leaf
    // The lock file outlives the database and stays empty. What counts is the lock held on it, not
    // its presence.
    ASSERT_TRUE(fs::exists(path + ".lock"));
    EXPECT_EQ(fs::file_size(path + ".lock"), 0u);
}

TEST_F(EngineTest, SecondOpenInTheSameProcessIsLockedOut) {
    auto first = Database::create_paged(path);
    ASSERT_TRUE(first) << first.error().display();
    // Both spellings reach the same file, and the message repeats the spelling that was passed in.
    for (const std::string& p : {path, dir + "/./a.db"}) {
        auto second = Database::open_paged(p);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), Error::storage(fmt::format("database '{}' is locked by another process", p)));
    }
    // Taking the lock directly is refused too, so tests can use this call as a probe for whether a
    // database is still held.
    auto lock = acquire_lock_file(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, fmt::format("database '{}' is locked by another process", path));

    first = fail(Error::storage("closed"));  // destroys the first database
    auto again = Database::open_paged(path);
    ASSERT_TRUE(again) << again.error().display();
}

// Every name of one file leads to its one lock: a link to the file, a path through a linked
// directory, a relative path. The refusal names the database as the caller did.
TEST_F(EngineTest, OpenThroughAnotherNameOfAHeldDatabaseIsLockedOut) {
    auto first = Database::create_paged(path);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(::symlink("a.db", (dir + "/link.db").c_str()), 0);
    ASSERT_EQ(::symlink(".", (dir + "/here").c_str()), 0);
    // A chain of links: chain.db leads to here/link.db, here leads back to the same directory, and
    // link.db leads to a.db. Following just one link would end at the wrong name.
    ASSERT_EQ(::symlink("here/link.db", (dir + "/chain.db").c_str()), 0);
    // Relative to the working directory of the test process, so it is a correct name no matter
    // where the temporary directory lies.
    const std::string relative = fs::relative(path).string();
    using Open = Result<Database> (*)(const std::string&);
    const std::pair<const char*, Open> opens[] = {
        {"open", [](const std::string& p) { return Database::open(p); }},
        {"open_paged", [](const std::string& p) { return Database::open_paged(p); }},
        {"create_paged", [](const std::string& p) { return Database::create_paged(p); }},
    };
    for (const std::string& name : {dir + "/link.db", dir + "/here/a.db", dir + "/chain.db", relative}) {
        // The create call must report the lock as well, and not that the file exists, so the lock
        // has to be tried before the path is examined.
        for (const auto& [what, open] : opens) {
            auto second = open(name);
            ASSERT_FALSE(second) << what << " " << name;
            EXPECT_EQ(second.error(), Error::storage(fmt::format("database '{}' is locked by another process", name)))
                << what;
        }
    }
    // A lock file beside a link would mean that each name had a lock of its own, and two names
    // could then be open at once.
    EXPECT_FALSE(fs::exists(dir + "/link.db.lock"));
    EXPECT_FALSE(fs::exists(dir + "/chain.db.lock"));

    first = fail(Error::storage("closed"));
    auto through_link = Database::open(dir + "/chain.db");
    ASSERT_TRUE(through_link) << through_link.error().display();
    // The database records the resolved file, not the link it was opened through; the pager has to
    // agree, since the log's name is formed from that path.
    EXPECT_EQ(through_link->path, path);
    EXPECT_EQ(through_link->storage->pager->path(), path);
}

TEST_F(EngineTest, LockFileAloneDoesNotBlockAndAMissingDirectoryFails) {
    // A leftover lock file that nobody holds, with a byte in it that shows later whether the file
    // was rewritten.
    spit(path + ".lock", {'x'});
    {
        auto db = Database::create_paged(path);
        ASSERT_TRUE(db) << db.error().display();
    }
    EXPECT_EQ(slurp(path + ".lock"), (std::vector<std::uint8_t>{'x'}));  // never truncated
    EXPECT_EQ(lock_file_path("/d/app.db"), "/d/app.db.lock");

    // The lock file is the first thing opened, so a missing directory shows up as a failure of the
    // lock file and not of the page file.
    auto missing = Database::create_paged(dir + "/no/such/a.db");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::storage("lock file open failed: No such file or directory (os error 2)"));
}

TEST_F(EngineTest, PageFileIsCheckpointedBeforeTheLockIsReleased) {
    auto vfs = std::make_shared<HookVfs>();
    std::vector<std::string> seen;
    {
        auto db = Database::create_paged(path, vfs);
        ASSERT_TRUE(db) << db.error().display();
        // Set once creation is over, so the recorded syncs are those of the close at the end of
        // this scope.
        vfs->on_sync = [&] {
            // Tries to take the lock in the middle of the checkpoint. Success would mean that
            // another opener could read the page file while it is still being written.
            auto lock = acquire_lock_file(path);
            seen.push_back(lock ? "acquired" : lock.error().message);
        };
    }
    vfs->on_sync = nullptr;
    // Without this check the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(seen.empty()) << "the close did not sync the page file";
    for (const std::string& s : seen) EXPECT_EQ(s, fmt::format("database '{}' is locked by another process", path));
    EXPECT_TRUE(acquire_lock_file(path));
    EXPECT_FALSE(fs::exists(wal));
}

TEST_F(EngineTest, CreateOnAnExistingFileLeavesItAndReleasesTheLock) {
    // These four bytes are no page file, yet creation may not touch them: it has to refuse any
    // existing file, whatever it holds.
    spit(path, {'k', 'e', 'e', 'p'});
    auto db = Database::create_paged(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), Error::storage(fmt::format("create failed for '{}': File exists (os error 17)", path)));
    EXPECT_EQ(slurp(path), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    // The probe's result is a temporary, so the lock it takes is given back at the end of the
    // statement.
    EXPECT_TRUE(acquire_lock_file(path));
}

TEST_F(EngineTest, CreateFailureReleasesTheLockAndLeavesNoHalfMadeFile) {
    struct Case {
        const char* label;
        Op op;
        std::uint64_t nth;
    };
    // The header write, the header sync, the log's creation, the first commit's sync.
    for (Case c : {Case{"header write", Op::Write, 1}, Case{"header sync", Op::Sync, 1},
                   Case{"log creation", Op::Open, 2}, Case{"commit sync", Op::Sync, 2}}) {
        SCOPED_TRACE(c.label);
        auto vfs = std::make_shared<FaultVfs>();
        // Makes the nth call of this kind fail. In the log creation case the first open is that of
        // the page file, so the second is the log.
        vfs->fail(c.op, c.nth);
        auto db = Database::create_paged(path, vfs);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().kind, Error::Kind::Storage);
        // The fault has to be used up. If it were still armed, creation would have failed for some
        // other reason and the case would say nothing about this step.
        EXPECT_FALSE(vfs->armed(c.op));
        EXPECT_TRUE(acquire_lock_file(path));
        // A file left at the path would be refused by every later open of it.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(wal));
        // With no file at the path, open() creates a database, which shows that the failed attempt
        // left nothing in the way.
        auto again = Database::open(path);
        ASSERT_TRUE(again) << again.error().display();
        again = fail(Error::storage("closed"));
        // The next case needs an absent path again. The close just before has already removed the
        // log, and the lock file may stay.
        fs::remove(path);
    }
}

// A creating process killed at each file-layer call in turn: the path is then either absent
// (the next open creates the database) or a page file that opens; the next create clears
// what the killed one left under other names.
TEST_F(EngineTest, CreateWithoutHardLinksRenamesTheFileIntoPlace) {
    auto vfs = std::make_shared<FaultVfs>();
    // Makes the link call fail with EPERM, the error of a file system that has no hard links, so
    // creation has to put the file in place another way and leave no .creating name behind.
    vfs->fail(Op::Link, 1, true, EPERM);
    {
        auto db = Database::create_paged(path, vfs);
        ASSERT_TRUE(db) << db.error().display();
    }
    EXPECT_FALSE(fs::exists(path + ".creating"));
    EXPECT_TRUE(Database::open_paged(path));
}

TEST_F(EngineTest, CreateKilledAtAnyCallLeavesNoUnopenablePath) {
    // Moves the kill point forward by one file-layer call per round. The loop ends at the first k
    // that lies beyond the last call, where the child finishes by itself.
    for (std::uint64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The child does the creation and dies at call k. The parent holds no open database at
        // this point, so the child cannot inherit a lock from it.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child leaves through _exit even on success, so no destructor runs and no
            // checkpoint takes place. The last round therefore hands the parent a database whose
            // log still has to be recovered.
            auto vfs = std::make_shared<FaultVfs>();
            vfs->kill_at(k);
            auto db = Database::create_paged(path, vfs);
            ::_exit(db ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!killed) {
            // A child that was not killed must have created its database; any other exit means
            // that creation failed without a cause.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            // Guards against a loop that ends at once because the kill never fires: at least three
            // rounds must have been cut short.
            ASSERT_GT(k, 3u);
        }
        // Either state is allowed after a kill, but a file at the final name must open. Both
        // results are scoped, so the database is closed again before the next check.
        if (fs::exists(path)) {
            auto opened = Database::open_paged(path);
            ASSERT_TRUE(opened) << opened.error().display();
        } else {
            auto created = Database::open(path);
            ASSERT_TRUE(created) << created.error().display();
        }
        // Must fail because the path exists by now. The attempt also has to clear whatever the
        // killed creation left under other names, which the listing below verifies.
        EXPECT_FALSE(Database::create_paged(path));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted before they are compared.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"a.db", "a.db.lock"}));
        if (!killed) break;
    }
}

TEST_F(EngineTest, MovingADatabaseClosesItOnce) {
    auto db = Database::create_paged(path);
    ASSERT_TRUE(db);
    // The lock and the storage move along with the object; the one left behind must have nothing
    // to close.
    auto handle = std::make_unique<Database>(std::move(*db));
    db = fail(Error::storage("moved"));  // destroys the moved-from object
    EXPECT_FALSE(acquire_lock_file(path)) << "the moved-from object released the lock";
    EXPECT_TRUE(fs::exists(wal)) << "the moved-from object checkpointed";

    Database other = Database::new_();
    // Move assignment onto a database without storage has to hand over ownership just as move
    // construction does.
    other = std::move(*handle);
    handle.reset();
    EXPECT_FALSE(acquire_lock_file(path));
    EXPECT_TRUE(other.storage);

    // Assigning over an open database must close it first, with checkpoint and lock release, as
    // the destructor would.
    other = Database::new_();  // closes the page file database
    EXPECT_TRUE(acquire_lock_file(path));
    EXPECT_FALSE(fs::exists(wal));
}

TEST_F(EngineTest, ForceNestedJoinIsReadOnceFromTheEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        bool expected;
    };
    // Accepted are exactly "1" and "true" in any mix of case. Surrounding spaces, longer digits,
    // the empty string and bytes outside ASCII all count as false.
    const Case cases[] = {{"1", true},     {"true", true},   {"TRUE", true},  {"tRuE", true},
                          {"0", false},    {"01", false},    {"yes", false},  {"true ", false},
                          {" true", false}, {"", false},     {"\xff", false}, {"truE\xff", false},
                          {nullptr, false}};
    EnvGuard env("QUORLIX_FORCE_NESTED_JOIN", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        env.set(c.value);
        Database db = Database::new_();
        EXPECT_EQ(db.force_nested_join, c.expected);
    }
    // The value is taken when the object is made: with 1 at construction and 0 afterwards, the
    // database still reports true.
    env.set("1");
    Database db = Database::new_();
    env.set("0");
    EXPECT_TRUE(db.force_nested_join);
}

TEST_F(EngineTest, InMemoryDatabaseGetsAPrivateTemporaryPageFile) {
    EnvGuard env("TMPDIR", dir.c_str());
    // The random part is 36 characters of lower-case hex digits and dashes, so that databases
    // sharing one directory get names of their own.
    const std::regex name_re("quorlix-mem-[0-9a-f-]{36}\\.dvkp");
    {
        Database db = Database::new_();
        // Making the object creates no file; the first storage_mut() does.
        EXPECT_TRUE(fs::is_empty(dir));
        auto s = db.storage_mut();
        ASSERT_TRUE(s) << s.error().display();
        EXPECT_FALSE(db.path);
        ASSERT_TRUE(db.temp_path);
        std::vector<std::string> matches;
        for (const auto& e : fs::directory_iterator(dir))
            if (std::regex_match(e.path().filename().string(), name_re)) matches.push_back(e.path().string());
        ASSERT_EQ(matches.size(), 1u);
        EXPECT_EQ(matches[0], *db.temp_path);
        struct stat st {};
        ASSERT_EQ(::stat(db.temp_path->c_str(), &st), 0);
        // Readable and writable by the owner alone, since the shared temporary directory may be
        // open to other users.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(fs::exists(*db.temp_path + ".pwal"));
        auto again = db.storage_mut();
        ASSERT_TRUE(again);
        // A second call returns the same storage and does not make another file.
        EXPECT_EQ(*again, *s);
        // The name is private to this object, so no lock file is made for it.
        EXPECT_FALSE(fs::exists(*db.temp_path + ".lock"));
    }
    // Destroying the database removes the temporary file and its log, not just the handles on
    // them.
    EXPECT_TRUE(fs::is_empty(dir)) << "temporary page file or its log left behind";
}

TEST_F(EngineTest, TemporaryPageFilePlacement) {
    EnvGuard env("TMPDIR", nullptr);
    {
        Database db = Database::new_();
        ASSERT_TRUE(db.storage_mut());
        // With TMPDIR unset the file goes to /tmp.
        EXPECT_TRUE(db.temp_path->starts_with("/tmp/quorlix-mem-")) << *db.temp_path;
    }
    const std::string missing = dir + "/gone";
    env.set(missing.c_str());
    Database db = Database::new_();
    std::vector<std::string> messages;
    // Two attempts on one object: a failure must leave it without storage and temporary path, so
    // that the second call tries again under a new random name.
    for (int i = 0; i < 2; ++i) {
        auto s = db.storage_mut();
        ASSERT_FALSE(s);
        // The random part of the name lies between the two pieces checked here, so the message
        // cannot be compared as a whole.
        EXPECT_TRUE(s.error().message.starts_with(fmt::format("create failed for '{}/quorlix-mem-", missing)))
            << s.error().message;
        EXPECT_TRUE(s.error().message.ends_with(".dvkp': No such file or directory (os error 2)"));
        EXPECT_FALSE(db.storage);
        EXPECT_FALSE(db.temp_path);
        messages.push_back(s.error().message);
    }
    EXPECT_NE(messages[0], messages[1]) << "the retry reused the name";
}

TEST_F(EngineTest, HalfMadeTemporaryPageFileIsRemoved) {
    // With a file size limit of 0 the file is created but its first write fails.
    EnvGuard env("TMPDIR", dir.c_str());
    Database db = Database::new_();
    // Writing past the size limit raises SIGXFSZ, which would end the test process. With the
    // signal ignored, the write returns an error instead.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit zero = old_limit;
    // Lowers just the soft limit. The hard limit stays, so an unprivileged process may raise the
    // soft one again afterwards.
    zero.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &zero), 0);
    auto s = db.storage_mut();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    // Limit and handler are back in place before the outcome is checked, so a failed assertion
    // here cannot leave later tests unable to write.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, Error::Kind::Storage);
    EXPECT_FALSE(db.storage);
    EXPECT_TRUE(fs::is_empty(dir)) << "the half-made temporary file was left behind";
    ASSERT_TRUE(db.storage_mut());  // the next call starts afresh
}

TEST_F(EngineTest, RowIdConversionsAreChecked) {
    EXPECT_EQ(rowid_from_counter(5), Result<std::int64_t>(5));
    // 2^63 is one above the largest signed 64-bit value, so it has no row id; in the other
    // direction, negative ids have no counter.
    EXPECT_FALSE(rowid_from_counter(std::uint64_t{1} << 63));
    EXPECT_EQ(counter_from_rowid(7), Result<std::uint64_t>(7));
    EXPECT_FALSE(counter_from_rowid(-1));
}

// ---------------------------------------------------------------------------
// Opening and log recovery

TEST_F(EngineTest, CommittedPrefixOfTheLogIsRecovered) {
    make_clean();
    LogBuilder log;
    // Page 2 appears in both commits and the later one wins, so 20 is expected and not 10. The
    // second header raises the page count to 4.
    log.commit({{2, 10}}, 3).commit({{2, 20}, {3, 30}}, 4);
    for (std::uint64_t n : {2, 3, 4}) log.frame(n, 0, tagged(99));  // no commit follows
    // Half of a 4137-byte frame is 2068 bytes, as an append that broke off midway would leave it.
    log.bytes.resize(log.bytes.size() + WAL_FRAME_SIZE / 2, 0x5a);   // half a frame
    log.write(wal);

    {
        auto db = Database::open_paged(path);
        ASSERT_TRUE(db) << db.error().display();
        // The log is already gone while the database is open: recovery checkpoints it during the
        // open, not at close.
        EXPECT_FALSE(fs::exists(wal));
        EXPECT_TRUE(db->tables.empty());
        EXPECT_EQ(db->storage->pager->page_count(), 4u);
        auto file = slurp(path);
        // The file's length must agree with the page count in its header, here 4 * 4096 = 16384
        // bytes.
        ASSERT_EQ(file.size(), PAGE_SIZE * le64(file.data() + 10));
        EXPECT_EQ(le64(file.data() + 10), 4u);
        EXPECT_EQ(tag_at(file, 2), 20u);
        EXPECT_EQ(tag_at(file, 3), 30u);
    }
    EXPECT_FALSE(fs::exists(wal));
}

TEST_F(EngineTest, DamagedDigestInALaterCommitStopsTheWalk) {
    make_clean();
    LogBuilder log;
    log.commit({{2, 10}}, 3);
    // Offset where the second commit begins: 16 + 2 * 4137 = 8290.
    const std::size_t second = log.bytes.size();
    log.commit({{2, 20}}, 3).commit({{2, 30}}, 3);
    // Skips the 41 bytes before the image and flips one bit of image byte 100, so the stored
    // digest no longer matches.
    log.bytes[second + 41 + 100] ^= 1;  // the image of the second commit's first frame
    log.write(wal);

    auto db = Database::open_paged(path);
    ASSERT_TRUE(db) << db.error().display();
    // The third commit is intact but comes after the damage, so it is dropped as well. Applying it
    // would skip over a commit in the middle.
    EXPECT_EQ(tag_at(slurp(path), 2), 10u);
    EXPECT_FALSE(fs::exists(wal));
}

TEST_F(EngineTest, DamagedOnlyCommitIsRefusedAndNothingIsWritten) {
    make_clean();
    LogBuilder log;
    log.commit({{2, 10}}, 3);
    // Seven bytes from the end is image byte 4089 of the commit frame. The log then holds no
    // usable commit at all, and the open refuses instead of falling back silently to the older
    // page file.
    log.bytes[log.bytes.size() - 7] ^= 0x80;  // an image byte of the commit frame
    log.write(wal);
    const auto file_before = slurp(path);
    const auto log_before = slurp(wal);

    expect_open_error(fmt::format("WAL checksum mismatch before any recoverable commit in '{}'", wal));
    EXPECT_EQ(slurp(path), file_before);
    EXPECT_EQ(slurp(wal), log_before);
    EXPECT_TRUE(acquire_lock_file(path)) << "a failed open kept the lock";
}

TEST_F(EngineTest, LogHeaderCases) {
    struct Case {
        std::string label;
        std::vector<std::uint8_t> log;
        bool opens;  // else refused with the invalid-header message, both files untouched
    };
    std::vector<std::uint8_t> valid = LogBuilder().bytes;
    std::vector<std::uint8_t> version2 = valid;
    version2[4] = 2;
    // Bytes 6 to 9 of the header still say 4096. The added bit lies above the low 32 bits, and the
    // expected result is that the log opens all the same.
    std::vector<std::uint8_t> wide_size = valid;
    wide_size[10] = 1;  // page-size field 4096 + 2^32
    std::vector<std::uint8_t> bad_magic = valid;
    bad_magic[0] = 'X';
    // A log shorter than its 16-byte header holds no frame, so it is treated as empty and removed.
    // A full-length header that is wrong is refused, because the frames behind it might hold
    // commits.
    const std::vector<Case> cases = {
        {"header only", valid, true},
        {"ten bytes", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 10), true},
        {"empty", {}, true},
        {"version 2", version2, false},
        {"page size with high bits", wide_size, true},
        {"zero header", std::vector<std::uint8_t>(16, 0), false},
        {"wrong magic", bad_magic, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts over in a new directory, so a log or page file from the previous case cannot
        // affect this one.
        TearDown();
        SetUp();
        make_clean();
        spit(wal, c.log);
        const auto file_before = slurp(path);
        auto db = Database::open_paged(path);
        if (c.opens) {
            ASSERT_TRUE(db) << db.error().display();
            EXPECT_FALSE(fs::exists(wal));
        } else {
            ASSERT_FALSE(db);
            EXPECT_EQ(db.error(), Error::storage(fmt::format(
                                      "invalid WAL header in '{}'; refusing to open possibly stale data", wal)));
            EXPECT_EQ(slurp(wal), c.log);
            EXPECT_EQ(slurp(path), file_before);
        }
    }
}

TEST_F(EngineTest, CommitIsTheLowestFlagBitAndUncommittedFramesAreDropped) {
    make_clean();
    LogBuilder log;
    // The digest is computed over the odd flag values too, so these frames are intact and the
    // outcome hangs on the flag alone: 3 & 1 is 1, a commit, while 2 & 1 is 0.
    log.frame(2, 0, tagged(10)).frame(0, 3, header_image(3));  // flag 3: a commit
    log.frame(2, 2, tagged(20)).frame(0, 2, header_image(3));  // flag 2: page frames only
    log.write(wal);
    auto db = Database::open_paged(path);
    ASSERT_TRUE(db) << db.error().display();
    // A tag of 20 here would mean that flag 2 had been taken for a commit.
    EXPECT_EQ(tag_at(slurp(path), 2), 10u);
}

TEST_F(EngineTest, LogIsCutToItsLastCommitBeforeTheCheckpoint) {
    make_clean();
    LogBuilder log;
    log.frame(2, 0, tagged(10)).frame(3, 0, tagged(11)).frame(0, 1, header_image(4));  // eviction frames join
    // The length the log must be cut to: 16 + 3 * 4137 = 12427 bytes. The frame added next has no
    // commit behind it.
    const std::size_t end = log.bytes.size();
    log.frame(2, 0, tagged(20));
    log.write(wal);

    // Cutting the log fails: the open fails and neither file has changed.
    const auto file_before = slurp(path);
    const auto log_before = slurp(wal);
    auto cut = std::make_shared<FaultVfs>();
    // The first truncate of this open is the cut of the log, which comes before any write to the
    // page file.
    cut->fail(Op::Truncate, 1);
    auto uncut = Database::open_paged(path, cut);
    ASSERT_FALSE(uncut);
    EXPECT_EQ(uncut.error().kind, Error::Kind::Storage);
    uncut = fail(Error::storage("dropped"));
    EXPECT_EQ(slurp(path), file_before);
    EXPECT_EQ(slurp(wal), log_before);

    // The checkpoint's first write fails: the cut log stays, and the next open finishes.
    auto vfs = std::make_shared<FaultVfs>();
    // The cut goes through this time, and the first write after it belongs to the checkpoint.
    vfs->fail(Op::Write, 1);
    auto failed = Database::open_paged(path, vfs);
    ASSERT_FALSE(failed);
    // The log must survive a failed checkpoint, since it is still the one complete copy of the
    // committed pages.
    EXPECT_EQ(fs::file_size(wal), end);
    failed = fail(Error::storage("dropped"));
    EXPECT_EQ(fs::file_size(wal), end) << "a failed open checkpointed at close";

    auto db = Database::open_paged(path);
    ASSERT_TRUE(db) << db.error().display();
    auto file = slurp(path);
    // The value of the commit, not the 20 of the uncommitted frame that was cut off.
    EXPECT_EQ(tag_at(file, 2), 10u);
    EXPECT_EQ(tag_at(file, 3), 11u);
    EXPECT_FALSE(fs::exists(wal));
}

TEST_F(EngineTest, FileLayerFailuresDuringOpen) {
    make_clean();
    // Written once for all cases. Each failed open therefore has to leave the files in a state
    // from which the commit can still be recovered, which the last open of the test confirms.
    LogBuilder().commit({{2, 10}}, 3).write(wal);
    struct Case {
        const char* label;
        Op op;
    };
    for (Case c : {Case{"open", Op::Open}, Case{"read", Op::Read}, Case{"truncate", Op::Truncate},
                   Case{"sync", Op::Sync}}) {
        SCOPED_TRACE(c.label);
        auto vfs = std::make_shared<FaultVfs>();
        vfs->fail(c.op, 1, true);
        // (The log here is whole, so a failing truncate is the checkpoint's cut of the file.)
        auto db = Database::open_paged(path, vfs);
        ASSERT_FALSE(db) << "opened despite a failing " << c.label;
        EXPECT_EQ(db.error().kind, Error::Kind::Storage);
        EXPECT_TRUE(acquire_lock_file(path));
    }
    auto db = Database::open_paged(path);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(tag_at(slurp(path), 2), 10u);
}

TEST_F(EngineTest, PageFileHeaderCases) {
    struct Case {
        std::string label;
        std::function<void(const Files&)> prepare;
        std::string error;  // empty: opens
    };
    // Overwrites bytes in place and leaves the checksum stale, unless the bytes are a whole page
    // from stored_header(). The fields used are the version at 4, the page size at 6 and the page
    // count at 10.
    auto patch = [](const Files& f, std::size_t at, std::vector<std::uint8_t> bytes) {
        auto file = slurp(f.path);
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        spit(f.path, file);
    };
    // A refusal is expected to begin with the given text. Two counts sit at the limit: 2^51 pages
    // of 4096 bytes make 2^63 bytes, one more than a signed 64-bit offset can hold, so that count
    // and the one above it are refused. 2^40 passes the range check, but not the comparison with
    // the file's 8192 bytes.
    const std::vector<Case> cases = {
        {"page count 0, log holds a commit",
         [&](const Files& f) {
             // Opens because the commit in the log brings a whole new header, which stands in for
             // the page count of 0.
             patch(f, 10, {0, 0, 0, 0, 0, 0, 0, 0});
             LogBuilder().commit({{2, 10}}, 3).write(f.wal);
         },
         ""},
        {"100 bytes, no log", [](const Files& f) { spit(f.path, std::vector<std::uint8_t>(100, 'D')); },
         "not a DVKP page file"},
        {"short file, log holds a commit",
         [](const Files& f) {
             // Too short to hold even a header. The log carries both the header and the catalog
             // leaf, so the whole file can be rebuilt from it.
             spit(f.path, std::vector<std::uint8_t>(100, 0));
             LogBuilder log;
             PageImage leaf{};
             leaf[0] = 1;
             log.frame(1, 0, leaf).frame(0, 1, header_image(2));
             log.write(f.wal);
         },
         ""},
        {"wrong magic", [&](const Files& f) { patch(f, 0, {'X'}); }, "not a DVKP page file"},
        {"version 3 with a log",
         [&](const Files& f) {
             // The logged header says version 2, yet the version found in the page file is still
             // checked and refused, so a log does not excuse an unknown format.
             patch(f, 4, {3, 0});
             LogBuilder().commit({{2, 10}}, 3).write(f.wal);
         },
         "unsupported page file version: 3"},
        {"page size 8192", [&](const Files& f) { patch(f, 6, {0, 0x20, 0, 0}); }, "unsupported page size: 8192"},
        {"damaged header page", [&](const Files& f) { patch(f, 2000, {7}); },
         "page file header is damaged: "},
        {"damaged header page replaced by the log",
         [&](const Files& f) {
             // Byte 2000 lies outside the header fields patched here, so just the page checksum
             // gives the damage away. The logged header replaces the page, and the open succeeds.
             patch(f, 2000, {7});
             LogBuilder().commit({{2, 10}}, 3).write(f.wal);
         },
         ""},
        {"catalog root beyond the page count", [&](const Files& f) { patch(f, 0, stored_header(2, 5)); },
         "invalid page file header: catalog root 5 lies beyond the page count 2"},
        {"page count beyond the limit",
         [&](const Files& f) { patch(f, 0, stored_header((std::uint64_t{1} << 51) + 1)); },
         "invalid page file header: page count 2251799813685249 out of range"},
        {"logged header with a catalog root beyond its page count",
         [](const Files& f) { LogBuilder().frame(0, 1, header_image(3, 2, 9)).write(f.wal); },
         "invalid header page in WAL: catalog root 9 lies beyond the page count 3"},
        {"logged header of another page size",
         [](const Files& f) {
             PageImage h = header_image(3);
             // The page size field starts at byte 6, so 20 in byte 7 makes it 0x2000, which is
             // 8192.
             h[7] = 0x20;
             LogBuilder().frame(0, 1, h).write(f.wal);
         },
         "unsupported page size: 8192"},
        {"logged page beyond its page count",
         [](const Files& f) { LogBuilder().commit({{5, 10}}, 3).write(f.wal); },
         "WAL page 5 lies beyond the page count 3 in '"},
        {"logged page 0 that is no header",
         [](const Files& f) { LogBuilder().frame(0, 1, tagged(4)).write(f.wal); }, "invalid header page in WAL '"},
        {"page count 2^51, whose bytes do not fit a file offset",
         [&](const Files& f) { patch(f, 0, stored_header(std::uint64_t{1} << 51)); },
         "invalid page file header: page count 2251799813685248 out of range"},
        {"page count 2^40 on a two-page file without a log",
         [&](const Files& f) { patch(f, 0, stored_header(std::uint64_t{1} << 40)); },
         "page count 1099511627776 is above the 8192 bytes of the page file"},
        {"page file longer than its page count without a log", [&](const Files& f) {
             // Five pages are 20480 bytes while the header counts two. The surplus is refused, not
             // cut off.
             auto file = slurp(f.path);
             file.resize(5 * PAGE_SIZE);
             spit(f.path, file);
         },
         "page count 2 is below the 20480 bytes of the page file"},
        {"page count below the file's length", [&](const Files& f) {
             // The same surplus with a commit in the log: its header says three pages, or 12288
             // bytes, and applying it would drop the pages behind them.
             auto file = slurp(f.path);
             file.resize(5 * PAGE_SIZE);
             spit(f.path, file);
             LogBuilder().commit({{2, 10}}, 3).write(f.wal);
         },
         "page count 3 is below the 20480 bytes of the page file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        make_clean();
        c.prepare(Files{path, wal});
        // Taken after the case has prepared its files, so the comparison below shows what the open
        // did and not what the preparation did.
        const auto file_before = slurp(path);
        const bool had_log = fs::exists(wal);
        const auto log_before = had_log ? slurp(wal) : std::vector<std::uint8_t>{};
        auto db = Database::open_paged(path);
        if (c.error.empty()) {
            ASSERT_TRUE(db) << db.error().display();
            EXPECT_FALSE(fs::exists(wal));
            // A successful open has checkpointed and changed the files, so the unchanged-bytes
            // checks below apply to refusals alone.
            continue;
        }
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().kind, Error::Kind::Storage);
        EXPECT_TRUE(db.error().message.starts_with(c.error)) << db.error().message;
        EXPECT_EQ(slurp(path), file_before) << "a refused open changed the page file";
        EXPECT_EQ(fs::exists(wal), had_log);
        if (had_log) {
            EXPECT_EQ(slurp(wal), log_before) << "a refused open changed the log";
        }
    }
}

TEST_F(EngineTest, ChecksumTrailersFollowTheVersion) {
    for (std::uint16_t version : {1, 2}) {
        SCOPED_TRACE(version);
        TearDown();
        SetUp();
        std::vector<std::uint8_t> file;
        if (version == 1) {
            // Version 1 files are put together by hand: a header page and an empty catalog leaf,
            // whose first byte is 1, without checksums.
            PageImage h = header_image(2, 1);
            PageImage leaf{};
            leaf[0] = 1;
            file.insert(file.end(), h.begin(), h.end());
            file.insert(file.end(), leaf.begin(), leaf.end());
            spit(path, file);
        } else {
            make_clean();
        }
        PageImage img = tagged(10);
        // Puts a recognisable pattern where a version 2 file keeps its checksum. In version 1
        // these four bytes belong to the page and must come through the checkpoint unchanged.
        std::memset(img.data() + 4092, 0xAA, 4);
        // The logged header has to carry the version under test, since it replaces the header in
        // the page file.
        LogBuilder().frame(2, 0, img).frame(0, 1, header_image(3, version)).write(wal);

        auto db = Database::open_paged(path);
        ASSERT_TRUE(db) << db.error().display();
        EXPECT_EQ(db->storage->pager->checksums(), version == 2);
        auto stored = slurp(path);
        ASSERT_EQ(stored.size(), 3 * PAGE_SIZE);
        std::uint32_t trailer = 0;
        // Reads the trailer of page 2, at offset 2 * 4096 + 4092 = 12284, with the lowest byte
        // first.
        for (int i = 3; i >= 0; --i) trailer = (trailer << 8) | stored[2 * PAGE_SIZE + 4092 + i];
        EXPECT_EQ(trailer, version == 1 ? 0xAAAAAAAAu : page_checksum(img));
        // Reads the page through the pager, which must accept it under both versions.
        auto page = db->storage->pager->get_page(2);
        ASSERT_TRUE(page) << page.error().display();
    }
}

TEST_F(EngineTest, CreatedButNeverCheckpointedFile) {
    {
        auto s = PagedStorage::create(real_vfs(), path);
        ASSERT_TRUE(s);
        s->pager->set_checkpoint_on_drop(false);  // as if the process died after creating
    }
    ASSERT_TRUE(fs::exists(wal));
    // The state right after creation, with the first commit still in the log. The open below
    // checkpoints it, so it is saved here for the second half of the test.
    const auto file_before = slurp(path);
    const auto log_before = slurp(wal);
    {
        auto db = Database::open_paged(path);
        ASSERT_TRUE(db) << db.error().display();
    }
    // Puts back the page file from before the checkpoint and takes the log away. The header alone
    // has no catalog to offer, so the open must refuse and leave the file as it is.
    spit(path, file_before);
    fs::remove(wal);
    expect_open_error("page file has no catalog");
    EXPECT_EQ(slurp(path), file_before);
}

TEST_F(EngineTest, OpenRegistersCatalogIndexesAndPoliciesWithoutLoadingTables) {
    {
        auto db = Database::create_paged(path);
        ASSERT_TRUE(db);
        PagedStorage& s = *db->storage;
        // Inserted in reverse order, so the sorted list of names checked after the reopen is not
        // just the order of insertion.
        for (const char* name : {"b", "a"}) {
            CatalogEntry e;
            Column c1;
            c1.name = "k";
            c1.data_type = DataType::of(DataType::Kind::Int);
            Column c2 = c1;
            c2.name = "v";
            e.columns = {c1, c2};
            // Trees of their own: the open refuses roots shared between trees.
            auto row_root = create_empty_tree(*s.pager);
            auto index_root = create_empty_tree(*s.pager);
            ASSERT_TRUE(row_root && index_root);
            e.root = *row_root;
            // The open turns this hint into the table's next row id, which is checked at the end
            // of the test.
            e.rowid_hint = 1;
            IndexCatalogEntry ix;
            ix.name = fmt::format("ix_{}", name);
            ix.columns = {"v"};
            ix.root = *index_root;
            ix.unique = true;
            e.indexes = {ix};
            if (std::string_view(name) == "a") e.merge_policy = "manual";
            refresh_catalog_positions(e);
            // The entry goes both into the map in memory and into the catalog tree. The reopen
            // sees just the tree, once the commit below has been made.
            s.catalog.insert_or_assign(name, e);
            ASSERT_TRUE(write_catalog_entry(s, name, e));
        }
        ASSERT_TRUE(s.pager->commit());
    }
    auto db = Database::open_paged(path);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_TRUE(db->tables.empty());
    EXPECT_EQ(catalog_table_names(db->storage->catalog), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(db->mem_indexes.size(), 2u);
    const MemIndex& ix = db->mem_indexes.at("ix_b");
    EXPECT_EQ(ix.table, "b");
    EXPECT_EQ(ix.columns, (std::vector<std::string>{"v"}));
    // Column v is the second of the two, so its position counted from zero is 1.
    EXPECT_EQ(ix.positions, (std::vector<std::uint64_t>{1}));
    // An index is known by its definition after the open; its entries stay empty because no table
    // has been loaded.
    EXPECT_TRUE(ix.entries.empty());
    EXPECT_TRUE(ix.unique);
    EXPECT_EQ(db->merge_policies.size(), 1u);
    EXPECT_EQ(db->merge_policies.at("a"), "manual");
    EXPECT_EQ(db->storage->catalog.at("a").next_rowid, 1u);
}

// Tables t (380 rows, index ia) and u (index ub), and the pages of a dropped table on the free
// list; `damage` runs before the commit. Closed with a checkpoint, so the file is all there is.
void write_catalog_fixture(const std::string& path, const std::function<void(PagedStorage&)>& damage) {
    // The database closes when this function returns, after the commit at its end, so the damage
    // reaches the page file. A failed assertion returns early to the caller, which goes on.
    auto db = Database::create_paged(path);
    ASSERT_TRUE(db) << db.error().display();
    PagedStorage& st = *db->storage;
    auto columns = [] {
        Column a, b;
        a.name = "a";
        a.data_type = DataType::of(DataType::Kind::Int);
        b.name = "b";
        b.data_type = DataType::of(DataType::Kind::Text);
        return std::vector<Column>{a, b};
    };
    std::vector<Row> rows;
    for (int i = 0; i < 380; ++i) rows.push_back({Value::integer(i), Value::text(fmt::format("row {} {}", i, std::string(40, 'y')))});
    for (const char* table : {"t", "u", "gone"}) {
        // The dropped table gets 8 * 380 = 3040 rows and the others 380, so dropping it frees
        // enough pages for cases that look deep into the list.
        ASSERT_TRUE(create_table_storage(st, table, columns()));
        // The dropped table is the larger: a free list of some length.
        for (int copies = std::string_view(table) == "gone" ? 8 : 1; copies > 0; --copies)
            ASSERT_TRUE(append_stored_rows(st, table, rows));
    }
    ASSERT_TRUE(create_index_storage(st, "t", "ia", {"a"}, false));
    ASSERT_TRUE(create_index_storage(st, "u", "ub", {"b"}, false));
    ASSERT_TRUE(drop_table_storage(st, "gone"));
    // The cases need a free list to point at; 0 would mean that it is empty.
    ASSERT_NE(st.pager->free_list_head(), 0u);
    damage(st);
    ASSERT_TRUE(st.pager->commit());
}

// The free list from its head, link by link.
std::vector<std::uint64_t> free_pages(Pager& pager) {
    std::vector<std::uint64_t> out;
    // A link of 0 ends the list. The bound on the number of pages stops the walk on a list that
    // loops, since a sound list cannot be longer than the file.
    for (std::uint64_t p = pager.free_list_head(); p != 0 && out.size() < pager.page_count();) {
        out.push_back(p);
        auto page = pager.get_page(p);
        EXPECT_TRUE(page);
        if (!page) break;
        // The first eight bytes of a free page hold the number of the next one.
        p = le64((*page)->image->data());
    }
    return out;
}

// Rewrites the link of free page n.
void relink(Pager& pager, std::uint64_t n, std::uint64_t to) {
    // Edits the cached page in place, so the page is marked dirty and the pager is told of the
    // change; otherwise the commit would have no sign that there is something to write.
    auto page = pager.get_page(n);
    ASSERT_TRUE(page);
    put_le64((*page)->image->data(), to);
    (*page)->dirty = true;
    pager.note_change();
}

// A catalog under which freeing or allocating a page could reach a live tree is refused at
// open, before any statement could free it, and the refused open changes no byte. A free list
// that loops or leaves the file only ends the walk: such a file opens (the allocator refuses
// those pages when it meets them).
TEST_F(EngineTest, CatalogWhoseTreesCouldShareAPageIsRefusedAtOpen) {
    struct Case {
        std::string label;
        std::function<std::string(PagedStorage&)> damage;  // returns the refusal, empty to open
    };
    auto set_root = [](PagedStorage& st, const std::string& table, std::optional<std::size_t> index,
                       std::uint64_t root) {
        // Changes the entry in memory and writes it to the catalog tree, which is what the
        // reopened database reads. Without an index number the table's own row tree is redirected.
        CatalogEntry& e = st.catalog.at(table);
        (index ? e.indexes[*index].root : e.root) = root;
        EXPECT_TRUE(write_catalog_entry(st, table, e));
    };
    const std::vector<Case> cases = {
        {"undamaged", [](PagedStorage&) { return std::string(); }},
        {"an index naming its table's row tree",
         [&](PagedStorage& st) {
             // Both roots are valid pages with real trees behind them, so nothing but the
             // comparison of roots with each other can find the fault.
             const std::uint64_t root = st.catalog.at("t").root;
             set_root(st, "t", 0, root);
             return fmt::format("corrupt catalog: table 't' and index 'ia' of table 't' share root page {}", root);
         }},
        {"two tables sharing a row tree",
         [&](PagedStorage& st) {
             const std::uint64_t root = st.catalog.at("t").root;
             set_root(st, "u", std::nullopt, root);
             return fmt::format("corrupt catalog: table 't' and table 'u' share root page {}", root);
         }},
        {"an index rooted at the catalog tree",
         [&](PagedStorage& st) {
             const std::uint64_t root = st.pager->catalog_root();
             set_root(st, "u", 0, root);
             return fmt::format("corrupt catalog: the catalog tree and index 'ub' of table 'u' share root page {}", root);
         }},
        {"a table rooted at the free list's head",
         [&](PagedStorage& st) {
             const std::uint64_t head = st.pager->free_list_head();
             set_root(st, "u", std::nullopt, head);
             return fmt::format("corrupt catalog: root page {} of table 'u' is on the free list", head);
         }},
        {"an index rooted deep in the free list",
         [&](PagedStorage& st) {
             const auto free = free_pages(*st.pager);
             // Makes sure that the page chosen next lies at least 17 links behind the head, so
             // that checking the head alone would miss it.
             EXPECT_GE(free.size(), 20u);
             const std::uint64_t page = free[free.size() - 3];
             set_root(st, "u", 0, page);
             return fmt::format("corrupt catalog: root page {} of index 'ub' of table 'u' is on the free list", page);
         }},
        {"a root beyond the page count",
         [&](PagedStorage& st) {
             const std::uint64_t count = st.pager->page_count();
             // The message names the page count at the moment of damage, so the count is read
             // before the entry is written.
             set_root(st, "t", 0, count + 5);
             return fmt::format("corrupt catalog: root page {} of index 'ia' of table 't' lies beyond the page count {}",
                                count + 5, count);
         }},
        {"a root on the header page",
         [&](PagedStorage& st) {
             set_root(st, "u", std::nullopt, 0);
             return std::string("corrupt catalog: root page 0 of table 'u' is the header page");
         }},
        {"a free list that loops back before a root it would reach",
         [&](PagedStorage& st) {
             const auto free = free_pages(*st.pager);
             // The walk goes 0, 1, 2, 3 and back to 1, so entry 10 is never reached and the root
             // set there is not noticed. The open has to stop walking instead of running forever.
             relink(*st.pager, free[3], free[1]);
             set_root(st, "u", 0, free[10]);
             return std::string();
         }},
        {"a free-list link beyond the page count",
         [&](PagedStorage& st) {
             const auto free = free_pages(*st.pager);
             // The walk ends at entry 2, whose link leaves the file, so the root at entry 10 stays
             // unnoticed here too.
             relink(*st.pager, free[2], st.pager->page_count() + 100);
             set_root(st, "u", 0, free[10]);
             return std::string();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        std::string refusal;
        // The expected text comes out of the damage step, because the page numbers in it exist
        // only once the fixture has been built.
        write_catalog_fixture(path, [&](PagedStorage& st) { refusal = c.damage(st); });
        const auto before = slurp(path);
        // With no log left, the page file is the whole state, and comparing its bytes is enough to
        // prove that a refusal changed nothing.
        ASSERT_FALSE(fs::exists(wal));
        auto db = Database::open_paged(path);
        if (refusal.empty()) {
            ASSERT_TRUE(db) << db.error().display();
            // The damage in the cases that open concerns table u, so table t must still load with
            // all its rows.
            ASSERT_TRUE(db->ensure_table_loaded("t"));
            EXPECT_EQ(db->tables.at("t").rows.size(), 380u);
            continue;
        }
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error(), Error::storage(refusal));
        EXPECT_EQ(slurp(path), before) << "a refused open changed the page file";
        EXPECT_FALSE(fs::exists(wal));
    }
}

// A writer killed at random moments: every reopen shows a whole committed catalog, the last
// one the child reported or the one it was writing.
TEST_F(EngineTest, KilledWriterReopensAtItsLastCommit) {
    make_clean();
    // Seeded anew on each run, so the kill points differ from run to run.
    std::mt19937 rng(std::random_device{}());
    std::uint64_t tables = 0;
    // On a loaded machine a child may be killed before its first commit: rounds go on, with
    // longer delays, until one has committed.
    for (int round = 0; round < 30 && (round < 6 || tables == 0); ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The database opened in the previous round is already closed here. If it were still open,
        // the child would find the lock taken.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            auto db = Database::open_paged(path);
            // The child leaves by _exit with a number for the step that failed, so it runs neither
            // destructors nor the rest of the test, and the parent can print the number.
            if (!db) ::_exit(2);
            PagedStorage& s = *db->storage;
            // Goes on from the number of tables found by the last reopen and never ends by itself;
            // only a failure or the kill stops it.
            for (std::uint64_t n = tables;; ++n) {
                CatalogEntry e;
                // The twelve column names come to 302 bytes for each table, so the catalog soon
                // has more to hold than one 4096-byte page.
                for (int c = 0; c < 12; ++c) {
                    Column col;
                    col.name = fmt::format("column_with_a_long_name_{}", c);
                    col.data_type = DataType::str(200);
                    e.columns.push_back(col);
                }
                // A tree of its own: the open refuses roots shared with the catalog.
                auto root = create_empty_tree(*s.pager);
                if (!root) ::_exit(3);
                e.root = *root;
                e.rowid_hint = n + 1;
                // Padded to five digits, so sorted order is also the order of creation: t00009
                // comes before t00010.
                const std::string name = fmt::format("t{:05}", n);
                s.catalog.insert_or_assign(name, e);
                if (!write_catalog_entry(s, name, e)) ::_exit(3);
                if (!s.pager->commit()) ::_exit(4);
                const std::uint64_t done = n + 1;
                // The count is reported after the commit has returned. A number the parent has
                // read therefore stands for tables that must be there after the kill.
                if (::write(fds[1], &done, sizeof done) != sizeof done) ::_exit(5);
            }
        }
        // The delay is drawn at random and multiplied by 1 in rounds 0 to 5, by 2 in rounds 6 to
        // 11, and so on, which gives a slow machine more time for its first commit.
        const auto [status, reported] =
            testing::kill_child_after(pid, fds, std::uniform_int_distribution<int>(5000, 150000)(rng) * (1 + round / 6), tables);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

        auto db = Database::open_paged(path);
        ASSERT_TRUE(db) << db.error().display();
        auto names = catalog_table_names(db->storage->catalog);
        // The kill may fall between a commit and its report, so one table more than reported is
        // allowed. With 7 reported, 7 or 8 are right; 6 would be a lost commit.
        ASSERT_TRUE(names.size() == reported || names.size() == reported + 1)
            << names.size() << " tables, reported " << reported;
        // The names must run from t00000 without a gap, so a later table can never be present
        // while an earlier one is missing.
        for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], fmt::format("t{:05}", i));
        EXPECT_FALSE(fs::exists(wal));
        // The next child starts numbering here, including a table that was committed but not
        // reported.
        tables = names.size();
    }
    // If no child ever got as far as a commit, the rounds have proved nothing, so that counts as a
    // failure.
    EXPECT_GT(tables, 0u);
}

}  // namespace
}  // namespace quorlix
