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

// The index of `table` over exactly these columns, in this order.
const MemIndex* find_index_on_columns(const NameMap<MemIndex>& indexes, std::string_view table,
                                      std::span<const std::string> columns);

}  // namespace quorlix
