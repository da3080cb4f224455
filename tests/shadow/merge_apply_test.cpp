/*
 * Runs accepted branch changes through to a page-file base and checks that rows in memory, rows in
 * storage and the indexes agree afterwards. Base::apply follows the order of a merge: build the
 * change set, classify it, check unique indexes, back up the touched tables, write, and restore
 * the backup if writing fails. The tests cover the row order after deletes, failures that only
 * storage detects, and updates that need no write.
 */
#include "shadow/merge_apply.h"

#include <gtest/gtest.h>

#include "shadow/conflict.h"
#include "shadow/unique_check.h"
#include "support/fault_vfs.h"
#include "support/statements.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

using testing::int_col;
using testing::pk_col;

Value I(std::int64_t v) { return Value::integer(v); }

ShadowOp ins(std::string table, Row row) { return ShadowOp{ShadowOp::Insert{std::move(table), std::move(row)}}; }
ShadowOp upd(std::int64_t pk, Row before, Row row) {
    return ShadowOp{ShadowOp::Update{"t", I(pk), std::move(before), std::move(row)}};
}
ShadowOp del(std::int64_t pk, Row before) { return ShadowOp{ShadowOp::Delete{"t", I(pk), std::move(before)}}; }

// A page-file base with t (id PK, code INT) under a unique index u_code, rows (i, 10 i) for
// i = 1..n, committed; and a keyless table k (x INT).
struct Base {
    // Members are destroyed in reverse order, so the database closes before its file system object
    // goes and before the directory is removed.
    testing::TempDir dir{"merge_apply"};
    std::shared_ptr<testing::FaultVfs> vfs = std::make_shared<testing::FaultVfs>();
    std::optional<Database> db;

    explicit Base(int n) {
        auto created = Database::create_paged(dir.path() + "/base.db", vfs);
        EXPECT_TRUE(created) << created.error().display();
        db.emplace(std::move(*created));
        testing::Runner run(*db);
        std::vector<Row> rows;
        for (int i = 1; i <= n; ++i) rows.push_back({I(i), I(10 * i)});
        EXPECT_TRUE(run.create_table("t", {pk_col("id"), int_col("code")}));
        EXPECT_TRUE(run.insert("t", rows));
        EXPECT_TRUE(run.create_index("u_code", "t", {"code"}, true));
        EXPECT_TRUE(run.create_table("k", {int_col("x")}));
        // Saving here commits the starting rows, so later write counts and restores are measured
        // from a settled base.
        EXPECT_TRUE(db->save());
    }

    Result<void> apply(const std::vector<ShadowOp>& ops) {
        auto set = build_change_set(db->tables, ops);
        EXPECT_TRUE(set);
        const MergePlan plan = classify_conflicts(*db, *set, {}, MergePolicy::Lww);
        EXPECT_TRUE(check_unique_indexes(db->mem_indexes, plan.accepted, set->base_keys));
        // The backup must be taken before the first write, since apply_changes_to_base can fail
        // after some rows have already been changed.
        TableBackup backup = backup_touched_tables(*db, set->tables);
        auto r = apply_changes_to_base(*db, plan.accepted, set->keyless_inserts, set->base_keys);
        if (!r) restore_touched_tables(*db, std::move(backup));
        return r;
    }

    std::vector<std::pair<std::int64_t, Row>> stored(const std::string& table) {
        auto rows = testing::stored_rows(*db, table);
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<std::pair<std::int64_t, Row>>{};
    }
};

TEST(MergeApplyTest, DeletesAtTwoPositionsAndAnInsertKeepTheSurvivorsInOrder) {
    Base base(6);
    // The deleted rows sit at positions 2 and 5. Removing the first shifts the second, so a
    // careless order would take out the wrong row.
    ASSERT_TRUE(base.apply({del(3, {I(3), I(30)}), del(6, {I(6), I(60)}), ins("t", {I(7), I(70)}),
                            upd(2, {I(2), I(20)}, {I(2), I(21)}), ins("k", {I(1)})}));
    const Table& t = base.db->tables.at("t");
    EXPECT_EQ(t.rows, (std::vector<Row>{{I(1), I(10)}, {I(2), I(21)}, {I(4), I(40)}, {I(5), I(50)}, {I(7), I(70)}}));
    EXPECT_EQ(t.rowids, (std::vector<std::int64_t>{1, 2, 4, 5, 7}));
    // The insert took row id 7, the next one free after six rows. The ids 3 and 6 are not handed
    // out again, and the counter moves on to 8.
    EXPECT_EQ(t.next_rowid, 8u);
    std::vector<std::pair<std::int64_t, Row>> expected;
    for (std::size_t i = 0; i < t.rows.size(); ++i) expected.emplace_back(t.rowids[i], t.rows[i]);
    // Storage must hold the same ids and rows, in the same order, as the table in memory.
    EXPECT_EQ(base.stored("t"), expected);
    EXPECT_EQ(base.stored("k").size(), 1u);
    // The in-memory indexes follow the merge.
    EXPECT_EQ(base.db->pk_lookup("t", I(7)), 7);
    EXPECT_FALSE(base.db->pk_lookup("t", I(3)));
    // The update moved code from 20 to 21, so the new key must be present and the old one gone.
    EXPECT_TRUE(base.db->mem_indexes.at("u_code").entries.contains(IndexKey{I(21)}));
    EXPECT_FALSE(base.db->mem_indexes.at("u_code").entries.contains(IndexKey{I(20)}));
}

TEST(MergeApplyTest, SwapOfUniqueValuesFailsInStorageAndIsRestoredOnBothSides) {
    Base base(3);
    // The final rows hold no duplicate, so the unique check in apply passes. Writing goes row by
    // row, though: row 1 takes 20 while row 2 still holds it, and the stored index refuses.
    auto r = base.apply({upd(1, {I(1), I(10)}, {I(1), I(20)}), upd(2, {I(2), I(20)}, {I(2), I(10)})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Execution error: unique constraint violated: duplicate key [Int(20)]")
        << r.error().display();
    const std::vector<Row> rows{{I(1), I(10)}, {I(2), I(20)}, {I(3), I(30)}};
    EXPECT_EQ(base.db->tables.at("t").rows, rows);
    EXPECT_EQ(base.db->tables.at("t").rowids, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(base.stored("t"), (std::vector<std::pair<std::int64_t, Row>>{{1, rows[0]}, {2, rows[1]}, {3, rows[2]}}));
    // Key 20 must point at row 2 again, which shows that the restore also covers the in-memory
    // index.
    EXPECT_EQ(base.db->mem_indexes.at("u_code").entries.at(IndexKey{I(20)}).to_vector(), (std::vector<std::int64_t>{2}));
}

TEST(MergeApplyTest, UpdateEqualToTheBaseRowWritesNothing) {
    Base base(2);
    const std::uint64_t writes = base.vfs->count(testing::FaultVfs::Op::Write);
    // The ancestor code was 11 and both sides now hold 10. The change is accepted as the same row
    // on both sides, but nothing differs from the base, so even the save that follows adds no
    // write.
    ASSERT_TRUE(base.apply({upd(1, {I(1), I(11)}, {I(1), I(10)})}));
    ASSERT_TRUE(base.db->save());
    EXPECT_EQ(base.vfs->count(testing::FaultVfs::Op::Write), writes);
}

TEST(MergeApplyTest, InsertTakingTheKeyOfARowDeletedEarlierInKeyOrderIsStored) {
    Base base(2);
    // "1" (deleted, code 10) sorts before "5" (inserted, code 10): the key is free by then.
    ASSERT_TRUE(base.apply({del(1, {I(1), I(10)}), ins("t", {I(5), I(10)})}));
    EXPECT_EQ(base.db->tables.at("t").rows, (std::vector<Row>{{I(2), I(20)}, {I(5), I(10)}}));
}

TEST(MergeApplyTest, KeylessInsertMeetsTheStoredUniqueIndex) {
    Base base(1);
    testing::Runner run(*base.db);
    ASSERT_TRUE(run.create_index("u_x", "k", {"x"}, true));
    ASSERT_TRUE(run.insert("k", {{I(4)}}));
    // Rows without a key are not part of plan.accepted, so the unique check in apply does not see
    // them. The duplicate 4 comes to light only when the rows are written.
    auto r = base.apply({ins("k", {I(5)}), ins("k", {I(4)})});
    ASSERT_FALSE(r);
    // The insert of 5 would have been valid alone, but it is undone together with the failed one.
    EXPECT_EQ(base.db->tables.at("k").rows, (std::vector<Row>{{I(4)}}));
    EXPECT_EQ(base.stored("k").size(), 1u);
}

}  // namespace
}  // namespace quorlix
