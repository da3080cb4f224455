// Writing many rows of one table at once: whole row and index trees built bottom-up from
// rows in memory, and runs of new rows appended after the stored ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "value/keycodec.h"
#include "engine/catalog.h"
#include "value/types.h"

namespace quorlix {

class TreeBuilder;

// Index keys collected in one buffer, then sorted by their bytes and built into a tree; each
// entry remembers the row it came from. The buffer holds only the column values of each key:
// the row id that ends every stored key is kept in the entry and appended as the key is handed
// out, so that the keys of a whole table cost their values' bytes and one small entry each.
class IndexKeyArena {
public:
    // Lengths and positions are counted in 32 bits: a key is at most a few kilobytes, and the
    // rows of one call are held in memory.
    struct Entry {
        std::size_t offset = 0;
        std::int64_t rowid = 0;
        std::uint32_t prefix_len = 0;  // bytes of the column values, before the row id
        std::uint32_t row = 0;         // position of the row in the caller's sequence
    };

    // Room for the keys of these rows at these positions, so that the buffers are allocated
    // once, at their size: growing them by doubling holds the old and the new block at once.
    // An empty arena gives its old buffers back before taking larger ones.
    void reserve(std::span<const Row> rows, std::span<const std::uint64_t> positions);
    // Adds the row's key under `rowid` unless it has a Null at one of the positions.
    void add(const Row& row, std::span<const std::uint64_t> positions, std::int64_t rowid, std::size_t row_pos);
    // Orders the entries by the bytes of their whole keys (values, then row id).
    void sort();
    // A new tree of the entries (sorted) with empty values; its root goes into `root_page`
    // when that is given (see TreeBuilder).
    Result<std::uint64_t> build(Pager& pager, std::uint64_t root_page = 0) const;
    // Adds the entries (sorted) to a builder, with empty values.
    Result<void> add_to(TreeBuilder& builder) const;

    // The column values of the entry's key.
    ByteView prefix(const Entry& e) const noexcept { return {data_.data() + e.offset, e.prefix_len}; }
    // The entry's whole stored key (values, then row id), into `out`, replacing its contents.
    void key(const Entry& e, Bytes& out) const;
    const std::vector<Entry>& entries() const noexcept { return entries_; }
    void clear() noexcept {
        data_.clear();
        entries_.clear();
    }

private:
    Bytes data_;
    std::vector<Entry> entries_;
};

// The first index key over the limit among the rows, as the error a tree build would give;
// checked before anything is allocated.
Result<void> check_index_key_lengths(const std::vector<std::uint64_t>& positions, std::span<const Row> rows);

struct MemIndex;

// The in-memory indexes of the rows being written, with the rows' memory ids (in row order,
// each the one before plus one): an index tree whose in-memory index walks the rows in the
// order of their stored keys is built from that walk instead of from keys collected and
// sorted, which costs a buffer of every key of the table. The trees are the same either way;
// an index that is missing, holds other rows, or orders them otherwise is sorted as before.
struct InMemoryOrder {
    const NameMap<MemIndex>* indexes = nullptr;
    std::span<const std::int64_t> rowids;
};

// When a whole-table write lets go of the trees it replaces.
enum class OldTrees {
    // Once the catalog names the new trees: a failure part way leaves the old trees whole and
    // named (at worst the new trees' pages leak), but the new trees cannot take the old ones'
    // pages, so the file grows by the table's size.
    FreedAfterSwitch,
    // Each just before its replacement is built, which then takes its pages from the free
    // list: the file does not grow. Until the write ends the catalog cache names no tree (0)
    // in place of each tree let go of, from before its first page is freed, so that nothing
    // frees a tree twice; the catalog tree still names them, so after a failure the cache
    // must not be committed as it is. Only a caller that then goes back to the last commit
    // (Database::revert_to_last_commit) may ask for it.
    FreedFirst,
};

// Replaces the table's row tree and every index tree with trees of `rows`, stored under row ids
// 1 to n; next row id n + 1, hint n + 1025. The old trees go as `old` says. Freed after the
// switch, a tree that was empty keeps its root page, which then holds the new tree's root;
// every root changes only after all pages below the roots are written. An index key over the
// limit is refused before anything is freed or written.
Result<void> rewrite_table_rows(PagedStorage& storage, std::string_view table, std::span<const Row> rows,
                                const InMemoryOrder& order = {}, OldTrees old = OldTrees::FreedAfterSwitch);

// The same for a table whose row tree is still empty; the new rows fill its empty roots.
Result<void> build_table_storage(PagedStorage& storage, std::string_view table, std::span<const Row> rows,
                                 const InMemoryOrder& order = {});

// Replaces every index tree with one built from `rows` (row i stored under row id i + 1).
// No unique check: the rows are taken as they are.
Result<void> rebuild_index_trees(PagedStorage& storage, std::string_view table, std::span<const Row> rows);

// Stores the rows after the stored ones under newly allocated row ids and adds their index
// entries with the unique checks; returns the ids in row order. Into an empty tree the rows
// are built under its existing root page. When `first_memory_rowid` (the
// in-memory id of the first row) is at or above the next stored id, the stored ids start there,
// so that memory and storage keep naming rows alike.
Result<std::vector<std::int64_t>> append_stored_rows(PagedStorage& storage, std::string_view table,
                                                     std::span<const Row> rows,
                                                     std::optional<std::int64_t> first_memory_rowid = std::nullopt);

}  // namespace quorlix
