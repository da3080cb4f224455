#include "query/operator.h"

#include <algorithm>

#include "value/keycodec.h"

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

StoredTableScan::StoredTableScan(TableWalk walk)
    : walk_(std::move(walk)), starts_(walk_.columns), probe_(walk_.columns) {}

CompiledPredicatePtr StoredTableScan::take_filter(CompiledPredicatePtr predicate) {
    if (filter_ != nullptr) return predicate;
    std::vector<bool> used(walk_.columns, false);
    if (!mark_predicate_positions(*predicate, used)) return predicate;
    for (std::size_t i = 0; i < used.size(); ++i)
        if (used[i]) filter_positions_.push_back(i);
    filter_ = std::move(predicate);
    // `column = 'text'` is true exactly when the column holds a value of a text kind with the
    // same bytes: a Text compares with every text kind by its bytes, is unequal to every other
    // kind, and makes the term unknown beside a Null. An AND chain holds only where its first
    // term does.
    const CompiledPredicate* first = filter_.get();
    const auto* chain = std::get_if<CompiledPredicate::And>(&first->node);
    if (chain != nullptr) first = chain->left.get();
    const auto* compare = std::get_if<CompiledPredicate::Compare>(&first->node);
    const auto* literal =
        compare != nullptr ? std::get_if<CompiledOperand::Literal>(&compare->right.node) : nullptr;
    if (literal != nullptr && compare->op == CompareOp::Eq && literal->value.kind() == Value::Kind::Text) {
        eq_column_ = static_cast<std::size_t>(compare->left);
        eq_text_ = std::string(literal->value.as_text());
        eq_decides_ = chain == nullptr;
    }
    return nullptr;
}

void StoredTableScan::read_only(const std::vector<bool>& used) {
    if (projected_) return;
    narrowed_ = true;
    read_positions_.clear();
    for (std::size_t i = 0; i < walk_.columns; ++i)
        if (i >= used.size() || used[i]) read_positions_.push_back(i);
}

bool StoredTableScan::take_projection(const std::vector<std::uint64_t>& positions) {
    for (std::uint64_t p : positions)
        if (p >= walk_.columns) return false;
    projected_ = true;
    projection_ = positions;
    return true;
}

bool StoredTableScan::take_top_gate(TopGate& gate) {
    const std::uint64_t p = gate.position();
    if (projected_ ? p >= projection_.size() : p >= walk_.columns) return false;
    gate_column_ = projected_ ? static_cast<std::size_t>(projection_[p]) : static_cast<std::size_t>(p);
    gate_ = &gate;
    return true;
}

Result<bool> StoredTableScan::gate_keeps(const Value& cell) {
    switch (gate_->admit(cell)) {
        case TopGate::Verdict::Keep:
            if (!gate_->open()) gate_ = nullptr;
            return true;
        case TopGate::Verdict::Skip: return false;
        case TopGate::Verdict::Restart: break;
    }
    // The gate is closed now: the walk starts over and hands out every row that passes.
    gate_ = nullptr;
    if (auto r = restart_table_walk(walk_); !r) return fail(std::move(r.error()));
    return false;
}

Row StoredTableScan::located_row(ByteView record) const {
    // Values are built in place in the row: a short text's bytes are written once.
    if (projected_) {
        Row out(projection_.size());
        for (std::size_t i = 0; i < out.size(); ++i) read_located_value(record, starts_[projection_[i]], out[i]);
        return out;
    }
    Row out(walk_.columns);
    if (narrowed_) {
        for (std::size_t p : read_positions_) read_located_value(record, starts_[p], out[p]);
    } else {
        for (std::size_t i = 0; i < out.size(); ++i) read_located_value(record, starts_[i], out[i]);
    }
    return out;
}

Row StoredTableScan::shaped_row(Row whole) const {
    if (!projected_) return whole;
    Row out;
    out.reserve(projection_.size());
    for (std::uint64_t p : projection_) out.push_back(whole[p]);
    return out;
}

NextRow StoredTableScan::next() {
    ByteView key, record;
    for (;;) {
        auto more = walk_.scan.next(key, record);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return std::optional<Row>{};
        // A row id key and a record of sound values of the table's width, as nearly every row
        // is, are read in place; anything else is decoded whole, which fails as a cursor fails.
        if (decode_int_key(key) && locate_row_values(record, starts_)) {
            if (filter_ != nullptr) {
                if (eq_column_) {
                    const std::optional<std::string_view> text = located_text(record, starts_[*eq_column_]);
                    if (!text || *text != eq_text_) continue;
                }
                if (!eq_decides_) {
                    for (std::size_t p : filter_positions_) read_located_value(record, starts_[p], probe_[p]);
                    if (!eval_compiled_predicate(*filter_, probe_)) continue;
                }
            }
            if (gate_ != nullptr) {
                // The key cell alone decides whether the rest of the row is built.
                read_located_value(record, starts_[gate_column_], gate_cell_);
                auto keeps = gate_keeps(gate_cell_);
                if (!keeps) return fail(std::move(keeps.error()));
                if (!*keeps) continue;
            }
            return std::optional<Row>{located_row(record)};
        }
        if (auto r = decode_stored_row(key, record, walk_.table, walk_.columns, key_, whole_); !r)
            return fail(std::move(r.error()));
        if (filter_ != nullptr && !eval_compiled_predicate(*filter_, whole_)) continue;
        if (gate_ != nullptr) {
            auto keeps = gate_keeps(whole_[gate_column_]);
            if (!keeps) return fail(std::move(keeps.error()));
            if (!*keeps) continue;
        }
        return std::optional<Row>{shaped_row(std::move(whole_))};
    }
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
