#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/database.h"
#include "engine/sorted_chunks.h"
#include "support/values.h"

namespace quorlix {
namespace {

using namespace testing;

using Ids = std::vector<std::int64_t>;

// The exact key held (kind and bytes): of equivalent keys, the map keeps the first inserted.
std::string held(const Value& v) { return v.debug(); }
std::string held(const IndexKey& k) { return debug_list(k); }

// Keys of every kind from a small domain, so that equal and equivalent keys meet often: Int 1
// and Float 1.0 (distinct keys), Text and Uuid of the same bytes (one key), Null, texts on both
// sides of the inline limit.
Value random_value(std::mt19937_64& rng, int domain) {
    const int n = static_cast<int>(rng() % static_cast<std::uint64_t>(domain));
    switch (rng() % 7) {
        case 0: return n % 50 == 0 ? Value::null() : I(n);
        case 1: return I(n - domain / 2);
        case 2: return F((n % 3 == 0 ? n : n + 0.5) * (n % 2 == 0 ? 1 : -1));
        case 3: return T(std::to_string(n));
        case 4: return Value::uuid(std::to_string(n));
        case 5: return T(std::string(28 + n % 5, 'k') + std::to_string(n));
        default: return B(n % 2 == 0);
    }
}

IndexKey random_key(std::mt19937_64& rng, Value first) {
    IndexKey key{std::move(first)};
    const auto extra = rng() % 3;  // a one-value key sorts before its longer keys
    for (std::uint64_t i = 0; i < extra; ++i) key.push_back(I(static_cast<std::int64_t>(rng() % 3)));
    return key;
}

template <class Chunks, class Model>
void expect_same_entries(const Chunks& chunks, const Model& model) {
    ASSERT_EQ(chunks.size(), model.size());
    auto m = model.begin();
    for (auto it = chunks.begin(); it != chunks.end(); ++it, ++m) {
        ASSERT_EQ(held(it->first), held(m->first));
        ASSERT_EQ(it->second, m->second);
    }
    auto r = model.rbegin();
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it, ++r) ASSERT_EQ(held(it->first), held(r->first));
}

// The two answers agree: both at the end, or at entries with the same key, value and
// predecessor.
template <class Chunks, class Model, class CIt, class MIt>
void expect_same_place(const Chunks& chunks, const Model& model, CIt c, MIt m) {
    ASSERT_EQ(c == chunks.end(), m == model.end());
    if (m != model.end()) {
        ASSERT_EQ(held(c->first), held(m->first));
        ASSERT_EQ(c->second, m->second);
    }
    ASSERT_EQ(c == chunks.begin(), m == model.begin());
    if (m != model.begin()) {
        ASSERT_EQ(held(std::prev(c)->first), held(std::prev(m)->first));
    }
}

// Random writes and reads through every call the indexes make, against std::map with the same
// comparator. The first phase mostly inserts (chunks fill and split), the second mostly erases
// (chunks thin out, merge and go), the third appends ascending keys past the end.
template <class K, class V, class MakeKey, class MakeValue>
void run_against_map(std::uint64_t seed, MakeKey make_key, MakeValue make_value) {
    std::mt19937_64 rng(seed);
    SortedChunks<K, V, ValueLess> chunks;
    std::map<K, V, ValueLess> model;
    for (int step = 0; step < 24000; ++step) {
        SCOPED_TRACE(step);
        const bool filling = step < 12000;
        K key = make_key(rng);
        auto op = rng() % 10;
        if (!filling && op < 2 && rng() % 3 != 0) op = 4;
        switch (op) {
            case 0:
            case 1:
            case 2: {
                V v = make_value(rng);
                auto a = op == 2 ? chunks.insert_or_assign(key, v) : chunks.try_emplace(key, v);
                auto b = op == 2 ? model.insert_or_assign(key, v) : model.try_emplace(key, v);
                ASSERT_EQ(a.second, b.second);
                expect_same_place(chunks, model, a.first, b.first);
                break;
            }
            case 3: {
                // A hint from lower_bound (the way the callers give it), or any entry.
                V v = make_value(rng);
                auto hint_c = chunks.lower_bound(key);
                auto hint_m = model.lower_bound(key);
                if (rng() % 2 == 0 && !model.empty()) {
                    const auto skip = static_cast<std::ptrdiff_t>(rng() % model.size());
                    hint_c = std::next(chunks.begin(), skip);
                    hint_m = std::next(model.begin(), skip);
                }
                auto a = chunks.emplace_hint(hint_c, key, v);
                auto b = model.emplace_hint(hint_m, key, v);
                expect_same_place(chunks, model, a, b);
                break;
            }
            case 4: {
                ASSERT_EQ(chunks.erase(key), model.erase(key));
                break;
            }
            case 5: {
                // Erase a run from the lower bound on, following the returned iterators.
                auto c = chunks.lower_bound(key);
                auto m = model.lower_bound(key);
                for (auto n = rng() % (filling ? 3 : 40); n > 0 && m != model.end(); --n) {
                    c = chunks.erase(c);
                    m = model.erase(m);
                    expect_same_place(chunks, model, c, m);
                }
                break;
            }
            case 6: {
                // Swap a held key for an equivalent one (a Text for a Uuid of the same bytes).
                auto c = chunks.find(key);
                auto m = model.find(key);
                ASSERT_EQ(c == chunks.end(), m == model.end());
                if (m == model.end()) break;
                auto nc = chunks.extract(c);
                auto nm = model.extract(m);
                nc.key() = key;
                nm.key() = key;
                chunks.insert(std::move(nc));
                model.insert(std::move(nm));
                break;
            }
            default: {
                expect_same_place(chunks, model, chunks.find(key), model.find(key));
                expect_same_place(chunks, model, chunks.lower_bound(key), model.lower_bound(key));
                expect_same_place(chunks, model, chunks.upper_bound(key), model.upper_bound(key));
                auto [lo, hi] = std::as_const(chunks).equal_range(key);
                auto [mlo, mhi] = model.equal_range(key);
                expect_same_place(chunks, model, lo, mlo);
                expect_same_place(chunks, model, hi, mhi);
                ASSERT_EQ(chunks.contains(key), model.contains(key));
                break;
            }
        }
        if (step % 1000 == 999) expect_same_entries(chunks, model);
        if (::testing::Test::HasFatalFailure()) return;
    }
    expect_same_entries(chunks, model);
    // Ascending appends past the end, as a load or an INSERT of growing keys makes them,
    // hinted or pushed without a search.
    for (std::int64_t i = 0; i < 1000; ++i) {
        K key = make_key(rng);
        if (!model.empty() && !ValueLess{}(model.rbegin()->first, key)) continue;
        V v = make_value(rng);
        auto a = i % 2 == 0 ? chunks.emplace_hint(chunks.end(), key, v) : chunks.push_back(key, v);
        auto b = model.emplace_hint(model.end(), key, v);
        ASSERT_EQ(held(a->first), held(b->first));
    }
    expect_same_entries(chunks, model);
    auto copy = chunks;
    EXPECT_TRUE(copy == chunks);
    chunks.clear();
    EXPECT_TRUE(chunks.empty());
    EXPECT_TRUE(chunks.begin() == chunks.end());
}

// Batches of erasures against the same entries erased one at a time from std::map: after
// every batch the entries, and the answers of lookups, inserts and single erasures that follow
// (which need the chunks' fences right), agree. A batch takes random entries (equivalent keys
// among them), often a run of neighbours that empties whole chunks, sometimes every entry, and
// gives them shuffled with repeats and the end mixed in. Searches from an earlier entry find
// what a search from the start finds.
template <class K, class V, class MakeKey, class MakeValue>
void batches_against_map(std::uint64_t seed, MakeKey make_key, MakeValue make_value) {
    std::mt19937_64 rng(seed);
    SortedChunks<K, V, ValueLess> chunks;
    std::map<K, V, ValueLess> model;
    auto fill = [&](int n) {
        for (int i = 0; i < n; ++i) {
            K key = make_key(rng);
            V v = make_value(rng);
            chunks.try_emplace(key, v);
            model.try_emplace(key, v);
        }
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        fill(round % 10 == 0 ? 3000 : 400);
        std::vector<typename SortedChunks<K, V, ValueLess>::iterator> batch;
        std::vector<std::size_t> picked;  // positions in entry order
        const std::size_t n = model.size();
        const auto shape = rng() % 4;
        if (shape == 0 && n > 0) {
            // A run of neighbours, long enough to empty chunks.
            const std::size_t from = rng() % n;
            for (std::size_t i = from; i < n && i < from + 400; ++i) picked.push_back(i);
        } else if (shape == 1 && round % 15 == 14) {
            for (std::size_t i = 0; i < n; ++i) picked.push_back(i);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                if (rng() % 5 == 0) picked.push_back(i);
        }
        std::vector<K> gone;
        {
            auto c = chunks.begin();
            auto m = model.begin();
            std::size_t at = 0;
            for (std::size_t i : picked) {
                for (; at < i; ++at, ++c, ++m) {}
                batch.push_back(c);
                gone.push_back(m->first);
            }
        }
        for (std::size_t r = 0; r < picked.size() / 4; ++r) batch.push_back(batch[rng() % batch.size()]);
        batch.push_back(chunks.end());
        if (rng() % 2 == 0) std::shuffle(batch.begin(), batch.end(), rng);
        for (const K& k : gone) model.erase(k);
        ASSERT_EQ(chunks.erase_batch(batch), picked.size());
        expect_same_entries(chunks, model);
        for (int probe = 0; probe < 200; ++probe) {
            K key = make_key(rng);
            expect_same_place(chunks, model, chunks.lower_bound(key), model.lower_bound(key));
            expect_same_place(chunks, model, chunks.find(key), model.find(key));
            // Searched from an entry at most a few chunks back, as a walk through ascending keys
            // searches from the previous key's entry.
            auto from = chunks.lower_bound(key);
            for (auto back = rng() % 300; back > 0 && from != chunks.begin(); --back) --from;
            expect_same_place(chunks, model, chunks.lower_bound_from(from, key), model.lower_bound(key));
            if (probe % 4 == 0) {
                V v = make_value(rng);
                auto a = chunks.try_emplace(key, v);
                auto b = model.try_emplace(key, v);
                ASSERT_EQ(a.second, b.second);
                expect_same_place(chunks, model, a.first, b.first);
            } else if (probe % 4 == 1) {
                ASSERT_EQ(chunks.erase(key), model.erase(key));
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
        expect_same_entries(chunks, model);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(chunks.erase_batch({}), 0u);
}

TEST(SortedChunksTest, BatchErasuresAndSearchesFromAnEntryAnswerAsTheTreeMap) {
    batches_against_map<Value, std::int64_t>(
        6, [](std::mt19937_64& rng) { return random_value(rng, 3000); },
        [](std::mt19937_64& rng) { return static_cast<std::int64_t>(rng() % 1000); });
    batches_against_map<IndexKey, Ids>(
        7, [](std::mt19937_64& rng) { return random_key(rng, random_value(rng, 1500)); },
        [](std::mt19937_64& rng) { return Ids(1 + rng() % 3, static_cast<std::int64_t>(rng() % 100)); });
}

// A head may leave an order open but never contradict it: every pair whose heads differ is
// ordered by them as `Value::cmp` orders the values.
TEST(SortedChunksTest, KeyHeadsNeverOrderTwoValuesAgainstTheirComparison) {
    const std::vector<Value> values = {
        Value::null(), B(false), B(true), I(kMin), I(-1), I(0), I(1), I(kMax),
        F(-kInf), F(-1.5), F(-0.0), F(0.0), F(1.0), F(1.5), F(kInf), F(kNaN), F(-kNaN),
        T(""), T("a"), T(std::string("a\0", 2)), T("ab"), T("abcdefgh"), T("abcdefghi"), T("abcdefgi"),
        T("\xff"), T(std::string(40, 'z')), Value::uuid("a"), Value::uuid("abcdefgh0"), Value::uuid("b"),
        Value::date("2020-01-01"), Value::date("2020-01-02"), Value::datetime("2020-01-01T00:00:00"),
    };
    for (const Value& a : values) {
        for (const Value& b : values) {
            const KeyHead ha = key_head(a), hb = key_head(b);
            if (ha == hb) continue;
            EXPECT_EQ(ha < hb, a.cmp(b) < 0) << a.debug() << " against " << b.debug();
            EXPECT_EQ(key_head(IndexKey{a, I(1)}) < key_head(IndexKey{b}), ha < hb);
        }
        EXPECT_LE(key_head(IndexKey{}), key_head(IndexKey{a}));
    }
}

TEST(SortedChunksTest, OneValueKeysAnswerAsTheTreeMapWithTheSameOrder) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        run_against_map<Value, std::int64_t>(
            seed, [](std::mt19937_64& rng) { return random_value(rng, 3000); },
            [](std::mt19937_64& rng) { return static_cast<std::int64_t>(rng() % 1000); });
    }
}

TEST(SortedChunksTest, ListKeysAnswerAsTheTreeMapWithTheSameOrder) {
    for (std::uint64_t seed : {4u, 5u}) {
        SCOPED_TRACE(seed);
        run_against_map<IndexKey, Ids>(
            seed, [](std::mt19937_64& rng) { return random_key(rng, random_value(rng, 1500)); },
            [](std::mt19937_64& rng) { return Ids(1 + rng() % 3, static_cast<std::int64_t>(rng() % 100)); });
    }
}

}  // namespace
}  // namespace quorlix
