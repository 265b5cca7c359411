// Builders of small JP2 files for the tests: boxes, the usual header boxes,
// and a codestream of empty packets, so that every sample of an unsigned
// component of precision p decodes to 2^(p-1) and of a signed one to 0.
#ifndef TVX_JP2_TEST_FILES_H
#define TVX_JP2_TEST_FILES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "codestream_builder.h"
#include "test_util.h"

namespace tvxtest {

using ByteVec = std::vector<uint8_t>;

inline ByteVec cat(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const ByteVec &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline uint32_t box_type(const char *t) {
    return (uint32_t)(uint8_t)t[0] << 24 | (uint32_t)(uint8_t)t[1] << 16 | (uint32_t)(uint8_t)t[2] << 8 | (uint8_t)t[3];
}

// A box whose length field counts header and body.
inline ByteVec box(const char *type, const ByteVec &body) {
    Bytes b;
    b.u32(static_cast<uint32_t>(body.size() + 8)).u32(box_type(type)).raw(body);
    return b.v;
}

inline ByteVec signature_box() { return box("jP  ", {0x0D, 0x0A, 0x87, 0x0A}); }

inline ByteVec ftyp_box(const char *brand = "jp2 ") {
    Bytes b;
    b.u32(box_type(brand)).u32(0).u32(box_type(brand));
    return box("ftyp", b.v);
}

inline ByteVec ihdr_box(uint32_t w, uint32_t h, uint32_t nc, uint32_t bpc = 7) {
    Bytes b;
    b.u32(h).u32(w).u16(nc).u8(bpc).u8(7).u8(0).u8(0);
    return box("ihdr", b.v);
}

inline ByteVec colr_enum_box(uint32_t enumcs) {
    Bytes b;
    b.u8(1).u8(0).u8(0).u32(enumcs);
    return box("colr", b.v);
}

inline ByteVec colr_icc_box(const ByteVec &profile) {
    Bytes b;
    b.u8(2).u8(0).u8(0).raw(profile);
    return box("colr", b.v);
}

// Channel definitions: {cn, typ, asoc} each.
inline ByteVec cdef_box(const std::vector<std::vector<uint16_t>> &entries) {
    Bytes b;
    b.u16(static_cast<uint32_t>(entries.size()));
    for (const auto &e : entries) b.u16(e[0]).u16(e[1]).u16(e[2]);
    return box("cdef", b.v);
}

// Component mapping: {cmp, mtyp, pcol} each.
inline ByteVec cmap_box(const std::vector<std::vector<uint16_t>> &entries) {
    Bytes b;
    for (const auto &e : entries) b.u16(e[0]).u8(e[1]).u8(e[2]);
    return box("cmap", b.v);
}

// A palette whose columns have the given depth bytes (bit 7: signed, low
// bits: depth - 1); entry(j, i) gives the stored value of entry j, column i.
template <class Entry>
ByteVec pclr_box(uint32_t nr_entries, const std::vector<uint8_t> &depths, Entry entry) {
    Bytes b;
    b.u16(nr_entries).u8(static_cast<uint32_t>(depths.size()));
    for (uint8_t d : depths) b.u8(d);
    for (uint32_t j = 0; j < nr_entries; ++j) {
        for (size_t i = 0; i < depths.size(); ++i) {
            const uint32_t bits = (depths[i] & 0x7Fu) + 1, bytes = bits > 24 ? 4 : (bits + 7) / 8;
            const uint32_t v = entry(j, static_cast<uint32_t>(i));
            for (uint32_t k = bytes; k-- > 0;) b.u8(v >> (8 * k));
        }
    }
    return box("pclr", b.v);
}

// A small ICC profile that PNG accepts: a display-class header for the
// colour space "RGB " or "GRAY", D50 white, a white-point tag and a text
// tag (libpng reads back no profile much shorter than this).
inline ByteVec icc_profile(const char *space) {
    const uint32_t d50[] = {0x0000F6D6, 0x00010000, 0x0000D32D};
    const std::string text = "Torvix test profile, long enough for libpng to read it back ...........";
    const uint32_t text_at = 176, size = text_at + 8 + static_cast<uint32_t>(text.size());
    Bytes b;
    b.u32(size).u32(0).u32(0x02100000).u32(box_type("mntr")).u32(box_type(space)).u32(box_type("XYZ "));
    b.u32(0).u32(0).u32(0).u32(box_type("acsp"));
    for (int i = 40; i < 68; i += 4) b.u32(0);
    for (uint32_t v : d50) b.u32(v);
    for (int i = 80; i < 128; i += 4) b.u32(0);
    b.u32(2).u32(box_type("wtpt")).u32(156).u32(20).u32(box_type("cprt")).u32(text_at).u32(size - text_at);
    b.u32(box_type("XYZ ")).u32(0);
    for (uint32_t v : d50) b.u32(v);
    b.u32(box_type("text")).u32(0).raw(ByteVec(text.begin(), text.end()));
    return b.v;
}

struct TestComp {
    uint32_t prec, sgnd;
};

// A codestream of w x h samples in tiles of tile_w x h (tile_w 0: one
// tile), no decomposition level, one layer, every packet empty.
inline ByteVec empty_codestream(uint32_t w, uint32_t h, const std::vector<TestComp> &comps, uint32_t tile_w = 0) {
    Layout l;
    l.x1 = w;
    l.y1 = l.tdy = h;
    l.tdx = tile_w ? tile_w : w;
    l.comps.clear();
    for (const TestComp &c : comps) l.comps.push_back({uint8_t(c.sgnd << 7 | (c.prec - 1))});
    l.levels = 0;
    return Codestream(l).main().all_tiles().eoc().bytes();
}

// Signature, file type, a header box holding an image header for `comps`
// and then `extra` (more sub-boxes), and the codestream.
inline ByteVec jp2_file(const std::vector<TestComp> &comps, const ByteVec &extra, uint32_t w = 8, uint32_t h = 8) {
    uint32_t bpc = comps[0].sgnd << 7 | (comps[0].prec - 1);
    for (const TestComp &c : comps)
        if (c.prec != comps[0].prec || c.sgnd != comps[0].sgnd) bpc = 255;  // depths vary
    return cat({signature_box(), ftyp_box(),
                box("jp2h", cat({ihdr_box(w, h, static_cast<uint32_t>(comps.size()), bpc), extra})),
                box("jp2c", empty_codestream(w, h, comps))});
}

}  // namespace tvxtest

#endif
