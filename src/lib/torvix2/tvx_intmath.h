// Integer helpers used by all geometry. Intermediates are 64-bit so that no
// sum of two 32-bit coordinates can overflow.
#ifndef TVX_INTMATH_H
#define TVX_INTMATH_H

#include "tvx_includes.h"

// Both arguments are plain values, so an expression passed in is evaluated once, unlike with a
// macro.
static inline TVX_INT32 tvx_int_min(TVX_INT32 a, TVX_INT32 b) { return a < b ? a : b; }
static inline TVX_INT32 tvx_int_max(TVX_INT32 a, TVX_INT32 b) { return a > b ? a : b; }
static inline TVX_UINT32 tvx_uint_min(TVX_UINT32 a, TVX_UINT32 b) { return a < b ? a : b; }
static inline TVX_UINT32 tvx_uint_max(TVX_UINT32 a, TVX_UINT32 b) { return a > b ? a : b; }

// a + b saturated at 2^32 - 1.
static inline TVX_UINT32 tvx_uint_adds(TVX_UINT32 a, TVX_UINT32 b) {
    TVX_UINT64 sum = static_cast<TVX_UINT64>(a) + b;
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<TVX_UINT32>(sum);
}

// Saturates at 0 instead of wrapping: 3 - 5 gives 0.
static inline TVX_UINT32 tvx_uint_subs(TVX_UINT32 a, TVX_UINT32 b) { return a >= b ? a - b : 0; }

static inline TVX_INT32 tvx_int_clamp(TVX_INT32 a, TVX_INT32 min, TVX_INT32 max) {
    return a < min ? min : (a > max ? max : a);
}
static inline TVX_INT64 tvx_int64_clamp(TVX_INT64 a, TVX_INT64 min, TVX_INT64 max) {
    return a < min ? min : (a > max ? max : a);
}
// a must be above the smallest 32-bit value, whose negation does not fit.
static inline TVX_INT32 tvx_int_abs(TVX_INT32 a) { return a < 0 ? -a : a; }

// ceil(a / b) for b > 0.
static inline TVX_INT32 tvx_int_ceildiv(TVX_INT32 a, TVX_INT32 b) {
    return static_cast<TVX_INT32>((static_cast<TVX_INT64>(a) + b - 1) / b);
}
static inline TVX_UINT32 tvx_uint_ceildiv(TVX_UINT32 a, TVX_UINT32 b) {
    return static_cast<TVX_UINT32>((static_cast<TVX_UINT64>(a) + b - 1) / b);
}
// a + b - 1 itself must fit in 64 bits and the quotient in 32, because the cast keeps just the low
// half.
static inline TVX_UINT32 tvx_uint64_ceildiv_res_uint32(TVX_UINT64 a, TVX_UINT64 b) {
    return static_cast<TVX_UINT32>((a + b - 1) / b);
}
// ceil(a / 2^b), also for negative a because the shift rounds down: with b = 2, 5 gives 8 >> 2 = 2
// and -5 gives -2 >> 2 = -1.
static inline TVX_INT32 tvx_int_ceildivpow2(TVX_INT32 a, TVX_INT32 b) {
    return static_cast<TVX_INT32>((a + (static_cast<TVX_INT64>(1) << b) - 1) >> b);
}
static inline TVX_INT32 tvx_int64_ceildivpow2(TVX_INT64 a, TVX_INT32 b) {
    return static_cast<TVX_INT32>((a + (static_cast<TVX_INT64>(1) << b) - 1) >> b);
}
static inline TVX_UINT32 tvx_uint_ceildivpow2(TVX_UINT32 a, TVX_UINT32 b) {
    return static_cast<TVX_UINT32>((a + (static_cast<TVX_UINT64>(1U) << b) - 1U) >> b);
}
// Rounds towards minus infinity, unlike a division: -5 >> 1 is -3 where -5 / 2 is -2.
static inline TVX_INT32 tvx_int_floordivpow2(TVX_INT32 a, TVX_INT32 b) { return a >> b; }
static inline TVX_UINT32 tvx_uint_floordivpow2(TVX_UINT32 a, TVX_UINT32 b) { return a >> b; }

// floor(log2(a)), 0 for a < 2.
static inline TVX_UINT32 tvx_uint_floorlog2(TVX_UINT32 a) {
    // __builtin_clz is undefined for 0, which the test keeps out; 5 has 29 leading zeros and gives
    // 2.
    return a < 2 ? 0 : static_cast<TVX_UINT32>(31 - __builtin_clz(a));
}

// Fixed-point multiply with 13 fractional bits, rounded.
static inline TVX_INT32 tvx_int_fix_mul(TVX_INT32 a, TVX_INT32 b) {
    TVX_INT64 temp = static_cast<TVX_INT64>(a) * static_cast<TVX_INT64>(b);
    // Half of 2^13, so that the shift rounds to nearest: 3 * 4096 stands for 1.5 and gives 16384
    // >> 13 = 2.
    temp += 4096;
    return static_cast<TVX_INT32>(temp >> 13);
}

// Uses the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5 gives 4.
static inline TVX_INT32 tvx_lrintf(float f) { return static_cast<TVX_INT32>(__builtin_lrintf(f)); }

#endif
