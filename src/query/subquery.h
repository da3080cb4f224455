// Row-by-row, three-valued evaluation of conditions that hold subqueries (EXISTS, [NOT] IN
// (SELECT ...), comparisons with a scalar subquery), and the running of subqueries through the
// SELECT driver with the enclosing row as their outer context. A row is kept only when its
// condition is true; false and unknown drop it.
//
// Both sides of a dynamic AND and OR are always evaluated, left first, so a subquery on the
// right runs (and its error surfaces) even when the left side decides. A subquery that names a
// column of a query around it runs again for every row it is evaluated on; one that names none
// has one answer for the whole statement and runs once (`SubqueryCache`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/database.h"
#include "parser/ast.h"
#include "query/scope.h"
#include "value/types.h"

namespace quorlix {

// True, false, or absent for unknown.
using Truth = std::optional<bool>;

// The row a subquery runs in: an outer row (possibly empty) followed by a query's own row. The
// two are joined into one row only when a subquery actually runs.
struct SubqueryRow {
    std::span<const Value> outer;
    const Row* own = nullptr;
};

// The rows of an IN subquery kept for probing: `find` gives what `value_in_rows` gives over the
// same rows. The non-Null values are chained by hash (agreeing with `Value::cmp` equality, so an
// Int never finds a Float) through arrays: a few allocations for the whole set, none per
// value. Rows that are not all one value wide are kept as they are.
class MembershipSet {
public:
    explicit MembershipSet(std::vector<Row> rows);
    Truth find(const Value& needle) const;

private:
    static constexpr std::size_t kNone = SIZE_MAX;
    struct Link {
        std::size_t hash;  // of the value at the same index
        std::size_t next;  // the next value in the same bucket, or kNone
    };
    std::vector<Value> values_;
    std::vector<Link> links_;
    std::vector<std::size_t> heads_;  // each bucket's first value, or kNone
    bool any_row_ = false;
    bool saw_null_ = false;
    std::optional<std::vector<Row>> wide_;
};

// The subqueries of one statement execution (one run of a prepared statement). A subquery that
// names no column of the queries around it (uncorrelated) has one answer for the whole
// statement: it runs at the first row that needs it, with that row as its outer context exactly
// as before, and its answer then serves every later row, in every run of the queries around it.
// An IN answer is kept as a hash set under `Value::cmp` equality, EXISTS as a flag, a scalar
// subquery as its value; what a kept answer holds is never more than the rows one run of the
// subquery returns. A correlated subquery runs again for every row, and so does every subquery
// while the database's `subqueries_per_row` is set. Errors are not kept: the first one ends the
// statement.
//
// Keyed by the address of the subquery's syntax node, so the cache must not outlive the
// statement. Every query level of the statement shares the one cache (`OuterContext`).
class SubqueryCache {
public:
    explicit SubqueryCache(Database& db) noexcept : db_(&db) {}

    // EXISTS: whether the subquery, run with `scopes` as its outer scopes in `row`, returns a row.
    Result<bool> exists(const SelectQuery& q, const ScopeList& scopes, SubqueryRow row);
    // needle IN (subquery): `value_in_rows` of the needle over the subquery's rows.
    Result<Truth> contains(const SelectQuery& q, const ScopeList& scopes, SubqueryRow row, const Value& needle);
    // A scalar subquery's `scalar_subquery_value`. A correlated one's value is left in `scratch`;
    // the value pointed to lives until the next call with the same scratch or the cache's end.
    Result<const Value*> scalar(const SelectQuery& q, const ScopeList& scopes, SubqueryRow row, Value& scratch);

private:
    struct Entry {
        bool correlated = false;
        std::variant<std::monostate, bool, MembershipSet, Value> answer;
    };
    // The entry of an uncorrelated subquery; null for one that must run for every row.
    Entry* entry(const SelectQuery& q, const ScopeList& scopes);
    Result<std::vector<Row>> run(const SelectQuery& q, const ScopeList& scopes, SubqueryRow row);

    Database* db_;
    std::unordered_map<const SelectQuery*, Entry> entries_;
};

// Whether a query run with `outer` in front of its own scopes can read a value of the outer row:
// a column it resolves against the outer scopes (those of its WHERE, JOIN conditions, GROUP BY
// and ORDER BY, and, at every depth, of the WHERE subqueries, which see every level around them)
// that an outer scope could bind. That is a qualifier naming an outer table or alias (the outer
// scopes come first), or a bare name that an outer table has; a bare name that both an outer and
// an inner table have is ambiguous whatever the row, and is counted as outer all the same. The
// select list is bound against the query's own tables only, and so are its scalar subqueries.
bool names_outer_column(const SelectQuery& q, const ScopeList& outer);

// A condition evaluated against many rows of one scope list. Each column name is resolved once,
// at the first row that reaches it, so a condition evaluated on no row raises no resolution
// error. The row is given in two parts (an outer row, then the query's own row) so that a
// correlated query never builds the combined row just to test it.
//
//     DynamicPredicate where(db, combined_scopes, expr);
//     for (const Row& r : rows) { auto keep = where.eval(outer_row, r); ... }
class DynamicPredicate {
public:
    // Without a cache the predicate keeps its own, for the rows it evaluates.
    DynamicPredicate(Database& db, const ScopeList& scopes, const Expr& expr, SubqueryCache* cache = nullptr) noexcept
        : db_(&db), scopes_(&scopes), expr_(&expr), cache_(cache) {}
    // It may point into itself (its own cache): never copied or moved.
    DynamicPredicate(const DynamicPredicate&) = delete;
    DynamicPredicate& operator=(const DynamicPredicate&) = delete;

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
    SubqueryRow subquery_row() const noexcept { return SubqueryRow{outer_, own_}; }
    SubqueryCache& cache();
    Result<Truth> leaf(const Expr& e);

    Database* db_;
    const ScopeList* scopes_;
    const Expr* expr_;
    SubqueryCache* cache_;
    std::optional<SubqueryCache> own_cache_;
    std::unordered_map<const ColumnRef*, std::uint64_t> positions_;
    std::vector<Frame> frames_;
    std::vector<Truth> values_;
    std::span<const Value> outer_;
    const Row* own_ = nullptr;
    Value scalar_;
};

// One evaluation of a condition on one row.
Result<Truth> eval_dynamic_predicate(Database& db, const ScopeList& scopes, const Row& row, const Expr& expr);

// Runs the subquery with (scopes, row) as its outer context and returns its rows. A subquery with
// DISTINCT has its duplicates removed before its LIMIT applies. The cache, when given, is the
// statement's: the subqueries nested inside this one share it.
Result<std::vector<Row>> run_subquery(Database& db, const ScopeList& scopes, const Row& row, const SelectQuery& query,
                                      SubqueryCache* cache = nullptr);

// The value of a scalar subquery: Null for no row, the single value of a single one-value row.
// Execution errors: "subquery returned more than one row" (two or more rows, whatever their
// width), "subquery must return exactly one column".
Result<Value> scalar_subquery_value(std::vector<Row> rows);

// IN membership under `Value::cmp` equality: false over no rows (a Null needle included), then
// unknown for a Null needle, unknown at once for a row whose width is not 1, true at the first
// equal value, else unknown when a Null was seen and false otherwise.
Truth value_in_rows(const Value& needle, const std::vector<Row>& rows);

}  // namespace quorlix
