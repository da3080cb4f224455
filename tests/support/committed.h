// Reads back what a page file and its log hold as committed, without changing either file:
// the log's frames are checked by their digests up to the last commit frame, and a pager is
// built over the page file with that committed part adopted as its log. Tests use it to look
// at the files a pager (or a killed process) left behind.
#pragma once

#include <memory>
#include <string>

#include "storage/pager.h"

namespace quorlix::testing {

// Fails when the page file is unreadable or has no header, either in itself or in the log.
// The returned pager never checkpoints; reading pages through it leaves the files as they are.
Result<std::unique_ptr<Pager>> open_committed(const std::string& path, std::shared_ptr<Vfs> vfs = real_vfs());

}  // namespace quorlix::testing
