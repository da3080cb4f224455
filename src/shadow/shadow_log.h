// Layer shadow: shadow sessions and named branches over a base database. May use every folder
// below it (value, storage, engine, parser, query, executor).
//
// The shadow log file: an append-only file of framed row changes (and, on a named branch,
// commit frames), each frame carrying its length and a CRC-32 of its payload, so that a crash
// in the middle of an append costs at most the frame being written. The reader keeps the
// longest prefix of intact frames and reports where it ends; it never trusts a length it has
// not checked against the bytes the file holds.
//
//   auto w = create_shadow_file(dir + "/x.dvkv", "x", fingerprints);   // version 3 header
//   w->append_op(ShadowOp{ShadowOp::Insert{"t", row}});                 // one write per frame
//   auto file = read_shadow_file(dir + "/x.dvkv");                      // frames + valid_len
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "value/keycodec.h"
#include "value/types.h"

namespace quorlix {

inline constexpr std::uint16_t SHADOW_VERSION = 3;

using FingerprintMap = std::map<std::string, std::uint64_t, std::less<>>;

struct ShadowOp {
    struct Insert {
        std::string table;
        Row row;
    };
    struct Update {
        std::string table;
        Value pk;
        std::optional<Row> before;  // absent only in version 1 files
        Row row;
    };
    struct Delete {
        std::string table;
        Value pk;
        std::optional<Row> before;  // absent only in version 1 files
    };
    std::variant<Insert, Update, Delete> op;

    const std::string& table() const noexcept {
        return std::visit([](const auto& o) -> const std::string& { return o.table; }, op);
    }
};

struct SealRecord {
    std::string author;
    std::string message;
    std::uint64_t timestamp = 0;  // seconds since the Unix epoch
    std::uint64_t op_count = 0;
};

struct ShadowFrame {
    std::variant<ShadowOp, SealRecord> frame;

    const ShadowOp* op() const noexcept { return std::get_if<ShadowOp>(&frame); }
    bool is_commit() const noexcept { return std::holds_alternative<SealRecord>(frame); }
};

struct ShadowFile {
    std::string identity;
    FingerprintMap fingerprints;  // empty for versions 1 and 2
    std::uint16_t version = 0;
    std::vector<ShadowFrame> frames;
    std::uint64_t valid_len = 0;  // just past the last intact frame (or the header)
};

// An open log, written only at its end. A frame whose write fails is cut off again, so the
// frames appended after it stay readable; when even that cut fails the writer is broken and
// every later append fails with the stored error.
class ShadowFileWriter {
public:
    // `end` is the file's length: where the next frame starts.
    ShadowFileWriter(int fd, std::string path, std::uint64_t end) noexcept
        : fd_(fd), path_(std::move(path)), end_(end) {}
    ShadowFileWriter(ShadowFileWriter&& o) noexcept;
    ShadowFileWriter& operator=(ShadowFileWriter&& o) noexcept;
    ShadowFileWriter(const ShadowFileWriter&) = delete;
    ShadowFileWriter& operator=(const ShadowFileWriter&) = delete;
    ~ShadowFileWriter();  // closes without a sync

    // Storage "shadow append: {}".
    Result<void> append_frame(ByteView payload);
    Result<void> append_op(const ShadowOp& op);
    Result<void> append_seal_record(const SealRecord& record);
    // Storage "shadow fsync: {}".
    Result<void> sync();

    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }

private:
    int fd_ = -1;
    std::string path_;
    std::uint64_t end_ = 0;
    std::optional<Error> broken_;
    Bytes frame_buf_;  // reused across frames
    Bytes payload_buf_;
};

// "{}.shadows" beside the database: /data/app.db keeps its logs in /data/app.db.shadows.
std::string shadows_dir(std::string_view db_path);

// Creates the parent directories (0777) and the file exclusively (0666), and writes a version 3
// header listing `fingerprints` in byte order of table name. Storage errors: "shadow dir '{}':
// {}", "shadow '{}': {}", "shadow header write: {}" (the half-written file is removed then: it
// was created exclusively a moment before, so it is ours). Names or an identity longer than a
// 16-bit length can hold are refused with "shadow '{}': name too long".
Result<ShadowFileWriter> create_shadow_file(std::string path, std::string_view identity,
                                            const FingerprintMap& fingerprints);

// Payload encoders (also used for carry-over files).
void encode_before_image(Bytes& out, const std::optional<Row>& before);
Result<void> encode_op_payload(const ShadowOp& op, Bytes& out);
Bytes encode_seal_record(const SealRecord& record);

// Reads a whole log. Storage errors: "shadow read '{}': {}", "'{}' is not a DVKV shadow file",
// "unsupported shadow version {}", "shadow header truncated". A torn, empty, mis-checksummed or
// undecodable frame ends the frames without an error.
Result<ShadowFile> read_shadow_file(const std::string& path);

// The single value of a decoded pk record; nullopt for any other count.
std::optional<Value> decode_pk(const Row& row);

// Reads the log, cuts it to its intact part and opens it for appending there. Storage errors:
// those of `read_shadow_file`, "shadow '{}': {}", "shadow truncate '{}': {}", "shadow seek: {}".
Result<ShadowFileWriter> reopen_shadow_file(std::string path);

// Every op in file order, commit frames skipped.
std::vector<ShadowOp> collect_ops(const std::vector<ShadowFrame>& frames);
// The ops covered by the last commit frame (all ops when there is none). Execution "branch has
// {} unsealed op(s) after the last commit — commit them (seal) or discard before merging".
Result<std::vector<ShadowOp>> committed_ops(const std::vector<ShadowFrame>& frames);
// The same, moved out of the frames, which are left empty (a commit keeps no second copy of a
// large log's ops).
Result<std::vector<ShadowOp>> committed_ops(std::vector<ShadowFrame>&& frames);
// Frames after the last commit frame; 0 without one.
std::uint64_t count_unsealed_ops(const std::vector<ShadowFrame>& frames);

}  // namespace quorlix
