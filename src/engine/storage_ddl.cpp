/*
 * Creates and drops the trees and catalog records behind tables and indexes. A table is described
 * twice, by a record in the catalog tree and by a cached entry in `storage.catalog`; the functions
 * here write the record first and touch the cache only once that write has succeeded. Creation
 * builds a tree before recording its root, while dropping removes the name before freeing the
 * pages.
 */
#include "engine/storage_ddl.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/bptree.h"
#include "engine/bulk_writes.h"
#include "value/keycodec.h"
#include "engine/stored_rows.h"
#include "engine/stored_scan.h"

namespace quorlix {

Result<void> create_table_storage(PagedStorage& storage, std::string_view table, std::vector<Column> columns) {
    if (storage.catalog.contains(table))
        return fail(Error::execution(fmt::format("table '{}' already exists", table)));
    auto root = create_empty_tree(*storage.pager);
    if (!root) return fail(std::move(root.error()));
    CatalogEntry entry;
    entry.columns = std::move(columns);
    entry.root = *root;
    entry.next_rowid = 1;
    // With both counters at 1, the first `allocate_rowid` raises `next_rowid` to 2, which passes
    // the hint, so that call writes the record with a hint of 2 + ROWID_HINT_STEP.
    entry.rowid_hint = 1;
    refresh_catalog_positions(entry);
    if (auto r = write_catalog_entry(storage, table, entry); !r) return r;
    storage.catalog.emplace(std::string(table), std::move(entry));
    return {};
}

// The catalog record goes first, then the cache entry, and the trees are freed last: a
// failure on the way leaves the catalog naming pages that are still allocated, never pages
// on the free list.
Result<void> drop_table_storage(PagedStorage& storage, std::string_view table) {
    auto it = storage.catalog.find(table);
    if (it == storage.catalog.end()) return fail(Error::execution(fmt::format("table '{}' not found", table)));
    Pager& pager = *storage.pager;
    Bytes key;
    encode_key_str(key_tag::Text, table, key);
    if (auto r = btree_delete(pager, pager.catalog_root(), key); !r) return fail(std::move(r.error()));
    // Moved out because erasing the cache entry destroys it, and the roots are still needed to
    // free the trees.
    CatalogEntry entry = std::move(it->second);
    storage.catalog.erase(it);
    for (const IndexCatalogEntry& ix : entry.indexes)
        if (auto r = free_tree(pager, ix.root); !r) return r;
    return free_tree(pager, entry.root);
}

Result<void> create_index_storage(PagedStorage& storage, std::string_view table, std::string_view index,
                                  const std::vector<std::string>& columns, bool unique) {
    if (columns.empty()) return fail(Error::execution("index must list at least one column"));
    auto found = find_catalog_entry(storage, table);
    if (!found) return fail(std::move(found.error()));
    const CatalogEntry& entry = **found;
    for (const IndexCatalogEntry& ix : entry.indexes)
        if (ix.name == index) return fail(Error::execution(fmt::format("index '{}' already exists", index)));
    // The lists are compared in order, so (a, b) and (b, a) count as different indexes; `unique`
    // plays no part in the match.
    for (const IndexCatalogEntry& ix : entry.indexes)
        if (ix.columns == columns)
            return fail(Error::execution(
                fmt::format("columns ({}) are already indexed on '{}'", fmt::join(columns, ", "), table)));
    // Positions follow the index's column order, not the table's, since key values are encoded in
    // this order.
    std::vector<std::uint64_t> positions;
    positions.reserve(columns.size());
    for (const std::string& name : columns) {
        std::optional<std::uint64_t> pos;
        for (std::size_t i = 0; i < entry.columns.size(); ++i)
            if (entry.columns[i].name == name) {
                pos = i;
                break;
            }
        if (!pos) return fail(Error::execution(fmt::format("column '{}' not found on '{}'", name, table)));
        positions.push_back(*pos);
    }

    // Every key is collected and checked before the first page of the tree is allocated.
    auto cursor = open_table_cursor(storage, table);
    if (!cursor) return fail(std::move(cursor.error()));
    IndexKeyArena arena;
    std::set<std::vector<Value>, ValueLess> seen;
    Value key;
    Row row;
    std::size_t n = 0;
    // `++n` also runs on `continue`, so `n` is the row's place in the scan rather than the number
    // of keys added.
    for (;; ++n) {
        auto more = next_table_row_into(*cursor, key, row);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        if (key.kind() != Value::Kind::Int) return fail(Error::storage("rowid must be Int"));
        const std::size_t len = index_key_len(row, positions);
        // A length of 0 means an indexed column is null or lies past the row's end. Such a row
        // gets no entry and skips the duplicate check, so a unique index accepts many rows with
        // nulls.
        if (len == 0) continue;
        // The length includes the 9 bytes of the row id that ends every index key, so the column
        // values have that much less room.
        if (len > MAX_KEY_LEN)
            return fail(Error::storage(fmt::format("key length {} exceeds maximum {}", len, MAX_KEY_LEN)));
        if (unique) {
            auto values = stored_index_key_from_row(row, positions);
            // Dereferencing is sound because a nonzero length has already ruled out the nulls and
            // short rows that would give no key. The set keeps a copy of each distinct key until
            // the scan ends.
            auto [_, fresh] = seen.insert(*values);
            if (!fresh)
                return fail(Error::execution(
                    fmt::format("unique index '{}': duplicate key {}", index, debug_list(*values))));
        }
        arena.add(row, positions, key.as_int(), n);
    }
    arena.sort();
    auto root = arena.build(*storage.pager);
    if (!root) return fail(std::move(root.error()));

    IndexCatalogEntry added;
    added.name = std::string(index);
    added.columns = columns;
    added.positions = std::move(positions);
    added.root = *root;
    added.unique = unique;
    // The change is made on a copy, so a failed catalog write leaves the cached entry without the
    // new index.
    CatalogEntry next = entry;
    next.indexes.push_back(added);
    if (auto r = write_catalog_entry(storage, table, next); !r) return r;
    (*found)->indexes.push_back(std::move(added));
    return {};
}

// The catalog record without the index is written before its tree is freed.
Result<void> drop_index_storage(PagedStorage& storage, std::string_view table, std::string_view index) {
    auto found = find_catalog_entry(storage, table);
    if (!found) return fail(std::move(found.error()));
    CatalogEntry& entry = **found;
    auto it = std::find_if(entry.indexes.begin(), entry.indexes.end(),
                           [&](const IndexCatalogEntry& ix) { return ix.name == index; });
    if (it == entry.indexes.end()) return fail(Error::execution(fmt::format("index '{}' not found", index)));
    // An offset is kept because the iterator belongs to `entry.indexes` and cannot be used on the
    // copy's vector.
    const std::size_t at = static_cast<std::size_t>(it - entry.indexes.begin());
    CatalogEntry next = entry;
    next.indexes.erase(next.indexes.begin() + static_cast<std::ptrdiff_t>(at));
    if (auto r = write_catalog_entry(storage, table, next); !r) return r;
    // Read before the assignment below, which shifts later indexes down: dropping b from [a, b, c]
    // gives offset 1, and afterwards that slot holds c, whose tree is still in use.
    const std::uint64_t root = entry.indexes[at].root;
    entry = std::move(next);
    return free_tree(*storage.pager, root);
}

}  // namespace quorlix
