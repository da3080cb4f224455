// Counts the allocations a test binary makes through the global operator new and new[], so that
// a test can tell whether the code it runs copies rows or allocates at all:
//
//     #include "support/count_allocations.h"  // in the binary's one source file
//     const std::uint64_t before = testing::allocation_count();
//     ... run the code ...
//     EXPECT_EQ(testing::allocation_count(), before);
//
// This header defines the binary's replacements of both operators: include it in exactly one
// source file of a binary (a second one fails to link). The memory itself comes from the next
// definition (the sanitizer's or the C++ library's), which the matching delete, left alone,
// releases.
//
// Every allocation counts once, whatever the build: the C++ library's operator new[] takes its
// memory from operator new, which resolves to the replacement below, while a sanitizer's
// operator new[] allocates by itself. An operator new called from inside operator new[] is
// therefore not counted again.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace quorlix::testing {

inline std::atomic<std::uint64_t> g_allocation_count{0};
inline thread_local bool g_inside_array_new = false;

inline std::uint64_t allocation_count() noexcept { return g_allocation_count.load(); }

}  // namespace quorlix::testing

void* operator new(std::size_t n) {
    using New = void* (*)(std::size_t);
    static const New next = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znwm"));
    if (!quorlix::testing::g_inside_array_new)
        quorlix::testing::g_allocation_count.fetch_add(1, std::memory_order_relaxed);
    return next(n);
}

// Texts too long to sit inside a value are arrays: count those too.
void* operator new[](std::size_t n) {
    using New = void* (*)(std::size_t);
    static const New next = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znam"));
    quorlix::testing::g_allocation_count.fetch_add(1, std::memory_order_relaxed);
    struct Inside {
        Inside() noexcept { quorlix::testing::g_inside_array_new = true; }
        ~Inside() { quorlix::testing::g_inside_array_new = false; }
    } inside;  // cleared also when the allocation throws
    return next(n);
}
