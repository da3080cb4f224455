/*
 * Encodes, appends and reads the shadow log: a header with version, identity and table
 * fingerprints, then frames that each hold a length, a checksum and one op or commit. Ops pass
 * through encode_op_payload into append_frame, commits through encode_seal_record into the same
 * place, and decode_payload reverses both, so the two sides must change together. The writer
 * tracks the end of the last whole frame and returns there when an append fails. Reading stops at
 * the first damaged frame and reports how much is intact, which reopening uses to cut the file.
 * The functions at the end pick ops out of the decoded frames by where the last commit stands.
 */
#include "shadow/shadow_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <utility>

#include "storage/crc32.h"

namespace quorlix {

namespace {

// The first byte of a payload. The values are stored in logs, so changing one would make existing
// logs decode wrongly.
constexpr std::uint8_t KIND_INSERT = 1, KIND_UPDATE = 2, KIND_DELETE = 3, KIND_COMMIT = 4;
// Payload length and CRC-32, four bytes each, stand before each payload; the checksum covers the
// payload but not the length.
constexpr std::size_t FRAME_HEAD = 8;

std::string sys_text(int err) { return std::system_category().message(err); }

// Low byte first through shifts, whatever the host's byte order: 0x0102 is stored as 02 01.
void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_str(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Does no bounds check: the caller has made sure that n bytes, at most 8, are there. Bytes 02 01
// give 0x0102.
std::uint64_t get_le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// Writes every byte, retrying interrupted and short writes; the errno of a failure.
int write_all(int fd, const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing sets no errno and makes no progress, so it is reported as EIO
        // instead of looping forever.
        if (n == 0) return EIO;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A bounded reader over a payload: every length is checked in 64 bits against what is left.
struct Reader {
    ByteView bytes;
    // Must never pass bytes.size(): left() subtracts unsigned values and would wrap to a huge
    // number, letting any length through. Code that sets pos directly has to check the size first,
    // as decode_payload does.
    std::uint64_t pos = 0;

    std::uint64_t left() const noexcept { return bytes.size() - pos; }
    bool take(std::uint64_t n, ByteView& out) noexcept {
        // Comparing n with what is left, rather than pos + n with the size, cannot overflow. On
        // false neither pos nor out has changed.
        if (n > left()) return false;
        out = bytes.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(n));
        pos += n;
        return true;
    }
    bool u16(std::uint64_t& v) noexcept { return fixed(2, v); }
    bool u32(std::uint64_t& v) noexcept { return fixed(4, v); }
    bool u64(std::uint64_t& v) noexcept { return fixed(8, v); }
    bool fixed(int n, std::uint64_t& v) noexcept {
        if (left() < static_cast<std::uint64_t>(n)) return false;
        v = get_le(bytes.data() + pos, n);
        pos += static_cast<std::uint64_t>(n);
        return true;
    }
    ByteView rest() noexcept {
        ByteView r = bytes.subspan(static_cast<std::size_t>(pos));
        pos = bytes.size();
        return r;
    }
};

// The view borrows the bytes, so text that must outlive the file buffer has to be copied, as the
// table name is.
std::string_view as_chars(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::optional<Row> decode_record(ByteView bytes) {
    auto row = decode_row(bytes);
    if (!row) return std::nullopt;
    return std::move(*row);
}

// (before, remaining bytes), or nullopt when the image does not decode.
std::optional<std::pair<std::optional<Row>, ByteView>> decode_before_image(ByteView bytes) {
    Reader r{bytes};
    std::uint64_t flag = 0;
    if (!r.fixed(1, flag)) return std::nullopt;
    if (flag == 0) return std::pair{std::optional<Row>{}, r.rest()};
    // Only 0 and 1 are valid flags; any other value refuses the frame rather than guessing at an
    // image.
    if (flag != 1) return std::nullopt;
    std::uint64_t len = 0;
    ByteView rec;
    if (!r.u32(len) || !r.take(len, rec)) return std::nullopt;
    auto row = decode_record(rec);
    if (!row) return std::nullopt;
    // The bytes after the image go back to the caller because an Update's new row begins there.
    return std::pair{std::optional<Row>{std::move(*row)}, r.rest()};
}

// Turns one checksummed payload into a frame, or nullopt when its kind is unknown or a part does
// not fit or decode. The version comes from the file header and decides whether Update and Delete
// carry a before image.
std::optional<ShadowFrame> decode_payload(ByteView payload, std::uint16_t version) {
    Reader r{payload};
    if (payload.empty()) return std::nullopt;
    const std::uint8_t kind = payload[0];
    if (kind == KIND_COMMIT) {
        // Seven bytes cover the kind, the two unused bytes after it and the author length, so the
        // jump to position 3 stays inside the payload.
        if (payload.size() < 7) return std::nullopt;
        r.pos = 3;
        std::uint64_t a = 0, m = 0;
        ByteView author, message;
        // Besides the author, the 4 bytes of the message length must still fit: with 8 bytes left
        // and a = 5 only 3 remain, so the frame is refused. Testing a > left() first keeps the
        // subtraction from wrapping. The message check reserves 16 bytes for the two closing
        // numbers in the same way, which is why the later reads ignore their results.
        if (!r.u32(a) || a > r.left() || r.left() - a < 4) return std::nullopt;
        r.take(a, author);
        if (!r.u32(m) || m > r.left() || r.left() - m < 16) return std::nullopt;
        r.take(m, message);
        SealRecord rec;
        rec.author = utf8_lossy(as_chars(author));
        rec.message = utf8_lossy(as_chars(message));
        r.u64(rec.timestamp);
        r.u64(rec.op_count);
        return ShadowFrame{std::move(rec)};
    }
    r.pos = 1;
    std::uint64_t name_len = 0;
    ByteView name_bytes;
    if (!r.u16(name_len) || !r.take(name_len, name_bytes)) return std::nullopt;
    const std::string_view name = as_chars(name_bytes);
    // Replay looks tables up by this name, so malformed UTF-8 refuses the frame, where author and
    // message are converted lossily.
    if (utf8_error(name)) return std::nullopt;
    std::string table(name);

    // What decode_pk gives of the whole record, without a row around the value: a record of
    // any other count is refused whether or not its values decode.
    auto pk_record = [&](ByteView bytes) -> std::optional<Value> {
        // A record begins with its value count in two bytes, so a key record must start with 01 00
        // and its value lies at offset 2.
        if (bytes.size() < 2 || get_le(bytes.data(), 2) != 1) return std::nullopt;
        ByteCursor cur{bytes, 2};
        auto value = decode_row_value(cur);
        if (!value) return std::nullopt;
        return std::move(*value);
    };

    switch (kind) {
        case KIND_INSERT: {
            auto row = decode_record(r.rest());
            if (!row) return std::nullopt;
            return ShadowFrame{ShadowOp{ShadowOp::Insert{std::move(table), std::move(*row)}}};
        }
        case KIND_UPDATE: {
            std::uint64_t s = 0;
            ByteView pk_bytes;
            if (!r.u32(s) || !r.take(s, pk_bytes)) return std::nullopt;
            auto pk = pk_record(pk_bytes);
            if (!pk) return std::nullopt;
            std::optional<Row> before;
            ByteView rest = r.rest();
            // In version 1 the new row follows the key directly.
            if (version >= 2) {
                auto image = decode_before_image(rest);
                if (!image) return std::nullopt;
                before = std::move(image->first);
                rest = image->second;
            }
            auto row = decode_record(rest);
            if (!row) return std::nullopt;
            return ShadowFrame{
                ShadowOp{ShadowOp::Update{std::move(table), std::move(*pk), std::move(before), std::move(*row)}}};
        }
        case KIND_DELETE: {
            // A version 1 Delete stores no key length either: the key record is everything after
            // the table name.
            if (version == 1) {
                auto pk = pk_record(r.rest());
                if (!pk) return std::nullopt;
                return ShadowFrame{ShadowOp{ShadowOp::Delete{std::move(table), std::move(*pk), std::nullopt}}};
            }
            std::uint64_t s = 0;
            ByteView pk_bytes;
            if (!r.u32(s) || !r.take(s, pk_bytes)) return std::nullopt;
            auto pk = pk_record(pk_bytes);
            if (!pk) return std::nullopt;
            auto image = decode_before_image(r.rest());
            if (!image) return std::nullopt;
            return ShadowFrame{
                ShadowOp{ShadowOp::Delete{std::move(table), std::move(*pk), std::move(image->first)}}};
        }
        default:
            return std::nullopt;
    }
}

Result<void> put_name16(Bytes& out, std::string_view name, const std::string& path) {
    // The length field has 16 bits, so a name above 65535 bytes is refused instead of being stored
    // with a wrapped length that would misplace everything after it.
    if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(Error::storage(fmt::format("shadow '{}': name too long", path)));
    }
    put_u16(out, static_cast<std::uint16_t>(name.size()));
    put_str(out, name);
    return {};
}

}  // namespace

// The source keeps -1 as its descriptor, so its destructor closes nothing and the descriptor has a
// single owner.
ShadowFileWriter::ShadowFileWriter(ShadowFileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      end_(o.end_),
      broken_(std::move(o.broken_)),
      frame_buf_(std::move(o.frame_buf_)),
      payload_buf_(std::move(o.payload_buf_)) {}

ShadowFileWriter& ShadowFileWriter::operator=(ShadowFileWriter&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number, which the
    // system may hand out again for another file.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
        end_ = o.end_;
        broken_ = std::move(o.broken_);
        frame_buf_ = std::move(o.frame_buf_);
        payload_buf_ = std::move(o.payload_buf_);
    }
    return *this;
}

// Closes without a sync, so frames appended since the last successful sync() may not survive a
// crash.
ShadowFileWriter::~ShadowFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Op and commit frames both reach the file here. Success means written, not durable: that takes a
// sync() afterwards.
Result<void> ShadowFileWriter::append_frame(ByteView payload) {
    if (broken_) return std::unexpected(*broken_);
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(Error::storage("shadow append: frame too large"));
    }
    frame_buf_.clear();
    put_u32(frame_buf_, static_cast<std::uint32_t>(payload.size()));
    put_u32(frame_buf_, crc32_ieee(payload));
    frame_buf_.insert(frame_buf_.end(), payload.begin(), payload.end());

    // A failed write is cut back to where this frame started, so a torn remnant never hides
    // the frames appended after it.
    if (const int err = write_all(fd_, frame_buf_.data(), frame_buf_.size()); err != 0) {
        Error e = Error::storage(fmt::format("shadow append: {}", sys_text(err)));
        int rc;
        do {
            rc = ::ftruncate(fd_, static_cast<off_t>(end_));
        } while (rc != 0 && errno == EINTR);
        // With the cut failed too, the file may end in a partial frame at which reading stops. The
        // stored error makes later calls to append, sync or cut back fail at once, so nothing is
        // added behind it.
        if (rc != 0) broken_ = e;
        return std::unexpected(std::move(e));
    }
    // Advanced only once the whole frame is written, so end_ stays on a frame boundary and the
    // next failure cuts back to the right place.
    end_ += frame_buf_.size();
    return {};
}

// Appends to out: kind, table name with its length, then for Update and Delete the key record with
// its length and the before image, then for Insert and Update the row. An Insert into table t thus
// starts 01 01 00 74. On an error out keeps the part already written, so the caller must discard
// it.
Result<void> encode_op_payload(const ShadowOp& op, Bytes& out) {
    return std::visit(
        [&](const auto& o) -> Result<void> {
            using O = std::decay_t<decltype(o)>;
            std::uint8_t kind = KIND_INSERT;
            if constexpr (std::is_same_v<O, ShadowOp::Update>) kind = KIND_UPDATE;
            if constexpr (std::is_same_v<O, ShadowOp::Delete>) kind = KIND_DELETE;
            out.push_back(kind);
            if (o.table.size() > std::numeric_limits<std::uint16_t>::max()) {
                return std::unexpected(Error::storage("shadow append: table name too long"));
            }
            put_u16(out, static_cast<std::uint16_t>(o.table.size()));
            put_str(out, o.table);
            if constexpr (!std::is_same_v<O, ShadowOp::Insert>) {
                // The record's length is known only after encoding, so four zero bytes hold its
                // place and are overwritten afterwards. With len_at = 4 and a record of 10 bytes,
                // out grows to 18 and s = 18 - 4 - 4 = 10. The place is kept as an index because
                // growing out can move its storage.
                const std::size_t len_at = out.size();
                put_u32(out, 0);
                if (auto r = encode_row(Row{o.pk}, out); !r) return r;
                const auto s = static_cast<std::uint32_t>(out.size() - len_at - 4);
                for (int i = 0; i < 4; ++i) out[len_at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(s >> (8 * i));
                encode_before_image(out, o.before);
            }
            if constexpr (!std::is_same_v<O, ShadowOp::Delete>) {
                if (auto r = encode_row(o.row, out); !r) return r;
            }
            return {};
        },
        op.op);
}

Result<void> ShadowFileWriter::append_op(const ShadowOp& op) {
    if (broken_) return std::unexpected(*broken_);
    // Also drops what a failed encode left behind; such a payload never reaches the file, so the
    // writer stays usable.
    payload_buf_.clear();
    if (auto r = encode_op_payload(op, payload_buf_); !r) return r;
    return append_frame(payload_buf_);
}

Result<void> ShadowFileWriter::append_seal_record(const SealRecord& record) {
    return append_frame(encode_seal_record(record));
}

Result<void> ShadowFileWriter::sync() {
    if (broken_) return std::unexpected(*broken_);
    int rc;
    do {
        rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(Error::storage(fmt::format("shadow fsync: {}", sys_text(errno))));
    return {};
}

// Gives up the frames from end onwards. The caller must pass a frame boundary not beyond end_:
// inside a frame it would leave a torn one, and a larger value would extend the file with zero
// bytes, at which reading stops.
Result<void> ShadowFileWriter::cut_back(std::uint64_t end) {
    if (broken_) return std::unexpected(*broken_);
    int rc;
    do {
        rc = ::ftruncate(fd_, static_cast<off_t>(end));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        broken_ = Error::storage(fmt::format("shadow truncate '{}': {}", path_, sys_text(errno)));
        return std::unexpected(*broken_);
    }
    // Both functions that open a writer here use O_APPEND, so the next frame lands at the new end
    // without a seek.
    end_ = end;
    // Synced so that a crash cannot bring the given-up frames back to a reopened branch. A
    // failed sync leaves that to the next seal or commit, which sync the file (its length
    // included) before they rely on it, and fail themselves when the device does.
    (void)sync();
    return {};
}

// Writes a single 0 for no image, or 1, a four-byte length and the row's record. The length tells
// decode_before_image where the image stops and an Update's new row starts.
void encode_before_image(Bytes& out, const std::optional<Row>& before) {
    if (!before) {
        out.push_back(0);
        return;
    }
    out.push_back(1);
    const std::size_t len_at = out.size();
    put_u32(out, 0);
    // A row the record format cannot hold was refused when it entered its table.
    (void)encode_row(*before, out);
    const auto r = static_cast<std::uint32_t>(out.size() - len_at - 4);
    for (int i = 0; i < 4; ++i) out[len_at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(r >> (8 * i));
}

Bytes encode_seal_record(const SealRecord& record) {
    Bytes out;
    // The fixed parts add up to 27 bytes: 1 for the kind, 2 unused, 4 for each of the two lengths
    // and 8 for each of the two numbers.
    out.reserve(27 + record.author.size() + record.message.size());
    out.push_back(KIND_COMMIT);
    // Ops keep their table name's length in these two bytes; a commit has no table, and decoding
    // skips them.
    put_u16(out, 0);
    put_u32(out, static_cast<std::uint32_t>(record.author.size()));
    put_str(out, record.author);
    put_u32(out, static_cast<std::uint32_t>(record.message.size()));
    put_str(out, record.message);
    put_u64(out, record.timestamp);
    put_u64(out, record.op_count);
    return out;
}

std::string shadows_dir(std::string_view db_path) {
    const std::filesystem::path p{std::string(db_path)};
    const std::filesystem::path name = p.filename();
    // A path without a usable file name gets a .shadows directory inside it, so data/ gives
    // data/.shadows, while data/app.db gives data/app.db.shadows beside the file.
    if (name.empty() || name == "." || name == "..") return (p / ".shadows").string();
    return (p.parent_path() / (utf8_lossy(name.string()) + ".shadows")).string();
}

Result<ShadowFileWriter> create_shadow_file(std::string path, std::string_view identity,
                                            const FingerprintMap& fingerprints) {
    // The whole header is built in memory first, so a name or table count that does not fit is
    // reported before any directory or file is created.
    Bytes header;
    header.insert(header.end(), {'D', 'V', 'K', 'V'});
    put_u16(header, SHADOW_VERSION);
    if (auto r = put_name16(header, identity, path); !r) return std::unexpected(r.error());
    if (fingerprints.size() > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(Error::storage(fmt::format("shadow '{}': too many tables", path)));
    }
    put_u16(header, static_cast<std::uint16_t>(fingerprints.size()));
    for (const auto& [name, fp] : fingerprints) {
        if (auto r = put_name16(header, name, path); !r) return std::unexpected(r.error());
        put_u64(header, fp);
    }

    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            return std::unexpected(Error::storage(fmt::format("shadow dir '{}': {}", parent.string(), ec.message())));
        }
    }
    // O_EXCL makes an existing log an error instead of writing a second header into it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(Error::storage(fmt::format("shadow '{}': {}", path, sys_text(errno))));
    if (const int err = write_all(fd, header.data(), header.size()); err != 0) {
        ::close(fd);
        // Created exclusively just now: a half header left behind would block this session (or
        // the named branch, for good) from ever creating its log again.
        ::unlink(path.c_str());
        return std::unexpected(Error::storage(fmt::format("shadow header write: {}", sys_text(err))));
    }
    // The end starts right after the header, so a failed first append cuts back to a valid log
    // without frames.
    return ShadowFileWriter(fd, std::move(path), header.size());
}

std::optional<Value> decode_pk(const Row& row) {
    // A key record is a row of exactly one value; an empty or wider row gives no key.
    if (row.size() != 1) return std::nullopt;
    return row[0];
}

// Damage is treated in two ways: a bad header is an error, while a bad frame merely ends the log
// there, with valid_len marking the end of what can be used. The file itself is not changed.
Result<ShadowFile> read_shadow_file(const std::string& path) {
    std::string data;
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(Error::storage(fmt::format("shadow read '{}': {}", path, sys_text(errno))));
        // Sized once for what the file holds now and read straight into: a log of a large merge
        // is megabytes, and growing the text piece by piece copies it over and over. A file
        // that grew meanwhile grows it further.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) data.resize(static_cast<std::size_t>(st.st_size));
        std::size_t have = 0;
        for (;;) {
            // Keeps room in the buffer, as a read of zero bytes would return 0 and look like the
            // end of the file. A file whose size was not known beforehand is read in steps of 64
            // KiB the same way.
            if (have == data.size()) data.resize(have + (1 << 16));
            const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                ::close(fd);
                return std::unexpected(Error::storage(fmt::format("shadow read '{}': {}", path, sys_text(err))));
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        data.resize(have);
        ::close(fd);
    }
    const ByteView bytes = as_bytes(data);
    // Eight bytes hold the magic, the version and the identity length, so the reads up to position
    // 8 need no further check.
    if (bytes.size() < 8 || std::memcmp(bytes.data(), "DVKV", 4) != 0) {
        return std::unexpected(Error::storage(fmt::format("'{}' is not a DVKV shadow file", path)));
    }
    ShadowFile file;
    file.version = static_cast<std::uint16_t>(get_le(bytes.data() + 4, 2));
    if (file.version == 0 || file.version > SHADOW_VERSION) {
        return std::unexpected(Error::storage(fmt::format("unsupported shadow version {}", file.version)));
    }
    Reader r{bytes, 6};
    const Error truncated = Error::storage("shadow header truncated");
    std::uint64_t n = 0;
    ByteView identity;
    r.u16(n);
    if (!r.take(n, identity)) return std::unexpected(truncated);
    file.identity = utf8_lossy(as_chars(identity));
    if (file.version == 3) {
        std::uint64_t count = 0;
        if (!r.u16(count)) return std::unexpected(truncated);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t len = 0, fp = 0;
            ByteView name;
            // Name and fingerprint are checked together, so the two reads that follow cannot fail.
            if (!r.u16(len) || r.left() < len + 8) return std::unexpected(truncated);
            r.take(len, name);
            r.u64(fp);
            file.fingerprints.insert_or_assign(utf8_lossy(as_chars(name)), fp);
        }
    }
    // The intact frames are found first (where each starts) and decoded after, so that the
    // frames are placed once and never moved by the vector's growth (a large merge's log holds
    // many thousands).
    std::vector<std::uint64_t> intact;
    while (r.left() >= FRAME_HEAD) {
        const std::uint64_t start = r.pos;
        std::uint64_t p = 0, crc = 0;
        r.u32(p);
        r.u32(crc);
        ByteView payload;
        // A torn frame fails the take and a damaged one the checksum. Length 0 needs its own test
        // because the CRC-32 of no bytes is 0: a run of zero bytes would otherwise pass as valid
        // empty frames.
        if (!r.take(p, payload) || p == 0 || crc32_ieee(payload) != crc) {
            r.pos = start;
            break;
        }
        intact.push_back(start);
    }
    // Here pos is the end of the last intact frame, or of the header when there is none.
    file.valid_len = r.pos;
    file.frames.reserve(intact.size());
    for (const std::uint64_t start : intact) {
        const ByteView payload = bytes.subspan(static_cast<std::size_t>(start + FRAME_HEAD),
                                               static_cast<std::size_t>(get_le(bytes.data() + start, 4)));
        auto frame = decode_payload(payload, file.version);
        if (!frame) {
            // The checksum matched but the content does not decode. The log is taken to end before
            // this frame, and later ones are dropped with it, so no op is replayed across a gap.
            file.valid_len = start;
            break;
        }
        file.frames.push_back(std::move(*frame));
    }
    return file;
}

Result<ShadowFileWriter> reopen_shadow_file(std::string path) {
    auto parsed = read_shadow_file(path);
    if (!parsed) return std::unexpected(parsed.error());
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::storage(fmt::format("shadow '{}': {}", path, sys_text(errno))));
    int rc;
    do {
        // Without this cut new frames would land behind a damaged tail, where reading stops before
        // it reaches them.
        rc = ::ftruncate(fd, static_cast<off_t>(parsed->valid_len));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(Error::storage(fmt::format("shadow truncate '{}': {}", path, sys_text(err))));
    }
    if (::lseek(fd, 0, SEEK_END) < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(Error::storage(fmt::format("shadow seek: {}", sys_text(err))));
    }
    return ShadowFileWriter(fd, std::move(path), parsed->valid_len);
}

// Keeps the log order and leaves out commit frames, so sealed and unsealed ops come back alike.
// The ops are copied and the frames stay usable for count_unsealed_ops.
std::vector<ShadowOp> collect_ops(const std::vector<ShadowFrame>& frames) {
    std::vector<ShadowOp> ops;
    ops.reserve(frames.size());
    for (const ShadowFrame& f : frames) {
        if (const ShadowOp* op = f.op()) ops.push_back(*op);
    }
    return ops;
}

namespace {

std::optional<std::size_t> last_commit(const std::vector<ShadowFrame>& frames) {
    // The test runs before the decrement, so three frames are visited as 2, 1, 0 and an empty list
    // ends at once without wrapping.
    for (std::size_t i = frames.size(); i-- > 0;) {
        if (frames[i].is_commit()) return i;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Where the committed ops end: at the last commit frame, or after every frame without one.
Result<std::size_t> committed_end(const std::vector<ShadowFrame>& frames) {
    const auto last = last_commit(frames);
    if (!last) return frames.size();
    // Frames op, op, commit give 3 - 2 - 1 = 0 and the end 2; op, commit, op give 3 - 1 - 1 = 1
    // and are refused.
    const std::size_t after = frames.size() - *last - 1;
    if (after > 0) {
        return std::unexpected(Error::execution(fmt::format(
            "branch has {} unsealed op(s) after the last commit — commit them (seal) or discard before merging",
            after)));
    }
    return *last;
}

}  // namespace

Result<std::vector<ShadowOp>> committed_ops(const std::vector<ShadowFrame>& frames) {
    auto end = committed_end(frames);
    if (!end) return std::unexpected(std::move(end.error()));
    std::vector<ShadowOp> ops;
    ops.reserve(*end);
    for (std::size_t i = 0; i < *end; ++i) {
        // Earlier commit frames lie inside the range and are skipped, so the ops of all commits
        // form one list in log order.
        if (const ShadowOp* op = frames[i].op()) ops.push_back(*op);
    }
    return ops;
}

Result<std::vector<ShadowOp>> committed_ops(std::vector<ShadowFrame>&& frames) {
    auto end = committed_end(frames);
    if (!end) return std::unexpected(std::move(end.error()));
    std::vector<ShadowOp> ops;
    ops.reserve(*end);
    for (std::size_t i = 0; i < *end; ++i) {
        // Moves each op out instead of copying its rows, for callers that are done with the
        // frames. These are cleared afterwards so that no emptied op stays visible; on an error
        // they are left as they were.
        if (auto* op = std::get_if<ShadowOp>(&frames[i].frame)) ops.push_back(std::move(*op));
    }
    frames.clear();
    return ops;
}

std::uint64_t count_unsealed_ops(const std::vector<ShadowFrame>& frames) {
    const auto last = last_commit(frames);
    // Frames behind the last commit can only be ops, so their number is the op count: with 5
    // frames and the commit at index 2 it is 5 - 2 - 1 = 2.
    return last ? frames.size() - *last - 1 : 0;
}

}  // namespace quorlix
