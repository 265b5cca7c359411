// A window decode of a tile far larger than the window is refused quickly,
// without building the tile's tree or buffers.
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using tvxtest::Bytes;

// One grey 8-bit tile of w x h samples, 5 levels, 64x64 code-blocks, one
// empty packet per resolution.
std::vector<uint8_t> one_big_tile(uint32_t w, uint32_t h) {
    Bytes b;
    b.u16(0xFF4F);
    Bytes siz;
    siz.u16(0).u32(w).u32(h).u32(0).u32(0).u32(w).u32(h).u32(0).u32(0).u16(1).u8(7).u8(1).u8(1);
    b.segment(0xFF51, siz.v);
    b.segment(0xFF52, {0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x01});
    Bytes qcd;
    qcd.u8(0x40);
    for (int i = 0; i < 16; ++i) qcd.u8(0x48);
    b.segment(0xFF5C, qcd.v);
    b.u16(0xFF90).u16(10).u16(0).u32(12 + 2 + 6).u8(0).u8(1).u16(0xFF93);
    for (int i = 0; i < 6; ++i) b.u8(0);
    b.u16(0xFFD9);
    return b.v;
}

struct Case {
    uint32_t w, h;
    const char *needle;  // part of the refusal
};

TEST(WindowLimits, HugeTileWithSmallWindowIsRefused) {
    const Case cases[] = {
        {0x40000000u, 64, "bytes of code-block records"},  // a tree of millions of code-blocks
        {20000, 20000, "bytes of tile buffers"},         // a small tree, a 1.6 GB buffer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.w);
        const std::vector<uint8_t> data = one_big_tile(c.w, c.h);
        tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
        tvxtest::Messages msgs;
        msgs.attach(codec);
        tvx_stream_t stream = tvxtest::memory_stream(data);
        tvx_image_t *image = nullptr;
        ASSERT_TRUE(tvx_read_header(stream, codec, &image)) << msgs.all_errors();
        ASSERT_TRUE(tvx_set_decode_area(codec, image, 0, 0, 1024, 64));
        EXPECT_FALSE(tvx_decode(codec, stream, image));
        EXPECT_NE(msgs.all_errors().find(c.needle), std::string::npos) << msgs.all_errors();
        tvx_stream_destroy(stream);
        tvx_destroy_codec(codec);
        tvx_image_destroy(image);
    }
}

TEST(WindowLimits, WindowOfAnOrdinaryTileStillDecodes) {
    const std::vector<uint8_t> data = one_big_tile(4096, 4096);
    tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
    tvxtest::Messages msgs;
    msgs.attach(codec);
    tvx_stream_t stream = tvxtest::memory_stream(data);
    tvx_image_t *image = nullptr;
    ASSERT_TRUE(tvx_read_header(stream, codec, &image));
    ASSERT_TRUE(tvx_set_decode_area(codec, image, 100, 100, 200, 164));
    ASSERT_TRUE(tvx_decode(codec, stream, image)) << msgs.all_errors();
    EXPECT_EQ(image->comps[0].w, 100u);
    EXPECT_EQ(image->comps[0].h, 64u);
    EXPECT_EQ(image->comps[0].data[0], 128);  // empty packets: mid-grey
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
    tvx_image_destroy(image);
}

}  // namespace
