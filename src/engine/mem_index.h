// The in-memory indexes of loaded tables: the primary-key index and the secondary indexes,
// with the row-id bookkeeping that keeps them in step with the rows. The operations
// themselves are methods of `Database` (engine/database.h); this header holds what they share with
// the query engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "engine/stored_scan.h"  // Bound
#include "value/types.h"

namespace quorlix {

// The row's values at the positions, or absent when one is Null or lies past the row's end.
std::optional<IndexKey> index_key_from_row(const Row& row, std::span<const std::uint64_t> positions);

// Keep an index's sets of rows without a key (`null_rows`, `partial_rows`) in step with the
// rows: `note_unkeyed_row` files a row that has no key under why it has none (a row with a key
// is left alone); `forget_unkeyed_row` takes the id out of both. Every path that adds a row to
// `entries` or takes one out calls one of them for a row without key.
void note_unkeyed_row(MemIndex& index, const Row& row, std::int64_t rowid);
void forget_unkeyed_row(MemIndex& index, std::int64_t rowid);

// Where `std::lower_bound` puts `rowid` in ascending `ids`, when the id stands there; absent
// otherwise. A table that lost no rows holds its ids at a fixed distance from their positions,
// so the position is tried at that distance before any search: a lookup of one row then
// touches one entry of the id vector instead of a binary search's scattered ones.
std::optional<std::size_t> ascending_rowid_position(std::span<const std::int64_t> ids, std::int64_t rowid);

// The index of `table` over exactly these columns, in this order.
const MemIndex* find_index_on_columns(const NameMap<MemIndex>& indexes, std::string_view table,
                                      std::span<const std::string> columns);

}  // namespace quorlix
