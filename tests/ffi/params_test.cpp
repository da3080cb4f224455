#include "ffi/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlix {
namespace {

std::string rendered(const char* text) {
    auto r = parse_json_params(text);
    if (!r) return "failure: " + r.error();
    return debug_list(*r);
}

TEST(JsonParams, ScalarsMapToValuesAtTheIntegerBoundaries) {
    struct Case {
        const char* text;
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
        {"[1.0, 1e2, false]", {Value::real(1.0), Value::real(100.0), Value::boolean(false)}},
        {"[\"a\\u00e9\\n\"]", {Value::text("a\xc3\xa9\n")}},
        {" \t[ 1 ] \n", {Value::integer(1)}},
    };
    for (const auto& c : cases) {
        auto r = parse_json_params(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(debug_list(*r), debug_list(c.want)) << c.text;
    }
}

TEST(JsonParams, NothingToReadMeansNoParameters) {
    for (const char* text : {static_cast<const char*>(nullptr), "", "   ", " \xe3\x80\x80 \xc2\xa0\xe2\x80\xa8", "[]",
                             "\xff\xfe[1]", "[\"\xc3\x28\"]"}) {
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
    for (const char* text : {"[1,", "[1] x", "  [1,\n2,,]", "[tru]"}) {
        const std::string got = rendered(text);
        EXPECT_EQ(got.rfind("failure: params must be a JSON array: ", 0), 0u) << got;
        EXPECT_EQ(got.find("json.exception"), std::string::npos) << got;
        EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
    EXPECT_EQ(rendered("[1,").substr(rendered("[1,").size() - 19), " at line 1 column 4");
    // Positions count in the trimmed text, lines from 1.
    const std::string multi = rendered("  [1,\n2,,]");
    EXPECT_EQ(multi.substr(multi.size() - 19), " at line 2 column 3") << multi;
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
