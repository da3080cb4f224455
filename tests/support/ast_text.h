// A compact one-line rendering of statement trees, so parser tests can state the expected
// tree as text. Recursive: meant for test-sized trees only.
#pragma once

#include <string>

#include "parser/ast.h"

namespace quorlix::testing {

std::string ast_text(const Statement& st);
std::string ast_text(const SelectQuery& q);
std::string ast_text(const Expr& e);
// A value's debug text, except that the placeholder shows as `?`.
std::string literal_text(const Value& v);

}  // namespace quorlix::testing
