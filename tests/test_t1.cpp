// Tier-1: round trips through a plain EBCOT encoder, context tables,
// damaged data, dequantising copies and the code-block jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "block_encoder.h"
#include "entropy_test_writers.h"
#include "t1.h"
#include "t1_luts.h"
#include "tcd.h"
#include "test_util.h"
#include "tvx_cpu.h"
#include "tvx_malloc.h"

namespace {

// ---------------------------------------------------------------- MQ encoder (Annex C)

using tvxtest::MqEncoder;

enum { CX_AGG = 17, CX_UNI = 18 };

// ---------------------------------------------------------------- EBCOT encoder (Annex D)

using tvxtest::kSign;
using tvxtest::zc_context;

enum : uint32_t { LAZY = 0x01, RESET = 0x02, TERMALL = 0x04, VSC = 0x08, PTERM = 0x10, SEGSYM = 0x20, HT = 0x40 };

using tvxtest::BlockEncoder;
using tvxtest::Encoded;

// ---------------------------------------------------------------- code-block as packet decoding leaves it

struct BuiltCblk {
    std::vector<std::vector<uint8_t>> pieces;  // each chunk its own exact allocation
    std::vector<tvx_tcd_seg_t> segs;
    std::vector<tvx_tcd_seg_data_chunk_t> chunks;
    tvx_tcd_cblk_dec_t cblk{};
};

// A w x h code-block record of numbps bit-planes over caller-owned segments
// and chunks.
tvx_tcd_cblk_dec_t cblk_record(uint32_t w, uint32_t h, uint32_t numbps, tvx_tcd_seg_t *segs, size_t nsegs,
                               tvx_tcd_seg_data_chunk_t *chunks, size_t nchunks) {
    tvx_tcd_cblk_dec_t cblk{};
    cblk.x1 = static_cast<TVX_INT32>(w);
    cblk.y1 = static_cast<TVX_INT32>(h);
    cblk.numbps = numbps;
    cblk.segs = segs;
    cblk.real_num_segs = static_cast<TVX_UINT32>(nsegs);
    cblk.chunks = chunks;
    cblk.numchunks = static_cast<TVX_UINT32>(nchunks);
    return cblk;
}

// The first npasses passes of e, in nchunks pieces (1: one buffer with the
// two spare bytes, decoded in place).
std::unique_ptr<BuiltCblk> build(const Encoded &e, uint32_t npasses, uint32_t w, uint32_t h, uint32_t numbps,
                                 uint32_t nchunks, std::mt19937 &rng) {
    auto b = std::make_unique<BuiltCblk>();
    std::vector<uint8_t> all;
    for (size_t s = 0, done = 0; s < e.segs.size() && done < npasses; ++s) {
        tvx_tcd_seg_t seg{};
        seg.len = static_cast<TVX_UINT32>(e.segs[s].size());
        seg.real_num_passes = std::min<uint32_t>(e.seg_passes[s], npasses - done);
        seg.numpasses = seg.real_num_passes;
        done += seg.real_num_passes;
        b->segs.push_back(seg);
        all.insert(all.end(), e.segs[s].begin(), e.segs[s].end());
    }
    if (nchunks <= 1 || all.size() < 2) {
        b->pieces.emplace_back(all);
        b->pieces.back().push_back(0xA5);
        b->pieces.back().push_back(0x5A);
        b->chunks.push_back({b->pieces.back().data(), static_cast<TVX_UINT32>(all.size())});
    } else {
        std::vector<size_t> cuts{0, all.size()};
        for (uint32_t i = 1; i < nchunks; ++i) cuts.push_back(1 + rng() % (all.size() - 1));
        std::sort(cuts.begin(), cuts.end());
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            if (cuts[i] == cuts[i + 1]) continue;
            b->pieces.emplace_back(all.begin() + cuts[i], all.begin() + cuts[i + 1]);
        }
        for (auto &p : b->pieces) b->chunks.push_back({p.data(), static_cast<TVX_UINT32>(p.size())});
    }
    b->cblk = cblk_record(w, h, numbps, b->segs.data(), b->segs.size(), b->chunks.data(), b->chunks.size());
    b->cblk.numsegs = b->cblk.real_num_segs;
    // Away from the origin, as in a band.
    b->cblk.x0 = 3;
    b->cblk.y0 = 5;
    b->cblk.x1 += 3;
    b->cblk.y1 += 5;
    return b;
}

std::vector<int32_t> random_coefs(uint32_t w, uint32_t h, int planes, std::mt19937 &rng) {
    std::vector<int32_t> c(w * h);
    if (planes <= 0) return c;
    const int zero_pct = static_cast<int>(rng() % 90);
    for (auto &v : c) {
        if (static_cast<int>(rng() % 100) < zero_pct) continue;
        const int bits = 1 + static_cast<int>(rng() % planes);
        const uint32_t m = static_cast<uint32_t>(rng()) & ((bits >= 32 ? 0u : (1u << bits)) - 1u);
        v = (rng() & 1) ? -static_cast<int32_t>(m) : static_cast<int32_t>(m);
    }
    // Make the top plane used so that no leading plane is empty.
    c[rng() % c.size()] = ((1 << (planes - 1)) | 1) * ((rng() & 1) ? -1 : 1);
    return c;
}

// A random w x h block of `planes` bit-planes through the encoder, its
// coefficients in *coef if asked for; numbps < 0: all of its planes coded.
Encoded random_block(uint32_t w, uint32_t h, int orient, uint32_t style, int planes, std::mt19937 &rng,
                     std::vector<int32_t> *coef = nullptr, int numbps = -1) {
    const std::vector<int32_t> c = random_coefs(w, h, planes, rng);
    if (coef) *coef = c;
    return BlockEncoder(w, h, orient, style, c).run(planes, numbps < 0 ? planes : numbps);
}

using tvxtest::Messages;

struct T1Deleter {
    void operator()(tvx_t1_t *t) const { tvx_t1_destroy(t); }
};
using T1Ptr = std::unique_ptr<tvx_t1_t, T1Deleter>;

std::string style_name(uint32_t s) {
    std::string n;
    const char *names[] = {"bypass", "reset", "termall", "vcausal", "pterm", "segsym"};
    for (int i = 0; i < 6; ++i)
        if (s & (1u << i)) n += std::string(n.empty() ? "" : "+") + names[i];
    return n.empty() ? "default" : n;
}

// ---------------------------------------------------------------- round trips

const uint32_t kStyles[] = {0,
                            LAZY,
                            RESET,
                            TERMALL,
                            VSC,
                            SEGSYM,
                            LAZY | TERMALL,
                            LAZY | RESET,
                            LAZY | VSC | SEGSYM,
                            RESET | TERMALL | VSC,
                            LAZY | RESET | TERMALL | VSC | SEGSYM | PTERM};

struct Size {
    uint32_t w, h;
};
const Size kSizes[] = {{64, 64}, {32, 32}, {1, 1},  {5, 7},    {13, 4}, {4, 13},
                       {64, 5},  {7, 64},  {16, 3}, {128, 32}, {203, 9}};

// Every style, size and truncation point, with the passes this process runs
// (test_kernels holds every level to the plain one).
TEST(T1RoundTrip, EveryStyleSizeAndTruncationPoint) {
    std::mt19937 rng(12345);
    T1Ptr t1(tvx_t1_create(TVX_FALSE));
    ASSERT_NE(t1, nullptr);
    Messages msgs;
    for (uint32_t style : kStyles)
        for (const Size sz : kSizes) {
            const int numbps = 1 + static_cast<int>(rng() % 11);
            const int orient = static_cast<int>(rng() % 4);
            std::vector<int32_t> coef;
            const Encoded e = random_block(sz.w, sz.h, orient, style, numbps, rng, &coef);
            // All bit-planes decoded: +-(2q + 1) for every non-zero q.
            for (size_t i = 0; i < coef.size(); ++i) {
                const int32_t want = coef[i] == 0 ? 0 : (coef[i] < 0 ? -(2 * -coef[i] + 1) : 2 * coef[i] + 1);
                ASSERT_EQ(e.recon.back()[i], want);
            }
            for (uint32_t n = 0; n <= e.total_passes; ++n) {
                const uint32_t nchunks = 1 + rng() % 3;
                t1->mustuse_cblkdatabuffer = (rng() % 4) == 0;
                auto b = build(e, n, sz.w, sz.h, numbps, nchunks, rng);
                const std::vector<std::vector<uint8_t>> before = b->pieces;
                ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &b->cblk, orient, 0, style, &msgs.mgr, nullptr, TVX_FALSE));
                ASSERT_EQ(t1->w, sz.w);
                ASSERT_EQ(t1->h, sz.h);
                const std::vector<int32_t> got(t1->data, t1->data + sz.w * sz.h);
                ASSERT_EQ(got, e.recon[n])
                    << style_name(style) << " " << sz.w << "x" << sz.h << " orient " << orient << " numbps " << numbps
                    << " after " << n << " of " << e.total_passes << " passes, " << b->chunks.size() << " chunks";
                // Borrowed bytes behind in-place data are given back.
                ASSERT_EQ(b->pieces, before);
            }
        }
    EXPECT_TRUE(msgs.warnings.empty());
}

// TVX_SIMD caps the BMI2 form of the passes with the AVX2 level.
TEST(T1RoundTrip, SimdSettingCapsTheBmi2Form) {
    const unsigned all = TVX_CPU_SSE2 | TVX_CPU_AVX2 | TVX_CPU_BMI2;
    EXPECT_EQ(tvx_cpu_flags_masked(all, "none"), 0u);
    EXPECT_EQ(tvx_cpu_flags_masked(all, "sse2"), static_cast<unsigned>(TVX_CPU_SSE2));
    EXPECT_EQ(tvx_cpu_flags_masked(all, "avx2"), all);
    EXPECT_EQ(tvx_cpu_flags_masked(all, nullptr), all);
    if (!(tvx_cpu_flags() & TVX_CPU_AVX2)) {
        EXPECT_EQ(tvx_cpu_flags() & TVX_CPU_BMI2, 0u);
    }
}

// Deep blocks (up to 30 planes) and ROI shifts: the shift adds planes above
// numbps without moving the bypass threshold.
TEST(T1RoundTrip, DeepBlocksAndRoiShift) {
    std::mt19937 rng(777);
    T1Ptr t1(tvx_t1_create(TVX_FALSE));
    struct Case {
        int numbps, roishift;
        uint32_t style;
    };
    const Case cases[] = {{30, 0, 0},   {30, 0, LAZY},           {24, 6, LAZY}, {8, 5, LAZY | TERMALL}, {3, 20, 0},
                          {12, 2, VSC}, {29, 1, RESET | SEGSYM}, {6, 0, LAZY},  {4, 0, LAZY},           {5, 0, LAZY}};
    for (const Case &c : cases) {
        const uint32_t w = 16, h = 12;
        const int planes = c.numbps + c.roishift;
        const int orient = static_cast<int>(rng() % 4);
        const Encoded e = random_block(w, h, orient, c.style, planes, rng, nullptr, c.numbps);
        for (uint32_t n = 0; n <= e.total_passes; n += 1 + n / 16) {
            auto b = build(e, n, w, h, c.numbps, 2, rng);
            ASSERT_TRUE(
                tvx_t1_decode_cblk(t1.get(), &b->cblk, orient, c.roishift, c.style, nullptr, nullptr, TVX_FALSE));
            const std::vector<int32_t> got(t1->data, t1->data + w * h);
            ASSERT_EQ(got, e.recon[n]) << "numbps " << c.numbps << " roishift " << c.roishift << " "
                                       << style_name(c.style) << " after " << n << " passes";
        }
    }
}

// Bypass with numbps 6: the cleanup at 6 and all passes at 5, 4 and 3 are
// MQ; the significance and refinement passes at 2 and 1 are raw.
TEST(T1Decode, BypassSegmentsAreRawFromFourPlanesBelowTheTop) {
    std::mt19937 rng(5);
    const uint32_t w = 8, h = 8;
    std::vector<int32_t> coef;
    const Encoded e = random_block(w, h, 0, LAZY, 6, rng, &coef);
    ASSERT_EQ(e.seg_passes, (std::vector<uint32_t>{10, 2, 1, 2, 1}));
    ASSERT_EQ(e.seg_raw, (std::vector<bool>{false, true, false, true, false}));
    T1Ptr t1(tvx_t1_create(TVX_FALSE));
    auto b = build(e, e.total_passes, w, h, 6, 1, rng);
    ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &b->cblk, 0, 0, LAZY, nullptr, nullptr, TVX_FALSE));
    EXPECT_EQ(std::vector<int32_t>(t1->data, t1->data + w * h), e.recon.back());
    // With an ROI shift of 2 the same layout keeps every pass MQ down to
    // bit-plane 2 + 2: the threshold does not move with the shift.
    BlockEncoder enc2(w, h, 0, LAZY, coef);
    const Encoded e2 = enc2.run(8, 6);
    ASSERT_EQ(e2.seg_raw, (std::vector<bool>{false, false, false, false, false, true, false, true, false}));
    auto b2 = build(e2, e2.total_passes, w, h, 6, 1, rng);
    ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &b2->cblk, 0, 2, LAZY, nullptr, nullptr, TVX_FALSE));
    EXPECT_EQ(std::vector<int32_t>(t1->data, t1->data + w * h), e2.recon.back());
}

// ---------------------------------------------------------------- context tables

TEST(T1Luts, MatchTheStandardsTables) {
    // Table D.1 rows for a neighbourhood built from counts.
    auto pattern = [](int hh, int vv, int dd) {
        uint32_t n = 0;
        if (hh >= 1) n |= 1u << 3;
        if (hh >= 2) n |= 1u << 5;
        if (vv >= 1) n |= 1u << 1;
        if (vv >= 2) n |= 1u << 7;
        const int diag[4] = {0, 2, 6, 8};
        for (int i = 0; i < dd; ++i) n |= 1u << diag[i];
        return n;
    };
    for (int o = 0; o < 4; ++o)
        for (int hh = 0; hh <= 2; ++hh)
            for (int vv = 0; vv <= 2; ++vv)
                for (int dd = 0; dd <= 4; ++dd)
                    EXPECT_EQ(lut_ctxno_zc[o * 512 + pattern(hh, vv, dd)], zc_context(o, hh, vv, dd))
                        << o << " " << hh << " " << vv << " " << dd;
    // Every pattern depends only on its counts, and bit 4 is ignored.
    for (int o = 0; o < 4; ++o)
        for (uint32_t n = 0; n < 512; ++n) {
            const int hh = ((n >> 3) & 1) + ((n >> 5) & 1), vv = ((n >> 1) & 1) + ((n >> 7) & 1);
            const int dd = (n & 1) + ((n >> 2) & 1) + ((n >> 6) & 1) + ((n >> 8) & 1);
            ASSERT_EQ(lut_ctxno_zc[o * 512 + n], zc_context(o, hh, vv, dd));
        }
    // Examples: only W significant; only a negative W.
    EXPECT_EQ(lut_ctxno_zc[0 * 512 + 0x008], 5);
    EXPECT_EQ(lut_ctxno_zc[2 * 512 + 0x008], 5);
    EXPECT_EQ(lut_ctxno_zc[1 * 512 + 0x008], 3);
    EXPECT_EQ(lut_ctxno_zc[3 * 512 + 0x008], 1);
    EXPECT_EQ(lut_ctxno_sc[0x09], 12);
    EXPECT_EQ(lut_spb[0x09], 1);
    for (uint32_t lu = 0; lu < 256; ++lu) {
        auto c = [&](int sigb, int negb) { return ((lu >> sigb) & 1) ? (((lu >> negb) & 1) ? -1 : 1) : 0; };
        const int H = std::clamp(c(3, 0) + c(5, 2), -1, 1), V = std::clamp(c(1, 4) + c(7, 6), -1, 1);
        for (const auto &r : kSign)
            if (r.h == H && r.v == V) {
                ASSERT_EQ(lut_ctxno_sc[lu], r.ctx) << lu;
                ASSERT_EQ(lut_spb[lu], r.xorbit) << lu;
            }
    }
}

// ---------------------------------------------------------------- edge cases of the block decoder

TEST(T1Decode, EmptyCorruptedAndTooDeepBlocks) {
    T1Ptr t1(tvx_t1_create(TVX_FALSE));
    Messages msgs;
    std::vector<uint8_t> data(40, 0x5C);
    tvx_tcd_seg_t seg{};
    seg.len = 38;
    seg.real_num_passes = 7;
    tvx_tcd_seg_data_chunk_t chunk{data.data(), 38};
    tvx_tcd_cblk_dec_t cblk = cblk_record(9, 6, 5, &seg, 1, &chunk, 1);

    // Leave garbage behind so that zeroing is visible.
    ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &cblk, 0, 0, 0, &msgs.mgr, nullptr, TVX_FALSE));
    ASSERT_NE(std::count(t1->data, t1->data + 54, 0), 54);

    cblk.corrupted = TVX_TRUE;
    ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &cblk, 0, 0, 0, &msgs.mgr, nullptr, TVX_FALSE));
    EXPECT_EQ(std::count(t1->data, t1->data + 54, 0), 54);
    cblk.corrupted = TVX_FALSE;

    cblk.numchunks = 0;
    ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &cblk, 0, 0, 0, &msgs.mgr, nullptr, TVX_FALSE));
    EXPECT_EQ(std::count(t1->data, t1->data + 54, 0), 54);
    cblk.numchunks = 1;

    cblk.numbps = 0;
    ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &cblk, 0, 0, 0, &msgs.mgr, nullptr, TVX_FALSE));
    EXPECT_EQ(std::count(t1->data, t1->data + 54, 0), 54);

    cblk.numbps = 25;
    EXPECT_TRUE(tvx_t1_decode_cblk(t1.get(), &cblk, 0, 5, 0, &msgs.mgr, nullptr, TVX_FALSE));
    EXPECT_TRUE(msgs.warnings.empty());
    EXPECT_FALSE(tvx_t1_decode_cblk(t1.get(), &cblk, 0, 6, 0, &msgs.mgr, nullptr, TVX_FALSE));
    ASSERT_EQ(msgs.warnings.size(), 1u);
    EXPECT_EQ(msgs.warnings[0], "tvx_t1_decode_cblk(): unsupported bpno_plus_one = 31 >= 31\n");
    EXPECT_TRUE(msgs.errors.empty());
    EXPECT_TRUE(std::all_of(data.begin() + 38, data.end(), [](uint8_t v) { return v == 0x5C; }));
}

// The numbers follow the MQ procedures by hand on a lone sample, whose
// passes are its cleanup decision (a zero-coding decision, then the sign),
// then one refinement decision per bit-plane.
TEST(T1Decode, PredictableTerminationWarnings) {
    T1Ptr t1(tvx_t1_create(TVX_FALSE));
    Messages msgs;
    std::vector<uint8_t> data(12, 0x00);
    tvx_tcd_seg_t seg{};
    tvx_tcd_seg_data_chunk_t chunk{data.data(), 10};
    tvx_tcd_cblk_dec_t cblk = cblk_record(1, 1, 0, &seg, 1, &chunk, 1);

    // Ten 0x00 bytes, one bit-plane: initialisation moves the read position
    // to byte 1, the zero-coding decision (an LPS: 5 shifts) to byte 2, the
    // sign decision (1 shift) not at all. So 2 bytes are used, and 6 remain
    // before the last two.
    seg.len = 10;
    seg.real_num_passes = 1;
    cblk.numbps = 1;
    ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &cblk, 0, 0, PTERM, &msgs.mgr, nullptr, TVX_TRUE));
    EXPECT_EQ(msgs.warnings,
              std::vector<std::string>{"PTERM check failure: 6 remaining bytes in code block (2 used / 10)\n"});

    // Two 0x00 bytes: the artificial marker is met by the byte inputs of
    // the refinements at bit-planes 4, 12 and 19 (from the top), so 18
    // bit-planes count 2 markers, which passes, and 19 count 3.
    seg.len = 2;
    chunk.len = 2;
    for (const auto &[numbps, want] : {std::pair<uint32_t, const char *>{18, nullptr},
                                       {19, "PTERM check failure: 3 synthesized 0xFF markers read\n"}}) {
        SCOPED_TRACE(::testing::Message() << numbps << " bit-planes");
        msgs.warnings.clear();
        cblk.numbps = numbps;
        seg.real_num_passes = 1 + 3 * (numbps - 1);
        ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &cblk, 0, 0, PTERM, &msgs.mgr, nullptr, TVX_TRUE));
        EXPECT_EQ(msgs.warnings, want ? std::vector<std::string>{want} : std::vector<std::string>{});
    }

    // Without the check nothing is said.
    msgs.warnings.clear();
    ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &cblk, 0, 0, PTERM, &msgs.mgr, nullptr, TVX_FALSE));
    EXPECT_TRUE(msgs.warnings.empty());
    EXPECT_TRUE(msgs.errors.empty());
}

TEST(T1Decode, IntoDecodedDataLeavesOwnBufferClean) {
    std::mt19937 rng(99);
    const uint32_t w = 20, h = 9;
    const Encoded e = random_block(w, h, 2, SEGSYM, 7, rng);
    auto b = build(e, e.total_passes, w, h, 7, 1, rng);
    std::vector<TVX_INT32> out(w * h, 0);
    b->cblk.decoded_data = out.data();
    T1Ptr t1(tvx_t1_create(TVX_FALSE));
    ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &b->cblk, 2, 0, SEGSYM, nullptr, nullptr, TVX_FALSE));
    EXPECT_EQ(out, e.recon.back());
    EXPECT_NE(t1->data, out.data());
    EXPECT_EQ(std::count(t1->data, t1->data + w * h, 0), static_cast<long>(w * h));
}

// Random bytes and hostile segment tables must stay inside the buffers
// (run under ASan): each chunk is its own exact allocation.
TEST(T1Decode, DamagedDataStaysInBounds) {
    std::mt19937 rng(4242);
    T1Ptr t1(tvx_t1_create(TVX_FALSE));
    for (int iter = 0; iter < 3000; ++iter) {
        const uint32_t w = 1 + rng() % 64, h = 1 + rng() % (4096 / w > 64 ? 64 : 4096 / w);
        const uint32_t style = rng() & 0x3F;
        const uint32_t numbps = rng() % 20;
        const uint32_t nseg = 1 + rng() % 12;
        std::vector<tvx_tcd_seg_t> segs(nseg);
        std::vector<std::vector<uint8_t>> pieces;
        uint32_t total = 0;
        for (auto &s : segs) {
            s.len = rng() % 40;
            s.real_num_passes = rng() % 12;
            total += s.len;
        }
        // Sometimes the segments claim more than the data holds.
        const uint32_t have = (rng() % 4 == 0) ? total / 2 : total;
        // One piece lies in a buffer with the two spare bytes (decoded in
        // place); several pieces are exact allocations (copied first).
        const bool single = rng() % 2;
        uint32_t left = have;
        do {
            const uint32_t n = single ? left : std::min(left, 1 + static_cast<uint32_t>(rng() % 30));
            pieces.emplace_back(n);
            for (auto &v : pieces.back()) v = (rng() % 3 == 0) ? 0xFF : static_cast<uint8_t>(rng());
            left -= n;
        } while (left > 0);
        std::vector<tvx_tcd_seg_data_chunk_t> chunks;
        for (auto &p : pieces) chunks.push_back({p.data(), static_cast<TVX_UINT32>(p.size())});
        if (pieces.size() == 1) {
            pieces[0].resize(pieces[0].size() + 2, 0xEE);
            chunks[0].data = pieces[0].data();
        }
        tvx_tcd_cblk_dec_t cblk = cblk_record(w, h, numbps, segs.data(), nseg, chunks.data(), chunks.size());
        t1->mustuse_cblkdatabuffer = rng() % 2;
        ASSERT_TRUE(tvx_t1_decode_cblk(t1.get(), &cblk, rng() % 4, rng() % 3, style, nullptr, nullptr, TVX_TRUE));
        // Magnitudes stay below 2^(planes + 1).
        const int64_t lim = int64_t{1} << (numbps + 3);
        for (uint32_t i = 0; i < w * h; ++i) ASSERT_LT(std::abs(static_cast<int64_t>(t1->data[i])), lim);
    }
}

// A raw segment that announces a cleanup pass (no packet decoder makes one)
// must not run the MQ decoder on the raw read position.
TEST(T1Decode, RawSegmentWithCleanupPassStaysInBounds) {
    std::vector<uint8_t> d0(40, 0x00), d1(5, 0xFF);
    d1.push_back(0xFF);
    d1.push_back(0xFF);
    std::vector<tvx_tcd_seg_t> segs(2);
    segs[0].len = 40;
    segs[0].real_num_passes = 10;
    segs[1].len = 5;
    segs[1].real_num_passes = 30;
    std::vector<uint8_t> all = d0;
    all.insert(all.end(), d1.begin(), d1.end());
    std::vector<tvx_tcd_seg_data_chunk_t> chunks{{all.data(), 45}};
    tvx_tcd_cblk_dec_t cblk = cblk_record(8, 8, 8, segs.data(), 2, chunks.data(), 1);
    T1Ptr t1(tvx_t1_create(TVX_FALSE));
    EXPECT_TRUE(tvx_t1_decode_cblk(t1.get(), &cblk, 0, 0, LAZY, nullptr, nullptr, TVX_TRUE));
    std::vector<uint8_t> exact(all.begin(), all.begin() + 45);
    chunks[0].data = exact.data();
    t1->mustuse_cblkdatabuffer = TVX_TRUE;
    EXPECT_TRUE(tvx_t1_decode_cblk(t1.get(), &cblk, 0, 0, LAZY, nullptr, nullptr, TVX_TRUE));
}

// ---------------------------------------------------------------- dequantisation

TEST(T1Dequant, RoiShiftAndSpecimenValues) {
    std::vector<TVX_INT32> v{20, -9, 7, 8, -8, 0};
    tvx_t1_remove_roi_shift(v.data(), v.size(), 3);
    EXPECT_EQ(v, (std::vector<TVX_INT32>{2, -1, 7, 1, -1, 0}));
    std::vector<TVX_INT32> big{5, -1 << 30, 1};
    tvx_t1_remove_roi_shift(big.data(), big.size(), 31);
    EXPECT_EQ(big, (std::vector<TVX_INT32>{0, 0, 0}));

    // The plain kernels and those this process runs.
    for (unsigned flags : {0u, tvx_cpu_flags()}) {
        tvx_t1_dsp_t fn;
        tvx_t1_dsp_init(&fn, flags);
        std::vector<TVX_INT32> src{11, -11, 3, -3, 12, 11, -3, 1, 2, -1, 0, 7, -7, 100, -100, 5, 9};
        std::vector<TVX_INT32> dst(src.size());
        fn.dequant_int(dst.data(), 0, src.data(), 0, static_cast<TVX_UINT32>(src.size()), 1);
        EXPECT_EQ(std::vector<TVX_INT32>(dst.begin(), dst.begin() + 5), (std::vector<TVX_INT32>{5, -5, 1, -1, 6}));
        fn.dequant_float(dst.data(), 0, src.data(), 0, static_cast<TVX_UINT32>(src.size()), 1, 0.5f * 0.25f);
        float f0, f6;
        memcpy(&f0, &dst[0], 4);
        memcpy(&f6, &dst[6], 4);
        EXPECT_EQ(f0, 1.375f);
        EXPECT_EQ(f6, -0.375f);
    }
}

// The plain kernels are the per-value rules.
TEST(T1Dequant, PlainKernelIsTheRule) {
    tvx_t1_dsp_t plain;
    tvx_t1_dsp_init(&plain, 0);
    std::vector<TVX_INT32> s{INT32_MIN, -3, -1, 0, 1, 3, INT32_MAX}, d(7);
    plain.dequant_int(d.data(), 7, s.data(), 7, 7, 1);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(d[i], s[i] / 2);
}

// ---------------------------------------------------------------- code-block jobs

struct TileFixture {
    // Two resolutions: LL of res 0, HL/LH/HH of res 1; one precinct per band
    // cut into 8 x 8 code-blocks (4 x 4 at resolution 0 by its size).
    static constexpr int W = 37, H = 29;
    tvx_tcd_t tcd{};
    tvx_tcd_tilecomp_t tilec{};
    tvx_tcd_resolution_t res[2]{};
    tvx_tccp_t tccp{};
    // What the window test reads: one tile of one component, a window
    // covering everything.
    tvx_tcd_tile_t tile{};
    tvx_tcd_image_t tcd_image{};
    tvx_image_comp_t img_comp{};
    tvx_image_t image{};
    tvx_tcp_t tcp{};
    std::vector<tvx_tcd_precinct_t> precincts;
    std::vector<std::vector<tvx_tcd_cblk_dec_t>> cblks;
    std::vector<std::unique_ptr<BuiltCblk>> built;
    // All code-blocks' bytes back to back, as in a tile's data, with the two
    // spare bytes at the end.
    std::vector<uint8_t> tilebuf, tilebuf_before;
    std::vector<std::vector<int32_t>> recon;  // per code-block, all passes
    std::vector<TVX_INT32> tiledata;
    struct Ref {
        tvx_tcd_cblk_dec_t *cblk;
        tvx_tcd_band_t *band;
        uint32_t resno;
        size_t idx;
    };
    std::vector<Ref> refs;

    TileFixture(uint32_t style, uint32_t qmfbid, std::mt19937 &rng) {
        tccp.cblksty = style;
        tccp.qmfbid = qmfbid;
        tile.numcomps = 1;
        tile.comps = &tilec;
        tcd_image.tiles = &tile;
        tcd.tcd_image = &tcd_image;
        img_comp.dx = img_comp.dy = 1;
        image.numcomps = 1;
        image.comps = &img_comp;
        tcd.image = &image;
        tcp.tccps = &tccp;
        tcd.tcp = &tcp;
        tcd.win_x1 = tcd.win_y1 = UINT32_MAX;
        tilec.x1 = W;
        tilec.y1 = H;
        tilec.numresolutions = tilec.minimum_num_resolutions = 2;
        tilec.resolutions = res;
        const int W0 = (W + 1) / 2, H0 = (H + 1) / 2;
        res[0] = {};
        res[0].x1 = W0;
        res[0].y1 = H0;
        res[0].pw = res[0].ph = 1;
        res[0].numbands = 1;
        res[1].x1 = W;
        res[1].y1 = H;
        res[1].pw = res[1].ph = 1;
        res[1].numbands = 3;
        struct B {
            int r, bandno, w, h;
        };
        const B bands[] = {{0, 0, W0, H0}, {1, 1, W / 2, H0}, {1, 2, W0, H / 2}, {1, 3, W / 2, H / 2}};
        precincts.resize(4);
        cblks.resize(4);
        for (int bi = 0; bi < 4; ++bi) {
            tvx_tcd_band_t &band = res[bands[bi].r].bands[bi == 0 ? 0 : bi - 1];
            band.x0 = 0;
            band.y0 = 0;
            band.x1 = bands[bi].w;
            band.y1 = bands[bi].h;
            band.bandno = bands[bi].bandno;
            band.stepsize = 0.125f * (1 + bi);
            band.precincts = &precincts[bi];
            tvx_tcd_precinct_t &p = precincts[bi];
            const int cb = bands[bi].r == 0 ? 4 : 8;
            p.x1 = band.x1;
            p.y1 = band.y1;
            p.cw = (band.x1 + cb - 1) / cb;
            p.ch = (band.y1 + cb - 1) / cb;
            cblks[bi].resize(p.cw * p.ch);
            p.cblks.dec = cblks[bi].data();
            p.cblks_made = TVX_TRUE;
            for (uint32_t j = 0; j < p.ch; ++j)
                for (uint32_t i = 0; i < p.cw; ++i) {
                    tvx_tcd_cblk_dec_t &c = cblks[bi][j * p.cw + i];
                    const int x0 = i * cb, y0 = j * cb;
                    const int x1 = std::min(x0 + cb, band.x1), y1 = std::min(y0 + cb, band.y1);
                    const uint32_t cw = x1 - x0, ch = y1 - y0;
                    const int numbps = 1 + rng() % 9;
                    const Encoded e = random_block(cw, ch, band.bandno, style & 0x3F, numbps, rng);
                    built.push_back(build(e, e.total_passes, cw, ch, numbps, 1 + rng() % 2, rng));
                    c = built.back()->cblk;
                    c.x0 = x0;
                    c.y0 = y0;
                    c.x1 = x1;
                    c.y1 = y1;
                    recon.push_back(e.recon.back());
                    refs.push_back({&c, &band, static_cast<uint32_t>(bands[bi].r), recon.size() - 1});
                }
        }
        size_t total = 0;
        for (auto &b : built)
            for (auto &ch : b->chunks) total += ch.len;
        tilebuf.reserve(total + 2);
        for (size_t k = 0; k < built.size(); ++k) {
            tvx_tcd_cblk_dec_t *c = refs[k].cblk;
            for (TVX_UINT32 n = 0; n < c->numchunks; ++n) {
                const size_t at = tilebuf.size();
                tilebuf.insert(tilebuf.end(), c->chunks[n].data, c->chunks[n].data + c->chunks[n].len);
                c->chunks[n].data = tilebuf.data() + at;
            }
        }
        tilebuf.push_back(0xA5);
        tilebuf.push_back(0x5A);
        tilebuf_before = tilebuf;
        tiledata.assign(W * H, 0x12345678);
        tilec.data = tiledata.data();
        tcd.whole_tile_decoding = TVX_TRUE;
    }
    ~TileFixture() {
        for (auto &v : cblks)
            for (auto &c : v) tvx_aligned_free(c.decoded_data);
    }

    TVX_INT32 expect(const Ref &r, size_t i) const {
        const int32_t v = recon[r.idx][i];
        if (tccp.qmfbid == 1) return v / 2;
        const float f = static_cast<float>(v) * (0.5f * r.band->stepsize);
        TVX_INT32 bits;
        memcpy(&bits, &f, 4);
        return bits;
    }
    // The code-block jobs of the tile, on the pool if one is set.
    bool decode(Messages &msgs) {
        tvx_mutex_t *mutex = tvx_mutex_create();
        std::atomic<bool> ok{true};
        tvx_t1_decode_cblks(&tcd, &ok, &tilec, &tccp, &msgs.mgr, mutex, TVX_FALSE);
        if (tcd.thread_pool) tvx_thread_pool_wait_completion(tcd.thread_pool, 0);
        tvx_mutex_destroy(mutex);
        return ok.load();
    }
    void check_whole_tile() const {
        for (const Ref &r : refs) {
            size_t x = r.cblk->x0, y = r.cblk->y0;
            if (r.band->bandno & 1) x += res[0].x1;
            if (r.band->bandno & 2) y += res[0].y1;
            const size_t cw = r.cblk->x1 - r.cblk->x0, ch = r.cblk->y1 - r.cblk->y0;
            for (size_t j = 0; j < ch; ++j)
                for (size_t i = 0; i < cw; ++i)
                    ASSERT_EQ(tiledata[(y + j) * W + x + i], expect(r, j * cw + i))
                        << "band " << r.band->bandno << " cblk at " << r.cblk->x0 << "," << r.cblk->y0;
        }
        // Every sample belongs to exactly one code-block.
        for (TVX_INT32 v : tiledata) ASSERT_NE(v, 0x12345678);
    }
};

struct PoolDeleter {
    void operator()(tvx_thread_pool_t *p) const { tvx_thread_pool_destroy(p); }
};

TEST(T1Jobs, WholeTileMatchesEncoderForEveryPoolSize) {
    // With the pool a tile decoder keeps for work it does on its own thread.
    std::unique_ptr<tvx_thread_pool_t, PoolDeleter> inline_pool(tvx_thread_pool_create(0));
    for (int threads : {0, 1, 4}) {
        std::unique_ptr<tvx_thread_pool_t, PoolDeleter> pool(tvx_thread_pool_create(threads));
        ASSERT_NE(pool, nullptr);
        for (uint32_t qmfbid : {1u, 0u})
            for (uint32_t style : {0u, LAZY | SEGSYM, TERMALL | VSC | RESET}) {
                std::mt19937 rng(threads * 100 + qmfbid * 10 + style);
                TileFixture fx(style, qmfbid, rng);
                fx.tcd.thread_pool = pool.get();
                fx.tcd.inline_pool = inline_pool.get();
                // A buffer left from an earlier window decode is released.
                fx.refs[2].cblk->decoded_data = static_cast<TVX_INT32 *>(tvx_aligned_malloc(64));
                Messages msgs;
                ASSERT_TRUE(fx.decode(msgs));
                EXPECT_EQ(fx.refs[2].cblk->decoded_data, nullptr);
                fx.check_whole_tile();
                // Bytes borrowed from the shared tile data are given back.
                ASSERT_EQ(fx.tilebuf, fx.tilebuf_before);
                EXPECT_TRUE(msgs.errors.empty());
            }
    }
}

TEST(T1Jobs, WindowDecodingFillsDecodedData) {
    std::unique_ptr<tvx_thread_pool_t, PoolDeleter> pool(tvx_thread_pool_create(4));
    std::mt19937 rng(8);
    TileFixture fx(0, 0, rng);
    fx.tcd.thread_pool = pool.get();
    fx.tcd.whole_tile_decoding = TVX_FALSE;
    // A zero-width code-block gets no job.
    tvx_tcd_cblk_dec_t *empty = fx.refs[1].cblk;
    const TVX_INT32 saved_x1 = empty->x1;
    empty->x1 = empty->x0;
    Messages msgs;
    ASSERT_TRUE(fx.decode(msgs));
    EXPECT_EQ(empty->decoded_data, nullptr);
    empty->x1 = saved_x1;
    for (const auto &r : fx.refs) {
        if (r.cblk == empty) continue;
        ASSERT_NE(r.cblk->decoded_data, nullptr);
        const size_t n = (r.cblk->x1 - r.cblk->x0) * (r.cblk->y1 - r.cblk->y0);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(r.cblk->decoded_data[i], fx.expect(r, i));
    }
    // Untouched tile buffer.
    for (TVX_INT32 v : fx.tiledata) ASSERT_EQ(v, 0x12345678);
    // A second decode keeps what is there (no new job, same buffer).
    TVX_INT32 *kept = fx.refs[0].cblk->decoded_data;
    EXPECT_TRUE(fx.decode(msgs));
    EXPECT_EQ(fx.refs[0].cblk->decoded_data, kept);
}

TEST(T1Jobs, FailuresClearTheFlagAndAreReportedOnce) {
    struct Case {
        const char *what;
        uint32_t style, qmfbid, roishift;
        unsigned seed;
        bool warns;        // reported as a warning, not as an error
        const char *text;  // every message's text, if checked
    };
    const Case cases[] = {
        {"high-throughput blocks refuse an ROI shift, each with its message", HT, 1, 1, 3, false,
         "We do not support ROI in decoding HT codeblocks\n"},
        {"too many bit-planes with the ROI shift: the block decoder fails", 0, 1, 30, 4, true, nullptr},
    };
    for (int threads : {0, 4}) {
        std::unique_ptr<tvx_thread_pool_t, PoolDeleter> pool(tvx_thread_pool_create(threads));
        for (const Case &c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", threads " << threads);
            std::mt19937 rng(c.seed);
            TileFixture fx(c.style, c.qmfbid, rng);
            fx.tcd.thread_pool = pool.get();
            fx.tccp.roishift = c.roishift;
            Messages msgs;
            EXPECT_FALSE(fx.decode(msgs));
            const std::vector<std::string> &said = c.warns ? msgs.warnings : msgs.errors;
            ASSERT_GE(said.size(), 1u);
            if (threads == 0) {
                EXPECT_EQ(said.size(), 1u);  // nothing queued after the failure
            }
            if (c.text) {
                for (const auto &e : said) EXPECT_EQ(e, c.text);
            }
        }
    }
}

}  // namespace
