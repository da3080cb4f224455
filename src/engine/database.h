// Layer engine: the Database and everything under it (catalog and paged storage, open and
// recovery, stored rows and scans, storage DDL, bulk writes, in-memory indexes, loading,
// persisting a statement, restoring a transaction, older formats). May use value/ and storage/.
//
// The open database: tables held in memory with their indexes, transaction state, the page
// storage with its catalog, the exclusive lock on the database, and per-database settings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/exec_result.h"
#include "engine/catalog.h"
#include "engine/row_id_list.h"
#include "engine/sorted_chunks.h"
#include "value/index_key.h"
#include "value/types.h"
#include "storage/vfs.h"

namespace quorlix {

// An in-memory table. `rowids` runs parallel to `rows` and ascends.
struct Table {
    std::string name;
    std::vector<Column> columns;
    std::vector<Row> rows;
    std::vector<std::int64_t> rowids;
    std::uint64_t next_rowid = 1;  // what the next appended row receives

    // Row ids become 1..n and `next_rowid` n + 1.
    void reset_rowids();
};

// Row ids are signed, the counters that hand them out unsigned: every conversion goes through
// these two, which refuse what the other side cannot hold (Storage error).
Result<std::int64_t> rowid_from_counter(std::uint64_t counter);
Result<std::uint64_t> counter_from_rowid(std::int64_t rowid);

// One row a statement changed while the database captures.
struct CapturedChange {
    std::string table;
    std::optional<Row> before;  // absent for an insert
    std::optional<Row> after;   // absent for a delete
};

// A row change made in memory and not yet written to the page file.
struct RowChange {
    struct Appended {
        std::int64_t first = 0;  // row id of the first appended row
        std::uint64_t count = 0; // rows with ids first .. first + count - 1
    };
    struct Updated {
        Row before;
        Row after;
        std::int64_t rowid = 0;
    };
    struct Deleted {
        Row before;
        std::int64_t rowid = 0;
    };
    using Variant = std::variant<Appended, Updated, Deleted>;

    Variant change;
};

// How a table changed inside the open transaction; a mark is never lowered.
enum class ChangeKind : std::uint8_t { Appended = 0, Modified = 1, Rewritten = 2 };

struct ChangeMark {
    ChangeKind kind = ChangeKind::Appended;
    std::uint64_t base_rows = 0;  // the table's row count before its first append
};

// The primary-key index of a loaded table: its first Pk column's value to the row id.
struct PkIndex {
    std::uint64_t pk_position = 0;
    SortedChunks<Value, std::int64_t, ValueLess> entries;
};

// An in-memory secondary index. Never stored; rebuilt from the table's rows.
struct MemIndex {
    std::string name;
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::uint64_t> positions;
    SortedChunks<IndexKey, RowIdList, ValueLess> entries;
    bool unique = false;
    // The rows without an entry, by why they have none: a Null in the first column, or a
    // value there and a Null in a later one. An ordered scan hands out `null_rows` first, as
    // ORDER BY puts Null first, without reading the table, so an ORDER BY ... LIMIT over the
    // index reads only the rows it returns; only a row that holds such a Null costs a node.
    std::set<std::int64_t> null_rows;
    std::set<std::int64_t> partial_rows;
};

// One end of a range over index keys (defined in stored_scan.h).
struct Bound;

// The ids of a stored table's rows whose column is Null, found by one read of the table: its
// index trees have no entry for them, and nothing else in the file says which rows they are.
// Good while the pager's change count is still `stamp`.
struct StoredNullRows {
    std::string table;
    std::string column;
    std::uint64_t stamp = 0;
    std::vector<std::int64_t> ids;  // ascending: the first such rows, or all when `complete`
    bool complete = false;
};

// The kinds of the first values an index tree holds, found by a seek per kind: good while the
// pager's change count is still `stamp` (no two pagers ever share a count).
struct StoredIndexKinds {
    std::uint64_t root = 0;
    std::uint64_t stamp = 0;
    std::uint32_t kinds = 0;  // one bit per kind, in key order
};

// Index trees whose kinds a database keeps at once.
inline constexpr std::size_t STORED_INDEX_KINDS_HELD = 64;

// Rows the query engine read whole; built once, then only shared.
using SharedRows = std::shared_ptr<const std::vector<Row>>;

// The held lock file of a database. Closing it releases the lock.
class LockFile {
public:
    LockFile() noexcept = default;
    explicit LockFile(int fd) noexcept : fd_(fd) {}
    ~LockFile();
    LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    LockFile& operator=(LockFile&& o) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Takes the exclusive lock of a database through "{}.lock" beside it; `path` is the database's
// resolved name (resolve_path), so that every name of one file takes one lock. Errors
// (Storage): "lock file open failed: {}", "database '{}' is locked by another process".
Result<LockFile> acquire_lock_file(const std::string& path);

// `e` with every mention of a database's resolved name `file` written as the caller named it,
// `given`: failures name files as the caller named the database.
Error in_callers_terms(Error e, const std::string& file, const std::string& given);

// The lock-file path of a database path: its last component followed by ".lock".
std::string lock_file_path(const std::string& path);

// Rows per run of the external sort.
inline constexpr std::uint64_t DEFAULT_SORT_RUN_ROWS = 32768;

// What a database takes from the environment when it is built, and keeps: the environment is
// read nowhere else, since reading it beside a host thread that changes it is not safe.
struct EnvSettings {
    // QUORLIX_FORCE_NESTED_JOIN: "1", or "true" in any letter case.
    bool force_nested_join = false;
    // TMPDIR, "/tmp" when unset or empty.
    std::string temp_dir = "/tmp";

    static EnvSettings read();
};

// The fields of a database, in the order they are declared. Kept apart from `Database` so
// that moving one is member-wise, while `Database` itself decides what closing means.
struct DatabaseState {
    std::map<std::string, Table, std::less<>> tables;  // byte order of names
    std::optional<std::string> path;
    NameMap<PkIndex> pk_indexes;
    NameMap<MemIndex> mem_indexes;
    // Present exactly while a transaction is open: each table as it was before the first
    // write that touched it (absent when it did not exist then).
    std::optional<NameMap<std::optional<Table>>> txn_snapshots;
    std::unordered_set<std::string, NameHash, std::equal_to<>> txn_tables;
    NameMap<ChangeMark> change_marks;
    std::optional<PagedStorage> storage;
    std::optional<std::string> temp_path;
    NameMap<std::string> merge_policies;  // canonical policy texts
    std::optional<std::vector<CapturedChange>> capture;
    NameMap<std::vector<RowChange>> pending_changes;
    std::optional<LockFile> lock_fd;
    NameMap<SharedRows> row_cache;
    // Ordered scans of tables that are not loaded (access_path.cpp); entries of another stamp
    // are dropped at the next look.
    std::vector<StoredNullRows> stored_null_rows;
    // Range seeks over the index trees of tables that are not loaded (access_path.cpp), at most
    // STORED_INDEX_KINDS_HELD; entries of another stamp are dropped at the next look.
    std::vector<StoredIndexKinds> stored_index_kinds;
    std::uint64_t sort_run_rows = DEFAULT_SORT_RUN_ROWS;
    bool detached = false;
    // Set on a database opened for one pass and dropped after it, whose primary-key indexes
    // nothing asks (a shadow commit's base): loading and upkeep then build none, which for a
    // large table is a large part of loading it.
    bool without_pk_indexes = false;
    bool force_nested_join = false;
    // Where the temporary files of this database go: the page file of an in-memory database,
    // and sort spill directories.
    std::string temp_dir = "/tmp";
    // Tests set it to run every subquery again for each row it is evaluated on: the reference
    // that the once-per-statement answer of an uncorrelated subquery is compared with.
    bool subqueries_per_row = false;
    // Subquery runs on this database, counted so that tests can tell how often one ran.
    std::uint64_t subquery_runs = 0;
    // The catalog entries of tables dropped inside the open transaction, kept for their index
    // definitions and merge policy: a restore that brings such a table back restores them too.
    NameMap<CatalogEntry> txn_dropped;
    // Tables whose transaction snapshot holds no rows: their rows before the transaction are
    // the present rows with the table's `pending_changes` undone, from the position held here
    // (records before it were made before the snapshot).
    NameMap<std::size_t> txn_light;
    // Set once a change could be neither made durable nor taken back: every later write,
    // COMMIT and save fails with this error until the database is opened again.
    std::optional<Error> write_refusal;
    // Each table's secondary indexes in creation order (the catalog's), so that they are
    // always visited in one order and without a scan of every index of the database. Derived
    // from `mem_indexes`; rebuilt whenever that map no longer matches it.
    mutable NameMap<std::vector<std::string>> index_order;
    mutable std::size_t index_order_size = SIZE_MAX;
};

class Database : public DatabaseState {
public:
    // An empty in-memory database, settings read from the environment. Cannot fail.
    static Database new_();
    // The same with the settings given, the environment untouched.
    static Database new_(const EnvSettings& env);
    // The settings this database was built with.
    EnvSettings env_settings() const { return EnvSettings{force_nested_join, temp_dir}; }
    // Each open below first resolves `path` (resolve_path) and names the page file, its log,
    // its lock file and every other file beside it after that one name, which the database
    // keeps as its `path`: every name of one file leads to one lock and one log. A failure's
    // text names files as the caller named the database (in_callers_terms).

    // A new page-file database at `path`, which must not exist.
    static Result<Database> create_paged(const std::string& path, std::shared_ptr<Vfs> vfs = real_vfs());
    // An existing page file: lock, header checks, log recovery, catalog.
    static Result<Database> open_paged(const std::string& path, std::shared_ptr<Vfs> vfs = real_vfs());
    // The same under the lock of the resolved `path` that the caller already holds (a second
    // acquisition in this process would be refused); the lock is released when the open fails.
    static Result<Database> open_paged(const std::string& path, LockFile held, std::shared_ptr<Vfs> vfs = real_vfs());

    // Any database path (database_open.cpp): nothing there gives a new page file, a page file
    // is opened, and an older format is brought up to date and migrated into a page file that
    // takes its place, the old file kept as "{}.bak".
    static Result<Database> open(const std::string& path, std::shared_ptr<Vfs> vfs = real_vfs());

    // Closes in this order: the pager (checkpoint, then its files), an in-memory database's
    // temporary page file and log, and only then the lock.
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The storage, creating an in-memory database's temporary page file on first use.
    Result<PagedStorage*> storage_mut();

    // Registers the merge policies and (empty) secondary indexes the catalog names.
    void reload_catalog_state();

    // Primary-key index and row-id upkeep of loaded tables (mem_index.cpp). A table or index
    // that is not there makes each of these do nothing, or answer absent.
    void rebuild_pk_index(std::string_view table);
    void rebuild_all_pk_indexes();
    void extend_pk_index(std::string_view table, std::size_t from);
    void remove_pk_entries(std::string_view table, std::span<const Row> rows);
    std::optional<std::int64_t> pk_lookup(std::string_view table, const Value& value) const;
    void remove_last_rows(std::string_view table, std::uint64_t count);

    // Secondary in-memory indexes (mem_index.cpp).
    // The names of the table's indexes in creation order: the catalog's order, then those
    // the catalog does not hold yet, in the order they were first built.
    const std::vector<std::string>& table_index_names(std::string_view table) const;
    void rebuild_index(std::string_view index);
    void rebuild_table_indexes(std::string_view table);
    Result<void> index_new_rows(std::string_view table, std::size_t from);
    Result<void> reindex_updated_row(std::string_view table, std::int64_t rowid, const Row& before,
                                     const Row& after);
    void unindex_row(std::string_view table, std::int64_t rowid, const Row& row);
    std::optional<std::vector<std::int64_t>> index_lookup(std::string_view table,
                                                          std::span<const std::string> columns,
                                                          const IndexKey& key) const;
    std::optional<std::vector<std::int64_t>> mem_index_range(std::string_view table, std::string_view column,
                                                             const Bound& lower, const Bound& upper) const;
    // Refuses rows whose key in one of the table's indexes would not fit a stored index key;
    // statement execution asks before it changes anything.
    Result<void> check_index_key_lengths(std::string_view table, std::span<const Row> rows) const;

    // Loads a stored table into memory when it is not there yet (table_loading.cpp).
    Result<void> ensure_table_loaded(std::string_view table);

    // Brings the page file up to date after a statement (engine/persist.cpp). Inside a
    // transaction it runs only for COMMIT and for statements that rewrite no table (index and
    // merge-policy statements, DROP TABLE); every other call is taken back to the last commit
    // by its caller when it fails (`revert_to_last_commit`). So a table it rewrites whole frees
    // its old trees before the new ones are built in their pages, and a failure part way may
    // leave the catalog cache naming none of them.
    Result<void> persist_statement(const ExecResult& result);
    // A table's pending changes into its stored trees, part way through a statement; an old
    // tree a rewrite replaces stays whole until the catalog names the new one.
    Result<void> flush_pending_changes(std::string_view table);

    // Puts back every table of the open transaction (engine/restore.cpp). When the restore
    // after a failed COMMIT fails, the database refuses further writes (below).
    Result<void> restore_transaction(bool commit);
    // Takes back everything since the pager's last commit, an open transaction included,
    // which it ends. The pager drops its uncommitted pages and cuts its log back
    // (Pager::discard_uncommitted), the catalog is read again, and every table, index and
    // merge policy leaves memory, to be loaded again from the file when next used: afterwards
    // the database shows exactly what its file holds. An in-memory database without storage
    // is left with no tables. Fails (the caller then refuses writes) when the log cannot be
    // cut back or the catalog read, memory having gone back all the same; or, changing
    // nothing, when the database keeps an older format file without page storage.
    Result<void> revert_to_last_commit();
    // Ends the open transaction without a commit (ROLLBACK, a failed COMMIT, a close). With
    // page storage this is `revert_to_last_commit`, which writes nothing: statements inside a
    // transaction, index and merge-policy statements included, reach the log only at COMMIT,
    // so they are all taken back. When even that fails the database refuses writes until it
    // is reopened, the transaction being over all the same. Without page storage (a detached
    // copy) the snapshots are put back in memory. Execution "no active transaction to
    // restore" when none is open.
    Result<void> rollback_transaction();
    // Takes every table back to before the row changes `pending_changes` records for it
    // (appended rows leave, updated and deleted rows come back in their place by row id),
    // rebuilds those tables' primary-key and secondary indexes, and empties `pending_changes`
    // and the row cache. For a statement that ran on a detached copy and whose effect cannot
    // be kept (a shadow session's statement that its log refused); row ids it handed out are
    // not handed out again. Costs a copy of each changed table: meant for failures.
    void undo_pending_changes();
    // After a change that could be neither made durable nor taken back: nothing more of the
    // page cache is committed, the close leaves the file and log as of the last successful
    // commit, and every later write statement, COMMIT and save fails with `why` (unchanged,
    // however often it is retried) until the database is opened again. Reads go on.
    void refuse_writes(Error why);
    // Records a table in the open transaction's snapshots before a write statement touches it
    // (nothing when it is there already). With `rows_only` (INSERT, UPDATE, DELETE: changes
    // that `pending_changes` records row by row) no row is copied; a later statement that
    // reshapes the table turns such a snapshot into a full copy.
    void snapshot_table(std::string_view table, bool rows_only);
    // Rows the table held when the open transaction first snapshotted it (0 without a
    // snapshot): the base of an `Appended` mark, whether or not the snapshot holds rows.
    std::uint64_t snapshot_row_count(std::string_view table) const;

    // Whole-database operations (database_open.cpp). Writes every table in memory into the
    // page storage (nothing committed); loads every stored table; makes the database durable.
    Result<void> write_all_tables();
    Result<void> load_all_tables();
    Result<void> save();

private:
    Database() = default;
    // The opens above on a path already resolved, their failures in its terms.
    static Result<Database> create_paged_file(const std::string& file, const std::shared_ptr<Vfs>& vfs);
    static Result<Database> open_paged_file(const std::string& file, LockFile held, const std::shared_ptr<Vfs>& vfs);
    static Result<Database> open_file(const std::string& file, const std::shared_ptr<Vfs>& vfs);
    // Releases the storage, the temporary files and the lock, in that order.
    void close() noexcept;
    // Leaves a moved-from database holding nothing that closing would touch.
    void disown() noexcept;
    // The index under the name made ready to be filled from its table's rows: its place in the
    // table's order of indexes settled, its positions those of the table's columns now, and its
    // entries and rows without key emptied. Null when there is nothing to fill: no such index,
    // its table not in memory (the index then keeps its entries), or a column of it gone (the
    // index is then dropped).
    MemIndex* start_rebuild(std::string_view index);
};

// QUORLIX_FORCE_NESTED_JOIN's meaning: "1", or "true" in any letter case.
bool force_nested_join_from_env(const char* value) noexcept;

}  // namespace quorlix
