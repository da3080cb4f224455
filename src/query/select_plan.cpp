/*
 * Turns the column list, GROUP BY and ORDER BY of a SELECT into positions in the combined source
 * row, so that execution can work with numbers rather than names. `plan_aggregates` comes first
 * and picks one of two plan shapes: plain (a projection plus subquery and window slots) or
 * aggregate (group keys plus aggregate specs). `resolve_order_by` and `check_order_by` then read
 * the finished plan to map sort terms onto its output columns. Nothing here reads rows or keeps
 * state between calls, and the first name that fails to resolve ends planning with an error.
 */
#include "query/select_plan.h"

#include <fmt/format.h>

namespace quorlix {

namespace {

// Gives the output column its heading, which is also the text an unqualified ORDER BY term is
// compared with. A table qualifier is dropped, so a sum over `t.x` is headed `SUM(x)`.
std::string window_name(const WindowFunction& f) {
    switch (f.kind) {
        case WindowFunction::Kind::RowNumber: return "ROW_NUMBER()";
        case WindowFunction::Kind::Rank: return "RANK()";
        case WindowFunction::Kind::Sum: return fmt::format("SUM({})", f.column.column);
    }
    return {};
}

std::string_view aggregate_sql_name(AggregateFunction f) noexcept {
    switch (f) {
        case AggregateFunction::Count: return "COUNT";
        case AggregateFunction::Sum: return "SUM";
        case AggregateFunction::Min: return "MIN";
        case AggregateFunction::Max: return "MAX";
        case AggregateFunction::Avg: return "AVG";
    }
    // Reached only if the enum holds a value outside the listed cases; the switch has no default.
    return "COUNT";
}

AggregateKind aggregate_kind(AggregateFunction f) noexcept {
    switch (f) {
        case AggregateFunction::Count: return AggregateKind::Count;
        case AggregateFunction::Sum: return AggregateKind::Sum;
        case AggregateFunction::Min: return AggregateKind::Min;
        case AggregateFunction::Max: return AggregateKind::Max;
        case AggregateFunction::Avg: return AggregateKind::Avg;
    }
    return AggregateKind::Count;
}

Error not_grouped(const ColumnRef& ref) {
    return Error::execution(
        fmt::format("column '{}' must appear in GROUP BY or be used in an aggregate", ref.column));
}

// Expands `*` to every column of every scope, in scope order. Names are not qualified, so two
// joined tables that both have `id` yield two outputs called `id`.
Result<SelectPlan> plan_star(const ScopeList& scopes) {
    SelectPlan::Plain plain;
    std::size_t width = 0;
    for (const TableScope& scope : scopes) width += scope.columns.size();
    plain.names.reserve(width);
    plain.projection.reserve(width);
    for (const TableScope& scope : scopes) {
        for (std::size_t i = 0; i < scope.columns.size(); ++i) {
            plain.names.push_back(scope.columns[i].name);
            // Scope columns count from zero within their table, while the projection indexes the
            // joined row. With a scope at offset 2, its column 1 becomes position 3.
            plain.projection.push_back(scope.offset + i);
        }
    }
    return SelectPlan{std::move(plain)};
}

// Expects no aggregate items, since `plan_aggregates` sends those to `plan_grouped`. One arriving
// here would match no branch and add no output, leaving later outputs out of step with their item
// index.
Result<SelectPlan> plan_plain(const ScopeList& scopes, const std::vector<SelectItem>& items) {
    SelectPlan::Plain plain;
    plain.names.reserve(items.size());
    plain.projection.reserve(items.size());
    for (std::size_t index = 0; index < items.size(); ++index) {
        const auto& node = items[index].node;
        if (const auto* col = std::get_if<SelectItem::Column>(&node)) {
            auto pos = resolve_column(scopes, col->column);
            if (!pos) return fail(std::move(pos.error()));
            plain.names.push_back(col->column.column);
            plain.projection.push_back(*pos);
        } else if (const auto* sub = std::get_if<SelectItem::Subquery>(&node)) {
            plain.names.emplace_back("(subquery)");
            // Holds the slot so that `names` and `projection` stay parallel to the items. The
            // value comes from the subquery, which is tied to this output by `index`.
            plain.projection.push_back(PLACEHOLDER_POSITION);
            plain.subqueries.push_back(ScalarSubqueryItem{index, *sub->query});
        } else if (const auto* win = std::get_if<SelectItem::Window>(&node)) {
            plain.names.push_back(window_name(win->function));
            plain.projection.push_back(PLACEHOLDER_POSITION);
            WindowPlan wp;
            wp.function = win->function.kind;
            for (const ColumnRef& ref : win->spec.partition_by) {
                auto pos = resolve_column(scopes, ref);
                if (!pos) return fail(std::move(pos.error()));
                wp.partition_positions.push_back(*pos);
            }
            for (const OrderByItem& term : win->spec.order_by) {
                auto pos = resolve_column(scopes, term.column);
                if (!pos) return fail(std::move(pos.error()));
                // The second field of the key means ascending, hence the negation of `descending`.
                wp.order_keys.push_back(OrderKey{*pos, !term.descending});
            }
            wp.frame = win->spec.frame;
            // Only SUM reads a column; for the ranking functions `value_position` keeps its
            // default.
            if (win->function.kind == WindowFunction::Kind::Sum) {
                auto pos = resolve_column(scopes, win->function.column);
                if (!pos) return fail(std::move(pos.error()));
                wp.value_position = *pos;
            }
            wp.output_position = index;
            plain.windows.push_back(std::move(wp));
        }
    }
    return SelectPlan{std::move(plain)};
}

// Serves both GROUP BY queries and aggregates without GROUP BY; in the latter case
// `group_positions` is empty and any bare column is rejected.
Result<SelectPlan> plan_grouped(const ScopeList& scopes, const std::vector<SelectItem>& items,
                                std::vector<std::uint64_t> group_positions, bool has_group_by) {
    SelectPlan::Aggregate agg;
    agg.group_positions = std::move(group_positions);
    for (const SelectItem& item : items) {
        const auto& node = item.node;
        if (const auto* col = std::get_if<SelectItem::Column>(&node)) {
            auto pos = resolve_column(scopes, col->column);
            if (!pos) return fail(std::move(pos.error()));
            // Checked after resolution, so an unknown column is reported as such rather than as
            // ungrouped.
            if (!has_group_by) return fail(not_grouped(col->column));
            std::size_t k = 0;
            while (k < agg.group_positions.size() && agg.group_positions[k] != *pos) ++k;
            if (k == agg.group_positions.size()) return fail(not_grouped(col->column));
            // Stores the index within the group key, not the source position. With GROUP BY
            // positions [4, 1], selecting the column at position 1 gives k = 1, and the one at 4
            // gives k = 0.
            agg.output_columns.push_back(OutputColumn{OutputColumn::Kind::GroupKey, k});
            agg.names.push_back(col->column.column);
        } else if (const auto* a = std::get_if<SelectItem::Aggregate>(&node)) {
            // Built before the argument check because the error text uses it too, as in `SUM(*)
            // requires a column`.
            const std::string name = fmt::format("{}({})", aggregate_sql_name(a->function),
                                                 a->argument ? std::string_view(a->argument->column) : "*");
            AggregateSpec spec;
            if (!a->argument) {
                if (a->function != AggregateFunction::Count)
                    return fail(Error::execution(fmt::format("{} requires a column", name)));
                spec.kind = AggregateKind::CountStar;
            } else {
                auto pos = resolve_column(scopes, *a->argument);
                if (!pos) return fail(std::move(pos.error()));
                spec.kind = aggregate_kind(a->function);
                spec.position = *pos;
            }
            // The size is read before the push below, so it is the index the new spec is about to
            // take. Swapping the two lines would point every output one past its aggregate.
            agg.output_columns.push_back(OutputColumn{OutputColumn::Kind::Aggregate, agg.aggregates.size()});
            agg.aggregates.push_back(spec);
            agg.names.push_back(name);
        } else if (std::holds_alternative<SelectItem::Subquery>(node)) {
            return fail(Error::execution("scalar subqueries are not supported with GROUP BY yet"));
        } else {
            return fail(Error::execution("window functions are not supported with GROUP BY yet"));
        }
    }
    return SelectPlan{std::move(agg)};
}

}  // namespace

Result<SelectPlan> plan_aggregates(const ScopeList& scopes, const std::optional<std::vector<SelectItem>>& items,
                                   const std::optional<std::vector<ColumnRef>>& group_by) {
    std::vector<std::uint64_t> group_positions;
    // GROUP BY columns resolve before the items are looked at, so a bad name here is reported
    // ahead of any error in the column list.
    if (group_by) {
        group_positions.reserve(group_by->size());
        for (const ColumnRef& ref : *group_by) {
            auto pos = resolve_column(scopes, ref);
            if (!pos) return fail(std::move(pos.error()));
            group_positions.push_back(*pos);
        }
    }
    if (!items) {
        if (group_by) return fail(Error::execution("SELECT * is not allowed with GROUP BY"));
        return plan_star(scopes);
    }
    bool any_aggregate = false;
    for (const SelectItem& item : *items)
        if (std::holds_alternative<SelectItem::Aggregate>(item.node)) any_aggregate = true;
    // GROUP BY alone is enough to need grouping, even when no aggregate is selected.
    if (any_aggregate || group_by) return plan_grouped(scopes, *items, std::move(group_positions), group_by.has_value());
    return plan_plain(scopes, *items);
}

namespace {

// The first output column computed from the source position `source`.
std::optional<std::uint64_t> output_from(const SelectPlan& plan, std::uint64_t source) {
    if (const auto* plain = std::get_if<SelectPlan::Plain>(&plan.node)) {
        for (std::uint64_t i = 0; i < plain->projection.size(); ++i) {
            if (plain->projection[i] == source) return i;
        }
        return std::nullopt;
    }
    const auto& agg = std::get<SelectPlan::Aggregate>(plan.node);
    for (std::uint64_t i = 0; i < agg.output_columns.size(); ++i) {
        const OutputColumn& c = agg.output_columns[i];
        // Aggregate outputs are skipped because their index refers to `aggregates`, not to
        // `group_positions`.
        if (c.kind == OutputColumn::Kind::GroupKey && agg.group_positions[c.index] == source) return i;
    }
    return std::nullopt;
}

// Exact, case-sensitive comparison; among duplicate names the leftmost output wins.
std::optional<std::uint64_t> output_named(const std::vector<std::string>& names, std::string_view name) {
    for (std::uint64_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

}  // namespace

// Returns keys that index the output row, not the source row. An unqualified term is matched by
// output name, a qualified one by source position. For `SELECT a.id, b.id` with the two columns at
// positions 0 and 3, `ORDER BY b.id` resolves to 3 and so to output 1, whereas a bare `id` takes
// output 0.
Result<std::vector<OrderKey>> resolve_order_by(const std::vector<OrderByItem>& terms, const SelectPlan& plan,
                                               const ScopeList& scopes) {
    std::vector<OrderKey> keys;
    keys.reserve(terms.size());
    for (const OrderByItem& term : terms) {
        const ColumnRef& ref = term.column;
        std::optional<std::uint64_t> at;
        if (!ref.table) {
            at = output_named(plan.names(), ref.column);
        } else if (auto source = resolve_column(scopes, ref)) {
            at = output_from(plan, *source);
        }
        // Also covers a qualified name that did not resolve: its own error is dropped in favour of
        // this one.
        if (!at) {
            const std::string written = ref.table ? fmt::format("{}.{}", *ref.table, ref.column) : ref.column;
            return fail(Error::execution(fmt::format("ORDER BY column '{}' not in SELECT output", written)));
        }
        keys.push_back(OrderKey{*at, !term.descending});
    }
    return keys;
}

// Validates ORDER BY without returning keys. In a non-aggregate plan every term must name a column
// in `visible`, even if it matches an output name; aggregate plans skip that test.
Result<void> check_order_by(const std::vector<OrderByItem>& terms, const SelectPlan& plan, const ScopeList& scopes,
                            const ScopeList& visible) {
    if (!plan.is_aggregate()) {
        for (const OrderByItem& term : terms) {
            if (auto r = resolve_column(visible, term.column); !r) return fail(std::move(r.error()));
        }
    }
    // When the plan does not sort its output rows, a term need not appear among the selected
    // columns, so resolving it in `visible` was enough.
    if (!plan.sorts_output()) return {};
    auto keys = resolve_order_by(terms, plan, scopes);
    if (!keys) return fail(std::move(keys.error()));
    return {};
}

}  // namespace quorlix
