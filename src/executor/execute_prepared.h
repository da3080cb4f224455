// Running a prepared statement: the parameters are checked against its placeholder count,
// bound in a fixed order into a copy of the statement (the prepared statement itself never
// changes, so it can run again, on any database) and the copy runs through `run_statement`.
// A SELECT copies only its WHERE, where all its parameters go, and runs through `run_select`.
// A single-row INSERT of parameters only takes them as its row (`run_insert_row`).
#pragma once

#include <cstdint>
#include <span>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"
#include "parser/prepared.h"
#include "value/types.h"

namespace quorlix {

// The parameters of one run and how many placeholders have taken one so far.
struct ParamCursor {
    std::span<const Value> params;
    std::uint64_t position = 0;
};

// Replaces a placeholder value by the next parameter; any other value is left alone.
// Execution "not enough parameters".
Result<void> bind_placeholder(ParamCursor& cursor, Value& value);

// Binds the placeholders of a condition left to right, including those in the WHERE of its
// subqueries (and theirs). Long AND/OR chains are walked without recursion.
Result<void> bind_expr_params(ParamCursor& cursor, Expr& expr);

// The statement of a prepared plan that is not a fast INSERT, with its parameters bound into a
// copy. The errors of `execute_prepared` before anything runs.
Result<Statement> bind_prepared(const PreparedStatement& prepared, std::span<const Value> params);

// Execution errors before anything runs: "expected {} parameter(s), got {}", "not enough
// parameters", "statement binds {} parameter(s), got {}". Otherwise the result or error of
// `run_statement` for the bound statement.
Result<ExecResult> execute_prepared(const PreparedStatement& prepared, Database& db, std::span<const Value> params);

}  // namespace quorlix
