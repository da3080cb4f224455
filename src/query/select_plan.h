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
};

// Plans the select list (absent: `*`) against the scopes. Execution errors, at the first
// offending item after the GROUP BY columns resolved: "SELECT * is not allowed with GROUP BY",
// "column '{}' must appear in GROUP BY or be used in an aggregate", "{} requires a column",
// "scalar subqueries are not supported with GROUP BY yet", "window functions are not supported
// with GROUP BY yet"; and those of `resolve_column`.
Result<SelectPlan> plan_aggregates(const ScopeList& scopes, const std::optional<std::vector<SelectItem>>& items,
                                   const std::optional<std::vector<ColumnRef>>& group_by);

}  // namespace quorlix
