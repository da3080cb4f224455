#include "query/pipeline.h"

#include <algorithm>

#include "query/aggregate.h"
#include "query/predicate.h"
#include "query/sort.h"
#include "query/window.h"
#include "storage/fresh_memory.h"

namespace quorlix {

namespace {

// A LIMIT reserves at most this many rows up front; beyond it the result grows as rows come,
// so LIMIT 9223372036854775807 costs nothing before a row exists.
constexpr std::uint64_t kMaxLimitReserve = 1024;

void reserve_for_limit(std::vector<Row>& rows, std::optional<std::uint64_t> limit) {
    if (limit) rows.reserve(static_cast<std::size_t>(std::min(*limit, kMaxLimitReserve)));
}

// Room for `coming` more rows, which are certain to come: the whole buffer is filled, so its
// fresh pages are faulted in with one call rather than one fault per page.
void reserve_rows(std::vector<Row>& rows, std::uint64_t coming) {
    const std::size_t filled = rows.size() + static_cast<std::size_t>(coming);
    reserve_fresh(rows, filled, filled);
}

// With `sort` (below `top`), once the first row has come the sort knows how many rows it still
// holds: the result is reserved for them (within the LIMIT) instead of growing by doubling,
// which for a large result touches twice its size in fresh memory.
Result<void> drain(Operator& top, std::vector<Row>& rows, const ExternalSort* sort = nullptr,
                   std::optional<std::uint64_t> limit = std::nullopt) {
    std::uint64_t coming = 0;
    if (sort != nullptr) {
        auto first = top.next();
        if (!first) return fail(std::move(first.error()));
        if (!*first) return {};
        coming = sort->rows_left() + 1;
        if (limit) coming = std::min(coming, *limit);
        reserve_rows(rows, coming);
        rows.push_back(std::move(**first));
    } else {
        // Sized once for the rows certain to come: growing by doubling moves every row built so
        // far and frees ever larger blocks while the rows are being built.
        coming = top.rows_at_least();
        reserve_rows(rows, coming);
    }
    for (;;) {
        auto pulled = top.next();
        if (!pulled) return fail(std::move(pulled.error()));
        if (!*pulled) return {};
        rows.push_back(std::move(**pulled));
    }
}

Row project_row(const Row& source, const std::vector<std::uint64_t>& projection) {
    Row out;
    out.reserve(projection.size());
    for (std::uint64_t p : projection) out.push_back(p == PLACEHOLDER_POSITION ? Value() : source[p]);
    return out;
}

Result<PipelineOutput> run_aggregate(OperatorPtr input, SelectPlan plan, const ScopeList& scopes,
                                     const std::optional<std::vector<OrderByItem>>& order_by,
                                     std::optional<std::uint64_t> limit, const SortSpill& spill) {
    std::optional<std::vector<OrderKey>> keys;
    if (order_by) {
        auto resolved = resolve_order_by(*order_by, plan, scopes);
        if (!resolved) return fail(std::move(resolved.error()));
        keys = std::move(*resolved);
    }
    auto& agg = std::get<SelectPlan::Aggregate>(plan.node);
    PipelineOutput out;
    out.names = agg.names;
    OperatorPtr top = std::make_unique<HashAggregate>(std::move(input), std::move(agg.group_positions),
                                                      std::move(agg.aggregates), std::move(agg.output_columns));
    const ExternalSort* sort = nullptr;
    if (keys) {
        auto sorted = std::make_unique<ExternalSort>(std::move(top), std::move(*keys), spill, limit);
        sort = sorted.get();
        top = std::move(sorted);
    }
    if (limit) top = std::make_unique<Limit>(std::move(top), *limit);
    reserve_for_limit(out.rows, limit);
    auto drained = drain(*top, out.rows, sort, limit);
    if (!drained) return fail(std::move(drained.error()));
    return out;
}

Result<PipelineOutput> run_windows(OperatorPtr input, SelectPlan::Plain plain) {
    PipelineOutput out;
    out.names = plain.names;
    if (input->lends_rows() && plain.subqueries.empty()) {
        // The source rows are only read, and the input outlives their use: take them in place
        // instead of a copy of the whole input; straight from the shared vector when nothing
        // filters it.
        std::vector<const Row*> lent;
        RowsByIndex source = std::span<const Row>();
        if (auto* scan = dynamic_cast<SharedRowsScan*>(input.get())) {
            source = scan->lend_rest();
        } else {
            while (const Row* row = input->next_lent()) lent.push_back(row);
            source = lent;
        }
        out.rows.reserve(source.size());
        for (std::size_t i = 0; i < source.size(); ++i) out.rows.push_back(project_row(source[i], plain.projection));
        for (const WindowPlan& window : plain.windows) evaluate_window(source, out.rows, window);
        return out;
    }
    std::vector<Row> source;
    auto drained = drain(*input, source);
    if (!drained) return fail(std::move(drained.error()));
    input.reset();
    out.rows.reserve(source.size());
    for (const Row& row : source) out.rows.push_back(project_row(row, plain.projection));
    for (const WindowPlan& window : plain.windows) evaluate_window(source, out.rows, window);
    if (!plain.subqueries.empty()) out.source_rows = std::move(source);
    return out;
}

Result<PipelineOutput> run_plain(OperatorPtr input, const ScopeList& scopes, SelectPlan::Plain plain,
                                 const std::optional<std::vector<OrderByItem>>& order_by,
                                 std::optional<std::uint64_t> limit, const SortSpill& spill) {
    PipelineOutput out;
    out.names = plain.names;
    const bool placeholders = !plain.subqueries.empty() ||
                              std::find(plain.projection.begin(), plain.projection.end(), PLACEHOLDER_POSITION) !=
                                  plain.projection.end();
    OperatorPtr top = std::move(input);
    // Unsorted, a source that builds its rows (a join) builds only the selected values instead
    // of whole joined rows that the projection would copy from and drop.
    const bool projected = !order_by && !placeholders && top->take_projection(plain.projection);
    const ExternalSort* sort = nullptr;
    if (order_by) {
        auto keys = order_keys(*order_by, scopes);
        if (!keys) return fail(std::move(keys.error()));
        if (!placeholders) {
            // Past the sort only the projection reads the rows.
            std::vector<bool> used;
            const auto mark = [&](std::uint64_t p) {
                if (p >= used.size()) used.resize(static_cast<std::size_t>(p) + 1, false);
                used[static_cast<std::size_t>(p)] = true;
            };
            for (std::uint64_t p : plain.projection) mark(p);
            for (const OrderKey& k : *keys) mark(k.position);
            top->read_only(used);
        }
        auto sorted = std::make_unique<ExternalSort>(std::move(top), std::move(*keys), spill, limit);
        sort = sorted.get();
        top = std::move(sorted);
    }
    if (limit) top = std::make_unique<Limit>(std::move(top), *limit);
    reserve_for_limit(out.rows, limit);

    if (placeholders) {
        std::vector<Row> source;
        reserve_for_limit(source, limit);
        for (;;) {
            auto pulled = top->next();
            if (!pulled) return fail(std::move(pulled.error()));
            if (!*pulled) break;
            out.rows.push_back(project_row(**pulled, plain.projection));
            source.push_back(std::move(**pulled));
        }
        out.source_rows = std::move(source);
        return out;
    }
    if (!projected) top = std::make_unique<Project>(std::move(top), std::move(plain.projection));
    auto drained = drain(*top, out.rows, sort, limit);
    if (!drained) return fail(std::move(drained.error()));
    return out;
}

}  // namespace

Result<PipelineOutput> build_select_pipeline(OperatorPtr source, const ScopeList& scopes,
                                             const std::optional<Expr>& where,
                                             const std::optional<std::vector<OrderByItem>>& order_by,
                                             std::optional<std::uint64_t> limit, SelectPlan plan,
                                             const SortSpill& spill) {
    if (limit && *limit == 0) {
        source.reset();
        PipelineOutput out;
        out.names = plan.names();
        return out;
    }
    OperatorPtr input = std::move(source);
    if (where && !expr_has_subquery(*where)) {
        auto predicate = compile_predicate(*where, scopes);
        if (!predicate) return fail(std::move(predicate.error()));
        if (auto rest = input->take_filter(std::move(*predicate))) input = std::make_unique<Filter>(std::move(input), std::move(rest));
    }
    if (plan.is_aggregate()) return run_aggregate(std::move(input), std::move(plan), scopes, order_by, limit, spill);
    auto& plain = std::get<SelectPlan::Plain>(plan.node);
    if (!plain.windows.empty()) return run_windows(std::move(input), std::move(plain));
    return run_plain(std::move(input), scopes, std::move(plain), order_by, limit, spill);
}

}  // namespace quorlix
