// The shared handle behind the C interface: one `SharedDatabase` used from any number of
// threads, and the handle's last-error text guarded by its own lock. `quorlix_errmsg_shared`
// hands each thread its own copy of that text, valid until the same thread asks again or
// ends, whatever other threads do meanwhile.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "executor/shared_database.h"
#include "ffi/result_set.h"

// Declared at global scope: the C header names it as an opaque struct.
struct SharedHandle {
    std::shared_ptr<quorlix::SharedDatabase> database;
    std::mutex error_lock;
    std::optional<std::string> last_error;
    // Whether last_error is present, written with it under error_lock: a successful call finds
    // nothing to clear without taking the lock every thread's calls share.
    std::atomic<bool> has_error{false};

    explicit SharedHandle(std::shared_ptr<quorlix::SharedDatabase> db) : database(std::move(db)) {}
};

namespace quorlix {

// A text holding a zero byte is stored as "" (never as absent).
void set_shared_error(SharedHandle& handle, std::string text);
void clear_shared_error(SharedHandle& handle);

// NULL for a NULL or non-UTF-8 path and for any open failure (no text is kept anywhere).
SharedHandle* open_shared_handle(const char* path);

// The statement calls of a shared handle: no auto-save (a shared statement commits itself).
int shared_exec(SharedHandle& handle, const char* sql);
std::unique_ptr<ResultSet> shared_query(SharedHandle& handle, const char* sql);

// The calling thread's copy of the handle's last error, or NULL when there is none.
const char* shared_errmsg(SharedHandle& handle);

}  // namespace quorlix
