// Candidate rows for UPDATE and DELETE: the positions of a loaded table's rows that an index
// says can satisfy a WHERE of `column = literal` terms, so that only those are tested.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "parser/ast.h"

namespace quorlix {

// Positions into the table's `rows`, each at most once, in the order the index holds them;
// every row the WHERE can select is among them, and the list may be empty. Absent when no
// index narrows the rows down (no WHERE, table not loaded, a WHERE of another shape, a literal
// of another kind than its column's): the caller then tests every row. The caller still tests
// each candidate against the WHERE. Never fails, changes nothing.
std::optional<std::vector<std::size_t>> index_candidate_rows(const Database& db, std::string_view table,
                                                             const std::optional<Expr>& where);

}  // namespace quorlix
