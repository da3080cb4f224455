// Shadow sessions: a private, detached in-memory copy of a base database (the `snapshot`) on
// which data statements run, each changed row logged to a shadow log file. An anonymous session
// is named by a random UUID and its log "{}.dvkv" is merged whole; a named branch is named by
// its branch name, its log "{}.dvkb" outlives the session and is grouped into commits by seal.
//
// The base is open only inside `open_base_snapshot` (and inside commit and the conflict
// report), never between calls, so a session holds no lock while the caller works in it.
//
//   auto s = open_shadow_branch("/data/app.db", "feature-1");   // base copied, log replayed
//   exec_shadow_statement(*s, "INSERT INTO t (name) VALUES ('a')");  // (shadow/capture.h)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "shadow/shadow_log.h"
#include "value/types.h"

namespace quorlix {

// Fields in declaration order; dropping a session drops them in this order (the log's
// descriptor is closed without a sync, the snapshot freed; no file of the base is touched).
//
// Invariants: `unsealed` <= `pending`; `unsealed` > 0 only with a present `writer`; on a named
// branch `session_id` equals `*branch`; `snapshot.detached` is set.
struct ShadowSession {
    std::string db_path;                    // as the caller gave it; the base is reopened from it
    // The base's resolved name (resolve_path), after which its shadows directory is named, so
    // that every name of one base leads to one set of branches.
    std::string db_file;
    std::string session_id;                 // UUID text (anonymous) or the branch name
    std::optional<std::string> branch;      // absent for an anonymous session
    Database snapshot;                      // detached copy of the base (plus replayed ops)
    std::optional<ShadowFileWriter> writer; // absent until the first logged change, after a commit
    std::map<std::string, MergePolicy, std::less<>> table_policies;  // session overrides only
    MergePolicy default_policy = MergePolicy::Lww;
    std::uint64_t unsealed = 0;             // ops since the last seal (named branches only)
    std::uint64_t pending = 0;              // ops in the current log
    bool snapshot_stale = false;            // re-snapshot before the next statement

    ShadowSession(std::string path, std::string file, std::string id, std::optional<std::string> branch_name,
                  Database copy)
        : db_path(std::move(path)),
          db_file(std::move(file)),
          session_id(std::move(id)),
          branch(std::move(branch_name)),
          snapshot(std::move(copy)) {}
};

// A new version 4 UUID as 36 lower-case characters with hyphens.
std::string new_session_id();

// The path of a branch's log: `shadows_dir(db_file)` joined with "{name}.dvkb". Nothing is read
// or created. A name must be 1 to 64 bytes of A-Z, a-z, 0-9, '_', '-', '.', not starting with
// '.'; otherwise Execution "invalid branch name '{}' (use letters, digits, '_', '-', '.'; max
// 64 chars)".
Result<std::string> validate_branch_name(std::string_view db_file, std::string_view name);

// Opens the base, retrying every 15 ms for 10 seconds while the failure's display text contains
// "locked"; any other failure (and the last locked one) is returned unchanged.
Result<Database> open_base_with_retry(const std::string& db_path);

// A detached in-memory copy of the base: every table (columns, rows, row ids, next row id) with
// its primary-key and secondary indexes as loading built them, and the merge policies. The
// base is closed again before this returns, releasing its lock.
Result<Database> open_base_snapshot(const std::string& db_path);

// An anonymous session over a fresh snapshot. No file is created.
Result<ShadowSession> open_shadow_session(const std::string& db_path);

// A session on a named branch. A branch without a log starts empty (no file is created); an
// existing log is read, checked against the base's schema, replayed onto the snapshot, cut to
// its intact frames and reopened for appending. On failure nothing but that cut has changed.
Result<ShadowSession> open_shadow_branch(const std::string& db_path, std::string_view branch);

// The position of a table's Pk column: its first column of type Pk.
std::optional<std::size_t> pk_column(const Table& table) noexcept;

}  // namespace quorlix
