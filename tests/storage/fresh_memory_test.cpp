#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "storage/fresh_memory.h"

namespace quorlix {
namespace {

// Faulting pages in must never change what they hold, whether the range starts and ends inside a
// page, covers no whole page, ends where the mapping ends, or runs on past it into a page that
// may not be touched and then into no mapping at all: the call is advice, and a failure of it
// must leave memory as it was.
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

// A range over whole 2 MiB-aligned blocks, which a host whose policy backs such blocks by huge
// pages may fault in as one page each: written bytes inside, before and after those blocks stay
// as they were, fresh ones read as zeros, whether the range starts on a block boundary or in the
// middle of one.
TEST(FreshMemory, PrefaultingAcrossAlignedTwoMegabyteBlocksKeepsEveryByte) {
    constexpr std::size_t BLOCK = std::size_t{2} << 20;
    const std::size_t len = 4 * BLOCK;
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(m);
    const auto base = reinterpret_cast<std::uintptr_t>(bytes);
    const std::size_t first_block = ((base + BLOCK - 1) & ~(BLOCK - 1)) - base;
    // Written: everything up to the middle of the first whole block; the rest is fresh.
    const std::size_t written = first_block + BLOCK / 2;
    auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>(i * 13 + 5); };
    for (std::size_t i = 0; i < written; ++i) bytes[i] = pattern(i);

    struct Range {
        std::size_t from, size;
    };
    const Range ranges[] = {
        {first_block + 1, 2 * BLOCK},                   // starts inside a block
        {first_block, 2 * BLOCK},                       // exactly whole blocks
        {first_block / 2 + 3, BLOCK + first_block / 2}, // ends inside a block
        {0, len},
    };
    for (const Range& r : ranges) {
        prefault_pages(bytes + r.from, r.size);
        for (std::size_t i = 0; i < written; ++i)
            ASSERT_EQ(bytes[i], pattern(i)) << "range " << r.from << "+" << r.size << " at " << i;
        for (std::size_t i = written; i < len; ++i)
            ASSERT_EQ(bytes[i], 0) << "range " << r.from << "+" << r.size << " at " << i;
    }
    ::munmap(m, len);
}

// The pager's large image chunks come from here: a block short, not zeroed, unwritable or
// overlapping another would hand out images that are not what the pager thinks.
TEST(FreshMemory, MappedBlocksAreZeroedWritableAndApart) {
    constexpr std::size_t bytes = std::size_t{256} << 10;
    std::vector<std::uint8_t*> blocks;
    for (int i = 0; i < 3; ++i) {
        auto* block = static_cast<std::uint8_t*>(map_block(bytes));
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(std::all_of(block, block + bytes, [](std::uint8_t b) { return b == 0; }));
        std::memset(block, 0xA0 + i, bytes);
        blocks.push_back(block);
    }
    for (int i = 0; i < 3; ++i) {
        const std::uint8_t* block = blocks[static_cast<std::size_t>(i)];
        EXPECT_EQ(block[0], 0xA0 + i);
        EXPECT_EQ(block[bytes - 1], 0xA0 + i);
    }
    for (std::uint8_t* block : blocks) unmap_block(block, bytes);
}

// Hands out every buffer as a mapping of its own, so whatever of it is resident was faulted in
// by the code under test, not left there by earlier users of the heap.
template <class T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        void* m = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(m);
    }
    void deallocate(T* p, std::size_t n) noexcept { ::munmap(p, n * sizeof(T)); }
    friend bool operator==(const MappedAllocator&, const MappedAllocator&) = default;
};

// Whole pages of [lo, hi) that are resident.
std::size_t resident_pages(std::uintptr_t lo, std::uintptr_t hi) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    lo = (lo + page - 1) & ~(page - 1);
    hi &= ~(page - 1);
    if (hi <= lo) return 0;
    std::vector<unsigned char> in((hi - lo) / page);
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(lo), hi - lo, in.data()), 0);
    return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

// A buffer grown with room for many more elements than are about to be written: only the part
// about to be filled may become resident, or every doubled buffer holds its unused half in
// memory; that part is faulted in whole, and the elements moved into the buffer keep their values.
TEST(FreshMemory, GrownBufferFaultsInOnlyWhatWillBeFilled) {
    {
        constexpr std::size_t len = std::size_t{1} << 16;
        void* probe = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(probe, MAP_FAILED);
        const bool supported = prefault_pages(probe, len);
        ::munmap(probe, len);
        if (!supported) GTEST_SKIP() << "this kernel cannot fault a range in with one call";
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // A host whose policy backs aligned 2 MiB blocks by huge pages may fault in a whole one
    // around the filled part's end: the check for untouched pages starts a block further on.
    constexpr std::uintptr_t block = std::uintptr_t{2} << 20;
    constexpr std::size_t cap = std::size_t{1} << 21;  // 16 MiB of elements
    struct Case {
        const char* name;
        std::size_t had, filled;
    };
    const Case cases[] = {
        {"elements moved in, more to come", std::size_t{1} << 16, std::size_t{1} << 17},
        {"nothing moved in", 0, std::size_t{1} << 17},
        {"one more element than moved in", std::size_t{1} << 16, (std::size_t{1} << 16) + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t, MappedAllocator<std::uint64_t>> v(c.had);
        std::iota(v.begin(), v.end(), 1);
        reserve_fresh(v, cap, c.filled);
        ASSERT_GE(v.capacity(), cap);
        ASSERT_EQ(v.size(), c.had);
        for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i + 1);

        const auto at = reinterpret_cast<std::uintptr_t>(v.data());
        const std::uintptr_t filled_end = at + c.filled * sizeof(std::uint64_t);
        EXPECT_EQ(resident_pages(at, filled_end), (filled_end - at) / page);
        const std::uintptr_t untouched = ((filled_end + block - 1) & ~(block - 1)) + block;
        EXPECT_EQ(resident_pages(untouched, at + cap * sizeof(std::uint64_t)), 0u);
    }
}

}  // namespace
}  // namespace quorlix
