// Searching sorted positions for a key expected a few places past the last one found, as a walk
// through ascending keys meets them: instead of bisecting everything that is left, which reads
// the middle first, the search steps out 1, 2, 4, ... places and bisects the last step only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

namespace quorlix {

// The range [lo, hi) of [from, n) that holds the first position at which `below(i)` is false
// (or hi == n when it is true up to n), for a `below` true before some position and false from
// it on. Every position before `lo` is below; the caller bisects [lo, hi) its own way.
template <class Below>
std::pair<std::size_t, std::size_t> gallop_range(std::size_t from, std::size_t n, Below&& below) {
    std::size_t lo = from;
    std::size_t probe = from;
    for (std::size_t step = 1; probe < n && below(probe); step *= 2) {
        lo = probe + 1;
        probe = lo + step - 1;
    }
    return {lo, std::min(probe, n)};
}

}  // namespace quorlix
