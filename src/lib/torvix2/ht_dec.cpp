// High-throughput code-block decoding.
//
// The cleanup segment holds three streams: MagSgn from its start, MEL from
// byte Lcup - Scup forward, VLC from byte Lcup - 2 backward. The optional
// second segment holds SPP forward and MRP backward. Every reader keeps a
// 64-bit buffer and supplies fill bytes past its range, so no bit pattern
// makes it read outside the code-block's bytes.
//
// Values are built as sign (bit 31) and magnitude with one fractional bit;
// without refinement passes the cleanup stores two's complement directly.
#include "ht_dec.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "t1_ht_luts.h"
#include "tvx_cpu.h"
#include "tvx_intmath.h"
#include "tvx_malloc.h"

namespace {

using namespace tvx_t1_ht_luts;

// Once set, never cleared: its warning is shown once per process.
std::atomic<bool> only_cleanup_pass_is_decoded{false};

#define HT_MSG(level, ...)                                 \
    do {                                                   \
        tvx_mutex_lock(p_manager_mutex);                   \
        tvx_event_msg(p_manager, (level), __VA_ARGS__);    \
        tvx_mutex_unlock(p_manager_mutex);                 \
    } while (0)

// Largest code-block the size limits of the coding style allow.
constexpr TVX_UINT32 HT_MAX_DIM = 1024;
constexpr TVX_UINT32 HT_MAX_AREA = 4096;

TVX_INLINE TVX_UINT32 read_le_uint32(const TVX_BYTE *p) {
    TVX_UINT32 v;
    memcpy(&v, p, sizeof(v));
    return v;  // x86-64 is little-endian
}

TVX_INLINE TVX_UINT32 count_leading_zeros(TVX_UINT32 v) { return static_cast<TVX_UINT32>(__builtin_clz(v)); }

// Whether any byte of v is zero.
TVX_INLINE bool has_zero_byte(TVX_UINT32 v) { return ((v - 0x01010101u) & ~v & 0x80808080u) != 0; }

// ---------------------------------------------------------------- forward reader (MagSgn, SPP)

struct frwd_struct {
    const TVX_BYTE *data;
    TVX_UINT64 tmp;
    TVX_UINT32 bits;
    bool unstuff;
    TVX_INT32 size;
    TVX_UINT32 X;  // fill byte past the range
};

void frwd_init(frwd_struct &f, const TVX_BYTE *data, TVX_INT32 size, TVX_UINT32 X) {
    f.data = data;
    f.tmp = 0;
    f.bits = 0;
    f.unstuff = false;
    f.size = size;
    f.X = X;
}

// Tops the buffer up to more than 32 bits. A byte after 0xFF brings 7.
TVX_INLINE void frwd_read(frwd_struct &f) {
    if (f.size >= 4 && !f.unstuff) {
        const TVX_UINT32 v = read_le_uint32(f.data);
        if (!has_zero_byte(~v)) {
            f.tmp |= static_cast<TVX_UINT64>(v) << f.bits;
            f.bits += 32;
            f.data += 4;
            f.size -= 4;
            return;
        }
    }
    while (f.bits <= 32) {
        TVX_UINT32 b = f.X;
        if (f.size > 0) {
            b = *f.data++;
            --f.size;
        }
        f.tmp |= static_cast<TVX_UINT64>(b) << f.bits;
        f.bits += f.unstuff ? 7 : 8;
        f.unstuff = b == 0xFF;
    }
}

TVX_INLINE TVX_UINT32 frwd_fetch(frwd_struct &f) {
    if (f.bits < 32) frwd_read(f);
    return static_cast<TVX_UINT32>(f.tmp);
}

TVX_INLINE void frwd_advance(frwd_struct &f, TVX_UINT32 n) {
    f.tmp >>= n;
    f.bits -= n;
}

// ---------------------------------------------------------------- backward reader (VLC, MRP)

struct rev_struct {
    const TVX_BYTE *base;
    TVX_INT64 pos;  // index of the next byte; counts down
    TVX_UINT64 tmp;
    TVX_UINT32 bits;
    TVX_INT32 size;
    bool unstuff;
};

// A byte contributes 7 bits when the byte before it (in reading order) was
// above 0x8F and its own low seven bits are all set.
TVX_INLINE void rev_read(rev_struct &r) {
    if (r.size >= 4) {
        const TVX_UINT32 v = __builtin_bswap32(read_le_uint32(r.base + r.pos - 3));
        const bool first_stuffed = r.unstuff && (v & 0x7Fu) == 0x7Fu;
        if (!first_stuffed && !has_zero_byte(~(v | 0x80808080u))) {
            r.tmp |= static_cast<TVX_UINT64>(v) << r.bits;
            r.bits += 32;
            r.pos -= 4;
            r.size -= 4;
            r.unstuff = (v >> 24) > 0x8Fu;
            return;
        }
    }
    while (r.bits <= 32) {
        TVX_UINT32 b = 0;
        if (r.size > 0) {
            b = r.base[r.pos--];
            --r.size;
        }
        const TVX_UINT32 nb = (r.unstuff && (b & 0x7Fu) == 0x7Fu) ? 7 : 8;
        r.tmp |= static_cast<TVX_UINT64>(b) << r.bits;
        r.bits += nb;
        r.unstuff = b > 0x8Fu;
    }
}

// VLC: its first bits are the upper nibble of byte Lcup - 2.
void rev_init(rev_struct &r, const TVX_BYTE *data, TVX_UINT32 lcup, TVX_UINT32 scup) {
    const TVX_UINT32 b = data[lcup - 2];
    r.base = data;
    r.tmp = b >> 4;
    r.bits = ((r.tmp & 7u) == 7u) ? 3 : 4;
    r.unstuff = (b | 0x0Fu) > 0x8Fu;
    r.pos = static_cast<TVX_INT64>(lcup) - 3;
    r.size = static_cast<TVX_INT32>(scup) - 2;
}

// MRP: the second segment read from its last byte.
void rev_init_mrp(rev_struct &r, const TVX_BYTE *data, TVX_UINT32 lcup, TVX_UINT32 len2) {
    r.base = data;
    r.tmp = 0;
    r.bits = 0;
    r.unstuff = true;
    r.pos = static_cast<TVX_INT64>(lcup) + len2 - 1;
    r.size = static_cast<TVX_INT32>(len2);
}

TVX_INLINE TVX_UINT32 rev_fetch(rev_struct &r) {
    if (r.bits < 32) rev_read(r);
    return static_cast<TVX_UINT32>(r.tmp);
}

TVX_INLINE void rev_advance(rev_struct &r, TVX_UINT32 n) {
    r.tmp >>= n;
    r.bits -= n;
}

// ---------------------------------------------------------------- MEL

struct dec_mel {
    const TVX_BYTE *data;
    TVX_UINT64 tmp;  // most significant bit first
    TVX_UINT32 bits;
    TVX_INT32 size;
    bool unstuff;
    TVX_UINT32 k;
};

TVX_INLINE TVX_UINT32 mel_next_byte(dec_mel &m) {
    if (m.size <= 0) return 0xFF;
    TVX_UINT32 b = *m.data++;
    if (--m.size == 0) b |= 0x0F;  // the low nibble of that byte belongs to Scup
    return b;
}

TVX_INLINE void mel_read(dec_mel &m) {
    while (m.bits <= 48) {
        const TVX_UINT32 b = mel_next_byte(m);
        const TVX_UINT32 nb = m.unstuff ? 7 : 8;
        m.tmp |= static_cast<TVX_UINT64>(b) << (64 - m.bits - nb);
        m.bits += nb;
        m.unstuff = b == 0xFF;
    }
}

// A byte after 0xFF must not exceed 0x8F; checked on the leading bytes.
bool mel_init(dec_mel &m, const TVX_BYTE *data, TVX_UINT32 lcup, TVX_UINT32 scup) {
    m.data = data + lcup - scup;
    m.tmp = 0;
    m.bits = 0;
    m.size = static_cast<TVX_INT32>(scup) - 1;
    m.unstuff = false;
    m.k = 0;
    const TVX_INT32 n = m.size < 4 ? m.size : 4;
    TVX_UINT32 prev = 0;
    for (TVX_INT32 i = 0; i < n; ++i) {
        TVX_UINT32 b = m.data[i];
        if (i == m.size - 1) b |= 0x0F;
        if (prev == 0xFF && b > 0x8F) return false;
        prev = b;
    }
    mel_read(m);
    return true;
}

// One run: 2 (2^e - 1) for 2^e zero events, 2v + 1 for v zero events and a one.
TVX_INLINE TVX_INT32 mel_get_run(dec_mel &m) {
    if (m.bits < 6) mel_read(m);
    const TVX_UINT32 e = mel_exp[m.k];
    const TVX_UINT32 bit = static_cast<TVX_UINT32>(m.tmp >> 63);
    m.tmp <<= 1;
    --m.bits;
    if (bit) {
        m.k = m.k < 12 ? m.k + 1 : 12;
        return static_cast<TVX_INT32>(2 * ((1u << e) - 1));
    }
    TVX_UINT32 v = 0;
    if (e) {
        v = static_cast<TVX_UINT32>(m.tmp >> (64 - e));
        m.tmp <<= e;
        m.bits -= e;
    }
    m.k = m.k > 0 ? m.k - 1 : 0;
    return static_cast<TVX_INT32>(2 * v + 1);
}

TVX_INLINE TVX_UINT32 mel_decode(dec_mel &m, TVX_INT32 &run) {
    if (run < 0) run = mel_get_run(m);
    run -= 2;
    return run == -1 ? 1u : 0u;
}

// ---------------------------------------------------------------- u values

// Returns the bits consumed; u0, u1 receive U_q before exponent adjustment.
TVX_INLINE TVX_UINT32 decode_init_uvlc(TVX_UINT32 vlc, TVX_UINT32 mode, TVX_UINT32 &u0, TVX_UINT32 &u1) {
    u0 = u1 = 1;
    if (mode == 0) return 0;
    TVX_UINT32 consumed = 0;
    const TVX_UINT32 d0 = uvlc_dec[vlc & 7];
    vlc >>= d0 & 3;
    consumed += d0 & 3;
    if (mode <= 2) {
        const TVX_UINT32 sl = (d0 >> 2) & 7;
        const TVX_UINT32 u = (d0 >> 5) + (vlc & ((1u << sl) - 1));
        (mode == 1 ? u0 : u1) = u + 1;
        return consumed + sl;
    }
    if (mode == 3 && (d0 & 3) == 3) {
        // A long first prefix leaves the second quad one bit: u1 is 1 or 2.
        u1 = 2 + (vlc & 1);
        vlc >>= 1;
        const TVX_UINT32 sl = (d0 >> 2) & 7;
        u0 = (d0 >> 5) + (vlc & ((1u << sl) - 1)) + 1;
        return consumed + 1 + sl;
    }
    const TVX_UINT32 d1 = uvlc_dec[vlc & 7];
    vlc >>= d1 & 3;
    consumed += d1 & 3;
    const TVX_UINT32 sl0 = (d0 >> 2) & 7;
    const TVX_UINT32 sl1 = (d1 >> 2) & 7;
    const TVX_UINT32 s0 = vlc & ((1u << sl0) - 1);
    vlc >>= sl0;
    const TVX_UINT32 s1 = vlc & ((1u << sl1) - 1);
    const TVX_UINT32 add = mode == 4 ? 3 : 1;
    u0 = (d0 >> 5) + s0 + add;
    u1 = (d1 >> 5) + s1 + add;
    return consumed + sl0 + sl1;
}

TVX_INLINE TVX_UINT32 decode_noninit_uvlc(TVX_UINT32 vlc, TVX_UINT32 mode, TVX_UINT32 &u0, TVX_UINT32 &u1) {
    u0 = u1 = 1;
    if (mode == 0) return 0;
    const TVX_UINT32 d0 = uvlc_dec[vlc & 7];
    vlc >>= d0 & 3;
    if (mode <= 2) {
        const TVX_UINT32 sl = (d0 >> 2) & 7;
        (mode == 1 ? u0 : u1) = (d0 >> 5) + (vlc & ((1u << sl) - 1)) + 1;
        return (d0 & 3) + sl;
    }
    const TVX_UINT32 d1 = uvlc_dec[vlc & 7];
    vlc >>= d1 & 3;
    const TVX_UINT32 sl0 = (d0 >> 2) & 7;
    const TVX_UINT32 sl1 = (d1 >> 2) & 7;
    u0 = (d0 >> 5) + (vlc & ((1u << sl0) - 1)) + 1;
    vlc >>= sl0;
    u1 = (d1 >> 5) + (vlc & ((1u << sl1) - 1)) + 1;
    return (d0 & 3) + (d1 & 3) + sl0 + sl1;
}

// ---------------------------------------------------------------- cleanup pass

struct cleanup_ctx {
    TVX_INT32 *out;
    TVX_UINT32 w, h;
    TVX_UINT32 p;  // bit of the least significant magnitude bit
    TVX_UINT32 zbp1;
    frwd_struct ms;
    dec_mel mel;
    rev_struct vlc;
};

// One sample from the MagSgn bits in w, m_n of them (0 when the sample is
// insignificant, which then stores 0). Returns its E.
template <bool SM>
TVX_INLINE TVX_UINT32 sample_from(TVX_UINT64 w, TVX_UINT32 m_n, TVX_UINT32 sig, TVX_UINT32 e1, TVX_UINT32 pm1,
                                  TVX_INT32 *dst) {
    const TVX_UINT32 keep = 0u - sig;
    const TVX_UINT32 ms_val = static_cast<TVX_UINT32>(w);
    const TVX_UINT32 vn = (ms_val & ((1u << m_n) - 1u)) | (e1 << m_n) | 1u;
    const TVX_UINT32 mag = ((vn + 2) << pm1) & 0x7FFFFFFFu & keep;
    const TVX_UINT32 sign = ms_val & sig;
    if (SM) *dst = static_cast<TVX_INT32>((sign << 31) | mag);
    else *dst = static_cast<TVX_INT32>((mag ^ (0u - sign)) + sign);
    return (32 - count_leading_zeros(vn)) & keep;
}

TVX_INLINE TVX_UINT64 frwd_fetch64(frwd_struct &f) {
    if (f.bits < 32) frwd_read(f);
    return f.tmp;
}

// The samples of one quad at column x of rows r0 (and r1 when not null),
// in the order (r0, x), (r1, x), (r0, x + 1), (r1, x + 1). The bit counts
// follow from the quad's entry alone, so the samples are cut from one
// buffered word (two, or one each, for large exponents) without a chain of
// reader updates. Returns the E of samples 1 and 3 in bits 0-7 and 8-15.
template <bool SM>
TVX_INLINE TVX_UINT32 decode_quad(frwd_struct &ms, TVX_UINT32 pm1, TVX_UINT32 qinf, TVX_UINT32 U, TVX_INT32 *r0,
                                  TVX_INT32 *r1, bool col1) {
    TVX_INT32 scratch[3];
    TVX_INT32 *d1 = r1 != nullptr ? r1 : &scratch[0];
    TVX_INT32 *d2 = col1 ? r0 + 1 : &scratch[1];
    TVX_INT32 *d3 = r1 != nullptr && col1 ? r1 + 1 : &scratch[2];
    if ((qinf & 0xF0) == 0) {
        *r0 = *d1 = *d2 = *d3 = 0;
        return 0;
    }
    TVX_UINT32 sig[4], m[4], e1[4];
    for (TVX_UINT32 r = 0; r < 4; ++r) {
        sig[r] = (qinf >> (4 + r)) & 1;
        e1[r] = (qinf >> (8 + r)) & 1;
        m[r] = (U - ((qinf >> (12 + r)) & 1)) & (0u - sig[r]);
    }
    TVX_UINT32 e_1, e_3;
    if (U <= 8) {
        const TVX_UINT64 w = frwd_fetch64(ms);
        const TVX_UINT32 o1 = m[0], o2 = o1 + m[1], o3 = o2 + m[2];
        sample_from<SM>(w, m[0], sig[0], e1[0], pm1, r0);
        e_1 = sample_from<SM>(w >> o1, m[1], sig[1], e1[1], pm1, d1);
        sample_from<SM>(w >> o2, m[2], sig[2], e1[2], pm1, d2);
        e_3 = sample_from<SM>(w >> o3, m[3], sig[3], e1[3], pm1, d3);
        frwd_advance(ms, o3 + m[3]);
    } else if (U <= 16) {
        TVX_UINT64 w = frwd_fetch64(ms);
        sample_from<SM>(w, m[0], sig[0], e1[0], pm1, r0);
        e_1 = sample_from<SM>(w >> m[0], m[1], sig[1], e1[1], pm1, d1);
        frwd_advance(ms, m[0] + m[1]);
        w = frwd_fetch64(ms);
        sample_from<SM>(w, m[2], sig[2], e1[2], pm1, d2);
        e_3 = sample_from<SM>(w >> m[2], m[3], sig[3], e1[3], pm1, d3);
        frwd_advance(ms, m[2] + m[3]);
    } else {
        TVX_INT32 *dst[4] = {r0, d1, d2, d3};
        TVX_UINT32 e[4];
        for (TVX_UINT32 r = 0; r < 4; ++r) {
            e[r] = sample_from<SM>(frwd_fetch64(ms), m[r], sig[r], e1[r], pm1, dst[r]);
            frwd_advance(ms, m[r]);
        }
        e_1 = e[1];
        e_3 = e[3];
    }
    return e_1 | (e_3 << 8);
}

#if defined(__x86_64__) || defined(__i386__)
// decode_quad for an inner quad with U <= 8, four samples in four lanes:
// the bit counts give the offsets by a prefix sum, and each lane cuts its
// bits from the same 32 buffered MagSgn bits. Other quads take the plain way.
template <bool SM>
__attribute__((target("avx2"))) TVX_INLINE TVX_UINT32 decode_quad_avx2(frwd_struct &ms, TVX_UINT32 pm1,
                                                                       TVX_UINT32 qinf, TVX_UINT32 U, TVX_INT32 *r0,
                                                                       TVX_INT32 *r1, bool col1) {
    if (r1 == nullptr || !col1 || U > 8 || (qinf & 0xF0) == 0) return decode_quad<SM>(ms, pm1, qinf, U, r0, r1, col1);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i qv = _mm_set1_epi32(static_cast<int>(qinf));
    const __m128i sig = _mm_and_si128(_mm_srlv_epi32(qv, _mm_setr_epi32(4, 5, 6, 7)), one);
    const __m128i e1 = _mm_and_si128(_mm_srlv_epi32(qv, _mm_setr_epi32(8, 9, 10, 11)), one);
    const __m128i ek = _mm_and_si128(_mm_srlv_epi32(qv, _mm_setr_epi32(12, 13, 14, 15)), one);
    const __m128i keep = _mm_sub_epi32(_mm_setzero_si128(), sig);
    const __m128i m = _mm_and_si128(_mm_sub_epi32(_mm_set1_epi32(static_cast<int>(U)), ek), keep);
    __m128i incl = _mm_add_epi32(m, _mm_slli_si128(m, 4));
    incl = _mm_add_epi32(incl, _mm_slli_si128(incl, 8));
    const __m128i off = _mm_sub_epi32(incl, m);
    const TVX_UINT32 w = static_cast<TVX_UINT32>(frwd_fetch64(ms));
    const __m128i val = _mm_srlv_epi32(_mm_set1_epi32(static_cast<int>(w)), off);
    const __m128i mask = _mm_sub_epi32(_mm_sllv_epi32(one, m), one);
    const __m128i vn = _mm_or_si128(_mm_or_si128(_mm_and_si128(val, mask), _mm_sllv_epi32(e1, m)), one);
    const __m128i mag = _mm_and_si128(_mm_sll_epi32(_mm_add_epi32(vn, _mm_set1_epi32(2)), _mm_cvtsi32_si128(static_cast<int>(pm1))),
                                      _mm_and_si128(keep, _mm_set1_epi32(0x7FFFFFFF)));
    const __m128i sign = _mm_and_si128(val, sig);
    __m128i out;
    if (SM) out = _mm_or_si128(_mm_slli_epi32(sign, 31), mag);
    else out = _mm_add_epi32(_mm_xor_si128(mag, _mm_sub_epi32(_mm_setzero_si128(), sign)), sign);
    // Lanes are (r0, x), (r1, x), (r0, x + 1), (r1, x + 1).
    const __m128i rows = _mm_shuffle_epi32(out, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(r0), rows);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(r1), _mm_unpackhi_epi64(rows, rows));
    // Bit length of vn (below 2^9 here) from its exponent as a float.
    const __m128i bl = _mm_sub_epi32(_mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(vn)), 23), _mm_set1_epi32(126));
    const __m128i E = _mm_and_si128(bl, keep);
    frwd_advance(ms, static_cast<TVX_UINT32>(_mm_extract_epi32(incl, 3)));
    return static_cast<TVX_UINT32>(_mm_extract_epi32(E, 1)) | (static_cast<TVX_UINT32>(_mm_extract_epi32(E, 3)) << 8);
}
#endif

// Significance in the first row pair, bit r for sample r of each quad.
TVX_INLINE TVX_UINT32 locs_mask(TVX_UINT32 x, TVX_UINT32 w, bool one_row) {
    TVX_UINT32 locs = 0xFF;
    if (x + 4 > w) locs >>= 2 * (x + 4 - w);
    if (one_row) locs &= 0x55;
    return locs;
}

enum cleanup_result { HT_OK, HT_BAD_U_INIT, HT_BAD_U, HT_OUTSIDE };

// Each row pair is decoded in two sweeps: the first reads the VLC and MEL
// streams (quad entries, u values, exponent bounds), the second the MagSgn
// stream. The first needs only the line state of the row pair above, the
// second writes the one of this row pair, so the two are kept apart.
struct row_quads {
    TVX_UINT16 qinf[HT_MAX_DIM / 2 + 2];
    TVX_BYTE U[HT_MAX_DIM / 2 + 2];
};

// The MagSgn sweep of a row pair: samples into r0, r1 (null for a last
// single row) and the line state of its bottom row into below.
#define HT_MAGSGN_ROW(QUAD)                                                                                     \
    {                                                                                                           \
        const TVX_UINT32 nq = (w + 1) / 2;                                                                      \
        /* carry: byte q as left by sample 3 of quad q - 1, kept out of memory */                               \
        TVX_UINT32 carry = 0;                                                                                   \
        for (TVX_UINT32 q = 0; q < nq; ++q) {                                                                   \
            const TVX_UINT32 x = 2 * q;                                                                         \
            const TVX_UINT32 qinf = rq.qinf[q];                                                                 \
            const TVX_UINT32 e = QUAD<SM>(ms, pm1, qinf, rq.U[q], r0 + x, r1 != nullptr ? r1 + x : nullptr,     \
                                          x + 1 < w);                                                           \
            below[q] = static_cast<TVX_BYTE>((qinf & 0x20) ? 0x80 | tvx_uint_max(e & 0xFF, carry & 0x7Fu) : carry); \
            carry = (qinf & 0x80) ? 0x80 | (e >> 8) : 0;                                                        \
        }                                                                                                       \
        below[nq] = static_cast<TVX_BYTE>(carry);                                                               \
        below[nq + 1] = 0;                                                                                      \
    }

template <bool SM>
void magsgn_row(frwd_struct &ms, TVX_UINT32 pm1, const row_quads &rq, TVX_INT32 *r0, TVX_INT32 *r1, TVX_UINT32 w,
                TVX_BYTE *below) HT_MAGSGN_ROW(decode_quad)

#if defined(__x86_64__) || defined(__i386__)
template <bool SM>
__attribute__((target("avx2"))) void magsgn_row_avx2(frwd_struct &ms, TVX_UINT32 pm1, const row_quads &rq,
                                                     TVX_INT32 *r0, TVX_INT32 *r1, TVX_UINT32 w,
                                                     TVX_BYTE *below) HT_MAGSGN_ROW(decode_quad_avx2)
#endif

template <bool SM, bool AVX2>
cleanup_result cleanup_pass(cleanup_ctx &c) {
    const TVX_UINT32 w = c.w, h = c.h;
    TVX_INT32 run = -1;
    // The readers live in registers: byte stores could alias them if they
    // stayed in memory.
    frwd_struct ms = c.ms;
    rev_struct vr = c.vlc;
    dec_mel mel = c.mel;
    const TVX_UINT32 pm1 = c.p - 1;
    const TVX_UINT32 zbp1 = c.zbp1;
    // Line states: byte k covers columns 2k - 1 and 2k of the bottom row of
    // a row pair: bit 7 significance, bits 0-6 the larger exponent E.
    TVX_BYTE lines[2][HT_MAX_DIM / 2 + 4];
    TVX_BYTE *above = lines[0], *below = lines[1];
    row_quads rq;

    for (TVX_UINT32 y = 0; y < h; y += 2) {
        const bool first = y == 0;
        TVX_UINT32 c_q = 0;
        for (TVX_UINT32 x = 0; x < w; x += 4) {
            const TVX_UINT32 q = x >> 1;
            // Two codewords (7 bits at most each) and the u bits (16 at
            // most) fit in the 32 bits of one fetch.
            TVX_UINT32 vlc = rev_fetch(vr);
            TVX_UINT32 used, qinf0, qinf1 = 0;
            if (first) {
                qinf0 = vlc_tbl0[(c_q << 7) | (vlc & 0x7F)];
                if (c_q == 0 && !mel_decode(mel, run)) qinf0 = 0;
                used = qinf0 & 7;
                c_q = (((qinf0 >> 4) | (qinf0 >> 5)) & 1) | ((qinf0 >> 5) & 6);
                if (x + 2 < w) {
                    qinf1 = vlc_tbl0[(c_q << 7) | ((vlc >> used) & 0x7F)];
                    if (c_q == 0 && !mel_decode(mel, run)) qinf1 = 0;
                    used += qinf1 & 7;
                    c_q = (((qinf1 >> 4) | (qinf1 >> 5)) & 1) | ((qinf1 >> 5) & 6);
                }
            } else {
                c_q |= (above[q] >> 7) | ((above[q + 1] >> 5) & 4);
                qinf0 = vlc_tbl1[(c_q << 7) | (vlc & 0x7F)];
                if (c_q == 0 && !mel_decode(mel, run)) qinf0 = 0;
                used = qinf0 & 7;
                c_q = ((qinf0 >> 5) | (qinf0 >> 6)) & 2;
                if (x + 2 < w) {
                    c_q |= (above[q + 1] >> 7) | ((above[q + 2] >> 5) & 4);
                    qinf1 = vlc_tbl1[(c_q << 7) | ((vlc >> used) & 0x7F)];
                    if (c_q == 0 && !mel_decode(mel, run)) qinf1 = 0;
                    used += qinf1 & 7;
                    c_q = ((qinf1 >> 5) | (qinf1 >> 6)) & 2;
                }
            }
            TVX_UINT32 mode = ((qinf0 >> 3) & 1) | ((qinf1 >> 2) & 2);
            TVX_UINT32 U0, U1;
            vlc >>= used;
            if (first) {
                if (mode == 3 && mel_decode(mel, run)) mode = 4;
                rev_advance(vr, used + decode_init_uvlc(vlc, mode, U0, U1));
                if (U0 > zbp1 || U1 > zbp1) return HT_BAD_U_INIT;
            } else {
                rev_advance(vr, used + decode_noninit_uvlc(vlc, mode, U0, U1));
                // A quad with more than one significant sample: the bound
                // grows with the exponents above it.
                const TVX_UINT32 rho0 = (qinf0 >> 4) & 0xF, rho1 = (qinf1 >> 4) & 0xF;
                if (rho0 & (rho0 - 1)) {
                    const TVX_UINT32 E = tvx_uint_max(above[q] & 0x7Fu, above[q + 1] & 0x7Fu);
                    if (E > 2) U0 += E - 2;
                }
                if (rho1 & (rho1 - 1)) {
                    const TVX_UINT32 E = tvx_uint_max(above[q + 1] & 0x7Fu, above[q + 2] & 0x7Fu);
                    if (E > 2) U1 += E - 2;
                }
                if (U0 > zbp1 || U1 > zbp1) return HT_BAD_U;
            }
            if ((((qinf0 >> 4) & 0xF) | (qinf1 & 0xF0)) & ~locs_mask(x, w, y + 2 > h)) return HT_OUTSIDE;
            rq.qinf[q] = static_cast<TVX_UINT16>(qinf0);
            rq.U[q] = static_cast<TVX_BYTE>(U0);
            rq.qinf[q + 1] = static_cast<TVX_UINT16>(qinf1);
            rq.U[q + 1] = static_cast<TVX_BYTE>(U1);
        }

        TVX_INT32 *r0 = c.out + static_cast<size_t>(y) * w;
        TVX_INT32 *r1 = y + 1 < h ? r0 + w : nullptr;
#if defined(__x86_64__) || defined(__i386__)
        if (AVX2) magsgn_row_avx2<SM>(ms, pm1, rq, r0, r1, w, below);
        else
#endif
            magsgn_row<SM>(ms, pm1, rq, r0, r1, w, below);
        TVX_BYTE *t = above;
        above = below;
        below = t;
    }
    return HT_OK;
}

cleanup_result run_cleanup(cleanup_ctx &c, bool refine, unsigned cpu_flags) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_flags & TVX_CPU_AVX2) return refine ? cleanup_pass<true, true>(c) : cleanup_pass<false, true>(c);
#else
    TVX_ARG_NOT_USED(cpu_flags);
#endif
    return refine ? cleanup_pass<true, false>(c) : cleanup_pass<false, false>(c);
}

// ---------------------------------------------------------------- refinement passes

// MRP: every sample significant in the cleanup takes one bit, stripe by
// stripe, column by column. Values are sign-magnitude.
void mrp_pass(TVX_INT32 *out, TVX_UINT32 w, TVX_UINT32 h, TVX_UINT32 p, rev_struct &mrp) {
    const TVX_UINT32 half = 1u << (p - 1);
    const TVX_UINT32 quarter = 1u << (p - 2);
    for (TVX_UINT32 y0 = 0; y0 < h; y0 += 4) {
        const TVX_UINT32 rows = h - y0 < 4 ? h - y0 : 4;
        for (TVX_UINT32 x = 0; x < w; ++x) {
            TVX_UINT32 bits = rev_fetch(mrp);
            TVX_UINT32 used = 0;
            for (TVX_UINT32 r = 0; r < rows; ++r) {
                TVX_INT32 *v = out + static_cast<size_t>(y0 + r) * w + x;
                TVX_UINT32 u = static_cast<TVX_UINT32>(*v);
                if ((u & 0x7FFFFFFFu) == 0) continue;
                const TVX_UINT32 b = (bits >> used) & 1;
                ++used;
                u ^= (1 - b) * half;
                u |= quarter;
                *v = static_cast<TVX_INT32>(u);
            }
            rev_advance(mrp, used);
        }
    }
}

// SPP: an insignificant sample with a significant neighbour takes a
// significance bit; per four columns of a stripe the bits come first, then
// the signs of the samples that became significant.
void spp_pass(TVX_INT32 *out, TVX_UINT32 w, TVX_UINT32 h, TVX_UINT32 p, bool causal, frwd_struct &spp) {
    // Significance with a one-sample border.
    constexpr size_t MAP_SIZE = (HT_MAX_DIM + 2) * 6 + HT_MAX_AREA;
    TVX_BYTE sig[MAP_SIZE];
    const size_t stride = static_cast<size_t>(w) + 2;
    memset(sig, 0, stride * (h + 2));
    for (TVX_UINT32 y = 0; y < h; ++y)
        for (TVX_UINT32 x = 0; x < w; ++x)
            sig[(y + 1) * stride + x + 1] = (out[static_cast<size_t>(y) * w + x] & 0x7FFFFFFF) != 0;

    const TVX_UINT32 one = 3u << (p - 2);
    for (TVX_UINT32 y0 = 0; y0 < h; y0 += 4) {
        const TVX_UINT32 rows = h - y0 < 4 ? h - y0 : 4;
        for (TVX_UINT32 x0 = 0; x0 < w; x0 += 4) {
            const TVX_UINT32 cols = w - x0 < 4 ? w - x0 : 4;
            const TVX_UINT32 bits = frwd_fetch(spp);
            TVX_UINT32 cnt = 0;
            size_t fresh[16];
            TVX_UINT32 nfresh = 0;
            for (TVX_UINT32 j = 0; j < cols; ++j) {
                for (TVX_UINT32 r = 0; r < rows; ++r) {
                    const size_t at = (y0 + r + 1) * stride + x0 + j + 1;
                    if (sig[at]) continue;
                    const TVX_BYTE *a = sig + at - stride, *b = sig + at + stride;
                    TVX_UINT32 n = a[-1] | a[0] | a[1] | sig[at - 1] | sig[at + 1];
                    if (!(causal && r == 3)) n |= b[-1] | b[0] | b[1];
                    if (!n) continue;
                    if ((bits >> cnt++) & 1) {
                        sig[at] = 1;
                        fresh[nfresh++] = static_cast<size_t>(y0 + r) * w + x0 + j;
                    }
                }
            }
            for (TVX_UINT32 i = 0; i < nfresh; ++i) {
                const TVX_UINT32 sign = (bits >> cnt++) & 1;
                out[fresh[i]] = static_cast<TVX_INT32>((sign << 31) | one);
            }
            frwd_advance(spp, cnt);
        }
    }
}

void sign_magnitude_to_twos_complement(TVX_INT32 *out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const TVX_UINT32 u = static_cast<TVX_UINT32>(out[i]);
        const TVX_UINT32 mag = u & 0x7FFFFFFFu;
        out[i] = static_cast<TVX_INT32>((u >> 31) ? 0u - mag : mag);
    }
}

TVX_BOOL ht_allocate_buffers(tvx_t1_t *t1, TVX_UINT32 w, TVX_UINT32 h) {
    const TVX_UINT32 n = w * h;  // at most HT_MAX_AREA
    if (n > t1->datasize) {
        tvx_aligned_free(t1->data);
        t1->datasize = 0;
        t1->data = static_cast<TVX_INT32 *>(tvx_aligned_malloc(static_cast<size_t>(n) * sizeof(TVX_INT32)));
        if (t1->data == nullptr) return TVX_FALSE;
        t1->datasize = n;
    }
    t1->w = w;
    t1->h = h;
    return TVX_TRUE;
}

}  // namespace

TVX_BOOL tvx_t1_ht_decode_cblk(tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 orient, TVX_UINT32 roishift,
                               TVX_UINT32 cblksty, tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex,
                               TVX_BOOL check_pterm) {
    TVX_ARG_NOT_USED(orient);
    TVX_ARG_NOT_USED(check_pterm);
    return tvx_t1_ht_decode_cblk_with(t1, cblk, roishift, cblksty, p_manager, p_manager_mutex, tvx_cpu_flags());
}

TVX_BOOL tvx_t1_ht_decode_cblk_with(tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 roishift, TVX_UINT32 cblksty,
                                    tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex, unsigned cpu_flags) {

    if (roishift != 0) {
        HT_MSG(TVX_MSG_ERROR, "We do not support ROI in decoding HT codeblocks\n");
        return TVX_FALSE;
    }
    const TVX_INT64 cw = static_cast<TVX_INT64>(cblk->x1) - cblk->x0;
    const TVX_INT64 ch = static_cast<TVX_INT64>(cblk->y1) - cblk->y0;
    if (cw < 0 || ch < 0 || cw > HT_MAX_DIM || ch > HT_MAX_DIM || cw * ch > HT_MAX_AREA) return TVX_FALSE;
    const TVX_UINT32 width = static_cast<TVX_UINT32>(cw), height = static_cast<TVX_UINT32>(ch);
    if (!ht_allocate_buffers(t1, width, height)) return TVX_FALSE;
    TVX_INT32 *out = cblk->decoded_data != nullptr ? cblk->decoded_data : t1->data;
    const size_t area = static_cast<size_t>(width) * height;
    if (area == 0) return TVX_TRUE;

    // Nothing coded: all samples are zero.
    if (cblk->Mb == 0 || cblk->numchunks == 0) {
        memset(out, 0, area * sizeof(TVX_INT32));
        return TVX_TRUE;
    }

    // numbps may have wrapped below zero in tier-2; the difference does not.
    const TVX_UINT32 zero_bplanes = cblk->Mb + 1u - cblk->numbps;
    TVX_UINT64 total = 0;
    for (TVX_UINT32 i = 0; i < cblk->numchunks; ++i) total += cblk->chunks[i].len;
    if (total > UINT32_MAX - TVX_COMMON_CBLK_DATA_EXTRA) return TVX_FALSE;
    const TVX_UINT32 cblk_len = static_cast<TVX_UINT32>(total);

    // Only read, never written: one piece is used in place even when
    // several threads decode.
    const TVX_BYTE *cblkdata;
    if (cblk->numchunks > 1) {
        if (cblk_len + TVX_COMMON_CBLK_DATA_EXTRA > t1->cblkdatabuffersize) {
            TVX_BYTE *nb =
                static_cast<TVX_BYTE *>(tvx_realloc(t1->cblkdatabuffer, cblk_len + TVX_COMMON_CBLK_DATA_EXTRA));
            if (nb == nullptr) return TVX_FALSE;
            t1->cblkdatabuffer = nb;
            t1->cblkdatabuffersize = cblk_len + TVX_COMMON_CBLK_DATA_EXTRA;
        }
        TVX_UINT32 off = 0;
        for (TVX_UINT32 i = 0; i < cblk->numchunks; ++i) {
            if (cblk->chunks[i].len == 0) continue;
            memcpy(t1->cblkdatabuffer + off, cblk->chunks[i].data, cblk->chunks[i].len);
            off += cblk->chunks[i].len;
        }
        cblkdata = t1->cblkdatabuffer;
    } else {
        cblkdata = cblk->chunks[0].data;
    }

    // Passes of later cleanup sets (segments 2 on) count too: such blocks
    // are refused below rather than decoded in part.
    TVX_UINT64 all_passes = 0;
    for (TVX_UINT32 i = 0; i < cblk->numsegs; ++i) all_passes += cblk->segs[i].real_num_passes;
    TVX_UINT32 num_passes = all_passes > 1000 ? 1000 : static_cast<TVX_UINT32>(all_passes);
    const TVX_UINT32 lengths1 = num_passes > 0 ? cblk->segs[0].len : 0;
    const TVX_UINT32 lengths2 = num_passes > 1 && cblk->numsegs > 1 ? cblk->segs[1].len : 0;

    if (num_passes > 1 && lengths2 == 0) {
        HT_MSG(TVX_MSG_WARNING,
               "A malformed codeblock that has more than one coding pass, but zero length for 2nd and potentially "
               "the 3rd pass in an HT codeblock.\n");
        num_passes = 1;
    }
    if (num_passes > 3) {
        HT_MSG(TVX_MSG_ERROR,
               "We do not support more than 3 coding passes in an HT codeblock; This codeblocks has %d passes.\n",
               static_cast<int>(num_passes));
        return TVX_FALSE;
    }
    if (cblk->Mb > 30) {
        HT_MSG(TVX_MSG_ERROR,
               "32 bits are not enough to decode this codeblock, since the number of bitplane, %d, is larger than "
               "30.\n",
               static_cast<int>(cblk->Mb));
        return TVX_FALSE;
    }
    if (zero_bplanes > cblk->Mb) {
        HT_MSG(TVX_MSG_ERROR,
               "Malformed HT codeblock. Decoding this codeblock is stopped. There are %d zero bitplanes in %d "
               "bitplanes.\n",
               static_cast<int>(zero_bplanes), static_cast<int>(cblk->Mb));
        return TVX_FALSE;
    }
    if (zero_bplanes == cblk->Mb && num_passes > 1) {
        if (!only_cleanup_pass_is_decoded.load(std::memory_order_relaxed)) {
            tvx_mutex_lock(p_manager_mutex);
            if (!only_cleanup_pass_is_decoded.load(std::memory_order_relaxed)) {
                only_cleanup_pass_is_decoded.store(true, std::memory_order_relaxed);
                tvx_event_msg(p_manager, TVX_MSG_WARNING,
                              "Malformed HT codeblock. When the number of zero planes bitplanes is equal to the "
                              "number of bitplanes, only the cleanup pass makes sense, but we have %d passes in this "
                              "codeblock. Therefore, only the cleanup pass will be decoded. This message will not be "
                              "displayed again.\n",
                              static_cast<int>(num_passes));
            }
            tvx_mutex_unlock(p_manager_mutex);
        }
        num_passes = 1;
    }
    if (lengths1 < 2 || lengths1 > cblk_len || static_cast<TVX_UINT64>(lengths1) + lengths2 > cblk_len) {
        HT_MSG(TVX_MSG_ERROR, "Malformed HT codeblock. Invalid codeblock length values.\n");
        return TVX_FALSE;
    }

    const TVX_UINT32 lcup = lengths1;
    const TVX_UINT32 scup = (static_cast<TVX_UINT32>(cblkdata[lcup - 1]) << 4) + (cblkdata[lcup - 2] & 0x0Fu);
    if (scup < 2 || scup > lcup || scup > 4079) {
        HT_MSG(TVX_MSG_ERROR,
               "Malformed HT codeblock. One of the following condition is not met: 2 <= Scup <= min(Lcup, 4079)\n");
        return TVX_FALSE;
    }

    cleanup_ctx c;
    c.out = out;
    c.w = width;
    c.h = height;
    c.p = cblk->numbps;
    c.zbp1 = zero_bplanes + 1;
    if (!mel_init(c.mel, cblkdata, lcup, scup)) {
        HT_MSG(TVX_MSG_ERROR, "Malformed HT codeblock. Incorrect MEL segment sequence.\n");
        return TVX_FALSE;
    }
    rev_init(c.vlc, cblkdata, lcup, scup);
    frwd_init(c.ms, cblkdata, static_cast<TVX_INT32>(lcup - scup), 0xFF);

    const cleanup_result res = run_cleanup(c, num_passes > 1, cpu_flags);
    switch (res) {
        case HT_BAD_U_INIT:
            HT_MSG(TVX_MSG_ERROR,
                   "Malformed HT codeblock. Decoding this codeblock is stopped. U_q is larger than zero bitplanes + "
                   "1 \n");
            return TVX_FALSE;
        case HT_BAD_U:
            HT_MSG(TVX_MSG_ERROR,
                   "Malformed HT codeblock. Decoding this codeblock is stopped. U_q islarger than bitplanes + 1 \n");
            return TVX_FALSE;
        case HT_OUTSIDE:
            HT_MSG(TVX_MSG_ERROR,
                   "Malformed HT codeblock. VLC code produces significant samples outside the codeblock area.\n");
            return TVX_FALSE;
        case HT_OK:
            break;
    }

    if (num_passes > 1) {
        if (num_passes > 2) {
            rev_struct mrp;
            rev_init_mrp(mrp, cblkdata, lcup, lengths2);
            mrp_pass(out, width, height, c.p, mrp);
        }
        frwd_struct spp;
        frwd_init(spp, cblkdata + lcup, static_cast<TVX_INT32>(lengths2), 0);
        spp_pass(out, width, height, c.p, (cblksty & J2K_CCP_CBLKSTY_VSC) != 0, spp);
        sign_magnitude_to_twos_complement(out, area);
    }
    return TVX_TRUE;
}
