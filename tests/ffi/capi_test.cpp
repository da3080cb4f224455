// The C interface as a host sees it: only the public header and the shared library.
#include "quorlix.h"

#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "support/killed_child.h"
#include "support/temp_dir.h"

namespace {

using quorlix::testing::TempDir;

// Lets a handle close itself at the end of its scope, or earlier through reset(). A unique_ptr
// runs no deleter on null, so the result of a failed open can be wrapped and tested like any
// other.
struct Closer {
    void operator()(DbHandle* db) const { quorlix_close(db); }
};
using Db = std::unique_ptr<DbHandle, Closer>;
// A result set is released on its own and not through the handle that produced it, so the two
// owners are independent.
struct Freer {
    void operator()(ResultSet* r) const { quorlix_result_free(r); }
};
using Result = std::unique_ptr<ResultSet, Freer>;

std::string errmsg(DbHandle* db) {
    const char* e = quorlix_errmsg(db);
    return e == nullptr ? "<none>" : e;
}

// The message is copied into the returned string before `r` frees the result set it points into. A
// failure comes back as text too, so a comparison that fails prints the engine's error.
std::string message_of(DbHandle* db, const char* sql) {
    Result r(quorlix_query(db, sql));
    if (!r) return "failed: " + errmsg(db);
    const char* m = quorlix_result_message(r.get());
    return m == nullptr ? "<none>" : m;
}

// Rows in a table of the database at `path`, read from the total that one more INSERT
// reports. That INSERT is saved too: read a database this way once, at the end.
long rows_in(const std::string& path, const char* table = "t") {
    // Other handles on the same path must be closed by now: while one is open this open fails and
    // the answer is -1.
    Db db(quorlix_open(path.c_str()));
    if (!db) return -1;
    const std::string sql = std::string("INSERT INTO ") + table + " (n) VALUES (-1)";
    const std::string m = message_of(db.get(), sql.c_str());
    // The last parenthesis, because "row(s)" holds an earlier one. For "Inserted 1 row(s) into
    // 't'. (4 total)" the number read is 4, and taking off the row just inserted gives 3.
    const auto open = m.rfind('(');
    long total = -1;
    // Failures stay below zero: without a parenthesis the answer is -1, and with one that no
    // number follows from_chars leaves `total` at -1, which gives -2.
    if (open == std::string::npos) return -1;
    std::from_chars(m.data() + open + 1, m.data() + m.size(), total);
    return total - 1;
}

TEST(CInterfaceArguments, NullHandlesAndTextsAreRefusedWithoutStoringAnything) {
    EXPECT_EQ(quorlix_exec(nullptr, "CREATE TABLE t (n INT)"), 1);
    EXPECT_EQ(quorlix_query(nullptr, "CREATE TABLE t (n INT)"), nullptr);
    EXPECT_EQ(quorlix_errmsg(nullptr), nullptr);
    EXPECT_EQ(quorlix_save(nullptr), 1);
    EXPECT_EQ(quorlix_save_as(nullptr, "/tmp/never"), 1);
    quorlix_close(nullptr);
    quorlix_result_free(nullptr);
    EXPECT_EQ(quorlix_result_column_count(nullptr), 0);
    EXPECT_EQ(quorlix_result_row_count(nullptr), 0);
    EXPECT_EQ(quorlix_result_column_name(nullptr, 0), nullptr);
    EXPECT_EQ(quorlix_result_value(nullptr, 0, 0), nullptr);
    EXPECT_EQ(quorlix_result_message(nullptr), nullptr);

    TempDir dir("capi");
    EXPECT_EQ(quorlix_open(nullptr), nullptr);
    // The byte 0xff cannot occur in UTF-8, so this is a path that is not valid text.
    EXPECT_EQ(quorlix_open("\xff"), nullptr);
    // A directory inside the scratch one, so the lock file taken beside it goes with the scratch.
    const std::string sub = dir.path() + "/sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(quorlix_open(sub.c_str()), nullptr) << "a directory is no database";
    // An open makes a missing database file, as other tests here rely on, but not the directories
    // above it.
    EXPECT_EQ(quorlix_open((dir.path() + "/no/such/dir/x.db").c_str()), nullptr);
}

TEST(CInterfaceArguments, BadSqlTextIsStoredBareAndEngineErrorsWithTheirKind) {
    Db db(quorlix_open_memory());
    ASSERT_TRUE(db);
    struct Case {
        const char* sql;
        std::string error;  // exact, or a prefix when it ends with ": "
    };
    // The first three never count as SQL, so their error has no kind in front. In the third, \xc3
    // starts a two-byte UTF-8 sequence that the closing quote does not continue, which spoils the
    // whole text although the byte sits inside a literal.
    const Case cases[] = {
        {nullptr, "invalid SQL string"},
        {"\xff", "invalid SQL string"},
        {"SELECT '\xc3'", "invalid SQL string"},
        {"SELEC x", "Parse error: "},
        {"INSERT INTO missing (a) VALUES (1)", "Execution error: "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quorlix_exec(db.get(), c.sql), 1);
        const std::string e = errmsg(db.get());
        if (c.error.ends_with(": ")) EXPECT_TRUE(e.starts_with(c.error)) << e;
        else EXPECT_EQ(e, c.error);
        // The same text goes through the other entry point, which must report failure as a null
        // result and leave the same kind of error. A prefix check fits here for exact texts as
        // well.
        EXPECT_EQ(quorlix_query(db.get(), c.sql), nullptr);
        EXPECT_TRUE(errmsg(db.get()).starts_with(c.error)) << errmsg(db.get());
    }
    // Success clears the text, through either call.
    EXPECT_EQ(quorlix_exec(db.get(), "CREATE TABLE t (n INT)"), 0);
    EXPECT_EQ(quorlix_errmsg(db.get()), nullptr);
    // Puts an error text back first. Without it the text would already be null, and the check
    // after the query would not show that quorlix_query clears it.
    EXPECT_EQ(quorlix_exec(db.get(), "SELEC"), 1);
    Result r(quorlix_query(db.get(), "INSERT INTO t (n) VALUES (1)"));
    ASSERT_TRUE(r);
    EXPECT_EQ(quorlix_errmsg(db.get()), nullptr);
}

TEST(CInterfaceVersion, OneStaticText) {
    const char* a = quorlix_version();
    EXPECT_STREQ(a, "0.1.0-lotvenka");
    // Compares addresses, not characters: a second call must hand out the very same text.
    EXPECT_EQ(quorlix_version(), a);
}

TEST(CInterfaceMessages, EachStatementReportsItsExactMessage) {
    Db db(quorlix_open_memory());
    struct Case {
        const char* sql;
        std::string message;
    };
    // The statements run in order on one database, so the totals carry over: 2, 3, then 4 inside
    // the transaction. ROLLBACK takes the fourth row away, which is why TRUNCATE reports 3. Moving
    // or adding a case changes the numbers after it.
    const Case cases[] = {
        {"CREATE TABLE t (n INT, s TEXT)", "Table 't' created."},
        {"INSERT INTO t (n, s) VALUES (1, 'a'), (2, 'b')", "Inserted 2 row(s) into 't'. (2 total)"},
        {"INSERT INTO t (n, s) VALUES (3, 'c')", "Inserted 1 row(s) into 't'. (3 total)"},
        {"BEGIN", "Transaction started."},
        {"INSERT INTO t (n) VALUES (4)", "Inserted 1 row(s) into 't'. (4 total)"},
        {"ROLLBACK", "Transaction rolled back."},
        {"BEGIN", "Transaction started."},
        {"COMMIT", "Transaction committed."},
        {"TRUNCATE TABLE t", "Table 't' truncated. (3 row(s) removed)"},
        {"DROP TABLE t", "Table 't' dropped."},
    };
    for (const Case& c : cases) {
        Result r(quorlix_query(db.get(), c.sql));
        ASSERT_TRUE(r) << c.sql << ": " << errmsg(db.get());
        EXPECT_EQ(quorlix_result_column_count(r.get()), 0);
        EXPECT_EQ(quorlix_result_row_count(r.get()), 0);
        // With no rows and no columns, even cell (0, 0) is out of range and reads as null.
        EXPECT_EQ(quorlix_result_value(r.get(), 0, 0), nullptr);
        ASSERT_NE(quorlix_result_message(r.get()), nullptr) << c.sql;
        EXPECT_EQ(std::string(quorlix_result_message(r.get())), c.message) << c.sql;
    }
}

TEST(CInterfaceMessages, OneRowIntoAPkTableNamesItsGeneratedKey) {
    Db db(quorlix_open_memory());
    ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE p (id PK, s TEXT)"), 0) << errmsg(db.get());
    const std::string one = message_of(db.get(), "INSERT INTO p (s) VALUES ('a')");
    ASSERT_TRUE(one.starts_with("Inserted 1 row into 'p'. PK: ")) << one;
    EXPECT_TRUE(one.ends_with(" (1 total)")) << one;
    // The key differs from run to run, so only its length is checked. The literal has two spaces
    // where the key goes and is 39 characters long; with a 36-character key the message must be
    // 75.
    EXPECT_EQ(one.size(), std::string_view("Inserted 1 row into 'p'. PK:  (1 total)").size() + 36) << one;
    // With more than one row the message names no key and takes the general form.
    EXPECT_EQ(message_of(db.get(), "INSERT INTO p (s) VALUES ('b'), ('c')"), "Inserted 2 row(s) into 'p'. (3 total)");
}

TEST(CInterfaceLifetimes, ResultSetOutlivesItsHandle) {
    Db db(quorlix_open_memory());
    Result r(quorlix_query(db.get(), "CREATE TABLE t (n INT)"));
    ASSERT_TRUE(r);
    // Closes the handle by hand while `r` is alive. Left to scope exit, `r` would go first, being
    // declared later, and nothing would be tested.
    db.reset();
    EXPECT_STREQ(quorlix_result_message(r.get()), "Table 't' created.");
}

TEST(CInterfaceLock, SecondOpenOfTheSamePathFailsUntilTheFirstCloses) {
    TempDir dir("capi");
    const std::string p = dir.path() + "/x.db";
    Db first(quorlix_open(p.c_str()));
    ASSERT_TRUE(first);
    // Both opens come from this one process, so the lock has to hold within a process and not just
    // between two.
    EXPECT_EQ(quorlix_open(p.c_str()), nullptr);
    first.reset();
    Db second(quorlix_open(p.c_str()));
    EXPECT_TRUE(second);
}

// Runs `statements` in a forked child over the database at `path`, which then ends with
// _exit and closes nothing: what it left durable is what the auto-save rule saved.
void run_and_vanish(const std::string& path, std::initializer_list<const char*> statements) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A raw pointer, so no deleter can close the database. The child answers through exit
        // codes and not gtest assertions, since a failed one would let the forked copy return into
        // the test run: 2 means the open failed, 3 a statement.
        DbHandle* db = quorlix_open(path.c_str());
        if (db == nullptr) ::_exit(2);
        for (const char* sql : statements)
            if (quorlix_exec(db, sql) != 0 || quorlix_errmsg(db) != nullptr) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code means something only if the child ended by itself and not by a signal. A fatal
    // assertion leaves just this helper, and the calling test goes on to its own checks.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST(CInterfaceAutoSave, ProcessEndingWithoutCloseKeepsExactlyWhatWasSaved) {
    struct Case {
        const char* what;
        std::initializer_list<const char*> statements;
        long rows;
    };
    // `rows` counts table t alone. The last case therefore expects 0, as its row goes into u,
    // which the block after the loop looks at.
    const Case cases[] = {
        {"autocommit INSERT", {"INSERT INTO t (n) VALUES (1)"}, 1},
        {"BEGIN; INSERT", {"BEGIN", "INSERT INTO t (n) VALUES (1)"}, 0},
        {"BEGIN; INSERT; COMMIT", {"BEGIN", "INSERT INTO t (n) VALUES (1)", "COMMIT"}, 1},
        {"BEGIN; INSERT; ROLLBACK", {"BEGIN", "INSERT INTO t (n) VALUES (1)", "ROLLBACK"}, 0},
        {"autocommit CREATE TABLE", {"CREATE TABLE u (n INT)", "INSERT INTO u (n) VALUES (5)"}, 0},
    };
    for (const Case& c : cases) {
        TempDir dir("capi");
        const std::string p = dir.path() + "/x.db";
        {
            // This scope must end before the child starts: closing releases the lock, which would
            // otherwise make the child's open fail.
            Db db(quorlix_open(p.c_str()));
            ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE t (n INT)"), 0);
        }
        run_and_vanish(p, c.statements);
        EXPECT_EQ(rows_in(p), c.rows) << c.what;
    }
    TempDir dir("capi");
    const std::string p = dir.path() + "/y.db";
    {
        Db db(quorlix_open(p.c_str()));
        ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE t (n INT)"), 0);
    }
    run_and_vanish(p, {"CREATE TABLE u (n INT)", "INSERT INTO u (n) VALUES (5)"});
    EXPECT_EQ(rows_in(p, "u"), 1) << "a table created outside a transaction survives";
}

TEST(CInterfaceSave, MemoryDatabaseMovesToAFileAndCarriesOn) {
    TempDir dir("capi");
    const std::string p = dir.path() + "/saved.db";
    Db db(quorlix_open_memory());
    ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE t (n INT)"), 0);
    ASSERT_EQ(quorlix_exec(db.get(), "INSERT INTO t (n) VALUES (1), (2)"), 0);
    // A memory database has no file behind it until save_as gives it one, so a plain save has
    // nowhere to write.
    EXPECT_EQ(quorlix_save(db.get()), 1);
    EXPECT_EQ(errmsg(db.get()), "no file path set");
    EXPECT_EQ(quorlix_save_as(db.get(), nullptr), 1);
    EXPECT_EQ(errmsg(db.get()), "invalid path");
    ASSERT_EQ(quorlix_save_as(db.get(), p.c_str()), 0) << errmsg(db.get());
    EXPECT_EQ(quorlix_errmsg(db.get()), nullptr);
    ASSERT_EQ(quorlix_exec(db.get(), "INSERT INTO t (n) VALUES (3)"), 0);
    // The same call that failed above now succeeds, because save_as left the handle attached to
    // the new file.
    EXPECT_EQ(quorlix_save(db.get()), 0);
    db.reset();
    // Two rows came over with save_as and the third was inserted after the move, so the file has
    // to hold later changes too.
    EXPECT_EQ(rows_in(p), 3);
}

TEST(CInterfaceSave, SaveInsideATransactionChangesNothing) {
    TempDir dir("capi");
    const std::string p = dir.path() + "/x.db";
    {
        Db db(quorlix_open(p.c_str()));
        ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE t (n INT)"), 0);
        ASSERT_EQ(quorlix_exec(db.get(), "INSERT INTO t (n) VALUES (1)"), 0);
    }
    // The process then vanishes: an uncommitted DROP TABLE must not have reached the file.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        DbHandle* db = quorlix_open(p.c_str());
        // The DROP TABLE stays pending in the open transaction, so either save below would write
        // it out if it were let through.
        if (db == nullptr || quorlix_exec(db, "BEGIN") != 0 || quorlix_exec(db, "DROP TABLE t") != 0) ::_exit(2);
        const std::string refused = "Execution error: cannot save while a transaction is open";
        if (quorlix_save(db) != 1 || errmsg(db) != refused) ::_exit(3);
        // Both kinds of save must be refused with the same text; exit codes 3 and 4 tell which of
        // them was not.
        if (quorlix_save_as(db, (dir.path() + "/y.db").c_str()) != 1 || errmsg(db) != refused) ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Had the drop reached the file, the INSERT inside rows_in would fail and the count would be
    // negative.
    EXPECT_EQ(rows_in(p), 1);
    EXPECT_NE(::access((dir.path() + "/y.db").c_str(), F_OK), 0);
}

TEST(CInterfaceCrash, KilledWriterKeepsEveryAcknowledgedInsert) {
    int trials = 200;
    // The variable replaces the default count; 0, or text that does not start with a number, runs
    // no trial.
    if (const char* env = std::getenv("QUORLIX_CRASH_TRIALS")) trials = std::atoi(env);
    std::mt19937 rng(std::random_device{}());
    for (int trial = 0; trial < trials; ++trial) {
        TempDir dir("crash");
        const std::string p = dir.path() + "/x.db";
        {
            Db db(quorlix_open(p.c_str()));
            ASSERT_EQ(quorlix_exec(db.get(), "CREATE TABLE t (n INT)"), 0);
        }
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            DbHandle* db = quorlix_open(p.c_str());
            if (db == nullptr) ::_exit(2);
            // The bound only keeps the loop finite. A writer that got there would exit with 0 and
            // fail the check that it died by a signal.
            for (std::uint64_t i = 1; i < 1000000; ++i) {
                const std::string sql = "INSERT INTO t (n) VALUES (" + std::to_string(i) + ")";
                if (quorlix_exec(db, sql.c_str()) != 0 || quorlix_errmsg(db) != nullptr) ::_exit(3);
                // The number goes into the pipe only after the INSERT has returned success, so
                // everything reported was acknowledged. Written earlier, it could count a row that
                // was never promised.
                if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
            }
            ::_exit(0);
        }
        // A new number from 0 to 40000, both included, is drawn for each trial, so the kills are
        // spread over different moments of the writer's work.
        const auto killed = quorlix::testing::kill_child_after(
            pid, fds, std::uniform_int_distribution<int>(0, 40000)(rng), 0);
        ASSERT_TRUE(WIFSIGNALED(killed.status)) << "the writer stopped by itself, status " << killed.status;
        const long rows = rows_in(p);
        ASSERT_GE(rows, 0) << "trial " << trial << ": the database no longer opens";
        // Every acknowledged row, and at most the one whose acknowledgement the kill cut off.
        EXPECT_GE(rows, static_cast<long>(killed.reported)) << "trial " << trial;
        // With 57 inserts reported, 57 or 58 rows pass: the 58th may be saved already when the
        // kill comes before its number is written.
        EXPECT_LE(rows, static_cast<long>(killed.reported) + 1) << "trial " << trial;
    }
}

// Static thread-local storage of a shared library is reserved in every thread its host starts,
// also in threads that never call it: the library keeps its scratch in its handles instead.
TEST(CInterfaceHost, EveryHostThreadReservesUnderOneKiBForTheLibrary) {
    // `seen` is kept apart from the size because a library without thread-local storage also
    // leaves `tls` at 0, and that must not look like one that was never loaded.
    struct Found {
        bool seen = false;
        std::uint64_t tls = 0;
    } found;
    // The callback is a plain C function pointer, so the lambda captures nothing and reaches
    // `found` through `data`. Returning 0 moves on to the next loaded object, and 1 ends the walk.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // The leading slash ties the match to the start of the file name, while a suffix after
            // ".so" is still accepted.
            if (name.find("/libquorlix.so") == std::string_view::npos) return 0;
            auto& f = *static_cast<Found*>(data);
            f.seen = true;
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_TLS) f.tls = info->dlpi_phdr[i].p_memsz;
            return 1;
        },
        &found);
    ASSERT_TRUE(found.seen) << "libquorlix.so is not loaded";
    EXPECT_LE(found.tls, 1024u);
}

}  // namespace
