// Inverse component transforms: RCT round trip against the forward transform
// of ISO/IEC 15444-1 Annex G, ICT against a double-precision evaluation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mct.h"
#include "tvx_cpu.h"

namespace {

// The plain kernels and those this process runs (TVX_SIMD honoured);
// test_kernels holds every level to the plain one.
tvx_mct_dsp_t table(unsigned cpu_flags) {
    tvx_mct_dsp_t dsp;
    tvx_mct_dsp_init(&dsp, cpu_flags);
    return dsp;
}
const tvx_mct_dsp_t k_plain = table(0), k_this_cpu = table(tvx_cpu_flags());

// Forward RCT of ISO/IEC 15444-1 G.2, as an encoder computes it.
void forward_rct(int32_t r, int32_t g, int32_t b, int32_t *y, int32_t *u, int32_t *v) {
    *y = (int32_t)std::floor((double(r) + 2.0 * double(g) + double(b)) / 4.0);
    *u = b - g;
    *v = r - g;
}

TEST(Rct, InverseUndoesForward) {
    std::mt19937 rng(99);
    // Up to 28-bit samples: the forward sums stay within 32 bits.
    for (int32_t range : {1, 255, 4095, 65535, (1 << 27) - 1}) {
        std::uniform_int_distribution<int32_t> d(-range - 1, range);
        const size_t n = 1000 + (size_t)range % 7;
        std::vector<int32_t> r(n), g(n), b(n), c0(n), c1(n), c2(n);
        for (size_t i = 0; i < n; ++i) {
            r[i] = d(rng), g[i] = d(rng), b[i] = d(rng);
            forward_rct(r[i], g[i], b[i], &c0[i], &c1[i], &c2[i]);
        }
        tvx_mct_decode(c0.data(), c1.data(), c2.data(), n);
        EXPECT_EQ(c0, r) << "range " << range;
        EXPECT_EQ(c1, g) << "range " << range;
        EXPECT_EQ(c2, b) << "range " << range;
    }
}

TEST(Rct, KnownSamples) {
    // Columns: y, u, v in; r, g, b out. Five samples: vector group plus tail.
    const int32_t cases[][6] = {
        {0, -1, 0, 1, 1, 0},
        {100, 0, 0, 100, 100, 100},
        {10, 4, 8, 15, 7, 11},
        {-3, -5, -6, -6, 0, -5},                                                // (-11) >> 2 = -3
        {INT32_MAX, 0, 4, (int32_t)0x80000002u, INT32_MAX - 1, INT32_MAX - 1},  // wraps
    };
    const size_t n = sizeof cases / sizeof cases[0];
    for (const tvx_mct_dsp_t *k : {&k_plain, &k_this_cpu}) {
        alignas(16) int32_t c0[n], c1[n], c2[n];
        for (size_t i = 0; i < n; ++i) c0[i] = cases[i][0], c1[i] = cases[i][1], c2[i] = cases[i][2];
        k->decode(c0, c1, c2, n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(c0[i], cases[i][3]) << "sample " << i;
            EXPECT_EQ(c1[i], cases[i][4]) << "sample " << i;
            EXPECT_EQ(c2[i], cases[i][5]) << "sample " << i;
        }
    }
}

TEST(Ict, MatchesDoublePrecision) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-70000.0f, 70000.0f);
    const size_t n = 4099;
    std::vector<float> c0(n), c1(n), c2(n);
    for (size_t i = 0; i < n; ++i) {
        // Some samples small, so that relative error near zero is exercised too.
        const float scale = (i % 5 == 0) ? 1e-3f : 1.0f;
        c0[i] = d(rng) * scale, c1[i] = d(rng) * scale, c2[i] = d(rng) * scale;
    }
    const std::vector<float> y = c0, u = c1, v = c2;
    tvx_mct_decode_real(c0.data(), c1.data(), c2.data(), n);
    // Three rounded single-precision steps plus the rounded constants: a few
    // units of 2^-24 of the largest term.
    const double eps = std::ldexp(1.0, -24);
    for (size_t i = 0; i < n; ++i) {
        const double Y = y[i], U = u[i], V = v[i];
        const double r = Y + 1.402 * V;
        const double g = Y - 0.34413 * U - 0.71414 * V;
        const double b = Y + 1.772 * U;
        const double mag = std::fabs(Y) + 1.772 * std::fabs(U) + 1.402 * std::fabs(V);
        const double tol = 4 * eps * mag;
        ASSERT_NEAR(c0[i], r, tol) << i;
        ASSERT_NEAR(c1[i], g, tol) << i;
        ASSERT_NEAR(c2[i], b, tol) << i;
    }
}

TEST(Ict, KnownSamples) {
    for (const tvx_mct_dsp_t *k : {&k_plain, &k_this_cpu}) {
        alignas(16) float c0[9], c1[9], c2[9];
        for (int i = 0; i < 9; ++i) c0[i] = 100.0f, c1[i] = 0.0f, c2[i] = 0.0f;
        c0[8] = 0.0f, c1[8] = 1.0f, c2[8] = 1.0f;
        k->decode_real(c0, c1, c2, 9);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(c0[i], 100.0f);
            EXPECT_EQ(c1[i], 100.0f);
            EXPECT_EQ(c2[i], 100.0f);
        }
        // With u = v = 1 the outputs are the rounded constants themselves.
        EXPECT_EQ(std::bit_cast<uint32_t>(c0[8]), 0x3FB374BCu);
        EXPECT_EQ(c1[8], (0.0f - std::bit_cast<float>(0x3EB031CFu)) - std::bit_cast<float>(0x3F36D1E1u));
        EXPECT_EQ(std::bit_cast<uint32_t>(c2[8]), 0x3FE2D0E5u);
    }
}

TEST(Mct, ZeroSamplesTouchNothing) {
    for (const tvx_mct_dsp_t *k : {&k_plain, &k_this_cpu}) {
        alignas(16) int32_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, c[4] = {9, 10, 11, 12};
        k->decode(a, b, c, 0);
        k->decode_real(reinterpret_cast<float *>(a), reinterpret_cast<float *>(b), reinterpret_cast<float *>(c), 0);
        using V = std::vector<int32_t>;
        EXPECT_EQ(V(a, a + 4), (V{1, 2, 3, 4}));
        EXPECT_EQ(V(b, b + 4), (V{5, 6, 7, 8}));
        EXPECT_EQ(V(c, c + 4), (V{9, 10, 11, 12}));
    }
}

}  // namespace
