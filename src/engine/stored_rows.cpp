#include "engine/stored_rows.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "storage/bptree.h"
#include "engine/database.h"

namespace quorlix {

namespace {

constexpr std::size_t ROWID_KEY_LEN = 9;

void append_rowid(std::int64_t rowid, Bytes& out) { encode_key_component(Value::integer(rowid), out); }

// The row tree's key of `rowid`, built in `key` (the storage's scratch): the row-at-a-time
// writes below would otherwise allocate a key per row.
ByteView rowid_key_in(Bytes& key, std::int64_t rowid) {
    key.clear();
    append_rowid(rowid, key);
    return key;
}

}  // namespace

Bytes rowid_key(std::int64_t rowid) {
    Bytes key;
    key.reserve(ROWID_KEY_LEN);
    append_rowid(rowid, key);
    return key;
}

bool append_index_key_values(const Row& row, std::span<const std::uint64_t> positions, Bytes& out) {
    for (std::uint64_t p : positions)
        if (p >= row.size() || row[p].is_null()) return false;
    for (std::uint64_t p : positions) encode_key_component(row[p], out);
    return true;
}

std::size_t index_key_len(const Row& row, std::span<const std::uint64_t> positions) {
    std::size_t len = ROWID_KEY_LEN;
    for (std::uint64_t p : positions) {
        if (p >= row.size() || row[p].is_null()) return 0;
        len += key_component_len(row[p]);
    }
    return len;
}

Result<void> check_row_width(const Row& row, const Value& rowid, std::string_view table, std::size_t columns) {
    if (row.size() == columns) return {};
    return fail(Error::storage(
        fmt::format("row {} of table '{}' has {} values, expected {}", rowid.display(), table, row.size(), columns)));
}

std::optional<std::vector<Value>> stored_index_key_from_row(const Row& row, std::span<const std::uint64_t> positions) {
    std::vector<Value> key;
    key.reserve(positions.size());
    for (std::uint64_t p : positions) {
        if (p >= row.size() || row[p].is_null()) return std::nullopt;
        key.push_back(row[p]);
    }
    return key;
}

// ---------------------------------------------------------------------------
// Row ids and rows

Result<Value> allocate_rowid(PagedStorage& storage, std::string_view table) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    CatalogEntry& e = **entry;
    const std::uint64_t id = e.next_rowid;
    auto rowid = rowid_from_counter(id);
    if (!rowid) return fail(std::move(rowid.error()));
    e.next_rowid = id + 1;
    if (e.next_rowid > e.rowid_hint) {
        e.rowid_hint = id + 1 + ROWID_HINT_STEP;
        if (auto r = write_catalog_entry(storage, table, e); !r) return fail(std::move(r.error()));
    }
    return Value::integer(*rowid);
}

Result<void> store_row(PagedStorage& storage, std::string_view table, ByteView key, const Row& row) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    // One buffer for every record the storage writes: a statement that stores many rows would
    // otherwise take and give back a heap block per row. The tree copies the record, and a
    // buffer grown by one long row is not kept.
    Bytes& record = storage.row_scratch.record;
    record.clear();
    auto let_go_if_long = [&record] {
        if (record.capacity() > RowWriteScratch::KEPT_RECORD_BYTES) Bytes().swap(record);
    };
    // An encoding refused part way (a text past the record's limit) may have grown it as well.
    if (auto r = encode_row(row, record); !r) {
        let_go_if_long();
        return r;
    }
    CatalogEntry& e = **entry;
    auto root = btree_insert(*storage.pager, e.root, key, record);
    let_go_if_long();
    if (!root) return fail(std::move(root.error()));
    if (*root == e.root) return {};
    e.root = *root;
    return write_catalog_entry(storage, table, e);
}

Result<std::optional<Row>> fetch_row(PagedStorage& storage, std::string_view table, const Value& rowid) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    Bytes key;
    encode_key_component(rowid, key);
    auto got = btree_get(*storage.pager, (*entry)->root, key);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return std::optional<Row>{};
    auto row = decode_row(**got);
    if (!row) return fail(std::move(row.error()));
    if (auto r = check_row_width(*row, rowid, table, (*entry)->columns.size()); !r) return fail(std::move(r.error()));
    return std::optional<Row>{std::move(*row)};
}

// ---------------------------------------------------------------------------
// Index entries

// A unique index first walks the entries with equal column values: a stored row under one of
// their ids is a violation, an entry whose row is gone is stale and removed. The inserting
// row's own entry never counts against it.
Result<std::uint64_t> insert_encoded_index_entry(PagedStorage& storage, std::string_view table, std::uint64_t root,
                                            std::int64_t rowid, const Row& row,
                                            std::span<const std::uint64_t> positions, bool unique, Bytes& key,
                                            std::size_t prefix_len) {
    Pager& pager = *storage.pager;
    if (unique) {
        key.resize(prefix_len);
        append_rowid(std::numeric_limits<std::int64_t>::min(), key);
        auto cursor = btree_seek(pager, root, ByteView(key));
        if (!cursor) return fail(std::move(cursor.error()));
        std::vector<std::int64_t> holders;
        Bytes k, v;
        for (;;) {
            auto more = cursor->next_into(pager, k, v);
            if (!more) return fail(std::move(more.error()));
            if (!*more) break;
            auto decoded = decode_index_key(k, positions.size());
            if (!decoded) return fail(std::move(decoded.error()));
            bool same = true;
            for (std::size_t j = 0; j < positions.size() && same; ++j)
                same = decoded->values[j].cmp(row[positions[j]]) == 0;
            if (!same) break;
            if (decoded->rowid != rowid) holders.push_back(decoded->rowid);
        }
        for (std::int64_t holder : holders) {
            auto stored = fetch_row(storage, table, Value::integer(holder));
            if (!stored) return fail(std::move(stored.error()));
            if (*stored) {
                std::vector<Value> values;
                values.reserve(positions.size());
                for (std::uint64_t p : positions) values.push_back(row[p]);
                return fail(Error::execution(
                    fmt::format("unique constraint violated: duplicate key {}", debug_list(values))));
            }
            key.resize(prefix_len);
            append_rowid(holder, key);
            if (auto r = btree_delete(pager, root, key); !r) return fail(std::move(r.error()));
        }
        key.resize(prefix_len);
        append_rowid(rowid, key);
    }
    auto new_root = btree_insert(pager, root, key, ByteView());
    if (!new_root) return fail(std::move(new_root.error()));
    return *new_root;
}

Result<std::uint64_t> insert_index_entry(PagedStorage& storage, std::string_view table, std::uint64_t root,
                                         std::int64_t rowid, const Row& row, std::span<const std::uint64_t> positions,
                                         bool unique) {
    Bytes key;
    if (!append_index_key_values(row, positions, key)) return root;
    const std::size_t prefix_len = key.size();
    append_rowid(rowid, key);
    return insert_encoded_index_entry(storage, table, root, rowid, row, positions, unique, key, prefix_len);
}

namespace {

// Adds the row's entry to the indexes `only` marks (every index when `only` is empty), in
// catalog order, with the unique checks; moved roots reach the catalog tree.
Result<void> add_index_entries(PagedStorage& storage, std::string_view table, std::int64_t rowid, const Row& row,
                               std::span<const std::uint8_t> only) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    CatalogEntry& e = **entry;
    bool moved = false;
    Bytes key;
    // The loop reads the cached entry in place: nothing below adds or removes indexes.
    for (std::size_t i = 0; i < e.indexes.size(); ++i) {
        if (!only.empty() && (i >= only.size() || only[i] == 0)) continue;
        IndexCatalogEntry& ix = e.indexes[i];
        key.clear();
        if (!append_index_key_values(row, ix.positions, key)) continue;
        const std::size_t prefix_len = key.size();
        append_rowid(rowid, key);
        auto root = insert_encoded_index_entry(storage, table, ix.root, rowid, row, ix.positions, ix.unique, key, prefix_len);
        if (!root) {
            // Roots moved by the indexes before this one must still reach the catalog tree.
            if (moved) (void)write_catalog_entry(storage, table, e);
            return fail(std::move(root.error()));
        }
        if (*root != ix.root) {
            ix.root = *root;
            moved = true;
        }
    }
    if (moved) return write_catalog_entry(storage, table, e);
    return {};
}

}  // namespace

Result<void> store_index_entries(PagedStorage& storage, std::string_view table, std::int64_t rowid, const Row& row) {
    return add_index_entries(storage, table, rowid, row, {});
}

Result<void> remove_index_entries(PagedStorage& storage, std::string_view table, std::int64_t rowid, const Row& row) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    Bytes key;
    for (const IndexCatalogEntry& ix : (*entry)->indexes) {
        key.clear();
        if (!append_index_key_values(row, ix.positions, key)) continue;
        append_rowid(rowid, key);
        if (auto r = btree_delete(*storage.pager, ix.root, key); !r) return fail(std::move(r.error()));
    }
    return {};
}

namespace {

// Removes the row's entries from the indexes whose key bytes the update changes and marks
// them in `moves` (one flag per index, in catalog order); false when no key changes.
Result<bool> remove_moved_index_entries(PagedStorage& storage, std::string_view table, std::int64_t rowid,
                                        const Row& old_row, const Row& new_row, std::vector<std::uint8_t>& moves) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    // An index whose key encodes to the same bytes before and after keeps its entry: only the
    // changed keys are removed here and added (with their unique checks) after the row is
    // stored. Values that compare equal but encode differently (1 and 1.0) still move, so the
    // stored entry always holds the row's own encoding.
    const std::size_t n = (*entry)->indexes.size();
    Bytes& old_key = storage.row_scratch.old_key;
    Bytes& new_key = storage.row_scratch.new_key;
    moves.assign(n, 0);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const IndexCatalogEntry& ix = (*entry)->indexes[i];
        old_key.clear();
        new_key.clear();
        const bool had = append_index_key_values(old_row, ix.positions, old_key);
        const bool has = append_index_key_values(new_row, ix.positions, new_key);
        if (had == has && (!had || old_key == new_key)) continue;
        moves[i] = 1;
        any = true;
        if (!had) continue;
        append_rowid(rowid, old_key);
        if (auto r = btree_delete(*storage.pager, ix.root, old_key); !r) return fail(std::move(r.error()));
    }
    return any;
}

}  // namespace

Result<void> update_stored_row(PagedStorage& storage, std::string_view table, std::int64_t rowid, const Row& old_row,
                               const Row& new_row) {
    std::vector<std::uint8_t>& moves = storage.row_scratch.moves;
    auto any = remove_moved_index_entries(storage, table, rowid, old_row, new_row, moves);
    if (!any) return fail(std::move(any.error()));
    if (auto r = store_row(storage, table, rowid_key_in(storage.row_scratch.rowid_key, rowid), new_row); !r) return r;
    if (!*any) return {};
    return add_index_entries(storage, table, rowid, new_row, moves);
}

Result<void> move_index_entries(PagedStorage& storage, std::string_view table, std::int64_t rowid, const Row& old_row,
                                const Row& new_row) {
    std::vector<std::uint8_t>& moves = storage.row_scratch.moves;
    auto any = remove_moved_index_entries(storage, table, rowid, old_row, new_row, moves);
    if (!any) return fail(std::move(any.error()));
    if (!*any) return {};
    return add_index_entries(storage, table, rowid, new_row, moves);
}

Result<void> delete_stored_row(PagedStorage& storage, std::string_view table, std::int64_t rowid, const Row& row) {
    if (auto r = remove_index_entries(storage, table, rowid, row); !r) return r;
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    const ByteView key = rowid_key_in(storage.row_scratch.rowid_key, rowid);
    if (auto r = btree_delete(*storage.pager, (*entry)->root, key); !r) return fail(std::move(r.error()));
    return {};
}

namespace {

// Keys held back to back in one buffer, handed out ascending as views into a second buffer
// that holds them in that order.
class KeyBatch {
public:
    void reserve(std::size_t keys, std::size_t bytes) {
        ends_.reserve(keys);
        bytes_.reserve(bytes);
    }
    Bytes& bytes() noexcept { return bytes_; }
    void close_key() { ends_.push_back(bytes_.size()); }
    // The keys in ascending byte order, as the tree orders them; valid while the batch lives.
    std::vector<ByteView> sorted();

private:
    // A key's place in `bytes_` and its first sixteen bytes as two big-endian words (zeros
    // past its end): sorting compares the words held here, and reads the key itself only where
    // they tie, instead of chasing every compared key through a buffer larger than the cache.
    struct Sortable {
        std::uint64_t head0 = 0, head1 = 0;
        std::size_t from = 0;
        std::uint32_t len = 0;
    };
    static constexpr std::size_t HEAD = 16;

    ByteView key(const Sortable& s) const noexcept { return {bytes_.data() + s.from, s.len}; }

    Bytes bytes_;
    std::vector<std::size_t> ends_;
    Bytes ordered_;
};

std::vector<ByteView> KeyBatch::sorted() {
    std::vector<ByteView> out;
    out.reserve(ends_.size());
    auto less = [](ByteView a, ByteView b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); };
    std::size_t from = 0;
    for (std::size_t end : ends_) {
        out.emplace_back(bytes_.data() + from, end - from);
        from = end;
    }
    // Rows deleted in row id order mostly give their keys in order already (the row tree's
    // always, an index's whose key grows with the row or is one value for them all).
    if (std::is_sorted(out.begin(), out.end(), less)) return out;

    std::vector<Sortable> order(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const ByteView k = out[i];
        const std::string_view text(reinterpret_cast<const char*>(k.data()), k.size());
        order[i] = Sortable{text_prefix_key(text), k.size() > 8 ? text_prefix_key(text.substr(8)) : 0,
                            static_cast<std::size_t>(k.data() - bytes_.data()), static_cast<std::uint32_t>(k.size())};
    }
    // Equal heads mean equal first sixteen bytes, a shorter key padded with zeros: the bytes
    // past them settle the order, and where one key has none left it is a prefix of the other
    // (or equal to it), so the shorter comes first.
    std::sort(order.begin(), order.end(), [&](const Sortable& a, const Sortable& b) {
        if (a.head0 != b.head0) return a.head0 < b.head0;
        if (a.head1 != b.head1) return a.head1 < b.head1;
        const ByteView x = key(a), y = key(b);
        const ByteView xr = x.size() > HEAD ? x.subspan(HEAD) : ByteView();
        const ByteView yr = y.size() > HEAD ? y.subspan(HEAD) : ByteView();
        if (!xr.empty() || !yr.empty()) return less(xr, yr);
        return x.size() < y.size();
    });
    // The tree walk reads the keys in this order: laid out in it, they come in one stream.
    ordered_.resize(bytes_.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const ByteView k = key(order[i]);
        if (!k.empty()) std::memcpy(ordered_.data() + at, k.data(), k.size());
        out[i] = ByteView(ordered_.data() + at, k.size());
        at += k.size();
    }
    return out;
}

}  // namespace

Result<void> delete_stored_rows(PagedStorage& storage, std::string_view table, std::span<const std::int64_t> rowids,
                                std::span<const Row* const> rows, std::size_t rows_erased) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    Pager& pager = *storage.pager;
    const std::size_t n = std::min(rowids.size(), rows.size());
    const std::vector<IndexCatalogEntry>& indexes = (*entry)->indexes;
    // Every index's keys from one walk over the rows, each a block of its own that a walk per
    // index would wait on memory for again; the trees are then changed index by index.
    std::vector<KeyBatch> batches(indexes.size());
    for (std::size_t k = 0; k < indexes.size(); ++k)
        batches[k].reserve(n, n * (ROWID_KEY_LEN + 8 * indexes[k].positions.size()));
    for (std::size_t i = 0; i < n; ++i) {
        if (i + ROW_PREFETCH_AHEAD < n) prefetch_row(*rows[i + ROW_PREFETCH_AHEAD]);
        for (std::size_t k = 0; k < indexes.size(); ++k) {
            KeyBatch& batch = batches[k];
            if (!append_index_key_values(*rows[i], indexes[k].positions, batch.bytes())) continue;
            append_rowid(rowids[i], batch.bytes());
            batch.close_key();
        }
    }
    for (std::size_t k = 0; k < indexes.size(); ++k)
        if (auto r = btree_delete_sorted(pager, indexes[k].root, batches[k].sorted()); !r) return fail(std::move(r.error()));
    KeyBatch batch;
    batch.reserve(n, n * ROWID_KEY_LEN);
    for (std::size_t i = std::min(rows_erased, n); i < n; ++i) {
        append_rowid(rowids[i], batch.bytes());
        batch.close_key();
    }
    if (auto r = btree_delete_sorted(pager, (*entry)->root, batch.sorted()); !r) return fail(std::move(r.error()));
    return {};
}

}  // namespace quorlix
