#include "shadow/change_set.h"

#include <gtest/gtest.h>

#include "support/query_sql.h"
#include "support/statements.h"

namespace quorlix {
namespace {

using testing::int_col;
using testing::pk_col;
using testing::text_col;

Value I(std::int64_t v) { return Value::integer(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

ShadowOp ins(std::string table, Row row) { return ShadowOp{ShadowOp::Insert{std::move(table), std::move(row)}}; }
ShadowOp upd(std::string table, std::int64_t pk, std::optional<Row> before, Row row) {
    return ShadowOp{ShadowOp::Update{std::move(table), I(pk), std::move(before), std::move(row)}};
}
ShadowOp del(std::string table, std::int64_t pk, std::optional<Row> before) {
    return ShadowOp{ShadowOp::Delete{std::move(table), I(pk), std::move(before)}};
}

struct ChangeSetTest : ::testing::Test {
    Database db = Database::new_();
    void SetUp() override {
        testing::make_table(db, "t", {pk_col("id"), text_col("name")}, {{I(1), T("a")}, {I(2), T("b")}});
        testing::make_table(db, "log", {int_col("n")}, {});
    }
};

TEST_F(ChangeSetTest, FoldKeepsTheFirstBeforeImageAndTheLastAfterImage) {
    const Row r1{I(1), T("a")};
    struct Case {
        const char* name;
        std::vector<ShadowOp> ops;
        BeforeImage::Kind before;
        std::optional<Row> before_row;
        std::optional<Row> after;
    };
    const std::vector<Case> cases = {
        {"insert+update", {ins("t", {I(9), T("x")}), upd("t", 9, Row{I(9), T("x")}, {I(9), T("y")})},
         BeforeImage::Kind::Absent, std::nullopt, Row{I(9), T("y")}},
        {"insert+delete", {ins("t", {I(9), T("x")}), del("t", 9, Row{I(9), T("x")})}, BeforeImage::Kind::Absent,
         std::nullopt, std::nullopt},
        {"update x3", {upd("t", 1, r1, {I(1), T("b")}), upd("t", 1, Row{I(1), T("b")}, {I(1), T("c")}),
                       upd("t", 1, Row{I(1), T("c")}, {I(1), T("d")})},
         BeforeImage::Kind::Row, r1, Row{I(1), T("d")}},
        {"update+delete", {upd("t", 1, r1, {I(1), T("b")}), del("t", 1, Row{I(1), T("b")})}, BeforeImage::Kind::Row,
         r1, std::nullopt},
        {"delete+insert", {del("t", 1, r1), ins("t", {I(1), T("z")})}, BeforeImage::Kind::Row, r1, Row{I(1), T("z")}},
        {"update without image", {upd("t", 1, std::nullopt, {I(1), T("b")})}, BeforeImage::Kind::Unknown,
         std::nullopt, Row{I(1), T("b")}},
    };
    for (const Case& c : cases) {
        auto set = build_change_set(db.tables, c.ops);
        ASSERT_TRUE(set) << c.name << ": " << set.error().display();
        ASSERT_EQ(set->changes.size(), 1u) << c.name;
        const NetChange& change = set->changes.begin()->second;
        EXPECT_EQ(change.before.kind, c.before) << c.name;
        if (c.before_row) {
            EXPECT_EQ(change.before.row, *c.before_row) << c.name;
        }
        EXPECT_EQ(change.after, c.after) << c.name;
    }
}

TEST_F(ChangeSetTest, RefusalsNameTheOffendingTable) {
    struct Case {
        const char* name;
        std::vector<ShadowOp> ops;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown tables, first in byte order", {ins("b", {I(1)}), ins("a", {I(1)})},
         "Execution error: shadow references unknown table 'a'"},
        {"names differ only in case", {ins("T", {I(1), T("x")})}, "Execution error: shadow references unknown table 'T'"},
        {"unknown table before a width fault", {upd("t", 1, std::nullopt, {I(1)}), ins("zz", {})},
         "Execution error: shadow references unknown table 'zz'"},
        {"update one value short", {upd("t", 1, std::nullopt, {I(1)})},
         "Execution error: shadow row width mismatch on 't' — schema divergence"},
        {"keyed insert too wide", {ins("t", {I(5), T("x"), T("y")})},
         "Execution error: shadow row width mismatch on 't' — schema divergence"},
        {"keyless insert too wide", {ins("log", {I(1), I(2)})},
         "Execution error: shadow row width mismatch on 'log' — schema divergence"},
        {"delete on a keyless table", {del("log", 1, std::nullopt)},
         "Execution error: shadow Update/Delete on table 'log' without PK column"},
        {"update on a keyless table", {upd("log", 1, std::nullopt, {I(1)})},
         "Execution error: shadow Update/Delete on table 'log' without PK column"},
    };
    for (const Case& c : cases) {
        auto set = build_change_set(db.tables, c.ops);
        ASSERT_FALSE(set) << c.name;
        EXPECT_EQ(set.error().display(), c.message) << c.name;
    }
}

TEST_F(ChangeSetTest, DeleteIsAcceptedWhateverItsBeforeImageHolds) {
    auto set = build_change_set(db.tables, {del("t", 2, Row{I(2)})});
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->changes.begin()->second.after);
}

TEST_F(ChangeSetTest, KeylessInsertsStayUnfoldedInOpOrder) {
    auto set = build_change_set(db.tables, {ins("log", {I(2)}), ins("log", {I(1)}), ins("log", {I(2)})});
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->changes.empty());
    EXPECT_TRUE(set->base_keys.empty());
    ASSERT_EQ(set->keyless_inserts.size(), 3u);
    EXPECT_EQ(set->keyless_inserts[0].second, (Row{I(2)}));
    EXPECT_EQ(set->keyless_inserts[1].second, (Row{I(1)}));
    EXPECT_EQ(set->pk_columns.at("log"), std::nullopt);
}

TEST_F(ChangeSetTest, BaseKeysKeepTheLaterOfTwoEqualPkTextsAndNullReadsNull) {
    Table& t = db.tables.find("t")->second;
    t.rows.push_back({I(1), T("again")});
    t.rows.push_back({Value::null(), T("nul")});
    t.rowids.push_back(10);
    t.rowids.push_back(11);
    auto set = build_change_set(db.tables, {ins("t", {Value::null(), T("n")})});
    ASSERT_TRUE(set);
    const BaseKeys& keys = set->base_keys.at("t");
    EXPECT_EQ(keys.at("1").position, 2u);
    EXPECT_EQ(keys.at("1").rowid, 10);
    EXPECT_EQ(keys.at("NULL").position, 3u);
    EXPECT_TRUE(set->changes.contains(RowKey{"t", "NULL"}));
}

TEST_F(ChangeSetTest, RowIdsOutOfStepWithRowsAreRenumbered) {
    Table& t = db.tables.find("t")->second;
    t.rowids = {7};
    t.next_rowid = 2;
    auto set = build_change_set(db.tables, {del("t", 2, std::nullopt)});
    ASSERT_TRUE(set);
    EXPECT_EQ(t.rowids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(t.next_rowid, 3u);
    EXPECT_EQ(set->base_keys.at("t").at("2").rowid, 2);
}

TEST_F(ChangeSetTest, FailedBuildLeavesRowIdsAlone) {
    Table& t = db.tables.find("t")->second;
    t.rowids = {7};
    ASSERT_FALSE(build_change_set(db.tables, {del("t", 2, std::nullopt), del("log", 1, std::nullopt)}));
    EXPECT_EQ(t.rowids, (std::vector<std::int64_t>{7}));
}

}  // namespace
}  // namespace quorlix
