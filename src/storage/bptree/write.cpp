// Inserts with splits, deletes, freeing whole trees. Every walk is iterative: the descent keeps
// its path of pages, and freeing keeps an explicit stack.
#include <algorithm>
#include <unordered_set>

#include "storage/bptree/internal.h"

namespace quorlix {

using namespace btree_detail;

namespace {

Error key_too_long(std::size_t len) {
    return Error::storage(fmt::format("key length {} exceeds maximum {}", len, MAX_KEY_LEN));
}

// Descends to the leaf where `key` belongs, recording each interior page and the slot taken.
Result<LeafAt> descend(Pager& pager, std::uint64_t root, ByteView key, std::vector<PathStep>& path) {
    std::uint64_t page = root;
    CycleGuard guard;
    for (;;) {
        if (!guard.step(page)) return fail(cycle_at(page));
        auto cp = pager.get_page(page);
        if (!cp) return fail(cp.error());
        const std::uint8_t* img = (*cp)->image->data();
        if (img[0] == PAGE_TYPE_LEAF) return LeafAt{page, *cp};
        if (img[0] != PAGE_TYPE_INTERIOR) return fail(bad_type(img[0]));
        auto v = interior_view(pager, page, img);
        if (!v) return fail(v.error());
        std::size_t slot = (*v)->route(key);
        path.push_back({page, slot});
        page = (*v)->slot_child(slot);
    }
}

// Where a full leaf splits, given the running sums of its cell sizes (`prefix[i]` bytes
// before cell i, n + 1 entries): the first prefix reaching half of the bytes, unless that
// leaves a side too big for a page; then the largest prefix that fits.
Result<std::size_t> choose_leaf_split(std::span<const std::size_t> prefix, std::size_t usable, std::uint64_t page) {
    const std::size_t n = prefix.size() - 1;
    const std::size_t total = prefix[n];
    auto fits = [&](std::size_t m) {
        return m >= 1 && m < n && NODE_HEADER + prefix[m] <= usable && NODE_HEADER + (total - prefix[m]) <= usable;
    };
    std::size_t m = n;
    for (std::size_t i = 1; i <= n; ++i)
        if (prefix[i] >= total / 2) {
            m = i;
            break;
        }
    if (m == n) m = n - 1;
    if (fits(m)) return m;
    m = 0;
    while (m < n && NODE_HEADER + prefix[m + 1] <= usable) ++m;
    if (m == n) m = n - 1;
    if (fits(m)) return m;
    return fail(Error::storage(fmt::format("leaf page {} cannot be split into nodes that fit", page)));
}

// Index of the cell that moves up when an interior node splits: cells before it stay left,
// cells after it go right. The middle by count, unless a side would not fit.
Result<std::size_t> choose_interior_split(const std::vector<InteriorCell>& cells, std::size_t usable,
                                          std::uint64_t page) {
    const std::size_t n = cells.size();
    std::vector<std::size_t> prefix(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + interior_cell_size(cells[i]);
    auto fits = [&](std::size_t m) {
        return m < n && NODE_HEADER + prefix[m] <= usable && NODE_HEADER + (prefix[n] - prefix[m + 1]) <= usable;
    };
    std::size_t m = n / 2;
    if (n >= 1 && fits(m)) return m;
    m = 0;
    while (m + 1 < n && NODE_HEADER + prefix[m + 1] <= usable) ++m;
    if (n >= 1 && fits(m)) return m;
    return fail(Error::storage(fmt::format("interior page {} cannot be split into nodes that fit", page)));
}

// Writes a leaf from cells already laid out back to back, zeros after them.
Result<void> write_leaf_cells(Pager& pager, std::uint64_t page, const std::uint8_t* cells, std::size_t count,
                              std::size_t bytes, std::uint64_t next) {
    auto cp = pager.get_page(page);
    if (!cp) return fail(cp.error());
    std::uint8_t* img = (*cp)->image->data();
    std::memset(img, 0, PAGE_SIZE);
    img[0] = PAGE_TYPE_LEAF;
    put16(img + 2, static_cast<std::uint16_t>(count));
    put64(img + 4, next);
    std::memcpy(img + NODE_HEADER, cells, bytes);
    page_changed(pager, **cp, page);
    return {};
}

// Puts a cell of `new_size` bytes at `pos` of a leaf it fits in, over the cell with the same
// key when `found`: cells kept back to back and zeros after them.
void put_cell_in_place(std::uint8_t* img, const LeafView& v, std::size_t pos, bool found, ByteView key,
                       const NewValue& value, std::size_t new_size) {
    const std::size_t old_size = found ? v.cell_size(pos) : 0;
    const std::size_t at = pos < v.count ? v.off[pos] : v.end;
    const std::size_t new_end = v.end - old_size + new_size;
    std::memmove(img + at + new_size, img + at + old_size, v.end - at - old_size);
    put_leaf_cell(img + at, key, value);
    if (new_end < v.end) std::memset(img + new_end, 0, v.end - new_end);
    if (!found) put16(img + 2, static_cast<std::uint16_t>(v.count + 1));
}

// Takes cell `pos` out of a leaf, the cells after it moved down and zeros after them.
void erase_cell_in_place(std::uint8_t* img, const LeafView& v, std::size_t pos) {
    const std::size_t at = v.off[pos], size = v.cell_size(pos);
    std::memmove(img + at, img + at + size, v.end - at - size);
    std::memset(img + v.end - size, 0, size);
    put16(img + 2, static_cast<std::uint16_t>(v.count - 1));
}

// Takes the cells at `at` (ascending positions) out of a leaf in one pass, as erasing them one
// at a time would: the kept cells slide down over them, back to back, zeros after them. Cells
// lie back to back in key order, so each stretch of kept cells between two erased ones moves
// as one block.
void erase_cells_at(std::uint8_t* img, const LeafView& v, std::span<const std::uint16_t> at) {
    if (at.empty()) return;
    std::size_t w = v.off[at[0]];
    for (std::size_t h = 0; h < at.size(); ++h) {
        const std::size_t from = v.cell_end(at[h]);
        const std::size_t to = h + 1 < at.size() ? v.off[at[h + 1]] : v.end;
        if (to > from) std::memmove(img + w, img + from, to - from);
        w += to - from;
    }
    std::memset(img + w, 0, v.end - w);
    put16(img + 2, static_cast<std::uint16_t>(v.count - at.size()));
}

// The leaf that holds or would hold `key`, parsed, with its cached image to edit in place.
struct LeafToEdit {
    std::uint64_t page = 0;
    CachedPage* cached = nullptr;
    std::uint8_t* img = nullptr;
    LeafView v;
};

Result<LeafToEdit> leaf_to_edit(Pager& pager, std::uint64_t root, ByteView key) {
    auto leaf = leaf_for(pager, root, key);
    if (!leaf) return fail(leaf.error());
    LeafToEdit out{leaf->page, leaf->cached, leaf->cached->image->data(), {}};
    if (auto r = scan_leaf(out.img, out.page, pager.usable_page_size(), out.v); !r) return fail(r.error());
    return out;
}

}  // namespace

namespace btree_detail {

Result<std::uint64_t> new_root(Pager& pager, ByteView sep, std::uint64_t left, std::uint64_t right) {
    auto page = pager.allocate_page();
    if (!page) return fail(page.error());
    InteriorNode node;
    node.cells.push_back({Bytes(sep.begin(), sep.end()), left});
    node.rightmost = right;
    if (auto r = write_interior(pager, *page, node); !r) return fail(r.error());
    return *page;
}

Result<std::uint64_t> insert_separator(Pager& pager, std::uint64_t root, std::vector<PathStep>& path,
                                       ByteView sep_in, std::uint64_t left, std::uint64_t right) {
    const std::size_t usable = pager.usable_page_size();
    Bytes sep(sep_in.begin(), sep_in.end());
    InteriorView v;
    while (!path.empty()) {
        PathStep step = path.back();
        path.pop_back();
        auto cp = pager.get_page(step.page);
        if (!cp) return fail(cp.error());
        std::uint8_t* img = (*cp)->image->data();
        if (img[0] != PAGE_TYPE_INTERIOR)
            return fail(Error::storage(fmt::format("page {} is not an interior node", step.page)));
        if (auto r = scan_interior(img, step.page, usable, v); !r) return fail(r.error());
        if (step.slot > v.count)
            return fail(Error::storage(fmt::format("page {} changed under an insert", step.page)));
        const std::size_t cell = INTERIOR_CELL_HEADER + sep.size();
        if (v.end + cell <= usable) {
            const std::size_t at = step.slot < v.count ? v.off[step.slot] : v.end;
            std::memmove(img + at + cell, img + at, v.end - at);
            put16(img + at, static_cast<std::uint16_t>(sep.size()));
            put64(img + at + 2, left);
            if (!sep.empty()) std::memcpy(img + at + INTERIOR_CELL_HEADER, sep.data(), sep.size());
            if (step.slot < v.count) put64(img + at + cell + 2, right);
            else put64(img + 4, right);
            put16(img + 2, static_cast<std::uint16_t>(v.count + 1));
            page_changed(pager, **cp, step.page);
            return root;
        }
        auto node = parse_interior({img, PAGE_SIZE}, step.page, usable);
        if (!node) return fail(node.error());
        auto& cells = node->cells;
        cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(step.slot), InteriorCell{std::move(sep), left});
        if (step.slot + 1 < cells.size()) cells[step.slot + 1].child = right;
        else node->rightmost = right;
        auto m = choose_interior_split(cells, usable, step.page);
        if (!m) return fail(m.error());
        InteriorNode right_node;
        right_node.rightmost = node->rightmost;
        right_node.cells.assign(std::make_move_iterator(cells.begin() + static_cast<std::ptrdiff_t>(*m) + 1),
                                std::make_move_iterator(cells.end()));
        sep = std::move(cells[*m].key);
        node->rightmost = cells[*m].child;
        cells.resize(*m);
        auto rp = pager.allocate_page();
        if (!rp) return fail(rp.error());
        if (auto r = write_interior(pager, step.page, *node); !r) return fail(r.error());
        if (auto r = write_interior(pager, *rp, right_node); !r) return fail(r.error());
        left = step.page;
        right = *rp;
    }
    return new_root(pager, sep, left, right);
}

Result<std::uint64_t> insert_cell(Pager& pager, std::uint64_t root, ByteView key, const NewValue& value) {
    BTreeScratch& scratch = scratch_of(pager);
    std::vector<PathStep>& path = scratch.path;
    path.clear();
    auto at = descend(pager, root, key, path);
    if (!at) return fail(at.error());
    const std::size_t usable = pager.usable_page_size();
    const std::uint64_t before = pager.change_count();
    const std::uint64_t leaf = at->page;
    CachedPage* cp = at->cached;
    std::uint8_t* img = cp->image->data();
    LeafView v;
    if (auto r = scan_leaf(img, leaf, usable, v); !r) return fail(r.error());
    bool found = false;
    const std::size_t pos = v.lower_bound(key, found);
    const std::size_t new_size = LEAF_CELL_HEADER + key.size() +
                                 (value.overflow_page != 0 ? OVERFLOW_REF : value.inline_bytes.size());
    const std::size_t old_size = found ? v.cell_size(pos) : 0;
    CellValue old;
    if (found && v.overflow(pos)) {
        old.overflow_page = v.overflow_page(pos);
        old.overflow_len = v.value_len(pos);
    }
    if (v.end - old_size + new_size <= usable) {
        // Fits: edit the cached image in place.
        put_cell_in_place(img, v, pos, found, key, value, new_size);
        page_changed(pager, *cp, leaf);
        if (auto r = free_overflow(pager, old); !r) return fail(r.error());
        note_edits_forgotten(pager, before);
        return root;
    }

    // Too big for the page: lay every cell out in a scratch buffer first, the new one in its
    // place, so nothing depends on the image once other pages are fetched.
    const std::size_t n = v.count + (found ? 0 : 1);
    std::vector<std::uint8_t>& laid = scratch.laid;
    laid.resize(2 * PAGE_SIZE);
    if (v.end - NODE_HEADER - old_size + new_size > laid.size())
        return fail(Error::storage(fmt::format("leaf page {} cannot be split into nodes that fit", leaf)));
    std::vector<std::size_t>& prefix = scratch.prefix;
    prefix.assign(n + 1, 0);
    {
        const std::size_t at = pos < v.count ? v.off[pos] : v.end;
        const std::size_t before_bytes = at - NODE_HEADER;
        const std::size_t after = at + old_size;
        std::memcpy(laid.data(), img + NODE_HEADER, before_bytes);
        put_leaf_cell(laid.data() + before_bytes, key, value);
        std::memcpy(laid.data() + before_bytes + new_size, img + after, v.end - after);
        std::size_t j = 0;
        for (std::size_t i = 0; i < v.count; ++i) {
            if (i == pos) {
                prefix[j + 1] = prefix[j] + new_size;
                ++j;
                if (found) continue;
            }
            prefix[j + 1] = prefix[j] + v.cell_size(i);
            ++j;
        }
        if (pos == v.count) prefix[n] = prefix[n - 1] + new_size;
    }
    const std::uint64_t next_leaf = v.next;
    if (auto r = free_overflow(pager, old); !r) return fail(r.error());
    auto m = choose_leaf_split(prefix, usable, leaf);
    if (!m) return fail(m.error());
    auto rp = pager.allocate_page();
    if (!rp) return fail(rp.error());
    auto keys_fit = [&](std::size_t from, std::size_t to) -> Result<void> {
        for (std::size_t i = from; i < to; ++i) {
            std::size_t k = le16(laid.data() + prefix[i]);
            if (k > MAX_KEY_LEN) return fail(key_too_long(k));
        }
        return {};
    };
    if (auto r = keys_fit(0, *m); !r) return fail(r.error());
    if (auto r = write_leaf_cells(pager, leaf, laid.data(), *m, prefix[*m], *rp); !r) return fail(r.error());
    if (auto r = keys_fit(*m, n); !r) return fail(r.error());
    const std::uint8_t* right = laid.data() + prefix[*m];
    if (auto r = write_leaf_cells(pager, *rp, right, n - *m, prefix[n] - prefix[*m], next_leaf); !r)
        return fail(r.error());
    const ByteView sep(right + LEAF_CELL_HEADER, le16(right));
    auto top = insert_separator(pager, root, path, sep, leaf, *rp);
    if (!top) return fail(top.error());
    note_edits_forgotten(pager, before);
    return *top;
}

}  // namespace btree_detail

Result<std::uint64_t> btree_insert(Pager& pager, std::uint64_t root, ByteView key, ByteView value) {
    if (key.size() > MAX_KEY_LEN) return fail(key_too_long(key.size()));
    if (value.size() > UINT32_MAX)
        return fail(Error::storage(fmt::format("value length {} exceeds maximum {}", value.size(), UINT32_MAX)));
    NewValue nv;
    if (key.size() + value.size() + LEAF_CELL_HEADER > MAX_INLINE_CELL) {
        auto ov = write_overflow(pager, value);
        if (!ov) return fail(ov.error());
        nv.overflow_page = ov->overflow_page;
        nv.overflow_len = ov->overflow_len;
    } else {
        nv.inline_bytes = value;
    }
    return insert_cell(pager, root, key, nv);
}

Result<bool> btree_delete(Pager& pager, std::uint64_t root, ByteView key) {
    auto leaf = leaf_to_edit(pager, root, key);
    if (!leaf) return fail(leaf.error());
    auto& [page, cp, img, v] = *leaf;
    const std::uint64_t before = pager.change_count();
    bool found = false;
    const std::size_t pos = v.lower_bound(key, found);
    if (!found) return false;
    CellValue old;
    if (v.overflow(pos)) {
        old.overflow_page = v.overflow_page(pos);
        old.overflow_len = v.value_len(pos);
    }
    erase_cell_in_place(img, v, pos);
    page_changed(pager, *cp, page);
    if (auto r = free_overflow(pager, old); !r) return fail(r.error());
    note_edits_forgotten(pager, before);
    return true;
}

Result<std::uint64_t> btree_delete_sorted(Pager& pager, std::uint64_t root, std::span<const ByteView> keys) {
    std::array<std::uint16_t, MAX_LEAF_CELLS> gone;
    std::vector<CellValue> chains;
    std::uint64_t removed = 0;
    std::size_t i = 0;
    while (i < keys.size()) {
        auto leaf = leaf_to_edit(pager, root, keys[i]);
        if (!leaf) return fail(leaf.error());
        auto& [page, cp, img, v] = *leaf;
        const std::uint64_t before = pager.change_count();
        if (v.count == 0) {
            ++i;
            continue;
        }
        // Every key from keys[i] up to the leaf's last key belongs to this leaf or to none.
        const ByteView last = v.key(v.count - 1);
        std::size_t hits = 0;
        std::size_t pos = 0;  // cells before it hold keys below the key looked up
        std::size_t j = i;
        for (; j < keys.size(); ++j) {
            const ByteView k = keys[j];
            if (j > i && compare_keys(k, keys[j - 1]) < 0) break;
            if (compare_keys(k, last) > 0) break;
            bool found = false;
            pos = v.lower_bound_from(pos, k, found);
            if (found) gone[hits++] = static_cast<std::uint16_t>(pos++);
        }
        i = j == i ? i + 1 : j;  // keys[i] above every key of its leaf is not in the tree
        if (hits == 0) continue;
        chains.clear();
        for (std::size_t h = 0; h < hits; ++h)
            if (v.overflow(gone[h])) chains.push_back(v.cell_value(gone[h]));
        erase_cells_at(img, v, std::span(gone).first(hits));
        page_changed(pager, *cp, page);
        for (const CellValue& chain : chains)
            if (auto r = free_overflow(pager, chain); !r) return fail(r.error());
        note_edits_forgotten(pager, before);
        removed += hits;
    }
    return removed;
}

Result<CheckedErase> btree_erase_checked(Pager& pager, std::uint64_t root, std::span<const ByteView> keys,
                                         const std::function<Result<bool>(std::size_t, ByteView)>& accept) {
    std::array<std::uint16_t, MAX_LEAF_CELLS> gone;
    CheckedErase out;
    std::size_t i = 0;
    while (i < keys.size()) {
        auto leaf = leaf_to_edit(pager, root, keys[i]);
        if (!leaf) return fail(leaf.error());
        auto& [page, cp, img, v] = *leaf;
        std::size_t hits = 0;
        std::optional<Error> failed;
        std::size_t j = i;
        std::size_t from = 0;  // past the last key erased: the keys ascend
        for (; j < keys.size(); ++j) {
            const ByteView k = keys[j];
            if (j > i && compare_keys(k, keys[j - 1]) < 0) break;  // a new descent
            if (j > i && compare_keys(k, v.key(v.count - 1)) > 0) break;  // in a later leaf
            bool found = false;
            const std::size_t pos = v.lower_bound_from(from, k, found);
            // The search starts past the last key erased: a key given twice is not found
            // the second time.
            if (!found) {
                out.stop = CheckedErase::Stop::Differs;
                break;
            }
            if (v.overflow(pos) || (page == root && v.count - hits == 1)) {
                out.stop = CheckedErase::Stop::Unfit;
                break;
            }
            auto ok = accept(j, v.inline_value(pos));
            if (!ok) {
                failed.emplace(std::move(ok.error()));
                break;
            }
            if (!*ok) {
                out.stop = CheckedErase::Stop::Differs;
                break;
            }
            gone[hits++] = static_cast<std::uint16_t>(pos);
            from = pos + 1;
        }
        if (hits > 0) {
            const std::uint64_t before = pager.change_count();
            erase_cells_at(img, v, std::span(gone).first(hits));
            page_changed(pager, *cp, page);
            note_edits_forgotten(pager, before);
        }
        out.erased += j - i;
        if (failed) return fail(std::move(*failed));
        if (out.stop != CheckedErase::Stop::Done) return out;
        i = j;
    }
    return out;
}

Result<bool> BTreeLookup::replace_found(ByteView key, ByteView value) {
    if (leaf_ == 0 || changes_ != pager_.change_count()) return false;
    // btree_insert would put a value this large in an overflow chain.
    if (key.size() > MAX_KEY_LEN || key.size() + value.size() + LEAF_CELL_HEADER > MAX_INLINE_CELL) return false;
    auto cp = pager_.get_page(leaf_);
    if (!cp) return fail(cp.error());
    std::uint8_t* img = (*cp)->image->data();
    const std::size_t usable = pager_.usable_page_size();
    LeafView v;
    if (auto r = scan_leaf(img, leaf_, usable, v); !r) return fail(r.error());
    bool found = false;
    const std::size_t pos = v.lower_bound(key, found);
    if (!found || v.overflow(pos)) return false;
    const std::size_t old_size = v.cell_size(pos);
    const std::size_t new_size = LEAF_CELL_HEADER + key.size() + value.size();
    if (v.end - old_size + new_size > usable) return false;
    // The value already there: the edit would leave every byte of the page as it is, so the
    // page is not marked changed and never goes out again for it (an upsert or UPDATE that
    // sets the values a row holds rewrites no leaf).
    const ByteView held = v.inline_value(pos);
    if (std::equal(held.begin(), held.end(), value.begin(), value.end())) return true;
    // As insert_cell edits a leaf the new cell fits in.
    const std::uint64_t before = pager_.change_count();
    put_cell_in_place(img, v, pos, true, key, NewValue{value, 0, 0}, new_size);
    page_changed(pager_, **cp, leaf_);
    note_edits_forgotten(pager_, before);
    changes_ = pager_.change_count();
    return true;
}

Result<bool> BTreeLookup::erase_found(ByteView key) {
    if (leaf_ == 0 || changes_ != pager_.change_count()) return false;
    auto cp = pager_.get_page(leaf_);
    if (!cp) return fail(cp.error());
    std::uint8_t* img = (*cp)->image->data();
    LeafView v;
    if (auto r = scan_leaf(img, leaf_, pager_.usable_page_size(), v); !r) return fail(r.error());
    bool found = false;
    const std::size_t pos = v.lower_bound(key, found);
    if (!found || v.overflow(pos)) return false;
    // A root leaf emptied makes an empty tree, whose root page a rebuild takes over instead
    // of freeing it: that stays a decision of btree_delete's callers.
    if (leaf_ == root_ && v.count == 1) return false;
    // As btree_delete edits the leaf. The kept first and last keys still bound the leaf's
    // part of the key space when one of them is the key erased.
    const std::uint64_t before = pager_.change_count();
    erase_cell_in_place(img, v, pos);
    page_changed(pager_, **cp, leaf_);
    note_edits_forgotten(pager_, before);
    changes_ = pager_.change_count();
    return true;
}

Result<void> free_tree(Pager& pager, std::uint64_t root) {
    const std::size_t usable = pager.usable_page_size();
    const std::size_t payload = overflow_payload(usable);
    // Every page of the tree is met once; a second meeting means the tree is not a tree, and
    // freeing on would push a page on the free list twice.
    std::unordered_set<std::uint64_t> seen;
    struct Frame {
        std::uint64_t page;
        std::vector<std::uint64_t> children;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;

    // Frees a leaf outright, or pushes an interior node's frame.
    auto enter = [&](std::uint64_t page) -> Result<void> {
        if (!seen.insert(page).second) return fail(cycle_at(page));
        auto cp = pager.get_page(page);
        if (!cp) return fail(cp.error());
        const std::uint8_t* img = (*cp)->image->data();
        if (img[0] == PAGE_TYPE_LEAF) {
            auto leaf = parse_leaf({img, PAGE_SIZE}, page, usable);
            if (!leaf) return fail(leaf.error());
            for (const auto& c : leaf->cells) {
                if (!c.value.is_overflow()) continue;
                // Every page the chain will free is claimed first, not only its head: a chain
                // that runs into another chain or into the tree would free that page twice.
                const std::uint64_t needed =
                    std::max<std::uint64_t>(1, (std::uint64_t{c.value.overflow_len} + payload - 1) / payload);
                std::uint64_t p = c.value.overflow_page;
                for (std::uint64_t i = 0; p != 0 && i < needed; ++i) {
                    if (!seen.insert(p).second) return fail(cycle_at(p));
                    auto ocp = pager.get_page(p);
                    if (!ocp) return fail(ocp.error());
                    p = le64((*ocp)->image->data());
                }
                if (auto r = free_overflow(pager, c.value); !r) return fail(r.error());
            }
            return free_page(pager, page);
        }
        if (img[0] != PAGE_TYPE_INTERIOR) return fail(bad_type(img[0]));
        InteriorView v;
        if (auto r = scan_interior(img, page, usable, v); !r) return fail(r.error());
        Frame f{page, {}, 0};
        f.children.reserve(v.count + 1);
        for (std::size_t i = 0; i < v.count; ++i) f.children.push_back(v.child(i));
        f.children.push_back(v.rightmost);
        stack.push_back(std::move(f));
        return {};
    };

    if (auto r = enter(root); !r) return fail(r.error());
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.children.size()) {
            std::uint64_t child = top.children[top.next++];
            if (auto r = enter(child); !r) return fail(r.error());
            continue;
        }
        std::uint64_t page = top.page;
        stack.pop_back();
        if (auto r = free_page(pager, page); !r) return fail(r.error());
    }
    return {};
}

Result<std::uint64_t> create_empty_tree(Pager& pager) {
    auto page = pager.allocate_page();
    if (!page) return fail(page.error());
    auto cp = pager.get_page(*page);
    if (!cp) return fail(cp.error());
    (*cp)->image->fill(0);
    (*cp)->image->at(0) = PAGE_TYPE_LEAF;
    page_changed(pager, **cp, *page);
    return *page;
}

}  // namespace quorlix
