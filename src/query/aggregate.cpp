#include "query/aggregate.h"

#include <algorithm>
#include <numeric>

namespace quorlix {

namespace {

struct Accumulator {
    std::optional<Value> min;
    std::optional<Value> max;
    std::uint64_t row_count = 0;
    std::uint64_t value_count = 0;
    double total = 0.0;
    bool seen = false;
};

struct Group {
    Row key;
    std::size_t hash = 0;
    std::vector<Accumulator> accumulators;
};

std::size_t mix(std::size_t h, std::size_t v) noexcept {
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void update(Accumulator& acc, AggregateKind kind, const Row& row, std::uint64_t position) {
    if (kind == AggregateKind::CountStar) {
        ++acc.row_count;
        return;
    }
    const Value& v = row[position];
    switch (kind) {
        case AggregateKind::CountStar: break;
        case AggregateKind::Count:
            if (!v.is_null()) ++acc.value_count;
            break;
        case AggregateKind::Sum:
        case AggregateKind::Avg:
            if (v.kind() == Value::Kind::Int) {
                acc.total += static_cast<double>(v.as_int());
            } else if (v.kind() == Value::Kind::Float) {
                acc.total += v.as_float();
            } else {
                break;
            }
            acc.seen = true;
            if (kind == AggregateKind::Avg) ++acc.value_count;
            break;
        case AggregateKind::Min:
            if (v.is_null()) break;
            if (!acc.min || sql_compare(v, *acc.min) < 0) acc.min = v;
            break;
        case AggregateKind::Max:
            if (v.is_null()) break;
            if (!acc.max || sql_compare(v, *acc.max) > 0) acc.max = v;
            break;
    }
}

Value result_of(const Accumulator& acc, AggregateKind kind) {
    switch (kind) {
        case AggregateKind::CountStar: return Value::integer(static_cast<std::int64_t>(acc.row_count));
        case AggregateKind::Count: return Value::integer(static_cast<std::int64_t>(acc.value_count));
        case AggregateKind::Sum: return acc.seen ? Value::real(acc.total) : Value();
        case AggregateKind::Avg:
            return acc.value_count != 0 ? Value::real(acc.total / static_cast<double>(acc.value_count)) : Value();
        case AggregateKind::Min: return acc.min ? *acc.min : Value();
        case AggregateKind::Max: return acc.max ? *acc.max : Value();
    }
    return Value();
}

// Groups found by hashing the row's key cells in place (no key is built for a row whose
// group exists): open addressing over group indices. The hash agrees with `Value::cmp`
// equality, so an Int and a Float of equal number stay apart while Text and Uuid of equal
// bytes meet, exactly as an ordered map under `Value::cmp` would have it.
class GroupTable {
public:
    explicit GroupTable(const std::vector<std::uint64_t>& positions) : positions_(positions) {
        slots_.assign(16, kEmpty);
    }

    Group& find_or_add(const Row& row, std::size_t accumulators) {
        std::size_t h = 0;
        for (std::uint64_t p : positions_) h = mix(h, row[p].hash());
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint32_t g = slots_[i];
            if (g == kEmpty) break;
            Group& group = groups_[g];
            if (group.hash == h && same_key(group.key, row)) return group;
        }
        if ((groups_.size() + 1) * 2 > slots_.size()) {
            grow();
            mask = slots_.size() - 1;
        }
        Group group;
        group.key.reserve(positions_.size());
        for (std::uint64_t p : positions_) group.key.push_back(row[p]);
        group.hash = h;
        group.accumulators.resize(accumulators);
        std::size_t i = h & mask;
        while (slots_[i] != kEmpty) i = (i + 1) & mask;
        slots_[i] = static_cast<std::uint32_t>(groups_.size());
        groups_.push_back(std::move(group));
        return groups_.back();
    }

    std::vector<Group>& groups() noexcept { return groups_; }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

    bool same_key(const Row& key, const Row& row) const noexcept {
        for (std::size_t i = 0; i < positions_.size(); ++i)
            if (key[i].cmp(row[positions_[i]]) != 0) return false;
        return true;
    }

    void grow() {
        std::vector<std::uint32_t> slots(slots_.size() * 2, kEmpty);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            std::size_t i = groups_[g].hash & mask;
            while (slots[i] != kEmpty) i = (i + 1) & mask;
            slots[i] = static_cast<std::uint32_t>(g);
        }
        slots_ = std::move(slots);
    }

    const std::vector<std::uint64_t>& positions_;
    std::vector<std::uint32_t> slots_;
    std::vector<Group> groups_;
};

}  // namespace

Result<void> HashAggregate::collect() {
    GroupTable table(group_positions_);
    // Without GROUP BY there is exactly one group, whatever the input.
    Group* single = group_positions_.empty() ? &table.find_or_add(Row{}, aggregates_.size()) : nullptr;
    auto add = [&](const Row& row) {
        Group& group = single != nullptr ? *single : table.find_or_add(row, aggregates_.size());
        for (std::size_t a = 0; a < aggregates_.size(); ++a)
            update(group.accumulators[a], aggregates_[a].kind, row, aggregates_[a].position);
    };
    if (input_->lends_rows()) {
        // Rows are only read: take them in place instead of a copy each.
        while (const Row* row = input_->next_lent()) add(*row);
    } else {
        for (;;) {
            auto pulled = input_->next();
            if (!pulled) return fail(std::move(pulled.error()));
            if (!*pulled) break;
            add(**pulled);
        }
    }

    std::vector<Group>& groups = table.groups();
    std::vector<std::size_t> order(groups.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // `Value::cmp` is a total order, so a plain sort of the keys is sound here.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return cmp_values(groups[a].key, groups[b].key) < 0; });

    results_.reserve(groups.size());
    for (std::size_t g : order) {
        Group& group = groups[g];
        Row out;
        out.reserve(output_columns_.size());
        for (const OutputColumn& col : output_columns_) {
            if (col.kind == OutputColumn::Kind::GroupKey)
                out.push_back(group.key[col.index]);
            else
                out.push_back(result_of(group.accumulators[col.index], aggregates_[col.index].kind));
        }
        results_.push_back(std::move(out));
    }
    return {};
}

NextRow HashAggregate::next() {
    if (failed_) return fail(*failed_);
    if (!done_) {
        auto collected = collect();
        if (!collected) {
            // The input may not be pulled again: a second call would otherwise hand out the
            // groups of the rows after the failure as if they were the whole answer.
            input_.reset();
            failed_ = collected.error();
            return fail(std::move(collected.error()));
        }
        done_ = true;
        input_.reset();
    }
    if (read_pos_ >= results_.size()) return std::optional<Row>();
    return std::optional<Row>(std::move(results_[read_pos_++]));
}

}  // namespace quorlix
