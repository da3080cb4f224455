#include "executor/read_snapshot.h"

#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "executor/shared_database.h"
#include "parser/parser.h"
#include "sql_run.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

using testing::sql;
using testing::TempDir;

Statement parsed(std::string_view text) {
    auto st = parse(text);
    EXPECT_TRUE(st) << text;
    return std::move(*st);
}

// The rows of a SELECT as display texts, one string per row.
std::vector<std::string> rows_of(Result<ExecResult> r) {
    if (!r) return {"error: " + r.error().display()};
    std::vector<std::string> out;
    for (const Row& row : r->get_if<ExecResult::Rows>()->rows) {
        std::string line;
        for (const Value& v : row) line += v.display() + "|";
        out.push_back(line);
    }
    return out;
}

class ReadSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::create_paged(path());
        ASSERT_TRUE(opened) << opened.error().display();
        db.emplace(std::move(*opened));
        for (const char* s : {"CREATE TABLE t (id INT, name TEXT)", "CREATE TABLE other (x INT)",
                              "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')", "INSERT INTO other VALUES (2), (3)"}) {
            ASSERT_TRUE(sql(*db, s)) << s;
        }
        ASSERT_TRUE(pager().commit());
    }
    std::string path() const { return dir.path() + "/snap.dvkp"; }
    Pager& pager() { return *db->storage->pager; }
    std::uint64_t readers() { return pager().readers()->load(); }
    std::vector<std::string> on_snapshot(std::string_view text) {
        auto snap = open_snapshot(pager());
        if (!snap) return {"error: " + snap.error().display()};
        return rows_of(read_on_snapshot(std::move(*snap), parsed(text)));
    }
    std::vector<std::string> on_database(std::string_view text) { return rows_of(sql(*db, text)); }

    TempDir dir{"read_snapshot"};
    std::optional<Database> db;
};

TEST_F(ReadSnapshotTest, SnapshotKeepsTheStateCommittedWhenItOpened) {
    auto snap = open_snapshot(pager());
    ASSERT_TRUE(snap) << snap.error().display();
    EXPECT_EQ(readers(), 1u);
    ASSERT_TRUE(sql(*db, "INSERT INTO t VALUES (4, 'later')"));
    ASSERT_TRUE(pager().commit());
    EXPECT_EQ(rows_of(read_on_snapshot(std::move(*snap), parsed("SELECT COUNT(*) FROM t"))),
              std::vector<std::string>{"3|"});
    EXPECT_EQ(readers(), 0u);
    EXPECT_EQ(on_snapshot("SELECT COUNT(*) FROM t"), std::vector<std::string>{"4|"});
}

TEST_F(ReadSnapshotTest, SubqueryAndSelfJoinGiveThePlainResult) {
    for (const char* q : {"SELECT name FROM t WHERE id IN (SELECT x FROM other) ORDER BY name",
                          "SELECT name FROM t WHERE EXISTS (SELECT x FROM other WHERE x = 3)",
                          "SELECT a.name, b.name FROM t a INNER JOIN t b ON a.id = b.id ORDER BY a.id",
                          "SELECT name FROM t WHERE id = (SELECT x FROM other WHERE x = 2)"}) {
        EXPECT_EQ(on_snapshot(q), on_database(q)) << q;
        // Whole tables read into a private database give the same rows.
        auto snap = open_snapshot(pager());
        ASSERT_TRUE(snap);
        auto loaded = load_snapshot_tables(**snap, parsed(q).get_if<Statement::Select>()->query);
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(rows_of(execute_on_snapshot(*loaded, parsed(q))), on_database(q)) << q;
    }
    EXPECT_EQ(readers(), 0u);
}

TEST_F(ReadSnapshotTest, PointAndRangeQueriesOnStoredTreesMatchTheLiveDatabase) {
    ASSERT_TRUE(sql(*db, "CREATE TABLE big (k INT, v TEXT)"));
    std::string insert = "INSERT INTO big VALUES (0, 'v0')";
    for (int i = 1; i < 3000; ++i) insert += ", (" + std::to_string(i) + ", 'v" + std::to_string(i) + "')";
    ASSERT_TRUE(sql(*db, insert));
    (void)sql(*db, "CREATE INDEX big_k ON big (k)");  // stored index seeks when index DDL is there
    ASSERT_TRUE(pager().commit());
    for (const char* q : {"SELECT v FROM big WHERE k = 2718", "SELECT v FROM big WHERE k >= 2997 ORDER BY k",
                          "SELECT COUNT(*) FROM big", "SELECT k FROM big LIMIT 2"}) {
        EXPECT_EQ(on_snapshot(q), on_database(q)) << q;
    }
}

TEST_F(ReadSnapshotTest, QueryTablesLooksIntoSubqueriesAtAnyDepth) {
    auto st = parsed(
        "SELECT a.x FROM a INNER JOIN b ON a.id = b.id WHERE a.x IN (SELECT c.y FROM c WHERE EXISTS (SELECT d.z FROM d)) "
        "OR NOT a.y = (SELECT e.w FROM e)");
    auto names = query_tables(st.get_if<Statement::Select>()->query);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(ReadSnapshotTest, MissingTableFailsAndCreatesNoTemporaryFile) {
    TempDir tmp("snap_tmpdir");
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    EXPECT_EQ(on_snapshot("SELECT * FROM nope"), std::vector<std::string>{"error: Execution error: table 'nope' not found"});
    EXPECT_EQ(on_snapshot("SELECT * FROM nope LIMIT 1"),
              std::vector<std::string>{"error: Execution error: table 'nope' not found"});
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    DIR* d = ::opendir(tmp.path().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> files;
    while (dirent* e = ::readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") files.push_back(e->d_name);
    }
    ::closedir(d);
    EXPECT_TRUE(files.empty()) << files.front();
}

TEST_F(ReadSnapshotTest, MissingLogIsReportedAndThePinIsReleased) {
    ASSERT_FALSE(pager().wal_index().empty());
    const std::string log = wal_path(path());
    ASSERT_EQ(::unlink(log.c_str()), 0);
    auto snap = open_snapshot(pager());
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().display(),
              fmt::format("Storage error: WAL file '{}' missing while {} committed frame(s) are indexed \u2014 "
                          "another process touched this database; reopen it to recover",
                          log, pager().wal_index().size()));
    EXPECT_EQ(readers(), 0u);
}

TEST_F(ReadSnapshotTest, CorruptHeaderIsReportedAndCheckpointsResume) {
    ASSERT_TRUE(pager().checkpoint());  // page 0 now comes from the page file
    {
        std::FILE* f = std::fopen(path().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fputs("XXXX", f);
        std::fclose(f);
    }
    auto snap = open_snapshot(pager());
    ASSERT_FALSE(snap);
    EXPECT_EQ(readers(), 0u);
    ASSERT_TRUE(sql(*db, "INSERT INTO t VALUES (9, 'z')"));
    ASSERT_TRUE(pager().checkpoint());
    EXPECT_FALSE(pager().wal_open());
}

TEST_F(ReadSnapshotTest, PinnedSnapshotHoldsCheckpointsOffUntilReleased) {
    auto snap = open_snapshot(pager());
    ASSERT_TRUE(snap);
    // Past the log's checkpoint threshold while pinned: the log stays.
    ASSERT_TRUE(sql(*db, "CREATE TABLE big (s TEXT)"));
    const std::string filler(3000, 'x');
    for (int i = 0; i < 1600 && pager().wal_size() <= WAL_CHECKPOINT_THRESHOLD; ++i) {
        ASSERT_TRUE(sql(*db, "INSERT INTO big VALUES ('" + filler + std::to_string(i) + "')"));
        ASSERT_TRUE(pager().commit());
    }
    ASSERT_GT(pager().wal_size(), WAL_CHECKPOINT_THRESHOLD);
    ASSERT_TRUE(pager().checkpoint());
    EXPECT_TRUE(pager().wal_open());
    EXPECT_FALSE(pager().wal_index().empty());
    EXPECT_EQ(rows_of(read_on_snapshot(std::move(*snap), parsed("SELECT COUNT(*) FROM t"))),
              std::vector<std::string>{"3|"});
    EXPECT_EQ(readers(), 0u);
    ASSERT_TRUE(pager().checkpoint());
    EXPECT_TRUE(pager().wal_index().empty());
    EXPECT_FALSE(pager().wal_open());
}

}  // namespace
}  // namespace quorlix
