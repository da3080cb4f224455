// Pager throughput beside SQLite (WAL mode, synchronous=FULL, 4096-byte pages, 16 MiB cache):
//   commit_small: 1,000 commits of one changed page each;
//   commit_large: one commit of 20,000 changed pages, then its checkpoint;
// plus page-cache lookups: a hit, a miss with room in the cache, and a miss that must evict.
// Prints "ratio <workload> <median> <min> <max>" of ours/SQLite over alternating rounds.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "storage/pager.h"

namespace {

using namespace quorlix;
using namespace quorlix::bench;

// Both sides of commit_small run this many commits, and the time of a round covers all of them
// together, not one commit.
constexpr int SMALL_COMMITS = 1000;
constexpr int LARGE_PAGES = 20000;

// Takes a fresh path on each call, so no round sees pages left by an earlier one. The result is
// checked before the pointer is moved out of it.
std::unique_ptr<Pager> new_pager() {
    auto p = Pager::create(real_vfs(), scratch().fresh("q"));
    check(p.has_value(), "Pager::create");
    return std::move(*p);
}

sqlite3* new_sqlite() {
    sqlite3* db = open_sqlite_wal(scratch().fresh("s"));
    // A negative cache_size counts KiB rather than pages: 16384 KiB is 16 MiB.
    sql(db, "PRAGMA cache_size=-16384");
    sql(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    return db;
}

// ---------------------------------------------------------------------------
// commit_small

void BM_CommitSmall(benchmark::State& state) {
    alternate(
        state, "commit_small",
        [] {
            auto p = new_pager();
            // The sixteen pages are allocated and committed before the clock starts, so the timed
            // loop only changes pages that already exist.
            for (int i = 0; i < 16; ++i) check(p->allocate_page().has_value(), "allocate");
            check(p->commit().has_value(), "commit");
            auto start = Clock::now();
            for (int i = 0; i < SMALL_COMMITS; ++i) {
                // Page numbers cycle through 1 to 16: i = 0 gives page 1, i = 15 gives page 16 and
                // i = 16 gives page 1 again. Page 0 holds the header and is not touched here.
                auto page = p->get_page(1 + i % 16);
                check(page.has_value(), "get_page");
                // Writing the loop counter makes the page differ from its previous commit. The
                // bytes go straight into the image, so the dirty flag has to be set by hand before
                // the commit.
                std::memcpy((*page)->image->data() + 64, &i, sizeof i);
                (*page)->dirty = true;
                check(p->commit().has_value(), "commit");
            }
            return since(start);
        },
        [] {
            sqlite3* db = new_sqlite();
            sql(db, "INSERT INTO t VALUES(1, zeroblob(100))");
            sqlite3_stmt* st = nullptr;
            check(sqlite3_prepare_v2(db, "UPDATE t SET v = ? WHERE id = 1", -1, &st, nullptr) == SQLITE_OK, "prepare");
            auto start = Clock::now();
            for (int i = 0; i < SMALL_COMMITS; ++i) {
                sqlite3_bind_int(st, 1, i);
                // No BEGIN is open, so each UPDATE is a transaction of its own, and the step that
                // returns SQLITE_DONE has already committed it.
                check(sqlite3_step(st) == SQLITE_DONE, "update");
                sqlite3_reset(st);
            }
            // The time is taken before the close, because closing the last connection to a WAL
            // database checkpoints it, which is not part of this workload.
            const double s = since(start);
            sqlite3_finalize(st);
            sqlite3_close(db);
            return s;
        });
}

// ---------------------------------------------------------------------------
// commit_large: 20,000 pages changed in one transaction, committed, then checkpointed.

void BM_CommitLarge(benchmark::State& state) {
    alternate(
        state, "commit_large",
        [] {
            auto p = new_pager();
            auto start = Clock::now();
            for (int i = 0; i < LARGE_PAGES; ++i) {
                auto n = p->allocate_page();
                check(n.has_value(), "allocate");
                auto page = p->get_page(*n);
                check(page.has_value(), "get_page");
                // The fill byte is the low byte of i, so it repeats every 256 pages. The 3900
                // bytes match the blob size on the SQLite side, where one such row fits a
                // 4096-byte leaf but two do not, giving about one changed page per row.
                std::memset((*page)->image->data(), i & 0xFF, 3900);
                (*page)->dirty = true;
            }
            check(p->commit().has_value(), "commit");
            check(p->checkpoint().has_value(), "checkpoint");
            return since(start);
        },
        [] {
            sqlite3* db = new_sqlite();
            sqlite3_stmt* st = nullptr;
            check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
            std::vector<unsigned char> blob(3900);
            auto start = Clock::now();
            sql(db, "BEGIN");
            for (int i = 0; i < LARGE_PAGES; ++i) {
                std::fill(blob.begin(), blob.end(), static_cast<unsigned char>(i & 0xFF));
                sqlite3_bind_int(st, 1, i + 1);
                // SQLITE_STATIC means SQLite keeps the pointer without copying. That holds because
                // the blob is refilled only after the step that reads it has finished.
                sqlite3_bind_blob(st, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
                check(sqlite3_step(st) == SQLITE_DONE, "insert");
                sqlite3_reset(st);
            }
            sql(db, "COMMIT");
            // TRUNCATE copies the whole log into the database file and cuts the log to zero
            // length. It stays inside the timing, as the checkpoint does on the pager side.
            sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
            const double s = since(start);
            sqlite3_finalize(st);
            sqlite3_close(db);
            return s;
        });
}

// ---------------------------------------------------------------------------
// Page cache lookups over a checkpointed file of 2 × capacity pages.

std::unique_ptr<Pager> filled_pager() {
    // Builds the file with one pager, then reopens it with another so that the lookups start from
    // an empty cache. The path is copied out before the first pager is destroyed, and the header
    // is read from page 0 because the Pager constructor takes it already parsed.
    auto p = new_pager();
    for (std::uint64_t i = 0; i < 2 * CACHE_CAPACITY; ++i) check(p->allocate_page().has_value(), "allocate");
    check(p->checkpoint().has_value(), "checkpoint");
    std::string path = p->path();
    p.reset();
    auto file = real_vfs()->open(path);
    check(file.has_value(), "open");
    PageImage img;
    check((*file)->read_at(0, img).has_value(), "read header");
    auto header = HeaderPage::parse(img);
    check(header.has_value(), "header");
    return std::make_unique<Pager>(real_vfs(), path, std::move(*file), *header, true);
}

void BM_GetPageHit(benchmark::State& state) {
    auto p = filled_pager();
    // This first lookup brings page 7 into the cache, so the timed ones find it there.
    check(p->get_page(7).has_value(), "get_page");
    for (auto _ : state) benchmark::DoNotOptimize(p->get_page(7));
}

void BM_GetPageMiss(benchmark::State& state) {
    auto p = filled_pager();
    std::uint64_t n = 1;
    for (auto _ : state) {
        // Ascending page numbers make each lookup a first read. One page short of capacity the
        // pager is replaced, untimed, and n returns to 1, so no timed lookup has to evict and n
        // stays within the file.
        if (p->cached_pages() + 1 >= CACHE_CAPACITY) {
            state.PauseTiming();
            p = filled_pager();
            n = 1;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(p->get_page(n++));
    }
}

// Cycling over twice the capacity makes every lookup a miss that evicts.
void BM_GetPageMissCacheFull(benchmark::State& state) {
    auto p = filled_pager();
    // Page 0 is the header, so the cycle covers pages 1 to page_count() - 1.
    const std::uint64_t pages = p->page_count() - 1;
    for (std::uint64_t n = 1; n <= CACHE_CAPACITY; ++n) check(p->get_page(n).has_value(), "warm");
    // Pages 1 to CACHE_CAPACITY are already cached, so the cycle starts at the page after them; 1
    // + i % pages later wraps back to page 1.
    std::uint64_t i = CACHE_CAPACITY;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p->get_page(1 + i % pages));
        ++i;
    }
}

ROUNDS_BENCHMARK(BM_CommitSmall, "commit_small");
ROUNDS_BENCHMARK(BM_CommitLarge, "commit_large");
// The three lookup benchmarks iterate over the state themselves and have no SQLite side, so they
// use the plain macro and do not appear among the printed ratios.
BENCHMARK(BM_GetPageHit);
BENCHMARK(BM_GetPageMiss);
BENCHMARK(BM_GetPageMissCacheFull);

}  // namespace

int main(int argc, char** argv) {
    if (!run_benchmarks(argc, argv)) return 1;
    print_ratios({"commit_small", "commit_large"});
    return 0;
}
