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

// True for the values tvx_cpu_flags() understands (unset and empty included);
// any other value leaves every vector path on and deserves a warning.
bool tvx_cpu_simd_env_is_valid(const char *simd_env);

#endif
