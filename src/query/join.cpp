#include "query/join.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "engine/catalog.h"
#include "engine/mem_index.h"
#include "query/access_path.h"
#include "storage/bptree.h"
#include "storage/fresh_memory.h"

namespace quorlix {

namespace {

// A key table up to this size is taken to stay in the cache: probing it needs no prefetch.
constexpr std::uint64_t kCachedTableBytes = std::uint64_t{256} << 10;
// How many left rows ahead a probe prefetches its slot: far enough for the load to land before
// the row is probed, near enough that the line is still there.
constexpr std::uint64_t kProbeAhead = 8;

// Hash of one key column's value. Every probe and build of one table goes through it, so it
// need only agree with `key_equal`: an Int hashes its plain value (no call per row), every
// other kind hashes as `Value::hash`, which agrees with `Value::cmp` equality.
std::uint64_t key_part_hash(const Value& v) noexcept {
    return v.kind() == Value::Kind::Int ? static_cast<std::uint64_t>(v.as_int()) : v.hash();
}

// Spreads the high bits of the product into the low bits that pick a slot. A bijection (an odd
// multiplier, then an xor-shift): `JoinKeyTable::first` relies on it for a lone Int key.
std::uint64_t mix(std::uint64_t x) noexcept {
    x *= 0x9e3779b97f4a7c15ULL;
    return x ^ (x >> 29);
}

// The hash of the row's key, or false when one of its key values is Null (a Null key never
// matches).
bool key_hash(const Row& row, std::span<const std::uint64_t> keys, std::uint64_t& h) noexcept {
    h = 0x9e3779b97f4a7c15ULL;
    for (auto p : keys) {
        const Value& v = row[p];
        if (v.is_null()) return false;
        h = mix(h ^ key_part_hash(v));
    }
    return true;
}

bool key_equal(const Value& a, const Value& b) noexcept {
    if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int) return a.as_int() == b.as_int();
    return a.cmp(b) == 0;
}

// `v` as `n` copies of `value`. A large table is fresh memory on every run of the query, so its
// pages are faulted in with one call instead of one fault per page as they are filled.
template <class T>
void assign_fresh(std::vector<T>& v, std::size_t n, const T& value) {
    v.clear();  // nothing of the old contents moves into a new buffer
    reserve_fresh(v, n, n);
    v.assign(n, value);
}

}  // namespace

Row null_row(std::uint64_t n) { return Row(n); }

void concat_rows(Row& row, std::span<const Value> values) {
    row.reserve(row.size() + values.size());
    row.insert(row.end(), values.begin(), values.end());
}

// ---------------------------------------------------------------------------
// JoinedRowMaker

void JoinedRowMaker::project(std::vector<std::uint64_t> positions) {
    positions_ = std::move(positions);
    projected_ = true;
    identity_ = true;
    for (std::size_t i = 0; i < positions_.size(); ++i) identity_ = identity_ && positions_[i] == i;
    // An entry may move its value out of an owned row only when no later entry reads it.
    last_use_.assign(positions_.size(), true);
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        for (std::size_t j = i + 1; j < positions_.size() && last_use_[i]; ++j) {
            if (positions_[j] == positions_[i]) last_use_[i] = false;
        }
    }
}

Row JoinedRowMaker::make(const Row* left, std::uint64_t left_width, const Row* right,
                         std::uint64_t right_width) const {
    if (left) left_width = left->size();
    Row out;
    if (whole(left_width + right_width)) {
        out.reserve(left_width + right_width);
        if (left) {
            out.insert(out.end(), left->begin(), left->end());
        } else {
            out.resize(left_width);
        }
        if (right) {
            out.insert(out.end(), right->begin(), right->end());
        } else {
            out.resize(out.size() + right_width);
        }
        return out;
    }
    out.reserve(positions_.size());
    for (const std::uint64_t p : positions_) {
        if (p < left_width) {
            out.push_back(left ? (*left)[p] : Value());
        } else {
            out.push_back(right ? (*right)[p - left_width] : Value());
        }
    }
    return out;
}

Row JoinedRowMaker::make_from_owned(Row& left, const Row* right, std::uint64_t right_width) const {
    const std::uint64_t left_width = left.size();
    if (whole(left_width + right_width)) {
        Row out = std::move(left);
        if (right) {
            concat_rows(out, *right);
        } else {
            out.resize(left_width + right_width);
        }
        return out;
    }
    Row out;
    out.reserve(positions_.size());
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        const std::uint64_t p = positions_[i];
        if (p < left_width) {
            if (last_use_[i]) {
                out.push_back(std::move(left[p]));
            } else {
                out.push_back(left[p]);
            }
        } else {
            out.push_back(right ? (*right)[p - left_width] : Value());
        }
    }
    return out;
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
// JoinLeft

JoinLeft::JoinLeft(OperatorPtr input) noexcept : input_(std::move(input)) {}

JoinLeft::JoinLeft(SharedRows rows, CompiledPredicatePtr keep) noexcept
    : rows_(std::move(rows)), keep_(std::move(keep)) {}

Result<const Row*> JoinLeft::next() {
    if (rows_) {
        const std::vector<Row>& rows = *rows_;
        while (position_ < rows.size()) {
            const Row& row = rows[position_++];
            if (!keep_ || eval_compiled_predicate(*keep_, row)) return last_ = &row;
        }
        return last_ = nullptr;
    }
    auto pulled = input_->next();
    if (!pulled) return fail(std::move(pulled.error()));
    if (!*pulled) return last_ = nullptr;
    held_ = std::move(**pulled);
    return last_ = &held_;
}

Row JoinLeft::joined_last(const JoinedRowMaker& maker, const Row* right, std::uint64_t right_width) {
    if (rows_) return maker.make(last_, 0, right, right_width);
    return maker.make_from_owned(held_, right, right_width);
}

std::uint64_t JoinLeft::rows_at_least() const noexcept {
    if (rows_) return keep_ ? 0 : rows_->size() - position_;
    return input_ ? input_->rows_at_least() : 0;
}

Result<std::vector<const Row*>> JoinLeft::gather() {
    std::vector<const Row*> out;
    if (!rows_) {
        auto rows = drain_rows(std::move(input_));
        if (!rows) return fail(std::move(rows.error()));
        gathered_ = std::move(*rows);
        out.reserve(gathered_.size());
        for (const Row& r : gathered_) out.push_back(&r);
        return out;
    }
    for (const Row* r = nullptr;;) {
        auto n = next();
        if (!n) return fail(std::move(n.error()));
        if ((r = *n) == nullptr) return out;
        out.push_back(r);
    }
}

// ---------------------------------------------------------------------------
// JoinKeyTable

template <class RowAt>
void JoinKeyTable::build_from(std::uint64_t n, RowAt row_at, std::span<const std::uint64_t> keys) {
    keys_.assign(keys.begin(), keys.end());
    assign_fresh(rows_, n, static_cast<const Row*>(nullptr));
    assign_fresh(next_, n, kNone);
    std::uint64_t capacity = 8;
    while (capacity < n + n / 2) capacity *= 2;
    assign_fresh(slots_, capacity, Slot{});
    mask_ = capacity - 1;
    prefetch_ = capacity * sizeof(Slot) > kCachedTableBytes;
    int_keys_ = keys_.size() == 1;
    // Backwards, each row put in front of its key's chain: the chains come out ascending.
    for (std::uint64_t i = n; i-- > 0;) {
        const Row& row = row_at(i);
        rows_[i] = &row;
        std::uint64_t h = 0;
        if (!key_hash(row, keys_, h)) continue;
        int_keys_ = int_keys_ && row[keys_[0]].kind() == Value::Kind::Int;
        for (std::uint64_t s = h & mask_;; s = (s + 1) & mask_) {
            Slot& slot = slots_[s];
            if (slot.head == kNone) {
                slot = Slot{h, i};
                break;
            }
            if (slot.hash != h) continue;
            const Row& other = *rows_[slot.head];
            bool same = true;
            for (auto p : keys_) same = same && key_equal(row[p], other[p]);
            if (same) {
                next_[i] = slot.head;
                slot.head = i;
                break;
            }
        }
    }
}

void JoinKeyTable::build(const std::vector<Row>& rows, std::span<const std::uint64_t> keys) {
    build_from(rows.size(), [&](std::uint64_t i) -> const Row& { return rows[i]; }, keys);
}

void JoinKeyTable::build(const std::vector<const Row*>& rows, std::span<const std::uint64_t> keys) {
    build_from(rows.size(), [&](std::uint64_t i) -> const Row& { return *rows[i]; }, keys);
}

std::uint64_t JoinKeyTable::first(const Row& probe, std::span<const std::uint64_t> keys) const noexcept {
    std::uint64_t h = 0;
    if (slots_.empty() || !key_hash(probe, keys, h)) return kNone;
    const bool by_hash = int_keys_ && probe[keys[0]].kind() == Value::Kind::Int;
    for (std::uint64_t s = h & mask_;; s = (s + 1) & mask_) {
        const Slot& slot = slots_[s];
        if (slot.head == kNone) return kNone;
        if (slot.hash != h) continue;
        if (by_hash) return slot.head;
        const Row& built = *rows_[slot.head];
        bool same = true;
        for (std::size_t k = 0; k < keys.size() && same; ++k) same = key_equal(probe[keys[k]], built[keys_[k]]);
        if (same) return slot.head;
    }
}

void JoinKeyTable::prefetch(const Row& probe, std::span<const std::uint64_t> keys) const noexcept {
    std::uint64_t h = 0;
    if (prefetch_ && key_hash(probe, keys, h)) __builtin_prefetch(&slots_[h & mask_]);
}

// ---------------------------------------------------------------------------
// Probing with left rows (HashJoin's default arrangement, IndexNestedLoopJoin)

namespace {

// The joined rows of the row `left` handed out last, against its matches in the table (an
// unmatched row padded under Left, dropped under Inner): the first is returned, the rest queued
// behind it. The left row itself goes into the last of them.
std::optional<Row> join_left_row(JoinLeft& left, const Row& row, const JoinKeyTable& table,
                                 std::span<const std::uint64_t> keys, JoinKind kind, std::uint64_t right_width,
                                 const JoinedRowMaker& maker, std::deque<Row>& queue) {
    if (const Row* coming = left.ahead(kProbeAhead)) table.prefetch(*coming, keys);
    std::uint64_t p = table.first(row, keys);
    if (p == JoinKeyTable::kNone) {
        if (kind == JoinKind::Left) return left.joined_last(maker, nullptr, right_width);
        return std::nullopt;
    }
    std::uint64_t n = table.next(p);
    if (n == JoinKeyTable::kNone) return left.joined_last(maker, &table.row(p), right_width);
    Row first = maker.make(&row, 0, &table.row(p), right_width);
    for (p = n; (n = table.next(p)) != JoinKeyTable::kNone; p = n) {
        queue.push_back(maker.make(&row, 0, &table.row(p), right_width));
    }
    queue.push_back(left.joined_last(maker, &table.row(p), right_width));
    return first;
}

}  // namespace

// ---------------------------------------------------------------------------
// NestedLoopJoin

NestedLoopJoin::NestedLoopJoin(JoinLeft left, SharedRows right_rows, CompiledPredicatePtr predicate, JoinKind kind,
                               std::uint64_t left_width, std::uint64_t right_width) noexcept
    : left_(std::move(left)),
      right_rows_(std::move(right_rows)),
      predicate_(std::move(predicate)),
      kind_(kind),
      left_width_(left_width),
      right_width_(right_width) {}

Result<void> NestedLoopJoin::compute() {
    auto left = left_.gather();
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
            for (const Row* l : *left) {
                if (!holds(*l, r)) continue;
                matched = true;
                out.push_back(maker_.make(l, left_width_, &r, right_width_));
            }
            if (!matched) out.push_back(maker_.make(nullptr, left_width_, &r, right_width_));
        }
    } else {
        for (const Row* l : *left) {
            bool matched = false;
            for (const Row& r : right) {
                if (!holds(*l, r)) continue;
                matched = true;
                out.push_back(maker_.make(l, left_width_, &r, right_width_));
            }
            if (!matched && kind_ == JoinKind::Left) out.push_back(maker_.make(l, left_width_, nullptr, right_width_));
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

std::unique_ptr<HashJoin> HashJoin::default_arrangement(JoinLeft left, SharedRows right_rows,
                                                        std::vector<std::uint64_t> left_keys,
                                                        std::vector<std::uint64_t> right_keys, JoinKind kind,
                                                        std::uint64_t left_width, std::uint64_t right_width) {
    std::unique_ptr<HashJoin> j(new HashJoin(std::move(left)));
    j->left_keys_ = std::move(left_keys);
    j->right_keys_ = std::move(right_keys);
    j->build_rows_ = std::move(right_rows);
    j->kind_ = kind;
    j->left_width_ = left_width;
    j->right_width_ = right_width;
    return j;
}

std::unique_ptr<HashJoin> HashJoin::right_arrangement(JoinLeft left, SharedRows right_rows,
                                                      std::vector<std::uint64_t> left_keys,
                                                      std::vector<std::uint64_t> right_keys,
                                                      std::uint64_t left_width, std::uint64_t right_width) {
    std::unique_ptr<HashJoin> j(new HashJoin(std::move(left)));
    j->left_keys_ = std::move(left_keys);
    j->right_keys_ = std::move(right_keys);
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
    std::unique_ptr<HashJoin> j(new HashJoin(JoinLeft(OperatorPtr{})));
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

std::uint64_t HashJoin::rows_at_least() const noexcept {
    std::uint64_t coming = 0;
    if (kind_ == JoinKind::Left) coming = left_.rows_at_least();
    if (kind_ == JoinKind::Right && probe_rows_) coming = probe_rows_->size() - probe_position_;
    return queue_.size() + coming;
}

void HashJoin::queue_build_side_matches(std::uint64_t p, const Row& probe) {
    for (; p != JoinKeyTable::kNone; p = key_table_.next(p)) {
        queue_.push_back(maker_.make(&key_table_.row(p), left_width_, &probe, right_width_));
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
                key_table_.build(*build_rows_, left_keys_);
                built_ = true;
            }
            if (probe_position_ >= probe_rows_->size()) return std::optional<Row>{};
            const Row& probe = (*probe_rows_)[probe_position_++];
            queue_build_side_matches(key_table_.first(probe, right_keys_), probe);
            continue;
        }
        if (kind_ == JoinKind::Right) {
            if (!built_) {
                auto rows = left_.gather();
                if (!rows) return fail(rows.error());
                drained_ = std::move(*rows);
                key_table_.build(drained_, left_keys_);
                built_ = true;
            }
            if (probe_position_ >= probe_rows_->size()) return std::optional<Row>{};
            const Row& probe = (*probe_rows_)[probe_position_++];
            const std::uint64_t p = key_table_.first(probe, right_keys_);
            if (p == JoinKeyTable::kNone) {
                return std::optional<Row>{maker_.make(nullptr, left_width_, &probe, right_width_)};
            }
            queue_build_side_matches(p, probe);
            continue;
        }
        auto pulled = left_.next();
        if (!pulled) return fail(pulled.error());
        if (*pulled == nullptr) return std::optional<Row>{};
        if (!built_) {
            key_table_.build(*build_rows_, right_keys_);
            built_ = true;
        }
        if (auto out = join_left_row(left_, **pulled, key_table_, left_keys_, kind_, right_width_, maker_, queue_)) {
            return std::optional<Row>{std::move(*out)};
        }
    }
}

// ---------------------------------------------------------------------------
// IndexNestedLoopJoin

KeyIndex build_key_index(const std::vector<Row>& rows, std::uint64_t position) {
    KeyIndex index;
    index.build(rows, std::span<const std::uint64_t>(&position, 1));
    return index;
}

IndexNestedLoopJoin::IndexNestedLoopJoin(JoinLeft left, KeyIndex key_index, SharedRows right_rows,
                                         std::uint64_t left_key, JoinKind kind, std::uint64_t right_width) noexcept
    : left_(std::move(left)),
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
        auto pulled = left_.next();
        if (!pulled) return fail(pulled.error());
        if (*pulled == nullptr) return std::optional<Row>{};
        const std::span<const std::uint64_t> key(&left_key_, 1);
        if (auto out = join_left_row(left_, **pulled, key_index_, key, kind_, right_width_, maker_, queue_)) {
            return std::optional<Row>{std::move(*out)};
        }
    }
}

std::uint64_t IndexNestedLoopJoin::rows_at_least() const noexcept {
    return queue_.size() + (kind_ == JoinKind::Left ? left_.rows_at_least() : 0);
}

// ---------------------------------------------------------------------------
// MergeJoin

MergeJoin::MergeJoin(SharedRows left_rows, std::vector<std::uint64_t> left_order, SharedRows right_rows,
                     std::vector<std::uint64_t> right_order, std::uint64_t left_key, std::uint64_t right_key) noexcept
    : left_rows_(std::move(left_rows)),
      left_order_(std::move(left_order)),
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
        const std::uint64_t nl = left_order_.size();
        const std::uint64_t nr = right_order_.size();
        if (left_position_ >= nl || right_position_ >= nr) return std::optional<Row>{};
        const Value& a = left_at(left_position_)[left_key_];
        const Value& b = right_at(right_position_)[right_key_];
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
        while (le < nl && sql_compare(left_at(le)[left_key_], a) == 0) ++le;
        std::uint64_t re = right_position_ + 1;
        while (re < nr && sql_compare(right_at(re)[right_key_], a) == 0) ++re;
        for (std::uint64_t i = left_position_; i < le; ++i) {
            const Row& l = left_at(i);
            for (std::uint64_t j = right_position_; j < re; ++j) {
                const Row& r = right_at(j);
                if (l[left_key_].cmp(r[right_key_]) == 0) queue_.push_back(maker_.make(&l, 0, &r, r.size()));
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

namespace {

struct IntKeyed {
    std::uint64_t key;
    std::uint64_t position;
};

// Least significant digit first, 11 bits a pass, each pass stable: equal keys keep their input
// order. A pass whose digit is the same for every key moves nothing and is skipped, so keys
// below 2^22 take two passes.
void radix_sort(std::vector<IntKeyed>& items) {
    constexpr unsigned kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::vector<IntKeyed> other(items.size());
    std::vector<std::size_t> count(kBuckets);
    for (unsigned shift = 0; shift < 64; shift += kBits) {
        std::fill(count.begin(), count.end(), 0);
        for (const auto& it : items) ++count[(it.key >> shift) & (kBuckets - 1)];
        if (std::any_of(count.begin(), count.end(), [&](std::size_t c) { return c == items.size(); })) continue;
        std::size_t sum = 0;
        for (auto& c : count) sum += std::exchange(c, sum);
        for (const auto& it : items) other[count[(it.key >> shift) & (kBuckets - 1)]++] = it;
        items.swap(other);
    }
}

// Sorts positions of rows with non-Null keys as a stable sort by sql_compare would. When every
// key is an Int, or every key a Text, sql_compare is the plain order of those values: the keys
// are taken out once and sorted by a stable radix sort (Int) or with the position as the
// tie-break (Text), without a comparison of `Value`s per step.
void sort_non_null_positions(const std::vector<Row>& rows, std::uint64_t k, std::vector<std::uint64_t>& order) {
    auto all_of_kind = [&](Value::Kind kind) {
        return std::all_of(order.begin(), order.end(), [&](std::uint64_t p) { return rows[p][k].kind() == kind; });
    };
    if (all_of_kind(Value::Kind::Int)) {
        std::vector<IntKeyed> keyed;
        keyed.reserve(order.size());
        // The sign bit flipped: unsigned order is then signed order.
        for (auto p : order) keyed.push_back({static_cast<std::uint64_t>(rows[p][k].as_int()) ^ (1ULL << 63), p});
        radix_sort(keyed);
        for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].position;
        return;
    }
    if (all_of_kind(Value::Kind::Text)) {
        // string_view compares with char_traits<char>::compare: unsigned bytes, like sql_compare.
        std::vector<std::pair<std::string_view, std::uint64_t>> keyed;
        keyed.reserve(order.size());
        for (auto p : order) keyed.emplace_back(rows[p][k].as_text(), p);
        std::sort(keyed.begin(), keyed.end());
        for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
        return;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return sql_compare(rows[a][k], rows[b][k]) < 0; });
}

}  // namespace

std::vector<std::uint64_t> sorted_positions_by_key(const std::vector<Row>& rows, std::uint64_t k) {
    // Nulls sort first and among themselves keep their order.
    std::vector<std::uint64_t> order;
    std::vector<std::uint64_t> keyed;
    order.reserve(rows.size());
    for (std::uint64_t i = 0; i < rows.size(); ++i) (rows[i][k].is_null() ? order : keyed).push_back(i);
    sort_non_null_positions(rows, k, keyed);
    order.insert(order.end(), keyed.begin(), keyed.end());
    return order;
}

std::vector<std::uint64_t> merge_order(const std::vector<Row>& rows, std::uint64_t k, const CompiledPredicate* keep) {
    std::vector<std::uint64_t> order;
    order.reserve(rows.size());
    for (std::uint64_t i = 0; i < rows.size(); ++i) {
        if (rows[i][k].is_null() || (keep && !eval_compiled_predicate(*keep, rows[i]))) continue;
        order.push_back(i);
    }
    sort_non_null_positions(rows, k, order);
    return order;
}

namespace {

// Kinds within which `sql_compare` and `Value::cmp` are one order with one equality. A Uuid goes
// with Text (both compare by bytes either way); a Date and a DateTime do not go together (by
// bytes under one order, by kind under the other), nor an Int with a Float.
enum class KeyFamily : std::uint8_t { None, Bool, Int, Float, Text, Date, DateTime };

KeyFamily key_family(const Value& v) noexcept {
    switch (v.kind()) {
        case Value::Kind::Bool: return KeyFamily::Bool;
        case Value::Kind::Int: return KeyFamily::Int;
        case Value::Kind::Float: return KeyFamily::Float;
        case Value::Kind::Text:
        case Value::Kind::Uuid: return KeyFamily::Text;
        case Value::Kind::Date: return KeyFamily::Date;
        case Value::Kind::DateTime: return KeyFamily::DateTime;
        default: return KeyFamily::None;
    }
}

// A left side at most this fraction of the right one looks its keys up instead of sorting the
// right side: a lookup costs a search of the index and of the row ids, the sort a pass over
// every right row.
constexpr std::uint64_t kLookupShare = 32;

}  // namespace

std::optional<std::vector<std::uint64_t>> merge_order_through_index(const Database& db, std::string_view table,
                                                                   const std::string& column,
                                                                   const std::vector<Row>& right_rows,
                                                                   const std::vector<Row>& left_rows,
                                                                   const std::vector<std::uint64_t>& left_order,
                                                                   std::uint64_t left_key) {
    if (left_order.size() > right_rows.size() / kLookupShare) return std::nullopt;
    const auto loaded = db.tables.find(table);
    if (loaded == db.tables.end() || &loaded->second.rows != &right_rows) return std::nullopt;
    const std::span<const std::string> columns(&column, 1);
    const MemIndex* index = find_index_on_columns(db.mem_indexes, table, columns);
    if (index == nullptr) return std::nullopt;

    // The index orders keys by `Value::cmp`, which ranks kinds apart (Text and Uuid aside, which
    // share the Text family): when the first and the last key share a family, every key does.
    std::vector<std::uint64_t> order;
    if (index->entries.empty()) return order;
    const KeyFamily family = key_family(index->entries.begin()->first.front());
    if (family == KeyFamily::None || key_family(index->entries.rbegin()->first.front()) != family) return std::nullopt;
    for (std::uint64_t p : left_order) {
        if (key_family(left_rows[p][left_key]) != family) return std::nullopt;
    }

    const std::vector<std::int64_t>& rowids = loaded->second.rowids;
    IndexKey key(1);
    const Value* previous = nullptr;
    for (std::uint64_t p : left_order) {
        const Value& v = left_rows[p][left_key];
        // Equal keys lie next to each other in merge order.
        if (previous != nullptr && previous->cmp(v) == 0) continue;
        previous = &v;
        key[0] = v;
        auto ids = db.index_lookup(table, columns, key);
        if (!ids) continue;
        const std::size_t from = order.size();
        for (std::int64_t id : *ids) {
            if (auto at = ascending_rowid_position(rowids, id)) order.push_back(*at);
        }
        // An index keeps a key's ids in the order they came; a sort keeps rows in table order.
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(from), order.end());
    }
    return order;
}

namespace {

// The kind tag every key of an index tree starts with, or absent when the tree is empty or
// holds keys of more than one kind. The key codec puts the tag first, so the tree orders kinds
// apart: the first key gives the lowest tag, and a seek to the next tag finds any higher one.
Result<std::optional<std::uint8_t>> index_tree_only_tag(Pager& pager, std::uint64_t root) {
    using Tag = std::optional<std::uint8_t>;
    Bytes key, value;
    auto first = btree_seek(pager, root, std::nullopt);
    if (!first) return fail(std::move(first.error()));
    auto any = first->next_into(pager, key, value);
    if (!any) return fail(std::move(any.error()));
    if (!*any || key.empty() || key.front() == 0xff) return Tag{};
    const std::uint8_t tag = key.front();
    const std::uint8_t next_tag[] = {static_cast<std::uint8_t>(tag + 1)};
    auto above = btree_seek(pager, root, ByteView(next_tag, 1));
    if (!above) return fail(std::move(above.error()));
    auto more = above->next_into(pager, key, value);
    if (!more) return fail(std::move(more.error()));
    if (*more) return Tag{};
    return Tag{tag};
}


}  // namespace

Result<std::optional<SharedRows>> merge_rows_through_stored_index(Database& db, std::string_view table,
                                                                  const std::string& column,
                                                                  const std::vector<Row>& left_rows,
                                                                  const std::vector<std::uint64_t>& left_order,
                                                                  std::uint64_t left_key) {
    using Answer = std::optional<SharedRows>;
    if (db.tables.contains(table) || !db.storage) return Answer{};
    PagedStorage& storage = *db.storage;
    const auto found = storage.catalog.find(table);
    if (found == storage.catalog.end()) return Answer{};
    const CatalogEntry& entry = found->second;
    if (left_order.size() > entry.next_rowid / kLookupShare) return Answer{};
    const IndexCatalogEntry* index = nullptr;
    for (const IndexCatalogEntry& ix : entry.indexes) {
        if (ix.columns.size() == 1 && ix.columns.front() == column) index = &ix;
    }
    if (index == nullptr) return Answer{};

    auto rows = std::make_shared<std::vector<Row>>();
    auto only = index_tree_only_tag(*storage.pager, index->root);
    if (!only) return fail(std::move(only.error()));
    if (!*only) return Answer{};
    const std::uint8_t tag = **only;
    for (std::uint64_t p : left_order) {
        // A Null left key never reaches here: merge order leaves it out.
        if (key_tag_of(left_rows[p][left_key].kind()) != tag) return Answer{};
    }

    const std::span<const std::string> columns(&column, 1);
    const Value* previous = nullptr;
    for (std::uint64_t p : left_order) {
        const Value& v = left_rows[p][left_key];
        if (previous != nullptr && previous->cmp(v) == 0) continue;
        previous = &v;
        auto under = composite_index_seek(db, table, columns, std::span<const Value>(&v, 1), UINT64_MAX);
        if (!under) return fail(std::move(under.error()));
        if (!*under) return Answer{};
        for (Row& row : **under) rows->push_back(std::move(row));
    }
    return Answer{std::move(rows)};
}

}  // namespace quorlix
