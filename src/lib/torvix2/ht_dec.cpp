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

#include "t1.h"
#include "j2k.h"
#include "t1_ht_luts.h"
#include "tcd.h"
#include "tvx_cpu.h"
#include "tvx_intmath.h"
#include "tvx_malloc.h"

namespace {

using namespace tvx_t1_ht_luts;

// Once set, never cleared: its warning is shown once per process.
std::atomic<bool> only_cleanup_pass_is_decoded{false};

#define HT_MSG(level, ...)                              \
    do {                                                \
        tvx_mutex_lock(p_manager_mutex);                \
        tvx_event_msg(p_manager, (level), __VA_ARGS__); \
        tvx_mutex_unlock(p_manager_mutex);              \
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

// MEL events ahead of their use, least significant first, above them a
// sentinel bit: runs are decoded into it as they are needed, so taking an
// event is a shift by 0 or 1. Decoding runs early reads nothing else.
// Returns ev with at least min (at most 32) events.
TVX_NOINLINE TVX_UINT64 mel_refill(dec_mel &m, TVX_UINT64 ev, TVX_UINT32 min) {
    TVX_UINT32 n = 63 - static_cast<TVX_UINT32>(__builtin_clzll(ev));
    TVX_UINT64 e = ev ^ (1ull << n);
    // A run brings at most 32 events: the sentinel stays below bit 64.
    while (n < min) {
        const TVX_INT32 run = mel_get_run(m);
        const TVX_UINT32 zeros = static_cast<TVX_UINT32>(run) >> 1;
        // 2v + 1: v zero events and a one; 2 (2^e - 1): 2^e zero events.
        if (run & 1) e |= 1ull << (n + zeros);
        n += zeros + 1;
    }
    return e | (1ull << n);
}

struct mel_events {
    TVX_UINT64 ev;
    // At least min events ahead (min <= 32).
    TVX_INLINE void top_up(dec_mel &m, TVX_UINT32 min) {
        if (TVX_UNLIKELY(ev < (1ull << min))) ev = mel_refill(m, ev, min);
    }
    // Takes an event when need is 1; returns it (0 when need is 0).
    TVX_INLINE TVX_UINT32 take(TVX_UINT32 need) {
        const TVX_UINT32 e = static_cast<TVX_UINT32>(ev) & need;
        ev >>= need;
        return e;
    }
};

// The VLC stream with its stuffing taken out, in words made a row pair's
// worst case ahead (30 bits a quad pair), read through a 64-bit buffer
// whose refill cannot fail: past the stream the words are zero, as the
// reader supplies.
constexpr TVX_UINT32 HT_VLC_WORDS = (HT_MAX_AREA / 8 + 2) * 30 / 32 + 16;

struct vlc_words {
    rev_struct r;
    TVX_UINT32 filled = 0;
    TVX_UINT32 words[HT_VLC_WORDS];
    explicit vlc_words(const rev_struct &src) : r(src) {}
    // Words for up to bits more bits read from word index wi.
    TVX_INLINE void fill_for(TVX_UINT32 wi, TVX_UINT32 bits) {
        TVX_UINT32 need = wi + bits / 32 + 3;
        if (need > HT_VLC_WORDS) need = HT_VLC_WORDS;
        while (filled < need) {
            words[filled++] = rev_fetch(r);
            rev_advance(r, 32);
        }
    }
};

struct vlc_reader {
    TVX_UINT64 tmp;
    TVX_UINT32 bits;
    TVX_UINT32 wi;
    // 32 bits at least, the next in the low bits.
    TVX_INLINE TVX_UINT64 fetch64(const TVX_UINT32 *words) {
        if (bits < 32) {
            tmp |= static_cast<TVX_UINT64>(words[wi++]) << bits;
            bits += 32;
        }
        return tmp;
    }
    TVX_INLINE void advance(TVX_UINT32 n) {
        tmp >>= n;
        bits -= n;
    }
    // The same in two steps, the second from what the first left: n1
    // bits, then n2 more from rest = tmp >> n1.
    TVX_INLINE void advance2(TVX_UINT64 rest, TVX_UINT32 n1, TVX_UINT32 n2) {
        tmp = rest >> n2;
        bits -= n1 + n2;
    }
};

// ---------------------------------------------------------------- u values

// The u values of a quad pair by uvlc mode and the next 6 VLC bits: both
// prefixes (or one, with the second's bit in the initial rows' long-prefix
// case) decoded at once. Bits 0-3: prefix bits, 4-7 and 8-11: suffix
// lengths of quads 0 and 1, 12-17 and 18-23: U_q of each before its
// suffix is added, 24-28: all bits consumed.
constexpr TVX_UINT32 u_entry(TVX_UINT32 plen, TVX_UINT32 sl0, TVX_UINT32 sl1, TVX_UINT32 u0, TVX_UINT32 u1) {
    return plen | (sl0 << 4) | (sl1 << 8) | ((u0 + 1) << 12) | ((u1 + 1) << 18) | ((plen + sl0 + sl1) << 24);
}

// Modes 0-3, and for the initial rows mode 4 (both u_off set and a MEL
// event of 1), which adds 2 to both.
constexpr std::array<TVX_UINT32, 5 * 64> make_u_table(bool initial) {
    std::array<TVX_UINT32, 5 * 64> t{};
    for (TVX_UINT32 mode = 0; mode < 5; ++mode) {
        for (TVX_UINT32 v = 0; v < 64; ++v) {
            const TVX_UINT32 d0 = uvlc_dec[v & 7];
            const TVX_UINT32 p0 = d0 & 3, sl0 = (d0 >> 2) & 7, b0 = d0 >> 5;
            const TVX_UINT32 d1 = uvlc_dec[(v >> p0) & 7];
            const TVX_UINT32 p1 = d1 & 3, sl1 = (d1 >> 2) & 7, b1 = d1 >> 5;
            TVX_UINT32 e = u_entry(0, 0, 0, 0, 0);
            if (mode == 1)
                e = u_entry(p0, sl0, 0, b0, 0);
            else if (mode == 2)
                e = u_entry(p0, 0, sl0, 0, b0);
            // A long first prefix leaves the second quad one bit: u is 1 or 2.
            else if (mode == 3 && initial && p0 == 3)
                e = u_entry(4, sl0, 0, b0, 1 + ((v >> 3) & 1));
            else if (mode == 3)
                e = u_entry(p0 + p1, sl0, sl1, b0, b1);
            else if (mode == 4 && initial)
                e = u_entry(p0 + p1, sl0, sl1, b0 + 2, b1 + 2);
            t[mode * 64 + v] = e;
        }
    }
    return t;
}

inline constexpr std::array<TVX_UINT32, 5 * 64> uvlc_init_tbl = make_u_table(true);
inline constexpr std::array<TVX_UINT32, 5 * 64> uvlc_tbl = make_u_table(false);

constexpr TVX_UINT32 decode_u(TVX_UINT32 ue, TVX_UINT32 uv, TVX_UINT32 &U0, TVX_UINT32 &U1) {
    const TVX_UINT32 s = uv >> (ue & 15), sl0 = (ue >> 4) & 15, sl1 = (ue >> 8) & 15;
    U0 = ((ue >> 12) & 63) + (s & ((1u << sl0) - 1));
    U1 = ((ue >> 18) & 63) + ((s >> sl0) & ((1u << sl1) - 1));
    return ue >> 24;
}

// The same decoded in full by mode and the next 8 bits, when the u bits
// of the pair fit in them: bits 0-7 U_q of quad 0, 8-15 of quad 1, 16-19
// the bits consumed; bit 31 set: more than 8 bits, see the tables above.
constexpr std::array<TVX_UINT32, 5 * 256> make_u_direct(const std::array<TVX_UINT32, 5 * 64> &t) {
    std::array<TVX_UINT32, 5 * 256> d{};
    for (TVX_UINT32 mode = 0; mode < 5; ++mode) {
        for (TVX_UINT32 v = 0; v < 256; ++v) {
            const TVX_UINT32 e = t[mode * 64 + (v & 63)];
            TVX_UINT32 U0 = 0, U1 = 0;
            const TVX_UINT32 n = decode_u(e, v, U0, U1);
            d[mode * 256 + v] = n > 8 ? 0x80000000u : U0 | (U1 << 8) | (n << 16);
        }
    }
    return d;
}

inline constexpr std::array<TVX_UINT32, 5 * 256> uvlc_init_direct = make_u_direct(uvlc_init_tbl);
inline constexpr std::array<TVX_UINT32, 5 * 256> uvlc_direct = make_u_direct(uvlc_tbl);

// ---------------------------------------------------------------- quad tables

// The VLC tables widened for the sweeps: bits 0-15 the entry itself,
// bits 16 and 17 both u_off (the first quad's and the second's place in
// the uvlc mode, times 256), bits 23-25 what it gives the next quad's
// context (the first row pair:
// (rho0 | rho1) + 2 rho2 + 4 rho3; the others: 2 (rho2 | rho3)), so that
// (entry >> 16) & 0x380 is that context times 128, the start of its part
// of the table; bits 26-31 all set when more than one sample is
// significant. A ninth context stands for "context 0 and a MEL event of
// 0": an empty quad, no bits.
constexpr std::array<TVX_UINT32, 9 * 128> widen(const std::array<TVX_UINT16, 1024> &t, bool initial) {
    std::array<TVX_UINT32, 9 * 128> out{};
    for (TVX_UINT32 i = 0; i < 1024; ++i) {
        const TVX_UINT32 q = t[i], rho = (q >> 4) & 0xF;
        const TVX_UINT32 r0 = rho & 1, r1 = (rho >> 1) & 1, r2 = (rho >> 2) & 1, r3 = rho >> 3;
        const TVX_UINT32 next = initial ? ((r0 | r1) + 2 * r2 + 4 * r3) : 2 * (r2 | r3);
        const TVX_UINT32 several = (rho & (rho - 1)) != 0 && !initial ? 0x3Fu : 0u;
        const TVX_UINT32 u_off = (q >> 3) & 1;
        out[i] = q | (u_off * 0x30000u) | (next << 23) | (several << 26);
    }
    return out;
}

// e_1 within e_k within rho, which the sweeps rely on.
template <size_t N>
constexpr bool nested(const std::array<TVX_UINT16, N> &t) {
    for (TVX_UINT32 q : t) {
        const TVX_UINT32 rho = (q >> 4) & 0xF, e1 = (q >> 8) & 0xF, ek = q >> 12;
        if ((e1 & ~ek) || (ek & ~rho)) return false;
    }
    return true;
}
static_assert(nested(vlc_tbl0) && nested(vlc_tbl1), "a VLC entry has EMB bits outside its significance");

inline constexpr std::array<TVX_UINT32, 9 * 128> quad_tbl0 = widen(vlc_tbl0, true);
inline constexpr std::array<TVX_UINT32, 9 * 128> quad_tbl1 = widen(vlc_tbl1, false);

// ---------------------------------------------------------------- MagSgn words

// Words of the MagSgn stream with its stuffing taken out, made as the
// sweeps need them, so that any sample's bits are read at its offset.
// At most 31 bits for each of 4096 samples are consumed; words are made
// a row pair's worst case ahead, within this bound.
constexpr TVX_UINT32 HT_MS_BITS = HT_MAX_AREA * 31;
constexpr TVX_UINT32 HT_MS_WORDS = HT_MS_BITS / 32 + 16;

struct ms_words {
    const TVX_BYTE *src;
    TVX_INT32 size;
    TVX_UINT64 acc = 0;  // nb pending bits, below 32
    TVX_UINT32 nb = 0;
    bool unstuff = false;  // the last byte was 0xFF
    TVX_UINT32 filled = 0;
    alignas(32) TVX_UINT32 words[HT_MS_WORDS];
    ms_words(const TVX_BYTE *data, TVX_INT32 len) : src(data), size(len) {}
    // Enough words for reads of up to 8 words from any bit up to pos.
    TVX_INLINE void fill_to(TVX_UINT32 pos) {
        if (pos > HT_MS_BITS) pos = HT_MS_BITS;
        const TVX_UINT32 need = (pos >> 5) + 9;
        if (filled < need) fill(need);
    }
    void fill(TVX_UINT32 need) {
        while (filled < need && size > 0) {
            // Eight bytes without 0xFF after a byte that is not: 64 bits
            // as they are.
            if (size >= 8 && !unstuff && filled + 2 <= HT_MS_WORDS) {
                TVX_UINT64 v;
                memcpy(&v, src, 8);
                if (((~v - 0x0101010101010101ull) & v & 0x8080808080808080ull) == 0) {
                    const TVX_UINT64 lo = acc | (v << nb);
                    acc = nb ? v >> (64 - nb) : 0;
                    words[filled] = static_cast<TVX_UINT32>(lo);
                    words[filled + 1] = static_cast<TVX_UINT32>(lo >> 32);
                    filled += 2;
                    src += 8;
                    size -= 8;
                    continue;
                }
            }
            // A byte after 0xFF brings 7 bits, OR-ed in whole.
            const TVX_UINT32 b = *src++;
            --size;
            acc |= static_cast<TVX_UINT64>(b) << nb;
            nb += unstuff ? 7 : 8;
            unstuff = b == 0xFF;
            if (nb >= 32) {
                words[filled++] = static_cast<TVX_UINT32>(acc);
                acc >>= 32;
                nb -= 32;
            }
        }
        // Past the range only 0xFF fill bytes come (seven bits or eight,
        // ones either way): the pending bits, then ones.
        if (filled < need && size <= 0) {
            words[filled++] = static_cast<TVX_UINT32>(acc | (~0ull << nb));
            acc = ~0ull;
            nb = 32;
            while (filled < need) words[filled++] = 0xFFFFFFFFu;
        }
    }
};

// 32 bits from bit pos.
TVX_INLINE TVX_UINT32 ms_bits(const TVX_UINT32 *words, TVX_UINT32 pos) {
    TVX_UINT64 v;
    memcpy(&v, reinterpret_cast<const TVX_BYTE *>(words) + (pos >> 3), sizeof(v));
    return static_cast<TVX_UINT32>(v >> (pos & 7));
}

// One sample from the MagSgn bits at its offset, m of them (none when it
// is insignificant, which then stores 0). Returns its vn, 0 when
// insignificant.
template <bool SM>
TVX_INLINE TVX_UINT32 sample_value(TVX_UINT32 bits, TVX_UINT32 m, TVX_UINT32 sig, TVX_UINT32 e1, TVX_UINT32 pm1,
                                   TVX_INT32 *dst) {
    const TVX_UINT32 keep = 0u - sig;
    const TVX_UINT32 vn = (bits & ((1u << m) - 1u)) | (e1 << m) | 1u;
    const TVX_UINT32 mag = ((vn + 2) << pm1) & 0x7FFFFFFFu & keep;
    const TVX_UINT32 sign = bits & sig;
    if (SM)
        *dst = static_cast<TVX_INT32>((sign << 31) | mag);
    else
        *dst = static_cast<TVX_INT32>((mag ^ (0u - sign)) + sign);
    return vn & keep;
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

enum cleanup_result { HT_OK, HT_BAD_U_INIT, HT_BAD_U, HT_OUTSIDE };

// What the VLC sweep leaves for the MagSgn sweep, per quad pair: both
// entries (q, the first then the second; a zero entry on either side of
// the row), both U_q as far as the VLC stream gives them (uu, the first in
// the low byte) and, per quad, 0x3F where the exponents above still add
// to its U_q (km).
constexpr TVX_UINT32 HT_PAIRS = HT_MAX_DIM / 4 + 1;

struct row_recs {
    TVX_UINT16 qbuf[2 * HT_PAIRS + 64];
    TVX_UINT16 uu[HT_PAIRS];
    TVX_UINT16 km[HT_PAIRS];
    TVX_UINT16 *q() { return qbuf + 16; }
    const TVX_UINT16 *q() const { return qbuf + 16; }
    TVX_UINT32 qq(TVX_UINT32 i) const { return read_le_uint32(reinterpret_cast<const TVX_BYTE *>(q() + 2 * i)); }
    // The zero entries around a row of pairs quad pairs.
    void clear_edges(TVX_UINT32 pairs) {
        memset(qbuf, 0, 16 * sizeof(TVX_UINT16));
        memset(q() + 2 * pairs, 0, 32 * sizeof(TVX_UINT16));
    }
};

// What a quad of the next row pair takes from the row above. Its context:
// bit 7 whether column x - 1 or x of the bottom row is significant, bit 9
// whether x + 1 or x + 2 is (context bits 0 and 2, times 128), made from
// the entries of the row above (rho bits 1 and 3: its bottom samples).
void above_ctx_plain(const TVX_UINT16 *q, TVX_UINT32 nq, TVX_UINT16 *ctx) {
    for (TVX_UINT32 k = 0; k < nq; ++k) {
        const TVX_UINT16 *at = q + k;
        const TVX_UINT32 a = ((at[-1] >> 7) | (at[0] >> 5)) & 1, b = ((at[0] >> 7) | (at[1] >> 5)) & 1;
        ctx[k] = static_cast<TVX_UINT16>((a << 7) | (b << 9));
    }
}

// And what the exponents above add to its U_q when it has more than one
// significant sample: max(E - 2, 0) over the columns x - 1 .. x + 2, made
// after the MagSgn sweep from the bottom row's vn (0 where insignificant;
// vcol[c + 1] for column c). E is the bit length of vn, so the largest E
// is that of the largest vn, and E - 2 that of vn >> 2. Returns the OR of
// all, a bound of the largest.
TVX_UINT32 above_kappa_plain(const TVX_UINT32 *vcol, TVX_UINT32 w, TVX_BYTE *kap) {
    const TVX_UINT32 nq = (w + 1) / 2;
    TVX_UINT32 pq = tvx_uint_max(vcol[0], vcol[1]), any = 0;
    for (TVX_UINT32 q = 0; q < nq; ++q) {
        const TVX_UINT32 pn = tvx_uint_max(vcol[2 * q + 2], vcol[2 * q + 3]);
        const TVX_UINT32 v = tvx_uint_max(pq, pn) >> 2;
        kap[q] = static_cast<TVX_BYTE>(v ? 32 - count_leading_zeros(v) : 0);
        any |= kap[q];
        pq = pn;
    }
    return any;
}

// The refinement passes work on significance words of a stripe of 4 rows
// by 8 columns: bit 4 k + j for column k, row j, their scan order. sig
// holds the words of every stripe, with a zero word on each side and a
// zero stripe above and below; the cleanup fills them, the SPP adds to a
// stripe what it makes significant.
struct refine_ctx {
    TVX_UINT32 passes;  // 2: SPP, 3: SPP and MRP
    bool causal;
    frwd_struct spp;
    rev_struct mrp;
    TVX_UINT32 *sig;  // words of stripe s at sig + (s + 1) * stride + 1
    TVX_UINT32 stride;
    TVX_UINT32 *stripe(TVX_UINT32 s) const { return sig + static_cast<size_t>(s + 1) * stride + 1; }
};

// Stripe words of at most 1024 columns by 1024 rows, 4096 samples.
constexpr TVX_UINT32 HT_SIG_WORDS = 1024;

// The significance of a quad pair (rho8: quad 0 in bits 0-3) as the
// nibbles of its four columns, rows 0 and 1 of each.
constexpr std::array<TVX_UINT16, 256> make_sig_spread() {
    std::array<TVX_UINT16, 256> t{};
    for (TVX_UINT32 r = 0; r < 256; ++r)
        t[r] =
            static_cast<TVX_UINT16>((r & 3) | (((r >> 2) & 3) << 4) | (((r >> 4) & 3) << 8) | (((r >> 6) & 3) << 12));
    return t;
}
inline constexpr std::array<TVX_UINT16, 256> sig_spread = make_sig_spread();

// Members that a sample of the SPP makes of the samples after it in scan
// order, by its row: the next rows of its column, the adjacent rows of the
// next column.
inline constexpr TVX_UINT32 spp_reach[4] = {0x32, 0x74, 0xE8, 0xC0};

namespace plain {
#define HT_VEC 0
#include "ht_dec_kernels.inc"
#undef HT_VEC
}  // namespace plain

#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,lzcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,lzcnt")
#endif
namespace avx2 {
#define HT_VEC 1
#include "ht_dec_kernels.inc"
#undef HT_VEC
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#define HT_HAVE_AVX2 1
#endif

typedef cleanup_result (*passes_fn)(cleanup_ctx &c, refine_ctx *rf);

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

TVX_BOOL tvx_t1_ht_cblk_is_empty(const tvx_tcd_cblk_dec_t *cblk) {
    const TVX_INT64 cw = static_cast<TVX_INT64>(cblk->x1) - cblk->x0;
    const TVX_INT64 ch = static_cast<TVX_INT64>(cblk->y1) - cblk->y0;
    if (cw < 0 || ch < 0 || cw > HT_MAX_DIM || ch > HT_MAX_DIM || cw * ch > HT_MAX_AREA) return TVX_FALSE;
    return cblk->Mb == 0 || cblk->numchunks == 0;
}

TVX_BOOL tvx_t1_ht_decode_cblk(tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 orient, TVX_UINT32 roishift,
                               TVX_UINT32 cblksty, tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex,
                               TVX_BOOL check_pterm) {
    TVX_ARG_NOT_USED(orient);
    TVX_ARG_NOT_USED(check_pterm);
    return t1->ht_dsp.decode_cblk(t1, cblk, roishift, cblksty, p_manager, p_manager_mutex);
}

namespace {

TVX_BOOL decode_cblk(passes_fn run_passes, tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 roishift,
                     TVX_UINT32 cblksty, tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex) {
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

    refine_ctx rf;
    TVX_UINT32 sigbuf[HT_SIG_WORDS];
    if (num_passes > 1) {
        rf.passes = num_passes;
        rf.causal = (cblksty & J2K_CCP_CBLKSTY_VSC) != 0;
        frwd_init(rf.spp, cblkdata + lcup, static_cast<TVX_INT32>(lengths2), 0);
        rev_init_mrp(rf.mrp, cblkdata, lcup, lengths2);
        rf.stride = (width + 7) / 8 + 2;
        const size_t words = static_cast<size_t>((height + 3) / 4 + 2) * rf.stride;  // at most 774
        memset(sigbuf, 0, words * sizeof(TVX_UINT32));
        rf.sig = sigbuf;
    }
    const cleanup_result res = run_passes(c, num_passes > 1 ? &rf : nullptr);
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

    return TVX_TRUE;
}

TVX_BOOL decode_cblk_plain(tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 roishift, TVX_UINT32 cblksty,
                           tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex) {
    return decode_cblk(plain::run_passes, t1, cblk, roishift, cblksty, p_manager, p_manager_mutex);
}

#ifdef HT_HAVE_AVX2
TVX_BOOL decode_cblk_avx2(tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 roishift, TVX_UINT32 cblksty,
                          tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex) {
    return decode_cblk(avx2::run_passes, t1, cblk, roishift, cblksty, p_manager, p_manager_mutex);
}
#endif

}  // namespace

void tvx_ht_dsp_init(tvx_ht_dsp_t *dsp, unsigned cpu_flags) {
    const int level = tvx_cpu_level(cpu_flags);
    dsp->decode_cblk = decode_cblk_plain;
#ifdef HT_HAVE_AVX2
    if (level < TVX_CPU_LEVEL_AVX2) return;
    dsp->decode_cblk = decode_cblk_avx2;
#else
    TVX_ARG_NOT_USED(level);
#endif
}
