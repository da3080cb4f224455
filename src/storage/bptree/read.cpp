// Descents, lookups, seeks and the leaf-chain cursor. Cells are read in place from the cached
// page images; only the returned keys and values are copied.
#include <algorithm>
#include <memory>

#include "storage/bptree/internal.h"

namespace quorlix {

using namespace btree_detail;

void BTreeScratchFree::operator()(BTreeScratch* scratch) const noexcept { delete scratch; }

namespace btree_detail {

void forget_parse(Pager& pager, std::uint64_t page) noexcept {
    BTreeScratch* s = pager.btree_scratch().get();
    if (s == nullptr) return;
    InteriorParses::Set* set = s->parses.sets[InteriorParses::set_of(page)].get();
    if (set == nullptr) return;
    for (InteriorParses::Parsed& way : *set)
        if (way.page == page) way.epoch = 0;
}

void note_edits_forgotten(Pager& pager, std::uint64_t before) noexcept {
    BTreeScratch* s = pager.btree_scratch().get();
    if (s != nullptr && s->parses.seen == before) s->parses.seen = pager.change_count();
}

Result<const InteriorView*> interior_view(Pager& pager, std::uint64_t page, const std::uint8_t* img) {
    InteriorParses& c = scratch_of(pager).parses;
    if (c.seen != pager.change_count()) {
        c.seen = pager.change_count();
        ++c.epoch;
    }
    const std::size_t at = InteriorParses::set_of(page);
    std::unique_ptr<InteriorParses::Set>& set = c.sets[at];
    if (!set) set = std::make_unique<InteriorParses::Set>();
    InteriorParses::Parsed* free = nullptr;
    for (InteriorParses::Parsed& s : *set) {
        if (s.epoch != c.epoch) {
            if (!free) free = &s;
            continue;
        }
        if (s.page == page) {
            s.view.img = img;
            return &s.view;
        }
    }
    if (!free) {
        free = &(*set)[c.victim[at]];
        c.victim[at] = static_cast<std::uint8_t>((c.victim[at] + 1) % InteriorParses::WAYS);
    }
    free->epoch = 0;
    if (auto r = scan_interior(img, page, pager.usable_page_size(), free->view); !r) return fail(r.error());
    free->epoch = c.epoch;
    free->page = page;
    return &free->view;
}

Result<void> view_leaf(Pager& pager, CachedPage& cached, std::uint64_t page, LeafView& out) {
    const std::uint8_t* img = cached.image->data();
    if (!cached.cells.empty() && (pager.is_viewer() || cached.cells_seen == pager.change_count())) {
        out.img = img;
        out.count = cached.cells.size() - 1;
        out.next = le64(img + 4);
        out.end = cached.cells.back();
        std::copy(cached.cells.begin(), cached.cells.end() - 1, out.off.begin());
        return {};
    }
    if (auto r = scan_leaf(img, page, pager.usable_page_size(), out); !r) return r;
    // The offsets and the end in one block: a leaf read from the file is parsed on every miss.
    cached.cells.reserve(out.count + 1);
    cached.cells.assign(out.off.begin(), out.off.begin() + static_cast<std::ptrdiff_t>(out.count));
    cached.cells.push_back(static_cast<std::uint16_t>(out.end));
    cached.cells_seen = pager.change_count();
    return {};
}

Result<LeafAt> leaf_for(Pager& pager, std::uint64_t root, std::optional<ByteView> key) {
    const std::size_t usable = pager.usable_page_size();
    std::uint64_t page = root;
    CycleGuard guard;
    for (;;) {
        if (!guard.step(page)) return fail(cycle_at(page));
        auto cp = pager.get_page(page);
        if (!cp) return fail(cp.error());
        const std::uint8_t* img = (*cp)->image->data();
        if (img[0] == PAGE_TYPE_LEAF) return LeafAt{page, *cp};
        if (img[0] != PAGE_TYPE_INTERIOR) return fail(bad_type(img[0]));
        if (key) {
            auto v = interior_view(pager, page, img);
            if (!v) return fail(v.error());
            page = (*v)->slot_child((*v)->route(*key));
        } else {
            // The first child needs no scan of the cells, only a check that the first one
            // lies within the page.
            std::size_t count = le16(img + 2);
            if (count == 0) {
                page = le64(img + 4);
            } else {
                if (NODE_HEADER + INTERIOR_CELL_HEADER + le16(img + NODE_HEADER) > usable)
                    return fail(Error::storage(fmt::format("page {} cell 0 runs past the end of the page", page)));
                page = le64(img + NODE_HEADER + 2);
            }
        }
    }
}

}  // namespace btree_detail

Result<std::uint64_t> find_leaf(Pager& pager, std::uint64_t root, std::optional<ByteView> key) {
    auto at = leaf_for(pager, root, key);
    if (!at) return fail(at.error());
    return at->page;
}

Result<std::uint64_t> leftmost_leaf(Pager& pager, std::uint64_t page) { return find_leaf(pager, page, std::nullopt); }

Result<std::optional<Bytes>> btree_get(Pager& pager, std::uint64_t root, ByteView key) {
    auto leaf = leaf_for(pager, root, key);
    if (!leaf) return fail(leaf.error());
    LeafView v;
    if (auto r = view_leaf(pager, *leaf->cached, leaf->page, v); !r) return fail(r.error());
    bool found = false;
    std::size_t pos = v.lower_bound(key, found);
    if (!found) return std::optional<Bytes>{};
    if (!v.overflow(pos)) {
        ByteView b = v.inline_value(pos);
        return std::optional<Bytes>{Bytes(b.begin(), b.end())};
    }
    std::uint64_t first = v.overflow_page(pos);
    std::uint32_t len = v.value_len(pos);
    Bytes out;
    if (auto r = append_overflow(pager, first, len, out); !r) return fail(r.error());
    return std::optional<Bytes>{std::move(out)};
}

Result<bool> BTreeLookup::get_into(ByteView key, Bytes& value) {
    const bool kept = leaf_ != 0 && changes_ == pager_.change_count() && compare_keys(key, first_) >= 0 &&
                      compare_keys(key, last_) <= 0;
    LeafAt at;
    if (kept) {
        auto cp = pager_.get_page(leaf_);
        if (!cp) return fail(cp.error());
        at = LeafAt{leaf_, *cp};
    } else {
        leaf_ = 0;
        auto found = leaf_for(pager_, root_, key);
        if (!found) return fail(found.error());
        at = *found;
    }
    LeafView v;
    if (auto r = view_leaf(pager_, *at.cached, at.page, v); !r) return fail(r.error());
    if (!kept && v.count > 0) {
        const ByteView first = v.key(0), last = v.key(v.count - 1);
        first_.assign(first.begin(), first.end());
        last_.assign(last.begin(), last.end());
        leaf_ = at.page;
        changes_ = pager_.change_count();
    }
    bool found = false;
    const std::size_t pos = v.lower_bound(key, found);
    if (!found) return false;
    if (auto r = v.value_into(pager_, pos, value); !r) return fail(r.error());
    return true;
}

Result<BTreeCursor> btree_seek(Pager& pager, std::uint64_t root, std::optional<ByteView> key) {
    auto leaf = leaf_for(pager, root, key);
    if (!leaf) return fail(leaf.error());
    if (!key) return BTreeCursor(leaf->page, 0);
    LeafView v;
    if (auto r = view_leaf(pager, *leaf->cached, leaf->page, v); !r) return fail(r.error());
    bool found = false;
    return BTreeCursor(leaf->page, v.lower_bound(*key, found));
}

namespace {

// A leaf cell read in place during a walk.
struct WalkedCell {
    ByteView key;
    const std::uint8_t* payload = nullptr;  // the inline value, or the overflow reference
    std::uint32_t len = 0;                  // the value's length
    bool overflow = false;
    std::size_t size = 0;  // of the whole cell
};

[[gnu::cold, gnu::noinline]] Error cell_past_end(std::uint64_t page, std::size_t index) {
    return Error::storage(fmt::format("page {} cell {} runs past the end of the page", page, index));
}

// The cell that starts at `offset` of a leaf image, into `c`; false when it runs past the
// usable end. The cell was checked when the leaf was parsed; the check is repeated because it
// costs nothing beside what the caller does with the cell. Filled in place, not returned: the
// walks take it once per entry, and a cell returned through memory cost a stall on every one.
[[gnu::always_inline]] inline bool walk_cell(const std::uint8_t* img, std::size_t offset, std::size_t usable,
                                             WalkedCell& c) noexcept {
    const std::uint8_t* cell = img + offset;
    const std::size_t k = le16(cell);
    c.key = ByteView(cell + LEAF_CELL_HEADER, k);
    c.len = le32(cell + 2);
    c.overflow = cell[6] != 0;
    c.payload = cell + LEAF_CELL_HEADER + k;
    c.size = LEAF_CELL_HEADER + k + (c.overflow ? OVERFLOW_REF : c.len);
    return offset + c.size <= usable;
}

// Cell `index` of leaf `page`, which starts at `offset` of its image.
Result<WalkedCell> cell_at(const std::uint8_t* img, std::size_t offset, std::size_t usable, std::uint64_t page,
                           std::size_t index) {
    WalkedCell c;
    if (!walk_cell(img, offset, usable, c)) return fail(cell_past_end(page, index));
    return c;
}

}  // namespace

Result<bool> BTreeCursor::next_into(Pager& pager, Bytes& key, Bytes& value) {
    while (leaf_ != 0) {
        auto cp = pager.get_page(leaf_);
        if (!cp) return fail(cp.error());
        const std::uint8_t* img = (*cp)->image->data();
        if (parsed_by_ != &pager || changes_ != pager.change_count()) {
            if (img[0] != PAGE_TYPE_LEAF) return fail(Error::storage(fmt::format("page {} is not a leaf", leaf_)));
            LeafView v;
            if (auto r = view_leaf(pager, **cp, leaf_, v); !r) return fail(r.error());
            count_ = v.count;
            next_leaf_ = v.next;
            offset_ = index_ < v.count ? v.off[index_] : v.end;
            parsed_by_ = &pager;
            changes_ = pager.change_count();
        }
        if (index_ < count_) {
            auto cell = cell_at(img, offset_, pager.usable_page_size(), leaf_, index_);
            if (!cell) return fail(cell.error());
            key.assign(cell->key.begin(), cell->key.end());
            ++index_;
            offset_ += cell->size;
            value.clear();
            if (!cell->overflow) {
                value.assign(cell->payload, cell->payload + cell->len);
                return true;
            }
            if (auto r = append_overflow(pager, le64(cell->payload), cell->len, value); !r) return fail(r.error());
            return true;
        }
        std::uint64_t next = next_leaf_;
        leaf_ = next;
        index_ = 0;
        parsed_by_ = nullptr;
        if (next != 0 && !chain_.step(next)) {
            leaf_ = 0;
            return fail(cycle_at(next));
        }
    }
    return false;
}

Result<std::optional<std::pair<Bytes, Bytes>>> BTreeCursor::next(Pager& pager) {
    std::pair<Bytes, Bytes> kv;
    auto r = next_into(pager, kv.first, kv.second);
    if (!r) return fail(r.error());
    if (!*r) return std::optional<std::pair<Bytes, Bytes>>{};
    return std::optional<std::pair<Bytes, Bytes>>{std::move(kv)};
}

namespace {

// A run never reads more pages than this at once. Its buffer stays small enough to come from the
// heap and go back to it without mapping fresh memory or having the heap hand its top back to
// the system: a larger one did both, and the rows of the next whole load then faulted in page by
// page.
constexpr std::size_t SCAN_RUN_MAX = 8;

}  // namespace

Result<BTreeScan> BTreeScan::open(Pager& pager, std::uint64_t root) {
    auto leaf = leaf_for(pager, root, std::nullopt);
    if (!leaf) return fail(leaf.error());
    BTreeScan scan(pager);
    scan.leaf_ = leaf->page;
    return scan;
}

void BTreeScan::make_room(std::size_t pages) {
    if (pages <= run_room_) return;
    // Never read before it is written: no need to clear it.
    run_ = std::make_unique_for_overwrite<std::uint8_t[]>(pages * PAGE_SIZE);
    run_room_ = pages;
    run_pages_ = 0;
}

Result<std::size_t> BTreeScan::read_run(std::uint64_t first, std::size_t want) {
    Pager& pager = *pager_;
    // A viewer reads the committed state it was pointed at, which the file alone does not give.
    if (pager.is_viewer()) return 0;
    if (!file_len_) {
        auto len = pager.file().len();
        if (!len) return 0;
        file_len_ = *len;
    }
    // Only pages the pager itself would read from the page file, whole.
    std::size_t n = 0;
    for (; n < want; ++n) {
        const std::uint64_t page = first + n;
        if (page >= pager.page_count() || page >= MAX_PAGE_COUNT || (page + 1) * PAGE_SIZE > *file_len_) break;
        if (pager.is_cached(page) || pager.wal_pending().contains(page) || pager.wal_index().contains(page)) break;
    }
    if (n == 0) return 0;
    make_room(SCAN_RUN_MAX);
    run_pages_ = 0;
    if (auto r = pager.file().read_at(first * PAGE_SIZE, std::span(run_.get(), n * PAGE_SIZE)); !r)
        return fail(Error::storage(fmt::format("page {} read failed: {}", first, r.error().display())));
    run_first_ = first;
    run_pages_ = n;
    run_used_ = 0;
    run_checked_ = 0;
    return n;
}

Result<void> BTreeScan::enter_leaf() {
    Pager& pager = *pager_;
    const std::uint8_t* img = nullptr;
    bool in_run = leaf_ >= run_first_ && leaf_ - run_first_ < run_pages_;
    if (!in_run) {
        // Twice the stretch of the chain the last run served: leaves that lie in order are soon
        // read a whole run at a time, scattered ones cost a page more per read.
        auto read = read_run(leaf_, std::clamp<std::size_t>(2 * run_used_, 2, SCAN_RUN_MAX));
        if (!read) return fail(read.error());
        in_run = *read > 0;
    }
    if (in_run) {
        const std::size_t at = static_cast<std::size_t>(leaf_ - run_first_);
        std::uint8_t* page = run_page(at);
        // A page that fails its check is read again through the pager, which reports it.
        if (pager.checksums() && at >= run_checked_ &&
            !verify_page_checksum(std::span<const std::uint8_t, PAGE_SIZE>(page, PAGE_SIZE))) {
            run_pages_ = 0;
            in_run = false;
        } else {
            img = page;
            ++run_used_;
            run_checked_ = std::max<std::uint64_t>(run_checked_, at + 1);
        }
    }
    if (!in_run) {
        auto cp = pager.get_page(leaf_);
        if (!cp) return fail(cp.error());
        // A copy of its own: an overflow value read through the pager may evict the cached image.
        make_room(1);
        std::memcpy(run_page(0), (*cp)->image->data(), PAGE_SIZE);
        run_first_ = leaf_;
        run_pages_ = 1;
        run_used_ = 1;
        run_checked_ = 1;
        img = run_page(0);
    }
    if (img[0] != PAGE_TYPE_LEAF) return fail(Error::storage(fmt::format("page {} is not a leaf", leaf_)));
    LeafView v;
    if (auto r = scan_leaf(img, leaf_, pager.usable_page_size(), v); !r) return fail(r.error());
    img_ = img;
    count_ = v.count;
    next_leaf_ = v.next;
    index_ = 0;
    offset_ = v.count > 0 ? v.off[0] : v.end;
    return {};
}

Result<bool> BTreeScan::next(ByteView& key, ByteView& value) {
    while (leaf_ != 0) {
        if (img_ == nullptr) {
            if (auto r = enter_leaf(); !r) return fail(r.error());
        }
        if (index_ < count_) {
            WalkedCell cell;
            if (!walk_cell(img_, offset_, pager_->usable_page_size(), cell)) return fail(cell_past_end(leaf_, index_));
            key = cell.key;
            ++index_;
            offset_ += cell.size;
            if (!cell.overflow) {
                value = ByteView(cell.payload, cell.len);
                return true;
            }
            overflow_.clear();
            if (auto r = append_overflow(*pager_, le64(cell.payload), cell.len, overflow_); !r) return fail(r.error());
            value = overflow_;
            return true;
        }
        const std::uint64_t next = next_leaf_;
        leaf_ = next;
        img_ = nullptr;
        if (next != 0 && !chain_.step(next)) {
            leaf_ = 0;
            return fail(cycle_at(next));
        }
    }
    return false;
}

}  // namespace quorlix
