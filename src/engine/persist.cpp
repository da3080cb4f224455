#include "engine/persist.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "storage/bptree.h"
#include "engine/bulk_writes.h"
#include "engine/row_changes.h"
#include "engine/storage_ddl.h"
#include "engine/stored_rows.h"

namespace quorlix {

namespace {

// A failed persist_statement is taken back to the last commit by its caller, so the tables it
// rewrites whole free their old trees before building the new ones, in the old ones' pages.
constexpr OldTrees PERSIST_OLD_TREES = OldTrees::FreedFirst;

bool has_column(const std::vector<Column>& columns, std::string_view name) {
    return std::any_of(columns.begin(), columns.end(), [&](const Column& c) { return c.name == name; });
}

bool covers(const std::vector<Column>& columns, const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return has_column(columns, n); });
}

// Rows of a table in memory, or none.
std::span<const Row> rows_of(const Database& db, std::string_view table) {
    auto t = db.tables.find(table);
    if (t == db.tables.end()) return {};
    return t->second.rows;
}

// The table's rows as its in-memory indexes order them, for building its index trees.
InMemoryOrder memory_order(const Database& db, const Table& t) { return InMemoryOrder{&db.mem_indexes, t.rowids}; }

// Rewrites the stored table from memory, creating its catalog entry when there is none, and
// gives memory the stored ids.
Result<void> rewrite_from_memory(Database& db, PagedStorage& storage, const Table& t, OldTrees old) {
    if (!storage.catalog.contains(t.name)) {
        if (auto r = create_table_storage(storage, t.name, t.columns); !r) return r;
    }
    if (auto r = rewrite_table_rows(storage, t.name, t.rows, {}, old); !r) return r;
    renumber_table(db, t.name);
    return {};
}

// Brings the table's pending changes into its stored trees, or rewrites it from memory when
// they do not fit the stored rows (or failed half-way): memory is the truth.
Result<void> flush_changes(Database& db, std::string_view table, OldTrees old) {
    auto st = db.storage_mut();
    if (!st) return fail(std::move(st.error()));
    PagedStorage& s = **st;
    std::vector<RowChange> changes;
    if (auto it = db.pending_changes.find(table); it != db.pending_changes.end()) {
        changes = std::move(it->second);
        db.pending_changes.erase(it);
    }
    auto t = db.tables.find(table);
    if (t == db.tables.end()) return {};
    if (s.catalog.contains(table)) {
        auto applied = apply_row_changes(s, table, changes, t->second.rows, t->second.rowids);
        if (applied && *applied) return {};
    }
    return rewrite_from_memory(db, s, t->second, old);
}

// The rows from position b on, stored after the b rows already there: a tree of the new rows
// grafted onto the stored tree, their index entries added one by one. The new rows keep the
// ids memory gave them, which must follow each other and lie at or above the stored counter,
// so above every stored id (a table loaded after a reopen continues from the counter's
// bound, not from its last row); otherwise the graft declines (false).
Result<bool> graft_appended(const Database& db, PagedStorage& storage, const Table& t, std::size_t b) {
    const std::size_t n = t.rows.size();
    auto entry = find_catalog_entry(storage, t.name);
    if (!entry) return fail(std::move(entry.error()));
    if (t.rowids.size() != n || b >= n) return false;
    const std::int64_t first = t.rowids[b];
    if (first < 0 || static_cast<std::uint64_t>(first) < (*entry)->next_rowid) return false;
    for (std::size_t i = b; i < n; ++i)
        if (t.rowids[i] != first + static_cast<std::int64_t>(i - b)) return false;
    Pager& pager = *storage.pager;

    const std::uint64_t old_root = (*entry)->root;
    if (b == 0) {
        auto empty = is_empty_tree(pager, old_root);
        if (!empty) return fail(std::move(empty.error()));
        if (*empty) {
            if (auto r = build_table_storage(storage, t.name, t.rows, memory_order(db, t)); !r)
                return fail(std::move(r.error()));
            return true;
        }
    }
    const auto fresh = std::span<const Row>(t.rows).subspan(b);
    auto built = bulk_build_row_tree(pager, fresh, first);
    if (!built) return fail(std::move(built.error()));
    auto grafted = graft_tree(pager, old_root, *built);
    if (!grafted) return fail(std::move(grafted.error()));
    entry = find_catalog_entry(storage, t.name);
    if (!entry) return fail(std::move(entry.error()));
    (*entry)->root = *grafted;
    const auto next = static_cast<std::uint64_t>(t.rowids[n - 1]) + 1;
    (*entry)->next_rowid = next;
    if (next > (*entry)->rowid_hint) (*entry)->rowid_hint = next + ROWID_HINT_STEP;
    for (std::size_t k = 0; k < fresh.size(); ++k) {
        if (auto r = store_index_entries(storage, t.name, first + static_cast<std::int64_t>(k), fresh[k]); !r)
            return fail(std::move(r.error()));
    }
    auto copy = load_catalog_entry(storage, t.name);
    if (!copy) return fail(std::move(copy.error()));
    if (auto r = write_catalog_entry(storage, t.name, *copy); !r) return fail(std::move(r.error()));
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the restore

Result<void> sync_catalog_columns(Database& db, PagedStorage& storage, std::string_view table,
                                  const std::vector<Column>& columns) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    std::vector<std::string> stale;
    for (const IndexCatalogEntry& ix : (*entry)->indexes)
        if (!covers(columns, ix.columns)) stale.push_back(ix.name);
    for (const std::string& name : stale) {
        if (auto r = drop_index_storage(storage, table, name); !r) return r;
        if (auto it = db.mem_indexes.find(name); it != db.mem_indexes.end() && it->second.table == table)
            db.mem_indexes.erase(it);
    }
    return update_catalog_columns(storage, table, columns);
}

void renumber_table(Database& db, std::string_view table) {
    if (auto t = db.tables.find(table); t != db.tables.end()) t->second.reset_rowids();
    db.rebuild_pk_index(table);
    db.rebuild_table_indexes(table);
}

Result<void> store_table_extras(Database& db, PagedStorage& storage, std::string_view table,
                                const CatalogEntry* kept) {
    std::optional<std::string> policy;
    if (auto p = db.merge_policies.find(table); p != db.merge_policies.end()) policy = p->second;
    else if (kept != nullptr) policy = kept->merge_policy;

    struct Def {
        std::string name;
        std::vector<std::string> columns;
        bool unique;
    };
    std::vector<Def> defs;
    for (const std::string& name : db.table_index_names(table)) {
        const MemIndex& ix = db.mem_indexes.at(name);
        defs.push_back(Def{name, ix.columns, ix.unique});
    }
    if (kept != nullptr) {
        for (const IndexCatalogEntry& ix : kept->indexes) {
            const bool listed = std::any_of(defs.begin(), defs.end(), [&](const Def& d) {
                return d.name == ix.name || d.columns == ix.columns;
            });
            if (!listed) defs.push_back(Def{ix.name, ix.columns, ix.unique});
        }
    }

    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    if (policy && !(*entry)->merge_policy) {
        if (auto r = set_catalog_merge_policy(storage, table, policy); !r) return r;
    }
    for (const Def& d : defs) {
        entry = find_catalog_entry(storage, table);
        if (!entry) return fail(std::move(entry.error()));
        const auto& have = (*entry)->indexes;
        const bool present = std::any_of(have.begin(), have.end(), [&](const IndexCatalogEntry& ix) {
            return ix.name == d.name || ix.columns == d.columns;
        });
        if (present || !covers((*entry)->columns, d.columns)) continue;
        if (auto r = create_index_storage(storage, table, d.name, d.columns, d.unique); !r) return r;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Persisting one statement

Result<void> Database::flush_pending_changes(std::string_view table) {
    // Called part way through a statement, whose failure does not go back to the last commit:
    // an old tree must stay whole until nothing names it.
    return flush_changes(*this, table, OldTrees::FreedAfterSwitch);
}

namespace {

// The COMMIT walk: every table the transaction changed, written by how it changed.
Result<void> commit_walk(Database& db, PagedStorage& s) {
    auto names = std::exchange(db.txn_tables, {});
    auto marks = std::exchange(db.change_marks, {});
    auto changes = std::exchange(db.pending_changes, {});
    // A snapshot without rows is undone from these lists: they stay until the transaction ends,
    // moved back (not copied: a list holds every changed row) and read from there by the walk.
    for (const auto& light : db.txn_light)
        if (auto node = changes.extract(light.first)) db.pending_changes.insert(std::move(node));
    auto changes_of = [&](const std::string& name) -> const std::vector<RowChange>* {
        if (auto it = changes.find(name); it != changes.end()) return &it->second;
        if (auto it = db.pending_changes.find(name); it != db.pending_changes.end()) return &it->second;
        return nullptr;
    };
    std::vector<std::string> rewritten;
    for (const std::string& name : names) {
        auto t = db.tables.find(name);
        if (t == db.tables.end()) {
            if (s.catalog.contains(name)) {
                if (auto w = drop_table_storage(s, name); !w) return w;
            }
            continue;
        }
        const Table& tab = t->second;
        const bool created = !s.catalog.contains(name);
        if (created) {
            if (auto w = create_table_storage(s, name, tab.columns); !w) return w;
        } else if (auto w = sync_catalog_columns(db, s, name, tab.columns); !w) {
            return w;
        }

        auto mark = marks.find(name);
        const ChangeKind kind = mark == marks.end() ? ChangeKind::Rewritten : mark->second.kind;
        bool rewrite = kind == ChangeKind::Rewritten;
        if (kind == ChangeKind::Modified) {
            const std::vector<RowChange>* list = changes_of(name);
            // A table marked changed with nothing recorded: memory is the only record.
            if (list == nullptr || list->empty()) {
                rewrite = true;
            } else {
                auto applied = apply_row_changes(s, name, *list, tab.rows, tab.rowids);
                rewrite = !applied || !*applied;
            }
        } else if (kind == ChangeKind::Appended) {
            const std::uint64_t b = mark->second.base_rows;
            const std::size_t n = tab.rows.size();
            if (b > n) return fail(Error::storage(fmt::format("append sync base_rows {} exceeds row count {}", b, n)));
            if (b < n) {
                auto grafted = graft_appended(db, s, tab, static_cast<std::size_t>(b));
                // A stored unique check refusing what memory accepted is settled like any
                // other doubt: by a rewrite from memory.
                if (!grafted && grafted.error().kind != Error::Kind::Execution)
                    return fail(std::move(grafted.error()));
                rewrite = !grafted || !*grafted;
            }
        }
        if (rewrite) {
            if (auto w = rewrite_table_rows(s, name, tab.rows, memory_order(db, tab), PERSIST_OLD_TREES); !w)
                return w;
            rewritten.push_back(name);
        }
        // Indexes (and a policy) that could not be stored when they were declared, because
        // the stored table did not exist yet or lacked their columns, are stored with it now.
        if (auto w = store_table_extras(db, s, name, nullptr); !w) return w;
    }
    for (const std::string& name : rewritten) {
        // A snapshot without rows is undone by row id: once memory is renumbered the recorded
        // ids name other rows, so the rows before the transaction are taken now, while the
        // pager commit that follows may still fail.
        db.snapshot_table(name, false);
        renumber_table(db, name);
    }
    return {};
}

}  // namespace

Result<void> Database::persist_statement(const ExecResult& result) {
    // Definitions kept for a restore belong to the transaction that dropped the table.
    if (!txn_snapshots || result.is<ExecResult::TransactionStarted>()) {
        txn_dropped.clear();
        txn_light.clear();
    }
    if (detached) return {};
    const bool writes = !(result.is<ExecResult::Rows>() || result.is<ExecResult::TransactionStarted>() ||
                          result.is<ExecResult::TransactionRolledBack>());
    if (writes && storage && storage->pager->commits_refused()) return fail(*storage->pager->commits_refused());

    if (auto* r = result.get_if<ExecResult::TableCreated>()) {
        auto t = tables.find(r->table);
        if (t == tables.end()) return {};
        std::vector<Column> columns = t->second.columns;
        auto st = storage_mut();
        if (!st) return fail(std::move(st.error()));
        return create_table_storage(**st, r->table, std::move(columns));
    }
    if (auto* r = result.get_if<ExecResult::TableAltered>()) {
        auto t = tables.find(r->table);
        if (t == tables.end()) return {};
        auto st = storage_mut();
        if (!st) return fail(std::move(st.error()));
        PagedStorage& s = **st;
        if (!s.catalog.contains(r->table)) return rewrite_from_memory(*this, s, t->second, PERSIST_OLD_TREES);
        if (auto w = sync_catalog_columns(*this, s, r->table, t->second.columns); !w) return w;
        return rewrite_from_memory(*this, s, t->second, PERSIST_OLD_TREES);
    }
    if (auto* r = result.get_if<ExecResult::MergePolicySet>()) {
        auto st = storage_mut();
        if (!st) return fail(std::move(st.error()));
        if (!(*st)->catalog.contains(r->table)) return {};
        return set_catalog_merge_policy(**st, r->table, r->policy);
    }
    if (auto* r = result.get_if<ExecResult::TableDropped>()) {
        auto st = storage_mut();
        if (!st) return fail(std::move(st.error()));
        PagedStorage& s = **st;
        auto entry = s.catalog.find(r->table);
        if (entry == s.catalog.end()) return {};
        if (txn_snapshots && !txn_dropped.contains(r->table)) txn_dropped.emplace(r->table, entry->second);
        return drop_table_storage(s, r->table);
    }
    if (auto* r = result.get_if<ExecResult::TableTruncated>()) {
        auto st = storage_mut();
        if (!st) return fail(std::move(st.error()));
        if ((*st)->catalog.contains(r->table)) {
            if (auto w = rewrite_table_rows(**st, r->table, rows_of(*this, r->table), {}, PERSIST_OLD_TREES); !w)
                return w;
        }
        renumber_table(*this, r->table);
        return {};
    }
    if (auto* r = result.get_if<ExecResult::Inserted>()) {
        if (r->count == 0) return {};
        auto t = tables.find(r->table);
        if (t == tables.end()) return {};
        const Table& tab = t->second;
        auto st = storage_mut();
        if (!st) return fail(std::move(st.error()));
        PagedStorage& s = **st;
        // A table the catalog does not hold yet is stored whole, not only this statement's rows.
        if (!s.catalog.contains(r->table)) return rewrite_from_memory(*this, s, tab, PERSIST_OLD_TREES);
        const std::size_t n = tab.rows.size();
        const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(r->count, n));
        if (c == 0) return {};
        std::optional<std::int64_t> first_id;
        if (tab.rowids.size() == n) first_id = tab.rowids[n - c];
        auto appended = append_stored_rows(s, r->table, std::span<const Row>(tab.rows).subspan(n - c), first_id);
        if (appended) {
            if (first_id && !appended->empty() && appended->front() == *first_id) return {};
            // Storage numbered the rows its own way: make memory and storage agree again.
            return rewrite_from_memory(*this, s, tab, PERSIST_OLD_TREES);
        }
        // The stored unique check refused a key memory accepted: memory is the truth.
        if (appended.error().kind != Error::Kind::Execution) return fail(std::move(appended.error()));
        return rewrite_from_memory(*this, s, tab, PERSIST_OLD_TREES);
    }
    if (auto* r = result.get_if<ExecResult::Updated>()) {
        if (r->count == 0) return {};
        return flush_changes(*this, r->table, PERSIST_OLD_TREES);
    }
    if (auto* r = result.get_if<ExecResult::Deleted>()) {
        if (r->count == 0) return {};
        return flush_changes(*this, r->table, PERSIST_OLD_TREES);
    }
    if (auto* r = result.get_if<ExecResult::Upserted>()) {
        if (r->inserted + r->updated == 0) return {};
        return flush_changes(*this, r->table, PERSIST_OLD_TREES);
    }
    if (auto* r = result.get_if<ExecResult::IndexCreated>()) {
        auto ix = mem_indexes.find(r->index);
        if (ix == mem_indexes.end()) return fail(Error::execution(fmt::format("index '{}' not found", r->index)));
        const MemIndex& m = ix->second;
        auto st = storage_mut();
        if (!st) return fail(std::move(st.error()));
        // Inside a transaction the stored table may not exist yet, or not have the columns
        // (added by the transaction), or still hold rows the transaction changed (a unique
        // check over them would judge rows memory no longer has): the index is stored with
        // the table at COMMIT.
        if (txn_snapshots) {
            auto entry = (*st)->catalog.find(m.table);
            if (entry == (*st)->catalog.end() || !covers(entry->second.columns, m.columns) ||
                txn_tables.contains(m.table))
                return {};
        }
        return create_index_storage(**st, m.table, m.name, m.columns, m.unique);
    }
    if (auto* r = result.get_if<ExecResult::IndexDropped>()) {
        auto st = storage_mut();
        if (!st) return fail(std::move(st.error()));
        auto entry = (*st)->catalog.find(r->table);
        if (entry == (*st)->catalog.end()) return {};
        const auto& have = entry->second.indexes;
        if (std::none_of(have.begin(), have.end(), [&](const IndexCatalogEntry& e) { return e.name == r->index; }))
            return {};
        return drop_index_storage(**st, r->table, r->index);
    }
    if (result.is<ExecResult::TransactionCommitted>()) {
        auto st = storage_mut();
        if (!st) return fail(std::move(st.error()));
        return commit_walk(*this, **st);
    }
    // Rows, TransactionStarted, TransactionRolledBack: nothing stored.
    return {};
}

}  // namespace quorlix
