// The CRC-32 of member data. Extraction checks every byte it writes, and
// the table-driven CRC-32 of zlib runs at a few bytes a cycle, as long as
// decoding the data itself. Processors with carry-less multiplication fold
// 64 bytes at a time instead (the polynomial's remainders of x^n folded
// into the running value), about ten times as fast; the few bytes that do
// not fill 16 are left to zlib, as is everything on processors without it.
#include "cm_selfextractable/cm_pkg_extractor/zip_directory.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

std::uint32_t table_crc32(std::uint32_t crc, const unsigned char *data, std::size_t len)
{
    return static_cast<std::uint32_t>(crc32_z(crc, data, len));
}

#if defined(__x86_64__)

// Folding constants of the reflected polynomial 0xEDB88320: x^(512+32) and
// x^(512-32) mod P (four lanes of 128 bits), x^(128+32) and x^(128-32)
// mod P (one lane), x^64 mod P, and P with its Barrett quotient.
constexpr long long kFold4Low = 0x154442bd4;
constexpr long long kFold4High = 0x1c6e41596;
constexpr long long kFold1Low = 0x1751997d0;
constexpr long long kFold1High = 0x0ccaa009e;
constexpr long long kFold64 = 0x163cd6124;
constexpr long long kPoly = 0x1db710641;
constexpr long long kPolyQuotient = 0x1f7011641;

__attribute__((target("pclmul,sse4.1"))) __m128i fold(__m128i x, __m128i k, __m128i next)
{
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The running register (not inverted) over len bytes, len a multiple of 16
// and at least 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t folded_register(std::uint32_t reg, const unsigned char *p,
                                                                         std::size_t len)
{
    auto load = [](const unsigned char *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); };
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    len -= 64;
    const __m128i k4 = _mm_set_epi64x(kFold4High, kFold4Low);
    while (len >= 64) {
        x0 = fold(x0, k4, load(p));
        x1 = fold(x1, k4, load(p + 16));
        x2 = fold(x2, k4, load(p + 32));
        x3 = fold(x3, k4, load(p + 48));
        p += 64;
        len -= 64;
    }
    const __m128i k1 = _mm_set_epi64x(kFold1High, kFold1Low);
    x0 = fold(x0, k1, x1);
    x0 = fold(x0, k1, x2);
    x0 = fold(x0, k1, x3);
    for (; len >= 16; p += 16, len -= 16)
        x0 = fold(x0, k1, load(p));

    // 128 bits to 64, then to 32 by Barrett reduction.
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, k1, 0x10), _mm_srli_si128(x0, 8));
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, mask32), _mm_cvtsi64_si128(kFold64), 0x00),
                       _mm_srli_si128(x0, 4));
    const __m128i poly = _mm_set_epi64x(kPolyQuotient, kPoly);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
}

std::uint32_t folded_crc32(std::uint32_t crc, const unsigned char *data, std::size_t len)
{
    if (len < 64)
        return table_crc32(crc, data, len);
    const std::size_t whole = len & ~std::size_t{15};
    crc = ~folded_register(~crc, data, whole);
    return table_crc32(crc, data + whole, len - whole);
}

#endif

using Crc32 = std::uint32_t (*)(std::uint32_t, const unsigned char *, std::size_t);

Crc32 pick_crc32()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"))
        return &folded_crc32;
#endif
    return &table_crc32;
}

} // namespace

std::uint32_t zip_crc32(std::uint32_t crc, const void *data, std::size_t len)
{
    static const Crc32 crc32 = pick_crc32();
    return crc32(crc, static_cast<const unsigned char *>(data), len);
}
