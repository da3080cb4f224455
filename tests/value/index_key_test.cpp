#include "value/index_key.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/values.h"

namespace quorlix {
namespace {

using namespace testing;

// The key is checked value by value and by kind: `==` alone would take Int 1 for Float 1.0's
// neighbour and miss a text that lost its bytes in a move.
void expect_same(const IndexKey& key, const std::vector<Value>& model, const std::string& where) {
    ASSERT_EQ(key.size(), model.size()) << where;
    EXPECT_EQ(key.empty(), model.empty()) << where;
    for (std::size_t i = 0; i < model.size(); ++i) {
        EXPECT_EQ(key[i].kind(), model[i].kind()) << where << " at " << i;
        EXPECT_EQ(key[i].cmp(model[i]), std::weak_ordering::equivalent) << where << " at " << i;
    }
    EXPECT_EQ(debug_list(key), debug_list(model)) << where;
}

Value random_value(std::mt19937_64& rng) {
    switch (rng() % 4) {
        case 0: return I(static_cast<std::int64_t>(rng() % 100));
        case 1: return F(static_cast<double>(rng() % 100) / 4);
        // Longer than a value holds inline: the text takes a block, which a move must carry
        // and a copy must duplicate.
        case 2: return T(std::string(40, 'a') + std::to_string(rng() % 100));
        default: return T(std::to_string(rng() % 100));
    }
}

// One key and a vector beside it, through every operation, across the change between a key
// held inline (one value) and a key with a block (more), both ways, and through copies and
// moves in either state. The sanitizer build catches a block freed twice or leaked.
TEST(IndexKey, FollowsAVectorOfValuesAcrossInlineAndBlockStates) {
    std::mt19937_64 rng(45);
    IndexKey key;
    std::vector<Value> model;
    for (int step = 0; step < 4000; ++step) {
        const std::string where = "step " + std::to_string(step);
        switch (rng() % 9) {
            case 0:
            case 1:
            case 2: {
                Value v = random_value(rng);
                key.push_back(v);
                model.push_back(std::move(v));
                break;
            }
            case 3: {
                const std::size_t n = rng() % 4;
                key.resize(n);
                model.resize(n);
                break;
            }
            case 4:
                key.clear();
                model.clear();
                break;
            case 5: {
                IndexKey copy(key);
                expect_same(copy, model, where + " copy");
                IndexKey assigned{I(1), I(2), I(3)};
                assigned = copy;
                expect_same(assigned, model, where + " copy-assigned");
                break;
            }
            case 6: {
                IndexKey moved(std::move(key));
                expect_same(moved, model, where + " moved");
                EXPECT_TRUE(key.empty());
                key = std::move(moved);
                break;
            }
            case 7: key.reserve(rng() % 4); break;
            default: {
                IndexKey other = rng() % 2 ? IndexKey{random_value(rng)} : IndexKey{random_value(rng), random_value(rng)};
                std::vector<Value> other_model(other.begin(), other.end());
                std::swap(key, other);
                std::swap(model, other_model);
                expect_same(other, other_model, where + " swapped out");
                break;
            }
        }
        expect_same(key, model, where);
        if (model.size() > 5) {
            key.clear();
            model.clear();
        }
    }
}

// Keys order and compare as the vectors of their values do, whatever their layout: a key of
// one value against one of two, a prefix first.
TEST(IndexKey, OrdersAsTheVectorOfItsValues) {
    const std::vector<std::vector<Value>> lists = {
        {}, {I(1)}, {F(1.0)}, {I(1), I(2)}, {I(1), T("x")}, {T("b")}, {T(std::string(40, 'b'))}, {I(0), I(9), I(9)},
    };
    for (const auto& a : lists) {
        for (const auto& b : lists) {
            const IndexKey ka(a.begin(), a.end()), kb(b.begin(), b.end());
            EXPECT_EQ(cmp_values(ka, kb), cmp_values(a, b)) << debug_list(a) << " " << debug_list(b);
            EXPECT_EQ(ValueLess{}(ka, kb), ValueLess{}(a, b)) << debug_list(a) << " " << debug_list(b);
            EXPECT_EQ(ka == kb, a == b) << debug_list(a) << " " << debug_list(b);
        }
    }
}

}  // namespace
}  // namespace quorlix
