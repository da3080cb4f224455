#include "query/operator.h"

#include <algorithm>

namespace quorlix {

NextRow SharedRowsScan::next() {
    if (position_ >= rows_->size()) return std::optional<Row>{};
    return std::optional<Row>{(*rows_)[position_++]};
}

const Row* SharedRowsScan::next_lent() noexcept {
    if (position_ >= rows_->size()) return nullptr;
    return &(*rows_)[position_++];
}

std::span<const Row> SharedRowsScan::lend_rest() noexcept {
    const std::size_t from = std::min<std::size_t>(position_, rows_->size());
    position_ = rows_->size();
    return std::span<const Row>(*rows_).subspan(from);
}

RowProducer table_scan_step(TableCursor cursor) {
    return [cursor = std::move(cursor), key = Value()]() mutable -> NextRow {
        Row row;
        auto more = next_table_row_into(cursor, key, row);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return std::optional<Row>{};
        return std::optional<Row>{std::move(row)};
    };
}

RowProducer row_list_producer(std::vector<Row> rows) {
    return [rows = std::move(rows), next = std::size_t{0}]() mutable -> NextRow {
        if (next >= rows.size()) {
            // Every row has been handed out: let go of the emptied husks at once.
            if (!rows.empty()) std::vector<Row>().swap(rows);
            return std::optional<Row>{};
        }
        return std::optional<Row>{std::move(rows[next++])};
    };
}

const Row* Filter::next_lent() noexcept {
    for (;;) {
        const Row* row = input_->next_lent();
        if (row == nullptr || eval_compiled_predicate(*predicate_, *row)) return row;
    }
}

NextRow Filter::next() {
    if (lends_) {
        const Row* row = next_lent();
        if (row == nullptr) return std::optional<Row>{};
        return std::optional<Row>{*row};
    }
    for (;;) {
        NextRow in = input_->next();
        if (!in || !*in) return in;
        if (eval_compiled_predicate(*predicate_, **in)) return in;
    }
}

NextRow Project::next() {
    NextRow in = input_->next();
    if (!in || !*in) return in;
    Row& source = **in;
    if (last_use_.size() != positions_.size()) {
        identity_ = true;
        for (std::size_t i = 0; i < positions_.size(); ++i) identity_ = identity_ && positions_[i] == i;
        // An entry may move its value out only when no later entry reads the same position.
        last_use_.assign(positions_.size(), true);
        std::vector<std::size_t> order(positions_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return positions_[a] < positions_[b]; });
        for (std::size_t i = 0; i + 1 < order.size(); ++i) {
            if (positions_[order[i]] == positions_[order[i + 1]]) last_use_[order[i]] = false;
        }
    }
    if (identity_ && source.size() == positions_.size()) return in;
    // The output goes into the previous input row's storage, so projecting allocates no row.
    Row out = std::move(spare_);
    out.clear();
    out.reserve(positions_.size());
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        Value& v = source[positions_[i]];
        if (last_use_[i]) {
            out.push_back(std::move(v));
        } else {
            out.push_back(v);
        }
    }
    spare_ = std::move(source);
    return std::optional<Row>{std::move(out)};
}

NextRow Limit::next() {
    if (remaining_ == 0) return std::optional<Row>{};
    NextRow in = input_->next();
    if (in && *in) --remaining_;
    return in;
}

}  // namespace quorlix
