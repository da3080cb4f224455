#include "shadow/index_upkeep.h"

#include <algorithm>

#include "engine/mem_index.h"
#include "shadow/change_set.h"

namespace quorlix {

namespace {

// A list entry moved by a patch costs a memmove; a rebuild visits every row with a key lookup
// and a copy. Beyond this many moved entries per row of the table a rebuild is cheaper.
constexpr std::size_t REBUILD_THRESHOLD = 64;

// Same kind and same value: what a rebuild would store is then indistinguishable.
bool identical(const Value& a, const Value& b) noexcept { return a.kind() == b.kind() && a.cmp(b) == 0; }

bool identical(const IndexKey& a, const IndexKey& b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Value& x, const Value& y) {
               return identical(x, y);
           });
}

// The index's positions are those a rebuild would resolve from the table's columns.
bool positions_current(const MemIndex& ix, const std::vector<Column>& columns) {
    if (ix.positions.size() != ix.columns.size()) return false;
    for (std::size_t i = 0; i < ix.columns.size(); ++i) {
        const std::uint64_t p = ix.positions[i];
        if (p >= columns.size() || columns[p].name != ix.columns[i]) return false;
        // The first column of that name is the one a rebuild finds.
        for (std::size_t c = 0; c < p; ++c) {
            if (columns[c].name == ix.columns[i]) return false;
        }
    }
    return true;
}

bool edits_in_range(const Table& tab, const TableEdits& edits) {
    const std::size_t n = tab.rows.size();
    return std::all_of(edits.updates.begin(), edits.updates.end(), [&](const auto& u) { return u.first < n; }) &&
           std::all_of(edits.deletes.begin(), edits.deletes.end(), [&](std::size_t p) { return p < n; });
}

// Patch or Rebuild. The index holds one entry per row, so every key value is distinct.
IndexUpkeep::Pk plan_pk(const Table& tab, std::size_t pk, const TableEdits& edits, IndexUpkeep& up) {
    auto short_row = [&](const Row& row) { return pk >= row.size(); };
    for (const std::size_t p : edits.deletes) {
        if (short_row(tab.rows[p])) return IndexUpkeep::Pk::Rebuild;
        up.pk_removals.emplace_back(tab.rows[p][pk], tab.rowids[p]);
    }
    for (const auto& [p, row] : edits.updates) {
        if (short_row(tab.rows[p]) || short_row(*row)) return IndexUpkeep::Pk::Rebuild;
        if (identical(tab.rows[p][pk], (*row)[pk])) continue;
        up.pk_removals.emplace_back(tab.rows[p][pk], tab.rowids[p]);
        up.pk_additions.emplace_back((*row)[pk], tab.rowids[p]);
    }
    for (const auto& [id, row] : edits.inserts) {
        if (short_row(*row)) return IndexUpkeep::Pk::Rebuild;
        up.pk_additions.emplace_back((*row)[pk], id);
    }
    return IndexUpkeep::Pk::Patch;
}

IndexUpkeep::Secondary plan_secondary(const Table& tab, const MemIndex& ix, const TableEdits& edits) {
    IndexUpkeep::Secondary s{ix.name, true, {}, {}, {}, {}};
    if (!positions_current(ix, tab.columns)) return s;
    const std::size_t rows = std::max<std::size_t>(tab.rows.size(), 1);
    const std::size_t per_key = rows / std::max<std::size_t>(ix.entries.size(), 1) + 1;
    const std::size_t moves = 2 * edits.updates.size() + edits.inserts.size() + edits.deletes.size();
    if (moves * per_key > REBUILD_THRESHOLD * rows) return s;
    for (const std::size_t p : edits.deletes) {
        if (auto key = index_key_from_row(tab.rows[p], ix.positions)) s.removals.push_back({std::move(*key), tab.rowids[p]});
        else s.unkeyed_removals.push_back(tab.rowids[p]);
    }
    for (const auto& [p, row] : edits.updates) {
        auto before = index_key_from_row(tab.rows[p], ix.positions);
        auto after = index_key_from_row(*row, ix.positions);
        if (before && after && identical(*before, *after)) continue;
        if (before) s.removals.push_back({std::move(*before), tab.rowids[p]});
        else s.unkeyed_removals.push_back(tab.rowids[p]);
        if (after) s.additions.push_back({std::move(*after), tab.rowids[p]});
        else s.unkeyed_additions.emplace_back(tab.rowids[p], row);
    }
    for (const auto& [id, row] : edits.inserts) {
        if (auto key = index_key_from_row(*row, ix.positions)) s.additions.push_back({std::move(*key), id});
        else s.unkeyed_additions.emplace_back(id, row);
    }
    s.rebuild = false;
    return s;
}

// False when the index turns out not to hold what the plan was made from.
bool patch_pk(PkIndex& ix, const Table& tab, IndexUpkeep& up) {
    for (const auto& [value, id] : up.pk_removals) {
        auto it = ix.entries.find(value);
        if (it == ix.entries.end() || it->second != id) return false;
        ix.entries.erase(it);
    }
    for (auto& [value, id] : up.pk_additions) {
        if (!ix.entries.try_emplace(std::move(value), id).second) return false;
    }
    // One entry per row: every key distinct, each with its own row's id, as a rebuild has them.
    return ix.entries.size() == tab.rows.size();
}

// The row holding `id`, found by the ascending row ids.
const Row* row_of(const Table& tab, std::int64_t id) {
    auto at = std::lower_bound(tab.rowids.begin(), tab.rowids.end(), id);
    if (at == tab.rowids.end() || *at != id) return nullptr;
    return &tab.rows[static_cast<std::size_t>(at - tab.rowids.begin())];
}

bool patch_secondary(MemIndex& ix, const Table& tab, const IndexUpkeep::Secondary& s) {
    // Leaving before joining: an updated row may move from one set of unkeyed rows to the other.
    for (const std::int64_t id : s.unkeyed_removals) forget_unkeyed_row(ix, id);
    for (const auto& [id, row] : s.unkeyed_additions) note_unkeyed_row(ix, *row, id);
    for (const auto& [key, id] : s.removals) {
        auto it = ix.entries.find(key);
        if (it == ix.entries.end()) return false;
        auto& ids = it->second;
        if (!ids.ascending() || !ids.remove(id)) return false;
        if (ids.empty()) ix.entries.erase(it);
    }
    for (const auto& [key, id] : s.additions) {
        if (!ix.entries.try_emplace(key).first->second.insert_ascending(id)) return false;
    }
    // A rebuild keys each list by the values of its first row: where that row changed, the
    // stored key takes its values, kinds included (Text and Uuid of the same bytes are one key).
    auto settle = [&](const IndexKey& key) {
        auto it = ix.entries.find(key);
        if (it == ix.entries.end()) return true;
        const Row* first = row_of(tab, it->second.front());
        if (first == nullptr) return false;
        auto held = index_key_from_row(*first, ix.positions);
        if (!held || cmp_values(*held, it->first) != 0) return false;
        if (!identical(*held, it->first)) {
            auto node = ix.entries.extract(it);
            node.key() = std::move(*held);
            ix.entries.insert(std::move(node));
        }
        return true;
    };
    for (const auto& m : s.removals) {
        if (!settle(m.key)) return false;
    }
    for (const auto& m : s.additions) {
        if (!settle(m.key)) return false;
    }
    return true;
}

}  // namespace

IndexUpkeep plan_index_upkeep(const Database& base, std::string_view table, const TableEdits& edits) {
    IndexUpkeep up;
    up.table = std::string(table);
    auto t = base.tables.find(table);
    const bool usable = t != base.tables.end() && t->second.rowids.size() == t->second.rows.size() &&
                        edits_in_range(t->second, edits);
    for (const std::string& name : base.table_index_names(table)) up.secondary.push_back({name, true, {}, {}, {}, {}});
    up.pk = IndexUpkeep::Pk::Rebuild;
    if (!usable) return up;
    const Table& tab = t->second;

    const auto pk = first_pk_position(tab);
    const auto pk_index = base.pk_indexes.find(table);
    if (!pk) {
        // A rebuild would only drop an index left under the name of a table without a Pk column.
        if (pk_index == base.pk_indexes.end()) up.pk = IndexUpkeep::Pk::Keep;
    } else if (pk_index != base.pk_indexes.end() && pk_index->second.pk_position == *pk &&
               pk_index->second.entries.size() == tab.rows.size()) {
        up.pk = plan_pk(tab, *pk, edits, up);
    }

    for (IndexUpkeep::Secondary& s : up.secondary) {
        s = plan_secondary(tab, base.mem_indexes.find(s.index)->second, edits);
    }
    return up;
}

void finish_index_upkeep(Database& base, IndexUpkeep up) {
    auto t = base.tables.find(up.table);
    // Row ids that ascend in row order make a rebuild's lists ascend too, which the patch keeps.
    const bool patchable = t != base.tables.end() && t->second.rowids.size() == t->second.rows.size() &&
                           rowids_ascend(t->second.rowids);
    if (up.pk == IndexUpkeep::Pk::Patch) {
        auto ix = base.pk_indexes.find(up.table);
        if (!patchable || ix == base.pk_indexes.end() || !patch_pk(ix->second, t->second, up)) {
            up.pk = IndexUpkeep::Pk::Rebuild;
        }
    }
    if (up.pk == IndexUpkeep::Pk::Rebuild) base.rebuild_pk_index(up.table);
    for (const IndexUpkeep::Secondary& s : up.secondary) {
        auto ix = base.mem_indexes.find(s.index);
        if (ix == base.mem_indexes.end()) continue;
        if (s.rebuild || !patchable || !patch_secondary(ix->second, t->second, s)) base.rebuild_index(s.index);
    }
}

}  // namespace quorlix
