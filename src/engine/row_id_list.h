// The row ids an in-memory secondary index keeps under one key, in the order they were added.
//
// Iteration hands out the ids held, oldest first. Adding an id costs amortised O(1) and
// removing one O(log n) or amortised O(1), whatever the list's length: a key that most rows of
// a large table share (a status column) moves rows in and out at the cost of a small one.
//
// Layout: a list of one id (every key of a unique index) holds it inline, with no block. A
// longer list keeps its ids in one block, in the order they came. A removed id keeps its place,
// marked in a bitmap, until removed places make up half the block; it is then compacted in one
// pass. An id is found by a binary search over the places while they ascend (a rebuild and
// appended rows leave them so) and, once an id arrives out of order (an updated row moving to
// the key), through a hash from id to place kept beside the block; a short list is scanned.
//
// An id is held at most once: adding one that is held changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

namespace quorlix {

class RowIdList {
    struct Block;

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::int64_t;
        using difference_type = std::ptrdiff_t;
        using reference = const std::int64_t&;
        using pointer = const std::int64_t*;

        const_iterator() noexcept = default;
        reference operator*() const noexcept { return ids_[at_]; }
        pointer operator->() const noexcept { return ids_ + at_; }
        const_iterator& operator++() noexcept {
            ++at_;
            skip_gone();
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.at_ == b.at_; }

    private:
        friend class RowIdList;
        const_iterator(const std::int64_t* ids, const std::uint64_t* gone, std::size_t at, std::size_t end) noexcept
            : ids_(ids), gone_(gone), at_(at), end_(end) {
            skip_gone();
        }
        void skip_gone() noexcept {
            if (gone_ == nullptr) return;
            while (at_ < end_ && (gone_[at_ / 64] >> (at_ % 64) & 1) != 0) ++at_;
        }
        const std::int64_t* ids_ = nullptr;
        const std::uint64_t* gone_ = nullptr;  // null when no place is removed
        std::size_t at_ = 0;
        std::size_t end_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::int64_t;

    RowIdList() noexcept = default;
    RowIdList(std::initializer_list<std::int64_t> ids) : RowIdList(std::span<const std::int64_t>(ids.begin(), ids.size())) {}
    // The ids in the order given, each kept once, at its first place.
    explicit RowIdList(std::span<const std::int64_t> ids);
    RowIdList(const RowIdList& other);
    RowIdList(RowIdList&& other) noexcept : one_(other.one_), bits_(other.bits_) { other.bits_ = 0; }
    RowIdList& operator=(const RowIdList& other);
    RowIdList& operator=(RowIdList&& other) noexcept;
    ~RowIdList() { release(); }

    std::size_t size() const noexcept;
    bool empty() const noexcept { return bits_ == 0; }
    // The oldest id held; the list must not be empty.
    std::int64_t front() const noexcept { return *begin(); }
    bool contains(std::int64_t id) const noexcept;

    // Appends the id unless it is held; false when it was.
    bool add(std::int64_t id);
    // Takes the id out, keeping the order of the rest; false when it was not held.
    bool remove(std::int64_t id);
    // Takes out each of the ids, which ascend; returns how many were held. Many ids against
    // ascending places cost one walk beside them.
    std::size_t remove_all(std::span<const std::int64_t> ids);
    // Takes out every id the predicate holds for; returns how many went.
    template <class Pred>
    std::size_t remove_if(Pred pred) {
        std::vector<std::int64_t> kept;
        std::size_t gone = 0;
        for (std::int64_t id : *this) {
            if (pred(id)) ++gone;
            else kept.push_back(id);
        }
        if (gone > 0) *this = RowIdList(std::span<const std::int64_t>(kept));
        return gone;
    }
    // Puts the id where it belongs among ids that ascend, so that they still do. False, and no
    // change, when the ids held do not ascend or the id is held. Costs a pass over the list.
    bool insert_ascending(std::int64_t id);
    // Whether the ids held ascend (strictly: an id is held once).
    bool ascending() const noexcept;

    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    std::vector<std::int64_t> to_vector() const { return std::vector<std::int64_t>(begin(), end()); }

    // The same ids in the same order.
    friend bool operator==(const RowIdList& a, const RowIdList& b) noexcept;

private:
    // `bits_` tells the state: 0 for an empty list, `INLINE` for one id held in `one_`,
    // otherwise the address of the block.
    static constexpr std::uintptr_t INLINE = 1;

    Block* block() const noexcept { return reinterpret_cast<Block*>(bits_); }
    bool has_block() const noexcept { return bits_ > INLINE; }
    void set_block(Block* b) noexcept { bits_ = reinterpret_cast<std::uintptr_t>(b); }
    void release() noexcept;
    // After a removal from the block: the list of one id goes inline, the empty list holds nothing.
    void settle_small() noexcept;

    std::int64_t one_ = 0;
    std::uintptr_t bits_ = 0;
};

}  // namespace quorlix
