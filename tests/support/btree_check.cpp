/*
 * Checks the page structure of a database file through its pager. A Walker visits trees from their
 * roots, marks each page it reaches in a table with one entry per page, and stops at the first
 * page found broken, leaving a message in fault. tree_shape uses it on one tree and also returns
 * the measured shape; check_pages runs one Walker over all the trees and then the free list, so
 * that afterwards an unmarked page is a lost one. The table is sized at the start, so the pager
 * must not gain pages during a check.
 */
#include "support/btree_check.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace quorlix::testing {

namespace {

// Copies instead of casting because the pointer need not be aligned: the leaf link, for one,
// starts at byte 4 of its page.
std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Compares byte by byte; a key that is a prefix of another sorts before it.
bool less(const Bytes& a, const Bytes& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Borrows the pager and the table of reached pages, which must both outlive it. An empty fault
// means nothing wrong has been found so far.
struct Walker {
    Pager& pager;
    std::vector<std::uint8_t>& owned;  // per page: reached already
    std::string fault;

    // Takes a page for one owner. The range test must come before the table is indexed. Since a
    // second claim fails, a loop of links ends the walk instead of running forever. Page 0 is
    // refused because 0 stands for the end of a chain.
    bool claim(std::uint64_t page, const char* what) {
        if (page == 0 || page >= pager.page_count()) {
            fault = fmt::format("{} page {} out of range", what, page);
            return false;
        }
        if (owned[page]) {
            fault = fmt::format("{} page {} reached twice", what, page);
            return false;
        }
        owned[page] = 1;
        return true;
    }

    // Looks only as far as the usable size; bytes beyond it are not judged.
    bool tail_zero(const PageImage& img, std::size_t from, std::uint64_t page) {
        for (std::size_t i = from; i < pager.usable_page_size(); ++i)
            if (img[i] != 0) {
                fault = fmt::format("page {} has a non-zero byte at {} after its cells", page, i);
                return false;
            }
        return true;
    }

    // Follows one value's chain, whose pages each give 8 bytes to the link. With 4096 usable bytes
    // the payload is 4088: a value of 4088 bytes needs one page, 4089 needs two, and an empty one
    // still counts as one.
    bool overflow(const CellValue& v, TreeShape& shape) {
        const std::size_t payload = pager.usable_page_size() - 8;
        std::uint64_t need = std::max<std::uint64_t>(1, (v.overflow_len + payload - 1) / payload);
        std::uint64_t page = v.overflow_page;
        for (std::uint64_t i = 0; i < need; ++i) {
            if (!claim(page, "overflow")) return false;
            ++shape.pages;
            auto cp = pager.get_page(page);
            if (!cp) {
                fault = cp.error().display();
                return false;
            }
            std::uint64_t next = le64((*cp)->image->data());
            // The link must be 0 on the last page needed and on no earlier one, so this catches
            // chains that are too short as well as too long.
            if ((i + 1 == need) != (next == 0)) {
                fault = fmt::format("overflow chain of {} bytes has the wrong length at page {}", v.overflow_len, page);
                return false;
            }
            page = next;
        }
        return true;
    }

    // Walks depth first with its own stack rather than by recursion. On a fault the shape returned
    // is only partly filled, so callers must look at fault before using it.
    TreeShape tree(std::uint64_t root) {
        TreeShape shape;
        struct Item {
            std::uint64_t page;
            // Bounds inherited from the separators above; an empty one means no limit on that
            // side.
            std::optional<Bytes> lo, hi;
            std::uint64_t depth;
        };
        std::vector<Item> stack{{root, std::nullopt, std::nullopt, 1}};
        std::vector<std::uint64_t> leaves;
        const std::size_t usable = pager.usable_page_size();
        while (!stack.empty()) {
            Item it = std::move(stack.back());
            stack.pop_back();
            // Claiming before reading keeps an invalid page number away from the pager.
            if (!claim(it.page, "tree")) return shape;
            ++shape.pages;
            auto cp = pager.get_page(it.page);
            if (!cp) {
                fault = cp.error().display();
                return shape;
            }
            PageImage img = *(*cp)->image;
            // The lower bound is included and the upper is not: a key equal to a separator belongs
            // to the child on its right.
            auto in_bounds = [&](const Bytes& k) {
                return (!it.lo || !less(k, *it.lo)) && (!it.hi || less(k, *it.hi));
            };
            if (img[0] == PAGE_TYPE_LEAF) {
                auto leaf = parse_leaf(img, it.page, usable);
                if (!leaf) {
                    fault = leaf.error().display();
                    return shape;
                }
                // The cells' sizes are added up from 12 bytes of header, which include the 8-byte
                // link at byte 4. The sum is later the point from which the page must be zero.
                std::size_t used = 12;
                for (std::size_t i = 0; i < leaf->cells.size(); ++i) {
                    const auto& c = leaf->cells[i];
                    // An overflowing value costs 8 bytes in the cell whatever its length. A 5-byte
                    // key with 20 inline bytes takes 7 + 5 + 20 = 32.
                    used += 7 + c.key.size() + (c.value.is_overflow() ? 8 : c.value.inline_bytes.size());
                    if (c.key.size() > MAX_KEY_LEN) fault = fmt::format("leaf {} key too long", it.page);
                    // Equal neighbours fail as well, so a leaf cannot hold the same key twice.
                    if (i > 0 && !less(leaf->cells[i - 1].key, c.key))
                        fault = fmt::format("leaf {} keys out of order at cell {}", it.page, i);
                    if (!in_bounds(c.key)) fault = fmt::format("leaf {} cell {} outside its separators", it.page, i);
                    // Judged by the value's full length, wherever it is stored. The rule binds
                    // both ways: a cell of exactly MAX_INLINE_CELL must be inline, one byte more
                    // must overflow.
                    bool big = c.key.size() + 7 + (c.value.is_overflow() ? c.value.overflow_len : c.value.inline_bytes.size()) > MAX_INLINE_CELL;
                    if (big != c.value.is_overflow())
                        fault = fmt::format("leaf {} cell {} overflow flag does not follow the size rule", it.page, i);
                    // The checks above may overwrite each other's message, so the last failure in
                    // a cell is the one reported.
                    if (!fault.empty()) return shape;
                    if (c.value.is_overflow() && !overflow(c.value, shape)) return shape;
                }
                if (used > usable) {
                    fault = fmt::format("leaf {} holds {} bytes", it.page, used);
                    return shape;
                }
                if (!tail_zero(img, used, it.page)) return shape;
                shape.keys += leaf->cells.size();
                // Leaves are recorded in visiting order, left to right, which the link check at
                // the end relies on.
                leaves.push_back(it.page);
                shape.height = std::max(shape.height, it.depth);
                // Depth starts at 1, so 0 can mean that no leaf has been seen. Leaves at unequal
                // depths are not a fault here; they show as min_depth below height.
                shape.min_depth = shape.min_depth == 0 ? it.depth : std::min(shape.min_depth, it.depth);
            } else if (img[0] == PAGE_TYPE_INTERIOR) {
                auto node = parse_interior(img, it.page, usable);
                if (!node) {
                    fault = node.error().display();
                    return shape;
                }
                std::size_t used = 12;
                for (std::size_t i = 0; i < node->cells.size(); ++i) {
                    used += 10 + node->cells[i].key.size();
                    // Unlike leaf keys, equal neighbouring separators are accepted.
                    if (i > 0 && less(node->cells[i].key, node->cells[i - 1].key))
                        fault = fmt::format("interior {} separators out of order at {}", it.page, i);
                    if (!fault.empty()) return shape;
                }
                if (used > usable) {
                    fault = fmt::format("interior {} holds {} bytes", it.page, used);
                    return shape;
                }
                if (!tail_zero(img, used, it.page)) return shape;
                // Children in reverse so the leftmost is visited first.
                std::optional<Bytes> hi = it.hi;
                // With no separators at all, the single child takes over the node's own lower
                // bound.
                std::optional<Bytes> lo = node->cells.empty() ? it.lo : std::optional<Bytes>(node->cells.back().key);
                stack.push_back({node->rightmost, lo, hi, it.depth + 1});
                // With separators m and t under an unbounded node, the rightmost child gets t and
                // up, the next m up to t, and the first everything below m. The test before the
                // decrement lets the unsigned index reach 0 and stop.
                for (std::size_t i = node->cells.size(); i-- > 0;) {
                    hi = node->cells[i].key;
                    lo = i == 0 ? it.lo : std::optional<Bytes>(node->cells[i - 1].key);
                    stack.push_back({node->cells[i].child, lo, hi, it.depth + 1});
                }
            } else {
                fault = fmt::format("page {} has type {}", it.page, img[0]);
                return shape;
            }
        }
        shape.leaves = leaves.size();
        // The leaf chain runs through exactly these leaves in this order.
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            auto cp = pager.get_page(leaves[i]);
            if (!cp) {
                fault = cp.error().display();
                return shape;
            }
            std::uint64_t next = le64((*cp)->image->data() + 4);
            // The last leaf must link to 0, and so must a leaf that is alone.
            std::uint64_t want = i + 1 < leaves.size() ? leaves[i + 1] : 0;
            if (next != want) {
                fault = fmt::format("leaf {} links to {}, expected {}", leaves[i], next, want);
                return shape;
            }
        }
        return shape;
    }
};

}  // namespace

// Starts with a fresh table, so pages shared with another tree or the free list go unnoticed here.
// The caller's fault text is replaced, and is empty on success.
TreeShape tree_shape(Pager& pager, std::uint64_t root, std::string& fault) {
    std::vector<std::uint8_t> owned(pager.page_count(), 0);
    Walker w{pager, owned, {}};
    TreeShape s = w.tree(root);
    fault = w.fault;
    return s;
}

// Returns an empty string if every page from 1 up has exactly one owner, otherwise the first
// fault. The same root given twice is reported as a page reached twice.
std::string check_pages(Pager& pager, const std::vector<std::uint64_t>& roots) {
    std::vector<std::uint8_t> owned(pager.page_count(), 0);
    Walker w{pager, owned, {}};
    std::vector<std::uint64_t> all = roots;
    // The catalog is added only if the caller did not list it, since walking it twice would be a
    // fault. A catalog root of 0 is passed over.
    if (pager.catalog_root() != 0 && std::find(all.begin(), all.end(), pager.catalog_root()) == all.end())
        all.push_back(pager.catalog_root());
    for (std::uint64_t r : all) {
        w.tree(r);
        if (!w.fault.empty()) return fmt::format("tree {}: {}", r, w.fault);
    }
    // A free page keeps the number of the next one in its first 8 bytes, with 0 at the end. This
    // runs after the trees, so a free page still in use by a tree fails its claim.
    std::uint64_t page = pager.free_list_head();
    while (page != 0) {
        if (!w.claim(page, "free")) return w.fault;
        auto cp = pager.get_page(page);
        if (!cp) return cp.error().display();
        page = le64((*cp)->image->data());
    }
    // Starts at 1 because page 0 cannot be claimed by a tree or the free list.
    for (std::uint64_t p = 1; p < pager.page_count(); ++p)
        if (!owned[p]) return fmt::format("page {} is neither in a tree nor free", p);
    return {};
}

}  // namespace quorlix::testing
