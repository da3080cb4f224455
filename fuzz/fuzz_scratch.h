// A fuzz target's own directory for the files it makes from each input: unique per process,
// so parallel fuzzing jobs never share a file, and removed when the process exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorlix::fuzz {

class ScratchDir {
public:
    ScratchDir(const std::string& base, const char* name) : path_(base + "/quorlix_" + name + "_XXXXXX") {
        if (::mkdtemp(path_.data()) == nullptr) std::abort();
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace quorlix::fuzz
