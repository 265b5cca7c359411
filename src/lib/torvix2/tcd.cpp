#include "tcd.h"

#include <cmath>

#include "tvx_intmath.h"
#include "tvx_malloc.h"

namespace {

// Grows a zero-initialised array to p_needed bytes. On failure the old array
// stays in place (its records may own memory) and false is returned.
TVX_BOOL grow_zeroed(void **p_array, TVX_UINT32 *p_capacity, size_t p_needed) {
    if (!*p_array) {
        *p_array = tvx_calloc(1, p_needed);
        if (!*p_array) return TVX_FALSE;
        *p_capacity = (TVX_UINT32)p_needed;
        return TVX_TRUE;
    }
    if (p_needed <= *p_capacity) return TVX_TRUE;
    void *l_new = tvx_realloc(*p_array, p_needed);
    if (!l_new) return TVX_FALSE;
    memset((TVX_BYTE *)l_new + *p_capacity, 0, p_needed - *p_capacity);
    *p_array = l_new;
    *p_capacity = (TVX_UINT32)p_needed;
    return TVX_TRUE;
}

// Restarts a reused code-block: keeps its segment and chunk arrays.
TVX_BOOL code_block_dec_allocate(tvx_tcd_cblk_dec_t *p_code_block) {
    if (!p_code_block->segs) {
        p_code_block->segs = (tvx_tcd_seg_t *)tvx_calloc(TVX_J2K_DEFAULT_NB_SEGS, sizeof(tvx_tcd_seg_t));
        if (!p_code_block->segs) return TVX_FALSE;
        p_code_block->m_current_max_segs = TVX_J2K_DEFAULT_NB_SEGS;
        return TVX_TRUE;
    }
    tvx_tcd_seg_t *l_segs = p_code_block->segs;
    TVX_UINT32 l_current_max_segs = p_code_block->m_current_max_segs;
    tvx_tcd_seg_data_chunk_t *l_chunks = p_code_block->chunks;
    TVX_UINT32 l_numchunksalloc = p_code_block->numchunksalloc;
    tvx_aligned_free(p_code_block->decoded_data);
    memset(p_code_block, 0, sizeof(tvx_tcd_cblk_dec_t));
    p_code_block->segs = l_segs;
    p_code_block->m_current_max_segs = l_current_max_segs;
    for (TVX_UINT32 i = 0; i < l_current_max_segs; ++i) tvx_tcd_reinit_segment(&l_segs[i]);
    p_code_block->chunks = l_chunks;
    p_code_block->numchunksalloc = l_numchunksalloc;
    return TVX_TRUE;
}

void free_tile(tvx_tcd_t *p_tcd) {
    if (!p_tcd || !p_tcd->tcd_image) return;
    tvx_tcd_tile_t *l_tile = p_tcd->tcd_image->tiles;
    if (!l_tile) return;
    if (l_tile->comps) {
        for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno) {
            tvx_tcd_tilecomp_t *l_tilec = &l_tile->comps[compno];
            if (l_tilec->resolutions) {
                const TVX_UINT32 l_nb_res = l_tilec->resolutions_size / (TVX_UINT32)sizeof(tvx_tcd_resolution_t);
                for (TVX_UINT32 resno = 0; resno < l_nb_res; ++resno) {
                    tvx_tcd_resolution_t *l_res = &l_tilec->resolutions[resno];
                    for (TVX_UINT32 bandno = 0; bandno < 3; ++bandno) {
                        tvx_tcd_band_t *l_band = &l_res->bands[bandno];
                        if (!l_band->precincts) continue;
                        const TVX_UINT32 l_nb_prc = l_band->precincts_data_size / (TVX_UINT32)sizeof(tvx_tcd_precinct_t);
                        for (TVX_UINT32 precno = 0; precno < l_nb_prc; ++precno) {
                            tvx_tcd_precinct_t *l_prc = &l_band->precincts[precno];
                            tvx_tgt_destroy(l_prc->incltree);
                            l_prc->incltree = nullptr;
                            tvx_tgt_destroy(l_prc->imsbtree);
                            l_prc->imsbtree = nullptr;
                            if (p_tcd->m_is_decoder) {
                                tvx_tcd_code_block_dec_deallocate(l_prc);
                            } else {
                                tvx_free(l_prc->cblks.blocks);
                                l_prc->cblks.blocks = nullptr;
                                l_prc->block_size = 0;
                            }
                        }
                        tvx_free(l_band->precincts);
                        l_band->precincts = nullptr;
                        l_band->precincts_data_size = 0;
                    }
                }
                tvx_free(l_tilec->resolutions);
                l_tilec->resolutions = nullptr;
                l_tilec->resolutions_size = 0;
            }
            if (l_tilec->ownsData && l_tilec->data) {
                tvx_image_data_free(l_tilec->data);
                l_tilec->data = nullptr;
                l_tilec->ownsData = 0;
                l_tilec->data_size = 0;
                l_tilec->data_size_needed = 0;
            }
            tvx_image_data_free(l_tilec->data_win);
            l_tilec->data_win = nullptr;
        }
        tvx_free(l_tile->comps);
        l_tile->comps = nullptr;
    }
    tvx_free(l_tile);
    p_tcd->tcd_image->tiles = nullptr;
}

}  // namespace

tvx_tcd_t *tvx_tcd_create(TVX_BOOL p_is_decoder) {
    tvx_tcd_t *l_tcd = (tvx_tcd_t *)tvx_calloc(1, sizeof(tvx_tcd_t));
    if (!l_tcd) return nullptr;
    l_tcd->m_is_decoder = p_is_decoder ? 1 : 0;
    l_tcd->tcd_image = (tvx_tcd_image_t *)tvx_calloc(1, sizeof(tvx_tcd_image_t));
    if (!l_tcd->tcd_image) {
        tvx_free(l_tcd);
        return nullptr;
    }
    return l_tcd;
}

TVX_BOOL tvx_tcd_init(tvx_tcd_t *p_tcd, tvx_image_t *p_image, tvx_cp_t *p_cp, tvx_thread_pool_t *p_tp) {
    p_tcd->image = p_image;
    p_tcd->cp = p_cp;
    p_tcd->tcd_image->tiles = (tvx_tcd_tile_t *)tvx_calloc(1, sizeof(tvx_tcd_tile_t));
    if (!p_tcd->tcd_image->tiles) return TVX_FALSE;
    p_tcd->tcd_image->tiles->comps = (tvx_tcd_tilecomp_t *)tvx_calloc(p_image->numcomps, sizeof(tvx_tcd_tilecomp_t));
    if (!p_tcd->tcd_image->tiles->comps) return TVX_FALSE;
    p_tcd->tcd_image->tiles->numcomps = p_image->numcomps;
    p_tcd->tp_pos = p_cp->m_is_decoder ? 0 : p_cp->m_specific_param.m_enc.m_tp_pos;
    p_tcd->thread_pool = p_tp;
    return TVX_TRUE;
}

void tvx_tcd_destroy(tvx_tcd_t *tcd) {
    if (!tcd) return;
    free_tile(tcd);
    tvx_free(tcd->tcd_image);
    tcd->tcd_image = nullptr;
    tvx_free(tcd->used_component);
    tcd->used_component = nullptr;
    tvx_free(tcd);
}

void tvx_tcd_reinit_segment(tvx_tcd_seg_t *seg) { memset(seg, 0, sizeof(tvx_tcd_seg_t)); }

void tvx_tcd_code_block_dec_deallocate(tvx_tcd_precinct_t *p_precinct) {
    tvx_tcd_cblk_dec_t *l_cblk = p_precinct->cblks.dec;
    if (!l_cblk) return;
    const TVX_UINT32 l_nb = p_precinct->block_size / (TVX_UINT32)sizeof(tvx_tcd_cblk_dec_t);
    for (TVX_UINT32 i = 0; i < l_nb; ++i, ++l_cblk) {
        tvx_free(l_cblk->segs);
        l_cblk->segs = nullptr;
        tvx_free(l_cblk->chunks);
        l_cblk->chunks = nullptr;
        tvx_aligned_free(l_cblk->decoded_data);
        l_cblk->decoded_data = nullptr;
    }
    tvx_free(p_precinct->cblks.blocks);
    p_precinct->cblks.blocks = nullptr;
    p_precinct->block_size = 0;
}

TVX_BOOL tvx_alloc_tile_component_data(tvx_tcd_tilecomp_t *l_tilec) {
    if (!l_tilec->data || (l_tilec->data_size_needed > l_tilec->data_size && !l_tilec->ownsData)) {
        l_tilec->data = (TVX_INT32 *)tvx_image_data_alloc(l_tilec->data_size_needed);
        if (!l_tilec->data && l_tilec->data_size_needed != 0) return TVX_FALSE;
        l_tilec->data_size = l_tilec->data_size_needed;
        l_tilec->ownsData = TVX_TRUE;
    } else if (l_tilec->data_size_needed > l_tilec->data_size) {
        // Old samples are not kept.
        tvx_image_data_free(l_tilec->data);
        l_tilec->data = (TVX_INT32 *)tvx_image_data_alloc(l_tilec->data_size_needed);
        if (!l_tilec->data) {
            l_tilec->data_size = 0;
            l_tilec->data_size_needed = 0;
            l_tilec->ownsData = TVX_FALSE;
            return TVX_FALSE;
        }
        l_tilec->data_size = l_tilec->data_size_needed;
        l_tilec->ownsData = TVX_TRUE;
    }
    return TVX_TRUE;
}

TVX_BOOL tvx_tcd_init_decode_tile(tvx_tcd_t *p_tcd, TVX_UINT32 p_tile_no, tvx_event_mgr_t *p_manager) {
    return tvx_tcd_init_tile(p_tcd, p_tile_no, TVX_FALSE, sizeof(tvx_tcd_cblk_dec_t), p_manager);
}

TVX_BOOL tvx_tcd_init_tile(tvx_tcd_t *p_tcd, TVX_UINT32 p_tile_no, TVX_BOOL isEncoder, TVX_SIZE_T sizeof_block,
                           tvx_event_mgr_t *manager) {
    if (isEncoder) return TVX_FALSE;  // no encoder is built
    tvx_cp_t *l_cp = p_tcd->cp;
    tvx_tcp_t *l_tcp = &l_cp->tcps[p_tile_no];
    tvx_tccp_t *l_tccp = l_tcp->tccps;
    tvx_tcd_tile_t *l_tile = p_tcd->tcd_image->tiles;
    tvx_image_t *l_image = p_tcd->image;
    tvx_image_comp_t *l_image_comp = l_image->comps;
    tvx_tcd_tilecomp_t *l_tilec = l_tile->comps;
    const TVX_UINT32 l_reduce = l_cp->m_specific_param.m_dec.m_reduce;

    const TVX_UINT32 p = p_tile_no % l_cp->tw;
    const TVX_UINT32 q = p_tile_no / l_cp->tw;

    // Unsigned arithmetic: a tile of the grid starts below the image's end.
    TVX_UINT32 l_tx0 = l_cp->tx0 + p * l_cp->tdx;
    l_tile->x0 = (TVX_INT32)tvx_uint_max(l_tx0, l_image->x0);
    l_tile->x1 = (TVX_INT32)tvx_uint_min(tvx_uint_adds(l_tx0, l_cp->tdx), l_image->x1);
    if (l_tile->x0 < 0 || l_tile->x1 <= l_tile->x0) {
        tvx_event_msg(manager, TVX_MSG_ERROR, "Tile X coordinates are not supported\n");
        return TVX_FALSE;
    }
    TVX_UINT32 l_ty0 = l_cp->ty0 + q * l_cp->tdy;
    l_tile->y0 = (TVX_INT32)tvx_uint_max(l_ty0, l_image->y0);
    l_tile->y1 = (TVX_INT32)tvx_uint_min(tvx_uint_adds(l_ty0, l_cp->tdy), l_image->y1);
    if (l_tile->y0 < 0 || l_tile->y1 <= l_tile->y0) {
        tvx_event_msg(manager, TVX_MSG_ERROR, "Tile Y coordinates are not supported\n");
        return TVX_FALSE;
    }
    if (l_tccp->numresolutions == 0) {
        tvx_event_msg(manager, TVX_MSG_ERROR, "tiles require at least one resolution\n");
        return TVX_FALSE;
    }

    for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno, ++l_tccp, ++l_tilec, ++l_image_comp) {
        l_image_comp->resno_decoded = 0;
        l_tilec->x0 = tvx_int_ceildiv(l_tile->x0, (TVX_INT32)l_image_comp->dx);
        l_tilec->y0 = tvx_int_ceildiv(l_tile->y0, (TVX_INT32)l_image_comp->dy);
        l_tilec->x1 = tvx_int_ceildiv(l_tile->x1, (TVX_INT32)l_image_comp->dx);
        l_tilec->y1 = tvx_int_ceildiv(l_tile->y1, (TVX_INT32)l_image_comp->dy);
        l_tilec->compno = compno;
        l_tilec->numresolutions = l_tccp->numresolutions;
        // At least one level is always rebuilt: the reduction may have been
        // raised after the coding style was checked against it.
        l_tilec->minimum_num_resolutions =
            l_tccp->numresolutions <= l_reduce ? 1 : l_tccp->numresolutions - l_reduce;

        tvx_image_data_free(l_tilec->data_win);
        l_tilec->data_win = nullptr;
        l_tilec->win_x0 = l_tilec->win_y0 = l_tilec->win_x1 = l_tilec->win_y1 = 0;

        const size_t l_res_size = (size_t)l_tilec->numresolutions * sizeof(tvx_tcd_resolution_t);
        if (!l_tilec->resolutions) {
            if (!grow_zeroed((void **)&l_tilec->resolutions, &l_tilec->resolutions_size, l_res_size)) return TVX_FALSE;
        } else if (!grow_zeroed((void **)&l_tilec->resolutions, &l_tilec->resolutions_size, l_res_size)) {
            tvx_event_msg(manager, TVX_MSG_ERROR, "Not enough memory for tile resolutions\n");
            return TVX_FALSE;
        }

        const tvx_stepsize_t *l_step_size = l_tccp->stepsizes;
        TVX_UINT32 l_level_no = l_tilec->numresolutions;
        for (TVX_UINT32 resno = 0; resno < l_tilec->numresolutions; ++resno) {
            tvx_tcd_resolution_t *l_res = &l_tilec->resolutions[resno];
            --l_level_no;
            l_res->x0 = tvx_int_ceildivpow2(l_tilec->x0, (TVX_INT32)l_level_no);
            l_res->y0 = tvx_int_ceildivpow2(l_tilec->y0, (TVX_INT32)l_level_no);
            l_res->x1 = tvx_int_ceildivpow2(l_tilec->x1, (TVX_INT32)l_level_no);
            l_res->y1 = tvx_int_ceildivpow2(l_tilec->y1, (TVX_INT32)l_level_no);

            const TVX_UINT32 l_pdx = l_tccp->prcw[resno];
            const TVX_UINT32 l_pdy = l_tccp->prch[resno];
            // Resolution bounds are non-negative, so the shifts are exact.
            const TVX_INT64 l_prc_x_start = (TVX_INT64)((TVX_UINT32)l_res->x0 >> l_pdx) << l_pdx;
            const TVX_INT64 l_prc_y_start = (TVX_INT64)((TVX_UINT32)l_res->y0 >> l_pdy) << l_pdy;
            const TVX_UINT64 l_prc_x_end = (TVX_UINT64)(TVX_UINT32)tvx_int_ceildivpow2(l_res->x1, (TVX_INT32)l_pdx)
                                           << l_pdx;
            const TVX_UINT64 l_prc_y_end = (TVX_UINT64)(TVX_UINT32)tvx_int_ceildivpow2(l_res->y1, (TVX_INT32)l_pdy)
                                           << l_pdy;
            if (l_prc_x_end > (TVX_UINT64)INT_MAX || l_prc_y_end > (TVX_UINT64)INT_MAX) {
                tvx_event_msg(manager, TVX_MSG_ERROR, "Integer overflow\n");
                return TVX_FALSE;
            }
            l_res->pw = (l_res->x0 == l_res->x1) ? 0u : (TVX_UINT32)(((TVX_INT64)l_prc_x_end - l_prc_x_start) >> l_pdx);
            l_res->ph = (l_res->y0 == l_res->y1) ? 0u : (TVX_UINT32)(((TVX_INT64)l_prc_y_end - l_prc_y_start) >> l_pdy);

            const TVX_UINT64 l_nb_precincts = (TVX_UINT64)l_res->pw * l_res->ph;
            if (l_nb_precincts > UINT32_MAX || l_nb_precincts * sizeof(tvx_tcd_precinct_t) > UINT32_MAX) {
                tvx_event_msg(manager, TVX_MSG_ERROR, "Size of tile data exceeds system limits\n");
                return TVX_FALSE;
            }
            const size_t l_nb_precinct_size = (size_t)l_nb_precincts * sizeof(tvx_tcd_precinct_t);

            TVX_INT64 l_gx, l_gy;
            TVX_UINT32 l_ex, l_ey;
            if (resno == 0) {
                l_gx = l_prc_x_start;
                l_gy = l_prc_y_start;
                l_ex = l_pdx;
                l_ey = l_pdy;
                l_res->numbands = 1;
            } else {
                l_gx = (l_prc_x_start + 1) >> 1;
                l_gy = (l_prc_y_start + 1) >> 1;
                l_ex = l_pdx ? l_pdx - 1 : 0;
                l_ey = l_pdy ? l_pdy - 1 : 0;
                l_res->numbands = 3;
            }
            const TVX_UINT32 l_cbw = tvx_uint_min(l_tccp->cblkw, l_ex);
            const TVX_UINT32 l_cbh = tvx_uint_min(l_tccp->cblkh, l_ey);

            for (TVX_UINT32 bandno = 0; bandno < l_res->numbands; ++bandno, ++l_step_size) {
                tvx_tcd_band_t *l_band = &l_res->bands[bandno];
                if (resno == 0) {
                    l_band->bandno = 0;
                    l_band->x0 = l_res->x0;
                    l_band->y0 = l_res->y0;
                    l_band->x1 = l_res->x1;
                    l_band->y1 = l_res->y1;
                } else {
                    l_band->bandno = bandno + 1;
                    const TVX_INT64 l_x_off = (TVX_INT64)(l_band->bandno & 1) << l_level_no;
                    const TVX_INT64 l_y_off = (TVX_INT64)(l_band->bandno >> 1) << l_level_no;
                    const TVX_INT32 l_sh = (TVX_INT32)l_level_no + 1;
                    l_band->x0 = tvx_int64_ceildivpow2(l_tilec->x0 - l_x_off, l_sh);
                    l_band->y0 = tvx_int64_ceildivpow2(l_tilec->y0 - l_y_off, l_sh);
                    l_band->x1 = tvx_int64_ceildivpow2(l_tilec->x1 - l_x_off, l_sh);
                    l_band->y1 = tvx_int64_ceildivpow2(l_tilec->y1 - l_y_off, l_sh);
                }

                TVX_INT32 l_log2_gain = 0;
                if (l_tccp->qmfbid != 0) l_log2_gain = l_band->bandno == 0 ? 0 : (l_band->bandno == 3 ? 2 : 1);
                const TVX_INT32 l_rb = (TVX_INT32)l_image_comp->prec + l_log2_gain;
                l_band->stepsize =
                    (TVX_FLOAT32)std::ldexp(1.0 + l_step_size->mant / 2048.0, l_rb - l_step_size->expn);
                l_band->numbps = l_step_size->expn + (TVX_INT32)l_tccp->numgbits - 1;

                if (l_nb_precinct_size > 0) {
                    if (!grow_zeroed((void **)&l_band->precincts, &l_band->precincts_data_size, l_nb_precinct_size)) {
                        tvx_event_msg(manager, TVX_MSG_ERROR, "Not enough memory to handle band precints\n");
                        return TVX_FALSE;
                    }
                }

                for (TVX_UINT32 precno = 0; precno < (TVX_UINT32)l_nb_precincts; ++precno) {
                    tvx_tcd_precinct_t *l_prc = &l_band->precincts[precno];
                    const TVX_INT64 l_cx = l_gx + ((TVX_INT64)(precno % l_res->pw) << l_ex);
                    const TVX_INT64 l_cy = l_gy + ((TVX_INT64)(precno / l_res->pw) << l_ey);
                    const TVX_INT64 l_cx1 = l_cx + ((TVX_INT64)1 << l_ex);
                    const TVX_INT64 l_cy1 = l_cy + ((TVX_INT64)1 << l_ey);
                    l_prc->x0 = (TVX_INT32)(l_cx > l_band->x0 ? l_cx : l_band->x0);
                    l_prc->y0 = (TVX_INT32)(l_cy > l_band->y0 ? l_cy : l_band->y0);
                    l_prc->x1 = (TVX_INT32)(l_cx1 < l_band->x1 ? l_cx1 : l_band->x1);
                    l_prc->y1 = (TVX_INT32)(l_cy1 < l_band->y1 ? l_cy1 : l_band->y1);

                    const TVX_INT64 l_bx0 = (TVX_INT64)tvx_int_floordivpow2(l_prc->x0, (TVX_INT32)l_cbw) << l_cbw;
                    const TVX_INT64 l_by0 = (TVX_INT64)tvx_int_floordivpow2(l_prc->y0, (TVX_INT32)l_cbh) << l_cbh;
                    const TVX_INT64 l_bx1 = (TVX_INT64)tvx_int_ceildivpow2(l_prc->x1, (TVX_INT32)l_cbw) << l_cbw;
                    const TVX_INT64 l_by1 = (TVX_INT64)tvx_int_ceildivpow2(l_prc->y1, (TVX_INT32)l_cbh) << l_cbh;
                    // A precinct outside its band has no code-blocks.
                    l_prc->cw = l_bx1 > l_bx0 ? (TVX_UINT32)((l_bx1 - l_bx0) >> l_cbw) : 0;
                    l_prc->ch = l_by1 > l_by0 ? (TVX_UINT32)((l_by1 - l_by0) >> l_cbh) : 0;

                    const TVX_UINT64 l_nb_cblks = (TVX_UINT64)l_prc->cw * l_prc->ch;
                    if (l_nb_cblks * sizeof_block > UINT32_MAX) {
                        tvx_event_msg(manager, TVX_MSG_ERROR, "Size of code block data exceeds system limits\n");
                        return TVX_FALSE;
                    }
                    const size_t l_nb_code_blocks_size = (size_t)(l_nb_cblks * sizeof_block);
                    if (l_nb_code_blocks_size > 0) {
                        if (!l_prc->cblks.blocks) {
                            if (!grow_zeroed(&l_prc->cblks.blocks, &l_prc->block_size, l_nb_code_blocks_size))
                                return TVX_FALSE;
                        } else if (!grow_zeroed(&l_prc->cblks.blocks, &l_prc->block_size, l_nb_code_blocks_size)) {
                            tvx_event_msg(manager, TVX_MSG_ERROR,
                                          "Not enough memory for current precinct codeblock element\n");
                            return TVX_FALSE;
                        }
                    }

                    if (!l_prc->incltree)
                        l_prc->incltree = tvx_tgt_create(l_prc->cw, l_prc->ch, manager);
                    else
                        l_prc->incltree = tvx_tgt_init(l_prc->incltree, l_prc->cw, l_prc->ch, manager);
                    if (!l_prc->imsbtree)
                        l_prc->imsbtree = tvx_tgt_create(l_prc->cw, l_prc->ch, manager);
                    else
                        l_prc->imsbtree = tvx_tgt_init(l_prc->imsbtree, l_prc->cw, l_prc->ch, manager);

                    for (TVX_UINT32 cblkno = 0; cblkno < (TVX_UINT32)l_nb_cblks; ++cblkno) {
                        tvx_tcd_cblk_dec_t *l_cblk = &l_prc->cblks.dec[cblkno];
                        const TVX_INT64 l_cblk_x0 = l_bx0 + ((TVX_INT64)(cblkno % l_prc->cw) << l_cbw);
                        const TVX_INT64 l_cblk_y0 = l_by0 + ((TVX_INT64)(cblkno / l_prc->cw) << l_cbh);
                        const TVX_INT64 l_cblk_x1 = l_cblk_x0 + ((TVX_INT64)1 << l_cbw);
                        const TVX_INT64 l_cblk_y1 = l_cblk_y0 + ((TVX_INT64)1 << l_cbh);
                        if (!code_block_dec_allocate(l_cblk)) return TVX_FALSE;
                        l_cblk->x0 = (TVX_INT32)(l_cblk_x0 > l_prc->x0 ? l_cblk_x0 : l_prc->x0);
                        l_cblk->y0 = (TVX_INT32)(l_cblk_y0 > l_prc->y0 ? l_cblk_y0 : l_prc->y0);
                        l_cblk->x1 = (TVX_INT32)(l_cblk_x1 < l_prc->x1 ? l_cblk_x1 : l_prc->x1);
                        l_cblk->y1 = (TVX_INT32)(l_cblk_y1 < l_prc->y1 ? l_cblk_y1 : l_prc->y1);
                    }
                }
            }
        }
    }
    return TVX_TRUE;
}
