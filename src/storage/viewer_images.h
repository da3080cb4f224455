// Page images of one page file's committed states, shared by the viewer pagers (pager.h) that
// read them, within one budget of images however many viewers there are.
//
// An image read from a given place (a log offset, or the page file) while the file epoch
// stays is what lies there and never changes (pager.h, `file_epoch`): so the image of page n
// from source s at epoch e, read and checked by one viewer, serves every other viewer that
// wants that same (n, s, e). Viewers hold images; an image lives while one holds it, and the
// budget counts images, not holds:
//
//     ViewerImages images(4096);
//     PageImage* mine = images.find(n, source, epoch);       // held once more, or null
//     if (!mine) { mine = images.make(false); /* read, check */ mine = images.publish(mine, n, source, epoch); }
//     ...
//     images.release(mine);                                  // the last hold frees it
//
// Thread-safe. Every image must be released before the object goes; viewers keep it alive
// by holding it through a shared pointer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace quorlix {

inline constexpr std::size_t VIEWER_IMAGE_SIZE = 4096;
using ViewerPageImage = std::array<std::uint8_t, VIEWER_IMAGE_SIZE>;

class ViewerImages {
public:
    explicit ViewerImages(std::uint64_t limit) noexcept : limit_(limit) {}
    ~ViewerImages() = default;
    ViewerImages(const ViewerImages&) = delete;
    ViewerImages& operator=(const ViewerImages&) = delete;

    // The image of page n as read from `source` (a log offset, 0 for the page file) at file
    // epoch `epoch`, held once more for the caller; null when no viewer holds one now.
    ViewerPageImage* find(std::uint64_t n, std::uint64_t source, std::uint64_t epoch);
    // A new image, held by the caller alone and found by nobody, its bytes unset; null when
    // the images alive already fill the budget, unless `anyway` (for a viewer that holds no
    // image at all and must read through one whatever others hold).
    ViewerPageImage* make(bool anyway);
    // Makes an image from `make`, now read and checked, findable as page n from `source` at
    // `epoch`. When another viewer published that page meanwhile, `image` is released and
    // the other one returned, held for the caller instead.
    ViewerPageImage* publish(ViewerPageImage* image, std::uint64_t n, std::uint64_t source, std::uint64_t epoch);
    // One hold less; the last frees the image and gives its room back.
    void release(ViewerPageImage* image) noexcept;

    std::uint64_t limit() const noexcept { return limit_; }
    // Images alive now (each counted once however many viewers hold it); a moment's view.
    std::uint64_t held() const noexcept { return alive_.load(std::memory_order_relaxed); }

private:
    struct Key {
        std::uint64_t n = 0, source = 0, epoch = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Image;
    // Lookups and the last release of an image meet under its stripe's lock, so a viewer
    // never finds an image whose last holder is freeing it.
    struct alignas(64) Stripe {
        std::mutex mutex;
        std::unordered_map<Key, Image*, KeyHash> images;
    };
    static constexpr std::size_t kStripes = 16;

    static Image* image_of(ViewerPageImage* bytes) noexcept;
    Stripe& stripe_of(const Key& key) noexcept { return stripes_[KeyHash{}(key) % kStripes]; }

    const std::uint64_t limit_;
    std::atomic<std::uint64_t> alive_{0};
    std::array<Stripe, kStripes> stripes_;
};

}  // namespace quorlix
