// Row-by-row, three-valued evaluation of conditions that hold subqueries (EXISTS, [NOT] IN
// (SELECT ...), comparisons with a scalar subquery), and the running of subqueries through the
// SELECT driver with the enclosing row as their outer context. A row is kept only when its
// condition is true; false and unknown drop it.
//
// Both sides of a dynamic AND and OR are always evaluated, left first, so a subquery on the
// right runs (and its error surfaces) even when the left side decides. Nothing is cached between
// rows: a subquery runs again for every row it is evaluated on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/database.h"
#include "parser/ast.h"
#include "query/scope.h"
#include "value/types.h"

namespace quorlix {

// True, false, or absent for unknown.
using Truth = std::optional<bool>;

// A condition evaluated against many rows of one scope list. Each column name is resolved once,
// at the first row that reaches it, so a condition evaluated on no row raises no resolution
// error. The row is given in two parts (an outer row, then the query's own row) so that a
// correlated query never builds the combined row just to test it.
//
//     DynamicPredicate where(db, combined_scopes, expr);
//     for (const Row& r : rows) { auto keep = where.eval(outer_row, r); ... }
class DynamicPredicate {
public:
    DynamicPredicate(Database& db, const ScopeList& scopes, const Expr& expr) noexcept
        : db_(&db), scopes_(&scopes), expr_(&expr) {}

    // The truth of the condition on the row made of `outer` followed by `own`. Errors: column
    // resolution, and any error of a subquery's run or of `scalar_subquery_value`, the first in
    // evaluation order.
    Result<Truth> eval(std::span<const Value> outer, const Row& own);

private:
    struct Frame {
        const Expr* expr;
        bool combine;
    };
    Result<std::uint64_t> position(const ColumnRef& ref);
    const Value& at(std::uint64_t i) const noexcept {
        return i < outer_.size() ? outer_[i] : (*own_)[i - outer_.size()];
    }
    // The whole row, as a subquery's outer context needs it; built once per evaluated row, and
    // only when there is an outer part.
    const Row& whole_row();
    Result<Truth> leaf(const Expr& e);

    Database* db_;
    const ScopeList* scopes_;
    const Expr* expr_;
    std::unordered_map<const ColumnRef*, std::uint64_t> positions_;
    std::vector<Frame> frames_;
    std::vector<Truth> values_;
    std::span<const Value> outer_;
    const Row* own_ = nullptr;
    std::optional<Row> whole_;
};

// One evaluation of a condition on one row.
Result<Truth> eval_dynamic_predicate(Database& db, const ScopeList& scopes, const Row& row, const Expr& expr);

// Runs the subquery with (scopes, row) as its outer context and returns its rows. A subquery with
// DISTINCT has its duplicates removed before its LIMIT applies.
Result<std::vector<Row>> run_subquery(Database& db, const ScopeList& scopes, const Row& row, const SelectQuery& query);

// The value of a scalar subquery: Null for no row, the single value of a single one-value row.
// Execution errors: "subquery returned more than one row" (two or more rows, whatever their
// width), "subquery must return exactly one column".
Result<Value> scalar_subquery_value(std::vector<Row> rows);

// IN membership under `Value::cmp` equality: unknown for a Null needle, false over no rows,
// unknown at once for a row whose width is not 1, true at the first equal value, else unknown
// when a Null was seen and false otherwise.
Truth value_in_rows(const Value& needle, const std::vector<Row>& rows);

}  // namespace quorlix
