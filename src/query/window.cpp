#include "query/window.h"

#include <algorithm>

#include "query/sort.h"

namespace quorlix {

namespace {

using Bound = FrameBound::Kind;

// The position of a frame bound for row k of a partition of m rows (m > 0), without
// overflow for any row count n.
std::size_t bound_position(const FrameBound& b, std::size_t k, std::size_t m) noexcept {
    switch (b.kind) {
        case Bound::UnboundedPreceding: return 0;
        case Bound::UnboundedFollowing: return m - 1;
        case Bound::Preceding: return b.rows > k ? 0 : k - static_cast<std::size_t>(b.rows);
        case Bound::Following: return b.rows >= m - 1 - k ? m - 1 : k + static_cast<std::size_t>(b.rows);
        case Bound::CurrentRow: return k;
    }
    return k;
}

Value window_sum_value(bool seen, double total) { return seen ? Value::real(total) : Value(); }

void add_number(const Value& v, double& total, bool& seen) noexcept {
    if (v.kind() == Value::Kind::Int) {
        total += static_cast<double>(v.as_int());
        seen = true;
    } else if (v.kind() == Value::Kind::Float) {
        total += v.as_float();
        seen = true;
    }
}

// One partition, its entries in arrival order; sorts them by the window's ORDER BY.
void evaluate_partition(RowsByIndex source, std::vector<Row>& output, const WindowPlan& plan,
                        std::span<SortEntry> part) {
    const std::vector<OrderKey>& keys = plan.order_keys;
    sort_entries(part, source, keys);
    const std::size_t m = part.size();
    const std::uint64_t out = plan.output_position;
    auto row = [&](std::size_t k) -> const Row& { return source[part[k].index()]; };
    auto cell = [&](std::size_t k) -> Value& { return output[part[k].index()][out]; };

    switch (plan.function) {
        case WindowFunction::Kind::RowNumber:
            for (std::size_t k = 0; k < m; ++k) cell(k) = Value::integer(static_cast<std::int64_t>(k + 1));
            return;
        case WindowFunction::Kind::Rank: {
            std::int64_t rank = 1;
            for (std::size_t k = 0; k < m; ++k) {
                if (k > 0 && compare_by_order_keys(keys, row(k - 1), row(k)) != 0) rank = static_cast<std::int64_t>(k + 1);
                cell(k) = Value::integer(rank);
            }
            return;
        }
        case WindowFunction::Kind::Sum: break;
    }

    const std::uint64_t vp = plan.value_position.value_or(0);
    const WindowFrame frame =
        plan.frame.value_or(WindowFrame{FrameBound{Bound::UnboundedPreceding, 0}, FrameBound{Bound::CurrentRow, 0}});
    // A frame with an UNBOUNDED PRECEDING bound always starts at row 0 and its other end never
    // moves back, so one running total in partition order gives every row's sum with the same
    // additions in the same order.
    const bool from_start = frame.start.kind == Bound::UnboundedPreceding || frame.end.kind == Bound::UnboundedPreceding;
    if (from_start) {
        const FrameBound& other = frame.start.kind == Bound::UnboundedPreceding ? frame.end : frame.start;
        double total = 0.0;
        bool seen = false;
        std::size_t added = 0;  // rows 0 .. added-1 are in the total
        for (std::size_t k = 0; k < m; ++k) {
            const std::size_t hi = bound_position(other, k, m);
            while (added <= hi) add_number(row(added++)[vp], total, seen);
            cell(k) = window_sum_value(seen, total);
        }
        return;
    }
    for (std::size_t k = 0; k < m; ++k) {
        std::size_t lo = bound_position(frame.start, k, m);
        std::size_t hi = bound_position(frame.end, k, m);
        if (lo > hi) std::swap(lo, hi);
        double total = 0.0;
        bool seen = false;
        for (std::size_t i = lo; i <= hi; ++i) add_number(row(i)[vp], total, seen);
        cell(k) = window_sum_value(seen, total);
    }
}

}  // namespace

void evaluate_window(RowsByIndex source, std::vector<Row>& output, const WindowPlan& plan) {
    if (source.empty()) return;
    // One entry per row, sorted in place: by partition, then within each partition by the
    // window's ORDER BY; rows are never moved or copied.
    std::vector<SortEntry> entries(source.size());
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = SortEntry::at(i);
    const std::vector<std::uint64_t>& pp = plan.partition_positions;
    if (pp.empty()) {
        evaluate_partition(source, output, plan, entries);
        return;
    }
    auto key_cmp = [&](const SortEntry& a, const SortEntry& b) {
        const Row& ra = source[a.index()];
        const Row& rb = source[b.index()];
        for (std::uint64_t p : pp) {
            const std::weak_ordering c = ra[p].cmp(rb[p]);
            if (c != 0) return c;
        }
        return std::weak_ordering::equivalent;
    };
    // Grouping by a stable sort under `Value::cmp` (a total order) gives the partitions in
    // ascending key order with each partition's rows in arrival order, and builds no keys.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const SortEntry& a, const SortEntry& b) { return key_cmp(a, b) < 0; });
    std::size_t begin = 0;
    while (begin < entries.size()) {
        std::size_t end = begin + 1;
        while (end < entries.size() && key_cmp(entries[begin], entries[end]) == 0) ++end;
        evaluate_partition(source, output, plan, std::span<SortEntry>(entries).subspan(begin, end - begin));
        begin = end;
    }
}

}  // namespace quorlix
