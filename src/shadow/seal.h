// Seal: on a named branch, the changes logged since the last seal become one commit, a commit
// frame (author, message, time, number of changes) appended to the branch's log and synced.
// Commit refuses a branch with changes logged after its last commit frame.
#pragma once

#include <cstdint>
#include <string>

#include "shadow/session.h"

namespace quorlix {

// Returns the number of changes sealed (at least 1) and sets `unsealed` to 0. Errors:
//   Execution "seal() is for named branches; anonymous shadows merge on commit()",
//   Execution "nothing to commit (no unsealed ops)",
//   Storage "shadow append: {}", Storage "shadow fsync: {}" (`unsealed` kept: sealing again
//   appends a second commit frame covering the same changes).
Result<std::uint64_t> seal_shadow_branch(ShadowSession& session, std::string author, std::string message);

}  // namespace quorlix
