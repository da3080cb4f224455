/*
 * Runs evaluate_window over small literal tables and compares the debug text of the output column,
 * so a result's value kind is checked along with its number. Fixture holds the source rows and one
 * output cell for each, and plan_of builds the plan that says what to compute. Output row i
 * belongs to source row i, so expected strings are in read order, whatever order the window itself
 * uses.
 */
#include "query/window.h"

#include <gtest/gtest.h>

#include "support/values.h"

namespace quorlix {
namespace {

using testing::F;
using testing::I;
using testing::T;
using Bound = FrameBound::Kind;

// Source rows (x, v, p) and output rows with one Null cell that receives the value.
struct Fixture {
    std::vector<Row> source;
    std::vector<Row> output;

    // Members are initialised in declaration order, so source must stay declared before output.
    // The output size has to come from source, as rows has already been moved from.
    explicit Fixture(std::vector<Row> rows) : source(std::move(rows)), output(source.size(), Row{Value()}) {}

    // A second run on the same fixture starts with the cells of the first, so the evaluator must
    // overwrite each one. No rows give an empty string.
    std::string run(const WindowPlan& plan) {
        evaluate_window(source, output, plan);
        std::string s;
        for (const Row& r : output) s += (s.empty() ? "" : ", ") + r[0].debug();
        return s;
    }
};

// An order key is a column position and a flag that is true for ascending.
WindowPlan plan_of(WindowFunction::Kind f, std::vector<OrderKey> keys, std::vector<std::uint64_t> partitions = {},
                   std::optional<WindowFrame> frame = std::nullopt) {
    WindowPlan p;
    p.function = f;
    p.order_keys = std::move(keys);
    p.partition_positions = std::move(partitions);
    p.frame = frame;
    // Sum adds up column 1, the v of each row; the ranking functions need no value column.
    if (f == WindowFunction::Kind::Sum) p.value_position = 1;
    p.output_position = 0;
    return p;
}

TEST(Window, RowNumberFollowsTheWindowOrderButRowsKeepReadOrder) {
    Fixture f({{I(3)}, {I(1)}, {I(4)}, {I(2)}});
    EXPECT_EQ(f.run(plan_of(WindowFunction::Kind::RowNumber, {{0, true}})), "Int(3), Int(1), Int(4), Int(2)");
    // The sort must not move the source rows: x = 3 is still first.
    EXPECT_EQ(f.source[0][0].as_int(), 3);
}

TEST(Window, RankLeavesGapsAfterTiesJudgedBySqlCompare) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::vector<OrderKey> keys;
        std::string expected;
    };
    // In "descending" the order is 2, 2, 1: both 2s get rank 1, and the 1 has two rows ahead of it
    // and gets 3. In "two nulls tie" the nulls sort before 3 and share rank 1. Without order keys
    // all rows tie.
    const std::vector<Case> cases = {
        {"gap", {{I(10)}, {I(10)}, {I(20)}}, {{0, true}}, "Int(1), Int(1), Int(3)"},
        {"no order keys", {{I(10)}, {I(5)}, {I(20)}}, {}, "Int(1), Int(1), Int(1)"},
        {"int and float tie", {{I(1)}, {F(1.0)}, {I(0)}}, {{0, true}}, "Int(2), Int(2), Int(1)"},
        {"two nulls tie", {{Value()}, {I(3)}, {Value()}}, {{0, true}}, "Int(1), Int(3), Int(1)"},
        {"descending", {{I(1)}, {I(2)}, {I(2)}}, {{0, false}}, "Int(3), Int(1), Int(1)"},
    };
    for (const Case& c : cases) {
        Fixture f(c.rows);
        EXPECT_EQ(f.run(plan_of(WindowFunction::Kind::Rank, c.keys)), c.expected) << c.name;
    }
}

TEST(Window, RunningSumTreatsTiesAsSeparateRowsAndGivesFloats) {
    Fixture f({{I(10), I(1)}, {I(10), I(2)}, {I(20), I(3)}});
    // The first two rows tie on x = 10, yet the first gets 1.0 and not 3.0: the default frame ends
    // at the row itself, not at its last tie.
    EXPECT_EQ(f.run(plan_of(WindowFunction::Kind::Sum, {{0, true}})), "Float(1.0), Float(3.0), Float(6.0)");
}

TEST(Window, FramesClampSwapAndNeverOverflow) {
    // The largest signed 64-bit value: adding it to a row position above 0 would overflow a signed
    // sum, as UINT64_MAX would wrap an unsigned one.
    const std::uint64_t max = 9223372036854775807ULL;
    auto B = [](Bound k, std::uint64_t n = 0) { return FrameBound{k, n}; };
    struct Case {
        const char* name;
        WindowFrame frame;
        std::string expected;
    };
    // Expected sums are in x order, with v equal to x. For 1 preceding to 1 following they are
    // 1+2, 1+2+3, 2+3+4 and 3+4. Bounds given the wrong way round are swapped, so 1 following to
    // unbounded preceding covers the start up to the next row: 3, 6, 10, 10.
    const std::vector<Case> cases = {
        {"1 preceding to 1 following", {B(Bound::Preceding, 1), B(Bound::Following, 1)},
         "Float(3.0), Float(6.0), Float(9.0), Float(7.0)"},
        {"inverted", {B(Bound::Following, 1), B(Bound::Preceding, 1)}, "Float(3.0), Float(6.0), Float(9.0), Float(7.0)"},
        {"current to 2^63-1 following", {B(Bound::CurrentRow), B(Bound::Following, max)},
         "Float(10.0), Float(9.0), Float(7.0), Float(4.0)"},
        {"u64 max following", {B(Bound::CurrentRow), B(Bound::Following, UINT64_MAX)},
         "Float(10.0), Float(9.0), Float(7.0), Float(4.0)"},
        {"100 preceding", {B(Bound::Preceding, 100), B(Bound::CurrentRow)},
         "Float(1.0), Float(3.0), Float(6.0), Float(10.0)"},
        {"unbounded both", {B(Bound::UnboundedPreceding), B(Bound::UnboundedFollowing)},
         "Float(10.0), Float(10.0), Float(10.0), Float(10.0)"},
        {"unbounded both inverted", {B(Bound::UnboundedFollowing), B(Bound::UnboundedPreceding)},
         "Float(10.0), Float(10.0), Float(10.0), Float(10.0)"},
        {"1 following to unbounded preceding", {B(Bound::Following, 1), B(Bound::UnboundedPreceding)},
         "Float(3.0), Float(6.0), Float(10.0), Float(10.0)"},
        {"current to current", {B(Bound::CurrentRow), B(Bound::CurrentRow)},
         "Float(1.0), Float(2.0), Float(3.0), Float(4.0)"},
        {"2^63-1 preceding to unbounded following", {B(Bound::Preceding, max), B(Bound::UnboundedFollowing)},
         "Float(10.0), Float(10.0), Float(10.0), Float(10.0)"},
    };
    for (const Case& c : cases) {
        // Read in the order x = 3, 1, 4, 2 so that the frame follows the window order.
        Fixture f({{I(3), I(3)}, {I(1), I(1)}, {I(4), I(4)}, {I(2), I(2)}});
        const std::string got = f.run(plan_of(WindowFunction::Kind::Sum, {{0, true}}, {}, c.frame));
        // Back into x order for reading.
        std::vector<std::string> cells(4);
        // The x values are exactly 1 to 4, so x - 1 is a valid cell index; the row read second, x
        // = 1, lands in cells[0].
        for (std::size_t i = 0; i < 4; ++i) cells[f.source[i][0].as_int() - 1] = f.output[i][0].debug();
        EXPECT_EQ(cells[0] + ", " + cells[1] + ", " + cells[2] + ", " + cells[3], c.expected) << c.name;
        (void)got;
    }
}

TEST(Window, SumOfAFrameWithoutNumbersIsNull) {
    Fixture f({{I(1), Value()}, {I(2), T("t")}, {I(3), I(5)}, {I(4), T("u")}});
    const WindowFrame one_row{{Bound::CurrentRow, 0}, {Bound::CurrentRow, 0}};
    EXPECT_EQ(f.run(plan_of(WindowFunction::Kind::Sum, {{0, true}}, {}, one_row)), "Null, Null, Float(5.0), Null");
    const WindowFrame pair{{Bound::Preceding, 1}, {Bound::CurrentRow, 0}};
    // The second row's frame holds Null and a Text, so it stays Null. The fourth holds 5 and a
    // Text, and the Text is passed over.
    EXPECT_EQ(f.run(plan_of(WindowFunction::Kind::Sum, {{0, true}}, {}, pair)), "Null, Null, Float(5.0), Float(5.0)");
}

TEST(Window, PartitionsSplitByValueCmpWithNullsTogether) {
    // x, v, p
    Fixture f({{I(1), I(1), Value()}, {I(2), I(2), I(7)}, {I(3), I(3), Value()}, {I(4), I(4), F(7.0)},
               {I(5), I(5), I(7)}});
    // The partitions are rows 1 and 3 (Null), rows 2 and 5 (Int 7) and row 4 (Float 7.0). Int 7
    // and Float 7.0 stay apart here, although order keys treat an equal Int and Float as a tie.
    EXPECT_EQ(f.run(plan_of(WindowFunction::Kind::RowNumber, {{0, false}}, {2})),
              "Int(2), Int(2), Int(1), Int(1), Int(1)");
    EXPECT_EQ(f.run(plan_of(WindowFunction::Kind::Sum, {{0, true}}, {2})),
              "Float(1.0), Float(2.0), Float(4.0), Float(4.0), Float(7.0)");
}

TEST(Window, EmptyInputWritesNothing) {
    Fixture f({});
    EXPECT_EQ(f.run(plan_of(WindowFunction::Kind::Sum, {{0, true}})), "");
}

}  // namespace
}  // namespace quorlix
