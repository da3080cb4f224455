// Stored rows and index entries of a table in a page file, one row at a time.
//
// A table is one row tree (key: the key encoding of Int(row id); value: the row record) and
// one index tree per index (key: the key encodings of the indexed values followed by that of
// Int(row id); value empty; no entry for a row with a Null at an indexed column). The table's
// cached catalog entry names the roots and holds the row-id counters. Everything here changes
// pages only in the pager's cache and never commits.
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

// How many rows ahead of its use a walk over rows asks for one with `prefetch_row`.
inline constexpr std::size_t ROW_PREFETCH_AHEAD = 8;

// Asks the cache for a row's values ahead of their use: a walk over many scattered rows, each
// a block of its own, otherwise waits on memory at every row's first value.
inline void prefetch_row(const Row& row) noexcept {
    const char* at = reinterpret_cast<const char*>(row.data());
    const char* end = reinterpret_cast<const char*>(row.data() + row.size());
    for (; at < end; at += 64) __builtin_prefetch(at);
}

// A bound above the row ids handed out is written once per this many allocations.
inline constexpr std::uint64_t ROWID_HINT_STEP = 1024;

// Hands out the table's next row id. Writes the catalog entry when the id reaches the stored
// hint, raising the hint ROWID_HINT_STEP + 1 past the id.
Result<Value> allocate_rowid(PagedStorage& storage, std::string_view table);

// Stores (or replaces) the row record under `key`; a moved row-tree root is written to the
// cache and the catalog tree.
Result<void> store_row(PagedStorage& storage, std::string_view table, ByteView key, const Row& row);

// Adds the row's entry to every index of the table, in catalog order, with the unique checks.
// Moved index roots are written to the cache and the catalog tree.
Result<void> store_index_entries(PagedStorage& storage, std::string_view table, std::int64_t rowid, const Row& row);

// Adds one entry to the index tree at `root`; returns the root after the insert.
Result<std::uint64_t> insert_index_entry(PagedStorage& storage, std::string_view table, std::uint64_t root,
                                         std::int64_t rowid, const Row& row, std::span<const std::uint64_t> positions,
                                         bool unique);

// Removes the row's entries from every index; `row` must be the row as stored.
Result<void> remove_index_entries(PagedStorage& storage, std::string_view table, std::int64_t rowid, const Row& row);

// Replaces a stored row and its index entries; `old_row` must be the row as stored.
Result<void> update_stored_row(PagedStorage& storage, std::string_view table, std::int64_t rowid, const Row& old_row,
                               const Row& new_row);

// The index half of update_stored_row, for a row whose record is already stored: the entries
// whose key bytes change move, in the same steps update_stored_row takes.
Result<void> move_index_entries(PagedStorage& storage, std::string_view table, std::int64_t rowid, const Row& old_row,
                                const Row& new_row);

// Removes a stored row and its index entries; an id that is not stored is no error.
Result<void> delete_stored_row(PagedStorage& storage, std::string_view table, std::int64_t rowid, const Row& row);

// Removes many stored rows and their index entries, tree by tree and leaf by leaf: the same
// trees as `delete_stored_row` for each row in turn. `rows[i]` is the row stored under
// `rowids[i]`; ids that are not stored are no error. The first `rows_erased` rows are already
// gone from the row tree: only their index entries are removed.
Result<void> delete_stored_rows(PagedStorage& storage, std::string_view table, std::span<const std::int64_t> rowids,
                                std::span<const Row* const> rows, std::size_t rows_erased = 0);

// The row stored under the row id, or nothing.
Result<std::optional<Row>> fetch_row(PagedStorage& storage, std::string_view table, const Value& rowid);

// The row's values at the positions, or nothing when one of them is Null.
std::optional<std::vector<Value>> stored_index_key_from_row(const Row& row, std::span<const std::uint64_t> positions);

// ---------------------------------------------------------------------------
// Helpers shared by the bulk writers and the scans

// The key of a row id in the row tree.
Bytes rowid_key(std::int64_t rowid);
// Appends the key encodings of the row's values at the positions; false (with `out` as it
// was) when one of them is Null.
bool append_index_key_values(const Row& row, std::span<const std::uint64_t> positions, Bytes& out);
// Length of a row's index key (row id included), without building it; 0 when the row has a
// Null at one of the positions.
std::size_t index_key_len(const Row& row, std::span<const std::uint64_t> positions);
// `insert_index_entry` for a key already built in `key`: the column encodings (its first
// `prefix_len` bytes) followed by Int(rowid). `key` is scratch afterwards.
Result<std::uint64_t> insert_encoded_index_entry(PagedStorage& storage, std::string_view table, std::uint64_t root,
                                                 std::int64_t rowid, const Row& row,
                                                 std::span<const std::uint64_t> positions, bool unique, Bytes& key,
                                                 std::size_t prefix_len);
// A decoded stored row must hold one value per column of its table.
Result<void> check_row_width(const Row& row, const Value& rowid, std::string_view table, std::size_t columns);

}  // namespace quorlix
