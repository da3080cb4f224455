// Reading stored tables without loading them: a cursor over a table's row tree in row-id
// order, and row ids from an index tree between two bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/bptree.h"
#include "engine/catalog.h"
#include "value/types.h"

namespace quorlix {

// One end of a range.
struct Bound {
    enum class Kind : std::uint8_t { Included, Excluded, Unbounded };

    Kind kind = Kind::Unbounded;
    Value value;  // unused when unbounded

    static Bound included(Value v) { return Bound{Kind::Included, std::move(v)}; }
    static Bound excluded(Value v) { return Bound{Kind::Excluded, std::move(v)}; }
    static Bound unbounded() { return Bound{}; }
};

// A walk over a table's row tree. The tree must not be written while the cursor is in use.
// The pager is owned by the storage and outlives the cursor.
struct TableCursor {
    Pager* pager = nullptr;
    BTreeCursor btree;
    std::string table;
    std::size_t columns = 0;
    // Reused across rows.
    Bytes key_buf;
    Bytes value_buf;
};

struct StoredRow {
    Value key;  // the row id; a caller that needs an Int checks the kind
    Row row;
};

// A cursor at the first row of the table.
Result<TableCursor> open_table_cursor(PagedStorage& storage, std::string_view table);
// The next stored row, or nothing at the end.
Result<std::optional<StoredRow>> next_table_row(TableCursor& cursor);
// The same into a caller's buffers; false at the end.
Result<bool> next_table_row_into(TableCursor& cursor, Value& key, Row& row);
// The stored rows of a table as the bytes they are stored as, for a reader that builds only the
// values it needs: the row tree walked in row-id order as `read_table_rows` walks it (the page
// cache left as it was). The tree must not be written while the walk is in use.
struct TableWalk {
    BTreeScan scan;
    std::string table;
    std::size_t columns = 0;
    Pager* pager = nullptr;  // owned by the storage, which outlives the walk
    std::uint64_t root = 0;
};
Result<TableWalk> open_table_walk(PagedStorage& storage, std::string_view table);
// Puts the walk back before the first row of the same tree, which must not have been written
// since the walk was opened: the rows come again as they came the first time.
Result<void> restart_table_walk(TableWalk& walk);
// What a cursor makes of one stored entry, with its errors in its order: the key decoded (any
// kind) into `key`, the record into `row`, and the row's width checked against `columns`.
Result<void> decode_stored_row(ByteView key_bytes, ByteView record, std::string_view table, std::size_t columns,
                               Value& key, Row& row);

// The next stored row whose value at `position` is Null, into the caller's buffers; false at
// the end. Other rows are decoded only up to that position (the NULL rows of an ordered scan
// over a table that is not loaded).
Result<bool> next_table_row_null_at(TableCursor& cursor, std::size_t position, Value& key, Row& row);

// Every stored row of the table in row-id order, appended to `rowids` and `rows` (parallel):
// what the cursor walk gives, with its checks and errors, and Storage "table row key must be
// Int rowid" for any other key. Reads the row tree without filling the page cache (loading a
// whole table); on failure the vectors hold the rows before the fault.
Result<void> read_table_rows(PagedStorage& storage, std::string_view table, std::vector<std::int64_t>& rowids,
                             std::vector<Row>& rows);

// The stored rows under `ids`, appended to `out` in the order of `ids` (an id given twice
// gives its row twice). The ids are entries of the table's index `index`, and every entry
// names a stored row: one that the row tree does not hold is damage, refused with Storage
// "index '{}' of table '{}' names row {} that the table does not hold" for the first such id
// in the order given. Rows are looked up in ascending row-id order, each leaf of the row tree
// reached once however many of the rows it holds. On failure `out` holds no row of the call.
Result<void> fetch_indexed_rows(PagedStorage& storage, std::string_view table, std::string_view index,
                                std::span<const std::int64_t> ids, std::vector<Row>& out);

// Row ids of the entries of the first index (in catalog order) that starts with `column`,
// whose first value lies between the bounds, in index order.
Result<std::vector<std::int64_t>> scan_stored_index(PagedStorage& storage, std::string_view table,
                                                    std::string_view column, const Bound& lower,
                                                    const Bound& upper);

}  // namespace quorlix
