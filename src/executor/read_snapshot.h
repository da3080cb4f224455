// Read snapshots: the committed state of a page-file database frozen at one moment, read
// without the database's lock. A snapshot is the last completed commit at the moment it
// opens and stays that while it lives; it pins the pager's readers, so checkpoints leave the
// log in place meanwhile.
//
// Opening one is what happens under the database's lock, and it is cheap: the pin and a
// reference to the state of the last commit, which is published once per commit (its page
// index, an immutable value shared by every snapshot of that commit). Reading the state's
// header page and catalog happens once per commit, by the first snapshot of it that reads,
// outside the lock.
//
// A SELECT on a snapshot runs on a private database of one of the snapshot readers: a
// viewer pager (pager.h) over read-only files of its own, whose page cache lasts from one
// snapshot to the next and keeps every image still current (each read and checksum-verified
// once), with the state's catalog. The query reads the stored trees as it would on the live
// database (stored index seeks, streams), so a point query reads a few cached pages.
// `load_tables` instead reads whole tables through a page source of its own, page by page
// from the files; tests hold the two against each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/catalog.h"
#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"
#include "storage/pager.h"
#include "storage/snapshot.h"

namespace quorlix {

// Holds a pager's reader count raised for its lifetime; the counter must outlive it.
class ReaderPin {
public:
    ReaderPin() noexcept = default;
    explicit ReaderPin(std::atomic<std::uint64_t>& counter) noexcept;
    ~ReaderPin() { release(); }
    ReaderPin(ReaderPin&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
    ReaderPin& operator=(ReaderPin&& other) noexcept;
    ReaderPin(const ReaderPin&) = delete;
    ReaderPin& operator=(const ReaderPin&) = delete;

    void release() noexcept;

private:
    std::atomic<std::uint64_t>* counter_ = nullptr;
};

// One commit's state as snapshots see it (defined in read_snapshot.cpp).
struct SnapshotGeneration;

class ReadSnapshot {
public:
    ReadSnapshot() = default;
    ReadSnapshot(ReadSnapshot&&) noexcept = default;
    // The pin goes before the generation it may be the last to hold the counter of.
    ReadSnapshot& operator=(ReadSnapshot&& other) noexcept {
        pin_.release();
        generation_ = std::move(other.generation_);
        pin_ = std::move(other.pin_);
        return *this;
    }
    bool is_open() const noexcept { return generation_ != nullptr; }

private:
    friend class SnapshotReaders;
    // Keeps the pager's reader counter, so declared first: the pin goes before it.
    std::shared_ptr<SnapshotGeneration> generation_;
    ReaderPin pin_;
};

// The read snapshots of one page-file database: the state published per commit and the
// readers that run SELECTs on snapshots. A reader keeps its files and cached page images from
// one SELECT to the next; as many are kept as have run at once, up to `kept_readers`, and a
// SELECT that finds all of those busy gets a reader of its own for the call.
//
// All readers, kept or not, share their page images (storage/viewer_images.h) within one
// budget of `budget_images` images: a page one reader holds as a commit has it serves every
// other reader of that commit without a read, so a reader made for one call starts with what
// the others hold. A reader that finds the budget spent lets its own least recently used
// images go until one is freed (one holding none reads through one image all the same, given
// back when its SELECT ends). A SELECT that ends with the budget spent empties the kept
// readers idle for 100 ms or more (looking at most once per 100 ms), so readers gone idle leave
// room for those still reading.
//
// Thread-safe, except `open`, which needs the caller's exclusive use of the pager.
class SnapshotReaders {
public:
    // For snapshots of this pager's file (its file layer, path and checksum setting); the
    // readers' private databases are built with `env`. `kept_readers` is taken as at least 1.
    SnapshotReaders(const Pager& pager, const EnvSettings& env, std::uint32_t kept_readers,
                    std::uint64_t budget_images = CACHE_CAPACITY);
    ~SnapshotReaders();
    SnapshotReaders(const SnapshotReaders&) = delete;
    SnapshotReaders& operator=(const SnapshotReaders&) = delete;

    // Under the caller's exclusive use of the pager (the engine lock). Pins the pager's readers
    // and takes the state of the last commit; reads and opens nothing, and cannot fail. The
    // state is kept for `open_published` under `stamp`, which the caller moves on whenever the
    // database may change (the engine lock's turn after this hold).
    ReadSnapshot open(Pager& pager, std::uint64_t stamp = 0);
    // Without the pager: a snapshot of the state the last `open` took, when it was kept under
    // `stamp`; else a snapshot that is not open. The caller makes sure the database has not
    // changed since that `open`, and must check again after this call, dropping the snapshot
    // unread when it may have: the pin is taken first, so a checkpoint after that check sees it.
    ReadSnapshot open_published(std::uint64_t stamp);

    // Without any lock: runs a SELECT on the snapshot, then releases the snapshot. Errors
    // (Storage), besides the file layer's, the page reads' and the query's: "WAL file '{}'
    // missing while {} committed frame(s) are indexed — another process touched this
    // database; reopen it to recover", "snapshot header corrupt", "invalid catalog key: {}",
    // "corrupt catalog entry '{}': {}"; those of a commit's header and catalog are found by
    // its first snapshot that reads, and again by each later one until one gets past them.
    // The missing log is reported by every read of a commit whose frames it holds, also once
    // readers hold it open (a removed file they still read through).
    Result<ExecResult> read(ReadSnapshot snapshot, Statement stmt);

    // A private in-memory database holding every table `query_tables` names, read whole from
    // the snapshot through a page source with files of its own (no cache), with their
    // primary-key indexes built. The errors of `read`.
    Result<Database> load_tables(const ReadSnapshot& snapshot, const SelectQuery& query);

    // Page images the readers cache between them now; a moment's view.
    std::uint64_t cached_images() const noexcept { return images_->held(); }

private:
    struct Reader;
    class Lease;

    // A reader no other thread is using: this thread's last one when it is free.
    Result<Lease> acquire();
    // The generation's header and catalog, read through the reader when nobody has yet.
    Result<void> build(SnapshotGeneration& generation, Reader& reader);
    // Points the reader at the generation.
    Result<void> serve(SnapshotGeneration& generation, Reader& reader);
    // Empties the kept readers idle since `now` - 100 ms, unless a look was made since then.
    void reclaim_idle(std::int64_t now);

    const std::uint64_t id_;
    const std::shared_ptr<Vfs> vfs_;
    const std::string path_;
    const bool checksums_;
    const EnvSettings env_;
    const std::uint32_t kept_readers_;
    const std::shared_ptr<ViewerImages> images_;
    // The last commit's state; changed only by `open`, under the caller's exclusive use.
    std::shared_ptr<SnapshotGeneration> current_;
    // `current_` as the last `open` left it, with its stamp, for `open_published`: read by
    // SELECTs without the engine lock, so guarded by a flag of its own, held only to copy these
    // two (a reference count's increment), never across a call that may block.
    std::atomic<bool> published_busy_{false};
    std::shared_ptr<SnapshotGeneration> published_;
    std::uint64_t published_stamp_ = 0;
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<Reader>> readers_;  // never shrinks while this lives
    // Not before then (steady clock, nanoseconds) does a SELECT look for idle readers again.
    std::atomic<std::int64_t> next_reclaim_{0};
};

// The whole stored table `name` as of the snapshot the page source shows (rows in row-id order,
// row ids not kept, next row id 1), or nothing when `catalog` has no such table.
Result<std::optional<Table>> load_snapshot_table(SnapshotPageSource& source, const CatalogCache& catalog,
                                                 std::string_view name);

// Every table a query names: FROM, JOINs and the tables of every subquery (select list,
// WHERE, ON), at any depth; a table named twice is listed twice.
std::vector<std::string> query_tables(const SelectQuery& query);

// Runs a SELECT on a private database: the statement goes straight to the dispatcher, without
// loading, transaction bookkeeping or persistence.
Result<ExecResult> execute_on_snapshot(Database& private_db, Statement stmt);

}  // namespace quorlix
