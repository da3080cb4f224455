// Replay of a shadow log onto a detached copy of the base, and refresh: rebasing a session's
// working copy onto the base as it is now, its logged changes replayed on top.
//
// Rows are matched by the display text of their Pk value, never by position or row id: an
// Insert or Update replaces the last row holding that text or appends, a Delete removes every
// row holding it. Every Insert and Update row must have its table's width.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "engine/database.h"
#include "shadow/session.h"
#include "shadow/shadow_log.h"

namespace quorlix {

// Pk text to row position, the last position kept where several rows share a text.
std::map<std::string, std::size_t> map_pk_text_to_row(const std::vector<Row>& rows, std::size_t pk_position);

// Applies `ops` in order to `db`'s tables, then rebuilds the primary-key and secondary indexes
// of every table the ops name. Execution errors: "shadow references unknown table '{}'",
// "shadow row width mismatch on '{}' — schema divergence", "shadow Update on table '{}' without
// PK column", "shadow Delete on table '{}' without PK column". After an error the ops before the
// failing one stay applied and no index is rebuilt: callers throw the target away.
Result<void> replay_shadow_ops(Database& db, const std::vector<ShadowOp>& ops);

// Takes a new snapshot of the base and replays the session's whole log (synced first) onto it.
// On success the new snapshot replaces the old and the stale flag is cleared; on failure the
// session is unchanged. Nothing else of the session changes.
Result<void> refresh_shadow_session(ShadowSession& session);

}  // namespace quorlix
