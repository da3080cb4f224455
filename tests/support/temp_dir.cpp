#include "support/temp_dir.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quorlix::testing {

TempDir::TempDir(std::string_view tag)
    : path_((std::filesystem::temp_directory_path() / ("quorlix_" + std::string(tag) + "_XXXXXX")).string()) {
    if (::mkdtemp(path_.data()) == nullptr) throw std::system_error(errno, std::generic_category(), path_);
    // By its resolved name, as the engine names the files it makes beside a database, so that
    // tests comparing names hold under a temporary directory reached through a link.
    path_ = std::filesystem::canonical(path_).string();
}

TempDir::~TempDir() {
    // A test that failed half way may leave files it cannot remove; that must not end the run.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorlix::testing
