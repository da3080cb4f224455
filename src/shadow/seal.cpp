/*
 * Checks that the session is a branch with unsealed ops and a writer, appends one commit frame
 * carrying their count, syncs the log and only then zeroes the counter.
 */
#include "shadow/seal.h"

#include <chrono>
#include <utility>

namespace quorlix {

Result<std::uint64_t> seal_shadow_branch(ShadowSession& session, std::string author, std::string message) {
    if (!session.branch) {
        return std::unexpected(Error::execution("seal() is for named branches; anonymous shadows merge on commit()"));
    }
    if (session.unsealed == 0 || !session.writer) {
        return std::unexpected(Error::execution("nothing to commit (no unsealed ops)"));
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which is stored as 0 instead of wrapping to
    // a huge unsigned value.
    SealRecord record{std::move(author), std::move(message), seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0,
                      session.unsealed};
    if (auto appended = session.writer->append_seal_record(record); !appended) {
        return std::unexpected(appended.error());
    }
    if (auto synced = session.writer->sync(); !synced) return std::unexpected(synced.error());
    session.unsealed = 0;
    return record.op_count;
}

}  // namespace quorlix
