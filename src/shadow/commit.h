// Merging a shadow session into its base, and the dry run that reports its conflicts. Both run
// on the caller's thread and hold the base open (with its lock file) only until they return.
//
// The commit's order is what keeps a failed merge out of the base: everything that can refuse
// the merge (the log's committed part, schema divergence, the change set, aborted conflicts,
// the unique check, the carry-over file) runs before the first write; a failed write or save
// takes the base back to its last commit before it closes, so the base holds what it held and
// the commit can be repeated. The merge is done once the base's log holds its synced commit
// frame: a checkpoint that cannot copy it into the page file then (a full disk) leaves it in
// the log for the next close or open, and the commit succeeds. Only then is the session's
// log discarded.
//
//   auto merged = commit_shadow_session(session);   // ops merged; 0 when nothing was logged
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/database.h"
#include "shadow/conflict.h"
#include "shadow/session.h"

namespace quorlix {

// How the base is opened; tests pass one with a fault-injecting file layer.
using BaseOpener = std::function<Result<Database>(const std::string& db_path)>;

// Merges the committed ops of the session's log into the base and resets the session for what
// follows (a new session id for an anonymous session, no open log, nothing pending, snapshot
// stale). Returns the committed ops less those carried over for rows the manual policy skipped.
// Without an open log: marks the snapshot stale and returns 0 without opening the base.
// Errors: Execution "branch has {} unsealed op(s) — seal them (commit -m) before merging",
// "merge conflict: {} row(s) diverged from base — {}" (the aborted rows' lines joined by "; "),
// and those of the log, the base's open, load and save, the change set, the unique check, the
// apply and the carry-over file. A failed commit changes nothing in the session or the base.
Result<std::uint64_t> commit_shadow_session(ShadowSession& session,
                                            const BaseOpener& open_base = open_base_with_retry);

// The conflicts a commit would meet now, every resolution included, in key order; nothing is
// written anywhere. Empty without an open log or committed ops.
Result<std::vector<Conflict>> shadow_conflicts(ShadowSession& session,
                                               const BaseOpener& open_base = open_base_with_retry);

}  // namespace quorlix
