// CREATE TABLE, DROP TABLE and TRUNCATE TABLE, and the column rules they share with
// ALTER TABLE: `column_from_def` and `validate_column_default`.
#pragma once

#include <string_view>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"

namespace quorlix {

// The stored default of a column for a literal default (never widened: an Int is refused for
// FLOAT). DATE and DATETIME take a text and store it as Date / DateTime, as written.
// Errors: Execution "column '{}': default value {} does not match type {}" (literal in debug
// form, type's display text); Type "column '{}': invalid date '{}', expected yyyy-MM-dd";
// `validate_datetime_text`'s Type error; Type "column '{}': default string length {} exceeds
// STRING({})".
Result<Value> validate_column_default(Value literal, const DataType& type, std::string_view column);

// A table column from its definition: a literal default validated, a fresh random salt for a
// HASH column, Pk columns NOT NULL. The rules that tie TODAY or HASH to the type are the
// statements' (`check_column_rules`), not this function's.
Result<Column> column_from_def(ColumnDef def);

// Execution "column '{}': Default(Today) is only valid for Date and DateTime", else
// Execution "column '{}': HASH is only valid for TEXT and STRING columns".
Result<void> check_column_rules(const Column& column);

// Execution "table '{}' already exists"; the first column's error; Execution "only one Pk
// column allowed per table"; the first column-rule error. Nothing changes on failure.
Result<ExecResult> execute_create_table(Database& db, Statement::CreateTable stmt);

// Removes the table, its merge policy, its Pk index, its secondary indexes and its cached
// rows. Execution "table '{}' not found".
Result<ExecResult> execute_drop_table(Database& db, const Statement::DropTable& stmt);

// Empties the table; row ids start again at 1; columns, indexes and policy stay.
// Execution "table '{}' not found".
Result<ExecResult> execute_truncate(Database& db, const Statement::Truncate& stmt);

}  // namespace quorlix
