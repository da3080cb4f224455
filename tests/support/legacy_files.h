// Writers of older-format files for tests, built from the byte layouts alone: table
// records, version-1 and version-2 snapshots, append logs and their records.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/keycodec.h"
#include "engine/legacy.h"

namespace quorlix::testing::legacy {

// Appends fields to b, each method returning the writer so calls chain in file order. Integers go
// out low byte first: u32(258) adds 02 01 00 00.
struct W {
    Bytes b;
    W& u8(std::uint8_t v) { b.push_back(v); return *this; }
    W& u16(std::uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(std::uint8_t(v >> (8 * i))); return *this; }
    W& u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i))); return *this; }
    W& u64(std::uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i))); return *this; }
    W& str(std::string_view s) { u32(std::uint32_t(s.size())); b.insert(b.end(), s.begin(), s.end()); return *this; }
    W& raw(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    W& raw(const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    W& val(const Value& v) { encode_row_value(v, b); return *this; }
};

inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

inline Sha256 digest(ByteView bytes) {
    Sha256 out{};
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// A record of a table with columns (a Int, b Text nullable) and the given rows.
inline Bytes two_col_record(std::string_view name, const std::vector<std::pair<std::int64_t, std::string>>& rows) {
    W w;
    w.str(name).u16(2);
    w.str("a").u8(0).u8(0).u8(0).u8(0);
    w.str("b").u8(1).u8(1).u8(0).u8(0);
    // Rows follow the count with no header of their own, each as its integer and then its text.
    w.u32(std::uint32_t(rows.size()));
    for (const auto& [i, s] : rows) w.val(Value::integer(i)).val(Value::text(s));
    return w.b;
}

inline Bytes v1_file(const std::vector<Bytes>& records) {
    W w;
    // Only the number of records is stored, not their lengths, so a reader must find each record's
    // end from its contents.
    w.raw("DVKD").u16(1).u32(std::uint32_t(records.size()));
    for (const Bytes& r : records) w.raw(r);
    return w.b;
}

// A version-2 file: each record on consecutive pages after the header page.
inline Bytes v2_file(const std::vector<std::pair<std::string, Bytes>>& records) {
    std::vector<Bytes> pages;
    W dir;
    dir.u16(std::uint16_t(records.size()));
    std::uint32_t next = 1;
    for (const auto& [name, rec] : records) {
        // Rounds up to pages of a 4-byte link and 4092 data bytes: 5000 bytes take 9091 / 4092 = 2
        // pages. An empty record takes none and its directory entry starts at 0.
        const std::size_t n = (rec.size() + 4091) / 4092;
        dir.str(name).u32(n ? next : 0).u32(std::uint32_t(rec.size()));
        for (std::size_t k = 0; k < n; ++k) {
            Bytes p(4096, 0);
            put32(p, 0, k + 1 < n ? next + 1 : 0);
            const std::size_t from = k * 4092;
            // The last page takes only the rest, 908 of 5000 bytes, and stays zero after it.
            std::memcpy(p.data() + 4, rec.data() + from, std::min<std::size_t>(4092, rec.size() - from));
            pages.push_back(std::move(p));
            ++next;
        }
    }
    W h;
    // By now next equals the page count with the header page included: 3 for one record of two
    // pages.
    h.raw("DVKD").u16(2).u32(4096).u32(next).raw(dir.b);
    Bytes file = h.b;
    // Pads the header page, but would also cut a longer one, so the directory must fit in the 4082
    // bytes after the 14 fixed ones.
    file.resize(4096, 0);
    for (const Bytes& p : pages) file.insert(file.end(), p.begin(), p.end());
    return file;
}

inline Bytes log_header(ByteView snapshot) {
    const Sha256 d = digest(snapshot);
    Bytes out(6 + d.size());
    // The length is explicit because the literal holds a zero byte. The snapshot's digest follows,
    // tying the log to that one snapshot.
    std::memcpy(out.data(), "DVKW\x01\x00", 6);
    std::memcpy(out.data() + 6, d.data(), d.size());
    return out;
}

inline void log_record(Bytes& log, const Bytes& payload) {
    const Sha256 d = digest(payload);
    // The old end is kept as an offset because resize may move the buffer. From there come the
    // length, the payload's digest and the payload.
    const std::size_t at = log.size();
    log.resize(at + 4 + d.size() + payload.size());
    put32(log, at, std::uint32_t(payload.size()));
    std::memcpy(log.data() + at + 4, d.data(), d.size());
    if (!payload.empty()) std::memcpy(log.data() + at + 4 + d.size(), payload.data(), payload.size());
}

inline Bytes rows_payload(std::string_view table, std::uint16_t cols, const std::vector<std::pair<std::int64_t, std::string>>& rows) {
    W w;
    // cols is written as given, while each row adds two values, so the two agree only when it is
    // 2.
    w.u8(2).str(table).u32(std::uint32_t(rows.size())).u16(cols);
    for (const auto& [i, s] : rows) w.val(Value::integer(i)).val(Value::text(s));
    return w.b;
}

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes slurp(const std::string& path) {
    // A file that can't be opened reads as empty bytes.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
inline void spit(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace quorlix::testing::legacy
