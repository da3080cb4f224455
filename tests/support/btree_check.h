// Structural checks of B+trees in a pager, for tests: every node parses and fits the usable
// page size, keys are in order and within the bounds their separators give, the leaf chain
// visits the leaves in key order, overflow chains have exactly the pages their lengths need,
// and every page of the file is reachable exactly once from the given roots or lies on the
// free list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/bptree.h"

namespace quorlix::testing {

struct TreeShape {
    std::uint64_t pages = 0;      // tree pages, overflow pages included
    std::uint64_t leaves = 0;
    std::uint64_t height = 0;     // longest root-to-leaf path, counting the leaf
    std::uint64_t min_depth = 0;  // shortest one
    std::uint64_t keys = 0;
};

// The shape of one tree, or a description of the first fault found (in `fault`).
TreeShape tree_shape(Pager& pager, std::uint64_t root, std::string& fault);

// Checks the trees under `roots` (the catalog root is added when the pager has one) and the
// free list together; returns an empty string when everything holds, else the first fault.
std::string check_pages(Pager& pager, const std::vector<std::uint64_t>& roots);

}  // namespace quorlix::testing
