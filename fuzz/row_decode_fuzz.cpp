// Decodes arbitrary bytes as a row record; a decoded row must re-encode to a record no
// longer than its source that decodes again to the same values.
#include <cstdint>
#include <cstdlib>

#include "value/keycodec.h"

using namespace quorlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    auto row = decode_row(bytes);
    if (!row) return 0;
    Bytes re;
    if (!encode_row(*row, re)) std::abort();
    // Never longer than what was read (a Bool body other than 1 re-encodes as 1).
    if (re.size() > size) std::abort();
    auto again = decode_row(re);
    if (!again || again->size() != row->size()) std::abort();
    for (std::size_t i = 0; i < row->size(); ++i)
        if ((*again)[i].kind() != (*row)[i].kind() || (*again)[i].cmp((*row)[i]) != 0) std::abort();
    return 0;
}
