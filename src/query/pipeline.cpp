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

// Room for `coming` more rows, its fresh pages faulted in with one call: a large result's
// vector is fresh memory every run once the host's free has handed the heap back, and one
// fault per page costs far more than the kernel filling the range at once. ratio
// left_index_join.
void reserve_rows(std::vector<Row>& rows, std::uint64_t coming) {
    reserve_fresh(rows, rows.size() + static_cast<std::size_t>(coming));
}

// The rows of a large result are carved one after another from the heap's fresh top, so the
// pages just past the newest row are the ones the next rows would fault in one by one. For a
// result certain to be large, each time a row lands past what was faulted in, the next
// `kWindowBytes` past it are faulted in with one call. A smaller result mostly reuses memory
// the heap kept, where each call is a system call for nothing (hash_join's 100,000 rows,
// promised by no operator, ran ~15% slower with it).
// This is only advice about memory the allocator owns: where the rows land elsewhere (reused
// blocks, another arena), the call finds the pages there already or stops at the end of the
// mapping, and no byte changes either way. The frontier only moves up, so the calls are bounded
// by the rows' address span over a page. A window cut short by the heap's end is tried again a
// page further on, once the heap has grown past it; calls failing far more often than that (a
// kernel without the call) stop the whole thing. ratio left_index_join.
class FreshRowsAhead {
public:
    explicit FreshRowsAhead(std::uint64_t certain) noexcept : on_(certain >= kFromRows) {}

    void after(const Row& row) noexcept {
        if (!on_ || row.capacity() == 0 || failed_ > kMaxFailedInARow) return;
        const auto end = reinterpret_cast<std::uintptr_t>(row.data() + row.capacity());
        if (end <= frontier_) return;
        if (prefault_pages(reinterpret_cast<const void*>(end), kWindowBytes)) {
            failed_ = 0;
            frontier_ = end + kWindowBytes;
        } else {
            ++failed_;
            frontier_ = end + kRetryBytes;
        }
    }

private:
    // Rows certain to come: a result this large outgrows what the heap keeps when it is freed.
    static constexpr std::uint64_t kFromRows = std::uint64_t{1} << 16;
    // Measured on left_index_join: a larger window more often runs past the heap's end, whose
    // growth comes in steps of about 128 KiB, and leaves the pages after it to fault singly.
    static constexpr std::uintptr_t kWindowBytes = std::uintptr_t{1} << 15;
    static constexpr std::uintptr_t kRetryBytes = 4096;
    // Several times the retries one window cut short by the heap's end can take.
    static constexpr std::uint64_t kMaxFailedInARow = 4 * (kWindowBytes / kRetryBytes);
    bool on_;
    std::uint64_t failed_ = 0;
    std::uintptr_t frontier_ = 0;
};

// With `sort` (below `top`), once the first row has come the sort knows how many rows it still
// holds: the result is reserved for them (within the LIMIT) instead of growing by doubling,
// which for a large result touches twice its size in fresh memory. ratio order_by_spill.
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
        // far and frees ever larger blocks while the rows are being built. ratio left_index_join.
        coming = top.rows_at_least();
        reserve_rows(rows, coming);
    }
    FreshRowsAhead ahead(coming);
    for (;;) {
        auto pulled = top.next();
        if (!pulled) return fail(std::move(pulled.error()));
        if (!*pulled) return {};
        rows.push_back(std::move(**pulled));
        ahead.after(rows.back());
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
                                     std::optional<std::uint64_t> limit, std::uint64_t sort_run_rows) {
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
        auto sorted = std::make_unique<ExternalSort>(std::move(top), std::move(*keys),
                                                     std::max<std::uint64_t>(sort_run_rows, 1), limit);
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
                                 std::optional<std::uint64_t> limit, std::uint64_t sort_run_rows) {
    PipelineOutput out;
    out.names = plain.names;
    const bool placeholders = !plain.subqueries.empty() ||
                              std::find(plain.projection.begin(), plain.projection.end(), PLACEHOLDER_POSITION) !=
                                  plain.projection.end();
    OperatorPtr top = std::move(input);
    // Unsorted, a source that builds its rows (a join) builds only the selected values.
    const bool projected = !order_by && !placeholders && top->take_projection(plain.projection);
    const ExternalSort* sort = nullptr;
    if (order_by) {
        auto keys = order_keys(*order_by, scopes);
        if (!keys) return fail(std::move(keys.error()));
        auto sorted = std::make_unique<ExternalSort>(std::move(top), std::move(*keys),
                                                     std::max<std::uint64_t>(sort_run_rows, 1), limit);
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
                                             std::uint64_t sort_run_rows) {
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
        input = std::make_unique<Filter>(std::move(input), std::move(*predicate));
    }
    if (plan.is_aggregate()) return run_aggregate(std::move(input), std::move(plan), scopes, order_by, limit, sort_run_rows);
    auto& plain = std::get<SelectPlan::Plain>(plan.node);
    if (!plain.windows.empty()) return run_windows(std::move(input), std::move(plain));
    return run_plain(std::move(input), scopes, std::move(plain), order_by, limit, sort_run_rows);
}

}  // namespace quorlix
