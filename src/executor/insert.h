// INSERT without ON CONFLICT, the row builders it shares with upsert, and `coerce_to_column`,
// the one conversion of a statement value to its column's type (INSERT, upsert, UPDATE).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"

namespace quorlix {

// The value a column stores for a statement value; `value` is consumed and moved into the
// result. NULL gives the column's default (a HASH column's text default hashed). An Int
// becomes a Float for FLOAT; a Text becomes a Date / DateTime (validated) or stays a Text
// (STRING(n): at most n bytes; HASH: hashed after that check). Everything else that does not
// match is Type "column '{}' expects {}, got {}". Other errors: Type "column '{}': invalid date
// '{}', expected yyyy-MM-dd", `validate_datetime_text`'s, Type "column '{}': string length {}
// exceeds STRING({})".
Result<Value> coerce_to_column(Value value, const Column& column);

// The default a row takes for a column it leaves out: `Column::default_value`, hashed for a
// HASH column when it is a text.
Value column_fill_value(const Column& column);

// A fresh Pk value: a random version-4 UUID as a Uuid value.
Value new_pk_value();

// A row in table column order from a column list and one VALUES tuple (consumed). Errors, in
// this order: "column count ({}) does not match value count ({})"; per name "column '{}' not
// found in table '{}'" and "column '{}' is Pk and cannot be set manually"; the coercion errors;
// "column '{}' does not accept NULL (NOT NULL)". A name listed twice takes its first value.
Result<Row> row_from_named_values(const Table& table, std::span<const std::string> names, Row values);

// A row from a tuple without column list: one value per non-Pk column, in order. Errors:
// "expected {} values (Pk columns are auto-generated), got {}", the coercion and NOT NULL
// errors.
Result<Row> row_from_positional_values(const std::vector<Column>& columns, Row values);

// Builds every row first (nothing changes on a bad tuple), refuses index keys too long to
// store, appends the rows with their row ids, records one Appended row change and the
// captured rows, and indexes them; a unique violation takes the statement's rows out again.
// Inserted {table, pk (one row into a Pk table), count, total}. Errors: "table '{}' not found",
// the builders', Storage "key length {} exceeds maximum 1024", "unique constraint violated:
// duplicate key {}".
Result<ExecResult> execute_insert(Database& db, Statement::Insert stmt);

// `execute_insert` of one tuple with no statement around it (a prepared single-row INSERT).
Result<ExecResult> execute_insert_row(Database& db, std::string_view table,
                                      const std::optional<std::vector<std::string>>& columns, Row row);

}  // namespace quorlix
