#include "engine/database_open.h"

#include <cstring>

#include <fmt/format.h>

#include "engine/bulk_writes.h"
#include "engine/legacy.h"
#include "engine/storage_ddl.h"

namespace quorlix {

namespace {

bool starts_with(const Bytes& bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// The operating system's part of a file-layer message ("open failed for 'x': {}",
// "read failed: {}"), so that our own lead names the failed step once.
std::string os_text(const Error& e, const std::string& path) {
    std::string_view m = e.message;
    for (const std::string& lead : {fmt::format("open failed for '{}': ", path), std::string("read failed: "),
                                    std::string("stat failed: ")}) {
        if (m.starts_with(lead)) {
            m.remove_prefix(lead.size());
            break;
        }
    }
    return std::string(m);
}

// The first four bytes of a file, zeros where it is shorter or cannot be read.
std::array<std::uint8_t, 4> leading_bytes(VfsFile& file) {
    std::array<std::uint8_t, 4> head{};
    auto len = file.len();
    if (!len) return head;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*len, head.size()));
    if (!file.read_at(0, std::span(head.data(), n))) head.fill(0);
    return head;
}

// x.bak gets the old file's bytes without x ever going away: a second name where the file
// system allows it, else a synced copy.
Result<void> make_backup(Vfs& vfs, const std::string& path, const std::string& backup) {
    vfs.remove(backup);
    if (vfs.link(path, backup)) return {};
    auto bytes = read_whole_file(vfs, path);
    if (!bytes) return fail(Error::storage(fmt::format("backup failed: {}", os_text(bytes.error(), path))));
    auto file = vfs.create_truncate(backup);
    if (!file) return fail(Error::storage(fmt::format("backup failed: {}", file.error().message)));
    if (auto r = (*file)->write_at(0, *bytes); !r)
        return fail(Error::storage(fmt::format("backup failed: {}", r.error().message)));
    if (auto r = (*file)->sync(false); !r)
        return fail(Error::storage(fmt::format("backup failed: {}", r.error().message)));
    return {};
}

// Moves the tables of an older-format database into a new page file built beside the path,
// then puts that file in its place. The path holds a database at every moment: the old file
// until the rename, the new one after it.
Result<Database> migrate(Database old, const std::string& path, LockFile lock, const std::shared_ptr<Vfs>& vfs) {
    const std::string temp = sibling_path(path, "migrate");
    vfs->remove(temp);
    auto created = Database::create_paged(temp, vfs);
    if (!created) return fail(std::move(created.error()));
    Database db = std::move(*created);
    db.tables = std::move(old.tables);
    old.tables.clear();

    if (auto r = db.write_all_tables(); !r) return fail(std::move(r.error()));
    Pager& pager = *db.storage->pager;
    if (auto r = pager.commit(); !r) return fail(std::move(r.error()));
    if (auto r = pager.checkpoint(); !r) return fail(std::move(r.error()));

    if (auto r = make_backup(*vfs, path, sibling_path(path, "bak")); !r) return fail(std::move(r.error()));
    // A page log beside an older-format file belongs to some earlier page file at this path;
    // recovery would copy its pages into the new one.
    const std::string stale_log = wal_path(path);
    vfs->remove(stale_log);
    if (vfs->exists(stale_log))
        return fail(Error::storage(fmt::format("migrate failed: stale page log '{}' could not be removed", stale_log)));
    vfs->sync_dir(path);
    if (auto r = vfs->rename(temp, path); !r)
        return fail(Error::storage(fmt::format("migrate rename failed: {}", r.error().message)));
    vfs->sync_dir(path);

    db.path = path;
    pager.set_path(path);
    db.lock_fd = std::move(lock);  // closes the lock of the temporary name
    db.rebuild_all_pk_indexes();
    return db;
}

}  // namespace

Result<Database> Database::open(const std::string& path, std::shared_ptr<Vfs> vfs) {
    const std::string file = resolve_path(path);
    auto opened = open_file(file, vfs);
    if (!opened) return fail(in_callers_terms(std::move(opened.error()), file, path));
    return opened;
}

Result<Database> Database::open_file(const std::string& path, const std::shared_ptr<Vfs>& vfs) {
    if (!vfs->exists(path)) return create_paged_file(path, vfs);
    std::array<std::uint8_t, 4> head;
    {
        auto file = vfs->open_read_only(path);
        if (!file) return fail(Error::storage(fmt::format("open failed: {}", os_text(file.error(), path))));
        head = leading_bytes(**file);
    }
    auto lock = acquire_lock_file(path);
    if (!lock) return fail(std::move(lock.error()));
    if (std::memcmp(head.data(), "DVKP", 4) == 0) return open_paged_file(path, std::move(*lock), vfs);

    const std::string wal = sibling_path(path, "wal");
    std::optional<Bytes> wal_bytes;
    if (vfs->exists(wal)) {
        if (auto b = read_whole_file(*vfs, wal)) wal_bytes = std::move(*b);
    }
    vfs->remove(sibling_path(path, "tmpwal"));

    // A complete snapshot under the log's name was written by an earlier writer that stopped
    // before its rename: it is newer than the file at the path.
    if (wal_bytes && wal_bytes->size() > 3 && starts_with(*wal_bytes, "DVKD")) {
        if (read_legacy_database(*wal_bytes)) {
            if (auto r = vfs->rename(wal, path); !r)
                return fail(Error::storage(fmt::format("snapshot rename failed: {}", r.error().message)));
            vfs->sync_dir(path);
        } else {
            vfs->remove(wal);
        }
    }

    auto file = read_whole_file(*vfs, path);
    if (!file) return fail(Error::storage(fmt::format("read failed: {}", os_text(file.error(), path))));
    auto old = read_legacy_database(*file);
    if (!old) return fail(std::move(old.error()));
    old->path = path;

    if (wal_bytes) {
        if (wal_bytes->size() < 4 || !(starts_with(*wal_bytes, "DVKD") || starts_with(*wal_bytes, "DVKW"))) {
            vfs->remove(wal);
        } else if (starts_with(*wal_bytes, "DVKW")) {
            if (replay_legacy_log(*old, *wal_bytes, *file)) {
                // The snapshot writer removes the folded log once the new snapshot is in place.
                // Tables too many for a snapshot's directory go straight into the page file;
                // the log then stays beside the backup it continues.
                if (legacy_header_len(*old) <= LEGACY_PAGE_SIZE) {
                    if (auto r = write_legacy_snapshot(*old, path, vfs); !r) return fail(std::move(r.error()));
                }
            } else {
                vfs->remove(wal);
            }
        }
    }
    file->clear();
    file->shrink_to_fit();
    wal_bytes.reset();
    // Row ids and primary-key indexes are built once, on the migrated database: the old
    // one only hands its tables over.
    return migrate(std::move(*old), path, std::move(*lock), vfs);
}

Result<void> Database::write_all_tables() {
    auto st = storage_mut();
    if (!st) return fail(std::move(st.error()));
    PagedStorage& s = **st;
    for (const auto& [name, table] : tables) {
        if (s.catalog.contains(name)) {
            if (auto r = update_catalog_columns(s, name, table.columns); !r) return r;
        } else {
            if (auto r = create_table_storage(s, name, table.columns); !r) return r;
        }
        if (auto r = rewrite_table_rows(s, name, table.rows); !r) return r;
    }
    return {};
}

Result<void> Database::load_all_tables() {
    auto st = storage_mut();
    if (!st) return fail(std::move(st.error()));
    for (const std::string& name : catalog_table_names((*st)->catalog)) {
        if (auto r = ensure_table_loaded(name); !r) return r;
    }
    return {};
}

Result<void> Database::save() {
    if (storage) return storage->pager->commit();
    if (!path) return {};
    return write_legacy_snapshot(*this, *path);
}

}  // namespace quorlix
