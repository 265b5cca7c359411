// MQ arithmetic decoder and raw (bypass) bit reader for code-block segments.
//
// Segment contract: initialisation writes 0xFF 0xFF directly behind the
// segment's last byte, so the byte input stops there without bounds checks,
// and saves the two bytes it overwrote; tvq_mqc_finish_dec puts them back.
// The caller must own TVX_COMMON_CBLK_DATA_EXTRA (2) writable bytes after the
// segment, and must not read them, nor initialise the segment that starts
// there, before the finish.
#ifndef TVX_MQC_H
#define TVX_MQC_H

#include <array>

#include "tvx_includes.h"

#define TVX_MQC_NUMCTXS 19

typedef struct tvx_mqc_state {
    TVX_UINT32 qeval;                  // probability estimate Qe
    TVX_UINT32 mps;                    // more probable symbol, 0 or 1
    const struct tvx_mqc_state *nmps;  // next state after an MPS renormalisation
    const struct tvx_mqc_state *nlps;  // next state after an LPS renormalisation (MPS switch folded in)
} tvx_mqc_state_t;

typedef struct tvx_mqc {
    // MQ mode: code register, Chigh in bits 16-31, bytes enter at bits 8-15.
    // Raw mode: the byte being read.
    TVX_UINT32 c;
    TVX_UINT32 a;   // interval, >= 0x8000 between decisions
    TVX_UINT32 ct;  // bits left before the next byte input
    // Byte inputs that met a marker and fed 1-bits; reset by MQ init only.
    TVX_UINT32 end_of_byte_stream_counter;
    // MQ mode: the byte most recently consumed. Raw mode: the next byte.
    TVX_BYTE *bp;
    TVX_BYTE *start;
    TVX_BYTE *end;  // one past the segment; the artificial marker is here
    const tvx_mqc_state_t *ctxs[TVX_MQC_NUMCTXS];
    const tvx_mqc_state_t **curctx;
    const TVX_BYTE *lut_ctxno_zc_orient;  // 512 entries, set per code-block by tier-1
    TVX_BYTE backup[TVX_COMMON_CBLK_DATA_EXTRA];
} tvx_mqc_t;

// The states again, laid out for the coding passes. A context of a pass
// is one word: Qe << 16 (the scale at which a pass keeps A) in bits 0-31,
// the MPS in bit 32, and in bits 48-63 the byte offset of its state's row in
// tvx_mqc_pass_states. A decision thus reads its probability without going
// through a pointer, and a row's next[k] is the context after a decision
// with no renormalisation (k = 0, the state itself), after an MPS
// renormalisation (1) and after an LPS (2); next[3] pads the row.
typedef TVX_UINT64 tvx_mqc_pass_ctx_t;

typedef struct tvx_mqc_pass_state {
    tvx_mqc_pass_ctx_t next[4];
} tvx_mqc_pass_state_t;

// Row 2k + m: state k with MPS m, as in the record's table.
extern const std::array<tvx_mqc_pass_state_t, 94> tvx_mqc_pass_states;

// The decoder as a coding pass holds it, in locals: A shifted left by 16,
// so that A < 0x8000 is a sign test and every comparison is with Qe << 16;
// the contexts in an array of TVX_MQC_NUMCTXS the pass owns (kept apart,
// so that the registers stay out of memory). C is 64 bits wide: the
// record's C in bits 32-63 and, below it, up to six bytes read ahead, so
// that bytes come in several at a time. Each read-ahead byte is an
// ordinary one (neither 0xFF nor after one), added where the record would
// add it, so the Qe half (bits 48-63) is always the record's; CT is the
// record's plus 8 for each. The record's bp then points at the last byte
// read ahead; the marker counter stays in the record.
typedef struct tvx_mqc_pass {
    TVX_UINT64 c;
    TVX_UINT32 a;
    TVX_UINT32 ct;
    tvx_mqc_pass_ctx_t *ctx;
    const TVX_BYTE *rows;  // tvx_mqc_pass_states, kept at hand for the offsets
} tvx_mqc_pass_t;

// RENORMD by n in a pass when its register holds fewer than n bits (out of
// line: it is rare, and inlined at every decision it doubles the passes'
// code without making them faster). Where the
// next bytes are ordinary ones, as many as fit go in at once; near a 0xFF,
// a marker or the segment's end, one at a time as the record takes them.
typedef struct tvx_mqc_pass_regs {
    TVX_UINT64 c;
    TVX_UINT32 a;
    TVX_UINT32 ct;
} tvx_mqc_pass_regs_t;

tvx_mqc_pass_regs_t tvx_mqc_pass_fill(tvx_mqc_t *mqc, TVX_UINT32 n, TVX_UINT32 a, TVX_UINT64 c, TVX_UINT32 ct);

// Convert the record's contexts for a pass, and back.
void tvx_mqc_pass_load_contexts(const tvx_mqc_t *mqc, tvx_mqc_pass_ctx_t *ctx);
void tvx_mqc_pass_store_contexts(tvx_mqc_t *mqc, const tvx_mqc_pass_ctx_t *ctx);

// All contexts to state 0, MPS 0.
void tvx_mqc_resetstates(tvx_mqc_t *mqc);

// Context `ctxno` to state `prob` with MPS `msb`.
void tvx_mqc_setstate(tvx_mqc_t *mqc, TVX_UINT32 ctxno, TVX_UINT32 msb, TVX_INT32 prob);

void tvx_mqc_init_dec_common(tvx_mqc_t *mqc, TVX_BYTE *bp, TVX_UINT32 len, TVX_UINT32 extra_writable_bytes);

// MQ decoding of the `len` bytes at `bp`; context states are kept.
void tvx_mqc_init_dec(tvx_mqc_t *mqc, TVX_BYTE *bp, TVX_UINT32 len, TVX_UINT32 extra_writable_bytes);

// Raw decoding of the `len` bytes at `bp`; a, curctx, ctxs and the marker
// counter are left as they are.
void tvx_mqc_raw_init_dec(tvx_mqc_t *mqc, TVX_BYTE *bp, TVX_UINT32 len, TVX_UINT32 extra_writable_bytes);

// Restores the two bytes behind the segment.
void tvq_mqc_finish_dec(tvx_mqc_t *mqc);
inline void tvx_mqc_finish_dec(tvx_mqc_t *mqc) { tvq_mqc_finish_dec(mqc); }

#include "mqc_inl.h"

#endif
