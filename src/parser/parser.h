// The statement parser: one SQL text into one Statement, or a Parse error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/ast.h"
#include "parser/lexer.h"
#include "value/types.h"

namespace quorlix {

// The nesting budget of one statement: each parenthesis and each NOT of a condition takes one
// level of it, each subquery `kSubqueryNesting` levels, and a statement that needs more is
// refused with "statement nested too deeply (more than 256 levels)".
inline constexpr int kMaxNesting = 256;
// Parentheses and NOT cost no stack anywhere: every walk over a condition is iterative. A
// subquery is a recursion in the parser, in copying and freeing the tree, in binding parameters
// and above all in running the query, about 13 KiB of stack per level in a sanitizer build.
// With a level of the budget standing for 1 KiB of a 256 KiB thread stack, a subquery is
// budgeted at 20: the deepest statement accepted (12 subqueries) runs on such a stack with a
// quarter of it to spare for the frames around the statement.
inline constexpr int kSubqueryNesting = 20;

struct ColumnOptions {
    std::optional<ColumnDefault> default_;
    bool nullable = true;
    bool hash = false;
};

// A cursor over one text's tokens. Recognised string payloads are moved out of the token
// array as they are consumed, so the array must not be read again afterwards.
class Parser {
public:
    Parser(std::vector<Token>& tokens, bool allow_placeholders) noexcept
        : tokens_(tokens), allow_placeholders_(allow_placeholders) {}

    // The whole statement, then the end rule: one optional `;`, then the end of the text.
    // Anything else after the statement fails with "unexpected token: {}".
    Result<Statement> parse_statement();

    // Cursor primitives. Reading at or past the end yields Eof.
    const Token& peek(std::size_t ahead = 0) const noexcept;
    bool peek_is(TokenKind k, std::size_t ahead = 0) const noexcept { return peek(ahead).kind == k; }
    const Token& next_token() noexcept;
    Result<void> expect(TokenKind k);
    Result<std::string> expect_identifier();
    std::size_t pos() const noexcept { return pos_; }

    Result<Value> parse_literal();
    Result<DataType> parse_data_type();
    Result<ColumnOptions> parse_column_options();
    Result<ColumnDef> parse_column_def();

    // SELECT and conditions.
    Result<SelectQuery> parse_select();  // after the SELECT keyword
    Result<SelectQuery> parse_subquery();
    Result<Expr> parse_or();
    Result<Expr> parse_and();
    Result<Expr> parse_not();
    Result<Expr> parse_predicate();
    Result<ColumnRef> parse_column_ref();
    Result<TableRef> parse_table_ref();
    Result<WindowSpec> parse_window();
    Result<FrameBound> parse_frame_bound();

private:
    Token& next_mut() noexcept;
    // Past BEGIN, COMMIT or ROLLBACK and an optional TRANSACTION or WORK after it.
    void skip_transaction_word() noexcept;
    Result<void> enter_nesting(int cost);
    void leave_nesting(int cost) noexcept { depth_ -= cost; }

    Result<Statement> parse_insert();
    Result<Statement> parse_update();
    Result<Statement> parse_delete();
    Result<Statement> parse_create();
    Result<Statement> parse_alter();
    Result<Statement> parse_drop();
    Result<std::vector<std::string>> parse_name_list();  // name {, name} )
    Result<std::optional<std::string>> parse_merge_policy();
    Result<std::vector<OrderByItem>> parse_order_terms();

    // Where a condition starts: `parse_or`, `parse_and`, `parse_not` or `parse_predicate`.
    // Inside parentheses the full OR grammar applies again.
    enum class ConditionLevel : std::uint8_t { Or, And, Not, Predicate };
    struct ConditionState;  // the parentheses open in the condition being read

    bool take(TokenKind k) noexcept {
        if (!peek_is(k)) return false;
        ++pos_;
        return true;
    }

    // The recursive core of queries and conditions (see select_parser.cpp).
    Result<void> select_into(SelectQuery& q);
    Result<void> condition_into(Expr& out, ConditionLevel level);
    Result<void> leaf_predicate_into(Expr& out);
    Result<void> subquery_into(Box<SelectQuery>& slot);

    // The parts of it that do not recurse. A `...head` reads one select item or predicate and,
    // when it holds a subquery, returns the empty slot the subquery is to be read into.
    bool select_list_start(SelectQuery& q);
    Result<Box<SelectQuery>*> select_item_head(SelectItem& item);
    Result<void> function_item_into(SelectItem& item);
    Result<void> from_into(SelectQuery& q);
    Result<JoinClause*> join_head(SelectQuery& q);
    Result<void> select_tail_into(SelectQuery& q);
    Result<void> open_subquery();
    Result<bool> open_operand(ConditionState& state);
    Result<bool> close_operand(ConditionState& state, Expr& operand, bool negated);
    void wrap_not(Expr& e);
    Result<Box<SelectQuery>*> leaf_predicate_head(Expr& out);
    Result<Box<SelectQuery>*> column_predicate_head(Expr& out);

    std::vector<Token>& tokens_;
    std::size_t pos_ = 0;
    bool allow_placeholders_ = false;
    int depth_ = 0;
};

// Tokenizes and parses one statement (placeholders not allowed). Re-entrant.
Result<Statement> parse(std::string_view text);

}  // namespace quorlix
