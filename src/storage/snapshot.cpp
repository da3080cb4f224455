/*
 * Serves pages as they stood at the snapshot and walks a tree's leaves over them.
 * read_snapshot_page picks where a page comes from: the log, else the page file, else zeros.
 * snapshot_scan_start descends through it from the root and returns a cursor on the leftmost leaf,
 * which then follows leaf links and gathers long values from overflow chains. The cursor keeps a
 * pointer to the source, so the source must outlive it.
 */
#include "storage/snapshot.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/bptree/internal.h"

namespace quorlix {

using namespace btree_detail;

Result<PageImage> read_snapshot_page(SnapshotPageSource& source, std::uint64_t n) {
    if (n >= source.page_count)
        return fail(Error::storage(
            fmt::format("page {} out of bounds (snapshot page count {})", n, source.page_count)));
    PageImage img;
    // Offset 0 stands for "no image in the log", so a null index and a miss both fall through to
    // the file. The log is asked first because the file may still hold an older image.
    if (const std::uint64_t at = source.index ? source.index->find(n) : 0; at != 0) {
        if (!source.log) return fail(Error::storage(fmt::format("snapshot WAL read failed: no log for page {}", n)));
        if (auto r = source.log->read_at(at, img); !r)
            return fail(Error::storage(fmt::format("snapshot WAL read failed: {}", r.error().display())));
        return img;
    }
    auto len = source.file->len();
    if (!len) return fail(len.error());
    if (n * PAGE_SIZE < *len) {
        if (auto r = source.file->read_at(n * PAGE_SIZE, img); !r)
            return fail(Error::storage(fmt::format("snapshot read failed: {}", r.error().display())));
        if (source.checksums)
            if (auto r = verify_page_checksum(img); !r) return fail(r.error());
        return img;
    }
    // Within page_count but past the end of the file: with page_count 10 and a file of 8 pages,
    // page 9 without a log image reads as zeros.
    img.fill(0);
    return img;
}

Result<SnapshotCursor> snapshot_scan_start(SnapshotPageSource& source, std::uint64_t root) {
    std::uint64_t page = root;
    CycleGuard guard;
    InteriorView v;
    for (;;) {
        if (!guard.step(page)) return fail(cycle_at(page));
        auto img = read_snapshot_page(source, page);
        if (!img) return fail(img.error());
        if ((*img)[0] == PAGE_TYPE_LEAF) return SnapshotCursor(source, page, 0);
        if ((*img)[0] != PAGE_TYPE_INTERIOR) return fail(bad_type((*img)[0]));
        if (auto r = scan_interior(img->data(), page, source.usable_page_size(), v); !r) return fail(r.error());
        // An interior page with no cells still has its rightmost child, the only way down.
        page = v.count > 0 ? v.child(0) : v.rightmost;
    }
}

namespace {

Result<void> append_snapshot_overflow(SnapshotPageSource& source, std::uint64_t first, std::uint32_t len,
                                      Bytes& out) {
    const std::size_t payload = overflow_payload(source.usable_page_size());
    // Rounds up in 64 bits, so a len near the 32-bit limit cannot wrap; a payload of 1000 and a
    // len of 2001 give 3 pages.
    std::uint64_t pages = (std::uint64_t{len} + payload - 1) / payload;
    if (pages > source.page_count)
        return fail(Error::storage(fmt::format("overflow value length {} exceeds what {} pages can hold", len,
                                               source.page_count)));
    // Capped at 64 pages' worth, so a corrupt length cannot claim gigabytes before the chain is
    // read.
    out.reserve(out.size() + std::min<std::size_t>(len, 64 * payload));
    std::size_t have = 0;
    std::uint64_t page = first;
    CycleGuard guard;
    while (have < len) {
        if (page == 0) return fail(Error::storage("overflow chain truncated"));
        if (!guard.step(page)) return fail(cycle_at(page));
        auto img = read_snapshot_page(source, page);
        if (!img) return fail(img.error());
        std::size_t take = std::min<std::size_t>(payload, len - have);
        // The first 8 bytes hold the link to the next page, read below.
        out.insert(out.end(), img->data() + 8, img->data() + 8 + take);
        have += take;
        page = le64(img->data());
    }
    return {};
}

}  // namespace

Result<bool> SnapshotCursor::next_into(Bytes& key, Bytes& value) {
    while (leaf_ != 0) {
        if (!loaded_) {
            auto img = read_snapshot_page(*source_, leaf_);
            if (!img) return fail(img.error());
            if ((*img)[0] != PAGE_TYPE_LEAF) return fail(Error::storage(fmt::format("page {} is not a leaf", leaf_)));
            LeafView v;
            if (auto r = scan_leaf(img->data(), leaf_, source_->usable_page_size(), v); !r) return fail(r.error());
            if (!image_) image_ = std::make_unique<PageImage>();
            *image_ = *img;
            count_ = v.count;
            next_leaf_ = v.next;
            offset_ = index_ < v.count ? v.off[index_] : v.end;
            // Set last, so a failed load is tried again by the next call.
            loaded_ = true;
        }
        if (index_ < count_) {
            const std::uint8_t* cell = image_->data() + offset_;
            const std::size_t k = le16(cell);
            const std::uint32_t len = le32(cell + 2);
            const bool overflow = cell[6] != 0;
            const std::uint8_t* payload = cell + LEAF_CELL_HEADER + k;
            key.assign(cell + LEAF_CELL_HEADER, payload);
            // The position moves before an overflow value is read: if that read fails, the next
            // call goes on with the following cell.
            ++index_;
            // An overflow cell holds a fixed-size reference in place of its len value bytes.
            offset_ += LEAF_CELL_HEADER + k + (overflow ? OVERFLOW_REF : len);
            value.clear();
            if (!overflow) {
                value.assign(payload, payload + len);
                return true;
            }
            if (auto r = append_snapshot_overflow(*source_, le64(payload), len, value); !r) return fail(r.error());
            return true;
        }
        const std::uint64_t next = next_leaf_;
        leaf_ = next;
        index_ = 0;
        loaded_ = false;
        if (next != 0 && !chain_.step(next)) {
            // Ends the cursor, so calls after the cycle error return false.
            leaf_ = 0;
            return fail(cycle_at(next));
        }
    }
    return false;
}

Result<std::optional<std::pair<Bytes, Bytes>>> SnapshotCursor::next() {
    std::pair<Bytes, Bytes> kv;
    auto r = next_into(kv.first, kv.second);
    if (!r) return fail(r.error());
    if (!*r) return std::optional<std::pair<Bytes, Bytes>>{};
    return std::optional<std::pair<Bytes, Bytes>>{std::move(kv)};
}

}  // namespace quorlix
