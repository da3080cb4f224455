// Join operators and the planning helpers around them. Every join produces the flat joined row:
// the left row's values followed by the right table's values; an unmatched LEFT row is padded
// with Nulls on the right, an unmatched RIGHT row with Nulls on the left. The right side of every
// join is the whole joined table held as a shared row vector.
//
// How keys match: `NestedLoopJoin` keeps a pair when the compiled ON is true on it (sql_compare,
// so Int 1 = Float 1.0; a Null operand makes a comparison unknown, which matches under no NOT);
// `HashJoin` and `IndexNestedLoopJoin` match keys by `Value::cmp` equality (Int 1 != Float 1.0);
// `MergeJoin` takes blocks of keys equal under sql_compare and pairs rows whose keys are equal
// under `Value::cmp`. A Null key never matches in the keyed joins.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/ast.h"
#include "query/operator.h"
#include "query/predicate.h"
#include "query/scope.h"
#include "value/types.h"

namespace quorlix {

// What a join hands out for a pair of rows: the whole joined row (the left row's values, then
// the right row's; a missing side as Nulls of its width), or, once given a projection, only the
// values at its positions in its order, so a query that selects two columns of a wide join
// builds two values a row instead of the joined row and then a copy of its selection.
class JoinedRowMaker {
public:
    // Positions into the whole joined row; a position may repeat.
    void project(std::vector<std::uint64_t> positions);
    // `left` or `right` null: that side is padded (`left_width` matters only for a null left).
    Row make(const Row* left, std::uint64_t left_width, const Row* right, std::uint64_t right_width) const;
    // The same for a left row the join owns and will not read again: its values are moved, and
    // the whole joined row is built in its storage.
    Row make_from_owned(Row& left, const Row* right, std::uint64_t right_width) const;

private:
    bool whole(std::uint64_t width) const noexcept {
        return !projected_ || (identity_ && positions_.size() == width);
    }

    std::vector<std::uint64_t> positions_;
    std::vector<bool> last_use_;  // per entry of `positions_`: no later entry reads its position
    bool projected_ = false;
    bool identity_ = false;  // positions are 0, 1, ..., n-1
};

// The left side of a join. The first join reads the FROM rows in place, testing the WHERE pushed
// down to them on each, so a left row is copied only into the rows the join hands out; a later
// join reads the join below it, whose rows it owns.
class JoinLeft {
public:
    // Not explicit: any operator chain is a left side as it is.
    JoinLeft(OperatorPtr input) noexcept;
    // `keep` may be null (no WHERE pushed down).
    JoinLeft(SharedRows rows, CompiledPredicatePtr keep) noexcept;

    // The next left row, valid until the next call; null at the end. Errors of the input.
    Result<const Row*> next();
    // The row `next` returned last joined to `right`, or padded when it is null: built around
    // the row itself when the input handed it over, as one fresh row when it lies in the shared
    // rows. Call at most once per row, as its last use.
    Row joined_last(const JoinedRowMaker& maker, const Row* right, std::uint64_t right_width);
    // Every remaining left row, in order; the pointers stay valid while this object lives.
    Result<std::vector<const Row*>> gather();
    // The shared rows read in place, or null for a chain.
    const SharedRows& in_place() const noexcept { return rows_; }
    // When reading in place, the row `distance` places past the one `next` returned last (the
    // WHERE may yet reject it), or null: for prefetching what the coming rows will probe.
    const Row* ahead(std::uint64_t distance) const noexcept {
        if (!rows_ || position_ + distance - 1 >= rows_->size()) return nullptr;
        return &(*rows_)[position_ + distance - 1];
    }
    // The WHERE pushed down to the rows read in place, or null.
    const CompiledPredicate* filter() const noexcept { return keep_.get(); }
    // How many more rows `next` is certain to return.
    std::uint64_t rows_at_least() const noexcept;

private:
    OperatorPtr input_;
    SharedRows rows_;
    CompiledPredicatePtr keep_;
    std::uint64_t position_ = 0;
    Row held_;                    // the input's last row
    std::vector<Row> gathered_;   // what `gather` drained from the input
    const Row* last_ = nullptr;
};

// Build rows grouped by their key values under `Value::cmp` equality (Int 1 and Float 1.0
// differ), in one open-addressing table: built once with no allocation per row, probed with
// none. A row with a Null in a key column is left out. The table points into the build rows,
// which must outlive it and never move.
class JoinKeyTable {
public:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    void build(const std::vector<Row>& rows, std::span<const std::uint64_t> keys);
    void build(const std::vector<const Row*>& rows, std::span<const std::uint64_t> keys);

    // The first build row (its index) whose key equals the probe row's values at `keys`, or
    // kNone (also for a Null probe value); further rows with that key through `next`, in
    // ascending order.
    std::uint64_t first(const Row& probe, std::span<const std::uint64_t> keys) const noexcept;
    // Starts loading the slot `first` will read for this probe row, when the table is too large
    // to stay in the cache (a probe costs about one miss there otherwise).
    void prefetch(const Row& probe, std::span<const std::uint64_t> keys) const noexcept;
    std::uint64_t next(std::uint64_t i) const noexcept { return next_[i]; }
    const Row& row(std::uint64_t i) const noexcept { return *rows_[i]; }
    std::uint64_t size() const noexcept { return rows_.size(); }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t head = kNone;
    };
    template <class RowAt>
    void build_from(std::uint64_t n, RowAt row_at, std::span<const std::uint64_t> keys);

    std::vector<std::uint64_t> keys_;
    std::vector<const Row*> rows_;
    std::vector<std::uint64_t> next_;
    std::vector<Slot> slots_;
    std::uint64_t mask_ = 0;
    // One key column and every build key an Int: the hash of an Int key is a bijection of its
    // value, so an Int probe whose hash equals a slot's has that slot's key, unread.
    bool int_keys_ = false;
    bool prefetch_ = false;
};

// Evaluates every left row against every right row on the first `next`, then hands out the
// result. The ON is tested on the pair (left row, right row); the joined row is built only for
// a match.
class NestedLoopJoin final : public Operator {
public:
    NestedLoopJoin(JoinLeft left, SharedRows right_rows, CompiledPredicatePtr predicate, JoinKind kind,
                   std::uint64_t left_width, std::uint64_t right_width) noexcept;
    NextRow next() override;
    bool take_projection(const std::vector<std::uint64_t>& positions) override {
        maker_.project(positions);
        return true;
    }

private:
    Result<void> compute();

    JoinedRowMaker maker_;
    JoinLeft left_;
    SharedRows right_rows_;
    CompiledPredicatePtr predicate_;
    std::optional<std::vector<Row>> output_;
    std::uint64_t output_position_ = 0;
    JoinKind kind_;
    std::uint64_t left_width_;
    std::uint64_t right_width_;
};

// Equality join on one or more key pairs, in one of three arrangements:
// - default (Inner, Left): probes with each left row; the table over the joined table's rows is
//   built when the first left row arrives (never for an empty left input). Left-major output.
// - right (Right): drains the left input into the table on the first `next`, then each right
//   row in order probes it; an unmatched right row comes out padded on the left.
// - swapped (first Inner join, WHERE not pushed down, FROM smaller than the joined table): the
//   FROM rows are the build side, the joined rows probe one by one. Right-major output; an empty
//   FROM side ends at once without reading a right row.
class HashJoin final : public Operator {
public:
    static std::unique_ptr<HashJoin> default_arrangement(JoinLeft left, SharedRows right_rows,
                                                         std::vector<std::uint64_t> left_keys,
                                                         std::vector<std::uint64_t> right_keys, JoinKind kind,
                                                         std::uint64_t left_width, std::uint64_t right_width);
    static std::unique_ptr<HashJoin> right_arrangement(JoinLeft left, SharedRows right_rows,
                                                       std::vector<std::uint64_t> left_keys,
                                                       std::vector<std::uint64_t> right_keys,
                                                       std::uint64_t left_width, std::uint64_t right_width);
    static std::unique_ptr<HashJoin> swapped_arrangement(SharedRows from_rows, SharedRows right_rows,
                                                         std::vector<std::uint64_t> left_keys,
                                                         std::vector<std::uint64_t> right_keys,
                                                         std::uint64_t left_width, std::uint64_t right_width);

    NextRow next() override;
    bool take_projection(const std::vector<std::uint64_t>& positions) override {
        maker_.project(positions);
        return true;
    }
    bool built() const noexcept { return built_; }
    // Under Left every left row still to come yields a row; under Right every right row.
    std::uint64_t rows_at_least() const noexcept override;

private:
    HashJoin(JoinLeft left) noexcept : left_(std::move(left)) {}
    // Queues build row p and the rest of its chain, each followed by the probe row.
    void queue_build_side_matches(std::uint64_t p, const Row& probe);

    std::vector<std::uint64_t> left_keys_;
    std::vector<std::uint64_t> right_keys_;
    JoinLeft left_;
    SharedRows build_rows_;
    SharedRows probe_rows_;
    std::vector<const Row*> drained_;  // right arrangement: the left rows, owned by `left_`
    JoinKeyTable key_table_;
    JoinedRowMaker maker_;
    std::deque<Row> queue_;
    std::uint64_t left_width_ = 0;
    std::uint64_t right_width_ = 0;
    JoinKind kind_ = JoinKind::Inner;
    std::uint64_t probe_position_ = 0;
    bool built_ = false;
    bool swapped_ = false;
};

// One key value to the ascending positions of the right rows holding it (`Value::cmp`
// equality); rows with a Null key are left out. It points into `rows`.
using KeyIndex = JoinKeyTable;

KeyIndex build_key_index(const std::vector<Row>& rows, std::uint64_t position);

// Streams its left input and looks each key up in a key index built over the right rows when
// the operator was made. Inner or Left only. Left-major output.
class IndexNestedLoopJoin final : public Operator {
public:
    IndexNestedLoopJoin(JoinLeft left, KeyIndex key_index, SharedRows right_rows, std::uint64_t left_key,
                        JoinKind kind, std::uint64_t right_width) noexcept;
    NextRow next() override;
    bool take_projection(const std::vector<std::uint64_t>& positions) override {
        maker_.project(positions);
        return true;
    }
    // Under Left every left row still to come yields a row.
    std::uint64_t rows_at_least() const noexcept override;

private:
    JoinLeft left_;
    SharedRows right_rows_;
    KeyIndex key_index_;
    JoinedRowMaker maker_;
    std::deque<Row> queue_;
    std::uint64_t left_key_;
    std::uint64_t right_width_;
    JoinKind kind_;
};

// Inner join of two row lists, each read in the order of a position list sorted by its key
// (`merge_order`). Pairs come in key order, left-major within a key block.
class MergeJoin final : public Operator {
public:
    MergeJoin(SharedRows left_rows, std::vector<std::uint64_t> left_order, SharedRows right_rows,
              std::vector<std::uint64_t> right_order, std::uint64_t left_key, std::uint64_t right_key) noexcept;
    NextRow next() override;
    bool take_projection(const std::vector<std::uint64_t>& positions) override {
        maker_.project(positions);
        return true;
    }

private:
    const Row& left_at(std::uint64_t i) const noexcept { return (*left_rows_)[left_order_[i]]; }
    const Row& right_at(std::uint64_t i) const noexcept { return (*right_rows_)[right_order_[i]]; }

    SharedRows left_rows_;
    std::vector<std::uint64_t> left_order_;
    SharedRows right_rows_;
    std::vector<std::uint64_t> right_order_;
    JoinedRowMaker maker_;
    std::deque<Row> queue_;
    std::uint64_t left_key_;
    std::uint64_t right_key_;
    std::uint64_t left_position_ = 0;
    std::uint64_t right_position_ = 0;
};

// Left and right key positions of an ON that is an AND of equalities each linking a left column
// to a right column (in either order); right positions are relative to the right row. None
// otherwise.
std::optional<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> equi_join_keys(
    const CompiledPredicate& on, std::uint64_t left_width);

// The (left, right) pairs behind `equi_join_keys`; none when a node is not such an equality.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> collect_equi_pairs(const CompiledPredicate& node,
                                                                                      std::uint64_t left_width);

// Whether the WHERE can filter the FROM rows before the joins: it names only FROM columns, holds
// no subquery, and no JOIN of the query is RIGHT (filtering below a RIGHT join would let the
// padded rows escape the WHERE). With `correlated` (the query runs inside an outer row), a WHERE
// that does not resolve against the query's own scopes is not pushed (it may name an outer
// column) instead of failing. Errors: those of `resolve_column`.
Result<bool> can_push_down_filter(const Expr& where, const ScopeList& scopes, std::uint64_t from_width,
                                  const std::vector<JoinClause>& joins, bool correlated = false);

// The highest row position the condition names directly (0 for EXISTS and IN subqueries).
Result<std::uint64_t> max_column_index(const Expr& expr, const ScopeList& scopes);

// Every row of the operator, in order; the first error drops what was pulled.
Result<std::vector<Row>> drain_rows(OperatorPtr op);

// Rows stably sorted by the value at `position` (sql_compare; Nulls first), moved, not copied.
std::vector<Row> sort_rows_by_key(std::vector<Row> rows, std::uint64_t position);
// Positions of the rows, stably sorted the same way: for shared rows that must not be moved.
std::vector<std::uint64_t> sorted_positions_by_key(const std::vector<Row>& rows, std::uint64_t position);
// The order a merge join reads rows in: `sorted_positions_by_key` without the rows whose key is
// Null (a merge never pairs them) and, with `keep`, without the rows it rejects.
std::vector<std::uint64_t> merge_order(const std::vector<Row>& rows, std::uint64_t position,
                                       const CompiledPredicate* keep = nullptr);

// The right side's `merge_order` found through the right table's in-memory index instead of a
// sort of the whole side, for a left side that is small beside it: for each distinct key of
// `left_order` (positions into `left_rows`, already in merge order), the positions of the right
// rows holding that key, ascending. A merge over these few rows makes the same pairs in the same
// order as over the whole sorted side, because every right key and every left key is of one
// kind family in which `sql_compare` and `Value::cmp` agree (Int; Float; Text with Uuid; Bool;
// Date; DateTime): the whole side then sorts by key and position, and a key block holds one key.
// Absent whenever that cannot be promised: the table is not loaded or `right_rows` is not its
// own rows, no index holds exactly this one column, a key of another family, or a left side not
// small enough to gain.
std::optional<std::vector<std::uint64_t>> merge_order_through_index(const Database& db, std::string_view table,
                                                                   const std::string& column,
                                                                   const std::vector<Row>& right_rows,
                                                                   const std::vector<Row>& left_rows,
                                                                   const std::vector<std::uint64_t>& left_order,
                                                                   std::uint64_t left_key);

// The same for a right table that is only stored, answering the right rows themselves: for each
// distinct left key, the rows its index tree holds under that key, in row-id order (the order of
// the whole side's rows read in full). The index must hold exactly this one column, and its keys
// and every left key one kind (the tree orders kinds apart, a Text apart from a Uuid it equals);
// the left side is weighed against the table's next row id. Absent when any of this fails;
// storage errors of the index tree and of the rows fetched.
Result<std::optional<SharedRows>> merge_rows_through_stored_index(Database& db, std::string_view table,
                                                                  const std::string& column,
                                                                  const std::vector<Row>& left_rows,
                                                                  const std::vector<std::uint64_t>& left_order,
                                                                  std::uint64_t left_key);

// Copies of the values at the key positions; none when one of them is Null.
std::optional<std::vector<Value>> join_key_values(const Row& row, const std::vector<std::uint64_t>& positions);

Row null_row(std::uint64_t n);
// Appends a copy of each value to the row.
void concat_rows(Row& row, std::span<const Value> values);

}  // namespace quorlix
