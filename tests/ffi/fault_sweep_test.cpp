// A fixed workload of whole statements run through the handle the C interface wraps, once
// counting the file layer's write, sync, truncate and rename calls, then once per call N with
// call N failing, and once per call N with the process killed at that call. Each time the
// host reads the error, closes, reopens, and the contents must be the durable state before the
// failing statement or after it: the database always opens, no acknowledged statement is
// lost, and what the handle read after the failure is what the reopened file holds.
//
// CI sweeps a sample of the call numbers; QUORLIX_FAULT_SWEEP_FULL=1 sweeps every one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/handle.h"
#include "storage/pager.h"
#include "support/fault_vfs.h"
#include "support/power_cut_vfs.h"

namespace quorlix {
namespace {

using testing::FaultVfs;
using testing::PowerCutVfs;

enum class StepKind { Sql, Checkpoint, SaveAs };

struct Step {
    StepKind kind;
    std::string sql;
};

std::vector<Step> workload() {
    std::string insert = "INSERT INTO t VALUES ";
    for (int i = 1; i <= 300; ++i)
        insert += (i > 1 ? ", " : "") + ("(" + std::to_string(i) + ", 'name" + std::to_string(i % 7) + "', " +
                                         std::to_string(i) + ".5)");
    return {
        {StepKind::Sql, "CREATE TABLE t (id INT, name TEXT, score FLOAT)"},
        {StepKind::Sql, "CREATE INDEX t_name ON t (name)"},
        {StepKind::Sql, insert},
        {StepKind::Sql, "UPDATE t SET score = 0.25 WHERE id <= 10"},
        {StepKind::Sql, "DELETE FROM t WHERE id > 250"},
        {StepKind::Sql, "BEGIN"},
        {StepKind::Sql, "INSERT INTO t VALUES (100, 'late', 1.0), (101, 'later', 2.0)"},
        {StepKind::Sql, "UPDATE t SET name = 'changed' WHERE id = 2"},
        {StepKind::Sql, "DELETE FROM t WHERE id = 3"},
        {StepKind::Sql, "COMMIT"},
        // Updates that move no unique key reach the file in row id order, not as they came,
        // and a deletion through an index goes leaf by leaf.
        {StepKind::Sql, "BEGIN"},
        {StepKind::Sql, "UPDATE t SET score = 7.5 WHERE id = 240"},
        {StepKind::Sql, "UPDATE t SET name = 'name1' WHERE id = 130"},
        {StepKind::Sql, "UPDATE t SET score = 8.5 WHERE id = 12"},
        {StepKind::Sql, "COMMIT"},
        {StepKind::Sql, "DELETE FROM t WHERE name = 'name4'"},
        // Rows are written in their leaves as they are checked until one outgrows its leaf;
        // from there on the rest are checked first and written with splits.
        {StepKind::Sql, "UPDATE t SET name = 'a name long enough to fill the leaves of the table quickly, "
                        "so that some of them split' WHERE id < 120"},
        {StepKind::Checkpoint, ""},
        {StepKind::SaveAs, ""},
        {StepKind::Sql, "INSERT INTO t VALUES (200, 'moved', 3.0)"},
    };
}

// Statements that dirty more pages than the cache holds, so that pages leave it dirty and
// their frames go to the log before the commit: a table of rows of two per leaf filled in one
// statement, then every row changed in place in another, then most rows deleted. Each run
// writes tens of MiB, so this workload is swept at a few call numbers only.
std::vector<Step> evicting_workload() {
    std::string create = "CREATE TABLE big (id INT, pad TEXT DEFAULT ('" + std::string(1900, 'p') + "'))";
    std::string insert = "INSERT INTO big (id) VALUES ";
    for (int i = 1; i <= 8600; ++i) insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ")";
    return {
        {StepKind::Sql, create},
        {StepKind::Sql, insert},
        {StepKind::Sql, "UPDATE big SET pad = '" + std::string(1900, 'q') + "'"},
        // Rows checked and erased leaf by leaf, with leaves leaving the cache dirty meanwhile.
        {StepKind::Sql, "DELETE FROM big WHERE id > 100 AND id < 8500"},
    };
}

// What the workloads' tables hold as one text; "<no table>" for one that does not exist.
std::string contents(DbHandle& handle) {
    std::string s;
    auto r = handle_query(handle, "SELECT id, name, score FROM t ORDER BY id");
    if (!r) {
        s = "<no table>";
    } else {
        for (std::int32_t i = 0; i < r->row_count(); ++i) {
            for (std::int32_t c = 0; c < 3; ++c) s += std::string(r->value(i, c)) + (c < 2 ? "," : ";");
        }
    }
    auto big = handle_query(handle, "SELECT COUNT(*), SUM(id), MIN(id), MAX(id), MIN(pad), MAX(pad) FROM big");
    if (big) {
        s += " big:";
        for (std::int32_t c = 0; c < 6; ++c) s += std::string(big->value(0, c)).substr(0, 12) + ",";
    }
    return s;
}

std::string reopened_contents(const std::string& path) {
    auto db = Database::open(path);
    if (!db) return "<open failed: " + db.error().display() + ">";
    DbHandle handle(std::move(*db));
    return contents(handle);
}

struct Paths {
    std::string first, second;
};

// Runs one step; true when it was acknowledged (succeeded and was made durable).
bool run_step(DbHandle& handle, const Step& step, const Paths& paths) {
    switch (step.kind) {
    case StepKind::Sql: return handle_exec(handle, step.sql.c_str()) == 0 && !handle.last_error;
    case StepKind::Checkpoint: {
        auto storage = handle.db.storage_mut();
        return storage && (*storage)->pager->checkpoint().has_value();
    }
    case StepKind::SaveAs: return handle_save_as(handle, paths.second.c_str()) == 0 && !handle.last_error;
    }
    return false;
}

// The durable contents after each step of a clean run (index k: after k steps), and where
// the database lives then.
struct Expected {
    std::vector<std::string> durable;
    std::size_t save_as_step = 0;  // index of the save-as step
};

Expected expected_states(const Paths& paths, const std::vector<Step>& steps) {
    Expected e;
    auto db = Database::open(paths.first);
    EXPECT_TRUE(db.has_value());
    DbHandle handle(std::move(*db));
    e.durable.push_back(contents(handle));
    for (std::size_t k = 0; k < steps.size(); ++k) {
        EXPECT_TRUE(run_step(handle, steps[k], paths)) << k;
        if (steps[k].kind == StepKind::SaveAs) e.save_as_step = k;
        e.durable.push_back(handle.db.txn_snapshots.has_value() ? e.durable.back() : contents(handle));
    }
    return e;
}

// The call numbers a sweep visits: all of them with QUORLIX_FAULT_SWEEP_FULL, else at most
// `sample` spread evenly, first and last included.
std::vector<std::uint64_t> call_numbers(std::uint64_t count, std::uint64_t sample) {
    std::vector<std::uint64_t> out;
    const char* full = std::getenv("QUORLIX_FAULT_SWEEP_FULL");
    if (count <= sample || (full && *full && *full != '0')) {
        for (std::uint64_t n = 1; n <= count; ++n) out.push_back(n);
        return out;
    }
    for (std::uint64_t i = 0; i < sample; ++i) out.push_back(1 + i * (count - 1) / (sample - 1));
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The state found after a failure or a kill: acknowledged steps [0, acked) all kept, the step
// at `acked` (if any) either whole or absent.
void expect_before_or_after(const Expected& e, std::size_t acked, const std::string& found, const std::string& what) {
    const std::string& before = e.durable[acked];
    const std::string& after = e.durable[std::min(acked + 1, e.durable.size() - 1)];
    EXPECT_TRUE(found == before || found == after)
        << what << ": after " << acked << " acknowledged steps the reopened database holds\n  " << found
        << "\nexpected\n  " << before << "\nor\n  " << after;
}

// Files in /dev/shm where there is one: a kill is not a power cut, and syncs there cost
// nothing, which keeps a full sweep quick.
struct SweepFixture : ::testing::Test {
    std::string dir;
    SweepFixture() {
        std::error_code ec;
        const std::filesystem::path root =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string templ = (root / "quorlix_fault_sweep_XXXXXX").string();
        if (mkdtemp(templ.data()) != nullptr) dir = templ;
    }
    ~SweepFixture() override {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    Paths paths() const { return {dir + "/a.db", dir + "/b.db"}; }
    void reset() const {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
    }
};

// Runs the whole workload on a fresh file through a FaultVfs that fails nothing, to count its
// file calls; null when a step failed.
std::shared_ptr<FaultVfs> counting_run(const Paths& p, const std::vector<Step>& steps) {
    auto counter = std::make_shared<FaultVfs>();
    auto db = Database::open(p.first, counter);
    if (!db) return nullptr;
    DbHandle handle(std::move(*db));
    for (const auto& s : steps)
        if (!run_step(handle, s, p)) return nullptr;
    return counter;
}

// Fails each file call of the workload in turn (at most `sample` of each kind).
void sweep_failures(const SweepFixture& fx, const std::vector<Step>& steps, std::uint64_t sample) {
    const Paths p = fx.paths();
    const Expected e = expected_states(p, steps);
    if (e.save_as_step != 0) {
        ASSERT_EQ(reopened_contents(p.second), e.durable.back());
    }
    const auto reset = [&] { fx.reset(); };

    reset();
    const std::shared_ptr<FaultVfs> counter = counting_run(p, steps);
    ASSERT_TRUE(counter);
    struct Kind {
        const char* name;
        FaultVfs::Op op;
        bool torn;        // the write stores part of its bytes before failing
        bool persistent;  // every later call of the kind fails too, the undo's own included
        int err = EIO;
    };
    const Kind kinds[] = {{"write", FaultVfs::Op::Write, false, false},
                          {"torn write", FaultVfs::Op::Write, true, false},
                          // A full disk: no write succeeds any more, the undo's included.
                          {"write on a full disk", FaultVfs::Op::Write, false, true, ENOSPC},
                          {"sync", FaultVfs::Op::Sync, false, false},
                          {"sync from then on", FaultVfs::Op::Sync, false, true},
                          {"truncate", FaultVfs::Op::Truncate, false, false},
                          {"rename", FaultVfs::Op::Rename, false, false},
                          {"link", FaultVfs::Op::Link, false, false}};
    std::size_t swept = 0, failed_statements = 0, silent = 0;
    for (const Kind& kind : kinds) {
        const std::uint64_t count = counter->count(kind.op);
        std::cout << kind.name << " calls: " << count << "\n";
        for (std::uint64_t n : call_numbers(count, sample)) {
            reset();
            auto vfs = std::make_shared<FaultVfs>();
            if (kind.torn) vfs->cut_write(n, 100);
            else vfs->fail(kind.op, n, kind.persistent, kind.err);
            std::size_t acked = 0;
            bool moved = false;
            bool refused = false;  // the handle could not take the failure back
            std::optional<std::string> shown;  // what the handle reads after the failure
            {
                auto db = Database::open(p.first, vfs);
                if (db) {
                    DbHandle handle(std::move(*db));
                    while (acked < steps.size() && run_step(handle, steps[acked], p)) {
                        moved |= steps[acked].kind == StepKind::SaveAs;
                        ++acked;
                    }
                    refused = handle.db.write_refusal.has_value();
                    // Inside a transaction memory holds what COMMIT has yet to write; a handle
                    // that could not take a failure back refuses writes and may show it still.
                    if (!handle.db.txn_snapshots && !refused) shown = contents(handle);
                }
            }
            ++swept;
            if (acked < steps.size()) ++failed_statements;
            else ++silent;  // the failure came at close, or was retried or absorbed
            const std::string what = std::string(kind.name) + " call " + std::to_string(n) + " failing";
            const std::string found = reopened_contents(moved ? p.second : p.first);
            expect_before_or_after(e, acked, found, what);
            // A statement that failed changed nothing: not even a COMMIT whose frames reached the
            // log before its sync failed. Only a failure that could not be taken back (writes
            // refused since) leaves the outcome open.
            if (acked < steps.size() && !refused && steps[acked].kind == StepKind::Sql) {
                EXPECT_EQ(found, e.durable[acked]) << what << ": a failed statement left its change";
            }
            // A failed statement is taken back: the handle showed what the file holds.
            if (shown) {
                EXPECT_EQ(*shown, found) << what;
            }
        }
    }
    std::cout << "fault sweep: " << swept << " failing calls, " << failed_statements << " reported by a statement, "
              << silent << " after the last statement\n";
}

TEST_F(SweepFixture, FailedFileCallsLeaveTheStateBeforeOrAfterTheFailingStatement) {
    sweep_failures(*this, workload(), 30);
}

TEST_F(SweepFixture, FailedFileCallsWhilePagesLeaveTheCacheDirtyLeaveTheStateBeforeOrAfter) {
    sweep_failures(*this, evicting_workload(), 6);
}

// A Vfs that kills its own process at the nth write, sync, truncate, rename or link (counted
// together), before that call reaches the file; without a number it only counts. With
// `kill_after_failure`, the count that kills starts at the first call the file system refused
// instead: the kill lands in what the handle does about a failure (the undo, the close).
struct KillCounter {
    std::uint64_t calls = 0;
    std::uint64_t kill_at = 0;
    std::uint64_t kill_after_failure = 0;
    std::uint64_t calls_since_failure = 0;
    bool failed = false;
    void hit() {
        ++calls;
        if (failed) ++calls_since_failure;
        if (calls == kill_at || (failed && calls_since_failure == kill_after_failure)) raise(SIGKILL);
    }
    template <class T>
    T seen(T result) {
        if (!result) failed = true;
        return result;
    }
};

class KillingFile final : public VfsFile {
public:
    KillingFile(std::unique_ptr<VfsFile> inner, std::shared_ptr<KillCounter> c) : inner_(std::move(inner)), c_(std::move(c)) {}
    std::string debug() const override { return inner_->debug(); }
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override { return inner_->read_at(offset, buf); }
    Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        c_->hit();
        return c_->seen(inner_->write_at(offset, bytes));
    }
    Result<void> write_gather_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) override {
        c_->hit();
        return c_->seen(inner_->write_gather_at(offset, parts));
    }
    Result<void> truncate(std::uint64_t len) override {
        c_->hit();
        return c_->seen(inner_->truncate(len));
    }
    Result<std::uint64_t> len() override { return inner_->len(); }
    Result<void> sync(bool single_attempt) override {
        c_->hit();
        return c_->seen(inner_->sync(single_attempt));
    }

private:
    std::unique_ptr<VfsFile> inner_;
    std::shared_ptr<KillCounter> c_;
};

class KillingVfs final : public Vfs {
public:
    explicit KillingVfs(std::shared_ptr<KillCounter> c, std::shared_ptr<Vfs> inner = real_vfs())
        : inner_(std::move(inner)), c_(std::move(c)) {}
    std::string debug() const override { return "KillingVfs"; }
    Result<std::unique_ptr<VfsFile>> open(const std::string& path) override { return wrap(inner_->open(path)); }
    Result<std::unique_ptr<VfsFile>> create_new(const std::string& path) override { return wrap(inner_->create_new(path)); }
    Result<std::unique_ptr<VfsFile>> create_truncate(const std::string& path) override {
        return wrap(inner_->create_truncate(path));
    }
    Result<std::unique_ptr<VfsFile>> open_read_only(const std::string& path) override {
        return wrap(inner_->open_read_only(path));
    }
    bool exists(const std::string& path) override { return inner_->exists(path); }
    void remove(const std::string& path) override { inner_->remove(path); }
    void sync_dir(const std::string& path) override { inner_->sync_dir(path); }
    Result<void> rename(const std::string& from, const std::string& to) override {
        c_->hit();
        return c_->seen(inner_->rename(from, to));
    }
    Result<void> link(const std::string& from, const std::string& to) override {
        c_->hit();
        return c_->seen(inner_->link(from, to));
    }

private:
    Result<std::unique_ptr<VfsFile>> wrap(Result<std::unique_ptr<VfsFile>> file) {
        if (!file) return file;
        return std::unique_ptr<VfsFile>(std::make_unique<KillingFile>(std::move(*file), c_));
    }
    std::shared_ptr<Vfs> inner_;
    std::shared_ptr<KillCounter> c_;
};

// How a child's file system fails before it is killed: from write `from_write` on (0: never)
// every write is refused as a full disk's, and the kill comes `kill_after` calls after that
// first refusal.
struct FullDisk {
    std::uint64_t from_write = 0;
    std::uint64_t kill_after = 0;
};

// Runs the workload in a child killed at call `kill_at` (0: never); returns the number of
// steps the child saw acknowledged, and whether it ran to its end.
std::pair<std::size_t, bool> run_killed_child(const Paths& p, const std::vector<Step>& steps, std::uint64_t kill_at,
                                              FullDisk full = {}) {
    int fds[2];
    if (pipe(fds) != 0) return {0, false};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto counter = std::make_shared<KillCounter>();
        counter->kill_at = kill_at;
        counter->kill_after_failure = full.kill_after;
        std::shared_ptr<Vfs> files = real_vfs();
        if (full.from_write != 0) {
            auto disk = std::make_shared<FaultVfs>();
            disk->fail(FaultVfs::Op::Write, full.from_write, true, ENOSPC);
            files = disk;
        }
        {
            auto db = Database::open(p.first, std::make_shared<KillingVfs>(counter, files));
            if (db) {
                DbHandle handle(std::move(*db));
                for (std::size_t k = 0; k < steps.size(); ++k) {
                    if (!run_step(handle, steps[k], p)) break;
                    const unsigned char acked = static_cast<unsigned char>(k + 1);
                    if (write(fds[1], &acked, 1) != 1) break;
                }
            }
        }
        const unsigned char done = 0xff;
        [[maybe_unused]] auto w = write(fds[1], &done, 1);
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::size_t acked = 0;
    bool finished = false;
    unsigned char b;
    while (read(fds[0], &b, 1) == 1) {
        if (b == 0xff) finished = true;
        else acked = b;
    }
    close(fds[0]);
    return {acked, finished && WIFEXITED(status)};
}

// Kills the workload at file calls in turn (at most `sample` of them).
void sweep_kills(const SweepFixture& fx, const std::vector<Step>& steps, std::uint64_t sample) {
    const Paths p = fx.paths();
    const Expected e = expected_states(p, steps);

    // The child starts with no file: a kill while the database file is made counts too.
    const auto make_file = [&] { fx.reset(); };
    // Counting run, in this process.
    make_file();
    auto counter = std::make_shared<KillCounter>();
    {
        auto db = Database::open(p.first, std::make_shared<KillingVfs>(counter));
        ASSERT_TRUE(db.has_value());
        DbHandle handle(std::move(*db));
        for (const auto& s : steps) ASSERT_TRUE(run_step(handle, s, p));
    }
    const std::uint64_t count = counter->calls;
    ASSERT_GT(count, 0u);
    std::size_t swept = 0;
    for (std::uint64_t n : call_numbers(count, sample)) {
        make_file();
        const auto [acked, finished] = run_killed_child(p, steps, n);
        ASSERT_FALSE(finished) << "call " << n << " of " << count << " was never made";
        ++swept;
        const bool moved = e.save_as_step != 0 && acked > e.save_as_step;
        expect_before_or_after(e, acked, reopened_contents(moved ? p.second : p.first),
                               "killed at call " + std::to_string(n) + " of " + std::to_string(count));
    }
    std::cout << "kill sweep: " << swept << " of " << count << " calls\n";
}

TEST_F(SweepFixture, ProcessKilledAtAnyFileCallLeavesTheStateBeforeOrAfterTheRunningStatement) {
    sweep_kills(*this, workload(), 60);
}

TEST_F(SweepFixture, ProcessKilledWhilePagesLeaveTheCacheDirtyLeavesTheStateBeforeOrAfter) {
    sweep_kills(*this, evicting_workload(), 6);
}

// The disk fills at a write of the workload and the process dies a few file calls later,
// while the handle takes the failed statement back or closes: what reopens once there is room
// again is the state before the failed statement (or after it, where its commit reached the
// log before the disk filled).
TEST_F(SweepFixture, ProcessKilledWhileItMeetsAFullDiskLeavesTheStateBeforeOrAfterTheFailingStatement) {
    const Paths p = paths();
    const std::vector<Step> steps = workload();
    const Expected e = expected_states(p, steps);
    reset();
    const std::shared_ptr<FaultVfs> counter = counting_run(p, steps);
    ASSERT_TRUE(counter);
    const std::uint64_t writes = counter->count(FaultVfs::Op::Write);
    std::size_t swept = 0, killed = 0;
    for (std::uint64_t m : call_numbers(writes, 16)) {
        for (std::uint64_t k : {1, 2, 3, 5, 8}) {
            reset();
            const auto [acked, finished] = run_killed_child(p, steps, 0, {m, k});
            ++swept;
            killed += !finished;
            const bool moved = e.save_as_step != 0 && acked > e.save_as_step;
            expect_before_or_after(e, acked, reopened_contents(moved ? p.second : p.first),
                                   "disk full from write " + std::to_string(m) + ", killed " + std::to_string(k) +
                                       " calls later" + (finished ? " (never reached)" : ""));
        }
    }
    std::cout << "full-disk kill sweep: " << swept << " children over " << writes << " writes, " << killed
              << " killed before their end\n";
}

// The workload without its save-as (which copies files outside the file layer), followed by a
// transaction rolled back and statements on the new log the checkpoint leaves room for.
std::vector<Step> power_workload() {
    std::vector<Step> steps;
    for (Step& s : workload())
        if (s.kind != StepKind::SaveAs) steps.push_back(std::move(s));
    steps.push_back({StepKind::Sql, "BEGIN"});
    steps.push_back({StepKind::Sql, "DELETE FROM t WHERE id < 50"});
    steps.push_back({StepKind::Sql, "ROLLBACK"});
    steps.push_back({StepKind::Sql, "INSERT INTO t VALUES (201, 'after', 4.0)"});
    steps.push_back({StepKind::Checkpoint, ""});
    steps.push_back({StepKind::Sql, "UPDATE t SET score = 9.5 WHERE id = 201"});
    return steps;
}

// Cuts the power at file calls in turn (at most `sample` of them), leaving each time what a
// file system could have on disk after the restart: the unsynced writes lost, kept, the first
// half kept and the next torn, or all but the first kept (each statement of this workload
// writes its frames with one call, so no frame of it is left damaged inside the log's length).
// The database always opens, and holds every acknowledged statement and at most the one in
// flight.
void sweep_power_cuts(const SweepFixture& fx, const std::vector<Step>& steps, std::uint64_t sample) {
    const Paths p = fx.paths();
    const Expected e = expected_states(p, steps);
    fx.reset();
    auto counter = std::make_shared<PowerCutVfs>();
    {
        auto db = Database::open(p.first, counter);
        ASSERT_TRUE(db.has_value());
        DbHandle handle(std::move(*db));
        for (const auto& s : steps) ASSERT_TRUE(run_step(handle, s, p));
    }
    const std::uint64_t count = counter->calls();
    const PowerCutVfs::Unsynced modes[] = {PowerCutVfs::Unsynced::Lost, PowerCutVfs::Unsynced::Kept,
                                           PowerCutVfs::Unsynced::Torn, PowerCutVfs::Unsynced::Reordered};
    std::size_t trials = 0;
    for (std::uint64_t n : call_numbers(count, sample)) {
        for (const auto mode : modes) {
            fx.reset();
            auto vfs = std::make_shared<PowerCutVfs>();
            vfs->cut_at(n);
            std::size_t acked = 0;
            {
                auto db = Database::open(p.first, vfs);
                if (db) {
                    DbHandle handle(std::move(*db));
                    while (acked < steps.size() && run_step(handle, steps[acked], p)) ++acked;
                }
            }
            vfs->settle(mode);
            ++trials;
            expect_before_or_after(e, acked, reopened_contents(p.first),
                                   "power cut at call " + std::to_string(n) + " of " + std::to_string(count) +
                                       ", unsynced writes " + std::to_string(static_cast<int>(mode)));
        }
    }
    std::cout << "power-cut sweep: " << trials << " trials over " << count << " calls\n";
}

TEST_F(SweepFixture, PowerCutAtAnyFileCallLeavesADatabaseThatOpensWithEveryAcknowledgedStatement) {
    sweep_power_cuts(*this, power_workload(), 40);
}

// A checkpointed database with no log, then one autocommit statement, which makes a new log:
// the power goes out at the `nth` sync of that log (1: its header's, 2: the first commit's)
// and the disk keeps the unsynced writes as `mode` says. Returns what a reopen holds, and the
// contents before and after the statement.
struct NewLogCut {
    std::string found, before, after;
};

NewLogCut cut_new_log(const SweepFixture& fx, int nth, PowerCutVfs::Unsynced mode) {
    const Paths p = fx.paths();
    fx.reset();
    NewLogCut out;
    {
        auto db = Database::open(p.first);
        EXPECT_TRUE(db.has_value());
        DbHandle handle(std::move(*db));
        EXPECT_EQ(handle_exec(handle, "CREATE TABLE t (id INT, name TEXT, score FLOAT)"), 0);
        EXPECT_EQ(handle_exec(handle, "INSERT INTO t VALUES (1, 'one', 1.5), (2, 'two', 2.5)"), 0);
        out.before = contents(handle);
    }
    const std::string statement = "INSERT INTO t VALUES (3, 'three', 3.5)";
    const std::string saved = p.first + ".saved";
    std::filesystem::copy_file(p.first, saved);
    std::uint64_t at = 0;
    {
        auto counter = std::make_shared<PowerCutVfs>();
        auto db = Database::open(p.first, counter);
        EXPECT_TRUE(db.has_value());
        DbHandle handle(std::move(*db));
        const std::uint64_t from = counter->calls();
        EXPECT_EQ(handle_exec(handle, statement.c_str()), 0);
        out.after = contents(handle);
        int syncs = 0;
        for (std::uint64_t i = from; i < counter->call_log().size() && at == 0; ++i)
            if (counter->call_log()[i] == "sync a.db.pwal" && ++syncs == nth) at = i + 1;
    }
    EXPECT_NE(at, 0u) << "the statement made fewer syncs of its log";
    std::filesystem::remove(wal_path(p.first));
    std::filesystem::copy_file(saved, p.first, std::filesystem::copy_options::overwrite_existing);
    auto vfs = std::make_shared<PowerCutVfs>();
    {
        auto db = Database::open(p.first, vfs);
        EXPECT_TRUE(db.has_value());
        DbHandle handle(std::move(*db));
        vfs->cut_at(at - vfs->calls());
        EXPECT_NE(handle_exec(handle, statement.c_str()), 0);
    }
    vfs->settle(mode);
    out.found = reopened_contents(p.first);
    return out;
}

const PowerCutVfs::Unsynced kEveryMode[] = {PowerCutVfs::Unsynced::Lost, PowerCutVfs::Unsynced::Kept,
                                            PowerCutVfs::Unsynced::Torn, PowerCutVfs::Unsynced::Reordered};

// The new log's header is written and the power goes out before its sync: whatever the disk
// kept of it, no frame follows it yet, and the open finds the last commit.
TEST_F(SweepFixture, PowerCutBeforeANewLogsHeaderIsSyncedReopensWithTheLastCommit) {
    for (const auto mode : kEveryMode) {
        const NewLogCut c = cut_new_log(*this, 1, mode);
        EXPECT_EQ(c.found, c.before) << "unsynced writes " << static_cast<int>(mode);
    }
}

// The first commit of a new log is written and the power goes out before its sync: its frames
// are lost, torn or kept behind a header that is already durable, and the open finds the last
// acknowledged commit (or, when every frame was kept whole, the one that was in flight).
TEST_F(SweepFixture, PowerCutBeforeTheFirstCommitOfANewLogIsSyncedReopensWithTheLastAcknowledgedCommit) {
    for (const auto mode : kEveryMode) {
        const NewLogCut c = cut_new_log(*this, 2, mode);
        if (mode == PowerCutVfs::Unsynced::Kept) {
            EXPECT_TRUE(c.found == c.before || c.found == c.after) << c.found;
        } else {
            EXPECT_EQ(c.found, c.before) << "unsynced writes " << static_cast<int>(mode);
        }
    }
}

}  // namespace
}  // namespace quorlix
