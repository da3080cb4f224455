// The BEGIN, COMMIT and ROLLBACK arms of the dispatcher. They check and reset the transaction
// state only; the work of COMMIT (writing the changed tables, the pager commit, the restore
// after a failure) is the driver's.
#pragma once

#include "engine/database.h"
#include "engine/exec_result.h"

namespace quorlix {

// Opens a transaction: an empty snapshot map, no marked or written tables. Execution
// "there is already an active transaction" when one is open (it stays as it was).
Result<ExecResult> execute_begin(Database& db);

// TransactionCommitted, changing nothing; Execution "no active transaction" without one.
Result<ExecResult> execute_commit(Database& db);

// Ends the transaction without a commit (`Database::rollback_transaction`): with page storage
// the database goes back to the commit the transaction began on, writing nothing; a failure
// there ends the transaction all the same and leaves the database refusing writes. Execution
// "no active transaction" without one. Without page storage a failed restore returns its error
// and leaves the transaction open with every snapshotted table marked for a full rewrite (see
// `keep_transaction_for_rewrite`).
Result<ExecResult> execute_rollback(Database& db);

// After a restore that failed and left the transaction open: every table in the snapshots
// goes back into `txn_tables` with the mark Rewritten, so that a later COMMIT writes it whole
// from memory and a later ROLLBACK restores it.
void keep_transaction_for_rewrite(Database& db);

}  // namespace quorlix
