// The index fast path of a plain SELECT: a single-table query over a loaded table whose WHERE
// (or single ascending ORDER BY term with a LIMIT) an in-memory index answers completely, run
// without an operator chain, in time proportional to the rows returned. Anything it cannot
// answer completely it declines, and the caller runs the general driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"
#include "value/types.h"

namespace quorlix {

// The fast path's answer: the output names and rows, or `not_handled` (nothing was evaluated;
// run the general driver).
struct IndexSelectAnswer {
    std::vector<std::string> names;
    std::vector<Row> rows;
};

struct IndexSelectResult {
    std::optional<IndexSelectAnswer> answer;  // absent: not handled

    static IndexSelectResult not_handled() { return {}; }
    bool handled() const noexcept { return answer.has_value(); }
};

// Errors (Execution): those of output planning, and "aggregate query requires GROUP BY
// planning" for a select list with aggregates (callers never send one).
Result<IndexSelectResult> try_index_select(const Database& db, const TableRef& from, std::size_t join_count,
                                           const std::optional<std::vector<SelectItem>>& items,
                                           const std::optional<Expr>& where,
                                           const std::optional<std::vector<OrderByItem>>& order_by,
                                           std::optional<std::uint64_t> limit);

}  // namespace quorlix
