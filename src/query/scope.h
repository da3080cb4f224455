// Layer query: SELECT planning and execution over the tables of a `Database`. May use value/,
// storage/, engine/ and parser/; never executor/ or shadow/.
//
// Table scopes: where each bound table of a query sits in the flat joined row (the FROM row,
// then each JOIN's row in order, with an outer query's row in front for a correlated
// subquery), and the resolution of column names to positions in that row. Every name
// comparison is an exact byte comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "parser/ast.h"
#include "value/types.h"

namespace quorlix {

// One bound table: an owned copy of its columns and its first position in the flat row.
struct TableScope {
    std::string name;  // as written in FROM or JOIN
    std::vector<Column> columns;
    std::optional<std::string> alias;
    std::uint64_t offset = 0;
};

using ScopeList = std::vector<TableScope>;

// One resolved ORDER BY term: a position in the row being sorted.
struct OrderKey {
    std::uint64_t position = 0;
    bool ascending = true;
};

// The columns of a table, from memory or else from the catalog (which may create an in-memory
// database's temporary page file). Execution "table '{}' not found".
Result<std::vector<Column>> table_columns(Database& db, std::string_view table);

// The scopes of a SELECT for callers that must not fail: tables found neither in memory nor in
// an existing catalog are skipped. Never creates storage.
ScopeList select_table_scopes(Database& db, const TableRef& from, const std::vector<JoinClause>& joins);
// Whether a column of those tables is hashed (has a salt), without building the scopes.
bool any_hashed_column(const Database& db, const TableRef& from, const std::vector<JoinClause>& joins);

// The position of a column in the flat row. Execution errors: "table or alias '{}' not found",
// "column '{}' not found in table '{}'", "ambiguous column '{}' — qualify with table name or
// alias", "column '{}' not found".
Result<std::uint64_t> resolve_column(const ScopeList& scopes, const ColumnRef& ref);

// Checks that every column the condition names directly resolves (subqueries are not looked
// into); the first error in left-to-right order.
Result<void> validate_expr_columns(const Expr& expr, const ScopeList& scopes);

// The outer scopes unchanged, then the inner ones shifted by the outer row's width.
ScopeList scope_with_outer(const ScopeList& outer, const ScopeList& inner);

// ORDER BY terms against scopes the caller has already resolved them against; a term that no
// longer resolves returns `resolve_column`'s error rather than aborting.
Result<std::vector<OrderKey>> order_keys(const std::vector<OrderByItem>& terms, const ScopeList& scopes);

}  // namespace quorlix
