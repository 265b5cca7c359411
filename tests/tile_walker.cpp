/*
 * Drives the decoder's tile reader by hand: read the header, then for each tile read its data,
 * fill in the tile decoder's fields, run the callback and put the reader's state in order for the
 * next marker. A single string stream gathers the reason for stopping, and its being empty means
 * success. Leaving the loop early is therefore no error in itself; the tile count after the loop
 * decides.
 */
#include "tile_walker.h"

#include <cstring>
#include <sstream>

#include "test_util.h"

namespace tvxtest {

std::string walk_tiles(const std::vector<uint8_t> &bytes, const std::function<std::string(const TileVisit &)> &fn,
                       bool *refused) {
    if (refused) *refused = false;
    std::ostringstream why;
    tvx_event_mgr_t mgr;
    memset(&mgr, 0, sizeof(mgr));
    tvx_j2k_t *j2k = tvx_j2k_create_decompress();
    tvx_stream_t stream = memory_stream(bytes);
    auto *s = static_cast<tvx_stream_private_t *>(stream);
    tvx_image_t *image = nullptr;
    int tiles = 0;
    if (!tvx_j2k_read_header(s, j2k, &image, &mgr)) {
        why << "header not read";
    } else {
        for (;;) {
            TVX_UINT32 tile_no = 0, nb_comps = 0;
            TVX_INT32 x0, y0, x1, y1;
            TVX_BOOL go_on = TVX_FALSE;
            if (!tvx_j2k_read_tile_header(j2k, &tile_no, nullptr, &x0, &y0, &x1, &y1, &nb_comps, &go_on, s, &mgr)) {
                const tvx_j2k_dec_t *dec = &j2k->m_specific_param.m_decoder;
                // Refused coding tools: there is no tile structure to fill.
                if (tiles == 0 && (dec->m_uses_atk || dec->m_uses_dfs)) {
                    if (refused) *refused = true;
                    // -1 switches off the tile count check after the loop, so the result stays
                    // empty.
                    tiles = -1;
                    break;
                }
                why << "tile header not read after " << tiles << " tiles";
                break;
            }
            if (!go_on) break;
            ++tiles;
            tvx_tcd_t *tcd = j2k->m_tcd;
            tvx_cp_t *cp = &j2k->m_cp;
            tvx_tcp_t *tcp = &cp->tcps[tile_no];
            tcd->tcd_tileno = tile_no;
            tcd->tcp = tcp;
            // The window is the whole image, in step with whole_tile_decoding below.
            tcd->win_x0 = j2k->m_private_image->x0;
            tcd->win_y0 = j2k->m_private_image->y0;
            tcd->win_x1 = j2k->m_private_image->x1;
            tcd->win_y1 = j2k->m_private_image->y1;
            tcd->whole_tile_decoding = TVX_TRUE;
            tvx_j2k_start_packed_headers(cp, tcp);
            const std::string stop = fn(TileVisit{j2k, tile_no});
            if (!stop.empty()) {
                why << stop;
                break;
            }
            // On to the next tile without tier-1: what decoding a tile does
            // to the reader's state.
            tvx_j2k_tcp_data_destroy(tcp);
            tvx_j2k_dec_t *dec = &j2k->m_specific_param.m_decoder;
            dec->m_can_decode = 0;
            // The comparisons below test the whole state value, so the data bit has to go first.
            dec->m_state &= ~(TVX_UINT32)J2K_STATE_DATA;
            if (dec->m_state == J2K_STATE_EOC) continue;
            // A stream may end without an EOC marker; if tiles are lacking, the count below tells.
            if (dec->m_state == J2K_STATE_NEOC && tvx_stream_get_number_byte_left(s) == 0) break;
            TVX_BYTE code[2];
            if (tvx_stream_read_data(s, code, 2, &mgr) != 2) break;
            // Big-endian: bytes 0xFF, 0x90 make 0xFF90, SOT. That marker is now consumed, and the
            // next header read goes on behind it.
            const unsigned marker = (unsigned)code[0] << 8 | code[1];
            if (marker == J2K_MS_EOC) {
                dec->m_state = J2K_STATE_EOC;
                j2k->m_current_tile_number = 0;
            } else if (marker != J2K_MS_SOT) {
                why << "no SOT or EOC after tile " << tile_no;
                break;
            }
        }
        // An earlier reason is kept, not overwritten by the count.
        if (why.str().empty() && tiles >= 0 && tiles != (int)(j2k->m_cp.tw * j2k->m_cp.th))
            why << tiles << " tiles read of " << j2k->m_cp.tw * j2k->m_cp.th;
    }
    tvx_image_destroy(image);
    tvx_stream_destroy(stream);
    tvx_j2k_destroy(j2k);
    return why.str();
}

}  // namespace tvxtest
