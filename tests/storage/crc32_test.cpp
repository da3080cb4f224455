#include "storage/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace quorlix {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc32, KnownValuesOfTheIeeeFunction) {
    EXPECT_EQ(crc32_ieee(bytes_of("")), 0u);
    EXPECT_EQ(crc32_ieee(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32_ieee(bytes_of("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
    const std::vector<std::uint8_t> zeros(4092, 0);
    EXPECT_EQ(crc32_ieee(zeros), crc32_ieee_bytewise(zeros));
}

// The folded form takes 64 bytes at a time, then 16, and leaves the rest: every length around
// those steps, at every alignment, and runs of 0x00 and 0xFF that a wrong constant or a lost
// carry between lanes would still get wrong, must give zlib's number.
TEST(Crc32, FoldedFormAgreesWithZlibAtEveryLengthAndAlignment) {
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> random(9000);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    const std::vector<std::uint8_t> ones(9000, 0xFF), zeros(9000, 0);
    for (const auto& source : {random, ones, zeros}) {
        for (std::size_t align = 0; align < 16; ++align) {
            for (std::size_t len = 0; len <= 600; ++len) {
                const std::span<const std::uint8_t> s(source.data() + align, len);
                ASSERT_EQ(crc32_ieee(s), crc32_ieee_bytewise(s)) << "length " << len << " at " << align;
            }
            for (std::size_t len : {4092u, 4096u, 4107u, 8191u, 8960u}) {
                const std::span<const std::uint8_t> s(source.data() + align, len);
                ASSERT_EQ(crc32_ieee(s), crc32_ieee_bytewise(s)) << "length " << len << " at " << align;
            }
        }
    }
}

}  // namespace
}  // namespace quorlix
