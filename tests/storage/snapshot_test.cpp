/*
 * Writes B+trees through a pager, freezes a committed state as a page source with its own file
 * handles, and checks that scanning the source gives what the tree held at that commit. The
 * fixture's pager is the writer. A typical test fills the tree, commits or checkpoints, records
 * the expected records through the pager, takes a snapshot, changes the tree further and scans the
 * snapshot again. Other tests move a second pager between committed states, count reads, or damage
 * pages and compare the resulting errors.
 */
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/bptree.h"
#include "storage/snapshot.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using testing::FaultVfs;

// Big-endian, so comparing keys byte by byte gives numeric order: 258 becomes six zero bytes, then
// 01 02.
Bytes key_of(std::uint64_t i) {
    Bytes k(8);
    for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(i >> (8 * (7 - b)));
    return k;
}
// Byte j is i * 31 + j modulo 256, so a small change of i alters every byte: value_of(1, n) starts
// with 31 and value_of(2, n) with 62. Tests rewrite keys with a shifted i to tell new values from
// old ones.
Bytes value_of(std::uint64_t i, std::size_t len) {
    Bytes v(len);
    for (std::size_t j = 0; j < len; ++j) v[j] = static_cast<std::uint8_t>(i * 31 + j);
    return v;
}

class SnapshotTest : public ::testing::Test {
protected:
    // Made by each SetUp and removed by each TearDown, so a test can start over with both.
    std::optional<testing::TempDir> tmp;
    void SetUp() override {
        dir = tmp.emplace("snapshot").path();
        path = dir + "/db";
        vfs = std::make_shared<FaultVfs>();
        auto p = Pager::create(vfs, path);
        ASSERT_TRUE(p.has_value());
        pager = std::move(*p);
        root = create_empty_tree(*pager).value();
    }
    // The pager goes first, so that it is destroyed while the directory holding its files still
    // exists.
    void TearDown() override {
        pager.reset();
        tmp.reset();
    }

    // What the shared-handle code does: its own handles and a copy of the committed index.
    SnapshotPageSource snapshot() {
        // Call this after a commit or checkpoint. After a checkpoint that removed the log there is
        // nothing to open, and the source reads from the page file alone.
        SnapshotPageSource s;
        s.file = vfs->open(path).value();
        s.index = CommittedIndex::of(pager->wal_index());
        if (vfs->exists(wal_path(path))) s.log = vfs->open(wal_path(path)).value();
        s.page_count = pager->page_count();
        s.checksums = pager->checksums();
        return s;
    }
    // Starts at key 0 each time, so a second call rewrites the existing keys before adding new
    // ones. An insert may move the root, which is why its result replaces the member.
    void fill(std::uint64_t n, std::size_t len) {
        for (std::uint64_t i = 0; i < n; ++i) root = btree_insert(*pager, root, key_of(i), value_of(i, len)).value();
    }
    // The root is a parameter because an older snapshot has to be read from the root of its own
    // commit, not from the fixture's current one. On an error the expectation fails and the
    // records read so far are returned.
    static std::vector<std::pair<Bytes, Bytes>> scan(SnapshotPageSource& s, std::uint64_t root) {
        std::vector<std::pair<Bytes, Bytes>> out;
        auto c = snapshot_scan_start(s, root);
        // The streamed operand is evaluated only when the expectation fails, so error() is not
        // called on a success.
        EXPECT_TRUE(c.has_value()) << c.error().display();
        if (!c) return out;
        for (;;) {
            auto r = c->next();
            EXPECT_TRUE(r.has_value()) << r.error().display();
            if (!r || !*r) break;
            out.push_back(std::move(**r));
        }
        return out;
    }
    // Reads through the pager and so includes uncommitted changes. Tests take their expected
    // records before changing the tree again.
    std::vector<std::pair<Bytes, Bytes>> live_scan() {
        std::vector<std::pair<Bytes, Bytes>> out;
        auto c = btree_seek(*pager, root, std::nullopt).value();
        while (auto r = c.next(*pager).value()) out.push_back(std::move(*r));
        return out;
    }

    std::string dir, path;
    std::shared_ptr<FaultVfs> vfs;
    std::unique_ptr<Pager> pager;
    // Must follow every insert. Code that needs an earlier tree saves this number first.
    std::uint64_t root = 0;
};

TEST_F(SnapshotTest, ScanMatchesTheCommittedTree) {
    fill(2000, 60);
    root = btree_insert(*pager, root, key_of(5000), value_of(1, 9000)).value();  // overflow
    ASSERT_TRUE(pager->commit().has_value());
    auto s = snapshot();
    const auto want = live_scan();
    EXPECT_EQ(scan(s, root), want);
    // Half of it from the page file, the rest from the log.
    ASSERT_TRUE(pager->checkpoint().has_value());
    for (std::uint64_t i = 0; i < 2000; i += 2) root = btree_insert(*pager, root, key_of(i), value_of(i + 1, 60)).value();
    ASSERT_TRUE(pager->commit().has_value());
    auto s2 = snapshot();
    EXPECT_EQ(scan(s2, root), live_scan());
    // Shows that the updates really changed the records, so the comparison above could not pass on
    // the old contents.
    EXPECT_NE(live_scan(), want);
}

TEST_F(SnapshotTest, ReadsEachLeafOnce) {
    fill(3000, 60);
    ASSERT_TRUE(pager->commit().has_value());
    std::uint64_t leaves = 0;
    // Follows the leaf chain from the leftmost leaf; a next_leaf of 0 ends it.
    for (std::uint64_t l = find_leaf(*pager, root, std::nullopt).value(); l != 0; l = read_leaf(*pager, l)->next_leaf)
        ++leaves;
    auto s = snapshot();
    // Taken after the snapshot has opened its files and the leaves were counted through the pager,
    // so the difference covers the scan alone.
    const std::uint64_t before = vfs->count(FaultVfs::Op::Read);
    EXPECT_EQ(scan(s, root).size(), 3000u);
    const std::uint64_t reads = vfs->count(FaultVfs::Op::Read) - before;
    // Every leaf once, plus the interior pages of the descent.
    EXPECT_LE(reads, leaves + 3);
}

TEST_F(SnapshotTest, LaterCommitsAreInvisible) {
    fill(300, 100);
    ASSERT_TRUE(pager->commit().has_value());
    const std::uint64_t old_root = root;
    const auto want = live_scan();
    auto s = snapshot();
    const std::uint64_t count = s.page_count;

    // Changed pages, and new ones allocated, then committed.
    for (std::uint64_t i = 0; i < 300; ++i) root = btree_insert(*pager, root, key_of(i), value_of(i + 7, 100)).value();
    // Gives keys 0 to 299 their first values again and adds 300 to 599, which the old snapshot
    // must not return.
    fill(600, 100);
    ASSERT_TRUE(pager->commit().has_value());
    ASSERT_GT(pager->page_count(), count);
    EXPECT_EQ(scan(s, old_root), want);
    // Pages are numbered from 0, so the count itself is the first number out of range, although
    // the pager has such a page by now.
    auto e = read_snapshot_page(s, count);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), Error::storage(fmt::format("page {} out of bounds (snapshot page count {})", count, count)));
}

// A viewer pager keeps pages cached from one committed state to the next, and a descent
// keeps parsed interior pages between lookups: neither may outlive the image it came from.
TEST_F(SnapshotTest, ViewerLookupsFollowInteriorPagesALaterCommitRewrote) {
    fill(3000, 60);
    ASSERT_TRUE(pager->commit().has_value());
    auto file = vfs->open_read_only(path);
    ASSERT_TRUE(file.has_value());
    // The viewer gets its own read-only handle and a default header; the state it reads is set
    // through view_committed, which has to be repeated after each commit.
    Pager viewer(vfs, path, std::move(*file), HeaderPage{}, pager->checksums());
    auto view = [&] {
        ASSERT_TRUE(viewer.view_committed(pager->committed_index(), pager->file_epoch(), pager->page_count()));
    };
    auto between = [](std::uint64_t i) {
        Bytes k = key_of(i);
        k.push_back(0x80);  // after key i, before key i + 1
        return k;
    };
    // A missing key is a success holding nullopt, while a failed lookup also fails the
    // expectation.
    auto get = [&](std::uint64_t at_root, const Bytes& key) {
        auto v = btree_get(viewer, at_root, key);
        EXPECT_TRUE(v.has_value()) << v.error().display();
        return v ? *v : std::nullopt;
    };
    view();
    const std::uint64_t old_root = root;
    // Saved before the next commit, because the pager's own values move on and the viewer is later
    // sent back to these.
    const auto old_state = std::make_tuple(pager->committed_index(), pager->file_epoch(), pager->page_count());
    // Every seventh key gives 429 lookups spread over the whole tree, which leave the viewer with
    // pages of the old state before the tree changes.
    for (std::uint64_t i = 0; i < 3000; i += 7) EXPECT_EQ(get(old_root, key_of(i)), value_of(i, 60)) << i;

    // Keys between the old ones split every leaf and rewrite the interior pages in place.
    for (std::uint64_t i = 0; i < 3000; ++i) root = btree_insert(*pager, root, between(i), value_of(i + 1, 60)).value();
    ASSERT_TRUE(pager->commit().has_value());
    view();
    for (std::uint64_t i = 0; i < 3000; i += 7) {
        EXPECT_EQ(get(root, key_of(i)), value_of(i, 60)) << i;
        EXPECT_EQ(get(root, between(i)), value_of(i + 1, 60)) << i;
    }
    // And back to the state a pinned snapshot still reads.
    ASSERT_TRUE(std::apply([&](auto&&... f) { return viewer.view_committed(f...); }, old_state));
    for (std::uint64_t i = 0; i < 3000; i += 7) {
        EXPECT_EQ(get(old_root, key_of(i)), value_of(i, 60)) << i;
        // A page left over from the newer state could still produce these keys, which the old
        // image never had.
        EXPECT_EQ(get(old_root, between(i)), std::nullopt) << i;
    }
}

TEST_F(SnapshotTest, OldImagesComeFromThePageFileToo) {
    fill(300, 100);
    // No separate commit is needed: the checkpoint brings the inserts into the page file and
    // leaves no log.
    ASSERT_TRUE(pager->checkpoint().has_value());
    ASSERT_FALSE(vfs->exists(wal_path(path)));
    const auto want = live_scan();
    auto s = snapshot();
    EXPECT_FALSE(s.log);
    // Must be raised before the writer's next checkpoint. This snapshot has no log, so copying new
    // pages into the page file would change what it reads.
    pager->readers()->fetch_add(1);
    for (std::uint64_t i = 0; i < 300; ++i) root = btree_insert(*pager, root, key_of(i), value_of(i + 9, 100)).value();
    ASSERT_TRUE(pager->checkpoint().has_value());  // held back by the reader
    EXPECT_EQ(scan(s, root), want);
    pager->readers()->fetch_sub(1);
}

TEST_F(SnapshotTest, DirtyAndPendingPagesAreInvisible) {
    fill(200, 100);
    ASSERT_TRUE(pager->commit().has_value());
    const auto want = live_scan();
    // Change every leaf, then dirty enough new pages that some changed leaves are evicted
    // to the log as pending frames.
    for (std::uint64_t i = 0; i < 200; ++i) root = btree_insert(*pager, root, key_of(i), value_of(i + 3, 100)).value();
    for (int i = 0; i < 4200; ++i) ASSERT_TRUE(pager->allocate_page().has_value());
    // Without pending frames the test would cover only pages dirty in memory. The snapshot is
    // taken afterwards, so its log holds frames that the committed index must leave out.
    ASSERT_FALSE(pager->wal_pending().empty());
    auto s = snapshot();
    // Passing the current root for the older image works only while replacing values by others of
    // equal length leaves the root page number alone.
    EXPECT_EQ(scan(s, root), want);
}

TEST_F(SnapshotTest, ALogPastItsThresholdStaysWhileHeld) {
    fill(100, 100);
    ASSERT_TRUE(pager->commit().has_value());
    const auto want = live_scan();
    auto s = snapshot();
    pager->readers()->fetch_add(1);
    // More than 4 MiB of frames.
    for (int round = 0; round < 3; ++round) {
        // Marking the fresh pages dirty makes the commit log them. Three rounds give 1500 pages of
        // at least 4096 bytes, about 6 MB, which passes the threshold.
        for (int i = 0; i < 500; ++i) {
            auto n = pager->allocate_page().value();
            (*pager->get_page(n))->dirty = true;
        }
        for (std::uint64_t i = 0; i < 100; ++i)
            root = btree_insert(*pager, root, key_of(i), value_of(i + static_cast<std::uint64_t>(round) + 20, 100)).value();
        ASSERT_TRUE(pager->commit().has_value());
    }
    EXPECT_GT(pager->wal_size(), WAL_CHECKPOINT_THRESHOLD);
    EXPECT_TRUE(vfs->exists(wal_path(path)));
    EXPECT_EQ(scan(s, root), want);
    pager->readers()->fetch_sub(1);
}

TEST_F(SnapshotTest, EmptiedLeavesArePassedOver) {
    fill(500, 100);
    // Both leaves are held as values, so their cell lists stay intact while the deletions below
    // change the pages.
    auto first = read_leaf(*pager, find_leaf(*pager, root, std::nullopt).value()).value();
    auto middle = read_leaf(*pager, first.next_leaf).value();
    for (auto& c : middle.cells) ASSERT_TRUE(btree_delete(*pager, root, c.key).value());
    for (auto& c : first.cells) ASSERT_TRUE(btree_delete(*pager, root, c.key).value());
    ASSERT_TRUE(pager->commit().has_value());
    auto s = snapshot();
    EXPECT_EQ(scan(s, root), live_scan());
    // Checks the number independently of live_scan, which could otherwise agree with the snapshot
    // on a shared mistake.
    EXPECT_EQ(scan(s, root).size(), 500 - first.cells.size() - middle.cells.size());
}

TEST_F(SnapshotTest, ChecksumsAreVerifiedOnlyInVersion2Files) {
    fill(100, 100);
    ASSERT_TRUE(pager->checkpoint().has_value());
    const std::uint64_t leaf = find_leaf(*pager, root, std::nullopt).value();
    {
        // Opening for both reading and writing keeps the existing contents. The inner scope closes
        // the stream, so the byte is in the file before the snapshot reads it. The checkpoint
        // above matters too, since a copy in the log would hide the change.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(leaf * PAGE_SIZE + 100));
        f.put('\x5a');
    }
    auto s = snapshot();
    auto e = read_snapshot_page(s, leaf);
    ASSERT_FALSE(e.has_value());
    // Compares only the start of the message, as rfind with position 0 matches nowhere else; the
    // checksums that follow vary.
    EXPECT_EQ(e.error().message.rfind("page checksum mismatch (stored 0x", 0), 0u);
    // The descent reads the leftmost leaf to learn its type.
    auto c = snapshot_scan_start(s, root);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), e.error());
}

TEST(SnapshotV1Test, NoChecksumsAndTheWiderOverflowPayload) {
    const testing::TempDir tmp("snapshot_v1");
    const std::string dir = tmp.path(), path = dir + "/db";
    const Bytes big = value_of(3, 2 * 4088 + 5);  // three pages of 4088, 4088 and 5
    std::uint64_t root = 0;
    {
        auto file = real_vfs()->create_new(path).value();
        HeaderPage h;
        h.version = 1;
        // The header goes to the start of the file by hand, so that the file is version 1 before
        // the pager begins to add pages.
        ASSERT_TRUE(file->write_at(0, h.image()).has_value());
        Pager p(real_vfs(), path, std::move(file), h, false);
        root = create_empty_tree(p).value();
        root = btree_insert(p, root, key_of(1), big).value();
        root = btree_insert(p, root, key_of(2), value_of(2, 10)).value();
        // The source below has an empty index and no log, so everything must already be in the
        // page file.
        ASSERT_TRUE(p.checkpoint().has_value());
    }
    SnapshotPageSource s;
    s.file = real_vfs()->open(path).value();
    s.index = CommittedIndex::empty();
    s.page_count = s.file->len().value() / PAGE_SIZE;
    s.checksums = false;
    // A byte past the cells changes: without checksums nothing notices.
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 4095 lies in the root page, which the scan has to read.
        f.seekp(static_cast<std::streamoff>(root * PAGE_SIZE + 4095));
        f.put('\x01');
    }
    auto c = snapshot_scan_start(s, root);
    ASSERT_TRUE(c.has_value());
    auto first = c->next();
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ((*first)->second, big);
    EXPECT_EQ(c->next().value()->second, value_of(2, 10));
    EXPECT_FALSE(c->next().value().has_value());
}

TEST_F(SnapshotTest, CorruptPagesFail) {
    fill(10, 10);
    ASSERT_TRUE(pager->commit().has_value());
    auto s = snapshot();
    // A page never written reads as zeros: not a tree page.
    s.page_count += 1;
    // With the count raised by one, this page passes the range check and the error comes from its
    // type byte.
    EXPECT_EQ(snapshot_scan_start(s, s.page_count - 1).error(), Error::storage("invalid b+tree page type: 0"));
    // An interior page whose child is itself.
    const std::uint64_t loop = pager->allocate_page().value();
    InteriorNode n;
    // With no cells, every descent takes the rightmost child and returns to the same page.
    n.rightmost = loop;
    ASSERT_TRUE(write_interior(*pager, loop, n).has_value());
    ASSERT_TRUE(pager->commit().has_value());
    auto s2 = snapshot();
    EXPECT_EQ(snapshot_scan_start(s2, loop).error(), Error::storage(fmt::format("b+tree cycle at page {}", loop)));
    // A leaf that is not one where the cursor expects a leaf.
    SnapshotCursor c(s2, loop, 0);
    EXPECT_EQ(c.next().error(), Error::storage(fmt::format("page {} is not a leaf", loop)));
}

}  // namespace
}  // namespace quorlix
