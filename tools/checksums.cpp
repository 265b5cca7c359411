#include "checksums.h"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#define TVX_TOOL_X86 1
#include <immintrin.h>
#endif

#include "simd_level.h"

namespace tvxtool {

namespace {

// ---------------------------------------------------------------- CRC-32

// The reflected polynomial of CRC-32 (x^32 + x^26 + ... + 1).
constexpr uint32_t kCrcPoly = 0xEDB88320u;

// Slicing by 8: table k gives the CRC of a byte followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int b = 0; b < 8; ++b) c = c & 1 ? (c >> 1) ^ kCrcPoly : c >> 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}
constexpr auto kCrcTables = make_crc_tables();

inline uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// On the inverted register, as the vector kernel leaves it.
uint32_t crc32_register(uint32_t c, const uint8_t *p, size_t n) {
    const auto &t = kCrcTables;
    for (; n >= 8; p += 8, n -= 8) {
        const uint32_t a = load_le32(p) ^ c, b = load_le32(p + 4);
        c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
            t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    }
    for (; n; ++p, --n) c = (c >> 8) ^ t[0][(c ^ *p) & 0xFF];
    return c;
}

#if TVX_TOOL_X86
// x^n mod P in the bit-reflected form that carry-less folding multiplies
// by: 32 bits reversed, then shifted up one.
constexpr uint64_t crc_fold_constant(unsigned n) {
    uint64_t r = 1;  // x^0, most significant bit first
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r >> 32) r ^= 0x104C11DB7u;
    }
    uint64_t rev = 0;
    for (int b = 0; b < 32; ++b) rev |= ((r >> b) & 1) << (31 - b);
    return rev << 1;
}
// floor(x^64 / P), 33 bits reversed: Barrett's reduction to 32 bits.
constexpr uint64_t crc_barrett_mu() {
    // Long division of x^64 by P, a bit of the dividend at a time.
    uint64_t r = 0, q = 0;
    for (int i = 64; i >= 0; --i) {
        r = r << 1 | (i == 64 ? 1 : 0);
        if (r >> 32) {
            r ^= 0x104C11DB7u;
            q |= uint64_t(1) << i;
        }
    }
    uint64_t rev = 0;
    for (int b = 0; b < 33; ++b) rev |= ((q >> b) & 1) << (32 - b);
    return rev;
}
constexpr uint64_t kFold8Lo = crc_fold_constant(8 * 128 + 32), kFold8Hi = crc_fold_constant(8 * 128 - 32);
constexpr uint64_t kFold4Lo = crc_fold_constant(4 * 128 + 32), kFold4Hi = crc_fold_constant(4 * 128 - 32);
constexpr uint64_t kFold1Lo = crc_fold_constant(128 + 32), kFold1Hi = crc_fold_constant(128 - 32);
constexpr uint64_t kFold64 = crc_fold_constant(64);
constexpr uint64_t kPolyReflected = 0x1DB710641u, kMu = crc_barrett_mu();
static_assert(kFold4Lo == 0x154442BD4u && kFold1Hi == 0x0CCAA009Eu && kMu == 0x1F7011641u,
              "the folding constants of CRC-32");

#define TVX_PCLMUL __attribute__((target("pclmul,sse2")))
TVX_PCLMUL inline __m128i load(const uint8_t *q) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); }
// x times x^n (both halves of k), plus the next 128 bits.
TVX_PCLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Four 128-bit lanes, the 64 bytes before p, folded over the n more bytes
// (a multiple of 16), then into one, then Barrett-reduced.
TVX_PCLMUL uint32_t crc32_fold4(__m128i x1, __m128i x2, __m128i x3, __m128i x4, const uint8_t *p, size_t n) {
    const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4Hi), static_cast<long long>(kFold4Lo));
    for (; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k4, load(p));
        x2 = fold(x2, k4, load(p + 16));
        x3 = fold(x3, k4, load(p + 32));
        x4 = fold(x4, k4, load(p + 48));
    }
    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1Hi), static_cast<long long>(kFold1Lo));
    x1 = fold(x1, k1, x2);
    x1 = fold(x1, k1, x3);
    x1 = fold(x1, k1, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k1, load(p));

    // 128 bits to 64, then Barrett's reduction to 32.
    const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k1, 0x10));
    const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(kFold64));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k64, 0x00), _mm_srli_si128(x1, 4));
    const __m128i poly = _mm_set_epi64x(static_cast<long long>(kMu), static_cast<long long>(kPolyReflected));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

// On the inverted register; n >= 64 and a multiple of 16.
TVX_PCLMUL uint32_t crc32_fold(uint32_t c, const uint8_t *p, size_t n) {
    const __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    return crc32_fold4(x1, load(p + 16), load(p + 32), load(p + 48), p + 64, n - 64);
}

// Eight lanes, two to a 256-bit register (VPCLMULQDQ), folded 128 bytes at
// a time, then four onto the other four for crc32_fold4; n >= 128 and a
// multiple of 16.
#define TVX_VPCLMUL __attribute__((target("vpclmulqdq,pclmul,avx2")))
TVX_VPCLMUL inline __m256i load256(const uint8_t *q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
}
TVX_VPCLMUL inline __m256i fold256(__m256i x, __m256i k, __m256i next) {
    return _mm256_xor_si256(
        _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11)), next);
}

TVX_VPCLMUL uint32_t crc32_fold_wide(uint32_t c, const uint8_t *p, size_t n) {
    __m256i y1 = _mm256_xor_si256(load256(p), _mm256_setr_epi32(static_cast<int>(c), 0, 0, 0, 0, 0, 0, 0));
    __m256i y2 = load256(p + 32), y3 = load256(p + 64), y4 = load256(p + 96);
    p += 128;
    n -= 128;
    const __m256i k8 = _mm256_set_epi64x(static_cast<long long>(kFold8Hi), static_cast<long long>(kFold8Lo),
                                         static_cast<long long>(kFold8Hi), static_cast<long long>(kFold8Lo));
    for (; n >= 128; p += 128, n -= 128) {
        y1 = fold256(y1, k8, load256(p));
        y2 = fold256(y2, k8, load256(p + 32));
        y3 = fold256(y3, k8, load256(p + 64));
        y4 = fold256(y4, k8, load256(p + 96));
    }
    const __m256i k4 = _mm256_set_epi64x(static_cast<long long>(kFold4Hi), static_cast<long long>(kFold4Lo),
                                         static_cast<long long>(kFold4Hi), static_cast<long long>(kFold4Lo));
    y3 = fold256(y1, k4, y3);
    y4 = fold256(y2, k4, y4);
    return crc32_fold4(_mm256_castsi256_si128(y3), _mm256_extracti128_si256(y3, 1), _mm256_castsi256_si128(y4),
                       _mm256_extracti128_si256(y4, 1), p, n);
}

uint32_t crc32_pclmul(uint32_t crc, const uint8_t *p, size_t n) {
    uint32_t c = ~crc;
    if (n >= 64) {
        const size_t bulk = n & ~size_t(15);
        c = crc32_fold(c, p, bulk);
        p += bulk;
        n -= bulk;
    }
    return ~crc32_register(c, p, n);
}

uint32_t crc32_vpclmul(uint32_t crc, const uint8_t *p, size_t n) {
    if (n < 256) return crc32_pclmul(crc, p, n);
    const size_t bulk = n & ~size_t(15);
    return ~crc32_register(crc32_fold_wide(~crc, p, bulk), p + bulk, n - bulk);
}
#endif

// ---------------------------------------------------------------- Adler-32

constexpr uint32_t kAdlerMod = 65521;
// The most bytes after which the sums, taken modulo kAdlerMod before,
// still fit 32 bits.
constexpr size_t kAdlerRun = 5552;

uint32_t adler32_plain_impl(uint32_t adler, const uint8_t *p, size_t n) {
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    while (n) {
        size_t run = n < kAdlerRun ? n : kAdlerRun;
        n -= run;
        for (; run >= 8; run -= 8, p += 8) {
            a += p[0];
            b += a;
            a += p[1];
            b += a;
            a += p[2];
            b += a;
            a += p[3];
            b += a;
            a += p[4];
            b += a;
            a += p[5];
            b += a;
            a += p[6];
            b += a;
            a += p[7];
            b += a;
        }
        for (; run; --run) {
            a += *p++;
            b += a;
        }
        a %= kAdlerMod;
        b %= kAdlerMod;
    }
    return b << 16 | a;
}

#if TVX_TOOL_X86
__attribute__((target("avx2"))) inline uint64_t sum32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// 32 bytes a step: the byte sums by SAD, the weighted ones (32 down to 1)
// by multiply-adds, and the sum of the byte sums before each step, which
// counts 32 times. In runs short enough that no 32-bit lane overflows.
__attribute__((target("avx2"))) uint32_t adler32_avx2(uint32_t adler, const uint8_t *p, size_t n) {
    uint64_t a = adler & 0xFFFF, b = adler >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                             13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1), zero = _mm256_setzero_si256();
    while (n >= 32) {
        size_t steps = n / 32;
        if (steps > kAdlerRun / 32) steps = kAdlerRun / 32;
        n -= steps * 32;
        __m256i bytes = zero, before = zero, weighted = zero;
        for (size_t s = 0; s < steps; ++s, p += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            before = _mm256_add_epi32(before, bytes);
            bytes = _mm256_add_epi32(bytes, _mm256_sad_epu8(v, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
        }
        b += a * 32 * steps + 32 * sum32(before) + sum32(weighted);
        a += sum32(bytes);
        a %= kAdlerMod;
        b %= kAdlerMod;
    }
    return adler32_plain_impl(static_cast<uint32_t>(b << 16 | a), p, n);
}
#endif

#if TVX_TOOL_X86
bool has_pclmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

bool has_vpclmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx2");
}

#endif

}  // namespace

uint32_t crc32_plain(uint32_t crc, const uint8_t *p, size_t n) { return ~crc32_register(~crc, p, n); }
uint32_t adler32_plain(uint32_t adler, const uint8_t *p, size_t n) { return adler32_plain_impl(adler, p, n); }

Checksums checksums_at(int level) {
    Checksums k{crc32_plain, adler32_plain};
#if TVX_TOOL_X86
    if (level >= 1 && has_pclmul()) k.crc32 = crc32_pclmul;
    if (level >= 2 && has_vpclmul()) k.crc32 = crc32_vpclmul;
    if (level >= 1 && cpu_has_avx2()) k.adler32 = adler32_avx2;
#else
    (void)level;
#endif
    return k;
}

Checksums checksums_for_cpu() { return checksums_at(simd_level_for_cpu() >= kSimdAvx2 ? 2 : 0); }

}  // namespace tvxtool
