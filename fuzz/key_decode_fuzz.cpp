// Decodes arbitrary bytes as keys. The first byte picks the number of index columns; the
// rest is handed to the three key decoders, and whatever decodes must re-encode to bytes
// that decode to the same values.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "value/keycodec.h"

using namespace quorlix;

namespace {

void same_or_abort(const Value& a, const Value& b) {
    if (a.kind() != b.kind() || a.cmp(b) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t n = data[0] % 8;
    const ByteView bytes(data + 1, size - 1);

    if (auto c = decode_key_component(bytes)) {
        if (c->used > bytes.size()) std::abort();
        Bytes re;
        encode_key_component(c->value, re);
        // Same length as what was consumed (a Bool body other than 01 re-encodes as 01).
        if (re.size() != c->used) std::abort();
        if (key_component_len(c->value) != re.size()) std::abort();
        auto single = decode_single_key(re);
        if (!single) std::abort();
        same_or_abort(*single, c->value);
    }

    if (auto k = decode_index_key(bytes, n)) {
        if (k->values.size() != n || k->used > bytes.size()) std::abort();
        Bytes re;
        for (const Value& v : k->values) encode_key_component(v, re);
        encode_key_component(Value::integer(k->rowid), re);
        if (re.size() != k->used) std::abort();
        auto again = decode_index_key(re, n);
        if (!again || again->rowid != k->rowid || again->used != re.size()) std::abort();
        for (std::size_t i = 0; i < n; ++i) same_or_abort(again->values[i], k->values[i]);
    }
    return 0;
}
