// INSERT INTO t [(columns)] VALUES (...) {, (...)} ON CONFLICT (target) DO NOTHING | DO UPDATE
// SET column = literal | excluded.column {, ...}.
//
// The target is the table's Pk column (one name equal to it) or a unique in-memory index of
// the table whose columns equal the target's names as a set. Each tuple is handled completely
// before the next, so a later tuple meets the rows an earlier one inserted or changed: with
// no conflicting row it is inserted as a plain INSERT would add it (`RowChange::Appended`
// {row id, 1}); with one, DO NOTHING drops it and DO UPDATE changes that row
// (`RowChange::Updated`). A key holding NULL never conflicts. Result `Upserted` with the rows
// inserted and updated.
//
// `excluded.c` is the tuple's value for c as its own column accepted it, converted again for
// the SET target, except that a value already of the target's stored kind (a Date for a DATE
// column, a DateTime for a DATETIME column) is taken as it is, and for a HASH target
// `excluded.<the same column>` copies the stored hash while `excluded.<another column>` hashes
// the tuple's original text with the target's salt.
//
// Refusals before any tuple: "table '{}' not found", "ON CONFLICT target ({}) must match a
// UNIQUE index or the PK of '{}'", "column '{}' not found in table '{}'", "cannot update PK
// column '{}'", "excluded.{}: column not found in table '{}'". Per tuple: the row builders'
// errors, the conversion errors, "column '{}' does not accept NULL (NOT NULL)", "unique
// constraint violated: duplicate key {}". A failing tuple leaves no trace; the tuples before it
// keep their effect, made durable as a success would be (written at once outside a transaction,
// left for COMMIT inside one).
#pragma once

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"

namespace quorlix {

// `stmt` must carry a conflict target.
Result<ExecResult> execute_upsert(Database& db, const Statement::Insert& stmt);

}  // namespace quorlix
