// Shared handles and prepared statements as a host sees them: the public header and the
// shared library alone.
#include "quorlix.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/small_stack.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quorlix::testing::on_small_stack;
using quorlix::testing::TempDir;

// These tests run plain handles, shared handles and prepared statements through the same kinds of
// work and compare cells and error texts as strings. The overloads of errmsg and query hide which
// handle is in use, and rows_text flattens a result so that a whole answer fits in one comparison.
// Statements are prepared on one handle and may run on another, while an error is read from the
// handle that ran the call. Tests that look at the file afterwards close the first handle before
// they open the next.
struct Closer {
    void operator()(DbHandle* db) const { quorlix_close(db); }
    void operator()(SharedHandle* db) const { quorlix_close_shared(db); }
    void operator()(ResultSet* r) const { quorlix_result_free(r); }
    void operator()(PreparedStatement* s) const { quorlix_stmt_free(s); }
};
using Db = std::unique_ptr<DbHandle, Closer>;
using Shared = std::unique_ptr<SharedHandle, Closer>;
using Rs = std::unique_ptr<ResultSet, Closer>;
using Stmt = std::unique_ptr<PreparedStatement, Closer>;

std::string errmsg(DbHandle* db) {
    const char* e = quorlix_errmsg(db);
    return e == nullptr ? "<none>" : e;
}
std::string errmsg(SharedHandle* db) {
    const char* e = quorlix_errmsg_shared(db);
    return e == nullptr ? "<none>" : e;
}

// Every row of a result, cells joined by "|", rows by ";".
std::string rows_text(ResultSet* r) {
    std::string out;
    for (int32_t i = 0; i < quorlix_result_row_count(r); ++i) {
        // Separators go in front of later rows and cells, so two one-cell rows read "a;b" and a
        // result without rows gives an empty string.
        if (i > 0) out += ";";
        for (int32_t c = 0; c < quorlix_result_column_count(r); ++c) {
            if (c > 0) out += "|";
            out += quorlix_result_value(r, i, c);
        }
    }
    return out;
}

// A failure comes back as text with a prefix, so a comparison shows the reason and a test can also
// expect a particular failure.
std::string query(SharedHandle* db, const char* sql) {
    Rs r(quorlix_query_shared(db, sql));
    return r ? rows_text(r.get()) : "failed: " + errmsg(db);
}
std::string query(DbHandle* db, const char* sql) {
    Rs r(quorlix_query(db, sql));
    return r ? rows_text(r.get()) : "failed: " + errmsg(db);
}

// SetUp gives each test its own in-memory database, whose columns cover the INT, FLOAT, TEXT and
// BOOL types that parameters are bound to.
class CapiPrepared : public ::testing::Test {
protected:
    void SetUp() override {
        db.reset(quorlix_open_memory());
        ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE t (a INT, b INT, c FLOAT, d TEXT, e BOOL, f TEXT)"), 0)
            << errmsg(db.get());
    }
    Db db;
};

TEST_F(CapiPrepared, ParameterArrayBindsIntoTypedColumns) {
    Stmt s(quorlix_prepare(db.get(), "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)"));
    ASSERT_TRUE(s) << errmsg(db.get());
    EXPECT_EQ(quorlix_stmt_param_count(s.get()), 6);
    // The array covers each JSON scalar kind, and its elements are matched to the placeholders by
    // position. The null goes into the last TEXT column and reads back as NULL.
    ASSERT_EQ(quorlix_stmt_exec(db.get(), s.get(), "[1,-2,2.5,\"x\",true,null]"), 0) << errmsg(db.get());
    EXPECT_EQ(query(db.get(), "SELECT * FROM t"), "1|-2|2.5|x|true|NULL");
}

TEST_F(CapiPrepared, IntegerBoundariesAndTheFloatBeyondThem) {
    Stmt s(quorlix_prepare(db.get(), "INSERT INTO t (a) VALUES (?)"));
    ASSERT_TRUE(s);
    // 18446744073709551615 is above the largest INT, 9223372036854775807, so it arrives as a
    // float. The INT column refuses it rather than storing a rounded value.
    EXPECT_EQ(quorlix_stmt_exec(db.get(), s.get(), "[18446744073709551615]"), 1);
    EXPECT_EQ(errmsg(db.get()), "Type error: column 'a' expects INT, got Float(1.8446744073709552e19)");
    EXPECT_EQ(quorlix_stmt_exec(db.get(), s.get(), "[9223372036854775807]"), 0) << errmsg(db.get());
    EXPECT_EQ(quorlix_stmt_exec(db.get(), s.get(), "[-9223372036854775808]"), 0) << errmsg(db.get());
    // Two rows remain, the exact ends of the range, so the refused run stored nothing.
    EXPECT_EQ(query(db.get(), "SELECT a FROM t"), "9223372036854775807;-9223372036854775808");
}

// The smallest INT written as SQL text, bound as a JSON parameter, read back as a cell and
// given back as SQL text: through an index, a default, an UPDATE and a reopened file, and
// through the text fast paths of a shared handle.
TEST(CapiValues, SmallestIntRoundTripsThroughTextParametersCellsAndTheFile) {
    TempDir dir("min_int");
    const std::string path = dir.path() + "/plain.db";
    // Without its sign the number is 9223372036854775808, one more than the largest INT, so
    // reading the digits first and negating afterwards would overflow.
    const std::string min = "-9223372036854775808";
    {
        Db db(quorlix_open(path.c_str()));
        ASSERT_TRUE(db);
        // Row 1 takes the value from SQL text and row 4 from the default. Row 3 holds the next
        // larger INT, which becomes equal to the smallest once rounded to a double, so a detour
        // through floats would show up in the answers.
        for (const char* sql : {"CREATE TABLE t (id INT, n INT DEFAULT (-9223372036854775808))",
                                "CREATE INDEX tn ON t (n)",
                                "INSERT INTO t (id, n) VALUES (1, -9223372036854775808), (2, 9223372036854775807), "
                                "(3, -9223372036854775807)",
                                "INSERT INTO t (id) VALUES (4)"})
            ASSERT_EQ(quorlix_exec(db.get(), sql), 0) << sql << ": " << errmsg(db.get());
        Stmt insert(quorlix_prepare(db.get(), "INSERT INTO t (id, n) VALUES (?, ?)"));
        ASSERT_TRUE(insert);
        // Row 5 receives the same value through a JSON parameter.
        ASSERT_EQ(quorlix_stmt_exec(db.get(), insert.get(), "[5, -9223372036854775808]"), 0) << errmsg(db.get());

        const std::string cell = query(db.get(), "SELECT n FROM t WHERE id = 1");
        EXPECT_EQ(cell, min);
        // The text of the cell is put back into the SQL. It must find the rows from text, default
        // and parameter, and leave out row 3, which is one greater.
        EXPECT_EQ(query(db.get(), ("SELECT id FROM t WHERE n = " + cell + " ORDER BY id").c_str()), "1;4;5");
        // Nothing lies below the smallest INT, so "less than or equal" must give the same three
        // rows as equality does.
        Stmt find(quorlix_prepare(db.get(), "SELECT id FROM t WHERE n <= ? ORDER BY id"));
        ASSERT_TRUE(find);
        Rs found(quorlix_stmt_query(db.get(), find.get(), "[-9223372036854775808]"));
        ASSERT_TRUE(found) << errmsg(db.get());
        EXPECT_EQ(rows_text(found.get()), "1;4;5");
        // Row 3 joins the others at the smallest value, which also moves its entry in the index on
        // n.
        ASSERT_EQ(quorlix_exec(db.get(), "UPDATE t SET n = -9223372036854775808 WHERE id = 3"), 0) << errmsg(db.get());
    }
    Db db(quorlix_open(path.c_str()));
    ASSERT_TRUE(db);
    // This handle reads what the closed one left in the file. The bound is one above the smallest
    // INT, so row 3 is found after its update and row 2, with the largest, is the one left out.
    EXPECT_EQ(query(db.get(), "SELECT id FROM t WHERE n < -9223372036854775807 ORDER BY id"), "1;3;4;5");
    EXPECT_EQ(query(db.get(), "SELECT MIN(n), MAX(n) FROM t"), min + "|9223372036854775807");
    EXPECT_EQ(query(db.get(), "SELECT id FROM t ORDER BY n DESC LIMIT 1"), "2");
    db.reset();

    Shared shared(quorlix_open_shared((dir.path() + "/shared.db").c_str()));
    ASSERT_TRUE(shared);
    for (const char* sql : {"CREATE TABLE t (id INT, n INT)", "INSERT INTO t VALUES (1, -9223372036854775808)"})
        ASSERT_EQ(quorlix_exec_shared(shared.get(), sql), 0) << sql << ": " << errmsg(shared.get());
    // The join pairs each row with itself by id, so the filter on b.n and the cell from a.n refer
    // to the same stored value.
    EXPECT_EQ(query(shared.get(), "SELECT a.n FROM t a INNER JOIN t b ON a.id = b.id WHERE b.n = -9223372036854775808"),
              min);
}

TEST_F(CapiPrepared, NumbersBeyondADoubleBindAsInfiniteFloats) {
    Stmt s(quorlix_prepare(db.get(), "INSERT INTO t (a, c) VALUES (?, ?)"));
    ASSERT_TRUE(s);
    // The largest double is about 1.8e308, so 1e400 turns into infinity instead of being refused.
    ASSERT_EQ(quorlix_stmt_exec(db.get(), s.get(), "[1, 1e400]"), 0) << errmsg(db.get());
    ASSERT_EQ(quorlix_stmt_exec(db.get(), s.get(), "[2, -1e400]"), 0) << errmsg(db.get());
    Stmt find(quorlix_prepare(db.get(), "SELECT a FROM t WHERE c = ?"));
    ASSERT_TRUE(find);
    // -1e999 and the stored -1e400 both become negative infinity and compare equal, which is why
    // row 2 is found.
    Rs r(quorlix_stmt_query(db.get(), find.get(), "[-1e999]"));
    ASSERT_TRUE(r) << errmsg(db.get());
    EXPECT_EQ(rows_text(r.get()), "2");
    EXPECT_EQ(query(db.get(), "SELECT c FROM t"), "inf;-inf");
}

// A parameter nested far deeper than any stack allows is refused by the one reader behind
// every prepared call, on a 256 KiB stack, with a message showing only its first bytes.
TEST(CapiPreparedParams, DeeplyNestedParameterIsRefusedOnASmallStack) {
    TempDir dir("deep_params");
    Db db(quorlix_open_memory());
    Shared shared(quorlix_open_shared((dir.path() + "/shared.db").c_str()));
    ASSERT_TRUE(db && shared);
    ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE n (v INT)"), 0) << errmsg(db.get());
    ASSERT_EQ(quorlix_exec_shared(shared.get(), "CREATE TABLE n (v INT)"), 0) << errmsg(shared.get());
    // One statement comes from the plain handle and one from the shared handle, and both are later
    // run on both handles.
    Stmt insert(quorlix_prepare(db.get(), "INSERT INTO n VALUES (?)"));
    Stmt select(quorlix_prepare_shared(shared.get(), "SELECT v FROM n WHERE v = ?"));
    ASSERT_TRUE(insert && select);
    // The message shows the first 64 bytes of the parameter, all of them opening brackets,
    // followed by the UTF-8 bytes of an ellipsis.
    const std::string want = "unsupported param (only scalars): " + std::string(64, '[') + "\xE2\x80\xA6";
    std::vector<std::string> got;
    for (int levels : {5000, 100000}) {
        // The outer brackets are the parameter array itself; everything inside them is a single
        // parameter nested to the given depth.
        const std::string text = "[" + std::string(levels, '[') + std::string(levels, ']') + "]";
        // The small stack makes a reader that recurses once per level run out of room. Texts are
        // collected here and compared after the loop.
        on_small_stack(256u << 10, [&] {
            for (PreparedStatement* s : {insert.get(), select.get()}) {
                got.push_back(quorlix_stmt_exec(db.get(), s, text.c_str()) == 1 ? errmsg(db.get()) : "ran");
                // The temporary Rs frees a result that should not have been returned, so an
                // unexpected success does not leak.
                got.push_back(Rs(quorlix_stmt_query(db.get(), s, text.c_str())) ? "ran" : errmsg(db.get()));
                got.push_back(quorlix_stmt_exec_shared(shared.get(), s, text.c_str()) == 1 ? errmsg(shared.get()) : "ran");
                got.push_back(Rs(quorlix_stmt_query_shared(shared.get(), s, text.c_str())) ? "ran" : errmsg(shared.get()));
            }
        });
    }
    // Two depths, two statements and four calls make 16 texts, and all must be identical.
    EXPECT_EQ(got, std::vector<std::string>(16, want));
    // Both tables are still empty, so no refused INSERT stored a row.
    EXPECT_EQ(query(db.get(), "SELECT COUNT(*) FROM n"), "0");
    EXPECT_EQ(query(shared.get(), "SELECT COUNT(*) FROM n"), "0");
}

TEST_F(CapiPrepared, NoParametersAndBadArraysGiveTheirTexts) {
    Stmt s(quorlix_prepare(db.get(), "INSERT INTO t (a) VALUES (?)"));
    ASSERT_TRUE(s);
    // The third text holds spaces and U+3000, a wide space. Null, blank text and an empty array
    // all mean zero parameters, so they fail on the count and not as malformed JSON.
    for (const char* p : {static_cast<const char*>(nullptr), "", "  \xe3\x80\x80 ", "[]"}) {
        EXPECT_EQ(quorlix_stmt_exec(db.get(), s.get(), p), 1);
        EXPECT_EQ(errmsg(db.get()), "Execution error: expected 1 parameter(s), got 0") << (p ? p : "NULL");
    }
    EXPECT_EQ(quorlix_stmt_exec(db.get(), s.get(), "[[1]]"), 1);
    EXPECT_EQ(errmsg(db.get()), "unsupported param (only scalars): [1]");
    // An object is valid JSON of the wrong kind and gets the bare text. The cut-off array below is
    // not valid JSON, so a colon and the reader's own detail follow, and just the beginning is
    // compared.
    EXPECT_EQ(quorlix_stmt_exec(db.get(), s.get(), "{\"a\":1}"), 1);
    EXPECT_EQ(errmsg(db.get()), "params must be a JSON array");
    EXPECT_EQ(quorlix_stmt_exec(db.get(), s.get(), "[1,"), 1);
    EXPECT_EQ(errmsg(db.get()).rfind("params must be a JSON array: ", 0), 0u);
    // Not UTF-8 inside a text: the reader's failure and where, not an empty parameter list.
    EXPECT_EQ(quorlix_stmt_exec(db.get(), s.get(), "[\"\xc3\x28\"]"), 1);
    // The byte 0xC3 in column 3 opens a two-byte character, but 0x28 in column 4 cannot continue
    // it, so the position names column 4.
    EXPECT_TRUE(errmsg(db.get()).ends_with(" at line 1 column 4")) << errmsg(db.get());
    // The doubled backslash puts a JSON escape in the text rather than a zero byte. The JSON is
    // valid, but the decoded value would hold a zero, which ends a C string early.
    EXPECT_EQ(quorlix_stmt_exec(db.get(), s.get(), "[\"a\\u0000b\"]"), 1);
    EXPECT_EQ(errmsg(db.get()), "unsupported param (text holding U+0000): \"a\\u0000b\"");
    // With a null statement there is still a handle to hold the message; with a null handle, as
    // below, the return value is the sole signal.
    EXPECT_EQ(quorlix_stmt_exec(db.get(), nullptr, "[1]"), 1);
    EXPECT_EQ(errmsg(db.get()), "null statement");
    EXPECT_EQ(quorlix_stmt_param_count(nullptr), -1);
    EXPECT_EQ(quorlix_stmt_exec(nullptr, s.get(), "[1]"), 1);
    EXPECT_EQ(quorlix_stmt_query(nullptr, s.get(), "[1]"), nullptr);
    EXPECT_EQ(quorlix_prepare(nullptr, "SELECT 1"), nullptr);
    EXPECT_EQ(quorlix_prepare(db.get(), nullptr), nullptr);
    EXPECT_EQ(errmsg(db.get()), "invalid SQL string");
    // None of the failed runs above inserted anything.
    EXPECT_EQ(query(db.get(), "SELECT COUNT(*) FROM t"), "0");
}

TEST_F(CapiPrepared, PlaceholderInJoinConditionFailsEveryRunWithTheCount) {
    ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE u (a INT)"), 0);
    Stmt s(quorlix_prepare(db.get(), "SELECT t.a FROM t INNER JOIN u ON t.a = ? WHERE t.a = 1"));
    // Refusing the statement at prepare is accepted too, in which case the checks on running it do
    // not apply.
    if (!s) GTEST_SKIP() << "refused at prepare: " << errmsg(db.get());
    ASSERT_EQ(quorlix_stmt_param_count(s.get()), 1);
    // The statement counts one placeholder but binds none, so a matching array still fails. The
    // second run shows that the first failure leaves the statement unchanged.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(quorlix_stmt_query(db.get(), s.get(), "[1]"), nullptr);
        EXPECT_EQ(errmsg(db.get()), "Execution error: statement binds 0 parameter(s), got 1");
    }
}

TEST(CapiPreparedAcrossHandles, StatementOutlivesItsHandleAndRunsIndependently) {
    Db a(quorlix_open_memory());
    // Handle a never has a table t, so preparing needs valid SQL but no matching schema; the table
    // is looked up at run time on the handle that executes.
    Stmt ins(quorlix_prepare(a.get(), "INSERT INTO t VALUES (?, ?)"));
    Stmt sel(quorlix_prepare(a.get(), "SELECT name FROM t WHERE id = ?"));
    ASSERT_TRUE(ins && sel);
    // The statements outlive the handle that made them, so they must not depend on anything it
    // owned.
    a.reset();
    Db b(quorlix_open_memory());
    ASSERT_EQ(quorlix_exec(b.get(), "CREATE TABLE t (id INT, name TEXT)"), 0);
    ASSERT_EQ(quorlix_stmt_exec(b.get(), ins.get(), "[1, \"one\"]"), 0) << errmsg(b.get());
    ASSERT_EQ(quorlix_stmt_exec(b.get(), ins.get(), "[2, \"two\"]"), 0) << errmsg(b.get());
    // Both results are held at once and read after the second run, so running a statement again
    // must not disturb an earlier result.
    Rs r1(quorlix_stmt_query(b.get(), sel.get(), "[1]"));
    Rs r2(quorlix_stmt_query(b.get(), sel.get(), "[2]"));
    ASSERT_TRUE(r1 && r2) << errmsg(b.get());
    EXPECT_EQ(rows_text(r1.get()), "one");
    EXPECT_EQ(rows_text(r2.get()), "two");
}

// SetUp opens a shared handle on a file instead of memory, so that tests can close it and open the
// same path again. Members are destroyed in reverse order, which closes db before dir goes away;
// keep dir declared first.
class CapiShared : public ::testing::Test {
protected:
    void SetUp() override {
        db.reset(quorlix_open_shared(path().c_str()));
        ASSERT_TRUE(db);
        ASSERT_EQ(quorlix_exec_shared(db.get(), "CREATE TABLE t (id INT, name TEXT)"), 0) << errmsg(db.get());
    }
    std::string path() const { return dir.path() + "/shared.dvkp"; }
    TempDir dir{"capi_shared"};
    Shared db;
};

TEST_F(CapiShared, ErrorTextIsAPerThreadCopy) {
    EXPECT_EQ(quorlix_exec_shared(db.get(), "DROP TABLE nope"), 1);
    // The raw pointer is kept on purpose: the checks below need to see whether the memory behind
    // it changes.
    const char* mine = quorlix_errmsg_shared(db.get());
    ASSERT_NE(mine, nullptr);
    const std::string first = mine;
    // launch::async guarantees a separate thread; a deferred call would run on this one and share
    // its copy of the text.
    auto theirs = std::async(std::launch::async, [&] {
        const char* p = quorlix_errmsg_shared(db.get());
        std::string text = p ? p : "<none>";
        EXPECT_NE(p, mine);
        // Another failure does not touch this thread's copy until it asks again.
        EXPECT_EQ(quorlix_exec_shared(db.get(), "nonsense"), 1);
        // The new failure changed the handle's error, yet the copy this thread fetched earlier
        // still holds the old text.
        EXPECT_EQ(std::string(p), text);
        return text;
    });
    ASSERT_EQ(theirs.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(theirs.get(), first);
    // The first thread's copy is unchanged too, as it has not asked again. The errmsg call on the
    // next line refreshes it and sees the other thread's failure, so the error belongs to the
    // handle and the copy to the thread.
    EXPECT_EQ(std::string(mine), first);
    EXPECT_NE(errmsg(db.get()), first);
    EXPECT_EQ(quorlix_exec_shared(db.get(), "INSERT INTO t VALUES (1, 'a')"), 0);
    // A successful statement clears the handle's error, so asking now gives null rather than the
    // older text.
    EXPECT_EQ(quorlix_errmsg_shared(db.get()), nullptr);
    EXPECT_EQ(quorlix_exec_shared(db.get(), nullptr), 1);
    EXPECT_EQ(errmsg(db.get()), "invalid SQL string");
    EXPECT_EQ(quorlix_exec_shared(nullptr, "SELECT 1"), 1);
    EXPECT_EQ(quorlix_errmsg_shared(nullptr), nullptr);
}

TEST_F(CapiShared, SnapshotSelectsMatchThePlainHandle) {
    ASSERT_EQ(quorlix_exec_shared(db.get(), "CREATE TABLE other (x INT)"), 0);
    ASSERT_EQ(quorlix_exec_shared(db.get(), "INSERT INTO t VALUES (1, 'a')"), 0);
    ASSERT_EQ(quorlix_exec_shared(db.get(), "INSERT INTO t VALUES (2, 'b')"), 0);
    ASSERT_EQ(quorlix_exec_shared(db.get(), "INSERT INTO other VALUES (2)"), 0);
    // The queries cover a subquery, a self-join and an aggregate, which need not be answered the
    // same way by the two kinds of handle.
    const std::vector<const char*> queries = {
        "SELECT name FROM t WHERE id IN (SELECT x FROM other)",
        "SELECT a.name, b.id FROM t a INNER JOIN t b ON a.id = b.id ORDER BY a.id",
        "SELECT COUNT(*) FROM t",
    };
    std::vector<std::string> shared;
    // The shared answers are collected first, because that handle is closed before the plain one
    // opens the same file.
    for (const char* q : queries) shared.push_back(query(db.get(), q));
    // A missing table must give an error from the shared handle and not an empty answer.
    EXPECT_EQ(query(db.get(), "SELECT * FROM nope"), "failed: Execution error: table 'nope' not found");
    db.reset();
    Db plain(quorlix_open(path().c_str()));
    ASSERT_TRUE(plain);
    for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(shared[i], query(plain.get(), queries[i])) << queries[i];
}

TEST_F(CapiShared, CloseWithTransactionOpenKeepsNothingOfIt) {
    ASSERT_EQ(quorlix_exec_shared(db.get(), "INSERT INTO t VALUES (1, 'kept')"), 0);
    ASSERT_EQ(quorlix_exec_shared(db.get(), "BEGIN"), 0);
    ASSERT_EQ(quorlix_exec_shared(db.get(), "INSERT INTO t VALUES (2, 'dropped')"), 0);
    // The handle is closed in a step of its own. Passing the new handle straight to reset would
    // open the file a second time before the old handle was closed.
    db.reset();
    db.reset(quorlix_open_shared(path().c_str()));
    ASSERT_TRUE(db);
    // Row 1 was inserted before BEGIN and is kept; row 2 was never committed, so closing the
    // handle drops it.
    EXPECT_EQ(query(db.get(), "SELECT name FROM t"), "kept");
}

TEST_F(CapiShared, PreparedStatementsRunOnSharedHandles) {
    Stmt s(quorlix_prepare_shared(db.get(), "INSERT INTO t VALUES (?, ?)"));
    ASSERT_TRUE(s) << errmsg(db.get());
    ASSERT_EQ(quorlix_stmt_exec_shared(db.get(), s.get(), "[7, \"seven\"]"), 0) << errmsg(db.get());
    Stmt q(quorlix_prepare_shared(db.get(), "SELECT name FROM t WHERE id = ?"));
    ASSERT_TRUE(q);
    // The row was written by one prepared statement and is found by another, both bound through
    // the same kind of parameter array.
    Rs r(quorlix_stmt_query_shared(db.get(), q.get(), "[7]"));
    ASSERT_TRUE(r) << errmsg(db.get());
    EXPECT_EQ(rows_text(r.get()), "seven");
    EXPECT_EQ(quorlix_stmt_exec_shared(db.get(), nullptr, "[]"), 1);
    EXPECT_EQ(errmsg(db.get()), "null statement");
    // The misspelled keyword is caught at prepare, before any run, and the handle holds the parse
    // error.
    EXPECT_EQ(quorlix_prepare_shared(db.get(), "SELEC"), nullptr);
    EXPECT_EQ(errmsg(db.get()).rfind("Parse error: ", 0), 0u);
}

TEST(CapiSharedOpen, OlderFormatAndBadPathsGiveNull) {
    TempDir dir("capi_shared_open");
    const std::string json = dir.path() + "/old.json";
    std::FILE* f = std::fopen(json.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{\"tables\":{}}", f);
    // Closing flushes the buffered text, so the open below meets a complete file.
    std::fclose(f);
    // The file exists and is readable but holds JSON, which shared open refuses. With no handle
    // returned, null is all the caller learns.
    EXPECT_EQ(quorlix_open_shared(json.c_str()), nullptr);
    EXPECT_EQ(quorlix_open_shared(nullptr), nullptr);
    EXPECT_EQ(quorlix_open_shared("\xff"), nullptr);
    quorlix_close_shared(nullptr);
}

}  // namespace
