// Decoding of high-throughput (HT) code-blocks: the cleanup pass with its
// MagSgn, MEL and VLC streams, and the significance propagation and
// magnitude refinement passes of the second segment.
#ifndef TVX_HT_DEC_H
#define TVX_HT_DEC_H

#include "event.h"
#include "thread.h"
#include "tvx_includes.h"

typedef struct tvx_t1 tvx_t1_t;
typedef struct tvx_tcd_cblk_dec tvx_tcd_cblk_dec_t;

// One code-block, as tvx_t1_ht_decode_cblk, with the passes compiled for a
// level.
typedef TVX_BOOL tvx_ht_decode_cblk_fn(tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 roishift, TVX_UINT32 cblksty,
                                       tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex);

// The kernels for one CPU level; every variant computes the same bits.
typedef struct tvx_ht_dsp {
    tvx_ht_decode_cblk_fn *decode_cblk;
} tvx_ht_dsp_t;

// The best kernels that cpu_flags (tvx_cpu_flags() bits; 0: plain) allow.
void tvx_ht_dsp_init(tvx_ht_dsp_t *dsp, unsigned cpu_flags);

// Decodes one HT code-block into cblk->decoded_data when present, else into
// t1->data (sized here): width x height two's-complement values with one
// fractional bit, like the MQ decoder's, with the kernels of t1->ht_dsp.
// Messages are sent under p_manager_mutex when it is not null. orient and
// check_pterm are unused.
TVX_BOOL tvx_t1_ht_decode_cblk(tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 orient, TVX_UINT32 roishift,
                               TVX_UINT32 cblksty, tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex,
                               TVX_BOOL check_pterm);

// True when cblk is a valid block with nothing coded, which decodes to all
// zeros: a caller may write those itself.
TVX_BOOL tvx_t1_ht_cblk_is_empty(const tvx_tcd_cblk_dec_t *cblk);

#endif
