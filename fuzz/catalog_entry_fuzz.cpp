// Reads arbitrary bytes as a catalog record; whatever is accepted must write back to a text
// that reads as the same entry and writes the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/catalog.h"

using namespace quorlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entry = decode_catalog_entry("t", text);
    if (!entry) {
        if (entry.error().kind != Error::Kind::Storage) std::abort();
        if (!entry.error().message.starts_with("corrupt catalog entry 't': ")) std::abort();
        return 0;
    }
    auto written = encode_catalog_entry(*entry);
    if (!written) return 0;  // a text JSON reads but cannot carry back (invalid UTF-8 escapes)
    auto again = decode_catalog_entry("t", *written);
    if (!again) std::abort();
    auto rewritten = encode_catalog_entry(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    if (again->pk_position != entry->pk_position || again->next_rowid != entry->next_rowid) std::abort();
    for (std::size_t i = 0; i < entry->indexes.size(); ++i)
        if (again->indexes[i].positions != entry->indexes[i].positions) std::abort();
    return 0;
}
