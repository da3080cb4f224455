// The statement dispatcher: one arm per statement kind, each working on the in-memory tables,
// indexes and transaction state of a `Database` only. It loads nothing, snapshots nothing and
// writes nothing to the page file: `run_statement` (executor/driver.h) does that around it.
// Callers other than the driver use it for reads on a private database only.
//
// A table an arm needs must already be in memory; most arms report a missing one as
// Execution "table '{}' not found". An arm that fails after changing memory restores what its
// own header says; the dispatcher restores nothing.
#pragma once

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"

namespace quorlix {

// Runs the statement's arm; the arm's result or error, unchanged. The statement is consumed.
Result<ExecResult> execute_statement(Database& db, Statement stmt);

}  // namespace quorlix
