/*
 * Follows INSERT from value conversion to storage. Early tests cover refusals, coercion, defaults
 * and the result record. Later ones check that rows and row ids stay paired as a table grows, how
 * consecutive appends are merged into one change record, and how those records behave under
 * ROLLBACK, COMMIT and reopen. The file-backed tests share a pattern: write, save or commit,
 * release the database, open it again, load the table, then compare. Unique indexes run through
 * the last part, where a failed statement must leave the rows as they were.
 */
#include "executor/insert.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "executor/dispatch.h"
#include "executor/sql_run.h"
#include "parser/parser.h"
#include "support/statements.h"
#include "support/temp_dir.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::B;
using testing::F;
using testing::I;
using testing::sql;
using testing::sql_error;
using testing::T;

// Several cases also fix the order of checks. `(nosuch) VALUES (1, 2)` reports the count mismatch,
// and the unknown name appears just when the counts agree. Three é characters count as 6 against
// STRING(5), so the limit is in UTF-8 bytes.
TEST(InsertRefusals, EachRefusalHasItsTextAndChangesNothing) {
    struct Case {
        const char* sql;
        const char* error;
    } cases[] = {
        {"INSERT INTO p VALUES ('a', 'b')", "Execution error: expected 1 values (Pk columns are auto-generated), got 2"},
        {"INSERT INTO p (id, name) VALUES ('x', 'y')", "Execution error: column 'id' is Pk and cannot be set manually"},
        {"INSERT INTO p (nosuch) VALUES (1, 2)", "Execution error: column count (1) does not match value count (2)"},
        {"INSERT INTO p (nosuch) VALUES (1)", "Execution error: column 'nosuch' not found in table 'p'"},
        {"INSERT INTO nope VALUES (1)", "Execution error: table 'nope' not found"},
        {"INSERT INTO m (i) VALUES (5.0)", "Type error: column 'i' expects INT, got Float(5.0)"},
        {"INSERT INTO m (b) VALUES ('true')", "Type error: column 'b' expects BOOL, got Text(\"true\")"},
        {"INSERT INTO m (s) VALUES (5)", "Type error: column 's' expects STRING(5), got Int(5)"},
        {"INSERT INTO m (t) VALUES (5)", "Type error: column 't' expects TEXT, got Int(5)"},
        {"INSERT INTO m (f) VALUES (TRUE)", "Type error: column 'f' expects FLOAT, got Bool(true)"},
        {"INSERT INTO m (s) VALUES ('ééé')", "Type error: column 's': string length 6 exceeds STRING(5)"},
        {"INSERT INTO m (d) VALUES ('2026-02-30')",
         "Type error: column 'd': invalid date '2026-02-30', expected yyyy-MM-dd"},
        {"INSERT INTO m (d) VALUES (20260903)", "Type error: column 'd' expects DATE, got Int(20260903)"},
        {"INSERT INTO m (ts) VALUES ('2026-09-03 10:00:00')",
         "Type error: column 'ts': invalid datetime '2026-09-03 10:00:00', expected yyyy-MM-dd HH:mm:ss:ms"},
        {"INSERT INTO m (ts) VALUES ('2026-09-03 10:00:00:1000')",
         "Type error: column 'ts': milliseconds must be 0-999, got 1000"},
        {"INSERT INTO nn (b) VALUES (1)", "Execution error: column 'a' does not accept NULL (NOT NULL)"},
        {"INSERT INTO nn VALUES (NULL, 1)", "Execution error: column 'a' does not accept NULL (NOT NULL)"},
        // The bad tuple is the last one: the good ones before it go nowhere either.
        {"INSERT INTO m (i) VALUES (1), (2), ('x')", "Type error: column 'i' expects INT, got Text(\"x\")"},
    };
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE p (id PK, name TEXT)");
    EXPECT_SQL_OK(db, "CREATE TABLE m (i INT, f FLOAT, b BOOL, s STRING(5), d DATE, ts DATETIME, t TEXT)");
    EXPECT_SQL_OK(db, "CREATE TABLE nn (a INT NOT NULL, b INT)");
    for (const Case& c : cases) EXPECT_EQ(sql_error(db, c.sql), c.error) << c.sql;
    // Checked after all the refusals have run against the same tables. The counter still at 1
    // shows that a statement refused during conversion uses up no row ids, not even for the valid
    // tuples before the bad one.
    for (const char* t : {"p", "m", "nn"}) {
        EXPECT_TRUE(db.tables.at(t).rows.empty()) << t;
        EXPECT_EQ(db.tables.at(t).next_rowid, 1u) << t;
    }
}

TEST(InsertCoercion, AcceptedValuesTakeTheColumnsType) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE m (i INT, f FLOAT, b BOOL, s STRING(5), d DATE, ts DATETIME, t TEXT)");
    // The integer 5 is accepted for the FLOAT column and stored as a float, although the reverse,
    // 5.0 into INT, is refused. Dates and datetimes arrive as text and keep that text, but under
    // their own kind.
    EXPECT_SQL_OK(db, "INSERT INTO m VALUES (1, 5, TRUE, 'abcde', '2026-09-03', '2026-09-03 10:00:00:250', NULL)");
    EXPECT_SQL_OK(db, "INSERT INTO m (s) VALUES ('\xF0\x9F\x98\x80')");  // one 4-byte character
    const Row& r = db.tables.at("m").rows[0];
    EXPECT_EQ(r[1].kind(), Value::Kind::Float);
    EXPECT_EQ(r[1].as_float(), 5.0);
    EXPECT_EQ(r[4].kind(), Value::Kind::Date);
    EXPECT_EQ(r[4].as_text(), "2026-09-03");
    EXPECT_EQ(r[5].kind(), Value::Kind::DateTime);
    EXPECT_EQ(r[5].as_text(), "2026-09-03 10:00:00:250");
    EXPECT_TRUE(r[6].is_null());
}

TEST(InsertCoercion, NullOrAnOmittedColumnTakesTheDefault) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT NOT NULL DEFAULT (7), d DATE DEFAULT (TODAY), n INT)");
    // Column a is NOT NULL, yet an explicit NULL is accepted: the default replaces it before the
    // null check, so 7 is stored. The second insert reaches the same values by leaving the columns
    // out.
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (NULL, NULL, NULL)");
    EXPECT_SQL_OK(db, "INSERT INTO t (n) VALUES (1)");
    const Value today = today_text();
    for (const Row& r : db.tables.at("t").rows) {
        EXPECT_EQ(r[0].as_int(), 7);
        EXPECT_EQ(r[1].kind(), Value::Kind::Date);
        EXPECT_EQ(r[1].as_text(), today.as_text());
    }
}

TEST(InsertCoercion, ANameListedTwiceTakesItsFirstValue) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT, b INT)");
    EXPECT_SQL_OK(db, "INSERT INTO t (a, a) VALUES (1, 2)");
    // Both names count towards the column count, so two values are accepted. The 2 is dropped, and
    // b, which was never named, becomes NULL.
    EXPECT_EQ(db.tables.at("t").rows[0], (Row{I(1), Value()}));
}

// What a row builder stores for each value, or its error: kind and debug text per value.
std::string outcome(const Result<Row>& row) {
    // The kind is part of the text so that values which print alike but differ in type still
    // compare as different. Errors use their display text, which lets a refusal be compared with a
    // refusal.
    if (!row) return row.error().display();
    std::string out;
    for (const Value& v : *row) out += fmt::format("{}:{} ", static_cast<int>(v.kind()), v.debug());
    return out;
}

// The row builders keep a value that already is what its column stores where it is, and send
// every other one through the full conversion: both must store what the conversion stores.
TEST(InsertCoercion, ValuesKeptInPlaceAreWhatTheFullConversionStores) {
    // Pairs of a column type and an input, covering values that already fit, values that need
    // converting and values that must be refused. `é` three times is 6 bytes and so too long for
    // STRING(5), while 'abcde' just fits. HASH columns take text but must not keep it as it is.
    struct Case {
        const char* type;
        Value value;
    } cases[] = {
        {"INT", I(5)}, {"INT", F(5.0)}, {"INT", T("5")}, {"INT", Value()}, {"INT NOT NULL", Value()},
        {"INT NOT NULL DEFAULT (7)", Value()}, {"FLOAT", I(5)}, {"FLOAT", F(1.5)}, {"BOOL", B(true)},
        {"BOOL", I(1)}, {"TEXT", T("abc")}, {"TEXT", I(5)}, {"TEXT", Value::uuid("abc")}, {"TEXT HASH", T("abc")},
        {"STRING(5)", T("abcde")}, {"STRING(5)", T("abcdef")}, {"STRING(5)", T("\xC3\xA9\xC3\xA9\xC3\xA9")},
        {"STRING(5)", Value::date("2026-09-03")}, {"STRING(5) HASH", T("abcde")}, {"DATE", T("2026-09-03")},
        {"DATE", T("2026-02-30")}, {"DATE", Value::date("2026-09-03")}, {"DATETIME", T("2026-09-03 10:00:00:250")},
    };
    for (const Case& c : cases) {
        // A fresh database per case, since the table names are reused with a different type for v.
        Database db = Database::new_();
        EXPECT_SQL_OK(db, fmt::format("CREATE TABLE x (v {})", c.type));
        EXPECT_SQL_OK(db, fmt::format("CREATE TABLE p (id PK, v {})", c.type));
        const Table& x = db.tables.at("x");
        const Column& col = x.columns[0];
        // The full conversion alone, NOT NULL check included.
        Result<Row> expected = [&]() -> Result<Row> {
            // Conversion comes before the null check, because it is what fills in a default: NULL
            // for `INT NOT NULL DEFAULT (7)` becomes 7 and passes, while NULL for plain `INT NOT
            // NULL` is refused.
            auto v = coerce_to_column(c.value, col);
            if (!v) return fail(std::move(v.error()));
            if (v->is_null() && !col.nullable)
                return fail(Error::execution(fmt::format("column '{}' does not accept NULL (NOT NULL)", col.name)));
            return Row{std::move(*v)};
        }();
        const std::string want = outcome(expected);
        // Uses x's own columns, so a HASH column has the same salt as in the expected value and
        // the strings can be compared exactly.
        EXPECT_EQ(outcome(row_from_positional_values(x.columns, Row{c.value})), want) << c.type << " " << c.value.debug();
        const std::vector<std::string> names{"v"};
        EXPECT_EQ(outcome(row_from_named_values(x, names, Row{c.value})), want) << c.type << " " << c.value.debug();
        // Beside a Pk column the row is built anew rather than taken over from the tuple.
        auto with_pk = row_from_positional_values(db.tables.at("p").columns, Row{c.value});
        // Removes the generated key in front, leaving just v, so that the row lines up with the
        // one-column expected row.
        if (with_pk) with_pk->erase(with_pk->begin());
        if (expected && with_pk) {
            // The p table's HASH column has its own salt: compare the hash's shape only.
            if (col.salt) EXPECT_EQ((*with_pk)[0].kind(), (*expected)[0].kind()) << c.type;
            else EXPECT_EQ(outcome(with_pk), want) << c.type << " " << c.value.debug();
        } else {
            // Reached when at least one side failed. Both errors name the column v, so the texts
            // must agree, and a success on just one side shows up as a difference.
            EXPECT_EQ(outcome(with_pk), want) << c.type << " " << c.value.debug();
        }
    }
}

TEST(InsertResult, GeneratedPkOnlyForOneRowIntoAPkTableAndTotalCountsAll) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE p (id PK, name TEXT)");
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT)");
    auto one = sql(db, "INSERT INTO p VALUES ('a')");
    ASSERT_TRUE(one);
    const auto* ins = one->get_if<ExecResult::Inserted>();
    ASSERT_TRUE(ins && ins->generated_pk);
    EXPECT_EQ(ins->generated_pk->size(), 36u);
    // In the 36-character UUID form, index 14 is the first digit of the third group, which holds
    // the version: 8 digits, a dash, 4 digits and a dash come before it.
    EXPECT_EQ((*ins->generated_pk)[14], '4');
    EXPECT_EQ(db.tables.at("p").rows[0][0].kind(), Value::Kind::Uuid);
    EXPECT_EQ(db.tables.at("p").rows[0][0].as_text(), *ins->generated_pk);
    // The lookup returns the row id, here 1, so the primary key index was updated along with the
    // rows.
    EXPECT_EQ(db.pk_lookup("p", db.tables.at("p").rows[0][0]), 1);

    auto two = sql(db, "INSERT INTO p VALUES ('b'), ('c')");
    ASSERT_TRUE(two);
    ins = two->get_if<ExecResult::Inserted>();
    EXPECT_FALSE(ins->generated_pk);
    // `count` belongs to this statement and `total` to the table: two new rows on top of the first
    // give 3. With more than one row no key is returned, although each row still gets its own.
    EXPECT_EQ(ins->count, 2u);
    EXPECT_EQ(ins->total, 3u);
    EXPECT_NE(db.tables.at("p").rows[1][0], db.tables.at("p").rows[2][0]);

    auto plain = sql(db, "INSERT INTO t VALUES (1)");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->get_if<ExecResult::Inserted>()->generated_pk);
    EXPECT_EQ(plain->get_if<ExecResult::Inserted>()->total, 1u);
}

// Statements large enough that the table's row and row-id buffers are replaced by larger
// ones several times, inside and outside a transaction: every row keeps its place and id.
TEST(InsertScale, RowsAndRowIdsStayInStepAcrossBufferGrowth) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT, b TEXT)");
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (0, 'r0')");
    // Builds the statement directly instead of parsing thousands of tuples. Column a continues
    // from the row 0 inserted above, so after a call the table holds first + count rows: insert(1,
    // 9000) gives 9001. Calls must follow on without gaps for that check to hold.
    auto insert = [&](int first, int count) {
        Statement::Insert ins;
        ins.table = "t";
        for (int i = first; i < first + count; ++i) ins.rows.push_back({I(i), T(fmt::format("r{}", i))});
        auto r = run_statement(db, Statement{std::move(ins)});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->get_if<ExecResult::Inserted>()->total, static_cast<std::uint64_t>(first + count));
    };
    insert(1, 9'000);
    insert(9'001, 14'000);
    EXPECT_SQL_OK(db, "BEGIN");
    // A large append and then a tiny one in the same transaction. The sizes add up to 1 + 9000 +
    // 14000 + 20000 + 3 = 43004.
    insert(23'001, 20'000);
    insert(43'001, 3);
    EXPECT_SQL_OK(db, "COMMIT");
    const Table& t = db.tables.at("t");
    ASSERT_EQ(t.rows.size(), 43'004u);
    // The two vectors are parallel, with the id of rows[i] at rowids[i]. Ids start at 1, so the
    // row with a = i has id i + 1, and the next free id after 43004 rows is 43005.
    ASSERT_EQ(t.rowids.size(), t.rows.size());
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        ASSERT_EQ(t.rows[i], (Row{I(static_cast<std::int64_t>(i)), T(fmt::format("r{}", i))})) << i;
        ASSERT_EQ(t.rowids[i], static_cast<std::int64_t>(i + 1)) << i;
    }
    EXPECT_EQ(t.next_rowid, 43'005u);
}

TEST(InsertRecords, OneAppendedChangeAndOneCaptureRecordPerRow) {
    Database db = Database::new_();
    db.detached = true;
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT)");
    // Switched on after CREATE TABLE, so the entries counted below come from the INSERT.
    db.capture.emplace();
    auto stmt = parse("INSERT INTO t VALUES (1), (2)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(execute_statement(db, std::move(*stmt)));
    const auto& changes = db.pending_changes.at("t");
    // The two records differ in grain: the change list describes both rows as one range, first id
    // 1 and count 2, while the capture has one entry per row. An inserted row has no state before
    // it, so `before` is empty and `after` holds the row.
    ASSERT_EQ(changes.size(), 1u);
    const auto& app = std::get<RowChange::Appended>(changes[0].change);
    EXPECT_EQ(app.first, 1);
    EXPECT_EQ(app.count, 2u);
    ASSERT_EQ(db.capture->size(), 2u);
    EXPECT_FALSE((*db.capture)[1].before);
    EXPECT_EQ(*(*db.capture)[1].after, (Row{I(2)}));
}

TEST(InsertRecords, AppendsContinuingTheLastRecordExtendItAndRollBackWhole) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT)");
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (0)");
    EXPECT_SQL_OK(db, "BEGIN");
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (1)");
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (2), (3)");
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (4)");
    // Returns a copy, so the result stays usable when later statements add records. It throws if
    // record i is not an append.
    auto appended = [&](std::size_t i) { return std::get<RowChange::Appended>(db.pending_changes.at("t")[i].change); };
    ASSERT_EQ(db.pending_changes.at("t").size(), 1u);
    // The row from before BEGIN has id 1. The three statements then add ids 2, 3 to 4, and 5,
    // which join into one range starting at 2 with 4 rows.
    EXPECT_EQ(appended(0).first, 2);
    EXPECT_EQ(appended(0).count, 4u);
    // A change between two appends keeps them apart: records replay in order.
    EXPECT_SQL_OK(db, "UPDATE t SET a = 10 WHERE a = 1");
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (5)");
    // The list is now append, update, append. The update hands out no id, so the new range starts
    // at 6, directly after 5. Merging it into the first range would put row 6 ahead of the update
    // when the records are replayed.
    ASSERT_EQ(db.pending_changes.at("t").size(), 3u);
    EXPECT_EQ(appended(2).first, 6);
    EXPECT_SQL_OK(db, "ROLLBACK");
    ASSERT_TRUE(db.ensure_table_loaded("t"));
    EXPECT_EQ(db.tables.at("t").rows, (std::vector<Row>{{I(0)}}));

    // A record made before a light snapshot began is not the snapshot's to undo: it is never
    // extended by an append the snapshot covers.
    EXPECT_SQL_OK(db, "BEGIN");
    // Planted by hand to stand for a change made earlier in the transaction. It covers id 1, and
    // taking the snapshot after it makes it older than the snapshot.
    db.pending_changes["t"].push_back(RowChange{RowChange::Appended{1, 1}});
    db.snapshot_table("t", true);
    EXPECT_SQL_OK(db, "INSERT INTO t VALUES (1)");
    ASSERT_EQ(db.pending_changes.at("t").size(), 2u);
    // The insert has to open a second record of its own, starting at the id it was just given. Its
    // first id is compared with the table's last one instead of a fixed number.
    EXPECT_EQ(appended(1).first, db.tables.at("t").rowids.back());
    EXPECT_EQ(appended(1).count, 1u);
    EXPECT_SQL_OK(db, "ROLLBACK");
    ASSERT_TRUE(db.ensure_table_loaded("t"));
    EXPECT_EQ(db.tables.at("t").rows, (std::vector<Row>{{I(0)}}));
}

// A table loaded after a reopen hands out ids from the stored counter's bound, not from its
// last row: a transaction's appends must still be added after the stored tree, not make COMMIT
// rewrite the whole table (which logged and freed every page it had).
TEST(InsertRecords, TransactionAppendsAfterAReopenAreGraftedNotRewritten) {
    testing::TempDir dir{"graft_after_reopen"};
    const std::string path = dir.path() + "/g.db";
    // Builds one INSERT with a tuple for each i from `from` up to but not including `to`, so
    // neighbouring calls can share a bound: (2000, 2300) and then (2300, 2500).
    auto insert = [](int from, int to) {
        std::string text = "INSERT INTO t VALUES ";
        for (int i = from; i < to; ++i) text += fmt::format("{}({}, 'row {}')", i > from ? ", " : "", i, i);
        return text;
    };
    {
        // The block closes this database after its save, before the file is opened again below.
        auto db = Database::open(path);
        ASSERT_TRUE(db);
        EXPECT_SQL_OK(*db, "CREATE TABLE t (a INT, b TEXT)");
        EXPECT_SQL_OK(*db, "CREATE INDEX tb ON t (b)");
        EXPECT_SQL_OK(*db, insert(0, 2000));
        ASSERT_TRUE(db->save());
    }
    std::optional<Database> db;
    auto reopen = [&] {
        // Releases the old handle before the path is opened again; assigning over it afterwards
        // would keep two databases open on the same file for a moment.
        db.reset();
        auto d = Database::open(path);
        ASSERT_TRUE(d) << d.error().display();
        db.emplace(std::move(*d));
    };
    reopen();
    EXPECT_SQL_OK(*db, "BEGIN");
    // Two appends, of 300 and 200 rows, go on top of the 2000 stored ones, so COMMIT has more than
    // a single statement's rows to add.
    EXPECT_SQL_OK(*db, insert(2000, 2300));
    EXPECT_SQL_OK(*db, insert(2300, 2500));
    EXPECT_SQL_OK(*db, "COMMIT");
    // A rewrite frees the old tree's pages; a graft frees none.
    EXPECT_EQ(db->storage->pager->free_list_head(), 0u);
    // A copy, since the reopen destroys the table it came from. The ids are compared with what was
    // handed out and not with i + 1, because numbering after a reopen continues from the stored
    // counter's bound.
    const std::vector<std::int64_t> ids = db->tables.at("t").rowids;
    reopen();
    ASSERT_TRUE(db->ensure_table_loaded("t"));
    const Table& t = db->tables.at("t");
    ASSERT_EQ(t.rows.size(), 2500u);
    EXPECT_EQ(t.rowids, ids);
    for (int i = 0; i < 2500; ++i) ASSERT_EQ(t.rows[i], (Row{I(i), T(fmt::format("row {}", i))})) << i;
    // `sql_error` gives "ok" when a statement succeeds. The lookup after it goes to the index
    // directly: row 2400 was added in the transaction, so finding it exactly once shows that the
    // index on b was extended with the table.
    EXPECT_EQ(sql_error(*db, "SELECT a FROM t WHERE b = 'row 2400'"), "ok");
    auto found = db->index_lookup("t", std::vector<std::string>{"b"}, IndexKey{T("row 2400")});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);
    // Appends after the graft take ids past the grafted ones.
    EXPECT_SQL_OK(*db, insert(2500, 2501));
    EXPECT_GT(db->tables.at("t").rowids.back(), ids.back());
}

// fixtures/rows_written_v0_1_0.qx was written through the C interface by version 0.1.0, before
// a transaction's appends were kept as one record, with:
//   CREATE TABLE t (a INT, b TEXT, c FLOAT); CREATE UNIQUE INDEX t_a ON t (a)
//   rows a = 0..4 one durable INSERT each: (a, 'auto a', a.5)
//   BEGIN; rows a = 5..39 one INSERT each: (a, 'txn a', a.25); COMMIT
//   one INSERT of rows a = 40..139: (a, 'bulk it''s a', a.75)
//   DELETE FROM t WHERE a = 7; UPDATE t SET b = 'changed' WHERE a = 8
//   CREATE TABLE u (k INT, note TEXT); INSERT INTO u VALUES (1, NULL), (2, 'two')
class OlderFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Works on a copy in the temporary directory, so the tests can write to the file while the
        // stored fixture keeps its old contents for the next run.
        const auto fixture = std::filesystem::path(__FILE__).parent_path() / "fixtures" / "rows_written_v0_1_0.qx";
        std::filesystem::copy_file(fixture, path);
        open();
    }
    void open() {
        // Closes the current database before opening the path again, so a test can call this at
        // any point to see what the file holds. Both tables are loaded here because the tests read
        // `tables` directly.
        db.reset();
        auto d = Database::open(path);
        ASSERT_TRUE(d) << d.error().display();
        db.emplace(std::move(*d));
        ASSERT_TRUE(db->ensure_table_loaded("t"));
        ASSERT_TRUE(db->ensure_table_loaded("u"));
    }
    static Row row_of(int a) {
        // Has to come before the ranges: 8 also falls under a < 40, where it would get its
        // original text. Its float stays 8.25, as the update changed just b.
        if (a == 8) return {I(8), T("changed"), F(8.25)};
        if (a < 5) return {I(a), T("auto " + std::to_string(a)), F(a + 0.5)};
        if (a < 40) return {I(a), T("txn " + std::to_string(a)), F(a + 0.25)};
        return {I(a), T("bulk it's " + std::to_string(a)), F(a + 0.75)};
    }
    // Rows a = 0..139 as the fixture holds them, then `more` (a, 'new a', a).
    static std::vector<Row> expected(int more_from, int more_to) {
        std::vector<Row> rows;
        // Row 7 was deleted, so the fixture's part is 139 rows. Equal bounds, as in expected(0,
        // 0), add nothing to it.
        for (int a = 0; a < 140; ++a)
            if (a != 7) rows.push_back(row_of(a));
        for (int a = more_from; a < more_to; ++a) rows.push_back({I(a), T("new " + std::to_string(a)), F(a)});
        return rows;
    }
    // One statement for a from `from` up to but not including `to`. The `.0` writes c as a float
    // literal, and the text 'new a' matches what `expected` builds for the same range.
    static std::string insert_of(int from, int to) {
        std::string sql = "INSERT INTO t VALUES ";
        for (int a = from; a < to; ++a)
            sql += (a == from ? "(" : ", (") + std::to_string(a) + ", 'new " + std::to_string(a) + "', " +
                   std::to_string(a) + ".0)";
        return sql;
    }
    // Order matters here: `path` is built from `dir`, and members are destroyed in reverse, so the
    // database is closed before the directory object goes away.
    testing::TempDir dir{"older_file"};
    std::string path = dir.path() + "/old.qx";
    std::optional<Database> db;
};

TEST_F(OlderFile, EarlierWritersFileReadsAndTakesAppendsRolledBackAndCommitted) {
    EXPECT_EQ(db->tables.at("t").rows, expected(0, 0));
    EXPECT_EQ(db->tables.at("u").rows, (std::vector<Row>{{I(1), Value::null()}, {I(2), T("two")}}));
    // Its stored unique index is still enforced.
    EXPECT_EQ(sql_error(*db, "INSERT INTO t VALUES (5, 'again', 0.0)"),
              "Execution error: unique constraint violated: duplicate key [Int(5)]");

    // Appends taken back leave the file as it was.
    EXPECT_SQL_OK(*db, "BEGIN");
    // Ten single-row appends and then one of 100 rows, so the rollback has to take back a run made
    // of several statements. It is checked in memory first and then again from the file.
    for (int a = 140; a < 150; ++a) EXPECT_SQL_OK(*db, insert_of(a, a + 1));
    EXPECT_SQL_OK(*db, insert_of(150, 250));
    EXPECT_SQL_OK(*db, "ROLLBACK");
    ASSERT_TRUE(db->ensure_table_loaded("t"));
    EXPECT_EQ(db->tables.at("t").rows, expected(0, 0));
    open();
    EXPECT_EQ(db->tables.at("t").rows, expected(0, 0));

    // Single-row appends, a long one, then one more durable statement.
    EXPECT_SQL_OK(*db, "BEGIN");
    for (int a = 140; a < 150; ++a) EXPECT_SQL_OK(*db, insert_of(a, a + 1));
    EXPECT_SQL_OK(*db, insert_of(150, 250));
    EXPECT_SQL_OK(*db, "COMMIT");
    // Runs after COMMIT, as a statement of its own. Together with the 110 rows of the transaction
    // it makes 111 new rows, so expected(140, 251) has 139 + 111 = 250.
    EXPECT_SQL_OK(*db, insert_of(250, 251));
    ASSERT_TRUE(db->save());
    EXPECT_EQ(db->tables.at("t").rows, expected(140, 251));
    open();
    EXPECT_EQ(db->tables.at("t").rows, expected(140, 251));
    EXPECT_EQ(db->tables.at("u").rows.size(), 2u);
    // The value 200 came in with the 100-row append, so its refusal after the reopen shows that
    // the old file's unique index also took in the newly committed rows.
    EXPECT_EQ(sql_error(*db, "INSERT INTO t VALUES (200, 'again', 0.0)"),
              "Execution error: unique constraint violated: duplicate key [Int(200)]");
}

// A page-file database with a unique index on t(k).
class UniqueInsert : public ::testing::Test {
protected:
    // Does not close a database that is still open, so tests call `db.reset()` before using it
    // again.
    void open() {
        auto d = Database::open(path);
        ASSERT_TRUE(d) << d.error().display();
        db.emplace(std::move(*d));
    }
    void SetUp() override {
        open();
        EXPECT_SQL_OK(*db, "CREATE TABLE t (k TEXT, n INT)");
        testing::Runner runner(*db);
        // Created while the table is empty, so the entries in uk come from the inserts themselves.
        // The row 'a' added next gets id 1, which the tests below count from.
        ASSERT_TRUE(runner.create_index("uk", "t", {"k"}, true));
        EXPECT_SQL_OK(*db, "INSERT INTO t VALUES ('a', 1)");
    }
    testing::TempDir dir{"insert"};
    std::string path = dir.path() + "/db.dvkp";
    std::optional<Database> db;
};

TEST_F(UniqueInsert, FailedMultiRowInsertChangesNothingAndLaterRowsSurviveReopen) {
    // The clash is in the last tuple, so b and c have already passed when the statement fails.
    // Neither may stay behind, in the rows or in the index, which still has its single entry for
    // 'a'.
    EXPECT_EQ(sql_error(*db, "INSERT INTO t VALUES ('b', 2), ('c', 3), ('a', 4)"),
              "Execution error: unique constraint violated: duplicate key [Text(\"a\")]");
    const Table& t = db->tables.at("t");
    EXPECT_EQ(t.rows, (std::vector<Row>{{T("a"), I(1)}}));
    EXPECT_EQ(t.rowids, std::vector<std::int64_t>{1});
    EXPECT_EQ(db->mem_indexes.at("uk").entries.size(), 1u);

    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES ('b', 5)");
    EXPECT_EQ(db->tables.at("t").rows.size(), 2u);
    ASSERT_TRUE(db->save());
    db.reset();
    open();
    ASSERT_TRUE(db->ensure_table_loaded("t"));
    EXPECT_EQ(db->tables.at("t").rows, (std::vector<Row>{{T("a"), I(1)}, {T("b"), I(5)}}));
    // After the reopen b is refused, so the entry written by the insert that followed the failure
    // was stored, not just kept in memory.
    EXPECT_EQ(sql_error(*db, "INSERT INTO t VALUES ('b', 6)"),
              "Execution error: unique constraint violated: duplicate key [Text(\"b\")]");
}

// A unique clash is found after the id was taken and the change recorded, so unlike a conversion
// error it leaves traces: one pending record and the used id 2. The next success gets id 3 and
// empties the pending list, and the reopened file must hold a and c without the failed row.
TEST_F(UniqueInsert, FailedStatementKeepsItsStaleRecordUntilTheNextSuccess) {
    EXPECT_NE(sql_error(*db, "INSERT INTO t VALUES ('a', 9)"), "ok");
    ASSERT_EQ(db->pending_changes.at("t").size(), 1u);
    EXPECT_EQ(db->tables.at("t").next_rowid, 3u);  // the failed row's id is not handed out again
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES ('c', 3)");
    EXPECT_TRUE(db->pending_changes.empty());
    EXPECT_EQ(db->tables.at("t").rowids, (std::vector<std::int64_t>{1, 3}));
    ASSERT_TRUE(db->save());
    db.reset();
    open();
    ASSERT_TRUE(db->ensure_table_loaded("t"));
    EXPECT_EQ(db->tables.at("t").rows, (std::vector<Row>{{T("a"), I(1)}, {T("c"), I(3)}}));
}

TEST_F(UniqueInsert, TwoNewRowsSharingAKeyFailButNullKeysNeverConflict) {
    // Neither z is in the table yet, so the clash is between the statement's own rows, and the
    // first must not stay. NULL keys are exempt from the unique rule: both rows go in, which makes
    // 3 with the original 'a'.
    EXPECT_EQ(sql_error(*db, "INSERT INTO t VALUES ('z', 1), ('z', 2)"),
              "Execution error: unique constraint violated: duplicate key [Text(\"z\")]");
    EXPECT_SQL_OK(*db, "INSERT INTO t VALUES (NULL, 1), (NULL, 2)");
    EXPECT_EQ(db->tables.at("t").rows.size(), 3u);
}

TEST_F(UniqueInsert, OverlongIndexKeyIsRefusedBeforeTheTableChanges) {
    // 2000 characters are well past the 1024 limit on index keys. Here the counter stays at 2, so
    // this check comes before an id is taken, unlike the unique clash above. The reported length
    // is left out of the comparison; just the two ends of the message are matched.
    const std::string big(2000, 'x');
    const std::string err = sql_error(*db, "INSERT INTO t VALUES ('" + big + "', 1)");
    EXPECT_TRUE(err.starts_with("Storage error: key length ")) << err;
    EXPECT_TRUE(err.ends_with(" exceeds maximum 1024")) << err;
    EXPECT_EQ(db->tables.at("t").rows.size(), 1u);
    EXPECT_EQ(db->tables.at("t").next_rowid, 2u);
}

}  // namespace
}  // namespace quorlix
