/*
 * Runs SQL text for a handle shared between threads and records how each call ended. Both
 * statement calls go through run_shared_text, which stores an error text on failure and clears it
 * on success, so the text reflects whichever thread finished last. shared_errmsg reads it back
 * through a per-thread slot.
 */
#include "ffi/shared_handle.h"

#include <cstring>

#include "ffi/handle.h"

namespace quorlix {

namespace {

// Each thread's copy of the last error it asked for; released when the thread ends.
thread_local std::optional<std::string> errmsg_slot;

std::optional<ExecResult> run_shared_text(SharedHandle& handle, const char* sql) {
    if (!valid_c_text(sql)) {
        set_shared_error(handle, "invalid SQL string");
        return std::nullopt;
    }
    auto result = handle.database->execute(std::string_view(sql, std::strlen(sql)));
    if (!result) {
        set_shared_error(handle, result.error().display());
        return std::nullopt;
    }
    clear_shared_error(handle);
    return std::move(*result);
}

}  // namespace

void set_shared_error(SharedHandle& handle, std::string text) {
    // A C reader stops at the first zero byte, so "a\0b" would pass for the complete message "a".
    if (text.find('\0') != std::string::npos) text.clear();
    std::lock_guard guard(handle.error_lock);
    handle.last_error = std::move(text);
    handle.has_error.store(true, std::memory_order_release);
}

void clear_shared_error(SharedHandle& handle) {
    // Checked without the lock, so an error another thread stores just after this stays in place.
    if (!handle.has_error.load(std::memory_order_acquire)) return;
    std::lock_guard guard(handle.error_lock);
    handle.last_error.reset();
    handle.has_error.store(false, std::memory_order_release);
}

SharedHandle* open_shared_handle(const char* path) {
    if (!valid_c_text(path)) return nullptr;
    auto db = SharedDatabase::open(path);
    if (!db) return nullptr;
    // The caller owns the raw pointer.
    return new SharedHandle(std::move(*db));
}

int shared_exec(SharedHandle& handle, const char* sql) { return run_shared_text(handle, sql) ? 0 : 1; }

std::unique_ptr<ResultSet> shared_query(SharedHandle& handle, const char* sql) {
    auto result = run_shared_text(handle, sql);
    if (!result) return nullptr;
    return std::make_unique<ResultSet>(rows_to_result_set(std::move(*result)));
}

const char* shared_errmsg(SharedHandle& handle) {
    std::optional<std::string> copy;
    {
        std::lock_guard guard(handle.error_lock);
        copy = handle.last_error;
    }
    // The slot belongs to the thread, not the handle: asking about a second handle invalidates the
    // pointer returned for the first.
    errmsg_slot = std::move(copy);
    return errmsg_slot ? errmsg_slot->c_str() : nullptr;
}

}  // namespace quorlix
