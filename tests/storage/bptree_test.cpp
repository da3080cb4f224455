#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "storage/bptree.h"
#include "value/keycodec.h"
#include "support/btree_check.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using testing::check_pages;
using testing::tree_shape;

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
void put_le64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// Unsigned byte order, a prefix first (spelled out: the library's vector comparison trips a
// false -Wstringop-overread in g++ 12 at -O2).
struct KeyLess {
    bool operator()(const Bytes& a, const Bytes& b) const noexcept {
        const std::size_t n = std::min(a.size(), b.size());
        const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
        return c < 0 || (c == 0 && a.size() < b.size());
    }
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A key that sorts by i: big-endian, with an optional tag byte in front.
Bytes key_of(std::uint64_t i, std::size_t len = 8, std::uint8_t fill = 'k') {
    Bytes k(std::max<std::size_t>(len, 8), fill);
    for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(i >> (8 * (7 - b)));
    return k;
}
Bytes filled(std::size_t n, std::uint8_t seed) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// A page file with checksums (usable 4092), or a version 1 file without (usable 4096).
class TreeTest : public ::testing::TestWithParam<bool> {
protected:
    // Made by each SetUp and removed by each TearDown, so a test can start over with both.
    std::optional<testing::TempDir> tmp;
    void SetUp() override {
        dir = tmp.emplace("bptree").path();
        path = dir + "/db";
        pager = make_pager(GetParam());
        auto r = create_empty_tree(*pager);
        ASSERT_TRUE(r.has_value());
        root = first_root = *r;
    }
    void TearDown() override {
        pager.reset();
        tmp.reset();
    }

    std::unique_ptr<Pager> make_pager(bool checksums) {
        if (checksums) {
            auto p = Pager::create(real_vfs(), path);
            EXPECT_TRUE(p.has_value());
            return std::move(*p);
        }
        auto file = real_vfs()->create_new(path);
        EXPECT_TRUE(file.has_value());
        HeaderPage h;
        h.version = 1;
        auto img = h.image();
        EXPECT_TRUE((*file)->write_at(0, img));
        return std::make_unique<Pager>(real_vfs(), path, std::move(*file), h, false);
    }

    std::size_t payload() const { return pager->usable_page_size() - 8; }

    void insert(ByteView k, ByteView v) {
        auto r = btree_insert(*pager, root, k, v);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        root = *r;
    }
    std::optional<Bytes> get(ByteView k) {
        auto r = btree_get(*pager, root, k);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : std::nullopt;
    }
    std::vector<std::pair<Bytes, Bytes>> scan(std::optional<ByteView> from = std::nullopt) {
        std::vector<std::pair<Bytes, Bytes>> out;
        auto c = btree_seek(*pager, root, from);
        EXPECT_TRUE(c.has_value()) << c.error().display();
        if (!c) return out;
        for (;;) {
            auto r = c->next(*pager);
            EXPECT_TRUE(r.has_value()) << r.error().display();
            if (!r || !*r) break;
            out.push_back(std::move(**r));
        }
        return out;
    }
    std::string check() { return check_pages(*pager, {root}); }
    std::uint64_t height() {
        std::string fault;
        auto s = tree_shape(*pager, root, fault);
        EXPECT_EQ(fault, "");
        return s.height;
    }
    // Overwrites bytes of a cached page image, as corruption on disk would look once read.
    void poke(std::uint64_t page, std::size_t at, std::initializer_list<std::uint8_t> bs) {
        auto cp = pager->get_page(page);
        ASSERT_TRUE(cp.has_value());
        std::copy(bs.begin(), bs.end(), (*cp)->image->data() + at);
        (*cp)->dirty = true;
        pager->note_change();
    }

    std::string dir, path;
    std::unique_ptr<Pager> pager;
    std::uint64_t root = 0;
    std::uint64_t first_root = 0;
};

INSTANTIATE_TEST_SUITE_P(Checksums, TreeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "on" : "off"; });

// ---------------------------------------------------------------------------
// Keys, values and the page layouts

TEST_P(TreeTest, KeysCompareAsUnsignedBytes) {
    for (std::int64_t i : {1, -1, 0, 200, -200}) {
        Bytes k;
        encode_key_component(Value::integer(i), k);
        insert(k, bytes("v"));
    }
    std::vector<std::int64_t> got;
    for (auto& [k, v] : scan()) got.push_back(decode_single_key(k)->as_int());
    EXPECT_EQ(got, (std::vector<std::int64_t>{-200, -1, 0, 1, 200}));
    // A prefix sorts first; 0x80 sorts after 0x7f.
    insert(Bytes{0x7f}, {});
    insert(Bytes{0x80}, {});
    insert(Bytes{0x7f, 0x00}, {});
    auto all = scan(ByteView(Bytes{0x7f}));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].first, Bytes{0x7f});
    EXPECT_EQ(all[1].first, (Bytes{0x7f, 0x00}));
    EXPECT_EQ(all[2].first, Bytes{0x80});
}

// Comparisons settle the first sixteen bytes eight at a time and gather a short rest byte by
// byte: keys that part at every position up to past that, with high and low bytes and one key
// a prefix of another, must still come in unsigned byte order.
TEST_P(TreeTest, KeysPartingAtAnyByteComeInUnsignedOrder) {
    std::vector<Bytes> keys;
    for (std::size_t len = 0; len <= 26; ++len) {
        for (std::size_t at = 0; at < len; ++at) {
            for (std::uint8_t b : {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff}) {
                Bytes k(len, 0x80);
                k[at] = b;
                keys.push_back(k);
            }
        }
        keys.push_back(Bytes(len, 0x80));
    }
    // The order written out byte by byte, as the reference.
    const auto unsigned_less = [](const Bytes& a, const Bytes& b) {
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return a.size() < b.size();
    };
    std::sort(keys.begin(), keys.end(), unsigned_less);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<Bytes> shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const Bytes& k : shuffled) insert(k, bytes("v"));
    std::vector<Bytes> got;
    for (auto& [k, v] : scan()) got.push_back(k);
    EXPECT_EQ(got, keys);
}

TEST_P(TreeTest, KeyLimitRefusesAndChangesNothing) {
    insert(Bytes(1024, 'a'), bytes("ok"));
    EXPECT_EQ(get(Bytes(1024, 'a')), bytes("ok"));
    const auto pages = pager->page_count();
    const auto changes = pager->change_count();
    auto r = btree_insert(*pager, root, Bytes(1025, 'b'), bytes("no"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::storage("key length 1025 exceeds maximum 1024"));
    EXPECT_EQ(pager->page_count(), pages);
    EXPECT_EQ(pager->change_count(), changes);
    EXPECT_EQ(scan().size(), 1u);
}

TEST_P(TreeTest, OverflowThresholdAndChainLayout) {
    const Bytes k = bytes("key-nine!");
    ASSERT_EQ(k.size(), 9u);
    struct Case {
        std::size_t len;
        bool overflow;
    };
    for (Case c : {Case{1984, false}, Case{1985, true}, Case{5000, true}, Case{0, false}}) {
        SCOPED_TRACE(c.len);
        const Bytes v = filled(c.len, static_cast<std::uint8_t>(c.len));
        insert(k, v);
        auto leaf = read_leaf(*pager, root);
        ASSERT_TRUE(leaf.has_value());
        ASSERT_EQ(leaf->cells.size(), 1u);
        EXPECT_EQ(leaf->cells[0].value.is_overflow(), c.overflow);
        EXPECT_EQ(get(k), v);
        EXPECT_EQ(scan().at(0).second, v);
        EXPECT_EQ(check(), "");
    }
    // 5000 bytes: two pages, P bytes then the remainder.
    const Bytes v = filled(5000, 3);
    insert(k, v);
    auto leaf = read_leaf(*pager, root);
    ASSERT_TRUE(leaf.has_value());
    const std::uint64_t first = leaf->cells[0].value.overflow_page;
    EXPECT_EQ(leaf->cells[0].value.overflow_len, 5000u);
    auto p1 = pager->get_page(first);
    ASSERT_TRUE(p1.has_value());
    const std::uint64_t second = le64((*p1)->image->data());
    EXPECT_TRUE(std::equal(v.begin(), v.begin() + payload(), (*p1)->image->data() + 8));
    auto p2 = pager->get_page(second);
    ASSERT_TRUE(p2.has_value());
    EXPECT_EQ(le64((*p2)->image->data()), 0u);
    const std::size_t rest = 5000 - payload();
    EXPECT_EQ(rest, GetParam() ? 916u : 912u);
    EXPECT_TRUE(std::equal(v.begin() + payload(), v.end(), (*p2)->image->data() + 8));
    EXPECT_TRUE(std::all_of((*p2)->image->data() + 8 + rest, (*p2)->image->data() + PAGE_SIZE,
                            [](auto b) { return b == 0; }));
}

TEST_P(TreeTest, ReplacingAnOverflowValueFreesItsChainForLifoReuse) {
    const Bytes k = bytes("k");
    insert(k, filled(3 * payload(), 1));  // three pages
    auto leaf = read_leaf(*pager, root);
    const std::uint64_t first = leaf->cells[0].value.overflow_page;
    std::vector<std::uint64_t> chain{first};
    for (int i = 0; i < 2; ++i) chain.push_back(le64((*pager->get_page(chain.back()))->image->data()));

    insert(k, bytes("small"));
    EXPECT_EQ(get(k), bytes("small"));
    EXPECT_EQ(pager->free_list_head(), chain[2]);
    EXPECT_EQ(check(), "");
    for (int i = 2; i >= 0; --i) EXPECT_EQ(pager->allocate_page().value(), chain[static_cast<std::size_t>(i)]);
}

TEST_P(TreeTest, ReplacingWithABiggerValueSplitsTheLeaf) {
    for (std::uint64_t i = 0; i < 40; ++i) insert(key_of(i), filled(80, 1));
    EXPECT_EQ(height(), 1u);
    insert(key_of(7), filled(1900, 9));
    EXPECT_EQ(height(), 2u);
    EXPECT_EQ(get(key_of(7)), filled(1900, 9));
    EXPECT_EQ(scan().size(), 40u);
    EXPECT_EQ(check(), "");
}

// 40 cells of 100 bytes fill one leaf; one of them grows to 1932 bytes. Splitting at the first
// prefix reaching half the bytes puts too much on the left for some positions.
TEST_P(TreeTest, LeafSplitsAlwaysProduceNodesThatFit) {
    for (std::uint64_t pos = 0; pos < 40; ++pos) {
        SCOPED_TRACE(pos);
        auto fresh = create_empty_tree(*pager);
        ASSERT_TRUE(fresh.has_value());
        root = *fresh;
        for (std::uint64_t i = 0; i < 40; ++i) insert(key_of(i, 9), filled(84, 1));  // 7 + 9 + 84
        ASSERT_EQ(height(), 1u);
        insert(key_of(pos, 9), filled(1916, 2));  // 7 + 9 + 1916 = 1932
        auto all = scan();
        ASSERT_EQ(all.size(), 40u);
        EXPECT_EQ(all[pos].second, filled(1916, 2));
        std::string fault;
        tree_shape(*pager, root, fault);
        EXPECT_EQ(fault, "");
    }
}

// Builds by hand a root holding three 1024-byte separators then 80 two-byte ones, and makes
// its first child split with another 1024-byte separator: the middle by count would leave
// more than a page on the left.
TEST_P(TreeTest, InteriorSplitsAlwaysProduceNodesThatFit) {
    auto leaf_with = [&](std::vector<Bytes> keys, std::uint64_t next) {
        std::uint64_t page = pager->allocate_page().value();
        LeafNode n;
        for (auto& k : keys) n.cells.push_back({k, CellValue{bytes("v"), 0, 0}});
        n.next_leaf = next;
        EXPECT_TRUE(write_leaf(*pager, page, n).has_value());
        return page;
    };
    ASSERT_TRUE(free_page(*pager, root).has_value());
    auto big = [](std::uint8_t tag) { return Bytes(1024, tag); };
    std::vector<Bytes> seps{big(0x10), big(0x20), big(0x30)};
    for (int i = 0; i < 80; ++i) seps.push_back(Bytes{0x40, static_cast<std::uint8_t>(i)});
    // Leaves from the right so each knows its next one.
    std::vector<std::uint64_t> children(seps.size() + 1);
    std::uint64_t next = 0;
    for (std::size_t i = seps.size() + 1; i-- > 0;) {
        Bytes first = i == 0 ? Bytes{0x01} : seps[i - 1];
        children[i] = leaf_with({first}, next);
        next = children[i];
    }
    InteriorNode r;
    for (std::size_t i = 0; i < seps.size(); ++i) r.cells.push_back({seps[i], children[i]});
    r.rightmost = children.back();
    root = pager->allocate_page().value();
    ASSERT_TRUE(write_interior(*pager, root, r).has_value());
    ASSERT_EQ(check(), "");

    // Big cells into the first child until it splits with a 1024-byte separator.
    for (std::uint8_t t = 2; t < 6; ++t) insert(Bytes(1024, t), filled(900, t));
    EXPECT_EQ(check(), "");
    EXPECT_EQ(height(), 3u);
    EXPECT_EQ(scan().size(), seps.size() + 1 + 4);
    for (std::uint8_t t = 2; t < 6; ++t) EXPECT_EQ(get(Bytes(1024, t)), filled(900, t));
    for (auto& s : seps) EXPECT_EQ(get(s), bytes("v"));
}

TEST_P(TreeTest, WriteNodeRefusesWhatDoesNotFit) {
    LeafNode n;
    for (int i = 0; i < 3; ++i) n.cells.push_back({key_of(static_cast<std::uint64_t>(i)), CellValue{filled(1990, 0), 0, 0}});
    auto r = write_leaf(*pager, root, n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::Storage);
    InteriorNode in;
    for (int i = 0; i < 4; ++i) in.cells.push_back({Bytes(1024, static_cast<std::uint8_t>(i)), 1});
    EXPECT_FALSE(write_interior(*pager, root, in).has_value());
    // The page was left alone.
    EXPECT_EQ(check(), "");
}

// ---------------------------------------------------------------------------
// Many keys: splits, lookups, seeks, deletes

// The key numbers from, from + step, ... below to.
std::vector<std::uint64_t> numbers(std::uint64_t from, std::uint64_t to, std::uint64_t step) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = from; i < to; i += step) out.push_back(i);
    return out;
}

class FilledTreeTest : public TreeTest {
protected:
    void fill(std::uint64_t n, std::size_t value_len = 50) {
        for (std::uint64_t i = 0; i < n; ++i) insert(key_of(i * 2), filled(value_len, static_cast<std::uint8_t>(i)));
    }

    struct LongValue {
        std::uint64_t key;
        std::size_t pages;  // overflow pages' worth of bytes
        std::uint8_t seed;
    };
    // Two identical files of fill(600, 40) and the long values, named after `name`.
    void twin_trees(const char* name, std::initializer_list<LongValue> long_values,
                    std::vector<std::unique_ptr<Pager>>& pagers, std::vector<std::uint64_t>& roots) {
        for (int side = 0; side < 2; ++side) {
            path = fmt::format("{}/{}_{}", dir, name, side);
            std::filesystem::remove(path);
            pager = make_pager(GetParam());
            root = create_empty_tree(*pager).value();
            fill(600, 40);
            for (const LongValue& v : long_values) insert(key_of(v.key), filled(v.pages * payload(), v.seed));
            pagers.push_back(std::move(pager));
            roots.push_back(root);
        }
    }
    // The twins hold the same page images and free list, and the second is a sound tree.
    static void expect_twins_alike(std::vector<std::unique_ptr<Pager>>& pagers, std::vector<std::uint64_t>& roots) {
        ASSERT_EQ(pagers[0]->page_count(), pagers[1]->page_count());
        EXPECT_EQ(pagers[0]->free_list_head(), pagers[1]->free_list_head());
        for (std::uint64_t n = 1; n < pagers[0]->page_count(); ++n) {
            auto a = pagers[0]->get_page(n);
            ASSERT_TRUE(a.has_value());
            const PageImage one = *(*a)->image;
            auto b = pagers[1]->get_page(n);
            ASSERT_TRUE(b.has_value());
            ASSERT_TRUE(one == *(*b)->image) << "page " << n;
        }
        EXPECT_EQ(check_pages(*pagers[1], {roots[1]}), "");
    }
    template <class Lookup>
    void lookups_answer_as_descents();
};
INSTANTIATE_TEST_SUITE_P(Checksums, FilledTreeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "on" : "off"; });

TEST_P(FilledTreeTest, RandomOrderInsertsReadBackInOrder) {
    std::vector<std::uint64_t> ids(3000);
    for (std::uint64_t i = 0; i < ids.size(); ++i) ids[i] = i;
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(7));
    const std::uint64_t first_root = root;
    for (auto i : ids) insert(key_of(i), filled(i % 300, static_cast<std::uint8_t>(i)));
    EXPECT_NE(root, first_root);
    EXPECT_EQ(check(), "");
    auto all = scan();
    ASSERT_EQ(all.size(), ids.size());
    for (std::uint64_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].first, key_of(i));
        EXPECT_EQ(all[i].second, filled(i % 300, static_cast<std::uint8_t>(i)));
    }
    EXPECT_EQ(get(key_of(1234)), filled(1234 % 300, static_cast<std::uint8_t>(1234)));
    EXPECT_EQ(get(key_of(5000)), std::nullopt);
    EXPECT_LE(height(), 3u);
}

TEST_P(FilledTreeTest, SeeksLandOnTheFirstKeyNotBelow) {
    fill(500);
    ASSERT_GE(height(), 2u);
    // Keys are the even numbers 0..998.
    struct Case {
        std::uint64_t seek;
        std::optional<std::uint64_t> first;
    };
    for (Case c : {Case{0, 0}, Case{1, 2}, Case{500, 500}, Case{501, 502}, Case{998, 998}, Case{999, std::nullopt}}) {
        SCOPED_TRACE(c.seek);
        auto cur = btree_seek(*pager, root, ByteView(key_of(c.seek)));
        ASSERT_TRUE(cur.has_value());
        auto r = cur->next(*pager);
        ASSERT_TRUE(r.has_value());
        if (!c.first) {
            EXPECT_FALSE(r->has_value());
            for (int i = 0; i < 3; ++i) EXPECT_FALSE(cur->next(*pager)->has_value());
        } else {
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ((*r)->first, key_of(*c.first));
        }
    }
    // Between the last key of one leaf and the first of the next: the next leaf's first key.
    auto leaf = read_leaf(*pager, find_leaf(*pager, root, std::nullopt).value()).value();
    auto second = read_leaf(*pager, leaf.next_leaf).value();
    Bytes between = leaf.cells.back().key;
    between.push_back(0);
    auto cur = btree_seek(*pager, root, ByteView(between));
    ASSERT_TRUE(cur.has_value());
    EXPECT_EQ(cur->next(*pager)->value().first, second.cells.front().key);
}

TEST_P(FilledTreeTest, SeparatorKeysAreFoundInTheRightSubtree) {
    fill(500);
    auto top = read_interior(*pager, root);
    ASSERT_TRUE(top.has_value());
    ASSERT_FALSE(top->cells.empty());
    for (const auto& c : top->cells) {
        auto leaf = find_leaf(*pager, root, ByteView(c.key));
        ASSERT_TRUE(leaf.has_value());
        EXPECT_NE(*leaf, find_leaf(*pager, c.child, std::nullopt).value());
        EXPECT_TRUE(get(c.key).has_value());
    }
}

TEST_P(FilledTreeTest, DeletingEverythingKeepsTheRootAndEmptyLeaves) {
    fill(400);
    const std::uint64_t r = root;
    const std::uint64_t leaves_before = [&] {
        std::string f;
        return tree_shape(*pager, root, f).leaves;
    }();
    // Empty a middle leaf first: a scan passes over it.
    auto first_leaf = read_leaf(*pager, find_leaf(*pager, root, std::nullopt).value()).value();
    auto middle = read_leaf(*pager, first_leaf.next_leaf).value();
    for (auto& c : middle.cells) EXPECT_TRUE(btree_delete(*pager, root, c.key).value());
    EXPECT_EQ(scan().size(), 400 - middle.cells.size());
    EXPECT_EQ(check(), "");

    for (std::uint64_t i = 0; i < 400; ++i) {
        auto d = btree_delete(*pager, root, key_of(i * 2));
        ASSERT_TRUE(d.has_value());
    }
    EXPECT_FALSE(btree_delete(*pager, root, key_of(0)).value());
    EXPECT_EQ(root, r);
    EXPECT_TRUE(scan().empty());
    std::string f;
    auto shape = tree_shape(*pager, root, f);
    EXPECT_EQ(f, "");
    EXPECT_EQ(shape.leaves, leaves_before);
    EXPECT_EQ(shape.keys, 0u);
    EXPECT_FALSE(is_empty_tree(*pager, root).value());

    // A later insert goes into the empty leaf a descent finds.
    const Bytes k = key_of(301);
    const std::uint64_t leaf = find_leaf(*pager, root, ByteView(k)).value();
    insert(k, bytes("back"));
    EXPECT_EQ(root, r);
    EXPECT_EQ(read_leaf(*pager, leaf)->cells.size(), 1u);
    EXPECT_EQ(scan().size(), 1u);
}

// Keys deleted leaf by leaf must leave every page, the free list included, byte for byte as
// the same keys deleted one at a time do; a wrong leaf bound would keep or lose keys.
// Lookups that keep their last leaf (and, for the ascending one, its parse and the place of
// the last key) answer as a descent from the root does, whatever order the keys come in, for
// keys between leaves and beyond either end, for repeated keys, for overflow values, and after
// a write that moves keys into or out of the kept leaf.
TEST_P(FilledTreeTest, LookupsKeepingTheirLeafAnswerAsDescentsDo) {
    lookups_answer_as_descents<BTreeLookup>();
    lookups_answer_as_descents<AscendingLookup>();
}

template <class Lookup>
void FilledTreeTest::lookups_answer_as_descents() {
    SCOPED_TRACE(typeid(Lookup).name());
    TearDown();
    SetUp();
    fill(600, 40);  // the even keys 0..1198
    insert(key_of(301), filled(3 * payload(), 9));
    ASSERT_GE(height(), 2u);
    std::vector<std::uint64_t> shuffled = numbers(0, 1300, 1);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(5));
    std::vector<std::uint64_t> descending = numbers(0, 1300, 1);
    std::reverse(descending.begin(), descending.end());
    std::vector<std::uint64_t> twice;
    for (std::uint64_t i : numbers(250, 450, 3)) twice.insert(twice.end(), {i, i});
    const std::vector<std::pair<const char*, std::vector<std::uint64_t>>> cases = {
        {"ascending, present and absent", numbers(0, 1300, 1)},
        {"descending", descending},
        {"shuffled", shuffled},
        {"far apart", numbers(0, 1300, 97)},
        {"each twice", twice},
    };
    auto expect_same = [&](Lookup& lookup, std::uint64_t i) {
        Bytes value;
        auto got = lookup.get_into(key_of(i), value);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        const std::optional<Bytes> want = get(key_of(i));
        EXPECT_EQ(*got, want.has_value()) << i;
        if (*got && want) {
            EXPECT_EQ(value, *want) << i;
        }
    };
    for (const auto& [name, keys] : cases) {
        SCOPED_TRACE(name);
        Lookup lookup(*pager, root);
        for (std::uint64_t i : keys) expect_same(lookup, i);
    }
    // Writes between lookups: the kept leaf's keys move, and the tree splits under it.
    const std::uint64_t kept_root = root;
    Lookup lookup(*pager, root);
    expect_same(lookup, 400);
    insert(key_of(401), filled(30, 1));
    ASSERT_TRUE(btree_delete(*pager, root, key_of(402)).has_value());
    ASSERT_EQ(root, kept_root);
    expect_same(lookup, 401);
    expect_same(lookup, 402);
    for (std::uint64_t i = 403; i < 480; i += 2) insert(key_of(i), filled(200, 2));
    Lookup after_splits(*pager, root);
    for (std::uint64_t i = 396; i < 482; ++i) expect_same(after_splits, i);
    // Two lookups alive at once over far-apart leaves, and one made after a lookup that kept a
    // leaf ended and the tree changed: none answers from another's leaf.
    {
        Lookup low(*pager, root);
        Lookup high(*pager, root);
        for (std::uint64_t i = 0; i < 200; ++i) {
            expect_same(low, i);
            expect_same(high, 1000 + i);
        }
    }
    insert(key_of(101), filled(30, 3));
    Lookup next(*pager, root);
    for (std::uint64_t i = 96; i < 106; ++i) expect_same(next, i);
}

TEST_P(FilledTreeTest, DeletingSortedKeysLeavesThePagesOneByOneDeletesLeave) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> gone;  // key numbers, i for key_of(i)
    };
    std::vector<std::uint64_t> shuffled = numbers(0, 1200, 6);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(3));
    std::vector<std::uint64_t> with_repeats = numbers(100, 500, 4);
    with_repeats.insert(with_repeats.begin() + 20, 140);
    const std::vector<Case> cases = {
        {"every third key", numbers(0, 1200, 6)},
        {"a run spanning several leaves", numbers(300, 900, 2)},
        {"the whole tree", numbers(0, 1200, 2)},
        {"keys that are not there between ones that are", numbers(1, 1300, 3)},
        {"only keys above the last", numbers(1300, 1400, 2)},
        {"out of order", shuffled},
        {"a key twice", with_repeats},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two identical files: one deleted key by key, the other in one call.
        std::vector<std::unique_ptr<Pager>> pagers;
        std::vector<std::uint64_t> roots;
        // Two values long enough for overflow chains, so freed chains must match as well.
        twin_trees("sorted", {{301, 3, 9}, {303, 2, 8}}, pagers, roots);
        std::uint64_t present = 0;
        for (std::uint64_t i : c.gone) {
            auto d = btree_delete(*pagers[0], roots[0], key_of(i));
            ASSERT_TRUE(d.has_value());
            present += *d ? 1 : 0;
        }
        std::vector<Bytes> keys;
        for (std::uint64_t i : c.gone) keys.push_back(key_of(i));
        std::vector<ByteView> views(keys.begin(), keys.end());
        auto removed = btree_delete_sorted(*pagers[1], roots[1], views);
        ASSERT_TRUE(removed.has_value()) << removed.error().display();
        EXPECT_EQ(*removed, present);

        expect_twins_alike(pagers, roots);
        if (HasFatalFailure()) return;
        pager = std::move(pagers[1]);
        root = roots[1];
    }
}

// A checked erase hands each key's stored value to the check, stops at the first key that is
// absent, refused, failing, repeated or unfit (an overflow value, the last key of a root leaf),
// and leaves the pages that deleting the keys before that one by one leaves.
TEST_P(FilledTreeTest, ErasingCheckedKeysStopsWhereTheOneByOneDeletesWouldAndLeavesTheirPages) {
    using Stop = CheckedErase::Stop;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> keys;  // key numbers, i for key_of(i)
        std::uint64_t refused = UINT64_MAX;  // its check answers false
        std::uint64_t failing = UINT64_MAX;  // its check fails
        std::size_t erased;
        Stop stop;
        bool fails = false;
    };
    std::vector<std::uint64_t> with_repeat = numbers(100, 140, 4);
    with_repeat.insert(with_repeat.begin() + 3, 108);
    std::vector<std::uint64_t> backwards = numbers(600, 700, 4);
    backwards.push_back(10);
    backwards.push_back(12);
    std::vector<std::uint64_t> up_to_overflow = numbers(200, 302, 2);
    up_to_overflow.push_back(301);
    up_to_overflow.push_back(302);
    // Gaps of every width from one key to a leaf and more: each key is searched for from the
    // cell after the last one erased.
    std::vector<std::uint64_t> growing_gaps;
    for (std::uint64_t at = 0, gap = 1; at < 1200; at += 2 * gap, gap = gap % 90 + 1) growing_gaps.push_back(at);
    const std::vector<Case> cases = {
        {"gaps of every width", growing_gaps, UINT64_MAX, UINT64_MAX, growing_gaps.size(), Stop::Done},
        {"every third key", numbers(0, 1200, 6), UINT64_MAX, UINT64_MAX, 200, Stop::Done},
        {"a run spanning several leaves", numbers(300, 900, 2), UINT64_MAX, UINT64_MAX, 300, Stop::Done},
        {"a run up to an overflow value", up_to_overflow, UINT64_MAX, UINT64_MAX, 51, Stop::Unfit},
        {"an absent key within a leaf", {100, 104, 105, 108}, UINT64_MAX, UINT64_MAX, 2, Stop::Differs},
        {"a key above the tree", {1196, 1198, 1300}, UINT64_MAX, UINT64_MAX, 2, Stop::Differs},
        {"a refused value within a leaf", numbers(100, 140, 4), 112, UINT64_MAX, 3, Stop::Differs},
        {"a failing check within a leaf", numbers(100, 140, 4), UINT64_MAX, 116, 4, Stop::Done, true},
        {"a key twice", with_repeat, UINT64_MAX, UINT64_MAX, 3, Stop::Differs},
        {"a key below its predecessor", backwards, UINT64_MAX, UINT64_MAX, 27, Stop::Done},
        {"nothing", {}, UINT64_MAX, UINT64_MAX, 0, Stop::Done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Pager>> pagers;
        std::vector<std::uint64_t> roots;
        twin_trees("checked", {{301, 3, 9}, {303, 2, 8}}, pagers, roots);
        std::vector<Bytes> keys;
        for (std::uint64_t i : c.keys) keys.push_back(key_of(i));
        std::vector<ByteView> views(keys.begin(), keys.end());
        auto erased = btree_erase_checked(*pagers[1], roots[1], views, [&](std::size_t i, ByteView value) -> Result<bool> {
            const std::uint64_t k = c.keys[i];
            EXPECT_TRUE(std::ranges::equal(value, filled(40, static_cast<std::uint8_t>(k / 2)))) << "key " << k;
            if (k == c.failing) return fail(Error::storage("check failed"));
            return k != c.refused;
        });
        const std::size_t want = c.erased;
        if (c.fails) {
            ASSERT_FALSE(erased.has_value());
            EXPECT_EQ(erased.error(), Error::storage("check failed"));
        } else {
            ASSERT_TRUE(erased.has_value()) << erased.error().display();
            EXPECT_EQ(erased->erased, want);
            EXPECT_EQ(erased->stop, c.stop);
        }
        for (std::size_t i = 0; i < want; ++i) ASSERT_TRUE(btree_delete(*pagers[0], roots[0], keys[i]).value_or(false));
        expect_twins_alike(pagers, roots);
        if (HasFatalFailure()) return;
    }
    // A tree of one leaf keeps its last key.
    path = dir + "/one_leaf";
    pager = make_pager(GetParam());
    root = create_empty_tree(*pager).value();
    for (std::uint64_t i : {2, 4, 6}) insert(key_of(i), filled(40, static_cast<std::uint8_t>(i / 2)));
    const std::vector<Bytes> keys = {key_of(2), key_of(4), key_of(6)};
    const std::vector<ByteView> views(keys.begin(), keys.end());
    auto erased = btree_erase_checked(*pager, root, views, [](std::size_t, ByteView) -> Result<bool> { return true; });
    ASSERT_TRUE(erased.has_value());
    EXPECT_EQ(erased->erased, 2u);
    EXPECT_EQ(erased->stop, Stop::Unfit);
    EXPECT_EQ(scan().size(), 1u);
}

// A kept leaf's replace and erase edit the page as btree_insert and btree_delete do, and refuse
// (changing nothing) whatever would need another page: an overflow value before or after, a
// value the leaf has no room for, the last key of a root leaf.
TEST_P(FilledTreeTest, EditsInTheKeptLeafLeaveThePagesInsertAndDeleteLeave) {
    struct Op {
        std::uint64_t key;
        std::optional<std::size_t> len;  // the new value's length; nothing: erase
        std::optional<bool> in_place;    // what the kept leaf must answer, when it is certain
    };
    const std::size_t too_long_inline = MAX_INLINE_CELL;
    std::vector<Op> ops = {
        {10, 40, true},      {12, 7, true},     {14, std::nullopt, true}, {301, 10, false},
        {20, too_long_inline, false}, {16, std::nullopt, true},
    };
    // Values grown until their leaf has no room left, and a shrink after them.
    for (std::uint64_t k = 400; k < 440; k += 2) ops.push_back({k, 700, std::nullopt});
    ops.push_back({402, 5, std::nullopt});
    std::vector<std::unique_ptr<Pager>> pagers;
    std::vector<std::uint64_t> roots;
    twin_trees("kept", {{301, 3, 9}}, pagers, roots);
    // The edit through the tree's own calls.
    auto edit = [](Pager& p, std::uint64_t& r, const Op& op, ByteView k, ByteView v) {
        if (op.len) {
            auto root_after = btree_insert(p, r, k, v);
            ASSERT_TRUE(root_after.has_value()) << root_after.error().display();
            r = *root_after;
        } else {
            ASSERT_TRUE(btree_delete(p, r, k).value());
        }
    };
    std::optional<BTreeLookup> lookup(std::in_place, *pagers[1], roots[1]);
    std::size_t refused = 0;
    for (const Op& op : ops) {
        SCOPED_TRACE(op.key);
        const Bytes k = key_of(op.key);
        const Bytes v = filled(op.len.value_or(0), static_cast<std::uint8_t>(op.key));
        edit(*pagers[0], roots[0], op, k, v);
        Bytes got;
        ASSERT_TRUE(lookup->get_into(k, got).value());
        auto edited = op.len ? lookup->replace_found(k, v) : lookup->erase_found(k);
        ASSERT_TRUE(edited.has_value()) << edited.error().display();
        if (op.in_place) {
            EXPECT_EQ(*edited, *op.in_place);
        }
        if (!*edited) {
            ++refused;
            edit(*pagers[1], roots[1], op, k, v);
            lookup.emplace(*pagers[1], roots[1]);
        }
        ASSERT_EQ(pagers[0]->page_count(), pagers[1]->page_count());
        EXPECT_EQ(pagers[0]->free_list_head(), pagers[1]->free_list_head());
        for (std::uint64_t n = 1; n < pagers[0]->page_count(); ++n) {
            const PageImage a = *pagers[0]->get_page(n).value()->image;
            ASSERT_TRUE(a == *pagers[1]->get_page(n).value()->image) << "page " << n;
        }
    }
    EXPECT_GT(refused, 2u);  // the growing values ran out of room
    EXPECT_EQ(check_pages(*pagers[1], {roots[1]}), "");
    // A key not in the kept leaf is not edited.
    Bytes got;
    ASSERT_TRUE(lookup->get_into(key_of(500), got).value());
    EXPECT_FALSE(lookup->erase_found(key_of(501)).value());
    EXPECT_FALSE(lookup->replace_found(key_of(501), bytes("v")).value());

    // A root leaf gives up keys but its last one.
    path = fmt::format("{}/kept_root", dir);
    std::filesystem::remove(path);
    pager = make_pager(GetParam());
    root = create_empty_tree(*pager).value();
    insert(bytes("a"), bytes("1"));
    insert(bytes("b"), bytes("2"));
    BTreeLookup small(*pager, root);
    ASSERT_TRUE(small.get_into(bytes("a"), got).value());
    EXPECT_TRUE(small.erase_found(bytes("a")).value());
    ASSERT_TRUE(small.get_into(bytes("b"), got).value());
    EXPECT_FALSE(small.erase_found(bytes("b")).value());
    EXPECT_EQ(get(bytes("b")), bytes("2"));
}

// A replace by the bytes a leaf already holds must not mark the leaf changed (it would go to
// the log and back into the file for nothing), while any other value, even one byte or one
// length apart, must; either way every page ends as btree_insert of the value leaves it.
TEST_P(FilledTreeTest, AReplaceMarksItsLeafChangedExactlyWhenTheValueDiffers) {
    std::vector<std::unique_ptr<Pager>> pagers;
    std::vector<std::uint64_t> roots;
    twin_trees("same", {}, pagers, roots);
    const Bytes held = filled(40, 5);  // the value of key 10
    Bytes last_byte = held;
    last_byte.back() ^= 1;
    const Bytes shorter(held.begin(), held.end() - 1);
    Bytes longer = held;
    longer.push_back(0);
    struct Case {
        const char* name;
        Bytes value;
        bool changes;
    };
    const Case cases[] = {
        {"same bytes", held, false},
        {"last byte differs", last_byte, true},
        {"one byte shorter", shorter, true},
        {"one byte longer", longer, true},
        {"the held value again after a change", held, true},
        {"and once more", held, false},
    };
    for (auto& p : pagers) ASSERT_TRUE(p->commit().has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto root_after = btree_insert(*pagers[0], roots[0], key_of(10), c.value);
        ASSERT_TRUE(root_after.has_value()) << root_after.error().display();
        ASSERT_EQ(*root_after, roots[0]);
        BTreeLookup lookup(*pagers[1], roots[1]);
        Bytes got;
        ASSERT_TRUE(lookup.get_into(key_of(10), got).value());
        const std::uint64_t changes = pagers[1]->change_count();
        auto edited = lookup.replace_found(key_of(10), c.value);
        ASSERT_TRUE(edited.has_value()) << edited.error().display();
        EXPECT_TRUE(*edited);
        EXPECT_EQ(pagers[1]->has_uncommitted(), c.changes);
        EXPECT_EQ(pagers[1]->change_count() != changes, c.changes);
        ASSERT_EQ(pagers[0]->page_count(), pagers[1]->page_count());
        for (std::uint64_t n = 1; n < pagers[0]->page_count(); ++n) {
            const PageImage a = *pagers[0]->get_page(n).value()->image;
            ASSERT_TRUE(a == *pagers[1]->get_page(n).value()->image) << "page " << n;
        }
        for (auto& p : pagers) ASSERT_TRUE(p->commit().has_value());
    }
    EXPECT_EQ(check_pages(*pagers[1], {roots[1]}), "");
}

TEST_P(FilledTreeTest, DeleteFreesOverflowChains) {
    insert(bytes("a"), filled(3 * payload() + 1, 1));
    insert(bytes("b"), bytes("x"));
    EXPECT_TRUE(btree_delete(*pager, root, bytes("a")).value());
    EXPECT_EQ(check(), "");
    EXPECT_NE(pager->free_list_head(), 0u);
    EXPECT_EQ(get(bytes("a")), std::nullopt);
}

TEST_P(FilledTreeTest, CursorContinuesAcrossWrites) {
    fill(300);
    auto cur = btree_seek(*pager, root, std::nullopt).value();
    std::vector<Bytes> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(cur.next(*pager)->value().first);
    // An odd key after the cursor in the same leaf, and a deleted one ahead of it.
    insert(key_of(11), bytes("new"));
    EXPECT_TRUE(btree_delete(*pager, root, key_of(14)).value());
    for (;;) {
        auto r = cur.next(*pager);
        ASSERT_TRUE(r.has_value());
        if (!*r) break;
        seen.push_back((*r)->first);
    }
    ASSERT_GE(seen.size(), 8u);
    EXPECT_EQ(seen[5], key_of(10));
    EXPECT_EQ(seen[6], key_of(11));
    EXPECT_EQ(seen[7], key_of(12));
    EXPECT_EQ(seen[8], key_of(16));
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// Every entry of a walk, then its error (if any), for comparing two ways of walking a tree.
template <class Next>
std::string walk_text(Next next) {
    std::string out;
    for (int guard = 0; guard < 100000; ++guard) {
        auto r = next();
        if (!r) return out + "error: " + r.error().display();
        if (!*r) return out + "end";
        out += fmt::format("{}={} ", fmt::join((*r)->first, "."), (*r)->second.size());
        out += fmt::format("{} ", std::accumulate((*r)->second.begin(), (*r)->second.end(), 0u));
    }
    return out + "runaway";
}

std::string cursor_walk(Pager& pager, std::uint64_t root) {
    auto c = btree_seek(pager, root, std::nullopt);
    if (!c) return "error: " + c.error().display();
    return walk_text([&] { return c->next(pager); });
}

std::string scan_walk(Pager& pager, std::uint64_t root) {
    auto s = BTreeScan::open(pager, root);
    if (!s) return "error: " + s.error().display();
    return walk_text([&]() -> Result<std::optional<std::pair<Bytes, Bytes>>> {
        ByteView k, v;
        auto more = s->next(k, v);
        if (!more) return fail(more.error());
        if (!*more) return std::optional<std::pair<Bytes, Bytes>>{};
        return std::optional<std::pair<Bytes, Bytes>>{{Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end())}};
    });
}

// The whole-tree scan reads uncached pages from the file in runs, past the cache: it must give
// what the cursor gives wherever a page's current image lives (file, cache, log, dirty), over
// leaves in and out of file order, and fail as the cursor fails on a damaged page.
TEST_P(FilledTreeTest, WholeTreeScanReadsWhatTheCursorReadsWhereverThePagesLie) {
    // Random order scatters the leaves through the file; some values overflow.
    std::vector<std::uint64_t> ids(2500);
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    for (const std::uint64_t i : ids) insert(key_of(i), filled(i % 97 == 0 ? 3 * payload() : 40, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(pager->commit());
    ASSERT_TRUE(pager->checkpoint());
    const std::string expected = cursor_walk(*pager, root);
    ASSERT_TRUE(expected.ends_with("end"));
    EXPECT_EQ(scan_walk(*pager, root), expected);  // every page cached

    // Committed changes that stay in the log, in a few leaves only: values of the same length,
    // so no page is added.
    for (std::uint64_t i = 1; i < 2500; i += 401) insert(key_of(i), filled(40, 200));
    ASSERT_TRUE(pager->commit());
    const std::string logged = cursor_walk(*pager, root);
    const Pager::PageIndex index = pager->wal_index();
    ASSERT_FALSE(index.empty());
    const std::uint64_t log_size = pager->wal_size();
    pager->set_checkpoint_on_drop(false);

    auto reopen = [&] {
        auto file = real_vfs()->open(path);
        EXPECT_TRUE(file.has_value());
        PageImage img;
        EXPECT_TRUE((*file)->read_at(0, img));
        auto h = HeaderPage::parse(img);
        EXPECT_TRUE(h.has_value());
        auto p = std::make_unique<Pager>(real_vfs(), path, std::move(*file), *h, GetParam());
        auto log = real_vfs()->open(wal_path(path));
        EXPECT_TRUE(log.has_value());
        p->adopt_wal(std::move(*log), index, log_size);
        return p;
    };
    {
        // Nothing cached: pages from the file and from the log.
        auto other = reopen();
        EXPECT_EQ(scan_walk(*other, root), logged);
        // Some leaves cached, then dirty ones that neither file nor log holds yet.
        for (std::uint64_t i = 0; i < 2500; i += 300) ASSERT_TRUE(btree_get(*other, root, key_of(i)));
        EXPECT_EQ(scan_walk(*other, root), logged);
        std::uint64_t r = root;
        for (std::uint64_t i = 0; i < 2500; i += 53) r = btree_insert(*other, r, key_of(i, 9), bytes("new")).value();
        EXPECT_TRUE(btree_delete(*other, r, key_of(600)).value());
        const std::string dirty = cursor_walk(*other, r);
        EXPECT_NE(dirty, logged);
        EXPECT_EQ(scan_walk(*other, r), dirty);
    }

    // A damaged leaf in the file, met while reading runs: the cursor's error.
    std::uint64_t victim = 0;
    for (std::uint64_t n = pager->page_count() - 1; n > 0; --n) {
        auto cp = pager->get_page(n);
        ASSERT_TRUE(cp.has_value());
        if ((*cp)->image->data()[0] == PAGE_TYPE_LEAF && !index.contains(n)) {
            victim = n;
            break;
        }
    }
    ASSERT_NE(victim, 0u);
    {
        auto file = real_vfs()->open(path).value();
        const std::uint8_t junk[2] = {0x5a, 0xa5};
        ASSERT_TRUE(file->write_at(victim * PAGE_SIZE + 2, junk));
    }
    auto damaged = reopen();
    const std::string failed = cursor_walk(*damaged, root);
    EXPECT_TRUE(failed.find("error: ") != std::string::npos) << failed;
    auto fresh = reopen();
    EXPECT_EQ(scan_walk(*fresh, root), failed);
}

TEST_P(FilledTreeTest, FreeTreeReturnsEveryPage) {
    fill(600, 700);
    insert(key_of(1), filled(6000, 4));
    const std::uint64_t r = root;
    EXPECT_EQ(check(), "");
    ASSERT_TRUE(free_tree(*pager, root).has_value());
    // Only the catalog leaf (when there is one) remains in a tree; all else is free.
    EXPECT_EQ(check_pages(*pager, {}), "");
    // The root is freed last, so it is the first page handed out again.
    EXPECT_EQ(pager->allocate_page().value(), r);
}

TEST_P(TreeTest, FreeingARootAndOneLeaf) {
    const std::uint64_t leaf = root;
    InteriorNode top;
    top.rightmost = leaf;
    const std::uint64_t r = pager->allocate_page().value();
    ASSERT_TRUE(write_interior(*pager, r, top).has_value());
    ASSERT_TRUE(free_tree(*pager, r).has_value());
    EXPECT_EQ(pager->free_list_head(), r);
    EXPECT_EQ(pager->allocate_page().value(), r);
    EXPECT_EQ(pager->allocate_page().value(), leaf);
    auto bad = free_page(*pager, 0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), Error::storage("cannot free invalid page 0"));
    EXPECT_EQ(free_overflow(*pager, CellValue{{}, 0, 10}).has_value(), true);  // inline: nothing
    EXPECT_EQ(free_page(*pager, pager->page_count()).error(),
              Error::storage(fmt::format("cannot free invalid page {}", pager->page_count())));
}

TEST_P(TreeTest, EmptyTreeReads) {
    EXPECT_EQ(find_leaf(*pager, root, std::nullopt).value(), root);
    EXPECT_EQ(find_leaf(*pager, root, ByteView(bytes("x"))).value(), root);
    EXPECT_EQ(get(bytes("x")), std::nullopt);
    EXPECT_TRUE(scan().empty());
    EXPECT_TRUE(is_empty_tree(*pager, root).value());
    EXPECT_TRUE(is_empty_tree(*pager, 0).value());
}

// ---------------------------------------------------------------------------
// Corrupt pages fail with Storage errors, never read past the page or loop

TEST_P(TreeTest, NeverWrittenRootIsAnInvalidType) {
    const std::uint64_t blank = pager->allocate_page().value();
    auto cp = pager->get_page(blank);
    (*cp)->image->fill(0);
    for (auto r : {find_leaf(*pager, blank, std::nullopt).error(), btree_get(*pager, blank, bytes("k")).error(),
                   btree_insert(*pager, blank, bytes("k"), bytes("v")).error(),
                   btree_seek(*pager, blank, ByteView(bytes("k"))).error(), free_tree(*pager, blank).error()})
        EXPECT_EQ(r, Error::storage("invalid b+tree page type: 0"));
    poke(blank, 0, {7});
    EXPECT_EQ(btree_delete(*pager, blank, bytes("k")).error(), Error::storage("invalid b+tree page type: 7"));
    EXPECT_EQ(read_leaf(*pager, blank).error(), Error::storage(fmt::format("page {} is not a leaf", blank)));
    EXPECT_EQ(read_interior(*pager, blank).error(),
              Error::storage(fmt::format("page {} is not an interior node", blank)));
}

TEST_P(TreeTest, CellsRunningPastThePageAreRefused) {
    for (int i = 0; i < 10; ++i) insert(key_of(static_cast<std::uint64_t>(i)), filled(100, 1));
    struct Case {
        const char* what;
        std::size_t at;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Case> cases{
        {"cell count", 2, {0x40, 0x02}},
        {"key length", 12, {0xff, 0xff}},
        {"value length", 14, {0xff, 0xff, 0x00, 0x00}},
        {"overflow flag", 18, {9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto saved = *(*pager->get_page(root))->image;
        auto cp = pager->get_page(root);
        std::copy(c.bytes.begin(), c.bytes.end(), (*cp)->image->data() + c.at);
        pager->note_change();
        auto e1 = btree_get(*pager, root, key_of(3));
        ASSERT_FALSE(e1.has_value());
        EXPECT_EQ(e1.error().kind, Error::Kind::Storage);
        EXPECT_FALSE(btree_insert(*pager, root, key_of(99), bytes("v")).has_value());
        EXPECT_FALSE(btree_delete(*pager, root, key_of(3)).has_value());
        EXPECT_FALSE(read_leaf(*pager, root).has_value());
        auto cur = btree_seek(*pager, root, std::nullopt);
        if (cur) {
            EXPECT_FALSE(cur->next(*pager).has_value());
        }
        cp = pager->get_page(root);
        *(*cp)->image = saved;
        pager->note_change();
    }
    EXPECT_EQ(scan().size(), 10u);
}

TEST_P(TreeTest, CyclesAreReportedNotFollowed) {
    // An interior node that is its own child.
    const std::uint64_t loop = pager->allocate_page().value();
    InteriorNode self;
    self.cells.push_back({bytes("m"), loop});
    self.rightmost = loop;
    ASSERT_TRUE(write_interior(*pager, loop, self).has_value());
    const Error cyc = Error::storage(fmt::format("b+tree cycle at page {}", loop));
    EXPECT_EQ(find_leaf(*pager, loop, std::nullopt).error(), cyc);
    EXPECT_EQ(btree_get(*pager, loop, bytes("a")).error(), cyc);
    EXPECT_EQ(btree_insert(*pager, loop, bytes("z"), bytes("v")).error(), cyc);
    EXPECT_EQ(free_tree(*pager, loop).error(), cyc);

    // Two leaves linked in a ring, the second one empty.
    const std::uint64_t b = pager->allocate_page().value();
    LeafNode la, lb;
    la.cells.push_back({bytes("a"), CellValue{bytes("1"), 0, 0}});
    la.next_leaf = b;
    lb.next_leaf = root;
    ASSERT_TRUE(write_leaf(*pager, root, la).has_value());
    ASSERT_TRUE(write_leaf(*pager, b, lb).has_value());
    auto cur = btree_seek(*pager, root, std::nullopt).value();
    EXPECT_TRUE(cur.next(*pager)->has_value());
    int rows = 0;
    Result<std::optional<std::pair<Bytes, Bytes>>> r;
    while ((r = cur.next(*pager)) && *r && rows < 100) ++rows;
    EXPECT_LT(rows, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::Storage);
}

TEST_P(TreeTest, BrokenOverflowChains) {
    const Bytes k = bytes("k");
    const std::size_t len = 3 * payload();
    insert(k, filled(len, 5));
    const std::uint64_t first = read_leaf(*pager, root)->cells[0].value.overflow_page;
    const std::uint64_t second = le64((*pager->get_page(first))->image->data());

    // Truncated: the second page ends the chain early.
    auto cp = pager->get_page(second);
    std::uint8_t saved[8];
    std::memcpy(saved, (*cp)->image->data(), 8);
    put_le64((*cp)->image->data(), 0);
    EXPECT_EQ(btree_get(*pager, root, k).error(), Error::storage("overflow chain truncated"));
    auto cur = btree_seek(*pager, root, std::nullopt).value();
    EXPECT_EQ(cur.next(*pager).error(), Error::storage("overflow chain truncated"));
    // The cursor has moved past the broken cell.
    EXPECT_FALSE(cur.next(*pager)->has_value());

    // A loop back to the first page.
    cp = pager->get_page(second);
    put_le64((*cp)->image->data(), first);
    EXPECT_EQ(btree_get(*pager, root, k).error().kind, Error::Kind::Storage);
    EXPECT_FALSE(free_overflow(*pager, CellValue{{}, first, static_cast<std::uint32_t>(len)}).has_value());

    // A length no file of this size could hold is refused before anything is reserved.
    cp = pager->get_page(second);
    std::memcpy((*cp)->image->data(), saved, 8);
    auto leafp = pager->get_page(root);
    std::uint8_t* cell = (*leafp)->image->data() + 12;
    const std::uint32_t huge = 0xfffffff0u;
    std::memcpy(cell + 2, &huge, 4);
    pager->note_change();
    auto e = btree_get(*pager, root, k);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, Error::Kind::Storage);
}

// An overflow chain whose later page is already owned (by another chain, or by the tree
// itself) must stop free_tree: freeing on would push that page on the free list twice and
// the next allocations would hand it out twice.
TEST_P(TreeTest, FreeTreeRefusesPagesOwnedTwiceThroughOverflowChains) {
    struct Case {
        const char* what;
        bool into_leaf;  // else into the other chain's second page
    };
    for (const Case c : {Case{"shared chain tail", false}, Case{"chain runs into its leaf", true}}) {
        SCOPED_TRACE(c.what);
        root = create_empty_tree(*pager).value();
        insert(bytes("a"), filled(payload() + 10, 1));
        insert(bytes("b"), filled(payload() + 10, 2));
        auto leaf = read_leaf(*pager, root).value();
        const std::uint64_t a1 = leaf.cells[0].value.overflow_page;
        const std::uint64_t a2 = le64((*pager->get_page(a1))->image->data());
        const std::uint64_t b1 = leaf.cells[1].value.overflow_page;
        const std::uint64_t target = c.into_leaf ? root : a2;
        auto cp = pager->get_page(b1);
        put_le64((*cp)->image->data(), target);
        (*cp)->dirty = true;
        pager->note_change();

        auto r = free_tree(*pager, root);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::storage(fmt::format("b+tree cycle at page {}", target)));
        // Whatever was freed is on the free list once.
        std::vector<std::uint64_t> listed;
        for (std::uint64_t p = pager->free_list_head(); p != 0 && listed.size() <= pager->page_count();
             p = le64((*pager->get_page(p))->image->data()))
            listed.push_back(p);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end());
    }
}


// ---------------------------------------------------------------------------
// Against a model: random inserts, replaces and deletes, checked batch by batch

TEST_P(TreeTest, MatchesAModelUnderRandomWrites) {
    std::mt19937_64 rng(GetParam() ? 11 : 12);
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };
    // Keys are drawn from a fixed pool so that replaces and deletes hit existing keys.
    std::vector<Bytes> pool(6000);
    for (auto& k : pool) {
        k.resize(pick(0, 1) ? pick(1, 24) : pick(1, 1024));
        for (auto& b : k) b = static_cast<std::uint8_t>(pick(0, 3) == 0 ? pick(0, 255) : pick('a', 'd'));
    }
    auto value_len = [&]() -> std::size_t {
        switch (pick(0, 9)) {
            case 0: return pick(0, 10000);
            case 1: case 2: case 3: return pick(200, 2000);
            default: return pick(0, 200);
        }
    };
    std::map<Bytes, Bytes, KeyLess> model;
    const int ops = 100000, batch = 5000;
    for (int op = 1; op <= ops; ++op) {
        const Bytes& k = pool[pick(0, pool.size() - 1)];
        if (pick(0, 3) == 0) {
            auto d = btree_delete(*pager, root, k);
            ASSERT_TRUE(d.has_value()) << d.error().display();
            EXPECT_EQ(*d, model.erase(k) == 1);
        } else {
            Bytes v = filled(value_len(), static_cast<std::uint8_t>(op));
            insert(k, v);
            model[k] = std::move(v);
        }
        if (op % batch != 0) continue;
        SCOPED_TRACE(op);
        ASSERT_EQ(check(), "");
        auto all = scan();
        ASSERT_EQ(all.size(), model.size());
        ASSERT_TRUE(std::equal(all.begin(), all.end(), model.begin(), model.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
        for (int i = 0; i < 100; ++i) {
            const Bytes& probe = pool[pick(0, pool.size() - 1)];
            auto it = model.find(probe);
            auto got = get(probe);
            if (it == model.end()) EXPECT_EQ(got, std::nullopt);
            else EXPECT_EQ(got, it->second);
            // A seek lands on the first model key not below the probe.
            Bytes low = probe;
            low.back() = static_cast<std::uint8_t>(low.back() ^ 1);
            auto cur = btree_seek(*pager, root, ByteView(low));
            ASSERT_TRUE(cur.has_value());
            auto first = cur->next(*pager);
            ASSERT_TRUE(first.has_value());
            auto want = model.lower_bound(low);
            if (want == model.end()) EXPECT_FALSE(first->has_value());
            else {
                ASSERT_TRUE(first->has_value());
                EXPECT_EQ((*first)->first, want->first);
            }
        }
        ASSERT_TRUE(pager->commit().has_value());
    }
    std::string fault;
    auto shape = tree_shape(*pager, root, fault);
    EXPECT_EQ(shape.height, shape.min_depth);
}

// ---------------------------------------------------------------------------
// Bulk build

// Rows whose record is `record_len` bytes long, with a 9-byte row-id key.
std::vector<Row> rows_of(std::size_t n, std::size_t record_len) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < n; ++i) {
        Row r{Value::integer(static_cast<std::int64_t>(i)), Value::text("")};
        Bytes rec;
        EXPECT_TRUE(encode_row(r, rec).has_value());
        r[1] = Value::text(std::string(record_len - rec.size(), 'r'));
        rows.push_back(std::move(r));
    }
    return rows;
}

std::vector<std::pair<Bytes, Bytes>> row_entries(const std::vector<Row>& rows, std::int64_t base) {
    std::vector<std::pair<Bytes, Bytes>> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Bytes k, v;
        encode_key_component(Value::integer(base + static_cast<std::int64_t>(i)), k);
        EXPECT_TRUE(encode_row(rows[i], v).has_value());
        out.emplace_back(std::move(k), std::move(v));
    }
    return out;
}

TEST_P(TreeTest, BulkBuildOfNothingIsOneEmptyLeaf) {
    auto r = bulk_build_row_tree(*pager, {}, 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(is_empty_tree(*pager, *r).value());
    EXPECT_EQ(read_leaf(*pager, *r)->cells.size(), 0u);
    EXPECT_EQ(check_pages(*pager, {root, *r}), "");
}

TEST_P(TreeTest, BulkBuildPacksLeavesAndChainsThem) {
    // 100-byte cells: 40 to a leaf in either page size.
    const auto rows = rows_of(100, 84);
    auto r = bulk_build_row_tree(*pager, rows, 1000);
    ASSERT_TRUE(r.has_value());
    auto top = read_interior(*pager, *r);
    ASSERT_TRUE(top.has_value());
    ASSERT_EQ(top->cells.size(), 2u);
    std::vector<std::size_t> sizes;
    for (std::uint64_t leaf = find_leaf(*pager, *r, std::nullopt).value(); leaf != 0;) {
        auto l = read_leaf(*pager, leaf).value();
        sizes.push_back(l.cells.size());
        leaf = l.next_leaf;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 40, 20}));
    const std::uint64_t old_root = root;
    root = *r;
    auto all = scan();
    EXPECT_EQ(all, row_entries(rows, 1000));
    EXPECT_EQ(decode_single_key(all.front().first)->as_int(), 1000);
    EXPECT_EQ(decode_single_key(all.back().first)->as_int(), 1099);
    EXPECT_EQ(check_pages(*pager, {old_root, root}), "");
}

TEST_P(TreeTest, BulkBuildAllocatesOverflowBeforeTheLeafItCloses) {
    // Three pages on the free list: handed out in list order.
    std::vector<std::uint64_t> spare;
    for (int i = 0; i < 3; ++i) spare.push_back(pager->allocate_page().value());
    for (auto p : spare) ASSERT_TRUE(free_page(*pager, p).has_value());
    const std::uint64_t end = pager->page_count();
    // 40 rows of 102 bytes fill the first leaf (nearly, without checksums); a 41st row whose
    // record overflows (2 pages) does not fit it.
    auto rows = rows_of(41, 86);
    rows.back()[1] = Value::text(std::string(payload() + 10, 'o'));
    auto r = bulk_build_row_tree(*pager, rows, 1);
    ASSERT_TRUE(r.has_value());
    // Overflow pages: spare[2], spare[1]; first leaf (closed by the big row): spare[0]; then
    // the last leaf and the root from the end of the file.
    auto first_leaf = find_leaf(*pager, *r, std::nullopt).value();
    EXPECT_EQ(first_leaf, spare[0]);
    auto last = read_leaf(*pager, read_leaf(*pager, first_leaf)->next_leaf).value();
    ASSERT_EQ(last.cells.size(), 1u);
    EXPECT_EQ(last.cells[0].value.overflow_page, spare[2]);
    EXPECT_EQ(read_leaf(*pager, first_leaf)->next_leaf, end);
    EXPECT_EQ(*r, end + 1);
    root = *r;
    EXPECT_EQ(scan(), row_entries(rows, 1));
}

TEST_P(TreeTest, BulkBuildReadsThroughInteriorNodesWithoutCells) {
    if (!GetParam()) GTEST_SKIP() << "one page size is enough";
    // 9-byte separators: 214 cells to an interior node, so 216 leaves leave one entry over.
    const auto rows = rows_of(216 * 40, 84);
    auto r = bulk_build_row_tree(*pager, rows, 0);
    ASSERT_TRUE(r.has_value());
    auto top = read_interior(*pager, *r);
    ASSERT_TRUE(top.has_value());
    ASSERT_EQ(top->cells.size(), 1u);
    auto lone = read_interior(*pager, top->rightmost);
    ASSERT_TRUE(lone.has_value());
    EXPECT_EQ(lone->cells.size(), 0u);
    root = *r;
    EXPECT_EQ(check_pages(*pager, {root, first_root}), "");
    Bytes last_key;
    encode_key_component(Value::integer(216 * 40 - 1), last_key);
    EXPECT_EQ(find_leaf(*pager, root, ByteView(last_key)).value(), lone->rightmost);
    EXPECT_TRUE(get(last_key).has_value());
    auto cur = btree_seek(*pager, root, ByteView(last_key)).value();
    EXPECT_EQ(cur.next(*pager)->value().first, last_key);
    EXPECT_EQ(scan().size(), rows.size());
    // An insert past the end goes under the node without cells.
    Bytes beyond;
    encode_key_component(Value::integer(1 << 20), beyond);
    insert(beyond, bytes("x"));
    EXPECT_EQ(get(beyond), bytes("x"));
    EXPECT_EQ(check_pages(*pager, {root, first_root}), "");
}

TEST_P(TreeTest, BulkBuildRefusesKeysOutOfOrderOrTooLong) {
    TreeBuilder b(*pager);
    ASSERT_TRUE(b.add(bytes("b"), bytes("1")).has_value());
    EXPECT_EQ(b.add(bytes("a"), bytes("2")).error().kind, Error::Kind::Storage);
    EXPECT_EQ(b.add(bytes("b"), bytes("2")).error().kind, Error::Kind::Storage);
    EXPECT_EQ(b.add(Bytes(1025, 'c'), bytes("2")).error(), Error::storage("key length 1025 exceeds maximum 1024"));
    auto built = b.finish();
    ASSERT_TRUE(built.has_value());
    root = *built;
    EXPECT_EQ(scan().size(), 1u);
}

// ---------------------------------------------------------------------------
// Graft

class GraftTest : public TreeTest {
protected:
    std::uint64_t build(std::int64_t base, std::size_t n, std::size_t record_len = 84) {
        auto r = bulk_build_row_tree(*pager, rows_of(n, record_len), base);
        EXPECT_TRUE(r.has_value());
        return r.value_or(0);
    }
    std::vector<std::int64_t> ids() {
        std::vector<std::int64_t> out;
        for (auto& [k, v] : scan()) out.push_back(decode_single_key(k)->as_int());
        return out;
    }
    static std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
        std::vector<std::int64_t> v;
        for (auto i = from; i < to; ++i) v.push_back(i);
        return v;
    }
};
INSTANTIATE_TEST_SUITE_P(Checksums, GraftTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "on" : "off"; });

TEST_P(GraftTest, EmptySidesAreReturnedUnchanged) {
    const std::uint64_t b = build(0, 10);
    const auto changes = pager->change_count();
    EXPECT_EQ(graft_tree(*pager, root, b).value(), b);
    EXPECT_EQ(pager->change_count(), changes);
    EXPECT_EQ(graft_tree(*pager, 0, b).value(), b);
    EXPECT_EQ(join_roots(*pager, b, root).value(), b);
}

TEST_P(GraftTest, JoinRootsPutsBsFirstKeyAboveBothTrees) {
    const std::uint64_t a = build(0, 10), b = build(10, 10);
    auto j = join_roots(*pager, a, b);
    ASSERT_TRUE(j.has_value());
    auto top = read_interior(*pager, *j).value();
    ASSERT_EQ(top.cells.size(), 1u);
    EXPECT_EQ(top.cells[0].child, a);
    EXPECT_EQ(top.rightmost, b);
    EXPECT_EQ(decode_single_key(top.cells[0].key)->as_int(), 10);

    // B whose leftmost leaf is empty has no leftmost key.
    const std::uint64_t c = build(20, 100);
    for (int i = 20; i < 60; ++i) {
        Bytes k;
        encode_key_component(Value::integer(i), k);
        ASSERT_TRUE(btree_delete(*pager, c, k).value());
    }
    EXPECT_EQ(join_roots(*pager, a, c).error(), Error::storage("empty tree has no leftmost key"));
}

TEST_P(GraftTest, OneLeafOntoOneLeaf) {
    const std::uint64_t a = build(0, 10), b = build(10, 10);
    auto g = graft_tree(*pager, a, b);
    ASSERT_TRUE(g.has_value());
    root = *g;
    EXPECT_EQ(ids(), range(0, 20));
    EXPECT_LE(height(), 2u);
    EXPECT_EQ(check_pages(*pager, {first_root, root}), "");
}

// A's right edge and B's deepest path are five levels, B's left edge two (each made of one
// tree under three joined leaves). Measured along its left edge, B would be hung three
// levels down A's right edge and the result would be eight levels deep where six is the bound.
TEST_P(GraftTest, ABWithLeavesAtDifferentDepthsKeepsTheHeightBound) {
    // Keys start .. start + 8029: leaves of 10 keys joined in front of a tree of 8000.
    auto lopsided = [&](std::int64_t start) -> std::uint64_t {
        std::uint64_t t = build(start + 30, 8000);
        for (std::int64_t at : {start + 20, start + 10, start}) {
            const std::uint64_t leaf = build(at, 10);
            // Joining roots leaves the leaf chain to the caller.
            auto first = leftmost_leaf(*pager, t);
            EXPECT_TRUE(first.has_value());
            auto cp = pager->get_page(leaf);
            EXPECT_TRUE(cp.has_value());
            for (int i = 0; i < 8; ++i) (*cp)->image->at(4 + i) = static_cast<std::uint8_t>(first.value_or(0) >> (8 * i));
            (*cp)->dirty = true;
            pager->note_change();
            auto j = join_roots(*pager, leaf, t);
            EXPECT_TRUE(j.has_value()) << j.error().display();
            t = j.value_or(0);
        }
        return t;
    };
    const std::uint64_t a = lopsided(0);
    const std::uint64_t b = lopsided(8030);
    std::string f;
    const auto ha = tree_shape(*pager, a, f).height, hb = tree_shape(*pager, b, f).height;
    auto g = graft_tree(*pager, a, b);
    ASSERT_TRUE(g.has_value()) << g.error().display();
    root = *g;
    EXPECT_EQ(ids(), range(0, 16060));
    EXPECT_LE(height(), std::max(ha, hb) + 1);
    EXPECT_EQ(check_pages(*pager, {first_root, root}), "");
}

TEST_P(GraftTest, ShapesOfBothHeights) {
    struct Case {
        std::size_t a_rows, b_rows;
    };
    // Row counts giving heights 1, 2 and 3 on either side (40 rows to a leaf).
    for (Case c : {Case{10, 8000}, Case{8000, 10}, Case{100, 8000}, Case{8000, 100}, Case{8000, 8000},
                   Case{100, 100}, Case{30, 9000}}) {
        SCOPED_TRACE(fmt::format("{} then {}", c.a_rows, c.b_rows));
        const std::uint64_t a = build(0, c.a_rows);
        const std::uint64_t b = build(static_cast<std::int64_t>(c.a_rows), c.b_rows);
        std::string f;
        const auto ha = tree_shape(*pager, a, f).height, hb = tree_shape(*pager, b, f).height;
        auto g = graft_tree(*pager, a, b);
        ASSERT_TRUE(g.has_value()) << g.error().display();
        root = *g;
        EXPECT_EQ(ids(), range(0, static_cast<std::int64_t>(c.a_rows + c.b_rows)));
        EXPECT_LE(height(), std::max(ha, hb) + 1);
        EXPECT_EQ(check_pages(*pager, {first_root, root}), "");
        Bytes k;
        encode_key_component(Value::integer(static_cast<std::int64_t>(c.a_rows)), k);
        EXPECT_TRUE(get(k).has_value());
        ASSERT_TRUE(free_tree(*pager, root).has_value());
    }
}

TEST_P(GraftTest, ManySmallAppendsStayShallowAndCompact) {
    if (!GetParam()) GTEST_SKIP() << "one page size is enough";
    const int grafts = 50000;
    root = build(0, 1);
    const std::uint64_t start_pages = pager->page_count();
    for (int i = 1; i < grafts; ++i) {
        const std::uint64_t b = build(i, 1);
        auto g = graft_tree(*pager, root, b);
        ASSERT_TRUE(g.has_value()) << g.error().display();
        root = *g;
        if (i % 10000 == 0) {
            ASSERT_TRUE(pager->commit().has_value());
        }
    }
    EXPECT_LE(height(), 3u);
    // 100-byte cells, 40 to a leaf; even half-full leaves need no more than twice that.
    const std::uint64_t leaves_needed = grafts / 40 + 1;
    EXPECT_LE(pager->page_count() - start_pages, 2 * leaves_needed + 20);
    EXPECT_EQ(check_pages(*pager, {first_root, root}), "");
    for (int i : {0, 1, 777, 25000, grafts - 1}) {
        Bytes k;
        encode_key_component(Value::integer(i), k);
        EXPECT_TRUE(get(k).has_value()) << i;
    }
    EXPECT_EQ(ids().size(), static_cast<std::size_t>(grafts));
}

TEST_P(GraftTest, RepeatedMultiLeafAppendsStayLogarithmic) {
    root = build(0, 200);
    std::int64_t next = 200;
    for (int i = 0; i < 300; ++i) {
        const std::size_t n = 41 + static_cast<std::size_t>(i * 37 % 400);
        const std::uint64_t b = build(next, n);
        next += static_cast<std::int64_t>(n);
        auto g = graft_tree(*pager, root, b);
        ASSERT_TRUE(g.has_value()) << g.error().display();
        root = *g;
    }
    EXPECT_LE(height(), 4u);
    EXPECT_EQ(ids(), range(0, next));
    EXPECT_EQ(check_pages(*pager, {first_root, root}), "");
}

// Trees built by joining roots one append at a time are as deep as the appends were many;
// every walk over them is iterative.
TEST_P(GraftTest, VeryDeepTreesAreWalkedWithoutRecursion) {
    if (!GetParam()) GTEST_SKIP() << "one page size is enough";
    const int depth = 50000;
    std::uint64_t r = build(0, 1), last_leaf = r;
    for (int i = 1; i < depth; ++i) {
        const std::uint64_t b = build(i, 1);
        auto cp = pager->get_page(last_leaf);
        put_le64((*cp)->image->data() + 4, b);
        pager->note_change();
        last_leaf = b;
        auto j = join_roots(*pager, r, b);
        ASSERT_TRUE(j.has_value());
        r = *j;
    }
    root = r;
    std::string f;
    auto shape = tree_shape(*pager, root, f);
    EXPECT_EQ(f, "");
    EXPECT_EQ(shape.height, static_cast<std::uint64_t>(depth));
    for (int i : {0, 1, depth / 2, depth - 1}) {
        Bytes k;
        encode_key_component(Value::integer(i), k);
        EXPECT_TRUE(get(k).has_value()) << i;
    }
    Bytes k;
    encode_key_component(Value::integer(-5), k);
    insert(k, bytes("deep"));
    EXPECT_EQ(get(k), bytes("deep"));
    EXPECT_EQ(scan().size(), static_cast<std::size_t>(depth) + 1);
    // Grafting onto it works from its right spine; the result is no deeper than it plus one.
    auto g = graft_tree(*pager, root, build(depth, 500));
    ASSERT_TRUE(g.has_value()) << g.error().display();
    root = *g;
    EXPECT_LE(tree_shape(*pager, root, f).height, static_cast<std::uint64_t>(depth) + 1);
    ASSERT_TRUE(free_tree(*pager, root).has_value());
    EXPECT_EQ(check_pages(*pager, {first_root}), "");
}


TEST_P(FilledTreeTest, CorruptInteriorCellsAreRefused) {
    fill(400);
    ASSERT_EQ(read_interior(*pager, root).has_value(), true);
    for (std::vector<std::uint8_t> count : {std::vector<std::uint8_t>{0xff, 0x01}, {0x00, 0x10}}) {
        auto saved = *(*pager->get_page(root))->image;
        poke(root, 2, {count[0], count[1]});
        EXPECT_EQ(btree_get(*pager, root, key_of(10)).error().kind, Error::Kind::Storage);
        EXPECT_EQ(btree_insert(*pager, root, key_of(11), bytes("v")).error().kind, Error::Kind::Storage);
        EXPECT_EQ(free_tree(*pager, root).error().kind, Error::Kind::Storage);
        *(*pager->get_page(root))->image = saved;
        pager->note_change();
    }
    // The first key's length runs past the page.
    poke(root, 12, {0xf0, 0x0f});
    EXPECT_FALSE(find_leaf(*pager, root, std::nullopt).has_value());
    EXPECT_FALSE(btree_seek(*pager, root, ByteView(key_of(3))).has_value());
    EXPECT_FALSE(read_interior(*pager, root).has_value());
}

// Descents remember how interior pages were laid out and keep that across writes which
// change other pages. Each write below is followed at once by reads routed through interior
// pages: after separators land in place, after interior and root splits, after deletes and
// overflow frees, and after a freed tree's pages come back as other trees' pages of the other
// kind.
TEST_P(FilledTreeTest, ReadsRightAfterEachWriteRouteThroughCurrentInteriorPages) {
    std::mt19937_64 rng(GetParam() ? 21 : 22);
    std::map<Bytes, Bytes, KeyLess> model;
    auto probe = [&](const Bytes& k) {
        auto it = model.find(k);
        auto got = get(k);
        if (it == model.end()) ASSERT_EQ(got, std::nullopt);
        else ASSERT_EQ(got, it->second);
    };
    auto probe_some = [&] {
        auto it = model.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.size()));
        probe(it->first);
        probe(key_of(rng() % 20000, 12));
    };
    // Long keys make interior nodes split after a few dozen separators.
    for (int i = 0; i < 3000; ++i) {
        Bytes k = key_of(rng() % 20000, 12 + rng() % 200);
        Bytes v = filled(rng() % 8 == 0 ? 3000 : rng() % 100, static_cast<std::uint8_t>(i));
        insert(k, v);
        model[k] = v;
        SCOPED_TRACE(i);
        probe(k);
        probe_some();
    }
    ASSERT_GE(height(), 3u);
    for (int i = 0; i < 1500; ++i) {
        auto it = model.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.size()));
        Bytes k = it->first;
        ASSERT_TRUE(btree_delete(*pager, root, k).value());
        model.erase(k);
        probe(k);
        probe_some();
    }
    EXPECT_EQ(check(), "");

    // The freed pages are reused last freed first: leaves become interior pages and the other
    // way round.
    ASSERT_TRUE(free_tree(*pager, root).has_value());
    model.clear();
    root = create_empty_tree(*pager).value();
    for (std::uint64_t i = 0; i < 3000; ++i) {
        Bytes k = key_of(i * 7 % 3001, 40);
        model[k] = filled(60, static_cast<std::uint8_t>(i));
        insert(k, model[k]);
        probe(k);
        probe_some();
    }
    EXPECT_EQ(check(), "");
    auto all = scan();
    ASSERT_EQ(all.size(), model.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), model.begin(), model.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
}

// A leaf's cell offsets stay with its cached image between reads; every edit of that leaf, made
// right after a read that kept them, and a rollback of edits must be seen by the next read as a
// fresh parse would see it.
TEST_P(FilledTreeTest, LeafOffsetsKeptWithTheImageFollowEveryEditAndRollback) {
    fill(600, 40);  // the even keys 0..1198
    ASSERT_TRUE(pager->commit().has_value());
    std::map<Bytes, Bytes, KeyLess> model;
    for (std::uint64_t i = 0; i < 600; ++i) model[key_of(i * 2)] = filled(40, static_cast<std::uint8_t>(i));
    auto lookup_edit = [&](bool replace) {
        BTreeLookup lookup(*pager, root);
        Bytes held;
        ASSERT_TRUE(lookup.get_into(key_of(404), held).value());
        const Bytes longer = filled(90, 3);
        ASSERT_TRUE((replace ? lookup.replace_found(key_of(404), longer) : lookup.erase_found(key_of(404))).value());
        if (replace) model[key_of(404)] = longer;
        else model.erase(key_of(404));
    };
    const std::vector<std::pair<const char*, std::function<void()>>> edits = {
        {"insert shifts the later cells", [&] { insert(key_of(401), filled(30, 1)); model[key_of(401)] = filled(30, 1); }},
        {"delete shifts them back", [&] { ASSERT_TRUE(btree_delete(*pager, root, key_of(398)).value()); model.erase(key_of(398)); }},
        {"replace in the kept leaf", [&] { lookup_edit(true); }},
        {"erase in the kept leaf", [&] { lookup_edit(false); }},
        {"rollback of the edits since the commit",
         [&] {
             ASSERT_TRUE(pager->discard_uncommitted().has_value());
             model.clear();
             for (std::uint64_t i = 0; i < 600; ++i) model[key_of(i * 2)] = filled(40, static_cast<std::uint8_t>(i));
         }},
    };
    auto expect_model = [&] {
        for (std::uint64_t i = 380; i < 430; ++i) {
            const auto it = model.find(key_of(i));
            const std::optional<Bytes> want = it == model.end() ? std::nullopt : std::optional<Bytes>(it->second);
            ASSERT_EQ(get(key_of(i)), want) << i;
        }
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        expect_model();  // the leaf is read, and its offsets kept, before the edit
        edit();
        expect_model();
    }
}

// Parsed pages are remembered per pager: two files whose trees use the same page numbers,
// read in turn, each answer from their own pages, also after one pager is replaced by another.
TEST_P(FilledTreeTest, ReadsOfTwoPagersDoNotMix) {
    fill(2000);
    ASSERT_GE(height(), 2u);
    for (int round = 0; round < 2; ++round) {
        const std::string other_path = fmt::format("{}/other{}", dir, round);
        auto other = Pager::create(real_vfs(), other_path).value();
        if (!GetParam()) {
            // Same page numbers as this file's tree: the version 1 file has no catalog leaf.
            ASSERT_TRUE(free_page(*other, other->catalog_root()).has_value());
            other->set_catalog_root(0);
        }
        std::uint64_t oroot = create_empty_tree(*other).value();
        for (std::uint64_t i = 0; i < 2000; ++i)
            oroot = btree_insert(*other, oroot, key_of(i * 2 + 1), bytes("odd")).value();
        for (std::uint64_t i = 0; i < 2000; i += 37) {
            EXPECT_EQ(get(key_of(i * 2)), filled(50, static_cast<std::uint8_t>(i)));
            EXPECT_EQ(btree_get(*other, oroot, key_of(i * 2 + 1)).value(), bytes("odd"));
            EXPECT_EQ(btree_get(*other, oroot, key_of(i * 2)).value(), std::nullopt);
            EXPECT_EQ(get(key_of(i * 2 + 1)), std::nullopt);
        }
        other->set_checkpoint_on_drop(false);
    }
}

// One thread writing two files in turn: each write splits and reroutes pages whose numbers
// the other file's tree uses too, so a parse of one pager's page that routed a descent of the
// other, or an edit that forgot the wrong pager's parse, lands keys in the wrong leaf.
TEST_P(FilledTreeTest, WritesAlternatingBetweenTwoPagersRouteEachThroughItsOwnPages) {
    std::vector<std::unique_ptr<Pager>> pagers;
    std::vector<std::uint64_t> roots;
    twin_trees("alternate", {}, pagers, roots);
    std::array<std::map<Bytes, Bytes, KeyLess>, 2> models;
    for (int side = 0; side < 2; ++side)
        for (std::uint64_t i = 0; i < 600; ++i) models[side][key_of(i * 2)] = filled(40, static_cast<std::uint8_t>(i));
    std::mt19937_64 rng(GetParam() ? 31 : 32);
    auto probe = [&](int side, const Bytes& k) {
        auto got = btree_get(*pagers[side], roots[side], k);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        auto it = models[side].find(k);
        if (it == models[side].end()) ASSERT_EQ(*got, std::nullopt);
        else ASSERT_EQ(*got, it->second);
    };
    for (int i = 0; i < 4000; ++i) {
        const int side = i % 2;
        SCOPED_TRACE(fmt::format("write {} to file {}", i, side));
        // Long keys split interior pages too; the two files get different keys and values.
        Bytes k = key_of(rng() % 5000, 12 + rng() % 150, side ? 'b' : 'a');
        if (rng() % 4 == 0 && !models[side].empty()) {
            auto it = models[side].begin();
            std::advance(it, static_cast<std::ptrdiff_t>(rng() % models[side].size()));
            k = it->first;
            ASSERT_TRUE(btree_delete(*pagers[side], roots[side], k).value());
            models[side].erase(k);
        } else {
            Bytes v = filled(rng() % 120, static_cast<std::uint8_t>(i));
            auto r = btree_insert(*pagers[side], roots[side], k, v);
            ASSERT_TRUE(r.has_value()) << r.error().display();
            roots[side] = *r;
            models[side][k] = std::move(v);
        }
        for (int other = 0; other < 2; ++other) {
            probe(other, k);
            auto it = models[other].begin();
            std::advance(it, static_cast<std::ptrdiff_t>(rng() % models[other].size()));
            probe(other, it->first);
        }
    }
    for (int side = 0; side < 2; ++side) {
        EXPECT_EQ(check_pages(*pagers[side], {roots[side]}), "");
        std::string fault;
        EXPECT_GE(tree_shape(*pagers[side], roots[side], fault).height, 3u);
    }
}

// A log that cannot be written makes the insert that needed an eviction fail with the log's
// error; the pages written so far stay readable and nothing crashes.
TEST(TreeFaultTest, EvictionFailuresSurfaceFromInserts) {
    const testing::TempDir tmp("bptree_fault");
    const std::string dir = tmp.path();
    auto vfs = std::make_shared<testing::FaultVfs>();
    {
        auto pager = Pager::create(vfs, dir + "/db").value();
        std::uint64_t root = create_empty_tree(*pager).value();
        vfs->fail(testing::FaultVfs::Op::Write, 1, true);
        std::optional<Error> failed;
        for (std::uint64_t i = 0; i < 400000 && !failed; ++i) {
            auto r = btree_insert(*pager, root, key_of(i * 7919 % 400000), filled(200, 1));
            if (r) root = *r;
            else failed = r.error();
        }
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->kind, Error::Kind::Storage);
        EXPECT_NE(failed->message.find("WAL"), std::string::npos) << failed->message;
        vfs->clear();
        auto cur = btree_seek(*pager, root, std::nullopt);
        ASSERT_TRUE(cur.has_value());
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(cur->next(*pager).has_value());
        pager->set_checkpoint_on_drop(false);
    }
}

}  // namespace
}  // namespace quorlix
