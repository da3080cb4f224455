#include "parser/ast.h"

namespace quorlix {

namespace {

// The children of an AND, OR or NOT node; null for any other node.
struct Children {
    Box<Expr>* first = nullptr;
    Box<Expr>* second = nullptr;
};

Children children_of(Expr& e) noexcept {
    if (auto* a = std::get_if<Expr::And>(&e.node)) return {&a->left, &a->right};
    if (auto* o = std::get_if<Expr::Or>(&e.node)) return {&o->left, &o->right};
    if (auto* n = std::get_if<Expr::Not>(&e.node)) return {&n->inner, nullptr};
    return {};
}

}  // namespace

std::string_view join_kind_name(JoinKind k) noexcept {
    switch (k) {
        case JoinKind::Inner: return "Inner";
        case JoinKind::Left: return "Left";
        case JoinKind::Right: return "Right";
    }
    return "Inner";
}

std::string_view aggregate_function_name(AggregateFunction f) noexcept {
    switch (f) {
        case AggregateFunction::Count: return "Count";
        case AggregateFunction::Sum: return "Sum";
        case AggregateFunction::Min: return "Min";
        case AggregateFunction::Max: return "Max";
        case AggregateFunction::Avg: return "Avg";
    }
    return "Count";
}

Expr::Expr() = default;

Expr::Expr(Expr&& other) noexcept = default;

Expr Expr::make_and(Expr l, Expr r) { return Expr(And{Box<Expr>(std::move(l)), Box<Expr>(std::move(r))}); }
Expr Expr::make_or(Expr l, Expr r) { return Expr(Or{Box<Expr>(std::move(l)), Box<Expr>(std::move(r))}); }
Expr Expr::make_not(Expr e) { return Expr(Not{Box<Expr>(std::move(e))}); }

Expr::Expr(const Expr& other) {
    // A leaf (one comparison, the WHERE of most lookups) has no children to queue.
    if (!std::holds_alternative<And>(other.node) && !std::holds_alternative<Or>(other.node) &&
        !std::holds_alternative<Not>(other.node)) {
        node = other.node;
        return;
    }
    // Each step fills one destination node from its source; the AND/OR/NOT children are
    // queued rather than copied through the recursive Box copy.
    std::vector<std::pair<const Expr*, Expr*>> work;
    work.emplace_back(&other, this);
    while (!work.empty()) {
        const auto [src, dst] = work.back();
        work.pop_back();
        auto branch = [&](const Box<Expr>& from, Box<Expr>& to) {
            if (!from) return;
            to = Box<Expr>(std::make_unique<Expr>());
            work.emplace_back(from.get(), to.get());
        };
        if (const auto* a = std::get_if<And>(&src->node)) {
            auto& d = dst->node.emplace<And>();
            branch(a->left, d.left);
            branch(a->right, d.right);
        } else if (const auto* o = std::get_if<Or>(&src->node)) {
            auto& d = dst->node.emplace<Or>();
            branch(o->left, d.left);
            branch(o->right, d.right);
        } else if (const auto* n = std::get_if<Not>(&src->node)) {
            auto& d = dst->node.emplace<Not>();
            branch(n->inner, d.inner);
        } else {
            dst->node = src->node;
        }
    }
}

Expr& Expr::operator=(const Expr& other) {
    if (this != &other) {
        Expr copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this node's own subtree: take it out before the old
        // subtree is released.
        Node taken = std::move(other.node);
        node = std::move(taken);
    }
    return *this;
}

Expr::~Expr() {
    Children c = children_of(*this);
    if (!c.first && !c.second) return;
    // Detach every AND/OR/NOT child before it is freed, so that each freed node has no
    // children left and the destructor never recurses down a chain.
    std::vector<std::unique_ptr<Expr>> pending;
    auto take = [&](Children ch) {
        if (ch.first && *ch.first) pending.push_back(ch.first->release_owned());
        if (ch.second && *ch.second) pending.push_back(ch.second->release_owned());
    };
    take(c);
    while (!pending.empty()) {
        std::unique_ptr<Expr> e = std::move(pending.back());
        pending.pop_back();
        take(children_of(*e));
    }
}

}  // namespace quorlix
