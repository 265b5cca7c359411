// Packet decoding against packets built here by a plain packet-header
// encoder written from ISO/IEC 15444-1 B.10: bit stuffing, tag trees,
// pass-count codewords, Lblock and segment lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codestream_builder.h"
#include "entropy_test_writers.h"
#include "packet_writer.h"
#include "event.h"
#include "j2k.h"
#include "pi.h"
#include "t2.h"
#include "tcd.h"
#include "test_util.h"
#include "tvx_malloc.h"

namespace {

using tvxtest::floorlog2;
using tvxtest::segment_of_pass;

using tvxtest::BitWriter;
using tvxtest::CblkEnc;
using tvxtest::Contribution;
using tvxtest::EncodedPacket;
using tvxtest::PrecinctEnc;
using tvxtest::finish;
using tvxtest::kNever;
using tvxtest::put_numpasses;
using tvxtest::segment_groups;

// ------------------------------------------------------------ decoder side

using tvxtest::Messages;

// The defaults give an 8 x 8 image with 4 x 4 code-blocks (log2 2) in a single precinct, so
// resolution 0 has four code-blocks, numbered 0 to 3 in the tests that index them. Setting w and h
// to 4 leaves one code-block.
struct TileSetup {
    uint32_t w = 8, h = 8;
    uint32_t numres = 1;
    uint32_t cblkw = 2, cblkh = 2;  // log2
    uint32_t cblksty = 0;
    uint32_t csty = 0;
    uint32_t layers = 1;
    uint32_t layers_to_decode = 0;  // 0: all
    uint32_t reduce = 0;
    bool strict = true;
    uint32_t prc = 15;  // log2 precinct size at every resolution
};

constexpr int kExpn = 8, kGuard = 2;
// Bit-planes of a band: 8 + 2 - 1 = 9. Tile gives all step sizes the same exponent, so this holds
// for every band, and a block coded with z missing bit-planes is expected to end up with numbps =
// 9 - z.
constexpr uint32_t kBandNumbps = kExpn + kGuard - 1;

// One single-component tile built through the tile structure itself.
struct Tile {
    TileSetup s;
    Messages msgs;
    // A reference into msgs, so msgs has to be declared before it: members are initialised in
    // declaration order.
    tvx_event_mgr_t &mgr = msgs.mgr;
    tvx_image_t *image = nullptr;
    tvx_cp_t cp{};
    tvx_tcp_t tcp{};
    tvx_tccp_t tccp{};
    tvx_tcd_t *tcd = nullptr;
    tvx_t2_t *t2 = nullptr;

    // Fills the coding parameters directly instead of parsing a main header, then lets the tile
    // decoder build the tree for tile 0. The checks are EXPECT, not ASSERT, because a fatal gtest
    // assertion returns from the function and cannot be used in a constructor.
    explicit Tile(const TileSetup &setup) : s(setup) {
        tvx_image_cmptparm_t parm{};
        parm.dx = parm.dy = 1;
        parm.w = s.w;
        parm.h = s.h;
        parm.prec = 8;
        image = tvx_image_create(1, &parm, TVX_CLRSPC_GRAY);
        image->x0 = image->y0 = 0;
        image->x1 = s.w;
        image->y1 = s.h;

        tccp.numresolutions = s.numres;
        tccp.cblkw = s.cblkw;
        tccp.cblkh = s.cblkh;
        tccp.cblksty = s.cblksty;
        tccp.qmfbid = 1;
        tccp.numgbits = kGuard;
        for (auto &st : tccp.stepsizes) st.expn = kExpn;
        // The same exponent for all resolutions. With the default of 15 a precinct is 32768
        // samples wide, so these small tiles have one precinct per resolution.
        for (uint32_t r = 0; r < TVX_J2K_MAXRLVLS; ++r) tccp.prcw[r] = tccp.prch[r] = s.prc;

        tcp.csty = s.csty;
        tcp.prg = TVX_LRCP;
        tcp.numlayers = s.layers;
        tcp.num_layers_to_decode = s.layers_to_decode ? s.layers_to_decode : s.layers;
        tcp.tccps = &tccp;

        // The tile is as large as the image, which makes a grid of one tile; tile() can therefore
        // return the first entry of the tile array.
        cp.tdx = s.w;
        cp.tdy = s.h;
        cp.tw = cp.th = 1;
        cp.tcps = &tcp;
        cp.strict = s.strict;
        cp.m_specific_param.m_dec.m_reduce = s.reduce;
        cp.m_is_decoder = 1;

        // The order matters: the parameters above must be complete before the tree is built,
        // because resolutions, bands, precincts and code-block sizes are derived from them.
        tcd = tvx_tcd_create(TVX_TRUE);
        EXPECT_TRUE(tcd && tvx_tcd_init(tcd, image, &cp, nullptr));
        EXPECT_TRUE(tvx_tcd_init_decode_tile(tcd, 0, &mgr));
        tcd->tcp = &tcp;
        // The window covers the whole image and whole-tile decoding is on, so no precinct is left
        // out for lying outside it. A test that wants a smaller window changes these fields after
        // construction.
        tcd->win_x0 = tcd->win_y0 = 0;
        tcd->win_x1 = s.w;
        tcd->win_y1 = s.h;
        tcd->whole_tile_decoding = TVX_TRUE;
        t2 = tvx_t2_create(image, &cp);
    }
    ~Tile() {
        // t2 and tcd were both set up with image, so image is released last.
        tvx_t2_destroy(t2);
        tvx_tcd_destroy(tcd);
        tvx_image_destroy(image);
    }
    // cp.tcps points at this object's tcp and tcp.tccps at its tccp. A copy would keep pointing
    // into the first object and would destroy the same tcd, t2 and image a second time.
    Tile(const Tile &) = delete;
    Tile &operator=(const Tile &) = delete;

    tvx_tcd_tile_t *tile() { return tcd->tcd_image->tiles; }
    // Every packet of the tile from data; *read: the bytes taken.
    bool decode_packets(std::vector<uint8_t> &data, uint32_t *read) {
        return tvx_t2_decode_packets(tcd, t2, 0, tile(), data.data(), read, (TVX_UINT32)data.size(), nullptr, &mgr);
    }
    tvx_tcd_resolution_t &res(uint32_t r) { return tile()->comps[0].resolutions[r]; }
    tvx_tcd_precinct_t &prc(uint32_t r, uint32_t b, uint32_t p = 0) { return res(r).bands[b].precincts[p]; }
    // Tier-2 makes a precinct's records at its first packet with content;
    // one looked at before has them made here.
    tvx_tcd_cblk_dec_t &cblk(uint32_t r, uint32_t b, uint32_t i, uint32_t p = 0) {
        tvx_tcd_precinct_t &pr = prc(r, b, p);
        EXPECT_TRUE(tvx_tcd_make_precinct_cblks(&pr, nullptr, nullptr, nullptr));
        return pr.cblks.dec[i];
    }

    // Encoder for precinct 0 of resolution r, shaped like the tile tree.
    PrecinctEnc encoder(uint32_t r, const std::vector<std::vector<uint32_t>> &first_layers,
                        const std::vector<std::vector<uint32_t>> &zbps, uint32_t p = 0) {
        // The returned encoder carries state from one layer to the next, such as which blocks are
        // already included and how many passes they have. One encoder must therefore be used for
        // all layers of a precinct, called in layer order.
        PrecinctEnc e;
        e.cblksty = s.cblksty;
        for (uint32_t b = 0; b < res(r).numbands; ++b) {
            const tvx_tcd_band_t &band = res(r).bands[b];
            // An empty band is added with zero code-blocks, and its precinct is not looked at.
            // Missing entries in first_layers or zbps become empty lists, so a caller may name
            // just the leading bands.
            const bool empty = band.x0 == band.x1 || band.y0 == band.y1;
            e.add_band(empty ? 0 : prc(r, b, p).cw, empty ? 0 : prc(r, b, p).ch,
                       b < first_layers.size() ? first_layers[b] : std::vector<uint32_t>{},
                       b < zbps.size() ? zbps[b] : std::vector<uint32_t>{});
        }
        return e;
    }

    // Reads or skips one packet chosen by resolution, layer and precinct, starting at offset.
    // *read is first set to 0xDEADBEEF, a value no test expects, so a call that succeeds without
    // storing its byte count shows up in the comparison that follows.
    TVX_BOOL packet(uint32_t r, uint32_t layno, std::vector<uint8_t> &data, uint32_t *read, bool skip = false,
                    size_t offset = 0, uint32_t precno = 0) {
        // The iterator is filled by hand, so the test decides which packet comes next. Calls for a
        // precinct still have to follow the layer order, because the header coding depends on
        // earlier layers.
        tvx_pi_iterator_t pi{};
        pi.compno = 0;
        pi.resno = r;
        pi.precno = precno;
        pi.layno = layno;
        *read = 0xDEADBEEF;
        auto *src = data.data() + offset;
        // The length runs to the end of the buffer, not to the end of this packet. The decoder
        // must find the packet's end from its header, and trailing bytes show whether it goes too
        // far.
        const auto len = (TVX_UINT32)(data.size() - offset);
        return skip ? tvx_t2_skip_packet(t2, tile(), &tcp, &pi, src, read, len, nullptr, &mgr)
                    : tvx_t2_decode_packet(t2, tile(), &tcp, &pi, src, read, len, nullptr, &mgr);
    }
};

// Compares addresses, not contents: a chunk has to point into the caller's buffer at the given
// offset. The buffer must thus stay alive and must not be reallocated between decoding and this
// check. The ASSERT leaves just this helper; the calling test goes on.
void expect_chunk(const tvx_tcd_cblk_dec_t &cb, uint32_t k, const uint8_t *base, size_t offset, uint32_t len) {
    ASSERT_LT(k, cb.numchunks);
    EXPECT_EQ(cb.chunks[k].data, base + offset) << "chunk " << k;
    EXPECT_EQ(cb.chunks[k].len, len) << "chunk " << k;
}

// ------------------------------------------------------------ codewords

TEST(T2Codewords, NumberOfPassesAtTheBoundaries) {
    // The values sit on both sides of each change in codeword form: 1, 2, 3 to 5, 6 to 36 and 37
    // to 164. 164 is the largest count that can be written, 37 plus a 7-bit field of 127.
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 36u, 37u, 38u, 100u, 164u}) {
        BitWriter bw;
        put_numpasses(bw, n);
        bw.write(0x5, 3);  // what follows must stay in place
        auto bytes = finish(bw);
        tvx_bio_t bio;
        tvx_bio_init_dec(&bio, bytes.data(), (TVX_UINT32)bytes.size());
        EXPECT_EQ(tvx_t2_getnumpasses(&bio), n);
        EXPECT_EQ(tvx_bio_read(&bio, 3), 0x5u) << n;
    }
}

// The 1 written after the closing 0 checks that the reader consumes exactly n + 1 bits. With 8 or
// 30 ones the run crosses a byte of 0xFF, after which a stuffed bit must be dropped and not taken
// as the end of the run.
TEST(T2Codewords, CommaCodeCountsOnesAndStopsPastTheEnd) {
    for (uint32_t n : {0u, 1u, 7u, 8u, 30u}) {
        BitWriter bw;
        for (uint32_t k = 0; k < n; ++k) bw.put(1);
        bw.put(0);
        bw.put(1);
        auto bytes = finish(bw);
        tvx_bio_t bio;
        tvx_bio_init_dec(&bio, bytes.data(), (TVX_UINT32)bytes.size());
        EXPECT_EQ(tvx_t2_getcommacode(&bio), n);
        EXPECT_EQ(tvx_bio_read(&bio, 1), 1u);
    }
    // All ones up to the end of the buffer: the reader then yields zeros.
    std::vector<uint8_t> ones(4, 0xFF);
    tvx_bio_t bio;
    tvx_bio_init_dec(&bio, ones.data(), (TVX_UINT32)ones.size());
    // The first byte gives 8 ones. Each later byte follows an 0xFF, so its top bit counts as
    // stuffing and 7 ones remain: 8 + 7 + 7 + 7 = 29. The zeros delivered past the end then stop
    // the count, so the loop ends.
    EXPECT_EQ(tvx_t2_getcommacode(&bio), 8u + 7u + 7u + 7u);
}

TEST(T2Segments, CapacityFollowsTheCodeBlockStyle) {
    // maxpasses lists the expected capacity of successive segments. Plain coding gives 109 each;
    // termination on every pass gives 1, also when combined with bypass; bypass gives 10, then
    // alternates 2 and 1; HT alternates 1 and 2.
    struct Case {
        uint32_t cblksty;
        std::vector<uint32_t> maxpasses;
    } cases[] = {
        {0, {109, 109, 109}},
        {J2K_CCP_CBLKSTY_TERMALL, {1, 1, 1}},
        {J2K_CCP_CBLKSTY_TERMALL | J2K_CCP_CBLKSTY_LAZY, {1, 1, 1}},
        {J2K_CCP_CBLKSTY_LAZY, {10, 2, 1, 2, 1, 2}},
        {J2K_CCP_CBLKSTY_HT, {1, 2, 1, 2}},
    };
    for (const auto &c : cases) {
        // The block starts without a segment array, so the first tvx_t2_init_seg call has to
        // allocate it. No tile owns this block, which is why the test frees the array itself.
        tvx_tcd_cblk_dec_t cb{};
        for (uint32_t i = 0; i < c.maxpasses.size(); ++i) {
            // The last argument marks the first segment of the block. For the alternating styles
            // the capacity of a later segment depends on the one before it, so the segments have
            // to be set up in index order.
            ASSERT_TRUE(tvx_t2_init_seg(&cb, i, c.cblksty, i == 0));
            EXPECT_EQ(cb.segs[i].maxpasses, c.maxpasses[i]) << "style " << c.cblksty << " segment " << i;
        }
        tvx_free(cb.segs);
    }
}

// Room for 10 segments is given at the start. Index 10 raises it to 20 and index 20 to 30, so 25
// segments end with 30 slots.
TEST(T2Segments, ArrayGrowsByTenAndKeepsEarlierSegments) {
    tvx_tcd_cblk_dec_t cb{};
    cb.segs = static_cast<tvx_tcd_seg_t *>(tvx_calloc(10, sizeof(tvx_tcd_seg_t)));
    cb.m_current_max_segs = 10;
    for (uint32_t i = 0; i < 25; ++i) {
        ASSERT_TRUE(tvx_t2_init_seg(&cb, i, J2K_CCP_CBLKSTY_TERMALL, i == 0));
        cb.segs[i].len = 100 + i;
    }
    EXPECT_EQ(cb.m_current_max_segs, 30u);
    for (uint32_t i = 0; i < 25; ++i) EXPECT_EQ(cb.segs[i].len, 100 + i);
    // Slots that were added but not yet used must read as zero, since the grown part of the array
    // would otherwise hold whatever was in that memory.
    for (uint32_t i = 25; i < 30; ++i) EXPECT_EQ(cb.segs[i].len, 0u);
    tvx_free(cb.segs);
}

// ------------------------------------------------------------ packets

TEST(T2Packet, ZeroLengthPacketTakesOnlyItsHeader) {
    // expected is the size of an empty packet: 1 header byte, plus 2 for an EPH marker, plus 6 for
    // an SOP segment. Both together make 1 + 2 + 6 = 9.
    struct Case {
        uint32_t csty;
        uint32_t expected;
    } cases[] = {{0, 1}, {J2K_CP_CSTY_EPH, 3}, {J2K_CP_CSTY_SOP, 7}, {J2K_CP_CSTY_SOP | J2K_CP_CSTY_EPH, 9}};
    for (const auto &c : cases) {
        TileSetup s;
        s.csty = c.csty;
        s.layers = 2;
        Tile t(s);
        PrecinctEnc e = t.encoder(0, {{0, 0, 0, 0}}, {});
        // Layer 0 carries data, layer 1 is empty.
        auto p0 = e.encode(0, {{{1, {3}}, {1, {3}}, {1, {3}}, {1, {3}}}}, c.csty & J2K_CP_CSTY_SOP,
                           c.csty & J2K_CP_CSTY_EPH, 0);
        auto p1 = e.encode(1, {}, c.csty & J2K_CP_CSTY_SOP, c.csty & J2K_CP_CSTY_EPH, 1);
        auto d0 = p0.joined();
        auto d1 = p1.joined();
        EXPECT_EQ(d1.size(), c.expected);
        d1.insert(d1.end(), {0xAA, 0xBB, 0xCC});  // trailing bytes stay unread
        uint32_t read;
        ASSERT_TRUE(t.packet(0, 0, d0, &read));
        ASSERT_EQ(read, d0.size());
        // This reference is kept across the second packet. The records of a precinct are made once
        // and stay where they are, so it shows the state after layer 1 as well.
        const tvx_tcd_cblk_dec_t &cb = t.cblk(0, 0, 2);
        // An empty packet must leave the block untouched: no new segment, chunk or pass, and no
        // change to the length-bit count that the next header would rely on.
        const std::vector<uint32_t> before = {cb.numsegs, cb.numchunks,         cb.numlenbits,
                                              cb.numbps,  cb.segs[0].numpasses, cb.segs[0].len};
        ASSERT_TRUE(t.packet(0, 1, d1, &read));
        EXPECT_EQ(read, d1.size() - 3) << "csty " << c.csty;
        const std::vector<uint32_t> after = {cb.numsegs, cb.numchunks,         cb.numlenbits,
                                             cb.numbps,  cb.segs[0].numpasses, cb.segs[0].len};
        EXPECT_EQ(after, before);
        EXPECT_TRUE(t.msgs.errors.empty() && t.msgs.warnings.empty());
    }
}

// Covers one packet in which block 1 is never included. Its neighbours' data must close up around
// it, and the bytes of a following packet must stay unread.
TEST(T2Packet, SingleLayerAttachesChunksIntoTheTileData) {
    Tile t(TileSetup{});
    ASSERT_EQ(t.prc(0, 0).cw * t.prc(0, 0).ch, 4u);
    PrecinctEnc e = t.encoder(0, {{0, kNever, 0, 0}}, {{2, 0, 0, 5}});
    auto p = e.encode(0, {{{1, {5}}, {}, {3, {20}}, {7, {300}}}});
    auto data = p.joined();
    const size_t payload = data.size();
    data.insert(data.end(), 4, 0x55);  // data of a following packet
    uint32_t read;
    ASSERT_TRUE(t.packet(0, 0, data, &read));
    EXPECT_EQ(read, payload);
    const uint8_t *body = data.data() + p.header.size();

    // numlenbits starts at 3 and a length field has numlenbits + floor(log2(passes)) bits. 5 fits
    // in 3 bits. 20 needs 5 bits and 3 passes supply one, leaving 4. 300 needs 9 and 7 passes
    // supply two, leaving 7. The offsets are running sums of the lengths: 0, 5, 5 + 20.
    struct Expect {
        uint32_t i, numbps, passes, len, numlenbits;
        size_t offset;
    } expect[] = {{0, kBandNumbps - 2, 1, 5, 3, 0}, {2, kBandNumbps, 3, 20, 4, 5}, {3, kBandNumbps - 5, 7, 300, 7, 25}};
    for (const auto &x : expect) {
        const auto &cb = t.cblk(0, 0, x.i);
        SCOPED_TRACE("cblk " + std::to_string(x.i));
        EXPECT_EQ(cb.Mb, kBandNumbps);
        EXPECT_EQ(cb.numbps, x.numbps);
        EXPECT_EQ(cb.numlenbits, x.numlenbits);
        EXPECT_EQ(cb.numsegs, 1u);
        EXPECT_EQ(cb.real_num_segs, 1u);
        EXPECT_EQ(cb.segs[0].numpasses, x.passes);
        EXPECT_EQ(cb.segs[0].real_num_passes, x.passes);
        EXPECT_EQ(cb.segs[0].len, x.len);
        EXPECT_EQ(cb.numchunks, 1u);
        expect_chunk(cb, 0, body, x.offset, x.len);
        EXPECT_FALSE(cb.corrupted);
    }
    // A block that is not included still has a record, but with no segments, chunks or new passes.
    const auto &absent = t.cblk(0, 0, 1);
    EXPECT_EQ(absent.numsegs, 0u);
    EXPECT_EQ(absent.numchunks, 0u);
    EXPECT_EQ(absent.numnewpasses, 0u);
}

TEST(T2Packet, LayersAccumulateWithLateInclusionAndLblockGrowth) {
    TileSetup s;
    s.layers = 4;
    Tile t(s);
    // cblk 1 appears only in layer 2, cblk 3 in layer 1.
    PrecinctEnc e = t.encoder(0, {{0, 2, 0, 1}}, {{0, 3, 1, 4}});
    // Outer index is the layer, then the band, then the code-block. An entry holds the number of
    // new passes, one length per segment touched and optionally extra Lblock increments; an empty
    // entry means the block contributes nothing to that layer.
    std::vector<std::vector<std::vector<Contribution>>> layers = {
        {{{1, {4}}, {}, {2, {9}}, {}}},
        {{{3, {16}, 1}, {}, {}, {1, {2000}}}},
        {{{2, {1}}, {4, {7}}, {1, {0}}, {2, {3}}}},
        {{{}, {1, {255}}, {}, {}}},
    };
    std::vector<uint8_t> data;
    std::vector<size_t> body_at;
    for (uint32_t l = 0; l < layers.size(); ++l) {
        auto p = e.encode(l, layers[l]);
        // Taken before the packet is appended, while data.size() is still the packet's start. No
        // SOP is written here, so the body follows directly after the header.
        body_at.push_back(data.size() + p.header.size());
        auto j = p.joined();
        data.insert(data.end(), j.begin(), j.end());
    }
    size_t off = 0;
    for (uint32_t l = 0; l < layers.size(); ++l) {
        uint32_t read;
        ASSERT_TRUE(t.packet(0, l, data, &read, false, off)) << "layer " << l;
        off += read;
        // Block 1 has its first data in layer 2. Until then the tag tree merely says that it is
        // not included yet, and that must not create a segment.
        if (l == 1) {
            EXPECT_EQ(t.cblk(0, 0, 1).numsegs, 0u) << "not yet included";
        }
    }
    EXPECT_EQ(off, data.size());
    const uint8_t *base = data.data();

    const auto &c0 = t.cblk(0, 0, 0);
    EXPECT_EQ(c0.numsegs, 1u);
    EXPECT_EQ(c0.segs[0].numpasses, 6u);
    EXPECT_EQ(c0.segs[0].len, 4u + 16u + 1u);
    EXPECT_EQ(c0.numlenbits, 3u + 1u + 1u);  // 16 needs one more bit with 3 passes, plus one extra
    ASSERT_EQ(c0.numchunks, 3u);
    // Chunks are kept one per layer even though all passes share segment 0, because the pieces lie
    // apart in the tile data with other blocks' bytes and headers between them.
    expect_chunk(c0, 0, base, body_at[0], 4);
    expect_chunk(c0, 1, base, body_at[1], 16);
    expect_chunk(c0, 2, base, body_at[2], 1);

    const auto &c1 = t.cblk(0, 0, 1);
    EXPECT_EQ(c1.numbps, kBandNumbps - 3);
    EXPECT_EQ(c1.segs[0].numpasses, 5u);
    EXPECT_EQ(c1.segs[0].len, 7u + 255u);
    ASSERT_EQ(c1.numchunks, 2u);
    // In layer 2, block 0 contributes one byte, so block 1's seven bytes start at offset 1 of that
    // body.
    expect_chunk(c1, 0, base, body_at[2] + 1, 7);
    expect_chunk(c1, 1, base, body_at[3], 255);

    const auto &c2 = t.cblk(0, 0, 2);
    EXPECT_EQ(c2.segs[0].numpasses, 3u);
    EXPECT_EQ(c2.segs[0].len, 9u);
    EXPECT_EQ(c2.numchunks, 2u);  // the zero-length contribution is a piece too

    const auto &c3 = t.cblk(0, 0, 3);
    EXPECT_EQ(c3.numbps, kBandNumbps - 4);
    EXPECT_EQ(c3.numlenbits, 11u);  // 2000 needs 11 bits for a single pass
    EXPECT_EQ(c3.segs[0].len, 2003u);
    EXPECT_EQ(c3.segs[0].real_num_passes, 3u);
    EXPECT_TRUE(t.msgs.errors.empty());
}

// One coding style with its input per layer and the segments expected after all layers.
// lens_per_layer holds one length for each segment that a layer's passes touch, so its inner size
// can differ from the number of new segments.
struct SegCase {
    const char *name;
    uint32_t cblksty;
    std::vector<uint32_t> passes_per_layer;
    std::vector<std::vector<uint32_t>> lens_per_layer;
    std::vector<uint32_t> seg_passes;  // expected passes of each segment
    std::vector<uint32_t> seg_max;
};

TEST(T2Packet, SegmentationByCodeBlockStyle) {
    // In the "bypass" row, 12 passes fill a segment of 10 and one of 2; the next layer's pass
    // opens a segment of 1 and the last two passes one of 2. In "ht second set", layer 0 fills
    // segment 0 and half of segment 1; layer 1 completes segment 1, fills segment 2 and starts
    // segment 3, which holds 1 pass of 2.
    const SegCase cases[] = {
        {"default", 0, {3, 4}, {{10}, {20}}, {7}, {109}},
        {"termall", J2K_CCP_CBLKSTY_TERMALL, {3, 1}, {{5, 6, 7}, {8}}, {1, 1, 1, 1}, {1, 1, 1, 1}},
        {"bypass", J2K_CCP_CBLKSTY_LAZY, {12, 1, 2}, {{40, 9}, {3}, {4}}, {10, 2, 1, 2}, {10, 2, 1, 2}},
        {"bypass one packet", J2K_CCP_CBLKSTY_LAZY, {16}, {{40, 9, 3, 4, 5}}, {10, 2, 1, 2, 1}, {10, 2, 1, 2, 1}},
        {"ht", J2K_CCP_CBLKSTY_HT, {3}, {{30, 2}}, {1, 2}, {1, 2}},
        // The refinement passes in later layers still share one segment.
        {"ht layered", J2K_CCP_CBLKSTY_HT, {1, 1, 1}, {{30}, {2}, {3}}, {1, 2}, {1, 2}},
        {"ht refinement in one later layer", J2K_CCP_CBLKSTY_HT, {1, 2}, {{30}, {5}}, {1, 2}, {1, 2}},
        {"ht second set", J2K_CCP_CBLKSTY_HT, {2, 3}, {{30, 2}, {3, 40, 6}}, {1, 2, 1, 1}, {1, 2, 1, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TileSetup s;
        s.w = s.h = 4;  // one code-block
        s.cblksty = c.cblksty;
        s.layers = (uint32_t)c.passes_per_layer.size();
        Tile t(s);
        PrecinctEnc e = t.encoder(0, {{0}}, {{1}});
        std::vector<uint8_t> data;
        std::vector<uint32_t> all_lens;
        for (uint32_t l = 0; l < s.layers; ++l) {
            auto j = e.encode(l, {{{c.passes_per_layer[l], c.lens_per_layer[l]}}}).joined();
            data.insert(data.end(), j.begin(), j.end());
            all_lens.insert(all_lens.end(), c.lens_per_layer[l].begin(), c.lens_per_layer[l].end());
        }
        size_t off = 0;
        for (uint32_t l = 0; l < s.layers; ++l) {
            uint32_t read;
            ASSERT_TRUE(t.packet(0, l, data, &read, false, off));
            off += read;
        }
        EXPECT_EQ(off, data.size());
        const auto &cb = t.cblk(0, 0, 0);
        ASSERT_EQ(cb.numsegs, c.seg_passes.size());
        EXPECT_EQ(cb.real_num_segs, cb.numsegs);
        for (uint32_t k = 0; k < cb.numsegs; ++k) {
            EXPECT_EQ(cb.segs[k].numpasses, c.seg_passes[k]) << "segment " << k;
            EXPECT_EQ(cb.segs[k].real_num_passes, c.seg_passes[k]) << "segment " << k;
            EXPECT_EQ(cb.segs[k].maxpasses, c.seg_max[k]) << "segment " << k;
        }
        // A segment continued in a later layer gets a further chunk, so chunks match the coded
        // lengths and not the segments: "ht layered" has three lengths and chunks but two
        // segments.
        ASSERT_EQ(cb.numchunks, all_lens.size());
        for (uint32_t k = 0; k < cb.numchunks; ++k) EXPECT_EQ(cb.chunks[k].len, all_lens[k]);
        // Segment lengths and chunk lengths add up alike.
        uint64_t seg_sum = 0, chunk_sum = 0;
        for (uint32_t k = 0; k < cb.real_num_segs; ++k) seg_sum += cb.segs[k].len;
        for (uint32_t k = 0; k < cb.numchunks; ++k) chunk_sum += cb.chunks[k].len;
        EXPECT_EQ(seg_sum, chunk_sum);
    }
}

// The two markers are treated differently. An announced SOP that is absent gives a warning and the
// packet is read from the same position; an announced EPH that is absent makes the packet fail.
TEST(T2Packet, SopAndEphMarkers) {
    struct Case {
        const char *name;
        uint32_t csty;
        bool write_sop, write_eph;
        size_t keep;  // bytes of the packet kept (0: all)
        bool ok;
        const char *error, *warning;
    } cases[] = {
        {"both present", J2K_CP_CSTY_SOP | J2K_CP_CSTY_EPH, true, true, 0, true, nullptr, nullptr},
        {"markers not announced", 0, false, false, 0, true, nullptr, nullptr},
        {"sop missing", J2K_CP_CSTY_SOP, false, false, 0, true, nullptr, "Expected SOP marker\n"},
        {"eph missing", J2K_CP_CSTY_EPH, false, false, 0, false, "Expected EPH marker\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TileSetup s;
        s.csty = c.csty;
        Tile t(s);
        PrecinctEnc e = t.encoder(0, {{0, 0}}, {});
        auto p = e.encode(0, {{{2, {6}}, {1, {4}}}}, c.write_sop, c.write_eph, 7);
        auto data = p.joined();
        uint32_t read;
        EXPECT_EQ(t.packet(0, 0, data, &read), c.ok);
        if (c.ok) {
            EXPECT_EQ(read, data.size());
            EXPECT_EQ(t.cblk(0, 0, 0).segs[0].len, 6u);
            // Block 1 is the last one with data, so its 4 bytes are the end of the packet whatever
            // markers come before the body.
            expect_chunk(t.cblk(0, 0, 1), 0, data.data(), data.size() - 4, 4);
        }
        EXPECT_EQ(t.msgs.errors, c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
        EXPECT_EQ(t.msgs.warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    }
}

TEST(T2Packet, MarkersCutShort) {
    {
        // Fewer than 6 bytes left: no SOP is looked for; the header is read.
        TileSetup s;
        s.csty = J2K_CP_CSTY_SOP;
        Tile t(s);
        // The first bit of 0x00 is 0, which marks an empty packet. The header is that one byte and
        // the other two stay unread.
        std::vector<uint8_t> data = {0x00, 0x12, 0x34};
        uint32_t read;
        EXPECT_TRUE(t.packet(0, 0, data, &read));
        EXPECT_EQ(read, 1u);
        EXPECT_EQ(t.msgs.warnings, std::vector<std::string>{"Not enough space for expected SOP marker\n"});
    }
    for (size_t keep : {1u, 2u}) {
        // The empty header and one byte of EPH, or nothing of it.
        TileSetup s;
        s.csty = J2K_CP_CSTY_EPH;
        Tile t(s);
        std::vector<uint8_t> data = {0x00, 0xFF, 0x92};
        // With 1 byte kept the marker is missing altogether, with 2 it is cut in half. Both must
        // fail before a two-byte read could pass the end of the buffer.
        data.resize(keep);
        uint32_t read;
        EXPECT_FALSE(t.packet(0, 0, data, &read));
        EXPECT_EQ(t.msgs.errors, std::vector<std::string>{"Not enough space for required EPH marker\n"});
    }
}

struct TruncCase {
    bool strict, skip;
};

// A strict decoder refuses a packet whose body is cut; a lenient one warns and keeps what is
// complete. Reading and skipping have to agree on both, and on the byte count, because either may
// meet the end of the data.
TEST(T2Packet, TruncatedBody) {
    for (const TruncCase c :
         {TruncCase{true, false}, TruncCase{false, false}, TruncCase{true, true}, TruncCase{false, true}}) {
        SCOPED_TRACE(std::string(c.strict ? "strict" : "lenient") + (c.skip ? " skip" : " read"));
        TileSetup s;
        s.strict = c.strict;
        s.layers = 2;
        Tile t(s);
        PrecinctEnc e = t.encoder(0, {{0, 0, 0, 0}}, {});
        auto p0 = e.encode(0, {{{1, {2}}, {1, {2}}, {1, {2}}, {1, {2}}}}).joined();
        // Layer 1: cblk 0 fits, cblk 1 is cut, cblk 2 has no new passes, cblk 3 has some.
        auto p1 = e.encode(1, {{{1, {5}}, {1, {20}}, {}, {1, {4}}}});
        auto data = p0;
        const size_t l1 = data.size();
        data.insert(data.end(), p1.header.begin(), p1.header.end());
        data.insert(data.end(), p1.body.begin(), p1.body.begin() + 15);  // 5 + 10 of 20
        uint32_t read;
        ASSERT_TRUE(t.packet(0, 0, data, &read, c.skip));
        ASSERT_EQ(read, l1);
        const TVX_BOOL ok = t.packet(0, 1, data, &read, c.skip, l1);
        // The max in the message is the whole body length available after the header, 15. It is
        // not what remains for block 1, which would be 15 - 5 = 10.
        const std::string text = std::string(c.skip ? "skip" : "read") +
                                 ": segment too long (20) with max (15) for codeblock 1 (p=0, b=0, r=0, c=0)\n";
        if (c.strict) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(t.msgs.errors, std::vector<std::string>{text});
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(t.msgs.warnings, std::vector<std::string>{text});
        EXPECT_TRUE(t.msgs.errors.empty());
        EXPECT_EQ(read, data.size() - l1) << "the rest of the tile counts as consumed";
        // A skipped packet attaches no chunks, so the checks on the blocks below apply to reading
        // alone.
        if (c.skip) continue;
        EXPECT_FALSE(t.cblk(0, 0, 0).corrupted);
        EXPECT_EQ(t.cblk(0, 0, 0).numchunks, 2u);
        // Blocks after the cut lose their pieces, earlier layers' too, and
        // are marked so that tier-1 does not read segments without data.
        for (uint32_t i : {1u, 2u, 3u}) {
            EXPECT_TRUE(t.cblk(0, 0, i).corrupted) << i;
            EXPECT_EQ(t.cblk(0, 0, i).numchunks, 0u) << i;
        }
    }
}

// Skipping a packet still has to parse its header: tag trees, Lblock and pass counts carry over,
// and the next layer's header cannot be understood without them. Layers 0 and 1 are skipped here
// and layer 2 is read.
TEST(T2Packet, SkippedPacketKeepsLaterLayersInStep) {
    TileSetup s;
    s.layers = 3;
    s.cblksty = J2K_CCP_CBLKSTY_TERMALL;
    Tile t(s);
    PrecinctEnc e = t.encoder(0, {{0, 1, 0, kNever}}, {{1, 2, 3}});
    std::vector<std::vector<std::vector<Contribution>>> layers = {
        {{{2, {3, 4}}, {}, {1, {5}}, {}}},
        {{{1, {6}}, {2, {7, 8}}, {}, {}}},
        {{{1, {9}}, {1, {10}}, {1, {11}}, {}}},
    };
    std::vector<uint8_t> data;
    for (uint32_t l = 0; l < layers.size(); ++l) {
        auto j = e.encode(l, layers[l]).joined();
        data.insert(data.end(), j.begin(), j.end());
    }
    size_t off = 0;
    for (uint32_t l = 0; l < 3; ++l) {
        uint32_t read;
        ASSERT_TRUE(t.packet(0, l, data, &read, l < 2, off)) << l;
        off += read;
    }
    EXPECT_EQ(off, data.size());
    const auto &c0 = t.cblk(0, 0, 0);
    // With termination on every pass, segments equal passes: 2 + 1 + 1 = 4. Three come from
    // skipped layers, so the data read in layer 2 belongs to segment 3 and not to segment 0.
    EXPECT_EQ(c0.numsegs, 4u);
    EXPECT_EQ(c0.real_num_segs, 4u);
    ASSERT_EQ(c0.numchunks, 1u);  // only the decoded layer's piece
    EXPECT_EQ(c0.chunks[0].len, 9u);
    EXPECT_EQ(c0.segs[3].len, 9u);
    EXPECT_EQ(c0.segs[0].len, 0u) << "skipped bodies attach nothing";
    // Block 1 has 2 passes in layer 1 and 1 in layer 2, block 2 has 1 in layer 0 and 1 in layer 2.
    // In both, the chunk from layer 2 is the first one attached.
    EXPECT_EQ(t.cblk(0, 0, 1).numsegs, 3u);
    EXPECT_EQ(t.cblk(0, 0, 1).chunks[0].len, 10u);
    EXPECT_EQ(t.cblk(0, 0, 2).numsegs, 2u);
    EXPECT_EQ(t.cblk(0, 0, 2).chunks[0].len, 11u);
}

TEST(T2Packet, PackedHeadersComeFromTheirBuffer) {
    for (bool ppm : {false, true}) {
        SCOPED_TRACE(ppm ? "PPM" : "PPT");
        TileSetup s;
        s.csty = J2K_CP_CSTY_SOP | J2K_CP_CSTY_EPH;
        s.layers = 3;
        Tile t(s);
        PrecinctEnc e = t.encoder(0, {{0, 0, 2, 0}}, {});
        std::vector<EncodedPacket> pk = {
            e.encode(0, {{{1, {3}}, {2, {4}}, {}, {1, {1}}}}, true, true, 0),
            e.encode(1, {}, true, true, 1),
            e.encode(2, {{{}, {}, {1, {6}}, {}}}, true, true, 2),
        };
        // The headers, with their EPH markers, go to one buffer, while SOP segments stay in front
        // of the bodies in the tile data. The decoder has to advance in both independently.
        std::vector<uint8_t> headers, data;
        for (const auto &p : pk) {
            headers.insert(headers.end(), p.header.begin(), p.header.end());
            data.insert(data.end(), p.sop.begin(), p.sop.end());
            data.insert(data.end(), p.body.begin(), p.body.end());
        }
        headers.push_back(0x77);  // headers of the next tile-part
        // Both variants use a pointer and a length that the decoder moves on as it reads. PPM
        // keeps them in the parameters of the whole codestream, PPT in those of the tile.
        TVX_BYTE **hp = ppm ? &t.cp.ppm_data : &t.tcp.ppt_data;
        TVX_UINT32 *hl = ppm ? &t.cp.ppm_len : &t.tcp.ppt_len;
        if (ppm)
            t.cp.ppm = 1;
        else
            t.tcp.ppt = 1;
        *hp = headers.data();
        *hl = (TVX_UINT32)headers.size();
        size_t off = 0, hoff = 0;
        for (uint32_t l = 0; l < 3; ++l) {
            uint32_t read;
            ASSERT_TRUE(t.packet(0, l, data, &read, false, off));
            // The byte count covers the tile data alone, SOP and body. Header bytes are accounted
            // for by the moved pointer and the reduced length checked below.
            EXPECT_EQ(read, pk[l].sop.size() + pk[l].body.size());
            hoff += pk[l].header.size();
            EXPECT_EQ(*hp, headers.data() + hoff);
            EXPECT_EQ(*hl, headers.size() - hoff);
            off += read;
        }
        EXPECT_EQ(off, data.size());
        // In the first packet the 6-byte SOP segment and the 3 bytes of block 0 come before block
        // 1.
        expect_chunk(t.cblk(0, 0, 1), 0, data.data(), 6 + 3, 4);
        expect_chunk(t.cblk(0, 0, 2), 0, data.data(), data.size() - 6, 6);
        EXPECT_TRUE(t.msgs.errors.empty() && t.msgs.warnings.empty());
        *hp = nullptr;
    }
}

// The tile has a single precinct, numbered 0, so 1 is the first number out of range. It is refused
// in a first layer as well as in a later one.
TEST(T2Packet, InvalidPrecinctIsRefused) {
    for (uint32_t layno : {0u, 1u}) {
        TileSetup s;
        s.layers = 2;
        Tile t(s);
        std::vector<uint8_t> data = {0x00};
        uint32_t read;
        EXPECT_FALSE(t.packet(0, layno, data, &read, false, 0, /*precno=*/1));
        EXPECT_EQ(t.msgs.errors, std::vector<std::string>{"Invalid precinct\n"});
    }
}

// Header of a single code-block packet at first inclusion, with the given
// Lblock increment and length field.
std::vector<uint8_t> one_block_header(uint32_t lblock_inc, uint32_t len, uint32_t len_bits) {
    // The bits are in the order the decoder expects them. Lblock becomes 3 + lblock_inc and a
    // single pass adds nothing, so a complete header needs len_bits equal to 3 + lblock_inc.
    BitWriter bw;
    bw.put(1);  // not empty
    bw.put(1);  // inclusion tag tree: included in layer 0
    bw.put(1);  // no missing bit-plane
    bw.put(0);  // one pass
    for (uint32_t k = 0; k < lblock_inc; ++k) bw.put(1);
    bw.put(0);
    bw.write(len, len_bits);
    return finish(bw);
}

TEST(T2Packet, HeadersClaimingHugeLengths) {
    {
        TileSetup s;
        s.w = s.h = 4;
        Tile t(s);
        // 3 + 30 = 33 bits for a length is more than a 32-bit read can return. The header is
        // refused at that point, so no length field has to be written.
        auto data = one_block_header(30, 0, 0);
        uint32_t read;
        EXPECT_FALSE(t.packet(0, 0, data, &read));
        EXPECT_EQ(t.msgs.errors, std::vector<std::string>{"Invalid bit number 33 in tvx_t2_read_packet_header()\n"});
    }
    for (bool skip : {false, true}) {
        for (bool strict : {true, false}) {
            TileSetup s;
            s.w = s.h = 4;
            s.strict = strict;
            Tile t(s);
            // 3 + 29 = 32 bits is just allowed. The length 0xFFFFFFF0 appears as -16 in the
            // message, and added to an offset in 32 bits it would wrap to a small number, so the
            // bounds check must not be done on such a sum.
            auto data = one_block_header(29, 0xFFFFFFF0u, 32);
            const size_t header = data.size();
            data.insert(data.end(), 8, 0x11);
            uint32_t read;
            const TVX_BOOL ok = t.packet(0, 0, data, &read, skip);
            const std::string text = std::string(skip ? "skip" : "read") +
                                     ": segment too long (-16) with max (8) for codeblock 0 (p=0, b=0, r=0, c=0)\n";
            EXPECT_EQ(ok, !strict);
            EXPECT_EQ(strict ? t.msgs.errors : t.msgs.warnings, std::vector<std::string>{text});
            // In lenient mode the rest of the data counts as taken, which is the header and the 8
            // body bytes, and the block keeps no chunk.
            if (!strict) {
                EXPECT_EQ(read, header + 8);
                EXPECT_EQ(t.cblk(0, 0, 0).numchunks, 0u);
            }
        }
    }
}

// Whatever the bytes, nothing is read outside them and the count stays
// within the data (run under the sanitizers).
TEST(T2Packet, RandomBytesStayInBounds) {
    // The seed is fixed, so a failing round comes back with the same bytes on the next run.
    std::mt19937 rng(1234);
    for (uint32_t cblksty : {0u, J2K_CCP_CBLKSTY_TERMALL, J2K_CCP_CBLKSTY_LAZY, J2K_CCP_CBLKSTY_HT}) {
        for (int round = 0; round < 150; ++round) {
            TileSetup s;
            s.w = s.h = 16;
            s.numres = 2;
            s.layers = 5;
            s.cblksty = cblksty;
            // 6 is the SOP bit and the EPH bit, so the four combinations of the two occur. The
            // precinct bit stays clear.
            s.csty = (uint32_t)(rng() & 6);
            s.strict = rng() & 1;
            Tile t(s);
            std::vector<uint8_t> data(rng() % 200);
            // At least a quarter of the bytes are 0xFF. Evenly random bytes would seldom reach the
            // bit-stuffing and marker paths that depend on that value.
            for (auto &b : data) b = (uint8_t)((rng() & 3) == 0 ? 0xFF : rng());
            size_t off = 0;
            bool ok = true;
            for (uint32_t l = 0; l < 5 && ok; ++l) {
                for (uint32_t r = 0; r < 2 && ok; ++r) {
                    uint32_t read;
                    // Reading and skipping are mixed at random on the same tile, so one has to
                    // cope with the state the other left behind. After a failure the loops stop,
                    // because the start of the next packet is unknown.
                    ok = t.packet(r, l, data, &read, rng() & 1, off);
                    if (ok) {
                        // Checked before off is advanced: a count beyond the remaining data would
                        // make the next start offset lie outside the buffer.
                        ASSERT_LE(read, data.size() - off);
                        off += read;
                    }
                }
            }
        }
    }
}

// ------------------------------------------------------------ the tile loop

struct TileStream {
    std::vector<uint8_t> data;
    size_t layer1_start = 0;
};

// LRCP, 2 resolutions, 2 layers, one precinct per resolution.
TileStream build_two_layer_stream(Tile &t) {
    // A 16 x 16 tile with two resolutions has 8 x 8 bands, so each band holds four 4 x 4
    // code-blocks. The last block of r0, band 1 and the last block of band 2 in r1 first appear in
    // layer 1.
    PrecinctEnc r0 = t.encoder(0, {{0, 0, 0, 1}}, {});
    PrecinctEnc r1 = t.encoder(1, {{0}, {1}, {0, kNever, kNever, 1}}, {{2}, {3}, {4, 0, 0, 1}});
    TileStream ts;
    auto add = [&](const EncodedPacket &p) {
        auto j = p.joined();
        ts.data.insert(ts.data.end(), j.begin(), j.end());
    };
    // The packets must be appended layer by layer and, within a layer, by resolution. That is the
    // LRCP order set in Tile, and the tile loop matches packets to precincts by order alone.
    add(r0.encode(0, {{{1, {3}}, {2, {4}}, {1, {5}}, {}}}));
    add(r1.encode(0, {{{1, {6}}}, {{}}, {{3, {7}}}}));
    ts.layer1_start = ts.data.size();
    add(r0.encode(1, {{{1, {8}}, {}, {}, {1, {9}}}}));
    add(r1.encode(1, {{{2, {10}}}, {{1, {11}}}, {{}, {}, {}, {1, {12}}}}));
    return ts;
}

TileSetup two_res_setup() {
    TileSetup s;
    s.w = s.h = 16;
    s.numres = 2;
    s.layers = 2;
    return s;
}

TEST(T2Tile, DecodesEveryPacketAndConsumesTheTileExactly) {
    Tile t(two_res_setup());
    TileStream ts = build_two_layer_stream(t);
    uint32_t read = 0;
    ASSERT_TRUE(t.decode_packets(ts.data, &read));
    EXPECT_EQ(read, ts.data.size());
    // Holds the index of the highest resolution read, so 1 stands for both resolutions of the
    // tile.
    EXPECT_EQ(t.image->comps[0].resno_decoded, 1u);
    EXPECT_EQ(t.cblk(0, 0, 0).segs[0].len, 3u + 8u);
    EXPECT_EQ(t.cblk(0, 0, 3).segs[0].len, 9u);
    EXPECT_EQ(t.cblk(1, 0, 0).segs[0].len, 6u + 10u);
    EXPECT_EQ(t.cblk(1, 1, 0).segs[0].len, 11u);
    EXPECT_EQ(t.cblk(1, 2, 3).segs[0].len, 12u);
    EXPECT_EQ(t.cblk(1, 2, 3).numbps, kBandNumbps - 1);
    EXPECT_TRUE(t.msgs.errors.empty());
}

// Packets above the layer limit are still walked, so the byte count is that of the whole tile.
// numpasses counts the passes announced by all headers, real_num_passes those whose data was
// attached.
TEST(T2Tile, LayersBeyondTheLimitAreSkipped) {
    TileSetup s = two_res_setup();
    s.layers_to_decode = 1;
    Tile t(s);
    TileStream ts = build_two_layer_stream(t);
    uint32_t read = 0;
    ASSERT_TRUE(t.decode_packets(ts.data, &read));
    EXPECT_EQ(read, ts.data.size());
    const auto &c0 = t.cblk(0, 0, 0);
    EXPECT_EQ(c0.numchunks, 1u);
    EXPECT_EQ(c0.segs[0].len, 3u);
    EXPECT_EQ(c0.segs[0].real_num_passes, 1u);
    EXPECT_EQ(c0.segs[0].numpasses, 2u) << "skipped passes are still counted";
    EXPECT_EQ(t.cblk(0, 0, 3).numchunks, 0u);
    // Block 3 first appears in layer 1, which is skipped. Its header was parsed, but no segment of
    // it counts as having data.
    EXPECT_EQ(t.cblk(0, 0, 3).real_num_segs, 0u);
    EXPECT_EQ(t.cblk(1, 1, 0).numchunks, 0u);
}

// With one resolution dropped, 2 - 1 = 1 is to be decoded. Packets of resolution 1 are interleaved
// with those of resolution 0, so they have to be parsed and stepped over to reach layer 1 of
// resolution 0.
TEST(T2Tile, ResolutionsAboveTheReductionAreSkipped) {
    TileSetup s = two_res_setup();
    s.reduce = 1;
    Tile t(s);
    ASSERT_EQ(t.tile()->comps[0].minimum_num_resolutions, 1u);
    TileStream ts = build_two_layer_stream(t);
    uint32_t read = 0;
    ASSERT_TRUE(t.decode_packets(ts.data, &read));
    EXPECT_EQ(read, ts.data.size());
    EXPECT_EQ(t.image->comps[0].resno_decoded, 0u);
    EXPECT_EQ(t.cblk(0, 0, 0).numchunks, 2u);
    EXPECT_EQ(t.cblk(1, 0, 0).numchunks, 0u);
    // 1 pass in layer 0 and 2 in layer 1: the headers of a skipped resolution are counted although
    // no chunk is attached.
    EXPECT_EQ(t.cblk(1, 0, 0).segs[0].numpasses, 3u);
}

// Precincts away from the window are parsed, their bodies walked past.
TEST(T2Tile, PrecinctsOutsideTheWindowAreSkipped) {
    TileSetup s;
    s.w = s.h = 64;
    s.numres = 2;
    s.prc = 3;  // 8 x 8 precincts in the LL band, 4 x 4 in the others
    Tile t(s);
    // The window is set after the tree is built. Both settings are needed: the smaller window and
    // whole-tile decoding turned off, so that the window decides which precincts are read.
    t.tcd->win_x1 = t.tcd->win_y1 = 8;
    t.tcd->whole_tile_decoding = TVX_FALSE;
    // The LL band is 32 x 32 with 8 x 8 precincts, 4 * 4 = 16. Resolution 1 is 64 x 64 with 8 x 8
    // precincts, 8 * 8 = 64.
    ASSERT_EQ(t.res(0).pw * t.res(0).ph, 16u);
    ASSERT_EQ(t.res(1).pw * t.res(1).ph, 64u);
    // Every code-block of every precinct gets one pass of 2 bytes.
    std::vector<uint8_t> data;
    for (uint32_t r = 0; r < 2; ++r) {
        for (uint32_t p = 0; p < t.res(r).pw * t.res(r).ph; ++p) {
            // Four entries are enough for both resolutions: a precinct of 8 x 8 holds four 4 x 4
            // blocks, one of 4 x 4 holds a single block. The contributions below are sized by the
            // blocks that really exist.
            std::vector<std::vector<uint32_t>> first(t.res(r).numbands, std::vector<uint32_t>(4, 0));
            PrecinctEnc e = t.encoder(r, first, {}, p);
            std::vector<std::vector<Contribution>> c(e.bands.size());
            for (size_t b = 0; b < e.bands.size(); ++b) c[b].assign(e.bands[b].cblks.size(), Contribution{1, {2}});
            auto j = e.encode(0, c).joined();
            data.insert(data.end(), j.begin(), j.end());
        }
    }
    uint32_t read = 0;
    ASSERT_TRUE(t.decode_packets(data, &read));
    EXPECT_EQ(read, data.size());
    // The window [0, 8) is [0, 4) in the bands, widened by 2 for the 5/3 filter.
    struct Case {
        // The widened window reaches to 4 + 2 = 6. In the LL band that lies within precinct 0,
        // columns 0 to 7. In the other bands precinct 0 covers columns 0 to 3 and precinct 1
        // columns 4 to 7, so both are read, while precinct 2 starts at 8 and is not.
        uint32_t r, b, p;
        bool decoded;
    } cases[] = {{0, 0, 0, true}, {0, 0, 1, false}, {0, 0, 4, false}, {1, 0, 0, true},
                 {1, 0, 1, true}, {1, 2, 1, true},  {1, 1, 2, false}, {1, 2, 63, false}};
    for (const auto &c : cases) {
        const auto &cb = t.cblk(c.r, c.b, 0, c.p);
        EXPECT_EQ(cb.numchunks, c.decoded ? 1u : 0u) << "r" << c.r << " b" << c.b << " p" << c.p;
        // The pass count is 1 whether or not the precinct was read, which shows that its header
        // was parsed even where the body was stepped over.
        EXPECT_EQ(cb.segs[0].numpasses, 1u) << "r" << c.r << " b" << c.b << " p" << c.p;
    }
}

TEST(T2Tile, TruncatedTileStrictAndLenient) {
    for (bool strict : {true, false}) {
        TileSetup s = two_res_setup();
        s.strict = strict;
        Tile t(s);
        TileStream ts = build_two_layer_stream(t);
        ts.data.resize(ts.data.size() - 5);  // inside the last code-block's body
        uint32_t read = 0;
        const TVX_BOOL ok = t.decode_packets(ts.data, &read);
        // The last body has 10 + 11 + 12 = 33 bytes, and without the final 5 it is 28. The last
        // block starts at 21, so 7 of its 12 bytes are present.
        const std::string text = "read: segment too long (12) with max (28) for codeblock 3 (p=0, b=2, r=1, c=0)\n";
        EXPECT_EQ(ok, !strict);
        EXPECT_EQ(strict ? t.msgs.errors : t.msgs.warnings, std::vector<std::string>{text});
        if (!strict) {
            EXPECT_EQ(read, ts.data.size());
            EXPECT_TRUE(t.cblk(1, 2, 3).corrupted);
            // The block of band 1 comes before the cut in the same packet and must keep its data.
            EXPECT_FALSE(t.cblk(1, 1, 0).corrupted);
        }
    }
}

// Random tiles through the encoder: every piece lands where it was written
// and the tile is consumed exactly; then damaged copies of the same tile
// keep segment lengths and chunks in step, inside the data.
struct Piece {
    // Counted from the start of the whole tile data, not from the packet's body, so it can be
    // compared with a chunk address directly.
    size_t offset;
    uint32_t len;
};

// Every chunk lies inside the data; unless the block is marked corrupted,
// its first real_num_segs segment lengths add up to its chunks.
void check_blocks_consistent(tvx_tcd_tile_t *tile, const uint8_t *data, size_t size) {
    // Works on the tile tree alone, without knowing what was encoded, and so also suits damaged
    // input. An ASSERT that fails ends this function but not the calling test.
    for (uint32_t c = 0; c < tile->numcomps; ++c) {
        const tvx_tcd_tilecomp_t &tc = tile->comps[c];
        for (uint32_t r = 0; r < tc.numresolutions; ++r) {
            const tvx_tcd_resolution_t &res = tc.resolutions[r];
            for (uint32_t b = 0; b < res.numbands; ++b) {
                const tvx_tcd_band_t &band = res.bands[b];
                // An empty band is left out before its precincts are touched.
                if (band.x0 == band.x1 || band.y0 == band.y1) continue;
                for (uint32_t p = 0; p < res.pw * res.ph; ++p) {
                    const tvx_tcd_precinct_t &prc = band.precincts[p];
                    if (!prc.cblks_made) continue;  // no packet brought it anything
                    for (uint32_t i = 0; i < prc.cw * prc.ch; ++i) {
                        const auto &cb = prc.cblks.dec[i];
                        // Summed in 64 bits: damaged headers may announce large 32-bit lengths,
                        // and a sum that wrapped could agree by chance.
                        uint64_t chunks = 0, segs = 0;
                        for (uint32_t k = 0; k < cb.numchunks; ++k) {
                            ASSERT_GE(cb.chunks[k].data, data);
                            ASSERT_LE(cb.chunks[k].data + cb.chunks[k].len, data + size);
                            chunks += cb.chunks[k].len;
                        }
                        if (cb.corrupted) {
                            // A corrupted block keeps its segment records but has lost its chunks,
                            // so the two sums need not agree and are not compared.
                            EXPECT_EQ(cb.numchunks, 0u);
                            continue;
                        }
                        // Must come before the loop below, which would otherwise read beyond the
                        // segment array if the count were wrong.
                        ASSERT_LE(cb.real_num_segs, cb.m_current_max_segs);
                        for (uint32_t k = 0; k < cb.real_num_segs; ++k) segs += cb.segs[k].len;
                        EXPECT_EQ(segs, chunks) << "c" << c << " r" << r << " b" << b << " p" << p << " cblk " << i;
                    }
                }
            }
        }
    }
}

TEST(T2Tile, RandomTilesRoundTrip) {
    std::mt19937 rng(2024);
    const uint32_t styles[] = {0, J2K_CCP_CBLKSTY_TERMALL, J2K_CCP_CBLKSTY_LAZY,
                               J2K_CCP_CBLKSTY_LAZY | J2K_CCP_CBLKSTY_TERMALL, J2K_CCP_CBLKSTY_HT};
    size_t total_pieces = 0, damaged_ok = 0;
    for (int round = 0; round < 150; ++round) {
        TileSetup s;
        // Sides run from 4 to 32 and there are at most two decompositions. Even a side of 4 gives
        // bands of 2 and then 1, so no band is empty and the precinct sizes can be read for all of
        // them.
        s.w = 4 + rng() % 29;
        s.h = 4 + rng() % 29;
        s.numres = 1 + rng() % 3;
        s.cblkw = 2 + rng() % 2;
        s.cblkh = 2 + rng() % 2;
        s.cblksty = styles[rng() % 5];
        s.csty = rng() & 6;
        s.layers = 1 + rng() % 4;
        SCOPED_TRACE("round " + std::to_string(round));

        std::vector<uint8_t> data;
        // Expected pieces per resolution, band, code-block.
        std::vector<std::vector<std::vector<std::vector<Piece>>>> expect;
        {
            // This first tile supplies the tree's shape to the encoder. Its block ends before
            // decoding, which takes a new tile with no state in it.
            Tile t(s);
            std::vector<PrecinctEnc> enc;
            std::vector<std::vector<std::vector<uint32_t>>> first(s.numres);
            for (uint32_t r = 0; r < s.numres; ++r) {
                std::vector<std::vector<uint32_t>> zbps;
                for (uint32_t b = 0; b < t.res(r).numbands; ++b) {
                    const uint32_t n = t.prc(r, b).cw * t.prc(r, b).ch;
                    std::vector<uint32_t> fl(n), zb(n);
                    for (uint32_t i = 0; i < n; ++i) {
                        // About one block in five is never included; the others get a first layer
                        // that exists.
                        fl[i] = rng() % 5 == 0 ? kNever : rng() % s.layers;
                        // The range includes 9, where all bit-planes are missing and none is left
                        // to code.
                        zb[i] = rng() % (kBandNumbps + 1);
                    }
                    first[r].push_back(fl);
                    zbps.push_back(zb);
                }
                enc.push_back(t.encoder(r, first[r], zbps));
                expect.emplace_back(enc.back().bands.size());
                for (size_t b = 0; b < enc.back().bands.size(); ++b)
                    expect.back()[b].resize(enc.back().bands[b].cblks.size());
            }
            uint16_t seq = 0;
            // Layers outside, resolutions inside: the LRCP order for one component with one
            // precinct per resolution. The order must match Tile, or the decoder would pair
            // headers with the wrong resolution.
            for (uint32_t l = 0; l < s.layers; ++l) {
                for (uint32_t r = 0; r < s.numres; ++r) {
                    PrecinctEnc &e = enc[r];
                    std::vector<std::vector<Contribution>> contrib(e.bands.size());
                    bool any = false;
                    for (size_t b = 0; b < e.bands.size(); ++b) {
                        contrib[b].resize(e.bands[b].cblks.size());
                        for (size_t i = 0; i < e.bands[b].cblks.size(); ++i) {
                            const CblkEnc &cb = e.bands[b].cblks[i];
                            // A block's first inclusion must fall exactly in the layer given to
                            // its tag tree beforehand. After that a single bit tells whether it
                            // contributes, so chance may decide.
                            const bool now = cb.included ? (rng() & 1) : cb.first_layer == l;
                            if (!now) continue;
                            Contribution &c = contrib[b][i];
                            // One time in eight the count ranges up to 164, the largest the
                            // codeword can carry; otherwise it stays at 12 or below. HT blocks get
                            // at most 3 new passes per packet.
                            c.passes = rng() % 8 == 0 ? 1 + rng() % 164 : 1 + rng() % 12;
                            if (s.cblksty == J2K_CCP_CBLKSTY_HT) c.passes = 1 + rng() % 3;
                            // The number of lengths depends on the passes the block already has,
                            // since new passes may first fill up an open segment. For example, in
                            // bypass mode 1 pass after 9 completes the first segment, while 2
                            // passes touch two segments.
                            const size_t groups = segment_groups(cb.passes, c.passes, s.cblksty).size();
                            for (size_t g = 0; g < groups; ++g)
                                c.lens.push_back(rng() % 16 == 0 ? rng() % 3000 : rng() % 40);
                            c.extra_lblock = rng() % 6 == 0 ? rng() % 3 : 0;
                            any = true;
                        }
                    }
                    // The choice of an empty packet exists only if no block contributes. A first
                    // inclusion that is due in this layer cannot be put off, as the tag tree has
                    // promised it.
                    if (!any && (rng() & 1)) contrib.clear();  // the packet may be empty or all-absent
                    const bool sop = s.csty & J2K_CP_CSTY_SOP, eph = s.csty & J2K_CP_CSTY_EPH;
                    EncodedPacket p = e.encode(l, contrib, sop, eph, seq++);
                    // Worked out before the append, while data.size() is the packet's start. The
                    // header size already includes an EPH marker if one is written.
                    const size_t body_at = data.size() + p.sop.size() + p.header.size();
                    for (const auto &pc : p.pieces)
                        expect[r][pc.band][pc.cblk].push_back({body_at + pc.offset, pc.len});
                    auto j = p.joined();
                    data.insert(data.end(), j.begin(), j.end());
                }
            }
        }

        Tile t(s);
        uint32_t read = 0;
        ASSERT_TRUE(t.decode_packets(data, &read)) << (t.msgs.errors.empty() ? "" : t.msgs.errors[0]);
        EXPECT_EQ(read, data.size());
        for (uint32_t r = 0; r < s.numres; ++r) {
            for (uint32_t b = 0; b < expect[r].size(); ++b) {
                for (uint32_t i = 0; i < expect[r][b].size(); ++i) {
                    const auto &cb = t.cblk(r, b, i);
                    const auto &pieces = expect[r][b][i];
                    // An ASSERT, because the loop below reads one chunk for each expected piece
                    // and must not run with a wrong count.
                    ASSERT_EQ(cb.numchunks, pieces.size()) << "r" << r << " b" << b << " cblk " << i;
                    total_pieces += pieces.size();
                    for (uint32_t k = 0; k < pieces.size(); ++k)
                        expect_chunk(cb, k, data.data(), pieces[k].offset, pieces[k].len);
                }
            }
        }
        check_blocks_consistent(t.tile(), data.data(), data.size());

        // Rounds 0 and 3 cut the data at a random point, the others overwrite 1 + damage bytes.
        // Odd rounds are strict, so there is a cut in each mode: 0 lenient, 3 strict.
        for (int damage = 0; damage < 6; ++damage) {
            std::vector<uint8_t> bad = data;
            if (damage % 3 == 0 && !bad.empty()) {
                bad.resize(rng() % bad.size());
            } else {
                for (int k = 0; k < 1 + damage; ++k)
                    if (!bad.empty()) bad[rng() % bad.size()] = (uint8_t)(rng() & 1 ? 0xFF : rng());
            }
            TileSetup ds = s;
            ds.strict = damage & 1;
            Tile dt(ds);
            uint32_t bad_read = 0;
            // A refused tile is a valid outcome. If the decoder accepts the data, its byte count
            // and its blocks must still be consistent.
            if (dt.decode_packets(bad, &bad_read)) {
                EXPECT_LE(bad_read, bad.size());
                check_blocks_consistent(dt.tile(), bad.data(), bad.size());
                ++damaged_ok;
            }
        }
    }
    // The generator must produce real work, and damage must not always fail.
    EXPECT_GT(total_pieces, 3000u);
    EXPECT_GT(damaged_ok, 100u);
}

// ------------------------------------------------------------ corpus

// A plain reader of the codestream syntax, just enough to hand each tile's
// packet data and packed headers to tier-2: SIZ, COD, COC, POC, PPM, PPT in
// the main and tile-part headers, SOT/SOD, everything else skipped. PPM
// chunks go to tile-parts in codestream order; PPT segments are ordered by
// Zppt within their tile-part, tile-parts in order; the first tile-part POC
// of a tile replaces the main header's.
struct CsTile {
    tvx_tcp_t tcp{};
    std::vector<tvx_tccp_t> tccps;
    // Storage behind tcp.pocs at its full size from the start, so read_poc can write by index and
    // the pointer does not go stale.
    std::vector<tvx_poc_t> pocs = std::vector<tvx_poc_t>(TVX_J2K_MAX_POCS);
    // seen is set at the tile's first SOT, when the main header's values are copied in. own_poc is
    // set at its first POC, when the inherited progression changes are dropped.
    bool seen = false, own_poc = false;
    std::vector<uint8_t> data, headers;
    std::vector<uint32_t> tile_parts;  // codestream-order tile-part numbers
    bool ppt = false;
};

struct Codestream {
    tvx_cp_t cp{};
    tvx_image_t *image = nullptr;
    // The defaults from the main header. A tile copies them when its first tile-part starts and
    // then changes its own copy.
    tvx_tcp_t main{};
    std::vector<tvx_tccp_t> main_tccps;
    std::vector<tvx_poc_t> main_pocs = std::vector<tvx_poc_t>(TVX_J2K_MAX_POCS);
    std::vector<CsTile> tiles;
    bool ppm = false;
    // Set before a reading function returns false; the corpus test puts it in its report.
    std::string error;
    ~Codestream() { tvx_image_destroy(image); }

    // Big-endian value of n bytes, up to 4. It does no bounds check, so the caller has to know
    // that the bytes are there.
    static uint32_t be(const uint8_t *p, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
    }

    void read_spcod(tvx_tccp_t &tc, const uint8_t *p, size_t len, bool prc) {
        // The stored bytes are offsets: decomposition levels are one less than resolutions, and
        // code-block exponents are two less than log2 of the size. A byte of 4 thus means 64
        // samples.
        tc.numresolutions = p[0] + 1u;
        tc.cblkw = p[1] + 2u;
        tc.cblkh = p[2] + 2u;
        tc.cblksty = p[3];
        tc.qmfbid = p[4];
        // 15 stands for the largest precincts and applies when none are coded. Otherwise there is
        // one byte per resolution, width in the low four bits and height in the high four: 0x78
        // gives 2^8 wide and 2^7 high.
        for (uint32_t r = 0; r < TVX_J2K_MAXRLVLS; ++r) tc.prcw[r] = tc.prch[r] = 15;
        if (prc) {
            for (uint32_t r = 0; r < tc.numresolutions && 5 + r < len; ++r) {
                tc.prcw[r] = p[5 + r] & 0xF;
                tc.prch[r] = p[5 + r] >> 4;
            }
        }
    }

    void read_cod(tvx_tcp_t &tcp, std::vector<tvx_tccp_t> &tccps, const uint8_t *b, size_t bl) {
        tcp.csty = b[0];
        tcp.prg = (TVX_PROG_ORDER)b[1];
        tcp.numlayers = be(b + 2, 2);
        tcp.mct = b[4];
        // All components are overwritten, so COC segments have to be read after the COD of the
        // same header. In a tile-part header this also lets the tile's COD replace what a COC in
        // the main header had set.
        for (auto &tc : tccps) {
            tc.csty = b[0] & 1u;
            read_spcod(tc, b + 5, bl - 5, b[0] & 1u);
        }
    }

    bool read_coc(std::vector<tvx_tccp_t> &tccps, const uint8_t *b, size_t bl, uint32_t numcomps) {
        // A component number takes one byte with up to 256 components and two bytes above that.
        // The offsets of the fields after it shift accordingly.
        const int room = numcomps <= 256 ? 1 : 2;
        const uint32_t c = be(b, room);
        if (c >= numcomps) return (error = "COC component"), false;
        tccps[c].csty = b[room];
        read_spcod(tccps[c], b + room + 1, bl - room - 1, b[room] & 1u);
        return true;
    }

    // Appends to the progression changes the record has.
    bool read_poc(tvx_tcp_t &tcp, const uint8_t *b, size_t bl, uint32_t numcomps) {
        const int room = numcomps <= 256 ? 1 : 2;
        const size_t entry = 5 + 2 * room;
        // numpocs is the index of the last entry, not a count. After one segment with two entries
        // it is 1, and the next segment continues at index 2.
        uint32_t n = tcp.POC ? tcp.numpocs + 1 : 0;
        for (size_t o = 0; o + entry <= bl; o += entry, ++n) {
            if (n >= TVX_J2K_MAX_POCS) return (error = "too many POCs"), false;
            tvx_poc_t &pc = tcp.pocs[n];
            pc.resno0 = b[o];
            pc.compno0 = be(b + o + 1, room);
            // The layer and component ends are capped at what the stream has. This uses numlayers,
            // so COD must have been read before POC.
            pc.layno1 = std::min<uint32_t>(be(b + o + 1 + room, 2), tcp.numlayers);
            pc.resno1 = b[o + 3 + room];
            pc.compno1 = std::min<uint32_t>(be(b + o + 4 + room, room), numcomps);
            pc.prg = (TVX_PROG_ORDER)b[o + 4 + 2 * room];
        }
        tcp.POC = 1;
        tcp.numpocs = n - 1;
        return true;
    }

    bool parse(const std::vector<uint8_t> &f) {
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ppm_segs;
        std::vector<std::vector<uint8_t>> ppm_chunks_by_tp;
        uint32_t numcomps = 0;
        // Starts behind the two-byte SOC marker.
        size_t pos = 2;
        uint32_t tp_index = 0;  // tile-parts in codestream order
        // PPT segments of the current tile-part only. They are collected here and sorted before
        // they are added to the tile, because their index starts anew in each tile-part.
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> tp_ppt;
        while (pos + 4 <= f.size()) {
            const uint32_t marker = be(&f[pos], 2);
            if (marker == J2K_MS_EOC) break;
            if (marker >= 0xFF30 && marker <= 0xFF3F) {  // reserved, without a segment
                pos += 2;
                continue;
            }
            // The length counts its own two bytes but not the marker. Content therefore starts 4
            // bytes after the marker, is len - 2 bytes long, and a length below 2 is invalid.
            const uint32_t len = be(&f[pos + 2], 2);
            if (len < 2 || pos + 2 + len > f.size()) return (error = "bad segment length"), false;
            const uint8_t *b = &f[pos + 4];
            const size_t bl = len - 2;
            tvx_tcp_t &tcp = main;
            // Set before a POC segment can be read, as read_poc writes through this pointer.
            tcp.pocs = main_pocs.data();
            std::vector<tvx_tccp_t> &tccps = main_tccps;
            switch (marker) {
                case J2K_MS_SIZ: {
                    // The corpus test recognises this exact text and passes over such streams
                    // without reporting a failure.
                    if (be(b, 2) & 0x8000) return (error = "ISO/IEC 15444-2 extensions"), false;
                    numcomps = be(b + 34, 2);
                    std::vector<tvx_image_cmptparm_t> parms(numcomps);
                    for (uint32_t c = 0; c < numcomps; ++c) {
                        parms[c].prec = (b[36 + 3 * c] & 0x7F) + 1u;
                        parms[c].sgnd = b[36 + 3 * c] >> 7;
                        parms[c].dx = b[37 + 3 * c];
                        parms[c].dy = b[38 + 3 * c];
                    }
                    image = tvx_image_tile_create(numcomps, parms.data(), TVX_CLRSPC_UNKNOWN);
                    image->x1 = be(b + 2, 4);
                    image->y1 = be(b + 6, 4);
                    image->x0 = be(b + 10, 4);
                    image->y0 = be(b + 14, 4);
                    cp.tdx = be(b + 18, 4);
                    cp.tdy = be(b + 22, 4);
                    cp.tx0 = be(b + 26, 4);
                    cp.ty0 = be(b + 30, 4);
                    // The number of tiles is rounded up, so a partial tile at the edge counts: a
                    // width of 100 with tiles of 64 gives (100 + 63) / 64 = 2. The sum is made in
                    // 64 bits, since 32 could wrap for large sizes.
                    cp.tw = (uint32_t)(((uint64_t)image->x1 - cp.tx0 + cp.tdx - 1) / cp.tdx);
                    cp.th = (uint32_t)(((uint64_t)image->y1 - cp.ty0 + cp.tdy - 1) / cp.tdy);
                    main_tccps.assign(numcomps, tvx_tccp_t{});
                    // Quantisation segments are not read, so all bands get the same guard bits and
                    // exponent. The corpus checks concern lengths and chunks and do not look at
                    // bit-plane numbers.
                    for (auto &tc : main_tccps) {
                        tc.numgbits = 2;
                        for (auto &st : tc.stepsizes) st.expn = 8;
                    }
                    // The tile array gets its size here. SIZ comes first in a codestream, so later
                    // pointers into the tiles' own vectors stay valid.
                    tiles.resize((size_t)cp.tw * cp.th);
                    break;
                }
                case J2K_MS_COD:
                    read_cod(tcp, tccps, b, bl);
                    break;
                case J2K_MS_COC:
                    if (!read_coc(tccps, b, bl, numcomps)) return false;
                    break;
                case J2K_MS_POC:
                    if (!read_poc(tcp, b, bl, numcomps)) return false;
                    break;
                case J2K_MS_PPM:
                    ppm = true;
                    // Stored with its index and evaluated after the whole file is read, because
                    // chunks are dealt out to tile-parts that have not been seen yet.
                    ppm_segs.push_back({b[0], std::vector<uint8_t>(b + 1, b + bl)});
                    break;
                case J2K_MS_PPT:
                    return (error = "PPT in main header"), false;
                case J2K_MS_SOT: {
                    const uint32_t isot = be(b, 2);
                    const uint32_t psot = be(b + 2, 4);
                    if (isot >= tiles.size()) return (error = "Isot"), false;
                    CsTile &t = tiles[isot];
                    // Done once per tile. Copying again at a later tile-part would throw away what
                    // the tile's own headers had changed.
                    if (!t.seen) {
                        t.seen = true;
                        t.tcp = main;
                        t.tccps = main_tccps;
                        t.pocs = main_pocs;
                        // The copied tcp still points at the main header's entries. Without this
                        // line a POC in a tile-part header would overwrite them for all tiles.
                        t.tcp.pocs = t.pocs.data();
                    }
                    t.tile_parts.push_back(tp_index++);
                    // parse_tile_marker finds its tile through this member, so it has to be set
                    // before the tile-part header is read.
                    cur_tile_ = (int)isot;
                    tp_ppt.clear();
                    // The tile-part header up to SOD.
                    const size_t sot_pos = pos;
                    pos += 2 + len;
                    while (pos + 2 <= f.size() && be(&f[pos], 2) != J2K_MS_SOD) {
                        // Zero when fewer than four bytes are left, which the length check below
                        // turns into an error and which avoids reading past the file.
                        const uint32_t l2 = pos + 4 <= f.size() ? be(&f[pos + 2], 2) : 0;
                        if ((be(&f[pos], 2) & 0xFFF0) == 0xFF30) {
                            pos += 2;
                            continue;
                        }
                        if (l2 < 2 || pos + 2 + l2 > f.size()) return (error = "tile-part header"), false;
                        std::vector<uint8_t> one(f.begin() + (long)pos, f.begin() + (long)(pos + 2 + l2));
                        if (!parse_tile_marker(one, numcomps, tp_ppt)) return false;
                        pos += 2 + l2;
                    }
                    if (pos + 2 > f.size()) return (error = "no SOD"), false;
                    pos += 2;
                    // Psot counts from the SOT marker itself, not from the data. Zero means that
                    // the tile-part runs to the end of the codestream, and then a closing EOC
                    // marker is taken off again.
                    size_t end = psot ? sot_pos + psot : f.size();
                    if (!psot && end >= 2 && be(&f[end - 2], 2) == J2K_MS_EOC) end -= 2;
                    if (end > f.size() || end < pos) return (error = "Psot"), false;
                    t.data.insert(t.data.end(), f.begin() + (long)pos, f.begin() + (long)end);
                    std::stable_sort(tp_ppt.begin(), tp_ppt.end(),
                                     [](const auto &a, const auto &b2) { return a.first < b2.first; });
                    for (auto &sg : tp_ppt) t.headers.insert(t.headers.end(), sg.second.begin(), sg.second.end());
                    // pos already stands at the next marker, so the loop continues without the
                    // usual step over a segment.
                    pos = end;
                    continue;
                }
                default:
                    break;
            }
            pos += 2 + len;
        }
        if (!image) return (error = "no SIZ"), false;
        if (ppm) {
            std::stable_sort(ppm_segs.begin(), ppm_segs.end(),
                             [](const auto &a, const auto &b2) { return a.first < b2.first; });
            // Chunks may span segments only in their bodies: Nppm fields
            // start each segment's first whole chunk.
            std::vector<std::vector<uint8_t>> chunks;
            // Bytes of the last chunk that have yet to come from the following segments. If a
            // chunk of 10 bytes starts with 6 left in its segment, 6 are taken and 4 are carried
            // over.
            uint32_t carry = 0;
            for (auto &sg : ppm_segs) {
                size_t o = 0;
                const auto &d = sg.second;
                if (carry) {
                    const size_t take = std::min<size_t>(carry, d.size());
                    chunks.back().insert(chunks.back().end(), d.begin(), d.begin() + (long)take);
                    carry -= (uint32_t)take;
                    o = take;
                }
                while (o + 4 <= d.size()) {
                    const uint32_t n = be(&d[o], 4);
                    o += 4;
                    const size_t take = std::min<size_t>(n, d.size() - o);
                    chunks.emplace_back(d.begin() + (long)o, d.begin() + (long)(o + take));
                    carry = n - (uint32_t)take;
                    o += take;
                }
            }
            for (auto &t : tiles) {
                for (uint32_t tp : t.tile_parts) {
                    // The nth chunk belongs to the nth tile-part of the codestream, whichever tile
                    // that is. Each tile thus collects its headers in the order of its own
                    // tile-parts.
                    if (tp < chunks.size()) t.headers.insert(t.headers.end(), chunks[tp].begin(), chunks[tp].end());
                }
            }
        }
        return true;
    }

    bool parse_tile_marker(const std::vector<uint8_t> &seg, uint32_t numcomps,
                           std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &tp_ppt) {
        const uint32_t marker = be(seg.data(), 2);
        // The segment passed in still has its marker and length in front, 4 bytes in all.
        const uint8_t *b = seg.data() + 4;
        const size_t bl = seg.size() - 4;
        CsTile &tile = tiles[(size_t)current_tile()];
        switch (marker) {
            case J2K_MS_COD:
                read_cod(tile.tcp, tile.tccps, b, bl);
                break;
            case J2K_MS_COC:
                if (!read_coc(tile.tccps, b, bl, numcomps)) return false;
                break;
            case J2K_MS_POC:
                // Clearing POC makes read_poc start at index 0, so the tile's first segment
                // replaces the inherited entries. Later POC segments of the same tile are
                // appended.
                if (!tile.own_poc) {
                    tile.tcp.POC = 0;
                    tile.tcp.numpocs = 0;
                    tile.own_poc = true;
                }
                if (!read_poc(tile.tcp, b, bl, numcomps)) return false;
                break;
            case J2K_MS_PPT:
                tile.ppt = true;
                tp_ppt.push_back({b[0], std::vector<uint8_t>(b + 1, b + bl)});
                break;
            default:
                break;
        }
        return true;
    }

    int cur_tile_ = -1;
    int current_tile() const { return cur_tile_; }
};

// Reads real streams with the reader above and runs tier-2 tile by tile. A tile passes if it
// consumes exactly its packet data and all its packed headers and reports no error. Some tiles are
// then decoded again with damaged bytes.
TEST(T2Corpus, EveryTileConsumesExactlyItsPacketData) {
    TVX_REQUIRE_CORPUS();
    size_t streams = 0, tiles_checked = 0, damaged_ok = 0;
    std::mt19937 rng(99);
    // Collected and reported at the end, so one bad file does not stop the run from reaching the
    // others.
    std::vector<std::string> failures;
    for (const auto &row : tvxtest::all_manifest_rows()) {
        if (row["kind"] != "j2k") continue;
        const std::string path = row.path();
        if (path.find("/hostile/") != std::string::npos || path.find("/broken/") != std::string::npos) continue;
        if (path.find("/bench/") != std::string::npos) continue;
        const std::vector<uint8_t> file = tvxtest::read_file(path);
        Codestream cs;
        if (!cs.parse(file)) {
            if (cs.error != "ISO/IEC 15444-2 extensions") failures.push_back(path + ": reader: " + cs.error);
            continue;
        }
        ++streams;
        // One entry for each tile of the grid, because the decoder indexes this array by tile
        // number. Tiles without a tile-part take the main header's values. The entries point into
        // cs, which has to outlive them.
        std::vector<tvx_tcp_t> tcps(cs.tiles.size());
        for (size_t i = 0; i < cs.tiles.size(); ++i) {
            tcps[i] = cs.tiles[i].seen ? cs.tiles[i].tcp : cs.main;
            tcps[i].tccps = cs.tiles[i].seen ? cs.tiles[i].tccps.data() : cs.main_tccps.data();
            tcps[i].num_layers_to_decode = tcps[i].numlayers;
            tcps[i].ppt = cs.tiles[i].ppt ? 1 : 0;
        }
        cs.cp.tcps = tcps.data();
        // Strict, so that a body longer than its data is an error here and not a mere warning.
        cs.cp.strict = TVX_TRUE;
        cs.cp.m_is_decoder = 1;
        cs.cp.ppm = cs.ppm ? 1 : 0;
        Messages msgs;
        tvx_event_mgr_t &mgr = msgs.mgr;
        tvx_tcd_t *tcd = tvx_tcd_create(TVX_TRUE);
        ASSERT_TRUE(tcd && tvx_tcd_init(tcd, cs.image, &cs.cp, nullptr));
        tvx_t2_t *t2 = tvx_t2_create(cs.image, &cs.cp);
        for (uint32_t ti = 0; ti < cs.tiles.size(); ++ti) {
            CsTile &tile = cs.tiles[ti];
            if (!tile.seen) continue;
            // Tier-2 reads the packet headers from PPM or PPT data when the
            // stream packs them.
            auto pack_headers = [&](std::vector<uint8_t> &h) {
                // Tier-2 moves this pointer and length on as it reads, so they are set again
                // before each decode. PPM data is given as this tile's share alone, and h must
                // live until the decode has ended.
                if (cs.ppm) {
                    cs.cp.ppm_data = h.data();
                    cs.cp.ppm_len = (TVX_UINT32)h.size();
                } else if (tile.ppt) {
                    tcps[ti].ppt_data = h.data();
                    tcps[ti].ppt_len = (TVX_UINT32)h.size();
                }
            };
            msgs.clear();
            if (!tvx_tcd_init_decode_tile(tcd, ti, &mgr)) {
                failures.push_back(path + ": tile tree of tile " + std::to_string(ti));
                break;
            }
            tcd->tcp = &tcps[ti];
            tcd->tcd_tileno = ti;
            tcd->win_x0 = cs.image->x0;
            tcd->win_y0 = cs.image->y0;
            tcd->win_x1 = cs.image->x1;
            tcd->win_y1 = cs.image->y1;
            tcd->whole_tile_decoding = TVX_TRUE;
            std::vector<uint8_t> data = tile.data;
            // The buffer is longer than the length handed to the decoder. Chunks are checked
            // against tile.data.size(), so one that reached into the extra bytes would be found.
            data.resize(data.size() + TVX_COMMON_CBLK_DATA_EXTRA);
            std::vector<uint8_t> headers = tile.headers;
            pack_headers(headers);
            uint32_t read = 0;
            const TVX_BOOL ok = tvx_t2_decode_packets(tcd, t2, ti, tcd->tcd_image->tiles, data.data(), &read,
                                                      (TVX_UINT32)tile.data.size(), nullptr, &mgr);
            // Read before the pointers are cleared. Anything left over means that tier-2 saw fewer
            // or shorter headers than the stream holds.
            const TVX_UINT32 headers_left = cs.ppm ? cs.cp.ppm_len : (tile.ppt ? tcps[ti].ppt_len : 0);
            // The vector behind these pointers ends with this loop pass, so they must not be left
            // set.
            cs.cp.ppm_data = nullptr;
            tcps[ti].ppt_data = nullptr;
            ++tiles_checked;
            if (!ok || read != tile.data.size() || headers_left != 0 || !msgs.errors.empty()) {
                failures.push_back(path + ": tile " + std::to_string(ti) + (ok ? "" : " failed") + " read " +
                                   std::to_string(read) + " of " + std::to_string(tile.data.size()) +
                                   ", packed headers left " + std::to_string(headers_left) +
                                   (msgs.errors.empty() ? "" : ": " + msgs.errors[0]));
                break;
            }
            check_blocks_consistent(tcd->tcd_image->tiles, data.data(), tile.data.size());

            // Damaged copies of real packet data, in both modes.
            if (streams % 4 != 0 || ti % 3 != 0) continue;
            for (int damage = 0; damage < 4; ++damage) {
                std::vector<uint8_t> bad = tile.data;
                std::vector<uint8_t> bad_headers = tile.headers;
                // Round 3 damages the packed headers if the tile has them, and otherwise the
                // packet data like the rounds before it.
                std::vector<uint8_t> &target = (damage == 3 && !bad_headers.empty()) ? bad_headers : bad;
                if (target.empty()) continue;
                if (damage == 0) {
                    target.resize(rng() % target.size());
                } else {
                    for (int k = 0; k < damage * 2; ++k)
                        target[rng() % target.size()] = (uint8_t)(rng() & 1 ? 0xFF : rng());
                }
                // Taken after the damage, which may have shortened the data, and before the extra
                // bytes are added.
                const TVX_UINT32 bad_size = (TVX_UINT32)bad.size();
                bad.resize(bad.size() + TVX_COMMON_CBLK_DATA_EXTRA);
                cs.cp.strict = damage & 1;
                // The tree is set up again for each round, since the last decode left its
                // segments, chunks and tag-tree state in it.
                if (!tvx_tcd_init_decode_tile(tcd, ti, &mgr)) break;
                pack_headers(bad_headers);
                uint32_t bad_read = 0;
                if (tvx_t2_decode_packets(tcd, t2, ti, tcd->tcd_image->tiles, bad.data(), &bad_read, bad_size, nullptr,
                                          &mgr)) {
                    EXPECT_LE(bad_read, bad_size);
                    check_blocks_consistent(tcd->tcd_image->tiles, bad.data(), bad_size);
                    ++damaged_ok;
                }
                cs.cp.ppm_data = nullptr;
                tcps[ti].ppt_data = nullptr;
            }
            cs.cp.strict = TVX_TRUE;
        }
        tvx_t2_destroy(t2);
        tvx_tcd_destroy(tcd);
    }
    for (const auto &f : failures) ADD_FAILURE() << f;
    // Lower limits on the work done: without them the test would also pass if hardly a stream had
    // been found or checked.
    EXPECT_GT(streams, 300u);
    EXPECT_GT(tiles_checked, 3000u);
    EXPECT_GT(damaged_ok, 100u);
    RecordProperty("streams", (int)streams);
    RecordProperty("tiles", (int)tiles_checked);
}

// ------------------------------------------------------------ data used up

// A codestream of empty packets cut short: once tier-2 has used up the tile's
// data, it ends without walking the packets left when their outcome does
// not hang on their order. With a zero byte for every packet none is left
// unread and every packet is walked; both must give the same image.
struct CutStream {
    uint32_t w, h, comps, levels, layers;
    uint32_t order;    // progression order
    uint32_t packets;  // empty packets present in the tile data
    uint32_t reduce;
    bool window;  // a window inside the image
    bool poc;     // component 1 limited to resolutions 0 and 1
};

// A packet whose first header bit is 0 is empty and takes one byte, so a body of n zero bytes is n
// empty packets. With 300 layers, 1 component and 3 levels, the whole form has 300 * 1 * 4 = 1200
// bytes and the cut form 5.
std::vector<uint8_t> cut_stream(const CutStream &c, bool whole) {
    // At least one byte for each packet there is.
    const uint32_t packets = whole ? c.layers * c.comps * (c.levels + 1) : c.packets;
    tvxtest::Layout l;
    l.x1 = l.tdx = c.w;
    l.y1 = l.tdy = c.h;
    l.comps.resize(c.comps);
    tvxtest::Codestream cs(l);
    cs.seg(0xFF51, tvxtest::siz_body(l));
    cs.seg(0xFF52, tvxtest::cod_body(0, uint8_t(c.order), uint16_t(c.layers), 0, uint8_t(c.levels), 2, 2));
    cs.seg(0xFF5C, tvxtest::qcd_body(uint8_t(c.levels)));
    // Each record has seven bytes, and the end values are exclusive: the second one ends at
    // resolution 2 and component 2, which leaves resolutions 0 and 1 of component 1. Layer ends
    // take two bytes, high byte first.
    if (c.poc) {
        // Component 0 whole, then component 1 up to resolution 2 only.
        cs.seg(0xFF5F, {0, 0, uint8_t(c.layers >> 8), uint8_t(c.layers), uint8_t(c.levels + 1), 1, uint8_t(c.order), 0,
                        1, uint8_t(c.layers >> 8), uint8_t(c.layers), 2, 2, uint8_t(c.order)});
    }
    return cs.tile_part(0, 0, 1, tvxtest::Body(packets, 0)).eoc().bytes();
}

// What the two decodes are compared by: the highest resolution reached per component and all
// samples. Ending early must not change either.
struct CutDecode {
    bool ok = false;
    std::string errors;
    std::vector<uint32_t> resno;
    std::vector<std::vector<int32_t>> planes;
};

CutDecode decode_cut(const std::vector<uint8_t> &data, const CutStream &c) {
    tvxtest::DecodeOptions o;
    o.reduce = c.reduce;
    // The window starts at an odd position, 5 and 3, so its edges do not fall on code-block
    // borders. For a 64 x 64 image it ends at 32 in both directions.
    if (c.window) o.area = {5, 3, (int32_t)c.w / 2, (int32_t)c.h / 2};
    tvxtest::Decoded d = tvxtest::decode(data, o);
    CutDecode out;
    out.ok = d.ok;
    out.errors = d.msgs.all_errors();
    for (tvxtest::DecodedComp &comp : d.comps) {
        out.resno.push_back(comp.resno_decoded);
        out.planes.push_back(std::move(comp.data));
    }
    return out;
}

TEST(T2Tile, UsedUpDataEndsTheWalkWithTheSameImage) {
    const CutStream cases[] = {
        {64, 64, 1, 3, 300, TVX_LRCP, 5, 0, false, false}, {64, 64, 1, 3, 300, TVX_LRCP, 5, 1, false, false},
        {64, 64, 1, 3, 300, TVX_LRCP, 2, 0, true, false},  {64, 64, 2, 3, 200, TVX_RLCP, 3, 0, false, false},
        {64, 64, 2, 3, 200, TVX_CPRL, 3, 0, false, false}, {64, 64, 2, 3, 200, TVX_LRCP, 1, 0, false, true},
        {64, 64, 2, 3, 200, TVX_RPCL, 6, 1, true, true},
    };
    // Each case is decoded twice, from the cut stream and from one with a byte for every packet.
    // The cases vary the progression order, reduction, window and POC, since these decide which
    // packets are left when the data ends.
    for (const CutStream &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "order " << c.order << " layers " << c.layers << " packets " << c.packets << " reduce "
                     << c.reduce << (c.window ? " window" : "") << (c.poc ? " poc" : ""));
        const CutDecode ended = decode_cut(cut_stream(c, false), c);
        const CutDecode walked = decode_cut(cut_stream(c, true), c);
        ASSERT_TRUE(ended.ok) << ended.errors;
        ASSERT_TRUE(walked.ok) << walked.errors;
        EXPECT_EQ(ended.resno, walked.resno);
        EXPECT_EQ(ended.planes, walked.planes);
    }
    // 65535 layers of 4 x 4 code-blocks: billions of packets after a few
    // bytes; the decode ends with the data.
    const CutStream huge{4096, 4096, 3, 5, 65535, TVX_LRCP, 4, 0, false, false};
    // There is no second decode to compare with here. The point is that the call returns and
    // reports success although nearly all packets are absent.
    const CutDecode d = decode_cut(cut_stream(huge, false), huge);
    EXPECT_TRUE(d.ok) << d.errors;
}

}  // namespace
