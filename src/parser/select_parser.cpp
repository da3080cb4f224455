// The SELECT half of the parser: queries, select items, joins, windows and conditions.
#include <fmt/format.h>

#include "parser/parser.h"
#include "parser/parser_support.h"

namespace quorlix {

using K = TokenKind;

namespace {

Error aggregate_error(std::string_view prefix, AggregateFunction f) {
    std::string msg(prefix);
    msg += aggregate_function_name(f);
    return Error::parse(std::move(msg));
}

}  // namespace

Result<SelectQuery> Parser::parse_select() {
    SelectQuery q;
    QX_CHECK(select_into(q));
    return q;
}

Result<void> Parser::select_into(SelectQuery& q) {
    if (peek_is(K::Distinct)) {
        ++pos_;
        q.distinct = true;
    }
    if (peek_is(K::Asterisk)) {
        ++pos_;
    } else {
        q.items.emplace();
        for (;;) {
            QX_CHECK(select_item_into(q.items->emplace_back()));
            if (!peek_is(K::Comma)) break;
            ++pos_;
        }
    }
    QX_CHECK(expect(K::From));
    QX_TRY(from, parse_table_ref());
    q.from = std::move(from);
    for (;;) {
        const K k = peek().kind;
        JoinKind kind = JoinKind::Inner;
        if (k == K::Join) {
            ++pos_;
        } else if (k == K::Inner || k == K::Left || k == K::Right) {
            kind = k == K::Inner ? JoinKind::Inner : k == K::Left ? JoinKind::Left : JoinKind::Right;
            ++pos_;
            QX_CHECK(expect(K::Join));
        } else {
            break;
        }
        JoinClause& join = q.joins.emplace_back();
        join.kind = kind;
        QX_TRY(table, parse_table_ref());
        join.table = std::move(table);
        QX_CHECK(expect(K::On));
        QX_CHECK(or_into(join.on));
    }
    if (peek_is(K::Where)) {
        ++pos_;
        QX_CHECK(or_into(q.where.emplace()));
    }
    return select_tail_into(q);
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

Result<void> Parser::select_item_into(SelectItem& item) {
    switch (peek().kind) {
        case K::LeftParen: {
            ++pos_;
            QX_CHECK(enter_nesting());
            QX_CHECK(expect(K::Select));
            auto q = std::make_unique<SelectQuery>();
            QX_CHECK(select_into(*q));
            QX_CHECK(expect(K::RightParen));
            leave_nesting();
            item.node.emplace<SelectItem::Subquery>(Box<SelectQuery>(std::move(q)));
            return {};
        }
        case K::Count:
        case K::Sum:
        case K::Min:
        case K::Max:
        case K::Avg:
        case K::RowNumber:
        case K::Rank: return function_item_into(item);
        default: {
            QX_TRY(c, parse_column_ref());
            item.node.emplace<SelectItem::Column>(std::move(c));
            return {};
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
    SelectQuery q;
    QX_CHECK(subquery_into(q));
    return q;
}

Result<void> Parser::subquery_into(SelectQuery& q) {
    QX_CHECK(expect(K::LeftParen));
    QX_CHECK(enter_nesting());
    QX_CHECK(expect(K::Select));
    QX_CHECK(select_into(q));
    QX_CHECK(expect(K::RightParen));
    leave_nesting();
    return {};
}

Result<std::unique_ptr<SelectQuery>> Parser::boxed_subquery() {
    auto q = std::make_unique<SelectQuery>();
    QX_CHECK(subquery_into(*q));
    return q;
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
    QX_CHECK(or_into(e));
    return e;
}

Result<Expr> Parser::parse_and() {
    Expr e;
    QX_CHECK(and_into(e));
    return e;
}

Result<Expr> Parser::parse_not() {
    Expr e;
    QX_CHECK(not_into(e));
    return e;
}

Result<Expr> Parser::parse_predicate() {
    Expr e;
    QX_CHECK(predicate_into(e));
    return e;
}

Result<void> Parser::or_into(Expr& out) {
    QX_CHECK(and_into(out));
    while (peek_is(K::Or)) {
        ++pos_;
        auto right = std::make_unique<Expr>();
        QX_CHECK(and_into(*right));
        auto left = std::make_unique<Expr>(std::move(out));
        out.node.emplace<Expr::Or>(Box<Expr>(std::move(left)), Box<Expr>(std::move(right)));
    }
    return {};
}

Result<void> Parser::and_into(Expr& out) {
    QX_CHECK(not_into(out));
    while (peek_is(K::And)) {
        ++pos_;
        auto right = std::make_unique<Expr>();
        QX_CHECK(not_into(*right));
        auto left = std::make_unique<Expr>(std::move(out));
        out.node.emplace<Expr::And>(Box<Expr>(std::move(left)), Box<Expr>(std::move(right)));
    }
    return {};
}

Result<void> Parser::not_into(Expr& out) {
    if (!peek_is(K::Not)) return predicate_into(out);
    ++pos_;
    QX_CHECK(enter_nesting());
    auto inner = std::make_unique<Expr>();
    QX_CHECK(predicate_into(*inner));
    leave_nesting();
    out.node.emplace<Expr::Not>(Box<Expr>(std::move(inner)));
    return {};
}

Result<void> Parser::predicate_into(Expr& out) {
    if (peek_is(K::Exists)) {
        ++pos_;
        QX_TRY(q, boxed_subquery());
        out.node.emplace<Expr::Exists>(Box<SelectQuery>(std::move(q)));
        return {};
    }
    if (peek_is(K::LeftParen)) {
        ++pos_;
        QX_CHECK(enter_nesting());
        QX_CHECK(or_into(out));
        QX_CHECK(expect(K::RightParen));
        leave_nesting();
        return {};
    }
    return column_predicate_into(out);
}

// column IN / NOT IN / IS [NOT] NULL / comparison. Recurses only through subqueries.
[[gnu::noinline]] Result<void> Parser::column_predicate_into(Expr& out) {
    QX_TRY(column, parse_column_ref());
    const Token& t = next_token();
    CompareOp op{};
    switch (t.kind) {
        case K::Not: {
            const Token& in = next_token();
            if (!in.is(K::In)) return fail(got_error("expected IN after NOT, got ", in));
            QX_TRY(q, boxed_subquery());
            auto inner = std::make_unique<Expr>(Expr::InSubquery{std::move(column), Box<SelectQuery>(std::move(q))});
            out.node.emplace<Expr::Not>(Box<Expr>(std::move(inner)));
            return {};
        }
        case K::In: {
            QX_TRY(q, boxed_subquery());
            out.node.emplace<Expr::InSubquery>(std::move(column), Box<SelectQuery>(std::move(q)));
            return {};
        }
        case K::Is:
            if (peek_is(K::Not)) {
                ++pos_;
                QX_CHECK(expect(K::Null));
                out.node.emplace<Expr::IsNotNull>(std::move(column));
                return {};
            }
            QX_CHECK(expect(K::Null));
            out.node.emplace<Expr::IsNull>(std::move(column));
            return {};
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
    if (peek_is(K::LeftParen) && peek_is(K::Select, 1)) {
        QX_TRY(q, boxed_subquery());
        cmp.right.node.emplace<Operand::Subquery>(Box<SelectQuery>(std::move(q)));
    } else if (peek_is(K::Identifier)) {
        QX_TRY(c, parse_column_ref());
        cmp.right.node.emplace<Operand::Column>(std::move(c));
    } else {
        QX_TRY(v, parse_literal());
        cmp.right.node.emplace<Operand::Literal>(std::move(v));
    }
    return {};
}

}  // namespace quorlix
