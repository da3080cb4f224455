// The in-memory indexes of loaded tables: the primary-key index and the secondary indexes,
// with the row-id bookkeeping that keeps them in step with the rows. The operations
// themselves are methods of `Database` (engine.h); this header holds what they share with
// the query engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "types.h"

namespace quorlix {

// One end of a range over the first column of an index.
struct Bound {
    enum class Kind : std::uint8_t { Included, Excluded, Unbounded };

    Kind kind = Kind::Unbounded;
    Value value;  // not used by Unbounded

    static Bound included(Value v) { return Bound{Kind::Included, std::move(v)}; }
    static Bound excluded(Value v) { return Bound{Kind::Excluded, std::move(v)}; }
    static Bound unbounded() { return Bound{}; }
};

// The row's values at the positions, or absent when one is Null or lies past the row's end.
std::optional<IndexKey> index_key_from_row(const Row& row, std::span<const std::uint64_t> positions);

// Length of the stored index key of a row (its values at the positions, then the row id),
// computed without building it; absent when the row has no key.
std::optional<std::size_t> index_key_encoded_len(const Row& row, std::span<const std::uint64_t> positions);

// "key length {} exceeds maximum 1024" (Storage) when a stored key of this length could not
// be written.
Result<void> check_index_key_len(std::size_t len);

// The index of `table` over exactly these columns, in this order.
const MemIndex* find_index_on_columns(const NameMap<MemIndex>& indexes, std::string_view table,
                                      std::span<const std::string> columns);

}  // namespace quorlix
