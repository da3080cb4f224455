/*
 * Gives the parameters of a run to the placeholders of a statement and hands the result to an
 * executor. One `ParamCursor` goes by reference through the whole walk, so the order in which
 * nodes are visited alone decides which placeholder takes which parameter. The length of the
 * parameter list is compared twice: with the prepared count before the walk, and with the number
 * actually taken after it. The first failure ends the run before the database is touched.
 */
#include "executor/execute_prepared.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "executor/driver.h"

namespace quorlix {

// The bound is tested before the value is read, so a failed call changes neither the value nor the
// cursor. With 2 parameters, positions 0 and 1 succeed and a third placeholder finds position 2
// and fails.
Result<void> bind_placeholder(ParamCursor& cursor, Value& value) {
    if (!is_placeholder(value)) return {};
    if (cursor.position >= cursor.params.size()) {
        return std::unexpected(Error::execution("not enough parameters"));
    }
    value = cursor.params[cursor.position++];
    return {};
}

namespace {

// Visits the WHERE and no other clause; a query without one takes no parameter. It and
// `bind_expr_params` call each other, so the call depth grows with the nesting of subqueries, not
// with the length of a condition.
Result<void> bind_query_where(ParamCursor& cursor, SelectQuery& query) {
    if (!query.where) return {};
    return bind_expr_params(cursor, *query.where);
}

}  // namespace

Result<void> bind_expr_params(ParamCursor& cursor, Expr& expr) {
    // Left to right: an AND/OR pushes its right operand below its left one, so the left
    // operand is finished first. The parser builds these chains left-deep and unbounded.
    std::vector<Expr*> stack{&expr};
    // For `a = ? AND (b = ? OR c = ?)` the AND pushes the OR, then `a`. `a` is popped first and
    // takes parameter 0, then the OR pushes `c` and `b`, which take parameters 2 and 1. The stored
    // pointers stay valid because binding overwrites values and never moves a node.
    while (!stack.empty()) {
        Expr* e = stack.back();
        stack.pop_back();
        Result<void> r = std::visit(
            [&](auto& node) -> Result<void> {
                using N = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<N, Expr::Compare>) {
                    if (auto* lit = std::get_if<Operand::Literal>(&node.right.node)) {
                        return bind_placeholder(cursor, lit->value);
                    }
                    // The subquery is bound completely here, while operands further right still
                    // wait on the stack, so its parameters come before theirs.
                    if (auto* sub = std::get_if<Operand::Subquery>(&node.right.node)) {
                        return bind_query_where(cursor, *sub->query);
                    }
                    return {};
                } else if constexpr (std::is_same_v<N, Expr::Exists> || std::is_same_v<N, Expr::InSubquery>) {
                    return bind_query_where(cursor, *node.query);
                } else if constexpr (std::is_same_v<N, Expr::And> || std::is_same_v<N, Expr::Or>) {
                    stack.push_back(node.right.get());
                    stack.push_back(node.left.get());
                    return {};
                } else if constexpr (std::is_same_v<N, Expr::Not>) {
                    stack.push_back(node.inner.get());
                    return {};
                } else {
                    return {};  // IS [NOT] NULL binds nothing
                }
            },
            e->node);
        // Placeholders bound before the failure keep their values. The callers here work on a copy
        // and drop it on error.
        if (!r) return r;
    }
    return {};
}

namespace {

// Each kind of statement is walked in a fixed order: the rows of an INSERT before its conflict
// assignments, the assignments of an UPDATE before its WHERE. In `SET a = ? WHERE b = ?`, `a`
// takes parameter 0 and `b` parameter 1.
Result<void> bind_statement(ParamCursor& cursor, Statement& stmt) {
    return std::visit(
        [&](auto& node) -> Result<void> {
            using N = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<N, Statement::Insert>) {
                for (Row& row : node.rows) {
                    for (Value& v : row) {
                        if (auto r = bind_placeholder(cursor, v); !r) return r;
                    }
                }
                if (node.conflict_target && node.conflict_set) {
                    for (UpsertAssignment& a : *node.conflict_set) {
                        // Assignments that hold something other than a literal take no parameter
                        // and leave the cursor where it is.
                        if (auto* lit = std::get_if<UpsertValue::Literal>(&a.value.node)) {
                            if (auto r = bind_placeholder(cursor, lit->value); !r) return r;
                        }
                    }
                }
                return {};
            } else if constexpr (std::is_same_v<N, Statement::Select> || std::is_same_v<N, Statement::Explain>) {
                return bind_query_where(cursor, node.query);
            } else if constexpr (std::is_same_v<N, Statement::Update>) {
                for (Assignment& a : node.assignments) {
                    if (auto r = bind_placeholder(cursor, a.value); !r) return r;
                }
                if (node.where) return bind_expr_params(cursor, *node.where);
                return {};
            } else if constexpr (std::is_same_v<N, Statement::Delete>) {
                if (node.where) return bind_expr_params(cursor, *node.where);
                return {};
            } else {
                // Nothing is bound for the other kinds, so parameters given to one are refused
                // later by `check_all_bound`.
                return {};
            }
        },
        stmt.node);
}

Result<void> check_param_count(const PreparedStatement& prepared, std::span<const Value> params) {
    if (params.size() == prepared.param_count) return {};
    return std::unexpected(
        Error::execution(fmt::format("expected {} parameter(s), got {}", prepared.param_count, params.size())));
}

// Counterpart of the check in `bind_placeholder`: that one catches a walk that needs more
// parameters than there are, this one a walk that took fewer. With 3 parameters and 2 placeholders
// reached, position is 2 and the run is refused.
Result<void> check_all_bound(const ParamCursor& cursor) {
    if (cursor.position == cursor.params.size()) return {};
    return std::unexpected(Error::execution(
        fmt::format("statement binds {} parameter(s), got {}", cursor.position, cursor.params.size())));
}

}  // namespace

// The plan must hold a `General`: `std::get` throws `std::bad_variant_access` for a `FastInsert`.
Result<Statement> bind_prepared(const PreparedStatement& prepared, std::span<const Value> params) {
    if (auto r = check_param_count(prepared, params); !r) return std::unexpected(r.error());
    // Each run binds into its own copy: the prepared tree is shared by every run.
    Statement stmt = std::get<PreparedStatement::General>(prepared.plan).statement;
    ParamCursor cursor{params, 0};
    if (auto r = bind_statement(cursor, stmt); !r) return std::unexpected(r.error());
    if (auto r = check_all_bound(cursor); !r) return std::unexpected(r.error());
    return stmt;
}

namespace {

// A SELECT binds only in its WHERE (and the WHERE of its subqueries there): a run copies that
// and reads the rest of the query from the prepared tree, in the order and with the errors
// `bind_prepared` gives.
Result<ExecResult> run_prepared_select(const PreparedStatement& prepared, const SelectQuery& query, Database& db,
                                       std::span<const Value> params) {
    if (auto r = check_param_count(prepared, params); !r) return std::unexpected(r.error());
    // Without a WHERE the cursor stays at 0, so the run passes only with an empty parameter list.
    std::optional<Expr> where = query.where;
    ParamCursor cursor{params, 0};
    if (where)
        if (auto r = bind_expr_params(cursor, *where); !r) return std::unexpected(r.error());
    if (auto r = check_all_bound(cursor); !r) return std::unexpected(r.error());
    // `query.where` still contains the placeholders; the bound condition travels beside it as a
    // separate argument.
    return run_select(db, query, where);
}

}  // namespace

Result<ExecResult> execute_prepared(const PreparedStatement& prepared, Database& db, std::span<const Value> params) {
    if (const auto* fast = std::get_if<PreparedStatement::FastInsert>(&prepared.plan)) {
        // No `check_all_bound` is needed on this path, since every parameter goes into the row.
        if (auto r = check_param_count(prepared, params); !r) return std::unexpected(r.error());
        // The parameters become the row itself: no statement, column list or vector of rows
        // is built per run.
        return run_insert_row(db, fast->table, fast->columns, Row(params.begin(), params.end()));
    }
    // Held by reference, so a SELECT is recognised before any copy of the statement is made.
    const Statement& statement = std::get<PreparedStatement::General>(prepared.plan).statement;
    if (const auto* select = statement.get_if<Statement::Select>())
        return run_prepared_select(prepared, select->query, db, params);
    auto stmt = bind_prepared(prepared, params);
    if (!stmt) return std::unexpected(stmt.error());
    return run_statement(db, std::move(*stmt));
}

}  // namespace quorlix
