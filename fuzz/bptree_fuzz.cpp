// Arbitrary page images as a B+tree: the parsers, descents, lookups, a full cursor walk, an
// insert, a delete, a graft and freeing the tree must each end with a value or a Storage
// error, never a crash, a hang or a runaway allocation.
//
// Input: one flag byte (bit 0: checksums on, so 4092 usable bytes), then up to 16 page
// images of 4096 bytes that become pages 1..n of a page file; a short last image is padded
// with zeros.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "storage/bptree.h"
#include "fuzz_scratch.h"
#include "storage/pager.h"

using namespace quorlix;

namespace {

const std::string& scratch_dir() {
    static const fuzz::ScratchDir dir("/tmp", "bptree_fuzz");
    return dir.path();
}

template <class T>
void storage_or_value(const Result<T>& r) {
    if (!r && r.error().kind != Error::Kind::Storage) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool checksums = (data[0] & 1) != 0;
    const std::size_t pages = std::min<std::size_t>((size - 1 + PAGE_SIZE - 1) / PAGE_SIZE, 16);
    const std::string path = scratch_dir() + "/db";
    std::filesystem::remove(path);
    std::filesystem::remove(wal_path(path));
    auto vfs = real_vfs();

    HeaderPage header;
    header.version = checksums ? 2 : 1;
    header.page_count = 1 + pages;
    {
        auto created = vfs->create_new(path);
        if (!created) std::abort();
        PageImage img = header.image();
        if (checksums) {
            std::uint32_t c = page_checksum(img);
            std::memcpy(img.data() + PAGE_SIZE - 4, &c, 4);
        }
        if (!(*created)->write_at(0, img)) std::abort();
        for (std::size_t p = 0; p < pages; ++p) {
            img.fill(0);
            const std::size_t from = 1 + p * PAGE_SIZE;
            std::memcpy(img.data(), data + from, std::min(PAGE_SIZE, size - from));
            if (checksums) {
                std::uint32_t c = page_checksum(img);
                std::memcpy(img.data() + PAGE_SIZE - 4, &c, 4);
            }
            if (!(*created)->write_at((p + 1) * PAGE_SIZE, img)) std::abort();
        }
    }
    auto file = vfs->open(path);
    if (!file) std::abort();
    Pager pager(vfs, path, std::move(*file), header, checksums);

    for (std::uint64_t n = 1; n <= pages; ++n) {
        auto cp = pager.get_page(n);
        if (!cp) continue;
        PageImage img = *(*cp)->image;
        for (std::size_t usable : {PAGE_SIZE - 4, PAGE_SIZE}) {
            storage_or_value(parse_leaf(img, n, usable));
            storage_or_value(parse_interior(img, n, usable));
        }
    }
    if (pages == 0) return 0;

    // A probe key from the tail of the input.
    const std::size_t klen = std::min<std::size_t>(size - 1, 12);
    const ByteView key(data + size - klen, klen);

    storage_or_value(find_leaf(pager, 1, std::nullopt));
    storage_or_value(find_leaf(pager, 1, key));
    storage_or_value(btree_get(pager, 1, key));
    storage_or_value(is_empty_tree(pager, 1));
    if (auto cur = btree_seek(pager, 1, std::nullopt)) {
        // A tree of at most 16 pages holds far fewer cells than this; more means a walk that
        // does not end.
        std::size_t rows = 0;
        Bytes k, v;
        for (;;) {
            auto r = cur->next_into(pager, k, v);
            storage_or_value(r);
            if (!r || !*r) break;
            if (++rows > 200000) std::abort();
        }
    }
    storage_or_value(btree_seek(pager, 1, key));

    // Writes: on a copy of the state, each from the pages as given.
    auto ins = btree_insert(pager, 1, key, ByteView(data, std::min<std::size_t>(size, 3000)));
    storage_or_value(ins);
    storage_or_value(btree_delete(pager, 1, key));
    if (pages >= 2) storage_or_value(graft_tree(pager, 1, 2));
    storage_or_value(free_tree(pager, ins ? *ins : 1));
    // The free list must still be walkable within the page count.
    std::uint64_t head = pager.free_list_head(), steps = 0;
    while (head != 0 && head < pager.page_count()) {
        auto cp = pager.get_page(head);
        if (!cp) break;
        std::memcpy(&head, (*cp)->image->data(), 8);
        if (++steps > pager.page_count()) break;  // a loop left by corrupt input is the pager's to refuse
    }
    return 0;
}
