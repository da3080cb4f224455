/*
 * Checks how table definitions are turned into JSON record text and back, and how those records
 * live in a B+ tree inside a page file. The record tests call only the encoder and decoder on
 * strings, comparing exact text, decoded fields or error messages. The tree tests share a fixture
 * that creates a fresh page file, puts entries in both the in-memory catalog and the tree, then
 * reads them back through the pager. Positions of index and key columns are not part of the text,
 * so they have to be worked out again after decoding or after a column change.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/bptree.h"
#include "engine/database.h"
#include "value/keycodec.h"
#include "engine/catalog.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;

// Nullable defaults to true because that is what a record means when it leaves the member out, so
// only columns passed false show "nullable" in the expected texts.
Column col(std::string name, DataType type, bool nullable = true) {
    Column c;
    c.name = std::move(name);
    c.data_type = type;
    c.nullable = nullable;
    return c;
}

// Leaves `positions` unset. They are resolved from the column names later, by decoding or by
// refresh_catalog_positions, so an entry built here must pass through one of them before its
// positions are read.
IndexCatalogEntry index_on(std::string name, std::vector<std::string> columns, std::uint64_t root, bool unique) {
    IndexCatalogEntry ix;
    ix.name = std::move(name);
    ix.columns = std::move(columns);
    ix.root = root;
    ix.unique = unique;
    return ix;
}

// ---------------------------------------------------------------------------
// Record text

TEST(CatalogRecord, WritesTheCompactTextOfTheIssueExample) {
    // Pins the exact text, member order included. "nullable" appears only when false, an absent
    // default is left out, and "indexes" is written even when empty.
    CatalogEntry e;
    e.columns.push_back(col("id", DataType::of(DataType::Kind::Pk), false));
    e.columns.push_back(col("label", DataType::str(20), false));
    e.columns.push_back(col("born", DataType::of(DataType::Kind::Date)));
    // `default_` is set through back(), so it belongs to the column pushed just before; moving a
    // push_back between the two would give the default to another column.
    e.columns.back().default_ = ColumnDefault::today();
    e.columns.push_back(col("n", DataType::of(DataType::Kind::Int)));
    e.columns.back().default_ = ColumnDefault::literal(Value::integer(5));
    e.root = 2;
    e.rowid_hint = 1;
    const std::string expected =
        R"({"columns":[{"name":"id","data_type":"Pk","nullable":false},{"name":"label","data_type":{"Str":20},)"
        R"("nullable":false},{"name":"born","data_type":"Date","default":"Today"},{"name":"n","data_type":"Int",)"
        R"("default":{"Literal":{"Int":5}}}],"root":2,"rowid_hint":1,"indexes":[]})";
    auto text = encode_catalog_entry(e);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, expected);

    e.merge_policy = "lww";
    auto with_policy = encode_catalog_entry(e);
    ASSERT_TRUE(with_policy);
    // Dropping the last character removes the closing brace, so the policy must come out as the
    // final member and leave the rest of the text unchanged. Before a policy was set, the member
    // was absent rather than null.
    EXPECT_EQ(*with_policy, expected.substr(0, expected.size() - 1) + R"(,"merge_policy":"lww"})");
}

// Goes from entry to text, back to an entry and to text again. The entry is encoded with no index
// positions filled in, which works because the text lists indexed columns by name.
TEST(CatalogRecord, EveryColumnKindDefaultSaltIndexAndPolicyRoundTrips) {
    CatalogEntry e;
    e.columns = {col("i", DataType::of(DataType::Kind::Int)),
                 col("t", DataType::of(DataType::Kind::Text)),
                 col("f", DataType::of(DataType::Kind::Float)),
                 col("b", DataType::of(DataType::Kind::Bool)),
                 col("p", DataType::of(DataType::Kind::Pk), false),
                 col("d", DataType::of(DataType::Kind::Date)),
                 col("dt", DataType::of(DataType::Kind::DateTime)),
                 col("s", DataType::str(8), false),
                 col("pw", DataType::of(DataType::Kind::Text))};
    e.columns[0].default_ = ColumnDefault::literal(Value::integer(-7));
    // Covers three ways a character is written: the quote and the newline come out as backslash
    // escapes, while the two UTF-8 bytes of the accented letter are written raw.
    e.columns[1].default_ = ColumnDefault::literal(Value::text("a\"b\n\xC3\xA9"));
    e.columns[2].default_ = ColumnDefault::literal(Value::real(1.5));
    e.columns[3].default_ = ColumnDefault::literal(Value::boolean(true));
    e.columns[5].default_ = ColumnDefault::today();
    // A default that holds null is not the same as no default: it is written as {"Literal":"Null"}
    // and must still be present after decoding.
    e.columns[6].default_ = ColumnDefault::literal(Value::null());
    e.columns[8].salt = "c2FsdA";
    e.root = 9;
    e.rowid_hint = 1026;
    e.indexes = {index_on("ix_s", {"s"}, 12, true), index_on("ix_bd", {"b", "d"}, 14, false)};
    e.merge_policy = "field_merge";

    const std::string expected =
        R"({"columns":[{"name":"i","data_type":"Int","default":{"Literal":{"Int":-7}}},)"
        R"({"name":"t","data_type":"Text","default":{"Literal":{"Text":"a\"b\n)" "\xC3\xA9" R"("}}},)"
        R"({"name":"f","data_type":"Float","default":{"Literal":{"Float":1.5}}},)"
        R"({"name":"b","data_type":"Bool","default":{"Literal":{"Bool":true}}},)"
        R"({"name":"p","data_type":"Pk","nullable":false},)"
        R"({"name":"d","data_type":"Date","default":"Today"},)"
        R"({"name":"dt","data_type":"DateTime","default":{"Literal":"Null"}},)"
        R"({"name":"s","data_type":{"Str":8},"nullable":false},)"
        R"({"name":"pw","data_type":"Text","salt":"c2FsdA"}],"root":9,"rowid_hint":1026,)"
        R"("indexes":[{"name":"ix_s","columns":["s"],"root":12,"unique":true},)"
        R"({"name":"ix_bd","columns":["b","d"],"root":14,"unique":false}],"merge_policy":"field_merge"})";
    auto text = encode_catalog_entry(e);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, expected);

    auto back = decode_catalog_entry("t", *text);
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_EQ(back->columns.size(), e.columns.size());
    for (std::size_t i = 0; i < e.columns.size(); ++i) {
        const Column& a = e.columns[i];
        const Column& b = back->columns[i];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.data_type, b.data_type);
        EXPECT_EQ(a.nullable, b.nullable);
        EXPECT_EQ(a.salt, b.salt);
        // Presence is asserted before the values are compared, since the block below dereferences
        // both optionals once `a` has a default.
        ASSERT_EQ(a.default_.has_value(), b.default_.has_value()) << a.name;
        if (a.default_) {
            EXPECT_EQ(a.default_->kind, b.default_->kind);
            // The kind is compared apart from the value, so the check on an integer or a float
            // does not depend on how equality treats values of different kinds.
            EXPECT_EQ(a.default_->value.kind(), b.default_->value.kind());
            EXPECT_EQ(a.default_->value, b.default_->value);
        }
    }
    EXPECT_EQ(back->root, 9u);
    EXPECT_EQ(back->rowid_hint, 1026u);
    // The text has no member for `next_rowid`; the decoder starts it at the stored hint, here
    // 1026.
    EXPECT_EQ(back->next_rowid, 1026u);
    // Positions count from zero in column order: "p" is the fifth column, hence 4. Likewise "s" is
    // 7, and the index over "b" and "d" resolves to 3 and 5, in the order the index lists them.
    EXPECT_EQ(back->pk_position, std::optional<std::uint64_t>(4));
    ASSERT_EQ(back->indexes.size(), 2u);
    EXPECT_EQ(back->indexes[0].positions, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(back->indexes[1].positions, (std::vector<std::uint64_t>{3, 5}));
    EXPECT_EQ(back->indexes[1].name, "ix_bd");
    EXPECT_FALSE(back->indexes[1].unique);
    EXPECT_EQ(back->merge_policy, std::optional<std::string>("field_merge"));
    // Encoding the decoded entry again must give the same bytes, which also covers members not
    // compared above, such as the index roots.
    auto again = encode_catalog_entry(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, expected);
}

// The byte 0xFF cannot occur in valid UTF-8, so the name has no JSON form. The encoder must report
// this as a storage error in its result instead of letting an exception escape.
TEST(CatalogRecord, InvalidUtf8NameIsAnEncodeFailure) {
    CatalogEntry e;
    e.columns.push_back(col("bad\xFF", DataType::of(DataType::Kind::Int)));
    auto text = encode_catalog_entry(e);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, Error::Kind::Storage);
    EXPECT_TRUE(text.error().message.starts_with("catalog encode failed: ")) << text.error().message;
}

// `n` unknown members "k0" .. "k{n-1}", each with a leading comma.
std::string unknown_members(std::size_t n) {
    std::string out;
    // For n = 2 this gives ,"k0":0,"k1":0 so the result can be spliced in after an existing member
    // but cannot be the first thing inside an object.
    for (std::size_t i = 0; i < n; ++i) out += fmt::format(R"(,"k{}":0)", i);
    return out;
}

// Each case varies one aspect of a small record. Members the reader does not know are skipped, yet
// duplicates and excessive nesting inside them still refuse the record.
TEST(CatalogRecord, ReaderAcceptsAndRefuses) {
    // Shared by most cases: "a" is at position 0 and "b" at position 1, neither is a key, and both
    // leave their optional members out.
    const std::string cols = R"("columns":[{"name":"a","data_type":"Int"},{"name":"b","data_type":"Text"}])";
    struct Case {
        std::string label;
        std::string text;
        std::string error_part;  // empty: must be accepted
        // Whether this is set decides the expected outcome: with a function the text must decode
        // and the function inspects the entry; with nullptr the text must be refused.
        std::function<void(const CatalogEntry&)> check;
    };
    // Several cases sit on a limit. The root 18446744073709551615 is the largest 64-bit unsigned
    // value and is read, while one more is refused; a string length of 70000 is refused because 16
    // bits end at 65535. Duplicates are judged per object, so "name" may occur in sibling objects
    // but not twice in one. The runs of 40 unknown members put distance between the two copies of
    // a name.
    const std::vector<Case> cases = {
        {"missing rowid_hint", "{" + cols + R"(,"root":2})", "rowid_hint", nullptr},
        {"missing root", "{" + cols + R"(,"rowid_hint":1})", "root", nullptr},
        {"missing columns", R"({"root":2,"rowid_hint":1})", "columns", nullptr},
        {"root twice", "{" + cols + R"(,"root":2,"root":3,"rowid_hint":1})", "root", nullptr},
        {"root twice among many members", "{" + cols + R"(,"root":2)" + unknown_members(40) + R"(,"root":3,"rowid_hint":1})",
         "root", nullptr},
        {"a member twice far apart", "{" + cols + R"(,"root":2,"rowid_hint":1)" + unknown_members(40) + R"(,"k3":1})",
         "k3", nullptr},
        {"many distinct members", "{" + cols + R"(,"root":2,"rowid_hint":1)" + unknown_members(40) + "}", "",
         [](const CatalogEntry& e) { EXPECT_EQ(e.root, 2u); }},
        {"policy null", "{" + cols + R"(,"root":2,"rowid_hint":1,"merge_policy":null})", "",
         [](const CatalogEntry& e) { EXPECT_FALSE(e.merge_policy); }},
        {"policy text", "{" + cols + R"(,"root":2,"rowid_hint":1,"merge_policy":"manual"})", "",
         [](const CatalogEntry& e) { EXPECT_EQ(e.merge_policy, std::optional<std::string>("manual")); }},
        {"policy number", "{" + cols + R"(,"root":2,"rowid_hint":1,"merge_policy":3})", "merge_policy", nullptr},
        {"unknown member", "{" + cols + R"(,"x":1,"root":2,"rowid_hint":1})", "",
         [](const CatalogEntry& e) { EXPECT_EQ(e.root, 2u); }},
        {"trailing text", "{" + cols + R"(,"root":2,"rowid_hint":1}x)", "x", nullptr},
        {"two objects", "{" + cols + R"(,"root":2,"rowid_hint":1}{})", "", nullptr},
        {"surrounding white space", " \n\t{ " + cols + R"( , "root" : 2 , "rowid_hint" : 1 } )" "\n", "",
         [](const CatalogEntry& e) { EXPECT_EQ(e.columns.size(), 2u); }},
        {"negative root", "{" + cols + R"(,"root":-1,"rowid_hint":1})", "root", nullptr},
        {"fractional root", "{" + cols + R"(,"root":1.5,"rowid_hint":1})", "root", nullptr},
        {"largest root", "{" + cols + R"(,"root":18446744073709551615,"rowid_hint":1})", "",
         [](const CatalogEntry& e) { EXPECT_EQ(e.root, std::numeric_limits<std::uint64_t>::max()); }},
        {"root too large", "{" + cols + R"(,"root":18446744073709551616,"rowid_hint":1})", "root", nullptr},
        {"int literal written as float",
         R"({"columns":[{"name":"a","data_type":"Int","default":{"Literal":{"Int":3.0}}}],"root":2,"rowid_hint":1})",
         "Int", nullptr},
        {"float literal written as integer",
         R"({"columns":[{"name":"a","data_type":"Float","default":{"Literal":{"Float":3}}}],"root":2,"rowid_hint":1})",
         "",
         [](const CatalogEntry& e) {
             // An integer in the text is accepted for a float literal and becomes 3.0 of kind
             // Float. The opposite case above, 3.0 for an integer literal, is refused. A failed
             // ASSERT in these functions leaves only the function, so the loop goes on to the next
             // case.
             ASSERT_TRUE(e.columns[0].default_);
             EXPECT_EQ(e.columns[0].default_->value.kind(), Value::Kind::Float);
             EXPECT_EQ(e.columns[0].default_->value.as_float(), 3.0);
         }},
        {"no indexes and no policy", "{" + cols + R"(,"root":2,"rowid_hint":1})", "",
         [](const CatalogEntry& e) {
             // With the optional members left out, the entry has no indexes, policy, key position,
             // default or salt, and the column counts as nullable.
             EXPECT_TRUE(e.indexes.empty());
             EXPECT_FALSE(e.merge_policy);
             EXPECT_FALSE(e.pk_position);
             EXPECT_TRUE(e.columns[0].nullable);
             EXPECT_FALSE(e.columns[0].default_);
             EXPECT_FALSE(e.columns[0].salt);
         }},
        {"index with defaults", "{" + cols + R"(,"root":2,"rowid_hint":1,"indexes":[{"name":"ix","columns":["b"],"root":4}]})",
         "",
         [](const CatalogEntry& e) {
             ASSERT_EQ(e.indexes.size(), 1u);
             // An index without "unique" is read as not unique, whereas a missing index root is
             // refused in the case below.
             EXPECT_FALSE(e.indexes[0].unique);
             EXPECT_EQ(e.indexes[0].positions, (std::vector<std::uint64_t>{1}));
         }},
        {"index without root", "{" + cols + R"(,"root":2,"rowid_hint":1,"indexes":[{"name":"ix","columns":["b"]}]})",
         "root", nullptr},
        {"index over an unknown column",
         "{" + cols + R"(,"root":2,"rowid_hint":1,"indexes":[{"name":"ix","columns":["zz"],"root":4}]})", "zz",
         nullptr},
        {"index naming no column", "{" + cols + R"(,"root":2,"rowid_hint":1,"indexes":[{"name":"ix","root":4}]})",
         "ix", nullptr},
        {"unknown data type", R"({"columns":[{"name":"a","data_type":"Blob"}],"root":2,"rowid_hint":1})", "Blob",
         nullptr},
        {"string length beyond 16 bits", R"({"columns":[{"name":"a","data_type":{"Str":70000}}],"root":2,"rowid_hint":1})",
         "Str", nullptr},
        {"nullable as text", R"({"columns":[{"name":"a","data_type":"Int","nullable":"no"}],"root":2,"rowid_hint":1})",
         "nullable", nullptr},
        {"column without a name", R"({"columns":[{"data_type":"Int"}],"root":2,"rowid_hint":1})", "name", nullptr},
        {"columns not an array", R"({"columns":{},"root":2,"rowid_hint":1})", "columns", nullptr},
        {"column member twice", R"({"columns":[{"name":"a","name":"b","data_type":"Int"}],"root":2,"rowid_hint":1})",
         "name", nullptr},
        {"member twice inside an unknown member",
         "{" + cols + R"(,"x":{"y":[{"z":1,"z":2}]},"root":2,"rowid_hint":1})", "z", nullptr},
        {"same name in sibling objects", R"({"columns":[{"name":"a","data_type":"Int"},{"name":"b","data_type":"Int"}],)"
         R"("x":{"name":1},"root":2,"rowid_hint":1})", "",
         [](const CatalogEntry& e) { EXPECT_EQ(e.columns[1].name, "b"); }},
        {"literal with two members",
         R"({"columns":[{"name":"a","data_type":"Int","default":{"Literal":{"Int":1,"Text":"x"}}}],"root":2,"rowid_hint":1})",
         "one member", nullptr},
        {"default with an extra member",
         R"({"columns":[{"name":"a","data_type":"Int","default":{"Literal":{"Int":1},"x":1}}],"root":2,"rowid_hint":1})",
         "default", nullptr},
        {"empty default object", R"({"columns":[{"name":"a","data_type":"Int","default":{}}],"root":2,"rowid_hint":1})",
         "default", nullptr},
        {"empty data type object", R"({"columns":[{"name":"a","data_type":{}}],"root":2,"rowid_hint":1})", "data_type",
         nullptr},
        {"null literal and null salt",
         R"({"columns":[{"name":"a","data_type":"Int","default":{"Literal":"Null"},"salt":null}],"root":2,"rowid_hint":1})",
         "",
         [](const CatalogEntry& e) {
             // The two nulls mean different things: the literal gives the column a default whose
             // value is null, while a null salt is the same as having none.
             ASSERT_TRUE(e.columns[0].default_);
             EXPECT_TRUE(e.columns[0].default_->value.is_null());
             EXPECT_FALSE(e.columns[0].salt);
         }},
        {"deep nesting inside an unknown member", "{" + cols + R"(,"root":2,"rowid_hint":1,"x":)" +
                                                      std::string(100, '[') + std::string(100, ']') + "}",
         "deeper", nullptr},
        {"escaped names", R"({"columns":[{"name":"a\"\u00e9","data_type":"Int"}],"root":2,"rowid_hint":1})", "",
         [](const CatalogEntry& e) { EXPECT_EQ(e.columns[0].name, "a\"\xC3\xA9"); }},
        {"not an object", "[1,2]", "array", nullptr},
        {"empty text", "", "", nullptr},
        {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto e = decode_catalog_entry("t", c.text);
        // Acceptance is taken from `check` and not from `error_part`, because some refused cases,
        // such as two objects in a row, leave the expected fragment empty.
        const bool expect_ok = c.check != nullptr;
        if (expect_ok) {
            ASSERT_TRUE(e) << e.error().display();
            c.check(*e);
        } else {
            ASSERT_FALSE(e);
            EXPECT_EQ(e.error().kind, Error::Kind::Storage);
            EXPECT_TRUE(e.error().message.starts_with("corrupt catalog entry 't': ")) << e.error().message;
            // Searching for an empty fragment succeeds at position 0, so for those cases only the
            // error kind and the prefix naming the table are really tested.
            EXPECT_NE(e.error().message.find(c.error_part), std::string::npos) << e.error().message;
        }
    }
}

// Compares whole messages, so both the wording after the table prefix and the line and column are
// fixed.
TEST(CatalogRecord, ReaderFailureNamesItsPlaceWithoutTheLibraryTag) {
    const std::string cols = R"("columns":[{"name":"a","data_type":"Int"}])";
    struct Case {
        std::string text;
        std::string want;
    };
    // The first number exceeds the range of a double. Its column 12 is the last character of the
    // number: "root": takes seven characters after the line break and 1e400 takes five. In the
    // second text everything up to the closing brace is 68 characters, then comes a space, so the
    // stray x is at column 70.
    const std::vector<Case> cases = {
        {"{" + cols + ",\n\"root\":1e400,\"rowid_hint\":1}", "number overflow at line 2 column 12"},
        {"{" + cols + R"(,"root":2,"rowid_hint":1} x)",
         "syntax error while parsing value - invalid literal; expected end of input at line 1 column 70"},
    };
    for (const Case& c : cases) {
        auto e = decode_catalog_entry("t", c.text);
        ASSERT_FALSE(e) << c.text;
        EXPECT_EQ(e.error().message, "corrupt catalog entry 't': " + c.want);
    }
}

TEST(CatalogRecord, DuplicateCheckOfAHugeObjectTakesLinearTime) {
    // Compared pairwise, these members take minutes; hashed, a fraction of a second.
    const std::string text = R"({"columns":[],"root":2,"rowid_hint":1)" + unknown_members(200000) + R"(,"k7":1})";
    // A steady clock cannot be set back or forward while the decoder runs, so the measured span is
    // real elapsed time.
    const auto start = std::chrono::steady_clock::now();
    auto e = decode_catalog_entry("t", text);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(e);
    // The repeated name is one of the first few members, so the reader must still know it after
    // some 200000 others. Checking the message shows that the refusal came from the duplicate and
    // not from something else in the text.
    EXPECT_NE(e.error().message.find("duplicate member 'k7'"), std::string::npos) << e.error().message;
    EXPECT_LT(took, std::chrono::seconds(30));  // generous: sanitizer builds on a loaded machine
}

// Column names have to be resolved through some lookup faster than a scan: with 100000 names, a
// scan passing half the columns on average would need about five billion comparisons.
TEST(CatalogRecord, IndexOverAWideTableResolvesInLinearTime) {
    // Each index column looked up by a scan of the columns takes minutes here.
    constexpr std::size_t n = 100000;
    std::string columns, names;
    for (std::size_t i = 0; i < n; ++i) {
        // Doubled braces are fmt's way to write a single one, so i = 1 adds
        // ,{"name":"c1","data_type":"Int"} and i = 0 the same form without the comma.
        columns += fmt::format(R"({}{{"name":"c{}","data_type":"Int"}})", i ? "," : "", i);
        // The index lists the columns in reverse, starting with c99999 and ending with c0, so an
        // index column's place in the list differs from its position in the table.
        names += fmt::format(R"({}"c{}")", i ? "," : "", n - 1 - i);
    }
    struct Case {
        const char* label;
        std::string extra;  // one more index column
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {"every column indexed", "", ""},
        {"unknown column last", R"(,"nope")", "index 'ix' names unknown column 'nope'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string text = R"({"columns":[)" + columns + R"(],"root":2,"rowid_hint":1,"indexes":[{"name":"ix","columns":[)" +
                                 names + c.extra + R"(],"root":4}]})";
        const auto start = std::chrono::steady_clock::now();
        auto e = decode_catalog_entry("t", text);
        const auto took = std::chrono::steady_clock::now() - start;
        // Checked before the outcome, so the time limit holds for the refused record too, where
        // the unknown name is met only after all the valid ones.
        EXPECT_LT(took, std::chrono::seconds(30));  // generous: sanitizer builds on a loaded machine
        if (c.error.empty()) {
            ASSERT_TRUE(e) << e.error().display();
            ASSERT_EQ(e->indexes[0].positions.size(), n);
            // Because of the reversed list, the first index column resolves to 99999 and the last
            // to 0.
            EXPECT_EQ(e->indexes[0].positions.front(), n - 1);
            EXPECT_EQ(e->indexes[0].positions.back(), 0u);
        } else {
            ASSERT_FALSE(e);
            EXPECT_NE(e.error().message.find(c.error), std::string::npos) << e.error().message;
        }
    }
}

// The older form names one column under "column". It must decode to a list of one, with its
// position resolved as usual, and is written only in the list form afterwards.
TEST(CatalogRecord, LegacySingleColumnIndexIsReadAsAListAndWrittenBackAsOne) {
    const std::string text =
        R"({"columns":[{"name":"a","data_type":"Int"},{"name":"b","data_type":"Int"}],"root":2,"rowid_hint":1,)"
        R"("indexes":[{"name":"ix","column":"b","root":7}]})";
    auto e = decode_catalog_entry("t", text);
    ASSERT_TRUE(e) << e.error().display();
    ASSERT_EQ(e->indexes.size(), 1u);
    EXPECT_EQ(e->indexes[0].columns, (std::vector<std::string>{"b"}));
    EXPECT_EQ(e->indexes[0].positions, (std::vector<std::uint64_t>{1}));
    EXPECT_FALSE(e->indexes[0].unique);
    auto back = encode_catalog_entry(*e);
    ASSERT_TRUE(back);
    EXPECT_NE(back->find(R"("columns":["b"])"), std::string::npos) << *back;
    // The closing quote and colon in the search text matter: without them it would also match the
    // "columns" member, which is expected to be there.
    EXPECT_EQ(back->find(R"("column":)"), std::string::npos) << *back;
}

// ---------------------------------------------------------------------------
// The catalog tree

class CatalogTree : public ::testing::Test {
protected:
    // Made by each SetUp and removed by each TearDown, so a test can start over with both.
    std::optional<testing::TempDir> tmp;
    // The directory has to exist before the page file is created in it. Only the pager is
    // replaced; the cached catalog is left as it is, so a test that calls this again should judge
    // the new file through the pager.
    void SetUp() override {
        dir = tmp.emplace("catalog").path();
        path = dir + "/db";
        auto created = PagedStorage::create(real_vfs(), path);
        ASSERT_TRUE(created.has_value());
        storage.pager = std::move(created->pager);
    }
    void TearDown() override {
        // The pager is closed first, because closing checkpoints and so still needs its files; the
        // directory can only go after that.
        storage.pager.reset();
        tmp.reset();
    }

    // Adds a table's entry to the cache and the tree, as table creation does.
    void add_table(const std::string& name, CatalogEntry e) {
        // Index and key positions depend on the entry's own columns, so they are computed before
        // the entry is copied into the cache; otherwise the cache would hold unresolved positions.
        // The entry is taken by value, so the caller's copy stays unchanged.
        refresh_catalog_positions(e);
        e.next_rowid = e.rowid_hint;
        storage.catalog.insert_or_assign(name, e);
        // Writing may move the root of the catalog tree, so a root number read before this call
        // can be out of date after it.
        auto r = write_catalog_entry(storage, name, e);
        ASSERT_TRUE(r) << r.error().display();
    }

    // Has no key column, index or policy. The root is just a stored number as far as read_catalog
    // is concerned, so several tests pass 1 without making a tree for it.
    static CatalogEntry simple_entry(std::uint64_t root) {
        CatalogEntry e;
        e.columns = {col("a", DataType::of(DataType::Kind::Int)), col("b", DataType::of(DataType::Kind::Text))};
        e.root = root;
        e.rowid_hint = 1;
        return e;
    }

    std::string dir, path;
    PagedStorage storage;
};

TEST_F(CatalogTree, EntriesReadBackAfterCommitAndNamesSortByBytes) {
    EXPECT_TRUE(catalog_table_names(storage.catalog).empty());
    for (const char* name : {"b", "B", "a"}) add_table(name, simple_entry(1));
    // Names sort by byte value: "B" is 0x42, "a" is 0x61 and "b" is 0x62, so the capital comes
    // first whatever the order of insertion.
    EXPECT_EQ(catalog_table_names(storage.catalog), (std::vector<std::string>{"B", "a", "b"}));
    ASSERT_TRUE(storage.pager->commit());

    // Reads through the pager into a separate cache, so the names found here come from the tree
    // and not from storage.catalog.
    auto cache = read_catalog(*storage.pager);
    ASSERT_TRUE(cache) << cache.error().display();
    EXPECT_EQ(catalog_table_names(*cache), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(cache->at("a").columns.size(), 2u);

    auto missing = find_catalog_entry(storage, "zz");
    ASSERT_FALSE(missing);
    // A missing table is an execution error, unlike a damaged record, which is a storage error.
    // Both lookups must give the same message.
    EXPECT_EQ(missing.error(), Error::execution("table 'zz' not found"));
    auto missing_copy = load_catalog_entry(storage, "zz");
    ASSERT_FALSE(missing_copy);
    EXPECT_EQ(missing_copy.error(), Error::execution("table 'zz' not found"));
}

TEST_F(CatalogTree, ColumnUpdateRecomputesPositionsAndPolicyIsWritten) {
    CatalogEntry e;
    e.columns = {col("a", DataType::of(DataType::Kind::Int)), col("b", DataType::of(DataType::Kind::Pk)),
                 col("c", DataType::of(DataType::Kind::Int))};
    e.root = 1;
    e.rowid_hint = 1;
    e.indexes = {index_on("ix_c", {"c"}, 1, false)};
    add_table("t", e);
    EXPECT_EQ(storage.catalog.at("t").pk_position, std::optional<std::uint64_t>(1));
    EXPECT_EQ(storage.catalog.at("t").indexes[0].positions, (std::vector<std::uint64_t>{2}));

    // Drops "a" by copying the rest into a vector of its own, so the argument does not refer to
    // the cached columns that the update replaces.
    std::vector<Column> fewer(storage.catalog.at("t").columns.begin() + 1, storage.catalog.at("t").columns.end());
    ASSERT_TRUE(update_catalog_columns(storage, "t", fewer));
    // With "a" gone the remaining columns move up by one: the key "b" goes from 1 to 0 and the
    // indexed "c" from 2 to 1. Stale positions would point at the wrong column or past the end.
    EXPECT_EQ(storage.catalog.at("t").pk_position, std::optional<std::uint64_t>(0));
    EXPECT_EQ(storage.catalog.at("t").indexes[0].positions, (std::vector<std::uint64_t>{1}));

    ASSERT_TRUE(set_catalog_merge_policy(storage, "t", "error"));
    ASSERT_TRUE(storage.pager->commit());
    auto cache = read_catalog(*storage.pager);
    ASSERT_TRUE(cache) << cache.error().display();
    const CatalogEntry& read = cache->at("t");
    EXPECT_EQ(read.columns.size(), 2u);
    EXPECT_EQ(read.merge_policy, std::optional<std::string>("error"));
    EXPECT_EQ(read.indexes[0].positions, (std::vector<std::uint64_t>{1}));

    // Passing nullopt removes the policy. No commit follows, so the read below also shows that the
    // pager serves changes not yet committed.
    ASSERT_TRUE(set_catalog_merge_policy(storage, "t", std::nullopt));
    auto cleared = read_catalog(*storage.pager);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->at("t").merge_policy);

    auto absent = update_catalog_columns(storage, "nope", fewer);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), Error::execution("table 'nope' not found"));
}

TEST_F(CatalogTree, LongRecordGoesThroughOverflowPages) {
    CatalogEntry e;
    for (int i = 0; i < 80; ++i) e.columns.push_back(col(fmt::format("column_number_{}", i), DataType::str(40)));
    e.root = 1;
    e.rowid_hint = 1;
    auto text = encode_catalog_entry(e);
    ASSERT_TRUE(text);
    // Each column adds about 50 bytes, so 80 of them give over 4000. The assertion guards the
    // purpose of the test: with a shorter record it could pass without using overflow pages.
    ASSERT_GT(text->size(), 2000u);
    add_table("wide", e);
    ASSERT_TRUE(storage.pager->commit());
    auto cache = read_catalog(*storage.pager);
    ASSERT_TRUE(cache) << cache.error().display();
    auto back = encode_catalog_entry(cache->at("wide"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *text);
}

TEST_F(CatalogTree, RootSplitIsRecordedInTheHeaderAndSurvivesReopen) {
    // Noted before anything is inserted, so that the later comparison can prove the root really
    // moved.
    const std::uint64_t first_root = storage.pager->catalog_root();
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        // A tree of its own: the open refuses roots that two tables share.
        auto root = create_empty_tree(*storage.pager);
        ASSERT_TRUE(root);
        CatalogEntry e = simple_entry(*root);
        for (int c = 0; c < 8; ++c) e.columns.push_back(col(fmt::format("padding_column_{}", c), DataType::str(99)));
        // The number is padded to two digits so that byte order equals creation order; unpadded,
        // "table_10" would sort before "table_2" and the final comparison would fail.
        names.push_back(fmt::format("table_{:02}", i));
        add_table(names.back(), e);
    }
    // Ten columns per table make each record several hundred bytes long, enough for 40 of them to
    // split the root. The new root then has to reach the header, hence the dirty flag; otherwise a
    // reopened file would start from the old one.
    EXPECT_NE(storage.pager->catalog_root(), first_root);
    EXPECT_TRUE(storage.pager->header_dirty());
    ASSERT_TRUE(storage.pager->commit());
    storage.pager.reset();  // checkpoints at close

    // Opens by path with nothing carried over from the fixture, so the names can only come from
    // the file.
    auto db = Database::open_paged(path);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(catalog_table_names(db->storage->catalog), names);
}

// The two keys fail in different ways: one decodes properly but is an integer, the other starts
// with a valid table name and has a byte left over.
TEST_F(CatalogTree, KeysThatAreNotTableNamesAreRefused) {
    struct Case {
        std::string label;
        Bytes key;
        std::string message;
    };
    Bytes int_key;
    encode_key_component(Value::integer(5), int_key);
    Bytes trailing;
    encode_key_component(Value::text("t"), trailing);
    // A reader that stopped after the first component would take this key for table "t", so the
    // leftover byte must be noticed.
    trailing.push_back(0x42);
    const std::vector<Case> cases = {{"integer key", int_key, "invalid catalog key: Int(5)"},
                                     {"trailing bytes", trailing, "trailing bytes after key"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs a new file. Without it the integer key from the first case would still
        // be in the tree during the second and could be the one reported.
        TearDown();
        SetUp();
        add_table("a", simple_entry(1));
        // The record itself is valid, so a refusal can only be due to the key.
        const std::string record = *encode_catalog_entry(simple_entry(1));
        auto root = btree_insert(*storage.pager, storage.pager->catalog_root(), c.key, as_bytes(record));
        ASSERT_TRUE(root) << root.error().display();
        // The insert returns the root to use from now on, which may differ from the old one, and
        // the pager has to be told; reading otherwise might start at an outdated page.
        storage.pager->set_catalog_root(*root);
        auto cache = read_catalog(*storage.pager);
        ASSERT_FALSE(cache);
        EXPECT_EQ(cache.error().kind, Error::Kind::Storage);
        EXPECT_EQ(cache.error().message, c.message);
    }
}

// The table name in the message must come from the key, since the record text holds no name of its
// own. The intact table beside it does not rescue the read: one bad record makes the whole catalog
// fail.
TEST_F(CatalogTree, DamagedRecordNamesItsTable) {
    add_table("good", simple_entry(1));
    Bytes key;
    encode_key_component(Value::text("bad"), key);
    // Well-formed JSON that lacks only "rowid_hint", so the message can be checked for that
    // member.
    const std::string record = R"({"columns":[],"root":1})";
    auto root = btree_insert(*storage.pager, storage.pager->catalog_root(), key, as_bytes(record));
    ASSERT_TRUE(root);
    storage.pager->set_catalog_root(*root);
    auto cache = read_catalog(*storage.pager);
    ASSERT_FALSE(cache);
    EXPECT_TRUE(cache.error().message.starts_with("corrupt catalog entry 'bad': ")) << cache.error().message;
    EXPECT_NE(cache.error().message.find("rowid_hint"), std::string::npos);

    // A catalog root of 0 means there is no tree at all, which is an error and not an empty
    // catalog.
    storage.pager->set_catalog_root(0);
    auto none = read_catalog(*storage.pager);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), Error::storage("page file has no catalog"));
}

}  // namespace
}  // namespace quorlix
