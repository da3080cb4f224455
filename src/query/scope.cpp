/*
 * Maps the column names of a query to positions in one flat row. A scope list gives each bound
 * table a starting offset, and a column's position is that offset plus its index within the table.
 * Validation and ORDER BY resolution both go through the same name lookup, so they accept the same
 * names and report the same errors. For a correlated subquery the outer and inner lists are first
 * merged into one, and lookups then run on the merged list.
 */
#include "query/scope.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorlix {

namespace {

// The columns of a table without creating storage: memory first, then an existing catalog.
const std::vector<Column>* find_columns(const Database& db, std::string_view table) {
    // The returned pointer borrows from the database, so callers copy the columns or finish
    // reading them before anything changes the tables or the catalog.
    if (auto it = db.tables.find(table); it != db.tables.end()) return &it->second.columns;
    if (db.storage) {
        if (auto it = db.storage->catalog.find(table); it != db.storage->catalog.end()) return &it->second.columns;
    }
    return nullptr;
}

std::uint64_t scopes_width(const ScopeList& scopes) noexcept {
    std::uint64_t width = 0;
    // Takes the furthest end of any scope, so the order of the list does not matter and an empty
    // list has width 0. Scopes at offset 0 with 3 columns and offset 3 with 2 columns give 5.
    for (const TableScope& s : scopes) width = std::max<std::uint64_t>(width, s.offset + s.columns.size());
    return width;
}

// First column named `name` in the scope, by table order.
std::optional<std::uint64_t> column_index(const TableScope& scope, std::string_view name) noexcept {
    for (std::uint64_t i = 0; i < scope.columns.size(); ++i) {
        if (scope.columns[i].name == name) return i;
    }
    return std::nullopt;
}

}  // namespace

Result<std::vector<Column>> table_columns(Database& db, std::string_view table) {
    if (auto it = db.tables.find(table); it != db.tables.end()) return it->second.columns;
    auto storage = db.storage_mut();
    if (!storage) return fail(std::move(storage.error()));
    if (auto it = (*storage)->catalog.find(table); it != (*storage)->catalog.end()) return it->second.columns;
    return fail(Error::execution(fmt::format("table '{}' not found", table)));
}

ScopeList select_table_scopes(Database& db, const TableRef& from, const std::vector<JoinClause>& joins) {
    ScopeList scopes;
    std::uint64_t offset = 0;
    auto bind = [&](const TableRef& ref) {
        const std::vector<Column>* columns = find_columns(db, ref.name);
        // A skipped table takes up no positions: the tables after it start where it would have
        // started.
        if (columns == nullptr) return;
        scopes.push_back(TableScope{ref.name, *columns, ref.alias, offset});
        offset += columns->size();
    };
    bind(from);
    for (const JoinClause& join : joins) bind(join.table);
    return scopes;
}

// A table that is not found counts as having no hashed column.
bool any_hashed_column(const Database& db, const TableRef& from, const std::vector<JoinClause>& joins) {
    auto hashed = [&](const TableRef& ref) {
        const std::vector<Column>* columns = find_columns(db, ref.name);
        return columns != nullptr &&
               std::ranges::any_of(*columns, [](const Column& c) { return c.salt.has_value(); });
    };
    return hashed(from) || std::ranges::any_of(joins, [&](const JoinClause& j) { return hashed(j.table); });
}

Result<std::uint64_t> resolve_column(const ScopeList& scopes, const ColumnRef& ref) {
    if (ref.table) {
        const std::string& qualifier = *ref.table;
        for (const TableScope& scope : scopes) {
            // An aliased table still answers to its own name, and the first matching scope
            // decides. With `t a JOIN t b`, `t.x` means the column of `a`. If that scope lacks the
            // column, the lookup fails there and tries no later scope.
            if ((scope.alias && *scope.alias == qualifier) || scope.name == qualifier) {
                if (auto i = column_index(scope, ref.column)) return scope.offset + *i;
                return fail(Error::execution(
                    fmt::format("column '{}' not found in table '{}'", ref.column, scope.name)));
            }
        }
        return fail(Error::execution(fmt::format("table or alias '{}' not found", qualifier)));
    }
    std::optional<std::uint64_t> found;
    for (const TableScope& scope : scopes) {
        auto i = column_index(scope, ref.column);
        if (!i) continue;
        // Ambiguity is judged between scopes only, so the search must go through the whole list
        // even after a match. In a merged list, a bare name found in both an outer and an inner
        // table is ambiguous too.
        if (found) {
            return fail(Error::execution(
                fmt::format("ambiguous column '{}' \xE2\x80\x94 qualify with table name or alias", ref.column)));
        }
        found = scope.offset + *i;
    }
    if (!found) return fail(Error::execution(fmt::format("column '{}' not found", ref.column)));
    return *found;
}

Result<void> validate_expr_columns(const Expr& expr, const ScopeList& scopes) {
    // AND/OR chains are as long as the query makes them: walk with an explicit stack, left
    // operands first so the first error is the leftmost one.
    std::vector<const Expr*> pending{&expr};
    while (!pending.empty()) {
        const Expr* e = pending.back();
        pending.pop_back();
        Result<void> checked = std::visit(
            [&](const auto& n) -> Result<void> {
                using N = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<N, Expr::Compare>) {
                    if (auto p = resolve_column(scopes, n.left); !p) return fail(std::move(p.error()));
                    if (const auto* col = std::get_if<Operand::Column>(&n.right.node)) {
                        if (auto p = resolve_column(scopes, col->column); !p) return fail(std::move(p.error()));
                    }
                } else if constexpr (std::is_same_v<N, Expr::IsNull> || std::is_same_v<N, Expr::IsNotNull>) {
                    if (auto p = resolve_column(scopes, n.column); !p) return fail(std::move(p.error()));
                } else if constexpr (std::is_same_v<N, Expr::And> || std::is_same_v<N, Expr::Or>) {
                    // The stack pops the last entry first, so the right operand goes in before the
                    // left.
                    pending.push_back(n.right.get());
                    pending.push_back(n.left.get());
                } else if constexpr (std::is_same_v<N, Expr::Not>) {
                    pending.push_back(n.inner.get());
                }
                // Exists and InSubquery bind their columns only when evaluated row by row.
                return {};
            },
            e->node);
        if (!checked) return checked;
    }
    return {};
}

ScopeList scope_with_outer(const ScopeList& outer, const ScopeList& inner) {
    const std::uint64_t width = scopes_width(outer);
    ScopeList out;
    out.reserve(outer.size() + inner.size());
    out.insert(out.end(), outer.begin(), outer.end());
    for (const TableScope& s : inner) {
        // The outer row fills positions 0 to width - 1. With an outer width of 4, inner offsets 0
        // and 2 become 4 and 6. Because outer scopes come first, a qualifier that matches both
        // levels binds to the outer table.
        out.push_back(s);
        out.back().offset += width;
    }
    return out;
}

Result<std::vector<OrderKey>> order_keys(const std::vector<OrderByItem>& terms, const ScopeList& scopes) {
    std::vector<OrderKey> keys;
    keys.reserve(terms.size());
    for (const OrderByItem& term : terms) {
        // A term the caller resolved against wider scopes (an outer query's) may not resolve
        // here: that is the statement's error, not the process's.
        auto p = resolve_column(scopes, term.column);
        if (!p) return fail(std::move(p.error()));
        // The parsed term stores descending and the key stores ascending, hence the negation.
        keys.push_back(OrderKey{*p, !term.descending});
    }
    return keys;
}

}  // namespace quorlix
