// How far the tools' own kernels (sample packers, PNG checksums) may go in
// vector code: what this processor has, capped as the library caps its own
// by the environment variable TVX_SIMD.
#ifndef TVX_TOOLS_SIMD_LEVEL_H
#define TVX_TOOLS_SIMD_LEVEL_H

namespace tvxtool {

enum SimdLevel { kSimdPlain = 0, kSimdSse2 = 1, kSimdAvx2 = 2 };

// "none" or "plain": kSimdPlain; "sse2": kSimdSse2; else the highest this
// processor has.
int simd_level_for_cpu();
// Whether this processor runs AVX2 code.
bool cpu_has_avx2();

}  // namespace tvxtool

#endif
