#include "query/sort.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "support/values.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using testing::F;
using testing::I;
using testing::T;

// Hands out the given rows; fails with `error` instead of row number `fail_at` when set.
class RowsSource final : public Operator {
public:
    explicit RowsSource(std::vector<Row> rows, std::optional<std::size_t> fail_at = std::nullopt)
        : rows_(std::move(rows)), fail_at_(fail_at) {}
    NextRow next() override {
        if (fail_at_ && pos_ == *fail_at_) return fail(Error::execution("input broke"));
        if (pos_ < rows_.size()) return std::optional<Row>(rows_[pos_++]);
        return std::optional<Row>();
    }

private:
    std::vector<Row> rows_;
    std::optional<std::size_t> fail_at_;
    std::size_t pos_ = 0;
};

// Sorts spill into a fresh directory of each test.
class SortTest : public ::testing::Test {
protected:
    SortSpill spill(std::uint64_t run_rows) const { return SortSpill{run_rows, dir_.path()}; }

    std::vector<fs::path> spill_dirs() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            if (e.path().filename().string().starts_with("quorlix_sort_")) out.push_back(e.path());
        return out;
    }

    std::vector<std::string> run_files() const {
        std::vector<std::string> out;
        for (const auto& d : spill_dirs())
            for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<ExternalSort> sort_of(std::vector<Row> rows, std::vector<OrderKey> keys, std::uint64_t run_rows,
                                          std::optional<std::size_t> fail_at = std::nullopt) const {
        return std::make_unique<ExternalSort>(std::make_unique<RowsSource>(std::move(rows), fail_at), std::move(keys),
                                              spill(run_rows));
    }

    static std::vector<Row> drain(Operator& op) {
        std::vector<Row> out;
        for (;;) {
            auto r = op.next();
            EXPECT_TRUE(r.has_value()) << r.error().display();
            if (!r || !*r) return out;
            out.push_back(std::move(**r));
        }
    }

    testing::TempDir dir_{"sorttest"};
};

std::vector<std::int64_t> column_ints(const std::vector<Row>& rows, std::size_t col) {
    std::vector<std::int64_t> out;
    for (const Row& r : rows) out.push_back(r[col].is_null() ? -999 : r[col].as_int());
    return out;
}

TEST_F(SortTest, RunBoundariesSpillOnlyFromRunSizeAndAlwaysClean) {
    struct Case {
        std::size_t rows;
        std::uint64_t run_rows;
        std::vector<std::string> files;  // seen while merging
    };
    const std::vector<Case> cases = {
        {1, 2, {}},
        {2, 2, {"run_0000.sort"}},
        {3, 2, {"run_0000.sort", "run_0001.sort"}},
        {4, 0, {"run_0000.sort", "run_0001.sort", "run_0002.sort", "run_0003.sort"}},
        {0, 2, {}},
    };
    for (const Case& c : cases) {
        std::vector<Row> rows;
        for (std::size_t i = 0; i < c.rows; ++i) rows.push_back({I(static_cast<std::int64_t>(c.rows - i))});
        auto op = sort_of(rows, {{0, true}}, c.run_rows);
        auto first = op->next();
        ASSERT_TRUE(first.has_value()) << first.error().display();
        EXPECT_EQ(run_files(), c.files) << c.rows << " rows";
        std::vector<Row> out;
        if (*first) out.push_back(**first);
        for (Row& r : drain(*op)) out.push_back(std::move(r));
        std::vector<std::int64_t> expected;
        for (std::size_t i = 1; i <= c.rows; ++i) expected.push_back(static_cast<std::int64_t>(i));
        EXPECT_EQ(column_ints(out, 0), expected);
        op.reset();
        EXPECT_TRUE(spill_dirs().empty()) << c.rows << " rows";
    }
}

TEST_F(SortTest, RunNamesWidenPastFourDigits) {
    // The merge holds every run open at once: 10,001 runs need as many descriptors.
    struct rlimit lim {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 10100 && lim.rlim_max >= 10100) {
        lim.rlim_cur = 10100;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 10100) GTEST_SKIP() << "too few file descriptors for 10,001 runs";
    std::vector<Row> rows;
    for (int i = 0; i < 10001; ++i) rows.push_back({I(i % 7)});
    auto op = sort_of(rows, {{0, true}}, 1);
    ASSERT_TRUE(op->next().has_value());
    const auto files = run_files();
    ASSERT_EQ(files.size(), 10001u);
    EXPECT_TRUE(std::find(files.begin(), files.end(), "run_9999.sort") != files.end());
    EXPECT_TRUE(std::find(files.begin(), files.end(), "run_10000.sort") != files.end());
    op.reset();
    EXPECT_TRUE(spill_dirs().empty());
}

TEST_F(SortTest, RunRecordsHaveExactBytes) {
    const std::string path = dir_.path() + "/run.sort";
    ASSERT_TRUE(write_sort_run(path, {{I(5), T("a")}, {}, {F(1.0), F(-0.0), F(1e300), F(0.1), F(1e-7)}}).has_value());
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string expected = std::string("\x18\0\0\0", 4) + R"([{"Int":5},{"Text":"a"}])" +
                                 std::string("\x02\0\0\0", 4) + "[]";
    std::string floats = "[";
    for (double x : {1.0, -0.0, 1e300, 0.1, 1e-7}) floats += (floats.size() > 1 ? "," : "") + F(x).to_json_text();
    floats += "]";
    EXPECT_EQ(bytes, expected + std::string(1, static_cast<char>(floats.size())) + std::string(3, '\0') + floats);
    EXPECT_EQ(floats, R"([{"Float":1.0},{"Float":-0.0},{"Float":1e+300},{"Float":0.1},{"Float":1e-07}])");
}

// Rows of the usual cells are written straight into the run buffer; every cell must come out as
// the value writer's JSON form, byte for byte, including texts the direct path must leave to it
// (a quote, backslash or control byte at every place in an eight-byte word, bad UTF-8) and rows
// where one such cell sends the whole row the slow way.
TEST_F(SortTest, RunRecordsHoldEachCellsJsonFormByteForByte) {
    std::vector<Value> cells = {Value(), I(0), I(-1), I(testing::kMin), I(testing::kMax), F(0.0), F(-0.0), F(0.1),
                                F(1e300), F(-1e21), F(1e-7), F(5e-324), F(123456789.125), F(testing::kInf),
                                F(-testing::kInf), F(testing::kNaN), testing::B(true), testing::B(false), T(""),
                                T("a"), T("abcdefgh"), T(std::string(100, 'z')), T("tab\there"), T("del\x7f"),
                                T("caf\xc3\xa9 \xe2\x80\x94 abcdefgh"), T("bad \xff utf8"), T("ab\xed\xa0\x80"),
                                T(std::string("nul\0x", 5)), Value::uuid("0b0e6a3c-1f7e-4c38-9d3c-2c1f0a9e7b11"),
                                Value::date("2024-02-29"), Value::datetime("2024-02-29 23:59:59:999"),
                                Value::uuid("a\"b"), Value::date("x\\y")};
    for (const char bad : {'"', '\\', '\x01', '\x1f', '\n'})
        for (std::size_t at = 0; at < 17; ++at) {
            std::string t(17, 'm');
            t[at] = bad;
            cells.push_back(T(t));
        }
    std::vector<Row> rows;
    for (const Value& v : cells) rows.push_back({v});
    rows.push_back({I(1), T("x"), F(2.5)});
    rows.push_back({I(1), T("q\"uote"), F(2.5)});
    rows.push_back({F(testing::kNaN), T("x"), Value()});
    rows.push_back({});
    std::string expected;
    for (const Row& row : rows) {
        std::string text = "[";
        for (std::size_t i = 0; i < row.size(); ++i) text += (i ? "," : "") + row[i].to_json_text();
        text += "]";
        const auto n = static_cast<std::uint32_t>(text.size());
        expected += std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 24)} + text;
    }
    const std::string path = dir_.path() + "/cells.sort";
    ASSERT_TRUE(write_sort_run(path, rows).has_value());
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, expected);
    // And they read back as what was written (the writer puts U+FFFD for bad UTF-8).
    auto file = SortRunFile::open(path);
    ASSERT_TRUE(file.has_value());
    for (const Row& want : rows) {
        auto got = read_sort_row(*file);
        ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "end" : got.error().display());
        ASSERT_EQ((*got)->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((**got)[i].kind(), want[i].kind());
            EXPECT_EQ((**got)[i].to_json_text(), want[i].to_json_text());
        }
    }
}

TEST_F(SortTest, SpillDirectoryAndRunFilesArePrivate) {
    auto op = sort_of({{I(2)}, {I(1)}}, {{0, true}}, 1);
    ASSERT_TRUE(op->next().has_value());
    const auto dirs = spill_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(dirs[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dirs[0] / "run_0000.sort").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dirs[0].filename().string().size(), std::string("quorlix_sort_").size() + 36);
}

TEST_F(SortTest, WriteRefusesAnExistingFileOrLink) {
    const std::string path = dir_.path() + "/taken.sort";
    { std::ofstream(path) << "x"; }
    auto r = write_sort_run(path, {{I(1)}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("create sort run: ")) << r.error().message;
    fs::create_symlink(dir_.path() + "/elsewhere", dir_.path() + "/link.sort");
    EXPECT_FALSE(write_sort_run(dir_.path() + "/link.sort", {{I(1)}}).has_value());
    EXPECT_FALSE(fs::exists(dir_.path() + "/elsewhere"));
}

TEST_F(SortTest, EqualKeysKeepInputOrderAcrossRuns) {
    std::vector<Row> rows;
    for (int i = 0; i < 40000; ++i) rows.push_back({I((i * 31) % 3), I(i)});
    auto op = sort_of(rows, {{0, true}}, 4096);
    const auto out = drain(*op);
    ASSERT_EQ(out.size(), rows.size());
    for (std::size_t i = 1; i < out.size(); ++i) {
        ASSERT_LE(out[i - 1][0].as_int(), out[i][0].as_int());
        if (out[i - 1][0].as_int() == out[i][0].as_int()) {
            ASSERT_LT(out[i - 1][1].as_int(), out[i][1].as_int());
        }
    }
}

TEST_F(SortTest, NullsFirstAscendingLastDescendingAndMixedDirections) {
    std::vector<Row> rows = {{I(2), I(1)}, {Value(), I(2)}, {I(1), I(3)}, {I(2), I(4)}};
    for (std::uint64_t run_rows : {100u, 1u}) {
        auto asc = sort_of(rows, {{0, true}}, run_rows);
        EXPECT_EQ(column_ints(drain(*asc), 0), (std::vector<std::int64_t>{-999, 1, 2, 2}));
        auto desc = sort_of(rows, {{0, false}}, run_rows);
        EXPECT_EQ(column_ints(drain(*desc), 0), (std::vector<std::int64_t>{2, 2, 1, -999}));
        auto mixed = sort_of(rows, {{0, true}, {1, false}}, run_rows);
        EXPECT_EQ(column_ints(drain(*mixed), 1), (std::vector<std::int64_t>{2, 3, 4, 1}));
    }
}

TEST_F(SortTest, NonFiniteFloatsSurviveASpill) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Row> rows = {{F(testing::kInf)}, {F(-testing::kInf)}, {F(nan)}, {F(-nan)}, {F(1.5)}};
    auto op = sort_of(rows, {}, 1);
    const auto out = drain(*op);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0][0].as_float(), testing::kInf);
    EXPECT_EQ(out[1][0].as_float(), -testing::kInf);
    EXPECT_TRUE(std::isnan(out[2][0].as_float()));
    EXPECT_FALSE(std::signbit(out[2][0].as_float()));
    EXPECT_TRUE(std::isnan(out[3][0].as_float()));
    EXPECT_TRUE(std::signbit(out[3][0].as_float()));
    EXPECT_EQ(out[4][0].as_float(), 1.5);
}

TEST_F(SortTest, EveryValueKindRoundTripsThroughARun) {
    const Row row = {I(testing::kMin), I(testing::kMax), F(-0.0), F(1e300), F(0.1), F(5e-324), testing::B(true),
                     testing::B(false), Value(), T(""), T("quote \" back\\ tab\t nl\n"), T("caf\xc3\xa9 \xe2\x80\x94"),
                     Value::uuid("0b0e6a3c-1f7e-4c38-9d3c-2c1f0a9e7b11"), Value::date("2024-02-29"),
                     Value::datetime("2024-02-29 23:59:59:999")};
    const std::string path = dir_.path() + "/kinds.sort";
    ASSERT_TRUE(write_sort_run(path, {row, {}}).has_value());
    auto file = SortRunFile::open(path);
    ASSERT_TRUE(file.has_value());
    auto back = read_sort_row(*file);
    ASSERT_TRUE(back.has_value() && back->has_value()) << (back ? "end" : back.error().display());
    ASSERT_EQ((*back)->size(), row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
        EXPECT_EQ((**back)[i].kind(), row[i].kind()) << i;
        EXPECT_EQ((**back)[i].debug(), row[i].debug()) << i;
    }
    EXPECT_TRUE(std::signbit((**back)[2].as_float()));
    auto empty = read_sort_row(*file);
    ASSERT_TRUE(empty.has_value() && empty->has_value());
    EXPECT_TRUE((*empty)->empty());
}

TEST_F(SortTest, InputFailureAfterASpillIsReturnedUnchangedAndCleansUp) {
    std::vector<Row> rows;
    for (int i = 0; i < 40001; ++i) rows.push_back({I(i)});
    auto op = sort_of(rows, {{0, true}}, 32768, 40000);
    auto r = op->next();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::execution("input broke"));
    EXPECT_TRUE(spill_dirs().empty());
}

TEST_F(SortTest, DroppedMidMergeRemovesTheSpillDirectory) {
    std::vector<Row> rows;
    for (int i = 0; i < 10; ++i) rows.push_back({I(10 - i)});
    auto op = sort_of(rows, {{0, true}}, 3);
    ASSERT_TRUE(op->next().has_value());
    ASSERT_TRUE(op->next().has_value());
    EXPECT_EQ(spill_dirs().size(), 1u);
    op.reset();
    EXPECT_TRUE(spill_dirs().empty());
}

TEST_F(SortTest, UncreatableTmpdirFailsWithTheSystemText) {
    const std::string file = dir_.path() + "/plain_file";
    { std::ofstream(file) << "x"; }
    const std::string beneath = file + "/sub";
    ExternalSort sorted(std::make_unique<RowsSource>(std::vector<Row>{{I(1)}}), std::vector<OrderKey>{{0, true}},
                        SortSpill{10, beneath});
    auto* op = &sorted;
    auto r = op->next();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::Storage);
    EXPECT_TRUE(r.error().display().starts_with("Storage error: sort spill dir: ")) << r.error().display();
    EXPECT_GT(r.error().message.size(), std::string("sort spill dir: ").size());
}

TEST_F(SortTest, DamagedRunFilesAreErrorsNeverAShortRun) {
    const std::string good = std::string("\x02\0\0\0", 4) + "[]";
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: one row, then the end
    };
    const std::vector<Case> cases = {
        {"whole record", good, ""},
        {"cut after one length byte", good + std::string("\x05", 1), "read sort run: unexpected end of file"},
        {"cut after three length bytes", good + std::string("\x05\0\0", 3), "read sort run: unexpected end of file"},
        {"cut inside the body", good + std::string("\x05\0\0\0[]", 6), "read sort row body: unexpected end of file"},
        {"huge length", good + std::string("\xff\xff\xff\xff[]", 6), "read sort row body: unexpected end of file"},
        {"not an array", good + std::string("\x02\0\0\0{}", 6), "decode sort row: invalid type: object, expected a sequence"},
        {"not json", good + std::string("\x02\0\0\0[x", 6), ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir_.path() + "/damaged.sort";
        fs::remove(path);
        { std::ofstream(path, std::ios::binary) << c.bytes; }
        auto file = SortRunFile::open(path);
        ASSERT_TRUE(file.has_value());
        auto first = read_sort_row(*file);
        ASSERT_TRUE(first.has_value() && first->has_value()) << c.name;
        auto second = read_sort_row(*file);
        if (c.error.empty() && std::string(c.name) == "whole record") {
            ASSERT_TRUE(second.has_value()) << c.name;
            EXPECT_FALSE(second->has_value());
        } else {
            ASSERT_FALSE(second.has_value()) << c.name;
            EXPECT_EQ(second.error().kind, Error::Kind::Storage);
            if (!c.error.empty())
                EXPECT_EQ(second.error().message, c.error) << c.name;
            else
                EXPECT_TRUE(second.error().message.starts_with("decode sort row: ")) << c.name;
        }
    }
}

// Rows of a run are read by a quick reader for the form the sort writes; whatever it takes must
// read exactly as the strict JSON reader reads it, and whatever that reader refuses must still
// be refused: numbers outside the JSON grammar or an Int, escapes, control bytes, bad UTF-8 (at
// every place in an eight-byte word), unknown kinds, white space.
TEST_F(SortTest, RunRowsReadAsTheStrictJsonReaderReadsThem) {
    const std::vector<std::string> cells = {
        R"("Null")", R"({"Int":0})", R"({"Int":-0})", R"({"Int":7})", R"({"Int":007})", R"({"Int":-07})",
        R"({"Int":9223372036854775807})", R"({"Int":-9223372036854775808})", R"({"Int":9223372036854775808})",
        R"({"Int":-9223372036854775809})", R"({"Int":99999999999999999999})", R"({"Int":1.0})", R"({"Int":1e3})",
        R"({"Int":-})", R"({"Int":})", R"({"Int":+1})", R"({"Float":1.5})", R"({"Float":-0.0})", R"({"Float":5})",
        R"({"Float":1E2})", R"({"Float":1e+300})", R"({"Float":1e-07})", R"({"Float":0.1})", R"({"Float":.5})",
        R"({"Float":1.})", R"({"Float":01.5})", R"({"Float":+1})", R"({"Float":1e})", R"({"Float":1e400})",
        R"({"Float":-1e400})", R"({"Float":1e-400})", R"({"Float":4.9e-324})", R"({"Float":"NaN"})",
        R"({"Float":"inf"})", R"({"Float":"-inf"})", R"({"Float":"nan"})", R"({"Float":nan})", R"({"Float":inf})",
        R"({"Bool":true})", R"({"Bool":false})", R"({"Bool":1})", R"({"Text":""})", R"({"Text":"abcdefgh"})",
        R"({"Text":"abcdefghijklmnopq"})", R"({"Text":"abcdefgh\"ij"})", R"({"Text":"a\\b"})",
        R"({"Text":"abcdefgh\u00e9"})", "{\"Text\":\"abcdefghi\x01jk\"}", "{\"Text\":\"abcdefghijklmno\x1f\"}",
        "{\"Text\":\"abcdefg\x7f\"}", "{\"Text\":\"abcdefghij caf\xc3\xa9\"}", "{\"Text\":\"abcdefghij\xc3\"}",
        "{\"Text\":\"abcdefghijklm\xff\"}", "{\"Text\":\"abcdefghijk\xe2\x80\x94xyz\"}",
        "{\"Text\":\"ab\xed\xa0\x80\"}", R"({"Text":"unterminated)", R"({"Uuid":"0b0e6a3c"})",
        R"({"Date":"2024-02-29"})", R"({"DateTime":"2024-02-29 23:59:59:999"})", R"({"Dates":"x"})",
        R"({"Text":5})", R"({"Int":5,"Int":6})", R"({"Int":5,"Float":6})", R"({ "Int": 5 })", R"({"Int":5}x)",
        R"({"int":5})", R"("null")"};
    const auto same = [](const Value& a, const Value& b) {
        return a.kind() == b.kind() && a.debug() == b.debug() &&
               (a.kind() != Value::Kind::Float || std::signbit(a.as_float()) == std::signbit(b.as_float()));
    };
    const std::string path = dir_.path() + "/cells.sort";
    for (const std::string& cell : cells) {
        // The strict reader's verdict on the cell alone, beside a cell the quick reader takes.
        auto strict = Value::parse_json(cell);
        const std::string body = "[" + cell + R"(,{"Text":"after"}])";
        const std::uint32_t n = static_cast<std::uint32_t>(body.size());
        fs::remove(path);
        {
            std::ofstream out(path, std::ios::binary);
            const char length[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                                    static_cast<char>(n >> 24)};
            out.write(length, 4);
            out << body;
        }
        auto file = SortRunFile::open(path);
        ASSERT_TRUE(file.has_value());
        auto row = read_sort_row(*file);
        if (!strict) {
            ASSERT_FALSE(row.has_value()) << cell;
            EXPECT_TRUE(row.error().message.starts_with("decode sort row: ")) << cell << ": " << row.error().message;
            continue;
        }
        ASSERT_TRUE(row.has_value()) << cell << ": " << row.error().display();
        ASSERT_TRUE(row->has_value()) << cell;
        ASSERT_EQ((*row)->size(), 2u) << cell;
        EXPECT_TRUE(same((**row)[0], *strict)) << cell << ": " << (**row)[0].debug() << " vs " << strict->debug();
        EXPECT_TRUE(same((**row)[1], T("after"))) << cell;
    }
}

// Most Float texts are read by a short exact route; every text must give the bits the full
// conversion gives: random doubles in their written form, and decimal texts around the route's
// limits (2^53, 10^22, 19 digits, subnormals).
TEST_F(SortTest, RunFloatsReadAsTheFullConversionReadsThem) {
    std::vector<std::string> texts = {"0",    "-0",   "0.0",  "-0.0", "9007199254740992", "9007199254740993",
                                      "9007199254740993.0", "1e22", "1e23", "-1e22", "1.5e-22", "1e-23",
                                      "1234567890123456789", "12345678901234567890", "0.30000000000000004",
                                      "4.9e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "123456.5",
                                      "0.000000000000000000001", "1E+2", "1e-0", "8.5e1"};
    std::mt19937_64 rng(29);
    for (int i = 0; i < 3000; ++i) {
        double x = 0;
        const std::uint64_t bits = rng();
        std::memcpy(&x, &bits, sizeof x);
        if (std::isfinite(x)) texts.push_back(F(x).to_json_text().substr(9, F(x).to_json_text().size() - 10));
        // Short decimals with an exponent near the exact route's edge.
        texts.push_back(fmt::format("{}{}.{}e{}", rng() % 2 ? "-" : "", rng() % 100000000, rng() % 1000,
                                    static_cast<int>(rng() % 60) - 30));
    }
    const std::string path = dir_.path() + "/floats.sort";
    {
        std::ofstream out(path, std::ios::binary);
        for (const std::string& t : texts) {
            const std::string body = "[{\"Float\":" + t + "}]";
            const auto n = static_cast<std::uint32_t>(body.size());
            out << std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                               static_cast<char>(n >> 24)}
                << body;
        }
    }
    auto file = SortRunFile::open(path);
    ASSERT_TRUE(file.has_value());
    for (const std::string& t : texts) {
        double want = 0;
        std::from_chars(t.data(), t.data() + t.size(), want);
        auto got = read_sort_row(*file);
        ASSERT_TRUE(got.has_value() && got->has_value()) << t << (got ? "" : got.error().display());
        ASSERT_EQ((*got)->size(), 1u) << t;
        const double x = (**got)[0].as_float();
        EXPECT_EQ(std::memcmp(&x, &want, sizeof x), 0) << t << ": " << x << " vs " << want;
    }
}

// Run files are read through a 64 KiB buffer; a length field cut by the buffer's end must be
// gathered whole, never read as a short file or a wrong length.
TEST_F(SortTest, LengthFieldsAcrossTheReadBufferEndReadWhole) {
    constexpr std::size_t kBuffer = 1 << 16;
    constexpr std::size_t kRecordOverhead = 4 + std::string_view("[{\"Text\":\"\"}]").size();
    for (std::size_t short_by = 0; short_by <= 4; ++short_by) {
        // The second record's length field starts `short_by` bytes before the buffer's end.
        const std::vector<Row> rows = {{T(std::string(kBuffer - kRecordOverhead - short_by, 'x'))}, {I(7)}, {T("end")}};
        const std::string path = dir_.path() + fmt::format("/straddle_{}.sort", short_by);
        ASSERT_TRUE(write_sort_run(path, rows).has_value());
        auto file = SortRunFile::open(path);
        ASSERT_TRUE(file.has_value());
        for (const Row& want : rows) {
            auto got = read_sort_row(*file);
            ASSERT_TRUE(got.has_value()) << short_by << ": " << got.error().display();
            ASSERT_TRUE(got->has_value()) << short_by;
            EXPECT_EQ(**got, want) << short_by;
        }
        auto end = read_sort_row(*file);
        ASSERT_TRUE(end.has_value()) << short_by;
        EXPECT_FALSE(end->has_value()) << short_by;
    }
}

// A cell of every kind whose first key cell could decide wrongly: Null, Ints and Floats that
// tie or nearly tie across kinds (-0.0, NaN, 2^53 + 1), texts sharing their first eight bytes or
// holding a NUL byte, and the kinds that always take the whole comparison (Bool, Uuid, Date).
Value tricky_cell(std::mt19937& rng) {
    static const std::vector<Value> cells = {
        Value(), I(-1), I(0), I(1), I(2), I(9007199254740993), I(testing::kMin), F(-0.0), F(0.0), F(1.0), F(1.5),
        F(9007199254740992.0), F(testing::kNaN), F(-testing::kNaN), F(-testing::kInf), T(""), T("a"),
        T(std::string("a\0", 2)), T(std::string("a\0b", 3)), T("abcdefgh"), T("abcdefghi"), T("abcdefghj"),
        T("abcdefg"), T("\xff\xfe"), testing::B(false), testing::B(true), Value::uuid("abcdefgh-1"),
        Value::date("2024-01-01"), Value::datetime("2024-01-01 00:00:00"), Value::uuid("0")};
    return cells[rng() % cells.size()];
}

TEST(SortKeys, KeyedSortAgreesWithAStableSortOnTheComparator) {
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        std::vector<Row> rows;
        for (int i = 0; i < 200; ++i) rows.push_back({tricky_cell(rng), tricky_cell(rng)});
        const std::vector<OrderKey> keys = {{0, round % 2 == 0}, {1, round % 3 == 0}};
        std::vector<std::size_t> expected(rows.size()), got(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) expected[i] = got[i] = i;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::size_t a, std::size_t b) { return sort_key_less(rows, keys, a, b); });
        stable_sort_by_order_keys(rows, keys, got);
        ASSERT_EQ(got, expected) << "round " << round;
    }
}

// A lone ORDER BY column of one kind throughout is ordered by its key cells alone, up to ties:
// every byte of those keys must order as the values do (signs, -0.0, NaNs, infinities, texts
// sharing eight bytes or holding NULs), ascending and descending, and ties must keep the input
// order, as the comparator's stable sort does; with a second key the stable sort decides.
TEST(SortKeys, ColumnsOfOneKindSortAsTheComparatorsStableSort) {
    using testing::kInf;
    using testing::kMax;
    using testing::kMin;
    using testing::kNaN;
    const std::vector<std::pair<const char*, std::vector<Value>>> pools = {
        {"ints", {I(kMin), I(kMin + 1), I(-65536), I(-256), I(-255), I(-1), I(0), I(1), I(255), I(256), I(65535),
                  I(1LL << 32), I((1LL << 32) + 1), I(kMax - 1), I(kMax)}},
        {"floats", {F(-kInf), F(-1e300), F(-1.5), F(-5e-324), F(-0.0), F(0.0), F(5e-324), F(0.5), F(1.0), F(1.5),
                    F(9007199254740992.0), F(1e300), F(kInf), F(kNaN), F(-kNaN)}},
        {"texts", {T(""), T(std::string("\0", 1)), T("a"), T(std::string("a\0", 2)), T(std::string("a\0b", 3)),
                   T("abcdefg"), T("abcdefgh"), T(std::string("abcdefgh\0", 9)), T("abcdefghi"), T("abcdefghj"),
                   T("abcdefgi"), T("b"), T("\x7f"), T("\x80"), T("\xff\xfe"), T("\xff\xff\xff\xff\xff\xff\xff\xff")}},
    };
    std::mt19937 rng(5);
    for (const auto& [name, pool] : pools) {
        for (int round = 0; round < 24; ++round) {
            std::vector<Row> rows;
            for (int i = 0; i < 400; ++i)
                rows.push_back({pool[rng() % pool.size()], tricky_cell(rng)});
            std::vector<OrderKey> keys = {{0, round % 2 == 0}};
            if (round % 4 >= 2) keys.push_back({1, round % 8 < 4});
            std::vector<std::size_t> expected(rows.size()), got(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) expected[i] = got[i] = i;
            std::stable_sort(expected.begin(), expected.end(),
                             [&](std::size_t a, std::size_t b) { return sort_key_less(rows, keys, a, b); });
            stable_sort_by_order_keys(rows, keys, got);
            ASSERT_EQ(got, expected) << name << " round " << round;
        }
    }
}

// Rows lent in place by a shared scan, rows handed over by an operator, and the plain
// comparator with no key read ahead must all come out in the same order, in memory and merged
// from runs, whatever mix of kinds the keys hold.
TEST_F(SortTest, LentOwnedAndComparatorSortsGiveTheSameRows) {
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round) {
        auto rows = std::make_shared<std::vector<Row>>();
        for (int i = 0; i < 300; ++i) rows->push_back({tricky_cell(rng), tricky_cell(rng), I(i)});
        const std::vector<OrderKey> keys = {{0, round % 2 == 0}, {1, round % 4 < 2}};
        for (std::uint64_t run_rows : {1u, 7u, 64u, 1000u}) {
            ExternalSort by_fn(std::make_unique<RowsSource>(*rows), order_keys_comparator(keys), spill(run_rows));
            ExternalSort owned(std::make_unique<RowsSource>(*rows), keys, spill(run_rows));
            ExternalSort lent(std::make_unique<SharedRowsScan>(rows), keys, spill(run_rows));
            const auto expected = drain(by_fn);
            ASSERT_EQ(expected.size(), rows->size());
            for (Operator* op : {static_cast<Operator*>(&owned), static_cast<Operator*>(&lent)}) {
                const auto got = drain(*op);
                ASSERT_EQ(got.size(), expected.size());
                for (std::size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(debug_list(got[i]), debug_list(expected[i])) << "round " << round << " run " << run_rows;
            }
        }
    }
    EXPECT_TRUE(spill_dirs().empty());
}

// The merge picks the next row among the runs' heads; whatever the number of runs (one, a
// power of two, one more or less), it must give the stable sort's order of the whole input,
// rows tied on every key in input order.
TEST_F(SortTest, MergedRunsGiveTheInMemoryStableOrderForAnyNumberOfRuns) {
    // No Uuid or date kinds: with a Text among them the comparisons are no strict weak order
    // (each can sort below the next), and no one order of the input is the right one.
    std::mt19937 rng(3);
    std::vector<Row> rows;
    while (rows.size() < 257) {
        Value cell = tricky_cell(rng);
        const auto kind = cell.kind();
        if (kind == Value::Kind::Uuid || kind == Value::Kind::Date || kind == Value::Kind::DateTime) continue;
        const auto i = static_cast<std::int64_t>(rows.size());
        rows.push_back({std::move(cell), I(i % 3), I(i)});
    }
    for (const std::vector<OrderKey>& keys : {std::vector<OrderKey>{{0, true}}, std::vector<OrderKey>{{1, false}},
                                              std::vector<OrderKey>{{1, true}, {0, false}}}) {
        std::vector<Row> expected = rows;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const Row& a, const Row& b) { return compare_by_order_keys(keys, a, b) < 0; });
        for (std::uint64_t run_rows : {1u, 2u, 3u, 15u, 16u, 17u, 64u, 129u, 257u}) {
            auto op = sort_of(rows, keys, run_rows);
            const auto got = drain(*op);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i][2].as_int(), expected[i][2].as_int()) << "run_rows " << run_rows << " at " << i;
        }
    }
    EXPECT_TRUE(spill_dirs().empty());
}

// A sort under a LIMIT n writes only the first n rows of each run, yet must hand out the whole
// sort's first n rows: ties in input order, Nulls where the whole sort puts them, for rows lent in
// place or handed over, any run size, and keys of every kind, also mixes (a Uuid, a Date and a
// Text) whose comparisons are no strict weak order, where the runs' merge decides.
TEST_F(SortTest, SortUnderALimitHandsOutTheWholeSortsFirstRows) {
    std::mt19937 rng(19);
    for (int round = 0; round < 12; ++round) {
        auto rows = std::make_shared<std::vector<Row>>();
        const std::size_t count = round == 0 ? 0 : 90 + static_cast<std::size_t>(round);
        // Every fourth round comes sorted already: the first run alone then holds all it takes.
        for (std::size_t i = 0; i < count; ++i)
            rows->push_back({round % 4 == 3 ? I(static_cast<std::int64_t>(i / 2)) : tricky_cell(rng),
                             I(static_cast<std::int64_t>(i % 3)), I(static_cast<std::int64_t>(i))});
        const std::vector<OrderKey> keys = round % 4 == 3 ? std::vector<OrderKey>{{0, true}}
                                           : round % 3 == 0 ? std::vector<OrderKey>{{0, false}}
                                           : round % 3 == 1 ? std::vector<OrderKey>{{0, true}}
                                                            : std::vector<OrderKey>{{1, false}, {0, true}};
        for (std::uint64_t run_rows : {1u, 7u, 64u, 1000u}) {
            ExternalSort whole(std::make_unique<RowsSource>(*rows), keys, spill(run_rows));
            const auto expected = drain(whole);
            ASSERT_EQ(expected.size(), count);
            for (std::size_t taken : {std::size_t{0}, std::size_t{1}, std::size_t{6}, std::size_t{7}, std::size_t{30},
                                      count, count + 5}) {
                for (bool lent : {false, true}) {
                    OperatorPtr input = lent ? OperatorPtr(std::make_unique<SharedRowsScan>(rows))
                                             : OperatorPtr(std::make_unique<RowsSource>(*rows));
                    Limit cut(std::make_unique<ExternalSort>(std::move(input), keys, spill(run_rows), taken), taken);
                    const auto got = drain(cut);
                    ASSERT_EQ(got.size(), std::min(taken, count));
                    for (std::size_t i = 0; i < got.size(); ++i)
                        ASSERT_EQ(debug_list(got[i]), debug_list(expected[i]))
                            << "round " << round << " run " << run_rows << " taken " << taken << " at " << i;
                }
            }
        }
    }
    EXPECT_TRUE(spill_dirs().empty());
}

// What makes the LIMIT cheap: a spilled run holds no more rows than the consumer takes.
TEST_F(SortTest, SortUnderALimitSpillsOnlyTheRowsItCanHandOut) {
    std::vector<Row> rows;
    for (int i = 0; i < 100; ++i) rows.push_back({I((i * 37) % 100)});
    ExternalSort sort(std::make_unique<RowsSource>(rows), {{0, false}}, spill(10), 3);
    auto first = sort.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((**first)[0].as_int(), 99);
    const auto dirs = spill_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    std::size_t runs = 0;
    for (const auto& e : fs::directory_iterator(dirs.front())) {
        ++runs;
        auto file = SortRunFile::open(e.path().string());
        ASSERT_TRUE(file);
        std::size_t records = 0;
        for (;;) {
            auto row = read_sort_row(*file);
            ASSERT_TRUE(row);
            if (!*row) break;
            ++records;
        }
        EXPECT_EQ(records, 3u) << e.path();
    }
    EXPECT_EQ(runs, 10u);
}

// Under a LIMIT the runs cut to the rows taken stay in memory while together they hold no more
// than a run's rows, and no run file is written; past that, or with a row that a run file would
// not give back as it is (a NaN), every run goes to a file. Either way the rows handed out are
// the whole sort's first rows: Nulls, ties in input order, Ints beside Floats of one number.
TEST_F(SortTest, CutRunsStayInMemoryOnlyWhileTheyFitAndAnswerAsTheWholeSort) {
    struct Case {
        std::size_t taken;
        bool ascending;
        bool with_nan;  // a NaN, which descending sorts first, so that its run keeps it
        bool in_memory;
    };
    const Case cases[] = {{5, false, false, true}, {5, true, false, true}, {12, false, false, true},
                          {13, true, false, false}, {5, false, true, false}, {5, true, true, true}};
    for (const Case& c : cases) {
        std::vector<Row> rows;
        for (int i = 0; i < 200; ++i) {
            Value key = i % 9 == 0 ? Value() : i % 2 == 0 ? I(i % 20) : F(static_cast<double>(i % 20));
            if (c.with_nan && i == 150) key = F(std::numeric_limits<double>::quiet_NaN());
            rows.push_back({std::move(key), I(i)});
        }
        const std::vector<OrderKey> keys = {{0, c.ascending}};
        const std::string where = fmt::format("taken {} ascending {} nan {}", c.taken, c.ascending, c.with_nan);
        auto whole = sort_of(rows, keys, 50);
        const auto expected = drain(*whole);
        whole.reset();
        ExternalSort cut(std::make_unique<RowsSource>(rows), keys, spill(50), c.taken);
        for (std::size_t i = 0; i < c.taken; ++i) {
            auto r = cut.next();
            ASSERT_TRUE(r && *r) << where;
            if (i == 0) {
                EXPECT_EQ(run_files().empty(), c.in_memory) << where;
            }
            ASSERT_EQ(debug_list(**r), debug_list(expected[i])) << where << " at " << i;
        }
    }
    EXPECT_TRUE(spill_dirs().empty());
}

// A run under one key of all Ints or all Floats has its first rows picked out rather than the
// whole run sorted: they must be the whole sort's, ties in input order (many equal keys, -0 and
// +0, the extremes, infinities, a NaN of either sign), ascending and descending, whether the cut
// runs stay in memory or go to files.
TEST_F(SortTest, CutRunsOfOneNumberKindPickTheWholeSortsFirstRows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Value> ints = {I(0), I(-1), I(1), I(std::numeric_limits<std::int64_t>::min()),
                                     I(std::numeric_limits<std::int64_t>::max()), I(7), I(7), I(-7)};
    const std::vector<Value> floats = {F(0.0), F(-0.0), F(1.5), F(-1.5), F(inf), F(-inf), F(1.5), F(2.25)};
    for (bool with_float : {false, true}) {
        for (bool with_nan : {false, true}) {
            if (with_nan && !with_float) continue;
            std::vector<Row> rows;
            for (int i = 0; i < 300; ++i) {
                const std::vector<Value>& cells = with_float ? floats : ints;
                Value key = cells[static_cast<std::size_t>(i * 5 + i / 7) % cells.size()];
                if (with_nan && i % 97 == 5) key = F(i % 2 == 0 ? nan : -nan);
                rows.push_back({std::move(key), I(i)});
            }
            for (bool ascending : {true, false}) {
                const std::vector<OrderKey> keys = {{0, ascending}};
                auto whole = sort_of(rows, keys, 1000);
                const auto expected = drain(*whole);
                for (std::uint64_t run_rows : {40u, 100u}) {
                    for (std::size_t taken : {std::size_t{1}, std::size_t{3}, std::size_t{9}, std::size_t{39}}) {
                        Limit cut(std::make_unique<ExternalSort>(std::make_unique<RowsSource>(rows), keys,
                                                                 spill(run_rows), taken),
                                  taken);
                        const auto got = drain(cut);
                        ASSERT_EQ(got.size(), taken);
                        for (std::size_t i = 0; i < got.size(); ++i)
                            ASSERT_EQ(debug_list(got[i]), debug_list(expected[i]))
                                << "float " << with_float << " nan " << with_nan << " ascending " << ascending
                                << " runs of " << run_rows << " taken " << taken << " at " << i;
                    }
                }
            }
        }
    }
    EXPECT_TRUE(spill_dirs().empty());
}

TEST_F(SortTest, RowsLeftCountsWhatIsStillToComeInMemoryAndMerging) {
    for (std::uint64_t run_rows : {2u, 100u}) {
        auto op = sort_of({{I(3)}, {I(1)}, {I(2)}, {I(5)}, {I(4)}}, {{0, true}}, run_rows);
        EXPECT_EQ(op->rows_left(), 0u);
        for (std::uint64_t left = 4;; --left) {
            auto r = op->next();
            ASSERT_TRUE(r.has_value() && r->has_value());
            EXPECT_EQ(op->rows_left(), left) << run_rows;
            if (left == 0) break;
        }
        EXPECT_FALSE(op->next()->has_value());
        EXPECT_EQ(op->rows_left(), 0u);
    }
    auto failed = sort_of({{I(1)}, {I(2)}, {I(3)}}, {{0, true}}, 2, 2);
    EXPECT_FALSE(failed->next().has_value());
    EXPECT_EQ(failed->rows_left(), 0u);
}

TEST_F(SortTest, ComparatorAndKeyedSortsGiveTheSameRows) {
    std::vector<Row> rows;
    for (int i = 0; i < 50; ++i) rows.push_back({i % 4 == 0 ? Value() : I(i % 5), I(i)});
    for (std::uint64_t run_rows : {7u, 100u}) {
        ExternalSort by_fn(std::make_unique<RowsSource>(rows), order_keys_comparator({{0, false}}), spill(run_rows));
        auto by_keys = sort_of(rows, {{0, false}}, run_rows);
        EXPECT_EQ(column_ints(drain(by_fn), 1), column_ints(drain(*by_keys), 1));
    }
}

TEST(SortKeys, CompareByOrderKeysTiesIntAndFloatAndReversesDescending) {
    const Row a = {I(1), T("x")};
    const Row b = {F(1.0), T("y")};
    EXPECT_EQ(compare_by_order_keys({{0, true}}, a, b), std::weak_ordering::equivalent);
    EXPECT_EQ(compare_by_order_keys({{0, true}, {1, true}}, a, b), std::weak_ordering::less);
    EXPECT_EQ(compare_by_order_keys({{0, true}, {1, false}}, a, b), std::weak_ordering::greater);
    const std::vector<Row> rows = {a, b};
    EXPECT_TRUE(sort_key_less(rows, {{1, true}}, 0, 1));
    EXPECT_FALSE(sort_key_less(rows, {{0, true}}, 0, 1));
}

}  // namespace
}  // namespace quorlix
