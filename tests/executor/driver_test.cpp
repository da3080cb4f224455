/*
 * Runs statements through the driver and checks that memory, the transaction bookkeeping and the
 * database file still agree afterwards, above all when a file operation fails half-way. The
 * fixture keeps a page-file database on a FaultVfs: a test arms a failure with `fail`, runs a
 * statement, lifts a lasting failure with `clear`, and then usually reopens the file to compare it
 * with memory. An error that mentions "transaction recovery" means that going back failed as well,
 * and after it writes are refused until a reopen. The remaining tests use databases without a file
 * for the row cache, the table lists and deeply nested statements.
 */
#include "executor/driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "executor/execute_prepared.h"
#include "executor/result_rows.h"
#include "executor/sql_run.h"
#include "parser/parser.h"
#include "parser/prepared.h"
#include "support/fault_vfs.h"
#include "support/small_stack.h"
#include "support/statements.h"
#include "support/temp_dir.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::FaultVfs;
using testing::I;
using testing::sql;
using testing::sql_error;
using testing::T;
using Op = FaultVfs::Op;

// A page-file database behind a FaultVfs, with t (a INT, b TEXT) holding (1,'x'), (2,'y').
class Driver : public ::testing::Test {
protected:
    // The same `vfs` is passed at each opening, so a failure that is still armed also applies to
    // the reopened database.
    void open() {
        auto d = Database::open(path, vfs);
        ASSERT_TRUE(d) << d.error().display();
        db.emplace(std::move(*d));
    }
    void reopen() {
        // The old database is destroyed first. open() creates the new one before it replaces `db`,
        // so without this reset two databases would have the path open at once.
        db.reset();
        open();
    }
    void SetUp() override {
        open();
        EXPECT_SQL_OK(*db, "CREATE TABLE t (a INT, b TEXT)");
        EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (1, 'x'), (2, 'y')");
        // Saving here puts both rows in the file, which makes `original` the committed state that
        // the failure tests expect to return to.
        ASSERT_TRUE(db->save());
    }
    // The rows of a table after loading it.
    std::vector<Row> rows(const std::string& table) {
        // After a reopen a table is not in memory until something loads it, so reading `tables`
        // directly would find nothing.
        auto r = db->ensure_table_loaded(table);
        EXPECT_TRUE(r) << r.error().display();
        auto t = db->tables.find(table);
        return t == db->tables.end() ? std::vector<Row>{} : t->second.rows;
    }
    const std::vector<Row> original{{I(1), T("x")}, {I(2), T("y")}};

    // Declaration order matters: `path` is computed from `dir`, and members are destroyed in
    // reverse, so the database closes before its directory object goes.
    testing::TempDir dir{"driver"};
    std::string path = dir.path() + "/db.dvkp";
    std::shared_ptr<FaultVfs> vfs = std::make_shared<FaultVfs>();
    std::optional<Database> db;
};

TEST_F(Driver, TransactionStatementsWithoutTheRightStateAreRefused) {
    EXPECT_EQ(sql_error(*db, "COMMIT"), "Execution error: no active transaction");
    EXPECT_EQ(sql_error(*db, "ROLLBACK"), "Execution error: no active transaction");
    auto begun = sql(*db, "BEGIN");
    ASSERT_TRUE(begun);
    EXPECT_TRUE(begun->is<ExecResult::TransactionStarted>());
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (3, 'z')");
    // The refused BEGIN must leave the open transaction as it was: `t` is still listed as touched,
    // and the COMMIT still writes the third row.
    EXPECT_EQ(sql_error(*db, "BEGIN"), "Execution error: there is already an active transaction");
    EXPECT_TRUE(db->txn_tables.contains("t"));
    auto committed = sql(*db, "COMMIT");
    ASSERT_TRUE(committed);
    EXPECT_TRUE(committed->is<ExecResult::TransactionCommitted>());
    EXPECT_FALSE(db->txn_snapshots);
    reopen();
    EXPECT_EQ(rows("t").size(), 3u);
}

TEST_F(Driver, MarksFollowTheStrongestChangeAndCommitWritesEachWay) {
    EXPECT_SQL_OK(*db, "CREATE TABLE u (a INT)");
    EXPECT_SQL_OK(*db, "INSERT INTO u VALUES (1), (2)");
    EXPECT_SQL_OK(*db, "BEGIN");
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (3, 'z')");
    EXPECT_SQL_OK(*db, "TRUNCATE TABLE u");
    EXPECT_SQL_OK(*db, "INSERT INTO u VALUES (9)");
    EXPECT_SQL_OK(*db, "CREATE TABLE n (a INT)");
    EXPECT_SQL_OK(*db, "INSERT INTO n VALUES (5), (6)");
    // A mark holds the kind of change and the row count it started from: `t` had two rows, so only
    // the third is new, while `n` was created here and starts from 0. For `u` the later INSERT
    // doesn't weaken the mark left by TRUNCATE; it stays Rewritten.
    EXPECT_EQ(db->change_marks.at("t").kind, ChangeKind::Appended);
    EXPECT_EQ(db->change_marks.at("t").base_rows, 2u);
    EXPECT_EQ(db->change_marks.at("u").kind, ChangeKind::Rewritten);
    EXPECT_EQ(db->change_marks.at("n").kind, ChangeKind::Appended);
    EXPECT_EQ(db->change_marks.at("n").base_rows, 0u);
    EXPECT_SQL_OK(*db, "COMMIT");
    EXPECT_TRUE(db->change_marks.empty());
    EXPECT_TRUE(db->pending_changes.empty());
    const auto t = rows("t");
    reopen();
    EXPECT_EQ(rows("t"), t);
    EXPECT_EQ(rows("u"), (std::vector<Row>{{I(9)}}));
    EXPECT_EQ(rows("n"), (std::vector<Row>{{I(5)}, {I(6)}}));
    // TRUNCATE starts the row ids over, so the row inserted after it has id 1 although two rows
    // had been there before.
    EXPECT_EQ(db->tables.at("u").rowids, std::vector<std::int64_t>{1});
}

TEST_F(Driver, FailedCreateInsideATransactionLeavesItUsable) {
    EXPECT_SQL_OK(*db, "BEGIN");
    EXPECT_EQ(sql_error(*db, "CREATE TABLE t (a INT)"), "Execution error: table 't' already exists");
    // The refused CREATE names an existing table, so the mark has to count its two stored rows. A
    // base of 0, as for a table created in the transaction, would describe those rows as new.
    EXPECT_EQ(db->change_marks.at("t").kind, ChangeKind::Appended);
    EXPECT_EQ(db->change_marks.at("t").base_rows, 2u);
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (3, 'z')");
    EXPECT_SQL_OK(*db, "COMMIT");
    reopen();
    EXPECT_EQ(rows("t").size(), 3u);
}

TEST_F(Driver, RollbackForgetsATableCreatedInTheTransaction) {
    EXPECT_SQL_OK(*db, "BEGIN");
    EXPECT_SQL_OK(*db, "CREATE TABLE n (a INT)");
    EXPECT_SQL_OK(*db, "INSERT INTO n VALUES (1)");
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (3, 'z')");
    auto r = sql(*db, "ROLLBACK");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is<ExecResult::TransactionRolledBack>());
    EXPECT_FALSE(db->tables.contains("n"));
    // The name must be unknown to later statements too, not just absent from `tables`.
    EXPECT_EQ(sql_error(*db, "INSERT INTO n VALUES (1)"), "Execution error: table 'n' not found");
    EXPECT_EQ(rows("t"), original);
    // Saving after the ROLLBACK shows that nothing of the transaction was left waiting to be
    // written; the catalog is then checked from the file.
    ASSERT_TRUE(db->save());
    reopen();
    EXPECT_FALSE(db->storage->catalog.contains("n"));
    EXPECT_EQ(rows("t"), original);
}

TEST_F(Driver, RollbackOfDropTableBringsBackIndexesUniquenessAndPolicy) {
    ASSERT_TRUE(db->ensure_table_loaded("t"));
    testing::Runner runner(*db);
    ASSERT_TRUE(runner.create_index("ua", "t", {"a"}, true));
    ASSERT_TRUE(runner.set_policy("t", "manual"));
    EXPECT_SQL_OK(*db, "BEGIN");
    EXPECT_SQL_OK(*db, "DROP TABLE t");
    EXPECT_FALSE(db->storage->catalog.contains("t"));  // written at once
    // Because the DROP has already reached the catalog, the ROLLBACK can't rely on the stored
    // table still being there. The save below has to write the table, its index and its policy
    // again.
    EXPECT_SQL_OK(*db, "ROLLBACK");
    EXPECT_EQ(rows("t"), original);
    EXPECT_EQ(db->merge_policies.at("t"), "manual");
    // A refused duplicate proves that the index came back with its keys and its unique flag, where
    // finding its name would prove only that it is listed.
    EXPECT_EQ(sql_error(*db, "INSERT INTO t VALUES (1, 'again')"),
              "Execution error: unique constraint violated: duplicate key [Int(1)]");
    ASSERT_TRUE(db->save());
    reopen();
    EXPECT_EQ(rows("t"), original);
    EXPECT_TRUE(db->mem_indexes.contains("ua"));
    EXPECT_EQ(db->merge_policies.at("t"), "manual");
}

TEST_F(Driver, FailedCommitRestoresTheStateBeforeTheTransaction) {
    EXPECT_SQL_OK(*db, "BEGIN");
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (3, 'z')");
    EXPECT_SQL_OK(*db, "CREATE TABLE n (a INT)");
    vfs->fail(Op::Sync, 1);  // the COMMIT's log sync; the restore's goes through
    const std::string err = sql_error(*db, "COMMIT");
    // The message has to be the storage failure alone. Any mention of recovery would mean that the
    // restore had failed too.
    EXPECT_TRUE(err.starts_with("Storage error: ")) << err;
    EXPECT_EQ(err.find("transaction recovery"), std::string::npos) << err;
    EXPECT_FALSE(db->txn_snapshots);
    EXPECT_FALSE(db->tables.contains("n"));
    EXPECT_EQ(rows("t"), original);
    reopen();
    EXPECT_EQ(rows("t"), original);
    EXPECT_FALSE(db->storage->catalog.contains("n"));
}

// When even going back after a failed COMMIT fails (the log cannot be cut back durably, so
// it may still end in the COMMIT's own commit frame), the transaction is over all the same:
// memory shows the last commit, every later write and COMMIT is refused with the first
// cause until a reopen, reads go on, and the file keeps its last commit.
TEST_F(Driver, FailedCommitThatCannotBeTakenBackEndsTheTransactionAndRefusesWrites) {
    EXPECT_SQL_OK(*db, "BEGIN");
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (3, 'z')");
    // With `true` the failure lasts until clear(), so the sync needed to take the COMMIT back
    // fails after the COMMIT's own.
    vfs->fail(Op::Sync, 1, true);
    const std::string err = sql_error(*db, "COMMIT");
    vfs->clear();
    EXPECT_TRUE(err.starts_with("Storage error: WAL fsync failed: ")) << err;
    EXPECT_EQ(err.find("Storage error: Storage error:"), std::string::npos) << err;
    EXPECT_NE(err.find("; transaction recovery also failed: WAL fsync failed: "), std::string::npos) << err;
    EXPECT_FALSE(db->txn_snapshots);
    EXPECT_EQ(rows("t"), original);
    EXPECT_EQ(sql_error(*db, "INSERT INTO t VALUES (4, 'w')"), err);
    // BEGIN and ROLLBACK write nothing to the file and are still allowed. The refused COMMIT
    // leaves this transaction open, which is why ROLLBACK finds one to end.
    EXPECT_SQL_OK(*db, "BEGIN");
    EXPECT_EQ(sql_error(*db, "COMMIT"), err);
    EXPECT_SQL_OK(*db, "ROLLBACK");
    EXPECT_FALSE(db->save());  // still refused until a reopen
    reopen();
    EXPECT_EQ(rows("t"), original);
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (4, 'w')");
}

// An INSERT big enough to push dirty pages out of the page cache, so its persist writes.
Statement big_insert(int first, int count) {
    // The statement is built directly, without SQL text. At 1000 bytes a row, the 20000 rows the
    // callers ask for come to about 20 MB.
    Statement::Insert ins;
    ins.table = "t";
    for (int i = first; i < first + count; ++i) ins.rows.push_back({I(i), T(std::string(1000, 'q'))});
    return Statement{std::move(ins)};
}

TEST_F(Driver, FailedInsertPersistTakesTheRowsBackInMemoryAndFile) {
    // Only one write fails, so whatever the undo needs afterwards goes through.
    vfs->fail(Op::Write, 1);
    auto r = run_statement(*db, big_insert(10, 20000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Storage);
    EXPECT_EQ(r.error().message.find("transaction recovery"), std::string::npos) << r.error().display();
    EXPECT_EQ(rows("t"), original);
    // The row ids must go back together with the rows; ids left over from the failed rows would no
    // longer match them one to one.
    EXPECT_EQ(db->tables.at("t").rowids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(db->pending_changes.empty());
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (3, 'z')");
    // Memory is captured before the reopen and compared with the file, which shows that the INSERT
    // after the failure was stored in full.
    const std::vector<Row> seen = rows("t");
    ASSERT_TRUE(db->save());
    reopen();
    EXPECT_EQ(rows("t"), seen);
}

// Going back to the last commit reads the catalog again; when that fails too, memory keeps
// the statement's rows, so nothing more may be written until a reopen, while reads go on.
TEST_F(Driver, FailedInsertUndoReportsBothErrors) {
    // The failing write stops the persist, and the failing read then stops the return to the last
    // commit. Both have to last, as either operation may be tried more than once.
    vfs->fail(Op::Write, 1, true);
    vfs->fail(Op::Read, 1, true);
    auto r = run_statement(*db, big_insert(10, 20000));
    vfs->clear();
    ASSERT_FALSE(r);
    const std::string err = r.error().display();
    EXPECT_TRUE(err.starts_with("Storage error: WAL append failed: ")) << err;
    EXPECT_EQ(err.find("Storage error: Storage error:"), std::string::npos) << err;
    EXPECT_NE(err.find("; transaction recovery also failed: WAL read failed: "), std::string::npos) << err;
    EXPECT_EQ(sql_error(*db, "INSERT INTO t VALUES (3, 'z')"), err);
    // The helper returns "ok" for a statement that succeeds, so this line checks that reading
    // still works while writes are refused.
    EXPECT_EQ(sql_error(*db, "SELECT a FROM t WHERE a = 1"), "ok");
    EXPECT_FALSE(db->save());
    reopen();
    EXPECT_EQ(rows("t"), original);
}

// After a failed restore every COMMIT is refused with the first failure's text, however often
// it is retried: the text never wraps itself again.
TEST_F(Driver, RetriedCommitsKeepOneMessageOfFixedLength) {
    EXPECT_SQL_OK(*db, "BEGIN");
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (3, 'z')");
    vfs->fail(Op::Sync, 1, true);
    const std::string first = sql_error(*db, "COMMIT");
    vfs->clear();
    ASSERT_NE(first.find("; transaction recovery also failed: "), std::string::npos) << first;
    // The first COMMIT has already ended the transaction, yet the answer is the stored failure and
    // not "no active transaction": the refusal takes precedence. Comparing whole strings would
    // catch a text that grew with each retry.
    for (int retry = 0; retry < 50; ++retry) ASSERT_EQ(sql_error(*db, "COMMIT"), first) << retry;
    EXPECT_EQ(sql_error(*db, "UPDATE t SET b = 'q'"), first);
    reopen();
    EXPECT_EQ(rows("t"), original);
}

// What a memory state shows of the whole database: every table's columns, row count and end
// rows, every index and merge policy.
std::string whole_state(Database& db) {
    // Everything is loaded first, so two dumps can be compared whether or not a table had been
    // read before.
    EXPECT_TRUE(db.load_all_tables());
    std::string out;
    for (const auto& [name, t] : db.tables) {
        out += name + "(";
        for (const Column& c : t.columns) out += c.name + " " + c.data_type.display() + ",";
        out += fmt::format(") {} rows", t.rows.size());
        // The first and last rows stand for the contents, which keeps the dump of a table with
        // 20000 rows short while still showing changed values or rows missing at either end.
        if (!t.rows.empty()) out += " first " + t.rows.front().at(0).display() + " last " + t.rows.back().at(0).display();
        out += "\n";
    }
    // Sorting indexes and policies by name makes equal states give equal text, whatever order
    // their containers hand them out in.
    std::map<std::string, std::string> ordered;
    for (const auto& [name, ix] : db.mem_indexes) ordered[name] = fmt::format("{} on {} ({}) unique {}", name, ix.table, fmt::join(ix.columns, ","), ix.unique);
    for (const auto& [table, policy] : db.merge_policies) ordered["policy " + table] = policy;
    for (const auto& [key, text] : ordered) out += text + "\n";
    return out;
}

// Statements over a table larger than the page cache make the cache push pages into the log;
// a failing write there stops the statement's persist half-way. Outside a transaction the
// database goes back to its last commit: memory, the page cache and the file all hold the
// state before the statement, and the next statement writes durably.
TEST_F(Driver, FailedPersistOutsideATransactionLeavesNoTraceOfAnyStatementKind) {
    EXPECT_SQL_OK(*db, "CREATE TABLE big (x TEXT, n INT)");
    Statement::Insert ins;
    ins.table = "big";
    // 20000 texts of 900 bytes make about 18 MB, and the varying first letter spreads the keys of
    // the index created on `x` below.
    for (int i = 0; i < 20000; ++i) ins.rows.push_back({T(std::string(900, static_cast<char>('a' + i % 26))), I(i)});
    ASSERT_TRUE(run_statement(*db, Statement{std::move(ins)}));
    EXPECT_SQL_OK(*db, "CREATE INDEX big_x ON big (x)");
    EXPECT_SQL_OK(*db, "ALTER TABLE big SET MERGE POLICY manual");
    ASSERT_TRUE(db->save());
    // The database is closed before its file is copied. Each statement then starts from that copy,
    // so the large table is built once and no case sees what an earlier one did.
    db.reset();
    const std::string saved = dir.path() + "/saved.dvkp";
    std::filesystem::copy_file(path, saved);
    const char* statements[] = {
        "UPDATE big SET x = 'changed'",
        "DELETE FROM big WHERE n > 5",
        "ALTER TABLE big ADD COLUMN y INT",
        "CREATE INDEX big_xn ON big (x, n)",
        "DROP INDEX big_x",
        "TRUNCATE TABLE big",
        "DROP TABLE big",
    };
    for (const char* statement : statements) {
        SCOPED_TRACE(statement);
        db.reset();
        std::filesystem::copy_file(saved, path, std::filesystem::copy_options::overwrite_existing);
        open();
        // Taking the dump also loads the tables, so the armed write failure meets the statement
        // itself and not the preparation.
        const std::string before = whole_state(*db);
        vfs->fail(Op::Write, 1, true);
        const std::string err = sql_error(*db, statement);
        vfs->clear();
        EXPECT_TRUE(err.starts_with("Storage error: ")) << err;
        // Writes are still failing while the database goes back, so an error without a recovery
        // part shows that going back needed none.
        EXPECT_EQ(err.find("transaction recovery"), std::string::npos) << err;
        EXPECT_EQ(whole_state(*db), before);
        // The next statement must work without a reopen, and the dumps around the reopen then show
        // that its row and the untouched `big` are both in the file.
        EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (3, 'z')");
        ASSERT_TRUE(db->save());
        const std::string after = whole_state(*db);
        reopen();
        EXPECT_EQ(whole_state(*db), after);
        EXPECT_EQ(rows("t").size(), 3u);
    }
}

// A transaction larger than the page cache, whose COMMIT fails at every write: taking it back
// writes nothing, so it succeeds on the same full disk. The transaction is over, memory shows
// what the file holds, and writes work again once the disk does.
TEST_F(Driver, FailedCommitOfATransactionLargerThanTheCacheIsTakenBackWithoutWriting) {
    EXPECT_SQL_OK(*db, "CREATE TABLE big (x TEXT)");
    // Four batches of 10000 texts, 500 bytes each, give about 20 MB.
    for (int part = 0; part < 4; ++part) {
        Statement::Insert ins;
        ins.table = "big";
        for (int i = 0; i < 10000; ++i) ins.rows.push_back({T(std::string(500, static_cast<char>('a' + i % 26)))});
        ASSERT_TRUE(run_statement(*db, Statement{std::move(ins)}));
    }
    ASSERT_TRUE(db->save());
    EXPECT_SQL_OK(*db, "BEGIN");
    EXPECT_SQL_OK(*db, "TRUNCATE TABLE big");
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (3, 'z')");
    vfs->fail(Op::Write, 1, true);
    const std::string err = sql_error(*db, "COMMIT");
    EXPECT_TRUE(err.starts_with("Storage error: ")) << err;
    EXPECT_EQ(err.find("transaction recovery"), std::string::npos) << err;
    EXPECT_FALSE(db->txn_snapshots);
    // Here the ordinary answer is expected, unlike after a failed recovery: the transaction is
    // over and nothing is held against later writes.
    EXPECT_EQ(sql_error(*db, "COMMIT"), "Execution error: no active transaction");
    EXPECT_EQ(rows("t"), original);
    // All rows that the TRUNCATE removed are back while writes are still failing, since loading
    // them only reads.
    EXPECT_EQ(rows("big").size(), 40000u);
    vfs->clear();
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (4, 'w')");
    ASSERT_TRUE(db->save());
    reopen();
    EXPECT_EQ(rows("t").size(), 3u);
    EXPECT_EQ(rows("big").size(), 40000u);
}

TEST_F(Driver, LoadingFailureChangesNothing) {
    // The reopen leaves `t` unloaded, so the INSERT has to read it from the file and meets the
    // failure before it can add a row.
    reopen();
    vfs->fail(Op::Read, 1, true);
    auto r = sql(*db, "INSERT INTO t VALUES (3, 'z')");
    vfs->clear();
    ASSERT_FALSE(r);
    // A table loaded in part must not stay behind, or the next statement would take it for
    // complete. The check below loads it again from the start.
    EXPECT_FALSE(db->tables.contains("t"));
    EXPECT_EQ(rows("t"), original);
}

TEST(DriverMemory, DetachedDatabaseDropsPendingChangesAfterEachStatement) {
    Database db = Database::new_();
    db.detached = true;
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT)");
    EXPECT_SQL_OK(db, "BEGIN");
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (1)");
    // A detached database has no file to write to, so recorded changes are dropped even inside a
    // transaction instead of piling up until COMMIT.
    EXPECT_TRUE(db.pending_changes.empty());
    EXPECT_SQL_OK(db, "COMMIT");
    EXPECT_EQ(db.tables.at("t").rows.size(), 1u);
    EXPECT_FALSE(db.storage);
}

TEST(DriverMemory, WriteStatementsEmptyTheWholeRowCache) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT)");
    // The entry belongs to a table the INSERT doesn't touch, so an empty cache afterwards means
    // that everything was dropped, not just the entries of `t`. BEGIN changes no rows and keeps
    // it.
    db.row_cache["other"] = std::make_shared<const std::vector<Row>>();
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (1)");
    EXPECT_TRUE(db.row_cache.empty());
    db.row_cache["other"] = std::make_shared<const std::vector<Row>>();
    EXPECT_SQL_OK(db, "BEGIN");
    EXPECT_FALSE(db.row_cache.empty());
}

TEST(ReferencedTables, ListsTheTablesOfEachKind) {
    struct Case {
        const char* sql;
        std::vector<std::string> tables;
    } cases[] = {
        {"CREATE TABLE a (x INT)", {"a"}},
        {"INSERT INTO a VALUES (1)", {"a"}},
        {"UPDATE a SET x = 1", {"a"}},
        {"DELETE FROM a", {"a"}},
        {"ALTER TABLE a DROP COLUMN x", {"a"}},
        {"CREATE INDEX i ON a (x)", {"a"}},
        {"DROP INDEX i", {}},
        {"DROP TABLE a", {"a"}},
        {"TRUNCATE TABLE a", {"a"}},
        {"BEGIN", {}},
        {"SELECT * FROM a JOIN b ON a.x = b.x JOIN a ON a.x = a.x WHERE EXISTS (SELECT * FROM c)", {"a", "b", "a"}},
        {"EXPLAIN SELECT * FROM a", {"a"}},
    };
    for (const Case& c : cases) {
        auto stmt = parse(c.sql);
        ASSERT_TRUE(stmt) << c.sql << ": " << stmt.error().display();
        // Names come in the order written and repeats are kept, so joining `a`, `b` and `a` gives
        // three entries. The table inside EXISTS is not listed, and DROP INDEX gives none because
        // it names only the index.
        EXPECT_EQ(referenced_tables(*stmt), c.tables) << c.sql;
    }
}

// ---------------------------------------------------------------------------
// Nesting: whatever the parser accepts must parse, plan, run and be freed on a small stack.

std::string repeated(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// `n` subqueries, level i made by `open(i)` (its query aliased a<i>, the outermost a0), around
// `innermost`.
std::string nested(int n, const std::function<std::string(int)>& open, std::string_view innermost) {
    // Each piece from `open` must leave exactly one parenthesis unclosed, since `n` of them are
    // closed at the end. With n = 1 and the IN form below this gives `SELECT a0.id FROM t AS a0
    // WHERE a0.id IN (SELECT a1.id FROM t AS a1 WHERE a0.id = 1)`.
    std::string sql = "SELECT a0.id FROM t AS a0 WHERE ";
    for (int i = 1; i <= n; ++i) sql += open(i);
    sql += innermost;
    return sql + repeated(")", n);
}

// A statement's rows as "rows: " and "1|2" lines, "ok" for any other success, or its error.
std::string outcome(const Result<ExecResult>& r) {
    if (!r) return r.error().display();
    if (!r->is<ExecResult::Rows>()) return "ok";
    std::string out;
    for (const std::string& line : testing::rows_of(*r)) out += (out.empty() ? "" : ",") + line;
    return "rows: " + out;
}

TEST(DriverNesting, DeepestStatementOfEachFormRunsOnA256KiBStack) {
    // The division rounds down, and `kSpare` is what remains for plain parentheses. If a subquery
    // counted as 10 levels, say, 256 would allow 25 subqueries and leave 6.
    constexpr int kLevels = kMaxNesting / kSubqueryNesting;  // subqueries at the limit
    constexpr int kSpare = kMaxNesting - kLevels * kSubqueryNesting;
    const std::string too_deep = "Parse error: statement nested too deeply (more than 256 levels)";
    const auto in = [](int i) { return fmt::format("a{}.id IN (SELECT a{}.id FROM t AS a{} WHERE ", i - 1, i, i); };
    const auto exists = [](int i) { return fmt::format("EXISTS (SELECT a{}.id FROM t AS a{} WHERE ", i, i); };
    // The heaviest level measured: an aggregate over a join, compared with the row outside.
    const auto scalar = [](int i) {
        return fmt::format("a{}.id = (SELECT MAX(a{}.id) FROM t AS a{} JOIN t AS b{} ON a{}.id = b{}.id WHERE ", i - 1,
                           i, i, i, i, i);
    };
    const auto items = [](int n) {
        // The selects are opened from the outside in and closed from the inside out. With n = 1
        // the text is `SELECT (SELECT z.id FROM t AS z) FROM t AS a0`.
        std::string sql = "SELECT " + repeated("(SELECT ", n) + "z.id FROM t AS z";
        for (int i = n - 1; i >= 0; --i) sql += fmt::format(") FROM t AS a{}", i);
        return sql;
    };
    const auto parens = [](std::string_view head, int n) {
        return std::string(head) + repeated("(", n) + "id = 1" + repeated(")", n);
    };
    const auto nots = [](int n) {
        // Each `NOT (` uses two levels, one for the NOT and one for the parenthesis, and an odd
        // `n` adds a bare NOT. At 256 there are 128 negations, an even number, so the condition
        // still means id = 1 and the row is found.
        return "SELECT id FROM t WHERE " + repeated("NOT (", n / 2) + (n % 2 ? "NOT id = 1" : "id = 1") +
               repeated(")", n / 2);
    };
    const auto mixed = [&](int parentheses) {
        // The subqueries use up all but `kSpare` levels, so that many parentheses just fit and one
        // more is refused. This shows that both kinds draw on the same limit.
        return nested(kLevels, in, repeated("(", parentheses) + "a0.id = 1" + repeated(")", parentheses));
    };
    struct Form {
        std::string name;
        std::string at_limit;
        std::string beyond;
        std::string want;
    };
    const std::vector<Form> forms = {
        {"IN", nested(kLevels, in, "a0.id = 1"), nested(kLevels + 1, in, "a0.id = 1"), "rows: 1"},
        {"EXISTS", nested(kLevels, exists, "a0.id = 1"), nested(kLevels + 1, exists, "a0.id = 1"), "rows: 1"},
        {"scalar", nested(kLevels, scalar, "a0.id = 1"), nested(kLevels + 1, scalar, "a0.id = 1"), "rows: 1"},
        {"select item", items(kLevels), items(kLevels + 1), "rows: 1"},
        {"parentheses", parens("SELECT id FROM t WHERE ", 256), parens("SELECT id FROM t WHERE ", 257), "rows: 1"},
        {"NOT", nots(256), nots(257), "rows: 1"},
        {"subqueries and parentheses", mixed(kSpare), mixed(kSpare + 1), "rows: 1"},
        {"EXPLAIN", "EXPLAIN " + nested(kLevels, in, "a0.id = 1"), "EXPLAIN " + nested(kLevels + 1, in, "a0.id = 1"),
         "rows: TableScan(t),Filter,Project"},
        {"UPDATE", parens("UPDATE t SET pw = 'y' WHERE ", 256), parens("UPDATE t SET pw = 'y' WHERE ", 257), "ok"},
    };
    // A HASH column: a SELECT's WHERE is copied to have its literals hashed.
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE t (id INT, pw TEXT HASH)");
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (1, 'x')");
    const std::string prepared_text = nested(kLevels, in, "a0.id = ?");
    const std::string prepared_beyond = nested(kLevels + 1, in, "a0.id = ?");

    std::vector<std::string> at_limit, beyond;
    std::string prepared_at_limit, prepared_refused;
    // Outcomes are only collected as text here and checked after the call, which keeps the
    // assertions off the small stack. The statements and results are created and freed inside, so
    // their nested destructors have to fit as well.
    testing::on_small_stack(256u << 10, [&] {
        for (const Form& f : forms) {
            at_limit.push_back(outcome(testing::sql(db, f.at_limit)));
            beyond.push_back(outcome(testing::sql(db, f.beyond)));
        }
        auto p = prepare(prepared_text);
        if (!p) {
            prepared_at_limit = p.error().display();
        } else {
            const Value one = Value::integer(1);
            // The span only views `one`, which therefore has to live until the call returns.
            prepared_at_limit = outcome(execute_prepared(*p, db, std::span<const Value>(&one, 1)));
        }
        auto refused = prepare(prepared_beyond);
        prepared_refused = refused ? "prepared" : refused.error().display();
    });
    // Both lists are indexed by form below, so a missing entry has to stop the test here.
    ASSERT_EQ(at_limit.size(), forms.size());
    for (std::size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(forms[i].name);
        EXPECT_EQ(at_limit[i], forms[i].want);
        EXPECT_EQ(beyond[i], too_deep);
    }
    EXPECT_EQ(prepared_at_limit, "rows: 1");
    EXPECT_EQ(prepared_refused, too_deep);
}

}  // namespace
}  // namespace quorlix
