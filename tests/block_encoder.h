// A plain EBCOT block encoder written from ISO/IEC 15444-1 Annex D: the
// three coding passes with every code-block style, split into codeword
// segments as packet decoding divides them, with the values a decoder should
// hold after each pass.
#ifndef TVX_BLOCK_ENCODER_H
#define TVX_BLOCK_ENCODER_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "entropy_test_writers.h"

namespace tvxtest {

// segs, seg_passes and seg_raw run in parallel, one entry per codeword segment. recon has
// total_passes + 1 entries, the first being the all-zero block before any pass.
struct Encoded {
    std::vector<std::vector<uint8_t>> segs;
    std::vector<uint32_t> seg_passes;
    std::vector<bool> seg_raw;
    std::vector<std::vector<int32_t>> recon;  // recon[n]: values after n passes
    uint32_t total_passes = 0;
};

// Encodes one block through run. The per-sample state starts at zero in the constructor and is not
// cleared by run, so each block needs a fresh encoder.
struct BlockEncoder {
    static constexpr int CX_AGG = 17, CX_UNI = 18;
    uint32_t w, h;
    int orient;
    uint32_t style;
    // A reference, not a copy: the coefficients must outlive the encoder and number at least w *
    // h.
    const std::vector<int32_t> &coef;
    // Per-sample flags. visited means coded in the current plane's significance pass; refined
    // means that at least one refinement bit has been coded.
    std::vector<uint8_t> sig, visited, refined, neg;
    // Magnitudes at twice their real scale, so that the midpoint of the last interval, half a unit
    // at plane 0, is still an integer.
    std::vector<int32_t> mag;
    MqEncoder mq;
    tvxtest::StuffedBitWriter raw;
    bool raw_mode = false;

    // w and h are declared ahead of the vectors and so are initialised first, which the w * h
    // sizes rely on.
    BlockEncoder(uint32_t w_, uint32_t h_, int orient_, uint32_t style_, const std::vector<int32_t> &c)
        : w(w_),
          h(h_),
          orient(orient_),
          style(style_),
          coef(c),
          sig(w * h),
          visited(w * h),
          refined(w * h),
          neg(w * h),
          mag(w * h) {}

    uint32_t absq(uint32_t i) const { return static_cast<uint32_t>(std::abs(coef[i])); }
    // Significance as seen from (x, y); vertically causal mode hides the
    // next stripe from a stripe's last row.
    int sig_at(int x, int y, int from_y) const {
        if (x < 0 || y < 0 || x >= static_cast<int>(w) || y >= static_cast<int>(h)) return 0;
        if ((style & J2K_CCP_CBLKSTY_VSC) && from_y % 4 == 3 && y == from_y + 1) return 0;
        return sig[y * w + x];
    }
    // The neighbour's part in sign prediction: 0 while insignificant, otherwise its sign.
    int contrib(int x, int y, int from_y) const {
        if (!sig_at(x, y, from_y)) return 0;
        return neg[y * w + x] ? -1 : 1;
    }
    void nb(int x, int y, int &hh, int &vv, int &dd) const {
        hh = sig_at(x - 1, y, y) + sig_at(x + 1, y, y);
        vv = sig_at(x, y - 1, y) + sig_at(x, y + 1, y);
        dd = sig_at(x - 1, y - 1, y) + sig_at(x + 1, y - 1, y) + sig_at(x - 1, y + 1, y) + sig_at(x + 1, y + 1, y);
    }
    void code(uint32_t bit, int cx) {
        if (raw_mode)
            raw.put(bit);
        else
            mq.encode(bit, cx);
    }
    // Codes the sign of a sample just found significant in plane p, then records it as
    // significant. Later samples of the same pass already see it as a neighbour.
    void code_sign(int x, int y, int p) {
        const uint32_t i = y * w + x;
        const uint32_t s = coef[i] < 0;
        if (raw_mode) {
            raw.put(s);
        } else {
            // Two neighbours of equal sign count as one, which keeps H and V in -1..1, the range
            // the table is searched with.
            const int H = std::clamp(contrib(x - 1, y, y) + contrib(x + 1, y, y), -1, 1);
            const int V = std::clamp(contrib(x, y - 1, y) + contrib(x, y + 1, y), -1, 1);
            for (const auto &r : kSign)
                if (r.h == H && r.v == V) mq.encode(s ^ r.xorbit, r.ctx);
        }
        sig[i] = 1;
        neg[i] = s;
        // Midpoint of [2^p, 2^(p+1)) at double scale: p = 3 gives 24, that is 12 between 8 and 16.
        mag[i] = 3 << p;
    }
    void sigpass(int p) {
        for (uint32_t k = 0; k < h; k += 4)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t y = k; y < std::min(k + 4, h); ++y) {
                    const uint32_t i = y * w + x;
                    int hh, vv, dd;
                    nb(x, y, hh, vv, dd);
                    // Skips samples already significant and those with no significant neighbour;
                    // the latter are left to the cleanup pass.
                    if (sig[i] || hh + vv + dd == 0) continue;
                    const uint32_t bit = (absq(i) >> p) & 1;
                    code(bit, zc_context(orient, hh, vv, dd));
                    if (bit) code_sign(x, y, p);
                    // Set for a 0 bit too: the cleanup pass must not code the sample again, and
                    // the refinement pass must not refine one that became significant in this
                    // plane.
                    visited[i] = 1;
                }
    }
    void refpass(int p) {
        for (uint32_t k = 0; k < h; k += 4)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t y = k; y < std::min(k + 4, h); ++y) {
                    const uint32_t i = y * w + x;
                    if (!sig[i] || visited[i]) continue;
                    int hh, vv, dd;
                    nb(x, y, hh, vv, dd);
                    const uint32_t bit = (absq(i) >> p) & 1;
                    // 16 from the second refinement on; the first takes 15 with a significant
                    // neighbour and 14 without.
                    code(bit, refined[i] ? 16 : (hh + vv + dd) ? 15 : 14);
                    // Moves to the midpoint of the chosen half. From 12 (real 6, in 4..8), a 1 at
                    // p = 1 gives 14 (7, in 6..8) and a 0 gives 10 (5, in 4..6).
                    mag[i] += bit ? (1 << p) : -(1 << p);
                    refined[i] = 1;
                }
    }
    void clnpass(int p) {
        for (uint32_t k = 0; k < h; k += 4)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t rows = std::min(4u, h - k);
                uint32_t start = 0;
                // Run-length mode needs a full column of four samples, all uncoded and without
                // significant neighbours; a shorter last stripe is coded sample by sample.
                bool rl = rows == 4;
                for (uint32_t ci = 0; ci < rows && rl; ++ci) {
                    const uint32_t i = (k + ci) * w + x;
                    int hh, vv, dd;
                    nb(x, k + ci, hh, vv, dd);
                    rl = !sig[i] && !visited[i] && hh + vv + dd == 0;
                }
                if (rl) {
                    // The scan runs upwards from row 3, so r ends as the topmost row whose bit is
                    // set, or -1 when there is none.
                    int r = -1;
                    for (int ci = 3; ci >= 0; --ci)
                        if ((absq((k + ci) * w + x) >> p) & 1) r = ci;
                    mq.encode(r >= 0, CX_AGG);
                    if (r < 0) continue;
                    // The row goes out as two bits, high one first: r = 2 sends 1, 0.
                    mq.encode(r >> 1, CX_UNI);
                    mq.encode(r & 1, CX_UNI);
                    // The run already says that this sample's bit is 1, so just its sign follows
                    // and normal coding resumes one row below.
                    code_sign(x, k + r, p);
                    start = r + 1;
                }
                for (uint32_t ci = start; ci < rows; ++ci) {
                    const uint32_t y = k + ci, i = y * w + x;
                    if (sig[i] || visited[i]) continue;
                    int hh, vv, dd;
                    nb(x, y, hh, vv, dd);
                    const uint32_t bit = (absq(i) >> p) & 1;
                    mq.encode(bit, zc_context(orient, hh, vv, dd));
                    if (bit) code_sign(x, y, p);
                }
            }
        // The flags hold for one bit-plane; left set, they would keep the next plane's passes from
        // coding these samples.
        std::fill(visited.begin(), visited.end(), 0);
        if (style & J2K_CCP_CBLKSTY_SEGSYM) {
            mq.encode(1, CX_UNI);
            mq.encode(0, CX_UNI);
            mq.encode(1, CX_UNI);
            mq.encode(0, CX_UNI);
        }
    }
    std::vector<int32_t> values() const {
        std::vector<int32_t> v(w * h);
        for (uint32_t i = 0; i < w * h; ++i) v[i] = sig[i] ? (neg[i] ? -mag[i] : mag[i]) : 0;
        return v;
    }

    // planes: bit-planes coded (numbps + roishift); numbps: the tier-2 value
    // that places the bypass threshold.
    Encoded run(int planes, int numbps) {
        Encoded e;
        e.recon.push_back(values());
        if (planes <= 0) return e;
        struct Pass {
            int type, p;
        };
        // Type 0 is significance, 1 refinement, 2 cleanup. The top plane has a cleanup pass alone,
        // as nothing is significant yet, so the total is 3 * planes - 2.
        std::vector<Pass> passes{{2, planes - 1}};
        for (int p = planes - 2; p >= 0; --p) {
            passes.push_back({0, p});
            passes.push_back({1, p});
            passes.push_back({2, p});
        }
        // Segment sizes as packet decoding divides them.
        std::vector<uint32_t> sizes;
        for (uint32_t left = passes.size(), maxp = 0; left > 0;) {
            // Tested ahead of LAZY, so with both styles set each pass is a segment of its own.
            if (style & J2K_CCP_CBLKSTY_TERMALL)
                maxp = 1;
            else if (style & J2K_CCP_CBLKSTY_LAZY)
                maxp = sizes.empty() ? 10 : (maxp == 1 || maxp == 10) ? 2 : 1;
            else
                maxp = 109;
            sizes.push_back(std::min(maxp, left));
            left -= sizes.back();
        }
        // Done once per block, outside the segment loop; with the RESET style it is repeated after
        // each arithmetic-coded pass.
        mq.reset_contexts();
        size_t pi = 0;
        for (uint32_t n : sizes) {
            const Pass first = passes[pi];
            // The first pass decides for the whole segment. With planes and numbps both 6, planes
            // 1 and 0 go raw, just behind the ten passes over planes 5 to 2. Cleanup passes stay
            // arithmetic-coded.
            raw_mode = (style & J2K_CCP_CBLKSTY_LAZY) && first.type < 2 && first.p + 1 <= numbps - 4;
            if (raw_mode)
                raw = tvxtest::StuffedBitWriter{};
            else
                mq.init();
            for (uint32_t j = 0; j < n; ++j, ++pi) {
                const Pass ps = passes[pi];
                if (ps.type == 0)
                    sigpass(ps.p);
                else if (ps.type == 1)
                    refpass(ps.p);
                else
                    clnpass(ps.p);
                if ((style & J2K_CCP_CBLKSTY_RESET) && !raw_mode) mq.reset_contexts();
                e.recon.push_back(values());
            }
            if (raw_mode) {
                raw.pad();
                e.segs.push_back(raw.out);
            } else {
                mq.flush();
                e.segs.push_back(mq.segment(true));
            }
            e.seg_passes.push_back(n);
            e.seg_raw.push_back(raw_mode);
        }
        e.total_passes = passes.size();
        return e;
    }
};

}  // namespace tvxtest

#endif
