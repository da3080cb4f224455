/*
 * Checks the query operators by running each one over a controlled input and looking at both the
 * rows it returns and what it cost: pulls on the input, allocations, or file reads. In the small
 * tests a shared script or a shared vector of rows plays the input, so a test still holds the
 * counter or the original rows after an operator has taken its source. The later tests stream a
 * stored table of 3,000 rows through a file layer that counts reads and can make them fail.
 * Throughout, a result has three outcomes to keep apart: an error, a row, or an empty optional for
 * the end.
 */
#include "query/operator.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/sort.h"
#include "support/count_allocations.h"
#include "support/fault_vfs.h"
#include "support/statements.h"
#include "support/stored_db.h"
#include "support/temp_dir.h"
#include "support/values.h"

namespace quorlix {
namespace {

using namespace testing;

// A source that hands out a script of results and counts how often it was asked.
struct Script {
    // Handed out in order by index; an error may sit between rows, and the script goes on after it
    // at the next pull.
    std::vector<NextRow> results;
    // Also counts pulls that meet the end, so five rows drained to the end give 6.
    std::size_t pulls = 0;
};

// The lambda holds its own reference to the script, so the test can read `pulls` while the
// operator under test owns the source.
OperatorPtr scripted(std::shared_ptr<Script> script) {
    return std::make_unique<FnSource>([script]() -> NextRow {
        // The index advances before the bounds check, which is why a pull past the last result is
        // counted too and again yields the end.
        const std::size_t at = script->pulls++;
        if (at < script->results.size()) return script->results[at];
        return std::optional<Row>{};
    });
}

NextRow row_of(Row r) { return std::optional<Row>{std::move(r)}; }
NextRow broken(const char* what) { return fail(Error::storage(what)); }

// Every row until the end; the first error fails the test.
std::vector<Row> drain(Operator& op) {
    // Rows gathered before an error are still returned. EXPECT is used because ASSERT needs a
    // function that returns void; the return below is what stops the loop on an error.
    std::vector<Row> rows;
    for (;;) {
        NextRow r = op.next();
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        if (!r || !*r) return rows;
        rows.push_back(std::move(**r));
    }
}

// Builds the predicate `row[position] op literal`; compare(0, Gt, 100) keeps rows whose first cell
// is above 100.
CompiledPredicatePtr compare(std::uint64_t position, CompareOp op, Value literal) {
    return std::make_unique<CompiledPredicate>(
        CompiledPredicate::Compare{op, position, CompiledOperand{CompiledOperand::Literal{std::move(literal)}}});
}

TEST(Limit, ZeroNeverPullsItsInput) {
    auto script = std::make_shared<Script>();
    // The only result is an error, so a single pull would show up both in the returned value and
    // in the count.
    script->results = {broken("would fail")};
    Limit limit(scripted(script), 0);
    for (int i = 0; i < 3; ++i) {
        NextRow r = limit.next();
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(script->pulls, 0u);
}

TEST(Limit, InputErrorPassesThroughWithoutUsingTheCount) {
    auto script = std::make_shared<Script>();
    // With a limit of 3 the script is used up to its fourth result: row 1, the error, rows 2 and
    // 3. Row 4 is there to reveal a pull too many.
    script->results = {row_of({I(1)}), broken("page 9 unreadable"), row_of({I(2)}), row_of({I(3)}), row_of({I(4)})};
    Limit limit(scripted(script), 3);
    EXPECT_EQ(*limit.next(), Row{I(1)});
    NextRow err = limit.next();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().display(), "Storage error: page 9 unreadable");
    EXPECT_EQ(script->pulls, 2u);
    // The error used none of the count: two more rows, then the end without a further pull.
    EXPECT_EQ(*limit.next(), Row{I(2)});
    EXPECT_EQ(*limit.next(), Row{I(3)});
    EXPECT_FALSE(limit.next()->has_value());
    EXPECT_EQ(script->pulls, 4u);
}

TEST(Filter, FalsePredicateDrainsItsInputThenEnds) {
    auto script = std::make_shared<Script>();
    for (int i = 0; i < 5; ++i) script->results.push_back(row_of({I(i)}));
    Filter filter(scripted(script), compare(0, CompareOp::Gt, I(100)));
    EXPECT_FALSE(filter.next()->has_value());
    // Five rejected rows plus the pull that met the end.
    EXPECT_EQ(script->pulls, 6u);
}

TEST(Filter, ErrorsPassThroughInTheSameCall) {
    auto script = std::make_shared<Script>();
    script->results = {row_of({I(1)}), row_of({I(2)}), broken("bad record"), row_of({I(3)})};
    Filter filter(scripted(script), compare(0, CompareOp::Gt, I(1)));
    // Row 1 is skipped within this call, since 1 > 1 is false, so one call makes two pulls.
    EXPECT_EQ(*filter.next(), Row{I(2)});
    NextRow err = filter.next();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().display(), "Storage error: bad record");
    EXPECT_EQ(script->pulls, 3u);
    EXPECT_EQ(*filter.next(), Row{I(3)});
}

TEST(Filter, OverASharedScanCopiesOnlyTheRowsThatPass) {
    // 1,000 rows whose text does not fit in place: a copy of a row allocates twice.
    auto rows = std::make_shared<std::vector<Row>>();
    // The index goes into the text as well, so the check on kept[9] shows that the right text came
    // along with the number.
    for (int i = 0; i < 1000; ++i) rows->push_back({I(i), T(fmt::format("a text too long to stay in place {}", i))});
    Filter filter(std::make_unique<SharedRowsScan>(rows), compare(0, CompareOp::Lt, I(10)));
    std::vector<Row> kept;
    // Space for all ten rows is taken before counting starts; growth of this vector would
    // otherwise be added to the 20 allocations expected below.
    kept.reserve(10);
    const std::uint64_t before = allocation_count();
    for (;;) {
        NextRow r = filter.next();
        ASSERT_TRUE(r);
        if (!*r) break;
        kept.push_back(std::move(**r));
    }
    // Read before the checks that follow, because the expected rows they build allocate as well.
    const std::uint64_t made = allocation_count() - before;
    EXPECT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept[9], (Row{I(9), T("a text too long to stay in place 9")}));
    // One copy of each of the ten kept rows (so the count works), nothing for the 990 others.
    EXPECT_EQ(made, 20u);
}

TEST(SharedRowsScan, EmptyVectorEndsRepeatedlyAndRowsAreDeepCopies) {
    SharedRowsScan empty(std::make_shared<const std::vector<Row>>());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(empty.next()->has_value());

    auto rows = std::make_shared<const std::vector<Row>>(std::vector<Row>{{I(1), T("one")}, {I(2), T("two")}});
    SharedRowsScan scan(rows);
    NextRow first = scan.next();
    // The returned row is altered and lengthened next; the shared vector must show neither change.
    ASSERT_TRUE(first && *first);
    (**first)[1] = T("changed");
    (**first).push_back(I(3));
    EXPECT_EQ((*rows)[0], (Row{I(1), T("one")}));
    EXPECT_EQ(*scan.next(), (Row{I(2), T("two")}));
    EXPECT_FALSE(scan.next()->has_value());
    EXPECT_FALSE(scan.next()->has_value());
}

TEST(SharedRowsScan, LentRowsAreTheSharedRowsAndShareThePositionWithCopies) {
    auto rows = std::make_shared<const std::vector<Row>>(std::vector<Row>{{I(1)}, {I(2)}, {I(3)}});
    SharedRowsScan scan(rows);
    EXPECT_TRUE(scan.lends_rows());
    // Addresses are compared, not values: an equal copy of the row would not pass.
    EXPECT_EQ(scan.next_lent(), &(*rows)[0]);
    // A copying call moves the same position on, so the next lent row is the third, not the
    // second.
    EXPECT_EQ(*scan.next(), Row{I(2)});
    EXPECT_EQ(scan.next_lent(), &(*rows)[2]);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(scan.next_lent(), nullptr);
    EXPECT_FALSE(scan.next()->has_value());
    EXPECT_TRUE(scan.lend_rest().empty());

    SharedRowsScan rest(rows);
    EXPECT_EQ(*rest.next(), Row{I(1)});
    // Takes the remaining rows in one piece and uses them up: one of three was already read, so
    // two are left, and the call after it finds the end.
    const std::span<const Row> lent = rest.lend_rest();
    ASSERT_EQ(lent.size(), 2u);
    EXPECT_EQ(lent.data(), &(*rows)[1]);
    EXPECT_EQ(rest.next_lent(), nullptr);
}

TEST(Filter, LendsOnlyOverALendingInputAndOnlyThePassingRows) {
    auto rows = std::make_shared<const std::vector<Row>>(std::vector<Row>{{I(1)}, {I(20)}, {I(3)}, {I(40)}});
    Filter lending(std::make_unique<SharedRowsScan>(rows), compare(0, CompareOp::Lt, I(10)));
    EXPECT_TRUE(lending.lends_rows());
    EXPECT_EQ(lending.next_lent(), &(*rows)[0]);
    // Skips 20 and copies out 3. The lending call after it rejects 40 and reaches the end, so null
    // here means no passing row is left.
    EXPECT_EQ(*lending.next(), Row{I(3)});
    EXPECT_EQ(lending.next_lent(), nullptr);

    auto script = std::make_shared<Script>();
    script->results = {row_of({I(1)})};
    Filter copying(scripted(script), compare(0, CompareOp::Lt, I(10)));
    EXPECT_FALSE(copying.lends_rows());
    EXPECT_EQ(*copying.next(), Row{I(1)});
}

TEST(Project, RepeatedPositionsAreCopiedAndOrderIsKept) {
    struct Case {
        std::vector<std::uint64_t> positions;
        Row expected;
    };
    // The long text is wanted at several positions. If its cell were moved out at one use while
    // another was still to come, the later one would come out without its text.
    const Case cases[] = {
        {{1, 1, 0}, {T("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), T("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), I(1)}},
        {{0, 1, 0}, {I(1), T("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), I(1)}},
        {{1, 0, 1, 1}, {T("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), I(1), T("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"),
                        T("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        auto script = std::make_shared<Script>();
        script->results = {row_of({I(1), T("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")}), broken("late"),
                           row_of({I(1), T("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")})};
        Project project(scripted(script), c.positions);
        EXPECT_EQ(*project.next(), c.expected);
        // This is the scripted error, where the result itself is false; at the end the result is
        // true and holds an empty optional, hence the different check two lines below.
        EXPECT_FALSE(project.next());
        EXPECT_EQ(*project.next(), c.expected);  // the second row gets the same treatment
        EXPECT_FALSE(project.next()->has_value());
    }
}

TEST(Project, RowsOfOtherWidthsNeverPassThroughOrKeepEarlierCells) {
    // Each output row is built in the storage of the row before it, and positions 0..n-1 let a
    // row of exactly n cells through untouched: neither may show a cell it should not have.
    struct Case {
        std::vector<std::uint64_t> positions;
        std::vector<Row> input;
        std::vector<Row> expected;
    };
    const std::string long_text(40, 'x');
    // In the first case the middle row has three cells for positions 0 and 1, so it must be cut to
    // {3, 4}, while the two-cell rows around it come out whole.
    const std::vector<Case> cases = {
        {{0, 1}, {{I(1), I(2)}, {I(3), I(4), I(5)}, {I(6), I(7)}}, {{I(1), I(2)}, {I(3), I(4)}, {I(6), I(7)}}},
        {{2}, {{I(1), I(2), T(long_text)}, {I(3), I(4), I(5)}}, {{T(long_text)}, {I(5)}}},
        {{1, 0, 1}, {{T(long_text), I(1)}, {I(2), T("b")}}, {{I(1), T(long_text), I(1)}, {T("b"), I(2), T("b")}}},
    };
    for (const Case& c : cases) {
        Project project(std::make_unique<FnSource>(row_list_producer(c.input)), c.positions);
        EXPECT_EQ(drain(project), c.expected);
    }
}

TEST(Project, RowsAfterTheFirstCostNoAllocation) {
    std::vector<Row> input;
    for (int i = 0; i < 100; ++i) input.push_back({I(i), T(fmt::format("a text too long to stay in place {}", i)), I(-i)});
    // The input is moved into the producer before counting starts, so setting up the rows does not
    // enter the measurement.
    Project project(std::make_unique<FnSource>(row_list_producer(std::move(input))), {2, 1});
    std::vector<Row> out;
    out.reserve(100);
    // The first row is pulled outside the measured stretch; the claim covers only the 99 rows
    // after it.
    out.push_back(std::move(**project.next()));
    const std::uint64_t before = allocation_count();
    for (int i = 1; i < 100; ++i) out.push_back(std::move(**project.next()));
    EXPECT_EQ(allocation_count(), before);
    EXPECT_EQ(out[99], (Row{I(-99), T("a text too long to stay in place 99")}));
}

TEST(RowListProducer, HandsOutEachRowOnceThenTheEndForever) {
    // The end has to be repeatable, since a consumer may ask again after it has seen it.
    RowProducer producer = row_list_producer({{I(1)}, {I(2)}});
    EXPECT_EQ(*producer(), Row{I(1)});
    EXPECT_EQ(*producer(), Row{I(2)});
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(producer()->has_value());
    FnSource none(row_list_producer({}));
    EXPECT_FALSE(none.next()->has_value());
    EXPECT_FALSE(none.next()->has_value());
}

// big(a INT, b TEXT) with 3,000 rows stored over many leaves; reopened with a cold cache.
struct StoredBig : ::testing::Test {
    // Must stay declared before `s`: members are initialised in declaration order, and `s` is
    // built from this pointer.
    std::shared_ptr<FaultVfs> vfs = std::make_shared<FaultVfs>();
    StoredDb s{vfs};
    void SetUp() override {
        Runner run(*s.db);
        ASSERT_TRUE(run.create_table("big", {int_col("a"), text_col("b")}));
        std::vector<Row> rows;
        for (int a = 1; a <= 3000; ++a) rows.push_back({I(a), T(fmt::format("row number {} of the big table", a))});
        ASSERT_TRUE(run.insert("big", rows));
        // Without the reopen, pages left in the cache by the inserts could answer the walk, and
        // the read counts would mean little.
        s.reopen();
    }
    // Opens a new walk from the start of the table at each call; a failure to open is returned to
    // the caller, not raised as a test failure here.
    Result<OperatorPtr> stream() {
        auto walk = open_table_walk(s.st(), "big");
        if (!walk) return fail(std::move(walk.error()));
        return OperatorPtr(std::make_unique<StoredTableScan>(std::move(*walk)));
    }
    std::uint64_t reads() const { return vfs->count(FaultVfs::Op::Read); }
};

TEST_F(StoredBig, LimitedStreamReadsOnlyTheFirstLeaf) {
    // Read calls: a walk reads neighbouring leaves several pages a call.
    const std::uint64_t before = reads();
    // Opening the walk falls inside the measured stretch, so its reads count towards the limit of
    // 3.
    auto source = stream();
    ASSERT_TRUE(source);
    Limit limit(std::move(*source), 2);
    std::vector<Row> rows = drain(limit);
    const std::uint64_t limited_reads = reads() - before;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], I(1));
    EXPECT_EQ(rows[1][0], I(2));

    // The whole tree takes more reads than the path to the first leaf.
    s.reopen();
    // The counter is compared with a new starting value because it keeps running across the
    // reopen.
    const std::uint64_t full_before = reads();
    auto all = stream();
    ASSERT_TRUE(all);
    std::vector<Row> every = drain(**all);
    const std::uint64_t full_reads = reads() - full_before;
    ASSERT_EQ(every.size(), 3000u);
    for (std::size_t i = 0; i < every.size(); ++i) ASSERT_EQ(every[i][0], I(static_cast<std::int64_t>(i + 1)));
    EXPECT_LE(limited_reads, 3u);
    EXPECT_GE(full_reads, limited_reads + 4);
}

// A filter taken into the scan and one stacked over it keep the same rows, and a read that fails
// mid-stream reaches the consumer unchanged through either.
TEST_F(StoredBig, ReadErrorOfTheStreamReachesTheConsumerUnchanged) {
    for (bool taken_in : {false, true}) {
        SCOPED_TRACE(taken_in ? "filter taken in" : "filter stacked");
        s.reopen();
        auto source = stream();
        ASSERT_TRUE(source);
        OperatorPtr filtered;
        if (taken_in) {
            // A null return is taken to mean that the scan kept the predicate, so no separate
            // Filter is stacked in this branch.
            ASSERT_EQ((*source)->take_filter(compare(0, CompareOp::Gt, I(2990))), nullptr);
            filtered = std::move(*source);
        } else {
            filtered = std::make_unique<Filter>(std::move(*source), compare(0, CompareOp::Gt, I(2990)));
        }
        std::vector<Row> last = drain(*filtered);
        // Of the keys 1 to 3000, a > 2990 leaves 2991 to 3000.
        ASSERT_EQ(last.size(), 10u);
        EXPECT_EQ(last.front(), (Row{I(2991), T("row number 2991 of the big table")}));

        s.reopen();
        source = stream();
        ASSERT_TRUE(source);
        filtered = taken_in ? std::move(*source)
                            : std::make_unique<Filter>(std::move(*source), compare(0, CompareOp::Gt, I(0)));
        if (taken_in) {
            ASSERT_EQ(filtered->take_filter(compare(0, CompareOp::Gt, I(0))), nullptr);
        }
        // The first row is pulled before the fault is set, so the failure strikes a stream already
        // running and not its opening.
        EXPECT_EQ((**filtered->next())[0], I(1));
        vfs->fail(FaultVfs::Op::Read, 1, true);
        NextRow r;
        // Starts at 1 for the row already taken above.
        int rows = 1;
        while ((r = filtered->next()) && *r) ++rows;
        // The loop stops on an error or on the end alike; this tells them apart. The row count
        // below then confirms that the stream broke off before the whole table was delivered.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::Storage);
        EXPECT_LT(rows, 3000);
        // The next round reopens the store and reads it again, which needs the fault gone.
        vfs->clear();
    }
}

// Under a sort that hands out 5 rows, the scan hands the sort only the rows its gate keeps: on a
// key that only grows, the first 5 and none after them; on one that only shrinks, every row, each
// better than those before it. Either way the sort answers the first rows in order.
TEST_F(StoredBig, GatedScanHandsTheSortOnlyRowsThatCanComeFirst) {
    // Declared ahead of the sorts, so the directory outlives each sort that was given its path.
    testing::TempDir dir("gated_scan");
    struct Case {
        bool ascending;
        std::int64_t first;
        std::uint64_t rows_handed;
    };
    // The table is walked with `a` rising from 1 to 3000. Ascending, rows 1 to 5 fill the result
    // and 6 can no longer enter it; descending, each new row beats all earlier ones, so all 3,000
    // are handed over.
    for (const Case& c : {Case{true, 1, 5}, Case{false, 3000, 3000}}) {
        SCOPED_TRACE(c.ascending ? "ascending" : "descending");
        auto source = stream();
        ASSERT_TRUE(source);
        ExternalSort sort(std::move(*source), {OrderKey{0, c.ascending}}, SortSpill{32768, dir.path()}, 5);
        NextRow first = sort.next();
        ASSERT_TRUE(first && *first);
        EXPECT_EQ((**first)[0], I(c.first));
        // Checked after exactly one row has been taken, hence the 1: rows_left is 4 in the
        // ascending case and 2999 in the descending one. A further pull before this line would
        // upset the sum.
        EXPECT_EQ(sort.rows_left() + 1, c.rows_handed);
        for (std::int64_t i = 1; i < 5; ++i) {
            NextRow r = sort.next();
            ASSERT_TRUE(r && *r);
            // Expects 2 to 5 ascending, and 2999 down to 2996 descending.
            EXPECT_EQ((**r)[0], I(c.ascending ? c.first + i : c.first - i));
        }
    }
}

}  // namespace
}  // namespace quorlix
