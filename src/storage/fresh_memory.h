// Fresh memory faulted in with one call instead of one page fault per page.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace quorlix {

// Faults in the whole pages of [p, p + bytes) that a caller is about to fill. Touched write by
// write, fresh memory takes one page fault per page, and a fault costs several times what the
// kernel's own filling of the same page does (on a virtual machine over ten times). Memory
// already there costs one cheap call. Only for a block the library allocated itself and is
// about to fill: pages of the host's memory may be ones its allocator gave back to the system,
// or in a forked child ones it shares with its parent, and faulting them in takes memory behind
// the owner's back. Only advice: where the call fails (an older kernel), the writes fault the
// pages in as before. False when it failed; the pages before the failure may then be in.
bool prefault_pages(const void* p, std::size_t bytes) noexcept;

// Below this many bytes the page faults are few and the call costs about what it saves.
inline constexpr std::size_t PREFAULT_WORTH_BYTES = std::size_t{1} << 18;

// Room for `cap` elements in `v`, of which the first `filled` (those already there included)
// are about to be written. When a new buffer is made and that part of it is PREFAULT_WORTH_BYTES
// or more, that part alone is faulted in before the elements move into it: a large buffer is
// fresh memory each time once the heap has handed the last one back, while capacity kept for
// later growth stays untouched until it is used.
template <class T, class Alloc>
void reserve_fresh(std::vector<T, Alloc>& v, std::size_t cap, std::size_t filled) {
    if (cap <= v.capacity()) return;
    filled = std::min(filled, cap);
    if (filled * sizeof(T) < PREFAULT_WORTH_BYTES) {
        v.reserve(cap);
        return;
    }
    std::vector<T, Alloc> bigger(v.get_allocator());
    bigger.reserve(cap);
    prefault_pages(bigger.data(), filled * sizeof(T));
    bigger.insert(bigger.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v = std::move(bigger);
}

// A zeroed block of `bytes` (a multiple of the page size) in a mapping of its own, faulted in:
// for a block about to be filled whole. Never memory the heap hands out, so faulting it in
// reaches nobody else's pages, and unmapping it gives it back to the system at once. Null when
// no mapping can be had.
void* map_block(std::size_t bytes) noexcept;
// Gives back a block from map_block, of the size it was made with.
void unmap_block(void* block, std::size_t bytes) noexcept;

}  // namespace quorlix
