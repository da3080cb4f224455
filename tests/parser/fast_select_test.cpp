/*
 * Holds the fast SELECT reader to the full parser for one statement shape: a qualified column from
 * an INNER JOIN of two tables, joined on two qualified columns and filtered by one comparison with
 * an integer. Listed texts of that shape must give the parser's tree, and other shapes must come
 * back empty so that the parser can handle them. A generated run then compares the two readers on
 * random spellings of the shape.
 */
#include "parser/fast_select.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parser/parser.h"
#include "support/ast_text.h"

namespace quorlix {
namespace {

using testing::ast_text;

std::string fast_text(std::string_view sql) {
    // An empty optional becomes the fixed text "fall through", so one string comparison covers
    // both outcomes.
    auto st = try_fast_select(sql);
    return st ? ast_text(*st) : "fall through";
}

TEST(FastSelect, TakesTheOneJoinShapeAndBuildsTheParsersQuery) {
    const std::vector<std::string> taken = {
        "SELECT a.x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = -3;",
        "select a.x from a inner join b on a.id = b.aid where b.k=7",
        "\n SELECT\ta.x\rFROM a INNER  JOIN b ON a.id =b.aid WHERE b.k= 0 ; ",
        "SELECT u.name FROM users INNER JOIN orders ON u.id = o.uid WHERE o.n = 9223372036854775807",
    };
    for (const auto& sql : taken) {
        auto parsed = parse(sql);
        ASSERT_TRUE(parsed) << sql << ": " << parsed.error().message;
        EXPECT_EQ(fast_text(sql), ast_text(*parsed)) << sql;
    }
}

TEST(FastSelect, KeywordNamedTableIsTakenAsAName) {
    // The fast path takes a keyword where a name is expected, so select serves here as both the
    // table and its qualifier.
    auto st = try_fast_select("SELECT select.x FROM select INNER JOIN b ON select.id = b.id WHERE b.k = 1");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->get_if<Statement::Select>()->query.from.name, "select");
}

TEST(FastSelect, OtherShapesGoToTheParser) {
    // Most entries differ from the shape by one detail: a plain JOIN, a form feed as white space,
    // spaces around the dot, a second condition, a literal that is no int64.
    const std::vector<std::string> fall = {
        "SELECT a.x FROM a JOIN b ON a.id=b.aid WHERE b.k = -3;",
        "SELECT * FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = -3;",
        "SELECT a.x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = -3\f",
        "SELECT\fa.x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = -3",
        "SELECT a.x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = -3 AND b.j = 1",
        "SELECT a.x, a.y FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = 1",
        "SELECT x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = 1",
        "SELECT a.x FROM a t INNER JOIN b ON a.id=b.aid WHERE b.k = 1",
        "SELECT a.x FROM a INNER JOIN b ON a.id<b.aid WHERE b.k = 1",
        "SELECT a.x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = 'x'",
        "SELECT a.x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = 1.5",
        "SELECT a.x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = 9223372036854775808",
        "SELECT a.x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = ?",
        "SELECT a.x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = 1;;",
        "SELECT a.x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = 1 LIMIT 1",
        "SELECT a . x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = 1",
        "SELECT a.x FROM a INNER JOIN b ON a.id=b.aidWHERE b.k = 1",
        "SELECT a.x FROM a INNER JOIN b ON a.id=b.aid WHERE b.k = - 1",
        "SELECT a.x FROM a LEFT JOIN b ON a.id=b.aid WHERE b.k = 1",
        "SELECT a.x FROM a",
        "",
    };
    for (const auto& sql : fall) EXPECT_EQ(fast_text(sql), "fall through") << sql;
}

TEST(FastSelect, GeneratedTextsBuildTheParsersStatement) {
    const std::vector<std::string> spaces = {" ", "  ", "\t", "\n", "\r\n"};
    const std::vector<std::string> maybe = {"", " ", "\t"};
    const std::vector<std::string> names = {"a", "b", "_t", "Users", "x9"};
    // Has 9223372036854775808, 1.5 and ?, which the fast path declines, beside integers it takes.
    const std::vector<std::string> ints = {"0", "1", "-1", "-3", "42", "9223372036854775807", "-9223372036854775807",
                                           "9223372036854775808", "1.5", "?"};
    const std::vector<std::string> kw_case = {"upper", "lower", "mixed"};
    const std::vector<std::string> tails = {"", ";", " ;", " ; ", ";;", " x"};
    // The seed alone does not fix the texts: the picks below are operands of +, whose order of
    // evaluation is left to the compiler.
    std::mt19937 rng(99);
    auto pick = [&rng](const std::vector<std::string>& v) -> const std::string& {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
    };
    auto kw = [&](std::string upper) {
        const std::string& mode = pick(kw_case);
        for (std::size_t i = 0; i < upper.size(); ++i) {
            // Mixed lowers the odd positions, so SELECT becomes SeLeCt. The arithmetic relies on
            // capital ASCII letters as input, which holds for the keywords passed below.
            if (mode == "lower" || (mode == "mixed" && i % 2 == 1)) upper[i] = static_cast<char>(upper[i] - 'A' + 'a');
        }
        return upper;
    };
    // The qualifier is drawn independently of the joined tables, so a text may name a table it
    // does not join. That does no harm, because the trees are compared without running the query.
    auto qcol = [&] { return pick(names) + "." + pick(names); };
    int compared = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string sql = pick(maybe) + kw("SELECT") + pick(spaces) + qcol() + pick(spaces) + kw("FROM") +
                          pick(spaces) + pick(names) + pick(spaces) + kw("INNER") + pick(spaces) + kw("JOIN") +
                          pick(spaces) + pick(names) + pick(spaces) + kw("ON") + pick(spaces) + qcol() + pick(maybe) +
                          "=" + pick(maybe) + qcol() + pick(spaces) + kw("WHERE") + pick(spaces) + qcol() +
                          pick(maybe) + "=" + pick(maybe) + pick(ints) + pick(tails);
        auto fast = try_fast_select(sql);
        auto parsed = parse(sql);
        // Tails such as ";;" and the odd literals make one reader or both refuse; those texts are
        // passed over.
        if (fast && parsed) {
            ++compared;
            EXPECT_EQ(ast_text(*fast), ast_text(*parsed)) << sql;
        }
    }
    // Keeps the loop from passing with few or no comparisons made.
    EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace quorlix
