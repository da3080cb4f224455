/*
 * Changes rows of the in-memory table in three stages: resolve and compile all the statement
 * needs, choose the row positions, then visit them one by one. A visit moves the row's index
 * entries, swaps in the new values and records the change; the first refusal ends the loop.
 * `keep_partial_changes` then deals with the rows already done. It and `repair_rowids` also serve
 * the upsert.
 */
#include "executor/update.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "executor/hash_column.h"
#include "executor/insert.h"
#include "query/candidates.h"
#include "query/predicate.h"
#include "query/scope.h"

namespace quorlix {

namespace {

struct ResolvedSet {
    std::size_t position = 0;
    Value value;
};

// A column named twice gives two entries that are applied in list order, so the last one wins:
// `SET a = 1, a = 2` leaves 2.
Result<std::vector<ResolvedSet>> resolve_set_list(const Table& table, const std::vector<Assignment>& list) {
    std::vector<ResolvedSet> out;
    out.reserve(list.size());
    for (const Assignment& a : list) {
        auto it = std::find_if(table.columns.begin(), table.columns.end(),
                               [&](const Column& c) { return c.name == a.column; });
        if (it == table.columns.end())
            return fail(Error::execution(fmt::format("column '{}' not found in table '{}'", a.column, table.name)));
        if (it->data_type.kind == DataType::Kind::Pk)
            return fail(Error::execution(fmt::format("cannot update PK column '{}'", a.column)));
        // A HASH text is hashed here, once for the statement.
        auto value = coerce_to_column(a.value, *it);
        if (!value) return fail(std::move(value.error()));
        if (value->is_null() && !it->nullable)
            return fail(Error::execution(fmt::format("column '{}' does not accept NULL (NOT NULL)", it->name)));
        out.push_back(ResolvedSet{static_cast<std::size_t>(it - table.columns.begin()), std::move(*value)});
    }
    return out;
}

// Candidate positions, each at most once, in the order given (the first occurrence wins).
std::vector<std::size_t> once_each(std::vector<std::size_t> positions) {
    // Sorting a copy shows whether there are duplicates at all; without them the list goes back
    // untouched and no hash set is built. For {4, 1, 4} the copy is {1, 4, 4}, and the result is
    // {4, 1}.
    std::vector<std::size_t> sorted = positions;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return positions;
    std::unordered_set<std::size_t> seen;
    std::erase_if(positions, [&](std::size_t p) { return !seen.insert(p).second; });
    return positions;
}

}  // namespace

void repair_rowids(Table& table) {
    const std::size_t n = table.rows.size();
    if (table.rowids.size() == n) return;
    table.rowids.resize(n);
    // All ids are replaced, not just the missing ones. With 3 rows, one id and `next_rowid` 1, the
    // ids become 1, 2, 3 and `next_rowid` 4.
    for (std::size_t i = 0; i < n; ++i) table.rowids[i] = static_cast<std::int64_t>(i + 1);
    if (table.next_rowid <= n) table.next_rowid = n + 1;
}

Result<void> keep_partial_changes(Database& db, const std::string& table) {
    if (db.txn_snapshots) {
        db.txn_tables.insert(table);
        return {};
    }
    // For a detached database nothing is written here and success is returned.
    if (db.detached) return {};
    return db.flush_pending_changes(table);
}

Result<ExecResult> execute_update(Database& db, const Statement::Update& stmt) {
    auto t = db.tables.find(stmt.table);
    if (t == db.tables.end()) return fail(Error::execution(fmt::format("table '{}' not found", stmt.table)));
    Table& table = t->second;
    const ScopeList scopes = {TableScope{table.name, table.columns, std::nullopt, 0}};

    // A copy, because the rewrite below changes the expression and the statement is const.
    std::optional<Expr> where = stmt.where;
    if (where) {
        if (auto r = validate_expr_columns(*where, scopes); !r) return fail(std::move(r.error()));
        // Must come before both the compile step and the index lookup, which have to see the same
        // rewritten literals.
        rewrite_hashed_literals(*where, scopes);
    }
    auto set = resolve_set_list(table, stmt.assignments);
    if (!set) return fail(std::move(set.error()));
    CompiledPredicatePtr predicate;
    if (where) {
        auto compiled = compile_predicate(*where, scopes);
        if (!compiled) return fail(std::move(compiled.error()));
        predicate = std::move(*compiled);
    }

    const std::size_t n = table.rows.size();
    // Needed before the loop, as each visit reads `rowids[pos]`.
    repair_rowids(table);
    // No value here means a full scan, while an empty list means that no row is visited.
    std::optional<std::vector<std::size_t>> candidates;
    if (where) candidates = index_candidate_rows(db, stmt.table, where);
    // A position visited twice would be counted and recorded twice.
    if (candidates) *candidates = once_each(std::move(*candidates));

    std::vector<RowChange>* changes = nullptr;
    std::uint64_t count = 0;
    std::optional<Error> failure;
    auto visit = [&](std::size_t pos) -> bool {
        if (pos >= n) return true;
        Row& row = table.rows[pos];
        // Index candidates are tested against the whole WHERE too, not taken as matches.
        if (predicate && !eval_compiled_predicate(*predicate, row)) return true;
        Row updated = row;
        for (const ResolvedSet& s : *set)
            if (s.position < updated.size()) updated[s.position] = s.value;
        const std::int64_t rowid = table.rowids[pos];
        // Every unique key of the row is checked before any of its index entries moves; a
        // refused row keeps its old values and entries.
        if (auto r = db.reindex_updated_row(stmt.table, rowid, row, updated); !r) {
            failure = std::move(r.error());
            return false;
        }
        // `updated` is copied into the row rather than moved, because the change records below
        // still need it.
        Row old = std::exchange(row, updated);
        if (db.capture) db.capture->push_back(CapturedChange{stmt.table, old, updated});
        // The map entry is created at the first changed row, so an UPDATE that selects nothing
        // leaves no empty entry behind.
        if (changes == nullptr) changes = &db.pending_changes[stmt.table];
        changes->push_back(RowChange{RowChange::Updated{std::move(old), std::move(updated), rowid}});
        ++count;
        return true;
    };
    if (candidates) {
        for (std::size_t pos : *candidates)
            if (!visit(pos)) break;
    } else {
        for (std::size_t pos = 0; pos < n; ++pos)
            if (!visit(pos)) break;
    }
    if (failure) {
        if (count > 0) {
            // If this write fails, its error is returned in place of the one that stopped the
            // loop.
            if (auto r = keep_partial_changes(db, stmt.table); !r) return fail(std::move(r.error()));
        }
        return fail(std::move(*failure));
    }
    return ExecResult::Updated{stmt.table, count};
}

}  // namespace quorlix
