// The plain handle behind the C interface and everything it does short of crossing the C
// boundary: the last-error rules, statements with the auto-save rule, save and save-as.
//
// `last_error` is absent after every success (so only a failed auto-save after a query's rows
// can leave a text behind a successful call); a failure stores either a fixed text of this
// interface ("invalid SQL string", "invalid path", "no file path set"), the display text of
// an `Error`, or "auto-save failed: {}" around one. A text with a zero byte in it is stored
// as absent.
//
// A statement whose auto-save fails fails itself (a query's rows excepted), and the database
// goes back to what its file holds. When that cannot be done, the database refuses every
// later write and save, each failing with the same "auto-save failed: {}" text, until the
// handle is closed and the database opened again; reads go on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "ffi/result_set.h"
#include "parser/ast.h"

// Declared at global scope: the C header names it as an opaque struct.
struct DbHandle {
    quorlix::Database db;
    std::optional<std::string> last_error;
    // The save error the database refuses writes with, when a failed auto-save made it do so.
    std::optional<quorlix::Error> save_refusal;

    explicit DbHandle(quorlix::Database database) : db(std::move(database)) {}
};

namespace quorlix {

void set_last_error(DbHandle& handle, std::string text);
void clear_last_error(DbHandle& handle) noexcept;
// Stores the text of a failure: its display text, or "auto-save failed: {}" around it when
// it is the refusal a failed auto-save left.
void set_error(DbHandle& handle, const Error& error);

// Whether running `stmt` now would be a COMMIT of an open transaction: such a COMMIT can fail
// only in making the transaction durable, which is the auto-save's part of any statement.
bool commits_open_transaction(const DbHandle& handle, const Statement& stmt) noexcept;
// Stores the failure of a statement run by the driver: as `set_error`, except that the failure
// of a COMMIT that `commits_open_transaction` said commits is stored as "auto-save failed: {}",
// and, when it left the database refusing writes, later refusals say so too.
void set_statement_error(DbHandle& handle, const Error& error, bool committed_open_transaction);

// NUL-terminated text that is valid UTF-8; false for NULL.
bool valid_c_text(const char* text);

// Saves after a successful statement: after COMMIT always, after BEGIN and ROLLBACK never,
// after anything else only when no transaction is open (`make_durable`, which takes the
// statement back when the save fails). A failure is stored as "auto-save failed: {}"; false
// when the call must then fail, that is for every outcome but rows.
bool auto_save(DbHandle& handle, const ExecResult& result);

// The statement calls: 0 or 1, and a new result set or NULL. `sql` may be NULL.
int handle_exec(DbHandle& handle, const char* sql);
std::unique_ptr<ResultSet> handle_query(DbHandle& handle, const char* sql);

// The save calls: 0 or 1. `path` may be NULL.
int handle_save(DbHandle& handle);
int handle_save_as(DbHandle& handle, const char* path, std::shared_ptr<Vfs> vfs = real_vfs());

}  // namespace quorlix
