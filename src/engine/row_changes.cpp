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
struct WriteOrder {
    std::vector<std::size_t> order;
    bool by_rowid = false;
};

std::int64_t changed_rowid(const RowChange& c) {
    if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) return up->rowid;
    if (const auto* del = std::get_if<RowChange::Deleted>(&c.change)) return del->rowid;
    return std::numeric_limits<std::int64_t>::max();  // appends keep their place after the rest
}

WriteOrder write_order(const CatalogEntry& entry, std::span<const RowChange> changes) {
    WriteOrder plan;
    std::vector<std::size_t>& order = plan.order;
    order.resize(changes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    bool updates = false, deletes = false, appends = false;
    Bytes a, b;
    for (const RowChange& c : changes) {
        if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) {
            if (moves_unique_key(entry, *up, a, b)) return plan;
            updates = true;
        } else if (std::holds_alternative<RowChange::Deleted>(c.change)) {
            deletes = true;
        } else {
            appends = true;
        }
    }
    if (deletes && (updates || appends)) return plan;
    // Stable: the changes of one row keep their order. Changes made in table order (a DELETE's
    // rows) are in row id order already.
    auto by_rowid = [&](std::size_t x, std::size_t y) { return changed_rowid(changes[x]) < changed_rowid(changes[y]); };
    if (!std::is_sorted(order.begin(), order.end(), by_rowid)) std::stable_sort(order.begin(), order.end(), by_rowid);
    plan.by_rowid = true;
    return plan;
}

// The row a change expects to find stored, and its id.
std::pair<const Row*, std::int64_t> expected_row(const RowChange& c) {
    if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) return {&up->before, up->rowid};
    const auto& del = std::get<RowChange::Deleted>(c.change);
    return {&del.before, del.rowid};
}

// Whether the stored record is `before`, with the errors its decoding gives. A record that is
// byte for byte `before`'s own encoding decodes to `before` (every value compares equal to
// itself) unless a text in it is not UTF-8: that case is settled without decoding.
Result<bool> record_is(ByteView stored, const Row& before, std::int64_t rowid, std::string_view table,
                       std::size_t columns, Bytes& scratch) {
    scratch.clear();
    if (before.size() == columns && encode_row(before, scratch) && std::ranges::equal(scratch, stored) &&
        std::ranges::all_of(before, [](const Value& v) { return !v.has_text() || !utf8_error(v.as_text()); }))
        return true;
    auto row = decode_row(stored);
    if (!row) return fail(std::move(row.error()));
    if (auto r = check_row_width(*row, Value::integer(rowid), table, columns); !r) return fail(std::move(r.error()));
    return same_values(*row, before);
}

// Whether the stored record under `key` (looked up through `lookup`) is `before`: false when
// it is absent or holds other values.
Result<bool> holds_row(BTreeLookup& lookup, ByteView key, Bytes& stored, const Row& before, std::int64_t rowid,
                       std::string_view table, std::size_t columns, Bytes& scratch) {
    auto got = lookup.get_into(key, stored);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return false;
    return record_is(stored, before, rowid, table, columns, scratch);
}

// Whether changes[order[at]] may join a run of deletions checked and erased leaf by leaf: the
// one-by-one loop would check and erase it in its leaf too (a row changed twice stops that).
bool joins_deletion_run(std::span<const RowChange> changes, const std::vector<std::size_t>& order, std::size_t at,
                        std::int64_t appended_from) {
    const auto* del = std::get_if<RowChange::Deleted>(&changes[order[at]].change);
    if (del == nullptr || del->rowid >= appended_from) return false;
    return at + 1 == order.size() || changed_rowid(changes[order[at + 1]]) != del->rowid;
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

    const WriteOrder plan = write_order(found->second, changes);
    const std::vector<std::size_t>& order = plan.order;
    const std::size_t columns = found->second.columns.size();
    BTreeLookup lookup(*storage.pager, found->second.root);
    Bytes key, stored, record;

    // In row id order a change's check and its row-tree write meet the same leaf one after the
    // other: both are done in one visit, so a leaf is read once instead of once for the checks
    // and, when the changes touch more pages than the cache holds, again for the writes. Only
    // edits that stay within their leaf go this way (no split, no overflow chain taken or
    // given), so the tree keeps its pages and its free list: should a later check fail, the
    // table is rewritten from memory exactly as if nothing had been written (the old tree's
    // pages are all freed, whatever they hold). A row changed twice stops it, as the later
    // change must be checked against the row as it was stored.
    std::size_t done = 0;
    // The run's keys share one buffer: a block per key would cost an allocation and a free per
    // deleted row.
    Bytes run_bytes;
    std::vector<std::size_t> run_ends;
    std::vector<ByteView> run_views;
    Bytes scratch;
    while (plan.by_rowid && done < order.size()) {
        // A run of deletions is checked and erased leaf by leaf: a leaf is parsed and edited
        // once for all its rows instead of twice per row, with the same pages at the end.
        std::size_t run_end = done;
        while (run_end < order.size() && joins_deletion_run(changes, order, run_end, a)) ++run_end;
        if (run_end > done) {
            run_bytes.clear();
            run_ends.clear();
            run_ends.reserve(run_end - done);
            for (std::size_t i = done; i < run_end; ++i) {
                encode_key_component(Value::integer(changed_rowid(changes[order[i]])), run_bytes);
                // Every row id key has the first one's width: the buffer is sized once.
                if (i == done) run_bytes.reserve(run_bytes.size() * (run_end - done));
                run_ends.push_back(run_bytes.size());
            }
            // Views are taken once the buffer has stopped growing.
            run_views.clear();
            for (std::size_t i = 0, from = 0; i < run_ends.size(); from = run_ends[i++])
                run_views.emplace_back(run_bytes.data() + from, run_ends[i] - from);
            const std::size_t first = done;
            auto erased = btree_erase_checked(
                *storage.pager, found->second.root, run_views, [&](std::size_t i, ByteView value) {
                    if (first + i + ROW_PREFETCH_AHEAD < run_end)
                        prefetch_row(
                            std::get<RowChange::Deleted>(changes[order[first + i + ROW_PREFETCH_AHEAD]].change).before);
                    const auto& del = std::get<RowChange::Deleted>(changes[order[first + i]].change);
                    return record_is(value, del.before, del.rowid, table, columns, scratch);
                });
            if (!erased) return fail(std::move(erased.error()));
            done += erased->erased;
            if (erased->stop == CheckedErase::Stop::Differs) return false;
            if (erased->stop == CheckedErase::Stop::Done) continue;
        }
        const RowChange& c = changes[order[done]];
        if (std::holds_alternative<RowChange::Appended>(c.change)) break;
        const auto [before, rowid] = expected_row(c);
        if (rowid >= a) {
            ++done;
            continue;
        }
        if (done + 1 < order.size() && changed_rowid(changes[order[done + 1]]) == rowid) break;
        key.clear();
        encode_key_component(Value::integer(rowid), key);
        auto holds = holds_row(lookup, key, stored, *before, rowid, table, columns, scratch);
        if (!holds) return fail(std::move(holds.error()));
        if (!*holds) return false;
        Result<bool> written = false;
        if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) {
            record.clear();
            if (!encode_row(up->after, record)) break;  // the row write below reports it
            written = lookup.replace_found(key, record);
        } else {
            written = lookup.erase_found(key);
        }
        if (!written) return fail(std::move(written.error()));
        if (!*written) break;
        ++done;
    }

    // The other changes are all checked against the trees before the first of them is written.
    // The checks only read, so they walk the write order backwards: the cache then ends the
    // checks holding the leaves the writes visit first, instead of having just evicted them
    // when the changes touch more pages than it holds.
    // Neighbouring row ids share a leaf, and the checks of a sorted write order meet them one
    // after another: the lookup keeps the last leaf instead of descending again for each.
    for (auto at = order.rbegin(); at != order.rend() - static_cast<std::ptrdiff_t>(done); ++at) {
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
        const auto [before, rowid] = expected_row(c);
        if (rowid >= a) continue;
        key.clear();
        encode_key_component(Value::integer(rowid), key);
        auto holds = holds_row(lookup, key, stored, *before, rowid, table, columns, scratch);
        if (!holds) return fail(std::move(holds.error()));
        if (!*holds) return false;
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
        if (auto r = delete_stored_rows(storage, table, ids, rows_gone, done); !r) return fail(std::move(r.error()));
        return true;
    }

    bool covered = false;
    std::int64_t max_id = 0;
    for (std::size_t at = 0; at < order.size(); ++at) {
        const RowChange& c = changes[order[at]];
        if (at < done) {
            // Its row is written: what is left are the index entries whose keys it moves.
            if (const auto* up = std::get_if<RowChange::Updated>(&c.change); up && up->rowid < a) {
                if (auto r = move_index_entries(storage, table, up->rowid, up->before, up->after); !r)
                    return fail(std::move(r.error()));
            }
            continue;
        }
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
