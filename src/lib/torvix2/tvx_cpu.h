// Run-time selection of vector code. Each kernel has a plain version; the
// vector ones are picked through function tables from these flags.
#ifndef TVX_CPU_H
#define TVX_CPU_H

#include "tvx_includes.h"

enum {
    TVX_CPU_SSE2 = 1u << 0,
    TVX_CPU_AVX2 = 1u << 1,  // with FMA-free AVX2 integer and float ops
    // BMI1, BMI2 and LZCNT (bit counts and flag-free shifts), as processors
    // with AVX2 have them; kept or dropped with TVX_CPU_AVX2.
    TVX_CPU_BMI2 = 1u << 2,
};

// Flags of this processor, capped by the environment variable TVX_SIMD:
// "none" (plain code only), "sse2", or "avx2"/unset (everything available).
// The scalar extensions of TVX_CPU_BMI2 go with the AVX2 level.
// Evaluated once per process; constant afterwards.
unsigned tvx_cpu_flags(void);

// Pure helper behind tvx_cpu_flags, for tests.
unsigned tvx_cpu_flags_masked(unsigned detected, const char *simd_env);

// The levels that every module's kernel table (tvx_<module>_dsp_t, filled by
// tvx_<module>_dsp_init) is made for, each with the kernels of the ones
// before it: plain, then SSE2, then AVX2 with BMI2.
enum {
    TVX_CPU_LEVEL_PLAIN = 0,
    TVX_CPU_LEVEL_SSE2 = 1,
    TVX_CPU_LEVEL_AVX2 = 2,
    TVX_CPU_NUM_LEVELS = 3,
};

// The highest level that the flags allow.
int tvx_cpu_level(unsigned cpu_flags);
// The flags that make up a level, and its name ("plain", "sse2", "avx2").
unsigned tvx_cpu_level_flags(int level);
const char *tvx_cpu_level_name(int level);

// True for the values tvx_cpu_flags() understands (unset and empty included);
// any other value leaves every vector path on and deserves a warning.
bool tvx_cpu_simd_env_is_valid(const char *simd_env);

#endif
