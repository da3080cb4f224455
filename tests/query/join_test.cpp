/*
 * Checks the join operators, the helpers that prepare their keys and orders, and the planning
 * functions that find join keys and push a WHERE down. Operator tests build left and right rows by
 * hand, pull the join until it ends and compare the joined rows as text, order included. Where a
 * shorter way exists, such as an index or a projection inside the join, its output is compared
 * with the plain way over the same rows. Left rows come either from an operator that owns them or
 * from a shared vector, which the joins must leave unchanged.
 */
#include "query/join.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "parser/parser.h"
#include "query/row_cache.h"
#include "support/query_sql.h"
#include "support/statements.h"
#include "support/stored_db.h"

namespace quorlix {
namespace {

using testing::row_text;
using Texts = std::vector<std::string>;

Value I(std::int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value N() { return Value::null(); }
Value U(std::string s) { return Value::uuid(std::move(s)); }
Value D(std::string s) { return Value::date(std::move(s)); }

// A left input over fixed rows that counts its pulls and can fail after a number of rows.
class RowsOp final : public Operator {
public:
    // The counter is borrowed and must outlive the operator. fail_at is the number of rows handed
    // out before the error: 1 gives one row, then fails.
    RowsOp(std::vector<Row> rows, int* pulls = nullptr, std::optional<std::size_t> fail_at = std::nullopt)
        : rows_(std::move(rows)), pulls_(pulls), fail_at_(fail_at) {}
    NextRow next() override {
        if (pulls_) ++*pulls_;
        // Tested before the end of the rows, so fail_at equal to the row count fails where the
        // input would otherwise end. pos_ stays put, so a further pull fails again.
        if (fail_at_ && pos_ == *fail_at_) return fail(Error::storage("left input failed"));
        if (pos_ >= rows_.size()) return std::optional<Row>{};
        return std::optional<Row>{rows_[pos_++]};
    }

private:
    std::vector<Row> rows_;
    std::size_t pos_ = 0;
    int* pulls_;
    std::optional<std::size_t> fail_at_;
};

OperatorPtr left_of(std::vector<Row> rows, int* pulls = nullptr) {
    return std::make_unique<RowsOp>(std::move(rows), pulls);
}

SharedRows shared(std::vector<Row> rows) { return std::make_shared<const std::vector<Row>>(std::move(rows)); }

// Stops at the first error, after recording a failure, so a failing operator cannot keep the loop
// going. Int 1 and Float 1.0 give the same text, so rows need a label in another column where a
// test must tell them apart.
Texts drain(Operator& op) {
    Texts out;
    for (;;) {
        auto r = op.next();
        EXPECT_TRUE(r.has_value());
        if (!r || !*r) return out;
        out.push_back(row_text(**r));
    }
}

// Both positions count through the joined row, left columns first. With two left columns,
// eq_positions(0, 2) compares the first left column with the first right one.
CompiledPredicatePtr eq_positions(std::uint64_t a, std::uint64_t b) {
    return std::make_unique<CompiledPredicate>(
        CompiledPredicate::Compare{CompareOp::Eq, a, CompiledOperand{CompiledOperand::Position{b}}});
}
CompiledPredicatePtr and_of(CompiledPredicatePtr a, CompiledPredicatePtr b) {
    return std::make_unique<CompiledPredicate>(CompiledPredicate::And{std::move(a), std::move(b)});
}

// Fixture rows: left (id, x), right (aid, y).
std::vector<Row> left_rows() { return {{I(1), T("p")}, {I(2), T("q")}, {N(), T("r")}}; }
// Key 1 meets two right rows, left keys 2 and NULL meet none, and right key 3 has no left row, so
// padding shows on either side.
std::vector<Row> right_rows() { return {{I(1), T("B1")}, {I(1), T("B1b")}, {I(3), T("B3")}}; }

// ---------------------------------------------------------------------------
// NestedLoopJoin

TEST(NestedLoopJoin, EveryKindGivesItsRowsInItsOrderWithPadding) {
    struct Case {
        JoinKind kind;
        Texts expected;
    };
    // The kind decides which unmatched rows stay: Left keeps 2|q and NULL|r with NULLs in the
    // right half, Right keeps 3|B3 with NULLs in the left half, and Inner drops them all.
    const Case cases[] = {
        {JoinKind::Inner, {"1|p|1|B1", "1|p|1|B1b"}},
        {JoinKind::Left, {"1|p|1|B1", "1|p|1|B1b", "2|q|NULL|NULL", "NULL|r|NULL|NULL"}},
        {JoinKind::Right, {"1|p|1|B1", "1|p|1|B1b", "NULL|NULL|3|B3"}},
    };
    for (const auto& c : cases) {
        NestedLoopJoin j(left_of(left_rows()), shared(right_rows()), eq_positions(0, 2), c.kind, 2, 2);
        EXPECT_EQ(drain(j), c.expected) << join_kind_name(c.kind);
    }
}

TEST(NestedLoopJoin, RightKindIsRightMajorWithLeftOrderInside) {
    std::vector<Row> left = {{I(2), T("a")}, {I(1), T("b")}, {I(2), T("c")}};
    std::vector<Row> right = {{I(2)}, {I(1)}};
    // Right row 2 comes first and takes a and c in left order, then right row 1 takes b. An order
    // led by the left rows would have put b before c.
    NestedLoopJoin j(left_of(left), shared(right), eq_positions(0, 2), JoinKind::Right, 2, 1);
    EXPECT_EQ(drain(j), (Texts{"2|a|2", "2|c|2", "1|b|1"}));
}

TEST(NestedLoopJoin, EmptySidesGiveNothingOrPaddedRows) {
    {
        NestedLoopJoin inner(left_of(left_rows()), shared({}), eq_positions(0, 2), JoinKind::Inner, 2, 2);
        EXPECT_EQ(drain(inner), Texts{});
        NestedLoopJoin right(left_of(left_rows()), shared({}), eq_positions(0, 2), JoinKind::Right, 2, 2);
        EXPECT_EQ(drain(right), Texts{});
        // With no right row to measure, the padding takes its two NULLs from the right width given
        // to the constructor.
        NestedLoopJoin left(left_of(left_rows()), shared({}), eq_positions(0, 2), JoinKind::Left, 2, 2);
        EXPECT_EQ(drain(left), (Texts{"1|p|NULL|NULL", "2|q|NULL|NULL", "NULL|r|NULL|NULL"}));
    }
    NestedLoopJoin right(left_of({}), shared(right_rows()), eq_positions(0, 2), JoinKind::Right, 2, 2);
    EXPECT_EQ(drain(right), (Texts{"NULL|NULL|1|B1", "NULL|NULL|1|B1b", "NULL|NULL|3|B3"}));
}

TEST(NestedLoopJoin, ComparesKeysLikeTheWhereSoIntOneMeetsFloatOne) {
    // The nested loop evaluates its predicate with SQL comparison, which equates Int 1 and Float
    // 1.0. The hash, index and merge joins below match by Value::cmp, which keeps them apart.
    NestedLoopJoin j(left_of({{I(1)}}), shared({{F(1.0)}}), eq_positions(0, 1), JoinKind::Inner, 1, 1);
    EXPECT_EQ(drain(j), Texts{"1|1"});
}

TEST(NestedLoopJoin, NotOverANullComparisonNeverMatches) {
    // A NULL key makes the comparison unknown, and NOT keeps it so: only (1, 2) is a match.
    for (JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Right}) {
        auto on = std::make_unique<CompiledPredicate>(CompiledPredicate::Not{eq_positions(0, 1)});
        NestedLoopJoin j(left_of({{N()}, {I(1)}}), shared({{I(1)}, {I(2)}, {N()}}), std::move(on), kind, 1, 1);
        // Right row 1 fails against left NULL because the result is unknown, and against left 1
        // because they are equal, so under Right it is padded. If NOT turned unknown into true,
        // the NULL keys would pair up too.
        const Texts expected = kind == JoinKind::Inner  ? Texts{"1|2"}
                               : kind == JoinKind::Left ? Texts{"NULL|NULL", "1|2"}
                                                        : Texts{"NULL|1", "1|2", "NULL|NULL"};
        EXPECT_EQ(drain(j), expected);
    }
}

TEST(NestedLoopJoin, LongAndChainOnEveryPairDoesNotRecurse) {
    // Right-deep, as compile_predicate builds every chain.
    CompiledPredicatePtr on = eq_positions(0, 1);
    // Evaluating or freeing this chain by recursion would need 200,000 nested calls and could
    // overflow the stack. Every link is the same test, so the result equals that of one
    // comparison.
    for (int i = 0; i < 200000; ++i) on = and_of(eq_positions(0, 1), std::move(on));
    NestedLoopJoin j(left_of({{I(1)}, {I(2)}}), shared({{I(1)}, {I(2)}}), std::move(on), JoinKind::Inner, 1, 1);
    EXPECT_EQ(drain(j), (Texts{"1|1", "2|2"}));
}

TEST(NestedLoopJoin, LeftInputErrorIsReturnedUnchanged) {
    // The failure comes on the second pull, after a left row that has matches. The first next()
    // must already return it, so the join reads on in the left input before it hands out a row.
    NestedLoopJoin j(OperatorPtr(std::make_unique<RowsOp>(left_rows(), nullptr, 1)), shared(right_rows()), eq_positions(0, 2),
                     JoinKind::Inner, 2, 2);
    auto r = j.next();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "left input failed");
}

// ---------------------------------------------------------------------------
// HashJoin

TEST(HashJoin, DefaultArrangementIsLeftMajorAndPadsUnderLeft) {
    std::vector<Row> left = {{I(1), T("p")}, {I(3), T("s")}, {N(), T("r")}, {I(2), T("q")}, {I(1), T("t")}};
    auto inner = HashJoin::default_arrangement(left_of(left), shared(right_rows()), {0}, {0}, JoinKind::Inner, 2, 2);
    EXPECT_EQ(drain(*inner), (Texts{"1|p|1|B1", "1|p|1|B1b", "3|s|3|B3", "1|t|1|B1", "1|t|1|B1b"}));
    auto outer = HashJoin::default_arrangement(left_of(left), shared(right_rows()), {0}, {0}, JoinKind::Left, 2, 2);
    EXPECT_EQ(drain(*outer), (Texts{"1|p|1|B1", "1|p|1|B1b", "3|s|3|B3", "NULL|r|NULL|NULL", "2|q|NULL|NULL",
                                    "1|t|1|B1", "1|t|1|B1b"}));
}

TEST(HashJoin, RightArrangementFollowsRightOrderAndPadsOnTheLeft) {
    std::vector<Row> left = {{I(1), T("p")}, {I(2), T("q")}, {I(1), T("t")}};
    std::vector<Row> right = {{I(3), T("B3")}, {I(1), T("B1")}, {N(), T("Bn")}, {I(1), T("B1b")}};
    auto j = HashJoin::right_arrangement(left_of(left), shared(right), {0}, {0}, 2, 2);
    // Left rows p and t share key 1 and appear together under each right row that matches, first
    // B1, later B1b. B3 finds no left key and the NULL of Bn matches nothing, so both are padded
    // in place.
    EXPECT_EQ(drain(*j), (Texts{"NULL|NULL|3|B3", "1|p|1|B1", "1|t|1|B1", "NULL|NULL|NULL|Bn", "1|p|1|B1b",
                                "1|t|1|B1b"}));
}

TEST(HashJoin, SwappedArrangementIsRightMajor) {
    // sm(id) = 2, 1 against bg(id, tag) = (1,a), (2,b), (1,c).
    auto j = HashJoin::swapped_arrangement(shared({{I(2)}, {I(1)}}),
                                           shared({{I(1), T("a")}, {I(2), T("b")}, {I(1), T("c")}}), {0}, {0}, 1, 2);
    // The right row (1, a) comes first although its left partner is second in sm, as the right
    // order decides.
    EXPECT_EQ(drain(*j), (Texts{"1|1|a", "2|2|b", "1|1|c"}));
}

TEST(HashJoin, MultiColumnKeysMatchOnEveryColumn) {
    std::vector<Row> left = {{I(1), T("x")}, {I(1), T("y")}};
    std::vector<Row> right = {{T("y"), I(1)}, {T("x"), I(2)}};
    // The two lists are paired by index: left column 0 with right column 1, and left column 1 with
    // right column 0. The left row (1, x) fails as the right row with x has 2, while (1, y) meets
    // (y, 1).
    auto j = HashJoin::default_arrangement(left_of(left), shared(right), {0, 1}, {1, 0}, JoinKind::Inner, 2, 2);
    EXPECT_EQ(drain(*j), Texts{"1|y|y|1"});
}

TEST(HashJoin, IntKeyNeverMeetsFloatKeyInAnyArrangement) {
    auto d = HashJoin::default_arrangement(left_of({{I(1)}}), shared({{F(1.0)}}), {0}, {0}, JoinKind::Inner, 1, 1);
    EXPECT_EQ(drain(*d), Texts{});
    auto r = HashJoin::right_arrangement(left_of({{I(1)}}), shared({{F(1.0)}}), {0}, {0}, 1, 1);
    EXPECT_EQ(drain(*r), Texts{"NULL|1"});
    auto s = HashJoin::swapped_arrangement(shared({{I(1)}}), shared({{F(1.0)}, {F(1.0)}}), {0}, {0}, 1, 1);
    EXPECT_EQ(drain(*s), Texts{});
}

TEST(HashJoin, EmptyInputsLeaveTheOtherSideUntouched) {
    int pulls = 0;
    auto d = HashJoin::default_arrangement(left_of({}, &pulls), shared(right_rows()), {0}, {0}, JoinKind::Inner, 2, 2);
    EXPECT_EQ(drain(*d), Texts{});
    // An empty left input ends the join before the table over the right rows is made.
    EXPECT_FALSE(d->built());
    // No right rows at all: a swapped join over an empty FROM must not look at them.
    auto s = HashJoin::swapped_arrangement(shared({}), nullptr, {0}, {0}, 1, 2);
    EXPECT_EQ(drain(*s), Texts{});
}

TEST(HashJoin, RightArrangementReturnsTheLeftDrainError) {
    // The third left pull fails. Right order needs all left rows before the first output, so the
    // error shows at once even though key 1 has matches.
    auto j = HashJoin::right_arrangement(OperatorPtr(std::make_unique<RowsOp>(left_rows(), nullptr, 2)), shared(right_rows()), {0},
                                         {0}, 2, 2);
    auto r = j->next();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "left input failed");
}

// ---------------------------------------------------------------------------
// IndexNestedLoopJoin and MergeJoin

TEST(IndexNestedLoopJoin, LeftMajorWithPaddingForNullAndUnmatchedKeys) {
    auto right = shared(right_rows());
    IndexNestedLoopJoin j(left_of(left_rows()), build_key_index(*right, 0), right, 0, JoinKind::Left, 2);
    EXPECT_EQ(drain(j), (Texts{"1|p|1|B1", "1|p|1|B1b", "2|q|NULL|NULL", "NULL|r|NULL|NULL"}));
    // Float 1.0 finds no entry under Int 1, so just key 3 joins. The last argument is the width of
    // the right rows, which sets the padding under Left; here the left rows have one column.
    IndexNestedLoopJoin inner(left_of({{F(1.0)}, {I(3)}}), build_key_index(*right, 0), right, 0, JoinKind::Inner, 2);
    EXPECT_EQ(drain(inner), Texts{"3|3|B3"});
}

TEST(MergeJoin, DuplicateKeysComeInKeyOrderLeftMajor) {
    std::vector<Row> left = {{I(2), T("l2")}, {I(1), T("l1")}, {N(), T("ln")}, {I(2), T("l2b")}};
    auto right = shared({{I(2), T("r2")}, {N(), T("rn")}, {I(2), T("r2b")}, {I(1), T("r1")}, {I(5), T("r5")}});
    auto l = shared(left);
    // sorted_positions_by_key keeps the rows with Null keys in front, unlike merge_order, so the
    // join itself has to pass over ln and rn.
    MergeJoin j(l, sorted_positions_by_key(*l, 0), right, sorted_positions_by_key(*right, 0), 0, 0);
    EXPECT_EQ(drain(j), (Texts{"1|l1|1|r1", "2|l2|2|r2", "2|l2|2|r2b", "2|l2b|2|r2", "2|l2b|2|r2b"}));
}

TEST(MergeJoin, MixedIntAndFloatBlockPairsOnlyIdenticalKeys) {
    // Int 1 and Float 1.0 sort as one block; only keys equal under Value::cmp pair up, none lost.
    std::vector<Row> left = {{I(1), T("li")}, {F(1.0), T("lf")}};
    auto right = shared({{F(1.0), T("rf")}, {I(1), T("ri")}});
    auto l = shared(left);
    MergeJoin j(l, merge_order(*l, 0), right, merge_order(*right, 0), 0, 0);
    // A merge that moved on after the first unequal pair would lose rows here: li meets rf first
    // in right order, but its equal is ri.
    EXPECT_EQ(drain(j), (Texts{"1|li|1|ri", "1|lf|1|rf"}));
    MergeJoin none(shared({{I(1)}}), {0}, shared({{F(1.0)}}), {0}, 0, 0);
    EXPECT_EQ(drain(none), Texts{});
}

// A merge join whose right side is found through the right table's index (in memory when the
// table is loaded, its index tree when it is only stored) must make the pairs the whole sorted
// side makes, in the same order: duplicate keys on both sides, Null keys on both, left keys the
// right side lacks, and a key's ids held out of table order by the index (rows whose key
// changed). Where a key of another kind could sort or pair otherwise (Int beside Float, Text
// beside Date; for the tree, which orders kinds apart, also a Uuid beside the Text it equals) or
// the left side is not small, it must decline and leave the sort.
TEST(MergeJoinThroughIndex, PairsAsTheWholeSortedRightSideDoes) {
    struct Case {
        const char* name;
        std::function<Value(int)> right_key;  // of right row i
        std::vector<Value> left_keys;
        bool loaded_declines;
        bool stored_declines;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two cases decline just when the table is stored: Text beside Uuid, and a right side whose
    // keys are all Null. In the last case, 100 left rows against 400 right rows are too many for
    // the index to be used.
    const Case cases[] = {
        {"ints", [](int i) { return i % 9 == 4 ? N() : I(i % 37); }, {I(5), I(5), I(36), I(100), N(), I(0), I(-3)}, false, false},
        {"texts", [](int i) { return T("k" + std::to_string(i % 20)); }, {T("k3"), T("zz"), T("k10"), N(), T("k3")}, false, false},
        {"texts and uuids",
         [](int i) { return i % 5 == 0 ? U("k" + std::to_string(i % 20)) : T("k" + std::to_string(i % 20)); },
         {T("k3"), U("k5"), T("zz"), T("k10"), N(), T("k3")}, false, true},
        {"floats", [&](int i) { return i % 11 == 0 ? F(-0.0) : i % 13 == 0 ? F(nan) : F((i % 7) * 0.5); },
         {F(0.0), F(-0.0), F(nan), F(1.5), F(2.25)}, false, false},
        {"dates", [](int i) { return D("2024-01-" + std::to_string(10 + i % 15)); }, {D("2024-01-12"), D("2023-01-01")}, false, false},
        {"no right key", [](int) { return N(); }, {I(1), I(2)}, false, true},
        {"int beside float", [](int i) { return F(i % 5); }, {I(1), F(2.0)}, true, true},
        {"right mixes int and float", [](int i) { return i == 7 ? F(7.0) : I(i % 5); }, {I(1)}, true, true},
        {"right mixes text and date", [](int i) { return i == 3 ? D("2024-01-01") : T("k" + std::to_string(i % 5)); }, {T("k1")}, true, true},
        {"left not small", [](int i) { return I(i % 37); }, std::vector<Value>(100, I(3)), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::StoredDb s;
        testing::Runner run(*s.db);
        ASSERT_TRUE(run.create_table("r", {testing::int_col("k"), testing::text_col("v")}));
        std::vector<Row> rows;
        // The v column holds the row number, so a row's key can be computed again after the
        // updates below have overwritten it: v12 gives 12.
        for (int i = 0; i < 400; ++i) rows.push_back({c.right_key(i), T("v" + std::to_string(i))});
        ASSERT_TRUE(run.insert("r", rows));
        ASSERT_TRUE(run.create_index("rk", "r", {"k"}));
        // Every third row leaves its key and comes back: its id now follows the others in the
        // index's list for that key.
        const auto number = [](const Row& row) { return std::stoi(std::string(row[1].as_text().substr(1))); };
        const auto third = [&](const Row& row) { return number(row) % 3 == 0; };
        ASSERT_TRUE(run.update("r", third, [](Row& row) { row[0] = T("moved"); }));
        ASSERT_TRUE(run.update("r", [](const Row& row) { return row[0] == T("moved"); },
                               [&](Row& row) { row[0] = c.right_key(number(row)); }));

        auto left = std::make_shared<std::vector<Row>>();
        for (std::size_t i = 0; i < c.left_keys.size(); ++i) left->push_back({c.left_keys[i], T("l" + std::to_string(i))});
        const auto left_order = merge_order(*left, 0);
        // The reference sorts the whole right side by key, and the other join takes the rows and
        // order found through the index. The texts are compared in sequence, so the two must also
        // agree on the order inside equal keys.
        const auto expect_same_pairs = [&](const SharedRows& right, SharedRows found_rows,
                                           std::vector<std::uint64_t> found_order) {
            MergeJoin expected(left, left_order, right, merge_order(*right, 0), 0, 0);
            MergeJoin got(left, left_order, std::move(found_rows), std::move(found_order), 0, 0);
            const Texts want = drain(expected);
            EXPECT_EQ(drain(got), want);
            // Guards against two empty results that would agree without testing anything. Cases
            // with two left keys or fewer, or with a Null as the first right key, are left out of
            // this check.
            if (c.left_keys.size() > 2 && c.right_key(0).kind() != Value::Kind::Null) {
                EXPECT_FALSE(want.empty());
            }
        };

        const SharedRows loaded = loaded_rows_in_place(*s.db, "r");
        // The result is an order of positions in the loaded rows, or nothing when the index
        // declines. The join can therefore run on the same shared rows as the reference.
        auto through = merge_order_through_index(*s.db, "r", "k", *loaded, *left, left_order, 0);
        EXPECT_EQ(!through.has_value(), c.loaded_declines);
        if (through) expect_same_pairs(loaded, loaded, std::move(*through));

        s.reopen();
        ASSERT_FALSE(s.db->tables.contains("r"));
        auto stored = merge_rows_through_stored_index(*s.db, "r", "k", *left, left_order, 0);
        ASSERT_TRUE(stored) << stored.error().display();
        EXPECT_EQ(!stored->has_value(), c.stored_declines);
        if (!*stored) continue;
        // The stored index gives the rows themselves, already in key order, so their positions are
        // simply 0, 1, 2 and so on.
        std::vector<std::uint64_t> in_order((**stored)->size());
        for (std::uint64_t j = 0; j < in_order.size(); ++j) in_order[j] = j;
        auto whole = materialize_table(*s.db, "r");
        ASSERT_TRUE(whole);
        expect_same_pairs(*whole, std::move(**stored), std::move(in_order));
    }
}

// The index answers for the table as it is: the right rows after a change and after a rollback.
TEST(MergeJoinThroughIndex, FollowsChangesAndRollbackOfTheRightTable) {
    Database db = Database::new_();
    testing::Runner run(db);
    ASSERT_TRUE(run.create_table("r", {testing::int_col("k"), testing::text_col("v")}));
    std::vector<Row> rows;
    for (int i = 0; i < 200; ++i) rows.push_back({I(i % 10), T("v" + std::to_string(i))});
    ASSERT_TRUE(run.insert("r", rows));
    ASSERT_TRUE(run.create_index("rk", "r", {"k"}));
    // Keys 2 and 7 each meet 20 of the 200 right rows and key 11 meets none, giving 40 pairs at
    // first.
    auto left = std::make_shared<std::vector<Row>>(std::vector<Row>{{I(2), T("a")}, {I(7), T("b")}, {I(11), T("c")}});
    const auto left_order = merge_order(*left, 0);
    const auto pairs = [&] {
        const SharedRows right = loaded_rows_in_place(db, "r");
        auto through = merge_order_through_index(db, "r", "k", *right, *left, left_order, 0);
        // EXPECT, not ASSERT, because the lambda returns a value and a fatal assertion returns
        // void. If the index declines, the join gets an empty order and the comparison below fails
        // as well.
        EXPECT_TRUE(through.has_value());
        MergeJoin expected(left, left_order, right, merge_order(*right, 0), 0, 0);
        MergeJoin got(left, left_order, right, through ? std::move(*through) : std::vector<std::uint64_t>{}, 0, 0);
        const Texts want = drain(expected);
        EXPECT_EQ(drain(got), want);
        return want;
    };
    const Texts before = pairs();
    ASSERT_TRUE(run.begin());
    // All 20 rows of key 2 move to key 11, v17 leaves key 7, and one new row joins each of keys 2
    // and 7. The pairs become 1 + 20 + 20 = 41.
    ASSERT_TRUE(run.update("r", [](const Row& row) { return row[0] == I(2); }, [](Row& row) { row[0] = I(11); }));
    ASSERT_TRUE(run.erase("r", [](const Row& row) { return row[0] == I(7) && row[1] == T("v17"); }));
    ASSERT_TRUE(run.insert("r", {{I(2), T("new")}, {I(7), T("new7")}}));
    const Texts during = pairs();
    EXPECT_NE(during, before);
    ASSERT_TRUE(run.rollback());
    EXPECT_EQ(pairs(), before);
}

TEST(JoinRows, SortByKeyIsStableWithNullsFirst) {
    auto sorted = sort_rows_by_key({{I(2), T("a")}, {N(), T("b")}, {I(1), T("c")}, {I(2), T("d")}}, 0);
    Texts out;
    for (const auto& r : sorted) out.push_back(row_text(r));
    EXPECT_EQ(out, (Texts{"NULL|b", "1|c", "2|a", "2|d"}));
    // One Null among the key values makes the whole key absent, since it cannot match.
    EXPECT_EQ(join_key_values({I(1), N()}, {0, 1}), std::nullopt);
    EXPECT_EQ(row_text(null_row(2)), "NULL|NULL");
}

// ---------------------------------------------------------------------------
// Key tables, merge order and left rows read in place

TEST(JoinKeyTable, ChainsAgreeWithValueCmpOnRandomKeysOfEveryKind) {
    // Keys drawn from a pool where Int 1 and Float 1.0, Text and Uuid of the same bytes, and
    // Text and Date of the same bytes all stand side by side, with Nulls and many duplicates.
    const std::vector<Value> pool = {I(1),      F(1.0),   I(-1),  I(0),   F(-0.0), F(0.0),  T("x"),  U("x"),
                                     D("x"),    T(""),    N(),    I(7),   T("7"),  I(INT64_MIN), I(INT64_MAX)};
    // "width 0": a lone key column of Ints and Nulls, which the table answers for an Int probe by
    // hash alone, probed by every kind of the pool too; enough rows for a table past the cache.
    std::mt19937 rng(29);
    // Width 0 marks the lone Int column and is not a count of keys; 1 and 2 are the number of key
    // columns drawn from the pool.
    for (const auto& [width, build_rows] : {std::pair{1u, 600u}, std::pair{2u, 600u}, std::pair{0u, 20'000u}}) {
        std::vector<Row> rows(build_rows);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto n = static_cast<std::int64_t>(i);
            rows[i] = width == 0 ? Row{n % 7 == 0 ? N() : I(n * 3), I(n)}
                                 : Row{pool[rng() % pool.size()], pool[rng() % pool.size()]};
        }
        // A single pool key sits in column 1, so a table that read column 0 regardless would give
        // other rows.
        std::vector<std::uint64_t> keys = width == 0   ? std::vector<std::uint64_t>{0}
                                          : width == 1 ? std::vector<std::uint64_t>{1}
                                                       : std::vector<std::uint64_t>{1, 0};
        JoinKeyTable table;
        table.build(rows, keys);
        // Each probe is checked against all rows one by one, so the 20,000-row table gets just its
        // first 50 rows as probes, plus the 20 values added below.
        std::vector<Row> probes = width == 0 ? std::vector<Row>(rows.begin(), rows.begin() + 50) : rows;
        for (const Value& v : pool) probes.push_back({v, v});
        // In the lone Int column, 3 and 6 are the keys of rows 1 and 2, whereas 21 would belong to
        // row 7, whose key is Null. The Floats 3.0 and 6.0 equal no Int under cmp.
        for (const Value& v : {I(3), F(3.0), I(21), I(6), F(6.0)}) probes.push_back({v, I(0)});
        Texts joined;
        for (const Row& probe : probes) {
            std::vector<std::uint64_t> expected;
            for (std::uint64_t i = 0; i < rows.size(); ++i) {
                bool match = true;
                // A Null in either row rules the pair out before cmp is asked, so Null keys do not
                // match each other.
                for (auto k : keys) match = match && !probe[k].is_null() && !rows[i][k].is_null() && probe[k].cmp(rows[i][k]) == 0;
                if (match) expected.push_back(i);
            }
            std::vector<std::uint64_t> got;
            // The positions are compared as they come, without a sort: the chain must run in row
            // order, so that a join lists the matches of a left row in right order.
            for (auto p = table.first(probe, keys); p != JoinKeyTable::kNone; p = table.next(p)) got.push_back(p);
            ASSERT_EQ(got, expected) << debug_list(probe) << " width " << width;
            for (auto i : expected) joined.push_back(row_text(Row{probe[0], probe[1], rows[i][0], rows[i][1]}));
        }
        if (width == 0) {
            // Probing from rows read in place prefetches the slots of the rows ahead.
            auto right = shared(rows);
            IndexNestedLoopJoin j(JoinLeft(shared(probes), nullptr), build_key_index(*right, 0), right, 0,
                                  JoinKind::Inner, 2);
            EXPECT_EQ(drain(j), joined);
        }
    }
}

TEST(JoinRows, MergeOrderIsTheStableSqlOrderWithoutNullKeys) {
    struct Case {
        const char* name;
        std::vector<Value> keys;
    };
    const Case cases[] = {
        {"ints", {I(5), I(-3), N(), I(5), I(INT64_MAX), I(INT64_MIN), I(0), I(-3), I(1 << 23), I(5)}},
        {"texts", {T("b"), T("\xc3\xa9"), N(), T("a"), T("ab"), T(""), T("b"), T("\x7f")}},
        {"ints and floats", {I(2), F(1.5), I(1), F(1.0), F(-0.0), I(0), F(0.0), I(1)}},
        {"texts and uuids", {U("b"), T("b"), T("a"), U("a"), N()}},
        {"all null", {N(), N()}},
        {"none", {}},
    };
    for (const auto& c : cases) {
        std::vector<Row> rows;
        // Column 0 records the row's position, which lets the filter below pick rows by number;
        // the key is in column 1.
        for (std::size_t i = 0; i < c.keys.size(); ++i) rows.push_back({I(static_cast<std::int64_t>(i)), c.keys[i]});
        std::vector<std::uint64_t> expected(rows.size());
        for (std::uint64_t i = 0; i < expected.size(); ++i) expected[i] = i;
        // sql_compare ties Int 1 with Float 1.0, so in the mixed case rows with equal numbers stay
        // in row order whatever their kind.
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::uint64_t a, std::uint64_t b) { return sql_compare(rows[a][1], rows[b][1]) < 0; });
        EXPECT_EQ(sorted_positions_by_key(rows, 1), expected) << c.name;
        // The full order keeps Null keys, in front; merge_order leaves them out, so they are
        // removed from the expected order too.
        std::erase_if(expected, [&](std::uint64_t p) { return rows[p][1].is_null(); });
        EXPECT_EQ(merge_order(rows, 1), expected) << c.name;
        // A WHERE pushed down to the rows drops those it rejects: here all but the first three.
        auto first_three = std::make_unique<CompiledPredicate>(
            CompiledPredicate::Compare{CompareOp::LtEq, 0, CompiledOperand{CompiledOperand::Literal{I(2)}}});
        // The filter keeps rows whose column 0 is at most 2, and the expected order is cut the
        // same way. For the ints, 1, 0 remains: -3 before 5, with the Null at 2 already gone.
        std::erase_if(expected, [](std::uint64_t p) { return p > 2; });
        EXPECT_EQ(merge_order(rows, 1, first_three.get()), expected) << c.name;
    }
}

TEST(JoinLeftInPlace, SharedRowsAreCopiedNeverMovedAndThePushedWhereHolds) {
    // FROM rows read in place under a pushed WHERE (x <> 'skip'): every operator must copy them
    // into its output, whatever it does with rows it owns, and leave the shared vector as it was.
    const std::vector<Row> from = {{I(1), T("p")}, {I(2), T("skip")}, {I(3), T("q")}, {N(), T("r")}, {I(1), T("s")}};
    auto rows = shared(from);
    // Each operator takes over its JoinLeft with the predicate in it, so a new one is made per
    // join, all over the same shared rows.
    auto left = [&] {
        return JoinLeft(rows, std::make_unique<CompiledPredicate>(CompiledPredicate::Compare{
                                  CompareOp::NotEq, 1, CompiledOperand{CompiledOperand::Literal{T("skip")}}}));
    };
    // Key 2 belongs to the skipped left row, so a filter that was ignored would show as
    // 2|skip|2|B2.
    auto right = shared({{I(1), T("B1")}, {I(1), T("B1b")}, {I(2), T("B2")}});
    const Texts inner = {"1|p|1|B1", "1|p|1|B1b", "1|s|1|B1", "1|s|1|B1b"};
    const Texts outer = {"1|p|1|B1", "1|p|1|B1b", "3|q|NULL|NULL", "NULL|r|NULL|NULL", "1|s|1|B1", "1|s|1|B1b"};

    EXPECT_EQ(drain(*HashJoin::default_arrangement(left(), right, {0}, {0}, JoinKind::Inner, 2, 2)), inner);
    EXPECT_EQ(drain(*HashJoin::default_arrangement(left(), right, {0}, {0}, JoinKind::Left, 2, 2)), outer);
    EXPECT_EQ(drain(*HashJoin::right_arrangement(left(), right, {0}, {0}, 2, 2)),
              (Texts{"1|p|1|B1", "1|s|1|B1", "1|p|1|B1b", "1|s|1|B1b", "NULL|NULL|2|B2"}));
    IndexNestedLoopJoin index(left(), build_key_index(*right, 0), right, 0, JoinKind::Left, 2);
    EXPECT_EQ(drain(index), outer);
    NestedLoopJoin nested(left(), right, eq_positions(0, 2), JoinKind::Left, 2, 2);
    EXPECT_EQ(drain(nested), outer);
    // The JoinLeft owns the predicate, so it has to live while merge_order uses it. The merge join
    // takes no filter of its own and relies on an order that is already filtered.
    const JoinLeft keep = left();
    MergeJoin merge(rows, merge_order(*rows, 0, keep.filter()), right, merge_order(*right, 0), 0, 0);
    EXPECT_EQ(drain(merge), inner);
    EXPECT_EQ(*rows, from);
}

TEST(JoinProjection, EveryJoinHandsOutWhatAProjectOverItWould) {
    // A join given the projection builds only the selected values; it must give what a Project
    // over its whole joined rows gives: repeated positions (an owned left row's value moved out
    // once, copied for the rest), padded halves on either side, several matches per row,
    // Int 1 beside Float 1.0, Null keys, left rows read in place and left rows owned.
    const std::vector<Row> lrows = {{I(1), T("p")}, {I(2), T("q")}, {N(), T("r")}, {I(1), T("s")}, {F(1.0), T("f")}};
    const std::vector<Row> rrows = {{I(1), T("B1")}, {I(1), T("B1b")}, {I(3), T("B3")}, {F(1.0), T("Bf")}, {N(), T("Bn")}};
    auto lshared = shared(lrows);
    auto right = shared(rrows);
    auto in_place = [&] { return JoinLeft(lshared, nullptr); };
    auto owned = [&] { return JoinLeft(left_of(lrows)); };
    struct Case {
        const char* name;
        // A factory, since draining uses an operator up and each projection needs two: one under
        // Project and one that projects by itself.
        std::function<OperatorPtr()> make;
    };
    const Case cases[] = {
        {"nested left", [&] { return OperatorPtr(std::make_unique<NestedLoopJoin>(owned(), right, eq_positions(0, 2), JoinKind::Left, 2, 2)); }},
        {"nested right", [&] { return OperatorPtr(std::make_unique<NestedLoopJoin>(in_place(), right, eq_positions(0, 2), JoinKind::Right, 2, 2)); }},
        {"hash left in place", [&] { return OperatorPtr(HashJoin::default_arrangement(in_place(), right, {0}, {0}, JoinKind::Left, 2, 2)); }},
        {"hash left owned", [&] { return OperatorPtr(HashJoin::default_arrangement(owned(), right, {0}, {0}, JoinKind::Left, 2, 2)); }},
        {"hash inner owned", [&] { return OperatorPtr(HashJoin::default_arrangement(owned(), right, {0}, {0}, JoinKind::Inner, 2, 2)); }},
        {"hash right", [&] { return OperatorPtr(HashJoin::right_arrangement(owned(), right, {0}, {0}, 2, 2)); }},
        {"hash swapped", [&] { return OperatorPtr(HashJoin::swapped_arrangement(lshared, right, {0}, {0}, 2, 2)); }},
        {"index left in place", [&] { return OperatorPtr(std::make_unique<IndexNestedLoopJoin>(in_place(), build_key_index(*right, 0), right, 0, JoinKind::Left, 2)); }},
        {"index left owned", [&] { return OperatorPtr(std::make_unique<IndexNestedLoopJoin>(owned(), build_key_index(*right, 0), right, 0, JoinKind::Left, 2)); }},
        {"merge", [&] { return OperatorPtr(std::make_unique<MergeJoin>(lshared, merge_order(*lshared, 0), right, merge_order(*right, 0), 0, 0)); }},
    };
    // Positions count through the joined row. From 1|p|1|B1, the list {1, 1, 3, 1} gives p|p|B1|p.
    // The list {3} takes nothing from the left half, so a left row without a match gives just
    // NULL.
    const std::vector<std::vector<std::uint64_t>> projections = {
        {1, 3}, {3, 1}, {1, 1, 3, 1}, {0, 1, 2, 3}, {2, 0}, {3}, {0, 1, 2, 3, 0}, {1, 0, 3, 2}};
    for (const Case& c : cases) {
        for (const auto& positions : projections) {
            Project whole(c.make(), positions);
            const Texts expected = drain(whole);
            OperatorPtr join = c.make();
            ASSERT_TRUE(join->take_projection(positions));
            EXPECT_EQ(drain(*join), expected) << c.name << " " << ::testing::PrintToString(positions);
        }
    }
    EXPECT_EQ(*lshared, lrows);
}

TEST(JoinRowsAtLeast, NeverPromisesARowThatDoesNotCome) {
    // The collected result is reserved from `rows_at_least`: a promise above the rows still to
    // come would reserve memory for rows that never exist (a filtered or unmatched left row under
    // Inner, a queue already handed out). Checked before every pull, over duplicates, Null keys,
    // a pushed WHERE, an owned left input and a join over a join.
    const std::vector<Row> lrows = {{I(1), T("p")}, {I(2), T("skip")}, {N(), T("r")}, {I(1), T("s")}, {I(4), T("u")}};
    auto lshared = shared(lrows);
    auto right = shared({{I(1), T("B1")}, {I(1), T("B1b")}, {I(3), T("B3")}, {N(), T("Bn")}});
    auto in_place = [&] { return JoinLeft(lshared, nullptr); };
    auto filtered = [&] {
        return JoinLeft(lshared, std::make_unique<CompiledPredicate>(CompiledPredicate::Compare{
                                     CompareOp::NotEq, 1, CompiledOperand{CompiledOperand::Literal{T("skip")}}}));
    };
    auto index = [&](JoinLeft left, JoinKind kind) {
        return OperatorPtr(std::make_unique<IndexNestedLoopJoin>(std::move(left), build_key_index(*right, 0), right, 0, kind, 2));
    };
    struct Case {
        const char* name;
        std::function<OperatorPtr()> make;
        std::uint64_t promised_at_start;
    };
    // Under Left a shared, unfiltered input promises one output row per left row, here 5 of the 7
    // that come. A filter or Inner may drop rows, and the owned input gives no count, so these
    // promise 0. The right arrangement promises its 4 right rows even over a filtered left side,
    // and Limit lowers 5 to 3.
    const Case cases[] = {
        {"index left in place", [&] { return index(in_place(), JoinKind::Left); }, 5},
        {"index inner in place", [&] { return index(in_place(), JoinKind::Inner); }, 0},
        {"index left filtered", [&] { return index(filtered(), JoinKind::Left); }, 0},
        {"index left owned", [&] { return index(JoinLeft(left_of(lrows)), JoinKind::Left); }, 0},
        {"hash left in place", [&] { return OperatorPtr(HashJoin::default_arrangement(in_place(), right, {0}, {0}, JoinKind::Left, 2, 2)); }, 5},
        {"hash inner in place", [&] { return OperatorPtr(HashJoin::default_arrangement(in_place(), right, {0}, {0}, JoinKind::Inner, 2, 2)); }, 0},
        {"hash right", [&] { return OperatorPtr(HashJoin::right_arrangement(filtered(), right, {0}, {0}, 2, 2)); }, 4},
        {"hash swapped", [&] { return OperatorPtr(HashJoin::swapped_arrangement(lshared, right, {0}, {0}, 2, 2)); }, 0},
        {"left over left", [&] { return OperatorPtr(HashJoin::default_arrangement(JoinLeft(index(in_place(), JoinKind::Left)), right, {0}, {0}, JoinKind::Left, 4, 2)); }, 5},
        {"left over inner", [&] { return OperatorPtr(HashJoin::default_arrangement(JoinLeft(index(in_place(), JoinKind::Inner)), right, {0}, {0}, JoinKind::Left, 4, 2)); }, 0},
        {"limit over left", [&] { return OperatorPtr(std::make_unique<Limit>(index(in_place(), JoinKind::Left), 3)); }, 3},
        {"project over scan", [&] { return OperatorPtr(std::make_unique<Project>(std::make_unique<SharedRowsScan>(lshared), std::vector<std::uint64_t>{1})); }, 5},
    };
    for (const Case& c : cases) {
        // The true count comes from a separate run of the same join; the loop then checks the
        // promise against what is left before each pull, the first and last included.
        const std::size_t total = drain(*c.make()).size();
        OperatorPtr op = c.make();
        EXPECT_EQ(op->rows_at_least(), c.promised_at_start) << c.name;
        for (std::size_t handed = 0;; ++handed) {
            EXPECT_LE(op->rows_at_least(), total - handed) << c.name << " after " << handed << " rows";
            auto r = op->next();
            ASSERT_TRUE(r.has_value()) << c.name;
            if (!*r) break;
        }
        // After the end nothing is left to promise, so a count that was not brought down shows
        // here.
        EXPECT_EQ(op->rows_at_least(), 0u) << c.name;
    }
    EXPECT_EQ(*lshared, lrows);
}

// ---------------------------------------------------------------------------
// Planning helpers, over conditions compiled from SQL

class JoinPlanning : public ::testing::Test {
protected:
    void SetUp() override {
        testing::make_table(db, "a", {testing::int_col("x"), testing::int_col("w"), testing::int_col("z")}, {});
        testing::make_table(db, "b", {testing::int_col("y"), testing::int_col("z"), testing::int_col("w")}, {});
        // The last field is where the table's columns start in the joined row: a has three
        // columns, so b.y is position 3. The names w and z stand in both tables, in different
        // places, so a lookup in the wrong table gives another position.
        scopes = {TableScope{"a", *table_columns(db, "a"), std::nullopt, 0},
                  TableScope{"b", *table_columns(db, "b"), std::nullopt, 3}};
    }
    Expr where_of(const std::string& cond) {
        auto stmt = parse("SELECT * FROM a WHERE " + cond);
        EXPECT_TRUE(stmt.has_value());
        return *stmt->get_if<Statement::Select>()->query.where;
    }
    Database db = Database::new_();
    ScopeList scopes;
};

TEST_F(JoinPlanning, EquiJoinKeysOnlyForConjunctionsLinkingBothSides) {
    using Keys = std::optional<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>>;
    struct Case {
        const char* on;
        Keys keys;
    };
    // Right keys count from the start of the right row: b.z is position 4 in the joined row and
    // becomes 4 - 3 = 1. Either side of an equality may come first. A conjunct that is no link,
    // like IS NULL, gives no keys for the whole condition, since the keys alone would lose it.
    const Case cases[] = {
        {"a.x = b.y AND b.z = a.w", Keys{{{0, 1}, {0, 1}}}},
        {"b.y = a.x", Keys{{{0}, {0}}}},
        {"a.x = a.w", std::nullopt},
        {"a.x = b.y OR a.z = b.w", std::nullopt},
        {"a.x > b.y", std::nullopt},
        {"a.x = 5", std::nullopt},
        {"NOT a.x = b.y", std::nullopt},
        {"a.x = b.y AND a.x IS NULL", std::nullopt},
    };
    for (const auto& c : cases) {
        auto pred = compile_predicate(where_of(c.on), scopes);
        ASSERT_TRUE(pred.has_value()) << c.on;
        EXPECT_EQ(equi_join_keys(**pred, 3), c.keys) << c.on;
    }
}

TEST_F(JoinPlanning, PushdownOnlyForFromColumnsWithoutRightJoinsOrSubqueries) {
    std::vector<JoinClause> inner(1), right(1);
    right[0].kind = JoinKind::Right;
    struct Case {
        const char* where;
        const std::vector<JoinClause>* joins;
        bool pushed;
    };
    // With a RIGHT join, a left row removed early would leave its right partner padded instead of
    // joined, which can change the result. Conditions with a subquery are not pushed even where
    // a.x is the only outer column they name.
    const Case cases[] = {
        {"a.x = 1 AND a.w IS NULL", &inner, true},
        {"a.x = b.y", &inner, false},
        {"b.y = 1", &inner, false},
        {"a.x = 1", &right, false},
        {"EXISTS (SELECT * FROM b)", &inner, false},
        {"a.x IN (SELECT y FROM b)", &inner, false},
        {"a.x = (SELECT y FROM b)", &inner, false},
    };
    for (const auto& c : cases) {
        auto r = can_push_down_filter(where_of(c.where), scopes, 3, *c.joins);
        ASSERT_TRUE(r.has_value()) << c.where;
        EXPECT_EQ(*r, c.pushed) << c.where;
    }
    // A name that no scope has is an error, not just a filter that stays put, unless the last
    // argument marks the query as correlated.
    auto unknown = can_push_down_filter(where_of("t.x = 1"), scopes, 3, inner);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "table or alias 't' not found");
    // A correlated query's WHERE may name the outer row: it stays for row-by-row evaluation.
    EXPECT_EQ(can_push_down_filter(where_of("t.x = 1"), scopes, 3, inner, true), Result<bool>(false));
}

}  // namespace
}  // namespace quorlix
