#include "executor/delete.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/mem_index.h"
#include "executor/hash_column.h"
#include "executor/update.h"
#include "query/candidates.h"
#include "query/predicate.h"
#include "query/scope.h"

namespace quorlix {

namespace {

// Takes the removed rows out of every in-memory index of the table, one key at a time: a key
// that many removed rows share has its id list filtered once, not once per row
// (delete_by_index).
void unindex_rows(Database& db, const std::string& table, const std::vector<Row>& rows,
                  const std::vector<std::int64_t>& ids) {
    for (auto& [name, ix] : db.mem_indexes) {
        if (ix.table != table) continue;
        std::vector<std::pair<IndexKey, std::int64_t>> keyed;
        keyed.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (auto key = index_key_from_row(rows[i], ix.positions)) keyed.emplace_back(std::move(*key), ids[i]);
            else forget_unkeyed_row(ix, ids[i]);
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return cmp_values(a.first, b.first) < 0; });
        std::vector<std::int64_t> gone;
        for (std::size_t i = 0; i < keyed.size();) {
            std::size_t j = i;
            gone.clear();
            while (j < keyed.size() && cmp_values(keyed[j].first, keyed[i].first) == 0) gone.push_back(keyed[j++].second);
            auto entry = ix.entries.find(keyed[i].first);
            if (entry != ix.entries.end()) {
                std::vector<std::int64_t>& list = entry->second;
                if (gone.size() == 1) {
                    std::erase(list, gone.front());
                } else {
                    std::sort(gone.begin(), gone.end());
                    std::erase_if(list, [&](std::int64_t id) { return std::binary_search(gone.begin(), gone.end(), id); });
                }
                if (list.empty()) ix.entries.erase(entry);
            }
            i = j;
        }
    }
}

}  // namespace

Result<ExecResult> execute_delete(Database& db, const Statement::Delete& stmt) {
    auto t = db.tables.find(stmt.table);
    if (t == db.tables.end()) return fail(Error::execution(fmt::format("table '{}' not found", stmt.table)));
    Table& table = t->second;

    CompiledPredicatePtr predicate;
    std::optional<Expr> where = stmt.where;
    if (where) {
        const ScopeList scopes = {TableScope{table.name, table.columns, std::nullopt, 0}};
        if (auto r = validate_expr_columns(*where, scopes); !r) return fail(std::move(r.error()));
        rewrite_hashed_literals(*where, scopes);
        auto compiled = compile_predicate(*where, scopes);
        if (!compiled) return fail(std::move(compiled.error()));
        predicate = std::move(*compiled);
    }
    // Nothing fails from here on.
    repair_rowids(table);
    const std::size_t before = table.rows.size();

    // Positions of the rows to remove, ascending.
    std::vector<std::size_t> doomed;
    auto selected = [&](std::size_t pos) { return !predicate || eval_compiled_predicate(*predicate, table.rows[pos]); };
    std::optional<std::vector<std::size_t>> candidates;
    if (where) candidates = index_candidate_rows(db, stmt.table, where);
    if (candidates) {
        std::sort(candidates->begin(), candidates->end());
        candidates->erase(std::unique(candidates->begin(), candidates->end()), candidates->end());
        for (std::size_t pos : *candidates)
            if (pos < before && selected(pos)) doomed.push_back(pos);
    } else {
        for (std::size_t pos = 0; pos < before; ++pos)
            if (selected(pos)) doomed.push_back(pos);
    }
    if (doomed.empty()) return ExecResult::Deleted{stmt.table, 0, before};

    // One stable pass: kept rows move down over the removed ones.
    std::vector<Row> removed;
    std::vector<std::int64_t> removed_ids;
    removed.reserve(doomed.size());
    removed_ids.reserve(doomed.size());
    std::size_t write = doomed.front();
    std::size_t next = 0;
    for (std::size_t read = doomed.front(); read < before; ++read) {
        if (next < doomed.size() && doomed[next] == read) {
            removed.push_back(std::move(table.rows[read]));
            removed_ids.push_back(table.rowids[read]);
            ++next;
            continue;
        }
        if (write != read) {
            table.rows[write] = std::move(table.rows[read]);
            table.rowids[write] = table.rowids[read];
        }
        ++write;
    }
    table.rows.resize(write);
    table.rowids.resize(write);

    unindex_rows(db, stmt.table, removed, removed_ids);
    if (db.capture)
        for (const Row& row : removed) db.capture->push_back(CapturedChange{stmt.table, row, std::nullopt});
    db.remove_pk_entries(stmt.table, removed);
    std::vector<RowChange>& changes = db.pending_changes[stmt.table];
    changes.reserve(changes.size() + removed.size());
    for (std::size_t i = 0; i < removed.size(); ++i)
        changes.push_back(RowChange{RowChange::Deleted{std::move(removed[i]), removed_ids[i]}});
    const std::size_t remaining = table.rows.size();
    return ExecResult::Deleted{stmt.table, before - remaining, remaining};
}

}  // namespace quorlix
