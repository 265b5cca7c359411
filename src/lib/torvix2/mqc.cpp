/*
 * Builds two compile-time tables of the MQ coder's states, one linked by pointers for decoding on
 * the record and one of packed words for the coding passes, and sets a decoder up on a segment of
 * bytes. Both tables number their rows 2k + m, so a context moves between the two forms by its row
 * number alone. An initialiser must run before any decoding, while contexts are set separately, by
 * a reset or one at a time. A pass whose register runs out of bits comes here for more bytes, and
 * the finish call relies on the end pointer and backup that the initialiser left.
 */
#include "mqc.h"

#include <array>
#include <bit>
#include <cassert>
#include <utility>

namespace {

// Probability estimation of the MQ coder: Qe, NMPS, NLPS, SWITCH per state
// (ISO/IEC 15444-1 Table C.2).
struct tvx_mqc_qe_row {
    TVX_UINT32 qe;
    TVX_UINT32 nmps;
    TVX_UINT32 nlps;
    TVX_UINT32 sw;
};

// State 46 is its own successor on both outcomes, so a context put there never adapts. State 45 is
// where a long run of MPS renormalisations settles.
constexpr tvx_mqc_qe_row mqc_qe_table[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// Entry 2k + m is state k with MPS m; the LPS successor carries the switched
// MPS where SWITCH is set, so decoding never exchanges MPS itself.
#define TVX_MQC_ENTRY(k, m)                                                              \
    {                                                                                    \
        mqc_qe_table[k].qe, m, &mqc_states[2 * mqc_qe_table[k].nmps + (m)],              \
            &mqc_states[2 * mqc_qe_table[k].nlps + (mqc_qe_table[k].sw ? 1 - (m) : (m))] \
    }
#define TVX_MQC_STATE(k) TVX_MQC_ENTRY(k, 0), TVX_MQC_ENTRY(k, 1)

// The entries point into the array being defined, which a constant initialiser may do because only
// addresses are taken.
constexpr tvx_mqc_state_t mqc_states[94] = {
    TVX_MQC_STATE(0),  TVX_MQC_STATE(1),  TVX_MQC_STATE(2),  TVX_MQC_STATE(3),  TVX_MQC_STATE(4),  TVX_MQC_STATE(5),
    TVX_MQC_STATE(6),  TVX_MQC_STATE(7),  TVX_MQC_STATE(8),  TVX_MQC_STATE(9),  TVX_MQC_STATE(10), TVX_MQC_STATE(11),
    TVX_MQC_STATE(12), TVX_MQC_STATE(13), TVX_MQC_STATE(14), TVX_MQC_STATE(15), TVX_MQC_STATE(16), TVX_MQC_STATE(17),
    TVX_MQC_STATE(18), TVX_MQC_STATE(19), TVX_MQC_STATE(20), TVX_MQC_STATE(21), TVX_MQC_STATE(22), TVX_MQC_STATE(23),
    TVX_MQC_STATE(24), TVX_MQC_STATE(25), TVX_MQC_STATE(26), TVX_MQC_STATE(27), TVX_MQC_STATE(28), TVX_MQC_STATE(29),
    TVX_MQC_STATE(30), TVX_MQC_STATE(31), TVX_MQC_STATE(32), TVX_MQC_STATE(33), TVX_MQC_STATE(34), TVX_MQC_STATE(35),
    TVX_MQC_STATE(36), TVX_MQC_STATE(37), TVX_MQC_STATE(38), TVX_MQC_STATE(39), TVX_MQC_STATE(40), TVX_MQC_STATE(41),
    TVX_MQC_STATE(42), TVX_MQC_STATE(43), TVX_MQC_STATE(44), TVX_MQC_STATE(45), TVX_MQC_STATE(46),
};

#undef TVX_MQC_STATE
#undef TVX_MQC_ENTRY

// The context word of row e (state e / 2, MPS e % 2).
constexpr TVX_UINT64 mqc_pass_word(TVX_UINT32 e) {
    // The largest offset is 93 * 32 = 2976 and the largest Qe 0x5601, so neither field can spill
    // into its neighbour. For e = 9 (state 4, MPS 1) the word holds 288 from bit 48, a 1 at bit 32
    // and 0x05210000 below.
    return (static_cast<TVX_UINT64>(e) * sizeof(tvx_mqc_pass_state_t) << 48) | (static_cast<TVX_UINT64>(e & 1) << 32) |
           (mqc_qe_table[e / 2].qe << 16);
}

constexpr tvx_mqc_pass_state_t mqc_pass_row(TVX_UINT32 e) {
    const tvx_mqc_qe_row &q = mqc_qe_table[e / 2];
    const TVX_UINT32 m = e & 1;
    return {{mqc_pass_word(e), mqc_pass_word(2 * q.nmps + m), mqc_pass_word(2 * q.nlps + (q.sw ? 1 - m : m)), 0}};
}

template <size_t... E>
constexpr std::array<tvx_mqc_pass_state_t, sizeof...(E)> mqc_pass_rows(std::index_sequence<E...>) {
    return {mqc_pass_row(static_cast<TVX_UINT32>(E))...};
}

constexpr std::array<tvx_mqc_pass_state_t, 94> mqc_pass_table = mqc_pass_rows(std::make_index_sequence<94>());

// Row 8 is state 4 with MPS 0: an MPS leads to state 5 (row 10), an LPS to state 29 (row 58).
static_assert(mqc_pass_table[8].next[0] == ((8ULL * 32) << 48 | 0x05210000) &&
              mqc_pass_table[8].next[1] >> 48 == 10 * 32 && mqc_pass_table[8].next[2] >> 48 == 58 * 32);
// Row 1 is state 0 with MPS 1. Its LPS switches the MPS, so the successor is state 1 with MPS 0:
// row 2, with bit 32 clear.
static_assert(mqc_pass_table[1].next[2] == ((2ULL * 32) << 48 | 0x34010000) &&
              mqc_pass_table[1].next[0] == ((1ULL * 32) << 48 | (1ULL << 32) | 0x56010000));

// The row number includes the MPS, so the offset alone recovers the whole context.
TVX_UINT32 pass_row_of(tvx_mqc_pass_ctx_t w) { return static_cast<TVX_UINT32>(w >> 48) / sizeof(tvx_mqc_pass_state_t); }

}  // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const std::array<tvx_mqc_pass_state_t, 94> tvx_mqc_pass_states = mqc_pass_table;

namespace {

// Big-endian load of the 8 bytes at p.
TVX_UINT64 load_be64(const TVX_BYTE *p) {
    TVX_UINT64 x;
    // p may have any alignment, so the bytes are copied rather than read through a wider pointer.
    memcpy(&x, p, sizeof x);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    return x;
}

// Whether a byte of x is 0xFF.
bool has_ff(TVX_UINT64 x) {
    const TVX_UINT64 z = ~x;
    // An 0xFF byte of x is a zero byte of z. Subtracting 1 from each byte sets the top bit of a
    // zero byte, and & ~z discards bytes whose top bit was already set.
    return ((z - 0x0101010101010101ULL) & ~z & 0x8080808080808080ULL) != 0;
}

}  // namespace

// bp never passes `end`, and nothing is read beyond end + 1.
tvx_mqc_pass_regs_t tvx_mqc_pass_fill(tvx_mqc_t *mqc, TVX_UINT32 n, TVX_UINT32 a, TVX_UINT64 c, TVX_UINT32 ct) {
    TVX_BYTE *bp = mqc->bp;
    // The load reads bp[1] to bp[8], so a distance of 7 keeps it within end + 1. After an 0xFF the
    // next byte brings only 7 bits, which the block insertion below cannot express.
    if (TVX_LIKELY(mqc->end - bp >= 7 && bp[0] != 0xFF)) {
        // The next byte goes in at bit 40 - ct; k bytes fit, 4 to 6 (ct < 15).
        const TVX_UINT32 k = (48 - ct) >> 3;
        const TVX_UINT64 x = load_be64(bp + 1);
        if (!has_ff(x & ~(~0ULL >> (8 * k)))) {
            // With ct = 3, k is 5 and the shift is 45 & 7 = 5, so the first of the five bytes
            // lands at bit 37 = 40 - 3.
            c += (x >> (64 - 8 * k)) << ((48 - ct) & 7);
            mqc->bp = bp + k;
            // ct + 8k is at least 41, so a shift of at most 15 never needs a second fill.
            return {c << n, a << n, ct + 8 * k - n};
        }
    }
    tvx_mqc_renormd_by(mqc, n, a, c, ct);
    return {c, a, ct};
}

void tvx_mqc_pass_load_contexts(const tvx_mqc_t *mqc, tvx_mqc_pass_ctx_t *ctx) {
    // The pointer difference is the row number, so each context must already point into
    // mqc_states.
    for (TVX_UINT32 i = 0; i < TVX_MQC_NUMCTXS; ++i)
        ctx[i] = mqc_pass_word(static_cast<TVX_UINT32>(mqc->ctxs[i] - mqc_states));
}

void tvx_mqc_pass_store_contexts(tvx_mqc_t *mqc, const tvx_mqc_pass_ctx_t *ctx) {
    for (TVX_UINT32 i = 0; i < TVX_MQC_NUMCTXS; ++i) mqc->ctxs[i] = &mqc_states[pass_row_of(ctx[i])];
}

void tvx_mqc_resetstates(tvx_mqc_t *mqc) {
    for (TVX_UINT32 i = 0; i < TVX_MQC_NUMCTXS; ++i) mqc->ctxs[i] = mqc_states;
}

void tvx_mqc_setstate(tvx_mqc_t *mqc, TVX_UINT32 ctxno, TVX_UINT32 msb, TVX_INT32 prob) {
    // Nothing is range-checked: msb must be 0 or 1 and prob 0 to 46. State 46 with MPS 0 gives
    // entry 92.
    mqc->ctxs[ctxno] = &mqc_states[msb + static_cast<TVX_UINT32>(prob << 1)];
}

void tvx_mqc_init_dec_common(tvx_mqc_t *mqc, TVX_BYTE *bp, TVX_UINT32 len, TVX_UINT32 extra_writable_bytes) {
    assert(extra_writable_bytes >= TVX_COMMON_CBLK_DATA_EXTRA);
    TVX_ARG_NOT_USED(extra_writable_bytes);
    mqc->start = bp;
    mqc->end = bp + len;
    // The copy must come before the marker is written, or the finish would restore 0xFF bytes.
    // With len 0 the marker lands on bp[0] itself.
    memcpy(mqc->backup, mqc->end, TVX_COMMON_CBLK_DATA_EXTRA);
    mqc->end[0] = 0xFF;
    mqc->end[1] = 0xFF;
    mqc->bp = bp;
}

void tvx_mqc_init_dec(tvx_mqc_t *mqc, TVX_BYTE *bp, TVX_UINT32 len, TVX_UINT32 extra_writable_bytes) {
    tvx_mqc_init_dec_common(mqc, bp, len, extra_writable_bytes);
    mqc->curctx = &mqc->ctxs[0];
    // Cleared before the first byte input, which may already meet the marker and count it.
    mqc->end_of_byte_stream_counter = 0;
    mqc->c = (len == 0 ? 0xFFU : static_cast<TVX_UINT32>(*bp)) << 16;
    tvx_mqc_bytein(mqc);
    // The byte input left ct at 8, or 7 after an 0xFF, so it becomes 1 or 0 here.
    mqc->c <<= 7;
    mqc->ct -= 7;
    mqc->a = 0x8000;
}

void tvx_mqc_raw_init_dec(tvx_mqc_t *mqc, TVX_BYTE *bp, TVX_UINT32 len, TVX_UINT32 extra_writable_bytes) {
    tvx_mqc_init_dec_common(mqc, bp, len, extra_writable_bytes);
    // A c other than 0xFF makes the first byte count as a full 8 bits, and ct = 0 makes the first
    // raw bit fetch it.
    mqc->c = 0;
    mqc->ct = 0;
}

void tvq_mqc_finish_dec(tvx_mqc_t *mqc) { memcpy(mqc->end, mqc->backup, TVX_COMMON_CBLK_DATA_EXTRA); }
