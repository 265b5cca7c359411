// Tier-1 decoding of MQ-coded code-blocks and the code-block jobs.
//
// Flags: one word per column of a four-row stripe, at index
// (stripe + 1) * (w + 2) + (x + 1), with a border column on each side and a
// border row above and below. Bit 3r + c (r = 0 for the row above the
// stripe, 1..4 for its rows, 5 for the row below; c = 0 W, 1 own, 2 E) is a
// significance bit; for stripe row ci, 19 + 3ci is its sign, 20 + 3ci
// "refined once", 21 + 3ci "visited in this bit-plane"; bit 18 is the sign of
// the row above, bit 31 that of the row below. Shifting by 3ci brings the
// 3 x 3 neighbourhood of row ci to bits 0-8.
#include "t1.h"

#include <bit>

#include <emmintrin.h>
#include <immintrin.h>

#include "ht_dec.h"
#include "t1_luts.h"
#include "tcd.h"
#include "tvx_cpu.h"
#include "tvx_malloc.h"

namespace {

// Bits 0-8 without bit 4, in a word shifted down so that the row's neighbourhood sits at bit 0.
// The sample's own significance is left out, so the mask yields the eight neighbours and an index
// below 512 for the zero-coding table.
constexpr TVX_UINT32 T1_SIGMA_NEIGHBOURS = 0x1EFu;
constexpr TVX_UINT32 T1_SIGMA_THIS = 1u << 4;
// Bits 4 and 21 together: a row with either one set has been dealt with in this bit-plane or was
// significant before it. The significance and cleanup steps skip on any of the two; refinement
// needs bit 4 set and bit 21 clear.
constexpr TVX_UINT32 T1_SIGMA_OR_PI_THIS = 0x200010u;
constexpr TVX_UINT32 T1_MU_THIS = 1u << 20;
constexpr TVX_UINT32 T1_PI_THIS = 1u << 21;
// The visited bits of the four rows, 21, 24, 27 and 30. The cleanup pass clears them, so that the
// next bit-plane starts with no row visited.
constexpr TVX_UINT32 T1_PI_ALL = 0x49200000u;

// First of three magnitude refinement contexts: 14 with no significant neighbour, 15 with at least
// one, 16 once the sample has been refined before. The passes use T1_CTXNO_MAG + 1 and + 2
// directly as indices, so the three must stay consecutive.
constexpr TVX_UINT32 T1_CTXNO_MAG = 14;
constexpr TVX_UINT32 T1_CTXNO_AGG = 17;
constexpr TVX_UINT32 T1_CTXNO_UNI = 18;

// Smallest buffer for joining a code-block's data.
constexpr TVX_UINT32 T1_CBLKDATA_MIN_SIZE = 16384;

// For fixed texts from worker threads: the lock keeps messages of parallel jobs apart, and passing
// the text through "%s" means a percent sign in it is not read as a format.
void t1_msg(tvx_event_mgr_t *p_manager, tvx_mutex_t *mutex, TVX_INT32 level, const char *text) {
    tvx_mutex_lock(mutex);
    tvx_event_msg(p_manager, level, "%s", text);
    tvx_mutex_unlock(mutex);
}

// Puts the contexts in the start states that JPEG 2000 prescribes: 46 for uniform, 3 for
// run-length, 4 for zero coding without neighbours, the rest at their reset state. The general
// reset has to come first, or it would overwrite the three special ones.
void t1_reset_contexts(tvx_mqc_t *mqc) {
    tvx_mqc_resetstates(mqc);
    tvx_mqc_setstate(mqc, T1_CTXNO_UNI, 0, 46);
    tvx_mqc_setstate(mqc, T1_CTXNO_AGG, 0, 3);
    tvx_mqc_setstate(mqc, 0, 0, 4);
}

// ---------------------------------------------------------------- MQ registers
// Each MQ pass copies the decoder into locals (tvx_mqc_pass_load, with the
// contexts in an array of its own) and back at its end.

using mq_regs = tvx_mqc_pass_t;

// The decoder state lives in r during a pass, not in mqc, so decisions must go through r between
// tvx_mqc_pass_load and tvx_mqc_pass_store. Reading mqc directly in between would see the state
// from before the pass.
TVX_INLINE TVX_UINT32 dec(tvx_mqc_t *mqc, mq_regs &r, TVX_UINT32 ctxno) { return tvx_mqc_pass_decode(mqc, r, ctxno); }

// ---------------------------------------------------------------- flags and contexts

// The rows of a column's word, one bit per row at bit 3ci (0, 3, 6, 9), so
// that the index of the lowest set bit is the row's shift in the word.
constexpr TVX_UINT32 T1_ROWS = 0x249u;

// Moves both kinds of bits onto the row positions of T1_ROWS. For row 2, significance is bit 10
// and visited is bit 27; shifted by 4 and 21 both land on bit 6, which is 3 * 2.
TVX_INLINE TVX_UINT32 rows_sig_or_visited(TVX_UINT32 f) { return ((f >> 4) | (f >> 21)) & T1_ROWS; }

// Rows a significance pass codes: neither significant nor visited, with a
// significant neighbour. The test takes the whole 3 x 3 block of each row,
// the sample included, which changes nothing: a significant sample is out.
TVX_INLINE TVX_UINT32 sigpass_rows(TVX_UINT32 f) {
    const TVX_UINT32 t = f | (f >> 1) | (f >> 2);  // bit 3r: something in row r - 1
    const TVX_UINT32 u = t | (t >> 3) | (t >> 6);  // bit 3ci: something in rows ci - 1 .. ci + 1
    return u & ~rows_sig_or_visited(f) & T1_ROWS;
}

// Rows a refinement pass codes: significant and not visited.
TVX_INLINE TVX_UINT32 refpass_rows(TVX_UINT32 f) { return (f >> 4) & ~(f >> 21) & T1_ROWS; }

// The result is already the shift 3 * ci, not the row number, as the row bits stand three apart.
// An empty set would give 32, which is no valid shift, so callers test for rows first.
TVX_INLINE TVX_UINT32 lowest_row(TVX_UINT32 rows) { return static_cast<TVX_UINT32>(std::countr_zero(rows)); }

// sh = 3 * ci. f is the caller's copy of *flagsp, stored back by the caller.
template <bool VSC>
TVX_INLINE void update_flags(tvx_flag_t *flagsp, TVX_UINT32 &f, TVX_UINT32 sh, TVX_UINT32 s, size_t stride) {
    // The left column sees the new sample as its east neighbour, the right column as its west one.
    // With sh = 9 these are bits 14 and 12, while the own word gets bits 13 and, if negative, 28.
    // The neighbours are changed in memory, so the next column's word must be loaded after this
    // column is finished.
    flagsp[-1] |= (1u << 5) << sh;
    f |= ((1u << 4) | (s << 19)) << sh;
    flagsp[1] |= (1u << 3) << sh;
    // A first-row sample is also the row below the stripe above. With VSC contexts must not depend
    // on the following stripe, so the words above are left alone and that stripe never learns of
    // the sample.
    if (sh == 0 && !VSC) {
        tvx_flag_t *up = flagsp - stride;
        up[0] |= (1u << 16) | (s << 31);
        up[-1] |= 1u << 17;
        up[1] |= 1u << 15;
    }
    // A last-row sample is the row above for the next stripe. This happens with VSC too, since
    // causality forbids looking down, not up. The sign goes to bit 18, where sc_index looks for it
    // when coding row 0.
    if (sh == 9) {
        tvx_flag_t *dn = flagsp + stride;
        dn[0] |= (1u << 1) | (s << 18);
        dn[-1] |= 1u << 2;
        dn[1] |= 1u << 0;
    }
}

// Builds the 8-bit index of the sign tables: odd bits are the significance of the north, west,
// east and south neighbours (1, 3, 5, 7), even bits their signs (4, 0, 2, 6). A lone negative west
// neighbour gives 8 + 1 = 9. West and east signs come from the neighbouring words, which hold them
// at the same row position.
TVX_INLINE TVX_UINT32 sc_index(TVX_UINT32 f, TVX_UINT32 pf, TVX_UINT32 nf, TVX_UINT32 sh) {
    TVX_UINT32 lu = (f >> sh) & 0xAAu;
    lu |= (pf >> (19 + sh)) & 1u;
    lu |= ((nf >> (19 + sh)) & 1u) << 2;
    // The sign of the row above the stripe is kept at bit 18.
    lu |= ((f >> (sh == 0 ? 18 : 16 + sh)) & 1u) << 4;
    // South is one row further, 19 + 3(ci + 1). For row 3 that is bit 31, the sign copied from the
    // stripe below by update_flags, so no special case is needed as there is for the north.
    lu |= ((f >> (22 + sh)) & 1u) << 6;
    return lu;
}

// Takes the word already shifted by 3 * ci. The "refined before" bit overrides the neighbours, so
// 16 is chosen whatever surrounds the sample.
TVX_INLINE TVX_UINT32 mag_ctx(TVX_UINT32 fs) {
    const TVX_UINT32 nb = (fs & T1_SIGMA_NEIGHBOURS) ? T1_CTXNO_MAG + 1 : T1_CTXNO_MAG;
    return (fs & T1_MU_THIS) ? T1_CTXNO_MAG + 2 : nb;
}

// Moves the value to the middle of the half its new bit selects. A bit of 1 moves away from zero,
// a 0 towards it, and the XOR with the sign covers negative samples. Magnitude 5 (binary 101)
// starts as 12 at bpno 3, becomes 10 with bit 0 and poshalf 2, then 11 with bit 1 and poshalf 1;
// halving at dequantisation gives 5.
TVX_INLINE void refine(TVX_INT32 *datap, TVX_UINT32 v, TVX_UINT32 neg, TVX_INT32 poshalf) {
    *datap += (v ^ neg) ? poshalf : -poshalf;
}

// ---------------------------------------------------------------- per-sample steps
// For the incomplete last stripe and the raw passes, one row at a time.

template <bool VSC>
TVX_INLINE void decode_sign(tvx_mqc_t *mqc, mq_regs &r, tvx_flag_t *flagsp, TVX_UINT32 &f, TVX_INT32 *datap,
                            TVX_INT32 oneplushalf, TVX_UINT32 sh, size_t stride) {
    // The coded decision says whether the sign differs from the prediction in lut_spb, hence the
    // XOR; the result 1 means negative. The index has to be taken before update_flags marks the
    // sample, and the caller must still store f afterwards.
    const TVX_UINT32 lu = sc_index(f, flagsp[-1], flagsp[1], sh);
    const TVX_UINT32 s = dec(mqc, r, lut_ctxno_sc[lu]) ^ lut_spb[lu];
    *datap = s ? -oneplushalf : oneplushalf;
    update_flags<VSC>(flagsp, f, sh, s, stride);
}

// One row of the significance pass: codes the sample if it is neither significant nor visited and
// has a significant neighbour. f is the working copy of *flagsp, so a sample found in this row
// counts as a neighbour for the next row of the same column.
template <bool VSC>
TVX_INLINE void sigpass_step_mqc(tvx_mqc_t *mqc, mq_regs &r, tvx_flag_t *flagsp, TVX_UINT32 &f, TVX_INT32 *datap,
                                 TVX_INT32 oneplushalf, TVX_UINT32 ci, size_t stride) {
    const TVX_UINT32 sh = 3 * ci;
    if ((f & (T1_SIGMA_OR_PI_THIS << sh)) != 0 || (f & (T1_SIGMA_NEIGHBOURS << sh)) == 0) return;
    if (dec(mqc, r, mqc->lut_ctxno_zc_orient[(f >> sh) & T1_SIGMA_NEIGHBOURS]))
        decode_sign<VSC>(mqc, r, flagsp, f, datap, oneplushalf, sh, stride);
    // Set for a decision of 0 as well: the sample has been coded in this bit-plane, and without
    // the mark the cleanup pass would decode it again and lose step with the stream.
    f |= T1_PI_THIS << sh;
}

// Same selection of rows as the MQ step, but the bits come straight from the stream: one for
// significance and, if that is 1, one for the sign as it stands, with no context and no
// prediction.
template <bool VSC>
TVX_INLINE void sigpass_step_raw(tvx_mqc_t *mqc, tvx_flag_t *flagsp, TVX_UINT32 &f, TVX_INT32 *datap,
                                 TVX_INT32 oneplushalf, TVX_UINT32 ci, size_t stride) {
    const TVX_UINT32 sh = 3 * ci;
    if ((f & (T1_SIGMA_OR_PI_THIS << sh)) != 0 || (f & (T1_SIGMA_NEIGHBOURS << sh)) == 0) return;
    if (tvx_mqc_raw_decode(mqc)) {
        const TVX_UINT32 s = tvx_mqc_raw_decode(mqc);
        *datap = s ? -oneplushalf : oneplushalf;
        update_flags<VSC>(flagsp, f, sh, s, stride);
    }
    f |= T1_PI_THIS << sh;
}

TVX_INLINE void refpass_step_mqc(tvx_mqc_t *mqc, mq_regs &r, TVX_UINT32 &f, TVX_INT32 *datap, TVX_INT32 poshalf,
                                 TVX_UINT32 ci) {
    const TVX_UINT32 sh = 3 * ci;
    // Passes when the significance bit is set and the visited bit is not. A sample that became
    // significant in this bit-plane's significance pass has both, and already got its value from
    // oneplushalf, so it has nothing to refine yet.
    if ((f & (T1_SIGMA_OR_PI_THIS << sh)) != (T1_SIGMA_THIS << sh)) return;
    refine(datap, dec(mqc, r, mag_ctx(f >> sh)), (f >> (19 + sh)) & 1u, poshalf);
    // Marked after the decision, because mag_ctx must see whether an earlier bit-plane refined the
    // sample; marking first would select context 16 every time.
    f |= T1_MU_THIS << sh;
}

// The raw step needs no context but still sets the "refined once" bit, since a later MQ pass may
// choose its context from it.
TVX_INLINE void refpass_step_raw(tvx_mqc_t *mqc, TVX_UINT32 &f, TVX_INT32 *datap, TVX_INT32 poshalf, TVX_UINT32 ci) {
    const TVX_UINT32 sh = 3 * ci;
    if ((f & (T1_SIGMA_OR_PI_THIS << sh)) != (T1_SIGMA_THIS << sh)) return;
    refine(datap, tvx_mqc_raw_decode(mqc), (f >> (19 + sh)) & 1u, poshalf);
    f |= T1_MU_THIS << sh;
}

// One row of the cleanup pass: takes what the other two passes left, whether or not it has a
// significant neighbour. It sets no visited bit, as this is the last pass of the bit-plane and the
// caller clears those bits.
template <bool VSC>
TVX_INLINE void clnpass_step(tvx_mqc_t *mqc, mq_regs &r, tvx_flag_t *flagsp, TVX_UINT32 &f, TVX_INT32 *datap,
                             TVX_INT32 oneplushalf, TVX_UINT32 ci, size_t stride) {
    const TVX_UINT32 sh = 3 * ci;
    if (f & (T1_SIGMA_OR_PI_THIS << sh)) return;
    if (dec(mqc, r, mqc->lut_ctxno_zc_orient[(f >> sh) & T1_SIGMA_NEIGHBOURS]))
        decode_sign<VSC>(mqc, r, flagsp, f, datap, oneplushalf, sh, stride);
}

// ---------------------------------------------------------------- columns of complete stripes
// One test of the column's word skips a column without work; the four rows
// are then written out with their shifts as constants. Within a column
// only the significance pass adds work as it goes: a sample that becomes
// significant gives the row below a neighbour, which its own test sees.

// Row ci of the column starts at data + ci * w; sh = 3 * ci.
TVX_INLINE size_t row_offset(TVX_UINT32 sh, size_t w) { return static_cast<size_t>(sh / 3) * w; }

// The same rule as sigpass_step_mqc with the shift as a constant and the zero-coding table passed
// in, so the inner loop need not fetch either. The two must keep agreeing, as a block's last
// stripe may go through the other one.
template <bool VSC, TVX_UINT32 SH>
TVX_INLINE void sigpass_row_mqc(tvx_mqc_t *mqc, mq_regs &r, const TVX_BYTE *zc, tvx_flag_t *flagsp, TVX_UINT32 &f,
                                TVX_INT32 *datap, TVX_INT32 oneplushalf, size_t stride) {
    if ((f & (T1_SIGMA_OR_PI_THIS << SH)) != 0 || (f & (T1_SIGMA_NEIGHBOURS << SH)) == 0) return;
    if (dec(mqc, r, zc[(f >> SH) & T1_SIGMA_NEIGHBOURS]))
        decode_sign<VSC>(mqc, r, flagsp, f, datap, oneplushalf, SH, stride);
    f |= T1_PI_THIS << SH;
}

// Returns whether a sample became significant, which may give the next
// column work.
template <bool VSC>
TVX_INLINE bool sigpass_column_mqc(tvx_mqc_t *mqc, mq_regs &r, const TVX_BYTE *zc, tvx_flag_t *flagsp, TVX_INT32 *data,
                                   size_t w, TVX_INT32 oneplushalf, size_t stride) {
    // The rows run from top to bottom on one copy of the word. If row 0 turns significant, bit 4
    // is set in f; shifted by 3 for row 1 it stands at bit 1, the north neighbour, so row 1 is
    // then coded in this same pass.
    TVX_UINT32 f = *flagsp;
    const TVX_UINT32 f0 = f;
    sigpass_row_mqc<VSC, 0>(mqc, r, zc, flagsp, f, data, oneplushalf, stride);
    sigpass_row_mqc<VSC, 3>(mqc, r, zc, flagsp, f, data + w, oneplushalf, stride);
    sigpass_row_mqc<VSC, 6>(mqc, r, zc, flagsp, f, data + 2 * w, oneplushalf, stride);
    sigpass_row_mqc<VSC, 9>(mqc, r, zc, flagsp, f, data + 3 * w, oneplushalf, stride);
    *flagsp = f;
    // The product is the significance bits of the four rows (4, 7, 10, 13). Comparing with the
    // word at entry ignores visited bits, which change for a 0 decision too but give the
    // neighbours nothing.
    return ((f ^ f0) & (T1_SIGMA_THIS * T1_ROWS)) != 0;
}

// Columns [0, n) of a stripe with rows a pass may code (n <= 64), one bit
// each: PASS 0 the significance pass, 1 the refinement pass, 2 the cleanup
// pass (rows neither significant nor visited).
template <int PASS>
TVX_INLINE TVX_UINT32 pass_rows(TVX_UINT32 f) {
    if (PASS == 0) return sigpass_rows(f);
    if (PASS == 1) return refpass_rows(f);
    return ~rows_sig_or_visited(f) & T1_ROWS;
}

// Portable scan of up to 64 columns. The comparison is widened to 64 bits before the shift, as
// columns from 32 on would not fit a 32-bit value.
template <int PASS>
TVX_INLINE TVX_UINT64 pass_columns_plain(const tvx_flag_t *flagsp, TVX_UINT32 n) {
    TVX_UINT64 m = 0;
    for (TVX_UINT32 j = 0; j < n; ++j) m |= static_cast<TVX_UINT64>(pass_rows<PASS>(flagsp[j]) != 0) << j;
    return m;
}

#if defined(__x86_64__) || defined(__i386__)
// Eight columns at a time with the same tests as sigpass_rows, refpass_rows and the cleanup rule,
// written as vector operations. A change to one of those must be made here too, or the results
// would depend on the processor.
template <int PASS>
__attribute__((target("avx2"))) TVX_UINT64 pass_columns_avx2(const tvx_flag_t *flagsp, TVX_UINT32 n) {
    TVX_UINT64 m = 0;
    TVX_UINT32 j = 0;
    const __m256i rows = _mm256_set1_epi32(static_cast<int>(T1_ROWS));
    for (; j + 8 <= n; j += 8) {
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(flagsp + j));
        __m256i todo;
        if (PASS == 0) {
            const __m256i t = _mm256_or_si256(_mm256_or_si256(f, _mm256_srli_epi32(f, 1)), _mm256_srli_epi32(f, 2));
            const __m256i u = _mm256_or_si256(_mm256_or_si256(t, _mm256_srli_epi32(t, 3)), _mm256_srli_epi32(t, 6));
            const __m256i sv = _mm256_or_si256(_mm256_srli_epi32(f, 4), _mm256_srli_epi32(f, 21));
            // andnot inverts its first operand, so this keeps rows in u that are not in sv. Bits
            // outside T1_ROWS are debris from the shifts and have to be masked before the
            // comparison with zero.
            todo = _mm256_and_si256(_mm256_andnot_si256(sv, u), rows);
        } else if (PASS == 1) {
            todo = _mm256_and_si256(_mm256_andnot_si256(_mm256_srli_epi32(f, 21), _mm256_srli_epi32(f, 4)), rows);
        } else {
            todo = _mm256_andnot_si256(_mm256_or_si256(_mm256_srli_epi32(f, 4), _mm256_srli_epi32(f, 21)), rows);
        }
        const __m256i none = _mm256_cmpeq_epi32(todo, _mm256_setzero_si256());
        // The comparison marks columns without work, and movemask takes one bit from each; the XOR
        // turns that into columns with work. If columns 0 and 3 alone have rows to code, the mask
        // is 0xF6 and the result 0x09.
        const TVX_UINT32 bits = static_cast<TVX_UINT32>(_mm256_movemask_ps(_mm256_castsi256_ps(none))) ^ 0xFFu;
        m |= static_cast<TVX_UINT64>(bits) << j;
    }
    // The last n % 8 columns one by one, since a full vector load would run past the columns that
    // were asked for.
    for (; j < n; ++j) m |= static_cast<TVX_UINT64>(pass_rows<PASS>(flagsp[j]) != 0) << j;
    return m;
}
#else
template <int PASS>
TVX_INLINE TVX_UINT64 pass_columns_avx2(const tvx_flag_t *flagsp, TVX_UINT32 n) {
    return pass_columns_plain<PASS>(flagsp, n);
}
#endif

// The choice is made at compile time, so the plain build of a pass contains no AVX2 call. Only
// code entered after the processor check in tvx_t1_dsp_init may set AVX2 to true.
template <int PASS, bool AVX2>
TVX_INLINE TVX_UINT64 pass_columns(const tvx_flag_t *flagsp, TVX_UINT32 n) {
    if constexpr (AVX2)
        return pass_columns_avx2<PASS>(flagsp, n);
    else
        return pass_columns_plain<PASS>(flagsp, n);
}

// Cleanup counterpart of sigpass_row_mqc: no neighbour is required, and no visited bit is set. A
// row without neighbours uses entry 0 of the table.
template <bool VSC, TVX_UINT32 SH>
TVX_INLINE void clnpass_row(tvx_mqc_t *mqc, mq_regs &r, const TVX_BYTE *zc, tvx_flag_t *flagsp, TVX_UINT32 &f,
                            TVX_INT32 *datap, TVX_INT32 oneplushalf, size_t stride) {
    if (f & (T1_SIGMA_OR_PI_THIS << SH)) return;
    if (dec(mqc, r, zc[(f >> SH) & T1_SIGMA_NEIGHBOURS]))
        decode_sign<VSC>(mqc, r, flagsp, f, datap, oneplushalf, SH, stride);
}

template <bool VSC>
TVX_INLINE void clnpass_column(tvx_mqc_t *mqc, mq_regs &r, const TVX_BYTE *zc, tvx_flag_t *flagsp, TVX_INT32 *data,
                               size_t w, TVX_INT32 oneplushalf, size_t stride) {
    TVX_UINT32 f = *flagsp;
    // Testing the whole word covers more than significance: a visited or refined row also rules
    // out run-length mode. One decision of 0 then codes four zero samples, and as f is 0 there is
    // nothing to store back.
    if (f == 0) {
        // Run-length mode: nothing significant around the column.
        if (!tvx_mqc_pass_decode_skewed(mqc, r, T1_CTXNO_AGG)) return;
        // Two uniform decisions give the first significant row, high bit first: 1 then 0 is row 2.
        // The rows above it are zero and that row is known to be significant, so only its sign is
        // decoded.
        TVX_UINT32 runlen = tvx_mqc_pass_decode_uniform(mqc, r) << 1;
        runlen |= tvx_mqc_pass_decode_uniform(mqc, r);
        const TVX_UINT32 sh = 3 * runlen;
        decode_sign<VSC>(mqc, r, flagsp, f, data + runlen * w, oneplushalf, sh, stride);
        // The rows below it are coded as usual.
        for (TVX_UINT32 rows = T1_ROWS & ~((8u << sh) - 1); rows != 0; rows &= rows - 1) {
            // The mask keeps the rows below the one found. For runlen 1, sh is 3, (8 << 3) - 1 is
            // 63, and of 0x249 bits 6 and 9 remain, which are rows 2 and 3. For runlen 3 nothing
            // remains.
            const TVX_UINT32 rsh = lowest_row(rows);
            if (dec(mqc, r, zc[(f >> rsh) & T1_SIGMA_NEIGHBOURS]))
                decode_sign<VSC>(mqc, r, flagsp, f, data + row_offset(rsh, w), oneplushalf, rsh, stride);
        }
    } else if ((~rows_sig_or_visited(f) & T1_ROWS) != 0) {
        clnpass_row<VSC, 0>(mqc, r, zc, flagsp, f, data, oneplushalf, stride);
        clnpass_row<VSC, 3>(mqc, r, zc, flagsp, f, data + w, oneplushalf, stride);
        clnpass_row<VSC, 6>(mqc, r, zc, flagsp, f, data + 2 * w, oneplushalf, stride);
        clnpass_row<VSC, 9>(mqc, r, zc, flagsp, f, data + 3 * w, oneplushalf, stride);
    }
    *flagsp = f & ~T1_PI_ALL;
}

// ---------------------------------------------------------------- passes
// B64: a 64 x 64 code-block, so that strides and bounds are constants.

template <bool VSC, bool B64, bool AVX2>
TVX_INLINE void dec_sigpass_mqc(tvx_t1_t *t1, TVX_INT32 bpno) {
    // With B64 the constants let the compiler fix strides and drop the code for a partial stripe.
    // The caller must have checked that the block really is 64 x 64, as t1->w and t1->h are then
    // not read.
    const TVX_UINT32 w = B64 ? 64 : t1->w;
    const TVX_UINT32 h = B64 ? 64 : t1->h;
    const size_t stride = static_cast<size_t>(w) + 2;
    const TVX_INT32 one = 1 << bpno;
    // A sample found in this bit-plane lies between one and twice one, and starts in the middle:
    // with bpno 3 that is 8 | 4 = 12. bpno counts from 1, so values carry one extra low bit for
    // the half, even in the last bit-plane.
    const TVX_INT32 oneplushalf = one | (one >> 1);
    tvx_mqc_t *mqc = &t1->mqc;
    const TVX_BYTE *zc = mqc->lut_ctxno_zc_orient;
    tvx_mqc_pass_ctx_t ctx[TVX_MQC_NUMCTXS];
    mq_regs r;
    tvx_mqc_pass_load(mqc, r, ctx);
    TVX_INT32 *data = t1->data;
    // Skips the border row and the border column to reach the word of column 0 in the first
    // stripe. The borders let update_flags write to all neighbours without testing for the edge.
    tvx_flag_t *flagsp = t1->flags + stride + 1;
    TVX_UINT32 k = 0;
    for (; k + 4 <= h; k += 4) {
        // Only the columns with work, in chunks of 64: a significant sample
        // may give the next column work.
        for (TVX_UINT32 x0 = 0; x0 < w; x0 += 64) {
            const TVX_UINT32 n = w - x0 < 64 ? w - x0 : 64;
            tvx_flag_t *fp = flagsp + x0;
            TVX_INT32 *dp = data + x0;
            // Keeps a column added by its left neighbour within the chunk. A chunk of 64 is
            // handled apart, as shifting a 64-bit value by 64 is undefined.
            const TVX_UINT64 valid = n == 64 ? ~0ULL : (1ULL << n) - 1;
            // Taken when the chunk starts, after the stripe above and the chunk to the left are
            // done, so their new samples are already in the flags. What can still change is a
            // column gaining work from the one before it, which the loop adds to the mask.
            TVX_UINT64 m = pass_columns<0, AVX2>(fp, n);
            while (m != 0) {
                const TVX_UINT32 j = static_cast<TVX_UINT32>(std::countr_zero(m));
                // Clears the lowest set bit, so columns are visited from left to right. The order
                // is that of the coded decisions and must not change. For column 63 the added bit
                // shifts out to 0, and the next chunk finds that column by its own scan.
                m &= m - 1;
                if (sigpass_column_mqc<VSC>(mqc, r, zc, fp + j, dp + j, w, oneplushalf, stride))
                    m |= (2ULL << j) & valid;
            }
        }
        flagsp += stride;
        data += 4 * static_cast<size_t>(w);
    }
    if (!B64 && k < h) {
        // The one to three rows left when h is not a multiple of 4. For h = 10, k ends at 8 and
        // rows 0 and 1 of the last stripe are decoded; the words of the stripe are laid out as in
        // a full one.
        for (TVX_UINT32 i = 0; i < w; ++i, ++flagsp, ++data) {
            TVX_UINT32 f = *flagsp;
            for (TVX_UINT32 ci = 0; ci < h - k; ++ci)
                sigpass_step_mqc<VSC>(mqc, r, flagsp, f, data + ci * static_cast<size_t>(w), oneplushalf, ci, stride);
            *flagsp = f;
        }
    }
    // Writes the local decoder state back. The next pass of the same segment loads it from mqc and
    // goes on in the middle of the stream, so leaving without the store would desynchronise it.
    tvx_mqc_pass_store(mqc, r);
}

// Raw version of the significance pass, column by column without a scan for work. It reads bits
// through mqc itself and thus needs no load and store of local registers.
template <bool VSC>
void dec_sigpass_raw(tvx_t1_t *t1, TVX_INT32 bpno) {
    const TVX_UINT32 w = t1->w;
    const TVX_UINT32 h = t1->h;
    const size_t stride = static_cast<size_t>(w) + 2;
    const TVX_INT32 one = 1 << bpno;
    const TVX_INT32 oneplushalf = one | (one >> 1);
    tvx_mqc_t *mqc = &t1->mqc;
    TVX_INT32 *data = t1->data;
    tvx_flag_t *flagsp = t1->flags + stride + 1;
    TVX_UINT32 k = 0;
    for (; k + 4 <= h; k += 4) {
        for (TVX_UINT32 i = 0; i < w; ++i, ++flagsp, ++data) {
            TVX_UINT32 f = *flagsp;
            // A word of 0 has no significant neighbour for any row, so no bit is read for the
            // column. The test uses the word as loaded now, including what the column to the left
            // just added.
            if (f == 0) continue;
            sigpass_step_raw<VSC>(mqc, flagsp, f, data, oneplushalf, 0, stride);
            // VSC matters to update_flags for row 0 alone, so rows 1 to 3 can use the false
            // version in either mode. In the partial stripe below the row is a variable, and the
            // real setting is passed on.
            sigpass_step_raw<false>(mqc, flagsp, f, data + w, oneplushalf, 1, stride);
            sigpass_step_raw<false>(mqc, flagsp, f, data + 2 * w, oneplushalf, 2, stride);
            sigpass_step_raw<false>(mqc, flagsp, f, data + 3 * w, oneplushalf, 3, stride);
            *flagsp = f;
        }
        // Steps over the right border of this stripe and the left one of the next. data has
        // advanced by one row in the loop, so three more complete the stripe.
        flagsp += 2;
        data += 3 * static_cast<size_t>(w);
    }
    if (k < h) {
        for (TVX_UINT32 i = 0; i < w; ++i, ++flagsp, ++data) {
            TVX_UINT32 f = *flagsp;
            for (TVX_UINT32 ci = 0; ci < h - k; ++ci)
                sigpass_step_raw<VSC>(mqc, flagsp, f, data + ci * static_cast<size_t>(w), oneplushalf, ci, stride);
            *flagsp = f;
        }
    }
}

// The refinement contexts in locals for the whole pass: 16 (refined
// before) and 15 (first refinement, a significant neighbour) take nearly
// every decision, in long runs of one or the other; 14 is rare.
struct refpass_ctx {
    // Copies of contexts 15 and 16. While they are in use the entries in the context array are
    // stale, so they must be written back before anything decodes through dec with those numbers
    // or stores the pass.
    tvx_mqc_pass_ctx_t x15, x16;
};

// Chooses the context as mag_ctx does, but decodes 15 and 16 in their local copies and takes just
// 14 from the array. f is the word as it was before the column's refined bits were set.
template <TVX_UINT32 SH>
TVX_INLINE void refpass_row_mqc(tvx_mqc_t *mqc, mq_regs &r, refpass_ctx &rc, TVX_UINT32 f, TVX_INT32 *datap,
                                TVX_INT32 poshalf) {
    const TVX_UINT32 fs = f >> SH;
    TVX_UINT32 d;
    if (fs & T1_MU_THIS)
        d = tvx_mqc_pass_decode_in(mqc, r, rc.x16);
    else if (TVX_LIKELY(fs & T1_SIGMA_NEIGHBOURS))
        d = tvx_mqc_pass_decode_in(mqc, r, rc.x15);
    else
        d = dec(mqc, r, T1_CTXNO_MAG);
    refine(datap, d, (fs >> 19) & 1u, poshalf);
}

// A column with rows to refine. The pass changes nothing its own choices
// depend on, so the refined bits are set at once.
TVX_INLINE void refpass_column_mqc(tvx_mqc_t *mqc, mq_regs &r, refpass_ctx &rc, tvx_flag_t *flagsp, TVX_INT32 *data,
                                   size_t w, TVX_INT32 poshalf) {
    // The old word goes to the rows while the new one is already in memory. Shifting rows by 20
    // puts each row bit on its "refined once" bit: row 1, bit 3, becomes bit 23. Handing the new
    // word to the rows would make each decision use context 16.
    const TVX_UINT32 f = *flagsp;
    const TVX_UINT32 rows = refpass_rows(f);
    *flagsp = f | (rows << 20);
    if (rows & (1u << 0)) refpass_row_mqc<0>(mqc, r, rc, f, data, poshalf);
    if (rows & (1u << 3)) refpass_row_mqc<3>(mqc, r, rc, f, data + w, poshalf);
    if (rows & (1u << 6)) refpass_row_mqc<6>(mqc, r, rc, f, data + 2 * w, poshalf);
    if (rows & (1u << 9)) refpass_row_mqc<9>(mqc, r, rc, f, data + 3 * w, poshalf);
}

template <bool B64, bool AVX2>
TVX_INLINE void dec_refpass_mqc(tvx_t1_t *t1, TVX_INT32 bpno) {
    const TVX_UINT32 w = B64 ? 64 : t1->w;
    const TVX_UINT32 h = B64 ? 64 : t1->h;
    // Half the weight of the bit being decoded. bpno must be at least 1, or the shift count would
    // be negative; the loop in tvx_t1_decode_cblk stops before that.
    const TVX_INT32 poshalf = 1 << (bpno - 1);
    tvx_mqc_t *mqc = &t1->mqc;
    tvx_mqc_pass_ctx_t ctx[TVX_MQC_NUMCTXS];
    mq_regs r;
    tvx_mqc_pass_load(mqc, r, ctx);
    TVX_INT32 *data = t1->data;
    tvx_flag_t *flagsp = t1->flags + static_cast<size_t>(w) + 3;
    refpass_ctx rc{ctx[T1_CTXNO_MAG + 1], ctx[T1_CTXNO_MAG + 2]};
    TVX_UINT32 k = 0;
    for (; k + 4 <= h; k += 4) {
        for (TVX_UINT32 x0 = 0; x0 < w; x0 += 64) {
            const TVX_UINT32 n = w - x0 < 64 ? w - x0 : 64;
            tvx_flag_t *fp = flagsp + x0;
            TVX_INT32 *dp = data + x0;
            // Refinement makes no sample significant and sets no visited bit, so the mask taken at
            // the start of the chunk stays right and nothing is added to it on the way.
            for (TVX_UINT64 m = pass_columns<1, AVX2>(fp, n); m != 0; m &= m - 1) {
                const TVX_UINT32 j = static_cast<TVX_UINT32>(std::countr_zero(m));
                refpass_column_mqc(mqc, r, rc, fp + j, dp + j, w, poshalf);
            }
        }
        flagsp += static_cast<size_t>(w) + 2;
        data += 4 * static_cast<size_t>(w);
    }
    // Must happen before the partial stripe, whose steps decode through the context array, and
    // before the store at the end. Otherwise what contexts 15 and 16 learned in the full stripes
    // would be lost.
    ctx[T1_CTXNO_MAG + 1] = rc.x15;
    ctx[T1_CTXNO_MAG + 2] = rc.x16;
    if (!B64 && k < h) {
        for (TVX_UINT32 i = 0; i < w; ++i, ++flagsp, ++data) {
            TVX_UINT32 f = *flagsp;
            for (TVX_UINT32 ci = 0; ci < h - k; ++ci)
                refpass_step_mqc(mqc, r, f, data + ci * static_cast<size_t>(w), poshalf, ci);
            *flagsp = f;
        }
    }
    tvx_mqc_pass_store(mqc, r);
}

// Raw refinement: one bit for each significant, unvisited sample, in stripe order. It shares the
// layout of dec_sigpass_raw and needs no VSC variant, as it never changes a neighbour's flags.
void dec_refpass_raw(tvx_t1_t *t1, TVX_INT32 bpno) {
    const TVX_UINT32 w = t1->w;
    const TVX_UINT32 h = t1->h;
    const TVX_INT32 poshalf = 1 << (bpno - 1);
    tvx_mqc_t *mqc = &t1->mqc;
    TVX_INT32 *data = t1->data;
    tvx_flag_t *flagsp = t1->flags + static_cast<size_t>(w) + 3;
    TVX_UINT32 k = 0;
    for (; k + 4 <= h; k += 4) {
        for (TVX_UINT32 i = 0; i < w; ++i, ++flagsp, ++data) {
            TVX_UINT32 f = *flagsp;
            if (f == 0) continue;
            refpass_step_raw(mqc, f, data, poshalf, 0);
            refpass_step_raw(mqc, f, data + w, poshalf, 1);
            refpass_step_raw(mqc, f, data + 2 * w, poshalf, 2);
            refpass_step_raw(mqc, f, data + 3 * w, poshalf, 3);
            *flagsp = f;
        }
        flagsp += 2;
        data += 3 * static_cast<size_t>(w);
    }
    if (k < h) {
        for (TVX_UINT32 i = 0; i < w; ++i, ++flagsp, ++data) {
            TVX_UINT32 f = *flagsp;
            for (TVX_UINT32 ci = 0; ci < h - k; ++ci)
                refpass_step_raw(mqc, f, data + ci * static_cast<size_t>(w), poshalf, ci);
            *flagsp = f;
        }
    }
}

template <bool VSC, bool B64, bool AVX2>
TVX_INLINE void dec_clnpass(tvx_t1_t *t1, TVX_INT32 bpno, TVX_UINT32 cblksty) {
    const TVX_UINT32 w = B64 ? 64 : t1->w;
    const TVX_UINT32 h = B64 ? 64 : t1->h;
    const size_t stride = static_cast<size_t>(w) + 2;
    const TVX_INT32 one = 1 << bpno;
    const TVX_INT32 oneplushalf = one | (one >> 1);
    tvx_mqc_t *mqc = &t1->mqc;
    const TVX_BYTE *zc = mqc->lut_ctxno_zc_orient;
    tvx_mqc_pass_ctx_t ctx[TVX_MQC_NUMCTXS];
    mq_regs r;
    tvx_mqc_pass_load(mqc, r, ctx);
    TVX_INT32 *data = t1->data;
    tvx_flag_t *flagsp = t1->flags + stride + 1;
    TVX_UINT32 k = 0;
    for (; k + 4 <= h; k += 4) {
        // A column whose rows are all significant or visited stays so; the
        // visited bits of the chunk are cleared once it is done, as only
        // the column itself reads them.
        for (TVX_UINT32 x0 = 0; x0 < w; x0 += 64) {
            const TVX_UINT32 n = w - x0 < 64 ? w - x0 : 64;
            tvx_flag_t *fp = flagsp + x0;
            TVX_INT32 *dp = data + x0;
            // Fixed for the chunk, unlike in the significance pass: a sample found here adds
            // neighbours to other columns, but a row is coded on its own significant and visited
            // bits, which no other column changes.
            for (TVX_UINT64 m = pass_columns<2, AVX2>(fp, n); m != 0; m &= m - 1) {
                const TVX_UINT32 j = static_cast<TVX_UINT32>(std::countr_zero(m));
                clnpass_column<VSC>(mqc, r, zc, fp + j, dp + j, w, oneplushalf, stride);
            }
            // Columns that were not in the mask never reach clnpass_column, so their visited bits
            // are cleared here. Left set, they would keep those rows out of the passes of the next
            // bit-plane.
            for (TVX_UINT32 j = 0; j < n; ++j) fp[j] &= ~T1_PI_ALL;
        }
        flagsp += stride;
        data += 4 * static_cast<size_t>(w);
    }
    if (!B64 && k < h) {
        for (TVX_UINT32 i = 0; i < w; ++i, ++flagsp, ++data) {
            TVX_UINT32 f = *flagsp;
            for (TVX_UINT32 ci = 0; ci < h - k; ++ci)
                clnpass_step<VSC>(mqc, r, flagsp, f, data + ci * static_cast<size_t>(w), oneplushalf, ci, stride);
            *flagsp = f & ~T1_PI_ALL;
        }
    }
    // Segmentation symbol: consumed to stay in step, its value not checked.
    if (cblksty & J2K_CCP_CBLKSTY_SEGSYM) {
        // Four uniform decisions follow the last stripe. They have to be taken before the
        // registers are stored, so that the next pass starts at the right place in the stream.
        for (int n = 0; n < 4; ++n) (void)tvx_mqc_pass_decode_uniform(mqc, r);
    }
    tvx_mqc_pass_store(mqc, r);
}

// The MQ passes compiled twice: for any x86-64, and with BMI1, BMI2 and
// LZCNT, whose one-cycle bit count and flag-free shifts shorten the chain
// from one decision to the next. Same source, same results.
#if defined(__x86_64__) || defined(__i386__)
#define T1_BMI2_TARGET __attribute__((target("avx2,bmi,bmi2,lzcnt")))
#else
#define T1_BMI2_TARGET
#endif

// The pass body is inlined into these wrappers and so is compiled for the wrapper's own target.
// Being NOINLINE themselves keeps code for one instruction set out of functions built for another;
// they are reached through the table in tvx_t1_dsp_t.
template <bool VSC, bool B64>
TVX_NOINLINE void dec_sigpass_mqc_plain(tvx_t1_t *t1, TVX_INT32 bpno) {
    dec_sigpass_mqc<VSC, B64, false>(t1, bpno);
}
template <bool VSC, bool B64>
TVX_NOINLINE T1_BMI2_TARGET void dec_sigpass_mqc_bmi2(tvx_t1_t *t1, TVX_INT32 bpno) {
    dec_sigpass_mqc<VSC, B64, true>(t1, bpno);
}
template <bool B64>
TVX_NOINLINE void dec_refpass_mqc_plain(tvx_t1_t *t1, TVX_INT32 bpno) {
    dec_refpass_mqc<B64, false>(t1, bpno);
}
template <bool B64>
TVX_NOINLINE T1_BMI2_TARGET void dec_refpass_mqc_bmi2(tvx_t1_t *t1, TVX_INT32 bpno) {
    dec_refpass_mqc<B64, true>(t1, bpno);
}
template <bool VSC, bool B64>
TVX_NOINLINE void dec_clnpass_plain(tvx_t1_t *t1, TVX_INT32 bpno, TVX_UINT32 cblksty) {
    dec_clnpass<VSC, B64, false>(t1, bpno, cblksty);
}
template <bool VSC, bool B64>
TVX_NOINLINE T1_BMI2_TARGET void dec_clnpass_bmi2(tvx_t1_t *t1, TVX_INT32 bpno, TVX_UINT32 cblksty) {
    dec_clnpass<VSC, B64, true>(t1, bpno, cblksty);
}

// Picks the variant from the table: first index VSC or not, second index 64 x 64 or any other
// size. The order must match the one in which tvx_t1_dsp_init fills it. t1->w and t1->h come from
// tvx_t1_allocate_buffers, which has to run first.
void tvx_t1_dec_sigpass_mqc(tvx_t1_t *t1, TVX_INT32 bpno, TVX_UINT32 cblksty) {
    t1->dsp.sigpass[(cblksty & J2K_CCP_CBLKSTY_VSC) != 0][t1->w == 64 && t1->h == 64](t1, bpno);
}

void tvx_t1_dec_sigpass_raw(tvx_t1_t *t1, TVX_INT32 bpno, TVX_UINT32 cblksty) {
    if (cblksty & J2K_CCP_CBLKSTY_VSC)
        dec_sigpass_raw<true>(t1, bpno);
    else
        dec_sigpass_raw<false>(t1, bpno);
}

// Takes no style flags: refinement leaves significance alone, so causal contexts make no
// difference to how it writes the flags.
void tvx_t1_dec_refpass_mqc(tvx_t1_t *t1, TVX_INT32 bpno) { t1->dsp.refpass[t1->w == 64 && t1->h == 64](t1, bpno); }

void tvx_t1_dec_clnpass(tvx_t1_t *t1, TVX_INT32 bpno, TVX_UINT32 cblksty) {
    t1->dsp.clnpass[(cblksty & J2K_CCP_CBLKSTY_VSC) != 0][t1->w == 64 && t1->h == 64](t1, bpno, cblksty);
}

// Checks how the last segment ended and merely warns; the decoded samples stand either way. Up to
// two unread bytes are tolerated: with five left, three are reported. If the data was used up
// instead, more than two synthesized markers count as reading too far.
void t1_check_pterm(tvx_t1_t *t1, tvx_event_mgr_t *p_manager, tvx_mutex_t *mutex) {
    const tvx_mqc_t *mqc = &t1->mqc;
    if (mqc->bp + 2 < mqc->end) {
        tvx_mutex_lock(mutex);
        tvx_event_msg(p_manager, TVX_MSG_WARNING,
                      "PTERM check failure: %d remaining bytes in code block (%d used / %d)\n",
                      static_cast<int>(mqc->end - mqc->bp) - 2, static_cast<int>(mqc->bp - mqc->start),
                      static_cast<int>(mqc->end - mqc->start));
        tvx_mutex_unlock(mutex);
    } else if (mqc->end_of_byte_stream_counter > 2) {
        tvx_mutex_lock(mutex);
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "PTERM check failure: %d synthesized 0xFF markers read\n",
                      static_cast<int>(mqc->end_of_byte_stream_counter));
        tvx_mutex_unlock(mutex);
    }
}

}  // namespace

// ---------------------------------------------------------------- context

tvx_t1_t *tvx_t1_create(TVX_BOOL isEncoder) {
    // Zeroed memory gives null buffers with sizes of 0, so the first block allocates them and
    // tvx_t1_destroy can run at any point before that.
    tvx_t1_t *t1 = static_cast<tvx_t1_t *>(tvx_calloc(1, sizeof(tvx_t1_t)));
    if (t1 == nullptr) return nullptr;
    t1->encoder = isEncoder;
    const unsigned cpu_flags = tvx_cpu_flags();
    tvx_t1_dsp_init(&t1->dsp, cpu_flags);
    tvx_ht_dsp_init(&t1->ht_dsp, cpu_flags);
    return t1;
}

void tvx_t1_destroy(tvx_t1_t *p_t1) {
    if (p_t1 == nullptr) return;
    // Frees what t1->data points to at this moment. While a block is decoded that may be the
    // block's own buffer, so the handle must not be destroyed in the middle of tvx_t1_decode_cblk.
    tvx_aligned_free(p_t1->data);
    tvx_aligned_free(p_t1->flags);
    tvx_free(p_t1->cblkdatabuffer);
    tvx_free(p_t1);
}

// Gives the destructor the void pointer signature that tvx_tls_set takes, so that a thread's
// handle is destroyed with its thread-local slot.
void tvx_t1_destroy_wrapper(void *t1) { tvx_t1_destroy(static_cast<tvx_t1_t *>(t1)); }

TVX_BOOL tvx_t1_allocate_buffers(tvx_t1_t *t1, TVX_UINT32 w, TVX_UINT32 h) {
    // The product is taken in 64 bits, and the limit makes sure that the size in bytes fits 32
    // bits as well; a wrapped product would pass as a small block and the passes would write
    // beyond the buffer.
    const TVX_UINT64 n = static_cast<TVX_UINT64>(w) * h;
    if (n > UINT32_MAX / sizeof(TVX_INT32)) return TVX_FALSE;
    // Buffers grow but do not shrink, so a handle settles at its largest block. The old contents
    // are not needed, hence free and allocate instead of a copying realloc. The size is set to 0
    // in between, so that after a failure the next call allocates again.
    if (n > t1->datasize) {
        tvx_aligned_free(t1->data);
        t1->datasize = 0;
        t1->data = static_cast<TVX_INT32 *>(tvx_aligned_malloc(static_cast<size_t>(n) * sizeof(TVX_INT32)));
        if (t1->data == nullptr) return TVX_FALSE;
        t1->datasize = static_cast<TVX_UINT32>(n);
    }
    // Needed for a reused buffer too: the passes write samples that become significant and leave
    // the rest, which must read as zero.
    if (n != 0) memset(t1->data, 0, static_cast<size_t>(n) * sizeof(TVX_INT32));

    const TVX_UINT64 flags_stride = static_cast<TVX_UINT64>(w) + 2;
    // Rounds up to whole stripes, then adds a border row at each end. A 64 x 64 block has 16
    // stripes and a stride of 66, thus 66 * 18 = 1188 words; a height of 10 gives 3 stripes.
    const TVX_UINT64 stripes = (static_cast<TVX_UINT64>(h) + 3) / 4;
    const TVX_UINT64 needed = flags_stride * (stripes + 2);
    if (needed > UINT32_MAX / sizeof(tvx_flag_t)) return TVX_FALSE;
    if (needed > t1->flagscapacity) {
        tvx_aligned_free(t1->flags);
        t1->flagscapacity = 0;
        t1->flagssize = 0;
        t1->flags = static_cast<tvx_flag_t *>(tvx_aligned_malloc(static_cast<size_t>(needed) * sizeof(tvx_flag_t)));
        if (t1->flags == nullptr) return TVX_FALSE;
        t1->flagscapacity = static_cast<TVX_UINT32>(needed);
    }
    t1->flagssize = static_cast<TVX_UINT32>(needed);
    memset(t1->flags, 0, static_cast<size_t>(needed) * sizeof(tvx_flag_t));

    // Border rows and the missing rows of an incomplete last stripe read as
    // visited, so that no pass could code them.
    const size_t fs = static_cast<size_t>(flags_stride);
    tvx_flag_t *first = t1->flags;
    tvx_flag_t *last = t1->flags + static_cast<size_t>(stripes + 1) * fs;
    for (size_t x = 0; x < fs; ++x) first[x] = last[x] = T1_PI_ALL;
    if (h % 4 != 0) {
        // Indexed by the number of rows present, with the visited bits of the others set: for h %
        // 4 = 2, 0x48000000 is bits 27 and 30, rows 2 and 3. Entry 0 is not used, as a complete
        // stripe does not come here.
        static constexpr tvx_flag_t missing[4] = {0, 0x49000000u, 0x48000000u, 0x40000000u};
        tvx_flag_t *row = t1->flags + static_cast<size_t>(stripes) * fs;
        for (size_t x = 0; x < fs; ++x) row[x] = missing[h % 4];
    }
    // Stored last, when both buffers are large enough. The passes and the dequantisation take the
    // block's size from here.
    t1->w = w;
    t1->h = h;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- code-block

TVX_BOOL tvx_t1_decode_cblk(tvx_t1_t *t1, tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 orient, TVX_UINT32 roishift,
                            TVX_UINT32 cblksty, tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex,
                            TVX_BOOL check_pterm) {
    tvx_mqc_t *mqc = &t1->mqc;
    // One table of 512 entries for each of the four band orientations, matching the 9-bit
    // neighbourhood index. It must be set before any MQ pass, as the passes take the pointer from
    // mqc.
    mqc->lut_ctxno_zc_orient = lut_ctxno_zc.data() + (orient & 3u) * 512;

    const TVX_INT64 cw = static_cast<TVX_INT64>(cblk->x1) - cblk->x0;
    const TVX_INT64 ch = static_cast<TVX_INT64>(cblk->y1) - cblk->y0;
    if (cw < 0 || ch < 0) return TVX_FALSE;
    if (!tvx_t1_allocate_buffers(t1, static_cast<TVX_UINT32>(cw), static_cast<TVX_UINT32>(ch))) return TVX_FALSE;

    TVX_INT32 bpno_plus_one = static_cast<TVX_INT32>(roishift + cblk->numbps);
    // Also protects the shifts: at 30 the start value is (1 << 30) | (1 << 29), which still fits a
    // signed 32-bit sample, whereas 1 << 31 would not.
    if (bpno_plus_one >= 31) {
        tvx_mutex_lock(p_manager_mutex);
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "tvx_t1_decode_cblk(): unsupported bpno_plus_one = %d >= 31\n",
                      bpno_plus_one);
        tvx_mutex_unlock(p_manager_mutex);
        return TVX_FALSE;
    }
    t1_reset_contexts(mqc);
    // No data is no error: the buffer was just cleared, so the block comes out as zeros with its
    // size set, and the caller goes on as usual.
    if (cblk->corrupted || cblk->numchunks == 0) return TVX_TRUE;

    TVX_BYTE *cblkdata;
    TVX_UINT32 cblk_len;
    if (cblk->numchunks > 1 || t1->mustuse_cblkdatabuffer) {
        TVX_UINT64 total = 0;
        for (TVX_UINT32 i = 0; i < cblk->numchunks; ++i) total += cblk->chunks[i].len;
        // Summed in 64 bits and checked with the extra bytes included, as the sum of the two is
        // computed in 32 bits below and would otherwise wrap and look as if it fitted.
        if (total > UINT32_MAX - TVX_COMMON_CBLK_DATA_EXTRA) return TVX_FALSE;
        cblk_len = static_cast<TVX_UINT32>(total);
        if (cblk_len + TVX_COMMON_CBLK_DATA_EXTRA > t1->cblkdatabuffersize) {
            // Geometric growth from a size most code-blocks fit: a worker
            // reallocates a few times in all, not whenever a code-block is
            // a little larger than the largest so far.
            TVX_UINT64 size = static_cast<TVX_UINT64>(t1->cblkdatabuffersize) * 2;
            // An empty buffer starts at 16384 bytes. If a later block needs a little more than
            // that, doubling gives 32768; a block beyond the double gets exactly what it needs.
            if (size < T1_CBLKDATA_MIN_SIZE) size = T1_CBLKDATA_MIN_SIZE;
            if (size < static_cast<TVX_UINT64>(cblk_len) + TVX_COMMON_CBLK_DATA_EXTRA)
                size = static_cast<TVX_UINT64>(cblk_len) + TVX_COMMON_CBLK_DATA_EXTRA;
            if (size > UINT32_MAX) size = UINT32_MAX;
            TVX_BYTE *nb = static_cast<TVX_BYTE *>(tvx_realloc(t1->cblkdatabuffer, static_cast<size_t>(size)));
            // The handle keeps its old buffer and size on failure, since realloc leaves the
            // original block untouched; the pointer is replaced only once the new one is known to
            // be good.
            if (nb == nullptr) return TVX_FALSE;
            t1->cblkdatabuffer = nb;
            t1->cblkdatabuffersize = static_cast<TVX_UINT32>(size);
        }
        cblkdata = t1->cblkdatabuffer;
        // Cleared for each block, because the buffer is reused and the bytes behind a shorter
        // block would still hold data of an earlier one.
        memset(cblkdata + cblk_len, 0, TVX_COMMON_CBLK_DATA_EXTRA);
        TVX_UINT32 off = 0;
        for (TVX_UINT32 i = 0; i < cblk->numchunks; ++i) {
            // An empty chunk may have no data pointer, and memcpy must not be given a null pointer
            // even for zero bytes.
            if (cblk->chunks[i].len == 0) continue;
            memcpy(cblkdata + off, cblk->chunks[i].data, cblk->chunks[i].len);
            off += cblk->chunks[i].len;
        }
    } else {
        cblkdata = cblk->chunks[0].data;
        cblk_len = cblk->chunks[0].len;
    }

    TVX_INT32 *saved_data = nullptr;
    // The passes write through t1->data, so the block's own buffer takes its place for the time of
    // decoding. It is swapped back at the end; otherwise the next allocation could free memory
    // that belongs to the block. The caller has already cleared that buffer.
    if (cblk->decoded_data != nullptr) {
        saved_data = t1->data;
        t1->data = cblk->decoded_data;
    }

    // With LAZY, the first four bit-planes use MQ throughout. Without a region-of-interest shift
    // and with numbps 10, the threshold is 6: planes 10 to 7 are MQ, and from 6 on significance
    // and refinement are raw while cleanup stays MQ. The signed 64-bit type keeps numbps below 4
    // from wrapping.
    const TVX_INT64 raw_threshold = static_cast<TVX_INT64>(cblk->numbps) - 4;
    TVX_UINT32 passtype = 2;  // a code-block starts with a cleanup pass
    TVX_UINT32 cblkdataindex = 0;
    for (TVX_UINT32 segno = 0; segno < cblk->real_num_segs; ++segno) {
        const tvx_tcd_seg_t *seg = &cblk->segs[segno];
        // Decided once, from the pass a segment begins with, since the decoder is set up for the
        // whole segment as either raw or MQ.
        const bool raw = (cblksty & J2K_CCP_CBLKSTY_LAZY) && passtype < 2 && bpno_plus_one <= raw_threshold;
        // Segment lengths match the gathered data; never read beyond it.
        const TVX_UINT32 len = seg->len < cblk_len - cblkdataindex ? seg->len : cblk_len - cblkdataindex;
        if (raw)
            tvx_mqc_raw_init_dec(mqc, cblkdata + cblkdataindex, len, TVX_COMMON_CBLK_DATA_EXTRA);
        else
            tvx_mqc_init_dec(mqc, cblkdata + cblkdataindex, len, TVX_COMMON_CBLK_DATA_EXTRA);
        // Advances by the clamped length, so the index never exceeds cblk_len and the subtraction
        // above cannot wrap. Segments after the end of the data get a length of 0.
        cblkdataindex += len;

        // The second condition ends decoding below the lowest bit-plane, however many passes the
        // segment claims, and keeps the shift in the refinement pass from going negative.
        for (TVX_UINT32 passno = 0; passno < seg->real_num_passes && bpno_plus_one >= 1; ++passno) {
            // A raw segment carries significance and refinement passes only;
            // an MQ cleanup on a raw decoder state would read past the marker.
            if (raw && passtype == 2) break;
            switch (passtype) {
                case 0:
                    if (raw)
                        tvx_t1_dec_sigpass_raw(t1, bpno_plus_one, cblksty);
                    else
                        tvx_t1_dec_sigpass_mqc(t1, bpno_plus_one, cblksty);
                    break;
                case 1:
                    if (raw)
                        dec_refpass_raw(t1, bpno_plus_one);
                    else
                        tvx_t1_dec_refpass_mqc(t1, bpno_plus_one);
                    break;
                default:
                    tvx_t1_dec_clnpass(t1, bpno_plus_one, cblksty);
                    break;
            }
            // Contexts go back to their start states after each MQ pass. Raw passes do not touch
            // contexts, so there is nothing to reset after them.
            if ((cblksty & J2K_CCP_CBLKSTY_RESET) && !raw) t1_reset_contexts(mqc);
            // Significance, refinement and cleanup share a bit-plane; the step down comes after
            // cleanup. As the first plane has the cleanup alone, 3 bit-planes take 7 passes: 1 + 3
            // + 3.
            if (++passtype == 3) {
                passtype = 0;
                bpno_plus_one--;
            }
        }
        tvq_mqc_finish_dec(mqc);
    }

    if (check_pterm) t1_check_pterm(t1, p_manager, p_manager_mutex);
    if (saved_data != nullptr) t1->data = saved_data;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- dequantisation

void tvx_t1_remove_roi_shift(TVX_INT32 *datap, size_t n, TVX_UINT32 roishift) {
    if (roishift == 0) return;
    // Shift counts of 32 and more are undefined for a 32-bit value, so large shifts are not
    // carried out and the samples are set to zero.
    if (roishift >= 31) {
        memset(datap, 0, n * sizeof(TVX_INT32));
        return;
    }
    const TVX_UINT32 thresh = 1u << roishift;
    for (size_t i = 0; i < n; ++i) {
        const TVX_INT32 val = datap[i];
        // The magnitude is formed in unsigned arithmetic, as negating the smallest signed value
        // would overflow. With roishift 4, -176 has magnitude 176, reaches the threshold of 16 and
        // becomes -11; a sample of 9 stays as it is.
        TVX_UINT32 mag = val < 0 ? 0u - static_cast<TVX_UINT32>(val) : static_cast<TVX_UINT32>(val);
        if (mag >= thresh) {
            mag >>= roishift;
            datap[i] = val < 0 ? -static_cast<TVX_INT32>(mag) : static_cast<TVX_INT32>(mag);
        }
    }
}

namespace {

// Drops the half bit that decoding adds below the last bit-plane. Rounding must be toward zero for
// both signs: -11 gives -5, while a plain arithmetic shift would give -6.
TVX_INLINE TVX_INT32 half_toward_zero(TVX_INT32 v) { return v / 2; }

// The sample buffer is declared as integers but holds float bit patterns in this mode. Copying the
// bytes avoids access through a pointer of the wrong type.
TVX_INLINE void store_float(TVX_INT32 *dst, TVX_FLOAT32 f) { memcpy(dst, &f, sizeof(f)); }

// Strides count samples, not bytes, and may differ between source and target. Target and source
// may also be the same buffer with the same stride, as each sample is read before its own place is
// written.
void dequant_int_plain(TVX_INT32 *dst, size_t dst_stride, const TVX_INT32 *src, size_t src_stride, TVX_UINT32 w,
                       TVX_UINT32 h) {
    for (TVX_UINT32 j = 0; j < h; ++j, dst += dst_stride, src += src_stride)
        for (TVX_UINT32 i = 0; i < w; ++i) dst[i] = half_toward_zero(src[i]);
}

void dequant_float_plain(TVX_INT32 *dst, size_t dst_stride, const TVX_INT32 *src, size_t src_stride, TVX_UINT32 w,
                         TVX_UINT32 h, TVX_FLOAT32 stepsize) {
    for (TVX_UINT32 j = 0; j < h; ++j, dst += dst_stride, src += src_stride)
        for (TVX_UINT32 i = 0; i < w; ++i) store_float(dst + i, static_cast<TVX_FLOAT32>(src[i]) * stepsize);
}

#if defined(__x86_64__) || defined(__i386__)
// v / 2 rounded toward zero: add the sign bit before the arithmetic shift.
TVX_INLINE __m128i half_sse2(__m128i v) { return _mm_srai_epi32(_mm_add_epi32(v, _mm_srli_epi32(v, 31)), 1); }

// Four samples at a time with unaligned loads, as a block may start at any column of the tile. The
// w % 4 samples left over go through the scalar version, which rounds the same way.
void dequant_int_sse2(TVX_INT32 *dst, size_t dst_stride, const TVX_INT32 *src, size_t src_stride, TVX_UINT32 w,
                      TVX_UINT32 h) {
    for (TVX_UINT32 j = 0; j < h; ++j, dst += dst_stride, src += src_stride) {
        TVX_UINT32 i = 0;
        for (; i + 4 <= w; i += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), half_sse2(v));
        }
        for (; i < w; ++i) dst[i] = half_toward_zero(src[i]);
    }
}

void dequant_float_sse2(TVX_INT32 *dst, size_t dst_stride, const TVX_INT32 *src, size_t src_stride, TVX_UINT32 w,
                        TVX_UINT32 h, TVX_FLOAT32 stepsize) {
    const __m128 step = _mm_set1_ps(stepsize);
    for (TVX_UINT32 j = 0; j < h; ++j, dst += dst_stride, src += src_stride) {
        TVX_UINT32 i = 0;
        for (; i + 4 <= w; i += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
            _mm_storeu_ps(reinterpret_cast<float *>(dst + i), _mm_mul_ps(_mm_cvtepi32_ps(v), step));
        }
        for (; i < w; ++i) store_float(dst + i, static_cast<TVX_FLOAT32>(src[i]) * stepsize);
    }
}

__attribute__((target("avx2"))) void dequant_int_avx2(TVX_INT32 *dst, size_t dst_stride, const TVX_INT32 *src,
                                                      size_t src_stride, TVX_UINT32 w, TVX_UINT32 h) {
    for (TVX_UINT32 j = 0; j < h; ++j, dst += dst_stride, src += src_stride) {
        TVX_UINT32 i = 0;
        for (; i + 8 <= w; i += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
            const __m256i r = _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_srli_epi32(v, 31)), 1);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), r);
        }
        for (; i < w; ++i) dst[i] = half_toward_zero(src[i]);
    }
}

// Sixteen samples at a time, then eight, then single ones: a width of 29 is handled as 16 + 8 + 5.
// Each sample gets the same conversion and multiplication as in dequant_float_plain.
__attribute__((target("avx2"))) void dequant_float_avx2(TVX_INT32 *dst, size_t dst_stride, const TVX_INT32 *src,
                                                        size_t src_stride, TVX_UINT32 w, TVX_UINT32 h,
                                                        TVX_FLOAT32 stepsize) {
    const __m256 step = _mm256_set1_ps(stepsize);
    for (TVX_UINT32 j = 0; j < h; ++j, dst += dst_stride, src += src_stride) {
        TVX_UINT32 i = 0;
        for (; i + 16 <= w; i += 16) {
            const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
            const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 8));
            _mm256_storeu_ps(reinterpret_cast<float *>(dst + i), _mm256_mul_ps(_mm256_cvtepi32_ps(v0), step));
            _mm256_storeu_ps(reinterpret_cast<float *>(dst + i + 8), _mm256_mul_ps(_mm256_cvtepi32_ps(v1), step));
        }
        for (; i + 8 <= w; i += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
            _mm256_storeu_ps(reinterpret_cast<float *>(dst + i), _mm256_mul_ps(_mm256_cvtepi32_ps(v), step));
        }
        for (; i < w; ++i) store_float(dst + i, static_cast<TVX_FLOAT32>(src[i]) * stepsize);
    }
}
#endif

}  // namespace

void tvx_t1_dsp_init(tvx_t1_dsp_t *dsp, unsigned cpu_flags) {
    const int level = tvx_cpu_level(cpu_flags);
    *dsp = {{{dec_sigpass_mqc_plain<false, false>, dec_sigpass_mqc_plain<false, true>},
             {dec_sigpass_mqc_plain<true, false>, dec_sigpass_mqc_plain<true, true>}},
            {dec_refpass_mqc_plain<false>, dec_refpass_mqc_plain<true>},
            {{dec_clnpass_plain<false, false>, dec_clnpass_plain<false, true>},
             {dec_clnpass_plain<true, false>, dec_clnpass_plain<true, true>}},
            dequant_int_plain,
            dequant_float_plain};
#if defined(__x86_64__) || defined(__i386__)
    // The portable functions are all in place by now, so an early return leaves a complete table.
    // Below AVX2 only dequantisation changes, while the passes stay plain.
    if (level < TVX_CPU_LEVEL_SSE2) return;
    dsp->dequant_int = dequant_int_sse2;
    dsp->dequant_float = dequant_float_sse2;
    if (level < TVX_CPU_LEVEL_AVX2) return;
    dsp->dequant_int = dequant_int_avx2;
    dsp->dequant_float = dequant_float_avx2;
    // Besides AVX2 these functions are compiled for BMI1, BMI2 and LZCNT, so this level must stand
    // for processors that have all of them. The indices are VSC first, then 64 x 64, as the
    // dispatching functions use them.
    dsp->sigpass[0][0] = dec_sigpass_mqc_bmi2<false, false>;
    dsp->sigpass[0][1] = dec_sigpass_mqc_bmi2<false, true>;
    dsp->sigpass[1][0] = dec_sigpass_mqc_bmi2<true, false>;
    dsp->sigpass[1][1] = dec_sigpass_mqc_bmi2<true, true>;
    dsp->refpass[0] = dec_refpass_mqc_bmi2<false>;
    dsp->refpass[1] = dec_refpass_mqc_bmi2<true>;
    dsp->clnpass[0][0] = dec_clnpass_bmi2<false, false>;
    dsp->clnpass[0][1] = dec_clnpass_bmi2<false, true>;
    dsp->clnpass[1][0] = dec_clnpass_bmi2<true, false>;
    dsp->clnpass[1][1] = dec_clnpass_bmi2<true, true>;
#else
    TVX_ARG_NOT_USED(level);
#endif
}

// ---------------------------------------------------------------- jobs

namespace {

// Relaxed order is enough, as the flag carries no other data with it. Jobs only ever store false,
// so it does not matter which of several failing jobs comes last.
void t1_job_fail(tvx_t1_cblk_decode_processing_job_t *job) { job->pret->store(false, std::memory_order_relaxed); }

// Where sample (x, y) of a band (in its own coordinates) lies in the tile
// buffer, whose resolution levels hold their bands in quadrants.
void band_position_in_tile(const tvx_tcd_tilecomp_t *tilec, TVX_UINT32 resno, const tvx_tcd_band_t *band, size_t *x,
                           size_t *y) {
    // Bit 0 of bandno moves the band right by the width of the next lower resolution, bit 1 moves
    // it down by its height. If that resolution is 100 x 80, sample (5, 7) of band 3 lies at (105,
    // 87). Band 0 needs no lower resolution, so resno 0 works as long as its band is 0.
    if (band->bandno & 1) {
        const tvx_tcd_resolution_t *pres = &tilec->resolutions[resno - 1];
        *x += static_cast<size_t>(static_cast<TVX_INT64>(pres->x1) - pres->x0);
    }
    if (band->bandno & 2) {
        const tvx_tcd_resolution_t *pres = &tilec->resolutions[resno - 1];
        *y += static_cast<size_t>(static_cast<TVX_INT64>(pres->y1) - pres->y0);
    }
}

// A precinct no packet brought data to holds zeros in the tile buffer.
void zero_precinct_in_tile(tvx_tcd_tilecomp_t *tilec, TVX_UINT32 resno, const tvx_tcd_band_t *band,
                           const tvx_tcd_precinct_t *prc) {
    // An empty or inverted precinct must stop here: a negative width turned into size_t would make
    // the memset enormous.
    if (prc->x1 <= prc->x0 || prc->y1 <= prc->y0) return;
    // The tile buffer is as wide as the highest resolution being decoded, not as the band or the
    // full image; this width is the row stride for all bands.
    const tvx_tcd_resolution_t *res_max = &tilec->resolutions[tilec->minimum_num_resolutions - 1];
    const size_t tile_w = static_cast<size_t>(static_cast<TVX_INT64>(res_max->x1) - res_max->x0);
    size_t x = static_cast<size_t>(static_cast<TVX_INT64>(prc->x0) - band->x0);
    size_t y = static_cast<size_t>(static_cast<TVX_INT64>(prc->y0) - band->y0);
    band_position_in_tile(tilec, resno, band, &x, &y);
    const size_t w = static_cast<size_t>(static_cast<TVX_INT64>(prc->x1) - prc->x0);
    for (TVX_INT32 j = prc->y0; j < prc->y1; ++j, ++y) memset(tilec->data + y * tile_w + x, 0, w * sizeof(TVX_INT32));
}

// The work of one job; the caller owns the record.
void decode_job(tvx_t1_cblk_decode_processing_job_t *job, tvx_tls_t *tls) {
    tvx_tcd_cblk_dec_t *cblk = job->cblk;
    const tvx_tcd_band_t *band = job->band;
    tvx_tcd_tilecomp_t *tilec = job->tilec;
    const tvx_tccp_t *tccp = job->tccp;
    const TVX_UINT32 resno = job->resno;

    // When only part of the tile is decoded, the samples stay in a buffer owned by the code-block
    // and nothing is written to the tile. It is cleared here because tvx_t1_allocate_buffers
    // clears just the handle's own buffer. In the whole-tile case a buffer left from before is
    // freed, and a null pointer then sends the output to the tile.
    if (!job->whole_tile_decoding) {
        const size_t cw = static_cast<size_t>(static_cast<TVX_INT64>(cblk->x1) - cblk->x0);
        const size_t ch = static_cast<size_t>(static_cast<TVX_INT64>(cblk->y1) - cblk->y0);
        cblk->decoded_data = static_cast<TVX_INT32 *>(tvx_aligned_malloc(cw * ch * sizeof(TVX_INT32)));
        if (cblk->decoded_data == nullptr) {
            t1_msg(job->p_manager, job->p_manager_mutex, TVX_MSG_ERROR, "Cannot allocate cblk->decoded_data\n");
            t1_job_fail(job);
            return;
        }
        memset(cblk->decoded_data, 0, cw * ch * sizeof(TVX_INT32));
    } else if (cblk->decoded_data != nullptr) {
        tvx_aligned_free(cblk->decoded_data);
        cblk->decoded_data = nullptr;
    }

    const tvx_tcd_resolution_t *res_max = &tilec->resolutions[tilec->minimum_num_resolutions - 1];
    const size_t tile_w = static_cast<size_t>(static_cast<TVX_INT64>(res_max->x1) - res_max->x0);

    // Another job failed: the tile is lost anyway.
    if (!job->pret->load(std::memory_order_relaxed)) {
        return;
    }

    const bool ht = (tccp->cblksty & J2K_CCP_CBLKSTY_HT) != 0;
    // Nothing coded: zeros, written straight into the tile. At low rates
    // most high-pass blocks are so.
    if (ht && cblk->decoded_data == nullptr && tccp->roishift == 0 && tvx_t1_ht_cblk_is_empty(cblk)) {
        size_t x = static_cast<size_t>(static_cast<TVX_INT64>(cblk->x0) - band->x0);
        size_t y = static_cast<size_t>(static_cast<TVX_INT64>(cblk->y0) - band->y0);
        band_position_in_tile(tilec, resno, band, &x, &y);
        const size_t cw = static_cast<size_t>(static_cast<TVX_INT64>(cblk->x1) - cblk->x0);
        const size_t ch = static_cast<size_t>(static_cast<TVX_INT64>(cblk->y1) - cblk->y0);
        // Needed although there is nothing to decode, as the tile is not assumed to hold zeros.
        // The rows are cleared one by one, since the block is narrower than the tile.
        for (size_t j = 0; j < ch; ++j) memset(tilec->data + (y + j) * tile_w + x, 0, cw * sizeof(TVX_INT32));
        return;
    }

    // One handle per thread, kept in slot 0, so its buffers serve job after job without locking.
    // It is created when a thread gets its first block that needs decoding.
    tvx_t1_t *t1 = static_cast<tvx_t1_t *>(tvx_tls_get(tls, 0));
    if (t1 == nullptr) {
        t1 = tvx_t1_create(TVX_FALSE);
        if (t1 == nullptr) {
            t1_msg(job->p_manager, job->p_manager_mutex, TVX_MSG_ERROR, "Cannot allocate Tier 1 handle\n");
            t1_job_fail(job);
            return;
        }
        if (!tvx_tls_set(tls, 0, t1, tvx_t1_destroy_wrapper)) {
            t1_msg(job->p_manager, job->p_manager_mutex, TVX_MSG_ERROR, "Unable to set t1 handle as TLS\n");
            // The slot did not take the handle, so it is still owned here and would leak. After a
            // successful set it belongs to the slot and must not be freed in this function.
            tvx_t1_destroy(t1);
            t1_job_fail(job);
            return;
        }
    }
    t1->mustuse_cblkdatabuffer = job->mustuse_cblkdatabuffer;

    // The two decoders take the same arguments and leave their result in the same places: in
    // cblk->decoded_data if there is one, else in t1->data, with the size in t1->w and t1->h.
    const TVX_BOOL decoded =
        ht ? tvx_t1_ht_decode_cblk(t1, cblk, band->bandno, static_cast<TVX_UINT32>(tccp->roishift), tccp->cblksty,
                                   job->p_manager, job->p_manager_mutex, job->check_pterm)
           : tvx_t1_decode_cblk(t1, cblk, band->bandno, static_cast<TVX_UINT32>(tccp->roishift), tccp->cblksty,
                                job->p_manager, job->p_manager_mutex, job->check_pterm);
    if (!decoded) {
        t1_job_fail(job);
        return;
    }

    size_t x = static_cast<size_t>(static_cast<TVX_INT64>(cblk->x0) - band->x0);
    size_t y = static_cast<size_t>(static_cast<TVX_INT64>(cblk->y0) - band->y0);
    band_position_in_tile(tilec, resno, band, &x, &y);

    TVX_INT32 *datap = cblk->decoded_data != nullptr ? cblk->decoded_data : t1->data;
    const TVX_UINT32 cblk_w = t1->w;
    const TVX_UINT32 cblk_h = t1->h;
    // The shift comes off before dequantisation, as it works on integer magnitudes; afterwards the
    // buffer may hold floats.
    if (tccp->roishift != 0)
        tvx_t1_remove_roi_shift(datap, static_cast<size_t>(cblk_w) * cblk_h, static_cast<TVX_UINT32>(tccp->roishift));

    const tvx_t1_dsp_t &fn = t1->dsp;
    // Halved because samples carry one extra low bit for the half: a magnitude of 5 is held as 11
    // and comes out as 5.5 steps. The integer path drops that half instead.
    const TVX_FLOAT32 stepsize = 0.5f * band->stepsize;
    // The block's own buffer is converted in place, with the block width as stride on both sides.
    // Otherwise the result goes to the tile without a lock, which relies on code-blocks of a tile
    // covering separate samples.
    if (cblk->decoded_data != nullptr) {
        if (tccp->qmfbid == 1)
            fn.dequant_int(datap, cblk_w, datap, cblk_w, cblk_w, cblk_h);
        else
            fn.dequant_float(datap, cblk_w, datap, cblk_w, cblk_w, cblk_h, stepsize);
    } else {
        TVX_INT32 *dst = tilec->data + y * tile_w + x;
        if (tccp->qmfbid == 1)
            fn.dequant_int(dst, tile_w, datap, cblk_w, cblk_w, cblk_h);
        else
            fn.dequant_float(dst, tile_w, datap, cblk_w, cblk_w, cblk_h, stepsize);
    }
}

}  // namespace

// The record is the pool's copy (or, without workers, the submitter's):
// nothing to release.
void tvx_t1_clbl_decode_processor(void *user_data, tvx_tls_t *tls) {
    decode_job(static_cast<tvx_t1_cblk_decode_processing_job_t *>(user_data), tls);
}

void tvx_t1_decode_cblks(tvx_tcd_t *tcd, std::atomic<bool> *pret, tvx_tcd_tilecomp_t *tilec, tvx_tccp_t *tccp,
                         tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex, TVX_BOOL check_pterm) {
    tvx_t1_decode_cblks_in(tcd, nullptr, pret, tilec, tccp, p_manager, p_manager_mutex, check_pterm);
}

namespace {

// Code-blocks one job decodes at most: small ones share a job, so that a
// tile of small blocks wakes a worker once, not once per block.
constexpr TVX_UINT32 k_batch_max = 20;

// What a job should hold, in units of about a tenth of a microsecond of
// decoding: a coded byte costs about one, a sample about 1/64 (clearing,
// dequantising). 2048 units keep the wake-up of a worker (a few
// microseconds) small beside the work, and the jobs of a large tile few
// enough to queue without waiting.
constexpr TVX_UINT64 k_batch_cost = 4096;

// Estimates decoding work from the compressed bytes plus the area. A 64 x 64 block with 500 bytes
// costs 500 + 4096 / 64 = 564, and an empty one of that size still 64.
TVX_UINT64 cblk_cost(const tvx_tcd_cblk_dec_t *cblk) {
    TVX_UINT64 bytes = 0;
    for (TVX_UINT32 i = 0; i < cblk->numchunks; ++i) bytes += cblk->chunks[i].len;
    const TVX_UINT64 samples = static_cast<TVX_UINT64>(static_cast<TVX_INT64>(cblk->x1) - cblk->x0) *
                               static_cast<TVX_UINT64>(static_cast<TVX_INT64>(cblk->y1) - cblk->y0);
    return bytes + samples / 64;
}

// The code-blocks of one job, with what they share. It travels in the
// pool's queue record.
struct cblk_batch {
    // The batch is copied but what it points to is not: the tile component, the parameters, the
    // flag and the code-blocks must stay in place until the jobs are done.
    tvx_tcd_tilecomp_t *tilec;
    tvx_tccp_t *tccp;
    std::atomic<bool> *pret;
    tvx_event_mgr_t *p_manager;
    tvx_mutex_t *p_manager_mutex;
    TVX_BOOL whole_tile_decoding;
    TVX_BOOL mustuse_cblkdatabuffer;
    TVX_BOOL check_pterm;
    TVX_UINT32 count;
    tvx_tcd_cblk_dec_t *cblk[k_batch_max];
    TVX_BYTE resno[k_batch_max];
    TVX_BYTE band[k_batch_max];  // index in the resolution's bands
};

// Raising k_batch_max or adding a field enlarges the record; the build stops here before it could
// outgrow the space the pool has for it.
static_assert(sizeof(cblk_batch) <= TVX_THREAD_POOL_JOB_DATA_SIZE, "a batch travels in its queue record");
static_assert(TVX_J2K_MAXRLVLS <= 256, "resolution numbers fit a byte");

// Unpacks a batch into one job record and reuses it, changing just the block, band and resolution.
// A failed block does not end the loop, but decode_job sees the cleared flag for the blocks after
// it and returns early.
void batch_decode(void *user_data, tvx_tls_t *tls) {
    const cblk_batch *b = static_cast<const cblk_batch *>(user_data);
    tvx_t1_cblk_decode_processing_job_t job{};
    job.whole_tile_decoding = b->whole_tile_decoding;
    job.tilec = b->tilec;
    job.tccp = b->tccp;
    job.mustuse_cblkdatabuffer = b->mustuse_cblkdatabuffer;
    job.pret = b->pret;
    job.p_manager = b->p_manager;
    job.p_manager_mutex = b->p_manager_mutex;
    job.check_pterm = b->check_pterm;
    for (TVX_UINT32 i = 0; i < b->count; ++i) {
        job.resno = b->resno[i];
        job.cblk = b->cblk[i];
        job.band = &b->tilec->resolutions[job.resno].bands[b->band[i]];
        decode_job(&job, tls);
    }
}

// Gathers code-blocks into batches and queues each when full. The last
// batch of a component that needed only one runs on the calling thread
// (through `inline_pool`, when there is one): one job would only add a
// wake-up.
struct batcher {
    // tp takes the full batches, inline_pool the single small one and may be null. queued
    // remembers whether this component has handed anything to tp, which is what finish decides by.
    tvx_thread_pool_t *tp;
    tvx_thread_pool_t *inline_pool;
    tvx_job_group_t *group;
    cblk_batch b;
    TVX_UINT64 cost;
    bool queued;

    bool flush() {
        if (b.count == 0) return true;
        queued = true;
        // The record is handed over by size and copied, which is why b can be emptied and refilled
        // right away while the job may not have started.
        const bool ok = tvx_thread_pool_submit_job_data_in(tp, group, batch_decode, &b, sizeof b);
        b.count = 0;
        cost = 0;
        if (!ok) b.pret->store(false, std::memory_order_relaxed);
        // False if the batch could not be queued or if some job has failed meanwhile, so that the
        // caller stops gathering blocks for a tile that is lost.
        return ok && b.pret->load(std::memory_order_relaxed);
    }

    bool add(tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 resno, TVX_UINT32 band) {
        const TVX_UINT64 c = cblk_cost(cblk);
        // Flushes before adding, so that the new block starts the next batch. Seven blocks of cost
        // 564 make 3948; an eighth would bring 4512, above 4096, and goes into a batch of its own.
        // A single block above the limit is accepted because count is still 0.
        if (b.count == k_batch_max || (b.count > 0 && cost + c > k_batch_cost)) {
            if (!flush()) return false;
        }
        b.cblk[b.count] = cblk;
        b.resno[b.count] = static_cast<TVX_BYTE>(resno);
        b.band[b.count] = static_cast<TVX_BYTE>(band);
        ++b.count;
        cost += c;
        return true;
    }

    void finish() {
        // Runs here only if nothing went to the workers before; otherwise they are awake already
        // and the rest is queued like the others. With no blocks at all flush does nothing.
        if (b.count > 0 && !queued && inline_pool) {
            tvx_thread_pool_submit_job_data(inline_pool, batch_decode, &b, sizeof b);
            b.count = 0;
            return;
        }
        flush();
    }
};

// Setting the pointer to null makes a second call harmless and marks the block as not decoded, so
// that a later request for its area decodes it again.
void release_decoded_data(tvx_tcd_cblk_dec_t *cblk) {
    if (cblk->decoded_data != nullptr) {
        tvx_aligned_free(cblk->decoded_data);
        cblk->decoded_data = nullptr;
    }
}

}  // namespace

// Total cost of a component in the units of cblk_cost. It walks all blocks of the resolutions to
// be decoded without asking whether they lie in the area of interest, so for a partial decode it
// is an upper estimate.
TVX_UINT64 tvx_t1_cblks_cost(const tvx_tcd_tilecomp_t *tilec) {
    TVX_UINT64 cost = 0;
    for (TVX_UINT32 resno = 0; resno < tilec->minimum_num_resolutions; ++resno) {
        const tvx_tcd_resolution_t *res = &tilec->resolutions[resno];
        const size_t nprec = static_cast<size_t>(res->pw) * res->ph;
        for (TVX_UINT32 bandidx = 0; bandidx < res->numbands; ++bandidx) {
            const tvx_tcd_band_t *band = &res->bands[bandidx];
            for (size_t precno = 0; precno < nprec; ++precno) {
                const tvx_tcd_precinct_t *precinct = &band->precincts[precno];
                // Without this flag the block array must not be touched; such a precinct adds no
                // cost.
                if (!precinct->cblks_made) continue;
                const size_t ncblk = static_cast<size_t>(precinct->cw) * precinct->ch;
                for (size_t cblkno = 0; cblkno < ncblk; ++cblkno) cost += cblk_cost(&precinct->cblks.dec[cblkno]);
            }
        }
    }
    return cost;
}

// Walks the component's blocks, drops or skips those not wanted and hands the rest to the batcher.
// With workers, batches may still be running on return, so the samples and *pret are final only
// after the caller has waited for the jobs.
void tvx_t1_decode_cblks_in(tvx_tcd_t *tcd, tvx_job_group_t *group, std::atomic<bool> *pret, tvx_tcd_tilecomp_t *tilec,
                            tvx_tccp_t *tccp, tvx_event_mgr_t *p_manager, tvx_mutex_t *p_manager_mutex,
                            TVX_BOOL check_pterm) {
    tvx_thread_pool_t *tp = tcd->thread_pool;
    const int workers = tvx_thread_pool_get_thread_count(tp);
    batcher bt;
    bt.tp = tp;
    // Without workers there is no wake-up to save, so the shortcut is switched off and the last
    // batch goes to tp as well.
    bt.inline_pool = workers > 0 ? tcd->inline_pool : nullptr;
    bt.group = group;
    bt.b.tilec = tilec;
    bt.b.tccp = tccp;
    bt.b.pret = pret;
    bt.b.p_manager = p_manager;
    bt.b.p_manager_mutex = p_manager_mutex;
    bt.b.whole_tile_decoding = tcd->whole_tile_decoding;
    // With several workers even a block in a single chunk is copied to the thread's own buffer, so
    // that the decoder does not work in the shared input data.
    bt.b.mustuse_cblkdatabuffer = workers > 1;
    bt.b.check_pterm = check_pterm;
    bt.b.count = 0;
    bt.cost = 0;
    bt.queued = false;

    for (TVX_UINT32 resno = 0; resno < tilec->minimum_num_resolutions; ++resno) {
        tvx_tcd_resolution_t *res = &tilec->resolutions[resno];
        for (TVX_UINT32 bandidx = 0; bandidx < res->numbands; ++bandidx) {
            tvx_tcd_band_t *band = &res->bands[bandidx];
            const size_t nprec = static_cast<size_t>(res->pw) * res->ph;
            for (size_t precno = 0; precno < nprec; ++precno) {
                tvx_tcd_precinct_t *precinct = &band->precincts[precno];
                if (!precinct->cblks_made) {
                    // Decoding the whole tile writes straight into its buffer, and with no block
                    // to do so this area would keep whatever was there. In a partial decode there
                    // is no tile area to clear here.
                    if (tcd->whole_tile_decoding &&
                        tvx_tcd_is_subband_area_of_interest(
                            tcd, tilec->compno, resno, band->bandno, static_cast<TVX_UINT32>(precinct->x0),
                            static_cast<TVX_UINT32>(precinct->y0), static_cast<TVX_UINT32>(precinct->x1),
                            static_cast<TVX_UINT32>(precinct->y1)))
                        zero_precinct_in_tile(tilec, resno, band, precinct);
                    continue;
                }
                const size_t ncblk = static_cast<size_t>(precinct->cw) * precinct->ch;
                // Testing the precinct first saves testing its blocks one by one. Blocks outside
                // the area give up samples kept from an earlier decode, which bounds the memory
                // held when the area moves.
                if (!tvx_tcd_is_subband_area_of_interest(
                        tcd, tilec->compno, resno, band->bandno, static_cast<TVX_UINT32>(precinct->x0),
                        static_cast<TVX_UINT32>(precinct->y0), static_cast<TVX_UINT32>(precinct->x1),
                        static_cast<TVX_UINT32>(precinct->y1))) {
                    for (size_t cblkno = 0; cblkno < ncblk; ++cblkno)
                        release_decoded_data(&precinct->cblks.dec[cblkno]);
                    continue;
                }
                for (size_t cblkno = 0; cblkno < ncblk; ++cblkno) {
                    tvx_tcd_cblk_dec_t *cblk = &precinct->cblks.dec[cblkno];
                    if (!tvx_tcd_is_subband_area_of_interest(
                            tcd, tilec->compno, resno, band->bandno, static_cast<TVX_UINT32>(cblk->x0),
                            static_cast<TVX_UINT32>(cblk->y0), static_cast<TVX_UINT32>(cblk->x1),
                            static_cast<TVX_UINT32>(cblk->y1))) {
                        release_decoded_data(cblk);
                        continue;
                    }
                    if (!tcd->whole_tile_decoding) {
                        // Samples from an earlier call are still valid, so a block that stays in
                        // the area is not decoded twice. In the whole-tile case the block must go
                        // through decode_job again, as its samples belong in the tile.
                        if (cblk->decoded_data != nullptr) continue;
                        // An empty block would ask decode_job for zero bytes, and a null result
                        // would then be taken for lack of memory.
                        if (cblk->x1 == cblk->x0 || cblk->y1 == cblk->y0) continue;
                    }
                    // Leaves without finish: the batcher is empty at this point and *pret is
                    // already false, so the caller learns of the failure from the flag.
                    if (!bt.add(cblk, resno, bandidx)) return;
                }
            }
        }
    }
    bt.finish();
}
