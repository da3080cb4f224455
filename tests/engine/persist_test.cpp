#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database.h"
#include "value/keycodec.h"
#include "engine/stored_rows.h"
#include "executor/sql_run.h"
#include "support/statements.h"
#include "support/stored_db.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::expect_agrees;
using testing::int_col;
using testing::int_rows;
using testing::Runner;
using testing::StoredDb;
using testing::text_col;
using Ids = std::vector<std::int64_t>;

using namespace testing;

Ids stored_ids(StoredDb& s, const std::string& table) {
    Ids out;
    auto rows = testing::stored_rows(*s.db, table);
    EXPECT_TRUE(rows) << rows.error().display();
    if (rows)
        for (auto& [id, r] : *rows) out.push_back(id);
    return out;
}

struct PersistTest : ::testing::Test {
    StoredDb s;
    Runner run{*s.db};
    void table_t() {
        ASSERT_TRUE(run.create_table("t", {int_col("a"), text_col("b")}));
        ASSERT_TRUE(run.create_index("ub", "t", {"b"}, true));
    }
    void reopen() {
        s.reopen();
        run = Runner(*s.db);
    }
    std::uint64_t changes() { return s.pager().change_count(); }
};

TEST_F(PersistTest, RowChangesAreAppliedOneByOne) {
    table_t();
    ASSERT_TRUE(run.insert("t", int_rows(1, 3)));
    ASSERT_TRUE(run.insert("t", int_rows(4, 6)));
    ASSERT_TRUE(run.update("t", [](const Row& r) { return r[0].as_int() == 2; }, [](Row& r) { r[1] = T("two"); }));
    ASSERT_TRUE(run.erase("t", [](const Row& r) { return r[0].as_int() % 3 == 0; }));
    // No rewrite happened: the gaps the delete left are in both.
    EXPECT_EQ(s.db->tables.at("t").rowids, (Ids{1, 2, 4, 5}));
    EXPECT_EQ(stored_ids(s, "t"), (Ids{1, 2, 4, 5}));
    expect_agrees(s, "t");

    // After a reopen memory hands out ids from the stored hint, and storage follows them.
    run = Runner(*s.db);
    ASSERT_TRUE(run.insert("t", int_rows(7, 7)));
    EXPECT_EQ(s.db->tables.at("t").rowids.back(), 1026);
    ASSERT_TRUE(run.update("t", [](const Row& r) { return r[0].as_int() == 7; }, [](Row& r) { r[1] = T("seven"); }));
    expect_agrees(s, "t");
}

TEST_F(PersistTest, ChangesThatDoNotFitTheStoredRowsRewriteFromMemory) {
    table_t();
    ASSERT_TRUE(run.insert("t", int_rows(1, 4)));
    ASSERT_TRUE(run.erase("t", [](const Row& r) { return r[0].as_int() == 2; }));
    // The stored row 3 no longer holds what memory thinks it held.
    ASSERT_TRUE(store_row(s.st(), "t", [] {
        Bytes k;
        encode_key_component(Value::integer(3), k);
        return k;
    }(), Row{I(3), T("tampered")}));
    ASSERT_TRUE(run.update("t", [](const Row& r) { return r[0].as_int() == 3; }, [](Row& r) { r[1] = T("three"); }));
    EXPECT_EQ(s.db->tables.at("t").rowids, (Ids{1, 2, 3}));
    EXPECT_EQ(s.db->tables.at("t").next_rowid, 4u);
    expect_agrees(s, "t");
}

TEST_F(PersistTest, InsertRefusedOnlyByTheStoredUniqueCheckRewrites) {
    table_t();
    ASSERT_TRUE(run.insert("t", int_rows(1, 3)));
    // Memory has lost its unique index; storage still checks.
    s.db->mem_indexes.erase("ub");
    auto r = run.insert("t", {{I(9), T("v2")}});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(s.db->tables.at("t").rowids, (Ids{1, 2, 3, 4}));
    expect_agrees(s, "t");
}

TEST_F(PersistTest, TruncateRestartsBothCounters) {
    table_t();
    ASSERT_TRUE(run.insert("t", int_rows(1, 3)));
    ASSERT_TRUE(run.truncate("t"));
    const CatalogEntry& e = s.st().catalog.at("t");
    EXPECT_EQ(e.next_rowid, 1u);
    EXPECT_EQ(e.rowid_hint, 1025u);
    EXPECT_TRUE(s.db->tables.at("t").rowids.empty());
    EXPECT_EQ(s.db->tables.at("t").next_rowid, 1u);
    ASSERT_TRUE(run.insert("t", int_rows(5, 6)));
    EXPECT_EQ(s.db->tables.at("t").rowids, (Ids{1, 2}));
    expect_agrees(s, "t");
}

TEST_F(PersistTest, SchemaStatementsReachTheCatalog) {
    table_t();
    ASSERT_TRUE(run.insert("t", int_rows(1, 3)));
    ASSERT_TRUE(run.create_index("ia", "t", {"a"}));
    ASSERT_TRUE(run.set_policy("t", "field_merge"));
    ASSERT_TRUE(run.create_table("u", {int_col("x")}));
    reopen();
    EXPECT_TRUE(s.db->mem_indexes.contains("ia"));
    EXPECT_EQ(s.db->merge_policies.at("t"), "field_merge");
    ASSERT_TRUE(run.drop_index("ia"));
    ASSERT_TRUE(run.set_policy("t", std::nullopt));
    ASSERT_TRUE(run.drop_table("u"));
    reopen();
    EXPECT_FALSE(s.db->mem_indexes.contains("ia"));
    EXPECT_FALSE(s.db->merge_policies.contains("t"));
    EXPECT_FALSE(s.st().catalog.contains("u"));
    EXPECT_EQ(s.check(), "");
}

TEST_F(PersistTest, AlterRenumbersAndDropsIndexesOverGoneColumns) {
    table_t();
    ASSERT_TRUE(run.insert("t", int_rows(1, 4)));
    ASSERT_TRUE(run.erase("t", [](const Row& r) { return r[0].as_int() == 1; }));
    ASSERT_TRUE(run.create_index("ia", "t", {"a"}));
    ASSERT_TRUE(run.add_column("t", int_col("c")));
    EXPECT_EQ(s.db->tables.at("t").rowids, (Ids{1, 2, 3}));
    expect_agrees(s, "t");

    run = Runner(*s.db);
    ASSERT_TRUE(run.drop_column("t", "a"));
    EXPECT_FALSE(s.db->mem_indexes.contains("ia"));
    EXPECT_EQ(s.st().catalog.at("t").indexes.size(), 1u);
    EXPECT_EQ(s.db->mem_indexes.at("ub").positions, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(s.db->index_lookup("t", std::vector<std::string>{"b"}, {T("v3")}), Ids{2});
    expect_agrees(s, "t");
    EXPECT_FALSE(s.db->mem_indexes.contains("ia"));
    EXPECT_EQ(s.db->mem_indexes.at("ub").positions, (std::vector<std::uint64_t>{0}));
}

TEST_F(PersistTest, OutcomesThatWriteNothing) {
    table_t();
    ASSERT_TRUE(run.insert("t", int_rows(1, 2)));
    ASSERT_TRUE(s.pager().commit());
    const std::uint64_t before = changes();
    const ExecResult nothing[] = {
        ExecResult::Inserted{"t", std::nullopt, 0, 2},
        ExecResult::Updated{"t", 0},
        ExecResult::Deleted{"t", 0, 2},
        ExecResult::Upserted{"t", 0, 0},
        ExecResult::MergePolicySet{"ghost", "lww"},
        ExecResult::TableDropped{"ghost"},
        ExecResult::IndexDropped{"ix", "ghost"},
        ExecResult::Rows{},
        ExecResult::TransactionStarted{},
        ExecResult::TransactionRolledBack{},
    };
    for (const ExecResult& r : nothing) {
        auto p = s.db->persist_statement(r);
        EXPECT_TRUE(p) << r.value.index() << ": " << p.error().display();
    }
    EXPECT_EQ(changes(), before);
    EXPECT_FALSE(s.pager().header_dirty());

    auto missing = s.db->persist_statement(ExecResult::IndexCreated{"i"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::execution("index 'i' not found"));
}

TEST(PersistDetachedTest, DetachedDatabaseStoresNothing) {
    Database db = Database::new_();
    db.detached = true;
    Runner run(db);
    ASSERT_TRUE(run.create_table("t", {int_col("a"), text_col("b")}));
    ASSERT_TRUE(run.insert("t", int_rows(1, 2)));
    ASSERT_TRUE(run.create_index("i", "t", {"a"}));
    ASSERT_TRUE(run.update("t", [](const Row&) { return true; }, [](Row& r) { r[1] = T("x"); }));
    ASSERT_TRUE(run.truncate("t"));
    ASSERT_TRUE(run.drop_table("t"));
    ASSERT_TRUE(db.persist_statement(ExecResult::TransactionCommitted{}));
    EXPECT_FALSE(db.storage.has_value());
    EXPECT_FALSE(db.temp_path.has_value());
}

// ---------------------------------------------------------------------------
// The COMMIT walk

TEST_F(PersistTest, CommitAppendsByGraftingAndRewritesWhatItDoubts) {
    table_t();
    ASSERT_TRUE(run.insert("t", int_rows(1, 3)));
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.insert("t", int_rows(4, 500)));
    ASSERT_TRUE(run.insert("t", int_rows(501, 700)));
    ASSERT_TRUE(run.commit());
    EXPECT_EQ(stored_ids(s, "t").back(), 700);
    expect_agrees(s, "t");

    // After the reopen memory numbers from the counter's bound, past the last stored row: the
    // graft keeps those ids, and the stored rows before them are not rewritten.
    run = Runner(*s.db);
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.insert("t", int_rows(701, 702)));
    ASSERT_TRUE(run.commit());
    const std::vector<std::int64_t>& ids = s.db->tables.at("t").rowids;
    EXPECT_GT(ids.back(), 702);
    EXPECT_EQ(ids[699], 700);
    EXPECT_EQ(stored_ids(s, "t"), Ids(ids.begin(), ids.end()));
    expect_agrees(s, "t");
}

TEST_F(PersistTest, CommitOfModifiedTables) {
    table_t();
    ASSERT_TRUE(run.insert("t", int_rows(1, 5)));
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.update("t", [](const Row& r) { return r[0].as_int() == 2; }, [](Row& r) { r[1] = T("two"); }));
    ASSERT_TRUE(run.erase("t", [](const Row& r) { return r[0].as_int() == 4; }));
    ASSERT_TRUE(run.insert("t", int_rows(6, 6)));
    ASSERT_TRUE(run.commit());
    EXPECT_EQ(stored_ids(s, "t"), (Ids{1, 2, 3, 5, 6}));
    expect_agrees(s, "t");

    // Marked changed with nothing recorded: memory is written anyway.
    run = Runner(*s.db);
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(s.db->ensure_table_loaded("t"));
    s.db->tables.at("t").rows[0][1] = T("silent");
    s.db->change_marks["t"] = ChangeMark{ChangeKind::Modified, 0};
    s.db->txn_tables.insert("t");
    ASSERT_TRUE(run.commit());
    expect_agrees(s, "t");
    EXPECT_EQ(s.db->tables.at("t").rows[0][1], T("silent"));
}

TEST_F(PersistTest, AppendBaseAboveTheRowCountFails) {
    table_t();
    ASSERT_TRUE(run.insert("t", int_rows(1, 2)));
    ASSERT_TRUE(run.begin());
    s.db->change_marks["t"] = ChangeMark{ChangeKind::Appended, 3};
    s.db->txn_tables.insert("t");
    auto r = s.db->persist_statement(ExecResult::TransactionCommitted{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::storage("append sync base_rows 3 exceeds row count 2"));
    EXPECT_TRUE(s.db->txn_tables.empty());
}

TEST_F(PersistTest, TablesCreatedInTheTransaction) {
    ASSERT_TRUE(run.begin());
    ASSERT_TRUE(run.create_table("n", {int_col("a"), text_col("b")}));
    ASSERT_TRUE(run.insert("n", int_rows(1, 300)));
    ASSERT_TRUE(run.create_index("nb", "n", {"b"}, true));
    ASSERT_TRUE(run.set_policy("n", "manual"));
    ASSERT_TRUE(run.create_table("gone", {int_col("a")}));
    ASSERT_TRUE(run.insert("gone", int_rows(1, 2)));
    ASSERT_TRUE(run.drop_table("gone"));
    EXPECT_FALSE(s.st().catalog.contains("n"));
    ASSERT_TRUE(run.commit());
    EXPECT_FALSE(s.st().catalog.contains("gone"));
    ASSERT_EQ(s.st().catalog.at("n").indexes.size(), 1u);
    expect_agrees(s, "n");
    EXPECT_EQ(s.db->merge_policies.at("n"), "manual");
    EXPECT_EQ(s.db->index_lookup("n", std::vector<std::string>{"b"}, {T("v7")}), Ids{7});
    EXPECT_FALSE(s.st().catalog.contains("gone"));
    // The stored unique index is live.
    run = Runner(*s.db);
    s.db->mem_indexes.erase("nb");
    ASSERT_TRUE(run.insert("n", {{I(0), T("v8")}}));
    EXPECT_EQ(s.db->tables.at("n").rowids.front(), 1);
    expect_agrees(s, "n");
}

// A unique index declared inside a transaction is judged by the rows memory holds then, not by
// the stored rows the transaction has yet to change; it reaches the file at COMMIT, or over the
// restored rows at ROLLBACK, where rows that break it take it away from memory too.
TEST_F(PersistTest, UniqueIndexDeclaredAfterChangesInATransaction) {
    struct Case {
        const char* name;
        bool commit;
        std::size_t stored_indexes;
    };
    for (const Case& c : {Case{"commit", true, 2}, Case{"rollback", false, 1}}) {
        SCOPED_TRACE(c.name);
        StoredDb fresh;
        Runner r(*fresh.db);
        ASSERT_TRUE(r.create_table("t", {int_col("a"), text_col("b")}));
        ASSERT_TRUE(r.insert("t", {{I(1), T("x")}, {I(2), T("x")}, {I(3), T("y")}}));
        ASSERT_TRUE(r.begin());
        ASSERT_TRUE(r.erase("t", [](const Row& row) { return row[0].as_int() == 2; }));
        auto made = r.create_index("u", "t", {"b"}, true);
        ASSERT_TRUE(made) << made.error().display();
        ASSERT_TRUE(r.create_index("ia", "t", {"a"}));
        ASSERT_TRUE(c.commit ? r.commit() : r.rollback());
        EXPECT_EQ(fresh.st().catalog.at("t").indexes.size(), c.stored_indexes);
        EXPECT_EQ(fresh.db->mem_indexes.contains("u"), c.commit);
        EXPECT_TRUE(fresh.db->mem_indexes.contains("ia"));
        expect_agrees(fresh, "t");
        EXPECT_EQ(fresh.db->mem_indexes.contains("u"), c.commit);
    }
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

using namespace testing;

// `count` rows for `INSERT INTO o VALUES ...` from `from` on: ids unique, customer ids shared
// by several rows and sometimes Null, statuses that share their first 40 bytes and are
// sometimes Null, amounts with ties.
std::string order_values(int from, int count) {
    std::string out;
    const std::string shared(40, 's');
    for (int i = from; i < from + count; ++i) {
        if (!out.empty()) out += ", ";
        const std::string c = i % 9 == 0 ? "NULL" : std::to_string((i * 7) % 23);
        const std::string st = i % 10 == 0 ? "NULL" : fmt::format("'{}{}'", shared, (i * 3) % 5);
        out += fmt::format("({}, {}, {}, {}.5)", i, c, st, i % 4);
    }
    return out;
}

void create_orders(Database& db) {
    for (const char* stmt : {"CREATE TABLE o (id INT, c INT, st TEXT, f FLOAT)", "CREATE UNIQUE INDEX o_id ON o (id)",
                             "CREATE INDEX o_c ON o (c)", "CREATE INDEX o_st ON o (st)", "CREATE INDEX o_cst ON o (c, st)",
                             "CREATE INDEX o_f ON o (f)"}) {
        auto r = sql(db, stmt);
        ASSERT_TRUE(r) << stmt << ": " << r.error().display();
    }
}

void run_all(Database& db, const std::vector<std::string>& stmts) {
    for (const std::string& stmt : stmts) {
        auto r = sql(db, stmt);
        ASSERT_TRUE(r) << stmt.substr(0, 60) << ": " << r.error().display();
    }
}

// A COMMIT that fills a table builds its index trees from the in-memory indexes where it can:
// the trees must hold exactly the stored rows' sorted keys, after a transaction rolled back
// over the same table, for a table filled by several INSERTs, and for a table dropped and
// created again inside the transaction, and the file must read back as memory shows it.
TEST(PersistIndexTrees, TreesWrittenAtCommitHoldTheSortedKeysOfTheStoredRows) {
    StoredDb s;
    create_orders(*s.db);
    run_all(*s.db, {"BEGIN", "INSERT INTO o VALUES " + order_values(1, 300), "ROLLBACK"});
    run_all(*s.db, {"BEGIN", "INSERT INTO o VALUES " + order_values(1, 400),
                    "INSERT INTO o VALUES " + order_values(401, 400), "COMMIT"});
    EXPECT_EQ(stored_index_keys(s, "o"), sorted_index_keys(s, "o"));
    expect_agrees(s, "o");

    run_all(*s.db, {"BEGIN", "DROP TABLE o"});
    create_orders(*s.db);
    run_all(*s.db, {"INSERT INTO o VALUES " + order_values(1000, 500), "COMMIT"});
    EXPECT_EQ(stored_index_keys(s, "o"), sorted_index_keys(s, "o"));
    expect_agrees(s, "o");
    ASSERT_EQ(stored_index_keys(s, "o").front().second.size(), 500u);

    s.reopen();
    EXPECT_EQ(stored_index_keys(s, "o"), sorted_index_keys(s, "o"));
}

// A transaction that updates a row twice cannot be written row by row (the second update
// expects the values the first left, not the stored ones): its COMMIT rewrites the table
// whole, as ALTER TABLE does outside a transaction. The new trees must take the old ones'
// pages: with rows that only shrink, the file never holds more pages than before the first
// rewrite, where trees built beside the old ones before these are freed would double it.
TEST(PersistRewrite, WholeTableRewritesTakeTheOldTreesPagesRoundAfterRound) {
    StoredDb s;
    create_orders(*s.db);
    run_all(*s.db, {"INSERT INTO o VALUES " + order_values(1, 1500)});
    ASSERT_TRUE(s.db->save());
    const std::uint64_t loaded = s.pager().page_count();
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        run_all(*s.db, {"BEGIN", "UPDATE o SET st = 'a' WHERE id = 7", "UPDATE o SET st = 'b' WHERE id = 7",
                        fmt::format("UPDATE o SET st = 'r{}' WHERE c = {}", round, round), "COMMIT"});
        EXPECT_LE(s.pager().page_count(), loaded);
        EXPECT_EQ(stored_index_keys(s, "o"), sorted_index_keys(s, "o"));
        expect_agrees(s, "o");
    }
    run_all(*s.db, {"DROP INDEX o_f", "ALTER TABLE o DROP COLUMN f"});
    EXPECT_LE(s.pager().page_count(), loaded);
    EXPECT_EQ(stored_index_keys(s, "o"), sorted_index_keys(s, "o"));
    expect_agrees(s, "o");
    ASSERT_TRUE(s.db->ensure_table_loaded("o"));
    const std::vector<Row>& rows = s.db->tables.at("o").rows;
    auto seven = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r[0] == I(7); });
    ASSERT_NE(seven, rows.end());
    EXPECT_EQ((*seven)[2], T("b"));
}

}  // namespace
}  // namespace quorlix
