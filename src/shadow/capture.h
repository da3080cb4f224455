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
// A failed statement logs nothing and keeps what it left in the snapshot. A failure while
// logging keeps the ops appended before it (counted) and the statement's whole effect.
Result<ExecResult> exec_shadow_statement(ShadowSession& session, std::string_view sql);

}  // namespace quorlix
