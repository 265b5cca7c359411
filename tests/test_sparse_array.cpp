// Sparse array: region transfers against a dense reference, lazy blocks,
// refused regions and sizes, strided buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sparse_array.h"

namespace {

// Exercises creation, lazy block allocation, region checks and strided transfers of a 32-bit
// integer sparse array. Arrays are held in an owning pointer that frees them when a test ends,
// even after a failed assertion. Besides comparing sample values, the tests look into the block
// table, since a block pointer stays null until a write reaches that block. Regions are given as
// x0, y0, x1, y1 with the end coordinates exclusive, followed by the buffer, its column stride and
// its line stride, both counted in samples.
struct SaDeleter {
    void operator()(tvx_sparse_array_int32_t *sa) const { tvx_sparse_array_int32_free(sa); }
};
using SaPtr = std::unique_ptr<tvx_sparse_array_int32_t, SaDeleter>;

// Holds null when creation is refused, so callers assert on the result before using it.
SaPtr make(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    return SaPtr(tvx_sparse_array_int32_create(w, h, bw, bh));
}

// Counts non-null table entries. The cast widens the product before multiplying, so the block
// count is not computed in 32 bits.
size_t allocated_blocks(const tvx_sparse_array_int32_t *sa) {
    size_t n = 0;
    for (size_t i = 0; i < (size_t)sa->block_count_hor * sa->block_count_ver; ++i) n += sa->data_blocks[i] != nullptr;
    return n;
}

TEST(SparseArrayCreate, RefusedSizes) {
    // Several rows would look harmless if the products were taken in 32 bits: 0xFFFFFFFF *
    // 0xFFFFFFFF wraps to 1, and 0x10000 * 0x10001 wraps to 65536.
    struct Case {
        uint32_t w, h, bw, bh;
        const char *why;
    } cases[] = {
        {0, 10, 4, 4, "zero width"},
        {10, 0, 4, 4, "zero height"},
        {10, 10, 0, 4, "zero block width"},
        {10, 10, 4, 0, "zero block height"},
        {65536, 16384, 65536, 16384, "block of 2^32 bytes"},
        {100, 100, 65536, 16384, "block of 2^32 bytes over a small array"},
        {1, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, "block size product wraps"},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1, "block count of 2^64"},
        {0x10000, 0x10001, 1, 1, "block count just over 2^32"},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 64, 64, "2^52 blocks of 64 x 64"},
    };
    for (const auto &c : cases) EXPECT_EQ(tvx_sparse_array_int32_create(c.w, c.h, c.bw, c.bh), nullptr) << c.why;
}

TEST(SparseArrayCreate, Geometry) {
    // Block counts round up: 100 / 64 gives 2 and 65 / 64 gives 2. In the last row 65535 * 65537
    // is exactly 0xFFFFFFFF, and rounding up by first adding 65534 to the width would wrap in 32
    // bits and yield 0 blocks.
    struct Case {
        uint32_t w, h, bw, bh, count_hor, count_ver;
    } cases[] = {
        {100, 70, 64, 64, 2, 2},
        {64, 64, 64, 64, 1, 1},
        {65, 1, 64, 64, 2, 1},
        {1, 1, 64, 64, 1, 1},
        {65535, 16384, 65535, 16384, 1, 1},    // largest block of fewer than 2^32 bytes
        {0xFFFFFFFFu, 1, 65535, 1, 65537, 1},  // widest array, small table
    };
    for (const auto &c : cases) {
        SaPtr sa = make(c.w, c.h, c.bw, c.bh);
        ASSERT_NE(sa, nullptr) << c.w << "x" << c.h << " / " << c.bw << "x" << c.bh;
        EXPECT_EQ(sa->block_count_hor, c.count_hor);
        EXPECT_EQ(sa->block_count_ver, c.count_ver);
        EXPECT_EQ(allocated_blocks(sa.get()), 0u);
    }
    // Freeing null must be accepted; returning from the call is the whole check.
    tvx_sparse_array_int32_free(nullptr);
}

TEST(SparseArray, LazyBlocks) {
    SaPtr sa = make(100, 70, 64, 64);
    ASSERT_NE(sa, nullptr);
    // The filler 77 shows that the read itself stores the zeros for absent blocks instead of
    // skipping them.
    std::vector<int32_t> buf(100 * 70, 77);
    EXPECT_TRUE(tvx_sparse_array_int32_read(sa.get(), 0, 0, 100, 70, buf.data(), 1, 100, TVX_FALSE));
    EXPECT_EQ(buf, std::vector<int32_t>(100 * 70, 0));
    EXPECT_EQ(allocated_blocks(sa.get()), 0u);

    const int32_t one = -5;
    EXPECT_TRUE(tvx_sparse_array_int32_write(sa.get(), 70, 65, 71, 66, &one, 1, 1, TVX_FALSE));
    EXPECT_EQ(allocated_blocks(sa.get()), 1u);
    // The table is row-major with two blocks per row: 70 / 64 = 1 and 65 / 64 = 1, so the sample
    // lies in entry 3.
    EXPECT_NE(sa->data_blocks[1 * 2 + 1], nullptr);
    int32_t back = 0;
    EXPECT_TRUE(tvx_sparse_array_int32_read(sa.get(), 70, 65, 71, 66, &back, 1, 1, TVX_FALSE));
    EXPECT_EQ(back, -5);

    // A 2 x 2 region across the corner where four blocks meet.
    const int32_t quad[4] = {1, 2, 3, 4};
    // Each value lands in a different block: 1 at (63,63), 2 at (64,63), 3 at (63,64) and 4 at
    // (64,64). The last block exists already, so the count goes from 1 to 4.
    EXPECT_TRUE(tvx_sparse_array_int32_write(sa.get(), 63, 63, 65, 65, quad, 1, 2, TVX_FALSE));
    EXPECT_EQ(allocated_blocks(sa.get()), 4u);
    int32_t got[4] = {};
    EXPECT_TRUE(tvx_sparse_array_int32_read(sa.get(), 63, 63, 65, 65, got, 1, 2, TVX_FALSE));
    EXPECT_EQ(std::vector<int32_t>(got, got + 4), std::vector<int32_t>(quad, quad + 4));
}

TEST(SparseArray, InvalidRegionsChangeNothing) {
    const uint32_t W = 20, H = 10;
    struct Region {
        uint32_t x0, y0, x1, y1;
    } regions[] = {
        {3, 2, 3, 5},                      // x1 = x0
        {3, 2, 5, 2},                      // y1 = y0
        {5, 2, 3, 5},                      // x1 < x0
        {3, 6, 5, 5},                      // y1 < y0
        {3, 2, W + 1, 5},                  // x1 > width
        {3, 2, 5, H + 1},                  // y1 > height
        {W, 2, W + 1, 5},                  // x0 = width
        {3, H, 5, H + 1},                  // y0 = height
        {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 1},  // far outside
        {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    SaPtr sa = make(W, H, 4, 4);
    ASSERT_NE(sa, nullptr);
    std::vector<int32_t> src(64, 9);
    for (const auto &r : regions) {
        SCOPED_TRACE(std::to_string(r.x0) + "," + std::to_string(r.y0) + " - " + std::to_string(r.x1) + "," +
                     std::to_string(r.y1));
        EXPECT_FALSE(tvx_sparse_array_is_region_valid(sa.get(), r.x0, r.y0, r.x1, r.y1));
        // For an invalid region the return value is the forgiving flag itself; in both modes the
        // destination keeps its contents and no block is allocated.
        for (TVX_BOOL forgiving : {TVX_FALSE, TVX_TRUE}) {
            std::vector<int32_t> dest(64, 123);
            EXPECT_EQ(tvx_sparse_array_int32_read(sa.get(), r.x0, r.y0, r.x1, r.y1, dest.data(), 1, 1, forgiving),
                      forgiving);
            EXPECT_EQ(dest, std::vector<int32_t>(64, 123));
            EXPECT_EQ(tvx_sparse_array_int32_write(sa.get(), r.x0, r.y0, r.x1, r.y1, src.data(), 1, 1, forgiving),
                      forgiving);
            EXPECT_EQ(tvx_sparse_array_int32_read_or_write(sa.get(), r.x0, r.y0, r.x1, r.y1, src.data(), 1, 1,
                                                           forgiving, TVX_FALSE),
                      forgiving);
            EXPECT_EQ(allocated_blocks(sa.get()), 0u);
        }
    }
    // Ends equal to the array size are valid because they are exclusive; the second call covers
    // just the last sample.
    EXPECT_TRUE(tvx_sparse_array_is_region_valid(sa.get(), 0, 0, W, H));
    EXPECT_TRUE(tvx_sparse_array_is_region_valid(sa.get(), W - 1, H - 1, W, H));
}

// Random transfers with random strides, mirrored into a dense array.
TEST(SparseArray, MatchesDenseReference) {
    // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937 rng(2024);
    for (int round = 0; round < 40; ++round) {
        const uint32_t W = 1 + rng() % 90, H = 1 + rng() % 90;
        const uint32_t bw = 1 + rng() % 17, bh = 1 + rng() % 17;
        SCOPED_TRACE("array " + std::to_string(W) + "x" + std::to_string(H) + " blocks " + std::to_string(bw) + "x" +
                     std::to_string(bh));
        SaPtr sa = make(W, H, bw, bh);
        ASSERT_NE(sa, nullptr);
        std::vector<int32_t> ref(W * H, 0);
        std::set<size_t> touched;  // blocks that a write covered
        for (int op = 0; op < 60; ++op) {
            uint32_t x0 = rng() % W, y0 = rng() % H;
            // The remainder is at most W - x0 - 1, so x1 runs from x0 + 1 to W and the region is
            // neither empty nor outside; y1 likewise.
            uint32_t x1 = x0 + 1 + rng() % (W - x0), y1 = y0 + 1 + rng() % (H - y0);
            const uint32_t rw = x1 - x0, rh = y1 - y0;
            // Column stride 1 (runs), 2 (interleaved, as the wavelet loads),
            // or transposed (column stride = region height, line stride 1).
            uint32_t col, line;
            switch (rng() % 4) {
                case 0:
                    col = 1, line = rw;
                    break;
                case 1:
                    col = 1, line = rw + rng() % 5;
                    break;
                case 2:
                    col = 2 + rng() % 3, line = col * rw + rng() % 3;
                    break;
                default:
                    col = rh, line = 1;
                    break;
            }
            // One past the index of the region's last sample. With rw = 3, rh = 2, col = 2 and
            // line = 6 this is 6 + 4 + 1 = 11.
            const size_t span = (size_t)(rh - 1) * line + (size_t)(rw - 1) * col + 1;
            const int32_t sentinel = 0x5A5A5A5A;
            // Four extra elements catch a read that runs past the region. In a write, the gaps
            // keep the sentinel, so a wrong stride carries it into the array and a later read can
            // expose it.
            std::vector<int32_t> buf(span + 4, sentinel);
            auto at = [&](uint32_t x, uint32_t y) -> int32_t & {
                return buf[(size_t)(y - y0) * line + (size_t)(x - x0) * col];
            };
            // The regions here are valid, so the flag must not affect the result.
            const TVX_BOOL forgiving = rng() & 1;
            if (rng() % 2 == 0) {
                for (uint32_t y = y0; y < y1; ++y)
                    for (uint32_t x = x0; x < x1; ++x) at(x, y) = ref[y * W + x] = (int32_t)rng();
                ASSERT_TRUE(tvx_sparse_array_int32_write(sa.get(), x0, y0, x1, y1, buf.data(), col, line, forgiving));
                // Because y1 is exclusive, the last block row comes from y1 - 1: with bh = 8 and
                // y1 = 16 it is 1, where y1 / bh would give 2.
                for (uint32_t by = y0 / bh; by <= (y1 - 1) / bh; ++by)
                    for (uint32_t bx = x0 / bw; bx <= (x1 - 1) / bw; ++bx)
                        touched.insert((size_t)by * sa->block_count_hor + bx);
            } else {
                ASSERT_TRUE(tvx_sparse_array_int32_read(sa.get(), x0, y0, x1, y1, buf.data(), col, line, forgiving));
                std::vector<int32_t> expect(span + 4, sentinel);
                for (uint32_t y = y0; y < y1; ++y)
                    for (uint32_t x = x0; x < x1; ++x)
                        expect[(size_t)(y - y0) * line + (size_t)(x - x0) * col] = ref[y * W + x];
                // Comparing whole buffers also checks that the gaps between samples and the tail
                // were left alone.
                ASSERT_EQ(buf, expect) << "read " << x0 << "," << y0 << " - " << x1 << "," << y1 << " col " << col
                                       << " line " << line;
            }
        }
        std::vector<int32_t> all(W * H, -1);
        ASSERT_TRUE(tvx_sparse_array_int32_read(sa.get(), 0, 0, W, H, all.data(), 1, W, TVX_FALSE));
        EXPECT_EQ(all, ref);
        // A block must exist exactly when some write covered it, which also proves that the reads
        // above allocated nothing.
        for (size_t i = 0; i < (size_t)sa->block_count_hor * sa->block_count_ver; ++i)
            EXPECT_EQ(sa->data_blocks[i] != nullptr, touched.count(i) == 1) << "block " << i;
    }
}

}  // namespace
