#include "cstr_info.h"

#include "tvx_intmath.h"
#include "tvx_malloc.h"

namespace {

void copy_tccp(const tvx_tccp_t *p_src, TVX_UINT32 p_compno, tvx_tccp_info_t *p_dst) {
    p_dst->compno = p_compno;
    p_dst->csty = p_src->csty;
    p_dst->numresolutions = p_src->numresolutions;
    p_dst->cblkw = p_src->cblkw;
    p_dst->cblkh = p_src->cblkh;
    p_dst->cblksty = p_src->cblksty;
    p_dst->qmfbid = p_src->qmfbid;
    p_dst->qntsty = p_src->qntsty;
    const TVX_UINT32 l_res = tvx_uint_min(p_src->numresolutions, TVX_MAX_RESOLUTIONS);
    p_dst->numbands = l_res ? 3 * l_res - 2 : 0;
    for (TVX_UINT32 b = 0; b < p_dst->numbands; ++b) {
        p_dst->stepsizes_mant[b] = static_cast<TVX_UINT32>(p_src->stepsizes[b].mant);
        p_dst->stepsizes_expn[b] = static_cast<TVX_UINT32>(p_src->stepsizes[b].expn);
    }
    p_dst->numgbits = p_src->numgbits;
    p_dst->roishift = p_src->roishift;
    for (TVX_UINT32 r = 0; r < l_res; ++r) {
        p_dst->prcw[r] = p_src->prcw[r];
        p_dst->prch[r] = p_src->prch[r];
    }
}

}  // namespace

tvx_codestream_info_t *tvx_j2k_get_cstr_info(const tvx_j2k_t *p_j2k) {
    const tvx_j2k_dec_t *l_dec = &p_j2k->m_specific_param.m_decoder;
    const tvx_image_t *l_image = p_j2k->m_private_image;
    const tvx_tcp_t *l_tcp = l_dec->m_default_tcp;
    // The tile decoder exists only once the whole main header was read.
    if (!p_j2k->m_tcd || !l_image || !l_tcp || !l_tcp->tccps) return nullptr;
    const tvx_cp_t *l_cp = &p_j2k->m_cp;
    const tvx_codestream_index_t *l_index = p_j2k->cstr_index;

    tvx_codestream_info_t *l_info = static_cast<tvx_codestream_info_t *>(tvx_calloc(1, sizeof(tvx_codestream_info_t)));
    if (!l_info) return nullptr;
    l_info->rsiz = l_cp->rsiz;
    l_info->tx0 = l_cp->tx0;
    l_info->ty0 = l_cp->ty0;
    l_info->tdx = l_cp->tdx;
    l_info->tdy = l_cp->tdy;
    l_info->tw = l_cp->tw;
    l_info->th = l_cp->th;
    l_info->nbcomps = l_image->numcomps;

    tvx_tile_info_t *l_tile = &l_info->m_default_tile_info;
    l_tile->csty = l_tcp->csty;
    l_tile->prg = l_tcp->prg;
    l_tile->numlayers = l_tcp->numlayers;
    l_tile->mct = l_tcp->mct;
    // The POC records of a header that has progression changes.
    l_tile->numpocs = l_tcp->POC ? tvx_uint_min(l_tcp->numpocs + 1, TVX_MAX_POCS) : 0;
    for (TVX_UINT32 i = 0; i < l_tile->numpocs; ++i) {
        const tvx_poc_t *p = &l_tcp->pocs[i];
        l_tile->pocs[i] = {p->resno0, p->compno0, p->layno1, p->resno1, p->compno1, p->prg};
    }
    l_tile->tccp_info = static_cast<tvx_tccp_info_t *>(tvx_calloc(l_image->numcomps, sizeof(tvx_tccp_info_t)));
    if (!l_tile->tccp_info) {
        tvx_cstr_info_destroy(l_info);
        return nullptr;
    }
    for (TVX_UINT32 c = 0; c < l_image->numcomps; ++c) copy_tccp(&l_tcp->tccps[c], c, &l_tile->tccp_info[c]);

    if (l_index) {
        l_info->main_head_start = l_index->main_head_start;
        l_info->main_head_end = l_index->main_head_end;
        if (l_index->marknum && l_index->marker) {
            l_info->marker = static_cast<tvx_cstr_marker_t *>(tvx_malloc(l_index->marknum * sizeof(tvx_cstr_marker_t)));
            if (!l_info->marker) {
                tvx_cstr_info_destroy(l_info);
                return nullptr;
            }
            for (TVX_UINT32 i = 0; i < l_index->marknum; ++i)
                l_info->marker[i] = {l_index->marker[i].type, l_index->marker[i].pos, l_index->marker[i].len};
            l_info->marknum = l_index->marknum;
        }
    }
    return l_info;
}

void tvx_cstr_info_destroy(tvx_codestream_info_t *p_info) {
    if (!p_info) return;
    tvx_free(p_info->m_default_tile_info.tccp_info);
    tvx_free(p_info->marker);
    tvx_free(p_info);
}
