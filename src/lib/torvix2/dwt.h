// Inverse discrete wavelet transforms: the reversible 5/3 filter on 32-bit
// integers and the irreversible 9/7 filter on single-precision floats, both in
// lifting form with symmetric extension, rebuilt in place in a tile-component
// buffer one resolution level at a time.
#ifndef TVX_DWT_H
#define TVX_DWT_H

#include "tcd_records.h"
#include "thread.h"
#include "tvx_includes.h"

// ---------------------------------------------------------------- 5/3 lines

// One 1-D line: sn low-pass coefficients followed by dn high-pass ones; cas is
// the parity of the line's first absolute coordinate.
typedef struct dwt_local {
    TVX_INT32 *mem;  // scratch, 32-byte aligned: one line, or 8 or 16 columns per position
    TVX_INT32 dn;
    TVX_INT32 sn;
    TVX_INT32 cas;
} tvx_dwt_t;

// With the kernels of this processor (for tests; the decoder's passes take
// their table): rebuilds one row in place. mem must hold sn + dn values.
void tvx_idwt53_h(const tvx_dwt_t *dwt, TVX_INT32 *tiledp);

// Rebuilds nb_cols adjacent columns in place; stride is the row stride in
// coefficients. mem must hold 8 x (sn + dn) values.
void tvx_idwt53_v(const tvx_dwt_t *dwt, TVX_INT32 *tiledp_col, TVX_SIZE_T stride, TVX_INT32 nb_cols);

// ---------------------------------------------------------------- 9/7 lines

// One interleaved sample position of 8 parallel lines.
typedef union {
    TVX_FLOAT32 f[8];
} tvx_v8_t;

typedef struct v8dwt_local {
    tvx_v8_t *wavelet;  // 16-byte aligned, element p = sample p of each line
    TVX_INT32 dn;
    TVX_INT32 sn;
    TVX_INT32 cas;
    TVX_UINT32 win_l_x0;  // low-pass indices [win_l_x0, win_l_x1) are loaded and lifted
    TVX_UINT32 win_l_x1;
    TVX_UINT32 win_h_x0;  // high-pass indices likewise
    TVX_UINT32 win_h_x1;
} tvx_v8dwt_t;

// Describes a whole line of n samples, sn of them low-pass, whose first
// position has parity cas: every index is loaded and lifted. wavelet is left
// null.
void tvx_v8dwt_line(tvx_v8dwt_t *dwt, TVX_UINT32 n, TVX_INT32 sn, TVX_INT32 cas);

// 9/7 lifting constants in single precision; two_invK is 2/K.
extern const TVX_FLOAT32 tvx_K;
extern const TVX_FLOAT32 tvx_two_invK;
extern const TVX_FLOAT32 tvx_dwt_alpha;
extern const TVX_FLOAT32 tvx_dwt_beta;
extern const TVX_FLOAT32 tvx_dwt_gamma;
extern const TVX_FLOAT32 tvx_dwt_delta;

// ---------------------------------------------------------------- kernel table

// The kernels for one CPU level; every kernel has a plain version and the
// vector ones compute the same bits.
typedef struct tvx_dwt_dsp {
    // One 5/3 row, as tvx_idwt53_h.
    void (*idwt53_h)(const tvx_dwt_t *dwt, TVX_INT32 *tiledp);
    // Exactly 8 adjacent 5/3 columns of length sn + dn >= 2; mem holds 8
    // values per line position.
    void (*idwt53_v8)(const tvx_dwt_t *dwt, TVX_INT32 *tiledp_col, TVX_SIZE_T stride);
    // The same for 16 columns; mem holds 16 values per line position.
    void (*idwt53_v16)(const tvx_dwt_t *dwt, TVX_INT32 *tiledp_col, TVX_SIZE_T stride);
    // 9/7 loading and storing of a group of 8 rows or up to 8 columns; n is
    // the number of rows (columns) in the group, 1..8; count is the number of
    // elements to store.
    void (*v8_interleave_h)(tvx_v8dwt_t *dwt, const TVX_FLOAT32 *a, TVX_SIZE_T width, TVX_UINT32 n);
    void (*v8_store_h)(const tvx_v8_t *w, TVX_FLOAT32 *a, TVX_SIZE_T width, TVX_UINT32 count, TVX_UINT32 n);
    void (*v8_interleave_v)(tvx_v8dwt_t *dwt, const TVX_FLOAT32 *a, TVX_SIZE_T width, TVX_UINT32 n);
    void (*v8_store_v)(const tvx_v8_t *w, TVX_FLOAT32 *a, TVX_SIZE_T width, TVX_UINT32 count, TVX_UINT32 n);
    // 9/7 lifting of the 8 lines held in wavelet.
    void (*v8_decode)(tvx_v8dwt_t *dwt);
} tvx_dwt_dsp_t;

// The best kernels that cpu_flags (tvx_cpu_flags() bits; 0: plain) allow.
void tvx_dwt_dsp_init(tvx_dwt_dsp_t *dsp, unsigned cpu_flags);

// ---------------------------------------------------------------- tile level

// What a decoder keeps for reconstruction from tile to tile: its kernels,
// and line buffers that grow only, one per job that can run at once
// (32-byte aligned; the first also serves the calling thread while no job
// runs).
typedef struct tvx_dwt_scratch {
    tvx_dwt_dsp_t dsp;
    void *lines;
    TVX_SIZE_T lines_size;
} tvx_dwt_scratch_t;

// Empty scratch with the kernels for cpu_flags, or null.
tvx_dwt_scratch_t *tvx_dwt_scratch_create(unsigned cpu_flags);
// Null accepted.
void tvx_dwt_scratch_destroy(tvx_dwt_scratch_t *scratch);

// Rebuilds levels 0 .. numres-1 of a 5/3 (tvx_dwt_decode) or 9/7
// (tvx_dwt_decode_real) tile-component, in place in its buffer (data) or
// into its window buffer (data_win), depending on
// p_tcd->whole_tile_decoding. Both work in p_tcd->dwt_scratch, made here when
// null (tvx_tcd_destroy frees it), and split their passes over the pool.
// False only when memory runs out.
TVX_BOOL tvx_dwt_decode(tvx_tcd_t *p_tcd, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres);
TVX_BOOL tvx_dwt_decode_real(tvx_tcd_t *p_tcd, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres);

// Whole-tile reconstruction with scratch of its own for the one call and the
// kernels of this processor; row and column passes are split into jobs on tp
// when it has at least two threads.
TVX_BOOL tvx_dwt_decode_tile(tvx_thread_pool_t *tp, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres);
TVX_BOOL tvx_dwt_decode_tile_97(tvx_thread_pool_t *tp, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres);

// Window-limited reconstruction into tilec->data_win: the window of
// resolution numres-1 (its win_x0 .. win_y1) from the code-blocks' own
// buffers (decoded_data), with scratch of its own and on the calling thread.
// Succeeds without work when the resolution or the window is empty; false
// when memory runs out or the window does not lie in the resolution.
TVX_BOOL tvx_dwt_decode_partial_tile(tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres);
TVX_BOOL tvx_dwt_decode_partial_97(tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres);

// The part of one line of a level that window reconstruction rebuilds so
// that positions [a, b) come out exact: positions [x0, x1) (a, b widened by
// the margin, within the line), which read low-pass indices [l0, l1) and
// high-pass indices [h0, h1); cas is the parity of position x0.
typedef struct tvx_dwt_line_part {
    TVX_UINT32 a, b;
    TVX_UINT32 x0, x1;
    TVX_UINT32 l0, l1;
    TVX_UINT32 h0, h1;
    TVX_INT32 cas;
} tvx_dwt_line_part_t;

// For a line of n positions, sn of them low-pass, whose first position has
// parity cas. False when [a, b) is empty or leaves the line.
TVX_BOOL tvx_dwt_plan_line(TVX_UINT32 n, TVX_UINT32 sn, TVX_INT32 cas, TVX_UINT32 a, TVX_UINT32 b, TVX_UINT32 margin,
                           tvx_dwt_line_part_t *part);

// Largest width or height among resolutions 1 .. i-1 of r; 0 when i is 1.
TVX_UINT32 tvx_dwt_max_resolution(tvx_tcd_resolution_t *TVX_RESTRICT r, TVX_UINT32 i);

#endif
