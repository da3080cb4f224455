#include "storage/viewer_images.h"

#include <cstddef>
#include <type_traits>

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

std::size_t ViewerImages::KeyHash::operator()(const Key& k) const noexcept {
    std::uint64_t h = k.n * 0x9E3779B97F4A7C15ull;
    h ^= (k.source + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= k.epoch * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

ViewerPageImage* ViewerImages::find(std::uint64_t n, std::uint64_t source, std::uint64_t epoch) {
    const Key key{n, source, epoch};
    Stripe& stripe = stripe_of(key);
    std::lock_guard guard(stripe.mutex);
    auto it = stripe.images.find(key);
    if (it == stripe.images.end()) return nullptr;
    ++it->second->holders;
    return &it->second->bytes;
}

ViewerPageImage* ViewerImages::make(bool anyway) {
    if (anyway) {
        alive_.fetch_add(1, std::memory_order_relaxed);
    } else {
        std::uint64_t alive = alive_.load(std::memory_order_relaxed);
        do {
            if (alive >= limit_) return nullptr;
        } while (!alive_.compare_exchange_weak(alive, alive + 1, std::memory_order_relaxed));
    }
    return &(new Image)->bytes;
}

ViewerPageImage* ViewerImages::publish(ViewerPageImage* bytes, std::uint64_t n, std::uint64_t source,
                                       std::uint64_t epoch) {
    Image* image = image_of(bytes);
    image->key = Key{n, source, epoch};
    Stripe& stripe = stripe_of(image->key);
    {
        std::lock_guard guard(stripe.mutex);
        auto [it, fresh] = stripe.images.try_emplace(image->key, image);
        if (fresh) {
            image->published = true;
            return bytes;
        }
        ++it->second->holders;
        bytes = &it->second->bytes;
    }
    // The same bytes were read twice at once; the copy that lost goes with its room.
    release(&image->bytes);
    return bytes;
}

void ViewerImages::release(ViewerPageImage* bytes) noexcept {
    if (bytes == nullptr) return;
    Image* image = image_of(bytes);
    if (image->published) {
        Stripe& stripe = stripe_of(image->key);
        std::lock_guard guard(stripe.mutex);
        if (--image->holders != 0) return;
        stripe.images.erase(image->key);
    }
    delete image;
    alive_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace quorlix
