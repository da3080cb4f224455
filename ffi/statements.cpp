// The statement calls of a plain handle: text checks, parse, run, the auto-save rule, and the
// result set of a query.
#include <cstring>

#include "executor/driver.h"
#include "ffi/handle.h"
#include "parser/parser.h"

namespace quorlix {

namespace {

// Parses and runs `sql`, or stores why not and gives nothing. Clears the last error on success.
std::optional<ExecResult> run_text(DbHandle& handle, const char* sql) {
    if (!valid_c_text(sql)) {
        set_last_error(handle, "invalid SQL string");
        return std::nullopt;
    }
    auto stmt = parse(std::string_view(sql, std::strlen(sql)));
    if (!stmt) {
        set_last_error(handle, stmt.error().display());
        return std::nullopt;
    }
    const bool commits = commits_open_transaction(handle, *stmt);
    auto result = run_statement(handle.db, std::move(*stmt));
    if (!result) {
        set_statement_error(handle, result.error(), commits);
        return std::nullopt;
    }
    clear_last_error(handle);
    return std::move(*result);
}

}  // namespace

int handle_exec(DbHandle& handle, const char* sql) {
    auto result = run_text(handle, sql);
    if (!result) return 1;
    return auto_save(handle, *result) ? 0 : 1;
}

std::unique_ptr<ResultSet> handle_query(DbHandle& handle, const char* sql) {
    auto result = run_text(handle, sql);
    if (!result) return nullptr;
    // A query call never saves after rows: reading is not a change worth a sync.
    if (!result->is<ExecResult::Rows>() && !auto_save(handle, *result)) return nullptr;
    return std::make_unique<ResultSet>(rows_to_result_set(std::move(*result)));
}

}  // namespace quorlix
