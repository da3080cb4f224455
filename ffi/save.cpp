#include "ffi/save.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "engine/storage_ddl.h"
#include "storage/pager.h"

namespace quorlix {

namespace {

Result<void> refuse_unsavable(const Database& db) {
    // Memory may hold a change its file never got: writing memory out would make it durable.
    if (db.write_refusal) return fail(*db.write_refusal);
    if (db.txn_snapshots) return fail(Error::execution("cannot save while a transaction is open"));
    return {};
}

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

std::unexpected<Error> copy_failed(int err) {
    return fail(Error::storage(fmt::format("copy failed: {}", os_error_text(err))));
}

// Whether both paths name one file, links followed. A path that cannot be looked up names
// no file yet.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Copies the whole of `from` to `to` with `from`'s permission bits and makes the copy durable.
Result<void> copy_file(const std::string& from, const std::string& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return copy_failed(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return copy_failed(errno);
    if (!S_ISREG(st.st_mode)) return fail(Error::storage(fmt::format("copy failed: '{}' is not a regular file", from)));
    const mode_t mode = st.st_mode & 07777;
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (out.get() < 0) return copy_failed(errno);
    // The umask may have narrowed the mode given to open.
    if (::fchmod(out.get(), mode) != 0) return copy_failed(errno);

    // Each way moves on from the descriptors' own offsets, so a later one can take over
    // where an earlier one stopped.
    enum class Way { Range, Send, Plain } way = Way::Range;
    constexpr std::size_t chunk = std::size_t{1} << 30;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n = 0;
        if (way == Way::Range) {
            n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, chunk, 0);
            if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
                way = Way::Send;
                continue;
            }
        } else if (way == Way::Send) {
            n = ::sendfile(out.get(), in.get(), nullptr, chunk);
            if (n < 0 && (errno == ENOSYS || errno == EINVAL)) {
                way = Way::Plain;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(std::size_t{1} << 20);
            n = ::read(in.get(), buffer.data(), buffer.size());
            if (n > 0) {
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) return copy_failed(errno);
                    done += w;
                }
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return copy_failed(errno);
        if (n == 0) break;
    }
    // The handle goes on at the copy: its pages must be on disk before its log builds on them.
    if (::fsync(out.get()) != 0) return copy_failed(errno);
    real_vfs()->sync_dir(to);
    return {};
}

Result<void> copy_into(Database& db, const std::string& path) {
    const std::string& source = *db.path;
    // Truncating the destination would erase the source itself.
    if (same_file(source, path)) return db.save();

    auto lock = acquire_lock_file(path);
    if (!lock) return fail(std::move(lock.error()));
    Pager& pager = *db.storage->pager;
    if (auto r = pager.checkpoint(); !r) return r;
    // A log beside the destination belongs to whatever database was there before: recovery
    // would lay its pages over the copy.
    const std::string stale_log = wal_path(path);
    if (::unlink(stale_log.c_str()) != 0 && errno != ENOENT) return copy_failed(errno);
    if (auto r = copy_file(source, path); !r) return r;

    auto opened = Database::open_paged(path, std::move(*lock), pager.vfs());
    if (!opened) return fail(std::move(opened.error()));
    db = std::move(*opened);  // the old database checkpoints and releases its lock here
    return {};
}

// Gives a fresh page file the catalog of the moved tables: their rows, then every secondary
// index and merge policy, then commits it.
Result<void> write_new_catalog(Database& fresh, const NameMap<std::string>& merge_policies) {
    if (auto r = fresh.write_all_tables(); !r) return r;
    PagedStorage& storage = *fresh.storage;
    std::vector<const MemIndex*> indexes;
    indexes.reserve(fresh.mem_indexes.size());
    for (const auto& [name, index] : fresh.mem_indexes) indexes.push_back(&index);
    std::sort(indexes.begin(), indexes.end(), [](const MemIndex* a, const MemIndex* b) { return a->name < b->name; });
    for (const MemIndex* index : indexes) {
        if (!fresh.tables.contains(index->table)) continue;
        if (auto r = create_index_storage(storage, index->table, index->name, index->columns, index->unique); !r)
            return r;
    }
    for (const auto& [table, policy] : merge_policies) {
        if (!fresh.tables.contains(table)) continue;
        if (auto r = set_catalog_merge_policy(storage, table, policy); !r) return r;
    }
    return storage.pager->commit();
}

Result<void> rewrite_into(Database& db, const std::string& path, const std::shared_ptr<Vfs>& vfs) {
    // Tables of a temporary page file that no statement has brought into memory yet.
    if (db.storage) {
        if (auto r = db.load_all_tables(); !r) return r;
    }
    auto created = Database::create_paged(path, vfs);
    if (!created) return fail(std::move(created.error()));
    Database fresh = std::move(*created);
    // As for a copy: a log left beside the new name belongs to an earlier database there,
    // and an open after a crash before our first commit would lay its pages over this one.
    if (!fresh.storage->pager->wal_open()) vfs->remove(wal_path(path));
    fresh.tables = std::move(db.tables);
    db.tables.clear();
    fresh.mem_indexes = std::move(db.mem_indexes);
    db.mem_indexes.clear();

    if (auto r = write_new_catalog(fresh, db.merge_policies); !r) {
        db.tables = std::move(fresh.tables);
        fresh.tables.clear();
        db.mem_indexes = std::move(fresh.mem_indexes);
        fresh.mem_indexes.clear();
        // The half-made file goes, so that a retry under the same name can succeed; the
        // lock is still held until `fresh` is dropped.
        fresh.storage->pager->set_checkpoint_on_drop(false);
        vfs->remove(wal_path(path));
        vfs->remove(path);
        return r;
    }

    // The stored rows are numbered 1 to n; the in-memory ids and every index follow them.
    for (auto& [name, table] : fresh.tables) table.reset_rowids();
    fresh.rebuild_all_pk_indexes();
    for (auto& [name, index] : fresh.mem_indexes) fresh.rebuild_index(name);
    fresh.merge_policies = db.merge_policies;
    db = std::move(fresh);  // an in-memory database's temporary page file is removed here
    return {};
}

}  // namespace

Result<void> save_in_place(Database& db) {
    if (auto r = refuse_unsavable(db); !r) return r;
    return db.save();
}

Result<void> save_as(Database& db, const std::string& path, std::shared_ptr<Vfs> vfs) {
    if (auto r = refuse_unsavable(db); !r) return r;
    // The destination's lock, its stale log and the file itself are named as every open names
    // them, so that a handle open on the destination through another name still refuses it.
    const std::string file = resolve_path(path);
    auto saved = db.path && db.storage ? copy_into(db, file) : rewrite_into(db, file, vfs);
    if (!saved) return fail(in_callers_terms(std::move(saved.error()), file, path));
    return saved;
}

}  // namespace quorlix
