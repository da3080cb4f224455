#include "executor/shared_database.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <utility>

#include "executor/driver.h"
#include "executor/execute_prepared.h"
#include "executor/read_snapshot.h"
#include "parser/fast_insert.h"
#include "parser/fast_select.h"
#include "parser/parser.h"

namespace quorlix {

namespace {

std::atomic<std::uint64_t> g_next_thread_identity{1};

Error not_owner_error() {
    return Error::execution("no active transaction on this thread (BEGIN must run on the same thread)");
}

// Commits what a statement outside a transaction left in the page cache; its error replaces
// the outcome, and the statement is taken back (`make_durable`).
Result<ExecResult> commit_after(Database& db, Result<ExecResult> result) {
    if (result && db.storage) {
        if (auto r = make_durable(db); !r) return fail(std::move(r.error()));
    }
    return result;
}

}  // namespace

std::uint64_t current_thread_identity() noexcept {
    thread_local const std::uint64_t identity = g_next_thread_identity.fetch_add(1);
    return identity;
}

std::uint32_t usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    // A mask wider than cpu_set_t holds: more CPUs than that count matter here.
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// A hint to the CPU that this thread is spinning, where the CPU has one.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Spins of a waiter per place it stands from the head of the line before it sleeps: a
// snapshot open holds the lock for well under a microsecond, and a sleep and wake-up cost
// several.
constexpr std::uint32_t kSpins = 256;
// Of those, the ones that only pause; the rest yield the processor.
constexpr std::uint32_t kRelaxingSpins = 224;
// Waiters this close to the head of the line spin; those behind them sleep at once, so that
// many waiters cost neither CPUs spinning nor more than one wake-up per hand-off.
constexpr std::uint32_t kSpinningPlaces = 4;

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void EngineCell::lock() noexcept {
    const std::uint64_t ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t now = serving_.load(std::memory_order_acquire);
    if (now == ticket) return;
    if (spin_ && ticket - now <= kSpinningPlaces) {
        // The last spins give the processor away instead: a holder that was preempted gets to
        // run, which reaches the turn far sooner than a sleep and a wake-up.
        const auto places = static_cast<std::uint32_t>(ticket - now);
        for (std::uint32_t spin = 0; spin < kSpins * places; ++spin) {
            if (spin >= kRelaxingSpins * places) std::this_thread::yield();
            else cpu_relax();
            if (serving_.load(std::memory_order_acquire) == ticket) return;
        }
    }
    Slot& slot = slots_[ticket % kSlots];
    // Counted before the turn is looked at, and the releaser looks at the count after moving the
    // turn on (all sequentially consistent): either it sees this sleeper and moves the wake word
    // on, or this sees its turn. The wake word is read before the turn, so a release between
    // the two makes the wait return at once.
    slot.sleepers.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const std::uint32_t wake = slot.wake.load(std::memory_order_seq_cst);
        if (serving_.load(std::memory_order_seq_cst) == ticket) break;
        futex_wait(slot.wake, wake);
    }
    slot.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void EngineCell::unlock() noexcept {
    const std::uint64_t next = serving_.fetch_add(1, std::memory_order_seq_cst) + 1;
    Slot& slot = slots_[next % kSlots];
    if (slot.sleepers.load(std::memory_order_seq_cst) != 0) {
        slot.wake.fetch_add(1, std::memory_order_seq_cst);
        futex_wake_all(slot.wake);
    }
}

std::optional<std::uint64_t> EngineCell::free_turn() const noexcept {
    // The turn first: it never passes the next ticket, so an equal ticket read after it means
    // both were equal when the ticket was read.
    const std::uint64_t turn = serving_.load(std::memory_order_seq_cst);
    if (next_ticket_.load(std::memory_order_seq_cst) != turn) return std::nullopt;
    return turn;
}

std::uint32_t EngineCell::queued() const noexcept {
    return static_cast<std::uint32_t>(next_ticket_.load(std::memory_order_acquire) - serving_.load(std::memory_order_acquire));
}

HeldEngine::HeldEngine(std::shared_ptr<EngineCell> cell) : cell_(std::move(cell)) { cell_->lock(); }

HeldEngine& HeldEngine::operator=(HeldEngine&& other) noexcept {
    if (this != &other) {
        release();
        cell_ = std::move(other.cell_);
    }
    return *this;
}

void HeldEngine::release() noexcept {
    if (cell_) {
        std::shared_ptr<EngineCell> cell = std::move(cell_);
        cell->unlock();
    }
}

Result<std::shared_ptr<SharedDatabase>> SharedDatabase::open(const std::string& path) {
    struct stat st {};
    auto db = ::stat(path.c_str(), &st) != 0 ? Database::create_paged(path) : Database::open_paged(path);
    if (!db) return fail(std::move(db.error()));
    return std::make_shared<SharedDatabase>(std::move(*db));
}

SharedDatabase::SharedDatabase(Database db) {
    // Counted once: the lock's spinning and the kept readers follow the same count.
    const std::uint32_t cpus = usable_cpus();
    engine_ = std::make_shared<EngineCell>(std::move(db), cpus);
    if (engine_->db.storage) snapshots_.emplace(*engine_->db.storage->pager, engine_->db.env_settings(), cpus);
}

SharedDatabase::~SharedDatabase() {
    // Our reference first, then the transaction's lock with its reference: the database closes
    // when the last reference goes, after the lock is free.
    engine_.reset();
    owner_.reset();
}

Result<ExecResult> SharedDatabase::execute(std::string_view sql) {
    std::optional<Statement> stmt = try_fast_insert(sql);
    if (!stmt) stmt = try_fast_select(sql);
    if (!stmt) {
        auto parsed = parse(sql);
        if (!parsed) return fail(std::move(parsed.error()));
        stmt = std::move(*parsed);
    }
    const std::uint64_t thread = current_thread_identity();
    if (stmt->get_if<Statement::Begin>()) return begin(thread);

    if (owner_thread_.load(std::memory_order_acquire) == thread) {
        std::unique_lock owner_guard(owner_mutex_);
        if (owner_ && owner_->thread == thread) return run_owned(std::move(*stmt), std::move(owner_guard));
    }
    if (stmt->get_if<Statement::Commit>() || stmt->get_if<Statement::Rollback>()) return fail(not_owner_error());
    if (stmt->get_if<Statement::Select>()) return read_snapshot(std::move(*stmt));
    return run_locked(std::move(*stmt));
}

Result<ExecResult> SharedDatabase::run_owned(Statement stmt, std::unique_lock<std::mutex> owner_guard) {
    const bool ends = stmt.get_if<Statement::Commit>() || stmt.get_if<Statement::Rollback>();
    auto result = run_statement(owner_->held.db(), std::move(stmt));
    const bool ended =
        result && (result->is<ExecResult::TransactionCommitted>() || result->is<ExecResult::TransactionRolledBack>());
    if (!(ends && !result) && !ended) return result;
    // The owner gives the transaction up, whether its COMMIT or ROLLBACK worked or not.
    HeldEngine held = std::move(owner_->held);
    owner_.reset();
    owner_thread_.store(0, std::memory_order_release);
    owner_guard.unlock();
    if (!result && held.db().txn_snapshots) {
        // Only a COMMIT refused before it began (writes are refused since an undo failed)
        // leaves the transaction open: it ends as every failed one does, at the last commit.
        Database& db = held.db();
        if (auto back = db.revert_to_last_commit(); !back && !db.write_refusal) db.refuse_writes(std::move(back.error()));
    }
    held.release();
    return result;
}

Result<ExecResult> SharedDatabase::read_snapshot(Statement stmt) {
    if (snapshots_) {
        // Nobody has taken the lock since the last snapshot opened under it, so nothing has
        // changed the database since: that snapshot's state is still the last commit, and it is
        // taken without the lock, so readers do not queue behind each other. The snapshot pins
        // the log before the lock is looked at again: a holder that takes it later (and may
        // checkpoint) sees the pin; when one took it in between, the snapshot goes unread.
        if (const auto turn = engine_->free_turn()) {
            ReadSnapshot snapshot = snapshots_->open_published(*turn);
            if (snapshot.is_open() && engine_->free_turn() == turn)
                return snapshots_->read(std::move(snapshot), std::move(stmt));
        }
    }
    ReadSnapshot snapshot;
    {
        // This object outlives the call, and with it the cell: unlike HeldEngine, the guard
        // takes no reference of its own, one atomic operation less on a line every reader shares.
        EngineCell& cell = *engine_;
        cell.lock();
        struct Unlock {
            EngineCell& cell;
            ~Unlock() { cell.unlock(); }
        } unlock{cell};
        Database& db = cell.db;
        if (!db.storage || !snapshots_) return commit_after(db, run_statement(db, std::move(stmt)));
        snapshot = snapshots_->open(*db.storage->pager, cell.turn_after_hold());
    }
    return snapshots_->read(std::move(snapshot), std::move(stmt));
}

Result<ExecResult> SharedDatabase::run_locked(Statement stmt) {
    HeldEngine held(engine_);
    Database& db = held.db();
    return commit_after(db, run_statement(db, std::move(stmt)));
}

Result<ExecResult> SharedDatabase::begin(std::uint64_t thread) {
    {
        std::lock_guard owner_guard(owner_mutex_);
        if (owner_ && owner_->thread == thread) return run_statement(owner_->held.db(), Statement{Statement::Begin{}});
    }
    HeldEngine held(engine_);
    auto result = run_statement(held.db(), Statement{Statement::Begin{}});
    if (!result) return result;
    std::lock_guard owner_guard(owner_mutex_);
    owner_ = Owner{std::move(held), thread};
    owner_thread_.store(thread, std::memory_order_release);
    return ExecResult{ExecResult::TransactionStarted{}};
}

Result<ExecResult> SharedDatabase::execute_prepared(const PreparedStatement& prepared, std::span<const Value> params) {
    const std::uint64_t thread = current_thread_identity();
    if (owner_thread_.load(std::memory_order_acquire) == thread) {
        std::lock_guard owner_guard(owner_mutex_);
        if (owner_ && owner_->thread == thread) return quorlix::execute_prepared(prepared, owner_->held.db(), params);
    }
    // Outside the thread's transaction a SELECT reads what its text form reads: the last commit,
    // which is what the database holds then, and nothing is left to commit after it.
    if (const auto* general = std::get_if<PreparedStatement::General>(&prepared.plan);
        general != nullptr && general->statement.get_if<Statement::Select>() != nullptr) {
        auto bound = bind_prepared(prepared, params);
        if (!bound) return fail(std::move(bound.error()));
        return read_snapshot(std::move(*bound));
    }
    HeldEngine held(engine_);
    Database& db = held.db();
    return commit_after(db, quorlix::execute_prepared(prepared, db, params));
}

}  // namespace quorlix
