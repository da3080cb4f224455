// The parameter array of a prepared statement as a C caller gives it: a JSON array of scalars,
// bound in order to the statement's `?` placeholders.
#pragma once

#include <string>
#include <vector>

#include "value/types.h"

namespace quorlix {

// NULL, text that is not valid UTF-8, and text of Unicode white space alone give no
// parameters. Otherwise the trimmed text must be one JSON array followed by nothing but JSON
// white space. null, true/false and strings map to Null, Bool and Text; integers from
// -9223372036854775808 to 9223372036854775807 to Int; every other number (fraction, exponent,
// or an integer out of that range) to the nearest Float.
// Failure texts, stored without prefix: "params must be a JSON array: {reason} at line {L}
// column {C}" (1-based, bytes of the trimmed text), "params must be a JSON array" (a value
// that is not an array), "unsupported param (only scalars): {compact JSON}".
std::expected<std::vector<Value>, std::string> parse_json_params(const char* text);

}  // namespace quorlix
