// Inverse component transforms: vector kernels against the plain ones, RCT
// round trip against the forward transform of ISO/IEC 15444-1 Annex G, ICT
// against a double-precision evaluation.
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

struct KernelSet {
    std::string name;
    const tvx_mct_kernels_t *k;
};

// Every vector table this processor can run, each to be checked against plain.
std::vector<KernelSet> vector_kernels() {
    std::vector<KernelSet> out;
    // Straight from the processor: TVX_SIMD must not hide kernels from this test.
    unsigned have = 0;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) have |= TVX_CPU_SSE2;
    if (__builtin_cpu_supports("avx2")) have |= TVX_CPU_AVX2;
#endif
    if (have & TVX_CPU_SSE2) out.push_back({"sse2", tvx_mct_kernels_for(TVX_CPU_SSE2)});
    if (have & TVX_CPU_AVX2) out.push_back({"avx2", tvx_mct_kernels_for(TVX_CPU_SSE2 | TVX_CPU_AVX2)});
    return out;
}

const tvx_mct_kernels_t *plain() { return tvx_mct_kernels_for(0); }

// Three planes inside one 32-byte aligned allocation each, starting `offset`
// words in, with guard words around them that must stay untouched.
template <typename T>
struct Planes {
    static constexpr size_t kGuard = 16;
    std::vector<uint32_t> store[3];
    size_t offset, n;
    Planes(size_t n_, size_t offset_) : offset(offset_), n(n_) {
        for (auto &s : store) s.assign(n + 2 * kGuard + offset + 8, 0xDEADBEEFu);
    }
    // Word index 0 of plane c, at `offset` past a 32-byte boundary.
    uint32_t *base(int c) {
        uintptr_t p = (uintptr_t)(store[c].data() + kGuard);
        uintptr_t aligned = (p + 31) & ~(uintptr_t)31;
        return (uint32_t *)aligned + offset;
    }
    T *plane(int c) { return reinterpret_cast<T *>(base(c)); }
    void fill(std::mt19937 &rng, uint32_t (*gen)(std::mt19937 &)) {
        for (int c = 0; c < 3; ++c)
            for (size_t i = 0; i < n; ++i) base(c)[i] = gen(rng);
    }
    std::vector<uint32_t> words(int c) { return std::vector<uint32_t>(base(c), base(c) + n); }
    bool guards_intact() {
        for (int c = 0; c < 3; ++c) {
            const uint32_t *b = base(c);
            for (size_t g = 1; g <= kGuard && (uintptr_t)(b - g) >= (uintptr_t)store[c].data(); ++g)
                if (b[-(ptrdiff_t)g] != 0xDEADBEEFu) return false;
            for (size_t g = 0; g < 8; ++g)
                if (b[n + g] != 0xDEADBEEFu) return false;
        }
        return true;
    }
};

uint32_t any_word(std::mt19937 &rng) { return (uint32_t)rng(); }

// Finite floats over a wide range of magnitudes, subnormals and zeros included;
// sums may still overflow to infinity, which every path rounds alike.
uint32_t finite_float(std::mt19937 &rng) {
    uint32_t w = (uint32_t)rng();
    if ((w & 0x7F800000u) == 0x7F800000u) w &= 0xBFFFFFFFu;
    switch (rng() % 16) {
        case 0: return w & 0x807FFFFFu;  // subnormal or zero
        case 1: return 0;
        default: return w;
    }
}

// Sample-like values: what a 9/7 reconstruction of 16-bit data produces.
uint32_t sample_float(std::mt19937 &rng) {
    std::uniform_real_distribution<float> d(-70000.0f, 70000.0f);
    return std::bit_cast<uint32_t>(d(rng));
}

TEST(MctKernels, VectorMatchesPlainBitForBit) {
    const auto sets = vector_kernels();
    if (sets.empty()) GTEST_SKIP() << "no vector kernels on this processor";
    std::mt19937 rng(1234);
    for (const auto &set : sets) {
        for (size_t n = 0; n <= 100; ++n) {
            for (size_t offset = 0; offset < 8; offset += (n % 3) + 1) {
                SCOPED_TRACE(set.name + " n=" + std::to_string(n) + " offset=" + std::to_string(offset));
                {
                    Planes<int32_t> a(n, offset), b(n, offset);
                    a.fill(rng, any_word);
                    for (int c = 0; c < 3; ++c) std::memcpy(b.base(c), a.base(c), n * 4);
                    plain()->decode(a.plane(0), a.plane(1), a.plane(2), n);
                    set.k->decode(b.plane(0), b.plane(1), b.plane(2), n);
                    for (int c = 0; c < 3; ++c) ASSERT_EQ(a.words(c), b.words(c)) << "rct plane " << c;
                    ASSERT_TRUE(b.guards_intact());
                }
                for (auto gen : {finite_float, sample_float}) {
                    Planes<float> a(n, offset), b(n, offset);
                    a.fill(rng, gen);
                    for (int c = 0; c < 3; ++c) std::memcpy(b.base(c), a.base(c), n * 4);
                    plain()->decode_real(a.plane(0), a.plane(1), a.plane(2), n);
                    set.k->decode_real(b.plane(0), b.plane(1), b.plane(2), n);
                    for (int c = 0; c < 3; ++c) ASSERT_EQ(a.words(c), b.words(c)) << "ict plane " << c;
                    ASSERT_TRUE(b.guards_intact());
                }
            }
        }
    }
}

TEST(MctKernels, NoVectorCodeWithoutFlags) {
    const tvx_mct_kernels_t *p = plain();
    for (const auto &set : vector_kernels()) {
        EXPECT_NE(set.k->decode, p->decode) << set.name;
        EXPECT_NE(set.k->decode_real, p->decode_real) << set.name;
    }
    const char *env = std::getenv("TVX_SIMD");
    if (env != nullptr && std::strcmp(env, "none") == 0) {
        EXPECT_EQ(tvx_mct_kernels_for(tvx_cpu_flags()), p);
    }
}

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
        {-3, -5, -6, -6, 0, -5},  // (-11) >> 2 = -3
        {INT32_MAX, 0, 4, (int32_t)0x80000002u, INT32_MAX - 1, INT32_MAX - 1},  // wraps
    };
    const size_t n = sizeof cases / sizeof cases[0];
    for (const tvx_mct_kernels_t *k : {plain(), tvx_mct_kernels_for(tvx_cpu_flags())}) {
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
    for (const tvx_mct_kernels_t *k : {plain(), tvx_mct_kernels_for(tvx_cpu_flags())}) {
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
    for (const tvx_mct_kernels_t *k : {plain(), tvx_mct_kernels_for(tvx_cpu_flags())}) {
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
