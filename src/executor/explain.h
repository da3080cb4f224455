// The EXPLAIN arm: checks the query as the SELECT driver would, then repeats the driver's
// choices (FROM source, WHERE pushdown, one operator per JOIN, index access of a single-table
// query, the stages after the joins) as plan lines in one text column "plan". It reads what
// the query would read to decide: join tables are materialised, an index access is run.
#pragma once

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"

namespace quorlix {

// Every error of the checks, of materialising a table, of compiling an ON and of a run index
// access, unchanged; no partial plan.
Result<ExecResult> execute_explain(Database& db, const SelectQuery& query);

}  // namespace quorlix
