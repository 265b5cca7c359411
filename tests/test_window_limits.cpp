// A window of a tile far larger than itself costs what the window holds
// and what the stream fills: tiles whose whole-tile buffers would take
// gigabytes decode their window, and the inputs kept in ../shared/limits end
// within their goals; only a tile whose precinct records alone pass 1 GiB is
// refused, with the size named. Heap peaks are counted by wrapping the
// allocator (not under the sanitizers, which bring their own).
#include <gtest/gtest.h>

#include <filesystem>

#include "heap_count.h"
#include "test_util.h"

namespace {

using tvxtest::Bytes;

constexpr long long kGiB = 1LL << 30;

// One grey 8-bit tile of w x h samples from (x0, y0), 5 levels, 64x64
// code-blocks, one empty packet per resolution; precincts of 2^prc x 2^prc
// at every level when prc is given.
std::vector<uint8_t> one_big_tile(uint32_t w, uint32_t h, uint32_t x0 = 0, uint32_t y0 = 0, uint8_t prc = 0) {
    Bytes b;
    b.u16(0xFF4F);
    Bytes siz;
    siz.u16(0).u32(x0 + w).u32(y0 + h).u32(x0).u32(y0).u32(w).u32(h).u32(x0).u32(y0).u16(1).u8(7).u8(1).u8(1);
    b.segment(0xFF51, siz.v);
    std::vector<uint8_t> cod = {uint8_t(prc ? 0x01 : 0x00), 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x01};
    if (prc)
        for (int r = 0; r < 6; ++r) cod.push_back(uint8_t(prc << 4 | prc));
    b.segment(0xFF52, cod);
    Bytes qcd;
    qcd.u8(0x40);
    for (int i = 0; i < 16; ++i) qcd.u8(0x48);
    b.segment(0xFF5C, qcd.v);
    b.u16(0xFF90).u16(10).u16(0).u32(12 + 2 + 6).u8(0).u8(1).u16(0xFF93);
    for (int i = 0; i < 6; ++i) b.u8(0);
    b.u16(0xFFD9);
    return b.v;
}

struct Outcome {
    bool header = false, decoded = false;
    std::string errors;
    uint32_t w = 0, h = 0;
    int32_t first = 0;
    long long peak = 0;  // heap bytes of the decode beyond the input
};

// Header, window (the fuzz target's when win is null: at most 1024 x 1024 at
// the image origin), decode, within a memory limit when one is given.
Outcome decode_window(const std::vector<uint8_t> &data, const int32_t *win, TVX_UINT64 limit = 0) {
    Outcome o;
    const long long base = tvxheap::live();
    tvxheap::reset_peak();
    tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
    tvxtest::Messages msgs;
    msgs.attach(codec);
    tvx_decoder_set_memory_limit(codec, limit);
    tvx_stream_t stream = tvxtest::memory_stream(data);
    tvx_image_t *image = nullptr;
    o.header = tvx_read_header(stream, codec, &image);
    if (o.header) {
        int32_t w[4];
        if (win) {
            std::copy(win, win + 4, w);
        } else {
            w[0] = (int32_t)image->x0;
            w[1] = (int32_t)image->y0;
            w[2] = (int32_t)(image->x0 + std::min<uint32_t>(image->x1 - image->x0, 1024));
            w[3] = (int32_t)(image->y0 + std::min<uint32_t>(image->y1 - image->y0, 1024));
        }
        o.decoded = tvx_set_decode_area(codec, image, w[0], w[1], w[2], w[3]) && tvx_decode(codec, stream, image);
        if (o.decoded) {
            o.w = image->comps[0].w;
            o.h = image->comps[0].h;
            o.first = image->comps[0].data ? image->comps[0].data[0] : -1;
        }
    }
    o.errors = msgs.all_errors();
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
    tvx_image_destroy(image);
    o.peak = tvxheap::peak() - base;
    return o;
}

// Tiles of 1.6 GB, 17 GB and 0.5 GB of samples (the last two rows 67
// million samples long): the window decodes, for its own samples and the
// tile's code-block records, about 90 bytes for each code-block (of 64 x 64
// samples, or of 64 x 1 in the thin tile).
TEST(WindowLimits, WindowOfAHugeTileCostsTheWindow) {
    struct Case {
        uint32_t w, h;
        int32_t win[4];
        long long heap;  // most heap the decode may take
    };
    const Case cases[] = {
        {20000, 20000, {0, 0, 1024, 64}, 64LL << 20},
        {65536, 65536, {30000, 40000, 30256, 40256}, 256LL << 20},
        {0x04000000u, 2, {5, 0, 1029, 2}, 512LL << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
        const Outcome o = decode_window(one_big_tile(c.w, c.h), c.win);
        ASSERT_TRUE(o.decoded) << o.errors;
        EXPECT_EQ(o.w, (uint32_t)(c.win[2] - c.win[0]));
        EXPECT_EQ(o.h, (uint32_t)(c.win[3] - c.win[1]));
        EXPECT_EQ(o.first, 128);  // empty packets: mid-grey
        if (tvxheap::counting()) {
            EXPECT_LT(o.peak, c.heap);
        }
        RecordProperty(std::to_string(c.w) + "x" + std::to_string(c.h) + "_heap_MB", (int)(o.peak >> 20));
    }
}

// 2^30 x 64 samples are 16 million code-blocks: the codestream fills none,
// so the window costs its own samples and the tile's precinct records. With
// precincts of 2 x 2 the precinct records alone pass the bound, and the
// tile is refused with their size named.
TEST(WindowLimits, TreeCostsWhatTheStreamFillsAndPrecinctsAreBounded) {
    const Outcome o = decode_window(one_big_tile(0x40000000u, 64), nullptr);
    ASSERT_TRUE(o.decoded) << o.errors;
    EXPECT_EQ(o.first, 128);
    if (tvxheap::counting()) {
        EXPECT_LT(o.peak, 32LL << 20);  // 2^16 precincts of 2^15 at the top levels
    }
    const Outcome small = decode_window(one_big_tile(0x40000000u, 64, 0, 0, 1), nullptr);
    ASSERT_TRUE(small.header);
    EXPECT_FALSE(small.decoded);
    EXPECT_NE(small.errors.find("bytes of precinct records, more than the 1073741824 allowed"), std::string::npos)
        << small.errors;
    if (tvxheap::counting()) {
        EXPECT_LT(small.peak, 16LL << 20);
    }
}

// Windows at the far end of the grid (its precinct grid, of 2^15, must
// still end below 2^31), with odd edges: no coordinate arithmetic may
// overflow on the way (UBSan watches).
TEST(WindowLimits, WindowsAtTheEndOfTheGrid) {
    const uint32_t end = 0x7FFF8000u, x0 = end - 0x1003, y0 = end - 0x1001;
    const std::vector<uint8_t> data = one_big_tile(end - x0, end - y0, x0, y0);
    const int32_t e = (int32_t)end;
    const int32_t wins[][4] = {
        {(int32_t)x0 + 1, (int32_t)y0 + 3, (int32_t)x0 + 4, (int32_t)y0 + 6},
        {e - 15, e - 14, e, e},
        {e - 1, e - 1, e, e},
        {e - 3, e - 2, 0x7FFFFFFF, 0x7FFFFFFF},  // clamped to the image
    };
    for (const auto &w : wins) {
        SCOPED_TRACE(::testing::Message() << w[0] << "," << w[1] << "," << w[2] << "," << w[3]);
        const Outcome o = decode_window(data, w);
        ASSERT_TRUE(o.decoded) << o.errors;
        EXPECT_EQ(o.w, (uint32_t)(std::min(w[2], e) - w[0]));
        EXPECT_EQ(o.h, (uint32_t)(std::min(w[3], e) - w[1]));
        EXPECT_EQ(o.first, 128);
    }
}

TEST(WindowLimits, WindowOfAnOrdinaryTileStillDecodes) {
    const int32_t win[4] = {100, 100, 200, 164};
    const Outcome o = decode_window(one_big_tile(4096, 4096), win);
    ASSERT_TRUE(o.decoded) << o.errors;
    EXPECT_EQ(o.w, 100u);
    EXPECT_EQ(o.h, 64u);
    EXPECT_EQ(o.first, 128);
}

// The inputs of ../shared/limits, which once cost far more than their size,
// through the fuzz target's path (header, a window of at most 1024 x 1024 at
// the image origin, decode, within 1 GiB): each ends as recorded here, and
// none takes more than 256 MB of heap.
TEST(WindowLimits, LimitsFilesEndAsRecordedWithinTheMemoryGoal) {
    const std::string dir = tvxtest::limits_dir();
    if (dir.empty()) GTEST_SKIP() << "limits folder not found (set TVX_LIMITS)";
    struct Expected {
        const char *file;
        const char *error;  // nullptr: decodes; else part of an error it ends with
    };
    const Expected expected[] = {
        {"afl-4294246401x1-tile50M-154B.j2k", nullptr},
        {"afl-spliced-50KB.j2k", "Stream too short, expected SOT"},  // ends before its tile-parts do
        {"afl-tile134Mx128-233B.j2k", "Not enough space for required EPH marker"},
        // 1024 components of 1024 x 1024 samples: the budget refuses them.
        {"oom-1024comps-1024x1024-3150B.j2k",
         "Decoding needs 4294967296 more bytes for tile buffers, past the memory limit of 1073741824 bytes"},
        {"rss-65535tiles-5720B.j2k", "Marker is not compliant with its position"},
        {"slow-65025tiles-4x4-910KB.j2k", nullptr},
    };
    size_t seen = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".j2k") continue;
        ++seen;
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        const Expected *want = nullptr;
        for (const Expected &x : expected)
            if (name == x.file) want = &x;
        ASSERT_NE(want, nullptr) << "a new file: record how it ends";
        const Outcome o = decode_window(tvxtest::read_file(e.path().string()), nullptr, kGiB);
        ASSERT_TRUE(o.header) << o.errors;
        if (want->error) {
            EXPECT_FALSE(o.decoded);
            EXPECT_NE(o.errors.find(want->error), std::string::npos) << o.errors;
        } else {
            EXPECT_TRUE(o.decoded) << o.errors;
        }
        if (tvxheap::counting()) {
            EXPECT_LT(o.peak, 256LL << 20);
        }
        RecordProperty(name + "_heap_MB", (int)(o.peak >> 20));
    }
    EXPECT_EQ(seen, sizeof expected / sizeof expected[0]);
}

}  // namespace
