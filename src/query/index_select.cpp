#include "query/index_select.h"

#include "query/access_path.h"
#include "query/scope.h"
#include "query/select_plan.h"

namespace quorlix {

Result<IndexSelectResult> try_index_select(const Database& db, const TableRef& from, std::size_t join_count,
                                           const std::optional<std::vector<SelectItem>>& items,
                                           const std::optional<Expr>& where,
                                           const std::optional<std::vector<OrderByItem>>& order_by,
                                           std::optional<std::uint64_t> limit) {
    auto t = db.tables.find(from.name);
    if (t == db.tables.end()) return IndexSelectResult::not_handled();
    const Table& table = t->second;

    const TableDescription desc{from, table.columns};
    auto plan = plan_table_access(db.mem_indexes, from, join_count, where, order_by, limit, desc);
    if (!plan) return IndexSelectResult::not_handled();

    const ScopeList scopes{TableScope{from.name, table.columns, from.alias, 0}};
    auto shape = plan_aggregates(scopes, items, std::nullopt);
    if (!shape) return fail(std::move(shape.error()));
    const auto* plain = std::get_if<SelectPlan::Plain>(&shape->node);
    if (plain == nullptr) return fail(Error::execution("aggregate query requires GROUP BY planning"));
    // Cells that subqueries or window functions fill are the general driver's work.
    if (!plain->subqueries.empty() || !plain->windows.empty()) return IndexSelectResult::not_handled();

    std::optional<std::vector<std::size_t>> positions;
    if (plan->seek)
        positions = mem_seek_positions(db, from.name, plan->seek->columns, plan->seek->key, plan->row_budget);
    else
        positions = mem_range_positions(db, from.name, plan->range.column, plan->range.lower, plan->range.upper,
                                        plan->row_budget);
    if (!positions) return IndexSelectResult::not_handled();

    // An ORDER BY the plan does not deliver itself was not planned: the planner gives a plan
    // with ORDER BY only for the ordered scan, so the rows are final here.
    IndexSelectAnswer answer;
    answer.names = plain->names;
    answer.rows.reserve(positions->size());
    for (std::size_t p : *positions) answer.rows.push_back(project_row(table.rows[p], plain->projection));
    return IndexSelectResult{std::move(answer)};
}

}  // namespace quorlix
