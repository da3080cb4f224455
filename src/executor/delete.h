// DELETE FROM t [WHERE condition] on the in-memory table.
//
// The rows come from the indexes when the WHERE's equalities allow, else from a scan; a row is
// removed only when the compiled WHERE is true on it (unknown, as for a comparison with NULL
// under any number of NOTs, keeps it). The removed rows leave the table in one stable compaction
// pass, leave the secondary indexes key by key and the primary-key index, and leave one
// `RowChange::Deleted` each (and one `CapturedChange` while the database captures), in
// ascending order of their former positions. `next_rowid` is kept. Result `Deleted` with the
// rows removed and the rows left.
//
// Refusals, all before the table is touched: "table '{}' not found", the WHERE's column errors
// and its subquery errors. Once rows are removed nothing fails.
#pragma once

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"

namespace quorlix {

Result<ExecResult> execute_delete(Database& db, const Statement::Delete& stmt);

}  // namespace quorlix
