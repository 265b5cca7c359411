/*
 * Copies the parameters of a decoded main header into a separately allocated record that the
 * caller owns. Tile values come from the decoder's default tile, with one entry per image
 * component filled by copy_tccp, and marker positions come from the codestream index if there is
 * one. The nested arrays are copies too, so the record shares no array with the decoder. A failed
 * allocation part-way hands the unfinished record to the destroy function and returns null.
 */
#include "cstr_info.h"

#include "tvx_intmath.h"
#include "tvx_malloc.h"

namespace {

void copy_tccp(const tvx_tccp_t *p_src, TVX_UINT32 p_compno, tvx_tccp_info_t *p_dst) {
    p_dst->compno = p_compno;
    p_dst->csty = p_src->csty;
    // Copied unclamped, whereas the step size and precinct loops below stop at
    // TVX_MAX_RESOLUTIONS; readers of those arrays need the same bound.
    p_dst->numresolutions = p_src->numresolutions;
    p_dst->cblkw = p_src->cblkw;
    p_dst->cblkh = p_src->cblkh;
    p_dst->cblksty = p_src->cblksty;
    p_dst->qmfbid = p_src->qmfbid;
    p_dst->qntsty = p_src->qntsty;
    const TVX_UINT32 res = tvx_uint_min(p_src->numresolutions, TVX_MAX_RESOLUTIONS);
    // One band for the lowest resolution and three for each further one: 6 resolutions give 3 * 6
    // - 2 = 16. Zero is handled apart because the unsigned subtraction would wrap.
    p_dst->numbands = res ? 3 * res - 2 : 0;
    for (TVX_UINT32 b = 0; b < p_dst->numbands; ++b) {
        p_dst->stepsizes_mant[b] = static_cast<TVX_UINT32>(p_src->stepsizes[b].mant);
        p_dst->stepsizes_expn[b] = static_cast<TVX_UINT32>(p_src->stepsizes[b].expn);
    }
    p_dst->numgbits = p_src->numgbits;
    p_dst->roishift = p_src->roishift;
    for (TVX_UINT32 r = 0; r < res; ++r) {
        p_dst->prcw[r] = p_src->prcw[r];
        p_dst->prch[r] = p_src->prch[r];
    }
}

}  // namespace

tvx_codestream_info_t *tvx_j2k_get_cstr_info(const tvx_j2k_t *p_j2k) {
    const tvx_j2k_dec_t *dec = &p_j2k->m_specific_param.m_decoder;
    const tvx_image_t *image = p_j2k->m_private_image;
    const tvx_tcp_t *tcp = dec->m_default_tcp;
    // The tile decoder exists only once the whole main header was read.
    if (!p_j2k->m_tcd || !image || !tcp || !tcp->tccps) return nullptr;
    const tvx_cp_t *cp = &p_j2k->m_cp;
    const tvx_codestream_index_t *idx = p_j2k->cstr_index;

    // Zeroed memory matters: both nested pointers are null until set, so the record can be
    // destroyed at any stage, and without an index the marker fields stay 0.
    tvx_codestream_info_t *info = static_cast<tvx_codestream_info_t *>(tvx_calloc(1, sizeof(tvx_codestream_info_t)));
    if (!info) return nullptr;
    info->rsiz = cp->rsiz;
    info->tx0 = cp->tx0;
    info->ty0 = cp->ty0;
    info->tdx = cp->tdx;
    info->tdy = cp->tdy;
    info->tw = cp->tw;
    info->th = cp->th;
    info->nbcomps = image->numcomps;

    tvx_tile_info_t *tile = &info->m_default_tile_info;
    tile->csty = tcp->csty;
    tile->prg = tcp->prg;
    tile->numlayers = tcp->numlayers;
    tile->mct = tcp->mct;
    // The POC records of a header that has progression changes.
    tile->numpocs = tcp->POC ? tvx_uint_min(tcp->numpocs + 1, TVX_MAX_POCS) : 0;
    // The decoder's numpocs is one less than the number of records, so a value of 2 copies three
    // of them.
    for (TVX_UINT32 i = 0; i < tile->numpocs; ++i) {
        const tvx_poc_t *p = &tcp->pocs[i];
        tile->pocs[i] = {p->resno0, p->compno0, p->layno1, p->resno1, p->compno1, p->prg};
    }
    tile->tccp_info = static_cast<tvx_tccp_info_t *>(tvx_calloc(image->numcomps, sizeof(tvx_tccp_info_t)));
    if (!tile->tccp_info) {
        tvx_cstr_info_destroy(info);
        return nullptr;
    }
    for (TVX_UINT32 c = 0; c < image->numcomps; ++c) copy_tccp(&tcp->tccps[c], c, &tile->tccp_info[c]);

    if (idx) {
        info->main_head_start = idx->main_head_start;
        info->main_head_end = idx->main_head_end;
        if (idx->marknum && idx->marker) {
            info->marker = static_cast<tvx_cstr_marker_t *>(tvx_malloc(idx->marknum * sizeof(tvx_cstr_marker_t)));
            if (!info->marker) {
                tvx_cstr_info_destroy(info);
                return nullptr;
            }
            for (TVX_UINT32 i = 0; i < idx->marknum; ++i)
                info->marker[i] = {idx->marker[i].type, idx->marker[i].pos, idx->marker[i].len};
            // Set only once the array is filled, so a nonzero count implies a marker array.
            info->marknum = idx->marknum;
        }
    }
    return info;
}

// The nested arrays go first, since they are reached through the record. Either may still be null
// after a failed build.
void tvx_cstr_info_destroy(tvx_codestream_info_t *p_info) {
    if (!p_info) return;
    tvx_free(p_info->m_default_tile_info.tccp_info);
    tvx_free(p_info->marker);
    tvx_free(p_info);
}
