#include "storage/fresh_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quorlix {

bool prefault_pages(const void* p, std::size_t bytes) noexcept {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (at + page - 1) & ~(page - 1);
    const std::uintptr_t hi = (at + bytes) & ~(page - 1);
    if (hi <= lo) return true;
    constexpr std::uintptr_t huge = HUGE_PAGE_BYTES;
    const std::uintptr_t huge_lo = (at + huge - 1) & ~(huge - 1);
    const std::uintptr_t huge_hi = (at + bytes) & ~(huge - 1);
    if (huge_hi > huge_lo) (void)::madvise(reinterpret_cast<void*>(huge_lo), huge_hi - huge_lo, MADV_HUGEPAGE);
    return ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE) == 0;
}

}  // namespace quorlix
