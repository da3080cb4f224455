/*
 * Checks a page-to-offset index against plain hash maps holding the same entries. Each batch
 * passed to with() yields a further version, and expect_matches compares a version with its map by
 * size, by stored page and by a sweep of low page numbers. Fixed cases cover repeated pages and
 * very large page numbers.
 */
#include "storage/committed_index.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace quorlix {
namespace {

using Model = std::unordered_map<std::uint64_t, std::uint64_t>;

void expect_matches(const CommittedIndex& index, const Model& model, std::uint64_t probe_limit) {
    EXPECT_EQ(index.size(), model.size());
    for (const auto& [page, offset] : model) EXPECT_EQ(index.find(page), offset) << "page " << page;
    // The sweep also reaches pages the model lacks, where find must return 0. An offset of 0 would
    // look like a missing page, so the tests store only nonzero ones.
    for (std::uint64_t page = 0; page < probe_limit; ++page) {
        auto it = model.find(page);
        EXPECT_EQ(index.find(page), it == model.end() ? 0 : it->second) << "page " << page;
    }
}

// Random batches against a map, keeping every version: a later batch must never show through
// an earlier version, the way a snapshot's index must not change under it.
TEST(CommittedIndex, EveryVersionKeepsItsEntriesWhileLaterOnesAreBuilt) {
    std::mt19937_64 rng(31);
    std::vector<std::shared_ptr<const CommittedIndex>> versions{CommittedIndex::empty()};
    std::vector<Model> models{Model{}};
    std::uint64_t offset = 57;
    for (int batch = 0; batch < 60; ++batch) {
        // Mostly small page numbers, now and then one far out, so the index grows taller.
        const std::uint64_t span = batch % 10 == 9 ? (std::uint64_t{1} << (12 + batch / 10 * 6)) : 300;
        std::vector<CommittedIndex::Entry> entries;
        Model next = models.back();
        for (int i = 0; i < 1 + batch % 7; ++i) {
            const std::uint64_t page = rng() % span;
            entries.emplace_back(page, offset);
            // Overwriting gives the model the same rule as the index: the last entry for a page
            // wins.
            next[page] = offset;
            offset += 4137;
        }
        versions.push_back(versions.back()->with(entries));
        models.push_back(std::move(next));
    }
    // Comparing only after the last batch exposes a later with() that altered an earlier version.
    for (std::size_t v = 0; v < versions.size(); ++v) expect_matches(*versions[v], models[v], 320);
}

TEST(CommittedIndex, APageListedTwiceInOneBatchTakesItsLaterOffset) {
    const std::vector<CommittedIndex::Entry> entries{{5, 100}, {0, 200}, {5, 300}, {4096, 400}, {4096, 500}};
    auto index = CommittedIndex::empty()->with(entries);
    EXPECT_EQ(index->find(5), 300u);
    EXPECT_EQ(index->find(4096), 500u);
    EXPECT_EQ(index->find(0), 200u);
    EXPECT_EQ(index->size(), 3u);
    expect_matches(*CommittedIndex::of(Model{{5, 300}, {0, 200}, {4096, 500}}), Model{{5, 300}, {0, 200}, {4096, 500}},
                   70);
}

TEST(CommittedIndex, PagesAtTheLargestPageNumberFit) {
    const std::uint64_t top = static_cast<std::uint64_t>(INT64_MAX) / 4096 - 1;
    auto index = CommittedIndex::empty()->with(std::vector<CommittedIndex::Entry>{{top, 77}, {1, 88}});
    EXPECT_EQ(index->find(top), 77u);
    EXPECT_EQ(index->find(top - 1), 0u);
    EXPECT_EQ(index->find(1), 88u);
    // A page number beyond all stored ones must read as absent, not alias a stored page through
    // dropped high bits.
    EXPECT_EQ(index->find(~std::uint64_t{0}), 0u);
    EXPECT_TRUE(CommittedIndex::empty()->is_empty());
    EXPECT_EQ(CommittedIndex::empty()->find(0), 0u);
}

}  // namespace
}  // namespace quorlix
