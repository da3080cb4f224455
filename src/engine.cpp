/*
 * Manages what a database owns outside its rows: the page storage, the lock on its path and, for
 * an in-memory database, a temporary page file. Creating a database at a path takes the lock
 * before the page file is touched, and closing ends the storage before the lock is released.
 * Without a path there is no storage until storage_mut first needs it; that temporary file is
 * deleted on close. A move hands all of this to one new owner and empties the old one, so cleanup
 * runs once. Row id conversion and the reloading of catalog state into memory sit alongside.
 */
#include "engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace quorlix {

// ---------------------------------------------------------------------------
// Row ids

Result<std::int64_t> rowid_from_counter(std::uint64_t counter) {
    // The last counter accepted is 9223372036854775807; one more would turn negative in the cast.
    if (counter > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(Error::storage(fmt::format("row id {} is out of range", counter)));
    return static_cast<std::int64_t>(counter);
}

Result<std::uint64_t> counter_from_rowid(std::int64_t rowid) {
    // A cast of -1 would give 18446744073709551615, a counter that rowid_from_counter refuses.
    if (rowid < 0) return fail(Error::storage(fmt::format("row id {} is out of range", rowid)));
    return static_cast<std::uint64_t>(rowid);
}

// ---------------------------------------------------------------------------
// Lock file

LockFile::~LockFile() {
    // Closing the descriptor releases the lock, while the lock file itself stays on disk. A
    // moved-from object holds -1 and closes nothing.
    if (fd_ >= 0) ::close(fd_);
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
    if (this != &o) {
        // The lock held so far is released before the other one is taken over; otherwise its
        // descriptor would leak and keep that database locked.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

std::string lock_file_path(const std::string& path) {
    // The last component gains the suffix; trailing slashes do not make an empty component.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // "data/db//" gives "data/db.lock". The loop keeps at least one character, so "/" gives
    // "/.lock".
    return path.substr(0, end) + ".lock";
}

Result<LockFile> acquire_lock_file(const std::string& path) {
    const std::string lock_path = lock_file_path(path);
    // The C call would stop at the NUL and lock a file of a shorter name.
    if (lock_path.find('\0') != std::string::npos)
        return fail(Error::storage("lock file open failed: file name contained an unexpected NUL byte"));
    int fd;
    do {
        // O_CLOEXEC keeps a program started from this process from inheriting the descriptor and
        // holding the lock after the database is closed.
        fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Error::storage(fmt::format("lock file open failed: {}", os_error_text(errno))));
    // Owned from here on, so the failing return below closes the descriptor.
    LockFile lock(fd);
    int rc;
    do {
        // LOCK_NB fails at once when the lock is held. The lock belongs to this opening of the
        // file, so a second open in the same process is refused as well.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(Error::storage(fmt::format("database '{}' is locked by another process", path)));
    return lock;
}

// ---------------------------------------------------------------------------
// Construction and teardown

bool force_nested_join_from_env(const char* value) noexcept {
    if (value == nullptr) return false;
    std::string_view v(value);
    // "1" and "true" in any letter case switch it on; "0", "yes" and an empty string leave it off.
    return v == "1" || (v.size() == 4 && ascii_iequals(v, "true"));
}

Database Database::new_() {
    Database db;
    db.sort_run_rows = DEFAULT_SORT_RUN_ROWS;
    db.detached = false;
    // Read once per database, so a later change of the environment affects only databases made
    // after it.
    db.force_nested_join = force_nested_join_from_env(std::getenv("QUORLIX_FORCE_NESTED_JOIN"));
    return db;
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept : DatabaseState(std::move(other)) { other.disown(); }

// Closes what this object holds before taking over the other's state, since the base assignment
// alone would not delete a temporary file held here. The self-check keeps an object from closing
// itself.
Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        DatabaseState::operator=(std::move(other));
        other.disown();
    }
    return *this;
}

void Database::disown() noexcept {
    // A moved-from optional stays engaged around a moved-from value; nothing in it may be
    // closed, removed or unlocked a second time.
    storage.reset();
    temp_path.reset();
    lock_fd.reset();
    path.reset();
}

// Can run more than once: everything it releases is left empty, so a repeated call finds nothing
// to do.
void Database::close() noexcept {
    if (temp_path) {
        // The file goes away with the database: copying the log into it first is wasted work.
        if (storage && storage->pager) storage->pager->set_checkpoint_on_drop(false);
        // The pager must be finished with both files before their names are removed.
        storage.reset();
        ::unlink(wal_path(*temp_path).c_str());
        ::unlink(temp_path->c_str());
        temp_path.reset();
    }
    // The pager checkpoints and closes its files here, while the lock is still held.
    storage.reset();
    lock_fd.reset();
}

// A caller that loses the race for the lock returns before it can alter a page file in use. If
// creating the storage fails, the local lock is released on return.
Result<Database> Database::create_paged(const std::string& path, std::shared_ptr<Vfs> vfs) {
    auto lock = acquire_lock_file(path);
    if (!lock) return fail(std::move(lock.error()));
    Database db = new_();
    auto storage = PagedStorage::create(std::move(vfs), path);
    if (!storage) return fail(std::move(storage.error()));
    db.storage = std::move(*storage);
    db.path = path;
    db.lock_fd = std::move(*lock);
    return db;
}

// ---------------------------------------------------------------------------
// Temporary page file of an in-memory database

namespace {

// Creates files only where nothing exists yet, never through a symbolic link, readable by
// the owner alone: the temporary directory is shared with every other user.
class PrivateVfs final : public Vfs {
public:
    explicit PrivateVfs(std::shared_ptr<Vfs> inner) : inner_(std::move(inner)) {}

    std::string debug() const override { return "PrivateVfs"; }
    Result<std::unique_ptr<VfsFile>> open(const std::string& path) override { return inner_->open(path); }
    Result<std::unique_ptr<VfsFile>> create_new(const std::string& path) override { return create(path); }
    // Even a truncating create refuses an existing file, so nothing already in the directory is
    // ever emptied.
    Result<std::unique_ptr<VfsFile>> create_truncate(const std::string& path) override { return create(path); }
    Result<std::unique_ptr<VfsFile>> open_read_only(const std::string& path) override {
        return inner_->open_read_only(path);
    }
    bool exists(const std::string& path) override { return inner_->exists(path); }
    void remove(const std::string& path) override { inner_->remove(path); }
    void sync_dir(const std::string& path) override { inner_->sync_dir(path); }

    // Files this Vfs created, so a failed setup removes its own files and nobody else's.
    const std::vector<std::string>& created() const noexcept { return created_; }

private:
    Result<std::unique_ptr<VfsFile>> create(const std::string& path) {
        if (path.find('\0') != std::string::npos)
            return fail(Error::storage(
                fmt::format("create failed for '{}': file name contained an unexpected NUL byte", path)));
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return fail(Error::storage(fmt::format("create failed for '{}': {}", path, os_error_text(errno))));
        // Recorded only after the exclusive open succeeded, so a file that was already there never
        // enters the list.
        created_.push_back(path);
        return std::make_unique<RealFile>(fd);
    }

    std::shared_ptr<Vfs> inner_;
    std::vector<std::string> created_;
};

std::string temp_page_file_path() {
    const char* dir = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, so out.back() below has a character to look at.
    std::string out = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    if (out.back() != '/') out += '/';
    uuid_t id;
    uuid_generate_random(id);
    // A UUID's text is 36 characters, plus the closing NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    out += fmt::format("quorlix-mem-{}.dvkp", text);
    return out;
}

}  // namespace

// Returns the existing storage, or creates the temporary one on first use. The pointer leads into
// this object, so it must not be kept across close() or a move.
Result<PagedStorage*> Database::storage_mut() {
    if (storage) return &*storage;
    const std::string file = temp_page_file_path();
    auto vfs = std::make_shared<PrivateVfs>(real_vfs());
    auto created = PagedStorage::create(vfs, file);
    if (!created) {
        // temp_path is not set yet, so close() would not find these files. They are removed by the
        // list and not by name, which spares a file someone else had there.
        for (const std::string& p : vfs->created()) ::unlink(p.c_str());
        return fail(std::move(created.error()));
    }
    storage = std::move(*created);
    // Marks the file as one for close() to delete; create_paged leaves this unset, so its files
    // stay.
    temp_path = file;
    return &*storage;
}

// ---------------------------------------------------------------------------
// Catalog state

void Database::reload_catalog_state() {
    if (!storage) return;
    for (const std::string& name : catalog_table_names(storage->catalog)) {
        const CatalogEntry& entry = storage->catalog.find(name)->second;
        // The catalog's merge policy replaces one already in memory, unlike the indexes below,
        // where the one in memory wins.
        if (entry.merge_policy) merge_policies.insert_or_assign(name, *entry.merge_policy);
        for (const IndexCatalogEntry& ix : entry.indexes) {
            if (mem_indexes.contains(ix.name)) continue;
            // The new index starts without entries, since no rows are read here.
            mem_indexes.emplace(ix.name, MemIndex{ix.name, name, ix.columns, ix.positions, {}, ix.unique});
        }
    }
}

}  // namespace quorlix

namespace quorlix {

Result<Database> Database::open_paged(const std::string& path, std::shared_ptr<Vfs> vfs) {
    (void)vfs;
    return fail(Error::storage(fmt::format("open of '{}' is not available yet", path)));
}

}  // namespace quorlix
