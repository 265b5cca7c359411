// Decoding of high-throughput (HT) code-blocks: the cleanup pass with its
// MagSgn, MEL and VLC streams, and the significance propagation and
// magnitude refinement passes of the second segment.
#ifndef TVX_HT_DEC_H
#define TVX_HT_DEC_H

#include "event.h"
#include "t1.h"
#include "tcd_records.h"
#include "thread.h"
#include "tvx_includes.h"

// Decodes one HT code-block into cblk->decoded_data when present, else into
// t1->data (sized here): width x height two's-complement values with one
// fractional bit, like the MQ decoder's. Messages are sent under
// p_manager_mutex when it is not null. orient and check_pterm are unused.
TVX_BOOL tvx_t1_ht_decode_cblk(tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 orient, TVX_UINT32 roishift,
                               TVX_UINT32 cblksty, tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex,
                               TVX_BOOL check_pterm);

// The same with the vector paths chosen by cpu_flags (tvx_cpu_flags() bits;
// 0: plain code only), for comparing them.
TVX_BOOL tvx_t1_ht_decode_cblk_with(tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 roishift, TVX_UINT32 cblksty,
                                    tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex, unsigned cpu_flags);

#endif
