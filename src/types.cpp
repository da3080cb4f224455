/*
 * Gives errors their display text, the kind's prefix before the message, and compares strings
 * ignoring ASCII case.
 */
#include "types.h"

namespace quorlix {

std::string Error::display() const {
    // Indexed by the kind's number, so the order here must follow the enumerators.
    static constexpr const char* prefixes[] = {"Parse error: ", "Execution error: ", "Storage error: ",
                                               "Type error: "};
    return std::string(prefixes[static_cast<int>(kind)]) + message;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace quorlix
