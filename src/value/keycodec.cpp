/*
 * Turns values into two byte forms and back: keys, whose unsigned byte order follows the values
 * within each kind, and row records, which keep no such order. A key component is a tag and a body
 * that shows its own end, so components can be laid end to end and split again. A row record is a
 * 16-bit count followed by tagged little-endian values. Encoders measure, grow the output and then
 * fill it, so the length functions and the writers must agree byte for byte. Decoders check what
 * is there before reading it; the located readers skip those checks and rely on
 * `locate_row_values` having accepted the same record.
 */
#include "value/keycodec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace quorlix {

// `load_le` and `store_le` copy host bytes as they are, and the big-endian pair swaps
// unconditionally; on another host both formats would come out reversed.
static_assert(std::endian::native == std::endian::little, "the codecs assume a little-endian host");

namespace {

constexpr std::uint64_t kSignBit = 0x8000000000000000ULL;

// The most significant byte goes first, so comparing keys byte by byte from the front gives the
// same answer as comparing the numbers.
inline void store_be64(std::uint8_t* p, std::uint64_t v) noexcept {
    v = std::byteswap(v);
    std::memcpy(p, &v, 8);
}

// Copied out through memcpy, since a component may start at any offset and `p` need not be
// aligned.
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return std::byteswap(v);
}

// The argument's type fixes how many bytes are written, which is why callers cast counts and
// lengths to the width of their field.
inline void store_le(std::uint8_t* p, auto v) noexcept { std::memcpy(p, &v, sizeof v); }

template <class T>
inline T load_le(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Key body of a float: the sign bit set for positives, every bit inverted for negatives,
// so that unsigned byte order is the IEEE total order.
inline std::uint64_t float_key_bits(double x) noexcept {
    // For example, -2.0 gives 3FFF..., -1.0 gives 400F... and 1.0 gives BFF0..., in rising order.
    // -0.0 and +0.0 get different, neighbouring keys.
    const auto b = std::bit_cast<std::uint64_t>(x);
    return (b & kSignBit) ? ~b : (b | kSignBit);
}

// The test is the reverse of the encoder's: a set top bit in a key marks a positive number, a
// clear one a negative whose bits were all inverted.
inline double float_from_key_bits(std::uint64_t b) noexcept {
    return std::bit_cast<double>((b & kSignBit) ? (b & ~kSignBit) : ~b);
}

// Row-record tags (a different numbering from the key tags).
namespace rec_tag {
// These numbers are part of the stored record, so changing one makes existing records unreadable.
// Text to DateTime must stay consecutive: the decoders test them as a range and index `kText` by
// the distance from Text.
constexpr std::uint8_t Null = 0, Int = 1, Float = 2, Bool = 3, Text = 4, Uuid = 5, Date = 6, DateTime = 7;
}

std::uint8_t rec_tag_of(Value::Kind k) noexcept {
    switch (k) {
        case Value::Kind::Null: return rec_tag::Null;
        case Value::Kind::Int: return rec_tag::Int;
        case Value::Kind::Float: return rec_tag::Float;
        case Value::Kind::Bool: return rec_tag::Bool;
        case Value::Kind::Text: return rec_tag::Text;
        case Value::Kind::Uuid: return rec_tag::Uuid;
        case Value::Kind::Date: return rec_tag::Date;
        case Value::Kind::DateTime: return rec_tag::DateTime;
    }
    // For a kind the switch does not name; a record then holds a Null tag.
    return rec_tag::Null;
}

// Indexed by a tag less the Text tag, for key tags and record tags alike, so both numberings must
// run in this order without gaps.
constexpr Value::Kind kText[4] = {Value::Kind::Text, Value::Kind::Uuid, Value::Kind::Date, Value::Kind::DateTime};

// Hops from one zero byte to the next with memchr. An empty view never enters the loop, so its
// pointer, which may be null, is not passed on.
std::size_t count_zero_bytes(std::string_view s) noexcept {
    std::size_t n = 0;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        const void* z = std::memchr(p, 0, static_cast<std::size_t>(end - p));
        if (!z) break;
        ++n;
        p = static_cast<const char*>(z) + 1;
    }
    return n;
}

// Grows `out` by `n` bytes and returns where they start.
inline std::uint8_t* grow(Bytes& out, std::size_t n) {
    // The start is kept as an offset because resizing may move the buffer; for the same reason the
    // returned pointer holds only until `out` grows again.
    const std::size_t old = out.size();
    out.resize(old + n);
    return out.data() + old;
}

Error storage(std::string msg) { return Error::storage(std::move(msg)); }

}  // namespace

// ---------------------------------------------------------------------------
// Key encoding

void encode_key_str(std::uint8_t tag, std::string_view text, Bytes& out) {
    // Counting the zeros first gives the exact size, so the buffer grows once. The three bytes 61
    // 00 62 take 1 + 3 + 1 + 2 = 7: the tag, then 61 00 FF 62 00 01.
    const std::size_t zeros = count_zero_bytes(text);
    std::uint8_t* p = grow(out, 1 + text.size() + zeros + 2);
    *p++ = tag;
    if (zeros == 0) {
        // memcpy must not be given a null pointer even for zero bytes, and an empty view may hold
        // one.
        if (!text.empty()) std::memcpy(p, text.data(), text.size());
        p += text.size();
    } else {
        // Each 00 of the text becomes 00 FF, so that only the terminator holds 00 01.
        const char* s = text.data();
        const char* end = s + text.size();
        while (s < end) {
            // Copies the stretch up to the next zero whole, then writes the escape for that zero;
            // with no zero left, the stretch is the tail and the loop ends.
            const auto* z = static_cast<const char*>(std::memchr(s, 0, static_cast<std::size_t>(end - s)));
            const char* stop = z ? z : end;
            std::memcpy(p, s, static_cast<std::size_t>(stop - s));
            p += stop - s;
            if (!z) break;
            *p++ = 0x00;
            *p++ = 0xFF;
            s = z + 1;
        }
    }
    // The terminator sorts below both an escaped zero and any other byte, so a text comes before
    // its own extensions: "a" is 61 00 01, below 61 00 FF for "a" with a zero after it, and below
    // 61 62 for "ab". What follows in a longer key is compared only when the texts are equal.
    p[0] = 0x00;
    p[1] = 0x01;
}

// Appends to `out` and leaves what is there, so calling it once per value builds a key of several
// columns.
void encode_key_component(const Value& value, Bytes& out) {
    switch (value.kind()) {
        case Value::Kind::Null: out.push_back(key_tag::Null); return;
        case Value::Kind::Bool: {
            std::uint8_t* p = grow(out, 2);
            p[0] = key_tag::Bool;
            p[1] = value.as_bool() ? 1 : 0;
            return;
        }
        case Value::Kind::Int: {
            std::uint8_t* p = grow(out, 9);
            p[0] = key_tag::Int;
            // Flipping the sign bit puts negatives below positives in unsigned order: -1 becomes
            // 7FFF...FF, 0 becomes 8000...00 and 1 becomes 8000...01.
            store_be64(p + 1, static_cast<std::uint64_t>(value.as_int()) ^ kSignBit);
            return;
        }
        case Value::Kind::Float: {
            std::uint8_t* p = grow(out, 9);
            p[0] = key_tag::Float;
            store_be64(p + 1, float_key_bits(value.as_float()));
            return;
        }
        default: encode_key_str(key_tag_of(value.kind()), value.as_text(), out); return;
    }
}

// The number of bytes `encode_key_component` appends for the same value; a change to either one
// must be made in both.
std::size_t key_component_len(const Value& value) noexcept {
    switch (value.kind()) {
        case Value::Kind::Null: return 1;
        case Value::Kind::Bool: return 2;
        case Value::Kind::Int:
        case Value::Kind::Float: return 9;
        default: return 1 + value.as_text().size() + count_zero_bytes(value.as_text()) + 2;
    }
}

// ---------------------------------------------------------------------------
// Key decoding

Result<DecodedComponent> decode_key_component(ByteView bytes) {
    // Decodes the first component only. Bytes after it are left alone, and `used` tells the caller
    // where the next one starts.
    if (bytes.empty()) return fail(storage("empty key"));
    const std::uint8_t tag = bytes[0];
    const std::size_t rest = bytes.size() - 1;
    switch (tag) {
        case key_tag::Null: return DecodedComponent{Value(), 1};
        case key_tag::Bool:
            if (rest < 1) return fail(storage("truncated bool key"));
            return DecodedComponent{Value::boolean(bytes[1] != 0), 2};
        case key_tag::Int:
            // The loads read eight bytes without looking at the length, so this check has to come
            // before them.
            if (rest < 8) return fail(storage("truncated int key"));
            return DecodedComponent{Value::integer(static_cast<std::int64_t>(load_be64(&bytes[1]) ^ kSignBit)), 9};
        case key_tag::Float:
            if (rest < 8) return fail(storage("truncated float key"));
            return DecodedComponent{Value::real(float_from_key_bits(load_be64(&bytes[1]))), 9};
        case key_tag::Text:
        case key_tag::Uuid:
        case key_tag::Date:
        case key_tag::DateTime: {
            std::string text;
            const auto* s = reinterpret_cast<const char*>(bytes.data());
            std::size_t pos = 1;
            const std::size_t n = bytes.size();
            for (;;) {
                // `pos` can equal `n`, as for a lone tag; the search then covers no bytes and the
                // key is reported as unterminated.
                const auto* z = static_cast<const char*>(std::memchr(s + pos, 0, n - pos));
                if (!z) return fail(storage("unterminated string key"));
                const auto zpos = static_cast<std::size_t>(z - s);
                text.append(s + pos, zpos - pos);
                // A zero as the very last byte has no partner to say whether it is an escape or
                // the end.
                if (zpos + 1 >= n) return fail(storage("unterminated string key"));
                const std::uint8_t esc = bytes[zpos + 1];
                // Moved past the pair before the pair is judged, so at the terminator `pos` is
                // already the component's full length, returned as `used`.
                pos = zpos + 2;
                if (esc == 0x01) break;
                if (esc != 0xFF) return fail(storage(fmt::format("invalid string escape: 0x00 0x{:02x}", esc)));
                text.push_back('\0');
            }
            // Checked after the escapes are undone, because the FF of an escape never occurs in
            // valid UTF-8.
            if (auto err = utf8_error(text)) return fail(storage(fmt::format("invalid UTF-8 in key: {}", *err)));
            return DecodedComponent{Value::with_text(kText[tag - key_tag::Text], std::move(text)), pos};
        }
        default: return fail(storage(fmt::format("invalid key tag: {}", tag)));
    }
}

Result<Value> decode_single_key(ByteView bytes) {
    auto c = decode_key_component(bytes);
    if (!c) return fail(std::move(c.error()));
    // The key must be one component and nothing more; callers with longer keys go through
    // `decode_index_key`.
    if (c->used != bytes.size()) return fail(storage("trailing bytes after key"));
    return std::move(c->value);
}


// Reads `n` column values and then the Int rowid that closes an index key. Bytes beyond the rowid
// are not refused here: `used` lets the caller see them.
Result<DecodedIndexKey> decode_index_key(ByteView bytes, std::size_t n) {
    DecodedIndexKey out;
    // Every component takes at least one byte: never reserve beyond what the key can hold.
    out.values.reserve(std::min(n, bytes.size()));
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = decode_key_component(bytes.subspan(pos));
        if (!c) return fail(std::move(c.error()));
        pos += c->used;
        out.values.push_back(std::move(c->value));
    }
    // When the columns took every byte, this sees an empty view and fails as an empty key.
    auto id = decode_key_component(bytes.subspan(pos));
    if (!id) return fail(std::move(id.error()));
    if (id->value.kind() != Value::Kind::Int) return fail(storage("index key rowid must be Int"));
    out.rowid = id->value.as_int();
    out.used = pos + id->used;
    return out;
}

// ---------------------------------------------------------------------------
// Row record

namespace {

// The count field is 16 bits wide and a text's length field 32 bits, so these are the largest
// numbers a record can state.
constexpr std::size_t kMaxRowValues = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMaxRecordText = std::numeric_limits<std::uint32_t>::max();

// Must match what `put_row_value` writes, since the output is grown by this much and then filled
// without further checks. A text takes a tag, a four-byte length and its bytes: "ab" is 7.
std::size_t row_value_len(const Value& v) noexcept {
    switch (v.kind()) {
        case Value::Kind::Null: return 1;
        case Value::Kind::Bool: return 2;
        case Value::Kind::Int:
        case Value::Kind::Float: return 9;
        default: return 5 + v.as_text().size();
    }
}

// Writes one value at `p` (room for row_value_len bytes) and returns the end.
std::uint8_t* put_row_value(const Value& v, std::uint8_t* p) noexcept {
    *p++ = rec_tag_of(v.kind());
    switch (v.kind()) {
        case Value::Kind::Null: return p;
        case Value::Kind::Bool: *p++ = v.as_bool() ? 1 : 0; return p;
        // No sign flip or byte swap as in keys: records are decoded, not ordered by their bytes.
        case Value::Kind::Int: store_le(p, v.as_int()); return p + 8;
        case Value::Kind::Float: store_le(p, std::bit_cast<std::uint64_t>(v.as_float())); return p + 8;
        default: {
            const std::string_view s = v.as_text();
            store_le(p, static_cast<std::uint32_t>(s.size()));
            if (!s.empty()) std::memcpy(p + 4, s.data(), s.size());
            return p + 4 + s.size();
        }
    }
}

Error unexpected_eof() { return storage("unexpected end of file"); }

}  // namespace

void encode_row_value(const Value& value, Bytes& out) {
    // A text longer than the 32-bit length field is refused by encode_row; callers that
    // write values one by one must keep texts below 4 GiB themselves.
    put_row_value(value, grow(out, row_value_len(value)));
}

Result<void> encode_row(const Row& row, Bytes& out) {
    // Both limits are checked before `out` grows, so a refused row leaves it as it was.
    if (row.size() > kMaxRowValues)
        return fail(storage(fmt::format("row has {} values, more than {}", row.size(), kMaxRowValues)));
    // Starts with the two bytes of the count. A row of Int 5, Null and Text "ab" comes to 2 + 9 +
    // 1 + 7 = 19.
    std::size_t total = 2;
    for (const Value& v : row) {
        if (v.has_text() && v.as_text().size() > kMaxRecordText)
            return fail(storage(fmt::format("text of {} bytes is too long for a row record (at most {})",
                                            v.as_text().size(), kMaxRecordText)));
        total += row_value_len(v);
    }
    std::uint8_t* p = grow(out, total);
    store_le(p, static_cast<std::uint16_t>(row.size()));
    p += 2;
    for (const Value& v : row) p = put_row_value(v, p);
    return {};
}

namespace {

// The text is a view of the cursor's bytes: a decoded value copies it once, into itself.
Result<std::string_view> read_len_prefixed_view(ByteCursor& cur) {
    // This check also keeps the subtraction of 4 below from wrapping around. A failure here or
    // further down leaves the cursor where it was.
    if (cur.remaining() < 4) return fail(unexpected_eof());
    const auto len = load_le<std::uint32_t>(cur.bytes.data() + cur.pos);
    // Check the length against what is there before allocating anything.
    if (cur.remaining() - 4 < len) return fail(unexpected_eof());
    const auto* s = reinterpret_cast<const char*>(cur.bytes.data() + cur.pos + 4);
    std::string_view text(s, len);
    if (auto err = utf8_error(text)) return fail(storage(fmt::format("invalid UTF-8: {}", *err)));
    cur.pos += 4 + len;
    return text;
}

}  // namespace

// Returns a copy, so the string may outlive the bytes it was read from.
Result<std::string> read_len_prefixed_str(ByteCursor& cur) {
    auto text = read_len_prefixed_view(cur);
    if (!text) return fail(std::move(text.error()));
    return std::string(*text);
}

// The cursor moves only when a value is returned; after a failure it still stands at the tag of
// the value that could not be read.
Result<Value> decode_row_value(ByteCursor& cur) {
    if (cur.remaining() < 1) return fail(unexpected_eof());
    const std::uint8_t tag = cur.bytes[cur.pos];
    const std::uint8_t* body = cur.bytes.data() + cur.pos + 1;
    const std::size_t rest = cur.remaining() - 1;
    switch (tag) {
        case rec_tag::Null: cur.pos += 1; return Value();
        case rec_tag::Int:
            if (rest < 8) return fail(unexpected_eof());
            cur.pos += 9;
            return Value::integer(load_le<std::int64_t>(body));
        case rec_tag::Float:
            if (rest < 8) return fail(unexpected_eof());
            cur.pos += 9;
            return Value::real(std::bit_cast<double>(load_le<std::uint64_t>(body)));
        case rec_tag::Bool:
            if (rest < 1) return fail(unexpected_eof());
            cur.pos += 2;
            return Value::boolean(body[0] != 0);
        case rec_tag::Text:
        case rec_tag::Uuid:
        case rec_tag::Date:
        case rec_tag::DateTime: {
            // A second cursor reads the text, so that `cur` passes the tag only once the text has
            // proved good.
            ByteCursor inner{cur.bytes, cur.pos + 1};
            auto s = read_len_prefixed_view(inner);
            if (!s) return fail(std::move(s.error()));
            cur.pos = inner.pos;
            return Value::with_text(kText[tag - rec_tag::Text], *s);
        }
        default: return fail(storage(fmt::format("invalid value tag: {}", tag)));
    }
}

Result<void> decode_row_into(ByteView bytes, Row& row) {
    // The row is emptied even when decoding then fails, and after a failure it holds the values
    // read before the fault. Bytes beyond the last counted value are ignored.
    row.clear();
    if (bytes.size() < 2) return fail(unexpected_eof());
    const std::size_t count = load_le<std::uint16_t>(bytes.data());
    const std::uint8_t* const data = bytes.data();
    const std::size_t size = bytes.size();
    // Every value takes at least one byte: a count beyond what remains cannot be honest.
    row.reserve(std::min(count, size - 2));
    std::size_t pos = 2;
    for (std::size_t i = 0; i < count; ++i) {
        // Numbers, Nulls and valid texts are built here, without a Result per value (a
        // whole table's rows at each load); anything else, and every fault, takes
        // decode_row_value, which builds the value or says what is wrong with it.
        if (pos < size) {
            const std::uint8_t tag = data[pos];
            // Bytes after the tag; it cannot wrap, as `pos` is below `size` here.
            const std::size_t rest = size - pos - 1;
            if (tag == rec_tag::Int && rest >= 8) {
                row.push_back(Value::integer(load_le<std::int64_t>(data + pos + 1)));
                pos += 9;
                continue;
            }
            if (tag == rec_tag::Float && rest >= 8) {
                row.push_back(Value::real(std::bit_cast<double>(load_le<std::uint64_t>(data + pos + 1))));
                pos += 9;
                continue;
            }
            // One range test covers all four text kinds, and `kText` turns the tag back into its
            // kind.
            if (tag >= rec_tag::Text && tag <= rec_tag::DateTime && rest >= 4) {
                const std::size_t len = load_le<std::uint32_t>(data + pos + 1);
                // The stated length is not yet proven, so the view is cut to the bytes present.
                // The next line drops a cut text before looking at its UTF-8, and the slow path
                // reports it.
                const std::string_view text(reinterpret_cast<const char*>(data + pos + 5), std::min(len, rest - 4));
                if (len <= rest - 4 && !utf8_error(text)) {
                    row.push_back(Value::with_text(kText[tag - rec_tag::Text], text));
                    pos += 5 + len;
                    continue;
                }
            }
            if (tag == rec_tag::Null) {
                row.emplace_back();
                pos += 1;
                continue;
            }
        }
        // Bools come here too, as does a record that ends before its count is reached: `pos` is
        // then `size`, and the call reports the end of file.
        ByteCursor cur{bytes, pos};
        auto v = decode_row_value(cur);
        if (!v) return fail(std::move(v.error()));
        row.push_back(std::move(*v));
        pos = cur.pos;
    }
    return {};
}

// Walks a record once and notes the offset of each value's tag, so that single columns can be read
// later without decoding the rest. The 19-byte row of Int 5, Null and Text "ab" gives 2, 11 and
// 12. False means a malformed record or a count other than `starts.size()`, without saying which;
// `starts` may then be partly filled.
bool locate_row_values(ByteView bytes, std::span<std::size_t> starts) {
    const std::size_t size = bytes.size();
    if (size < 2 || load_le<std::uint16_t>(bytes.data()) != starts.size()) return false;
    const std::uint8_t* const data = bytes.data();
    std::size_t pos = 2;
    for (std::size_t& start : starts) {
        if (pos >= size) return false;
        start = pos;
        const std::uint8_t tag = data[pos];
        const std::size_t rest = size - pos - 1;
        switch (tag) {
            case rec_tag::Null: pos += 1; break;
            case rec_tag::Int:
            case rec_tag::Float:
                if (rest < 8) return false;
                pos += 9;
                break;
            case rec_tag::Bool:
                if (rest < 1) return false;
                pos += 2;
                break;
            case rec_tag::Text:
            case rec_tag::Uuid:
            case rec_tag::Date:
            case rec_tag::DateTime: {
                if (rest < 4) return false;
                // Compared as `len > rest - 4`, with `rest` known to be at least 4, so neither
                // side can wrap.
                const std::size_t len = load_le<std::uint32_t>(data + pos + 1);
                if (len > rest - 4) return false;
                // Short ASCII texts, as most stored texts are, are settled here without a call:
                // from 8 bytes on by two words that cover the text between them.
                const std::uint8_t* text = data + pos + 5;
                // Gathers the bytes by OR: a top bit set in any of them, the mark of a byte
                // outside ASCII, survives into the test below.
                std::uint64_t high = 0;
                if (len >= 8 && len <= 16) {
                    // The second word ends at the text's last byte and may overlap the first: for
                    // 11 bytes they cover 0 to 7 and 3 to 10. At 16 they just meet; a longer text
                    // would leave a gap between them.
                    high = load_le<std::uint64_t>(text) | load_le<std::uint64_t>(text + len - 8);
                } else if (len < 8) {
                    // Below 8 bytes a whole word would read past the text, perhaps past the
                    // record, so the bytes are taken singly.
                    for (std::size_t i = 0; i < len; ++i) high |= text[i];
                }
                // Pure ASCII is valid UTF-8 already, so the full check runs only for longer texts
                // and for short ones with a top bit set.
                if ((len > 16 || (high & 0x8080808080808080ULL) != 0) &&
                    utf8_error(std::string_view(reinterpret_cast<const char*>(text), len)))
                    return false;
                pos += 5 + len;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// Checks nothing: `start` must come from a `locate_row_values` call that returned true for these
// same bytes, which proved the tag, the body's length and the UTF-8.
void read_located_value(ByteView bytes, std::size_t start, Value& out) {
    const std::uint8_t* const p = bytes.data() + start;
    switch (p[0]) {
        case rec_tag::Int: out = Value::integer(load_le<std::int64_t>(p + 1)); return;
        case rec_tag::Float: out = Value::real(std::bit_cast<double>(load_le<std::uint64_t>(p + 1))); return;
        case rec_tag::Bool: out = Value::boolean(p[1] != 0); return;
        case rec_tag::Text:
        case rec_tag::Uuid:
        case rec_tag::Date:
        case rec_tag::DateTime:
            out.set_text(kText[p[0] - rec_tag::Text],
                         std::string_view(reinterpret_cast<const char*>(p + 5), load_le<std::uint32_t>(p + 1)));
            return;
        // Among the tags that `locate_row_values` accepts, only Null is left for this case.
        default: out = Value(); return;
    }
}

// Gives the text without copying it, under the same precondition as `read_located_value`; the view
// is good only while the record's bytes stay in place. Values of other kinds, Null included, give
// nothing, while an empty text gives an empty view.
std::optional<std::string_view> located_text(ByteView bytes, std::size_t start) noexcept {
    const std::uint8_t* const p = bytes.data() + start;
    if (p[0] < rec_tag::Text || p[0] > rec_tag::DateTime) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(p + 5), load_le<std::uint32_t>(p + 1));
}

// For callers with no value to reuse; a loop over many records can pass one to
// `read_located_value` instead.
Value located_row_value(ByteView bytes, std::size_t start) {
    Value v;
    read_located_value(bytes, start, v);
    return v;
}

Result<Row> decode_row(ByteView bytes) {
    Row row;
    // On failure the partly filled row is dropped and only the error goes back, unlike
    // `decode_row_into`, whose caller keeps the row.
    if (auto r = decode_row_into(bytes, row); !r) return fail(std::move(r.error()));
    return row;
}

}  // namespace quorlix
