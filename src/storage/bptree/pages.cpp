// Leaf, interior, overflow and free page layouts: parsing in place, materialising, writing.
#include <algorithm>

#include "storage/bptree/internal.h"
#include "storage/gallop.h"

namespace quorlix {

using namespace btree_detail;

namespace btree_detail {

namespace {

// The cell number counts from zero, in the order the cells lie in the page.
Error past_end(std::uint64_t page, std::size_t cell) {
    return Error::storage(fmt::format("page {} cell {} runs past the end of the page", page, cell));
}

}  // namespace

// Copies an inline value out of the page, but for an overflow value takes just the first page
// number and the length, so the chain is not read here. The result then names the same chain as
// the cell in the page: freeing it through one leaves the other dangling.
CellValue LeafView::cell_value(std::size_t i) const {
    CellValue v;
    if (overflow(i)) {
        v.overflow_page = overflow_page(i);
        v.overflow_len = value_len(i);
    } else {
        ByteView b = inline_value(i);
        v.inline_bytes.assign(b.begin(), b.end());
    }
    return v;
}

// Inline bytes are copied straight from the leaf without touching the pager. On a failed chain
// read `out` ends up empty, because append_overflow cuts it back to the length it had on entry,
// which is zero after the clear.
Result<void> LeafView::value_into(Pager& pager, std::size_t i, Bytes& out) const {
    out.clear();
    if (!overflow(i)) {
        const ByteView b = inline_value(i);
        out.assign(b.begin(), b.end());
        return {};
    }
    // The page number and length are read from the leaf image before the call and passed by value,
    // so the leaf may leave the cache while the chain is being read.
    return append_overflow(pager, overflow_page(i), value_len(i), out);
}

// Binary search that needs the cells in ascending key order. With keys b, d, f and the key d, the
// range 0..3 shrinks to 0..1 and then to 1..1, giving cell 1 and `found` true. A key above all of
// them gives `count`, which is not a cell to read.
std::size_t LeafView::lower_bound_in(std::size_t lo, std::size_t hi, ByteView k, bool& found) const noexcept {
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (compare_keys(key(mid), k) < 0) lo = mid + 1;
        else hi = mid;
    }
    // Tested against `count` rather than the initial `hi`: the search can end on `hi` itself, and
    // that cell may be the one that equals the key.
    found = lo < count && compare_keys(key(lo), k) == 0;
    return lo;
}

std::size_t LeafView::lower_bound_from(std::size_t from, ByteView k, bool& found) const noexcept {
    // The predicate holds for a leading run of cells and fails from there on, as the keys ascend.
    // The range found is then handed to the plain binary search, which settles the exact cell and
    // equality.
    const auto [lo, hi] = gallop_range(from, count, [&](std::size_t i) { return compare_keys(key(i), k) < 0; });
    return lower_bound_in(lo, hi, k, found);
}

// Differs from lower_bound_in by stepping past equal keys. With separators b, d, f the key d gives
// slot 2, the child that starts at d, while c gives slot 1. A key at or above f gives `count`,
// which slot_child turns into the rightmost child.
std::size_t InteriorView::route(ByteView k) const noexcept {
    std::size_t lo = 0, hi = count;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (compare_keys(key(mid), k) <= 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Walks the cells from the header on, since a cell's start is known just from the sizes of those
// before it. A first cell with a 3-byte key and a 5-byte inline value takes 7 + 3 + 5 = 15 bytes,
// so the second starts at 12 + 15 = 27. Key order is not checked. After a failure `out` is partly
// filled and must not be used.
Result<void> scan_leaf(const std::uint8_t* img, std::uint64_t page, std::size_t usable, LeafView& out) {
    out.img = img;
    out.count = le16(img + 2);
    out.next = le64(img + 4);
    // Must come before the loop: `off` has a fixed size, and the count read from the page can be
    // as high as 65535.
    if (out.count > MAX_LEAF_CELLS) return fail(past_end(page, MAX_LEAF_CELLS));
    std::size_t pos = NODE_HEADER;
    for (std::size_t i = 0; i < out.count; ++i) {
        // The whole cell header has to lie inside the usable size before its lengths and flag are
        // read.
        if (pos + LEAF_CELL_HEADER > usable) return fail(past_end(page, i));
        std::size_t k = le16(img + pos);
        std::uint32_t v = le32(img + pos + 2);
        std::uint8_t flag = img[pos + 6];
        std::size_t size = LEAF_CELL_HEADER + k;
        if (flag == 0) {
            size += v;
        } else if (flag == 1) {
            // For an overflow cell the stored length is that of the whole value in the chain; the
            // leaf itself holds an 8-byte page number.
            size += OVERFLOW_REF;
        } else {
            return fail(Error::storage(fmt::format("page {} cell {} has invalid overflow flag {}", page, i, flag)));
        }
        // Written as a subtraction that cannot wrap, because the header check above already put
        // `pos` below `usable`. A cell may end exactly at the usable size.
        if (size > usable - pos) return fail(past_end(page, i));
        // Page 0 marks the end of a chain and, in NewValue, an inline value, so it cannot name a
        // first overflow page. The read is in bounds because the size check came first.
        if (flag == 1 && le64(img + pos + LEAF_CELL_HEADER + k) == 0)
            return fail(Error::storage(fmt::format("page {} cell {} names overflow page 0", page, i)));
        out.off[i] = static_cast<std::uint16_t>(pos);
        pos += size;
    }
    out.end = pos;
    return {};
}

// Fills the view as scan_leaf does, with cells of 10 bytes plus the key. A count of zero is
// accepted and leaves the rightmost child as the one subtree.
Result<void> scan_interior(const std::uint8_t* img, std::uint64_t page, std::size_t usable, InteriorView& out) {
    out.img = img;
    out.count = le16(img + 2);
    out.rightmost = le64(img + 4);
    if (out.count > MAX_INTERIOR_CELLS) return fail(past_end(page, MAX_INTERIOR_CELLS));
    // One check per cell: a cell that ends past the usable size leaves the next cell's header
    // (or, for the last cell, the end) beyond it too.
    std::size_t pos = NODE_HEADER;
    for (std::size_t i = 0; i < out.count; ++i) {
        if (pos > usable - INTERIOR_CELL_HEADER) return fail(past_end(page, i));
        out.off[i] = static_cast<std::uint16_t>(pos);
        pos += INTERIOR_CELL_HEADER + le16(img + pos);
    }
    // The loop checks a cell's end through the start of the next one, so the last cell still needs
    // its own check. Ending exactly at `usable` is allowed.
    if (pos > usable) return fail(past_end(page, out.count - 1));
    out.end = pos;
    return {};
}

// Follows the chain until `len` bytes are gathered, keeping what `out` already held. If 4096 bytes
// are usable, a page carries 4088, and a value of 5000 needs (5000 + 4087) / 4088 = 2 pages. A
// length of 0 reads no page. Any failure restores `out` to its former length, so callers do not
// see half a value.
Result<void> append_overflow(Pager& pager, std::uint64_t first, std::uint32_t len, Bytes& out) {
    const std::size_t payload = overflow_payload(pager.usable_page_size());
    // Every byte needs a page of the file: a length no chain in this file could hold is
    // refused before anything is reserved for it.
    std::uint64_t pages = (std::uint64_t{len} + payload - 1) / payload;
    if (pages > pager.page_count())
        return fail(Error::storage(fmt::format("overflow value length {} exceeds what {} pages can hold", len,
                                               pager.page_count())));
    // The buffer grows with the pages actually read, so a corrupt length costs no more
    // memory than the chain really holds.
    std::size_t base = out.size();
    out.reserve(base + std::min<std::size_t>(len, 64 * payload));
    std::size_t have = 0;
    std::uint64_t page = first;
    // Stops a chain that loops back on itself, which could otherwise repeat bytes until `len` was
    // reached.
    CycleGuard guard;
    while (have < len) {
        if (page == 0) {
            out.resize(base);
            return fail(Error::storage("overflow chain truncated"));
        }
        if (!guard.step(page)) {
            out.resize(base);
            return fail(cycle_at(page));
        }
        auto cp = pager.get_page(page);
        if (!cp) {
            out.resize(base);
            return fail(cp.error());
        }
        const std::uint8_t* img = (*cp)->image->data();
        // The last page gives just the rest of the value, 912 bytes in the example of 5000. What
        // follows in that page, and its link to a next page, is ignored.
        std::size_t take = std::min<std::size_t>(payload, len - have);
        out.insert(out.end(), img + 8, img + 8 + take);
        have += take;
        page = le64(img);
    }
    return {};
}

// Has to agree with the bytes write_leaf puts down for a cell, as the fit check there relies on
// this sum. An overflow value counts 8 bytes however long it is.
std::size_t leaf_cell_size(const LeafCell& c) noexcept {
    return LEAF_CELL_HEADER + c.key.size() + (c.value.is_overflow() ? OVERFLOW_REF : c.value.inline_bytes.size());
}

std::size_t interior_cell_size(const InteriorCell& c) noexcept { return INTERIOR_CELL_HEADER + c.key.size(); }

// The image is copied as it stands, with no check of its type or cells, so the caller must pass a
// well-formed page.
Result<void> write_image(Pager& pager, std::uint64_t page, const PageImage& image) {
    auto cp = pager.get_page(page);
    if (!cp) return fail(cp.error());
    std::memcpy((*cp)->image->data(), image.data(), PAGE_SIZE);
    page_changed(pager, **cp, page);
    return {};
}

}  // namespace btree_detail

// Turns an image into a node that owns copies of its keys and inline values, so it outlives the
// image. Overflow values stay references to their chains.
Result<LeafNode> parse_leaf(std::span<const std::uint8_t> image, std::uint64_t page, std::size_t usable) {
    // scan_leaf bounds its reads by `usable` alone, so both conditions are needed to keep them
    // inside the span.
    if (image.size() < PAGE_SIZE || usable > PAGE_SIZE)
        return fail(Error::storage(fmt::format("page {} image is too short", page)));
    if (image[0] != PAGE_TYPE_LEAF) return fail(Error::storage(fmt::format("page {} is not a leaf", page)));
    LeafView v;
    if (auto r = scan_leaf(image.data(), page, usable, v); !r) return fail(r.error());
    LeafNode node;
    node.next_leaf = v.next;
    node.cells.resize(v.count);
    for (std::size_t i = 0; i < v.count; ++i) {
        ByteView k = v.key(i);
        node.cells[i].key.assign(k.begin(), k.end());
        node.cells[i].value = v.cell_value(i);
    }
    return node;
}

// Copies the separators and children out of the image, under the same bounds as parse_leaf. A
// cell's child holds the keys below that cell's key; those at or above the last separator belong
// to `rightmost`.
Result<InteriorNode> parse_interior(std::span<const std::uint8_t> image, std::uint64_t page, std::size_t usable) {
    if (image.size() < PAGE_SIZE || usable > PAGE_SIZE)
        return fail(Error::storage(fmt::format("page {} image is too short", page)));
    if (image[0] != PAGE_TYPE_INTERIOR)
        return fail(Error::storage(fmt::format("page {} is not an interior node", page)));
    InteriorView v;
    if (auto r = scan_interior(image.data(), page, usable, v); !r) return fail(r.error());
    InteriorNode node;
    node.rightmost = v.rightmost;
    node.cells.resize(v.count);
    for (std::size_t i = 0; i < v.count; ++i) {
        ByteView k = v.key(i);
        node.cells[i].key.assign(k.begin(), k.end());
        node.cells[i].child = v.child(i);
    }
    return node;
}

// The returned node stays usable after later pager calls, unlike a view into the cached image.
Result<LeafNode> read_leaf(Pager& pager, std::uint64_t page) {
    auto cp = pager.get_page(page);
    if (!cp) return fail(cp.error());
    return parse_leaf(*(*cp)->image, page, pager.usable_page_size());
}

Result<InteriorNode> read_interior(Pager& pager, std::uint64_t page) {
    auto cp = pager.get_page(page);
    if (!cp) return fail(cp.error());
    return parse_interior(*(*cp)->image, page, pager.usable_page_size());
}

namespace {

// `bytes` is the size of the whole node, or of a single inline value when that alone is beyond the
// 32-bit length field.
Error too_big(std::uint64_t page, std::size_t bytes, std::size_t usable) {
    return Error::storage(fmt::format("node of {} bytes does not fit in page {} ({} usable)", bytes, page, usable));
}

}  // namespace

// Rewrites the whole page from the node. Lengths and total size are checked before the page is
// fetched, so a refused node leaves the old content in place. Cells are written in the order
// given: the caller must have them sorted by key, or the binary searches over the page go wrong.
Result<void> write_leaf(Pager& pager, std::uint64_t page, const LeafNode& node) {
    const std::size_t usable = pager.usable_page_size();
    std::size_t size = NODE_HEADER;
    for (const auto& c : node.cells) {
        if (c.key.size() > MAX_KEY_LEN)
            return fail(Error::storage(fmt::format("key length {} exceeds maximum {}", c.key.size(), MAX_KEY_LEN)));
        if (!c.value.is_overflow() && c.value.inline_bytes.size() > UINT32_MAX)
            return fail(too_big(page, c.value.inline_bytes.size(), usable));
        size += leaf_cell_size(c);
    }
    if (size > usable) return fail(too_big(page, size, usable));
    auto cp = pager.get_page(page);
    if (!cp) return fail(cp.error());
    std::uint8_t* img = (*cp)->image->data();
    // Besides clearing leftovers of the former content, this sets the overflow flag of each inline
    // cell to 0, which the loop below does not write itself.
    std::memset(img, 0, PAGE_SIZE);
    img[0] = PAGE_TYPE_LEAF;
    put16(img + 2, static_cast<std::uint16_t>(node.cells.size()));
    put64(img + 4, node.next_leaf);
    std::size_t pos = NODE_HEADER;
    for (const auto& c : node.cells) {
        put16(img + pos, static_cast<std::uint16_t>(c.key.size()));
        if (c.value.is_overflow()) {
            put32(img + pos + 2, c.value.overflow_len);
            img[pos + 6] = 1;
        } else {
            put32(img + pos + 2, static_cast<std::uint32_t>(c.value.inline_bytes.size()));
        }
        pos += LEAF_CELL_HEADER;
        if (!c.key.empty()) std::memcpy(img + pos, c.key.data(), c.key.size());
        pos += c.key.size();
        if (c.value.is_overflow()) {
            put64(img + pos, c.value.overflow_page);
            pos += OVERFLOW_REF;
        } else {
            if (!c.value.inline_bytes.empty())
                std::memcpy(img + pos, c.value.inline_bytes.data(), c.value.inline_bytes.size());
            pos += c.value.inline_bytes.size();
        }
    }
    page_changed(pager, **cp, page);
    return {};
}

// Same order of work as write_leaf: measure, refuse, then overwrite. A node without cells is
// written as a header holding the rightmost child.
Result<void> write_interior(Pager& pager, std::uint64_t page, const InteriorNode& node) {
    const std::size_t usable = pager.usable_page_size();
    std::size_t size = NODE_HEADER;
    for (const auto& c : node.cells) {
        if (c.key.size() > MAX_KEY_LEN)
            return fail(Error::storage(fmt::format("key length {} exceeds maximum {}", c.key.size(), MAX_KEY_LEN)));
        size += interior_cell_size(c);
    }
    if (size > usable) return fail(too_big(page, size, usable));
    auto cp = pager.get_page(page);
    if (!cp) return fail(cp.error());
    std::uint8_t* img = (*cp)->image->data();
    std::memset(img, 0, PAGE_SIZE);
    img[0] = PAGE_TYPE_INTERIOR;
    put16(img + 2, static_cast<std::uint16_t>(node.cells.size()));
    put64(img + 4, node.rightmost);
    std::size_t pos = NODE_HEADER;
    for (const auto& c : node.cells) {
        put16(img + pos, static_cast<std::uint16_t>(c.key.size()));
        // The child follows the 2-byte key length and comes before the key, where
        // InteriorView::child reads it.
        put64(img + pos + 2, c.child);
        pos += INTERIOR_CELL_HEADER;
        if (!c.key.empty()) std::memcpy(img + pos, c.key.data(), c.key.size());
        pos += c.key.size();
    }
    page_changed(pager, **cp, page);
    return {};
}

// Writes the chain front to back and returns the reference a leaf cell stores. An empty value
// still takes one page, because the loop writes before it tests for the end; free_overflow counts
// on that.
Result<CellValue> write_overflow(Pager& pager, ByteView bytes) {
    if (bytes.size() > UINT32_MAX)
        return fail(Error::storage(fmt::format("value length {} exceeds maximum {}", bytes.size(), UINT32_MAX)));
    const std::size_t payload = overflow_payload(pager.usable_page_size());
    auto first = pager.allocate_page();
    if (!first) return fail(first.error());
    std::uint64_t prev = *first;
    std::size_t done = 0;
    for (;;) {
        auto cp = pager.get_page(prev);
        if (!cp) return fail(cp.error());
        std::uint8_t* img = (*cp)->image->data();
        std::size_t take = std::min(payload, bytes.size() - done);
        // Ends the chain at this page until a next one is linked in. The page may hold older bytes
        // here, such as a free list link, which a reader would follow as part of the chain.
        put64(img, 0);
        if (take != 0) std::memcpy(img + 8, bytes.data() + done, take);
        page_changed(pager, **cp, prev);
        done += take;
        if (done >= bytes.size()) break;
        auto next = pager.allocate_page();
        if (!next) return fail(next.error());
        // Fetched again because the allocation may have changed the cache, so the earlier entry
        // and image pointer can no longer be relied on.
        auto back = pager.get_page(prev);
        if (!back) return fail(back.error());
        put64((*back)->image->data(), *next);
        (*back)->dirty = true;
        prev = *next;
    }
    CellValue v;
    v.overflow_page = *first;
    v.overflow_len = static_cast<std::uint32_t>(bytes.size());
    return v;
}

Result<Bytes> read_cell_value(Pager& pager, const CellValue& value) {
    if (!value.is_overflow()) return value.inline_bytes;
    Bytes out;
    if (auto r = append_overflow(pager, value.overflow_page, value.overflow_len, out); !r) return fail(r.error());
    return out;
}

// Pushes the page on the front of the free list, with the old head stored in its first 8 bytes.
// With head 7, freeing page 9 makes 9 the head and 9 link to 7. A page already on the list is not
// noticed, so the caller must free it once.
Result<void> free_page(Pager& pager, std::uint64_t page) {
    if (page == 0 || page >= pager.page_count())
        return fail(Error::storage(fmt::format("cannot free invalid page {}", page)));
    auto cp = pager.get_page(page);
    if (!cp) return fail(cp.error());
    std::uint8_t* img = (*cp)->image->data();
    put64(img, pager.free_list_head());
    std::memset(img + 8, 0, PAGE_SIZE - 8);
    page_changed(pager, **cp, page);
    // Done last, so a page that could not be fetched leaves the list as it was.
    pager.set_free_list_head(page);
    return {};
}

Result<void> free_overflow(Pager& pager, const CellValue& value) {
    if (!value.is_overflow()) return {};
    const std::size_t payload = overflow_payload(pager.usable_page_size());
    // At least 1, as an empty overflow value also owns a page. The count bounds the walk below
    // even when the chain loops.
    std::uint64_t needed = std::max<std::uint64_t>(1, (std::uint64_t{value.overflow_len} + payload - 1) / payload);
    // Gather the chain before freeing: a page met twice would otherwise be pushed on the
    // free list twice and link the list into a loop.
    std::vector<std::uint64_t> chain;
    std::uint64_t page = value.overflow_page;
    while (page != 0 && chain.size() < needed) {
        // Looks back over the last 64 pages at most, which keeps the cost of a long chain linear.
        // Shorter loops are caught at once; wider ones are left to the sort below.
        if (std::find(chain.end() - std::min<std::size_t>(chain.size(), 64), chain.end(), page) != chain.end())
            return fail(cycle_at(page));
        chain.push_back(page);
        auto cp = pager.get_page(page);
        if (!cp) return fail(cp.error());
        page = le64((*cp)->image->data());
    }
    // Up to 64 pages the window above has compared all pairs. Beyond that a sorted copy brings
    // equal page numbers next to each other, while `chain` keeps its order for the freeing.
    if (chain.size() > 64) {
        std::vector<std::uint64_t> sorted = chain;
        std::sort(sorted.begin(), sorted.end());
        if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end())
            return fail(cycle_at(*dup));
    }
    for (std::uint64_t p : chain)
        if (auto r = free_page(pager, p); !r) return fail(r.error());
    return {};
}

}  // namespace quorlix
