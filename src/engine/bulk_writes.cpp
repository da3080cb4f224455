#include "engine/bulk_writes.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "storage/bptree.h"
#include "engine/database.h"
#include "engine/stored_rows.h"

namespace quorlix {

// ---------------------------------------------------------------------------
// Key arena

namespace {

// Makes room for `n` more elements. An empty vector too small for them frees its block first:
// `reserve` would hold the old block and the new one at once, and between the indexes of one
// table the old block is the size of the new.
template <class T>
void reserve_more(std::vector<T>& v, std::size_t n) {
    if (v.empty() && v.capacity() < n) std::vector<T>().swap(v);
    v.reserve(v.size() + n);
}

}  // namespace

void IndexKeyArena::reserve(std::span<const Row> rows, std::span<const std::uint64_t> positions) {
    std::size_t keys = 0, bytes = 0;
    for (const Row& row : rows) {
        const std::size_t len = index_key_len(row, positions);
        if (len == 0) continue;
        ++keys;
        bytes += len - key_component_len(Value::integer(0));
    }
    reserve_more(entries_, keys);
    reserve_more(data_, bytes);
}

void IndexKeyArena::add(const Row& row, std::span<const std::uint64_t> positions, std::int64_t rowid,
                        std::size_t row_pos) {
    const std::size_t start = data_.size();
    if (!append_index_key_values(row, positions, data_)) return;
    entries_.push_back(Entry{start, rowid, static_cast<std::uint32_t>(data_.size() - start),
                             static_cast<std::uint32_t>(row_pos)});
}

void IndexKeyArena::key(const Entry& e, Bytes& out) const {
    const ByteView p = prefix(e);
    out.assign(p.begin(), p.end());
    encode_key_component(Value::integer(e.rowid), out);
}

void IndexKeyArena::sort() {
    const std::uint8_t* base = data_.data();
    // The order of the whole keys' bytes. Equal values leave it to the row ids, whose key
    // component (a tag, then the id with its sign bit flipped, big-endian) orders as the ids
    // do. Values of one index are never a proper prefix of one another's, each component
    // being self-delimiting; should two be, the whole keys are built and compared.
    auto less = [this, base](const Entry& a, const Entry& b) {
        const std::size_t n = std::min<std::size_t>(a.prefix_len, b.prefix_len);
        const int c = n == 0 ? 0 : std::memcmp(base + a.offset, base + b.offset, n);
        if (c != 0) return c < 0;
        if (a.prefix_len == b.prefix_len) return a.rowid < b.rowid;
        Bytes ka, kb;
        key(a, ka);
        key(b, kb);
        const int d = std::memcmp(ka.data(), kb.data(), std::min(ka.size(), kb.size()));
        return d != 0 ? d < 0 : ka.size() < kb.size();
    };
    // Keys end in distinct row ids, so no two compare equal; rows given in order of an
    // ascending column are already sorted and need no work.
    if (!std::is_sorted(entries_.begin(), entries_.end(), less)) std::sort(entries_.begin(), entries_.end(), less);
}

Result<void> IndexKeyArena::add_to(TreeBuilder& builder) const {
    Bytes k;
    for (const Entry& e : entries_) {
        key(e, k);
        if (auto r = builder.add(k, ByteView()); !r) return fail(std::move(r.error()));
    }
    return {};
}

Result<std::uint64_t> IndexKeyArena::build(Pager& pager, std::uint64_t root_page) const {
    TreeBuilder builder(pager, root_page);
    if (auto r = add_to(builder); !r) return fail(std::move(r.error()));
    return builder.finish();
}

Result<void> check_index_key_lengths(const std::vector<std::uint64_t>& positions, std::span<const Row> rows) {
    for (const Row& row : rows) {
        const std::size_t len = index_key_len(row, positions);
        if (len > MAX_KEY_LEN)
            return fail(Error::storage(fmt::format("key length {} exceeds maximum {}", len, MAX_KEY_LEN)));
    }
    return {};
}

namespace {

Result<void> free_if_tree(Pager& pager, std::uint64_t root) {
    if (root == 0) return {};
    return free_tree(pager, root);
}

// The page a new tree may take as its root in place of the tree at `root` (0: a page of its
// own). Freed first, the old tree goes on the free list now, where the new tree's pages come
// from; `root` names no tree (0) from before the first page is freed, so that a free failing
// part way leaves no half-freed tree named, for a later rewrite to free again. Otherwise an
// empty tree lends its root, and a tree with keys is freed whole once nothing names it.
Result<std::uint64_t> root_for_new_tree(Pager& pager, std::uint64_t& root, OldTrees old) {
    if (root == 0) return std::uint64_t{0};
    if (old == OldTrees::FreedFirst) {
        const std::uint64_t was = std::exchange(root, 0);
        if (auto r = free_tree(pager, was); !r) return fail(std::move(r.error()));
        return std::uint64_t{0};
    }
    auto empty = is_empty_tree(pager, root);
    if (!empty) return fail(std::move(empty.error()));
    return *empty ? root : std::uint64_t{0};
}

// The in-memory index that walks the rows in the order of their stored keys under `ix`, or
// null. A stored key is the values' key components, then the row id. Components order as
// `Value::cmp` orders values for every pair of kinds but a Text and a Uuid (equal under `cmp`
// when their bytes are, apart in storage by their tags), and equal values encode alike; memory
// ids map to stored ids in the same order. So the index's walk, each key's ids in turn, is the
// stored keys' sorted order when no column holds both a Text and a Uuid and each key's ids
// ascend. The index must also hold every row exactly once, under a key or, for a row with a
// Null at one of its columns, without one: an index out of step with the rows gives the
// sorting path. (Each entry's key is taken to be its rows' values, as every write keeps it.)
// The caller has checked that the memory ids follow each other (`walkable`).
const MemIndex* memory_order_of(const InMemoryOrder& order, std::string_view table, const IndexCatalogEntry& ix,
                                std::span<const Row> rows) {
    auto it = order.indexes->find(ix.name);
    if (it == order.indexes->end()) return nullptr;
    const MemIndex& m = it->second;
    if (m.table != table || m.positions != ix.positions) return nullptr;
    const std::uint64_t first = static_cast<std::uint64_t>(order.rowids.front());
    std::vector<bool> held(rows.size());
    // Marks the row of a memory id as held; false when it names no row or one held already.
    const auto hold = [&](std::int64_t id) {
        const std::uint64_t at = static_cast<std::uint64_t>(id) - first;  // unsigned: any id is safe
        if (at >= rows.size() || held[at]) return false;
        held[at] = true;
        return true;
    };
    for (const std::set<std::int64_t>* unkeyed : {&m.null_rows, &m.partial_rows}) {
        for (const std::int64_t id : *unkeyed)
            if (!hold(id) || index_key_len(rows[static_cast<std::uint64_t>(id) - first], ix.positions) != 0)
                return nullptr;
    }
    constexpr unsigned TEXT_AND_UUID = 1u << static_cast<unsigned>(Value::Kind::Text) |
                                       1u << static_cast<unsigned>(Value::Kind::Uuid);
    std::vector<unsigned> kinds(ix.positions.size(), 0);
    std::size_t count = m.null_rows.size() + m.partial_rows.size();
    for (const auto& [key, ids] : m.entries) {
        if (key.size() != kinds.size() || !ids.ascending()) return nullptr;
        for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] |= 1u << static_cast<unsigned>(key[i].kind());
        for (const std::int64_t id : ids)
            if (!hold(id)) return nullptr;
        count += ids.size();
    }
    if (count != rows.size()) return nullptr;
    for (const unsigned k : kinds)
        if ((k & TEXT_AND_UUID) == TEXT_AND_UUID) return nullptr;
    return &m;
}

// Whether the rows' memory ids are first, first + 1, ...: a memory id then names its row's
// position, and the stored id is that position plus one.
bool walkable(const InMemoryOrder& order, std::span<const Row> rows) {
    if (order.indexes == nullptr || rows.empty() || order.rowids.size() != rows.size()) return false;
    for (std::size_t i = 1; i < order.rowids.size(); ++i)
        if (order.rowids[i] != order.rowids[i - 1] + 1) return false;
    return true;
}

// Adds the index entries of the rows to `builder` in the walk of `m` (memory_order_of): each
// key's values encoded once, each of its rows' stored ids appended in turn.
Result<void> add_in_memory_order(TreeBuilder& builder, const MemIndex& m, std::int64_t first_memory_id) {
    Bytes key;
    for (const auto& [values, ids] : m.entries) {
        key.clear();
        for (const Value& v : values) encode_key_component(v, key);
        const std::size_t prefix = key.size();
        for (const std::int64_t id : ids) {
            key.resize(prefix);
            encode_key_component(Value::integer(id - first_memory_id + 1), key);
            if (auto r = builder.add(key, ByteView()); !r) return fail(std::move(r.error()));
        }
    }
    return {};
}

// New index trees over `rows` (row i under row id i + 1), one per index of the entry, in
// catalog order, their roots held back in `held`. Key lengths are checked for every index
// before the first page is allocated or freed. An index whose in-memory order is the stored
// keys' (`order`) is built by walking it, with no keys collected and sorted. Each old tree
// freed first is freed just before its replacement is built.
Result<std::vector<std::uint64_t>> build_index_trees(Pager& pager, std::string_view table, CatalogEntry& entry,
                                                     std::span<const Row> rows, std::deque<TreeBuilder>& held,
                                                     const InMemoryOrder& order, OldTrees old) {
    for (const IndexCatalogEntry& ix : entry.indexes)
        if (auto r = check_index_key_lengths(ix.positions, rows); !r) return fail(std::move(r.error()));
    std::vector<std::uint64_t> roots;
    roots.reserve(entry.indexes.size());
    IndexKeyArena arena;
    const bool may_walk = walkable(order, rows);
    for (IndexCatalogEntry& ix : entry.indexes) {
        const MemIndex* walk = may_walk ? memory_order_of(order, table, ix, rows) : nullptr;
        if (walk == nullptr) {
            arena.clear();
            arena.reserve(rows, ix.positions);
            for (std::size_t i = 0; i < rows.size(); ++i)
                arena.add(rows[i], ix.positions, static_cast<std::int64_t>(i) + 1, i);
            arena.sort();
        }
        auto into = root_for_new_tree(pager, ix.root, old);
        if (!into) return fail(std::move(into.error()));
        TreeBuilder& builder = held.emplace_back(pager, *into);
        auto added = walk != nullptr ? add_in_memory_order(builder, *walk, order.rowids.front()) : arena.add_to(builder);
        if (!added) return fail(std::move(added.error()));
        auto root = builder.finish(true);
        if (!root) return fail(std::move(root.error()));
        roots.push_back(*root);
    }
    return roots;
}

// Writes the roots held back: the reused empty roots change only once every tree is whole.
Result<void> write_held_roots(std::deque<TreeBuilder>& held) {
    for (TreeBuilder& b : held)
        if (auto r = b.write_root(); !r) return r;
    return {};
}

// Points the table's entry at new trees: the catalog tree first, then the cache, and only then
// are the trees it named before freed. A failure before the switch leaks the new trees at
// worst; the catalog never names a freed page.
Result<void> switch_trees(PagedStorage& storage, std::string_view table, std::optional<std::uint64_t> row_root,
                          std::optional<std::uint64_t> rows_stored, const std::vector<std::uint64_t>& index_roots) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    CatalogEntry& cached = **entry;
    CatalogEntry next = cached;
    if (row_root) next.root = *row_root;
    if (rows_stored) {
        next.next_rowid = *rows_stored + 1;
        next.rowid_hint = *rows_stored + 1 + ROWID_HINT_STEP;
    }
    for (std::size_t i = 0; i < index_roots.size() && i < next.indexes.size(); ++i)
        next.indexes[i].root = index_roots[i];
    if (auto r = write_catalog_entry(storage, table, next); !r) return r;

    std::vector<std::uint64_t> old;
    if (row_root && cached.root != *row_root) old.push_back(cached.root);
    for (std::size_t i = 0; i < index_roots.size() && i < cached.indexes.size(); ++i)
        if (cached.indexes[i].root != index_roots[i]) old.push_back(cached.indexes[i].root);
    cached = std::move(next);
    for (std::uint64_t root : old)
        if (auto r = free_if_tree(*storage.pager, root); !r) return r;
    return {};
}

Result<void> write_whole_table(PagedStorage& storage, std::string_view table, std::span<const Row> rows,
                              const InMemoryOrder& order, OldTrees old) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    Pager& pager = *storage.pager;
    for (const IndexCatalogEntry& ix : (*entry)->indexes)
        if (auto r = check_index_key_lengths(ix.positions, rows); !r) return r;
    std::deque<TreeBuilder> held;
    auto into = root_for_new_tree(pager, (*entry)->root, old);
    if (!into) return fail(std::move(into.error()));
    TreeBuilder& rows_builder = held.emplace_back(pager, *into);
    if (auto r = add_row_entries(rows_builder, rows, 1); !r) return r;
    auto row_root = rows_builder.finish(true);
    if (!row_root) return fail(std::move(row_root.error()));
    auto index_roots = build_index_trees(pager, table, **entry, rows, held, order, old);
    if (!index_roots) return fail(std::move(index_roots.error()));
    if (auto r = write_held_roots(held); !r) return r;
    return switch_trees(storage, table, *row_root, rows.size(), *index_roots);
}

}  // namespace

Result<void> rewrite_table_rows(PagedStorage& storage, std::string_view table, std::span<const Row> rows,
                                const InMemoryOrder& order, OldTrees old) {
    return write_whole_table(storage, table, rows, order, old);
}

Result<void> build_table_storage(PagedStorage& storage, std::string_view table, std::span<const Row> rows,
                                 const InMemoryOrder& order) {
    return write_whole_table(storage, table, rows, order, OldTrees::FreedAfterSwitch);
}

Result<void> rebuild_index_trees(PagedStorage& storage, std::string_view table, std::span<const Row> rows) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    if ((*entry)->indexes.empty()) return {};
    std::deque<TreeBuilder> held;
    auto roots = build_index_trees(*storage.pager, table, **entry, rows, held, InMemoryOrder{}, OldTrees::FreedAfterSwitch);
    if (!roots) return fail(std::move(roots.error()));
    if (auto r = write_held_roots(held); !r) return r;
    return switch_trees(storage, table, std::nullopt, std::nullopt, *roots);
}

// ---------------------------------------------------------------------------
// Appending

namespace {

// Below this many rows an append inserts row by row; from it on, the new rows are built into
// a tree of their own and grafted after the stored ones.
constexpr std::size_t GRAFT_MIN_ROWS = 64;

// The largest key of a tree, or nothing when the tree is empty. Also nothing, with `known`
// false, when its last leaf is empty while the tree is not (left so by deletes).
Result<std::optional<Bytes>> last_key(Pager& pager, std::uint64_t root, bool& known) {
    known = true;
    std::uint64_t page = root;
    CycleGuard guard;
    for (;;) {
        if (!guard.step(page)) return fail(Error::storage(fmt::format("b+tree cycle at page {}", page)));
        auto cp = pager.get_page(page);
        if (!cp) return fail(std::move(cp.error()));
        const std::uint8_t type = (*cp)->image->at(0);
        if (type == PAGE_TYPE_LEAF) {
            auto leaf = read_leaf(pager, page);
            if (!leaf) return fail(std::move(leaf.error()));
            if (leaf->cells.empty()) {
                known = page == root;
                return std::optional<Bytes>{};
            }
            return std::optional<Bytes>{std::move(leaf->cells.back().key)};
        }
        auto node = read_interior(pager, page);
        if (!node) return fail(std::move(node.error()));
        page = node->rightmost;
    }
}

// Reserves row ids first .. first + count - 1 as `count` calls of allocate_rowid would, with at
// most one catalog write.
Result<void> reserve_rowids(PagedStorage& storage, std::string_view table, CatalogEntry& e, std::uint64_t count) {
    const std::uint64_t first = e.next_rowid;
    const std::uint64_t last = first + count - 1;
    if (last < first || !rowid_from_counter(last))
        return fail(Error::storage(fmt::format("row id {} + {} is out of range", first, count)));
    std::uint64_t hint = e.rowid_hint;
    bool moved = false;
    while (hint <= last) {
        const std::uint64_t crossing = std::max(hint, first);
        hint = crossing + 1 + ROWID_HINT_STEP;
        moved = true;
    }
    e.next_rowid = last + 1;
    if (!moved) return {};
    e.rowid_hint = hint;
    return write_catalog_entry(storage, table, e);
}

}  // namespace

Result<std::vector<std::int64_t>> append_stored_rows(PagedStorage& storage, std::string_view table,
                                                     std::span<const Row> rows,
                                                     std::optional<std::int64_t> first_memory_rowid) {
    std::vector<std::int64_t> ids;
    if (rows.empty()) return ids;
    auto found = find_catalog_entry(storage, table);
    if (!found) return fail(std::move(found.error()));
    CatalogEntry& e = **found;
    Pager& pager = *storage.pager;
    if (first_memory_rowid && *first_memory_rowid >= 0 &&
        static_cast<std::uint64_t>(*first_memory_rowid) >= e.next_rowid)
        e.next_rowid = static_cast<std::uint64_t>(*first_memory_rowid);
    ids.reserve(rows.size());

    // Rows. A long run whose ids all lie above every stored key becomes a tree of its own.
    bool grafted = false;
    if (rows.size() >= GRAFT_MIN_ROWS) {
        bool known = false;
        auto last = last_key(pager, e.root, known);
        if (!last) return fail(std::move(last.error()));
        auto first_id = rowid_from_counter(e.next_rowid);
        const Bytes first_key = first_id ? rowid_key(*first_id) : Bytes();
        if (known && first_id && (!*last || std::ranges::lexicographical_compare(**last, first_key))) {
            if (auto r = reserve_rowids(storage, table, e, rows.size()); !r) return fail(std::move(r.error()));
            // Into an empty tree the run is built under its root page, which the catalog
            // already names; otherwise it is grafted after the stored rows.
            auto tree = bulk_build_row_tree(pager, rows, *first_id, *last ? 0 : e.root);
            if (!tree) return fail(std::move(tree.error()));
            if (*tree != e.root) {
                auto root = graft_tree(pager, e.root, *tree);
                if (!root) return fail(std::move(root.error()));
                if (*root != e.root) {
                    e.root = *root;
                    if (auto r = write_catalog_entry(storage, table, e); !r) return fail(std::move(r.error()));
                }
            }
            for (std::size_t i = 0; i < rows.size(); ++i) ids.push_back(*first_id + static_cast<std::int64_t>(i));
            grafted = true;
        }
    }
    if (!grafted) {
        Bytes key;
        for (const Row& row : rows) {
            auto id = allocate_rowid(storage, table);
            if (!id) return fail(std::move(id.error()));
            key.clear();
            encode_key_component(*id, key);
            if (auto r = store_row(storage, table, key, row); !r) return fail(std::move(r.error()));
            ids.push_back(id->as_int());
        }
    }

    // Index entries, each index's new keys sorted so that consecutive inserts land in
    // neighbouring leaves. The entry is read in place: nothing here adds or removes indexes.
    IndexKeyArena arena;
    Bytes key;
    bool moved = false;
    auto finish_with = [&](Error err) -> Result<std::vector<std::int64_t>> {
        if (moved) (void)write_catalog_entry(storage, table, e);
        return fail(std::move(err));
    };
    for (IndexCatalogEntry& ix : e.indexes) {
        arena.clear();
        arena.reserve(rows, ix.positions);
        for (std::size_t i = 0; i < rows.size(); ++i) arena.add(rows[i], ix.positions, ids[i], i);
        arena.sort();
        const auto& entries = arena.entries();
        if (entries.empty()) continue;

        auto empty = is_empty_tree(pager, ix.root);
        if (!empty) return finish_with(std::move(empty.error()));
        std::uint64_t root = ix.root;
        if (*empty) {
            // Into an empty tree the run is built whole, under its root page; a unique index
            // only has to compare neighbours, whose equal column values lie next to each other
            // in key order.
            if (ix.unique) {
                for (std::size_t j = 1; j < entries.size(); ++j) {
                    const auto& a = entries[j - 1];
                    const auto& b = entries[j];
                    if (a.prefix_len == b.prefix_len &&
                        std::memcmp(arena.prefix(a).data(), arena.prefix(b).data(), a.prefix_len) == 0) {
                        auto values = stored_index_key_from_row(rows[b.row], ix.positions);
                        return finish_with(Error::execution(fmt::format(
                            "unique constraint violated: duplicate key {}", debug_list(values.value_or(Row{})))));
                    }
                }
            }
            auto built = arena.build(pager, ix.root);
            if (!built) return finish_with(std::move(built.error()));
            root = *built;
        } else {
            for (const auto& en : entries) {
                arena.key(en, key);
                Result<std::uint64_t> r = std::uint64_t{0};
                if (ix.unique) {
                    r = insert_encoded_index_entry(storage, table, root, en.rowid, rows[en.row], ix.positions, true,
                                                   key, en.prefix_len);
                } else {
                    r = btree_insert(pager, root, key, ByteView());
                }
                if (!r) {
                    if (root != ix.root) {
                        ix.root = root;
                        moved = true;
                    }
                    return finish_with(std::move(r.error()));
                }
                root = *r;
            }
        }
        if (root != ix.root) {
            ix.root = root;
            moved = true;
        }
    }
    if (moved)
        if (auto w = write_catalog_entry(storage, table, e); !w) return fail(std::move(w.error()));
    return ids;
}

}  // namespace quorlix
