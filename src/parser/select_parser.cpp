// The SELECT half of the parser: queries, select items, joins, windows and conditions.
#include <fmt/format.h>

#include "parser/parser.h"
#include "parser/parser_support.h"

namespace quorlix {

using K = TokenKind;

namespace {

// The condition being read, or one open parenthesis of it. `or_left` and `and_left` hold the
// chains read so far, left-deep, as OR and AND associate to the left.
struct OpenGroup {
    std::unique_ptr<Expr> or_left;
    std::unique_ptr<Expr> and_left;
    bool negated = false;  // NOT ( ... ): the group's value is wrapped in NOT when it closes
};

Error aggregate_error(std::string_view prefix, AggregateFunction f) {
    std::string msg(prefix);
    msg += aggregate_function_name(f);
    return Error::parse(std::move(msg));
}

}  // namespace

struct Parser::ConditionState {
    ConditionLevel level;
    OpenGroup whole;                  // the condition itself
    std::vector<OpenGroup> parens;    // the open parentheses, innermost last

    OpenGroup& innermost() noexcept { return parens.empty() ? whole : parens.back(); }
};

Result<SelectQuery> Parser::parse_select() {
    SelectQuery q;
    QX_CHECK(select_into(q));
    return q;
}

// A subquery is the parser's one recursion, and each level of it passes through `select_into`,
// `condition_into`, `leaf_predicate_into` and `subquery_into`. These four keep their frames
// small: what does not recurse is read by separate functions that return before the
// recursion goes on, and a subquery is read into the slot they leave for it.
Result<void> Parser::select_into(SelectQuery& q) {
    if (select_list_start(q)) {
        do {
            auto slot = select_item_head(q.items->emplace_back());
            if (!slot) return fail(std::move(slot.error()));
            if (*slot) {
                if (auto r = subquery_into(**slot); !r) return r;
            }
        } while (take(K::Comma));
    }
    if (auto r = from_into(q); !r) return r;
    for (;;) {
        auto join = join_head(q);
        if (!join) return fail(std::move(join.error()));
        if (!*join) break;
        if (auto r = condition_into((*join)->on, ConditionLevel::Or); !r) return r;
    }
    if (take(K::Where)) {
        if (auto r = condition_into(q.where.emplace(), ConditionLevel::Or); !r) return r;
    }
    return select_tail_into(q);
}

// DISTINCT and the star; whether select items follow.
[[gnu::noinline]] bool Parser::select_list_start(SelectQuery& q) {
    q.distinct = take(K::Distinct);
    if (take(K::Asterisk)) return false;
    q.items.emplace();
    return true;
}

// FROM and its table.
[[gnu::noinline]] Result<void> Parser::from_into(SelectQuery& q) {
    QX_CHECK(expect(K::From));
    QX_TRY(from, parse_table_ref());
    q.from = std::move(from);
    return {};
}

// A join up to its ON, appended to the query, whose condition the caller reads; null when no
// join follows.
[[gnu::noinline]] Result<JoinClause*> Parser::join_head(SelectQuery& q) {
    const K k = peek().kind;
    JoinKind kind = JoinKind::Inner;
    if (k == K::Join) {
        ++pos_;
    } else if (k == K::Inner || k == K::Left || k == K::Right) {
        kind = k == K::Inner ? JoinKind::Inner : k == K::Left ? JoinKind::Left : JoinKind::Right;
        ++pos_;
        QX_CHECK(expect(K::Join));
    } else {
        return nullptr;
    }
    JoinClause& join = q.joins.emplace_back();
    join.kind = kind;
    QX_TRY(table, parse_table_ref());
    join.table = std::move(table);
    QX_CHECK(expect(K::On));
    return &join;
}

// GROUP BY, ORDER BY and LIMIT: nothing here recurses.
[[gnu::noinline]] Result<void> Parser::select_tail_into(SelectQuery& q) {
    if (peek_is(K::Group)) {
        ++pos_;
        QX_CHECK(expect(K::By));
        std::vector<ColumnRef> cols;
        for (;;) {
            QX_TRY(c, parse_column_ref());
            cols.push_back(std::move(c));
            if (!peek_is(K::Comma)) break;
            ++pos_;
        }
        q.group_by = std::move(cols);
    }
    if (peek_is(K::Order)) {
        ++pos_;
        QX_CHECK(expect(K::By));
        QX_TRY(terms, parse_order_terms());
        q.order_by = std::move(terms);
    }
    if (peek_is(K::Limit)) {
        ++pos_;
        const Token& n = next_token();
        if (!n.is(K::IntegerLiteral)) return fail(got_error("expected integer after LIMIT, got ", n));
        q.limit = static_cast<std::uint64_t>(n.int_value);
    }
    return {};
}

Result<std::vector<OrderByItem>> Parser::parse_order_terms() {
    std::vector<OrderByItem> terms;
    for (;;) {
        QX_TRY(c, parse_column_ref());
        bool desc = false;
        if (peek_is(K::Asc)) {
            ++pos_;
        } else if (peek_is(K::Desc)) {
            ++pos_;
            desc = true;
        }
        terms.push_back(OrderByItem{std::move(c), desc});
        if (!peek_is(K::Comma)) break;
        ++pos_;
    }
    return terms;
}

// One select item; for a scalar subquery, the slot the caller reads it into.
[[gnu::noinline]] Result<Box<SelectQuery>*> Parser::select_item_head(SelectItem& item) {
    switch (peek().kind) {
        case K::LeftParen: return &item.node.emplace<SelectItem::Subquery>().query;
        case K::Count:
        case K::Sum:
        case K::Min:
        case K::Max:
        case K::Avg:
        case K::RowNumber:
        case K::Rank: {
            QX_CHECK(function_item_into(item));
            return nullptr;
        }
        default: {
            QX_TRY(c, parse_column_ref());
            item.node.emplace<SelectItem::Column>(std::move(c));
            return nullptr;
        }
    }
}

// Aggregates and window functions: nothing here recurses.
[[gnu::noinline]] Result<void> Parser::function_item_into(SelectItem& item) {
    const K first = next_token().kind;
    if (first == K::RowNumber || first == K::Rank) {
        QX_CHECK(expect(K::LeftParen));
        QX_CHECK(expect(K::RightParen));
        QX_TRY(spec, parse_window());
        WindowFunction fn;
        fn.kind = first == K::RowNumber ? WindowFunction::Kind::RowNumber : WindowFunction::Kind::Rank;
        item.node.emplace<SelectItem::Window>(std::move(fn), std::move(spec));
        return {};
    }
    const AggregateFunction f = first == K::Count ? AggregateFunction::Count
                                : first == K::Sum ? AggregateFunction::Sum
                                : first == K::Min ? AggregateFunction::Min
                                : first == K::Max ? AggregateFunction::Max
                                                  : AggregateFunction::Avg;
    QX_CHECK(expect(K::LeftParen));
    std::optional<ColumnRef> arg;
    if (peek_is(K::Asterisk)) {
        if (f != AggregateFunction::Count) return fail(aggregate_error("only COUNT accepts '*', got ", f));
        ++pos_;
    } else {
        QX_TRY(c, parse_column_ref());
        arg = std::move(c);
    }
    QX_CHECK(expect(K::RightParen));
    if (peek_is(K::Over)) {
        if (f != AggregateFunction::Sum)
            return fail(aggregate_error("OVER is only supported with SUM for window aggregates, got ", f));
        QX_TRY(spec, parse_window());
        item.node.emplace<SelectItem::Window>(WindowFunction{WindowFunction::Kind::Sum, std::move(*arg)},
                                              std::move(spec));
        return {};
    }
    item.node.emplace<SelectItem::Aggregate>(f, std::move(arg));
    return {};
}

Result<SelectQuery> Parser::parse_subquery() {
    Box<SelectQuery> q;
    QX_CHECK(subquery_into(q));
    return std::move(*q);
}

Result<void> Parser::subquery_into(Box<SelectQuery>& slot) {
    if (auto r = open_subquery(); !r) return r;
    slot = Box<SelectQuery>(std::make_unique<SelectQuery>());
    if (auto r = select_into(*slot); !r) return r;
    if (auto r = expect(K::RightParen); !r) return r;
    leave_nesting(kSubqueryNesting);
    return {};
}

// ( SELECT, and the nesting a subquery costs.
[[gnu::noinline]] Result<void> Parser::open_subquery() {
    QX_CHECK(expect(K::LeftParen));
    QX_CHECK(enter_nesting(kSubqueryNesting));
    return expect(K::Select);
}

Result<ColumnRef> Parser::parse_column_ref() {
    QX_TRY(name, expect_identifier());
    if (!peek_is(K::Dot)) return ColumnRef::unqualified(std::move(name));
    ++pos_;
    QX_TRY(column, expect_identifier());
    return ColumnRef::qualified(std::move(name), std::move(column));
}

Result<TableRef> Parser::parse_table_ref() {
    TableRef t;
    QX_TRY(name, expect_identifier());
    t.name = std::move(name);
    if (peek_is(K::As)) {
        ++pos_;
        QX_TRY(alias, expect_identifier());
        t.alias = std::move(alias);
    } else if (peek_is(K::Identifier)) {
        t.alias = std::move(next_mut().text);
    }
    return t;
}

Result<WindowSpec> Parser::parse_window() {
    WindowSpec spec;
    QX_CHECK(expect(K::Over));
    QX_CHECK(expect(K::LeftParen));
    if (peek_is(K::Partition)) {
        ++pos_;
        QX_CHECK(expect(K::By));
        for (;;) {
            QX_TRY(c, parse_column_ref());
            spec.partition_by.push_back(std::move(c));
            if (!peek_is(K::Comma)) break;
            ++pos_;
        }
    }
    if (peek_is(K::Order)) {
        ++pos_;
        QX_CHECK(expect(K::By));
        QX_TRY(terms, parse_order_terms());
        spec.order_by = std::move(terms);
    }
    if (peek_is(K::Rows)) {
        ++pos_;
        QX_CHECK(expect(K::Between));
        QX_TRY(start, parse_frame_bound());
        QX_CHECK(expect(K::And));
        QX_TRY(end, parse_frame_bound());
        spec.frame = WindowFrame{start, end};
    }
    QX_CHECK(expect(K::RightParen));
    return spec;
}

Result<FrameBound> Parser::parse_frame_bound() {
    using FK = FrameBound::Kind;
    const Token& t = next_token();
    switch (t.kind) {
        case K::Unbounded: {
            const Token& dir = next_token();
            if (dir.is(K::Preceding)) return FrameBound{FK::UnboundedPreceding, 0};
            if (dir.is(K::Following)) return FrameBound{FK::UnboundedFollowing, 0};
            return fail(got_error("expected PRECEDING or FOLLOWING after UNBOUNDED, got ", dir));
        }
        case K::Current:
            QX_CHECK(expect(K::Row));
            return FrameBound{FK::CurrentRow, 0};
        case K::IntegerLiteral: {
            const auto n = static_cast<std::uint64_t>(t.int_value);
            const Token& dir = next_token();
            if (dir.is(K::Preceding)) return FrameBound{FK::Preceding, n};
            if (dir.is(K::Following)) return FrameBound{FK::Following, n};
            return fail(got_error("expected PRECEDING or FOLLOWING after integer, got ", dir));
        }
        default: return fail(got_error("expected frame bound, got ", t));
    }
}

Result<Expr> Parser::parse_or() {
    Expr e;
    QX_CHECK(condition_into(e, ConditionLevel::Or));
    return e;
}

Result<Expr> Parser::parse_and() {
    Expr e;
    QX_CHECK(condition_into(e, ConditionLevel::And));
    return e;
}

Result<Expr> Parser::parse_not() {
    Expr e;
    QX_CHECK(condition_into(e, ConditionLevel::Not));
    return e;
}

Result<Expr> Parser::parse_predicate() {
    Expr e;
    QX_CHECK(condition_into(e, ConditionLevel::Predicate));
    return e;
}

// A condition read with an explicit stack of open parentheses instead of one call per
// grammar level: however deep parentheses and NOT nest, this is one frame, and only a
// subquery inside a predicate recurses.
Result<void> Parser::condition_into(Expr& out, ConditionLevel level) {
    ConditionState state{level, {}, {}};
    for (;;) {
        bool negated = false;
        if (peek_is(K::Not) || peek_is(K::LeftParen)) {
            auto opened = open_operand(state);
            if (!opened) return fail(std::move(opened.error()));
            negated = *opened;
        }
        if (auto r = leaf_predicate_into(out); !r) return r;
        // The common case, a condition of one predicate, needs no folding.
        if (!negated && state.parens.empty() && !state.whole.and_left && !state.whole.or_left &&
            !peek_is(K::And) && !peek_is(K::Or))
            return {};
        auto done = close_operand(state, out, negated);
        if (!done) return fail(std::move(done.error()));
        if (*done) return {};
    }
}

// Up to the next predicate: NOTs and opening parentheses. Whether a NOT applies to the
// predicate itself.
[[gnu::noinline]] Result<bool> Parser::open_operand(ConditionState& state) {
    for (;;) {
        bool negated = false;
        // At the predicate level a NOT is not read here: the column parser refuses it.
        if (peek_is(K::Not) && (!state.parens.empty() || state.level != ConditionLevel::Predicate)) {
            ++pos_;
            QX_CHECK(enter_nesting(1));
            negated = true;
        }
        if (!take(K::LeftParen)) return negated;
        QX_CHECK(enter_nesting(1));
        state.parens.emplace_back().negated = negated;
    }
}

// Folds the predicate just read (in `operand`) into the condition: AND binds it to the chain
// on its left, OR then binds that chain to the one on its left, and each closing parenthesis
// makes what it encloses the next operand around it. True when the condition is
// complete, its value then in `operand`; false when the next predicate is due, `operand` then
// being free for it.
[[gnu::noinline]] Result<bool> Parser::close_operand(ConditionState& state, Expr& operand, bool negated) {
    if (negated) wrap_not(operand);
    for (;;) {
        OpenGroup& g = state.innermost();
        const bool top = state.parens.empty();
        if (g.and_left) {
            auto right = std::make_unique<Expr>(std::move(operand));
            operand.node.emplace<Expr::And>(Box<Expr>(std::move(g.and_left)), Box<Expr>(std::move(right)));
        }
        if (peek_is(K::And) && (!top || state.level <= ConditionLevel::And)) {
            ++pos_;
            g.and_left = std::make_unique<Expr>(std::move(operand));
            return false;
        }
        if (g.or_left) {
            auto right = std::make_unique<Expr>(std::move(operand));
            operand.node.emplace<Expr::Or>(Box<Expr>(std::move(g.or_left)), Box<Expr>(std::move(right)));
        }
        if (peek_is(K::Or) && (!top || state.level == ConditionLevel::Or)) {
            ++pos_;
            g.or_left = std::make_unique<Expr>(std::move(operand));
            return false;
        }
        if (top) return true;
        QX_CHECK(expect(K::RightParen));
        leave_nesting(1);
        const bool group_negated = g.negated;
        state.parens.pop_back();
        if (group_negated) wrap_not(operand);
    }
}

// NOT around `e`, leaving the NOT's level of the budget.
void Parser::wrap_not(Expr& e) {
    auto inner = std::make_unique<Expr>(std::move(e));
    e.node.emplace<Expr::Not>(Box<Expr>(std::move(inner)));
    leave_nesting(1);
}

Result<void> Parser::leaf_predicate_into(Expr& out) {
    auto slot = leaf_predicate_head(out);
    if (!slot) return fail(std::move(slot.error()));
    if (!*slot) return {};
    return subquery_into(**slot);
}

// EXISTS or a predicate on a column; for one with a subquery, the slot the caller reads it
// into.
[[gnu::noinline]] Result<Box<SelectQuery>*> Parser::leaf_predicate_head(Expr& out) {
    if (take(K::Exists)) return &out.node.emplace<Expr::Exists>().query;
    return column_predicate_head(out);
}

// column IN / NOT IN / IS [NOT] NULL / comparison.
[[gnu::noinline]] Result<Box<SelectQuery>*> Parser::column_predicate_head(Expr& out) {
    QX_TRY(column, parse_column_ref());
    const Token& t = next_token();
    CompareOp op{};
    switch (t.kind) {
        case K::Not: {
            const Token& in = next_token();
            if (!in.is(K::In)) return fail(got_error("expected IN after NOT, got ", in));
            auto inner = std::make_unique<Expr>(Expr::InSubquery{std::move(column), {}});
            Box<SelectQuery>* slot = &std::get<Expr::InSubquery>(inner->node).query;
            out.node.emplace<Expr::Not>(Box<Expr>(std::move(inner)));
            return slot;
        }
        case K::In: return &out.node.emplace<Expr::InSubquery>(std::move(column), Box<SelectQuery>()).query;
        case K::Is:
            if (take(K::Not)) {
                QX_CHECK(expect(K::Null));
                out.node.emplace<Expr::IsNotNull>(std::move(column));
                return nullptr;
            }
            QX_CHECK(expect(K::Null));
            out.node.emplace<Expr::IsNull>(std::move(column));
            return nullptr;
        case K::Equals: op = CompareOp::Eq; break;
        case K::NotEqual: op = CompareOp::NotEq; break;
        case K::LessThan: op = CompareOp::Lt; break;
        case K::GreaterThan: op = CompareOp::Gt; break;
        case K::LessEqual: op = CompareOp::LtEq; break;
        case K::GreaterEqual: op = CompareOp::GtEq; break;
        default: return fail(got_error("expected comparison operator, got ", t));
    }
    auto& cmp = out.node.emplace<Expr::Compare>();
    cmp.left = std::move(column);
    cmp.op = op;
    if (peek_is(K::LeftParen) && peek_is(K::Select, 1)) return &cmp.right.node.emplace<Operand::Subquery>().query;
    if (peek_is(K::Identifier)) {
        QX_TRY(c, parse_column_ref());
        cmp.right.node.emplace<Operand::Column>(std::move(c));
    } else {
        QX_TRY(v, parse_literal());
        cmp.right.node.emplace<Operand::Literal>(std::move(v));
    }
    return nullptr;
}

}  // namespace quorlix
