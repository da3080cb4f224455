// B+trees of byte keys and byte values in pager pages: the stored form of every table,
// index and the catalog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "value/keycodec.h"
#include "storage/pager.h"
#include "value/types.h"

namespace quorlix {

inline constexpr std::size_t MAX_KEY_LEN = 1024;
inline constexpr std::size_t MAX_INLINE_CELL = 2000;
inline constexpr std::uint8_t PAGE_TYPE_LEAF = 1;
inline constexpr std::uint8_t PAGE_TYPE_INTERIOR = 2;

// Detects a walk that comes back to a page it has already passed (Brent's method): constant
// memory, and a repeat is caught within a small multiple of the walk's distinct pages.
class CycleGuard {
public:
    // False when `page` closes a cycle.
    bool step(std::uint64_t page) noexcept {
        if (page == saved_ && have_) return false;
        if (lam_ == power_) {
            saved_ = page;
            have_ = true;
            power_ *= 2;
            lam_ = 0;
        }
        ++lam_;
        return true;
    }

private:
    std::uint64_t saved_ = 0;
    std::uint64_t power_ = 1;
    std::uint64_t lam_ = 1;
    bool have_ = false;
};

// A cell's value: bytes held inline, or a reference to an overflow chain.
struct CellValue {
    Bytes inline_bytes;
    std::uint64_t overflow_page = 0;  // 0 for an inline value
    std::uint32_t overflow_len = 0;

    bool is_overflow() const noexcept { return overflow_page != 0; }
};

struct LeafCell {
    Bytes key;
    CellValue value;
};

struct LeafNode {
    std::vector<LeafCell> cells;
    std::uint64_t next_leaf = 0;
};

struct InteriorCell {
    Bytes key;
    std::uint64_t child = 0;
};

struct InteriorNode {
    std::vector<InteriorCell> cells;
    std::uint64_t rightmost = 0;
};

// Page layouts.
Result<LeafNode> read_leaf(Pager& pager, std::uint64_t page);
Result<InteriorNode> read_interior(Pager& pager, std::uint64_t page);
// Parse an image already in hand (used by read snapshots too); `usable` is 4092 or 4096.
Result<LeafNode> parse_leaf(std::span<const std::uint8_t> image, std::uint64_t page, std::size_t usable);
Result<InteriorNode> parse_interior(std::span<const std::uint8_t> image, std::uint64_t page,
                                    std::size_t usable);
Result<void> write_leaf(Pager& pager, std::uint64_t page, const LeafNode& node);
Result<void> write_interior(Pager& pager, std::uint64_t page, const InteriorNode& node);

// Overflow chains.
Result<CellValue> write_overflow(Pager& pager, ByteView bytes);
Result<Bytes> read_cell_value(Pager& pager, const CellValue& value);
Result<void> free_overflow(Pager& pager, const CellValue& value);
// Pushes one page on the free list.
Result<void> free_page(Pager& pager, std::uint64_t page);

// Writes. The root may change on insert (a root split); the caller keeps the new one.
Result<std::uint64_t> btree_insert(Pager& pager, std::uint64_t root, ByteView key, ByteView value);
Result<bool> btree_delete(Pager& pager, std::uint64_t root, ByteView key);
// Deletes the keys, given in ascending order, leaf by leaf: a leaf is reached once and edited
// once however many of its keys go, and ends as the deletes one by one would leave it. Keys
// out of order are still deleted (each starts a new descent). Returns how many were present.
Result<std::uint64_t> btree_delete_sorted(Pager& pager, std::uint64_t root, std::span<const ByteView> keys);
// What btree_erase_checked did: keys[0, erased) are gone, and `stop` tells why it ended.
struct CheckedErase {
    enum class Stop {
        Done,     // every key erased
        Differs,  // keys[erased] is absent, or its value was refused
        Unfit,    // keys[erased] is stored where no edit of its leaf alone can erase it
    };
    std::size_t erased = 0;
    Stop stop = Stop::Done;
};
// Erases the keys (ascending) leaf by leaf as btree_delete_sorted does, but each only once
// `accept(i, value)` has accepted the value stored under keys[i]; a key out of order starts a
// new descent. It ends at the first key that is absent or refused (Differs) and at one whose
// value is an overflow chain or that is the last key of a root leaf (Unfit: left unchecked,
// for the caller's one-by-one path), or with `accept`'s error; every key before it is erased
// then, and its leaf ends as btree_delete of those keys one by one would leave it.
Result<CheckedErase> btree_erase_checked(Pager& pager, std::uint64_t root, std::span<const ByteView> keys,
                                         const std::function<Result<bool>(std::size_t, ByteView)>& accept);
Result<void> free_tree(Pager& pager, std::uint64_t root);
// A new tree: one empty leaf on a newly allocated page.
Result<std::uint64_t> create_empty_tree(Pager& pager);

// Reads.
Result<std::uint64_t> find_leaf(Pager& pager, std::uint64_t root, std::optional<ByteView> key);
Result<std::uint64_t> leftmost_leaf(Pager& pager, std::uint64_t page);
Result<std::optional<Bytes>> btree_get(Pager& pager, std::uint64_t root, ByteView key);

// Point lookups in one tree that keep the last leaf they read: a key between that leaf's
// first and last keys can lie in no other leaf, so it is looked up there without a descent
// from the root. For runs of lookups of neighbouring keys, such as the checks before a batch
// of row writes. Any change to the pager's pages drops the kept leaf.
class BTreeLookup {
public:
    BTreeLookup(Pager& pager, std::uint64_t root) noexcept : pager_(pager), root_(root) {}
    // btree_get into `value`: false when the key is absent.
    Result<bool> get_into(ByteView key, Bytes& value);
    // Edits of a key the last get_into found, made in its kept leaf without a descent; the leaf
    // stays kept. The page ends as btree_insert or btree_delete of the key would leave it. False,
    // with nothing changed, when the edit needs more than that one page: no leaf kept, an
    // overflow value before or after, a new value too large for the leaf's free room, or the
    // erase of the last key of a root leaf. A replace by the value already held changes no page.
    Result<bool> replace_found(ByteView key, ByteView value);
    Result<bool> erase_found(ByteView key);

private:
    Pager& pager_;
    std::uint64_t root_;
    std::uint64_t leaf_ = 0;  // 0: none kept
    std::uint64_t changes_ = 0;
    Bytes first_, last_;
};

namespace btree_detail {
struct AscendingKept;
}

// Point lookups of keys taken in ascending order, as when the rows an index names are fetched
// by sorted row id: the leaf of the last lookup stays in hand with its cells parsed, and a key
// between that leaf's first and last keys (which can lie in no other leaf) is searched there
// from where the last one was found, without a descent or a second parse. Any other key
// descends from the root, so keys out of order are still found, each at a descent's price.
// The parse is kept while the pager's change count stands; the tree must not be written
// meanwhile (a write only costs the next lookup a descent). The kept leaf's parse (~1.2 KiB) is
// borrowed from the pager's scratch and handed back, so a lookup per query allocates nothing.
class AscendingLookup {
public:
    AscendingLookup(Pager& pager, std::uint64_t root);
    ~AscendingLookup();
    AscendingLookup(const AscendingLookup&) = delete;
    AscendingLookup& operator=(const AscendingLookup&) = delete;
    // The value under `key` into `value`, an overflow value gathered whole; false when absent.
    Result<bool> get_into(ByteView key, Bytes& value);

private:
    Pager& pager_;
    std::uint64_t root_;
    std::unique_ptr<btree_detail::AscendingKept> kept_;
};

// A forward cursor over the leaf chain. Holds no page image, only page numbers and where
// the next cell lies, so any number of cursors may be open over a tree. After writes to the
// tree it continues from the same leaf and index as they now are.
class BTreeCursor {
public:
    BTreeCursor() = default;
    BTreeCursor(std::uint64_t leaf, std::size_t index) noexcept : leaf_(leaf), index_(index) {}
    // The next (key, value) pair in ascending key order, or nothing at the end.
    Result<std::optional<std::pair<Bytes, Bytes>>> next(Pager& pager);
    // The same into buffers the caller reuses across rows; false at the end.
    Result<bool> next_into(Pager& pager, Bytes& key, Bytes& value);

    std::uint64_t leaf() const noexcept { return leaf_; }
    std::size_t index() const noexcept { return index_; }

private:
    std::uint64_t leaf_ = 0;
    std::size_t index_ = 0;
    // Where cell `index_` starts in `leaf_`, and the leaf's shape, as parsed while the pager's
    // change count was `changes_`: a scan parses each leaf once unless the tree is written.
    const Pager* parsed_by_ = nullptr;
    std::uint64_t changes_ = 0;
    std::size_t offset_ = 0;
    std::size_t count_ = 0;
    std::uint64_t next_leaf_ = 0;
    CycleGuard chain_;
};

Result<BTreeCursor> btree_seek(Pager& pager, std::uint64_t root, std::optional<ByteView> key);

// A walk over every entry of a tree for a reader that takes them all (loading a table). It
// gives what a cursor from the leftmost leaf gives, with the same checks and errors, but reads
// the leaves the pager holds only in the page file (not cached, not in the log) in runs of
// neighbouring pages straight into a buffer of its own, checksums verified, and leaves the
// page cache as it was; any other page comes through the pager. A run grows while the chain
// keeps to it, so a tree whose leaves lie in order costs a read per run, not per page.
// The tree must not be written while the walk is in use.
class BTreeScan {
public:
    // At the first entry of the tree at `root`.
    static Result<BTreeScan> open(Pager& pager, std::uint64_t root);
    // The next entry, its views valid until the next call; false at the end.
    Result<bool> next(ByteView& key, ByteView& value);

private:
    explicit BTreeScan(Pager& pager) noexcept : pager_(&pager) {}
    // Makes `leaf_` the leaf in hand: its image, shape and first cell.
    Result<void> enter_leaf();
    // Reads up to `want` pages from `first` on straight from the page file into the run; how
    // many (0 when the first must come through the pager). A failed read fails as the pager's
    // read of `first` would.
    Result<std::size_t> read_run(std::uint64_t first, std::size_t want);
    std::uint8_t* run_page(std::size_t i) noexcept { return run_.get() + i * PAGE_SIZE; }
    void make_room(std::size_t pages);

    Pager* pager_;
    std::uint64_t leaf_ = 0;
    const std::uint8_t* img_ = nullptr;  // the leaf in hand, inside `run_`
    std::size_t index_ = 0;
    std::size_t count_ = 0;
    std::size_t offset_ = 0;
    std::uint64_t next_leaf_ = 0;
    CycleGuard chain_;
    // Page images run_first_ .. run_first_ + run_pages_ - 1, room for run_room_ of them.
    std::unique_ptr<std::uint8_t[]> run_;
    std::size_t run_room_ = 0;
    std::uint64_t run_first_ = 0;
    std::size_t run_pages_ = 0;
    std::size_t run_used_ = 0;      // leaves taken from the run
    std::uint64_t run_checked_ = 0;  // its pages before this one have had their checksums verified
    std::optional<std::uint64_t> file_len_;
    Bytes overflow_;
};


// Bulk build from sorted input and grafting.
//
// Builds a new tree bottom-up from entries given in ascending key order, packing leaves full
// and writing every page once:
//
//     TreeBuilder b(pager);
//     for (...) if (auto r = b.add(key, value); !r) ...;
//     auto root = b.finish();
//
// With a `root_page`, the root is written into that existing page (the empty root of a tree
// being filled) instead of a newly allocated one, so the tree keeps its root. The root is
// always the last page written; `finish(true)` holds it back until `write_root`, so that a
// caller filling several trees can build them all before the first root changes.
class TreeBuilder {
public:
    explicit TreeBuilder(Pager& pager, std::uint64_t root_page = 0);
    // Fails on a key over the limit or one not above the previous key.
    Result<void> add(ByteView key, ByteView value);
    // The root of the finished tree (one empty leaf when nothing was added). With `hold_root`
    // every page but the root is written.
    Result<std::uint64_t> finish(bool hold_root = false);
    // Writes the root held back by `finish(true)`.
    Result<void> write_root();

private:
    Result<void> close_current();

    std::uint64_t root_page_;
    std::unique_ptr<PageImage> root_image_;
    std::uint64_t root_at_ = 0;

    Pager& pager_;
    std::size_t usable_;
    std::unique_ptr<PageImage> current_;
    std::size_t current_used_;
    std::size_t current_count_ = 0;
    Bytes current_first_;
    // The leaf closed last, written once the leaf after it has its page.
    std::unique_ptr<PageImage> waiting_;
    std::uint64_t waiting_page_ = 0;
    Bytes waiting_first_;
    bool have_waiting_ = false;
    Bytes last_key_;
    bool any_ = false;
    std::vector<std::pair<Bytes, std::uint64_t>> level_;
};

// Adds the rows as row-tree entries: row i under the row id base + i, its record as the value.
Result<void> add_row_entries(TreeBuilder& builder, std::span<const Row> rows, std::int64_t base_rowid);
// `root_page` as for TreeBuilder: an existing page to hold the root, or 0.
Result<std::uint64_t> bulk_build_row_tree(Pager& pager, std::span<const Row> rows, std::int64_t base_rowid,
                                          std::uint64_t root_page = 0);
// A tree of (key, value) entries already in ascending key order.
Result<std::uint64_t> bulk_build_tree(Pager& pager, std::span<const std::pair<Bytes, Bytes>> entries);
Result<std::vector<std::pair<Bytes, std::uint64_t>>> build_interior_level(
    Pager& pager, std::span<const std::pair<Bytes, std::uint64_t>> entries);
Result<bool> is_empty_tree(Pager& pager, std::uint64_t root);
// A tree with A's keys followed by B's (every key of B above every key of A).
// The height of the result is at most one more than the taller of A and B. B's pages become
// part of the result (a B of one leaf is merged into A and its page freed): afterwards the
// caller keeps only the returned root.
Result<std::uint64_t> graft_tree(Pager& pager, std::uint64_t a, std::uint64_t b);
// A new root with the single separator B's leftmost key, A left of it and B its rightmost child.
Result<std::uint64_t> join_roots(Pager& pager, std::uint64_t a, std::uint64_t b);

}  // namespace quorlix
