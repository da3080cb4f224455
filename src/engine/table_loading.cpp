#include "engine/table_loading.h"

#include <algorithm>

#include "engine/stored_scan.h"

namespace quorlix {

Result<void> Database::ensure_table_loaded(std::string_view table) {
    // A loaded table is never reloaded: its in-memory state wins over storage.
    if (tables.contains(table)) return {};
    // The private copy of a shadow session lives in memory only and must not grow a file.
    if (detached && !storage) return {};
    auto st = storage_mut();
    if (!st) return fail(std::move(st.error()));
    PagedStorage& s = **st;
    auto entry = s.catalog.find(table);
    if (entry == s.catalog.end()) return {};

    Table t;
    t.name = std::string(table);
    t.columns = entry->second.columns;
    const std::uint64_t catalog_next = entry->second.next_rowid;

    if (auto r = read_table_rows(s, table, t.rowids, t.rows); !r) return fail(std::move(r.error()));
    // A counter that lags behind the stored rows (a damaged or hand-made file) must not hand
    // out an id a stored row already has.
    t.next_rowid = catalog_next;
    if (!t.rowids.empty() && t.rowids.back() >= 0) {
        const auto after_last = static_cast<std::uint64_t>(t.rowids.back()) + 1;
        t.next_rowid = std::max(t.next_rowid, after_last);
    }

    const std::string name = t.name;
    tables.insert_or_assign(name, std::move(t));
    rebuild_pk_index(name);
    rebuild_table_indexes(name);
    return {};
}

}  // namespace quorlix
