/*
 * Checks that a WHERE or ON condition compiled by compile_predicate keeps the right rows under
 * SQL's three-valued logic, and that compiling and evaluating need little stack and, for
 * evaluation, no heap. Conditions are mostly parsed from SQL text, compiled against a ScopeList
 * that gives each column its row position, then evaluated row by row with eval_compiled_predicate,
 * which answers a plain yes or no. Expected rows are written out where they are short; for random
 * and deeply nested conditions DynamicPredicate serves as the reference. Chains too long for
 * per-term recursion run on a thread with a small stack.
 */
#include "query/predicate.h"

#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parser/parser.h"
#include "query/subquery.h"
#include "support/count_allocations.h"
#include "support/statements.h"
#include "support/values.h"

namespace quorlix {
namespace {

using namespace testing;

Column column(std::string name, DataType::Kind kind) {
    Column c;
    c.name = std::move(name);
    c.data_type = DataType::of(kind);
    return c;
}

SelectQuery parse_select(const std::string& sql) {
    auto st = parse(sql);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().display());
    return std::get<Statement::Select>(std::move(st->node)).query;
}

ScopeList one_table(std::string name, std::vector<Column> columns) {
    // The last field is the row position of the table's first column, 0 for a single table.
    return ScopeList{TableScope{std::move(name), std::move(columns), std::nullopt, 0}};
}

// The rows of `rows` for which the WHERE of "SELECT * FROM t WHERE {where}" holds.
std::vector<Row> filter(const ScopeList& scopes, const std::string& where, const std::vector<Row>& rows) {
    // The table name here only completes the statement; columns are looked up in `scopes`,
    // whatever the table there is called.
    SelectQuery q = parse_select("SELECT * FROM t WHERE " + where);
    auto pred = compile_predicate(*q.where, scopes);
    EXPECT_TRUE(pred) << where << ": " << (pred ? "" : pred.error().display());
    std::vector<Row> kept;
    // The failure is already recorded above, so a case that expects no rows does not pass by
    // accident when its condition fails to compile.
    if (!pred) return kept;
    for (const Row& r : rows) {
        if (eval_compiled_predicate(**pred, r)) kept.push_back(r);
    }
    return kept;
}

TEST(CompiledPredicate, ThreeValuedTruthTableOverNulls) {
    const ScopeList t = one_table("t", {column("x", DataType::Kind::Int)});
    // For x = 5 these rows give true, unknown and false, one of each truth value.
    const std::vector<Row> rows = {{I(5)}, {Value()}, {I(7)}};
    struct Case {
        const char* where;
        std::vector<Row> kept;
    };
    // A comparison with NULL is unknown, and NOT keeps it unknown: NOT (x = 5) and x <> 5 agree.
    const Case cases[] = {
        {"NOT (x = 5)", {{I(7)}}},
        {"x <> 5", {{I(7)}}},
        {"NOT (x <> 5)", {{I(5)}}},
        {"NOT (x < 6)", {{I(7)}}},
        {"NOT (x = NULL)", {}},
        {"x = NULL", {}},
        {"x <> NULL", {}},
        {"x IS NULL", {{Value()}}},
        {"NOT x IS NULL", {{I(5)}, {I(7)}}},
        {"x IS NOT NULL", {{I(5)}, {I(7)}}},
        {"x >= 5 AND x <= 5", {{I(5)}}},
        {"x < 6 OR x > 6", {{I(5)}, {I(7)}}},
        {"NOT (x < 6 OR x > 6)", {}},
        {"NOT (NOT (x = 7))", {{I(7)}}},
        {"NOT (NOT (NOT (x = 7)))", {{I(5)}}},
        // true OR unknown is true; false AND unknown is false, so its NOT is true.
        {"x = 5 OR x IS NULL", {{I(5)}, {Value()}}},
        {"x IS NULL OR x = 5", {{I(5)}, {Value()}}},
        {"NOT (x = 5 AND x IS NOT NULL)", {{Value()}, {I(7)}}},
        {"NOT (x IS NOT NULL AND x = 5)", {{Value()}, {I(7)}}},
        {"NOT (x = 5 OR x IS NULL)", {{I(7)}}},
        {"NOT (x <> 5 AND x IS NULL)", {{I(5)}, {I(7)}}},
        {"NOT (NOT (x = 5) OR x = 7)", {{I(5)}}},
        {"NOT (x = 5 AND x = 7) AND NOT (x = 5 OR x = 7)", {}},
        {"NOT (x = 5 AND x = 7) OR x IS NULL", {{I(5)}, {Value()}, {I(7)}}},
    };
    // Kept rows are compared in input order. Value equality in C++ treats two NULLs as equal,
    // unlike = in SQL, which is why {Value()} can stand as an expected row.
    for (const Case& c : cases) EXPECT_EQ(filter(t, c.where, rows), c.kept) << c.where;
}

TEST(CompiledPredicate, DeMorganPairsKeepTheSameRowsOverNulls) {
    const ScopeList t = one_table("t", {column("a", DataType::Kind::Int), column("b", DataType::Kind::Int)});
    std::vector<Row> rows;
    // Three values for each column give nine rows, covering each pairing of a match, a mismatch
    // and a NULL.
    for (const Value& a : {I(1), I(2), Value()})
        for (const Value& b : {I(1), I(2), Value()}) rows.push_back({a, b});
    const std::pair<const char*, const char*> pairs[] = {
        {"NOT (a = 1 AND b = 2)", "NOT a = 1 OR NOT b = 2"},
        {"NOT (a = 1 AND b = 2)", "a <> 1 OR b <> 2"},
        {"NOT (a = 1 OR b = 2)", "NOT a = 1 AND NOT b = 2"},
        {"NOT (a = 1 OR b = 2)", "a <> 1 AND b <> 2"},
        {"NOT (NOT a = 1 AND NOT b = 2)", "a = 1 OR b = 2"},
        {"NOT (a < b OR a > b)", "a >= b AND a <= b"},
    };
    // Comparing the two sides alone would miss an error they share, so the checks after the loop
    // fix a few results outright.
    for (const auto& [left, right] : pairs) EXPECT_EQ(filter(t, left, rows), filter(t, right, rows)) << left;
    // (1, NULL): a = 1 AND b = 2 is unknown, so its NOT keeps nothing.
    EXPECT_EQ(filter(t, "NOT (a = 1 AND b = 2)", {{I(1), Value()}}).size(), 0u);
    // Here a = 1 is true, and true OR unknown is true, so the row stays.
    EXPECT_EQ(filter(t, "a = 1 OR b = 2", {{I(1), Value()}}).size(), 1u);
    // Int 3 equals Float 3.0 across kinds, while NULL = NULL is unknown and drops the last row.
    EXPECT_EQ(filter(t, "a = b", {{I(3), I(3)}, {I(3), F(3.0)}, {I(3), I(4)}, {Value(), Value()}}),
              (std::vector<Row>{{I(3), I(3)}, {I(3), F(3.0)}}));
}

// The dynamic evaluator is the plain post-order reading of Kleene's tables; the compiled one
// carries what lies above a node as numbers. Random conditions over NULL-holding rows must keep
// the same rows under both.
TEST(CompiledPredicate, KeepsTheRowsTheDynamicEvaluatorKeepsOnRandomConditions) {
    const ScopeList t = one_table("t", {column("a", DataType::Kind::Int), column("b", DataType::Kind::Int)});
    std::vector<Row> rows;
    for (const Value& a : {I(1), I(2), Value()})
        for (const Value& b : {I(1), I(2), Value()}) rows.push_back({a, b});
    Database db = Database::new_();
    // The seed is fixed, so a failing condition comes up again when the same build is rerun.
    // Another compiler may build other conditions, since the picks within one + expression have no
    // set order.
    std::mt19937_64 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
    const char* operands[] = {"a", "b", "1", "2", "NULL"};
    // Held in a std::function so that the lambda can call itself through the captured reference.
    std::function<std::string(int)> condition = [&](int depth) -> std::string {
        // With depth left, ten outcomes are possible: 0-3 a comparison, 4 a NULL test, 5-6 a NOT,
        // 7-8 an AND and 9 an OR. At depth 0 only 0-5 remain, so no further AND or OR is opened.
        const int k = pick(depth > 0 ? 10 : 6);
        if (k < 4) return std::string(pick(2) ? "a " : "b ") + ops[pick(6)] + " " + operands[pick(5)];
        if (k == 4) return std::string(pick(2) ? "a" : "b") + (pick(2) ? " IS NULL" : " IS NOT NULL");
        // Outcome 5 keeps the depth and 6 lowers it. NOTs can therefore pile up even at depth 0,
        // where each adds another with a chance of one in six, so the text still comes to an end.
        if (k == 5 || k == 6) return "NOT (" + condition(depth - (k == 5 ? 0 : 1)) + ")";
        return "(" + condition(depth - 1) + (k < 9 ? " AND " : " OR ") + condition(depth - 1) + ")";
    };
    for (int i = 0; i < 400; ++i) {
        const std::string where = condition(4);
        SelectQuery q = parse_select("SELECT * FROM t WHERE " + where);
        auto pred = compile_predicate(*q.where, t);
        ASSERT_TRUE(pred) << where;
        DynamicPredicate dynamic(db, t, *q.where);
        for (const Row& r : rows) {
            auto truth = dynamic.eval({}, r);
            ASSERT_TRUE(truth) << where;
            // The dynamic evaluator can also answer unknown; comparing with true counts that as
            // not kept, which is what the compiled one reports for it.
            EXPECT_EQ(eval_compiled_predicate(**pred, r), *truth == true) << where << " on " << ::testing::PrintToString(r);
        }
    }
}

TEST(CompiledPredicate, ComparesAcrossKindsWithSqlCompareAndNoCoercion) {
    const ScopeList t = one_table("t", {column("f", DataType::Kind::Float), column("s", DataType::Kind::Text)});
    // The last row's cells do not have their columns' declared kinds, which shows that a
    // comparison goes by the kind of the value and not by the column type.
    const std::vector<Row> rows = {{F(1.0), T("abc")}, {F(2.5), T("9")}, {Value(), Value()}, {I(2), B(true)}};
    EXPECT_EQ(filter(t, "f = 1", rows), (std::vector<Row>{rows[0]}));
    // 1.0, 2.5 and Int 2 are all below 2.6, and the NULL row is unknown.
    EXPECT_EQ(filter(t, "f < 2.6", rows), (std::vector<Row>{rows[0], rows[1], rows[3]}));
    EXPECT_EQ(filter(t, "f > 2", rows), (std::vector<Row>{rows[1]}));
    // Text sorts above every number, and Bool below them.
    EXPECT_EQ(filter(t, "s > 5", rows), (std::vector<Row>{rows[0], rows[1]}));
    EXPECT_EQ(filter(t, "s < 5", rows), (std::vector<Row>{rows[3]}));
    // '9' sorts before 'abc' as text, so only the first row is left.
    EXPECT_EQ(filter(t, "s >= 'abc'", rows), (std::vector<Row>{rows[0]}));
}

TEST(CompiledPredicate, RefusalsAndUnknownColumnsInLeftToRightOrder) {
    const ScopeList k = one_table("k", {column("a", DataType::Kind::Int), column("n", DataType::Kind::Int)});
    struct Case {
        const char* where;
        const char* error;
    };
    // Compilation stops at the first problem it meets, reading left to right and the left operand
    // before the right. With EXISTS ahead of nosuch the subquery is refused, and with nosuch ahead
    // of EXISTS the column is reported. The two subquery messages differ: one for a scalar
    // subquery in a comparison, one for IN and EXISTS.
    const Case cases[] = {
        {"nosuch = (SELECT a FROM k)", "Execution error: column 'nosuch' not found"},
        {"a = (SELECT a FROM k)", "Execution error: scalar subqueries in comparisons use dynamic evaluation"},
        {"a IN (SELECT a FROM k)", "Execution error: subquery predicates must use dynamic evaluation"},
        {"NOT EXISTS (SELECT a FROM k)", "Execution error: subquery predicates must use dynamic evaluation"},
        {"a = 1 AND (n = 2 OR a NOT IN (SELECT a FROM k))",
         "Execution error: subquery predicates must use dynamic evaluation"},
        {"nosuch = 1 OR EXISTS (SELECT a FROM k)", "Execution error: column 'nosuch' not found"},
        {"a = 1 OR EXISTS (SELECT a FROM k) OR nosuch = 2",
         "Execution error: subquery predicates must use dynamic evaluation"},
        {"a = other", "Execution error: column 'other' not found"},
        {"k.zz IS NULL", "Execution error: column 'zz' not found in table 'k'"},
    };
    for (const Case& c : cases) {
        SelectQuery q = parse_select(std::string("SELECT * FROM k WHERE ") + c.where);
        auto pred = compile_predicate(*q.where, k);
        ASSERT_FALSE(pred) << c.where;
        EXPECT_EQ(pred.error().display(), c.error) << c.where;
    }
}

TEST(ExprHasSubquery, FindsSubqueriesAnywhereInTheCondition) {
    struct Case {
        const char* where;
        bool has;
    };
    // No scopes are passed, so the answer depends on the shape of the condition alone and columns
    // such as b and c need not exist anywhere.
    const Case cases[] = {
        {"a = 1", false},
        {"a = b AND b IS NULL OR NOT c IS NOT NULL", false},
        {"a = (SELECT a FROM k)", true},
        {"a = 1 OR b = 2 AND NOT (c IN (SELECT a FROM k))", true},
        {"EXISTS (SELECT a FROM k) AND a = 1", true},
        {"a = 1 AND NOT (NOT EXISTS (SELECT a FROM k))", true},
    };
    for (const Case& c : cases) {
        SelectQuery q = parse_select(std::string("SELECT * FROM k WHERE ") + c.where);
        EXPECT_EQ(expr_has_subquery(*q.where), c.has) << c.where;
    }
}

TEST(CompiledPredicate, ChainsCompileRightDeepWithTermsInOrder) {
    // Join planning reads equi-join keys off the right spine of an AND chain.
    const ScopeList scopes = {TableScope{"a", {column("x", DataType::Kind::Int), column("z", DataType::Kind::Int)},
                                         std::nullopt, 0},
                              TableScope{"b", {column("y", DataType::Kind::Int), column("w", DataType::Kind::Int)},
                                         std::nullopt, 2}};
    SelectQuery q = parse_select("SELECT * FROM a JOIN b ON a.x = b.y AND a.z = b.w AND b.y = 3");
    auto pred = compile_predicate(q.joins[0].on, scopes);
    ASSERT_TRUE(pred);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
    const CompiledPredicate* node = pred->get();
    // Three terms make two And nodes, each with one comparison on its left and the rest of the
    // chain on its right. An And on the left would make std::get throw and fail the test.
    while (const auto* a = std::get_if<CompiledPredicate::And>(&node->node)) {
        const auto& c = std::get<CompiledPredicate::Compare>(a->left->node);
        keys.emplace_back(c.left, std::get<CompiledOperand::Position>(c.right.node).position);
        node = a->right.get();
    }
    EXPECT_EQ(keys, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {1, 3}}));
    // The walk ends on the last term, b.y = 3, whose right side is a literal and so gives no join
    // key.
    const auto& last = std::get<CompiledPredicate::Compare>(node->node);
    EXPECT_EQ(last.left, 2u);
    EXPECT_EQ(std::get<CompiledOperand::Literal>(last.right.node).value, I(3));
}

TEST(CompiledPredicate, EvaluationNeverAllocates) {
    const ScopeList t = one_table("t", {column("x", DataType::Kind::Int), column("s", DataType::Kind::Text)});
    SelectQuery q = parse_select(
        "SELECT * FROM t WHERE NOT (x = 5 AND s = 'a long text that does not fit in place') OR s > x OR x IS NULL");
    auto pred = compile_predicate(*q.where, t);
    ASSERT_TRUE(pred);
    // Each row passes through the NOT: the first because its text differs, the second because NULL
    // = 5 is unknown but the text test is false, the third because 4 is not 5. The long texts
    // exceed what fits in place, so a copy made during a comparison would allocate.
    const std::vector<Row> rows = {{I(5), T("a long text that does not fit in place, longer still")}, {Value(), T("b")},
                                   {I(4), Value()}};
    // Read after parsing, compiling and building the rows, all of which may allocate.
    const std::uint64_t before = allocation_count();
    int kept = 0;
    for (int i = 0; i < 1000; ++i) {
        for (const Row& r : rows) kept += eval_compiled_predicate(**pred, r) ? 1 : 0;
    }
    EXPECT_EQ(allocation_count(), before);
    // Three rows over 1000 rounds, which shows the evaluations did their work and were not cut
    // short.
    EXPECT_EQ(kept, 3000);
    Row copy = rows[0];  // the count does see allocations
    EXPECT_GT(allocation_count(), before);
}

// Runs `body` on a thread whose stack is 256 KiB.
void on_small_stack(const std::function<void()>& body) {
    // Plain pthreads are used because std::thread has no way to set a stack size.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the function pointer pthread_create expects, so the
    // body has to travel through the void* argument.
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // Only the address of `body` is passed, which holds because the join below waits for the
    // thread before this function returns. The const_cast just fits the void* parameter; the
    // thread casts back to const.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Builds v = value directly, so a test can choose the shape of the tree instead of taking the one
// the parser makes.
Expr compare_v(std::int64_t value) {
    return Expr(Expr::Compare{ColumnRef::unqualified("v"), CompareOp::Eq, Operand{Operand::Literal{I(value)}}});
}

TEST(CompiledPredicate, HundredThousandTermChainsFitASmallStack) {
    // 256 KiB spread over 100,000 levels is less than 3 bytes a level, so anything that recursed
    // once per term would overflow the stack.
    constexpr int kTerms = 100000;
    const ScopeList t = one_table("t", {column("v", DataType::Kind::Int)});
    // As the parser builds them: left-deep. The last term alone decides.
    Expr left_or = compare_v(0);
    for (int i = 1; i < kTerms; ++i) left_or = Expr::make_or(std::move(left_or), compare_v(i == kTerms - 1 ? 7 : 0));
    // Right-deep, with an AND of two terms as every OR term and a NOT on top (shorter: the
    // shape, not the length, is the point here).
    constexpr int kMixedTerms = 30000;
    Expr right_mixed = Expr::make_and(compare_v(9), compare_v(9));
    for (int i = 1; i < kMixedTerms; ++i) {
        // The terms end up testing 9 and each value from 1 to 29999. Under the NOT the condition
        // is false for those values and true for the first one past them, 30000.
        right_mixed = Expr::make_or(Expr::make_and(compare_v(i), compare_v(i)), std::move(right_mixed));
    }
    right_mixed = Expr::make_not(std::move(right_mixed));
    // A parsed chain, with an unknown column at its far end.
    std::string sql = "SELECT * FROM t WHERE v = 1";
    for (int i = 1; i < kTerms; ++i) sql += " AND v = 1";
    sql += " AND nosuch = 1";
    // Parsed here, on the normal stack; only checking, compiling and evaluating are held to the
    // small one.
    SelectQuery parsed = parse_select(sql);

    on_small_stack([&] {
        EXPECT_FALSE(expr_has_subquery(left_or));
        EXPECT_TRUE(validate_expr_columns(left_or, t));
        auto pred = compile_predicate(left_or, t);
        ASSERT_TRUE(pred);
        EXPECT_TRUE(eval_compiled_predicate(**pred, Row{I(7)}));
        EXPECT_FALSE(eval_compiled_predicate(**pred, Row{I(8)}));
        // Freed inside the thread on purpose of the check: destroying a chain this long must fit
        // the small stack as well.
        pred->reset();

        auto mixed = compile_predicate(right_mixed, t);
        ASSERT_TRUE(mixed);
        EXPECT_FALSE(eval_compiled_predicate(**mixed, Row{I(9)}));
        // The largest value tested sits in the outermost OR term, while 9 is also matched by the
        // innermost.
        EXPECT_FALSE(eval_compiled_predicate(**mixed, Row{I(kMixedTerms - 1)}));
        EXPECT_TRUE(eval_compiled_predicate(**mixed, Row{I(kMixedTerms)}));
        // Every term is unknown for a NULL v, and so is the NOT over them.
        EXPECT_FALSE(eval_compiled_predicate(**mixed, Row{Value()}));

        // The unknown column comes after 100,000 valid terms, so both calls have to walk the whole
        // chain to find it, and both must report it with the same text.
        auto checked = validate_expr_columns(*parsed.where, t);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(), "Execution error: column 'nosuch' not found");
        auto refused = compile_predicate(*parsed.where, t);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Execution error: column 'nosuch' not found");
    });
}

TEST(CompiledPredicate, DeepestParenthesesTheParserAcceptsFitASmallStack) {
    // Alternating AND and OR, one level of parentheses each: nothing flattens.
    const ScopeList t = one_table("t", {column("v", DataType::Kind::Int)});
    std::optional<SelectQuery> deepest;
    // Starts at the parser's limit and gives up eight levels at a time until a statement is
    // accepted, so the test follows the limit without knowing how many levels other constructs use
    // up.
    for (int levels = kMaxNesting; levels > 0 && !deepest; levels -= 8) {
        std::string where;
        for (int i = 0; i < levels; ++i) where += i % 2 == 0 ? "v = 1 AND NOT (" : "v = 2 OR (";
        where += "v = 3";
        where.append(static_cast<std::size_t>(levels), ')');
        auto st = parse("SELECT * FROM t WHERE " + where);
        if (st) deepest = std::get<Statement::Select>(std::move(st->node)).query;
    }
    ASSERT_TRUE(deepest);
    // The same depth on the left: every AND/OR term is the chain of the other kind before it,
    // so evaluation recurses once per level, with a NOT now and then.
    std::optional<SelectQuery> left_deep;
    for (int levels = kMaxNesting; levels > 0 && !left_deep; levels -= 8) {
        std::string where = "v = 1";
        for (int i = 0; i < levels; ++i) {
            where = "(" + where + (i % 2 == 0 ? " OR v = 2)" : " AND v <> 3)");
            // Every fifth level, starting with the fifth, gets a NOT in front of its parenthesis.
            if (i % 5 == 4) where = "NOT " + where;
        }
        auto st = parse("SELECT * FROM t WHERE " + where);
        if (st) left_deep = std::get<Statement::Select>(std::move(st->node)).query;
    }
    ASSERT_TRUE(left_deep);
    Database db = Database::new_();
    // Both statements were parsed outside, so the small stack has to carry only the work on the
    // finished trees.
    on_small_stack([&] {
        EXPECT_FALSE(expr_has_subquery(*deepest->where));
        EXPECT_TRUE(validate_expr_columns(*deepest->where, t));
        auto pred = compile_predicate(*deepest->where, t);
        ASSERT_TRUE(pred);
        // The outermost condition is v = 1 AND ..., so 2 and 3 give false at whatever depth was
        // accepted.
        EXPECT_FALSE(eval_compiled_predicate(**pred, Row{I(2)}));
        EXPECT_FALSE(eval_compiled_predicate(**pred, Row{I(3)}));

        auto left = compile_predicate(*left_deep->where, t);
        ASSERT_TRUE(left);
        DynamicPredicate dynamic(db, t, *left_deep->where);
        // What the left-deep condition yields depends on how many levels were accepted, so the
        // dynamic evaluator supplies the expected answer. The rows cover the three literals used
        // and NULL.
        for (const Row& r : {Row{I(1)}, Row{I(2)}, Row{I(3)}, Row{Value()}}) {
            auto truth = dynamic.eval({}, r);
            ASSERT_TRUE(truth);
            EXPECT_EQ(eval_compiled_predicate(**left, r), *truth == true) << ::testing::PrintToString(r);
        }
    });
}

}  // namespace
}  // namespace quorlix
