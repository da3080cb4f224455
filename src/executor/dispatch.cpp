/*
 * Picks the executor function for a parsed statement by the type its variant holds, hands it the
 * database and returns its result as is.
 */
#include "executor/dispatch.h"

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "executor/alter.h"
#include "executor/delete.h"
#include "executor/explain.h"
#include "executor/index_ddl.h"
#include "executor/insert.h"
#include "executor/select_stmt.h"
#include "executor/table_ddl.h"
#include "executor/transaction.h"
#include "executor/update.h"
#include "executor/upsert.h"

namespace quorlix {

namespace {

// The overload set for `std::visit`: every alternative of `Statement::node` needs a matching
// overload here, or the visit does not compile.
struct Arms {
    Database& db;

    Result<ExecResult> operator()(Statement::CreateTable& s) { return execute_create_table(db, std::move(s)); }
    Result<ExecResult> operator()(Statement::Insert& s) {
        // An INSERT with a conflict target may change existing rows, so it takes the upsert path;
        // `mark_of` in the driver tests the same field to choose Modify over Append, and the two
        // must agree.
        if (s.conflict_target) {
            return execute_upsert(db, s);
        }
        return execute_insert(db, std::move(s));
    }
    Result<ExecResult> operator()(Statement::Select& s) { return execute_select_statement(db, s.query); }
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
    Result<ExecResult> operator()(Statement::Explain& s) { return execute_explain(db, s.query); }
};

}  // namespace

Result<ExecResult> execute_statement(Database& db, Statement stmt) {
    // `stmt` is this function's own copy, so CREATE TABLE and plain INSERT can move out of it. The
    // node is visited as an lvalue because the arms take non-const references, which an rvalue
    // would not bind to.
    return std::visit(Arms{db}, stmt.node);
}

}  // namespace quorlix
