/*
 * Evaluates a condition on one row at a time to true, false or unknown, running the SELECTs nested
 * in it as they are reached. `eval` walks the expression with its own stack and hands every node
 * other than AND, OR and NOT to `leaf`, which reads cells of the row or asks the `SubqueryCache`.
 * The cache uses `names_outer_column` to decide whether an answer may be kept, and reaches the
 * SELECT driver through `run_subquery` when it holds none. It passes itself along, so deeper
 * subqueries keep their answers in the same place. `MembershipSet::find` must agree with
 * `value_in_rows`, since either may answer an IN.
 */
#include "query/subquery.h"

#include <algorithm>

#include "query/predicate.h"
#include "query/select.h"

namespace quorlix {

namespace {

Truth kleene_and(Truth a, Truth b) noexcept {
    // An absent optional never equals false, so this matches a known false only: false AND unknown
    // is false. After it, `!a` can only mean unknown, which makes true AND unknown unknown.
    if (a == false || b == false) return false;
    if (!a || !b) return std::nullopt;
    return true;
}

Truth kleene_or(Truth a, Truth b) noexcept {
    // A known true decides even beside an unknown: true OR unknown is true, while false OR unknown
    // falls through to unknown.
    if (a == true || b == true) return true;
    if (!a || !b) return std::nullopt;
    return false;
}

// Whether the column could bind to one of the outer scopes: resolution walks the outer scopes
// first, so a qualifier that names one binds there, and a bare name one of them has binds there
// or is ambiguous.
bool could_bind_outer(const ColumnRef& ref, const ScopeList& outer) noexcept {
    if (ref.table) {
        return std::any_of(outer.begin(), outer.end(), [&](const TableScope& s) {
            return (s.alias && *s.alias == *ref.table) || s.name == *ref.table;
        });
    }
    return std::any_of(outer.begin(), outer.end(), [&](const TableScope& s) {
        return std::any_of(s.columns.begin(), s.columns.end(), [&](const Column& c) { return c.name == ref.column; });
    });
}

}  // namespace

// The answer leans towards true on purpose: a needless true only makes the subquery run again for
// each row, while a wrong false would let the first row's answer serve all the others.
bool names_outer_column(const SelectQuery& query, const ScopeList& outer) {
    if (outer.empty()) return false;
    // Explicit stacks: subqueries nest as deep as the parser allows and AND/OR chains are
    // as long as the text makes them.
    std::vector<const SelectQuery*> queries{&query};
    std::vector<const Expr*> exprs;
    auto outer_ref = [&](const ColumnRef& c) { return could_bind_outer(c, outer); };
    while (!queries.empty()) {
        // `q` refers to the syntax node, not to the stack slot, so popping here and pushing nested
        // queries below leave it valid.
        const SelectQuery& q = *queries.back();
        queries.pop_back();
        if (q.group_by && std::any_of(q.group_by->begin(), q.group_by->end(), outer_ref)) return true;
        if (q.order_by && std::any_of(q.order_by->begin(), q.order_by->end(),
                                      [&](const OrderByItem& o) { return outer_ref(o.column); })) {
            return true;
        }
        exprs.clear();
        if (q.where) exprs.push_back(&*q.where);
        for (const JoinClause& j : q.joins) exprs.push_back(&j.on);
        while (!exprs.empty()) {
            const Expr* e = exprs.back();
            exprs.pop_back();
            // The visitor returns true only for a column that could bind outside. Operands go onto
            // `exprs` and are examined in this same pass; nested queries go onto `queries` and
            // wait until this query's conditions are done.
            const bool hit = std::visit(
                [&](const auto& n) {
                    using N = std::decay_t<decltype(n)>;
                    if constexpr (std::is_same_v<N, Expr::Compare>) {
                        if (outer_ref(n.left)) return true;
                        if (const auto* c = std::get_if<Operand::Column>(&n.right.node)) return outer_ref(c->column);
                        if (const auto* s = std::get_if<Operand::Subquery>(&n.right.node)) queries.push_back(s->query.get());
                    } else if constexpr (std::is_same_v<N, Expr::IsNull> || std::is_same_v<N, Expr::IsNotNull>) {
                        return outer_ref(n.column);
                    } else if constexpr (std::is_same_v<N, Expr::Exists>) {
                        queries.push_back(n.query.get());
                    } else if constexpr (std::is_same_v<N, Expr::InSubquery>) {
                        if (outer_ref(n.column)) return true;
                        queries.push_back(n.query.get());
                    } else if constexpr (std::is_same_v<N, Expr::And> || std::is_same_v<N, Expr::Or>) {
                        exprs.push_back(n.right.get());
                        exprs.push_back(n.left.get());
                    } else if constexpr (std::is_same_v<N, Expr::Not>) {
                        exprs.push_back(n.inner.get());
                    }
                    return false;
                },
                e->node);
            if (hit) return true;
        }
    }
    return false;
}

MembershipSet::MembershipSet(std::vector<Row> rows) : any_row_(!rows.empty()) {
    // One row of another width sends the whole set down the `value_in_rows` path, because there
    // the order of rows matters: 5 against (5), (1, 2) is true, but against (1, 2), (5) it is
    // unknown. A hash table would lose that order.
    if (std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.size() != 1; })) {
        wide_ = std::move(rows);
        return;
    }
    values_.reserve(rows.size());
    for (Row& r : rows) {
        // A Null equals nothing, so it is only remembered as a flag and takes no place in the
        // chains.
        if (r[0].is_null()) {
            saw_null_ = true;
        } else {
            values_.push_back(std::move(r[0]));
        }
    }
    // The count is a power of two so that a mask can pick the bucket: 5 values get 8 buckets. It
    // starts at 1, so rows that are all Null still leave `find` a bucket to look in.
    std::size_t buckets = 1;
    while (buckets < values_.size()) buckets *= 2;
    heads_.assign(buckets, kNone);
    links_.reserve(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const std::size_t h = values_[i].hash();
        std::size_t& head = heads_[h & (buckets - 1)];
        // Each value goes to the front of its chain, the link taking over the old head. If values
        // 0 and 3 share a bucket, its head ends as 3, link 3 leads to 0 and link 0 to `kNone`.
        links_.push_back(Link{h, head});
        head = i;
    }
}

Truth MembershipSet::find(const Value& needle) const {
    if (wide_) return value_in_rows(needle, *wide_);
    // With every row one value wide, `value_in_rows` depends on no order: the same answer.
    if (!any_row_) return false;
    // This must follow the test for no rows, since a Null needle over an empty set is false, not
    // unknown.
    if (needle.is_null()) return std::nullopt;
    const std::size_t h = needle.hash();
    for (std::size_t i = heads_[h & (heads_.size() - 1)]; i != kNone; i = links_[i].next) {
        // The stored hash rejects most other values of the bucket cheaply; `cmp` still decides,
        // because unequal values can share a hash.
        if (links_[i].hash == h && values_[i].cmp(needle) == 0) return true;
    }
    if (saw_null_) return std::nullopt;
    return false;
}

SubqueryCache::Entry* SubqueryCache::entry(const SelectQuery& q, const ScopeList& scopes) {
    // Tested before the map is touched, so in this mode no entry is made and no answer is ever
    // found or kept.
    if (db_->subqueries_per_row) return nullptr;
    auto [it, added] = entries_.try_emplace(&q);
    // Worked out once, when the subquery is first met; later rows reuse the flag instead of
    // walking the syntax tree again.
    if (added) it->second.correlated = names_outer_column(q, scopes);
    // Entries are nodes: the pointer survives the insertions of nested subqueries.
    return it->second.correlated ? nullptr : &it->second;
}

Result<std::vector<Row>> SubqueryCache::run(const SelectQuery& q, const ScopeList& scopes, SubqueryRow row) {
    // With no outer part the query's own row already is the whole row, so nothing is copied.
    if (row.outer.empty()) return run_subquery(*db_, scopes, *row.own, q, this);
    Row whole;
    whole.reserve(row.outer.size() + row.own->size());
    // Outer values come first, matching the order in which `at` numbers positions: with 3 outer
    // values, the own row's first cell is at 3. The run only borrows `whole`, which lives until it
    // returns.
    whole.insert(whole.end(), row.outer.begin(), row.outer.end());
    whole.insert(whole.end(), row.own->begin(), row.own->end());
    return run_subquery(*db_, scopes, whole, q, this);
}

Result<bool> SubqueryCache::exists(const SelectQuery& q, const ScopeList& scopes, SubqueryRow row) {
    Entry* e = entry(q, scopes);
    if (e != nullptr) {
        // The variant doubles as the "already run" mark: it holds `monostate` until a run
        // succeeds, so a failed run leaves nothing behind to be taken for an answer.
        if (const bool* any = std::get_if<bool>(&e->answer)) return *any;
    }
    auto rows = run(q, scopes, row);
    if (!rows) return fail(rows.error());
    const bool any = !rows->empty();
    if (e != nullptr) e->answer.emplace<bool>(any);
    return any;
}

Result<Truth> SubqueryCache::contains(const SelectQuery& q, const ScopeList& scopes, SubqueryRow row,
                                      const Value& needle) {
    Entry* e = entry(q, scopes);
    if (e != nullptr) {
        if (const auto* m = std::get_if<MembershipSet>(&e->answer)) return m->find(needle);
    }
    auto rows = run(q, scopes, row);
    if (!rows) return fail(rows.error());
    // Rows of a correlated subquery serve this one needle, so they are scanned directly rather
    // than hashed first.
    if (e == nullptr) return value_in_rows(needle, *rows);
    return e->answer.emplace<MembershipSet>(std::move(*rows)).find(needle);
}

Result<const Value*> SubqueryCache::scalar(const SelectQuery& q, const ScopeList& scopes, SubqueryRow row,
                                           Value& scratch) {
    Entry* e = entry(q, scopes);
    if (e != nullptr) {
        if (const Value* v = std::get_if<Value>(&e->answer)) return v;
    }
    auto rows = run(q, scopes, row);
    if (!rows) return fail(rows.error());
    auto v = scalar_subquery_value(std::move(*rows));
    if (!v) return fail(v.error());
    if (e == nullptr) {
        // The value needs a home that outlasts this call, since the caller gets a pointer. The
        // next uncached call with the same scratch overwrites it.
        scratch = std::move(*v);
        return &scratch;
    }
    return &e->answer.emplace<Value>(std::move(*v));
}

Result<std::uint64_t> DynamicPredicate::position(const ColumnRef& ref) {
    // The key is the address of the reference in the syntax tree, so two mentions of one column
    // are resolved separately. Failures are not stored.
    if (auto it = positions_.find(&ref); it != positions_.end()) return it->second;
    auto p = resolve_column(*scopes_, ref);
    if (!p) return fail(p.error());
    positions_.emplace(&ref, *p);
    return *p;
}

SubqueryCache& DynamicPredicate::cache() {
    // Built only when a subquery is first reached, so conditions without one never pay for it;
    // `cache_` then points to the member for all later rows.
    if (cache_ == nullptr) cache_ = &own_cache_.emplace(*db_);
    return *cache_;
}

Result<Truth> DynamicPredicate::leaf(const Expr& e) {
    return std::visit(
        [&](const auto& n) -> Result<Truth> {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, Expr::IsNull> || std::is_same_v<N, Expr::IsNotNull>) {
                auto p = position(n.column);
                if (!p) return fail(p.error());
                // The right side is a constant: true for IS NULL, false for IS NOT NULL. A
                // non-Null cell under IS NOT NULL gives false == false, hence true. The result is
                // never unknown.
                return at(*p).is_null() == std::is_same_v<N, Expr::IsNull>;
            } else if constexpr (std::is_same_v<N, Expr::Exists>) {
                auto any = cache().exists(*n.query, *scopes_, subquery_row());
                if (!any) return fail(any.error());
                return *any;
            } else if constexpr (std::is_same_v<N, Expr::InSubquery>) {
                // The column is resolved before the subquery runs, so a bad name is reported ahead
                // of any error from the subquery.
                auto p = position(n.column);
                if (!p) return fail(p.error());
                return cache().contains(*n.query, *scopes_, subquery_row(), at(*p));
            } else if constexpr (std::is_same_v<N, Expr::Compare>) {
                auto p = position(n.left);
                if (!p) return fail(p.error());
                const Value& left = at(*p);
                const Value* right = nullptr;
                if (const auto* lit = std::get_if<Operand::Literal>(&n.right.node)) {
                    right = &lit->value;
                } else if (const auto* col = std::get_if<Operand::Column>(&n.right.node)) {
                    auto q = position(col->column);
                    if (!q) return fail(q.error());
                    right = &at(*q);
                } else {
                    const auto& sub = std::get<Operand::Subquery>(n.right.node);
                    auto v = cache().scalar(*sub.query, *scopes_, subquery_row(), scalar_);
                    if (!v) return fail(v.error());
                    right = *v;
                }
                // Tested only after the right side is fetched, so a scalar subquery runs, and its
                // error surfaces, even when the left cell is Null. A Null on either side makes
                // every operator unknown.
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
    // Clearing keeps the capacity for the next row and also discards what an earlier row left
    // behind if it ended in an error.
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
                // Pushed in reverse, so the left operand is popped first. For `a AND NOT b` with a
                // unknown and b true, `values_` goes from [unknown] to [unknown, true], NOT turns
                // the top into false, and this frame, coming back with `combine` set, folds both
                // into false.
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
                // NOT of unknown stays unknown, so the absent value is left as it is.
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
    // Each subtree leaves exactly one value, so one remains here: the whole condition's.
    return values_.back();
}

Result<Truth> eval_dynamic_predicate(Database& db, const ScopeList& scopes, const Row& row, const Expr& expr) {
    // No cache is given, so answers to subqueries are kept for this call only.
    DynamicPredicate p(db, scopes, expr);
    return p.eval({}, row);
}

Result<std::vector<Row>> run_subquery(Database& db, const ScopeList& scopes, const Row& row, const SelectQuery& q,
                                      SubqueryCache* cache) {
    ++db.subquery_runs;
    // DISTINCT takes effect here as in a SELECT statement: the LIMIT counts distinct rows.
    const std::optional<std::uint64_t> limit = q.distinct ? std::nullopt : q.limit;
    auto out = execute_select(db, q.from, q.joins, q.items, q.where, q.group_by, q.order_by, limit,
                              OuterContext{&scopes, &row, cache});
    if (!out) return fail(out.error());
    if (q.distinct) distinct_rows(out->rows, q.limit);
    return std::move(out->rows);
}

Result<Value> scalar_subquery_value(std::vector<Row> rows) {
    // No row means Null before any width is looked at, so a two-column subquery that returns
    // nothing raises no error.
    if (rows.empty()) return Value::null();
    if (rows.size() > 1) return fail(Error::execution("subquery returned more than one row"));
    if (rows[0].size() != 1) return fail(Error::execution("subquery must return exactly one column"));
    return std::move(rows[0][0]);
}

Truth value_in_rows(const Value& needle, const std::vector<Row>& rows) {
    // No row: nothing the needle could equal, so false even for a NULL needle.
    if (rows.empty()) return false;
    if (needle.is_null()) return std::nullopt;
    bool saw_null = false;
    for (const Row& r : rows) {
        // The scan stops here, so only an equal value in an earlier row can still have made the
        // answer true.
        if (r.size() != 1) return std::nullopt;
        if (r[0].is_null()) {
            saw_null = true;
            continue;
        }
        if (r[0].cmp(needle) == 0) return true;
    }
    // 5 IN (NULL, 5) has already returned true, while 5 IN (NULL, 7) ends here as unknown. NOT
    // keeps it unknown, so NOT IN does not keep such a row either.
    if (saw_null) return std::nullopt;
    return false;
}

}  // namespace quorlix
