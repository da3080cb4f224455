// The text fast path of single-row INSERTs: `INSERT INTO name VALUES (literal, ...)` with an
// optional `;`, recognised on the bytes without the lexer and the parser. Where the parser
// accepts a text this path takes, both build the same statement. Anything else (a column
// list, a second row, a placeholder, white space before a comma, a number the 64-bit readers
// do not take) gives nothing, and the caller parses the text.
//
// Two texts the parser refuses are taken here: a table name that is a keyword, and a minus
// sign directly followed by a dot and digits ("-.5", a negative float).
#pragma once

#include <optional>
#include <string_view>

#include "parser/ast.h"

namespace quorlix {

// A `Statement::Insert` with no column list and one row, or nothing (fall through).
std::optional<Statement> try_fast_insert(std::string_view sql);

}  // namespace quorlix
