// Stacks the operators after the source in their fixed order (Filter; then HashAggregate,
// ExternalSort, Limit; or ExternalSort, Limit, projection; or, with window items, a full read,
// projection and window values), pulls the chain to its end and returns the query's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parser/ast.h"
#include "query/operator.h"
#include "query/scope.h"
#include "query/select_plan.h"
#include "query/sort.h"

namespace quorlix {

struct PipelineOutput {
    std::vector<std::string> names;
    std::vector<Row> rows;
    // For each output row, the source row it was projected from; present only when the plan
    // has scalar-subquery items or placeholder positions.
    std::optional<std::vector<Row>> source_rows;
};

// A WHERE passed here holds no subquery (the driver evaluates those itself). LIMIT 0 returns
// the names at once without pulling the source.
Result<PipelineOutput> build_select_pipeline(OperatorPtr source, const ScopeList& scopes,
                                             const std::optional<Expr>& where,
                                             const std::optional<std::vector<OrderByItem>>& order_by,
                                             std::optional<std::uint64_t> limit, SelectPlan plan,
                                             const SortSpill& spill);

}  // namespace quorlix
