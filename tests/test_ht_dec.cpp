// High-throughput block decoder on hand-made code-blocks: sample values of
// the cleanup, SPP and MRP passes, and the refusal of inconsistent segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ht_dec.h"
#include "j2k.h"
#include "t1.h"
#include "t1_ht_luts.h"
#include "test_util.h"
#include "tvx_cpu.h"

namespace {

using tvxtest::Messages;

// One code-block record over caller-owned bytes: a cleanup segment of
// len1 bytes and an optional second segment.
struct Block {
    std::vector<uint8_t> bytes;
    tvx_tcd_seg_t segs[2]{};
    tvx_tcd_seg_data_chunk_t chunk{};
    tvx_tcd_cblk_dec_t cblk{};

    Block(std::vector<uint8_t> b, uint32_t w, uint32_t h, uint32_t Mb, uint32_t numbps, uint32_t len1,
          uint32_t passes1 = 1, uint32_t len2 = 0, uint32_t passes2 = 0)
        : bytes(std::move(b)) {
        bytes.resize(bytes.size() + 2);  // the tile buffer's spare bytes
        chunk.data = bytes.data();
        chunk.len = static_cast<TVX_UINT32>(bytes.size() - 2);
        segs[0].len = len1;
        segs[0].real_num_passes = passes1;
        segs[1].len = len2;
        segs[1].real_num_passes = passes2;
        cblk.segs = segs;
        cblk.numsegs = passes2 ? 2 : 1;
        cblk.chunks = &chunk;
        cblk.numchunks = 1;
        cblk.x1 = static_cast<TVX_INT32>(w);
        cblk.y1 = static_cast<TVX_INT32>(h);
        cblk.Mb = Mb;
        cblk.numbps = numbps;
    }
};

struct Decoder {
    tvx_t1_t *t1 = tvx_t1_create(TVX_FALSE);
    Messages msgs;
    ~Decoder() { tvx_t1_destroy(t1); }
    bool run(Block &b, uint32_t roishift = 0, uint32_t cblksty = J2K_CCP_CBLKSTY_HT) {
        return tvx_t1_ht_decode_cblk(t1, &b.cblk, 0, roishift, cblksty, &msgs.mgr, nullptr, TVX_FALSE) != 0;
    }
    std::vector<int32_t> values() const { return std::vector<int32_t>(t1->data, t1->data + t1->w * t1->h); }
};

// A 2 x 2 block of the peer encoder: coefficients 1, 2 over 0, -1 with the
// least significant magnitude bit at bit plane 0 (Mb 9, 8 missing planes).
const std::vector<uint8_t> kQuad = {0xF4, 0x18, 0x73, 0x00};

TEST(HtDecode, CleanupValuesCarryAHalfStep) {
    Decoder d;
    Block b(kQuad, 2, 2, 9, 1, 4);
    ASSERT_TRUE(d.run(b));
    // (2 mu + 1) at bit 0: mu plus a half step, with one fractional bit.
    EXPECT_EQ(d.values(), (std::vector<int32_t>{3, 5, 0, -3}));
    EXPECT_TRUE(d.msgs.errors.empty());

    Block two_planes(kQuad, 2, 2, 9, 2, 4);
    ASSERT_TRUE(d.run(two_planes));
    EXPECT_EQ(d.values(), (std::vector<int32_t>{6, 10, 0, -6}));
}

TEST(HtDecode, RefinementPassesRefineAndExtendTheCleanup) {
    // SPP byte 0b11: the insignificant sample (row 1, column 0) has
    // significant neighbours, becomes significant, sign negative. MRP byte
    // 0b101, read from the end: bits 1, 0, 1 for the cleanup samples in
    // column order.
    std::vector<uint8_t> bytes = kQuad;
    bytes.push_back(0x03);
    bytes.push_back(0x05);
    Decoder d;
    Block mrp(bytes, 2, 2, 9, 2, 4, 1, 2, 2);
    ASSERT_TRUE(d.run(mrp));
    // 6 -> 7 (bit 1 keeps the half step, adds a quarter), 10 -> 9 (bit 0
    // drops it), -6 -> -7; the new sample is magnitude 1 plus a half step.
    EXPECT_EQ(d.values(), (std::vector<int32_t>{7, 9, -3, -7}));

    Block spp_only(bytes, 2, 2, 9, 2, 4, 1, 2, 1);
    ASSERT_TRUE(d.run(spp_only));
    EXPECT_EQ(d.values(), (std::vector<int32_t>{6, 10, -3, -6}));
    EXPECT_TRUE(d.msgs.errors.empty());
    EXPECT_TRUE(d.msgs.warnings.empty());
}

TEST(HtDecode, NothingCodedGivesZeros) {
    Decoder d;
    Block no_planes(kQuad, 2, 2, 0, 0, 4);
    ASSERT_TRUE(d.run(no_planes));
    EXPECT_EQ(d.values(), (std::vector<int32_t>(4, 0)));
    // A corrupted block arrives without chunks: zeros however many threads
    // decode (the concatenation buffer is never involved).
    Block corrupted(kQuad, 2, 2, 9, 1, 4);
    corrupted.cblk.numchunks = 0;
    d.t1->mustuse_cblkdatabuffer = TVX_TRUE;
    ASSERT_TRUE(d.run(corrupted));
    EXPECT_EQ(d.values(), (std::vector<int32_t>(4, 0)));
    EXPECT_TRUE(d.msgs.errors.empty());
}

TEST(HtDecode, ChunksAreJoinedBeforeDecoding) {
    std::vector<uint8_t> bytes = kQuad;
    Decoder d;
    Block b(bytes, 2, 2, 9, 1, 4);
    tvx_tcd_seg_data_chunk_t pieces[2] = {{b.bytes.data(), 1}, {b.bytes.data() + 1, 3}};
    b.cblk.chunks = pieces;
    b.cblk.numchunks = 2;
    ASSERT_TRUE(d.run(b));
    EXPECT_EQ(d.values(), (std::vector<int32_t>{3, 5, 0, -3}));
}

// Cleanup bytes: MagSgn, then MEL, then VLC bytes stored backward, and the
// two bytes carrying Scup. VLC bits are in reading order.
std::vector<uint8_t> cleanup_bytes(std::vector<uint8_t> ms, std::vector<uint8_t> mel, std::vector<int> vlc) {
    vlc.resize(vlc.size() + 16, 0);
    size_t i = 0;
    uint32_t nib = 0;
    // Three ones open the stream on a nibble whose fourth bit is stuffed.
    const uint32_t first = vlc[0] && vlc[1] && vlc[2] ? 3 : 4;
    for (; i < first; ++i) nib |= (uint32_t)vlc[i] << i;
    bool unstuff = ((nib << 4) | 0x0F) > 0x8F;
    std::vector<uint8_t> back;
    while (i + 8 <= vlc.size()) {
        uint32_t b = 0, n = 8;
        if (unstuff && vlc[i] && vlc[i + 1] && vlc[i + 2] && vlc[i + 3] && vlc[i + 4] && vlc[i + 5] && vlc[i + 6])
            n = 7;
        for (uint32_t k = 0; k < n; ++k) b |= (uint32_t)vlc[i + k] << k;
        i += n;
        back.push_back((uint8_t)b);
        unstuff = b > 0x8F;
    }
    const uint32_t scup = (uint32_t)(mel.size() + back.size() + 2);
    std::vector<uint8_t> out = ms;
    out.insert(out.end(), mel.begin(), mel.end());
    out.insert(out.end(), back.rbegin(), back.rend());
    out.push_back((uint8_t)(nib << 4 | (scup & 0xF)));
    out.push_back((uint8_t)(scup >> 4));
    return out;
}

std::vector<int> bits_of(uint32_t v, uint32_t n) {
    std::vector<int> b;
    for (uint32_t i = 0; i < n; ++i) b.push_back((v >> i) & 1);
    return b;
}

// The first codeword of the table with these properties.
tvx_t1_ht_luts::vlc_code find_code(bool first_rows, uint32_t c_q, uint32_t rho, uint32_t u_off) {
    const auto &t = first_rows ? std::vector<tvx_t1_ht_luts::vlc_code>(tvx_t1_ht_luts::vlc_codes0.begin(),
                                                                       tvx_t1_ht_luts::vlc_codes0.end())
                               : std::vector<tvx_t1_ht_luts::vlc_code>(tvx_t1_ht_luts::vlc_codes1.begin(),
                                                                       tvx_t1_ht_luts::vlc_codes1.end());
    for (const auto &c : t)
        if (c.c_q == c_q && (rho == 16 || c.rho == rho) && c.u_off == u_off) return c;
    ADD_FAILURE() << "no codeword";
    return {};
}

TEST(HtDecode, InconsistentSegmentsAreRefusedWithTheirMessage) {
    const auto huge_u = [](bool first_rows) {
        // u prefix "000" then a suffix of five ones: u = 36, far above the
        // bit-plane budget.
        std::vector<int> vlc;
        if (!first_rows) {
            const auto q = find_code(true, 0, 1, 0);
            vlc = bits_of(q.cwd, q.len);
        }
        const auto c = find_code(first_rows, 0, 16, 1);
        auto b = bits_of(c.cwd, c.len);
        vlc.insert(vlc.end(), b.begin(), b.end());
        for (int bit : {0, 0, 0, 1, 1, 1, 1, 1}) vlc.push_back(bit);
        return cleanup_bytes({0x00, 0x00}, {0x00, 0x00}, vlc);
    };
    const auto bottom_row = [] {
        const auto c = find_code(true, 0, 2, 0);  // sample 1: the second row
        return cleanup_bytes({0x00}, {0x00}, bits_of(c.cwd, c.len));
    };
    struct Case {
        const char *name;
        Block block;
        uint32_t roishift;
        const char *error;
    } cases[] = {
        {"roi", Block(kQuad, 2, 2, 9, 1, 4), 1, "We do not support ROI in decoding HT codeblocks\n"},
        {"four passes", Block(kQuad, 2, 2, 9, 2, 2, 1, 2, 3), 0,
         "We do not support more than 3 coding passes in an HT codeblock; This codeblocks has 4 passes.\n"},
        {"31 planes", Block(kQuad, 2, 2, 31, 1, 4), 0,
         "32 bits are not enough to decode this codeblock, since the number of bitplane, 31, is larger than 30.\n"},
        {"more missing planes than planes", Block(kQuad, 2, 2, 5, 5u + 1u - 7u, 4), 0,
         "Malformed HT codeblock. Decoding this codeblock is stopped. There are 7 zero bitplanes in 5 bitplanes.\n"},
        {"cleanup of one byte", Block(kQuad, 2, 2, 9, 1, 1), 0,
         "Malformed HT codeblock. Invalid codeblock length values.\n"},
        {"segments longer than the data", Block(kQuad, 2, 2, 9, 2, 3, 1, 2, 2), 0,
         "Malformed HT codeblock. Invalid codeblock length values.\n"},
        {"Scup 1", Block({0xF4, 0x18, 0x71, 0x00}, 2, 2, 9, 1, 4), 0,
         "Malformed HT codeblock. One of the following condition is not met: 2 <= Scup <= min(Lcup, 4079)\n"},
        {"Scup above Lcup", Block({0xF4, 0x18, 0x75, 0x00}, 2, 2, 9, 1, 4), 0,
         "Malformed HT codeblock. One of the following condition is not met: 2 <= Scup <= min(Lcup, 4079)\n"},
        {"Scup 4080", Block(std::vector<uint8_t>(4100, 0x00), 2, 2, 9, 1, 4100), 0, nullptr},
        {"MEL byte after 0xFF above 0x8F", Block({0xF4, 0xFF, 0x90, 0x74, 0x00}, 2, 2, 9, 1, 5), 0,
         "Malformed HT codeblock. Incorrect MEL segment sequence.\n"},
        {"u above the budget, first rows", Block(huge_u(true), 2, 2, 9, 1, 0), 0,
         "Malformed HT codeblock. Decoding this codeblock is stopped. U_q is larger than zero bitplanes + 1 \n"},
        {"u above the budget, other rows", Block(huge_u(false), 2, 4, 9, 1, 0), 0,
         "Malformed HT codeblock. Decoding this codeblock is stopped. U_q islarger than bitplanes + 1 \n"},
        {"significance below a one-row block", Block(bottom_row(), 2, 1, 9, 1, 0), 0,
         "Malformed HT codeblock. VLC code produces significant samples outside the codeblock area.\n"},
    };
    // Scup 4080 in the last two bytes.
    {
        auto &b = cases[8].block;
        b.bytes[4099 - 2 + 2 - 2] = 0xFF;  // Scup high part (byte Lcup - 1)
        b.bytes[4098 - 2 + 2 - 2] = 0x00;
        cases[8].error =
            "Malformed HT codeblock. One of the following condition is not met: 2 <= Scup <= min(Lcup, 4079)\n";
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.block.segs[0].len == 0) c.block.segs[0].len = c.block.chunk.len;
        Decoder d;
        EXPECT_FALSE(d.run(c.block, c.roishift));
        ASSERT_EQ(d.msgs.errors.size(), 1u);
        EXPECT_EQ(d.msgs.errors[0], c.error);
    }
}

TEST(HtDecode, Scup4079IsAccepted) {
    // MagSgn empty (read as 0xFF bytes), Scup = Lcup = 4079.
    std::vector<uint8_t> bytes(4079, 0x00);
    bytes[4078] = 4079 >> 4;
    bytes[4077] = 4079 & 0xF;
    Decoder d;
    Block b(bytes, 2, 2, 9, 1, 4079);
    EXPECT_TRUE(d.run(b)) << (d.msgs.errors.empty() ? "" : d.msgs.errors[0]);
}

TEST(HtDecode, RefinementWithoutItsBytesDecodesTheCleanupAlone) {
    Decoder d;
    Block b(kQuad, 2, 2, 9, 2, 4, 1, 0, 2);
    ASSERT_TRUE(d.run(b));
    EXPECT_EQ(d.values(), (std::vector<int32_t>{6, 10, 0, -6}));
    ASSERT_EQ(d.msgs.warnings.size(), 1u);
    EXPECT_EQ(d.msgs.warnings[0],
              "A malformed codeblock that has more than one coding pass, but zero length for 2nd and potentially the "
              "3rd pass in an HT codeblock.\n");
}

TEST(HtDecode, CleanupOnlyWarningIsShownOncePerProcess) {
    std::vector<uint8_t> bytes = kQuad;
    bytes.push_back(0x03);
    bytes.push_back(0x05);
    size_t shown = 0;
    for (int i = 0; i < 2; ++i) {
        Decoder d;
        // Mb missing planes of Mb: refinement makes no sense.
        Block b(bytes, 2, 2, 9, 1, 4, 1, 2, 2);
        ASSERT_TRUE(d.run(b));
        EXPECT_EQ(d.values(), (std::vector<int32_t>{3, 5, 0, -3}));
        shown += d.msgs.warnings.size();
        if (!d.msgs.warnings.empty()) {
            EXPECT_NE(d.msgs.warnings[0].find("This message will not be displayed again.\n"), std::string::npos);
        }
    }
    EXPECT_EQ(shown, 1u);
}

}  // namespace
