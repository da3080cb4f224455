/*
 * Checks the shadow log's file format byte by byte, along with its writer and reader. Ops and seal
 * records are appended as frames behind a header, and the file is then compared as raw bytes or
 * read back into frames. Hand-made frames, cut files and lowered system limits produce damage that
 * the writer itself would not, to show where reading stops and what a later append does. The last
 * groups work on frame lists in memory and on paths, deciding which ops count as committed and
 * where logs are kept.
 */
#include "shadow/shadow_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"
#include "support/values.h"

namespace quorlix {
namespace {

using testing::I;
using testing::T;
using testing::TempDir;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole content. The stream is closed on return, so the bytes can be read back by the
// next call.
void spit(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

ShadowOp insert_op(std::string table, Row row) { return ShadowOp{ShadowOp::Insert{std::move(table), std::move(row)}}; }
// Passing a row fills the optional before image; updates without one are built as raw bytes
// further down.
ShadowOp update_op(std::string table, Value pk, Row before, Row row) {
    return ShadowOp{ShadowOp::Update{std::move(table), std::move(pk), std::move(before), std::move(row)}};
}
ShadowOp delete_op(std::string table, Value pk, Row before) {
    return ShadowOp{ShadowOp::Delete{std::move(table), std::move(pk), std::move(before)}};
}

// Writes the low byte first whatever the byte order of the machine: 0x30 becomes 30 00 00 00.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// A frame around a hand-made payload: length, CRC-32, payload.
std::string raw_frame(const std::string& payload) {
    // The checksum covers the payload but not the length in front of it. Because it is right for
    // any payload given, a test can reach the checks behind the checksum.
    const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
    return le32(static_cast<std::uint32_t>(payload.size())) + le32(static_cast<std::uint32_t>(crc)) + payload;
}

// The byte offsets of each frame of a file, from its frame lengths.
std::vector<std::size_t> frame_offsets(const std::string& bytes, std::size_t header) {
    std::vector<std::size_t> out;
    std::size_t at = header;
    // Each step skips the 8-byte head and the payload: a frame at 11 with 20 payload bytes puts
    // the next one at 39. Only the head has to fit, so a frame with a cut payload would still be
    // listed.
    while (at + 8 <= bytes.size()) {
        out.push_back(at);
        std::uint32_t p = 0;
        // The cast to an unsigned byte comes first, since a plain char of 0x80 or more may be
        // negative and would spread its sign into the higher bits.
        for (int i = 0; i < 4; ++i) p |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)])) << (8 * i);
        at += 8 + p;
    }
    return out;
}

TEST(ShadowLog, FreshLogIsExactlyItsHeaderAndReadsBackEmpty) {
    TempDir dir("shadow_log");
    const std::string path = dir.path() + "/sub/dir/s.dvkv";
    // Given out of order on purpose, since the file must list the names sorted. The directories
    // "sub/dir" do not exist yet and are made by the create call.
    FingerprintMap fps{{"zeta", 7}, {"alpha", 0x0102030405060708ULL}};
    {
        auto w = create_shadow_file(path, "abc", fps);
        ASSERT_TRUE(w) << w.error().message;
    }
    const std::string bytes = slurp(path);
    // 8 + identity + count + (2 + 5 + 8) + (2 + 4 + 8)
    EXPECT_EQ(bytes.size(), 8u + 3 + 2 + 15 + 14);
    EXPECT_EQ(bytes.substr(0, 4), "DVKV");
    // The count follows the identity, at 8 + 3 = 11, and the first name's length follows at 13.
    EXPECT_EQ(bytes.substr(11, 2), std::string("\x02\x00", 2));
    EXPECT_EQ(bytes.substr(13, 2 + 5), std::string("\x05\x00" "alpha", 7));  // byte order of names
    auto file = read_shadow_file(path);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->identity, "abc");
    EXPECT_EQ(file->version, 3);
    EXPECT_EQ(file->fingerprints, fps);
    EXPECT_TRUE(file->frames.empty());
    EXPECT_EQ(file->valid_len, bytes.size());
}

TEST(ShadowLog, OpsAndCommitFramesRoundTripWithExactFrameLayout) {
    TempDir dir("shadow_log");
    const std::string path = dir.path() + "/b.dvkb";
    auto w = create_shadow_file(path, "b", {});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append_op(insert_op("t", {T("k1"), I(5)})));
    ASSERT_TRUE(w->append_op(update_op("t", T("k1"), {T("k1"), I(5)}, {T("k1"), I(6)})));
    ASSERT_TRUE(w->append_op(delete_op("t", T("k1"), {T("k1"), I(6)})));
    ASSERT_TRUE(w->append_seal_record(SealRecord{"ann", "msg", 1700000000, 3}));
    ASSERT_TRUE(w->sync());

    const std::string bytes = slurp(path);
    // Fixed part, the one-byte identity "b" and a fingerprint count of zero: frames begin at 11.
    const std::size_t header = 8 + 1 + 2;
    // The commit frame: P, CRC, then 4, 0, 0, author, message, timestamp, op count.
    const std::size_t commit_at = frame_offsets(bytes, header).back();
    // The commit frame is the last one, so everything behind its 8-byte head is its payload.
    const std::string payload = bytes.substr(commit_at + 8);
    // Adds up to 33 bytes: the kind, two zero bytes, author and message each behind a 4-byte
    // length, and two 8-byte numbers.
    EXPECT_EQ(payload.size(), 1u + 2 + 4 + 3 + 4 + 3 + 8 + 8);
    EXPECT_EQ(payload.substr(0, 7), std::string("\x04\x00\x00\x03\x00\x00\x00", 7));

    auto file = read_shadow_file(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->frames.size(), 4u);
    const auto* up = std::get_if<ShadowOp::Update>(&file->frames[1].op()->op);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->pk, T("k1"));
    ASSERT_TRUE(up->before);
    // The before image holds the old 5 and the row the new 6, so a reader that swapped the two
    // would be noticed.
    EXPECT_EQ((*up->before)[1], I(5));
    EXPECT_EQ(up->row[1], I(6));
    const auto* del = std::get_if<ShadowOp::Delete>(&file->frames[2].op()->op);
    ASSERT_NE(del, nullptr);
    ASSERT_TRUE(del->before);
    const auto& seal = std::get<SealRecord>(file->frames[3].frame);
    EXPECT_EQ(seal.author, "ann");
    EXPECT_EQ(seal.message, "msg");
    EXPECT_EQ(seal.timestamp, 1700000000u);
    EXPECT_EQ(seal.op_count, 3u);
    EXPECT_EQ(file->valid_len, bytes.size());
}

// Each way a frame can be bad ends the read at that frame, silently, and the intact frame behind
// it is not read.
// An update of table "t" with the given key record, no before image and a row of one Null.
std::string update_payload(const std::string& pk_record) {
    // In order: kind 2, a 2-byte name length, the name, the length of the key record and the
    // record itself. The tail is a zero flag for no before image, then a row with a count of one
    // and a zero tag for Null.
    return std::string("\x02\x01\x00t", 4) + le32(static_cast<std::uint32_t>(pk_record.size())) + pk_record +
           std::string("\x00\x01\x00\x00", 4);
}

TEST(ShadowLog, DamagedFrameEndsTheReadWithoutErrorAndHidesWhatFollows) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& frame)> damage;
    };
    // The frames built with `raw_frame` have a matching checksum, so their content alone must end
    // the read. The zero-length, checksum and torn cases test the frame's outer layer instead.
    const std::vector<Case> cases = {
        {"zero length", [](const std::string&) { return std::string(8, '\0'); }},
        {"bad checksum",
         [](const std::string& f) {
             std::string g = f;
             // Byte 8 is the first payload byte, right behind the head, so the stored checksum no
             // longer matches.
             g[8] ^= 0x01;
             return g;
         }},
        {"torn", [](const std::string& f) { return f.substr(0, f.size() - 1); }},
        {"kind 5",
         [](const std::string&) {
             return raw_frame(std::string("\x05\x01\x00t\x00\x00", 6));
         }},
        {"commit shorter than 7",
         [](const std::string&) {
             // Kind, two bytes and a 4-byte author length need at least 7 bytes; this payload has
             // 6.
             return raw_frame(std::string("\x04\x00\x00\x00\x00\x00", 6));
         }},
        {"non UTF-8 table name",
         [](const std::string&) {
             // The byte 0xff cannot occur in UTF-8 at all.
             return raw_frame(std::string("\x01\x01\x00\xff\x00\x00", 6));
         }},
        {"huge update pk length",
         [](const std::string&) {
             // The length claims nearly 4 GiB while no bytes follow, so it has to be checked
             // against what is left before it is used.
             return raw_frame(std::string(std::string("\x02\x01\x00t", 4) + le32(0xFFFFFFF0u)));
         }},
        // A key record must hold exactly one value, whether or not the values it holds decode.
        {"update pk of two values",
         [](const std::string&) { return raw_frame(update_payload(std::string("\x02\x00\x03\x01\x03\x00", 6))); }},
        {"update pk of no values",
         [](const std::string&) { return raw_frame(update_payload(std::string("\x00\x00", 2))); }},
        {"update pk of one undecodable value",
         [](const std::string&) { return raw_frame(update_payload(std::string("\x01\x00\x09", 3))); }},
        {"delete pk of two values",
         [](const std::string&) {
             // A count of two followed by two Null tags. Both values decode, so it is the count
             // that makes the record unfit as a key.
             const std::string pk("\x02\x00\x00\x00", 4);
             return raw_frame(std::string("\x03\x01\x00t", 4) + le32(static_cast<std::uint32_t>(pk.size())) + pk +
                              std::string(1, '\0'));
         }},
    };
    {
        // The hand-made update reads back when its key record holds one value.
        TempDir dir("shadow_log");
        const std::string path = dir.path() + "/x.dvkv";
        ASSERT_TRUE(create_shadow_file(path, "x", {}));
        // The key record is a count of one, tag 1 and eight bytes of 7, which give the same
        // integer in either byte order. Reading it back shows that the update cases above fail for
        // their key record and not for the way the payload is built.
        spit(path, slurp(path) + raw_frame(update_payload(std::string("\x01\x00\x01", 3) + std::string(8, '\x07'))));
        auto file = read_shadow_file(path);
        ASSERT_TRUE(file);
        ASSERT_EQ(file->frames.size(), 1u);
        EXPECT_EQ(std::get<ShadowOp::Update>(file->frames[0].op()->op).pk, I(0x0707070707070707));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("shadow_log");
        const std::string path = dir.path() + "/x.dvkv";
        {
            auto w = create_shadow_file(path, "x", {});
            ASSERT_TRUE(w);
            ASSERT_TRUE(w->append_op(insert_op("t", {I(1)})));
            ASSERT_TRUE(w->append_op(insert_op("t", {I(2)})));
            ASSERT_TRUE(w->append_op(insert_op("t", {I(3)})));
        }
        std::string bytes = slurp(path);
        const auto offs = frame_offsets(bytes, 11);
        ASSERT_EQ(offs.size(), 3u);
        // The middle frame is the one damaged, leaving an intact frame on each side of it.
        const std::string second = bytes.substr(offs[1], offs[2] - offs[1]);
        const std::string damaged = c.damage(second);
        // The torn frame must be the end of the file, so the third frame is dropped for that case.
        // In the other cases it stays behind the damage and must not be read.
        bytes = bytes.substr(0, offs[1]) + damaged + (damaged.size() < second.size() && std::string(c.name) == "torn" ? "" : bytes.substr(offs[2]));
        spit(path, bytes);
        auto file = read_shadow_file(path);
        ASSERT_TRUE(file) << file.error().message;
        ASSERT_EQ(file->frames.size(), 1u);
        // The valid length ends where the damaged frame starts, which is the point a reopen cuts
        // to.
        EXPECT_EQ(file->valid_len, offs[1]);

        // Reopening cuts the tail and appends right behind the intact frame.
        auto w = reopen_shadow_file(path);
        ASSERT_TRUE(w) << w.error().message;
        ASSERT_TRUE(w->append_op(insert_op("t", {I(9)})));
        auto again = read_shadow_file(path);
        ASSERT_TRUE(again);
        // Appending behind the damage would leave the new op unreadable. Two frames, the second
        // holding 9, show that the damaged frame and the old third one are both gone.
        ASSERT_EQ(again->frames.size(), 2u);
        EXPECT_EQ(std::get<ShadowOp::Insert>(again->frames[1].op()->op).row[0], I(9));
    }
}

TEST(ShadowLog, HeaderErrorsNameTheFault) {
    TempDir dir("shadow_log");
    const std::string path = dir.path() + "/h.dvkv";
    // The last two entries have a good mark and version but end early. One announces five identity
    // bytes and has two. The other announces one fingerprint, gives its name "ab", and then has
    // two of the value's eight bytes. The explicit lengths keep the zero bytes in the strings.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "'" + path + "' is not a DVKV shadow file"},
        {"DVKV\x03\x00\x00", "'" + path + "' is not a DVKV shadow file"},
        {"XXXX\x03\x00\x00\x00", "'" + path + "' is not a DVKV shadow file"},
        {std::string("DVKV\x00\x00\x00\x00", 8), "unsupported shadow version 0"},
        {std::string("DVKV\x04\x00\x00\x00", 8), "unsupported shadow version 4"},
        {std::string("DVKV\x03\x00\x05\x00" "ab", 10), "shadow header truncated"},
        {std::string("DVKV\x03\x00\x01\x00" "a\x01\x00\x02\x00" "ab\x01\x02", 17), "shadow header truncated"},
    };
    for (const auto& [bytes, message] : cases) {
        spit(path, bytes);
        auto file = read_shadow_file(path);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().kind, Error::Kind::Storage);
        EXPECT_EQ(file.error().message, message);
    }
    auto missing = read_shadow_file(dir.path() + "/none.dvkv");
    ASSERT_FALSE(missing);
    // Only the start is compared, because the rest of the message may depend on the system.
    EXPECT_TRUE(missing.error().message.starts_with("shadow read '"));
}

TEST(ShadowLog, OlderVersionsReadWithoutBeforeImagesOrFingerprints) {
    TempDir dir("shadow_log");
    const std::string path = dir.path() + "/v1.dvkv";
    Bytes pk;
    // Keys and rows share one encoding, so the same function supplies the bytes for both.
    ASSERT_TRUE(encode_row(Row{T("k")}, pk));
    Bytes row;
    ASSERT_TRUE(encode_row(Row{T("k"), I(2)}, row));
    auto frame = raw_frame;
    const std::string pks(pk.begin(), pk.end()), rows(row.begin(), row.end());
    // In version 1 the row follows the key record directly, with no flag for a before image
    // between them.
    const std::string update = std::string("\x02\x01\x00t", 4) + le32(static_cast<std::uint32_t>(pks.size())) + pks + rows;
    // A version 1 delete ends with the key record, which has neither a length in front nor a flag
    // behind.
    const std::string del = std::string("\x03\x01\x00t", 4) + pks;
    for (std::uint16_t version : {1, 2}) {
        SCOPED_TRACE(version);
        // The version's low byte, its zero high byte, an identity length of one and "x". Frames
        // follow at once in both versions, so a reader expecting a fingerprint count here would
        // take it from the first frame.
        std::string bytes = std::string("DVKV", 4) + static_cast<char>(version) + std::string("\x00\x01\x00" "x", 4);
        if (version == 1) {
            bytes += frame(update) + frame(del);
        } else {
            // Version 2 has before images, but no fingerprint table.
            const std::string upd2 = std::string("\x02\x01\x00t", 4) + le32(static_cast<std::uint32_t>(pks.size())) + pks + std::string(1, '\0') + rows;
            bytes += frame(upd2);
        }
        spit(path, bytes);
        auto file = read_shadow_file(path);
        ASSERT_TRUE(file) << file.error().message;
        EXPECT_TRUE(file->fingerprints.empty());
        ASSERT_GE(file->frames.size(), 1u);
        const auto& up = std::get<ShadowOp::Update>(file->frames[0].op()->op);
        EXPECT_FALSE(up.before);
        EXPECT_EQ(up.row[1], I(2));
        if (version == 1) {
            ASSERT_EQ(file->frames.size(), 2u);
            const auto& d = std::get<ShadowOp::Delete>(file->frames[1].op()->op);
            EXPECT_EQ(d.pk, T("k"));
            EXPECT_FALSE(d.before);
        }
    }
}

TEST(ShadowLog, InvalidUtf8InTextsReadsWithReplacementCharacters) {
    // One invalid byte becomes one U+FFFD. The literal is split because the hex escape would
    // otherwise take the "b" as a further digit.
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // The start of a three-byte sequence without its last byte yields one replacement character,
    // not one for each byte.
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("ok \xE2\x80\x94"), "ok \xE2\x80\x94");
}

TEST(ShadowLog, OpListingsFollowTheLastCommitFrame) {
    const ShadowFrame op{insert_op("t", {I(1)})};
    // The record is left at its defaults: what counts as committed follows from where the commit
    // frame stands in the list.
    const ShadowFrame commit{SealRecord{}};
    {
        // The last commit is at index 2 with one op behind it, so all three ops are collected, one
        // is unsealed and the committed list is refused as a whole.
        const std::vector<ShadowFrame> frames{op, op, commit, op};
        EXPECT_EQ(collect_ops(frames).size(), 3u);
        EXPECT_EQ(count_unsealed_ops(frames), 1u);
        auto c = committed_ops(frames);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message,
                  "branch has 1 unsealed op(s) after the last commit — commit them (seal) or discard before merging");
    }
    {
        // With a commit at the end nothing is unsealed, and the ops before both commits are
        // returned together.
        const std::vector<ShadowFrame> frames{op, commit, op, commit};
        auto c = committed_ops(frames);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->size(), 2u);
        EXPECT_EQ(count_unsealed_ops(frames), 0u);
    }
    {
        // A list without any commit frame counts as fully committed, so both ops are returned.
        const std::vector<ShadowFrame> frames{op, op};
        EXPECT_EQ(committed_ops(frames)->size(), 2u);
        EXPECT_EQ(count_unsealed_ops(frames), 0u);
    }
}

TEST(ShadowLog, MovingTheCommittedOpsOutGivesWhatCopyingGives) {
    auto op = [](std::int64_t n) { return ShadowFrame{insert_op("t", {I(n)})}; };
    const ShadowFrame commit{SealRecord{}};
    auto payloads = [](const Result<std::vector<ShadowOp>>& ops) {
        // A refusal is turned into its message bytes, so refused and successful results can be
        // compared in the same way.
        if (!ops) return std::vector<Bytes>{Bytes(ops.error().message.begin(), ops.error().message.end())};
        std::vector<Bytes> out;
        for (const ShadowOp& o : *ops) {
            out.emplace_back();
            EXPECT_TRUE(encode_op_payload(o, out.back()));
        }
        return out;
    };
    const std::vector<std::vector<ShadowFrame>> cases = {
        {}, {op(1), op(2)}, {op(1), commit, op(2), commit}, {op(1), commit, op(2)}, {commit}, {op(1), op(2), commit}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The move may empty the frames, so it works on a copy while the original list serves the
        // copying call.
        std::vector<ShadowFrame> frames = cases[i];
        const auto copied = committed_ops(cases[i]);
        const auto moved = committed_ops(std::move(frames));
        EXPECT_EQ(payloads(moved), payloads(copied)) << "case " << i;
    }
}

TEST(ShadowLog, CreatingOverAnExistingFileFailsAndLeavesItAlone) {
    TempDir dir("shadow_log");
    const std::string path = dir.path() + "/e.dvkv";
    spit(path, "keep");
    auto w = create_shadow_file(path, "e", {});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message.starts_with("shadow '" + path + "': "));
    // The create call must fail before it writes or truncates anything, or an existing log would
    // lose its ops.
    EXPECT_EQ(slurp(path), "keep");
}

// A write that fails part-way (here: the file-size limit) is cut back, so a later successful
// append is still read; and a failed header write leaves no file behind.
TEST(ShadowLog, FailedAppendNeverHidesLaterOps) {
    TempDir dir("shadow_log");
    const std::string path = dir.path() + "/f.dvkv";
    auto w = create_shadow_file(path, "f", {});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append_op(insert_op("t", {I(1)})));
    const auto size_before = std::filesystem::file_size(path);

    // By default this signal ends the process when a write passes the file-size limit. Ignored, it
    // lets the write return an error that the writer can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. The 20 bytes
    // leave room for the 8-byte head and 12 payload bytes, while the op's text alone has 100.
    small.rlim_cur = size_before + 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = w->append_op(insert_op("t", {T(std::string(100, 'x'))}));
    // Restored before the result is checked, because the limit holds for the whole process and a
    // failing ASSERT would leave it in force for later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("shadow append: "));
    EXPECT_EQ(std::filesystem::file_size(path), size_before);

    ASSERT_TRUE(w->append_op(insert_op("t", {I(3)})));
    auto file = read_shadow_file(path);
    ASSERT_TRUE(file);
    // The first op and the one appended after the failure; any bytes left from the failed frame
    // would have ended the read at one.
    ASSERT_EQ(file->frames.size(), 2u);
    EXPECT_EQ(std::get<ShadowOp::Insert>(file->frames[1].op()->op).row[0], I(3));

    // Header write failure: no half file that would block the log's name for good.
    const std::string path2 = dir.path() + "/g.dvkv";
    // Four bytes are less than the header's fixed part, so the header cannot be written in full.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto header = create_shadow_file(path2, "g", {});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, SIG_DFL);
    ASSERT_FALSE(header);
    EXPECT_TRUE(header.error().message.starts_with("shadow header write: "));
    EXPECT_FALSE(std::filesystem::exists(path2));
    // With the limit lifted the same path can be created, which a leftover file would prevent.
    EXPECT_TRUE(create_shadow_file(path2, "g", {}));
}

// Frames given up by `cut_back` are gone from the file and the next frame follows the cut.
// When a cut fails (here: the descriptor can no longer write), the file may still hold the
// given-up frames: the writer then refuses every append and every sync, the step every
// reader of a session's log takes first, so they are never merged.
TEST(ShadowLog, CutBackGivesUpFramesAndAFailedCutBreaksTheWriter) {
    TempDir dir("shadow_log");
    const std::string path = dir.path() + "/c.dvkv";
    auto w = create_shadow_file(path, "c", {});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append_op(insert_op("t", {I(1)})));
    // The end of the log after the first op, kept as the point to cut back to.
    const std::uint64_t kept = w->end();
    ASSERT_TRUE(w->append_op(insert_op("t", {I(2)})));
    ASSERT_TRUE(w->append_op(insert_op("t", {I(3)})));
    ASSERT_TRUE(w->cut_back(kept));
    EXPECT_EQ(std::filesystem::file_size(path), kept);
    ASSERT_TRUE(w->append_op(insert_op("t", {I(4)})));
    auto file = read_shadow_file(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->frames.size(), 2u);
    EXPECT_EQ(std::get<ShadowOp::Insert>(file->frames[1].op()->op).row[0], I(4));

    const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    // Puts a read-only descriptor under the number the writer already uses, so the writer still
    // has an open file but can no longer truncate it.
    ASSERT_GE(::dup2(read_only, w->fd()), 0);
    ::close(read_only);
    auto cut = w->cut_back(kept);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message.starts_with("shadow truncate '" + path + "': ")) << cut.error().message;
    // The three calls run in this order while the list is built, before the loop looks at them.
    // Each must repeat the message of the failed cut, which shows that the writer remembers its
    // first error rather than trying again.
    for (const auto& later : {w->append_op(insert_op("t", {I(5)})), w->sync(), w->cut_back(kept)}) {
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message, cut.error().message);
    }
}

TEST(ShadowLog, ShadowsDirSitsBesideTheDatabase) {
    EXPECT_EQ(shadows_dir("/data/app.db"), "/data/app.db.shadows");
    EXPECT_EQ(shadows_dir("app.db"), "app.db.shadows");
    // A path ending in ".." or in the root has no file name to extend, so the directory is a plain
    // ".shadows" inside it.
    EXPECT_EQ(shadows_dir("/data/.."), "/data/../.shadows");
    EXPECT_EQ(shadows_dir("/"), "/.shadows");
}

}  // namespace
}  // namespace quorlix
