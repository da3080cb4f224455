// Whole tables for the query engine: one shared, read-only row vector per table, kept in the
// database's `row_cache` until statement execution clears it before the next write.
#pragma once

#include <string_view>

#include "engine/database.h"
#include "engine/stored_scan.h"

namespace quorlix {

// A cursor at the first row of the table's stored row tree, for a table that is not loaded.
// Execution "table '{}' not found"; storage errors unchanged.
Result<TableCursor> open_stored_rows(Database& db, std::string_view table);
// The same table's stored rows as a walk over their bytes (`TableWalk`), with the same errors.
Result<TableWalk> open_stored_walk(Database& db, std::string_view table);

// The table's rows from the cache, from memory (copied once) or from its stored row tree (read
// once). A cached entry of an in-memory table whose row count changed is rebuilt. Execution
// "table '{}' not found"; storage errors unchanged, and nothing is cached then.
Result<SharedRows> materialize_table(Database& db, std::string_view table);

// A loaded table's own rows, read in place (null when the table is not loaded). Nothing writes a
// table while a SELECT runs, so the vector is not copied; the pointer owns nothing: it must be
// dropped before the statement returns and never reach the row cache.
SharedRows loaded_rows_in_place(const Database& db, std::string_view table);

// The rows a SELECT reads a whole table through: a loaded table in place, otherwise
// `materialize_table`.
Result<SharedRows> read_whole_table(Database& db, std::string_view table);

}  // namespace quorlix
