/*
 * Checks password-style hashing of column values at three levels. The hash function and the test
 * for already stored hashes are called directly, the literal rewrite is run on parsed WHERE
 * expressions, and INSERT is run through SQL. The common thread is the salt kept on the column:
 * equal text under one salt gives the same string, which is what lets a rewritten literal be
 * compared with a stored value. A fixed salt makes the direct tests repeatable, while the INSERT
 * tests read the generated salt back from the table.
 */
#include "executor/hash_column.h"

#include <gtest/gtest.h>

#include "executor/sql_run.h"
#include "parser/parser.h"

namespace quorlix {
namespace {

// Fixed so that the expected strings below can be literals. It has 36 characters, the same length
// as the salt a created HASH column gets.
constexpr std::string_view kSalt = "00000000-0000-4000-8000-000000000000";

// Computed once with libsodium's crypto_pwhash (ARGON2ID13, opslimit 2, memlimit 19456 KiB)
// over the salt SHA-256(kSalt)[0..16].
TEST(HashColumnValue, MatchesAnIndependentArgon2idImplementation) {
    EXPECT_EQ(hash_column_value("secret", kSalt),
              "$argon2id$v=19$m=19456,t=2,p=1$24BV4OAwfVoBa+xNwzjWmA$Z93KOebu68iIybwZeWbee7TI5SooSSn0GoUJgR+Yj/U");
}

TEST(HashColumnValue, EmptyTextIsHashedLikeAnyOther) {
    const std::string h = hash_column_value("", kSalt);
    EXPECT_EQ(h, "$argon2id$v=19$m=19456,t=2,p=1$24BV4OAwfVoBa+xNwzjWmA$fNi/dSqFCMJH3NeppvBDXIvp8m5uPcw/KW35GS5wJ4c");
    // The length is constant: 31 characters up to and including the `$` after the parameters, 22
    // for the 16-byte salt in unpadded base64, one more `$`, and 43 for the 32-byte hash, so 31 +
    // 22 + 1 + 43 = 97.
    EXPECT_EQ(h.size(), 97u);
}

TEST(HashColumnValue, SameTextSameSaltGivesSameStringOtherSaltOtherSaltField) {
    const std::string a = hash_column_value("pw", kSalt);
    EXPECT_EQ(a, hash_column_value("pw", kSalt));
    const std::string b = hash_column_value("pw", "11111111-1111-4111-8111-111111111111");
    EXPECT_EQ(b.size(), 97u);
    // Fields: "", "argon2id", "v=19", params, salt, hash.
    EXPECT_NE(a.substr(31, 22), b.substr(31, 22));
    EXPECT_NE(a, b);
}

// For the Argon2id form the prefix `$argon2id$` is enough, even with nothing after it. The hex
// form is judged by length and digits together: 63 and 65 digits fail, as does a single `g` among
// 64 characters, while upper case and decimal digits pass.
TEST(LooksLikeStoredHash, OnlyPhcPrefixOrExactly64HexDigitsAreLeftAlone) {
    const std::string hex64(64, 'a');
    struct Case {
        std::string text;
        bool stored;
    } cases[] = {
        {"$argon2id$", true},
        {"$argon2id$anything", true},
        {"$argon2i$x", false},
        {hex64, true},
        {std::string(32, 'A') + std::string(32, '0'), true},
        {std::string(63, 'f'), false},
        {std::string(65, 'f'), false},
        {std::string(63, 'f') + "g", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looks_like_stored_hash(c.text), c.stored) << c.text;
}

// A WHERE over one table (pw HASH, n INT) and a second table joined under an alias.
class RewriteFixture : public ::testing::Test {
protected:
    // Both tables have a column named pw, but just u's carries a salt. That makes the choice of
    // scope visible: resolving to the wrong pw would leave a literal plain or hash one that should
    // stay as it is.
    void SetUp() override {
        Column pw{"pw", DataType::of(DataType::Kind::Text), std::nullopt, std::string(kSalt), true};
        Column n{"n", DataType::of(DataType::Kind::Int), std::nullopt, std::nullopt, true};
        Column plain{"pw", DataType::of(DataType::Kind::Text), std::nullopt, std::nullopt, true};
        scopes.push_back(TableScope{"u", {pw, n}, std::string("a"), 0});
        scopes.push_back(TableScope{"v", {plain}, std::nullopt, 2});
    }
    // The WHERE of `SELECT * FROM u WHERE ...` after the rewrite.
    Expr rewritten(std::string_view where) {
        // The parsed FROM names just u. Qualifiers such as `a.` and `v.` are resolved against the
        // fixture's scopes, so they need not appear in the statement.
        auto stmt = parse(std::string("SELECT * FROM u WHERE ") + std::string(where));
        EXPECT_TRUE(stmt.has_value());
        // Copied out of the statement, because the rewrite changes the expression in place and the
        // statement ends with this function.
        Expr e = *stmt->get_if<Statement::Select>()->query.where;
        rewrite_hashed_literals(e, scopes);
        return e;
    }
    // Returns a reference into the expression. With a temporary, as in
    // `right_literal(rewritten(...))`, it must be used within the same full expression. The
    // variant access throws if the node is not a comparison or its right side is not a literal.
    static const Value& right_literal(const Expr& e) {
        return std::get<Operand::Literal>(std::get<Expr::Compare>(e.node).right.node).value;
    }
    ScopeList scopes;
};

TEST_F(RewriteFixture, TextComparedWithHashColumnIsHashedUnderAnyOperatorAndAlias) {
    const std::string h = hash_column_value("secret", kSalt);
    // A bare pw takes u's salted column although v has a pw as well. The table's own name works
    // beside its alias, and `<>` needs the hash as much as `=` does, since it too compares with
    // stored strings.
    for (const char* where : {"pw = 'secret'", "pw <> 'secret'", "a.pw = 'secret'", "u.pw = 'secret'"})
        EXPECT_EQ(right_literal(rewritten(where)).as_text(), h) << where;
}

TEST_F(RewriteFixture, OtherColumnsKindsAndStoredHashesAreLeftAlone) {
    EXPECT_EQ(right_literal(rewritten("v.pw = 'secret'")).as_text(), "secret");
    EXPECT_EQ(right_literal(rewritten("pw = 5")).as_int(), 5);
    EXPECT_EQ(right_literal(rewritten("nosuch = 'x'")).as_text(), "x");
    const std::string hex(64, 'b');
    EXPECT_EQ(right_literal(rewritten("pw = '" + hex + "'")).as_text(), hex);
    const std::string stored = hash_column_value("x", kSalt);
    EXPECT_EQ(right_literal(rewritten("pw = '" + stored + "'")).as_text(), stored);
    // Adding one digit to the 64 makes 65, which no longer counts as a stored hash, so the literal
    // is hashed and becomes 97 characters long.
    EXPECT_EQ(right_literal(rewritten("pw = '" + hex + "b'")).as_text().size(), 97u);
}

TEST_F(RewriteFixture, WalksAndOrNotButNeverEntersSubqueries) {
    const std::string h = hash_column_value("x", kSalt);
    // NOT binds tighter than AND, so the tree is And(Not(Or(n, pw)), Exists). The pw literal under
    // Or is hashed, while the identical one inside EXISTS keeps its text.
    Expr e = rewritten("NOT (n = 1 OR pw = 'x') AND EXISTS (SELECT * FROM u WHERE pw = 'x')");
    const auto& a = std::get<Expr::And>(e.node);
    const auto& inner = std::get<Expr::Or>(std::get<Expr::Not>(a.left->node).inner->node);
    EXPECT_EQ(right_literal(*inner.right).as_text(), h);
    const auto& sub = *std::get<Expr::Exists>(a.right->node).query;
    EXPECT_EQ(right_literal(*sub.where).as_text(), "x");
}

TEST_F(RewriteFixture, EmptyScopeListChangesNothing) {
    auto stmt = parse("SELECT * FROM u WHERE pw = 'x'");
    Expr e = *stmt->get_if<Statement::Select>()->query.where;
    // Without scopes pw resolves to no column, so there is no salt to hash with.
    rewrite_hashed_literals(e, {});
    EXPECT_EQ(right_literal(e).as_text(), "x");
}

using testing::sql;
using testing::sql_error;

// Copies the text out, so the result stays valid when a later INSERT moves the rows. A wrong
// table, row or column throws through `at`.
std::string text_at(const Database& db, const std::string& table, std::size_t row, std::size_t col) {
    return std::string(db.tables.at(table).rows.at(row).at(col).as_text());
}

TEST(HashColumnInsert, EqualTextsShareAStringAndColumnsDifferBySalt) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE h (a TEXT HASH, b STRING(10) HASH)");
    // The STRING(10) limit applies to the text as given, not to its hash: ten characters are
    // accepted and stored as 97, and the eleven-character value below is refused.
    EXPECT_SQL_OK(db, "INSERT INTO h VALUES ('secret', 'secret'), ('secret', 'abcdefghij')");
    const Column& a = db.tables.at("h").columns[0];
    ASSERT_TRUE(a.salt.has_value());
    EXPECT_EQ(a.salt->size(), 36u);
    EXPECT_EQ(text_at(db, "h", 0, 0), hash_column_value("secret", *a.salt));
    EXPECT_EQ(text_at(db, "h", 0, 0), text_at(db, "h", 1, 0));
    EXPECT_NE(text_at(db, "h", 0, 0).substr(31, 22), text_at(db, "h", 0, 1).substr(31, 22));
    EXPECT_EQ(text_at(db, "h", 1, 1).size(), 97u);
    EXPECT_EQ(sql_error(db, "INSERT INTO h VALUES ('x', 'abcdefghijk')"),
              "Type error: column 'b': string length 11 exceeds STRING(10)");
}

TEST(HashColumnInsert, DefaultThatFillsAHashColumnIsStoredHashed) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE h (n INT, pw TEXT DEFAULT ('init') HASH)");
    EXPECT_SQL_OK(db, "INSERT INTO h (n) VALUES (1)");
    EXPECT_SQL_OK(db, "INSERT INTO h VALUES (2, NULL)");
    // The salt is generated when the table is created, so the expected hash has to be computed
    // from the column. Both an omitted column and an explicit NULL take the default, and the two
    // rows store the same string.
    const std::string& salt = *db.tables.at("h").columns[1].salt;
    EXPECT_EQ(text_at(db, "h", 0, 1), hash_column_value("init", salt));
    EXPECT_EQ(text_at(db, "h", 1, 1), hash_column_value("init", salt));
}

TEST(HashColumnInsert, HashOnlyOnTextColumns) {
    Database db = Database::new_();
    EXPECT_EQ(sql_error(db, "CREATE TABLE x (n INT HASH)"),
              "Execution error: column 'n': HASH is only valid for TEXT and STRING columns");
    EXPECT_EQ(sql_error(db, "CREATE TABLE x (id PK HASH)"),
              "Execution error: column 'id': HASH is only valid for TEXT and STRING columns");
}

}  // namespace
}  // namespace quorlix
