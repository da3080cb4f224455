// Compiled predicates: a WHERE or ON condition with every column resolved once to a row
// position, evaluated without allocating and without failing. Conditions with a subquery cannot
// be compiled; they are evaluated row by row (subquery.h).
//
// Both evaluators follow one three-valued logic, so a condition keeps the same rows whichever
// of them runs it and whatever stands beside it: a comparison with a NULL operand is unknown,
// NOT unknown is unknown, AND and OR follow Kleene's tables (false AND unknown is false, true OR
// unknown is true), IS [NOT] NULL is never unknown. A row is kept (selected, joined, updated,
// deleted) only when its condition is true: `x <> 5` and `NOT (x = 5)` both drop a NULL x.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "parser/ast.h"
#include "query/scope.h"
#include "value/types.h"

namespace quorlix {

struct CompiledPredicate;
using CompiledPredicatePtr = std::unique_ptr<CompiledPredicate>;

// The right side of a compiled comparison.
struct CompiledOperand {
    struct Literal {
        Value value;
    };
    struct Position {
        std::uint64_t position = 0;
    };
    std::variant<Literal, Position> node;
};

// `compile_predicate` builds every AND chain and every OR chain right-deep, whatever shape the
// condition had: `left` is one term (never the same kind as its parent), `right` the rest of
// the chain. A chain can hold as many terms as the query text allows (100,000 and more), so a
// walker follows `right` in a loop and recurses, if at all, only into `left`.
struct CompiledPredicate {
    struct Compare {
        CompareOp op = CompareOp::Eq;
        std::uint64_t left = 0;
        CompiledOperand right;
    };
    struct IsNull {
        std::uint64_t position = 0;
    };
    struct IsNotNull {
        std::uint64_t position = 0;
    };
    struct And {
        CompiledPredicatePtr left;
        CompiledPredicatePtr right;
    };
    struct Or {
        CompiledPredicatePtr left;
        CompiledPredicatePtr right;
    };
    struct Not {
        CompiledPredicatePtr inner;
    };
    std::variant<Compare, IsNull, IsNotNull, And, Or, Not> node;

    // Long AND/OR chains are left-deep: destruction walks them with an explicit stack.
    template <class N>
    explicit CompiledPredicate(N&& n) : node(std::forward<N>(n)) {}
    CompiledPredicate(CompiledPredicate&&) noexcept = default;
    CompiledPredicate& operator=(CompiledPredicate&&) noexcept = default;
    CompiledPredicate(const CompiledPredicate&) = delete;
    CompiledPredicate& operator=(const CompiledPredicate&) = delete;
    ~CompiledPredicate();
};

// Whether `a <op> b` holds, given o = sql_compare(a, b) of two non-NULL values.
constexpr bool comparison_holds(CompareOp op, std::weak_ordering o) noexcept {
    switch (op) {
        case CompareOp::Eq: return o == 0;
        case CompareOp::NotEq: return o != 0;
        case CompareOp::Lt: return o < 0;
        case CompareOp::Gt: return o > 0;
        case CompareOp::LtEq: return o <= 0;
        case CompareOp::GtEq: return o >= 0;
    }
    return false;
}

// A joined row that is not built: the left row's values followed by the right row's.
struct JoinedRowView {
    std::span<const Value> left;
    std::span<const Value> right;
    const Value& operator[](std::uint64_t i) const noexcept {
        return i < left.size() ? left[i] : right[i - left.size()];
    }
};

// Marks in `used` (one flag per row position) every position the predicate reads; false when
// it reads one past `used`.
bool mark_predicate_positions(const CompiledPredicate& pred, std::vector<bool>& used);

// True when the condition holds a scalar, EXISTS or IN subquery anywhere.
bool expr_has_subquery(const Expr& expr);

// Resolves every column against the scopes. Execution errors: those of `resolve_column`,
// "scalar subqueries in comparisons use dynamic evaluation", "subquery predicates must use
// dynamic evaluation"; the first in left-to-right order.
Result<CompiledPredicatePtr> compile_predicate(const Expr& expr, const ScopeList& scopes);

// Whether the condition is true (not false, not unknown) on a row of the width the predicate
// was compiled for. Never fails, never allocates. It loops along NOT and the right spine of
// chains and recurses only into a compound left operand (a NOT, or a chain of the other kind):
// as deep as the condition's parentheses, which the parser bounds, never as deep as a chain is
// long. (A chain built by hand with its compound operands on the left recurses once per term.)
bool eval_compiled_predicate(const CompiledPredicate& pred, std::span<const Value> row) noexcept;
// The same on a joined row seen through its two halves (a nested-loop join's candidate).
bool eval_compiled_predicate(const CompiledPredicate& pred, const JoinedRowView& row) noexcept;

}  // namespace quorlix
