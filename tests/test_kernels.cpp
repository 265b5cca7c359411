// Every module's kernel table at every CPU level this process runs (capped by
// TVX_SIMD), against the plain table, bit for bit: random data of random
// sizes, odd and tiny ones included, at random offsets from an aligned
// start. Other tests check what the plain kernels compute.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dwt.h"
#include "ht_dec.h"
#include "mct.h"
#include "t1.h"
#include "tcd.h"
#include "tvx_cpu.h"
#include "tvx_malloc.h"

namespace {

// ---------------------------------------------------------------- levels and data

// The levels above plain that this process runs.
std::vector<int> vector_levels() {
    std::vector<int> v;
    for (int level = TVX_CPU_LEVEL_PLAIN + 1; level <= tvx_cpu_level(tvx_cpu_flags()); ++level) v.push_back(level);
    return v;
}

template <typename Dsp>
Dsp table(void (*init)(Dsp *, unsigned), int level) {
    Dsp dsp;
    init(&dsp, tvx_cpu_level_flags(level));
    return dsp;
}

struct AlignedDeleter {
    void operator()(void *p) const { tvx_aligned_free(p); }
};

// n words starting `offset` words past a 32-byte boundary, inside guard
// words that no kernel may touch.
template <typename T>
struct Buffer {
    static constexpr size_t kGuard = 16;
    std::unique_ptr<uint32_t[], AlignedDeleter> store;
    size_t offset, n;
    Buffer(size_t n_, size_t offset_) : offset(offset_), n(n_) {
        const size_t words = 2 * kGuard + offset + n;
        store.reset(static_cast<uint32_t *>(tvx_aligned_32_malloc(words * sizeof(uint32_t))));
        std::fill(store.get(), store.get() + words, 0xDEADBEEFu);
    }
    uint32_t *words() { return store.get() + kGuard + offset; }
    T *data() { return reinterpret_cast<T *>(words()); }
    Buffer copy() const {
        Buffer b(n, offset);
        std::memcpy(b.store.get(), store.get(), (2 * kGuard + offset + n) * sizeof(uint32_t));
        return b;
    }
    bool same(const Buffer &o) const {
        return std::memcmp(store.get(), o.store.get(), (2 * kGuard + offset + n) * sizeof(uint32_t)) == 0;
    }
};

// Words a kernel meets: any bits, small values, values near the ends of the
// range, and sample-like floats.
uint32_t any_word(std::mt19937 &rng) {
    switch (rng() % 5) {
        case 0: return static_cast<uint32_t>(rng() % 2001) - 1000u;
        case 1: return rng() & 1 ? 0x7FFFFFFFu - rng() % 4 : 0x80000000u + rng() % 4;
        case 2: return std::bit_cast<uint32_t>(static_cast<float>(static_cast<int>(rng() % 140001) - 70000) / 4.0f);
        default: return static_cast<uint32_t>(rng());
    }
}

// The same without NaNs, for kernels whose plain form converts floats.
uint32_t non_nan_word(std::mt19937 &rng) {
    uint32_t w;
    do w = any_word(rng);
    while (std::isnan(std::bit_cast<float>(w)));
    return w;
}

// Sizes: mostly tiny and odd, some long.
size_t random_size(std::mt19937 &rng, size_t lo, size_t hi) {
    return rng() % 4 ? lo + rng() % std::min<size_t>(hi - lo + 1, 40) : lo + rng() % (hi - lo + 1);
}

std::string where(int level, const char *what, int round) {
    return std::string(tvx_cpu_level_name(level)) + " " + what + ", round " + std::to_string(round);
}

// ---------------------------------------------------------------- report

TEST(Kernels, LevelsThisMachineRuns) {
    const int top = tvx_cpu_level(tvx_cpu_flags());
    std::string run, not_run;
    for (int level = 0; level < TVX_CPU_NUM_LEVELS; ++level)
        (level <= top ? run : not_run) += std::string(" ") + tvx_cpu_level_name(level);
    const char *env = std::getenv("TVX_SIMD");
    std::printf("kernel levels run here:%s; not run:%s (TVX_SIMD=%s)\n", run.c_str(),
                not_run.empty() ? " none" : not_run.c_str(), env ? env : "unset");
    ::testing::Test::RecordProperty("levels_run", run);
    // Each level above plain brings vector code of every module that has some.
    for (int level : vector_levels()) {
        SCOPED_TRACE(tvx_cpu_level_name(level));
        EXPECT_NE(table(tvx_dwt_dsp_init, level).v8_decode, table(tvx_dwt_dsp_init, 0).v8_decode);
        EXPECT_NE(table(tvx_mct_dsp_init, level).decode, table(tvx_mct_dsp_init, 0).decode);
        EXPECT_NE(table(tvx_t1_dsp_init, level).dequant_int, table(tvx_t1_dsp_init, 0).dequant_int);
        EXPECT_NE(table(tvx_tcd_dsp_init, level).shift_int, table(tvx_tcd_dsp_init, 0).shift_int);
        if (level >= TVX_CPU_LEVEL_AVX2) {
            EXPECT_NE(table(tvx_ht_dsp_init, level).decode_cblk, table(tvx_ht_dsp_init, 0).decode_cblk);
        }
    }
    // TVX_SIMD=none leaves the plain kernels alone.
    if (env && std::strcmp(env, "none") == 0) {
        EXPECT_EQ(top, TVX_CPU_LEVEL_PLAIN);
    }
}

// ---------------------------------------------------------------- wavelets

// Low-pass count of a line [cas, cas + n).
int32_t low_count(int32_t cas, int32_t n) { return (cas + n + 1) / 2 - (cas + 1) / 2; }

TEST(Kernels, Dwt53) {
    const tvx_dwt_dsp_t plain = table(tvx_dwt_dsp_init, 0);
    for (int level : vector_levels()) {
        const tvx_dwt_dsp_t vec = table(tvx_dwt_dsp_init, level);
        std::mt19937 rng(53);
        for (int round = 0; round < 600; ++round) {
            const int32_t n = (int32_t)random_size(rng, 2, 1100), cas = (int32_t)(rng() & 1);
            tvx_dwt_t d{nullptr, n - low_count(cas, n), low_count(cas, n), cas};
            std::unique_ptr<int32_t[], AlignedDeleter> mem((int32_t *)tvx_aligned_32_malloc((size_t)n * 16 * 4));
            d.mem = mem.get();
            const size_t stride = 16 + rng() % 11;
            Buffer<int32_t> src((size_t)n * stride, rng() % 8);
            // Coefficient-like values, or any: every path wraps around alike.
            const bool small = rng() & 1;
            for (size_t i = 0; i < src.n; ++i)
                src.words()[i] = small ? (uint32_t)((int32_t)(rng() % (2u << 20)) - (1 << 20)) : (uint32_t)rng();
            const auto run = [&](void (*p)(const tvx_dwt_t *, TVX_INT32 *, TVX_SIZE_T),
                                 void (*v)(const tvx_dwt_t *, TVX_INT32 *, TVX_SIZE_T), const char *what) {
                Buffer<int32_t> a = src.copy(), b = src.copy();
                p(&d, a.data(), stride);
                v(&d, b.data(), stride);
                ASSERT_TRUE(a.same(b)) << where(level, what, round) << ", n " << n << " cas " << cas;
            };
            run(plain.idwt53_v8, vec.idwt53_v8, "8 columns");
            run(plain.idwt53_v16, vec.idwt53_v16, "16 columns");
            Buffer<int32_t> a = src.copy(), b = src.copy();
            plain.idwt53_h(&d, a.data());
            vec.idwt53_h(&d, b.data());
            ASSERT_TRUE(a.same(b)) << where(level, "row", round) << ", n " << n << " cas " << cas;
        }
    }
}

// Eight lines of n samples, lifted or loaded and stored.
struct Lines97 {
    tvx_v8dwt_t d;
    std::vector<tvx_v8_t> w;
    Lines97(std::mt19937 &rng, int32_t n, bool narrowed) : w((size_t)n + 1) {
        const int32_t cas = (int32_t)(rng() & 1);
        tvx_v8dwt_line(&d, (uint32_t)n, low_count(cas, n), cas);
        if (narrowed) {  // as window reconstruction sets them
            d.win_l_x0 = d.sn ? rng() % (uint32_t)d.sn : 0;
            d.win_l_x1 = d.win_l_x0 + (d.sn ? rng() % ((uint32_t)d.sn - d.win_l_x0 + 1) : 0);
            d.win_h_x0 = d.dn ? rng() % (uint32_t)d.dn : 0;
            d.win_h_x1 = d.win_h_x0 + (d.dn ? rng() % ((uint32_t)d.dn - d.win_h_x0 + 1) : 0);
        }
        const float lim = rng() % 4 ? 2000.0f : 3e7f;
        std::uniform_real_distribution<float> dist(-lim, lim);
        for (auto &e : w)
            for (float &f : e.f) f = dist(rng);
        d.wavelet = w.data();
    }
};

bool same_bits(const std::vector<tvx_v8_t> &a, const std::vector<tvx_v8_t> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(tvx_v8_t)) == 0;
}

TEST(Kernels, Dwt97) {
    const tvx_dwt_dsp_t plain = table(tvx_dwt_dsp_init, 0);
    for (int level : vector_levels()) {
        const tvx_dwt_dsp_t vec = table(tvx_dwt_dsp_init, level);
        std::mt19937 rng(97);
        for (int round = 0; round < 600; ++round) {
            const int32_t n = (int32_t)random_size(rng, 1, 300);
            // Lifting.
            Lines97 a(rng, n, rng() % 3 == 0), b = a;
            b.d.wavelet = b.w.data();
            plain.v8_decode(&a.d);
            vec.v8_decode(&b.d);
            ASSERT_TRUE(same_bits(a.w, b.w)) << where(level, "lifting", round) << ", n " << n;
            // Loading and storing 1 to 8 rows or columns of a buffer.
            const uint32_t lines = 1 + rng() % 8;
            const size_t width = std::max<size_t>((size_t)n, lines) + rng() % 5;
            Buffer<float> buf(std::max<size_t>(8, (size_t)n) * width, rng() % 8);
            for (size_t i = 0; i < buf.n; ++i)
                buf.words()[i] = std::bit_cast<uint32_t>((float)(int)(rng() % 20001) / 7.0f);
            for (int dir = 0; dir < 2; ++dir) {
                Lines97 pa(rng, n, false), va = pa;
                va.d.wavelet = va.w.data();
                Buffer<float> pb = buf.copy(), vb = buf.copy();
                if (dir == 0) {
                    plain.v8_interleave_h(&pa.d, buf.data(), width, lines);
                    vec.v8_interleave_h(&va.d, buf.data(), width, lines);
                    plain.v8_store_h(pa.w.data(), pb.data(), width, (uint32_t)n, lines);
                    vec.v8_store_h(va.w.data(), vb.data(), width, (uint32_t)n, lines);
                } else {
                    plain.v8_interleave_v(&pa.d, buf.data(), width, lines);
                    vec.v8_interleave_v(&va.d, buf.data(), width, lines);
                    plain.v8_store_v(pa.w.data(), pb.data(), width, (uint32_t)n, lines);
                    vec.v8_store_v(va.w.data(), vb.data(), width, (uint32_t)n, lines);
                }
                ASSERT_TRUE(same_bits(pa.w, va.w)) << where(level, dir ? "column load" : "row load", round);
                ASSERT_TRUE(pb.same(vb)) << where(level, dir ? "column store" : "row store", round) << ", n " << n
                                         << " lines " << lines;
            }
        }
    }
}

// ---------------------------------------------------------------- colour transforms

TEST(Kernels, Mct) {
    const tvx_mct_dsp_t plain = table(tvx_mct_dsp_init, 0);
    for (int level : vector_levels()) {
        const tvx_mct_dsp_t vec = table(tvx_mct_dsp_init, level);
        std::mt19937 rng(1234);
        for (int round = 0; round < 600; ++round) {
            const size_t n = random_size(rng, 0, 300);
            std::vector<Buffer<int32_t>> a, b;
            for (int c = 0; c < 3; ++c) {
                a.emplace_back(n, rng() % 8);
                for (size_t i = 0; i < n; ++i) a[c].words()[i] = any_word(rng);
                b.push_back(a[c].copy());
            }
            if (round & 1) {
                plain.decode(a[0].data(), a[1].data(), a[2].data(), n);
                vec.decode(b[0].data(), b[1].data(), b[2].data(), n);
            } else {
                plain.decode_real((float *)a[0].data(), (float *)a[1].data(), (float *)a[2].data(), n);
                vec.decode_real((float *)b[0].data(), (float *)b[1].data(), (float *)b[2].data(), n);
            }
            for (int c = 0; c < 3; ++c)
                ASSERT_TRUE(a[c].same(b[c])) << where(level, round & 1 ? "rct" : "ict", round) << ", plane " << c
                                             << " n " << n;
        }
    }
}

// ---------------------------------------------------------------- DC level shift

TEST(Kernels, DcShift) {
    const tvx_tcd_dsp_t plain = table(tvx_tcd_dsp_init, 0);
    for (int level : vector_levels()) {
        const tvx_tcd_dsp_t vec = table(tvx_tcd_dsp_init, level);
        std::mt19937 rng(20261220);
        for (int round = 0; round < 600; ++round) {
            // Any precision and sign; shifts of the usual size, or any.
            const uint32_t prec = 1 + rng() % 32;
            const bool sgnd = rng() & 1;
            const int32_t shift = rng() % 3 ? (sgnd ? 0 : (int32_t)(1u << (prec - 1) >> (rng() % 2)))
                                            : (int32_t)any_word(rng);
            tvx_tcd_dc_shift_t p;
            tvx_tcd_dc_shift_setup(&p, prec, sgnd, shift);
            const size_t n = random_size(rng, 0, 300);
            const bool is_float = round & 1;
            Buffer<int32_t> a(n, rng() % 8);
            for (size_t i = 0; i < n; ++i) a.words()[i] = is_float ? non_nan_word(rng) : any_word(rng);
            Buffer<int32_t> b = a.copy();
            (is_float ? plain.shift_float : plain.shift_int)(a.data(), n, &p);
            (is_float ? vec.shift_float : vec.shift_int)(b.data(), n, &p);
            ASSERT_TRUE(a.same(b)) << where(level, is_float ? "float shift" : "int shift", round) << ", prec "
                                   << prec << " n " << n;
        }
    }
}

// ---------------------------------------------------------------- code-blocks

// The errors and warnings of one decoder, in order.
struct Log {
    std::string errors, warnings;
    tvx_event_mgr_t mgr{};
    Log() {
        mgr.m_error_data = &errors;
        mgr.m_warning_data = &warnings;
        mgr.error_handler = mgr.warning_handler = [](const char *m, void *d) { *static_cast<std::string *>(d) += m; };
    }
};

struct T1Deleter {
    void operator()(tvx_t1_t *t1) const { tvx_t1_destroy(t1); }
};
using T1Ptr = std::unique_ptr<tvx_t1_t, T1Deleter>;

// Random bytes in up to three segments of random passes: the passes run on
// whatever the MQ decoder makes of them.
struct RandomCblk {
    std::vector<uint8_t> bytes;
    tvx_tcd_seg_t segs[3]{};
    tvx_tcd_seg_data_chunk_t chunk{};
    tvx_tcd_cblk_dec_t cblk{};
    RandomCblk(std::mt19937 &rng, uint32_t w, uint32_t h, uint32_t numbps) {
        cblk.x1 = (TVX_INT32)w;
        cblk.y1 = (TVX_INT32)h;
        cblk.numbps = numbps;
        cblk.real_num_segs = cblk.numsegs = 1 + rng() % 3;
        for (uint32_t s = 0; s < cblk.numsegs; ++s) {
            segs[s].len = rng() % 200;
            segs[s].real_num_passes = 1 + rng() % 10;
            bytes.resize(bytes.size() + segs[s].len);
        }
        for (auto &x : bytes) x = (uint8_t)rng();
        bytes.resize(bytes.size() + 2);  // the tile buffer's spare bytes
        chunk.data = bytes.data();
        chunk.len = (TVX_UINT32)(bytes.size() - 2);
        cblk.segs = segs;
        cblk.chunks = &chunk;
        cblk.numchunks = 1;
    }
};

TEST(Kernels, T1) {
    static const uint32_t styles[] = {0, J2K_CCP_CBLKSTY_VSC, J2K_CCP_CBLKSTY_RESET | J2K_CCP_CBLKSTY_TERMALL,
                                      J2K_CCP_CBLKSTY_LAZY, J2K_CCP_CBLKSTY_SEGSYM | J2K_CCP_CBLKSTY_VSC};
    for (int level : vector_levels()) {
        T1Ptr a(tvx_t1_create(TVX_FALSE)), b(tvx_t1_create(TVX_FALSE));
        ASSERT_TRUE(a && b);
        tvx_t1_dsp_init(&a->dsp, 0);
        tvx_t1_dsp_init(&b->dsp, tvx_cpu_level_flags(level));
        std::mt19937 rng(31337);
        // The passes, on 64 x 64 blocks (their own compiled form) and others.
        for (int round = 0; round < 1500; ++round) {
            const bool b64 = rng() % 3 == 0;
            const uint32_t w = b64 ? 64 : 1 + rng() % 64, h = b64 ? 64 : 1 + rng() % (4096 / w < 64 ? 4096 / w : 64);
            RandomCblk blk(rng, w, h, 1 + rng() % 20);
            const uint32_t style = styles[rng() % (sizeof styles / sizeof styles[0])];
            const uint32_t orient = rng() % 4;
            Log ma, mb;
            const bool ra = tvx_t1_decode_cblk(a.get(), &blk.cblk, orient, 0, style, &ma.mgr, nullptr, TVX_TRUE);
            const bool rb = tvx_t1_decode_cblk(b.get(), &blk.cblk, orient, 0, style, &mb.mgr, nullptr, TVX_TRUE);
            ASSERT_EQ(ra, rb) << where(level, "passes", round);
            ASSERT_EQ(ma.errors + ma.warnings, mb.errors + mb.warnings) << where(level, "passes", round);
            if (!ra) continue;
            ASSERT_EQ(0, std::memcmp(a->data, b->data, (size_t)w * h * 4)) << where(level, "passes", round);
        }
        // Dequantising copies, between strides and in place.
        for (int round = 0; round < 600; ++round) {
            const uint32_t w = (uint32_t)random_size(rng, 1, 70), h = (uint32_t)random_size(rng, 1, 9);
            const bool in_place = rng() % 3 == 0;
            const size_t sstride = w + (in_place ? 0 : rng() % 5), dstride = in_place ? sstride : w + rng() % 7;
            const size_t off = rng() % 8;
            Buffer<int32_t> src(sstride * h, off), pa(dstride * h, off);
            for (size_t i = 0; i < src.n; ++i) src.words()[i] = any_word(rng);
            if (in_place) pa = src.copy();
            Buffer<int32_t> va = pa.copy();
            const float step = std::ldexp((float)(1 + rng() % 4096) / 4096.0f, -(int)(rng() % 20));
            const bool is_float = round & 1;
            const TVX_INT32 *ps = in_place ? pa.data() : src.data(), *vs = in_place ? va.data() : src.data();
            if (is_float) {
                a->dsp.dequant_float(pa.data(), dstride, ps, sstride, w, h, step);
                b->dsp.dequant_float(va.data(), dstride, vs, sstride, w, h, step);
            } else {
                a->dsp.dequant_int(pa.data(), dstride, ps, sstride, w, h);
                b->dsp.dequant_int(va.data(), dstride, vs, sstride, w, h);
            }
            ASSERT_TRUE(pa.same(va)) << where(level, is_float ? "float dequantisation" : "int dequantisation", round)
                                     << ", " << w << "x" << h << (in_place ? " in place" : "");
        }
    }
}

// Whole HT code-blocks of random bytes whose lengths and Scup are in range,
// so that decoding runs into the passes.
TEST(Kernels, HtCodeBlocks) {
    const tvx_ht_dsp_t plain = table(tvx_ht_dsp_init, 0);
    for (int level : vector_levels()) {
        const tvx_ht_dsp_t vec = table(tvx_ht_dsp_init, level);
        T1Ptr a(tvx_t1_create(TVX_FALSE)), b(tvx_t1_create(TVX_FALSE));
        ASSERT_TRUE(a && b);
        std::mt19937 rng(77);
        int decoded = 0;
        for (int round = 0; round < 4000; ++round) {
            const uint32_t w = 1 + rng() % 64, h = 1 + rng() % (4096 / w < 64 ? 4096 / w : 64);
            const uint32_t lcup = 2 + rng() % 700, len2 = rng() % 3 ? 0 : 1 + rng() % 100;
            std::vector<uint8_t> bytes(lcup + len2 + 2);
            for (auto &x : bytes) x = (uint8_t)(rng() % 3 ? rng() : 0);
            const uint32_t scup = 2 + rng() % (std::min(lcup, 4079u) - 1);
            bytes[lcup - 1] = (uint8_t)(scup >> 4);
            bytes[lcup - 2] = (uint8_t)((bytes[lcup - 2] & 0xF0) | (scup & 0xF));
            tvx_tcd_seg_t segs[2]{};
            segs[0].len = lcup;
            segs[0].real_num_passes = 1;
            segs[1].len = len2;
            segs[1].real_num_passes = len2 ? 1 + rng() % 2 : 0;
            tvx_tcd_seg_data_chunk_t chunk{bytes.data(), lcup + len2};
            tvx_tcd_cblk_dec_t cblk{};
            cblk.segs = segs;
            cblk.numsegs = len2 ? 2 : 1;
            cblk.chunks = &chunk;
            cblk.numchunks = 1;
            cblk.x1 = (TVX_INT32)w;
            cblk.y1 = (TVX_INT32)h;
            cblk.Mb = 2 + rng() % 16;
            cblk.numbps = 1 + rng() % cblk.Mb;
            Log ma, mb;
            const bool ra = plain.decode_cblk(a.get(), &cblk, 0, J2K_CCP_CBLKSTY_HT, &ma.mgr, nullptr) != 0;
            const bool rb = vec.decode_cblk(b.get(), &cblk, 0, J2K_CCP_CBLKSTY_HT, &mb.mgr, nullptr) != 0;
            ASSERT_EQ(ra, rb) << where(level, "HT block", round);
            // Warnings: one of them is shown once per process.
            ASSERT_EQ(ma.errors, mb.errors) << where(level, "HT block", round);
            if (!ra) continue;
            ++decoded;
            ASSERT_EQ(0, std::memcmp(a->data, b->data, (size_t)w * h * 4)) << where(level, "HT block", round);
        }
        EXPECT_GT(decoded, 200) << "too few blocks reached the passes";
    }
}

}  // namespace
