#include "executor/read_snapshot.h"

#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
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
        use_budget(CACHE_CAPACITY);
    }
    // Readers over the pager as committed, caching at most `images` page images between them.
    void use_budget(std::uint64_t images) { snapshots.emplace(pager(), db->env_settings(), 4, images); }
    std::string path() const { return dir.path() + "/snap.dvkp"; }
    Pager& pager() { return *db->storage->pager; }
    std::uint64_t readers() { return pager().readers()->load(); }
    ReadSnapshot open() { return snapshots->open(pager()); }
    std::vector<std::string> read(ReadSnapshot snap, std::string_view text) {
        return rows_of(snapshots->read(std::move(snap), parsed(text)));
    }
    std::vector<std::string> on_snapshot(std::string_view text) { return read(open(), text); }
    std::vector<std::string> on_database(std::string_view text) { return rows_of(sql(*db, text)); }

    TempDir dir{"read_snapshot"};
    std::optional<Database> db;
    std::optional<SnapshotReaders> snapshots;
};

TEST_F(ReadSnapshotTest, SnapshotKeepsTheStateCommittedWhenItOpened) {
    ReadSnapshot snap = open();
    EXPECT_EQ(readers(), 1u);
    ASSERT_TRUE(sql(*db, "INSERT INTO t VALUES (4, 'later')"));
    ASSERT_TRUE(pager().commit());
    EXPECT_EQ(read(std::move(snap), "SELECT COUNT(*) FROM t"), std::vector<std::string>{"3|"});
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
        ReadSnapshot snap = open();
        auto loaded = snapshots->load_tables(snap, parsed(q).get_if<Statement::Select>()->query);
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

// Commits that change rows, pages, indexes and the catalog, with checkpoints between them.
// A step's statements run on the live database, then its pager commits (or checkpoints).
struct Step {
    std::vector<std::string> statements;
    bool checkpoint = false;
};

std::vector<Step> history() {
    std::string many = "INSERT INTO t VALUES (100, 'r100', 'x')";
    for (int i = 101; i < 400; ++i) many += fmt::format(", ({}, 'r{}', 'x')", i, i);
    return {
        {{"INSERT INTO t VALUES (4, 'd')"}},
        {{"CREATE INDEX t_id ON t (id)"}},  // the same queries now seek the stored index
        {{"UPDATE t SET name = 'B' WHERE id = 2"}},
        {{}, true},
        {{"DELETE FROM t WHERE id = 1", "INSERT INTO other VALUES (4)"}},
        {{"ALTER TABLE t ADD COLUMN extra INT"}},
        // Dropped and made again under the same name, with other columns and pages.
        {{"DROP TABLE t", "CREATE TABLE t (id INT, name TEXT, note TEXT)", "INSERT INTO t VALUES (3, 'new', 'n')"}},
        {{many}, true},
        {{"CREATE UNIQUE INDEX t_name ON t (name)", "UPDATE t SET note = 'y' WHERE id >= 390"}},
        {{"DROP INDEX t_name", "DELETE FROM t WHERE id < 200"}},
    };
}

const std::vector<std::string> kQueries = {
    "SELECT name FROM t WHERE id = 3",
    "SELECT * FROM t WHERE id >= 2 ORDER BY id LIMIT 5",
    "SELECT COUNT(*), MAX(id) FROM t",
    "SELECT t.name, other.x FROM t INNER JOIN other ON t.id = other.x ORDER BY t.name",
    "SELECT name FROM t WHERE id IN (SELECT x FROM other) ORDER BY name",
};

// With the plain pager's budget, and with one so small that the readers evict and read pages
// again within every query.
class SnapshotHistoryTest : public ReadSnapshotTest, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    void SetUp() override {
        ReadSnapshotTest::SetUp();
        use_budget(GetParam());
    }
    // One snapshot per query, all opened at one moment, with the live database's answers then.
    struct Opened {
        std::vector<ReadSnapshot> snapshots;
        std::vector<std::vector<std::string>> want;
    };
    Opened open_with_answers() {
        Opened o;
        for (const std::string& q : kQueries) {
            o.snapshots.push_back(open());
            o.want.push_back(on_database(q));
        }
        return o;
    }
    void apply(const Step& step) {
        for (const std::string& st : step.statements) ASSERT_TRUE(sql(*db, st)) << st;
        ASSERT_TRUE(step.checkpoint ? pager().checkpoint() : pager().commit());
        // Held back only while a snapshot is pinned.
        if (step.checkpoint) {
            EXPECT_EQ(pager().wal_open(), readers() > 0);
        }
    }
    // Each query on its snapshot, and on whole tables read from it the slow way.
    void expect_answers(Opened& o, std::size_t step) {
        for (std::size_t i = 0; i < kQueries.size(); ++i) {
            const Statement st = parsed(kQueries[i]);
            auto loaded = snapshots->load_tables(o.snapshots[i], st.get_if<Statement::Select>()->query);
            ASSERT_TRUE(loaded) << loaded.error().display();
            EXPECT_EQ(rows_of(execute_on_snapshot(*loaded, parsed(kQueries[i]))), o.want[i])
                << "after step " << step << ": " << kQueries[i];
            EXPECT_EQ(read(std::move(o.snapshots[i]), kQueries[i]), o.want[i]) << "after step " << step << ": " << kQueries[i];
        }
    }
};

// Read at once: the readers' cached pages and catalog follow each commit and checkpoint.
TEST_P(SnapshotHistoryTest, EachSnapshotReadsTheCommitItOpenedOn) {
    const auto steps = history();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        apply(steps[i]);
        Opened o = open_with_answers();
        expect_answers(o, i);
    }
    EXPECT_EQ(readers(), 0u);
}

// Pinned across every later commit, then read newest first: the readers go back in time.
TEST_P(SnapshotHistoryTest, SnapshotsPinnedAcrossManyCommitsReadTheirOwnInAnyOrder) {
    const auto steps = history();
    std::vector<Opened> opened;
    for (const Step& step : steps) {
        apply(step);
        opened.push_back(open_with_answers());
    }
    EXPECT_EQ(readers(), steps.size() * kQueries.size());
    for (std::size_t i = opened.size(); i-- > 0;) expect_answers(opened[i], i);
    EXPECT_EQ(readers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Budgets, SnapshotHistoryTest, ::testing::Values(CACHE_CAPACITY, std::uint64_t{2}));

// More readers at once than are kept scan a table several times their one budget: the images
// they cache between them stay within it (beyond one each for a reader that finds it all
// taken while it holds none), no more once they are idle, and every answer is the live
// database's.
TEST_F(ReadSnapshotTest, ReadersCacheWithinOneBudgetHoweverManyRead) {
    ASSERT_TRUE(sql(*db, "CREATE TABLE big (k INT, pad TEXT)"));
    const std::string pad(200, 'p');
    std::string insert = "INSERT INTO big VALUES (0, '" + pad + "')";
    for (int i = 1; i < 4000; ++i) insert += fmt::format(", ({}, '{}{}')", i, pad, i);
    ASSERT_TRUE(sql(*db, insert));
    (void)sql(*db, "CREATE INDEX big_k ON big (k)");
    ASSERT_TRUE(pager().commit());
    constexpr std::uint64_t kBudget = 24;
    constexpr int kThreads = 8;
    use_budget(kBudget);
    const std::vector<std::string> queries = {"SELECT COUNT(*), SUM(k), MAX(pad) FROM big",
                                              "SELECT pad FROM big WHERE k = 3999",
                                              "SELECT k FROM big WHERE k >= 1990 AND k < 2010 ORDER BY k"};
    std::vector<std::vector<std::string>> want;
    for (const std::string& q : queries) want.push_back(on_database(q));
    ASSERT_GT(pager().page_count(), 4 * kBudget);  // the table is several budgets large

    std::mutex opening;  // opening a snapshot needs the pager to itself
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> peak{0};
    std::thread watch([&] {
        for (; !done.load(); std::this_thread::yield()) peak.store(std::max(peak.load(), snapshots->cached_images()));
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                const std::size_t q = static_cast<std::size_t>(t + round) % queries.size();
                ReadSnapshot snap;
                {
                    std::lock_guard guard(opening);
                    snap = open();
                }
                EXPECT_EQ(read(std::move(snap), queries[q]), want[q]) << queries[q];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    done.store(true);
    watch.join();
    EXPECT_LE(peak.load(), kBudget + kThreads);
    EXPECT_LE(snapshots->cached_images(), kBudget);
    EXPECT_GT(snapshots->cached_images(), 0u);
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
    EXPECT_EQ(on_snapshot("SELECT COUNT(*) FROM t"),
              std::vector<std::string>{fmt::format(
                  "error: Storage error: WAL file '{}' missing while {} committed frame(s) are indexed \u2014 "
                  "another process touched this database; reopen it to recover",
                  log, pager().wal_index().size())});
    EXPECT_EQ(readers(), 0u);
}

// The log removed from outside after readers opened it: they could go on reading through
// their handles, but the commit is reported as the file system no longer holds it, by every
// read of it, and of the commits after it, whose frames follow in the same removed file.
TEST_F(ReadSnapshotTest, LogRemovedAfterReadersOpenedItIsReportedByEveryRead) {
    EXPECT_EQ(on_snapshot("SELECT COUNT(*) FROM t"), std::vector<std::string>{"3|"});
    const std::string log = wal_path(path());
    ASSERT_EQ(::unlink(log.c_str()), 0);
    auto missing = [&] {
        return std::vector<std::string>{fmt::format(
            "error: Storage error: WAL file '{}' missing while {} committed frame(s) are indexed — "
            "another process touched this database; reopen it to recover",
            log, pager().wal_index().size())};
    };
    for (int i = 0; i < 2; ++i) EXPECT_EQ(on_snapshot("SELECT COUNT(*) FROM t"), missing());
    ASSERT_TRUE(sql(*db, "INSERT INTO t VALUES (4, 'd')"));
    ASSERT_TRUE(pager().commit());  // appended to the removed file, which the pager holds open
    EXPECT_EQ(on_snapshot("SELECT COUNT(*) FROM t"), missing());
    EXPECT_EQ(readers(), 0u);
}

// A fault of a commit's header belongs to that commit: every snapshot of it reports it, the
// next commit's snapshots read past it, and checkpoints go on.
TEST_F(ReadSnapshotTest, CorruptHeaderIsReportedForItsCommitOnly) {
    ASSERT_TRUE(pager().checkpoint());  // page 0 now comes from the page file
    {
        // Another magic under a valid checksum: the header check, not the checksum, refuses it.
        std::fstream f(path(), std::ios::in | std::ios::out | std::ios::binary);
        PageImage img;
        f.read(reinterpret_cast<char*>(img.data()), PAGE_SIZE);
        std::memcpy(img.data(), "XXXX", 4);
        const std::uint32_t sum = page_checksum(img);
        std::memcpy(img.data() + PAGE_SIZE - 4, &sum, 4);
        f.seekp(0);
        f.write(reinterpret_cast<const char*>(img.data()), PAGE_SIZE);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(on_snapshot("SELECT COUNT(*) FROM t"),
                  std::vector<std::string>{"error: Storage error: snapshot header corrupt"});
        EXPECT_EQ(readers(), 0u);
    }
    ASSERT_TRUE(sql(*db, "INSERT INTO t VALUES (9, 'z')"));
    ASSERT_TRUE(pager().commit());  // the header now comes from the log
    EXPECT_EQ(on_snapshot("SELECT COUNT(*) FROM t"), std::vector<std::string>{"4|"});
    ASSERT_TRUE(pager().checkpoint());
    EXPECT_FALSE(pager().wal_open());
}

TEST_F(ReadSnapshotTest, PinnedSnapshotHoldsCheckpointsOffUntilReleased) {
    ReadSnapshot snap = open();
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
    EXPECT_EQ(read(std::move(snap), "SELECT COUNT(*) FROM t"), std::vector<std::string>{"3|"});
    EXPECT_EQ(readers(), 0u);
    ASSERT_TRUE(pager().checkpoint());
    EXPECT_TRUE(pager().wal_index().empty());
    EXPECT_FALSE(pager().wal_open());
}

}  // namespace
}  // namespace quorlix
