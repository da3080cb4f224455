/*
 * Pins down two byte formats, sortable keys and row records, by exact bytes, round trips and error
 * messages. Key tests write expected bytes as hex text, encode a value, compare, and decode it
 * again; order tests compare the byte order of two keys with the order of their values. Row tests
 * decode whole records and also run the whole-record readers beside the decoder that takes one
 * value at a time, over many texts and with the record cut at each length. The random tests use a
 * fixed seed, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "value/keycodec.h"
#include "support/values.h"

namespace quorlix {
namespace {

using namespace testing;

// "02 80 00" -> bytes; "8*00" repeats a byte.
Bytes hex(std::string_view s) {
    Bytes out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        // A star belongs to this token only if it comes before the next space. In "02 7*00" the
        // first token sees the star at 4 but the space at 2, so 02 is taken once; the second token
        // has no space after it and gives seven zero bytes.
        std::size_t repeat = 1;
        const std::size_t star = s.find('*', i);
        const std::size_t space = s.find(' ', i);
        if (star != std::string_view::npos && star < space) {
            repeat = std::stoul(std::string(s.substr(i, star - i)));
            i = star + 1;
        }
        // The byte is two hex digits, while the repeat count before the star is decimal.
        const auto byte = static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16));
        out.insert(out.end(), repeat, byte);
        i += 2;
    }
    return out;
}

std::string to_hex(const Bytes& b) {
    std::string s;
    // Expected bytes are also passed through hex and back through here, so shorthand such as
    // "8*00" is expanded and both sides of a comparison print alike.
    for (std::size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02X}", i ? " " : "", b[i]);
    return s;
}

Bytes key_of(const Value& v) {
    Bytes out;
    encode_key_component(v, out);
    return out;
}

void expect_same(const Value& got, const Value& want) {
    EXPECT_EQ(got.kind(), want.kind()) << got.debug() << " vs " << want.debug();
    // Values are compared with cmp, under which a NaN equals itself; == on the doubles would fail
    // for each NaN that came back intact.
    EXPECT_TRUE(got.cmp(want) == 0) << got.debug() << " vs " << want.debug();
}

char sign(std::weak_ordering o) { return o < 0 ? '<' : o > 0 ? '>' : '='; }

char bytes_order(const Bytes& a, const Bytes& b) {
    // Bytes compare as unsigned numbers from the front, and a key that is a prefix of another
    // comes first.
    return sign(std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end()));
}

// ---------------------------------------------------------------------------
// Key components

TEST(KeyEncoding, ExactBytesAndRoundTrip) {
    struct Case {
        Value v;
        const char* bytes;
    };
    // Each key is a tag and a payload whose bytes sort like the value. An Int is written high byte
    // first with its sign bit flipped, so -1 (7F FF ...) comes before 0 (80 00 ...). A Float with
    // a clear sign bit has that bit flipped: 1.0 is 3F F0 ... and becomes BF F0 .... With the sign
    // bit set, all bits are inverted: -1.0 is BF F0 ... and becomes 40 0F FF .... In texts a zero
    // byte becomes 00 FF, and 00 01 ends the text.
    const Case cases[] = {
        {Value::null(), "00"},
        {Value::boolean(false), "01 00"},
        {Value::boolean(true), "01 01"},
        {I(0), "02 80 00 00 00 00 00 00 00"},
        {I(-1), "02 7F FF FF FF FF FF FF FF"},
        {I(1), "02 80 00 00 00 00 00 00 01"},
        {I(kMin), "02 8*00"},
        {I(kMax), "02 8*FF"},
        {F(1.0), "03 BF F0 00 00 00 00 00 00"},
        {F(-1.0), "03 40 0F FF FF FF FF FF FF"},
        {F(0.0), "03 80 7*00"},
        {F(-0.0), "03 7F 7*FF"},
        {F(kInf), "03 FF F0 6*00"},
        {F(-kInf), "03 00 0F 6*FF"},
        {T(std::string("a\0b", 3)), "04 61 00 FF 62 00 01"},
        {T(""), "04 00 01"},
        {T(std::string("\0", 1)), "04 00 FF 00 01"},
        {T(std::string("\0\0", 2)), "04 00 FF 00 FF 00 01"},
        {T("\xc3\xa9"), "04 C3 A9 00 01"},
        {Value::uuid("x"), "05 78 00 01"},
        {Value::date("2024-01-15"), "06 32 30 32 34 2D 30 31 2D 31 35 00 01"},
        {Value::datetime(""), "07 00 01"},
    };
    for (const Case& c : cases) {
        const Bytes key = key_of(c.v);
        EXPECT_EQ(to_hex(key), to_hex(hex(c.bytes))) << c.v.debug();
        // The length worked out from the value must count escapes and the terminator: "a\0b" has
        // three characters but takes seven bytes, 04 61 00 FF 62 00 01.
        EXPECT_EQ(key_component_len(c.v), key.size()) << c.v.debug();
        auto back = decode_single_key(key);
        ASSERT_TRUE(back) << c.v.debug() << ": " << back.error().message;
        expect_same(*back, c.v);
        // Bits are compared because -0.0 == 0.0 as doubles, so a lost sign would not show in a
        // plain comparison.
        if (c.v.kind() == Value::Kind::Float) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(back->as_float()), std::bit_cast<std::uint64_t>(c.v.as_float()));
        }
    }
}

TEST(KeyEncoding, NaNBitsSurvive) {
    // The sign and payload of a NaN must come back unchanged, so the encoder may not fold NaNs
    // into one pattern. The patterns differ in sign, in the quiet bit and in the low bits.
    for (std::uint64_t bits : {0x7FF8000000000000ULL, 0xFFF8000000000000ULL, 0x7FF0000000000001ULL,
                               0xFFFFFFFFFFFFFFFFULL}) {
        auto back = decode_single_key(key_of(F(std::bit_cast<double>(bits))));
        ASSERT_TRUE(back);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back->as_float()), bits);
    }
}

TEST(KeyEncoding, AppendsToTheCallersBuffer) {
    // The encoders append and must leave what the buffer already holds; composite keys are built
    // by calling them in turn on one buffer.
    Bytes out = {0xAA};
    encode_key_component(I(0), out);
    encode_key_str(key_tag::Date, "d", out);
    EXPECT_EQ(to_hex(out), "AA 02 80 00 00 00 00 00 00 00 06 64 00 01");
    for (const Value& v : {T("a"), Value::uuid("a"), Value::date("a"), Value::datetime("a")}) {
        Bytes via_str;
        // The tag is taken from the first byte of the full encoding, so encode_key_str is checked
        // for each text-like kind against encode_key_component.
        encode_key_str(key_of(v)[0], v.as_text(), via_str);
        EXPECT_EQ(via_str, key_of(v));
    }
}

TEST(KeyEncoding, EmptyTextSortsBeforeTextOfOneZeroByte) {
    EXPECT_EQ(bytes_order(key_of(T("")), key_of(T(std::string("\0", 1)))), '<');
    // "a" is 04 61 00 01 and "a\0" is 04 61 00 FF 00 01, so the fourth byte decides, 01 against
    // FF. With "a\x01" the third byte decides, 00 against 01. This is why the terminator must be
    // lower than the escape.
    EXPECT_EQ(bytes_order(key_of(T("a")), key_of(T(std::string("a\0", 2)))), '<');
    EXPECT_EQ(bytes_order(key_of(T(std::string("a\0", 2))), key_of(T("a\x01"))), '<');
}

TEST(KeyEncoding, CompositeKeysOrderByFirstDifferingComponent) {
    Bytes a, b;
    // The first key continues after 61 with the terminator 00 and the second with 62, so the texts
    // decide before the integers 9 and 0 are reached. Without a terminator, the bytes of the next
    // component would be compared with text.
    encode_key_component(T("a"), a);
    encode_key_component(I(9), a);
    encode_key_component(T("ab"), b);
    encode_key_component(I(0), b);
    EXPECT_EQ(bytes_order(a, b), '<');

    // A column prefix sorts before every key that extends it.
    Bytes prefix;
    encode_key_component(T("k"), prefix);
    Bytes full = prefix;
    // kMin is the lowest Int component, 02 and eight zero bytes, and even that must put the
    // extended key after its prefix. A scan for a column prefix can therefore start at the prefix
    // itself.
    encode_key_component(I(kMin), full);
    EXPECT_EQ(bytes_order(prefix, full), '<');
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), full.begin()));
}

// Byte order of keys equals Value::cmp over a mixed set (Text and Uuid apart, since keys
// put every Text before every Uuid).
TEST(KeyEncoding, ByteOrderFollowsValueOrder) {
    // The list crosses places where an encoding could break order. 255 ends in 00 FF and 256 in 01
    // 00, which sort correctly only with the high byte first. Across kinds the tag decides, so
    // kMax comes before the Float with the lowest key, and a NaN sorts below -kInf or above kInf
    // according to its sign.
    const std::vector<Value> values = {
        Value::null(), Value::boolean(false), Value::boolean(true), I(kMin), I(-256), I(-1), I(0), I(1), I(255),
        I(256), I(kMax), F(-kNaN), F(-kInf), F(-1e300), F(-1.0), F(-5e-324), F(-0.0), F(0.0), F(5e-324),
        F(0.5), F(1.0), F(1e300), F(kInf), F(kNaN), T(""), T(std::string("\0", 1)), T(std::string("\0\x01", 2)),
        T("a"), T(std::string("a\0", 2)), T(std::string("a\0b", 3)), T("a\x01"), T("ab"), T("abc"), T("b"),
        T("\x7f"), T("\xc3\xa9"), Value::date(""), Value::date("2024-01-01"), Value::date("2024-01-01x"),
        Value::datetime("2024-01-01 00:00:00:000"), Value::datetime("2024-12-31 23:59:59:999"),
    };
    // Each pair is tried in both directions and each value against itself, so equality is covered
    // as well as less and greater.
    for (const Value& a : values)
        for (const Value& b : values)
            EXPECT_EQ(bytes_order(key_of(a), key_of(b)), sign(a.cmp(b))) << a.debug() << " vs " << b.debug();
}

// For random values of one kind, key byte order equals Value::cmp order, and every key
// decodes back to its value.
TEST(KeyEncoding, RandomValuesOfOneKindKeepTheirOrder) {
    std::mt19937_64 rng(20261212);
    auto random_text = [&rng] {
        // The few short pieces make shared prefixes and repeats likely, and \x01 is also the
        // second byte of the terminator. The pieces are valid UTF-8, because the decoder refuses
        // text that is not.
        static const char* pieces[] = {"", "a", "b", "\x01", "\xc3\xa9", "\xe2\x82\xac", "z"};
        std::string s;
        const int n = static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            // A zero byte is pushed as a character; appended as a C string it would end the piece
            // at once and add nothing.
            if (rng() % 4 == 0) s.push_back('\0');
            else s += pieces[rng() % std::size(pieces)];
        }
        return s;
    };
    // Integers and floats come in a wide and a narrow form. Raw 64-bit patterns reach extremes and
    // NaNs but hardly ever repeat, while -256 to 255, and -4 to 3.875 in steps of 0.125, give near
    // and equal values among 300 draws.
    const std::function<Value()> generators[] = {
        [&] { return I(static_cast<std::int64_t>(rng())); },
        [&] { return I(static_cast<std::int64_t>(rng() % 512) - 256); },
        [&] { return F(std::bit_cast<double>(rng())); },
        [&] { return F(static_cast<double>(static_cast<std::int64_t>(rng() % 64) - 32) / 8); },
        [&] { return Value::boolean(rng() & 1); },
        [&] { return T(random_text()); },
        [&] { return Value::uuid(random_text()); },
        [&] { return Value::date(random_text()); },
        [&] { return Value::datetime(random_text()); },
    };
    for (const auto& gen : generators) {
        std::vector<Value> values;
        for (int i = 0; i < 300; ++i) values.push_back(gen());
        std::vector<Bytes> keys;
        for (const Value& v : values) keys.push_back(key_of(v));
        for (std::size_t i = 0; i < values.size(); ++i) {
            auto back = decode_single_key(keys[i]);
            ASSERT_TRUE(back) << values[i].debug();
            expect_same(*back, values[i]);
            for (std::size_t j = 0; j < values.size(); ++j)
                ASSERT_EQ(bytes_order(keys[i], keys[j]), sign(values[i].cmp(values[j])))
                    << values[i].debug() << " vs " << values[j].debug();
        }
    }
}

TEST(KeyDecoding, Errors) {
    struct Case {
        const char* bytes;
        const char* message;
    };
    // A zero byte at the end of the input is an unterminated text, but one followed by something
    // other than 01 or FF is an invalid escape. The index in a UTF-8 message counts from the start
    // of the text, not of the key: in 06 61 C3 00 01 the text is 61 C3 and the fault is at 1.
    const Case cases[] = {
        {"", "empty key"},
        {"01", "truncated bool key"},
        {"02 80", "truncated int key"},
        {"02 7*00", "truncated int key"},
        {"03 00", "truncated float key"},
        {"04 61 00 02", "invalid string escape: 0x00 0x02"},
        {"05 00 AB", "invalid string escape: 0x00 0xab"},
        {"04 61 00 00", "invalid string escape: 0x00 0x00"},
        {"04 61", "unterminated string key"},
        {"04 61 00", "unterminated string key"},
        {"04 61 00 FF", "unterminated string key"},
        {"07", "unterminated string key"},
        {"08", "invalid key tag: 8"},
        {"FF 00", "invalid key tag: 255"},
        {"04 C3 28 00 01", "invalid UTF-8 in key: invalid utf-8 sequence of 1 bytes from index 0"},
        {"06 61 C3 00 01", "invalid UTF-8 in key: incomplete utf-8 byte sequence from index 1"},
    };
    for (const Case& c : cases) {
        auto r = decode_key_component(hex(c.bytes));
        ASSERT_FALSE(r) << c.bytes;
        EXPECT_EQ(r.error(), Error::storage(c.message)) << c.bytes;
    }
}

TEST(KeyDecoding, ComponentLeavesTheRestAlone) {
    // The text takes four bytes: tag, 61 and the terminator. The Int behind it must be neither
    // read nor counted in used, since the caller finds the next component by that number.
    const Bytes bytes = hex("04 61 00 01 02 80 7*00");
    auto c = decode_key_component(bytes);
    ASSERT_TRUE(c);
    expect_same(c->value, T("a"));
    EXPECT_EQ(c->used, 4u);
}

TEST(KeyDecoding, SingleKeyRefusesTrailingBytes) {
    Bytes key = key_of(I(42));
    ASSERT_TRUE(decode_single_key(key));
    // A zero byte would be a valid Null component by itself, yet a single key must end where its
    // one component ends.
    key.push_back(0x00);
    auto r = decode_single_key(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::storage("trailing bytes after key"));
    EXPECT_EQ(decode_single_key(hex("02 80")).error(), Error::storage("truncated int key"));
}

TEST(KeyDecoding, IndexKeys) {
    // An index key is its column components followed by the row id as an Int. The count given to
    // decode_index_key covers the columns only, so 2 reads the text and the Null and then takes -7
    // as the row id. The key is 4 + 1 + 9 = 14 bytes, and used must stop there, before the extra
    // byte.
    Bytes key;
    encode_key_component(T("a"), key);
    encode_key_component(Value::null(), key);
    encode_key_component(I(-7), key);
    const std::size_t whole = key.size();
    key.push_back(0xEE);  // not examined

    auto r = decode_index_key(key, 2);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->values.size(), 2u);
    expect_same(r->values[0], T("a"));
    expect_same(r->values[1], Value::null());
    EXPECT_EQ(r->rowid, -7);
    EXPECT_EQ(r->used, whole);

    auto rowid_only = decode_index_key(key_of(I(3)), 0);
    ASSERT_TRUE(rowid_only);
    EXPECT_TRUE(rowid_only->values.empty());
    EXPECT_EQ(rowid_only->rowid, 3);

    struct Case {
        const char* bytes;
        std::size_t n;
        const char* message;
    };
    // The first case has a second text where the row id belongs, and the next one ends right after
    // its column. In the last, two Nulls are read before the input runs out, so a huge column
    // count must end in an error and not in a huge reservation.
    const Case cases[] = {
        {"04 61 00 01 04 62 00 01", 1, "index key rowid must be Int"},
        {"04 61 00 01", 1, "empty key"},
        {"04 61 00 01 02 80", 1, "truncated int key"},
        {"04 61 00 02", 1, "invalid string escape: 0x00 0x02"},
        {"00 00", std::numeric_limits<std::size_t>::max(), "empty key"},  // no allocation by n
    };
    for (const Case& c : cases) {
        auto e = decode_index_key(hex(c.bytes), c.n);
        ASSERT_FALSE(e) << c.bytes;
        EXPECT_EQ(e.error(), Error::storage(c.message)) << c.bytes;
    }
}

// ---------------------------------------------------------------------------
// Row record

TEST(RowRecord, ExactBytes) {
    struct Case {
        Row row;
        const char* bytes;
    };
    // A record is a two-byte count, low byte first, then a tag and payload for each value. In the
    // first case 03 00 is the count, 01 and eight bytes are the 7, 00 is the Null, and 04 with
    // length 02 00 00 00 leads the text 68 69. These tags are not the key tags: Int is 01 here and
    // 02 in a key. Numbers keep their plain little-endian form, as records are not sorted by their
    // bytes.
    const Case cases[] = {
        {{I(7), Value::null(), T("hi")}, "03 00 01 07 00 00 00 00 00 00 00 00 04 02 00 00 00 68 69"},
        {{}, "00 00"},
        {{I(-1)}, "01 00 01 8*FF"},
        {{F(1.0)}, "01 00 02 00 00 00 00 00 00 F0 3F"},
        {{Value::boolean(true), Value::boolean(false)}, "02 00 03 01 03 00"},
        {{Value::uuid("u"), Value::date(""), Value::datetime("t")},
         "03 00 05 01 00 00 00 75 06 00 00 00 00 07 01 00 00 00 74"},
    };
    for (const Case& c : cases) {
        Bytes out;
        ASSERT_TRUE(encode_row(c.row, out));
        EXPECT_EQ(to_hex(out), to_hex(hex(c.bytes))) << debug_list(c.row);
        auto back = decode_row(out);
        ASSERT_TRUE(back) << back.error().message;
        ASSERT_EQ(back->size(), c.row.size());
        for (std::size_t i = 0; i < c.row.size(); ++i) expect_same((*back)[i], c.row[i]);
    }
}

TEST(RowRecord, RoundTripsEveryKindAndAppends) {
    const Row row = {Value::null(), I(kMin), I(kMax), F(-0.0), F(kNaN), F(-kInf), Value::boolean(true),
                     T(std::string("a\0b", 3)), T(""), T(std::string(40, 'q') + '\0'),
                     Value::uuid("6f1c0f4e-1b7a-4b9e-9f1a-0a2b3c4d5e6f"),
                     Value::date("2024-02-29"), Value::datetime("2024-02-29 23:59:60:999")};
    // Two bytes are already in the buffer; the record must be added behind them, and decoding
    // therefore starts at offset 2.
    Bytes out = {0xAB, 0xCD};
    ASSERT_TRUE(encode_row(row, out));
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0xCD);
    auto back = decode_row(ByteView(out).subspan(2));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), row.size());
    for (std::size_t i = 0; i < row.size(); ++i) expect_same((*back)[i], row[i]);
    EXPECT_TRUE(std::signbit((*back)[3].as_float()));
    // Compared as text as well, so that the zero byte at the end of the long text is seen to
    // survive.
    EXPECT_EQ((*back)[9].as_text(), row[9].as_text());

    // Value by value, as the shadow log and the older snapshot readers use it.
    Bytes one;
    for (const Value& v : row) encode_row_value(v, one);
    // The offset of 4 skips the two bytes that were there before and the two-byte count. What
    // follows must be the same bytes that the values give when encoded singly.
    EXPECT_TRUE(std::equal(one.begin(), one.end(), out.begin() + 4));
    ByteCursor cur{one, 0};
    for (const Value& v : row) {
        auto got = decode_row_value(cur);
        ASSERT_TRUE(got);
        expect_same(*got, v);
    }
    EXPECT_EQ(cur.remaining(), 0u);
}

TEST(RowRecord, DecodeErrors) {
    struct Case {
        const char* bytes;
        const char* message;
    };
    // Cuts fall in the count, before a tag, and inside a number, a length or a text. FF FF
    // promises 65535 values and holds none. In 02 00 00 FF the Null is read first, so the bad tag
    // is found at the second value.
    const Case cases[] = {
        {"", "unexpected end of file"},
        {"00", "unexpected end of file"},
        {"01 00", "unexpected end of file"},
        {"02 00 00", "unexpected end of file"},
        {"FF FF", "unexpected end of file"},
        {"01 00 01 00 00", "unexpected end of file"},
        {"01 00 02 00", "unexpected end of file"},
        {"01 00 03", "unexpected end of file"},
        {"01 00 04 02 00 00", "unexpected end of file"},
        {"01 00 04 02 00 00 00 68", "unexpected end of file"},
        // A length of 4 GiB - 1 with one byte behind it: refused before any allocation.
        {"01 00 04 FF FF FF FF 41", "unexpected end of file"},
        {"01 00 09", "invalid value tag: 9"},
        {"02 00 00 FF", "invalid value tag: 255"},
        {"01 00 04 02 00 00 00 C3 28", "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"01 00 07 01 00 00 00 E2", "invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
    };
    for (const Case& c : cases) {
        auto r = decode_row(hex(c.bytes));
        ASSERT_FALSE(r) << c.bytes;
        EXPECT_EQ(r.error(), Error::storage(c.message)) << c.bytes;
    }
}

// The record decoded one value at a time through decode_row_value: what decode_row gave
// before it built whole numbers, Nulls and ASCII texts itself.
Result<Row> decode_value_by_value(ByteView bytes) {
    if (bytes.size() < 2) return std::unexpected(Error::storage("unexpected end of file"));
    // The count has its low byte first, so 03 00 means three values. Bytes after the last value
    // are left unread, as decode_row leaves them.
    const std::size_t count = bytes[0] | (static_cast<std::size_t>(bytes[1]) << 8);
    ByteCursor cur{bytes, 2};
    Row row;
    for (std::size_t i = 0; i < count; ++i) {
        auto v = decode_row_value(cur);
        if (!v) return std::unexpected(v.error());
        row.push_back(std::move(*v));
    }
    return row;
}

// A text's ASCII test reads it a word at a time, the last word overlapping: a byte of 0x80 or
// above at any place of a text of any length must send it to the full UTF-8 check, and a record
// cut anywhere must fail as the value decoder fails.
TEST(RowRecord, WholeRecordDecodeAgreesWithTheValueDecoderOnEveryTextAndEveryCut) {
    // A stray continuation byte, a complete two-byte character, a byte that UTF-8 does not use,
    // and the first two bytes of a three-byte character. Only the second can make a valid text.
    const std::string odd[] = {"\x80", "\xC3\xA9", "\xFF", "\xE2\x82"};
    std::vector<Row> rows;
    for (std::size_t len = 0; len <= 20; ++len) {
        const std::string plain(len, 'a');
        rows.push_back({I(len), T(plain), Value::null()});
        for (std::size_t at = 0; at < len; ++at) {
            for (const std::string& bytes : odd) {
                std::string text = plain;
                // The replacement is cut to the room left, so the length stays len. With len 5 and
                // at 4 only C3 of C3 A9 fits, which leaves an incomplete character at the very end
                // of the text.
                text.replace(at, std::min(bytes.size(), len - at), bytes.substr(0, len - at));
                rows.push_back({T(text), I(-1), Value::uuid(text), F(0.5), B(true)});
            }
        }
    }
    std::size_t refused = 0, accepted = 0;
    for (const Row& row : rows) {
        Bytes whole;
        ASSERT_TRUE(encode_row(row, whole));
        // The last cut is the full size, so the complete record is compared along with each
        // shortened one.
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            const ByteView bytes = ByteView(whole).first(cut);
            auto want = decode_value_by_value(bytes);
            auto got = decode_row(bytes);
            const std::string where = fmt::format("{} cut at {}", debug_list(row), cut);
            ASSERT_EQ(got.has_value(), want.has_value()) << where;
            if (!want) {
                // The error itself must match, not just the refusal: a reader that checks in
                // another order could report a different fault for the same bytes.
                EXPECT_EQ(got.error(), want.error()) << where;
                ++refused;
                continue;
            }
            ++accepted;
            ASSERT_EQ(got->size(), want->size()) << where;
            for (std::size_t i = 0; i < want->size(); ++i) expect_same((*got)[i], (*want)[i]);
        }
    }
    // Both roads were taken: invalid texts and cut records are refused, whole valid ones read.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(accepted, 0u);
}

// A scan builds only some values of a record once locate_row_values has vouched for it: it must
// vouch exactly for the records the whole decode reads without a fault at the width asked (any
// kind, a byte of 0x80 or above at any place of a text of any length, any cut, one value more or
// fewer), and the values built at its starts must be the whole decode's.
TEST(RowRecord, LocatedValuesAreTheWholeDecodesAndEveryFaultIsLeftToIt) {
    const std::string odd[] = {"\x80", "\xC3\xA9", "\xFF", "\xE2\x82"};
    std::vector<Row> rows = {{},
                             {Value::null(), B(false), I(kMin), F(-0.0), F(kNaN)},
                             {T(std::string(40, 'x')), Value::uuid("u"), Value::date("2024-02-29"),
                              Value::datetime("2024-02-29 10:00:00"), T("")}};
    for (std::size_t len = 0; len <= 20; ++len) {
        for (std::size_t at = 0; at < len; ++at) {
            for (const std::string& bytes : odd) {
                std::string text(len, 'a');
                // Cut to the room left, so each text keeps its length and the changed byte can
                // also be the last one.
                text.replace(at, std::min(bytes.size(), len - at), bytes.substr(0, len - at));
                rows.push_back({I(7), T(text), Value::date(text), F(1.5)});
            }
        }
    }
    std::size_t vouched = 0, refused = 0;
    for (const Row& row : rows) {
        Bytes whole;
        ASSERT_TRUE(encode_row(row, whole));
        whole.push_back(0xEE);  // a trailing byte, which neither reader examines
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            const ByteView bytes = ByteView(whole).first(cut);
            const auto want = decode_row(bytes);
            // The right width, one too many and one too few. An empty row uses 0 for the last,
            // since subtracting one from an unsigned 0 would wrap to a huge width.
            for (std::size_t width : {row.size(), row.size() + 1, row.size() == 0 ? 0 : row.size() - 1}) {
                std::vector<std::size_t> starts(width);
                const bool located = locate_row_values(bytes, starts);
                const std::string where = fmt::format("{} cut at {} width {}", debug_list(row), cut, width);
                // Being located must mean exactly that decode_row succeeds and gives width values.
                // A complete record of four values is accepted at width 4 and refused at 3 and 5.
                ASSERT_EQ(located, want.has_value() && want->size() == width) << where;
                if (!located) {
                    ++refused;
                    continue;
                }
                ++vouched;
                // The starts are used only after a true result; located_row_value returns a plain
                // value and has no way to report a fault.
                for (std::size_t i = 0; i < width; ++i) expect_same(located_row_value(bytes, starts[i]), (*want)[i]);
            }
        }
    }
    // Both roads were taken.
    EXPECT_GT(vouched, 0u);
    EXPECT_GT(refused, 0u);
}

TEST(RowRecord, TrailingBytesAreIgnored) {
    // The count is one and the value a Null, so the record ends after three bytes and DE AD is
    // left over.
    auto r = decode_row(hex("01 00 00 DE AD"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_TRUE((*r)[0].is_null());
}

TEST(RowRecord, LenPrefixedStrAdvancesTheCursor) {
    const Bytes bytes = hex("02 00 00 00 68 69 01 00 00 00");
    ByteCursor cur{bytes, 0};
    auto s = read_len_prefixed_str(cur);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "hi");
    // The cursor has passed four length bytes and two of text. The next length promises one byte
    // where none is left.
    EXPECT_EQ(cur.pos, 6u);
    auto cut = read_len_prefixed_str(cur);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), Error::storage("unexpected end of file"));
    EXPECT_EQ(cur.pos, 6u);  // a failed read leaves the cursor where it was
}

TEST(RowRecord, CountLimit) {
    // 65535 is the largest count two bytes can hold, written as FF FF.
    Row row(65535, Value::boolean(true));
    Bytes out;
    ASSERT_TRUE(encode_row(row, out));
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFF);
    auto back = decode_row(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 65535u);

    // One more value must be refused, not wrapped to a count of 0.
    row.push_back(Value::null());
    // The byte already in the buffer shows that a refused row adds nothing, not even its count.
    Bytes refused = {0x01};
    auto r = encode_row(row, refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::storage("row has 65536 values, more than 65535"));
    EXPECT_EQ(refused, Bytes{0x01});
}

}  // namespace
}  // namespace quorlix
