// The committed log index as an immutable value (page number -> offset of the page's newest
// committed image in the log), for readers on other threads. Versions share structure: the
// next version is built from the one before and the entries a commit changed, in time
// proportional to those entries, so a pager can hand out its index after every commit without
// copying it, and any number of threads may read a version while newer ones are built.
//
//     auto v1 = CommittedIndex::empty();
//     auto v2 = v1->with({{7, 4153}, {0, 8290}});   // v1 still maps nothing
//     v2->find(7);                                  // 4153
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorlix {

class CommittedIndex {
public:
    using Entry = std::pair<std::uint64_t, std::uint64_t>;  // page, image offset

    static std::shared_ptr<const CommittedIndex> empty();
    static std::shared_ptr<const CommittedIndex> of(const std::unordered_map<std::uint64_t, std::uint64_t>& index);

    // This index with the entries set (a page listed twice takes its later offset). An offset
    // is never 0: no image lies there.
    std::shared_ptr<const CommittedIndex> with(std::span<const Entry> entries) const;

    // The image offset of page n, or 0 when the page is not in the log.
    std::uint64_t find(std::uint64_t n) const noexcept {
        if (n >= limit_) return 0;
        const void* node = root_.get();
        for (unsigned level = height_; level > 0; --level) {
            node = static_cast<const Inner*>(node)->children[(n >> (BITS * level)) & MASK].get();
            if (node == nullptr) return 0;
        }
        return static_cast<const Leaf*>(node)->offsets[n & MASK];
    }
    bool is_empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    // Built only through the factories above (public for std::make_shared).
    CommittedIndex() = default;

private:
    static constexpr unsigned BITS = 6;
    static constexpr std::size_t FANOUT = std::size_t{1} << BITS;
    static constexpr std::uint64_t MASK = FANOUT - 1;

    // Level 0 holds leaves, every level above inner nodes; a node is never changed once a
    // version holding it has been handed out.
    struct Leaf {
        std::array<std::uint64_t, FANOUT> offsets{};
    };
    struct Inner {
        std::array<std::shared_ptr<const void>, FANOUT> children{};
    };

    static std::shared_ptr<const void> update(const void* old, unsigned level, std::span<const Entry> sorted,
                                              std::size_t& added);

    std::shared_ptr<const void> root_;  // absent when empty
    unsigned height_ = 0;      // inner levels above the leaves
    std::uint64_t limit_ = 0;  // pages below this are reachable: FANOUT^(height + 1), 0 when empty
    std::size_t size_ = 0;
};

}  // namespace quorlix
