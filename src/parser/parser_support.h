// Internal helpers shared by the parser's source files.
#pragma once

#include <string_view>

#include "parser/lexer.h"
#include "value/types.h"

namespace quorlix {

// "<prefix><token in debug form>" as a Parse error.
Error got_error(std::string_view prefix, const Token& found);

}  // namespace quorlix

// Early return of a failed Result. QX_TRY binds the success value to `var`.
#define QX_CHECK(expr)                                          \
    do {                                                        \
        if (auto qx_r_ = (expr); !qx_r_) return ::quorlix::fail(std::move(qx_r_.error())); \
    } while (0)

#define QX_CONCAT_(a, b) a##b
#define QX_CONCAT(a, b) QX_CONCAT_(a, b)
#define QX_TRY(var, expr)                                                       \
    auto QX_CONCAT(qx_t_, __LINE__) = (expr);                                   \
    if (!QX_CONCAT(qx_t_, __LINE__)) return ::quorlix::fail(std::move(QX_CONCAT(qx_t_, __LINE__).error())); \
    auto var = std::move(*QX_CONCAT(qx_t_, __LINE__))
