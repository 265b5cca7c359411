/*
 * Reads the packets of a JPEG 2000 tile in the order the packet iterator yields them and hangs
 * their body bytes on the code-blocks for later decoding. Each packet is walked twice over the
 * same bands and code-blocks: the header walk leaves new pass counts and segment lengths in the
 * code-block records, and the body walk uses them up, either attaching bytes or only counting
 * them. The header must therefore come first, and a precinct's packets must come in layer order,
 * since tag trees, segment counts and length bits carry over from one layer to the next. The tile
 * loop at the end picks between attaching and skipping, and tracks the resolution reached by each
 * component.
 */
#include "t2.h"

#include <algorithm>
#include <initializer_list>

#include "tcd.h"
#include "tvx_intmath.h"
#include "tvx_malloc.h"

namespace {

// Zero width or zero height. Such a band adds nothing to a packet, so the header walk and both
// body walks have to pass over it alike or they would fall out of step.
inline TVX_BOOL band_is_empty(const tvx_tcd_band_t *band) { return band->x0 == band->x1 || band->y0 == band->y1; }

// The resolution of the packet, or null when the iterator names one the tile
// tree does not have (both are built from the same coding parameters).
tvx_tcd_resolution_t *packet_resolution(tvx_tcd_tile_t *p_tile, const tvx_pi_iterator_t *p_pi) {
    if (p_pi->compno >= p_tile->numcomps) return nullptr;
    tvx_tcd_tilecomp_t *tilec = &p_tile->comps[p_pi->compno];
    if (p_pi->resno >= tilec->numresolutions || !tilec->resolutions) return nullptr;
    return &tilec->resolutions[p_pi->resno];
}

// Precinct `precno` of a band, or null when it is not one of the current
// tile's precincts. Records past pw x ph may be left over from a larger tile.
tvx_tcd_precinct_t *band_precinct(tvx_tcd_band_t *band, const tvx_tcd_resolution_t *res, TVX_UINT32 precno) {
    // Widened before multiplying, as the product of two 32-bit counts may not fit in 32 bits.
    const TVX_UINT64 count = static_cast<TVX_UINT64>(res->pw) * res->ph;
    // precincts_data_size is in bytes; dividing gives the number of records the array can hold,
    // which is a separate limit from the tile's own count.
    const TVX_UINT32 capacity = band->precincts_data_size / static_cast<TVX_UINT32>(sizeof(tvx_tcd_precinct_t));
    if (!band->precincts || precno >= count || precno >= capacity) return nullptr;
    return &band->precincts[precno];
}

inline TVX_UINT32 precinct_cblk_count(const tvx_tcd_precinct_t *prc) { return prc->cw * prc->ch; }

// The code-block array must hold this tile's cw x ch records and both tag
// trees must exist; a failed tag-tree allocation leaves them null.
TVX_BOOL precinct_is_usable(const tvx_tcd_precinct_t *prc) {
    const TVX_UINT64 nb = static_cast<TVX_UINT64>(prc->cw) * prc->ch;
    // With no code-blocks there is nothing to index, so neither records nor trees are needed.
    if (nb == 0) return TVX_TRUE;
    if (!prc->cblks_made) return TVX_FALSE;
    if (!prc->cblks.dec || nb * sizeof(tvx_tcd_cblk_dec_t) > prc->block_size) return TVX_FALSE;
    const tvx_tgt_tree_t *incl = prc->incltree;
    const tvx_tgt_tree_t *imsb = prc->imsbtree;
    // Leaves are addressed by the code-block number, which counts along rows of cw. A tree of
    // another shape would take the same number for a different leaf, so existence alone is not
    // enough.
    return incl && imsb && incl->numleafsh == prc->cw && incl->numleafsv == prc->ch && imsb->numleafsh == prc->cw &&
           imsb->numleafsv == prc->ch;
}

// Gives a precinct its code-block records and its two tag trees of cw x ch
// leaves, made or reshaped at its first packet with content: the tile tree
// leaves them to tier-2, so that precincts the codestream never fills cost
// neither. The trees of a reused precinct may have another tile's shape.
// False when memory or the budget runs out (the routines report it).
TVX_BOOL make_precinct(tvx_t2_t *p_t2, tvx_tcd_precinct_t *prc, tvx_event_mgr_t *p_manager) {
    // Taken before the call below, so that it tells the precinct's state on entry.
    const TVX_BOOL fresh = !prc->cblks_made;
    if (!tvx_tcd_make_precinct_cblks(prc, p_t2->tree_held ? &p_t2->cp->m_budget : nullptr, p_t2->tree_held, p_manager))
        return TVX_FALSE;
    if (static_cast<TVX_UINT64>(prc->cw) * prc->ch == 0) return TVX_TRUE;
    for (tvx_tgt_tree_t **tree : {&prc->incltree, &prc->imsbtree}) {
        // Three cases: no tree yet, a tree of another shape, or a tree that fits and is kept with
        // its state. The result is stored back into the precinct, so a failure shows up there as
        // null.
        if (!*tree)
            *tree = tvx_tgt_create(prc->cw, prc->ch, p_manager);
        else if ((*tree)->numleafsh != prc->cw || (*tree)->numleafsv != prc->ch)
            *tree = tvx_tgt_init(*tree, prc->cw, prc->ch, p_manager);
        if (!*tree) return TVX_FALSE;
        // The header routine resets trees at layer 0, but passes over precincts not yet made. One
        // whose first content comes at layer 3 missed that reset and gets it here; a precinct
        // already made must keep what earlier layers decoded.
        if (fresh) tvx_tgt_reset(*tree);
    }
    return TVX_TRUE;
}

// The segment a code-block's new passes start in, as both the header and
// the body walk choose it.
TVX_UINT32 first_new_segment(tvx_tcd_cblk_dec_t *cblk) {
    // Commits the choice by raising numsegs, which is also how a block becomes "already included"
    // for later headers. With numsegs 2 and segs[1] full at 1 of 1 passes, it returns 2 and leaves
    // numsegs at 3. The index is not checked against the segment array here; callers do that.
    if (cblk->numsegs == 0) {
        cblk->numsegs = 1;
        return 0;
    }
    TVX_UINT32 segno = cblk->numsegs - 1;
    if (cblk->segs[segno].numpasses == cblk->segs[segno].maxpasses) {
        ++segno;
        ++cblk->numsegs;
    }
    return segno;
}

// Grows the chunk array to 2n + 1 entries when full.
TVX_BOOL reserve_chunk(tvx_tcd_cblk_dec_t *cblk) {
    if (cblk->numchunks < cblk->numchunksalloc) return TVX_TRUE;
    // Capacity runs 0, 1, 3, 7, 15. The + 1 gets an empty array started, and the 64-bit product
    // keeps the doubling from wrapping.
    return tvx_grow_array(&cblk->chunks, &cblk->numchunksalloc, static_cast<TVX_UINT64>(cblk->numchunksalloc) * 2 + 1);
}

// Message arguments printed with %d.
inline int as_int(TVX_UINT32 v) { return static_cast<int>(v); }
inline int clamp_int(TVX_UINT64 v) { return v > static_cast<TVX_UINT64>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

}  // namespace

// The image and coding parameters are borrowed, not copied. Zeroed memory matters:
// first_pass_failed starts null with capacity 0, so the tile loop allocates it on first use, and
// tree_held starts null, which means no budget until it is set.
tvx_t2_t *tvx_t2_create(tvx_image_t *p_image, tvx_cp_t *p_cp) {
    auto *t2 = static_cast<tvx_t2_t *>(tvx_calloc(1, sizeof(tvx_t2_t)));
    if (!t2) return nullptr;
    t2->image = p_image;
    t2->cp = p_cp;
    return t2;
}

// Accepts null. Frees only the scratch flags and the handle itself; the image and coding
// parameters stay with their owner.
void tvx_t2_destroy(tvx_t2_t *t2) {
    if (!t2) return;
    tvx_free(t2->first_pass_failed);
    tvx_free(t2);
}

// Counts one bits up to the first zero bit, which is consumed too: 1110 gives 3, a lone 0 gives 0.
// The count sticks at UINT32_MAX rather than wrapping to a small value.
TVX_UINT32 tvx_t2_getcommacode(tvx_bio_t *bio) {
    TVX_UINT32 n = 0;
    while (tvx_bio_read(bio, 1)) {
        if (n != UINT32_MAX) ++n;
    }
    return n;
}

// Variable-length code for the number of new passes, short for small counts. The ranges join
// without gaps: 1, 2, 3 to 5, 6 to 36, 37 to 164. An all-ones field is an escape to the next
// longer one. Bits 1 1 10 give 3 + 2 = 5; bits 1 1 11 00100 give 6 + 4 = 10. The result is at
// least 1, which the caller's pass-splitting loop relies on.
TVX_UINT32 tvx_t2_getnumpasses(tvx_bio_t *bio) {
    if (!tvx_bio_read(bio, 1)) return 1;
    if (!tvx_bio_read(bio, 1)) return 2;
    TVX_UINT32 n = tvx_bio_read(bio, 2);
    if (n != 3) return 3 + n;
    n = tvx_bio_read(bio, 5);
    if (n != 31) return 6 + n;
    return 37 + tvx_bio_read(bio, 7);
}

// Prepares segment `index` and sets how many passes it may hold, according to the block style.
// Segments must be set up in rising order, because the lazy style derives the limit from the
// segment before. HT is tested first, then TERMALL, so a block with both TERMALL and LAZY gets one
// pass per segment.
TVX_BOOL tvx_t2_init_seg(tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 index, TVX_UINT32 cblksty, TVX_UINT32 first) {
    if (index >= cblk->m_current_max_segs) {
        // Grows by a fixed step, or straight to index + 1 if that is larger. The array may move,
        // so a segment pointer held by a caller from before this call must be fetched again.
        const TVX_UINT64 fresh =
            std::max<TVX_UINT64>(static_cast<TVX_UINT64>(cblk->m_current_max_segs) + TVX_J2K_DEFAULT_NB_SEGS,
                                 static_cast<TVX_UINT64>(index) + 1);
        if (!tvx_grow_array(&cblk->segs, &cblk->m_current_max_segs, fresh, TVX_GROW_ZERO)) return TVX_FALSE;
    }
    tvx_tcd_seg_t *seg = &cblk->segs[index];
    tvx_tcd_reinit_segment(seg);
    if (cblksty & J2K_CCP_CBLKSTY_HT) {
        // HT: a cleanup pass alone, then its refinement passes together,
        // whichever layers the passes arrive in.
        seg->maxpasses = (index % 2 == 0) ? 1 : 2;
    } else if (cblksty & J2K_CCP_CBLKSTY_TERMALL) {
        seg->maxpasses = 1;
    } else if (cblksty & J2K_CCP_CBLKSTY_LAZY) {
        // The limits run 10, 2, 1, 2, 1 and so on: after 10 or 1 comes 2, after 2 comes 1. The
        // index test also keeps seg[-1] from reaching before the array.
        if (first || index == 0) {
            seg->maxpasses = 10;
        } else {
            const TVX_UINT32 prev = seg[-1].maxpasses;
            seg->maxpasses = (prev == 1 || prev == 10) ? 2 : 1;
        }
    } else {
        // (Mb - 1) x 3 + 1 passes with the largest Mb of 37.
        seg->maxpasses = 109;
    }
    return TVX_TRUE;
}

// Parses one packet header. It leaves numnewpasses on each code-block and newlen on each segment
// for the body walk, but does not raise numsegs or numpasses, which that walk does. *p_data_read
// is the count of bytes taken from p_src, so with packed headers it covers at most the SOP marker
// segment. The outputs and the header source are advanced only on success.
TVX_BOOL tvx_t2_read_packet_header(tvx_t2_t *p_t2, tvx_tcd_tile_t *p_tile, tvx_tcp_t *p_tcp, tvx_pi_iterator_t *p_pi,
                                   TVX_BOOL *p_is_data_present, TVX_BYTE *p_src_data, TVX_UINT32 *p_data_read,
                                   TVX_UINT32 p_max_length, tvx_packet_info_t *p_pack_info,
                                   tvx_event_mgr_t *p_manager) {
    TVX_ARG_NOT_USED(p_pack_info);
    tvx_cp_t *cp = p_t2->cp;
    tvx_tcd_resolution_t *res = packet_resolution(p_tile, p_pi);
    TVX_FAIL_IF(!res, p_manager, TVX_MSG_ERROR, "Invalid precinct\n");
    const tvx_tccp_t *tccp = &p_tcp->tccps[p_pi->compno];

    // Every non-empty band must hold the precinct; the check is made for
    // every layer since later layers index the same arrays.
    for (TVX_UINT32 bandno = 0; bandno < res->numbands; ++bandno) {
        tvx_tcd_band_t *band = &res->bands[bandno];
        if (band_is_empty(band)) continue;
        tvx_tcd_precinct_t *prc = band_precinct(band, res, p_pi->precno);
        TVX_FAIL_IF(!prc, p_manager, TVX_MSG_ERROR, "Invalid precinct\n");
        // The records come with the precinct's first packet with content.
        if (!prc->cblks_made) continue;
        if (p_pi->layno == 0) {
            // A tile decoded again: all header state of a precinct restarts
            // with its first layer.
            tvx_tgt_reset(prc->incltree);
            tvx_tgt_reset(prc->imsbtree);
            const TVX_UINT32 nb = precinct_cblk_count(prc);
            // numsegs of 0 sends each block down the first-inclusion path again, where its
            // bit-plane count, length bits and first segment are set anew.
            for (TVX_UINT32 cblkno = 0; cblkno < nb; ++cblkno) {
                prc->cblks.dec[cblkno].numsegs = 0;
                prc->cblks.dec[cblkno].real_num_segs = 0;
            }
        }
    }

    TVX_BYTE *current_data = p_src_data;
    // A missing SOP marker only draws a warning and reading goes on at the same place, unlike a
    // missing EPH below, which fails the packet. When the marker is there, its 6 bytes are passed
    // over without looking at the last four.
    if (p_tcp->csty & J2K_CP_CSTY_SOP) {
        if (p_max_length < 6) {
            tvx_event_msg(p_manager, TVX_MSG_WARNING, "Not enough space for expected SOP marker\n");
        } else if (current_data[0] != 0xFF || current_data[1] != 0x91) {
            tvx_event_msg(p_manager, TVX_MSG_WARNING, "Expected SOP marker\n");
        } else {
            current_data += 6;
        }
    }

    // Where the header is read from, and its remaining length, which both
    // advance by the header's length at the end.
    TVX_BYTE **header_data_start;
    TVX_UINT32 *modified_length_ptr;
    TVX_UINT32 remaining_length = 0;
    // Header bits may come from three places: the main header's packed store, the tile's packed
    // store, or the packet itself after any SOP. The main one takes precedence;
    // rest_is_empty_packets tests them in the same order.
    if (cp->ppm) {
        header_data_start = &cp->ppm_data;
        modified_length_ptr = &cp->ppm_len;
    } else if (p_tcp->ppt) {
        header_data_start = &p_tcp->ppt_data;
        modified_length_ptr = &p_tcp->ppt_len;
    } else {
        header_data_start = &current_data;
        remaining_length = p_max_length - static_cast<TVX_UINT32>(current_data - p_src_data);
        modified_length_ptr = &remaining_length;
    }
    TVX_BYTE *header_data = *header_data_start;
    const TVX_UINT32 header_avail = header_data ? *modified_length_ptr : 0;

    tvx_bio_t bio;
    tvx_bio_init_dec(&bio, header_data, header_avail);

    // The first bit tells whether the packet has content. When it is 0 no code-block state
    // changes, and the caller does not walk the body.
    const TVX_UINT32 present = tvx_bio_read(&bio, 1);
    if (present) {
        for (TVX_UINT32 bandno = 0; bandno < res->numbands; ++bandno) {
            tvx_tcd_band_t *band = &res->bands[bandno];
            if (band_is_empty(band)) continue;
            // Indexed directly, since the first loop has already checked precno for every
            // non-empty band.
            tvx_tcd_precinct_t *prc = &band->precincts[p_pi->precno];
            // Made only once a packet with content arrives. The second check is needed because
            // make_precinct does not itself compare the records with block_size.
            if (!precinct_is_usable(prc) && (!make_precinct(p_t2, prc, p_manager) || !precinct_is_usable(prc)))
                return TVX_FALSE;
            const TVX_UINT32 nb = precinct_cblk_count(prc);
            for (TVX_UINT32 cblkno = 0; cblkno < nb; ++cblkno) {
                tvx_tcd_cblk_dec_t *cblk = &prc->cblks.dec[cblkno];
                TVX_UINT32 included;
                // Until its first inclusion a block is coded in the tag tree by the layer in which
                // it first appears; after that one plain bit per packet is enough. For a block
                // first appearing in layer 2, thresholds 1 and 2 (layers 0 and 1) answer no and
                // threshold 3 answers yes.
                if (!cblk->numsegs) {
                    included = tvx_tgt_decode(&bio, prc->incltree, cblkno, static_cast<TVX_INT32>(p_pi->layno + 1));
                } else {
                    included = tvx_bio_read(&bio, 1);
                }
                if (!included) {
                    // Cleared so that the body walk passes over this block instead of acting on a
                    // count left from an earlier packet.
                    cblk->numnewpasses = 0;
                    continue;
                }

                if (!cblk->numsegs) {
                    // The node values stop at 999, so this ends within 1000 rounds.
                    TVX_INT32 i = 0;
                    while (!tvx_tgt_decode(&bio, prc->imsbtree, cblkno, i)) ++i;
                    // The loop stops at one more than the number of missing bit-planes, hence the
                    // + 1 below. With band numbps 10 and 3 planes missing, i ends at 4 and numbps
                    // is 10 + 1 - 4 = 7, while Mb keeps the full 10.
                    cblk->Mb = static_cast<TVX_UINT32>(band->numbps);
                    cblk->numbps = static_cast<TVX_UINT32>(band->numbps + 1 - i);
                    cblk->numlenbits = 3;
                }

                cblk->numnewpasses = tvx_t2_getnumpasses(&bio);
                // The increase stays with the block for its later packets. The addition saturates,
                // so a very long comma code ends at the bit-number check below rather than
                // wrapping to a small width.
                cblk->numlenbits = tvx_uint_adds(cblk->numlenbits, tvx_t2_getcommacode(&bio));

                TVX_UINT32 segno = 0;
                // The same choice as first_new_segment makes, but numsegs is left alone: the body
                // walk starts from the same state and must arrive at the same segment. Only the
                // setup of a newly entered segment happens here.
                if (!cblk->numsegs) {
                    if (!tvx_t2_init_seg(cblk, 0, tccp->cblksty, 1)) return TVX_FALSE;
                } else {
                    segno = cblk->numsegs - 1;
                    if (cblk->segs[segno].numpasses == cblk->segs[segno].maxpasses) {
                        ++segno;
                        if (!tvx_t2_init_seg(cblk, segno, tccp->cblksty, 0)) return TVX_FALSE;
                    }
                }

                // Shares the new passes out over segments, each with its own length field. In lazy
                // style, with 8 of 10 passes already in segment 0, 5 new passes split into 2 for
                // segment 0, 2 for segment 1 and 1 for segment 2.
                TVX_INT32 n = static_cast<TVX_INT32>(cblk->numnewpasses);
                do {
                    // Fetched again each round, as setting up the next segment may have moved the
                    // array.
                    tvx_tcd_seg_t *seg = &cblk->segs[segno];
                    seg->numnewpasses = static_cast<TVX_UINT32>(
                        tvx_int_min(static_cast<TVX_INT32>(seg->maxpasses - seg->numpasses), n));
                    // The length field widens with the number of passes it covers: numlenbits 3
                    // and 5 passes give 3 + 2 = 5 bits. The sum is 64-bit because numlenbits may
                    // be saturated, and a width above 32 could not fit newlen.
                    const TVX_UINT64 bit_number =
                        static_cast<TVX_UINT64>(cblk->numlenbits) + tvx_uint_floorlog2(seg->numnewpasses);
                    TVX_FAIL_IF(bit_number > 32, p_manager, TVX_MSG_ERROR,
                                "Invalid bit number %d in tvx_t2_read_packet_header()\n", clamp_int(bit_number));
                    seg->newlen = tvx_bio_read(&bio, static_cast<TVX_UINT32>(bit_number));
                    n -= static_cast<TVX_INT32>(seg->numnewpasses);
                    if (n > 0) {
                        ++segno;
                        if (!tvx_t2_init_seg(cblk, segno, tccp->cblksty, 0)) return TVX_FALSE;
                    }
                } while (n > 0);
            }
        }
        // Brings the reader to a byte boundary before bytes are counted. A failure here fails a
        // packet with content, but is ignored for an empty one.
        if (!tvx_bio_inalign(&bio)) return TVX_FALSE;
    } else {
        (void)tvx_bio_inalign(&bio);
    }
    header_data += tvx_bio_numbytes(&bio);

    if (p_tcp->csty & J2K_CP_CSTY_EPH) {
        // The EPH marker follows the header bits wherever these came from, so it is looked for,
        // and its room measured, in the chosen header source rather than in p_src.
        const TVX_UINT32 used = static_cast<TVX_UINT32>(header_data - *header_data_start);
        TVX_FAIL_IF(header_avail - used < 2U, p_manager, TVX_MSG_ERROR, "Not enough space for required EPH marker\n");
        TVX_FAIL_IF(header_data[0] != 0xFF || header_data[1] != 0x92, p_manager, TVX_MSG_ERROR,
                    "Expected EPH marker\n");
        header_data += 2;
    }

    // For headers inside the packet, header_data_start points at current_data, so the update moves
    // current_data as well and the byte count below takes in SOP, header and EPH. For packed
    // headers it moves the stored position on to the next packet's header.
    const TVX_UINT32 header_length = static_cast<TVX_UINT32>(header_data - *header_data_start);
    *modified_length_ptr -= header_length;
    *header_data_start += header_length;

    *p_is_data_present = present ? TVX_TRUE : TVX_FALSE;
    *p_data_read = static_cast<TVX_UINT32>(current_data - p_src_data);
    return TVX_TRUE;
}

// Attaches the body announced by the last header. Chunks hold pointers into p_src and nothing is
// copied, so that buffer must outlive the use of the chunks. Pass and segment counts are brought
// up to date here, which the next header of the same precinct depends on.
TVX_BOOL tvx_t2_read_packet_data(tvx_t2_t *p_t2, tvx_tcd_tile_t *p_tile, tvx_pi_iterator_t *p_pi, TVX_BYTE *p_src_data,
                                 TVX_UINT32 *p_data_read, TVX_UINT32 p_max_length, tvx_packet_info_t *p_pack_info,
                                 tvx_event_mgr_t *p_manager) {
    TVX_ARG_NOT_USED(p_pack_info);
    tvx_tcd_resolution_t *res = packet_resolution(p_tile, p_pi);
    TVX_FAIL_IF(!res, p_manager, TVX_MSG_ERROR, "Invalid precinct\n");
    TVX_BYTE *current_data = p_src_data;
    TVX_UINT32 remaining = p_max_length;
    TVX_BOOL partial = TVX_FALSE;

    for (TVX_UINT32 bandno = 0; bandno < res->numbands; ++bandno) {
        tvx_tcd_band_t *band = &res->bands[bandno];
        if (band_is_empty(band)) continue;
        tvx_tcd_precinct_t *prc = band_precinct(band, res, p_pi->precno);
        TVX_FAIL_IF(!prc, p_manager, TVX_MSG_ERROR, "Invalid precinct\n");
        // A header with content has already made the precinct, so an unusable one is a failure
        // here and not a cue to create it.
        if (!precinct_is_usable(prc)) return TVX_FALSE;
        const TVX_UINT32 nb = precinct_cblk_count(prc);
        for (TVX_UINT32 cblkno = 0; cblkno < nb; ++cblkno) {
            tvx_tcd_cblk_dec_t *cblk = &prc->cblks.dec[cblkno];
            if (partial) {
                // Its earlier pieces no longer match its segment lengths,
                // so the block is dropped as a whole.
                cblk->numchunks = 0;
                cblk->corrupted = TVX_TRUE;
            }
            if (!cblk->numnewpasses) continue;
            if (partial || cblk->corrupted) {
                cblk->numchunks = 0;
                cblk->corrupted = TVX_TRUE;
                continue;
            }

            TVX_UINT32 segno = first_new_segment(cblk);
            for (;;) {
                if (segno >= cblk->m_current_max_segs) return TVX_FALSE;  // header and body out of step
                tvx_tcd_seg_t *seg = &cblk->segs[segno];
                // The segment claims more bytes than are left, as with newlen 500 and 300
                // remaining. Strict mode fails the tile; otherwise the packet is cut short at this
                // block.
                if (seg->newlen > remaining) {
                    TVX_FAIL_IF(p_t2->cp->strict, p_manager, TVX_MSG_ERROR,
                                "read: segment too long (%d) with max (%d) for codeblock %d (p=%d, b=%d, "
                                "r=%d, c=%d)\n",
                                as_int(seg->newlen), as_int(p_max_length), as_int(cblkno), as_int(p_pi->precno),
                                as_int(bandno), as_int(p_pi->resno), as_int(p_pi->compno));
                    tvx_event_msg(p_manager, TVX_MSG_WARNING,
                                  "read: segment too long (%d) with max (%d) for codeblock %d (p=%d, b=%d, r=%d, "
                                  "c=%d)\n",
                                  as_int(seg->newlen), as_int(p_max_length), as_int(cblkno), as_int(p_pi->precno),
                                  as_int(bandno), as_int(p_pi->resno), as_int(p_pi->compno));
                    // From here on, the remaining blocks of the packet are dropped too, since
                    // their bytes would lie past the missing ones. The whole of p_max_length is
                    // then reported as read, so later packets find no body data.
                    partial = TVX_TRUE;
                    cblk->corrupted = TVX_TRUE;
                    cblk->numchunks = 0;
                    break;
                }
                TVX_FAIL_IF(!reserve_chunk(cblk), p_manager, TVX_MSG_ERROR,
                            "cannot allocate tvx_tcd_seg_data_chunk_t* array");
                // One chunk per segment and packet, even for a length of 0. A segment continued in
                // a later layer gets a further chunk, while seg->len adds up the total.
                cblk->chunks[cblk->numchunks].data = current_data;
                cblk->chunks[cblk->numchunks].len = seg->newlen;
                ++cblk->numchunks;

                current_data += seg->newlen;
                remaining -= seg->newlen;
                seg->len += seg->newlen;
                seg->numpasses += seg->numnewpasses;
                // Bounded by the count itself, so the unsigned subtraction cannot wrap and the
                // loop's end test against 0 holds.
                cblk->numnewpasses -= tvx_uint_min(seg->numnewpasses, cblk->numnewpasses);
                // Set only where bytes are attached. The skipping walk raises numpasses alone, so
                // this field tells the passes whose data is actually held.
                seg->real_num_passes = seg->numpasses;
                if (cblk->numnewpasses == 0) break;
                ++segno;
                ++cblk->numsegs;
            }
            cblk->real_num_segs = cblk->numsegs;
        }
    }

    *p_data_read = partial ? p_max_length : static_cast<TVX_UINT32>(current_data - p_src_data);
    return TVX_TRUE;
}

// Same walk as the reading one, but it only adds up lengths. It must still raise numpasses and
// numsegs, because a later header of the precinct picks segments and the form of the inclusion bit
// from them. Neither chunks, seg->len nor the real_ counters are touched.
TVX_BOOL tvx_t2_skip_packet_data(tvx_t2_t *p_t2, tvx_tcd_tile_t *p_tile, tvx_pi_iterator_t *p_pi,
                                 TVX_UINT32 *p_data_read, TVX_UINT32 p_max_length, tvx_packet_info_t *p_pack_info,
                                 tvx_event_mgr_t *p_manager) {
    TVX_ARG_NOT_USED(p_pack_info);
    tvx_tcd_resolution_t *res = packet_resolution(p_tile, p_pi);
    TVX_FAIL_IF(!res, p_manager, TVX_MSG_ERROR, "Invalid precinct\n");
    TVX_UINT32 read = 0;

    for (TVX_UINT32 bandno = 0; bandno < res->numbands; ++bandno) {
        tvx_tcd_band_t *band = &res->bands[bandno];
        if (band_is_empty(band)) continue;
        tvx_tcd_precinct_t *prc = band_precinct(band, res, p_pi->precno);
        TVX_FAIL_IF(!prc, p_manager, TVX_MSG_ERROR, "Invalid precinct\n");
        if (!precinct_is_usable(prc)) return TVX_FALSE;
        const TVX_UINT32 nb = precinct_cblk_count(prc);
        for (TVX_UINT32 cblkno = 0; cblkno < nb; ++cblkno) {
            tvx_tcd_cblk_dec_t *cblk = &prc->cblks.dec[cblkno];
            if (!cblk->numnewpasses) continue;

            TVX_UINT32 segno = first_new_segment(cblk);
            for (;;) {
                if (segno >= cblk->m_current_max_segs) return TVX_FALSE;  // header and body out of step
                tvx_tcd_seg_t *seg = &cblk->segs[segno];
                // Summed in 64 bits, since newlen may take up all 32. Outside strict mode an
                // overrun ends the walk at once and reports all the bytes as used.
                if (static_cast<TVX_UINT64>(read) + seg->newlen > p_max_length) {
                    TVX_FAIL_IF(p_t2->cp->strict, p_manager, TVX_MSG_ERROR,
                                "skip: segment too long (%d) with max (%d) for codeblock %d (p=%d, b=%d, "
                                "r=%d, c=%d)\n",
                                as_int(seg->newlen), as_int(p_max_length), as_int(cblkno), as_int(p_pi->precno),
                                as_int(bandno), as_int(p_pi->resno), as_int(p_pi->compno));
                    tvx_event_msg(p_manager, TVX_MSG_WARNING,
                                  "skip: segment too long (%d) with max (%d) for codeblock %d (p=%d, b=%d, r=%d, "
                                  "c=%d)\n",
                                  as_int(seg->newlen), as_int(p_max_length), as_int(cblkno), as_int(p_pi->precno),
                                  as_int(bandno), as_int(p_pi->resno), as_int(p_pi->compno));
                    *p_data_read = p_max_length;
                    return TVX_TRUE;
                }
                read += seg->newlen;
                seg->numpasses += seg->numnewpasses;
                cblk->numnewpasses -= tvx_uint_min(seg->numnewpasses, cblk->numnewpasses);
                if (cblk->numnewpasses == 0) break;
                ++segno;
                ++cblk->numsegs;
            }
        }
    }

    *p_data_read = read;
    return TVX_TRUE;
}

namespace {

// A packet's header, then its body attached to the code-blocks or passed over.
TVX_BOOL read_or_skip_packet(tvx_t2_t *p_t2, tvx_tcd_tile_t *p_tile, tvx_tcp_t *p_tcp, tvx_pi_iterator_t *p_pi,
                             TVX_BYTE *p_src, TVX_UINT32 *p_data_read, TVX_UINT32 p_max_length,
                             tvx_packet_info_t *p_pack_info, bool p_skip, tvx_event_mgr_t *p_manager) {
    TVX_BOOL read_data = TVX_FALSE;
    TVX_UINT32 nb_bytes_read = 0;
    *p_data_read = 0;
    // The header is parsed in full even for a skipped packet: the body length is known only from
    // it, and tag trees and length bits have to move on for the layers that follow.
    if (!tvx_t2_read_packet_header(p_t2, p_tile, p_tcp, p_pi, &read_data, p_src, &nb_bytes_read, p_max_length,
                                   p_pack_info, p_manager)) {
        return TVX_FALSE;
    }
    TVX_UINT32 total = nb_bytes_read;
    // An empty packet has no body, and its header leaves the old pass counts untouched, so a walk
    // here could act on stale ones.
    if (read_data) {
        nb_bytes_read = 0;
        // The body starts right after the bytes the header took from p_src, and its limit shrinks
        // by the same number.
        const TVX_BOOL ok = p_skip ? tvx_t2_skip_packet_data(p_t2, p_tile, p_pi, &nb_bytes_read, p_max_length - total,
                                                             p_pack_info, p_manager)
                                   : tvx_t2_read_packet_data(p_t2, p_tile, p_pi, p_src + total, &nb_bytes_read,
                                                             p_max_length - total, p_pack_info, p_manager);
        if (!ok) return TVX_FALSE;
        total += nb_bytes_read;
    }
    *p_data_read = total;
    return TVX_TRUE;
}

}  // namespace

// Reads one packet and attaches its body. *p_data_read stays 0 on failure, as it is set only once
// header and body have both succeeded.
TVX_BOOL tvx_t2_decode_packet(tvx_t2_t *p_t2, tvx_tcd_tile_t *p_tile, tvx_tcp_t *p_tcp, tvx_pi_iterator_t *p_pi,
                              TVX_BYTE *p_src, TVX_UINT32 *p_data_read, TVX_UINT32 p_max_length,
                              tvx_packet_info_t *p_pack_info, tvx_event_mgr_t *p_manager) {
    return read_or_skip_packet(p_t2, p_tile, p_tcp, p_pi, p_src, p_data_read, p_max_length, p_pack_info, false,
                               p_manager);
}

// Passes over one packet. p_src is still needed, since the header may be read from it.
TVX_BOOL tvx_t2_skip_packet(tvx_t2_t *p_t2, tvx_tcd_tile_t *p_tile, tvx_tcp_t *p_tcp, tvx_pi_iterator_t *p_pi,
                            TVX_BYTE *p_src, TVX_UINT32 *p_data_read, TVX_UINT32 p_max_length,
                            tvx_packet_info_t *p_pack_info, tvx_event_mgr_t *p_manager) {
    return read_or_skip_packet(p_t2, p_tile, p_tcp, p_pi, p_src, p_data_read, p_max_length, p_pack_info, true,
                               p_manager);
}

namespace {

// Once the tile's data is used up, with no packed headers left and no EPH
// markers to look for, every packet still to come reads as empty and takes
// no byte (SOP markers announced are missed, with a warning each time):
// what is left of visiting them is each component's decoded
// resolution, which rises to the highest one a decoded packet of it has
// (and to the highest of all through the rule for components none of whose
// packets is decoded). When every component that the rest of the segments
// touches is already at, or can only go to, its highest level, that is the
// outcome, whatever the order of the packets: decoding ends there instead of
// walking them (a small codestream may declare billions of packets).
bool rest_is_empty_packets(const tvx_cp_t *p_cp, const tvx_tcp_t *p_tcp, TVX_UINT32 p_remaining) {
    // With EPH in use an absent marker is an error, so the packets left must be walked for that
    // failure to appear.
    if (p_remaining != 0 || (p_tcp->csty & J2K_CP_CSTY_EPH)) return false;
    if (p_cp->ppm) return p_cp->ppm_len == 0;
    if (p_tcp->ppt) return p_tcp->ppt_len == 0;
    return true;
}

// untouched: no packet of the component is left, so its level stays. reaches_top: some packet will
// be decoded at the highest wanted level, so the order does not matter. unknown: packets are left,
// but none is sure to reach that level.
enum class Rest { untouched, reaches_top, unknown };

// What the packets of component c in segments p_from on can still do to its
// decoded resolution, all of them being empty.
Rest rest_of_component(tvx_tcd_t *tcd, const tvx_tcp_t *p_tcp, const tvx_tcd_tilecomp_t *p_tilec,
                       const tvx_pi_iterator_t *p_pi, TVX_UINT32 p_from, TVX_UINT32 p_nb_pocs, TVX_UINT32 c) {
    const TVX_UINT32 top = p_tilec->minimum_num_resolutions - 1;
    bool touched = false;
    // The current segment is taken as a whole although part of it has been walked. That does no
    // harm: a decoded packet at the top level would have raised resno_decoded to it, and the
    // caller passes over such components.
    for (TVX_UINT32 pino = p_from; pino < p_nb_pocs; ++pino) {
        const tvx_poc_t &poc = p_pi[pino].poc;
        if (c < poc.compno0 || c >= poc.compno1 || poc.layno0 >= poc.layno1) continue;
        const TVX_UINT32 res_end = tvx_uint_min(poc.resno1, p_tilec->numresolutions);
        for (TVX_UINT32 r = poc.resno0; r < res_end; ++r) {
            const tvx_tcd_resolution_t *res = &p_tilec->resolutions[r];
            // A resolution without precincts yields no packets, so it does not count as touched.
            if (static_cast<TVX_UINT64>(res->pw) * res->ph == 0) continue;
            touched = true;
            // Only a packet of the top level, in a layer that is decoded at all, can settle the
            // outcome. Lower levels or later layers merely mark the component as touched.
            if (r != top || poc.layno0 >= p_tcp->num_layers_to_decode) continue;
            for (TVX_UINT32 b = 0; b < res->numbands; ++b) {
                const tvx_tcd_band_t *band = &res->bands[b];
                if (band->x0 < band->x1 && band->y0 < band->y1 &&
                    tvx_tcd_is_subband_area_of_interest(
                        tcd, c, r, band->bandno, static_cast<TVX_UINT32>(band->x0), static_cast<TVX_UINT32>(band->y0),
                        static_cast<TVX_UINT32>(band->x1), static_cast<TVX_UINT32>(band->y1)))
                    return Rest::reaches_top;
            }
        }
    }
    return touched ? Rest::unknown : Rest::untouched;
}

// The outcome of the empty packets left, when it does not hang on their
// order; false when it might (they are then walked).
bool finish_with_empty_packets(tvx_tcd_t *tcd, const tvx_tcp_t *p_tcp, const tvx_tcd_tile_t *p_tile,
                               tvx_image_t *p_image, const tvx_pi_iterator_t *p_pi, TVX_UINT32 p_from,
                               TVX_UINT32 p_nb_pocs) {
    const TVX_UINT32 n = tvx_uint_min(p_tile->numcomps, p_image->numcomps);
    // The first round only asks, the second writes. If any component is unknown, the function
    // returns before changing a level, so the packet walk goes on from unaltered values.
    for (int pass = 0; pass < 2; ++pass) {
        for (TVX_UINT32 c = 0; c < n; ++c) {
            const tvx_tcd_tilecomp_t *tilec = &p_tile->comps[c];
            const TVX_UINT32 top = tilec->minimum_num_resolutions - 1;
            if (p_image->comps[c].resno_decoded == top) continue;
            const Rest rest = rest_of_component(tcd, p_tcp, tilec, p_pi, p_from, p_nb_pocs, c);
            if (pass == 0 && rest == Rest::unknown) return false;
            if (pass == 1 && rest == Rest::reaches_top) p_image->comps[c].resno_decoded = top;
        }
    }
    return true;
}

}  // namespace

// Walks every packet of a tile, segment by segment, from one contiguous buffer. Packets outside
// the wanted layers, resolutions or window are skipped, not ignored, as the next packet's position
// depends on their length. Chunks left on the code-blocks point into p_src.
TVX_BOOL tvx_t2_decode_packets(tvx_tcd_t *tcd, tvx_t2_t *p_t2, TVX_UINT32 p_tile_no, tvx_tcd_tile_t *p_tile,
                               TVX_BYTE *p_src, TVX_UINT32 *p_data_read, TVX_UINT32 p_max_len,
                               tvx_codestream_index_t *p_cstr_index, tvx_event_mgr_t *p_manager) {
    TVX_ARG_NOT_USED(p_cstr_index);
    tvx_image_t *image = p_t2->image;
    tvx_cp_t *cp = p_t2->cp;
    tvx_tcp_t *tcp = &cp->tcps[p_tile_no];
    // numpocs counts the segments beyond the first, so a tile without progression changes still
    // has one.
    const TVX_UINT32 nb_pocs = tcp->numpocs + 1;

    tvx_pi_iterator_t *pi = tvx_pi_init_decode(&tcd->pi_storage, image, cp, p_tile_no, p_manager);
    if (!pi) return TVX_FALSE;
    // Scratch flags kept in the handle from tile to tile, and replaced only when the image has
    // more components. Capacity is zeroed before allocating, so a failure leaves a null pointer
    // with capacity 0 and not a stale size.
    if (image->numcomps > p_t2->first_pass_failed_capacity) {
        tvx_free(p_t2->first_pass_failed);
        p_t2->first_pass_failed_capacity = 0;
        p_t2->first_pass_failed = static_cast<TVX_BOOL *>(tvx_malloc(image->numcomps * sizeof(TVX_BOOL)));
        if (!p_t2->first_pass_failed) return TVX_FALSE;
        p_t2->first_pass_failed_capacity = image->numcomps;
    }
    TVX_BOOL *const first_pass_failed = p_t2->first_pass_failed;

    TVX_BYTE *current_data = p_src;
    TVX_UINT32 remaining = p_max_len;

    for (TVX_UINT32 pino = 0; pino < nb_pocs; ++pino) {
        tvx_pi_iterator_t *current_pi = &pi[pino];
        if (current_pi->poc.prg == TVX_PROG_UNKNOWN) return TVX_FALSE;
        // True means that no packet of the component has been decoded in this segment yet.
        for (TVX_UINT32 c = 0; c < image->numcomps; ++c) first_pass_failed[c] = TVX_TRUE;
        bool rest_asked = false;

        while (tvx_pi_next(current_pi)) {
            const TVX_UINT32 compno = current_pi->compno;
            const TVX_UINT32 resno = current_pi->resno;
            TVX_FAIL_IF(compno >= p_tile->numcomps || compno >= image->numcomps, p_manager, TVX_MSG_ERROR,
                        "Invalid precinct\n");
            tvx_tcd_tilecomp_t *tilec = &p_tile->comps[compno];
            tvx_image_comp_t *img_comp = &image->comps[compno];

            TVX_BOOL skip_packet;
            if (current_pi->layno >= tcp->num_layers_to_decode) {
                skip_packet = TVX_TRUE;
            } else if (resno >= tilec->minimum_num_resolutions) {
                skip_packet = TVX_TRUE;
            } else {
                // Decoded only when some band's precinct can touch the window.
                skip_packet = TVX_TRUE;
                // A null resolution leaves the packet marked as skipped, and the header routine
                // then reports it as an invalid precinct.
                tvx_tcd_resolution_t *res = packet_resolution(p_tile, current_pi);
                for (TVX_UINT32 bandno = 0; res && bandno < res->numbands; ++bandno) {
                    tvx_tcd_band_t *band = &res->bands[bandno];
                    const tvx_tcd_precinct_t *prc = band_precinct(band, res, current_pi->precno);
                    if (!prc) continue;
                    if (tvx_tcd_is_subband_area_of_interest(
                            tcd, compno, resno, band->bandno, static_cast<TVX_UINT32>(prc->x0),
                            static_cast<TVX_UINT32>(prc->y0), static_cast<TVX_UINT32>(prc->x1),
                            static_cast<TVX_UINT32>(prc->y1))) {
                        skip_packet = TVX_FALSE;
                        break;
                    }
                }
            }

            TVX_UINT32 nb_bytes_read = 0;
            if (!skip_packet) {
                first_pass_failed[compno] = TVX_FALSE;
                if (!tvx_t2_decode_packet(p_t2, p_tile, tcp, current_pi, current_data, &nb_bytes_read, remaining,
                                          nullptr, p_manager)) {
                    return TVX_FALSE;
                }
                // The maximum is kept because a progression may return to lower resolutions after
                // higher ones.
                img_comp->resno_decoded = tvx_uint_max(resno, img_comp->resno_decoded);
            } else {
                if (!tvx_t2_skip_packet(p_t2, p_tile, tcp, current_pi, current_data, &nb_bytes_read, remaining, nullptr,
                                        p_manager)) {
                    return TVX_FALSE;
                }
            }

            // While the segment has decoded nothing for this component and its level is still 0,
            // the level is put at the highest one wanted: 5 when minimum_num_resolutions is 6.
            // finish_with_empty_packets has to reach the same result without the walk.
            if (first_pass_failed[compno] && img_comp->resno_decoded == 0) {
                img_comp->resno_decoded = tilec->minimum_num_resolutions - 1;
            }

            current_data += nb_bytes_read;
            remaining -= nb_bytes_read;
            // Asked once a segment: the answer hangs on what has been decoded.
            if (!rest_asked && rest_is_empty_packets(cp, tcp, remaining)) {
                rest_asked = true;
                if (finish_with_empty_packets(tcd, tcp, p_tile, image, pi, pino, nb_pocs)) {
                    // Said once for all the packets left, not for each.
                    if (tcp->csty & J2K_CP_CSTY_SOP)
                        tvx_event_msg(p_manager, TVX_MSG_WARNING, "Not enough space for expected SOP marker\n");
                    *p_data_read = static_cast<TVX_UINT32>(current_data - p_src);
                    return TVX_TRUE;
                }
            }
        }
    }

    *p_data_read = static_cast<TVX_UINT32>(current_data - p_src);
    return TVX_TRUE;
}
