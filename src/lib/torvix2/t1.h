// Tier-1: decoding of MQ-coded code-blocks (EBCOT coding passes), the
// per-code-block jobs that decode, dequantise and store them, and the
// dequantising copies.
#ifndef TVX_T1_H
#define TVX_T1_H

#include <atomic>

#include "event.h"
#include "ht_dec.h"
#include "mqc.h"
#include "tcd_records.h"
#include "thread.h"
#include "tvx_includes.h"

// Dequantising copies of a w x h block: dst[j * dst_stride + i] from
// src[j * src_stride + i]. Integers: value / 2 truncated toward zero.
// Floats: (float)value * stepsize, stored as a float bit pattern. dst may
// equal src when the strides are equal (in-place window dequantisation).
typedef void (*tvx_t1_dequant_int_fn)(TVX_INT32 *dst, size_t dst_stride, const TVX_INT32 *src, size_t src_stride,
                                      TVX_UINT32 w, TVX_UINT32 h);
typedef void (*tvx_t1_dequant_float_fn)(TVX_INT32 *dst, size_t dst_stride, const TVX_INT32 *src, size_t src_stride,
                                        TVX_UINT32 w, TVX_UINT32 h, TVX_FLOAT32 stepsize);

typedef struct tvx_t1 tvx_t1_t;

// The kernels for one CPU level; every variant computes the same bits.
typedef struct tvx_t1_dsp {
    // The MQ coding passes, by [vertically causal][64 x 64 block].
    void (*sigpass[2][2])(tvx_t1_t *t1, TVX_INT32 bpno);
    void (*refpass[2])(tvx_t1_t *t1, TVX_INT32 bpno);
    void (*clnpass[2][2])(tvx_t1_t *t1, TVX_INT32 bpno, TVX_UINT32 cblksty);
    tvx_t1_dequant_int_fn dequant_int;
    tvx_t1_dequant_float_fn dequant_float;
} tvx_t1_dsp_t;

// The best kernels that cpu_flags (tvx_cpu_flags() bits; 0: plain) allow.
void tvx_t1_dsp_init(tvx_t1_dsp_t *dsp, unsigned cpu_flags);
typedef struct tvx_tccp tvx_tccp_t;  // a tile-component's coding style, j2k.h

// One word per column of a four-row stripe; see the bit layout in t1.cpp.
typedef TVX_UINT32 tvx_flag_t;

typedef struct tvx_t1 {
    tvx_mqc_t mqc;
    TVX_INT32 *data;    // w x h coefficients, row-major, 16-byte aligned
    tvx_flag_t *flags;  // (w + 2) x (stripes + 2) words, 16-byte aligned
    TVX_UINT32 w;
    TVX_UINT32 h;
    TVX_UINT32 datasize;   // capacity of data, in values
    TVX_UINT32 flagssize;  // words in use by the current code-block
    TVX_UINT32 flagscapacity;
    TVX_BOOL encoder;
    // Join the data into cblkdatabuffer even when it is in one piece, so
    // that the shared tile buffer is never written (several threads decode).
    TVX_BOOL mustuse_cblkdatabuffer;
    TVX_BYTE *cblkdatabuffer;
    TVX_UINT32 cblkdatabuffersize;
    // The kernels for tvx_cpu_flags() at creation.
    tvx_t1_dsp_t dsp;
    tvx_ht_dsp_t ht_dsp;
} tvx_t1_t;

// Job record of one code-block. It travels by value in the pool's queue
// record (tvx_thread_pool_submit_job_data), so none is allocated.
typedef struct tvx_t1_cblk_decode_processing_job {
    TVX_BOOL whole_tile_decoding;
    TVX_UINT32 resno;
    tvx_tcd_cblk_dec_t *cblk;
    tvx_tcd_band_t *band;
    tvx_tcd_tilecomp_t *tilec;
    tvx_tccp_t *tccp;
    TVX_BOOL mustuse_cblkdatabuffer;
    std::atomic<bool> *pret;
    tvx_event_mgr_t *p_manager;
    tvx_mutex_t *p_manager_mutex;
    TVX_BOOL check_pterm;
} tvx_t1_cblk_decode_processing_job_t;

// Zeroed context; buffers come with the first code-block. Null on failure.
tvx_t1_t *tvx_t1_create(TVX_BOOL isEncoder);
void tvx_t1_destroy(tvx_t1_t *p_t1);
void tvx_t1_destroy_wrapper(void *t1);

// Sizes and clears data and flags for a w x h code-block.
TVX_BOOL tvx_t1_allocate_buffers(tvx_t1_t *t1, TVX_UINT32 w, TVX_UINT32 h);

// Decodes one MQ-coded code-block into t1->data, or into cblk->decoded_data
// when present (then holding w x h zeros). Values carry one fractional bit.
TVX_BOOL tvx_t1_decode_cblk(tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 orient, TVX_UINT32 roishift,
                            TVX_UINT32 cblksty, tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex,
                            TVX_BOOL check_pterm);

// Queues one job per code-block of interest of a tile-component. Failures
// clear *pret. Jobs may still run on return: wait for the pool before
// reading coefficients, destroying the mutex or reusing the code-blocks.
void tvx_t1_decode_cblks(tvx_tcd_t *tcd, std::atomic<bool> *pret, tvx_tcd_tilecomp_t *tilec, tvx_tccp_t *tccp,
                         tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex, TVX_BOOL check_pterm);
// Roughly what decoding the code-blocks of a tile-component costs (coded
// bytes, and samples / 64), so that the cheap ones can be done first.
TVX_UINT64 tvx_t1_cblks_cost(const tvx_tcd_tilecomp_t *tilec);
// The same with the jobs counted in `group`, so that the tile-component can
// be waited for on its own.
void tvx_t1_decode_cblks_in(tvx_tcd_t *tcd, tvx_job_group_t *group, std::atomic<bool> *pret, tvx_tcd_tilecomp_t *tilec,
                            tvx_tccp_t *tccp, tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex,
                            TVX_BOOL check_pterm);

// The job function; user_data is a tvx_t1_cblk_decode_processing_job_t that
// stays valid until it returns and that it does not release.
void tvx_t1_clbl_decode_processor(void *user_data, tvx_tls_t *tls);

// ROI shift removal on n values (twice the coefficient scale).
void tvx_t1_remove_roi_shift(TVX_INT32 *datap, size_t n, TVX_UINT32 roishift);

#endif
