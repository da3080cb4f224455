// The file layer: the seam through which every page, log and snapshot file is reached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "value/types.h"

namespace quorlix {

// One open file addressed by absolute offsets. Owned by one holder, used by one thread at a time.
class VfsFile {
public:
    virtual ~VfsFile() = default;
    virtual std::string debug() const = 0;
    // Fills the whole buffer from the offset; a short file is a failure.
    virtual Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
    // Writes every byte at the offset.
    virtual Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    // Writes several buffers back to back from the offset (one system call where it can).
    virtual Result<void> write_gather_at(std::uint64_t offset,
                                         std::span<const std::span<const std::uint8_t>> parts);
    virtual Result<void> truncate(std::uint64_t len) = 0;
    virtual Result<std::uint64_t> len() = 0;
    virtual Result<void> sync(bool single_attempt) = 0;
    // Whether the file was removed while open: no name in the file system leads to it any
    // more. False when that cannot be told.
    virtual bool unlinked() { return false; }
};

// The file system. Stateless in the real implementation; shared by reference counting.
class Vfs {
public:
    virtual ~Vfs() = default;
    virtual std::string debug() const = 0;
    virtual Result<std::unique_ptr<VfsFile>> open(const std::string& path) = 0;
    virtual Result<std::unique_ptr<VfsFile>> create_new(const std::string& path) = 0;
    virtual Result<std::unique_ptr<VfsFile>> create_truncate(const std::string& path) = 0;
    virtual Result<std::unique_ptr<VfsFile>> open_read_only(const std::string& path) = 0;
    virtual bool exists(const std::string& path) = 0;
    virtual void remove(const std::string& path) = 0;
    virtual void sync_dir(const std::string& path) = 0;
    // Moves a file to a new name in one atomic step, replacing whatever has that name.
    // The error carries the operating system's text alone; callers say what failed.
    // The default reaches the real file system.
    virtual Result<void> rename(const std::string& from, const std::string& to);
    // Gives a file a second name, which must not exist yet; errors as for `rename`.
    virtual Result<void> link(const std::string& from, const std::string& to);
};

class RealFile final : public VfsFile {
public:
    explicit RealFile(int fd) noexcept : fd_(fd) {}
    ~RealFile() override;
    RealFile(const RealFile&) = delete;
    RealFile& operator=(const RealFile&) = delete;

    std::string debug() const override;
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
    Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    Result<void> write_gather_at(std::uint64_t offset,
                                 std::span<const std::span<const std::uint8_t>> parts) override;
    Result<void> truncate(std::uint64_t len) override;
    Result<std::uint64_t> len() override;
    Result<void> sync(bool single_attempt) override;
    bool unlinked() override;
    int fd() const noexcept { return fd_; }

private:
    // Notes bytes written; once enough have gathered since the last sync, asks the kernel to
    // start writing them out, so the next sync finds most of them on disk already.
    void written(std::uint64_t offset, std::uint64_t len) noexcept;

    int fd_;
    // The byte range written since the last writeback request or sync, and its byte count.
    std::uint64_t unsent_lo_ = 0;
    std::uint64_t unsent_hi_ = 0;
    std::uint64_t unsent_bytes_ = 0;
};

class RealVfs final : public Vfs {
public:
    std::string debug() const override { return "RealVfs"; }
    Result<std::unique_ptr<VfsFile>> open(const std::string& path) override;
    Result<std::unique_ptr<VfsFile>> create_new(const std::string& path) override;
    Result<std::unique_ptr<VfsFile>> create_truncate(const std::string& path) override;
    Result<std::unique_ptr<VfsFile>> open_read_only(const std::string& path) override;
    bool exists(const std::string& path) override;
    void remove(const std::string& path) override;
    void sync_dir(const std::string& path) override;
};

// The process-wide real file system.
std::shared_ptr<Vfs> real_vfs();

// The directory `sync_dir` makes durable for a path: its parent, "." for a bare file name,
// nothing for the root or an empty path.
std::optional<std::string> parent_dir(const std::string& path);

// The one name of the file at `path`, after which the files beside it are named: absolute,
// with every symbolic link followed (of the file and of its directories), so that every path
// to one file gives one name. A path whose file does not exist yet keeps its last component
// beneath its resolved directory, a dangling link there being followed to where the file will
// be made. A path that cannot be resolved so (its directory missing or unreadable, a loop of
// links) is returned as given: whatever opens it then fails on its own. Two hard links to one
// file keep two names.
std::string resolve_path(const std::string& path);

// A system error number as the file layer reports it: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace quorlix
