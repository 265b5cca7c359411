// Tier-2: packet headers and bodies. Turns a tile's compressed data into
// per-code-block pass counts, segments and data chunks; the chunks point into
// the tile's data buffer, which must outlive tier-1 decoding of the tile.
#ifndef TVX_T2_H
#define TVX_T2_H

#include "bio.h"
#include "event.h"
#include "image.h"
#include "j2k.h"
#include "pi.h"
#include "tcd_records.h"
#include "tvx_includes.h"

typedef struct tvx_t2 {
    tvx_image_t *image;  // borrowed
    tvx_cp_t *cp;        // borrowed
    // Per component, set while no packet of it has been decoded in the
    // current progression segment; kept from tile to tile, grows only.
    TVX_BOOL *first_pass_failed;
    TVX_UINT32 first_pass_failed_capacity;
    // The tile decoder's count of its tree in the budget of cp, for the
    // code-block records tier-2 makes; null: not counted.
    TVX_UINT64 *tree_held;
} tvx_t2_t;

// Zeroed object holding the two references, or null. One object serves any
// number of tiles.
tvx_t2_t *tvx_t2_create(tvx_image_t *p_image, tvx_cp_t *p_cp);
void tvx_t2_destroy(tvx_t2_t *t2);

// Decodes every packet of tile p_tile_no from the p_max_len bytes at p_src.
// The packet iterators are built in tcd->pi_storage.
// *p_data_read receives the bytes of p_src consumed: for a sound tile exactly
// p_max_len; all of it when lenient mode cut a code-block short. Packet
// headers come from the packed PPM/PPT buffers when the codestream has them,
// which are consumed from the front (their remaining lengths decrease).
// p_cstr_index is not used.
TVX_BOOL tvx_t2_decode_packets(tvx_tcd_t *tcd, tvx_t2_t *p_t2, TVX_UINT32 p_tile_no, tvx_tcd_tile_t *p_tile,
                               TVX_BYTE *p_src, TVX_UINT32 *p_data_read, TVX_UINT32 p_max_len,
                               tvx_codestream_index_t *p_cstr_index, tvx_event_mgr_t *p_manager);

// The steps of one packet, for the packet p_pi currently points at. Each
// reports in *p_data_read the bytes taken from p_src (never more than
// p_max_length). p_pack_info is not supported and must be null.

// Header then body attached to the code-blocks.
TVX_BOOL tvx_t2_decode_packet(tvx_t2_t *p_t2, tvx_tcd_tile_t *p_tile, tvx_tcp_t *p_tcp, tvx_pi_iterator_t *p_pi,
                              TVX_BYTE *p_src, TVX_UINT32 *p_data_read, TVX_UINT32 p_max_length,
                              tvx_packet_info_t *p_pack_info, tvx_event_mgr_t *p_manager);

// Header then body walked past, keeping the code-blocks' pass counts in step.
TVX_BOOL tvx_t2_skip_packet(tvx_t2_t *p_t2, tvx_tcd_tile_t *p_tile, tvx_tcp_t *p_tcp, tvx_pi_iterator_t *p_pi,
                            TVX_BYTE *p_src, TVX_UINT32 *p_data_read, TVX_UINT32 p_max_length,
                            tvx_packet_info_t *p_pack_info, tvx_event_mgr_t *p_manager);

// *p_data_read counts SOP and, for headers in the packet stream, the header
// and EPH; packed headers are consumed from their own buffer.
TVX_BOOL tvx_t2_read_packet_header(tvx_t2_t *p_t2, tvx_tcd_tile_t *p_tile, tvx_tcp_t *p_tcp, tvx_pi_iterator_t *p_pi,
                                   TVX_BOOL *p_is_data_present, TVX_BYTE *p_src_data, TVX_UINT32 *p_data_read,
                                   TVX_UINT32 p_max_length, tvx_packet_info_t *p_pack_info, tvx_event_mgr_t *p_manager);

TVX_BOOL tvx_t2_read_packet_data(tvx_t2_t *p_t2, tvx_tcd_tile_t *p_tile, tvx_pi_iterator_t *p_pi, TVX_BYTE *p_src_data,
                                 TVX_UINT32 *p_data_read, TVX_UINT32 p_max_length, tvx_packet_info_t *p_pack_info,
                                 tvx_event_mgr_t *p_manager);

TVX_BOOL tvx_t2_skip_packet_data(tvx_t2_t *p_t2, tvx_tcd_tile_t *p_tile, tvx_pi_iterator_t *p_pi,
                                 TVX_UINT32 *p_data_read, TVX_UINT32 p_max_length, tvx_packet_info_t *p_pack_info,
                                 tvx_event_mgr_t *p_manager);

// Starts segment `index` of a code-block, growing its segment array when
// needed; maxpasses follows the code-block style. False on allocation
// failure (no message).
TVX_BOOL tvx_t2_init_seg(tvx_tcd_cblk_dec_t *cblk, TVX_UINT32 index, TVX_UINT32 cblksty, TVX_UINT32 first);

// Number-of-passes codeword (1 to 164).
TVX_UINT32 tvx_t2_getnumpasses(tvx_bio_t *bio);

// Count of 1 bits before the first 0 bit (saturates at UINT32 maximum).
TVX_UINT32 tvx_t2_getcommacode(tvx_bio_t *bio);

#endif
