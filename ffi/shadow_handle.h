// The shadow handle behind the C interface: a shadow session followed by the text of the last
// failed call on it, and the shadow family's calls short of crossing the C boundary.
//
// Last-error rule: a failure stores the failing `Error`'s display text, or a bare text of this
// interface ("invalid SQL string", "invalid merge policy (lww|error|field_merge|manual)"); a
// success clears it. A text with a zero byte in it is stored as absent. The open calls return
// NULL on failure and keep no text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ffi/result_set.h"
#include "shadow/session.h"

// Declared at global scope: the C header names it as an opaque struct.
struct ShadowHandle {
    quorlix::ShadowSession session;
    std::optional<std::string> last_error;

    explicit ShadowHandle(quorlix::ShadowSession s) : session(std::move(s)) {}
};

namespace quorlix {

void set_last_error(ShadowHandle& handle, std::string text);
void clear_last_error(ShadowHandle& handle) noexcept;

// NULL for NULL or non-UTF-8 arguments and for every failure of the open.
ShadowHandle* shadow_open(const char* db_path);
ShadowHandle* shadow_open_branch(const char* db_path, const char* branch);

// 0 or 1, and a new result set or NULL. `sql` may be NULL ("invalid SQL string").
int shadow_exec(ShadowHandle& handle, const char* sql);
std::unique_ptr<ResultSet> shadow_query(ShadowHandle& handle, const char* sql);

// Changes sealed, or -1. A NULL or non-UTF-8 author reads "quorlix", such a message "".
std::int64_t shadow_seal(ShadowHandle& handle, const char* author, const char* message);

// 0 or 1.
int shadow_refresh(ShadowHandle& handle);

// 0 or 1. A NULL or non-UTF-8 table sets the session's default policy.
int shadow_set_merge_policy(ShadowHandle& handle, const char* table, const char* policy);

}  // namespace quorlix
