// A full disk for one scope of a test: while a FileSizeLimit lives, no file of this process
// may grow past `bytes` (RLIMIT_FSIZE); a write that would fails with "File too large" instead
// of raising SIGXFSZ, which is ignored meanwhile. Both are restored when it goes.
//
//     {
//         FileSizeLimit full(std::filesystem::file_size(db) + 4096);
//         EXPECT_NE(quorlix_exec(h, "COMMIT"), 0);
//     }
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>

namespace quorlix::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) std::abort();
        rlimit lower = old_;
        lower.rlim_cur = static_cast<rlim_t>(bytes);
        if (::setrlimit(RLIMIT_FSIZE, &lower) != 0) std::abort();
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace quorlix::testing
