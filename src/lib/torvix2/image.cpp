/*
 * Creates, copies and frees images and the sample planes of their components. The two public
 * creators share one helper and differ in whether it also allocates zeroed planes. Planes come
 * from an allocator of their own and go back through tvx_image_data_free, while the structures
 * around them use plain tvx_malloc and tvx_free. The header functions work on geometry alone: one
 * recomputes component positions and sizes from the tile grid, the other copies a header and
 * leaves the destination without samples.
 */
#include "image.h"

#include "j2k.h"
#include "tvx_intmath.h"
#include "tvx_malloc.h"

// Sample planes are first touched sample by sample as they fill; the
// allocator puts those of 2 MiB and more on huge pages, where that costs a
// fault per 2 MiB instead of one per 4 KiB.
void *tvx_image_data_alloc(TVX_SIZE_T size) { return tvx_aligned_malloc(size); }
void tvx_image_data_free(void *ptr) { tvx_aligned_free(ptr); }

// Pages fresh from the system are zero already: calloc leaves them untouched,
// so the parts of a window that no tile writes cost nothing. malloc's own
// alignment is the planes' one wherever max_align_t is 16 bytes. Larger
// planes are cleared here instead, which keeps them on whole huge pages.
void *tvx_image_data_zalloc(TVX_SIZE_T size) {
    if (alignof(std::max_align_t) >= 16 && size < 4 * TVX_HUGE_PAGE) return tvx_calloc(1, size);
    void *ptr = tvx_image_data_alloc(size);
    if (ptr) memset(ptr, 0, size);
    return ptr;
}

tvx_image_t *tvx_image_create0(void) { return static_cast<tvx_image_t *>(tvx_calloc(1, sizeof(tvx_image_t))); }

namespace {
// The zeroed allocation is what lets any later failure go straight to tvx_image_destroy: planes
// not reached yet are still null. Without with_planes the data pointers stay null for the caller
// to fill.
tvx_image_t *image_create(TVX_UINT32 numcmpts, const tvx_image_cmptparm_t *cmptparms, TVX_COLOR_SPACE clrspc,
                          bool with_planes) {
    if (numcmpts != 0 && cmptparms == nullptr) return nullptr;
    tvx_image_t *image = static_cast<tvx_image_t *>(tvx_calloc(1, sizeof(tvx_image_t)));
    if (!image) return nullptr;
    image->color_space = clrspc;
    image->numcomps = numcmpts;
    image->comps = static_cast<tvx_image_comp_t *>(tvx_calloc(image->numcomps, sizeof(tvx_image_comp_t)));
    if (!image->comps) {
        tvx_image_destroy(image);
        return nullptr;
    }
    for (TVX_UINT32 compno = 0; compno < numcmpts; compno++) {
        tvx_image_comp_t *comp = &image->comps[compno];
        comp->dx = cmptparms[compno].dx;
        comp->dy = cmptparms[compno].dy;
        comp->w = cmptparms[compno].w;
        comp->h = cmptparms[compno].h;
        comp->x0 = cmptparms[compno].x0;
        comp->y0 = cmptparms[compno].y0;
        comp->prec = cmptparms[compno].prec;
        comp->sgnd = cmptparms[compno].sgnd;
        if (!with_planes) continue;
        // Checks by division that w * h * 4 bytes fits in TVX_SIZE_T, since the product itself
        // could wrap and give a plane that is too small. The test on h comes first because h is a
        // divisor.
        if (comp->h != 0 && static_cast<TVX_SIZE_T>(comp->w) > SIZE_MAX / comp->h / sizeof(TVX_INT32)) {
            tvx_image_destroy(image);
            return nullptr;
        }
        TVX_SIZE_T bytes = static_cast<TVX_SIZE_T>(comp->w) * comp->h * sizeof(TVX_INT32);
        comp->data = static_cast<TVX_INT32 *>(tvx_image_data_zalloc(bytes));
        if (!comp->data) {
            tvx_image_destroy(image);
            return nullptr;
        }
    }
    return image;
}
}  // namespace

tvx_image_t *tvx_image_create(TVX_UINT32 numcmpts, tvx_image_cmptparm_t *cmptparms, TVX_COLOR_SPACE clrspc) {
    return image_create(numcmpts, cmptparms, clrspc, true);
}

tvx_image_t *tvx_image_tile_create(TVX_UINT32 numcmpts, tvx_image_cmptparm_t *cmptparms, TVX_COLOR_SPACE clrspc) {
    return image_create(numcmpts, cmptparms, clrspc, false);
}

void tvx_image_destroy(tvx_image_t *image) {
    if (!image) return;
    if (image->comps) {
        for (TVX_UINT32 compno = 0; compno < image->numcomps; compno++) tvx_image_data_free(image->comps[compno].data);
        tvx_free(image->comps);
    }
    tvx_free(image->icc_profile_buf);
    tvx_free(image);
}

void tvx_image_comp_header_update(tvx_image_t *p_image_header, const struct tvx_cp *p_cp) {
    TVX_UINT32 x0 = tvx_uint_max(p_cp->tx0, p_image_header->x0);
    TVX_UINT32 y0 = tvx_uint_max(p_cp->ty0, p_image_header->y0);
    // Wrapping unsigned arithmetic, then saturated: the image area clipped to the tile grid.
    TVX_UINT32 x1 = p_cp->tx0 + (p_cp->tw - 1U) * p_cp->tdx;
    // Origin of the last tile row; one tile height is added below with saturation. Along x, tx0 =
    // 0, tdx = 256 and tw = 4 give 768, then 1024, which an image ending at 1000 cuts to 1000.
    TVX_UINT32 y1 = p_cp->ty0 + (p_cp->th - 1U) * p_cp->tdy;
    x1 = tvx_uint_min(tvx_uint_adds(x1, p_cp->tdx), p_image_header->x1);
    y1 = tvx_uint_min(tvx_uint_adds(y1, p_cp->tdy), p_image_header->y1);

    for (TVX_UINT32 i = 0; i < p_image_header->numcomps; ++i) {
        tvx_image_comp_t *img_comp = &p_image_header->comps[i];
        TVX_UINT32 comp_x0 = tvx_uint_ceildiv(x0, img_comp->dx);
        TVX_UINT32 comp_y0 = tvx_uint_ceildiv(y0, img_comp->dy);
        TVX_UINT32 comp_x1 = tvx_uint_ceildiv(x1, img_comp->dx);
        TVX_UINT32 comp_y1 = tvx_uint_ceildiv(y1, img_comp->dy);
        // The extent is divided, not the two edges: a component 500 samples wide with factor 1
        // becomes 250. x0 and y0 stay on the unreduced component grid.
        img_comp->w = tvx_uint_ceildivpow2(comp_x1 - comp_x0, img_comp->factor);
        img_comp->h = tvx_uint_ceildivpow2(comp_y1 - comp_y0, img_comp->factor);
        img_comp->x0 = comp_x0;
        img_comp->y0 = comp_y0;
    }
}

void tvx_copy_image_header(const tvx_image_t *p_image_src, tvx_image_t *p_image_dest) {
    p_image_dest->x0 = p_image_src->x0;
    p_image_dest->y0 = p_image_src->y0;
    p_image_dest->x1 = p_image_src->x1;
    p_image_dest->y1 = p_image_src->y1;

    // The destination's old planes go before the array that points to them. Source and destination
    // must be different images, because the source is still read after this.
    if (p_image_dest->comps) {
        for (TVX_UINT32 compno = 0; compno < p_image_dest->numcomps; compno++)
            tvx_image_data_free(p_image_dest->comps[compno].data);
        tvx_free_clear(p_image_dest->comps);
    }

    p_image_dest->numcomps = p_image_src->numcomps;
    p_image_dest->comps =
        static_cast<tvx_image_comp_t *>(tvx_malloc(p_image_dest->numcomps * sizeof(tvx_image_comp_t)));
    if (!p_image_dest->comps) {
        p_image_dest->numcomps = 0;
        return;
    }
    for (TVX_UINT32 compno = 0; compno < p_image_dest->numcomps; compno++) {
        memcpy(&p_image_dest->comps[compno], &p_image_src->comps[compno], sizeof(tvx_image_comp_t));
        // The memcpy copied the source's plane pointer as well. Clearing it keeps each plane with
        // one owner, so destroying both images frees it once.
        p_image_dest->comps[compno].data = nullptr;
    }

    p_image_dest->color_space = p_image_src->color_space;
    p_image_dest->icc_profile_len = p_image_src->icc_profile_len;
    tvx_free_clear(p_image_dest->icc_profile_buf);
    if (p_image_dest->icc_profile_len) {
        p_image_dest->icc_profile_buf = static_cast<TVX_BYTE *>(tvx_malloc(p_image_dest->icc_profile_len));
        if (!p_image_dest->icc_profile_buf) {
            // A failed profile copy leaves length 0 with a null buffer, so the two agree. The
            // components copied above stay valid.
            p_image_dest->icc_profile_len = 0;
            return;
        }
        memcpy(p_image_dest->icc_profile_buf, p_image_src->icc_profile_buf, p_image_src->icc_profile_len);
    }
}
