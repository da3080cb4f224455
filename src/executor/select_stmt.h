// The SELECT arm of the dispatcher: text literals compared with HASH columns are hashed first,
// DISTINCT withholds the LIMIT until duplicates are gone, and the query goes to the index fast
// path when it can answer, else to the general driver.
#pragma once

#include <optional>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"
#include "query/scope.h"

namespace quorlix {

// The WHERE with HASH literals rewritten, when the scopes hold a HASH column; nullopt when the
// query's own WHERE can be used unchanged (the common case, which then costs no copy).
std::optional<Expr> hashed_where(Database& db, const SelectQuery& query);

// Errors of the query engine unchanged; nothing is changed on failure.
Result<ExecResult> execute_select_statement(Database& db, const SelectQuery& query);

// The same with `where` in place of the query's own WHERE (a prepared query's, bound), so that
// a run needs no copy of the rest of the query.
Result<ExecResult> execute_select_statement(Database& db, const SelectQuery& query, const std::optional<Expr>& where);

}  // namespace quorlix
