#include "executor/dispatch.h"

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "executor/explain.h"
#include "executor/insert.h"
#include "executor/select_stmt.h"
#include "executor/table_ddl.h"
#include "executor/transaction.h"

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
            // ---- arm to wire: INSERT ... ON CONFLICT -> execute_upsert(db, std::move(s))
            return not_supported_yet("INSERT ... ON CONFLICT");
        }
        return execute_insert(db, std::move(s));
    }
    Result<ExecResult> operator()(Statement::Select& s) { return execute_select_statement(db, s.query); }
    Result<ExecResult> operator()(Statement::Update&) {
        // ---- arm to wire: UPDATE -> execute_update(db, std::move(s))
        return not_supported_yet("UPDATE");
    }
    Result<ExecResult> operator()(Statement::Delete&) {
        // ---- arm to wire: DELETE -> execute_delete(db, std::move(s))
        return not_supported_yet("DELETE");
    }
    Result<ExecResult> operator()(Statement::AlterTable&) {
        // ---- arm to wire: ALTER TABLE (columns and SET MERGE POLICY) -> execute_alter_table(db, std::move(s))
        return not_supported_yet("ALTER TABLE");
    }
    Result<ExecResult> operator()(Statement::CreateIndex&) {
        // ---- arm to wire: CREATE INDEX -> execute_create_index(db, std::move(s))
        return not_supported_yet("CREATE INDEX");
    }
    Result<ExecResult> operator()(Statement::DropIndex&) {
        // ---- arm to wire: DROP INDEX -> execute_drop_index(db, std::move(s))
        return not_supported_yet("DROP INDEX");
    }
    Result<ExecResult> operator()(Statement::DropTable& s) { return execute_drop_table(db, s); }
    Result<ExecResult> operator()(Statement::Truncate& s) { return execute_truncate(db, s); }
    Result<ExecResult> operator()(Statement::Begin&) { return execute_begin(db); }
    Result<ExecResult> operator()(Statement::Commit&) { return execute_commit(db); }
    Result<ExecResult> operator()(Statement::Rollback&) { return execute_rollback(db); }
    Result<ExecResult> operator()(Statement::Explain& s) { return execute_explain(db, s.query); }
};

}  // namespace

Result<ExecResult> execute_statement(Database& db, Statement stmt) {
    return std::visit(Arms{db}, stmt.node);
}

}  // namespace quorlix
