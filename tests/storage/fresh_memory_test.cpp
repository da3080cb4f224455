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
// page, covers no whole page, or ends where the mapping ends.
TEST(FreshMemory, PrefaultingKeepsEveryByteInAndAroundTheRange) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t len = 6 * page;
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(m);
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
        {0, 0},
    };
    for (const Range& r : ranges) {
        prefault_pages(bytes + r.from, r.size);
        for (std::size_t i = 0; i < 3 * page; ++i)
            ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 7 + 1)) << "range " << r.from << "+" << r.size;
        for (std::size_t i = 3 * page; i < len; ++i) ASSERT_EQ(bytes[i], 0) << "range " << r.from << "+" << r.size;
    }
    ::munmap(m, len);
}

}  // namespace
}  // namespace quorlix
