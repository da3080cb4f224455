// The pull-based row operator every SELECT runs as, and the five simple operators: the sources
// `SharedRowsScan` and `FnSource` and the stream operators `Filter`, `Project` and `Limit`.
// An operator owns its inputs, so dropping the top of a chain releases everything below it.
// These five hold no more than the row in hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/database.h"
#include "engine/stored_scan.h"
#include "query/predicate.h"
#include "value/types.h"

namespace quorlix {

// A row (now the caller's), the end (nullopt), or an error. A consumer stops at the first end
// or error.
using NextRow = Result<std::optional<Row>>;

class Operator {
public:
    virtual ~Operator() = default;
    virtual NextRow next() = 0;
};

using OperatorPtr = std::unique_ptr<Operator>;

// Hands out deep copies of the rows of a shared, read-only vector, in order.
class SharedRowsScan final : public Operator {
public:
    explicit SharedRowsScan(SharedRows rows) noexcept : rows_(std::move(rows)) {}
    NextRow next() override;
    // The next row for which the predicate holds, tested on the shared row in place: only the
    // rows that pass are copied (a `Filter` directly over a scan pulls through this).
    NextRow next_matching(const CompiledPredicate& predicate);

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

// The producer of a streaming scan of a stored row tree, in row-id order; cursor errors
// (Storage) are handed up unchanged.
RowProducer table_scan_step(TableCursor cursor);

// The producer behind `rows_source`: moves each row out of the list, then the end forever.
RowProducer row_list_producer(std::vector<Row> rows);

// Keeps the rows for which the predicate holds. Directly over a `SharedRowsScan` it tests the
// shared rows in place and copies only those that pass.
class Filter final : public Operator {
public:
    Filter(OperatorPtr input, CompiledPredicatePtr predicate) noexcept
        : input_(std::move(input)),
          predicate_(std::move(predicate)),
          scan_(dynamic_cast<SharedRowsScan*>(input_.get())) {}
    NextRow next() override;

private:
    OperatorPtr input_;
    CompiledPredicatePtr predicate_;
    SharedRowsScan* scan_;  // the input, when it is a scan of shared rows
};

// A new row of the input row's values at `positions`, in list order. The input row is the
// operator's own: each value is moved out at its last use in the list and copied only where
// the position repeats.
class Project final : public Operator {
public:
    Project(OperatorPtr input, std::vector<std::uint64_t> positions) noexcept
        : input_(std::move(input)), positions_(std::move(positions)) {}
    NextRow next() override;

private:
    OperatorPtr input_;
    std::vector<std::uint64_t> positions_;
    std::vector<bool> last_use_;  // per entry of `positions_`; filled at the first row
};

// At most `count` rows; with 0 left it answers the end without pulling its input.
class Limit final : public Operator {
public:
    Limit(OperatorPtr input, std::uint64_t count) noexcept : input_(std::move(input)), remaining_(count) {}
    NextRow next() override;

private:
    OperatorPtr input_;
    std::uint64_t remaining_;
};

}  // namespace quorlix
