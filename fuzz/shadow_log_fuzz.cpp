// Arbitrary bytes read as a shadow log: every outcome is a parsed file or a Storage error, the
// intact part never reaches past the bytes given, reopening cuts the file to exactly that part,
// and the frames read write back into a log that reads back frame for frame.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_scratch.h"
#include "shadow/shadow_log.h"

using namespace quorlix;

namespace {

const std::string& scratch_dir() {
    static const fuzz::ScratchDir dir(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp", "shadow_log_fuzz");
    return dir.path();
}

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = scratch_dir() + "/in.dvkb";
    put(path, data, size);
    auto file = read_shadow_file(path);
    if (!file) {
        if (file.error().kind != Error::Kind::Storage) std::abort();
        return 0;
    }
    if (file->valid_len > size || file->version < 1 || file->version > 3) std::abort();

    const auto ops = collect_ops(file->frames);
    const std::uint64_t unsealed = count_unsealed_ops(file->frames);
    if (ops.size() > file->frames.size() || unsealed > file->frames.size()) std::abort();
    if (auto committed = committed_ops(file->frames); committed ? unsealed != 0 : unsealed == 0) std::abort();

    // Reopening keeps exactly the intact part.
    {
        auto writer = reopen_shadow_file(path);
        if (!writer) std::abort();
    }
    if (std::filesystem::file_size(path) != file->valid_len) std::abort();
    auto again = read_shadow_file(path);
    if (!again || again->frames.size() != file->frames.size() || again->valid_len != file->valid_len) std::abort();

    // What was read writes back as a version 3 log holding the same frames.
    const std::string copy = scratch_dir() + "/copy.dvkb";
    std::filesystem::remove(copy);
    auto writer = create_shadow_file(copy, file->identity, file->fingerprints);
    if (!writer) return 0;  // an identity or a name too long for its length field
    for (const ShadowFrame& frame : file->frames) {
        if (const ShadowOp* op = frame.op()) {
            if (!writer->append_op(*op)) std::abort();
        } else if (!writer->append_seal_record(std::get<SealRecord>(frame.frame))) {
            std::abort();
        }
    }
    auto round = read_shadow_file(copy);
    if (!round || round->version != 3 || round->frames.size() != file->frames.size()) std::abort();
    if (round->identity != file->identity || round->fingerprints != file->fingerprints) std::abort();
    if (round->valid_len != std::filesystem::file_size(copy)) std::abort();
    return 0;
}
