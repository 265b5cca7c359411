// Inverse wavelets: 5/3 perfect reconstruction against a forward transform
// written from the lifting equations, 9/7 against a double-precision reference, the short-line
// rules, independence from the thread count, and window reconstruction
// against the crop of whole-tile reconstruction.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dwt.h"
#include "dwt97_reference.h"
#include "tcd.h"
#include "thread.h"
#include "tvx_cpu.h"
#include "tvx_malloc.h"

namespace {

using tvxtest::fwd97_line;
using tvxtest::inv97_line;
using tvxtest::mirror;
using tvxtest::rows_cols;

// ---------------------------------------------------------------- helpers

struct AlignedDeleter {
    void operator()(void *p) const { tvx_aligned_free(p); }
};
template <typename T>
std::unique_ptr<T[], AlignedDeleter> aligned_array(size_t n) {
    return std::unique_ptr<T[], AlignedDeleter>((T *)tvx_aligned_32_malloc(n * sizeof(T) + 32));
}

struct PoolDeleter {
    void operator()(tvx_thread_pool_t *tp) const { tvx_thread_pool_destroy(tp); }
};
using PoolPtr = std::unique_ptr<tvx_thread_pool_t, PoolDeleter>;

// The kernels this process runs (TVX_SIMD honoured); test_kernels holds
// every level to the plain one.
tvx_dwt_dsp_t this_cpu() {
    tvx_dwt_dsp_t dsp;
    tvx_dwt_dsp_init(&dsp, tvx_cpu_flags());
    return dsp;
}

// Low-pass count of a line [x0, x0 + n): samples at even absolute positions.
int32_t low_count(int32_t x0, int32_t n) { return (x0 + n + 1) / 2 - (x0 + 1) / 2; }

uint32_t float_bits(float f) { return std::bit_cast<uint32_t>(f); }

// ---------------------------------------------------------------- 5/3 kernels

// The column entry point: any batch width gives what each column gives alone.
TEST(Dwt53Kernels, ColumnBatchesMatchSingleColumns) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> dist(-5000, 5000);
    for (int cas = 0; cas < 2; ++cas) {
        for (int32_t n = 1; n <= 40; ++n) {
            for (int32_t nb = 1; nb <= 8; ++nb) {
                tvx_dwt_t d;
                d.sn = low_count(cas, n);
                d.dn = n - d.sn;
                d.cas = cas;
                auto mem = aligned_array<int32_t>((size_t)n * 8);
                d.mem = mem.get();
                const size_t stride = 11;
                std::vector<int32_t> a((size_t)n * stride);
                for (auto &x : a) x = dist(rng);
                std::vector<int32_t> b = a;
                tvx_idwt53_v(&d, a.data(), stride, nb);
                for (int32_t c = 0; c < nb; ++c) tvx_idwt53_v(&d, b.data() + c, stride, 1);
                ASSERT_EQ(a, b) << "cas " << cas << " n " << n << " nb " << nb;
            }
        }
    }
}

// The one- and two-sample rules, rows and columns.
TEST(Dwt53Kernels, ShortLines) {
    struct Case {
        int cas;
        std::vector<int32_t> in, out;
    };
    const Case cases[] = {
        {0, {-3}, {-3}},  // even single sample: unchanged
        {1, {-3}, {-1}},  // odd single sample: halved toward zero
        {1, {3}, {1}},
        {1, {-7}, {-3}},
        {1, {INT32_MIN}, {INT32_MIN / 2}},
        // odd origin, L then H: X[1] = L - ((H + 1) >> 1), X[0] = H + X[1]
        {1, {10, 5}, {5 + 7, 10 - 3}},
        {1, {10, -6}, {-6 + 13, 10 - ((-6 + 1) >> 1)}},
        // even origin, n = 2: X[0] = L - ((H + 1) >> 1), X[1] = H + X[0]
        {0, {10, 5}, {7, 12}},
    };
    for (const Case &c : cases) {
        const int32_t n = (int32_t)c.in.size();
        tvx_dwt_t d;
        d.cas = c.cas;
        d.sn = low_count(c.cas, n);
        d.dn = n - d.sn;
        auto mem = aligned_array<int32_t>(8 * 8);
        d.mem = mem.get();
        std::vector<int32_t> row = c.in;
        tvx_idwt53_h(&d, row.data());
        EXPECT_EQ(row, c.out) << "row, cas " << c.cas << " first " << c.in[0];
        // The same line as a column of 8 identical columns, stride 9.
        std::vector<int32_t> cols((size_t)n * 9);
        for (int32_t i = 0; i < n; ++i)
            for (int k = 0; k < 8; ++k) cols[(size_t)i * 9 + k] = c.in[(size_t)i];
        tvx_idwt53_v(&d, cols.data(), 9, 8);
        for (int32_t i = 0; i < n; ++i)
            for (int k = 0; k < 8; ++k) EXPECT_EQ(cols[(size_t)i * 9 + k], c.out[(size_t)i]) << "column " << k;
    }
}

// ---------------------------------------------------------------- 9/7 kernels

bool same_bits(const std::vector<tvx_v8_t> &a, const std::vector<tvx_v8_t> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(tvx_v8_t)) == 0;
}

void fill_random(std::vector<tvx_v8_t> &w, std::mt19937 &rng, float lim) {
    std::uniform_real_distribution<float> dist(-lim, lim);
    for (auto &e : w)
        for (float &f : e.f) f = dist(rng);
}

// The six lifting sweeps, one step after another, as the filter defines
// them, over low-pass indices [l0, l1) and high-pass ones [h0, h1) (a whole
// line: [0, sn) and [0, dn)): long lines are lifted block by block by every
// kernel table, which must give these bits.
void lift_by_sweeps(std::vector<tvx_v8_t> &w, int32_t cas, int32_t sn, int32_t dn, int32_t l0, int32_t l1,
                    int32_t h0, int32_t h1) {
    const int32_t a = cas, b = 1 - cas;
    auto scale = [&](int32_t q, int32_t from, int32_t to, float k) {
        for (int32_t i = from; i < to; ++i)
            for (float &f : w[(size_t)(q + 2 * i)].f) f = f * k;
    };
    auto update = [&](int32_t q, int32_t from, int32_t to, int32_t m, float c) {
        for (int32_t i = from; i < to; ++i) {
            const size_t p = (size_t)(q + 2 * i);
            for (int l = 0; l < 8; ++l) {
                float &x = w[p].f[l];
                if (i < m) {
                    const float left = p == 0 ? w[1].f[l] : w[p - 1].f[l];
                    x = x - c * (left + w[p + 1].f[l]);
                } else if (i == m && p >= 1) {
                    x = x - (c + c) * w[p - 1].f[l];
                }
            }
        }
    };
    const int32_t ml = std::min(sn, dn - a), mh = std::min(dn, sn - b);
    scale(a, l0, l1, tvx_K);
    scale(b, h0, h1, tvx_two_invK);
    update(a, l0, l1, ml, tvx_dwt_delta);
    update(b, h0, h1, mh, tvx_dwt_gamma);
    update(a, l0, l1, ml, tvx_dwt_beta);
    update(b, h0, h1, mh, tvx_dwt_alpha);
}

// Every kernel table on d (its wavelet replaced), against the sweeps.
void expect_sweeps(tvx_v8dwt_t d, const std::vector<tvx_v8_t> &src) {
    std::vector<tvx_v8_t> ref = src;
    lift_by_sweeps(ref, d.cas, d.sn, d.dn, (int32_t)d.win_l_x0, (int32_t)d.win_l_x1, (int32_t)d.win_h_x0,
                   (int32_t)d.win_h_x1);
    for (int level = 0; level <= tvx_cpu_level(tvx_cpu_flags()); ++level) {
        tvx_dwt_dsp_t k;
        tvx_dwt_dsp_init(&k, tvx_cpu_level_flags(level));
        std::vector<tvx_v8_t> got = src;
        d.wavelet = got.data();
        k.v8_decode(&d);
        ASSERT_TRUE(same_bits(got, ref)) << tvx_cpu_level_name(level) << " cas " << d.cas << " sn " << d.sn
                                         << " dn " << d.dn << " low [" << d.win_l_x0 << ", " << d.win_l_x1
                                         << ") high [" << d.win_h_x0 << ", " << d.win_h_x1 << ")";
    }
}

TEST(Dwt97Kernels, LongLinesLiftedInBlocksMatchWholeLineSweeps) {
    std::mt19937 rng(197);
    for (int cas = 0; cas < 2; ++cas) {
        for (int32_t n : {2,   3,   70,  255, 256, 257, 258, 259,  260,  261,  262,  300,  511,
                          512, 513, 514, 515, 516, 517, 777, 1023, 1024, 1025, 1026, 2160, 3841}) {
            tvx_v8dwt_t d;
            d.cas = cas;
            d.sn = low_count(cas, n);
            d.dn = n - d.sn;
            d.win_l_x0 = 0;
            d.win_l_x1 = (uint32_t)d.sn;
            d.win_h_x0 = 0;
            d.win_h_x1 = (uint32_t)d.dn;
            std::vector<tvx_v8_t> src((size_t)n + 1);
            fill_random(src, rng, 2000.0f);
            expect_sweeps(d, src);
        }
    }
}

// Window reconstruction lifts only parts of a line: each step over its own
// indices, the ends of the line mirrored or doubled as on a whole line.
TEST(Dwt97Kernels, NarrowedRangesMatchSweepsOverThem) {
    std::mt19937 rng(297);
    for (int round = 0; round < 3000; ++round) {
        tvx_v8dwt_t d;
        const int32_t n = 2 + (int32_t)(rng() % 40);
        d.cas = (int32_t)(rng() & 1);
        d.sn = low_count(d.cas, n);
        d.dn = n - d.sn;
        d.win_l_x0 = rng() % ((uint32_t)d.sn + 1);
        d.win_l_x1 = d.win_l_x0 + rng() % ((uint32_t)d.sn - d.win_l_x0 + 1);
        d.win_h_x0 = rng() % ((uint32_t)d.dn + 1);
        d.win_h_x1 = d.win_h_x0 + rng() % ((uint32_t)d.dn - d.win_h_x0 + 1);
        std::vector<tvx_v8_t> src((size_t)n + 1);
        fill_random(src, rng, 2000.0f);
        expect_sweeps(d, src);
        if (HasFatalFailure()) return;
    }
}

// Loading puts sample p of line l in lane l of element p, missing lines as
// zeros; storing puts them back.
TEST(Dwt97Kernels, LoadAndStoreLayout) {
    const tvx_dwt_dsp_t k = this_cpu();
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
    for (int cas = 0; cas < 2; ++cas) {
        for (int32_t n = 1; n <= 70; ++n) {
            for (uint32_t lines = 1; lines <= 8; ++lines) {
                tvx_v8dwt_t d;
                tvx_v8dwt_line(&d, (uint32_t)n, low_count(cas, n), cas);
                // Rows of one line apart, columns of one line apart.
                const size_t width = std::max<size_t>((size_t)n, lines) + rng() % 5;
                const size_t rows = std::max<size_t>(8, (size_t)n);
                std::vector<float> buf(rows * width + 8);
                for (float &f : buf) f = dist(rng);
                std::vector<tvx_v8_t> w((size_t)n);
                for (int dir = 0; dir < 2; ++dir) {
                    d.wavelet = w.data();
                    std::vector<float> back(buf.size(), 0.0f);
                    if (dir == 0) {
                        k.v8_interleave_h(&d, buf.data(), width, lines);
                        k.v8_store_h(w.data(), back.data(), width, (uint32_t)n, lines);
                    } else {
                        k.v8_interleave_v(&d, buf.data(), width, lines);
                        k.v8_store_v(w.data(), back.data(), width, (uint32_t)n, lines);
                    }
                    for (uint32_t l = 0; l < 8; ++l) {
                        for (int32_t p = 0; p < n; ++p) {
                            const bool low = (p % 2) == cas;
                            const size_t idx = low ? (size_t)(p / 2) : (size_t)d.sn + (size_t)(p / 2);
                            const float want = l >= lines ? 0.0f
                                               : dir == 0 ? buf[l * width + idx]
                                                          : buf[idx * width + l];
                            ASSERT_EQ(float_bits(w[(size_t)p].f[l]), float_bits(want)) << "dir " << dir << " p " << p;
                            // Element p goes to position p of line l.
                            if (l < lines) {
                                const float put = dir == 0 ? back[l * width + (size_t)p] : back[(size_t)p * width + l];
                                ASSERT_EQ(float_bits(put), float_bits(want)) << "store, dir " << dir << " p " << p;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Two samples, even origin: K and two_invK scaling, then the four steps with
// mirrored and doubled neighbours.
TEST(Dwt97Kernels, TwoSampleLineFollowsTheLiftingSteps) {
    {
        const tvx_dwt_dsp_t dsp = this_cpu();
        const tvx_dwt_dsp_t *kern = &dsp;
        const char *name = tvx_cpu_level_name(tvx_cpu_level(tvx_cpu_flags()));
        std::vector<tvx_v8_t> w(2);
        for (int l = 0; l < 8; ++l) {
            w[0].f[l] = 100.0f + (float)l;
            w[1].f[l] = -37.5f * (float)(l + 1);
        }
        tvx_v8dwt_t d = {w.data(), 1, 1, 0, 0, 1, 0, 1};
        kern->v8_decode(&d);
        for (int l = 0; l < 8; ++l) {
            float x0 = (100.0f + (float)l) * tvx_K;
            float x1 = (-37.5f * (float)(l + 1)) * tvx_two_invK;
            x0 = x0 - tvx_dwt_delta * (x1 + x1);
            x1 = x1 - (tvx_dwt_gamma + tvx_dwt_gamma) * x0;
            x0 = x0 - tvx_dwt_beta * (x1 + x1);
            x1 = x1 - (tvx_dwt_alpha + tvx_dwt_alpha) * x0;
            EXPECT_EQ(float_bits(w[0].f[l]), float_bits(x0)) << name;
            EXPECT_EQ(float_bits(w[1].f[l]), float_bits(x1)) << name;
        }
    }
}

TEST(Dwt97Kernels, SingleSampleIsUnchanged) {
    {
        const tvx_dwt_dsp_t dsp = this_cpu();
        const tvx_dwt_dsp_t *kern = &dsp;
        const char *name = tvx_cpu_level_name(tvx_cpu_level(tvx_cpu_flags()));
        for (int cas = 0; cas < 2; ++cas) {
            std::vector<tvx_v8_t> w(2);
            for (int l = 0; l < 8; ++l) w[0].f[l] = 3.25f * (float)(l - 3);
            const std::vector<tvx_v8_t> before = w;
            tvx_v8dwt_t d = {w.data(), cas, 1 - cas, cas, 0, (uint32_t)(1 - cas), 0, (uint32_t)cas};
            kern->v8_decode(&d);
            EXPECT_TRUE(same_bits(w, before)) << name << " cas " << cas;
        }
    }
}

TEST(Dwt97Kernels, ConstantsHaveTheirBitPatterns) {
    EXPECT_EQ(float_bits(tvx_K), 0x3F9D7658u);
    EXPECT_EQ(float_bits(tvx_two_invK), 0x3FD019C3u);
    EXPECT_EQ(float_bits(tvx_dwt_delta), 0x3EE31355u);
    EXPECT_EQ(float_bits(tvx_dwt_gamma), 0x3F620676u);
    EXPECT_EQ(float_bits(tvx_dwt_beta), 0xBD5901AEu);
    EXPECT_EQ(float_bits(tvx_dwt_alpha), 0xBFCB0673u);
}

// ---------------------------------------------------------------- tile fixtures

// A tile-component with its resolution geometry; the buffer's row stride is
// the width of the highest resolution.
struct Tile {
    tvx_tcd_tilecomp_t tilec{};
    std::vector<tvx_tcd_resolution_t> res;
    std::vector<int32_t> data;
    uint32_t numres = 1;

    Tile(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t nres) : numres(nres) {
        tilec.x0 = x0;
        tilec.y0 = y0;
        tilec.x1 = x1;
        tilec.y1 = y1;
        tilec.numresolutions = nres;
        tilec.minimum_num_resolutions = nres;
        res.resize(nres);
        for (uint32_t r = 0; r < nres; ++r) {
            const uint32_t level = nres - 1 - r;
            auto cdiv = [level](int32_t a) { return (int32_t)(((int64_t)a + (1LL << level) - 1) >> level); };
            res[r] = tvx_tcd_resolution_t{};
            res[r].x0 = cdiv(x0);
            res[r].y0 = cdiv(y0);
            res[r].x1 = cdiv(x1);
            res[r].y1 = cdiv(y1);
            res[r].numbands = r == 0 ? 1 : 3;
        }
        tilec.resolutions = res.data();
        data.assign((size_t)std::max(1, (x1 - x0) * (y1 - y0)), 0);
        tilec.data = data.data();
    }
    int32_t w() const { return tilec.x1 - tilec.x0; }
    int32_t h() const { return tilec.y1 - tilec.y0; }
};

// Forward 1-D 5/3 (ISO/IEC 15444-1 Annex F, reversible), absolute origin i0,
// in place on a line; the result is L (even positions) then H.
void fwd53_line(std::vector<int64_t> &x, int32_t i0) {
    const int32_t n = (int32_t)x.size();
    const int32_t i1 = i0 + n;
    if (n == 1) {
        if (i0 & 1) x[0] *= 2;
    } else if (n > 1) {
        auto at = [&](std::vector<int64_t> &v, int32_t i) -> int64_t & { return v[(size_t)(mirror(i, i0, i1) - i0)]; };
        std::vector<int64_t> y = x;
        for (int32_t i = i0; i < i1; ++i)
            if (i & 1) at(y, i) = at(x, i) - (int64_t)std::floor((double)(at(x, i - 1) + at(x, i + 1)) / 2.0);
        for (int32_t i = i0; i < i1; ++i)
            if (!(i & 1)) at(y, i) = at(x, i) + (int64_t)std::floor((double)(at(y, i - 1) + at(y, i + 1) + 2) / 4.0);
        x = y;
    }
    std::vector<int64_t> out;
    for (int32_t i = i0; i < i1; ++i)
        if (!(i & 1)) out.push_back(x[(size_t)(i - i0)]);
    for (int32_t i = i0; i < i1; ++i)
        if (i & 1) out.push_back(x[(size_t)(i - i0)]);
    x = out;
}

// Forward transform of the whole tile, highest level first (columns, then
// rows), into the quadrant layout the decoder expects.
template <typename T, typename F>
void forward_tile(const Tile &t, std::vector<T> &img, F line) {
    for (uint32_t r = t.numres - 1; r >= 1; --r) {
        const tvx_tcd_resolution_t &res = t.res[r];
        rows_cols(img, (size_t)t.w(), res.x1 - res.x0, res.y1 - res.y0, res.x0, res.y0, true, line);
    }
}

struct Geometry {
    int32_t x0, y0, w, h;
    uint32_t numres;
};

std::vector<Geometry> geometries() {
    std::vector<Geometry> g;
    std::mt19937 rng(2024);
    for (int32_t s = 1; s <= 70; ++s) {
        for (int par = 0; par < 4; ++par) {
            const int32_t base_x = 2 * (int32_t)(rng() % 50) + (par & 1);
            const int32_t base_y = 2 * (int32_t)(rng() % 50) + (par >> 1);
            const uint32_t nres = 1 + rng() % 6;
            g.push_back({base_x, base_y, s, 1 + (int32_t)(rng() % 70), nres});  // every width
            g.push_back({base_x, base_y, 1 + (int32_t)(rng() % 70), s, nres});  // every height
        }
    }
    g.push_back({1, 1, 1, 1, 4});
    g.push_back({3, 0, 1, 70, 7});
    g.push_back({0, 5, 70, 1, 7});
    g.push_back({1, 3, 129, 67, 8});
    return g;
}

// ---------------------------------------------------------------- 5/3 tiles

TEST(Dwt53Tile, PerfectReconstructionAnyGeometryAndThreadCount) {
    PoolPtr pool0(tvx_thread_pool_create(0));
    PoolPtr pool4(tvx_thread_pool_create(4));
    ASSERT_TRUE(pool0 && pool4);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> dist(-(1 << 12), 1 << 12);
    for (const Geometry &g : geometries()) {
        Tile t(g.x0, g.y0, g.x0 + g.w, g.y0 + g.h, g.numres);
        std::vector<int64_t> img((size_t)g.w * (size_t)g.h);
        for (auto &x : img) x = dist(rng);
        std::vector<int64_t> coeffs = img;
        forward_tile(t, coeffs, fwd53_line);
        for (tvx_thread_pool_t *tp : {pool0.get(), pool4.get()}) {
            for (size_t i = 0; i < img.size(); ++i) t.data[i] = (int32_t)coeffs[i];
            ASSERT_TRUE(tvx_dwt_decode_tile(tp, &t.tilec, g.numres));
            for (size_t i = 0; i < img.size(); ++i)
                ASSERT_EQ(t.data[i], img[i])
                    << "x0 " << g.x0 << " y0 " << g.y0 << " w " << g.w << " h " << g.h << " numres " << g.numres
                    << " threads " << tvx_thread_pool_get_thread_count(tp) << " at " << i;
        }
    }
}

// The edge cases of short levels, through the tile entry point.
TEST(Dwt53Tile, ShortLevels) {
    PoolPtr pool(tvx_thread_pool_create(0));
    struct Case {
        int32_t x0, y0, w, h;
        std::vector<int32_t> in, out;
    };
    const Case cases[] = {
        {1, 0, 1, 1, {-3}, {-1}},  // width 1, odd x0: halved toward zero
        {1, 0, 1, 1, {3}, {1}},
        {0, 1, 1, 1, {-3}, {-1}},  // height 1, odd y0
        {1, 1, 1, 1, {-7}, {-1}},  // both: -7 -> -3 -> -1
        {0, 0, 1, 1, {-3}, {-3}},  // even origins: unchanged
        // even x0 leaves the row alone; the column of 3 at even y0 is lifted
        // from L0 = -3, L1 = 4, H0 = 5.
        {0, 0, 1, 3, {-3, 4, 5}, {-6, 2, 1}},
        // width 2, odd x0: X[1] = L - ((H + 1) >> 1), X[0] = H + X[1]
        {1, 0, 2, 1, {10, 5}, {12, 7}},
        {0, 1, 1, 2, {10, 5}, {12, 7}},  // the same down a column
    };
    for (const Case &c : cases) {
        Tile t(c.x0, c.y0, c.x0 + c.w, c.y0 + c.h, 2);
        std::copy(c.in.begin(), c.in.end(), t.data.begin());
        ASSERT_TRUE(tvx_dwt_decode_tile(pool.get(), &t.tilec, 2));
        EXPECT_EQ(t.data, c.out) << "x0 " << c.x0 << " y0 " << c.y0 << " w " << c.w << " h " << c.h;
    }
}

TEST(Dwt53Tile, OneLevelAndEmptyComponentsSucceedUntouched) {
    PoolPtr pool(tvx_thread_pool_create(2));
    Tile one(0, 0, 5, 4, 1);
    for (size_t i = 0; i < one.data.size(); ++i) one.data[i] = (int32_t)i - 7;
    const std::vector<int32_t> before = one.data;
    EXPECT_TRUE(tvx_dwt_decode_tile(pool.get(), &one.tilec, 1));
    EXPECT_EQ(one.data, before);

    // 0 x 0 with several levels: nothing to do, and no memory failure either.
    Tile empty(3, 3, 3, 3, 4);
    EXPECT_TRUE(tvx_dwt_decode_tile(pool.get(), &empty.tilec, 4));
    EXPECT_TRUE(tvx_dwt_decode_tile_97(pool.get(), &empty.tilec, 4));

    // Width 0, height 9: the row pass is empty, the column pass has no columns.
    Tile flat(2, 0, 2, 9, 3);
    EXPECT_TRUE(tvx_dwt_decode_tile(pool.get(), &flat.tilec, 3));
    EXPECT_TRUE(tvx_dwt_decode_tile_97(pool.get(), &flat.tilec, 3));

    // Width 40, height 0, and no buffer, as the decoder leaves a component
    // without samples: the columns have no length and nothing is touched.
    Tile thin(2, 3, 42, 3, 3);
    thin.tilec.data = nullptr;
    EXPECT_TRUE(tvx_dwt_decode_tile(pool.get(), &thin.tilec, 3));
    EXPECT_TRUE(tvx_dwt_decode_tile_97(pool.get(), &thin.tilec, 3));
}

// A buffer whose stride is wider than the decoded levels (reduced resolution):
// only the decoded corner changes, for both filters.
TEST(DwtTile, ReducedResolutionUsesTheDecodedStride) {
    PoolPtr pool(tvx_thread_pool_create(0));
    std::mt19937 rng(3);
    for (int filter = 0; filter < 2; ++filter) {
        Tile full(1, 2, 38, 29, 4);
        // Decode 3 of the 4 levels: the stride is the width of resolution 2.
        full.tilec.minimum_num_resolutions = 3;
        const tvx_tcd_resolution_t &r2 = full.res[2];
        const int32_t w2 = r2.x1 - r2.x0, h2 = r2.y1 - r2.y0;
        Tile reduced(r2.x0, r2.y0, r2.x1, r2.y1, 3);
        const size_t n = (size_t)w2 * (size_t)h2;
        std::vector<int64_t> img53(n);
        std::vector<double> img97(n);
        for (size_t i = 0; i < n; ++i) {
            img53[i] = (int32_t)(rng() % 2001) - 1000;
            img97[i] = (double)img53[i] / 8.0;
        }
        if (filter == 0) {
            std::vector<int64_t> c = img53;
            forward_tile(reduced, c, fwd53_line);
            for (size_t i = 0; i < n; ++i) full.data[i] = (int32_t)c[i];
        } else {
            std::vector<double> c = img97;
            forward_tile(reduced, c, fwd97_line);
            for (size_t i = 0; i < n; ++i) {
                const float f = (float)c[i];
                memcpy(&full.data[i], &f, sizeof f);
            }
        }
        for (size_t i = n; i < full.data.size(); ++i) full.data[i] = 12345;
        ASSERT_TRUE(filter == 0 ? tvx_dwt_decode_tile(pool.get(), &full.tilec, 3)
                                : tvx_dwt_decode_tile_97(pool.get(), &full.tilec, 3));
        for (size_t i = 0; i < n; ++i) {
            if (filter == 0) {
                ASSERT_EQ(full.data[i], img53[i]) << i;
            } else {
                float f;
                memcpy(&f, &full.data[i], sizeof f);
                ASSERT_NEAR(f, img97[i], 1e-3) << i;
            }
        }
        for (size_t i = n; i < full.data.size(); ++i)
            ASSERT_EQ(full.data[i], 12345) << "filter " << filter << " at " << i;
    }
}

// ---------------------------------------------------------------- 9/7 tiles

TEST(Dwt97Tile, MatchesDoublePrecisionReference) {
    PoolPtr pool(tvx_thread_pool_create(0));
    std::mt19937 rng(12);
    std::uniform_real_distribution<double> dist(-128.0, 127.0);
    double worst_img = 0, worst_ref = 0;
    for (const Geometry &g : geometries()) {
        Tile t(g.x0, g.y0, g.x0 + g.w, g.y0 + g.h, g.numres);
        std::vector<double> img((size_t)g.w * (size_t)g.h);
        for (auto &x : img) x = dist(rng);
        std::vector<double> coeffs = img;
        forward_tile(t, coeffs, fwd97_line);
        // The decoder starts from single-precision coefficients; so does the
        // double inverse, so that it measures only the decoder's rounding.
        for (size_t i = 0; i < img.size(); ++i) {
            const float f = (float)coeffs[i];
            coeffs[i] = f;
            memcpy(&t.data[i], &f, sizeof f);
        }
        std::vector<double> ref = coeffs;
        for (uint32_t r = 1; r < g.numres; ++r) {
            const tvx_tcd_resolution_t &res = t.res[r];
            rows_cols(ref, (size_t)g.w, res.x1 - res.x0, res.y1 - res.y0, res.x0, res.y0, false, inv97_line);
        }
        ASSERT_TRUE(tvx_dwt_decode_tile_97(pool.get(), &t.tilec, g.numres));
        for (size_t i = 0; i < img.size(); ++i) {
            float f;
            memcpy(&f, &t.data[i], sizeof f);
            worst_img = std::max(worst_img, std::fabs(f - img[i]));
            worst_ref = std::max(worst_ref, std::fabs(f - ref[i]));
            ASSERT_NEAR(f, ref[i], 1e-3) << "x0 " << g.x0 << " y0 " << g.y0 << " w " << g.w << " h " << g.h
                                         << " numres " << g.numres << " at " << i;
            ASSERT_NEAR(f, img[i], 1e-3) << "x0 " << g.x0 << " y0 " << g.y0 << " w " << g.w << " h " << g.h
                                         << " numres " << g.numres << " at " << i;
        }
    }
    RecordProperty("worst_vs_image", std::to_string(worst_img));
    RecordProperty("worst_vs_double_inverse", std::to_string(worst_ref));
}

// ---------------------------------------------------------------- threads

// Every thread count gives the same bits, for both filters, with levels large
// enough to be cut into jobs (at least 16 rows and columns for 9/7).
TEST(DwtTile, ResultsDoNotDependOnThreadCount) {
    std::vector<PoolPtr> pools;
    for (int n : {0, 1, 2, 3, 8}) pools.emplace_back(tvx_thread_pool_create(n));
    std::mt19937 rng(99);
    // Small levels stay with the calling thread; the larger ones, wide,
    // tall or both, are cut into jobs.
    const Geometry gs[] = {{0, 0, 67, 45, 4},   {1, 1, 130, 17, 3}, {3, 2, 20, 140, 5},  {0, 1, 3, 200, 2},
                           {1, 0, 200, 2, 2},   {5, 7, 9, 9, 2},    {0, 0, 301, 259, 4}, {1, 0, 45, 1001, 3},
                           {0, 1, 1001, 45, 3}, {3, 5, 130, 170, 2}};
    for (const Geometry &g : gs) {
        for (int filter = 0; filter < 2; ++filter) {
            Tile t(g.x0, g.y0, g.x0 + g.w, g.y0 + g.h, g.numres);
            std::vector<int32_t> src(t.data.size());
            for (auto &x : src) {
                if (filter == 0) {
                    x = (int32_t)(rng() % 4001) - 2000;
                } else {
                    const float f = (float)((int)(rng() % 4001) - 2000) / 7.0f;
                    memcpy(&x, &f, sizeof f);
                }
            }
            std::vector<int32_t> first;
            for (const PoolPtr &p : pools) {
                ASSERT_TRUE(p);
                t.data = src;
                t.tilec.data = t.data.data();
                tvx_tcd_t tcd{};
                tcd.cpu_flags = tvx_cpu_flags();
                tcd.whole_tile_decoding = TVX_TRUE;
                tcd.thread_pool = p.get();
                const bool ok = filter == 0 ? tvx_dwt_decode(&tcd, &t.tilec, g.numres)
                                            : tvx_dwt_decode_real(&tcd, &t.tilec, g.numres);
                tvx_dwt_scratch_destroy(tcd.dwt_scratch);
                ASSERT_TRUE(ok);
                if (first.empty())
                    first = t.data;
                else
                    ASSERT_EQ(t.data, first)
                        << "filter " << filter << " threads " << tvx_thread_pool_get_thread_count(p.get()) << " w "
                        << g.w << " h " << g.h;
            }
        }
    }
}

// A decoder's scratch serves tile after tile: an equal or smaller tile works
// in it as it is, a larger one grows it, and every result is that of a call
// with scratch of its own.
TEST(DwtTile, DecoderScratchIsReusedFromTileToTile) {
    struct Step {
        Geometry g;
        bool grows;
    };
    // Levels of 16 rows and columns or more are cut into jobs for both filters.
    const Step steps[] = {{{0, 0, 90, 70, 4}, true},
                          {{0, 0, 90, 70, 4}, false},
                          {{1, 3, 40, 33, 3}, false},
                          {{0, 1, 200, 150, 5}, true},
                          {{0, 0, 90, 70, 4}, false}};
    std::mt19937 rng(5);
    for (int threads : {0, 4}) {
        PoolPtr pool(tvx_thread_pool_create(threads));
        ASSERT_TRUE(pool);
        for (int filter = 0; filter < 2; ++filter) {
            tvx_tcd_t tcd{};
            tcd.cpu_flags = tvx_cpu_flags();
            tcd.whole_tile_decoding = TVX_TRUE;
            tcd.thread_pool = pool.get();
            tvx_dwt_scratch_t before{};
            for (const Step &st : steps) {
                const Geometry &g = st.g;
                SCOPED_TRACE("threads " + std::to_string(threads) + " filter " + std::to_string(filter) + " " +
                             std::to_string(g.w) + "x" + std::to_string(g.h));
                Tile mine(g.x0, g.y0, g.x0 + g.w, g.y0 + g.h, g.numres);
                Tile own(g.x0, g.y0, g.x0 + g.w, g.y0 + g.h, g.numres);
                for (auto &x : mine.data) {
                    x = (int32_t)(rng() % 4001) - 2000;
                    if (filter == 1) {
                        const float f = (float)x / 3.0f;
                        memcpy(&x, &f, sizeof f);
                    }
                }
                std::copy(mine.data.begin(), mine.data.end(), own.data.begin());
                const bool ok = filter == 0 ? tvx_dwt_decode(&tcd, &mine.tilec, g.numres)
                                            : tvx_dwt_decode_real(&tcd, &mine.tilec, g.numres);
                ASSERT_TRUE(ok);
                ASSERT_TRUE(filter == 0 ? tvx_dwt_decode_tile(pool.get(), &own.tilec, g.numres)
                                        : tvx_dwt_decode_tile_97(pool.get(), &own.tilec, g.numres));
                EXPECT_EQ(mine.data, own.data);
                ASSERT_NE(tcd.dwt_scratch, nullptr);
                const tvx_dwt_scratch_t now = *tcd.dwt_scratch;
                if (st.grows) {
                    EXPECT_GT(now.lines_size, before.lines_size);
                } else {
                    EXPECT_EQ(now.lines, before.lines);
                    EXPECT_EQ(now.lines_size, before.lines_size);
                }
                before = now;
            }
            tvx_dwt_scratch_destroy(tcd.dwt_scratch);
        }
    }
}

// ---------------------------------------------------------------- windows

// A tile-component as tier-1 leaves it for window reconstruction: bands of
// the tile tree's geometry, one precinct each, cut into code-blocks of bw x bh
// whose decoded_data hold the band's coefficients. The coefficients come
// from a whole-tile buffer in quadrant layout, reduced to nres_decoded
// levels as whole-tile reconstruction would see them.
struct BandTile {
    tvx_tcd_tilecomp_t tilec{};
    std::vector<tvx_tcd_resolution_t> res;
    std::vector<std::vector<tvx_tcd_precinct_t>> precincts;  // [3 * r + b]
    std::vector<std::vector<tvx_tcd_cblk_dec_t>> cblks;      // [3 * r + b]
    std::vector<std::unique_ptr<int32_t[], AlignedDeleter>> blocks;
    std::vector<int32_t> whole;  // quadrant layout, stride of resolution nres_decoded - 1
    uint32_t stride = 0;

    BandTile(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t nres, uint32_t nres_decoded, uint32_t bw,
             uint32_t bh, std::mt19937 &rng, bool real) {
        tilec.x0 = x0;
        tilec.y0 = y0;
        tilec.x1 = x1;
        tilec.y1 = y1;
        tilec.numresolutions = nres;
        tilec.minimum_num_resolutions = nres_decoded;
        res.resize(nres);
        precincts.resize(3 * nres);
        cblks.resize(3 * nres);
        auto cdiv = [](int64_t a, uint32_t n) { return (int32_t)((a + (1LL << n) - 1) >> n); };
        for (uint32_t r = 0; r < nres; ++r) {
            const uint32_t level = nres - 1 - r;
            tvx_tcd_resolution_t &rr = res[r];
            rr = tvx_tcd_resolution_t{};
            rr.x0 = cdiv(x0, level);
            rr.y0 = cdiv(y0, level);
            rr.x1 = cdiv(x1, level);
            rr.y1 = cdiv(y1, level);
            rr.numbands = r == 0 ? 1 : 3;
            rr.pw = rr.ph = 1;
            for (uint32_t b = 0; b < rr.numbands; ++b) {
                tvx_tcd_band_t &band = rr.bands[b];
                band.bandno = r == 0 ? 0 : b + 1;
                if (r == 0) {
                    band.x0 = rr.x0;
                    band.y0 = rr.y0;
                    band.x1 = rr.x1;
                    band.y1 = rr.y1;
                } else {
                    const int64_t ox = (int64_t)(band.bandno & 1) << level, oy = (int64_t)(band.bandno >> 1) << level;
                    band.x0 = cdiv(x0 - ox, level + 1);
                    band.y0 = cdiv(y0 - oy, level + 1);
                    band.x1 = cdiv(x1 - ox, level + 1);
                    band.y1 = cdiv(y1 - oy, level + 1);
                }
            }
        }
        tilec.resolutions = res.data();
        const tvx_tcd_resolution_t &top = res[nres_decoded - 1];
        stride = (uint32_t)(top.x1 - top.x0);
        whole.assign(std::max<size_t>(1, (size_t)stride * (size_t)(top.y1 - top.y0)), 0);
        for (auto &v : whole) {
            v = (int32_t)(rng() % 8001) - 4000;
            if (real) {
                const float f = (float)v / 16.0f;
                memcpy(&v, &f, sizeof f);
            }
        }
        // Every band of the decoded levels, cut into code-blocks.
        for (uint32_t r = 0; r < nres_decoded; ++r) {
            tvx_tcd_resolution_t &rr = res[r];
            for (uint32_t b = 0; b < rr.numbands; ++b) {
                tvx_tcd_band_t &band = rr.bands[b];
                const uint32_t w = (uint32_t)(band.x1 - band.x0), h = (uint32_t)(band.y1 - band.y0);
                uint32_t qx = 0, qy = 0;  // the band's place in the buffer
                if (band.bandno & 1) qx = (uint32_t)(res[r - 1].x1 - res[r - 1].x0);
                if (band.bandno & 2) qy = (uint32_t)(res[r - 1].y1 - res[r - 1].y0);
                tvx_tcd_precinct_t prc{};
                prc.x0 = band.x0;
                prc.y0 = band.y0;
                prc.x1 = band.x1;
                prc.y1 = band.y1;
                prc.cw = w ? (w + bw - 1) / bw : 0;
                prc.ch = h ? (h + bh - 1) / bh : 0;
                std::vector<tvx_tcd_cblk_dec_t> &cb = cblks[3 * r + b];
                cb.assign((size_t)prc.cw * prc.ch, tvx_tcd_cblk_dec_t{});
                for (uint32_t j = 0; j < prc.ch; ++j)
                    for (uint32_t i = 0; i < prc.cw; ++i) {
                        tvx_tcd_cblk_dec_t &c = cb[(size_t)j * prc.cw + i];
                        c.x0 = band.x0 + (int32_t)(i * bw);
                        c.y0 = band.y0 + (int32_t)(j * bh);
                        c.x1 = std::min(band.x1, c.x0 + (int32_t)bw);
                        c.y1 = std::min(band.y1, c.y0 + (int32_t)bh);
                        const uint32_t cw = (uint32_t)(c.x1 - c.x0), ch = (uint32_t)(c.y1 - c.y0);
                        blocks.emplace_back((int32_t *)tvx_aligned_malloc((size_t)cw * ch * sizeof(int32_t)));
                        c.decoded_data = blocks.back().get();
                        for (uint32_t y = 0; y < ch; ++y)
                            for (uint32_t x = 0; x < cw; ++x)
                                c.decoded_data[(size_t)y * cw + x] =
                                    whole[(size_t)(qy + j * bh + y) * stride + qx + i * bw + x];
                    }
                precincts[3 * r + b].assign(1, prc);
                precincts[3 * r + b][0].cblks.dec = cb.data();
                precincts[3 * r + b][0].cblks_made = TVX_TRUE;
                band.precincts = precincts[3 * r + b].data();
            }
        }
    }
    // Points the decoded resolution's window at [wx0, wx1) x [wy0, wy1) of
    // its own coordinates and gives it a buffer filled with `fill`.
    std::vector<int32_t> window(uint32_t wx0, uint32_t wy0, uint32_t wx1, uint32_t wy1, int32_t fill) {
        tvx_tcd_resolution_t &top = res[tilec.minimum_num_resolutions - 1];
        top.win_x0 = wx0;
        top.win_y0 = wy0;
        top.win_x1 = wx1;
        top.win_y1 = wy1;
        return std::vector<int32_t>((size_t)(wx1 - wx0) * (wy1 - wy0) + 1, fill);
    }
};

TEST(DwtWindow, PlanLine) {
    struct Case {
        uint32_t n, sn;
        int32_t cas;
        uint32_t a, b, margin;
        bool ok;
        tvx_dwt_line_part_t want;
    };
    const Case cases[] = {
        // Positions 1 .. 6 of 10: low-pass at even positions 2, 4, 6, high at 1, 3, 5.
        {10, 5, 0, 3, 5, 2, true, {3, 5, 1, 7, 1, 4, 0, 3, 1}},
        // Odd origin: low-pass at odd positions.
        {10, 5, 1, 3, 5, 2, true, {3, 5, 1, 7, 0, 3, 1, 4, 0}},
        // Clipped at both ends of the line.
        {9, 5, 0, 0, 9, 4, true, {0, 9, 0, 9, 0, 5, 0, 4, 0}},
        {7, 3, 1, 6, 7, 4, true, {6, 7, 2, 7, 1, 3, 1, 4, 1}},
        // A single position at each parity.
        {1, 0, 1, 0, 1, 2, true, {0, 1, 0, 1, 0, 0, 0, 1, 1}},
        {1, 1, 0, 0, 1, 2, true, {0, 1, 0, 1, 0, 1, 0, 0, 0}},
        // Refused: empty, beyond the line.
        {10, 5, 0, 4, 4, 2, false, {}},
        {10, 5, 0, 4, 11, 2, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " cas " << c.cas << " [" << c.a << "," << c.b << ")");
        tvx_dwt_line_part_t p{};
        ASSERT_EQ(tvx_dwt_plan_line(c.n, c.sn, c.cas, c.a, c.b, c.margin, &p), c.ok ? TVX_TRUE : TVX_FALSE);
        if (!c.ok) continue;
        EXPECT_EQ(p.x0, c.want.x0);
        EXPECT_EQ(p.x1, c.want.x1);
        EXPECT_EQ(p.l0, c.want.l0);
        EXPECT_EQ(p.l1, c.want.l1);
        EXPECT_EQ(p.h0, c.want.h0);
        EXPECT_EQ(p.h1, c.want.h1);
        EXPECT_EQ(p.cas, c.want.cas);
        EXPECT_EQ(p.l1 - p.l0 + p.h1 - p.h0, p.x1 - p.x0);
    }
}

// Every window of many geometries, levels and code-block cuts gives the
// crop of whole-tile reconstruction, bit for bit, for both filters: on its
// own and through the decoder entry with and without worker threads.
TEST(DwtWindow, EqualsTheCropOfWholeTileReconstruction) {
    PoolPtr pool0(tvx_thread_pool_create(0));
    PoolPtr pool4(tvx_thread_pool_create(4));
    ASSERT_TRUE(pool0 && pool4);
    std::mt19937 rng(77);
    int checked = 0;
    const auto geoms = geometries();
    for (size_t gi = 0; gi < geoms.size(); gi += 3) {
        const Geometry &g = geoms[gi];
        for (int filter = 0; filter < 2; ++filter) {
            const bool real = filter == 1;
            const uint32_t nres_decoded = 1 + rng() % g.numres;
            BandTile t(g.x0, g.y0, g.x0 + g.w, g.y0 + g.h, g.numres, nres_decoded, 1 + rng() % 9, 1 + rng() % 9, rng,
                       real);
            // The reference: whole-tile reconstruction of the same buffer.
            std::vector<int32_t> ref = t.whole;
            tvx_tcd_tilecomp_t whole = t.tilec;
            whole.data = ref.data();
            ASSERT_TRUE(real ? tvx_dwt_decode_tile_97(pool0.get(), &whole, nres_decoded)
                             : tvx_dwt_decode_tile(pool0.get(), &whole, nres_decoded));
            const tvx_tcd_resolution_t &top = t.res[nres_decoded - 1];
            const uint32_t rw = (uint32_t)(top.x1 - top.x0), rh = (uint32_t)(top.y1 - top.y0);
            if (rw == 0 || rh == 0) continue;  // no window to take
            for (int k = 0; k < 6; ++k) {
                uint32_t wx0 = rng() % rw, wy0 = rng() % rh;
                uint32_t wx1 = wx0 + 1 + rng() % (rw - wx0), wy1 = wy0 + 1 + rng() % (rh - wy0);
                if (k == 0) wx1 = wx0 + 1, wy1 = wy0 + 1;          // one sample
                if (k == 1) wx0 = 0, wy0 = 0;                      // the top-left edges
                if (k == 2) wx1 = rw, wy1 = rh;                    // the bottom-right edges
                if (k == 3) wx0 = 0, wy0 = 0, wx1 = rw, wy1 = rh;  // everything
                SCOPED_TRACE(::testing::Message()
                             << "filter " << filter << " x0 " << g.x0 << " y0 " << g.y0 << " w " << g.w << " h " << g.h
                             << " levels " << nres_decoded << "/" << g.numres << " window " << wx0 << "," << wy0 << ","
                             << wx1 << "," << wy1);
                for (int way = 0; way < 3; ++way) {
                    std::vector<int32_t> out = t.window((uint32_t)top.x0 + wx0, (uint32_t)top.y0 + wy0,
                                                        (uint32_t)top.x0 + wx1, (uint32_t)top.y0 + wy1, 0x7eadbeef);
                    t.tilec.data_win = out.data();
                    bool ok;
                    if (way == 0) {
                        ok = real ? tvx_dwt_decode_partial_97(&t.tilec, nres_decoded)
                                  : tvx_dwt_decode_partial_tile(&t.tilec, nres_decoded);
                    } else {
                        tvx_tcd_t tcd{};
                        tcd.cpu_flags = tvx_cpu_flags();
                        tcd.whole_tile_decoding = TVX_FALSE;
                        tcd.thread_pool = way == 1 ? pool0.get() : pool4.get();
                        ok = real ? tvx_dwt_decode_real(&tcd, &t.tilec, nres_decoded)
                                  : tvx_dwt_decode(&tcd, &t.tilec, nres_decoded);
                        tvx_dwt_scratch_destroy(tcd.dwt_scratch);
                    }
                    t.tilec.data_win = nullptr;
                    ASSERT_TRUE(ok) << "way " << way;
                    const uint32_t ww = wx1 - wx0;
                    for (uint32_t y = wy0; y < wy1; ++y)
                        for (uint32_t x = wx0; x < wx1; ++x)
                            ASSERT_EQ(out[(size_t)(y - wy0) * ww + (x - wx0)], ref[(size_t)y * t.stride + x])
                                << "way " << way << " at " << x << "," << y;
                    ASSERT_EQ(out.back(), 0x7eadbeef) << "written beyond the window";
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 1000);
}

TEST(DwtWindow, EmptyAndOutOfRangeWindows) {
    std::mt19937 rng(5);
    for (int filter = 0; filter < 2; ++filter) {
        const bool real = filter == 1;
        auto run = [&](BandTile &t, uint32_t numres) {
            return real ? tvx_dwt_decode_partial_97(&t.tilec, numres) : tvx_dwt_decode_partial_tile(&t.tilec, numres);
        };
        BandTile t(3, 2, 40, 31, 4, 4, 8, 8, rng, real);
        // An empty window, without a buffer: nothing to do.
        t.window(10, 10, 10, 20, 0);
        EXPECT_TRUE(run(t, 4));
        // A window beyond the resolution is refused, its buffer untouched.
        std::vector<int32_t> out = t.window(30, 10, 41, 12, 9);
        t.tilec.data_win = out.data();
        EXPECT_FALSE(run(t, 4));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int32_t v) { return v == 9; }));
        // One level: the window is copied from the code-blocks.
        BandTile one(3, 2, 40, 31, 1, 1, 5, 7, rng, real);
        out = one.window(4, 5, 20, 9, 0);
        one.tilec.data_win = out.data();
        ASSERT_TRUE(run(one, 1));
        for (uint32_t y = 5; y < 9; ++y)
            for (uint32_t x = 4; x < 20; ++x)
                ASSERT_EQ(out[(size_t)(y - 5) * 16 + (x - 4)], one.whole[(size_t)(y - 2) * one.stride + (x - 3)]);
        // An empty highest resolution: nothing to do.
        BandTile flat(5, 2, 5, 31, 3, 3, 8, 8, rng, real);
        out = flat.window(2, 1, 3, 2, 4);
        flat.tilec.data_win = out.data();
        EXPECT_TRUE(run(flat, 3));
        EXPECT_EQ(out[0], 4);
    }
}

TEST(DwtTile, MaxResolutionSkipsResolutionZero) {
    Tile t(0, 0, 40, 10, 3);  // resolutions 10x3, 20x5, 40x10
    EXPECT_EQ(tvx_dwt_max_resolution(t.res.data(), 1), 0u);
    EXPECT_EQ(tvx_dwt_max_resolution(t.res.data(), 2), 20u);
    EXPECT_EQ(tvx_dwt_max_resolution(t.res.data(), 3), 40u);
    Tile tall(0, 0, 3, 90, 3);
    EXPECT_EQ(tvx_dwt_max_resolution(tall.res.data(), 2), 45u);
}

}  // namespace
