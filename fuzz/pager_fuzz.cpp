// A page file of arbitrary bytes, driven through reads, allocation, commit and checkpoint:
// every outcome must be a value or a Storage error, never a crash, hang or runaway allocation.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_scratch.h"
#include "storage/pager.h"

using namespace quorlix;

namespace {

const std::string& scratch_dir() {
    static const fuzz::ScratchDir dir("/tmp", "pager_fuzz");
    return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = scratch_dir() + "/db";
    std::filesystem::remove(path);
    std::filesystem::remove(wal_path(path));
    auto vfs = real_vfs();
    {
        auto created = vfs->create_new(path);
        if (!created) std::abort();
        if (size > 0 && !(*created)->write_at(0, {data, size})) std::abort();
    }
    PageImage first{};
    std::memcpy(first.data(), data, std::min(size, PAGE_SIZE));
    auto header = HeaderPage::parse(first);
    if (!header) return 0;
    // Keep the sparse file a checkpoint may extend to within reason.
    if (header->page_count > (std::uint64_t{1} << 20)) header->page_count &= 0xFFFFF;

    auto file = vfs->open(path);
    if (!file) std::abort();
    Pager pager(vfs, path, std::move(*file), *header, header->version >= 2);
    for (std::uint64_t n = 0; n < std::min<std::uint64_t>(pager.page_count(), 16); ++n) {
        auto page = pager.get_page(n);
        if (page && n % 3 == 1) {
            (*page)->image->at(100) ^= 1;
            (*page)->dirty = true;
        }
    }
    for (int i = 0; i < 3; ++i) (void)pager.allocate_page();
    (void)pager.commit();
    (void)pager.checkpoint();
    return 0;
}
