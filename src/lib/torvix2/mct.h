// Inverse multiple-component transforms, applied in place to the first three
// components of a tile after the inverse wavelet.
#ifndef TVX_MCT_H
#define TVX_MCT_H

#include "tvx_includes.h"

// Reversible colour transform on 32-bit integer samples (wrap-around
// arithmetic), with the kernels of this processor; the decoder calls its
// own table instead. The arrays must not overlap.
void tvx_mct_decode(TVX_INT32 *TVX_RESTRICT c0, TVX_INT32 *TVX_RESTRICT c1, TVX_INT32 *TVX_RESTRICT c2, TVX_SIZE_T n);

// Irreversible colour transform on single-precision samples; every product is
// rounded before it is added, so all code paths give the same bits.
void tvx_mct_decode_real(TVX_FLOAT32 *TVX_RESTRICT c0, TVX_FLOAT32 *TVX_RESTRICT c1, TVX_FLOAT32 *TVX_RESTRICT c2,
                         TVX_SIZE_T n);

typedef void (*tvx_mct_decode_fn)(TVX_INT32 *, TVX_INT32 *, TVX_INT32 *, TVX_SIZE_T);
typedef void (*tvx_mct_decode_real_fn)(TVX_FLOAT32 *, TVX_FLOAT32 *, TVX_FLOAT32 *, TVX_SIZE_T);

// The kernels for one CPU level; every variant computes the same bits.
typedef struct tvx_mct_dsp {
    tvx_mct_decode_fn decode;
    tvx_mct_decode_real_fn decode_real;
} tvx_mct_dsp_t;

// The best kernels that cpu_flags (tvx_cpu_flags() bits; 0: plain) allow.
void tvx_mct_dsp_init(tvx_mct_dsp_t *dsp, unsigned cpu_flags);

#endif
