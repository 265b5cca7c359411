// A plain packet-header encoder written from ISO/IEC 15444-1 B.10: bit
// stuffing, tag trees, pass-count codewords, Lblock and segment lengths. The
// body it writes is filler of the right lengths; callers with real
// code-block data put theirs in its place.
#ifndef TVX_PACKET_WRITER_H
#define TVX_PACKET_WRITER_H

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "entropy_test_writers.h"

namespace tvxtest {

using BitWriter = StuffedBitWriter;

// The header bytes: zero-padded, a final 0xFF followed by its stuffed byte.
inline std::vector<uint8_t> finish(BitWriter &bw) {
    bw.end_header();
    return bw.out;
}

inline void put_numpasses(BitWriter &bw, uint32_t n) {
    if (n == 1) {
        bw.write(0, 1);
    } else if (n == 2) {
        bw.write(2, 2);
    } else if (n <= 5) {
        bw.write(3, 2);
        bw.write(n - 3, 2);
    } else if (n <= 36) {
        bw.write(0xF, 4);
        bw.write(n - 6, 5);
    } else {
        bw.write(0x1FF, 9);
        bw.write(n - 37, 7);
    }
}

constexpr uint32_t kNever = 1u << 20;

// Passes k0 .. k0 + n - 1 grouped by segment.
inline std::vector<uint32_t> segment_groups(uint32_t k0, uint32_t n, uint32_t cblksty) {
    std::vector<uint32_t> g;
    uint32_t last = UINT32_MAX;
    for (uint32_t k = k0; k < k0 + n; ++k) {
        const uint32_t s = segment_of_pass(k, cblksty);
        if (s != last) g.push_back(0);
        ++g.back();
        last = s;
    }
    return g;
}

struct Contribution {
    uint32_t passes = 0;         // 0: not included in this layer
    std::vector<uint32_t> lens;  // one per segment the new passes fall in
    uint32_t extra_lblock = 0;   // Lblock increment beyond the one needed
};

struct CblkEnc {
    uint32_t first_layer = kNever;
    uint32_t zbp = 0;
    uint32_t lblock = 3;
    uint32_t passes = 0;
    bool included = false;
};

struct BandEnc {
    TagTreeWriter incl, imsb;
    std::vector<CblkEnc> cblks;
};

struct EncodedPacket {
    std::vector<uint8_t> header;  // with EPH when asked
    std::vector<uint8_t> body;
    std::vector<uint8_t> sop;
    struct Piece {
        uint32_t band, cblk;
        size_t offset;  // in the body
        uint32_t len;
    };
    std::vector<Piece> pieces;
    std::vector<uint8_t> joined() const {
        std::vector<uint8_t> v = sop;
        v.insert(v.end(), header.begin(), header.end());
        v.insert(v.end(), body.begin(), body.end());
        return v;
    }
};

// Encoder state of one precinct: per band the code-blocks' first layers and
// zero bit-planes, fixed up front as the tag trees require.
struct PrecinctEnc {
    std::vector<BandEnc> bands;
    uint32_t cblksty = 0;
    uint8_t next_byte = 1;

    void add_band(uint32_t cw, uint32_t ch, std::vector<uint32_t> first_layers, std::vector<uint32_t> zbps) {
        BandEnc b;
        b.incl = TagTreeWriter(cw, ch);
        b.imsb = TagTreeWriter(cw, ch);
        b.cblks.resize((size_t)cw * ch);
        for (size_t i = 0; i < b.cblks.size(); ++i) {
            b.cblks[i].first_layer = i < first_layers.size() ? first_layers[i] : kNever;
            b.cblks[i].zbp = i < zbps.size() ? zbps[i] : 0;
            b.incl.setvalue((uint32_t)i, (int)b.cblks[i].first_layer);
            b.imsb.setvalue((uint32_t)i, (int)b.cblks[i].zbp);
        }
        bands.push_back(std::move(b));
    }

    // contrib[band][cblk]; an empty outer vector makes a zero-length packet.
    EncodedPacket encode(uint32_t layno, const std::vector<std::vector<Contribution>> &contrib, bool sop = false,
                         bool eph = false, uint16_t seq = 0) {
        EncodedPacket p;
        if (sop) p.sop = {0xFF, 0x91, 0x00, 0x04, (uint8_t)(seq >> 8), (uint8_t)seq};
        BitWriter bw;
        if (contrib.empty()) {
            bw.put(0);
        } else {
            bw.put(1);
            for (size_t b = 0; b < bands.size(); ++b) {
                BandEnc &band = bands[b];
                for (size_t i = 0; i < band.cblks.size(); ++i) {
                    CblkEnc &cb = band.cblks[i];
                    const Contribution c = i < contrib[b].size() ? contrib[b][i] : Contribution{};
                    if (!cb.included) {
                        EXPECT_EQ(c.passes > 0, cb.first_layer == layno) << "band " << b << " cblk " << i;
                        band.incl.encode(bw, (uint32_t)i, (int)layno + 1);
                    } else {
                        bw.put(c.passes > 0);
                    }
                    if (c.passes == 0) continue;
                    if (!cb.included) {
                        band.imsb.encode(bw, (uint32_t)i, (int)cb.zbp + 1);
                        cb.included = true;
                    }
                    put_numpasses(bw, c.passes);
                    const std::vector<uint32_t> groups = segment_groups(cb.passes, c.passes, cblksty);
                    EXPECT_EQ(groups.size(), c.lens.size()) << "band " << b << " cblk " << i;
                    uint32_t inc = 0;
                    for (size_t g = 0; g < groups.size() && g < c.lens.size(); ++g) {
                        while ((uint64_t)c.lens[g] >> (cb.lblock + inc + floorlog2(groups[g])) != 0) ++inc;
                    }
                    inc += c.extra_lblock;
                    for (uint32_t k = 0; k < inc; ++k) bw.put(1);
                    bw.put(0);
                    cb.lblock += inc;
                    for (size_t g = 0; g < groups.size() && g < c.lens.size(); ++g) {
                        bw.write(c.lens[g], cb.lblock + floorlog2(groups[g]));
                        p.pieces.push_back({(uint32_t)b, (uint32_t)i, p.body.size(), c.lens[g]});
                        for (uint32_t k = 0; k < c.lens[g]; ++k) p.body.push_back(next_byte++);
                    }
                    cb.passes += c.passes;
                }
            }
        }
        p.header = finish(bw);
        if (eph) {
            p.header.push_back(0xFF);
            p.header.push_back(0x92);
        }
        return p;
    }
};

}  // namespace tvxtest

#endif
