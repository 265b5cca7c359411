/*
 * Decodes one tile at a time into 32-bit component samples and packs them into a flat byte buffer.
 * tvx_tcd_init_tile lays out components, resolutions, bands and precincts from the geometry;
 * tvx_tcd_decode_tile then runs tier-2, tier-1 with the inverse wavelet, the colour transform and
 * the DC level shift; tvx_tcd_update_tile_data copies the result out, so the calls must come in
 * that order. A single tile record is reused from tile to tile and its arrays are kept, which is
 * why sizes are byte capacities and not counts for the current tile. The window and
 * whole_tile_decoding, stored at the start of a decode, choose between tilec->data and
 * tilec->data_win in the later stages. Tree growth and sample buffers are held in the memory
 * budget of cp before they are allocated.
 */
#include "tcd.h"

#include <algorithm>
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
    // Both sizes are in bytes. A need within the present capacity costs nothing, because the kept
    // array was counted when it grew; the early return also keeps the subtraction below from
    // wrapping.
    if (p_needed <= p_capacity) return TVX_TRUE;
    // The budget is given the new total of the tree, not the increase. An array of 4096 bytes that
    // must hold 6144 raises the total by 2048, whatever the other arrays of the tree hold.
    return tvx_budget_hold(&p_tcd->cp->m_budget, &p_tcd->m_tree_held, p_tcd->m_tree_held + (p_needed - p_capacity),
                           "the tile tree", p_manager);
}

// Restarts a reused code-block: keeps its segment and chunk arrays. A new
// one gets its segments from tier-2 when a packet first includes it, so that
// the code-blocks a codestream never reaches cost only their record.
TVX_BOOL code_block_dec_allocate(tvx_tcd_cblk_dec_t *p_code_block) {
    // These four fields must be read before the memset, which would otherwise lose the two arrays
    // and their capacities. A zeroed record passes through unharmed: its pointers are null and the
    // loop over its segments runs zero times.
    tvx_tcd_seg_t *segs = p_code_block->segs;
    TVX_UINT32 current_max_segs = p_code_block->m_current_max_segs;
    tvx_tcd_seg_data_chunk_t *chunks = p_code_block->chunks;
    TVX_UINT32 numchunksalloc = p_code_block->numchunksalloc;
    // Decoded samples belong to the earlier tile and are not carried over, so they are released
    // before the memset wipes the pointer to them.
    tvx_aligned_free(p_code_block->decoded_data);
    memset(p_code_block, 0, sizeof(tvx_tcd_cblk_dec_t));
    p_code_block->segs = segs;
    p_code_block->m_current_max_segs = current_max_segs;
    // Every kept segment is zeroed up to the capacity, not up to the number the last tile used, so
    // that no pass count or length of an earlier tile shows up when tier-2 starts a segment again.
    // The chunk entries keep their old contents.
    for (TVX_UINT32 i = 0; i < current_max_segs; ++i) tvx_tcd_reinit_segment(&segs[i]);
    p_code_block->chunks = chunks;
    p_code_block->numchunksalloc = numchunksalloc;
    return TVX_TRUE;
}

// Walks the tree from the tile down and releases the leaves first, since each level's array holds
// the pointers to the next. The null checks let it take a tree whose set-up stopped half way. It
// ends with tiles set to null, so a second call returns at once.
void free_tile(tvx_tcd_t *p_tcd) {
    if (!p_tcd || !p_tcd->tcd_image) return;
    tvx_tcd_tile_t *tile = p_tcd->tcd_image->tiles;
    if (!tile) return;
    if (tile->comps) {
        for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno) {
            tvx_tcd_tilecomp_t *tilec = &tile->comps[compno];
            if (tilec->resolutions) {
                // The count comes from the byte capacity and not from numresolutions, which
                // describes the latest tile alone. After a tile with 6 resolutions and then one
                // with 3, the array still has 6 records, and the last 3 may own precincts that
                // would leak if the walk stopped at numresolutions.
                const TVX_UINT32 nb_res =
                    tilec->resolutions_size / static_cast<TVX_UINT32>(sizeof(tvx_tcd_resolution_t));
                for (TVX_UINT32 resno = 0; resno < nb_res; ++resno) {
                    tvx_tcd_resolution_t *res = &tilec->resolutions[resno];
                    // Three bands are visited at resolution 0 too, where the set-up fills one; a
                    // band that never got precincts has a null array and is skipped.
                    for (TVX_UINT32 bandno = 0; bandno < 3; ++bandno) {
                        tvx_tcd_band_t *band = &res->bands[bandno];
                        if (!band->precincts) continue;
                        const TVX_UINT32 nb_prc =
                            band->precincts_data_size / static_cast<TVX_UINT32>(sizeof(tvx_tcd_precinct_t));
                        for (TVX_UINT32 precno = 0; precno < nb_prc; ++precno) {
                            tvx_tcd_precinct_t *prc = &band->precincts[precno];
                            tvx_tgt_destroy(prc->incltree);
                            prc->incltree = nullptr;
                            tvx_tgt_destroy(prc->imsbtree);
                            prc->imsbtree = nullptr;
                            if (p_tcd->m_is_decoder) {
                                tvx_tcd_code_block_dec_deallocate(prc);
                            } else {
                                tvx_free_clear(prc->cblks.blocks);
                                prc->block_size = 0;
                            }
                        }
                        tvx_free_clear(band->precincts);
                        band->precincts_data_size = 0;
                    }
                }
                tvx_free_clear(tilec->resolutions);
                tilec->resolutions_size = 0;
            }
            // Samples are released here just when the component owns them. A buffer whose
            // ownership was given away has ownsData cleared and is left to its new holder.
            if (tilec->ownsData && tilec->data) {
                tvx_image_data_free(tilec->data);
                tilec->data = nullptr;
                tilec->ownsData = 0;
                tilec->data_size = 0;
                tilec->data_size_needed = 0;
            }
            tvx_image_data_free(tilec->data_win);
            tilec->data_win = nullptr;
        }
        tvx_free_clear(tile->comps);
    }
    tvx_free(tile);
    p_tcd->tcd_image->tiles = nullptr;
}

}  // namespace

// Returns a zeroed object or null, with nothing left allocated on failure. The sample kernels are
// chosen once from the processor's features and stay fixed for the object's life. The object has
// no tile yet: tvx_tcd_init must follow before a tile is set up.
tvx_tcd_t *tvx_tcd_create(TVX_BOOL p_is_decoder) {
    tvx_tcd_t *tcd = static_cast<tvx_tcd_t *>(tvx_calloc(1, sizeof(tvx_tcd_t)));
    if (!tcd) return nullptr;
    tcd->m_is_decoder = p_is_decoder ? 1 : 0;
    tcd->cpu_flags = tvx_cpu_flags();
    tvx_tcd_dsp_init(&tcd->dsp, tcd->cpu_flags);
    tvx_mct_dsp_init(&tcd->mct_dsp, tcd->cpu_flags);
    tcd->tcd_image = static_cast<tvx_tcd_image_t *>(tvx_calloc(1, sizeof(tvx_tcd_image_t)));
    if (!tcd->tcd_image) {
        tvx_free(tcd);
        return nullptr;
    }
    return tcd;
}

// Makes the one tile record and its components, which later tiles reuse. The image, cp and the
// thread pool are borrowed and must outlive the decoder. On failure the parts already made stay
// attached, and tvx_tcd_destroy releases them. Call it once per object, since it stores a new tile
// pointer without looking at the old one.
TVX_BOOL tvx_tcd_init(tvx_tcd_t *p_tcd, tvx_image_t *p_image, tvx_cp_t *p_cp, tvx_thread_pool_t *p_tp) {
    p_tcd->image = p_image;
    p_tcd->cp = p_cp;
    p_tcd->tcd_image->tiles = static_cast<tvx_tcd_tile_t *>(tvx_calloc(1, sizeof(tvx_tcd_tile_t)));
    if (!p_tcd->tcd_image->tiles) return TVX_FALSE;
    p_tcd->tcd_image->tiles->comps =
        static_cast<tvx_tcd_tilecomp_t *>(tvx_calloc(p_image->numcomps, sizeof(tvx_tcd_tilecomp_t)));
    if (!p_tcd->tcd_image->tiles->comps) return TVX_FALSE;
    // Set only after the component array exists, so that a loop over numcomps cannot run on a null
    // array when the allocation failed.
    p_tcd->tcd_image->tiles->numcomps = p_image->numcomps;
    p_tcd->tp_pos = p_cp->m_is_decoder ? 0 : p_cp->m_specific_param.m_enc.m_tp_pos;
    p_tcd->thread_pool = p_tp;
    return TVX_TRUE;
}

// Accepts null. free_tile has to run first because it reaches the tile through tcd_image, which
// the next line releases. inline_pool is made by this object and destroyed here; thread_pool
// belongs to the caller and is not touched.
void tvx_tcd_destroy(tvx_tcd_t *tcd) {
    if (!tcd) return;
    free_tile(tcd);
    tvx_free_clear(tcd->tcd_image);
    tvx_free(tcd->used_component_storage);
    tvx_pi_storage_release(&tcd->pi_storage);
    tvx_t2_destroy(tcd->t2);
    tvx_mutex_destroy(tcd->t1_mutex);
    tvx_free(tcd->t1_groups);
    tvx_free(tcd->t1_order);
    tvx_dwt_scratch_destroy(tcd->dwt_scratch);
    tvx_thread_pool_destroy(tcd->inline_pool);
    tvx_free(tcd);
}

void tvx_tcd_reinit_segment(tvx_tcd_seg_t *seg) { memset(seg, 0, sizeof(tvx_tcd_seg_t)); }

// Frees what each code-block record owns and then the record array. The count is taken from
// block_size, so records beyond cw * ch, left from a tile with larger precincts, are covered as
// well. A precinct without records returns at once, which also makes a repeated call harmless.
void tvx_tcd_code_block_dec_deallocate(tvx_tcd_precinct_t *p_precinct) {
    tvx_tcd_cblk_dec_t *cblk = p_precinct->cblks.dec;
    if (!cblk) return;
    const TVX_UINT32 nb = p_precinct->block_size / static_cast<TVX_UINT32>(sizeof(tvx_tcd_cblk_dec_t));
    for (TVX_UINT32 i = 0; i < nb; ++i, ++cblk) {
        tvx_free_clear(cblk->segs);
        tvx_free_clear(cblk->chunks);
        tvx_aligned_free(cblk->decoded_data);
        cblk->decoded_data = nullptr;
    }
    tvx_free_clear(p_precinct->cblks.blocks);
    p_precinct->block_size = 0;
}

// Gives the component a buffer of at least data_size_needed bytes. A buffer that is large enough
// is reused and keeps its larger data_size: 4000 bytes serve a need of 3000, while a need of 5000
// replaces them. A buffer that is too small is freed if owned; one that is not owned is merely let
// go of, since someone else still holds it.
TVX_BOOL tvx_alloc_tile_component_data(tvx_tcd_tilecomp_t *tilec) {
    if (!tilec->data || (tilec->data_size_needed > tilec->data_size && !tilec->ownsData)) {
        tilec->data = static_cast<TVX_INT32 *>(tvx_image_data_alloc(tilec->data_size_needed));
        // A component without samples asks for 0 bytes, and a null result is then no failure. The
        // later stages test the data pointer and skip such a component.
        if (!tilec->data && tilec->data_size_needed != 0) return TVX_FALSE;
        tilec->data_size = tilec->data_size_needed;
        tilec->ownsData = TVX_TRUE;
    } else if (tilec->data_size_needed > tilec->data_size) {
        // Old samples are not kept.
        tvx_image_data_free(tilec->data);
        tilec->data = static_cast<TVX_INT32 *>(tvx_image_data_alloc(tilec->data_size_needed));
        // The old buffer is already gone here, so the sizes and the ownership flag are cleared
        // together with the pointer. Otherwise the next tile would take the freed capacity as
        // still present.
        if (!tilec->data) {
            tilec->data_size = 0;
            tilec->data_size_needed = 0;
            tilec->ownsData = TVX_FALSE;
            return TVX_FALSE;
        }
        tilec->data_size = tilec->data_size_needed;
        tilec->ownsData = TVX_TRUE;
    }
    return TVX_TRUE;
}

// The record size passed on serves just the check that a precinct's code-block records fit 32
// bits; the records themselves are made later by tvx_tcd_make_precinct_cblks.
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
    TVX_UINT64 bytes = 0;
    for (TVX_UINT32 compno = 0; compno < p_tile->numcomps; ++compno) {
        const tvx_tccp_t *tccp = &p_tcp->tccps[compno];
        const tvx_image_comp_t *comp = &p_tcd->image->comps[compno];
        // Component bounds are the tile's bounds divided by the subsampling and rounded up, the
        // same rule as in tvx_tcd_init_tile, so that the estimate and the tree describe the same
        // area. They are held in 64 bits for the arithmetic that follows.
        const TVX_INT64 cx0 = tvx_int_ceildiv(p_tile->x0, static_cast<TVX_INT32>(comp->dx));
        const TVX_INT64 cy0 = tvx_int_ceildiv(p_tile->y0, static_cast<TVX_INT32>(comp->dy));
        const TVX_INT64 cx1 = tvx_int_ceildiv(p_tile->x1, static_cast<TVX_INT32>(comp->dx));
        const TVX_INT64 cy1 = tvx_int_ceildiv(p_tile->y1, static_cast<TVX_INT32>(comp->dy));
        const TVX_UINT32 numres = tvx_uint_min(tccp->numresolutions, TVX_J2K_MAXRLVLS);
        bytes += static_cast<TVX_UINT64>(numres) * sizeof(tvx_tcd_resolution_t);
        for (TVX_UINT32 resno = 0; resno < numres; ++resno) {
            const TVX_UINT32 level = numres - 1 - resno;
            const TVX_INT64 w = (tvx_int64_ceildivpow2(cx1, static_cast<TVX_INT32>(level)) -
                                 tvx_int64_ceildivpow2(cx0, static_cast<TVX_INT32>(level)));
            const TVX_INT64 h = (tvx_int64_ceildivpow2(cy1, static_cast<TVX_INT32>(level)) -
                                 tvx_int64_ceildivpow2(cy0, static_cast<TVX_INT32>(level)));
            if (w <= 0 || h <= 0) continue;
            // The + 2 allows for a partly covered cell at both ends of the span. A width of 300
            // with prcw = 7 gives 300 >> 7 = 2, plus 2 = 4; starting at 127 it indeed touches the
            // cells 0 to 3, although 300 samples fill fewer than three cells. Above resolution 0
            // the count is tripled, because each of the three bands has its own precinct array.
            const TVX_UINT64 prcs = (static_cast<TVX_UINT64>(w >> tccp->prcw[resno]) + 2) *
                                    (static_cast<TVX_UINT64>(h >> tccp->prch[resno]) + 2) * (resno == 0 ? 1 : 3);
            bytes += prcs * sizeof(tvx_tcd_precinct_t);
        }
    }
    return bytes;
}

// A window that does not cover the tile wants only part of it; the tree of a
// tile far larger than that is refused rather than built (it would take the
// memory of the whole tile for a few bytes of codestream).
TVX_BOOL tile_tree_fits_window(const tvx_tcd_t *p_tcd, const tvx_tcd_tile_t *p_tile, const tvx_tcp_t *p_tcp,
                               tvx_event_mgr_t *p_manager) {
    // Reads the window stored in p_tcd at the moment the tile is set up, which comes before
    // tvx_tcd_decode_tile stores its arguments there. A window that is to limit the tree must
    // therefore be in these fields already.
    if (p_tcd->win_x1 == 0 || p_tcd->win_y1 == 0) return TVX_TRUE;  // no window given
    const bool covers =
        p_tcd->win_x0 <= static_cast<TVX_UINT32>(p_tile->x0) && p_tcd->win_y0 <= static_cast<TVX_UINT32>(p_tile->y0) &&
        p_tcd->win_x1 >= static_cast<TVX_UINT32>(p_tile->x1) && p_tcd->win_y1 >= static_cast<TVX_UINT32>(p_tile->y1);
    if (covers) return TVX_TRUE;
    const TVX_UINT64 bytes = tile_tree_bytes(p_tcd, p_tile, p_tcp);
    if (bytes <= TVX_TCD_WINDOW_TREE_LIMIT) return TVX_TRUE;
    tvx_event_msg(p_manager, TVX_MSG_ERROR,
                  "Decoding a window of this tile needs about %llu bytes of precinct records, more than the %llu "
                  "allowed when only part of a tile is wanted\n",
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(TVX_TCD_WINDOW_TREE_LIMIT));
    return TVX_FALSE;
}

}  // namespace

// Builds the tree of one tile down to its precincts, growing the arrays of the previous tile where
// they are too small and overwriting the records in use. A false return leaves a partly updated
// tree, which must not be decoded but can be set up again or destroyed. p_tile_no indexes cp->tcps
// directly and must lie within the tile grid.
TVX_BOOL tvx_tcd_init_tile(tvx_tcd_t *p_tcd, TVX_UINT32 p_tile_no, TVX_BOOL isEncoder, TVX_SIZE_T sizeof_block,
                           tvx_event_mgr_t *manager) {
    if (isEncoder) return TVX_FALSE;  // no encoder is built
    tvx_cp_t *cp = p_tcd->cp;
    tvx_tcp_t *tcp = &cp->tcps[p_tile_no];
    tvx_tccp_t *tccp = tcp->tccps;
    tvx_tcd_tile_t *tile = p_tcd->tcd_image->tiles;
    tvx_image_t *image = p_tcd->image;
    tvx_image_comp_t *image_comp = image->comps;
    tvx_tcd_tilecomp_t *tilec = tile->comps;
    const TVX_UINT32 reduce = cp->m_specific_param.m_dec.m_reduce;

    // Tiles are numbered row by row: with tw = 4, tile 9 lies in column 1 of row 2.
    const TVX_UINT32 p = p_tile_no % cp->tw;
    const TVX_UINT32 q = p_tile_no / cp->tw;

    // Unsigned arithmetic: a tile of the grid starts below the image's end.
    TVX_UINT32 tx0 = cp->tx0 + p * cp->tdx;
    // The tile is its grid cell cut to the image area, so the tiles at the border can be smaller
    // than tdx by tdy. A grid that starts at 0 with tdx = 256 and an image ending at 300 gives the
    // second tile the range 256 to 300.
    tile->x0 = static_cast<TVX_INT32>(tvx_uint_max(tx0, image->x0));
    tile->x1 = static_cast<TVX_INT32>(tvx_uint_min(tvx_uint_adds(tx0, cp->tdx), image->x1));
    // The tree works with signed coordinates. A start of 2^31 or more has turned negative by the
    // cast and is caught by the first test; an end that turned negative, or a tile cut down to
    // nothing, is caught by the second.
    TVX_FAIL_IF(tile->x0 < 0 || tile->x1 <= tile->x0, manager, TVX_MSG_ERROR, "Tile X coordinates are not supported\n");
    TVX_UINT32 ty0 = cp->ty0 + q * cp->tdy;
    tile->y0 = static_cast<TVX_INT32>(tvx_uint_max(ty0, image->y0));
    tile->y1 = static_cast<TVX_INT32>(tvx_uint_min(tvx_uint_adds(ty0, cp->tdy), image->y1));
    TVX_FAIL_IF(tile->y0 < 0 || tile->y1 <= tile->y0, manager, TVX_MSG_ERROR, "Tile Y coordinates are not supported\n");
    TVX_FAIL_IF(tccp->numresolutions == 0, manager, TVX_MSG_ERROR, "tiles require at least one resolution\n");
    if (!tile_tree_fits_window(p_tcd, tile, tcp, manager)) return TVX_FALSE;
    // A tree the budget cannot hold is refused before it is built.
    const TVX_UINT64 tree_bytes = tile_tree_bytes(p_tcd, tile, tcp);
    // Memory kept from earlier tiles is already in m_tree_held, so just the excess is asked for: a
    // tree of 5 MB with 3 MB held needs room for 2 MB. The first comparison also keeps the
    // unsigned difference from wrapping. Nothing is held here; hold_tree_growth does that array by
    // array.
    if (tree_bytes > p_tcd->m_tree_held &&
        !tvx_budget_fits(&cp->m_budget, tree_bytes - p_tcd->m_tree_held, "the tile tree", manager))
        return TVX_FALSE;

    for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno, ++tccp, ++tilec, ++image_comp) {
        // Cleared for each tile, because the wavelet, the DC level shift and the copy-out all take
        // the resolution to work on from this index.
        image_comp->resno_decoded = 0;
        tilec->x0 = tvx_int_ceildiv(tile->x0, static_cast<TVX_INT32>(image_comp->dx));
        tilec->y0 = tvx_int_ceildiv(tile->y0, static_cast<TVX_INT32>(image_comp->dy));
        tilec->x1 = tvx_int_ceildiv(tile->x1, static_cast<TVX_INT32>(image_comp->dx));
        tilec->y1 = tvx_int_ceildiv(tile->y1, static_cast<TVX_INT32>(image_comp->dy));
        tilec->compno = compno;
        // The tree gets every resolution of the codestream, including those the reduction drops,
        // while minimum_num_resolutions is the number to be rebuilt. With 6 resolutions a
        // reduction of 2 leaves 4, and a reduction of 6 or more leaves 1.
        tilec->numresolutions = tccp->numresolutions;
        // At least one level is always rebuilt: the reduction may have been
        // raised after the coding style was checked against it.
        tilec->minimum_num_resolutions = tccp->numresolutions <= reduce ? 1 : tccp->numresolutions - reduce;

        // A window buffer of the previous tile is dropped at set-up, so a component that gets none
        // this time cannot hand out old samples.
        tvx_image_data_free(tilec->data_win);
        tilec->data_win = nullptr;
        tilec->win_x0 = tilec->win_y0 = tilec->win_x1 = tilec->win_y1 = 0;

        const size_t res_size = static_cast<size_t>(tilec->numresolutions) * sizeof(tvx_tcd_resolution_t);
        // The budget comes before the allocation, so a refusal leaves the array and its recorded
        // size as they were.
        if (!hold_tree_growth(p_tcd, tilec->resolutions_size, res_size, manager)) return TVX_FALSE;
        // A first allocation that fails is not reported here.
        const TVX_BOOL first = tilec->resolutions == nullptr;
        if (!tvx_grow_array(&tilec->resolutions, &tilec->resolutions_size, res_size, TVX_GROW_ZERO, 1)) {
            if (!first) tvx_event_msg(manager, TVX_MSG_ERROR, "Not enough memory for tile resolutions\n");
            return TVX_FALSE;
        }

        const tvx_stepsize_t *step_size = tccp->stepsizes;
        // Counts the halvings between a resolution and the full size, from numresolutions - 1 at
        // resno 0 down to 0 at the last. A component from 0 to 101 with 3 resolutions gets the
        // widths 26, 51 and 101, each rounded up.
        TVX_UINT32 level_no = tilec->numresolutions;
        for (TVX_UINT32 resno = 0; resno < tilec->numresolutions; ++resno) {
            tvx_tcd_resolution_t *res = &tilec->resolutions[resno];
            --level_no;
            res->x0 = tvx_int_ceildivpow2(tilec->x0, static_cast<TVX_INT32>(level_no));
            res->y0 = tvx_int_ceildivpow2(tilec->y0, static_cast<TVX_INT32>(level_no));
            res->x1 = tvx_int_ceildivpow2(tilec->x1, static_cast<TVX_INT32>(level_no));
            res->y1 = tvx_int_ceildivpow2(tilec->y1, static_cast<TVX_INT32>(level_no));

            // The precinct grid is anchored at coordinate 0 and not at the resolution's corner.
            // The start is rounded down and the end up to a multiple of 2^pdx: x0 = 100, x1 = 300
            // and pdx = 7 give 0 and 384, hence pw = 3, the outer two precincts being cut by the
            // band later.
            const TVX_UINT32 pdx = tccp->prcw[resno];
            const TVX_UINT32 pdy = tccp->prch[resno];
            // Resolution bounds are non-negative, so the shifts are exact.
            const TVX_INT64 prc_x_start = static_cast<TVX_INT64>(static_cast<TVX_UINT32>(res->x0) >> pdx) << pdx;
            const TVX_INT64 prc_y_start = static_cast<TVX_INT64>(static_cast<TVX_UINT32>(res->y0) >> pdy) << pdy;
            const TVX_UINT64 prc_x_end = static_cast<TVX_UINT64>(static_cast<TVX_UINT32>(
                                             tvx_int_ceildivpow2(res->x1, static_cast<TVX_INT32>(pdx))))
                                         << pdx;
            const TVX_UINT64 prc_y_end = static_cast<TVX_UINT64>(static_cast<TVX_UINT32>(
                                             tvx_int_ceildivpow2(res->y1, static_cast<TVX_INT32>(pdy))))
                                         << pdy;
            // Rounding up can carry the end out of the signed range even when x1 fits: x1 = 2^31 -
            // 1 with pdx = 15 gives 2^31. Precinct and code-block corners are stored as 32-bit
            // signed values, so such a tile is refused.
            TVX_FAIL_IF(prc_x_end > static_cast<TVX_UINT64>(INT_MAX) || prc_y_end > static_cast<TVX_UINT64>(INT_MAX),
                        manager, TVX_MSG_ERROR, "Integer overflow\n");
            // An empty resolution needs its own case, because rounding outwards would still find a
            // cell: x0 = x1 = 5 with pdx = 3 runs from 0 to 8 and would count one precinct.
            res->pw = (res->x0 == res->x1)
                          ? 0u
                          : static_cast<TVX_UINT32>((static_cast<TVX_INT64>(prc_x_end) - prc_x_start) >> pdx);
            res->ph = (res->y0 == res->y1)
                          ? 0u
                          : static_cast<TVX_UINT32>((static_cast<TVX_INT64>(prc_y_end) - prc_y_start) >> pdy);

            // Both the count and the byte size must fit 32 bits: precno counts in 32 bits, and so
            // does the capacity that hold_tree_growth compares with. The product is taken in 64
            // bits so that the test sees the true value.
            const TVX_UINT64 nb_precincts = static_cast<TVX_UINT64>(res->pw) * res->ph;
            TVX_FAIL_IF(nb_precincts > UINT32_MAX || nb_precincts * sizeof(tvx_tcd_precinct_t) > UINT32_MAX, manager,
                        TVX_MSG_ERROR, "Size of tile data exceeds system limits\n");
            const size_t nb_precinct_size = static_cast<size_t>(nb_precincts) * sizeof(tvx_tcd_precinct_t);

            TVX_INT64 gx, gy;
            TVX_UINT32 ex, ey;
            if (resno == 0) {
                gx = prc_x_start;
                gy = prc_y_start;
                ex = pdx;
                ey = pdy;
                res->numbands = 1;
            } else {
                // Bands above resolution 0 have half the resolution's sampling, so the precinct
                // origin and size are halved with them: an origin of 256 with pdx = 7 becomes 128
                // with ex = 6. The + 1 matters just for an odd origin, which needs pdx = 0, and ex
                // then stays 0.
                gx = (prc_x_start + 1) >> 1;
                gy = (prc_y_start + 1) >> 1;
                ex = pdx ? pdx - 1 : 0;
                ey = pdy ? pdy - 1 : 0;
                res->numbands = 3;
            }
            // A code-block may not cross a precinct border, so its size exponent is capped by that
            // of the precinct in the band. With cblkw = 6 and pdx = 6, code-blocks are 64 wide at
            // resolution 0 but 32 wide above it, where ex is 5.
            const TVX_UINT32 cbw = tvx_uint_min(tccp->cblkw, ex);
            const TVX_UINT32 cbh = tvx_uint_min(tccp->cblkh, ey);

            // step_size runs on through the bands of all resolutions and is not reset per
            // resolution: entry 0 is the single band of resolution 0, entries 1 to 3 belong to
            // resolution 1, and band 0 of resolution 2 is entry 4. A band skipped in this loop
            // would shift the step sizes of those after it.
            for (TVX_UINT32 bandno = 0; bandno < res->numbands; ++bandno, ++step_size) {
                tvx_tcd_band_t *band = &res->bands[bandno];
                if (resno == 0) {
                    band->bandno = 0;
                    band->x0 = res->x0;
                    band->y0 = res->y0;
                    band->x1 = res->x1;
                    band->y1 = res->y1;
                } else {
                    band->bandno = bandno + 1;
                    // Bit 0 of bandno marks the horizontal high-pass and bit 1 the vertical one,
                    // and a high-pass band starts half a period later. For a component from 0 to
                    // 101 and level_no = 0, band 1 ends at (101 - 1) / 2 = 50 and band 2 at 101 /
                    // 2 rounded up, 51; together they are the 101 columns of the resolution. The
                    // offsets can make the numerator negative, hence signed 64-bit arithmetic.
                    const TVX_INT64 x_off = static_cast<TVX_INT64>(band->bandno & 1) << level_no;
                    const TVX_INT64 y_off = static_cast<TVX_INT64>(band->bandno >> 1) << level_no;
                    const TVX_INT32 sh = static_cast<TVX_INT32>(level_no) + 1;
                    band->x0 = tvx_int64_ceildivpow2(tilec->x0 - x_off, sh);
                    band->y0 = tvx_int64_ceildivpow2(tilec->y0 - y_off, sh);
                    band->x1 = tvx_int64_ceildivpow2(tilec->x1 - x_off, sh);
                    band->y1 = tvx_int64_ceildivpow2(tilec->y1 - y_off, sh);
                }

                TVX_INT32 log2_gain = 0;
                // With qmfbid nonzero, the nominal range of a band grows by one bit per high-pass
                // direction: 0 for band 0, 1 for bands 1 and 2, and 2 for band 3. With qmfbid 0
                // the gain stays 0.
                if (tccp->qmfbid != 0) log2_gain = band->bandno == 0 ? 0 : (band->bandno == 3 ? 2 : 1);
                const TVX_INT32 rb = static_cast<TVX_INT32>(image_comp->prec) + log2_gain;
                // The step is (1 + mant / 2048) * 2^(rb - expn). An 8-bit component in band 3 with
                // gain 2 has rb = 10, so expn = 10 and mant = 0 give 1.0, while mant = 1024 gives
                // 1.5.
                band->stepsize =
                    static_cast<TVX_FLOAT32>(std::ldexp(1.0 + step_size->mant / 2048.0, rb - step_size->expn));
                band->numbps = step_size->expn + static_cast<TVX_INT32>(tccp->numgbits) - 1;

                // A resolution without precincts leaves the band's array as it is, possibly null
                // or holding an earlier tile's records. The loop below then runs zero times, which
                // also avoids the division by a pw of 0.
                if (nb_precinct_size > 0) {
                    if (!hold_tree_growth(p_tcd, band->precincts_data_size, nb_precinct_size, manager))
                        return TVX_FALSE;
                    TVX_FAIL_IF(!tvx_grow_array(&band->precincts, &band->precincts_data_size, nb_precinct_size,
                                                TVX_GROW_ZERO, 1),
                                manager, TVX_MSG_ERROR, "Not enough memory to handle band precints\n");
                }

                for (TVX_UINT32 precno = 0; precno < static_cast<TVX_UINT32>(nb_precincts); ++precno) {
                    tvx_tcd_precinct_t *prc = &band->precincts[precno];
                    // Precincts are numbered row by row: with pw = 3, precinct 4 is in column 1 of
                    // row 1. With gx = 128 and ex = 6 its cell starts at 192.
                    const TVX_INT64 cx = gx + (static_cast<TVX_INT64>(precno % res->pw) << ex);
                    const TVX_INT64 cy = gy + (static_cast<TVX_INT64>(precno / res->pw) << ey);
                    const TVX_INT64 cx1 = cx + (static_cast<TVX_INT64>(1) << ex);
                    const TVX_INT64 cy1 = cy + (static_cast<TVX_INT64>(1) << ey);
                    // The cell is cut to the band. A cell that lies wholly outside comes out with
                    // its end before its start; it keeps its place in the numbering but gets no
                    // code-blocks below.
                    prc->x0 = static_cast<TVX_INT32>(cx > band->x0 ? cx : band->x0);
                    prc->y0 = static_cast<TVX_INT32>(cy > band->y0 ? cy : band->y0);
                    prc->x1 = static_cast<TVX_INT32>(cx1 < band->x1 ? cx1 : band->x1);
                    prc->y1 = static_cast<TVX_INT32>(cy1 < band->y1 ? cy1 : band->y1);

                    // The code-block grid is also anchored at 0, and the precinct is widened
                    // outwards to it. A precinct from 70 to 130 with cbw = 6 gives bx0 = 64 and
                    // bx1 = 192, so cw = 2.
                    const TVX_INT64 bx0 =
                        static_cast<TVX_INT64>(tvx_int_floordivpow2(prc->x0, static_cast<TVX_INT32>(cbw))) << cbw;
                    const TVX_INT64 by0 =
                        static_cast<TVX_INT64>(tvx_int_floordivpow2(prc->y0, static_cast<TVX_INT32>(cbh))) << cbh;
                    const TVX_INT64 bx1 =
                        static_cast<TVX_INT64>(tvx_int_ceildivpow2(prc->x1, static_cast<TVX_INT32>(cbw))) << cbw;
                    const TVX_INT64 by1 =
                        static_cast<TVX_INT64>(tvx_int_ceildivpow2(prc->y1, static_cast<TVX_INT32>(cbh))) << cbh;
                    // A precinct outside its band has no code-blocks.
                    prc->cw = bx1 > bx0 ? static_cast<TVX_UINT32>((bx1 - bx0) >> cbw) : 0;
                    prc->ch = by1 > by0 ? static_cast<TVX_UINT32>((by1 - by0) >> cbh) : 0;

                    // This bound is what lets tvx_tcd_make_precinct_cblks multiply cw by ch in 32
                    // bits later.
                    const TVX_UINT64 nb_cblks = static_cast<TVX_UINT64>(prc->cw) * prc->ch;
                    TVX_FAIL_IF(nb_cblks * sizeof_block > UINT32_MAX, manager, TVX_MSG_ERROR,
                                "Size of code block data exceeds system limits\n");
                    // The records and tag trees are made by tier-2 at the
                    // precinct's first packet.
                    prc->cblk_x0 = static_cast<TVX_INT32>(bx0);
                    prc->cblk_y0 = static_cast<TVX_INT32>(by0);
                    prc->cblk_w_exp = cbw;
                    prc->cblk_h_exp = cbh;
                    // Clearing the flag is what renews a reused precinct. If it stayed set,
                    // tvx_tcd_make_precinct_cblks would return at once and tier-2 would work on
                    // records with the coordinates and pass counts of an earlier tile.
                    prc->cblks_made = TVX_FALSE;
                }
            }
        }
    }
    return TVX_TRUE;
}

// Makes the code-block records of a precinct from the grid stored at set-up; later calls for the
// same tile return at once. A null p_budget turns the counting off, otherwise p_held must point at
// the running total. On failure cblks_made stays false, so the records do not count as ready.
TVX_BOOL tvx_tcd_make_precinct_cblks(tvx_tcd_precinct_t *p_prc, tvx_mem_budget_t *p_budget, TVX_UINT64 *p_held,
                                     tvx_event_mgr_t *p_manager) {
    if (p_prc->cblks_made) return TVX_TRUE;
    const TVX_UINT32 nb = p_prc->cw * p_prc->ch;  // within 32 bits: checked when the tile was set up
    const size_t size = static_cast<size_t>(nb) * sizeof(tvx_tcd_cblk_dec_t);
    if (size > p_prc->block_size) {
        if (p_budget &&
            !tvx_budget_hold(p_budget, p_held, *p_held + (size - p_prc->block_size), "the tile tree", p_manager))
            return TVX_FALSE;
        TVX_FAIL_IF(!tvx_grow_array(&p_prc->cblks.blocks, &p_prc->block_size, size, TVX_GROW_ZERO, 1), p_manager,
                    TVX_MSG_ERROR, "Not enough memory for current precinct codeblock element\n");
    }
    const TVX_UINT32 cbw = p_prc->cblk_w_exp, cbh = p_prc->cblk_h_exp;
    for (TVX_UINT32 cblkno = 0; cblkno < nb; ++cblkno) {
        tvx_tcd_cblk_dec_t *cblk = &p_prc->cblks.dec[cblkno];
        // Code-blocks are numbered row by row from the grid origin and then cut to the precinct.
        // With cblk_x0 = 64, cbw = 6 and a precinct from 70 to 130, the first block runs from 70
        // to 128 and the second from 128 to 130.
        const TVX_INT64 cblk_x0 = p_prc->cblk_x0 + (static_cast<TVX_INT64>(cblkno % p_prc->cw) << cbw);
        const TVX_INT64 cblk_y0 = p_prc->cblk_y0 + (static_cast<TVX_INT64>(cblkno / p_prc->cw) << cbh);
        const TVX_INT64 cblk_x1 = cblk_x0 + (static_cast<TVX_INT64>(1) << cbw);
        const TVX_INT64 cblk_y1 = cblk_y0 + (static_cast<TVX_INT64>(1) << cbh);
        // Must precede the coordinates, because it zeroes the record apart from its kept arrays.
        code_block_dec_allocate(cblk);
        cblk->x0 = static_cast<TVX_INT32>(cblk_x0 > p_prc->x0 ? cblk_x0 : p_prc->x0);
        cblk->y0 = static_cast<TVX_INT32>(cblk_y0 > p_prc->y0 ? cblk_y0 : p_prc->y0);
        cblk->x1 = static_cast<TVX_INT32>(cblk_x1 < p_prc->x1 ? cblk_x1 : p_prc->x1);
        cblk->y1 = static_cast<TVX_INT32>(cblk_y1 < p_prc->y1 ? cblk_y1 : p_prc->y1);
    }
    p_prc->cblks_made = TVX_TRUE;
    return TVX_TRUE;
}

// ================================================================ decode pipeline

namespace {

// Window of the tile-component, in component coordinates (may be empty).
struct comp_window {
    // The ends are exclusive. Besides being empty, a window that misses the component can come out
    // with its end below its start, which tvx_tcd_decode_tile rejects.
    TVX_UINT32 x0, y0, x1, y1;
};

// Brings the window from image coordinates to component coordinates by rounding both ends up, as
// is done for the tile bounds, and cuts it to the component. With dx = 2 a window from 5 to 20
// becomes 3 to 10, and a component ending at 8 leaves 3 to 8.
comp_window tilec_window(const tvx_tcd_t *p_tcd, const tvx_tcd_tilecomp_t *tilec, const tvx_image_comp_t *img_comp) {
    comp_window w;
    w.x0 = tvx_uint_max(static_cast<TVX_UINT32>(tilec->x0), tvx_uint_ceildiv(p_tcd->win_x0, img_comp->dx));
    w.y0 = tvx_uint_max(static_cast<TVX_UINT32>(tilec->y0), tvx_uint_ceildiv(p_tcd->win_y0, img_comp->dy));
    w.x1 = tvx_uint_min(static_cast<TVX_UINT32>(tilec->x1), tvx_uint_ceildiv(p_tcd->win_x1, img_comp->dx));
    w.y1 = tvx_uint_min(static_cast<TVX_UINT32>(tilec->y1), tvx_uint_ceildiv(p_tcd->win_y1, img_comp->dy));
    return w;
}

// A null used_component means that no selection was made and every component counts as used.
TVX_BOOL is_used(const tvx_tcd_t *p_tcd, TVX_UINT32 compno) {
    return !p_tcd->used_component || p_tcd->used_component[compno];
}

inline TVX_INT64 clamp64(TVX_INT64 v, TVX_INT64 lo, TVX_INT64 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---------------------------------------------------------------- sample-wise stages over the pool

// Elementwise work on items [0, n), one part per worker, each large enough to
// outweigh a job.
void run_in_slices(tvx_thread_pool_t *tp, size_t n, size_t min_slice, tvx_range_fn fn, void *ctx) {
    // n and min_slice share the unit of the caller, samples for packed planes and rows otherwise.
    // The call returns with the work done, as the callers rely on: their contexts live on the
    // stack.
    constexpr size_t max_slices = 64;
    tvx_thread_pool_run_ranges(tp, n, max_slices, min_slice, 1, fn, ctx);
}

// ---------------------------------------------------------------- DC level shift kernels

constexpr TVX_FLOAT32 k_two31 = 2147483648.0f;

// Defines the result the vector versions must match, and finishes their last few samples. The sum
// is taken in 64 bits, so a sample near the 32-bit limit is clamped and does not wrap.
void dc_shift_int_plain(TVX_INT32 *data, size_t n, const tvx_tcd_dc_shift_t *p) {
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<TVX_INT32>(clamp64(static_cast<TVX_INT64>(data[i]) + p->shift, p->out_min, p->out_max));
}

// The array is typed as integers but holds the bits of floats at this point; each is read through
// memcpy and replaced in place by its integer sample. With a shift of 128, 2.5 rounds to 2 and
// gives 130, while 3.5 rounds to 4 and gives 132.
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

// Picks a where the mask is set and b elsewhere, bit by bit. The masks must be all ones or all
// zeros per lane, as the SSE2 comparisons give them.
inline __m128i select128(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// SSE2 has no 32-bit min/max; clamp(x, lo, hi) by compare and select.
inline __m128i clamp_then_shift_sse2(__m128i x, __m128i lo, __m128i hi, __m128i shift) {
    x = select128(_mm_cmpgt_epi32(x, hi), hi, x);
    x = select128(_mm_cmplt_epi32(x, lo), lo, x);
    return _mm_add_epi32(x, shift);
}

// Clamps before adding, the reverse of the plain version, because the sum must stay in 32 bits
// here; pre_min and pre_max are the output limits moved by the shift, which makes both orders
// agree. The one to three samples left over go to the plain version.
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
        // The conversion gives the lowest 32-bit value for inputs of 2^31 and above, which would
        // clamp to the wrong end. Lanes equal to 2^31, above it and below -2^31 are therefore
        // replaced afterwards. The three masks exclude each other, so their order is free.
        r = select128(_mm_castps_si128(_mm_cmpeq_ps(v, big)), vat, r);
        r = select128(_mm_castps_si128(_mm_cmpgt_ps(v, big)), vmax, r);
        r = select128(_mm_castps_si128(_mm_cmplt_ps(v, nbig)), vmin, r);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ptr), r);
    }
    dc_shift_float_plain(data + i, n - i, p);
}

// The target attribute compiles just this function for AVX2, so it may be called only where the
// processor has it; tvx_tcd_dsp_init sees to that. Otherwise it follows the SSE2 version with 8
// samples a step.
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
        // The byte-wise blend acts on whole lanes, since a comparison sets all bytes of a lane
        // alike. As in the SSE2 version, these replacements repair the lanes the conversion cannot
        // represent.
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
    // The tier-2 object is made at the first tile and then kept, so its references are set again
    // for each tile. tree_held makes the code-block records tier-2 creates count in the same total
    // as the precincts, and the iterator storage draws on the same budget.
    if (!p_tcd->t2) {
        p_tcd->t2 = tvx_t2_create(p_tcd->image, p_tcd->cp);
        if (!p_tcd->t2) return TVX_FALSE;
    }
    p_tcd->t2->image = p_tcd->image;
    p_tcd->t2->cp = p_tcd->cp;
    p_tcd->t2->tree_held = &p_tcd->m_tree_held;
    p_tcd->pi_storage.budget = &p_tcd->cp->m_budget;
    TVX_UINT32 data_read = 0;
    return tvx_t2_decode_packets(p_tcd, p_tcd->t2, p_tcd->tcd_tileno, p_tcd->tcd_image->tiles, p_src, &data_read,
                                 p_max_length, p_cstr_index, p_manager);
}

// The window buffer of one used component after its code-blocks: the
// window of the resolution it is decoded at; none when that is empty.
TVX_BOOL alloc_window_buffer(tvx_tcd_t *p_tcd, TVX_UINT32 compno, tvx_event_mgr_t *p_manager) {
    tvx_tcd_tilecomp_t *tilec = &p_tcd->tcd_image->tiles->comps[compno];
    const tvx_tcd_resolution_t *res = &tilec->resolutions[p_tcd->image->comps[compno].resno_decoded];
    const TVX_UINT64 w = static_cast<TVX_UINT64>(res->win_x1) - res->win_x0;
    const TVX_UINT64 h = static_cast<TVX_UINT64>(res->win_y1) - res->win_y0;
    // w and h are used only past this test, since the subtractions above wrap if an end lies
    // before its start. An empty window is a success with data_win left null, which the later
    // stages take as nothing to do.
    if (res->win_x1 <= res->win_x0 || res->win_y1 <= res->win_y0) return TVX_TRUE;
    TVX_FAIL_IF(w * h > SIZE_MAX / sizeof(TVX_INT32), p_manager, TVX_MSG_ERROR,
                "Size of tile data exceeds system limits\n");
    tilec->data_win = static_cast<TVX_INT32 *>(tvx_image_data_alloc(static_cast<size_t>(w * h) * sizeof(TVX_INT32)));
    TVX_FAIL_IF(!tilec->data_win, p_manager, TVX_MSG_ERROR, "Size of tile data exceeds system limits\n");
    return TVX_TRUE;
}

TVX_BOOL dwt_decode_component(tvx_tcd_t *p_tcd, TVX_UINT32 compno) {
    tvx_tcd_tilecomp_t *tilec = &p_tcd->tcd_image->tiles->comps[compno];
    // resno_decoded is the index of the highest resolution to rebuild, so the count is one more.
    // The choice of wavelet also fixes the sample type: integers after tvx_dwt_decode, float bits
    // in the same array after tvx_dwt_decode_real.
    const TVX_UINT32 numres = p_tcd->image->comps[compno].resno_decoded + 1;
    return p_tcd->tcp->tccps[compno].qmfbid == 1 ? tvx_dwt_decode(p_tcd, tilec, numres)
                                                 : tvx_dwt_decode_real(p_tcd, tilec, numres);
}

// Tier-1 of every used component, then the inverse wavelet of each. The
// code-block jobs of all components are queued first, each component in
// its own job group; a component's wavelet starts once its own code-blocks
// are done, its jobs ahead of the code-blocks still queued, so that the
// barriers of its levels are filled with code-block work.
TVX_BOOL decode_components(tvx_tcd_t *p_tcd, tvx_event_mgr_t *p_manager) {
    tvx_tcd_tile_t *tile = p_tcd->tcd_image->tiles;
    tvx_tcp_t *tcp = p_tcd->tcp;
    tvx_thread_pool_t *tp = p_tcd->thread_pool;
    if (!p_tcd->t1_mutex) p_tcd->t1_mutex = tvx_mutex_create();
    tvx_mutex_t *mutex = p_tcd->t1_mutex;
    // Without the lock, worker jobs could enter the callbacks concurrently.
    if (!mutex && tvx_thread_pool_get_thread_count(tp) > 0) return TVX_FALSE;
    // The component count is the decoder's, fixed by the main header.
    if (!p_tcd->t1_groups) {
        p_tcd->t1_groups = static_cast<tvx_job_group_t *>(tvx_calloc(tile->numcomps, sizeof(tvx_job_group_t)));
        if (!p_tcd->t1_groups) return TVX_FALSE;
    }
    const TVX_BOOL check_pterm =
        tcp->num_layers_to_decode == tcp->numlayers && (tcp->tccps[0].cblksty & J2K_CCP_CBLKSTY_PTERM) != 0;
    if (!p_tcd->whole_tile_decoding) {
        // The window buffers are counted before any code-block is decoded.
        TVX_UINT64 buffers = 0;
        for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno) {
            tvx_tcd_tilecomp_t *tilec = &tile->comps[compno];
            tvx_image_data_free(tilec->data_win);
            tilec->data_win = nullptr;
            // Whole-tile buffers kept from earlier tiles still take memory while a window is
            // decoded, so they are part of the new total, for unused components as well. A used
            // component with a window of 100 by 50 samples adds 20000 bytes.
            if (tilec->ownsData) buffers += tilec->data_size;
            if (!is_used(p_tcd, compno)) continue;
            const tvx_tcd_resolution_t *res = &tilec->resolutions[p_tcd->image->comps[compno].resno_decoded];
            if (res->win_x1 > res->win_x0 && res->win_y1 > res->win_y0)
                buffers += static_cast<TVX_UINT64>(res->win_x1 - res->win_x0) * (res->win_y1 - res->win_y0) *
                           sizeof(TVX_INT32);
        }
        if (!tvx_budget_hold(&p_tcd->cp->m_budget, &p_tcd->m_buffers_held, buffers, "tile buffers", p_manager))
            return TVX_FALSE;
    }
    // A component whose code-blocks fit one job decodes them here.
    const bool workers = tvx_thread_pool_get_thread_count(tp) > 0;
    if (workers && !p_tcd->inline_pool) p_tcd->inline_pool = tvx_thread_pool_create(0);
    if (!p_tcd->t1_order) {
        p_tcd->t1_order = static_cast<tvx_tcd_comp_cost_t *>(tvx_malloc(tile->numcomps * sizeof(tvx_tcd_comp_cost_t)));
        if (!p_tcd->t1_order) return TVX_FALSE;
    }
    // With workers, the cheapest components are done first, so that their
    // wavelets overlap the code-blocks of the dearer ones (at 1 bpp the
    // first colour component holds most of the bytes) and only the dearest
    // one's wavelet is left at the end. Without workers, in component order.
    tvx_tcd_comp_cost_t *order = p_tcd->t1_order;
    TVX_UINT32 nused = 0;
    for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno) {
        if (!is_used(p_tcd, compno)) continue;
        order[nused].compno = compno;
        order[nused].cost = workers ? tvx_t1_cblks_cost(&tile->comps[compno]) : 0;
        ++nused;
    }
    if (workers)
        std::sort(order, order + nused, [](const tvx_tcd_comp_cost_t &a, const tvx_tcd_comp_cost_t &b) {
            // Equal costs fall back to the component number, which makes the order the same from
            // run to run.
            return a.cost != b.cost ? a.cost < b.cost : a.compno < b.compno;
        });
    // Shared with the queued jobs, which report a failed code-block by clearing it;
    // tvx_t1_decode_cblks_in itself returns nothing. It lives in this stack frame, so the function
    // may not return before the final wait, even when the loops stop early.
    std::atomic<bool> ret{true};
    // Workers run the jobs queued last first: the component to be done
    // first is queued last.
    for (TVX_UINT32 i = 0; i < nused && ret.load(); ++i) {
        // Costs of 900, 100 and 120 for components 0, 1 and 2 give the order 1, 2, 0. They are
        // queued as 0, 2, 1, so component 1, the first one waited for below, is also the first the
        // workers take.
        const TVX_UINT32 compno = order[workers ? nused - 1 - i : i].compno;
        tvx_t1_decode_cblks_in(p_tcd, &p_tcd->t1_groups[compno], &ret, &tile->comps[compno], &tcp->tccps[compno],
                               p_manager, mutex, check_pterm);
    }
    TVX_BOOL ok = TVX_TRUE;
    for (TVX_UINT32 i = 0; i < nused && ok; ++i) {
        const TVX_UINT32 compno = order[i].compno;
        tvx_thread_pool_wait_group(tp, &p_tcd->t1_groups[compno]);
        // A failed code-block fails the tile: nothing more to rebuild.
        if (!ret.load()) break;
        if (!p_tcd->whole_tile_decoding && !alloc_window_buffer(p_tcd, compno, p_manager))
            ok = TVX_FALSE;
        else if (!dwt_decode_component(p_tcd, compno))
            ok = TVX_FALSE;
    }
    // Jobs still reference the code-blocks.
    tvx_thread_pool_wait_completion(tp, 0);
    return ok && ret.load() ? TVX_TRUE : TVX_FALSE;
}

// The sides are multiplied in 64 bits: 70000 by 70000 samples would already overflow 32.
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
    // Counted in samples. stride is the distance between row starts and exceeds w when the buffer
    // is laid out for a higher resolution than the one decoded.
    size_t w, h, stride;
};

// In a whole-tile decode the buffer is laid out for the highest wanted resolution, whatever was
// reached. If that one is 101 wide and decoding stopped one level lower, w is 51 but rows still
// start 101 samples apart. A window buffer is sized for the decoded resolution itself, so its rows
// are packed.
bool plan_dc_shift(const tvx_tcd_t *p_tcd, TVX_UINT32 compno, dc_shift_plan *plan) {
    if (!is_used(p_tcd, compno)) return false;
    tvx_tcd_tilecomp_t *tilec = &p_tcd->tcd_image->tiles->comps[compno];
    const tvx_tccp_t *tccp = &p_tcd->tcp->tccps[compno];
    const tvx_image_comp_t *img = &p_tcd->image->comps[compno];
    const tvx_tcd_resolution_t *res = &tilec->resolutions[img->resno_decoded];
    if (p_tcd->whole_tile_decoding) {
        plan->data = tilec->data;
        plan->w = static_cast<TVX_UINT32>(res->x1 - res->x0);
        plan->h = static_cast<TVX_UINT32>(res->y1 - res->y0);
        const tvx_tcd_resolution_t *rmax = &tilec->resolutions[tilec->minimum_num_resolutions - 1];
        plan->stride = static_cast<TVX_UINT32>(rmax->x1 - rmax->x0);
    } else {
        plan->data = tilec->data_win;
        plan->w = res->win_x1 - res->win_x0;
        plan->h = res->win_y1 - res->win_y0;
        plan->stride = plan->w;
    }
    if (!plan->data || plan->w == 0 || plan->h == 0) return false;
    tvx_tcd_dc_shift_setup(&plan->p, img->prec, img->sgnd, tccp->m_dc_level_shift);
    // Has to agree with the wavelet used: the integer kernel for qmfbid 1, otherwise the one that
    // reads the samples as floats and rounds them.
    plan->fn = tccp->qmfbid == 1 ? p_tcd->dsp.shift_int : p_tcd->dsp.shift_float;
    return true;
}

// b and e are sample indices running across row ends, which is valid only for planes without
// padding. dc_shift_rows takes row indices and skips the padding.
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
    // Without the shift a slice is transformed in one go. With it, a slice of 5000 samples is done
    // in steps of 2048, 2048 and 904, all three planes being transformed before they are shifted,
    // since the transform needs the unshifted values of all three.
    const size_t step = c->shift ? k_mct_step : e - b;
    for (; b < e; b += step) {
        const size_t k = e - b < step ? e - b : step;
        if (c->reversible)
            c->mct->decode(c->c0 + b, c->c1 + b, c->c2 + b, k);
        else
            c->mct->decode_real(reinterpret_cast<TVX_FLOAT32 *>(c->c0 + b), reinterpret_cast<TVX_FLOAT32 *>(c->c1 + b),
                                reinterpret_cast<TVX_FLOAT32 *>(c->c2 + b), k);
        if (c->shift)
            for (const dc_shift_plan &pl : c->plan) pl.fn(pl.data + b, k, &pl.p);
    }
}

// Runs on the first three components and sets shifted[c] when their DC level shift was done along
// with it. Nothing happens when the tile has no colour transform or when components were selected,
// as the three planes need not all be there. Fewer than three components give a message and the
// decode goes on, while planes of different size fail the tile.
TVX_BOOL mct_decode(tvx_tcd_t *p_tcd, tvx_event_mgr_t *p_manager, bool shifted[3]) {
    tvx_tcd_tile_t *tile = p_tcd->tcd_image->tiles;
    tvx_tcd_tilecomp_t *comps = tile->comps;
    tvx_image_comp_t *img = p_tcd->image->comps;
    if (p_tcd->tcp->mct == 0 || p_tcd->used_component) return TVX_TRUE;

    TVX_UINT64 samples;
    if (p_tcd->whole_tile_decoding) {
        samples = res_area(&comps[0].resolutions[comps[0].minimum_num_resolutions - 1]);
    } else {
        samples = res_win_area(&comps[0].resolutions[img[0].resno_decoded]);
    }
    if (tile->numcomps < 3) {
        tvx_event_msg(p_manager, TVX_MSG_ERROR,
                      "Number of components (%d) is inconsistent with a MCT. Skip the MCT step.\n",
                      static_cast<int>(tile->numcomps));
        return TVX_TRUE;
    }
    TVX_BOOL same = TVX_TRUE;
    if (p_tcd->whole_tile_decoding) {
        const TVX_UINT32 rmax = comps[0].minimum_num_resolutions - 1;
        for (TVX_UINT32 i = 1; i < 3 && same; ++i) {
            same = comps[i].minimum_num_resolutions == comps[0].minimum_num_resolutions &&
                   img[i].resno_decoded == img[0].resno_decoded && res_area(&comps[i].resolutions[rmax]) == samples;
        }
    } else {
        for (TVX_UINT32 i = 1; i < 3 && same; ++i) {
            same = img[i].resno_decoded == img[0].resno_decoded &&
                   res_win_area(&comps[i].resolutions[img[0].resno_decoded]) == samples;
        }
    }
    TVX_FAIL_IF(!same, p_manager, TVX_MSG_ERROR, "Tiles don't all have the same dimension. Skip the MCT step.\n");
    TVX_INT32 *c0 = p_tcd->whole_tile_decoding ? comps[0].data : comps[0].data_win;
    TVX_INT32 *c1 = p_tcd->whole_tile_decoding ? comps[1].data : comps[1].data_win;
    TVX_INT32 *c2 = p_tcd->whole_tile_decoding ? comps[2].data : comps[2].data_win;
    if (samples == 0 || !c0 || !c1 || !c2) return TVX_TRUE;
    // The planes are treated as three plain runs of samples, padding included, which works because
    // equal areas were checked above. Component 0 alone decides between the integer and the real
    // transform.
    mct_ctx ctx;
    ctx.mct = &p_tcd->mct_dsp;
    ctx.c0 = c0;
    ctx.c1 = c1;
    ctx.c2 = c2;
    ctx.reversible = p_tcd->tcp->tccps[0].qmfbid == 1;
    // The shift joins in when each of the three planes is exactly the
    // transformed samples, without row padding.
    TVX_INT32 *planes[3] = {c0, c1, c2};
    // The products differ when decoding stopped below the highest wanted resolution: samples
    // counts the whole buffer, w * h just the part that was filled. The shift is then left to
    // dc_level_shift_decode, which works row by row.
    ctx.shift = true;
    for (TVX_UINT32 c = 0; c < 3 && ctx.shift; ++c)
        ctx.shift = plan_dc_shift(p_tcd, c, &ctx.plan[c]) && ctx.plan[c].data == planes[c] &&
                    ctx.plan[c].stride == ctx.plan[c].w && ctx.plan[c].w * ctx.plan[c].h == samples;
    run_in_slices(p_tcd->thread_pool, static_cast<size_t>(samples), 1u << 16, mct_slice, &ctx);
    for (TVX_UINT32 c = 0; c < 3; ++c) shifted[c] = ctx.shift;
    return TVX_TRUE;
}

// done[c]: component c was shifted with the colour transform already.
void dc_level_shift_decode(tvx_tcd_t *p_tcd, const bool done[3]) {
    tvx_tcd_tile_t *tile = p_tcd->tcd_image->tiles;
    for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno) {
        // done has three entries, so the index is tested first. Shifting a component twice would
        // move its samples off by the shift again, and would read integers as floats after the
        // real wavelet.
        if (compno < 3 && done[compno]) continue;
        dc_shift_plan plan;
        if (!plan_dc_shift(p_tcd, compno, &plan)) continue;
        // Packed planes are divided by samples, padded ones by rows. The smallest share is about
        // 65536 samples either way: for rows of 1000 samples that is 66 rows, rounded up.
        if (plan.stride == plan.w)
            run_in_slices(p_tcd->thread_pool, plan.w * plan.h, 1u << 16, dc_shift_slice, &plan);
        else
            run_in_slices(p_tcd->thread_pool, plan.h, ((1u << 16) + plan.w - 1) / plan.w, dc_shift_rows, &plan);
    }
}

}  // namespace

// Works out the limits for both clamping orders. For 8 unsigned bits and a shift of 128 the output
// range is 0 to 255 and the range before the shift -128 to 127: a sample of -200 becomes -128 and
// then 0, and 100 becomes 228. Precisions outside 1 to 32 are brought to the nearest end, which
// also keeps the bit shifts defined.
void tvx_tcd_dc_shift_setup(tvx_tcd_dc_shift_t *p, TVX_UINT32 prec, TVX_BOOL sgnd, TVX_INT32 shift) {
    TVX_INT64 least, most;
    if (prec == 0) prec = 1;
    if (prec > 32) prec = 32;
    if (sgnd) {
        least = -(static_cast<TVX_INT64>(1) << (prec - 1));
        most = (static_cast<TVX_INT64>(1) << (prec - 1)) - 1;
    } else {
        least = 0;
        most = (static_cast<TVX_INT64>(1) << prec) - 1;
    }
    // The output is a 32-bit sample.
    least = clamp64(least, INT32_MIN, INT32_MAX);
    most = clamp64(most, INT32_MIN, INT32_MAX);
    p->shift = shift;
    p->out_min = static_cast<TVX_INT32>(least);
    p->out_max = static_cast<TVX_INT32>(most);
    // clamp(s, min - shift, max - shift) + shift equals clamp(s + shift,
    // min, max) and stays within 32 bits. When min - shift lies above every
    // 32-bit value (max - shift below every one), every sample gives min
    // (max): a one-value range that the wrap-around addition carries there.
    const TVX_INT64 pre_min = least - shift, pre_max = most - shift;
    // Take least = 0 and shift = -2^31: pre_min is 2^31, which the cast turns into -2^31, and
    // adding the shift wraps around to 0, the wanted minimum. The second case mirrors this at the
    // upper limit.
    if (pre_min > INT32_MAX) {
        p->pre_min = p->pre_max = static_cast<TVX_INT32>(static_cast<TVX_UINT32>(pre_min));
    } else if (pre_max < INT32_MIN) {
        p->pre_min = p->pre_max = static_cast<TVX_INT32>(static_cast<TVX_UINT32>(pre_max));
    } else {
        p->pre_min = static_cast<TVX_INT32>(clamp64(pre_min, INT32_MIN, INT32_MAX));
        p->pre_max = static_cast<TVX_INT32>(clamp64(pre_max, INT32_MIN, INT32_MAX));
    }
    // The result for a float sample of exactly 2^31, which the vector conversion cannot represent.
    // It is mostly out_max, but not with a negative shift at full width: 32 signed bits and a
    // shift of -10 give 2147483638.
    p->at_two31 = static_cast<TVX_INT32>(clamp64((static_cast<TVX_INT64>(1) << 31) + shift, least, most));
}

void tvx_tcd_dsp_init(tvx_tcd_dsp_t *dsp, unsigned cpu_flags) {
    const int level = tvx_cpu_level(cpu_flags);
    *dsp = {dc_shift_int_plain, dc_shift_float_plain};
#ifdef TVX_TCD_X86
    // The table starts with the plain kernels and is replaced step by step, so a processor without
    // a level keeps the best set below it.
    if (level < TVX_CPU_LEVEL_SSE2) return;
    *dsp = {dc_shift_int_sse2, dc_shift_float_sse2};
    if (level < TVX_CPU_LEVEL_AVX2) return;
    *dsp = {dc_shift_int_avx2, dc_shift_float_avx2};
#else
    TVX_ARG_NOT_USED(level);
#endif
}

// Tells whether the window takes in the component closely enough to decode all of it. With two
// resolutions dropped, shift is 2 and a distance of up to 3 samples from an edge still counts as
// reaching it, while 4 >> 2 = 1 makes the answer false.
TVX_BOOL tvx_tcd_is_whole_tilecomp_decoding(tvx_tcd_t *p_tcd, TVX_UINT32 compno) {
    const tvx_tcd_tilecomp_t *tilec = &p_tcd->tcd_image->tiles->comps[compno];
    const tvx_image_comp_t *img_comp = &p_tcd->image->comps[compno];
    const comp_window w = tilec_window(p_tcd, tilec, img_comp);
    const TVX_UINT32 shift = tilec->numresolutions - tilec->minimum_num_resolutions;
    // A window reaching the tile-component's edges up to less than one
    // sample of the reduced resolution needs every sample anyway.
    if (w.x0 < static_cast<TVX_UINT32>(tilec->x0) || w.y0 < static_cast<TVX_UINT32>(tilec->y0) ||
        w.x1 > static_cast<TVX_UINT32>(tilec->x1) || w.y1 > static_cast<TVX_UINT32>(tilec->y1))
        return TVX_FALSE;
    // Shifting a 32-bit value by 32 or more is undefined in C++. Every distance would vanish at
    // such a reduction, so the answer is given directly.
    if (shift >= 32) return TVX_TRUE;
    return ((w.x0 - static_cast<TVX_UINT32>(tilec->x0)) >> shift) == 0 &&
           ((w.y0 - static_cast<TVX_UINT32>(tilec->y0)) >> shift) == 0 &&
           ((static_cast<TVX_UINT32>(tilec->x1) - w.x1) >> shift) == 0 &&
           ((static_cast<TVX_UINT32>(tilec->y1) - w.y1) >> shift) == 0;
}

TVX_BOOL tvx_tcd_is_band_empty(tvx_tcd_band_t *band) { return band->x0 == band->x1 || band->y0 == band->y1; }

// Tells whether a rectangle in band coordinates can affect the window: the window is mapped into
// the band, widened by the filter margin and tested for overlap. A false yes costs time, a false
// no would lose samples.
TVX_BOOL tvx_tcd_is_subband_area_of_interest(tvx_tcd_t *tcd, TVX_UINT32 compno, TVX_UINT32 resno, TVX_UINT32 bandno,
                                             TVX_UINT32 x0, TVX_UINT32 y0, TVX_UINT32 x1, TVX_UINT32 y1) {
    const tvx_tcd_tilecomp_t *tilec = &tcd->tcd_image->tiles->comps[compno];
    const tvx_image_comp_t *img_comp = &tcd->image->comps[compno];
    // Band samples beyond the window that can still reach it through every
    // synthesis level below: under 1 + 1/2 + 1/4 ... = 2 for the 5/3 filter
    // and under 2 + 1 + 1/2 ... = 4 for the 9/7 one, whose high-pass
    // synthesis reaches 4 samples (3 would lose samples from 3 levels on).
    const TVX_UINT32 filter_margin = tcd->tcp->tccps[compno].qmfbid == 1 ? 2u : 4u;
    const comp_window w = tilec_window(tcd, tilec, img_comp);
    // The number of halvings from the component to the band. With 3 resolutions it is 2 for
    // resolution 0, 2 for resolution 1 and 1 for resolution 2, because the bands of a resolution
    // lie one level below it.
    const TVX_UINT32 nb = resno == 0 ? tilec->numresolutions - 1 : tilec->numresolutions - resno;
    const TVX_UINT32 xb = bandno & 1;
    const TVX_UINT32 yb = bandno >> 1;

    // A window coordinate c of the tile-component, in coordinates of a band
    // nb levels down with offset b.
    auto to_band = [nb](TVX_UINT32 c, TVX_UINT32 b) -> TVX_UINT32 {
        if (nb == 0) return c;
        // Must follow the rule for band bounds in tvx_tcd_init_tile, or blocks at the window's
        // edge would be misjudged. With nb = 1 and a high-pass offset, 101 maps to (101 - 1 + 1)
        // >> 1 = 50, the same band end as there. Coordinates up to the offset map to 0, which
        // avoids an unsigned wrap.
        const TVX_UINT64 off = static_cast<TVX_UINT64>(b) << (nb - 1);
        if (c <= off) return 0;
        return static_cast<TVX_UINT32>((static_cast<TVX_UINT64>(c) - off + (static_cast<TVX_UINT64>(1) << nb) - 1) >>
                                       nb);
    };
    TVX_UINT32 tbx0 = to_band(w.x0, xb);
    TVX_UINT32 tby0 = to_band(w.y0, yb);
    TVX_UINT32 tbx1 = to_band(w.x1, xb);
    TVX_UINT32 tby1 = to_band(w.y1, yb);
    tbx0 = tbx0 < filter_margin ? 0 : tbx0 - filter_margin;
    tby0 = tby0 < filter_margin ? 0 : tby0 - filter_margin;
    tbx1 = tvx_uint_adds(tbx1, filter_margin);
    tby1 = tvx_uint_adds(tby1, filter_margin);
    // Ends are exclusive, so touching is not enough. A mapped window from 10 to 20 becomes 8 to 22
    // with a margin of 2; a block ending at 8 or starting at 22 is left out.
    return x0 < tbx1 && y0 < tby1 && x1 > tbx0 && y1 > tby0;
}

namespace {

// Below this many samples (a 16 x 16 block) a tile's decode is not shared
// out among workers.
constexpr TVX_UINT64 kSamplesWorthSharing = 256;

// Samples of the used components that the tile's decode rebuilds.
TVX_UINT64 decoded_samples(const tvx_tcd_t *p_tcd) {
    // For a window it reads resno_decoded, so the result is meaningful only after tier-2 has run.
    const tvx_tcd_tile_t *tile = p_tcd->tcd_image->tiles;
    TVX_UINT64 n = 0;
    for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno) {
        if (!is_used(p_tcd, compno)) continue;
        const tvx_tcd_tilecomp_t *tilec = &tile->comps[compno];
        if (p_tcd->whole_tile_decoding)
            n += res_area(&tilec->resolutions[tilec->minimum_num_resolutions - 1]);
        else
            n += res_win_area(&tilec->resolutions[p_tcd->image->comps[compno].resno_decoded]);
    }
    return n;
}

}  // namespace

// Decodes the tile that tvx_tcd_init_tile has just set up, which must be the same p_tile_no. It
// fixes the component selection and the windows, allocates whole-tile buffers and then runs the
// stages in order, stopping at the first that fails. The samples stay in the tile's components
// until the next set-up or decode. numcomps_to_decode 0 means all components; otherwise each index
// must be below the image's component count.
TVX_BOOL tvx_tcd_decode_tile(tvx_tcd_t *p_tcd, TVX_UINT32 win_x0, TVX_UINT32 win_y0, TVX_UINT32 win_x1,
                             TVX_UINT32 win_y1, TVX_UINT32 numcomps_to_decode, const TVX_UINT32 *comps_indices,
                             TVX_BYTE *p_src, TVX_UINT32 p_max_length, TVX_UINT32 p_tile_no,
                             tvx_codestream_index_t *p_cstr_index, tvx_event_mgr_t *p_manager) {
    tvx_tcd_tile_t *tile = p_tcd->tcd_image->tiles;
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
        // The storage is kept between tiles, so the old selection is cleared first. An index
        // listed twice just sets its flag twice.
        for (TVX_UINT32 i = 0; i < p_tcd->image->numcomps; ++i) p_tcd->used_component[i] = TVX_FALSE;
        for (TVX_UINT32 i = 0; i < numcomps_to_decode; ++i) p_tcd->used_component[comps_indices[i]] = TVX_TRUE;
    }

    // A window that leaves part of a used component out is rebuilt on its
    // own: its buffers and its transform cost what the window holds.
    for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno) {
        if (!is_used(p_tcd, compno)) continue;
        // One mode serves all components: a single used component with a partial window puts the
        // whole tile in window mode.
        if (!tvx_tcd_is_whole_tilecomp_decoding(p_tcd, compno)) {
            p_tcd->whole_tile_decoding = TVX_FALSE;
            break;
        }
    }

    // The window of every component, at each resolution: it bounds window
    // reconstruction and what is copied out of a tile.
    for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno) {
        tvx_tcd_tilecomp_t *tilec = &tile->comps[compno];
        const comp_window w = tilec_window(p_tcd, tilec, &p_tcd->image->comps[compno]);
        tilec->win_x0 = w.x0;
        tilec->win_y0 = w.y0;
        tilec->win_x1 = w.x1;
        tilec->win_y1 = w.y1;
        // Equal ends pass as an empty window. Ends in reverse mean that the window misses the
        // component: a window from 50 to 60 on a component from 0 to 40 gives 50 and 40. Unused
        // components are tested too.
        TVX_FAIL_IF(w.x1 < w.x0 || w.y1 < w.y0, p_manager, TVX_MSG_ERROR, "Invalid tilec->win_xxx values\n");
        for (TVX_UINT32 resno = 0; resno < tilec->numresolutions; ++resno) {
            tvx_tcd_resolution_t *res = &tilec->resolutions[resno];
            const TVX_UINT32 level = tilec->numresolutions - 1 - resno;
            // Rounded up at both ends like the resolution bounds, so the window stays inside its
            // resolution: 3 to 10 becomes 2 to 5 one level down.
            res->win_x0 = tvx_uint_ceildivpow2(w.x0, level);
            res->win_y0 = tvx_uint_ceildivpow2(w.y0, level);
            res->win_x1 = tvx_uint_ceildivpow2(w.x1, level);
            res->win_y1 = tvx_uint_ceildivpow2(w.y1, level);
        }
    }

    if (p_tcd->whole_tile_decoding) {
        TVX_UINT64 buffers = 0;
        for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno) {
            tvx_tcd_tilecomp_t *tilec = &tile->comps[compno];
            const TVX_UINT64 kept = tilec->ownsData ? tilec->data_size : 0;
            if (!is_used(p_tcd, compno)) {
                buffers += kept;
                continue;
            }
            // Sized for the highest wanted resolution, since tier-2 has not run yet and
            // resno_decoded is still 0.
            const tvx_tcd_resolution_t *res = &tilec->resolutions[tilec->minimum_num_resolutions - 1];
            const TVX_UINT64 samples = res_area(res);
            TVX_FAIL_IF(samples > SIZE_MAX / sizeof(TVX_INT32), p_manager, TVX_MSG_ERROR,
                        "Size of tile data exceeds system limits\n");
            tilec->data_size_needed = static_cast<size_t>(samples) * sizeof(TVX_INT32);
            // Counts what will be held after the allocation below: a kept buffer is replaced only
            // if it is too small, so 4000 kept bytes count in full when 3000 are needed.
            buffers += kept > tilec->data_size_needed ? kept : tilec->data_size_needed;
        }
        if (!tvx_budget_hold(&p_tcd->cp->m_budget, &p_tcd->m_buffers_held, buffers, "tile buffers", p_manager))
            return TVX_FALSE;
        for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno) {
            if (!is_used(p_tcd, compno)) continue;
            tvx_tcd_tilecomp_t *tilec = &tile->comps[compno];
            TVX_FAIL_IF(!tvx_alloc_tile_component_data(tilec), p_manager, TVX_MSG_ERROR,
                        "Size of tile data exceeds system limits\n");
        }
    }

    if (!t2_decode(p_tcd, p_src, p_max_length, p_cstr_index, p_manager)) return TVX_FALSE;
    // A small tile is decoded on this thread: each job would wake a worker,
    // which costs more than the job (tens of thousands of 4 x 4 tiles took
    // a hundred times longer with two workers than without).
    tvx_thread_pool_t *workers = p_tcd->thread_pool;
    // This test follows tier-2 because decoded_samples needs its result. The pool is exchanged
    // just for decode_components; if the pool without workers cannot be made, the tile goes to the
    // ordinary one.
    if (tvx_thread_pool_get_thread_count(workers) > 0 && decoded_samples(p_tcd) < kSamplesWorthSharing) {
        if (!p_tcd->inline_pool) p_tcd->inline_pool = tvx_thread_pool_create(0);
        if (p_tcd->inline_pool) p_tcd->thread_pool = p_tcd->inline_pool;
    }
    const TVX_BOOL decoded = decode_components(p_tcd, p_manager);
    // Put back before the result is looked at, as a failed small tile would otherwise leave all
    // later tiles without workers.
    p_tcd->thread_pool = workers;
    if (!decoded) return TVX_FALSE;
    bool shifted[3] = {false, false, false};
    if (!mct_decode(p_tcd, p_manager, shifted)) return TVX_FALSE;
    dc_level_shift_decode(p_tcd, shifted);
    return TVX_TRUE;
}

namespace {

// Bytes per sample of a component in the flat output.
TVX_UINT32 sample_bytes(TVX_UINT32 prec) {
    // Rounds up to whole bytes and widens 3 to 4: 8 bits take 1 byte, 12 bits take 2, and 17 bits
    // take 4.
    TVX_UINT32 size = (prec + 7) >> 3;
    return size == 3 ? 4 : size;
}

// The samples of resolution res that are copied out: the window's part of
// the tile, or with p_partial false the whole resolution.
void decoded_region(const tvx_tcd_resolution_t *res, TVX_BOOL p_partial, TVX_UINT32 *p_w, TVX_UINT32 *p_h) {
    if (p_partial) {
        *p_w = res->win_x1 - res->win_x0;
        *p_h = res->win_y1 - res->win_y0;
    } else {
        *p_w = static_cast<TVX_UINT32>(res->x1 - res->x0);
        *p_h = static_cast<TVX_UINT32>(res->y1 - res->y0);
    }
}

// A component follows the previous one's samples at any byte offset, so
// the stores are unaligned.
template <typename T>
void copy_rows(TVX_BYTE *p_dest, const TVX_INT32 *p_src, TVX_UINT32 w, size_t b, size_t e, size_t stride) {
    // Each share finds its own place from its first row, so the shares write separate ranges and
    // need no lock. With w = 10 and 2-byte samples, row 3 starts at byte 60.
    p_dest += b * w * sizeof(T);
    for (size_t j = b; j < e; ++j) {
        const TVX_INT32 *row = p_src + j * stride;
        for (TVX_UINT32 i = 0; i < w; ++i, p_dest += sizeof(T)) {
            // Keeps the low bits of the sample, so a signed -1 is stored as 0xFF in one byte and
            // 0xFFFF in two. The bytes are in the machine's own order.
            const T v = static_cast<T>(row[i]);
            memcpy(p_dest, &v, sizeof(T));
        }
    }
}

// One component's rows into the flat buffer, shared out by rows.
struct copy_out {
    TVX_BYTE *dest;
    const TVX_INT32 *src;
    TVX_UINT32 w;
    size_t stride;
    TVX_UINT32 bytes;
};

void copy_out_rows(void *v, TVX_UINT32, size_t b, size_t e) {
    const copy_out *c = static_cast<const copy_out *>(v);
    switch (c->bytes) {
        case 1:
            copy_rows<TVX_BYTE>(c->dest, c->src, c->w, b, e, c->stride);
            break;
        case 2:
            copy_rows<TVX_UINT16>(c->dest, c->src, c->w, b, e, c->stride);
            break;
        default:
            copy_rows<TVX_INT32>(c->dest, c->src, c->w, b, e, c->stride);
            break;
    }
}

}  // namespace

// Returns UINT32_MAX when the size does not fit 32 bits, so callers must test for that value. It
// counts the highest wanted resolution and the components left out by a selection too, so
// tvx_tcd_update_tile_data can write less than this but not more. The partial size depends on the
// windows that tvx_tcd_decode_tile stores.
TVX_UINT32 tvx_tcd_get_decoded_tile_size(tvx_tcd_t *p_tcd, TVX_BOOL take_into_account_partial_decoding) {
    const tvx_tcd_tile_t *tile = p_tcd->tcd_image->tiles;
    TVX_UINT64 total = 0;
    for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno) {
        const tvx_tcd_tilecomp_t *tilec = &tile->comps[compno];
        const tvx_tcd_resolution_t *res = &tilec->resolutions[tilec->minimum_num_resolutions - 1];
        TVX_UINT32 w, h;
        decoded_region(res, take_into_account_partial_decoding, &w, &h);
        if (w == 0) continue;
        const TVX_UINT64 bytes = static_cast<TVX_UINT64>(w) * h * sample_bytes(p_tcd->image->comps[compno].prec);
        total += bytes;
        if (bytes > UINT32_MAX || total > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<TVX_UINT32>(total);
}

// Writes the components one after another without padding. A component that is skipped leaves no
// gap, so the next one starts where the last written one ended, and a reader must know the
// selection to find its way.
TVX_BOOL tvx_tcd_update_tile_data(tvx_tcd_t *p_tcd, TVX_BYTE *p_dest, TVX_UINT32 p_dest_length) {
    const TVX_UINT32 size = tvx_tcd_get_decoded_tile_size(p_tcd, TVX_TRUE);
    if (size == UINT32_MAX || size > p_dest_length) return TVX_FALSE;
    const tvx_tcd_tile_t *tile = p_tcd->tcd_image->tiles;
    for (TVX_UINT32 compno = 0; compno < tile->numcomps; ++compno) {
        const tvx_tcd_tilecomp_t *tilec = &tile->comps[compno];
        const tvx_image_comp_t *img = &p_tcd->image->comps[compno];
        const tvx_tcd_resolution_t *res = &tilec->resolutions[img->resno_decoded];
        TVX_UINT32 w, h;
        decoded_region(res, TVX_TRUE, &w, &h);
        const TVX_INT32 *src;
        size_t stride;
        if (p_tcd->whole_tile_decoding) {
            // The window's part of the rebuilt resolution: a window may start
            // or end within a sample of the reduced resolution's edge.
            const tvx_tcd_resolution_t *rmax = &tilec->resolutions[tilec->minimum_num_resolutions - 1];
            // The offset into the buffer is not always zero. With two resolutions dropped, a
            // window starting 3 samples in still counts as whole, yet its start rounds up to 1 in
            // the reduced resolution, so column 0 is passed over. With a stride of 50, win_y0 = 2
            // and win_x0 = 1 in a resolution starting at 0, copying begins at sample 101.
            stride = static_cast<TVX_UINT32>(rmax->x1 - rmax->x0);
            src = tilec->data
                      ? tilec->data + static_cast<size_t>(res->win_y0 - static_cast<TVX_UINT32>(res->y0)) * stride +
                            (res->win_x0 - static_cast<TVX_UINT32>(res->x0))
                      : nullptr;
        } else {
            src = tilec->data_win;
            stride = w;
        }
        // A component left out by the component selection has no samples of
        // this tile (its buffer may hold an earlier tile's).
        if (!is_used(p_tcd, compno) || w == 0 || h == 0 || !src) continue;
        copy_out c = {p_dest, src, w, stride, sample_bytes(img->prec)};
        // The calls for the components follow each other, and each divides its rows among the
        // workers in shares of at least about 65536 samples. The output pointer moves on by the
        // bytes just written.
        run_in_slices(p_tcd->thread_pool, h, ((1u << 16) + w - 1) / w, copy_out_rows, &c);
        p_dest += static_cast<size_t>(w) * h * c.bytes;
    }
    return TVX_TRUE;
}
