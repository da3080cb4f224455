// Bottom-up builds from sorted entries, and grafting one tree after another.
#include <algorithm>
#include <limits>

#include "storage/bptree/internal.h"

namespace quorlix {

using namespace btree_detail;

namespace {

Error key_too_long(std::size_t len) {
    return Error::storage(fmt::format("key length {} exceeds maximum {}", len, MAX_KEY_LEN));
}

}  // namespace

// ---------------------------------------------------------------------------
// Bulk build

TreeBuilder::TreeBuilder(Pager& pager, std::uint64_t root_page)
    : root_page_(root_page),
      pager_(pager),
      usable_(pager.usable_page_size()),
      current_(std::make_unique<PageImage>()),
      current_used_(NODE_HEADER) {
    current_->fill(0);
}

Result<void> TreeBuilder::add(ByteView key, ByteView value) {
    if (key.size() > MAX_KEY_LEN) return fail(key_too_long(key.size()));
    if (any_ && compare_keys(key, last_key_) <= 0)
        return fail(Error::storage("bulk build keys are not in ascending order"));
    if (value.size() > UINT32_MAX)
        return fail(Error::storage(fmt::format("value length {} exceeds maximum {}", value.size(), UINT32_MAX)));
    NewValue nv;
    std::size_t size = LEAF_CELL_HEADER + key.size();
    if (size + value.size() > MAX_INLINE_CELL) {
        auto ov = write_overflow(pager_, value);
        if (!ov) return fail(ov.error());
        nv.overflow_page = ov->overflow_page;
        nv.overflow_len = ov->overflow_len;
        size += OVERFLOW_REF;
    } else {
        nv.inline_bytes = value;
        size += value.size();
    }
    if (current_count_ > 0 && current_used_ + size > usable_)
        if (auto r = close_current(); !r) return fail(r.error());
    put_leaf_cell(current_->data() + current_used_, key, nv);
    if (current_count_ == 0) current_first_.assign(key.begin(), key.end());
    ++current_count_;
    current_used_ += size;
    last_key_.assign(key.begin(), key.end());
    any_ = true;
    return {};
}

// The current leaf gets its page; the leaf waiting before it now knows its next leaf and is
// written.
Result<void> TreeBuilder::close_current() {
    auto page = pager_.allocate_page();
    if (!page) return fail(page.error());
    (*current_)[0] = PAGE_TYPE_LEAF;
    put16(current_->data() + 2, static_cast<std::uint16_t>(current_count_));
    if (have_waiting_) {
        put64(waiting_->data() + 4, *page);
        if (auto r = write_image(pager_, waiting_page_, *waiting_); !r) return fail(r.error());
        level_.emplace_back(std::move(waiting_first_), waiting_page_);
    }
    std::swap(current_, waiting_);
    waiting_page_ = *page;
    waiting_first_ = std::move(current_first_);
    have_waiting_ = true;
    if (!current_) current_ = std::make_unique<PageImage>();
    current_->fill(0);
    current_used_ = NODE_HEADER;
    current_count_ = 0;
    current_first_.clear();
    return {};
}

namespace {

// Packs one interior node from entries[i] on: entries[i]'s key is the node's first key (not
// stored), its page the first child; the following entries join while they fit. Returns the
// position of the first entry left out.
std::size_t pack_interior(std::span<const std::pair<Bytes, std::uint64_t>> entries, std::size_t i,
                          std::size_t usable, PageImage& img) {
    img.fill(0);
    std::uint64_t pending = entries[i].second;
    ++i;
    std::size_t used = NODE_HEADER, count = 0;
    while (i < entries.size() && used + INTERIOR_CELL_HEADER + entries[i].first.size() <= usable) {
        const Bytes& k = entries[i].first;
        put16(img.data() + used, static_cast<std::uint16_t>(k.size()));
        put64(img.data() + used + 2, pending);
        if (!k.empty()) std::memcpy(img.data() + used + INTERIOR_CELL_HEADER, k.data(), k.size());
        used += INTERIOR_CELL_HEADER + k.size();
        ++count;
        pending = entries[i].second;
        ++i;
    }
    img[0] = PAGE_TYPE_INTERIOR;
    put16(img.data() + 2, static_cast<std::uint16_t>(count));
    put64(img.data() + 4, pending);
    return i;
}

}  // namespace

Result<std::uint64_t> TreeBuilder::finish(bool hold_root) {
    if (have_waiting_ || root_page_ == 0) {
        if (auto r = close_current(); !r) return fail(r.error());
    } else {
        // A single leaf is the root: it goes into the given page, no page is allocated.
        (*current_)[0] = PAGE_TYPE_LEAF;
        put16(current_->data() + 2, static_cast<std::uint16_t>(current_count_));
        std::swap(current_, waiting_);
        waiting_page_ = root_page_;
        waiting_first_ = std::move(current_first_);
        have_waiting_ = true;
    }
    put64(waiting_->data() + 4, 0);
    have_waiting_ = false;
    if (level_.empty()) {
        root_image_ = std::move(waiting_);
        root_at_ = waiting_page_;
    } else {
        if (auto r = write_image(pager_, waiting_page_, *waiting_); !r) return fail(r.error());
        level_.emplace_back(std::move(waiting_first_), waiting_page_);
        // Lower levels as they come; the level that fits one node is the root.
        auto top = std::make_unique<PageImage>();
        for (;;) {
            if (level_.size() >= 2 && pack_interior(level_, 0, usable_, *top) == level_.size()) break;
            auto up = build_interior_level(pager_, level_);
            if (!up) return fail(up.error());
            level_ = std::move(*up);
        }
        root_at_ = root_page_;
        if (root_at_ == 0) {
            auto page = pager_.allocate_page();
            if (!page) return fail(page.error());
            root_at_ = *page;
        }
        root_image_ = std::move(top);
    }
    if (!hold_root)
        if (auto r = write_root(); !r) return fail(r.error());
    return root_at_;
}

Result<void> TreeBuilder::write_root() {
    if (!root_image_) return {};
    if (auto r = write_image(pager_, root_at_, *root_image_); !r) return fail(r.error());
    root_image_.reset();
    return {};
}

Result<std::vector<std::pair<Bytes, std::uint64_t>>> build_interior_level(
    Pager& pager, std::span<const std::pair<Bytes, std::uint64_t>> entries) {
    const std::size_t usable = pager.usable_page_size();
    for (const auto& e : entries)
        if (e.first.size() > MAX_KEY_LEN) return fail(key_too_long(e.first.size()));
    std::vector<std::pair<Bytes, std::uint64_t>> out;
    PageImage img;
    std::size_t i = 0;
    while (i < entries.size()) {
        const Bytes& first = entries[i].first;
        i = pack_interior(entries, i, usable, img);
        auto page = pager.allocate_page();
        if (!page) return fail(page.error());
        if (auto r = write_image(pager, *page, img); !r) return fail(r.error());
        out.emplace_back(first, *page);
    }
    return out;
}

Result<std::uint64_t> bulk_build_tree(Pager& pager, std::span<const std::pair<Bytes, Bytes>> entries) {
    TreeBuilder b(pager);
    for (const auto& [k, v] : entries)
        if (auto r = b.add(k, v); !r) return fail(r.error());
    return b.finish();
}

Result<void> add_row_entries(TreeBuilder& b, std::span<const Row> rows, std::int64_t base_rowid) {
    Bytes key, record;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (base_rowid > 0 && i > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - base_rowid))
            return fail(Error::storage(fmt::format("row id {} + {} overflows", base_rowid, i)));
        key.clear();
        record.clear();
        encode_key_component(Value::integer(base_rowid + static_cast<std::int64_t>(i)), key);
        if (auto r = encode_row(rows[i], record); !r) return fail(r.error());
        if (auto r = b.add(key, record); !r) return fail(r.error());
    }
    return {};
}

Result<std::uint64_t> bulk_build_row_tree(Pager& pager, std::span<const Row> rows, std::int64_t base_rowid,
                                          std::uint64_t root_page) {
    TreeBuilder b(pager, root_page);
    if (auto r = add_row_entries(b, rows, base_rowid); !r) return fail(r.error());
    return b.finish();
}

Result<bool> is_empty_tree(Pager& pager, std::uint64_t root) {
    if (root == 0) return true;
    auto cp = pager.get_page(root);
    if (!cp) return fail(cp.error());
    const std::uint8_t* img = (*cp)->image->data();
    if (img[0] == PAGE_TYPE_LEAF) return le16(img + 2) == 0;
    if (img[0] == PAGE_TYPE_INTERIOR) return false;
    return fail(bad_type(img[0]));
}

// ---------------------------------------------------------------------------
// Graft

namespace btree_detail {

Result<std::optional<Bytes>> first_key(Pager& pager, std::uint64_t root) {
    auto leaf = leftmost_leaf(pager, root);
    if (!leaf) return fail(leaf.error());
    std::uint64_t page = *leaf;
    CycleGuard guard;
    LeafView v;
    while (page != 0) {
        if (!guard.step(page)) return fail(cycle_at(page));
        auto cp = pager.get_page(page);
        if (!cp) return fail(cp.error());
        const std::uint8_t* img = (*cp)->image->data();
        if (img[0] != PAGE_TYPE_LEAF) return fail(Error::storage(fmt::format("page {} is not a leaf", page)));
        if (auto r = scan_leaf(img, page, pager.usable_page_size(), v); !r) return fail(r.error());
        if (v.count > 0) {
            ByteView k = v.key(0);
            return std::optional<Bytes>{Bytes(k.begin(), k.end())};
        }
        page = v.next;
    }
    return std::optional<Bytes>{};
}

}  // namespace btree_detail

namespace {

// One side of a tree from its root down to a leaf: each interior page with the slot taken
// (the last for the right side, the first for the left), and whether every separator on the
// way keeps a key `bound` in order when placed at that side.
struct Spine {
    std::vector<PathStep> steps;
    std::vector<std::uint64_t> child;  // child[j]: the page below steps[j]
    std::uint64_t leaf = 0;
    bool bound_ok = true;
};

Result<Spine> walk_spine(Pager& pager, std::uint64_t root, bool right_side, ByteView bound) {
    const std::size_t usable = pager.usable_page_size();
    Spine s;
    std::uint64_t page = root;
    CycleGuard guard;
    InteriorView v;
    for (;;) {
        if (!guard.step(page)) return fail(cycle_at(page));
        auto cp = pager.get_page(page);
        if (!cp) return fail(cp.error());
        const std::uint8_t* img = (*cp)->image->data();
        if (img[0] == PAGE_TYPE_LEAF) {
            s.leaf = page;
            return s;
        }
        if (img[0] != PAGE_TYPE_INTERIOR) return fail(bad_type(img[0]));
        if (auto r = scan_interior(img, page, usable, v); !r) return fail(r.error());
        std::size_t slot = right_side ? v.count : 0;
        if (v.count > 0) {
            // Right side: the new keys (all >= bound) must route past the last separator.
            // Left side: the keys below bound must route before the first one.
            int c = compare_keys(v.key(right_side ? v.count - 1 : 0), bound);
            if (right_side ? c > 0 : c < 0) s.bound_ok = false;
        }
        s.steps.push_back({page, slot});
        page = v.slot_child(slot);
        s.child.push_back(page);
    }
}

// The number of levels of the tree's deepest path, counting the leaf. Reads every interior
// node and learns each child's type; a tree no larger than its page count is walked at most
// once per page, so a damaged tree that loops is refused instead of followed forever.
Result<std::size_t> tree_height(Pager& pager, std::uint64_t root) {
    const std::size_t usable = pager.usable_page_size();
    std::vector<std::pair<std::uint64_t, std::size_t>> stack{{root, 1}};
    std::uint64_t visited = 0;
    std::size_t height = 0;
    InteriorView v;
    while (!stack.empty()) {
        const auto [page, depth] = stack.back();
        stack.pop_back();
        if (++visited > pager.page_count()) return fail(cycle_at(page));
        auto cp = pager.get_page(page);
        if (!cp) return fail(cp.error());
        const std::uint8_t* img = (*cp)->image->data();
        if (img[0] == PAGE_TYPE_LEAF) {
            height = std::max(height, depth);
            continue;
        }
        if (img[0] != PAGE_TYPE_INTERIOR) return fail(bad_type(img[0]));
        if (auto r = scan_interior(img, page, usable, v); !r) return fail(r.error());
        for (std::size_t slot = 0; slot <= v.count; ++slot) stack.emplace_back(v.slot_child(slot), depth + 1);
    }
    return height;
}

}  // namespace

Result<std::uint64_t> join_roots(Pager& pager, std::uint64_t a, std::uint64_t b) {
    auto ea = is_empty_tree(pager, a);
    if (!ea) return fail(ea.error());
    if (*ea) return b;
    auto eb = is_empty_tree(pager, b);
    if (!eb) return fail(eb.error());
    if (*eb) return a;
    auto leaf = leftmost_leaf(pager, b);
    if (!leaf) return fail(leaf.error());
    auto cp = pager.get_page(*leaf);
    if (!cp) return fail(cp.error());
    LeafView v;
    if (auto r = scan_leaf((*cp)->image->data(), *leaf, pager.usable_page_size(), v); !r) return fail(r.error());
    if (v.count == 0) return fail(Error::storage("empty tree has no leftmost key"));
    ByteView k = v.key(0);
    Bytes sep(k.begin(), k.end());
    return new_root(pager, sep, a, b);
}

// A's keys then B's. B is attached at its own height on A's right spine (or A on B's left
// spine), splitting upward as an insert would, so repeated appends keep the tree's height
// logarithmic; a B of one leaf is merged into A cell by cell.
Result<std::uint64_t> graft_tree(Pager& pager, std::uint64_t a, std::uint64_t b) {
    auto ea = is_empty_tree(pager, a);
    if (!ea) return fail(ea.error());
    if (*ea) return b;
    auto eb = is_empty_tree(pager, b);
    if (!eb) return fail(eb.error());
    if (*eb) return a;

    auto bcp = pager.get_page(b);
    if (!bcp) return fail(bcp.error());
    if ((*bcp)->image->at(0) == PAGE_TYPE_LEAF) {
        auto leaf = read_leaf(pager, b);
        if (!leaf) return fail(leaf.error());
        std::uint64_t root = a;
        for (const auto& c : leaf->cells) {
            NewValue nv;
            if (c.value.is_overflow()) {
                nv.overflow_page = c.value.overflow_page;
                nv.overflow_len = c.value.overflow_len;
            } else {
                nv.inline_bytes = c.value.inline_bytes;
            }
            auto r = insert_cell(pager, root, c.key, nv);
            if (!r) return fail(r.error());
            root = *r;
        }
        if (auto r = free_page(pager, b); !r) return fail(r.error());
        return root;
    }

    auto sep = first_key(pager, b);
    if (!sep) return fail(sep.error());
    if (!*sep) {
        // B holds no key at all, only empty leaves: nothing to add.
        if (auto r = free_tree(pager, b); !r) return fail(r.error());
        return a;
    }
    const Bytes& key = **sep;
    auto ra = walk_spine(pager, a, true, key);
    if (!ra) return fail(ra.error());
    auto lb = walk_spine(pager, b, false, key);
    if (!lb) return fail(lb.error());
    // B's real height decides where it hangs in A: its left edge may be shorter than its
    // deepest path (B itself the result of grafts), and hanging it by that edge would make
    // the result deeper than the taller tree plus one.
    auto real_hb = tree_height(pager, b);
    if (!real_hb) return fail(real_hb.error());

    {
        auto cp = pager.get_page(ra->leaf);
        if (!cp) return fail(cp.error());
        put64((*cp)->image->data() + 4, lb->leaf);
        page_changed(pager, **cp, ra->leaf);
    }

    const std::size_t ha = ra->steps.size() + 1, left_hb = lb->steps.size() + 1;
    const std::size_t hb = std::max(left_hb, *real_hb);
    if (ha > hb && ra->bound_ok) {
        std::size_t at = ha - 1 - hb;  // its rightmost child stands hb levels high
        std::uint64_t left = ra->child[at];
        ra->steps.resize(at + 1);
        return insert_separator(pager, a, ra->steps, key, left, b);
    }
    if (ha < hb && hb == left_hb && lb->bound_ok) {
        std::size_t at = hb - 1 - ha;
        std::uint64_t right = lb->child[at];
        lb->steps.resize(at + 1);
        return insert_separator(pager, b, lb->steps, key, a, right);
    }
    return new_root(pager, key, a, b);
}

}  // namespace quorlix
