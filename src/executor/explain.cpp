/*
 * Turns a SELECT into the text lines of its plan. Scopes are built first, one per table with its
 * offset in the flat joined row, and every later check and column lookup relies on them. After the
 * checks the work splits: a query with joins goes to `join_lines`, a single-table query tries an
 * index access and falls back to a table scan. Both ways append to one vector of lines, which
 * becomes the result rows only when everything has succeeded.
 */
#include "executor/explain.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>
#include <vector>

#include "executor/select_stmt.h"
#include "query/access_path.h"
#include "query/explain_text.h"
#include "query/join.h"
#include "query/predicate.h"
#include "query/row_cache.h"
#include "query/scope.h"
#include "query/select_plan.h"

namespace quorlix {

namespace {

std::string_view kind_name(JoinKind kind) {
    switch (kind) {
        case JoinKind::Inner: return "Inner";
        case JoinKind::Left: return "Left";
        case JoinKind::Right: return "Right";
    }
    return "Inner";
}

// Only a `Plain` plan can carry windows; for the other kinds `get_if` gives null and the answer is
// false.
bool has_windows(const SelectPlan& plan) {
    const auto* plain = std::get_if<SelectPlan::Plain>(&plan.node);
    return plain && !plain->windows.empty();
}

// The name of the column at a position of the flat row the scopes describe.
const std::string& column_at(const ScopeList& scopes, std::uint64_t position) {
    // Each scope covers the positions from its offset up to offset plus width, the end excluded.
    // With tables of 3 and 2 columns at offsets 0 and 3, position 4 is column 1 of the second
    // table.
    for (const TableScope& s : scopes) {
        if (position >= s.offset && position < s.offset + s.columns.size()) {
            return s.columns[position - s.offset].name;
        }
    }
    // Static, because the function returns a reference that must outlive the call.
    static const std::string none;
    return none;
}

// Expects `scopes[0]` to be the FROM table and `scopes[i + 1]` the table of join `i`. On an error
// `lines` may already hold part of the plan, which the caller discards.
Result<void> join_lines(Database& db, const SelectQuery& query, const std::optional<Expr>& where,
                        const ScopeList& scopes, bool aggregate, std::vector<std::string>& lines) {
    auto left_rows = materialize_table(db, query.from.name);
    if (!left_rows) return std::unexpected(left_rows.error());

    // Decides the one place where the WHERE is reported: above the scan of the FROM table when
    // pushed down, otherwise in the stages after the joins.
    bool pushed = false;
    if (where) {
        auto push = can_push_down_filter(*where, scopes, scopes[0].columns.size(), query.joins);
        if (!push) return std::unexpected(push.error());
        pushed = *push;
    }
    if (pushed) lines.push_back(fmt::format("Filter({} pushdown)", query.from.name));
    lines.push_back(fmt::format("TableScan({})", query.from.name));

    // Width of the joined row to the left of the current join. With tables of 3, 2 and 4 columns
    // it is 3 for the first join and 5 for the second.
    std::uint64_t left_width = scopes[0].columns.size();
    for (std::size_t i = 0; i < query.joins.size(); ++i) {
        const JoinClause& join = query.joins[i];
        auto right_rows = materialize_table(db, join.table.name);
        if (!right_rows) return std::unexpected(right_rows.error());
        // The FROM table and the joined tables up to this one, `i + 2` scopes in all, so an ON
        // cannot name a table joined later.
        const ScopeList visible(scopes.begin(), scopes.begin() + static_cast<std::ptrdiff_t>(i + 2));
        auto on = compile_predicate(join.on, visible);
        if (!on) return std::unexpected(on.error());

        // `force_nested_join` discards the keys before they are looked for, so every join is then
        // printed as a nested loop, as is one whose ON yields no keys.
        const auto keys = db.force_nested_join ? std::nullopt : equi_join_keys(**on, left_width);
        if (!keys) {
            lines.push_back(fmt::format("NestedLoopJoin(kind={})", kind_name(join.kind)));
        } else {
            const auto& [left_keys, right_keys] = *keys;
            bool written = false;
            // The index operators are considered for a single key pair only. The two sides count
            // differently: a right key is a position within the right table, a left key a position
            // in the flat row, hence `column_at`.
            if (left_keys.size() == 1) {
                const std::string& right_col = scopes[i + 1].columns[right_keys[0]].name;
                const std::string& left_col = column_at(scopes, left_keys[0]);
                // A merge needs an index on both inputs. Only at the first join is the left input
                // the FROM table itself; later it is the result of earlier joins, which has no
                // index.
                if (i == 0 && join.kind == JoinKind::Inner && has_index_on(db, query.from.name, left_col) &&
                    has_index_on(db, join.table.name, right_col)) {
                    lines.push_back(fmt::format("MergeJoin(left={}, right={}, keys=[{}={}])", query.from.name,
                                                join.table.name, left_col, right_col));
                    written = true;
                } else if (join.kind != JoinKind::Right && has_index_on(db, join.table.name, right_col)) {
                    // A RIGHT join is kept out because it must also return right rows without a
                    // match, which probing from the left does not find.
                    lines.push_back(
                        fmt::format("IndexNestedLoopJoin(probe=left, index_table={}, index_col={}, keys=[{}={}])",
                                    join.table.name, right_col, left_col, right_col));
                    written = true;
                }
            }
            if (!written) {
                // Builds on the left table if it is strictly smaller: 10 rows against 1000 gives
                // `build=left`, equal sizes keep `build=right`. The count is that of the whole
                // FROM table, so it does not describe the left input after a pushed filter or an
                // earlier join.
                const bool swapped = i == 0 && join.kind == JoinKind::Inner && !pushed &&
                                     (*left_rows)->size() < (*right_rows)->size();
                lines.push_back(fmt::format("HashJoin(build={}, probe={}, kind={}, keys=[{}])",
                                            swapped ? "left" : "right", swapped ? "right" : "left",
                                            kind_name(join.kind), fmt::join(left_keys, ", ")));
            }
        }
        left_width += scopes[i + 1].columns.size();
    }
    explain_pipeline_tail(lines, where.has_value() && !pushed, query.order_by.has_value(), query.limit, aggregate,
                          false);
    return {};
}

}  // namespace

Result<ExecResult> execute_explain(Database& db, const SelectQuery& query) {
    // When `hashed_where` gives a condition, it replaces the query's own for all that follows.
    // `where` is a reference to one of the two, so `rewritten` has to stay alive to the end.
    std::optional<Expr> rewritten = hashed_where(db, query);
    const std::optional<Expr>& where = rewritten ? rewritten : query.where;

    ScopeList scopes;
    std::uint64_t offset = 0;
    auto add_scope = [&](const TableRef& ref) -> Result<void> {
        auto columns = table_columns(db, ref.name);
        if (!columns) return std::unexpected(columns.error());
        // Read before the columns are moved into the scope. Widths 3, 2 and 4 give offsets 0, 3
        // and 5.
        const std::uint64_t width = columns->size();
        scopes.push_back(TableScope{ref.name, std::move(*columns), ref.alias, offset});
        offset += width;
        return {};
    };
    if (auto r = add_scope(query.from); !r) return std::unexpected(r.error());
    for (const JoinClause& join : query.joins) {
        if (auto r = add_scope(join.table); !r) return std::unexpected(r.error());
    }
    for (std::size_t i = 0; i < query.joins.size(); ++i) {
        const ScopeList visible(scopes.begin(), scopes.begin() + static_cast<std::ptrdiff_t>(i + 2));
        if (auto r = validate_expr_columns(query.joins[i].on, visible); !r) return std::unexpected(r.error());
    }
    // The order of these steps decides which error a query with several mistakes reports: ON
    // columns, then aggregates, WHERE, GROUP BY and ORDER BY.
    auto plan = plan_aggregates(scopes, query.items, query.group_by);
    if (!plan) return std::unexpected(plan.error());
    const bool aggregate = plan->is_aggregate();
    if (where) {
        if (auto r = validate_expr_columns(*where, scopes); !r) return std::unexpected(r.error());
    }
    if (query.group_by) {
        for (const ColumnRef& c : *query.group_by) {
            if (auto r = resolve_column(scopes, c); !r) return std::unexpected(r.error());
        }
    }
    if (query.order_by) {
        if (auto r = check_order_by(*query.order_by, *plan, scopes, scopes); !r) return std::unexpected(r.error());
    }

    std::vector<std::string> lines;
    if (!query.joins.empty()) {
        if (auto r = join_lines(db, query, where, scopes, aggregate, lines); !r) return std::unexpected(r.error());
    } else {
        bool seek_written = false;
        // Grouped and aggregate queries skip the index access and are printed as a scan.
        if (!query.group_by && !aggregate) {
            // Window functions must see every row, so the driver plans them without the LIMIT,
            // and so does the plan it prints.
            const auto limit = has_windows(*plan) ? std::nullopt : query.limit;
            const TableDescription table{query.from, scopes[0].columns};
            if (auto access = plan_table_access(db.mem_indexes, query.from, 0, where, query.order_by, limit, table)) {
                auto rows = access->seek
                                ? composite_index_seek(db, query.from.name, access->seek->columns, access->seek->key,
                                                       access->row_budget)
                                : index_range_rows(db, query.from.name, access->range.column, access->range.lower,
                                                   access->range.upper, access->row_budget);
                // Two layers: the outer result carries an error and ends the EXPLAIN, an empty
                // inner one only leads to the scan below.
                if (!rows) return std::unexpected(rows.error());
                // A seek that cannot answer for the table as it is held now means the query
                // reads the table: print what runs.
                if (*rows) {
                    lines.push_back(explain_index_seek(query.from.name, *access));
                    // An ordered access passes neither a sort nor a LIMIT to the tail, only the
                    // ordered flag; otherwise ORDER BY and LIMIT are passed as the query has them.
                    explain_pipeline_tail(lines, false, query.order_by.has_value() && !access->ordered,
                                          access->ordered ? std::nullopt : query.limit, false, access->ordered);
                    seek_written = true;
                }
            }
        }
        // Also reached when an access was planned but could not answer, so exactly one source is
        // printed.
        if (!seek_written) {
            lines.push_back(fmt::format("TableScan({})", query.from.name));
            explain_pipeline_tail(lines, where.has_value(), query.order_by.has_value(), query.limit, aggregate, false);
        }
    }

    ExecResult::Rows out;
    out.columns = {"plan"};
    out.rows.reserve(lines.size());
    for (std::string& line : lines) out.rows.push_back(Row{Value::text(std::move(line))});
    return ExecResult{std::move(out)};
}

}  // namespace quorlix
