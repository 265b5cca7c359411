// Walks the tiles of a codestream through the library's own reader: each
// tile's data gathered and its tile tree built, with no tier-1, so that a
// test can run tier-2 (and tier-1 itself) on one tile at a time.
#ifndef TVX_TILE_WALKER_H
#define TVX_TILE_WALKER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "j2k.h"
#include "tcd.h"

namespace tvxtest {

// One tile as the reader leaves it: the tile tree set for a whole-tile
// decode of every layer, packed headers started.
struct TileVisit {
    tvx_j2k_t *j2k;
    TVX_UINT32 tile_no;
    tvx_cp_t *cp() const { return &j2k->m_cp; }
    tvx_tcp_t *tcp() const { return &j2k->m_cp.tcps[tile_no]; }
    tvx_tcd_t *tcd() const { return j2k->m_tcd; }
    tvx_tcd_tile_t *tile() const { return j2k->m_tcd->tcd_image->tiles; }
    tvx_image_t *image() const { return j2k->m_private_image; }
};

// Calls fn for every tile in codestream order. fn returns an empty string to
// go on, or the reason to stop, which walk_tiles returns; so does any failure
// of the reader itself, and a tile count short of the grid. A stream using
// coding tools the decoder refuses (ATK, DFS) yields "" and sets *refused.
std::string walk_tiles(const std::vector<uint8_t> &bytes, const std::function<std::string(const TileVisit &)> &fn,
                       bool *refused = nullptr);

}  // namespace tvxtest

#endif
