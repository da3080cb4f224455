// Reads arbitrary bytes as the JSON form of a value; whatever is accepted must write back
// to a text that reads as the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "value/types.h"

using namespace quorlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = Value::parse_json(text);
    if (!v) return 0;
    const std::string written = v->to_json_text();
    if (dump_json(v->to_json()) != written) std::abort();
    auto again = Value::parse_json(written);
    if (!again || again->kind() != v->kind()) std::abort();
    // NaN payloads are not kept by the JSON form; every other value is.
    const bool nan = v->kind() == Value::Kind::Float && std::isnan(v->as_float());
    if (nan ? !std::isnan(again->as_float()) : again->cmp(*v) != 0) std::abort();
    (void)v->debug();
    (void)v->display();
    return 0;
}
