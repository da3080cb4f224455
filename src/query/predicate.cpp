#include "query/predicate.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace quorlix {

// Evaluation switches on the node's index.
static_assert(std::is_same_v<std::variant_alternative_t<0, decltype(CompiledPredicate::node)>, CompiledPredicate::Compare>);
static_assert(std::is_same_v<std::variant_alternative_t<1, decltype(CompiledPredicate::node)>, CompiledPredicate::IsNull>);
static_assert(std::is_same_v<std::variant_alternative_t<2, decltype(CompiledPredicate::node)>, CompiledPredicate::IsNotNull>);
static_assert(std::is_same_v<std::variant_alternative_t<3, decltype(CompiledPredicate::node)>, CompiledPredicate::And>);
static_assert(std::is_same_v<std::variant_alternative_t<4, decltype(CompiledPredicate::node)>, CompiledPredicate::Or>);
static_assert(std::variant_size_v<decltype(CompiledPredicate::node)> == 6);

namespace {

// Moves a node's children onto `out`, leaving the node childless.
void take_children(CompiledPredicate& p, std::vector<CompiledPredicatePtr>& out) {
    std::visit(
        [&](auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, CompiledPredicate::And> || std::is_same_v<N, CompiledPredicate::Or>) {
                if (n.left) out.push_back(std::move(n.left));
                if (n.right) out.push_back(std::move(n.right));
            } else if constexpr (std::is_same_v<N, CompiledPredicate::Not>) {
                if (n.inner) out.push_back(std::move(n.inner));
            }
        },
        p.node);
}

Result<void> refuse_scalar_subquery() {
    return fail(Error::execution("scalar subqueries in comparisons use dynamic evaluation"));
}

Result<void> refuse_subquery_predicate() {
    return fail(Error::execution("subquery predicates must use dynamic evaluation"));
}

// A comparison, IS [NOT] NULL or subquery predicate: everything but AND, OR and NOT.
Result<CompiledPredicatePtr> compile_leaf(const Expr& e, const ScopeList& scopes) {
    if (const auto* c = std::get_if<Expr::Compare>(&e.node)) {
        auto left = resolve_column(scopes, c->left);
        if (!left) return fail(std::move(left.error()));
        CompiledOperand right;
        if (const auto* lit = std::get_if<Operand::Literal>(&c->right.node)) {
            right.node = CompiledOperand::Literal{lit->value};
        } else if (const auto* col = std::get_if<Operand::Column>(&c->right.node)) {
            auto pos = resolve_column(scopes, col->column);
            if (!pos) return fail(std::move(pos.error()));
            right.node = CompiledOperand::Position{*pos};
        } else {
            auto refused = refuse_scalar_subquery();
            return fail(std::move(refused.error()));
        }
        return std::make_unique<CompiledPredicate>(CompiledPredicate::Compare{c->op, *left, std::move(right)});
    }
    if (const auto* n = std::get_if<Expr::IsNull>(&e.node)) {
        auto pos = resolve_column(scopes, n->column);
        if (!pos) return fail(std::move(pos.error()));
        return std::make_unique<CompiledPredicate>(CompiledPredicate::IsNull{*pos});
    }
    if (const auto* n = std::get_if<Expr::IsNotNull>(&e.node)) {
        auto pos = resolve_column(scopes, n->column);
        if (!pos) return fail(std::move(pos.error()));
        return std::make_unique<CompiledPredicate>(CompiledPredicate::IsNotNull{*pos});
    }
    auto refused = refuse_subquery_predicate();
    return fail(std::move(refused.error()));
}

bool is_same_chain(const Expr& e, bool is_and) noexcept {
    return is_and ? std::holds_alternative<Expr::And>(e.node) : std::holds_alternative<Expr::Or>(e.node);
}

// Kleene truth as a number: false -1, unknown 0, true 1. NOT is negation, AND the minimum and
// OR the maximum, which lets the evaluator below carry what lies above a node as arithmetic.
constexpr int kFalse = -1;
constexpr int kUnknown = 0;
constexpr int kTrue = 1;

// The truth of `pred` on `row`. With `Exact` false the caller only asks whether it is true, and
// any answer that is not true may come back as false (it stops as soon as true is out of reach).
template <bool Exact, class RowT>
int eval_truth(const CompiledPredicate& pred, const RowT& row) noexcept {
    // Everything passed on the way down from `pred` to `node` maps node's truth v to the
    // answer as clamp(sign * v, lo, hi): a NOT flips `sign`; an AND whose left operand was
    // unknown caps its result at unknown (min(unknown, v)), an OR whose left was unknown raises
    // it to unknown (max(unknown, v)). Every composition of these keeps that form, so the loop
    // keeps three numbers, not a frame per level, and no NULL seen below a NOT is forgotten.
    const CompiledPredicate* node = &pred;
    int sign = 1;
    int lo = kFalse;
    int hi = kTrue;
    auto answer = [&](int v) noexcept { return std::clamp(sign * v, lo, hi); };
    // After a cap: constant unknown once lo meets hi; never true once hi is below true.
    auto settled = [&]() noexcept { return Exact ? lo == hi : hi < kTrue; };
    for (;;) {
        switch (node->node.index()) {
            case 0: {
                const auto& c = *std::get_if<CompiledPredicate::Compare>(&node->node);
                const Value& left = row[c.left];
                const auto* lit = std::get_if<CompiledOperand::Literal>(&c.right.node);
                const Value& right =
                    lit != nullptr ? lit->value : row[std::get_if<CompiledOperand::Position>(&c.right.node)->position];
                if (left.is_null() || right.is_null()) return answer(kUnknown);
                if ((c.op == CompareOp::Eq || c.op == CompareOp::NotEq) && left.kind() == Value::Kind::Text &&
                    right.kind() == Value::Kind::Text) {
                    // Two Texts are equal exactly when their bytes are: texts of other lengths
                    // differ without a byte compared.
                    const std::string_view a = left.as_text(), b = right.as_text();
                    const bool equal = a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
                    return answer(equal == (c.op == CompareOp::Eq) ? kTrue : kFalse);
                }
                return answer(comparison_holds(c.op, sql_compare(left, right)) ? kTrue : kFalse);
            }
            case 1:
                return answer(row[std::get_if<CompiledPredicate::IsNull>(&node->node)->position].is_null() ? kTrue
                                                                                                          : kFalse);
            case 2:
                return answer(row[std::get_if<CompiledPredicate::IsNotNull>(&node->node)->position].is_null() ? kFalse
                                                                                                             : kTrue);
            case 3: {
                const auto& a = *std::get_if<CompiledPredicate::And>(&node->node);
                const int l = eval_truth<true>(*a.left, row);
                if (l == kFalse) return answer(kFalse);
                if (l == kUnknown) {
                    (sign > 0 ? hi : lo) = kUnknown;
                    if (settled()) return Exact ? kUnknown : kFalse;
                }
                node = a.right.get();
                break;
            }
            case 4: {
                const auto& o = *std::get_if<CompiledPredicate::Or>(&node->node);
                const int l = eval_truth<true>(*o.left, row);
                if (l == kTrue) return answer(kTrue);
                if (l == kUnknown) {
                    (sign > 0 ? lo : hi) = kUnknown;
                    if (settled()) return Exact ? kUnknown : kFalse;
                }
                node = o.right.get();
                break;
            }
            default: {
                sign = -sign;
                node = std::get_if<CompiledPredicate::Not>(&node->node)->inner.get();
                break;
            }
        }
    }
}

}  // namespace

CompiledPredicate::~CompiledPredicate() {
    // A leaf (the common case) never allocates here: `pending` stays empty.
    std::vector<CompiledPredicatePtr> pending;
    take_children(*this, pending);
    while (!pending.empty()) {
        CompiledPredicatePtr p = std::move(pending.back());
        pending.pop_back();
        take_children(*p, pending);
    }
}

bool mark_predicate_positions(const CompiledPredicate& pred, std::vector<bool>& used) {
    bool within = true;
    const auto mark = [&](std::uint64_t p) {
        if (p < used.size()) used[static_cast<std::size_t>(p)] = true;
        else within = false;
    };
    std::vector<const CompiledPredicate*> pending{&pred};
    while (!pending.empty()) {
        const CompiledPredicate* p = pending.back();
        pending.pop_back();
        std::visit(
            [&](const auto& n) {
                using N = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<N, CompiledPredicate::Compare>) {
                    mark(n.left);
                    if (const auto* at = std::get_if<CompiledOperand::Position>(&n.right.node)) mark(at->position);
                } else if constexpr (std::is_same_v<N, CompiledPredicate::IsNull> ||
                                     std::is_same_v<N, CompiledPredicate::IsNotNull>) {
                    mark(n.position);
                } else if constexpr (std::is_same_v<N, CompiledPredicate::Not>) {
                    pending.push_back(n.inner.get());
                } else {
                    pending.push_back(n.left.get());
                    pending.push_back(n.right.get());
                }
            },
            p->node);
    }
    return within;
}

bool expr_has_subquery(const Expr& expr) {
    std::vector<const Expr*> pending{&expr};
    while (!pending.empty()) {
        const Expr* e = pending.back();
        pending.pop_back();
        if (const auto* c = std::get_if<Expr::Compare>(&e->node)) {
            if (std::holds_alternative<Operand::Subquery>(c->right.node)) return true;
        } else if (std::holds_alternative<Expr::Exists>(e->node) || std::holds_alternative<Expr::InSubquery>(e->node)) {
            return true;
        } else if (const auto* a = std::get_if<Expr::And>(&e->node)) {
            pending.push_back(a->right.get());
            pending.push_back(a->left.get());
        } else if (const auto* o = std::get_if<Expr::Or>(&e->node)) {
            pending.push_back(o->right.get());
            pending.push_back(o->left.get());
        } else if (const auto* n = std::get_if<Expr::Not>(&e->node)) {
            pending.push_back(n->inner.get());
        }
    }
    return false;
}

Result<CompiledPredicatePtr> compile_predicate(const Expr& expr, const ScopeList& scopes) {
    // Post-order with explicit stacks: `tasks` holds what is left to do, `done` the compiled
    // operands waiting for their AND, OR or NOT. Every same-kind AND/OR chain, whatever its
    // shape, becomes one right-deep chain whose terms keep their left-to-right order, and
    // terms are compiled in that order so that the first error is the leftmost.
    struct Task {
        enum class Kind : std::uint8_t { Visit, Chain, Negate } kind;
        const Expr* expr = nullptr;   // Visit
        bool is_and = false;          // Chain
        std::size_t terms = 0;        // Chain
    };
    std::vector<Task> tasks{Task{Task::Kind::Visit, &expr}};
    std::vector<CompiledPredicatePtr> done;
    std::vector<const Expr*> walk;
    std::vector<const Expr*> terms;

    while (!tasks.empty()) {
        Task task = tasks.back();
        tasks.pop_back();
        switch (task.kind) {
            case Task::Kind::Visit: {
                const Expr& e = *task.expr;
                const bool is_and = std::holds_alternative<Expr::And>(e.node);
                if (is_and || std::holds_alternative<Expr::Or>(e.node)) {
                    terms.clear();
                    walk.assign(1, &e);
                    while (!walk.empty()) {
                        const Expr* x = walk.back();
                        walk.pop_back();
                        if (!is_same_chain(*x, is_and)) {
                            terms.push_back(x);
                        } else if (is_and) {
                            const auto& n = std::get<Expr::And>(x->node);
                            walk.push_back(n.right.get());
                            walk.push_back(n.left.get());
                        } else {
                            const auto& n = std::get<Expr::Or>(x->node);
                            walk.push_back(n.right.get());
                            walk.push_back(n.left.get());
                        }
                    }
                    tasks.push_back(Task{Task::Kind::Chain, nullptr, is_and, terms.size()});
                    for (std::size_t i = terms.size(); i-- > 0;) tasks.push_back(Task{Task::Kind::Visit, terms[i]});
                } else if (const auto* n = std::get_if<Expr::Not>(&e.node)) {
                    tasks.push_back(Task{Task::Kind::Negate});
                    tasks.push_back(Task{Task::Kind::Visit, n->inner.get()});
                } else {
                    auto leaf = compile_leaf(e, scopes);
                    if (!leaf) return fail(std::move(leaf.error()));
                    done.push_back(std::move(*leaf));
                }
                break;
            }
            case Task::Kind::Chain: {
                // The chain's terms are the last `terms` entries of `done`, in order.
                const std::size_t first = done.size() - task.terms;
                CompiledPredicatePtr chain = std::move(done.back());
                for (std::size_t i = done.size() - 1; i-- > first;) {
                    chain = task.is_and
                                ? std::make_unique<CompiledPredicate>(
                                      CompiledPredicate::And{std::move(done[i]), std::move(chain)})
                                : std::make_unique<CompiledPredicate>(
                                      CompiledPredicate::Or{std::move(done[i]), std::move(chain)});
                }
                done.resize(first);
                done.push_back(std::move(chain));
                break;
            }
            case Task::Kind::Negate: {
                done.back() = std::make_unique<CompiledPredicate>(CompiledPredicate::Not{std::move(done.back())});
                break;
            }
        }
    }
    return std::move(done.back());
}

bool eval_compiled_predicate(const CompiledPredicate& pred, std::span<const Value> row) noexcept {
    return eval_truth<false>(pred, row) == kTrue;
}

bool eval_compiled_predicate(const CompiledPredicate& pred, const JoinedRowView& row) noexcept {
    return eval_truth<false>(pred, row) == kTrue;
}

}  // namespace quorlix
