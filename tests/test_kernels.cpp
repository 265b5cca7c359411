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
    // Stays empty when the process is held to the plain level. The loops over it then run no
    // round, and the comparison tests pass without comparing anything.
    std::vector<int> v;
    for (int level = TVX_CPU_LEVEL_PLAIN + 1; level <= tvx_cpu_level(tvx_cpu_flags()); ++level) v.push_back(level);
    return v;
}

// Builds a table by handing a module's init the CPU flags of one level; level 0 gives the plain
// kernels. The table is returned by value, so the tables of two levels can be held side by side.
// It starts uninitialised, so the init has to set every entry a test goes on to use.
template <typename Dsp>
Dsp table(void (*init)(Dsp *, unsigned), int level) {
    Dsp dsp;
    init(&dsp, tvx_cpu_level_flags(level));
    return dsp;
}

// Memory from tvx_aligned_32_malloc has to go back through tvx_aligned_free, so the default
// delete[] of unique_ptr would be wrong here.
struct AlignedDeleter {
    void operator()(void *p) const { tvx_aligned_free(p); }
};

// n words starting `offset` words past a 32-byte boundary, inside guard
// words that no kernel may touch.
template <typename T>
struct Buffer {
    // 16 words are 64 bytes, a multiple of 32, so the guard does not disturb the alignment and
    // `offset` alone sets it. With offset 3 the data start at byte 76, which is 12 bytes past a
    // 32-byte boundary.
    static constexpr size_t kGuard = 16;
    std::unique_ptr<uint32_t[], AlignedDeleter> store;
    size_t offset, n;
    // The layout is guard, offset words, n data words, guard. With n = 0 there is still a valid
    // pointer between the two guards, which the tests of empty input rely on.
    Buffer(size_t n_, size_t offset_) : offset(offset_), n(n_) {
        const size_t words = 2 * kGuard + offset + n;
        store.reset(static_cast<uint32_t *>(tvx_aligned_32_malloc(words * sizeof(uint32_t))));
        // Every word gets the pattern, the skipped offset words included. Comparing whole
        // allocations is then well defined, and gaps a test leaves unfilled work as further
        // guards.
        std::fill(store.get(), store.get() + words, 0xDEADBEEFu);
    }
    uint32_t *words() { return store.get() + kGuard + offset; }
    // Offsets and lengths count 32-bit words, so T has to be a 4-byte type.
    T *data() { return reinterpret_cast<T *>(words()); }
    // Keeps the offset, so that the plain and the vector kernel see the same alignment, and copies
    // the guards along with the data.
    Buffer copy() const {
        Buffer b(n, offset);
        std::memcpy(b.store.get(), store.get(), (2 * kGuard + offset + n) * sizeof(uint32_t));
        return b;
    }
    // Compares guards, offset words and data in one go, so a stray write by one of two kernels
    // shows as a difference. The length comes from this buffer alone: both must have the same n
    // and offset, as copies do.
    bool same(const Buffer &o) const {
        return std::memcmp(store.get(), o.store.get(), (2 * kGuard + offset + n) * sizeof(uint32_t)) == 0;
    }
};

// Words a kernel meets: any bits, small values, values near the ends of the
// range, and sample-like floats.
uint32_t any_word(std::mt19937 &rng) {
    // Cases 0 to 2 come up once in five draws each, raw random bits twice in five.
    switch (rng() % 5) {
        case 0:
            // Unsigned wrap-around gives the negative values: a draw of 0 becomes 0xFFFFFC18,
            // which is -1000 as an int32_t. The range is -1000 to 1000.
            return static_cast<uint32_t>(rng() % 2001) - 1000u;
        case 1:
            // The four largest or the four smallest int32_t values, where additions wrap and
            // clamps take effect.
            return rng() & 1 ? 0x7FFFFFFFu - rng() % 4 : 0x80000000u + rng() % 4;
        case 2:
            // Floats from -17500 to 17500 in steps of 0.25, so exact halves such as 2.5 occur and
            // rounding of ties is exercised. The cast to int comes before the subtraction, which
            // would wrap in unsigned arithmetic.
            return std::bit_cast<uint32_t>(static_cast<float>(static_cast<int>(rng() % 140001) - 70000) / 4.0f);
        default:
            return static_cast<uint32_t>(rng());
    }
}

// The same without NaNs, for float kernels.
uint32_t non_nan_word(std::mt19937 &rng) {
    uint32_t w;
    // Draws again until the bits are no NaN. Infinities, negative zero and denormals stay in;
    // 0x7FFFFFFC to 0x7FFFFFFF and the small negative integers are NaN patterns and drop out.
    do w = any_word(rng);
    while (std::isnan(std::bit_cast<float>(w)));
    return w;
}

// Sizes: mostly tiny and odd, some long.
size_t random_size(std::mt19937 &rng, size_t lo, size_t hi) {
    // Both ends are included, and hi must not be below lo. Three draws in four fall in the first
    // 40 sizes: for 2 to 1100 that is 2 to 41. The min keeps a short range such as 1 to 9 from
    // being overrun.
    return rng() % 4 ? lo + rng() % std::min<size_t>(hi - lo + 1, 40) : lo + rng() % (hi - lo + 1);
}

// The harness: check(plain, vec, rng) for `rounds` rounds at every level
// above plain that this process runs, each level from the same seed.
template <typename Dsp, typename Check>
void walk_levels(void (*init)(Dsp *, unsigned), unsigned seed, int rounds, Check check) {
    const Dsp plain = table(init, 0);
    for (int level : vector_levels()) {
        const Dsp vec = table(init, level);
        // Seeding anew for each level lets a round number from a failure trace stand for the same
        // input at every level.
        std::mt19937 rng(seed);
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(tvx_cpu_level_name(level)) + ", round " + std::to_string(round));
            check(plain, vec, rng);
            // An ASSERT inside the check returns only from the check itself. Without this test the
            // loop would go on through the remaining rounds after a fatal failure.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// ---------------------------------------------------------------- report

TEST(Kernels, LevelsThisMachineRuns) {
    const int top = tvx_cpu_level(tvx_cpu_flags());
    std::string run, not_run;
    // The conditional picks one of the two strings by reference, and the level's name is appended
    // to that one.
    for (int level = 0; level < TVX_CPU_NUM_LEVELS; ++level)
        (level <= top ? run : not_run) += std::string(" ") + tvx_cpu_level_name(level);
    const char *env = std::getenv("TVX_SIMD");
    std::printf("kernel levels run here:%s; not run:%s (TVX_SIMD=%s)\n", run.c_str(),
                not_run.empty() ? " none" : not_run.c_str(), env ? env : "unset");
    ::testing::Test::RecordProperty("levels_run", run);
    // Each level above plain brings vector code of every module that has some.
    for (int level : vector_levels()) {
        SCOPED_TRACE(tvx_cpu_level_name(level));
        // Differing function pointers show that the level really installed other code. If they
        // were equal, the comparisons below would hold the plain kernel against itself and pass
        // for nothing.
        EXPECT_NE(table(tvx_dwt_dsp_init, level).v8_decode, table(tvx_dwt_dsp_init, 0).v8_decode);
        EXPECT_NE(table(tvx_mct_dsp_init, level).decode, table(tvx_mct_dsp_init, 0).decode);
        EXPECT_NE(table(tvx_t1_dsp_init, level).dequant_int, table(tvx_t1_dsp_init, 0).dequant_int);
        EXPECT_NE(table(tvx_tcd_dsp_init, level).shift_int, table(tvx_tcd_dsp_init, 0).shift_int);
        // For the HT decoder a kernel of its own is demanded only from AVX2 up; at lower levels
        // nothing is claimed about it.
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
    walk_levels(tvx_dwt_dsp_init, 53, 600, [](const tvx_dwt_dsp_t &plain, const tvx_dwt_dsp_t &vec, std::mt19937 &rng) {
        // From two samples up, with either parity of the first one.
        const int32_t n = (int32_t)random_size(rng, 2, 1100), cas = (int32_t)(rng() & 1);
        // The high-pass count is what the low-pass count leaves. Five samples from an even start
        // give (0 + 5 + 1) / 2 - 1 / 2 = 3 low and 2 high; from an odd start they give 7 / 2 - 2 /
        // 2 = 2 low and 3 high.
        tvx_dwt_t d{nullptr, n - low_count(cas, n), low_count(cas, n), cas};
        // Scratch for n samples of 16 columns at 4 bytes each, enough for the widest kernel. All
        // the calls of a round share it, and it is not compared.
        std::unique_ptr<int32_t[], AlignedDeleter> mem((int32_t *)tvx_aligned_32_malloc((size_t)n * 16 * 4));
        d.mem = mem.get();
        // At least 16, so that 16 columns fit in a row. The up to 10 words beyond them must come
        // through unchanged.
        const size_t stride = 16 + rng() % 11;
        Buffer<int32_t> src((size_t)n * stride, rng() % 8);
        // Coefficient-like values, or any: every path wraps around alike.
        const bool small = rng() & 1;
        for (size_t i = 0; i < src.n; ++i)
            src.words()[i] = small ? (uint32_t)((int32_t)(rng() % (2u << 20)) - (1 << 20)) : (uint32_t)rng();
        SCOPED_TRACE("n " + std::to_string(n) + " cas " + std::to_string(cas));
        // Walks the two column kernels by pointer to member, each on fresh copies, because they
        // work in place.
        for (auto k : {&tvx_dwt_dsp_t::idwt53_v8, &tvx_dwt_dsp_t::idwt53_v16}) {
            Buffer<int32_t> a = src.copy(), b = src.copy();
            (plain.*k)(&d, a.data(), stride);
            (vec.*k)(&d, b.data(), stride);
            ASSERT_TRUE(a.same(b)) << (k == &tvx_dwt_dsp_t::idwt53_v8 ? "8 columns" : "16 columns");
        }
        // The row kernel gets only the first n words of the buffer; all the rows behind them act
        // as guard.
        Buffer<int32_t> a = src.copy(), b = src.copy();
        plain.idwt53_h(&d, a.data());
        vec.idwt53_h(&d, b.data());
        ASSERT_TRUE(a.same(b)) << "row";
    });
}

// Eight lines of n samples, lifted or loaded and stored.
struct Lines97 {
    tvx_v8dwt_t d;
    std::vector<tvx_v8_t> w;
    // One element more than the line has samples. It is filled and compared like the others, so a
    // changed value there is noticed.
    Lines97(std::mt19937 &rng, int32_t n, bool narrowed) : w((size_t)n + 1) {
        const int32_t cas = (int32_t)(rng() & 1);
        tvx_v8dwt_line(&d, (uint32_t)n, low_count(cas, n), cas);
        if (narrowed) {  // as window reconstruction sets them
            // Picks a start below the count and an end from that start up to the count. With sn =
            // 5 and a start of 3 the end is 3, 4 or 5, so empty windows occur. A line of one
            // sample has no low or no high part, and the test for zero avoids a modulo by zero.
            d.win_l_x0 = d.sn ? rng() % (uint32_t)d.sn : 0;
            d.win_l_x1 = d.win_l_x0 + (d.sn ? rng() % ((uint32_t)d.sn - d.win_l_x0 + 1) : 0);
            d.win_h_x0 = d.dn ? rng() % (uint32_t)d.dn : 0;
            d.win_h_x1 = d.win_h_x0 + (d.dn ? rng() % ((uint32_t)d.dn - d.win_h_x0 + 1) : 0);
        }
        // One time in four the samples reach 3e7 in size, where a float has no bits left for
        // fractions and rounding differences grow large.
        const float lim = rng() % 4 ? 2000.0f : 3e7f;
        std::uniform_real_distribution<float> dist(-lim, lim);
        for (auto &e : w)
            for (float &f : e.f) f = dist(rng);
        // Points into this object's own vector. A copied Lines97 still points at the vector of its
        // source until the caller sets the pointer again.
        d.wavelet = w.data();
    }
};

bool same_bits(const std::vector<tvx_v8_t> &a, const std::vector<tvx_v8_t> &b) {
    // Comparing bytes tells 0.0f from -0.0f and lets equal NaN patterns match, neither of which a
    // float comparison would do.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(tvx_v8_t)) == 0;
}

TEST(Kernels, Dwt97) {
    walk_levels(tvx_dwt_dsp_init, 97, 600, [](const tvx_dwt_dsp_t &plain, const tvx_dwt_dsp_t &vec, std::mt19937 &rng) {
        const int32_t n = (int32_t)random_size(rng, 1, 300);
        SCOPED_TRACE("n " + std::to_string(n));
        // Lifting.
        Lines97 a(rng, n, rng() % 3 == 0), b = a;
        // Without this both kernels would lift the samples of a, one after the other, and those of
        // b would stay untouched.
        b.d.wavelet = b.w.data();
        plain.v8_decode(&a.d);
        vec.v8_decode(&b.d);
        ASSERT_TRUE(same_bits(a.w, b.w)) << "lifting";
        // Loading and storing 1 to 8 rows or columns of a buffer.
        const uint32_t lines = 1 + rng() % 8;
        // A row load needs n samples across and a column load needs `lines`, so the width covers
        // both; the buffer has at least 8 rows for the same reason. With n = 3 and 7 lines the
        // width is 7 to 11, with 8 rows.
        const size_t width = std::max<size_t>((size_t)n, lines) + rng() % 5;
        Buffer<float> buf(std::max<size_t>(8, (size_t)n) * width, rng() % 8);
        for (size_t i = 0; i < buf.n; ++i) buf.words()[i] = std::bit_cast<uint32_t>((float)(int)(rng() % 20001) / 7.0f);
        for (int dir = 0; dir < 2; ++dir) {
            // Both sides start from the same random contents, so an element that a load leaves
            // alone compares equal, and one that only one kernel writes does not.
            Lines97 pa(rng, n, false), va = pa;
            va.d.wavelet = va.w.data();
            // The loads read buf itself; the stores go to these copies, so buf is unchanged for
            // the second direction.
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
            ASSERT_TRUE(same_bits(pa.w, va.w)) << (dir ? "column load" : "row load");
            ASSERT_TRUE(pb.same(vb)) << (dir ? "column store" : "row store") << ", lines " << lines;
        }
    });
}

// ---------------------------------------------------------------- colour transforms

TEST(Kernels, Mct) {
    walk_levels(tvx_mct_dsp_init, 1234, 600,
                [](const tvx_mct_dsp_t &plain, const tvx_mct_dsp_t &vec, std::mt19937 &rng) {
                    const size_t n = random_size(rng, 0, 300);
                    // Float planes without NaNs: which NaN an operation passes on depends
                    // on the order of its operands, which the compiler may swap.
                    const bool rct = rng() & 1;
                    std::vector<Buffer<int32_t>> a, b;
                    for (int c = 0; c < 3; ++c) {
                        // Each plane draws its own offset, so the three pointers are usually
                        // misaligned against one another. A kernel cannot rely on aligning one and
                        // having the others follow.
                        a.emplace_back(n, rng() % 8);
                        for (size_t i = 0; i < n; ++i) a[c].words()[i] = rct ? any_word(rng) : non_nan_word(rng);
                        b.push_back(a[c].copy());
                    }
                    if (rct) {
                        plain.decode(a[0].data(), a[1].data(), a[2].data(), n);
                        vec.decode(b[0].data(), b[1].data(), b[2].data(), n);
                    } else {
                        plain.decode_real((float *)a[0].data(), (float *)a[1].data(), (float *)a[2].data(), n);
                        vec.decode_real((float *)b[0].data(), (float *)b[1].data(), (float *)b[2].data(), n);
                    }
                    for (int c = 0; c < 3; ++c)
                        ASSERT_TRUE(a[c].same(b[c])) << (rct ? "rct" : "ict") << ", plane " << c << " n " << n;
                });
}

// ---------------------------------------------------------------- DC level shift

TEST(Kernels, DcShift) {
    walk_levels(tvx_tcd_dsp_init, 20261220, 600,
                [](const tvx_tcd_dsp_t &plain, const tvx_tcd_dsp_t &vec, std::mt19937 &rng) {
                    // Any precision and sign; shifts of the usual size, or any.
                    const uint32_t prec = 1 + rng() % 32;
                    const bool sgnd = rng() & 1;
                    // Two times in three signed samples get 0 and unsigned ones half their range
                    // or a quarter of it: 128 or 64 at precision 8. Otherwise the shift is an
                    // arbitrary word, so additions overflow and clamping is met from both sides.
                    const int32_t shift =
                        rng() % 3 ? (sgnd ? 0 : (int32_t)(1u << (prec - 1) >> (rng() % 2))) : (int32_t)any_word(rng);
                    tvx_tcd_dc_shift_t p;
                    // One setup serves both kernels, so a difference can only come from the
                    // kernels themselves.
                    tvx_tcd_dc_shift_setup(&p, prec, sgnd, shift);
                    const size_t n = random_size(rng, 0, 300);
                    const bool is_float = rng() & 1;
                    Buffer<int32_t> a(n, rng() % 8);
                    for (size_t i = 0; i < n; ++i) a.words()[i] = is_float ? non_nan_word(rng) : any_word(rng);
                    Buffer<int32_t> b = a.copy();
                    (is_float ? plain.shift_float : plain.shift_int)(a.data(), n, &p);
                    (is_float ? vec.shift_float : vec.shift_int)(b.data(), n, &p);
                    ASSERT_TRUE(a.same(b)) << (is_float ? "float" : "int") << ", prec " << prec
                                           << (sgnd ? " signed" : "") << " shift " << shift << " n " << n;
                });
}

// ---------------------------------------------------------------- code-blocks

// The errors and warnings of one decoder, in order.
struct Log {
    std::string errors, warnings;
    tvx_event_mgr_t mgr{};
    Log() {
        // The manager holds the addresses of this object's strings, so a copy of a Log would go on
        // writing into the original.
        mgr.m_error_data = &errors;
        mgr.m_warning_data = &warnings;
        // The lambda captures nothing and so converts to a plain function pointer; the string
        // reaches it through the data argument. Messages are joined without a separator.
        mgr.error_handler = mgr.warning_handler = [](const char *m, void *d) { *static_cast<std::string *>(d) += m; };
    }
};

// A code-block record over bytes of its own (with the tile buffer's two
// spare bytes behind them), in segments of the given lengths and passes.
struct CodeBlock {
    // The record points at this object's own bytes, segments and chunk, so it must stay where it
    // was built and outlive the decoding. At most three segments fit, and their lengths should add
    // up to the bytes given.
    std::vector<uint8_t> bytes;
    tvx_tcd_seg_t segs[3]{};
    tvx_tcd_seg_data_chunk_t chunk{};
    tvx_tcd_cblk_dec_t cblk{};
    CodeBlock(std::vector<uint8_t> b, uint32_t w, uint32_t h, std::vector<std::pair<uint32_t, uint32_t>> seg_passes)
        : bytes(std::move(b)) {
        // Comes before data() is taken, since growing the vector may move it. The two added bytes
        // are zero and are left out of the chunk's length.
        bytes.resize(bytes.size() + 2);
        chunk.data = bytes.data();
        chunk.len = (TVX_UINT32)(bytes.size() - 2);
        for (size_t s = 0; s < seg_passes.size(); ++s) {
            segs[s].len = seg_passes[s].first;
            segs[s].real_num_passes = seg_passes[s].second;
        }
        cblk.segs = segs;
        cblk.numsegs = cblk.real_num_segs = (TVX_UINT32)seg_passes.size();
        cblk.chunks = &chunk;
        cblk.numchunks = 1;
        // The record is zeroed, so x0 and y0 are 0 and the far corner equals the width and height.
        cblk.x1 = (TVX_INT32)w;
        cblk.y1 = (TVX_INT32)h;
    }
};

// Two decoders, one with the plain kernels, one with a level's.
struct T1Pair {
    tvx_t1_t *a = tvx_t1_create(TVX_FALSE), *b = tvx_t1_create(TVX_FALSE);
    ~T1Pair() {
        tvx_t1_destroy(a);
        tvx_t1_destroy(b);
    }
    // Compares w * h samples of 4 bytes as one packed block. It means something only after both
    // decoders have succeeded on a block of that size.
    bool same_data(uint32_t w, uint32_t h) const { return std::memcmp(a->data, b->data, (size_t)w * h * 4) == 0; }
};

// The MQ passes on whatever the decoder makes of random bytes in up to three
// segments, on 64 x 64 blocks (a form of their own) and others.
TEST(Kernels, MqPasses) {
    static const uint32_t styles[] = {0, J2K_CCP_CBLKSTY_VSC, J2K_CCP_CBLKSTY_RESET | J2K_CCP_CBLKSTY_TERMALL,
                                      J2K_CCP_CBLKSTY_LAZY, J2K_CCP_CBLKSTY_SEGSYM | J2K_CCP_CBLKSTY_VSC};
    // The same two decoders serve every round and level, so blocks of changing sizes follow one
    // another in them.
    T1Pair t;
    ASSERT_TRUE(t.a && t.b);
    walk_levels(
        tvx_t1_dsp_init, 31337, 1500, [&t](const tvx_t1_dsp_t &plain, const tvx_t1_dsp_t &vec, std::mt19937 &rng) {
            // tvx_t1_decode_cblk takes no kernel table as an argument, so each decoder is given
            // its own beforehand.
            t.a->dsp = plain;
            t.b->dsp = vec;
            const uint32_t wmax = rng() % 4 ? 64 : 300;  // wider: stripes taken in chunks
            const bool b64 = rng() % 3 == 0;
            // Keeps the area within 4096 samples and the height within 64: a width of 300 allows
            // heights up to 13, a width of 20 allows the full 64.
            const uint32_t w = b64 ? 64 : 1 + rng() % wmax, h = b64 ? 64 : 1 + rng() % (4096 / w < 64 ? 4096 / w : 64);
            std::vector<std::pair<uint32_t, uint32_t>> segs(1 + rng() % 3);
            size_t len = 0;
            for (auto &s : segs) {
                // A segment may be empty and still claim up to ten passes, so running out of data
                // is part of what has to match.
                s = {rng() % 200, 1 + rng() % 10};
                len += s.first;
            }
            std::vector<uint8_t> bytes(len);
            for (auto &x : bytes) x = (uint8_t)rng();
            CodeBlock blk(bytes, w, h, segs);
            blk.cblk.numbps = 1 + rng() % 20;
            const uint32_t style = styles[rng() % (sizeof styles / sizeof styles[0])], orient = rng() % 4;
            Log ma, mb;
            const bool ra = tvx_t1_decode_cblk(t.a, &blk.cblk, orient, 0, style, &ma.mgr, nullptr, TVX_TRUE);
            const bool rb = tvx_t1_decode_cblk(t.b, &blk.cblk, orient, 0, style, &mb.mgr, nullptr, TVX_TRUE);
            ASSERT_EQ(ra, rb);
            ASSERT_EQ(ma.errors + ma.warnings, mb.errors + mb.warnings);
            // A block that both refuse has no samples to compare. This ends the round, not the
            // test, once the results and messages have matched.
            if (!ra) return;
            ASSERT_TRUE(t.same_data(w, h)) << w << "x" << h << " style " << style;
        });
}

// Dequantising copies, between strides and in place.
TEST(Kernels, Dequantisation) {
    walk_levels(tvx_t1_dsp_init, 555, 600, [](const tvx_t1_dsp_t &plain, const tvx_t1_dsp_t &vec, std::mt19937 &rng) {
        const uint32_t w = (uint32_t)random_size(rng, 1, 70), h = (uint32_t)random_size(rng, 1, 9);
        const bool in_place = rng() % 3 == 0, is_float = rng() & 1;
        // In place, both strides must be equal, so that each sample is written where it was read.
        // Otherwise they are drawn separately, with up to 4 spare words per source row and 6 per
        // destination row.
        const size_t sstride = w + (in_place ? 0 : rng() % 5), dstride = in_place ? sstride : w + rng() % 7;
        const size_t off = rng() % 8;
        Buffer<int32_t> src(sstride * h, off), pa(dstride * h, off);
        for (size_t i = 0; i < src.n; ++i) src.words()[i] = any_word(rng);
        // The destination now starts out holding the source samples. In the other case it keeps
        // the guard pattern, so a write between its rows shows.
        if (in_place) pa = src.copy();
        Buffer<int32_t> va = pa.copy();
        // A step from 2^-31 to 1: a 12-bit fraction, 1/4096 to 4096/4096, scaled down by up to 19
        // binary places.
        const float step = std::ldexp((float)(1 + rng() % 4096) / 4096.0f, -(int)(rng() % 20));
        // In place, each kernel reads from its own copy. Sharing one would hand the vector kernel
        // the values the plain one had already written.
        const TVX_INT32 *ps = in_place ? pa.data() : src.data(), *vs = in_place ? va.data() : src.data();
        if (is_float) {
            plain.dequant_float(pa.data(), dstride, ps, sstride, w, h, step);
            vec.dequant_float(va.data(), dstride, vs, sstride, w, h, step);
        } else {
            plain.dequant_int(pa.data(), dstride, ps, sstride, w, h);
            vec.dequant_int(va.data(), dstride, vs, sstride, w, h);
        }
        ASSERT_TRUE(pa.same(va)) << (is_float ? "float " : "int ") << w << "x" << h << (in_place ? " in place" : "");
    });
}

// Whole HT code-blocks of random bytes whose lengths and Scup are in range,
// so that decoding runs into the passes.
TEST(Kernels, HtCodeBlocks) {
    T1Pair t;
    ASSERT_TRUE(t.a && t.b);
    int decoded = 0;
    walk_levels(tvx_ht_dsp_init, 77, 4000, [&](const tvx_ht_dsp_t &plain, const tvx_ht_dsp_t &vec, std::mt19937 &rng) {
        const uint32_t w = 1 + rng() % 64, h = 1 + rng() % (4096 / w < 64 ? 4096 / w : 64);
        // The first segment has 2 to 701 bytes, room at least for the two that hold Scup. One
        // block in three has a second segment of 1 to 100 bytes.
        const uint32_t lcup = 2 + rng() % 700, len2 = rng() % 3 ? 0 : 1 + rng() % 100;
        std::vector<uint8_t> bytes(lcup + len2);
        for (auto &x : bytes) x = (uint8_t)(rng() % 3 ? rng() : 0);
        // From 2 up to the whole first segment: with lcup = 2 the modulus is 1 and scup is 2.
        const uint32_t scup = 2 + rng() % (std::min(lcup, 4079u) - 1);
        // Scup is written over the random fill, its upper bits in the last byte and its low four
        // in the low half of the byte before. For 0x123 these are 0x12 and 3; the upper half of
        // the earlier byte stays random.
        bytes[lcup - 1] = (uint8_t)(scup >> 4);
        bytes[lcup - 2] = (uint8_t)((bytes[lcup - 2] & 0xF0) | (scup & 0xF));
        std::vector<std::pair<uint32_t, uint32_t>> segs{{lcup, 1}};
        if (len2) segs.push_back({len2, 1 + rng() % 2});
        CodeBlock blk(bytes, w, h, segs);
        blk.cblk.Mb = 2 + rng() % 16;
        // Drawn after Mb, because it must lie between 1 and Mb.
        blk.cblk.numbps = 1 + rng() % blk.cblk.Mb;
        Log ma, mb;
        // The kernel is called straight from the table, so the decoders' own tables need no
        // setting here.
        const bool ra = plain.decode_cblk(t.a, &blk.cblk, 0, J2K_CCP_CBLKSTY_HT, &ma.mgr, nullptr) != 0;
        const bool rb = vec.decode_cblk(t.b, &blk.cblk, 0, J2K_CCP_CBLKSTY_HT, &mb.mgr, nullptr) != 0;
        ASSERT_EQ(ra, rb);
        // Warnings: one of them is shown once per process.
        ASSERT_EQ(ma.errors, mb.errors);
        if (!ra) return;
        ++decoded;
        ASSERT_TRUE(t.same_data(w, h)) << w << "x" << h;
    });
    // Random bytes may be refused, and rounds where both sides refuse compare no samples, so a
    // minimum of decoded blocks is demanded. With no level above plain no round runs and the count
    // stays 0, hence the condition.
    if (!vector_levels().empty()) {
        EXPECT_GT(decoded, 200) << "too few blocks reached the passes";
    }
}

}  // namespace
