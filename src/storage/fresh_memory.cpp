#include "storage/fresh_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quorlix {

namespace {

// The kernel's number for populating a range writable (Linux 5.14), named here because a C
// library older than the kernel may not name it; a kernel older than that refuses the call,
// which is then only advice not taken.
constexpr int POPULATE_WRITE = 23;
#ifdef MADV_POPULATE_WRITE
static_assert(MADV_POPULATE_WRITE == POPULATE_WRITE);
#endif

}  // namespace

bool prefault_pages(const void* p, std::size_t bytes) noexcept {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (at + page - 1) & ~(page - 1);
    const std::uintptr_t hi = (at + bytes) & ~(page - 1);
    return hi <= lo || ::madvise(reinterpret_cast<void*>(lo), hi - lo, POPULATE_WRITE) == 0;
}

void* map_block(std::size_t bytes) noexcept {
    void* const block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    prefault_pages(block, bytes);
    return block;
}

void unmap_block(void* block, std::size_t bytes) noexcept { (void)::munmap(block, bytes); }

}  // namespace quorlix
