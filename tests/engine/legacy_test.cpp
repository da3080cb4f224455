/*
 * Exercises the legacy storage formats from both ends: bytes are built or written, read back into
 * a Database, and compared with the expected tables or error text. Binary snapshots of versions 1
 * to 3 and a JSON document go through the same reader. An append log is then replayed onto the
 * database read from the snapshot it was made for, so the reader has to run first and the same
 * snapshot bytes go to both calls. Several tests damage single bytes at fixed offsets, so they
 * depend on the exact header, directory, page and record layouts.
 */
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database.h"
#include "value/keycodec.h"
#include "engine/legacy.h"
#include "support/fault_vfs.h"
#include "support/legacy_files.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using testing::FaultVfs;
using Op = FaultVfs::Op;
using namespace quorlix::testing::legacy;

// A success turns into the text "<ok>", so a read that should have failed shows up as an ordinary
// mismatch instead of an access to an error that is not there.
std::string error_of(const Result<Database>& r) { return r ? std::string("<ok>") : r.error().message; }

class LegacyFiles : public ::testing::Test {
protected:
    // Made by each SetUp and removed by each TearDown, so a test can start over with both.
    std::optional<testing::TempDir> tmp;
    // The directory has to exist before its path is taken; dir_ holds its own copy of that path,
    // which at() joins with a plain file name.
    void SetUp() override { dir_ = tmp.emplace("legacy").path(); }
    void TearDown() override { tmp.reset(); }
    std::string at(std::string_view name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// Every column feature and value kind the record form carries.
Database feature_db() {
    Database db = Database::new_();
    Table t;
    t.name = "all";
    // The salt is absent unless given, so column s alone covers a stored salt and the other
    // columns cover its absence.
    auto col = [](std::string name, DataType dt, bool nullable, std::optional<ColumnDefault> d,
                  std::optional<std::string> salt = std::nullopt) {
        Column c;
        c.name = std::move(name);
        c.data_type = dt;
        c.nullable = nullable;
        c.default_ = std::move(d);
        c.salt = std::move(salt);
        return c;
    };
    using K = DataType::Kind;
    t.columns = {
        col("i", DataType::of(K::Int), false, ColumnDefault::literal(Value::integer(-7))),
        col("t", DataType::of(K::Text), true, ColumnDefault::literal(Value::text("dflt"))),
        col("f", DataType::of(K::Float), true, ColumnDefault::literal(Value::real(2.5))),
        col("b", DataType::of(K::Bool), true, ColumnDefault::literal(Value::boolean(true))),
        col("p", DataType::of(K::Pk), false, std::nullopt),
        col("d", DataType::of(K::Date), true, ColumnDefault::today()),
        col("dt", DataType::of(K::DateTime), true, ColumnDefault::literal(Value::datetime("2024-01-02 03:04:05:006"))),
        col("s", DataType::str(20), true, ColumnDefault::literal(Value::null()), "c2FsdA"),
        col("u", DataType::of(K::Text), true, ColumnDefault::literal(Value::uuid("0b7e3c2a-1111-4222-8333-944445555666"))),
        col("dd", DataType::of(K::Date), true, ColumnDefault::literal(Value::date("2020-02-29"))),
    };
    // The values sit at the edges of their kinds: negative zero, the smallest 64-bit integer, an
    // empty text and a two-byte UTF-8 character. The second row has a null in column p, which is
    // not nullable, and column u is a text column with a uuid default. Getting them back unchanged
    // shows that the record form carries values as they are and does not fit them to the column.
    t.rows = {
        {Value::integer(1), Value::text("x"), Value::real(-0.0), Value::boolean(false),
         Value::uuid("7d444840-9dc0-11d1-b245-5ffdce74fad2"), Value::date("1999-12-31"),
         Value::datetime("2000-01-01 00:00:00:000"), Value::text("s"), Value::null(), Value::null()},
        {Value::integer(INT64_MIN), Value::text(""), Value::real(1e300), Value::boolean(true), Value::null(),
         Value::null(), Value::null(), Value::null(), Value::text("\xc3\xa9"), Value::date("2020-02-29")},
    };
    db.tables.emplace("all", std::move(t));
    // A table with neither columns nor rows makes sure that zero counts survive the round trip
    // too.
    Table e;
    e.name = "empty";
    db.tables.emplace("empty", std::move(e));
    return db;
}

void expect_same_tables(const Database& a, const Database& b) {
    // The two maps are walked in step, so equal sizes must be established first or ib could run
    // past its end. A failed ASSERT returns from this helper only; the calling test goes on. Row
    // ids are not compared here.
    ASSERT_EQ(a.tables.size(), b.tables.size());
    for (auto ia = a.tables.begin(), ib = b.tables.begin(); ia != a.tables.end(); ++ia, ++ib) {
        EXPECT_EQ(ia->first, ib->first);
        const Table& x = ia->second;
        const Table& y = ib->second;
        EXPECT_EQ(x.name, y.name);
        ASSERT_EQ(x.columns.size(), y.columns.size());
        for (std::size_t i = 0; i < x.columns.size(); ++i) {
            const Column& c = x.columns[i];
            const Column& d = y.columns[i];
            EXPECT_EQ(c.name, d.name);
            EXPECT_EQ(c.data_type, d.data_type);
            EXPECT_EQ(c.nullable, d.nullable);
            EXPECT_EQ(c.salt, d.salt);
            ASSERT_EQ(c.default_.has_value(), d.default_.has_value()) << c.name;
            if (c.default_) {
                EXPECT_EQ(c.default_->kind, d.default_->kind);
                // The kind is compared beside the debug text, so a value that came back as another
                // kind with the same text would still be noticed.
                EXPECT_EQ(c.default_->value.kind(), d.default_->value.kind()) << c.name;
                EXPECT_EQ(c.default_->value.debug(), d.default_->value.debug());
            }
        }
        ASSERT_EQ(x.rows.size(), y.rows.size());
        for (std::size_t r = 0; r < x.rows.size(); ++r) {
            ASSERT_EQ(x.rows[r].size(), y.rows[r].size());
            for (std::size_t i = 0; i < x.rows[r].size(); ++i) {
                EXPECT_EQ(x.rows[r][i].kind(), y.rows[r][i].kind());
                EXPECT_EQ(x.rows[r][i].debug(), y.rows[r][i].debug());
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Round trips and the three snapshot versions

TEST_F(LegacyFiles, SnapshotWrittenAndReadBackKeepsEveryColumnFeatureAndValue) {
    Database db = feature_db();
    const std::string x = at("x");
    ASSERT_TRUE(write_legacy_snapshot(db, x));
    Bytes file = slurp(x);
    auto back = read_legacy_database(file);
    ASSERT_TRUE(back) << back.error().message;
    expect_same_tables(db, *back);
    // The record form stores no row ids: after a read the list is empty and the next id is 1,
    // whatever the number of rows. Ids exist once rebuild_all_pk_indexes has run below, which
    // numbers the two rows 1 and 2 and leaves 3 as the next id.
    for (const auto& [name, t] : back->tables) {
        EXPECT_TRUE(t.rowids.empty());
        EXPECT_EQ(t.next_rowid, 1u);
    }
    // Negative zero keeps its sign through the record.
    EXPECT_TRUE(std::signbit(back->tables.at("all").rows[0][2].as_float()));
    back->rebuild_all_pk_indexes();
    EXPECT_EQ(back->tables.at("all").rowids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(back->tables.at("all").next_rowid, 3u);
}

TEST(LegacyRead, VersionOneAndTwoGiveTheSameTables) {
    // Both files hold the same record bytes. Version 1 strings them together behind its header,
    // version 2 spreads them over pages found through a directory, so a difference in the result
    // would come from the container and not from the record.
    Bytes a = two_col_record("a", {{1, "one"}, {2, "two"}});
    Bytes b = two_col_record("b", {});
    auto v1 = read_legacy_database(v1_file({a, b}));
    auto v2 = read_legacy_database(v2_file({{"a", a}, {"b", b}}));
    ASSERT_TRUE(v1) << v1.error().message;
    ASSERT_TRUE(v2) << v2.error().message;
    expect_same_tables(*v1, *v2);
    ASSERT_EQ(v1->tables.at("a").rows.size(), 2u);
    EXPECT_EQ(v1->tables.at("a").rows[1][1].as_text(), "two");
}

TEST(LegacyRead, VersionOneLaterTableOfTheSameNameReplacesTheEarlier) {
    // Version 1 has no directory, so each table is known by the name in its record. A repeated
    // name is no error, and the rows are not merged: the row "old" is gone.
    auto db = read_legacy_database(v1_file({two_col_record("a", {{1, "old"}}), two_col_record("a", {{2, "new"}})}));
    ASSERT_TRUE(db);
    ASSERT_EQ(db->tables.size(), 1u);
    EXPECT_EQ(db->tables.at("a").rows[0][1].as_text(), "new");
}

TEST(LegacyRead, DirectoryNameNamesTheTable) {
    // The name in the directory wins over the one in the record, both as the map key and as the
    // table's own name, so the two cannot disagree after a read.
    auto db = read_legacy_database(v2_file({{"dir_name", two_col_record("record_name", {{1, "x"}})}}));
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->tables.contains("dir_name"));
    EXPECT_EQ(db->tables.at("dir_name").name, "dir_name");
}

TEST_F(LegacyFiles, VersionThreeLengthIsCheckedBeforeTheDigest) {
    Database db = feature_db();
    ASSERT_TRUE(write_legacy_snapshot(db, at("x")));
    const Bytes good = slurp(at("x"));
    const std::uint64_t len = good.size();

    // Byte 30 lies in the stored digest, which takes bytes 22 to 53, while the next case changes a
    // byte of the first data page. Either side of the comparison can be the damaged one, and the
    // message is the same.
    Bytes flipped = good;
    flipped[30] ^= 0x01;
    EXPECT_EQ(error_of(read_legacy_database(flipped)), "checksum mismatch: file is corrupt");

    Bytes body_flipped = good;
    body_flipped[4096 + 10] ^= 0x80;
    EXPECT_EQ(error_of(read_legacy_database(body_flipped)), "checksum mismatch: file is corrupt");

    Bytes longer = good;
    longer.resize(good.size() + 4096, 0);
    EXPECT_EQ(error_of(read_legacy_database(longer)),
              fmt::format("file length mismatch: header says {}, got {}", len, len + 4096));

    // With both the length and the digest wrong, the length message shows which check comes first.
    Bytes both = longer;
    both[30] ^= 0x01;
    EXPECT_EQ(error_of(read_legacy_database(both)),
              fmt::format("file length mismatch: header says {}, got {}", len, len + 4096));
}

TEST(LegacyRead, PagedFormatRefusals) {
    const Bytes rec = two_col_record("t", {{1, "a"}});
    const Bytes good = v2_file({{"t", rec}});
    ASSERT_TRUE(read_legacy_database(good));

    struct Case {
        const char* what;
        // Each file is made when its case runs, from a fresh copy of the good one, so the damage
        // of one case cannot reach the next. In version 2 the page size is at byte 6, the page
        // count at 10, the table count at 14 and the directory at 16.
        std::function<Bytes()> make;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"v2 of 4095 bytes", [&] { return Bytes(good.begin(), good.begin() + 4095); }, "file too small for paged format"},
        {"page size 8192", [&] { Bytes b = good; put32(b, 6, 8192); return b; }, "unsupported page size: 8192"},
        {"page count 3 with 2 pages", [&] { Bytes b = good; put32(b, 10, 3); return b; },
         "file truncated: fewer bytes than page count"},
        {"chain to page 99", [&] {
             // The record spills into a second page whose number is out of range.
             Bytes big = two_col_record("t", {{1, std::string(5000, 'q')}});
             // A page starts with four bytes naming the next page, followed by 4092 bytes of
             // payload. Page 1 begins at byte 4096, so writing there redirects the chain after its
             // first page.
             Bytes b = v2_file({{"t", big}});
             put32(b, 4096, 99);
             return b;
         }, "page 99 out of bounds"},
        {"first page out of bounds", [&] {
             Bytes b = good;
             // A directory entry is a four-byte name length, the name, the first page and the
             // record length. For the one-letter name "t" the first page is therefore at 16 + 4 +
             // 1 = 21. The file has pages 0 and 1, so page 7 does not exist.
             put32(b, 16 + 4 + 1, 7);
             return b;
         }, "page 7 out of bounds"},
        {"version 4", [&] { Bytes b = good; b[4] = 4; return b; }, "unsupported format version: 4"},
        {"directory entry crossing byte 4096", [&] {
             Bytes b = good;
             // This write covers bytes 14 to 17, the table count and the lower half of the name
             // length; both are set again below.
             put32(b, 14, 0);
             b[14] = 1;  // one entry
             // The name would end at 20 + 4096 = 4116, which is still inside the 8192-byte file.
             // The read has to fail all the same, because the directory is confined to the header
             // page.
             put32(b, 16, 4096);  // its name runs past the header page
             return b;
         }, "unexpected end of file"},
        {"directory entry with length 0", [&] { Bytes b = good; put32(b, 16 + 4 + 1 + 4, 0); return b; },
         "unexpected end of file"},
        {"table count above the entries", [&] { Bytes b = good; b[14] = 2; return b; }, "unexpected end of file"},
        {"chain that loops", [&] {
             // More than 9000 record bytes need three pages of 4092, so page 2 is a middle page
             // whose link is followed. Without the check for repeated pages the chain would go 1,
             // 2, 1 and fill the record with the wrong bytes.
             Bytes big = two_col_record("t", {{1, std::string(9000, 'q')}});
             Bytes b = v2_file({{"t", big}});
             put32(b, 2 * 4096, 1);  // page 2 leads back to page 1
             return b;
         }, "page 1 appears twice in the chain of table 't'"},
        {"chain ends early", [&] {
             Bytes big = two_col_record("t", {{1, std::string(5000, 'q')}});
             Bytes b = v2_file({{"t", big}});
             // A next page of 0 ends the chain. The directory still promises more than 5000 bytes,
             // of which one page can supply 4092.
             put32(b, 4096, 0);
             return b;
         }, "unexpected end of file"},
        {"v1 shorter than its header", [] { return to_bytes(std::string("DVKD\x01\x00\x01\x00", 8)); },
         "unexpected end of file"},
        {"v1 count above its records", [&] { Bytes b = v1_file({rec}); b[6] = 2; return b; }, "unexpected end of file"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(read_legacy_database(c.make())), c.expected) << c.what;
}

TEST(LegacyRead, RecordTagAndLengthErrors) {
    // Builds a record with one column and no rows in which just the three tag bytes vary, so the
    // tag under test is the sole reason for the refusal.
    auto column_record = [](std::uint8_t type, std::uint8_t def, std::uint8_t salt) {
        W w;
        w.str("t").u16(1).str("c").u8(type).u8(1).u8(def).u8(salt).u32(0);
        return w.b;
    };
    struct Case {
        Bytes record;
        std::string expected;
    };
    W cut;
    cut.str("t").u16(3);
    W zero_cols;
    // The count fits in 32 bits, and rows without columns take no bytes, so running out of input
    // would not stop the loop over them. An explicit limit of 2^20 = 1048576 has to.
    zero_cols.str("t").u16(0).u32(4000000000u);
    W long_text;
    // The single value is a text that claims 1000 bytes while the record ends right after the
    // length.
    long_text.str("t").u16(1).str("c").u8(1).u8(1).u8(0).u8(0).u32(1).u8(4).u32(1000);
    const std::vector<Case> cases = {
        {column_record(8, 0, 0), "invalid data type tag: 8"},
        {column_record(1, 3, 0), "invalid default tag: 3"},
        {column_record(1, 0, 2), "invalid salt tag: 2"},
        {cut.b, "unexpected end of file"},
        {zero_cols.b, "row count 4000000000 of a table without columns exceeds 1048576"},
        {long_text.b, "unexpected end of file"},
    };
    for (const Case& c : cases) {
        ByteCursor cur{c.record, 0};
        auto t = decode_legacy_table(cur);
        ASSERT_FALSE(t) << c.expected;
        EXPECT_EQ(t.error().message, c.expected);
        EXPECT_EQ(t.error().kind, Error::Kind::Storage);
    }
    // A record without columns still reads its (small) row count.
    W none;
    none.str("t").u16(0).u32(3);
    ByteCursor cur{none.b, 0};
    auto t = decode_legacy_table(cur);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->rows.size(), 3u);
    // The cursor must stop exactly behind the record, since in a version 1 file the next record
    // starts there.
    EXPECT_EQ(cur.pos, none.b.size());
}

TEST_F(LegacyFiles, RecordOfExactlyOnePagePayloadFillsOnePage) {
    // Grow one text until the record is exactly 4092 bytes, then by one more byte.
    for (std::size_t extra : {0, 1}) {
        Database db = Database::new_();
        Table t;
        t.name = "t";
        t.columns = {Column{"c", DataType::of(DataType::Kind::Text), std::nullopt, std::nullopt, true}};
        t.rows = {{Value::text("")}};
        Bytes probe;
        ASSERT_TRUE(encode_legacy_table(t, probe));
        // The probe was encoded with an empty text, so each added character lengthens the record
        // by one byte. For a probe of p bytes, 4092 - p characters fill the page exactly, and
        // extra adds the byte that spills over.
        t.rows[0][0] = Value::text(std::string(4092 - probe.size() + extra, 'z'));
        db.tables.emplace("t", t);
        ASSERT_TRUE(write_legacy_snapshot(db, at("x")));
        Bytes file = slurp(at("x"));
        // One header page and one data page make 8192 bytes; the spilled byte costs a whole
        // further page, 12288 in all.
        ASSERT_EQ(file.size(), (2 + extra) * 4096);
        // The version 3 directory starts at byte 56. After the name length and the one-letter
        // name, the first page is at 61 and the record length at 65.
        EXPECT_EQ(get32(file, 56 + 4 + 1), 1u);            // first page
        EXPECT_EQ(get32(file, 56 + 4 + 1 + 4), 4092 + extra);  // record length
        EXPECT_EQ(get32(file, 4096), extra ? 2u : 0u);     // next of page 1
        if (extra) {
            EXPECT_EQ(get32(file, 2 * 4096), 0u);
        }
        auto back = read_legacy_database(file);
        ASSERT_TRUE(back) << back.error().message;
        expect_same_tables(db, *back);
        // The test's own version-2 writer lays the record out the same way.
        Bytes rec;
        ASSERT_TRUE(encode_legacy_table(t, rec));
        Bytes v2 = v2_file({{"t", rec}});
        // Versions 2 and 3 differ in the header page alone, so the comparison starts at byte 4096.
        EXPECT_TRUE(std::equal(v2.begin() + 4096, v2.end(), file.begin() + 4096));
    }
}

// ---------------------------------------------------------------------------
// The JSON document

TEST(LegacyJson, Fallbacks) {
    struct Case {
        std::string bytes;
        std::string prefix;
    };
    // Input that is not recognised as a binary snapshot is parsed as JSON. The five bytes of the
    // first case get a JSON error, although the eight-byte start in PagedFormatRefusals is taken
    // for version 1. Columns in the messages count from 1: in the second line of the overflow case
    // the member name and colon take 13 characters and the number 6, which gives column 19.
    const std::vector<Case> cases = {
        {std::string("DVKD\x01", 5), "parse failed: "},
        {"", "parse failed: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
             "literal at line 1 column 1"},
        {"{\"tables\":{}} x",
         "parse failed: syntax error while parsing value - invalid literal; expected end of input at line 1 column 15"},
        {"{\"tables\":{\"t\":{\"name\":\"t\",\"columns\":[],\"rows\":[],\n\"next_rowid\":-1e999}}}",
         "parse failed: number overflow at line 2 column 19"},
        {"\"t\xff\"", "read failed: "},
        {"[]", "parse failed: "},
        {"{}", "parse failed: missing field 'tables'"},
        {R"({"tables":{"t":{"name":"t","columns":[{"name":"a","data_type":"Int"}],"rows":[[{"Int":1},{"Int":2}]]}}})",
         "parse failed: table 't': row 0 has 2 values, expected 1"},
        {R"({"tables":{"t":{"name":"t","columns":[],"rows":[]},"t":{"name":"t","columns":[],"rows":[]}}})",
         "parse failed: "},
        {R"({"tables":{"t":{"name":"t","columns":[{"name":"a"}],"rows":[]}}})", "parse failed: table 't': "},
        {R"({"tables":{"t":{"name":"t","columns":[{"name":"a","data_type":"Int"}],"rows":[[{"Nope":1}]]}}})",
         "parse failed: table 't': row 0: "},
        {R"({"tables":{"t":{"name":"t","columns":[],"rows":[[],[]],"rowids":[2,1]}}})",
         "parse failed: table 't': row ids do not ascend at 1"},
        {R"({"tables":{"t":{"columns":[],"rows":[]}}})", "parse failed: table 't': missing field 'name'"},
        {R"({"tables":{"t":{"name":"t","columns":[]}}})", "parse failed: table 't': missing field 'rows'"},
        {R"({"tables":[]})", "parse failed: 'tables' is not an object"},
        {R"({"tables":{"t":7}})", "parse failed: table 't' is not an object"},
        {R"({"tables":{"t":{"name":"t","columns":[],"rows":{}}}})", "parse failed: table 't': 'rows' is not an array"},
        {R"({"tables":{"t":{"name":"t","columns":[],"rows":[1]}}})", "parse failed: table 't': row 0 is not an array"},
        {R"({"tables":{"t":{"name":"t","rows":[],"columns":[],"rows":[]}}})",
         "parse failed: table 't': duplicate member 'rows'"},
        {R"({"tables":{},"tables":{}})", "parse failed: duplicate member 'tables'"},
        {R"({"tables":{"t":{"name":"t","columns":[{"name":"a","data_type":"Int"}],"rows":[[{"Int":1,"Int":2}]]}}})",
         "parse failed: duplicate member 'Int'"},
        {R"({"tables":{"t":{"name":"t","columns":[{"name":"a","data_type":"Int"}],"rows":[[)" + std::string(100, '[') +
             std::string(100, ']') + "]]}}}",
         "parse failed: JSON nested deeper than 64 levels"},
        {R"({"tables":{"t":{"name":"t","columns":[],"rows":[]}}})" "\x01", "parse failed: "},
    };
    for (const Case& c : cases) {
        auto r = read_legacy_database(to_bytes(c.bytes));
        ASSERT_FALSE(r) << c.bytes;
        EXPECT_EQ(r.error().kind, Error::Kind::Storage);
        // The start of the message is compared, because some cases leave the wording of the detail
        // after the prefix open.
        EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << c.bytes << " -> " << r.error().message;
    }
}

TEST(LegacyJson, MembersInAnyOrderAndSkippedSubtreesOfAnyDepth) {
    // Members that are not needed are skipped at any depth, here 5000 levels. The limit of 64
    // levels seen in Fallbacks applies to a value that is kept. The inner "tables" under "y" must
    // not be mistaken for the top-level one.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::string doc = R"({"x":)" + deep + R"(,"tables":{"t":{"rows":[[{"Int":1},"Null"]],"skip":)" + deep +
                            R"(,"next_rowid":5,"columns":[{"name":"a","data_type":"Int"},{"name":"b","data_type":"Text"}],)"
                            R"("name":"t"}},"y":{"tables":1}})";
    auto db = read_legacy_database(to_bytes(doc));
    ASSERT_TRUE(db) << db.error().message;
    const Table& t = db->tables.at("t");
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(debug_list(t.rows[0]), "[Int(1), Null]");
    // The stored next id is kept when it is already ahead, even though the document lists no row
    // ids.
    EXPECT_EQ(t.next_rowid, 5u);

    // The width of rows read before their columns is checked once the columns are known.
    auto bad = read_legacy_database(
        to_bytes(R"({"tables":{"t":{"rows":[[{"Int":1}]],"name":"t","columns":[]}}})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "parse failed: table 't': row 0 has 1 values, expected 0");
}

// A row of a table without columns costs no record bytes: the row limit holds for all such
// tables together, or a few bytes per table (or per log record) would ask for gigabytes.
Bytes empty_table_record(std::string_view name, std::uint32_t rows) {
    W w;
    w.str(name).u16(0).u32(rows);
    return w.b;
}
// This is 524289. One such table is well within the limit of 1048576 rows, but two hold 1048578,
// so a check made per table would let them pass.
constexpr std::uint32_t kHalfPlusOne = (1u << 19) + 1;
const std::string kEmptyRowLimit = "tables without columns hold more than 1048576 rows together";

TEST(LegacyRead, TablesWithoutColumnsShareOneRowLimit) {
    // Writes tables "a" and "b" with the given numbers of empty rows; the comma goes in before "b"
    // and before each row but the first.
    auto json_doc = [](std::uint32_t a, std::uint32_t b) {
        std::string doc = R"({"tables":{)";
        for (auto [name, rows] : {std::pair{"a", a}, std::pair{"b", b}}) {
            if (name[0] == 'b') doc += ',';
            doc += fmt::format(R"("{}":{{"name":"{}","columns":[],"rows":[)", name, name);
            for (std::uint32_t i = 0; i < rows; ++i) doc += i ? ",[]" : "[]";
            doc += "]}";
        }
        return to_bytes(doc + "}}");
    };
    struct Case {
        const char* what;
        Bytes file;
        std::string expected;  // empty: read, 2^20 rows in all
    };
    const std::vector<Case> cases = {
        {"v1 at the limit", v1_file({empty_table_record("a", kHalfPlusOne - 2), empty_table_record("b", kHalfPlusOne)}), ""},
        {"v1 beyond it", v1_file({empty_table_record("a", kHalfPlusOne), empty_table_record("b", kHalfPlusOne)}),
         kEmptyRowLimit},
        {"v2 beyond it",
         v2_file({{"a", empty_table_record("a", kHalfPlusOne)}, {"b", empty_table_record("b", kHalfPlusOne)}}),
         kEmptyRowLimit},
        {"json beyond it", json_doc(kHalfPlusOne, kHalfPlusOne), "parse failed: table 'b': " + kEmptyRowLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto db = read_legacy_database(c.file);
        if (!c.expected.empty()) {
            EXPECT_EQ(error_of(db), c.expected);
            continue;
        }
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(db->tables.at("a").rows.size() + db->tables.at("b").rows.size(), std::size_t{1} << 20);
    }
}

TEST_F(LegacyFiles, LogRecordsCannotPushTablesWithoutColumnsPastTheLimit) {
    const Bytes snap = v1_file({empty_table_record("e", 0)});
    Bytes log = log_header(snap);
    W add;
    // The payload is the tag for added rows, the table name, the row count and a column count of
    // 0. No values follow, so a handful of bytes asks for 524289 rows.
    add.u8(2).str("e").u32(kHalfPlusOne).u16(0);
    log_record(log, add.b);
    log_record(log, add.b);  // would pass the limit: replay stops before it
    auto db = read_legacy_database(snap);
    ASSERT_TRUE(db);
    // Replay reports true as soon as one record has been applied; stopping at a later record does
    // not turn that into a failure.
    EXPECT_TRUE(replay_legacy_log(*db, log, snap));
    EXPECT_EQ(db->tables.at("e").rows.size(), kHalfPlusOne);
    // What replay leaves can be written as a snapshot again.
    EXPECT_TRUE(write_legacy_snapshot(*db, at("x")));

    // The writer holds to the same limit, before it writes anything.
    Table second = db->tables.at("e");
    // The copy needs its own name to match its key. Tables e and f are each within the limit and
    // exceed it together.
    second.name = "f";
    db->tables.emplace("f", std::move(second));
    auto written = write_legacy_snapshot(*db, at("y"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, kEmptyRowLimit);
    EXPECT_FALSE(fs::exists(at("y.tmpwal")));
    EXPECT_FALSE(fs::exists(at("y")));
}

TEST(LegacyJson, TableWithoutColumnsIsHeldToTheEmptyRowLimit) {
    // Checks both sides of the limit for a single table. What the reader accepts at exactly 2^20
    // rows the encoder must accept as well, or a document could be read but not converted.
    for (std::size_t rows : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
        std::string doc = R"({"tables":{"t":{"name":"t","columns":[],"rows":[)";
        for (std::size_t i = 0; i < rows; ++i) doc += i ? ",[]" : "[]";
        doc += "]}}}";
        auto db = read_legacy_database(to_bytes(doc));
        if (rows == std::size_t{1} << 20) {
            ASSERT_TRUE(db) << db.error().message;
            Bytes rec;
            EXPECT_TRUE(encode_legacy_table(db->tables.at("t"), rec));
        } else {
            ASSERT_FALSE(db);
            // A single table beyond the limit gets a message with its own row count, not the one
            // about all tables together.
            EXPECT_EQ(db.error().message, "parse failed: table 't': row count 1048577 of a table without columns exceeds 1048576");
        }
    }
}

TEST(LegacyJson, TablesColumnsRowsAndRowIds) {
    // The unknown members "version" and "extra" are ignored, and the key "people" overrides the
    // name "other" inside the table. The two tables differ in their row ids: the first leaves them
    // out, the second lists them with a next id that is too low.
    const std::string doc = R"({
      "version": 9,
      "tables": {
        "people": {
          "name": "other",
          "columns": [
            {"name": "id", "data_type": "Pk"},
            {"name": "nick", "data_type": {"Str": 12}, "default": {"Literal": {"Text": "anon"}}, "nullable": false},
            {"name": "born", "data_type": "Date", "default": "Today", "salt": "s"}
          ],
          "rows": [[{"Uuid": "u1"}, {"Text": "ann"}, "Null"], [{"Uuid": "u2"}, {"Text": "bob"}, {"Date": "2001-02-03"}]],
          "extra": [1, 2, 3]
        },
        "ids": {"name": "ids", "columns": [{"name": "n", "data_type": "Int"}],
                "rows": [[{"Int": 5}], [{"Int": 6}]], "rowids": [4, 9], "next_rowid": 3}
      }
    })";
    auto db = read_legacy_database(to_bytes(doc));
    ASSERT_TRUE(db) << db.error().message;
    const Table& p = db->tables.at("people");
    EXPECT_EQ(p.name, "people");
    ASSERT_EQ(p.columns.size(), 3u);
    EXPECT_EQ(p.columns[1].data_type, DataType::str(12));
    EXPECT_FALSE(p.columns[1].nullable);
    EXPECT_EQ(p.columns[1].default_->value.as_text(), "anon");
    EXPECT_EQ(p.columns[2].default_->kind, ColumnDefault::Kind::Today);
    EXPECT_EQ(p.columns[2].salt, "s");
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.rows[1][2].kind(), Value::Kind::Date);
    // Without "rowids" the table looks as it does after a binary read: no ids, and 1 as the next
    // one.
    EXPECT_TRUE(p.rowids.empty());
    EXPECT_EQ(p.next_rowid, 1u);

    const Table& ids = db->tables.at("ids");
    EXPECT_EQ(ids.rowids, (std::vector<std::int64_t>{4, 9}));
    // A next row id at or below an id in use is raised past it.
    EXPECT_EQ(ids.next_rowid, 10u);
}

// ---------------------------------------------------------------------------
// The append log

class LogReplay : public ::testing::Test {
protected:
    void SetUp() override {
        // Table t starts with one row, so the counts in the tests below are 1 plus the rows that
        // replay added.
        snapshot = v1_file({two_col_record("t", {{1, "base"}})});
        auto db = read_legacy_database(snapshot);
        ASSERT_TRUE(db);
        base = std::move(*db);
    }
    std::size_t rows_after(const Bytes& log, bool expect_applied) {
        // Replay changes the database in place, so each call starts from a fresh read of the
        // snapshot. The flag tells whether at least one record was applied.
        auto db = read_legacy_database(snapshot);
        EXPECT_EQ(replay_legacy_log(*db, log, snapshot), expect_applied);
        return db->tables.contains("t") ? db->tables.at("t").rows.size() : 0;
    }
    Bytes snapshot;
    Database base = Database::new_();
};

TEST_F(LogReplay, RecordsApplyInOrderUntilOneCannot) {
    Bytes log = log_header(snapshot);
    log_record(log, rows_payload("t", 2, {{2, "r1"}}));
    log_record(log, rows_payload("t", 2, {{3, "r2"}, {4, "r3"}}));
    // The offset where the third record begins. Its head is four bytes of length and 32 of digest,
    // so the digest starts at third + 4 and the payload at third + 36.
    const std::size_t third = log.size();
    log_record(log, rows_payload("t", 2, {{5, "r4"}}));
    // One base row plus 1, 2 and 1 from the three records.
    EXPECT_EQ(rows_after(log, true), 5u);

    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::size_t rows;
    };
    // Damage to the third record costs its one row and nothing before it: 1 + 1 + 2 = 4. The huge
    // length tests the bounds arithmetic: in 32 bits, 0xFFFFFFF0 + 36 wraps round to 20 and would
    // look as if it fitted. A tail of 35 bytes is one short of a record head.
    const std::vector<Case> cases = {
        {"third digest damaged", [&](Bytes& l) { l[third + 4] ^= 1; }, 4},
        {"third payload damaged", [&](Bytes& l) { l.back() ^= 1; }, 4},
        {"third record torn", [&](Bytes& l) { l.resize(l.size() - 1); }, 4},
        {"third length huge", [&](Bytes& l) { put32(l, third, 0xFFFFFFF0u); }, 4},
        {"trailing bytes shorter than a record head", [&](Bytes& l) { l.resize(third + 35); }, 4},
    };
    for (const Case& c : cases) {
        Bytes l = log;
        c.damage(l);
        EXPECT_EQ(rows_after(l, true), c.rows) << c.what;
    }
}

TEST_F(LogReplay, LogOfAnotherSnapshotOrWithABadHeaderAppliesNothing) {
    Bytes log = log_header(snapshot);
    log_record(log, rows_payload("t", 2, {{2, "r1"}}));
    // The log header has 38 bytes: the magic, a version at byte 4, and from byte 6 to 37 the part
    // that ties the log to its snapshot. The offsets hit each field, the last one at both ends.
    for (std::size_t at : {std::size_t(0), std::size_t(4), std::size_t(6), std::size_t(37)}) {
        Bytes l = log;
        l[at] ^= 1;
        EXPECT_EQ(rows_after(l, false), 1u) << "byte " << at;
    }
    EXPECT_EQ(rows_after(Bytes(log.begin(), log.begin() + 37), false), 1u);
}

TEST_F(LogReplay, RecordsThatCannotApplyStopTheReplay) {
    W cut;  // the second row stops after its first value
    // The first row is complete and would fit the table. It must still not appear, because a
    // record is applied as a whole or not at all.
    cut.u8(2).str("t").u32(2).u16(2).val(Value::integer(2)).val(Value::text("ok")).val(Value::integer(3));
    struct Case {
        const char* what;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {"rows for a missing table", rows_payload("nope", 2, {{2, "r"}})},
        {"column count differs", rows_payload("t", 3, {{2, "r"}})},
        {"second row cut short", cut.b},
        {"empty payload", {}},
        {"unknown tag", {9, 1, 2}},
        {"whole table that does not decode", {1, 0, 0}},
    };
    for (const Case& c : cases) {
        Bytes log = log_header(snapshot);
        log_record(log, rows_payload("t", 2, {{2, "first"}}));
        log_record(log, c.payload);
        log_record(log, rows_payload("t", 2, {{9, "after"}}));
        // The count is the base row and "first". The intact record "after" is left out too, since
        // replay does not jump over a record it cannot apply.
        EXPECT_EQ(rows_after(log, true), 2u) << c.what;

        Bytes only = log_header(snapshot);
        log_record(only, c.payload);
        // With nothing applied before the bad record, replay returns false and the table is
        // untouched.
        EXPECT_EQ(rows_after(only, false), 1u) << c.what;
    }
}

TEST_F(LogReplay, WholeTableRecordAddsOrReplaces) {
    Bytes log = log_header(snapshot);
    // Tag 1 is followed directly by a complete table record, in the same form as in a snapshot.
    Bytes add = {1};
    Bytes rec = two_col_record("u", {{7, "seven"}});
    add.insert(add.end(), rec.begin(), rec.end());
    log_record(log, add);
    Bytes repl = {1};
    rec = two_col_record("t", {{8, "x"}, {9, "y"}, {10, "z"}});
    repl.insert(repl.end(), rec.begin(), rec.end());
    log_record(log, repl);
    // This record works only because the earlier one created "u": each record sees the tables as
    // the records before it left them.
    log_record(log, rows_payload("u", 2, {{11, "eleven"}}));
    auto db = read_legacy_database(snapshot);
    ASSERT_TRUE(replay_legacy_log(*db, log, snapshot));
    // Three rows and not four, since the record replaces the table together with its base row.
    EXPECT_EQ(db->tables.at("t").rows.size(), 3u);
    ASSERT_EQ(db->tables.at("u").rows.size(), 2u);
    EXPECT_EQ(db->tables.at("u").rows[1][1].as_text(), "eleven");
    EXPECT_TRUE(db->tables.at("u").rowids.empty());
}

TEST(LogReplayJson, LogContinuesAJsonDocument) {
    const std::string doc =
        R"({"tables":{"t":{"name":"t","columns":[{"name":"a","data_type":"Int"},{"name":"b","data_type":"Text"}],"rows":[]}}})";
    Bytes snap = to_bytes(doc);
    // The log is tied to the raw bytes of the document, so the same text must be handed to replay.
    // JSON that says the same with other spacing would not match.
    Bytes log = log_header(snap);
    log_record(log, rows_payload("t", 2, {{1, "a"}, {2, "b"}}));
    auto db = read_legacy_database(snap);
    ASSERT_TRUE(db);
    EXPECT_TRUE(replay_legacy_log(*db, log, snap));
    EXPECT_EQ(db->tables.at("t").rows.size(), 2u);
}

// ---------------------------------------------------------------------------
// The snapshot writer

TEST_F(LegacyFiles, NoTablesGiveOneHeaderPage) {
    Database db = Database::new_();
    ASSERT_TRUE(write_legacy_snapshot(db, at("x")));
    Bytes file = slurp(at("x"));
    ASSERT_EQ(file.size(), 4096u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "DVKD");
    EXPECT_EQ(file[4], 3);
    EXPECT_EQ(get32(file, 6), 4096u);
    EXPECT_EQ(get32(file, 10), 1u);
    // Version 3 puts the file length at byte 14, eight bytes wide, and the digest at 22. That
    // moves the table count to 54 and the directory to 56; here the lower half of the length is
    // read.
    EXPECT_EQ(get32(file, 14), 4096u);
    EXPECT_EQ(file[54] | (file[55] << 8), 0);
    auto sum = snapshot_checksum(file);
    ASSERT_TRUE(sum);
    EXPECT_TRUE(std::equal(sum->begin(), sum->end(), file.begin() + 22));
    // The digest is the SHA-256 of the file with its digest field zeroed.
    Bytes zeroed = file;
    std::fill(zeroed.begin() + 22, zeroed.begin() + 54, 0);
    EXPECT_EQ(*sum, digest(zeroed));
    EXPECT_FALSE(fs::exists(at("x.tmpwal")));
}

TEST_F(LegacyFiles, TablesGoInNameOrderOnConsecutivePagesAndTheLogIsRemoved) {
    Database db = Database::new_();
    // The names are given out of order, and "a" alone is long enough to need two pages, so a later
    // table starts at the right page only if the page count of "a" was taken into account.
    for (std::string name : {"b", "B", "a", "\xc3\xa9"}) {
        Table t;
        t.name = name;
        t.columns = {Column{"c", DataType::of(DataType::Kind::Text), std::nullopt, std::nullopt, true}};
        t.rows = {{Value::text(std::string(name == "a" ? 5000 : 10, 'v'))}};
        db.tables.emplace(name, std::move(t));
    }
    // A log left from before belongs to the old contents. A successful write removes it, whereas a
    // failed one has to keep it.
    spit(at("x.wal"), to_bytes("DVKW stale"));
    ASSERT_TRUE(write_legacy_snapshot(db, at("x")));
    EXPECT_FALSE(fs::exists(at("x.wal")));
    Bytes file = slurp(at("x"));
    ByteCursor dir{file, 56};
    std::vector<std::string> names;
    std::uint32_t expect_page = 1;
    for (int i = 0; i < 4; ++i) {
        auto name = read_len_prefixed_str(dir);
        ASSERT_TRUE(name);
        names.push_back(*name);
        const std::uint32_t first = get32(file, dir.pos);
        const std::uint32_t len = get32(file, dir.pos + 4);
        // The cursor has moved past the name but not past the two numbers read by offset, so it is
        // advanced by their eight bytes to reach the next entry.
        dir.pos += 8;
        EXPECT_EQ(first, expect_page) << *name;
        // Rounds up to whole pages: 4092 bytes give 1 and 4093 give 2.
        expect_page += (len + 4091) / 4092;
    }
    // The order is by bytes: "B" is 0x42, "a" 0x61, "b" 0x62, and the accented letter starts with
    // 0xc3.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
    // Counting started at 1 for the header page, so the next free page number equals the total
    // page count.
    EXPECT_EQ(get32(file, 10), expect_page);
}

TEST_F(LegacyFiles, FailedWriteLeavesTheDatabaseFileAsItWas) {
    const Bytes old = to_bytes("old contents");
    // These are the steps of a write in the order they happen. The new contents go to x.tmpwal and
    // take the place of x by the final rename, so an error at any of these steps leaves the old
    // file whole.
    for (Op op : {Op::Open, Op::Write, Op::Sync, Op::Rename}) {
        spit(at("x"), old);
        // All failures but the one at opening leave the temporary file behind, so it is removed
        // here or the check below would see the one from the previous round.
        fs::remove(at("x.tmpwal"));
        spit(at("x.wal"), to_bytes("log"));
        auto vfs = std::make_shared<FaultVfs>();
        vfs->fail(op);
        auto r = write_legacy_snapshot(feature_db(), at("x"), vfs);
        ASSERT_FALSE(r);
        const char* lead = op == Op::Open ? "snapshot create failed: " : op == Op::Write ? "snapshot write failed: "
                           : op == Op::Sync ? "snapshot fsync failed: " : "snapshot rename failed: ";
        EXPECT_EQ(r.error().message, std::string(lead) + "Input/output error (os error 5)");
        EXPECT_EQ(slurp(at("x")), old);
        EXPECT_EQ(fs::exists(at("x.tmpwal")), op != Op::Open);
        // The old snapshot is still in force, and the log may hold rows that it lacks.
        EXPECT_TRUE(fs::exists(at("x.wal")));
    }
}

TEST_F(LegacyFiles, HeaderOverflowWritesNothing) {
    Database db = Database::new_();
    // 56 + 12 per table + the names: 40 names of 90 bytes need 4136 bytes.
    for (int i = 0; i < 40; ++i) {
        Table t;
        // Pads the number with zeros to 90 characters, which gives 56 + 40 * (12 + 90) = 4136
        // bytes. The directory has to fit in the one header page.
        t.name = fmt::format("{:090}", i);
        db.tables.emplace(t.name, std::move(t));
    }
    auto r = write_legacy_snapshot(db, at("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "header overflow: 4136 bytes (max 4096)");
    EXPECT_FALSE(fs::exists(at("x")));
    EXPECT_FALSE(fs::exists(at("x.tmpwal")));
}

TEST_F(LegacyFiles, RowWiderOrNarrowerThanItsColumnsIsRefused) {
    Database db = feature_db();
    // Leaves nine values in the second row, which the message calls row 1 because rows count from
    // 0. The width is checked before the temporary file is created.
    db.tables.at("all").rows[1].pop_back();
    auto r = write_legacy_snapshot(db, at("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "row 1 of table 'all' has 9 values, expected 10");
    EXPECT_FALSE(fs::exists(at("x.tmpwal")));
}

TEST(LegacyPaths, SiblingPath) {
    // The suffix is appended to the whole path and does not replace an extension, so x.db becomes
    // x.db.wal. A trailing slash and an empty path get no special treatment.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x", "x.wal"}, {"dir/x.db", "dir/x.db.wal"}, {"/a/b/c", "/a/b/c.wal"}, {"/a/b/", "/a/b/.wal"}, {"", ".wal"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(sibling_path(in, "wal"), out) << in;
}

}  // namespace
}  // namespace quorlix
