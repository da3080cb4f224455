/*
 * Treats a transaction as open exactly while `db.txn_snapshots` holds a value: BEGIN sets it, and
 * COMMIT and ROLLBACK refuse to run without it.
 */
#include "executor/transaction.h"

namespace quorlix {

Result<ExecResult> execute_begin(Database& db) {
    if (db.txn_snapshots) return fail(Error::execution("there is already an active transaction"));
    db.txn_snapshots.emplace();
    db.txn_tables.clear();
    db.change_marks.clear();
    return ExecResult::TransactionStarted{};
}

Result<ExecResult> execute_commit(Database& db) {
    if (!db.txn_snapshots) return fail(Error::execution("no active transaction"));
    return ExecResult::TransactionCommitted{};
}

Result<ExecResult> execute_rollback(Database& db) {
    if (!db.txn_snapshots) return fail(Error::execution("no active transaction"));
    if (auto r = db.rollback_transaction(); !r) {
        // A failed rollback may still have ended the transaction, so the state is tested again
        // before the tables are marked.
        if (db.txn_snapshots) keep_transaction_for_rewrite(db);
        return fail(std::move(r.error()));
    }
    return ExecResult::TransactionRolledBack{};
}

void keep_transaction_for_rewrite(Database& db) {
    if (!db.txn_snapshots) return;
    for (const auto& [name, snap] : *db.txn_snapshots) {
        db.txn_tables.insert(name);
        // Overwrites whatever mark the table had.
        db.change_marks.insert_or_assign(name, ChangeMark{ChangeKind::Rewritten, 0});
    }
}

}  // namespace quorlix
