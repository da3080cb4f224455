// A Vfs for tests that passes every call to an inner Vfs (the real one by default) and makes
// chosen calls fail, so callers can be checked for what they leave behind after a failed
// write, sync, truncate, read, open, rename or link (a rename or link failure carries the
// operating system's text alone, as the real file layer gives it).
//
// Calls are counted per kind across every file opened through this Vfs (and the files keep
// reporting to it after the Vfs handle itself is dropped). Arming a failure says which call
// of a kind, counted from the moment of arming and starting at 1, fails:
//
//     auto vfs = std::make_shared<FaultVfs>();
//     vfs->fail(FaultVfs::Op::Sync, 2);        // the second sync from now fails with EIO
//     vfs->fail(FaultVfs::Op::Write, 1, true); // every write from now on fails
//     vfs->cut_write(3, 100);                  // the third write stores 100 bytes, then fails
//
// A one-shot failure disarms itself when it fires; `armed` tells whether it has yet.
// Failures carry the same messages as the real file layer ("write failed: Input/output error
// (os error 5)", "open failed for '{}': ..."). Not thread-safe.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/vfs.h"

namespace quorlix::testing {

class FaultVfs final : public Vfs {
public:
    enum class Op : int { Write, Sync, Truncate, Read, Open, Rename, Link, Count_ };

    explicit FaultVfs(std::shared_ptr<Vfs> inner = real_vfs());

    // Makes the nth call of `op` from now fail with `err`; with `persistent` that call and
    // every later one fail until `clear`.
    void fail(Op op, std::uint64_t nth = 1, bool persistent = false, int err = EIO);
    // The nth write from now stores only its first `keep` bytes, then reports failure.
    void cut_write(std::uint64_t nth, std::size_t keep, int err = EIO);
    // The nth file-layer call from now, of any kind (removals and directory syncs included),
    // kills the process with SIGKILL before it runs: for crash tests in a forked child.
    void kill_at(std::uint64_t nth);
    // Disarms everything (counts are kept).
    void clear();
    // Whether a failure armed for `op` has not fired yet.
    bool armed(Op op) const;
    // Calls of `op` made so far through this Vfs and its files.
    std::uint64_t count(Op op) const;

    std::string debug() const override { return "FaultVfs"; }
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
    Result<std::unique_ptr<VfsFile>> wrap(Result<std::unique_ptr<VfsFile>> file);
    std::shared_ptr<Vfs> inner_;
    std::shared_ptr<State> state_;
};

}  // namespace quorlix::testing
