// Reads of the committed state of a page file frozen at one moment, beside a live pager:
// a copy of the committed log index and handles of its own on the page file and the log.
// Used on one thread; never writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "storage/bptree.h"
#include "storage/committed_index.h"
#include "storage/pager.h"
#include "storage/vfs.h"

namespace quorlix {

struct SnapshotPageSource {
    std::unique_ptr<VfsFile> file;
    // Page -> image offset in the log, as committed when the snapshot was taken.
    std::shared_ptr<const CommittedIndex> index;
    // Absent when there was no log (the index is then empty).
    std::unique_ptr<VfsFile> log;
    std::uint64_t page_count = 0;
    bool checksums = true;

    std::size_t usable_page_size() const noexcept { return checksums ? PAGE_SIZE - 4 : PAGE_SIZE; }
};

// The image of page n as of the snapshot.
Result<PageImage> read_snapshot_page(SnapshotPageSource& source, std::uint64_t n);

// A forward cursor over a tree's leaf chain read through a snapshot. Keeps the current
// leaf's image, so each leaf is read once.
class SnapshotCursor {
public:
    SnapshotCursor(SnapshotPageSource& source, std::uint64_t leaf, std::size_t index)
        : source_(&source), leaf_(leaf), index_(index) {}

    // The next (key, value) pair in ascending key order, or nothing at the end.
    Result<std::optional<std::pair<Bytes, Bytes>>> next();
    // The same into buffers the caller reuses; false at the end.
    Result<bool> next_into(Bytes& key, Bytes& value);

private:
    SnapshotPageSource* source_;
    std::uint64_t leaf_;
    std::size_t index_;
    std::unique_ptr<PageImage> image_;  // of leaf_, once read
    bool loaded_ = false;
    std::size_t offset_ = 0;
    std::size_t count_ = 0;
    std::uint64_t next_leaf_ = 0;
    CycleGuard chain_;
};

// A cursor at the first cell of the tree's leftmost leaf.
Result<SnapshotCursor> snapshot_scan_start(SnapshotPageSource& source, std::uint64_t root);

}  // namespace quorlix
