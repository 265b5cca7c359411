// Inverse multiple-component transforms, applied in place to the first three
// components of a tile after the inverse wavelet.
#ifndef TVX_MCT_H
#define TVX_MCT_H

#include "tvx_includes.h"

// Reversible colour transform on 32-bit integer samples (wrap-around
// arithmetic). The arrays must not overlap.
void tvx_mct_decode(TVX_INT32 *TVX_RESTRICT c0, TVX_INT32 *TVX_RESTRICT c1, TVX_INT32 *TVX_RESTRICT c2,
                    TVX_SIZE_T n);

// Irreversible colour transform on single-precision samples; every product is
// rounded before it is added, so all code paths give the same bits.
void tvx_mct_decode_real(TVX_FLOAT32 *TVX_RESTRICT c0, TVX_FLOAT32 *TVX_RESTRICT c1,
                         TVX_FLOAT32 *TVX_RESTRICT c2, TVX_SIZE_T n);

typedef void (*tvx_mct_decode_fn)(TVX_INT32 *, TVX_INT32 *, TVX_INT32 *, TVX_SIZE_T);
typedef void (*tvx_mct_decode_real_fn)(TVX_FLOAT32 *, TVX_FLOAT32 *, TVX_FLOAT32 *, TVX_SIZE_T);

typedef struct tvx_mct_kernels {
    tvx_mct_decode_fn decode;
    tvx_mct_decode_real_fn decode_real;
} tvx_mct_kernels_t;

// The best kernels that the given tvx_cpu_flags() allow; 0 gives the plain
// ones. The public entry points use tvx_mct_kernels_for(tvx_cpu_flags()).
const tvx_mct_kernels_t *tvx_mct_kernels_for(unsigned cpu_flags);

#endif
