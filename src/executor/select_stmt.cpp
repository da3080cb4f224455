/*
 * Makes up to two attempts at a SELECT with the same WHERE and limit: the index path may decline,
 * which leaves the output empty, and only then does the general driver run. Both fill the same
 * output, so duplicate removal at the end works alike for either. An error from the first attempt
 * ends the call without trying the second.
 */
#include "executor/select_stmt.h"

#include <algorithm>
#include <utility>

#include "executor/hash_column.h"
#include "query/index_select.h"
#include "query/predicate.h"
#include "query/select.h"

namespace quorlix {

namespace {

std::optional<Expr> hashed_copy(Database& db, const SelectQuery& query, const std::optional<Expr>& where) {
    // Empty also when there is no WHERE at all, so the caller falls back to the condition it
    // passed in.
    if (!where || !any_hashed_column(db, query.from, query.joins)) return std::nullopt;
    ScopeList scopes = select_table_scopes(db, query.from, query.joins);
    Expr copy = *where;
    rewrite_hashed_literals(copy, scopes);
    return copy;
}

}  // namespace

std::optional<Expr> hashed_where(Database& db, const SelectQuery& query) { return hashed_copy(db, query, query.where); }

namespace {

bool plain_columns_only(const SelectQuery& query) {
    if (!query.items) return true;
    return std::ranges::all_of(*query.items, [](const SelectItem& item) {
        return std::holds_alternative<SelectItem::Column>(item.node);
    });
}

}  // namespace

Result<ExecResult> execute_select_statement(Database& db, const SelectQuery& query) {
    return execute_select_statement(db, query, query.where);
}

Result<ExecResult> execute_select_statement(Database& db, const SelectQuery& query,
                                            const std::optional<Expr>& query_where) {
    std::optional<Expr> rewritten = hashed_copy(db, query, query_where);
    const std::optional<Expr>& where = rewritten ? rewritten : query_where;
    // With rows 1, 1, 2 and LIMIT 2, cutting first would leave a single distinct row instead of
    // two.
    const std::optional<std::uint64_t> limit = query.distinct ? std::nullopt : query.limit;

    std::optional<SelectOutput> output;
    // The index path is not passed GROUP BY, so a grouped query must skip it.
    if (!query.group_by && plain_columns_only(query) && !(where && expr_has_subquery(*where))) {
        auto fast = try_index_select(db, query.from, query.joins.size(), query.items, where, query.order_by, limit);
        if (!fast) return std::unexpected(fast.error());
        if (fast->handled()) output = SelectOutput{std::move(fast->answer->names), std::move(fast->answer->rows)};
    }
    if (!output) {
        auto general = execute_select(db, query.from, query.joins, query.items, where, query.group_by,
                                      query.order_by, limit, std::nullopt);
        if (!general) return std::unexpected(general.error());
        output = std::move(*general);
    }
    ExecResult result{ExecResult::Rows{std::move(output->names), std::move(output->rows)}};
    if (query.distinct) return apply_distinct(std::move(result), query.limit);
    return result;
}

}  // namespace quorlix
