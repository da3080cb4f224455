// The page storage a database holds: its pager together with the catalog, the B+tree that
// describes every stored table as one JSON record keyed by the table's name, and the decoded
// copy of those records that every reader of table metadata goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/bptree.h"
#include "storage/pager.h"
#include "value/types.h"
#include "storage/vfs.h"

namespace quorlix {

// Hashing for maps keyed by names, so lookups by string_view build no string.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

// One index of a stored table.
struct IndexCatalogEntry {
    std::string name;
    std::vector<std::string> columns;       // indexed column names, in index order
    std::vector<std::uint64_t> positions;   // cached only: each column's position in the table
    std::uint64_t root = 0;                 // root page of the index tree
    bool unique = false;

    bool operator==(const IndexCatalogEntry&) const = default;
};

// One stored table.
struct CatalogEntry {
    std::vector<Column> columns;
    std::uint64_t root = 0;        // root page of the row tree
    std::uint64_t rowid_hint = 0;  // bound above every row id handed out
    std::vector<IndexCatalogEntry> indexes;  // in creation order
    std::optional<std::string> merge_policy;

    // Cached only, never written.
    std::optional<std::uint64_t> pk_position;  // first Pk column
    std::uint64_t next_rowid = 0;              // what row-id allocation hands out next
};

using CatalogCache = NameMap<CatalogEntry>;

// Buffers the row-at-a-time writes (stored_rows.h) fill and reuse instead of taking heap
// blocks per row. They live with the storage, which one thread at a time uses, and go with it.
struct RowWriteScratch {
    static constexpr std::size_t KEPT_RECORD_BYTES = 64 * 1024;

    Bytes rowid_key;
    Bytes record;  // never kept above KEPT_RECORD_BYTES: one long row does not pin its size
    Bytes old_key, new_key;
    std::vector<std::uint8_t> moves;  // one flag per index of the table
};

// The pager of a page file and its catalog cache.
struct PagedStorage {
    PagedStorage() = default;
    PagedStorage(std::unique_ptr<Pager> p, CatalogCache c) : pager(std::move(p)), catalog(std::move(c)) {}

    std::unique_ptr<Pager> pager;
    CatalogCache catalog;
    RowWriteScratch row_scratch;

    // A new page file at `path` (which must not exist), committed with an empty catalog.
    static Result<PagedStorage> create(std::shared_ptr<Vfs> vfs, std::string path);
};

// The catalog record text of an entry: compact JSON, members in their fixed order.
// Fails with "catalog encode failed: {}" for a text JSON cannot carry.
Result<std::string> encode_catalog_entry(const CatalogEntry& entry);
// Reads a catalog record and completes its cached fields (pk_position, positions, next row
// id). Failures: "corrupt catalog entry '{}': {}" (table name, the reason).
Result<CatalogEntry> decode_catalog_entry(std::string_view table, std::string_view text);
// Recomputes pk_position and every index's positions from the entry's columns. A name that
// no column has gets position 0; returns false when that happened.
bool refresh_catalog_positions(CatalogEntry& entry);

// Reads the whole catalog tree. The first failure ends reading and nothing is kept.
Result<CatalogCache> read_catalog(Pager& pager);
// Refuses a catalog under which freeing or allocating pages would hand one tree's pages to
// another: a root on the header page or beyond the page count, a page that is the root of two
// trees (the catalog tree's own among them), or a root on the free list. Storage errors, a
// tree named "the catalog tree", "table '{}'" or "index '{}' of table '{}'":
//   "corrupt catalog: root page {} of {} lies beyond the page count {}" (0: "is the header page")
//   "corrupt catalog: {} and {} share root page {}"
//   "corrupt catalog: root page {} of {} is on the free list"
// The free list is followed by its links alone (read without the pages' checksums), at most
// one step per page of the file: a link out of range, or back to a page already passed, ends
// the walk, as the allocator refuses it and never hands out what lies past it. A root is
// convicted only when the page that links to it passes its checksum; a damaged one ends the
// walk too. Costs one read of eight bytes per free page.
Result<void> check_catalog_roots(Pager& pager, const CatalogCache& catalog);
// The cached entry, to read or change in place; "table '{}' not found" (Execution) when absent.
Result<CatalogEntry*> find_catalog_entry(PagedStorage& storage, std::string_view table);
// An owned copy of the cached entry.
Result<CatalogEntry> load_catalog_entry(const PagedStorage& storage, std::string_view table);
// Stores the entry's record under the table's key, replacing any record there; a moved
// catalog root is recorded in the header. Does not touch the cache.
Result<void> write_catalog_entry(PagedStorage& storage, std::string_view table, const CatalogEntry& entry);
// Replaces the table's columns in the cache, brings its positions in line, writes the entry.
Result<void> update_catalog_columns(PagedStorage& storage, std::string_view table, std::vector<Column> columns);
// Sets (or clears) the table's merge policy in the cache and writes the entry.
Result<void> set_catalog_merge_policy(PagedStorage& storage, std::string_view table,
                                      std::optional<std::string> policy);
// An array of column objects as catalog records hold it (also the column form of older JSON
// documents). Refusals are Storage errors carrying the reason.
Result<std::vector<Column>> columns_from_json(const nlohmann::json& columns);
// Every cached table name, ascending by bytes.
std::vector<std::string> catalog_table_names(const CatalogCache& catalog);

// The longest table name the catalog can key: a name is keyed by its text key component (a
// tag byte, the name, a two-byte terminator), and B+tree keys hold at most MAX_KEY_LEN bytes.
inline constexpr std::size_t MAX_TABLE_NAME_LEN = MAX_KEY_LEN - 3;
// Refuses a table name the catalog could not key, before anything is changed: Execution
// "table name length {} exceeds maximum {} bytes" (the name's length, MAX_TABLE_NAME_LEN).
Result<void> check_table_name(std::string_view name);

}  // namespace quorlix
