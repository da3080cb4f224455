// The SELECT driver: the one entry for running a parsed query over a `Database`, with its fixed
// order of checks, the join path (one operator per JOIN, WHERE pushdown), the single-table path
// with index access, row-by-row evaluation with subqueries, and DISTINCT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exec_result.h"
#include "parser/ast.h"
#include "query/operator.h"
#include "query/scope.h"
#include "query/select_plan.h"
#include "query/sort.h"

namespace quorlix {

class SubqueryCache;

// The row of the enclosing query (every enclosing level) that a correlated subquery runs in,
// with the scopes that describe it, and the statement's subquery answers, which every level
// shares (absent: the level keeps its own). All three outlive the subquery run.
struct OuterContext {
    const ScopeList* scopes = nullptr;
    const Row* row = nullptr;
    SubqueryCache* subqueries = nullptr;
};

struct SelectOutput {
    std::vector<std::string> names;
    std::vector<Row> rows;
};

Result<SelectOutput> execute_select(Database& db, const TableRef& from, const std::vector<JoinClause>& joins,
                                    const std::optional<std::vector<SelectItem>>& items,
                                    const std::optional<Expr>& where,
                                    const std::optional<std::vector<ColumnRef>>& group_by,
                                    const std::optional<std::vector<OrderByItem>>& order_by,
                                    std::optional<std::uint64_t> limit, std::optional<OuterContext> outer);

// Takes the source and the plan over.
Result<SelectOutput> run_select_with_subqueries(Database& db, OperatorPtr source, const ScopeList& scopes,
                                                const std::optional<Expr>& where,
                                                const std::optional<std::vector<OrderByItem>>& order_by,
                                                std::optional<std::uint64_t> limit, SelectPlan plan,
                                                std::optional<OuterContext> outer, const SortSpill& spill);

// The FROM table as an operator: its in-memory or cached rows, or a stream over its stored tree
// (which leaves the row cache as it is).
Result<OperatorPtr> open_from_source(Database& db, std::string_view table);

// An `FnSource` handing out the given rows in order, moving each out.
OperatorPtr rows_source(std::vector<Row> rows);

// Removes duplicate rows in place (`Value::cmp` equality, the first occurrence kept, order
// unchanged), keeping at most `limit` rows.
void distinct_rows(std::vector<Row>& rows, std::optional<std::uint64_t> limit);

// A row set with duplicate rows removed (first occurrence kept) and then cut to the LIMIT;
// every other outcome unchanged.
ExecResult apply_distinct(ExecResult result, std::optional<std::uint64_t> limit);

}  // namespace quorlix
