// The 9/7 wavelet in double precision, written from the lifting equations
// with whole-sample symmetric extension: 1-D analysis and synthesis on a
// line with an absolute origin, and a helper that applies a 1-D transform to
// the rows and columns of a corner of an image. The lifting constants are a
// parameter: the decoder's own single-precision values, to measure only the
// decoder's rounding, or the exact ones, to judge a whole reconstruction.
#ifndef TVX_DWT97_REFERENCE_H
#define TVX_DWT97_REFERENCE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dwt.h"

namespace tvxtest {

// The high-pass gain is two_invK, not 1/K: the decoder's band step sizes
// leave out the band gain, and every high-pass direction carries its 2.
struct Lifting97 {
    double alpha, beta, gamma, delta, K, two_invK;
};

inline Lifting97 decoder_lifting() {
    return {tvx_dwt_alpha, tvx_dwt_beta, tvx_dwt_gamma, tvx_dwt_delta, tvx_K, tvx_two_invK};
}

constexpr double k_exact_K = 1.230174104914001;
constexpr Lifting97 k_exact_lifting = {-1.586134342059924, -0.052980118572961, 0.882911075530934,
                                       0.443506852043971,  k_exact_K,          2.0 / k_exact_K};

// Symmetric extension of absolute index i into [i0, i1), i1 - i0 >= 2.
inline int32_t mirror(int32_t i, int32_t i0, int32_t i1) {
    const int32_t period = 2 * (i1 - i0 - 1);
    int32_t k = (i - i0) % period;
    if (k < 0) k += period;
    return i0 + (k < i1 - i0 ? k : period - k);
}

// Forward 1-D 9/7, origin i0, in place; the result is L (even positions)
// then H, so that its exact inverse is the decoder's lifting. Single
// samples are left alone.
inline void fwd97_line_with(const Lifting97 &k, std::vector<double> &x, int32_t i0) {
    const int32_t n = (int32_t)x.size();
    const int32_t i1 = i0 + n;
    if (n > 1) {
        auto at = [&](int32_t i) -> double & { return x[(size_t)(mirror(i, i0, i1) - i0)]; };
        const double c[4] = {k.alpha, k.beta, k.gamma, k.delta};
        for (int step = 0; step < 4; ++step) {
            const int parity = step % 2 == 0 ? 1 : 0;  // high, low, high, low
            std::vector<double> y = x;
            for (int32_t i = i0; i < i1; ++i)
                if ((i & 1) == parity) y[(size_t)(i - i0)] = at(i) + c[step] * (at(i - 1) + at(i + 1));
            x = y;
        }
        for (int32_t i = i0; i < i1; ++i) x[(size_t)(i - i0)] /= (i & 1) ? k.two_invK : k.K;
    }
    std::vector<double> out;
    for (int32_t i = i0; i < i1; ++i)
        if (!(i & 1)) out.push_back(x[(size_t)(i - i0)]);
    for (int32_t i = i0; i < i1; ++i)
        if (i & 1) out.push_back(x[(size_t)(i - i0)]);
    x = out;
}

// Inverse of fwd97_line_with.
inline void inv97_line_with(const Lifting97 &k, std::vector<double> &y, int32_t i0) {
    const int32_t n = (int32_t)y.size();
    const int32_t i1 = i0 + n;
    const int32_t sn = (i0 + n + 1) / 2 - (i0 + 1) / 2;
    std::vector<double> x((size_t)n);
    int32_t li = 0, hi = 0;
    for (int32_t i = i0; i < i1; ++i) x[(size_t)(i - i0)] = (i & 1) ? y[(size_t)(sn + hi++)] : y[(size_t)li++];
    if (n > 1) {
        auto at = [&](int32_t i) -> double & { return x[(size_t)(mirror(i, i0, i1) - i0)]; };
        for (int32_t i = i0; i < i1; ++i) x[(size_t)(i - i0)] *= (i & 1) ? k.two_invK : k.K;
        const double c[4] = {k.delta, k.gamma, k.beta, k.alpha};
        for (int step = 0; step < 4; ++step) {
            const int parity = step % 2 == 0 ? 0 : 1;
            std::vector<double> z = x;
            for (int32_t i = i0; i < i1; ++i)
                if ((i & 1) == parity) z[(size_t)(i - i0)] = at(i) - c[step] * (at(i - 1) + at(i + 1));
            x = z;
        }
    }
    y = x;
}

// With the decoder's constants.
inline void fwd97_line(std::vector<double> &x, int32_t i0) { fwd97_line_with(decoder_lifting(), x, i0); }
inline void inv97_line(std::vector<double> &y, int32_t i0) { inv97_line_with(decoder_lifting(), y, i0); }

// Applies a 1-D transform to rows and columns of the top-left rw x rh corner.
template <typename T, typename F>
void rows_cols(std::vector<T> &img, size_t stride, int32_t rw, int32_t rh, int32_t x0, int32_t y0, bool cols_first,
               F line) {
    auto do_cols = [&] {
        for (int32_t c = 0; c < rw; ++c) {
            std::vector<T> v((size_t)rh);
            for (int32_t r = 0; r < rh; ++r) v[(size_t)r] = img[(size_t)r * stride + (size_t)c];
            line(v, y0);
            for (int32_t r = 0; r < rh; ++r) img[(size_t)r * stride + (size_t)c] = v[(size_t)r];
        }
    };
    auto do_rows = [&] {
        for (int32_t r = 0; r < rh; ++r) {
            std::vector<T> v(img.begin() + (ptrdiff_t)((size_t)r * stride),
                             img.begin() + (ptrdiff_t)((size_t)r * stride + (size_t)rw));
            line(v, x0);
            std::copy(v.begin(), v.end(), img.begin() + (ptrdiff_t)((size_t)r * stride));
        }
    };
    if (cols_first) {
        do_cols();
        do_rows();
    } else {
        do_rows();
        do_cols();
    }
}

}  // namespace tvxtest

#endif
