// The exported C functions: argument checks and conversions only. Each body runs inside a
// noexcept boundary, so an internal exception terminates the process instead of unwinding
// into C code.
#include "quorlix.h"

#include <new>

#include "ffi/handle.h"
#include "ffi/prepared.h"
#include "ffi/shared_handle.h"
#include "ffi/result_set.h"
#include "ffi/shadow_handle.h"
#include "ffi/shadow_merge.h"

#define QUORLIX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <class F>
auto contained(F&& body) noexcept -> decltype(body()) {
    return body();
}

}  // namespace

using namespace quorlix;

QUORLIX_EXPORT const char* quorlix_version(void) {
    static constexpr char version[] = "0.1.0-lotvenka";
    return version;
}

QUORLIX_EXPORT DbHandle* quorlix_open(const char* path) {
    return contained([&]() -> DbHandle* {
        if (!valid_c_text(path)) return nullptr;
        auto db = Database::open(path);
        if (!db) return nullptr;
        return new DbHandle(std::move(*db));
    });
}

QUORLIX_EXPORT DbHandle* quorlix_open_memory(void) {
    return contained([] { return new DbHandle(Database::new_()); });
}

QUORLIX_EXPORT void quorlix_close(DbHandle* db) {
    contained([&] { delete db; });
}

QUORLIX_EXPORT const char* quorlix_errmsg(DbHandle* db) {
    if (db == nullptr || !db->last_error) return nullptr;
    return db->last_error->c_str();
}

QUORLIX_EXPORT int quorlix_exec(DbHandle* db, const char* sql) {
    return contained([&] { return db == nullptr ? 1 : handle_exec(*db, sql); });
}

QUORLIX_EXPORT ResultSet* quorlix_query(DbHandle* db, const char* sql) {
    return contained([&]() -> ResultSet* { return db == nullptr ? nullptr : handle_query(*db, sql).release(); });
}

QUORLIX_EXPORT int quorlix_save(DbHandle* db) {
    return contained([&] { return db == nullptr ? 1 : handle_save(*db); });
}

QUORLIX_EXPORT int quorlix_save_as(DbHandle* db, const char* path) {
    return contained([&] { return db == nullptr ? 1 : handle_save_as(*db, path); });
}

QUORLIX_EXPORT int32_t quorlix_result_column_count(const ResultSet* result) {
    return result == nullptr ? 0 : result->column_count();
}

QUORLIX_EXPORT const char* quorlix_result_column_name(const ResultSet* result, int32_t column) {
    return result == nullptr ? nullptr : result->column_name(column);
}

QUORLIX_EXPORT int32_t quorlix_result_row_count(const ResultSet* result) {
    return result == nullptr ? 0 : result->row_count();
}

QUORLIX_EXPORT const char* quorlix_result_value(const ResultSet* result, int32_t row, int32_t column) {
    return result == nullptr ? nullptr : result->value(row, column);
}

QUORLIX_EXPORT const char* quorlix_result_message(const ResultSet* result) {
    return result == nullptr ? nullptr : result->message_text();
}

QUORLIX_EXPORT void quorlix_result_free(ResultSet* result) {
    contained([&] { delete result; });
}

QUORLIX_EXPORT ShadowHandle* quorlix_shadow_open(const char* db_path) {
    return contained([&] { return shadow_open(db_path); });
}

QUORLIX_EXPORT ShadowHandle* quorlix_shadow_open_branch(const char* db_path, const char* branch) {
    return contained([&] { return shadow_open_branch(db_path, branch); });
}

QUORLIX_EXPORT void quorlix_shadow_close(ShadowHandle* session) {
    contained([&] { delete session; });
}

QUORLIX_EXPORT const char* quorlix_shadow_errmsg(ShadowHandle* session) {
    if (session == nullptr || !session->last_error) return nullptr;
    return session->last_error->c_str();
}

QUORLIX_EXPORT int64_t quorlix_shadow_pending(const ShadowHandle* session) {
    return session == nullptr ? -1 : static_cast<int64_t>(session->session.pending);
}

QUORLIX_EXPORT int64_t quorlix_shadow_unsealed(const ShadowHandle* session) {
    return session == nullptr ? -1 : static_cast<int64_t>(session->session.unsealed);
}

QUORLIX_EXPORT int quorlix_shadow_exec(ShadowHandle* session, const char* sql) {
    return contained([&] { return session == nullptr ? 1 : shadow_exec(*session, sql); });
}

QUORLIX_EXPORT ResultSet* quorlix_shadow_query(ShadowHandle* session, const char* sql) {
    return contained(
        [&]() -> ResultSet* { return session == nullptr ? nullptr : shadow_query(*session, sql).release(); });
}

QUORLIX_EXPORT int64_t quorlix_shadow_seal(ShadowHandle* session, const char* author, const char* message) {
    return contained([&]() -> int64_t { return session == nullptr ? -1 : shadow_seal(*session, author, message); });
}

QUORLIX_EXPORT int quorlix_shadow_refresh(ShadowHandle* session) {
    return contained([&] { return session == nullptr ? 1 : shadow_refresh(*session); });
}

QUORLIX_EXPORT int quorlix_shadow_set_merge_policy(ShadowHandle* session, const char* table, const char* policy) {
    return contained([&] { return session == nullptr ? 1 : shadow_set_merge_policy(*session, table, policy); });
}

QUORLIX_EXPORT int64_t quorlix_shadow_commit(ShadowHandle* session) {
    return contained([&]() -> int64_t { return session == nullptr ? -1 : shadow_commit(*session); });
}

QUORLIX_EXPORT int64_t quorlix_shadow_conflicts(ShadowHandle* session) {
    return contained([&]() -> int64_t { return session == nullptr ? -1 : shadow_conflicts(*session); });
}

// Shared handles.

QUORLIX_EXPORT SharedHandle* quorlix_open_shared(const char* path) {
    return contained([&] { return open_shared_handle(path); });
}

QUORLIX_EXPORT void quorlix_close_shared(SharedHandle* handle) {
    contained([&] { delete handle; });
}

QUORLIX_EXPORT int quorlix_exec_shared(SharedHandle* handle, const char* sql) {
    return contained([&] { return handle == nullptr ? 1 : shared_exec(*handle, sql); });
}

QUORLIX_EXPORT ResultSet* quorlix_query_shared(SharedHandle* handle, const char* sql) {
    return contained([&]() -> ResultSet* { return handle == nullptr ? nullptr : shared_query(*handle, sql).release(); });
}

QUORLIX_EXPORT const char* quorlix_errmsg_shared(SharedHandle* handle) {
    return contained([&]() -> const char* { return handle == nullptr ? nullptr : shared_errmsg(*handle); });
}

// Prepared statements.

QUORLIX_EXPORT ::PreparedStatement* quorlix_prepare(DbHandle* db, const char* sql) {
    return contained([&]() -> ::PreparedStatement* { return db == nullptr ? nullptr : prepare_plain(*db, sql); });
}

QUORLIX_EXPORT ::PreparedStatement* quorlix_prepare_shared(SharedHandle* handle, const char* sql) {
    return contained(
        [&]() -> ::PreparedStatement* { return handle == nullptr ? nullptr : prepare_on_shared(*handle, sql); });
}

QUORLIX_EXPORT int quorlix_stmt_exec(DbHandle* db, const ::PreparedStatement* stmt, const char* params) {
    return contained([&] { return db == nullptr ? 1 : stmt_exec_plain(*db, stmt, params); });
}

QUORLIX_EXPORT int quorlix_stmt_exec_shared(SharedHandle* handle, const ::PreparedStatement* stmt, const char* params) {
    return contained([&] { return handle == nullptr ? 1 : stmt_exec_on_shared(*handle, stmt, params); });
}

QUORLIX_EXPORT ResultSet* quorlix_stmt_query(DbHandle* db, const ::PreparedStatement* stmt, const char* params) {
    return contained(
        [&]() -> ResultSet* { return db == nullptr ? nullptr : stmt_query_plain(*db, stmt, params).release(); });
}

QUORLIX_EXPORT ResultSet* quorlix_stmt_query_shared(SharedHandle* handle, const ::PreparedStatement* stmt,
                                                    const char* params) {
    return contained([&]() -> ResultSet* {
        return handle == nullptr ? nullptr : stmt_query_on_shared(*handle, stmt, params).release();
    });
}

QUORLIX_EXPORT int32_t quorlix_stmt_param_count(const ::PreparedStatement* stmt) {
    if (stmt == nullptr) return -1;
    return stmt->prepared.param_count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(stmt->prepared.param_count);
}

QUORLIX_EXPORT void quorlix_stmt_free(::PreparedStatement* stmt) {
    contained([&] { delete stmt; });
}
