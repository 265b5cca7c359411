/*
 * Unpacks packet-header bits, most significant first: tvx_bio_init_dec sets the range,
 * tvx_bio_read pulls single bits and fetches a byte whenever none are left, and tvx_bio_inalign
 * closes the header before tvx_bio_numbytes gives its length.
 */
#include "bio.h"

#include "tvx_malloc.h"

namespace {

TVX_BOOL tvx_bio_bytein(tvx_bio_t *bio) {
    // The previous byte moves to bits 8-15, so a 0xFF there shows as 0xFF00 and leaves 7 bits:
    // 0xFF then 0x7F gives eight ones, then seven more.
    bio->buf = (bio->buf << 8) & 0xFFFFU;
    bio->ct = bio->buf == 0xFF00U ? 7U : 8U;
    if (bio->bp >= bio->end) return TVX_FALSE;
    bio->buf |= *bio->bp++;
    return TVX_TRUE;
}

inline TVX_UINT32 tvx_bio_getbit(tvx_bio_t *bio) {
    if (bio->ct == 0) {
        // A failed fetch leaves a zero byte: past the end reads as zeros.
        (void)tvx_bio_bytein(bio);
    }
    bio->ct--;
    return (bio->buf >> bio->ct) & 1U;
}

}  // namespace

tvx_bio_t *tvx_bio_create(void) { return static_cast<tvx_bio_t *>(tvx_calloc(1, sizeof(tvx_bio_t))); }

void tvx_bio_destroy(tvx_bio_t *bio) { tvx_free(bio); }

ptrdiff_t tvx_bio_numbytes(const tvx_bio_t *bio) { return bio->bp - bio->start; }

void tvx_bio_init_dec(tvx_bio_t *bio, const TVX_BYTE *bp, TVX_UINT32 len) {
    bio->start = bp;
    bio->end = bp + len;
    bio->bp = bp;
    bio->buf = 0;
    bio->ct = 0;
}

TVX_UINT32 tvx_bio_read(tvx_bio_t *bio, TVX_UINT32 n) {
    TVX_UINT32 v = 0;
    for (TVX_UINT32 i = n; i-- > 0;) v |= tvx_bio_getbit(bio) << i;
    return v;
}

TVX_BOOL tvx_bio_inalign(tvx_bio_t *bio) {
    if ((bio->buf & 0xFFU) == 0xFFU) {
        if (!tvx_bio_bytein(bio)) return TVX_FALSE;
    }
    bio->ct = 0;
    return TVX_TRUE;
}
