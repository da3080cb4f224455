// Short value makers and the number limits that test fixtures are written with.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "value/types.h"

namespace quorlix::testing {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

inline Value I(std::int64_t v) { return Value::integer(v); }
inline Value T(std::string s) { return Value::text(std::move(s)); }
inline Value F(double v) { return Value::real(v); }
inline Value B(bool v) { return Value::boolean(v); }

}  // namespace quorlix::testing
