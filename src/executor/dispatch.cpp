#include "executor/dispatch.h"

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "executor/alter.h"
#include "executor/delete.h"
#include "executor/index_ddl.h"
#include "executor/insert.h"
#include "executor/table_ddl.h"
#include "executor/transaction.h"
#include "executor/update.h"
#include "executor/upsert.h"

namespace quorlix {

namespace {

// The answer of an arm whose statement family is not built yet.
std::unexpected<Error> not_supported_yet(std::string_view what) {
    return fail(Error::execution(fmt::format("{} is not supported yet", what)));
}

struct Arms {
    Database& db;

    Result<ExecResult> operator()(Statement::CreateTable& s) { return execute_create_table(db, std::move(s)); }
    Result<ExecResult> operator()(Statement::Insert& s) {
        if (s.conflict_target) {
            return execute_upsert(db, s);
        }
        return execute_insert(db, std::move(s));
    }
    Result<ExecResult> operator()(Statement::Select&) {
        // ---- arm to wire: SELECT -> execute_select_statement(db, std::move(s))
        return not_supported_yet("SELECT");
    }
    Result<ExecResult> operator()(Statement::Update& s) { return execute_update(db, s); }
    Result<ExecResult> operator()(Statement::Delete& s) { return execute_delete(db, s); }
    Result<ExecResult> operator()(Statement::AlterTable& s) { return execute_alter_table(db, s); }
    Result<ExecResult> operator()(Statement::CreateIndex& s) { return execute_create_index(db, s); }
    Result<ExecResult> operator()(Statement::DropIndex& s) { return execute_drop_index(db, s); }
    Result<ExecResult> operator()(Statement::DropTable& s) { return execute_drop_table(db, s); }
    Result<ExecResult> operator()(Statement::Truncate& s) { return execute_truncate(db, s); }
    Result<ExecResult> operator()(Statement::Begin&) { return execute_begin(db); }
    Result<ExecResult> operator()(Statement::Commit&) { return execute_commit(db); }
    Result<ExecResult> operator()(Statement::Rollback&) { return execute_rollback(db); }
    Result<ExecResult> operator()(Statement::Explain&) {
        // ---- arm to wire: EXPLAIN -> execute_explain(db, std::move(s))
        return not_supported_yet("EXPLAIN");
    }
};

}  // namespace

Result<ExecResult> execute_statement(Database& db, Statement stmt) {
    return std::visit(Arms{db}, stmt.node);
}

}  // namespace quorlix
