/*
 * Reads and writes rectangles of a sparse grid through one shared template, transfer, instantiated
 * once per direction. It validates the region, cuts it along block boundaries and hands each piece
 * to copy_piece, which moves it row by row. Creation allocates only the table of block pointers,
 * so a null slot is the single mark of a block that holds zeros: reads leave it null, writes fill
 * it before copying.
 */
#include "sparse_array.h"

#include <type_traits>

#include "tvx_intmath.h"
#include "tvx_malloc.h"

namespace {

// One rectangle of one block, [bx, bx + w) x [by, by + h) of the block, and
// the buffer position of its top-left value. Buffer offsets are computed in
// size_t: a stride times a coordinate may exceed 32 bits.
template <bool kRead>
void copy_piece(TVX_INT32 *block, TVX_UINT32 block_width, TVX_UINT32 bx, TVX_UINT32 by, TVX_UINT32 w, TVX_UINT32 h,
                typename std::conditional<kRead, TVX_INT32 *, const TVX_INT32 *>::type buf, size_t col_stride,
                size_t line_stride) {
    for (TVX_UINT32 j = 0; j < h; ++j) {
        auto *line = buf + static_cast<size_t>(j) * line_stride;
        // Only a read can arrive with a null block, since transfer allocates the slot before a
        // write; the null is kept in bline to select the zero fill.
        TVX_INT32 *bline = block != nullptr ? block + (static_cast<size_t>(by) + j) * block_width + bx : nullptr;
        if constexpr (kRead) {
            TVX_INT32 *dst = line;
            if (bline == nullptr) {
                if (col_stride == 1) {
                    memset(dst, 0, static_cast<size_t>(w) * sizeof(TVX_INT32));
                } else {
                    // Only every col_stride-th value is touched: with a stride of 3 and w = 3,
                    // indexes 0, 3 and 6 are cleared and the values between them keep their
                    // contents.
                    for (TVX_UINT32 i = 0; i < w; ++i) dst[static_cast<size_t>(i) * col_stride] = 0;
                }
            } else if (col_stride == 1) {
                memcpy(dst, bline, static_cast<size_t>(w) * sizeof(TVX_INT32));
            } else {
                for (TVX_UINT32 i = 0; i < w; ++i) dst[static_cast<size_t>(i) * col_stride] = bline[i];
            }
        } else {
            if (col_stride == 1) {
                memcpy(bline, line, static_cast<size_t>(w) * sizeof(TVX_INT32));
            } else {
                for (TVX_UINT32 i = 0; i < w; ++i) bline[i] = line[static_cast<size_t>(i) * col_stride];
            }
        }
    }
}

// The array can be const even for a write, because only the slots and words behind data_blocks
// change, not the fields of the struct.
template <bool kRead>
TVX_BOOL transfer(const tvx_sparse_array_int32_t *sa, TVX_UINT32 x0, TVX_UINT32 y0, TVX_UINT32 x1, TVX_UINT32 y1,
                  typename std::conditional<kRead, TVX_INT32 *, const TVX_INT32 *>::type buf, TVX_UINT32 col_stride,
                  TVX_UINT32 line_stride, TVX_BOOL forgiving) {
    if (!tvx_sparse_array_is_region_valid(sa, x0, y0, x1, y1)) return forgiving;
    const TVX_UINT32 bw = sa->block_width;
    const TVX_UINT32 bh = sa->block_height;
    // Region bounds are at most width and height, so y + h and x + w below
    // cannot wrap.
    for (TVX_UINT32 y = y0; y < y1;) {
        // The first piece ends at the next block boundary, later ones start on a boundary, and the
        // last is cut at the region's end. The x loop works alike: with bw = 64, x from 50 to 200
        // gives widths 14, 64, 64 and 8.
        const TVX_UINT32 by = y % bh;
        const TVX_UINT32 h = tvx_uint_min(bh - by, y1 - y);
        TVX_INT32 **block_row = sa->data_blocks + static_cast<size_t>(y / bh) * sa->block_count_hor;
        for (TVX_UINT32 x = x0; x < x1;) {
            const TVX_UINT32 bx = x % bw;
            const TVX_UINT32 w = tvx_uint_min(bw - bx, x1 - x);
            TVX_INT32 **slot = block_row + x / bw;
            if constexpr (!kRead) {
                // The block must start zeroed, as this piece may cover only part of it and the
                // rest still has to read as zeros.
                if (*slot == nullptr) {
                    *slot = static_cast<TVX_INT32 *>(tvx_calloc(static_cast<size_t>(bw) * bh, sizeof(TVX_INT32)));
                    if (*slot == nullptr) return TVX_FALSE;
                }
            }
            copy_piece<kRead>(
                *slot, bw, bx, by, w, h,
                buf + static_cast<size_t>(y - y0) * line_stride + static_cast<size_t>(x - x0) * col_stride, col_stride,
                line_stride);
            x += w;
        }
        // h depends on y alone, so all pieces of this row of blocks had the same height and the
        // whole strip is done.
        y += h;
    }
    return TVX_TRUE;
}

}  // namespace

tvx_sparse_array_int32_t *tvx_sparse_array_int32_create(TVX_UINT32 width, TVX_UINT32 height, TVX_UINT32 block_width,
                                                        TVX_UINT32 block_height) {
    // Zero block sizes must be refused first, because the checks below divide by them.
    if (width == 0 || height == 0 || block_width == 0 || block_height == 0) return nullptr;
    // A block's byte size must fit in 32 bits.
    if (block_width > (static_cast<TVX_UINT32>(~0u)) / block_height / 4) return nullptr;
    // Rounded up so that a partial last block gets a slot: width 100 with blocks of 64 gives 2.
    // Edge blocks are still allocated at full size, which keeps the row pitch equal to block_width
    // everywhere.
    const TVX_UINT32 count_hor = tvx_uint_ceildiv(width, block_width);
    const TVX_UINT32 count_ver = tvx_uint_ceildiv(height, block_height);
    // Multiplied in 64 bits, since 65536 x 65536 would wrap to 0 in 32 bits and pass.
    if (static_cast<TVX_UINT64>(count_hor) * count_ver > static_cast<TVX_UINT64>(static_cast<TVX_UINT32>(~0u)))
        return nullptr;

    tvx_sparse_array_int32_t *sa =
        static_cast<tvx_sparse_array_int32_t *>(tvx_calloc(1, sizeof(tvx_sparse_array_int32_t)));
    if (sa == nullptr) return nullptr;
    sa->width = width;
    sa->height = height;
    sa->block_width = block_width;
    sa->block_height = block_height;
    sa->block_count_hor = count_hor;
    sa->block_count_ver = count_ver;
    sa->data_blocks =
        static_cast<TVX_INT32 **>(tvx_calloc(static_cast<size_t>(count_hor) * count_ver, sizeof(TVX_INT32 *)));
    if (sa->data_blocks == nullptr) {
        tvx_free(sa);
        return nullptr;
    }
    return sa;
}

void tvx_sparse_array_int32_free(tvx_sparse_array_int32_t *sa) {
    if (sa == nullptr) return;
    const size_t count = static_cast<size_t>(sa->block_count_hor) * sa->block_count_ver;
    // Blocks go before the table, which holds the only pointers to them.
    for (size_t i = 0; i < count; ++i) tvx_free(sa->data_blocks[i]);
    tvx_free(sa->data_blocks);
    tvx_free(sa);
}

TVX_BOOL tvx_sparse_array_is_region_valid(const tvx_sparse_array_int32_t *sa, TVX_UINT32 x0, TVX_UINT32 y0,
                                          TVX_UINT32 x1, TVX_UINT32 y1) {
    // Upper bounds are exclusive, so x1 == width is accepted while x0 == width is not.
    return !(x0 >= sa->width || x1 <= x0 || x1 > sa->width || y0 >= sa->height || y1 <= y0 || y1 > sa->height);
}

TVX_BOOL tvx_sparse_array_int32_read_or_write(tvx_sparse_array_int32_t *sa, TVX_UINT32 x0, TVX_UINT32 y0, TVX_UINT32 x1,
                                              TVX_UINT32 y1, TVX_INT32 *buf, TVX_UINT32 buf_col_stride,
                                              TVX_UINT32 buf_line_stride, TVX_BOOL forgiving, TVX_BOOL is_read_op) {
    if (is_read_op) return transfer<true>(sa, x0, y0, x1, y1, buf, buf_col_stride, buf_line_stride, forgiving);
    return transfer<false>(sa, x0, y0, x1, y1, buf, buf_col_stride, buf_line_stride, forgiving);
}

// On a valid region this cannot fail and allocates nothing.
TVX_BOOL tvx_sparse_array_int32_read(const tvx_sparse_array_int32_t *sa, TVX_UINT32 x0, TVX_UINT32 y0, TVX_UINT32 x1,
                                     TVX_UINT32 y1, TVX_INT32 *dest, TVX_UINT32 dest_col_stride,
                                     TVX_UINT32 dest_line_stride, TVX_BOOL forgiving) {
    return transfer<true>(sa, x0, y0, x1, y1, dest, dest_col_stride, dest_line_stride, forgiving);
}

// `forgiving` covers invalid regions only; a failed block allocation returns false whatever its
// value.
TVX_BOOL tvx_sparse_array_int32_write(tvx_sparse_array_int32_t *sa, TVX_UINT32 x0, TVX_UINT32 y0, TVX_UINT32 x1,
                                      TVX_UINT32 y1, const TVX_INT32 *src, TVX_UINT32 src_col_stride,
                                      TVX_UINT32 src_line_stride, TVX_BOOL forgiving) {
    return transfer<false>(sa, x0, y0, x1, y1, src, src_col_stride, src_line_stride, forgiving);
}
