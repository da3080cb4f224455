/*
 * Runs SQL text over small in-memory tables through the single-table query path and compares the
 * answers with expected values. PipelineTest::run parses the statement, finds the fixture table
 * named in FROM, plans the aggregates and hands build_select_pipeline an operator over the rows,
 * which gives back finished names and rows or an error. The text helper flattens that output to
 * one string, pulls_ tells how often the counting source was asked for a row, and spill_left looks
 * for sort files in the fixture's directory. A test must read pulls_ before it calls run again,
 * since run resets it.
 */
#include "query/pipeline.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <filesystem>

#include "parser/parser.h"
#include "support/temp_dir.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::F;
using testing::I;
using testing::T;

Column col(std::string name, DataType::Kind kind) {
    Column c;
    c.name = std::move(name);
    c.data_type = DataType::of(kind);
    return c;
}

// Counts the rows pulled from it; fails when `broken` is set.
class CountingSource final : public Operator {
public:
    // The counter is held by reference because the pipeline takes ownership of the source; the
    // caller's variable must outlive the source and still holds the count afterwards.
    CountingSource(std::vector<Row> rows, std::size_t& pulls, bool broken = false)
        : rows_(std::move(rows)), pulls_(pulls), broken_(broken) {}
    NextRow next() override {
        // Counted before the outcome is known, so a failing pull and the pull that finds no more
        // rows count too: draining four rows to the end gives 5.
        ++pulls_;
        if (broken_) return fail(Error::storage("source broke"));
        if (pos_ < rows_.size()) return std::optional<Row>(rows_[pos_++]);
        return std::optional<Row>();
    }

private:
    std::vector<Row> rows_;
    std::size_t& pulls_;
    bool broken_;
    std::size_t pos_ = 0;
};

// The name is what run matches against the FROM clause, and the cells of a row stand in the order
// of the columns.
struct Table {
    std::string name;
    std::vector<Column> columns;
    std::vector<Row> rows;
};

// More rows than a result must be certain to hand out before it faults in the heap ahead of
// its rows.
constexpr std::int64_t kWideRows = 70'000;

// The number makes each text unique, so a row that is swapped, repeated or overwritten shows up in
// a comparison.
std::string wide_text(std::int64_t i) { return "row " + std::to_string(i) + " with a text longer than a value holds"; }

std::vector<Row> wide_rows() {
    std::vector<Row> rows;
    for (std::int64_t i = 0; i < kWideRows; ++i) rows.push_back({I(i), T(wide_text(i))});
    return rows;
}

// s(g TEXT, v INT), e(v INT) empty, a(id INT, x TEXT), d(v INT), f(x INT, v INT), m(k, n, id)
// of mixed kinds, w(id INT, x TEXT) of kWideRows rows.
const std::vector<Table>& tables() {
    // Built once, on the first call, so the large table is generated a single time and references
    // into the list stay valid between tests.
    static const std::vector<Table> all = {
        {"s",
         {col("g", DataType::Kind::Text), col("v", DataType::Kind::Int)},
         {{T("b"), I(1)}, {Value(), I(2)}, {T("a"), I(3)}, {T("b"), I(4)}, {Value(), Value()}}},
        {"e", {col("v", DataType::Kind::Int)}, {}},
        {"a", {col("id", DataType::Kind::Int), col("x", DataType::Kind::Text)}, {{I(1), T("p")}, {I(2), T("q")}, {Value(), T("r")}}},
        {"d", {col("v", DataType::Kind::Int)}, {{I(1)}, {I(1)}, {I(2)}, {I(3)}}},
        {"f", {col("x", DataType::Kind::Int), col("v", DataType::Kind::Int)}, {{I(3), I(30)}, {I(1), I(10)}, {I(2), I(20)}}},
        // Keys whose first cell alone cannot order them: Int/Float ties, NULLs, texts sharing
        // eight bytes, a Uuid and a Date, repeated keys.
        {"m",
         {col("k", DataType::Kind::Text), col("n", DataType::Kind::Float), col("id", DataType::Kind::Int)},
         {{T("abcdefgh-2"), I(1), I(1)},           {Value(), F(1.0), I(2)},         {T("abcdefgh-1"), F(0.5), I(3)},
          {Value::uuid("abcdefgh-0"), Value(), I(4)}, {T("abcdefgh"), I(1), I(5)},  {Value::date("2024-01-01"), F(-0.0), I(6)},
          {T("abcdefgh-1"), I(0), I(7)},           {Value(), T("x"), I(8)},         {I(3), F(2.5), I(9)},
          {F(3.0), I(-1), I(10)}}},
        // Texts too long to sit inside a value, so each row owns a second block.
        {"w", {col("id", DataType::Kind::Int), col("x", DataType::Kind::Text)}, wide_rows()},
    };
    return all;
}

class PipelineTest : public ::testing::Test {
protected:
    // Runs a single-table query over its fixture rows, handed over by an operator or, with
    // `shared`, lent in place by a scan of a shared copy of them.
    Result<PipelineOutput> run(std::string_view sql, std::uint64_t run_rows = 32768, bool broken = false,
                               bool shared = false) {
        auto st = parse(sql);
        EXPECT_TRUE(st.has_value()) << sql;
        SelectQuery q = std::get<Statement::Select>(st->node).query;
        const Table* table = nullptr;
        for (const Table& t : tables())
            if (t.name == q.from.name) table = &t;
        EXPECT_NE(table, nullptr) << sql;
        // The one table's columns start at row position 0, so a column's index in the table is
        // also its index in the row.
        ScopeList scopes = {TableScope{table->name, table->columns, {}, 0}};
        auto plan = plan_aggregates(scopes, q.items, q.group_by);
        // A planning error is returned through the same result as an execution error, so a test
        // need not know which stage refused the query.
        if (!plan) return fail(plan.error());
        pulls_ = 0;
        OperatorPtr source = std::make_unique<CountingSource>(table->rows, pulls_, broken);
        // This replaces the counting source, so with `shared` set pulls_ stays 0 and `broken` has
        // no effect.
        if (shared) source = std::make_unique<SharedRowsScan>(std::make_shared<const std::vector<Row>>(table->rows));
        // Sort files go to the fixture's own directory, the one spill_left searches; a small
        // run_rows lets a handful of rows exercise spilling.
        return build_select_pipeline(std::move(source), scopes, q.where, q.order_by, q.limit, std::move(*plan),
                                     SortSpill{run_rows, dir_.path()});
    }

    // Names are joined by "|" and closed by ":", then each row follows after a space with its
    // cells joined by "|". Two columns and two rows read "g|COUNT(*): NULL|1 a|1", and a result
    // without rows ends at the colon.
    static std::string text(const PipelineOutput& out) {
        std::string s;
        for (const auto& n : out.names) s += (s.empty() ? "" : "|") + n;
        s += ":";
        for (const Row& r : out.rows) {
            s += " ";
            for (std::size_t i = 0; i < r.size(); ++i) s += (i ? "|" : "") + r[i].display();
        }
        return s;
    }

    // Looks only at the top level of the directory and goes by the file name prefix, so a change
    // to the sorter's naming must be repeated here or the check passes without seeing anything.
    bool spill_left() const {
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            if (e.path().filename().string().starts_with("quorlix_sort_")) return true;
        return false;
    }

    // GoogleTest builds a new fixture object for each test, so one test's leftover files cannot be
    // seen by another.
    testing::TempDir dir_{"pipelinetest"};
    std::size_t pulls_ = 0;
};

TEST_F(PipelineTest, QueriesProduceTheirNamesAndRows) {
    struct Case {
        const char* sql;
        std::string expected;
    };
    // Without GROUP BY an empty table still gives one row, with COUNT 0 and the other aggregates
    // NULL; with GROUP BY it gives none. NULL keys form one group, which sorts first. For table d
    // the sum is 1+1+2+3 = 7 and the average 7/4 = 1.75. In the window case rows keep their source
    // order 3, 1, 2, while SUM runs in x order: 10, 10+20 = 30, 30+30 = 60.
    const std::vector<Case> cases = {
        {"SELECT COUNT(*) FROM e", "COUNT(*): 0"},
        {"SELECT COUNT(*), COUNT(v), SUM(v), MIN(v), MAX(v), AVG(v) FROM e",
         "COUNT(*)|COUNT(v)|SUM(v)|MIN(v)|MAX(v)|AVG(v): 0|0|NULL|NULL|NULL|NULL"},
        {"SELECT v, COUNT(*) FROM e GROUP BY v", "v|COUNT(*):"},
        {"SELECT g FROM s GROUP BY g", "g: NULL a b"},
        {"SELECT COUNT(*), g FROM s GROUP BY g", "COUNT(*)|g: 2|NULL 1|a 2|b"},
        {"SELECT g, SUM(v) FROM s GROUP BY g ORDER BY g DESC", "g|SUM(v): b|5 a|3 NULL|2"},
        {"SELECT g, COUNT(*) FROM s WHERE v > 1 GROUP BY g ORDER BY g LIMIT 2", "g|COUNT(*): NULL|1 a|1"},
        {"SELECT SUM(v), AVG(v) FROM d", "SUM(v)|AVG(v): 7|1.75"},
        {"SELECT x FROM a ORDER BY id", "x: r p q"},
        {"SELECT x FROM a ORDER BY id DESC LIMIT 2", "x: q p"},
        {"SELECT v FROM d LIMIT 9223372036854775807", "v: 1 1 2 3"},
        {"SELECT v FROM s WHERE g = 'b'", "v: 1 4"},
        {"SELECT x, ROW_NUMBER() OVER (ORDER BY x DESC), SUM(v) OVER (ORDER BY x) FROM f",
         "x|ROW_NUMBER()|SUM(v): 3|1|60 1|3|10 2|2|30"},
    };
    for (const Case& c : cases) {
        auto out = run(c.sql);
        ASSERT_TRUE(out.has_value()) << c.sql << ": " << out.error().display();
        EXPECT_EQ(text(*out), c.expected) << c.sql;
        // Source rows are handed back for a subquery in the select list; none of these queries has
        // one.
        EXPECT_FALSE(out->source_rows.has_value()) << c.sql;
    }
    EXPECT_FALSE(spill_left());
}

// The source is broken here, so even one pull would turn the result into an error. An aggregate,
// which otherwise gives a row for empty input, must give none under LIMIT 0.
TEST_F(PipelineTest, LimitZeroPullsNothing) {
    for (const char* sql : {"SELECT COUNT(*) FROM s LIMIT 0", "SELECT v FROM d ORDER BY v LIMIT 0",
                            "SELECT v, (SELECT v FROM d) FROM d LIMIT 0"}) {
        auto out = run(sql, 32768, /*broken=*/true);
        ASSERT_TRUE(out.has_value()) << sql << ": " << out.error().display();
        EXPECT_TRUE(out->rows.empty()) << sql;
        EXPECT_FALSE(out->source_rows.has_value()) << sql;
        EXPECT_EQ(pulls_, 0u) << sql;
    }
    // The column names must be there even though no row is computed.
    auto out = run("SELECT COUNT(*) FROM s LIMIT 0");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->names, std::vector<std::string>{"COUNT(*)"});
}

TEST_F(PipelineTest, UnsortedLimitStopsPullingAfterItsRows) {
    auto out = run("SELECT v FROM d LIMIT 2");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->rows.size(), 2u);
    // Exactly 2, not 3: the limit ends the query without asking for a further row, although table
    // d has four.
    EXPECT_EQ(pulls_, 2u);
}

TEST_F(PipelineTest, SubqueryPlaceholdersAreNullAndSourceRowsComeBack) {
    auto out = run("SELECT v, (SELECT v FROM d) FROM f ORDER BY x");
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // A select-list subquery is not evaluated by the pipeline; its column holds NULL, and the
    // source rows are returned so that the value can be worked out later.
    EXPECT_EQ(text(*out), "v|(subquery): 10|NULL 20|NULL 30|NULL");
    ASSERT_TRUE(out->source_rows.has_value());
    ASSERT_EQ(out->source_rows->size(), 3u);
    // Source rows follow the output order, so the first is the one with x = 1, and they carry the
    // whole table row, including x, which the select list leaves out.
    EXPECT_EQ(debug_list((*out->source_rows)[0]), "[Int(1), Int(10)]");
}

TEST_F(PipelineTest, ErrorsComeBackUnchanged) {
    struct Case {
        const char* sql;
        bool broken;
        std::string error;
    };
    // The broken cases cover a sort, an aggregate and a window, and the source's error must come
    // through each with its text unchanged.
    const std::vector<Case> cases = {
        {"SELECT g, COUNT(*) FROM s GROUP BY g ORDER BY v", false,
         "Execution error: ORDER BY column 'v' not in SELECT output"},
        {"SELECT g FROM s WHERE nosuch = 1", false, "Execution error: column 'nosuch' not found"},
        {"SELECT g FROM s ORDER BY g", true, "Storage error: source broke"},
        {"SELECT COUNT(*) FROM s", true, "Storage error: source broke"},
        {"SELECT ROW_NUMBER() OVER () FROM s", true, "Storage error: source broke"},
    };
    for (const Case& c : cases) {
        auto out = run(c.sql, 32768, c.broken);
        ASSERT_FALSE(out.has_value()) << c.sql;
        EXPECT_EQ(out.error().display(), c.error) << c.sql;
    }
    // A query that fails must not leave sort files behind either.
    EXPECT_FALSE(spill_left());
}

TEST_F(PipelineTest, SpilledOrderByMatchesTheInMemoryOne) {
    // A run size of 1 is below the five rows of s, while the default of 32768 is far above them.
    auto small = run("SELECT g, v FROM s ORDER BY g DESC", 1);
    auto large = run("SELECT g, v FROM s ORDER BY g DESC");
    ASSERT_TRUE(small.has_value() && large.has_value());
    EXPECT_EQ(text(*small), text(*large));
    // The fixed text guards against both runs being wrong in the same way. It also pins the order
    // of ties: b|1 stays ahead of b|4, and NULL|2 ahead of NULL|NULL, as in the source.
    EXPECT_EQ(text(*small), "g|v: b|1 b|4 a|3 NULL|2 NULL|NULL");
    EXPECT_FALSE(spill_left());
}

TEST_F(PipelineTest, RowsLentByASharedScanGiveTheRowsOfHandedOverOnes) {
    // Sorts, windows and aggregates read a shared scan's rows in place; every answer must be
    // the one they give over rows handed to them, spilled or not.
    const std::vector<const char*> queries = {
        "SELECT * FROM m ORDER BY k",
        "SELECT id FROM m ORDER BY n DESC, k",
        "SELECT id, k FROM m WHERE id > 2 ORDER BY n, id DESC LIMIT 5",
        "SELECT id FROM m ORDER BY k LIMIT 0",
        "SELECT id, ROW_NUMBER() OVER (ORDER BY k), RANK() OVER (ORDER BY n), SUM(n) OVER (ORDER BY k) FROM m",
        "SELECT id, SUM(n) OVER (PARTITION BY k ORDER BY n ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM m",
        "SELECT id, RANK() OVER (PARTITION BY n ORDER BY k DESC) FROM m WHERE id < 9",
        "SELECT k, COUNT(*), SUM(n), MIN(n), MAX(k) FROM m WHERE id <> 3 GROUP BY k ORDER BY k",
        "SELECT COUNT(*), SUM(n) FROM m",
        "SELECT COUNT(*) FROM e",
        "SELECT v FROM e ORDER BY v",
    };
    for (const char* sql : queries) {
        // Sizes 1 and 3 are below the ten rows of m, and 3 does not divide ten evenly; 32768 is
        // above them all.
        for (std::uint64_t run_rows : {1u, 3u, 32768u}) {
            auto handed = run(sql, run_rows);
            auto lent = run(sql, run_rows, /*broken=*/false, /*shared=*/true);
            ASSERT_TRUE(handed.has_value() && lent.has_value()) << sql;
            EXPECT_EQ(text(*lent), text(*handed)) << sql << " run " << run_rows;
        }
    }
    EXPECT_FALSE(spill_left());
}

TEST_F(PipelineTest, FaultingInTheHeapAheadOfALargeResultChangesNoRowAndNoOtherBlock) {
    // Live blocks of a row's size with freed ones between them, so the result's rows can land
    // in the gaps and the pages faulted in past them hold other owners' bytes.
    std::vector<std::unique_ptr<std::array<std::uint8_t, 64>>> blocks(2 * kWideRows);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks[i] = std::make_unique<std::array<std::uint8_t, 64>>();
        // The fill byte depends on the block's index and wraps at 256: block 1 holds 38, block 9
        // holds 286 - 256 = 30. Neighbouring blocks differ, so bytes copied from one to the next
        // are noticed as well.
        blocks[i]->fill(static_cast<std::uint8_t>(i * 31 + 7));
    }
    // Freeing the even blocks leaves 70,000 gaps, each between blocks that are still in use.
    for (std::size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();

    struct Case {
        const char* sql;
        std::vector<std::int64_t> ids;  // the rows expected, in order, as (x, id)
    };
    std::vector<std::int64_t> all(kWideRows), middle, descending(kWideRows);
    for (std::int64_t i = 0; i < kWideRows; ++i) {
        all[i] = i;
        descending[i] = kWideRows - 1 - i;
        // Matches the literals 1000 and 69000 in the second query, which leave 68,000 rows; a
        // change to kWideRows has to change that SQL too.
        if (i >= 1000 && i < kWideRows - 1000) middle.push_back(i);
    }
    const std::vector<Case> cases = {
        {"SELECT x, id FROM w", all},
        {"SELECT x, id FROM w WHERE id >= 1000 AND id < 69000", middle},
        {"SELECT x, id FROM w ORDER BY id DESC", descending},
    };
    for (const Case& c : cases) {
        for (const bool shared : {false, true}) {
            auto out = run(c.sql, 32768, /*broken=*/false, shared);
            ASSERT_TRUE(out.has_value()) << c.sql << ": " << out.error().display();
            ASSERT_EQ(out->rows.size(), c.ids.size()) << c.sql;
            for (std::size_t r = 0; r < c.ids.size(); ++r) {
                const Row& row = out->rows[r];
                // The size and kind tests come first because && stops at the first false, so
                // as_text and as_int are reached only for a cell of the right kind.
                const bool same = row.size() == 2 && row[0].kind() == Value::Kind::Text &&
                                  row[0].as_text() == wide_text(c.ids[r]) && row[1].kind() == Value::Kind::Int &&
                                  row[1].as_int() == c.ids[r];
                ASSERT_TRUE(same) << c.sql << " row " << r << ": " << debug_list(row);
            }
        }
    }
    // Only the odd blocks are checked; the even ones were reset and their pointers are null.
    for (std::size_t i = 1; i < blocks.size(); i += 2) {
        for (const std::uint8_t b : *blocks[i]) ASSERT_EQ(b, static_cast<std::uint8_t>(i * 31 + 7)) << "block " << i;
    }
}

}  // namespace
}  // namespace quorlix
