// GROUP BY and the aggregate functions COUNT(*), COUNT, SUM, MIN, MAX and AVG over one input.
// The first `next` reads the whole input, keeping one key and one accumulator per aggregate
// per group (never the input rows), and builds one output row per group in ascending
// `Value::cmp` order of the group keys; later calls hand those rows out. Without GROUP BY an
// empty input still yields one row (0 for the counts, Null for the others). SUM and AVG add
// Int and Float values only, as 64-bit floats, so a sum of integers is a Float; MIN and MAX
// compare with `sql_compare` and keep the first of equal values. No value makes an aggregate
// fail; an input error is returned (and returned again on later calls, so no partial groups
// ever reach a consumer).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/operator.h"
#include "query/select_plan.h"

namespace quorlix {

class HashAggregate final : public Operator {
public:
    HashAggregate(OperatorPtr input, std::vector<std::uint64_t> group_positions,
                  std::vector<AggregateSpec> aggregates, std::vector<OutputColumn> output_columns) noexcept
        : input_(std::move(input)),
          group_positions_(std::move(group_positions)),
          aggregates_(std::move(aggregates)),
          output_columns_(std::move(output_columns)) {}

    NextRow next() override;

private:
    Result<void> collect();

    OperatorPtr input_;
    std::vector<std::uint64_t> group_positions_;
    std::vector<AggregateSpec> aggregates_;
    std::vector<OutputColumn> output_columns_;
    std::vector<Row> results_;
    std::size_t read_pos_ = 0;
    std::optional<Error> failed_;
    bool done_ = false;
};

}  // namespace quorlix
