// The shadow family of the C interface as a host sees it: only the public header and the
// shared library.
#include "quorlix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace {

using quorlix::testing::TempDir;

// These tests check return codes, error texts and visible rows for shadow sessions and branches,
// with a fresh path for each test. The fixture's base() writes through a plain handle that is
// closed again before any shadow call follows, and count() reads through the shadow itself.
// Comparing the two views shows what stays in a shadow, what survives reopening a branch and when
// a session sees the base move. Error text belongs to the shadow handle, so it is read after the
// call under test and before the next one.
struct SessionCloser {
    void operator()(ShadowHandle* s) const { quorlix_shadow_close(s); }
};
using Session = std::unique_ptr<ShadowHandle, SessionCloser>;
struct DbCloser {
    void operator()(DbHandle* db) const { quorlix_close(db); }
};
using Db = std::unique_ptr<DbHandle, DbCloser>;
struct Freer {
    void operator()(ResultSet* r) const { quorlix_result_free(r); }
};
using Result = std::unique_ptr<ResultSet, Freer>;

// The placeholder for a null message differs from all the texts expected here, so a missing error
// fails the comparison instead of crashing it.
std::string errmsg(ShadowHandle* s) {
    const char* e = quorlix_shadow_errmsg(s);
    return e == nullptr ? "<none>" : e;
}

class ShadowApi : public ::testing::Test {
protected:
    void base(std::initializer_list<const char*> sqls) {
        Db db(quorlix_open(path.c_str()));
        ASSERT_TRUE(db);
        for (const char* sql : sqls) ASSERT_EQ(quorlix_exec(db.get(), sql), 0) << sql << ": " << quorlix_errmsg(db.get());
    }
    // A failed query gives -1, which cannot be confused with a query that found 0 rows.
    std::int32_t count(ShadowHandle* s, const char* sql) {
        Result r(quorlix_shadow_query(s, sql));
        EXPECT_TRUE(r) << sql << ": " << errmsg(s);
        return r ? quorlix_result_row_count(r.get()) : -1;
    }
    // Members are initialised in the order they are declared, so dir has to stay above path, which
    // is built from it.
    TempDir dir{"capi_shadow"};
    std::string path = dir.path() + "/base.db";
};

TEST_F(ShadowApi, NullHandlesFailWithoutTouchingAnything) {
    EXPECT_EQ(quorlix_shadow_open(nullptr), nullptr);
    // The byte 0xFF cannot occur in UTF-8, so this path is refused as text.
    EXPECT_EQ(quorlix_shadow_open("\xFF.db"), nullptr);
    EXPECT_EQ(quorlix_shadow_open_branch(nullptr, "b"), nullptr);
    EXPECT_EQ(quorlix_shadow_open_branch(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(quorlix_shadow_errmsg(nullptr), nullptr);
    // Calls that return a count signal failure with -1, while calls that return a status, such as
    // exec and refresh, use 1.
    EXPECT_EQ(quorlix_shadow_pending(nullptr), -1);
    EXPECT_EQ(quorlix_shadow_unsealed(nullptr), -1);
    EXPECT_EQ(quorlix_shadow_exec(nullptr, "SELECT 1"), 1);
    EXPECT_EQ(quorlix_shadow_query(nullptr, "SELECT 1"), nullptr);
    EXPECT_EQ(quorlix_shadow_seal(nullptr, "a", "m"), -1);
    EXPECT_EQ(quorlix_shadow_refresh(nullptr), 1);
    EXPECT_EQ(quorlix_shadow_set_merge_policy(nullptr, nullptr, "lww"), 1);
    quorlix_shadow_close(nullptr);
    // The real path was passed once above, together with a null branch name. That refused open
    // must not have created the file.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ShadowApi, OpenOnAMissingPathCreatesAnEmptyDatabase) {
    Session s(quorlix_shadow_open(path.c_str()));
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(quorlix_shadow_errmsg(s.get()), nullptr);
    EXPECT_EQ(quorlix_shadow_pending(s.get()), 0);
    EXPECT_EQ(quorlix_shadow_unsealed(s.get()), 0);
}

TEST_F(ShadowApi, BranchNamesOutsideTheRuleOpenNothing) {
    base({"CREATE TABLE t (id PK)"});
    for (const char* name : {"a", "main", "feature-1.2", "A_b"}) {
        // The session closes at the end of each pass, so the branches are opened one at a time.
        Session s(quorlix_shadow_open_branch(path.c_str(), name));
        EXPECT_TRUE(s) << name;
    }
    // "\xC3\xA9" is well-formed UTF-8 for an accented letter and "\xFF" is not UTF-8 at all; both
    // are refused.
    for (const char* name : {"", ".hidden", "a/b", "a b", "\xC3\xA9", "\xFF"}) {
        EXPECT_EQ(quorlix_shadow_open_branch(path.c_str(), name), nullptr) << name;
    }
}

TEST_F(ShadowApi, StatementsReportTheirOutcomeAndFailuresTheirText) {
    base({"CREATE TABLE t (id PK, name TEXT)"});
    Session s(quorlix_shadow_open_branch(path.c_str(), "b"));
    ASSERT_TRUE(s);

    // An INSERT run through the query call still gives a result: no columns, no rows and the
    // outcome in its message.
    Result inserted(quorlix_shadow_query(s.get(), "INSERT INTO t (name) VALUES ('a')"));
    ASSERT_TRUE(inserted) << errmsg(s.get());
    EXPECT_EQ(quorlix_result_column_count(inserted.get()), 0);
    EXPECT_EQ(quorlix_result_row_count(inserted.get()), 0);
    ASSERT_NE(quorlix_result_message(inserted.get()), nullptr);
    // The generated key ends the message and is not known in advance, so the beginning alone is
    // compared.
    EXPECT_TRUE(std::string(quorlix_result_message(inserted.get())).starts_with("Inserted 1 row into 't'. PK: "));
    EXPECT_EQ(quorlix_shadow_pending(s.get()), 1);
    EXPECT_EQ(quorlix_shadow_unsealed(s.get()), 1);

    struct Case {
        const char* sql;
        std::string error;
    };
    const Case cases[] = {
        {nullptr, "invalid SQL string"},
        {"SELECT name FROM t WHERE name = '\xFF'", "invalid SQL string"},
        {"DROP TABLE t",
         "Execution error: shadow sessions are DML-only: DDL, TRUNCATE and transactions must run on a classic "
         "exclusive connection (RFC GIT_MERGE §3.5)"},
        {"UPDATE T SET name = 'x'", "Execution error: table 'T' not found in shadow snapshot"},
    };
    // Both entry points must refuse a statement with the same text, exec by returning 1 and query
    // by returning null. The last case shows that table names are matched by case: the snapshot
    // has 't' but no 'T'.
    for (const Case& c : cases) {
        EXPECT_EQ(quorlix_shadow_exec(s.get(), c.sql), 1);
        EXPECT_EQ(errmsg(s.get()), c.error);
        EXPECT_EQ(quorlix_shadow_query(s.get(), c.sql), nullptr);
        EXPECT_EQ(errmsg(s.get()), c.error);
    }
    EXPECT_EQ(quorlix_shadow_exec(s.get(), "UPDATE t SET name = 'b'"), 0);
    // A successful statement clears the text left by the failures above.
    EXPECT_EQ(quorlix_shadow_errmsg(s.get()), nullptr);
    Result rows(quorlix_shadow_query(s.get(), "SELECT name FROM t"));
    ASSERT_TRUE(rows);
    ASSERT_EQ(quorlix_result_row_count(rows.get()), 1);
    EXPECT_STREQ(quorlix_result_value(rows.get(), 0, 0), "b");
    // A SELECT is the reverse of the INSERT above: it has rows and no message.
    EXPECT_EQ(quorlix_result_message(rows.get()), nullptr);

    // The two operations are the INSERT and the UPDATE; the refused statements added none. Sealing
    // brings unsealed down to 0 but leaves pending at 2, because nothing has been merged yet.
    EXPECT_EQ(quorlix_shadow_seal(s.get(), "me", "two"), 2);
    EXPECT_EQ(quorlix_shadow_unsealed(s.get()), 0);
    EXPECT_EQ(quorlix_shadow_pending(s.get()), 2);
    // Sealing with nothing left to seal is an error, not a count of 0.
    EXPECT_EQ(quorlix_shadow_seal(s.get(), "me", "again"), -1);
    EXPECT_EQ(errmsg(s.get()), "Execution error: nothing to commit (no unsealed ops)");

    // Nothing reached the base; the branch reopens with its log.
    s.reset();
    {
        // The inner block closes this plain handle before the branch is opened again.
        Db db(quorlix_open(path.c_str()));
        Result base_rows(quorlix_query(db.get(), "SELECT name FROM t"));
        EXPECT_EQ(quorlix_result_row_count(base_rows.get()), 0);
    }
    s.reset(quorlix_shadow_open_branch(path.c_str(), "b"));
    ASSERT_TRUE(s);
    EXPECT_EQ(quorlix_shadow_pending(s.get()), 2);
    EXPECT_EQ(quorlix_shadow_unsealed(s.get()), 0);
    // The reopened branch shows the effect of both logged operations: the row inserted as 'a' and
    // then renamed to 'b'.
    EXPECT_EQ(count(s.get(), "SELECT name FROM t WHERE name = 'b'"), 1);

    Session anon(quorlix_shadow_open(path.c_str()));
    EXPECT_EQ(quorlix_shadow_seal(anon.get(), nullptr, nullptr), -1);
    EXPECT_EQ(errmsg(anon.get()), "Execution error: seal() is for named branches; anonymous shadows merge on commit()");
}

TEST_F(ShadowApi, RefreshFollowsTheBaseOrLeavesTheSessionAsItWas) {
    base({"CREATE TABLE t (id PK, name TEXT)", "CREATE TABLE u (id PK, n INT)"});
    Session s(quorlix_shadow_open(path.c_str()));
    ASSERT_TRUE(s);
    ASSERT_EQ(quorlix_shadow_exec(s.get(), "INSERT INTO t (name) VALUES ('mine')"), 0);
    // Having an edit in each of two tables lets the refreshes below fail first because of t and
    // then because of u.
    ASSERT_EQ(quorlix_shadow_exec(s.get(), "INSERT INTO u (n) VALUES (1)"), 0);

    base({"INSERT INTO t (name) VALUES ('theirs')"});
    // The session still reads the snapshot it was opened on, so it sees 'mine' but not 'theirs'
    // until the refresh, after which it counts 2.
    EXPECT_EQ(count(s.get(), "SELECT name FROM t"), 1);
    EXPECT_EQ(quorlix_shadow_refresh(s.get()), 0);
    EXPECT_EQ(quorlix_shadow_errmsg(s.get()), nullptr);
    EXPECT_EQ(count(s.get(), "SELECT name FROM t"), 2);

    // The recorded row for t has two cells while the base table now has three columns, so the edit
    // no longer fits.
    base({"ALTER TABLE t ADD COLUMN extra INT"});
    EXPECT_EQ(quorlix_shadow_refresh(s.get()), 1);
    EXPECT_EQ(errmsg(s.get()), "Execution error: shadow row width mismatch on 't' — schema divergence");
    // The failed refresh keeps the earlier snapshot, so both rows remain readable.
    EXPECT_EQ(count(s.get(), "SELECT * FROM t"), 2);

    // Dropping the extra column gives t its old width again, which leaves the missing table u as
    // the reason for the next failure.
    base({"ALTER TABLE t DROP COLUMN extra", "DROP TABLE u"});
    EXPECT_EQ(quorlix_shadow_refresh(s.get()), 1);
    EXPECT_EQ(errmsg(s.get()), "Execution error: shadow references unknown table 'u'");
    // Table u is gone from the base but still answers here from the kept snapshot, and neither
    // pending edit is lost.
    EXPECT_EQ(count(s.get(), "SELECT n FROM u"), 1);
    EXPECT_EQ(quorlix_shadow_pending(s.get()), 2);
}

TEST_F(ShadowApi, MergePolicyTextsOutsideTheFourAreRefused) {
    Session s(quorlix_shadow_open(path.c_str()));
    ASSERT_TRUE(s);
    // Letter case, surrounding blanks and the separator inside field_merge do not matter. The
    // database is empty, so a policy is also accepted for a table that does not exist.
    for (const char* ok : {" Manual ", "Field-Merge", "fieldmerge", "LWW", "error"}) {
        EXPECT_EQ(quorlix_shadow_set_merge_policy(s.get(), "t", ok), 0) << ok;
        EXPECT_EQ(quorlix_shadow_errmsg(s.get()), nullptr);
    }
    // The cast is needed because a bare nullptr has a different type from the literals, and the
    // list's element type could not be deduced.
    for (const char* bad : {"DEFAULT", "", "lww;", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(quorlix_shadow_set_merge_policy(s.get(), nullptr, bad), 1);
        EXPECT_EQ(errmsg(s.get()), "invalid merge policy (lww|error|field_merge|manual)");
    }
}

}  // namespace
