#include "executor/delete.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/mem_index.h"
#include "support/values.h"
#include "write_fixture.h"

namespace quorlix {
namespace {

using testing::B;
using testing::F;
using testing::I;
using testing::T;

class Delete : public testing::WriteFixture {
protected:
    ExecResult::Deleted deleted(std::string_view sql) {
        ExecResult r = ok(sql);
        const auto* d = r.get_if<ExecResult::Deleted>();
        EXPECT_NE(d, nullptr) << sql;
        return d ? *d : ExecResult::Deleted{};
    }
};

TEST_F(Delete, RefusalsChangeNothing) {
    ok("CREATE TABLE t (x INT)");
    ok("CREATE TABLE u (x INT)");
    ok("INSERT INTO t VALUES (1), (2)");
    expect_error("DELETE FROM nosuch", "table 'nosuch' not found");
    expect_error("DELETE FROM t WHERE zz = 1", "column 'zz' not found");
    expect_error("DELETE FROM t WHERE v.x = 1", "table or alias 'v' not found");
    expect_error("DELETE FROM t WHERE EXISTS (SELECT * FROM u)", "subquery predicates must use dynamic evaluation");
    expect_error("DELETE FROM t WHERE x IN (SELECT x FROM u)", "subquery predicates must use dynamic evaluation");
    // Over the table it deletes from: refused before any row goes, so no answer is taken mid-way.
    expect_error("DELETE FROM t WHERE x IN (SELECT x FROM t)", "subquery predicates must use dynamic evaluation");
    expect_error("DELETE FROM t WHERE x = (SELECT x FROM u)", "scalar subqueries in comparisons use dynamic evaluation");
    EXPECT_EQ(rows("t"), (std::vector<Row>{{I(1)}, {I(2)}}));
}

TEST_F(Delete, DeleteAllKeepsRowIdsGoingAndTheFileAgrees) {
    ok("CREATE TABLE t (x INT)");
    ok("INSERT INTO t VALUES (1), (2), (3)");
    auto d = deleted("DELETE FROM t");
    EXPECT_EQ(d.table, "t");
    EXPECT_EQ(d.count, 3u);
    EXPECT_EQ(d.remaining, 0u);
    ok("INSERT INTO t VALUES (4)");
    EXPECT_EQ(table("t").rowids, std::vector<std::int64_t>{4});
    expect_same_after_reopen("t");
    ok("INSERT INTO t VALUES (5)");
    expect_same_after_reopen("t");
    EXPECT_EQ(rows("t"), (std::vector<Row>{{I(4)}, {I(5)}}));
}

TEST_F(Delete, NothingSelectedReportsTheRowsLeftAndRecordsNothing) {
    ok("CREATE TABLE t (x INT)");
    ok("CREATE INDEX tx ON t (x)");
    ok("INSERT INTO t VALUES (1), (2)");
    ok("BEGIN");
    for (std::string sql : {"DELETE FROM t WHERE x = 9", "DELETE FROM t WHERE x > 9"}) {
        auto d = deleted(sql);
        EXPECT_EQ(d.count, 0u);
        EXPECT_EQ(d.remaining, 2u);
    }
    EXPECT_FALSE(db->pending_changes.contains("t") && !db->pending_changes.at("t").empty());
    ok("COMMIT");
    ok("CREATE TABLE e (x INT)");
    auto d = deleted("DELETE FROM e");
    EXPECT_EQ(d.count, 0u);
    EXPECT_EQ(d.remaining, 0u);
}

TEST_F(Delete, NeitherAComparisonWithNullNorItsNegationRemovesTheRow) {
    ok("CREATE TABLE t (x INT, y TEXT)");
    ok("INSERT INTO t VALUES (NULL, 'a'), (5, 'b'), (6, 'c'), (7, 'd')");
    EXPECT_EQ(deleted("DELETE FROM t WHERE x = 5").count, 1u);
    EXPECT_EQ(deleted("DELETE FROM t WHERE NOT (x = 6)").count, 1u);
    EXPECT_EQ(rows("t"), (std::vector<Row>{{Value::null(), T("a")}, {I(6), T("c")}}));
    EXPECT_EQ(deleted("DELETE FROM t WHERE NOT (x = 6 OR y = 'a')").count, 0u);
    EXPECT_EQ(deleted("DELETE FROM t WHERE x IS NULL").count, 1u);
}

TEST_F(Delete, ByPkTextRemovesExactlyThatRowAndFreesItsUniqueKey) {
    ok("CREATE TABLE p (id PK, code TEXT)");
    ok("CREATE UNIQUE INDEX pc ON p (code)");
    ok("INSERT INTO p (code) VALUES ('a')");
    ExecResult second = ok("INSERT INTO p (code) VALUES ('b')");
    ok("INSERT INTO p (code) VALUES ('c')");
    const std::string pk = *second.get_if<ExecResult::Inserted>()->generated_pk;
    auto d = deleted("DELETE FROM p WHERE id = '" + pk + "'");
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.remaining, 2u);
    EXPECT_EQ(column("p", 1), (std::vector<Value>{T("a"), T("c")}));
    EXPECT_EQ(db->pk_lookup("p", Value::uuid(pk)), std::nullopt);
    ok("INSERT INTO p (code) VALUES ('b')");
    expect_same_after_reopen("p");
}

TEST_F(Delete, RecordsRunInFormerPositionOrderOnEitherPath) {
    ok("CREATE TABLE a (k INT, n INT)");
    ok("CREATE TABLE b (k INT, n INT)");
    ok("CREATE INDEX ak ON a (k)");
    for (int i = 0; i < 40; ++i) {
        const std::string values = fmt::format("({}, {})", (i * 7) % 5, i);
        ok("INSERT INTO a VALUES " + values);
        ok("INSERT INTO b VALUES " + values);
    }
    for (std::string where : {"k = 3", "k = 1 AND n > 10", "k = 2 OR n = 0", "NOT (k = 4)"}) {
        db->capture.emplace();
        ok("BEGIN");
        auto via_index = deleted("DELETE FROM a WHERE " + where);
        auto via_scan = deleted("DELETE FROM b WHERE " + where);
        EXPECT_EQ(via_index.count, via_scan.count) << where;
        EXPECT_EQ(via_index.remaining, via_scan.remaining) << where;
        EXPECT_EQ(rows("a"), rows("b")) << where;
        const auto& changes = db->pending_changes.at("a");
        const auto& plain = db->pending_changes.at("b");
        ASSERT_EQ(changes.size(), plain.size());
        std::int64_t last = 0;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const auto& d = std::get<RowChange::Deleted>(changes[i].change);
            EXPECT_LT(last, d.rowid) << where;
            last = d.rowid;
            EXPECT_EQ(d.before, std::get<RowChange::Deleted>(plain[i].change).before);
        }
        ASSERT_EQ(db->capture->size(), 2 * changes.size());
        for (std::size_t i = 0; i < changes.size(); ++i)
            EXPECT_EQ((*db->capture)[i].before, std::get<RowChange::Deleted>(changes[i].change).before);
        db->capture.reset();
        ok("ROLLBACK");
        EXPECT_EQ(rows("a"), rows("b"));
        EXPECT_EQ(rows("a").size(), 40u);
    }
    // The index still finds what the scan finds after a delete that stayed.
    EXPECT_EQ(deleted("DELETE FROM a WHERE k = 0").count, deleted("DELETE FROM b WHERE k = 0").count);
    EXPECT_EQ(deleted("DELETE FROM a WHERE k = 0").count, 0u);
    EXPECT_EQ(deleted("DELETE FROM a WHERE k = 2").count, deleted("DELETE FROM b WHERE k = 2").count);
    expect_same_after_reopen("a");
}

TEST_F(Delete, HashColumnIsMatchedByClearText) {
    ok("CREATE TABLE u (name TEXT, pw TEXT HASH)");
    ok("INSERT INTO u VALUES ('ann', 'secret'), ('bob', 'other')");
    EXPECT_EQ(deleted("DELETE FROM u WHERE pw = 'secret'").count, 1u);
    EXPECT_EQ(column("u", 0), (std::vector<Value>{T("bob")}));
}

// Every index of table t as text: each key with the kinds of its values and its ids in order,
// then the rows without a key.
std::vector<std::string> index_dump(const Database& db) {
    std::vector<std::string> out;
    for (const auto& [name, ix] : db.mem_indexes) {
        if (ix.table != "t") continue;
        for (const auto& [key, ids] : ix.entries) out.push_back(fmt::format("{} {} {}", name, debug_list(key), fmt::join(ids, ",")));
        out.push_back(fmt::format("{} null {} partial {}", name, fmt::join(ix.null_rows, ","), fmt::join(ix.partial_rows, ",")));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The removal reads each removed row once for all the indexes and looks a one-value key up as
// the row's own value. A DELETE rolled back must leave every index as it was, and one that
// stays must leave each as building it from the rows left, and loading the table again, give
// it: rows with Nulls in one column of a key, keys that many rows share, -0 beside +0, long
// texts that share their first bytes, a key of two columns, and every row deleted.
TEST_F(Delete, IndexesAfterADeleteOrItsRollbackEqualIndexesBuiltFromTheRows) {
    ok("CREATE TABLE t (n INT, x FLOAT, s TEXT, g INT)");
    ok("CREATE UNIQUE INDEX tn ON t (n)");
    ok("CREATE INDEX tx ON t (x)");
    ok("CREATE INDEX ts ON t (s)");
    ok("CREATE INDEX tsg ON t (s, g)");
    std::string values;
    for (int i = 0; i < 600; ++i) {
        const std::string x = i % 7 == 0 ? "-0.0" : i % 7 == 1 ? "0.0" : fmt::format("{}.5", i % 5);
        const std::string s = i % 11 == 0 ? "NULL" : fmt::format("'a status text too long to sit inline {}'", i % 4);
        const std::string g = i % 6 == 0 ? "NULL" : std::to_string(i % 3);
        values += fmt::format("{}({}, {}, {}, {})", i ? ", " : "", i, x, s, g);
    }
    ok("INSERT INTO t VALUES " + values);
    ASSERT_TRUE(db->ensure_table_loaded("t"));
    const std::vector<std::string> before = index_dump(*db);
    for (const char* where : {"g = 1", "x = 0.0", "s = 'a status text too long to sit inline 2'", "n >= 0"}) {
        SCOPED_TRACE(where);
        ok("BEGIN");
        EXPECT_GT(deleted(fmt::format("DELETE FROM t WHERE {}", where)).count, 0u);
        ok("ROLLBACK");
        ASSERT_TRUE(db->ensure_table_loaded("t"));
        EXPECT_EQ(index_dump(*db), before);
    }
    for (const char* where : {"g = 2", "x = 3.5 OR s IS NULL", "n >= 0"}) {
        SCOPED_TRACE(where);
        EXPECT_GT(deleted(fmt::format("DELETE FROM t WHERE {}", where)).count, 0u);
        const std::vector<std::string> after = index_dump(*db);
        db->rebuild_table_indexes("t");
        EXPECT_EQ(index_dump(*db), after);
        reopen();
        ASSERT_TRUE(db->ensure_table_loaded("t"));
        EXPECT_EQ(index_dump(*db), after);
    }
}

// A database without storage holding table t: Int columns but for the one named `text`.
Database detached_table(std::initializer_list<const char*> columns, std::string_view text, std::vector<Row> rows) {
    Database db = Database::new_();
    db.detached = true;
    Table t;
    t.name = "t";
    for (const char* name : columns) {
        Column col;
        col.name = name;
        col.data_type = DataType::of(name == text ? DataType::Kind::Text : DataType::Kind::Int);
        t.columns.push_back(col);
    }
    t.rows = std::move(rows);
    t.reset_rowids();
    db.tables.emplace("t", std::move(t));
    return db;
}

// Many rows under one key of a large table leave in time linear in the table: neither the
// rows nor the key's id list may be shifted once per removed row.
TEST(DeleteScale, ManyRowsUnderOneNonUniqueKeyLeaveInOnePass) {
    Database db = Database::new_();
    db.detached = true;
    Table t;
    t.name = "t";
    Column k;
    k.name = "k";
    k.data_type = DataType::of(DataType::Kind::Int);
    Column n = k;
    n.name = "n";
    t.columns = {k, n};
    constexpr int kRows = 200000;
    t.rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) t.rows.push_back({I(i % 10 == 0 ? 1 : 2 + i % 1000), I(i)});
    t.reset_rowids();
    db.tables.emplace("t", std::move(t));
    MemIndex ix;
    ix.name = "tk";
    ix.table = "t";
    ix.columns = {"k"};
    ix.positions = {0};
    db.mem_indexes.emplace("tk", std::move(ix));
    db.rebuild_index("tk");

    auto stmt = parse("DELETE FROM t WHERE k = 1");
    ASSERT_TRUE(stmt);
    const auto start = std::chrono::steady_clock::now();
    auto r = execute_delete(db, std::get<Statement::Delete>(stmt->node));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->get_if<ExecResult::Deleted>()->count, 20000u);
    EXPECT_EQ(db.tables.at("t").rows.size(), 180000u);
    EXPECT_FALSE(db.mem_indexes.at("tk").entries.contains(IndexKey{I(1)}));
    EXPECT_EQ(db.mem_indexes.at("tk").entries.at(IndexKey{I(3)}).size(), 200u);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 5000);
}

// The removed rows' entries are found by walking on from the previous key's entry when it is
// near and by a descent when it is far; both, and keys that arrive out of order, must leave
// every index exactly as building it afresh from the rows left does.
TEST(DeleteScale, IndexesAfterADeleteEqualIndexesBuiltFromTheRowsLeft) {
    constexpr int kRows = 3000;
    struct Case {
        const char* where;
        std::size_t count;
    };
    const Case cases[] = {
        {"b = 3 OR b = 4", 600},                                // near neighbours: the walk
        {"e = 5", 31},                                          // far apart: the descent
        {"a < 400 OR a >= 2900", 500},                          // runs at both ends
        {"b = 7", 300},                                         // one key, many ids
        {"(b = 0 OR b = 3 OR b = 6 OR b = 9) AND e = 1", 12},   // scattered over many keys
        {"c IS NULL OR a = 1", 301},                            // rows without a composite key
        {"d <= 600", 600},                                      // a run of the last rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::vector<Row> rows;
        for (int i = 0; i < kRows; ++i)
            rows.push_back(
                {I(i), I(i % 10), i % 10 == 0 ? Value::null() : T(fmt::format("k{}", i % 13)), I(kRows - i), I(i % 97)});
        Database db = detached_table({"a", "b", "c", "d", "e"}, "c", std::move(rows));
        const std::vector<std::pair<const char*, std::vector<std::string>>> indexes = {
            {"ta", {"a"}}, {"tb", {"b"}}, {"tcb", {"c", "b"}}, {"tbc", {"b", "c"}}, {"td", {"d"}}};
        for (const auto& [name, columns] : indexes) {
            MemIndex ix;
            ix.name = name;
            ix.table = "t";
            ix.columns = columns;
            for (const std::string& col : columns) ix.positions.push_back(col == "a" ? 0 : col == "b" ? 1 : col == "c" ? 2 : 3);
            ix.unique = columns.size() == 1 && (columns[0] == "a" || columns[0] == "d");
            db.mem_indexes.emplace(name, std::move(ix));
            db.rebuild_index(name);
        }

        auto stmt = parse(fmt::format("DELETE FROM t WHERE {}", c.where));
        ASSERT_TRUE(stmt);
        auto r = execute_delete(db, std::get<Statement::Delete>(stmt->node));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->get_if<ExecResult::Deleted>()->count, c.count);
        for (const auto& [name, columns] : indexes) {
            SCOPED_TRACE(name);
            const MemIndex after = db.mem_indexes.at(name);
            db.rebuild_index(name);
            const MemIndex& fresh = db.mem_indexes.at(name);
            EXPECT_TRUE(after.entries == fresh.entries);
            EXPECT_EQ(after.null_rows, fresh.null_rows);
            EXPECT_EQ(after.partial_rows, fresh.partial_rows);
        }
    }
}

// Adds an in-memory index of table t over the columns, built from its rows.
MemIndex& add_index(Database& db, const char* name, std::vector<std::string> columns) {
    MemIndex ix;
    ix.name = name;
    ix.table = "t";
    ix.columns = std::move(columns);
    db.mem_indexes.emplace(name, std::move(ix));
    db.rebuild_index(name);
    return db.mem_indexes.at(name);
}

// Runs the DELETE on `batch`, which removes some rows, and takes the same rows out of `single`
// (the same database) one at a time: every index is then alike, entry by entry, with the same
// ids in the same order, and the same rows without a key.
void expect_batch_as_one_by_one(Database& batch, Database& single, const char* where) {
    auto stmt = parse(fmt::format("DELETE FROM t WHERE {}", where));
    ASSERT_TRUE(stmt);
    auto r = execute_delete(batch, std::get<Statement::Delete>(stmt->node));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_GT(r->get_if<ExecResult::Deleted>()->count, 0u);

    const Table& left = batch.tables.at("t");
    const Table& all = single.tables.at("t");
    for (std::size_t i = 0; i < all.rows.size(); ++i)
        if (!std::binary_search(left.rowids.begin(), left.rowids.end(), all.rowids[i]))
            single.unindex_row("t", all.rowids[i], all.rows[i]);
    for (const auto& [name, want] : single.mem_indexes) {
        SCOPED_TRACE(name);
        const MemIndex& got = batch.mem_indexes.at(name);
        ASSERT_EQ(got.entries.size(), want.entries.size());
        for (auto g = got.entries.begin(), w = want.entries.begin(); w != want.entries.end(); ++g, ++w) {
            EXPECT_EQ(debug_list(g->first), debug_list(w->first));
            EXPECT_EQ(g->second, w->second) << debug_list(w->first);
        }
        EXPECT_EQ(got.null_rows, want.null_rows);
        EXPECT_EQ(got.partial_rows, want.partial_rows);
    }
}

// The batch removal orders and groups the removed rows' keys by their heads, reads a row only
// where heads tie, and filters an id list beside the removed ids when the list is in order. It
// must leave every entry, its key and the order of its ids, as taking the rows out one at a time
// does: keys of every kind in one column (an Int and the equal Float are different keys, a Text
// and a Uuid of the same bytes one key), texts that share their first eight bytes, -0 and +0,
// NaN, Nulls, and id lists that are out of order after updates moved rows between keys.
TEST(DeleteScale, BatchRemovalLeavesTheIndexesTheOneByOneRemovalLeaves) {
    constexpr int kRows = 2400;
    const auto mixed = [](int i) -> Value {
        const int v = i % 40;
        switch (i % 12) {
            case 0: return I(v);
            case 1: return F(v);
            case 2: return T(fmt::format("shared prefix {}", v % 7));
            case 3: return Value::uuid(fmt::format("shared prefix {}", v % 5));
            case 4: return B(v % 2 == 0);
            case 5: return Value::null();
            case 6: return F(v % 2 == 0 ? -0.0 : 0.0);
            case 7: return T(v % 3 == 0 ? "" : "a");
            case 8: return Value::date(fmt::format("2024-01-{:02}", 1 + v % 3));
            case 9: return T(fmt::format("a text too long to sit inside the value itself {}", v % 4));
            case 10: return I(testing::kMin + v % 3);
            default: return F(v % 2 == 0 ? testing::kNaN : -testing::kInf);
        }
    };
    const std::vector<std::pair<const char*, std::vector<std::string>>> indexes = {
        {"tm", {"m"}}, {"tmb", {"m", "b"}}, {"tbm", {"b", "m"}}, {"tb", {"b"}}};
    auto make = [&] {
        std::vector<Row> rows;
        for (int i = 0; i < kRows; ++i) rows.push_back({I(i), I(i % 5), mixed(i), I(i % 12), I(i % 3)});
        Database db = detached_table({"a", "b", "m", "k", "c"}, "", std::move(rows));
        for (const auto& [name, columns] : indexes) {
            MemIndex& ix = add_index(db, name, columns);
            // Every third list reversed, as updates that move rows into a key leave it.
            int n = 0;
            for (auto& [key, ids] : ix.entries)
                if (n++ % 3 == 0) {
                    std::vector<std::int64_t> reversed = ids.to_vector();
                    std::reverse(reversed.begin(), reversed.end());
                    ids = RowIdList(reversed);
                }
        }
        return db;
    };
    const char* cases[] = {
        "c = 0",                           // every kind, many keys, some lists emptied
        "b = 2",                           // a fifth of every list
        "a >= 600 AND a < 1800",           // a run in the middle
        "k = 2 OR k = 3",                  // a Text and a Uuid of the same bytes: one key
        "k = 1 OR k = 6",                  // Floats: -0 and +0 apart, Ints not joined
        "k = 5 OR k = 11",                 // Nulls beside NaNs
        "k = 9 AND b < 3",                 // heap texts sharing their heads
        "a >= 0",                          // every row
    };
    for (const char* where : cases) {
        SCOPED_TRACE(where);
        Database batch = make();
        Database single = make();
        expect_batch_as_one_by_one(batch, single, where);
    }
}

// Texts are ordered and grouped beside the removed rows by their first sixteen bytes and their
// length: texts that agree there but differ in length by trailing zero bytes, or past the
// sixteenth byte, or in a byte above 0x7f, must stay different keys, and texts ending within
// the sixteen bytes must still come before the longer texts they begin.
TEST(DeleteScale, TextsAlikeInTheirFirstSixteenBytesStayApartInTheBatchRemoval) {
    using namespace std::string_literals;
    const std::vector<std::string> texts = {
        ""s, "\0"s, "ab"s, "ab\0"s, "ab\0\0"s, "ab\0c"s, "sixteen bytes ok"s, "sixteen bytes ok\0"s,
        "sixteen bytes ok!"s, "sixteen bytes ok!!"s, "sixteen bytes o\xff"s, "fifteen bytes o"s,
        "sixteen bytes ok and then more"s, "sixteen bytes ok and then less"s, "\xff\xfe"s, "cancelled"s, "cancelleD"s};
    auto make = [&] {
        std::vector<Row> rows;
        for (int i = 0; i < 800; ++i) rows.push_back({I(i), T(texts[static_cast<std::size_t>(i * 7) % texts.size()]), I(i % 3)});
        Database db = detached_table({"a", "b", "c"}, "b", std::move(rows));
        add_index(db, "tb", {"b"});
        add_index(db, "tbc", {"b", "c"});
        add_index(db, "tcb", {"c", "b"});
        return db;
    };
    for (const char* where : {"c = 1", "a >= 100 AND a < 500", "c = 0 OR a < 50", "a >= 0"}) {
        SCOPED_TRACE(where);
        Database batch = make();
        Database single = make();
        expect_batch_as_one_by_one(batch, single, where);
    }
}

}  // namespace
}  // namespace quorlix
