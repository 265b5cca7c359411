// The high-throughput code-blocks of a codestream as tier-2 hands them to
// tier-1, each copied out with its own bytes, so that the block decoder can
// be driven on real blocks alone (tests, benchmarks).
#ifndef TVX_HT_BLOCKS_H
#define TVX_HT_BLOCKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tcd.h"

namespace tvxtest {

struct HtBlock {
    uint32_t w = 0, h = 0, Mb = 0, numbps = 0, cblksty = 0;
    std::vector<tvx_tcd_seg_t> segs;
    std::vector<uint8_t> bytes;  // the code-block's data, then the tile buffer's spare bytes

    // A record over this block's bytes in one chunk, as tier-1 gets it.
    struct Record {
        tvx_tcd_cblk_dec_t cblk{};
        tvx_tcd_seg_data_chunk_t chunk{};
        std::vector<tvx_tcd_seg_t> segs;
        // The record, pointing at this copy's chunk and segments.
        tvx_tcd_cblk_dec_t *get() {
            cblk.segs = segs.data();
            cblk.chunks = &chunk;
            return &cblk;
        }
    };
    Record record() const;
    uint32_t passes() const;
};

// Appends every HT code-block with data of the stream's tiles, in tile and
// code-block order. Returns "" or why the stream could not be read.
std::string collect_ht_blocks(const std::vector<uint8_t> &stream, std::vector<HtBlock> *out);

}  // namespace tvxtest

#endif
