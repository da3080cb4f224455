// Creating and dropping the stored form of tables and indexes: row trees, index trees and
// the catalog records that name them. Changes pages only in the pager's cache.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/catalog.h"
#include "value/types.h"

namespace quorlix {

// An empty row tree and a new catalog entry (next row id 1, hint 1, no indexes).
Result<void> create_table_storage(PagedStorage& storage, std::string_view table, std::vector<Column> columns);

// Removes the table's catalog record and entry, then frees its trees.
Result<void> drop_table_storage(PagedStorage& storage, std::string_view table);

// Builds an index tree over the stored rows and records the index after the table's others.
Result<void> create_index_storage(PagedStorage& storage, std::string_view table, std::string_view index,
                                  const std::vector<std::string>& columns, bool unique);

// Removes the index from the table's entry, then frees its tree.
Result<void> drop_index_storage(PagedStorage& storage, std::string_view table, std::string_view index);

}  // namespace quorlix
