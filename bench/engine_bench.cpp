// Opening a database beside SQLite (WAL mode, synchronous=FULL, 4096-byte pages):
//   open_catalog: open and close a database of 1,000 tables (the whole catalog is read);
//     SQLite: open, a first query that loads the schema, close;
//   open_recovery: open and close after a crash that left a 4 MiB log, recovered and
//     checkpointed; SQLite: the same with a 4 MiB WAL left by a crashed writer.
// Prints "ratio <workload> <median> <min> <max>" of ours/SQLite over alternating rounds.

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/database.h"
#include "engine/catalog.h"
#include "storage/bptree.h"

namespace {

using namespace quorlix;
using namespace quorlix::bench;
namespace fs = std::filesystem;

constexpr int TABLES = 1000;
constexpr std::uint64_t LOG_BYTES = WAL_CHECKPOINT_THRESHOLD - 65 * WAL_FRAME_SIZE;

// Only the sync setting: the files opened here were given their page size and journal mode
// when they were made.
sqlite3* open_sqlite_sync(const std::string& path) {
    sqlite3* db = open_sqlite(path);
    sql(db, "PRAGMA synchronous=FULL");
    return db;
}

void copy_files(const std::string& from, const std::string& to, std::initializer_list<const char*> suffixes) {
    for (const char* s : suffixes) {
        if (fs::exists(from + s)) fs::copy_file(from + s, to + s);
    }
}

// ---------------------------------------------------------------------------
// open_catalog

const std::string& catalog_template() {
    static const std::string path = [] {
        std::string p = scratch().fresh("catalog");
        auto db = Database::create_paged(p);
        check(db.has_value(), "create_paged");
        PagedStorage& s = *db->storage;
        for (int t = 0; t < TABLES; ++t) {
            CatalogEntry e;
            for (const char* name : {"id", "name", "score", "born", "note"}) {
                Column c;
                c.name = name;
                c.data_type = DataType::of(DataType::Kind::Int);
                e.columns.push_back(c);
            }
            e.columns[0].data_type = DataType::of(DataType::Kind::Pk);
            e.columns[1].data_type = DataType::str(40);
            // Trees of their own, empty: the open refuses roots that trees share.
            auto row_root = create_empty_tree(*s.pager);
            auto index_root = create_empty_tree(*s.pager);
            check(row_root.has_value() && index_root.has_value(), "create_empty_tree");
            e.root = *row_root;
            e.rowid_hint = 1;
            IndexCatalogEntry ix;
            ix.name = fmt::format("ix_table_{}", t);
            ix.columns = {"name"};
            ix.root = *index_root;
            e.indexes.push_back(ix);
            refresh_catalog_positions(e);
            const std::string name = fmt::format("table_{}", t);
            s.catalog.insert_or_assign(name, e);
            check(write_catalog_entry(s, name, e).has_value(), "write_catalog_entry");
        }
        check(s.pager->commit().has_value(), "commit");
        return p;
    }();
    return path;
}

const std::string& sqlite_catalog_template() {
    static const std::string path = [] {
        std::string p = scratch().fresh("scatalog");
        sqlite3* db = open_sqlite_sync(p);
        sql(db, "PRAGMA page_size=4096");
        sql(db, "PRAGMA journal_mode=WAL");
        sql(db, "BEGIN");
        for (int t = 0; t < TABLES; ++t) {
            sql(db, fmt::format("CREATE TABLE table_{0}(id TEXT PRIMARY KEY, name VARCHAR(40), score INT, born "
                                "INT, note INT)",
                                t)
                        .c_str());
            sql(db, fmt::format("CREATE INDEX ix_table_{0} ON table_{0}(name)", t).c_str());
        }
        sql(db, "COMMIT");
        sqlite3_close(db);
        return p;
    }();
    return path;
}

// Ten rounds at least: an open takes milliseconds.
void BM_OpenCatalog(benchmark::State& state) {
    const std::string& ours = catalog_template();
    const std::string& theirs = sqlite_catalog_template();
    alternate(
        state, "open_catalog",
        [&] {
            auto start = Clock::now();
            {
                auto db = Database::open_paged(ours);
                check(db.has_value() && db->storage->catalog.size() == TABLES, "open_paged");
            }
            return since(start);
        },
        [&] {
            auto start = Clock::now();
            sqlite3* db = open_sqlite_sync(theirs);
            sql(db, "SELECT count(*) FROM table_999");
            sqlite3_close(db);
            return since(start);
        },
        10);
}

// ---------------------------------------------------------------------------
// open_recovery

// A page file whose writer died after committing about 4 MiB of pages to the log.
const std::string& crashed_template() {
    static const std::string path = [] {
        std::string p = scratch().fresh("crashed");
        auto s = PagedStorage::create(real_vfs(), p);
        check(s.has_value(), "PagedStorage::create");
        Pager& pager = *s->pager;
        check(pager.checkpoint().has_value(), "checkpoint");
        std::uint64_t n = 0;
        // Commits of 64 pages up to just below the size at which a commit checkpoints by itself.
        constexpr std::uint64_t COMMIT_BYTES = 65 * WAL_FRAME_SIZE;
        for (int guard = 0; guard < 100 && pager.wal_size() + COMMIT_BYTES <= WAL_CHECKPOINT_THRESHOLD; ++guard) {
            for (int i = 0; i < 64; ++i) {
                auto page = pager.allocate_page();
                check(page.has_value(), "allocate_page");
                auto img = pager.get_page(*page);
                check(img.has_value(), "get_page");
                std::memset((*img)->image->data(), static_cast<int>(++n), 4000);
                (*img)->dirty = true;
            }
            auto r = pager.commit();
            if (!r) fmt::print(stderr, "{}\n", r.error().display());
            check(r.has_value(), "commit");
        }
        pager.set_checkpoint_on_drop(false);  // the crash: the log stays as it is
        return p;
    }();
    return path;
}

// SQLite's crashed writer: the database and its WAL copied while the writer still has them open,
// before its close would checkpoint.
const std::string& sqlite_crashed_template() {
    static const std::string path = [] {
        std::string live = scratch().fresh("slive");
        sqlite3* db = open_sqlite_sync(live);
        sql(db, "PRAGMA page_size=4096");
        sql(db, "PRAGMA journal_mode=WAL");
        sql(db, "PRAGMA wal_autocheckpoint=0");
        sql(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(zeroblob(3900))", -1, &st, nullptr) == SQLITE_OK,
              "prepare");
        for (int guard = 0; guard < 1000 && (!fs::exists(live + "-wal") || fs::file_size(live + "-wal") < LOG_BYTES); ++guard) {
            sql(db, "BEGIN");
            for (int i = 0; i < 64; ++i) {
                check(sqlite3_step(st) == SQLITE_DONE, "insert");
                sqlite3_reset(st);
            }
            sql(db, "COMMIT");
        }
        sqlite3_finalize(st);
        std::string p = scratch().fresh("scrashed");
        copy_files(live, p, {"", "-wal"});
        sqlite3_close(db);
        return p;
    }();
    return path;
}

// Each round recovers its own copy of the crashed files.
void BM_OpenRecovery(benchmark::State& state) {
    const std::string& ours = crashed_template();
    const std::string& theirs = sqlite_crashed_template();
    alternate(
        state, "open_recovery",
        [&] {
            const std::string path = scratch().fresh("recover");
            copy_files(ours, path, {"", ".pwal"});
            auto start = Clock::now();
            {
                auto db = Database::open_paged(path);
                check(db.has_value(), "open_paged");
            }
            const double s = since(start);
            check(!fs::exists(path + ".pwal"), "log left after recovery");
            return s;
        },
        [&] {
            const std::string path = scratch().fresh("srecover");
            copy_files(theirs, path, {"", "-wal"});
            auto start = Clock::now();
            sqlite3* db = open_sqlite_sync(path);
            sql(db, "SELECT count(*) FROM sqlite_master");
            sqlite3_close(db);
            return since(start);
        },
        5);
}

ROUNDS_BENCHMARK(BM_OpenCatalog, "open_catalog");
ROUNDS_BENCHMARK(BM_OpenRecovery, "open_recovery");

}  // namespace

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    print_ratios({"open_catalog", "open_recovery"});
    return 0;
}
