// The tile decoder: the tile tree of the one tile being decoded (its records
// are in tcd_records.h), one per decoder, rebuilt in place per tile, its
// arrays only growing; and the pipeline that decodes a tile through it.
#ifndef TVX_TCD_H
#define TVX_TCD_H

#include "event.h"
#include "j2k.h"
#include "mct.h"
#include "pi.h"
#include "tcd_records.h"
#include "tgt.h"
#include "thread.h"
#include "tvx_includes.h"
#include "tvx_malloc.h"

// DC level shift with clamping of one run of n samples, in place. Integer
// samples: clamp(s + shift, out_min, out_max). Float samples (bit patterns):
// above 2^31 -> out_max, below -2^31 -> out_min, else rounded to nearest
// (ties to even), shifted and clamped.
typedef struct tvx_tcd_dc_shift {
    TVX_INT32 shift;
    TVX_INT32 out_min, out_max;
    // The same clamp applied before the shift, so that nothing overflows.
    TVX_INT32 pre_min, pre_max;
    // Result for a float sample of exactly 2^31.
    TVX_INT32 at_two31;
} tvx_tcd_dc_shift_t;

void tvx_tcd_dc_shift_setup(tvx_tcd_dc_shift_t *p, TVX_UINT32 prec, TVX_BOOL sgnd, TVX_INT32 shift);

typedef void (*tvx_tcd_dc_shift_fn)(TVX_INT32 *data, size_t n, const tvx_tcd_dc_shift_t *p);

// The kernels for one CPU level; every variant computes the same bits.
typedef struct tvx_tcd_dsp {
    tvx_tcd_dc_shift_fn shift_int;
    tvx_tcd_dc_shift_fn shift_float;
} tvx_tcd_dsp_t;

// The best kernels that cpu_flags (tvx_cpu_flags() bits; 0: plain) allow.
void tvx_tcd_dsp_init(tvx_tcd_dsp_t *dsp, unsigned cpu_flags);

// A component's place in the order of its tier-1 jobs.
typedef struct tvx_tcd_comp_cost {
    TVX_UINT64 cost;
    TVX_UINT32 compno;
} tvx_tcd_comp_cost_t;

typedef struct tvx_tcd {
    TVX_INT32 tp_pos;
    TVX_UINT32 tp_num;
    TVX_UINT32 cur_tp_num;
    TVX_UINT32 cur_totnum_tp;
    TVX_UINT32 cur_pino;
    tvx_tcd_image_t *tcd_image;
    tvx_image_t *image;
    tvx_cp_t *cp;
    tvx_tcp_t *tcp;
    TVX_UINT32 tcd_tileno;
    TVX_UINT32 m_is_decoder : 1;
    tvx_thread_pool_t *thread_pool;
    TVX_UINT32 win_x0;
    TVX_UINT32 win_y0;
    TVX_UINT32 win_x1;
    TVX_UINT32 win_y1;
    TVX_BOOL whole_tile_decoding;
    // Null when every component is decoded; else one flag per component,
    // pointing into used_component_storage.
    TVX_BOOL *used_component;
    // Working memory of the pipeline, kept from tile to tile so that equal
    // tiles allocate nothing after the first. Each grows only and is freed by
    // tvx_tcd_destroy; the objects are made at the first tile that needs them.
    TVX_BOOL *used_component_storage;  // image->numcomps flags
    tvx_pi_storage_t pi_storage;       // tier-2's packet iterators
    struct tvx_t2 *t2;
    tvx_mutex_t *t1_mutex;  // serialises tier-1 jobs' messages
    // One per component: its code-block jobs, waited for before its wavelet
    // while the next components' code-blocks are still decoded.
    tvx_job_group_t *t1_groups;
    // The used components in the order their code-blocks complete, the
    // cheapest first, with their costs (tvx_t1_cblks_cost).
    tvx_tcd_comp_cost_t *t1_order;
    struct tvx_dwt_scratch *dwt_scratch;
    // tvx_cpu_flags() at creation, and the kernels of the steps run here.
    unsigned cpu_flags;
    tvx_tcd_dsp_t dsp;
    tvx_mct_dsp_t mct_dsp;
    // Stands in for thread_pool on tiles too small to share out, and runs
    // the code-blocks of a component that fit one job (tier-1).
    tvx_thread_pool_t *inline_pool;
    // What the tree's arrays and the tile buffers hold, in the budget of cp.
    TVX_UINT64 m_tree_held;
    TVX_UINT64 m_buffers_held;
} tvx_tcd_t;

// Most bytes the tree of a tile (its precinct records) may take when only a
// window of the tile is wanted: the tree is set up for the whole tile, so a
// few bytes of codestream could otherwise claim gigabytes.
#define TVX_TCD_WINDOW_TREE_LIMIT ((TVX_UINT64)1 << 30)

// Zeroed object with its tcd_image; null on allocation failure.
tvx_tcd_t *tvx_tcd_create(TVX_BOOL p_is_decoder);
// Once per decoder, after the main header: the tile and its components.
TVX_BOOL tvx_tcd_init(tvx_tcd_t *p_tcd, tvx_image_t *p_image, tvx_cp_t *p_cp, tvx_thread_pool_t *p_tp);
// Releases the whole tree, walking every array to its capacity; null accepted.
void tvx_tcd_destroy(tvx_tcd_t *tcd);

// Builds the tree of one tile for decoding.
TVX_BOOL tvx_tcd_init_decode_tile(tvx_tcd_t *p_tcd, TVX_UINT32 p_tile_no, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_tcd_init_tile(tvx_tcd_t *p_tcd, TVX_UINT32 p_tile_no, TVX_BOOL isEncoder, TVX_SIZE_T sizeof_block,
                           tvx_event_mgr_t *manager);

// ---------------------------------------------------------------- decode pipeline

// Tier-2, tier-1, inverse wavelet, inverse component transform and DC level
// shift of one tile whose data (p_src, p_max_length bytes) is complete and
// whose tree is built. The window is on the reference grid;
// numcomps_to_decode 0 means every component.
TVX_BOOL tvx_tcd_decode_tile(tvx_tcd_t *p_tcd, TVX_UINT32 win_x0, TVX_UINT32 win_y0, TVX_UINT32 win_x1,
                             TVX_UINT32 win_y1, TVX_UINT32 numcomps_to_decode, const TVX_UINT32 *comps_indices,
                             TVX_BYTE *p_src, TVX_UINT32 p_max_length, TVX_UINT32 p_tile_no,
                             tvx_codestream_index_t *p_cstr_index, tvx_event_mgr_t *p_manager);

// Whether the rectangle [x0, x1) x [y0, y1) of a sub-band (band coordinates)
// can influence the decoding window, allowing for the filter support.
TVX_BOOL tvx_tcd_is_subband_area_of_interest(tvx_tcd_t *tcd, TVX_UINT32 compno, TVX_UINT32 resno, TVX_UINT32 bandno,
                                             TVX_UINT32 x0, TVX_UINT32 y0, TVX_UINT32 x1, TVX_UINT32 y1);

// Whether the window set on p_tcd covers the tile-component up to less than
// one sample of the reduced resolution, so that it is rebuilt whole.
TVX_BOOL tvx_tcd_is_whole_tilecomp_decoding(tvx_tcd_t *p_tcd, TVX_UINT32 compno);

// Bytes that tvx_tcd_update_tile_data writes; UINT32 maximum on overflow.
TVX_UINT32 tvx_tcd_get_decoded_tile_size(tvx_tcd_t *p_tcd, TVX_BOOL take_into_account_partial_decoding);

// Appends every component's decoded samples to p_dest: 1, 2 (native order)
// or 4 bytes each, by precision.
TVX_BOOL tvx_tcd_update_tile_data(tvx_tcd_t *p_tcd, TVX_BYTE *p_dest, TVX_UINT32 p_dest_length);

#endif
