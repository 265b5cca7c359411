// The tile decode pipeline on tile trees built from small hand-made headers:
// the window test against a brute-force influence map of the synthesis
// filters, DC level shift and clamping (vector against plain), the component
// transform checks, and the copy of a decoded tile into a flat buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codestream_builder.h"
#include "j2k.h"
#include "tcd.h"
#include "test_util.h"
#include "thread.h"
#include "tvx_cpu.h"
#include "tvx_malloc.h"

namespace {

using tvxtest::Bytes;
using tvxtest::Body;

// ---------------------------------------------------------------- header builder

using Comp = tvxtest::SizComp;

// One tile over a 16 x 16 image (tdx, tdy 0: the image's size), two levels
// of 5/3, code-blocks of 4 x 4.
struct Header : tvxtest::Layout {
    uint8_t wavelet = 1;  // 1: 5/3, 0: 9/7
    uint8_t mct = 0;
    uint8_t style = 0;
    uint8_t cbw = 2, cbh = 2;  // log2 code-block size minus 2
    // A negative value writes no COC segment, so every component then follows the COD segment.
    int coc_comp = -1;         // a component with coc_levels levels instead
    uint8_t coc_levels = 0;

    Header() {
        x1 = y1 = 16;
        // Zero stands for "as large as the image" until bytes() runs, so a test can change x1 and
        // y1 after construction without touching the tile size.
        tdx = tdy = 0;
        levels = 2;
    }
    std::vector<uint8_t> bytes() const {
        // The zero tile sizes are filled in on a copy, so the header itself keeps its zeros and
        // can be changed and serialised again.
        tvxtest::Layout l = *this;
        if (!l.tdx) l.tdx = x1;
        if (!l.tdy) l.tdy = y1;
        tvxtest::Codestream cs(l);
        cs.seg(0xFF51, tvxtest::siz_body(l));
        cs.seg(0xFF52, tvxtest::cod_body(0, 0, layers, mct, levels, cbw, cbh, style, wavelet));
        // The COC body repeats the code-block size, style and wavelet of the COD segment, so the
        // named component differs from the others in its number of levels alone. The one-byte
        // component index is the form for images of fewer than 257 components.
        if (coc_comp >= 0) cs.seg(0xFF53, {(uint8_t)coc_comp, 0, coc_levels, cbw, cbh, style, wavelet});
        Body qcd;
        // One LL band plus three bands per level: two levels give 7 entries. The quantisation
        // segment has to list them all, whichever of the two forms below is written.
        const unsigned bands = 3u * levels + 1;
        if (wavelet == 1) {
            qcd.push_back(0x40);  // no quantisation, 2 guard bits
            // The exponent sits in the top five bits of the byte, so 10 is stored as 80. The
            // reversible path needs one byte per band and has no mantissa.
            for (unsigned i = 0; i < bands; ++i) qcd.push_back((uint8_t)(10 << 3));
        } else {
            qcd.push_back(0x42);  // expounded
            for (unsigned i = 0; i < bands; ++i) {
                // Expounded steps take two bytes per band: five bits of exponent, here 12, then
                // eleven bits of mantissa, here zero.
                qcd.push_back((uint8_t)(12 << 3));
                qcd.push_back(0);
            }
        }
        cs.seg(0xFF5C, qcd);
        // The tile-part carries no packet data. The tests hand packet bytes straight to
        // Rig::decode() instead, so this stream serves only to set up the coding parameters.
        return cs.tile_part(0, 0, 1, {}).eoc().bytes();
    }
};

// Reads a header with the codestream reader and builds tile trees from it.
struct Rig : tvxtest::CodestreamReader {
    // The default of -1 leaves the reader's thread setting alone. Zero is passed on like any other
    // count, which lets a test ask for 0 threads explicitly.
    explicit Rig(int threads = -1) {
        if (threads >= 0) tvx_j2k_set_threads(j2k, (TVX_UINT32)threads);
    }
    bool read(const Header &h, uint32_t reduce = 0) {
        // The reduction has to be in place before the tree is built, because the tree's
        // minimum_num_resolutions follows from it. On success the tree of tile 0 is ready, but
        // nothing is decoded yet.
        j2k->m_cp.m_specific_param.m_dec.m_reduce = reduce;
        if (!CodestreamReader::read(h.bytes())) return false;
        // As the tile's first tile-part would: the defaults.
        tvx_j2k_tile_share_defaults(j2k, tcp());
        return tvx_tcd_init_decode_tile(tcd(), 0, &mgr);
    }
    tvx_tcd_t *tcd() const { return j2k->m_tcd; }
    tvx_tcd_tilecomp_t *tilec(uint32_t c) const { return &tcd()->tcd_image->tiles->comps[c]; }
    tvx_tcp_t *tcp() const { return &j2k->m_cp.tcps[0]; }
    // Tile data of empty packets (one zero byte each), plus the spare bytes.
    std::vector<uint8_t> empty_packets() const {
        // There is one packet per precinct, resolution, component and layer, so the sum of pw * ph
        // is multiplied by the layer count. A component with two levels and a single precinct per
        // resolution needs 3 bytes for each layer. A zero byte works as a packet because a leading
        // 0 bit in the packet header marks the packet as empty.
        size_t n = 0;
        const tvx_tcd_tile_t *t = tcd()->tcd_image->tiles;
        for (uint32_t c = 0; c < t->numcomps; ++c) {
            for (uint32_t r = 0; r < t->comps[c].numresolutions; ++r) {
                const tvx_tcd_resolution_t &res = t->comps[c].resolutions[r];
                n += (size_t)res.pw * res.ph;
            }
        }
        n *= tcp()->numlayers;
        return std::vector<uint8_t>(n + TVX_COMMON_CBLK_DATA_EXTRA, 0);
    }
    bool decode(std::vector<uint8_t> &tile_data, uint32_t wx0, uint32_t wy0, uint32_t wx1, uint32_t wy1,
                std::vector<uint32_t> comps = {}) {
        // Every layer is decoded. An empty comps list is passed as a null pointer with count 0,
        // which means no component selection, as opposed to a list that names all components.
        tcp()->num_layers_to_decode = tcp()->numlayers;
        // The length given to the decoder leaves out the spare bytes at the end of the buffer. The
        // buffer must therefore hold at least TVX_COMMON_CBLK_DATA_EXTRA bytes, as empty_packets()
        // provides, or the subtraction wraps around.
        return tvx_tcd_decode_tile(tcd(), wx0, wy0, wx1, wy1, (TVX_UINT32)comps.size(),
                                   comps.empty() ? nullptr : comps.data(), tile_data.data(),
                                   (TVX_UINT32)(tile_data.size() - TVX_COMMON_CBLK_DATA_EXTRA), 0, nullptr, &mgr);
    }
};

// ---------------------------------------------------------------- window test against brute force

// Which band samples can influence a window of the reconstructed resolution,
// found by pushing dependency sets through the lifting steps of the 1-D
// synthesis (whole-sample symmetric extension), one dimension at a time.
struct Influence {
    // src[r][k][i]: at resolution r, family k (0: low-pass slot, 1: high-pass)
    // index i - base[r][k] reaches the window.
    std::vector<std::vector<std::vector<bool>>> hit;
    // Absolute index of the first sample of each family. Band coordinates do not start at 0 when
    // the image has an offset, so each access to hit subtracts this first.
    std::vector<std::vector<int64_t>> base;
};

// Resolution bounds along one axis, from the tree.
struct Axis {
    std::vector<int64_t> r0, r1;  // resolution bounds per level
};

// Each source sample gets an id, and each position of the line carries the set of ids it depends
// on. The sets go up through the resolutions by the same interleaving and lifting as the samples
// would, but with unions in place of arithmetic. The window [w0, w1) must lie inside resolution
// rmax; an empty window leaves every hit false.
Influence brute_force(const Axis &ax, uint32_t rmax, int64_t w0, int64_t w1, uint32_t lifting_steps) {
    // Source ids: per level r, low slots [r0[r-1], r1[r-1]) (level 0: [r0[0], r1[0])),
    // high slots [ceil((r0[r]-1)/2), ...).
    struct Src {
        uint32_t r, k;
        int64_t i;
    };
    std::vector<Src> srcs;
    Influence inf;
    inf.hit.resize(rmax + 1);
    inf.base.resize(rmax + 1);
    std::vector<std::vector<int64_t>> lo_id(rmax + 1), hi_id(rmax + 1);
    for (uint32_t r = 0; r <= rmax; ++r) {
        inf.hit[r].resize(2);
        inf.base[r].resize(2);
        // Above level 0 the low-pass slots have the bounds of the next lower resolution. They
        // stand for the bands that are low-pass along this axis and high-pass along the other one,
        // such as band 2 when the axis is x.
        const int64_t l0 = r == 0 ? ax.r0[0] : ax.r0[r - 1], l1 = r == 0 ? ax.r1[0] : ax.r1[r - 1];
        inf.base[r][0] = l0;
        inf.hit[r][0].assign((size_t)(l1 - l0), false);
        for (int64_t i = l0; i < l1; ++i) {
            lo_id[r].push_back((int64_t)srcs.size());
            srcs.push_back({r, 0, i});
        }
        if (r > 0) {
            // Odd positions X of [r0[r], r1[r]) hold high-pass index (X - 1) / 2.
            const int64_t h0 = (ax.r0[r] + 0) / 2, h1 = ax.r1[r] / 2;
            // Halving rounds down at both ends and yields exactly the odd positions. With bounds
            // [3, 64) the first odd position is 3, index 1 = 3 / 2, and the last is 63, index 31,
            // one below 64 / 2 = 32.
            inf.base[r][1] = h0;
            // A resolution of one sample at an even position has no odd position, so this family
            // can be empty.
            inf.hit[r][1].assign((size_t)std::max<int64_t>(0, h1 - h0), false);
            for (int64_t i = h0; i < h1; ++i) {
                hi_id[r].push_back((int64_t)srcs.size());
                srcs.push_back({r, 1, i});
            }
        }
    }
    using Set = std::vector<bool>;
    const size_t ns = srcs.size();
    // Level 0: the LL samples themselves.
    std::vector<Set> cur;
    // The lowest resolution needs no synthesis: each of its samples depends on itself alone.
    for (size_t i = 0; i < lo_id[0].size(); ++i) {
        Set s(ns, false);
        s[(size_t)lo_id[0][i]] = true;
        cur.push_back(s);
    }
    for (uint32_t r = 1; r <= rmax; ++r) {
        const int64_t x0 = ax.r0[r], x1 = ax.r1[r], n = x1 - x0;
        std::vector<Set> line((size_t)n, Set(ns, false));
        for (int64_t X = x0; X < x1; ++X) {
            Set &s = line[(size_t)(X - x0)];
            if ((X & 1) == 0) {
                // Even positions take the low-pass samples in order. With x0 = 3 the first even
                // position is 4, whose half is 2, and the lower resolution also starts at 2 (3 / 2
                // rounded up), so the index starts at 0.
                const int64_t li = X / 2 - ax.r0[r - 1];
                s = cur[(size_t)li];
                // The slot collects two kinds of source: whatever the lower resolutions passed up,
                // and its own id at level r. Without that second id, the bands of this level that
                // are low-pass along the axis would never show a hit.
                s[(size_t)lo_id[r][(size_t)li]] = true;
            } else {
                s[(size_t)hi_id[r][(size_t)((X - 1) / 2 - inf.base[r][1])]] = true;
            }
        }
        // A line of one sample has no neighbour to lift from, and the mirroring below would turn p
        // = -1 into 1 and then into -1 again, outside the line.
        if (n >= 2) {
            auto at = [&](int64_t p) -> const Set & {
                // Mirrors about the end samples without repeating them: with n = 5, p = -1 becomes
                // 1 and p = 5 becomes 3. One reflection is enough, since p is never more than one
                // step outside the line.
                if (p < 0) p = -p;
                if (p >= n) p = 2 * (n - 1) - p;
                return line[(size_t)p];
            };
            // Synthesis starts by updating the even (low-pass) positions.
            for (uint32_t step = 0; step < lifting_steps; ++step) {
                // Parity is that of the absolute coordinate x0 + p and not of the index in the
                // line. A line starting at x0 = 3 therefore begins with a high-pass sample.
                const int64_t parity = (step & 1) == 0 ? 0 : 1;
                std::vector<Set> next = line;
                for (int64_t p = 0; p < n; ++p) {
                    if (((x0 + p) & 1) != parity) continue;
                    const Set &a = at(p - 1), &b = at(p + 1);
                    // A position keeps its own sources and takes over those of both neighbours.
                    // After the two steps of 5/3 an even position has reached 1 to each side and
                    // an odd one 2; after the four steps of 9/7 it is 3 and 4.
                    for (size_t q = 0; q < ns; ++q) next[(size_t)p][q] = line[(size_t)p][q] || a[q] || b[q];
                }
                line.swap(next);
            }
        }
        cur.swap(line);
    }
    // A source counts as soon as one position of the window depends on it, so this is the union
    // over the window.
    Set reach(ns, false);
    for (int64_t X = w0; X < w1; ++X)
        for (size_t q = 0; q < ns; ++q)
            if (cur[(size_t)(X - ax.r0[rmax])][q]) reach[q] = true;
    for (size_t q = 0; q < ns; ++q) {
        if (!reach[q]) continue;
        const Src &s = srcs[q];
        inf.hit[s.r][s.k][(size_t)(s.i - inf.base[s.r][s.k])] = true;
    }
    return inf;
}

// The image bounds are used for both axes, which makes the image square. The window w0 to w1 is
// given at full resolution, in the same coordinates as the image bounds, and the end is exclusive.
struct WindowCase {
    uint32_t img_x0, img_x1, levels, reduce, wavelet, w0, w1;
};

// Checks one axis: along x (bands 1 and 3 high-pass) or y (bands 2 and 3).
void check_axis(Rig &rig, const WindowCase &c, bool along_x, int *rejected) {
    // The caller must have set the window on the tcd, restricted along the axis under test and
    // open along the other one. Otherwise the other axis could refuse a sample that brute_force(),
    // which knows one axis only, counts as needed.
    const tvx_tcd_tilecomp_t *tc = rig.tilec(0);
    // Resolutions above this one are dropped by the reduction and take no part in the check.
    const uint32_t rmax = tc->minimum_num_resolutions - 1;
    Axis ax;
    for (uint32_t r = 0; r < tc->numresolutions; ++r) {
        const tvx_tcd_resolution_t &res = tc->resolutions[r];
        ax.r0.push_back(along_x ? res.x0 : res.y0);
        ax.r1.push_back(along_x ? res.x1 : res.y1);
    }
    // The window at the reconstructed resolution.
    const uint32_t shift = tc->numresolutions - tc->minimum_num_resolutions;
    // The window is first cut to the tile, then both ends are divided by 2^shift, rounding up.
    // With shift 1, [6, 8) becomes [3, 4), while [7, 8) becomes [4, 4): no sample is left at half
    // resolution, and the brute-force map then has no hits.
    const int64_t tcw0 = std::max<int64_t>(along_x ? tc->x0 : tc->y0, c.w0);
    const int64_t tcw1 = std::min<int64_t>(along_x ? tc->x1 : tc->y1, c.w1);
    const int64_t w0 = (tcw0 + (1 << shift) - 1) >> shift, w1 = (tcw1 + (1 << shift) - 1) >> shift;
    const Influence inf = brute_force(ax, rmax, w0, w1, c.wavelet == 1 ? 2 : 4);
    for (uint32_t r = 0; r <= rmax; ++r) {
        const tvx_tcd_resolution_t &res = tc->resolutions[r];
        for (uint32_t b = 0; b < res.numbands; ++b) {
            const tvx_tcd_band_t &band = res.bands[b];
            const bool high = along_x ? (band.bandno & 1) != 0 : (band.bandno & 2) != 0;
            const int64_t lo = along_x ? band.x0 : band.y0, hi = along_x ? band.x1 : band.y1;
            const int64_t olo = along_x ? band.y0 : band.x0, ohi = along_x ? band.y1 : band.x1;
            // A band without extent across the axis holds no samples, so there is nothing to ask
            // about, even if its extent along the axis is not zero.
            if (ohi <= olo) continue;
            const auto &hits = inf.hit[r][high ? 1 : 0];
            // The map works out its own band bounds from the resolutions. They must agree with the
            // tree's before the two can be compared by index.
            ASSERT_EQ((int64_t)hits.size(), hi - lo) << "band geometry, res " << r << " band " << band.bandno;
            for (int64_t i = lo; i < hi; ++i) {
                // Each query is a strip one sample wide along the axis and as long as the band
                // across it, so the answer depends on the axis under test alone.
                const uint32_t a0 = (uint32_t)i, a1 = (uint32_t)(i + 1);
                const TVX_BOOL got = along_x ? tvx_tcd_is_subband_area_of_interest(rig.tcd(), 0, r, band.bandno, a0,
                                                                                   (uint32_t)olo, a1, (uint32_t)ohi)
                                             : tvx_tcd_is_subband_area_of_interest(
                                                   rig.tcd(), 0, r, band.bandno, (uint32_t)olo, a0, (uint32_t)ohi, a1);
                // The check is one-sided. Refusing a sample that matters is an error; accepting
                // one that does not merely costs work, since the tested function may keep a
                // margin. Correct refusals are counted for the caller.
                if (hits[(size_t)(i - lo)]) {
                    EXPECT_TRUE(got) << (along_x ? "x" : "y") << " res " << r << " band " << band.bandno << " sample "
                                     << i << " influences the window [" << c.w0 << "," << c.w1
                                     << ") but is not of interest";
                } else if (!got) {
                    ++*rejected;
                }
            }
        }
    }
}

// The loops give 2016 cases: 2 wavelets, 4 origins, 9 pairs of levels and reduction, 7 window
// starts and 4 lengths. Odd and even origins matter because they change which filter the first
// sample of a line belongs to.
TEST(TcdWindow, EveryInfluencingBandSampleIsOfInterest) {
    std::vector<WindowCase> cases;
    for (uint32_t wavelet : {1u, 0u})
        for (uint32_t x0 : {0u, 1u, 3u, 6u})
            for (uint32_t levels : {1u, 2u, 3u, 4u, 5u})
                for (uint32_t reduce : {0u, 1u})
                    for (uint32_t w0 : {0u, 5u, 7u, 18u, 29u, 30u, 44u})
                        for (uint32_t len : {1u, 2u, 3u, 8u}) {
                            // At least one synthesis step has to remain after the reduction, so
                            // one level is combined with reduction 0 alone.
                            if (reduce >= levels) continue;
                            // The furthest window ends at x0 + 44 + 8 = x0 + 52, so it stays
                            // inside the 61 samples of the image.
                            cases.push_back({x0, x0 + 61, levels, reduce, wavelet, x0 + w0, x0 + w0 + len});
                        }
    int rejected = 0;
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "x0 " << c.img_x0 << " levels " << c.levels << " reduce " << c.reduce
                                          << " wavelet " << c.wavelet << " window [" << c.w0 << "," << c.w1 << ")");
        Header h;
        h.x0 = c.img_x0;
        h.x1 = c.img_x1;
        h.y0 = c.img_x0;
        h.y1 = c.img_x1;
        h.levels = (uint8_t)c.levels;
        h.wavelet = (uint8_t)c.wavelet;
        Rig rig;
        ASSERT_TRUE(rig.read(h, c.reduce)) << rig.all_errors();
        tvx_tcd_t *tcd = rig.tcd();
        // Set by hand because no decode is run here; the window test is called on its own,
        // directly on the tree.
        tcd->tcp = rig.tcp();
        // Along x the window spans every row, and the other way round.
        tcd->win_x0 = c.w0;
        tcd->win_x1 = c.w1;
        tcd->win_y0 = 0;
        tcd->win_y1 = UINT32_MAX;
        check_axis(rig, c, true, &rejected);
        tcd->win_y0 = c.w0;
        tcd->win_y1 = c.w1;
        tcd->win_x0 = 0;
        tcd->win_x1 = UINT32_MAX;
        check_axis(rig, c, false, &rejected);
        // A fatal assertion inside check_axis() returns from that helper only. Without this test
        // the loop would go on through the remaining cases.
        if (HasFailure()) return;
    }
    // The test must also leave samples out, or it saves nothing.
    EXPECT_GT(rejected, 0);
}

// The expected values follow from the samples cut off at each side, shifted right by the
// reduction: the window is whole if every result is 0. At reduction 2 a cut of 3 gives 3 >> 2 = 0
// and still counts as whole, while a cut of 4 gives 1. At reduction 1 a cut of 2 already gives 1.
TEST(TcdWindow, WholeTileTestFollowsTheReducedResolution) {
    struct Case {
        uint32_t reduce, wx0, wy0, wx1, wy1;
        bool whole;
    } cases[] = {
        {0, 0, 0, 16, 16, true},                              // the image
        {0, 0, 0, 100, 100, true},                            // beyond it
        {0, 0, 0, 15, 16, false},                             // one column short at full resolution
        {1, 0, 0, 15, 16, true},                              // that column vanishes at half resolution
        {1, 1, 0, 16, 16, true},   {1, 0, 0, 14, 16, false},  // two columns are one sample at half resolution
        {2, 0, 3, 13, 16, true},   {2, 0, 4, 16, 16, false}, {0, 20, 20, 30, 30, false},  // misses the tile
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "reduce " << c.reduce << " window " << c.wx0 << "," << c.wy0 << "," << c.wx1 << "," << c.wy1);
        Header h;
        h.levels = 3;
        Rig rig;
        ASSERT_TRUE(rig.read(h, c.reduce)) << rig.all_errors();
        tvx_tcd_t *tcd = rig.tcd();
        tcd->win_x0 = c.wx0;
        tcd->win_y0 = c.wy0;
        tcd->win_x1 = c.wx1;
        tcd->win_y1 = c.wy1;
        EXPECT_EQ(tvx_tcd_is_whole_tilecomp_decoding(tcd, 0), c.whole ? TVX_TRUE : TVX_FALSE);
    }
}

TEST(TcdWindow, BandEmptiness) {
    // The other fields start at zero. The band is first empty in x (3 to 3), then holds 1 x 5
    // samples, then is empty in y (5 to 5): either direction alone makes it empty.
    tvx_tcd_band_t b{};
    b.x0 = 3;
    b.x1 = 3;
    b.y1 = 5;
    EXPECT_TRUE(tvx_tcd_is_band_empty(&b));
    b.x1 = 4;
    EXPECT_FALSE(tvx_tcd_is_band_empty(&b));
    b.y0 = 5;
    EXPECT_TRUE(tvx_tcd_is_band_empty(&b));
}

// ---------------------------------------------------------------- DC level shift

// The plain kernels and those this process runs (TVX_SIMD honoured);
// test_kernels holds every level to the plain one.
std::vector<tvx_tcd_dsp_t> plain_and_this_cpu() {
    // Index 0 holds the plain kernels, chosen by passing no CPU flags, and index 1 those for this
    // machine. The kernel number in the failure messages below is this index.
    std::vector<tvx_tcd_dsp_t> v(2);
    tvx_tcd_dsp_init(&v[0], 0);
    tvx_tcd_dsp_init(&v[1], tvx_cpu_flags());
    return v;
}

// The level shift works in place on 32-bit words, and the float kernels expect the bits of a float
// in them. Copying the bytes avoids reading a float through an int pointer, which the aliasing
// rules forbid.
int32_t fbits(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i;
}

TEST(TcdDcShift, TableOfClampsAndRounding) {
    struct Case {
        uint32_t prec;
        bool sgnd, is_float;
        int32_t shift;
        float fin;
        // Only one input counts per row: fin if is_float is set, iin otherwise. For 8 unsigned
        // bits and shift 128, 127 gives 255 and -129 gives -1, clamped to 0. A float is rounded
        // before the shift, ties to even: 2.5 becomes 2 and gives 130, 3.5 becomes 4 and gives
        // 132.
        int32_t iin, out;
    } cases[] = {
        {8, false, false, 128, 0, -129, 0},
        {8, false, false, 128, 0, 200, 255},
        {8, false, false, 128, 0, -128, 0},
        {8, false, false, 128, 0, 127, 255},
        {8, false, false, 128, 0, 5, 133},
        {8, true, false, 0, 0, 300, 127},
        {8, true, false, 0, 0, -300, -128},
        {12, false, false, 2048, 0, INT32_MAX, 4095},  // no wrap-around in the shift
        {31, false, false, 1 << 30, 0, INT32_MAX, INT32_MAX},
        {31, false, false, 1 << 30, 0, INT32_MIN, 0},
        {8, false, true, 128, 3.0e9f, 0, 255},
        {8, false, true, 128, -3.0e9f, 0, 0},
        {16, true, true, 0, 3.0e9f, 0, 32767},
        {16, true, true, 0, -3.0e9f, 0, -32768},
        {8, false, true, 128, 2.5f, 0, 130},  // ties to even
        {8, false, true, 128, 3.5f, 0, 132},
        {8, false, true, 128, -2.5f, 0, 126},
        {8, false, true, 128, 0.49999997f, 0, 128},
        {8, false, true, 128, -0.5f, 0, 128},
        {31, false, true, 1 << 30, 2147483648.0f, 0, INT32_MAX},  // exactly 2^31
        {31, false, true, 1 << 30, -2147483648.0f, 0, 0},
        {31, true, true, 0, 2147483520.0f, 0, (1 << 30) - 1},
        {8, false, true, 128, INFINITY, 0, 255},
        {8, false, true, 128, -INFINITY, 0, 0},
        {8, false, true, 128, FLT_MIN / 4, 0, 128},
        // A shift of the stream's own (an offset array) as far down as it goes.
        {23, false, false, INT32_MIN, 0, INT32_MAX, 0},
        {23, false, false, INT32_MIN, 0, 5, 0},
        {8, false, true, INT32_MIN, 2147483520.0f, 0, 0},
        {8, true, false, INT32_MAX, 0, 5, 127},
        {8, true, false, INT32_MAX, 0, INT32_MIN, -1},
    };
    const std::vector<tvx_tcd_dsp_t> all = plain_and_this_cpu();
    for (const Case &c : cases) {
        tvx_tcd_dc_shift_t p;
        // The setup turns precision and sign into the clamp limits out_min and out_max, which the
        // kernels share with reference(): 0 to 255 for 8 unsigned bits, -128 to 127 for 8 signed
        // ones.
        tvx_tcd_dc_shift_setup(&p, c.prec, c.sgnd, c.shift);
        for (size_t ki = 0; ki < all.size(); ++ki) {
            // 19 copies so that the vector loops and their tails both see it.
            std::vector<int32_t> v(19, c.is_float ? fbits(c.fin) : c.iin);
            (c.is_float ? all[ki].shift_float : all[ki].shift_int)(v.data(), v.size(), &p);
            for (int32_t x : v)
                ASSERT_EQ(x, c.out) << "kernel " << ki << " prec " << c.prec << (c.sgnd ? " signed" : " unsigned")
                                    << (c.is_float ? " float " : " int ") << (c.is_float ? c.fin : (float)c.iin);
        }
    }
}

// The rule written out plainly, in double precision.
int32_t reference(int32_t bits, bool is_float, const tvx_tcd_dc_shift_t &p) {
    // A double holds the sum of two 32-bit integers exactly, so nothing wraps before the clamp.
    // The input must not be NaN: it would pass through both comparisons and reach the integer
    // conversion, which is undefined for it.
    double v;
    if (is_float) {
        float f;
        memcpy(&f, &bits, sizeof(f));
        // Beyond 2^31 in either direction the result is the limit itself, whatever the shift.
        // Exactly 2^31 is not beyond it and takes the normal path, as in the table above.
        if (f > 2147483648.0f) return p.out_max;
        if (f < -2147483648.0f) return p.out_min;
        v = std::nearbyint((double)f) + p.shift;
    } else {
        v = (double)bits + p.shift;
    }
    return (int32_t)std::min<double>(std::max<double>(v, p.out_min), p.out_max);
}

TEST(TcdDcShift, KernelsFollowTheRuleOnRandomData) {
    const std::vector<tvx_tcd_dsp_t> all = plain_and_this_cpu();
    // The seed is fixed, so a failure comes back with the same data on the next run.
    std::mt19937 rng(20261220);
    // Values at the edges of the rule: 2147483520 is the largest float below 2^31, 1e-45 is
    // rounded to the smallest denormal, and 8388607.5 lies just below 2^23, above which floats
    // have no fraction left to round.
    const float extremes[] = {2147483648.0f, -2147483648.0f, 2147483520.0f, -2147483520.0f, 3.0e9f,
                              -3.0e9f,       FLT_MAX,        -FLT_MAX,      INFINITY,       -INFINITY,
                              0.5f,          -0.5f,          1.5f,          -1.5f,          -0.0f,
                              FLT_MIN,       1e-45f,         4095.5f,       65535.5f,       8388607.5f};
    // Shifts that do not belong to the precision, such as -7 or INT32_MAX, are included because
    // the shift is a parameter of its own and the clamp has to hold for all of them.
    struct Param {
        uint32_t prec;
        bool sgnd;
        int32_t shift;
    } params[] = {{8, false, 128}, {12, true, 0}, {16, false, 32768}, {31, false, 1 << 30},
                  {31, true, 0},   {1, false, 1}, {20, false, -7},    {24, true, INT32_MAX}};
    for (const Param &pa : params) {
        tvx_tcd_dc_shift_t p;
        tvx_tcd_dc_shift_setup(&p, pa.prec, pa.sgnd, pa.shift);
        for (int round = 0; round < 40; ++round) {
            // Runs of 1 to 70 samples starting 0 to 7 samples into the buffer cover short runs,
            // leftover tails and starts that are not aligned for vectors.
            const size_t n = 1 + rng() % 70, off = rng() % 8;
            std::vector<int32_t> ints(n + off), floats(n + off);
            for (size_t i = 0; i < n + off; ++i) {
                switch (rng() % 4) {
                    case 0:
                        ints[i] = (int32_t)rng();
                        break;
                    case 1:
                        ints[i] = (int32_t)(rng() % 2001) - 1000;
                        break;
                    case 2:
                        // Within 3 of either end of the integer range, where adding the shift in
                        // 32 bits would wrap around.
                        ints[i] = (rng() & 1) ? INT32_MAX - (int32_t)(rng() % 4) : INT32_MIN + (int32_t)(rng() % 4);
                        break;
                    default:
                        ints[i] = (int32_t)(rng() % 70000) - 2000;
                        break;
                }
                float f;
                // Random bit patterns can be NaN, for which reference() has no result, so those
                // are drawn again.
                do {
                    switch (rng() % 3) {
                        case 0: {
                            const uint32_t u = (uint32_t)rng();
                            memcpy(&f, &u, sizeof(f));
                            break;
                        }
                        case 1:
                            f = extremes[rng() % (sizeof extremes / sizeof extremes[0])];
                            break;
                        default:
                            // Quarter steps between -75000 and 75000, all exact in a float, so
                            // that ties at .5 turn up often.
                            f = (float)((int)(rng() % 600001) - 300000) / 4.0f;
                            break;
                    }
                } while (std::isnan(f));
                floats[i] = fbits(f);
            }
            for (int kind = 0; kind < 2; ++kind) {
                const std::vector<int32_t> &src = kind ? floats : ints;
                for (size_t ki = 0; ki < all.size(); ++ki) {
                    // The kernels overwrite their input, so each works on a fresh copy and src
                    // stays available for the reference. The buffer ends together with the run, so
                    // the samples ahead of it are the ones that can show a stray write.
                    std::vector<int32_t> got(src);
                    (kind ? all[ki].shift_float : all[ki].shift_int)(got.data() + off, n, &p);
                    for (size_t i = 0; i < n; ++i)
                        ASSERT_EQ(got[off + i], reference(src[off + i], kind == 1, p))
                            << "kernel " << ki << (kind ? " float" : " int") << " prec " << pa.prec << " n " << n
                            << ", input bits " << src[off + i];
                    // Samples outside the run stay as they were.
                    ASSERT_TRUE(std::equal(got.begin(), got.begin() + (ptrdiff_t)off, src.begin()));
                }
            }
        }
    }
}

// ---------------------------------------------------------------- pipeline on empty packets

TEST(TcdPipeline, EmptyPacketsGiveTheLevelShiftEverywhere) {
    // Empty packets leave every coefficient zero, and the inverse wavelet keeps it so; what
    // remains is the level shift. The low bits of ssiz hold the precision minus one and the top
    // bit the sign: 7 is 8 bits and gives 128, 11 is 12 bits and gives 2048, and signed samples
    // get no shift.
    struct Case {
        uint8_t wavelet, ssiz;
        int32_t want;
    } cases[] = {{1, 7, 128}, {0, 7, 128}, {1, 0x80 | 7, 0}, {0, 11, 2048}};
    for (const Case &c : cases) {
        for (int threads : {0, 3}) {
            SCOPED_TRACE(::testing::Message()
                         << "wavelet " << (int)c.wavelet << " ssiz " << (int)c.ssiz << " threads " << threads);
            Header h;
            h.x0 = 3;
            h.y0 = 1;
            h.x1 = 40;
            h.y1 = 27;
            h.wavelet = c.wavelet;
            h.levels = 3;
            h.comps = {Comp{c.ssiz, 1, 1}, Comp{c.ssiz, 2, 1}};
            Rig rig(threads);
            ASSERT_TRUE(rig.read(h)) << rig.all_errors();
            std::vector<uint8_t> td = rig.empty_packets();
            ASSERT_TRUE(rig.decode(td, 0, 0, 40, 27)) << rig.all_errors();
            for (uint32_t comp = 0; comp < 2; ++comp) {
                const tvx_tcd_tilecomp_t *tc = rig.tilec(comp);
                // Component 0 covers 37 x 26 samples. Component 1 is halved in x, from 3 / 2
                // rounded up = 2 to 40 / 2 = 20, so it covers 18 x 26. data_size counts bytes,
                // four for each sample.
                const size_t n = (size_t)(tc->x1 - tc->x0) * (tc->y1 - tc->y0);
                ASSERT_EQ(tc->data_size, n * 4);
                for (size_t i = 0; i < n; ++i) ASSERT_EQ(tc->data[i], c.want) << "comp " << comp << " sample " << i;
            }
        }
    }
}

// A window smaller than the tile is rebuilt on its own, into a buffer of
// the window's size; the tile buffer that a previous tile left is not used.
TEST(TcdPipeline, SmallWindowIsRebuiltIntoItsOwnBuffer) {
    Header h;
    h.x1 = 64;
    h.y1 = 64;
    h.levels = 3;
    Rig rig;
    ASSERT_TRUE(rig.read(h)) << rig.all_errors();
    std::vector<uint8_t> td = rig.empty_packets();
    ASSERT_TRUE(rig.decode(td, 0, 0, 64, 64)) << rig.all_errors();
    tvx_tcd_tilecomp_t *tc = rig.tilec(0);
    // Marks the tile buffer with a value that this decode cannot produce, as each sample comes out
    // as 128. A later write to the buffer would therefore show.
    for (size_t i = 0; i < 64 * 64; ++i) tc->data[i] = 0x7fffff00;
    // Setting up the tile again stands for the next tile on the same tree. tc was taken before
    // this call and is used after it, so the component has to stay where it is and keep its
    // buffer.
    ASSERT_TRUE(tvx_tcd_init_decode_tile(rig.tcd(), 0, &rig.mgr));
    ASSERT_TRUE(rig.decode(td, 5, 9, 12, 20)) << rig.all_errors();
    EXPECT_FALSE(rig.tcd()->whole_tile_decoding);
    ASSERT_NE(tc->data_win, nullptr);
    // The window is 12 - 5 = 7 samples wide and 20 - 9 = 11 high, stored without gaps.
    for (size_t i = 0; i < 7 * 11; ++i) ASSERT_EQ(tc->data_win[i], 128) << "sample " << i;
    for (size_t i = 0; i < 64 * 64; ++i) ASSERT_EQ(tc->data[i], 0x7fffff00) << "sample " << i;
}

TEST(TcdPipeline, ComponentTransformChecks) {
    // Both texts are compared in full with the reported errors, line break included, so a change
    // to the wording in the decoder has to be repeated here.
    const char *const kSizes = "Tiles don't all have the same dimension. Skip the MCT step.\n";
    const char *const kCount = "Number of components (2) is inconsistent with a MCT. Skip the MCT step.\n";
    struct Case {
        const char *what;
        std::vector<Comp> comps;
        int coc_comp;  // a component with one level instead of two
        // Empty means no selection. The second case lists all three components and still differs
        // from that: the same mismatch in levels that fails the first case is then accepted.
        std::vector<uint32_t> subset;
        bool ok;
        const char *error;  // the one error reported, or null
    } cases[] = {
        {"fewer resolutions in component 1", {Comp{}, Comp{}, Comp{}}, 1, {}, false, kSizes},
        {"a component selection skips the transform", {Comp{}, Comp{}, Comp{}}, 1, {0, 1, 2}, true, nullptr},
        {"sub-sampling makes the sizes differ", {Comp{}, Comp{7, 2, 2}, Comp{7, 2, 2}}, -1, {}, false, kSizes},
        {"two components: reported, and the tile still decodes", {Comp{}, Comp{}}, -1, {}, true, kCount},
        {"three equal components: the reversible transform runs", {Comp{}, Comp{}, Comp{}}, -1, {}, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Header h;
        h.comps = c.comps;
        h.mct = 1;
        h.coc_comp = c.coc_comp;
        h.coc_levels = 1;
        Rig rig;
        ASSERT_TRUE(rig.read(h)) << rig.all_errors();
        std::vector<uint8_t> td = rig.empty_packets();
        EXPECT_EQ(rig.decode(td, 0, 0, 16, 16, c.subset), c.ok) << rig.all_errors();
        // Comparing the whole list also catches a second message, or one that is reported although
        // the decode succeeds.
        EXPECT_EQ(rig.errors, c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
        if (!c.subset.empty()) {
            EXPECT_NE(rig.tcd()->used_component, nullptr);
        }
        if (c.ok) {
            // All coefficients are zero, and the component transform turns zeros into zeros, so
            // the level shift of 128 is expected whether the transform ran or was skipped.
            for (uint32_t comp = 0; comp < c.comps.size(); ++comp) {
                EXPECT_EQ(rig.tilec(comp)->data[0], 128) << comp;
            }
        }
    }
}

TEST(TcdPipeline, FailingCodeBlockJobsFailTheTileOnce) {
    for (int threads : {0, 1, 4}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        Header h;
        h.x1 = 64;
        h.y1 = 64;
        // One code-block per component; the first refuses its ROI shift.
        h.style = 0x40;
        // No levels leaves a single 64 x 64 band, and a code-block exponent of 4 + 2 = 6 gives
        // blocks of 64 x 64, hence one block for each component.
        h.levels = 0;
        h.cbw = h.cbh = 4;
        h.comps = {Comp{}, Comp{}};
        Rig rig(threads);
        ASSERT_TRUE(rig.read(h)) << rig.all_errors();
        // The header builder writes no ROI segment, so the shift is put straight into the coding
        // parameters, for component 0 only.
        rig.tcp()->tccps[0].roishift = 1;
        // Code-blocks as a packet with content would leave them: their jobs run.
        const tvx_tcd_tile_t *t = rig.tcd()->tcd_image->tiles;
        for (uint32_t c = 0; c < t->numcomps; ++c)
            for (uint32_t r = 0; r < t->comps[c].numresolutions; ++r) {
                const tvx_tcd_resolution_t &res = t->comps[c].resolutions[r];
                for (uint32_t b = 0; b < res.numbands; ++b)
                    for (uint32_t p = 0; p < res.pw * res.ph; ++p)
                        ASSERT_TRUE(
                            tvx_tcd_make_precinct_cblks(&res.bands[b].precincts[p], nullptr, nullptr, &rig.mgr));
            }
        std::vector<uint8_t> td = rig.empty_packets();
        // The decode must fail with one message for each thread count: a failure in a worker has
        // to reach the caller, and must not be reported a second time there.
        EXPECT_FALSE(rig.decode(td, 0, 0, 64, 64));
        EXPECT_EQ(rig.errors.size(), 1u) << rig.all_errors();
        // The tree stays usable for the next tile.
        ASSERT_TRUE(tvx_tcd_init_decode_tile(rig.tcd(), 0, &rig.mgr));
    }
}

// ---------------------------------------------------------------- decoded size and copy-out

// What a decode sets before copy-out: whole-tile reconstruction under a
// window that covers every resolution.
void window_covers_tile(Rig &rig) {
    // Copies the bounds of each resolution as they are now. After a test changes a resolution's
    // bounds, it has to call this again or the window keeps the old ones.
    tvx_tcd_t *tcd = rig.tcd();
    tcd->whole_tile_decoding = TVX_TRUE;
    for (uint32_t c = 0; c < tcd->tcd_image->tiles->numcomps; ++c) {
        tvx_tcd_tilecomp_t *tc = rig.tilec(c);
        for (uint32_t r = 0; r < tc->numresolutions; ++r) {
            tvx_tcd_resolution_t &res = tc->resolutions[r];
            res.win_x0 = (uint32_t)res.x0;
            res.win_y0 = (uint32_t)res.y0;
            res.win_x1 = (uint32_t)res.x1;
            res.win_y1 = (uint32_t)res.y1;
        }
    }
}

TEST(TcdCopyOut, BytesPerSampleFollowThePrecision) {
    struct Case {
        uint8_t prec;
        uint32_t bytes;
    } cases[] = {{1, 1}, {8, 1}, {9, 2}, {12, 2}, {16, 2}, {17, 4}, {20, 4}, {24, 4}, {25, 4}, {31, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "prec " << (int)c.prec);
        Header h;
        h.x1 = 10;
        h.y1 = 6;
        // The header stores the precision minus one. The second component is 8-bit and halved both
        // ways, 5 x 3 samples, and accounts for the constant 15 bytes next to the 60 samples of
        // the first.
        h.comps = {Comp{(uint8_t)(c.prec - 1), 1, 1}, Comp{7, 2, 2}};
        Rig rig;
        ASSERT_TRUE(rig.read(h)) << rig.all_errors();
        window_covers_tile(rig);
        EXPECT_EQ(tvx_tcd_get_decoded_tile_size(rig.tcd(), TVX_TRUE), 60 * c.bytes + 15);
    }
    // Reduced resolution, and a product beyond 32 bits.
    Header h;
    h.x1 = 10;
    h.y1 = 6;
    h.comps = {Comp{11, 1, 1}};
    Rig rig;
    ASSERT_TRUE(rig.read(h, 1)) << rig.all_errors();
    window_covers_tile(rig);
    // One reduction turns 10 x 6 into 5 x 3 samples, and 12 bits need 2 bytes each: 30 bytes.
    EXPECT_EQ(tvx_tcd_get_decoded_tile_size(rig.tcd(), TVX_FALSE), 5u * 3 * 2);
    tvx_tcd_resolution_t &r = rig.tilec(0)->resolutions[rig.tilec(0)->minimum_num_resolutions - 1];
    // 70000 * 40000 is 2.8e9 samples, which still fits 32 bits; the 2 bytes per sample take it to
    // 5.6e9, which does not. UINT32_MAX then stands for a size that cannot be given, and the copy
    // below must refuse as well.
    r.x1 = r.x0 + 70000;
    r.y1 = r.y0 + 40000;
    window_covers_tile(rig);
    EXPECT_EQ(tvx_tcd_get_decoded_tile_size(rig.tcd(), TVX_FALSE), UINT32_MAX);
    std::vector<uint8_t> out(64);
    EXPECT_FALSE(tvx_tcd_update_tile_data(rig.tcd(), out.data(), (TVX_UINT32)out.size()));
}

TEST(TcdCopyOut, LayoutOfEachSampleWidth) {
    Header h;
    h.x1 = 4;
    h.y1 = 2;
    h.levels = 1;
    h.comps = {Comp{7, 1, 1}, Comp{11, 2, 1}, Comp{19, 1, 2}};
    Rig rig;
    ASSERT_TRUE(rig.read(h)) << rig.all_errors();
    tvx_tcd_t *tcd = rig.tcd();
    window_covers_tile(rig);
    // Some values exceed the precision on purpose. The copy keeps the low bytes and does not
    // clamp: 0x1FF and -1 both come out as 0xFF, and 0x12345 as 0x2345.
    std::vector<std::vector<int32_t>> planes = {
        {0x1FF, -1, 2, 3, 4, 5, 6, 0x80},  // 4 x 2, 8-bit: low byte
        {0x12345, -2, 7, 8},               // 2 x 2, 12-bit: low 16 bits
        {-5, 1 << 20, 9, 10},              // 4 x 1, 20-bit: whole words
    };
    for (uint32_t c = 0; c < 3; ++c) {
        tvx_tcd_tilecomp_t *tc = rig.tilec(c);
        // The allocation takes its size from this field, in bytes, so it has to be set first.
        tc->data_size_needed = planes[c].size() * 4;
        ASSERT_TRUE(tvx_alloc_tile_component_data(tc));
        memcpy(tc->data, planes[c].data(), planes[c].size() * 4);
        rig.image->comps[c].resno_decoded = 1;
        // With one level, resolution 1 is the full size. Later steps switch the copied resolution
        // by changing this field alone.
        tcd->image->comps[c].resno_decoded = 1;
    }
    const TVX_UINT32 size = tvx_tcd_get_decoded_tile_size(tcd, TVX_TRUE);
    ASSERT_EQ(size, 8u + 4 * 2 + 4 * 4);
    // Three bytes beyond the size are filled as guards, and the comparison with want includes
    // them. A buffer one byte too short must be refused.
    std::vector<uint8_t> out(size + 3, 0xEE);
    EXPECT_FALSE(tvx_tcd_update_tile_data(tcd, out.data(), size - 1));
    ASSERT_TRUE(tvx_tcd_update_tile_data(tcd, out.data(), size));
    std::vector<uint8_t> want = {0xFF, 0xFF, 2, 3, 4, 5, 6, 0x80};
    // The samples are written in the byte order of the machine, so the expected bytes are built by
    // memcpy and not by shifting.
    auto put16 = [&](uint16_t v) {
        uint8_t b[2];
        memcpy(b, &v, 2);
        want.insert(want.end(), b, b + 2);
    };
    auto put32 = [&](int32_t v) {
        uint8_t b[4];
        memcpy(b, &v, 4);
        want.insert(want.end(), b, b + 4);
    };
    put16(0x2345);
    put16(0xFFFE);
    put16(7);
    put16(8);
    for (int32_t v : planes[2]) put32(v);
    want.insert(want.end(), {0xEE, 0xEE, 0xEE});
    EXPECT_EQ(out, want);

    // A component left out of the selection is not copied.
    tcd->used_component = (TVX_BOOL *)tvx_calloc(3, sizeof(TVX_BOOL));
    // Component 2 moves up to offset 8, right behind the 8 bytes of component 0: a component left
    // out leaves no gap in the output.
    tcd->used_component[0] = tcd->used_component[2] = TVX_TRUE;
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_TRUE(tvx_tcd_update_tile_data(tcd, out.data(), size));
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + 8, out.begin()));
    EXPECT_TRUE(std::equal(want.begin() + 16, want.begin() + 32, out.begin() + 8));
    tvx_free(tcd->used_component);
    // Null means no selection again, so the steps below copy all three components.
    tcd->used_component = nullptr;

    // A lower decoded resolution: its top-left samples, at the full stride.
    for (uint32_t c = 0; c < 3; ++c) tcd->image->comps[c].resno_decoded = 0;
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_TRUE(tvx_tcd_update_tile_data(tcd, out.data(), size));
    // Component 0 at resolution 0 is 2 x 1: samples 0 and 1 of row 0.
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFF);
    uint16_t s16;
    memcpy(&s16, &out[2], 2);
    EXPECT_EQ(s16, 0x2345);  // component 1 at resolution 0 is 1 x 1

    // A whole tile rebuilt for a window that starts within a sample of the
    // reduced resolution's edge: only the window's part is copied.
    for (uint32_t c = 0; c < 3; ++c) tcd->image->comps[c].resno_decoded = 1;
    // The window now covers columns 1 to 3 of row 1, that is samples 5, 6 and 7 of the plane: 5, 6
    // and 0x80. Component 0 shrinks from 8 bytes to 3, so component 1 starts at offset 3 and the
    // total falls by 5.
    rig.tilec(0)->resolutions[1].win_x0 = 1;
    rig.tilec(0)->resolutions[1].win_y0 = 1;
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_TRUE(tvx_tcd_update_tile_data(tcd, out.data(), size));
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 6);
    EXPECT_EQ(out[2], 0x80);
    memcpy(&s16, &out[3], 2);
    EXPECT_EQ(s16, 0x2345);
    EXPECT_EQ(tvx_tcd_get_decoded_tile_size(tcd, TVX_TRUE), size - 5);

    // Window buffers, as the window reconstruction leaves them.
    for (uint32_t c = 0; c < 3; ++c) tcd->image->comps[c].resno_decoded = 1;
    // From here on the samples come from data_win, which holds only the window and has the
    // window's width as its row length. No offset into the tile applies.
    tcd->whole_tile_decoding = TVX_FALSE;
    std::vector<int32_t> win0 = {11, 12, 13};
    tvx_tcd_tilecomp_t *tc0 = rig.tilec(0);
    tvx_tcd_resolution_t &r0 = tc0->resolutions[1];
    r0.win_x0 = 1;
    r0.win_x1 = 4;
    r0.win_y0 = 1;
    r0.win_y1 = 2;
    // The buffer is handed to the tile component; the test does not free it.
    tc0->data_win = (TVX_INT32 *)tvx_image_data_alloc(win0.size() * 4);
    memcpy(tc0->data_win, win0.data(), 12);
    for (uint32_t c = 1; c < 3; ++c) {
        tvx_tcd_resolution_t &r = rig.tilec(c)->resolutions[1];
        // An empty window adds no bytes, so the other two components need no window buffer and the
        // total is the 3 bytes of component 0.
        r.win_x0 = r.win_x1 = r.win_y0 = r.win_y1 = 0;
    }
    EXPECT_EQ(tvx_tcd_get_decoded_tile_size(tcd, TVX_TRUE), 3u);
    // With TVX_FALSE the windows are ignored and the full resolution counts again, 8 + 8 + 16 = 32
    // bytes.
    EXPECT_EQ(tvx_tcd_get_decoded_tile_size(tcd, TVX_FALSE), size);
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_TRUE(tvx_tcd_update_tile_data(tcd, out.data(), 3));
    EXPECT_EQ(out[0], 11);
    EXPECT_EQ(out[1], 12);
    EXPECT_EQ(out[2], 13);
    // The byte after the three samples keeps its fill value, so the components with empty windows
    // wrote nothing there.
    EXPECT_EQ(out[3], 0xEE);
}

}  // namespace
