// Inline decision decoding, byte input and raw bits.
//
// Two equivalent forms, bit-identical in results and decoder state:
//  - on the record: point mqc->curctx at a slot of mqc->ctxs, then call
//    tvx_mqc_decode_symbol(mqc); raw bits come from tvx_mqc_raw_decode(mqc);
//  - on registers, for coding-pass loops: tvx_mqc_load_regs copies curctx,
//    a, c, ct into locals; set the local curctx to &mqc->ctxs[n] and call
//    tvx_mqc_decode_symbol_regs(mqc, curctx, a, c, ct) per decision (it
//    advances *curctx in place); tvx_mqc_store_regs writes them back before
//    anything else uses the record (finish, a record-form call, the next
//    pass). bp and end_of_byte_stream_counter always live in the record.
// Neither form checks bounds: the marker written at init stops byte input.
#ifndef TVX_MQC_INL_H
#define TVX_MQC_INL_H

#include <bit>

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
TVX_INLINE void tvx_mqc_renormd_regs(tvx_mqc_t *mqc, TVX_UINT32 &a, TVX_UINT32 &c, TVX_UINT32 &ct) {
    // 1 <= a < 0x8000 here (Qe is never 0), so 1 <= n <= 15.
    TVX_UINT32 n = static_cast<TVX_UINT32>(std::countl_zero(a)) - 16;
    while (TVX_UNLIKELY(n > ct)) {
        a <<= ct;
        c <<= ct;
        n -= ct;
        ct = 0;
        tvx_mqc_bytein_regs(mqc, c, ct);
    }
    a <<= n;
    c <<= n;
    ct -= n;
}

// DECODE with the conditional exchanges; the MPS switch is in the table.
TVX_INLINE TVX_UINT32 tvx_mqc_decode_symbol_regs(tvx_mqc_t *mqc, const tvx_mqc_state_t **curctx,
                                                  TVX_UINT32 &a, TVX_UINT32 &c, TVX_UINT32 &ct) {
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

TVX_INLINE void tvx_mqc_load_regs(const tvx_mqc_t *mqc, const tvx_mqc_state_t ***curctx, TVX_UINT32 *a,
                                  TVX_UINT32 *c, TVX_UINT32 *ct) {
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

TVX_INLINE TVX_UINT32 tvx_mqc_decode_symbol(tvx_mqc_t *mqc) {
    TVX_UINT32 a = mqc->a, c = mqc->c, ct = mqc->ct;
    const TVX_UINT32 d = tvx_mqc_decode_symbol_regs(mqc, mqc->curctx, a, c, ct);
    mqc->a = a;
    mqc->c = c;
    mqc->ct = ct;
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
