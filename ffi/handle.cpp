#include "ffi/handle.h"

#include <cstring>

#include "ffi/save.h"

namespace quorlix {

void set_last_error(DbHandle& handle, std::string text) {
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

void auto_save(DbHandle& handle, const ExecResult& result) {
    if (result.is<ExecResult::TransactionStarted>() || result.is<ExecResult::TransactionRolledBack>()) return;
    if (!result.is<ExecResult::TransactionCommitted>() && handle.db.txn_snapshots) return;
    if (auto r = handle.db.save(); !r) set_last_error(handle, "auto-save failed: " + r.error().display());
}

int handle_save(DbHandle& handle) {
    if (!handle.db.path) {
        set_last_error(handle, "no file path set");
        return 1;
    }
    if (auto r = save_in_place(handle.db); !r) {
        set_last_error(handle, r.error().display());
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
        set_last_error(handle, r.error().display());
        return 1;
    }
    clear_last_error(handle);
    return 0;
}

}  // namespace quorlix
