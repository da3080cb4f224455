// A page file and a page log of arbitrary bytes, opened as a database: every outcome is an open
// database or a Storage error. A refusal made before recovery writes leaves both files exactly
// as they were, and a database that opened once opens again after it is closed.
//
// Input: a 32-bit little-endian length n, then n bytes of page file, then the log (no log when
// nothing follows the page file).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "fuzz_scratch.h"

using namespace quorlix;

namespace {

const std::string& scratch_dir() {
    static const fuzz::ScratchDir dir(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp", "open_fuzz");
    return dir.path();
}

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

std::vector<std::uint8_t> get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool same(const std::string& path, const std::uint8_t* data, std::size_t size) {
    auto bytes = get(path);
    return bytes.size() == size && (size == 0 || std::memcmp(bytes.data(), data, size) == 0);
}

// Refusals that come before anything is written.
bool refused_before_writing(std::string_view m) {
    for (std::string_view p : {"unsupported page file version", "unsupported page size", "invalid WAL header",
                               "WAL checksum mismatch", "not a DVKP page file", "page file header is damaged",
                               "invalid page file header", "invalid header page in WAL", "WAL page ", "page count "})
        if (m.starts_with(p)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t n = 0;
    std::memcpy(&n, data, 4);
    const std::size_t file_len = std::min<std::size_t>(n, size - 4);
    const std::uint8_t* file = data + 4;
    const std::uint8_t* log = file + file_len;
    const std::size_t log_len = size - 4 - file_len;

    const std::string path = scratch_dir() + "/db";
    const std::string wal = wal_path(path);
    std::filesystem::remove(wal);
    put(path, file, file_len);
    if (log_len > 0) put(wal, log, log_len);

    auto db = Database::open_paged(path);
    if (!db) {
        if (db.error().kind != Error::Kind::Storage) std::abort();
        if (refused_before_writing(db.error().message)) {
            if (!same(path, file, file_len)) std::abort();
            if (log_len > 0 && !same(wal, log, log_len)) std::abort();
            if (log_len == 0 && std::filesystem::exists(wal)) std::abort();
        }
        return 0;
    }
    const std::size_t tables = db->storage->catalog.size();
    db = fail(Error::storage("closed"));
    auto again = Database::open_paged(path);
    if (!again || again->storage->catalog.size() != tables) std::abort();
    return 0;
}
