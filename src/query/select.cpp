#include "query/select.h"

#include <algorithm>
#include <ranges>
#include <unordered_map>
#include <variant>

#include "engine/stored_scan.h"
#include "query/access_path.h"
#include "query/join.h"
#include "query/pipeline.h"
#include "query/row_cache.h"
#include "query/subquery.h"

namespace quorlix {

namespace {

const std::optional<Expr> kNoWhere;
const std::optional<std::vector<OrderByItem>> kNoOrderBy;

// The rows `run_select_with_subqueries` starts from: an operator chain, or a table's shared rows,
// which a dynamic WHERE tests in place so that only the rows it keeps are copied.
using RowsIn = std::variant<OperatorPtr, SharedRows>;

Result<SelectOutput> run_with_subqueries(Database& db, RowsIn source, const ScopeList& scopes,
                                         const std::optional<Expr>& where,
                                         const std::optional<std::vector<OrderByItem>>& order_by,
                                         std::optional<std::uint64_t> limit, SelectPlan plan,
                                         const std::optional<OuterContext>& outer, const SortSpill& spill);

ScopeList checking_scopes(const ScopeList& scopes, const std::optional<OuterContext>& outer) {
    return outer ? scope_with_outer(*outer->scopes, scopes) : scopes;
}

std::uint64_t scopes_width(const ScopeList& scopes) {
    std::uint64_t w = 0;
    for (const auto& s : scopes) w = std::max<std::uint64_t>(w, s.offset + s.columns.size());
    return w;
}

// Whether a column the WHERE names directly binds to the outer row. A correlated query then
// reads its table whole and evaluates the WHERE with the outer row in front: an index seek would
// bind the same name to the query's own table, and the answer must not depend on an index.
bool where_reaches_outer(const Expr& where, const ScopeList& scopes, const OuterContext& outer) {
    const ScopeList combined = scope_with_outer(*outer.scopes, scopes);
    const std::uint64_t outer_width = scopes_width(*outer.scopes);
    auto outer_or_unknown = [&](const ColumnRef& c) {
        auto p = resolve_column(combined, c);
        return !p || *p < outer_width;
    };
    std::vector<const Expr*> stack{&where};
    while (!stack.empty()) {
        const Expr* e = stack.back();
        stack.pop_back();
        bool hit = std::visit(
            [&](const auto& n) {
                using N = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<N, Expr::Compare>) {
                    if (outer_or_unknown(n.left)) return true;
                    const auto* c = std::get_if<Operand::Column>(&n.right.node);
                    return c && outer_or_unknown(c->column);
                } else if constexpr (std::is_same_v<N, Expr::IsNull> || std::is_same_v<N, Expr::IsNotNull> ||
                                     std::is_same_v<N, Expr::InSubquery>) {
                    return outer_or_unknown(n.column);
                } else if constexpr (std::is_same_v<N, Expr::And> || std::is_same_v<N, Expr::Or>) {
                    stack.push_back(n.right.get());
                    stack.push_back(n.left.get());
                } else if constexpr (std::is_same_v<N, Expr::Not>) {
                    stack.push_back(n.inner.get());
                }
                return false;
            },
            e->node);
        if (hit) return true;
    }
    return false;
}

// The FROM rows of a statement's own single-table query: the table's rows in memory or in the
// row cache where they are, else a stream over its stored tree. Rows are decoded only as the
// chain pulls them and never gathered into the row cache: a filter keeps only what it passes, a
// sort spills, and a satisfied LIMIT stops reading pages. A whole table in memory takes several
// times its size in the file.
Result<RowsIn> from_rows(Database& db, std::string_view table) {
    if (SharedRows in_place = loaded_rows_in_place(db, table)) return RowsIn(std::move(in_place));
    if (auto it = db.row_cache.find(table); it != db.row_cache.end()) return RowsIn(it->second);
    auto walk = open_stored_walk(db, table);
    if (!walk) return fail(walk.error());
    return RowsIn(OperatorPtr(std::make_unique<StoredTableScan>(std::move(*walk))));
}

Result<RowsIn> subquery_from_rows(Database& db, std::string_view table) {
    auto rows = read_whole_table(db, table);
    if (!rows) return fail(rows.error());
    return RowsIn(std::move(*rows));
}

// One operator for JOIN i over the left side built so far (for JOIN 0, the FROM rows in place).
Result<OperatorPtr> plan_join(Database& db, std::size_t i, const JoinClause& join, const ScopeList& scopes,
                              JoinLeft left, const SharedRows& from_rows, bool where_pushed) {
    const ScopeList prefix(scopes.begin(), scopes.begin() + static_cast<std::ptrdiff_t>(i + 2));
    auto on = compile_predicate(join.on, prefix);
    if (!on) {
        // The joined table is read before its ON is looked at: a failed read is the error.
        if (auto right = read_whole_table(db, join.table.name); !right) return fail(right.error());
        return fail(on.error());
    }
    const TableScope& right_scope = scopes[i + 1];
    const std::uint64_t left_width = right_scope.offset;
    const std::uint64_t right_width = right_scope.columns.size();

    auto keys = db.force_nested_join ? std::nullopt : equi_join_keys(**on, left_width);
    if (keys && keys->first.size() == 1 && i == 0 && join.kind == JoinKind::Inner && left.in_place()) {
        const std::uint64_t l = keys->first[0];
        const std::uint64_t r = keys->second[0];
        const std::string& right_column = right_scope.columns[r].name;
        if (has_index_on(db, scopes[0].name, scopes[0].columns[l].name) &&
            has_index_on(db, join.table.name, right_column)) {
            // The FROM rows are put in key order by their positions, never copied or moved.
            auto left_order = merge_order(*left.in_place(), l, left.filter());
            // A small left side over a stored table: only the right rows its keys find are read.
            auto stored = merge_rows_through_stored_index(db, join.table.name, right_column, *left.in_place(),
                                                          left_order, l);
            if (!stored) return fail(stored.error());
            if (*stored) {
                std::vector<std::uint64_t> right_order((**stored)->size());
                for (std::uint64_t j = 0; j < right_order.size(); ++j) right_order[j] = j;
                return OperatorPtr(std::make_unique<MergeJoin>(left.in_place(), std::move(left_order),
                                                               std::move(**stored), std::move(right_order), l, r));
            }
            auto right = read_whole_table(db, join.table.name);
            if (!right) return fail(right.error());
            auto through_index = merge_order_through_index(db, join.table.name, right_column, **right,
                                                           *left.in_place(), left_order, l);
            auto right_order = through_index ? std::move(*through_index) : merge_order(**right, r);
            return OperatorPtr(std::make_unique<MergeJoin>(left.in_place(), std::move(left_order),
                                                           std::move(*right), std::move(right_order), l, r));
        }
    }
    auto right = read_whole_table(db, join.table.name);
    if (!right) return fail(right.error());
    if (!keys) {
        return OperatorPtr(std::make_unique<NestedLoopJoin>(std::move(left), std::move(*right), std::move(*on),
                                                            join.kind, left_width, right_width));
    }
    auto& [left_keys, right_keys] = *keys;
    if (left_keys.size() == 1) {
        const std::uint64_t l = left_keys[0];
        const std::uint64_t r = right_keys[0];
        const std::string& right_column = right_scope.columns[r].name;
        if (join.kind != JoinKind::Right && has_index_on(db, join.table.name, right_column)) {
            auto index = build_key_index(**right, r);
            return OperatorPtr(std::make_unique<IndexNestedLoopJoin>(std::move(left), std::move(index),
                                                                     std::move(*right), l, join.kind, right_width));
        }
    }
    if (join.kind == JoinKind::Right) {
        return OperatorPtr(HashJoin::right_arrangement(std::move(left), std::move(*right), std::move(left_keys),
                                                       std::move(right_keys), left_width, right_width));
    }
    if (i == 0 && join.kind == JoinKind::Inner && !where_pushed && from_rows->size() < (*right)->size()) {
        return OperatorPtr(HashJoin::swapped_arrangement(from_rows, std::move(*right), std::move(left_keys),
                                                         std::move(right_keys), left_width, right_width));
    }
    return OperatorPtr(HashJoin::default_arrangement(std::move(left), std::move(*right), std::move(left_keys),
                                                     std::move(right_keys), join.kind, left_width, right_width));
}

Result<SelectOutput> run_join_path(Database& db, const TableRef& from, const std::vector<JoinClause>& joins,
                                   const ScopeList& scopes, const std::optional<Expr>& where,
                                   const std::optional<std::vector<OrderByItem>>& order_by,
                                   std::optional<std::uint64_t> limit, SelectPlan plan,
                                   const std::optional<OuterContext>& outer, const SortSpill& spill) {
    auto from_rows = read_whole_table(db, from.name);
    if (!from_rows) return fail(from_rows.error());
    const std::optional<Expr>* remaining = &where;
    CompiledPredicatePtr pushed;
    if (where) {
        // A correlated query binds its WHERE with the outer scopes in front; a WHERE that reaches
        // the outer row is evaluated row by row after the joins, never compiled against the
        // query's own tables (which could bind the same qualified name to another table).
        auto push = outer && where_reaches_outer(*where, scopes, *outer)
                        ? Result<bool>(false)
                        : can_push_down_filter(*where, scopes, scopes[0].columns.size(), joins, outer.has_value());
        if (!push) return fail(push.error());
        if (*push) {
            auto pred = compile_predicate(*where, scopes);
            if (!pred) return fail(pred.error());
            pushed = std::move(*pred);
            remaining = &kNoWhere;
        }
    }
    const bool was_pushed = pushed != nullptr;
    OperatorPtr chain;
    for (std::size_t i = 0; i < joins.size(); ++i) {
        JoinLeft left = i == 0 ? JoinLeft(*from_rows, std::move(pushed)) : JoinLeft(std::move(chain));
        auto next = plan_join(db, i, joins[i], scopes, std::move(left), *from_rows, was_pushed);
        if (!next) return fail(next.error());
        chain = std::move(*next);
    }
    return run_select_with_subqueries(db, std::move(chain), scopes, *remaining, order_by, limit, std::move(plan),
                                      outer, spill);
}

// The rows at the positions, as the Project operator gives them; a projection that keeps
// every column in place keeps the rows.
std::vector<Row> project_rows(std::vector<Row> rows, const std::vector<std::uint64_t>& projection) {
    const bool whole = std::ranges::equal(projection, std::views::iota(std::uint64_t{0}, projection.size())) &&
                       std::ranges::all_of(rows, [&](const Row& r) { return r.size() == projection.size(); });
    if (whole) return rows;
    // A value moves out of its row only at the last entry that reads its position.
    std::vector<bool> last_use(projection.size());
    std::vector<bool> read_later(projection.empty() ? 0 : std::ranges::max(projection) + 1);
    for (std::size_t i = projection.size(); i-- > 0;) {
        last_use[i] = !read_later[projection[i]];
        read_later[projection[i]] = true;
    }
    std::vector<Row> out;
    out.reserve(rows.size());
    for (Row& r : rows) {
        Row& projected = out.emplace_back();
        projected.reserve(projection.size());
        for (std::size_t i = 0; i < projection.size(); ++i) {
            Value& v = r[projection[i]];
            if (last_use[i]) projected.push_back(std::move(v));
            else projected.push_back(v);
        }
    }
    return out;
}

// Index access for the single-table path: the seek's rows, or absent to read the table instead.
Result<std::optional<SelectOutput>> try_index_access(Database& db, const TableRef& from, const ScopeList& scopes,
                                                     const std::optional<Expr>& where,
                                                     const std::optional<std::vector<OrderByItem>>& order_by,
                                                     std::optional<std::uint64_t> limit, SelectPlan& plan,
                                                     const std::optional<OuterContext>& outer,
                                                     const SortSpill& spill) {
    auto& plain = std::get<SelectPlan::Plain>(plan.node);
    if (outer && where && where_reaches_outer(*where, scopes, *outer)) return std::optional<SelectOutput>{};
    // Window values are computed over every row the query selects: the index must not cut the
    // rows to the LIMIT before the windows have seen them.
    const auto plan_limit = plain.windows.empty() ? limit : std::nullopt;
    auto access = plan_table_access(db.mem_indexes, from, 0, where, order_by, plan_limit,
                                    TableDescription{from, scopes[0].columns});
    if (!access) return std::optional<SelectOutput>{};
    Result<SeekRows> rows = access->seek
                                ? composite_index_seek(db, from.name, access->seek->columns, access->seek->key,
                                                       access->row_budget)
                                : index_range_rows(db, from.name, access->range.column, access->range.lower,
                                                   access->range.upper, access->row_budget);
    if (!rows) return fail(rows.error());
    if (!*rows) return std::optional<SelectOutput>{};
    const bool ordered = access->ordered;
    // With nothing to sort and no cell filled later, the pipeline would only project the rows:
    // the seek already cut them to the LIMIT (its budget) in the order the pipeline keeps.
    if ((ordered || !order_by) && plain.subqueries.empty() && plain.windows.empty() &&
        std::ranges::find(plain.projection, PLACEHOLDER_POSITION) == plain.projection.end())
        return std::optional<SelectOutput>{
            SelectOutput{std::move(plain.names), project_rows(std::move(**rows), plain.projection)}};
    auto out = run_select_with_subqueries(db, rows_source(std::move(**rows)), scopes, kNoWhere,
                                          ordered ? kNoOrderBy : order_by, ordered ? std::nullopt : limit,
                                          std::move(plan), outer, spill);
    if (!out) return fail(out.error());
    return std::optional<SelectOutput>{std::move(*out)};
}

}  // namespace

Result<SelectOutput> execute_select(Database& db, const TableRef& from, const std::vector<JoinClause>& joins,
                                    const std::optional<std::vector<SelectItem>>& items,
                                    const std::optional<Expr>& where,
                                    const std::optional<std::vector<ColumnRef>>& group_by,
                                    const std::optional<std::vector<OrderByItem>>& order_by,
                                    std::optional<std::uint64_t> limit, std::optional<OuterContext> outer) {
    const SortSpill spill{db.sort_run_rows, db.temp_dir};

    ScopeList scopes;
    std::uint64_t offset = 0;
    auto bind = [&](const TableRef& t) -> Result<void> {
        auto cols = table_columns(db, t.name);
        if (!cols) return fail(cols.error());
        const std::uint64_t n = cols->size();
        scopes.push_back(TableScope{t.name, std::move(*cols), t.alias, offset});
        offset += n;
        return {};
    };
    if (auto r = bind(from); !r) return fail(r.error());
    for (const auto& j : joins) {
        if (auto r = bind(j.table); !r) return fail(r.error());
    }

    for (std::size_t i = 0; i < joins.size(); ++i) {
        const ScopeList prefix(scopes.begin(), scopes.begin() + static_cast<std::ptrdiff_t>(i + 2));
        if (auto r = validate_expr_columns(joins[i].on, checking_scopes(prefix, outer)); !r) return fail(r.error());
    }

    auto plan = plan_aggregates(scopes, items, group_by);
    if (!plan) return fail(plan.error());

    // Without an outer query the scopes are checked as they are: no copy of every column.
    std::optional<ScopeList> with_outer;
    if (outer) with_outer = checking_scopes(scopes, outer);
    const ScopeList& checked = with_outer ? *with_outer : scopes;
    if (where) {
        if (auto r = validate_expr_columns(*where, checked); !r) return fail(r.error());
    }
    if (group_by) {
        for (const auto& c : *group_by) {
            if (auto r = resolve_column(checked, c); !r) return fail(r.error());
        }
    }
    if (order_by) {
        if (auto r = check_order_by(*order_by, *plan, scopes, checked); !r) return fail(r.error());
    }

    if (!joins.empty()) {
        return run_join_path(db, from, joins, scopes, where, order_by, limit, std::move(*plan), outer, spill);
    }

    const auto* plain = std::get_if<SelectPlan::Plain>(&plan->node);
    if (!group_by && plain) {
        auto indexed = try_index_access(db, from, scopes, where, order_by, limit, *plan, outer, spill);
        if (!indexed) return fail(indexed.error());
        if (*indexed) return std::move(**indexed);
    }

    if ((where && expr_has_subquery(*where)) || outer ||
        (plain && (!plain->subqueries.empty() || !plain->windows.empty()))) {
        // A subquery may run once per outer row: it reads its table through the row cache. The
        // statement's own FROM table is read as it comes.
        auto rows = outer ? subquery_from_rows(db, from.name) : from_rows(db, from.name);
        if (!rows) return fail(rows.error());
        return run_with_subqueries(db, std::move(*rows), scopes, where, order_by, limit, std::move(*plan), outer,
                                   spill);
    }

    auto source = open_from_source(db, from.name);
    if (!source) return fail(source.error());
    auto out = build_select_pipeline(std::move(*source), scopes, where, order_by, limit, std::move(*plan),
                                     spill);
    if (!out) return fail(out.error());
    return SelectOutput{std::move(out->names), std::move(out->rows)};
}

Result<SelectOutput> run_select_with_subqueries(Database& db, OperatorPtr source, const ScopeList& scopes,
                                                const std::optional<Expr>& where,
                                                const std::optional<std::vector<OrderByItem>>& order_by,
                                                std::optional<std::uint64_t> limit, SelectPlan plan,
                                                std::optional<OuterContext> outer, const SortSpill& spill) {
    return run_with_subqueries(db, std::move(source), scopes, where, order_by, limit, std::move(plan), outer,
                               spill);
}

namespace {

Result<SelectOutput> run_with_subqueries(Database& db, RowsIn source, const ScopeList& scopes,
                                         const std::optional<Expr>& where,
                                         const std::optional<std::vector<OrderByItem>>& order_by,
                                         std::optional<std::uint64_t> limit, SelectPlan plan,
                                         const std::optional<OuterContext>& outer, const SortSpill& spill) {
    std::vector<ScalarSubqueryItem> subqueries;
    bool late_sort = false;
    if (const auto* plain = std::get_if<SelectPlan::Plain>(&plan.node)) {
        subqueries = plain->subqueries;
        late_sort = !plain->windows.empty();
    }
    std::vector<OrderKey> late_keys;
    if (late_sort && order_by) {
        auto keys = resolve_order_by(*order_by, plan, scopes);
        if (!keys) return fail(keys.error());
        late_keys = std::move(*keys);
    }

    // The statement's subquery answers: made by the outermost query, shared with every level.
    std::optional<SubqueryCache> own_cache;
    SubqueryCache& cache = outer && outer->subqueries ? *outer->subqueries : own_cache.emplace(db);

    const std::optional<Expr>* pipeline_where = &where;
    OperatorPtr input;
    if (where && (outer || expr_has_subquery(*where))) {
        const ScopeList combined = checking_scopes(scopes, outer);
        DynamicPredicate pred(db, combined, *where, &cache);
        const std::span<const Value> outer_row = outer ? std::span<const Value>(*outer->row) : std::span<const Value>{};
        std::vector<Row> rows;
        if (auto* shared = std::get_if<SharedRows>(&source)) {
            // The shared rows are tested in place: only the rows kept are copied.
            for (const Row& row : **shared) {
                auto t = pred.eval(outer_row, row);
                if (!t) return fail(t.error());
                if (*t == true) rows.push_back(row);
            }
        } else {
            // Tested as they come: a stream over a stored table is never held whole.
            Operator& in = *std::get<OperatorPtr>(source);
            for (;;) {
                auto pulled = in.next();
                if (!pulled) return fail(pulled.error());
                if (!*pulled) break;
                auto t = pred.eval(outer_row, **pulled);
                if (!t) return fail(t.error());
                if (*t == true) rows.push_back(std::move(**pulled));
            }
        }
        input = rows_source(std::move(rows));
        pipeline_where = &kNoWhere;
    } else if (auto* shared = std::get_if<SharedRows>(&source)) {
        input = std::make_unique<SharedRowsScan>(std::move(*shared));
    } else {
        input = std::move(std::get<OperatorPtr>(source));
    }

    auto out = build_select_pipeline(std::move(input), scopes, *pipeline_where, late_sort ? kNoOrderBy : order_by,
                                     late_sort ? std::nullopt : limit, std::move(plan), spill);
    if (!out) return fail(out.error());

    if (out->source_rows && !subqueries.empty()) {
        const std::size_t n = std::min(out->rows.size(), out->source_rows->size());
        Value scratch;
        for (std::size_t i = 0; i < n; ++i) {
            for (const auto& item : subqueries) {
                // A select-list subquery sees this query's own row only, never the levels around it.
                auto v = cache.scalar(item.query, scopes, SubqueryRow{{}, &(*out->source_rows)[i]}, scratch);
                if (!v) return fail(v.error());
                out->rows[i][item.output_position] = *v == &scratch ? std::move(scratch) : **v;
            }
        }
    }

    if (late_sort) {
        if (!late_keys.empty()) {
            std::stable_sort(out->rows.begin(), out->rows.end(), [&](const Row& a, const Row& b) {
                for (const auto& k : late_keys) {
                    const auto o = sql_compare(a[k.position], b[k.position]);
                    if (o == 0) continue;
                    return k.ascending ? o < 0 : o > 0;
                }
                return false;
            });
        }
        if (limit && out->rows.size() > *limit) out->rows.resize(static_cast<std::size_t>(*limit));
    }
    return SelectOutput{std::move(out->names), std::move(out->rows)};
}

}  // namespace

Result<OperatorPtr> open_from_source(Database& db, std::string_view table) {
    auto rows = from_rows(db, table);
    if (!rows) return fail(rows.error());
    if (auto* shared = std::get_if<SharedRows>(&*rows)) {
        return OperatorPtr(std::make_unique<SharedRowsScan>(std::move(*shared)));
    }
    return std::move(std::get<OperatorPtr>(*rows));
}

OperatorPtr rows_source(std::vector<Row> rows) {
    return std::make_unique<FnSource>(row_list_producer(std::move(rows)));
}

void distinct_rows(std::vector<Row>& rows, std::optional<std::uint64_t> limit) {
    // Kept rows are compacted to the front; the map goes from a row's hash to the positions of
    // the kept rows with that hash, so no row is copied to remember it.
    std::unordered_multimap<std::size_t, std::size_t> seen;
    const ValueHash hash;
    const ValueEq eq;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (limit && kept >= *limit) break;
        const std::size_t h = hash(rows[i]);
        auto [b, e] = seen.equal_range(h);
        bool duplicate = false;
        for (auto it = b; it != e; ++it) {
            if (eq(rows[it->second], rows[i])) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        if (kept != i) rows[kept] = std::move(rows[i]);
        seen.emplace(h, kept);
        ++kept;
    }
    rows.resize(kept);
}

ExecResult apply_distinct(ExecResult result, std::optional<std::uint64_t> limit) {
    if (auto* rows = result.get_if<ExecResult::Rows>()) distinct_rows(rows->rows, limit);
    return result;
}

}  // namespace quorlix
