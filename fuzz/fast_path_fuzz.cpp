// Arbitrary bytes as SQL text through the two text fast paths, against the parser: wherever
// both accept a text they must give the same statement tree. A fast path may decline anything,
// and it takes two things the parser refuses (a keyword as a name, -.5 as a number).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parser/fast_insert.h"
#include "parser/fast_select.h"
#include "parser/parser.h"
#include "support/ast_text.h"

using namespace quorlix;

namespace {

void same_as_parser(const Statement& fast, std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return;
    if (testing::ast_text(fast) != testing::ast_text(*parsed)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Text crossing the C interface ends at its first NUL and is valid UTF-8.
    if (text.find('\0') != std::string_view::npos || utf8_error(text)) return 0;
    if (auto ins = try_fast_insert(text)) same_as_parser(*ins, text);
    if (auto sel = try_fast_select(text)) same_as_parser(*sel, text);
    return 0;
}
