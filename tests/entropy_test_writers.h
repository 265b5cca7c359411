// Plain reference coders for the entropy tests: a bit packer with the
// JPEG 2000 stuffing rule (a byte after 0xFF carries 7 bits, top bit 0), the
// tag-tree encoder, the MQ encoder and decoder of the standard, a raw-bit
// reader, the block coder's context rules and the codeword-segment rule of
// packets.
#ifndef TVX_ENTROPY_TEST_WRITERS_H
#define TVX_ENTROPY_TEST_WRITERS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "j2k.h"

namespace tvxtest {

struct StuffedBitWriter {
    std::vector<uint8_t> out;
    uint32_t cur = 0;
    uint32_t nbits = 0;
    uint64_t bits_written = 0;

    uint32_t capacity() const { return !out.empty() && out.back() == 0xFF ? 7 : 8; }

    void put(uint32_t bit) {
        cur = (cur << 1) | (bit & 1);
        ++bits_written;
        if (++nbits == capacity()) {
            out.push_back(static_cast<uint8_t>(cur));
            cur = 0;
            nbits = 0;
        }
    }

    void write(uint32_t v, uint32_t n) {
        for (uint32_t i = n; i-- > 0;) put((v >> i) & 1);
    }

    // Zero-pads the last byte.
    void pad() {
        while (nbits != 0) put(0);
    }

    // Packet-header end: pad, and follow a final 0xFF by its stuffed byte.
    void end_header() {
        pad();
        if (!out.empty() && out.back() == 0xFF) out.push_back(0);
    }
};

// Tag tree with the encoding procedure of the standard, kept apart from the
// decoder's node layout except for the documented level order: leaves
// first, then each coarser level, row by row. Values not set are never
// reached.
struct TagTreeWriter {
    std::vector<int> parent;  // -1 for the root
    std::vector<int> value, low;
    std::vector<bool> known;

    TagTreeWriter() = default;
    TagTreeWriter(uint32_t w, uint32_t h) {
        std::vector<std::pair<uint32_t, uint32_t>> levels;
        for (;;) {
            levels.emplace_back(w, h);
            if (static_cast<uint64_t>(w) * h <= 1) break;
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
        size_t off = 0;
        for (size_t l = 0; l < levels.size(); ++l) {
            const auto [lw, lh] = levels[l];
            const size_t next = off + static_cast<size_t>(lw) * lh;
            for (uint32_t y = 0; y < lh; ++y)
                for (uint32_t x = 0; x < lw; ++x)
                    parent.push_back(
                        l + 1 < levels.size() ? static_cast<int>(next + (y / 2) * levels[l + 1].first + x / 2) : -1);
            off = next;
        }
        value.assign(parent.size(), INT_MAX);
        low.assign(parent.size(), 0);
        known.assign(parent.size(), false);
    }

    void setvalue(int leaf, int v) {
        for (int n = leaf; n >= 0 && value[n] > v; n = parent[n]) value[n] = v;
    }

    // The bits that tell whether the leaf's value is below `threshold`.
    void encode(StuffedBitWriter &w, int leaf, int threshold) {
        std::vector<int> path;
        for (int n = leaf; n >= 0; n = parent[n]) path.push_back(n);
        int lo = 0;
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            const int n = *it;
            if (lo > low[n])
                low[n] = lo;
            else
                lo = low[n];
            while (lo < threshold) {
                if (lo >= value[n]) {
                    if (!known[n]) {
                        w.put(1);
                        known[n] = true;
                    }
                    break;
                }
                w.put(0);
                ++lo;
            }
            low[n] = lo;
        }
    }
};

struct QeRow {
    uint32_t qe, nmps, nlps, sw;
};

// ISO/IEC 15444-1 Table C.2, typed separately from the library's copy.
constexpr QeRow kQe[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// The MQ encoder of Annex C as its flowcharts draw it: INITENC, ENCODE,
// CODEMPS, CODELPS, RENORME, BYTEOUT with bit stuffing, SETBITS, FLUSH.
struct MqEncoder {
    uint32_t A = 0x8000, C = 0, CT = 12;
    std::vector<uint8_t> buf{0};  // buf[0] is the byte before the segment
    size_t bp = 0;
    uint32_t I[19] = {};  // 19 contexts, as tier-1 uses them
    uint32_t MPS[19] = {};

    // INITENC: a new segment; contexts are kept.
    void init() {
        A = 0x8000;
        C = 0;
        CT = 12;
        buf.assign(1, 0);
        bp = 0;
    }
    // The initial states tier-1 gives its contexts at a reset.
    void reset_contexts() {
        for (int i = 0; i < 19; ++i) I[i] = MPS[i] = 0;
        I[0] = 4;
        I[17] = 3;
        I[18] = 46;
    }

    void emit(uint32_t b) {
        ++bp;
        buf.resize(bp + 1);
        buf[bp] = static_cast<uint8_t>(b);
    }
    void byteout() {
        if (buf[bp] == 0xFF) {
            emit(C >> 20);
            C &= 0xFFFFF;
            CT = 7;
        } else if (C < 0x8000000) {
            emit(C >> 19);
            C &= 0x7FFFF;
            CT = 8;
        } else {
            buf[bp]++;
            if (buf[bp] == 0xFF) {
                C &= 0x7FFFFFF;
                emit(C >> 20);
                C &= 0xFFFFF;
                CT = 7;
            } else {
                emit(C >> 19);
                C &= 0x7FFFF;
                CT = 8;
            }
        }
    }
    void renorme() {
        do {
            A <<= 1;
            C <<= 1;
            CT--;
            if (CT == 0) byteout();
        } while ((A & 0x8000) == 0);
    }
    void codemps(int cx) {
        const uint32_t qe = kQe[I[cx]].qe;
        A -= qe;
        if ((A & 0x8000) == 0) {
            if (A < qe)
                A = qe;
            else
                C += qe;
            I[cx] = kQe[I[cx]].nmps;
            renorme();
        } else {
            C += qe;
        }
    }
    void codelps(int cx) {
        const uint32_t qe = kQe[I[cx]].qe;
        A -= qe;
        if (A < qe)
            C += qe;
        else
            A = qe;
        if (kQe[I[cx]].sw) MPS[cx] = 1 - MPS[cx];
        I[cx] = kQe[I[cx]].nlps;
        renorme();
    }
    void encode(uint32_t d, int cx) {
        if (d == MPS[cx])
            codemps(cx);
        else
            codelps(cx);
    }
    void flush() {
        const uint32_t tempc = C + A;
        C |= 0xFFFF;
        if (C >= tempc) C -= 0x8000;
        C <<= CT;
        byteout();
        C <<= CT;
        byteout();
    }
    // The codeword segment after FLUSH; a final 0xFF may be left out.
    std::vector<uint8_t> segment(bool drop_final_ff) const {
        EXPECT_EQ(buf[0], 0) << "carry out of the segment";
        size_t n = bp;
        if (drop_final_ff && n > 0 && buf[n] == 0xFF) --n;
        return std::vector<uint8_t>(buf.begin() + 1, buf.begin() + 1 + static_cast<ptrdiff_t>(n));
    }
};

// The MQ decoder of Annex C as its flowcharts draw it: INITDEC, BYTEIN,
// DECODE with the conditional exchanges, RENORMD. Bytes past the segment
// read as 0xFF, so the decoder meets a marker there.
struct MqDecoder {
    const uint8_t *data = nullptr;
    size_t len = 0, bp = 0;
    uint32_t A = 0, C = 0, CT = 0;
    uint32_t I[19] = {};
    uint32_t MPS[19] = {};

    uint32_t byte(size_t i) const { return i < len ? data[i] : 0xFF; }
    void reset_contexts() {
        for (int i = 0; i < 19; ++i) I[i] = MPS[i] = 0;
        I[0] = 4;
        I[17] = 3;
        I[18] = 46;
    }
    // A new segment; contexts are kept.
    void init(const uint8_t *d, size_t n) {
        data = d;
        len = n;
        bp = 0;
        C = byte(0) << 16;
        bytein();
        C <<= 7;
        CT -= 7;
        A = 0x8000;
    }
    void bytein() {
        if (byte(bp) == 0xFF) {
            if (byte(bp + 1) > 0x8F) {
                C += 0xFF00;
                CT = 8;
            } else {
                ++bp;
                C += byte(bp) << 9;
                CT = 7;
            }
        } else {
            ++bp;
            C += byte(bp) << 8;
            CT = 8;
        }
    }
    void renormd() {
        do {
            if (CT == 0) bytein();
            A <<= 1;
            C <<= 1;
            --CT;
        } while ((A & 0x8000) == 0);
    }
    uint32_t decode(int cx) {
        const QeRow &q = kQe[I[cx]];
        uint32_t d;
        A -= q.qe;
        if ((C >> 16) < q.qe) {  // LPS_EXCHANGE
            if (A < q.qe) {
                d = MPS[cx];
                I[cx] = q.nmps;
            } else {
                d = 1 - MPS[cx];
                if (q.sw) MPS[cx] = 1 - MPS[cx];
                I[cx] = q.nlps;
            }
            A = q.qe;
            renormd();
        } else {
            C -= q.qe << 16;
            if ((A & 0x8000) != 0) return MPS[cx];
            if (A < q.qe) {  // MPS_EXCHANGE
                d = 1 - MPS[cx];
                if (q.sw) MPS[cx] = 1 - MPS[cx];
                I[cx] = q.nlps;
            } else {
                d = MPS[cx];
                I[cx] = q.nmps;
            }
            renormd();
        }
        return d;
    }
};

// Raw (bypass) bits, most significant first; a byte after 0xFF carries 7.
// Bytes past the segment read as 0xFF.
struct RawBitReader {
    const uint8_t *data = nullptr;
    size_t len = 0, pos = 0;
    uint32_t cur = 0, ct = 0;

    void init(const uint8_t *d, size_t n) {
        data = d;
        len = n;
        pos = 0;
        cur = 0;
        ct = 0;
    }
    uint32_t bit() {
        if (ct == 0) {
            const bool after_ff = pos > 0 && cur == 0xFF;
            cur = pos < len ? data[pos] : 0xFF;
            ++pos;
            ct = after_ff ? 7 : 8;
        }
        --ct;
        return (cur >> ct) & 1;
    }
};

// Zero-coding context of Table D.1 from the counts of significant
// horizontal, vertical and diagonal neighbours; orient 1 (HL) swaps h and v.
inline int zc_context(int orient, int h, int v, int d) {
    if (orient == 1) std::swap(h, v);
    if (orient != 3) {
        if (h == 2) return 8;
        if (h == 1) return v >= 1 ? 7 : d >= 1 ? 6 : 5;
        if (v == 2) return 4;
        if (v == 1) return 3;
        return d >= 2 ? 2 : d == 1 ? 1 : 0;
    }
    const int hv = h + v;
    if (d >= 3) return 8;
    if (d == 2) return hv >= 1 ? 7 : 6;
    if (d == 1) return hv >= 2 ? 5 : hv == 1 ? 4 : 3;
    return hv >= 2 ? 2 : hv == 1 ? 1 : 0;
}

// Table D.3: sign context and XOR bit from the clamped horizontal and
// vertical sign contributions.
struct SignRow {
    int h, v, ctx, xorbit;
};
constexpr SignRow kSign[9] = {{1, 1, 13, 0},  {1, 0, 12, 0},  {1, -1, 11, 0}, {0, 1, 10, 0},  {0, 0, 9, 0},
                              {0, -1, 10, 1}, {-1, 1, 11, 1}, {-1, 0, 12, 1}, {-1, -1, 13, 1}};

// Bits of a length field for n passes beyond Lblock: floor(log2 n).
inline uint32_t floorlog2(uint32_t v) {
    uint32_t r = 0;
    while (v >= 2) {
        v >>= 1;
        ++r;
    }
    return r;
}

// Codeword segment of coding pass k (0-based) of a code-block: every pass
// terminated, or with bypass the first ten passes, then raw significance
// and refinement pairs and MQ cleanup passes by turns; high-throughput: each
// cleanup pass alone, its two refinement passes together; otherwise one
// segment (109 passes at most, the deepest a code-block can be).
inline uint32_t segment_of_pass(uint32_t k, uint32_t cblksty) {
    if (cblksty & J2K_CCP_CBLKSTY_TERMALL) return k;
    if (cblksty & J2K_CCP_CBLKSTY_LAZY) {
        if (k < 10) return 0;
        const uint32_t j = k - 10;
        return 1 + (j / 3) * 2 + (j % 3 == 2 ? 1 : 0);
    }
    if (cblksty & J2K_CCP_CBLKSTY_HT) return (k / 3) * 2 + (k % 3 == 0 ? 0 : 1);
    return k / 109;
}

}  // namespace tvxtest

#endif
