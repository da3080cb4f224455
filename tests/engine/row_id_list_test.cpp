#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/row_id_list.h"

namespace quorlix {
namespace {

using Ids = std::vector<std::int64_t>;

// The reference: a vector in the order ids were added, each held once.
struct Model {
    Ids ids;

    bool contains(std::int64_t id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
    bool add(std::int64_t id) {
        if (contains(id)) return false;
        ids.push_back(id);
        return true;
    }
    bool remove(std::int64_t id) { return std::erase(ids, id) > 0; }
};

void expect_same(const RowIdList& list, const Model& model) {
    ASSERT_EQ(list.size(), model.ids.size());
    ASSERT_EQ(list.empty(), model.ids.empty());
    ASSERT_EQ(list.to_vector(), model.ids);
    if (!model.ids.empty()) {
        ASSERT_EQ(list.front(), model.ids.front());
    }
    ASSERT_EQ(list.ascending(), std::is_sorted(model.ids.begin(), model.ids.end()));
}

// Random adds, removals, batch removals and lookups against the reference, through every shape a
// list takes: empty, one id inline, a short scanned block, a long block searched while its ids
// ascend and hashed once they do not, blocks thick with removed places, compactions, growth and
// shrinking. Each phase favours one shape: ascending appends (rows loaded and inserted), ids from
// a small domain in any order (rows moving between keys), heavy removal down to nothing.
TEST(RowIdListTest, RandomOperationsMatchAVectorInAddedOrder) {
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        RowIdList list;
        Model model;
        std::int64_t next = static_cast<std::int64_t>(rng() % 5) - 2;
        const std::int64_t domain = seed % 2 == 0 ? 40 : 3000;
        for (int step = 0; step < 30000; ++step) {
            SCOPED_TRACE(step);
            const int phase = (step / 2500) % 4;
            const auto pick = [&] {
                if (!model.ids.empty() && rng() % 2 == 0) return model.ids[rng() % model.ids.size()];
                return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(domain)) - domain / 4;
            };
            const int op = static_cast<int>(rng() % 10);
            if (phase == 0 && op < 6) {
                next += 1 + static_cast<std::int64_t>(rng() % 3);
                ASSERT_EQ(list.add(next), model.add(next));
            } else if ((phase == 1 && op < 5) || (phase != 3 && op < 3)) {
                const std::int64_t id = pick();
                ASSERT_EQ(list.add(id), model.add(id));
            } else if (op < 8 || phase == 3) {
                if (rng() % 8 == 0) {
                    Ids gone;
                    for (int k = static_cast<int>(rng() % 40); k > 0; --k) gone.push_back(pick());
                    std::sort(gone.begin(), gone.end());
                    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
                    std::size_t want = 0;
                    for (std::int64_t id : gone) want += model.remove(id) ? 1 : 0;
                    ASSERT_EQ(list.remove_all(gone), want);
                } else {
                    const std::int64_t id = pick();
                    ASSERT_EQ(list.remove(id), model.remove(id));
                }
            } else {
                const std::int64_t id = pick();
                ASSERT_EQ(list.contains(id), model.contains(id));
            }
            if (step % 97 == 0 || list.size() < 40) expect_same(list, model);
            if (step % 1009 == 0) {
                RowIdList copy = list;
                expect_same(copy, model);
                ASSERT_TRUE(copy == list);
                RowIdList moved = std::move(copy);
                expect_same(moved, model);
            }
        }
        expect_same(list, model);
    }
}

// Ids given at construction keep their order and lose their repeats, in any order and at the
// ends of the id range.
TEST(RowIdListTest, BuiltFromIdsKeepsTheFirstPlaceOfEach) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    struct Case {
        Ids given, held;
    };
    Ids long_descending, long_repeats;
    for (std::int64_t i = 100; i > 0; --i) long_descending.push_back(i);
    for (std::int64_t i = 0; i < 100; ++i) long_repeats.push_back(i % 30);
    Ids first_thirty;
    for (std::int64_t i = 0; i < 30; ++i) first_thirty.push_back(i);
    const Case cases[] = {
        {{}, {}},
        {{7}, {7}},
        {{lo, 0, hi}, {lo, 0, hi}},
        {{hi, lo}, {hi, lo}},
        {{3, 1, 3, 2, 1}, {3, 1, 2}},
        {long_descending, long_descending},
        {long_repeats, first_thirty},
    };
    for (const Case& c : cases) {
        const RowIdList list{std::span<const std::int64_t>(c.given)};
        EXPECT_EQ(list.to_vector(), c.held);
        EXPECT_EQ(list.size(), c.held.size());
    }
}

// Putting an id among ascending ids keeps them ascending; ids out of order, or an id held
// already, leave the list alone.
TEST(RowIdListTest, InsertAscendingRefusesIdsOutOfOrderOrHeld) {
    struct Case {
        Ids start;
        std::int64_t id;
        bool done;
        Ids after;
    };
    Ids long_run;
    for (std::int64_t i = 0; i < 50; ++i) long_run.push_back(2 * i);
    Ids long_run_with_7 = long_run;
    long_run_with_7.insert(long_run_with_7.begin() + 4, 7);
    const Case cases[] = {
        {{}, 5, true, {5}},
        {{9}, 5, true, {5, 9}},
        {{2, 4, 8}, 6, true, {2, 4, 6, 8}},
        {{2, 4, 8}, 9, true, {2, 4, 8, 9}},
        {{2, 4, 8}, 4, false, {2, 4, 8}},
        {{4, 2}, 3, false, {4, 2}},
        {long_run, 7, true, long_run_with_7},
    };
    for (const Case& c : cases) {
        RowIdList list{std::span<const std::int64_t>(c.start)};
        EXPECT_EQ(list.insert_ascending(c.id), c.done);
        EXPECT_EQ(list.to_vector(), c.after);
    }
}

// The point of the list: a key that many rows share takes rows in and out at a cost that does
// not grow with the list. A list scanned per removal takes minutes here.
TEST(RowIdListTest, MovingRowsThroughALongListStaysLinear) {
    constexpr std::int64_t N = 200000;
    Ids ids;
    for (std::int64_t i = 1; i <= N; ++i) ids.push_back(i);
    RowIdList list{std::span<const std::int64_t>(ids)};
    std::mt19937_64 rng(9);
    std::vector<bool> out(N + 1);
    std::size_t outside = 0;
    for (int i = 0; i < 200000; ++i) {
        const auto id = static_cast<std::int64_t>(1 + rng() % N);
        if (out[id]) {
            ASSERT_TRUE(list.add(id));
            --outside;
        } else {
            ASSERT_TRUE(list.remove(id));
            ++outside;
        }
        out[id] = !out[id];
    }
    ASSERT_EQ(list.size() + outside, static_cast<std::size_t>(N));
    for (std::int64_t id = 1; id <= N; ++id) ASSERT_EQ(list.contains(id), !out[id]);
}

}  // namespace
}  // namespace quorlix
