#include "executor/shared_database.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "parser/prepared.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const char* const kNotOwner =
    "Execution error: no active transaction on this thread (BEGIN must run on the same thread)";

std::string run(SharedDatabase& db, std::string_view sql) {
    auto r = db.execute(sql);
    return r ? std::string("ok") : r.error().display();
}

// The single cell of a one-row, one-column result, or the error.
std::string cell(SharedDatabase& db, std::string_view sql) {
    auto r = db.execute(sql);
    if (!r) return r.error().display();
    const auto* rows = r->get_if<ExecResult::Rows>();
    if (rows == nullptr || rows->rows.size() != 1 || rows->rows[0].size() != 1) return "<shape>";
    return rows->rows[0][0].display();
}

// Every row of a prepared statement's result as display texts, or the error.
std::string prepared_rows(SharedDatabase& db, std::string_view sql, const std::vector<Value>& params) {
    auto prepared = prepare(sql);
    if (!prepared) return prepared.error().display();
    auto r = db.execute_prepared(*prepared, params);
    if (!r) return r.error().display();
    const auto* rows = r->get_if<ExecResult::Rows>();
    if (rows == nullptr) return "<not rows>";
    std::string out;
    for (const Row& row : rows->rows) {
        for (const Value& v : row) out += v.display() + "|";
        out += "\n";
    }
    return out;
}

// Runs `body` on a new thread and waits for it (with a bound, so a lost wake-up fails the
// test instead of hanging it).
template <class F>
auto on_thread(F body) {
    auto fut = std::async(std::launch::async, std::move(body));
    EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
    return fut.get();
}

// `threads` threads start together, each running `select` up to `rounds` times; each gives
// the first cell that `expected` refuses, or "" when it refused none.
template <class Expected>
std::vector<std::string> surprises_of_selects_at_once(SharedDatabase& db, int threads, int rounds, const std::string& select,
                                                      Expected expected) {
    std::latch start(threads);
    std::vector<std::future<std::string>> selects;
    for (int k = 0; k < threads; ++k) {
        selects.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            for (int i = 0; i < rounds; ++i)
                if (std::string c = cell(db, select); !expected(c)) return c;
            return std::string();
        }));
    }
    std::vector<std::string> out;
    for (auto& f : selects) {
        EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
        out.push_back(f.get());
    }
    return out;
}

class SharedDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = SharedDatabase::open(path());
        ASSERT_TRUE(opened) << opened.error().display();
        db = std::move(*opened);
        ASSERT_EQ(run(*db, "CREATE TABLE t (id INT, name TEXT)"), "ok");
    }
    std::string path() const { return dir.path() + "/shared.dvkp"; }
    void reopen() {
        db.reset();
        auto opened = SharedDatabase::open(path());
        ASSERT_TRUE(opened) << opened.error().display();
        db = std::move(*opened);
    }

    TempDir dir{"shared_db"};
    std::shared_ptr<SharedDatabase> db;
};

TEST(ThreadIdentity, EndedThreadsIdentityIsNeverHandedOutAgain) {
    std::vector<std::uint64_t> seen;
    for (int i = 0; i < 20; ++i) seen.push_back(on_thread([] { return current_thread_identity(); }));
    seen.push_back(current_thread_identity());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// A writer that commits in a loop releases the engine lock and asks for it again at once; a
// lock that lets it barge in ahead of the threads already waiting starves every reader.
TEST(EngineLock, ThreadThatAsksAgainQueuesBehindTheWaitingOnes) {
    EngineCell cell(Database::new_());
    for (const auto pause : {0ms, 5ms, 100ms}) {  // the waiter spinning, then asleep
        SCOPED_TRACE(pause.count());
        std::vector<char> order;
        cell.lock();
        std::atomic<bool> asking{false};
        std::thread waiter([&] {
            asking = true;
            cell.lock();
            order.push_back('w');
            cell.unlock();
        });
        while (!asking) std::this_thread::yield();
        std::this_thread::sleep_for(pause + 20ms);  // the waiter has taken its place in line
        cell.unlock();
        cell.lock();
        order.push_back('a');
        cell.unlock();
        waiter.join();
        EXPECT_EQ(std::string(order.begin(), order.end()), "wa");
    }
}

// Waiters beyond the wake slots share a slot with an earlier ticket: a release that woke only
// one sleeper of a slot, or the wrong one, leaves the lock's next owner asleep for good. Each
// waiter joins the line once the one before it is in, so the line's order is known; every one
// must get the lock, in that order, once per release.
TEST(EngineLock, LongLineGetsTheLockInTheOrderItAskedOnEveryCpuCount) {
    for (const std::uint32_t cpus : {1u, 4u}) {  // the next in line sleeping at once, or spinning first
        SCOPED_TRACE(cpus);
        EngineCell cell(Database::new_(), cpus);
        constexpr int kWaiters = 150;
        std::vector<int> order;
        std::vector<std::thread> line;
        cell.lock();
        for (int i = 0; i < kWaiters; ++i) {
            line.emplace_back([&cell, &order, i] {
                cell.lock();
                order.push_back(i);
                cell.unlock();
            });
            while (cell.queued() != static_cast<std::uint32_t>(i) + 2) std::this_thread::yield();
        }
        cell.unlock();
        for (std::thread& t : line) t.join();
        EXPECT_EQ(cell.queued(), 0u);
        ASSERT_EQ(order.size(), std::size_t{kWaiters});
        for (int i = 0; i < kWaiters; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST_F(SharedDatabaseTest, CommitFromAnotherThreadIsRefusedAndLeavesTheOwnersTransaction) {
    ASSERT_EQ(run(*db, "BEGIN"), "ok");
    ASSERT_EQ(run(*db, "INSERT INTO t VALUES (1, 'a')"), "ok");
    EXPECT_EQ(on_thread([&] { return run(*db, "COMMIT"); }), kNotOwner);
    EXPECT_EQ(on_thread([&] { return run(*db, "ROLLBACK"); }), kNotOwner);
    EXPECT_EQ(cell(*db, "SELECT COUNT(*) FROM t"), "1");  // still ours, uncommitted row visible
    EXPECT_EQ(run(*db, "COMMIT"), "ok");
    EXPECT_EQ(on_thread([&] { return cell(*db, "SELECT COUNT(*) FROM t"); }), "1");
}

TEST_F(SharedDatabaseTest, CommitWithoutAnyTransactionGivesTheThreadWording) {
    EXPECT_EQ(run(*db, "COMMIT"), kNotOwner);
    EXPECT_EQ(on_thread([&] { return run(*db, "ROLLBACK"); }), kNotOwner);
}

TEST_F(SharedDatabaseTest, SecondBeginFailsAndTheFirstTransactionStaysOwned) {
    ASSERT_EQ(run(*db, "BEGIN"), "ok");
    EXPECT_EQ(run(*db, "BEGIN"), "Execution error: there is already an active transaction");
    ASSERT_EQ(run(*db, "INSERT INTO t VALUES (1, 'a')"), "ok");
    EXPECT_EQ(run(*db, "ROLLBACK"), "ok");
    EXPECT_EQ(cell(*db, "SELECT COUNT(*) FROM t"), "0");
}

TEST_F(SharedDatabaseTest, OtherThreadsInsertWaitsForTheOwnersCommitAndIsDurableAtOnce) {
    ASSERT_EQ(run(*db, "BEGIN"), "ok");
    ASSERT_EQ(run(*db, "INSERT INTO t VALUES (1, 'owner')"), "ok");
    std::atomic<bool> done{false};
    auto writer = std::async(std::launch::async, [&] {
        auto r = run(*db, "INSERT INTO t VALUES (2, 'waiter')");
        done = true;
        return r;
    });
    EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(done.load());
    ASSERT_EQ(run(*db, "COMMIT"), "ok");
    ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(writer.get(), "ok");
    // No close and no checkpoint: what the log holds is what survives a crash.
    reopen();
    EXPECT_EQ(cell(*db, "SELECT COUNT(*) FROM t"), "2");
}

TEST_F(SharedDatabaseTest, OtherThreadsSelectWaitsAndNeverSeesRolledBackRows) {
    ASSERT_EQ(run(*db, "BEGIN"), "ok");
    ASSERT_EQ(run(*db, "INSERT INTO t VALUES (1, 'gone')"), "ok");
    EXPECT_EQ(cell(*db, "SELECT COUNT(*) FROM t"), "1");
    auto reader = std::async(std::launch::async, [&] { return cell(*db, "SELECT COUNT(*) FROM t"); });
    EXPECT_EQ(reader.wait_for(150ms), std::future_status::timeout);
    ASSERT_EQ(run(*db, "ROLLBACK"), "ok");
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "0");
}

TEST_F(SharedDatabaseTest, EndedOwnersTransactionPassesToNoNewThreadAndCloseDropsIt) {
    ASSERT_EQ(run(*db, "INSERT INTO t VALUES (1, 'kept')"), "ok");
    on_thread([&] {
        EXPECT_EQ(run(*db, "BEGIN"), "ok");
        EXPECT_EQ(run(*db, "INSERT INTO t VALUES (2, 'lost')"), "ok");
    });
    for (int i = 0; i < 8; ++i) EXPECT_EQ(on_thread([&] { return run(*db, "COMMIT"); }), kNotOwner);
    reopen();  // closing with the transaction open releases the lock and keeps nothing of it
    EXPECT_EQ(cell(*db, "SELECT COUNT(*) FROM t"), "1");
    EXPECT_EQ(run(*db, "INSERT INTO t VALUES (3, 'after')"), "ok");
}

TEST_F(SharedDatabaseTest, PreparedStatementsNeverTakeOrGiveUpOwnership) {
    auto commit = prepare("COMMIT");
    ASSERT_TRUE(commit);
    ASSERT_EQ(run(*db, "BEGIN"), "ok");
    ASSERT_TRUE(db->execute_prepared(*commit, {}));  // commits, but we still own the lock
    ASSERT_EQ(run(*db, "BEGIN"), "ok");              // runs on the held database
    EXPECT_EQ(run(*db, "COMMIT"), "ok");
    EXPECT_EQ(on_thread([&] { return run(*db, "INSERT INTO t VALUES (1, 'x')"); }), "ok");
}

// A prepared SELECT outside the thread's transaction reads a snapshot; inside it, it runs on
// the database the transaction holds, which with nothing changed is the committed state. Both
// must give the same rows and the same errors, whatever the plan reads (stored or loaded
// tables, index seeks, joins, subqueries, HASH columns).
// A SELECT takes the snapshot the last one opened under the lock without the lock while nobody
// has taken it since; every statement that ran in between, of any kind and from any thread,
// must send the next SELECT back under the lock to the state it left.
TEST_F(SharedDatabaseTest, SnapshotTakenWithoutTheLockNeverPredatesTheLastStatement) {
    const std::string count = "SELECT COUNT(*) FROM t", total = "SELECT SUM(id) FROM t";
    ASSERT_EQ(cell(*db, count), "0");
    int rows = 0, sum = 0;
    const auto expect_current = [&](const std::string& after) {
        const std::string want = std::to_string(rows) + "/" + std::to_string(sum);
        const auto read = [&] { return cell(*db, count) + "/" + cell(*db, total); };
        EXPECT_EQ(read(), want) << after;
        EXPECT_EQ(on_thread(read), want) << after << ", on another thread";
        EXPECT_EQ(read(), want) << after << ", asked again";
    };
    for (int i = 1; i <= 40; ++i) {
        ASSERT_EQ(run(*db, "INSERT INTO t VALUES (" + std::to_string(i) + ", 'x')"), "ok");
        ++rows, sum += i;
        expect_current("an insert of " + std::to_string(i));
        if (i % 8 == 0) {
            ASSERT_EQ(on_thread([&] { return run(*db, "DELETE FROM t WHERE id = " + std::to_string(i)); }), "ok");
            --rows, sum -= i;
            expect_current("another thread's delete of " + std::to_string(i));
        }
    }
    ASSERT_EQ(run(*db, "BEGIN"), "ok");
    ASSERT_EQ(run(*db, "INSERT INTO t VALUES (100, 'y')"), "ok");
    ASSERT_EQ(run(*db, "COMMIT"), "ok");
    ++rows, sum += 100;
    expect_current("a transaction");
}

TEST_F(SharedDatabaseTest, PreparedSelectOnASnapshotGivesTheRowsOfTheLockedRoad) {
    for (const char* st :
         {"INSERT INTO t VALUES (1, 'a'), (2, 'b'), (2, 'b2'), (3, NULL), (NULL, 'n')",
          "CREATE TABLE s (k INT, v FLOAT, pw TEXT HASH)", "CREATE INDEX s_k ON s (k)",
          "INSERT INTO s VALUES (1, 1.0, 'one'), (2, 2.5, 'two'), (3, NULL, 'three'), (NULL, 4.0, 'four')",
          "UPDATE t SET name = 'B' WHERE id = 2"})
        ASSERT_EQ(run(*db, st), "ok") << st;
    struct Case {
        const char* sql;
        std::vector<Value> params;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM t WHERE id = ?", {Value::integer(2)}},
        {"SELECT name FROM t WHERE id >= ? ORDER BY name", {Value::integer(2)}},
        {"SELECT id FROM t WHERE name IS NULL OR id = ?", {Value::null()}},
        {"SELECT k, v FROM s WHERE k = ?", {Value::real(2.0)}},
        {"SELECT k FROM s WHERE v > ? ORDER BY k", {Value::integer(1)}},
        {"SELECT k FROM s WHERE pw = ?", {Value::text("three")}},
        {"SELECT t.name, s.v FROM t INNER JOIN s ON t.id = s.k WHERE s.k >= ? ORDER BY t.name", {Value::integer(2)}},
        {"SELECT name FROM t WHERE id IN (SELECT k FROM s WHERE v < ?) ORDER BY name", {Value::real(3.0)}},
        {"SELECT COUNT(*), MAX(id) FROM t WHERE name = ?", {Value::text("B")}},
        {"SELECT * FROM t WHERE id = ? LIMIT 1", {Value::integer(7)}},
        {"SELECT * FROM nope WHERE a = ?", {Value::integer(1)}},
        {"SELECT missing FROM t WHERE id = ?", {Value::integer(1)}},
        {"SELECT * FROM t WHERE id = ?", {}},
        {"SELECT * FROM t INNER JOIN s ON t.id = ? WHERE s.k = ?", {Value::integer(1), Value::integer(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        ASSERT_EQ(run(*db, "BEGIN"), "ok");
        const std::string locked = prepared_rows(*db, c.sql, c.params);
        ASSERT_EQ(run(*db, "ROLLBACK"), "ok");
        EXPECT_EQ(prepared_rows(*db, c.sql, c.params), locked);
        EXPECT_EQ(on_thread([&] { return prepared_rows(*db, c.sql, c.params); }), locked);
    }
}

// Opening the snapshot waits for another thread's transaction, as the text form does, and
// then shows what that transaction committed, and nothing of one rolled back.
TEST_F(SharedDatabaseTest, PreparedSelectWaitsForAnotherThreadsTransactionAndReadsOnlyCommits) {
    const std::vector<Value> from = {Value::integer(0)};
    const char* const count = "SELECT COUNT(*) FROM t WHERE id >= ?";
    struct Round {
        const char* end;
        const char* owner_sees;
        const char* reader_sees;
    };
    for (const Round& round : {Round{"COMMIT", "1|\n", "1|\n"}, Round{"ROLLBACK", "2|\n", "1|\n"}}) {
        SCOPED_TRACE(round.end);
        ASSERT_EQ(run(*db, "BEGIN"), "ok");
        ASSERT_EQ(run(*db, "INSERT INTO t VALUES (1, 'x')"), "ok");
        EXPECT_EQ(prepared_rows(*db, count, from), round.owner_sees);  // with its uncommitted row
        auto reader = std::async(std::launch::async, [&] { return prepared_rows(*db, count, from); });
        EXPECT_EQ(reader.wait_for(150ms), std::future_status::timeout);
        ASSERT_EQ(run(*db, round.end), "ok");
        ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(reader.get(), round.reader_sees);
    }
    // Each later commit is seen by the next prepared SELECT of any thread.
    for (int i = 2; i <= 4; ++i) {
        ASSERT_EQ(on_thread([&] { return run(*db, "INSERT INTO t VALUES (" + std::to_string(i) + ", 'y')"); }), "ok");
        const std::string want = std::to_string(i) + "|\n";
        EXPECT_EQ(prepared_rows(*db, count, from), want);
        EXPECT_EQ(on_thread([&] { return prepared_rows(*db, count, from); }), want);
    }
}

TEST_F(SharedDatabaseTest, FastPathsReachTheEngine) {
    EXPECT_EQ(run(*db, "INSERT INTO t VALUES (-.5, 'neg')"),
              "Type error: column 'id' expects INT, got Float(-0.5)");
    ASSERT_EQ(run(*db, "CREATE TABLE f (x FLOAT)"), "ok");
    ASSERT_EQ(run(*db, "INSERT INTO f VALUES (-.5)"), "ok");
    EXPECT_EQ(cell(*db, "SELECT x FROM f"), "-0.5");
    ASSERT_EQ(run(*db, "CREATE TABLE u (id INT, k INT)"), "ok");
    ASSERT_EQ(run(*db, "INSERT INTO t VALUES (1, 'one')"), "ok");
    ASSERT_EQ(run(*db, "INSERT INTO u VALUES (1, -3)"), "ok");
    EXPECT_EQ(cell(*db, "SELECT t.name FROM t INNER JOIN u ON t.id=u.id WHERE u.k = -3;"), "one");
}

// Writers and snapshot readers at once: every reader's count only grows, nothing is lost.
TEST_F(SharedDatabaseTest, ConcurrentWritersAndReadersLoseNothingAndNeverGoBack) {
    constexpr int kWriters = 8;
    constexpr int kInserts = 500;
    constexpr int kReaders = 4;
    std::atomic<int> writers_left{kWriters};
    std::vector<std::future<std::string>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(std::async(std::launch::async, [&, w] {
            std::string failure;
            for (int i = 0; i < kInserts && failure.empty(); ++i) {
                std::string r = run(*db, "INSERT INTO t VALUES (" + std::to_string(w * kInserts + i) + ", 'w')");
                if (r != "ok") failure = r;
            }
            --writers_left;
            return failure;
        }));
    }
    std::vector<std::future<std::string>> readers;
    for (int k = 0; k < kReaders; ++k) {
        readers.push_back(std::async(std::launch::async, [&] {
            long last = 0;
            while (writers_left.load() > 0) {
                std::string c = cell(*db, "SELECT COUNT(*) FROM t");
                long n = std::stol(c);
                if (n < last) return "count went back from " + std::to_string(last) + " to " + c;
                last = n;
            }
            return std::string();
        }));
    }
    for (auto& f : writers) {
        ASSERT_EQ(f.wait_for(300s), std::future_status::ready);
        EXPECT_EQ(f.get(), "");
    }
    for (auto& f : readers) {
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(f.get(), "");
    }
    EXPECT_EQ(cell(*db, "SELECT COUNT(*) FROM t"), std::to_string(kWriters * kInserts));
    reopen();
    EXPECT_EQ(cell(*db, "SELECT COUNT(*) FROM t"), std::to_string(kWriters * kInserts));
}

// Every commit of the writer sets all rows of a counter table and the one row of a tally to
// the round's number (and adds a large row nobody reads, so the log keeps passing its
// threshold), while snapshot readers come and go and the log is checkpointed whenever no
// reader is pinned; every tenth commit waits for the readers to stand aside, so checkpoints
// run however the threads are scheduled. Every SELECT must show exactly one commit: one counter value across all
// rows, the tally's the same, and never one below what that reader saw before.
TEST_F(SharedDatabaseTest, SnapshotReadsDuringCommitsAndCheckpointsSeeWholeCommits) {
    constexpr int kRows = 40;
    constexpr int kRounds = 600;
    constexpr int kReaders = 4;
    std::string fill = "INSERT INTO c VALUES (0, 0)";
    for (int i = 1; i < kRows; ++i) fill += ", (" + std::to_string(i) + ", 0)";
    for (const std::string& st : {std::string("CREATE TABLE c (id INT, n INT)"), fill,
                                  std::string("CREATE INDEX c_id ON c (id)"), std::string("CREATE TABLE tally (n INT)"),
                                  std::string("INSERT INTO tally VALUES (0)"), std::string("CREATE TABLE blobs (s TEXT)")})
        ASSERT_EQ(run(*db, st), "ok") << st;
    const std::string log = path() + ".pwal";
    const std::string blob(3000, 'f');

    std::atomic<bool> writing{true};
    // Readers between two SELECTs hold off while `quiet` is set; `reading` counts the others.
    std::atomic<bool> quiet{false};
    std::atomic<int> reading{0};
    struct Reading {
        std::atomic<bool>& quiet;
        std::atomic<int>& reading;
        explicit Reading(std::atomic<bool>& q, std::atomic<int>& r) : quiet(q), reading(r) {
            for (;;) {
                while (quiet.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
                reading.fetch_add(1);
                if (!quiet.load()) return;
                reading.fetch_sub(1);
            }
        }
        ~Reading() { reading.fetch_sub(1); }
    };
    auto writer = std::async(std::launch::async, [&]() -> std::string {
        int checkpoints = 0;
        std::uintmax_t last_size = 0;
        for (int round = 1; round <= kRounds; ++round) {
            const std::string n = std::to_string(round);
            if (round % 10 == 0) {
                quiet = true;
                while (reading.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            for (const std::string& st : {std::string("BEGIN"), "UPDATE c SET n = " + n, "UPDATE tally SET n = " + n,
                                          "INSERT INTO blobs VALUES ('" + blob + "')", std::string("COMMIT")}) {
                if (std::string r = run(*db, st); r != "ok") {
                    quiet = false;
                    return st.substr(0, 40) + ": " + r;
                }
            }
            quiet = false;
            // The catalog changes too: queries switch between the index and the table.
            if (round % 50 == 0) {
                const char* ddl = round % 100 == 0 ? "CREATE INDEX c_id ON c (id)" : "DROP INDEX c_id";
                if (std::string r = run(*db, ddl); r != "ok") return std::string(ddl) + ": " + r;
            }
            std::error_code ec;
            const std::uintmax_t size = std::filesystem::file_size(log, ec);
            // A checkpoint leaves the log shorter, or removes it.
            if (ec ? last_size > 0 : size < last_size) ++checkpoints;
            last_size = ec ? 0 : size;
        }
        writing = false;
        return checkpoints > 0 ? std::string() : "no checkpoint ran";
    });

    std::vector<std::future<std::string>> readers;
    for (int k = 0; k < kReaders; ++k) {
        readers.push_back(std::async(std::launch::async, [&, k]() -> std::string {
            long last = 0;
            // Reads while the writer runs, then one after its last commit, which must show it.
            for (int i = 0, after = 0; after < 1; ++i) {
                if (!writing.load()) ++after;
                // The whole table, then one row through the index (or the table while it is dropped).
                const std::string q = i % 2 == 0 ? "SELECT n, (SELECT n FROM tally) FROM c"
                                                 : "SELECT n, (SELECT n FROM tally) FROM c WHERE id = " +
                                                       std::to_string((i * 7 + k) % kRows);
                auto r = [&] {
                    Reading in(quiet, reading);
                    return db->execute(q);
                }();
                if (!r) return q + ": " + r.error().display();
                const auto& rows = r->get_if<ExecResult::Rows>()->rows;
                if (rows.size() != (i % 2 == 0 ? std::size_t{kRows} : 1)) return q + ": " + std::to_string(rows.size()) + " rows";
                const long n = rows[0][0].as_int();
                for (const Row& row : rows) {
                    if (row[0].as_int() != n) return "rows of two commits: " + row[0].display() + " beside " + std::to_string(n);
                    if (row[1].as_int() != n) return "counter " + std::to_string(n) + " beside tally " + row[1].display();
                }
                if (n < last) return "went back from " + std::to_string(last) + " to " + std::to_string(n);
                if (after > 0 && n != kRounds) return "the last commit is " + std::to_string(kRounds) + ", read " + std::to_string(n);
                last = n;
                // Now and then no reader is pinned, so checkpoints get their turn.
                if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            return std::string();
        }));
    }
    ASSERT_EQ(writer.wait_for(300s), std::future_status::ready);
    EXPECT_EQ(writer.get(), "");
    for (auto& f : readers) {
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(f.get(), "");
    }
}

// The log removed from outside once snapshot readers have opened it: every snapshot SELECT
// reports it, from a reader that holds the removed file open or from one that finds no file.
TEST_F(SharedDatabaseTest, LogRemovedWhileReadersHoldItIsReportedByEverySnapshotSelect) {
    ASSERT_EQ(run(*db, "INSERT INTO t VALUES (1, 'a')"), "ok");
    for (int i = 0; i < 4; ++i) ASSERT_EQ(on_thread([&] { return cell(*db, "SELECT COUNT(*) FROM t"); }), "1");
    const std::string log = path() + ".pwal";
    ASSERT_EQ(::unlink(log.c_str()), 0);
    const std::string missing = "Storage error: WAL file '" + log + "' missing while ";
    for (const std::string& surprise : surprises_of_selects_at_once(
             *db, 8, 5, "SELECT COUNT(*) FROM t", [&](const std::string& c) { return c.starts_with(missing); }))
        EXPECT_EQ(surprise, "");
}

// More SELECTs at once than readers are kept: those beyond get readers of their own, and all
// read the same committed rows.
TEST_F(SharedDatabaseTest, MoreConcurrentSelectsThanKeptReadersAllSucceed) {
    ASSERT_EQ(run(*db, "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"), "ok");
    const int threads = static_cast<int>(usable_cpus()) + 4;
    for (const std::string& surprise : surprises_of_selects_at_once(*db, threads, 20, "SELECT COUNT(*) FROM t WHERE id >= 2",
                                                                    [](const std::string& c) { return c == "2"; }))
        EXPECT_EQ(surprise, "");
}

TEST(SharedDatabaseOpen, OlderFormatIsRefusedAndMissingPathIsCreated) {
    TempDir dir("shared_open");
    const std::string json = dir.path() + "/old.json";
    {
        std::FILE* f = std::fopen(json.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("{\"tables\":{}}", f);
        std::fclose(f);
    }
    EXPECT_FALSE(SharedDatabase::open(json));
    const std::string fresh = dir.path() + "/new.dvkp";
    auto db = SharedDatabase::open(fresh);
    ASSERT_TRUE(db);
    EXPECT_EQ(run(**db, "CREATE TABLE t (a INT)"), "ok");
}

}  // namespace
}  // namespace quorlix
