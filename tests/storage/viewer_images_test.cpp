#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "storage/viewer_images.h"

namespace quorlix {
namespace {

using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;  // page, source, epoch

// What a viewer would read for the key: its fields spread over the whole image, so bytes left
// from another page, source or epoch show wherever they are looked at.
void fill(ViewerPageImage& image, const Key& key) {
    const auto [n, source, epoch] = key;
    std::memset(image.data(), static_cast<int>((n * 7 + source / 4096 + epoch * 13) & 0xFF), image.size());
    for (std::size_t at : {std::size_t{0}, std::size_t{2048}, VIEWER_IMAGE_SIZE - 24}) {
        std::memcpy(image.data() + at, &n, 8);
        std::memcpy(image.data() + at + 8, &source, 8);
        std::memcpy(image.data() + at + 16, &epoch, 8);
    }
}
bool shows(const ViewerPageImage& image, const Key& key) {
    ViewerPageImage want;
    fill(want, key);
    return image == want;
}
// The key words alone: cheap enough for many threads under a thread sanitizer.
bool shows_key(const ViewerPageImage& image, const Key& key) {
    const auto [n, source, epoch] = key;
    for (std::size_t at : {std::size_t{0}, std::size_t{2048}, VIEWER_IMAGE_SIZE - 24}) {
        std::uint64_t got[3];
        std::memcpy(got, image.data() + at, sizeof got);
        if (got[0] != n || got[1] != source || got[2] != epoch) return false;
    }
    return true;
}

// The table against a map of what is published, over random finds, reads, duplicate reads and
// releases, with freed images reused: a find gives the one image published for its key with
// that key's bytes, and none once the key's last hold went (an entry left behind would hand
// out an image since reused for another page); the count of images and the kept freed ones
// stay within their bounds; the tables grow and shrink their runs through all of it.
TEST(ViewerImagesTest, FindsOnlyImagesPublishedForTheirKeyWhileReused) {
    constexpr std::uint64_t kLimit = 600;
    ViewerImages images(kLimit);
    std::map<Key, std::pair<ViewerPageImage*, int>> published;  // image, holds
    std::vector<std::pair<Key, ViewerPageImage*>> holds;
    std::mt19937_64 rng(45);
    auto random_key = [&] {
        return Key{rng() % 500, (rng() % 3) * 4096 * 7, 1 + rng() % 2};
    };
    auto release_one = [&] {
        const std::size_t i = rng() % holds.size();
        auto [key, image] = holds[i];
        holds[i] = holds.back();
        holds.pop_back();
        images.release(image);
        if (--published[key].second == 0) published.erase(key);
    };
    std::uint64_t reused = 0;
    for (int step = 0; step < 60000; ++step) {
        const std::uint64_t r = rng() % 100;
        if (r < 45 && !holds.empty()) {
            release_one();
        } else if (r < 48) {
            // A read that fails, or one beyond the budget: never published, never found.
            const Key key = random_key();
            ViewerPageImage* image = images.make(true);
            ASSERT_NE(image, nullptr);
            fill(*image, key);
            EXPECT_EQ(images.find(std::get<0>(key), std::get<1>(key), std::get<2>(key)),
                      published.count(key) ? published[key].first : nullptr);
            if (published.count(key)) {
                images.release(published[key].first);  // the find's hold
            }
            images.release(image);
        } else {
            const Key key = random_key();
            const auto [n, source, epoch] = key;
            ViewerPageImage* image = images.find(n, source, epoch);
            const auto it = published.find(key);
            if (it != published.end()) {
                ASSERT_EQ(image, it->second.first);
                EXPECT_TRUE(shows(*image, key));
                ++it->second.second;
                holds.emplace_back(key, image);
                continue;
            }
            ASSERT_EQ(image, nullptr) << "a key whose last hold went is still found";
            for (;;) {
                const std::uint64_t kept = images.kept_free();
                if ((image = images.make(false)) != nullptr) {
                    reused += images.kept_free() < kept;
                    break;
                }
                ASSERT_EQ(published.size(), kLimit);
                release_one();
            }
            fill(*image, key);
            if (r % 7 == 0) {
                // Two viewers read the same page at once: the later publish gives the first.
                ViewerPageImage* twin = images.make(true);
                fill(*twin, key);
                ASSERT_EQ(images.publish(image, n, source, epoch), image);
                ASSERT_EQ(images.publish(twin, n, source, epoch), image);
                published[key] = {image, 2};
                holds.emplace_back(key, image);
            } else {
                ASSERT_EQ(images.publish(image, n, source, epoch), image);
                published[key] = {image, 1};
            }
            holds.emplace_back(key, image);
        }
        ASSERT_EQ(images.held(), published.size());
        ASSERT_LE(images.kept_free(), images.free_bound());
    }
    EXPECT_GT(reused, 1000u) << "the run never made an image while freed ones were kept";
    for (const auto& [key, entry] : published) EXPECT_TRUE(shows(*entry.first, key));
    while (!holds.empty()) release_one();
    EXPECT_EQ(images.held(), 0u);
    EXPECT_EQ(images.kept_free(), images.free_bound());
}

// Freed images are kept up to their bound and no further, beside the budget: a full budget
// can still be made again at once from them, and what the bound does not keep is freed.
TEST(ViewerImagesTest, FreedImagesKeptWithinTheirBoundBesideTheBudget) {
    struct Case {
        std::uint64_t limit, free_bound;
    };
    for (const Case c : {Case{2, 16}, Case{600, 18}, Case{4096, 128}, Case{100000, 128}}) {
        SCOPED_TRACE(c.limit);
        ViewerImages images(c.limit);
        EXPECT_EQ(images.free_bound(), c.free_bound);
        const std::uint64_t count = std::min<std::uint64_t>(c.limit, 1000);
        std::vector<ViewerPageImage*> made;
        for (std::uint64_t i = 0; i < count; ++i) {
            made.push_back(images.make(false));
            ASSERT_NE(made.back(), nullptr);
            made.back() = images.publish(made.back(), i, 0, 1);
        }
        if (count == c.limit) {
            EXPECT_EQ(images.make(false), nullptr) << "the budget was passed";
        }
        for (ViewerPageImage* image : made) images.release(image);
        EXPECT_EQ(images.held(), 0u);
        EXPECT_EQ(images.kept_free(), std::min(count, c.free_bound));
        // Kept images come back before any is allocated, and each at most once.
        std::vector<ViewerPageImage*> again;
        const std::uint64_t kept = images.kept_free();
        for (std::uint64_t i = 0; i < kept; ++i) again.push_back(images.make(false));
        EXPECT_EQ(images.kept_free(), 0u);
        std::sort(again.begin(), again.end());
        EXPECT_EQ(std::adjacent_find(again.begin(), again.end()), again.end()) << "one image made twice";
        for (ViewerPageImage* image : again) EXPECT_NE(std::find(made.begin(), made.end(), image), made.end());
        for (ViewerPageImage* image : again) images.release(image);
        // The object goes with images kept: the leak checker of sanitized builds sees them freed.
    }
}

// Threads behaving as viewers (a small cache each, the oldest let go when the budget is
// spent) over a budget far smaller than the pages they read: every image a thread finds or
// is given shows the page it asked for, though images pass through the kept ones all the time,
// and no image is owned by two threads at once (the thread sanitizer's part).
TEST(ViewerImagesTest, ThreadsNeverSeeAnotherPageThroughAReusedImage) {
    constexpr std::uint64_t kLimit = 64;
    constexpr int kThreads = 6;
    ViewerImages images(kLimit);
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 1);
            std::vector<std::pair<Key, ViewerPageImage*>> cache;  // oldest first
            for (int step = 0; step < 10000; ++step) {
                const Key key{rng() % 150, (rng() % 2) * 8192, 1 + rng() % 2};
                const auto [n, source, epoch] = key;
                ViewerPageImage* image = images.find(n, source, epoch);
                if (image == nullptr) {
                    while ((image = images.make(false)) == nullptr && !cache.empty()) {
                        images.release(cache.front().second);
                        cache.erase(cache.begin());
                    }
                    if (image == nullptr) image = images.make(true);
                    fill(*image, key);
                    image = images.publish(image, n, source, epoch);
                }
                if (!shows_key(*image, key)) ++wrong[static_cast<std::size_t>(t)];
                cache.emplace_back(key, image);
                if (cache.size() > 12) {
                    images.release(cache.front().second);
                    cache.erase(cache.begin());
                }
            }
            for (const auto& [key, image] : cache) {
                if (!shows_key(*image, key)) ++wrong[static_cast<std::size_t>(t)];
                images.release(image);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    EXPECT_EQ(images.held(), 0u);
    EXPECT_LE(images.kept_free(), images.free_bound());
}

}  // namespace
}  // namespace quorlix
