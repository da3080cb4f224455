// The unique-index check of a merge, run before anything is written: a row the merge writes may
// take a key of a unique in-memory index only when every base row holding that key is
// overwritten or deleted by the same merge, and no two written rows may share one. Keys with a
// Null never clash. Only indexes of tables with a Pk column are examined; keyless inserts meet
// the stored index trees when they are written instead.
#pragma once

#include <map>
#include <optional>

#include "engine/database.h"
#include "shadow/change_set.h"
#include "value/types.h"

namespace quorlix {

// Execution "merge conflict: unique index '{}' violated by key {}" (the index's name, the key's
// debug form, as in [Int(7)]) for the first violation found.
Result<void> check_unique_indexes(const NameMap<MemIndex>& indexes,
                                  const std::map<RowKey, std::optional<Row>>& accepted,
                                  const std::map<std::string, BaseKeys>& base_keys);

}  // namespace quorlix
