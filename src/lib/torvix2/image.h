// Image model helpers beyond the public create/destroy.
#ifndef TVX_IMAGE_H
#define TVX_IMAGE_H

#include "tvx_includes.h"

struct tvx_cp;

tvx_image_t *tvx_image_create0(void);
// A plane of `size` bytes of zeros, aligned and freed as tvx_image_data_alloc's.
void *tvx_image_data_zalloc(TVX_SIZE_T size);
// Recomputes x0, y0, w, h of every component from the image area clipped to
// the tile grid and each component's sub-sampling and reduction factor.
void tvx_image_comp_header_update(tvx_image_t *p_image, const struct tvx_cp *p_cp);
// Copies the header, never the samples; an empty component array in the
// destination afterwards means the copy failed.
void tvx_copy_image_header(const tvx_image_t *p_image_src, tvx_image_t *p_image_dest);

#endif
