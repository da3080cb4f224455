/*
 * Drives CREATE, TRUNCATE and DROP TABLE from SQL text through parser and statement driver, then
 * inspects both the returned result or error text and the Database's own maps. Most tests use a
 * new database without a path. The two that depend on the file save inside an inner scope and open
 * the same path again, so what they see afterwards has to come from storage. A refused statement
 * is checked twice: for its exact message, and for having left no table behind.
 */
#include "executor/table_ddl.h"

#include <gtest/gtest.h>

#include "executor/sql_run.h"
#include "support/statements.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

using testing::sql;
using testing::sql_error;

TEST(CreateTable, RefusalsCarryTheirExactTexts) {
    // The order of checks shows in the case with two PK columns and a bad FLOAT default: the
    // default is reported, not the second PK. With valid defaults the same two PK columns give the
    // PK message.
    struct Case {
        const char* sql;
        const char* error;
    } cases[] = {
        {"CREATE TABLE bd (f FLOAT DEFAULT (1))",
         "Execution error: column 'f': default value Int(1) does not match type FLOAT"},
        {"CREATE TABLE bd (i INT DEFAULT ('1'))",
         "Execution error: column 'i': default value Text(\"1\") does not match type INT"},
        {"CREATE TABLE bd (d DATE DEFAULT ('2026-13-01'))",
         "Type error: column 'd': invalid date '2026-13-01', expected yyyy-MM-dd"},
        {"CREATE TABLE bd (d DATE DEFAULT ('2026-9-03'))",
         "Type error: column 'd': invalid date '2026-9-03', expected yyyy-MM-dd"},
        {"CREATE TABLE bd (d DATE DEFAULT (5))", "Execution error: column 'd': default value Int(5) does not match type DATE"},
        {"CREATE TABLE bd (ts DATETIME DEFAULT ('2026-09-03 10:00:00'))",
         "Type error: column 'ts': invalid datetime '2026-09-03 10:00:00', expected yyyy-MM-dd HH:mm:ss:ms"},
        {"CREATE TABLE bd (s STRING(5) DEFAULT ('abcdef'))",
         "Type error: column 's': default string length 6 exceeds STRING(5)"},
        {"CREATE TABLE bd (s TEXT DEFAULT (NULL))",
         "Execution error: column 's': default value Null does not match type TEXT"},
        {"CREATE TABLE x (a PK, b PK)", "Execution error: only one Pk column allowed per table"},
        {"CREATE TABLE x (a PK, b PK, c FLOAT DEFAULT (1))",
         "Execution error: column 'c': default value Int(1) does not match type FLOAT"},
        {"CREATE TABLE x (n INT DEFAULT (TODAY) HASH)",
         "Execution error: column 'n': Default(Today) is only valid for Date and DateTime"},
        {"CREATE TABLE x (n INT HASH)", "Execution error: column 'n': HASH is only valid for TEXT and STRING columns"},
    };
    for (const Case& c : cases) {
        // A new database per case keeps the cases independent, so the emptiness check below speaks
        // for this one statement.
        Database db = Database::new_();
        EXPECT_EQ(sql_error(db, c.sql), c.error) << c.sql;
        EXPECT_TRUE(db.tables.empty()) << c.sql;
    }
}

TEST(CreateTable, DefaultsAreStoredInTheColumnsType) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db,
                  "CREATE TABLE t (id PK, d DATE DEFAULT ('2026-09-03'), ts DATETIME DEFAULT ('2026-09-03 10:00:00:250'), "
                  "s STRING(5) DEFAULT ('abcde'), f FLOAT DEFAULT (1.5), td DATE DEFAULT (TODAY))");
    // This reference points into the stored table, so no statement that changes or drops t may run
    // while it is in use.
    const auto& cols = db.tables.at("t").columns;
    // The column was declared as PK without NOT NULL; being the key is enough to make it
    // non-nullable.
    EXPECT_FALSE(cols[0].nullable);
    // The default was written as a quoted string but must be held as a Date value, while its text
    // still reads back unchanged.
    EXPECT_EQ(cols[1].default_->value.kind(), Value::Kind::Date);
    EXPECT_EQ(cols[1].default_->value.as_text(), "2026-09-03");
    EXPECT_EQ(cols[2].default_->value.kind(), Value::Kind::DateTime);
    // 'abcde' has length 5 and just fits STRING(5); the refusal cases above use 'abcdef', length
    // 6. A STRING value has the kind Text.
    EXPECT_EQ(cols[3].default_->value.kind(), Value::Kind::Text);
    // TODAY is kept as a kind of default, not as the date on which the table was created.
    EXPECT_EQ(cols[5].default_->kind, ColumnDefault::Kind::Today);
    EXPECT_TRUE(db.pk_indexes.contains("t"));
}

TEST(CreateTable, NamesAreCaseSensitiveAndAnExistingNameIsRefused) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE T (a INT)");
    EXPECT_SQL_OK(db, "CREATE TABLE t (a INT)");
    // The refused statement names a different column, so it is the table name alone that clashes.
    // T and t remain two tables.
    EXPECT_EQ(sql_error(db, "CREATE TABLE t (b INT)"), "Execution error: table 't' already exists");
    EXPECT_EQ(db.tables.size(), 2u);
}

TEST(CreateTable, AStoredTableNotYetLoadedStillExists) {
    testing::TempDir dir("ddl");
    // The block below ends the first Database before the path is opened again, so the second one
    // can know of t only through the file.
    const std::string path = dir.path() + "/db.dvkp";
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db);
        EXPECT_SQL_OK(*db, "CREATE TABLE t (a INT)");
        ASSERT_TRUE(db->save());
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db);
    // No statement has touched t since this open. The existence check must therefore consult what
    // the file records; looking only at tables already in memory would let a second t be created.
    EXPECT_EQ(sql_error(*db, "CREATE TABLE t (a INT)"), "Execution error: table 't' already exists");
}

// A table's name is the key of its catalog record: a name one byte longer than a key can hold
// is refused before anything changes, so no table lives in memory that the file cannot hold.
// Column and index names sit inside the record, which may run to overflow pages: a long one
// is stored and read back.
TEST(CreateTable, NameTooLongForTheCatalogKeyIsRefusedBeforeAnythingChanges) {
    testing::TempDir dir("ddl");
    const std::string path = dir.path() + "/db.dvkp";
    // The limit is 1021 bytes, as the message below shows, so this name just fits and the next
    // one, at 1022, is one too long.
    const std::string longest(MAX_TABLE_NAME_LEN, 'n');
    const std::string over = longest + "n";
    const std::string column(100000, 'c');
    const std::string index(100000, 'i');
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db);
        // The refusal must be the same outside and inside a transaction. The BEGIN of the second
        // pass stays open past the loop, which is why a COMMIT follows before the accepted
        // statements.
        for (const char* txn : {"", "BEGIN"}) {
            if (*txn) EXPECT_SQL_OK(*db, txn);
            EXPECT_EQ(sql_error(*db, "CREATE TABLE " + over + " (a INT)"),
                      "Execution error: table name length 1022 exceeds maximum 1021 bytes");
            EXPECT_FALSE(db->tables.contains(over));
            // An INSERT that cannot find the table confirms that the refused CREATE left nothing
            // for later statements to use.
            EXPECT_EQ(sql_error(*db, "INSERT INTO " + over + " VALUES (1)"),
                      "Execution error: table '" + over + "' not found");
        }
        EXPECT_SQL_OK(*db, "COMMIT");
        EXPECT_SQL_OK(*db, "CREATE TABLE " + longest + " (" + column + " INT)");
        EXPECT_SQL_OK(*db, "CREATE UNIQUE INDEX " + index + " ON " + longest + " (" + column + ")");
        EXPECT_SQL_OK(*db, "INSERT INTO " + longest + " VALUES (1)");
        ASSERT_TRUE(db->save());
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db);
    // Opening does not promise that the rows are in memory, so the table is loaded explicitly
    // before its entry is read directly.
    ASSERT_TRUE(db->ensure_table_loaded(longest));
    EXPECT_EQ(db->tables.at(longest).rows.size(), 1u);
    EXPECT_EQ(db->tables.at(longest).columns.at(0).name, column);
    // The stored row already holds 1. Refusing a second 1 shows that the unique index with the
    // long name came back too and is enforced.
    EXPECT_EQ(sql_error(*db, "INSERT INTO " + longest + " VALUES (1)"),
              "Execution error: unique constraint violated: duplicate key [Int(1)]");
}

TEST(TruncateTable, EmptyTableReportsZeroAndRowIdsStartAgain) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE e (a INT)");
    auto r = sql(db, "TRUNCATE TABLE e");
    ASSERT_TRUE(r);
    // Truncating an empty table is a success with a count of 0, not an error.
    EXPECT_EQ(r->get_if<ExecResult::TableTruncated>()->removed, 0u);
    EXPECT_SQL_OK(db, "INSERT INTO e VALUES (1), (2)");
    r = sql(db, "TRUNCATE TABLE e");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_if<ExecResult::TableTruncated>()->table, "e");
    EXPECT_EQ(r->get_if<ExecResult::TableTruncated>()->removed, 2u);
    EXPECT_SQL_OK(db, "INSERT INTO e VALUES (3)");
    // The two removed rows had used up row ids. The next row gets 1 again, where a counter that
    // survived TRUNCATE would give 3.
    EXPECT_EQ(db.tables.at("e").rowids, std::vector<std::int64_t>{1});
    EXPECT_EQ(sql_error(db, "TRUNCATE TABLE nope"), "Execution error: table 'nope' not found");
}

TEST(DropTable, RemovesSecondaryIndexesWhateverTheirNamesAndThePolicy) {
    Database db = Database::new_();
    EXPECT_SQL_OK(db, "CREATE TABLE t (x INT)");
    testing::Runner runner(db);
    // The index name contains neither table nor column name, so DROP TABLE has to find it by the
    // table it belongs to.
    ASSERT_TRUE(runner.create_index("unrelated_name", "t", {"x"}));
    ASSERT_TRUE(runner.set_policy("t", "lww"));
    auto r = sql(db, "DROP TABLE t");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_if<ExecResult::TableDropped>()->table, "t");
    // Index, merge policy and key index are kept in separate maps beside the table, and an entry
    // left in one of them would outlive the table it describes.
    EXPECT_TRUE(db.mem_indexes.empty());
    EXPECT_FALSE(db.merge_policies.contains("t"));
    EXPECT_FALSE(db.pk_indexes.contains("t"));
    EXPECT_EQ(sql_error(db, "DROP TABLE t"), "Execution error: table 't' not found");
}

}  // namespace
}  // namespace quorlix
