/*
 * Replays logged branch operations onto a database and checks the rows, row ids and key index they
 * leave, then does the same through a whole session refresh. Rows are matched by the text of their
 * primary key, and a write whose key is missing is appended. Refresh takes a new snapshot of the
 * base and replays the session's log on it. When replay refuses an operation, the session must
 * keep the rows and counters it had before.
 */
#include "shadow/replay.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "shadow/seal.h"
#include "shadow_fixture.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::I;
using testing::ShadowFixture;
using testing::T;

Column col(std::string name, DataType::Kind kind) {
    Column c;
    c.name = std::move(name);
    c.data_type = DataType::of(kind);
    c.nullable = kind != DataType::Kind::Pk;
    return c;
}

// A detached database with t (id PK, v INT) holding `rows` and a table n (v INT) without a Pk.
Database target(std::vector<Row> rows) {
    Database db = Database::new_();
    db.detached = true;
    Table t;
    t.name = "t";
    t.columns = {col("id", DataType::Kind::Pk), col("v", DataType::Kind::Int)};
    t.rows = std::move(rows);
    t.reset_rowids();
    db.tables.emplace("t", std::move(t));
    Table n;
    n.name = "n";
    n.columns = {col("v", DataType::Kind::Int)};
    db.tables.emplace("n", std::move(n));
    // The rows were placed in the table directly, so the key index has to be built by hand before
    // replay or a lookup can use it.
    db.rebuild_all_pk_indexes();
    return db;
}

Value K(std::string s) { return Value::uuid(std::move(s)); }
ShadowOp ins(std::string table, Row row) { return ShadowOp{ShadowOp::Insert{std::move(table), std::move(row)}}; }
// No ancestor image is given: these replays overwrite by key and do not look for conflicts.
ShadowOp upd(Value pk, Row row) { return ShadowOp{ShadowOp::Update{"t", std::move(pk), std::nullopt, std::move(row)}}; }
ShadowOp del(Value pk) { return ShadowOp{ShadowOp::Delete{"t", std::move(pk), std::nullopt}}; }

std::vector<Row> rows_of(const Database& db) { return db.tables.at("t").rows; }

TEST(Replay, MatchesRowsByPkTextAndAppendsWhatIsMissing) {
    struct Case {
        const char* what;
        std::vector<Row> start;
        std::vector<ShadowOp> ops;
        std::vector<Row> want;
    };
    // The duplicate cases show that the operations differ: a delete of "a" removes both matching
    // rows, while an update replaces only the later one. In the last case "a" is deleted and
    // inserted again, so it lands after "b", and the update of "b" must find it at its shifted
    // position 0.
    const std::vector<Case> cases{
        {"update of a row deleted on the base is appended", {{K("a"), I(1)}}, {upd(K("b"), {K("b"), I(9)})},
         {{K("a"), I(1)}, {K("b"), I(9)}}},
        {"insert of an existing pk replaces it", {{K("a"), I(1)}, {K("b"), I(2)}}, {ins("t", {K("a"), I(5)})},
         {{K("a"), I(5)}, {K("b"), I(2)}}},
        {"text and uuid with the same characters match", {{T("a"), I(1)}}, {upd(K("a"), {K("a"), I(3)})},
         {{K("a"), I(3)}}},
        {"delete removes every row with the text", {{K("a"), I(1)}, {K("b"), I(2)}, {K("a"), I(3)}}, {del(K("a"))},
         {{K("b"), I(2)}}},
        {"update replaces only the last duplicate", {{K("a"), I(1)}, {K("a"), I(2)}}, {upd(K("a"), {K("a"), I(7)})},
         {{K("a"), I(1)}, {K("a"), I(7)}}},
        {"insert after a delete of the same pk appends at the end",
         {{K("a"), I(1)}, {K("b"), I(2)}},
         {del(K("a")), ins("t", {K("a"), I(8)}), upd(K("b"), {K("b"), I(4)})},
         {{K("b"), I(4)}, {K("a"), I(8)}}},
    };
    for (const Case& c : cases) {
        Database db = target(c.start);
        auto r = replay_shadow_ops(db, c.ops);
        ASSERT_TRUE(r) << c.what << ": " << r.error().display();
        EXPECT_EQ(rows_of(db), c.want) << c.what;
        const Table& t = db.tables.at("t");
        // Row ids run parallel to rows, and the lookup below takes the last of each, so unequal
        // lengths must stop the test first.
        ASSERT_EQ(t.rowids.size(), t.rows.size()) << c.what;
        // The primary-key index follows the replayed rows.
        EXPECT_EQ(db.pk_lookup("t", t.rows.back()[0]), t.rowids.back()) << c.what;
    }
}

TEST(Replay, DeleteRenumbersRowIdsEvenWhenNothingMatches) {
    Database db = target({{K("a"), I(1)}, {K("b"), I(2)}});
    Table& t = db.tables.at("t");
    // Gaps in the ids and a high counter make any renumbering visible.
    t.rowids = {5, 9};
    t.next_rowid = 12;
    // No row has the key "zz", yet the ids 5 and 9 become 1 and 2, and the counter drops from 12
    // to 3. Code that keeps row ids across a replayed delete would be wrong even if no row was
    // removed.
    ASSERT_TRUE(replay_shadow_ops(db, {del(K("zz"))}));
    EXPECT_EQ(t.rowids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(t.next_rowid, 3u);

    // An append alone renumbers too but never lowers the next row id.
    t.rowids = {5, 9};
    t.next_rowid = 12;
    ASSERT_TRUE(replay_shadow_ops(db, {ins("t", {K("c"), I(3)})}));
    EXPECT_EQ(t.rowids, (std::vector<std::int64_t>{1, 2, 3}));
    // Three rows would need only 4 as the next id, but without a delete the counter keeps the
    // larger 12.
    EXPECT_EQ(t.next_rowid, 12u);
}

TEST(Replay, RefusalsNameTheirTable) {
    struct Case {
        std::vector<ShadowOp> ops;
        std::string error;
    };
    // Table n has no primary key, so inserts are allowed there but updates and deletes have
    // nothing to match on. A row must have exactly as many values as the table has columns; both a
    // short and a long row are refused.
    const std::vector<Case> cases{
        {{ins("gone", {I(1)})}, "Execution error: shadow references unknown table 'gone'"},
        {{ShadowOp{ShadowOp::Update{"n", I(1), std::nullopt, {I(1)}}}},
         "Execution error: shadow Update on table 'n' without PK column"},
        {{ShadowOp{ShadowOp::Delete{"n", I(1), std::nullopt}}},
         "Execution error: shadow Delete on table 'n' without PK column"},
        {{ins("t", {K("a")})}, "Execution error: shadow row width mismatch on 't' — schema divergence"},
        {{upd(K("a"), {K("a"), I(1), I(2)})}, "Execution error: shadow row width mismatch on 't' — schema divergence"},
        {{ins("n", {I(1), I(2)})}, "Execution error: shadow row width mismatch on 'n' — schema divergence"},
    };
    for (const Case& c : cases) {
        Database db = target({{K("a"), I(1)}});
        auto r = replay_shadow_ops(db, c.ops);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().display(), c.error);
        // A refusal must not leave a row without its id, or an id without its row.
        EXPECT_EQ(db.tables.at("t").rows.size(), db.tables.at("t").rowids.size());
    }
}

TEST(Replay, PkMapKeepsTheLastPositionOfEachText) {
    const std::vector<Row> rows{{K("b"), I(1)}, {K("a"), I(2)}, {K("b"), I(3)}};
    // Key "b" occurs at positions 0 and 2 and maps to 2, which is why an update of a duplicated
    // key changes the last one.
    const auto map = map_pk_text_to_row(rows, 0);
    EXPECT_EQ(map, (std::map<std::string, std::size_t>{{"a", 1}, {"b", 2}}));
}

// Refresh rebases onto the base as it is now; its refusals leave the session as it was.
TEST(Refresh, RebasesOntoTheCurrentBaseAndKeepsTheSessionOnFailure) {
    ShadowFixture f;
    f.base({"CREATE TABLE t (id PK, name TEXT)", "CREATE TABLE u (id PK, n INT)",
            "INSERT INTO t (name) VALUES ('base')"});
    auto s = open_shadow_branch(f.db_path(), "b");
    ASSERT_TRUE(s);
    // Nothing logged: a plain new snapshot, the stale flag cleared.
    s->snapshot_stale = true;
    ASSERT_TRUE(refresh_shadow_session(*s));
    EXPECT_FALSE(s->snapshot_stale);

    f.run(*s, "INSERT INTO t (name) VALUES ('mine')");
    f.run(*s, "INSERT INTO u (n) VALUES (1)");
    f.base({"INSERT INTO t (name) VALUES ('theirs')"});
    ASSERT_TRUE(refresh_shadow_session(*s));
    // The three names are 'base', 'theirs' from the new base, and 'mine' replayed on top.
    EXPECT_EQ(f.rows(*s, "SELECT name FROM t ORDER BY name").size(), 3u);
    // Only the session's own two inserts count as pending; the row added on the base does not.
    EXPECT_EQ(s->pending, 2u);
    EXPECT_EQ(s->unsealed, 2u);
    f.run(*s, "INSERT INTO t (name) VALUES ('after')");
    EXPECT_EQ(s->pending, 3u);
    auto file = read_shadow_file(s->writer->path());
    ASSERT_TRUE(file);
    // The file holds one frame for each of the three inserts, so a statement run after a refresh
    // still reaches the log.
    EXPECT_EQ(file->frames.size(), 3u);

    const auto before = f.rows(*s, "SELECT name FROM t ORDER BY name");
    // The base table now has three columns while the logged rows for t have two, so replay refuses
    // them.
    f.base({"ALTER TABLE t ADD COLUMN extra INT"});
    s->snapshot_stale = true;
    auto widened = refresh_shadow_session(*s);
    ASSERT_FALSE(widened);
    EXPECT_EQ(widened.error().display(), "Execution error: shadow row width mismatch on 't' — schema divergence");
    EXPECT_TRUE(s->snapshot_stale);
    // The refused refresh left the flag set, so the test clears it by hand before reading the
    // session's rows.
    s->snapshot_stale = false;
    EXPECT_EQ(f.rows(*s, "SELECT name FROM t ORDER BY name"), before);

    // Dropping the extra column makes t's logged rows fit again, so the missing table u is the
    // only cause of the next refusal.
    f.base({"ALTER TABLE t DROP COLUMN extra", "DROP TABLE u"});
    auto dropped = refresh_shadow_session(*s);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().display(), "Execution error: shadow references unknown table 'u'");
    EXPECT_EQ(f.rows(*s, "SELECT name FROM t ORDER BY name"), before);
    // The log still counts all three operations, so a failed refresh loses none of the session's
    // work.
    EXPECT_EQ(s->pending, 3u);
}

}  // namespace
}  // namespace quorlix
