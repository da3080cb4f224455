// Descents, lookups, seeks and the leaf-chain cursor. Cells are read in place from the cached
// page images; only the returned keys and values are copied.
#include "bptree/internal.h"

namespace quorlix {

using namespace btree_detail;

// Walks from the root to the leaf where the key belongs, or to the first leaf when there is no
// key. The result is only a page number: callers fetch the page again and check its cells
// themselves.
Result<std::uint64_t> find_leaf(Pager& pager, std::uint64_t root, std::optional<ByteView> key) {
    const std::size_t usable = pager.usable_page_size();
    std::uint64_t page = root;
    CycleGuard guard;
    InteriorView v;
    for (;;) {
        // Damaged child pointers can lead back to a page already passed; without the guard the
        // descent would never end.
        if (!guard.step(page)) return fail(cycle_at(page));
        auto cp = pager.get_page(page);
        if (!cp) return fail(cp.error());
        const std::uint8_t* img = (*cp)->image->data();
        if (img[0] == PAGE_TYPE_LEAF) return page;
        if (img[0] != PAGE_TYPE_INTERIOR) return fail(bad_type(img[0]));
        if (key) {
            // The cells are checked before route relies on them to choose a child.
            if (auto r = scan_interior(img, page, usable, v); !r) return fail(r.error());
            page = v.slot_child(v.route(*key));
        } else {
            // The first child needs no scan of the cells, only a check that the first one
            // lies within the page.
            std::size_t count = le16(img + 2);
            if (count == 0) {
                // A node without cells still has one child, kept in the header.
                page = le64(img + 4);
            } else {
                // The cell's key length comes from the page, so the child number after it is read
                // only once the whole cell is known to fit.
                if (NODE_HEADER + INTERIOR_CELL_HEADER + le16(img + NODE_HEADER) > usable)
                    return fail(Error::storage(fmt::format("page {} cell 0 runs past the end of the page", page)));
                page = le64(img + NODE_HEADER + 2);
            }
        }
    }
}

Result<std::uint64_t> leftmost_leaf(Pager& pager, std::uint64_t page) { return find_leaf(pager, page, std::nullopt); }

// A missing key gives an empty optional and no error; a key stored with an empty value gives an
// optional holding zero bytes.
Result<std::optional<Bytes>> btree_get(Pager& pager, std::uint64_t root, ByteView key) {
    auto leaf = find_leaf(pager, root, key);
    if (!leaf) return fail(leaf.error());
    auto cp = pager.get_page(*leaf);
    if (!cp) return fail(cp.error());
    LeafView v;
    if (auto r = scan_leaf((*cp)->image->data(), *leaf, pager.usable_page_size(), v); !r) return fail(r.error());
    bool found = false;
    std::size_t pos = v.lower_bound(key, found);
    if (!found) return std::optional<Bytes>{};
    if (!v.overflow(pos)) {
        ByteView b = v.inline_value(pos);
        return std::optional<Bytes>{Bytes(b.begin(), b.end())};
    }
    // The leaf keeps only the first overflow page and the full length; the value's bytes are
    // gathered from the pages that follow.
    std::uint64_t first = v.overflow_page(pos);
    std::uint32_t len = v.value_len(pos);
    Bytes out;
    if (auto r = append_overflow(pager, first, len, out); !r) return fail(r.error());
    return std::optional<Bytes>{std::move(out)};
}

// The position may lie one past the last cell. In a leaf with keys 10 and 20, seeking 15 gives
// index 1 and seeking 25 gives index 2; next_into then moves on to the next leaf.
Result<BTreeCursor> btree_seek(Pager& pager, std::uint64_t root, std::optional<ByteView> key) {
    auto leaf = find_leaf(pager, root, key);
    if (!leaf) return fail(leaf.error());
    if (!key) return BTreeCursor(*leaf, 0);
    auto cp = pager.get_page(*leaf);
    if (!cp) return fail(cp.error());
    LeafView v;
    if (auto r = scan_leaf((*cp)->image->data(), *leaf, pager.usable_page_size(), v); !r) return fail(r.error());
    bool found = false;
    return BTreeCursor(*leaf, v.lower_bound(*key, found));
}

// Returns false at the end of the chain, and again on later calls, since leaf_ stays 0. The
// caller's buffers are overwritten, so a scan can reuse their memory.
Result<bool> BTreeCursor::next_into(Pager& pager, Bytes& key, Bytes& value) {
    while (leaf_ != 0) {
        auto cp = pager.get_page(leaf_);
        if (!cp) return fail(cp.error());
        const std::uint8_t* img = (*cp)->image->data();
        // The leaf is scanned once and then read by offset until the pager reports a change or
        // another pager is passed. After a change the byte offset may be stale, so it is worked
        // out again from index_, which is a cell position and not a key.
        if (parsed_by_ != &pager || changes_ != pager.change_count()) {
            if (img[0] != PAGE_TYPE_LEAF) return fail(Error::storage(fmt::format("page {} is not a leaf", leaf_)));
            LeafView v;
            if (auto r = scan_leaf(img, leaf_, pager.usable_page_size(), v); !r) return fail(r.error());
            count_ = v.count;
            next_leaf_ = v.next;
            offset_ = index_ < v.count ? v.off[index_] : v.end;
            parsed_by_ = &pager;
            changes_ = pager.change_count();
        }
        if (index_ < count_) {
            const std::uint8_t* cell = img + offset_;
            const std::size_t k = le16(cell);
            const std::uint32_t len = le32(cell + 2);
            const bool overflow = cell[6] != 0;
            const std::uint8_t* payload = cell + LEAF_CELL_HEADER + k;
            key.assign(cell + LEAF_CELL_HEADER, payload);
            ++index_;
            // An overflowing value takes only its reference in the cell, whatever its length: a
            // 9-byte key with a 5000-byte value advances by the header, 9 and OVERFLOW_REF. The
            // step comes before the overflow pages are read, so after a failure there the next
            // call continues with the following cell.
            offset_ += LEAF_CELL_HEADER + k + (overflow ? OVERFLOW_REF : len);
            value.clear();
            if (!overflow) {
                value.assign(payload, payload + len);
                return true;
            }
            if (auto r = append_overflow(pager, le64(payload), len, value); !r) return fail(r.error());
            return true;
        }
        std::uint64_t next = next_leaf_;
        leaf_ = next;
        index_ = 0;
        // The change count can be the same for the new leaf, so clearing this is what forces it to
        // be scanned.
        parsed_by_ = nullptr;
        if (next != 0 && !chain_.step(next)) {
            // Ends the cursor before reporting the cycle, so a caller that carries on gets false
            // and not the same leaves again.
            leaf_ = 0;
            return fail(cycle_at(next));
        }
    }
    return false;
}

// Uses new buffers for each pair, which the caller then owns; next_into avoids that cost in long
// scans.
Result<std::optional<std::pair<Bytes, Bytes>>> BTreeCursor::next(Pager& pager) {
    std::pair<Bytes, Bytes> kv;
    auto r = next_into(pager, kv.first, kv.second);
    if (!r) return fail(r.error());
    if (!*r) return std::optional<std::pair<Bytes, Bytes>>{};
    return std::optional<std::pair<Bytes, Bytes>>{std::move(kv)};
}

}  // namespace quorlix
