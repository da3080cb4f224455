// A Vfs for tests that passes every call to an inner Vfs (the real one by default) while it
// keeps what a power cut would leave of each file it has seen: the bytes as of the file's
// last sync, the writes and truncations since, and which file each name led to as of the
// last sync of its directory. At a chosen call the power goes out: that call and every later
// one fails (or does nothing), and `settle` then rewrites the files on disk as the cut left
// them, so that a reopen through the real file layer sees what a machine would after a
// restart.
//
//     auto vfs = std::make_shared<PowerCutVfs>();
//     vfs->cut_at(12);                       // the 12th changing call from now never happens
//     ... run statements on a database opened through `vfs`, drop it ...
//     vfs->settle(PowerCutVfs::Unsynced::Torn);
//     ... reopen with the real file layer and compare with what was acknowledged ...
//
// After a cut a file holds its synced bytes followed by some of the later writes: Lost, none
// of them; Kept, all; Torn, the first half, then the next one up to a 512-byte sector boundary
// (a file system that keeps the order of one file's writes); Reordered, all but the first (one
// that does not: a later write reached the disk, an earlier one did not, and the file's length
// covers both). Names created, removed or renamed since their directory's last sync come back
// as they were then. Files are first seen when they are opened, created or removed through this
// Vfs; what they hold then counts as synced. Changing calls (write, truncate, sync, create,
// remove, rename, link, directory sync) are counted; reads are not. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/vfs.h"

namespace quorlix::testing {

class PowerCutVfs final : public Vfs {
public:
    enum class Unsynced { Lost, Kept, Torn, Reordered };

    explicit PowerCutVfs(std::shared_ptr<Vfs> inner = real_vfs());

    // The nth changing call from now is the first that fails: the power is out from then on.
    void cut_at(std::uint64_t nth);
    // Whether the power has gone out.
    bool is_cut() const;
    // Changing calls made so far.
    std::uint64_t calls() const;
    // Each changing call made so far, in order, as "<call> <path>": "write x.pwal", "sync x",
    // "sync_dir x.pwal", "create x.pwal", "truncate x.pwal", "remove x.pwal" (the path's last
    // component), so that a test can find the number of the call it wants to cut at.
    const std::vector<std::string>& call_log() const;
    // Rewrites every file this Vfs has seen as the cut left it (see above).
    void settle(Unsynced how);

    std::string debug() const override { return "PowerCutVfs"; }
    Result<std::unique_ptr<VfsFile>> open(const std::string& path) override;
    Result<std::unique_ptr<VfsFile>> create_new(const std::string& path) override;
    Result<std::unique_ptr<VfsFile>> create_truncate(const std::string& path) override;
    Result<std::unique_ptr<VfsFile>> open_read_only(const std::string& path) override;
    bool exists(const std::string& path) override { return inner_->exists(path); }
    void remove(const std::string& path) override;
    void sync_dir(const std::string& path) override;
    Result<void> rename(const std::string& from, const std::string& to) override;
    Result<void> link(const std::string& from, const std::string& to) override;

    struct State;

private:
    Result<std::unique_ptr<VfsFile>> created(const std::string& path, Result<std::unique_ptr<VfsFile>> file,
                                             bool truncates);
    std::shared_ptr<Vfs> inner_;
    std::shared_ptr<State> state_;
};

}  // namespace quorlix::testing
