// Plain reference writers for the entropy tests: a bit packer with the
// JPEG 2000 stuffing rule (a byte after 0xFF carries 7 bits, top bit 0).
#ifndef TVX_ENTROPY_TEST_WRITERS_H
#define TVX_ENTROPY_TEST_WRITERS_H

#include <cstdint>
#include <vector>

namespace tvxtest {

struct StuffedBitWriter {
    std::vector<uint8_t> out;
    uint32_t cur = 0;
    uint32_t nbits = 0;
    uint64_t bits_written = 0;

    uint32_t capacity() const { return !out.empty() && out.back() == 0xFF ? 7 : 8; }

    void put(uint32_t bit) {
        cur = (cur << 1) | (bit & 1);
        ++bits_written;
        if (++nbits == capacity()) {
            out.push_back(static_cast<uint8_t>(cur));
            cur = 0;
            nbits = 0;
        }
    }

    void write(uint32_t v, uint32_t n) {
        for (uint32_t i = n; i-- > 0;) put((v >> i) & 1);
    }

    // Zero-pads the last byte.
    void pad() {
        while (nbits != 0) put(0);
    }

    // Packet-header end: pad, and follow a final 0xFF by its stuffed byte.
    void end_header() {
        pad();
        if (!out.empty() && out.back() == 0xFF) out.push_back(0);
    }
};

}  // namespace tvxtest

#endif
