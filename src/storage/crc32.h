// Layer storage. May use value/ only.
//
// CRC-32 as IEEE 802.3 defines it (reflected polynomial 0xEDB88320, initial value and final
// complement all ones): the trailer of every page in the page file and the checksum of every
// shadow log frame. zlib computes it a byte slice at a time, about a microsecond per page; a
// page read from the file is checked every time, so where the CPU has carry-less multiply the
// bulk of the bytes is folded with it instead, and zlib takes the rest (and everything on any
// other CPU). Both give the same number for every input.
#pragma once

#include <cstdint>
#include <span>

namespace quorlix {

// The CRC-32 of the bytes (0 for none: the function's value on empty input).
std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes);

// The same through zlib alone: the reference the folded form is tested against.
std::uint32_t crc32_ieee_bytewise(std::span<const std::uint8_t> bytes);

}  // namespace quorlix
