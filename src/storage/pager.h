// Layer storage: the file layer (vfs.h), the pager and its page log, B+trees (bptree.h) and the
// snapshot page source. May use value/ only.
//
// The page file: header page, bounded page cache, allocation, checksums, and the
// page write-ahead log through which every change reaches the file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/committed_index.h"
#include "value/types.h"
#include "storage/vfs.h"
#include "storage/viewer_images.h"

namespace quorlix {

inline constexpr std::size_t PAGE_SIZE = 4096;
// Page images the cache holds at most (16 MiB), and pages the recency list follows.
inline constexpr std::uint64_t CACHE_CAPACITY = 4096;
// Which clean image leaves a full cache (but a viewer's): a page enters a first-use queue,
// and a use while it is there does not count as another (one lookup touches its pages several
// times in a row). The first-use queue gives up its oldest image while it holds more than
// CACHE_FIRST_USE of them, keeping the page's number among the last CACHE_GHOSTS so given up;
// a page asked for again while its number is kept there joins the main queue, whose least
// recently used image leaves otherwise. Pages used again and again so stay through scans and
// cycles longer than the cache, which a plain recency order would give them up to.
inline constexpr std::uint64_t CACHE_FIRST_USE = CACHE_CAPACITY / 8;
inline constexpr std::uint64_t CACHE_GHOSTS = CACHE_CAPACITY / 4;
inline constexpr std::uint64_t WAL_HEADER_SIZE = 16;
inline constexpr std::uint64_t WAL_FRAME_SIZE = 4137;
// Page number (8), flag (1) and digest (32) precede the image in a frame.
inline constexpr std::uint64_t WAL_FRAME_HEADER_SIZE = 41;
inline constexpr std::uint64_t WAL_CHECKPOINT_THRESHOLD = 4194304;
// Frames of evicted dirty pages the pager holds before it writes them to the log in one call.
inline constexpr std::size_t WAL_SPILL_FRAMES = 30;
// Pages one read from the page file takes when loads go through it in page order.
inline constexpr std::size_t READ_AHEAD_PAGES = 8;
// Largest page count a header may claim: the largest whose byte size fits a signed 64-bit
// file offset.
inline constexpr std::uint64_t MAX_PAGE_COUNT = static_cast<std::uint64_t>(INT64_MAX) / PAGE_SIZE;

// How a page file's length and its page count must relate, the one rule of the open and the
// checkpoint: the count is 1..MAX_PAGE_COUNT, the file is never longer than the count's
// pages, and, unless committed log pages are still to be copied into it (which may grow
// it), it is exactly that long. Storage errors name both numbers.
Result<void> check_page_file_length(std::uint64_t page_count, std::uint64_t file_len, bool log_to_copy);

using PageImage = std::array<std::uint8_t, PAGE_SIZE>;
static_assert(std::is_same_v<PageImage, ViewerPageImage>);

// The header page (page 0) as numbers. Byte layout: magic "DVKP", version u16,
// page size u32, page count u64, free-list head u64, catalog root u64, zeros.
struct HeaderPage {
    std::uint16_t version = 2;
    std::uint32_t page_size = PAGE_SIZE;
    std::uint64_t page_count = 1;
    std::uint64_t free_list_head = 0;
    std::uint64_t catalog_root = 0;

    // Reads the fields; fails when the magic is not "DVKP". Checks nothing else.
    static Result<HeaderPage> parse(std::span<const std::uint8_t> image);
    // The full 4096-byte image (no checksum trailer).
    PageImage image() const;
};

// CRC-32 of bytes 0..4091 against the little-endian trailer in bytes 4092..4095.
Result<void> verify_page_checksum(std::span<const std::uint8_t, PAGE_SIZE> image);
// The checksum a page image would carry.
std::uint32_t page_checksum(std::span<const std::uint8_t, PAGE_SIZE> image);

using WalDigest = std::array<std::uint8_t, 32>;
// SHA-256 of a frame's page number (8 bytes little-endian), flag byte and image.
Result<WalDigest> wal_frame_digest(std::uint64_t n, std::uint8_t flag, std::span<const std::uint8_t, PAGE_SIZE> image);

// "{}.pwal" beside the page file.
std::string wal_path(const std::string& page_file_path);
// The 4096-byte image at an offset of a log file ("WAL read failed: {}").
Result<PageImage> read_wal_page(VfsFile& log, std::uint64_t image_offset);

// What the B+tree keeps for one pager between calls (bptree/internal.h); freed by the tree,
// which knows its type.
struct BTreeScratch;
struct BTreeScratchFree {
    void operator()(BTreeScratch* scratch) const noexcept;
};

struct CachedPage {
    // Owned by the pager, which hands images out again once their page has left the cache.
    PageImage* image = nullptr;
    std::uint64_t stamp = 0;
    bool dirty = false;
    // What a reader learns of an image may stay with it while the image stays as it was: the
    // B+tree keeps a leaf's cell offsets here, then its end (empty until it has checked the
    // leaf). Dropped whenever the image is. A viewer's images never change while cached; any
    // other pager's are good while its change count is still `cells_seen`.
    std::vector<std::uint16_t> cells;
    std::uint64_t cells_seen = 0;
};

class Pager {
public:
    using PageIndex = std::unordered_map<std::uint64_t, std::uint64_t>;  // page -> image offset

    // A new page file at `path` (which must not exist), committed with an empty catalog leaf.
    static Result<std::unique_ptr<Pager>> create(std::shared_ptr<Vfs> vfs, std::string path);

    // A pager over an already opened page file whose header has been read. Starts with
    // `checkpoint_on_drop` off; the open path turns it on once it has accepted the header.
    Pager(std::shared_ptr<Vfs> vfs, std::string path, std::unique_ptr<VfsFile> file,
          const HeaderPage& header, bool checksums);
    ~Pager();
    Pager(const Pager&) = delete;
    Pager& operator=(const Pager&) = delete;

    // The cache entry of page n, read in on a miss. The pointer stays valid until the next
    // call that may insert into the cache (get_page, allocate_page, cache_insert).
    // Callers that change the image set `dirty` themselves, before the next commit.
    //
    // Two orders decide what leaves the cache. The recency list holds the CACHE_CAPACITY
    // pages used last, images or not; a page leaving it while dirty leaves the cache with its
    // image appended to the log, so the log receives the frames a cache of the least recently
    // used CACHE_CAPACITY pages would give it, in the same order. The images themselves, at
    // most CACHE_CAPACITY, are kept by use (see CACHE_FIRST_USE): a clean image may leave
    // while its page is still on the recency list, and stay after the page has left it. A
    // dirty image is never chosen by use, and every dirty page is on the list, so a full cache
    // always has a clean image to give up. A viewer keeps images by recency alone.
    Result<CachedPage*> get_page(std::uint64_t n);
    // A new page: from the free list when it has one, else appended; cached, zeroed, dirty.
    // A free-list page is taken only when it is one: not the catalog root, not taken before
    // in this pager's life without being freed again, zeros after its link, and a link that
    // stays inside the page count; otherwise a Storage error, and nothing has changed.
    Result<std::uint64_t> allocate_page();
    // Puts a copy of an image into the cache (may evict, appending a dirty victim to the log
    // first).
    Result<void> cache_insert(std::uint64_t n, std::unique_ptr<PageImage> image, bool dirty);
    // Writes one page into the page file, adding the checksum when checksums are on.
    Result<void> write_page(std::uint64_t n, std::span<const std::uint8_t, PAGE_SIZE> image);

    // Makes every change since the last commit durable in the log. Succeeds once the commit
    // frame is synced: a checkpoint that follows and fails (a page file that cannot grow)
    // leaves the log in place for a later checkpoint and does not fail the commit.
    Result<void> commit();
    // Whether anything changed since the last commit: a dirty page, a page the cache pushed
    // to the log uncommitted, or a header field. False after a commit that reached the log,
    // also when the checkpoint that followed it failed.
    bool has_uncommitted() const noexcept;
    // Goes back to the last commit: every page touched since is dropped from the cache, and
    // the header fields, the free-list bookkeeping and the log position are those of that
    // commit, so the next commit replaces whatever was appended since. When a commit has
    // failed since, the log is then cut back to the end of the last commit frame and the cut
    // synced: the failed commit may have written its own commit frame, which a later open
    // would recover. An error of the cut is returned; the cache has gone back all the same,
    // and the next discard tries the cut again.
    Result<void> discard_uncommitted();
    // From now on every commit fails with `why` and closing does not checkpoint: the cache
    // holds changes that must never reach the file (an undo that failed half-way).
    void refuse_commits(Error why);
    const std::optional<Error>& commits_refused() const noexcept { return commits_refused_; }
    // Commits, then copies the committed log into the page file and removes the log,
    // unless a read snapshot holds it.
    Result<void> checkpoint();
    // Closes and deletes the log.
    void reset_wal();
    // Makes sure the log is open, creating it with its header when not.
    Result<void> open_wal();

    // Recovery at open: take over a log file whose committed part has been read.
    void adopt_wal(std::unique_ptr<VfsFile> log, PageIndex committed_index, std::uint64_t size);

    // Header fields. Whoever sets one marks the header dirty (the setters do).
    std::uint64_t page_count() const noexcept { return page_count_; }
    std::uint64_t free_list_head() const noexcept { return free_list_head_; }
    std::uint64_t catalog_root() const noexcept { return catalog_root_; }
    std::uint16_t version() const noexcept { return version_; }
    void set_page_count(std::uint64_t n) noexcept { page_count_ = n; header_dirty_ = true; }
    // Pushes page n on the free list (its image already links to the old head).
    void set_free_list_head(std::uint64_t n) noexcept;
    void set_catalog_root(std::uint64_t n) noexcept { catalog_root_ = n; header_dirty_ = true; }
    void mark_header_dirty() noexcept { header_dirty_ = true; }
    bool header_dirty() const noexcept { return header_dirty_; }
    HeaderPage header() const noexcept;

    // Moves whenever a page image may have changed content through the B+tree or an
    // allocation, or a viewer is pointed at another state; readers that keep a parsed page, or
    // anything else learnt from the pages, learn it again when this has moved.
    std::uint64_t change_count() const noexcept { return changes_; }
    void note_change() noexcept { ++changes_; }

    bool checksums() const noexcept { return checksums_; }
    // Bytes of a page the B+tree may use: 4092 with checksums, 4096 without.
    std::size_t usable_page_size() const noexcept { return checksums_ ? PAGE_SIZE - 4 : PAGE_SIZE; }
    void set_checkpoint_on_drop(bool on) noexcept { checkpoint_on_drop_ = on; }
    bool checkpoint_on_drop() const noexcept { return checkpoint_on_drop_; }

    const std::string& path() const noexcept { return path_; }
    // Follows the page file to a new name after it was renamed: its log from then on is the
    // one beside the new name. Only while no log is open, or once the open log has been
    // renamed along with it.
    void set_path(std::string path) noexcept { path_ = std::move(path); }
    const std::shared_ptr<Vfs>& vfs() const noexcept { return vfs_; }
    // The page file. Whoever changes its length behind the pager's back calls forget_file_len.
    VfsFile& file() noexcept { return *file_; }
    void forget_file_len() noexcept { file_len_.reset(); }
    // Read snapshots raise this while they use the log; checkpoints then leave the log alone.
    const std::shared_ptr<std::atomic<std::uint64_t>>& readers() const noexcept { return readers_; }
    const PageIndex& wal_index() const noexcept { return wal_index_; }
    // The committed index as an immutable value for read snapshots: the same object until the
    // next commit or checkpoint changes the index, and the next one built from it and the
    // entries that changed, so handing it out costs in proportion to the last commits, not
    // to the log.
    const std::shared_ptr<const CommittedIndex>& committed_index();
    // Moves whenever the bytes at a place a committed image is read from may change: a page
    // written into the page file (checkpoints), the log removed (the next log reuses its
    // offsets), a log adopted. An image read from the page file or from a log offset while
    // the epoch stays is still what lies there.
    std::uint64_t file_epoch() const noexcept { return file_epoch_; }

    // Read snapshots: a pager of its own over the page file makes this pager a viewer of the
    // committed states of another pager of that file. A viewer never writes: its commits fail
    // and it never checkpoints. It reads the log through a read-only handle of its own.
    // Points the viewer at one committed state, given by that state's index, the other pager's
    // file epoch then, and the page count of its header; pages then read as that state has
    // them ("page {} out of bounds (snapshot page count {})" beyond it, "snapshot WAL read
    // failed: {}" and "snapshot read failed: {}" around the file layer's errors). Cached
    // images stay from one state to the next: each remembers where it was read from and is
    // read again when the state has the page elsewhere, so a viewer pays for the pages a
    // commit changed, not for its whole cache. Errors: opening the log (the file layer's).
    Result<void> view_committed(std::shared_ptr<const CommittedIndex> index, std::uint64_t epoch,
                                std::uint64_t page_count);
    bool is_viewer() const noexcept { return view_.has_value(); }
    // Makes this viewer, which must cache nothing yet, hold its images in `images`, shared
    // with the other viewers of the file, instead of a pool of its own: a page another viewer
    // holds as this state has it is taken without a read; an image it cannot get room for
    // takes the room of its own least recently used ones (or, when it holds none, is made all
    // the same); every image leaving its cache is released. Its images must never be written.
    void share_images(std::shared_ptr<ViewerImages> images) noexcept { shared_ = std::move(images); }
    // Drops a viewer's least recently used images until it caches at most `images`.
    void trim_viewed_cache(std::uint64_t images) noexcept;
    // Whether the log a viewer reads was removed while it held it open (no path lookup).
    bool viewed_log_unlinked() const { return view_ && wal_file_ && wal_file_->unlinked(); }
    const PageIndex& wal_pending() const noexcept { return wal_pending_; }
    std::uint64_t wal_size() const noexcept { return wal_size_; }
    bool wal_open() const noexcept { return wal_file_ != nullptr; }
    // Page images the cache holds.
    std::size_t cached_pages() const noexcept { return images_held_; }
    // Whether page n is on the recency list: false means that the cache holds no image of it
    // that differs from the log's or the page file's, so it may be read from there directly.
    // Callers that choose that way ask the pager for the same pages whatever images it keeps.
    bool is_cached(std::uint64_t n) const noexcept {
        const Slot* s = cache_.find(n);
        return s != nullptr && s->listed;
    }
    // The B+tree's scratch for this pager, made by the tree when it first needs it and freed
    // with the pager. It lives here rather than with the calling thread because a pager is
    // used by one thread at a time: a host's thread keeps none of it once a call returns.
    std::unique_ptr<BTreeScratch, BTreeScratchFree>& btree_scratch() noexcept { return btree_scratch_; }

private:
    // Where the use order keeps a page: nowhere, in the first-use or the main queue, set aside
    // while dirty (returning to `Main` or `FirstUse` at the next commit), or as a number only
    // among the ghosts of images the first-use queue gave up.
    enum class Keep : std::uint8_t { None, FirstUse, Main, Dirty, Ghost };
    // A cache entry: a page on the recency list (oldest first, so its victim is found without
    // scanning), a page whose image is kept, or a ghost; any of these at once. Slots live in
    // chunks that are never freed or moved while the pager lives: a Slot stays put while it is
    // in use, and a released one is reused. At most 2 * CACHE_CAPACITY + CACHE_GHOSTS are.
    struct Slot {
        CachedPage page;  // image null while none is kept
        std::uint64_t n = 0;
        Slot* older = nullptr;
        Slot* newer = nullptr;
        Slot* kept_older = nullptr;  // in the queue `keep` names
        Slot* kept_newer = nullptr;
        Keep keep = Keep::None;
        bool back_to_main = false;  // for Keep::Dirty: the queue it came from
        bool listed = false;        // on the recency list
        bool touched = false;       // listed in touched_ since the last commit
        // The log offset of a frame whose image this is, byte for byte, while the page is clean
        // (0: none known), and the file epoch then: read from that frame, or the frame a commit
        // wrote from this image. A viewer's: the offset it was read from (0: the page file).
        std::uint64_t source = 0;
        std::uint64_t epoch = 0;
    };

    // One use-order queue, oldest first.
    struct KeepQueue {
        Slot* oldest = nullptr;
        Slot* newest = nullptr;
        std::size_t size = 0;
    };

    struct View {
        std::shared_ptr<const CommittedIndex> index;
        std::uint64_t epoch = 0;
        std::uint64_t log_epoch = 0;  // of the open log handle
    };

    // Page number -> cached slot, by open addressing with linear probing. Kept at most half
    // full, so a probe always meets an empty entry; deletion shifts the entries behind back
    // instead of leaving markers, so lookups never slow down as pages come and go.
    class SlotTable {
    public:
        Slot* find(std::uint64_t n) const noexcept {
            if (size_ == 0) return nullptr;
            for (std::size_t i = home(n);; i = (i + 1) & mask_) {
                const Entry& e = entries_[i];
                if (e.slot == nullptr) return nullptr;
                if (e.n == n) return e.slot;
            }
        }
        // n must not be in the table.
        void insert(std::uint64_t n, Slot* slot);
        void erase(std::uint64_t n) noexcept;
        std::size_t size() const noexcept { return size_; }

    private:
        struct Entry {
            std::uint64_t n = 0;
            Slot* slot = nullptr;  // null: empty
        };
        std::size_t home(std::uint64_t n) const noexcept {
            return static_cast<std::size_t>((n * 0x9E3779B97F4A7C15ull) >> shift_);
        }
        void place(std::uint64_t n, Slot* slot) noexcept;

        std::vector<Entry> entries_;
        std::size_t mask_ = 0;
        unsigned shift_ = 64;
        std::size_t size_ = 0;
    };

    class Hasher;  // SHA-256 of frames, one context kept for the pager's life

    // An image buffer from the pool; its bytes are whatever they were.
    PageImage* take_image();
    // A sharing viewer's new image, within the budget when its own images let go make room;
    // else one beyond it (`beyond_budget` set), when it holds none.
    PageImage* take_shared_image(bool& beyond_budget);
    // Returns an image no cache entry holds any more to the pool.
    void give_back(PageImage* image) noexcept;
    // `known_absent`: the caller has just looked n up and missed, so the lookup is skipped.
    Result<Slot*> insert_slot(std::uint64_t n, PageImage* image, bool dirty, bool known_absent = false);
    // Evicts from the recency list until it has room for one more page.
    Result<void> make_room();
    Result<void> evict_one();
    // Gives up clean images by use until one more fits (a viewer's leave with the recency list).
    void make_image_room() noexcept;
    // Takes the image from a slot that keeps it, and releases the slot when nothing else holds it.
    void drop_image(Slot& s) noexcept;
    void release_if_unused(Slot& s) noexcept;
    KeepQueue* queue_of(Keep keep) noexcept;
    void keep_push_newest(Slot& s, Keep keep) noexcept;
    void keep_unlink(Slot& s) noexcept;
    // A use of a page whose image the slot now holds. Most uses move nothing (a first-use
    // page's uses in a row, a dirty page's, the newest main page's): they are told apart here,
    // inline, as a cursor asks for its leaf again at every cell.
    void keep_use(Slot& s) noexcept {
        if (s.keep == Keep::FirstUse || s.keep == Keep::Dirty || (s.keep == Keep::Main && main_.newest == &s)) return;
        keep_move(s);
    }
    // The rest of keep_use: a page new to the use order, a ghost asked for again, or a main
    // page not the newest there.
    void keep_move(Slot& s) noexcept;
    // Gives an evicted dirty page its frame at the end of the log; returns the log offset of
    // its image. The frame is held with the others spilled since the last write of them and
    // written once WAL_SPILL_FRAMES are held (first of all, so a failure there leaves this page
    // alone) or a commit writes its own frames after them.
    Result<std::uint64_t> spill_frame(std::uint64_t n, std::span<const std::uint8_t, PAGE_SIZE> image);
    // Writes the held frames to the log; on failure they stay held, to be written again.
    Result<void> write_spilled();
    // Called before frames are written at `at`: bytes the log file may hold from there on
    // (frames of a failed write, or uncommitted frames given up by a discard) are cut away
    // first, so frames only ever extend the file and never overwrite bytes in place. An
    // overwrite torn by a power cut could leave a damaged frame where the file's length had
    // already reached the disk; an extension leaves at worst a short tail, which recovery
    // ignores.
    Result<void> prepare_log_write(std::uint64_t at);
    // Clears the touched marks of every listed page.
    void forget_touched() noexcept;
    // Where a held frame's image lies in the spill buffer, or null when the log offset is not held.
    const std::uint8_t* spilled_image(std::uint64_t image_offset) const noexcept;
    // A slot for a new entry: an evicted one, or one from a new chunk.
    Slot* take_slot();
    void lru_unlink(Slot& s) noexcept;
    void lru_push_newest(Slot& s) noexcept;
    void note_touched(Slot& s);
    // Takes a page out of the cache without writing it anywhere.
    void drop_slot(Slot& s) noexcept;
    // Records the present header fields and log length as the last commit's.
    void remember_commit() noexcept;
    // `source`: the log offset the image came from, 0 for the page file.
    Result<void> load_page(std::uint64_t n, PageImage& out, std::uint64_t& source);
    // Page n as read ahead from the page file at the present file epoch, or null.
    const std::uint8_t* read_ahead_image(std::uint64_t n) const noexcept;
    // Reads page n into `out` together with the pages after it that only the page file holds,
    // which later loads then take from memory; false, with nothing read, when no page follows
    // it there. Errors: the file layer's.
    Result<bool> read_ahead(std::uint64_t n, std::uint64_t file_len, PageImage& out);
    Result<CachedPage*> get_viewed_page(std::uint64_t n);
    Result<void> load_viewed_page(std::uint64_t n, std::uint64_t source, PageImage& out);
    Result<std::uint64_t> file_len();
    // `epoch`: the file epoch at which cached images' sources are still good.
    Result<void> copy_log_to_file(std::uint64_t epoch);

    std::unique_ptr<VfsFile> file_;
    std::string path_;
    std::shared_ptr<Vfs> vfs_;
    SlotTable cache_;
    std::unique_ptr<VfsFile> wal_file_;
    PageIndex wal_index_;
    // wal_index_ as last handed out by committed_index(), and the entries set since; absent
    // when the index was replaced (checkpoint, adopted log) or nobody asked for it.
    std::shared_ptr<const CommittedIndex> published_;
    std::vector<CommittedIndex::Entry> unpublished_;
    std::uint64_t file_epoch_ = 0;
    std::optional<View> view_;
    PageIndex wal_pending_;
    std::uint64_t wal_size_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> readers_;
    std::uint64_t cache_capacity_ = CACHE_CAPACITY;
    std::uint64_t clock_ = 0;
    std::uint64_t changes_ = 0;
    std::uint64_t page_count_ = 1;
    std::uint64_t free_list_head_ = 0;
    std::uint64_t catalog_root_ = 0;
    std::uint16_t version_ = 2;
    bool header_dirty_ = false;
    bool checksums_ = true;
    bool checkpoint_on_drop_ = false;
    bool sync_single_attempt_ = false;
    Slot* lru_oldest_ = nullptr;
    Slot* lru_newest_ = nullptr;
    std::size_t listed_ = 0;
    std::size_t images_held_ = 0;
    KeepQueue first_use_;
    KeepQueue main_;
    KeepQueue ghosts_;
    // Cell-offset vectors of images given up, handed to the next image kept, so that slots
    // without an image hold no room for offsets.
    std::vector<std::vector<std::uint16_t>> spare_cells_;
    // Pages handed out or inserted since the last commit: every page that can be dirty is
    // here, so a commit looks at these instead of the whole cache. May hold stale numbers.
    std::vector<std::uint64_t> touched_;
    // The page file's length as last seen or set by this pager; empty when unknown.
    std::optional<std::uint64_t> file_len_;
    // Image buffers, taken from the heap in chunks that grow up to a bound (then, for a pager
    // filling its cache, larger ones mapped of their own) and are never released while the
    // pager lives, so filling the cache allocates once per chunk instead of once per image. The
    // pool never holds more than the cache's peak plus one chunk: an image leaving the cache
    // goes back to `free_images_`.
    struct ChunkFree {
        std::size_t images = 0;
        bool mapped = false;  // a block of its own mapping, not the heap's
        void operator()(PageImage* p) const noexcept;
    };
    std::vector<std::unique_ptr<PageImage, ChunkFree>> image_chunks_;
    std::vector<PageImage*> free_images_;
    std::size_t images_pooled_ = 0;
    // A viewer's images shared with other viewers (share_images): its images then come from
    // there, never from the pool, so that one leaving every viewer's cache gives its memory back.
    std::shared_ptr<ViewerImages> shared_;
    // Storage of the slots, and the slots evicted entries left free.
    std::vector<std::unique_ptr<Slot[]>> slot_chunks_;
    std::vector<Slot*> free_slots_;
    std::unique_ptr<Hasher> hasher_;
    // Frames of evicted pages not yet written, back to back as the log will hold them from
    // offset `spill_at_` on (the end of the log: `wal_size_` already counts them). Writing each
    // alone cost a system call and a partial file-cache page per frame. Uncommitted frames are
    // never read back by a recovery, so holding them promises nothing less; the pager reads
    // them from here until they are written. Allocated at the first dirty eviction.
    std::unique_ptr<std::uint8_t[]> spill_;
    std::size_t spilled_ = 0;
    std::uint64_t spill_at_ = 0;
    // Loads from the page file that follow each other in page order (a tree written in order,
    // walked in key order) read the next few pages with the one they need: one read instead
    // of one per page. Images `ahead_first_`.. as the page file held them at file epoch
    // `ahead_epoch_`; their checksums are verified as they are taken. They never enter the
    // cache unasked, so what it holds and evicts is as before.
    std::unique_ptr<std::uint8_t[]> ahead_;
    std::uint64_t ahead_first_ = 0;
    std::size_t ahead_pages_ = 0;
    std::uint64_t ahead_epoch_ = 0;
    std::uint64_t last_file_load_ = 0;
    std::uint64_t file_loads_ = 0;
    // Pages handed out from the free list and not freed since: meeting one again there means
    // the list loops.
    std::unordered_set<std::uint64_t> taken_from_free_list_;
    // Changes to that set since the last commit (page, whether it was added), undone in
    // reverse by a discard.
    std::vector<std::pair<std::uint64_t, bool>> free_list_journal_;
    // The state of the last commit, which a discard returns to: the log's length up to its
    // last commit frame (0: no log), and the header fields.
    std::uint64_t committed_wal_size_ = 0;
    std::uint64_t committed_page_count_ = 1;
    std::uint64_t committed_free_list_head_ = 0;
    std::uint64_t committed_catalog_root_ = 0;
    // A commit began writing frames and has not succeeded since: the log may hold a commit
    // frame past the last commit's end.
    bool log_tail_unsure_ = false;
    // An upper bound of the log file's length: every byte a write may have put there.
    std::uint64_t wal_file_len_ = 0;
    // After a checkpoint failed, the log size from which commits try again (0: at once).
    std::uint64_t checkpoint_retry_at_ = 0;
    std::optional<Error> commits_refused_;
    std::unique_ptr<BTreeScratch, BTreeScratchFree> btree_scratch_;
};

}  // namespace quorlix
