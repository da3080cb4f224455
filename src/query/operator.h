// The pull-based row operator every SELECT runs as, and the five simple operators: the sources
// `SharedRowsScan` and `FnSource` and the stream operators `Filter`, `Project` and `Limit`.
// An operator owns its inputs, so dropping the top of a chain releases everything below it.
// These five hold no more than the row in hand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/stored_scan.h"
#include "query/predicate.h"
#include "query/top_gate.h"
#include "value/types.h"

namespace quorlix {

// A row (now the caller's), the end (nullopt), or an error. A consumer stops at the first end
// or error.
using NextRow = Result<std::optional<Row>>;

class Operator {
public:
    virtual ~Operator() = default;
    virtual NextRow next() = 0;

    // True when the operator can lend its rows in place through `next_lent`: they live in a
    // shared vector that stays put for as long as the operator does (a scan of shared rows, or
    // a filter over one). A consumer that only reads rows, or keeps them no longer than the
    // operator, then copies nothing.
    virtual bool lends_rows() const noexcept { return false; }
    // Only when `lends_rows`: the next row, read in place (the same row `next` would have
    // copied), or nullptr at the end. It cannot fail. `next` and `next_lent` share one position.
    virtual const Row* next_lent() noexcept { return nullptr; }

    // Asks the operator to hand out, of every row it would hand out, only the values at
    // `positions` in that order (what a `Project` over it makes). True when it will from now on;
    // call before the first `next`. An operator that builds its rows anyway (a join) then builds
    // only what is selected.
    virtual bool take_projection(const std::vector<std::uint64_t>& /*positions*/) { return false; }

    // Offers the operator a filter to apply to its own rows, as a `Filter` over it would: nullptr
    // when it took it, else the predicate handed back. Call before the first `next`.
    virtual CompiledPredicatePtr take_filter(CompiledPredicatePtr predicate) { return predicate; }
    // Tells the operator that its consumer reads only the values at the positions marked: it may
    // leave the others Null. Call before the first `next`.
    virtual void read_only(const std::vector<bool>& /*used*/) {}

    // Offers the operator a sort's gate (top_gate.h): true when it will ask the gate about every
    // row it would hand out from now on, leave out the rows it is told to skip and, told to
    // restart, hand out its rows again from the first. The gate outlives the operator's use of
    // it. Call before the first `next`.
    virtual bool take_top_gate(TopGate& /*gate*/) { return false; }

    // How many rows the operator is still certain to hand out (0 when it cannot tell), so a
    // consumer collecting them can size its vector once instead of growing it by doubling.
    virtual std::uint64_t rows_at_least() const noexcept { return 0; }
};

using OperatorPtr = std::unique_ptr<Operator>;

// Hands out deep copies of the rows of a shared, read-only vector, in order, or lends them.
class SharedRowsScan final : public Operator {
public:
    explicit SharedRowsScan(SharedRows rows) noexcept : rows_(std::move(rows)) {}
    NextRow next() override;
    bool lends_rows() const noexcept override { return true; }
    const Row* next_lent() noexcept override;
    std::uint64_t rows_at_least() const noexcept override { return rows_->size() - position_; }
    // Every row not handed out yet, lent at once in place (contiguous, unlike rows lent one by
    // one through a filter); the scan is at its end afterwards.
    std::span<const Row> lend_rest() noexcept;

private:
    SharedRows rows_;
    std::uint64_t position_ = 0;
};

// A source driven by a producer with state of its own.
using RowProducer = std::function<NextRow()>;

class FnSource final : public Operator {
public:
    explicit FnSource(RowProducer producer) noexcept : producer_(std::move(producer)) {}
    NextRow next() override { return producer_(); }

private:
    RowProducer producer_;
};

// The streaming scan of a stored table's rows in row-id order, which takes in the filter above
// it and the choice of columns its consumer reads (`take_filter`, `read_only`,
// `take_projection`): values are built only for the columns the filter reads and, for a row that
// passes, for the columns the consumer reads. Every row is still checked whole as the full decode
// checks it, so a damaged row fails the scan where and as the full decode fails, whether or not
// the filter would keep it. Storage errors are handed up unchanged. With a sort's gate taken in,
// a row that passes is built only when the gate keeps it, and a restart walks the tree again.
class StoredTableScan final : public Operator {
public:
    explicit StoredTableScan(TableWalk walk);
    NextRow next() override;
    CompiledPredicatePtr take_filter(CompiledPredicatePtr predicate) override;
    void read_only(const std::vector<bool>& used) override;
    bool take_projection(const std::vector<std::uint64_t>& positions) override;
    bool take_top_gate(TopGate& gate) override;

private:
    // What the gate makes of a row whose key cell is `cell`: true to hand it out. A restart
    // puts the walk back at the first row.
    Result<bool> gate_keeps(const Value& cell);
    // The row handed out for a record `starts_` has located.
    Row located_row(ByteView record) const;
    // The row handed out for a row decoded whole.
    Row shaped_row(Row whole) const;

    TableWalk walk_;
    CompiledPredicatePtr filter_;
    std::vector<std::size_t> filter_positions_;
    // A filter that is, or begins its AND chain with, `column = 'text'` has that term checked on
    // the record's bytes; `eq_decides_` when the term is the whole filter.
    std::optional<std::size_t> eq_column_;
    std::string eq_text_;
    bool eq_decides_ = false;
    // The row handed out: the values at `projection_` when projected, else a row of the table's
    // width holding the values at `read_positions_` (every column unless narrowed) and Nulls.
    bool projected_ = false;
    std::vector<std::uint64_t> projection_;
    bool narrowed_ = false;
    std::vector<std::size_t> read_positions_;
    // Per row, reused: where each value of the record starts; the filter's row, current at the
    // filter's positions only; a row decoded whole and its key.
    std::vector<std::size_t> starts_;
    Row probe_;
    Row whole_;
    Value key_;
    // The sort's gate while it is open, the table column of its key, and that cell per row.
    TopGate* gate_ = nullptr;
    std::size_t gate_column_ = 0;
    Value gate_cell_;
};

// The producer behind `rows_source`: moves each row out of the list, then the end forever.
RowProducer row_list_producer(std::vector<Row> rows);

// Keeps the rows for which the predicate holds. Over an input that lends its rows it tests
// them in place, copies only those that pass, and lends in turn.
class Filter final : public Operator {
public:
    Filter(OperatorPtr input, CompiledPredicatePtr predicate) noexcept
        : input_(std::move(input)), predicate_(std::move(predicate)), lends_(input_->lends_rows()) {}
    NextRow next() override;
    bool lends_rows() const noexcept override { return lends_; }
    const Row* next_lent() noexcept override;

private:
    OperatorPtr input_;
    CompiledPredicatePtr predicate_;
    bool lends_;
};

// A new row of the input row's values at `positions`, in list order. The input row is the
// operator's own: each value is moved out at its last use in the list and copied only where
// the position repeats. The emptied input row becomes the next output row, so a row costs no
// allocation of its own; a row whose positions are 0, 1, ..., width-1 goes through untouched.
class Project final : public Operator {
public:
    Project(OperatorPtr input, std::vector<std::uint64_t> positions) noexcept
        : input_(std::move(input)), positions_(std::move(positions)) {}
    NextRow next() override;
    std::uint64_t rows_at_least() const noexcept override { return input_->rows_at_least(); }

private:
    OperatorPtr input_;
    std::vector<std::uint64_t> positions_;
    std::vector<bool> last_use_;  // per entry of `positions_`; filled at the first row
    bool identity_ = false;       // positions are 0, 1, ..., n-1; filled at the first row
    Row spare_;                   // the last input row, emptied, to hold the next output
};

// At most `count` rows; with 0 left it answers the end without pulling its input.
class Limit final : public Operator {
public:
    Limit(OperatorPtr input, std::uint64_t count) noexcept : input_(std::move(input)), remaining_(count) {}
    NextRow next() override;
    std::uint64_t rows_at_least() const noexcept override { return std::min(remaining_, input_->rows_at_least()); }

private:
    OperatorPtr input_;
    std::uint64_t remaining_;
};

}  // namespace quorlix
