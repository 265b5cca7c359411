/*
 * Picks the vector level from the processor's features and TVX_SIMD, which can lower the result
 * but never raise it.
 */
#include "simd_level.h"

#include <cstdlib>
#include <cstring>

namespace tvxtool {

bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

int simd_level_for_cpu() {
    const char *simd = getenv("TVX_SIMD");
    if (simd && (strcmp(simd, "none") == 0 || strcmp(simd, "plain") == 0)) return kSimdPlain;
#if defined(__SSE2__)
    // Unrecognised values leave the choice to detection: "avx2" on a processor without AVX2 still
    // gives kSimdSse2.
    if ((simd && strcmp(simd, "sse2") == 0) || !cpu_has_avx2()) return kSimdSse2;
    return kSimdAvx2;
#else
    return kSimdPlain;
#endif
}

}  // namespace tvxtool
