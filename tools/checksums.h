// The checksums of PNG files: CRC-32 (of every chunk) and Adler-32 (of the
// zlib stream), each with a plain version and a vector one picked at run
// time. Both continue a running value as zlib's crc32() and adler32() do:
// start from 0 and 1, and feed the data in pieces of any size.
#ifndef TVX_TOOLS_CHECKSUMS_H
#define TVX_TOOLS_CHECKSUMS_H

#include <cstddef>
#include <cstdint>

namespace tvxtool {

typedef uint32_t (*checksum_fn)(uint32_t running, const uint8_t *p, size_t n);

struct Checksums {
    checksum_fn crc32;
    checksum_fn adler32;
};

// The kernels of a level: 0 plain; 1 the PCLMULQDQ CRC and the AVX2
// Adler-32; 2 also the CRC on 256-bit VPCLMULQDQ; each where this processor
// has it (else the level below).
Checksums checksums_at(int level);
// The kernels for this processor, capped as the library caps its own by the
// environment variable TVX_SIMD ("none" and "sse2" keep the plain ones).
Checksums checksums_for_cpu();

uint32_t crc32_plain(uint32_t crc, const uint8_t *p, size_t n);
uint32_t adler32_plain(uint32_t adler, const uint8_t *p, size_t n);

}  // namespace tvxtool

#endif
