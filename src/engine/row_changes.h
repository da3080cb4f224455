// Bringing a table's recorded row changes into its stored trees one by one.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/database.h"
#include "engine/catalog.h"

namespace quorlix {

// Applies the changes (in the order they happened) to the table's row and index trees.
// `rows` and `rowids` are the table's in-memory rows and their ascending ids. Answers false
// when the stored trees are not in the state the changes were recorded against; the caller
// then rewrites the table from memory. Rows may have been written in their leaves by then, but
// only as edits that change no tree's shape and free or take no page, so the rewrite (which
// frees every page of the old trees) leaves the file as it would have without them. An error
// leaves the changes applied before it in the page cache.
Result<bool> apply_row_changes(PagedStorage& storage, std::string_view table, std::span<const RowChange> changes,
                               std::span<const Row> rows, std::span<const std::int64_t> rowids);

}  // namespace quorlix
