#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/pager.h"
#include "support/committed.h"
#include "support/fault_vfs.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using testing::FaultVfs;
using testing::open_committed;
using Op = FaultVfs::Op;

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
void put_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void spit_at(const std::string& path, std::uint64_t offset, std::uint8_t byte) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(byte));
}

// A page image stamped with a tag at both ends, so a torn or mixed page shows.
void stamp(PageImage& img, std::uint64_t page, std::uint64_t tag) {
    put_le64(img.data(), tag);
    put_le64(img.data() + 8, page);
    put_le64(img.data() + 4000, tag);
}

class PagerTest : public ::testing::Test {
protected:
    // Made by each SetUp and removed by each TearDown, so a test can start over with both.
    std::optional<testing::TempDir> tmp;
    void SetUp() override {
        dir = tmp.emplace("pager").path();
        path = dir + "/db";
        wal = path + ".pwal";
        vfs = std::make_shared<FaultVfs>();
    }
    void TearDown() override { tmp.reset(); }

    std::unique_ptr<Pager> create() {
        auto p = Pager::create(vfs, path);
        EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().display());
        return p ? std::move(*p) : nullptr;
    }
    // A new page file, checkpointed, so the log is gone and page 0 and 1 are in the file.
    std::unique_ptr<Pager> create_clean() {
        auto p = create();
        EXPECT_TRUE(p->checkpoint());
        EXPECT_FALSE(fs::exists(wal));
        return p;
    }
    // A pager over the existing page file, its header read from the file.
    std::unique_ptr<Pager> reopen() {
        auto file = vfs->open(path);
        EXPECT_TRUE(file.has_value());
        PageImage img;
        EXPECT_TRUE((*file)->read_at(0, img));
        auto h = HeaderPage::parse(img);
        EXPECT_TRUE(h.has_value());
        return std::make_unique<Pager>(vfs, path, std::move(*file), *h, h->version >= 2);
    }

    static void write_tag(Pager& p, std::uint64_t n, std::uint64_t tag) {
        auto page = p.get_page(n);
        ASSERT_TRUE(page.has_value()) << page.error().display();
        stamp(*(*page)->image, n, tag);
        (*page)->dirty = true;
    }
    static std::uint64_t tag_of(Pager& p, std::uint64_t n) {
        auto page = p.get_page(n);
        EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().display());
        if (!page) return ~std::uint64_t{0};
        const auto& img = *(*page)->image;
        EXPECT_EQ(le64(img.data()), le64(img.data() + 4000)) << "torn page " << n;
        return le64(img.data());
    }
    // A viewer of the page file (what a read snapshot reads through), pointed at the pager's
    // last commit.
    std::unique_ptr<Pager> viewer(Pager& p) {
        auto file = vfs->open_read_only(path);
        EXPECT_TRUE(file.has_value());
        auto v = std::make_unique<Pager>(vfs, path, std::move(*file), HeaderPage{}, p.checksums());
        EXPECT_TRUE(v->view_committed(p.committed_index(), p.file_epoch(), p.page_count()));
        return v;
    }
    // The index a pager hands out is its committed index.
    static void expect_published(Pager& p) {
        auto index = p.committed_index();
        EXPECT_EQ(index->size(), p.wal_index().size());
        for (const auto& [n, off] : p.wal_index()) EXPECT_EQ(index->find(n), off) << "page " << n;
    }
    static std::uint64_t allocate(Pager& p) {
        auto n = p.allocate_page();
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().display());
        return n.value_or(0);
    }

    std::string dir, path, wal;
    std::shared_ptr<FaultVfs> vfs;
};

// ---------------------------------------------------------------------------
// Creation and the file formats

TEST_F(PagerTest, CreateWritesTheHeaderPageAndCommitsTheCatalogLeaf) {
    auto p = create();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->page_count(), 2u);
    EXPECT_EQ(p->catalog_root(), 1u);
    EXPECT_FALSE(p->header_dirty());

    auto file = slurp(path);
    ASSERT_EQ(file.size(), 4096u);
    EXPECT_TRUE(verify_page_checksum(std::span<const std::uint8_t, PAGE_SIZE>(file.data(), PAGE_SIZE)));
    const std::uint8_t header[] = {'D', 'V', 'K', 'P', 2, 0, 0, 0x10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(header), std::end(header), file.begin()));
    EXPECT_TRUE(std::all_of(file.begin() + 34, file.begin() + 4092, [](auto b) { return b == 0; }));

    auto log = slurp(wal);
    ASSERT_EQ(log.size(), 8290u);
    const std::uint8_t wal_header[] = {'D', 'W', 'A', 'L', 1, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(wal_header), std::end(wal_header), log.begin()));

    struct Frame {
        std::uint64_t page;
        std::uint8_t flag;
    } frames[] = {{1, 0}, {0, 1}};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::uint8_t* f = log.data() + 16 + i * 4137;
        EXPECT_EQ(le64(f), frames[i].page);
        EXPECT_EQ(f[8], frames[i].flag);
        std::span<const std::uint8_t, PAGE_SIZE> image(f + 41, PAGE_SIZE);
        auto digest = wal_frame_digest(frames[i].page, frames[i].flag, image);
        ASSERT_TRUE(digest);
        EXPECT_TRUE(std::equal(digest->begin(), digest->end(), f + 9)) << "frame " << i;
    }
    const std::uint8_t* leaf = log.data() + 16 + 41;
    EXPECT_EQ(leaf[0], 1);
    EXPECT_TRUE(std::all_of(leaf + 1, leaf + 4096, [](auto b) { return b == 0; }));
    std::span<const std::uint8_t> commit_image(log.data() + 16 + 4137 + 41, PAGE_SIZE);
    auto h = HeaderPage::parse(commit_image);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, 2);
    EXPECT_EQ(h->page_size, 4096u);
    EXPECT_EQ(h->page_count, 2u);
    EXPECT_EQ(h->free_list_head, 0u);
    EXPECT_EQ(h->catalog_root, 1u);
    EXPECT_TRUE(std::all_of(commit_image.begin() + 4092, commit_image.end(), [](auto b) { return b == 0; }));
}

TEST_F(PagerTest, CreateRefusesAnExistingFile) {
    std::ofstream(path) << "x";
    auto p = Pager::create(vfs, path);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, "create failed for '" + path + "': File exists (os error 17)");
    EXPECT_EQ(fs::file_size(path), 1u);
    EXPECT_FALSE(fs::exists(wal));
}

TEST_F(PagerTest, DroppingCheckpointsOnlyWhenAsked) {
    create().reset();
    EXPECT_FALSE(fs::exists(wal));
    EXPECT_EQ(fs::file_size(path), 2 * 4096u);

    auto p = reopen();
    write_tag(*p, 1, 5);
    ASSERT_TRUE(p->commit());
    p.reset();  // checkpoint_on_drop is off for a reopened pager
    EXPECT_TRUE(fs::exists(wal));

    auto q = open_committed(path);
    ASSERT_TRUE(q);
    EXPECT_EQ(tag_of(**q, 1), 5u);
}

TEST(WalPath, SitsBesideThePageFile) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"db", "db.pwal"},         {"/a/b/db", "/a/b/db.pwal"}, {"a/db.dvkp", "a/db.dvkp.pwal"},
                 {"a/db/", "a/db.pwal"},    {"", ".pwal"},               {"/", "/.pwal"},
                 {"a/..", "a/../.pwal"}};
    for (const auto& c : cases) EXPECT_EQ(wal_path(c.in), c.out) << c.in;
}

TEST(HeaderPage, ParseChecksOnlyTheMagic) {
    HeaderPage h{1, 512, 9, 4, 3};
    PageImage img = h.image();
    auto back = HeaderPage::parse(img);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, 1);
    EXPECT_EQ(back->page_size, 512u);
    EXPECT_EQ(back->page_count, 9u);
    EXPECT_EQ(back->free_list_head, 4u);
    EXPECT_EQ(back->catalog_root, 3u);
    img[3] = 'Q';
    EXPECT_EQ(HeaderPage::parse(img).error(), Error::storage("not a DVKP page file"));
}

TEST(WalFrameDigest, CoversPageFlagAndImage) {
    PageImage img{};
    img[100] = 1;
    auto base = *wal_frame_digest(5, 0, img);
    EXPECT_NE(base, *wal_frame_digest(5, 1, img));
    EXPECT_NE(base, *wal_frame_digest(6, 0, img));
    img[4095] = 1;
    EXPECT_NE(base, *wal_frame_digest(5, 0, img));
}

// ---------------------------------------------------------------------------
// Reads: bounds, checksums, short files

TEST_F(PagerTest, PagesAtOrPastThePageCountAreOutOfBounds) {
    auto p = create();
    for (std::uint64_t n : {std::uint64_t{2}, std::uint64_t{3}, ~std::uint64_t{0}}) {
        auto r = p->get_page(n);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::storage(fmt::format("page {} out of bounds (page count 2)", n)));
    }
    EXPECT_EQ(p->cached_pages(), 1u);
}

TEST_F(PagerTest, PagesBeyondTheEndOfAShortFileReadAsZeros) {
    auto p = create_clean();
    p->set_page_count(10);
    auto page = p->get_page(7);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    const auto& img = *(*page)->image;
    EXPECT_TRUE(std::all_of(img.begin(), img.end(), [](auto b) { return b == 0; }));
    EXPECT_FALSE((*page)->dirty);
}

TEST_F(PagerTest, ADamagedFilePageFailsItsChecksumButItsLogImageIsServed) {
    {
        auto p = create_clean();
        for (int i = 0; i < 3; ++i) write_tag(*p, allocate(*p), 40 + i);
        ASSERT_TRUE(p->checkpoint());
    }
    ASSERT_EQ(fs::file_size(path), 5 * 4096u);
    auto before = slurp(path);
    spit_at(path, 3 * 4096 + 17, before[3 * 4096 + 17] ^ 0x20);
    auto damaged = slurp(path);
    std::span<const std::uint8_t, PAGE_SIZE> page3(damaged.data() + 3 * 4096, PAGE_SIZE);

    auto p = reopen();
    auto r = p->get_page(3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::storage(fmt::format("page checksum mismatch (stored 0x{:08x}, computed 0x{:08x})",
                                                    le64(page3.data() + 4092) & 0xffffffffu, page_checksum(page3))));
    EXPECT_FALSE(p->is_cached(3));
    EXPECT_EQ(tag_of(*p, 2), 40u);

    // The same page committed to the log with a trailer that means nothing is read as is.
    auto q = reopen();
    q->set_page_count(5);
    auto fresh = std::make_unique<PageImage>();
    stamp(*fresh, 3, 77);
    (*fresh)[4093] = 0x5A;
    ASSERT_TRUE(q->cache_insert(3, std::move(fresh), true));
    ASSERT_TRUE(q->commit());
    q.reset();
    auto c = open_committed(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(tag_of(**c, 3), 77u);
}

TEST_F(PagerTest, APageCutShortByTheEndOfTheFileFailsToRead) {
    {
        auto p = create_clean();
        for (int i = 0; i < 3; ++i) write_tag(*p, allocate(*p), 40 + i);
    }
    fs::resize_file(path, 3 * 4096 + 100);
    auto p = reopen();
    auto r = p->get_page(3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::storage("page 3 read failed: Storage error: read failed: failed to fill whole buffer"));
    EXPECT_EQ(tag_of(*p, 2), 40u);
    auto beyond = p->get_page(4);
    ASSERT_TRUE(beyond.has_value());
    EXPECT_EQ((*beyond)->image->at(0), 0);
}

TEST_F(PagerTest, ADamagedHeaderPageIsCaughtWhenPage0IsRead) {
    create_clean().reset();
    spit_at(path, 10, 0x7F);  // the page count
    auto p = reopen();
    auto r = p->get_page(0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("page checksum mismatch")) << r.error().message;
}

// ---------------------------------------------------------------------------
// Allocation and the free list

TEST_F(PagerTest, AllocationTakesTheFreeListHeadFirst) {
    auto p = create_clean();
    for (int i = 0; i < 8; ++i) allocate(*p);  // pages 2..9
    auto page = p->get_page(7);
    ASSERT_TRUE(page);
    // Only the checksum trailer may hold anything besides the link.
    std::fill((*page)->image->begin() + 4092, (*page)->image->end(), 0xEE);
    put_le64((*page)->image->data(), 9);
    p->set_free_list_head(7);
    ASSERT_TRUE(p->commit());

    EXPECT_EQ(allocate(*p), 7u);
    EXPECT_EQ(p->free_list_head(), 9u);
    EXPECT_TRUE(p->header_dirty());
    page = p->get_page(7);
    ASSERT_TRUE(page);
    EXPECT_TRUE((*page)->dirty);
    EXPECT_TRUE(std::all_of((*page)->image->begin(), (*page)->image->end(), [](auto b) { return b == 0; }));

    // An empty list appends.
    put_le64((*p->get_page(9))->image->data(), 0);
    EXPECT_EQ(allocate(*p), 9u);
    EXPECT_EQ(p->free_list_head(), 0u);
    EXPECT_EQ(allocate(*p), 10u);
    EXPECT_EQ(p->page_count(), 11u);
}

TEST_F(PagerTest, AFreePageThatNamesItselfIsRefused) {
    auto p = create_clean();
    auto n = allocate(*p);
    put_le64((*p->get_page(n))->image->data(), n);
    p->set_free_list_head(n);
    auto r = p->allocate_page();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::storage(fmt::format("free list page {} links to itself", n)));
    EXPECT_EQ(p->free_list_head(), n);
}

// Each case links pages 2..5 (all allocated, 2 holding data) into a damaged list. The list
// hands out the pages it may, then refuses with a Storage error, changing nothing.
TEST_F(PagerTest, DamagedFreeListsAreRefusedBeforeAPageIsHandedOutTwiceOrOverwritten) {
    struct Case {
        const char* name;
        std::uint64_t head;
        std::map<std::uint64_t, std::uint64_t> links;  // free page -> next
        std::vector<std::uint64_t> handed_out;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cycle of two", 3, {{3, 4}, {4, 3}}, {3, 4}, "free list page 3 was already taken from the free list (the list has a cycle)"},
        {"cycle of three", 3, {{3, 4}, {4, 5}, {5, 3}}, {3, 4, 5}, "free list page 3 was already taken from the free list (the list has a cycle)"},
        {"head on a live page", 2, {}, {}, "free list page 2 is not a free page"},
        {"link to a live page", 3, {{3, 2}}, {3}, "free list page 2 is not a free page"},
        {"head on the catalog root", 1, {}, {}, "free list page 1 is the catalog root"},
        {"link to the catalog root", 3, {{3, 1}}, {}, "free list page 3 links to the catalog root"},
        {"link beyond the page count", 3, {{3, 6}}, {}, "free list page 3 links to page 6, beyond the page count 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto p = create_clean();
        for (int i = 0; i < 4; ++i) allocate(*p);  // pages 2..5
        write_tag(*p, 2, 77);
        for (const auto& [page, next] : c.links) put_le64((*p->get_page(page))->image->data(), next);
        p->set_free_list_head(c.head);
        ASSERT_TRUE(p->commit());
        for (std::uint64_t want : c.handed_out) EXPECT_EQ(allocate(*p), want);
        const std::uint64_t head = p->free_list_head();
        auto r = p->allocate_page();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::storage(c.error));
        EXPECT_EQ(p->free_list_head(), head);
        EXPECT_EQ(p->page_count(), 6u);
        EXPECT_EQ(tag_of(*p, 2), 77u);
    }
}

TEST_F(PagerTest, APageFreedAgainMayBeTakenAgain) {
    auto p = create_clean();
    const std::uint64_t n = allocate(*p);
    for (int round = 0; round < 3; ++round) {
        put_le64((*p->get_page(n))->image->data(), 0);
        p->set_free_list_head(n);
        EXPECT_EQ(allocate(*p), n);
    }
}

TEST_F(PagerTest, RefusedCommitsKeepTheLastCommitOnDisk) {
    auto p = create_clean();
    write_tag(*p, allocate(*p), 5);
    ASSERT_TRUE(p->commit());
    write_tag(*p, 2, 6);
    p->refuse_commits(Error::storage("undo failed"));
    EXPECT_EQ(p->commit().error(), Error::storage("undo failed"));
    EXPECT_FALSE(p->checkpoint_on_drop());
    p.reset();
    auto q = open_committed(path, vfs);
    ASSERT_TRUE(q);
    EXPECT_EQ(tag_of(**q, 2), 5u);
}

TEST_F(PagerTest, PageCountsPastTheLimitNeverReachTheFile) {
    auto p = create_clean();
    write_tag(*p, 1, 3);
    p->set_page_count(MAX_PAGE_COUNT + 1);
    auto far = p->get_page(MAX_PAGE_COUNT);
    ASSERT_FALSE(far.has_value());
    EXPECT_TRUE(far.error().message.starts_with(fmt::format("page {} is beyond", MAX_PAGE_COUNT)));
    EXPECT_FALSE(p->allocate_page().has_value());

    auto r = p->checkpoint();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, fmt::format("invalid page count {} (limit {})", MAX_PAGE_COUNT + 1, MAX_PAGE_COUNT));
    EXPECT_EQ(fs::file_size(path), 2 * 4096u);
    EXPECT_TRUE(fs::exists(wal));

    // A count of zero would cut away the header page itself.
    p->set_page_count(0);
    EXPECT_FALSE(p->checkpoint().has_value());
    EXPECT_EQ(fs::file_size(path), 2 * 4096u);
}

// The page count never shrinks, so one below what is committed or stored is damaged: the
// checkpoint refuses it instead of cutting those pages away.
TEST_F(PagerTest, APageCountBelowTheStoredPagesIsRefused) {
    auto p = create_clean();
    for (int i = 0; i < 6; ++i) write_tag(*p, allocate(*p), 30 + i);  // pages 2..7
    ASSERT_TRUE(p->checkpoint());
    write_tag(*p, 6, 50);
    ASSERT_TRUE(p->commit());

    p->set_page_count(7);  // page 6 stays in range; page 7 is in the file
    auto r = p->checkpoint();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::storage("page count 7 is below the 32768 bytes of the page file"));
    p->set_page_count(4);  // page 6 is in the log
    r = p->checkpoint();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::storage("committed page 6 lies beyond the page count 4"));
    EXPECT_EQ(fs::file_size(path), 8 * 4096u);
    EXPECT_TRUE(fs::exists(wal));

    p->set_page_count(8);
    ASSERT_TRUE(p->checkpoint());
    EXPECT_EQ(fs::file_size(path), 8 * 4096u);
    p.reset();
    auto q = reopen();
    EXPECT_EQ(tag_of(*q, 7), 35u);
    EXPECT_EQ(tag_of(*q, 6), 50u);
}

// ---------------------------------------------------------------------------
// The cache

TEST_F(PagerTest, TheLeastRecentlyUsedPageIsEvictedAndADirtyOneGoesToTheLog) {
    auto p = create_clean();
    p->set_page_count(2 + CACHE_CAPACITY + 1);
    ASSERT_TRUE(p->commit());
    const std::uint64_t log_before = fs::file_size(wal);

    const std::uint64_t first = 2;
    write_tag(*p, first, 99);
    for (std::uint64_t n = first + 1; n < first + CACHE_CAPACITY; ++n) ASSERT_TRUE(p->get_page(n));
    // Pages 0 and 1 went first; now `first` is the oldest.
    EXPECT_TRUE(p->is_cached(first));
    ASSERT_TRUE(p->get_page(first + CACHE_CAPACITY));
    EXPECT_FALSE(p->is_cached(first));
    EXPECT_EQ(p->cached_pages(), CACHE_CAPACITY);
    EXPECT_EQ(p->wal_size(), log_before + WAL_FRAME_SIZE);
    EXPECT_EQ(fs::file_size(wal), log_before) << "the frame is held until more follow";
    ASSERT_TRUE(p->wal_pending().contains(first));
    EXPECT_EQ(p->wal_pending().at(first), log_before + WAL_FRAME_HEADER_SIZE);
    EXPECT_FALSE(p->wal_index().contains(first));

    EXPECT_EQ(tag_of(*p, first), 99u);  // read back from the pending frame
    auto page = p->get_page(first);
    EXPECT_FALSE((*page)->dirty);
    EXPECT_EQ(p->wal_size(), log_before + WAL_FRAME_SIZE) << "a clean victim costs nothing";
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(fs::file_size(wal), log_before + 2 * WAL_FRAME_SIZE);
}

// Frames of evicted pages reach the log WAL_SPILL_FRAMES at a time, and the commit writes the
// rest before its own. Each page must read back as evicted whether its frame is held or
// written, and the log must hold every frame in eviction order, each as a frame written alone
// would be: the page number, flag 0, the digest and the image.
TEST_F(PagerTest, HeldEvictionFramesReadBackAndReachTheLogInEvictionOrder) {
    auto p = create_clean();
    constexpr std::uint64_t DIRTY = 2 * WAL_SPILL_FRAMES + 7;
    p->set_page_count(2 + DIRTY + CACHE_CAPACITY);
    ASSERT_TRUE(p->commit());
    const std::uint64_t start = p->wal_size();
    for (std::uint64_t n = 2; n < 2 + DIRTY; ++n) write_tag(*p, n, 500 + n);
    std::uint64_t next = 2 + DIRTY;
    while (p->is_cached(2 + DIRTY - 1)) ASSERT_TRUE(p->get_page(next++));
    EXPECT_EQ(p->wal_size(), start + DIRTY * WAL_FRAME_SIZE);
    EXPECT_EQ(fs::file_size(wal), start + (DIRTY / WAL_SPILL_FRAMES) * WAL_SPILL_FRAMES * WAL_FRAME_SIZE);
    // Read back in reverse, so later reads evict pages read back before them: clean victims.
    for (std::uint64_t n = 2 + DIRTY; n-- > 2;) EXPECT_EQ(tag_of(*p, n), 500 + n) << n;
    write_tag(*p, 3, 7);  // dirty again: its later frame comes from the commit
    ASSERT_TRUE(p->commit());

    const auto log = slurp(wal);
    ASSERT_EQ(log.size(), p->wal_size());
    std::vector<std::uint64_t> order;
    for (std::uint64_t at = start; at < log.size(); at += WAL_FRAME_SIZE) {
        const std::uint64_t n = le64(log.data() + at);
        const std::uint8_t flag = log[at + 8];
        order.push_back(n);
        std::span<const std::uint8_t, PAGE_SIZE> image(log.data() + at + WAL_FRAME_HEADER_SIZE, PAGE_SIZE);
        auto digest = wal_frame_digest(n, flag, image);
        ASSERT_TRUE(digest);
        EXPECT_TRUE(std::equal(digest->begin(), digest->end(), log.begin() + static_cast<std::ptrdiff_t>(at) + 9))
            << "frame of page " << n;
        EXPECT_EQ(flag, n == 0 ? 1 : 0);
        if (n != 0) {
            EXPECT_EQ(le64(image.data()), n == 3 && at + 2 * WAL_FRAME_SIZE == log.size() ? 7u : 500 + n);
        }
    }
    std::vector<std::uint64_t> expect;
    for (std::uint64_t n = 2; n < 2 + DIRTY; ++n) expect.push_back(n);
    expect.push_back(3);
    expect.push_back(0);
    EXPECT_EQ(order, expect);
    p.reset();
    auto c = open_committed(path);
    ASSERT_TRUE(c);
    for (std::uint64_t n = 2; n < 2 + DIRTY; ++n) EXPECT_EQ(tag_of(**c, n), n == 3 ? 7u : 500 + n) << n;
}

// Loads that walk the page file in page order read the next pages with the one they need, in
// one call. A page read ahead must only be taken while the page file is where its image lies:
// not once its newer image is in the log, nor after a checkpoint has rewritten it.
TEST_F(PagerTest, PagesReadAheadAreTakenOnlyWhileThePageFileHoldsTheirImage) {
    constexpr std::uint64_t PAGES = CACHE_CAPACITY + 64;
    {
        auto p = create_clean();
        for (std::uint64_t i = 0; i < PAGES; ++i) write_tag(*p, allocate(*p), 1000 + i);  // pages 2..
        ASSERT_TRUE(p->checkpoint());
    }
    auto p = reopen();
    p->set_checkpoint_on_drop(true);
    const std::uint64_t reads = vfs->count(Op::Read);
    for (std::uint64_t n = 2; n < 2 + 40; ++n) ASSERT_EQ(tag_of(*p, n), 998 + n);
    EXPECT_LT(vfs->count(Op::Read) - reads, 40u / 4) << "pages in page order were read one call each";

    // Every other page in reverse order, so nothing is read ahead, until `n` leaves the cache.
    const auto evict = [&](std::uint64_t n) {
        for (std::uint64_t m = 2 + PAGES - 1; p->is_cached(n); --m) {
            ASSERT_GT(m, 2 + 60u);
            if (m != n) {
                ASSERT_TRUE(p->get_page(m));
            }
        }
    };
    ASSERT_EQ(tag_of(*p, 49), 1047u);
    ASSERT_EQ(tag_of(*p, 50), 1048u);  // 50.. read ahead
    write_tag(*p, 54, 99);
    write_tag(*p, 56, 77);
    evict(54);
    ASSERT_TRUE(p->wal_pending().contains(54));
    EXPECT_EQ(tag_of(*p, 54), 99u) << "taken from the page file while the log held it";
    EXPECT_EQ(tag_of(*p, 55), 1053u);
    ASSERT_TRUE(p->checkpoint());
    evict(56);
    EXPECT_EQ(tag_of(*p, 56), 77u) << "taken as read before the checkpoint rewrote it";
    EXPECT_EQ(tag_of(*p, 57), 1055u);

    // Loads a few pages apart, as changes applied in key order meet a tree's leaves, read ahead
    // too, and each is given the page asked for.
    p.reset();
    p = reopen();
    std::uint64_t first = 100;
    for (const std::uint64_t step : {2, 3, 4}) {
        SCOPED_TRACE(step);
        const std::uint64_t before = vfs->count(Op::Read);
        const std::uint64_t loads = 12;
        for (std::uint64_t k = 0; k < loads; ++k) ASSERT_EQ(tag_of(*p, first + k * step), 998 + first + k * step);
        EXPECT_LE(vfs->count(Op::Read) - before, loads / 2 + 1) << "pages a few apart were read one call each";
        first += loads * step + 8;
    }
    ASSERT_LT(first, 2 + PAGES);
}

TEST_F(PagerTest, TouchingAPageAgainKeepsItCached) {
    auto p = create_clean();
    p->set_page_count(2 + CACHE_CAPACITY + 2);
    ASSERT_EQ(p->cached_pages(), 1u);  // page 1, the oldest
    const std::uint64_t a = 2;
    ASSERT_TRUE(p->get_page(a));
    std::uint64_t n = a + 1;
    while (p->cached_pages() < CACHE_CAPACITY) ASSERT_TRUE(p->get_page(n++));
    ASSERT_TRUE(p->get_page(a));      // a hit: `a` becomes the newest
    ASSERT_TRUE(p->get_page(n++));    // evicts page 1
    EXPECT_FALSE(p->is_cached(1));
    ASSERT_TRUE(p->get_page(n++));    // evicts a + 1, not the earlier inserted `a`
    EXPECT_TRUE(p->is_cached(a));
    EXPECT_FALSE(p->is_cached(a + 1));
    EXPECT_EQ(p->cached_pages(), CACHE_CAPACITY);
}

// Many live pages under steady eviction: every image must read back as last written
// (ASan catches any use of an image after its eviction).
TEST_F(PagerTest, ImagesSurviveEvictionPressure) {
    auto p = create_clean();
    const std::uint64_t pages = CACHE_CAPACITY + 600;
    for (std::uint64_t i = 0; i < pages; ++i) write_tag(*p, allocate(*p), 1000 + i);
    std::mt19937_64 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::uint64_t n = 2 + rng() % pages;
        write_tag(*p, n, 5000 + round);
        if (round % 1000 == 999) {
            ASSERT_TRUE(p->commit());
        }
    }
    std::vector<std::uint64_t> expect(pages + 2);
    for (std::uint64_t i = 0; i < pages; ++i) expect[2 + i] = 1000 + i;
    rng.seed(7);
    for (int round = 0; round < 3000; ++round) expect[2 + rng() % pages] = 5000 + round;
    for (std::uint64_t n = 2; n < pages + 2; ++n) ASSERT_EQ(tag_of(*p, n), expect[n]) << n;
    ASSERT_TRUE(p->checkpoint());
    p.reset();
    auto q = reopen();
    for (std::uint64_t n = 2; n < pages + 2; ++n) ASSERT_EQ(tag_of(*q, n), expect[n]) << n;
}

// Page numbers spread over a wide range land all over the cache's lookup table, so entries
// leave from the middle of crowded stretches; none may be lost or found twice on the way.
TEST_F(PagerTest, ScatteredPagesKeepTheirImagesThroughChurn) {
    auto p = create_clean();
    p->set_checkpoint_on_drop(false);  // nothing here is meant for the page file
    p->set_page_count(std::uint64_t{1} << 32);
    std::mt19937_64 rng(99);
    std::vector<std::uint64_t> pages;
    std::set<std::uint64_t> seen{0, 1};
    while (pages.size() < CACHE_CAPACITY + 900) {
        std::uint64_t n = 2 + rng() % ((std::uint64_t{1} << 32) - 2);
        if (seen.insert(n).second) pages.push_back(n);
    }
    std::map<std::uint64_t, std::uint64_t> expect;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        write_tag(*p, pages[i], i + 1);
        expect[pages[i]] = i + 1;
    }
    for (std::uint64_t round = 0; round < 8000; ++round) {
        std::uint64_t n = pages[rng() % pages.size()];
        if (round % 2 == 0) {
            write_tag(*p, n, 100000 + round);
            expect[n] = 100000 + round;
        } else {
            ASSERT_EQ(tag_of(*p, n), expect[n]) << n;
        }
    }
    std::size_t cached = 0;
    for (std::uint64_t n : seen) cached += p->is_cached(n) ? 1 : 0;
    EXPECT_EQ(p->cached_pages(), CACHE_CAPACITY);
    EXPECT_EQ(cached, CACHE_CAPACITY);
    for (const auto& [n, tag] : expect) ASSERT_EQ(tag_of(*p, n), tag) << n;
}

// Image buffers go back to a pool when their page leaves the cache (evicted or dropped by a
// discard) and are handed out again: a page read or allocated into a recycled buffer must show
// its own bytes, never those of the page the buffer held before.
TEST_F(PagerTest, ARecycledImageNeverShowsThePageItHeldBefore) {
    auto p = create_clean();
    std::vector<std::uint64_t> kept;
    for (std::uint64_t i = 0; i < 8; ++i) {
        kept.push_back(allocate(*p));
        write_tag(*p, kept.back(), 70 + i);
    }
    ASSERT_TRUE(p->commit());
    for (std::uint64_t n : kept) write_tag(*p, n, 900);
    // Enough new pages to push everything through the log and reuse the evicted buffers.
    for (std::uint64_t i = 0; i < CACHE_CAPACITY + 50; ++i) write_tag(*p, allocate(*p), 5000 + i);
    ASSERT_TRUE(p->discard_uncommitted());
    for (std::uint64_t i = 0; i < kept.size(); ++i) EXPECT_EQ(tag_of(*p, kept[i]), 70 + i);
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t n = allocate(*p);
        auto page = p->get_page(n);
        ASSERT_TRUE(page.has_value());
        const PageImage& img = *(*page)->image;
        ASSERT_TRUE(std::all_of(img.begin(), img.end(), [](auto b) { return b == 0; })) << "page " << n;
    }
}

// The image buffers of a pager filling its cache come in larger blocks, but the library lives
// in a host's process: none of them, nor any other mapping, may be advised to take huge pages,
// which under the host's defragmentation policy can stall its threads in a fault.
TEST_F(PagerTest, FillingTheCacheAsksNoMappingForHugePages) {
    auto p = create_clean();
    std::vector<std::uint64_t> pages;
    for (std::uint64_t i = 0; i < 1200; ++i) {
        pages.push_back(allocate(*p));
        write_tag(*p, pages.back(), 300 + i);
    }
    std::ifstream smaps("/proc/self/smaps");
    if (!smaps) GTEST_SKIP() << "no /proc/self/smaps to read mappings' advice from";
    std::string line, mapping;
    std::size_t flag_lines = 0;
    while (std::getline(smaps, line)) {
        if (line.starts_with("VmFlags:")) {
            ++flag_lines;
            EXPECT_EQ((line + " ").find(" hg "), std::string::npos) << mapping;
        } else if (const auto gap = line.find(' '); gap != std::string::npos && gap > 0 && line[gap - 1] != ':') {
            mapping = line;  // a mapping's first line: its range, then the fields that describe it
        }
    }
    EXPECT_GT(flag_lines, 0u);
    for (std::uint64_t i = 0; i < pages.size(); i += 97) EXPECT_EQ(tag_of(*p, pages[i]), 300 + i);
}

TEST_F(PagerTest, CacheInsertReplacesACachedImage) {
    auto p = create_clean();
    auto img = std::make_unique<PageImage>();
    stamp(*img, 1, 8);
    ASSERT_TRUE(p->cache_insert(1, std::move(img), true));
    EXPECT_EQ(tag_of(*p, 1), 8u);
    EXPECT_EQ(p->cached_pages(), 1u);
    ASSERT_TRUE(p->commit());
    EXPECT_TRUE(p->wal_index().contains(1));
}

// Which images a full cache keeps, told by the page-file reads a pattern of uses costs. Pages
// are used in descending order within each run, so no load reads ahead and every load the
// cache cannot serve is one read. Each case says what a cache of the least recently used
// pages would read at the probe.
TEST_F(PagerTest, PagesUsedAgainStayThroughScansAndCyclesLongerThanTheCache) {
    struct Run {
        std::uint64_t first, count, times;
    };
    constexpr std::uint64_t HOT = 2, HOT_PAGES = 1024, COLD = HOT + HOT_PAGES;
    const Run hot{HOT, HOT_PAGES, 1};
    const auto cold = [](std::uint64_t k, std::uint64_t pages) { return Run{COLD + k * 8192, pages, 1}; };
    struct Case {
        const char* name;
        std::vector<Run> before;
        Run probe;
        std::uint64_t lru_reads;  // what a plain recency order reads at the probe
        std::uint64_t max_reads;
    };
    const Case cases[] = {
        {"a hot set used again, then a scan of twice the cache",
         {hot, cold(0, CACHE_CAPACITY), hot, cold(1, 2 * CACHE_CAPACITY)}, hot, HOT_PAGES, 0},
        {"a hot set used between runs of new pages as long as the cache",
         {hot, cold(0, CACHE_CAPACITY), hot, cold(1, CACHE_CAPACITY), hot, cold(2, CACHE_CAPACITY)}, hot, HOT_PAGES,
         0},
        {"a cycle a quarter longer than the cache", {Run{COLD, CACHE_CAPACITY * 5 / 4, 4}},
         Run{COLD, CACHE_CAPACITY * 5 / 4, 1}, CACHE_CAPACITY * 5 / 4, CACHE_CAPACITY * 5 / 8},
        {"a working set as large as the cache", {Run{COLD, CACHE_CAPACITY, 1}}, Run{COLD, CACHE_CAPACITY, 1}, 0, 0},
    };
    constexpr std::uint64_t PAGES = COLD + 3 * 8192;
    {
        // A page file of zero pages without checksums: every load of one is a read.
        auto p = create_clean();
        ASSERT_TRUE(p->checkpoint());
    }
    fs::resize_file(path, PAGES * PAGE_SIZE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = vfs->open(path);
        ASSERT_TRUE(file);
        HeaderPage h;
        h.page_count = PAGES;
        auto p = std::make_unique<Pager>(vfs, path, std::move(*file), h, false);
        const auto use = [&](const Run& r) {
            for (std::uint64_t t = 0; t < r.times; ++t) {
                for (std::uint64_t n = r.first + r.count; n-- > r.first;) {
                    ASSERT_TRUE(p->get_page(n));
                    ASSERT_LE(p->cached_pages(), CACHE_CAPACITY);
                }
            }
        };
        for (const Run& r : c.before) use(r);
        const std::uint64_t before = vfs->count(Op::Read);
        use(c.probe);
        const std::uint64_t reads = vfs->count(Op::Read) - before;
        EXPECT_LE(reads, c.max_reads) << "a plain recency order reads " << c.lru_reads;
    }
}

// The images a cache keeps are chosen by use, but the dirty pages it gives to the log must be
// those a cache of the least recently used pages would give, in the same order, or the log's
// bytes would change with the policy. A model of that cache replays random reads, writes,
// commits and discards over a hot set and a larger cold range; after every step the pages
// pending in the log are the model's, each page reads back as last written or committed, and
// the log holds the model's frames in its order.
TEST_F(PagerTest, DirtyPagesReachTheLogAsALeastRecentlyUsedCacheWouldSendThem) {
    struct Model {
        std::list<std::uint64_t> order;  // oldest first
        std::map<std::uint64_t, std::pair<std::list<std::uint64_t>::iterator, bool>> at;  // page -> (place, dirty)
        std::set<std::uint64_t> touched, pending;
        std::vector<std::uint64_t> frames;  // page frames since the log was last removed
        void use(std::uint64_t n, bool write) {
            touched.insert(n);
            if (auto it = at.find(n); it != at.end()) {
                order.splice(order.end(), order, it->second.first);
                it->second.second = it->second.second || write;
                return;
            }
            if (order.size() == CACHE_CAPACITY) {
                const std::uint64_t victim = order.front();
                if (at[victim].second) {
                    frames.push_back(victim);
                    pending.insert(victim);
                }
                order.pop_front();
                at.erase(victim);
            }
            order.push_back(n);
            at[n] = {std::prev(order.end()), write};
        }
        void commit() {
            std::vector<std::uint64_t> dirty;
            for (auto& [n, e] : at) {
                if (e.second) dirty.push_back(n);
                e.second = false;
            }
            if (dirty.empty() && pending.empty()) return;
            frames.insert(frames.end(), dirty.begin(), dirty.end());
            frames.push_back(0);
            pending.clear();
            touched.clear();
        }
        void discard() {
            for (std::uint64_t n : touched) {
                if (auto it = at.find(n); it != at.end()) {
                    order.erase(it->second.first);
                    at.erase(it);
                }
            }
            touched.clear();
            pending.clear();
            while (!frames.empty() && frames.back() != 0) frames.pop_back();
        }
    };
    constexpr std::uint64_t HOT = 600, PAGES = 2 + HOT + 6000;
    {
        auto p = create_clean();
        for (std::uint64_t n = 2; n < PAGES; ++n) write_tag(*p, allocate(*p), n);
        ASSERT_TRUE(p->checkpoint());
    }
    auto p = reopen();
    p->set_checkpoint_on_drop(true);
    Model model;
    std::map<std::uint64_t, std::uint64_t> now, committed;
    for (std::uint64_t n = 2; n < PAGES; ++n) now[n] = committed[n] = n;
    // The log file holds the model's frames, but for the last few an eviction holds back and
    // for frames a discard left beyond them.
    const auto check_log = [&] {
        if (!p->wal_open()) return;
        const auto log = slurp(wal);
        std::vector<std::uint64_t> frames;
        for (std::uint64_t at = WAL_HEADER_SIZE; at + WAL_FRAME_SIZE <= log.size(); at += WAL_FRAME_SIZE)
            frames.push_back(le64(log.data() + at));
        ASSERT_GE(frames.size() + WAL_SPILL_FRAMES, model.frames.size());
        frames.resize(std::min(frames.size(), model.frames.size()));
        ASSERT_TRUE(std::equal(frames.begin(), frames.end(), model.frames.begin()));
    };
    std::mt19937_64 rng(45);
    std::uint64_t evictions = 0;
    // Commits, and discards more so, are rare enough for dirty pages to grow old on the
    // recency list.
    for (std::uint64_t step = 0; step < 60000; ++step) {
        const std::uint64_t n = rng() % 2 == 0 ? 2 + rng() % HOT : 2 + HOT + rng() % (PAGES - 2 - HOT);
        const std::uint64_t what = rng() % 100000;
        const std::size_t pending_before = model.pending.size();
        if (what < 25000) {
            write_tag(*p, n, 100000 + step);
            now[n] = 100000 + step;
            model.use(n, true);
        } else if (what < 99993) {
            ASSERT_EQ(tag_of(*p, n), now[n]) << "page " << n << " at step " << step;
            model.use(n, false);
        } else if (what < 99998) {
            ASSERT_NO_FATAL_FAILURE(check_log());
            ASSERT_TRUE(p->commit());
            model.commit();
            if (!p->wal_open()) model.frames.clear();  // checkpointed
            committed = now;
        } else {
            ASSERT_NO_FATAL_FAILURE(check_log());
            ASSERT_TRUE(p->discard_uncommitted());
            model.discard();
            now = committed;
        }
        evictions += model.pending.size() > pending_before ? 1 : 0;
        std::set<std::uint64_t> pending;
        for (const auto& [m, off] : p->wal_pending()) pending.insert(m);
        ASSERT_EQ(pending, model.pending) << "at step " << step;
        ASSERT_LE(p->cached_pages(), CACHE_CAPACITY);
    }
    ASSERT_GT(evictions, 1000u) << "too few dirty pages left the cache to tell anything";
    ASSERT_NO_FATAL_FAILURE(check_log());
    ASSERT_TRUE(p->commit());
    p.reset();
    auto c = open_committed(path);
    ASSERT_TRUE(c);
    for (std::uint64_t n = 2; n < PAGES; n += 7) ASSERT_EQ(tag_of(**c, n), now[n]) << n;
}

// After a checkpoint grows the file, pages read back from it rather than as zeros.
TEST_F(PagerTest, TheKnownFileLengthFollowsCheckpoints) {
    auto p = create_clean();
    ASSERT_TRUE(p->get_page(1));  // the file's length is now known: 2 pages
    for (int i = 0; i < 20; ++i) write_tag(*p, allocate(*p), 300 + i);
    ASSERT_TRUE(p->checkpoint());
    // Push every page out of the cache.
    p->set_page_count(p->page_count() + CACHE_CAPACITY);
    for (std::uint64_t n = 22; n < 22 + CACHE_CAPACITY; ++n) ASSERT_TRUE(p->get_page(n));
    ASSERT_FALSE(p->is_cached(5));
    EXPECT_EQ(tag_of(*p, 5), 303u);
}

// ---------------------------------------------------------------------------
// Commit

TEST_F(PagerTest, ACommitWithNothingToWriteCreatesNoLog) {
    auto p = create_clean();
    ASSERT_TRUE(p->get_page(1));
    ASSERT_TRUE(p->commit());
    EXPECT_FALSE(fs::exists(wal));
    EXPECT_FALSE(p->wal_open());
}

TEST_F(PagerTest, ACommitWithOnlyPendingFramesStillWritesACommitFrame) {
    auto p = create_clean();
    p->set_page_count(2 + CACHE_CAPACITY + 1);
    ASSERT_TRUE(p->commit());
    write_tag(*p, 2, 61);
    for (std::uint64_t n = 3; n < 3 + CACHE_CAPACITY; ++n) ASSERT_TRUE(p->get_page(n));
    ASSERT_TRUE(p->wal_pending().contains(2));
    EXPECT_EQ(tag_of(*p, 2), 61u);  // re-read clean from its pending frame
    EXPECT_FALSE(p->header_dirty());
    const auto size = p->wal_size();
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(p->wal_size(), size + WAL_FRAME_SIZE);
    EXPECT_TRUE(p->wal_pending().empty());
    EXPECT_TRUE(p->wal_index().contains(2));
    auto c = open_committed(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(tag_of(**c, 2), 61u);
}

TEST_F(PagerTest, FramesGoInEvictionThenPageOrderAndTheLaterFrameWins) {
    auto p = create_clean();
    p->set_page_count(2 + CACHE_CAPACITY + 10);
    ASSERT_TRUE(p->commit());
    expect_published(*p);
    const auto start = p->wal_size();
    write_tag(*p, 5, 1);
    for (std::uint64_t n = 6; n < 6 + CACHE_CAPACITY; ++n) ASSERT_TRUE(p->get_page(n));
    ASSERT_TRUE(p->wal_pending().contains(5));  // frame at `start`
    write_tag(*p, 5, 2);                         // pending and dirty again
    write_tag(*p, 9, 3);
    write_tag(*p, 7, 4);
    ASSERT_TRUE(p->commit());

    auto log = slurp(wal);
    std::vector<std::pair<std::uint64_t, std::uint8_t>> frames;
    for (std::uint64_t s = start; s + WAL_FRAME_SIZE <= log.size(); s += WAL_FRAME_SIZE)
        frames.emplace_back(le64(log.data() + s), log[s + 8]);
    const std::vector<std::pair<std::uint64_t, std::uint8_t>> expect = {{5, 0}, {5, 0}, {7, 0}, {9, 0}, {0, 1}};
    EXPECT_EQ(frames, expect);
    EXPECT_EQ(p->wal_index().at(5), start + WAL_FRAME_SIZE + WAL_FRAME_HEADER_SIZE);
    EXPECT_EQ(p->wal_index().at(0), start + 4 * WAL_FRAME_SIZE + WAL_FRAME_HEADER_SIZE);
    expect_published(*p);  // built from the last one: the committed frame of page 5 wins there too
    auto c = open_committed(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(tag_of(**c, 5), 2u);
}

TEST_F(PagerTest, TheLogIsCheckpointedOnceItPasses4MiB) {
    auto p = create_clean();
    for (int i = 0; i < 1012; ++i) write_tag(*p, allocate(*p), 7);
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(p->wal_size(), 4190797u);
    EXPECT_EQ(fs::file_size(wal), 4190797u);  // 1013 frames stay

    p->mark_header_dirty();
    ASSERT_TRUE(p->commit());  // 1014 frames: 4194934 bytes, past the threshold
    EXPECT_FALSE(fs::exists(wal));
    EXPECT_FALSE(p->wal_open());
    EXPECT_EQ(p->wal_size(), 0u);
    EXPECT_TRUE(p->wal_index().empty());
    EXPECT_EQ(fs::file_size(path), p->page_count() * 4096);
    EXPECT_EQ(p->page_count(), 1014u);
    p.reset();
    auto q = reopen();
    EXPECT_EQ(tag_of(*q, 1013), 7u);
}

// A checkpoint writes a page the cache still holds as committed from the cache, and the others
// from the log. Whatever mix of the two it meets (pages committed from the cache, evicted and
// committed from pending frames, read back unchanged from the log, committed twice, with and
// without checksums), the page file must come out as a checkpoint that reads every page from
// the log leaves it: the same files recovered by a fresh pager, whose cache holds nothing.
TEST_F(PagerTest, ACheckpointFromTheCacheWritesWhatOneFromTheLogWrites) {
    for (const bool checksums : {true, false}) {
        SCOPED_TRACE(checksums ? "checksums" : "version 1");
        TearDown();
        SetUp();
        std::unique_ptr<Pager> p;
        if (checksums) {
            p = create_clean();
        } else {
            HeaderPage h;
            h.version = 1;
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(h.image().data()), PAGE_SIZE);
            p = reopen();
            p->set_checkpoint_on_drop(true);
        }
        ASSERT_EQ(p->checksums(), checksums);
        const std::uint64_t pages = CACHE_CAPACITY + 300;  // the first ones go to the log evicted
        std::vector<std::uint64_t> numbers;
        for (std::uint64_t i = 0; i < pages; ++i) {
            numbers.push_back(allocate(*p));
            write_tag(*p, numbers.back(), 1000 + i);
        }
        ASSERT_TRUE(p->commit());
        ASSERT_FALSE(p->is_cached(numbers[0]));
        std::mt19937_64 rng(11);
        for (int i = 0; i < 50; ++i) tag_of(*p, numbers[rng() % 300]);  // read back, unchanged
        for (int i = 0; i < 400; ++i) write_tag(*p, numbers[rng() % pages], 5000 + i);
        ASSERT_TRUE(p->commit());
        for (int i = 0; i < 40; ++i) write_tag(*p, numbers[pages - 1 - rng() % 100], 9000 + i);
        ASSERT_TRUE(p->commit());

        const std::string copy = dir + "/copy";
        fs::copy_file(path, copy);
        fs::copy_file(wal, copy + ".pwal");
        auto from_log = open_committed(copy, vfs);
        ASSERT_TRUE(from_log.has_value()) << from_log.error().display();
        ASSERT_EQ((*from_log)->cached_pages(), 0u);
        const std::uint64_t reads_before = vfs->count(Op::Read);
        ASSERT_TRUE((*from_log)->checkpoint());
        const std::uint64_t reads_from_log = vfs->count(Op::Read) - reads_before;
        ASSERT_TRUE(p->checkpoint());
        // Else the cache went unused and the two did the same thing.
        EXPECT_LT(vfs->count(Op::Read) - reads_before - reads_from_log, reads_from_log / 2);
        ASSERT_FALSE(fs::exists(wal));
        ASSERT_FALSE(fs::exists(copy + ".pwal"));
        const auto ours = slurp(path), theirs = slurp(copy);
        ASSERT_EQ(ours.size(), theirs.size());
        for (std::size_t at = 0; at < ours.size(); at += PAGE_SIZE)
            ASSERT_TRUE(std::equal(ours.begin() + at, ours.begin() + at + PAGE_SIZE, theirs.begin() + at))
                << "page " << at / PAGE_SIZE;
    }
}

TEST_F(PagerTest, ReadersHoldTheLogUntilTheyLeave) {
    auto p = create_clean();
    p->readers()->fetch_add(1);
    for (int i = 0; i < 1013; ++i) write_tag(*p, allocate(*p), 9);
    ASSERT_TRUE(p->commit());
    EXPECT_GT(p->wal_size(), WAL_CHECKPOINT_THRESHOLD);
    EXPECT_TRUE(fs::exists(wal));
    EXPECT_EQ(p->wal_index().size(), 1014u);
    ASSERT_TRUE(p->checkpoint());
    EXPECT_TRUE(fs::exists(wal));
    EXPECT_EQ(fs::file_size(path), 2 * 4096u);

    p->readers()->fetch_sub(1);
    write_tag(*p, 3, 10);
    ASSERT_TRUE(p->commit());
    EXPECT_FALSE(fs::exists(wal));
    EXPECT_TRUE(p->wal_index().empty());
    EXPECT_EQ(fs::file_size(path), 1015 * 4096u);
}

// The open path hands a recovered log over: reads come from its index, commits append after
// its end, and a checkpoint copies it.
TEST_F(PagerTest, AnAdoptedLogServesReadsAndTakesNewCommits) {
    Pager::PageIndex index;
    std::uint64_t size = 0;
    {
        auto p = create_clean();
        for (int i = 0; i < 4; ++i) write_tag(*p, allocate(*p), 20 + i);  // pages 2..5
        ASSERT_TRUE(p->commit());
        index = p->wal_index();
        size = p->wal_size();
        p->set_checkpoint_on_drop(false);
    }
    auto log = vfs->open(wal);
    ASSERT_TRUE(log);
    auto p = reopen();
    EXPECT_EQ(p->page_count(), 2u);  // the file's header predates the commit
    auto img = read_wal_page(**log, index.at(0));
    ASSERT_TRUE(img);
    p->set_page_count(HeaderPage::parse(*img)->page_count);
    p->adopt_wal(std::move(*log), index, size);
    EXPECT_EQ(tag_of(*p, 4), 22u);

    write_tag(*p, 3, 99);
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(p->wal_size(), size + 2 * WAL_FRAME_SIZE);  // page 3, then the commit frame
    EXPECT_EQ(fs::file_size(wal), p->wal_size());
    ASSERT_TRUE(p->checkpoint());
    EXPECT_FALSE(fs::exists(wal));
    p.reset();
    auto q = reopen();
    EXPECT_EQ(q->page_count(), 6u);
    for (std::uint64_t n = 2; n < 6; ++n) EXPECT_EQ(tag_of(*q, n), n == 3 ? 99u : 18 + n) << n;
}

TEST_F(PagerTest, ACheckpointWithAnEmptyIndexRemovesAStrayLog) {
    auto p = create_clean();
    std::ofstream(wal) << "junk";
    ASSERT_TRUE(p->checkpoint());
    EXPECT_FALSE(fs::exists(wal));
}

// ---------------------------------------------------------------------------
// Viewers of committed states

TEST_F(PagerTest, TheHandedOutIndexIsOneObjectPerCommit) {
    auto p = create_clean();
    auto empty = p->committed_index();
    EXPECT_TRUE(empty->is_empty());
    EXPECT_EQ(p->committed_index(), empty);
    ASSERT_TRUE(p->commit());  // nothing to write: the same state
    EXPECT_EQ(p->committed_index(), empty);
    const std::uint64_t epoch = p->file_epoch();
    write_tag(*p, allocate(*p), 1);
    ASSERT_TRUE(p->commit());
    auto first = p->committed_index();
    EXPECT_NE(first, empty);
    expect_published(*p);
    EXPECT_EQ(p->file_epoch(), epoch);  // commits only append to the log
    ASSERT_TRUE(p->checkpoint());
    EXPECT_NE(p->file_epoch(), epoch);
    EXPECT_TRUE(p->committed_index()->is_empty());
    EXPECT_FALSE(first->is_empty());  // a version handed out never changes
    // Commits nobody asked about in between are caught up, or rebuilt, in one go.
    for (int i = 0; i < 200; ++i) {
        write_tag(*p, 2, 100 + i);
        ASSERT_TRUE(p->commit());
        if (i == 3) expect_published(*p);
    }
    expect_published(*p);
}

// A viewer reads each state as committed, and pays for what a commit moved, not for its cache.
TEST_F(PagerTest, AViewerRereadsOnlyThePagesACommitMoved) {
    auto p = create_clean();
    const std::uint64_t a = allocate(*p), b = allocate(*p), c = allocate(*p);
    write_tag(*p, c, 3);
    ASSERT_TRUE(p->checkpoint());  // c is read from the page file
    write_tag(*p, b, 2);
    ASSERT_TRUE(p->commit());  // b from the first frame of the log
    write_tag(*p, a, 1);
    ASSERT_TRUE(p->commit());
    auto v = viewer(*p);
    const auto first = std::make_tuple(p->committed_index(), p->file_epoch(), p->page_count());
    EXPECT_EQ(tag_of(*v, a), 1u);
    EXPECT_EQ(tag_of(*v, b), 2u);
    EXPECT_EQ(tag_of(*v, c), 3u);

    write_tag(*p, a, 11);
    const std::uint64_t d = allocate(*p);  // a page the first state does not have
    write_tag(*p, d, 4);
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(tag_of(*v, a), 1u);  // still the first state
    EXPECT_EQ(v->get_page(d).error(),
              Error::storage(fmt::format("page {} out of bounds (snapshot page count {})", d, std::get<2>(first))));
    ASSERT_TRUE(v->view_committed(p->committed_index(), p->file_epoch(), p->page_count()));
    const auto reads = vfs->count(Op::Read);
    EXPECT_EQ(tag_of(*v, b), 2u);
    EXPECT_EQ(tag_of(*v, c), 3u);
    EXPECT_EQ(vfs->count(Op::Read), reads);
    EXPECT_EQ(tag_of(*v, a), 11u);
    EXPECT_EQ(vfs->count(Op::Read), reads + 1);
    EXPECT_EQ(tag_of(*v, d), 4u);
    // Back to the first state (a snapshot pinned since): its frame of page a is still there.
    ASSERT_TRUE(std::apply([&](auto&&... f) { return v->view_committed(f...); }, first));
    EXPECT_EQ(tag_of(*v, a), 1u);

    // A checkpoint rewrites pages of the page file in place, and the next log puts other
    // images at the offsets of the last one: c and b are where they were, with new images.
    write_tag(*p, c, 33);
    ASSERT_TRUE(p->checkpoint());
    write_tag(*p, b, 22);
    ASSERT_TRUE(p->commit());
    ASSERT_TRUE(v->view_committed(p->committed_index(), p->file_epoch(), p->page_count()));
    EXPECT_EQ(tag_of(*v, a), 11u);
    EXPECT_EQ(tag_of(*v, b), 22u);
    EXPECT_EQ(tag_of(*v, c), 33u);

    // A viewer never writes: its commit is refused and dropping it leaves the log alone.
    write_tag(*v, a, 99);
    EXPECT_FALSE(v->commit());
    EXPECT_FALSE(v->checkpoint());
    v.reset();
    EXPECT_TRUE(fs::exists(wal));
    EXPECT_EQ(tag_of(*p, a), 11u);
}

// What callers keep against the change count (interior parses, the null rows or key kinds
// of a tree) was learnt from one state: a viewer pointed at another must not pass it off as
// current, even before it reads a page that differs; pointed at the same state again it may.
TEST_F(PagerTest, AViewerPointedAtAnotherStateMovesItsChangeCount) {
    auto p = create_clean();
    const std::uint64_t a = allocate(*p), b = allocate(*p);
    write_tag(*p, a, 1);
    write_tag(*p, b, 1);
    ASSERT_TRUE(p->commit());
    auto v = viewer(*p);
    EXPECT_EQ(tag_of(*v, a), 1u);
    const std::uint64_t seen = v->change_count();
    ASSERT_TRUE(v->view_committed(p->committed_index(), p->file_epoch(), p->page_count()));
    EXPECT_EQ(v->change_count(), seen) << "the same state again dropped what callers keep";
    write_tag(*p, b, 2);
    ASSERT_TRUE(p->commit());
    ASSERT_TRUE(v->view_committed(p->committed_index(), p->file_epoch(), p->page_count()));
    EXPECT_NE(v->change_count(), seen);
    EXPECT_EQ(tag_of(*v, b), 2u);
}

// Viewers sharing their images read a page once between them for each place it lies in, each
// still reads the state it views, the images stay within their budget (beyond one each for a
// viewer that finds it spent while it holds none), and the last viewer to let one go frees it.
TEST_F(PagerTest, ViewersSharingImagesReadEachPageOnceAndKeepTheirOwnState) {
    auto p = create_clean();
    std::vector<std::uint64_t> pages;
    for (int i = 0; i < 20; ++i) {
        pages.push_back(allocate(*p));
        write_tag(*p, pages.back(), 1);
    }
    ASSERT_TRUE(p->checkpoint());
    write_tag(*p, pages[0], 2);
    ASSERT_TRUE(p->commit());  // pages[0] from the log, the rest from the page file
    auto tags_of = [&](Pager& v) {
        std::vector<std::uint64_t> tags;
        for (std::uint64_t n : pages) tags.push_back(tag_of(v, n));
        return tags;
    };
    std::vector<std::uint64_t> first(pages.size(), 1);
    first[0] = 2;

    auto images = std::make_shared<ViewerImages>(CACHE_CAPACITY);
    auto v1 = viewer(*p), v2 = viewer(*p);
    v1->share_images(images);
    v2->share_images(images);
    EXPECT_EQ(tags_of(*v1), first);
    EXPECT_EQ(images->held(), pages.size());
    const std::uint64_t reads = vfs->count(Op::Read);
    EXPECT_EQ(tags_of(*v2), first);
    EXPECT_EQ(vfs->count(Op::Read), reads) << "a page the other viewer holds was read again";
    EXPECT_EQ(images->held(), pages.size());

    // A commit moves pages[1]: the viewer of the new state reads it, the other keeps the old.
    write_tag(*p, pages[1], 3);
    ASSERT_TRUE(p->commit());
    ASSERT_TRUE(v2->view_committed(p->committed_index(), p->file_epoch(), p->page_count()));
    std::vector<std::uint64_t> second = first;
    second[1] = 3;
    EXPECT_EQ(tags_of(*v2), second);
    EXPECT_EQ(tags_of(*v1), first);
    EXPECT_EQ(images->held(), pages.size() + 1);
    v1.reset();
    EXPECT_EQ(images->held(), pages.size()) << "an image only the dropped viewer held is still alive";

    // Two viewers over a budget of 5 images take turns at every page.
    auto small = std::make_shared<ViewerImages>(5);
    auto v3 = viewer(*p);
    v3->share_images(small);
    v2.reset();
    v2 = viewer(*p);
    v2->share_images(small);
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < pages.size(); ++i) {
            Pager& v = (i + round) % 2 == 0 ? *v2 : *v3;
            EXPECT_EQ(tag_of(v, pages[i]), second[i]) << "page " << pages[i];
            EXPECT_LE(small->held(), 5u + 2u);
        }
    }
    v2.reset();
    v3.reset();
    EXPECT_EQ(images->held(), 0u);
    EXPECT_EQ(small->held(), 0u);
}

TEST_F(PagerTest, AViewerReportsDamageInTheStateItReads) {
    auto p = create_clean();
    const std::uint64_t a = allocate(*p);
    write_tag(*p, a, 5);
    ASSERT_TRUE(p->checkpoint());
    spit_at(path, a * PAGE_SIZE + 100, 0xEE);
    auto v = viewer(*p);
    auto damaged = v->get_page(a);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message.rfind("page checksum mismatch", 0), 0u) << damaged.error().display();
    write_tag(*p, a, 6);
    ASSERT_TRUE(p->commit());
    // The log the committed state names is gone: pointing a viewer at it fails.
    fs::remove(wal);
    auto file = vfs->open_read_only(path);
    ASSERT_TRUE(file);
    Pager w(vfs, path, std::move(*file), HeaderPage{}, true);
    auto pointed = w.view_committed(p->committed_index(), p->file_epoch(), p->page_count());
    ASSERT_FALSE(pointed);
    EXPECT_NE(pointed.error().message.find("No such file or directory"), std::string::npos) << pointed.error().display();
}

// ---------------------------------------------------------------------------
// Failures injected through the file layer

// State A: pages 2..11 carry tag 1, page count 12. State B: the same pages carry tag 2, and so
// do pages 200 and 350 of a page count of 400. Files read back must show one or the other.
class FaultTest : public PagerTest {
protected:
    static constexpr std::uint64_t B_PAGES[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 200, 350};

    std::unique_ptr<Pager> state_a(bool log_open) {
        auto p = create_clean();
        for (int i = 0; i < 10; ++i) write_tag(*p, allocate(*p), 1);
        EXPECT_TRUE(log_open ? p->commit() : p->checkpoint());
        EXPECT_EQ(p->wal_open(), log_open);
        return p;
    }
    static void change_to_b(Pager& p) {
        p.set_page_count(400);
        for (auto n : B_PAGES) write_tag(p, n, 2);
    }
    // 1 or 2: which state the files hold. Fails the test on anything else.
    int committed_state() {
        auto c = open_committed(path, real_vfs());
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
        if (!c) return 0;
        Pager& q = **c;
        if (q.page_count() == 12) {
            for (std::uint64_t n = 2; n < 12; ++n) EXPECT_EQ(tag_of(q, n), 1u) << n;
            return 1;
        }
        EXPECT_EQ(q.page_count(), 400u);
        for (auto n : B_PAGES) EXPECT_EQ(tag_of(q, n), 2u) << n;
        return 2;
    }
    // Everything B changed is still waiting to be committed.
    static void expect_uncommitted(Pager& p, const Pager::PageIndex& index, const Pager::PageIndex& pending) {
        EXPECT_TRUE(p.header_dirty());
        for (auto n : B_PAGES) {
            auto page = p.get_page(n);
            ASSERT_TRUE(page);
            EXPECT_TRUE((*page)->dirty) << n;
        }
        EXPECT_EQ(p.wal_index(), index);
        EXPECT_EQ(p.wal_pending(), pending);
    }
};

struct Fault {
    Op op;
    bool cut;  // a torn write rather than a failed one
    const char* name;
};
constexpr Fault FAULTS[] = {
    {Op::Write, false, "write"}, {Op::Write, true, "torn write"}, {Op::Sync, false, "sync"},
    {Op::Truncate, false, "truncate"}, {Op::Read, false, "read"}, {Op::Open, false, "open"},
};

void arm(FaultVfs& vfs, const Fault& f, std::uint64_t k) {
    if (f.cut)
        vfs.cut_write(k, 100);
    else
        vfs.fail(f.op, k);
}

// Fails each file call a commit makes in turn. A failed commit changes nothing in the pager,
// the files show the old or the new state whole, and a retry commits. Taken back instead of
// retried, the pager and the files are at A again, a failed fsync's frames (its commit frame
// included) are gone from the log for good, and B then commits as if nothing had happened.
TEST_F(FaultTest, EveryFailedCommitCanBeRetriedOrDiscarded) {
    for (bool discard : {false, true}) {
        for (bool log_open : {true, false}) {
            for (const Fault& f : FAULTS) {
                for (std::uint64_t k = 1;; ++k) {
                    SCOPED_TRACE(fmt::format("{} #{}, log {}, {}", f.name, k, log_open ? "open" : "closed",
                                             discard ? "discarded" : "retried"));
                    TearDown();
                    SetUp();
                    auto p = state_a(log_open);
                    change_to_b(*p);
                    const auto index = p->wal_index();
                    const auto pending = p->wal_pending();
                    const auto size = p->wal_size();
                    arm(*vfs, f, k);
                    auto r = p->commit();
                    if (vfs->armed(f.op)) {  // the commit made fewer such calls
                        ASSERT_TRUE(r.has_value()) << r.error().display();
                        vfs->clear();
                        break;
                    }
                    ASSERT_FALSE(r.has_value());
                    const std::string& m = r.error().message;
                    EXPECT_TRUE(m.starts_with("WAL header write failed: Storage error: write failed: ") ||
                                m.starts_with("WAL append failed: Storage error: write failed: ") ||
                                m.starts_with("WAL fsync failed: Storage error: fsync failed: ") ||
                                m.starts_with("create failed for '" + wal + "': "))
                        << m;
                    // A log whose header could not be written or synced is not kept.
                    const bool frames_written = p->wal_open();
                    if (m.starts_with("WAL header")) {
                        EXPECT_FALSE(frames_written);
                    }
                    expect_uncommitted(*p, index, pending);
                    EXPECT_TRUE(p->has_uncommitted());
                    committed_state();

                    if (discard) {
                        ASSERT_TRUE(p->discard_uncommitted());
                        EXPECT_FALSE(p->has_uncommitted());
                        EXPECT_EQ(p->page_count(), 12u);
                        for (std::uint64_t n = 2; n < 12; ++n) EXPECT_EQ(tag_of(*p, n), 1u) << n;
                        EXPECT_EQ(committed_state(), 1);
                        change_to_b(*p);
                    }
                    auto retry = p->commit();
                    ASSERT_TRUE(retry.has_value()) << retry.error().display();
                    EXPECT_EQ(committed_state(), 2);
                    if (!discard && m.starts_with("WAL fsync") && frames_written) {
                        // The unsynced frames stay behind the last commit; the retry follows them.
                        EXPECT_EQ(p->wal_size(),
                                  std::max(size, WAL_HEADER_SIZE) + 2 * (std::size(B_PAGES) + 1) * WAL_FRAME_SIZE);
                    }
                }
            }
        }
    }
}

// Pages the cache pushed into the log before the commit are not committed by a later one,
// and pages taken from the free list since the commit are free again, not mistaken for a
// free list that loops.
TEST_F(FaultTest, DiscardForgetsEvictedPagesAndGivesBackFreePages) {
    auto p = state_a(true);
    auto freed = p->get_page(2);
    ASSERT_TRUE(freed);
    (*freed)->image->fill(0);  // a free page: a zero link, then zeros
    (*freed)->dirty = true;
    p->set_free_list_head(2);
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(allocate(*p), 2u);
    for (std::uint64_t i = 0; i < CACHE_CAPACITY + 10; ++i) write_tag(*p, allocate(*p), 9);
    ASSERT_FALSE(p->wal_pending().empty());
    ASSERT_TRUE(p->discard_uncommitted());
    EXPECT_TRUE(p->wal_pending().empty());
    EXPECT_EQ(p->free_list_head(), 2u);
    EXPECT_EQ(p->page_count(), 12u);
    EXPECT_EQ(allocate(*p), 2u);
    write_tag(*p, 3, 7);
    ASSERT_TRUE(p->commit());
    p.reset();
    auto c = open_committed(path, real_vfs());
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->page_count(), 12u);
    EXPECT_EQ(tag_of(**c, 3), 7u);
    EXPECT_EQ(tag_of(**c, 4), 1u);
}

// The same for a checkpoint: a failed copy leaves the log and its index in place, the files
// still read back whole, and the next checkpoint copies from the start.
TEST_F(FaultTest, EveryFailedCheckpointCanBeRetried) {
    for (const Fault& f : FAULTS) {
        for (std::uint64_t k = 1;; ++k) {
            SCOPED_TRACE(fmt::format("{} #{}", f.name, k));
            TearDown();
            SetUp();
            auto p = state_a(true);
            change_to_b(*p);
            arm(*vfs, f, k);
            auto r = p->checkpoint();
            if (vfs->armed(f.op)) {
                ASSERT_TRUE(r.has_value()) << r.error().display();
                vfs->clear();
                break;
            }
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, Error::Kind::Storage);
            if (!p->header_dirty()) {  // the commit went through; the copy failed
                EXPECT_TRUE(p->wal_open());
                EXPECT_TRUE(fs::exists(wal));
                EXPECT_EQ(p->wal_index().size(), std::size(B_PAGES) + 1);
                EXPECT_EQ(committed_state(), 2);
            } else {
                committed_state();
            }
            ASSERT_TRUE(p->checkpoint()) << "retry";
            EXPECT_FALSE(fs::exists(wal));
            EXPECT_EQ(fs::file_size(path), 400 * 4096u);
            p.reset();
            auto q = reopen();
            for (auto n : B_PAGES) EXPECT_EQ(tag_of(*q, n), 2u) << n;
        }
    }
}

// A checkpoint copies a long run of consecutive pages with several writes: failing or tearing
// any of them, the pages already copied and those not yet copied must still read back as
// committed, and the retry copies the whole run.
TEST_F(FaultTest, ACheckpointFailingBetweenTheWritesOfALongRunCanBeRetried) {
    constexpr std::uint64_t RUN = 300;  // pages 2..301, several checkpoint writes
    for (const Fault& f : {FAULTS[0], FAULTS[1]}) {
        for (std::uint64_t k = 1;; ++k) {
            SCOPED_TRACE(fmt::format("{} #{}", f.name, k));
            TearDown();
            SetUp();
            auto p = create_clean();
            for (std::uint64_t i = 0; i < RUN; ++i) write_tag(*p, allocate(*p), 1);
            ASSERT_TRUE(p->checkpoint());
            for (std::uint64_t n = 2; n < 2 + RUN; ++n) write_tag(*p, n, 2);
            ASSERT_TRUE(p->commit());
            arm(*vfs, f, k);
            auto r = p->checkpoint();
            if (vfs->armed(f.op)) {
                ASSERT_TRUE(r.has_value()) << r.error().display();
                vfs->clear();
                ASSERT_GT(k, 3u) << "the run took fewer writes than it should";
                break;
            }
            ASSERT_FALSE(r.has_value());
            {
                auto c = open_committed(path, real_vfs());
                ASSERT_TRUE(c.has_value()) << c.error().display();
                for (std::uint64_t n = 2; n < 2 + RUN; ++n) ASSERT_EQ(tag_of(**c, n), 2u) << n;
            }
            ASSERT_TRUE(p->checkpoint()) << "retry";
            EXPECT_FALSE(fs::exists(wal));
            p.reset();
            auto q = reopen();
            for (std::uint64_t n = 2; n < 2 + RUN; ++n) ASSERT_EQ(tag_of(*q, n), 2u) << n;
        }
    }
}

TEST_F(FaultTest, CheckpointFailuresCarryTheirMessages) {
    struct Case {
        Op op;
        std::uint64_t k;
        std::string message;
    } cases[] = {
        {Op::Read, 1, "WAL read failed: Storage error: read failed: Input/output error (os error 5)"},
        {Op::Write, 2, "page 0 write failed: Storage error: write failed: Input/output error (os error 5)"},
        {Op::Write, 3, "page 2 write failed: Storage error: write failed: Input/output error (os error 5)"},
        {Op::Truncate, 1, "truncate failed: Input/output error (os error 5)"},
        {Op::Sync, 2, "page file fsync failed: Storage error: fsync failed: Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        SetUp();
        auto p = state_a(true);
        change_to_b(*p);
        vfs->fail(c.op, c.k);  // write 1 and sync 1 belong to the commit
        auto r = p->checkpoint();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::storage(c.message));
    }
}

// A commit with nothing to write forgets the pages read since the last commit, so that later
// saves do not walk them again: a page read before it and changed after it, or changed and
// then discarded, must still be committed or taken back.
TEST_F(FaultTest, PagesReadBeforeACommitWithNothingToWriteAreStillCommittedOrDiscardedLater) {
    auto p = state_a(true);
    for (std::uint64_t n = 2; n < 12; ++n) ASSERT_EQ(tag_of(*p, n), 1u);
    ASSERT_TRUE(p->commit());
    EXPECT_FALSE(p->has_uncommitted());
    write_tag(*p, 3, 7);
    EXPECT_TRUE(p->has_uncommitted());
    ASSERT_TRUE(p->commit());
    write_tag(*p, 4, 8);
    ASSERT_TRUE(p->discard_uncommitted());
    EXPECT_EQ(tag_of(*p, 4), 1u);
    p.reset();
    auto c = open_committed(path, real_vfs());
    ASSERT_TRUE(c.has_value()) << c.error().display();
    EXPECT_EQ(tag_of(**c, 3), 7u);
    EXPECT_EQ(tag_of(**c, 4), 1u);
}

// A commit that takes the log past the checkpoint threshold is durable once its frames are
// synced: a checkpoint that cannot finish (the page file's length cannot be set, as when it
// cannot grow on a full disk) fails neither that commit nor the later ones, leaves the log
// holding them all, and is tried again only once the log has grown by the threshold again.
TEST_F(FaultTest, ACheckpointThatCannotFinishFailsNoCommitAndKeepsTheLog) {
    auto p = state_a(true);
    vfs->fail(Op::Truncate, 1, true);
    const std::uint64_t before = vfs->count(Op::Truncate);
    const std::uint64_t pages = WAL_CHECKPOINT_THRESHOLD / WAL_FRAME_SIZE + 10;
    p->set_page_count(12 + pages);
    for (std::uint64_t n = 12; n < 12 + pages; ++n) write_tag(*p, n, 3);
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(vfs->count(Op::Truncate) - before, 1u);  // the checkpoint was tried
    EXPECT_TRUE(p->wal_open());
    EXPECT_FALSE(p->has_uncommitted());
    // Small commits after it do not copy the whole log again on a disk that stays full.
    for (std::uint64_t k = 0; k < 20; ++k) {
        write_tag(*p, 2, 10 + k);
        ASSERT_TRUE(p->commit());
    }
    EXPECT_EQ(vfs->count(Op::Truncate) - before, 1u);
    for (std::uint64_t n = 12; n < 12 + pages; ++n) write_tag(*p, n, 4);
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(vfs->count(Op::Truncate) - before, 2u);  // grown by the threshold: tried again
    // The power goes out: no checkpoint at close. The log holds every commit.
    p->set_checkpoint_on_drop(false);
    p.reset();
    vfs->clear();
    auto c = open_committed(path, real_vfs());
    ASSERT_TRUE(c.has_value()) << c.error().display();
    EXPECT_EQ(tag_of(**c, 2), 29u);
    for (std::uint64_t n = 12; n < 12 + pages; ++n) ASSERT_EQ(tag_of(**c, n), 4u) << n;
}

TEST_F(FaultTest, AFailedEvictionKeepsTheVictimCachedAndDirty) {
    for (bool log_open : {true, false}) {
        SCOPED_TRACE(log_open ? "log open" : "log closed");
        TearDown();
        SetUp();
        auto p = state_a(false);
        for (std::uint64_t i = 0; i < CACHE_CAPACITY + WAL_SPILL_FRAMES + 10; ++i) allocate(*p);
        ASSERT_TRUE(p->checkpoint());
        if (log_open) {
            p->mark_header_dirty();
            ASSERT_TRUE(p->commit());
        }
        ASSERT_EQ(p->wal_open(), log_open);
        // With the log open, the frames of the first WAL_SPILL_FRAMES dirty victims are held
        // and the next dirty victim has the log written: pages 2.. are dirtied, then other
        // pages touched until page `victim` is the oldest.
        const std::uint64_t victim = log_open ? 2 + WAL_SPILL_FRAMES : 2;
        for (std::uint64_t d = 2; d <= victim; ++d) write_tag(*p, d, 55);
        std::uint64_t n = victim + 1;
        for (; n < victim + CACHE_CAPACITY; ++n) ASSERT_TRUE(p->get_page(n));
        for (; victim > 2 && p->is_cached(victim - 1); ++n) ASSERT_TRUE(p->get_page(n));
        ASSERT_TRUE(p->is_cached(victim));
        const auto pending = p->wal_pending();
        ASSERT_EQ(pending.size(), log_open ? WAL_SPILL_FRAMES : 0);

        vfs->fail(Op::Write, 1);
        const std::uint64_t victim_next = n;
        const std::size_t images = p->cached_pages();
        auto r = p->get_page(n);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, log_open
                                         ? "WAL append failed: Storage error: write failed: Input/output error (os error 5)"
                                         : "WAL header write failed: Storage error: write failed: Input/output error (os error 5)");
        EXPECT_TRUE(p->is_cached(victim));
        EXPECT_FALSE(p->is_cached(victim_next));
        EXPECT_EQ(p->cached_pages(), images);
        EXPECT_EQ(p->wal_pending(), pending);
        // Allocation evicts the same victim: a failure leaves the header alone.
        vfs->fail(Op::Write, 1, true);
        const auto count = p->page_count();
        EXPECT_FALSE(p->allocate_page().has_value());
        EXPECT_EQ(p->page_count(), count);
        EXPECT_FALSE(p->header_dirty());
        EXPECT_TRUE(p->is_cached(victim));
        vfs->clear();
        ASSERT_TRUE(p->allocate_page().has_value());
        EXPECT_FALSE(p->is_cached(victim));

        // The victim went to the log with the successful allocation, after the frames held
        // before it; they all read back and commit.
        EXPECT_TRUE(p->wal_pending().contains(victim));
        for (std::uint64_t d = 2; d <= victim; ++d) EXPECT_EQ(tag_of(*p, d), 55u) << d;
        ASSERT_TRUE(p->commit());
        auto c = open_committed(path, real_vfs());
        ASSERT_TRUE(c);
        for (std::uint64_t d = 2; d <= victim; ++d) EXPECT_EQ(tag_of(**c, d), 55u) << d;
    }
}

// Writes of held eviction frames, at an eviction or at the commit, failing or torn in turn:
// the call that met the failure fails and can be made again, no frame is lost, and the commit
// then holds every page; discarded instead, the pager and the files are at A again.
TEST_F(FaultTest, AFailedWriteOfHeldEvictionFramesLosesNoneOfThem) {
    constexpr std::uint64_t PAGES = CACHE_CAPACITY + 2 * WAL_SPILL_FRAMES + 5;
    for (const bool discard : {false, true}) {
        for (const Fault& f : {FAULTS[0], FAULTS[1]}) {
            for (std::uint64_t k = 1;; ++k) {
                SCOPED_TRACE(fmt::format("{} #{}, {}", f.name, k, discard ? "discarded" : "retried"));
                TearDown();
                SetUp();
                auto p = state_a(true);
                p->set_page_count(2 + PAGES);
                arm(*vfs, f, k);
                bool failed = false;
                auto failure = [&](const Error& e) {
                    EXPECT_TRUE(e.message.starts_with("WAL append failed: Storage error: write failed: ")) << e.message;
                    failed = true;
                };
                for (std::uint64_t n = 2; n < 2 + PAGES && !(failed && discard); ++n) {
                    auto page = p->get_page(n);
                    if (!page) {
                        failure(page.error());
                        if (discard) break;
                        page = p->get_page(n);
                        ASSERT_TRUE(page) << page.error().display();
                    }
                    stamp(*(*page)->image, n, 3);
                    (*page)->dirty = true;
                }
                if (!(failed && discard)) {
                    auto r = p->commit();
                    // A commit past the checkpoint threshold goes on to a checkpoint, whose
                    // failures other tests sweep: the sweep ends at its first write, which
                    // leaves the commit durable and the log in place.
                    if (r && !failed && !vfs->armed(f.op)) {
                        EXPECT_TRUE(p->wal_open());
                        vfs->clear();
                        break;
                    }
                    if (!r) {
                        failure(r.error());
                        if (!discard) {
                            ASSERT_TRUE(p->commit());
                        }
                    }
                }
                if (vfs->armed(f.op)) {
                    ASSERT_FALSE(failed);
                    vfs->clear();
                    ASSERT_GT(k, 2u) << "the held frames took fewer writes than they should";
                    break;
                }
                ASSERT_TRUE(failed);
                if (discard) {
                    ASSERT_TRUE(p->discard_uncommitted());
                    EXPECT_EQ(p->page_count(), 12u);
                    for (std::uint64_t n = 2; n < 12; ++n) EXPECT_EQ(tag_of(*p, n), 1u) << n;
                    EXPECT_EQ(committed_state(), 1);
                    continue;
                }
                auto c = open_committed(path, real_vfs());
                ASSERT_TRUE(c.has_value()) << c.error().display();
                ASSERT_EQ((*c)->page_count(), 2 + PAGES);
                for (std::uint64_t n = 2; n < 2 + PAGES; ++n) ASSERT_EQ(tag_of(**c, n), 3u) << n;
            }
        }
    }
}

TEST_F(FaultTest, CreateFailuresReturnTheFileLayersError) {
    vfs->fail(Op::Sync, 1);
    auto p = Pager::create(vfs, path);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), Error::storage("fsync failed: Input/output error (os error 5)"));
    EXPECT_TRUE(fs::exists(path));
}

// ---------------------------------------------------------------------------
// A process killed while it commits

// The child commits state after state (every page of a state carries its number) and
// reports each commit it saw succeed; it is killed at a random moment. The files must hold
// the last reported state or the one after it, never a mix.
TEST_F(PagerTest, AKilledWriterLeavesAWholeCommittedState) {
    constexpr std::uint64_t PAGES = 40;
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        TearDown();
        SetUp();
        {
            auto p = create_clean();
            for (std::uint64_t i = 0; i < PAGES; ++i) write_tag(*p, allocate(*p), 0);
            ASSERT_TRUE(p->checkpoint());
        }
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            auto p = reopen();
            for (std::uint64_t state = 1;; ++state) {
                for (std::uint64_t n = 2; n < 2 + PAGES; ++n) {
                    auto page = p->get_page(n);
                    if (!page) ::_exit(2);
                    stamp(*(*page)->image, n, state);
                    (*page)->dirty = true;
                }
                p->mark_header_dirty();
                if (!p->commit()) ::_exit(3);
                if (::write(fds[1], &state, sizeof state) != sizeof state) ::_exit(4);
            }
        }
        const auto [status, reported] =
            testing::kill_child_after(pid, fds, std::uniform_int_distribution<int>(20000, 250000)(rng), 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

        auto c = open_committed(path, real_vfs());
        ASSERT_TRUE(c.has_value()) << c.error().display();
        const std::uint64_t state = tag_of(**c, 2);
        EXPECT_TRUE(state == reported || state == reported + 1) << state << " vs reported " << reported;
        for (std::uint64_t n = 2; n < 2 + PAGES; ++n) ASSERT_EQ(tag_of(**c, n), state) << n;
    }
}

}  // namespace
}  // namespace quorlix
