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
// An image whose last hold goes leaves the budget at once, but its memory may be kept, unset
// and findable by nobody, for a later `make`: at most `free_bound()` images (one per 32 of the
// budget, at least 16, never more than 128), beside the budget. Each of the 16 lookup tables
// is kept at least half empty and never shrinks: 1 KiB, or under 64 bytes per image it ever
// held at once. All of it goes with the object.
//
// Thread-safe. Every image must be released before the object goes; viewers keep it alive
// by holding it through a shared pointer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorlix {

inline constexpr std::size_t VIEWER_IMAGE_SIZE = 4096;
using ViewerPageImage = std::array<std::uint8_t, VIEWER_IMAGE_SIZE>;

class ViewerImages {
public:
    explicit ViewerImages(std::uint64_t limit) noexcept;
    ~ViewerImages();
    ViewerImages(const ViewerImages&) = delete;
    ViewerImages& operator=(const ViewerImages&) = delete;

    // The image of page n as read from `source` (a log offset, 0 for the page file) at file
    // epoch `epoch`, held once more for the caller; null when no viewer holds one now.
    ViewerPageImage* find(std::uint64_t n, std::uint64_t source, std::uint64_t epoch);
    // A new image, held by the caller alone and found by nobody, its bytes unset (they may be
    // another page's); null when the images alive already fill the budget, unless `anyway`
    // (for a viewer that holds no image at all and must read through one whatever others hold).
    ViewerPageImage* make(bool anyway);
    // Makes an image from `make`, now read and checked, findable as page n from `source` at
    // `epoch`. When another viewer published that page meanwhile, `image` is released and
    // the other one returned, held for the caller instead.
    ViewerPageImage* publish(ViewerPageImage* image, std::uint64_t n, std::uint64_t source, std::uint64_t epoch);
    // One hold less; the last frees the image and gives its room back.
    void release(ViewerPageImage* image) noexcept;

    std::uint64_t limit() const noexcept { return limit_; }
    // Images alive now (each counted once however many viewers hold it); a moment's view.
    std::uint64_t held() const noexcept { return counts_.alive.load(std::memory_order_relaxed); }
    // Freed images kept for a later `make`, and the most that may be.
    std::uint64_t kept_free() const noexcept { return counts_.free.load(std::memory_order_relaxed); }
    std::uint64_t free_bound() const noexcept { return free_bound_; }

private:
    struct Key {
        std::uint64_t n = 0, source = 0, epoch = 0;
        bool operator==(const Key&) const = default;
    };
    struct Image;
    // Open addressing with linear probing, at most half full, so a probe always ends at an
    // empty entry; deletion shifts the run back, leaving no tombstones. Entries carry their
    // key's hash, so a probe reads an image's key only where the hashes agree.
    struct Entry {
        std::uint64_t hash = 0;
        Image* image = nullptr;  // null: empty
    };
    // Lookups and the last release of an image meet under its stripe's lock, so a viewer
    // never finds an image whose last holder is freeing it.
    struct alignas(64) Stripe {
        std::mutex mutex;
        std::unique_ptr<Entry[]> table;
        std::size_t mask = 0;  // the table's size less one; a power of two
        std::size_t count = 0;

        Entry* lookup(const Key& key, std::uint64_t hash) noexcept;
        // `image` findable under its key, which no entry has; may grow the table.
        void insert(Image* image, std::uint64_t hash);
        void erase(Entry* entry) noexcept;
    };
    static constexpr std::size_t kStripes = 16;
    static constexpr std::size_t kMaxFree = 128;

    static Image* image_of(ViewerPageImage* bytes) noexcept;
    static std::uint64_t hash_of(const Key& key) noexcept;
    Stripe& stripe_of(std::uint64_t hash) noexcept { return stripes_[hash >> 60]; }
    // A freed image's memory kept for a later `make`, or freed when the kept ones are at
    // their bound; and one taken back, or null. Both look from the first slot on, so the kept
    // images gather there (a scan stops soon) and the one freed last, still in the processor's
    // cache, is the next one made.
    void keep_or_free(Image* image) noexcept;
    Image* take_kept() noexcept;

    const std::uint64_t limit_;
    const std::size_t free_bound_;
    // Both move with every image made or freed: one line of their own, away from the stripes.
    struct alignas(64) Counts {
        std::atomic<std::uint64_t> alive{0};
        // Images in `free_`, near enough to skip a scan that would find none (or no room).
        std::atomic<std::uint64_t> free{0};
    } counts_;
    std::array<Stripe, kStripes> stripes_;
    // Freed images, taken and put back by an exchange on one slot each, so no two threads
    // ever own one image; the first `free_bound_` slots are used.
    alignas(64) std::array<std::atomic<Image*>, kMaxFree> free_{};
};

}  // namespace quorlix
