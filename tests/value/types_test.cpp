/*
 * Pins down the behaviour of Value and the types around it: exact texts, JSON in both directions,
 * the two comparison orders, storage, date checks, column defaults and UTF-8 errors. Most tests
 * walk a local table of cases and compare whole strings, so a changed character in an output fails
 * a row. The order tests turn a comparison into a character and hold it against a matrix or a
 * named expectation. The storage tests describe the wanted content in a Held, build a Value from
 * it and read it back through the accessors, and one of them also checks order and hash against a
 * plain model. The time zone test changes the process-wide TZ variable, which its fixture puts
 * back.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "value/types.h"
#include "support/values.h"

namespace quorlix {
namespace {

using namespace testing;

// Same kind and equal under cmp: stricter than operator== (which equates Text and Uuid).
void expect_same(const Value& got, const Value& want) {
    // The kind needs its own check because cmp ties a Text and a Uuid that hold the same bytes.
    EXPECT_EQ(got.kind(), want.kind()) << got.debug() << " vs " << want.debug();
    // Going through cmp lets NaN match itself and keeps 0.0 and -0.0 apart, which == on doubles
    // would do the other way round.
    EXPECT_TRUE(got.cmp(want) == 0) << got.debug() << " vs " << want.debug();
}

// Maps an ordering to the one character used in the matrices and case tables below; equivalence,
// not only identity, gives '='.
char sign(std::weak_ordering o) { return o < 0 ? '<' : o > 0 ? '>' : '='; }

// The prefix is added by display() according to the kind. The stored message stays bare, which is
// why the JSON tests below compare error().message without any prefix.
TEST(ErrorDisplay, PrefixesEachKind) {
    EXPECT_EQ(Error::storage("x").display(), "Storage error: x");
    EXPECT_EQ(Error::parse("p").display(), "Parse error: p");
    EXPECT_EQ(Error::execution("e").display(), "Execution error: e");
    EXPECT_EQ(Error::type("t").display(), "Type error: t");
}

// ---------------------------------------------------------------------------
// Display and debug texts

TEST(FloatText, DisplayAndDebug) {
    struct Case {
        double x;
        // A null pointer leaves the display text of that row unchecked; only the debug text is
        // compared then.
        const char* display;
        const char* debug;
    };
    // The rows straddle the points where the debug text changes notation: 9999999999999998.0 is
    // still written out while 1e16 takes an exponent, and 0.0001 is written out while 9e-5 takes
    // one. The display text never does, and it drops the ".0" that the debug text keeps for whole
    // numbers.
    const Case cases[] = {
        {1.0, "1", "Float(1.0)"},
        {0.5, "0.5", "Float(0.5)"},
        {-1.5, "-1.5", "Float(-1.5)"},
        {1e20, "100000000000000000000", "Float(1e20)"},
        {1.5e20, "150000000000000000000", "Float(1.5e20)"},
        {1e16, "10000000000000000", "Float(1e16)"},
        {9999999999999998.0, "9999999999999998", "Float(9999999999999998.0)"},
        {1e-7, "0.0000001", "Float(1e-7)"},
        {1e-4, "0.0001", "Float(0.0001)"},
        {9e-5, "0.00009", "Float(9e-5)"},
        {2.5e-5, "0.000025", "Float(2.5e-5)"},
        {-2.5e-5, "-0.000025", "Float(-2.5e-5)"},
        {0.0, "0", "Float(0.0)"},
        {-0.0, "-0", "Float(-0.0)"},
        {0.1 + 0.2, "0.30000000000000004", "Float(0.30000000000000004)"},
        {123456.789, "123456.789", "Float(123456.789)"},
        {-1e300, nullptr, "Float(-1e300)"},
        {kNaN, "NaN", "Float(NaN)"},
        {kInf, "inf", "Float(inf)"},
        {-kInf, "-inf", "Float(-inf)"},
    };
    for (const Case& c : cases) {
        // The -1e300 row comes without a display text, since written out in full it would run to
        // 301 digits.
        if (c.display) {
            EXPECT_EQ(F(c.x).display(), c.display) << c.debug;
        }
        EXPECT_EQ(F(c.x).debug(), c.debug);
    }
    // The smallest subnormal: never exponent notation in the display text.
    EXPECT_EQ(F(5e-324).display(), "0." + std::string(323, '0') + "5");
    EXPECT_EQ(F(5e-324).debug(), "Float(5e-324)");
    // The largest double is about 1.7976931348623157e308, a number of 309 digits: the 17 shortest
    // significant ones followed by 292 zeros.
    EXPECT_EQ(F(std::numeric_limits<double>::max()).display(), "17976931348623157" + std::string(292, '0'));
}

// Reinterprets pseudo-random 64-bit patterns as doubles, so that subnormals, huge values and both
// signs turn up, and checks that parsing either text gives back the identical bits.
TEST(FloatText, TextsReadBackAsTheSameFloat) {
    // A fixed start value makes each run test the same numbers, so a failure can be reproduced.
    std::uint64_t state = 0x12345678;
    for (int i = 0; i < 20000; ++i) {
        // A linear congruential step. The multiplication is meant to wrap modulo 2^64, which is
        // well defined for unsigned integers.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double x = std::bit_cast<double>(state);
        // Infinities and NaNs, about one pattern in 2048, are skipped: their texts have neither a
        // point nor an exponent, and "NaN" could not bring back a payload.
        if (!std::isfinite(x)) continue;
        const std::string s = F(x).display();
        ASSERT_EQ(s.find('e'), std::string::npos) << s;
        double back = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), back);
        ASSERT_EQ(r.ec, std::errc()) << s;
        // Bits are compared instead of values because == would accept 0.0 for -0.0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << s;

        // The debug text reads back too, and carries a point or an exponent.
        const std::string d = F(x).debug();
        // "Float(" takes 6 characters and the closing parenthesis one more, hence the 7. For
        // "Float(1.0)", 10 characters long, the view covers the 3 characters "1.0". It points into
        // d, which must stay alive while it is used.
        const std::string_view inner(d.data() + 6, d.size() - 7);  // inside "Float(...)"
        ASSERT_NE(inner.find_first_of(".e"), std::string_view::npos) << d;
        // Debug texts write 1e20 without a plus sign, whereas the JSON writer gives 1e+20 for the
        // same value; the two formats must not be mixed up.
        ASSERT_EQ(inner.find("e+"), std::string_view::npos) << d;
        r = std::from_chars(inner.data(), inner.data() + inner.size(), back);
        // Checking the end pointer matters because from_chars stops quietly at the first character
        // it cannot use and still reports success for the part before it.
        ASSERT_TRUE(r.ec == std::errc() && r.ptr == inner.data() + inner.size()) << d;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << d;
    }
}

TEST(ValueText, DisplayAndDebugOfEachKind) {
    struct Case {
        Value v;
        const char* display;
        const char* debug;
    };
    // Display gives a text raw, quotes and newline included, while debug wraps it in its kind and
    // escapes it. Display alone therefore cannot tell Text from Uuid or Date. Null has no payload,
    // so its debug text is the bare word without parentheses.
    const Case cases[] = {
        {I(5), "5", "Int(5)"},
        {I(-3), "-3", "Int(-3)"},
        {I(kMin), "-9223372036854775808", "Int(-9223372036854775808)"},
        {Value::boolean(false), "false", "Bool(false)"},
        {Value::boolean(true), "true", "Bool(true)"},
        {Value::null(), "NULL", "Null"},
        {T("a"), "a", "Text(\"a\")"},
        {T("say \"hi\"\n"), "say \"hi\"\n", "Text(\"say \\\"hi\\\"\\n\")"},
        {Value::uuid("0f1e"), "0f1e", "Uuid(\"0f1e\")"},
        {Value::date("2024-01-15"), "2024-01-15", "Date(\"2024-01-15\")"},
        {Value::datetime("2024-01-15 10:30:00:123"), "2024-01-15 10:30:00:123",
         "DateTime(\"2024-01-15 10:30:00:123\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.v.display(), c.display);
        EXPECT_EQ(c.v.debug(), c.debug);
    }
}

TEST(ValueText, DebugEscapes) {
    struct Case {
        std::string text;
        const char* debug;
    };
    const Case cases[] = {
        {std::string("a\"b\\c\t\n\0\x1b\x7f\xc3\xa9", 12), R"(Text("a\"b\\c\t\n\0\u{1b}\u{7f}é"))"},
        {"\r", R"(Text("\r"))"},
        {"'", R"(Text("'"))"},
        {"\xc2\x85", R"(Text("\u{85}"))"},                // C1 control
        {"a\xe2\x80\x8b" "b", R"(Text("a\u{200b}b"))"},  // zero-width space
        {"\xe6\x97\xa5\xf0\x9f\x98\x80", "Text(\"日😀\")"},
        {"\xff", R"(Text("\x{ff}"))"},  // not UTF-8 at all
    };
    for (const Case& c : cases) EXPECT_EQ(T(c.text).debug(), c.debug);
}

TEST(ValueText, DebugList) {
    EXPECT_EQ(debug_list({I(1), Value::null()}), "[Int(1), Null]");
    EXPECT_EQ(debug_list({I(5), T("a")}), "[Int(5), Text(\"a\")]");
    EXPECT_EQ(debug_list({}), "[]");
}

TEST(DataTypeText, DisplayAndDebug) {
    using K = DataType::Kind;
    struct Case {
        DataType t;
        const char* display;
        const char* debug;
    };
    // Str is the one type here that carries a length, and both texts must show it. The rows
    // include 0 and 65535, the two ends of an unsigned 16-bit range.
    const Case cases[] = {
        {DataType::of(K::Int), "INT", "Int"},
        {DataType::of(K::Text), "TEXT", "Text"},
        {DataType::of(K::Float), "FLOAT", "Float"},
        {DataType::of(K::Bool), "BOOL", "Bool"},
        {DataType::of(K::Pk), "PK", "Pk"},
        {DataType::of(K::Date), "DATE", "Date"},
        {DataType::of(K::DateTime), "DATETIME", "DateTime"},
        {DataType::str(0), "STRING(0)", "Str(0)"},
        {DataType::str(20), "STRING(20)", "Str(20)"},
        {DataType::str(255), "STRING(255)", "Str(255)"},
        {DataType::str(65535), "STRING(65535)", "Str(65535)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.t.display(), c.display);
        EXPECT_EQ(c.t.debug(), c.debug);
    }
}

// ---------------------------------------------------------------------------
// JSON

TEST(ValueJson, WriteIsCompactAndExact) {
    struct Case {
        Value v;
        const char* json;
    };
    const Case cases[] = {
        {Value::null(), R"("Null")"},
        {I(5), R"({"Int":5})"},
        {I(kMin), R"({"Int":-9223372036854775808})"},
        {T(""), R"({"Text":""})"},
        {T(std::string("a\"b\\c/\n\x01\x7f\xc3\xa9", 11)), "{\"Text\":\"a\\\"b\\\\c/\\n\\u0001\x7f\xc3\xa9\"}"},
        {F(1.0), R"({"Float":1.0})"},
        {F(0.5), R"({"Float":0.5})"},
        {F(-0.0), R"({"Float":-0.0})"},
        {F(0.1 + 0.2), R"({"Float":0.30000000000000004})"},
        {F(1e20), R"({"Float":1e+20})"},
        {F(kNaN), R"({"Float":"NaN"})"},
        {F(kInf), R"({"Float":"inf"})"},
        {F(-kInf), R"({"Float":"-inf"})"},
        {Value::boolean(true), R"({"Bool":true})"},
        {Value::uuid("u-1"), R"({"Uuid":"u-1"})"},
        {Value::date("2024-01-15"), R"({"Date":"2024-01-15"})"},
        {Value::datetime("2024-01-15 10:30:00:000"), R"({"DateTime":"2024-01-15 10:30:00:000"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.v.to_json_text(), c.json);
        // The node form dumps to the very same bytes.
        EXPECT_EQ(dump_json(c.v.to_json()), c.json);
    }
}

TEST(ValueJson, ReadAccepts) {
    struct Case {
        const char* json;
        Value want;
    };
    // Reading is more lenient than writing in a few places: Null is also taken as an object
    // member, a Float may be given as an integer, whitespace is allowed around tokens, and -0 is a
    // valid Int. Each accepted spelling must still produce the kind named by its member, so
    // {"Float":3} is a Float and not an Int.
    const Case cases[] = {
        {R"("Null")", Value::null()},
        {R"({"Null":null})", Value::null()},
        {R"({"Float":3})", F(3.0)},
        {R"({"Float":-2.5e-5})", F(-2.5e-5)},
        {R"({"Float":"inf"})", F(kInf)},
        {R"({"Float":"-inf"})", F(-kInf)},
        {R"({ "Int" : -9223372036854775808 })", I(kMin)},
        {R"({"Int":9223372036854775807})", I(kMax)},
        {" \n{\"Int\":-0}\t", I(0)},
        {R"({"Bool":false})", Value::boolean(false)},
        {R"({"Text":"a\u0000b\/"})", T(std::string("a\0b/", 4))},
        {R"({"Uuid":"x"})", Value::uuid("x")},
        {R"({"Date":"2024-01-01"})", Value::date("2024-01-01")},
        {R"({"DateTime":""})", Value::datetime("")},
    };
    for (const Case& c : cases) {
        auto v = Value::parse_json(c.json);
        // The streamed error() is evaluated only when the assertion fails, which is exactly when
        // there is an error to read.
        ASSERT_TRUE(v) << c.json << ": " << v.error().message;
        expect_same(*v, c.want);
    }
    // Both the string and a JSON null read as a NaN. Testing with isnan leaves its sign and
    // payload open.
    for (const char* nan : {R"({"Float":"NaN"})", R"({"Float":null})"}) {
        auto v = Value::parse_json(nan);
        ASSERT_TRUE(v) << nan;
        EXPECT_EQ(v->kind(), Value::Kind::Float);
        EXPECT_TRUE(std::isnan(v->as_float()));
    }
}

TEST(ValueJson, ReadRefuses) {
    // The rows fall into groups: Int given as a fraction, an exponent, a string or a number one
    // past either end of the 64-bit range; member names that are unknown or differ in case;
    // objects without exactly one member, repeated names included; content after the value;
    // spellings of special floats other than the written ones; payloads of the wrong type; and
    // input that is empty or not UTF-8.
    const char* cases[] = {
        R"({"Int":3.0})",
        R"({"Int":1e2})",
        R"({"Int":9223372036854775808})",
        R"({"Int":-9223372036854775809})",
        R"({"Int":"5"})",
        R"({"int":3})",
        R"({"INT":3})",
        R"({"Int":1,"Text":"a"})",
        R"({"Int":1,"Int":2})",
        R"({"Null":null,"Null":null})",
        R"({})",
        R"("Text")",
        R"("null")",
        R"({"Int":5}x)",
        R"({"Int":5} {"Int":5})",
        R"({"Float":"nan"})",
        R"({"Float":"Infinity"})",
        R"({"Float":1e400})",
        R"({"Float":true})",
        R"({"Bool":1})",
        R"({"Null":0})",
        R"({"Null":"Null"})",
        R"({"Text":5})",
        R"({"Text":null})",
        R"({"Unknown":1})",
        R"([{"Int":5}])",
        R"(5)",
        R"(null)",
        "",
        "{\"Text\":\"\xff\"}",
    };
    for (const char* c : cases) {
        auto v = Value::parse_json(c);
        // A value is present only when the assertion fails, and only then is the streamed
        // v->debug() evaluated.
        ASSERT_FALSE(v) << c << " read as " << v->debug();
        // Malformed JSON and well-formed JSON of the wrong shape are both reported as Storage
        // errors, so a caller sees one kind for any unreadable value.
        EXPECT_EQ(v.error().kind, Error::Kind::Storage) << c;
        EXPECT_FALSE(v.error().message.empty()) << c;
    }
}

TEST(ValueJson, RoundTripsEveryKind) {
    // The list holds the extremes of each number kind and a text of 7 bytes with a zero, a control
    // character, a quote, a backslash and a three-byte character, so that the escapes must survive
    // both directions.
    const Value values[] = {
        Value::null(), I(0), I(kMin), I(kMax), F(0.0), F(-0.0), F(1e-300), F(5e-324), F(-1.7976931348623157e308),
        F(kInf), F(-kInf), Value::boolean(true), T(""), T(std::string("\0\x1f\"\\\xe2\x82\xac", 7)),
        Value::uuid("6f1c0f4e-1b7a-4b9e-9f1a-0a2b3c4d5e6f"), Value::date("2024-02-29"),
        Value::datetime("2024-02-29 23:59:60:999"),
    };
    for (const Value& v : values) {
        auto back = Value::parse_json(v.to_json_text());
        ASSERT_TRUE(back) << v.debug() << ": " << back.error().message;
        expect_same(*back, v);
        if (v.kind() == Value::Kind::Float) {
            // Repeats the sign check without relying on cmp, so a lost minus on zero shows up even
            // if the order were changed to treat both zeros alike.
            EXPECT_EQ(std::signbit(back->as_float()), std::signbit(v.as_float()));
        }
    }
}

TEST(StrictJson, DuplicateMembersPerObject) {
    struct Case {
        const char* json;
        bool ok;
    };
    // Names must be unique within one object only. Siblings and nested objects may reuse them, but
    // closing a nested object must not forget the outer names: in {"a":{"x":1},"a":2} the second
    // "a" is still a duplicate. The empty name counts like any other.
    const Case cases[] = {
        {R"({"a":{"b":1,"b":2}})", false},
        {R"({"a":{"x":1},"a":2})", false},
        {R"([{"a":1,"a":1}])", false},
        {R"({"a":{"b":1},"c":{"b":2}})", true},  // same name in sibling objects
        {R"([{"a":1},{"a":2}])", true},
        {R"({"a":1,"b":{"a":2}})", true},
        {R"({"a":[{"a":1}],"b":{"a":{"a":3}}})", true},
        {R"({"":1,"":2})", false},
    };
    for (const Case& c : cases) {
        auto node = parse_json_strict(c.json);
        EXPECT_EQ(node.has_value(), c.ok) << c.json;
        if (!node) {
            EXPECT_EQ(node.error().kind, Error::Kind::Storage);
            // Only the core of the wording is fixed here; the rest of the message may vary.
            EXPECT_NE(node.error().message.find("duplicate member"), std::string::npos) << node.error().message;
        }
    }
}

// Nesting of 100 levels must pass and 100000 must fail with an ordinary error. Work that recurses
// once per level would risk running out of stack on the second input if the depth had no bound.
// The exact edge at 512 is not tested.
TEST(StrictJson, NestingIsBounded) {
    const std::string shallow = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(parse_json_strict(shallow));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto node = parse_json_strict(deep);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().kind, Error::Kind::Storage);
    EXPECT_EQ(node.error().message, "JSON nested deeper than 512 levels");
}

// The reader's reason without the library's internal tag or the bytes it quotes (as long as
// the input at worst), and the place where it stopped.
TEST(StrictJson, ReaderFailuresNameTheirPlaceWithoutTheLibraryTag) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"[1,", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
                "column 4"},
        {"{} " + std::string(100000, ' ') + "x",
         "syntax error while parsing value - invalid literal; expected end of input at line 1 column 100004"},
        {"{\"a\":\n 1e400}", "number overflow at line 2 column 6"},
        {"[\"\xff\"]", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 3"},
        {"{\"a\" 1}", "syntax error while parsing object separator - unexpected number literal; expected ':' at line 1 "
                      "column 6"},
    };
    for (const Case& c : cases) {
        auto node = parse_json_strict(c.text);
        ASSERT_FALSE(node) << c.text;
        EXPECT_EQ(node.error().kind, Error::Kind::Storage);
        // The whole message is compared, and most of its wording is nlohmann's own, so a library
        // version that phrases its reasons differently changes these expectations.
        EXPECT_EQ(node.error().message, c.want);
    }
}

TEST(StrictJson, DumpIsCompactRawUtf8) {
    auto node = parse_json_strict(R"({ "b" : [1, 2.0, "é/\u00e9\u0007"], "a" : null })");
    ASSERT_TRUE(node);
    EXPECT_EQ(dump_json(*node), "{\"a\":null,\"b\":[1,2.0,\"\xc3\xa9/\xc3\xa9\\u0007\"]}");
}

// ---------------------------------------------------------------------------
// Orders

// Representatives, one per kind, in the order Null, Bool, Int, Float, Text, Uuid, Date, DateTime;
// the texts are chosen so that byte order and rank order disagree where they can.
std::vector<Value> representatives() {
    // The order of this list gives the row and column numbers of both matrices below, so a change
    // here means changing those too.
    return {Value::null(), Value::boolean(false), I(1), F(0.5), T("m"), Value::uuid("a"), Value::date("d"),
            Value::datetime("t")};
}

TEST(ValueCmp, EveryPairOfKinds) {
    // Row i, column j holds the sign of value i compared with value j. Both halves are spelled
    // out, so a comparison that answers '<' in one direction and not '>' in the other fails as
    // well.
    const char* want[] = {
        "=<<<<<<<",  // Null
        ">=<<<<<<",  // Bool
        ">>=<<<<<",  // Int 1 below Float 0.5: by rank
        ">>>=<<<<",  // Float
        ">>>>=><<",  // Text "m" vs Uuid "a": by bytes
        ">>>><=<<",  // Uuid
        ">>>>>>=<",  // Date "d" above Text "m": by rank
        ">>>>>>>=",  // DateTime
    };
    auto reps = representatives();
    for (std::size_t i = 0; i < reps.size(); ++i)
        for (std::size_t j = 0; j < reps.size(); ++j)
            EXPECT_EQ(sign(reps[i].cmp(reps[j])), want[i][j]) << reps[i].debug() << " vs " << reps[j].debug();
}

TEST(SqlCompare, EveryPairOfKinds) {
    // Read like the matrix above, but for SQL comparison. Text meets each text kind by bytes,
    // while Uuid against Date goes by kind, so mixed text kinds form no single chain: Uuid "z" is
    // below Date "d", which is below Text "m", which is below Uuid "z". Sorting or keying mixed
    // values therefore needs cmp instead.
    const char* want[] = {
        "=<<<<<<<",  // Null
        ">=<<<<<<",  // Bool
        ">>=><<<<",  // Int 1 above Float 0.5: by number
        ">><=<<<<",  // Float
        ">>>>=>><",  // Text "m": by bytes with every text kind
        ">>>><=<<",  // Uuid "a": below Date and DateTime whatever the bytes
        ">>>><>=<",  // Date "d"
        ">>>>>>>=",  // DateTime "t"
    };
    auto reps = representatives();
    for (std::size_t i = 0; i < reps.size(); ++i)
        for (std::size_t j = 0; j < reps.size(); ++j)
            EXPECT_EQ(sign(sql_compare(reps[i], reps[j])), want[i][j])
                << reps[i].debug() << " vs " << reps[j].debug();
}

TEST(ValueCmp, NamedCases) {
    struct Case {
        Value a, b;
        char want;
    };
    // Across kinds the content does not matter, apart from Text against Uuid: true is below the
    // smallest Int, and "zzz" is below any Date. Bytes count as unsigned, so c3 (195) is above 'z'
    // (122); as a signed char it would be -61 and sort below. NaN equals itself, which sorted and
    // hashed containers depend on.
    const Case cases[] = {
        {Value::null(), I(0), '<'},
        {Value::boolean(true), I(kMin), '<'},
        {I(5), F(1.0), '<'},
        {F(kNaN), T(""), '<'},
        {T("zzz"), Value::date("0000-01-01"), '<'},
        {T("x"), Value::uuid("x"), '='},
        {T("b"), Value::uuid("abc"), '>'},
        {F(-0.0), F(0.0), '<'},
        {F(kNaN), F(kNaN), '='},
        {F(-kNaN), F(-kInf), '<'},
        {F(kInf), F(kNaN), '<'},
        {T("ab"), T("abc"), '<'},
        {T("\xc3\xa9"), T("z"), '>'},  // unsigned bytes
        {Value::date("2024"), Value::datetime("2000"), '<'},
        {I(kMin), I(kMax), '<'},
        {Value::boolean(false), Value::boolean(true), '<'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(c.a.cmp(c.b)), c.want) << c.a.debug() << " vs " << c.b.debug();
        // Swapping the operands must give the opposite sign, so each row tests two calls.
        const char mirrored = c.want == '<' ? '>' : c.want == '>' ? '<' : '=';
        EXPECT_EQ(sign(c.b.cmp(c.a)), mirrored) << c.b.debug() << " vs " << c.a.debug();
    }
}

TEST(ValueCmp, FloatTotalOrder) {
    // The position in the list is the expected rank: for i below j the answer must be '<', which
    // covers all 144 ordered pairs of the 12 values. The order puts NaN at the outer ends
    // according to its sign and -0.0 just below 0.0, whereas the built-in comparison would leave
    // NaN unordered and call the zeros equal.
    const double ascending[] = {-kNaN, -kInf, -1e300, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, 1e300, kInf, kNaN};
    for (std::size_t i = 0; i < std::size(ascending); ++i)
        for (std::size_t j = 0; j < std::size(ascending); ++j)
            EXPECT_EQ(sign(F(ascending[i]).cmp(F(ascending[j]))), i < j ? '<' : i > j ? '>' : '=')
                << ascending[i] << " vs " << ascending[j];
}

TEST(SqlCompare, NamedCases) {
    struct Case {
        Value a, b;
        char want;
    };
    // An Int meets a Float as a double. 2^53 + 1 lies halfway between two doubles and rounds to
    // the even one, 9007199254740992, so that row is a tie. The Int 0 becomes +0.0 and is thus
    // above -0.0. NaN keeps its place at the ends: above the largest Int, or below the smallest
    // when its sign is set.
    const Case cases[] = {
        {I(2), F(2.0), '='},
        {I(2), F(1.5), '>'},
        {I((1LL << 53) + 1), F(9007199254740992.0), '='},
        {I(0), F(-0.0), '>'},
        {I(kMax), F(kNaN), '<'},
        {I(kMin), F(-kNaN), '>'},
        {Value::uuid("0000"), Value::date("9999-12-31"), '<'},
        {Value::uuid("zzzz"), Value::datetime("0000"), '<'},
        {T("2024-01-01"), Value::date("2024-01-01"), '='},
        {T("zzzz"), Value::uuid("aaaa"), '>'},
        {Value::date("2024-01-01"), Value::datetime("2024-01-01 00:00:00:000"), '<'},
        {Value::null(), Value::null(), '='},
        {Value::null(), Value::boolean(false), '<'},
        {Value::boolean(true), I(kMin), '<'},
        {F(kInf), T(""), '<'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(sql_compare(c.a, c.b)), c.want) << c.a.debug() << " vs " << c.b.debug();
        const char mirrored = c.want == '<' ? '>' : c.want == '>' ? '<' : '=';
        EXPECT_EQ(sign(sql_compare(c.b, c.a)), mirrored) << c.b.debug() << " vs " << c.a.debug();
    }
}

TEST(ValueCmp, MapsAndHashesAgreeWithEquality) {
    std::map<Value, int, ValueLess> ordered;
    ordered[T("x")] = 1;
    // This finds the entry made for Text "x" and overwrites it, while Int 1 and Float 1.0 stay
    // separate keys, which leaves 3 entries.
    ordered[Value::uuid("x")] = 2;
    ordered[I(1)] = 3;
    ordered[F(1.0)] = 4;
    EXPECT_EQ(ordered.size(), 3u);

    std::unordered_set<Value, ValueHash, ValueEq> hashed;
    // Twelve inserts leave nine entries: one each for "x" as Text or Uuid, Int 1, Float 1.0, NaN,
    // 0.0, -0.0, the Date, the DateTime and Null.
    for (const Value& v : {T("x"), Value::uuid("x"), I(1), F(1.0), F(kNaN), F(kNaN), F(0.0), F(-0.0),
                           Value::date("x"), Value::datetime("x"), Value::null(), Value::null()})
        hashed.insert(v);
    // Text/Uuid "x" as one; NaN twice as one; 0.0 and -0.0 apart; Null once.
    EXPECT_EQ(hashed.size(), 9u);
    // Keys that compare equal must hash alike, otherwise an unordered set could keep both in
    // different buckets.
    EXPECT_EQ(T("x").hash(), Value::uuid("x").hash());

    using Key = std::vector<Value>;
    // The same functors also take whole lists as keys. The first two lists are equal because Text
    // "a" ties with Uuid "a"; the third differs by its Float, which leaves 2.
    std::unordered_set<Key, ValueHash, ValueEq> keys{{T("a"), I(1)}, {Value::uuid("a"), I(1)}, {T("a"), F(1.0)}};
    EXPECT_EQ(keys.size(), 2u);
}

TEST(ValueCmp, ListsCompareValueByValueThenByLength) {
    using L = std::vector<Value>;
    struct Case {
        L a, b;
        char want;
    };
    // The first differing value decides and length only breaks a tie: {2} is above {1, 5} although
    // it is shorter, while {1} is below {1, Null} even though Null is the lowest value.
    const Case cases[] = {
        {{I(1)}, {I(1), Value::null()}, '<'},
        {{I(2)}, {I(1), I(5)}, '>'},
        {{}, {}, '='},
        {{T("a"), I(1)}, {Value::uuid("a"), I(1)}, '='},
        {{I(1), F(1.0)}, {I(1), I(1)}, '>'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(cmp_values(c.a, c.b)), c.want) << debug_list(c.a) << " vs " << debug_list(c.b);
        // The functors must agree with cmp_values, or lists would be sorted by one rule and
        // compared by another.
        EXPECT_EQ(ValueLess{}(c.a, c.b), c.want == '<');
        EXPECT_EQ(ValueEq{}(c.a, c.b), c.want == '=');
    }
}

// ---------------------------------------------------------------------------
// Storage: short texts inside the value, long ones on the heap

// What a value should hold, kept apart from the value itself.
struct Held {
    Value::Kind kind;
    std::string text;  // text-carrying kinds
    // Holding numbers as raw bits allows an exact check of -0.0 and of NaN payloads, which a
    // comparison of doubles cannot give.
    std::uint64_t bits = 0;  // Int, Float (bit pattern) and Bool

    // Builds a fresh Value on each call, so tests can alter or move from the result without
    // disturbing the description.
    Value make() const {
        switch (kind) {
            case Value::Kind::Int: return Value::integer(std::bit_cast<std::int64_t>(bits));
            case Value::Kind::Float: return Value::real(std::bit_cast<double>(bits));
            case Value::Kind::Bool: return Value::boolean(bits != 0);
            case Value::Kind::Null: return Value::null();
            // The text-carrying kinds share this branch; with_text receives the kind along with
            // the bytes.
            default: return Value::with_text(kind, text);
        }
    }
};

void expect_holds(const Value& v, const Held& h, const std::string& where) {
    // A wrong kind ends the helper here, before an accessor for another kind is called. ASSERT
    // leaves only this function, so the calling test goes on.
    ASSERT_EQ(v.kind(), h.kind) << where;
    switch (h.kind) {
        case Value::Kind::Int: EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_int()), h.bits) << where; break;
        case Value::Kind::Float: EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_float()), h.bits) << where; break;
        case Value::Kind::Bool: EXPECT_EQ(v.as_bool(), h.bits != 0) << where; break;
        case Value::Kind::Null: break;
        // Copying into a std::string compares the full length, including any zero bytes.
        default: EXPECT_EQ(std::string(v.as_text()), h.text) << where; break;
    }
}

std::vector<Held> storage_samples() {
    const std::size_t limit = Value::kInlineText;
    // These 7 samples without text and the 12 texts below under 4 kinds each make 55 samples, and
    // the copy test goes through every pair of them.
    std::vector<Held> out = {
        {Value::Kind::Null, "", 0},
        {Value::Kind::Int, "", std::bit_cast<std::uint64_t>(kMin)},
        {Value::Kind::Int, "", 7},
        {Value::Kind::Float, "", std::bit_cast<std::uint64_t>(-0.0)},
        {Value::Kind::Float, "", 0x7ff8'0000'dead'beefULL},  // a NaN with a payload
        {Value::Kind::Bool, "", 1},
        {Value::Kind::Bool, "", 0},
    };
    // Lengths sit just below, at and just above the inline limit. Several texts start or end with
    // zero bytes or consist of them, because a length derived by looking for a terminator, or
    // trailing zeros taken for unused room, would cut them short.
    const std::string texts[] = {
        "",
        "a",
        std::string(limit - 1, 'b'),
        std::string(limit, 'c'),
        std::string(limit + 1, 'd'),
        std::string(1000, 'e'),
        std::string("\0", 1),
        std::string(limit, '\0'),
        std::string(limit - 1, 'f') + '\0',
        std::string(limit, 'g') + '\0',
        std::string("\0h\0", 3) + std::string(limit, 'h'),
        "2024-02-29 23:59:60:999",
    };
    // Every text under every text-carrying kind: the kind and an inline text's length share
    // the value's first byte, so one must never bleed into the other.
    const Value::Kind kinds[] = {Value::Kind::Text, Value::Kind::Uuid, Value::Kind::Date, Value::Kind::DateTime};
    for (const std::string& text : texts)
        for (const Value::Kind kind : kinds) out.push_back({kind, text, 0});
    return out;
}

std::string name_of(const Held& h) {
    // Shows the size in place of the text, since samples run to 1000 bytes and may contain zero
    // bytes.
    return fmt::format("{} of {} bytes / {:#x}", static_cast<int>(h.kind), h.text.size(), h.bits);
}

// Every sample is copied, moved, assigned to itself and assigned over every other sample.
// Replacing a heap text by an inline value, or the reverse, switches the representation in place,
// and this is where stale bytes or a shared buffer would show.
TEST(ValueStorage, CopiesMovesAndAssignmentsBetweenEveryShapeKeepTheBytes) {
    const auto samples = storage_samples();
    for (const Held& a : samples) {
        const std::string an = name_of(a);
        const Value v = a.make();
        expect_holds(v, a, an);

        Value copied(v);
        expect_holds(copied, a, an + " copied");
        expect_holds(v, a, an + " after being copied");

        Value moved(std::move(copied));
        expect_holds(moved, a, an + " moved");
        // A moved-from value keeps its kind and, for a text, is empty.
        ASSERT_EQ(copied.kind(), a.kind);
        // Reading a moved-from value is intended here: its state is part of the contract, and the
        // next line relies on it still being assignable.
        if (copied.has_text()) { EXPECT_TRUE(copied.as_text().empty()) << an; }
        copied = v;  // a moved-from value takes a new one
        expect_holds(copied, a, an + " reassigned after a move");

        Value self = a.make();
        // Assigning a value to itself must not release a heap text before copying from it; the
        // samples above the inline limit exercise that.
        self = *&self;
        expect_holds(self, a, an + " self-copied");
        // Keeping the content after a self-move is more than the standard library promises for its
        // own types, so a plain swap of the move assignment for another scheme has to preserve it.
        self = std::move(*&self);
        expect_holds(self, a, an + " self-moved");

        for (const Held& b : samples) {
            const std::string where = fmt::format("{} over {}", an, name_of(b));
            Value target = b.make();
            target = v;
            expect_holds(target, a, where + " by copy");
            // Checked after each assignment, since v serves as the source for all the remaining
            // targets.
            expect_holds(v, a, where + " (source of the copy)");

            Value other = b.make();
            Value source = a.make();
            other = std::move(source);
            expect_holds(other, a, where + " by move");

            // The copy is its own: changing it leaves the source alone.
            Value first = a.make();
            Value second = first;
            // Had the copy shared a heap buffer with first, replacing second could free or change
            // the text that first still uses.
            second = b.make();
            expect_holds(first, a, where + " (copy then overwritten)");
            expect_holds(second, b, where + " (overwritten copy)");
        }
    }
}

TEST(ValueStorage, TextsAcrossTheInlineLimitShowAsBefore) {
    struct Case {
        std::string text;
        const char* debug;
        const char* json;
    };
    const std::string limit(Value::kInlineText, 'x');
    // Rows with null expectations depend on the inline limit, so their debug and JSON texts are
    // not spelled out; display and both reading paths are still checked for them.
    const Case cases[] = {
        {"", R"(Text(""))", R"({"Text":""})"},
        {limit, nullptr, nullptr},
        {limit + "y", nullptr, nullptr},
        {std::string("a\0b", 3), R"(Text("a\0b"))", R"({"Text":"a\u0000b"})"},
        {limit + std::string("\0", 1), nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const Value v = T(c.text);
        EXPECT_EQ(v.display(), c.text);
        if (c.debug) { EXPECT_EQ(v.debug(), c.debug); }
        if (c.json) { EXPECT_EQ(v.to_json_text(), c.json); }
        auto back = Value::parse_json(v.to_json_text());
        ASSERT_TRUE(back) << back.error().message;
        expect_same(*back, v);
        EXPECT_EQ(std::string(back->as_text()), c.text);
        // Reads from the parsed node, a different entry point from parse_json, and must yield the
        // same bytes, embedded zeros included.
        auto from_node = Value::from_json(v.to_json());
        ASSERT_TRUE(from_node);
        EXPECT_EQ(std::string(from_node->as_text()), c.text);
    }
    EXPECT_EQ(T(limit + "y").debug(), "Text(\"" + limit + "y\")");
}

TEST(ValueStorage, KindChangeKeepsTheTextAtEitherSideOfTheInlineLimit) {
    // An empty text, one that just fits inline and the shortest one beyond it: changing the kind
    // must leave length and bytes alone in both representations.
    for (const std::size_t n : {std::size_t{0}, Value::kInlineText, Value::kInlineText + 1}) {
        Value v = T(std::string(n, 'z'));
        v.set_text_kind(Value::Kind::Date);
        EXPECT_EQ(v.kind(), Value::Kind::Date);
        EXPECT_EQ(std::string(v.as_text()), std::string(n, 'z'));
        // Comparing with the hash of a Date built directly shows that nothing of the former kind
        // is left behind.
        EXPECT_EQ(v.hash(), Value::date(std::string(n, 'z')).hash());
    }
}

// A plain model of the order values had before they were stored compactly: kinds by rank,
// Text and Uuid by bytes, numbers by value.
int model_rank(Value::Kind k) {
    // Text and Uuid share a rank so that their bytes decide between them. Only the relation of the
    // numbers matters, so the gap at 5 has no effect. There is no default branch, which lets
    // compilers warn when a new kind is not ranked.
    switch (k) {
        case Value::Kind::Null: return 0;
        case Value::Kind::Bool: return 1;
        case Value::Kind::Int: return 2;
        case Value::Kind::Float: return 3;
        case Value::Kind::Text:
        case Value::Kind::Uuid: return 4;
        case Value::Kind::Date: return 6;
        case Value::Kind::DateTime: return 7;
    }
    return 0;
}

char model_cmp(const Held& a, const Held& b) {
    const int ra = model_rank(a.kind), rb = model_rank(b.kind);
    // Different ranks settle the comparison before any content is read; past this point both sides
    // are of the same kind or are a mix of Text and Uuid.
    if (ra != rb) return ra < rb ? '<' : '>';
    // Needs only operator<, so one lambda serves integers, doubles and strings. It would report
    // '=' for a NaN against anything and for the two zeros, so it matches cmp only on floats
    // without these; the generator below produces none.
    auto by = [](auto x, auto y) { return x < y ? '<' : y < x ? '>' : '='; };
    switch (a.kind) {
        case Value::Kind::Null: return '=';
        case Value::Kind::Int: return by(std::bit_cast<std::int64_t>(a.bits), std::bit_cast<std::int64_t>(b.bits));
        case Value::Kind::Float: return by(std::bit_cast<double>(a.bits), std::bit_cast<double>(b.bits));
        case Value::Kind::Bool: return by(a.bits, b.bits);
        default: return by(a.text, b.text);  // std::string orders bytes unsigned
    }
}

TEST(ValueStorage, RandomValuesOrderAndHashAsThePlainModel) {
    // The standard fixes the output of this engine for a given seed, so every platform tests the
    // same sequence.
    std::mt19937_64 rng(29);
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    // Few byte values and lengths around the inline limit: many ties and shared prefixes.
    const char alphabet[] = {'\0', 'a', 'b', '\xff'};
    auto random_held = [&]() -> Held {
        // Four of the eight outcomes give a text, and the other kinds get one outcome each.
        switch (pick(8)) {
            case 0: return {Value::Kind::Null, "", 0};
            case 1: return {Value::Kind::Bool, "", pick(2)};
            // For a pick of 0 or 1 the subtraction wraps around in unsigned arithmetic, and
            // reading the bits as signed gives -2 or -1. The range is therefore -2 to 2, small
            // enough for frequent ties.
            case 2: return {Value::Kind::Int, "", pick(5) - 2};
            // Yields -2.5, -1.5, -0.5, 0.5 or 1.5, and so neither a zero nor a NaN, on which the
            // model and cmp would disagree.
            case 3: return {Value::Kind::Float, "", std::bit_cast<std::uint64_t>(static_cast<double>(pick(5)) - 2.5)};
            default: {
                const Value::Kind kinds[] = {Value::Kind::Text, Value::Kind::Uuid, Value::Kind::Date,
                                             Value::Kind::DateTime};
                // Gives a length from two below to two above the inline limit, so the limit must
                // be at least 2 or the unsigned subtraction would wrap.
                const std::size_t len = Value::kInlineText - 2 + pick(5);
                // One text in four is very short instead, 0 to 3 bytes, which sets inline texts
                // against those near the limit.
                std::string text(pick(4) == 0 ? pick(4) : len, 'a');
                // Two characters in three are forced to 'a' and the rest are drawn from all four,
                // so three in four end up as 'a'. Texts then often share long prefixes and differ
                // late, with the zero byte and ff testing unsigned comparison.
                for (char& c : text) c = alphabet[pick(3) == 0 ? pick(4) : 1];
                return {kinds[pick(4)], text, 0};
            }
        }
    };
    std::vector<Held> held(400);
    for (Held& h : held) h = random_held();
    // Values that went through copies and assignments from other shapes, as rows do.
    std::vector<Value> values;
    for (const Held& h : held) {
        Value v = Value::text(std::string(100, 'q'));
        v = Value::integer(5);
        v = h.make();
        values.push_back(v);
    }
    // Compares all 160000 ordered pairs, each value with itself included.
    for (std::size_t i = 0; i < held.size(); ++i) {
        expect_holds(values[i], held[i], name_of(held[i]));
        for (std::size_t j = 0; j < held.size(); ++j) {
            const char want = model_cmp(held[i], held[j]);
            ASSERT_EQ(sign(values[i].cmp(values[j])), want) << values[i].debug() << " vs " << values[j].debug();
            // Only ties say something about hashes. Different values may collide, so nothing is
            // asserted for them.
            if (want == '=') { ASSERT_EQ(values[i].hash(), values[j].hash()) << values[i].debug(); }
        }
    }
}

// ---------------------------------------------------------------------------
// Date and time texts

TEST(DateTimeText, Validation) {
    // Rows that contain just this marker stand for the full message, which is assembled from the
    // row's text further down.
    const std::string invalid = "invalid datetime";
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    // Three failures are told apart. A wrong shape or an impossible date or time makes the whole
    // text invalid. Milliseconds that are not an unsigned 32-bit number are reported by
    // themselves, as with 4294967296. A readable number above 999 gets the range message, as with
    // 4294967295, and 0001000 is reported as 1000. A leading plus, fewer than three digits and
    // second 60 are accepted. 1900 is no leap year, but 2000 is.
    const Case cases[] = {
        {"2024-01-15 10:30:00:123", nullptr},
        {"2000-02-29 10:00:00:000", nullptr},
        {"2024-06-30 23:59:60:000", nullptr},
        {"2024-01-15 10:30:00:+7", nullptr},
        {"2024-01-15 10:30:00:0", nullptr},
        {"2024-12-31 23:59:59:999", nullptr},
        {"2024-01-15 10:30:00",
         "column 'ts': invalid datetime '2024-01-15 10:30:00', expected yyyy-MM-dd HH:mm:ss:ms"},
        {"2024-01-15 10:30:00:12:3",
         "column 'ts': invalid datetime '2024-01-15 10:30:00:12:3', expected yyyy-MM-dd HH:mm:ss:ms"},
        {"2024-02-30 10:00:00:000",
         "column 'ts': invalid datetime '2024-02-30 10:00:00:000', expected yyyy-MM-dd HH:mm:ss:ms"},
        {"2023-02-29 10:00:00:000", "invalid datetime"},
        {"1900-02-29 10:00:00:000", "invalid datetime"},
        {"2024-04-31 10:00:00:000", "invalid datetime"},
        {"2024-13-01 10:00:00:000", "invalid datetime"},
        {"2024-00-10 10:00:00:000", "invalid datetime"},
        {"2024-01-00 10:00:00:000", "invalid datetime"},
        {"2024-01-15 24:00:00:000", "invalid datetime"},
        {"2024-01-15 10:60:00:000", "invalid datetime"},
        {"2024-01-15 10:30:61:000", "invalid datetime"},
        {"2024-01-15T10:30:00:000", "invalid datetime"},
        {"2024-01-15  10:30:00:000", "invalid datetime"},
        {"2024-1-15 10:30:00:000", "invalid datetime"},
        {"2024-01-15 10:30:0x:000", "invalid datetime"},
        {":::", "invalid datetime"},
        {"2024-01-15 10:30:00:", "column 'ts': invalid milliseconds ''"},
        {"2024-01-15 10:30:00:-7", "column 'ts': invalid milliseconds '-7'"},
        {"2024-01-15 10:30:00:+", "column 'ts': invalid milliseconds '+'"},
        {"2024-01-15 10:30:00:++1", "column 'ts': invalid milliseconds '++1'"},
        {"2024-01-15 10:30:00: 1", "column 'ts': invalid milliseconds ' 1'"},
        {"2024-01-15 10:30:00:1a", "column 'ts': invalid milliseconds '1a'"},
        {"2024-01-15 10:30:00:4294967296", "column 'ts': invalid milliseconds '4294967296'"},
        {"2024-01-15 10:30:00:1000", "column 'ts': milliseconds must be 0-999, got 1000"},
        {"2024-01-15 10:30:00:4294967295", "column 'ts': milliseconds must be 0-999, got 4294967295"},
        {"2024-01-15 10:30:00:0001000", "column 'ts': milliseconds must be 0-999, got 1000"},
    };
    for (const Case& c : cases) {
        auto r = validate_datetime_text("ts", c.text);
        if (!c.error) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message;
            // An accepted text has no error to inspect, so the remaining checks are skipped.
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, Error::Kind::Type);
        // Compares content and not pointers, because one side is a std::string.
        const std::string want = std::string(c.error) == invalid
                                     ? "column 'ts': invalid datetime '" + std::string(c.text) +
                                           "', expected yyyy-MM-dd HH:mm:ss:ms"
                                     : c.error;
        EXPECT_EQ(r.error().message, want);
    }
}

TEST(DateTimeText, DateTexts) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The form is exactly four, two and two digits, so a missing zero or a trailing space is
    // refused. Year 0000 is accepted, and leap years follow the Gregorian rule, under which 2100
    // has no 29 February.
    const Case cases[] = {{"2024-02-29", true}, {"2000-02-29", true},  {"0000-01-01", true},
                          {"2023-02-29", false}, {"2100-02-29", false}, {"2024-1-01", false},
                          {"2024-01-01 ", false}, {"24-01-01", false},  {"", false}};
    for (const Case& c : cases) EXPECT_EQ(is_valid_date_text(c.text), c.ok) << c.text;
}

// Sets TZ for one test and restores it afterwards.
class WithTimeZone : public ::testing::Test {
protected:
    void SetUp() override {
        // The text is copied at once, because the pointer from getenv may become invalid when
        // setenv changes the variable.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    // Runs even when an assertion in the test body fails, so a changed zone does not reach later
    // tests in the process.
    void TearDown() override {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
    }
    // Empty means that TZ was not set at all, which is different from being set to an empty text,
    // so the variable is then removed instead of set.
    std::optional<std::string> saved_;
};

TEST_F(WithTimeZone, ClockTextsFollowTheCurrentZone) {
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(now_text_at(0, 5'000'000).as_text(), "1970-01-01 00:00:00:005");
    // Nanoseconds are cut down to whole milliseconds, not rounded: 42999999 gives 042 and not 043.
    EXPECT_EQ(now_text_at(1709993107, 42'999'999).as_text(), "2024-03-09 14:05:07:042");
    EXPECT_EQ(today_text_at(1709993107).as_text(), "2024-03-09");
    EXPECT_EQ(now_text_at(0, 0).kind(), Value::Kind::DateTime);
    EXPECT_EQ(today_text_at(0).kind(), Value::Kind::Date);
    // A zone changed after the first call is honoured.
    setenv("TZ", "XST-10:30", 1);
    // POSIX zone texts count westwards, so "-10:30" lies ten and a half hours ahead of UTC.
    // 14:05:07 becomes 00:35:07 on the following day, which moves the date text as well.
    EXPECT_EQ(now_text_at(1709993107, 999'000'000).as_text(), "2024-03-10 00:35:07:999");
    EXPECT_EQ(today_text_at(1709993107).as_text(), "2024-03-10");
}

TEST(DateTimeText, NowTextsAreValid) {
    // The real clock cannot be compared with a fixed text, so this only checks that the generated
    // texts pass the same validation as other input.
    EXPECT_TRUE(validate_datetime_text("c", now_text().as_text()));
    EXPECT_TRUE(is_valid_date_text(today_text().as_text()));
}

TEST(ColumnDefault, Materialises) {
    using K = DataType::Kind;
    // Builds a column with just a name, a type and an optional default, the parts these checks
    // vary.
    auto column = [](DataType t, std::optional<ColumnDefault> d) {
        Column c;
        c.name = "c";
        c.data_type = t;
        c.default_ = std::move(d);
        return c;
    };
    expect_same(column(DataType::of(K::Int), std::nullopt).default_value(), Value::null());
    expect_same(column(DataType::of(K::Int), ColumnDefault::literal(I(7))).default_value(), I(7));
    expect_same(column(DataType::of(K::Text), ColumnDefault::literal(T("x"))).default_value(), T("x"));
    // The today default yields a value only for Date and DateTime columns. For the others, Text
    // included, it gives Null and no error.
    for (K k : {K::Text, K::Int, K::Float, K::Bool, K::Pk})
        expect_same(column(DataType::of(k), ColumnDefault::today()).default_value(), Value::null());
    expect_same(column(DataType::str(10), ColumnDefault::today()).default_value(), Value::null());

    // The same default adapts to the column type: a plain date here, a full timestamp for the
    // DateTime column below. Only kind and form are checked because the content depends on the
    // clock.
    const Value d = column(DataType::of(K::Date), ColumnDefault::today()).default_value();
    EXPECT_EQ(d.kind(), Value::Kind::Date);
    EXPECT_TRUE(is_valid_date_text(d.as_text())) << d.as_text();
    const Value dt = column(DataType::of(K::DateTime), ColumnDefault::today()).default_value();
    EXPECT_EQ(dt.kind(), Value::Kind::DateTime);
    EXPECT_TRUE(validate_datetime_text("c", dt.as_text())) << dt.as_text();
}

// ---------------------------------------------------------------------------
// Helpers

TEST(Utf8, Errors) {
    struct Case {
        std::string bytes;
        const char* error;  // nullptr: valid
    };
    // The count in a message is the number of bytes that still formed a valid start: e2 82
    // followed by x fails after 2. Input that ends within a character is called incomplete
    // instead. The last rows vary length and position around 8-byte blocks: 10 bytes with the
    // special ones after the eighth, 16 bytes with a bad last or first byte, and 7 bytes, too few
    // for a block. Splitting the literal after ff keeps the b from being read as a hex digit.
    const Case cases[] = {
        {"", nullptr},
        {"plain ascii text, long enough for the wide path", nullptr},
        {std::string("\0", 1), nullptr},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", nullptr},
        {"\xc3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"abcdefghij\xff", "invalid utf-8 sequence of 1 bytes from index 10"},
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        // A non-ASCII byte seen only by the overlapping last word, or only by the first.
        {"abcdefgh\xc3\xa9", nullptr},
        {"abcdefghijklmno\x80", "invalid utf-8 sequence of 1 bytes from index 15"},
        {"abcdefghijklm\xe2\x82", "incomplete utf-8 byte sequence from index 13"},
        {"\xff" "bcdefghijklmnop", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"abcdef\xc3", "incomplete utf-8 byte sequence from index 6"},
    };
    for (const Case& c : cases) {
        auto err = utf8_error(c.bytes);
        // Both sides turn "no error" into the same word, so valid and invalid rows share one
        // comparison and no null pointer is compared.
        EXPECT_EQ(err.value_or("valid"), c.error ? c.error : "valid") << c.bytes;
    }
}

TEST(Ascii, CaseInsensitiveEquality) {
    EXPECT_TRUE(ascii_iequals("Select", "SELECT"));
    EXPECT_FALSE(ascii_iequals("select", "selec"));
    // The second bytes, a9 and 89, differ only in bit 20 hex, the one that separates ASCII upper
    // and lower case. Masking that bit without first checking for a letter would wrongly make
    // these equal.
    EXPECT_FALSE(ascii_iequals("\xc3\xa9", "\xc3\x89"));  // no case folding beyond ASCII
}

}  // namespace
}  // namespace quorlix
