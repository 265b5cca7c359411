// The tile tree: tile, tile-components, resolutions, sub-bands, precincts and
// code-blocks of the one tile being decoded. One tree per decoder, rebuilt in
// place per tile; its arrays only grow.
#ifndef TVX_TCD_H
#define TVX_TCD_H

#include "event.h"
#include "j2k.h"
#include "tgt.h"
#include "thread.h"
#include "tvx_includes.h"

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
    TVX_BOOL *used_component;
} tvx_tcd_t;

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
TVX_BOOL tvx_alloc_tile_component_data(tvx_tcd_tilecomp_t *l_tilec);
void tvx_tcd_reinit_segment(tvx_tcd_seg_t *seg);
void tvx_tcd_code_block_dec_deallocate(tvx_tcd_precinct_t *p_precinct);

#endif
