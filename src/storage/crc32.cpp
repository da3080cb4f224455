#include "storage/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorlix {

namespace {

// Continues a zlib CRC over any length: zlib takes its length as a 32-bit number.
std::uint32_t zlib_continue(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
    uLong c = crc;
    while (len > 0) {
        const std::size_t n = std::min<std::size_t>(len, std::numeric_limits<uInt>::max());
        c = ::crc32(c, data, static_cast<uInt>(n));
        data += n;
        len -= n;
    }
    return static_cast<std::uint32_t>(c);
}

#if defined(__x86_64__)

// The folding constants, derived here rather than copied so that their meaning stays visible.
// In the reflected domain, a 128-bit lane is moved D bits further along the message by
// carry-less multiplying its two halves with x^(D+32) mod P and x^(D-32) mod P (each
// bit-reflected, shifted left by one); P is the generator 0x104C11DB7.
constexpr std::uint64_t GENERATOR = 0x104C11DB7ull;

constexpr std::uint64_t reflect(std::uint64_t v, unsigned bits) {
    std::uint64_t r = 0;
    for (unsigned i = 0; i < bits; ++i)
        if (v & (std::uint64_t{1} << i)) r |= std::uint64_t{1} << (bits - 1 - i);
    return r;
}

constexpr std::uint64_t x_pow_mod(unsigned n) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (std::uint64_t{1} << 32)) r ^= GENERATOR;
    }
    return r;
}

constexpr std::uint64_t fold_constant(unsigned n) { return reflect(x_pow_mod(n), 32) << 1; }

// floor(x^64 / P), reflected: Barrett reduction's multiplier for the last 64 bits.
constexpr std::uint64_t barrett_mu() {
    unsigned __int128 rest = static_cast<unsigned __int128>(1) << 64;
    std::uint64_t q = 0;
    for (int i = 64; i >= 32; --i) {
        if (rest & (static_cast<unsigned __int128>(1) << i)) {
            rest ^= static_cast<unsigned __int128>(GENERATOR) << (i - 32);
            q |= std::uint64_t{1} << (i - 32);
        }
    }
    return reflect(q, 33);
}

constexpr std::uint64_t FOLD_512_LO = fold_constant(512 + 32), FOLD_512_HI = fold_constant(512 - 32);
constexpr std::uint64_t FOLD_128_LO = fold_constant(128 + 32), FOLD_128_HI = fold_constant(128 - 32);
constexpr std::uint64_t FOLD_64 = fold_constant(64);
constexpr std::uint64_t MU = barrett_mu(), P_REFLECTED = reflect(GENERATOR, 33);
// Well-known values of the same derivation, so a slip in it cannot pass unseen.
static_assert(FOLD_512_LO == 0x154442bd4 && FOLD_512_HI == 0x1c6e41596);
static_assert(FOLD_128_LO == 0x1751997d0 && FOLD_128_HI == 0x0ccaa009e);
static_assert(FOLD_64 == 0x163cd6124 && MU == 0x1f7011641 && P_REFLECTED == 0x1db710641);

// Four lanes of 16 bytes are folded 64 bytes ahead at a time, then into one lane, which is
// reduced to 32 bits. Takes at least 64 bytes; returns the CRC state (complemented form) after
// the longest multiple of 16 bytes, and leaves the tail to the caller.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_lanes(std::uint32_t state, const std::uint8_t*& p,
                                                                  std::size_t& len) {
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(FOLD_512_HI), static_cast<long long>(FOLD_512_LO));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(FOLD_128_HI), static_cast<long long>(FOLD_128_LO));
    const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(FOLD_64));
    const __m128i barrett = _mm_set_epi64x(static_cast<long long>(MU), static_cast<long long>(P_REFLECTED));
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };

    __m128i a = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i b = load(p + 16), c = load(p + 32), d = load(p + 48);
    p += 64;
    len -= 64;
#define QUORLIX_FOLD(lane, k, next) \
    _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)), next)
    for (; len >= 64; p += 64, len -= 64) {
        a = QUORLIX_FOLD(a, k512, load(p));
        b = QUORLIX_FOLD(b, k512, load(p + 16));
        c = QUORLIX_FOLD(c, k512, load(p + 32));
        d = QUORLIX_FOLD(d, k512, load(p + 48));
    }
    a = QUORLIX_FOLD(a, k128, b);
    a = QUORLIX_FOLD(a, k128, c);
    a = QUORLIX_FOLD(a, k128, d);
    for (; len >= 16; p += 16, len -= 16) a = QUORLIX_FOLD(a, k128, load(p));
#undef QUORLIX_FOLD

    // 128 bits to 64, then to the 32-bit remainder by Barrett reduction.
    a = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, k128, 0x10));
    a = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), k64, 0x00), _mm_srli_si128(a, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(a, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(a, t), 1));
}

bool cpu_folds() {
    // Asked once; the init call makes the answer right even when the first checksum is taken
    // from a host's static constructor, before the runtime has looked at the CPU itself.
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return yes;
}

#endif

}  // namespace

std::uint32_t crc32_ieee_bytewise(std::span<const std::uint8_t> bytes) {
    return zlib_continue(0, bytes.data(), bytes.size());
}

std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t len = bytes.size();
#if defined(__x86_64__)
    if (len >= 64 && cpu_folds()) {
        const std::uint32_t crc = ~fold_lanes(0xFFFFFFFFu, p, len);
        return zlib_continue(crc, p, len);
    }
#endif
    return zlib_continue(0, p, len);
}

}  // namespace quorlix
