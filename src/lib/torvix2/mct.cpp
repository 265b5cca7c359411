/*
 * Turns three planes of transformed samples back into colour, in place: an integer path that is
 * exactly reversible and a float path that uses fixed weights. Each path has a scalar kernel for
 * one sample, a plain loop over it, and on x86 an SSE2 and an AVX2 loop that hand their leftover
 * samples to the same scalar kernel. The init function picks one integer and float pair from the
 * CPU flags, and the two decode functions build that table and call through it. All variants must
 * keep the same order of operations, so that the result does not depend on the CPU or on where a
 * block ends.
 */
#include "mct.h"

#include <bit>

#include "tvx_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TVX_MCT_X86 1
#endif

#if defined(__clang__)
// The vector paths round each product before adding; a fused multiply-add in
// the plain path would make it disagree with them.
#pragma clang fp contract(off)
#endif

namespace {

// The two green weights are stored positive because the kernels subtract them.
constexpr TVX_FLOAT32 k_ict_vr = 1.402f;
constexpr TVX_FLOAT32 k_ict_ug = 0.34413f;
constexpr TVX_FLOAT32 k_ict_vg = 0.71414f;
constexpr TVX_FLOAT32 k_ict_ub = 1.772f;
// Pins the exact single-precision bits, so an edit that shifts a weight by even one rounding step
// fails the build.
static_assert(std::bit_cast<TVX_UINT32>(k_ict_vr) == 0x3FB374BCu);
static_assert(std::bit_cast<TVX_UINT32>(k_ict_ug) == 0x3EB031CFu);
static_assert(std::bit_cast<TVX_UINT32>(k_ict_vg) == 0x3F36D1E1u);
static_assert(std::bit_cast<TVX_UINT32>(k_ict_ub) == 0x3FE2D0E5u);

// Samples wrap around like the vector lanes do; unsigned arithmetic keeps the
// overflow defined.
inline void rct_one(TVX_INT32 *c0, TVX_INT32 *c1, TVX_INT32 *c2) {
    const TVX_UINT32 y = static_cast<TVX_UINT32>(*c0);
    const TVX_UINT32 u = static_cast<TVX_UINT32>(*c1);
    const TVX_UINT32 v = static_cast<TVX_UINT32>(*c2);
    // The sum goes back to signed before the shift so that it rounds towards minus infinity. With
    // y=100, u=-3, v=-4 the sum -7 gives -2, so g=102 and the outputs are 98, 102, 99; a division
    // by 4 would give -1 and put all three off by one.
    const TVX_INT32 uv = static_cast<TVX_INT32>(u + v) >> 2;
    const TVX_UINT32 g = y - static_cast<TVX_UINT32>(uv);
    *c0 = static_cast<TVX_INT32>(v + g);
    *c1 = static_cast<TVX_INT32>(g);
    *c2 = static_cast<TVX_INT32>(u + g);
}

// With y=100, u=10, v=20 the outputs are about 128.04, 82.28 and 117.72. The inputs are copied
// first because the outputs overwrite them, and green subtracts its products one after the other,
// as the vector loops do; grouping them differently could change the last bit.
inline void ict_one(TVX_FLOAT32 *c0, TVX_FLOAT32 *c1, TVX_FLOAT32 *c2) {
    const TVX_FLOAT32 y = *c0;
    const TVX_FLOAT32 u = *c1;
    const TVX_FLOAT32 v = *c2;
    const TVX_FLOAT32 vr = v * k_ict_vr;
    const TVX_FLOAT32 ug = u * k_ict_ug;
    const TVX_FLOAT32 vg = v * k_ict_vg;
    const TVX_FLOAT32 ub = u * k_ict_ub;
    *c0 = y + vr;
    *c1 = (y - ug) - vg;
    *c2 = y + ub;
}

// The planes must not overlap, as the restrict qualifiers promise; n counts samples per plane, and
// 0 leaves them untouched.
void rct_plain(TVX_INT32 *TVX_RESTRICT c0, TVX_INT32 *TVX_RESTRICT c1, TVX_INT32 *TVX_RESTRICT c2, TVX_SIZE_T n) {
    for (TVX_SIZE_T i = 0; i < n; ++i) rct_one(c0 + i, c1 + i, c2 + i);
}

void ict_plain(TVX_FLOAT32 *TVX_RESTRICT c0, TVX_FLOAT32 *TVX_RESTRICT c1, TVX_FLOAT32 *TVX_RESTRICT c2, TVX_SIZE_T n) {
    for (TVX_SIZE_T i = 0; i < n; ++i) ict_one(c0 + i, c1 + i, c2 + i);
}

#ifdef TVX_MCT_X86

// Unaligned loads cost nothing on aligned buffers and keep a window buffer
// that is not 16-byte aligned from faulting.
void rct_sse2(TVX_INT32 *TVX_RESTRICT c0, TVX_INT32 *TVX_RESTRICT c1, TVX_INT32 *TVX_RESTRICT c2, TVX_SIZE_T n) {
    TVX_SIZE_T i = 0;
    // Written as i + 4 <= n because n - 4 would wrap for short runs. With n=10, two blocks cover 8
    // samples and the scalar loop does the last 2.
    for (; i + 4 <= n; i += 4) {
        const __m128i y = _mm_loadu_si128((const __m128i *)(c0 + i));
        const __m128i u = _mm_loadu_si128((const __m128i *)(c1 + i));
        const __m128i v = _mm_loadu_si128((const __m128i *)(c2 + i));
        // Needs the arithmetic shift, since a logical one would turn negative sums into large
        // positive values.
        const __m128i g = _mm_sub_epi32(y, _mm_srai_epi32(_mm_add_epi32(u, v), 2));
        _mm_storeu_si128((__m128i *)(c0 + i), _mm_add_epi32(v, g));
        _mm_storeu_si128((__m128i *)(c1 + i), g);
        _mm_storeu_si128((__m128i *)(c2 + i), _mm_add_epi32(u, g));
    }
    for (; i < n; ++i) rct_one(c0 + i, c1 + i, c2 + i);
}

void ict_sse2(TVX_FLOAT32 *TVX_RESTRICT c0, TVX_FLOAT32 *TVX_RESTRICT c1, TVX_FLOAT32 *TVX_RESTRICT c2, TVX_SIZE_T n) {
    const __m128 vr = _mm_set1_ps(k_ict_vr);
    const __m128 ug = _mm_set1_ps(k_ict_ug);
    const __m128 vg = _mm_set1_ps(k_ict_vg);
    const __m128 ub = _mm_set1_ps(k_ict_ub);
    TVX_SIZE_T i = 0;
    // Advances by 8 samples as two groups of 4, so a tail of up to 7 is left to the scalar kernel:
    // n=13 gives 8 vector and 5 scalar samples.
    for (; i + 8 <= n; i += 8) {
        for (TVX_SIZE_T k = i; k < i + 8; k += 4) {
            const __m128 y = _mm_loadu_ps(c0 + k);
            const __m128 u = _mm_loadu_ps(c1 + k);
            const __m128 v = _mm_loadu_ps(c2 + k);
            _mm_storeu_ps(c0 + k, _mm_add_ps(y, _mm_mul_ps(v, vr)));
            _mm_storeu_ps(c1 + k, _mm_sub_ps(_mm_sub_ps(y, _mm_mul_ps(u, ug)), _mm_mul_ps(v, vg)));
            _mm_storeu_ps(c2 + k, _mm_add_ps(y, _mm_mul_ps(u, ub)));
        }
    }
    for (; i < n; ++i) ict_one(c0 + i, c1 + i, c2 + i);
}

// The target attribute enables AVX2 for this function alone, so it may run only after the CPU
// level has been checked.
__attribute__((target("avx2"))) void rct_avx2(TVX_INT32 *TVX_RESTRICT c0, TVX_INT32 *TVX_RESTRICT c1,
                                              TVX_INT32 *TVX_RESTRICT c2, TVX_SIZE_T n) {
    TVX_SIZE_T i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i y = _mm256_loadu_si256((const __m256i *)(c0 + i));
        const __m256i u = _mm256_loadu_si256((const __m256i *)(c1 + i));
        const __m256i v = _mm256_loadu_si256((const __m256i *)(c2 + i));
        const __m256i g = _mm256_sub_epi32(y, _mm256_srai_epi32(_mm256_add_epi32(u, v), 2));
        _mm256_storeu_si256((__m256i *)(c0 + i), _mm256_add_epi32(v, g));
        _mm256_storeu_si256((__m256i *)(c1 + i), g);
        _mm256_storeu_si256((__m256i *)(c2 + i), _mm256_add_epi32(u, g));
    }
    for (; i < n; ++i) rct_one(c0 + i, c1 + i, c2 + i);
}

// Multiplies and adds stay separate instructions here; fused ones would round once instead of
// twice and could differ from the other variants.
__attribute__((target("avx2"))) void ict_avx2(TVX_FLOAT32 *TVX_RESTRICT c0, TVX_FLOAT32 *TVX_RESTRICT c1,
                                              TVX_FLOAT32 *TVX_RESTRICT c2, TVX_SIZE_T n) {
    const __m256 vr = _mm256_set1_ps(k_ict_vr);
    const __m256 ug = _mm256_set1_ps(k_ict_ug);
    const __m256 vg = _mm256_set1_ps(k_ict_vg);
    const __m256 ub = _mm256_set1_ps(k_ict_ub);
    TVX_SIZE_T i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 y = _mm256_loadu_ps(c0 + i);
        const __m256 u = _mm256_loadu_ps(c1 + i);
        const __m256 v = _mm256_loadu_ps(c2 + i);
        _mm256_storeu_ps(c0 + i, _mm256_add_ps(y, _mm256_mul_ps(v, vr)));
        _mm256_storeu_ps(c1 + i, _mm256_sub_ps(_mm256_sub_ps(y, _mm256_mul_ps(u, ug)), _mm256_mul_ps(v, vg)));
        _mm256_storeu_ps(c2 + i, _mm256_add_ps(y, _mm256_mul_ps(u, ub)));
    }
    for (; i < n; ++i) ict_one(c0 + i, c1 + i, c2 + i);
}

#endif

}  // namespace

// Starts from the plain pair and overwrites it with each higher level the CPU reaches, so an early
// return keeps the best pair set so far. The initialisers are positional: integer kernel first,
// float kernel second.
void tvx_mct_dsp_init(tvx_mct_dsp_t *dsp, unsigned cpu_flags) {
    const int level = tvx_cpu_level(cpu_flags);
    *dsp = {rct_plain, ict_plain};
#ifdef TVX_MCT_X86
    if (level < TVX_CPU_LEVEL_SSE2) return;
    *dsp = {rct_sse2, ict_sse2};
    if (level < TVX_CPU_LEVEL_AVX2) return;
    *dsp = {rct_avx2, ict_avx2};
#else
    TVX_ARG_NOT_USED(level);
#endif
}

// The table is rebuilt on every call and nothing is cached, so no earlier initialisation is
// needed.
void tvx_mct_decode(TVX_INT32 *TVX_RESTRICT c0, TVX_INT32 *TVX_RESTRICT c1, TVX_INT32 *TVX_RESTRICT c2, TVX_SIZE_T n) {
    tvx_mct_dsp_t dsp;
    tvx_mct_dsp_init(&dsp, tvx_cpu_flags());
    dsp.decode(c0, c1, c2, n);
}

void tvx_mct_decode_real(TVX_FLOAT32 *TVX_RESTRICT c0, TVX_FLOAT32 *TVX_RESTRICT c1, TVX_FLOAT32 *TVX_RESTRICT c2,
                         TVX_SIZE_T n) {
    tvx_mct_dsp_t dsp;
    tvx_mct_dsp_init(&dsp, tvx_cpu_flags());
    dsp.decode_real(c0, c1, c2, n);
}
