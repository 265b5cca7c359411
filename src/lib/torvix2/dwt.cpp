#include "dwt.h"

#include <bit>

#include "tcd.h"
#include "tvx_cpu.h"
#include "tvx_intmath.h"
#include "tvx_malloc.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TVX_DWT_X86 1
#endif

#if defined(__clang__)
// The vector paths round each product before subtracting it; a fused
// multiply-add in the plain path would make it disagree with them.
#pragma clang fp contract(off)
#endif

constexpr TVX_FLOAT32 tvx_K = 1.23017406463623046875f;
// 2/K to single precision. 1.625732421875 (0x3FD01800), 2/K cut after 12
// bits, leaves every high-pass sample 3.3e-5 short: from 15 bits on that
// puts output samples 2 to 4 off the exact synthesis.
constexpr TVX_FLOAT32 tvx_two_invK = 1.62578618526458740234375f;
constexpr TVX_FLOAT32 tvx_dwt_delta = 0.4435068666934967041015625f;
constexpr TVX_FLOAT32 tvx_dwt_gamma = 0.88291108608245849609375f;
constexpr TVX_FLOAT32 tvx_dwt_beta = -0.052980117499828338623046875f;
constexpr TVX_FLOAT32 tvx_dwt_alpha = -1.58613431453704833984375f;
static_assert(std::bit_cast<TVX_UINT32>(tvx_K) == 0x3F9D7658u);
static_assert(std::bit_cast<TVX_UINT32>(tvx_two_invK) == 0x3FD019C3u);
static_assert(std::bit_cast<TVX_UINT32>(tvx_dwt_delta) == 0x3EE31355u);
static_assert(std::bit_cast<TVX_UINT32>(tvx_dwt_gamma) == 0x3F620676u);
static_assert(std::bit_cast<TVX_UINT32>(tvx_dwt_beta) == 0xBD5901AEu);
static_assert(std::bit_cast<TVX_UINT32>(tvx_dwt_alpha) == 0xBFCB0673u);

namespace {

// ================================================================ 5/3, plain

// Coefficients wrap around like the vector lanes do; unsigned arithmetic keeps
// the overflow defined.
TVX_INLINE TVX_INT32 wadd(TVX_INT32 a, TVX_INT32 b) {
    return static_cast<TVX_INT32>(static_cast<TVX_UINT32>(a) + static_cast<TVX_UINT32>(b));
}
TVX_INLINE TVX_INT32 wsub(TVX_INT32 a, TVX_INT32 b) {
    return static_cast<TVX_INT32>(static_cast<TVX_UINT32>(a) - static_cast<TVX_UINT32>(b));
}

// Update of a low-pass sample from its two high-pass neighbours, or from the
// one that exists (the other mirrored onto it).
TVX_INLINE TVX_INT32 upd2(TVX_INT32 l, TVX_INT32 ha, TVX_INT32 hb) { return wsub(l, wadd(wadd(ha, hb), 2) >> 2); }
TVX_INLINE TVX_INT32 upd1(TVX_INT32 l, TVX_INT32 h) { return wsub(l, wadd(h, 1) >> 1); }
// Prediction of a high-pass sample from its rebuilt low-pass neighbours.
TVX_INLINE TVX_INT32 pred2(TVX_INT32 h, TVX_INT32 xa, TVX_INT32 xb) { return wadd(h, wadd(xa, xb) >> 1); }
TVX_INLINE TVX_INT32 pred1(TVX_INT32 h, TVX_INT32 x) { return wadd(h, x); }

// One line of n = sn + dn >= 2 samples with an even origin: sn = dn or dn + 1.
// in holds L then H with a stride of is; X receives the natural order. Update
// and prediction are fused in one sweep. The sweep may start at low-pass index
// k > 0 with prev = the rebuilt X[2k], which is how the vector rows hand over
// their last samples.
TVX_INLINE void line53_cas0_from(const TVX_INT32 *L, const TVX_INT32 *H, TVX_SIZE_T is, TVX_INT32 *TVX_RESTRICT X,
                                 TVX_INT32 sn, TVX_INT32 dn, TVX_INT32 k, TVX_INT32 prev) {
    TVX_INT32 h0 = H[static_cast<TVX_SIZE_T>(k) * is];
    for (; k + 1 < dn; ++k) {
        const TVX_INT32 h1 = H[static_cast<TVX_SIZE_T>(k + 1) * is];
        const TVX_INT32 next = upd2(L[static_cast<TVX_SIZE_T>(k + 1) * is], h0, h1);
        X[2 * k] = prev;
        X[2 * k + 1] = pred2(h0, prev, next);
        prev = next;
        h0 = h1;
    }
    X[2 * k] = prev;
    if (sn > dn) {
        const TVX_INT32 next = upd1(L[static_cast<TVX_SIZE_T>(k + 1) * is], h0);
        X[2 * k + 1] = pred2(h0, prev, next);
        X[2 * k + 2] = next;
    } else {
        X[2 * k + 1] = pred1(h0, prev);
    }
}

void line53_cas0(const TVX_INT32 *in, TVX_SIZE_T is, TVX_INT32 *TVX_RESTRICT X, TVX_INT32 sn, TVX_INT32 dn) {
    const TVX_INT32 *H = in + static_cast<TVX_SIZE_T>(sn) * is;
    line53_cas0_from(in, H, is, X, sn, dn, 0, upd1(in[0], H[0]));
}

// Odd origin, n >= 2: high-pass samples at even positions, dn = sn or sn + 1.
// May start at k >= 1 with prev = the rebuilt X[2k - 1].
TVX_INLINE void line53_cas1_from(const TVX_INT32 *L, const TVX_INT32 *H, TVX_SIZE_T is, TVX_INT32 *TVX_RESTRICT X,
                                 TVX_INT32 sn, TVX_INT32 dn, TVX_INT32 k, TVX_INT32 prev) {
    // Low-pass samples with a high-pass neighbour on both sides.
    for (; k < sn && k + 1 < dn; ++k) {
        const TVX_INT32 h0 = H[static_cast<TVX_SIZE_T>(k) * is];
        const TVX_INT32 cur = upd2(L[static_cast<TVX_SIZE_T>(k) * is], h0, H[static_cast<TVX_SIZE_T>(k + 1) * is]);
        X[2 * k - 1] = prev;
        X[2 * k] = pred2(h0, prev, cur);
        prev = cur;
    }
    if (k < sn) {  // even length: the last low-pass sample ends the line
        const TVX_INT32 h0 = H[static_cast<TVX_SIZE_T>(k) * is];
        const TVX_INT32 cur = upd1(L[static_cast<TVX_SIZE_T>(k) * is], h0);
        X[2 * k - 1] = prev;
        X[2 * k] = pred2(h0, prev, cur);
        X[2 * k + 1] = cur;
    } else {
        X[2 * k - 1] = prev;
        if (dn > sn) X[2 * k] = pred1(H[static_cast<TVX_SIZE_T>(k) * is], prev);
    }
}

void line53_cas1(const TVX_INT32 *in, TVX_SIZE_T is, TVX_INT32 *TVX_RESTRICT X, TVX_INT32 sn, TVX_INT32 dn) {
    const TVX_INT32 *L = in;
    const TVX_INT32 *H = in + static_cast<TVX_SIZE_T>(sn) * is;
    const TVX_INT32 h0 = H[0];
    const TVX_INT32 prev = dn > 1 ? upd2(L[0], h0, H[is]) : upd1(L[0], h0);
    X[0] = pred1(h0, prev);
    line53_cas1_from(L, H, is, X, sn, dn, 1, prev);
}

void idwt53_h_plain(const tvx_dwt_t *dwt, TVX_INT32 *tiledp) {
    const TVX_INT32 sn = dwt->sn, dn = dwt->dn;
    const TVX_INT32 n = sn + dn;
    if (dwt->cas == 0) {
        if (n <= 1) return;
        line53_cas0(tiledp, 1, dwt->mem, sn, dn);
    } else {
        if (n <= 0) return;
        if (n == 1) {
            tiledp[0] /= 2;  // truncates toward zero
            return;
        }
        line53_cas1(tiledp, 1, dwt->mem, sn, dn);
    }
    memcpy(tiledp, dwt->mem, static_cast<TVX_SIZE_T>(n) * sizeof(TVX_INT32));
}

// One column, through the first n values of mem.
void idwt53_col_plain(const tvx_dwt_t *dwt, TVX_INT32 *col, TVX_SIZE_T stride) {
    const TVX_INT32 sn = dwt->sn, dn = dwt->dn;
    const TVX_INT32 n = sn + dn;
    TVX_INT32 *mem = dwt->mem;
    if (dwt->cas == 0) {
        if (n <= 1) return;
        line53_cas0(col, stride, mem, sn, dn);
    } else {
        if (n <= 0) return;
        if (n == 1) {
            col[0] /= 2;
            return;
        }
        line53_cas1(col, stride, mem, sn, dn);
    }
    for (TVX_INT32 i = 0; i < n; ++i) col[static_cast<TVX_SIZE_T>(i) * stride] = mem[i];
}

void idwt53_v8_plain(const tvx_dwt_t *dwt, TVX_INT32 *col, TVX_SIZE_T stride) {
    for (int c = 0; c < 8; ++c) idwt53_col_plain(dwt, col + c, stride);
}

void idwt53_v16_plain(const tvx_dwt_t *dwt, TVX_INT32 *col, TVX_SIZE_T stride) {
    for (int c = 0; c < 16; ++c) idwt53_col_plain(dwt, col + c, stride);
}

// ================================================================ 9/7, plain

// Elements parity + 2i for i in [start, end): w[p] -= c x (w[p-1] + w[p+1]);
// m positions have a right neighbour; the one at i = m has only a left one.
void v8_update_plain(tvx_v8_t *w, TVX_INT32 parity, TVX_UINT32 start, TVX_UINT32 end, TVX_INT32 m, TVX_FLOAT32 c) {
    const TVX_UINT32 um = m > 0 ? static_cast<TVX_UINT32>(m) : 0;
    const TVX_UINT32 imax = end < um ? end : um;
    TVX_UINT32 i = start;
    if (parity == 0 && i == 0 && i < imax) {  // mirrored: w[-1] is w[1]
        for (int l = 0; l < 8; ++l) w[0].f[l] = w[0].f[l] - c * (w[1].f[l] + w[1].f[l]);
        i = 1;
    }
    for (; i < imax; ++i) {
        tvx_v8_t *p = w + parity + 2 * static_cast<TVX_SIZE_T>(i);
        for (int l = 0; l < 8; ++l) p->f[l] = p->f[l] - c * (p[-1].f[l] + p[1].f[l]);
    }
    if (m >= 0 && um >= start && um < end && parity + 2 * static_cast<TVX_SIZE_T>(um) >= 1) {
        const TVX_FLOAT32 c2 = c + c;
        tvx_v8_t *p = w + parity + 2 * static_cast<TVX_SIZE_T>(um);
        for (int l = 0; l < 8; ++l) p->f[l] = p->f[l] - c2 * p[-1].f[l];
    }
}

void v8_scale_plain(tvx_v8_t *w, TVX_INT32 parity, TVX_UINT32 start, TVX_UINT32 end, TVX_FLOAT32 k) {
    for (TVX_UINT32 i = start; i < end; ++i) {
        tvx_v8_t *p = w + parity + 2 * static_cast<TVX_SIZE_T>(i);
        for (int l = 0; l < 8; ++l) p->f[l] = p->f[l] * k;
    }
}

// A single sample, low or high, is left as it is.
TVX_INLINE bool v8_is_single(const tvx_v8dwt_t *dwt) {
    return dwt->cas == 0 ? !(dwt->dn > 0 || dwt->sn > 1) : !(dwt->sn > 0 || dwt->dn > 1);
}

typedef void (*v8_scale_fn)(tvx_v8_t *w, TVX_INT32 parity, TVX_UINT32 start, TVX_UINT32 end, TVX_FLOAT32 k);
typedef void (*v8_update_fn)(tvx_v8_t *w, TVX_INT32 parity, TVX_UINT32 start, TVX_UINT32 end, TVX_INT32 m,
                             TVX_FLOAT32 c);

// Line positions per block of the blocked lifting: 8 KiB of elements, which
// stay in the first-level cache through the six steps.
constexpr TVX_UINT32 k_lift_block = 256;

// Indices of parity-q elements at positions below d, at most count.
TVX_INLINE TVX_UINT32 v8_below(TVX_UINT32 d, TVX_INT32 q, TVX_INT32 count) {
    const TVX_UINT32 uq = static_cast<TVX_UINT32>(q);
    const TVX_UINT32 k = d <= uq ? 0 : (d - uq + 1) / 2;
    return count > 0 ? tvx_uint_min(k, static_cast<TVX_UINT32>(count)) : 0;
}

// The scalings and the four lifting steps of one line. A whole line goes
// block by block, each block through all six steps while it is in cache;
// step s reaches position D - s of a block ending at D (the end of the line
// at its last block), so every sample is lifted from neighbours exactly as
// six whole-line sweeps would leave them: the same operations on the same
// values, the same bits. A window takes the six sweeps over it.
TVX_INLINE void v8_lift(tvx_v8dwt_t *dwt, v8_scale_fn scale, v8_update_fn update) {
    const TVX_INT32 a = dwt->cas == 0 ? 0 : 1;
    const TVX_INT32 b = 1 - a;
    const TVX_INT32 ml = tvx_int_min(dwt->sn, dwt->dn - a);
    const TVX_INT32 mh = tvx_int_min(dwt->dn, dwt->sn - b);
    tvx_v8_t *w = dwt->wavelet;
    const bool whole = dwt->sn >= 0 && dwt->dn >= 0 && dwt->win_l_x0 == 0 && dwt->win_h_x0 == 0 &&
                       dwt->win_l_x1 == static_cast<TVX_UINT32>(dwt->sn) &&
                       dwt->win_h_x1 == static_cast<TVX_UINT32>(dwt->dn);
    if (!whole || static_cast<TVX_UINT32>(dwt->sn + dwt->dn) <= k_lift_block) {
        scale(w, a, dwt->win_l_x0, dwt->win_l_x1, tvx_K);
        scale(w, b, dwt->win_h_x0, dwt->win_h_x1, tvx_two_invK);
        update(w, a, dwt->win_l_x0, dwt->win_l_x1, ml, tvx_dwt_delta);
        update(w, b, dwt->win_h_x0, dwt->win_h_x1, mh, tvx_dwt_gamma);
        update(w, a, dwt->win_l_x0, dwt->win_l_x1, ml, tvx_dwt_beta);
        update(w, b, dwt->win_h_x0, dwt->win_h_x1, mh, tvx_dwt_alpha);
        return;
    }
    const TVX_UINT32 n = static_cast<TVX_UINT32>(dwt->sn + dwt->dn);
    const TVX_INT32 sn = dwt->sn, dn = dwt->dn;
    // How far each step has gone, in indices of its parity.
    TVX_UINT32 sl = 0, sh = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0;
    for (TVX_UINT32 e = k_lift_block;; e += k_lift_block) {
        const bool last = e >= n;
        if (last) e = n;
        const TVX_UINT32 lag = last ? 0 : 1;
        TVX_UINT32 to = v8_below(e, a, sn);
        scale(w, a, sl, to, tvx_K);
        sl = to;
        to = v8_below(e, b, dn);
        scale(w, b, sh, to, tvx_two_invK);
        sh = to;
        to = v8_below(e - lag, a, sn);
        update(w, a, d1, to, ml, tvx_dwt_delta);
        d1 = to;
        to = v8_below(e - 2 * lag, b, dn);
        update(w, b, d2, to, mh, tvx_dwt_gamma);
        d2 = to;
        to = v8_below(e - 3 * lag, a, sn);
        update(w, a, d3, to, ml, tvx_dwt_beta);
        d3 = to;
        to = v8_below(e - 4 * lag, b, dn);
        update(w, b, d4, to, mh, tvx_dwt_alpha);
        d4 = to;
        if (last) break;
    }
}

void v8_decode_plain(tvx_v8dwt_t *dwt) {
    if (v8_is_single(dwt)) return;
    v8_lift(dwt, v8_scale_plain, v8_update_plain);
}

// Low-pass index i goes to element cas + 2i, high-pass i to 1 - cas + 2i.
// Lanes of missing lines are cleared so that they hold no stale values.
void v8_interleave_h_plain(tvx_v8dwt_t *dwt, const TVX_FLOAT32 *a, TVX_SIZE_T width, TVX_UINT32 n) {
    tvx_v8_t *w = dwt->wavelet;
    const TVX_SIZE_T lo = static_cast<TVX_SIZE_T>(dwt->cas), hi = 1 - static_cast<TVX_SIZE_T>(dwt->cas);
    const TVX_UINT32 nl = n < 8 ? n : 8;
    for (TVX_UINT32 i = dwt->win_l_x0; i < dwt->win_l_x1; ++i) {
        tvx_v8_t *e = w + lo + 2 * static_cast<TVX_SIZE_T>(i);
        for (TVX_UINT32 l = 0; l < nl; ++l) e->f[l] = a[l * width + i];
        for (TVX_UINT32 l = nl; l < 8; ++l) e->f[l] = 0.0f;
    }
    const TVX_FLOAT32 *ah = a + dwt->sn;
    for (TVX_UINT32 i = dwt->win_h_x0; i < dwt->win_h_x1; ++i) {
        tvx_v8_t *e = w + hi + 2 * static_cast<TVX_SIZE_T>(i);
        for (TVX_UINT32 l = 0; l < nl; ++l) e->f[l] = ah[l * width + i];
        for (TVX_UINT32 l = nl; l < 8; ++l) e->f[l] = 0.0f;
    }
}

// Lane l of element k back to row l, column k.
void v8_store_h_plain(const tvx_v8_t *w, TVX_FLOAT32 *a, TVX_SIZE_T width, TVX_UINT32 count, TVX_UINT32 n) {
    const TVX_UINT32 nl = n < 8 ? n : 8;
    for (TVX_UINT32 l = 0; l < nl; ++l) {
        TVX_FLOAT32 *row = a + l * width;
        for (TVX_UINT32 k = 0; k < count; ++k) row[k] = w[k].f[l];
    }
}

// Row i of n adjacent columns into one element. Small copies of contiguous
// floats: the compiler turns them into vector moves, so this is the only
// version.
void v8_interleave_v_plain(tvx_v8dwt_t *dwt, const TVX_FLOAT32 *a, TVX_SIZE_T width, TVX_UINT32 n) {
    tvx_v8_t *w = dwt->wavelet;
    const TVX_SIZE_T lo = static_cast<TVX_SIZE_T>(dwt->cas), hi = 1 - static_cast<TVX_SIZE_T>(dwt->cas);
    const TVX_UINT32 nl = n < 8 ? n : 8;
    for (TVX_UINT32 i = dwt->win_l_x0; i < dwt->win_l_x1; ++i) {
        tvx_v8_t *e = w + lo + 2 * static_cast<TVX_SIZE_T>(i);
        if (nl == 8) {
            memcpy(e->f, a + i * width, 8 * sizeof(TVX_FLOAT32));
        } else {
            memset(e->f, 0, sizeof(e->f));
            memcpy(e->f, a + i * width, nl * sizeof(TVX_FLOAT32));
        }
    }
    const TVX_FLOAT32 *ah = a + static_cast<TVX_SIZE_T>(dwt->sn) * width;
    for (TVX_UINT32 i = dwt->win_h_x0; i < dwt->win_h_x1; ++i) {
        tvx_v8_t *e = w + hi + 2 * static_cast<TVX_SIZE_T>(i);
        if (nl == 8) {
            memcpy(e->f, ah + i * width, 8 * sizeof(TVX_FLOAT32));
        } else {
            memset(e->f, 0, sizeof(e->f));
            memcpy(e->f, ah + i * width, nl * sizeof(TVX_FLOAT32));
        }
    }
}

void v8_store_v_plain(const tvx_v8_t *w, TVX_FLOAT32 *a, TVX_SIZE_T width, TVX_UINT32 count, TVX_UINT32 n) {
    const TVX_UINT32 nl = n < 8 ? n : 8;
    for (TVX_UINT32 k = 0; k < count; ++k) memcpy(a + k * width, w[k].f, nl * sizeof(TVX_FLOAT32));
}

#if TVX_DWT_X86

// ================================================================ 5/3, vector

// The column kernel once per vector type. V is a batch of NL lanes (8 or 16
// columns); the operations are overloads of vload (unaligned tile), vstore
// (aligned scratch), vstoreu, vloada, vadd, vsub, vsra1, vsra2, vset1. mem
// holds NL values per line position. The column goes back bottom up: its
// rows share few cache sets, and the lines read last are the ones still
// cached.
#define TVX_DEFINE_IDWT53_VN(NAME, ATTR, V, NL)                                                                \
    ATTR void NAME##_cas0(const tvx_dwt_t *dwt, TVX_INT32 *col, TVX_SIZE_T stride) {                           \
        const TVX_INT32 sn = dwt->sn, dn = dwt->dn;                                                            \
        const TVX_INT32 n = sn + dn;                                                                           \
        TVX_INT32 *mem = dwt->mem;                                                                             \
        const TVX_INT32 *L = col;                                                                              \
        const TVX_INT32 *H = col + (TVX_SIZE_T)sn * stride;                                                    \
        const V one = vset1(V{}, 1), two = vset1(V{}, 2);                                                      \
        V h0 = vload(V{}, H);                                                                                  \
        V prev = vsub(vload(V{}, L), vsra1(vadd(h0, one)));                                                    \
        TVX_INT32 k = 0;                                                                                       \
        for (; k + 1 < dn; ++k) {                                                                              \
            const V h1 = vload(V{}, H + (TVX_SIZE_T)(k + 1) * stride);                                         \
            const V next = vsub(vload(V{}, L + (TVX_SIZE_T)(k + 1) * stride), vsra2(vadd(vadd(h0, h1), two))); \
            vstore(mem + 2 * NL * k, prev);                                                                    \
            vstore(mem + 2 * NL * k + NL, vadd(h0, vsra1(vadd(prev, next))));                                  \
            prev = next;                                                                                       \
            h0 = h1;                                                                                           \
        }                                                                                                      \
        vstore(mem + 2 * NL * k, prev);                                                                        \
        if (sn > dn) {                                                                                         \
            const V next = vsub(vload(V{}, L + (TVX_SIZE_T)(k + 1) * stride), vsra1(vadd(h0, one)));           \
            vstore(mem + 2 * NL * k + NL, vadd(h0, vsra1(vadd(prev, next))));                                  \
            vstore(mem + 2 * NL * k + 2 * NL, next);                                                           \
        } else {                                                                                               \
            vstore(mem + 2 * NL * k + NL, vadd(h0, prev));                                                     \
        }                                                                                                      \
        for (TVX_INT32 i = n; i-- > 0;) vstoreu(col + (TVX_SIZE_T)i * stride, vloada(V{}, mem + NL * i));      \
    }                                                                                                          \
    ATTR void NAME##_cas1(const tvx_dwt_t *dwt, TVX_INT32 *col, TVX_SIZE_T stride) {                           \
        const TVX_INT32 sn = dwt->sn, dn = dwt->dn;                                                            \
        const TVX_INT32 n = sn + dn;                                                                           \
        TVX_INT32 *mem = dwt->mem;                                                                             \
        const TVX_INT32 *L = col;                                                                              \
        const TVX_INT32 *H = col + (TVX_SIZE_T)sn * stride;                                                    \
        const V one = vset1(V{}, 1), two = vset1(V{}, 2);                                                      \
        V h0 = vload(V{}, H);                                                                                  \
        V prev = dn > 1 ? vsub(vload(V{}, L), vsra2(vadd(vadd(h0, vload(V{}, H + stride)), two)))              \
                        : vsub(vload(V{}, L), vsra1(vadd(h0, one)));                                           \
        vstore(mem, vadd(h0, prev));                                                                           \
        TVX_INT32 k = 1;                                                                                       \
        for (; k < sn && k + 1 < dn; ++k) {                                                                    \
            h0 = vload(V{}, H + (TVX_SIZE_T)k * stride);                                                       \
            const V cur = vsub(vload(V{}, L + (TVX_SIZE_T)k * stride),                                         \
                               vsra2(vadd(vadd(h0, vload(V{}, H + (TVX_SIZE_T)(k + 1) * stride)), two)));      \
            vstore(mem + 2 * NL * k - NL, prev);                                                               \
            vstore(mem + 2 * NL * k, vadd(h0, vsra1(vadd(prev, cur))));                                        \
            prev = cur;                                                                                        \
        }                                                                                                      \
        if (k < sn) {                                                                                          \
            h0 = vload(V{}, H + (TVX_SIZE_T)k * stride);                                                       \
            const V cur = vsub(vload(V{}, L + (TVX_SIZE_T)k * stride), vsra1(vadd(h0, one)));                  \
            vstore(mem + 2 * NL * k - NL, prev);                                                               \
            vstore(mem + 2 * NL * k, vadd(h0, vsra1(vadd(prev, cur))));                                        \
            vstore(mem + 2 * NL * k + NL, cur);                                                                \
        } else {                                                                                               \
            vstore(mem + 2 * NL * k - NL, prev);                                                               \
            if (dn > sn) vstore(mem + 2 * NL * k, vadd(vload(V{}, H + (TVX_SIZE_T)k * stride), prev));         \
        }                                                                                                      \
        for (TVX_INT32 i = n; i-- > 0;) vstoreu(col + (TVX_SIZE_T)i * stride, vloada(V{}, mem + NL * i));      \
    }                                                                                                          \
    ATTR void NAME(const tvx_dwt_t *dwt, TVX_INT32 *col, TVX_SIZE_T stride) {                                  \
        if (dwt->cas == 0)                                                                                     \
            NAME##_cas0(dwt, col, stride);                                                                     \
        else                                                                                                   \
            NAME##_cas1(dwt, col, stride);                                                                     \
    }

// SSE2: two 4-lane registers per batch.
struct v8i_sse2 {
    __m128i a, b;
};
TVX_INLINE v8i_sse2 vset1(v8i_sse2, int x) { return {_mm_set1_epi32(x), _mm_set1_epi32(x)}; }
TVX_INLINE v8i_sse2 vload(v8i_sse2, const TVX_INT32 *p) {
    return {_mm_loadu_si128((const __m128i *)p), _mm_loadu_si128((const __m128i *)(p + 4))};
}
TVX_INLINE v8i_sse2 vloada(v8i_sse2, const TVX_INT32 *p) {
    return {_mm_load_si128((const __m128i *)p), _mm_load_si128((const __m128i *)(p + 4))};
}
TVX_INLINE void vstore(TVX_INT32 *p, v8i_sse2 v) {
    _mm_store_si128((__m128i *)p, v.a);
    _mm_store_si128((__m128i *)(p + 4), v.b);
}
TVX_INLINE void vstoreu(TVX_INT32 *p, v8i_sse2 v) {
    _mm_storeu_si128((__m128i *)p, v.a);
    _mm_storeu_si128((__m128i *)(p + 4), v.b);
}
TVX_INLINE v8i_sse2 vadd(v8i_sse2 x, v8i_sse2 y) { return {_mm_add_epi32(x.a, y.a), _mm_add_epi32(x.b, y.b)}; }
TVX_INLINE v8i_sse2 vsub(v8i_sse2 x, v8i_sse2 y) { return {_mm_sub_epi32(x.a, y.a), _mm_sub_epi32(x.b, y.b)}; }
TVX_INLINE v8i_sse2 vsra1(v8i_sse2 x) { return {_mm_srai_epi32(x.a, 1), _mm_srai_epi32(x.b, 1)}; }
TVX_INLINE v8i_sse2 vsra2(v8i_sse2 x) { return {_mm_srai_epi32(x.a, 2), _mm_srai_epi32(x.b, 2)}; }

TVX_DEFINE_IDWT53_VN(idwt53_v8_sse2, , v8i_sse2, 8)

// 16 columns fill whole cache lines: with a power-of-two row stride every
// row of a column falls into the same cache set, so each line fetched should
// be used completely.
struct v16i_sse2 {
    v8i_sse2 lo, hi;
};
TVX_INLINE v16i_sse2 vset1(v16i_sse2, int x) { return {vset1(v8i_sse2{}, x), vset1(v8i_sse2{}, x)}; }
TVX_INLINE v16i_sse2 vload(v16i_sse2, const TVX_INT32 *p) { return {vload(v8i_sse2{}, p), vload(v8i_sse2{}, p + 8)}; }
TVX_INLINE v16i_sse2 vloada(v16i_sse2, const TVX_INT32 *p) {
    return {vloada(v8i_sse2{}, p), vloada(v8i_sse2{}, p + 8)};
}
TVX_INLINE void vstore(TVX_INT32 *p, v16i_sse2 v) {
    vstore(p, v.lo);
    vstore(p + 8, v.hi);
}
TVX_INLINE void vstoreu(TVX_INT32 *p, v16i_sse2 v) {
    vstoreu(p, v.lo);
    vstoreu(p + 8, v.hi);
}
TVX_INLINE v16i_sse2 vadd(v16i_sse2 x, v16i_sse2 y) { return {vadd(x.lo, y.lo), vadd(x.hi, y.hi)}; }
TVX_INLINE v16i_sse2 vsub(v16i_sse2 x, v16i_sse2 y) { return {vsub(x.lo, y.lo), vsub(x.hi, y.hi)}; }
TVX_INLINE v16i_sse2 vsra1(v16i_sse2 x) { return {vsra1(x.lo), vsra1(x.hi)}; }
TVX_INLINE v16i_sse2 vsra2(v16i_sse2 x) { return {vsra2(x.lo), vsra2(x.hi)}; }

TVX_DEFINE_IDWT53_VN(idwt53_v16_sse2, , v16i_sse2, 16)

// Rows: the low-pass updates of 4 consecutive positions at once, the
// predictions from them and their neighbours shifted in by one lane, then
// interleaved into the scratch line. Lines too short for one full block, and
// the last samples of every line, take the plain sweep.
TVX_INLINE __m128i upd2_sse2(__m128i l, __m128i ha, __m128i hb, __m128i two) {
    return _mm_sub_epi32(l, _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(ha, hb), two), 2));
}
TVX_INLINE __m128i pred2_sse2(__m128i h, __m128i xa, __m128i xb) {
    return _mm_add_epi32(h, _mm_srai_epi32(_mm_add_epi32(xa, xb), 1));
}
TVX_INLINE __m128i loadu4(const TVX_INT32 *p) { return _mm_loadu_si128((const __m128i *)p); }

void idwt53_h_sse2(const tvx_dwt_t *dwt, TVX_INT32 *tiledp) {
    const TVX_INT32 sn = dwt->sn, dn = dwt->dn;
    const TVX_INT32 n = sn + dn;
    if (dn < 9 || sn < 9) {
        idwt53_h_plain(dwt, tiledp);
        return;
    }
    const TVX_INT32 *L = tiledp;
    const TVX_INT32 *H = tiledp + sn;
    TVX_INT32 *X = dwt->mem;
    const __m128i two = _mm_set1_epi32(2);
    if (dwt->cas == 0) {
        // E[k] = rebuilt X[2k], O[k] = rebuilt X[2k + 1].
        const TVX_INT32 e0 = upd1(L[0], H[0]);
        __m128i ecur = upd2_sse2(loadu4(L + 1), loadu4(H), loadu4(H + 1), two);  // E[1..4]
        X[0] = e0;
        X[1] = pred2(H[0], e0, _mm_cvtsi128_si32(ecur));
        TVX_INT32 k = 1;
        for (; k + 8 <= dn; k += 4) {
            const __m128i enext = upd2_sse2(loadu4(L + k + 4), loadu4(H + k + 3), loadu4(H + k + 4), two);
            const __m128i eshift = _mm_or_si128(_mm_srli_si128(ecur, 4), _mm_slli_si128(enext, 12));
            const __m128i o = pred2_sse2(loadu4(H + k), ecur, eshift);
            _mm_storeu_si128((__m128i *)(X + 2 * k), _mm_unpacklo_epi32(ecur, o));
            _mm_storeu_si128((__m128i *)(X + 2 * k + 4), _mm_unpackhi_epi32(ecur, o));
            ecur = enext;
        }
        line53_cas0_from(L, H, 1, X, sn, dn, k, _mm_cvtsi128_si32(ecur));
    } else {
        // E[k] = rebuilt X[2k + 1], O[k] = rebuilt X[2k].
        const TVX_INT32 e0 = upd2(L[0], H[0], H[1]);
        X[0] = pred1(H[0], e0);
        __m128i eprev = _mm_set_epi32(e0, 0, 0, 0);  // lane 3 holds E[k - 1]
        TVX_INT32 k = 1;
        for (; k + 4 < dn && k + 3 < sn; k += 4) {
            const __m128i ecur = upd2_sse2(loadu4(L + k), loadu4(H + k), loadu4(H + k + 1), two);
            const __m128i eshift = _mm_or_si128(_mm_slli_si128(ecur, 4), _mm_srli_si128(eprev, 12));
            const __m128i o = pred2_sse2(loadu4(H + k), eshift, ecur);
            _mm_storeu_si128((__m128i *)(X + 2 * k - 1), _mm_unpacklo_epi32(eshift, o));
            _mm_storeu_si128((__m128i *)(X + 2 * k + 3), _mm_unpackhi_epi32(eshift, o));
            eprev = ecur;
        }
        line53_cas1_from(L, H, 1, X, sn, dn, k, _mm_cvtsi128_si32(_mm_shuffle_epi32(eprev, 0xFF)));
    }
    memcpy(tiledp, X, static_cast<TVX_SIZE_T>(n) * sizeof(TVX_INT32));
}

#define TVX_AVX2 __attribute__((target("avx2")))

// ================================================================ 9/7, vector

// The lifting once per vector type. F is one element (8 lanes) with
// overloads fload (16-byte aligned), fstore, fadd, fsub, fmul, fset1.
#define TVX_DEFINE_V8_DECODE(NAME, ATTR, F)                                                                  \
    ATTR void NAME##_scale(tvx_v8_t *w, TVX_INT32 parity, TVX_UINT32 start, TVX_UINT32 end, TVX_FLOAT32 k) { \
        if (start >= end) return;                                                                            \
        const F kk = fset1(F{}, k);                                                                          \
        TVX_FLOAT32 *p = w[parity + 2 * (TVX_SIZE_T)start].f;                                                \
        for (TVX_UINT32 i = start; i < end; ++i, p += 16) fstore(p, fmul(fload(F{}, p), kk));                \
    }                                                                                                        \
    ATTR void NAME##_update(tvx_v8_t *w, TVX_INT32 parity, TVX_UINT32 start, TVX_UINT32 end, TVX_INT32 m,    \
                            TVX_FLOAT32 c) {                                                                 \
        const TVX_UINT32 um = m > 0 ? (TVX_UINT32)m : 0;                                                     \
        const TVX_UINT32 imax = end < um ? end : um;                                                         \
        const F cc = fset1(F{}, c);                                                                          \
        TVX_UINT32 i = start;                                                                                \
        if (parity == 0 && i == 0 && i < imax) {                                                             \
            const F r = fload(F{}, w[1].f);                                                                  \
            fstore(w[0].f, fsub(fload(F{}, w[0].f), fmul(fadd(r, r), cc)));                                  \
            i = 1;                                                                                           \
        }                                                                                                    \
        if (i < imax) {                                                                                      \
            TVX_FLOAT32 *p = w[parity + 2 * (TVX_SIZE_T)i].f;                                                \
            F left = fload(F{}, p - 8);                                                                      \
            for (; i < imax; ++i, p += 16) {                                                                 \
                const F right = fload(F{}, p + 8);                                                           \
                fstore(p, fsub(fload(F{}, p), fmul(fadd(left, right), cc)));                                 \
                left = right;                                                                                \
            }                                                                                                \
        }                                                                                                    \
        if (m >= 0 && um >= start && um < end && parity + 2 * (TVX_SIZE_T)um >= 1) {                         \
            const F c2 = fset1(F{}, c + c);                                                                  \
            TVX_FLOAT32 *p = w[parity + 2 * (TVX_SIZE_T)um].f;                                               \
            fstore(p, fsub(fload(F{}, p), fmul(fload(F{}, p - 8), c2)));                                     \
        }                                                                                                    \
    }                                                                                                        \
    ATTR void NAME(tvx_v8dwt_t *dwt) {                                                                       \
        if (v8_is_single(dwt)) return;                                                                       \
        v8_lift(dwt, NAME##_scale, NAME##_update);                                                           \
    }

struct v8f_sse2 {
    __m128 a, b;
};
TVX_INLINE v8f_sse2 fset1(v8f_sse2, TVX_FLOAT32 x) { return {_mm_set1_ps(x), _mm_set1_ps(x)}; }
TVX_INLINE v8f_sse2 fload(v8f_sse2, const TVX_FLOAT32 *p) { return {_mm_load_ps(p), _mm_load_ps(p + 4)}; }
TVX_INLINE void fstore(TVX_FLOAT32 *p, v8f_sse2 v) {
    _mm_store_ps(p, v.a);
    _mm_store_ps(p + 4, v.b);
}
TVX_INLINE v8f_sse2 fadd(v8f_sse2 x, v8f_sse2 y) { return {_mm_add_ps(x.a, y.a), _mm_add_ps(x.b, y.b)}; }
TVX_INLINE v8f_sse2 fsub(v8f_sse2 x, v8f_sse2 y) { return {_mm_sub_ps(x.a, y.a), _mm_sub_ps(x.b, y.b)}; }
TVX_INLINE v8f_sse2 fmul(v8f_sse2 x, v8f_sse2 y) { return {_mm_mul_ps(x.a, y.a), _mm_mul_ps(x.b, y.b)}; }

TVX_DEFINE_V8_DECODE(v8_decode_sse2, , v8f_sse2)

// The work array is only 16-byte aligned: unaligned 8-lane moves.
struct v8f_avx2 {
    __m256 a;
};
TVX_AVX2 TVX_INLINE v8f_avx2 fset1(v8f_avx2, TVX_FLOAT32 x) { return {_mm256_set1_ps(x)}; }
TVX_AVX2 TVX_INLINE v8f_avx2 fload(v8f_avx2, const TVX_FLOAT32 *p) { return {_mm256_loadu_ps(p)}; }
TVX_AVX2 TVX_INLINE void fstore(TVX_FLOAT32 *p, v8f_avx2 v) { _mm256_storeu_ps(p, v.a); }
TVX_AVX2 TVX_INLINE v8f_avx2 fadd(v8f_avx2 x, v8f_avx2 y) { return {_mm256_add_ps(x.a, y.a)}; }
TVX_AVX2 TVX_INLINE v8f_avx2 fsub(v8f_avx2 x, v8f_avx2 y) { return {_mm256_sub_ps(x.a, y.a)}; }
TVX_AVX2 TVX_INLINE v8f_avx2 fmul(v8f_avx2 x, v8f_avx2 y) { return {_mm256_mul_ps(x.a, y.a)}; }

TVX_DEFINE_V8_DECODE(v8_decode_avx2, TVX_AVX2, v8f_avx2)

// Groups of 8 rows: 4 x 4 transposes between rows and elements.
void v8_interleave_h_sse2(tvx_v8dwt_t *dwt, const TVX_FLOAT32 *a, TVX_SIZE_T width, TVX_UINT32 n) {
    if (n < 8) {
        v8_interleave_h_plain(dwt, a, width, n);
        return;
    }
    tvx_v8_t *w = dwt->wavelet;
    for (int band = 0; band < 2; ++band) {
        const TVX_SIZE_T parity = band == 0 ? static_cast<TVX_SIZE_T>(dwt->cas) : 1 - static_cast<TVX_SIZE_T>(dwt->cas);
        const TVX_FLOAT32 *src = band == 0 ? a : a + dwt->sn;
        const TVX_UINT32 x0 = band == 0 ? dwt->win_l_x0 : dwt->win_h_x0;
        const TVX_UINT32 x1 = band == 0 ? dwt->win_l_x1 : dwt->win_h_x1;
        TVX_UINT32 i = x0;
        for (; i < x1 && x1 - i >= 4; i += 4) {
            for (int half = 0; half < 2; ++half) {
                const TVX_FLOAT32 *r = src + static_cast<TVX_SIZE_T>(4 * half) * width + i;
                __m128 r0 = _mm_loadu_ps(r);
                __m128 r1 = _mm_loadu_ps(r + width);
                __m128 r2 = _mm_loadu_ps(r + 2 * width);
                __m128 r3 = _mm_loadu_ps(r + 3 * width);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                TVX_FLOAT32 *e = w[parity + 2 * static_cast<TVX_SIZE_T>(i)].f + 4 * half;
                _mm_store_ps(e, r0);
                _mm_store_ps(e + 16, r1);
                _mm_store_ps(e + 32, r2);
                _mm_store_ps(e + 48, r3);
            }
        }
        for (; i < x1; ++i) {
            tvx_v8_t *e = w + parity + 2 * static_cast<TVX_SIZE_T>(i);
            for (TVX_UINT32 l = 0; l < 8; ++l) e->f[l] = src[l * width + i];
        }
    }
}

void v8_store_h_sse2(const tvx_v8_t *w, TVX_FLOAT32 *a, TVX_SIZE_T width, TVX_UINT32 count, TVX_UINT32 n) {
    if (n < 8) {
        v8_store_h_plain(w, a, width, count, n);
        return;
    }
    TVX_UINT32 k = 0;
    for (; k + 4 <= count; k += 4) {
        for (int half = 0; half < 2; ++half) {
            const TVX_FLOAT32 *e = w[k].f + 4 * half;
            __m128 r0 = _mm_load_ps(e);
            __m128 r1 = _mm_load_ps(e + 8);
            __m128 r2 = _mm_load_ps(e + 16);
            __m128 r3 = _mm_load_ps(e + 24);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            TVX_FLOAT32 *r = a + static_cast<TVX_SIZE_T>(4 * half) * width + k;
            _mm_storeu_ps(r, r0);
            _mm_storeu_ps(r + width, r1);
            _mm_storeu_ps(r + 2 * width, r2);
            _mm_storeu_ps(r + 3 * width, r3);
        }
    }
    for (; k < count; ++k)
        for (TVX_UINT32 l = 0; l < 8; ++l) a[l * width + k] = w[k].f[l];
}

#endif  // TVX_DWT_X86

}  // namespace

void tvx_dwt_dsp_init(tvx_dwt_dsp_t *dsp, unsigned cpu_flags) {
    const int level = tvx_cpu_level(cpu_flags);
    *dsp = {idwt53_h_plain,   idwt53_v8_plain,       idwt53_v16_plain, v8_interleave_h_plain,
            v8_store_h_plain, v8_interleave_v_plain, v8_store_v_plain, v8_decode_plain};
#if TVX_DWT_X86
    if (level < TVX_CPU_LEVEL_SSE2) return;
    dsp->idwt53_h = idwt53_h_sse2;
    dsp->idwt53_v8 = idwt53_v8_sse2;
    dsp->idwt53_v16 = idwt53_v16_sse2;
    dsp->v8_interleave_h = v8_interleave_h_sse2;
    dsp->v8_store_h = v8_store_h_sse2;
    dsp->v8_decode = v8_decode_sse2;
    if (level < TVX_CPU_LEVEL_AVX2) return;
    // 8-lane versions of the 5/3 column kernels measured slower than the
    // 4-lane ones (the column pass is bound by memory, not arithmetic), so
    // only the 9/7 lifting has its own AVX2 code.
    dsp->v8_decode = v8_decode_avx2;
#else
    TVX_ARG_NOT_USED(level);
#endif
}

// ================================================================ line entry points

namespace {

tvx_dwt_dsp_t this_cpu() {
    tvx_dwt_dsp_t dsp;
    tvx_dwt_dsp_init(&dsp, tvx_cpu_flags());
    return dsp;
}

void idwt53_v_with(const tvx_dwt_dsp_t *kern, const tvx_dwt_t *dwt, TVX_INT32 *col, TVX_SIZE_T stride,
                   TVX_INT32 nb_cols) {
    const TVX_INT32 n = dwt->sn + dwt->dn;
    if (dwt->cas == 0) {
        if (n <= 1) return;
    } else {
        if (n <= 0) return;
        if (n == 1) {
            for (TVX_INT32 c = 0; c < nb_cols; ++c) col[c] /= 2;
            return;
        }
        if (n == 2) {
            for (TVX_INT32 c = 0; c < nb_cols; ++c) idwt53_col_plain(dwt, col + c, stride);
            return;
        }
    }
    if (nb_cols == 16) {
        kern->idwt53_v16(dwt, col, stride);
        return;
    }
    if (nb_cols == 8) {
        kern->idwt53_v8(dwt, col, stride);
        return;
    }
    for (TVX_INT32 c = 0; c < nb_cols; ++c) idwt53_col_plain(dwt, col + c, stride);
}
}  // namespace

void tvx_idwt53_h(const tvx_dwt_t *dwt, TVX_INT32 *tiledp) { this_cpu().idwt53_h(dwt, tiledp); }

void tvx_v8dwt_line(tvx_v8dwt_t *dwt, TVX_UINT32 n, TVX_INT32 sn, TVX_INT32 cas) {
    dwt->wavelet = nullptr;
    dwt->sn = sn;
    dwt->dn = static_cast<TVX_INT32>(n - static_cast<TVX_UINT32>(sn));
    dwt->cas = cas;
    dwt->win_l_x0 = 0;
    dwt->win_l_x1 = static_cast<TVX_UINT32>(dwt->sn);
    dwt->win_h_x0 = 0;
    dwt->win_h_x1 = static_cast<TVX_UINT32>(dwt->dn);
}

void tvx_idwt53_v(const tvx_dwt_t *dwt, TVX_INT32 *tiledp_col, TVX_SIZE_T stride, TVX_INT32 nb_cols) {
    const tvx_dwt_dsp_t dsp = this_cpu();
    // Batches of 16 need a larger scratch than callers of this entry provide.
    if (nb_cols > 8) {
        for (TVX_INT32 c = 0; c < nb_cols; ++c) idwt53_v_with(&dsp, dwt, tiledp_col + c, stride, 1);
        return;
    }
    idwt53_v_with(&dsp, dwt, tiledp_col, stride, nb_cols);
}

// ================================================================ tile level

TVX_UINT32 tvx_dwt_max_resolution(tvx_tcd_resolution_t *TVX_RESTRICT r, TVX_UINT32 i) {
    TVX_UINT32 mr = 0;
    for (TVX_UINT32 k = 1; k < i; ++k) {
        const TVX_UINT32 w = static_cast<TVX_UINT32>(r[k].x1 - r[k].x0);
        const TVX_UINT32 h = static_cast<TVX_UINT32>(r[k].y1 - r[k].y0);
        if (mr < w) mr = w;
        if (mr < h) mr = h;
    }
    return mr;
}

namespace {

TVX_INLINE TVX_UINT32 res_width(const tvx_tcd_resolution_t *r) { return static_cast<TVX_UINT32>(r->x1 - r->x0); }
TVX_INLINE TVX_UINT32 res_height(const tvx_tcd_resolution_t *r) { return static_cast<TVX_UINT32>(r->y1 - r->y0); }

// Row stride of the buffer: the width of the highest decoded resolution.
TVX_INLINE TVX_UINT32 buffer_stride(const tvx_tcd_tilecomp_t *tilec) {
    return res_width(&tilec->resolutions[tilec->minimum_num_resolutions - 1]);
}

// Columns [min_j, max_j) in batches of 16, then at most one of 8, then the
// rest one by one; mem holds 16 values per line position.
void idwt53_cols(const tvx_dwt_dsp_t *kern, const tvx_dwt_t *v, TVX_INT32 *tiledp, TVX_SIZE_T w, TVX_UINT32 min_j,
                 TVX_UINT32 max_j) {
    TVX_UINT32 j = min_j;
    for (; j < max_j && max_j - j >= 16; j += 16) idwt53_v_with(kern, v, tiledp + j, w, 16);
    if (j < max_j && max_j - j >= 8) {
        idwt53_v_with(kern, v, tiledp + j, w, 8);
        j += 8;
    }
    if (j < max_j) idwt53_v_with(kern, v, tiledp + j, w, static_cast<TVX_INT32>(max_j - j));
}

}  // namespace

tvx_dwt_scratch_t *tvx_dwt_scratch_create(unsigned cpu_flags) {
    tvx_dwt_scratch_t *s = static_cast<tvx_dwt_scratch_t *>(tvx_calloc(1, sizeof(tvx_dwt_scratch_t)));
    if (s) tvx_dwt_dsp_init(&s->dsp, cpu_flags);
    return s;
}

void tvx_dwt_scratch_destroy(tvx_dwt_scratch_t *scratch) {
    if (!scratch) return;
    tvx_aligned_free(scratch->lines);
    tvx_free(scratch);
}

namespace {

// Line buffers are rounded up to whole cache lines: concurrent jobs share at
// most the line at a boundary.
constexpr TVX_SIZE_T k_line_align = 64;

// Room for nb_lines line buffers of line_bytes each; returns the stride
// between them, 0 on failure. The contents are not kept.
TVX_SIZE_T scratch_reserve(tvx_dwt_scratch_t *s, TVX_SIZE_T nb_lines, TVX_SIZE_T line_bytes) {
    if (line_bytes > SIZE_MAX - k_line_align) return 0;
    const TVX_SIZE_T stride = (line_bytes + k_line_align - 1) & ~(k_line_align - 1);
    if (nb_lines == 0 || stride > SIZE_MAX / nb_lines) return 0;
    const TVX_SIZE_T lines = stride * nb_lines;
    if (lines > s->lines_size) {
        tvx_aligned_free(s->lines);
        s->lines_size = 0;
        s->lines = tvx_aligned_32_malloc(lines);
        if (!s->lines) return 0;
        s->lines_size = lines;
    }
    return stride;
}

TVX_INLINE void *scratch_line(const tvx_dwt_scratch_t *s, TVX_SIZE_T stride, TVX_UINT32 i) {
    return static_cast<TVX_BYTE *>(s->lines) + stride * i;
}

// Line buffers for one job per thread; the calling thread uses the first
// while no job runs.
TVX_SIZE_T scratch_slots(int num_threads) { return num_threads > 1 ? static_cast<TVX_SIZE_T>(num_threads) : 1; }

}  // namespace

namespace {

void v97_rows(const tvx_dwt_dsp_t *kern, tvx_v8dwt_t *h, TVX_FLOAT32 *aj, TVX_SIZE_T w, TVX_UINT32 rw,
              TVX_UINT32 nb_rows) {
    for (TVX_UINT32 j = 0; j < nb_rows && nb_rows - j >= 8; j += 8, aj += 8 * w) {
        kern->v8_interleave_h(h, aj, w, 8);
        kern->v8_decode(h);
        kern->v8_store_h(h->wavelet, aj, w, rw, 8);
    }
}

// Two groups of 8 adjacent columns loaded and stored in one walk down the
// columns, so that every cache line of a row is used whole: with a
// power-of-two row stride all rows of a column share one cache set, and a
// second walk would fetch every line again.
void v97_load_16_cols(tvx_v8dwt_t *v, tvx_v8_t *wb, const TVX_FLOAT32 *aj, TVX_SIZE_T w) {
    tvx_v8_t *wa = v->wavelet;
    const TVX_SIZE_T lo = static_cast<TVX_SIZE_T>(v->cas), hi = 1 - static_cast<TVX_SIZE_T>(v->cas);
    for (TVX_UINT32 i = v->win_l_x0; i < v->win_l_x1; ++i) {
        const TVX_FLOAT32 *src = aj + i * w;
        memcpy(wa[lo + 2 * static_cast<TVX_SIZE_T>(i)].f, src, 8 * sizeof(TVX_FLOAT32));
        memcpy(wb[lo + 2 * static_cast<TVX_SIZE_T>(i)].f, src + 8, 8 * sizeof(TVX_FLOAT32));
    }
    const TVX_FLOAT32 *ah = aj + static_cast<TVX_SIZE_T>(v->sn) * w;
    for (TVX_UINT32 i = v->win_h_x0; i < v->win_h_x1; ++i) {
        const TVX_FLOAT32 *src = ah + i * w;
        memcpy(wa[hi + 2 * static_cast<TVX_SIZE_T>(i)].f, src, 8 * sizeof(TVX_FLOAT32));
        memcpy(wb[hi + 2 * static_cast<TVX_SIZE_T>(i)].f, src + 8, 8 * sizeof(TVX_FLOAT32));
    }
}

// Bottom up, as the 5/3 columns.
void v97_store_16_cols(const tvx_v8_t *wa, const tvx_v8_t *wb, TVX_FLOAT32 *aj, TVX_SIZE_T w, TVX_UINT32 rh) {
    for (TVX_UINT32 k = rh; k-- > 0;) {
        memcpy(aj + k * w, wa[k].f, 8 * sizeof(TVX_FLOAT32));
        memcpy(aj + k * w + 8, wb[k].f, 8 * sizeof(TVX_FLOAT32));
    }
}

// Columns [0, nb_cols) rounded down to a multiple of 8; v->wavelet holds
// 2 x rh elements.
void v97_cols(const tvx_dwt_dsp_t *kern, tvx_v8dwt_t *v, TVX_FLOAT32 *aj, TVX_SIZE_T w, TVX_UINT32 rh,
              TVX_UINT32 nb_cols) {
    TVX_UINT32 j = 0;
    tvx_v8dwt_t vb = *v;
    vb.wavelet = v->wavelet + rh;
    for (; j < nb_cols && nb_cols - j >= 16; j += 16, aj += 16) {
        v97_load_16_cols(v, vb.wavelet, aj, w);
        kern->v8_decode(v);
        kern->v8_decode(&vb);
        v97_store_16_cols(v->wavelet, vb.wavelet, aj, w, rh);
    }
    for (; j < nb_cols && nb_cols - j >= 8; j += 8, aj += 8) {
        kern->v8_interleave_v(v, aj, w, 8);
        kern->v8_decode(v);
        kern->v8_store_v(v->wavelet, aj, w, rh, 8);
    }
}

}  // namespace

namespace {

// One synthesis level on a buffer in quadrant layout: rw x rh samples at
// data with row stride w. A row holds h_sn low-pass values, then its
// high-pass ones; h_cas is the parity of its first position (v_sn and v_cas
// the same down a column). The column pass covers columns [col0, col1)
// only: whole-tile reconstruction takes them all, a window the ones it
// keeps.
struct level_t {
    void *data;
    TVX_UINT32 w;
    TVX_UINT32 rw, rh;
    TVX_INT32 h_sn, h_cas;
    TVX_INT32 v_sn, v_cas;
    TVX_UINT32 col0, col1;
};

// What every level of one reconstruction shares: the pool, and line
// buffers for as many jobs as can run at once (the first also serves the
// calling thread).
struct pass_ctx {
    tvx_thread_pool_t *tp;
    int num_threads;
    const tvx_dwt_dsp_t *kern;
    tvx_dwt_scratch_t *scratch;
    TVX_SIZE_T line_stride;
};

// Line buffers of line_bytes for every job of a pass; false on failure.
TVX_BOOL pass_ctx_init(pass_ctx *ctx, tvx_thread_pool_t *tp, tvx_dwt_scratch_t *scratch, TVX_SIZE_T line_bytes) {
    ctx->tp = tp;
    ctx->num_threads = tp ? tvx_thread_pool_get_thread_count(tp) : 0;  // no pool: the calling thread
    ctx->kern = &scratch->dsp;
    ctx->scratch = scratch;
    ctx->line_stride = scratch_reserve(scratch, scratch_slots(ctx->num_threads), line_bytes);
    return ctx->line_stride != 0;
}

TVX_SIZE_T lines53_bytes(TVX_UINT32 mr) { return static_cast<TVX_SIZE_T>(mr) * 16 * sizeof(TVX_INT32); }  // 16 columns
TVX_SIZE_T lines97_bytes(TVX_UINT32 mr) { return 2 * static_cast<TVX_SIZE_T>(mr) * sizeof(tvx_v8_t); }  // 2 x 8 columns

// One pass of a level: its lines split over the pool, each part working in
// its own line buffer.
struct pass_t {
    const pass_ctx *ctx;
    const level_t *lv;
    union {
        tvx_dwt_t d53;
        tvx_v8dwt_t d97;
    };
};

// Samples a part should hold at least: below that, queueing and waking cost
// more than the part saves (a codestream of many tiny tiles spent its time in
// the pool's locks).
constexpr size_t k_part_samples = 4096;

// n lines of line_len samples each, cut on multiples of unit.
void run_pass(const pass_ctx *ctx, pass_t *pass, size_t n, size_t unit, size_t line_len, tvx_range_fn fn) {
    const size_t min_items = line_len ? (k_part_samples + line_len - 1) / line_len : n;
    tvx_thread_pool_run_ranges(ctx->tp, n, static_cast<size_t>(ctx->num_threads), min_items, unit, fn, pass);
}

template <typename T>
T *pass_line(const pass_t *p, TVX_UINT32 part) {
    return static_cast<T *>(scratch_line(p->ctx->scratch, p->ctx->line_stride, part));
}

void rows53(void *v, TVX_UINT32 part, size_t begin, size_t end) {
    const pass_t *p = static_cast<const pass_t *>(v);
    tvx_dwt_t h = p->d53;
    h.mem = pass_line<TVX_INT32>(p, part);
    TVX_INT32 *tiledp = static_cast<TVX_INT32 *>(p->lv->data);
    for (size_t j = begin; j < end; ++j) p->ctx->kern->idwt53_h(&h, tiledp + j * p->lv->w);
}

void cols53(void *v, TVX_UINT32 part, size_t begin, size_t end) {
    const pass_t *p = static_cast<const pass_t *>(v);
    tvx_dwt_t c = p->d53;
    c.mem = pass_line<TVX_INT32>(p, part);
    idwt53_cols(p->ctx->kern, &c, static_cast<TVX_INT32 *>(p->lv->data), p->lv->w,
                p->lv->col0 + static_cast<TVX_UINT32>(begin), p->lv->col0 + static_cast<TVX_UINT32>(end));
}

void level_53(const pass_ctx *ctx, const level_t *lv) {
    const TVX_UINT32 rw = lv->rw, rh = lv->rh;
    pass_t pass;
    pass.ctx = ctx;
    pass.lv = lv;
    pass.d53.mem = nullptr;
    pass.d53.sn = lv->h_sn;
    pass.d53.dn = static_cast<TVX_INT32>(rw - static_cast<TVX_UINT32>(lv->h_sn));
    pass.d53.cas = lv->h_cas;
    run_pass(ctx, &pass, rh, 1, rw, rows53);

    pass.d53.sn = lv->v_sn;
    pass.d53.dn = static_cast<TVX_INT32>(rh - static_cast<TVX_UINT32>(lv->v_sn));
    pass.d53.cas = lv->v_cas;
    // Chunks of whole 16-column batches: only the last may need narrower ones.
    run_pass(ctx, &pass, lv->col1 - lv->col0, 16, rh, cols53);
}

// Rows [begin, end), a multiple of 8 of them.
void rows97(void *v, TVX_UINT32 part, size_t begin, size_t end) {
    const pass_t *p = static_cast<const pass_t *>(v);
    tvx_v8dwt_t h = p->d97;
    h.wavelet = pass_line<tvx_v8_t>(p, part);
    v97_rows(p->ctx->kern, &h, static_cast<TVX_FLOAT32 *>(p->lv->data) + begin * p->lv->w, p->lv->w, p->lv->rw,
             static_cast<TVX_UINT32>(end - begin));
}

// Columns [begin, end) of the kept ones, a multiple of 8 of them.
void cols97(void *v, TVX_UINT32 part, size_t begin, size_t end) {
    const pass_t *p = static_cast<const pass_t *>(v);
    tvx_v8dwt_t c = p->d97;
    c.wavelet = pass_line<tvx_v8_t>(p, part);
    v97_cols(p->ctx->kern, &c, static_cast<TVX_FLOAT32 *>(p->lv->data) + p->lv->col0 + begin, p->lv->w, p->lv->rh,
             static_cast<TVX_UINT32>(end - begin));
}

void level_97(const pass_ctx *ctx, const level_t *lv) {
    const tvx_dwt_dsp_t *kern = ctx->kern;
    TVX_FLOAT32 *const data = static_cast<TVX_FLOAT32 *>(lv->data);
    const TVX_UINT32 rw = lv->rw, rh = lv->rh, w = lv->w;
    pass_t pass;
    pass.ctx = ctx;
    pass.lv = lv;

    // Groups of 8 rows over the pool, then the rest here.
    tvx_v8dwt_line(&pass.d97, rw, lv->h_sn, lv->h_cas);
    run_pass(ctx, &pass, rh & ~7U, 8, rw, rows97);
    if (rh & 7U) {
        tvx_v8dwt_t h = pass.d97;
        h.wavelet = static_cast<tvx_v8_t *>(scratch_line(ctx->scratch, ctx->line_stride, 0));
        TVX_FLOAT32 *aj = data + static_cast<TVX_SIZE_T>(rh & ~7U) * w;
        kern->v8_interleave_h(&h, aj, w, rh & 7U);
        kern->v8_decode(&h);
        kern->v8_store_h(h.wavelet, aj, w, rw, rh & 7U);
    }

    // Groups of 8 columns likewise, in chunks of whole pairs of groups,
    // which are walked together.
    tvx_v8dwt_line(&pass.d97, rh, lv->v_sn, lv->v_cas);
    const TVX_UINT32 ncols = lv->col1 - lv->col0;
    run_pass(ctx, &pass, ncols & ~7U, 16, rh, cols97);
    if (ncols & 7U) {
        tvx_v8dwt_t v = pass.d97;
        v.wavelet = static_cast<tvx_v8_t *>(scratch_line(ctx->scratch, ctx->line_stride, 0));
        TVX_FLOAT32 *aj = data + lv->col0 + (ncols & ~7U);
        kern->v8_interleave_v(&v, aj, w, ncols & 7U);
        kern->v8_decode(&v);
        kern->v8_store_v(v.wavelet, aj, w, rh, ncols & 7U);
    }
}

typedef void (*level_fn)(const pass_ctx *ctx, const level_t *lv);

// Levels 1 .. numres-1 of a whole tile-component, in place in its buffer.
TVX_BOOL decode_tile_levels(tvx_thread_pool_t *tp, tvx_dwt_scratch_t *scratch, tvx_tcd_tilecomp_t *tilec,
                            TVX_UINT32 numres, bool real) {
    if (numres <= 1U) return TVX_TRUE;
    tvx_tcd_resolution_t *res = tilec->resolutions;
    const TVX_UINT32 mr = tvx_dwt_max_resolution(res, numres);
    // Every level is empty: nothing to rebuild, which is not a memory failure.
    if (mr == 0) return TVX_TRUE;
    pass_ctx ctx;
    if (!pass_ctx_init(&ctx, tp, scratch, real ? lines97_bytes(mr) : lines53_bytes(mr))) return TVX_FALSE;
    const level_fn fn = real ? level_97 : level_53;
    level_t lv;
    lv.data = tilec->data;
    lv.w = buffer_stride(tilec);
    for (TVX_UINT32 r = 1; r < numres; ++r) {
        lv.rw = res_width(&res[r]);
        lv.rh = res_height(&res[r]);
        // A level without samples changes nothing; its buffer may not exist.
        if (lv.rw == 0 || lv.rh == 0) continue;
        lv.h_sn = static_cast<TVX_INT32>(res_width(&res[r - 1]));
        lv.v_sn = static_cast<TVX_INT32>(res_height(&res[r - 1]));
        lv.h_cas = res[r].x0 % 2;
        lv.v_cas = res[r].y0 % 2;
        lv.col0 = 0;
        lv.col1 = lv.rw;
        fn(&ctx, &lv);
    }
    return TVX_TRUE;
}

// The decoder's scratch, made at its first tile.
tvx_dwt_scratch_t *tcd_scratch(tvx_tcd_t *p_tcd) {
    if (!p_tcd->dwt_scratch) p_tcd->dwt_scratch = tvx_dwt_scratch_create(p_tcd->cpu_flags);
    return p_tcd->dwt_scratch;
}

TVX_BOOL decode_tile_own_scratch(tvx_thread_pool_t *tp, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres, bool real) {
    tvx_dwt_scratch_t scratch = {};
    tvx_dwt_dsp_init(&scratch.dsp, tvx_cpu_flags());
    const TVX_BOOL ok = decode_tile_levels(tp, &scratch, tilec, numres, real);
    tvx_aligned_free(scratch.lines);
    return ok;
}

TVX_BOOL decode_partial(tvx_thread_pool_t *tp, tvx_dwt_scratch_t *scratch, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres,
                        bool real);

TVX_BOOL decode_partial_own_scratch(tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres, bool real) {
    tvx_dwt_scratch_t scratch = {};
    tvx_dwt_dsp_init(&scratch.dsp, tvx_cpu_flags());
    const TVX_BOOL ok = decode_partial(nullptr, &scratch, tilec, numres, real);
    tvx_aligned_free(scratch.lines);
    return ok;
}

TVX_BOOL decode_with_tcd(tvx_tcd_t *p_tcd, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres, bool real) {
    tvx_dwt_scratch_t *scratch = tcd_scratch(p_tcd);
    if (!scratch) return TVX_FALSE;
    if (!p_tcd->whole_tile_decoding) return decode_partial(p_tcd->thread_pool, scratch, tilec, numres, real);
    return decode_tile_levels(p_tcd->thread_pool, scratch, tilec, numres, real);
}

}  // namespace

TVX_BOOL tvx_dwt_decode_tile(tvx_thread_pool_t *tp, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres) {
    return decode_tile_own_scratch(tp, tilec, numres, false);
}

TVX_BOOL tvx_dwt_decode_tile_97(tvx_thread_pool_t *tp, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres) {
    return decode_tile_own_scratch(tp, tilec, numres, true);
}

TVX_BOOL tvx_dwt_decode(tvx_tcd_t *p_tcd, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres) {
    return decode_with_tcd(p_tcd, tilec, numres, false);
}

TVX_BOOL tvx_dwt_decode_real(tvx_tcd_t *p_tcd, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres) {
    return decode_with_tcd(p_tcd, tilec, numres, true);
}

TVX_BOOL tvx_dwt_decode_partial_tile(tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres) {
    return decode_partial_own_scratch(tilec, numres, false);
}

TVX_BOOL tvx_dwt_decode_partial_97(tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres) {
    return decode_partial_own_scratch(tilec, numres, true);
}

// ================================================================ window-limited reconstruction
//
// Only what the window depends on is rebuilt. Going down from the window,
// each level's line part is the part it must deliver widened by as many
// samples as the filter has lifting steps: a whole-line kernel run on that
// part mirrors at its ends where the true line goes on, which spoils one
// more sample per step from each end and no further. The part's low-pass
// samples are then what the level below must deliver. The kernels are the
// whole-tile ones, run on one window-sized buffer in quadrant layout: each
// level's low-pass quadrant is what the level below kept, moved into place,
// and its other quadrants come straight from the code-blocks' own buffers.

TVX_BOOL tvx_dwt_plan_line(TVX_UINT32 n, TVX_UINT32 sn, TVX_INT32 cas, TVX_UINT32 a, TVX_UINT32 b, TVX_UINT32 margin,
                           tvx_dwt_line_part_t *part) {
    if (a >= b || b > n || sn > n || (cas != 0 && cas != 1)) return TVX_FALSE;
    part->a = a;
    part->b = b;
    part->x0 = a > margin ? a - margin : 0;
    part->x1 = n - b > margin ? b + margin : n;
    // Low-pass index k sits at position 2k + cas, high-pass k at 2k + 1 - cas.
    part->l0 = (part->x0 + 1 - static_cast<TVX_UINT32>(cas)) / 2;
    part->l1 = (part->x1 + 1 - static_cast<TVX_UINT32>(cas)) / 2;
    part->h0 = (part->x0 + static_cast<TVX_UINT32>(cas)) / 2;
    part->h1 = (part->x1 + static_cast<TVX_UINT32>(cas)) / 2;
    part->cas = static_cast<TVX_INT32>((part->x0 + static_cast<TVX_UINT32>(cas)) & 1U);
    return part->l1 <= sn && part->h1 <= n - sn;
}

namespace {

// Filter margin of window reconstruction: the number of lifting steps.
constexpr TVX_UINT32 k_margin53 = 2;
constexpr TVX_UINT32 k_margin97 = 4;

// The line parts of every level, and the buffer that holds the largest.
struct window_plan {
    tvx_dwt_line_part_t x[TVX_J2K_MAXRLVLS], y[TVX_J2K_MAXRLVLS];
    TVX_UINT32 lowest;  // lowest level to rebuild; the ones below deliver nothing
    TVX_UINT32 buf_w, buf_h, mr;
};

TVX_BOOL plan_window(const tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres, TVX_UINT32 margin, window_plan *p) {
    const tvx_tcd_resolution_t *res = tilec->resolutions;
    const tvx_tcd_resolution_t *tr = &res[numres - 1];
    // The window in the coordinates of the highest level, from its origin.
    TVX_UINT32 ax = tr->win_x0 - static_cast<TVX_UINT32>(tr->x0), bx = tr->win_x1 - static_cast<TVX_UINT32>(tr->x0);
    TVX_UINT32 ay = tr->win_y0 - static_cast<TVX_UINT32>(tr->y0), by = tr->win_y1 - static_cast<TVX_UINT32>(tr->y0);
    p->buf_w = p->buf_h = p->mr = 0;
    p->lowest = numres;
    for (TVX_UINT32 r = numres - 1; r >= 1; --r) {
        if (ax >= bx || ay >= by) break;  // nothing wanted from this level, nor below it
        if (!tvx_dwt_plan_line(res_width(&res[r]), res_width(&res[r - 1]), res[r].x0 % 2, ax, bx, margin, &p->x[r]) ||
            !tvx_dwt_plan_line(res_height(&res[r]), res_height(&res[r - 1]), res[r].y0 % 2, ay, by, margin, &p->y[r]))
            return TVX_FALSE;
        p->lowest = r;
        const TVX_UINT32 pw = p->x[r].x1 - p->x[r].x0, ph = p->y[r].x1 - p->y[r].x0;
        p->buf_w = tvx_uint_max(p->buf_w, pw);
        p->buf_h = tvx_uint_max(p->buf_h, ph);
        ax = p->x[r].l0;
        bx = p->x[r].l1;
        ay = p->y[r].l0;
        by = p->y[r].l1;
    }
    p->mr = tvx_uint_max(p->buf_w, p->buf_h);
    return TVX_TRUE;
}

// Samples [x0, x1) x [y0, y1) of a band, from its origin, into dst (row
// stride in values): what its decoded code-blocks hold, zero elsewhere.
void fill_band(const tvx_tcd_resolution_t *res, const tvx_tcd_band_t *band, TVX_UINT32 x0, TVX_UINT32 y0, TVX_UINT32 x1,
               TVX_UINT32 y1, TVX_INT32 *dst, TVX_SIZE_T stride) {
    if (x0 >= x1 || y0 >= y1) return;
    for (TVX_UINT32 j = y0; j < y1; ++j)
        memset(dst + static_cast<TVX_SIZE_T>(j - y0) * stride, 0, static_cast<TVX_SIZE_T>(x1 - x0) * sizeof(TVX_INT32));
    const TVX_SIZE_T nprec = static_cast<TVX_SIZE_T>(res->pw) * res->ph;
    for (TVX_SIZE_T precno = 0; precno < nprec; ++precno) {
        const tvx_tcd_precinct_t *prc = &band->precincts[precno];
        if (!prc->cblks_made) continue;  // no packet brought it data
        if (static_cast<TVX_UINT32>(prc->x1 - band->x0) <= x0 || static_cast<TVX_UINT32>(prc->x0 - band->x0) >= x1 ||
            static_cast<TVX_UINT32>(prc->y1 - band->y0) <= y0 || static_cast<TVX_UINT32>(prc->y0 - band->y0) >= y1)
            continue;
        const TVX_SIZE_T ncblk = static_cast<TVX_SIZE_T>(prc->cw) * prc->ch;
        for (TVX_SIZE_T cblkno = 0; cblkno < ncblk; ++cblkno) {
            const tvx_tcd_cblk_dec_t *cblk = &prc->cblks.dec[cblkno];
            if (!cblk->decoded_data) continue;
            const TVX_UINT32 cx0 = static_cast<TVX_UINT32>(cblk->x0 - band->x0),
                             cx1 = static_cast<TVX_UINT32>(cblk->x1 - band->x0);
            const TVX_UINT32 cy0 = static_cast<TVX_UINT32>(cblk->y0 - band->y0),
                             cy1 = static_cast<TVX_UINT32>(cblk->y1 - band->y0);
            const TVX_UINT32 ix0 = tvx_uint_max(cx0, x0), ix1 = tvx_uint_min(cx1, x1);
            const TVX_UINT32 iy0 = tvx_uint_max(cy0, y0), iy1 = tvx_uint_min(cy1, y1);
            if (ix0 >= ix1 || iy0 >= iy1) continue;
            const TVX_SIZE_T cw = cx1 - cx0;
            for (TVX_UINT32 j = iy0; j < iy1; ++j)
                memcpy(dst + static_cast<TVX_SIZE_T>(j - y0) * stride + (ix0 - x0),
                       cblk->decoded_data + static_cast<TVX_SIZE_T>(j - cy0) * cw + (ix0 - cx0),
                       static_cast<TVX_SIZE_T>(ix1 - ix0) * sizeof(TVX_INT32));
        }
    }
}

// The quadrants level r reads, at the top left of buf: the low-pass part
// of its rows and columns (from resolution 0's code-blocks at level 1,
// else the part the level below kept, found at (kx, ky) in buf), and that
// of its three bands.
void load_level(const tvx_tcd_tilecomp_t *tilec, TVX_UINT32 r, const tvx_dwt_line_part_t *px,
                const tvx_dwt_line_part_t *py, TVX_UINT32 kx, TVX_UINT32 ky, TVX_INT32 *buf, TVX_SIZE_T buf_w) {
    const tvx_tcd_resolution_t *res = &tilec->resolutions[r];
    const TVX_UINT32 nlx = px->l1 - px->l0, nly = py->l1 - py->l0;
    if (r == 1) {
        const tvx_tcd_resolution_t *r0 = &tilec->resolutions[0];
        fill_band(r0, &r0->bands[0], px->l0, py->l0, px->l1, py->l1, buf, buf_w);
    } else if (nlx && (kx || ky)) {
        // Row by row from the top: a row never lands on one still to be read.
        for (TVX_UINT32 j = 0; j < nly; ++j)
            memmove(buf + static_cast<TVX_SIZE_T>(j) * buf_w, buf + static_cast<TVX_SIZE_T>(j + ky) * buf_w + kx,
                    static_cast<TVX_SIZE_T>(nlx) * sizeof(TVX_INT32));
    }
    TVX_INT32 *const below = buf + static_cast<TVX_SIZE_T>(nly) * buf_w;
    for (TVX_UINT32 b = 0; b < res->numbands; ++b) {
        const tvx_tcd_band_t *band = &res->bands[b];
        const bool hx = (band->bandno & 1) != 0, hy = (band->bandno & 2) != 0;
        fill_band(res, band, hx ? px->h0 : px->l0, hy ? py->h0 : py->l0, hx ? px->h1 : px->l1, hy ? py->h1 : py->l1,
                  (hy ? below : buf) + (hx ? nlx : 0), buf_w);
    }
}

TVX_BOOL rebuild_window(const pass_ctx *ctx, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres, const window_plan *plan,
                        TVX_INT32 *buf, bool real) {
    const level_fn fn = real ? level_97 : level_53;
    TVX_UINT32 kx = 0, ky = 0;  // where the last level's kept part starts in buf
    for (TVX_UINT32 r = plan->lowest; r < numres; ++r) {
        const tvx_dwt_line_part_t *px = &plan->x[r], *py = &plan->y[r];
        load_level(tilec, r, px, py, kx, ky, buf, plan->buf_w);
        level_t lv;
        lv.data = buf;
        lv.w = plan->buf_w;
        lv.rw = px->x1 - px->x0;
        lv.rh = py->x1 - py->x0;
        lv.h_sn = static_cast<TVX_INT32>(px->l1 - px->l0);
        lv.h_cas = px->cas;
        lv.v_sn = static_cast<TVX_INT32>(py->l1 - py->l0);
        lv.v_cas = py->cas;
        lv.col0 = px->a - px->x0;
        lv.col1 = px->b - px->x0;
        fn(ctx, &lv);
        kx = lv.col0;
        ky = py->a - py->x0;
    }
    // The window: what the highest level kept.
    const tvx_dwt_line_part_t *px = &plan->x[numres - 1], *py = &plan->y[numres - 1];
    const TVX_UINT32 kw = px->b - px->a, kh = py->b - py->a;
    for (TVX_UINT32 j = 0; j < kh; ++j)
        memcpy(tilec->data_win + static_cast<TVX_SIZE_T>(j) * kw,
               buf + static_cast<TVX_SIZE_T>(j + ky) * plan->buf_w + kx,
               static_cast<TVX_SIZE_T>(kw) * sizeof(TVX_INT32));
    return TVX_TRUE;
}

TVX_BOOL decode_partial(tvx_thread_pool_t *tp, tvx_dwt_scratch_t *scratch, tvx_tcd_tilecomp_t *tilec, TVX_UINT32 numres,
                        bool real) {
    if (numres == 0 || numres > tilec->numresolutions || numres > TVX_J2K_MAXRLVLS) return TVX_FALSE;
    const tvx_tcd_resolution_t *tr = &tilec->resolutions[numres - 1];
    if (tr->x0 == tr->x1 || tr->y0 == tr->y1) return TVX_TRUE;
    // An empty window has no buffer and nothing to rebuild.
    if (!tilec->data_win || tr->win_x0 >= tr->win_x1 || tr->win_y0 >= tr->win_y1) return TVX_TRUE;
    if (tr->win_x0 < static_cast<TVX_UINT32>(tr->x0) || tr->win_x1 > static_cast<TVX_UINT32>(tr->x1) ||
        tr->win_y0 < static_cast<TVX_UINT32>(tr->y0) || tr->win_y1 > static_cast<TVX_UINT32>(tr->y1))
        return TVX_FALSE;
    if (numres == 1) {
        // The window is a part of the one band.
        fill_band(tr, &tr->bands[0], tr->win_x0 - static_cast<TVX_UINT32>(tr->x0),
                  tr->win_y0 - static_cast<TVX_UINT32>(tr->y0), tr->win_x1 - static_cast<TVX_UINT32>(tr->x0),
                  tr->win_y1 - static_cast<TVX_UINT32>(tr->y0), tilec->data_win, tr->win_x1 - tr->win_x0);
        return TVX_TRUE;
    }

    window_plan plan;
    if (!plan_window(tilec, numres, real ? k_margin97 : k_margin53, &plan)) return TVX_FALSE;
    // At most the highest resolution's size in each direction.
    const TVX_SIZE_T n = static_cast<TVX_SIZE_T>(plan.buf_w) * plan.buf_h;
    TVX_INT32 *buf = static_cast<TVX_INT32 *>(tvx_aligned_32_malloc(n * sizeof(TVX_INT32)));
    pass_ctx ctx;
    // The quadrants fill every sample a level reads; nothing else needs clearing.
    const TVX_BOOL ok = buf &&
                        pass_ctx_init(&ctx, tp, scratch, real ? lines97_bytes(plan.mr) : lines53_bytes(plan.mr)) &&
                        rebuild_window(&ctx, tilec, numres, &plan, buf, real);
    tvx_aligned_free(buf);
    return ok;
}

}  // namespace
