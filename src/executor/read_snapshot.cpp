#include "executor/read_snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "executor/dispatch.h"
#include "value/keycodec.h"

namespace quorlix {

// The catalog of one commit, decoded, with each table's record as stored: the next commit's
// catalog decodes only the records that differ.
struct StoredCatalog {
    CatalogCache entries;
    NameMap<Bytes> records;
};

struct SnapshotGeneration {
    SnapshotGeneration(std::shared_ptr<const CommittedIndex> i, std::uint64_t e,
                       std::shared_ptr<std::atomic<std::uint64_t>> r)
        : index(std::move(i)), epoch(e), readers(std::move(r)) {}

    const std::shared_ptr<const CommittedIndex> index;
    const std::uint64_t epoch;  // the pager's file epoch at the commit
    // The pager's reader counter, kept for the pins of this commit's snapshots.
    const std::shared_ptr<std::atomic<std::uint64_t>> readers;
    // Read from the commit's header page and catalog tree once, by the first snapshot that
    // reads, under `build_mutex`; read-only once `built` is set.
    std::mutex build_mutex;
    std::atomic<bool> built{false};
    std::uint64_t page_count = 0;
    std::shared_ptr<const StoredCatalog> catalog;
};

struct SnapshotReaders::Reader {
    explicit Reader(const EnvSettings& env) : db(Database::new_(env)) {}

    std::atomic<bool> busy{false};
    // When its last SELECT ended (steady clock, nanoseconds): a reader idle for long gives its
    // images up to those still reading.
    std::atomic<std::int64_t> last_used{0};
    // The private database: its storage is the viewer pager and a copy of `catalog`.
    Database db;
    std::shared_ptr<SnapshotGeneration> generation;  // the one the pager views, when current
    std::shared_ptr<const StoredCatalog> catalog;
};

// A reader taken for one call: a kept one (given back at the end), or one of the call's own.
class SnapshotReaders::Lease {
public:
    explicit Lease(Reader* kept) noexcept : reader_(kept) {}
    explicit Lease(std::unique_ptr<Reader> own) noexcept : reader_(own.get()), own_(std::move(own)) {}
    Lease(Lease&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)), own_(std::move(other.own_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (reader_ != nullptr && !own_) reader_->busy.store(false, std::memory_order_release);
    }
    Reader& operator*() const noexcept { return *reader_; }

private:
    Reader* reader_;
    std::unique_ptr<Reader> own_;
};

namespace {

constexpr std::size_t kHeaderPageCountAt = 10;
constexpr std::size_t kHeaderCatalogRootAt = 26;

std::uint64_t read_u64_le(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{at[i]} << (8 * i);
    return v;
}

std::atomic<std::uint64_t> g_next_readers_id{1};

// How long a kept reader must have been idle before a reader that finds the image budget spent
// takes its images from it; also the shortest time between two such looks.
constexpr std::int64_t kIdleNanos = 100'000'000;

std::int64_t steady_nanos() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// This thread's last reader, by the id of the readers it belongs to: ids are never reused, so
// the pointer is only followed while those readers live.
struct LastReader {
    std::uint64_t readers_id = 0;
    void* reader = nullptr;
};
thread_local LastReader t_last_reader;

// One record of a catalog being read: decoded only when an earlier catalog had other bytes.
struct ReadRecord {
    std::string name;
    Bytes bytes;
    std::optional<CatalogEntry> decoded;
};

// Holds the flag guarding the published state. Its holders copy two words and leave, so a
// waiter spins briefly, giving the processor away while the holder may have been preempted.
class PublishedGuard {
public:
    explicit PublishedGuard(std::atomic<bool>& busy) noexcept : busy_(busy) {
        for (unsigned spins = 0; busy_.exchange(true, std::memory_order_acquire);) {
            while (busy_.load(std::memory_order_relaxed))
                if (++spins % 64 == 0) std::this_thread::yield();
        }
    }
    ~PublishedGuard() { busy_.store(false, std::memory_order_release); }
    PublishedGuard(const PublishedGuard&) = delete;
    PublishedGuard& operator=(const PublishedGuard&) = delete;

private:
    std::atomic<bool>& busy_;
};

Error missing_log(const std::string& log_path, std::size_t frames) {
    return Error::storage(fmt::format(
        "WAL file '{}' missing while {} committed frame(s) are indexed \u2014 another process touched this database; "
        "reopen it to recover",
        log_path, frames));
}

// The catalog tree from `root` in key order, sharing `previous` (an earlier commit's) when no
// record changed, and its decoded entries for the records that did not.
Result<std::shared_ptr<const StoredCatalog>> read_catalog_records(Pager& pager, std::uint64_t root,
                                                                  const std::shared_ptr<const StoredCatalog>& previous) {
    std::vector<ReadRecord> records;
    bool changed = !previous;
    if (root != 0) {
        auto cursor = btree_seek(pager, root, std::nullopt);
        if (!cursor) return fail(std::move(cursor.error()));
        Bytes key, value;
        for (;;) {
            auto more = cursor->next_into(pager, key, value);
            if (!more) return fail(std::move(more.error()));
            if (!*more) break;
            auto name = decode_single_key(key);
            if (!name) return fail(std::move(name.error()));
            if (name->kind() != Value::Kind::Text)
                return fail(Error::storage(fmt::format("invalid catalog key: {}", name->debug())));
            ReadRecord record{std::string(name->as_text()), value, std::nullopt};
            auto was = previous ? previous->records.find(record.name) : NameMap<Bytes>::const_iterator{};
            if (!previous || was == previous->records.end() || was->second != value) {
                auto entry = decode_catalog_entry(record.name,
                                                  std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
                if (!entry) return fail(std::move(entry.error()));
                record.decoded = std::move(*entry);
                changed = true;
            }
            records.push_back(std::move(record));
        }
    }
    if (!changed && records.size() == previous->records.size()) return previous;
    auto catalog = std::make_shared<StoredCatalog>();
    for (ReadRecord& r : records) {
        catalog->entries.insert_or_assign(r.name, r.decoded ? std::move(*r.decoded) : previous->entries.find(r.name)->second);
        catalog->records.insert_or_assign(std::move(r.name), std::move(r.bytes));
    }
    return std::shared_ptr<const StoredCatalog>(std::move(catalog));
}

}  // namespace

ReaderPin::ReaderPin(std::atomic<std::uint64_t>& counter) noexcept : counter_(&counter) { counter_->fetch_add(1); }

ReaderPin& ReaderPin::operator=(ReaderPin&& other) noexcept {
    if (this != &other) {
        release();
        counter_ = std::exchange(other.counter_, nullptr);
    }
    return *this;
}

void ReaderPin::release() noexcept {
    if (counter_ != nullptr) std::exchange(counter_, nullptr)->fetch_sub(1);
}

SnapshotReaders::SnapshotReaders(const Pager& pager, const EnvSettings& env, std::uint32_t kept_readers,
                                 std::uint64_t budget_images)
    : id_(g_next_readers_id.fetch_add(1)),
      vfs_(pager.vfs()),
      path_(pager.path()),
      checksums_(pager.checksums()),
      env_(env),
      kept_readers_(std::max<std::uint32_t>(kept_readers, 1)),
      images_(std::make_shared<ViewerImages>(budget_images)) {}

SnapshotReaders::~SnapshotReaders() = default;

// Every reader's open passes here under the lock: no reference is copied but the snapshot's one.
ReadSnapshot SnapshotReaders::open(Pager& pager, std::uint64_t stamp) {
    const std::shared_ptr<const CommittedIndex>& index = pager.committed_index();
    if (!current_ || current_->index != index || current_->epoch != pager.file_epoch())
        current_ = std::make_shared<SnapshotGeneration>(index, pager.file_epoch(), pager.readers());
    std::shared_ptr<SnapshotGeneration> replaced;  // may be the last reference: freed outside the flag
    {
        PublishedGuard guard(published_busy_);
        if (published_ != current_) replaced = std::exchange(published_, current_);
        published_stamp_ = stamp;
    }
    ReadSnapshot snapshot;
    snapshot.generation_ = current_;
    snapshot.pin_ = ReaderPin(*current_->readers);
    return snapshot;
}

ReadSnapshot SnapshotReaders::open_published(std::uint64_t stamp) {
    ReadSnapshot snapshot;
    {
        PublishedGuard guard(published_busy_);
        if (!published_ || published_stamp_ != stamp) return snapshot;
        snapshot.generation_ = published_;
    }
    snapshot.pin_ = ReaderPin(*snapshot.generation_->readers);
    return snapshot;
}

Result<SnapshotReaders::Lease> SnapshotReaders::acquire() {
    if (t_last_reader.readers_id == id_) {
        auto* last = static_cast<Reader*>(t_last_reader.reader);
        if (!last->busy.exchange(true, std::memory_order_acquire)) return Lease(last);
    }
    std::unique_lock guard(readers_mutex_);
    for (const auto& r : readers_) {
        if (!r->busy.exchange(true, std::memory_order_acquire)) {
            t_last_reader = LastReader{id_, r.get()};
            return Lease(r.get());
        }
    }
    // No more are kept than can run at once.
    const bool keep = readers_.size() < kept_readers_;
    if (!keep) guard.unlock();
    auto file = vfs_->open_read_only(path_);
    if (!file) return fail(std::move(file.error()));
    auto reader = std::make_unique<Reader>(env_);
    // The header fields come from each commit's header page (view_committed).
    auto pager = std::make_unique<Pager>(vfs_, path_, std::move(*file), HeaderPage{}, checksums_);
    pager->share_images(images_);
    reader->db.storage = PagedStorage{std::move(pager), {}};
    if (!keep) return Lease(std::move(reader));
    reader->busy.store(true, std::memory_order_relaxed);
    Reader* kept = reader.get();
    readers_.push_back(std::move(reader));
    t_last_reader = LastReader{id_, kept};
    return Lease(kept);
}

Result<void> SnapshotReaders::build(SnapshotGeneration& generation, Reader& reader) {
    std::lock_guard guard(generation.build_mutex);
    if (generation.built.load(std::memory_order_acquire)) return {};
    // The pager leaves whatever state it viewed: until `serve` points it again it views none.
    reader.generation.reset();
    Pager& pager = *reader.db.storage->pager;
    if (!generation.index->is_empty() && !vfs_->exists(wal_path(path_)))
        return fail(missing_log(wal_path(path_), generation.index->size()));
    // Page 0 is read before the header says how many pages there are.
    if (auto r = pager.view_committed(generation.index, generation.epoch, UINT64_MAX); !r) return r;
    auto header = pager.get_page(0);
    if (!header) return fail(std::move(header.error()));
    const std::uint8_t* img = (*header)->image->data();
    if (std::memcmp(img, "DVKP", 4) != 0) return fail(Error::storage("snapshot header corrupt"));
    const std::uint64_t page_count = read_u64_le(img + kHeaderPageCountAt);
    const std::uint64_t catalog_root = read_u64_le(img + kHeaderCatalogRootAt);
    if (auto r = pager.view_committed(generation.index, generation.epoch, page_count); !r) return r;
    auto catalog = read_catalog_records(pager, catalog_root, reader.catalog);
    if (!catalog) return fail(std::move(catalog.error()));
    generation.page_count = page_count;
    generation.catalog = std::move(*catalog);
    generation.built.store(true, std::memory_order_release);
    return {};
}

Result<void> SnapshotReaders::serve(SnapshotGeneration& generation, Reader& reader) {
    Database& db = reader.db;
    if (reader.generation.get() != &generation) {
        reader.generation.reset();
        if (auto r = db.storage->pager->view_committed(generation.index, generation.epoch, generation.page_count); !r) {
            // The log may have gone since the commit's first reader found it.
            if (!generation.index->is_empty() && !vfs_->exists(wal_path(path_)))
                return fail(missing_log(wal_path(path_), generation.index->size()));
            return r;
        }
        if (reader.catalog != generation.catalog) {
            // Indexes, merge policies and their derived state all follow the catalog: a
            // database built afresh around the pager carries nothing of the old one.
            std::unique_ptr<Pager> pager = std::move(db.storage->pager);
            db = Database::new_(env_);
            db.storage = PagedStorage{std::move(pager), generation.catalog->entries};
            db.reload_catalog_state();
            reader.catalog = generation.catalog;
        }
    }
    return {};
}

Result<ExecResult> SnapshotReaders::read(ReadSnapshot snapshot, Statement stmt) {
    if (stmt.get_if<Statement::Select>() == nullptr) return fail(Error::execution("only SELECT reads from a snapshot"));
    const std::shared_ptr<SnapshotGeneration>& generation = snapshot.generation_;
    auto lease = acquire();
    if (!lease) return fail(std::move(lease.error()));
    Reader& reader = **lease;
    if (!generation->built.load(std::memory_order_acquire))
        if (auto r = build(*generation, reader); !r) return fail(std::move(r.error()));
    if (auto r = serve(*generation, reader); !r) return fail(std::move(r.error()));
    reader.generation = generation;
    // A log removed from outside after the reader opened it still reads through the reader's
    // handle, but no open after a crash would find its frames: reported as a log found missing.
    if (!generation->index->is_empty() && reader.db.storage->pager->viewed_log_unlinked())
        return fail(missing_log(wal_path(path_), generation->index->size()));
    auto result = execute_on_snapshot(reader.db, std::move(stmt));
    // Whole tables the query read stay with the reader no longer than the query.
    reader.db.row_cache.clear();
    const std::int64_t now = steady_nanos();
    reader.last_used.store(now, std::memory_order_relaxed);
    const std::uint64_t held = images_->held(), limit = images_->limit();
    if (held > limit) {
        // Images read through while the budget was spent go back at once.
        Pager& pager = *reader.db.storage->pager;
        const std::uint64_t cached = pager.cached_pages();
        pager.trim_viewed_cache(cached > held - limit ? cached - (held - limit) : 0);
    }
    if (held >= limit) reclaim_idle(now);
    return result;
}

void SnapshotReaders::reclaim_idle(std::int64_t now) {
    std::int64_t next = next_reclaim_.load(std::memory_order_relaxed);
    if (now < next || !next_reclaim_.compare_exchange_strong(next, now + kIdleNanos, std::memory_order_relaxed)) return;
    std::lock_guard guard(readers_mutex_);
    for (const auto& r : readers_) {
        if (now - r->last_used.load(std::memory_order_relaxed) < kIdleNanos) continue;
        if (r->busy.exchange(true, std::memory_order_acquire)) continue;
        r->db.storage->pager->trim_viewed_cache(0);
        r->busy.store(false, std::memory_order_release);
    }
}

Result<Database> SnapshotReaders::load_tables(const ReadSnapshot& snapshot, const SelectQuery& query) {
    SnapshotGeneration& generation = *snapshot.generation_;
    if (!generation.built.load(std::memory_order_acquire)) {
        auto lease = acquire();
        if (!lease) return fail(std::move(lease.error()));
        if (auto r = build(generation, **lease); !r) return fail(std::move(r.error()));
    }
    SnapshotPageSource source;
    source.index = generation.index;
    source.page_count = generation.page_count;
    source.checksums = checksums_;
    auto file = vfs_->open_read_only(path_);
    if (!file) return fail(std::move(file.error()));
    source.file = std::move(*file);
    if (!generation.index->is_empty()) {
        const std::string log_path = wal_path(path_);
        if (!vfs_->exists(log_path)) return fail(missing_log(log_path, generation.index->size()));
        auto log = vfs_->open_read_only(log_path);
        if (!log) return fail(std::move(log.error()));
        source.log = std::move(*log);
    }
    Database private_db = Database::new_(env_);
    for (const std::string& name : query_tables(query)) {
        if (private_db.tables.contains(name)) continue;  // the same rows: read each table once
        auto table = load_snapshot_table(source, generation.catalog->entries, name);
        if (!table) return fail(std::move(table.error()));
        if (*table) private_db.tables.insert_or_assign(name, std::move(**table));
    }
    private_db.rebuild_all_pk_indexes();
    return private_db;
}

Result<std::optional<Table>> load_snapshot_table(SnapshotPageSource& source, const CatalogCache& catalog,
                                                 std::string_view name) {
    auto entry = catalog.find(name);
    if (entry == catalog.end()) return std::optional<Table>{};
    Table table;
    table.name = std::string(name);
    table.columns = entry->second.columns;
    auto cursor = snapshot_scan_start(source, entry->second.root);
    if (!cursor) return fail(std::move(cursor.error()));
    Bytes key;
    Bytes value;
    for (;;) {
        auto more = cursor->next_into(key, value);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        if (auto k = decode_single_key(key); !k) return fail(std::move(k.error()));
        auto row = decode_row(value);
        if (!row) return fail(std::move(row.error()));
        table.rows.push_back(std::move(*row));
    }
    table.reset_rowids();
    return std::optional<Table>(std::move(table));
}

std::vector<std::string> query_tables(const SelectQuery& query) {
    std::vector<std::string> names;
    // Subqueries nest as deep as the text allows: walk them with explicit stacks.
    std::vector<const SelectQuery*> queries{&query};
    std::vector<const Expr*> exprs;
    auto operand = [&](const Operand& o) {
        if (const auto* sub = std::get_if<Operand::Subquery>(&o.node)) queries.push_back(sub->query.get());
    };
    while (!queries.empty()) {
        const SelectQuery* q = queries.back();
        queries.pop_back();
        if (q == nullptr) continue;
        names.push_back(q->from.name);
        for (const JoinClause& j : q->joins) {
            names.push_back(j.table.name);
            exprs.push_back(&j.on);
        }
        if (q->items) {
            for (const SelectItem& item : *q->items) {
                if (const auto* sub = std::get_if<SelectItem::Subquery>(&item.node)) queries.push_back(sub->query.get());
            }
        }
        if (q->where) exprs.push_back(&*q->where);
        while (!exprs.empty()) {
            const Expr* e = exprs.back();
            exprs.pop_back();
            if (const auto* c = std::get_if<Expr::Compare>(&e->node)) operand(c->right);
            else if (const auto* x = std::get_if<Expr::Exists>(&e->node)) queries.push_back(x->query.get());
            else if (const auto* in = std::get_if<Expr::InSubquery>(&e->node)) queries.push_back(in->query.get());
            else if (const auto* a = std::get_if<Expr::And>(&e->node)) {
                exprs.push_back(a->right.get());
                exprs.push_back(a->left.get());
            } else if (const auto* o = std::get_if<Expr::Or>(&e->node)) {
                exprs.push_back(o->right.get());
                exprs.push_back(o->left.get());
            } else if (const auto* n = std::get_if<Expr::Not>(&e->node)) {
                exprs.push_back(n->inner.get());
            }
        }
    }
    return names;
}

Result<ExecResult> execute_on_snapshot(Database& private_db, Statement stmt) {
    return execute_statement(private_db, std::move(stmt));
}

}  // namespace quorlix
