// CREATE [UNIQUE] INDEX and DROP INDEX on the in-memory side of a `Database`: they check the
// statement, add or remove a `MemIndex` in `mem_indexes` and return `IndexCreated` or
// `IndexDropped`. The index tree and catalog record follow in the driver's persist step.
//
// CREATE INDEX refuses, in this order (Execution errors): "index '{}' already exists", "index
// must list at least one column", "table '{}' not found", "column '{}' not found on '{}'",
// "primary key column already has an index", "columns ({}) are already indexed on '{}'", and
// for UNIQUE over rows that share a key without NULLs "unique index '{}': duplicate key".
// DROP INDEX refuses "index '{}' not found".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"

namespace quorlix {

// Positions of the names among the table's columns, in the order of the names (the first
// column of each name; a name given twice gives its position twice). Execution error "column
// '{}' not found on '{}'".
Result<std::vector<std::uint64_t>> resolve_index_columns(const std::vector<std::string>& names, const Table& table,
                                                         const std::string& table_name);

// True when any of the positions is a Pk column.
bool has_pk_column(const std::vector<std::uint64_t>& positions, const std::vector<Column>& columns);

Result<ExecResult> execute_create_index(Database& db, const Statement::CreateIndex& stmt);
Result<ExecResult> execute_drop_index(Database& db, const Statement::DropIndex& stmt);

}  // namespace quorlix
