/*
 * Turns parsed statements, queries and expressions into one line of text. The three ast_text
 * overloads call each other as the tree nests: a statement renders its queries and conditions, and
 * a query or condition may hold further subqueries. Small helpers render the leaves, such as
 * columns, sort items and window parts, and list() gives sequences one bracketed form. Optional
 * parts leave no text when absent, so a difference in the tree shows as a difference in the line.
 * Nothing is kept between calls. Expected strings in tests depend on the exact spacing and words
 * here, so changing either changes them all.
 */
#include "support/ast_text.h"

#include <fmt/format.h>

namespace quorlix::testing {

namespace {

// Merges several lambdas into one callable whose overloads std::visit chooses among by the type
// held. With no catch-all lambda in the calls below, a new alternative in a tree variant that no
// lambda accepts stops the build instead of being rendered wrongly.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
// Deduction guide: lets overloaded{...} work out its base types from the lambdas given, which have
// no names to write down.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// A qualifier is shown only if the tree holds one, so t.a and a stay distinct even where they mean
// the same column.
std::string col(const ColumnRef& c) { return c.table ? *c.table + "." + c.column : c.column; }

// Gives "[a, b]" for two elements and "[]" for none. The callback must return text for one
// element; being a template, it takes functions such as col as well as lambdas.
template <class T, class Fn>
std::string list(const std::vector<T>& xs, Fn fn) {
    std::string s = "[";
    for (std::size_t i = 0; i < xs.size(); ++i) {
        // The separator goes before each element but the first, so none trails at the end.
        if (i) s += ", ";
        s += fn(xs[i]);
    }
    return s + "]";
}

std::string names(const std::vector<std::string>& xs) {
    return list(xs, [](const std::string& s) { return s; });
}

// Ascending order adds nothing: an explicit ASC and a missing direction look the same here.
std::string order(const OrderByItem& o) { return col(o.column) + (o.descending ? " DESC" : ""); }

// The row count is read for Preceding and Following alone, as the other kinds do not use it.
std::string bound(const FrameBound& b) {
    switch (b.kind) {
        case FrameBound::Kind::UnboundedPreceding: return "UnboundedPreceding";
        case FrameBound::Kind::UnboundedFollowing: return "UnboundedFollowing";
        case FrameBound::Kind::Preceding: return fmt::format("Preceding({})", b.rows);
        case FrameBound::Kind::Following: return fmt::format("Following({})", b.rows);
        case FrameBound::Kind::CurrentRow: return "CurrentRow";
    }
    // Reached only by a value outside the listed kinds. Leaving out a default case lets compilers
    // warn when a kind is added but not handled.
    return "?";
}

// An empty specification gives "OVER()"; one partitioned by a and sorted by b downwards gives
// "OVER(PARTITION [a] ORDER [b DESC])".
std::string window(const WindowSpec& w) {
    std::string s = "OVER(";
    // Empty until a part has been written, so the first part present follows the bracket directly
    // and later ones get a space.
    std::string sep;
    if (!w.partition_by.empty()) {
        s += "PARTITION " + list(w.partition_by, col);
        sep = " ";
    }
    if (!w.order_by.empty()) {
        s += sep + "ORDER " + list(w.order_by, order);
        sep = " ";
    }
    // A frame shows only if the tree has one; no default frame is filled in.
    if (w.frame) s += sep + "ROWS " + bound(w.frame->start) + ".." + bound(w.frame->end);
    return s + ")";
}

std::string item(const SelectItem& it) {
    return std::visit(overloaded{
                          [](const SelectItem::Column& c) { return col(c.column); },
                          [](const SelectItem::Aggregate& a) {
                              // The explicit string makes the additions work on std::string. A
                              // missing argument is shown as a star, as in a count of all rows.
                              return std::string(aggregate_function_name(a.function)) + "(" +
                                     (a.argument ? col(*a.argument) : "*") + ")";
                          },
                          [](const SelectItem::Subquery& q) { return "(" + ast_text(*q.query) + ")"; },
                          [](const SelectItem::Window& w) {
                              // Any kind other than RowNumber and Rank is shown as Sum, and only
                              // then is the function's column read. A new kind needs its own
                              // branch here.
                              std::string f = w.function.kind == WindowFunction::Kind::RowNumber ? "RowNumber"
                                              : w.function.kind == WindowFunction::Kind::Rank
                                                  ? "Rank"
                                                  : "Sum(" + col(w.function.column) + ")";
                              return f + " " + window(w.spec);
                          },
                      },
                      it.node);
}

// The order is fixed: name, type, NOT NULL, DEFAULT, HASH. A nullable column has no mark, so NULL
// written out and left out look alike.
std::string coldef(const ColumnDef& d) {
    std::string s = d.name + " " + d.data_type.debug();
    if (!d.nullable) s += " NOT NULL";
    if (d.default_) {
        s += " DEFAULT ";
        // A Today default has no fixed value to print, so its stored value is not looked at.
        s += d.default_->kind == ColumnDefault::Kind::Today ? "Today" : literal_text(d.default_->value);
    }
    if (d.hash) s += " HASH";
    return s;
}

// Returns literals with static lifetime; the caller may keep the pointer.
const char* op_text(CompareOp op) {
    switch (op) {
        case CompareOp::Eq: return "=";
        case CompareOp::NotEq: return "<>";
        case CompareOp::Lt: return "<";
        case CompareOp::Gt: return ">";
        case CompareOp::LtEq: return "<=";
        case CompareOp::GtEq: return ">=";
    }
    return "?";
}

}  // namespace

// Sits outside the unnamed namespace because the header declares it, and that declaration is what
// lets coldef above call it.
std::string literal_text(const Value& v) { return is_placeholder(v) ? "?" : v.debug(); }

// Writes connectives in prefix form with brackets, so the grouping the parser chose can be read
// off: a = ? OR b = ? AND c = ? should give "Or(a = ?, And(b = ?, c = ?))". Child nodes are
// dereferenced without a check, so the tree must be complete.
std::string ast_text(const Expr& e) {
    return std::visit(
        overloaded{
            [](const Expr::Compare& c) {
                // The right side is a variant of its own and needs a second visit; the left side
                // of a comparison is a column.
                std::string r = std::visit(
                    overloaded{
                        [](const Operand::Literal& l) { return literal_text(l.value); },
                        [](const Operand::Column& c2) { return col(c2.column); },
                        [](const Operand::Subquery& q) { return "(" + ast_text(*q.query) + ")"; },
                    },
                    c.right.node);
                return col(c.left) + " " + op_text(c.op) + " " + r;
            },
            [](const Expr::IsNull& n) { return "IsNull(" + col(n.column) + ")"; },
            [](const Expr::IsNotNull& n) { return "IsNotNull(" + col(n.column) + ")"; },
            [](const Expr::Exists& x) { return "Exists(" + ast_text(*x.query) + ")"; },
            [](const Expr::InSubquery& x) { return "In(" + col(x.column) + ", " + ast_text(*x.query) + ")"; },
            [](const Expr::And& a) { return "And(" + ast_text(*a.left) + ", " + ast_text(*a.right) + ")"; },
            [](const Expr::Or& o) { return "Or(" + ast_text(*o.left) + ", " + ast_text(*o.right) + ")"; },
            [](const Expr::Not& n) { return "Not(" + ast_text(*n.inner) + ")"; },
        },
        e.node);
}

// Clauses come out in a fixed order, each with its own leading space, so any of them can be
// missing without leaving a double space.
std::string ast_text(const SelectQuery& q) {
    std::string s = "Select ";
    if (q.distinct) s += "DISTINCT ";
    // An absent item list means a star; a list that is present but empty would show as "[]".
    s += q.items ? list(*q.items, item) : "*";
    s += " FROM " + q.from.name;
    if (q.from.alias) s += " AS " + *q.from.alias;
    for (const JoinClause& j : q.joins) {
        // No space stands between the kind and JOIN, so join_kind_name has to supply one itself
        // for a kind that has a word.
        s += fmt::format(" {}JOIN {}", join_kind_name(j.kind), j.table.name);
        if (j.table.alias) s += " AS " + *j.table.alias;
        s += " ON " + ast_text(j.on);
    }
    if (q.where) s += " WHERE " + ast_text(*q.where);
    if (q.group_by) s += " GROUP " + list(*q.group_by, col);
    if (q.order_by) s += " ORDER " + list(*q.order_by, order);
    if (q.limit) s += fmt::format(" LIMIT {}", *q.limit);
    return s;
}

std::string ast_text(const Statement& st) {
    return std::visit(
        overloaded{
            [](const Statement::CreateTable& c) { return "CreateTable " + c.name + " " + list(c.columns, coldef); },
            [](const Statement::Insert& i) {
                // Two rows of two placeholders give "Insert t [a, b] VALUES [?, ?] [?, ?]".
                std::string s = "Insert " + i.table;
                // Without a column list nothing is printed, which keeps that form apart from one
                // naming all columns.
                if (i.columns) s += " " + names(*i.columns);
                s += " VALUES";
                for (const Row& r : i.rows) s += " " + list(r, literal_text);
                // Three outcomes: no target prints nothing, a target without assignments prints
                // NOTHING, and one with assignments prints them after SET.
                if (i.conflict_target) {
                    s += " CONFLICT " + names(*i.conflict_target);
                    if (!i.conflict_set) {
                        s += " NOTHING";
                    } else {
                        s += " SET " + list(*i.conflict_set, [](const UpsertAssignment& a) {
                            // Anything that is not Excluded is taken as a Literal; std::get throws
                            // if a further kind turns up.
                            const auto* ex = std::get_if<UpsertValue::Excluded>(&a.value.node);
                            return a.column + "=" +
                                   (ex ? "Excluded(" + ex->column + ")"
                                       : literal_text(std::get<UpsertValue::Literal>(a.value.node).value));
                        });
                    }
                }
                return s;
            },
            [](const Statement::Select& s) { return ast_text(s.query); },
            [](const Statement::Update& u) {
                std::string s = "Update " + u.table + " SET " + list(u.assignments, [](const Assignment& a) {
                                    return a.column + "=" + literal_text(a.value);
                                });
                if (u.where) s += " WHERE " + ast_text(*u.where);
                return s;
            },
            [](const Statement::Delete& d) {
                std::string s = "Delete " + d.table;
                // A missing condition leaves the line at the table name, so a delete of all rows
                // can be told apart.
                if (d.where) s += " WHERE " + ast_text(*d.where);
                return s;
            },
            [](const Statement::AlterTable& a) {
                std::string s = "Alter " + a.table + " ";
                return s + std::visit(overloaded{
                                          [](const AlterAction::AddColumn& x) { return "Add(" + coldef(x.column) + ")"; },
                                          [](const AlterAction::DropColumn& x) { return "Drop(" + x.column + ")"; },
                                          [](const AlterAction::ModifyColumn& x) {
                                              return "Modify(" + coldef(x.column) + ")";
                                          },
                                          [](const AlterAction::SetMergePolicy& x) {
                                              // The quotes keep a policy actually named None apart
                                              // from no policy at all.
                                              return "Policy(" + (x.policy ? "\"" + *x.policy + "\"" : "None") + ")";
                                          },
                                      },
                                      a.action.node);
            },
            [](const Statement::CreateIndex& c) {
                // The leading std::string is needed because two plain character pointers cannot be
                // added.
                return std::string("CreateIndex ") + (c.unique ? "UNIQUE " : "") + c.name + " ON " + c.table + " " +
                       names(c.columns);
            },
            [](const Statement::DropIndex& d) { return "DropIndex " + d.name; },
            [](const Statement::DropTable& d) { return "DropTable " + d.name; },
            [](const Statement::Truncate& t) { return "Truncate " + t.name; },
            [](const Statement::Begin&) { return std::string("Begin"); },
            [](const Statement::Commit&) { return std::string("Commit"); },
            [](const Statement::Rollback&) { return std::string("Rollback"); },
            [](const Statement::Explain& e) { return "Explain " + ast_text(e.query); },
        },
        st.node);
}

}  // namespace quorlix::testing
