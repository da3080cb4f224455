/*
 * Keeps a handle's error state in step with the outcome of its statements and saves. Failures end
 * up as text in last_error, while save_refusal remembers the Error with which the database now
 * refuses writes, so that set_error can recognise the same Error later and give it the auto-save
 * wording again. For a COMMIT, commits_open_transaction has to be asked before the statement runs,
 * because it reads the transaction state of that moment.
 */
#include "ffi/handle.h"

#include <cstring>

#include "executor/driver.h"
#include "ffi/save.h"

namespace quorlix {

void set_last_error(DbHandle& handle, std::string text) {
    // A C caller would see the text end at its first zero byte, so the whole text is dropped,
    // along with the previous one.
    if (text.find('\0') != std::string::npos) {
        handle.last_error.reset();
        return;
    }
    handle.last_error = std::move(text);
}

void clear_last_error(DbHandle& handle) noexcept { handle.last_error.reset(); }

bool valid_c_text(const char* text) {
    return text != nullptr && !utf8_error(std::string_view(text, std::strlen(text)));
}

void set_error(DbHandle& handle, const Error& error) {
    if (handle.save_refusal && error == *handle.save_refusal) {
        set_last_error(handle, "auto-save failed: " + error.display());
        return;
    }
    set_last_error(handle, error.display());
}

// A COMMIT met by an existing write_refusal does not count: its failure goes through set_error,
// which compares it with save_refusal.
bool commits_open_transaction(const DbHandle& handle, const Statement& stmt) noexcept {
    return stmt.get_if<Statement::Commit>() != nullptr && handle.db.txn_snapshots && !handle.db.write_refusal;
}

void set_statement_error(DbHandle& handle, const Error& error, bool committed_open_transaction) {
    if (!committed_open_transaction) {
        set_error(handle, error);
        return;
    }
    // Remembered only when the database now refuses writes with this very error; after other save
    // failures, later errors keep their plain text.
    if (handle.db.write_refusal && *handle.db.write_refusal == error) handle.save_refusal = error;
    set_last_error(handle, "auto-save failed: " + error.display());
}

bool auto_save(DbHandle& handle, const ExecResult& result) {
    if (result.is<ExecResult::TransactionStarted>() || result.is<ExecResult::TransactionRolledBack>()) return true;
    if (!result.is<ExecResult::TransactionCommitted>() && handle.db.txn_snapshots) return true;
    auto r = make_durable(handle.db);
    if (r) return true;
    if (handle.db.write_refusal && *handle.db.write_refusal == r.error()) handle.save_refusal = r.error();
    set_last_error(handle, "auto-save failed: " + r.error().display());
    // Rows were read before the save: they stand, with the save's text beside them.
    return result.is<ExecResult::Rows>();
}

int handle_save(DbHandle& handle) {
    if (!handle.db.path) {
        set_last_error(handle, "no file path set");
        return 1;
    }
    if (auto r = save_in_place(handle.db); !r) {
        set_error(handle, r.error());
        return 1;
    }
    clear_last_error(handle);
    return 0;
}

int handle_save_as(DbHandle& handle, const char* path, std::shared_ptr<Vfs> vfs) {
    if (!valid_c_text(path)) {
        set_last_error(handle, "invalid path");
        return 1;
    }
    if (auto r = save_as(handle.db, path, std::move(vfs)); !r) {
        set_error(handle, r.error());
        return 1;
    }
    clear_last_error(handle);
    return 0;
}

}  // namespace quorlix
