/*
 * Builds sessions by copying the base into memory and, for a branch, replaying its log on the
 * copy. Both ways of opening a session go through open_base_snapshot, which opens the base with
 * retries, loads its tables and moves the contents out before the base closes. open_shadow_branch
 * settles the name first, then reads the log, checks it against the snapshot's schema, replays it
 * and only at the end opens it for writing.
 */
#include "shadow/session.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "shadow/fingerprint.h"
#include "shadow/replay.h"

namespace quorlix {

namespace {

constexpr std::size_t MAX_BRANCH_NAME = 64;

bool branch_char(char c) noexcept {
    // Plain ASCII comparisons that ignore the locale; the bytes of multi-byte UTF-8 characters
    // fall outside these ranges and are refused.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// 15 ms on the monotonic clock; a signal does not cut the wait short.
void sleep_retry_interval() {
    // On EINTR the call writes the time not yet slept back into left, so the next round waits only
    // for the rest.
    timespec left{0, 15'000'000};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

}  // namespace

std::string new_session_id() {
    uuid_t id;
    uuid_generate_random(id);
    std::string text(36, '\0');
    uuid_unparse_lower(id, text.data());  // 36 characters plus the terminator the string already has
    return text;
}

std::optional<std::size_t> pk_column(const Table& table) noexcept {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (table.columns[i].data_type.kind == DataType::Kind::Pk) return i;
    }
    return std::nullopt;
}

Result<std::string> validate_branch_name(std::string_view db_file, std::string_view name) {
    bool ok = !name.empty() && name.size() <= MAX_BRANCH_NAME && name.front() != '.';
    for (std::size_t i = 0; ok && i < name.size(); ++i) ok = branch_char(name[i]);
    if (!ok) {
        return std::unexpected(Error::execution(fmt::format(
            "invalid branch name '{}' (use letters, digits, '_', '-', '.'; max 64 chars)", name)));
    }
    // The check above lets no slash and no leading dot through, so the joined path names a file
    // directly inside the shadows directory.
    return (std::filesystem::path(shadows_dir(db_file)) / fmt::format("{}.dvkb", name)).string();
}

Result<Database> open_base_with_retry(const std::string& db_path) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto db = Database::open(db_path);
        if (db) return db;
        if (db.error().display().find("locked") == std::string::npos) return db;
        // Tested after a failed attempt, so the base is tried at least once however long that
        // attempt took.
        if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(10)) return db;
        sleep_retry_interval();
    }
}

Result<Database> open_base_snapshot(const std::string& db_path) {
    Database copy = Database::new_();
    {
        auto base = open_base_with_retry(db_path);
        if (!base) return std::unexpected(base.error());
        if (auto loaded = base->load_all_tables(); !loaded) return std::unexpected(loaded.error());
        // The base is closed at the end of this scope; what the copy takes is moved out of it.
        // Loading built every table's primary-key and secondary indexes from the very rows the
        // copy takes, so they move over too instead of being built again.
        copy.tables = std::move(base->tables);
        copy.pk_indexes = std::move(base->pk_indexes);
        copy.mem_indexes = std::move(base->mem_indexes);
        copy.merge_policies = std::move(base->merge_policies);
        base->tables.clear();
        base->pk_indexes.clear();
        base->mem_indexes.clear();
    }
    copy.detached = true;
    return copy;
}

Result<ShadowSession> open_shadow_session(const std::string& db_path) {
    std::string id = new_session_id();
    auto snapshot = open_base_snapshot(db_path);
    if (!snapshot) return std::unexpected(snapshot.error());
    return ShadowSession(db_path, resolve_path(db_path), std::move(id), std::nullopt, std::move(*snapshot));
}

Result<ShadowSession> open_shadow_branch(const std::string& db_path, std::string_view branch) {
    std::string db_file = resolve_path(db_path);
    // Derived before the snapshot is taken, so a bad name costs no copy, and before db_file is
    // moved into the session.
    auto log_path = validate_branch_name(db_file, branch);
    if (!log_path) return std::unexpected(log_path.error());
    auto snapshot = open_base_snapshot(db_path);
    if (!snapshot) return std::unexpected(snapshot.error());
    ShadowSession session(db_path, std::move(db_file), std::string(branch), std::string(branch), std::move(*snapshot));

    struct stat st;
    if (::stat(log_path->c_str(), &st) != 0) return session;  // a new branch: no file until its first change

    auto file = read_shadow_file(*log_path);
    if (!file) return std::unexpected(file.error());
    std::vector<ShadowOp> ops = collect_ops(file->frames);
    if (auto same = check_schema_divergence(session.snapshot.tables, file->fingerprints, ops); !same) {
        return std::unexpected(same.error());
    }
    if (auto replayed = replay_shadow_ops(session.snapshot, ops); !replayed) return std::unexpected(replayed.error());
    // Reopening cuts the file to its intact frames, so it comes after the schema check and the
    // replay: a branch refused by either keeps its log untouched.
    auto writer = reopen_shadow_file(std::move(*log_path));
    if (!writer) return std::unexpected(writer.error());
    session.writer = std::move(*writer);
    // Frames op, op, commit, op give unsealed 1 and pending 3, as commit frames are not ops.
    session.unsealed = count_unsealed_ops(file->frames);
    session.pending = ops.size();
    return session;
}

}  // namespace quorlix
