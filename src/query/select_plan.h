// The output shape of a query, decided before any row is read: output names, and either a
// projection of the source row (with placeholders that scalar subqueries and window functions
// fill later) or the grouping and aggregates of a `HashAggregate`.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "parser/ast.h"
#include "query/scope.h"

namespace quorlix {

// Marks a projected cell that is Null until a scalar subquery or window function fills it.
inline constexpr std::uint64_t PLACEHOLDER_POSITION = std::numeric_limits<std::uint64_t>::max();

enum class AggregateKind : std::uint8_t { CountStar, Count, Sum, Min, Max, Avg };

struct WindowPlan {
    WindowFunction::Kind function = WindowFunction::Kind::RowNumber;
    std::optional<std::uint64_t> value_position;  // the summed column, for SUM only
    std::optional<WindowFrame> frame;
    std::vector<std::uint64_t> partition_positions;
    std::vector<OrderKey> order_keys;
    std::uint64_t output_position = 0;
};

struct ScalarSubqueryItem {
    std::uint64_t output_position = 0;
    SelectQuery query;
};

struct AggregateSpec {
    AggregateKind kind = AggregateKind::CountStar;
    std::uint64_t position = 0;  // never read for CountStar
};

struct OutputColumn {
    enum class Kind : std::uint8_t { GroupKey, Aggregate };
    Kind kind = Kind::GroupKey;
    std::uint64_t index = 0;  // into group_positions or aggregates
};

struct SelectPlan {
    struct Plain {
        std::vector<std::string> names;
        std::vector<std::uint64_t> projection;  // PLACEHOLDER_POSITION where filled later
        std::vector<ScalarSubqueryItem> subqueries;
        std::vector<WindowPlan> windows;
    };
    struct Aggregate {
        std::vector<std::string> names;
        std::vector<std::uint64_t> group_positions;
        std::vector<AggregateSpec> aggregates;
        std::vector<OutputColumn> output_columns;
    };
    std::variant<Plain, Aggregate> node;

    const std::vector<std::string>& names() const noexcept {
        return std::visit([](const auto& p) -> const std::vector<std::string>& { return p.names; }, node);
    }
    bool is_aggregate() const noexcept { return std::holds_alternative<Aggregate>(node); }
    // Aggregated and windowed rows are sorted after they are computed, by their output columns;
    // the others by their source rows, before projection.
    bool sorts_output() const noexcept {
        const auto* plain = std::get_if<Plain>(&node);
        return plain == nullptr || !plain->windows.empty();
    }
};

// Plans the select list (absent: `*`) against the scopes. Execution errors, at the first
// offending item after the GROUP BY columns resolved: "SELECT * is not allowed with GROUP BY",
// "column '{}' must appear in GROUP BY or be used in an aggregate", "{} requires a column",
// "scalar subqueries are not supported with GROUP BY yet", "window functions are not supported
// with GROUP BY yet"; and those of `resolve_column`.
Result<SelectPlan> plan_aggregates(const ScopeList& scopes, const std::optional<std::vector<SelectItem>>& items,
                                   const std::optional<std::vector<ColumnRef>>& group_by);

// ORDER BY terms as positions in the plan's output rows. An unqualified term takes the first
// output column of its name. A qualified term resolves against the query's own scopes and takes
// the first output column projected from exactly that source column (a plain column item or a
// GROUP BY key), so b.v never finds an a.v of the same name. Execution "ORDER BY column '{}' not
// in SELECT output", with the term as written (b.v), also for a qualifier that resolves nowhere.
Result<std::vector<OrderKey>> resolve_order_by(const std::vector<OrderByItem>& terms, const SelectPlan& plan,
                                               const ScopeList& scopes);

// The ORDER BY check a SELECT makes before reading a row, in the order the driver and EXPLAIN
// share: a term that sorts source rows must resolve against `visible` (the outer scopes first in
// a correlated subquery); a plan that sorts its output also needs every term in that output.
Result<void> check_order_by(const std::vector<OrderByItem>& terms, const SelectPlan& plan, const ScopeList& scopes,
                            const ScopeList& visible);

}  // namespace quorlix
