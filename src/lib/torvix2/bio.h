// Packet-header bit reader with the JPEG 2000 bit-stuffing rule: after a 0xFF
// byte the next byte carries only 7 bits (its top bit is a stuffed zero).
#ifndef TVX_BIO_H
#define TVX_BIO_H

#include <cstddef>

#include "tvx_includes.h"

typedef struct tvx_bio {
    const TVX_BYTE *start;  // first byte of the buffer
    const TVX_BYTE *end;    // one past the last readable byte
    const TVX_BYTE *bp;     // next byte to fetch
    TVX_UINT32 buf;         // last fetched byte in bits 0-7, the one before in 8-15
    TVX_UINT32 ct;          // bits of the last fetched byte not yet consumed
} tvx_bio_t;

// Zeroed reader, or null.
tvx_bio_t *tvx_bio_create(void);
void tvx_bio_destroy(tvx_bio_t *bio);

// Bytes fetched so far; after tvx_bio_inalign this is the header length.
ptrdiff_t tvx_bio_numbytes(const tvx_bio_t *bio);

void tvx_bio_init_dec(tvx_bio_t *bio, const TVX_BYTE *bp, TVX_UINT32 len);

// The next n bits (1 <= n <= 32), first bit read most significant. Reading
// past the end yields zero bits.
TVX_UINT32 tvx_bio_read(tvx_bio_t *bio, TVX_UINT32 n);

// Ends a header: drops the unread bits of the current byte and consumes the
// stuffed byte that must follow a final 0xFF. False when that byte is missing.
TVX_BOOL tvx_bio_inalign(tvx_bio_t *bio);

#endif
