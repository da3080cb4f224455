// Writing an accepted merge into the base: page storage first, entry by entry (each row through
// the stored row and index trees, with the unique checks of the stored index trees), then the
// in-memory tables, then the in-memory indexes of every table written. Memory is touched only
// once every storage write has succeeded, so a failed apply leaves memory as loaded and only the
// page cache to repair: `restore_touched_tables` rewrites the touched tables from memory.
//
//   TableBackup backup = backup_touched_tables(base, set.tables);
//   if (auto r = apply_changes_to_base(base, plan.accepted, set.keyless_inserts, set.base_keys); !r)
//       restore_touched_tables(base, std::move(backup));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/catalog.h"
#include "engine/database.h"
#include "shadow/change_set.h"
#include "value/types.h"

namespace quorlix {

// The tables a merge touches, to be put back after a failed apply. Their rows are not copied,
// which would cost a copy of a large table per commit: a failed apply leaves them in memory
// exactly as they were, and the restore takes them from there.
struct TableBackup {
    std::vector<std::string> tables;  // name order
};

// Names every given table the base holds. Cannot fail.
TableBackup backup_touched_tables(const Database& base, const std::set<std::string>& tables);

// Stores the row under the table's next stored row id, with its index entries (a unique index
// tree refuses a key it holds: "unique constraint violated: duplicate key {}"). Returns the id.
// A failure leaves the steps done before it in the page cache.
Result<std::int64_t> store_row_with_new_rowid(PagedStorage& storage, std::string_view table, const Row& row);

// Storage writes in the key order of `accepted`, then the keyless inserts in order; then memory
// (updates in place, inserts appended, deletes removed in one compaction per table); then the
// primary-key and secondary in-memory indexes of each written table, as a rebuild leaves them
// (patched by the changed rows where that is exact, index_upkeep.h). The first storage failure
// is returned with memory untouched. An update whose image equals the base row writes nothing.
Result<void> apply_changes_to_base(Database& base, const std::map<RowKey, std::optional<Row>>& accepted,
                                   const std::vector<std::pair<std::string, Row>>& keyless_inserts,
                                   const std::map<std::string, BaseKeys>& base_keys);

// Puts every backed-up table back as memory holds it, which nothing may have changed since the
// backup but a failed apply: in memory with row ids 1..n and its indexes rebuilt, and, when the
// storage's catalog names it, as a rewritten stored table under the same ids. Reports nothing:
// a failure to reach the storage or to rewrite a table is passed over.
void restore_touched_tables(Database& base, TableBackup backup);

}  // namespace quorlix
