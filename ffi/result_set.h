// The result handed to a C caller: the column names and cell texts of a row outcome, or the
// message of any other outcome. Every text lives in one block owned by the result set, so a
// pointer handed out stays valid until the result set is freed, whatever happens to the
// handle that made it. A result set never changes after it is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exec_result.h"
#include "value/types.h"

// Declared at global scope: the C header names it as an opaque struct.
struct ResultSet {
    // NUL-terminated texts one after another.
    std::string block;
    // One vector, so a result costs one allocation for all of them: the offsets in `block` of
    // the `column_total` names, then of the `cell_total` cells row after row, then where each
    // row's cells begin in that cell list, one more than there are rows (row r's cells are
    // cells r_start .. r+1_start). Empty for a message outcome.
    std::vector<std::size_t> offsets;
    std::size_t column_total = 0;
    std::size_t cell_total = 0;
    std::size_t message = NO_TEXT;

    static constexpr std::size_t NO_TEXT = static_cast<std::size_t>(-1);

    // Counts for the C interface: a count above INT32_MAX reads as INT32_MAX.
    std::int32_t column_count() const noexcept;
    std::int32_t row_count() const noexcept;
    // NULL for an index out of range, negative ones included.
    const char* column_name(std::int32_t column) const noexcept;
    const char* value(std::int32_t row, std::int32_t column) const noexcept;
    // NULL for a row outcome, or when the message could not be handed out as a C string.
    const char* message_text() const noexcept;
};

namespace quorlix {

// The cell text of a value: decimal integers, the shortest positional digits of a float
// ("2", "-0", "0.0000001", "NaN", "inf"), "true"/"false", "NULL", a text kind byte for byte.
void value_to_text(const Value& value, std::string& out);
std::string value_to_text(const Value& value);

// The message of a non-row outcome ("Table 't' created.", "Inserted 2 row(s) into 't'. (2
// total)", ...); the empty text for a row outcome.
std::string exec_result_message(const ExecResult& result);

// Consumes an outcome. A row outcome gives its columns and cell texts and no message; any
// other gives its message alone. A name or cell holding a zero byte becomes ""; such a
// message becomes absent.
ResultSet rows_to_result_set(ExecResult result);

}  // namespace quorlix
