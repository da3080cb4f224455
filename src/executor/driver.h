// Layer executor: running parsed statements on a Database. May use value/, storage/, engine/,
// parser/ and query/; never shadow/ or ffi/.
//
// The statement driver: the one road from a parsed `Statement` to a changed database. In this
// order it loads the tables a write statement touches, empties the query row cache, records
// snapshots and change marks inside an open transaction, dispatches (`execute_statement`),
// brings the page file up to date (at once outside a transaction; at COMMIT, together with the
// pager commit, inside one) and undoes what it can when that write fails:
//   - outside a transaction the database goes back to its last commit
//     (`Database::revert_to_last_commit`): every caller commits after each statement outside
//     a transaction (`make_durable`), so the failed statement leaves no trace in memory or in
//     the page cache;
//   - a failed COMMIT restores the transaction's snapshots.
// When the undo fails too, the error is Storage
// "{E}; transaction recovery also failed: {U}" with both errors' display texts, and the
// database refuses every later write, COMMIT and save with that one error until it is
// reopened (`Database::refuse_writes`). A transaction left open keeps every snapshotted table
// marked for a full rewrite, and a ROLLBACK still restores it in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"

namespace quorlix {

// Runs one statement. The statement is consumed. The caller holds exclusive access to `db`
// for the whole call. Errors: the loading error, the statement's own error, or the persist
// error (possibly combined with the undo's, see above).
Result<ExecResult> run_statement(Database& db, Statement stmt);

// Makes what the statements since the last commit changed durable, after a statement that
// succeeded outside a transaction (the auto-save of plain handles, the commit of shared
// ones). When the pager commit fails, the database goes back to its last commit
// (`Database::revert_to_last_commit`) and the commit's error is returned: afterwards memory
// shows exactly what the file holds. When going back fails too, the database refuses every
// later write and save with the commit's error. A commit that reached the log is durable, and
// a success, whatever the checkpoint after it did (Pager::commit). A database that already
// refuses writes has nothing to save (only reads can have succeeded): success.
Result<void> make_durable(Database& db);

// `run_statement` of a single-row INSERT without ON CONFLICT, given as its parts (a prepared
// INSERT of parameters): the same checks, transaction upkeep, storage and errors, with no
// statement built around the row.
Result<ExecResult> run_insert_row(Database& db, std::string_view table,
                                  const std::optional<std::vector<std::string>>& columns, Row row);

// `run_statement` of a SELECT given as its query and the WHERE to run it with (a prepared
// query's, bound): the same outcome, with no statement built around the query.
Result<ExecResult> run_select(Database& db, const SelectQuery& query, const std::optional<Expr>& where);

// CreateTable, Insert, Update, Delete, AlterTable, CreateIndex, DropIndex, DropTable, Truncate.
bool is_write_statement(const Statement& stmt) noexcept;

// The tables a statement touches, in this order: the statement's table (DDL, DML, the table of
// CREATE INDEX); for SELECT and EXPLAIN the FROM table, then each JOIN table (a table named
// twice is listed twice; subqueries are not looked into); nothing for DROP INDEX, BEGIN,
// COMMIT and ROLLBACK.
std::vector<std::string> referenced_tables(const Statement& stmt);

}  // namespace quorlix
