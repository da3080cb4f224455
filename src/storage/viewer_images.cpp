#include "storage/viewer_images.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept image is poisoned while nobody holds it, so a use after the last release still shows
// in sanitized builds.
#define QUORLIX_POISON_KEPT(p) ASAN_POISON_MEMORY_REGION((p), VIEWER_IMAGE_SIZE)
#define QUORLIX_UNPOISON_KEPT(p) ASAN_UNPOISON_MEMORY_REGION((p), VIEWER_IMAGE_SIZE)
#else
#define QUORLIX_POISON_KEPT(p) ((void)(p))
#define QUORLIX_UNPOISON_KEPT(p) ((void)(p))
#endif

namespace quorlix {

// The bytes come first, so a viewer's pointer to them is a pointer to the whole image.
struct ViewerImages::Image {
    ViewerPageImage bytes;
    Key key;
    // Changed under the stripe's lock once published; before, only its maker sees it.
    std::uint64_t holders = 1;
    bool published = false;
};
ViewerImages::Image* ViewerImages::image_of(ViewerPageImage* bytes) noexcept {
    static_assert(std::is_standard_layout_v<Image> && offsetof(Image, bytes) == 0);
    return reinterpret_cast<Image*>(bytes);
}

ViewerImages::ViewerImages(std::uint64_t limit) noexcept
    : limit_(limit), free_bound_(static_cast<std::size_t>(std::clamp<std::uint64_t>(limit / 32, 16, kMaxFree))) {}

ViewerImages::~ViewerImages() {
    for (std::size_t i = 0; i < free_bound_; ++i) {
        if (Image* image = free_[i].load(std::memory_order_relaxed)) {
            QUORLIX_UNPOISON_KEPT(image);
            delete image;
        }
    }
}

// The top four bits pick the stripe, the low ones the entry: both must be mixed from every
// field, as page numbers run consecutively and log offsets step by whole frames.
std::uint64_t ViewerImages::hash_of(const Key& k) noexcept {
    std::uint64_t h = k.n * 0x9E3779B97F4A7C15ull;
    h ^= (k.source + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= k.epoch * 0x165667B19E3779F9ull;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
}

ViewerImages::Entry* ViewerImages::Stripe::lookup(const Key& key, std::uint64_t hash) noexcept {
    if (!table) return nullptr;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Entry& e = table[i];
        if (e.image == nullptr) return nullptr;
        if (e.hash == hash && e.image->key == key) return &e;
    }
}

void ViewerImages::Stripe::insert(Image* image, std::uint64_t hash) {
    if (2 * (count + 1) > (table ? mask + 1 : 0)) {
        // A stripe holds no more than the images published at once, which the budget bounds.
        const std::size_t size = table ? 2 * (mask + 1) : 64;
        auto grown = std::make_unique<Entry[]>(size);
        for (std::size_t i = 0; table && i <= mask; ++i) {
            if (table[i].image == nullptr) continue;
            std::size_t j = table[i].hash & (size - 1);
            while (grown[j].image != nullptr) j = (j + 1) & (size - 1);
            grown[j] = table[i];
        }
        table = std::move(grown);
        mask = size - 1;
    }
    std::size_t i = hash & mask;
    while (table[i].image != nullptr) i = (i + 1) & mask;
    table[i] = Entry{hash, image};
    ++count;
}

void ViewerImages::Stripe::erase(Entry* entry) noexcept {
    // Each later entry of the run moves into the hole unless its home lies after the hole,
    // so every entry stays reachable from its home without passing an empty one.
    std::size_t hole = static_cast<std::size_t>(entry - table.get());
    for (std::size_t i = (hole + 1) & mask; table[i].image != nullptr; i = (i + 1) & mask) {
        const std::size_t home = table[i].hash & mask;
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            table[hole] = table[i];
            hole = i;
        }
    }
    table[hole].image = nullptr;
    --count;
}

ViewerPageImage* ViewerImages::find(std::uint64_t n, std::uint64_t source, std::uint64_t epoch) {
    const Key key{n, source, epoch};
    const std::uint64_t hash = hash_of(key);
    Stripe& stripe = stripe_of(hash);
    std::lock_guard guard(stripe.mutex);
    Entry* entry = stripe.lookup(key, hash);
    if (entry == nullptr) return nullptr;
    ++entry->image->holders;
    return &entry->image->bytes;
}

ViewerPageImage* ViewerImages::make(bool anyway) {
    if (anyway) {
        counts_.alive.fetch_add(1, std::memory_order_relaxed);
    } else {
        std::uint64_t alive = counts_.alive.load(std::memory_order_relaxed);
        do {
            if (alive >= limit_) return nullptr;
        } while (!counts_.alive.compare_exchange_weak(alive, alive + 1, std::memory_order_relaxed));
    }
    Image* image = take_kept();
    if (image == nullptr) return &(new Image)->bytes;
    image->holders = 1;
    image->published = false;
    return &image->bytes;
}

ViewerPageImage* ViewerImages::publish(ViewerPageImage* bytes, std::uint64_t n, std::uint64_t source,
                                       std::uint64_t epoch) {
    Image* image = image_of(bytes);
    image->key = Key{n, source, epoch};
    const std::uint64_t hash = hash_of(image->key);
    Stripe& stripe = stripe_of(hash);
    {
        std::lock_guard guard(stripe.mutex);
        if (Entry* other = stripe.lookup(image->key, hash); other == nullptr) {
            stripe.insert(image, hash);
            image->published = true;
            return bytes;
        } else {
            ++other->image->holders;
            bytes = &other->image->bytes;
        }
    }
    // The same bytes were read twice at once; the copy that lost goes with its room.
    release(&image->bytes);
    return bytes;
}

void ViewerImages::release(ViewerPageImage* bytes) noexcept {
    if (bytes == nullptr) return;
    Image* image = image_of(bytes);
    if (image->published) {
        const std::uint64_t hash = hash_of(image->key);
        Stripe& stripe = stripe_of(hash);
        std::lock_guard guard(stripe.mutex);
        if (--image->holders != 0) return;
        stripe.erase(stripe.lookup(image->key, hash));
    }
    counts_.alive.fetch_sub(1, std::memory_order_relaxed);
    keep_or_free(image);
}

void ViewerImages::keep_or_free(Image* image) noexcept {
    std::uint64_t kept = counts_.free.load(std::memory_order_relaxed);
    do {
        if (kept >= free_bound_) {
            delete image;
            return;
        }
    } while (!counts_.free.compare_exchange_weak(kept, kept + 1, std::memory_order_relaxed));
    // The count was raised first, so it never reads below the images kept, nor above the bound.
    QUORLIX_POISON_KEPT(image);
    for (std::size_t i = 0; i < free_bound_; ++i) {
        Image* empty = nullptr;
        if (free_[i].load(std::memory_order_relaxed) == nullptr &&
            free_[i].compare_exchange_strong(empty, image, std::memory_order_release, std::memory_order_relaxed))
            return;
    }
    // Others filled the slots the count left room for while this one looked.
    counts_.free.fetch_sub(1, std::memory_order_relaxed);
    QUORLIX_UNPOISON_KEPT(image);
    delete image;
}

ViewerImages::Image* ViewerImages::take_kept() noexcept {
    if (counts_.free.load(std::memory_order_relaxed) == 0) return nullptr;
    for (std::size_t i = 0; i < free_bound_; ++i) {
        if (free_[i].load(std::memory_order_relaxed) == nullptr) continue;
        if (Image* image = free_[i].exchange(nullptr, std::memory_order_acquire)) {
            counts_.free.fetch_sub(1, std::memory_order_relaxed);
            QUORLIX_UNPOISON_KEPT(image);
            return image;
        }
    }
    return nullptr;
}

}  // namespace quorlix
