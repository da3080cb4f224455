#include "storage/committed_index.h"

#include <algorithm>

namespace quorlix {

std::shared_ptr<const CommittedIndex> CommittedIndex::empty() { return std::make_shared<const CommittedIndex>(); }

std::shared_ptr<const CommittedIndex> CommittedIndex::of(const std::unordered_map<std::uint64_t, std::uint64_t>& index) {
    std::vector<Entry> entries(index.begin(), index.end());
    return CommittedIndex().with(entries);
}

// Copies the node on the way down (or makes it) and sets the entries below it; `sorted` holds
// only pages under this node, ascending, a page listed twice with its later offset last. The
// depth is the index's height, at most nine levels for any page number a file can hold.
std::shared_ptr<const void> CommittedIndex::update(const void* old, unsigned level, std::span<const Entry> sorted,
                                                   std::size_t& added) {
    if (level == 0) {
        auto leaf = old ? std::make_shared<Leaf>(*static_cast<const Leaf*>(old)) : std::make_shared<Leaf>();
        for (const auto& [page, offset] : sorted) {
            std::uint64_t& slot = leaf->offsets[page & MASK];
            if (slot == 0) ++added;
            slot = offset;
        }
        return leaf;
    }
    auto inner = old ? std::make_shared<Inner>(*static_cast<const Inner*>(old)) : std::make_shared<Inner>();
    const unsigned shift = BITS * level;
    for (std::size_t i = 0; i < sorted.size();) {
        const std::uint64_t digit = (sorted[i].first >> shift) & MASK;
        std::size_t j = i + 1;
        while (j < sorted.size() && ((sorted[j].first >> shift) & MASK) == digit) ++j;
        std::shared_ptr<const void>& child = inner->children[digit];
        child = update(child.get(), level - 1, sorted.subspan(i, j - i), added);
        i = j;
    }
    return inner;
}

std::shared_ptr<const CommittedIndex> CommittedIndex::with(std::span<const Entry> entries) const {
    auto next = std::make_shared<CommittedIndex>(*this);
    if (entries.empty()) return next;
    std::vector<Entry> sorted(entries.begin(), entries.end());
    // Stable: of two entries for one page the later stays last and wins.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    const std::uint64_t top = sorted.back().first;
    if (!next->root_) next->limit_ = FANOUT;
    // Grow upwards until the largest page fits: the old tree becomes the first child.
    while (top >= next->limit_) {
        if (next->root_) {
            auto inner = std::make_shared<Inner>();
            inner->children[0] = next->root_;
            next->root_ = inner;
        }
        ++next->height_;
        next->limit_ <<= BITS;
    }
    std::size_t added = 0;
    next->root_ = update(next->root_.get(), next->height_, sorted, added);
    next->size_ += added;
    return next;
}

}  // namespace quorlix
