/*
 * Probes the processor for vector extensions, caps the result by TVX_SIMD and caches it for the
 * process. The level functions keep no state: they turn flag bits into a kernel level and a level
 * back into bits.
 */
#include "tvx_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {
unsigned detect() {
    unsigned flags = 0;
#if defined(__x86_64__) || defined(__i386__)
    // Needed in case a static initialiser gets here before the runtime has set up its CPU data.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) flags |= TVX_CPU_SSE2;
    if (__builtin_cpu_supports("avx2")) flags |= TVX_CPU_AVX2;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // LZCNT is ECX bit 5 of this extended leaf; without it the instruction runs as BSR and returns
    // different counts.
    const bool lzcnt = __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 5));
    if ((flags & TVX_CPU_AVX2) && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && lzcnt)
        flags |= TVX_CPU_BMI2;
#endif
    return flags;
}
}  // namespace

unsigned tvx_cpu_flags_masked(unsigned detected, const char *simd_env) {
    if (simd_env == nullptr || simd_env[0] == '\0') return detected;
    if (strcmp(simd_env, "none") == 0 || strcmp(simd_env, "plain") == 0) return 0;
    if (strcmp(simd_env, "sse2") == 0) return detected & TVX_CPU_SSE2;
    // "avx2" and unknown values land here; no setting can add an undetected flag.
    return detected;
}

bool tvx_cpu_simd_env_is_valid(const char *simd_env) {
    if (simd_env == nullptr || simd_env[0] == '\0') return true;
    static const char *const names[] = {"none", "plain", "sse2", "avx2"};
    for (const char *name : names)
        if (strcmp(simd_env, name) == 0) return true;
    return false;
}

unsigned tvx_cpu_flags(void) {
    static const unsigned flags = tvx_cpu_flags_masked(detect(), getenv("TVX_SIMD"));
    return flags;
}

int tvx_cpu_level(unsigned cpu_flags) {
    constexpr unsigned avx2 = TVX_CPU_SSE2 | TVX_CPU_AVX2 | TVX_CPU_BMI2;
    // All three bits must be set: SSE2 and AVX2 without BMI2 give 3, not 7, so the level drops to
    // SSE2.
    if ((cpu_flags & avx2) == avx2) return TVX_CPU_LEVEL_AVX2;
    if (cpu_flags & TVX_CPU_SSE2) return TVX_CPU_LEVEL_SSE2;
    return TVX_CPU_LEVEL_PLAIN;
}

unsigned tvx_cpu_level_flags(int level) {
    switch (level) {
        case TVX_CPU_LEVEL_SSE2:
            return TVX_CPU_SSE2;
        case TVX_CPU_LEVEL_AVX2:
            return TVX_CPU_SSE2 | TVX_CPU_AVX2 | TVX_CPU_BMI2;
        default:
            return 0;
    }
}

const char *tvx_cpu_level_name(int level) {
    static const char *const names[TVX_CPU_NUM_LEVELS] = {"plain", "sse2", "avx2"};
    return level >= 0 && level < TVX_CPU_NUM_LEVELS ? names[level] : "plain";
}
