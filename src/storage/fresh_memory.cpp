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
    return hi <= lo || ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE) == 0;
}

void* map_huge_block() noexcept {
    // Twice the size, then the slack on either side of the aligned block given back.
    constexpr std::size_t span = 2 * HUGE_PAGE_BYTES;
    void* const mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t block = (start + HUGE_PAGE_BYTES - 1) & ~std::uintptr_t{HUGE_PAGE_BYTES - 1};
    if (block > start) (void)::munmap(mapped, block - start);
    const std::uintptr_t tail = block + HUGE_PAGE_BYTES;
    if (start + span > tail) (void)::munmap(reinterpret_cast<void*>(tail), start + span - tail);
    (void)::madvise(reinterpret_cast<void*>(block), HUGE_PAGE_BYTES, MADV_HUGEPAGE);
    prefault_pages(reinterpret_cast<void*>(block), HUGE_PAGE_BYTES);
    return reinterpret_cast<void*>(block);
}

void unmap_huge_block(void* block) noexcept { (void)::munmap(block, HUGE_PAGE_BYTES); }

}  // namespace quorlix
