// Read snapshots: the committed state of a page-file database frozen at one moment, read
// without the database's lock. Opening one (under the caller's exclusive access to the
// database) pins the pager's readers, so checkpoints leave the log in place, takes the
// committed log index (an immutable shared copy), opens the page file and the log read-only
// and reads the catalog from the committed pages. Everything after the open touches only the
// snapshot's own files and memory, so any number of snapshot reads run beside one writer.
//
// A SELECT on a snapshot runs on a private database whose storage is a read-only pager over
// the snapshot's files and committed log index, with the snapshot's catalog: the query reads
// the stored trees as it would on the live database (streaming scans, stored index seeks), so
// a point query reads a few pages, not whole tables. That pager never writes, never
// checkpoints and never creates a file. `load_snapshot_table` reads a whole table instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/catalog.h"
#include "engine/database.h"
#include "engine/exec_result.h"
#include "parser/ast.h"
#include "storage/pager.h"
#include "storage/snapshot.h"

namespace quorlix {

// Holds a pager's reader count raised for its lifetime.
class ReaderPin {
public:
    explicit ReaderPin(std::shared_ptr<std::atomic<std::uint64_t>> counter) noexcept;
    ~ReaderPin();
    ReaderPin(ReaderPin&& other) noexcept = default;
    ReaderPin& operator=(ReaderPin&&) = delete;
    ReaderPin(const ReaderPin&) = delete;
    ReaderPin& operator=(const ReaderPin&) = delete;

private:
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

struct ReadSnapshot {
    // Declared first so that it is released last, after the files below are closed.
    ReaderPin pin;
    SnapshotPageSource source;
    CatalogCache catalog;
    HeaderPage header;  // the committed header page
    std::shared_ptr<Vfs> vfs;
    std::string path;
};

// Errors (Storage), besides the file layer's and the page source's: "WAL file '{}' missing
// while {} committed frame(s) are indexed — another process touched this database; reopen it
// to recover", "snapshot header corrupt", "invalid catalog key: {}", "corrupt catalog entry
// '{}': {}". Every failure releases the pin.
Result<std::unique_ptr<ReadSnapshot>> open_snapshot(Pager& pager);

// The whole stored table `name` as of the snapshot (rows in row-id order, row ids not kept,
// next row id 1), or nothing when the snapshot's catalog has no such table.
Result<std::optional<Table>> load_snapshot_table(ReadSnapshot& snapshot, std::string_view name);

// Every table a query names: FROM, JOINs and the tables of every subquery (select list,
// WHERE, ON), at any depth; a table named twice is listed twice.
std::vector<std::string> query_tables(const SelectQuery& query);

// A private in-memory database holding every table `query_tables` names, read whole from the
// snapshot, with their primary-key indexes built.
Result<Database> load_snapshot_tables(ReadSnapshot& snapshot, const SelectQuery& query);

// Runs a SELECT on a private database: the statement goes straight to the dispatcher, without
// loading, transaction bookkeeping or persistence.
Result<ExecResult> execute_on_snapshot(Database& private_db, Statement stmt);

// The read of a SELECT on an open snapshot: runs it on the private database described above,
// then drops the private database and the snapshot.
Result<ExecResult> read_on_snapshot(std::unique_ptr<ReadSnapshot> snapshot, Statement stmt);

}  // namespace quorlix
