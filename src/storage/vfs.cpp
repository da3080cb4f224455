#include "storage/vfs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace quorlix {

namespace {

constexpr std::uint64_t MAX_FILE_OFFSET = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Written bytes gathered before their writeback is started ahead of the sync.
constexpr std::uint64_t WRITEBACK_CHUNK = std::uint64_t{4} << 20;

// Texts of failures that have no errno of their own.
constexpr const char* SHORT_READ = "failed to fill whole buffer";
constexpr const char* ZERO_WRITE = "failed to write whole buffer";
constexpr const char* NUL_IN_PATH = "file name contained an unexpected NUL byte";

Error file_error(const char* what, int errnum) {
    return Error::storage(fmt::format("{} failed: {}", what, os_error_text(errnum)));
}

Error file_error(const char* what, const char* text) {
    return Error::storage(fmt::format("{} failed: {}", what, text));
}

// A transfer of `len` bytes at `offset` must stay inside what off_t can address, so that the
// running position never wraps.
bool range_ok(std::uint64_t offset, std::uint64_t len) {
    return offset <= MAX_FILE_OFFSET && len <= MAX_FILE_OFFSET - offset;
}

// Opens with the given flags. A path holding a NUL byte is refused outright: handing its
// c_str() to the system would silently open the prefix.
Result<std::unique_ptr<VfsFile>> open_with(const std::string& path, int flags, const char* verb) {
    if (path.find('\0') != std::string::npos)
        return fail(Error::storage(fmt::format("{} failed for '{}': {}", verb, path, NUL_IN_PATH)));
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Error::storage(fmt::format("{} failed for '{}': {}", verb, path, os_error_text(errno))));
    return std::make_unique<RealFile>(fd);
}

}  // namespace

std::optional<std::string> parent_dir(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;  // "" or "/", "//", ...
    std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return std::string(".");
    std::size_t pend = slash;
    while (pend > 0 && path[pend - 1] == '/') --pend;
    if (pend == 0) return std::string("/");
    return path.substr(0, pend);
}

namespace {

// The system's canonical name of an existing path; absent (errno set) when it has none.
std::optional<std::string> canonical(const std::string& path) {
    char* full = ::realpath(path.c_str(), nullptr);
    if (full == nullptr) return std::nullopt;
    std::string out(full);
    std::free(full);
    return out;
}

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// The kernel's own bound on the links one lookup follows.
constexpr int MAX_LINK_HOPS = 40;

}  // namespace

std::string resolve_path(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return path;
    std::string at = path;
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
        if (auto full = canonical(at)) return *full;
        if (errno != ENOENT) return path;
        // The file is not there yet: its directory is, or nothing can be named.
        const std::size_t slash = at.rfind('/');
        const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return path;
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
        auto dir = canonical(parent);
        if (!dir) return path;
        std::string file = join(*dir, name);
        // A dangling link is the name of the file its target will be once made.
        char target[PATH_MAX];
        const ssize_t n = ::readlink(file.c_str(), target, sizeof target);
        if (n < 0) return file;
        if (static_cast<std::size_t>(n) == sizeof target) return path;
        const std::string_view to(target, static_cast<std::size_t>(n));
        at = to.starts_with('/') ? std::string(to) : join(*dir, to);
    }
    return path;
}

std::string os_error_text(int errnum) {
    const char* desc = ::strerrordesc_np(errnum);  // locale-independent, unlike strerror
    if (desc == nullptr) return fmt::format("Unknown error {} (os error {})", errnum, errnum);
    return fmt::format("{} (os error {})", desc, errnum);
}

std::shared_ptr<Vfs> real_vfs() {
    static const std::shared_ptr<Vfs> vfs = std::make_shared<RealVfs>();
    return vfs;
}

// ---------------------------------------------------------------------------
// VfsFile

Result<void> VfsFile::write_gather_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) {
    for (const auto& part : parts) {
        if (auto r = write_at(offset, part); !r) return r;
        offset += part.size();
    }
    return {};
}

// ---------------------------------------------------------------------------
// Vfs

Result<void> Vfs::rename(const std::string& from, const std::string& to) {
    if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos)
        return fail(Error::storage(NUL_IN_PATH));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::storage(os_error_text(errno)));
    return {};
}

Result<void> Vfs::link(const std::string& from, const std::string& to) {
    if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos)
        return fail(Error::storage(NUL_IN_PATH));
    if (::link(from.c_str(), to.c_str()) != 0) return fail(Error::storage(os_error_text(errno)));
    return {};
}

// ---------------------------------------------------------------------------
// RealFile

RealFile::~RealFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RealFile::debug() const { return fmt::format("RealFile(File {{ fd: {} }})", fd_); }

Result<void> RealFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    if (!range_ok(offset, buf.size())) return fail(file_error("read", EINVAL));
    std::size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(file_error("read", errno));
        }
        if (n == 0) return fail(file_error("read", SHORT_READ));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// A large write (a checkpoint, a big commit, a run of evictions) would otherwise sit in the
// page cache until the sync, which then waits for all of it to reach the disk. Starting the
// writeback of each few MiB as they are written lets the disk work while we go on. Only the
// start of writeback is asked for (no waiting flag): that neither blocks on the disk nor
// consumes a writeback error, which the next fsync still reports. Durability is unchanged;
// it still rests on the sync alone.
void RealFile::written(std::uint64_t offset, std::uint64_t len) noexcept {
    if (len == 0) return;
    if (unsent_bytes_ == 0) {
        unsent_lo_ = offset;
        unsent_hi_ = offset + len;
    } else {
        unsent_lo_ = std::min(unsent_lo_, offset);
        unsent_hi_ = std::max(unsent_hi_, offset + len);
    }
    unsent_bytes_ += len;
    if (unsent_bytes_ < WRITEBACK_CHUNK) return;
    (void)::sync_file_range(fd_, static_cast<off_t>(unsent_lo_), static_cast<off_t>(unsent_hi_ - unsent_lo_),
                            SYNC_FILE_RANGE_WRITE);
    unsent_bytes_ = 0;
}

Result<void> RealFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!range_ok(offset, bytes.size())) return fail(file_error("write", EINVAL));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(file_error("write", errno));
        }
        // A write that moves nothing would repeat forever.
        if (n == 0) return fail(file_error("write", ZERO_WRITE));
        done += static_cast<std::size_t>(n);
    }
    written(offset, bytes.size());
    return {};
}

Result<void> RealFile::write_gather_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) {
    std::uint64_t total = 0;
    for (const auto& p : parts) {
        if (p.size() > MAX_FILE_OFFSET - total) return fail(file_error("write", EINVAL));
        total += p.size();
    }
    if (!range_ok(offset, total)) return fail(file_error("write", EINVAL));

    // A few parts (a single frame) fit on the stack; only large gathers allocate.
    constexpr std::size_t LOCAL = 16;
    iovec local[LOCAL];
    std::vector<iovec> heap;
    const std::size_t cap = std::min<std::size_t>(parts.size(), IOV_MAX);
    if (cap > LOCAL) heap.resize(cap);
    iovec* iov = cap > LOCAL ? heap.data() : local;
    std::size_t part = 0;       // first part not fully written
    std::size_t part_done = 0;  // bytes of it already written
    std::uint64_t pos = offset;
    while (part < parts.size()) {
        int count = 0;
        for (std::size_t i = part; i < parts.size() && static_cast<std::size_t>(count) < cap; ++i) {
            std::size_t skip = (i == part) ? part_done : 0;
            if (parts[i].size() == skip) continue;
            iov[count++] = {const_cast<std::uint8_t*>(parts[i].data() + skip), parts[i].size() - skip};
        }
        if (count == 0) break;
        ssize_t n = ::pwritev(fd_, iov, count, static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(file_error("write", errno));
        }
        if (n == 0) return fail(file_error("write", ZERO_WRITE));
        written(pos, static_cast<std::uint64_t>(n));
        pos += static_cast<std::uint64_t>(n);
        // Advance over what the kernel took, which may end inside a part.
        auto left = static_cast<std::size_t>(n);
        while (left > 0 && part < parts.size()) {
            std::size_t rest = parts[part].size() - part_done;
            if (left < rest) {
                part_done += left;
                left = 0;
            } else {
                left -= rest;
                ++part;
                part_done = 0;
            }
        }
        while (part < parts.size() && parts[part].size() == part_done) {
            ++part;
            part_done = 0;
        }
    }
    return {};
}

Result<void> RealFile::truncate(std::uint64_t len) {
    if (len > MAX_FILE_OFFSET) return fail(file_error("truncate", EINVAL));
    while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
        if (errno != EINTR) return fail(file_error("truncate", errno));
    }
    return {};
}

Result<std::uint64_t> RealFile::len() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(file_error("stat", errno));
    return static_cast<std::uint64_t>(st.st_size);
}

bool RealFile::unlinked() {
    struct stat st;
    return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

// Only an interrupted fsync is tried again. After any other failure the kernel may already
// have dropped the dirty pages and cleared the error, so a second attempt would "succeed"
// without the data ever reaching the disk; the first failure is final whatever the flag says.
Result<void> RealFile::sync(bool /*single_attempt*/) {
    unsent_bytes_ = 0;
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) return fail(file_error("fsync", errno));
    }
    return {};
}

// ---------------------------------------------------------------------------
// RealVfs

Result<std::unique_ptr<VfsFile>> RealVfs::open(const std::string& path) { return open_with(path, O_RDWR, "open"); }

Result<std::unique_ptr<VfsFile>> RealVfs::create_new(const std::string& path) {
    return open_with(path, O_RDWR | O_CREAT | O_EXCL, "create");
}

Result<std::unique_ptr<VfsFile>> RealVfs::create_truncate(const std::string& path) {
    return open_with(path, O_RDWR | O_CREAT | O_TRUNC, "create");
}

Result<std::unique_ptr<VfsFile>> RealVfs::open_read_only(const std::string& path) {
    return open_with(path, O_RDONLY, "open");
}

bool RealVfs::exists(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void RealVfs::remove(const std::string& path) {
    if (path.find('\0') != std::string::npos) return;
    ::unlink(path.c_str());
}

void RealVfs::sync_dir(const std::string& path) {
    if (path.find('\0') != std::string::npos) return;
    auto dir = parent_dir(path);
    if (!dir) return;
    int fd;
    do {
        fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace quorlix
