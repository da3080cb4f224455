/*
 * Feeds small in-memory row sets through HashAggregate and checks the rows that come out.
 * RowsSource or a SharedRowsScan supplies the input, run drains the operator, and debug_rows turns
 * the result into text that can be compared in one string. An aggregate spec pairs a kind with an
 * input column, while an output column picks a group key or an aggregate by its position, so the
 * output order is independent of both lists. The cases cover empty input, NULLs, mixed kinds,
 * group order, many groups and a failing input.
 */
#include "query/aggregate.h"

#include <gtest/gtest.h>

#include "support/values.h"

namespace quorlix {
namespace {

using testing::F;
using testing::I;
using testing::T;

// Hands out the given rows, then fails with `error` if one is set, else ends.
class RowsSource final : public Operator {
public:
    explicit RowsSource(std::vector<Row> rows, std::optional<Error> error = std::nullopt)
        : rows_(std::move(rows)), error_(std::move(error)) {}
    // The error comes only after the last row, and pos_ stays at the end, so every later call
    // returns the same error again.
    NextRow next() override {
        if (pos_ < rows_.size()) return std::optional<Row>(rows_[pos_++]);
        if (error_) return fail(*error_);
        return std::optional<Row>();
    }

private:
    std::vector<Row> rows_;
    std::optional<Error> error_;
    std::size_t pos_ = 0;
};

using Kind = AggregateKind;
constexpr auto Key = OutputColumn::Kind::GroupKey;
constexpr auto Agg = OutputColumn::Kind::Aggregate;

// An error is recorded as a test failure and also ends the loop, so the rows gathered up to then
// are returned.
std::vector<Row> run(HashAggregate& op) {
    std::vector<Row> out;
    for (;;) {
        auto r = op.next();
        EXPECT_TRUE(r.has_value()) << r.error().display();
        if (!r || !*r) return out;
        out.push_back(std::move(**r));
    }
}

// Five aggregates over column 0: COUNT(*), COUNT, SUM, MIN, MAX, AVG.
HashAggregate all_aggregates(std::vector<Row> rows, std::vector<std::uint64_t> groups = {}) {
    std::vector<AggregateSpec> aggs = {{Kind::CountStar, 0}, {Kind::Count, 0}, {Kind::Sum, 0},
                                       {Kind::Min, 0},       {Kind::Max, 0},   {Kind::Avg, 0}};
    std::vector<OutputColumn> outs;
    // Output i shows aggregate i, which is why other tests can read MIN at position 3 and MAX at
    // position 4.
    for (std::uint64_t i = 0; i < aggs.size(); ++i) outs.push_back({Agg, i});
    return HashAggregate(std::make_unique<RowsSource>(std::move(rows)), std::move(groups), std::move(aggs),
                         std::move(outs));
}

// The debug text carries each value's kind, so Int(1) and Float(1.0) differ here even though they
// compare as equal numbers.
std::string debug_rows(const std::vector<Row>& rows) {
    std::string s;
    for (const Row& r : rows) s += debug_list(r) + ";";
    return s;
}

TEST(HashAggregate, EmptyInputWithoutGroupByStillGivesOneRow) {
    auto op = all_aggregates({});
    EXPECT_EQ(debug_rows(run(op)), "[Int(0), Int(0), Null, Null, Null, Null];");
}

TEST(HashAggregate, EmptyInputWithGroupByGivesNoRows) {
    auto op = all_aggregates({}, {0});
    EXPECT_TRUE(run(op).empty());
}

TEST(HashAggregate, SumsAreFloatsAndAveragesDivideByNumbersOnly) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::string expected;
    };
    // In "int and text" both rows count, but only the 5 is a number: SUM is 5.0 and AVG is 5.0 /
    // 1, not 5.0 / 2. SUM and AVG over no numbers give Null rather than zero.
    const std::vector<Case> cases = {
        {"ints", {{I(1)}, {I(2)}}, "[Int(2), Int(2), Float(3.0), Int(1), Int(2), Float(1.5)];"},
        {"one int", {{I(2)}}, "[Int(1), Int(1), Float(2.0), Int(2), Int(2), Float(2.0)];"},
        {"floats", {{F(0.1)}, {F(0.2)}},
         "[Int(2), Int(2), Float(0.30000000000000004), Float(0.1), Float(0.2), Float(0.15000000000000002)];"},
        {"nulls only", {{Value()}, {Value()}}, "[Int(2), Int(0), Null, Null, Null, Null];"},
        {"texts: counted, not summed, compared by bytes", {{T("b")}, {Value()}, {T("a")}, {T("c")}},
         "[Int(4), Int(3), Null, Text(\"a\"), Text(\"c\"), Null];"},
        {"int and text", {{I(5)}, {T("x")}}, "[Int(2), Int(2), Float(5.0), Int(5), Text(\"x\"), Float(5.0)];"},
    };
    for (const Case& c : cases) {
        auto op = all_aggregates(c.rows);
        EXPECT_EQ(debug_rows(run(op)), c.expected) << c.name;
    }
}

TEST(HashAggregate, MinAndMaxKeepTheFirstOfEqualValues) {
    // Int(1) and Float(1.0) compare equal, so only the kind of the result tells which row was
    // kept.
    auto op = all_aggregates({{I(1)}, {F(1.0)}});
    const auto rows = run(op);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][3].kind(), Value::Kind::Int);
    EXPECT_EQ(rows[0][4].kind(), Value::Kind::Int);
    auto lower = all_aggregates({{I(1)}, {F(0.5)}});
    EXPECT_EQ(run(lower)[0][3].debug(), "Float(0.5)");
}

TEST(HashAggregate, GroupsComeInValueOrderWithNullAsOneGroup) {
    // key, value
    std::vector<Row> rows = {{Value(), I(1)}, {I(2), I(2)}, {I(1), I(3)}, {Value(), I(4)}, {F(1.0), I(5)}};
    // The two NULL keys form one group with sum 1 + 4 = 5.0. Int(1) and Float(1.0) stay separate
    // groups, and the Float key sorts after Int(2), so keys are ordered by kind before number.
    HashAggregate op(std::make_unique<RowsSource>(rows), {0}, {{Kind::Sum, 1}, {Kind::CountStar, 0}},
                     {{Agg, 1}, {Key, 0}, {Agg, 0}});
    EXPECT_EQ(debug_rows(run(op)),
              "[Int(2), Null, Float(5.0)];[Int(1), Int(1), Float(3.0)];[Int(1), Int(2), Float(2.0)];"
              "[Int(1), Float(1.0), Float(5.0)];");
}

TEST(HashAggregate, TextAndUuidOfEqualBytesShareAGroup) {
    // The shared group is expected to show Text("k"), the kind of the row that came first.
    std::vector<Row> rows = {{T("k")}, {Value::uuid("k")}, {T("j")}};
    HashAggregate op(std::make_unique<RowsSource>(rows), {0}, {{Kind::CountStar, 0}}, {{Key, 0}, {Agg, 0}});
    EXPECT_EQ(debug_rows(run(op)), "[Text(\"j\"), Int(1)];[Text(\"k\"), Int(2)];");
}

TEST(HashAggregate, ManyGroupsSurviveTableGrowth) {
    std::vector<Row> rows;
    // 7919 shares no factor with 1000, so each run of 1000 values of i hits every key from 0 to
    // 999 once, in scattered order (0, 919, 838, ...). 5000 rows therefore give 1000 groups of 5.
    for (int i = 0; i < 5000; ++i) rows.push_back({I((i * 7919) % 1000), I(i)});
    HashAggregate op(std::make_unique<RowsSource>(rows), {0}, {{Kind::CountStar, 0}}, {{Key, 0}, {Agg, 0}});
    const auto out = run(op);
    ASSERT_EQ(out.size(), 1000u);
    // Comparing the key with its position also checks that the groups come out in ascending order.
    for (std::size_t g = 0; g < out.size(); ++g) {
        EXPECT_EQ(out[g][0].as_int(), static_cast<std::int64_t>(g));
        EXPECT_EQ(out[g][1].as_int(), 5);
    }
}

TEST(HashAggregate, RowsReadInPlaceFromASharedScanAggregateLikeHandedOverRows) {
    auto rows = std::make_shared<std::vector<Row>>(std::vector<Row>{
        {Value(), I(1)}, {I(2), F(2.5)}, {I(1), T("x")}, {Value(), I(4)}, {F(1.0), Value()}, {I(2), I(-3)}});
    // Runs once as a single group over all rows and once grouped by column 0, whose keys mix NULL,
    // Int and Float.
    for (std::vector<std::uint64_t> groups : {std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{0}}) {
        auto build = [&](OperatorPtr input) {
            return HashAggregate(std::move(input), groups,
                                 {{Kind::CountStar, 0}, {Kind::Count, 1}, {Kind::Sum, 1}, {Kind::Min, 1},
                                  {Kind::Max, 1}, {Kind::Avg, 1}},
                                 {{Agg, 0}, {Agg, 1}, {Agg, 2}, {Agg, 3}, {Agg, 4}, {Agg, 5}});
        };
        auto lent = build(std::make_unique<SharedRowsScan>(rows));
        // This source gets its own copy of the rows, so its result cannot depend on what the other
        // operator does with the shared vector.
        auto handed = build(std::make_unique<RowsSource>(*rows));
        EXPECT_EQ(debug_rows(run(lent)), debug_rows(run(handed))) << groups.size() << " group columns";
    }
}

TEST(HashAggregate, InputErrorIsReturnedAndNoPartialGroupsFollow) {
    // Two rows are read before the failure, so groups already exist when it arrives; the second
    // call must fail too instead of handing them out.
    HashAggregate op(std::make_unique<RowsSource>(std::vector<Row>{{I(1)}, {I(2)}}, Error::storage("disk gone")),
                     {0}, {{Kind::CountStar, 0}}, {{Key, 0}, {Agg, 0}});
    auto first = op.next();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), Error::storage("disk gone"));
    auto second = op.next();
    EXPECT_FALSE(second.has_value());
}

}  // namespace
}  // namespace quorlix
