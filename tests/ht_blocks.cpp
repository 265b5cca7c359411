/*
 * Extracts the high-throughput code-blocks of a codestream as self-contained copies and turns such
 * a copy back into the decoder's own structures. For each tile visited, tier-2 parses the packets
 * first, since that fills the segment and chunk tables the nested loops then read. The copies own
 * their bytes and segments, so they do not depend on the tile's tables.
 */
#include "ht_blocks.h"

#include "t2.h"
#include "tile_walker.h"

namespace tvxtest {

// The segments are copied but chunk.data points into this block's bytes, so the block must outlive
// the record and keep its bytes unchanged.
HtBlock::Record HtBlock::record() const {
    Record r;
    r.segs = segs;
    r.chunk.data = const_cast<TVX_BYTE *>(bytes.data());
    // Leaves out the padding that collect_ht_blocks appends; bytes must hold at least that much,
    // or the unsigned subtraction wraps.
    r.chunk.len = static_cast<TVX_UINT32>(bytes.size() - TVX_COMMON_CBLK_DATA_EXTRA);
    r.cblk.x1 = static_cast<TVX_INT32>(w);
    r.cblk.y1 = static_cast<TVX_INT32>(h);
    r.cblk.Mb = Mb;
    r.cblk.numbps = numbps;
    r.cblk.numsegs = static_cast<TVX_UINT32>(r.segs.size());
    r.cblk.real_num_segs = r.cblk.numsegs;
    r.cblk.numchunks = 1;
    return r;
}

uint32_t HtBlock::passes() const {
    uint32_t n = 0;
    for (const auto &s : segs) n += s.real_num_passes;
    return n;
}

// Appends to *out without clearing it, so blocks from earlier tiles remain there when a later tile
// fails.
std::string collect_ht_blocks(const std::vector<uint8_t> &stream, std::vector<HtBlock> *out) {
    return walk_tiles(stream, [&](const TileVisit &v) -> std::string {
        tvx_tcd_tile_t *tile = v.tile();
        tvx_event_mgr_t mgr{};
        tvx_t2_t *t2 = tvx_t2_create(v.image(), v.cp());
        TVX_UINT32 read = 0;
        const bool ok = tvx_t2_decode_packets(v.tcd(), t2, v.tile_no, tile, v.tcp()->m_data, &read,
                                              v.tcp()->m_data_size, nullptr, &mgr);
        // Destroyed before the result is tested, so the failure return does not leak it.
        tvx_t2_destroy(t2);
        if (!ok) return "tier-2 failed on tile " + std::to_string(v.tile_no);
        for (uint32_t c = 0; c < tile->numcomps; ++c) {
            const tvx_tccp_t &tccp = v.tcp()->tccps[c];
            if (!(tccp.cblksty & J2K_CCP_CBLKSTY_HT)) continue;
            const tvx_tcd_tilecomp_t &tc = tile->comps[c];
            for (uint32_t r = 0; r < tc.numresolutions; ++r) {
                const tvx_tcd_resolution_t &res = tc.resolutions[r];
                for (uint32_t b = 0; b < res.numbands; ++b) {
                    const tvx_tcd_band_t &band = res.bands[b];
                    if (band.x0 >= band.x1 || band.y0 >= band.y1) continue;
                    for (uint32_t p = 0; p < res.pw * res.ph; ++p) {
                        const tvx_tcd_precinct_t &prc = band.precincts[p];
                        for (uint32_t i = 0; i < prc.cw * prc.ch; ++i) {
                            const tvx_tcd_cblk_dec_t &cb = prc.cblks.dec[i];
                            if (cb.numchunks == 0 || cb.x1 <= cb.x0 || cb.y1 <= cb.y0) continue;
                            HtBlock blk;
                            blk.w = static_cast<uint32_t>(cb.x1 - cb.x0);
                            blk.h = static_cast<uint32_t>(cb.y1 - cb.y0);
                            blk.Mb = cb.Mb;
                            blk.numbps = cb.numbps;
                            blk.cblksty = tccp.cblksty;
                            blk.segs.assign(cb.segs, cb.segs + cb.numsegs);
                            // Joins the chunks in order, which lets record() report just one:
                            // chunks of 5 and 3 bytes give a length of 8.
                            for (uint32_t k = 0; k < cb.numchunks; ++k)
                                blk.bytes.insert(blk.bytes.end(), cb.chunks[k].data,
                                                 cb.chunks[k].data + cb.chunks[k].len);
                            blk.bytes.resize(blk.bytes.size() + TVX_COMMON_CBLK_DATA_EXTRA);
                            out->push_back(std::move(blk));
                        }
                    }
                }
            }
        }
        return "";
    });
}

}  // namespace tvxtest
