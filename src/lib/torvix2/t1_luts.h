// Context tables of the MQ block coder, computed at compile time from the
// context rules of ISO/IEC 15444-1 Annex D (Tables D.1 and D.3).
#ifndef TVX_T1_LUTS_H
#define TVX_T1_LUTS_H

#include <array>

#include "tvx_includes.h"

namespace tvx_t1_luts {

// Zero-coding context (Table D.1) of one orientation for a 3 x 3
// neighbourhood n: bits 0-2 the row above (W, own, E), 3 and 5 the W and E
// samples, 6-8 the row below. Bit 4 (the sample itself) is ignored.
constexpr TVX_BYTE zc_context(TVX_UINT32 orient, TVX_UINT32 n) {
    const TVX_UINT32 h = ((n >> 3) & 1) + ((n >> 5) & 1);
    const TVX_UINT32 v = ((n >> 1) & 1) + ((n >> 7) & 1);
    const TVX_UINT32 d = (n & 1) + ((n >> 2) & 1) + ((n >> 6) & 1) + ((n >> 8) & 1);
    if (orient == 3) {
        const TVX_UINT32 hv = h + v;
        if (d >= 3) return 8;
        if (d == 2) return hv >= 1 ? 7 : 6;
        if (d == 1) return hv >= 2 ? 5 : (hv == 1 ? 4 : 3);
        return hv >= 2 ? 2 : (hv == 1 ? 1 : 0);
    }
    // HL (orientation 1) is the LL/LH rule with the two directions exchanged.
    const TVX_UINT32 hh = orient == 1 ? v : h;
    const TVX_UINT32 vv = orient == 1 ? h : v;
    if (hh == 2) return 8;
    if (hh == 1) return vv >= 1 ? 7 : (d >= 1 ? 6 : 5);
    if (vv == 2) return 4;
    if (vv == 1) return 3;
    return d >= 2 ? 2 : (d == 1 ? 1 : 0);
}

constexpr std::array<TVX_BYTE, 2048> make_ctxno_zc() {
    std::array<TVX_BYTE, 2048> t{};
    for (TVX_UINT32 o = 0; o < 4; ++o)
        for (TVX_UINT32 n = 0; n < 512; ++n) t[o * 512 + n] = zc_context(o, n);
    return t;
}

// Sign-context index bits: 0 W negative, 1 N significant, 2 E negative,
// 3 W significant, 4 N negative, 5 E significant, 6 S negative,
// 7 S significant.
constexpr int sign_contribution(TVX_UINT32 lu, int sig_bit, int neg_bit) {
    if (((lu >> sig_bit) & 1) == 0) return 0;
    return ((lu >> neg_bit) & 1) ? -1 : 1;
}

constexpr int clamp1(int x) { return x > 1 ? 1 : (x < -1 ? -1 : x); }

// Table D.3: context and XOR bit for the horizontal and vertical
// contributions H and V.
struct sign_rule {
    TVX_BYTE ctx, xorbit;
};

constexpr sign_rule sign_context(TVX_UINT32 lu) {
    const int hc = clamp1(sign_contribution(lu, 3, 0) + sign_contribution(lu, 5, 2));
    const int vc = clamp1(sign_contribution(lu, 1, 4) + sign_contribution(lu, 7, 6));
    // The table is point-symmetric: negating both contributions keeps the
    // context and flips the prediction.
    const bool flip = hc < 0 || (hc == 0 && vc < 0);
    const int h = flip ? -hc : hc;
    const int v = flip ? -vc : vc;
    TVX_BYTE ctx;
    if (h == 1)
        ctx = static_cast<TVX_BYTE>(v == 1 ? 13 : (v == 0 ? 12 : 11));
    else
        ctx = static_cast<TVX_BYTE>(v == 1 ? 10 : 9);
    return {ctx, static_cast<TVX_BYTE>(flip ? 1 : 0)};
}

constexpr std::array<TVX_BYTE, 256> make_ctxno_sc() {
    std::array<TVX_BYTE, 256> t{};
    for (TVX_UINT32 lu = 0; lu < 256; ++lu) t[lu] = sign_context(lu).ctx;
    return t;
}

constexpr std::array<TVX_BYTE, 256> make_spb() {
    std::array<TVX_BYTE, 256> t{};
    for (TVX_UINT32 lu = 0; lu < 256; ++lu) t[lu] = sign_context(lu).xorbit;
    return t;
}

}  // namespace tvx_t1_luts

inline constexpr std::array<TVX_BYTE, 2048> lut_ctxno_zc = tvx_t1_luts::make_ctxno_zc();
inline constexpr std::array<TVX_BYTE, 256> lut_ctxno_sc = tvx_t1_luts::make_ctxno_sc();
inline constexpr std::array<TVX_BYTE, 256> lut_spb = tvx_t1_luts::make_spb();

// Spot checks against the printed tables.
static_assert(lut_ctxno_zc[0 * 512 + 0x008] == 5 && lut_ctxno_zc[1 * 512 + 0x008] == 3 &&
              lut_ctxno_zc[3 * 512 + 0x008] == 1);
static_assert(lut_ctxno_zc[0 * 512 + 0x028] == 8 && lut_ctxno_zc[2 * 512 + 0x082] == 4 &&
              lut_ctxno_zc[3 * 512 + 0x145] == 8);
static_assert(lut_ctxno_sc[0x09] == 12 && lut_spb[0x09] == 1);
static_assert(lut_ctxno_sc[0x00] == 9 && lut_spb[0x00] == 0);
static_assert(lut_ctxno_sc[0x28] == 12 && lut_spb[0x28] == 0);                // W and E positive
static_assert(lut_ctxno_sc[0x82] == 10 && lut_spb[0x82] == 0);                // N positive, S positive
static_assert(lut_ctxno_sc[0x52 | 0x80] == 10 && lut_spb[0x52 | 0x80] == 1);  // N, S negative

#endif
