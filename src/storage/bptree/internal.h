// Shared pieces of the B+tree sources: byte helpers, in-place page views, cycle guards and
// the write path's node surgery. Not part of the module's interface.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "storage/bptree.h"

namespace quorlix::btree_detail {

inline constexpr std::size_t NODE_HEADER = 12;
inline constexpr std::size_t LEAF_CELL_HEADER = 7;
inline constexpr std::size_t INTERIOR_CELL_HEADER = 10;
inline constexpr std::size_t OVERFLOW_REF = 8;
// No valid page holds more cells than this: every cell takes at least its header.
inline constexpr std::size_t MAX_LEAF_CELLS = (PAGE_SIZE - NODE_HEADER) / LEAF_CELL_HEADER;
inline constexpr std::size_t MAX_INTERIOR_CELLS = (PAGE_SIZE - NODE_HEADER) / INTERIOR_CELL_HEADER;

inline std::uint16_t le16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t le64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void put16(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, 2); }
inline void put32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void put64(std::uint8_t* p, std::uint64_t v) noexcept { std::memcpy(p, &v, 8); }

inline std::uint64_t be64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
}

// Unsigned byte order, a prefix first.
inline int compare_keys(ByteView a, ByteView b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    // Keys of a tree mostly differ within their first sixteen bytes (an encoded Int is nine):
    // loads of eight settle the order there, and a shorter rest is gathered byte by byte,
    // without a call into memcmp.
    std::size_t at = 0;
    for (; at + 8 <= n && at < 16; at += 8) {
        const std::uint64_t x = be64(a.data() + at), y = be64(b.data() + at);
        if (x != y) return x < y ? -1 : 1;
    }
    if (n - at > 8) {
        const int c = std::memcmp(a.data() + at, b.data() + at, n - at);
        if (c != 0) return c;
    } else if (at < n) {
        std::uint64_t x = 0, y = 0;
        for (std::size_t i = at; i < n; ++i) {
            x = (x << 8) | a[i];
            y = (y << 8) | b[i];
        }
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

inline std::size_t overflow_payload(std::size_t usable) noexcept { return usable - 8; }

inline Error bad_type(std::uint8_t t) { return Error::storage(fmt::format("invalid b+tree page type: {}", t)); }
inline Error cycle_at(std::uint64_t page) { return Error::storage(fmt::format("b+tree cycle at page {}", page)); }

// A leaf image read in place. Every cell was checked to lie within the usable size.
struct LeafView {
    const std::uint8_t* img = nullptr;
    std::size_t count = 0;
    std::uint64_t next = 0;
    std::size_t end = NODE_HEADER;  // offset just past the last cell
    std::array<std::uint16_t, MAX_LEAF_CELLS + 1> off{};

    std::size_t key_len(std::size_t i) const noexcept { return le16(img + off[i]); }
    ByteView key(std::size_t i) const noexcept { return {img + off[i] + LEAF_CELL_HEADER, key_len(i)}; }
    std::uint32_t value_len(std::size_t i) const noexcept { return le32(img + off[i] + 2); }
    bool overflow(std::size_t i) const noexcept { return img[off[i] + 6] != 0; }
    const std::uint8_t* payload(std::size_t i) const noexcept { return img + off[i] + LEAF_CELL_HEADER + key_len(i); }
    ByteView inline_value(std::size_t i) const noexcept { return {payload(i), value_len(i)}; }
    std::uint64_t overflow_page(std::size_t i) const noexcept { return le64(payload(i)); }
    std::size_t cell_end(std::size_t i) const noexcept { return i + 1 < count ? off[i + 1] : end; }
    std::size_t cell_size(std::size_t i) const noexcept { return cell_end(i) - off[i]; }
    CellValue cell_value(std::size_t i) const;
    // The whole value of cell i into `out`, replacing what it held: the inline bytes, or the
    // overflow chain gathered (which may evict this leaf's image from the cache).
    Result<void> value_into(Pager& pager, std::size_t i, Bytes& out) const;
    // First cell whose key is not less than `key`; `found` tells whether it is equal.
    std::size_t lower_bound(ByteView key, bool& found) const noexcept { return lower_bound_in(0, count, key, found); }
    // `lower_bound` for a key above every cell before `lo` and not above the cell at `hi`.
    std::size_t lower_bound_in(std::size_t lo, std::size_t hi, ByteView key, bool& found) const noexcept;
    // `lower_bound` for a key above every cell before `from`, expected a few cells past it (keys
    // taken out in ascending order): steps out 1, 2, 4, ... cells and searches the last step.
    std::size_t lower_bound_from(std::size_t from, ByteView key, bool& found) const noexcept;
};

// An interior image read in place.
struct InteriorView {
    const std::uint8_t* img = nullptr;
    std::size_t count = 0;
    std::uint64_t rightmost = 0;
    std::size_t end = NODE_HEADER;
    std::array<std::uint16_t, MAX_INTERIOR_CELLS + 1> off{};

    // The length is held within the parsed cells: a parse kept past a change it missed reads
    // wrong keys, never bytes outside the page.
    ByteView key(std::size_t i) const noexcept {
        const std::size_t room = end - off[i] - INTERIOR_CELL_HEADER;
        const std::size_t len = le16(img + off[i]);
        return {img + off[i] + INTERIOR_CELL_HEADER, len < room ? len : room};
    }
    std::uint64_t child(std::size_t i) const noexcept { return le64(img + off[i] + 2); }
    // The child at a slot: cell i's child, or the rightmost child for slot == count.
    std::uint64_t slot_child(std::size_t slot) const noexcept { return slot < count ? child(slot) : rightmost; }
    // Slot of the first cell whose key is greater than `key` (count when none): a key equal
    // to a separator goes right.
    std::size_t route(ByteView key) const noexcept;
};

// The parsed form of interior page `page` whose cached image is `img`. Parses are kept with
// the pager (BTreeScratch) and reused while it reports no change other than the edits
// announced through note_edits_forgotten, so the hot upper levels of a tree are not parsed
// again on every descent, inserts included. The view stays valid until the next call on the
// same pager.
Result<const InteriorView*> interior_view(Pager& pager, std::uint64_t page, const std::uint8_t* img);

// Drops the parse of one page (page_changed calls it), so that a write which announces itself
// through note_edits_forgotten keeps the parses of the pages it did not touch.
void forget_parse(Pager& pager, std::uint64_t page) noexcept;
// Announces that every change to page content since the change count was `before` was made
// by this module and went through page_changed (allocations included: a page the pager hands
// out is written, and forgotten, before anything reads it). The other parses stay good.
void note_edits_forgotten(Pager& pager, std::uint64_t before) noexcept;

// Every b+tree edit of a page image ends here: the page is dirty, its parse is forgotten, and the
// pager's change count moves for readers that keep parses of their own.
inline void page_changed(Pager& pager, CachedPage& cached, std::uint64_t page) noexcept {
    cached.dirty = true;
    forget_parse(pager, page);
    pager.note_change();
}

// Fail with a Storage error unless the image is a well-formed leaf (type checked by the caller).
Result<void> scan_leaf(const std::uint8_t* img, std::uint64_t page, std::size_t usable, LeafView& out);
// scan_leaf of a cached page; the cell offsets stay with the cached image while it stays as it
// was (CachedPage::cells), so a leaf is checked once per image instead of on every point lookup
// that reaches it.
Result<void> view_leaf(Pager& pager, CachedPage& cached, std::uint64_t page, LeafView& out);
Result<void> scan_interior(const std::uint8_t* img, std::uint64_t page, std::size_t usable, InteriorView& out);

// The leaf a descent ends at, with its cache entry (valid until the next pager call that
// may insert into the cache).
struct LeafAt {
    std::uint64_t page = 0;
    CachedPage* cached = nullptr;
};
Result<LeafAt> leaf_for(Pager& pager, std::uint64_t root, std::optional<ByteView> key);

// Appends the whole value of an overflow chain to `out`.
Result<void> append_overflow(Pager& pager, std::uint64_t first, std::uint32_t len, Bytes& out);

std::size_t leaf_cell_size(const LeafCell& c) noexcept;
std::size_t interior_cell_size(const InteriorCell& c) noexcept;

// A page image copied whole into the cache, marked dirty.
Result<void> write_image(Pager& pager, std::uint64_t page, const PageImage& image);

// One step of a descent: the interior page and the slot taken in it.
struct PathStep {
    std::uint64_t page = 0;
    std::size_t slot = 0;
};

// Parses of interior pages, set-associative so the few hundred interior pages above a large
// tree's leaves stay parsed together instead of evicting each other from shared slots. A set
// is allocated when a page first falls into it: a pager of small trees holds a few sets, and
// none holds more than SETS * WAYS parses.
struct InteriorParses {
    static constexpr std::size_t SETS = 128;
    static constexpr std::size_t WAYS = 4;

    struct Parsed {
        std::uint64_t epoch = 0;  // 0: empty
        std::uint64_t page = 0;
        InteriorView view;
    };
    using Set = std::array<Parsed, WAYS>;

    // The parses are good at this change count of the pager; any other count starts a new
    // epoch, which empties every slot at once.
    std::uint64_t seen = 0;
    std::uint64_t epoch = 0;
    std::array<std::unique_ptr<Set>, SETS> sets;
    std::array<std::uint8_t, SETS> victim{};

    static std::size_t set_of(std::uint64_t page) noexcept {
        return static_cast<std::size_t>((page * 0x9E3779B97F4A7C15ULL) >> 32) % SETS;
    }
};

}  // namespace quorlix::btree_detail

namespace quorlix {

namespace btree_detail {

// What an AscendingLookup keeps between its lookups.
struct AscendingKept {
    std::uint64_t leaf = 0;  // 0: none in hand
    std::uint64_t changes = 0;
    // Cells before it hold keys below the key looked up last.
    std::size_t from = 0;
    // The leaf's first and last keys, so a key elsewhere costs no page access to find out.
    Bytes first, last;
    LeafView view;
};

}  // namespace btree_detail

// What the tree keeps for one pager. The parses carry over from call to call; every buffer is
// filled before it is read, within one call.
struct BTreeScratch {
    btree_detail::InteriorParses parses;
    // The kept state of the last AscendingLookup that ended, lent to the next one made.
    std::unique_ptr<btree_detail::AscendingKept> spare_lookup;
    // The descent of an insert, for the separators a split sends up.
    std::vector<btree_detail::PathStep> path;
    // A leaf's cells and the new one, laid out back to back before a split (two pages: the
    // cells of one page and one more cell), and the running sums of their sizes.
    std::vector<std::uint8_t> laid;
    std::vector<std::size_t> prefix;
};

}  // namespace quorlix

namespace quorlix::btree_detail {

// The pager's scratch, made at the first call that needs it.
inline BTreeScratch& scratch_of(Pager& pager) {
    auto& s = pager.btree_scratch();
    if (!s) s.reset(new BTreeScratch());
    return *s;
}

// A new interior root with one separator between two subtrees.
Result<std::uint64_t> new_root(Pager& pager, ByteView sep, std::uint64_t left, std::uint64_t right);

// Puts the cell (sep, left) at `slot` of the interior node at path.back() and makes `right`
// the child that follows it; splits upward along the path as needed. Returns the new root when
// the path's top node split, else `root`.
Result<std::uint64_t> insert_separator(Pager& pager, std::uint64_t root, std::vector<PathStep>& path,
                                       ByteView sep, std::uint64_t left, std::uint64_t right);

// A cell value about to be stored: inline bytes, or an overflow chain already written.
struct NewValue {
    ByteView inline_bytes;
    std::uint64_t overflow_page = 0;  // 0 for inline
    std::uint32_t overflow_len = 0;
};

// Writes one leaf cell at `at`.
inline void put_leaf_cell(std::uint8_t* at, ByteView key, const NewValue& v) {
    put16(at, static_cast<std::uint16_t>(key.size()));
    if (v.overflow_page != 0) {
        put32(at + 2, v.overflow_len);
        at[6] = 1;
    } else {
        put32(at + 2, static_cast<std::uint32_t>(v.inline_bytes.size()));
        at[6] = 0;
    }
    at += LEAF_CELL_HEADER;
    if (!key.empty()) std::memcpy(at, key.data(), key.size());
    at += key.size();
    if (v.overflow_page != 0) put64(at, v.overflow_page);
    else if (!v.inline_bytes.empty()) std::memcpy(at, v.inline_bytes.data(), v.inline_bytes.size());
}

// Insert into the tree a cell whose value is already built (the tree takes over an overflow
// chain). Returns the root.
Result<std::uint64_t> insert_cell(Pager& pager, std::uint64_t root, ByteView key, const NewValue& value);

// The first key of the tree in key order (empty leaves passed over), or nothing when the tree
// holds no key.
Result<std::optional<Bytes>> first_key(Pager& pager, std::uint64_t root);

}  // namespace quorlix::btree_detail
