// The statement parser: one SQL text into one Statement, or a Parse error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/ast.h"
#include "parser/lexer.h"
#include "value/types.h"

namespace quorlix {

// Conditions, parentheses, subqueries and NOT may nest this deep and no deeper, which keeps
// the recursive descent well inside any thread's stack.
inline constexpr int kMaxNesting = 256;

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

    // The whole statement, then the end rule: one optional `;`, everything after it ignored.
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
    Result<void> enter_nesting();
    void leave_nesting() noexcept { --depth_; }

    Result<Statement> parse_insert();
    Result<Statement> parse_update();
    Result<Statement> parse_delete();
    Result<Statement> parse_create();
    Result<Statement> parse_alter();
    Result<Statement> parse_drop();
    Result<std::vector<std::string>> parse_name_list();  // name {, name} )
    Result<std::optional<std::string>> parse_merge_policy();
    Result<std::vector<OrderByItem>> parse_order_terms();

    // The recursive core of queries and conditions. Each fills a node in place and keeps
    // its own frame small (children are built on the heap, the bulky non-recursive parts
    // live in separate functions), so that the deepest accepted nesting needs little stack.
    Result<void> select_into(SelectQuery& q);
    Result<void> subquery_into(SelectQuery& q);
    Result<void> select_item_into(SelectItem& item);
    Result<void> function_item_into(SelectItem& item);
    Result<void> select_tail_into(SelectQuery& q);
    Result<void> or_into(Expr& out);
    Result<void> and_into(Expr& out);
    Result<void> not_into(Expr& out);
    Result<void> predicate_into(Expr& out);
    Result<void> column_predicate_into(Expr& out);
    Result<std::unique_ptr<SelectQuery>> boxed_subquery();

    std::vector<Token>& tokens_;
    std::size_t pos_ = 0;
    bool allow_placeholders_ = false;
    int depth_ = 0;
};

// Tokenizes and parses one statement (placeholders not allowed). Re-entrant.
Result<Statement> parse(std::string_view text);

}  // namespace quorlix
