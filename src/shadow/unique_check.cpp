#include "shadow/unique_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "engine/mem_index.h"

namespace quorlix {

Result<void> check_unique_indexes(const NameMap<MemIndex>& indexes,
                                  const std::map<RowKey, std::optional<Row>>& accepted,
                                  const std::map<std::string, BaseKeys>& base_keys) {
    const auto checked = [&](const MemIndex& index) { return index.unique && base_keys.contains(index.table); };
    // Without such an index there is nothing to gather the overwritten rows for.
    if (std::ranges::none_of(indexes, [&](const auto& entry) { return checked(entry.second); })) return {};
    // Row ids of the base rows the merge overwrites or deletes, per table.
    std::map<std::string_view, std::unordered_set<std::int64_t>> overwritten;
    BaseRowFinder base_rows(base_keys);
    for (const auto& [key, image] : accepted) {
        if (const BaseRow* at = base_rows.find(key)) overwritten[key.first].insert(at->rowid);
    }

    for (const auto& [name, index] : indexes) {
        if (!checked(index)) continue;
        const auto gone = overwritten.find(index.table);
        std::set<IndexKey, ValueLess> seen;
        // The accepted map is ordered by table first: this table's entries are one run.
        for (auto it = accepted.lower_bound(RowKey{index.table, std::string()});
             it != accepted.end() && it->first.first == index.table; ++it) {
            if (!it->second) continue;
            auto key = index_key_from_row(*it->second, index.positions);
            if (!key) continue;
            auto violated = [&] {
                return fail(Error::execution(
                    fmt::format("merge conflict: unique index '{}' violated by key {}", index.name, debug_list(*key))));
            };
            if (!seen.insert(*key).second) return violated();
            auto held = index.entries.find(*key);
            if (held == index.entries.end()) continue;
            const bool all_overwritten =
                gone != overwritten.end() && std::ranges::all_of(held->second, [&](std::int64_t id) {
                    return gone->second.contains(id);
                });
            if (!held->second.empty() && !all_overwritten) return violated();
        }
    }
    return {};
}

}  // namespace quorlix
