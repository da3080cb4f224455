#include "query/subquery.h"

#include "query/predicate.h"
#include "query/select.h"

namespace quorlix {

namespace {

Truth kleene_and(Truth a, Truth b) noexcept {
    if (a == false || b == false) return false;
    if (!a || !b) return std::nullopt;
    return true;
}

Truth kleene_or(Truth a, Truth b) noexcept {
    if (a == true || b == true) return true;
    if (!a || !b) return std::nullopt;
    return false;
}

}  // namespace

Result<std::uint64_t> DynamicPredicate::position(const ColumnRef& ref) {
    if (auto it = positions_.find(&ref); it != positions_.end()) return it->second;
    auto p = resolve_column(*scopes_, ref);
    if (!p) return fail(p.error());
    positions_.emplace(&ref, *p);
    return *p;
}

const Row& DynamicPredicate::whole_row() {
    if (outer_.empty()) return *own_;
    if (!whole_) {
        Row r;
        r.reserve(outer_.size() + own_->size());
        r.insert(r.end(), outer_.begin(), outer_.end());
        r.insert(r.end(), own_->begin(), own_->end());
        whole_ = std::move(r);
    }
    return *whole_;
}

Result<Truth> DynamicPredicate::leaf(const Expr& e) {
    return std::visit(
        [&](const auto& n) -> Result<Truth> {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, Expr::IsNull> || std::is_same_v<N, Expr::IsNotNull>) {
                auto p = position(n.column);
                if (!p) return fail(p.error());
                return at(*p).is_null() == std::is_same_v<N, Expr::IsNull>;
            } else if constexpr (std::is_same_v<N, Expr::Exists>) {
                auto rows = run_subquery(*db_, *scopes_, whole_row(), *n.query);
                if (!rows) return fail(rows.error());
                return !rows->empty();
            } else if constexpr (std::is_same_v<N, Expr::InSubquery>) {
                auto p = position(n.column);
                if (!p) return fail(p.error());
                auto rows = run_subquery(*db_, *scopes_, whole_row(), *n.query);
                if (!rows) return fail(rows.error());
                return value_in_rows(at(*p), *rows);
            } else if constexpr (std::is_same_v<N, Expr::Compare>) {
                auto p = position(n.left);
                if (!p) return fail(p.error());
                const Value& left = at(*p);
                std::optional<Value> scalar;
                const Value* right = nullptr;
                if (const auto* lit = std::get_if<Operand::Literal>(&n.right.node)) {
                    right = &lit->value;
                } else if (const auto* col = std::get_if<Operand::Column>(&n.right.node)) {
                    auto q = position(col->column);
                    if (!q) return fail(q.error());
                    right = &at(*q);
                } else {
                    const auto& sub = std::get<Operand::Subquery>(n.right.node);
                    auto rows = run_subquery(*db_, *scopes_, whole_row(), *sub.query);
                    if (!rows) return fail(rows.error());
                    auto v = scalar_subquery_value(std::move(*rows));
                    if (!v) return fail(v.error());
                    scalar = std::move(*v);
                    right = &*scalar;
                }
                if (left.is_null() || right->is_null()) return Truth{};
                return comparison_holds(n.op, sql_compare(left, *right));
            } else {
                return Truth{};  // And, Or and Not never reach here
            }
        },
        e.node);
}

Result<Truth> DynamicPredicate::eval(std::span<const Value> outer, const Row& own) {
    outer_ = outer;
    own_ = &own;
    whole_.reset();
    frames_.clear();
    values_.clear();
    frames_.push_back({expr_, false});
    // Post-order with an explicit stack: the left operand's whole subtree before the right one,
    // then the combination; AND/OR chains of any length never recurse.
    while (!frames_.empty()) {
        const Frame f = frames_.back();
        frames_.pop_back();
        const Expr& e = *f.expr;
        if (const auto* a = std::get_if<Expr::And>(&e.node)) {
            if (f.combine) {
                const Truth r = values_.back();
                values_.pop_back();
                values_.back() = kleene_and(values_.back(), r);
            } else {
                frames_.push_back({&e, true});
                frames_.push_back({a->right.get(), false});
                frames_.push_back({a->left.get(), false});
            }
            continue;
        }
        if (const auto* o = std::get_if<Expr::Or>(&e.node)) {
            if (f.combine) {
                const Truth r = values_.back();
                values_.pop_back();
                values_.back() = kleene_or(values_.back(), r);
            } else {
                frames_.push_back({&e, true});
                frames_.push_back({o->right.get(), false});
                frames_.push_back({o->left.get(), false});
            }
            continue;
        }
        if (const auto* n = std::get_if<Expr::Not>(&e.node)) {
            if (f.combine) {
                if (values_.back()) values_.back() = !*values_.back();
            } else {
                frames_.push_back({&e, true});
                frames_.push_back({n->inner.get(), false});
            }
            continue;
        }
        auto v = leaf(e);
        if (!v) return fail(v.error());
        values_.push_back(*v);
    }
    whole_.reset();
    return values_.back();
}

Result<Truth> eval_dynamic_predicate(Database& db, const ScopeList& scopes, const Row& row, const Expr& expr) {
    DynamicPredicate p(db, scopes, expr);
    return p.eval({}, row);
}

Result<std::vector<Row>> run_subquery(Database& db, const ScopeList& scopes, const Row& row, const SelectQuery& q) {
    // DISTINCT takes effect here as in a SELECT statement: the LIMIT counts distinct rows.
    const std::optional<std::uint64_t> limit = q.distinct ? std::nullopt : q.limit;
    auto out = execute_select(db, q.from, q.joins, q.items, q.where, q.group_by, q.order_by, limit,
                              OuterContext{&scopes, &row});
    if (!out) return fail(out.error());
    if (q.distinct) distinct_rows(out->rows, q.limit);
    return std::move(out->rows);
}

Result<Value> scalar_subquery_value(std::vector<Row> rows) {
    if (rows.empty()) return Value::null();
    if (rows.size() > 1) return fail(Error::execution("subquery returned more than one row"));
    if (rows[0].size() != 1) return fail(Error::execution("subquery must return exactly one column"));
    return std::move(rows[0][0]);
}

Truth value_in_rows(const Value& needle, const std::vector<Row>& rows) {
    if (needle.is_null()) return std::nullopt;
    if (rows.empty()) return false;
    bool saw_null = false;
    for (const Row& r : rows) {
        if (r.size() != 1) return std::nullopt;
        if (r[0].is_null()) {
            saw_null = true;
            continue;
        }
        if (r[0].cmp(needle) == 0) return true;
    }
    if (saw_null) return std::nullopt;
    return false;
}

}  // namespace quorlix
