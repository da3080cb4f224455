// The formats a database was kept in before the page file: the JSON document, the paged
// snapshot "DVKD" (versions 1 to 3 read, version 3 written) and its append log "DVKW".
// They are read so that such a database can be migrated; only the snapshot is ever written.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/database.h"
#include "value/keycodec.h"
#include "value/types.h"
#include "storage/vfs.h"

namespace quorlix {

inline constexpr std::size_t LEGACY_PAGE_SIZE = 4096;
// Bytes of a data page after its next-page number.
inline constexpr std::size_t LEGACY_PAYLOAD = LEGACY_PAGE_SIZE - 4;
inline constexpr std::size_t LEGACY_V3_HEADER = 56;
inline constexpr std::size_t LEGACY_LOG_HEADER = 38;

using Sha256 = std::array<std::uint8_t, 32>;

// The tables of an older-format file. Decides the format by the first bytes: "DVKD" with
// a version is a snapshot, anything else the JSON document. Every failure is a Storage error.
Result<Database> read_legacy_database(ByteView bytes);

// One table record at the cursor; the cursor moves past it. The table has no row ids yet
// and next row id 1.
Result<Table> decode_legacy_table(ByteCursor& cur);

// The table record of a table (name, columns, every row's values). Refuses what the
// format's fixed-width counts cannot hold or a row whose width differs from the columns.
Result<void> encode_legacy_table(const Table& table, Bytes& out);

// Applies the records of an append log to a database read from `snapshot`. A log that does
// not continue that snapshot is ignored; replay stops at the first record that is torn,
// fails its digest or cannot be applied. True when at least one record was applied.
bool replay_legacy_log(Database& db, ByteView log, ByteView snapshot);

// Writes every table as a version-3 snapshot through "{}.tmpwal" and renames it over
// `path`, then removes the "{}.wal" sibling. Nothing is written when the directory of the
// tables does not fit in the header page.
Result<void> write_legacy_snapshot(const Database& db, const std::string& path,
                                   const std::shared_ptr<Vfs>& vfs = real_vfs());

// Bytes the header and table directory of a version-3 snapshot of the database take; a
// snapshot can be written only when this is at most LEGACY_PAGE_SIZE.
std::uint64_t legacy_header_len(const Database& db);

// SHA-256 of a snapshot file with its digest field (bytes 22..53) taken as zeros.
// `bytes` holds at least 64 bytes.
Result<Sha256> snapshot_checksum(ByteView bytes);

Result<Sha256> sha256(ByteView bytes);

// "{file name}.{ext}" beside `path`.
std::string sibling_path(const std::string& path, std::string_view ext);

// Makes the directory entry of `path` durable; failures are not reported.
void fsync_parent_dir(const std::string& path);

// The whole content of a file, through the file layer.
Result<Bytes> read_whole_file(Vfs& vfs, const std::string& path);

}  // namespace quorlix
