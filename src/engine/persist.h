// Bringing the page file up to date after a statement: `Database::persist_statement` and
// `Database::flush_pending_changes` (engine/database.h), and the pieces the transaction restore shares
// with them.
#pragma once

#include <string_view>
#include <vector>

#include "engine/database.h"

namespace quorlix {

// Replaces the stored table's columns. Indexes over a column the new columns lack are dropped
// first, from storage and from memory: their stored positions would name other columns.
Result<void> sync_catalog_columns(Database& db, PagedStorage& storage, std::string_view table,
                                  const std::vector<Column>& columns);

// After the stored rows were rebuilt from memory under 1..n: memory takes the same ids, and
// the table's indexes are rebuilt from them.
void renumber_table(Database& db, std::string_view table);

// Stores what memory holds beside a table's rows and its catalog entry lacks: the merge policy
// and the indexes declared on the table (as for a table created, or given the indexed columns,
// inside the transaction). `kept` (the entry of the table as it was dropped, or null) adds the
// index definitions memory no longer holds.
Result<void> store_table_extras(Database& db, PagedStorage& storage, std::string_view table,
                                const CatalogEntry* kept);

}  // namespace quorlix
