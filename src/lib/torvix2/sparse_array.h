// Sparse 2-D array of 32-bit words, cut into blocks that are allocated on
// first write. Absent blocks read as zeros. Words are copied as they are, so
// float bit patterns pass through unchanged.
#ifndef TVX_SPARSE_ARRAY_H
#define TVX_SPARSE_ARRAY_H

#include "tvx_includes.h"

typedef struct tvx_sparse_array_int32 {
    TVX_UINT32 width;
    TVX_UINT32 height;
    TVX_UINT32 block_width;
    TVX_UINT32 block_height;
    TVX_UINT32 block_count_hor;
    TVX_UINT32 block_count_ver;
    // block_count_hor x block_count_ver entries, row of blocks by row of
    // blocks; null where nothing has been written yet.
    TVX_INT32 **data_blocks;
} tvx_sparse_array_int32_t;

// Null when a size is 0, when one block's byte size or the block count does
// not fit in 32 bits, or on allocation failure.
tvx_sparse_array_int32_t *tvx_sparse_array_int32_create(TVX_UINT32 width, TVX_UINT32 height, TVX_UINT32 block_width,
                                                        TVX_UINT32 block_height);

void tvx_sparse_array_int32_free(tvx_sparse_array_int32_t *sa);

// [x0, x1) x [y0, y1) is non-empty and lies inside the array.
TVX_BOOL tvx_sparse_array_is_region_valid(const tvx_sparse_array_int32_t *sa, TVX_UINT32 x0, TVX_UINT32 y0,
                                          TVX_UINT32 x1, TVX_UINT32 y1);

// Region transfers. Value (x, y) is at buffer index
// (y - y0) * line_stride + (x - x0) * col_stride. An invalid region changes
// nothing and returns `forgiving`; a write fails only when a block cannot be
// allocated, leaving the pieces already written in place.
TVX_BOOL tvx_sparse_array_int32_read_or_write(tvx_sparse_array_int32_t *sa, TVX_UINT32 x0, TVX_UINT32 y0, TVX_UINT32 x1,
                                              TVX_UINT32 y1, TVX_INT32 *buf, TVX_UINT32 buf_col_stride,
                                              TVX_UINT32 buf_line_stride, TVX_BOOL forgiving, TVX_BOOL is_read_op);

TVX_BOOL tvx_sparse_array_int32_read(const tvx_sparse_array_int32_t *sa, TVX_UINT32 x0, TVX_UINT32 y0, TVX_UINT32 x1,
                                     TVX_UINT32 y1, TVX_INT32 *dest, TVX_UINT32 dest_col_stride,
                                     TVX_UINT32 dest_line_stride, TVX_BOOL forgiving);

TVX_BOOL tvx_sparse_array_int32_write(tvx_sparse_array_int32_t *sa, TVX_UINT32 x0, TVX_UINT32 y0, TVX_UINT32 x1,
                                      TVX_UINT32 y1, const TVX_INT32 *src, TVX_UINT32 src_col_stride,
                                      TVX_UINT32 src_line_stride, TVX_BOOL forgiving);

#endif
