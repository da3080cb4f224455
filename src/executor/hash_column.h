// HASH columns: every text written into one is stored as its Argon2id PHC string, and text
// literals compared with one in a WHERE are hashed the same way, so equality still works on
// clear text.
//
// The string is 97 characters: "$argon2id$v=19$m=19456,t=2,p=1$" + 22-character salt field +
// "$" + 43-character hash field. The salt field is the unpadded Base64 of the first 16 bytes
// of SHA-256(column salt text), so all values of one column share it and equal texts give
// equal strings.
#pragma once

#include <string>
#include <string_view>

#include "parser/ast.h"
#include "query/scope.h"

namespace quorlix {

// The PHC string of `text` under the column's salt text. Deterministic; cannot fail (each
// call costs one Argon2id run over 19 MiB).
std::string hash_column_value(std::string_view text, std::string_view salt);

// True for a literal that is already a stored hash and is compared as written: one that
// begins with "$argon2id$" (10 bytes or more), or exactly 64 ASCII hex digits.
bool looks_like_stored_hash(std::string_view literal) noexcept;

// Hashes, in place, each Text literal on the right of a comparison whose left column resolves
// (first match over the scopes; a qualifier matches a table name or alias) to a HASH column.
// IS [NOT] NULL, EXISTS and IN are left alone; subqueries are never entered.
void rewrite_hashed_literals(Expr& where, const ScopeList& scopes);

}  // namespace quorlix
