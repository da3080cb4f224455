/*
 * Carries a merge's accepted rows into the base in stages that depend on their order. The storage
 * pass writes each row and records, per table, the loaded position or new row id it concerns.
 * Those records then drive the index plans, which need the old rows, next the in-memory rows, and
 * last the index patches, which need the new rows. If the storage pass fails, the later stages
 * never run, and the restore can rebuild the stored tables from the rows still in memory.
 */
#include "shadow/merge_apply.h"

#include <algorithm>

#include "engine/bulk_writes.h"
#include "engine/stored_rows.h"
#include "shadow/index_upkeep.h"

namespace quorlix {

namespace {

// Compares by cmp alone, without the kind check that the index upkeep adds for its keys. Rows of
// different lengths are unequal.
bool rows_equal(const Row& a, const Row& b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].cmp(b[i]) != 0) return false;
    }
    return true;
}

// The rows the work lists point at live in the plan and the change set, which outlive the apply.
struct WorkLists {
    std::map<std::string_view, TableEdits> edits;
    // Can name a table that has no entry in edits, such as one where every accepted image equals
    // the row the base already holds.
    std::set<std::string_view> written;  // tables whose in-memory indexes are brought up to date
};

Result<void> write_storage(Database& base, const std::map<RowKey, std::optional<Row>>& accepted,
                           const std::vector<std::pair<std::string, Row>>& keyless_inserts,
                           const std::map<std::string, BaseKeys>& base_keys, WorkLists& work) {
    BaseRowFinder base_rows(base_keys);
    for (const auto& [key, image] : accepted) {
        const std::string& table = key.first;
        work.written.insert(table);
        const BaseRow* at = base_rows.find(key);
        if (!at) {
            // The row is to be deleted but the base doesn't hold it, so there is nothing to write.
            if (!image) continue;
            auto st = base.storage_mut();
            if (!st) return fail(std::move(st.error()));
            auto id = store_row_with_new_rowid(**st, table, *image);
            if (!id) return fail(std::move(id.error()));
            work.edits[table].inserts.emplace_back(*id, &*image);
            continue;
        }
        // The position indexes the rows as loaded. It holds for the whole loop because memory is
        // not modified until every storage write is done.
        const Row& current = base.tables.find(table)->second.rows[at->position];
        auto st = base.storage_mut();
        if (!st) return fail(std::move(st.error()));
        if (image) {
            if (rows_equal(*image, current)) continue;
            if (auto r = update_stored_row(**st, table, at->rowid, current, *image); !r) return r;
            work.edits[table].updates.emplace_back(at->position, &*image);
        } else {
            if (auto r = delete_stored_row(**st, table, at->rowid, current); !r) return r;
            work.edits[table].deletes.push_back(at->position);
        }
    }
    // These rows have no key to look up, so each one is an insert. The binding is a reference, so
    // the address recorded below is that of the caller's element, not of a copy.
    for (const auto& [table, row] : keyless_inserts) {
        work.written.insert(table);
        auto st = base.storage_mut();
        if (!st) return fail(std::move(st.error()));
        auto id = store_row_with_new_rowid(**st, table, row);
        if (!id) return fail(std::move(id.error()));
        work.edits[table].inserts.emplace_back(*id, &row);
    }
    return {};
}

// Removes the positions in one pass, keeping the order of what stays: the same rows and order
// as removing them one by one from the highest down, without shifting the tail once per row.
void remove_positions(Table& table, std::vector<std::size_t>& positions) {
    std::sort(positions.begin(), positions.end());
    // A repeated position would stall the scan below: with {1, 1, 3}, next would stop at the
    // second 1 once p had passed it, and row 3 would survive.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    // Starting at the first removed position leaves the rows before it alone and keeps out below p
    // at every move, so no row is moved onto itself. With 5 rows and positions {1, 3}, row 2 moves
    // to 1, row 4 moves to 2, and both vectors shrink to 3.
    std::size_t out = positions.empty() ? table.rows.size() : positions.front();
    std::size_t next = 0;
    for (std::size_t p = out; p < table.rows.size(); ++p) {
        if (next < positions.size() && positions[next] == p) {
            ++next;
            continue;
        }
        table.rows[out] = std::move(table.rows[p]);
        table.rowids[out] = table.rowids[p];
        ++out;
    }
    table.rows.resize(out);
    table.rowids.resize(out);
}

// Per table: updates in place, inserts appended, deletes removed. Each touches only its own
// table, so this is the order of all updates, then all inserts, then all deletes.
void write_memory(Table& table, TableEdits& edits) {
    // Updates and deletes both use loaded positions, so the deletes, which shift rows, come last.
    // Appended inserts lie beyond those positions and don't disturb them.
    for (const auto& [p, row] : edits.updates) table.rows[p] = *row;
    table.rows.reserve(table.rows.size() + edits.inserts.size());
    table.rowids.reserve(table.rowids.size() + edits.inserts.size());
    for (const auto& [id, row] : edits.inserts) {
        table.rowids.push_back(id);
        table.rows.push_back(*row);
        // Keeps next_rowid above every id in use: storing id 7 raises 5 to 8 but leaves 9 as it
        // is. The sign test comes first because a negative id would turn into a huge unsigned
        // value.
        if (id >= 0 && table.next_rowid <= static_cast<std::uint64_t>(id)) {
            table.next_rowid = static_cast<std::uint64_t>(id) + 1;
        }
    }
    if (!edits.deletes.empty()) remove_positions(table, edits.deletes);
}

}  // namespace

TableBackup backup_touched_tables(const Database& base, const std::set<std::string>& tables) {
    TableBackup backup;
    for (const std::string& name : tables) {
        if (base.tables.contains(name)) backup.tables.push_back(name);
    }
    return backup;
}

// The id is allocated first because both the stored row's key and its index entries are built from
// it.
Result<std::int64_t> store_row_with_new_rowid(PagedStorage& storage, std::string_view table, const Row& row) {
    auto id_value = allocate_rowid(storage, table);
    if (!id_value) return fail(std::move(id_value.error()));
    const std::int64_t id = id_value->as_int();
    Bytes key;
    encode_key_component(*id_value, key);
    if (auto r = store_row(storage, table, key, row); !r) return fail(std::move(r.error()));
    if (auto r = store_index_entries(storage, table, id, row); !r) return fail(std::move(r.error()));
    return id;
}

Result<void> apply_changes_to_base(Database& base, const std::map<RowKey, std::optional<Row>>& accepted,
                                   const std::vector<std::pair<std::string, Row>>& keyless_inserts,
                                   const std::map<std::string, BaseKeys>& base_keys) {
    WorkLists work;
    if (auto r = write_storage(base, accepted, keyless_inserts, base_keys, work); !r) return r;
    // The index patches are planned from the rows as loaded, before memory changes.
    std::vector<IndexUpkeep> upkeep;
    upkeep.reserve(work.written.size());
    for (const std::string_view name : work.written) {
        // try_emplace gives a written table without edits an empty list, so its indexes are still
        // planned. Every name must be a table of the base, since the loop below dereferences its
        // lookup unchecked.
        upkeep.push_back(plan_index_upkeep(base, name, work.edits.try_emplace(name).first->second));
    }
    for (auto& [name, edits] : work.edits) write_memory(base.tables.find(name)->second, edits);
    for (IndexUpkeep& u : upkeep) finish_index_upkeep(base, std::move(u));
    return {};
}

void restore_touched_tables(Database& base, TableBackup backup) {
    for (const std::string& name : backup.tables) {
        auto table = base.tables.find(name);
        if (table == base.tables.end()) continue;
        if (auto st = base.storage_mut(); st && (*st)->catalog.contains(name)) {
            (void)rewrite_table_rows(**st, name, table->second.rows);
        }
        // Renumbering comes before the rebuilds because the index entries hold row ids. This half
        // runs even when the storage can't be reached.
        table->second.reset_rowids();
        base.rebuild_pk_index(name);
        base.rebuild_table_indexes(name);
    }
}

}  // namespace quorlix
