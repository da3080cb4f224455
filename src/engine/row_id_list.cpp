#include "engine/row_id_list.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quorlix {

namespace {

// A list this short is scanned to find an id: no hash is kept for it, and a removal closes the
// gap at once.
constexpr std::uint32_t SCAN = 16;
// Places are counted in 32 bits; a list never reaches this many.
constexpr std::uint32_t MAX_PLACES = std::uint32_t{1} << 31;
constexpr std::uint32_t NO_PLACE = ~std::uint32_t{0};

bool strictly_ascending(const std::int64_t* ids, std::size_t n) noexcept {
    for (std::size_t i = 1; i < n; ++i)
        if (ids[i - 1] >= ids[i]) return false;
    return true;
}

// Places for a block that must hold at least `n`: an odd count, since a block (a 32-byte
// header, then 8 bytes a place) of an odd count is 8 bytes short of a multiple of 16, which
// an allocator that adds an 8-byte header and rounds to 16 fills without a spare word.
std::uint32_t places_for(std::uint32_t n) noexcept { return n | 1; }

// The places of a full block's successor: half as many again, so that a list that grows one
// id at a time (a key many inserted rows share) leaves a third of its block unused at worst,
// not half, while adding still costs amortised O(1).
std::uint32_t grown(std::uint32_t capacity) noexcept { return places_for(capacity + capacity / 2); }

std::size_t bitmap_words(std::uint32_t places) noexcept { return (static_cast<std::size_t>(places) + 63) / 64; }

// Open addressing with linear probing over a power-of-two table, at most three quarters full;
// a removal shifts the entries after it back, so no tombstone is ever left.
class Where {
public:
    explicit Where(std::size_t ids) {
        std::size_t cap = 16;
        while (cap < ids * 2) cap *= 2;
        reset(cap);
    }

    std::uint32_t find(std::int64_t id) const noexcept {
        for (std::size_t i = home(id);; i = (i + 1) & mask_) {
            const Entry& e = table_[i];
            if (e.at == NO_PLACE) return NO_PLACE;
            if (e.id == id) return e.at;
        }
    }

    void put(std::int64_t id, std::uint32_t at) {
        if ((count_ + 1) * 4 > table_.size() * 3) grow();
        place(id, at);
    }

    void erase(std::int64_t id) noexcept {
        std::size_t i = home(id);
        for (;; i = (i + 1) & mask_) {
            if (table_[i].at == NO_PLACE) return;
            if (table_[i].id == id) break;
        }
        // Each later entry of the run moves into the hole unless its home lies cyclically
        // after the hole and at or before the entry's own slot.
        for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
            if (table_[j].at == NO_PLACE) break;
            const std::size_t k = home(table_[j].id);
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            table_[i] = table_[j];
            i = j;
        }
        table_[i].at = NO_PLACE;
        --count_;
    }

private:
    struct Entry {
        std::int64_t id = 0;
        std::uint32_t at = NO_PLACE;
    };

    std::size_t home(std::int64_t id) const noexcept {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void reset(std::size_t cap) {
        table_.assign(cap, Entry{});
        mask_ = cap - 1;
        shift_ = 64;
        for (std::size_t c = cap; c > 1; c /= 2) --shift_;
        count_ = 0;
    }

    void place(std::int64_t id, std::uint32_t at) noexcept {
        std::size_t i = home(id);
        while (table_[i].at != NO_PLACE) i = (i + 1) & mask_;
        table_[i] = Entry{id, at};
        ++count_;
    }

    void grow() {
        std::vector<Entry> old = std::move(table_);
        reset(old.size() * 2);
        for (const Entry& e : old)
            if (e.at != NO_PLACE) place(e.id, e.at);
    }

    std::vector<Entry> table_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t count_ = 0;
};

}  // namespace

// The ids follow the header in the same allocation.
struct RowIdList::Block {
    std::uint32_t size = 0;      // places used, removed ones included
    std::uint32_t capacity = 0;  // places allocated
    std::uint32_t live = 0;      // ids held
    bool ascending = true;       // the ids at every place, removed ones included, ascend strictly
    std::uint64_t* gone = nullptr;  // a bit per allocated place; null while no place is removed
    Where* where = nullptr;         // id to place: only while the places do not ascend and size > SCAN

    std::int64_t* ids() noexcept { return reinterpret_cast<std::int64_t*>(this + 1); }
    const std::int64_t* ids() const noexcept { return reinterpret_cast<const std::int64_t*>(this + 1); }
    bool is_gone(std::uint32_t p) const noexcept { return gone != nullptr && (gone[p / 64] >> (p % 64) & 1) != 0; }

    static Block* make(std::uint32_t capacity) {
        static_assert(sizeof(Block) == 32, "places_for counts on a 32-byte header");
        if (capacity >= MAX_PLACES) throw std::length_error("row id list too long");
        void* raw = ::operator new(sizeof(Block) + static_cast<std::size_t>(capacity) * sizeof(std::int64_t));
        Block* b = new (raw) Block;
        b->capacity = capacity;
        return b;
    }

    static void destroy(Block* b) noexcept {
        delete[] b->gone;
        delete b->where;
        b->~Block();
        ::operator delete(static_cast<void*>(b));
    }

    // A block holding `n` distinct ids, in this order.
    static Block* of(const std::int64_t* first, std::uint32_t n) {
        Block* b = make(places_for(std::max<std::uint32_t>(n, 2)));
        std::memcpy(b->ids(), first, static_cast<std::size_t>(n) * sizeof(std::int64_t));
        b->size = b->live = n;
        b->ascending = strictly_ascending(first, n);
        b->index_places();
        return b;
    }

    // The hash exactly when the places do not ascend and the list is too long to scan.
    void index_places() {
        delete where;
        where = nullptr;
        if (ascending || size <= SCAN) return;
        where = new Where(live);
        const std::int64_t* p = ids();
        for (std::uint32_t i = 0; i < size; ++i)
            if (!is_gone(i)) where->put(p[i], i);
    }

    std::uint32_t place_of(std::int64_t id) const noexcept {
        const std::int64_t* p = ids();
        if (ascending) {
            const std::int64_t* at = std::lower_bound(p, p + size, id);
            if (at == p + size || *at != id) return NO_PLACE;
            const auto i = static_cast<std::uint32_t>(at - p);
            return is_gone(i) ? NO_PLACE : i;
        }
        if (where != nullptr) return where->find(id);
        for (std::uint32_t i = 0; i < size; ++i)
            if (p[i] == id && !is_gone(i)) return i;
        return NO_PLACE;
    }

    // The same places and state in a block of `cap` places (at least `size`); frees this one.
    static Block* resized(Block* b, std::uint32_t cap) {
        Block* n = make(cap);
        std::memcpy(n->ids(), b->ids(), static_cast<std::size_t>(b->size) * sizeof(std::int64_t));
        n->size = b->size;
        n->live = b->live;
        n->ascending = b->ascending;
        if (b->gone != nullptr) {
            n->gone = new std::uint64_t[bitmap_words(cap)]();
            std::memcpy(n->gone, b->gone, std::min(bitmap_words(cap), bitmap_words(b->capacity)) * sizeof(std::uint64_t));
        }
        n->where = std::exchange(b->where, nullptr);
        destroy(b);
        return n;
    }

    // Drops the removed places, keeping the order of the rest; a block left mostly empty is
    // given back for a smaller one.
    static Block* compacted(Block* b) {
        std::int64_t* p = b->ids();
        std::uint32_t w = 0;
        for (std::uint32_t r = 0; r < b->size; ++r)
            if (!b->is_gone(r)) p[w++] = p[r];
        b->size = w;
        delete[] b->gone;
        b->gone = nullptr;
        b->ascending = b->ascending || strictly_ascending(p, w);
        if (b->capacity > 8 && b->capacity / 4 > w) b = resized(b, std::max<std::uint32_t>(2 * w, 4));
        b->index_places();
        return b;
    }
};

RowIdList::RowIdList(std::span<const std::int64_t> ids) {
    if (ids.empty()) return;
    if (ids.size() == 1) {
        one_ = ids.front();
        bits_ = INLINE;
        return;
    }
    if (ids.size() < MAX_PLACES && strictly_ascending(ids.data(), ids.size())) {
        set_block(Block::of(ids.data(), static_cast<std::uint32_t>(ids.size())));
        return;
    }
    for (std::int64_t id : ids) add(id);
}

RowIdList::RowIdList(const RowIdList& other) : one_(other.one_), bits_(other.bits_) {
    if (!other.has_block()) return;
    bits_ = 0;
    const Block* b = other.block();
    if (b->gone == nullptr) {
        set_block(Block::of(b->ids(), b->size));
        return;
    }
    const std::vector<std::int64_t> held = other.to_vector();
    set_block(Block::of(held.data(), static_cast<std::uint32_t>(held.size())));
}

RowIdList& RowIdList::operator=(const RowIdList& other) {
    if (this != &other) *this = RowIdList(other);
    return *this;
}

RowIdList& RowIdList::operator=(RowIdList&& other) noexcept {
    if (this != &other) {
        release();
        one_ = other.one_;
        bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
}

void RowIdList::release() noexcept {
    if (has_block()) Block::destroy(block());
    bits_ = 0;
}

std::size_t RowIdList::size() const noexcept {
    if (bits_ == 0) return 0;
    if (bits_ == INLINE) return 1;
    return block()->live;
}

bool RowIdList::contains(std::int64_t id) const noexcept {
    if (bits_ == 0) return false;
    if (bits_ == INLINE) return one_ == id;
    return block()->place_of(id) != NO_PLACE;
}

bool RowIdList::add(std::int64_t id) {
    if (bits_ == 0) {
        one_ = id;
        bits_ = INLINE;
        return true;
    }
    if (bits_ == INLINE) {
        if (one_ == id) return false;
        const std::int64_t pair[2] = {one_, id};
        set_block(Block::of(pair, 2));
        return true;
    }
    Block* b = block();
    if (b->place_of(id) != NO_PLACE) return false;
    if (b->size == b->capacity) {
        // Compacting pays only when it frees a good part of the block; otherwise every add
        // after one removal would walk the whole block again.
        b = (b->size - b->live) * 4 >= b->size ? Block::compacted(b) : Block::resized(b, grown(b->capacity));
        set_block(b);
    }
    std::int64_t* p = b->ids();
    if (b->ascending && id <= p[b->size - 1]) b->ascending = false;
    p[b->size] = id;
    ++b->size;
    ++b->live;
    if (!b->ascending) {
        if (b->where != nullptr) b->where->put(id, b->size - 1);
        else if (b->size > SCAN) b->index_places();
    }
    return true;
}

bool RowIdList::remove(std::int64_t id) {
    if (bits_ == 0) return false;
    if (bits_ == INLINE) {
        if (one_ != id) return false;
        bits_ = 0;
        return true;
    }
    Block* b = block();
    const std::uint32_t at = b->place_of(id);
    if (at == NO_PLACE) return false;
    if (b->gone == nullptr && b->size <= SCAN) {
        std::int64_t* p = b->ids();
        std::memmove(p + at, p + at + 1, static_cast<std::size_t>(b->size - at - 1) * sizeof(std::int64_t));
        --b->size;
        --b->live;
        b->ascending = b->ascending || strictly_ascending(p, b->size);
    } else {
        if (b->gone == nullptr) b->gone = new std::uint64_t[bitmap_words(b->capacity)]();
        b->gone[at / 64] |= std::uint64_t{1} << (at % 64);
        --b->live;
        if (b->where != nullptr) b->where->erase(id);
        if (b->size >= 2 * b->live + SCAN) set_block(Block::compacted(b));
    }
    settle_small();
    return true;
}

std::size_t RowIdList::remove_all(std::span<const std::int64_t> ids) {
    std::size_t removed = 0;
    if (!has_block() || !block()->ascending || ids.size() * 16 < block()->size) {
        for (std::int64_t id : ids) removed += remove(id) ? 1 : 0;
        return removed;
    }
    Block* b = block();
    const std::int64_t* p = b->ids();
    std::size_t g = 0;
    for (std::uint32_t i = 0; i < b->size && g < ids.size(); ++i) {
        while (g < ids.size() && ids[g] < p[i]) ++g;
        if (g == ids.size() || ids[g] != p[i] || b->is_gone(i)) continue;
        if (b->gone == nullptr) b->gone = new std::uint64_t[bitmap_words(b->capacity)]();
        b->gone[i / 64] |= std::uint64_t{1} << (i % 64);
        --b->live;
        ++removed;
        ++g;
    }
    if (removed == 0) return 0;
    if (b->size >= 2 * b->live + SCAN) set_block(Block::compacted(b));
    settle_small();
    return removed;
}

void RowIdList::settle_small() noexcept {
    Block* b = block();
    if (b->live > 1) return;
    if (b->live == 1) {
        one_ = *const_iterator(b->ids(), b->gone, 0, b->size);
        Block::destroy(b);
        bits_ = INLINE;
        return;
    }
    release();
}

bool RowIdList::insert_ascending(std::int64_t id) {
    // Past the last place of ascending places: an append (a row inserted after the others).
    if (bits_ == 0 || (bits_ == INLINE && one_ < id)) return add(id);
    if (has_block() && block()->ascending && id > block()->ids()[block()->size - 1]) return add(id);
    if (!ascending() || contains(id)) return false;
    std::vector<std::int64_t> ids = to_vector();
    ids.insert(std::upper_bound(ids.begin(), ids.end(), id), id);
    *this = RowIdList(std::span<const std::int64_t>(ids));
    return true;
}

bool RowIdList::ascending() const noexcept {
    if (!has_block() || block()->ascending) return true;
    const_iterator it = begin();
    for (const_iterator next = std::next(it); next != end(); it = next++)
        if (*it >= *next) return false;
    return true;
}

RowIdList::const_iterator RowIdList::begin() const noexcept {
    if (bits_ == 0) return const_iterator();
    if (bits_ == INLINE) return const_iterator(&one_, nullptr, 0, 1);
    const Block* b = block();
    return const_iterator(b->ids(), b->gone, 0, b->size);
}

RowIdList::const_iterator RowIdList::end() const noexcept {
    if (bits_ == 0) return const_iterator();
    if (bits_ == INLINE) return const_iterator(&one_, nullptr, 1, 1);
    const Block* b = block();
    return const_iterator(b->ids(), nullptr, b->size, b->size);
}

bool operator==(const RowIdList& a, const RowIdList& b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace quorlix
