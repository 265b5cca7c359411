// The hand-made fuzz seeds of fuzzers/seeds: codestreams made here, with the
// block and packet encoders of the tests, that reach what the corpus barely
// does (the multi-component transform markers, vertically causal, bypass and
// segmentation-symbol code-blocks, a JP2 palette with its component mapping
// and channel definitions). Each must decode to the samples it was made
// from, and the repository must hold exactly what this file makes.
// TVX_WRITE_SEEDS=dir writes them into dir instead of comparing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "block_encoder.h"
#include "jp2_test_files.h"
#include "packet_writer.h"
#include "test_util.h"

namespace {

using tvxtest::Bytes;

// Samples of one component, before the DC level shift.
std::vector<int32_t> pattern(uint32_t w, uint32_t h, uint32_t seed, int32_t amplitude) {
    std::vector<int32_t> v(size_t(w) * h);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &s : v) {
        x = x * 1103515245u + 12345u;
        s = static_cast<int32_t>((x >> 16) % (2 * amplitude + 1)) - amplitude;
    }
    return v;
}

uint32_t planes_of(const std::vector<int32_t> &coef) {
    uint32_t m = 0;
    for (int32_t c : coef) m = std::max(m, static_cast<uint32_t>(std::abs(c)));
    uint32_t p = 0;
    while (m >> p) ++p;
    return p;
}

struct Component {
    std::vector<int32_t> coef;
    int32_t shift = 128;  // what the decoder adds back: 2^(prec-1), or an MCO offset
};

// Multi-component transform marker segments, in the order written.
struct Mct {
    std::vector<std::vector<uint8_t>> segments;
    std::vector<uint16_t> markers;
    void add(uint16_t marker, const std::vector<uint8_t> &body) {
        markers.push_back(marker);
        segments.push_back(body);
    }
    void write(Bytes &b) const {
        for (size_t i = 0; i < markers.size(); ++i) b.segment(markers[i], segments[i]);
    }
};

// A palette of 8-bit RGB entries, which the JP2 file maps its one
// component through (pclr, cmap and cdef boxes).
using Palette = std::vector<std::vector<uint8_t>>;

struct SeedSpec {
    const char *name;
    uint32_t w, h;  // one tile, one code-block per component
    uint32_t cblksty;
    std::vector<Component> comps;
    Mct main_mct, tile_mct;  // in the main header, in the tile-part header
    Palette palette = {};    // JP2 only; empty: none
};

// 8-bit unsigned components, no decomposition, 5/3, one layer, LRCP.
std::vector<uint8_t> make_codestream(const SeedSpec &s) {
    const uint32_t guard = 1, expn = 8, numbps = expn + guard - 1;
    Bytes b;
    b.u16(0xFF4F);
    Bytes siz;
    siz.u16(0).u32(s.w).u32(s.h).u32(0).u32(0).u32(s.w).u32(s.h).u32(0).u32(0).u16(uint32_t(s.comps.size()));
    for (size_t c = 0; c < s.comps.size(); ++c) siz.u8(7).u8(1).u8(1);
    b.segment(0xFF51, siz.v);
    const uint32_t xcb = tvxtest::floorlog2(s.w), ycb = tvxtest::floorlog2(s.h);
    b.segment(0xFF52,
              {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, uint8_t(xcb - 2), uint8_t(ycb - 2), uint8_t(s.cblksty), 0x01});
    b.segment(0xFF5C, {uint8_t(guard << 5), uint8_t(expn << 3)});
    s.main_mct.write(b);

    Bytes tile;
    s.tile_mct.write(tile);
    tile.u16(0xFF93);
    for (const Component &comp : s.comps) {
        const uint32_t planes = planes_of(comp.coef);
        tvxtest::BlockEncoder enc(s.w, s.h, 0, s.cblksty, comp.coef);
        const tvxtest::Encoded e = enc.run(int(planes), int(planes));
        tvxtest::PrecinctEnc prc;
        prc.cblksty = s.cblksty;
        prc.add_band(1, 1, {0}, {numbps - planes});
        tvxtest::Contribution c;
        c.passes = e.total_passes;
        std::vector<uint8_t> body;
        for (const auto &seg : e.segs) {
            c.lens.push_back(uint32_t(seg.size()));
            body.insert(body.end(), seg.begin(), seg.end());
        }
        const tvxtest::EncodedPacket p = prc.encode(0, {{c}});
        tile.raw(p.header).raw(body);
    }
    b.u16(0xFF90).u16(10).u16(0).u32(uint32_t(12 + tile.v.size())).u8(0).u8(1);
    b.raw(tile.v);
    b.u16(0xFFD9);
    return b.v;
}

// The codestream in a JP2 file: signature, file type, header (image header,
// an enumerated colour space, and the palette boxes if any), codestream box.
std::vector<uint8_t> make_jp2(const SeedSpec &s, const std::vector<uint8_t> &codestream) {
    const uint32_t nc = uint32_t(s.comps.size());
    std::vector<uint8_t> palette;
    if (!s.palette.empty()) {
        const uint32_t cols = uint32_t(s.palette[0].size());
        std::vector<std::vector<uint16_t>> map, channels;
        for (uint16_t i = 0; i < cols; ++i) {
            map.push_back({0, 1, i});
            channels.push_back({i, 0, uint16_t(i + 1)});
        }
        palette = tvxtest::cat({tvxtest::pclr_box(uint32_t(s.palette.size()), std::vector<uint8_t>(cols, 7),
                                                  [&](uint32_t j, uint32_t i) { return s.palette[j][i]; }),
                                tvxtest::cmap_box(map), tvxtest::cdef_box(channels)});
    }
    const uint32_t channels = s.palette.empty() ? nc : uint32_t(s.palette[0].size());
    Bytes b;
    b.u32(12).u32(0x6A502020).u32(0x0D0A870A);
    b.u32(20).u32(0x66747970).u32(0x6A703220).u32(0).u32(0x6A703220);
    b.u32(uint32_t(8 + 22 + 15 + palette.size())).u32(0x6A703268);
    b.u32(22).u32(0x69686472).u32(s.h).u32(s.w).u16(nc).u8(7).u8(7).u8(0).u8(0);
    b.u32(15).u32(0x636F6C72).u8(1).u8(0).u8(0).u32(channels >= 3 ? 16 : 17);
    b.raw(palette);
    b.u32(uint32_t(8 + codestream.size())).u32(0x6A703263).raw(codestream);
    return b.v;
}

std::vector<uint8_t> be(uint64_t v, int n) {
    std::vector<uint8_t> out;
    for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// MCT body: index, array type (1 decorrelation, 2 offset), element type
// (0 int16, 1 int32, 2 float32, 3 float64), elements.
std::vector<uint8_t> mct_body(uint32_t index, uint32_t array_type, uint32_t elem_type,
                              const std::vector<double> &vals) {
    std::vector<uint8_t> b = be(0, 2);
    const std::vector<uint8_t> imct = be(index | (array_type << 8) | (elem_type << 10), 2);
    b.insert(b.end(), imct.begin(), imct.end());
    b.push_back(0);
    b.push_back(0);
    for (double v : vals) {
        std::vector<uint8_t> e;
        if (elem_type == 0) e = be(uint16_t(int16_t(v)), 2);
        if (elem_type == 1) e = be(uint32_t(int32_t(v)), 4);
        if (elem_type == 2) {
            const float f = float(v);
            uint32_t u;
            memcpy(&u, &f, 4);
            e = be(u, 4);
        }
        if (elem_type == 3) {
            uint64_t u;
            memcpy(&u, &v, 8);
            e = be(u, 8);
        }
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

// MCC body: one array-decorrelation collection over components 0 .. n-1.
std::vector<uint8_t> mcc_body(uint32_t index, uint32_t n, uint32_t deco, uint32_t offset, bool reversible) {
    std::vector<uint8_t> b = {0, 0, uint8_t(index), 0, 0, 0, 1, 1};
    const std::vector<uint8_t> count = be(n, 2);
    b.insert(b.end(), count.begin(), count.end());
    for (uint32_t c = 0; c < n; ++c) b.push_back(uint8_t(c));
    b.insert(b.end(), count.begin(), count.end());
    for (uint32_t c = 0; c < n; ++c) b.push_back(uint8_t(c));
    const std::vector<uint8_t> t = be(deco | (offset << 8) | (reversible ? 1u << 16 : 0u), 3);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

std::vector<SeedSpec> seed_specs() {
    std::vector<SeedSpec> v;
    // Code-block styles on one grey component.
    const struct {
        const char *name;
        uint32_t style;
    } styles[] = {
        {"cblk_vsc", J2K_CCP_CBLKSTY_VSC},
        {"cblk_bypass", J2K_CCP_CBLKSTY_LAZY},
        {"cblk_segsym", J2K_CCP_CBLKSTY_SEGSYM},
        {"cblk_all_styles", 0x3F},
    };
    uint32_t seed = 1;
    for (const auto &st : styles) {
        SeedSpec s{st.name, 32, 32, st.style, {}, {}, {}};
        s.comps.push_back({pattern(32, 32, seed++, 120), 128});
        v.push_back(s);
    }
    // Three components whose MCO names an MCC over a float32 matrix and int32
    // offsets, all in the main header.
    {
        SeedSpec s{"mct_main_header", 16, 16, 0, {}, {}, {}};
        const double offsets[] = {100, 128, 156};
        for (int c = 0; c < 3; ++c) s.comps.push_back({pattern(16, 16, seed++, 90), int32_t(offsets[c])});
        s.main_mct.add(0xFF74, mct_body(1, 1, 2, {1, 0, 1.402, 1, -0.344, -0.714, 1, 1.772, 0}));
        s.main_mct.add(0xFF74, mct_body(2, 2, 1, {offsets[0], offsets[1], offsets[2]}));
        s.main_mct.add(0xFF75, mcc_body(1, 3, 1, 2, false));
        s.main_mct.add(0xFF77, {1, 1});
        v.push_back(s);
    }
    // The same in the tile-part header, with int16 and float64 arrays.
    {
        SeedSpec s{"mct_tile_header", 16, 16, 0, {}, {}, {}};
        const double offsets[] = {60, 200, 128};
        for (int c = 0; c < 3; ++c) s.comps.push_back({pattern(16, 16, seed++, 50), int32_t(offsets[c])});
        s.tile_mct.add(0xFF74, mct_body(3, 1, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
        s.tile_mct.add(0xFF74, mct_body(4, 2, 3, {offsets[0], offsets[1], offsets[2]}));
        s.tile_mct.add(0xFF75, mcc_body(7, 3, 3, 4, true));
        s.tile_mct.add(0xFF77, {1, 7});
        v.push_back(s);
    }
    // The element types left: an int32 matrix with float32 offsets, and a
    // float64 matrix with int16 offsets (identity matrices: the samples pass
    // through the conversions unchanged).
    {
        const uint32_t types[2][2] = {{1, 2}, {3, 0}};
        const char *names[2] = {"mct_int32_float32", "mct_float64_int16"};
        for (int k = 0; k < 2; ++k) {
            SeedSpec s{names[k], 16, 16, 0, {}, {}, {}};
            const double offsets[] = {90.0 + 20 * k, 128, 170.0 - 20 * k};
            for (int c = 0; c < 3; ++c) s.comps.push_back({pattern(16, 16, seed++, 60), int32_t(offsets[c])});
            s.main_mct.add(0xFF74, mct_body(5, 1, types[k][0], {1, 0, 0, 0, 1, 0, 0, 0, 1}));
            s.main_mct.add(0xFF74, mct_body(6, 2, types[k][1], {offsets[0], offsets[1], offsets[2]}));
            s.main_mct.add(0xFF75, mcc_body(2, 3, 5, 6, false));
            s.main_mct.add(0xFF77, {1, 2});
            v.push_back(s);
        }
    }
    // One component of indices into a palette of 24 RGB entries.
    {
        SeedSpec s{"jp2_palette", 16, 16, 0, {}, {}, {}};
        std::vector<int32_t> index = pattern(16, 16, seed++, 100);
        for (int32_t &x : index) x = (x + 100) % 24 - 128;
        s.comps.push_back({index, 128});
        for (uint32_t j = 0; j < 24; ++j)
            s.palette.push_back({uint8_t(j * 10), uint8_t(255 - j * 7), uint8_t((j * 37) & 255)});
        v.push_back(s);
    }
    return v;
}

// Each seed as a raw codestream and as a JP2 file.
struct SeedFile {
    std::string name;
    TVX_CODEC_FORMAT format;
    std::vector<uint8_t> bytes;
};

std::vector<SeedFile> seed_files(const SeedSpec &s) {
    const std::vector<uint8_t> cs = make_codestream(s);
    return {{std::string(s.name) + ".j2k", TVX_CODEC_J2K, cs},
            {std::string(s.name) + ".jp2", TVX_CODEC_JP2, make_jp2(s, cs)}};
}

// The samples a file decodes to, component by component: the coded ones,
// or for a JP2 file with a palette each column of the entries they index.
std::vector<std::vector<int32_t>> expected_samples(const SeedSpec &s, TVX_CODEC_FORMAT format) {
    std::vector<std::vector<int32_t>> out;
    for (const Component &comp : s.comps) {
        std::vector<int32_t> v;
        for (int32_t c : comp.coef) v.push_back(std::clamp(c + comp.shift, 0, 255));
        out.push_back(v);
    }
    if (format != TVX_CODEC_JP2 || s.palette.empty()) return out;
    std::vector<std::vector<int32_t>> mapped(s.palette[0].size());
    for (size_t col = 0; col < mapped.size(); ++col)
        for (int32_t index : out[0]) mapped[col].push_back(s.palette[size_t(index)][col]);
    return mapped;
}

TEST(FuzzSeeds, EachDecodesToTheSamplesItWasMadeFrom) {
    for (const SeedSpec &s : seed_specs()) {
        for (const SeedFile &f : seed_files(s)) {
            SCOPED_TRACE(f.name);
            const std::vector<uint8_t> &data = f.bytes;
            tvx_codec_t codec = tvx_create_decompress(f.format);
            tvxtest::Messages msgs;
            msgs.attach(codec);
            tvx_stream_t stream = tvxtest::memory_stream(data);
            tvx_image_t *image = nullptr;
            ASSERT_TRUE(tvx_read_header(stream, codec, &image)) << msgs.all_errors();
            ASSERT_TRUE(tvx_decode(codec, stream, image)) << msgs.all_errors();
            EXPECT_TRUE(msgs.errors.empty()) << msgs.all_errors();
            EXPECT_TRUE(msgs.warnings.empty()) << msgs.warnings[0];
            const std::vector<std::vector<int32_t>> want = expected_samples(s, f.format);
            ASSERT_EQ(image->numcomps, want.size());
            for (size_t c = 0; c < want.size(); ++c) {
                const tvx_image_comp_t &ic = image->comps[c];
                ASSERT_EQ(ic.w * ic.h, want[c].size());
                for (size_t i = 0; i < want[c].size(); ++i)
                    ASSERT_EQ(ic.data[i], want[c][i]) << "component " << c << " sample " << i;
            }
            tvx_stream_destroy(stream);
            tvx_destroy_codec(codec);
            tvx_image_destroy(image);
        }
    }
}

TEST(FuzzSeeds, TheRepositoryHoldsWhatThisFileMakes) {
    const char *out = getenv("TVX_WRITE_SEEDS");
    for (const SeedSpec &s : seed_specs()) {
        for (const SeedFile &f : seed_files(s)) {
            SCOPED_TRACE(f.name);
            if (out && *out) {
                std::ofstream o(std::string(out) + "/" + f.name, std::ios::binary);
                o.write(reinterpret_cast<const char *>(f.bytes.data()), std::streamsize(f.bytes.size()));
                ASSERT_TRUE(o.good());
                continue;
            }
            const std::vector<uint8_t> held =
                tvxtest::read_file(std::string(TVX_SOURCE_DIR) + "/fuzzers/seeds/" + f.name);
            EXPECT_TRUE(held == f.bytes) << held.size() << " bytes held, " << f.bytes.size()
                                         << " made; regenerate with TVX_WRITE_SEEDS=fuzzers/seeds";
        }
    }
}

}  // namespace
