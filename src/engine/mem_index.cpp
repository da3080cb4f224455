#include "engine/mem_index.h"

#include <algorithm>
#include <array>
#include <compare>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "storage/bptree.h"
#include "engine/bulk_writes.h"
#include "engine/stored_rows.h"

namespace quorlix {

namespace {

// A table decoded without row ids, or changed by hand, gets 1..n.
void repair_rowids(Table& t) {
    const std::size_t n = t.rows.size();
    if (t.rowids.size() == n) return;
    t.rowids.resize(n);
    for (std::size_t i = 0; i < n; ++i) t.rowids[i] = static_cast<std::int64_t>(i + 1);
    if (n >= t.next_rowid) t.next_rowid = n + 1;
}

std::optional<std::size_t> first_pk_column(const std::vector<Column>& columns) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].data_type.kind == DataType::Kind::Pk) return i;
    return std::nullopt;
}

// Positions of the named columns in the table's current columns; absent when one is gone.
std::optional<std::vector<std::uint64_t>> resolve_positions(const std::vector<Column>& columns,
                                                            const std::vector<std::string>& names) {
    std::vector<std::uint64_t> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        auto it = std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.name == name; });
        if (it == columns.end()) return std::nullopt;
        out.push_back(static_cast<std::uint64_t>(it - columns.begin()));
    }
    return out;
}

Error unique_violation(const IndexKey& key) {
    return Error::execution(fmt::format("unique constraint violated: duplicate key {}", debug_list(key)));
}

bool same_key(const std::optional<IndexKey>& a, const std::optional<IndexKey>& b) {
    return a && b && cmp_values(*a, *b) == 0;
}

// `same_key` of the keys the two rows would give, read in the rows: an update that leaves an
// index's columns alone builds no key for it.
bool same_row_key(const Row& a, const Row& b, std::span<const std::uint64_t> positions) {
    for (std::uint64_t p : positions) {
        if (p >= a.size() || p >= b.size() || a[p].is_null() || b[p].is_null()) return false;
        if (a[p].cmp(b[p]) != 0) return false;
    }
    return true;
}

void remove_id(MemIndex& ix, const IndexKey& key, std::int64_t rowid) {
    auto it = ix.entries.find(key);
    if (it == ix.entries.end()) return;
    it->second.remove(rowid);
    if (it->second.empty()) ix.entries.erase(it);
}

void add_id(MemIndex& ix, IndexKey key, std::int64_t rowid) {
    ix.entries.try_emplace(std::move(key)).first->second.add(rowid);
}

// A row with a key, by its first value's head: keys are sorted as these 16 bytes, and a row is
// read only where heads tie and do not settle the key. Rows are counted in 32 bits: a table
// held in memory never comes near that many.
struct HeadedRow {
    std::uint64_t word = 0;
    std::uint32_t row = 0;
    std::uint8_t block = 0;
    // Nonzero when the row's key is one value equivalent to the one `FewTexts` numbered so.
    std::uint8_t mark = 0;

    static HeadedRow of(const Value& first, std::size_t row) noexcept {
        const KeyHead h = key_head(first);
        return HeadedRow{h.word, static_cast<std::uint32_t>(row), h.block};
    }
    bool same_head(const HeadedRow& o) const noexcept { return block == o.block && word == o.word; }
};

// At most this many distinct heads are sorted by their ranks instead of by their bytes.
constexpr std::size_t FEW_HEADS = 16;

// The first few distinct values met in a column whose heads do not hold them whole (the texts of
// a status column), numbered from 1, to mark the rows that hold them while each row is at hand:
// a run of equal heads whose rows all bear one mark is then one key, found without reading its
// rows again. Once one value more turns up, no row is marked any more (a column of many values
// shows that early), and runs with an unmarked row are compared row by row.
class FewTexts {
public:
    // The value's number, or 0. The value must stay in place while the marks are used.
    std::uint8_t mark(const Value& v, const KeyHead& head) {
        if (full_) return 0;
        if (n_ > 0 && heads_[last_] == head && values_[last_]->cmp(v) == 0) return static_cast<std::uint8_t>(last_ + 1);
        for (std::size_t j = 0; j < n_; ++j)
            if (heads_[j] == head && values_[j]->cmp(v) == 0) return static_cast<std::uint8_t>((last_ = j) + 1);
        if (n_ == FEW_HEADS) {
            full_ = true;
            return 0;
        }
        heads_[n_] = head;
        values_[n_] = &v;
        last_ = n_++;
        return static_cast<std::uint8_t>(n_);
    }

private:
    std::array<KeyHead, FEW_HEADS> heads_{};
    std::array<const Value*, FEW_HEADS> values_{};
    std::size_t n_ = 0;
    std::size_t last_ = 0;
    bool full_ = false;
};

// Sorts by (head, row), rows given in row order, when the rows hold at most FEW_HEADS distinct
// heads (a status column): the rows are counted by head and placed by their head's rank, two
// passes where the radix sort takes two for each byte in which the heads differ (all eight
// of a text's). False, with nothing moved, when there are more; the rows that tell so are
// few, as a column of many values shows them early.
bool sort_few_heads(std::vector<HeadedRow>& keyed, std::vector<HeadedRow>& other) {
    std::array<HeadedRow, FEW_HEADS> heads{};
    std::array<std::size_t, FEW_HEADS> count{};
    std::size_t n = 0;
    std::size_t last = 0;
    // Rows of one head often come in runs: the head found last is tried first.
    const auto find = [&](const HeadedRow& h) {
        if (n > 0 && heads[last].same_head(h)) return last;
        std::size_t j = 0;
        while (j < n && !heads[j].same_head(h)) ++j;
        return last = j;
    };
    for (const HeadedRow& h : keyed) {
        const std::size_t j = find(h);
        if (j == n) {
            if (n == FEW_HEADS) return false;
            heads[n++] = h;
        }
        ++count[j];
    }
    std::array<std::size_t, FEW_HEADS> order{};
    for (std::size_t j = 0; j < n; ++j) order[j] = j;
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), [&](std::size_t a, std::size_t b) {
        return heads[a].block != heads[b].block ? heads[a].block < heads[b].block : heads[a].word < heads[b].word;
    });
    std::array<std::size_t, FEW_HEADS> start{};
    for (std::size_t k = 0, at = 0; k < n; ++k) {
        start[order[k]] = at;
        at += count[order[k]];
    }
    for (const HeadedRow& h : keyed) other[start[find(h)]++] = h;
    keyed.swap(other);
    return true;
}

// Sorts by (head, row), rows given in row order: a stable least-significant-digit radix sort
// on the head's nine bytes, skipping every byte that all rows share (most of an Int's). Rows
// loaded in key order (an id column) are left as they are.
void sort_by_head(std::vector<HeadedRow>& keyed) {
    const auto before = [](const HeadedRow& a, const HeadedRow& b) {
        return a.block != b.block ? a.block < b.block : a.word < b.word;
    };
    if (std::is_sorted(keyed.begin(), keyed.end(), before)) return;
    std::vector<HeadedRow> other(keyed.size());
    if (sort_few_heads(keyed, other)) return;
    // Digits 0..7 are the word's bytes from the lowest, digit 8 the block. A digit's counts do
    // not depend on the order of the rows, so all nine are taken in one pass over them.
    const auto digit = [](const HeadedRow& h, unsigned d) {
        return static_cast<std::size_t>(d < 8 ? (h.word >> (8 * d)) & 0xff : h.block);
    };
    std::vector<std::array<std::size_t, 257>> count(9);
    for (const HeadedRow& h : keyed) {
        for (unsigned d = 0; d < 8; ++d) ++count[d][((h.word >> (8 * d)) & 0xff) + 1];
        ++count[8][std::size_t{h.block} + 1];
    }
    for (unsigned d = 0; d < 9; ++d) {
        std::array<std::size_t, 257>& c = count[d];
        if (std::any_of(c.begin() + 1, c.end(), [&](std::size_t n) { return n == keyed.size(); })) continue;
        for (std::size_t b = 1; b < c.size(); ++b) c[b] += c[b - 1];
        for (const HeadedRow& h : keyed) other[c[digit(h, d)]++] = h;
        keyed.swap(other);
    }
}

// Orders the rows by their keys, in `Value::cmp`'s order, and hands each group of equal keys to
// `emit` (a span of the rows, in row order) in ascending key order: what a stable sort by key
// and a walk over its runs give. `cmp_keys(a, b)` orders the keys of two rows; `ahead(r)` asks
// for row r's key before it is compared.
//
// The rows are sorted by head as plain numbers, which is that order wherever the heads differ
// and keeps row order among equal heads. A run of equal heads that does not settle the key (a
// text's first eight bytes, a key of several values) is then walked once: keys that share the
// head are nearly always equal (a status column), and only a run found out of order is sorted
// by its values.
template <class CmpKeys, class Ahead, class Emit>
void for_each_key_group(std::vector<HeadedRow>& keyed, bool one_value, CmpKeys cmp_keys, Ahead ahead, Emit emit) {
    sort_by_head(keyed);
    const std::span<const HeadedRow> all = keyed;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < keyed.size();) {
        std::size_t j = i + 1;
        while (j < keyed.size() && keyed[j].same_head(keyed[i])) ++j;
        const auto run = std::span<HeadedRow>(keyed).subspan(i, j - i);
        const auto one_mark = [&] {
            return run.front().mark != 0 &&
                   std::all_of(run.begin(), run.end(), [&](const HeadedRow& h) { return h.mark == run.front().mark; });
        };
        if (run.size() == 1 || (one_value && key_head_is_whole(KeyHead{keyed[i].block, keyed[i].word})) || one_mark()) {
            emit(all.subspan(i, j - i));
            i = j;
            continue;
        }
        const auto find_cuts = [&] {
            cuts.clear();
            for (std::size_t k = 1; k < run.size(); ++k) {
                // Each row of the run is read once here, and they are scattered.
                if (k + ROW_PREFETCH_AHEAD < run.size()) ahead(run[k + ROW_PREFETCH_AHEAD]);
                const auto c = cmp_keys(run[k - 1], run[k]);
                if (c > 0) return false;
                if (c < 0) cuts.push_back(k);
            }
            return true;
        };
        if (!find_cuts()) {
            std::stable_sort(run.begin(), run.end(), [&](const HeadedRow& a, const HeadedRow& b) { return cmp_keys(a, b) < 0; });
            find_cuts();
        }
        cuts.push_back(run.size());
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            emit(all.subspan(i + from, cut - from));
            from = cut;
        }
        i = j;
    }
}

// Where a row stands in an index: under a key, or without one for a Null in the first column
// or for a Null in a later one only.
enum class Standing : std::uint8_t { Keyed, NullFirst, NullLater };

Standing standing_of(const Row& row, std::span<const std::uint64_t> positions) {
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const std::uint64_t p = positions[i];
        if (p >= row.size() || row[p].is_null()) return i == 0 ? Standing::NullFirst : Standing::NullLater;
    }
    return Standing::Keyed;
}

// Fills emptied indexes of the table from its rows, as inserting the rows in order would: of
// equivalent keys, the first row's values, with every id in row order. Built from the keys in
// order, as the primary-key index is: one insertion per row at a random key costs a search and
// a shift of its chunk each. The rows are read in one walk for all the indexes, as each is a
// block of its own that a walk per index would wait on memory for again; afterwards a row is
// read only where heads tie and do not settle its key, and for a group's key unless that is one
// value whose head holds all of it.
void fill_indexes(const Table& tab, std::span<MemIndex* const> indexes) {
    struct Fill {
        MemIndex* index;
        std::vector<HeadedRow> keyed;
        FewTexts few;
    };
    std::vector<Fill> fills;
    fills.reserve(indexes.size());
    for (MemIndex* m : indexes) {
        fills.push_back(Fill{m, {}, {}});
        fills.back().keyed.reserve(tab.rows.size());
    }
    const Value null;
    for (std::size_t i = 0; i < tab.rows.size(); ++i) {
        if (i + ROW_PREFETCH_AHEAD < tab.rows.size()) prefetch_row(tab.rows[i + ROW_PREFETCH_AHEAD]);
        const Row& row = tab.rows[i];
        for (Fill& f : fills) {
            const std::span<const std::uint64_t> at = f.index->positions;
            if (standing_of(row, at) != Standing::Keyed) {
                note_unkeyed_row(*f.index, row, tab.rowids[i]);
                continue;
            }
            const Value& first = at.empty() ? null : row[at.front()];
            HeadedRow& h = f.keyed.emplace_back(HeadedRow::of(first, i));
            if (at.size() == 1 && !key_head_is_whole(KeyHead{h.block, h.word})) h.mark = f.few.mark(first, KeyHead{h.block, h.word});
        }
    }
    std::vector<std::int64_t> ids;
    for (Fill& f : fills) {
        MemIndex& m = *f.index;
        const std::span<const std::uint64_t> at = m.positions;
        const bool one_value = at.size() == 1;
        // The order of `ValueLess` over the keys, which all have one length.
        const auto cmp_keys = [&](const HeadedRow& a, const HeadedRow& b) {
            const Row& x = tab.rows[a.row];
            const Row& y = tab.rows[b.row];
            for (const std::uint64_t p : at) {
                if (const auto c = x[p].cmp(y[p]); c != 0) return c;
            }
            return std::weak_ordering::equivalent;
        };
        const auto ahead = [&](const HeadedRow& h) { prefetch_row(tab.rows[h.row]); };
        for_each_key_group(f.keyed, one_value, cmp_keys, ahead, [&](std::span<const HeadedRow> group) {
            ids.clear();
            for (const HeadedRow& h : group) ids.push_back(tab.rowids[h.row]);
            const KeyHead head{group.front().block, group.front().word};
            if (one_value && key_head_is_whole(head)) {
                IndexKey key;
                key.push_back(value_of_whole_head(head));
                m.entries.push_back(std::move(key), RowIdList(ids));
            } else {
                m.entries.push_back(*index_key_from_row(tab.rows[group.front().row], at), RowIdList(ids));
            }
        });
        f.keyed = {};
    }
}

}  // namespace

void note_unkeyed_row(MemIndex& index, const Row& row, std::int64_t rowid) {
    switch (standing_of(row, index.positions)) {
        case Standing::NullFirst: index.null_rows.insert(rowid); break;
        case Standing::NullLater: index.partial_rows.insert(rowid); break;
        case Standing::Keyed: break;
    }
}

void forget_unkeyed_row(MemIndex& index, std::int64_t rowid) {
    if (!index.null_rows.empty()) index.null_rows.erase(rowid);
    if (!index.partial_rows.empty()) index.partial_rows.erase(rowid);
}

// ---------------------------------------------------------------------------
// Keys

std::optional<IndexKey> index_key_from_row(const Row& row, std::span<const std::uint64_t> positions) {
    IndexKey key;
    key.reserve(positions.size());
    for (std::uint64_t p : positions) {
        if (p >= row.size() || row[p].is_null()) return std::nullopt;
        key.push_back(row[p]);
    }
    return key;
}

std::optional<std::size_t> ascending_rowid_position(std::span<const std::int64_t> ids, std::int64_t rowid) {
    if (ids.empty()) return std::nullopt;
    // Computed unsigned: the ids may lie anywhere in the signed range.
    const std::uint64_t guess = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(ids.front());
    if (rowid >= ids.front() && guess < ids.size() && ids[guess] == rowid && (guess == 0 || ids[guess - 1] < rowid))
        return static_cast<std::size_t>(guess);
    auto it = std::lower_bound(ids.begin(), ids.end(), rowid);
    if (it != ids.end() && *it == rowid) return static_cast<std::size_t>(it - ids.begin());
    return std::nullopt;
}

const MemIndex* find_index_on_columns(const NameMap<MemIndex>& indexes, std::string_view table,
                                      std::span<const std::string> columns) {
    for (const auto& [name, ix] : indexes) {
        if (ix.table != table || ix.columns.size() != columns.size()) continue;
        if (std::equal(ix.columns.begin(), ix.columns.end(), columns.begin())) return &ix;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Row ids and the primary-key index

void Table::reset_rowids() {
    const std::size_t n = rows.size();
    rowids.resize(n);
    for (std::size_t i = 0; i < n; ++i) rowids[i] = static_cast<std::int64_t>(i + 1);
    next_rowid = n + 1;
}

void Database::rebuild_pk_index(std::string_view table) {
    auto t = tables.find(table);
    if (t == tables.end()) {
        if (auto it = pk_indexes.find(table); it != pk_indexes.end()) pk_indexes.erase(it);
        return;
    }
    Table& tab = t->second;
    repair_rowids(tab);
    auto pos = first_pk_column(tab.columns);
    if (!pos || without_pk_indexes) {
        if (auto it = pk_indexes.find(table); it != pk_indexes.end()) pk_indexes.erase(it);
        return;
    }
    PkIndex ix;
    ix.pk_position = *pos;
    // Built from the keys in order, each appended at the end, instead of one tree insertion per
    // row. The outcome is that of inserting the rows in order: of equal keys, the first row's
    // value with the last row's id.
    std::vector<HeadedRow> keyed;
    keyed.reserve(tab.rows.size());
    for (std::size_t i = 0; i < tab.rows.size(); ++i) {
        const Row& row = tab.rows[i];
        if (*pos < row.size()) keyed.push_back(HeadedRow::of(row[*pos], i));
    }
    const std::uint64_t p = *pos;
    for_each_key_group(
        keyed, true,
        [&](const HeadedRow& a, const HeadedRow& b) { return tab.rows[a.row][p].cmp(tab.rows[b.row][p]); },
        [&](const HeadedRow& h) { prefetch_row(tab.rows[h.row]); },
        [&](std::span<const HeadedRow> group) {
            ix.entries.push_back(tab.rows[group.front().row][p], tab.rowids[group.back().row]);
        });
    pk_indexes.insert_or_assign(std::string(table), std::move(ix));
}

void Database::rebuild_all_pk_indexes() {
    std::vector<std::string> names;
    names.reserve(tables.size());
    for (const auto& [name, t] : tables) names.push_back(name);
    for (const std::string& name : names) rebuild_pk_index(name);
}

void Database::extend_pk_index(std::string_view table, std::size_t from) {
    auto ix = pk_indexes.find(table);
    if (ix == pk_indexes.end()) return;
    auto t = tables.find(table);
    if (t == tables.end()) return;
    Table& tab = t->second;
    repair_rowids(tab);
    const std::uint64_t pos = ix->second.pk_position;
    for (std::size_t i = from; i < tab.rows.size(); ++i) {
        if (pos >= tab.rows[i].size()) continue;
        ix->second.entries.insert_or_assign(tab.rows[i][pos], tab.rowids[i]);
    }
}

void Database::remove_pk_entries(std::string_view table, std::span<const Row> rows) {
    auto ix = pk_indexes.find(table);
    if (ix == pk_indexes.end()) return;
    const std::uint64_t pos = ix->second.pk_position;
    auto& entries = ix->second.entries;
    // Found first and erased together: erasing one at a time shifts the rest of a chunk each
    // time. A value met twice names one entry, erased once either way.
    std::vector<std::remove_reference_t<decltype(entries)>::iterator> found;
    found.reserve(rows.size());
    for (const Row& row : rows) {
        if (pos >= row.size()) continue;
        if (auto it = entries.find(row[pos]); it != entries.end()) found.push_back(it);
    }
    entries.erase_batch(found);
}

std::optional<std::int64_t> Database::pk_lookup(std::string_view table, const Value& value) const {
    auto ix = pk_indexes.find(table);
    if (ix == pk_indexes.end()) return std::nullopt;
    auto it = ix->second.entries.find(value);
    if (it == ix->second.entries.end()) return std::nullopt;
    return it->second;
}

void Database::remove_last_rows(std::string_view table, std::uint64_t count) {
    auto t = tables.find(table);
    if (count == 0 || t == tables.end() || t->second.rows.size() < count) return;
    Table& tab = t->second;
    const std::size_t keep = tab.rows.size() - count;
    std::vector<Row> removed(std::make_move_iterator(tab.rows.begin() + static_cast<std::ptrdiff_t>(keep)),
                             std::make_move_iterator(tab.rows.end()));
    tab.rows.resize(keep);
    std::vector<std::int64_t> removed_ids;
    if (tab.rowids.size() > keep) {
        removed_ids.assign(tab.rowids.begin() + static_cast<std::ptrdiff_t>(keep), tab.rowids.end());
        tab.rowids.resize(keep);
    }
    for (std::size_t i = 0; i < removed.size() && i < removed_ids.size(); ++i)
        unindex_row(table, removed_ids[i], removed[i]);
    rebuild_pk_index(table);
}

// ---------------------------------------------------------------------------
// Secondary indexes

const std::vector<std::string>& Database::table_index_names(std::string_view table) const {
    static const std::vector<std::string> none;
    auto listed = [&](const std::vector<std::string>& names) {
        return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
            auto it = mem_indexes.find(n);
            return it != mem_indexes.end() && it->second.table == table;
        });
    };
    if (index_order_size == mem_indexes.size()) {
        auto have = index_order.find(table);
        if (have == index_order.end()) return none;
        if (listed(have->second)) return have->second;
    }
    // Rebuild every list: catalog position first, then the place in the old list (indexes
    // the catalog does not hold yet), then the name.
    struct Place {
        std::size_t catalog;
        std::size_t before;
        const std::string* name;
    };
    NameMap<std::vector<Place>> places;
    for (const auto& [name, ix] : mem_indexes) {
        Place p{SIZE_MAX, SIZE_MAX, &name};
        if (storage) {
            if (auto e = storage->catalog.find(ix.table); e != storage->catalog.end()) {
                const auto& list = e->second.indexes;
                auto at = std::find_if(list.begin(), list.end(), [&](const IndexCatalogEntry& c) { return c.name == name; });
                if (at != list.end()) p.catalog = static_cast<std::size_t>(at - list.begin());
            }
        }
        if (auto old = index_order.find(ix.table); old != index_order.end()) {
            auto at = std::find(old->second.begin(), old->second.end(), name);
            if (at != old->second.end()) p.before = static_cast<std::size_t>(at - old->second.begin());
        }
        places[ix.table].push_back(p);
    }
    NameMap<std::vector<std::string>> order;
    for (auto& [t, list] : places) {
        std::sort(list.begin(), list.end(), [](const Place& a, const Place& b) {
            if (a.catalog != b.catalog) return a.catalog < b.catalog;
            if (a.before != b.before) return a.before < b.before;
            return *a.name < *b.name;
        });
        auto& names = order[t];
        for (const Place& p : list) names.push_back(*p.name);
    }
    index_order = std::move(order);
    index_order_size = mem_indexes.size();
    auto have = index_order.find(table);
    return have == index_order.end() ? none : have->second;
}

MemIndex* Database::start_rebuild(std::string_view index) {
    auto ix = mem_indexes.find(index);
    if (ix == mem_indexes.end()) return nullptr;
    // An index built for the first time, and not yet in the catalog, is the newest of its
    // table: it goes last in the table's order.
    const std::string name = ix->first;
    const std::string table = ix->second.table;
    bool known = false;
    if (index_order_size != SIZE_MAX) {
        if (auto l = index_order.find(table); l != index_order.end())
            known = std::find(l->second.begin(), l->second.end(), name) != l->second.end();
    }
    (void)table_index_names(table);
    bool stored = false;
    if (storage) {
        if (auto e = storage->catalog.find(table); e != storage->catalog.end())
            stored = std::any_of(e->second.indexes.begin(), e->second.indexes.end(),
                                 [&](const IndexCatalogEntry& c) { return c.name == name; });
    }
    if (!known && !stored) {
        auto& names = index_order[table];
        std::erase(names, name);
        names.push_back(name);
    }
    auto t = tables.find(ix->second.table);
    if (t == tables.end()) return nullptr;
    Table& tab = t->second;
    // Positions follow the table's columns as they are now: an index over a column that has
    // gone would otherwise read whatever now stands at its old place, or past the row's end.
    auto positions = resolve_positions(tab.columns, ix->second.columns);
    if (!positions) {
        mem_indexes.erase(ix);
        return nullptr;
    }
    repair_rowids(tab);
    MemIndex& m = ix->second;
    m.positions = std::move(*positions);
    m.entries.clear();
    m.null_rows.clear();
    m.partial_rows.clear();
    return &m;
}

void Database::rebuild_index(std::string_view index) {
    MemIndex* m = start_rebuild(index);
    if (m == nullptr) return;
    fill_indexes(tables.find(m->table)->second, std::span<MemIndex* const>(&m, 1));
}

void Database::rebuild_table_indexes(std::string_view table) {
    // Copied: a rebuild may drop an index whose columns have gone, and with it its name.
    const std::vector<std::string> names = table_index_names(table);
    // Each pointer stays good while the others start: starting one erases at most that one.
    std::vector<MemIndex*> started;
    for (const std::string& name : names)
        if (MemIndex* m = start_rebuild(name)) started.push_back(m);
    if (started.empty()) return;
    fill_indexes(tables.find(table)->second, started);
}

Result<void> Database::check_index_key_lengths(std::string_view table, std::span<const Row> rows) const {
    for (const std::string& name : table_index_names(table)) {
        const MemIndex& ix = mem_indexes.find(name)->second;
        if (auto r = ::quorlix::check_index_key_lengths(ix.positions, rows); !r) return r;
    }
    return {};
}

Result<void> Database::index_new_rows(std::string_view table, std::size_t from) {
    auto t = tables.find(table);
    if (t == tables.end()) return {};
    Table& tab = t->second;
    repair_rowids(tab);
    if (table_index_names(table).empty()) return {};
    if (from < tab.rows.size()) {
        auto fresh = std::span<const Row>(tab.rows).subspan(from);
        if (auto r = check_index_key_lengths(table, fresh); !r) return r;
    }
    // Nothing below adds or drops an index, so the list stays as it is (one upsert tuple at a
    // time comes through here: no copy of the names per row).
    const std::vector<std::string>& names = table_index_names(table);

    const std::size_t k = std::min(from, tab.rowids.size());
    const std::int64_t f = from < tab.rowids.size() ? tab.rowids[from] : std::numeric_limits<std::int64_t>::max();
    const auto old_begin = tab.rowids.begin();
    const auto old_end = tab.rowids.begin() + static_cast<std::ptrdiff_t>(k);
    for (std::size_t p = from; p < tab.rows.size(); ++p) {
        const std::int64_t r = tab.rowids[p];
        for (const std::string& name : names) {
            auto it = mem_indexes.find(name);
            if (it == mem_indexes.end()) continue;
            MemIndex& ix = it->second;
            auto key = index_key_from_row(tab.rows[p], ix.positions);
            if (!key) {
                note_unkeyed_row(ix, tab.rows[p], r);
                continue;
            }
            // One descent finds the entry or the place of a new one.
            auto found = ix.entries.lower_bound(*key);
            if (found == ix.entries.end() || cmp_values(found->first, *key) != 0) {
                ix.entries.emplace_hint(found, std::move(*key), RowIdList{r});
                continue;
            }
            RowIdList& ids = found->second;
            if (ix.unique) {
                // An id below the batch that no earlier row holds names a row that is gone.
                ids.remove_if([&](std::int64_t id) { return id < f && !std::binary_search(old_begin, old_end, id); });
                if (std::any_of(ids.begin(), ids.end(), [&](std::int64_t id) { return id != r; }))
                    return fail(unique_violation(found->first));
            }
            ids.add(r);
        }
    }
    return {};
}

Result<void> Database::reindex_updated_row(std::string_view table, std::int64_t rowid, const Row& before,
                                           const Row& after) {
    struct Move {
        MemIndex* index;
        std::optional<IndexKey> old_key;
        std::optional<IndexKey> new_key;
    };
    std::vector<Move> moves;
    for (const std::string& name : table_index_names(table)) {
        MemIndex& ix = mem_indexes.find(name)->second;
        if (same_row_key(before, after, ix.positions)) continue;
        auto old_key = index_key_from_row(before, ix.positions);
        auto new_key = index_key_from_row(after, ix.positions);
        if (same_key(old_key, new_key)) continue;
        // Without a key before and after, the row still moves when the Null moved between the
        // first column and a later one.
        if (!old_key && !new_key && standing_of(before, ix.positions) == standing_of(after, ix.positions)) continue;
        moves.push_back(Move{&ix, std::move(old_key), std::move(new_key)});
    }
    // Every refusal is decided before any index moves, so a refused update leaves them all
    // as they were.
    for (const Move& m : moves) {
        if (!m.new_key) continue;
        if (auto r = ::quorlix::check_index_key_lengths(m.index->positions, std::span<const Row>(&after, 1)); !r)
            return r;
        if (!m.index->unique) continue;
        auto it = m.index->entries.find(*m.new_key);
        if (it == m.index->entries.end()) continue;
        if (std::any_of(it->second.begin(), it->second.end(), [&](std::int64_t id) { return id != rowid; }))
            return fail(unique_violation(*m.new_key));
    }
    for (Move& m : moves) {
        if (m.old_key) remove_id(*m.index, *m.old_key, rowid);
        else forget_unkeyed_row(*m.index, rowid);
        if (m.new_key) add_id(*m.index, std::move(*m.new_key), rowid);
        else note_unkeyed_row(*m.index, after, rowid);
    }
    return {};
}

void Database::unindex_row(std::string_view table, std::int64_t rowid, const Row& row) {
    for (const std::string& name : table_index_names(table)) {
        MemIndex& ix = mem_indexes.find(name)->second;
        auto key = index_key_from_row(row, ix.positions);
        if (key) remove_id(ix, *key, rowid);
        else forget_unkeyed_row(ix, rowid);
    }
}

std::optional<std::vector<std::int64_t>> Database::index_lookup(std::string_view table,
                                                                std::span<const std::string> columns,
                                                                const IndexKey& key) const {
    const MemIndex* ix = find_index_on_columns(mem_indexes, table, columns);
    if (ix == nullptr) return std::nullopt;
    auto it = ix->entries.find(key);
    if (it == ix->entries.end()) return std::nullopt;
    return it->second.to_vector();
}

std::optional<std::vector<std::int64_t>> Database::mem_index_range(std::string_view table, std::string_view column,
                                                                   const Bound& lower, const Bound& upper) const {
    // Of several indexes that begin with the column, the one with the smallest name, so the
    // answer does not depend on the hash map's order.
    const MemIndex* ix = nullptr;
    for (const auto& [name, m] : mem_indexes) {
        if (m.table != table || m.columns.empty() || m.columns.front() != column) continue;
        if (ix == nullptr || m.name < ix->name) ix = &m;
    }
    if (ix == nullptr) return std::nullopt;

    std::vector<std::int64_t> out;
    auto it = ix->entries.begin();
    if (lower.kind != Bound::Kind::Unbounded) {
        // A one-value key sorts before every longer key with the same first value.
        it = ix->entries.lower_bound(IndexKey{lower.value});
        if (lower.kind == Bound::Kind::Excluded)
            while (it != ix->entries.end() && it->first.front().cmp(lower.value) == 0) ++it;
    }
    for (; it != ix->entries.end(); ++it) {
        const Value& v = it->first.front();
        if (upper.kind == Bound::Kind::Included && v.cmp(upper.value) > 0) break;
        if (upper.kind == Bound::Kind::Excluded && v.cmp(upper.value) >= 0) break;
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
}

}  // namespace quorlix
