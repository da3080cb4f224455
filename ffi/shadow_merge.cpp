/*
 * Passes commits and conflict checks to the handle's session, returning a count or -1 and keeping
 * any text on the handle.
 */
#include "ffi/shadow_merge.h"

#include "shadow/commit.h"
#include "shadow/conflict.h"

namespace quorlix {

std::int64_t shadow_commit(ShadowHandle& handle) {
    auto merged = commit_shadow_session(handle.session);
    if (!merged) {
        set_last_error(handle, merged.error().display());
        return -1;
    }
    clear_last_error(handle);
    return static_cast<std::int64_t>(*merged);
}

std::int64_t shadow_conflicts(ShadowHandle& handle) {
    auto conflicts = shadow_conflicts(handle.session);
    if (!conflicts) {
        set_last_error(handle, conflicts.error().display());
        return -1;
    }
    if (conflicts->empty()) {
        clear_last_error(handle);
        return 0;
    }
    // A text is stored although the call succeeded, so callers must recognise failure by -1.
    set_last_error(handle, conflict_report(*conflicts, "\n"));
    return static_cast<std::int64_t>(conflicts->size());
}

}  // namespace quorlix
