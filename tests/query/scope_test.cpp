#include "query/scope.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parser/parser.h"
#include "support/statements.h"

namespace quorlix {
namespace {

using testing::int_col;
using testing::text_col;

// a(id INT, x TEXT), b(aid INT, y TEXT), c(id INT, z TEXT), s(g TEXT, v INT), all in memory.
Database fixture_db() {
    Database db = Database::new_();
    auto add = [&](std::string name, std::vector<Column> cols) {
        Table t;
        t.name = name;
        t.columns = std::move(cols);
        db.tables.emplace(std::move(name), std::move(t));
    };
    add("a", {int_col("id"), text_col("x")});
    add("b", {int_col("aid"), text_col("y")});
    add("c", {int_col("id"), text_col("z")});
    add("s", {text_col("g"), int_col("v")});
    return db;
}

SelectQuery parse_select(const std::string& sql) {
    auto st = parse(sql);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().display());
    return std::get<Statement::Select>(std::move(st->node)).query;
}

// The scopes the SELECT driver binds: FROM, then each JOIN, offsets by column counts.
ScopeList bind(Database& db, const SelectQuery& q) {
    ScopeList scopes;
    std::uint64_t offset = 0;
    auto add = [&](const TableRef& ref) {
        auto cols = table_columns(db, ref.name);
        EXPECT_TRUE(cols) << ref.name;
        scopes.push_back(TableScope{ref.name, *cols, ref.alias, offset});
        offset += cols->size();
    };
    add(q.from);
    for (const JoinClause& j : q.joins) add(j.table);
    return scopes;
}

ColumnRef ref(const std::string& text) {
    auto dot = text.find('.');
    if (dot == std::string::npos) return ColumnRef::unqualified(text);
    return ColumnRef::qualified(text.substr(0, dot), text.substr(dot + 1));
}

// The outcome of a resolution as one text: the position, or the error's display text.
std::string outcome(const Result<std::uint64_t>& r) {
    return r ? std::to_string(*r) : r.error().display();
}

const std::string kAmbiguousId = "Execution error: ambiguous column 'id' \xE2\x80\x94 qualify with table name or alias";

TEST(ResolveColumn, EveryNameBindsToItsTableOrFailsWithItsMessage) {
    struct Case {
        const char* sql;
        const char* column;
        std::string expected;
    };
    const Case cases[] = {
        {"SELECT * FROM a JOIN c ON a.id = c.id", "id", kAmbiguousId},
        {"SELECT * FROM a JOIN c ON a.id = c.id", "c.id", "2"},
        {"SELECT * FROM a JOIN c ON a.id = c.id", "z", "3"},
        // The table name, not the alias, is named in the message.
        {"SELECT * FROM a p", "p.nosuch", "Execution error: column 'nosuch' not found in table 'a'"},
        // Qualifiers compare by exact bytes.
        {"SELECT * FROM a p", "P.x", "Execution error: table or alias 'P' not found"},
        {"SELECT * FROM a p", "X", "Execution error: column 'X' not found"},
        // A table with an alias can still be named by its table name.
        {"SELECT * FROM a p", "a.x", "1"},
        {"SELECT * FROM a p", "p.x", "1"},
        // A self-join without aliases: bare names are ambiguous, the qualifier binds the FROM table.
        {"SELECT * FROM a JOIN a ON a.id = a.id", "x", "Execution error: ambiguous column 'x' \xE2\x80\x94 qualify with table name or alias"},
        {"SELECT * FROM a JOIN a ON a.id = a.id", "a.x", "1"},
        // The second JOIN's columns start after the FROM table and the first JOIN.
        {"SELECT * FROM a JOIN b ON a.id = b.aid JOIN c ON a.id = c.id", "z", "5"},
        {"SELECT * FROM a JOIN b ON a.id = b.aid JOIN c ON a.id = c.id", "c.id", "4"},
        {"SELECT * FROM a JOIN b ON a.id = b.aid JOIN c ON a.id = c.id", "y", "3"},
        {"SELECT * FROM a JOIN b ON a.id = b.aid JOIN c ON a.id = c.id", "a.id", "0"},
        {"SELECT * FROM a JOIN b q ON a.id = q.aid", "q.y", "3"},
        {"SELECT * FROM a JOIN b q ON a.id = q.aid", "b.y", "3"},
        {"SELECT * FROM a JOIN b q ON a.id = q.aid", "q.id", "Execution error: column 'id' not found in table 'b'"},
    };
    for (const Case& c : cases) {
        Database db = fixture_db();
        ScopeList scopes = bind(db, parse_select(c.sql));
        EXPECT_EQ(outcome(resolve_column(scopes, ref(c.column))), c.expected) << c.sql << " / " << c.column;
    }
}

TEST(ResolveColumn, AmbiguityMessageCarriesAnEmDashBetweenSpaces) {
    Database db = fixture_db();
    ScopeList scopes = bind(db, parse_select("SELECT * FROM a JOIN c ON a.id = c.id"));
    auto r = resolve_column(scopes, ref("id"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Execution);
    EXPECT_NE(r.error().message.find("'id' \xE2\x80\x94 qualify"), std::string::npos);
}

TEST(ResolveColumn, EmptyScopeListFindsNothing) {
    const ScopeList none;
    EXPECT_EQ(outcome(resolve_column(none, ref("x"))), "Execution error: column 'x' not found");
    EXPECT_EQ(outcome(resolve_column(none, ref("t.x"))), "Execution error: table or alias 't' not found");
}

TEST(ScopeWithOuter, InnerScopesShiftByTheOuterWidthAndOuterNamesWin) {
    Database db = fixture_db();
    ScopeList outer = bind(db, parse_select("SELECT * FROM a JOIN b ON a.id = b.aid"));
    ScopeList inner = bind(db, parse_select("SELECT * FROM c"));
    ScopeList both = scope_with_outer(outer, inner);
    ASSERT_EQ(both.size(), 3u);
    EXPECT_EQ(both[0].offset, 0u);
    EXPECT_EQ(both[1].offset, 2u);
    EXPECT_EQ(both[2].offset, 4u);
    EXPECT_EQ(inner[0].offset, 0u);  // the input is left alone
    EXPECT_EQ(outcome(resolve_column(both, ref("id"))), kAmbiguousId);
    EXPECT_EQ(outcome(resolve_column(both, ref("a.id"))), "0");
    EXPECT_EQ(outcome(resolve_column(both, ref("z"))), "5");

    // A subquery over the outer query's own table: its qualified name binds the outer row.
    ScopeList self = scope_with_outer(outer, bind(db, parse_select("SELECT * FROM a")));
    EXPECT_EQ(outcome(resolve_column(self, ref("a.x"))), "1");
    EXPECT_EQ(scope_with_outer({}, inner)[0].offset, 0u);
}

TEST(ValidateExprColumns, FirstUnknownColumnLeftToRightAndSubqueriesUntouched) {
    struct Case {
        const char* where;
        std::string expected;
    };
    const Case cases[] = {
        {"id = 1 AND x = 'p'", ""},
        {"id = 1 AND nosuch = 2 OR other = 3", "Execution error: column 'nosuch' not found"},
        {"NOT (id = other)", "Execution error: column 'other' not found"},
        {"zz IS NULL OR yy IS NOT NULL", "Execution error: column 'zz' not found"},
        // Subquery predicates bind their columns only when evaluated.
        {"nosuch IN (SELECT q FROM nowhere)", ""},
        {"EXISTS (SELECT q FROM nowhere)", ""},
        {"id = (SELECT q FROM nowhere)", ""},
        {"id = 'nosuch'", ""},
        {"p.id = 1", "Execution error: table or alias 'p' not found"},
    };
    for (const Case& c : cases) {
        Database db = fixture_db();
        SelectQuery q = parse_select(std::string("SELECT * FROM a WHERE ") + c.where);
        ScopeList scopes = bind(db, q);
        auto r = validate_expr_columns(*q.where, scopes);
        EXPECT_EQ(r ? std::string() : r.error().display(), c.expected) << c.where;
    }
}

TEST(TableColumns, MissingTableIsReportedAfterCreatingTheTemporaryStorage) {
    Database db = fixture_db();
    auto cols = table_columns(db, "b");
    ASSERT_TRUE(cols);
    EXPECT_EQ((*cols)[1].name, "y");
    EXPECT_FALSE(db.storage.has_value());  // a table in memory needs no storage
    auto missing = table_columns(db, "nosuch");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Execution error: table 'nosuch' not found");
    EXPECT_TRUE(db.storage.has_value());
}

TEST(SelectTableScopes, MissingTablesAreSkippedWithoutCreatingStorage) {
    Database db = fixture_db();
    SelectQuery q = parse_select("SELECT * FROM nosuch JOIN b ON nosuch.k = b.aid JOIN c ON b.aid = c.id");
    ScopeList scopes = select_table_scopes(db, q.from, q.joins);
    ASSERT_EQ(scopes.size(), 2u);
    EXPECT_EQ(scopes[0].name, "b");
    EXPECT_EQ(scopes[0].offset, 0u);
    EXPECT_EQ(scopes[1].name, "c");
    EXPECT_EQ(scopes[1].offset, 2u);
    EXPECT_FALSE(db.storage.has_value());
}

TEST(OrderBy, TermsResolveAgainstTheScopesTheyNameOrFail) {
    Database db = fixture_db();
    SelectQuery q = parse_select("SELECT * FROM a JOIN b ON a.id = b.aid ORDER BY y DESC, a.id");
    ScopeList scopes = bind(db, q);
    auto keys = order_keys(*q.order_by, scopes);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].position, 3u);
    EXPECT_FALSE((*keys)[0].ascending);
    EXPECT_EQ((*keys)[1].position, 0u);
    EXPECT_TRUE((*keys)[1].ascending);

    // A term that only an outer scope could place is the statement's error, not an abort.
    SelectQuery inner = parse_select("SELECT * FROM c ORDER BY a.x");
    auto lost = order_keys(*inner.order_by, bind(db, inner));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().display(), "Execution error: table or alias 'a' not found");
}

}  // namespace
}  // namespace quorlix
