#include "storage/pager.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "storage/crc32.h"
#include "storage/fresh_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A pooled image is poisoned while no cache entry holds it, so a use after eviction still
// shows in sanitized builds.
#define QUORLIX_POISON_IMAGE(p) ASAN_POISON_MEMORY_REGION((p), PAGE_SIZE)
#define QUORLIX_UNPOISON_IMAGE(p) ASAN_UNPOISON_MEMORY_REGION((p), PAGE_SIZE)
#define QUORLIX_UNPOISON_CHUNK(p, bytes) ASAN_UNPOISON_MEMORY_REGION((p), (bytes))
#else
#define QUORLIX_POISON_IMAGE(p) ((void)(p))
#define QUORLIX_UNPOISON_IMAGE(p) ((void)(p))
#define QUORLIX_UNPOISON_CHUNK(p, bytes) ((void)(p), (void)(bytes))
#endif

namespace quorlix {

namespace {

constexpr std::uint8_t PAGE_MAGIC[4] = {'D', 'V', 'K', 'P'};
constexpr std::uint8_t WAL_MAGIC[4] = {'D', 'W', 'A', 'L'};
constexpr std::uint16_t WAL_VERSION = 1;
constexpr std::size_t CHECKSUM_AT = PAGE_SIZE - 4;
// How far past the previous load a load may be and still read ahead (see load_page).
constexpr std::uint64_t READ_AHEAD_STRIDE = READ_AHEAD_PAGES / 2;
// Images in the pager's first chunk, and the most one chunk holds while the pool is small: a
// pager that reads a few pages takes a few. Chunks this small come from memory the heap keeps
// for reuse, which a process opening databases again and again finds warm; a larger block
// would be a fresh mapping at every open.
constexpr std::size_t FIRST_IMAGE_CHUNK = 4;
constexpr std::size_t MAX_IMAGE_CHUNK = 16;
// Once the pool holds this many images the pager is filling its cache (a bulk build, a large
// load), and further chunks are larger, each a mapping of its own: the pool grows only while
// the cache fills, so a chunk's images are taken one after another and one call faults it in
// instead of one fault per page, without touching memory the heap hands out. The pool never
// holds more than the cache's peak plus one chunk, so this bounds its slack (256 KiB).
constexpr std::size_t LARGE_CHUNKS_FROM = 256;
constexpr std::size_t LARGE_IMAGE_CHUNK = 64;
// Pages copied by one write during a checkpoint. Their frames pass through one buffer, which
// is fresh memory on every checkpoint: a small one costs few page faults and stays in the CPU
// caches between the read and the write, while the calls it saves beyond this are cheap.
constexpr std::size_t CHECKPOINT_RUN = 64;

// Header fields sit at unaligned offsets: always go through memcpy.
void put_le16(std::uint8_t* p, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::string wrap(const char* what, const Error& inner) { return fmt::format("{}: {}", what, inner.display()); }

// The byte offset of page n, refused for page numbers no valid header can reach.
Result<std::uint64_t> page_offset(std::uint64_t n) {
    if (n >= MAX_PAGE_COUNT)
        return fail(Error::storage(fmt::format("page {} is beyond the largest page number {}", n, MAX_PAGE_COUNT - 1)));
    return n * PAGE_SIZE;
}

// One SHA-256 context reused for every frame of a commit.
class FrameHasher {
public:
    // The digest is fetched once: naming it afresh for every frame costs a provider lookup
    // each time, about a tenth of hashing a frame.
    FrameHasher() : ctx_(EVP_MD_CTX_new()), md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}
    ~FrameHasher() {
        EVP_MD_free(md_);
        EVP_MD_CTX_free(ctx_);
    }
    FrameHasher(const FrameHasher&) = delete;
    FrameHasher& operator=(const FrameHasher&) = delete;

    Result<WalDigest> digest(std::uint64_t n, std::uint8_t flag, std::span<const std::uint8_t, PAGE_SIZE> image) {
        std::uint8_t head[9];
        put_le64(head, n);
        head[8] = flag;
        WalDigest out{};
        unsigned len = 0;
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md_ != nullptr ? md_ : EVP_sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx_, head, sizeof head) != 1 || EVP_DigestUpdate(ctx_, image.data(), image.size()) != 1 ||
            EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size())
            return fail(Error::storage("SHA-256 digest failed"));
        return out;
    }

    // The 41 bytes that precede the image in a frame.
    Result<void> frame_header(std::uint64_t n, std::uint8_t flag, std::span<const std::uint8_t, PAGE_SIZE> image,
                              std::uint8_t* out) {
        auto d = digest(n, flag, image);
        if (!d) return fail(d.error());
        put_le64(out, n);
        out[8] = flag;
        std::memcpy(out + 9, d->data(), d->size());
        return {};
    }

private:
    EVP_MD_CTX* ctx_;
    EVP_MD* md_;
};

Result<void> read_wal_into(VfsFile* log, std::uint64_t image_offset, std::span<std::uint8_t> out) {
    if (log == nullptr) return fail(Error::storage("WAL read failed: the log is not open"));
    if (auto r = log->read_at(image_offset, out); !r) return fail(Error::storage(wrap("WAL read failed", r.error())));
    return {};
}

}  // namespace

class Pager::Hasher : public FrameHasher {};

// ---------------------------------------------------------------------------
// Header page, checksums, log helpers

Result<HeaderPage> HeaderPage::parse(std::span<const std::uint8_t> image) {
    if (image.size() < 34 || std::memcmp(image.data(), PAGE_MAGIC, 4) != 0)
        return fail(Error::storage("not a DVKP page file"));
    HeaderPage h;
    h.version = static_cast<std::uint16_t>(get_le(image.data() + 4, 2));
    h.page_size = static_cast<std::uint32_t>(get_le(image.data() + 6, 4));
    h.page_count = get_le(image.data() + 10, 8);
    h.free_list_head = get_le(image.data() + 18, 8);
    h.catalog_root = get_le(image.data() + 26, 8);
    return h;
}

PageImage HeaderPage::image() const {
    PageImage img{};
    std::memcpy(img.data(), PAGE_MAGIC, 4);
    put_le16(img.data() + 4, version);
    put_le32(img.data() + 6, page_size);
    put_le64(img.data() + 10, page_count);
    put_le64(img.data() + 18, free_list_head);
    put_le64(img.data() + 26, catalog_root);
    return img;
}

std::uint32_t page_checksum(std::span<const std::uint8_t, PAGE_SIZE> image) {
    return crc32_ieee(image.first<CHECKSUM_AT>());
}

Result<void> verify_page_checksum(std::span<const std::uint8_t, PAGE_SIZE> image) {
    auto stored = static_cast<std::uint32_t>(get_le(image.data() + CHECKSUM_AT, 4));
    auto computed = page_checksum(image);
    if (stored != computed)
        return fail(Error::storage(fmt::format("page checksum mismatch (stored 0x{:08x}, computed 0x{:08x})", stored, computed)));
    return {};
}

Result<WalDigest> wal_frame_digest(std::uint64_t n, std::uint8_t flag, std::span<const std::uint8_t, PAGE_SIZE> image) {
    return FrameHasher().digest(n, flag, image);
}

Result<void> check_page_file_length(std::uint64_t page_count, std::uint64_t file_len, bool log_to_copy) {
    if (page_count == 0 || page_count > MAX_PAGE_COUNT)
        return fail(Error::storage(fmt::format("invalid page count {} (limit {})", page_count, MAX_PAGE_COUNT)));
    const std::uint64_t bytes = page_count * PAGE_SIZE;
    if (file_len > bytes)
        return fail(Error::storage(fmt::format("page count {} is below the {} bytes of the page file", page_count, file_len)));
    // Every checkpoint ends by setting the length to the count's pages; a file that says
    // otherwise with nothing left to copy was not written by one, and its first checkpoint
    // would have to grow it to a size it may never reach.
    if (!log_to_copy && file_len != bytes)
        return fail(Error::storage(fmt::format("page count {} is above the {} bytes of the page file", page_count, file_len)));
    return {};
}

std::string wal_path(const std::string& page_file_path) {
    const std::string& p = page_file_path;
    std::size_t end = p.size();
    while (end > 1 && p[end - 1] == '/') --end;
    std::size_t slash = p.rfind('/', end == 0 ? 0 : end - 1);
    std::size_t start = (slash == std::string::npos) ? 0 : slash + 1;
    std::string name = p.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") {
        // No last component: the log name is appended as one.
        if (p.empty()) return ".pwal";
        return p.back() == '/' ? p + ".pwal" : p + "/.pwal";
    }
    return p.substr(0, start) + name + ".pwal";
}

Result<PageImage> read_wal_page(VfsFile& log, std::uint64_t image_offset) {
    PageImage img;
    if (auto r = read_wal_into(&log, image_offset, img); !r) return fail(r.error());
    return img;
}

// ---------------------------------------------------------------------------
// Construction and teardown

Pager::Pager(std::shared_ptr<Vfs> vfs, std::string path, std::unique_ptr<VfsFile> file, const HeaderPage& header,
             bool checksums)
    : file_(std::move(file)),
      path_(std::move(path)),
      vfs_(std::move(vfs)),
      readers_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      page_count_(header.page_count),
      free_list_head_(header.free_list_head),
      catalog_root_(header.catalog_root),
      version_(header.version),
      checksums_(checksums),
      hasher_(std::make_unique<Hasher>()),
      committed_page_count_(header.page_count),
      committed_free_list_head_(header.free_list_head),
      committed_catalog_root_(header.catalog_root) {
    // Each pager counts changes in a range of its own, so a reader that remembers a
    // (pager address, change count) pair never mistakes a later pager at the same address
    // for the one it parsed pages of.
    static std::atomic<std::uint64_t> next_base{1};
    changes_ = next_base.fetch_add(1) << 40;
}

Pager::~Pager() {
    if (checkpoint_on_drop_) {
        // Closing must not fail: whatever the checkpoint could not copy stays in the log,
        // which the next open recovers.
        try {
            (void)checkpoint();
        } catch (...) {
        }
    }
    // A sharing viewer's images are released: freed, and their room given back, with their
    // last holder.
    if (shared_) trim_viewed_cache(0);
}

Result<std::unique_ptr<Pager>> Pager::create(std::shared_ptr<Vfs> vfs, std::string path) {
    auto file = vfs->create_new(path);
    if (!file) return fail(file.error());
    HeaderPage header;  // version 2, page count 1, no free list, no catalog
    auto pager = std::make_unique<Pager>(vfs, path, std::move(*file), header, true);
    pager->set_checkpoint_on_drop(true);

    if (auto r = pager->write_page(0, header.image()); !r) return fail(r.error());
    if (auto r = pager->file_->sync(pager->sync_single_attempt_); !r) return fail(r.error());
    vfs->sync_dir(path);

    auto root = pager->allocate_page();
    if (!root) return fail(root.error());
    auto page = pager->get_page(*root);
    if (!page) return fail(page.error());
    (*page)->image->at(0) = 1;  // an empty leaf
    (*page)->dirty = true;
    pager->set_catalog_root(*root);

    if (auto r = pager->commit(); !r) return fail(r.error());
    return pager;
}

HeaderPage Pager::header() const noexcept {
    HeaderPage h;
    h.version = version_;
    h.page_size = PAGE_SIZE;
    h.page_count = page_count_;
    h.free_list_head = free_list_head_;
    h.catalog_root = catalog_root_;
    return h;
}

void Pager::adopt_wal(std::unique_ptr<VfsFile> log, PageIndex committed_index, std::uint64_t size) {
    wal_file_ = std::move(log);
    wal_index_ = std::move(committed_index);
    published_.reset();
    unpublished_.clear();
    ++file_epoch_;
    wal_pending_.clear();
    spilled_ = 0;
    wal_size_ = size;
    committed_wal_size_ = size;
    wal_file_len_ = size;
}

// ---------------------------------------------------------------------------
// Cache

// Slots are handed out in chunks so that a small cache stays small.
constexpr std::size_t SLOT_CHUNK = 64;

void Pager::SlotTable::place(std::uint64_t n, Slot* slot) noexcept {
    std::size_t i = home(n);
    while (entries_[i].slot != nullptr) i = (i + 1) & mask_;
    entries_[i] = Entry{n, slot};
}

void Pager::SlotTable::insert(std::uint64_t n, Slot* slot) {
    if (2 * (size_ + 1) > entries_.size()) {
        std::vector<Entry> old = std::move(entries_);
        const std::size_t cap = old.empty() ? 16 : 2 * old.size();
        entries_.assign(cap, Entry{});
        mask_ = cap - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
        for (const Entry& e : old)
            if (e.slot != nullptr) place(e.n, e.slot);
    }
    place(n, slot);
    ++size_;
}

void Pager::SlotTable::erase(std::uint64_t n) noexcept {
    if (size_ == 0) return;
    std::size_t i = home(n);
    for (;; i = (i + 1) & mask_) {
        if (entries_[i].slot == nullptr) return;
        if (entries_[i].n == n) break;
    }
    // Pull back every later entry of the run that may sit at the freed place: one whose home
    // lies cyclically at or before it.
    for (std::size_t j = (i + 1) & mask_; entries_[j].slot != nullptr; j = (j + 1) & mask_) {
        std::size_t h = home(entries_[j].n);
        if (((j - h) & mask_) >= ((j - i) & mask_)) {
            entries_[i] = entries_[j];
            i = j;
        }
    }
    entries_[i] = Entry{};
    --size_;
}

Pager::Slot* Pager::take_slot() {
    if (free_slots_.empty()) {
        slot_chunks_.push_back(std::make_unique<Slot[]>(SLOT_CHUNK));
        Slot* chunk = slot_chunks_.back().get();
        for (std::size_t i = SLOT_CHUNK; i > 0; --i) free_slots_.push_back(&chunk[i - 1]);
    }
    Slot* s = free_slots_.back();
    free_slots_.pop_back();
    return s;
}

void Pager::lru_unlink(Slot& s) noexcept {
    (s.older ? s.older->newer : lru_oldest_) = s.newer;
    (s.newer ? s.newer->older : lru_newest_) = s.older;
    s.older = s.newer = nullptr;
}

void Pager::lru_push_newest(Slot& s) noexcept {
    s.older = lru_newest_;
    s.newer = nullptr;
    (lru_newest_ ? lru_newest_->newer : lru_oldest_) = &s;
    lru_newest_ = &s;
}

void Pager::note_touched(Slot& s) {
    if (s.touched || view_) return;  // a viewer has nothing to commit
    // Numbers of released slots linger; squeeze them out before the list outgrows the cache.
    // Touched slots are on the recency list or hold an image, at most twice the capacity, so
    // a squeeze leaves room for as many more.
    if (touched_.size() >= 4 * cache_capacity_) {
        std::vector<std::uint64_t> live;
        live.reserve(cache_.size());
        for (std::uint64_t n : touched_) {
            Slot* t = cache_.find(n);
            if (t != nullptr && t->touched) {
                t->touched = false;  // mark as kept, so a duplicate is dropped
                live.push_back(n);
            }
        }
        for (std::uint64_t n : live) cache_.find(n)->touched = true;
        touched_ = std::move(live);
    }
    s.touched = true;
    touched_.push_back(s.n);
}

Result<std::uint64_t> Pager::file_len() {
    if (!file_len_) {
        auto len = file_->len();
        if (!len) return fail(len.error());
        file_len_ = *len;
    }
    return *file_len_;
}

Result<void> Pager::load_page(std::uint64_t n, PageImage& out, std::uint64_t& source) {
    source = 0;
    if (auto it = wal_pending_.find(n); it != wal_pending_.end()) {
        source = it->second;
        if (const std::uint8_t* held = spilled_image(it->second)) {
            std::memcpy(out.data(), held, PAGE_SIZE);
            return {};
        }
        return read_wal_into(wal_file_.get(), it->second, out);
    }
    if (auto it = wal_index_.find(n); it != wal_index_.end()) {
        source = it->second;
        return read_wal_into(wal_file_.get(), it->second, out);
    }
    auto off = page_offset(n);
    if (!off) return fail(off.error());
    auto len = file_len();
    if (!len) return fail(len.error());
    if (*off >= *len) {
        out.fill(0);  // allocated but never checkpointed
        return {};
    }
    // Loads count as going in page order while each is at most READ_AHEAD_STRIDE pages past the
    // one before: changes applied in key order visit every second or third leaf of a tree, and
    // one read then serves several of them.
    const bool follows = file_loads_ != 0 && n > last_file_load_ && n - last_file_load_ <= READ_AHEAD_STRIDE;
    ++file_loads_;
    last_file_load_ = n;
    if (const std::uint8_t* ahead = read_ahead_image(n)) {
        std::memcpy(out.data(), ahead, PAGE_SIZE);
    } else {
        // A failed read of a run fails as the read of page n it stands for.
        Result<bool> run = false;
        if (follows) run = read_ahead(n, *len, out);
        Result<void> r;
        if (!run) r = fail(std::move(run.error()));
        else if (!*run) r = file_->read_at(*off, out);
        if (!r) return fail(Error::storage(fmt::format("page {} read failed: {}", n, r.error().display())));
    }
    if (checksums_) return verify_page_checksum(out);
    return {};
}

const std::uint8_t* Pager::read_ahead_image(std::uint64_t n) const noexcept {
    if (ahead_pages_ == 0 || ahead_epoch_ != file_epoch_ || n < ahead_first_ || n - ahead_first_ >= ahead_pages_)
        return nullptr;
    return ahead_.get() + (n - ahead_first_) * PAGE_SIZE;
}

Result<bool> Pager::read_ahead(std::uint64_t n, std::uint64_t file_len, PageImage& out) {
    // Only pages whose image is the page file's: not cached (a dirty one differs), not in
    // the log, inside the file.
    std::size_t count = 1;
    while (count < READ_AHEAD_PAGES) {
        const std::uint64_t m = n + count;
        const Slot* s = cache_.find(m);
        if (m >= page_count_ || (m + 1) * PAGE_SIZE > file_len || (s != nullptr && s->page.image != nullptr) ||
            wal_pending_.contains(m) || wal_index_.contains(m))
            break;
        ++count;
    }
    if (count == 1) return false;
    if (!ahead_) ahead_ = std::make_unique_for_overwrite<std::uint8_t[]>(READ_AHEAD_PAGES * PAGE_SIZE);
    ahead_pages_ = 0;
    if (auto r = file_->read_at(n * PAGE_SIZE, {ahead_.get(), count * PAGE_SIZE}); !r) return fail(std::move(r.error()));
    ahead_first_ = n;
    ahead_pages_ = count;
    ahead_epoch_ = file_epoch_;
    std::memcpy(out.data(), ahead_.get(), PAGE_SIZE);
    return true;
}

Result<CachedPage*> Pager::get_page(std::uint64_t n) {
    if (view_) return get_viewed_page(n);
    if (n >= page_count_) return fail(Error::storage(fmt::format("page {} out of bounds (page count {})", n, page_count_)));
    std::uint64_t stamp = ++clock_;
    Slot* s = cache_.find(n);
    if (s != nullptr && s->page.image != nullptr) {
        if (!s->listed) {
            // Off the recency list, so a use now takes a place there, as a miss would.
            if (auto r = make_room(); !r) return fail(r.error());
            s->listed = true;
            ++listed_;
            lru_push_newest(*s);
        } else if (s != lru_newest_) {
            lru_unlink(*s);
            lru_push_newest(*s);
        }
        s->page.stamp = stamp;
        keep_use(*s);
        note_touched(*s);
        return &s->page;
    }
    PageImage* image = take_image();
    std::uint64_t source = 0;
    if (auto r = load_page(n, *image, source); !r) {
        give_back(image);
        return fail(r.error());
    }
    auto slot = insert_slot(n, image, false, s == nullptr);
    if (!slot) {
        give_back(image);
        return fail(slot.error());
    }
    (*slot)->page.stamp = stamp;
    (*slot)->source = source;
    (*slot)->epoch = file_epoch_;
    return &(*slot)->page;
}

// ---------------------------------------------------------------------------
// Viewing committed states

Result<void> Pager::view_committed(std::shared_ptr<const CommittedIndex> index, std::uint64_t epoch,
                                   std::uint64_t page_count) {
    if (!view_) {
        view_ = View{};
        refuse_commits(Error::storage("a snapshot reader never writes"));
    }
    if (view_->log_epoch != epoch) {
        // Another log, or the same offsets holding other images: the old handle is no use.
        wal_file_.reset();
        file_len_.reset();
        view_->log_epoch = epoch;
    }
    if (!index->is_empty() && !wal_file_) {
        auto log = vfs_->open_read_only(wal_path(path_));
        if (!log) return fail(std::move(log.error()));
        wal_file_ = std::move(*log);
    }
    // Another state may give any page other bytes: whatever callers keep against the change
    // count (parses, findings about a tree) must not be served for it, even before a page that
    // differs is read.
    if (view_->index != index || view_->epoch != epoch || page_count_ != page_count) ++changes_;
    view_->index = std::move(index);
    view_->epoch = epoch;
    page_count_ = page_count;
    return {};
}

Result<void> Pager::load_viewed_page(std::uint64_t n, std::uint64_t source, PageImage& out) {
    if (source != 0) {
        if (!wal_file_) return fail(Error::storage(fmt::format("snapshot WAL read failed: no log for page {}", n)));
        if (auto r = wal_file_->read_at(source, out); !r)
            return fail(Error::storage(fmt::format("snapshot WAL read failed: {}", r.error().display())));
        return {};
    }
    auto off = page_offset(n);
    if (!off) return fail(off.error());
    auto len = file_len();
    if (!len) return fail(len.error());
    if (*off >= *len) {
        out.fill(0);
        return {};
    }
    if (auto r = file_->read_at(*off, out); !r)
        return fail(Error::storage(fmt::format("snapshot read failed: {}", r.error().display())));
    if (checksums_) return verify_page_checksum(out);
    return {};
}

Result<CachedPage*> Pager::get_viewed_page(std::uint64_t n) {
    if (n >= page_count_)
        return fail(Error::storage(fmt::format("page {} out of bounds (snapshot page count {})", n, page_count_)));
    const std::uint64_t source = view_->index->find(n);
    const std::uint64_t stamp = ++clock_;
    Slot* s = cache_.find(n);
    if (s != nullptr) {
        if (s->page.image != nullptr && s->source == source && s->epoch == view_->epoch) {
            s->page.stamp = stamp;
            if (s != lru_newest_) {
                lru_unlink(*s);
                lru_push_newest(*s);
            }
            return &s->page;
        }
        // Only a new state (view_committed) makes a cached image stale, and no caller may still
        // hold it then. It may be another viewer's too: it goes, and the page comes anew.
        drop_slot(*s);
    }
    // The image may differ from the one a reader parsed under this page number before (read
    // from another state, or evicted and read again): parses kept elsewhere must go.
    ++changes_;
    PageImage* image = shared_ ? shared_->find(n, source, view_->epoch) : nullptr;
    if (image == nullptr) {
        bool beyond_budget = false;
        image = shared_ ? take_shared_image(beyond_budget) : take_image();
        if (auto r = load_viewed_page(n, source, *image); !r) {
            give_back(image);
            return fail(r.error());
        }
        // An image made beyond the budget stays this viewer's alone: were others to hold it
        // too, letting it go would not give its room back, and each viewer could pass the
        // budget by more than one image.
        if (shared_ && !beyond_budget) image = shared_->publish(image, n, source, view_->epoch);
    }
    auto slot = insert_slot(n, image, false, true);
    if (!slot) {
        give_back(image);
        return fail(slot.error());
    }
    s = *slot;
    s->page.stamp = stamp;
    s->source = source;
    s->epoch = view_->epoch;
    return &s->page;
}

void Pager::ChunkFree::operator()(PageImage* p) const noexcept {
    // The heap hands the memory out again for anything else: no poison may outlive the chunk.
    QUORLIX_UNPOISON_CHUNK(p, images * PAGE_SIZE);
    if (mapped) {
        unmap_block(p, images * PAGE_SIZE);
    } else {
        delete[] p;
    }
}

// Every taker overwrites the whole image (a read fills it, an allocation zeroes it).
PageImage* Pager::take_image() {
    if (shared_) {
        bool beyond_budget = false;
        return take_shared_image(beyond_budget);
    }
    if (free_images_.empty()) {
        const bool large = images_pooled_ >= LARGE_CHUNKS_FROM;
        std::size_t count = LARGE_IMAGE_CHUNK;
        if (!large)
            count = image_chunks_.empty() ? FIRST_IMAGE_CHUNK
                                          : std::min(MAX_IMAGE_CHUNK, 2 * image_chunks_.back().get_deleter().images);
        // A large chunk is a mapping of the pager's own, faulted in whole; where none can be had
        // it comes from the heap, as a smaller one does. Either way its images are taken one
        // after another as the cache fills, so one call faults the block in.
        auto* chunk = large ? static_cast<PageImage*>(map_block(count * PAGE_SIZE)) : nullptr;
        const bool mapped = chunk != nullptr;
        if (!mapped) {
            chunk = new PageImage[count];
            prefault_pages(chunk, count * PAGE_SIZE);
        }
        image_chunks_.emplace_back(chunk, ChunkFree{count, mapped});
        // Room for every image there is, so giving one back never allocates.
        images_pooled_ += count;
        free_images_.reserve(images_pooled_);
        for (std::size_t i = count; i > 0; --i) give_back(&chunk[i - 1]);
    }
    PageImage* image = free_images_.back();
    free_images_.pop_back();
    QUORLIX_UNPOISON_IMAGE(image);
    return image;
}

PageImage* Pager::take_shared_image(bool& beyond_budget) {
    // Each of its own images let go may be the last hold of one, giving its room back.
    while (lru_oldest_ != nullptr) {
        if (PageImage* image = shared_->make(false)) return image;
        drop_slot(*lru_oldest_);
    }
    if (PageImage* image = shared_->make(false)) return image;
    beyond_budget = true;
    return shared_->make(true);
}

void Pager::give_back(PageImage* image) noexcept {
    if (image == nullptr) return;
    if (shared_) {
        shared_->release(image);
        return;
    }
    QUORLIX_POISON_IMAGE(image);
    free_images_.push_back(image);
}

Result<void> Pager::cache_insert(std::uint64_t n, std::unique_ptr<PageImage> image, bool dirty) {
    ++changes_;
    PageImage* own = take_image();
    *own = *image;
    auto slot = insert_slot(n, own, dirty);
    if (!slot) {
        give_back(own);
        return fail(slot.error());
    }
    return {};
}

void Pager::trim_viewed_cache(std::uint64_t images) noexcept {
    while (images_held_ > images && lru_oldest_ != nullptr) drop_slot(*lru_oldest_);
}

Result<Pager::Slot*> Pager::insert_slot(std::uint64_t n, PageImage* image, bool dirty, bool known_absent) {
    Slot* found = known_absent ? nullptr : cache_.find(n);
    if (found == nullptr || !found->listed) {
        // The recency list first: its victims alone go to the log.
        if (auto r = make_room(); !r) return fail(r.error());
        if (found == nullptr) {
            found = take_slot();
            // A reused slot keeps the room of its cell offsets: a read-mostly cache hands slots
            // over on every miss.
            std::vector<std::uint16_t> cells = std::move(found->page.cells);
            *found = Slot{};
            found->page.cells = std::move(cells);
            found->n = n;
            cache_.insert(n, found);
        }
        found->listed = true;
        ++listed_;
    } else {
        lru_unlink(*found);
    }
    Slot& s = *found;
    if (s.page.image == nullptr) {
        // Off the ghosts before room is made, which may let the oldest ghosts go.
        const bool again = s.keep == Keep::Ghost;
        keep_unlink(s);
        if (again) keep_push_newest(s, Keep::Main);
        if (!view_) make_image_room();
        if (s.page.cells.capacity() == 0 && !spare_cells_.empty()) {
            s.page.cells = std::move(spare_cells_.back());
            spare_cells_.pop_back();
        }
        ++images_held_;
    } else if (s.page.image != image) {
        give_back(s.page.image);
    }
    s.page.image = image;
    s.page.cells.clear();
    s.source = 0;
    s.page.stamp = ++clock_;
    s.page.dirty = dirty;
    lru_push_newest(s);
    if (!view_) keep_use(s);
    note_touched(s);
    return &s;
}

Result<void> Pager::make_room() {
    while (listed_ >= cache_capacity_)
        if (auto r = evict_one(); !r) return r;
    return {};
}

// The least recently used page leaves the recency list. A dirty one goes to the log first and
// leaves only once it is there: if the append fails it stays, cached and dirty. A clean one
// keeps its image while the use order keeps it; a viewer's goes with it.
Result<void> Pager::evict_one() {
    Slot* victim = lru_oldest_;
    if (victim->page.dirty) {
        if (auto r = open_wal(); !r) return fail(r.error());
        auto off = spill_frame(victim->n, *victim->page.image);
        if (!off) return fail(off.error());
        wal_pending_[victim->n] = *off;
    }
    lru_unlink(*victim);
    victim->listed = false;
    --listed_;
    if (victim->page.dirty || view_) {
        keep_unlink(*victim);
        drop_image(*victim);
    } else {
        release_if_unused(*victim);
    }
    return {};
}

void Pager::make_image_room() noexcept {
    while (images_held_ >= cache_capacity_) {
        const bool from_first_use = first_use_.size > CACHE_FIRST_USE || main_.size == 0;
        KeepQueue& q = from_first_use ? first_use_ : main_;
        // Every dirty page is on the recency list, which has room for one more: with the
        // cache full, some image is clean.
        if (q.oldest == nullptr) return;
        Slot& victim = *q.oldest;
        keep_unlink(victim);
        if (victim.page.dirty) {
            // Set aside until the commit that writes it, so no queue is walked past it again.
            victim.back_to_main = !from_first_use;
            victim.keep = Keep::Dirty;
            continue;
        }
        if (from_first_use) {
            keep_push_newest(victim, Keep::Ghost);
            if (ghosts_.size > CACHE_GHOSTS) {
                Slot& old = *ghosts_.oldest;
                keep_unlink(old);
                release_if_unused(old);
            }
        }
        drop_image(victim);
    }
}

void Pager::drop_image(Slot& s) noexcept {
    if (s.page.image != nullptr) {
        give_back(s.page.image);
        s.page.image = nullptr;
        --images_held_;
        if (s.page.cells.capacity() != 0) spare_cells_.push_back(std::move(s.page.cells));
        s.page.cells = {};
        s.page.dirty = false;
    }
    release_if_unused(s);
}

void Pager::release_if_unused(Slot& s) noexcept {
    if (s.listed || s.page.image != nullptr) return;
    // A ghost has nothing to commit or discard.
    s.touched = false;
    if (s.keep != Keep::None) return;
    cache_.erase(s.n);
    free_slots_.push_back(&s);
}

Pager::KeepQueue* Pager::queue_of(Keep keep) noexcept {
    switch (keep) {
        case Keep::FirstUse: return &first_use_;
        case Keep::Main: return &main_;
        case Keep::Ghost: return &ghosts_;
        case Keep::None:
        case Keep::Dirty: return nullptr;
    }
    return nullptr;
}

void Pager::keep_push_newest(Slot& s, Keep keep) noexcept {
    s.keep = keep;
    KeepQueue* q = queue_of(keep);
    if (q == nullptr) return;
    s.kept_older = q->newest;
    s.kept_newer = nullptr;
    (q->newest ? q->newest->kept_newer : q->oldest) = &s;
    q->newest = &s;
    ++q->size;
}

void Pager::keep_unlink(Slot& s) noexcept {
    if (KeepQueue* q = queue_of(s.keep)) {
        (s.kept_older ? s.kept_older->kept_newer : q->oldest) = s.kept_newer;
        (s.kept_newer ? s.kept_newer->kept_older : q->newest) = s.kept_older;
        s.kept_older = s.kept_newer = nullptr;
        --q->size;
    }
    s.keep = Keep::None;
}

void Pager::keep_move(Slot& s) noexcept {
    switch (s.keep) {
        case Keep::None: keep_push_newest(s, Keep::FirstUse); break;
        case Keep::Ghost:
            // Asked for again soon after the first-use queue gave it up: used more than once.
            keep_unlink(s);
            keep_push_newest(s, Keep::Main);
            break;
        case Keep::Main:
            if (main_.newest != &s) {
                keep_unlink(s);
                keep_push_newest(s, Keep::Main);
            }
            break;
        case Keep::FirstUse:
        case Keep::Dirty: break;
    }
}

Result<std::uint64_t> Pager::allocate_page() {
    if (free_list_head_ != 0) {
        const std::uint64_t h = free_list_head_;
        auto refuse = [h](std::string_view why) {
            return fail(Error::storage(fmt::format("free list page {} {}", h, why)));
        };
        // A damaged list would hand out a live page, or the same page twice; both lose rows
        // without a word. Everything is checked before anything changes.
        if (h == catalog_root_) return refuse("is the catalog root");
        if (taken_from_free_list_.contains(h)) return refuse("was already taken from the free list (the list has a cycle)");
        auto page = get_page(h);
        if (!page) return fail(page.error());
        PageImage& img = *(*page)->image;
        // A free page is its link and zeros up to the checksum trailer.
        const std::uint8_t* body = img.data() + 8;
        if (body[0] != 0 || std::memcmp(body, body + 1, CHECKSUM_AT - 9) != 0) return refuse("is not a free page");
        const std::uint64_t next = get_le(img.data(), 8);
        // A page that names itself would be handed out again by the next allocation.
        if (next == h) return refuse("links to itself");
        if (next >= page_count_)
            return refuse(fmt::format("links to page {}, beyond the page count {}", next, page_count_));
        if (next != 0 && next == catalog_root_) return refuse("links to the catalog root");
        taken_from_free_list_.insert(h);
        free_list_journal_.emplace_back(h, true);
        free_list_head_ = next;
        header_dirty_ = true;
        img.fill(0);
        (*page)->dirty = true;
        ++changes_;
        return h;
    }
    std::uint64_t n = page_count_;
    if (n >= MAX_PAGE_COUNT)
        return fail(Error::storage(fmt::format("page count {} has reached the limit of {} pages", n, MAX_PAGE_COUNT)));
    // Make room first, so the evicted page's buffer becomes the new one, and before counting
    // the page, so a failed eviction leaves the header as it was.
    if (auto r = make_room(); !r) return fail(r.error());
    if (!view_) make_image_room();
    PageImage* image = take_image();
    image->fill(0);
    auto slot = insert_slot(n, image, true);
    if (!slot) {
        give_back(image);
        return fail(slot.error());
    }
    page_count_ = n + 1;
    header_dirty_ = true;
    ++changes_;
    return n;
}

Result<void> Pager::write_page(std::uint64_t n, std::span<const std::uint8_t, PAGE_SIZE> image) {
    auto off = page_offset(n);
    if (!off) return fail(Error::storage(fmt::format("page {} write failed: {}", n, off.error().display())));
    ++file_epoch_;
    PageImage copy;
    std::memcpy(copy.data(), image.data(), PAGE_SIZE);
    if (checksums_) put_le32(copy.data() + CHECKSUM_AT, page_checksum(copy));
    if (auto r = file_->write_at(*off, copy); !r) {
        file_len_.reset();  // part of the page may have landed
        return fail(Error::storage(fmt::format("page {} write failed: {}", n, r.error().display())));
    }
    if (file_len_) file_len_ = std::max(*file_len_, *off + PAGE_SIZE);
    return {};
}

// ---------------------------------------------------------------------------
// Log

Result<void> Pager::open_wal() {
    if (wal_file_) return {};
    std::string wp = wal_path(path_);
    auto file = vfs_->create_truncate(wp);
    if (!file) return fail(file.error());
    std::uint8_t header[WAL_HEADER_SIZE] = {};
    std::memcpy(header, WAL_MAGIC, 4);
    put_le16(header + 4, WAL_VERSION);
    put_le64(header + 6, PAGE_SIZE);
    // The header is durable before the log's name is, and both before any frame follows: a
    // power cut can then leave no log, or a log whose header holds, never a named log with a
    // lost header, which recovery must refuse as possibly hiding committed pages.
    if (auto r = (*file)->write_at(0, header); !r) {
        file->reset();
        vfs_->remove(wp);
        return fail(Error::storage(wrap("WAL header write failed", r.error())));
    }
    if (auto r = (*file)->sync(sync_single_attempt_); !r) {
        file->reset();
        vfs_->remove(wp);
        return fail(Error::storage(wrap("WAL fsync failed", r.error())));
    }
    vfs_->sync_dir(wp);
    wal_file_ = std::move(*file);
    wal_size_ = WAL_HEADER_SIZE;
    wal_file_len_ = WAL_HEADER_SIZE;
    return {};
}

Result<void> Pager::prepare_log_write(std::uint64_t at) {
    if (at >= wal_file_len_) return {};
    if (auto r = wal_file_->truncate(at); !r) return fail(Error::storage(wrap("WAL truncate failed", r.error())));
    wal_file_len_ = at;
    return {};
}

Result<std::uint64_t> Pager::spill_frame(std::uint64_t n, std::span<const std::uint8_t, PAGE_SIZE> image) {
    if (!wal_file_) return fail(Error::storage("WAL append failed: the log is not open"));
    if (spilled_ == WAL_SPILL_FRAMES) {
        if (auto r = write_spilled(); !r) return fail(r.error());
    }
    if (!spill_) spill_ = std::make_unique_for_overwrite<std::uint8_t[]>(WAL_SPILL_FRAMES * WAL_FRAME_SIZE);
    std::uint8_t* frame = spill_.get() + spilled_ * WAL_FRAME_SIZE;
    if (auto r = hasher_->frame_header(n, 0, image, frame); !r) return fail(r.error());
    std::memcpy(frame + WAL_FRAME_HEADER_SIZE, image.data(), PAGE_SIZE);
    if (spilled_ == 0) spill_at_ = wal_size_;
    ++spilled_;
    const std::uint64_t at = wal_size_;
    wal_size_ += WAL_FRAME_SIZE;
    return at + WAL_FRAME_HEADER_SIZE;
}

Result<void> Pager::write_spilled() {
    if (spilled_ == 0) return {};
    // On failure the frames stay held and are written again at the same offsets, once
    // whatever part of them landed has been cut away.
    if (auto r = prepare_log_write(spill_at_); !r) return fail(Error::storage(wrap("WAL append failed", r.error())));
    const std::uint64_t bytes = spilled_ * WAL_FRAME_SIZE;
    wal_file_len_ = std::max(wal_file_len_, spill_at_ + bytes);
    if (auto r = wal_file_->write_at(spill_at_, {spill_.get(), bytes}); !r)
        return fail(Error::storage(wrap("WAL append failed", r.error())));
    spilled_ = 0;
    return {};
}

const std::uint8_t* Pager::spilled_image(std::uint64_t image_offset) const noexcept {
    if (spilled_ == 0 || image_offset < spill_at_ + WAL_FRAME_HEADER_SIZE) return nullptr;
    const std::uint64_t at = image_offset - spill_at_ - WAL_FRAME_HEADER_SIZE;
    if (at % WAL_FRAME_SIZE != 0 || at / WAL_FRAME_SIZE >= spilled_) return nullptr;
    return spill_.get() + at + WAL_FRAME_HEADER_SIZE;
}

void Pager::set_free_list_head(std::uint64_t n) noexcept {
    free_list_head_ = n;
    header_dirty_ = true;
    // A page freed again may be taken again.
    if (taken_from_free_list_.erase(n) != 0) free_list_journal_.emplace_back(n, false);
}

void Pager::refuse_commits(Error why) {
    commits_refused_ = std::move(why);
    checkpoint_on_drop_ = false;
}

Result<void> Pager::commit() {
    if (commits_refused_) return fail(*commits_refused_);
    std::vector<std::pair<std::uint64_t, const PageImage*>> dirty;
    for (std::uint64_t n : touched_) {
        const Slot* t = cache_.find(n);
        if (t == nullptr || !t->touched || !t->page.dirty) continue;
        // Sized once at the first dirty page: a save that writes nothing allocates nothing.
        if (dirty.empty()) dirty.reserve(touched_.size());
        dirty.emplace_back(n, t->page.image);
    }
    if (dirty.empty() && wal_pending_.empty() && !header_dirty_) {
        // Nothing to write, and nothing touched so far can be dirty: a later commit need not
        // look at these pages again, so a read-mostly handle's saves stay cheap.
        forget_touched();
        return {};
    }
    std::sort(dirty.begin(), dirty.end());
    dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());

    if (auto r = open_wal(); !r) return fail(r.error());

    // Every frame of the commit goes out in one gathered write, after the evicted pages' frames
    // still held, then one fsync.
    const std::size_t frames = dirty.size() + 1;
    std::vector<std::array<std::uint8_t, WAL_FRAME_HEADER_SIZE>> heads(frames);
    std::vector<std::span<const std::uint8_t>> parts;
    parts.reserve(2 * frames + 1);
    if (spilled_ != 0) parts.emplace_back(spill_.get(), spilled_ * WAL_FRAME_SIZE);
    const PageImage header_image = header().image();
    for (std::size_t i = 0; i < frames; ++i) {
        bool is_commit = i == dirty.size();
        std::uint64_t n = is_commit ? 0 : dirty[i].first;
        const PageImage& img = is_commit ? header_image : *dirty[i].second;
        if (auto r = hasher_->frame_header(n, is_commit ? 1 : 0, img, heads[i].data()); !r) return fail(r.error());
        parts.emplace_back(heads[i]);
        parts.emplace_back(img);
    }
    const std::uint64_t at = spilled_ != 0 ? spill_at_ : wal_size_;
    if (auto r = prepare_log_write(at); !r) return fail(Error::storage(wrap("WAL append failed", r.error())));
    log_tail_unsure_ = true;
    wal_file_len_ = std::max(wal_file_len_, wal_size_ + frames * WAL_FRAME_SIZE);
    if (auto r = wal_file_->write_gather_at(at, parts); !r)
        return fail(Error::storage(wrap("WAL append failed", r.error())));
    spilled_ = 0;
    const std::uint64_t first = wal_size_;
    wal_size_ += frames * WAL_FRAME_SIZE;

    // A failed sync leaves everything dirty; the frames stay behind the last commit frame and
    // the next commit appends after them.
    if (auto r = wal_file_->sync(sync_single_attempt_); !r) return fail(Error::storage(wrap("WAL fsync failed", r.error())));

    // Pending frames precede this commit's in the log: their entries go first, so that a page
    // in both takes this commit's image.
    if (published_) unpublished_.insert(unpublished_.end(), wal_pending_.begin(), wal_pending_.end());
    // After a checkpoint the index starts empty, and the pending map can simply become it.
    if (wal_index_.empty()) {
        wal_index_.swap(wal_pending_);
    } else {
        for (auto& [n, off] : wal_pending_) wal_index_[n] = off;
    }
    wal_pending_.clear();
    wal_index_.reserve(wal_index_.size() + frames);
    for (std::size_t i = 0; i < frames; ++i) {
        std::uint64_t n = i == dirty.size() ? 0 : dirty[i].first;
        const std::uint64_t off = first + i * WAL_FRAME_SIZE + WAL_FRAME_HEADER_SIZE;
        wal_index_[n] = off;
        if (published_) unpublished_.emplace_back(n, off);
        if (i < dirty.size()) {
            Slot* s = cache_.find(n);
            s->source = off;
            s->epoch = file_epoch_;
        }
    }
    // Nobody has asked for the index for a while: building it afresh is cheaper than catching up.
    if (unpublished_.size() > 2 * wal_index_.size() + 64) {
        published_.reset();
        unpublished_.clear();
    }
    for (std::uint64_t n : touched_) {
        Slot* t = cache_.find(n);
        if (t == nullptr) continue;
        t->page.dirty = false;
        t->touched = false;
        if (t->keep == Keep::Dirty) keep_push_newest(*t, t->back_to_main ? Keep::Main : Keep::FirstUse);
    }
    touched_.clear();
    header_dirty_ = false;
    remember_commit();

    // The commit is durable from here on, whatever the checkpoint does. One that cannot finish
    // (the page file cannot grow on a full disk) leaves the log, which holds every committed
    // page, for a later checkpoint; it is tried again once the log has grown by the threshold
    // once more, so a disk that stays full does not cost a copy of the whole log per commit.
    if (wal_size_ > WAL_CHECKPOINT_THRESHOLD && wal_size_ >= checkpoint_retry_at_) {
        if (auto r = checkpoint(); !r) checkpoint_retry_at_ = wal_size_ + WAL_CHECKPOINT_THRESHOLD;
    }
    return {};
}

void Pager::forget_touched() noexcept {
    for (std::uint64_t n : touched_) {
        if (Slot* t = cache_.find(n)) t->touched = false;
    }
    touched_.clear();
}

void Pager::remember_commit() noexcept {
    committed_wal_size_ = wal_size_;
    committed_page_count_ = page_count_;
    committed_free_list_head_ = free_list_head_;
    committed_catalog_root_ = catalog_root_;
    free_list_journal_.clear();
    log_tail_unsure_ = false;
}

bool Pager::has_uncommitted() const noexcept {
    if (header_dirty_ || !wal_pending_.empty()) return true;
    return std::any_of(touched_.begin(), touched_.end(), [this](std::uint64_t n) {
        const Slot* s = cache_.find(n);
        return s != nullptr && s->touched && s->page.dirty;
    });
}

void Pager::drop_slot(Slot& s) noexcept {
    if (s.listed) {
        lru_unlink(s);
        s.listed = false;
        --listed_;
    }
    keep_unlink(s);
    drop_image(s);
}

Result<void> Pager::discard_uncommitted() {
    // The cache and the header fields go back first: whatever happens to the log below, reads
    // from here on see the last commit.
    spilled_ = 0;
    // Every page that may differ from its committed image was touched since the commit: a
    // dirty one, one read back from an uncommitted log frame, one allocated since.
    for (std::uint64_t n : touched_) {
        if (Slot* s = cache_.find(n); s != nullptr && s->touched) drop_slot(*s);
    }
    touched_.clear();
    wal_pending_.clear();
    page_count_ = committed_page_count_;
    free_list_head_ = committed_free_list_head_;
    catalog_root_ = committed_catalog_root_;
    header_dirty_ = false;
    for (auto it = free_list_journal_.rbegin(); it != free_list_journal_.rend(); ++it) {
        if (it->second) taken_from_free_list_.erase(it->first);
        else taken_from_free_list_.insert(it->first);
    }
    free_list_journal_.clear();
    ++changes_;
    if (!wal_file_) {
        log_tail_unsure_ = false;
        return {};
    }
    // A log made since the last commit keeps its header: a log without frames recovers
    // nothing, and the header is what the next append expects to find.
    const std::uint64_t keep = std::max(committed_wal_size_, WAL_HEADER_SIZE);
    wal_size_ = keep;
    committed_wal_size_ = keep;
    // Frames appended by evictions carry no commit flag and are never recovered; the next
    // write cuts them away before it appends. Only a failed commit's tail must go at once,
    // and durably: it may end in a commit frame that a reopen would recover. A cut that fails
    // is tried again by the next discard.
    if (!log_tail_unsure_) return {};
    if (auto r = wal_file_->truncate(keep); !r) return fail(Error::storage(wrap("WAL truncate failed", r.error())));
    wal_file_len_ = keep;
    if (auto r = wal_file_->sync(sync_single_attempt_); !r)
        return fail(Error::storage(wrap("WAL fsync failed", r.error())));
    log_tail_unsure_ = false;
    return {};
}

Result<void> Pager::copy_log_to_file(std::uint64_t epoch) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries(wal_index_.begin(), wal_index_.end());
    std::sort(entries.begin(), entries.end());
    // Pages are copied in runs of consecutive page numbers, each written with one call. A page
    // the cache still holds as its committed frame is written from there (most pages a commit
    // wrote are still cached when the checkpoint that follows it runs);
    // the others are read from the log, frames that lie back to back there (as one commit
    // writes them) with one call, kept at their frame stride in the buffer. The checksum goes
    // out from a trailer of its own, so no image is copied to carry it.
    if (!entries.empty() && !wal_file_) return fail(Error::storage("WAL read failed: the log is not open"));
    std::vector<std::uint8_t> buf;
    std::array<const std::uint8_t*, CHECKPOINT_RUN> images{};
    std::array<std::array<std::uint8_t, 4>, CHECKPOINT_RUN> trailers{};
    std::vector<std::span<const std::uint8_t>> parts;
    parts.reserve(2 * CHECKPOINT_RUN);
    std::size_t i = 0;
    while (i < entries.size()) {
        std::size_t j = i + 1;
        while (j < entries.size() && j - i < CHECKPOINT_RUN && entries[j].first == entries[j - 1].first + 1) ++j;
        bool all_cached = true;
        for (std::size_t k = i; k < j; ++k) {
            const Slot* s = cache_.find(entries[k].first);
            const bool same = s != nullptr && s->page.image != nullptr && !s->page.dirty &&
                              s->source == entries[k].second && s->epoch == epoch;
            images[k - i] = same ? s->page.image->data() : nullptr;
            all_cached = all_cached && same;
        }
        if (!all_cached) buf.resize((j - i) * WAL_FRAME_SIZE);
        for (std::size_t k = i; k < j;) {
            if (images[k - i] != nullptr) {
                ++k;
                continue;
            }
            std::size_t m = k + 1;
            while (m < j && images[m - i] == nullptr && entries[m].second == entries[m - 1].second + WAL_FRAME_SIZE) ++m;
            std::uint8_t* at = buf.data() + (k - i) * WAL_FRAME_SIZE;
            std::span<std::uint8_t> dst(at, (m - k - 1) * WAL_FRAME_SIZE + PAGE_SIZE);
            if (auto r = read_wal_into(wal_file_.get(), entries[k].second, dst); !r) return r;
            for (std::size_t q = k; q < m; ++q) images[q - i] = at + (q - k) * WAL_FRAME_SIZE;
            k = m;
        }
        parts.clear();
        for (std::size_t k = i; k < j; ++k) {
            std::span<const std::uint8_t, PAGE_SIZE> img(images[k - i], PAGE_SIZE);
            if (checksums_) {
                put_le32(trailers[k - i].data(), page_checksum(img));
                parts.emplace_back(img.first(CHECKSUM_AT));
                parts.emplace_back(trailers[k - i]);
            } else {
                parts.emplace_back(img);
            }
        }
        const std::uint64_t first = entries[i].first;
        auto off = page_offset(first);
        if (!off) return fail(Error::storage(fmt::format("page {} write failed: {}", first, off.error().display())));
        if (auto r = file_->write_gather_at(*off, parts); !r) {
            file_len_.reset();
            return fail(Error::storage(fmt::format("page {} write failed: {}", first, r.error().display())));
        }
        if (file_len_) file_len_ = std::max(*file_len_, *off + (j - i) * PAGE_SIZE);
        i = j;
    }
    return {};
}

const std::shared_ptr<const CommittedIndex>& Pager::committed_index() {
    if (!published_) {
        published_ = CommittedIndex::of(wal_index_);
    } else if (!unpublished_.empty()) {
        published_ = published_->with(unpublished_);
    }
    unpublished_.clear();
    return published_;
}

Result<void> Pager::checkpoint() {
    if (auto r = commit(); !r) return r;
    if (readers_->load() != 0) return {};
    if (wal_index_.empty()) {
        reset_wal();
        return {};
    }
    // The page count decides the truncation below, and the page count never shrinks: one that
    // is out of range, or below a committed page or the file's own length, is damaged and must
    // not cut pages away.
    if (page_count_ == 0 || page_count_ > MAX_PAGE_COUNT)
        return fail(Error::storage(fmt::format("invalid page count {} (limit {})", page_count_, MAX_PAGE_COUNT)));
    std::uint64_t top = 0;
    for (const auto& [n, off] : wal_index_) top = std::max(top, n);
    if (top >= page_count_)
        return fail(Error::storage(fmt::format("committed page {} lies beyond the page count {}", top, page_count_)));
    auto stored = file_len();
    if (!stored) return fail(stored.error());
    if (auto r = check_page_file_length(page_count_, *stored, true); !r) return r;
    // Cached images name their sources in the present epoch, which the copy moves on from.
    const std::uint64_t epoch = file_epoch_++;
    if (auto r = copy_log_to_file(epoch); !r) return r;
    const std::uint64_t len = page_count_ * PAGE_SIZE;
    if (auto r = file_->truncate(len); !r) {
        file_len_.reset();
        return r;
    }
    file_len_ = len;
    if (auto r = file_->sync(sync_single_attempt_); !r)
        return fail(Error::storage(wrap("page file fsync failed", r.error())));
    wal_index_.clear();
    published_.reset();
    unpublished_.clear();
    wal_pending_.clear();
    reset_wal();
    return {};
}

void Pager::reset_wal() {
    ++file_epoch_;
    std::string wp = wal_path(path_);
    if (wal_file_) {
        wal_file_.reset();
        vfs_->remove(wp);
    } else if (vfs_->exists(wp)) {
        vfs_->remove(wp);
    }
    wal_size_ = 0;
    committed_wal_size_ = 0;
    wal_file_len_ = 0;
    checkpoint_retry_at_ = 0;
    spilled_ = 0;
}

}  // namespace quorlix
