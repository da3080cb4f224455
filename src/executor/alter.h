// ALTER TABLE: ADD, DROP and MODIFY COLUMN on the in-memory table, and SET MERGE POLICY.
//
// A column action changes the table's columns and row values only after every check has
// passed; it then brings the table's primary-key index and in-memory indexes in line with the
// new layout at once (positions found again by column name), so that nothing reads a key
// position the rows no longer have. Storing the reshaped table is the driver's persist step.
//
// Refusals (Execution unless noted): "table '{}' not found"; ADD: "column '{}' already exists
// in table '{}'", "cannot add PK column with ALTER TABLE", the column-definition errors,
// "column '{}': Default(Today) is only valid for Date and DateTime", "column '{}': HASH is only
// valid for TEXT and STRING columns", "cannot add NOT NULL column '{}' without a default to a
// table with existing rows"; DROP: "column '{}' not found in table '{}'", "cannot drop PK
// column", "cannot drop the last column of a table", "cannot drop column '{}': index '{}' uses
// it"; MODIFY: "column '{}' not found in table '{}'", "cannot modify PK column", "cannot change
// column type from {} to {}", "column '{}': cannot remove HASH (irreversible)", the default's
// errors (Type), the two type-rule messages above, "column '{}': existing data contains NULL
// values, cannot set NOT NULL", "column '{}': existing value length {} exceeds STRING({})".
#pragma once

#include <string>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"

namespace quorlix {

// Result `TableAltered` for a column action, `MergePolicySet` for SET MERGE POLICY.
Result<ExecResult> execute_alter_table(Database& db, const Statement::AlterTable& stmt);

}  // namespace quorlix
