// The exported C functions: argument checks and conversions only. Each body runs inside a
// noexcept boundary, so an internal exception terminates the process instead of unwinding
// into C code.
#include "quorlix.h"

#include <new>

#include "ffi/handle.h"
#include "ffi/result_set.h"

#define QUORLIX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The return type follows the body, so one wrapper serves calls returning pointers, int or void.
template <class F>
auto contained(F&& body) noexcept -> decltype(body()) {
    return body();
}

}  // namespace

using namespace quorlix;

QUORLIX_EXPORT const char* quorlix_version(void) {
    // Static storage keeps the returned pointer valid after the call; the caller must not free it.
    static constexpr char version[] = "0.1.0-lotvenka";
    return version;
}

QUORLIX_EXPORT DbHandle* quorlix_open(const char* path) {
    return contained([&]() -> DbHandle* {
        // An invalid path and a failed open both give NULL, and with no handle there is no
        // last_error to hold the reason.
        if (!valid_c_text(path)) return nullptr;
        auto db = Database::open(path);
        if (!db) return nullptr;
        // The caller owns the handle from here and gives it back through quorlix_close.
        return new DbHandle(std::move(*db));
    });
}

QUORLIX_EXPORT DbHandle* quorlix_open_memory(void) {
    return contained([] { return new DbHandle(Database::new_()); });
}

QUORLIX_EXPORT void quorlix_close(DbHandle* db) {
    // Deleting a null pointer does nothing, so NULL is accepted.
    contained([&] { delete db; });
}

// The pointer leads into last_error's own buffer, so it holds only until a call on this handle
// sets or clears that text, or closes the handle.
QUORLIX_EXPORT const char* quorlix_errmsg(DbHandle* db) {
    if (db == nullptr || !db->last_error) return nullptr;
    return db->last_error->c_str();
}

QUORLIX_EXPORT int quorlix_exec(DbHandle* db, const char* sql) {
    return contained([&] { return db == nullptr ? 1 : handle_exec(*db, sql); });
}

QUORLIX_EXPORT ResultSet* quorlix_query(DbHandle* db, const char* sql) {
    // release() passes ownership to the caller, who ends it with quorlix_result_free.
    return contained([&]() -> ResultSet* { return db == nullptr ? nullptr : handle_query(*db, sql).release(); });
}

QUORLIX_EXPORT int quorlix_save(DbHandle* db) {
    return contained([&] { return db == nullptr ? 1 : handle_save(*db); });
}

QUORLIX_EXPORT int quorlix_save_as(DbHandle* db, const char* path) {
    return contained([&] { return db == nullptr ? 1 : handle_save_as(*db, path); });
}

// NULL counts as zero columns, so a loop over the result of a failed query runs no rounds.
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
