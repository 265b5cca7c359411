// Hand-made codestreams for the tests: the main-header segments from a few
// fields, tile-parts, and whatever raw bytes a test puts between them.
#ifndef TVX_CODESTREAM_BUILDER_H
#define TVX_CODESTREAM_BUILDER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "j2k.h"
#include "test_util.h"

namespace tvxtest {

using Body = std::vector<uint8_t>;

// One component in SIZ: Ssiz (bit depth - 1, bit 7 for signed), XRsiz, YRsiz.
struct SizComp {
    uint8_t ssiz = 7, dx = 1, dy = 1;
};

// The image and its tile grid as SIZ gives them, and the layers and levels
// of the main header's COD and QCD.
struct Layout {
    uint16_t rsiz = 0;
    uint32_t x1 = 8, y1 = 8, x0 = 0, y0 = 0, tdx = 8, tdy = 8, tx0 = 0, ty0 = 0;
    std::vector<SizComp> comps{SizComp{}};
    int csiz = -1;  // >= 0 overrides the component count field
    uint8_t levels = 1;
    uint16_t layers = 1;

    uint32_t tiles() const { return ((x1 - tx0 + tdx - 1) / tdx) * ((y1 - ty0 + tdy - 1) / tdy); }
    // Packets of one tile: one per resolution, layer and component.
    uint32_t packets() const { return (uint32_t)(levels + 1) * layers * (uint32_t)comps.size(); }
};

inline Body siz_body(const Layout &l) {
    Bytes b;
    b.u16(l.rsiz).u32(l.x1).u32(l.y1).u32(l.x0).u32(l.y0).u32(l.tdx).u32(l.tdy).u32(l.tx0).u32(l.ty0);
    b.u16(l.csiz >= 0 ? (uint32_t)l.csiz : (uint32_t)l.comps.size());
    for (const SizComp &c : l.comps) b.u8(c.ssiz).u8(c.dx).u8(c.dy);
    return b.v;
}

// Scod, progression, layers (2), mct, levels, cblkw-2, cblkh-2, style,
// wavelet, then the precinct sizes.
inline Body cod_body(uint8_t scod = 0, uint8_t prg = 0, uint16_t layers = 1, uint8_t mct = 0, uint8_t levels = 1,
                     uint8_t cbw = 4, uint8_t cbh = 4, uint8_t style = 0, uint8_t wavelet = 1, const Body &prc = {}) {
    Body b{scod, prg, (uint8_t)(layers >> 8), (uint8_t)layers, mct, levels, cbw, cbh, style, wavelet};
    for (uint8_t x : prc) b.push_back(x);
    return b;
}

// No quantisation, 2 guard bits; each sub-band's exponent is 8 bits plus
// its reversible gain (LL 0, HL and LH 1, HH 2).
inline Body qcd_body(uint8_t levels = 1) {
    Body b{0x40, 0x40};
    for (uint8_t r = 0; r < levels; ++r)
        for (uint8_t e : {0x48, 0x48, 0x50}) b.push_back(e);
    return b;
}

struct Codestream {
    Layout l;
    Bytes b;
    explicit Codestream(const Layout &layout = {}) : l(layout) { b.u16(0xFF4F); }

    Codestream &seg(uint16_t marker, const Body &body) {
        b.segment(marker, body);
        return *this;
    }
    Codestream &raw(const Body &body) {
        b.raw(body);
        return *this;
    }
    Codestream &u16(uint16_t v) {
        b.u16(v);
        return *this;
    }
    // SIZ, COD and QCD from the layout, then any further main-header
    // segments `extra` adds.
    Codestream &main(const std::function<void(Codestream &)> &extra = {}) {
        seg(0xFF51, siz_body(l)).seg(0xFF52, cod_body(0, 0, l.layers, 0, l.levels)).seg(0xFF5C, qcd_body(l.levels));
        if (extra) extra(*this);
        return *this;
    }
    // One tile-part: SOT, the segments `header` writes, SOD and the data;
    // psot < 0 computes Psot from what follows SOT.
    Codestream &tile_part(uint16_t tile, uint8_t tp, uint8_t tn, const Body &data,
                          const std::function<void(Bytes &)> &header = {}, int64_t psot = -1) {
        Bytes h;
        if (header) header(h);
        const uint32_t len = 12 + (uint32_t)h.v.size() + 2 + (uint32_t)data.size();
        b.u16(0xFF90).u16(10).u16(tile).u32(psot < 0 ? len : (uint32_t)psot).u8(tp).u8(tn);
        b.raw(h.v).u16(0xFF93).raw(data);
        return *this;
    }
    // Every tile in one tile-part of empty packets (a zero byte each).
    Codestream &all_tiles() {
        for (uint32_t t = 0; t < l.tiles(); ++t) tile_part((uint16_t)t, 0, 1, Body(l.packets(), 0));
        return *this;
    }
    Codestream &eoc() {
        b.u16(0xFFD9);
        return *this;
    }
    // For the tests that read the main header only: a first tile-part whose
    // Psot ends it at SOD, and EOC.
    std::vector<uint8_t> sot() { return tile_part(0, 0, 1, {0, 0}, {}, 14).eoc().bytes(); }
    const std::vector<uint8_t> &bytes() const { return b.v; }
};

// The codestream reader driven directly, for looking at its records.
struct CodestreamReader : Messages {
    tvx_j2k_t *j2k = tvx_j2k_create_decompress();
    tvx_image_t *image = nullptr;
    std::vector<uint8_t> data;
    tvx_stream_t stream = nullptr;

    CodestreamReader() = default;
    CodestreamReader(const CodestreamReader &) = delete;
    CodestreamReader &operator=(const CodestreamReader &) = delete;
    ~CodestreamReader() {
        tvx_image_destroy(image);
        tvx_stream_destroy(stream);
        tvx_j2k_destroy(j2k);
    }
    tvx_stream_private_t *private_stream() const { return static_cast<tvx_stream_private_t *>(stream); }
    // The main header.
    bool read(const std::vector<uint8_t> &bytes) {
        data = bytes;
        tvx_stream_destroy(stream);
        stream = memory_stream(data);
        return tvx_j2k_read_header(private_stream(), j2k, &image, &mgr);
    }
    // The main header, then the first tile-part header.
    bool read_first_tile_part(const std::vector<uint8_t> &bytes, TVX_UINT32 *tile) {
        return read(bytes) && next_tile_part(tile);
    }
    // The next tile-part header, read and not the end of the stream.
    bool next_tile_part(TVX_UINT32 *tile) {
        TVX_UINT32 comps;
        TVX_INT32 x0, y0, x1, y1;
        TVX_BOOL go_on = TVX_FALSE;
        return tvx_j2k_read_tile_header(j2k, tile, nullptr, &x0, &y0, &x1, &y1, &comps, &go_on, private_stream(),
                                        &mgr) &&
               go_on;
    }
};

}  // namespace tvxtest

#endif
