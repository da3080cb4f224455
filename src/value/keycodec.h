// Order-preserving key encoding of values, and the row record.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/types.h"

namespace quorlix {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Key tag bytes.
namespace key_tag {
inline constexpr std::uint8_t Null = 0x00, Bool = 0x01, Int = 0x02, Float = 0x03, Text = 0x04,
                              Uuid = 0x05, Date = 0x06, DateTime = 0x07;
}

// The tag a key component of this kind starts with.
constexpr std::uint8_t key_tag_of(Value::Kind k) noexcept {
    switch (k) {
        case Value::Kind::Null: return key_tag::Null;
        case Value::Kind::Bool: return key_tag::Bool;
        case Value::Kind::Int: return key_tag::Int;
        case Value::Kind::Float: return key_tag::Float;
        case Value::Kind::Text: return key_tag::Text;
        case Value::Kind::Uuid: return key_tag::Uuid;
        case Value::Kind::Date: return key_tag::Date;
        case Value::Kind::DateTime: return key_tag::DateTime;
    }
    return key_tag::Null;
}

// Appends the key component of one value.
void encode_key_component(const Value& value, Bytes& out);
// Appends the tag and the escaped text (the text arm of encode_key_component).
void encode_key_str(std::uint8_t tag, std::string_view text, Bytes& out);
// Encoded length of a value's key component, without building it.
std::size_t key_component_len(const Value& value) noexcept;

struct DecodedComponent {
    Value value;
    std::size_t used = 0;
};
// The value at the start of `bytes` and how many bytes it used.
Result<DecodedComponent> decode_key_component(ByteView bytes);
// The one value a whole key holds; bytes after it are an error.
Result<Value> decode_single_key(ByteView bytes);
// The Int a whole key holds, when it holds exactly one Int (a row id); nothing otherwise, with
// decode_single_key to say what the key holds or what is wrong with it.
inline std::optional<std::int64_t> decode_int_key(ByteView bytes) noexcept {
    if (bytes.size() != 9 || bytes[0] != key_tag::Int) return std::nullopt;
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + 1, 8);
    return static_cast<std::int64_t>(std::byteswap(v) ^ 0x8000000000000000ULL);
}

struct DecodedIndexKey {
    std::vector<Value> values;
    std::int64_t rowid = 0;
    std::size_t used = 0;
};
// The n column values at the start of an index key, then the row id (an Int).
Result<DecodedIndexKey> decode_index_key(ByteView bytes, std::size_t n);

// A read position over a byte slice, advanced by the row-record decoders.
struct ByteCursor {
    ByteView bytes;
    std::size_t pos = 0;

    std::size_t remaining() const noexcept { return bytes.size() - pos; }
};

// Appends one value of a row record.
void encode_row_value(const Value& value, Bytes& out);
// Appends a whole row record (count, then each value). Refuses rows the format cannot hold.
Result<void> encode_row(const Row& row, Bytes& out);
// The row of a whole row record; bytes after the last value are not examined.
Result<Row> decode_row(ByteView bytes);
// The same into `row`, whose storage is reused (a scan keeps one row across its rows). On
// failure `row` holds the values before the fault.
Result<void> decode_row_into(ByteView bytes, Row& row);
// One value of a row record at the cursor.
Result<Value> decode_row_value(ByteCursor& cur);
// Where each value of a row record starts, for a reader that builds only some of them: true,
// with `starts` filled, when the record holds exactly `starts.size()` values and decode_row_into
// would build every one of them without a fault; false otherwise (decode_row_into then says what
// is wrong, or how many values there are). Texts are checked as decode_row_into checks them.
// Bytes after the last value are not examined.
bool locate_row_values(ByteView bytes, std::span<std::size_t> starts);
// The value at a start that locate_row_values gave for the same bytes: what decode_row_into
// builds at that position; the second form builds it over `out`, in place.
Value located_row_value(ByteView bytes, std::size_t start);
void read_located_value(ByteView bytes, std::size_t start, Value& out);
// The bytes of the value at such a start when it is of a text kind (Text, Uuid, Date, DateTime),
// in place; nothing for a value of any other kind.
std::optional<std::string_view> located_text(ByteView bytes, std::size_t start) noexcept;
// A 32-bit little-endian length and that many bytes of UTF-8 text.
Result<std::string> read_len_prefixed_str(ByteCursor& cur);

inline ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace quorlix
