// The decoder's memory limit: each large consumer refuses what would pass
// it, naming what it needed and the limit, and a limit that is not reached
// changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codestream_builder.h"
#include "test_util.h"

namespace {

using tvxtest::Bytes;

struct StreamSpec {
    uint32_t w = 0, h = 0, tdx = 0, tdy = 0;
    uint32_t comps = 1;
    uint32_t levels = 1;
    uint32_t cblk = 4;       // code-block size exponent minus 2
    uint32_t precincts = 0;  // precinct size exponent at every level (0: the largest)
    uint32_t layers = 1;
    std::vector<uint8_t> tile_markers = {};  // segments in each tile-part header
    uint32_t extra_data = 0;                 // bytes of padding after each tile's packets
};

// Grey 8-bit components, 5/3, one layer; every tile one tile-part of empty
// packets (one zero byte each: one precinct per resolution).
std::vector<uint8_t> make_stream(const StreamSpec &s) {
    tvxtest::Layout l;
    l.x1 = s.w;
    l.y1 = s.h;
    l.tdx = s.tdx;
    l.tdy = s.tdy;
    l.comps.resize(s.comps);
    tvxtest::Codestream cs(l);
    tvxtest::Body prc;
    if (s.precincts)
        for (uint32_t r = 0; r <= s.levels; ++r) prc.push_back(uint8_t(s.precincts << 4 | s.precincts));
    cs.seg(0xFF51, tvxtest::siz_body(l));
    cs.seg(0xFF52, tvxtest::cod_body(s.precincts ? 1 : 0, 0, uint16_t(s.layers), 0, uint8_t(s.levels), uint8_t(s.cblk),
                                     uint8_t(s.cblk), 0, 1, prc));
    tvxtest::Bytes qcd;
    qcd.u8(0x40);
    for (uint32_t i = 0; i < 3 * s.levels + 1; ++i) qcd.u8(0x48);
    cs.seg(0xFF5C, qcd.v);
    const uint32_t packets = s.comps * (s.levels + 1);
    for (uint32_t t = 0; t < l.tiles(); ++t)
        cs.tile_part(uint16_t(t), 0, 1, tvxtest::Body(packets + s.extra_data, 0),
                     [&](tvxtest::Bytes &h) { h.raw(s.tile_markers); });
    return cs.eoc().bytes();
}

struct Outcome {
    bool header = false, decoded = false;
    std::string errors;
    std::vector<int32_t> first_plane;
};

Outcome decode(const std::vector<uint8_t> &data, TVX_UINT64 limit) {
    Outcome o;
    tvxtest::Session s(data);
    EXPECT_TRUE(tvx_decoder_set_memory_limit(s.codec, limit));
    o.header = s.header();
    o.decoded = o.header && s.decode() && s.end();
    if (o.decoded) {
        const tvx_image_comp_t &c = s.image->comps[0];
        o.first_plane.assign(c.data, c.data + c.w * c.h);
    }
    o.errors = s.msgs.all_errors();
    return o;
}

// COC for component 0: one level, 64 x 64 code-blocks, 5/3.
std::vector<uint8_t> coc_for_component_0() {
    Bytes b;
    b.segment(0xFF53, {0x00, 0x00, 0x00, 0x01, 0x04, 0x04, 0x00, 0x01});
    return b.v;
}

TEST(MemoryLimit, EachConsumerRefusesWhatPassesTheLimit) {
    constexpr TVX_UINT64 MiB = 1 << 20;
    const struct Case {
        const char *what;
        StreamSpec spec;
        TVX_UINT64 limit;
        bool header_fails;
    } cases[] = {
        // 65535 tiles of one sample.
        {"tile records", {.w = 255, .h = 257, .tdx = 1, .tdy = 1}, 1 * MiB, true},
        // One 2048 x 2048 tile decoded whole: 16 MiB of samples.
        {"tile buffers", {.w = 2048, .h = 2048, .tdx = 2048, .tdy = 2048}, 8 * MiB, false},
        // The same in 512 x 512 tiles: each tile's buffers fit, the image does not.
        {"the decoded image", {.w = 2048, .h = 2048, .tdx = 512, .tdy = 512}, 8 * MiB, false},
        // A tile-part carrying 3 MiB.
        {"compressed tile data", {.w = 64, .h = 64, .tdx = 64, .tdy = 64, .extra_data = 3 << 20}, 2 * MiB, false},
        // 2 x 2 precincts over 4096 x 4096: millions of precinct records.
        {"the tile tree",
         {.w = 4096, .h = 4096, .tdx = 4096, .tdy = 4096, .cblk = 0, .precincts = 1},
         100 * MiB,
         false},
        // 65535 layers over 4096 precincts of 64 x 64 at six levels: the
        // packet iterator's table of packets seen is 200 MB.
        {"the packet iterator",
         {.w = 4096, .h = 4096, .tdx = 4096, .tdy = 4096, .levels = 5, .precincts = 6, .layers = 65535},
         100 * MiB,
         false},
        // 16384 components: a COC in the tile-part header copies their records.
        {"a tile's own coding parameters",
         {.w = 8, .h = 8, .tdx = 8, .tdy = 8, .comps = 16384, .levels = 0, .tile_markers = coc_for_component_0()},
         24 * MiB,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> data = make_stream(c.spec);
        const Outcome o = decode(data, c.limit);
        EXPECT_EQ(o.header, !c.header_fails) << o.errors;
        EXPECT_FALSE(o.decoded);
        const std::string want =
            std::string(" bytes for ") + c.what + ", past the memory limit of " + std::to_string(c.limit) + " bytes";
        EXPECT_NE(o.errors.find(want), std::string::npos) << o.errors;
        // Without a limit the same stream decodes.
        if (c.limit < 64 * MiB) {
            const Outcome free = decode(data, 0);
            EXPECT_TRUE(free.decoded) << free.errors;
        }
    }
}

TEST(MemoryLimit, ALimitNotReachedChangesNothing) {
    const StreamSpec specs[] = {{.w = 300, .h = 200, .tdx = 64, .tdy = 64, .comps = 3, .levels = 2},
                                {.w = 1024, .h = 1024, .tdx = 1024, .tdy = 1024}};
    for (const StreamSpec &s : specs) {
        const std::vector<uint8_t> data = make_stream(s);
        const Outcome unbounded = decode(data, 0);
        const Outcome bounded = decode(data, 64 << 20);
        ASSERT_TRUE(unbounded.decoded) << unbounded.errors;
        ASSERT_TRUE(bounded.decoded) << bounded.errors;
        EXPECT_EQ(bounded.first_plane, unbounded.first_plane);
    }
    TVX_REQUIRE_CORPUS();
    for (const char *f : {"markers/g8_grad_53_t4.j2k", "part1/p116_comp3_ict.j2k"}) {
        SCOPED_TRACE(f);
        const std::vector<uint8_t> data = tvxtest::read_file(tvxtest::corpus_dir() + "/" + f);
        const Outcome unbounded = decode(data, 0);
        const Outcome bounded = decode(data, 16 << 20);
        ASSERT_TRUE(bounded.decoded) << bounded.errors;
        EXPECT_EQ(bounded.first_plane, unbounded.first_plane);
    }
}

TEST(MemoryLimit, NullCodecIsRefused) { EXPECT_FALSE(tvx_decoder_set_memory_limit(nullptr, 1)); }

}  // namespace
