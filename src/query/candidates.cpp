#include "query/candidates.h"

#include <unordered_set>

#include "engine/mem_index.h"
#include "query/access_path.h"

namespace quorlix {

namespace {

// Positions of the ids, in list order, each position once: a row listed twice would be
// changed twice.
std::vector<std::size_t> positions_of(const Table& t, const std::vector<std::int64_t>& ids) {
    std::vector<std::size_t> out;
    out.reserve(ids.size());
    // A list of ids in the rows' order (as rows arrive) gives rising positions, which cannot
    // repeat: only a list out of that order needs the set, whose node per row a key shared by
    // much of a large table would otherwise cost.
    bool rising = true;
    for (std::int64_t id : ids) {
        auto pos = row_position_in(t, id);
        if (!pos) continue;
        if (!out.empty() && *pos <= out.back()) {
            rising = false;
            break;
        }
        out.push_back(*pos);
    }
    if (rising) return out;
    out.clear();
    std::unordered_set<std::size_t> seen;
    for (std::int64_t id : ids) {
        auto pos = row_position_in(t, id);
        if (!pos) continue;
        if (ids.size() > 1 && !seen.insert(*pos).second) continue;
        out.push_back(*pos);
    }
    return out;
}

// The index over exactly this one column (statement execution allows one per column list).
const MemIndex* single_column_index(const Database& db, std::string_view table, std::string_view column) {
    const MemIndex* best = nullptr;
    for (const auto& [name, ix] : db.mem_indexes) {
        if (ix.table != table || ix.columns.size() != 1 || ix.columns.front() != column) continue;
        if (best == nullptr || ix.name < best->name) best = &ix;
    }
    return best;
}

}  // namespace

std::optional<std::vector<std::size_t>> index_candidate_rows(const Database& db, std::string_view table,
                                                             const std::optional<Expr>& where) {
    if (!where) return std::nullopt;
    auto t = db.tables.find(table);
    if (t == db.tables.end()) return std::nullopt;
    const Table& tab = t->second;
    const TableRef ref{std::string(table), std::nullopt};
    auto terms = collect_equality_terms(*where, tab.columns, ref);
    if (!terms) return std::nullopt;

    if (terms->size() >= 2) {
        std::vector<std::string> columns;
        IndexKey key;
        columns.reserve(terms->size());
        key.reserve(terms->size());
        for (const EqualityTerm& term : *terms) {
            columns.push_back(term.column);
            key.push_back(term.value);
        }
        if (find_index_on_columns(db.mem_indexes, table, columns) != nullptr) {
            auto ids = db.index_lookup(table, columns, key);
            if (!ids) return std::vector<std::size_t>{};
            return positions_of(tab, *ids);
        }
    }

    for (const EqualityTerm& term : *terms) {
        // The primary-key index holds the first Pk column only.
        const Column* pk = nullptr;
        for (const Column& c : tab.columns)
            if (c.data_type.kind == DataType::Kind::Pk) {
                pk = &c;
                break;
            }
        if (pk != nullptr && pk->name == term.column) {
            if (auto id = db.pk_lookup(table, term.value)) {
                std::vector<std::size_t> out;
                if (auto pos = row_position_in(tab, *id)) out.push_back(*pos);
                return out;
            }
        }
        // Only an index over this column alone holds one-value keys; an index that merely
        // starts with it would find nothing and hide the index that could answer.
        const MemIndex* ix = single_column_index(db, table, term.column);
        if (ix == nullptr) continue;
        auto found = ix->entries.find(IndexKey{term.value});
        if (found == ix->entries.end()) continue;
        return positions_of(tab, found->second);
    }
    return std::nullopt;
}

}  // namespace quorlix
