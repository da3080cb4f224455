// One database used by several threads of a process. Statements are serialised by the engine
// lock around the `Database`. A transaction belongs to the thread whose BEGIN (given as SQL
// text) opened it and holds the engine lock across calls until that thread's COMMIT or
// ROLLBACK given as text, so other threads wait meanwhile; their COMMIT and ROLLBACK are
// refused at once. A SELECT outside the calling thread's transaction, given as text or
// prepared, holds the lock only while it opens a read snapshot (read_snapshot.h) and runs
// without it; while nobody holds or waits for the lock and nobody has taken it since the last
// snapshot opened, it takes that snapshot again without the lock, which it would have got at
// once and to the same state. Every other statement of a thread that owns no transaction runs under the lock
// and is committed to the log before the lock goes, so it is durable when the call returns;
// when that commit fails, the statement fails with the commit's error and is taken back
// (`make_durable`).
//
// A COMMIT or ROLLBACK of the owner ends its transaction whether it works or not: a failed one
// goes back to the last commit, and where even that fails the database refuses writes until
// it is opened again (`Database::refuse_writes`); reads go on.
//
// Thread-safe: any number of threads may call `execute`, `execute_prepared` and `begin` at
// once. Destroying the object must not overlap any call; it releases a lock still held by an
// open transaction (from whatever thread destroys it) and drops the transaction uncommitted.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/database.h"
#include "engine/exec_result.h"
#include "executor/read_snapshot.h"
#include "parser/ast.h"
#include "parser/prepared.h"
#include "value/types.h"

namespace quorlix {

// The calling thread's identity: handed out once per thread from a process-wide counter on
// first use and never given to another thread, even after this one ends.
std::uint64_t current_thread_identity() noexcept;

// The CPUs this process may run on (its affinity mask), at least 1. Counted by the caller once
// and kept: the count steers how many snapshot readers are kept and whether a waiter spins.
std::uint32_t usable_cpus() noexcept;

// The `Database` behind the engine lock. The lock is a binary semaphore, not a mutex: it may
// be released by another call, and by another thread, than the one that took it.
//
// Taken in ticket order: a thread that releases the lock and asks again queues behind the
// threads already waiting, so a writer committing in a loop cannot starve readers. A waiter
// sleeps on the wake word of its ticket's slot, and a release wakes the slot of the next
// ticket only: with up to `kSlots` waiters one thread wakes per hand-off, beyond that the few
// whose tickets share the slot. Only the few next in line spin, briefly (yielding the
// processor at the end) and only where another CPU may be running the holder; the others sleep
// at once. Taking and releasing a free lock is one atomic read-modify-write and one load each.
struct EngineCell {
    // `cpus`: those the process may run on; with one, nobody spins.
    explicit EngineCell(Database database, std::uint32_t cpus = usable_cpus()) : db(std::move(database)), spin_(cpus > 1) {}

    void lock() noexcept;
    void unlock() noexcept;
    // Threads holding or waiting for the lock; a moment's view, for tests.
    std::uint32_t queued() const noexcept;
    // When nobody holds or waits for the lock, the turn it will next be taken at; a moment's
    // view. Turns only move on (64 bits never wrap): the same free turn seen twice means nobody
    // took the lock between the two looks.
    std::optional<std::uint64_t> free_turn() const noexcept;
    // The turn the lock will be free at once its holder releases it. Only under the lock.
    std::uint64_t turn_after_hold() const noexcept { return serving_.load(std::memory_order_relaxed) + 1; }

    Database db;

private:
    static constexpr std::uint32_t kSlots = 64;
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> wake{0};      // futex word, moved on by each release it wakes
        std::atomic<std::uint32_t> sleepers{0};  // waiters asleep (or going to sleep) on `wake`
    };

    alignas(64) std::atomic<std::uint64_t> next_ticket_{0};
    alignas(64) std::atomic<std::uint64_t> serving_{0};
    const bool spin_;
    std::array<Slot, kSlots> slots_;
};

// A taken engine lock with its own reference to the cell; releasing it (or destroying it)
// frees the lock.
class HeldEngine {
public:
    HeldEngine() = default;
    // Waits for the lock.
    explicit HeldEngine(std::shared_ptr<EngineCell> cell);
    ~HeldEngine() { release(); }
    HeldEngine(HeldEngine&& other) noexcept = default;
    HeldEngine& operator=(HeldEngine&& other) noexcept;
    HeldEngine(const HeldEngine&) = delete;
    HeldEngine& operator=(const HeldEngine&) = delete;

    Database& db() const noexcept { return cell_->db; }
    void release() noexcept;

private:
    std::shared_ptr<EngineCell> cell_;
};

class SharedDatabase {
public:
    // A missing path (any metadata failure) gives a new page file; anything else must be a
    // page file (older formats are refused, nothing is migrated).
    static Result<std::shared_ptr<SharedDatabase>> open(const std::string& path);

    explicit SharedDatabase(Database db);
    ~SharedDatabase();
    SharedDatabase(const SharedDatabase&) = delete;
    SharedDatabase& operator=(const SharedDatabase&) = delete;

    // One statement given as SQL text. The text fast paths are tried before the parser.
    // Errors: the parse error, Execution
    // "no active transaction on this thread (BEGIN must run on the same thread)" for COMMIT or
    // ROLLBACK from a thread that owns no transaction, and the statement's or commit's error.
    Result<ExecResult> execute(std::string_view sql);

    // A prepared statement with its parameters. Never changes which thread owns the
    // transaction, whatever the statement is. Outside the calling thread's transaction a
    // SELECT reads a snapshot, as one given as text does.
    Result<ExecResult> execute_prepared(const PreparedStatement& prepared, std::span<const Value> params);

    // BEGIN for the calling thread, which then owns the transaction and the engine lock.
    Result<ExecResult> begin(std::uint64_t thread);

private:
    struct Owner {
        HeldEngine held;
        std::uint64_t thread = 0;
    };

    // The owner's statement, with the owner lock held (and released here).
    Result<ExecResult> run_owned(Statement stmt, std::unique_lock<std::mutex> owner_guard);
    Result<ExecResult> run_locked(Statement stmt);
    Result<ExecResult> read_snapshot(Statement stmt);

    std::shared_ptr<EngineCell> engine_;
    // Snapshots of the engine's page file; absent for a database without one.
    std::optional<SnapshotReaders> snapshots_;
    std::mutex owner_mutex_;
    std::optional<Owner> owner_;
    // The owner's thread identity, 0 for none, so that a thread asks without the lock whether
    // it is the owner: only the thread itself ever makes it or stops it being the owner.
    std::atomic<std::uint64_t> owner_thread_{0};
};

}  // namespace quorlix
