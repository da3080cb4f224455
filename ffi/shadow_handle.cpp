/*
 * Runs a C caller's requests against a shadow session. Text arguments are checked before their
 * length is taken, the work goes to the session functions, and a failure becomes a return code
 * plus a text kept on the handle. The two statement calls share run_text and differ only in what
 * they do with the outcome.
 */
#include "ffi/shadow_handle.h"

#include <cstring>

#include "executor/merge_policy.h"
#include "ffi/handle.h"
#include "shadow/capture.h"
#include "shadow/replay.h"
#include "shadow/seal.h"

namespace quorlix {

namespace {

// Runs `sql` in the session, or stores why not and gives nothing. Clears the last error on
// success.
std::optional<ExecResult> run_text(ShadowHandle& handle, const char* sql) {
    // This has to come before strlen, which must not be given NULL; a refused text never reaches
    // the session.
    if (!valid_c_text(sql)) {
        set_last_error(handle, "invalid SQL string");
        return std::nullopt;
    }
    auto result = exec_shadow_statement(handle.session, std::string_view(sql, std::strlen(sql)));
    if (!result) {
        set_last_error(handle, result.error().display());
        return std::nullopt;
    }
    clear_last_error(handle);
    return std::move(*result);
}

}  // namespace

void set_last_error(ShadowHandle& handle, std::string text) {
    if (text.find('\0') != std::string::npos) {
        // The earlier text goes too, so that an old error is not taken for the one that just
        // happened.
        handle.last_error.reset();
        return;
    }
    handle.last_error = std::move(text);
}

void clear_last_error(ShadowHandle& handle) noexcept { handle.last_error.reset(); }

ShadowHandle* shadow_open(const char* db_path) {
    if (!valid_c_text(db_path)) return nullptr;
    auto session = open_shadow_session(db_path);
    if (!session) return nullptr;
    // The caller owns the new handle.
    return new ShadowHandle(std::move(*session));
}

ShadowHandle* shadow_open_branch(const char* db_path, const char* branch) {
    if (!valid_c_text(db_path) || !valid_c_text(branch)) return nullptr;
    auto session = open_shadow_branch(db_path, branch);
    if (!session) return nullptr;
    return new ShadowHandle(std::move(*session));
}

// The outcome itself is dropped here, rows included; only whether the statement ran is reported.
int shadow_exec(ShadowHandle& handle, const char* sql) { return run_text(handle, sql) ? 0 : 1; }

std::unique_ptr<ResultSet> shadow_query(ShadowHandle& handle, const char* sql) {
    auto result = run_text(handle, sql);
    if (!result) return nullptr;
    return std::make_unique<ResultSet>(rows_to_result_set(std::move(*result)));
}

std::int64_t shadow_seal(ShadowHandle& handle, const char* author, const char* message) {
    auto sealed = seal_shadow_branch(handle.session, valid_c_text(author) ? author : "quorlix",
                                     valid_c_text(message) ? message : "");
    if (!sealed) {
        set_last_error(handle, sealed.error().display());
        return -1;
    }
    clear_last_error(handle);
    return static_cast<std::int64_t>(*sealed);
}

int shadow_refresh(ShadowHandle& handle) {
    if (auto refreshed = refresh_shadow_session(handle.session); !refreshed) {
        set_last_error(handle, refreshed.error().display());
        return 1;
    }
    clear_last_error(handle);
    return 0;
}

int shadow_set_merge_policy(ShadowHandle& handle, const char* table, const char* policy) {
    // An unusable text and an unknown policy both end as nullopt, so they share one message and
    // leave the session's policies as they were.
    const std::optional<MergePolicy> parsed =
        valid_c_text(policy) ? parse_merge_policy(std::string_view(policy, std::strlen(policy))) : std::nullopt;
    if (!parsed) {
        set_last_error(handle, "invalid merge policy (lww|error|field_merge|manual)");
        return 1;
    }
    if (valid_c_text(table)) {
        // A second call for the same table replaces its policy. The name is stored as given,
        // without checking here that such a table exists.
        handle.session.table_policies.insert_or_assign(std::string(table), *parsed);
    } else {
        handle.session.default_policy = *parsed;
    }
    clear_last_error(handle);
    return 0;
}

}  // namespace quorlix
