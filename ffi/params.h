// The parameter array of a prepared statement as a C caller gives it: a JSON array of scalars,
// bound in order to the statement's `?` placeholders.
#pragma once

#include <string>
#include <vector>

#include "value/types.h"

namespace quorlix {

// NULL and text of Unicode white space alone give no parameters. Otherwise the trimmed text
// must be one JSON array followed by nothing but JSON white space. null, true/false and strings
// map to Null, Bool and Text; integers from -9223372036854775808 to 9223372036854775807 to Int;
// every other number (fraction, exponent, or an integer out of that range) to the nearest
// Float, infinite beyond the range of a double.
// Failure texts, stored without prefix:
// - "params must be a JSON array: {reason} at line {L} column {C}": the JSON reader's failure
//   (bytes that are not UTF-8 included), lines from 1 and columns in bytes of the trimmed text;
// - "params must be a JSON array": a text that does not begin with an array;
// - "unsupported param (only scalars): {element}": an array or object among the elements;
// - "unsupported param (text holding U+0000): {element}": a text that could not be read back
//   from a C string.
// {element} is the compact JSON of the element, cut after 64 bytes with "…". The read ends at
// the first refused element, so it never follows one deeper than the bytes it shows.
std::expected<std::vector<Value>, std::string> parse_json_params(const char* text);

}  // namespace quorlix
