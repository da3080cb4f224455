// The net change set of a merge: the committed ops of a shadow log checked against the base's
// tables and folded into one change per row, keyed by (table name, pk text), with the image
// the row had before the branch first touched it. Rows of tables without a Pk column cannot be
// keyed; their inserts are kept apart, in op order. Everything here is a copy: nothing refers
// back to the ops or the base.
//
//   auto set = build_change_set(base.tables, ops);   // base.load_all_tables() first
//   for (const auto& [key, change] : set->changes) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "shadow/shadow_log.h"
#include "value/types.h"

namespace quorlix {

// (table name, pk text). std::string orders by unsigned bytes, a proper prefix first.
using RowKey = std::pair<std::string, std::string>;

struct BeforeImage {
    enum class Kind : std::uint8_t {
        Absent,   // the first op on the row inserted it
        Unknown,  // the first op's frame carries no image (version 1 logs)
        Row,      // `row` is the image before the first op
    };
    Kind kind = Kind::Absent;
    Row row;  // only for Kind::Row

    bool is_row() const noexcept { return kind == Kind::Row; }
};

struct NetChange {
    BeforeImage before;        // from the first op on the row
    std::optional<Row> after;  // from the last op; absent when the row ends deleted
};

// Where a base row sits in its loaded table.
struct BaseRow {
    std::size_t position = 0;
    std::int64_t rowid = 0;
};

using BaseKeys = std::map<std::string, BaseRow>;  // pk text -> base row

struct ChangeSet {
    std::vector<std::pair<std::string, Row>> keyless_inserts;  // op order
    std::set<std::string> tables;                               // every table the ops name
    std::map<std::string, std::optional<std::size_t>> pk_columns;
    std::map<RowKey, NetChange> changes;
    // Tables with a Pk column only. Where several base rows share a pk text, the last one.
    // Every key of `changes` that has a base row is there; the other base rows may be left out
    // (they are when the table's primary-key index found the changed ones).
    std::map<std::string, BaseKeys> base_keys;
};

// The base rows of keys mostly met in ascending order (the changes, the accepted images): each is
// found by stepping along `base_keys` from where the last one was, which sort alike, instead
// of a lookup of its own. A key met out of order is looked up.
class BaseRowFinder {
public:
    explicit BaseRowFinder(const std::map<std::string, BaseKeys>& base_keys) noexcept : base_keys_(base_keys) {}

    // Absent when the key names no base row.
    const BaseRow* find(const RowKey& key);

private:
    const std::map<std::string, BaseKeys>& base_keys_;
    std::optional<std::string> table_;  // the table of the last key
    const BaseKeys* keys_ = nullptr;    // its base keys, if it has any
    BaseKeys::const_iterator at_;       // the first entry not below the last key
};

// The position of a table's first column of type Pk.
std::optional<std::size_t> first_pk_position(const Table& table) noexcept;

// Row ids strictly ascending in row order, as loading leaves them: an id's row is then found by
// binary search, and the last of several rows is the one with the highest id.
bool rowids_ascend(const std::vector<std::int64_t>& rowids) noexcept;

// Folds `ops` (committed, in file order) against the base's loaded tables. Execution errors,
// all raised before anything changes: "shadow references unknown table '{}'" (the first in
// byte order), "shadow Update/Delete on table '{}' without PK column", "shadow row width
// mismatch on '{}' — schema divergence" (inserts, keyless ones included, and update rows).
// On success a keyed table whose row ids do not run parallel to its rows is renumbered 1..n,
// which is why the tables are taken for writing. `base_keys` then holds every base row of each
// keyed table: a pass over all of them.
Result<ChangeSet> build_change_set(std::map<std::string, Table, std::less<>>& tables,
                                   const std::vector<ShadowOp>& ops);

// The same change set, with the changed rows' base counterparts found through the base's
// primary-key indexes where they answer for pk texts exactly (the base as loading leaves it,
// with a table's key values all of one kind that displays one way: texts and uuids, integers,
// dates or date-times); `base_keys` then holds only the changed rows. A table the indexes do
// not answer for whose keys are all of one such kind (a base loaded without primary-key
// indexes) has its changed rows found by one hashed pass over its rows, and `base_keys` holds
// only those too. Any other keyed table is gone through row by row as above.
Result<ChangeSet> build_change_set(Database& base, const std::vector<ShadowOp>& ops);

// Whether the ops of a table may give up their rows to the change set.
using TakeRows = std::function<bool(const std::string& table)>;

// The same change set, with the images of the tables `take` names moved out of the ops instead
// of copied, and the rows of keyless inserts always: an op so emptied is fit only to be
// dropped, or to be passed over by `skipped_ops` (a table whose rows may be skipped must keep
// its ops). A refused build moves nothing.
Result<ChangeSet> build_change_set(Database& base, std::vector<ShadowOp>& ops, const TakeRows& take);

}  // namespace quorlix
