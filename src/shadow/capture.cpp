#include "shadow/capture.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "executor/driver.h"
#include "parser/parser.h"
#include "shadow/fingerprint.h"

namespace quorlix {

namespace {

constexpr std::string_view DML_ONLY =
    "shadow sessions are DML-only: DDL, TRUNCATE and transactions must run on a classic exclusive connection "
    "(RFC GIT_MERGE §3.5)";

// The table a data statement writes; nullptr for every other kind.
const std::string* dml_target(const Statement& stmt) noexcept {
    if (const auto* s = stmt.get_if<Statement::Insert>()) return &s->table;
    if (const auto* s = stmt.get_if<Statement::Update>()) return &s->table;
    if (const auto* s = stmt.get_if<Statement::Delete>()) return &s->table;
    return nullptr;
}

// Creates the session's log: the branch file, or a UUID-named file in the shadows directory.
Result<void> create_log(ShadowSession& session) {
    const FingerprintMap fingerprints = table_fingerprints(session.snapshot.tables);
    std::string path;
    if (session.branch) {
        auto branch_path = validate_branch_name(session.db_file, *session.branch);
        if (!branch_path) return std::unexpected(branch_path.error());
        path = std::move(*branch_path);
    } else {
        const std::string dir = shadows_dir(session.db_file);
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::unexpected(Error::storage(fmt::format("shadow dir '{}': {}", dir, ec.message())));
        path = (std::filesystem::path(dir) / fmt::format("{}.dvkv", session.session_id)).string();
    }
    auto writer = create_shadow_file(std::move(path), session.session_id, fingerprints);
    if (!writer) return std::unexpected(writer.error());
    session.writer = std::move(*writer);
    return {};
}

// Appends one op per captured change, in order; rows are moved out of the list, not copied.
// `created` is set when this call created the log, to the length of its header.
Result<void> log_changes(ShadowSession& session, std::vector<CapturedChange>& changes,
                         std::optional<std::uint64_t>& created) {
    std::optional<ShadowOp> op;
    for (CapturedChange& change : changes) {
        if (!change.before && !change.after) continue;
        const auto table = session.snapshot.tables.find(change.table);
        // A position past every row stands for "no Pk column" (g++ 12 misreads an optional here).
        std::size_t pk = std::numeric_limits<std::size_t>::max();
        if (table != session.snapshot.tables.end()) {
            if (auto found = pk_column(table->second)) pk = *found;
        }
        if (!change.before) {
            op = ShadowOp{ShadowOp::Insert{std::move(change.table), std::move(*change.after)}};
        } else if (!change.after) {
            if (pk >= change.before->size()) {
                return std::unexpected(Error::execution("delete capture without PK"));
            }
            Value key = (*change.before)[pk];
            op = ShadowOp{ShadowOp::Delete{std::move(change.table), std::move(key), std::move(change.before)}};
        } else {
            if (pk >= change.after->size()) {
                return std::unexpected(Error::execution("update capture without PK"));
            }
            Value key = (*change.after)[pk];
            op = ShadowOp{ShadowOp::Update{std::move(change.table), std::move(key), std::move(change.before),
                                           std::move(*change.after)}};
        }
        if (!session.writer) {
            if (auto made = create_log(session); !made) return made;
            created = session.writer->end();
        }
        if (auto appended = session.writer->append_op(*op); !appended) return appended;
        ++session.pending;
        if (session.branch) ++session.unsealed;
    }
    return {};
}

// What a statement must leave as it found it when its changes cannot all be logged.
struct BeforeStatement {
    std::optional<std::uint64_t> log_end;  // absent: there was no log
    std::uint64_t pending = 0;
    std::uint64_t unsealed = 0;
};

// Takes a statement whose log refused part of it back: its rows in the snapshot, its frames
// in the log (a log it created goes again), and the counters. A log that cannot be cut back
// breaks its writer (ShadowFileWriter), so that the frames it keeps are never merged.
void take_back(ShadowSession& session, const BeforeStatement& before, std::optional<std::uint64_t> created) {
    session.snapshot.undo_pending_changes();
    session.pending = before.pending;
    session.unsealed = before.unsealed;
    if (!session.writer) return;
    if (before.log_end) {
        (void)session.writer->cut_back(*before.log_end);
        return;
    }
    // Created by this statement: a session without a log is what it found. A log that cannot
    // be removed keeps its header only, which merges as nothing.
    if (::unlink(session.writer->path().c_str()) == 0 || errno == ENOENT) {
        session.writer.reset();
    } else if (created) {
        (void)session.writer->cut_back(*created);
    }
}

}  // namespace

Result<ExecResult> exec_shadow_statement(ShadowSession& session, std::string_view sql) {
    if (session.snapshot_stale) {
        auto fresh = open_base_snapshot(session.db_path);
        if (!fresh) return std::unexpected(fresh.error());
        session.snapshot = std::move(*fresh);
        session.snapshot_stale = false;
    }
    auto stmt = parse(sql);
    if (!stmt) return std::unexpected(stmt.error());

    if (stmt->get_if<Statement::Select>() || stmt->get_if<Statement::Explain>()) {
        return run_statement(session.snapshot, std::move(*stmt));
    }
    const std::string* target = dml_target(*stmt);
    if (target == nullptr) return std::unexpected(Error::execution(std::string(DML_ONLY)));

    const auto table = session.snapshot.tables.find(*target);
    if (table == session.snapshot.tables.end()) {
        return std::unexpected(Error::execution(fmt::format("table '{}' not found in shadow snapshot", *target)));
    }
    if (!stmt->get_if<Statement::Insert>() && !pk_column(table->second)) {
        return std::unexpected(Error::execution(
            fmt::format("shadow sessions require a PK column for UPDATE/DELETE (table '{}')", *target)));
    }

    // The statement's row changes stay in the snapshot until its ops are logged: they are
    // what takes it back when the log refuses one. Those of an earlier statement that failed
    // while running are not this one's.
    session.snapshot.pending_changes.clear();
    session.snapshot.capture.emplace();
    auto result = run_statement(session.snapshot, std::move(*stmt));
    std::vector<CapturedChange> changes = std::move(*session.snapshot.capture);
    session.snapshot.capture.reset();
    if (!result) {
        session.snapshot.pending_changes.clear();
        return result;
    }

    const BeforeStatement before{session.writer ? std::optional(session.writer->end()) : std::nullopt,
                                 session.pending, session.unsealed};
    std::optional<std::uint64_t> created;
    if (auto logged = log_changes(session, changes, created); !logged) {
        take_back(session, before, created);
        return std::unexpected(logged.error());
    }
    session.snapshot.pending_changes.clear();
    return result;
}

}  // namespace quorlix
