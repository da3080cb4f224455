/*
 * Turns SQL text into heap-allocated statements and runs them with JSON parameters, leaving the
 * text of a failure on the handle. The exec and query forms for one kind of handle share a runner
 * that checks the statement, parses the parameters and executes, so an empty optional from it
 * means the error text is already stored. The entry points then only convert that outcome to a
 * status or a result set.
 */
#include "ffi/prepared.h"

#include <cstring>

#include "executor/execute_prepared.h"
#include "ffi/params.h"

namespace quorlix {

namespace {

// Needs a non-null, NUL-terminated text, so callers run valid_c_text first.
Result<PreparedStatement> prepare_text(const char* sql) { return prepare(std::string_view(sql, std::strlen(sql))); }

std::optional<ExecResult> run_plain(DbHandle& handle, const ::PreparedStatement* stmt, const char* params) {
    if (stmt == nullptr) {
        set_last_error(handle, "null statement");
        return std::nullopt;
    }
    auto values = parse_json_params(params);
    if (!values) {
        set_last_error(handle, std::move(values.error()));
        return std::nullopt;
    }
    const auto* general = std::get_if<PreparedStatement::General>(&stmt->prepared.plan);
    // Decided before execution, because a COMMIT that fails still ends its transaction and the
    // handle could no longer tell afterwards.
    const bool commits = general != nullptr && commits_open_transaction(handle, general->statement);
    auto result = execute_prepared(stmt->prepared, handle.db, *values);
    if (!result) {
        set_statement_error(handle, result.error(), commits);
        return std::nullopt;
    }
    // Must come before auto_save: clearing afterwards would erase the text of a failed save.
    clear_last_error(handle);
    if (!auto_save(handle, *result)) return std::nullopt;
    return std::move(*result);
}

std::optional<ExecResult> run_shared(SharedHandle& handle, const ::PreparedStatement* stmt, const char* params) {
    if (stmt == nullptr) {
        set_shared_error(handle, "null statement");
        return std::nullopt;
    }
    auto values = parse_json_params(params);
    if (!values) {
        set_shared_error(handle, std::move(values.error()));
        return std::nullopt;
    }
    // No save step follows as in run_plain; a shared database commits within this call.
    auto result = handle.database->execute_prepared(stmt->prepared, *values);
    if (!result) {
        set_shared_error(handle, result.error().display());
        return std::nullopt;
    }
    clear_shared_error(handle);
    return std::move(*result);
}

}  // namespace

::PreparedStatement* prepare_plain(DbHandle& handle, const char* sql) {
    if (!valid_c_text(sql)) {
        set_last_error(handle, "invalid SQL string");
        return nullptr;
    }
    auto prepared = prepare_text(sql);
    if (!prepared) {
        set_last_error(handle, prepared.error().display());
        return nullptr;
    }
    clear_last_error(handle);
    // The leading :: picks the global C struct; unqualified, the name would mean the quorlix type
    // it wraps. The caller owns the allocation.
    return new ::PreparedStatement{std::move(*prepared)};
}

::PreparedStatement* prepare_on_shared(SharedHandle& handle, const char* sql) {
    if (!valid_c_text(sql)) {
        set_shared_error(handle, "invalid SQL string");
        return nullptr;
    }
    auto prepared = prepare_text(sql);
    if (!prepared) {
        set_shared_error(handle, prepared.error().display());
        return nullptr;
    }
    clear_shared_error(handle);
    return new ::PreparedStatement{std::move(*prepared)};
}

int stmt_exec_plain(DbHandle& handle, const ::PreparedStatement* stmt, const char* params) {
    // Tests only whether a result exists, so a SELECT that finds no rows still gives 0.
    return run_plain(handle, stmt, params) ? 0 : 1;
}

std::unique_ptr<ResultSet> stmt_query_plain(DbHandle& handle, const ::PreparedStatement* stmt, const char* params) {
    auto result = run_plain(handle, stmt, params);
    if (!result) return nullptr;
    return std::make_unique<ResultSet>(rows_to_result_set(std::move(*result)));
}

int stmt_exec_on_shared(SharedHandle& handle, const ::PreparedStatement* stmt, const char* params) {
    return run_shared(handle, stmt, params) ? 0 : 1;
}

std::unique_ptr<ResultSet> stmt_query_on_shared(SharedHandle& handle, const ::PreparedStatement* stmt,
                                                const char* params) {
    auto result = run_shared(handle, stmt, params);
    if (!result) return nullptr;
    return std::make_unique<ResultSet>(rows_to_result_set(std::move(*result)));
}

}  // namespace quorlix
