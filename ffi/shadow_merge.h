// The shadow family's merge calls short of the C boundary: the commit and the conflict report,
// with the handle's last-error rule (a failure stores the error's display text, a success
// clears it; the conflict report is stored as the message while it lists conflicts).
#pragma once

#include <cstdint>

#include "ffi/shadow_handle.h"

namespace quorlix {

// Ops merged, 0 when there was nothing to merge, or -1.
std::int64_t shadow_commit(ShadowHandle& handle);
// Conflicts a commit would meet now (every resolution), or -1.
std::int64_t shadow_conflicts(ShadowHandle& handle);

}  // namespace quorlix
