// Access paths: the planner that recognises a single-table query an index can answer (an
// equality seek over an index's columns, a range on one column, or the first rows of one
// ascending ORDER BY column with a LIMIT), and the seeks that run such a plan over the
// in-memory indexes of a loaded table or the index trees of a stored one.
//
// One rule holds over every path here: a seek returns exactly the rows the WHERE would select
// on a full read of the table (and, for an ordered plan, in the order a stable sort would give
// them). Where an index cannot promise that, the seek answers absent and the caller reads the
// table. The planner never fails and never reads rows or pages; the seeks return storage errors
// unchanged and two refusals of their own (Execution): "no index on '{}' for columns ({})" and
// "composite key length mismatch".
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "engine/stored_scan.h"  // Bound
#include "parser/ast.h"
#include "value/types.h"

namespace quorlix {

// The row budget of a plan without a LIMIT.
inline constexpr std::uint64_t UNLIMITED_ROWS = std::numeric_limits<std::uint64_t>::max();

// A range on one column; a lower bound above the upper one is valid and selects nothing.
struct ColumnRange {
    std::string column;  // as written in the WHERE
    Bound lower;
    Bound upper;
};

// One `column = literal` leaf of a WHERE, the literal already in the column's kind.
struct EqualityTerm {
    std::string column;
    Value value;
};

// The index access chosen for a single-table query.
struct AccessPlan {
    struct Seek {
        std::vector<std::string> columns;  // the index's columns, in index order
        std::vector<Value> key;            // one value per column
    };
    // For an equality seek: the index's first column with two unbounded ends (unused).
    ColumnRange range;
    // Present: an equality seek on an index's columns. Absent: a range access on `range`.
    std::optional<Seek> seek;
    std::uint64_t row_budget = UNLIMITED_ROWS;  // the LIMIT
    // The rows come in ascending ORDER BY order and already cut to the LIMIT: the caller
    // applies neither again.
    bool ordered = false;
};

// What the planner knows of the FROM table: how it is named in the query and its columns.
struct TableDescription {
    const TableRef& ref;
    std::span<const Column> columns;
};

// A seek's answer: absent when no index serves the table as it is held now (read the table
// instead); a present list, possibly empty, is the whole answer. Rows are full copies.
using SeekRows = std::optional<std::vector<Row>>;

// A Text literal becomes a Uuid for a Pk column, a Date for a DATE column and a DateTime for a
// DATETIME column; an Int literal becomes the nearest Float for a FLOAT column (the number the
// WHERE compares it as). Anything else is returned unchanged. Cannot fail.
Value literal_for_column_type(Value literal, const DataType& type);

// The `column = literal` leaves of a WHERE that is an AND-tree of nothing else, left to right;
// absent for any other shape, an unknown column or qualifier, or a literal whose kind an index
// of the column cannot compare the way the WHERE does (a Float for an INT column, ...).
std::optional<std::vector<EqualityTerm>> collect_equality_terms(const Expr& expr, std::span<const Column> columns,
                                                                const TableRef& table);

// The range on one column that an AND-tree of comparisons with literals selects, the tighter
// bound kept at each end; absent for any other shape, two different columns, `<>`, or a
// literal of another kind than the column's.
std::optional<ColumnRange> extract_column_range(const Expr& expr, std::span<const Column> columns,
                                                const TableRef& table);

// The index access for a query, or absent when none applies (JOINs, a WHERE the seek would not
// account for whole, an ORDER BY other than one ascending term with a LIMIT, ...).
std::optional<AccessPlan> plan_table_access(const NameMap<MemIndex>& mem_indexes, const TableRef& from,
                                            std::size_t join_count, const std::optional<Expr>& where,
                                            const std::optional<std::vector<OrderByItem>>& order_by,
                                            std::optional<std::uint64_t> limit, const TableDescription& table);

// The rows under an exact key of the index over exactly `columns`, at most `budget` of them:
// in the row-id list's order in memory, in row-id order from a stored index tree. A Null key
// value selects nothing.
Result<SeekRows> composite_index_seek(Database& db, std::string_view table, std::span<const std::string> columns,
                                      std::span<const Value> key, std::uint64_t budget);

// The rows whose `column` lies between the bounds, in ascending order of the column (equal
// values in table order), at most `budget` of them. Served by the Pk point (both bounds the
// same included value) or by an index whose first column is `column` and whose other columns
// are NOT NULL (the first created); otherwise absent. With both ends unbounded, rows whose
// column is Null come first, as ORDER BY puts them. A Null bound selects nothing.
Result<SeekRows> index_range_rows(Database& db, std::string_view table, std::string_view column,
                                  const Bound& lower, const Bound& upper, std::uint64_t budget);

// The same two seeks over a loaded table's in-memory indexes, answering row positions (in the
// same order, under the same budget) instead of row copies; absent when the table is not
// loaded or no index serves.
std::optional<std::vector<std::size_t>> mem_seek_positions(const Database& db, std::string_view table,
                                                           std::span<const std::string> columns,
                                                           std::span<const Value> key, std::uint64_t budget);
std::optional<std::vector<std::size_t>> mem_range_positions(const Database& db, std::string_view table,
                                                            std::string_view column, const Bound& lower,
                                                            const Bound& upper, std::uint64_t budget);

// The position of the row with this id in the table's `rows`: binary search over `rowids`,
// a linear search only when they turn out not to ascend. Absent for an unknown table or id.
std::optional<std::size_t> row_position_by_rowid(const std::map<std::string, Table, std::less<>>& tables,
                                                 std::string_view table, std::int64_t rowid);
std::optional<std::size_t> row_position_in(const Table& table, std::int64_t rowid);

// Copies of the row's cells at the positions, in position order.
Row project_row(const Row& row, std::span<const std::uint64_t> positions);

// The rows of the ids, in id order, projected; ids without a row are skipped and do not count
// against the budget.
std::vector<Row> projected_rows_by_rowid(const std::map<std::string, Table, std::less<>>& tables,
                                         std::string_view table, std::span<const std::int64_t> rowids,
                                         std::span<const std::uint64_t> positions, std::uint64_t budget);

// Whether the table has an index whose first column is `column`, or `column` is its Pk column;
// stored indexes count only while the table is not loaded. Chooses join operators only.
bool has_index_on(const Database& db, std::string_view table, std::string_view column);

}  // namespace quorlix
