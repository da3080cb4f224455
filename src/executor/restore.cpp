#include "executor/restore.h"

#include "bulk_writes.h"
#include "executor/persist.h"
#include "storage_ddl.h"

namespace quorlix {

namespace {

using Snapshots = NameMap<std::optional<Table>>;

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
        }
    }
    return {};
}

}  // namespace

Result<void> Database::restore_transaction(bool commit) {
    if (!txn_snapshots) return fail(Error::execution("no active transaction to restore"));
    Snapshots snaps = std::move(*txn_snapshots);
    txn_snapshots.reset();

    auto give_back = [this, &snaps](Error e) -> Result<void> {
        // Half-restored pages must not reach the file when the database closes.
        if (storage && storage->pager) storage->pager->set_checkpoint_on_drop(false);
        txn_snapshots = std::move(snaps);
        return fail(std::move(e));
    };

    // A database that lives in memory only has nothing stored to restore.
    if (!(detached && !storage)) {
        auto st = storage_mut();
        if (!st) return give_back(std::move(st.error()));
        if (auto r = restore_storage(*this, **st, snaps); !r) return give_back(std::move(r.error()));
    }

    // Memory: the pager commit below may still fail and hand the snapshots back, so they are
    // copied only then.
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
    return {};
}

}  // namespace quorlix
