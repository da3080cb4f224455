#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "storage/fresh_memory.h"

namespace quorlix {
namespace {

// Faulting pages in must never change what they hold, whether the range starts and ends inside a
// page, covers no whole page, ends where the mapping ends, or runs on past it into a page that
// may not be touched and then into no mapping at all (a result's rows fault in the heap past
// their newest block, which can end there).
TEST(FreshMemory, PrefaultingKeepsEveryByteInAndAroundTheRange) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t len = 6 * page;
    void* m = ::mmap(nullptr, len + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(m);
    ASSERT_EQ(::mprotect(bytes + len, page, PROT_NONE), 0);
    ASSERT_EQ(::munmap(bytes + len + page, page), 0);
    // Pages 0-2 hold a pattern; pages 3-5 are never touched, so their first fault happens here.
    for (std::size_t i = 0; i < 3 * page; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);

    struct Range {
        std::size_t from, size;
    };
    const Range ranges[] = {
        {0, len},                     // whole mapping
        {1, 3 * page - 2},            // unaligned at both ends
        {page / 2, page / 4},         // inside one page: no whole page
        {3 * page + 5, 2 * page},     // fresh pages, unaligned
        {5 * page + 1, page - 1},     // up to the end of the mapping
        {4 * page + 3, 4 * page},     // on into the untouchable page and the hole after it
        {3 * page, 2 * page + 1},     // ending one byte into the untouchable page
        {0, 0},
    };
    for (const Range& r : ranges) {
        prefault_pages(bytes + r.from, r.size);
        for (std::size_t i = 0; i < 3 * page; ++i)
            ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 7 + 1)) << "range " << r.from << "+" << r.size;
        for (std::size_t i = 3 * page; i < len; ++i) ASSERT_EQ(bytes[i], 0) << "range " << r.from << "+" << r.size;
    }
    ::munmap(m, len + page);
}

}  // namespace
}  // namespace quorlix
