/*
 * Pins the text that single values and statement outcomes turn into, and how a ResultSet hands
 * that text out as C strings. The value_to_text and exec_result_message cases fix the exact
 * wording; later tests use value_to_text as the yardstick for cells. Outcomes go through
 * rows_to_result_set, which yields either names and cells or a message. A name, cell or message
 * that is absent reads as a null pointer, while a name or cell holding a zero byte reads as an
 * empty string.
 */
#include "ffi/result_set.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support/values.h"

namespace quorlix {
namespace {

using namespace quorlix::testing;

TEST(ValueToText, FloatsReadAsShortestPositionalDigits) {
    struct Case {
        double value;
        std::string text;
    };
    // 5e-324 is the smallest positive double: its single digit lands in the 324th decimal place,
    // behind 323 zeros.
    const Case cases[] = {
        {2.0, "2"},
        {-0.0, "-0"},
        {0.0, "0"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-1.5, "-1.5"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(value_to_text(F(c.value)), c.text) << c.text;
}

// The magnitude of kMin does not fit a positive 64-bit integer, so formatting must not negate it
// first. A null value gives the word NULL.
TEST(ValueToText, OtherKindsReadAsTheirOwnText) {
    EXPECT_EQ(value_to_text(I(kMin)), "-9223372036854775808");
    EXPECT_EQ(value_to_text(I(kMax)), "9223372036854775807");
    EXPECT_EQ(value_to_text(B(true)), "true");
    EXPECT_EQ(value_to_text(B(false)), "false");
    EXPECT_EQ(value_to_text(Value::null()), "NULL");
    EXPECT_EQ(value_to_text(Value::date("2024-02-29")), "2024-02-29");
    EXPECT_EQ(value_to_text(Value::uuid("0b6d7b9e-1c3e-4f7a-9d2b-6a8f0c1e2d3f")), "0b6d7b9e-1c3e-4f7a-9d2b-6a8f0c1e2d3f");
}

// Inserted has two wordings: with a key it reads "1 row" and shows the PK, without one it reads "3
// row(s)". A merge policy of nullopt reads as DEFAULT. Rows gives an empty text here, which the
// ResultSet reports as a null message.
TEST(ExecResultMessage, EveryOutcomeHasItsExactText) {
    using R = ExecResult;
    struct Case {
        ExecResult result;
        std::string text;
    };
    const Case cases[] = {
        {R::TableCreated{"t"}, "Table 't' created."},
        {R::TableAltered{"t"}, "Table 't' altered."},
        {R::MergePolicySet{"t", "field_merge"}, "Table 't' merge policy set to field_merge."},
        {R::MergePolicySet{"t", std::nullopt}, "Table 't' merge policy set to DEFAULT."},
        {R::TableDropped{"t"}, "Table 't' dropped."},
        {R::TableTruncated{"t", 3}, "Table 't' truncated. (3 row(s) removed)"},
        {R::Inserted{"t", "1f0e", 1, 6}, "Inserted 1 row into 't'. PK: 1f0e (6 total)"},
        {R::Inserted{"t", std::nullopt, 3, 8}, "Inserted 3 row(s) into 't'. (8 total)"},
        {R::Updated{"t", 4}, "Updated 4 row(s) in 't'."},
        {R::Upserted{"t", 1, 1}, "Upserted into 't': 1 inserted, 1 updated."},
        {R::Deleted{"t", 2, 5}, "Deleted 2 row(s) from 't'. (5 remaining)"},
        {R::Rows{}, ""},
        {R::TransactionStarted{}, "Transaction started."},
        {R::TransactionCommitted{}, "Transaction committed."},
        {R::TransactionRolledBack{}, "Transaction rolled back."},
        {R::IndexCreated{"i"}, "Index 'i' created."},
        {R::IndexDropped{"i", "t"}, "Index 'i' dropped from 't'."},
    };
    for (const Case& c : cases) EXPECT_EQ(exec_result_message(c.result), c.text);
}

// Each column changes its kind between the two rows, so a cell's text has to follow the value and
// not the column.
ResultSet two_by_two() {
    return rows_to_result_set(ExecResult::Rows{{"a", "b"}, {{I(1), T("x")}, {F(2.0), Value::null()}}});
}

// A null value is a real cell and reads as the text "NULL"; a null pointer is left for positions
// outside the set.
TEST(RowsToResultSet, RowOutcomeHasNamesAndCellsButNoMessage) {
    const ResultSet r = two_by_two();
    ASSERT_EQ(r.column_count(), 2);
    ASSERT_EQ(r.row_count(), 2);
    EXPECT_STREQ(r.column_name(0), "a");
    EXPECT_STREQ(r.column_name(1), "b");
    EXPECT_STREQ(r.value(0, 0), "1");
    EXPECT_STREQ(r.value(0, 1), "x");
    EXPECT_STREQ(r.value(1, 0), "2");
    EXPECT_STREQ(r.value(1, 1), "NULL");
    EXPECT_EQ(r.message_text(), nullptr);
}

// The column count comes from the names, so it holds without a single row. Cell (0, 0) is already
// out of range here.
TEST(RowsToResultSet, EmptySelectStillReportsColumnsAndNoMessage) {
    const ResultSet r = rows_to_result_set(ExecResult::Rows{{"id", "name"}, {}});
    EXPECT_EQ(r.column_count(), 2);
    EXPECT_STREQ(r.column_name(1), "name");
    EXPECT_EQ(r.row_count(), 0);
    EXPECT_EQ(r.value(0, 0), nullptr);
    EXPECT_EQ(r.message_text(), nullptr);
}

TEST(RowsToResultSet, OtherOutcomeHasOnlyItsMessage) {
    const ResultSet r = rows_to_result_set(ExecResult::TableCreated{"t"});
    EXPECT_EQ(r.column_count(), 0);
    EXPECT_EQ(r.row_count(), 0);
    EXPECT_EQ(r.column_name(0), nullptr);
    EXPECT_STREQ(r.message_text(), "Table 't' created.");
}

// Indexes are signed, so a check against the upper bound alone would let negative ones through.
// With two rows and two columns, 2 is the first index past the end.
TEST(RowsToResultSet, IndexesOutsideTheCountsGiveNull) {
    const ResultSet r = two_by_two();
    EXPECT_EQ(r.column_name(-1), nullptr);
    EXPECT_EQ(r.column_name(2), nullptr);
    EXPECT_EQ(r.column_name(INT32_MIN), nullptr);
    EXPECT_EQ(r.value(2, 0), nullptr);
    EXPECT_EQ(r.value(-1, 0), nullptr);
    EXPECT_EQ(r.value(0, -1), nullptr);
    EXPECT_EQ(r.value(0, 2), nullptr);
}

// Row 0 has one cell under two column names. If cells were looked up as row * 2 + column in one
// flat list, (0, 1) would wrongly read "2" from the next row.
TEST(RowsToResultSet, RowsOfUnevenWidthAreBoundedPerRow) {
    const ResultSet r = rows_to_result_set(ExecResult::Rows{{"a", "b"}, {{I(1)}, {I(2), I(3)}}});
    EXPECT_STREQ(r.value(0, 0), "1");
    EXPECT_EQ(r.value(0, 1), nullptr);
    EXPECT_STREQ(r.value(1, 1), "3");
}

TEST(RowsToResultSet, ZeroBytesEmptyNamesAndCellsAndDropTheMessage) {
    // The explicit length keeps all three bytes; built from the literal alone, the string would
    // stop after "a".
    const std::string with_nul("a\0b", 3);
    const ResultSet rows = rows_to_result_set(ExecResult::Rows{{with_nul, "ok"}, {{T(with_nul), T("after")}}});
    EXPECT_STREQ(rows.column_name(0), "");
    EXPECT_STREQ(rows.column_name(1), "ok");
    EXPECT_STREQ(rows.value(0, 0), "");
    EXPECT_STREQ(rows.value(0, 1), "after");

    // The table name is part of the message, so its zero byte reaches the message, which then
    // becomes a null pointer instead of an empty text.
    const ResultSet created = rows_to_result_set(ExecResult::TableCreated{with_nul});
    EXPECT_EQ(created.message_text(), nullptr);
}

// Every cell must read as the value's own text, whichever kind sits beside it, and a text
// holding a zero byte anywhere (first, last, in the middle of short and long texts) reads ""
// while its neighbours keep theirs.
TEST(RowsToResultSet, EveryCellReadsAsItsValueTextAndOnlyZeroBytesEmptyIt) {
    // The position must be below the length: zero_at(17, 16) puts the zero in the last of 17
    // bytes.
    auto zero_at = [](std::size_t length, std::size_t at) {
        std::string s(length, 'z');
        s[at] = '\0';
        return T(std::move(s));
    };
    const std::vector<Value> plain{
        I(kMin), I(kMax), I(0), I(-1), F(-0.0), F(0.0), F(kNaN), F(kInf), F(-kInf), F(5e-324),
        F(1.7976931348623157e308), F(0.1 + 0.2), F(1e21), F(1e-7), F(-123.456), B(true), B(false), Value::null(),
        Value::date("2024-02-29"), Value::datetime("2024-02-29 23:59:59:999"),
        Value::uuid("123e4567-e89b-12d3-a456-426614174000"), T(""), T(std::string(16, 'a')),
        T(std::string(17, 'b')), T("caf\xc3\xa9"),
    };
    const std::vector<Value> zeroed{zero_at(1, 0),   zero_at(16, 0),  zero_at(16, 15), zero_at(17, 16),
                                    zero_at(17, 15), zero_at(40, 39), zero_at(40, 20)};
    std::vector<Row> rows;
    // The size is read before the row is added, so row 0 takes zeroed[0], and row 7 starts over at
    // zeroed[0]. The same plain value stands on both sides of the zeroed text, to show that
    // neither neighbour is disturbed.
    for (const Value& v : plain) rows.push_back({v, zeroed[rows.size() % zeroed.size()], v});
    const ResultSet r = rows_to_result_set(ExecResult::Rows{{"v", "zero", "again"}, rows});
    ASSERT_EQ(r.row_count(), static_cast<std::int32_t>(plain.size()));
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const auto row = static_cast<std::int32_t>(i);
        const std::string text = value_to_text(plain[i]);
        EXPECT_EQ(r.value(row, 0), text) << i;
        EXPECT_STREQ(r.value(row, 1), "") << i;
        EXPECT_EQ(r.value(row, 2), text) << i;
    }
}

TEST(RowsToResultSet, TextsStayPutWhileTheSetIsBuiltAndMoved) {
    // Long cells beyond any estimate force the block to be sized right the first time or
    // to hand out offsets; either way every pointer must read its own cell afterwards.
    Row row;
    // Odd columns hold texts of 1001 to 1049 bytes and even ones long fractions. Over 20 rows the
    // texts alone come to 512,500 bytes.
    for (int i = 0; i < 50; ++i) row.push_back(i % 2 ? T(std::string(1000 + i, 'x')) : F(1.0 / (i + 3)));
    std::vector<Row> rows(20, row);
    ResultSet r = rows_to_result_set(ExecResult::Rows{std::vector<std::string>(50, "c"), rows});
    const char* first = r.value(0, 1);
    ResultSet moved = std::move(r);
    // Both sides are plain char pointers, so this compares addresses: moving the set must keep the
    // stored text where it was.
    EXPECT_EQ(moved.value(0, 1), first);
    for (int c = 0; c < 50; ++c) EXPECT_EQ(moved.value(19, c), value_to_text(row[c])) << c;
}

}  // namespace
}  // namespace quorlix
