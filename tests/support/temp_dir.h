// A new empty directory for one test's files, removed with everything in it when the object
// goes.
#pragma once

#include <string>
#include <string_view>

namespace quorlix::testing {

class TempDir {
public:
    // "<temp>/quorlix_<tag>_XXXXXX", links in <temp> resolved; throws std::system_error when it
    // cannot be made.
    explicit TempDir(std::string_view tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace quorlix::testing
