// Statement capture: the only road by which SQL text runs inside a shadow session. Queries run
// on the session's snapshot; INSERT, UPDATE and DELETE run there with the snapshot capturing,
// and every row they changed is appended to the session's log as one op frame (the log is
// created with the session's first change, its header listing the fingerprint of every table
// of the snapshot). Every other statement kind is refused: a session never changes a schema and
// never opens a transaction.
#pragma once

#include <string_view>

#include "engine/exec_result.h"
#include "shadow/session.h"

namespace quorlix {

// Runs one statement in the session. A stale snapshot is re-taken first (its failure leaves the
// old one and the flag). Errors besides the statement's own:
//   Execution "shadow sessions are DML-only: DDL, TRUNCATE and transactions must run on a
//     classic exclusive connection (RFC GIT_MERGE §3.5)",
//   Execution "table '{}' not found in shadow snapshot" (names compared byte for byte),
//   Execution "shadow sessions require a PK column for UPDATE/DELETE (table '{}')",
//   Execution "update capture without PK" / "delete capture without PK",
//   and the log's creation and append errors.
// A statement that fails while it runs logs nothing and keeps what it left in the snapshot
// (as on any handle, an UPDATE or upsert refused part-way by a unique index keeps the rows
// it changed before). A statement whose changes cannot all be logged (the log cannot be created or
// grow, a change without a Pk column) logs nothing and changes nothing: its frames are cut
// from the log (a log it created is removed), its rows in the snapshot and the pending and
// unsealed counts go back to what they were.
Result<ExecResult> exec_shadow_statement(ShadowSession& session, std::string_view sql);

}  // namespace quorlix
