#include "engine/restore.h"

#include <algorithm>
#include <limits>
#include <map>
#include <span>

#include "engine/bulk_writes.h"
#include "engine/persist.h"
#include "engine/storage_ddl.h"

namespace quorlix {

namespace {

using Snapshots = NameMap<std::optional<Table>>;

// Row id -> the row before the first of `changes` that touched it (null: it did not exist).
std::map<std::int64_t, const Row*> rows_before(std::span<const RowChange> changes) {
    std::map<std::int64_t, const Row*> before;
    for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
        if (const auto* a = std::get_if<RowChange::Appended>(&c->change)) {
            for (std::uint64_t k = 0; k < a->count; ++k) before[a->first + static_cast<std::int64_t>(k)] = nullptr;
        } else if (const auto* u = std::get_if<RowChange::Updated>(&c->change)) {
            before[u->rowid] = &u->before;
        } else if (const auto* d = std::get_if<RowChange::Deleted>(&c->change)) {
            before[d->rowid] = &d->before;
        }
    }
    return before;
}

// The changes a light snapshot undoes.
std::span<const RowChange> light_changes(const Database& db, std::string_view name, std::size_t from) {
    auto p = db.pending_changes.find(name);
    if (p == db.pending_changes.end() || p->second.size() <= from) return {};
    return std::span<const RowChange>(p->second).subspan(from);
}

// The table as it was before `changes` (made in this order): its present rows with each
// change undone. One pass over the rows, whatever the number of changes.
Table undo_row_changes(const Table& now, const Table& meta, std::span<const RowChange> changes) {
    const std::map<std::int64_t, const Row*> before = rows_before(changes);
    Table out;
    out.name = meta.name;
    out.columns = meta.columns;
    out.next_rowid = meta.next_rowid;
    out.rows.reserve(now.rows.size());
    out.rowids.reserve(now.rows.size());
    auto fix = before.begin();
    // Rows the changes removed, in their place by row id.
    auto take_fixes_below = [&](std::int64_t bound) {
        for (; fix != before.end() && fix->first < bound; ++fix) {
            if (fix->second == nullptr) continue;
            out.rows.push_back(*fix->second);
            out.rowids.push_back(fix->first);
        }
    };
    const std::size_t n = std::min(now.rows.size(), now.rowids.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t id = now.rowids[i];
        take_fixes_below(id);
        if (fix != before.end() && fix->first == id) {
            if (fix->second != nullptr) {
                out.rows.push_back(*fix->second);
                out.rowids.push_back(id);
            }
            ++fix;
            continue;
        }
        out.rows.push_back(now.rows[i]);
        out.rowids.push_back(id);
    }
    take_fixes_below(std::numeric_limits<std::int64_t>::max());
    if (fix != before.end() && fix->second != nullptr) {
        out.rows.push_back(*fix->second);
        out.rowids.push_back(fix->first);
    }
    return out;
}

// A snapshot without rows becomes a full one, from the present table and its recorded changes.
void materialize(Database& db, const std::string& name, std::optional<Table>& snap) {
    auto light = db.txn_light.find(name);
    if (light == db.txn_light.end()) return;
    const std::size_t from = light->second;
    db.txn_light.erase(light);
    if (!snap) return;
    auto t = db.tables.find(name);
    if (t == db.tables.end()) return;
    snap = undo_row_changes(t->second, *snap, light_changes(db, name, from));
}

// Indexes declared in the transaction on a table whose rows it had changed were left for
// COMMIT; they are stored over the restored rows now, or, when those rows break a unique one,
// dropped from memory too, so that memory and the file keep the same indexes.
Result<void> store_deferred_indexes(Database& db, PagedStorage& s, const std::string& name) {
    const std::vector<std::string> names = db.table_index_names(name);
    for (const std::string& ix_name : names) {
        auto entry = find_catalog_entry(s, name);
        if (!entry) return fail(std::move(entry.error()));
        const MemIndex& m = db.mem_indexes.at(ix_name);
        const auto& have = (*entry)->indexes;
        const bool present = std::any_of(have.begin(), have.end(), [&](const IndexCatalogEntry& ix) {
            return ix.name == m.name || ix.columns == m.columns;
        });
        const bool covered = std::all_of(m.columns.begin(), m.columns.end(), [&](const std::string& c) {
            return std::any_of((*entry)->columns.begin(), (*entry)->columns.end(),
                               [&](const Column& col) { return col.name == c; });
        });
        if (present || !covered) continue;
        auto r = create_index_storage(s, name, m.name, m.columns, m.unique);
        if (r) continue;
        if (r.error().kind != Error::Kind::Execution) return r;
        db.mem_indexes.erase(ix_name);
    }
    return {};
}

// Page file first: each snapshotted table rewritten from its snapshot, or dropped when the
// transaction created it.
Result<void> restore_storage(Database& db, PagedStorage& s, const Snapshots& snaps) {
    for (const auto& [name, snap] : snaps) {
        if (!snap) {
            if (s.catalog.contains(name)) {
                if (auto r = drop_table_storage(s, name); !r) return r;
            }
            continue;
        }
        const bool created = !s.catalog.contains(name);
        if (created) {
            if (auto r = create_table_storage(s, name, snap->columns); !r) return r;
        } else if (auto r = sync_catalog_columns(db, s, name, snap->columns); !r) {
            return r;
        }
        if (auto r = rewrite_table_rows(s, name, snap->rows); !r) return r;
        // A table the transaction dropped comes back with the indexes and policy it had.
        if (auto kept = db.txn_dropped.find(name); kept != db.txn_dropped.end()) {
            if (auto r = store_table_extras(db, s, name, &kept->second); !r) return r;
        } else if (auto r = store_deferred_indexes(db, s, name); !r) {
            return r;
        }
    }
    return {};
}

// The catalog cache as the catalog tree holds it now. Nothing changes when reading fails.
Result<void> reread_catalog(PagedStorage& storage) {
    auto catalog = read_catalog(*storage.pager);
    if (!catalog) return fail(std::move(catalog.error()));
    storage.catalog.swap(*catalog);
    return {};
}

}  // namespace

Result<void> Database::restore_transaction(bool commit) {
    if (!txn_snapshots) return fail(Error::execution("no active transaction to restore"));
    Snapshots snaps = std::move(*txn_snapshots);
    txn_snapshots.reset();
    for (auto& [name, snap] : snaps) materialize(*this, name, snap);

    auto give_back = [this, &snaps, commit](Error e) -> Result<void> {
        // Half-restored pages must not reach the file when the database closes, nor, after a
        // failed COMMIT, through any later commit.
        if (storage && storage->pager) storage->pager->set_checkpoint_on_drop(false);
        if (commit) refuse_writes(e);
        txn_snapshots = std::move(snaps);
        return fail(std::move(e));
    };

    // A database that lives in memory only has nothing stored to restore.
    if (!(detached && !storage)) {
        auto st = storage_mut();
        if (!st) return give_back(std::move(st.error()));
        if (auto r = restore_storage(*this, **st, snaps); !r) return give_back(std::move(r.error()));
    }

    // Memory. When a pager commit is still to come, it may fail and hand the snapshots back:
    // they are copied then, and moved otherwise.
    std::vector<std::string> restored;
    for (auto& [name, snap] : snaps) {
        if (!snap) {
            if (auto t = tables.find(name); t != tables.end()) tables.erase(t);
            if (auto p = pk_indexes.find(name); p != pk_indexes.end()) pk_indexes.erase(p);
            std::erase_if(mem_indexes, [&](const auto& kv) { return kv.second.table == name; });
            if (auto m = merge_policies.find(name); m != merge_policies.end()) merge_policies.erase(m);
            continue;
        }
        Table t = commit ? *snap : std::move(*snap);
        // Storage now holds the rows under 1..n; memory follows.
        t.reset_rowids();
        tables.insert_or_assign(name, std::move(t));
        restored.push_back(name);
    }
    reload_catalog_state();
    for (const std::string& name : restored) {
        rebuild_pk_index(name);
        rebuild_table_indexes(name);
    }
    // Rows read for queries may be the transaction's.
    row_cache.clear();

    if (commit && storage) {
        if (auto r = storage->pager->commit(); !r) return give_back(std::move(r.error()));
    }
    txn_tables.clear();
    change_marks.clear();
    pending_changes.clear();
    txn_dropped.clear();
    txn_light.clear();
    return {};
}

void Database::snapshot_table(std::string_view table, bool rows_only) {
    if (!txn_snapshots) return;
    // A detached database drops its row records after every statement: nothing would be
    // left to undo.
    if (detached) rows_only = false;
    const std::string name(table);
    if (auto have = txn_snapshots->find(name); have != txn_snapshots->end()) {
        if (!rows_only) materialize(*this, name, have->second);
        return;
    }
    auto t = tables.find(name);
    if (t == tables.end()) {
        txn_snapshots->emplace(name, std::nullopt);
        txn_light.erase(name);
        return;
    }
    if (!rows_only) {
        txn_snapshots->emplace(name, t->second);
        txn_light.erase(name);
        return;
    }
    // Everything but the rows; the rows come back by undoing the recorded changes, which
    // start with this statement's.
    Table meta;
    meta.name = t->second.name;
    meta.columns = t->second.columns;
    meta.next_rowid = t->second.next_rowid;
    txn_snapshots->emplace(name, std::move(meta));
    // Records already there were made before the transaction: not undone.
    auto p = pending_changes.find(name);
    txn_light.insert_or_assign(name, p == pending_changes.end() ? 0 : p->second.size());
}

void Database::refuse_writes(Error why) {
    if (storage && storage->pager) storage->pager->refuse_commits(why);
    write_refusal = std::move(why);
}

Result<void> Database::revert_to_last_commit() {
    Result<void> back;
    if (storage) {
        back = storage->pager->discard_uncommitted();
        // The cache is the last commit's even when the log could not be cut: the catalog
        // follows it, and memory is emptied either way so that it shows what the cache holds.
        if (auto r = reread_catalog(*storage); !r && back) back = fail(std::move(r.error()));
    } else if (path) {
        return fail(Error::storage("no page storage to go back to"));
    }
    tables.clear();
    pk_indexes.clear();
    mem_indexes.clear();
    merge_policies.clear();
    row_cache.clear();
    pending_changes.clear();
    txn_snapshots.reset();
    txn_tables.clear();
    change_marks.clear();
    txn_dropped.clear();
    txn_light.clear();
    index_order.clear();
    index_order_size = SIZE_MAX;
    reload_catalog_state();
    return back;
}

Result<void> Database::rollback_transaction() {
    if (!txn_snapshots) return fail(Error::execution("no active transaction to restore"));
    // Nothing of a transaction reaches the log before its COMMIT: with page storage, going
    // back to the last commit takes it back without writing anything, so a full disk cannot
    // stop it. What stays in memory only is put back from the snapshots.
    if (!storage || detached) return restore_transaction(false);
    auto back = revert_to_last_commit();
    if (!back) refuse_writes(back.error());
    return back;
}

void Database::undo_pending_changes() {
    for (const auto& [name, changes] : pending_changes) {
        auto t = tables.find(name);
        if (t == tables.end() || changes.empty()) continue;
        // The row ids the statement handed out stay spent, as after any failed statement.
        t->second = undo_row_changes(t->second, t->second, changes);
        rebuild_pk_index(name);
        rebuild_table_indexes(name);
    }
    pending_changes.clear();
    row_cache.clear();
}

std::uint64_t Database::snapshot_row_count(std::string_view table) const {
    if (!txn_snapshots) return 0;
    auto snap = txn_snapshots->find(table);
    if (snap == txn_snapshots->end() || !snap->second) return 0;
    auto light = txn_light.find(table);
    if (light == txn_light.end()) return snap->second->rows.size();
    auto t = tables.find(table);
    if (t == tables.end()) return 0;
    // Rows now, less those the changes brought, plus those they took away.
    const std::vector<std::int64_t>& ids = t->second.rowids;
    std::int64_t count = static_cast<std::int64_t>(t->second.rows.size());
    for (const auto& [id, row] : rows_before(light_changes(*this, table, light->second))) {
        const bool now = std::binary_search(ids.begin(), ids.end(), id);
        count += (row != nullptr ? 1 : 0) - (now ? 1 : 0);
    }
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace quorlix
