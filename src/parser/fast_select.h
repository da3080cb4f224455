// The text fast path of one-join SELECTs:
//   SELECT t.c FROM a INNER JOIN b ON x.y = z.w WHERE q.r = <integer> [;]
// recognised on the bytes without the lexer and the parser, building the statement the
// parser would build. Keywords may be in any case; names may be keywords. Form feed is not
// white space here. Any other shape gives nothing, and the caller parses the text.
#pragma once

#include <optional>
#include <string_view>

#include "parser/ast.h"

namespace quorlix {

// A `Statement::Select`, or nothing (fall through).
std::optional<Statement> try_fast_select(std::string_view sql);

// The select list of the fast path: one plain column per reference, in order.
std::vector<SelectItem> fast_select_items(std::vector<ColumnRef> columns);

}  // namespace quorlix
