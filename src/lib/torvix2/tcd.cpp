#include "tcd.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "dwt.h"
#include "mct.h"
#include "t1.h"
#include "t2.h"
#include "tvx_cpu.h"
#include "tvx_intmath.h"
#include "tvx_malloc.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Counts the growth of one of the tree's arrays in the budget before it is
// made; the arrays only grow, so what they hold is the sum of the growths.
TVX_BOOL hold_tree_growth(tvx_tcd_t *p_tcd, TVX_UINT32 p_capacity, size_t p_needed, tvx_event_mgr_t *p_manager) {
    if (p_needed <= p_capacity) return TVX_TRUE;
    return tvx_budget_hold(&p_tcd->cp->m_budget, &p_tcd->m_tree_held, p_tcd->m_tree_held + (p_needed - p_capacity),
                           "the tile tree", p_manager);
}

// Restarts a reused code-block: keeps its segment and chunk arrays. A new
// one gets its segments from tier-2 when a packet first includes it, so that
// the code-blocks a codestream never reaches cost only their record.
TVX_BOOL code_block_dec_allocate(tvx_tcd_cblk_dec_t *p_code_block) {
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
                const TVX_UINT32 l_nb_res =
                    l_tilec->resolutions_size / static_cast<TVX_UINT32>(sizeof(tvx_tcd_resolution_t));
                for (TVX_UINT32 resno = 0; resno < l_nb_res; ++resno) {
                    tvx_tcd_resolution_t *l_res = &l_tilec->resolutions[resno];
                    for (TVX_UINT32 bandno = 0; bandno < 3; ++bandno) {
                        tvx_tcd_band_t *l_band = &l_res->bands[bandno];
                        if (!l_band->precincts) continue;
                        const TVX_UINT32 l_nb_prc =
                            l_band->precincts_data_size / static_cast<TVX_UINT32>(sizeof(tvx_tcd_precinct_t));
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
    tvx_tcd_t *l_tcd = static_cast<tvx_tcd_t *>(tvx_calloc(1, sizeof(tvx_tcd_t)));
    if (!l_tcd) return nullptr;
    l_tcd->m_is_decoder = p_is_decoder ? 1 : 0;
    l_tcd->cpu_flags = tvx_cpu_flags();
    tvx_tcd_dsp_init(&l_tcd->dsp, l_tcd->cpu_flags);
    tvx_mct_dsp_init(&l_tcd->mct_dsp, l_tcd->cpu_flags);
    l_tcd->tcd_image = static_cast<tvx_tcd_image_t *>(tvx_calloc(1, sizeof(tvx_tcd_image_t)));
    if (!l_tcd->tcd_image) {
        tvx_free(l_tcd);
        return nullptr;
    }
    return l_tcd;
}

TVX_BOOL tvx_tcd_init(tvx_tcd_t *p_tcd, tvx_image_t *p_image, tvx_cp_t *p_cp, tvx_thread_pool_t *p_tp) {
    p_tcd->image = p_image;
    p_tcd->cp = p_cp;
    p_tcd->tcd_image->tiles = static_cast<tvx_tcd_tile_t *>(tvx_calloc(1, sizeof(tvx_tcd_tile_t)));
    if (!p_tcd->tcd_image->tiles) return TVX_FALSE;
    p_tcd->tcd_image->tiles->comps =
        static_cast<tvx_tcd_tilecomp_t *>(tvx_calloc(p_image->numcomps, sizeof(tvx_tcd_tilecomp_t)));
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
    tvx_free(tcd->used_component_storage);
    tvx_pi_storage_release(&tcd->pi_storage);
    tvx_t2_destroy(tcd->t2);
    tvx_mutex_destroy(tcd->t1_mutex);
    tvx_free(tcd->t1_groups);
    tvx_dwt_scratch_destroy(tcd->dwt_scratch);
    tvx_thread_pool_destroy(tcd->inline_pool);
    tvx_free(tcd);
}

void tvx_tcd_reinit_segment(tvx_tcd_seg_t *seg) { memset(seg, 0, sizeof(tvx_tcd_seg_t)); }

void tvx_tcd_code_block_dec_deallocate(tvx_tcd_precinct_t *p_precinct) {
    tvx_tcd_cblk_dec_t *l_cblk = p_precinct->cblks.dec;
    if (!l_cblk) return;
    const TVX_UINT32 l_nb = p_precinct->block_size / static_cast<TVX_UINT32>(sizeof(tvx_tcd_cblk_dec_t));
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
        l_tilec->data = static_cast<TVX_INT32 *>(tvx_image_data_alloc(l_tilec->data_size_needed));
        if (!l_tilec->data && l_tilec->data_size_needed != 0) return TVX_FALSE;
        l_tilec->data_size = l_tilec->data_size_needed;
        l_tilec->ownsData = TVX_TRUE;
    } else if (l_tilec->data_size_needed > l_tilec->data_size) {
        // Old samples are not kept.
        tvx_image_data_free(l_tilec->data);
        l_tilec->data = static_cast<TVX_INT32 *>(tvx_image_data_alloc(l_tilec->data_size_needed));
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

namespace {

// Upper bound of the bytes the tree of a tile takes when it is set up, from
// its geometry alone: the precinct records. Precincts are aligned to their
// grid, so a band holds at most its span in grid cells. (Code-block records
// and tag trees come later: tier-2 makes them for the precincts that packets
// reach, in step with the data, and counts them then.)
TVX_UINT64 tile_tree_bytes(const tvx_tcd_t *p_tcd, const tvx_tcd_tile_t *p_tile, const tvx_tcp_t *p_tcp) {
    TVX_UINT64 l_bytes = 0;
    for (TVX_UINT32 compno = 0; compno < p_tile->numcomps; ++compno) {
        const tvx_tccp_t *l_tccp = &p_tcp->tccps[compno];
        const tvx_image_comp_t *l_comp = &p_tcd->image->comps[compno];
        const TVX_INT64 cx0 = tvx_int_ceildiv(p_tile->x0, static_cast<TVX_INT32>(l_comp->dx));
        const TVX_INT64 cy0 = tvx_int_ceildiv(p_tile->y0, static_cast<TVX_INT32>(l_comp->dy));
        const TVX_INT64 cx1 = tvx_int_ceildiv(p_tile->x1, static_cast<TVX_INT32>(l_comp->dx));
        const TVX_INT64 cy1 = tvx_int_ceildiv(p_tile->y1, static_cast<TVX_INT32>(l_comp->dy));
        const TVX_UINT32 l_numres = tvx_uint_min(l_tccp->numresolutions, TVX_J2K_MAXRLVLS);
        l_bytes += static_cast<TVX_UINT64>(l_numres) * sizeof(tvx_tcd_resolution_t);
        for (TVX_UINT32 resno = 0; resno < l_numres; ++resno) {
            const TVX_UINT32 l_level = l_numres - 1 - resno;
            const TVX_INT64 w = (tvx_int64_ceildivpow2(cx1, static_cast<TVX_INT32>(l_level)) -
                                 tvx_int64_ceildivpow2(cx0, static_cast<TVX_INT32>(l_level)));
            const TVX_INT64 h = (tvx_int64_ceildivpow2(cy1, static_cast<TVX_INT32>(l_level)) -
                                 tvx_int64_ceildivpow2(cy0, static_cast<TVX_INT32>(l_level)));
            if (w <= 0 || h <= 0) continue;
            const TVX_UINT64 l_prcs = (static_cast<TVX_UINT64>(w >> l_tccp->prcw[resno]) + 2) *
                                      (static_cast<TVX_UINT64>(h >> l_tccp->prch[resno]) + 2) * (resno == 0 ? 1 : 3);
            l_bytes += l_prcs * sizeof(tvx_tcd_precinct_t);
        }
    }
    return l_bytes;
}

// A window that does not cover the tile wants only part of it; the tree of a
// tile far larger than that is refused rather than built (it would take the
// memory of the whole tile for a few bytes of codestream).
TVX_BOOL tile_tree_fits_window(const tvx_tcd_t *p_tcd, const tvx_tcd_tile_t *p_tile, const tvx_tcp_t *p_tcp,
                               tvx_event_mgr_t *p_manager) {
    if (p_tcd->win_x1 == 0 || p_tcd->win_y1 == 0) return TVX_TRUE;  // no window given
    const bool l_covers =
        p_tcd->win_x0 <= static_cast<TVX_UINT32>(p_tile->x0) && p_tcd->win_y0 <= static_cast<TVX_UINT32>(p_tile->y0) &&
        p_tcd->win_x1 >= static_cast<TVX_UINT32>(p_tile->x1) && p_tcd->win_y1 >= static_cast<TVX_UINT32>(p_tile->y1);
    if (l_covers) return TVX_TRUE;
    const TVX_UINT64 l_bytes = tile_tree_bytes(p_tcd, p_tile, p_tcp);
    if (l_bytes <= TVX_TCD_WINDOW_TREE_LIMIT) return TVX_TRUE;
    tvx_event_msg(p_manager, TVX_MSG_ERROR,
                  "Decoding a window of this tile needs about %llu bytes of precinct records, more than the %llu "
                  "allowed when only part of a tile is wanted\n",
                  static_cast<unsigned long long>(l_bytes), static_cast<unsigned long long>(TVX_TCD_WINDOW_TREE_LIMIT));
    return TVX_FALSE;
}

}  // namespace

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
    l_tile->x0 = static_cast<TVX_INT32>(tvx_uint_max(l_tx0, l_image->x0));
    l_tile->x1 = static_cast<TVX_INT32>(tvx_uint_min(tvx_uint_adds(l_tx0, l_cp->tdx), l_image->x1));
    TVX_FAIL_IF(l_tile->x0 < 0 || l_tile->x1 <= l_tile->x0, manager, TVX_MSG_ERROR,
                "Tile X coordinates are not supported\n");
    TVX_UINT32 l_ty0 = l_cp->ty0 + q * l_cp->tdy;
    l_tile->y0 = static_cast<TVX_INT32>(tvx_uint_max(l_ty0, l_image->y0));
    l_tile->y1 = static_cast<TVX_INT32>(tvx_uint_min(tvx_uint_adds(l_ty0, l_cp->tdy), l_image->y1));
    TVX_FAIL_IF(l_tile->y0 < 0 || l_tile->y1 <= l_tile->y0, manager, TVX_MSG_ERROR,
                "Tile Y coordinates are not supported\n");
    TVX_FAIL_IF(l_tccp->numresolutions == 0, manager, TVX_MSG_ERROR, "tiles require at least one resolution\n");
    if (!tile_tree_fits_window(p_tcd, l_tile, l_tcp, manager)) return TVX_FALSE;
    // A tree the budget cannot hold is refused before it is built.
    const TVX_UINT64 l_tree_bytes = tile_tree_bytes(p_tcd, l_tile, l_tcp);
    if (l_tree_bytes > p_tcd->m_tree_held &&
        !tvx_budget_fits(&l_cp->m_budget, l_tree_bytes - p_tcd->m_tree_held, "the tile tree", manager))
        return TVX_FALSE;

    for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno, ++l_tccp, ++l_tilec, ++l_image_comp) {
        l_image_comp->resno_decoded = 0;
        l_tilec->x0 = tvx_int_ceildiv(l_tile->x0, static_cast<TVX_INT32>(l_image_comp->dx));
        l_tilec->y0 = tvx_int_ceildiv(l_tile->y0, static_cast<TVX_INT32>(l_image_comp->dy));
        l_tilec->x1 = tvx_int_ceildiv(l_tile->x1, static_cast<TVX_INT32>(l_image_comp->dx));
        l_tilec->y1 = tvx_int_ceildiv(l_tile->y1, static_cast<TVX_INT32>(l_image_comp->dy));
        l_tilec->compno = compno;
        l_tilec->numresolutions = l_tccp->numresolutions;
        // At least one level is always rebuilt: the reduction may have been
        // raised after the coding style was checked against it.
        l_tilec->minimum_num_resolutions =
            l_tccp->numresolutions <= l_reduce ? 1 : l_tccp->numresolutions - l_reduce;

        tvx_image_data_free(l_tilec->data_win);
        l_tilec->data_win = nullptr;
        l_tilec->win_x0 = l_tilec->win_y0 = l_tilec->win_x1 = l_tilec->win_y1 = 0;

        const size_t l_res_size = static_cast<size_t>(l_tilec->numresolutions) * sizeof(tvx_tcd_resolution_t);
        if (!hold_tree_growth(p_tcd, l_tilec->resolutions_size, l_res_size, manager)) return TVX_FALSE;
        // A first allocation that fails is not reported here.
        const TVX_BOOL l_first = l_tilec->resolutions == nullptr;
        if (!tvx_grow_array(&l_tilec->resolutions, &l_tilec->resolutions_size, l_res_size, TVX_GROW_ZERO, 1)) {
            if (!l_first) tvx_event_msg(manager, TVX_MSG_ERROR, "Not enough memory for tile resolutions\n");
            return TVX_FALSE;
        }

        const tvx_stepsize_t *l_step_size = l_tccp->stepsizes;
        TVX_UINT32 l_level_no = l_tilec->numresolutions;
        for (TVX_UINT32 resno = 0; resno < l_tilec->numresolutions; ++resno) {
            tvx_tcd_resolution_t *l_res = &l_tilec->resolutions[resno];
            --l_level_no;
            l_res->x0 = tvx_int_ceildivpow2(l_tilec->x0, static_cast<TVX_INT32>(l_level_no));
            l_res->y0 = tvx_int_ceildivpow2(l_tilec->y0, static_cast<TVX_INT32>(l_level_no));
            l_res->x1 = tvx_int_ceildivpow2(l_tilec->x1, static_cast<TVX_INT32>(l_level_no));
            l_res->y1 = tvx_int_ceildivpow2(l_tilec->y1, static_cast<TVX_INT32>(l_level_no));

            const TVX_UINT32 l_pdx = l_tccp->prcw[resno];
            const TVX_UINT32 l_pdy = l_tccp->prch[resno];
            // Resolution bounds are non-negative, so the shifts are exact.
            const TVX_INT64 l_prc_x_start = static_cast<TVX_INT64>(static_cast<TVX_UINT32>(l_res->x0) >> l_pdx)
                                            << l_pdx;
            const TVX_INT64 l_prc_y_start = static_cast<TVX_INT64>(static_cast<TVX_UINT32>(l_res->y0) >> l_pdy)
                                            << l_pdy;
            const TVX_UINT64 l_prc_x_end = static_cast<TVX_UINT64>(static_cast<TVX_UINT32>(
                                               tvx_int_ceildivpow2(l_res->x1, static_cast<TVX_INT32>(l_pdx))))
                                           << l_pdx;
            const TVX_UINT64 l_prc_y_end = static_cast<TVX_UINT64>(static_cast<TVX_UINT32>(
                                               tvx_int_ceildivpow2(l_res->y1, static_cast<TVX_INT32>(l_pdy))))
                                           << l_pdy;
            TVX_FAIL_IF(
                l_prc_x_end > static_cast<TVX_UINT64>(INT_MAX) || l_prc_y_end > static_cast<TVX_UINT64>(INT_MAX),
                manager, TVX_MSG_ERROR, "Integer overflow\n");
            l_res->pw = (l_res->x0 == l_res->x1)
                            ? 0u
                            : static_cast<TVX_UINT32>((static_cast<TVX_INT64>(l_prc_x_end) - l_prc_x_start) >> l_pdx);
            l_res->ph = (l_res->y0 == l_res->y1)
                            ? 0u
                            : static_cast<TVX_UINT32>((static_cast<TVX_INT64>(l_prc_y_end) - l_prc_y_start) >> l_pdy);

            const TVX_UINT64 l_nb_precincts = static_cast<TVX_UINT64>(l_res->pw) * l_res->ph;
            TVX_FAIL_IF(l_nb_precincts > UINT32_MAX || l_nb_precincts * sizeof(tvx_tcd_precinct_t) > UINT32_MAX,
                        manager, TVX_MSG_ERROR, "Size of tile data exceeds system limits\n");
            const size_t l_nb_precinct_size = static_cast<size_t>(l_nb_precincts) * sizeof(tvx_tcd_precinct_t);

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
                    const TVX_INT64 l_x_off = static_cast<TVX_INT64>(l_band->bandno & 1) << l_level_no;
                    const TVX_INT64 l_y_off = static_cast<TVX_INT64>(l_band->bandno >> 1) << l_level_no;
                    const TVX_INT32 l_sh = static_cast<TVX_INT32>(l_level_no) + 1;
                    l_band->x0 = tvx_int64_ceildivpow2(l_tilec->x0 - l_x_off, l_sh);
                    l_band->y0 = tvx_int64_ceildivpow2(l_tilec->y0 - l_y_off, l_sh);
                    l_band->x1 = tvx_int64_ceildivpow2(l_tilec->x1 - l_x_off, l_sh);
                    l_band->y1 = tvx_int64_ceildivpow2(l_tilec->y1 - l_y_off, l_sh);
                }

                TVX_INT32 l_log2_gain = 0;
                if (l_tccp->qmfbid != 0) l_log2_gain = l_band->bandno == 0 ? 0 : (l_band->bandno == 3 ? 2 : 1);
                const TVX_INT32 l_rb = static_cast<TVX_INT32>(l_image_comp->prec) + l_log2_gain;
                l_band->stepsize =
                    static_cast<TVX_FLOAT32>(std::ldexp(1.0 + l_step_size->mant / 2048.0, l_rb - l_step_size->expn));
                l_band->numbps = l_step_size->expn + static_cast<TVX_INT32>(l_tccp->numgbits) - 1;

                if (l_nb_precinct_size > 0) {
                    if (!hold_tree_growth(p_tcd, l_band->precincts_data_size, l_nb_precinct_size, manager))
                        return TVX_FALSE;
                    TVX_FAIL_IF(!tvx_grow_array(&l_band->precincts, &l_band->precincts_data_size, l_nb_precinct_size,
                                                TVX_GROW_ZERO, 1),
                                manager, TVX_MSG_ERROR, "Not enough memory to handle band precints\n");
                }

                for (TVX_UINT32 precno = 0; precno < static_cast<TVX_UINT32>(l_nb_precincts); ++precno) {
                    tvx_tcd_precinct_t *l_prc = &l_band->precincts[precno];
                    const TVX_INT64 l_cx = l_gx + (static_cast<TVX_INT64>(precno % l_res->pw) << l_ex);
                    const TVX_INT64 l_cy = l_gy + (static_cast<TVX_INT64>(precno / l_res->pw) << l_ey);
                    const TVX_INT64 l_cx1 = l_cx + (static_cast<TVX_INT64>(1) << l_ex);
                    const TVX_INT64 l_cy1 = l_cy + (static_cast<TVX_INT64>(1) << l_ey);
                    l_prc->x0 = static_cast<TVX_INT32>(l_cx > l_band->x0 ? l_cx : l_band->x0);
                    l_prc->y0 = static_cast<TVX_INT32>(l_cy > l_band->y0 ? l_cy : l_band->y0);
                    l_prc->x1 = static_cast<TVX_INT32>(l_cx1 < l_band->x1 ? l_cx1 : l_band->x1);
                    l_prc->y1 = static_cast<TVX_INT32>(l_cy1 < l_band->y1 ? l_cy1 : l_band->y1);

                    const TVX_INT64 l_bx0 =
                        static_cast<TVX_INT64>(tvx_int_floordivpow2(l_prc->x0, static_cast<TVX_INT32>(l_cbw))) << l_cbw;
                    const TVX_INT64 l_by0 =
                        static_cast<TVX_INT64>(tvx_int_floordivpow2(l_prc->y0, static_cast<TVX_INT32>(l_cbh))) << l_cbh;
                    const TVX_INT64 l_bx1 =
                        static_cast<TVX_INT64>(tvx_int_ceildivpow2(l_prc->x1, static_cast<TVX_INT32>(l_cbw))) << l_cbw;
                    const TVX_INT64 l_by1 =
                        static_cast<TVX_INT64>(tvx_int_ceildivpow2(l_prc->y1, static_cast<TVX_INT32>(l_cbh))) << l_cbh;
                    // A precinct outside its band has no code-blocks.
                    l_prc->cw = l_bx1 > l_bx0 ? static_cast<TVX_UINT32>((l_bx1 - l_bx0) >> l_cbw) : 0;
                    l_prc->ch = l_by1 > l_by0 ? static_cast<TVX_UINT32>((l_by1 - l_by0) >> l_cbh) : 0;

                    const TVX_UINT64 l_nb_cblks = static_cast<TVX_UINT64>(l_prc->cw) * l_prc->ch;
                    TVX_FAIL_IF(l_nb_cblks * sizeof_block > UINT32_MAX, manager, TVX_MSG_ERROR,
                                "Size of code block data exceeds system limits\n");
                    // The records and tag trees are made by tier-2 at the
                    // precinct's first packet.
                    l_prc->cblk_x0 = static_cast<TVX_INT32>(l_bx0);
                    l_prc->cblk_y0 = static_cast<TVX_INT32>(l_by0);
                    l_prc->cblk_w_exp = l_cbw;
                    l_prc->cblk_h_exp = l_cbh;
                    l_prc->cblks_made = TVX_FALSE;
                }
            }
        }
    }
    return TVX_TRUE;
}

TVX_BOOL tvx_tcd_make_precinct_cblks(tvx_tcd_precinct_t *p_prc, tvx_mem_budget_t *p_budget, TVX_UINT64 *p_held,
                                     tvx_event_mgr_t *p_manager) {
    if (p_prc->cblks_made) return TVX_TRUE;
    const TVX_UINT32 l_nb = p_prc->cw * p_prc->ch;  // within 32 bits: checked when the tile was set up
    const size_t l_size = static_cast<size_t>(l_nb) * sizeof(tvx_tcd_cblk_dec_t);
    if (l_size > p_prc->block_size) {
        if (p_budget && !tvx_budget_hold(p_budget, p_held, *p_held + (l_size - p_prc->block_size), "the tile tree",
                                         p_manager))
            return TVX_FALSE;
        TVX_FAIL_IF(!tvx_grow_array(&p_prc->cblks.blocks, &p_prc->block_size, l_size, TVX_GROW_ZERO, 1), p_manager,
                    TVX_MSG_ERROR, "Not enough memory for current precinct codeblock element\n");
    }
    const TVX_UINT32 l_cbw = p_prc->cblk_w_exp, l_cbh = p_prc->cblk_h_exp;
    for (TVX_UINT32 cblkno = 0; cblkno < l_nb; ++cblkno) {
        tvx_tcd_cblk_dec_t *l_cblk = &p_prc->cblks.dec[cblkno];
        const TVX_INT64 l_cblk_x0 = p_prc->cblk_x0 + (static_cast<TVX_INT64>(cblkno % p_prc->cw) << l_cbw);
        const TVX_INT64 l_cblk_y0 = p_prc->cblk_y0 + (static_cast<TVX_INT64>(cblkno / p_prc->cw) << l_cbh);
        const TVX_INT64 l_cblk_x1 = l_cblk_x0 + (static_cast<TVX_INT64>(1) << l_cbw);
        const TVX_INT64 l_cblk_y1 = l_cblk_y0 + (static_cast<TVX_INT64>(1) << l_cbh);
        code_block_dec_allocate(l_cblk);
        l_cblk->x0 = static_cast<TVX_INT32>(l_cblk_x0 > p_prc->x0 ? l_cblk_x0 : p_prc->x0);
        l_cblk->y0 = static_cast<TVX_INT32>(l_cblk_y0 > p_prc->y0 ? l_cblk_y0 : p_prc->y0);
        l_cblk->x1 = static_cast<TVX_INT32>(l_cblk_x1 < p_prc->x1 ? l_cblk_x1 : p_prc->x1);
        l_cblk->y1 = static_cast<TVX_INT32>(l_cblk_y1 < p_prc->y1 ? l_cblk_y1 : p_prc->y1);
    }
    p_prc->cblks_made = TVX_TRUE;
    return TVX_TRUE;
}

// ================================================================ decode pipeline

namespace {

// Window of the tile-component, in component coordinates (may be empty).
struct comp_window {
    TVX_UINT32 x0, y0, x1, y1;
};

comp_window tilec_window(const tvx_tcd_t *p_tcd, const tvx_tcd_tilecomp_t *l_tilec,
                         const tvx_image_comp_t *l_img_comp) {
    comp_window w;
    w.x0 = tvx_uint_max(static_cast<TVX_UINT32>(l_tilec->x0), tvx_uint_ceildiv(p_tcd->win_x0, l_img_comp->dx));
    w.y0 = tvx_uint_max(static_cast<TVX_UINT32>(l_tilec->y0), tvx_uint_ceildiv(p_tcd->win_y0, l_img_comp->dy));
    w.x1 = tvx_uint_min(static_cast<TVX_UINT32>(l_tilec->x1), tvx_uint_ceildiv(p_tcd->win_x1, l_img_comp->dx));
    w.y1 = tvx_uint_min(static_cast<TVX_UINT32>(l_tilec->y1), tvx_uint_ceildiv(p_tcd->win_y1, l_img_comp->dy));
    return w;
}

TVX_BOOL is_used(const tvx_tcd_t *p_tcd, TVX_UINT32 compno) {
    return !p_tcd->used_component || p_tcd->used_component[compno];
}

inline TVX_INT64 clamp64(TVX_INT64 v, TVX_INT64 lo, TVX_INT64 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---------------------------------------------------------------- sample-wise stages over the pool

// Elementwise work on items [0, n), one part per worker, each large enough to
// outweigh a job.
void run_in_slices(tvx_thread_pool_t *tp, size_t n, size_t min_slice, tvx_range_fn fn, void *ctx) {
    constexpr size_t max_slices = 64;
    tvx_thread_pool_run_ranges(tp, n, max_slices, min_slice, 1, fn, ctx);
}

// ---------------------------------------------------------------- DC level shift kernels

constexpr TVX_FLOAT32 k_two31 = 2147483648.0f;

void dc_shift_int_plain(TVX_INT32 *data, size_t n, const tvx_tcd_dc_shift_t *p) {
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<TVX_INT32>(clamp64(static_cast<TVX_INT64>(data[i]) + p->shift, p->out_min, p->out_max));
}

void dc_shift_float_plain(TVX_INT32 *data, size_t n, const tvx_tcd_dc_shift_t *p) {
    for (size_t i = 0; i < n; ++i) {
        TVX_FLOAT32 v;
        memcpy(&v, &data[i], sizeof(v));
        if (v > k_two31) {
            data[i] = p->out_max;
        } else if (v < -k_two31) {
            data[i] = p->out_min;
        } else {
            // lrintf: nearest, ties to even under the default rounding mode.
            data[i] =
                static_cast<TVX_INT32>(clamp64(static_cast<TVX_INT64>(lrintf(v)) + p->shift, p->out_min, p->out_max));
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define TVX_TCD_X86 1

inline __m128i select128(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// SSE2 has no 32-bit min/max; clamp(x, lo, hi) by compare and select.
inline __m128i clamp_then_shift_sse2(__m128i x, __m128i lo, __m128i hi, __m128i shift) {
    x = select128(_mm_cmpgt_epi32(x, hi), hi, x);
    x = select128(_mm_cmplt_epi32(x, lo), lo, x);
    return _mm_add_epi32(x, shift);
}

void dc_shift_int_sse2(TVX_INT32 *data, size_t n, const tvx_tcd_dc_shift_t *p) {
    const __m128i lo = _mm_set1_epi32(p->pre_min);
    const __m128i hi = _mm_set1_epi32(p->pre_max);
    const __m128i sh = _mm_set1_epi32(p->shift);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128i *ptr = reinterpret_cast<__m128i *>(data + i);
        _mm_storeu_si128(ptr, clamp_then_shift_sse2(_mm_loadu_si128(ptr), lo, hi, sh));
    }
    dc_shift_int_plain(data + i, n - i, p);
}

void dc_shift_float_sse2(TVX_INT32 *data, size_t n, const tvx_tcd_dc_shift_t *p) {
    const __m128i lo = _mm_set1_epi32(p->pre_min);
    const __m128i hi = _mm_set1_epi32(p->pre_max);
    const __m128i sh = _mm_set1_epi32(p->shift);
    const __m128i vmax = _mm_set1_epi32(p->out_max);
    const __m128i vmin = _mm_set1_epi32(p->out_min);
    const __m128i vat = _mm_set1_epi32(p->at_two31);
    const __m128 big = _mm_set1_ps(k_two31);
    const __m128 nbig = _mm_set1_ps(-k_two31);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        TVX_FLOAT32 *ptr = reinterpret_cast<TVX_FLOAT32 *>(data + i);
        const __m128 v = _mm_loadu_ps(ptr);
        // In range (-2^31 <= v < 2^31) the conversion is exact.
        __m128i r = clamp_then_shift_sse2(_mm_cvtps_epi32(v), lo, hi, sh);
        r = select128(_mm_castps_si128(_mm_cmpeq_ps(v, big)), vat, r);
        r = select128(_mm_castps_si128(_mm_cmpgt_ps(v, big)), vmax, r);
        r = select128(_mm_castps_si128(_mm_cmplt_ps(v, nbig)), vmin, r);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ptr), r);
    }
    dc_shift_float_plain(data + i, n - i, p);
}

__attribute__((target("avx2"))) void dc_shift_int_avx2(TVX_INT32 *data, size_t n, const tvx_tcd_dc_shift_t *p) {
    const __m256i lo = _mm256_set1_epi32(p->pre_min);
    const __m256i hi = _mm256_set1_epi32(p->pre_max);
    const __m256i sh = _mm256_set1_epi32(p->shift);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i *ptr = reinterpret_cast<__m256i *>(data + i);
        const __m256i x = _mm256_min_epi32(_mm256_max_epi32(_mm256_loadu_si256(ptr), lo), hi);
        _mm256_storeu_si256(ptr, _mm256_add_epi32(x, sh));
    }
    dc_shift_int_plain(data + i, n - i, p);
}

__attribute__((target("avx2"))) void dc_shift_float_avx2(TVX_INT32 *data, size_t n, const tvx_tcd_dc_shift_t *p) {
    const __m256i lo = _mm256_set1_epi32(p->pre_min);
    const __m256i hi = _mm256_set1_epi32(p->pre_max);
    const __m256i sh = _mm256_set1_epi32(p->shift);
    const __m256i vmax = _mm256_set1_epi32(p->out_max);
    const __m256i vmin = _mm256_set1_epi32(p->out_min);
    const __m256i vat = _mm256_set1_epi32(p->at_two31);
    const __m256 big = _mm256_set1_ps(k_two31);
    const __m256 nbig = _mm256_set1_ps(-k_two31);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        TVX_FLOAT32 *ptr = reinterpret_cast<TVX_FLOAT32 *>(data + i);
        const __m256 v = _mm256_loadu_ps(ptr);
        __m256i r = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(v), lo), hi);
        r = _mm256_add_epi32(r, sh);
        r = _mm256_blendv_epi8(r, vat, _mm256_castps_si256(_mm256_cmp_ps(v, big, _CMP_EQ_OQ)));
        r = _mm256_blendv_epi8(r, vmax, _mm256_castps_si256(_mm256_cmp_ps(v, big, _CMP_GT_OQ)));
        r = _mm256_blendv_epi8(r, vmin, _mm256_castps_si256(_mm256_cmp_ps(v, nbig, _CMP_LT_OQ)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(ptr), r);
    }
    dc_shift_float_plain(data + i, n - i, p);
}

#endif

// ---------------------------------------------------------------- pipeline steps

TVX_BOOL t2_decode(tvx_tcd_t *p_tcd, TVX_BYTE *p_src, TVX_UINT32 p_max_length, tvx_codestream_index_t *p_cstr_index,
                   tvx_event_mgr_t *p_manager) {
    if (!p_tcd->t2) {
        p_tcd->t2 = tvx_t2_create(p_tcd->image, p_tcd->cp);
        if (!p_tcd->t2) return TVX_FALSE;
    }
    p_tcd->t2->image = p_tcd->image;
    p_tcd->t2->cp = p_tcd->cp;
    p_tcd->t2->tree_held = &p_tcd->m_tree_held;
    p_tcd->pi_storage.budget = &p_tcd->cp->m_budget;
    TVX_UINT32 l_data_read = 0;
    return tvx_t2_decode_packets(p_tcd, p_tcd->t2, p_tcd->tcd_tileno, p_tcd->tcd_image->tiles, p_src, &l_data_read,
                                 p_max_length, p_cstr_index, p_manager);
}

// The window buffer of one used component after its code-blocks: the
// window of the resolution it is decoded at; none when that is empty.
TVX_BOOL alloc_window_buffer(tvx_tcd_t *p_tcd, TVX_UINT32 compno, tvx_event_mgr_t *p_manager) {
    tvx_tcd_tilecomp_t *l_tilec = &p_tcd->tcd_image->tiles->comps[compno];
    const tvx_tcd_resolution_t *l_res = &l_tilec->resolutions[p_tcd->image->comps[compno].resno_decoded];
    const TVX_UINT64 l_w = static_cast<TVX_UINT64>(l_res->win_x1) - l_res->win_x0;
    const TVX_UINT64 l_h = static_cast<TVX_UINT64>(l_res->win_y1) - l_res->win_y0;
    if (l_res->win_x1 <= l_res->win_x0 || l_res->win_y1 <= l_res->win_y0) return TVX_TRUE;
    TVX_FAIL_IF(l_w * l_h > SIZE_MAX / sizeof(TVX_INT32), p_manager, TVX_MSG_ERROR,
                "Size of tile data exceeds system limits\n");
    l_tilec->data_win =
        static_cast<TVX_INT32 *>(tvx_image_data_alloc(static_cast<size_t>(l_w * l_h) * sizeof(TVX_INT32)));
    TVX_FAIL_IF(!l_tilec->data_win, p_manager, TVX_MSG_ERROR, "Size of tile data exceeds system limits\n");
    return TVX_TRUE;
}

TVX_BOOL dwt_decode_component(tvx_tcd_t *p_tcd, TVX_UINT32 compno) {
    tvx_tcd_tilecomp_t *l_tilec = &p_tcd->tcd_image->tiles->comps[compno];
    const TVX_UINT32 l_numres = p_tcd->image->comps[compno].resno_decoded + 1;
    return p_tcd->tcp->tccps[compno].qmfbid == 1 ? tvx_dwt_decode(p_tcd, l_tilec, l_numres)
                                                  : tvx_dwt_decode_real(p_tcd, l_tilec, l_numres);
}

// Tier-1 of every used component, then the inverse wavelet of each. The
// code-block jobs of all components are queued first, each component in
// its own job group; a component's wavelet starts once its own code-blocks
// are done, its jobs ahead of the code-blocks still queued, so that the
// barriers of its levels are filled with code-block work.
TVX_BOOL decode_components(tvx_tcd_t *p_tcd, tvx_event_mgr_t *p_manager) {
    tvx_tcd_tile_t *l_tile = p_tcd->tcd_image->tiles;
    tvx_tcp_t *l_tcp = p_tcd->tcp;
    tvx_thread_pool_t *l_tp = p_tcd->thread_pool;
    if (!p_tcd->t1_mutex) p_tcd->t1_mutex = tvx_mutex_create();
    tvx_mutex_t *l_mutex = p_tcd->t1_mutex;
    // Without the lock, worker jobs could enter the callbacks concurrently.
    if (!l_mutex && tvx_thread_pool_get_thread_count(l_tp) > 0) return TVX_FALSE;
    // The component count is the decoder's, fixed by the main header.
    if (!p_tcd->t1_groups) {
        p_tcd->t1_groups = static_cast<tvx_job_group_t *>(tvx_calloc(l_tile->numcomps, sizeof(tvx_job_group_t)));
        if (!p_tcd->t1_groups) return TVX_FALSE;
    }
    const TVX_BOOL l_check_pterm = l_tcp->num_layers_to_decode == l_tcp->numlayers &&
                                   (l_tcp->tccps[0].cblksty & J2K_CCP_CBLKSTY_PTERM) != 0;
    if (!p_tcd->whole_tile_decoding) {
        // The window buffers are counted before any code-block is decoded.
        TVX_UINT64 l_buffers = 0;
        for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno) {
            tvx_tcd_tilecomp_t *l_tilec = &l_tile->comps[compno];
            tvx_image_data_free(l_tilec->data_win);
            l_tilec->data_win = nullptr;
            if (l_tilec->ownsData) l_buffers += l_tilec->data_size;
            if (!is_used(p_tcd, compno)) continue;
            const tvx_tcd_resolution_t *l_res = &l_tilec->resolutions[p_tcd->image->comps[compno].resno_decoded];
            if (l_res->win_x1 > l_res->win_x0 && l_res->win_y1 > l_res->win_y0)
                l_buffers += static_cast<TVX_UINT64>(l_res->win_x1 - l_res->win_x0) * (l_res->win_y1 - l_res->win_y0) *
                             sizeof(TVX_INT32);
        }
        if (!tvx_budget_hold(&p_tcd->cp->m_budget, &p_tcd->m_buffers_held, l_buffers, "tile buffers", p_manager))
            return TVX_FALSE;
    }
    std::atomic<bool> ret{true};
    for (TVX_UINT32 compno = 0; compno < l_tile->numcomps && ret.load(); ++compno) {
        if (!is_used(p_tcd, compno)) continue;
        tvx_t1_decode_cblks_in(p_tcd, &p_tcd->t1_groups[compno], &ret, &l_tile->comps[compno],
                               &l_tcp->tccps[compno], p_manager, l_mutex, l_check_pterm);
    }
    TVX_BOOL l_ok = TVX_TRUE;
    for (TVX_UINT32 compno = 0; compno < l_tile->numcomps && l_ok; ++compno) {
        if (!is_used(p_tcd, compno)) continue;
        tvx_thread_pool_wait_group(l_tp, &p_tcd->t1_groups[compno]);
        // A failed code-block fails the tile: nothing more to rebuild.
        if (!ret.load()) break;
        if (!p_tcd->whole_tile_decoding && !alloc_window_buffer(p_tcd, compno, p_manager)) l_ok = TVX_FALSE;
        else if (!dwt_decode_component(p_tcd, compno)) l_ok = TVX_FALSE;
    }
    // Jobs still reference the code-blocks.
    tvx_thread_pool_wait_completion(l_tp, 0);
    return l_ok && ret.load() ? TVX_TRUE : TVX_FALSE;
}

TVX_UINT64 res_area(const tvx_tcd_resolution_t *r) {
    return static_cast<TVX_UINT64>(static_cast<TVX_UINT32>(r->x1 - r->x0)) * static_cast<TVX_UINT32>(r->y1 - r->y0);
}

TVX_UINT64 res_win_area(const tvx_tcd_resolution_t *r) {
    return static_cast<TVX_UINT64>(r->win_x1 - r->win_x0) * (r->win_y1 - r->win_y0);
}

// Where and how one component's DC level shift applies; false when there
// is nothing to shift.
struct dc_shift_plan {
    tvx_tcd_dc_shift_fn fn;
    tvx_tcd_dc_shift_t p;
    TVX_INT32 *data;
    size_t w, h, stride;
};

bool plan_dc_shift(const tvx_tcd_t *p_tcd, TVX_UINT32 compno, dc_shift_plan *plan) {
    if (!is_used(p_tcd, compno)) return false;
    tvx_tcd_tilecomp_t *l_tilec = &p_tcd->tcd_image->tiles->comps[compno];
    const tvx_tccp_t *l_tccp = &p_tcd->tcp->tccps[compno];
    const tvx_image_comp_t *l_img = &p_tcd->image->comps[compno];
    const tvx_tcd_resolution_t *l_res = &l_tilec->resolutions[l_img->resno_decoded];
    if (p_tcd->whole_tile_decoding) {
        plan->data = l_tilec->data;
        plan->w = static_cast<TVX_UINT32>(l_res->x1 - l_res->x0);
        plan->h = static_cast<TVX_UINT32>(l_res->y1 - l_res->y0);
        const tvx_tcd_resolution_t *l_rmax = &l_tilec->resolutions[l_tilec->minimum_num_resolutions - 1];
        plan->stride = static_cast<TVX_UINT32>(l_rmax->x1 - l_rmax->x0);
    } else {
        plan->data = l_tilec->data_win;
        plan->w = l_res->win_x1 - l_res->win_x0;
        plan->h = l_res->win_y1 - l_res->win_y0;
        plan->stride = plan->w;
    }
    if (!plan->data || plan->w == 0 || plan->h == 0) return false;
    tvx_tcd_dc_shift_setup(&plan->p, l_img->prec, l_img->sgnd, l_tccp->m_dc_level_shift);
    plan->fn = l_tccp->qmfbid == 1 ? p_tcd->dsp.shift_int : p_tcd->dsp.shift_float;
    return true;
}

void dc_shift_slice(void *v, TVX_UINT32, size_t b, size_t e) {
    const dc_shift_plan *c = static_cast<const dc_shift_plan *>(v);
    c->fn(c->data + b, e - b, &c->p);
}

void dc_shift_rows(void *v, TVX_UINT32, size_t b, size_t e) {
    const dc_shift_plan *c = static_cast<const dc_shift_plan *>(v);
    for (size_t j = b; j < e; ++j) c->fn(c->data + j * c->stride, c->w, &c->p);
}

// Colour transform of a slice, then the DC level shift of its three
// components while the samples are still in cache.
struct mct_ctx {
    const tvx_mct_dsp_t *mct;
    TVX_INT32 *c0, *c1, *c2;
    bool reversible;
    bool shift;
    dc_shift_plan plan[3];
};

// Samples per step of a slice: three planes of them stay in the first-level
// cache from the transform to the shift.
constexpr size_t k_mct_step = 2048;

void mct_slice(void *v, TVX_UINT32, size_t b, size_t e) {
    const mct_ctx *c = static_cast<const mct_ctx *>(v);
    const size_t step = c->shift ? k_mct_step : e - b;
    for (; b < e; b += step) {
        const size_t k = e - b < step ? e - b : step;
        if (c->reversible) c->mct->decode(c->c0 + b, c->c1 + b, c->c2 + b, k);
        else
            c->mct->decode_real(reinterpret_cast<TVX_FLOAT32 *>(c->c0 + b), reinterpret_cast<TVX_FLOAT32 *>(c->c1 + b),
                                reinterpret_cast<TVX_FLOAT32 *>(c->c2 + b), k);
        if (c->shift)
            for (const dc_shift_plan &pl : c->plan) pl.fn(pl.data + b, k, &pl.p);
    }
}

TVX_BOOL mct_decode(tvx_tcd_t *p_tcd, tvx_event_mgr_t *p_manager, bool shifted[3]) {
    tvx_tcd_tile_t *l_tile = p_tcd->tcd_image->tiles;
    tvx_tcd_tilecomp_t *l_comps = l_tile->comps;
    tvx_image_comp_t *l_img = p_tcd->image->comps;
    if (p_tcd->tcp->mct == 0 || p_tcd->used_component) return TVX_TRUE;

    TVX_UINT64 l_samples;
    if (p_tcd->whole_tile_decoding) {
        l_samples = res_area(&l_comps[0].resolutions[l_comps[0].minimum_num_resolutions - 1]);
    } else {
        l_samples = res_win_area(&l_comps[0].resolutions[l_img[0].resno_decoded]);
    }
    if (l_tile->numcomps < 3) {
        tvx_event_msg(p_manager, TVX_MSG_ERROR,
                      "Number of components (%d) is inconsistent with a MCT. Skip the MCT step.\n",
                      static_cast<int>(l_tile->numcomps));
        return TVX_TRUE;
    }
    TVX_BOOL l_same = TVX_TRUE;
    if (p_tcd->whole_tile_decoding) {
        const TVX_UINT32 l_rmax = l_comps[0].minimum_num_resolutions - 1;
        for (TVX_UINT32 i = 1; i < 3 && l_same; ++i) {
            l_same = l_comps[i].minimum_num_resolutions == l_comps[0].minimum_num_resolutions &&
                     l_img[i].resno_decoded == l_img[0].resno_decoded &&
                     res_area(&l_comps[i].resolutions[l_rmax]) == l_samples;
        }
    } else {
        for (TVX_UINT32 i = 1; i < 3 && l_same; ++i) {
            l_same = l_img[i].resno_decoded == l_img[0].resno_decoded &&
                     res_win_area(&l_comps[i].resolutions[l_img[0].resno_decoded]) == l_samples;
        }
    }
    TVX_FAIL_IF(!l_same, p_manager, TVX_MSG_ERROR, "Tiles don't all have the same dimension. Skip the MCT step.\n");
    TVX_INT32 *l_c0 = p_tcd->whole_tile_decoding ? l_comps[0].data : l_comps[0].data_win;
    TVX_INT32 *l_c1 = p_tcd->whole_tile_decoding ? l_comps[1].data : l_comps[1].data_win;
    TVX_INT32 *l_c2 = p_tcd->whole_tile_decoding ? l_comps[2].data : l_comps[2].data_win;
    if (l_samples == 0 || !l_c0 || !l_c1 || !l_c2) return TVX_TRUE;
    mct_ctx ctx;
    ctx.mct = &p_tcd->mct_dsp;
    ctx.c0 = l_c0;
    ctx.c1 = l_c1;
    ctx.c2 = l_c2;
    ctx.reversible = p_tcd->tcp->tccps[0].qmfbid == 1;
    // The shift joins in when each of the three planes is exactly the
    // transformed samples, without row padding.
    TVX_INT32 *planes[3] = {l_c0, l_c1, l_c2};
    ctx.shift = true;
    for (TVX_UINT32 c = 0; c < 3 && ctx.shift; ++c)
        ctx.shift = plan_dc_shift(p_tcd, c, &ctx.plan[c]) && ctx.plan[c].data == planes[c] &&
                    ctx.plan[c].stride == ctx.plan[c].w && ctx.plan[c].w * ctx.plan[c].h == l_samples;
    run_in_slices(p_tcd->thread_pool, static_cast<size_t>(l_samples), 1u << 16, mct_slice, &ctx);
    for (TVX_UINT32 c = 0; c < 3; ++c) shifted[c] = ctx.shift;
    return TVX_TRUE;
}

// done[c]: component c was shifted with the colour transform already.
void dc_level_shift_decode(tvx_tcd_t *p_tcd, const bool done[3]) {
    tvx_tcd_tile_t *l_tile = p_tcd->tcd_image->tiles;
    for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno) {
        if (compno < 3 && done[compno]) continue;
        dc_shift_plan plan;
        if (!plan_dc_shift(p_tcd, compno, &plan)) continue;
        if (plan.stride == plan.w) run_in_slices(p_tcd->thread_pool, plan.w * plan.h, 1u << 16, dc_shift_slice, &plan);
        else run_in_slices(p_tcd->thread_pool, plan.h, ((1u << 16) + plan.w - 1) / plan.w, dc_shift_rows, &plan);
    }
}

}  // namespace

void tvx_tcd_dc_shift_setup(tvx_tcd_dc_shift_t *p, TVX_UINT32 prec, TVX_BOOL sgnd, TVX_INT32 shift) {
    TVX_INT64 l_min, l_max;
    if (prec == 0) prec = 1;
    if (prec > 32) prec = 32;
    if (sgnd) {
        l_min = -(static_cast<TVX_INT64>(1) << (prec - 1));
        l_max = (static_cast<TVX_INT64>(1) << (prec - 1)) - 1;
    } else {
        l_min = 0;
        l_max = (static_cast<TVX_INT64>(1) << prec) - 1;
    }
    // The output is a 32-bit sample.
    l_min = clamp64(l_min, INT32_MIN, INT32_MAX);
    l_max = clamp64(l_max, INT32_MIN, INT32_MAX);
    p->shift = shift;
    p->out_min = static_cast<TVX_INT32>(l_min);
    p->out_max = static_cast<TVX_INT32>(l_max);
    // clamp(s, min - shift, max - shift) + shift equals clamp(s + shift,
    // min, max) and stays within 32 bits. When min - shift lies above every
    // 32-bit value (max - shift below every one), every sample gives min
    // (max): a one-value range that the wrap-around addition carries there.
    const TVX_INT64 l_pre_min = l_min - shift, l_pre_max = l_max - shift;
    if (l_pre_min > INT32_MAX) {
        p->pre_min = p->pre_max = static_cast<TVX_INT32>(static_cast<TVX_UINT32>(l_pre_min));
    } else if (l_pre_max < INT32_MIN) {
        p->pre_min = p->pre_max = static_cast<TVX_INT32>(static_cast<TVX_UINT32>(l_pre_max));
    } else {
        p->pre_min = static_cast<TVX_INT32>(clamp64(l_pre_min, INT32_MIN, INT32_MAX));
        p->pre_max = static_cast<TVX_INT32>(clamp64(l_pre_max, INT32_MIN, INT32_MAX));
    }
    p->at_two31 = static_cast<TVX_INT32>(clamp64((static_cast<TVX_INT64>(1) << 31) + shift, l_min, l_max));
}

void tvx_tcd_dsp_init(tvx_tcd_dsp_t *dsp, unsigned cpu_flags) {
    const int level = tvx_cpu_level(cpu_flags);
    *dsp = {dc_shift_int_plain, dc_shift_float_plain};
#ifdef TVX_TCD_X86
    if (level < TVX_CPU_LEVEL_SSE2) return;
    *dsp = {dc_shift_int_sse2, dc_shift_float_sse2};
    if (level < TVX_CPU_LEVEL_AVX2) return;
    *dsp = {dc_shift_int_avx2, dc_shift_float_avx2};
#else
    TVX_ARG_NOT_USED(level);
#endif
}

TVX_BOOL tvx_tcd_is_whole_tilecomp_decoding(tvx_tcd_t *p_tcd, TVX_UINT32 compno) {
    const tvx_tcd_tilecomp_t *l_tilec = &p_tcd->tcd_image->tiles->comps[compno];
    const tvx_image_comp_t *l_img_comp = &p_tcd->image->comps[compno];
    const comp_window w = tilec_window(p_tcd, l_tilec, l_img_comp);
    const TVX_UINT32 l_shift = l_tilec->numresolutions - l_tilec->minimum_num_resolutions;
    // A window reaching the tile-component's edges up to less than one
    // sample of the reduced resolution needs every sample anyway.
    if (w.x0 < static_cast<TVX_UINT32>(l_tilec->x0) || w.y0 < static_cast<TVX_UINT32>(l_tilec->y0) ||
        w.x1 > static_cast<TVX_UINT32>(l_tilec->x1) || w.y1 > static_cast<TVX_UINT32>(l_tilec->y1))
        return TVX_FALSE;
    if (l_shift >= 32) return TVX_TRUE;
    return ((w.x0 - static_cast<TVX_UINT32>(l_tilec->x0)) >> l_shift) == 0 &&
           ((w.y0 - static_cast<TVX_UINT32>(l_tilec->y0)) >> l_shift) == 0 &&
           ((static_cast<TVX_UINT32>(l_tilec->x1) - w.x1) >> l_shift) == 0 &&
           ((static_cast<TVX_UINT32>(l_tilec->y1) - w.y1) >> l_shift) == 0;
}

TVX_BOOL tvx_tcd_is_band_empty(tvx_tcd_band_t *band) { return band->x0 == band->x1 || band->y0 == band->y1; }

TVX_BOOL tvx_tcd_is_subband_area_of_interest(tvx_tcd_t *tcd, TVX_UINT32 compno, TVX_UINT32 resno, TVX_UINT32 bandno,
                                             TVX_UINT32 x0, TVX_UINT32 y0, TVX_UINT32 x1, TVX_UINT32 y1) {
    const tvx_tcd_tilecomp_t *l_tilec = &tcd->tcd_image->tiles->comps[compno];
    const tvx_image_comp_t *l_img_comp = &tcd->image->comps[compno];
    // Band samples beyond the window that can still reach it through every
    // synthesis level below: under 1 + 1/2 + 1/4 ... = 2 for the 5/3 filter
    // and under 2 + 1 + 1/2 ... = 4 for the 9/7 one, whose high-pass
    // synthesis reaches 4 samples (3 would lose samples from 3 levels on).
    const TVX_UINT32 l_filter_margin = tcd->tcp->tccps[compno].qmfbid == 1 ? 2u : 4u;
    const comp_window w = tilec_window(tcd, l_tilec, l_img_comp);
    const TVX_UINT32 l_nb = resno == 0 ? l_tilec->numresolutions - 1 : l_tilec->numresolutions - resno;
    const TVX_UINT32 l_xb = bandno & 1;
    const TVX_UINT32 l_yb = bandno >> 1;

    // A window coordinate c of the tile-component, in coordinates of a band
    // nb levels down with offset b.
    auto to_band = [l_nb](TVX_UINT32 c, TVX_UINT32 b) -> TVX_UINT32 {
        if (l_nb == 0) return c;
        const TVX_UINT64 l_off = static_cast<TVX_UINT64>(b) << (l_nb - 1);
        if (c <= l_off) return 0;
        return static_cast<TVX_UINT32>(
            (static_cast<TVX_UINT64>(c) - l_off + (static_cast<TVX_UINT64>(1) << l_nb) - 1) >> l_nb);
    };
    TVX_UINT32 tbx0 = to_band(w.x0, l_xb);
    TVX_UINT32 tby0 = to_band(w.y0, l_yb);
    TVX_UINT32 tbx1 = to_band(w.x1, l_xb);
    TVX_UINT32 tby1 = to_band(w.y1, l_yb);
    tbx0 = tbx0 < l_filter_margin ? 0 : tbx0 - l_filter_margin;
    tby0 = tby0 < l_filter_margin ? 0 : tby0 - l_filter_margin;
    tbx1 = tvx_uint_adds(tbx1, l_filter_margin);
    tby1 = tvx_uint_adds(tby1, l_filter_margin);
    return x0 < tbx1 && y0 < tby1 && x1 > tbx0 && y1 > tby0;
}

namespace {

// Below this many samples (a 16 x 16 block) a tile's decode is not shared
// out among workers.
constexpr TVX_UINT64 kSamplesWorthSharing = 256;

// Samples of the used components that the tile's decode rebuilds.
TVX_UINT64 decoded_samples(const tvx_tcd_t *p_tcd) {
    const tvx_tcd_tile_t *l_tile = p_tcd->tcd_image->tiles;
    TVX_UINT64 l_n = 0;
    for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno) {
        if (!is_used(p_tcd, compno)) continue;
        const tvx_tcd_tilecomp_t *l_tilec = &l_tile->comps[compno];
        if (p_tcd->whole_tile_decoding)
            l_n += res_area(&l_tilec->resolutions[l_tilec->minimum_num_resolutions - 1]);
        else
            l_n += res_win_area(&l_tilec->resolutions[p_tcd->image->comps[compno].resno_decoded]);
    }
    return l_n;
}

}  // namespace

TVX_BOOL tvx_tcd_decode_tile(tvx_tcd_t *p_tcd, TVX_UINT32 win_x0, TVX_UINT32 win_y0, TVX_UINT32 win_x1,
                             TVX_UINT32 win_y1, TVX_UINT32 numcomps_to_decode, const TVX_UINT32 *comps_indices,
                             TVX_BYTE *p_src, TVX_UINT32 p_max_length, TVX_UINT32 p_tile_no,
                             tvx_codestream_index_t *p_cstr_index, tvx_event_mgr_t *p_manager) {
    tvx_tcd_tile_t *l_tile = p_tcd->tcd_image->tiles;
    p_tcd->tcd_tileno = p_tile_no;
    p_tcd->tcp = &p_tcd->cp->tcps[p_tile_no];
    p_tcd->win_x0 = win_x0;
    p_tcd->win_y0 = win_y0;
    p_tcd->win_x1 = win_x1;
    p_tcd->win_y1 = win_y1;
    p_tcd->whole_tile_decoding = TVX_TRUE;

    p_tcd->used_component = nullptr;
    if (numcomps_to_decode) {
        // The component count is the decoder's, fixed by the main header.
        if (!p_tcd->used_component_storage) {
            p_tcd->used_component_storage =
                static_cast<TVX_BOOL *>(tvx_malloc(p_tcd->image->numcomps * sizeof(TVX_BOOL)));
            if (!p_tcd->used_component_storage) return TVX_FALSE;
        }
        p_tcd->used_component = p_tcd->used_component_storage;
        for (TVX_UINT32 i = 0; i < p_tcd->image->numcomps; ++i) p_tcd->used_component[i] = TVX_FALSE;
        for (TVX_UINT32 i = 0; i < numcomps_to_decode; ++i) p_tcd->used_component[comps_indices[i]] = TVX_TRUE;
    }

    // A window that leaves part of a used component out is rebuilt on its
    // own: its buffers and its transform cost what the window holds.
    for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno) {
        if (!is_used(p_tcd, compno)) continue;
        if (!tvx_tcd_is_whole_tilecomp_decoding(p_tcd, compno)) {
            p_tcd->whole_tile_decoding = TVX_FALSE;
            break;
        }
    }

    // The window of every component, at each resolution: it bounds window
    // reconstruction and what is copied out of a tile.
    for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno) {
        tvx_tcd_tilecomp_t *l_tilec = &l_tile->comps[compno];
        const comp_window w = tilec_window(p_tcd, l_tilec, &p_tcd->image->comps[compno]);
        l_tilec->win_x0 = w.x0;
        l_tilec->win_y0 = w.y0;
        l_tilec->win_x1 = w.x1;
        l_tilec->win_y1 = w.y1;
        TVX_FAIL_IF(w.x1 < w.x0 || w.y1 < w.y0, p_manager, TVX_MSG_ERROR, "Invalid tilec->win_xxx values\n");
        for (TVX_UINT32 resno = 0; resno < l_tilec->numresolutions; ++resno) {
            tvx_tcd_resolution_t *l_res = &l_tilec->resolutions[resno];
            const TVX_UINT32 l_level = l_tilec->numresolutions - 1 - resno;
            l_res->win_x0 = tvx_uint_ceildivpow2(w.x0, l_level);
            l_res->win_y0 = tvx_uint_ceildivpow2(w.y0, l_level);
            l_res->win_x1 = tvx_uint_ceildivpow2(w.x1, l_level);
            l_res->win_y1 = tvx_uint_ceildivpow2(w.y1, l_level);
        }
    }

    if (p_tcd->whole_tile_decoding) {
        TVX_UINT64 l_buffers = 0;
        for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno) {
            tvx_tcd_tilecomp_t *l_tilec = &l_tile->comps[compno];
            const TVX_UINT64 l_kept = l_tilec->ownsData ? l_tilec->data_size : 0;
            if (!is_used(p_tcd, compno)) {
                l_buffers += l_kept;
                continue;
            }
            const tvx_tcd_resolution_t *l_res = &l_tilec->resolutions[l_tilec->minimum_num_resolutions - 1];
            const TVX_UINT64 l_samples = res_area(l_res);
            TVX_FAIL_IF(l_samples > SIZE_MAX / sizeof(TVX_INT32), p_manager, TVX_MSG_ERROR,
                        "Size of tile data exceeds system limits\n");
            l_tilec->data_size_needed = static_cast<size_t>(l_samples) * sizeof(TVX_INT32);
            l_buffers += l_kept > l_tilec->data_size_needed ? l_kept : l_tilec->data_size_needed;
        }
        if (!tvx_budget_hold(&p_tcd->cp->m_budget, &p_tcd->m_buffers_held, l_buffers, "tile buffers", p_manager))
            return TVX_FALSE;
        for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno) {
            if (!is_used(p_tcd, compno)) continue;
            tvx_tcd_tilecomp_t *l_tilec = &l_tile->comps[compno];
            TVX_FAIL_IF(!tvx_alloc_tile_component_data(l_tilec), p_manager, TVX_MSG_ERROR,
                        "Size of tile data exceeds system limits\n");
        }
    }

    if (!t2_decode(p_tcd, p_src, p_max_length, p_cstr_index, p_manager)) return TVX_FALSE;
    // A small tile is decoded on this thread: each job would wake a worker,
    // which costs more than the job (tens of thousands of 4 x 4 tiles took
    // a hundred times longer with two workers than without).
    tvx_thread_pool_t *l_workers = p_tcd->thread_pool;
    if (tvx_thread_pool_get_thread_count(l_workers) > 0 && decoded_samples(p_tcd) < kSamplesWorthSharing) {
        if (!p_tcd->inline_pool) p_tcd->inline_pool = tvx_thread_pool_create(0);
        if (p_tcd->inline_pool) p_tcd->thread_pool = p_tcd->inline_pool;
    }
    const TVX_BOOL l_decoded = decode_components(p_tcd, p_manager);
    p_tcd->thread_pool = l_workers;
    if (!l_decoded) return TVX_FALSE;
    bool l_shifted[3] = {false, false, false};
    if (!mct_decode(p_tcd, p_manager, l_shifted)) return TVX_FALSE;
    dc_level_shift_decode(p_tcd, l_shifted);
    return TVX_TRUE;
}

namespace {

// Bytes per sample of a component in the flat output.
TVX_UINT32 sample_bytes(TVX_UINT32 prec) {
    TVX_UINT32 l_size = (prec + 7) >> 3;
    return l_size == 3 ? 4 : l_size;
}

// The samples of resolution res that are copied out: the window's part of
// the tile, or with p_partial false the whole resolution.
void decoded_region(const tvx_tcd_resolution_t *l_res, TVX_BOOL p_partial, TVX_UINT32 *p_w, TVX_UINT32 *p_h) {
    if (p_partial) {
        *p_w = l_res->win_x1 - l_res->win_x0;
        *p_h = l_res->win_y1 - l_res->win_y0;
    } else {
        *p_w = static_cast<TVX_UINT32>(l_res->x1 - l_res->x0);
        *p_h = static_cast<TVX_UINT32>(l_res->y1 - l_res->y0);
    }
}

// A component follows the previous one's samples at any byte offset, so
// the stores are unaligned.
template <typename T>
TVX_BYTE *copy_rows(TVX_BYTE *p_dest, const TVX_INT32 *p_src, TVX_UINT32 w, TVX_UINT32 h, size_t stride) {
    for (TVX_UINT32 j = 0; j < h; ++j) {
        const TVX_INT32 *l_row = p_src + static_cast<size_t>(j) * stride;
        for (TVX_UINT32 i = 0; i < w; ++i, p_dest += sizeof(T)) {
            const T v = static_cast<T>(l_row[i]);
            memcpy(p_dest, &v, sizeof(T));
        }
    }
    return p_dest;
}

}  // namespace

TVX_UINT32 tvx_tcd_get_decoded_tile_size(tvx_tcd_t *p_tcd, TVX_BOOL take_into_account_partial_decoding) {
    const tvx_tcd_tile_t *l_tile = p_tcd->tcd_image->tiles;
    TVX_UINT64 l_total = 0;
    for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno) {
        const tvx_tcd_tilecomp_t *l_tilec = &l_tile->comps[compno];
        const tvx_tcd_resolution_t *l_res = &l_tilec->resolutions[l_tilec->minimum_num_resolutions - 1];
        TVX_UINT32 l_w, l_h;
        decoded_region(l_res, take_into_account_partial_decoding, &l_w, &l_h);
        if (l_w == 0) continue;
        const TVX_UINT64 l_bytes = static_cast<TVX_UINT64>(l_w) * l_h * sample_bytes(p_tcd->image->comps[compno].prec);
        l_total += l_bytes;
        if (l_bytes > UINT32_MAX || l_total > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<TVX_UINT32>(l_total);
}

TVX_BOOL tvx_tcd_update_tile_data(tvx_tcd_t *p_tcd, TVX_BYTE *p_dest, TVX_UINT32 p_dest_length) {
    const TVX_UINT32 l_size = tvx_tcd_get_decoded_tile_size(p_tcd, TVX_TRUE);
    if (l_size == UINT32_MAX || l_size > p_dest_length) return TVX_FALSE;
    const tvx_tcd_tile_t *l_tile = p_tcd->tcd_image->tiles;
    for (TVX_UINT32 compno = 0; compno < l_tile->numcomps; ++compno) {
        const tvx_tcd_tilecomp_t *l_tilec = &l_tile->comps[compno];
        const tvx_image_comp_t *l_img = &p_tcd->image->comps[compno];
        const tvx_tcd_resolution_t *l_res = &l_tilec->resolutions[l_img->resno_decoded];
        TVX_UINT32 l_w, l_h;
        decoded_region(l_res, TVX_TRUE, &l_w, &l_h);
        const TVX_INT32 *l_src;
        size_t l_stride;
        if (p_tcd->whole_tile_decoding) {
            // The window's part of the rebuilt resolution: a window may start
            // or end within a sample of the reduced resolution's edge.
            const tvx_tcd_resolution_t *l_rmax = &l_tilec->resolutions[l_tilec->minimum_num_resolutions - 1];
            l_stride = static_cast<TVX_UINT32>(l_rmax->x1 - l_rmax->x0);
            l_src = l_tilec->data
                        ? l_tilec->data +
                              static_cast<size_t>(l_res->win_y0 - static_cast<TVX_UINT32>(l_res->y0)) * l_stride +
                              (l_res->win_x0 - static_cast<TVX_UINT32>(l_res->x0))
                        : nullptr;
        } else {
            l_src = l_tilec->data_win;
            l_stride = l_w;
        }
        // A component left out by the component selection has no samples of
        // this tile (its buffer may hold an earlier tile's).
        if (!is_used(p_tcd, compno) || l_w == 0 || l_h == 0 || !l_src) continue;
        switch (sample_bytes(l_img->prec)) {
            case 1: p_dest = copy_rows<TVX_BYTE>(p_dest, l_src, l_w, l_h, l_stride); break;
            case 2: p_dest = copy_rows<TVX_UINT16>(p_dest, l_src, l_w, l_h, l_stride); break;
            default: p_dest = copy_rows<TVX_INT32>(p_dest, l_src, l_w, l_h, l_stride); break;
        }
    }
    return TVX_TRUE;
}
