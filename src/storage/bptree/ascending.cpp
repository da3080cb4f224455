// Point lookups that keep the leaf in hand for the next, larger key.
#include "storage/bptree/internal.h"

namespace quorlix {

using namespace btree_detail;

AscendingLookup::AscendingLookup(Pager& pager, std::uint64_t root) : pager_(pager), root_(root) {
    // Lookups of one pager seldom overlap: the first made borrows the spare, another gets its own.
    kept_ = std::move(scratch_of(pager).spare_lookup);
    if (kept_) kept_->leaf = 0;
    else kept_ = std::make_unique<AscendingKept>();
}

AscendingLookup::~AscendingLookup() {
    auto& spare = scratch_of(pager_).spare_lookup;
    if (!spare) spare = std::move(kept_);
}

Result<bool> AscendingLookup::get_into(ByteView key, Bytes& value) {
    AscendingKept& k = *kept_;
    LeafView& v = k.view;
    bool in_hand = false;
    if (k.leaf != 0 && k.changes == pager_.change_count() && compare_keys(key, k.first) >= 0 &&
        compare_keys(key, k.last) <= 0) {
        // The image may have left the cache and come back elsewhere since; its bytes, and so
        // the parse, stay good while the change count stands (a viewer moves it on a reload).
        auto cp = pager_.get_page(k.leaf);
        if (!cp) return fail(cp.error());
        v.img = (*cp)->image->data();
        in_hand = k.changes == pager_.change_count();
    }
    bool found = false;
    std::size_t pos = 0;
    if (in_hand) {
        const std::size_t from = k.from > 0 && compare_keys(v.key(k.from - 1), key) < 0 ? k.from : 0;
        pos = v.lower_bound_from(from, key, found);
    } else {
        k.leaf = 0;
        auto at = leaf_for(pager_, root_, key);
        if (!at) return fail(at.error());
        if (auto r = view_leaf(pager_, *at->cached, at->page, v); !r) return fail(r.error());
        if (v.count > 0) {
            const ByteView first = v.key(0), last = v.key(v.count - 1);
            k.first.assign(first.begin(), first.end());
            k.last.assign(last.begin(), last.end());
            k.leaf = at->page;
            k.changes = pager_.change_count();
        }
        pos = v.lower_bound(key, found);
    }
    k.from = pos;
    if (!found) return false;
    if (auto r = v.value_into(pager_, pos, value); !r) return fail(r.error());
    return true;
}

}  // namespace quorlix
