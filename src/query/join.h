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
#include <unordered_map>
#include <utility>
#include <vector>

#include "parser/ast.h"
#include "query/operator.h"
#include "query/predicate.h"
#include "query/scope.h"
#include "value/types.h"

namespace quorlix {

// Evaluates every left row against every right row on the first `next`, then hands out the
// result. The ON is tested on the pair (left row, right row); the joined row is built only for
// a match.
class NestedLoopJoin final : public Operator {
public:
    NestedLoopJoin(OperatorPtr left_input, SharedRows right_rows, CompiledPredicatePtr predicate, JoinKind kind,
                   std::uint64_t left_width, std::uint64_t right_width) noexcept;
    NextRow next() override;

private:
    Result<void> compute();

    OperatorPtr left_input_;
    SharedRows right_rows_;
    CompiledPredicatePtr predicate_;
    std::optional<std::vector<Row>> output_;
    std::uint64_t output_position_ = 0;
    JoinKind kind_;
    std::uint64_t left_width_;
    std::uint64_t right_width_;
};

// A key of a hash join: the values of one row at the key positions, by reference. Stored keys
// point into the build rows, which the join keeps alive; a probe builds one on the stack.
struct JoinKeyRef {
    const Value* row = nullptr;
    const std::uint64_t* positions = nullptr;
    std::size_t count = 0;
};

struct JoinKeyHash {
    std::size_t operator()(const JoinKeyRef& k) const noexcept;
};
struct JoinKeyEq {
    bool operator()(const JoinKeyRef& a, const JoinKeyRef& b) const noexcept;
};

// Build rows with equal keys, chained in ascending row order through `HashJoin`'s next links.
struct JoinKeyChain {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
};

using JoinKeyTable = std::unordered_map<JoinKeyRef, JoinKeyChain, JoinKeyHash, JoinKeyEq>;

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
    static std::unique_ptr<HashJoin> default_arrangement(OperatorPtr left_input, SharedRows right_rows,
                                                         std::vector<std::uint64_t> left_keys,
                                                         std::vector<std::uint64_t> right_keys, JoinKind kind,
                                                         std::uint64_t left_width, std::uint64_t right_width);
    static std::unique_ptr<HashJoin> right_arrangement(OperatorPtr left_input, SharedRows right_rows,
                                                       std::vector<std::uint64_t> left_keys,
                                                       std::vector<std::uint64_t> right_keys,
                                                       std::uint64_t left_width, std::uint64_t right_width);
    static std::unique_ptr<HashJoin> swapped_arrangement(SharedRows from_rows, SharedRows right_rows,
                                                         std::vector<std::uint64_t> left_keys,
                                                         std::vector<std::uint64_t> right_keys,
                                                         std::uint64_t left_width, std::uint64_t right_width);

    NextRow next() override;

    // Fills the key table from `build_rows` with the given key positions (rows with a Null key
    // are left out).
    void build_table(const std::vector<std::uint64_t>& keys);
    // Queues the joined rows of one left row (default arrangement).
    void probe_row(Row row);
    bool built() const noexcept { return built_; }

private:
    HashJoin() = default;
    const JoinKeyChain* find(const Row& row, const std::vector<std::uint64_t>& keys) const;

    std::vector<std::uint64_t> left_keys_;
    std::vector<std::uint64_t> right_keys_;
    OperatorPtr left_input_;
    SharedRows build_rows_;
    SharedRows probe_rows_;
    JoinKeyTable key_table_;
    std::vector<std::uint64_t> chain_next_;  // per build row: the next build row with its key
    std::deque<Row> queue_;
    std::uint64_t left_width_ = 0;
    std::uint64_t right_width_ = 0;
    JoinKind kind_ = JoinKind::Inner;
    std::uint64_t probe_position_ = 0;
    bool built_ = false;
    bool swapped_ = false;
};

// One key value to the ascending positions of the right rows holding it (`Value::cmp` equality);
// rows with a Null key are left out.
using KeyIndex = std::unordered_map<Value, std::vector<std::uint64_t>, ValueHash, ValueEq>;

KeyIndex build_key_index(const std::vector<Row>& rows, std::uint64_t position);

// Streams its left input and looks each key up in a key index built over the right rows when
// the operator was made. Inner or Left only. Left-major output.
class IndexNestedLoopJoin final : public Operator {
public:
    IndexNestedLoopJoin(OperatorPtr left_input, KeyIndex key_index, SharedRows right_rows, std::uint64_t left_key,
                        JoinKind kind, std::uint64_t right_width) noexcept;
    NextRow next() override;

private:
    OperatorPtr left_input_;
    SharedRows right_rows_;
    KeyIndex key_index_;
    std::deque<Row> queue_;
    std::uint64_t left_key_;
    std::uint64_t right_width_;
    JoinKind kind_;
};

// Inner join of two inputs already sorted by their keys (sql_compare, stable). Pairs come in key
// order, left-major within a key block.
class MergeJoin final : public Operator {
public:
    // `right_order` lists positions in `right_rows` sorted by the right key.
    MergeJoin(std::vector<Row> left_rows, SharedRows right_rows, std::vector<std::uint64_t> right_order,
              std::uint64_t left_key, std::uint64_t right_key) noexcept;
    NextRow next() override;

private:
    const Value& right_key_at(std::uint64_t i) const noexcept { return (*right_rows_)[right_order_[i]][right_key_]; }

    std::vector<Row> left_rows_;
    SharedRows right_rows_;
    std::vector<std::uint64_t> right_order_;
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

// Copies of the values at the key positions; none when one of them is Null.
std::optional<std::vector<Value>> join_key_values(const Row& row, const std::vector<std::uint64_t>& positions);

Row null_row(std::uint64_t n);
// Appends a copy of each value to the row.
void concat_rows(Row& row, std::span<const Value> values);

}  // namespace quorlix
