/*
 * Keeps, beside the real files, a model of what the disk would hold after a power cut. Names lead
 * to shared Inode records, each with its synced bytes and the ordered changes since. File handles
 * and the Vfs share one State, so what a handle writes is known to `settle`. A changing call must
 * pass `State::powered` before it reaches the inner layer, and the model is updated afterwards. A
 * file sync folds changes into the synced bytes, a directory sync copies current names over the
 * synced ones, and `settle` rebuilds the files from both.
 */
#include "support/power_cut_vfs.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace quorlix::testing {

namespace {

constexpr std::size_t SECTOR = 512;

// One file as the disk knows it, whatever names lead to it.
struct Inode {
    struct Change {
        bool truncates = false;
        std::uint64_t offset = 0;  // or the new length
        std::string bytes;
    };
    std::string synced;
    // In call order. Replay must keep that order, since a later change can overwrite or cut off an
    // earlier one.
    std::vector<Change> since;
};

// Replays one change on an in-memory image. `keep_bytes` limits a write to its first bytes, for a
// torn write; a truncation ignores it and takes full effect.
void apply(std::string& content, const Inode::Change& c, std::size_t keep_bytes = SIZE_MAX) {
    if (c.truncates) {
        content.resize(c.offset, '\0');
        return;
    }
    const std::size_t n = std::min(keep_bytes, c.bytes.size());
    // Returns before the resize, so a write cut down to nothing does not lengthen the file either.
    if (n == 0) return;
    // The gap before a write past the end reads as zeros: 4 bytes at offset 10 of a 6-byte file
    // give 14 bytes, with 6 to 9 zero. Without this `replace` would throw for an offset beyond the
    // size.
    if (content.size() < c.offset + n) content.resize(c.offset + n, '\0');
    content.replace(c.offset, n, c.bytes, 0, n);
}

// Nullopt means the file could not be opened, which `see` takes as absent. An empty file gives an
// empty string and so still gets an Inode.
std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Error power_out(const char* what) { return Error::storage(fmt::format("{} failed: {}", what, os_error_text(EIO))); }

}  // namespace

struct PowerCutVfs::State {
    // Hard links share one Inode, so a write or sync through one name counts for the other too.
    std::map<std::string, std::shared_ptr<Inode>> names;         // as they are now
    std::map<std::string, std::shared_ptr<Inode>> synced_names;  // as of their directory's last sync
    // Holds paths where no file was found as well. `settle` walks this set, so it also reaches
    // names created after the last directory sync and can remove them.
    std::set<std::string> seen;
    std::uint64_t calls = 0;
    std::uint64_t cut_at = 0;  // 0: never
    bool cut = false;
    std::vector<std::string> log;

    // Counts a changing call; false when the power is out for it.
    bool powered(const char* call, const std::string& path) {
        // Calls after the cut are neither counted nor logged, so the log ends with the call that
        // failed first.
        if (cut) return false;
        ++calls;
        const auto slash = path.rfind('/');
        log.push_back(std::string(call) + " " + (slash == std::string::npos ? path : path.substr(slash + 1)));
        // The call that reaches the limit is counted and logged but refused: with `cut_at` 12, 11
        // calls go through and the 12th does not.
        if (cut_at != 0 && calls >= cut_at) cut = true;
        return !cut;
    }

    // A path met for the first time: what lies there counts as synced, name and bytes.
    void see(const std::string& path) {
        // Runs once for a path, because a second look would take unsynced bytes for synced ones.
        // For the same reason callers run it before the inner call that may change the disk.
        if (!seen.insert(path).second) return;
        if (auto bytes = read_whole(path)) {
            auto inode = std::make_shared<Inode>();
            inode->synced = std::move(*bytes);
            // Both maps hold the same Inode, so changes recorded through the current name are
            // found by `settle` through the synced one.
            names[path] = inode;
            synced_names[path] = inode;
        }
    }
};

namespace {

// Forwards to the inner file and records changes on the Inode. It holds the Inode itself instead
// of looking up the path, so writes after a rename or remove still reach the right record. A null
// Inode, as for read-only handles, means nothing is recorded.
class PowerCutFile final : public VfsFile {
public:
    PowerCutFile(std::unique_ptr<VfsFile> inner, std::shared_ptr<PowerCutVfs::State> state, std::shared_ptr<Inode> inode,
                 std::string path)
        : inner_(std::move(inner)), state_(std::move(state)), inode_(std::move(inode)), path_(std::move(path)) {}

    std::string debug() const override { return "PowerCutFile(" + inner_->debug() + ")"; }

    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        return inner_->read_at(offset, buf);
    }

    Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        const std::span<const std::uint8_t> parts[] = {bytes};
        return write_gather_at(offset, parts);
    }

    Result<void> write_gather_at(std::uint64_t offset,
                                 std::span<const std::span<const std::uint8_t>> parts) override {
        if (!state_->powered("write", path_)) return fail(power_out("write"));
        // The parts are joined into one change, so a gathered write is torn or lost as a single
        // write, whatever its part borders.
        Inode::Change c{false, offset, {}};
        for (const auto& p : parts) c.bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
        auto r = inner_->write_gather_at(offset, parts);
        // A failed write may have stored any part of its bytes; the disk may have all of them.
        if (inode_) inode_->since.push_back(std::move(c));
        return r;
    }

    Result<void> truncate(std::uint64_t len) override {
        if (!state_->powered("truncate", path_)) return fail(power_out("truncate"));
        auto r = inner_->truncate(len);
        // Recorded only on success, unlike a write: a failed truncation is taken to have left the
        // length alone.
        if (r && inode_) inode_->since.push_back(Inode::Change{true, len, {}});
        return r;
    }

    Result<std::uint64_t> len() override { return inner_->len(); }

    Result<void> sync(bool single_attempt) override {
        if (!state_->powered("sync", path_)) return fail(power_out("fsync"));
        auto r = inner_->sync(single_attempt);
        // After a failed sync the changes stay pending, so `settle` may still lose them. The Inode
        // is shared, so a successful one also covers writes made through other handles of the
        // file.
        if (r && inode_) {
            for (const Inode::Change& c : inode_->since) apply(inode_->synced, c);
            inode_->since.clear();
        }
        return r;
    }

private:
    std::unique_ptr<VfsFile> inner_;
    std::shared_ptr<PowerCutVfs::State> state_;
    std::shared_ptr<Inode> inode_;
    std::string path_;
};

}  // namespace

PowerCutVfs::PowerCutVfs(std::shared_ptr<Vfs> inner) : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

// Stored as an absolute count: after 30 calls, `cut_at(12)` stores 42.
void PowerCutVfs::cut_at(std::uint64_t nth) { state_->cut_at = state_->calls + nth; }

bool PowerCutVfs::is_cut() const { return state_->cut; }

std::uint64_t PowerCutVfs::calls() const { return state_->calls; }

const std::vector<std::string>& PowerCutVfs::call_log() const { return state_->log; }

Result<std::unique_ptr<VfsFile>> PowerCutVfs::open(const std::string& path) {
    state_->see(path);
    auto file = inner_->open(path);
    if (!file) return file;
    auto it = state_->names.find(path);
    // Opening is not a changing call, so `powered` is not asked and files can still be opened
    // after the cut.
    std::shared_ptr<Inode> inode = it != state_->names.end() ? it->second : nullptr;
    return std::unique_ptr<VfsFile>(std::make_unique<PowerCutFile>(std::move(*file), state_, std::move(inode), path));
}

Result<std::unique_ptr<VfsFile>> PowerCutVfs::open_read_only(const std::string& path) {
    state_->see(path);
    auto file = inner_->open_read_only(path);
    if (!file) return file;
    return std::unique_ptr<VfsFile>(std::make_unique<PowerCutFile>(std::move(*file), state_, nullptr, path));
}

Result<std::unique_ptr<VfsFile>> PowerCutVfs::created(const std::string& path, Result<std::unique_ptr<VfsFile>> file,
                                                      bool truncates) {
    if (!file) return file;
    auto& inode = state_->names[path];
    // Truncating a known file keeps its Inode and records a new length of 0, so the synced bytes
    // can come back after a cut. A new file enters `names` alone; until its directory is synced,
    // `settle` removes it.
    if (inode && truncates) {
        inode->since.push_back(Inode::Change{true, 0, {}});
    } else if (!inode) {
        inode = std::make_shared<Inode>();
    }
    return std::unique_ptr<VfsFile>(std::make_unique<PowerCutFile>(std::move(*file), state_, inode, path));
}

Result<std::unique_ptr<VfsFile>> PowerCutVfs::create_new(const std::string& path) {
    state_->see(path);
    if (!state_->powered("create", path))
        return fail(Error::storage(fmt::format("create failed for '{}': {}", path, os_error_text(EIO))));
    return created(path, inner_->create_new(path), false);
}

Result<std::unique_ptr<VfsFile>> PowerCutVfs::create_truncate(const std::string& path) {
    state_->see(path);
    if (!state_->powered("create", path))
        return fail(Error::storage(fmt::format("create failed for '{}': {}", path, os_error_text(EIO))));
    return created(path, inner_->create_truncate(path), true);
}

void PowerCutVfs::remove(const std::string& path) {
    state_->see(path);
    if (!state_->powered("remove", path)) return;
    inner_->remove(path);
    // The inner call returns nothing, so success is judged by whether the path is still there.
    // `synced_names` keeps its entry, which lets `settle` bring the file back until the directory
    // is synced.
    if (!inner_->exists(path)) state_->names.erase(path);
}

void PowerCutVfs::sync_dir(const std::string& path) {
    if (!state_->powered("sync_dir", path)) return;
    inner_->sync_dir(path);
    // `path` is an entry, and its parent is the directory that is synced. Other seen names in that
    // directory therefore become durable as well, removals included.
    const auto dir = parent_dir(path);
    for (const std::string& p : state_->seen) {
        if (parent_dir(p) != dir) continue;
        auto now = state_->names.find(p);
        if (now == state_->names.end()) state_->synced_names.erase(p);
        else state_->synced_names[p] = now->second;
    }
}

Result<void> PowerCutVfs::rename(const std::string& from, const std::string& to) {
    state_->see(from);
    // Looking at the target first keeps the synced bytes of a file that the rename replaces.
    state_->see(to);
    if (!state_->powered("rename", from)) return fail(Error::storage(os_error_text(EIO)));
    auto r = inner_->rename(from, to);
    if (r) {
        // Only the current names move. Until a directory sync, `settle` still finds the file under
        // `from` and whatever `to` held before.
        auto inode = state_->names[from];
        state_->names.erase(from);
        state_->names[to] = std::move(inode);
    }
    return r;
}

Result<void> PowerCutVfs::link(const std::string& from, const std::string& to) {
    state_->see(from);
    state_->see(to);
    if (!state_->powered("link", from)) return fail(Error::storage(os_error_text(EIO)));
    auto r = inner_->link(from, to);
    if (r) state_->names[to] = state_->names[from];
    return r;
}

void PowerCutVfs::settle(Unsynced how) {
    state_->cut = true;
    for (const std::string& path : state_->seen) {
        auto it = state_->synced_names.find(path);
        // A name its directory never synced vanishes even if the file's bytes were synced. The
        // removal goes straight to the inner Vfs, as `powered` would refuse it now.
        if (it == state_->synced_names.end() || !it->second) {
            inner_->remove(path);
            continue;
        }
        const Inode& inode = *it->second;
        // Lost has no branch below: the untouched copy of the synced bytes is its result.
        std::string content = inode.synced;
        const std::size_t n = inode.since.size();
        if (how == Unsynced::Kept) {
            for (const Inode::Change& c : inode.since) apply(content, c);
        } else if (how == Unsynced::Reordered && n > 0) {
            // The first write never reached the disk, but the length its successors gave the
            // file did: what it would have covered reads as zeros (or as it was before).
            for (std::size_t i = 1; i < n; ++i) apply(content, inode.since[i]);
            if (const Inode::Change& lost = inode.since[0]; !lost.truncates && content.size() < lost.offset)
                content.resize(lost.offset, '\0');
        } else if (how == Unsynced::Torn && n > 0) {
            // Of 5 changes, 2 land whole, the third is torn and the last two are lost. A single
            // change is itself the torn one.
            const std::size_t whole = n / 2;
            for (std::size_t i = 0; i < whole; ++i) apply(content, inode.since[i]);
            // The next write reaches the disk up to the sector boundary nearest below its middle.
            const Inode::Change& torn = inode.since[whole];
            // For 4096 bytes at offset 100 the middle is 2148, rounded down to 2048, so the first
            // 1948 bytes land. For 40 bytes at offset 1000 the boundary is 512, before the write
            // begins, so none do.
            const std::uint64_t boundary = (torn.offset + torn.bytes.size() / 2) / SECTOR * SECTOR;
            apply(content, torn, boundary > torn.offset ? boundary - torn.offset : 0);
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
}

}  // namespace quorlix::testing
