// A page-file database in a temporary directory for tests of stored tables: table and index
// setup, commit and reopen, and a walk of every tree the catalog names together with the free
// list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/catalog.h"
#include "value/keycodec.h"
#include "storage/vfs.h"

namespace quorlix::testing {

Column make_column(std::string name, DataType::Kind kind);

class StoredDb {
public:
    explicit StoredDb(std::shared_ptr<Vfs> vfs = real_vfs());
    ~StoredDb();
    StoredDb(const StoredDb&) = delete;
    StoredDb& operator=(const StoredDb&) = delete;

    PagedStorage& st() { return *db->storage; }
    Pager& pager() { return *db->storage->pager; }

    // A table of INT, TEXT, FLOAT, BOOL columns named by `columns` ("a:int,b:text").
    void table(const std::string& name, const std::string& columns);
    void index(const std::string& table, const std::string& name, std::vector<std::string> columns,
               bool unique = false);

    // Commits, closes and opens the file again.
    void reopen();
    // Closes without committing (what is not committed is lost).
    void close() { db.reset(); }
    void open();
    // The catalog entry as the committed catalog tree holds it.
    CatalogEntry stored_entry(const std::string& table);
    // Every tree the catalog cache names (row trees, index trees) and the free list: empty
    // when each page is used exactly once, else the first fault. With `allow_leaks`, pages
    // in no tree and not free are accepted: only a page used twice (in two trees, or in a
    // tree and on the free list) is a fault.
    std::string check(bool allow_leaks = false);

    std::string dir;
    std::string path;
    std::shared_ptr<Vfs> vfs;
    std::optional<Database> db;
};

// What a reopen must bring back of a table memory shows.
enum class Reopened { Rows, RowsAndIds };

// Memory and the page file hold the same rows under the same ids, every page is used once,
// and a reopen shows exactly what memory showed (the ids only with `RowsAndIds`).
void expect_agrees(StoredDb& s, const std::string& table, Reopened keeps = Reopened::RowsAndIds);

// Each index tree of the table, in catalog order, by name, with its keys in tree order.
using IndexKeys = std::vector<std::pair<std::string, std::vector<Bytes>>>;
IndexKeys stored_index_keys(StoredDb& s, const std::string& table);
// What each of those trees must hold: every stored row's key under its stored id, sorted by
// bytes (the keys a rebuild from the rows sorts).
IndexKeys sorted_index_keys(StoredDb& s, const std::string& table);

// Runs `op` on a database made by `setup` and reopened with a cold cache, once for each read
// of the page file that `op` makes, with that read failing. After each run: commit, reopen,
// check that no page is both in a tree and free (or in two trees), then `verify` (given
// whether `op` succeeded). Stops once `op` no longer reaches the failing read.
void fail_each_read(const std::function<void(StoredDb&)>& setup, const std::function<Result<void>(StoredDb&)>& op,
                    const std::function<void(StoredDb&, bool)>& verify);

}  // namespace quorlix::testing
