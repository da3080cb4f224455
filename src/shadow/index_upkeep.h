// Bringing the in-memory indexes of a table that a merge wrote up to date from the rows it
// changed, instead of rebuilding them from every row: a commit of a few rows into a large base
// then costs no second pass over the table. The outcome is the one a rebuild gives: the same
// keys, with the same kinds of values, and the same row-id lists in row order.
//
// An index is patched only where that equality is cheap to vouch for: the primary-key index
// when the table's key values are distinct before and after the merge, a secondary index when
// the patch moves fewer list entries than a rebuild would visit rows; and only when the table's
// row ids ascend in row order once the edits are in. Any other index, and one whose patch meets
// an entry it did not expect, is rebuilt.
//
// Precondition: the table's indexes are in step with its rows, as loading leaves them.
//
//   TableEdits edits;                                   // positions and ids of the loaded table
//   IndexUpkeep upkeep = plan_index_upkeep(base, "t", edits);   // before memory changes
//   ... the edits go into base.tables ...
//   finish_index_upkeep(base, std::move(upkeep));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "value/types.h"

namespace quorlix {

// One table's row changes as a merge writes them into memory: updates in place, inserts appended,
// deletes removed. Positions are those of the table as loaded; the rows pointed at outlive the
// upkeep.
struct TableEdits {
    std::vector<std::pair<std::size_t, const Row*>> updates;   // position, new row
    std::vector<std::pair<std::int64_t, const Row*>> inserts;  // row id, row
    std::vector<std::size_t> deletes;                          // positions
};

// What `finish_index_upkeep` does to one table's indexes; built from the rows as loaded.
struct IndexUpkeep {
    struct KeyMove {
        IndexKey key;
        std::int64_t rowid = 0;
    };
    struct Secondary {
        std::string index;
        bool rebuild = false;
        std::vector<KeyMove> removals;
        std::vector<KeyMove> additions;
        // Rows without a key leave and join the index's sets of unkeyed rows.
        std::vector<std::int64_t> unkeyed_removals;
        std::vector<std::pair<std::int64_t, const Row*>> unkeyed_additions;
    };
    enum class Pk : std::uint8_t { Keep, Patch, Rebuild };
    std::string table;
    Pk pk = Pk::Keep;
    std::vector<std::pair<Value, std::int64_t>> pk_removals;
    std::vector<std::pair<Value, std::int64_t>> pk_additions;
    std::vector<Secondary> secondary;
};

// Reads the table's indexes and its rows before the edits reach memory. Cannot fail.
IndexUpkeep plan_index_upkeep(const Database& base, std::string_view table, const TableEdits& edits);

// Once the edits are in memory: patches what the plan allows and rebuilds the rest
// (`Database::rebuild_pk_index`, `Database::rebuild_index`). Cannot fail.
void finish_index_upkeep(Database& base, IndexUpkeep upkeep);

}  // namespace quorlix
