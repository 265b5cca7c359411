// The records of the tile tree: tile, tile-components, resolutions,
// sub-bands, precincts and code-blocks of the one tile being decoded, which
// tier-2, tier-1 and the wavelet read and fill. The pipeline that builds and
// walks them is tcd.h.
#ifndef TVX_TCD_RECORDS_H
#define TVX_TCD_RECORDS_H

#include "event.h"
#include "tvx_includes.h"
#include "tvx_malloc.h"

typedef struct tvx_tcd tvx_tcd_t;            // the pipeline's object, tcd.h
typedef struct tvx_tgt_tree tvx_tgt_tree_t;  // a tag tree, tgt.h

// One codeword segment of a code-block.
typedef struct tvx_tcd_seg {
    TVX_UINT32 len;
    TVX_UINT32 numpasses;
    TVX_UINT32 real_num_passes;
    TVX_UINT32 maxpasses;
    TVX_UINT32 numnewpasses;
    TVX_UINT32 newlen;
} tvx_tcd_seg_t;

// A piece of a code-block's compressed data; points into the tile's data.
typedef struct tvx_tcd_seg_data_chunk {
    TVX_BYTE *data;
    TVX_UINT32 len;
} tvx_tcd_seg_data_chunk_t;

typedef struct tvx_tcd_cblk_dec {
    tvx_tcd_seg_t *segs;
    tvx_tcd_seg_data_chunk_t *chunks;
    TVX_INT32 x0, y0, x1, y1;
    TVX_UINT32 Mb;
    TVX_UINT32 numbps;
    TVX_UINT32 numlenbits;
    TVX_UINT32 numnewpasses;
    TVX_UINT32 numsegs;
    TVX_UINT32 real_num_segs;
    TVX_UINT32 m_current_max_segs;
    TVX_UINT32 numchunks;
    TVX_UINT32 numchunksalloc;
    TVX_INT32 *decoded_data;
    TVX_BOOL corrupted;
} tvx_tcd_cblk_dec_t;

// Encoder code-block: placeholder, no encoder is built.
typedef struct tvx_tcd_cblk_enc {
    TVX_BYTE *data;
    TVX_UINT32 data_size;
} tvx_tcd_cblk_enc_t;

typedef struct tvx_tcd_precinct {
    TVX_INT32 x0, y0, x1, y1;
    TVX_UINT32 cw, ch;
    // The code-block grid: the first block's origin and log2 block sizes.
    TVX_INT32 cblk_x0, cblk_y0;
    TVX_UINT32 cblk_w_exp, cblk_h_exp;
    // cblks holds this tile's cw x ch records: they are made at the
    // precinct's first packet with content, so that precincts no packet
    // reaches cost no records.
    TVX_BOOL cblks_made;
    union {
        tvx_tcd_cblk_enc_t *enc;
        tvx_tcd_cblk_dec_t *dec;
        void *blocks;
    } cblks;
    TVX_UINT32 block_size;  // capacity of cblks, in bytes
    tvx_tgt_tree_t *incltree;
    tvx_tgt_tree_t *imsbtree;
} tvx_tcd_precinct_t;

typedef struct tvx_tcd_band {
    TVX_INT32 x0, y0, x1, y1;
    TVX_UINT32 bandno;  // 0 LL, 1 HL, 2 LH, 3 HH
    tvx_tcd_precinct_t *precincts;
    TVX_UINT32 precincts_data_size;  // capacity of precincts, in bytes
    TVX_INT32 numbps;
    TVX_FLOAT32 stepsize;
} tvx_tcd_band_t;

typedef struct tvx_tcd_resolution {
    TVX_INT32 x0, y0, x1, y1;
    TVX_UINT32 pw, ph;
    TVX_UINT32 numbands;
    tvx_tcd_band_t bands[3];
    TVX_UINT32 win_x0;
    TVX_UINT32 win_y0;
    TVX_UINT32 win_x1;
    TVX_UINT32 win_y1;
} tvx_tcd_resolution_t;

typedef struct tvx_tcd_tilecomp {
    TVX_INT32 x0, y0, x1, y1;
    TVX_UINT32 compno;
    TVX_UINT32 numresolutions;
    TVX_UINT32 minimum_num_resolutions;
    tvx_tcd_resolution_t *resolutions;
    TVX_UINT32 resolutions_size;  // capacity of resolutions, in bytes
    TVX_INT32 *data;
    TVX_BOOL ownsData;
    size_t data_size_needed;
    size_t data_size;
    TVX_INT32 *data_win;
    TVX_UINT32 win_x0;
    TVX_UINT32 win_y0;
    TVX_UINT32 win_x1;
    TVX_UINT32 win_y1;
    size_t numpix;
} tvx_tcd_tilecomp_t;

typedef struct tvx_tcd_tile {
    TVX_INT32 x0, y0, x1, y1;
    TVX_UINT32 numcomps;
    tvx_tcd_tilecomp_t *comps;
    size_t numpix;
    TVX_FLOAT64 distotile;
    TVX_FLOAT64 distolayer[100];
    TVX_UINT32 packno;
} tvx_tcd_tile_t;

typedef struct tvx_tcd_image {
    tvx_tcd_tile_t *tiles;
} tvx_tcd_image_t;

// Makes a precinct's code-block records for the current tile, once; with
// p_budget, counted there in *p_held first. False, after a message, when
// memory or the budget runs out.
TVX_BOOL tvx_tcd_make_precinct_cblks(tvx_tcd_precinct_t *p_prc, tvx_mem_budget_t *p_budget, TVX_UINT64 *p_held,
                                     tvx_event_mgr_t *p_manager);

TVX_BOOL tvx_alloc_tile_component_data(tvx_tcd_tilecomp_t *l_tilec);
void tvx_tcd_reinit_segment(tvx_tcd_seg_t *seg);
void tvx_tcd_code_block_dec_deallocate(tvx_tcd_precinct_t *p_precinct);
TVX_BOOL tvx_tcd_is_band_empty(tvx_tcd_band_t *band);

#endif
