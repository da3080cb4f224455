// Fresh memory faulted in with one call instead of one page fault per page.
#pragma once

#include <cstddef>

namespace quorlix {

// The span of one huge page: a range that covers an aligned block of this size may be backed by
// one huge page instead of 512 small ones.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

// Faults in the whole pages of [p, p + bytes) that a caller is about to fill. Touched write by
// write, fresh memory takes one page fault per page, and a fault costs several times what the
// kernel's own filling of the same page does (on a virtual machine over ten times). Memory
// already there costs one cheap call. Only advice: where the call fails (an older kernel, a
// range running past its mapping), the writes fault the pages in as before. False when it
// failed; the pages before the failure may then be in.
//
// The aligned huge-page blocks inside the range are asked to be backed by huge pages first. On a
// virtual machine even a faulted-in small page costs a slow first touch (~10 µs, paid by the
// writes that fill it); a huge page is one fault for 2 MiB. The range is about to be filled, so
// no memory is backed that the caller does not use.
bool prefault_pages(const void* p, std::size_t bytes) noexcept;

// Below this many bytes the page faults are few and the call costs about what it saves.
inline constexpr std::size_t PREFAULT_WORTH_BYTES = std::size_t{1} << 18;

}  // namespace quorlix
