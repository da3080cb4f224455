#include "ffi/params.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorlix {
namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string rendered(const std::string& text) {
    auto r = parse_json_params(text.c_str());
    if (!r) return "failure: " + r.error();
    return debug_list(*r);
}

TEST(JsonParams, ScalarsMapToValuesAtTheIntegerBoundaries) {
    struct Case {
        std::string text;
        std::vector<Value> want;
    };
    const std::vector<Case> cases = {
        {"[1,-2,2.5,\"x\",true,null]",
         {Value::integer(1), Value::integer(-2), Value::real(2.5), Value::text("x"), Value::boolean(true), Value::null()}},
        {"[9223372036854775807]", {Value::integer(INT64_MAX)}},
        {"[-9223372036854775808]", {Value::integer(INT64_MIN)}},
        {"[9223372036854775808]", {Value::real(9223372036854775808.0)}},
        {"[18446744073709551615]", {Value::real(18446744073709551615.0)}},
        {"[18446744073709551616]", {Value::real(18446744073709551616.0)}},
        {"[-9223372036854775809]", {Value::real(-9223372036854775809.0)}},
        // Beyond the range of a double: infinite, as an SQL literal would be, and the read goes on.
        {"[1e400]", {Value::real(kInf)}},
        {"[-1e400]", {Value::real(-kInf)}},
        {"[1e400,-1" + std::string(400, '0') + ", 2 ,1E+99999999999999999999999,\n1e-400]",
         {Value::real(kInf), Value::real(-kInf), Value::integer(2), Value::real(kInf), Value::real(0.0)}},
        {"[1.0, 1e2, false]", {Value::real(1.0), Value::real(100.0), Value::boolean(false)}},
        {"[\"a\\u00e9\\n\"]", {Value::text("a\xc3\xa9\n")}},
        {" \t[ 1 ] \n", {Value::integer(1)}},
    };
    for (const auto& c : cases) {
        auto r = parse_json_params(c.text.c_str());
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(debug_list(*r), debug_list(c.want)) << c.text;
    }
}

TEST(JsonParams, NothingToReadMeansNoParameters) {
    for (const char* text : {static_cast<const char*>(nullptr), "", "   ", " \xe3\x80\x80 \xc2\xa0\xe2\x80\xa8", "[]"}) {
        auto r = parse_json_params(text);
        ASSERT_TRUE(r) << (text ? text : "NULL") << ": " << r.error();
        EXPECT_TRUE(r->empty()) << (text ? text : "NULL");
    }
}

TEST(JsonParams, FailureTextsNameTheReasonAndWhere) {
    EXPECT_EQ(rendered("[[1]]"), "failure: unsupported param (only scalars): [1]");
    EXPECT_EQ(rendered("[1, {\"a\": [true]}]"), "failure: unsupported param (only scalars): {\"a\":[true]}");
    EXPECT_EQ(rendered("{\"a\":1}"), "failure: params must be a JSON array");
    EXPECT_EQ(rendered("5"), "failure: params must be a JSON array");
    EXPECT_EQ(rendered("1e400"), "failure: params must be a JSON array");
}

// The reader's own reason without the library's tag, and the place counted in the trimmed
// text, also behind a number the read had to go on after.
TEST(JsonParams, ReaderFailuresEndWithTheirLineAndColumn) {
    struct Case {
        std::string text;
        int line;
        int column;
    };
    const std::vector<Case> cases = {
        {"[1,", 1, 4},
        {"  [1,\n2,,]", 2, 3},
        {"[1] x", 1, 5},
        {"[tru]", 1, 5},
        {"[1e400] x", 1, 9},
        {"[1e400e]", 1, 7},
        {"[1e400", 1, 7},
        // Bytes that are not UTF-8, inside a text or outside, are the reader's to report.
        {"[\"\xc3\x28\", 1]", 1, 4},
        {"[1,\n\"ok\", \xff]", 2, 7},
        {"\xff\xfe[1]", 1, 1},
        // What the reader read is long, or holds what looks like the rest of its message
        // (found by fuzzing): it is not quoted.
        {"[1" + std::string(1000, ' ') + "x]", 1, 1003},
        {"[1, \"'; expected ']' \x01\"]", 1, 22},
    };
    for (const Case& c : cases) {
        auto r = parse_json_params(c.text.c_str());
        ASSERT_FALSE(r) << c.text;
        const std::string& got = r.error();
        EXPECT_TRUE(got.starts_with("params must be a JSON array: ")) << got;
        EXPECT_TRUE(got.ends_with(" at line " + std::to_string(c.line) + " column " + std::to_string(c.column))) << got;
        EXPECT_EQ(got.find("json.exception"), std::string::npos) << got;
        EXPECT_EQ(got.find("parse error"), std::string::npos) << got;
        EXPECT_EQ(got.find("last read"), std::string::npos) << got;
        EXPECT_LT(got.size(), 160u) << got;
        EXPECT_FALSE(utf8_error(got)) << got;
    }
}

// A refused element is shown as compact JSON cut after 64 bytes, and the read stops there:
// neither its depth nor its length is followed further (an element nested 100,000 deep was
// once dumped recursively into its message and overflowed the stack).
TEST(JsonParams, RefusedElementIsShownByABoundedPrefix) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string deep = "[" + std::string(100000, '[') + std::string(100000, ']') + "]";
    const std::string wide = "[1, [" + std::string(200000, '7') + "]]";
    const std::string accents = "[[\"" + repeat("\xC3\xA9", 100) + "\"]]";  // cut inside a character
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {deep, "unsupported param (only scalars): " + std::string(64, '[') + ellipsis},
        {"[" + std::string(64, '[') + std::string(64, ']') + "]",
         "unsupported param (only scalars): " + std::string(64, '[') + ellipsis},
        {"[" + std::string(32, '[') + std::string(32, ']') + "]",
         "unsupported param (only scalars): " + std::string(32, '[') + std::string(32, ']')},
        {wide, "unsupported param (only scalars): [" + std::string(63, '7') + ellipsis},
        {accents, "unsupported param (only scalars): [\"" + repeat("\xC3\xA9", 31) + ellipsis},
        {"[{\"k\" : [1.50, -2, null, false, \"x\\ty\"], \"\\u0000\": {}}]",
         "unsupported param (only scalars): {\"k\":[1.50,-2,null,false,\"x\\ty\"],\"\\u0000\":{}}"},
        {"[[1e400, 2]]", "unsupported param (only scalars): [1e400" + ellipsis},
        // The first refused element ends the read: what follows it is not looked at.
        {"[[1], {\"a\"", "unsupported param (only scalars): [1]"},
    };
    for (const Case& c : cases) {
        auto r = parse_json_params(c.text.c_str());
        ASSERT_FALSE(r) << c.text.substr(0, 80);
        EXPECT_EQ(r.error(), c.want);
    }
}

// Cells are C strings: a text holding U+0000 would come back cut at it.
TEST(JsonParams, TextHoldingNulIsRefused) {
    EXPECT_EQ(rendered("[1, \"a\\u0000b\"]"), "failure: unsupported param (text holding U+0000): \"a\\u0000b\"");
    EXPECT_EQ(rendered("[\"\\u0000" + std::string(100, 'x') + "\"]"),
              "failure: unsupported param (text holding U+0000): \"\\u0000" + std::string(57, 'x') + "\xE2\x80\xA6");
    EXPECT_EQ(rendered("[\"a\\u0001\"]"), "[Text(\"a\\u{1}\")]");
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

// The reader quotes the byte it stopped at; a multi-byte character cut there must not make the
// failure text itself invalid UTF-8 (found by fuzzing).
TEST(JsonParams, FailureTextIsValidUtf8WhenTheReaderStopsInsideACharacter) {
    for (const char* text : {"\xcf\x9e", "[\"a\", \xe2\x80\x94]", "\xf0\x9f\x98\x80 1"}) {
        auto r = parse_json_params(text);
        ASSERT_FALSE(r) << text;
        EXPECT_FALSE(utf8_error(r.error())) << r.error();
    }
}

}  // namespace
}  // namespace quorlix
