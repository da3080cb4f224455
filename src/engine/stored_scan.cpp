/*
 * Reads rows and index entries straight from the B-trees of a page file, building only the rows a
 * caller asks for. The functions that take a storage look up the table's catalog entry first, for
 * the tree root and column count; the stepping functions then work from what the cursor or walk
 * copied at opening. Table rows pass through the same stages on each path: key decoded, record
 * decoded, width checked. For an index range, `scan_stored_index` yields row ids in index order,
 * and `fetch_indexed_rows` can turn such ids into rows in that same order.
 */
#include "engine/stored_scan.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "value/keycodec.h"
#include "engine/stored_rows.h"

namespace quorlix {

// The cursor gets its own copy of the name and column count, so stepping it needs no further
// catalog lookup. An empty table still opens; its first step reports the end.
Result<TableCursor> open_table_cursor(PagedStorage& storage, std::string_view table) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    auto cursor = btree_seek(*storage.pager, (*entry)->root, std::nullopt);
    if (!cursor) return fail(std::move(cursor.error()));
    TableCursor out;
    out.pager = storage.pager.get();
    out.btree = *cursor;
    out.table = std::string(table);
    out.columns = (*entry)->columns.size();
    return out;
}

Result<void> decode_stored_row(ByteView key_bytes, ByteView record, std::string_view table, std::size_t columns,
                               Value& key, Row& row) {
    // The key comes first because the width check names the row by it. `key` is assigned only once
    // all checks pass, while `row` may already be overwritten when an error is returned.
    auto k = decode_single_key(key_bytes);
    if (!k) return fail(std::move(k.error()));
    if (auto r = decode_row_into(record, row); !r) return fail(std::move(r.error()));
    if (auto w = check_row_width(row, *k, table, columns); !w) return fail(std::move(w.error()));
    key = std::move(*k);
    return {};
}

Result<bool> next_table_row_into(TableCursor& cursor, Value& key, Row& row) {
    auto more = cursor.btree.next_into(*cursor.pager, cursor.key_buf, cursor.value_buf);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return false;
    if (auto r = decode_stored_row(cursor.key_buf, cursor.value_buf, cursor.table, cursor.columns, key, row); !r)
        return fail(std::move(r.error()));
    return true;
}

Result<TableWalk> open_table_walk(PagedStorage& storage, std::string_view table) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    auto scan = BTreeScan::open(*storage.pager, (*entry)->root);
    if (!scan) return fail(std::move(scan.error()));
    return TableWalk{std::move(*scan), std::string(table), (*entry)->columns.size(), storage.pager.get(),
                     (*entry)->root};
}

// The new scan is opened before the old one is replaced, so a failure leaves the walk at its
// present place. The root kept at opening is used again, without asking the catalog.
Result<void> restart_table_walk(TableWalk& walk) {
    auto scan = BTreeScan::open(*walk.pager, walk.root);
    if (!scan) return fail(std::move(scan.error()));
    walk.scan = std::move(*scan);
    return {};
}

Result<void> read_table_rows(PagedStorage& storage, std::string_view table, std::vector<std::int64_t>& rowids,
                             std::vector<Row>& rows) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    const std::size_t columns = (*entry)->columns.size();
    auto scan = BTreeScan::open(*storage.pager, (*entry)->root);
    if (!scan) return fail(std::move(scan.error()));
    ByteView key_bytes, value_bytes;
    for (;;) {
        auto more = scan->next(key_bytes, value_bytes);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        // A row id's key is read in place; any other key goes through the full decoder, for the
        // value the width check names or the decoder's own error.
        const std::optional<std::int64_t> id = decode_int_key(key_bytes);
        Value key;
        if (id) {
            key = Value::integer(*id);
        } else {
            auto decoded_key = decode_single_key(key_bytes);
            if (!decoded_key) return fail(std::move(decoded_key.error()));
            key = std::move(*decoded_key);
        }
        // Decoded where it stays.
        Row& row = rows.emplace_back();
        // The order of checks decides which error a damaged entry reports: a bad record first,
        // then a wrong width, then a key that is no Int. The last check also guarantees that `id`
        // holds a value when it is pushed below.
        auto decoded = decode_row_into(value_bytes, row);
        if (decoded) decoded = check_row_width(row, key, table, columns);
        if (decoded && !id) decoded = fail(Error::storage("table row key must be Int rowid"));
        if (!decoded) {
            // Drops the half-built row, so `rows` and `rowids` keep equal lengths.
            rows.pop_back();
            return fail(std::move(decoded.error()));
        }
        rowids.push_back(*id);
    }
}

// Rows that don't qualify are skipped inside the loop, so one call may read many entries. `row`
// can be overwritten by a row that is then skipped; `key` is set only for the row returned.
Result<bool> next_table_row_null_at(TableCursor& cursor, std::size_t position, Value& key, Row& row) {
    for (;;) {
        auto more = cursor.btree.next_into(*cursor.pager, cursor.key_buf, cursor.value_buf);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return false;
        // A record starts with its value count in two bytes, low byte first: 3 then 1 means 3 +
        // 256 = 259 columns. The quick probe runs only if that count equals the table's.
        const ByteView record = cursor.value_buf;
        // A record of the wrong width, or a position past the last column, takes the whole
        // road, which reports what is wrong with the row.
        const bool probe = record.size() >= 2 && position < cursor.columns &&
                           (static_cast<std::size_t>(record[0]) | (static_cast<std::size_t>(record[1]) << 8)) ==
                               cursor.columns;
        if (probe) {
            ByteCursor cur{record, 2};
            bool null = false;
            // Values have no fixed offset here, so those before `position` are decoded to get past
            // them. Each turn overwrites `null`, which leaves the answer for `position` itself.
            for (std::size_t i = 0; i <= position; ++i) {
                auto v = decode_row_value(cur);
                if (!v) return fail(std::move(v.error()));
                null = v->is_null();
            }
            if (!null) continue;
        }
        auto k = decode_single_key(cursor.key_buf);
        if (!k) return fail(std::move(k.error()));
        if (auto r = decode_row_into(record, row); !r) return fail(std::move(r.error()));
        if (auto w = check_row_width(row, *k, cursor.table, cursor.columns); !w) return fail(std::move(w.error()));
        // Still needed for records that did not take the probe. With a position past the last
        // column no row qualifies, yet each one is decoded and checked before the walk ends.
        if (position >= row.size() || !row[position].is_null()) continue;
        key = std::move(*k);
        return true;
    }
}

Result<std::optional<StoredRow>> next_table_row(TableCursor& cursor) {
    StoredRow out;
    auto more = next_table_row_into(cursor, out.key, out.row);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return std::optional<StoredRow>{};
    return std::optional<StoredRow>{std::move(out)};
}

Result<void> fetch_indexed_rows(PagedStorage& storage, std::string_view table, std::string_view index,
                                std::span<const std::int64_t> ids, std::vector<Row>& out) {
    if (ids.empty()) return {};
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    const std::size_t columns = (*entry)->columns.size();
    AscendingLookup lookup(*storage.pager, (*entry)->root);

    // Positions of `ids` in ascending id order; the ids of one index value already are.
    std::vector<std::size_t> order;
    // Sorted ids skip the permutation. Otherwise ids {7, 3, 7} give order {1, 0, 2}: row 3 is read
    // into slot 1, row 7 into slot 0, and slot 2 copies slot 0.
    const bool ascending = std::is_sorted(ids.begin(), ids.end());
    if (!ascending) {
        order.resize(ids.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    }

    const std::size_t base = out.size();
    // All slots exist before the first lookup, so rows can be filled out of order and references
    // into `out` stay valid during the loop. `undo` cuts back to `base`, leaving the caller's
    // earlier rows alone.
    out.resize(base + ids.size());
    auto undo = [&](Error e) {
        out.resize(base);
        return fail(std::move(e));
    };
    std::optional<std::size_t> first_missing;
    Bytes key, value;
    std::size_t previous = SIZE_MAX;
    bool previous_found = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::size_t at = ascending ? i : order[i];
        const std::int64_t id = ids[at];
        // Equal ids come in the order given, so a missing one was already counted at its first.
        if (previous != SIZE_MAX && ids[previous] == id) {
            if (previous_found) out[base + at] = out[base + previous];
            continue;
        }
        // Remembers a position in `ids`, not an id, so a repeat can find the slot to copy from.
        // SIZE_MAX means no id has been looked up yet.
        previous = at;
        key.clear();
        encode_key_component(Value::integer(id), key);
        auto got = lookup.get_into(key, value);
        if (!got) return undo(std::move(got.error()));
        previous_found = *got;
        if (!*got) {
            // Named only once the walk is over: the first missing id in the given order, as a
            // fetch in that order would meet it.
            if (!first_missing || at < *first_missing) first_missing = at;
            continue;
        }
        Row& row = out[base + at];
        if (auto r = decode_row_into(value, row); !r) return undo(std::move(r.error()));
        if (auto r = check_row_width(row, Value::integer(id), table, columns); !r) return undo(std::move(r.error()));
    }
    if (first_missing)
        return undo(Error::storage(fmt::format("index '{}' of table '{}' names row {} that the table does not hold",
                                               index, table, ids[*first_missing])));
    return {};
}

Result<std::vector<std::int64_t>> scan_stored_index(PagedStorage& storage, std::string_view table,
                                                    std::string_view column, const Bound& lower,
                                                    const Bound& upper) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    const IndexCatalogEntry* index = nullptr;
    // Only the leading column has to match, so an index over several columns serves too.
    for (const IndexCatalogEntry& ix : (*entry)->indexes) {
        if (!ix.columns.empty() && ix.columns.front() == column) {
            index = &ix;
            break;
        }
    }
    if (index == nullptr) return fail(Error::execution(fmt::format("no index on '{}.{}'", table, column)));

    // An included bound seeks with the value's encoding alone: it sorts before every entry
    // that starts with the value, whatever the later components hold (a Bool sorts below an
    // Int). An excluded bound seeks past every entry that starts with the value.
    Bytes probe;
    switch (lower.kind) {
        case Bound::Kind::Included: encode_key_component(lower.value, probe); break;
        case Bound::Kind::Excluded:
            encode_key_component(lower.value, probe);
            encode_key_component(Value::integer(std::numeric_limits<std::int64_t>::max()), probe);
            break;
        case Bound::Kind::Unbounded: break;
    }
    Pager& pager = *storage.pager;
    // The seek only picks the starting leaf position; the comparisons in the loop decide which
    // entries belong to the range.
    auto cursor = btree_seek(pager, index->root,
                             lower.kind == Bound::Kind::Unbounded ? std::nullopt : std::optional<ByteView>(probe));
    if (!cursor) return fail(std::move(cursor.error()));
    const std::size_t n = index->columns.size();
    std::vector<std::int64_t> ids;
    Bytes k, v;
    for (;;) {
        auto more = cursor->next_into(pager, k, v);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto decoded = decode_index_key(k, n);
        if (!decoded) return fail(std::move(decoded.error()));
        const Value& first = decoded->values.front();
        if (lower.kind != Bound::Kind::Unbounded) {
            auto c = first.cmp(lower.value);
            // Entries at or before an excluded bound are passed over rather than ending the walk,
            // since later ones can still qualify.
            if (c < 0 || (lower.kind == Bound::Kind::Excluded && c == 0)) continue;
        }
        if (upper.kind != Bound::Kind::Unbounded) {
            auto c = first.cmp(upper.value);
            // Entries come in ascending order of their first value, so the first one beyond the
            // upper bound ends the scan. With first values 3, 5, 5, 8, lower excluded 5 and upper
            // included 8, only the row id of 8 is returned.
            if (c > 0 || (upper.kind == Bound::Kind::Excluded && c == 0)) break;
        }
        ids.push_back(decoded->rowid);
    }
    return ids;
}

}  // namespace quorlix
