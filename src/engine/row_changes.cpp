#include "engine/row_changes.h"

#include <algorithm>
#include <limits>

#include "storage/bptree.h"
#include "engine/stored_rows.h"

namespace quorlix {

namespace {

bool same_values(const Row& a, const Row& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].cmp(b[i]) != 0) return false;
    return true;
}

// The ids an append covers, first .. first + count - 1, clipped to what a row id can hold.
std::int64_t last_appended(const RowChange::Appended& a) {
    const std::uint64_t room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - a.first);
    return a.first + static_cast<std::int64_t>(std::min(a.count - 1, room));
}

// Whether an update moves the row's entry in one of the table's unique indexes.
bool moves_unique_key(const CatalogEntry& entry, const RowChange::Updated& up, Bytes& a, Bytes& b) {
    for (const IndexCatalogEntry& ix : entry.indexes) {
        if (!ix.unique) continue;
        a.clear();
        b.clear();
        const bool had = append_index_key_values(up.before, ix.positions, a);
        const bool has = append_index_key_values(up.after, ix.positions, b);
        if (had != has || a != b) return true;
    }
    return false;
}

// The order the changes are written in. Changes to different rows touch different row-tree
// keys, and an update that keeps every unique key only removes and adds entries no unique
// check looks at, so such updates may go in row id order: every leaf they touch is visited
// once, in tree order, instead of again and again as the cache evicts it between visits.
// Deletions go in row id order too when they are all there is. Anything else (a unique key
// that moves, a deletion beside other changes) keeps the order the changes happened in, as
// the unique checks depend on it.
std::vector<std::size_t> write_order(const CatalogEntry& entry, std::span<const RowChange> changes) {
    std::vector<std::size_t> order(changes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    bool updates = false, deletes = false, appends = false;
    Bytes a, b;
    for (const RowChange& c : changes) {
        if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) {
            if (moves_unique_key(entry, *up, a, b)) return order;
            updates = true;
        } else if (std::holds_alternative<RowChange::Deleted>(c.change)) {
            deletes = true;
        } else {
            appends = true;
        }
    }
    if (deletes && (updates || appends)) return order;
    auto rowid_of = [&](std::size_t i) -> std::int64_t {
        const auto& c = changes[i].change;
        if (const auto* up = std::get_if<RowChange::Updated>(&c)) return up->rowid;
        if (const auto* del = std::get_if<RowChange::Deleted>(&c)) return del->rowid;
        return std::numeric_limits<std::int64_t>::max();  // appends keep their place after the rest
    };
    // Stable: the changes of one row keep their order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return rowid_of(x) < rowid_of(y); });
    return order;
}

}  // namespace

Result<bool> apply_row_changes(PagedStorage& storage, std::string_view table, std::span<const RowChange> changes,
                               std::span<const Row> rows, std::span<const std::int64_t> rowids) {
    if (changes.empty()) return true;
    auto found = storage.catalog.find(table);
    if (found == storage.catalog.end()) return false;
    if (rows.size() != rowids.size()) return false;

    std::int64_t a = std::numeric_limits<std::int64_t>::max();
    bool any_append = false;
    for (const RowChange& c : changes)
        if (const auto* app = std::get_if<RowChange::Appended>(&c.change)) {
            a = std::min(a, app->first);
            any_append = true;
        }
    if (any_append && (a < 0 || static_cast<std::uint64_t>(a) != found->second.next_rowid)) return false;

    const std::vector<std::size_t> order = write_order(found->second, changes);

    // Every change is checked against the trees as they stand before the first write. The
    // checks only read, so they walk the write order backwards: the cache then ends the checks
    // holding the leaves the writes visit first, instead of having just evicted them when the
    // changes touch more pages than it holds.
    // Neighbouring row ids share a leaf, and the checks of a sorted write order meet them one
    // after another: the lookup keeps the last leaf instead of descending again for each.
    BTreeLookup lookup(*storage.pager, found->second.root);
    Bytes key, stored;
    for (auto at = order.rbegin(); at != order.rend(); ++at) {
        const RowChange& c = changes[*at];
        if (const auto* app = std::get_if<RowChange::Appended>(&c.change)) {
            if (app->count == 0) continue;
            // Only ids still in memory matter; walking the in-memory ids in range keeps the
            // check proportional to the rows, whatever count the change claims.
            auto it = std::lower_bound(rowids.begin(), rowids.end(), app->first);
            const std::int64_t last = last_appended(*app);
            for (; it != rowids.end() && *it <= last; ++it) {
                key.clear();
                encode_key_component(Value::integer(*it), key);
                auto got = lookup.get_into(key, stored);
                if (!got) return fail(std::move(got.error()));
                if (*got) return false;
            }
            continue;
        }
        const Row* before = nullptr;
        std::int64_t rowid = 0;
        if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) {
            before = &up->before;
            rowid = up->rowid;
        } else {
            const auto& del = std::get<RowChange::Deleted>(c.change);
            before = &del.before;
            rowid = del.rowid;
        }
        if (rowid >= a) continue;
        key.clear();
        encode_key_component(Value::integer(rowid), key);
        auto got = lookup.get_into(key, stored);
        if (!got) return fail(std::move(got.error()));
        if (!*got) return false;
        auto row = decode_row(stored);
        if (!row) return fail(std::move(row.error()));
        if (auto r = check_row_width(*row, Value::integer(rowid), table, found->second.columns.size()); !r)
            return fail(std::move(r.error()));
        if (!same_values(*row, *before)) return false;
    }

    if (std::all_of(changes.begin(), changes.end(),
                    [](const RowChange& c) { return std::holds_alternative<RowChange::Deleted>(c.change); })) {
        std::vector<std::int64_t> ids;
        std::vector<const Row*> rows_gone;
        ids.reserve(order.size());
        rows_gone.reserve(order.size());
        for (std::size_t i : order) {
            const auto& del = std::get<RowChange::Deleted>(changes[i].change);
            ids.push_back(del.rowid);
            rows_gone.push_back(&del.before);
        }
        if (auto r = delete_stored_rows(storage, table, ids, rows_gone); !r) return fail(std::move(r.error()));
        return true;
    }

    bool covered = false;
    std::int64_t max_id = 0;
    for (std::size_t i : order) {
        const RowChange& c = changes[i];
        if (const auto* app = std::get_if<RowChange::Appended>(&c.change)) {
            if (app->count == 0) continue;
            const std::int64_t last = last_appended(*app);
            if (!covered || last > max_id) max_id = last;
            covered = true;
            auto it = std::lower_bound(rowids.begin(), rowids.end(), app->first);
            for (; it != rowids.end() && *it <= last; ++it) {
                const Row& row = rows[static_cast<std::size_t>(it - rowids.begin())];
                key.clear();
                encode_key_component(Value::integer(*it), key);
                if (auto r = store_row(storage, table, key, row); !r) return fail(std::move(r.error()));
                if (auto r = store_index_entries(storage, table, *it, row); !r) return fail(std::move(r.error()));
            }
        } else if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) {
            if (up->rowid >= a) continue;
            if (auto r = update_stored_row(storage, table, up->rowid, up->before, up->after); !r)
                return fail(std::move(r.error()));
        } else {
            const auto& del = std::get<RowChange::Deleted>(c.change);
            if (del.rowid >= a) continue;
            if (auto r = delete_stored_row(storage, table, del.rowid, del.before); !r)
                return fail(std::move(r.error()));
        }
    }

    if (covered) {
        auto entry = find_catalog_entry(storage, table);
        if (!entry) return fail(std::move(entry.error()));
        CatalogEntry& e = **entry;
        const std::uint64_t next = static_cast<std::uint64_t>(max_id) + 1;
        if (next > e.next_rowid) e.next_rowid = next;
        if (e.rowid_hint < e.next_rowid) e.rowid_hint = e.next_rowid + ROWID_HINT_STEP;
        if (auto r = write_catalog_entry(storage, table, e); !r) return fail(std::move(r.error()));
    }
    return true;
}

}  // namespace quorlix
