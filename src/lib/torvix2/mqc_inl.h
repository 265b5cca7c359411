// Inline decision decoding, byte input and raw bits.
//
// Three equivalent forms, bit-identical in results and decoder state:
//  - on the record: point mqc->curctx at a slot of mqc->ctxs, then call
//    tvx_mqc_decode_symbol(mqc); raw bits come from tvx_mqc_raw_decode(mqc);
//  - on registers, for coding-pass loops: tvx_mqc_load_regs copies curctx,
//    a, c, ct into locals; set the local curctx to &mqc->ctxs[n] and call
//    tvx_mqc_decode_symbol_regs(mqc, curctx, a, c, ct) per decision (it
//    advances *curctx in place); tvx_mqc_store_regs writes them back before
//    anything else uses the record (finish, a record-form call, the next
//    pass). bp and end_of_byte_stream_counter always live in the record.
//  - in a pass's locals (tvx_mqc_pass_t, see mqc.h): tvx_mqc_pass_load,
//    then tvx_mqc_pass_decode(mqc, p, n) per decision in context n (or its
//    variants for skewed contexts and the uniform one), then
//    tvx_mqc_pass_store. This is the form the coding passes use: it has no
//    branch on the decoded data but the rare byte input, which reads
//    several bytes ahead where it can.
// No form checks bounds: the marker written at init stops byte input.
#ifndef TVX_MQC_INL_H
#define TVX_MQC_INL_H

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "mqc.h"

// BYTEIN. bp never passes `end`: the artificial marker there stops it.
TVX_INLINE void tvx_mqc_bytein_regs(tvx_mqc_t *mqc, TVX_UINT32 &c, TVX_UINT32 &ct) {
    const TVX_BYTE *bp = mqc->bp;
    const TVX_UINT32 b1 = bp[1];
    if (TVX_LIKELY(bp[0] != 0xFF)) {
        mqc->bp = mqc->bp + 1;
        c += b1 << 8;
        ct = 8;
    } else if (b1 <= 0x8F) {
        mqc->bp = mqc->bp + 1;
        c += b1 << 9;
        ct = 7;
    } else {
        c += 0xFF00;
        ct = 8;
        mqc->end_of_byte_stream_counter++;
    }
}

TVX_INLINE void tvx_mqc_bytein(tvx_mqc_t *mqc) { tvx_mqc_bytein_regs(mqc, mqc->c, mqc->ct); }

// RENORMD, shifting as many bits at once as the counter allows: a byte is
// still fetched only when ct has reached 0 and another bit is needed.
// n: the shift that brings a back to 0x8000 or above. C is the record's,
// or the pass's 64-bit one with the record's in bits 32-63.
template <typename C>
TVX_INLINE void tvx_mqc_renormd_by(tvx_mqc_t *mqc, TVX_UINT32 n, TVX_UINT32 &a, C &c, TVX_UINT32 &ct) {
    static_assert(sizeof(C) == 4 || sizeof(C) == 8);
    while (TVX_UNLIKELY(n > ct)) {
        a <<= ct;
        c <<= ct;
        n -= ct;
        ct = 0;
        if constexpr (sizeof(C) == 4) {
            tvx_mqc_bytein_regs(mqc, c, ct);
        } else {
            TVX_UINT32 in = 0;
            tvx_mqc_bytein_regs(mqc, in, ct);
            c += static_cast<C>(in) << 32;
        }
    }
    a <<= n;
    c <<= n;
    ct -= n;
}

TVX_INLINE void tvx_mqc_renormd_regs(tvx_mqc_t *mqc, TVX_UINT32 &a, TVX_UINT32 &c, TVX_UINT32 &ct) {
    // 1 <= a < 0x8000 here (Qe is never 0), so 1 <= n <= 15.
    tvx_mqc_renormd_by(mqc, static_cast<TVX_UINT32>(std::countl_zero(a)) - 16, a, c, ct);
}

// DECODE with the conditional exchanges; the MPS switch is in the table.
TVX_INLINE TVX_UINT32 tvx_mqc_decode_symbol_regs(tvx_mqc_t *mqc, const tvx_mqc_state_t **curctx, TVX_UINT32 &a,
                                                 TVX_UINT32 &c, TVX_UINT32 &ct) {
    const tvx_mqc_state_t *s = *curctx;
    const TVX_UINT32 qe = s->qeval;
    TVX_UINT32 d;
    a -= qe;
    if ((c >> 16) < qe) {
        const bool exch = a < qe;
        d = exch ? s->mps : s->mps ^ 1U;
        *curctx = exch ? s->nmps : s->nlps;
        a = qe;
        tvx_mqc_renormd_regs(mqc, a, c, ct);
    } else {
        c -= qe << 16;
        d = s->mps;
        if (TVX_UNLIKELY((a & 0x8000) == 0)) {
            const bool exch = a < qe;
            d = exch ? s->mps ^ 1U : s->mps;
            *curctx = exch ? s->nlps : s->nmps;
            tvx_mqc_renormd_regs(mqc, a, c, ct);
        }
    }
    return d;
}

// ---------------------------------------------------------------- pass form
// Decisions without branches on the data, for the coding passes, where
// either outcome is often about as likely. With A - Qe and the half the
// code value lies in, the decoded symbol is the LPS exactly when "C in the
// Qe half" differs from "A - Qe < Qe" (the conditional exchange). A
// renormalisation, and with it a state change, happens exactly when the new
// A is below 0x8000 (with A scaled by 2^16: its top bit is clear); the shift
// count is then clz(A), and 0 otherwise.

// A = Qe when C is in the Qe half, else C -= Qe (both scaled; qc is Qe at
// C's scale). Either half is about as likely, so this must be two
// conditional moves: GCC turns the plain form into a branch, hence the few
// instructions by hand on x86-64.
TVX_INLINE void tvx_mqc_select_half(TVX_UINT32 &a, TVX_UINT64 &c, TVX_UINT32 qs, TVX_UINT64 qc) {
#if defined(__GNUC__) && defined(__x86_64__)
    TVX_UINT64 c_mps = c - qc;
    __asm__(
        "cmpq %[qc], %[c]\n\t"
        "cmovbl %[qs], %[a]\n\t"
        "cmovaeq %[cm], %[c]"
        : [a] "+r"(a), [c] "+r"(c)
        : [qs] "r"(qs), [qc] "r"(qc), [cm] "r"(c_mps)
        : "cc");
#else
    const TVX_UINT64 qe_half = 0ULL - static_cast<TVX_UINT64>(c < qc);
    c -= qc & ~qe_half;
    a = (a & ~static_cast<TVX_UINT32>(qe_half)) | (qs & static_cast<TVX_UINT32>(qe_half));
#endif
}

// Qe at the scale of the pass's C (bits 48-63).
TVX_INLINE TVX_UINT64 tvx_mqc_pass_qc(TVX_UINT32 qs) { return static_cast<TVX_UINT64>(qs) << 32; }

// The interval step of a decision in context x: A -= Qe, the half C lies
// in, the exchange, and x moved to its next state. Returns the LPS flag as
// a mask (all ones when the less probable symbol was decoded); a and c are
// left unshifted. Every comparison is a carry and every choice a
// conditional move; by hand on x86-64, where the compiler turns them into
// branches. Both possible next states are loaded before the choice, which
// is then the last step from one decision in a context to the next.
static_assert(sizeof(tvx_mqc_pass_state_t) == 32 && offsetof(tvx_mqc_pass_state_t, next) == 0);

// cur: the context's word on entry; returns in next its word after the
// decision (the caller stores it, or keeps it in a register). rows:
// tvx_mqc_pass_states.
TVX_INLINE TVX_UINT32 tvx_mqc_pass_step(tvx_mqc_pass_ctx_t cur, tvx_mqc_pass_ctx_t &next, TVX_UINT32 &a, TVX_UINT64 &c,
                                        const TVX_BYTE *rows) {
#if defined(__GNUC__) && defined(__x86_64__)
    // Relies on the layout checked above: next[k] at 8k.
    TVX_UINT64 st, lpsx, nw, qc, t;
    TVX_UINT32 ex, lps;
    __asm__(
        "movq %[w], %[st]\n\t"
        "shrq $48, %[st]\n\t"                  // the row's offset
        "movq 8(%[rows],%[st]), %[nw]\n\t"     // next[1], after an MPS renormalisation
        "movq 16(%[rows],%[st]), %[lpsx]\n\t"  // next[2], after an LPS
        "movl %k[w], %k[qc]\n\t"
        "shlq $32, %[qc]\n\t"   // Qe at C's scale
        "subl %k[w], %[a]\n\t"  // A - Qe
        "cmpl %k[w], %[a]\n\t"
        "sbbl %[ex], %[ex]\n\t"  // -(A - Qe < Qe): the exchange
        "movq %[c], %[t]\n\t"
        "subq %[qc], %[t]\n\t"  // carry: C in the Qe half
        "sbbl %[lps], %[lps]\n\t"
        "cmovbl %k[w], %[a]\n\t"  // Qe half: A = Qe
        "cmovaeq %[t], %[c]\n\t"  // else C -= Qe
        "xorl %[ex], %[lps]\n\t"
        "cmovneq %[lpsx], %[nw]\n\t"
        "cmpl $0x80000000, %[a]\n\t"  // carry: renormalisation
        "cmovaeq %[w], %[nw]"         // none: the state itself
        : [a] "+r"(a), [c] "+r"(c), [t] "=&r"(t), [qc] "=&r"(qc), [st] "=&r"(st), [lpsx] "=&r"(lpsx), [ex] "=&r"(ex),
          [lps] "=&r"(lps), [nw] "=&r"(nw)
        : [w] "r"(cur), [rows] "r"(rows)
        : "cc");
    next = nw;
    return lps;
#else
    const TVX_UINT32 qs = static_cast<TVX_UINT32>(cur);
    const TVX_UINT64 qc = tvx_mqc_pass_qc(qs);
    a -= qs;
    const TVX_UINT32 lps = static_cast<TVX_UINT32>(c < qc) ^ static_cast<TVX_UINT32>(a < qs);
    tvx_mqc_select_half(a, c, qs, qc);
    // An LPS always renormalises: index 2 is lps + renorm.
    next = reinterpret_cast<const tvx_mqc_pass_state_t *>(rows + (cur >> 48))->next[lps + (~a >> 31)];
    return 0u - lps;
#endif
}

// The decided symbol: the MPS, or the other one after an LPS (lps: 0 or
// all ones, as the interval step leaves it).
TVX_INLINE TVX_UINT32 tvx_mqc_pass_symbol(tvx_mqc_pass_ctx_t cur, TVX_UINT32 lps) {
    return (static_cast<TVX_UINT32>(cur >> 32) ^ lps) & 1u;
}

// RENORMD after an interval step: the shift of a back to normal is clz(a)
// (0 when it is normal already; a is never 0). The subtraction from ct
// doubles as the test for more bytes.
TVX_INLINE void tvx_mqc_pass_renorm(tvx_mqc_t *mqc, tvx_mqc_pass_t &p, TVX_UINT32 &a, TVX_UINT64 &c) {
    const TVX_UINT32 n = static_cast<TVX_UINT32>(__builtin_clz(a));
    TVX_UINT32 ct;
    if (TVX_UNLIKELY(__builtin_sub_overflow(p.ct, n, &ct))) {
        const tvx_mqc_pass_regs_t r = tvx_mqc_pass_fill(mqc, n, a, c, p.ct);
        a = r.a;
        c = r.c;
        p.ct = r.ct;
    } else {
        a <<= n;
        c <<= n;
        p.ct = ct;
    }
}

// x: one of the pass's contexts, or a copy the caller keeps in a register
// for a run of decisions (and writes back to p.ctx afterwards), so that the
// next decision in it does not wait for a store and a reload.
TVX_INLINE TVX_UINT32 tvx_mqc_pass_decode_in(tvx_mqc_t *mqc, tvx_mqc_pass_t &p, tvx_mqc_pass_ctx_t &x) {
    const tvx_mqc_pass_ctx_t cur = x;
    TVX_UINT32 a = p.a;
    TVX_UINT64 c = p.c;
    const TVX_UINT32 lps = tvx_mqc_pass_step(cur, x, a, c, p.rows);
    tvx_mqc_pass_renorm(mqc, p, a, c);
    p.a = a;
    p.c = c;
    return tvx_mqc_pass_symbol(cur, lps);
}

TVX_INLINE TVX_UINT32 tvx_mqc_pass_decode(tvx_mqc_t *mqc, tvx_mqc_pass_t &p, TVX_UINT32 cx) {
    return tvx_mqc_pass_decode_in(mqc, p, p.ctx[cx]);
}

// The same for contexts whose MPS is mostly decoded without
// renormalisation (the run-length context): that case is a predictable
// branch that leaves the state alone.
TVX_INLINE TVX_UINT32 tvx_mqc_pass_decode_skewed(tvx_mqc_t *mqc, tvx_mqc_pass_t &p, TVX_UINT32 cx) {
    const tvx_mqc_pass_ctx_t w = p.ctx[cx];
    const TVX_UINT32 qs = static_cast<TVX_UINT32>(w);
    const TVX_UINT64 qc = tvx_mqc_pass_qc(qs);
    const TVX_UINT32 a = p.a - qs;
    if (TVX_LIKELY((p.c >= qc) & (a >> 31))) {
        p.a = a;
        p.c -= qc;
        return tvx_mqc_pass_symbol(w, 0);
    }
    return tvx_mqc_pass_decode(mqc, p, cx);
}

// A decision in the uniform context (18). Every reset puts it in state 46,
// whose successors are itself, and nothing else sets it: its Qe and MPS
// are constants and its state never needs storing.
TVX_INLINE TVX_UINT32 tvx_mqc_pass_decode_uniform(tvx_mqc_t *mqc, tvx_mqc_pass_t &p) {
    constexpr TVX_UINT32 qs = 0x5601u << 16;
    constexpr TVX_UINT64 qc = static_cast<TVX_UINT64>(qs) << 32;
    TVX_UINT32 a = p.a - qs;
    TVX_UINT64 c = p.c;
    const TVX_UINT32 lps = static_cast<TVX_UINT32>(c < qc) ^ static_cast<TVX_UINT32>(a < qs);
    tvx_mqc_select_half(a, c, qs, qc);
    tvx_mqc_pass_renorm(mqc, p, a, c);
    p.a = a;
    p.c = c;
    return lps;
}

// ctx: the pass's array of TVX_MQC_NUMCTXS contexts. Between decisions
// the record's ct is below 8, which tells the read-ahead bytes apart.
TVX_INLINE void tvx_mqc_pass_load(const tvx_mqc_t *mqc, tvx_mqc_pass_t &p, tvx_mqc_pass_ctx_t *ctx) {
    assert(mqc->ct < 8);
    p.a = mqc->a << 16;
    p.c = static_cast<TVX_UINT64>(mqc->c) << 32;
    p.ct = mqc->ct;
    p.ctx = ctx;
    p.rows = reinterpret_cast<const TVX_BYTE *>(tvx_mqc_pass_states.data());
    tvx_mqc_pass_load_contexts(mqc, ctx);
}

// The read-ahead bytes go back: bp steps back over them, and they leave C,
// whose bits below the record's current byte are clear.
TVX_INLINE void tvx_mqc_pass_store(tvx_mqc_t *mqc, const tvx_mqc_pass_t &p) {
    const TVX_UINT32 ct = p.ct & 7;
    mqc->bp -= p.ct >> 3;
    mqc->a = p.a >> 16;
    mqc->c = static_cast<TVX_UINT32>(p.c >> 32) & (~0u << (16 - ct));
    mqc->ct = ct;
    tvx_mqc_pass_store_contexts(mqc, p.ctx);
}

TVX_INLINE void tvx_mqc_load_regs(const tvx_mqc_t *mqc, const tvx_mqc_state_t ***curctx, TVX_UINT32 *a, TVX_UINT32 *c,
                                  TVX_UINT32 *ct) {
    *curctx = mqc->curctx;
    *a = mqc->a;
    *c = mqc->c;
    *ct = mqc->ct;
}

TVX_INLINE void tvx_mqc_store_regs(tvx_mqc_t *mqc, const tvx_mqc_state_t **curctx, TVX_UINT32 a, TVX_UINT32 c,
                                   TVX_UINT32 ct) {
    mqc->curctx = curctx;
    mqc->a = a;
    mqc->c = c;
    mqc->ct = ct;
}

// The record form follows DECODE, RENORMD and the exchanges step by step;
// it is the reference the other forms are tested against.
TVX_INLINE TVX_UINT32 tvx_mqc_decode_symbol(tvx_mqc_t *mqc) {
    const tvx_mqc_state_t *s = *mqc->curctx;
    const TVX_UINT32 qe = s->qeval;
    TVX_UINT32 d;
    bool renorm = true;
    mqc->a -= qe;
    if ((mqc->c >> 16) < qe) {
        if (mqc->a < qe) {
            d = s->mps;
            *mqc->curctx = s->nmps;
        } else {
            d = s->mps ^ 1U;
            *mqc->curctx = s->nlps;
        }
        mqc->a = qe;
    } else {
        mqc->c -= qe << 16;
        if (mqc->a & 0x8000) {
            d = s->mps;
            renorm = false;
        } else if (mqc->a < qe) {
            d = s->mps ^ 1U;
            *mqc->curctx = s->nlps;
        } else {
            d = s->mps;
            *mqc->curctx = s->nmps;
        }
    }
    if (renorm) {
        do {
            if (mqc->ct == 0) tvx_mqc_bytein(mqc);
            mqc->a <<= 1;
            mqc->c <<= 1;
            mqc->ct--;
        } while ((mqc->a & 0x8000) == 0);
    }
    return d;
}

// Raw bit, most significant first; after 0xFF the next byte has 7 bits.
// Past the data (at a marker or the artificial one) it yields 1s for ever.
TVX_INLINE TVX_UINT32 tvx_mqc_raw_decode(tvx_mqc_t *mqc) {
    if (mqc->ct == 0) {
        if (mqc->c == 0xFF) {
            if (*mqc->bp > 0x8F) {
                mqc->ct = 8;
            } else {
                mqc->c = *mqc->bp;
                mqc->bp++;
                mqc->ct = 7;
            }
        } else {
            mqc->c = *mqc->bp;
            mqc->bp++;
            mqc->ct = 8;
        }
    }
    mqc->ct--;
    return (mqc->c >> mqc->ct) & 1U;
}

#endif
