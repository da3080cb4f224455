// Statements prepared once with `?` placeholders and run any number of times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "parser/ast.h"
#include "value/types.h"

namespace quorlix {

struct PreparedStatement {
    // A single-row INSERT whose values are all placeholders: run as an INSERT of the
    // parameters in order, with no tree to clone or walk.
    struct FastInsert {
        std::string table;
        std::optional<std::vector<std::string>> columns;
    };
    // Anything else: the parsed tree with each `?` as the placeholder value.
    struct General {
        Statement statement;
    };

    std::variant<FastInsert, General> plan;
    // Parameters a caller must supply. For General this counts every `?` token of the
    // text, also one where a run binds nothing (a DEFAULT option, a JOIN condition), so such a
    // statement fails every run with a count mismatch.
    std::uint64_t param_count = 0;
};

// Fails only with Parse errors (lexical or grammatical).
Result<PreparedStatement> prepare(std::string_view text);

}  // namespace quorlix
