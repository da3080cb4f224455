// UPDATE t SET column = literal {, column = literal} [WHERE condition] on the in-memory table.
//
// The SET list is resolved and converted once; the rows come from the indexes when the WHERE's
// equalities allow, else from a scan, and a row is selected only when the compiled WHERE is
// true on it (unknown, as for a comparison with NULL under any number of NOTs, selects nothing).
// Each selected row, in scan order, moves its secondary-index entries and then takes its new
// values, leaving one `RowChange::Updated` in `pending_changes` (and one `CapturedChange` while
// the database captures). Result `Updated` with the number of selected rows.
//
// Refusals before any row changes: "table '{}' not found", the WHERE's column errors, "column
// '{}' not found in table '{}'", "cannot update PK column '{}'", the conversion errors of
// `coerce_to_column`, "column '{}' does not accept NULL (NOT NULL)", the WHERE's subquery errors.
// A new key that a unique index holds for another row fails with "unique constraint violated:
// duplicate key {}": the rows before it keep their change, it and every later row keep their
// old values and index entries, and the kept change is made durable as a success would be
// (written at once outside a transaction, left for COMMIT inside one).
#pragma once

#include <string>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"

namespace quorlix {

Result<ExecResult> execute_update(Database& db, const Statement::Update& stmt);

}  // namespace quorlix

namespace quorlix {

// After a statement failed part-way with rows of `table` already changed: outside a
// transaction the table's pending row changes are written now (the driver persists nothing
// for a failed statement); inside one the table joins `txn_tables`, so COMMIT writes it.
// The result is the write's error, if it failed.
Result<void> keep_partial_changes(Database& db, const std::string& table);

// A table whose row-id list does not match its rows gets ids 1..n, `next_rowid` raised past n.
void repair_rowids(Table& table);

}  // namespace quorlix
