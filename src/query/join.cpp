#include "query/join.h"

#include <algorithm>

namespace quorlix {

namespace {

Row joined(const Row& left, std::span<const Value> right) {
    Row out;
    out.reserve(left.size() + right.size());
    out.insert(out.end(), left.begin(), left.end());
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

Row joined_moved(Row&& left, std::span<const Value> right) {
    Row out = std::move(left);
    concat_rows(out, right);
    return out;
}

Row padded_left(std::uint64_t left_width, const Row& right) {
    Row out;
    out.reserve(left_width + right.size());
    out.resize(left_width);
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

}  // namespace

Row null_row(std::uint64_t n) { return Row(n); }

void concat_rows(Row& row, std::span<const Value> values) {
    row.reserve(row.size() + values.size());
    row.insert(row.end(), values.begin(), values.end());
}

std::optional<std::vector<Value>> join_key_values(const Row& row, const std::vector<std::uint64_t>& positions) {
    std::vector<Value> out;
    out.reserve(positions.size());
    for (auto p : positions) {
        if (row[p].is_null()) return std::nullopt;
        out.push_back(row[p]);
    }
    return out;
}

// ---------------------------------------------------------------------------
// NestedLoopJoin

NestedLoopJoin::NestedLoopJoin(OperatorPtr left_input, SharedRows right_rows, CompiledPredicatePtr predicate,
                               JoinKind kind, std::uint64_t left_width, std::uint64_t right_width) noexcept
    : left_input_(std::move(left_input)),
      right_rows_(std::move(right_rows)),
      predicate_(std::move(predicate)),
      kind_(kind),
      left_width_(left_width),
      right_width_(right_width) {}

Result<void> NestedLoopJoin::compute() {
    auto left = drain_rows(std::move(left_input_));
    if (!left) return fail(left.error());
    const std::vector<Row>& right = *right_rows_;
    std::vector<Row> out;
    // A candidate is built only once its ON condition is true on the two halves.
    auto holds = [&](const Row& l, const Row& r) {
        return eval_compiled_predicate(*predicate_, JoinedRowView{l, r});
    };
    if (kind_ == JoinKind::Right) {
        for (const Row& r : right) {
            bool matched = false;
            for (const Row& l : *left) {
                if (!holds(l, r)) continue;
                matched = true;
                out.push_back(joined(l, r));
            }
            if (!matched) out.push_back(padded_left(left_width_, r));
        }
    } else {
        for (Row& l : *left) {
            bool matched = false;
            for (const Row& r : right) {
                if (!holds(l, r)) continue;
                matched = true;
                out.push_back(joined(l, r));
            }
            if (!matched && kind_ == JoinKind::Left) {
                l.resize(l.size() + right_width_);
                out.push_back(std::move(l));
            }
        }
    }
    output_ = std::move(out);
    return {};
}

NextRow NestedLoopJoin::next() {
    if (!output_) {
        if (auto r = compute(); !r) return fail(r.error());
    }
    if (output_position_ >= output_->size()) return std::optional<Row>{};
    return std::optional<Row>{std::move((*output_)[output_position_++])};
}

// ---------------------------------------------------------------------------
// HashJoin

std::size_t JoinKeyHash::operator()(const JoinKeyRef& k) const noexcept {
    std::size_t h = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < k.count; ++i) {
        h ^= k.row[k.positions[i]].hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

bool JoinKeyEq::operator()(const JoinKeyRef& a, const JoinKeyRef& b) const noexcept {
    for (std::size_t i = 0; i < a.count; ++i) {
        if (a.row[a.positions[i]].cmp(b.row[b.positions[i]]) != 0) return false;
    }
    return true;
}

std::unique_ptr<HashJoin> HashJoin::default_arrangement(OperatorPtr left_input, SharedRows right_rows,
                                                        std::vector<std::uint64_t> left_keys,
                                                        std::vector<std::uint64_t> right_keys, JoinKind kind,
                                                        std::uint64_t left_width, std::uint64_t right_width) {
    std::unique_ptr<HashJoin> j(new HashJoin());
    j->left_keys_ = std::move(left_keys);
    j->right_keys_ = std::move(right_keys);
    j->left_input_ = std::move(left_input);
    j->build_rows_ = std::move(right_rows);
    j->kind_ = kind;
    j->left_width_ = left_width;
    j->right_width_ = right_width;
    return j;
}

std::unique_ptr<HashJoin> HashJoin::right_arrangement(OperatorPtr left_input, SharedRows right_rows,
                                                      std::vector<std::uint64_t> left_keys,
                                                      std::vector<std::uint64_t> right_keys,
                                                      std::uint64_t left_width, std::uint64_t right_width) {
    std::unique_ptr<HashJoin> j(new HashJoin());
    j->left_keys_ = std::move(left_keys);
    j->right_keys_ = std::move(right_keys);
    j->left_input_ = std::move(left_input);
    j->probe_rows_ = std::move(right_rows);
    j->kind_ = JoinKind::Right;
    j->left_width_ = left_width;
    j->right_width_ = right_width;
    return j;
}

std::unique_ptr<HashJoin> HashJoin::swapped_arrangement(SharedRows from_rows, SharedRows right_rows,
                                                        std::vector<std::uint64_t> left_keys,
                                                        std::vector<std::uint64_t> right_keys,
                                                        std::uint64_t left_width, std::uint64_t right_width) {
    std::unique_ptr<HashJoin> j(new HashJoin());
    j->left_keys_ = std::move(left_keys);
    j->right_keys_ = std::move(right_keys);
    j->build_rows_ = std::move(from_rows);
    j->probe_rows_ = std::move(right_rows);
    j->kind_ = JoinKind::Inner;
    j->left_width_ = left_width;
    j->right_width_ = right_width;
    j->swapped_ = true;
    return j;
}

void HashJoin::build_table(const std::vector<std::uint64_t>& keys) {
    JoinKeyTable table;
    if (!build_rows_) build_rows_ = std::make_shared<const std::vector<Row>>();
    // The stored keys point into these rows: they must be the shared rows, never a copy.
    const std::vector<Row>& rows = *build_rows_;
    chain_next_.assign(rows.size(), 0);
    table.reserve(rows.size());
    for (std::uint64_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (std::any_of(keys.begin(), keys.end(), [&](std::uint64_t p) { return row[p].is_null(); })) continue;
        auto [it, inserted] = table.try_emplace(JoinKeyRef{row.data(), keys.data(), keys.size()}, JoinKeyChain{i, i});
        if (!inserted) {
            chain_next_[it->second.tail] = i;
            it->second.tail = i;
        }
    }
    key_table_ = std::move(table);
    built_ = true;
}

const JoinKeyChain* HashJoin::find(const Row& row, const std::vector<std::uint64_t>& keys) const {
    for (auto p : keys) {
        if (row[p].is_null()) return nullptr;
    }
    auto it = key_table_.find(JoinKeyRef{row.data(), keys.data(), keys.size()});
    return it == key_table_.end() ? nullptr : &it->second;
}

void HashJoin::probe_row(Row row) {
    const JoinKeyChain* chain = find(row, left_keys_);
    if (!chain) {
        if (kind_ == JoinKind::Left) {
            row.resize(row.size() + right_width_);
            queue_.push_back(std::move(row));
        }
        return;
    }
    const std::vector<Row>& build = *build_rows_;
    for (std::uint64_t p = chain->head;; p = chain_next_[p]) {
        if (p == chain->tail) {
            queue_.push_back(joined_moved(std::move(row), build[p]));
            break;
        }
        queue_.push_back(joined(row, build[p]));
    }
}

NextRow HashJoin::next() {
    for (;;) {
        if (!queue_.empty()) {
            Row r = std::move(queue_.front());
            queue_.pop_front();
            return std::optional<Row>{std::move(r)};
        }
        if (swapped_) {
            if (!build_rows_ || build_rows_->empty()) return std::optional<Row>{};
            if (!built_) {
                build_table(left_keys_);
                continue;
            }
            if (probe_position_ >= probe_rows_->size()) return std::optional<Row>{};
            const Row& probe = (*probe_rows_)[probe_position_++];
            const JoinKeyChain* chain = find(probe, right_keys_);
            if (!chain) continue;
            const std::vector<Row>& build = *build_rows_;
            for (std::uint64_t p = chain->head;; p = chain_next_[p]) {
                queue_.push_back(joined(build[p], probe));
                if (p == chain->tail) break;
            }
            continue;
        }
        if (kind_ == JoinKind::Right) {
            if (!built_) {
                auto rows = drain_rows(std::move(left_input_));
                if (!rows) return fail(rows.error());
                build_rows_ = std::make_shared<const std::vector<Row>>(std::move(*rows));
                build_table(left_keys_);
            }
            if (probe_position_ >= probe_rows_->size()) return std::optional<Row>{};
            const Row& probe = (*probe_rows_)[probe_position_++];
            const JoinKeyChain* chain = find(probe, right_keys_);
            if (!chain) {
                queue_.push_back(padded_left(left_width_, probe));
                continue;
            }
            const std::vector<Row>& build = *build_rows_;
            for (std::uint64_t p = chain->head;; p = chain_next_[p]) {
                queue_.push_back(joined(build[p], probe));
                if (p == chain->tail) break;
            }
            continue;
        }
        auto pulled = left_input_->next();
        if (!pulled) return fail(pulled.error());
        if (!*pulled) return std::optional<Row>{};
        if (!built_) build_table(right_keys_);
        probe_row(std::move(**pulled));
    }
}

// ---------------------------------------------------------------------------
// IndexNestedLoopJoin

KeyIndex build_key_index(const std::vector<Row>& rows, std::uint64_t position) {
    KeyIndex index;
    for (std::uint64_t i = 0; i < rows.size(); ++i) {
        const Value& v = rows[i][position];
        if (v.is_null()) continue;
        auto it = index.find(v);
        if (it == index.end()) it = index.emplace(v, std::vector<std::uint64_t>{}).first;
        it->second.push_back(i);
    }
    return index;
}

IndexNestedLoopJoin::IndexNestedLoopJoin(OperatorPtr left_input, KeyIndex key_index, SharedRows right_rows,
                                         std::uint64_t left_key, JoinKind kind, std::uint64_t right_width) noexcept
    : left_input_(std::move(left_input)),
      right_rows_(std::move(right_rows)),
      key_index_(std::move(key_index)),
      left_key_(left_key),
      right_width_(right_width),
      kind_(kind) {}

NextRow IndexNestedLoopJoin::next() {
    for (;;) {
        if (!queue_.empty()) {
            Row r = std::move(queue_.front());
            queue_.pop_front();
            return std::optional<Row>{std::move(r)};
        }
        auto pulled = left_input_->next();
        if (!pulled || !*pulled) return pulled;
        Row row = std::move(**pulled);
        const Value& v = row[left_key_];
        auto it = v.is_null() ? key_index_.end() : key_index_.find(v);
        if (it == key_index_.end()) {
            if (kind_ == JoinKind::Left) {
                row.resize(row.size() + right_width_);
                return std::optional<Row>{std::move(row)};
            }
            continue;
        }
        const auto& positions = it->second;
        for (std::size_t i = 0; i + 1 < positions.size(); ++i) queue_.push_back(joined(row, (*right_rows_)[positions[i]]));
        queue_.push_back(joined_moved(std::move(row), (*right_rows_)[positions.back()]));
    }
}

// ---------------------------------------------------------------------------
// MergeJoin

MergeJoin::MergeJoin(std::vector<Row> left_rows, SharedRows right_rows, std::vector<std::uint64_t> right_order,
                     std::uint64_t left_key, std::uint64_t right_key) noexcept
    : left_rows_(std::move(left_rows)),
      right_rows_(std::move(right_rows)),
      right_order_(std::move(right_order)),
      left_key_(left_key),
      right_key_(right_key) {}

NextRow MergeJoin::next() {
    for (;;) {
        if (!queue_.empty()) {
            Row r = std::move(queue_.front());
            queue_.pop_front();
            return std::optional<Row>{std::move(r)};
        }
        const std::uint64_t nl = left_rows_.size();
        const std::uint64_t nr = right_order_.size();
        if (left_position_ >= nl || right_position_ >= nr) return std::optional<Row>{};
        const Value& a = left_rows_[left_position_][left_key_];
        const Value& b = right_key_at(right_position_);
        if (a.is_null()) {
            ++left_position_;
            continue;
        }
        if (b.is_null()) {
            ++right_position_;
            continue;
        }
        const auto c = sql_compare(a, b);
        if (c > 0) {
            ++right_position_;
            continue;
        }
        if (c < 0) {
            ++left_position_;
            continue;
        }
        // The whole block equal under sql_compare on each side; within it only keys equal under
        // Value::cmp pair up, so a column mixing Int and Float loses no pair and gains none.
        std::uint64_t le = left_position_ + 1;
        while (le < nl && sql_compare(left_rows_[le][left_key_], a) == 0) ++le;
        std::uint64_t re = right_position_ + 1;
        while (re < nr && sql_compare(right_key_at(re), a) == 0) ++re;
        for (std::uint64_t i = left_position_; i < le; ++i) {
            const Row& l = left_rows_[i];
            for (std::uint64_t j = right_position_; j < re; ++j) {
                const Row& r = (*right_rows_)[right_order_[j]];
                if (l[left_key_].cmp(r[right_key_]) == 0) queue_.push_back(joined(l, r));
            }
        }
        left_position_ = le;
        right_position_ = re;
    }
}

// ---------------------------------------------------------------------------
// Planning helpers

std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> collect_equi_pairs(const CompiledPredicate& root,
                                                                                      std::uint64_t w) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    // Left operands first: a stack of pending right operands keeps the pair order of the text.
    std::vector<const CompiledPredicate*> stack{&root};
    while (!stack.empty()) {
        const CompiledPredicate* node = stack.back();
        stack.pop_back();
        if (const auto* a = std::get_if<CompiledPredicate::And>(&node->node)) {
            stack.push_back(a->right.get());
            stack.push_back(a->left.get());
            continue;
        }
        const auto* c = std::get_if<CompiledPredicate::Compare>(&node->node);
        if (!c || c->op != CompareOp::Eq) return std::nullopt;
        const auto* pos = std::get_if<CompiledOperand::Position>(&c->right.node);
        if (!pos) return std::nullopt;
        const std::uint64_t x = c->left;
        const std::uint64_t y = pos->position;
        if (x < w && y >= w) {
            pairs.emplace_back(x, y - w);
        } else if (y < w && x >= w) {
            pairs.emplace_back(y, x - w);
        } else {
            return std::nullopt;
        }
    }
    return pairs;
}

std::optional<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> equi_join_keys(
    const CompiledPredicate& on, std::uint64_t left_width) {
    auto pairs = collect_equi_pairs(on, left_width);
    if (!pairs || pairs->empty()) return std::nullopt;
    std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> keys;
    for (const auto& [l, r] : *pairs) {
        keys.first.push_back(l);
        keys.second.push_back(r);
    }
    return keys;
}

Result<std::uint64_t> max_column_index(const Expr& expr, const ScopeList& scopes) {
    std::uint64_t m = 0;
    std::vector<const Expr*> stack{&expr};
    while (!stack.empty()) {
        const Expr* e = stack.back();
        stack.pop_back();
        Result<void> step = std::visit(
            [&](const auto& n) -> Result<void> {
                using N = std::decay_t<decltype(n)>;
                auto take = [&](const ColumnRef& c) -> Result<void> {
                    auto p = resolve_column(scopes, c);
                    if (!p) return fail(p.error());
                    m = std::max(m, *p);
                    return {};
                };
                if constexpr (std::is_same_v<N, Expr::Not>) {
                    stack.push_back(n.inner.get());
                } else if constexpr (std::is_same_v<N, Expr::And> || std::is_same_v<N, Expr::Or>) {
                    stack.push_back(n.right.get());
                    stack.push_back(n.left.get());
                } else if constexpr (std::is_same_v<N, Expr::Compare>) {
                    if (auto r = take(n.left); !r) return r;
                    if (const auto* c = std::get_if<Operand::Column>(&n.right.node)) return take(c->column);
                } else if constexpr (std::is_same_v<N, Expr::IsNull> || std::is_same_v<N, Expr::IsNotNull>) {
                    return take(n.column);
                }
                return {};
            },
            e->node);
        if (!step) return fail(step.error());
    }
    return m;
}

Result<bool> can_push_down_filter(const Expr& where, const ScopeList& scopes, std::uint64_t from_width,
                                  const std::vector<JoinClause>& joins, bool correlated) {
    if (expr_has_subquery(where)) return false;
    if (std::any_of(joins.begin(), joins.end(), [](const JoinClause& j) { return j.kind == JoinKind::Right; }))
        return false;
    auto m = max_column_index(where, scopes);
    if (!m) {
        if (correlated) return false;
        return fail(m.error());
    }
    return *m < from_width;
}

Result<std::vector<Row>> drain_rows(OperatorPtr op) {
    std::vector<Row> rows;
    for (;;) {
        auto r = op->next();
        if (!r) return fail(r.error());
        if (!*r) return rows;
        rows.push_back(std::move(**r));
    }
}

std::vector<Row> sort_rows_by_key(std::vector<Row> rows, std::uint64_t k) {
    std::stable_sort(rows.begin(), rows.end(),
                     [k](const Row& a, const Row& b) { return sql_compare(a[k], b[k]) < 0; });
    return rows;
}

std::vector<std::uint64_t> sorted_positions_by_key(const std::vector<Row>& rows, std::uint64_t k) {
    std::vector<std::uint64_t> order(rows.size());
    for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return sql_compare(rows[a][k], rows[b][k]) < 0; });
    return order;
}

}  // namespace quorlix
