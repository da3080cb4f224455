#include "engine/database.h"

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
    if (counter > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(Error::storage(fmt::format("row id {} is out of range", counter)));
    return static_cast<std::int64_t>(counter);
}

Result<std::uint64_t> counter_from_rowid(std::int64_t rowid) {
    if (rowid < 0) return fail(Error::storage(fmt::format("row id {} is out of range", rowid)));
    return static_cast<std::uint64_t>(rowid);
}

// ---------------------------------------------------------------------------
// Lock file

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

std::string lock_file_path(const std::string& path) {
    // The last component gains the suffix; trailing slashes do not make an empty component.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    return path.substr(0, end) + ".lock";
}

Result<LockFile> acquire_lock_file(const std::string& path) {
    const std::string lock_path = lock_file_path(path);
    if (lock_path.find('\0') != std::string::npos)
        return fail(Error::storage("lock file open failed: file name contained an unexpected NUL byte"));
    int fd;
    do {
        fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Error::storage(fmt::format("lock file open failed: {}", os_error_text(errno))));
    LockFile lock(fd);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(Error::storage(fmt::format("database '{}' is locked by another process", path)));
    return lock;
}

Error in_callers_terms(Error e, const std::string& file, const std::string& given) {
    if (file == given || file.empty()) return e;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = e.message.find(file, from)) != std::string::npos; from = at + file.size()) {
        out.append(e.message, from, at - from);
        out += given;
    }
    if (from == 0) return e;
    out.append(e.message, from);
    e.message = std::move(out);
    return e;
}

namespace {

Result<Database> in_callers_terms(Result<Database> opened, const std::string& file, const std::string& given) {
    if (!opened) return fail(in_callers_terms(std::move(opened.error()), file, given));
    return opened;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and teardown

bool force_nested_join_from_env(const char* value) noexcept {
    if (value == nullptr) return false;
    std::string_view v(value);
    return v == "1" || (v.size() == 4 && ascii_iequals(v, "true"));
}

EnvSettings EnvSettings::read() {
    EnvSettings env;
    env.force_nested_join = force_nested_join_from_env(std::getenv("QUORLIX_FORCE_NESTED_JOIN"));
    if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') env.temp_dir = dir;
    return env;
}

Database Database::new_() { return new_(EnvSettings::read()); }

Database Database::new_(const EnvSettings& env) {
    Database db;
    db.sort_run_rows = DEFAULT_SORT_RUN_ROWS;
    db.detached = false;
    db.force_nested_join = env.force_nested_join;
    db.temp_dir = env.temp_dir;
    return db;
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept : DatabaseState(std::move(other)) { other.disown(); }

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
    txn_snapshots.reset();
}

void Database::close() noexcept {
    // An open transaction is rolled back first: closing must not make its changes durable.
    if (txn_snapshots) (void)rollback_transaction();
    if (temp_path) {
        // The file goes away with the database: copying the log into it first is wasted work.
        if (storage && storage->pager) storage->pager->set_checkpoint_on_drop(false);
        storage.reset();
        ::unlink(wal_path(*temp_path).c_str());
        ::unlink(temp_path->c_str());
        temp_path.reset();
    }
    // The pager checkpoints and closes its files here, while the lock is still held.
    storage.reset();
    lock_fd.reset();
}

namespace {

// Where a new page file is made before it appears at its path.
std::string creation_path(const std::string& path) { return path + ".creating"; }

}  // namespace

Result<Database> Database::create_paged(const std::string& path, std::shared_ptr<Vfs> vfs) {
    const std::string file = resolve_path(path);
    return in_callers_terms(create_paged_file(file, vfs), file, path);
}

Result<Database> Database::create_paged_file(const std::string& path, const std::shared_ptr<Vfs>& vfs) {
    auto lock = acquire_lock_file(path);
    if (!lock) return fail(std::move(lock.error()));
    Database db = new_();
    auto exists_error = [&]() {
        return Error::storage(fmt::format("create failed for '{}': {}", path, os_error_text(EEXIST)));
    };
    // The page file is made under a name of its own and appears at the path only whole: its
    // log first, then the file itself. A kill at any point leaves either nothing at the path
    // (a later open creates the database afresh) or a file that opens. Under the lock nobody
    // else makes these files, so what lies under the temporary names is a killed create's
    // (at worst a second name of a page file that did reach its path).
    const std::string temp = creation_path(path);
    const std::string temp_wal = wal_path(temp);
    if (vfs->exists(temp_wal)) vfs->remove(temp_wal);
    if (vfs->exists(temp)) vfs->remove(temp);
    if (vfs->exists(path)) return fail(exists_error());
    // A log without its page file belongs to no database.
    if (vfs->exists(wal_path(path))) vfs->remove(wal_path(path));
    auto storage = PagedStorage::create(vfs, temp);
    auto give_up = [&](Error e) -> Result<Database> {
        if (storage && storage->pager) storage->pager->set_checkpoint_on_drop(false);
        storage = fail(Error::storage("abandoned"));
        vfs->remove(temp_wal);
        vfs->remove(temp);
        return fail(std::move(e));
    };
    if (!storage) return give_up(std::move(storage.error()));
    if (auto r = vfs->rename(temp_wal, wal_path(path)); !r)
        return give_up(Error::storage(fmt::format("create failed for '{}': {}", wal_path(path), r.error().message)));
    // A link, unlike a rename, never replaces a file that appeared at the path meanwhile; a
    // file system without links gets the rename (the lock keeps other creators away).
    if (auto linked = vfs->link(temp, path); linked) {
        vfs->remove(temp);
    } else if (linked.error().message == os_error_text(EEXIST)) {
        vfs->remove(wal_path(path));
        return give_up(exists_error());
    } else if (auto moved = vfs->rename(temp, path); !moved) {
        vfs->remove(wal_path(path));
        return give_up(Error::storage(fmt::format("create failed for '{}': {}", path, moved.error().message)));
    }
    vfs->sync_dir(path);
    storage->pager->set_path(path);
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
        created_.push_back(path);
        return std::make_unique<RealFile>(fd);
    }

    std::shared_ptr<Vfs> inner_;
    std::vector<std::string> created_;
};

std::string temp_page_file_path(const std::string& dir) {
    std::string out = dir.empty() ? "/tmp" : dir;
    if (out.back() != '/') out += '/';
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    out += fmt::format("quorlix-mem-{}.dvkp", text);
    return out;
}

}  // namespace

Result<PagedStorage*> Database::storage_mut() {
    if (storage) return &*storage;
    const std::string file = temp_page_file_path(temp_dir);
    auto vfs = std::make_shared<PrivateVfs>(real_vfs());
    auto created = PagedStorage::create(vfs, file);
    if (!created) {
        for (const std::string& p : vfs->created()) ::unlink(p.c_str());
        return fail(std::move(created.error()));
    }
    storage = std::move(*created);
    temp_path = file;
    return &*storage;
}

// ---------------------------------------------------------------------------
// Catalog state

void Database::reload_catalog_state() {
    if (!storage) return;
    for (const std::string& name : catalog_table_names(storage->catalog)) {
        const CatalogEntry& entry = storage->catalog.find(name)->second;
        if (entry.merge_policy) merge_policies.insert_or_assign(name, *entry.merge_policy);
        for (const IndexCatalogEntry& ix : entry.indexes) {
            if (mem_indexes.contains(ix.name)) continue;
            mem_indexes.emplace(ix.name, MemIndex{ix.name, name, ix.columns, ix.positions, {}, ix.unique, {}, {}});
        }
    }
}

}  // namespace quorlix

// ---------------------------------------------------------------------------
// Opening a page file

namespace quorlix {

namespace {

std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The header fields as read from page 0 of the file or from a committed log image.
struct HeaderFields {
    std::uint16_t version = 1;
    std::uint32_t page_size = PAGE_SIZE;
    std::uint64_t page_count = 1;
    std::uint64_t free_list_head = 0;
    std::uint64_t catalog_root = 0;
};

HeaderFields header_fields(const PageImage& img) {
    HeaderFields h;
    h.version = static_cast<std::uint16_t>(le(img.data() + 4, 2));
    h.page_size = static_cast<std::uint32_t>(le(img.data() + 6, 4));
    h.page_count = le(img.data() + 10, 8);
    h.free_list_head = le(img.data() + 18, 8);
    h.catalog_root = le(img.data() + 26, 8);
    return h;
}

Result<void> check_version_and_size(const HeaderFields& h) {
    if (h.version != 1 && h.version != 2)
        return fail(Error::storage(fmt::format("unsupported page file version: {}", h.version)));
    if (h.page_size != PAGE_SIZE) return fail(Error::storage(fmt::format("unsupported page size: {}", h.page_size)));
    return {};
}

// The numbers a checkpoint trusts to size and fill the file: out of range, they would cut
// the file short or send page reads past its end.
Result<void> check_header_ranges(const HeaderFields& h, std::string_view where) {
    if (h.page_count == 0 || h.page_count > MAX_PAGE_COUNT)
        return fail(Error::storage(fmt::format("invalid {}: page count {} out of range", where, h.page_count)));
    if (h.catalog_root >= h.page_count)
        return fail(Error::storage(fmt::format("invalid {}: catalog root {} lies beyond the page count {}", where,
                                               h.catalog_root, h.page_count)));
    if (h.free_list_head >= h.page_count)
        return fail(Error::storage(fmt::format("invalid {}: free-list head {} lies beyond the page count {}", where,
                                               h.free_list_head, h.page_count)));
    return {};
}

// What the walk over the log found. Nothing has been written when it returns.
struct LogScan {
    enum class Action { Nothing, Remove, Recover };
    Action action = Action::Nothing;
    std::unique_ptr<VfsFile> log;
    std::uint64_t len = 0;
    Pager::PageIndex committed;
    std::uint64_t end = 0;                  // end of the last commit frame
    std::optional<HeaderFields> header;     // page 0 of the last commit
};

// Frames read per call while walking the log.
constexpr std::uint64_t WALK_BATCH_FRAMES = 64;

Result<LogScan> scan_log(Vfs& vfs, const std::string& wp) {
    LogScan scan;
    if (!vfs.exists(wp)) return scan;
    auto opened = vfs.open(wp);
    if (!opened) return fail(std::move(opened.error()));
    scan.log = std::move(*opened);
    auto len = scan.log->len();
    if (!len) return fail(std::move(len.error()));
    scan.len = *len;
    if (scan.len < WAL_HEADER_SIZE) {
        scan.action = LogScan::Action::Remove;
        return scan;
    }
    std::uint8_t head[WAL_HEADER_SIZE];
    if (auto r = scan.log->read_at(0, head); !r) return fail(std::move(r.error()));
    if (std::memcmp(head, "DWAL", 4) != 0 || le(head + 4, 2) != 1 || le(head + 6, 4) != PAGE_SIZE)
        return fail(Error::storage(
            fmt::format("invalid WAL header in '{}'; refusing to open possibly stale data", wp)));

    // One sequential pass, a batch of whole frames per read; a torn tail is never read.
    const std::uint64_t frames = (scan.len - WAL_HEADER_SIZE) / WAL_FRAME_SIZE;
    Pager::PageIndex since_commit;
    std::vector<std::uint8_t> buf;
    bool stopped = false;
    for (std::uint64_t first = 0; first < frames && !stopped; first += WALK_BATCH_FRAMES) {
        const std::uint64_t count = std::min(WALK_BATCH_FRAMES, frames - first);
        const std::uint64_t base = WAL_HEADER_SIZE + first * WAL_FRAME_SIZE;
        buf.resize(count * WAL_FRAME_SIZE);
        if (auto r = scan.log->read_at(base, buf); !r) return fail(std::move(r.error()));
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t* frame = buf.data() + i * WAL_FRAME_SIZE;
            const std::uint64_t s = base + i * WAL_FRAME_SIZE;
            const std::uint64_t n = le(frame, 8);
            const std::uint8_t flag = frame[8];
            std::span<const std::uint8_t, PAGE_SIZE> image(frame + WAL_FRAME_HEADER_SIZE, PAGE_SIZE);
            auto digest = wal_frame_digest(n, flag, image);
            if (!digest) return fail(std::move(digest.error()));
            if (std::memcmp(digest->data(), frame + 9, digest->size()) != 0) {
                if (scan.committed.empty())
                    return fail(Error::storage(
                        fmt::format("WAL checksum mismatch before any recoverable commit in '{}'", wp)));
                stopped = true;
                break;
            }
            since_commit.insert_or_assign(n, s + WAL_FRAME_HEADER_SIZE);
            if (flag & 1) {
                for (const auto& [page, off] : since_commit) scan.committed.insert_or_assign(page, off);
                since_commit.clear();
                scan.end = s + WAL_FRAME_SIZE;
            }
        }
    }
    if (scan.committed.empty()) {
        scan.action = LogScan::Action::Remove;
        return scan;
    }
    scan.action = LogScan::Action::Recover;
    if (auto it = scan.committed.find(0); it != scan.committed.end()) {
        auto img = read_wal_page(*scan.log, it->second);
        if (!img) return fail(std::move(img.error()));
        // A committed header that is not one would be copied over page 0 by the checkpoint.
        if (std::memcmp(img->data(), "DVKP", 4) != 0)
            return fail(Error::storage(fmt::format("invalid header page in WAL '{}'", wp)));
        scan.header = header_fields(*img);
    }
    return scan;
}

}  // namespace

Result<Database> Database::open_paged(const std::string& path, std::shared_ptr<Vfs> vfs) {
    const std::string file = resolve_path(path);
    auto lock = acquire_lock_file(file);
    if (!lock) return fail(in_callers_terms(std::move(lock.error()), file, path));
    return in_callers_terms(open_paged_file(file, std::move(*lock), vfs), file, path);
}

Result<Database> Database::open_paged(const std::string& path, LockFile held, std::shared_ptr<Vfs> vfs) {
    const std::string file = resolve_path(path);
    return in_callers_terms(open_paged_file(file, std::move(held), vfs), file, path);
}

Result<Database> Database::open_paged_file(const std::string& path, LockFile held, const std::shared_ptr<Vfs>& vfs) {
    std::optional<LockFile> lock(std::move(held));
    Database db = new_();

    auto file = vfs->open(path);
    if (!file) return fail(std::move(file.error()));
    auto file_len = (*file)->len();
    if (!file_len) return fail(std::move(file_len.error()));

    // The file's own header. Version and page size are refused at once; a damaged header
    // is refused only when no committed header in the log replaces it.
    HeaderFields header;
    bool header_valid = false;
    std::optional<Error> header_damage;
    if (*file_len >= PAGE_SIZE) {
        PageImage img;
        if ((*file)->read_at(0, img) && std::memcmp(img.data(), "DVKP", 4) == 0) {
            HeaderFields h = header_fields(img);
            if (auto r = check_version_and_size(h); !r) return fail(std::move(r.error()));
            if (h.page_count != 0) {
                if (h.version >= 2) {
                    if (auto r = verify_page_checksum(img); !r)
                        header_damage = Error::storage(fmt::format("page file header is damaged: {}", r.error().message));
                }
                if (!header_damage) {
                    if (auto r = check_header_ranges(h, "page file header"); !r) header_damage = std::move(r.error());
                }
                header = h;
                header_valid = !header_damage;
            }
        }
    }

    // Read the whole committed part of the log before anything is written, so that a
    // refusal leaves both files exactly as they were.
    const std::string wp = wal_path(path);
    auto scan = scan_log(*vfs, wp);
    if (!scan) return fail(std::move(scan.error()));
    if (scan->header) {
        if (auto r = check_version_and_size(*scan->header); !r) return fail(std::move(r.error()));
        if (auto r = check_header_ranges(*scan->header, "header page in WAL"); !r) return fail(std::move(r.error()));
        header = *scan->header;
        header_valid = true;
    }
    if (!header_valid) {
        if (header_damage) return fail(std::move(*header_damage));
        return fail(Error::storage("not a DVKP page file"));
    }
    if (scan->action == LogScan::Action::Recover) {
        for (const auto& [n, off] : scan->committed)
            if (n >= header.page_count)
                return fail(Error::storage(fmt::format("WAL page {} lies beyond the page count {} in '{}'", n,
                                                       header.page_count, wp)));
    }
    // Refused now, before any write is accepted, rather than by the first checkpoint.
    if (auto r = check_page_file_length(header.page_count, *file_len, scan->action == LogScan::Action::Recover); !r)
        return fail(std::move(r.error()));

    HeaderPage hp;
    hp.version = header.version;
    hp.page_size = header.page_size;
    hp.page_count = header.page_count;
    hp.free_list_head = header.free_list_head;
    hp.catalog_root = header.catalog_root;
    // No checkpoint at close until the catalog has been read: a failure before then must
    // leave the files as recovery left them.
    auto pager = std::make_unique<Pager>(vfs, path, std::move(*file), hp, header.version >= 2);

    switch (scan->action) {
        case LogScan::Action::Nothing: break;
        case LogScan::Action::Remove:
            scan->log.reset();
            vfs->remove(wp);
            break;
        case LogScan::Action::Recover:
            if (scan->len != scan->end) {
                if (auto r = scan->log->truncate(scan->end); !r) return fail(std::move(r.error()));
            }
            pager->adopt_wal(std::move(scan->log), std::move(scan->committed), scan->end);
            if (auto r = pager->checkpoint(); !r) return fail(std::move(r.error()));
            break;
    }

    pager->set_checkpoint_on_drop(true);
    PagedStorage storage{std::move(pager), {}};
    auto catalog = read_catalog(*storage.pager);
    if (!catalog) return fail(std::move(catalog.error()));
    // Before any statement can free or allocate a page through a catalog that would let it
    // reach a live tree.
    if (auto r = check_catalog_roots(*storage.pager, *catalog); !r) return fail(std::move(r.error()));
    storage.catalog = std::move(*catalog);

    db.storage = std::move(storage);
    db.path = path;
    db.reload_catalog_state();
    db.lock_fd = std::move(*lock);
    return db;
}

}  // namespace quorlix
