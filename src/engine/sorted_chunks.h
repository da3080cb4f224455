// An ordered map kept as a row of sorted chunks: the in-memory indexes' container.
//
// A node-per-entry tree costs an allocation per entry and some twenty dependent cache misses
// per lookup in a table of a million rows, and its removals rebalance and free node by node.
// Here the entries lie in chunks of at most `CHUNK` entries, each sorted, the chunks in order;
// a lookup searches the chunks' fences (a small contiguous array) and then one chunk, both
// first through each key's head (`KeyHead`, held beside the keys), so that a list key's own
// block is read only where heads tie.
//
// The interface is that of `std::map` as the indexes' users call it, with the same answers for
// the same comparator: one entry per class of equivalent keys, the first key inserted kept,
// ascending iteration, `lower_bound`/`upper_bound`/`equal_range`, `erase` returning the next
// entry. What differs is validity: any insertion or erasure invalidates every iterator and
// reference into the map except the iterator it returns.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstdint>
#include <string_view>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/gallop.h"
#include "value/index_key.h"
#include "value/types.h"

namespace quorlix {

// A summary of a key that keeps `Value::cmp`'s order: of two keys with different heads, the one
// with the smaller head is the smaller key; equal heads leave the order to the keys. A head is a
// block per group of kinds that compare by kind (Texts and Uuids share one, as they compare by
// their bytes) and a word: an Int or a Float as an unsigned number in the same order, a Bool, or
// the first eight bytes of a text, big-endian and padded with zeros. Packed: a head is held
// beside every entry of every index, and alignment would take it from 9 bytes to 16.
struct [[gnu::packed]] KeyHead {
    std::uint8_t block = 0;
    std::uint64_t word = 0;
    friend constexpr auto operator<=>(const KeyHead&, const KeyHead&) noexcept = default;
};
static_assert(sizeof(KeyHead) == 9);

inline KeyHead key_head(const Value& v) noexcept {
    constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;
    KeyHead h;
    switch (v.kind()) {
        case Value::Kind::Null: return h;
        case Value::Kind::Bool:
            h.block = 1;
            h.word = v.as_bool() ? 1 : 0;
            return h;
        case Value::Kind::Int:
            h.block = 2;
            h.word = static_cast<std::uint64_t>(v.as_int()) ^ SIGN;
            return h;
        case Value::Kind::Float:
            h.block = 3;
            h.word = static_cast<std::uint64_t>(float_order_key(v.as_float())) ^ SIGN;
            return h;
        case Value::Kind::Text:
        case Value::Kind::Uuid: h.block = 4; break;
        case Value::Kind::Date: h.block = 5; break;
        case Value::Kind::DateTime: h.block = 6; break;
    }
    h.word = text_prefix_key(v.as_text());
    return h;
}

// Whether two values with this head are equivalent under `Value::cmp` (a Bool, an Int or a
// Float: the word holds the whole value), so that only a text's head leaves ties to the value.
constexpr bool key_head_is_whole(const KeyHead& h) noexcept { return h.block >= 1 && h.block <= 3; }

// The value a whole head was made from, bit for bit (a Float's sign of zero and NaN payload
// included): a key can be built from its head without reading the row it came from.
inline Value value_of_whole_head(const KeyHead& h) noexcept {
    constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;
    switch (h.block) {
        case 1: return Value::boolean(h.word != 0);
        case 2: return Value::integer(static_cast<std::int64_t>(h.word ^ SIGN));
        default: {
            // `float_order_key` flips the low 63 bits of a negative; flipping them back undoes it.
            auto i = static_cast<std::int64_t>(h.word ^ SIGN);
            if (i < 0) i ^= std::numeric_limits<std::int64_t>::max();
            return Value::real(std::bit_cast<double>(i));
        }
    }
}

// A list key's head is its first value's; the empty list, below every other, has Null's.
inline KeyHead key_head(const std::vector<Value>& key) noexcept { return key.empty() ? KeyHead{} : key_head(key.front()); }
inline KeyHead key_head(const IndexKey& key) noexcept { return key.empty() ? KeyHead{} : key_head(key.front()); }
inline KeyHead key_head(std::span<const Value> key) noexcept { return key.empty() ? KeyHead{} : key_head(key.front()); }

template <class K, class V, class Less>
class SortedChunks {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using key_compare = Less;

    // Entries per chunk at most. A chunk fills to this by appends at the map's end (loading,
    // ascending inserts) and splits in halves elsewhere.
    static constexpr std::size_t CHUNK = 128;

private:
    struct Chunk {
        std::vector<KeyHead> heads;  // heads[i] is key_head(items[i].first)
        std::vector<value_type> items;
    };

    template <bool Const>
    class Iter {
        using Map = std::conditional_t<Const, const SortedChunks, SortedChunks>;

    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = SortedChunks::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        Iter() noexcept = default;
        Iter(Map* map, std::size_t chunk, std::size_t pos) noexcept : map_(map), chunk_(chunk), pos_(pos) {}
        template <bool C = Const, class = std::enable_if_t<C>>
        Iter(const Iter<false>& o) noexcept : map_(o.map_), chunk_(o.chunk_), pos_(o.pos_) {}

        reference operator*() const noexcept { return map_->chunks_[chunk_].items[pos_]; }
        pointer operator->() const noexcept { return &map_->chunks_[chunk_].items[pos_]; }

        Iter& operator++() noexcept {
            if (++pos_ == map_->chunks_[chunk_].items.size()) {
                ++chunk_;
                pos_ = 0;
            }
            return *this;
        }
        Iter operator++(int) noexcept {
            Iter old = *this;
            ++*this;
            return old;
        }
        Iter& operator--() noexcept {
            if (pos_ == 0) {
                --chunk_;
                pos_ = map_->chunks_[chunk_].items.size();
            }
            --pos_;
            return *this;
        }
        Iter operator--(int) noexcept {
            Iter old = *this;
            --*this;
            return old;
        }

        friend bool operator==(const Iter& a, const Iter& b) noexcept {
            return a.chunk_ == b.chunk_ && a.pos_ == b.pos_;
        }

    private:
        friend class SortedChunks;
        friend class Iter<!Const>;
        Map* map_ = nullptr;
        // Always a real entry, or (chunk count, 0) for the end: one position per entry, so
        // that equal iterators compare equal.
        std::size_t chunk_ = 0;
        std::size_t pos_ = 0;
    };

public:
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    // A removed entry, for changing its key to an equivalent one and putting it back.
    class node_type {
    public:
        node_type() = default;
        bool empty() const noexcept { return !item_.has_value(); }
        explicit operator bool() const noexcept { return item_.has_value(); }
        K& key() noexcept { return item_->first; }
        V& mapped() noexcept { return item_->second; }

    private:
        friend class SortedChunks;
        std::optional<value_type> item_;
    };

    struct insert_return_type {
        iterator position;
        bool inserted = false;
        node_type node;
    };

    SortedChunks() = default;

    iterator begin() noexcept { return iterator(this, 0, 0); }
    const_iterator begin() const noexcept { return const_iterator(this, 0, 0); }
    iterator end() noexcept { return iterator(this, chunks_.size(), 0); }
    const_iterator end() const noexcept { return const_iterator(this, chunks_.size(), 0); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

    bool empty() const noexcept { return size_ == 0; }
    size_type size() const noexcept { return size_; }

    void clear() noexcept {
        chunks_.clear();
        fences_.clear();
        fence_heads_.clear();
        size_ = 0;
    }

    iterator lower_bound(const K& key) { return normal(place(key)); }
    const_iterator lower_bound(const K& key) const { return as_const(const_cast<SortedChunks*>(this)->lower_bound(key)); }

    // `lower_bound(key)` for a key above every entry before `from` (a walk through ascending
    // keys, each searched from the last one's place): when the key is at or below the last entry
    // of `from`'s chunk, only the rest of that chunk is searched, by its heads.
    iterator lower_bound_from(const_iterator from, const K& key) { return lower_bound_from(from, key, key_head(key)); }

    // `find(key)` for a key above every entry before `from`, searched as by `lower_bound_from`.
    iterator find_from(const_iterator from, const K& key) { return find_from(from, key, key_head(key)); }

    // The same for a key given as its values (a span over a row's one indexed value) with its
    // head, which a walk through many rows' keys has at hand: the key is then neither copied nor
    // read where heads settle the order.
    template <class Q>
    iterator find_from(const_iterator from, const Q& key, const KeyHead& head) {
        iterator it = lower_bound_from(from, key, head);
        return it != end() && holds_at(it, key, head) ? it : end();
    }

    template <class Q>
    iterator lower_bound_from(const_iterator from, const Q& key, const KeyHead& head) {
        if (from.chunk_ < chunks_.size()) {
            const Chunk& chunk = chunks_[from.chunk_];
            const KeyHead& last = chunk.heads.back();
            if (head < last || (head == last && !below(last, chunk.items.back().first, key)))
                return normal(Slot{from.chunk_, gallop_in_chunk(chunk, from.pos_, head, key)});
        }
        return normal(place(key, head));
    }

    iterator upper_bound(const K& key) {
        iterator it = lower_bound(key);
        if (it != end() && !less_(key, it->first)) ++it;
        return it;
    }
    const_iterator upper_bound(const K& key) const { return as_const(const_cast<SortedChunks*>(this)->upper_bound(key)); }

    std::pair<iterator, iterator> equal_range(const K& key) {
        iterator lo = lower_bound(key);
        iterator hi = lo;
        if (hi != end() && !less_(key, hi->first)) ++hi;
        return {lo, hi};
    }
    std::pair<const_iterator, const_iterator> equal_range(const K& key) const {
        auto [lo, hi] = const_cast<SortedChunks*>(this)->equal_range(key);
        return {as_const(lo), as_const(hi)};
    }

    iterator find(const K& key) {
        iterator it = lower_bound(key);
        return it != end() && holds_at(it, key) ? it : end();
    }
    const_iterator find(const K& key) const { return as_const(const_cast<SortedChunks*>(this)->find(key)); }

    bool contains(const K& key) const { return find(key) != end(); }
    size_type count(const K& key) const { return contains(key) ? 1 : 0; }

    V& at(const K& key) {
        iterator it = find(key);
        if (it == end()) throw std::out_of_range("SortedChunks::at");
        return it->second;
    }
    const V& at(const K& key) const { return const_cast<SortedChunks*>(this)->at(key); }

    V& operator[](const K& key) { return try_emplace(key).first->second; }
    V& operator[](K&& key) { return try_emplace(std::move(key)).first->second; }

    template <class... Args>
    std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
        return put(key, false, std::forward<Args>(args)...);
    }
    template <class... Args>
    std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
        return put(std::move(key), false, std::forward<Args>(args)...);
    }

    template <class M>
    std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
        return put(key, true, std::forward<M>(value));
    }
    template <class M>
    std::pair<iterator, bool> insert_or_assign(K&& key, M&& value) {
        return put(std::move(key), true, std::forward<M>(value));
    }

    std::pair<iterator, bool> insert(value_type item) {
        Slot s = place(item.first);
        if (holds(s, item.first)) return {normal(s), false};
        return {insert_at(s, std::move(item.first), std::move(item.second)), true};
    }

    // The hint is taken when the key belongs just before it (as `lower_bound` would return it),
    // which saves the search; otherwise the key is placed as by `try_emplace`.
    template <class KK, class... Args>
    iterator emplace_hint(const_iterator hint, KK&& key, Args&&... args) {
        if (auto s = hinted(hint, key)) return insert_at(*s, std::forward<KK>(key), std::forward<Args>(args)...);
        return put(std::forward<KK>(key), false, std::forward<Args>(args)...).first;
    }

    // Appends an entry whose key is above every key held, with no search and no comparison: a
    // map built from keys already in order. A key out of order breaks the map.
    template <class KK, class... Args>
    iterator push_back(KK&& key, Args&&... args) {
        const Slot s = chunks_.empty() ? Slot{0, 0} : Slot{chunks_.size() - 1, chunks_.back().items.size()};
        return insert_at(s, std::forward<KK>(key), std::forward<Args>(args)...);
    }

    iterator erase(const_iterator at) {
        const std::size_t c = at.chunk_;
        const std::size_t p = at.pos_;
        Chunk& chunk = chunks_[c];
        chunk.items.erase(chunk.items.begin() + static_cast<difference_type>(p));
        chunk.heads.erase(chunk.heads.begin() + static_cast<difference_type>(p));
        --size_;
        if (chunk.items.empty()) {
            drop_chunk(c);
            return iterator(this, c, 0);
        }
        // A thin chunk takes in its next one, whose entries then follow at the same positions.
        if (chunk.items.size() < CHUNK / 4 && c + 1 < chunks_.size() &&
            chunk.items.size() + chunks_[c + 1].items.size() <= CHUNK / 2) {
            Chunk& next = chunks_[c + 1];
            chunk.items.insert(chunk.items.end(), std::make_move_iterator(next.items.begin()),
                               std::make_move_iterator(next.items.end()));
            chunk.heads.insert(chunk.heads.end(), next.heads.begin(), next.heads.end());
            drop_chunk(c + 1);
        }
        return normal(Slot{c, p});
    }
    iterator erase(iterator at) { return erase(const_iterator(at)); }

    size_type erase(const K& key) {
        const_iterator it = find(key);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }

    // Erases the entries at the places given, in one pass: each chunk they lie in is compacted
    // once, and chunks left empty or thin are dropped or joined once at the end, where erasing
    // them one at a time would shift the rest of a chunk per entry (a DELETE of many rows). The
    // places may come in any order and repeat (an entry given twice goes once); the end is
    // passed over. The entries left are those the single erasures would leave. Every iterator
    // is invalidated. Returns how many entries went.
    size_type erase_batch(std::span<const iterator> at) {
        std::vector<Slot> slots;
        slots.reserve(at.size());
        for (const iterator& it : at)
            if (it.chunk_ < chunks_.size() && it.pos_ < chunks_[it.chunk_].items.size())
                slots.push_back(Slot{it.chunk_, it.pos_});
        auto before = [](const Slot& a, const Slot& b) { return a.chunk != b.chunk ? a.chunk < b.chunk : a.pos < b.pos; };
        auto same = [](const Slot& a, const Slot& b) { return a.chunk == b.chunk && a.pos == b.pos; };
        if (!std::is_sorted(slots.begin(), slots.end(), before)) std::sort(slots.begin(), slots.end(), before);
        slots.erase(std::unique(slots.begin(), slots.end(), same), slots.end());
        if (slots.empty()) return 0;
        bool reshape = false;
        for (std::size_t i = 0; i < slots.size();) {
            const std::size_t c = slots[i].chunk;
            Chunk& chunk = chunks_[c];
            std::size_t w = slots[i].pos;
            std::size_t r = w;
            for (; i < slots.size() && slots[i].chunk == c; ++i) {
                for (; r < slots[i].pos; ++r, ++w) keep_at(chunk, r, w);
                ++r;
            }
            for (; r < chunk.items.size(); ++r, ++w) keep_at(chunk, r, w);
            size_ -= chunk.items.size() - w;
            chunk.items.erase(chunk.items.begin() + static_cast<difference_type>(w), chunk.items.end());
            chunk.heads.erase(chunk.heads.begin() + static_cast<difference_type>(w), chunk.heads.end());
            reshape = reshape || w < CHUNK / 4;
        }
        if (reshape) rejoin_from(slots.front().chunk);
        return slots.size();
    }

    node_type extract(const_iterator at) {
        node_type node;
        node.item_.emplace(std::move(chunks_[at.chunk_].items[at.pos_]));
        erase(at);
        return node;
    }

    insert_return_type insert(node_type&& node) {
        insert_return_type out;
        if (node.empty()) {
            out.position = end();
            return out;
        }
        auto [it, inserted] = insert(std::move(*node.item_));
        node.item_.reset();
        out.position = it;
        out.inserted = inserted;
        return out;
    }

    friend bool operator==(const SortedChunks& a, const SortedChunks& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    // A place in a chunk, possibly one past its last entry.
    struct Slot {
        std::size_t chunk = 0;
        std::size_t pos = 0;
    };

    // `fences_[i]` is at or below every key of chunk i and above every key of chunk i - 1 (the
    // first chunk's fence is never read). Fences are copies made when a chunk starts; removals
    // keep them true, so they change only when chunks split, start or go.
    std::vector<Chunk> chunks_;
    std::vector<K> fences_;
    std::vector<KeyHead> fence_heads_;
    std::size_t size_ = 0;
    [[no_unique_address]] Less less_{};

    // Inserts the entry unless its key is held; `assign` then gives the held entry the value.
    template <class KK, class... Args>
    std::pair<iterator, bool> put(KK&& key, bool assign, Args&&... args) {
        Slot s = place(key);
        if (holds(s, key)) {
            if constexpr (sizeof...(Args) == 1) {
                if (assign) chunks_[s.chunk].items[s.pos].second = (std::forward<Args>(args), ...);
            }
            return {normal(s), false};
        }
        return {insert_at(s, std::forward<KK>(key), std::forward<Args>(args)...), true};
    }

    const_iterator as_const(iterator it) const noexcept { return const_iterator(this, it.chunk_, it.pos_); }

    // Whether two keys with this same head are equivalent by the head alone: a whole head, and
    // one value on each side. Such a tie is settled without reading a list key's own block (a
    // DELETE's walk through a large index of Ints).
    template <class A, class B>
    static bool heads_settle(const KeyHead& head, const A& a, const B& b) noexcept {
        if (!key_head_is_whole(head)) return false;
        if constexpr (std::is_same_v<K, std::vector<Value>> || std::is_same_v<K, IndexKey>)
            return a.size() == 1 && b.size() == 1;
        else return std::is_same_v<K, Value>;
    }

    // `less_(a, b)` for two keys that share the head.
    template <class A, class B>
    bool below(const KeyHead& head, const A& a, const B& b) const {
        return !heads_settle(head, a, b) && less_(a, b);
    }

    // Whether the entry at `it`, the lower bound of `key`, holds it.
    bool holds_at(iterator it, const K& key) const { return holds_at(it, key, key_head(key)); }
    template <class Q>
    bool holds_at(iterator it, const Q& key, const KeyHead& head) const {
        if (chunks_[it.chunk_].heads[it.pos_] != head) return false;
        return !below(head, key, it->first);
    }

    iterator normal(Slot s) noexcept {
        if (s.chunk < chunks_.size() && s.pos == chunks_[s.chunk].items.size()) return iterator(this, s.chunk + 1, 0);
        return iterator(this, s.chunk, s.pos);
    }

    bool holds(Slot s, const K& key) const {
        return s.chunk < chunks_.size() && s.pos < chunks_[s.chunk].items.size() &&
               !less_(key, chunks_[s.chunk].items[s.pos].first);
    }

    // Where `key` stands or would go: in the last chunk whose fence is at or below it, at its
    // lower bound there.
    Slot place(const K& key) const { return place(key, key_head(key)); }
    template <class Q>
    Slot place(const Q& key, const KeyHead& head) const {
        if (chunks_.empty()) return Slot{0, 0};
        // The last chunk whose fence is at or below the key: fences 1.. split as upper_bound.
        std::size_t lo = 1, n = fences_.size() - 1;
        while (n > 0) {
            const std::size_t half = n / 2;
            const std::size_t mid = lo + half;
            const KeyHead& fh = fence_heads_[mid];
            if (head < fh || (head == fh && below(fh, key, fences_[mid]))) {
                n = half;
            } else {
                lo = mid + 1;
                n -= half + 1;
            }
        }
        const std::size_t c = lo - 1;
        return Slot{c, lower_in_chunk(chunks_[c], 0, head, key)};
    }

    // Whether the chunk's entry `i` is below the key.
    template <class Q>
    bool entry_below(const Chunk& chunk, std::size_t i, const KeyHead& head, const Q& key) const {
        const KeyHead& eh = chunk.heads[i];
        return eh < head || (eh == head && below(eh, chunk.items[i].first, key));
    }

    // The first entry of the chunk from `at` on that is not below the key.
    template <class Q>
    std::size_t lower_in_chunk(const Chunk& chunk, std::size_t at, const KeyHead& head, const Q& key) const {
        return lower_in_range(chunk, at, chunk.items.size(), head, key);
    }

    // The first entry in [at, end) that is not below the key, or `end`.
    template <class Q>
    std::size_t lower_in_range(const Chunk& chunk, std::size_t at, std::size_t end, const KeyHead& head,
                               const Q& key) const {
        std::size_t n = end - at;
        while (n > 0) {
            const std::size_t half = n / 2;
            const std::size_t mid = at + half;
            if (entry_below(chunk, mid, head, key)) {
                at = mid + 1;
                n -= half + 1;
            } else {
                n = half;
            }
        }
        return at;
    }

    // `lower_in_chunk` for a key expected a few entries past `at` (a walk through ascending
    // keys): it steps out 1, 2, 4, ... entries and searches the last step only, so it reads the
    // heads near `at` instead of the middle of the chunk first.
    template <class Q>
    std::size_t gallop_in_chunk(const Chunk& chunk, std::size_t at, const KeyHead& head, const Q& key) const {
        const auto [lo, hi] = gallop_range(at, chunk.items.size(),
                                           [&](std::size_t i) { return entry_below(chunk, i, head, key); });
        return lower_in_range(chunk, lo, hi, head, key);
    }

    // The slot for a new `key` right before `hint`, when that is where it belongs.
    std::optional<Slot> hinted(const_iterator hint, const K& key) const {
        if (chunks_.empty()) return std::nullopt;
        if (hint.chunk_ < chunks_.size() && !less_(key, hint->first)) return std::nullopt;
        if (hint == begin()) return Slot{0, 0};
        const_iterator prev = std::prev(hint);
        if (!less_(prev->first, key)) return std::nullopt;
        // At the end of the previous entry's chunk, unless the key reaches the hint chunk's
        // fence (fences may lie below their chunk's first key): then at that chunk's front.
        if (hint.pos_ == 0 && hint.chunk_ < chunks_.size() && !less_(key, fences_[hint.chunk_]))
            return Slot{hint.chunk_, 0};
        return Slot{prev.chunk_, prev.pos_ + 1};
    }

    template <class KK, class... Args>
    iterator insert_at(Slot s, KK&& key, Args&&... args) {
        const KeyHead head = key_head(key);
        if (chunks_.empty()) {
            start_chunk(0, key, head);
            s = Slot{0, 0};
        } else if (chunks_[s.chunk].items.size() == CHUNK) {
            if (s.chunk + 1 == chunks_.size() && s.pos == CHUNK) {
                // Past the map's end: a new chunk, the full one kept full.
                start_chunk(s.chunk + 1, key, head);
                s = Slot{s.chunk + 1, 0};
            } else {
                const auto half = static_cast<difference_type>(CHUNK / 2);
                Chunk& full = chunks_[s.chunk];
                Chunk upper = fresh_chunk();
                upper.items.insert(upper.items.end(), std::make_move_iterator(full.items.begin() + half),
                                   std::make_move_iterator(full.items.end()));
                upper.heads.insert(upper.heads.end(), full.heads.begin() + half, full.heads.end());
                full.items.erase(full.items.begin() + half, full.items.end());
                full.heads.erase(full.heads.begin() + half, full.heads.end());
                const KeyHead upper_head = upper.heads.front();
                chunks_.insert(chunks_.begin() + static_cast<difference_type>(s.chunk + 1), std::move(upper));
                fences_.insert(fences_.begin() + static_cast<difference_type>(s.chunk + 1),
                               chunks_[s.chunk + 1].items.front().first);
                fence_heads_.insert(fence_heads_.begin() + static_cast<difference_type>(s.chunk + 1), upper_head);
                if (s.pos > CHUNK / 2) s = Slot{s.chunk + 1, s.pos - CHUNK / 2};
                // At exactly `half` the key goes at the end of the lower half: it lies below
                // the new fence (the old entry at `half`, above the key).
            }
        }
        Chunk& chunk = chunks_[s.chunk];
        chunk.items.emplace(chunk.items.begin() + static_cast<difference_type>(s.pos), std::piecewise_construct,
                            std::forward_as_tuple(std::forward<KK>(key)), std::forward_as_tuple(std::forward<Args>(args)...));
        chunk.heads.insert(chunk.heads.begin() + static_cast<difference_type>(s.pos), head);
        ++size_;
        return iterator(this, s.chunk, s.pos);
    }

    static Chunk fresh_chunk() {
        Chunk c;
        c.items.reserve(CHUNK);
        c.heads.reserve(CHUNK);
        return c;
    }

    void start_chunk(std::size_t c, const K& fence, KeyHead head) {
        chunks_.insert(chunks_.begin() + static_cast<difference_type>(c), fresh_chunk());
        fences_.insert(fences_.begin() + static_cast<difference_type>(c), fence);
        fence_heads_.insert(fence_heads_.begin() + static_cast<difference_type>(c), head);
    }

    void keep_at(Chunk& chunk, std::size_t from, std::size_t to) {
        if (from == to) return;
        chunk.items[to] = std::move(chunk.items[from]);
        chunk.heads[to] = chunk.heads[from];
    }

    // From chunk `first` on: empty chunks go, and a thin chunk takes in the chunks after it
    // while they fit in half a chunk together, as `erase` does for one. Each chunk keeps its
    // fence; a chunk taken in gives up its own.
    void rejoin_from(std::size_t first) {
        std::size_t w = first;
        for (std::size_t r = first; r < chunks_.size(); ++r) {
            Chunk& chunk = chunks_[r];
            if (chunk.items.empty()) continue;
            if (w > first) {
                Chunk& prev = chunks_[w - 1];
                if (prev.items.size() < CHUNK / 4 && prev.items.size() + chunk.items.size() <= CHUNK / 2) {
                    prev.items.insert(prev.items.end(), std::make_move_iterator(chunk.items.begin()),
                                      std::make_move_iterator(chunk.items.end()));
                    prev.heads.insert(prev.heads.end(), chunk.heads.begin(), chunk.heads.end());
                    continue;
                }
            }
            if (w != r) {
                chunks_[w] = std::move(chunk);
                fences_[w] = std::move(fences_[r]);
                fence_heads_[w] = fence_heads_[r];
            }
            ++w;
        }
        chunks_.erase(chunks_.begin() + static_cast<difference_type>(w), chunks_.end());
        fences_.erase(fences_.begin() + static_cast<difference_type>(w), fences_.end());
        fence_heads_.erase(fence_heads_.begin() + static_cast<difference_type>(w), fence_heads_.end());
    }

    void drop_chunk(std::size_t c) {
        chunks_.erase(chunks_.begin() + static_cast<difference_type>(c));
        fences_.erase(fences_.begin() + static_cast<difference_type>(c));
        fence_heads_.erase(fence_heads_.begin() + static_cast<difference_type>(c));
    }
};

}  // namespace quorlix
