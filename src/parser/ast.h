// Layer parser: lexer, syntax tree, parser and prepared statements. May use value/ only.
//
// The statement syntax tree: plain data that the parser builds and every later stage reads.
// Every node owns its children; copying a node copies the whole subtree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "value/types.h"

namespace quorlix {

// A `?` of a prepared statement stands in the tree as a Text value of exactly these three
// bytes. No SQL text can produce it, because text crossing the C interface ends at its
// first NUL.
inline constexpr std::string_view kPlaceholderText{"\0?\0", 3};
inline Value placeholder_value() { return Value::text(std::string(kPlaceholderText)); }
inline bool is_placeholder(const Value& v) noexcept {
    return v.kind() == Value::Kind::Text && v.as_text() == kPlaceholderText;
}

// An owning pointer with value semantics: copying it copies the pointee.
template <class T>
class Box {
public:
    Box() = default;
    explicit Box(std::unique_ptr<T> p) noexcept : p_(std::move(p)) {}
    explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() const noexcept { return *p_; }
    T* operator->() const noexcept { return p_.get(); }
    T* get() const noexcept { return p_.get(); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    std::unique_ptr<T> release_owned() noexcept { return std::move(p_); }

private:
    std::unique_ptr<T> p_;
};

struct SelectQuery;

struct ColumnRef {
    std::string column;
    std::optional<std::string> table;  // the qualifier before the dot: a table name or alias

    static ColumnRef unqualified(std::string column) { return ColumnRef{std::move(column), std::nullopt}; }
    static ColumnRef qualified(std::string table, std::string column) {
        return ColumnRef{std::move(column), std::move(table)};
    }
    bool operator==(const ColumnRef&) const = default;
};

struct TableRef {
    std::string name;
    std::optional<std::string> alias;
    bool operator==(const TableRef&) const = default;
};

enum class CompareOp : std::uint8_t { Eq, NotEq, Lt, Gt, LtEq, GtEq };
enum class JoinKind : std::uint8_t { Inner, Left, Right };
enum class AggregateFunction : std::uint8_t { Count, Sum, Min, Max, Avg };

// Bare variant names: "Inner", "Count", ...
std::string_view join_kind_name(JoinKind k) noexcept;
std::string_view aggregate_function_name(AggregateFunction f) noexcept;

struct OrderByItem {
    ColumnRef column;
    bool descending = false;
    bool operator==(const OrderByItem&) const = default;
};

struct FrameBound {
    enum class Kind : std::uint8_t { UnboundedPreceding, UnboundedFollowing, Preceding, Following, CurrentRow };
    Kind kind = Kind::CurrentRow;
    std::uint64_t rows = 0;  // only for Preceding and Following
    bool operator==(const FrameBound&) const = default;
};

struct WindowFrame {
    FrameBound start;
    FrameBound end;
    bool operator==(const WindowFrame&) const = default;
};

struct WindowSpec {
    std::vector<ColumnRef> partition_by;  // empty: one partition
    std::vector<OrderByItem> order_by;    // empty: no window order
    std::optional<WindowFrame> frame;     // absent unless ROWS was written
    bool operator==(const WindowSpec&) const = default;
};

struct WindowFunction {
    enum class Kind : std::uint8_t { RowNumber, Rank, Sum };
    Kind kind = Kind::RowNumber;
    ColumnRef column;  // the summed column, only for Sum
    bool operator==(const WindowFunction&) const = default;
};

// The right side of a comparison.
struct Operand {
    struct Literal {
        Value value;  // or the placeholder value
    };
    struct Column {
        ColumnRef column;
    };
    struct Subquery {
        Box<SelectQuery> query;
    };
    std::variant<Literal, Column, Subquery> node;
};

// Nested node structs carry no default member initialisers (they would keep the
// enclosing variants from being default-constructible); value-initialise them with {}.

// A condition. AND and OR chains can be very long (left-deep, one node per term), so
// copying and destroying an Expr walk the chain with an explicit stack instead of recursion.
struct Expr {
    struct Compare {
        ColumnRef left;
        CompareOp op;
        Operand right;
    };
    struct IsNull {
        ColumnRef column;
    };
    struct IsNotNull {
        ColumnRef column;
    };
    struct Exists {
        Box<SelectQuery> query;
    };
    struct InSubquery {
        ColumnRef column;
        Box<SelectQuery> query;
    };
    struct And {
        Box<Expr> left;
        Box<Expr> right;
    };
    struct Or {
        Box<Expr> left;
        Box<Expr> right;
    };
    struct Not {
        Box<Expr> inner;
    };
    using Node = std::variant<Compare, IsNull, IsNotNull, Exists, InSubquery, And, Or, Not>;

    Node node;

    Expr();  // an empty `Compare`
    template <class N>
        requires std::is_constructible_v<Node, N&&> && (!std::is_same_v<std::remove_cvref_t<N>, Expr>)
    Expr(N&& n) : node(std::forward<N>(n)) {}
    Expr(const Expr& other);
    Expr(Expr&& other) noexcept;
    Expr& operator=(const Expr& other);
    Expr& operator=(Expr&& other) noexcept;
    ~Expr();

    static Expr make_and(Expr l, Expr r);
    static Expr make_or(Expr l, Expr r);
    static Expr make_not(Expr e);
};

struct SelectItem {
    struct Column {
        ColumnRef column;
    };
    struct Aggregate {
        AggregateFunction function;
        std::optional<ColumnRef> argument;  // absent only for COUNT(*)
    };
    struct Subquery {
        Box<SelectQuery> query;
    };
    struct Window {
        WindowFunction function;
        WindowSpec spec;
    };
    std::variant<Column, Aggregate, Subquery, Window> node;
};

struct JoinClause {
    TableRef table;
    Expr on;
    JoinKind kind = JoinKind::Inner;
};

struct SelectQuery {
    bool distinct = false;
    std::optional<std::vector<SelectItem>> items;  // absent for SELECT *
    TableRef from;
    std::vector<JoinClause> joins;
    std::optional<Expr> where;
    std::optional<std::vector<ColumnRef>> group_by;    // never an empty array
    std::optional<std::vector<OrderByItem>> order_by;  // never an empty array
    std::optional<std::uint64_t> limit;
};

struct ColumnDef {
    std::string name;
    DataType data_type;
    bool nullable = true;
    std::optional<ColumnDefault> default_;  // the last DEFAULT option written
    bool hash = false;
};

struct Assignment {
    std::string column;
    Value value;  // a literal or the placeholder value
};

struct UpsertValue {
    struct Literal {
        Value value;
    };
    struct Excluded {
        std::string column;
    };
    std::variant<Literal, Excluded> node;
};

struct UpsertAssignment {
    std::string column;
    UpsertValue value;
};

struct AlterAction {
    struct AddColumn {
        ColumnDef column;
    };
    struct DropColumn {
        std::string column;
    };
    struct ModifyColumn {
        ColumnDef column;
    };
    struct SetMergePolicy {
        std::optional<std::string> policy;  // lower-cased as written; absent for DEFAULT
    };
    std::variant<AddColumn, DropColumn, ModifyColumn, SetMergePolicy> node;
};

struct Statement {
    struct CreateTable {
        std::string name;
        std::vector<ColumnDef> columns;
    };
    struct Insert {
        std::string table;
        std::optional<std::vector<std::string>> columns;
        std::vector<Row> rows;
        std::optional<std::vector<std::string>> conflict_target;
        std::optional<std::vector<UpsertAssignment>> conflict_set;  // never without conflict_target
    };
    struct Select {
        SelectQuery query;
    };
    struct Update {
        std::string table;
        std::vector<Assignment> assignments;
        std::optional<Expr> where;
    };
    struct Delete {
        std::string table;
        std::optional<Expr> where;
    };
    struct AlterTable {
        std::string table;
        AlterAction action;
    };
    struct CreateIndex {
        std::string name;
        std::string table;
        std::vector<std::string> columns;
        bool unique;
    };
    struct DropIndex {
        std::string name;
    };
    struct DropTable {
        std::string name;
    };
    struct Truncate {
        std::string name;
    };
    struct Begin {};
    struct Commit {};
    struct Rollback {};
    struct Explain {
        SelectQuery query;
    };

    // The alternative's index is the statement's kind number.
    using Node = std::variant<CreateTable, Insert, Select, Update, Delete, AlterTable, CreateIndex, DropIndex,
                              DropTable, Truncate, Begin, Commit, Rollback, Explain>;
    Node node;

    std::size_t kind() const noexcept { return node.index(); }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&node);
    }
};

}  // namespace quorlix
