/*
 * Checks the file that carries the ops of skipped rows over from a merge: how its path follows
 * from the log's path, which ops skipped_ops selects, and what write_carry_over_file puts on disk.
 * The selection is a list of pointers into the caller's ops, and the writer takes such a list, so
 * the ops must outlive it.
 */
#include "shadow/carry_over.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace quorlix {
namespace {

Value I(std::int64_t v) { return Value::integer(v); }

ShadowOp ins(std::string table, Row row) { return ShadowOp{ShadowOp::Insert{std::move(table), std::move(row)}}; }
// The before image is a fixed filler row of the key and 0.
ShadowOp upd(std::string table, std::int64_t pk, Row row) {
    return ShadowOp{ShadowOp::Update{std::move(table), I(pk), Row{I(pk), I(0)}, std::move(row)}};
}
ShadowOp del(std::string table, std::int64_t pk) { return ShadowOp{ShadowOp::Delete{std::move(table), I(pk), Row{I(pk), I(0)}}}; }

std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CarryOverTest, CarryOverFileIsNamedAfterTheLogsStem) {
    struct Case {
        const char* shadow;
        const char* path;
    };
    // Only the last extension is replaced, so the ".2" of feature-1.2 stays. A leading dot does
    // not start an extension, hence .hidden.dvkc. A path ending in ".." gives no usable name, and
    // the file is called shadow.dvkc inside it.
    const std::vector<Case> cases = {
        {"/d/app.db.shadows/feature-1.2.dvkb", "/d/app.db.shadows/feature-1.2.dvkc"},
        {"/d/0c9e.dvkv", "/d/0c9e.dvkc"},
        {"/d/.hidden", "/d/.hidden.dvkc"},
        {"/d/plain", "/d/plain.dvkc"},
        {"rel.dvkv", "rel.dvkc"},
        {"/d/..", "/d/../shadow.dvkc"},
    };
    for (const Case& c : cases) EXPECT_EQ(carry_over_path(c.shadow), c.path) << c.shadow;
}

TEST(CarryOverTest, EveryLoggedOpOfASkippedRowIsCarriedInLogOrder) {
    const std::vector<ShadowOp> ops = {
        ins("t", {I(1), I(1)}), ins("u", {I(1), I(1)}), upd("t", 1, {I(1), I(2)}), ins("k", {I(1)}),
        upd("t", 2, {I(2), I(2)}), del("u", 1), upd("t", 1, {I(1), I(3)}),
    };
    const std::map<std::string, std::optional<std::size_t>> pk_columns = {{"t", 0}, {"u", 0}, {"k", std::nullopt}};
    // Rows t 1 and u 1 select ops 0, 1, 2, 5 and 6. Op 4 is for t 2, which was not skipped. Op 3
    // is left out even though k 1 is listed, because k has no key column to match it by.
    const std::set<RowKey> skipped = {{"t", "1"}, {"u", "1"}, {"k", "1"}};
    const auto carried = skipped_ops(ops, pk_columns, skipped);
    ASSERT_EQ(carried.size(), 5u);
    // Compares addresses: the result must point at the caller's ops, not at copies.
    EXPECT_EQ(carried[0], &ops[0]);
    EXPECT_EQ(carried[1], &ops[1]);
    EXPECT_EQ(carried[2], &ops[2]);
    EXPECT_EQ(carried[3], &ops[5]);
    EXPECT_EQ(carried[4], &ops[6]);
    EXPECT_TRUE(skipped_ops(ops, pk_columns, {}).empty());
}

TEST(CarryOverTest, FileHoldsTheCarriedOpsUnderTheStemAndNoCommitFrame) {
    testing::TempDir dir("carry_over");
    const std::string shadow = dir.path() + "/feature-1.2.dvkb";
    const std::vector<ShadowOp> ops = {ins("t", {I(1), I(1)}), upd("t", 1, {I(1), I(2)}), upd("t", 1, {I(1), I(3)})};
    std::vector<const ShadowOp*> carried;
    for (const ShadowOp& op : ops) carried.push_back(&op);
    const FingerprintMap fingerprints = {{"t", 42}};

    // A file left by an earlier merge is replaced.
    { std::ofstream(dir.path() + "/feature-1.2.dvkc") << "stale"; }
    auto path = write_carry_over_file(shadow, carried, fingerprints);
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, dir.path() + "/feature-1.2.dvkc");
    auto file = read_shadow_file(*path);
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(file->version, 3);
    EXPECT_EQ(file->identity, "feature-1.2");
    EXPECT_EQ(file->fingerprints, fingerprints);
    ASSERT_EQ(file->frames.size(), 3u);
    // Each frame must hold an op, and the ops are compared by their encoded bytes.
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_NE(file->frames[i].op(), nullptr);
        Bytes want, got;
        ASSERT_TRUE(encode_op_payload(ops[i], want));
        ASSERT_TRUE(encode_op_payload(*file->frames[i].op(), got));
        EXPECT_EQ(got, want) << i;
    }
    // The valid part reaches the end of the file, so nothing unreadable follows the last frame.
    EXPECT_EQ(file->valid_len, bytes_of(*path).size());
}

TEST(CarryOverTest, LogWithoutFingerprintsGivesAHeaderCountingNoTables) {
    testing::TempDir dir("carry_over");
    const ShadowOp op = ins("t", {I(1), I(1)});
    auto path = write_carry_over_file(dir.path() + "/s.dvkv", {&op}, {});
    ASSERT_TRUE(path);
    const std::string bytes = bytes_of(*path);
    // magic, version, identity length 1, "s", then the table count.
    ASSERT_GE(bytes.size(), 11u);
    // The table count starts at byte 9: 4 bytes of magic, 2 of version, 2 of identity length and 1
    // for "s".
    EXPECT_EQ(bytes.substr(0, 4), "DVKV");
    // The length 1 is stored low byte first. The explicit size 3 is needed because the literal
    // contains a zero byte, which would otherwise end the string.
    EXPECT_EQ(bytes.substr(6, 3), std::string("\x01\x00s", 3));
    EXPECT_EQ(bytes[9], '\0');
    EXPECT_EQ(bytes[10], '\0');
}

}  // namespace
}  // namespace quorlix
