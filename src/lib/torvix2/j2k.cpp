/*
 * Drives the decoding of a JPEG 2000 codestream: it reads the main header into default coding
 * parameters, gathers the tile-parts of a tile, has the tile decoder decode them and moves the
 * samples to the caller's image. Marker segments go through one handler table, gated by m_state,
 * and change either the defaults or the current tile's record. Tiles borrow the defaults' arrays
 * until a tile-part header changes them. Setup and thread count come before the header; window,
 * resolution and component choices come after it and before decoding. A failed decode releases the
 * header image, after which the codec decodes nothing more.
 */
#include "j2k.h"

#include "tcd.h"
#include "thread.h"
#include "tvx_intmath.h"
#include "tvx_malloc.h"

const j2k_prog_order_t j2k_prog_order_list[6] = {
    {TVX_CPRL, "CPRL"}, {TVX_LRCP, "LRCP"}, {TVX_PCRL, "PCRL"},
    {TVX_RLCP, "RLCP"}, {TVX_RPCL, "RPCL"}, {TVX_PROG_UNKNOWN, ""},
};

namespace {

using j2k_procedure = TVX_BOOL (*)(tvx_j2k_t *, tvx_stream_private_t *, tvx_event_mgr_t *);

// The per-tile component records of a codestream are allocated up front; a
// small header must not be able to claim terabytes through tiles x components.

inline tvx_j2k_dec_t *dec_of(tvx_j2k_t *p_j2k) { return &p_j2k->m_specific_param.m_decoder; }

// Tile-part headers write into their tile, the main header into the defaults.
inline tvx_tcp_t *target_tcp(tvx_j2k_t *p_j2k) {
    // m_state alone decides where a marker's values go, so it has to be J2K_STATE_TPH while a
    // tile-part header is read. tvx_j2k_read_sot sets that state only after it has checked the
    // tile number that is used as an index here.
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    return dec->m_state == J2K_STATE_TPH ? &p_j2k->m_cp.tcps[p_j2k->m_current_tile_number] : dec->m_default_tcp;
}

// The record a marker handler changes: as target_tcp, with a tile's own
// copies of the arrays it shared with the defaults. Null, after a message,
// when those cannot be made.
tvx_tcp_t *writable_tcp(tvx_j2k_t *p_j2k, tvx_event_mgr_t *p_manager) {
    // For the main header this costs nothing: the default record does not carry the
    // m_shares_defaults mark, so it is returned at once. For a tile, the first handler that comes
    // through here pays for the copy and later ones find it made.
    tvx_tcp_t *tcp = target_tcp(p_j2k);
    return tvx_j2k_tile_own_params(p_j2k, tcp, p_manager) ? tcp : nullptr;
}

// Component numbers take two bytes once there are more than 256 components.
inline TVX_UINT32 comp_room(const tvx_j2k_t *p_j2k) { return p_j2k->m_private_image->numcomps <= 256 ? 1u : 2u; }

// Reads n bytes, most significant first, into an unsigned value: the bytes 0x01 0x02 with n = 2
// give 0x0102, or 258. The caller must have checked that n bytes are there.
inline TVX_UINT32 read_be(const TVX_BYTE *p, TVX_UINT32 n) {
    TVX_UINT32 v;
    tvx_read_bytes(p, &v, n);
    return v;
}

// Records an ATK or DFS marker of a codestream with extended capabilities.
void note_extension_marker(tvx_j2k_t *p_j2k, TVX_UINT32 p_code) {
    // The markers are noted, not refused, while a header is read, so an application can still
    // inspect an image that cannot be decoded. refuse_unsupported_tools turns the notes into
    // errors when a tile is asked for. Without the 0x8000 capability bit in rsiz the two codes
    // count as ordinary unknown markers.
    if (!(p_j2k->m_cp.rsiz & 0x8000)) return;
    if (p_code == J2K_MS_ATK) dec_of(p_j2k)->m_uses_atk = 1;
    if (p_code == J2K_MS_DFS) dec_of(p_j2k)->m_uses_dfs = 1;
}

// A short read and a failed read both come back as a size other than p_size, so both count as
// failure. No message is sent here; the callers word their own.
TVX_BOOL read_exact(tvx_stream_private_t *p_stream, TVX_BYTE *p_buf, TVX_UINT32 p_size, tvx_event_mgr_t *p_manager) {
    return tvx_stream_read_data(p_stream, p_buf, p_size, p_manager) == p_size;
}

// A marker code or a segment length: two bytes, most significant first.
TVX_BOOL read_marker_code(tvx_stream_private_t *p_stream, TVX_UINT32 *p_code, tvx_event_mgr_t *p_manager) {
    TVX_BYTE buf[2];
    if (!read_exact(p_stream, buf, 2, p_manager)) return TVX_FALSE;
    *p_code = read_be(buf, 2);
    return TVX_TRUE;
}

TVX_OFF_T bytes_left(const tvx_stream_private_t *p_stream) { return tvx_stream_get_number_byte_left(p_stream); }

// Coding tools announced by extension markers that this decoder lacks; pixels
// decoded without them would be wrong.
TVX_BOOL refuse_unsupported_tools(const tvx_j2k_dec_t *p_dec, tvx_event_mgr_t *p_manager) {
    // Called before tiles are read and again when read_segment meets a marker without a handler.
    // The flags are not cleared between tiles, so once set they stop each later attempt to read
    // one.
    TVX_FAIL_IF(p_dec->m_uses_atk, p_manager, TVX_MSG_ERROR,
                "Arbitrary wavelet kernels (ATK marker) are not supported\n");
    TVX_FAIL_IF(p_dec->m_uses_dfs, p_manager, TVX_MSG_ERROR,
                "Arbitrary decomposition styles (DFS marker) are not supported\n");
    return TVX_TRUE;
}

// Runs the queued steps in the order they were added and stops at the first that returns false.
// The list is emptied in both cases, so a later call starts with an empty queue and cannot run an
// old step again. An empty list succeeds.
TVX_BOOL exec_list(tvx_j2k_t *p_j2k, tvx_procedure_list_t *p_list, tvx_stream_private_t *p_stream,
                   tvx_event_mgr_t *p_manager) {
    TVX_UINT32 nb = tvx_procedure_list_get_nb_procedures(p_list);
    tvx_procedure *proc = tvx_procedure_list_get_first_procedure(p_list);
    TVX_BOOL result = TVX_TRUE;
    for (TVX_UINT32 i = 0; i < nb && result; ++i)
        result = reinterpret_cast<j2k_procedure>(proc[i])(p_j2k, p_stream, p_manager);
    tvx_procedure_list_clear(p_list);
    return result;
}

// The list stores untyped function pointers. The cast here and the one back in exec_list have to
// name the same j2k_procedure type, because calling a function through a different pointer type is
// undefined. A step therefore needs exactly that signature.
TVX_BOOL add_procedure(tvx_procedure_list_t *p_list, j2k_procedure p_proc, tvx_event_mgr_t *p_manager) {
    return tvx_procedure_list_add_procedure(p_list, reinterpret_cast<tvx_procedure>(p_proc), p_manager);
}

constexpr TVX_UINT32 kMH = J2K_STATE_MH;
constexpr TVX_UINT32 kTPH = J2K_STATE_TPH;

// Each row gives a marker code, the states in which it may appear and the function that reads its
// body. The order of the rows does not matter to the lookup except that J2K_MS_UNK must stay last,
// since the search ends there. A state mask of 0, as for SOP, matches no state, so the marker is
// refused in any header. SIZ is accepted in the one state that follows SOC, which also rules out a
// second SIZ.
constexpr tvx_dec_memory_marker_handler_t j2k_memory_marker_handler_tab[] = {
    {J2K_MS_SOT, kMH | J2K_STATE_TPHSOT, tvx_j2k_read_sot},
    {J2K_MS_COD, kMH | kTPH, tvx_j2k_read_cod},
    {J2K_MS_COC, kMH | kTPH, tvx_j2k_read_coc},
    {J2K_MS_RGN, kMH | kTPH, tvx_j2k_read_rgn},
    {J2K_MS_QCD, kMH | kTPH, tvx_j2k_read_qcd},
    {J2K_MS_QCC, kMH | kTPH, tvx_j2k_read_qcc},
    {J2K_MS_POC, kMH | kTPH, tvx_j2k_read_poc},
    {J2K_MS_SIZ, J2K_STATE_MHSIZ, tvx_j2k_read_siz},
    {J2K_MS_TLM, kMH, tvx_j2k_read_tlm},
    {J2K_MS_PLM, kMH, tvx_j2k_read_plm},
    {J2K_MS_PLT, kTPH, tvx_j2k_read_plt},
    {J2K_MS_PPM, kMH, tvx_j2k_read_ppm},
    {J2K_MS_PPT, kTPH, tvx_j2k_read_ppt},
    {J2K_MS_SOP, 0, nullptr},
    {J2K_MS_CRG, kMH, tvx_j2k_read_crg},
    {J2K_MS_COM, kMH | kTPH, tvx_j2k_read_com},
    {J2K_MS_MCT, kMH | kTPH, tvx_j2k_read_mct},
    {J2K_MS_CBD, kMH, tvx_j2k_read_cbd},
    {J2K_MS_CAP, kMH, tvx_j2k_read_cap},
    {J2K_MS_CPF, kMH, tvx_j2k_read_cpf},
    {J2K_MS_MCC, kMH | kTPH, tvx_j2k_read_mcc},
    {J2K_MS_MCO, kMH | kTPH, tvx_j2k_read_mco},
    {J2K_MS_UNK, kMH | kTPH, nullptr},
};
// Trips when a row is added or removed without a look at this line. It checks the count alone;
// that the sentinel row is still the last one must be kept by hand.
static_assert(sizeof(j2k_memory_marker_handler_tab) / sizeof(j2k_memory_marker_handler_tab[0]) == 23);

// ---------------------------------------------------------------- codestream index

tvx_codestream_index_t *create_cstr_index(void) {
    // The zeroed structure has no tile index yet: that needs the tile count and is added when SIZ
    // is read. If the marker list cannot be allocated, the structure is freed too, so the caller
    // gets a complete index or null.
    tvx_codestream_index_t *idx = static_cast<tvx_codestream_index_t *>(tvx_calloc(1, sizeof(tvx_codestream_index_t)));
    if (!idx) return nullptr;
    idx->maxmarknum = TVX_J2K_DEFAULT_CSTR_INDEX_MARKERS;
    idx->marker = static_cast<tvx_marker_info_t *>(tvx_calloc(idx->maxmarknum, sizeof(tvx_marker_info_t)));
    if (!idx->marker) {
        tvx_free(idx);
        return nullptr;
    }
    return idx;
}

// ---------------------------------------------------------------- header procedures

TVX_BOOL tvx_j2k_build_decoder(tvx_j2k_t *, tvx_stream_private_t *, tvx_event_mgr_t *) { return TVX_TRUE; }

// Holds for a codec that has not read anything yet: its state is still the initial one and both
// procedure lists exist. tvx_j2k_read_header runs it before the first byte is taken from the
// stream, so a refusal leaves the stream where it was.
TVX_BOOL tvx_j2k_decoding_validation(tvx_j2k_t *p_j2k, tvx_stream_private_t *, tvx_event_mgr_t *) {
    return dec_of(p_j2k)->m_state == J2K_STATE_NONE && p_j2k->m_procedure_list && p_j2k->m_validation_list;
}

TVX_BOOL read_soc(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    TVX_BYTE buf[2];
    if (!read_exact(p_stream, buf, 2, p_manager)) return TVX_FALSE;
    // A stream that does not start with SOC fails without a message here; the header procedure
    // reports it. On success the state allows SIZ and nothing else from the table, which is how
    // SIZ is forced to be the first segment.
    if (read_be(buf, 2) != J2K_MS_SOC) return TVX_FALSE;
    dec->m_state = J2K_STATE_MHSIZ;
    // The code has been read already, so its position is two bytes back. Stream positions in the
    // index are those of the marker code itself, not of the segment body behind it.
    p_j2k->cstr_index->main_head_start = tvx_stream_tell(p_stream) - 2;
    tvx_event_msg(p_manager, TVX_MSG_INFO, "Start to read j2k main header (%ld).\n",
                  static_cast<long>(p_j2k->cstr_index->main_head_start));
    TVX_FAIL_IF(!tvx_j2k_add_mhmarker(p_j2k->cstr_index, J2K_MS_SOC, p_j2k->cstr_index->main_head_start, 2), p_manager,
                TVX_MSG_ERROR, "Not enough memory to add mh marker\n");
    return TVX_TRUE;
}

// Skips an unrecognised marker up to the next recognised code, which it
// returns in *p_output_marker (on entry: the unrecognised code). A code that
// carries a segment (all but 0xFF30-0xFF3F) is skipped by its length field
// when that is plausible; a 2-byte scan would stop at marker-like bytes
// inside odd-length bodies. Otherwise the scan goes on in 2-byte steps.
TVX_BOOL read_unk(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, TVX_UINT32 *p_output_marker,
                  tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    TVX_BYTE buf[2];
    TVX_UINT32 size_unk = 2;
    TVX_UINT32 unknown_marker = *p_output_marker;
    const tvx_dec_memory_marker_handler_t *handler;

    tvx_event_msg(p_manager, TVX_MSG_WARNING, "Unknown marker\n");
    // Each round starts either behind an unknown marker code, whose segment may be skipped by
    // length, or with unknown_marker 0, which means plain scanning. For an unknown code with
    // length 6, the length's two bytes are read, four more are skipped, and the next two are taken
    // as the next marker code. The loop ends at a code that the table knows.
    for (;;) {
        TVX_BOOL have_word = TVX_FALSE;
        TVX_UINT32 word = 0;
        if (unknown_marker != 0 && (unknown_marker < 0xff30 || unknown_marker > 0xff3f)) {
            note_extension_marker(p_j2k, unknown_marker);
            TVX_FAIL_IF(!read_exact(p_stream, buf, 2, p_manager), p_manager, TVX_MSG_ERROR, "Stream too short\n");
            const TVX_UINT32 len = read_be(buf, 2);
            // The length field counts its own two bytes, so a value below 2 cannot be a length.
            // One that reaches past the end of the stream cannot be one either, and the skip would
            // fail. In both cases the two bytes, already consumed, are passed on as the next word
            // of the scan.
            if (len >= 2 && static_cast<TVX_OFF_T>(len - 2) <= tvx_stream_get_number_byte_left(p_stream)) {
                const TVX_OFF_T skip = static_cast<TVX_OFF_T>(len - 2);
                TVX_FAIL_IF(tvx_stream_skip(p_stream, skip, p_manager) != skip, p_manager, TVX_MSG_ERROR,
                            "Stream too short\n");
                size_unk += len;
            } else {
                // Not a length after all: the word is scanned like any other.
                have_word = TVX_TRUE;
                word = len;
            }
        }
        unknown_marker = 0;
        if (!have_word) {
            TVX_FAIL_IF(!read_exact(p_stream, buf, 2, p_manager), p_manager, TVX_MSG_ERROR, "Stream too short\n");
            word = read_be(buf, 2);
        }
        // Nothing that looks like a marker: unknown_marker was cleared above, so the next round
        // reads two more bytes and does not try to interpret a length.
        if (word < 0xff00) continue;
        handler = tvx_j2k_get_marker_handler(word);
        // The lookup does not return null: an unlisted code gives the sentinel row, whose states
        // are the main header and tile-part headers. A listed marker that is not allowed in the
        // present state ends the search with an error.
        TVX_FAIL_IF(!(dec->m_state & handler->states), p_manager, TVX_MSG_ERROR,
                    "Marker is not compliant with its position\n");
        if (handler->id != J2K_MS_UNK) break;
        size_unk += 2;
        unknown_marker = word;
    }
    if (handler->id != J2K_MS_SOT) {
        TVX_OFF_T pos = tvx_stream_tell(p_stream) - static_cast<TVX_OFF_T>(size_unk);
        TVX_FAIL_IF(!tvx_j2k_add_mhmarker(p_j2k->cstr_index, J2K_MS_UNK, pos, size_unk), p_manager, TVX_MSG_ERROR,
                    "Not enough memory to add mh marker\n");
    }
    *p_output_marker = handler->id;
    return TVX_TRUE;
}

// Reads one marker segment whose code (p_code, of p_handler) has just been
// read, in the main header or, with p_tile_part, a tile-part header: its
// length, its body into the header buffer, which grows to the largest
// segment met; then the handler reads it and the index records it. The two
// headers check in their own order and with their own words. A tile-part
// header may end with the stream instead: true with *p_at_end set.
TVX_BOOL read_segment(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, TVX_UINT32 p_code,
                      const tvx_dec_memory_marker_handler_t *p_handler, TVX_BOOL p_tile_part, TVX_BOOL *p_at_end,
                      tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    *p_at_end = TVX_FALSE;
    // The main header refuses a misplaced marker before its length is read. Markers without a
    // handler are refused here as well, because the main header sends unknown ones through
    // read_unk first. A tile-part header makes its state check further down, after the length has
    // been charged to the tile-part.
    TVX_FAIL_IF(!p_tile_part && (!(dec->m_state & p_handler->states) || !p_handler->handler), p_manager, TVX_MSG_ERROR,
                "Marker is not compliant with its position\n");
    TVX_UINT32 marker_size;
    TVX_FAIL_IF(!read_marker_code(p_stream, &marker_size, p_manager), p_manager, TVX_MSG_ERROR, "Stream too short\n");
    TVX_FAIL_IF(marker_size < 2, p_manager, TVX_MSG_ERROR,
                p_tile_part ? "Inconsistent marker size\n" : "Invalid marker size\n");
    if (p_tile_part) {
        if (p_code == 0x8080 && bytes_left(p_stream) == 0) {
            *p_at_end = TVX_TRUE;
            return TVX_TRUE;
        }
        // A tile-part with Psot = 0 has no length to check against.
        if ((dec->m_state & J2K_STATE_TPH) && !dec->m_last_tile_part) {
            // m_sot_length is what the tile-part has left. Each segment takes its length field
            // plus the two bytes of its code, so that the rest is exactly the SOD marker and
            // packet data once the header ends. The SOT segment itself is not charged here: the
            // state is not J2K_STATE_TPH yet, and tvx_j2k_read_sot subtracts it.
            TVX_FAIL_IF(dec->m_sot_length < marker_size + 2, p_manager, TVX_MSG_ERROR,
                        "Sot length is less than marker size + marker ID\n");
            dec->m_sot_length -= marker_size + 2;
        }
    }
    marker_size -= 2;
    if (p_tile_part) {
        TVX_FAIL_IF(!(dec->m_state & p_handler->states), p_manager, TVX_MSG_ERROR,
                    "Marker is not compliant with its position\n");
        // Compared with the stream only when the buffer would have to grow, so a length the stream
        // cannot back does not cause an allocation. A segment that fits the present buffer is left
        // to the read below, which fails if the bytes are not there.
        TVX_FAIL_IF(marker_size > dec->m_header_data_size && static_cast<TVX_OFF_T>(marker_size) > bytes_left(p_stream),
                    p_manager, TVX_MSG_ERROR, "Marker size inconsistent with stream length\n");
    }
    // The buffer is shared by all segments and overwritten by the next one. A handler that needs
    // bytes later has to copy them, as the PPM, PPT and MCT readers do. When growing fails,
    // pointer and size are reset together so that they still agree.
    if (!tvx_grow_array(&dec->m_header_data, &dec->m_header_data_size, marker_size)) {
        tvx_free_clear(dec->m_header_data);
        dec->m_header_data_size = 0;
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to read header\n");
        return TVX_FALSE;
    }
    TVX_FAIL_IF(!read_exact(p_stream, dec->m_header_data, marker_size, p_manager), p_manager, TVX_MSG_ERROR,
                "Stream too short\n");
    // Reached in tile-part headers alone, since the main header turned such markers away above.
    // The decode ends in either case; an announced extension additionally gets the message that
    // names it.
    if (!p_handler->handler) {
        note_extension_marker(p_j2k, p_code);
        // The tools it announces are refused with their own message.
        TVX_FAIL_IF(refuse_unsupported_tools(dec, p_manager), p_manager, TVX_MSG_ERROR,
                    "Not sure how that happened.\n");
        return TVX_FALSE;
    }
    // Position of the marker code: the stream stands behind the body, so the body, two length
    // bytes and two code bytes are taken off. With the stream at 100 and a body of 8 bytes this
    // gives 88.
    const TVX_OFF_T pos = static_cast<TVX_OFF_T>(
        static_cast<TVX_UINT32>(static_cast<TVX_UINT32>(tvx_stream_tell(p_stream)) - marker_size - 4));
    if (!p_tile_part) {
        TVX_FAIL_IF(!p_handler->handler(p_j2k, dec->m_header_data, marker_size, p_manager), p_manager, TVX_MSG_ERROR,
                    "Marker handler function failed to read the marker segment\n");
        TVX_FAIL_IF(!tvx_j2k_add_mhmarker(p_j2k->cstr_index, p_handler->id, pos, marker_size + 4), p_manager,
                    TVX_MSG_ERROR, "Not enough memory to add mh marker\n");
        return TVX_TRUE;
    }
    // Has to be set before the handler runs: tvx_j2k_read_sot uses it to find which packed headers
    // of the main header belong to this tile-part.
    dec->m_marker_pos = pos;
    TVX_FAIL_IF(!p_handler->handler(p_j2k, dec->m_header_data, marker_size, p_manager), p_manager, TVX_MSG_ERROR,
                "Fail to read the current marker segment (%#x)\n", p_code);
    // m_current_tile_number is read after the handler on purpose. For a SOT segment the handler
    // has just changed it, so the SOT is listed under the tile it opens and not under the one
    // before.
    TVX_FAIL_IF(
        !tvx_j2k_add_tlmarker(p_j2k->m_current_tile_number, p_j2k->cstr_index, p_handler->id, pos, marker_size + 4),
        p_manager, TVX_MSG_ERROR, "Not enough memory to add tl marker\n");
    // Keeps the furthest SOT met, not the latest: tiles may be read out of order by seeking back.
    // decode_one_tile continues from here when it has no recorded position for the wanted tile.
    if (p_handler->id == J2K_MS_SOT && pos > dec->m_last_sot_read_pos) dec->m_last_sot_read_pos = pos;
    return TVX_TRUE;
}

// Expects the stream at SOC and leaves it just behind the code of the first SOT, the point from
// which tile reading goes on. The state moves from waiting for SOC, to waiting for SIZ, to main
// header, to waiting for a tile-part; the first steps happen in read_soc and in the SIZ handler.
TVX_BOOL tvx_j2k_read_header_procedure(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    TVX_BOOL has_siz = TVX_FALSE, has_cod = TVX_FALSE, has_qcd = TVX_FALSE;
    TVX_UINT32 current_marker;

    dec->m_state = J2K_STATE_MHSOC;
    TVX_FAIL_IF(!read_soc(p_j2k, p_stream, p_manager), p_manager, TVX_MSG_ERROR, "Expected a SOC marker \n");
    TVX_FAIL_IF(!read_marker_code(p_stream, &current_marker, p_manager), p_manager, TVX_MSG_ERROR,
                "Stream too short\n");

    while (current_marker != J2K_MS_SOT) {
        TVX_FAIL_IF(current_marker < 0xff00, p_manager, TVX_MSG_ERROR,
                    "A marker ID was expected (0xff--) instead of %.8x\n", current_marker);
        // An unknown marker is skipped first, and read_unk hands back the code of the next known
        // one. The handler has to be looked up again for that code; if the code is SOT, the header
        // is over and no segment may be read for it.
        const tvx_dec_memory_marker_handler_t *handler = tvx_j2k_get_marker_handler(current_marker);
        if (handler->id == J2K_MS_UNK) {
            TVX_FAIL_IF(!read_unk(p_j2k, p_stream, &current_marker, p_manager), p_manager, TVX_MSG_ERROR,
                        "Unknown marker has been detected and generated error.\n");
            if (current_marker == J2K_MS_SOT) break;
            handler = tvx_j2k_get_marker_handler(current_marker);
        }
        // The flags are set before the segment is read, which is harmless because a segment that
        // fails ends the whole header. SIZ, COD and QCD are the three without which no tile could
        // be set up.
        if (handler->id == J2K_MS_SIZ) has_siz = TVX_TRUE;
        if (handler->id == J2K_MS_COD) has_cod = TVX_TRUE;
        if (handler->id == J2K_MS_QCD) has_qcd = TVX_TRUE;

        TVX_BOOL at_end;
        if (!read_segment(p_j2k, p_stream, current_marker, handler, TVX_FALSE, &at_end, p_manager)) return TVX_FALSE;
        TVX_FAIL_IF(!read_marker_code(p_stream, &current_marker, p_manager), p_manager, TVX_MSG_ERROR,
                    "Stream too short\n");
    }

    TVX_FAIL_IF(!has_siz, p_manager, TVX_MSG_ERROR, "required SIZ marker not found in main header\n");
    TVX_FAIL_IF(!has_cod, p_manager, TVX_MSG_ERROR, "required COD marker not found in main header\n");
    TVX_FAIL_IF(!has_qcd, p_manager, TVX_MSG_ERROR, "required QCD marker not found in main header\n");
    // Packed headers can be joined only now, since their segments may arrive in any order and a
    // chunk may run over several of them.
    TVX_FAIL_IF(!tvx_j2k_merge_ppm(&p_j2k->m_cp, p_manager), p_manager, TVX_MSG_ERROR, "Failed to merge PPM data\n");

    tvx_event_msg(p_manager, TVX_MSG_INFO, "Main header has been correctly decoded.\n");
    // The code of the first SOT was already consumed, hence the 2. main_head_end is thus the
    // position of the first tile-part, and the TLM table built next adds tile-part lengths to it.
    // It must be set before that call.
    p_j2k->cstr_index->main_head_end = static_cast<TVX_OFF_T>(static_cast<TVX_UINT32>(tvx_stream_tell(p_stream))) - 2;
    tvx_j2k_build_tp_index_from_tlm(p_j2k, p_manager);
    dec->m_state = J2K_STATE_TPHSOT;
    return TVX_TRUE;
}

// Runs after the header has been read, because it needs the tile count and the tcps array made by
// the SIZ handler. A part number of -1 makes tile-part 0 the next one expected. The tile decoder
// is given pointers to the image, the coding parameters and the thread pool, which is why the pool
// cannot be replaced from here on.
TVX_BOOL tvx_j2k_copy_default_tcp_and_create_tcd(tvx_j2k_t *p_j2k, tvx_stream_private_t *, tvx_event_mgr_t *p_manager) {
    tvx_image_t *image = p_j2k->m_private_image;
    tvx_cp_t *cp = &p_j2k->m_cp;
    const TVX_UINT32 nb_tiles = cp->th * cp->tw;

    // A tile takes the defaults when its first tile-part is read: until
    // then its record holds only its tile-part counters.
    for (TVX_UINT32 i = 0; i < nb_tiles; ++i) cp->tcps[i].m_current_tile_part_number = -1;

    p_j2k->m_tcd = tvx_tcd_create(TVX_TRUE);
    if (!p_j2k->m_tcd) return TVX_FALSE;
    if (!tvx_tcd_init(p_j2k->m_tcd, image, cp, p_j2k->m_tp)) {
        tvx_tcd_destroy(p_j2k->m_tcd);
        p_j2k->m_tcd = nullptr;
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "Cannot decode tile, memory error\n");
        return TVX_FALSE;
    }
    return TVX_TRUE;
}

// ---------------------------------------------------------------- SPcod / SQcd

void copy_tile_component_parameters(tvx_j2k_t *p_j2k) {
    tvx_tcp_t *tcp = target_tcp(p_j2k);
    const tvx_tccp_t *ref = &tcp->tccps[0];
    // Copies the precinct sizes of the resolutions in use and no more. The entries beyond
    // numresolutions keep their old values and must not be read.
    const size_t prc_size = ref->numresolutions * sizeof(TVX_UINT32);
    for (TVX_UINT32 i = 1; i < p_j2k->m_private_image->numcomps; ++i) {
        tvx_tccp_t *copied = &tcp->tccps[i];
        copied->numresolutions = ref->numresolutions;
        copied->cblkw = ref->cblkw;
        copied->cblkh = ref->cblkh;
        copied->cblksty = ref->cblksty;
        copied->qmfbid = ref->qmfbid;
        memcpy(copied->prcw, ref->prcw, prc_size);
        memcpy(copied->prch, ref->prch, prc_size);
    }
}

// The same spreading for QCD: component 0 is the source, the rest are overwritten, and a QCC that
// follows sets its own component apart again. The whole step size table is copied, since
// read_SQcd_SQcc may have derived entries beyond those in the segment.
void copy_tile_quantization_parameters(tvx_j2k_t *p_j2k) {
    tvx_tcp_t *tcp = target_tcp(p_j2k);
    const tvx_tccp_t *ref = &tcp->tccps[0];
    for (TVX_UINT32 i = 1; i < p_j2k->m_private_image->numcomps; ++i) {
        tvx_tccp_t *copied = &tcp->tccps[i];
        copied->qntsty = ref->qntsty;
        copied->numgbits = ref->numgbits;
        memcpy(copied->stepsizes, ref->stepsizes, sizeof(ref->stepsizes));
    }
}

// Reads the part that COD and COC have in common into one component. The caller must have stored
// that component's csty first, because it decides whether precinct sizes follow. *p_header_size is
// lowered by what was used; the callers treat any remainder as an error, so trailing bytes are
// refused there.
TVX_BOOL read_SPCod_SPCoc(tvx_j2k_t *p_j2k, TVX_UINT32 compno, const TVX_BYTE *p_header_data, TVX_UINT32 *p_header_size,
                          tvx_event_mgr_t *p_manager) {
    tvx_tcp_t *tcp = writable_tcp(p_j2k, p_manager);
    if (!tcp) return TVX_FALSE;
    tvx_tccp_t *tccp = &tcp->tccps[compno];
    const TVX_UINT32 reduce = p_j2k->m_cp.m_specific_param.m_dec.m_reduce;

    TVX_FAIL_IF(*p_header_size < 5, p_manager, TVX_MSG_ERROR, "Error reading SPCod SPCoc element\n");
    const TVX_BOOL extended = (p_j2k->m_cp.rsiz & 0x8000) != 0;
    // Reporting zero bytes left makes the caller accept the segment although the rest was not
    // looked at. The component keeps whatever numresolutions it had, so its other values are not
    // meaningful; decoding is stopped by the flag.
    if (extended && (p_header_data[0] & 0x80)) {
        // The levels come from a DFS segment; the decode is refused later,
        // the header still reads.
        dec_of(p_j2k)->m_uses_dfs = 1;
        *p_header_size = 0;
        return TVX_TRUE;
    }
    // The byte holds the number of decomposition levels, and there is one resolution more than
    // levels: 5 levels give 6 resolutions.
    TVX_UINT32 numres = static_cast<TVX_UINT32>(p_header_data[0]) + 1;
    TVX_FAIL_IF(numres > TVX_J2K_MAXRLVLS, p_manager, TVX_MSG_ERROR,
                "Invalid value for numresolutions : %d, max value is set in torvix at %d\n", static_cast<int>(numres),
                TVX_J2K_MAXRLVLS);
    tccp->numresolutions = numres;
    // At least one resolution has to remain. With 6 resolutions a reduction of 5 leaves the
    // smallest one, and 6 is refused. The error bit in m_state makes the failure visible to
    // whoever tests the state.
    if (reduce >= numres) {
        tvx_event_msg(p_manager, TVX_MSG_ERROR,
                      "Error decoding component %d.\nThe number of resolutions to remove (%d) is greater or equal "
                      "than the number of resolutions of this component (%d)\nModify the cp_reduce parameter.\n\n",
                      static_cast<int>(compno), static_cast<int>(reduce), static_cast<int>(numres));
        dec_of(p_j2k)->m_state |= J2K_STATE_ERR;
        return TVX_FALSE;
    }
    // The bytes are exponents less 2: a stored 4 gives 6, a code-block 64 samples wide. Each
    // exponent may reach 10, or 1024 samples, and the two together 12, or 4096 samples per block.
    // So 64 x 64 passes and 128 x 64 does not.
    tccp->cblkw = static_cast<TVX_UINT32>(p_header_data[1]) + 2;
    tccp->cblkh = static_cast<TVX_UINT32>(p_header_data[2]) + 2;
    TVX_FAIL_IF(tccp->cblkw > 10 || tccp->cblkh > 10 || tccp->cblkw + tccp->cblkh > 12, p_manager, TVX_MSG_ERROR,
                "Error reading SPCod SPCoc element, Invalid cblkw/cblkh combination\n");
    tccp->cblksty = p_header_data[3];
    TVX_FAIL_IF(tccp->cblksty & J2K_CCP_CBLKSTY_HTMIXED, p_manager, TVX_MSG_ERROR,
                "Error reading SPCod SPCoc element. Unsupported Mixed HT code-block style found\n");
    tccp->qmfbid = p_header_data[4];
    if (tccp->qmfbid > 1 && extended) {
        // A kernel of an ATK segment: refused at decoding, read as 9/7 here.
        dec_of(p_j2k)->m_uses_atk = 1;
        tccp->qmfbid = 0;
    }
    TVX_FAIL_IF(tccp->qmfbid > 1, p_manager, TVX_MSG_ERROR,
                "Error reading SPCod SPCoc element, Invalid transformation found\n");
    p_header_data += 5;
    *p_header_size -= 5;

    if (tccp->csty & J2K_CCP_CSTY_PRT) {
        TVX_FAIL_IF(*p_header_size < numres, p_manager, TVX_MSG_ERROR, "Error reading SPCod SPCoc element\n");
        for (TVX_UINT32 r = 0; r < numres; ++r) {
            // One byte for each resolution holds both exponents, the width in the low four bits:
            // 0x78 gives width exponent 8 and height exponent 7. Exponent 0 is accepted for the
            // lowest resolution alone.
            TVX_UINT32 tmp = p_header_data[r];
            tccp->prcw[r] = tmp & 0xf;
            tccp->prch[r] = tmp >> 4;
            TVX_FAIL_IF(r > 0 && (tccp->prcw[r] == 0 || tccp->prch[r] == 0), p_manager, TVX_MSG_ERROR,
                        "Invalid precinct size\n");
        }
        *p_header_size -= numres;
    } else {
        // Without explicit sizes each resolution gets the exponent 15, the largest that four bits
        // can hold, so precincts of 32768 samples a side.
        for (TVX_UINT32 r = 0; r < numres; ++r) {
            tccp->prcw[r] = 15;
            tccp->prch[r] = 15;
        }
    }
    return TVX_TRUE;
}

// Reads the quantization of one component for QCD and QCC. As with read_SPCod_SPCoc, the bytes
// used are taken off *p_header_size and the callers refuse a remainder. An odd byte in the
// two-byte form is caught that way, because the division by 2 leaves it over.
TVX_BOOL read_SQcd_SQcc(tvx_j2k_t *p_j2k, TVX_UINT32 p_comp_no, const TVX_BYTE *p_header_data,
                        TVX_UINT32 *p_header_size, tvx_event_mgr_t *p_manager) {
    tvx_tcp_t *tcp = writable_tcp(p_j2k, p_manager);
    if (!tcp) return TVX_FALSE;
    tvx_tccp_t *tccp = &tcp->tccps[p_comp_no];

    TVX_FAIL_IF(*p_header_size < 1, p_manager, TVX_MSG_ERROR, "Error reading SQcd or SQcc element\n");
    TVX_UINT32 tmp = p_header_data[0];
    ++p_header_data;
    *p_header_size -= 1;
    // The style is in the low five bits and the number of guard bits in the top three: 0x42 gives
    // style 2 and 2 guard bits.
    tccp->qntsty = tmp & 0x1f;
    tccp->numgbits = tmp >> 5;

    TVX_UINT32 num_band;
    // The segment does not state its number of bands; it follows from the size left. The derived
    // style stores one value, the style without quantization one byte for each band, and the rest
    // two bytes for each band.
    if (tccp->qntsty == J2K_CCP_QNTSTY_SIQNT) {
        num_band = 1;
    } else {
        num_band = (tccp->qntsty == J2K_CCP_QNTSTY_NOQNT) ? *p_header_size : *p_header_size / 2;
        if (num_band > TVX_J2K_MAXBANDS)
            tvx_event_msg(p_manager, TVX_MSG_WARNING,
                          "While reading CCP_QNTSTY element inside QCD or QCC marker segment, number of subbands "
                          "(%d) is greater to TVX_J2K_MAXBANDS (%d). So we limit the number of elements stored to "
                          "TVX_J2K_MAXBANDS (%d) and skip the rest. \n",
                          static_cast<int>(num_band), TVX_J2K_MAXBANDS, TVX_J2K_MAXBANDS);
    }

    if (tccp->qntsty == J2K_CCP_QNTSTY_NOQNT) {
        if (*p_header_size < num_band) return TVX_FALSE;
        for (TVX_UINT32 b = 0; b < num_band; ++b) {
            // Bands beyond the table are passed over but still counted as read. The bytes are
            // consumed for the full num_band, so a long segment gives a warning instead of failing
            // the caller's test for leftover bytes.
            if (b < TVX_J2K_MAXBANDS) {
                tccp->stepsizes[b].expn = static_cast<TVX_INT32>(p_header_data[b] >> 3);
                tccp->stepsizes[b].mant = 0;
            }
        }
        *p_header_size -= num_band;
    } else {
        if (*p_header_size < 2 * num_band) return TVX_FALSE;
        for (TVX_UINT32 b = 0; b < num_band; ++b) {
            if (b < TVX_J2K_MAXBANDS) {
                // Exponent in the top five bits, mantissa in the lower eleven: 0x4812 gives
                // exponent 9 and mantissa 18.
                TVX_UINT32 v = read_be(p_header_data + 2 * b, 2);
                tccp->stepsizes[b].expn = static_cast<TVX_INT32>(v >> 11);
                tccp->stepsizes[b].mant = static_cast<TVX_INT32>(v & 0x7ff);
            }
        }
        *p_header_size -= 2 * num_band;
    }

    if (tccp->qntsty == J2K_CCP_QNTSTY_SIQNT) {
        // Derives the other bands from the single stored value. Band 0 is the lowest band and
        // three bands follow for each level, so the exponent falls by one every three bands: from
        // 10, bands 1 to 3 keep 10 and bands 4 to 6 get 9. It is held at 0 so that small start
        // values do not turn negative.
        for (TVX_INT32 b = 1; b < TVX_J2K_MAXBANDS; ++b) {
            tccp->stepsizes[b].expn = tvx_int_max(tccp->stepsizes[0].expn - (b - 1) / 3, 0);
            tccp->stepsizes[b].mant = tccp->stepsizes[0].mant;
        }
    }
    return TVX_TRUE;
}

// Images with at most 256 components code component numbers on one byte.
inline TVX_UINT32 read_compno(const TVX_BYTE *p, TVX_UINT32 p_room) { return read_be(p, p_room); }

// Any division result fits: a is below 2^31 and n is capped where the
// quotient is already 0 or 1.
inline TVX_INT32 ceildivpow2_any(TVX_INT64 a, TVX_UINT32 n) {
    return tvx_int64_ceildivpow2(a, static_cast<TVX_INT32>(tvx_uint_min(n, 40)));
}

}  // namespace

// ---------------------------------------------------------------- handler table

const tvx_dec_memory_marker_handler_t *tvx_j2k_get_marker_handler(TVX_UINT32 p_id) {
    // A linear search that stops at the sentinel row, so the result is never null and an unlisted
    // code gives the row with id J2K_MS_UNK. Callers test the id, not the pointer.
    const tvx_dec_memory_marker_handler_t *e = j2k_memory_marker_handler_tab;
    while (e->id != J2K_MS_UNK && e->id != p_id) ++e;
    return e;
}

// ---------------------------------------------------------------- threads

int tvx_j2k_thread_count_from_env(const char *value, int num_cpus) {
    // Turns the setting into a thread count, capped at twice the number of CPUs: 16 on a machine
    // with 4 gives 8. When the number of CPUs is not known, 32 stands in, so the cap is 64. Text
    // that strtol cannot read and negative numbers give 0, as does no value at all.
    if (!value) return 0;
    if (strcmp(value, "ALL_CPUS") == 0) return num_cpus > 0 ? num_cpus : 0;
    long number = strtol(value, nullptr, 10);
    if (number < 0) return 0;
    const long cap = 2L * (num_cpus > 0 ? num_cpus : 32);
    return static_cast<int>(number < cap ? number : cap);
}

// Stricter than the conversion above, which stops at the first character it cannot use. Text such
// as 4x converts to 4 but is reported as invalid here, and so is a minus sign. Blanks around the
// number and a leading plus are accepted. No value counts as valid, because leaving the variable
// unset is not a mistake.
TVX_BOOL tvx_j2k_thread_env_is_valid(const char *value) {
    if (!value || strcmp(value, "ALL_CPUS") == 0) return TVX_TRUE;
    const char *p = value;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') return TVX_FALSE;
    while (*p >= '0' && *p <= '9') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return *p == '\0';
}

// Support for threads is tested before the value is interpreted: without it the answer is 0
// whatever the variable says.
int tvx_j2k_get_default_thread_count(void) {
    const char *value = getenv("TVX_NUM_THREADS");
    if (!value || !tvx_has_thread_support()) return 0;
    return tvx_j2k_thread_count_from_env(value, tvx_get_num_cpus());
}

TVX_BOOL tvx_j2k_set_threads(tvx_j2k_t *j2k, TVX_UINT32 num_threads) {
    // Once the header has been read the tile decoder holds the pool it was given, and replacing
    // the pool would leave it with a freed one. The call therefore belongs between creation and
    // tvx_j2k_read_header.
    if (j2k->m_tcd || !tvx_has_thread_support()) return TVX_FALSE;
    tvx_thread_pool_destroy(j2k->m_tp);
    j2k->m_tp = nullptr;
    if (num_threads <= static_cast<TVX_UINT32>(INT_MAX)) {
        j2k->m_tp = tvx_thread_pool_create(static_cast<int>(num_threads));
        if (j2k->m_tp) return TVX_TRUE;
    }
    // The old pool is gone by now, so a pool without worker threads takes its place. The call
    // still returns false, to tell the caller that the number asked for is not in force.
    j2k->m_tp = tvx_thread_pool_create(0);
    return TVX_FALSE;
}

// ---------------------------------------------------------------- construction

tvx_j2k_t *tvx_j2k_create_decompress(void) {
    // The zeroed structure is what makes the shared failure exit work: tvx_j2k_destroy frees what
    // was made and finds null for the rest. Zero is also the value of the initial state, of a
    // reduction of 0 and of no layer limit. The fields set below are those whose starting value is
    // something else or that should be plain to see.
    tvx_j2k_t *j2k = static_cast<tvx_j2k_t *>(tvx_calloc(1, sizeof(tvx_j2k_t)));
    if (!j2k) return nullptr;
    tvx_j2k_dec_t *dec = dec_of(j2k);

    j2k->m_is_decoder = 1;
    j2k->m_cp.m_is_decoder = 1;
    j2k->m_cp.allow_different_bit_depth_sign = 1;
    j2k->m_cp.strict = TVX_TRUE;

    dec->m_default_tcp = static_cast<tvx_tcp_t *>(tvx_calloc(1, sizeof(tvx_tcp_t)));
    if (!dec->m_default_tcp) goto fail;
    dec->m_header_data = static_cast<TVX_BYTE *>(tvx_calloc(1, TVX_J2K_DEFAULT_HEADER_SIZE));
    if (!dec->m_header_data) goto fail;
    dec->m_header_data_size = TVX_J2K_DEFAULT_HEADER_SIZE;
    // -1 stands for decoding without a particular tile. tvx_j2k_get_tile sets a tile number for
    // the length of its call and puts -1 back afterwards.
    dec->m_tile_ind_to_dec = -1;
    dec->m_last_sot_read_pos = 0;

    j2k->cstr_index = create_cstr_index();
    if (!j2k->cstr_index) goto fail;
    j2k->m_validation_list = tvx_procedure_list_create();
    if (!j2k->m_validation_list) goto fail;
    j2k->m_procedure_list = tvx_procedure_list_create();
    if (!j2k->m_procedure_list) goto fail;

    j2k->m_tp = tvx_thread_pool_create(tvx_j2k_get_default_thread_count());
    // If the wanted number of threads cannot be had, decoding still works with a pool of none.
    // Creation fails only when not even that can be made.
    if (!j2k->m_tp) j2k->m_tp = tvx_thread_pool_create(0);
    if (!j2k->m_tp) goto fail;
    return j2k;

fail:
    tvx_j2k_destroy(j2k);
    return nullptr;
}

// Frees a tile's compressed bytes and gathered packed headers, and resets sizes and capacities
// with them, so it can be called again without harm. The memory budget is not told; a caller that
// holds budget for the data has to give it back first, as tvx_j2k_tcp_data_release does.
void tvx_j2k_tcp_data_destroy(tvx_tcp_t *p_tcp) {
    if (!p_tcp) return;
    tvx_free_clear(p_tcp->m_data);
    p_tcp->m_data_size = 0;
    p_tcp->m_data_capacity = 0;
    // The tile's PPM chunks go with its data.
    tvx_free_clear(p_tcp->m_packed_headers);
    p_tcp->m_packed_headers_size = 0;
    p_tcp->m_packed_headers_capacity = 0;
}

// Ends a tile's use: its parameters go first, then its data buffer either becomes the decoder's
// spare or is freed. The spare lets the next tile start without an allocation. With a spare of 100
// bytes, a tile buffer of 300 replaces it and the budget falls by 100; a tile buffer of 80 is
// freed and the budget falls by 80.
void tvx_j2k_tcp_data_release(tvx_j2k_t *p_j2k, tvx_tcp_t *p_tcp) {
    if (!p_tcp) return;
    // A decoded tile needs its parameters again only if it is read again,
    // which starts from the defaults.
    tvx_j2k_tile_release_params(p_j2k, p_tcp);
    tvx_j2k_dec_t *dec = &p_j2k->m_specific_param.m_decoder;
    tvx_mem_budget_t *budget = &p_j2k->m_cp.m_budget;
    // Keep the larger of the two buffers.
    if (p_tcp->m_data && p_tcp->m_data_capacity > dec->m_spare_tile_data_capacity) {
        tvx_budget_drop(budget, &dec->m_data_held, dec->m_spare_tile_data_capacity);
        tvx_free(dec->m_spare_tile_data);
        dec->m_spare_tile_data = p_tcp->m_data;
        dec->m_spare_tile_data_capacity = p_tcp->m_data_capacity;
        // The buffer now belongs to the decoder. Without this the call at the end would free it
        // while it is in use as the spare.
        p_tcp->m_data = nullptr;
    }
    if (p_tcp->m_data) tvx_budget_drop(budget, &dec->m_data_held, p_tcp->m_data_capacity);
    tvx_j2k_tcp_data_destroy(p_tcp);
}

namespace {

// Drops a record's parameter arrays: its own are freed, the defaults' only
// forgotten. The record then holds no parameters. With p_j2k, the budget
// learns of it.
void release_params(tvx_tcp_t *p_tcp, tvx_j2k_t *p_j2k) {
    // The bytes to give back are those noted when the tile made its copies. A null p_j2k is for
    // records that are not counted or whose bytes the caller gives back itself, such as the
    // half-built copy in tvx_j2k_tile_own_params.
    if (p_j2k && p_tcp->m_own_params_bytes) {
        tvx_j2k_dec_t *dec = dec_of(p_j2k);
        tvx_budget_drop(&p_j2k->m_cp.m_budget, &dec->m_params_held, p_tcp->m_own_params_bytes);
    }
    p_tcp->m_own_params_bytes = 0;
    if (!p_tcp->m_shares_defaults) {
        tvx_free(p_tcp->tccps);
        tvx_free(p_tcp->pocs);
        tvx_free(p_tcp->m_mct_decoding_matrix);
        tvx_free(p_tcp->m_mcc_records);
        // Each MCT record owns a data block, so the blocks go before the array. Only
        // m_nb_mct_records entries are looked at, which means a record must be counted before its
        // block is attached, or the block would be lost.
        if (p_tcp->m_mct_records) {
            for (TVX_UINT32 i = 0; i < p_tcp->m_nb_mct_records; ++i) tvx_free(p_tcp->m_mct_records[i].m_data);
            tvx_free(p_tcp->m_mct_records);
        }
    }
    // Cleared for borrowed arrays too, since the pointers would otherwise outlive the defaults.
    // m_params_set at 0 tells the next SOT of this tile to borrow the defaults again.
    p_tcp->tccps = nullptr;
    p_tcp->pocs = nullptr;
    p_tcp->m_mct_decoding_matrix = nullptr;
    p_tcp->m_mcc_records = nullptr;
    p_tcp->m_nb_max_mcc_records = 0;
    p_tcp->m_nb_mcc_records = 0;
    p_tcp->m_mct_records = nullptr;
    p_tcp->m_nb_max_mct_records = 0;
    p_tcp->m_nb_mct_records = 0;
    p_tcp->m_shares_defaults = 0;
    p_tcp->m_params_set = 0;
}

// Releases the PPM or PPT segments kept by Z index.
void release_ppx(tvx_ppx **p_markers, TVX_UINT32 *p_count) {
    if (*p_markers) {
        for (TVX_UINT32 i = 0; i < *p_count; ++i) tvx_free((*p_markers)[i].m_data);
        tvx_free_clear(*p_markers);
    }
    *p_count = 0;
}

// ppt_data points into ppt_buffer and is therefore cleared with it. Headers that have been
// gathered but not merged yet live in m_packed_headers and are not touched here.
void release_ppt(tvx_tcp_t *p_tcp) {
    release_ppx(&p_tcp->ppt_markers, &p_tcp->ppt_markers_count);
    tvx_free_clear(p_tcp->ppt_buffer);
    p_tcp->ppt_data = nullptr;
}

}  // namespace

// Empties a record without freeing the record itself: a tile's record sits in the tcps array and
// the default one is freed by its owner. It may be called on a record that has been emptied
// before, since the pointers are cleared on the way. The parameter budget is not adjusted here.
void tvx_j2k_tcp_destroy(tvx_tcp_t *p_tcp) {
    if (!p_tcp) return;
    release_ppt(p_tcp);
    release_params(p_tcp, nullptr);
    tvx_free_clear(p_tcp->m_mct_coding_matrix);
    tvx_free_clear(p_tcp->mct_norms);
    tvx_j2k_tcp_data_destroy(p_tcp);
}

// Gives a tile the main header's parameters without copying the arrays: plain values are copied,
// pointers are borrowed. While m_shares_defaults is set nothing may be written through them, as
// the write would reach the other tiles; handlers go through writable_tcp for that reason. What
// the tile has already gathered, such as data and tile-part counters, stays as it is.
void tvx_j2k_tile_share_defaults(tvx_j2k_t *p_j2k, tvx_tcp_t *p_tcp) {
    const tvx_tcp_t *defaults = dec_of(p_j2k)->m_default_tcp;
    release_params(p_tcp, p_j2k);
    p_tcp->csty = defaults->csty;
    p_tcp->prg = defaults->prg;
    p_tcp->numlayers = defaults->numlayers;
    p_tcp->num_layers_to_decode = defaults->num_layers_to_decode;
    p_tcp->mct = defaults->mct;
    p_tcp->numpocs = defaults->numpocs;
    p_tcp->POC = defaults->POC;
    p_tcp->pocs = defaults->pocs;
    p_tcp->tccps = defaults->tccps;
    p_tcp->m_mct_decoding_matrix = defaults->m_mct_decoding_matrix;
    p_tcp->m_mct_records = defaults->m_mct_records;
    p_tcp->m_nb_mct_records = defaults->m_nb_mct_records;
    p_tcp->m_nb_max_mct_records = defaults->m_nb_max_mct_records;
    p_tcp->m_mcc_records = defaults->m_mcc_records;
    p_tcp->m_nb_mcc_records = defaults->m_nb_mcc_records;
    p_tcp->m_nb_max_mcc_records = defaults->m_nb_max_mcc_records;
    p_tcp->cod = 0;
    p_tcp->m_poc_from_tph = 0;
    p_tcp->m_params_set = 1;
    p_tcp->m_shares_defaults = 1;
}

TVX_BOOL tvx_j2k_tile_own_params(tvx_j2k_t *p_j2k, tvx_tcp_t *p_tcp, tvx_event_mgr_t *p_manager) {
    // Covers both the default record and a tile that already has its copies, so handlers can call
    // this for each marker they read.
    if (!p_tcp->m_shares_defaults) return TVX_TRUE;
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    const tvx_tcp_t *defaults = dec->m_default_tcp;
    const TVX_UINT32 numcomps = p_j2k->m_private_image->numcomps;
    const size_t tccp_size = static_cast<size_t>(numcomps) * sizeof(tvx_tccp_t);
    const size_t mct_size = static_cast<size_t>(numcomps) * numcomps * sizeof(TVX_FLOAT32);
    const size_t mct_records_size = static_cast<size_t>(defaults->m_nb_max_mct_records) * sizeof(tvx_mct_data_t);
    const size_t mcc_records_size =
        static_cast<size_t>(defaults->m_nb_max_mcc_records) * sizeof(tvx_simple_mcc_decorrelation_data_t);
    // The full cost is reserved before anything is allocated, so the budget refuses a tile without
    // memory having been taken. The same figure is stored with the tile and given back later,
    // hence it must include each block copied below. Counts are widened before they are
    // multiplied.
    TVX_UINT64 bytes = tccp_size + mct_records_size + mcc_records_size;
    if (defaults->pocs) bytes += TVX_J2K_MAX_POCS * sizeof(tvx_poc_t);
    if (defaults->m_mct_decoding_matrix) bytes += mct_size;
    for (TVX_UINT32 j = 0; j < defaults->m_nb_mct_records; ++j) bytes += defaults->m_mct_records[j].m_data_size;
    if (!tvx_budget_hold(&p_j2k->m_cp.m_budget, &dec->m_params_held, dec->m_params_held + bytes,
                         "a tile's own coding parameters", p_manager))
        return TVX_FALSE;

    // Everything is copied into a record of its own first, so that a
    // failure leaves the tile sharing the defaults.
    tvx_tcp_t own;
    memset(&own, 0, sizeof(own));
    TVX_BOOL ok = TVX_TRUE;
    // From here on ok carries the result: once one allocation fails the later steps are skipped
    // and the single exit below frees what own holds.
    own.tccps = static_cast<tvx_tccp_t *>(tvx_malloc(tccp_size));
    ok = own.tccps != nullptr;
    if (ok) memcpy(own.tccps, defaults->tccps, tccp_size);
    if (ok && defaults->pocs) {
        own.pocs = static_cast<tvx_poc_t *>(tvx_malloc(TVX_J2K_MAX_POCS * sizeof(tvx_poc_t)));
        ok = own.pocs != nullptr;
        if (ok) memcpy(own.pocs, defaults->pocs, TVX_J2K_MAX_POCS * sizeof(tvx_poc_t));
    }
    if (ok && defaults->m_mct_decoding_matrix) {
        own.m_mct_decoding_matrix = static_cast<TVX_FLOAT32 *>(tvx_malloc(mct_size));
        ok = own.m_mct_decoding_matrix != nullptr;
        if (ok) memcpy(own.m_mct_decoding_matrix, defaults->m_mct_decoding_matrix, mct_size);
    }
    if (ok && mct_records_size) {
        own.m_mct_records = static_cast<tvx_mct_data_t *>(tvx_calloc(1, mct_records_size));
        ok = own.m_mct_records != nullptr;
        for (TVX_UINT32 j = 0; ok && j < defaults->m_nb_mct_records; ++j) {
            const tvx_mct_data_t *src = &defaults->m_mct_records[j];
            tvx_mct_data_t *dst = &own.m_mct_records[j];
            *dst = *src;
            // The struct copy brought along the pointer to the defaults' block. It is cleared
            // before the record is counted, so that a failure in the next allocation does not make
            // release_params free a block that belongs to the defaults.
            dst->m_data = nullptr;
            dst->m_data_size = 0;
            ++own.m_nb_mct_records;
            if (src->m_data) {
                dst->m_data = static_cast<TVX_BYTE *>(tvx_malloc(src->m_data_size));
                ok = dst->m_data != nullptr;
                if (ok) memcpy(dst->m_data, src->m_data, src->m_data_size);
                dst->m_data_size = ok ? src->m_data_size : 0;
            }
        }
        own.m_nb_max_mct_records = defaults->m_nb_mct_records;
    }
    if (ok && mcc_records_size) {
        own.m_mcc_records = static_cast<tvx_simple_mcc_decorrelation_data_t *>(tvx_malloc(mcc_records_size));
        ok = own.m_mcc_records != nullptr;
        if (ok) {
            memcpy(own.m_mcc_records, defaults->m_mcc_records, mcc_records_size);
            own.m_nb_mcc_records = defaults->m_nb_mcc_records;
            own.m_nb_max_mcc_records = defaults->m_nb_max_mcc_records;
            // References into the defaults' MCT records become references
            // into the tile's own.
            for (TVX_UINT32 j = 0; j < defaults->m_nb_max_mcc_records; ++j) {
                const tvx_simple_mcc_decorrelation_data_t *src = &defaults->m_mcc_records[j];
                tvx_simple_mcc_decorrelation_data_t *dst = &own.m_mcc_records[j];
                // The position within the array is kept: a reference to the defaults' third record
                // becomes one to the tile's third record. The subtraction is valid because both
                // pointers lie in the same array. A reference that stayed on the defaults would
                // miss an MCT segment from the tile's own header.
                dst->m_decorrelation_array =
                    (src->m_decorrelation_array && own.m_mct_records)
                        ? own.m_mct_records + (src->m_decorrelation_array - defaults->m_mct_records)
                        : nullptr;
                dst->m_offset_array = (src->m_offset_array && own.m_mct_records)
                                          ? own.m_mct_records + (src->m_offset_array - defaults->m_mct_records)
                                          : nullptr;
            }
        }
    }
    if (!ok) {
        // own is a record without the sharing mark, so its arrays are really freed. p_tcp has not
        // been changed up to this point and goes on borrowing.
        release_params(&own, nullptr);
        tvx_budget_drop(&p_j2k->m_cp.m_budget, &dec->m_params_held, bytes);
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to read the tile-part header\n");
        return TVX_FALSE;
    }
    // From here nothing can fail. Replacing the borrowed pointers needs no release, since the tile
    // did not own them, and clearing the sharing mark last hands the new arrays over to the tile.
    p_tcp->m_own_params_bytes = bytes;
    p_tcp->tccps = own.tccps;
    p_tcp->pocs = own.pocs;
    p_tcp->m_mct_decoding_matrix = own.m_mct_decoding_matrix;
    p_tcp->m_mct_records = own.m_mct_records;
    p_tcp->m_nb_mct_records = own.m_nb_mct_records;
    p_tcp->m_nb_max_mct_records = own.m_nb_max_mct_records;
    p_tcp->m_mcc_records = own.m_mcc_records;
    p_tcp->m_nb_mcc_records = own.m_nb_mcc_records;
    p_tcp->m_nb_max_mcc_records = own.m_nb_max_mcc_records;
    p_tcp->m_shares_defaults = 0;
    return TVX_TRUE;
}

// Releases parameters and PPT segments but keeps the compressed data, so it suits a tile whose
// buffer is still to be reused.
void tvx_j2k_tile_release_params(tvx_j2k_t *p_j2k, tvx_tcp_t *p_tcp) {
    release_ppt(p_tcp);
    release_params(p_tcp, p_j2k);
}

namespace {

// Releases a tile's tile-part table, unless it is the tile's pool entry.
void tp_index_release(tvx_codestream_index_t *p_idx, TVX_UINT32 p_tileno) {
    tvx_tile_index_t *tile = &p_idx->tile_index[p_tileno];
    // One-entry tables may lie inside the pool, which is a single allocation for all tiles;
    // freeing such an entry by itself would be wrong. The address tells the two cases apart, so
    // tile and pool entry must have the same number.
    if (!p_idx->tp_index_pool || tile->tp_index != p_idx->tp_index_pool + p_tileno) tvx_free(tile->tp_index);
    tile->tp_index = nullptr;
}

// Releases a tile's marker list, unless it is the tile's pool entries.
void tile_markers_release(tvx_codestream_index_t *p_idx, TVX_UINT32 p_tileno) {
    tvx_tile_index_t *tile = &p_idx->tile_index[p_tileno];
    if (!p_idx->marker_pool ||
        tile->marker != p_idx->marker_pool + static_cast<size_t>(p_tileno) * TVX_J2K_TILE_INDEX_POOL_MARKERS)
        tvx_free(tile->marker);
    tile->marker = nullptr;
    tile->maxmarknum = 0;
    tile->marknum = 0;
}

// Makes a tile's tile-part table hold at least p_count entries: the
// current_nb_tps entries it has are kept, new ones are zero. A table of one
// entry takes the tile's pool entry. On failure the table is released.
TVX_BOOL tp_index_reserve(tvx_codestream_index_t *p_idx, TVX_UINT32 p_tileno, TVX_UINT32 p_count) {
    tvx_tile_index_t *tile = &p_idx->tile_index[p_tileno];
    // current_nb_tps serves as the size of the table here. The function does not update it: the
    // caller has to set the new count after success, or clear it after failure, since the table is
    // gone then.
    const TVX_UINT32 have = tile->tp_index ? tile->current_nb_tps : 0;
    if (tile->tp_index && have >= p_count) return TVX_TRUE;
    // Covers the common case of a tile with a single tile-part without an allocation. The entry is
    // cleared because the tile may have used it before.
    if (!tile->tp_index && p_count <= 1 && p_idx->tp_index_pool) {
        tile->tp_index = p_idx->tp_index_pool + p_tileno;
        memset(tile->tp_index, 0, sizeof(tvx_tp_index_t));
        return TVX_TRUE;
    }
    tvx_tp_index_t *fresh = static_cast<tvx_tp_index_t *>(tvx_calloc(p_count, sizeof(tvx_tp_index_t)));
    if (fresh && have) memcpy(fresh, tile->tp_index, have * sizeof(tvx_tp_index_t));
    tp_index_release(p_idx, p_tileno);
    tile->tp_index = fresh;
    return fresh != nullptr;
}

}  // namespace

void j2k_destroy_cstr_index(tvx_codestream_index_t *p_cstr_ind) {
    if (!p_cstr_ind) return;
    tvx_free(p_cstr_ind->marker);
    if (p_cstr_ind->tile_index) {
        // The tables of the tiles are released before the pools, because telling a pool entry from
        // an allocation of its own needs the pool's address.
        for (TVX_UINT32 i = 0; i < p_cstr_ind->nb_of_tiles; ++i) {
            tvx_free(p_cstr_ind->tile_index[i].packet_index);
            tp_index_release(p_cstr_ind, i);
            tile_markers_release(p_cstr_ind, i);
        }
        tvx_free(p_cstr_ind->tile_index);
    }
    tvx_free(p_cstr_ind->tp_index_pool);
    tvx_free(p_cstr_ind->marker_pool);
    tvx_free(p_cstr_ind);
}

// Frees the codec in any state, including one half built by tvx_j2k_create_decompress. The
// defaults may go before the tiles that borrow from them, as those forget the borrowed pointers
// without looking behind them. The tile decoder goes before the tile records, the image and the
// thread pool, all of which it was given when it was set up.
void tvx_j2k_destroy(tvx_j2k_t *p_j2k) {
    if (!p_j2k) return;
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_cp_t *cp = &p_j2k->m_cp;

    if (dec->m_default_tcp) {
        tvx_j2k_tcp_destroy(dec->m_default_tcp);
        tvx_free_clear(dec->m_default_tcp);
    }
    tvx_free_clear(dec->m_header_data);
    dec->m_header_data_size = 0;
    tvx_free_clear(dec->m_comps_indices_to_decode);
    dec->m_numcomps_to_decode = 0;
    tvx_free_clear(dec->m_tlm.m_tile_part_infos);
    tvx_free(dec->m_intersecting_tile_parts_offset);
    tvx_free_clear(dec->m_spare_tile_data);
    dec->m_intersecting_tile_parts_offset = nullptr;
    tvx_free_clear(dec->m_sot_positions);
    tvx_free_clear(dec->m_tlm_sot_positions);

    tvx_tcd_destroy(p_j2k->m_tcd);
    p_j2k->m_tcd = nullptr;

    if (cp->tcps) {
        // The tile count is computed anew from tw and th, so these must not change once tcps has
        // been allocated.
        const TVX_UINT32 nb_tiles = cp->th * cp->tw;
        for (TVX_UINT32 i = 0; i < nb_tiles; ++i) tvx_j2k_tcp_destroy(&cp->tcps[i]);
        tvx_free_clear(cp->tcps);
    }
    release_ppx(&cp->ppm_markers, &cp->ppm_markers_count);
    tvx_free_clear(cp->ppm_buffer);
    cp->ppm_data = nullptr;
    tvx_free_clear(cp->ppm_chunk_starts);
    tvx_free_clear(cp->comment);

    tvx_procedure_list_destroy(p_j2k->m_procedure_list);
    p_j2k->m_procedure_list = nullptr;
    tvx_procedure_list_destroy(p_j2k->m_validation_list);
    p_j2k->m_validation_list = nullptr;
    j2k_destroy_cstr_index(p_j2k->cstr_index);
    p_j2k->cstr_index = nullptr;
    tvx_image_destroy(p_j2k->m_private_image);
    p_j2k->m_private_image = nullptr;
    tvx_image_destroy(p_j2k->m_output_image);
    p_j2k->m_output_image = nullptr;
    tvx_thread_pool_destroy(p_j2k->m_tp);
    p_j2k->m_tp = nullptr;
    tvx_free(p_j2k);
}

// ---------------------------------------------------------------- codestream index

TVX_BOOL tvx_j2k_allocate_tile_element_cstr_index(tvx_j2k_t *p_j2k) {
    // Called from the SIZ handler as soon as the tile count is known. The pools give each tile one
    // tile-part entry and a few marker entries in two allocations instead of two for each tile.
    // After a failure, what was made stays in the index and is freed together with it.
    tvx_codestream_index_t *idx = p_j2k->cstr_index;
    const TVX_UINT32 nb_tiles = p_j2k->m_cp.tw * p_j2k->m_cp.th;
    idx->tile_index = static_cast<tvx_tile_index_t *>(tvx_calloc(nb_tiles, sizeof(tvx_tile_index_t)));
    if (!idx->tile_index) return TVX_FALSE;
    idx->nb_of_tiles = nb_tiles;
    idx->tp_index_pool = static_cast<tvx_tp_index_t *>(tvx_calloc(nb_tiles, sizeof(tvx_tp_index_t)));
    if (!idx->tp_index_pool) return TVX_FALSE;
    idx->marker_pool = static_cast<tvx_marker_info_t *>(
        tvx_malloc(static_cast<size_t>(nb_tiles) * TVX_J2K_TILE_INDEX_POOL_MARKERS * sizeof(tvx_marker_info_t)));
    if (!idx->marker_pool) return TVX_FALSE;
    // A tile's marker list is made with its first marker.
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_add_mhmarker(tvx_codestream_index_t *cstr_index, TVX_UINT32 type, TVX_OFF_T pos, TVX_UINT32 len) {
    // The list grows by a fixed number of entries when the next one would not fit. If that fails
    // it is dropped and its counts are cleared, so the index does not claim entries it has lost;
    // the caller then fails the header.
    if (static_cast<TVX_UINT64>(cstr_index->marknum) + 1 > cstr_index->maxmarknum &&
        !tvx_grow_array(&cstr_index->marker, &cstr_index->maxmarknum,
                        static_cast<TVX_UINT64>(cstr_index->maxmarknum) + TVX_J2K_DEFAULT_CSTR_INDEX_MARKERS)) {
        tvx_free_clear(cstr_index->marker);
        cstr_index->maxmarknum = 0;
        cstr_index->marknum = 0;
        return TVX_FALSE;
    }
    tvx_marker_info_t *m = &cstr_index->marker[cstr_index->marknum];
    m->type = static_cast<TVX_UINT16>(type);
    m->pos = static_cast<TVX_INT32>(pos);
    m->len = static_cast<TVX_INT32>(len);
    ++cstr_index->marknum;
    return TVX_TRUE;
}

void tvx_j2k_build_tp_index_from_tlm(tvx_j2k_t *p_j2k, tvx_event_mgr_t *p_manager) {
    tvx_j2k_tlm_info_t *tlm = &dec_of(p_j2k)->m_tlm;
    tvx_codestream_index_t *idx = p_j2k->cstr_index;

    if (tlm->m_entries_count == 0) {
        // Without TLM entries the table is marked unusable, which makes tvx_j2k_read_sot build the
        // tile-part tables from the SOT segments it meets.
        tlm->m_is_invalid = TVX_TRUE;
        return;
    }
    if (tlm->m_is_invalid) return;

    // First pass: count the tile-parts of each tile in current_nb_tps, which then gives the size
    // of its table. The second pass counts up nb_tps while it fills the tables, so both agree at
    // the end. Tile numbers were checked when the TLM segment was read.
    for (TVX_UINT32 i = 0; i < tlm->m_entries_count; ++i) {
        TVX_UINT32 tileno = tlm->m_tile_part_infos[i].m_tile_index;
        idx->tile_index[tileno].tileno = tileno;
        ++idx->tile_index[tileno].current_nb_tps;
    }
    for (TVX_UINT32 i = 0; i < idx->nb_of_tiles; ++i) {
        // A tile without a tile-part means the table is incomplete, and seeking by it could miss
        // data. The table is then given up, but the header is still good.
        if (idx->tile_index[i].current_nb_tps == 0) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR,
                          "tvx_j2k_build_tp_index_from_tlm(): tile %d has no registered tile-part in TLM marker "
                          "segments.\n",
                          static_cast<int>(i));
            goto cleanup;
        }
    }
    {
        // Tile-parts lie one behind the other, so their positions are running sums of the lengths.
        // With the main header ending at 200 and lengths of 1000 and 500, the first runs from 200
        // to 1200 and the second from 1200 to 1700.
        TVX_OFF_T offset = idx->main_head_end;
        for (TVX_UINT32 i = 0; i < tlm->m_entries_count; ++i) {
            const tvx_j2k_tlm_tile_part_info_t *info = &tlm->m_tile_part_infos[i];
            tvx_tile_index_t *tile = &idx->tile_index[info->m_tile_index];
            if (!tile->tp_index) {
                if (!tp_index_reserve(idx, info->m_tile_index, tile->current_nb_tps)) {
                    tvx_event_msg(p_manager, TVX_MSG_ERROR,
                                  "tvx_j2k_build_tp_index_from_tlm(): tile index allocation failed\n");
                    goto cleanup;
                }
            }
            tile->tp_index[tile->nb_tps].start_pos = offset;
            tile->tp_index[tile->nb_tps].end_pos = offset + info->m_length;
            ++tile->nb_tps;
            offset += info->m_length;
        }
    }
    return;

cleanup:
    // Takes back what both passes did. A tile may appear several times in the list; clearing it
    // again has no effect, as its table pointer is null after the first time.
    tlm->m_is_invalid = TVX_TRUE;
    for (TVX_UINT32 i = 0; i < tlm->m_entries_count; ++i) {
        tvx_tile_index_t *tile = &idx->tile_index[tlm->m_tile_part_infos[i].m_tile_index];
        tile->current_nb_tps = 0;
        // No tile-part count may outlive the table it counts.
        tile->nb_tps = 0;
        tp_index_release(idx, tlm->m_tile_part_infos[i].m_tile_index);
    }
}

// ---------------------------------------------------------------- header reading

TVX_BOOL tvx_j2k_read_header(tvx_stream_private_t *p_stream, tvx_j2k_t *p_j2k, tvx_image_t **p_image,
                             tvx_event_mgr_t *p_manager) {
    // A header already read stays; replacing it would lose the first one.
    if (p_j2k->m_private_image) return TVX_FALSE;
    p_j2k->m_private_image = tvx_image_create0();
    if (!p_j2k->m_private_image) return TVX_FALSE;

    // Each stage queues its steps and runs them at once; && keeps a later stage from starting
    // after a failure. The lists are cleared on the failure path because a step may have been
    // queued without being run.
    TVX_BOOL ok = add_procedure(p_j2k->m_validation_list, tvx_j2k_build_decoder, p_manager) &&
                  add_procedure(p_j2k->m_validation_list, tvx_j2k_decoding_validation, p_manager);
    ok = ok && exec_list(p_j2k, p_j2k->m_validation_list, p_stream, p_manager);
    if (!ok) tvx_procedure_list_clear(p_j2k->m_validation_list);
    ok = ok && add_procedure(p_j2k->m_procedure_list, tvx_j2k_read_header_procedure, p_manager) &&
         add_procedure(p_j2k->m_procedure_list, tvx_j2k_copy_default_tcp_and_create_tcd, p_manager);
    ok = ok && exec_list(p_j2k, p_j2k->m_procedure_list, p_stream, p_manager);
    if (!ok) {
        tvx_procedure_list_clear(p_j2k->m_procedure_list);
        // Dropping the image makes the codec report that it has no header. Decode calls test for
        // this image before they touch the tiles.
        tvx_image_destroy(p_j2k->m_private_image);
        p_j2k->m_private_image = nullptr;
        return TVX_FALSE;
    }

    *p_image = tvx_image_create0();
    if (!*p_image) return TVX_FALSE;
    // The caller gets a header of its own without samples. The codec's copy remains the reference
    // for later window checks, and the caller may change or free the other one.
    tvx_copy_image_header(p_j2k->m_private_image, *p_image);
    if (!(*p_image)->comps) {
        tvx_image_destroy(*p_image);
        *p_image = nullptr;
        return TVX_FALSE;
    }
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_end_decompress(tvx_j2k_t *, tvx_stream_private_t *, tvx_event_mgr_t *) { return TVX_TRUE; }

void tvx_j2k_setup_decoder(tvx_j2k_t *j2k, tvx_dparameters_t *parameters) {
    // Has to run before the header is read: SIZ uses the reduction for the component sizes and COD
    // uses the layer limit. A limit of 0 means all layers.
    if (!j2k || !parameters) return;
    j2k->m_cp.m_specific_param.m_dec.m_layer = parameters->cp_layer;
    j2k->m_cp.m_specific_param.m_dec.m_reduce = parameters->cp_reduce;
    j2k->dump_state = parameters->flags & TVX_DPARAMETERS_DUMP_FLAG;
}

void tvx_j2k_decoder_set_memory_limit(tvx_j2k_t *j2k, TVX_UINT64 bytes) { j2k->m_cp.m_budget.limit = bytes; }

void tvx_j2k_decoder_set_strict_mode(tvx_j2k_t *j2k, TVX_BOOL strict) {
    if (j2k) j2k->m_cp.strict = strict;
}

// ---------------------------------------------------------------- main-header markers

TVX_BOOL tvx_j2k_read_siz(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_image_t *image = p_j2k->m_private_image;
    tvx_cp_t *cp = &p_j2k->m_cp;

    // 36 bytes of fixed fields and three for each component. The component count stored in the
    // segment must match the one that follows from its size, which lets the loop below read
    // without further checks.
    TVX_FAIL_IF(p_header_size < 36 || (p_header_size - 36) % 3 != 0, p_manager, TVX_MSG_ERROR,
                "Error with SIZ marker size\n");
    const TVX_UINT32 nb_comp = (p_header_size - 36) / 3;

    cp->rsiz = static_cast<TVX_UINT16>(read_be(p_header_data, 2));
    image->x1 = read_be(p_header_data + 2, 4);
    image->y1 = read_be(p_header_data + 6, 4);
    image->x0 = read_be(p_header_data + 10, 4);
    image->y0 = read_be(p_header_data + 14, 4);
    cp->tdx = read_be(p_header_data + 18, 4);
    cp->tdy = read_be(p_header_data + 22, 4);
    cp->tx0 = read_be(p_header_data + 26, 4);
    cp->ty0 = read_be(p_header_data + 30, 4);
    TVX_UINT32 csiz = read_be(p_header_data + 34, 2);
    p_header_data += 36;

    TVX_FAIL_IF(csiz > TVX_J2K_MAX_COMPONENTS, p_manager, TVX_MSG_ERROR,
                "Error with SIZ marker: number of component is illegal -> %d\n", static_cast<int>(csiz));
    image->numcomps = csiz;
    TVX_FAIL_IF(csiz != nb_comp, p_manager, TVX_MSG_ERROR,
                "Error with SIZ marker: number of component is not compatible with the remaining number of "
                "parameters ( %d vs %d)\n",
                static_cast<int>(csiz), static_cast<int>(nb_comp));
    TVX_FAIL_IF(image->x0 >= image->x1 || image->y0 >= image->y1, p_manager, TVX_MSG_ERROR,
                "Error with SIZ marker: negative or zero image size (%ld x %ld)\n",
                static_cast<long>(static_cast<TVX_INT64>(image->x1) - image->x0),
                static_cast<long>(static_cast<TVX_INT64>(image->y1) - image->y0));
    TVX_FAIL_IF(cp->tdx == 0 || cp->tdy == 0, p_manager, TVX_MSG_ERROR,
                "Error with SIZ marker: invalid tile size (tdx: %d, tdy: %d)\n", static_cast<int>(cp->tdx),
                static_cast<int>(cp->tdy));
    // The first tile must contain the image's top left corner. With the grid at 0 and tiles 256
    // wide, an image starting at 255 passes and one starting at 256 does not. window_start relies
    // on this when it maps a clamped start to tile 0. The sum is saturated, since a wrapped one
    // would refuse a large tile.
    TVX_FAIL_IF(cp->tx0 > image->x0 || cp->ty0 > image->y0 || tvx_uint_adds(cp->tx0, cp->tdx) <= image->x0 ||
                    tvx_uint_adds(cp->ty0, cp->tdy) <= image->y0,
                p_manager, TVX_MSG_ERROR, "Error with SIZ marker: illegal tile offset\n");
    if (!p_j2k->dump_state) {
        const TVX_UINT32 w = image->x1 - image->x0, h = image->y1 - image->y0;
        // The size from a container is compared only when it was given. Inspection with dump_state
        // goes on despite a difference.
        TVX_FAIL_IF(p_j2k->ihdr_w > 0 && p_j2k->ihdr_h > 0 && (p_j2k->ihdr_w != w || p_j2k->ihdr_h != h), p_manager,
                    TVX_MSG_ERROR, "Error with SIZ marker: IHDR w(%u) h(%u) vs. SIZ w(%u) h(%u)\n", p_j2k->ihdr_w,
                    p_j2k->ihdr_h, w, h);
    }

    image->comps = static_cast<tvx_image_comp_t *>(tvx_calloc(image->numcomps, sizeof(tvx_image_comp_t)));
    if (!image->comps) {
        image->numcomps = 0;
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to take in charge SIZ marker\n");
        return TVX_FALSE;
    }

    // A reduction beyond the deepest possible decomposition fails at COD
    // anyway; capping it here keeps the geometry shifts defined.
    const TVX_UINT32 factor = tvx_uint_min(cp->m_specific_param.m_dec.m_reduce, TVX_J2K_MAXRLVLS);
    TVX_UINT32 prec0 = 0, sgnd0 = 0;
    for (TVX_UINT32 i = 0; i < image->numcomps; ++i) {
        tvx_image_comp_t *comp = &image->comps[i];
        TVX_UINT32 ssiz = p_header_data[0];
        // The low seven bits hold the precision less one and the top bit the sign: 0x87 is signed
        // with 8 bits, 0x07 unsigned with 8 bits. Seven bits could state up to 128, so the limit
        // of 31 is checked below, before the precision is used in a shift.
        comp->prec = (ssiz & 0x7f) + 1;
        comp->sgnd = ssiz >> 7;
        if (!p_j2k->dump_state) {
            if (i == 0) {
                prec0 = comp->prec;
                sgnd0 = comp->sgnd;
            } else if (!cp->allow_different_bit_depth_sign && (comp->prec != prec0 || comp->sgnd != sgnd0)) {
                tvx_event_msg(p_manager, TVX_MSG_WARNING,
                              "Despite JP2 BPC!=255, precision and/or sgnd values for comp[%d] is different than "
                              "comp[0]:\n        [0] prec(%d) sgnd(%d) [%d] prec(%d) sgnd(%d)\n",
                              static_cast<int>(i), static_cast<int>(prec0), static_cast<int>(sgnd0),
                              static_cast<int>(i), static_cast<int>(comp->prec), static_cast<int>(comp->sgnd));
            }
        }
        comp->dx = p_header_data[1];
        comp->dy = p_header_data[2];
        p_header_data += 3;
        TVX_FAIL_IF(comp->dx < 1 || comp->dx > 255 || comp->dy < 1 || comp->dy > 255, p_manager, TVX_MSG_ERROR,
                    "Invalid values for comp = %d : dx=%u dy=%u (should be between 1 and 255 according to the "
                    "JPEG2000 norm)\n",
                    static_cast<int>(i), comp->dx, comp->dy);
        TVX_FAIL_IF(comp->prec > 31, p_manager, TVX_MSG_ERROR,
                    "Invalid values for comp = %d : prec=%u (should be between 1 and 38 according to the "
                    "JPEG2000 norm. Torvix only supports up to 31)\n",
                    static_cast<int>(i), comp->prec);
        comp->resno_decoded = 0;
        comp->factor = factor;
    }

    // Counts tiles from the grid origin, not from the image's left edge: an image ending at 1000
    // with tiles of 256 from 0 needs 4. The limit is tested by division because tw * th could
    // wrap. Keeping the product to 65535 also lets a tile number fit in 16 bits.
    cp->tw = tvx_uint_ceildiv(image->x1 - cp->tx0, cp->tdx);
    cp->th = tvx_uint_ceildiv(image->y1 - cp->ty0, cp->tdy);
    TVX_FAIL_IF(cp->tw == 0 || cp->th == 0 || cp->tw > 65535 / cp->th, p_manager, TVX_MSG_ERROR,
                "Invalid number of tiles : %u x %u (maximum fixed by jpeg2000 norm is 65535 tiles)\n", cp->tw, cp->th);
    const TVX_UINT32 nb_tiles = cp->tw * cp->th;

    dec->m_start_tile_x = 0;
    dec->m_start_tile_y = 0;
    dec->m_end_tile_x = cp->tw;
    dec->m_end_tile_y = cp->th;

    // What every tile costs from the start, and the default components.
    const TVX_UINT64 records =
        static_cast<TVX_UINT64>(nb_tiles) * (sizeof(tvx_tcp_t) + sizeof(tvx_tile_index_t) + sizeof(tvx_tp_index_t) +
                                             TVX_J2K_TILE_INDEX_POOL_MARKERS * sizeof(tvx_marker_info_t)) +
        static_cast<TVX_UINT64>(image->numcomps) * sizeof(tvx_tccp_t);
    // Reserved before the arrays are made, so that a tiny header announcing very many tiles is
    // turned down by the budget and not by running out of memory.
    if (!tvx_budget_hold(&cp->m_budget, &dec->m_records_held, records, "tile records", p_manager)) return TVX_FALSE;
    cp->tcps = static_cast<tvx_tcp_t *>(tvx_calloc(nb_tiles, sizeof(tvx_tcp_t)));
    TVX_FAIL_IF(!cp->tcps, p_manager, TVX_MSG_ERROR, "Not enough memory to take in charge SIZ marker\n");
    tvx_tcp_t *defaults = dec->m_default_tcp;
    defaults->tccps = static_cast<tvx_tccp_t *>(tvx_calloc(image->numcomps, sizeof(tvx_tccp_t)));
    TVX_FAIL_IF(!defaults->tccps, p_manager, TVX_MSG_ERROR, "Not enough memory to take in charge SIZ marker\n");
    defaults->m_mct_records =
        static_cast<tvx_mct_data_t *>(tvx_calloc(TVX_J2K_MCT_DEFAULT_NB_RECORDS, sizeof(tvx_mct_data_t)));
    TVX_FAIL_IF(!defaults->m_mct_records, p_manager, TVX_MSG_ERROR, "Not enough memory to take in charge SIZ marker\n");
    defaults->m_nb_max_mct_records = TVX_J2K_MCT_DEFAULT_NB_RECORDS;
    defaults->m_mcc_records = static_cast<tvx_simple_mcc_decorrelation_data_t *>(
        tvx_calloc(TVX_J2K_MCC_DEFAULT_NB_RECORDS, sizeof(tvx_simple_mcc_decorrelation_data_t)));
    TVX_FAIL_IF(!defaults->m_mcc_records, p_manager, TVX_MSG_ERROR, "Not enough memory to take in charge SIZ marker\n");
    defaults->m_nb_max_mcc_records = TVX_J2K_MCC_DEFAULT_NB_RECORDS;

    for (TVX_UINT32 i = 0; i < image->numcomps; ++i) {
        // Unsigned samples are coded around zero, so half their range is added back: 128 for 8
        // bits. Signed components keep 0. The precision is at most 31 here, so the shift is at
        // most 30. An MCO segment may replace the value later.
        if (!image->comps[i].sgnd)
            defaults->tccps[i].m_dc_level_shift = static_cast<TVX_INT32>(1u << (image->comps[i].prec - 1));
    }
    if (!tvx_j2k_allocate_tile_element_cstr_index(p_j2k)) return TVX_FALSE;

    dec->m_state = J2K_STATE_MH;
    // Needs tw and th as well as the factors set above, so it comes last.
    tvx_image_comp_header_update(image, cp);
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_tlm(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    tvx_j2k_tlm_info_t *tlm = &dec_of(p_j2k)->m_tlm;
    TVX_FAIL_IF(p_header_size < 2, p_manager, TVX_MSG_ERROR, "Error reading TLM marker.\n");
    // The table is a help for seeking and not needed for decoding. Once it has been found
    // unusable, later segments are ignored, and the problems below end with a warning and true
    // instead of failing the header.
    if (tlm->m_is_invalid) return TVX_TRUE;

    const TVX_UINT32 stlm = p_header_data[1];  // Ztlm is not used
    p_header_data += 2;
    p_header_size -= 2;
    // Two fields give the layout of an entry: 0, 1 or 2 bytes for the tile number and 2 or 4 bytes
    // for the length. A value of 0x50 means 1 and 4, so entries of 5 bytes, and a body that is not
    // a multiple of 5 is rejected.
    const TVX_UINT32 st = (stlm >> 4) & 0x3;
    if (st == 3) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "tvx_j2k_read_tlm(): ST = 3 is invalid.\n");
        tlm->m_is_invalid = TVX_TRUE;
        return TVX_TRUE;
    }
    const TVX_UINT32 ps = 2 * (1 + ((stlm >> 6) & 0x1));
    const TVX_UINT32 entry_size = st + ps;
    if (p_header_size % entry_size != 0) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "tvx_j2k_read_tlm(): TLM marker not of expected size.\n");
        tlm->m_is_invalid = TVX_TRUE;
        return TVX_TRUE;
    }
    const TVX_UINT32 num = p_header_size / entry_size;
    if (num == 0) return TVX_TRUE;
    // The first test keeps the addition in the second from wrapping. The bound leaves room for
    // computing byte sizes from the number of entries.
    if (num > UINT32_MAX - tlm->m_entries_count || tlm->m_entries_count + num >= 0x20000000u) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "tvx_j2k_read_tlm(): too many TLM markers.\n");
        tlm->m_is_invalid = TVX_TRUE;
        return TVX_TRUE;
    }
    // The array holds exactly the entries read so far.
    TVX_UINT32 capacity = tlm->m_entries_count;
    if (!tvx_grow_array(&tlm->m_tile_part_infos, &capacity, static_cast<TVX_UINT64>(tlm->m_entries_count) + num)) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "tvx_j2k_read_tlm(): cannot allocate m_tile_part_infos.\n");
        tlm->m_is_invalid = TVX_TRUE;
        return TVX_TRUE;
    }

    const TVX_UINT32 nb_tiles = p_j2k->m_cp.tw * p_j2k->m_cp.th;
    for (TVX_UINT32 i = 0; i < num; ++i) {
        // When no tile number is stored, tile-parts come in tile order with one for each tile, so
        // the running number of the entry is the tile. The count continues over several TLM
        // segments.
        TVX_UINT32 tile = st ? read_be(p_header_data, st) : tlm->m_entries_count;
        p_header_data += st;
        if (tile >= nb_tiles) {
            tvx_event_msg(p_manager, TVX_MSG_WARNING, "tvx_j2k_read_tlm(): invalid tile number %d\n",
                          static_cast<int>(tile));
            tlm->m_is_invalid = TVX_TRUE;
            return TVX_TRUE;
        }
        TVX_UINT32 length = read_be(p_header_data, ps);
        p_header_data += ps;
        tlm->m_tile_part_infos[tlm->m_entries_count].m_tile_index = static_cast<TVX_UINT16>(tile);
        tlm->m_tile_part_infos[tlm->m_entries_count].m_length = length;
        ++tlm->m_entries_count;
    }
    return TVX_TRUE;
}

// Packet lengths of the main header are not used. A body without its index byte is still an error.
TVX_BOOL tvx_j2k_read_plm(tvx_j2k_t *, const TVX_BYTE *, TVX_UINT32 p_header_size, tvx_event_mgr_t *p_manager) {
    TVX_FAIL_IF(p_header_size == 0, p_manager, TVX_MSG_ERROR, "Error reading PLM marker\n");
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_crg(tvx_j2k_t *p_j2k, const TVX_BYTE *, TVX_UINT32 p_header_size, tvx_event_mgr_t *p_manager) {
    // Four bytes for each component are expected; the offsets in them are not used.
    TVX_FAIL_IF(p_header_size != p_j2k->m_private_image->numcomps * 4, p_manager, TVX_MSG_ERROR,
                "Error reading CRG marker\n");
    return TVX_TRUE;
}

// These three segments are accepted whatever they hold. Having a handler at all matters: without
// one read_segment would refuse the marker.
TVX_BOOL tvx_j2k_read_com(tvx_j2k_t *, const TVX_BYTE *, TVX_UINT32, tvx_event_mgr_t *) { return TVX_TRUE; }
TVX_BOOL tvx_j2k_read_cap(tvx_j2k_t *, const TVX_BYTE *, TVX_UINT32, tvx_event_mgr_t *) { return TVX_TRUE; }
TVX_BOOL tvx_j2k_read_cpf(tvx_j2k_t *, const TVX_BYTE *, TVX_UINT32, tvx_event_mgr_t *) { return TVX_TRUE; }

// ---------------------------------------------------------------- coding style markers

TVX_BOOL tvx_j2k_read_cod(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    // Reads the coding style into the defaults or into the current tile. All components get the
    // values, with component 0 read from the segment and the rest copied from it.
    tvx_tcp_t *tcp = writable_tcp(p_j2k, p_manager);
    if (!tcp) return TVX_FALSE;
    tvx_image_t *image = p_j2k->m_private_image;

    tcp->cod = 1;
    TVX_FAIL_IF(p_header_size < 5, p_manager, TVX_MSG_ERROR, "Error reading COD marker\n");
    tcp->csty = p_header_data[0];
    TVX_FAIL_IF(tcp->csty & ~static_cast<TVX_UINT32>(J2K_CP_CSTY_PRT | J2K_CP_CSTY_SOP | J2K_CP_CSTY_EPH), p_manager,
                TVX_MSG_ERROR, "Unknown Scod value in COD marker\n");
    const TVX_UINT32 prg = p_header_data[1];
    // An unknown order is reported but does not end the header; the record then holds
    // TVX_PROG_UNKNOWN, a value that the enumeration can represent.
    if (prg > TVX_CPRL) {
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "Unknown progression order in COD marker\n");
        tcp->prg = TVX_PROG_UNKNOWN;
    } else {
        tcp->prg = static_cast<TVX_PROG_ORDER>(prg);
    }
    tcp->numlayers = read_be(p_header_data + 2, 2);
    TVX_FAIL_IF(tcp->numlayers == 0, p_manager, TVX_MSG_ERROR,
                "Invalid number of layers in COD marker : %d not in range [1-65535]\n",
                static_cast<int>(tcp->numlayers));
    const TVX_UINT32 layer = p_j2k->m_cp.m_specific_param.m_dec.m_layer;
    // A layer limit from the decoding parameters replaces the count of the codestream, as it is
    // and without being cut to numlayers at this point.
    tcp->num_layers_to_decode = layer ? layer : tcp->numlayers;
    tcp->mct = p_header_data[4];
    TVX_FAIL_IF(tcp->mct > 1, p_manager, TVX_MSG_ERROR, "Invalid multiple component transformation\n");
    p_header_data += 5;
    p_header_size -= 5;
    // Must come before read_SPCod_SPCoc, which looks at this bit to decide whether precinct sizes
    // follow. It is set for all components here because the copying step leaves csty out.
    for (TVX_UINT32 i = 0; i < image->numcomps; ++i) tcp->tccps[i].csty = tcp->csty & J2K_CCP_CSTY_PRT;

    TVX_FAIL_IF(!read_SPCod_SPCoc(p_j2k, 0, p_header_data, &p_header_size, p_manager) || p_header_size != 0, p_manager,
                TVX_MSG_ERROR, "Error reading COD marker\n");
    copy_tile_component_parameters(p_j2k);
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_coc(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    tvx_tcp_t *tcp = writable_tcp(p_j2k, p_manager);
    if (!tcp) return TVX_FALSE;
    const TVX_UINT32 room = comp_room(p_j2k);
    // The component number and the style byte have to be present. The rest is checked by
    // read_SPCod_SPCoc, and a remainder after it is an error.
    TVX_FAIL_IF(p_header_size < room + 1, p_manager, TVX_MSG_ERROR, "Error reading COC marker\n");
    const TVX_UINT32 compno = read_compno(p_header_data, room);
    TVX_FAIL_IF(compno >= p_j2k->m_private_image->numcomps, p_manager, TVX_MSG_ERROR,
                "Error reading COC marker (bad number of components)\n");
    // The component's own style replaces the one from COD for this component alone, again ahead of
    // the call that depends on it.
    tcp->tccps[compno].csty = p_header_data[room];
    p_header_data += room + 1;
    p_header_size -= room + 1;
    TVX_FAIL_IF(!read_SPCod_SPCoc(p_j2k, compno, p_header_data, &p_header_size, p_manager) || p_header_size != 0,
                p_manager, TVX_MSG_ERROR, "Error reading COC marker\n");
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_qcd(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    // The record to change is chosen inside read_SQcd_SQcc, so the tile has its own arrays by the
    // time the copying step writes to them.
    TVX_FAIL_IF(!read_SQcd_SQcc(p_j2k, 0, p_header_data, &p_header_size, p_manager) || p_header_size != 0, p_manager,
                TVX_MSG_ERROR, "Error reading QCD marker\n");
    copy_tile_quantization_parameters(p_j2k);
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_qcc(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    const TVX_UINT32 room = comp_room(p_j2k);
    const TVX_UINT32 numcomps = p_j2k->m_private_image->numcomps;
    TVX_FAIL_IF(p_header_size < room, p_manager, TVX_MSG_ERROR, "Error reading QCC marker\n");
    const TVX_UINT32 compno = read_compno(p_header_data, room);
    // Checked before the number is used as an index into tccps, which has one entry for each image
    // component.
    TVX_FAIL_IF(compno >= numcomps, p_manager, TVX_MSG_ERROR,
                "Invalid component number: %d, regarding the number of components %d\n", static_cast<int>(compno),
                static_cast<int>(numcomps));
    p_header_data += room;
    p_header_size -= room;
    TVX_FAIL_IF(!read_SQcd_SQcc(p_j2k, compno, p_header_data, &p_header_size, p_manager) || p_header_size != 0,
                p_manager, TVX_MSG_ERROR, "Error reading QCC marker\n");
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_rgn(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    // The record is fetched with writable_tcp although a single field changes: the field sits in
    // an array that the tile may still share with the others.
    tvx_tcp_t *tcp = writable_tcp(p_j2k, p_manager);
    if (!tcp) return TVX_FALSE;
    const TVX_UINT32 room = comp_room(p_j2k);
    const TVX_UINT32 numcomps = p_j2k->m_private_image->numcomps;
    TVX_FAIL_IF(p_header_size != room + 2, p_manager, TVX_MSG_ERROR, "Error reading RGN marker\n");
    const TVX_UINT32 compno = read_compno(p_header_data, room);
    // Srgn (the ROI style) is not used.
    TVX_FAIL_IF(compno >= numcomps, p_manager, TVX_MSG_ERROR,
                "bad component number in RGN (%d when there are only %d)\n", static_cast<int>(compno),
                static_cast<int>(numcomps));
    tcp->tccps[compno].roishift = p_header_data[room + 1];
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_poc(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    tvx_tcp_t *tcp = writable_tcp(p_j2k, p_manager);
    if (!tcp) return TVX_FALSE;
    const TVX_UINT32 numcomps = p_j2k->m_private_image->numcomps;
    const TVX_UINT32 room = comp_room(p_j2k);
    // A chunk has five bytes of fixed fields and two component numbers: 7 bytes for up to 256
    // components and 9 beyond. A body of 14 bytes with one-byte numbers therefore holds two
    // progression changes.
    const TVX_UINT32 chunk_size = 5 + 2 * room;
    const TVX_UINT32 nb_new = p_header_size / chunk_size;
    TVX_FAIL_IF(nb_new == 0 || p_header_size % chunk_size != 0, p_manager, TVX_MSG_ERROR, "Error reading POC marker\n");
    // The first POC of a tile's tile-part headers replaces the main header's
    // for that tile; later ones add to it.
    TVX_UINT32 old = tcp->POC ? tcp->numpocs + 1 : 0;
    if (dec_of(p_j2k)->m_state == J2K_STATE_TPH && !tcp->m_poc_from_tph) old = 0;
    const TVX_UINT32 total = old + nb_new;
    TVX_FAIL_IF(total >= TVX_J2K_MAX_POCS, p_manager, TVX_MSG_ERROR, "Too many POCs %d\n", static_cast<int>(total));
    if (!tcp->pocs) {
        tcp->pocs = static_cast<tvx_poc_t *>(tvx_calloc(TVX_J2K_MAX_POCS, sizeof(tvx_poc_t)));
        TVX_FAIL_IF(!tcp->pocs, p_manager, TVX_MSG_ERROR, "Not enough memory to read POC marker\n");
    }
    tcp->POC = 1;
    if (dec_of(p_j2k)->m_state == J2K_STATE_TPH) tcp->m_poc_from_tph = 1;
    for (TVX_UINT32 i = old; i < total; ++i) {
        tvx_poc_t *poc = &tcp->pocs[i];
        poc->resno0 = p_header_data[0];
        p_header_data += 1;
        poc->compno0 = read_compno(p_header_data, room);
        p_header_data += room;
        // The end values are cut to what exists, so the packet iterator does not run over missing
        // layers or components. numlayers comes from the record, so the cut uses the COD read up
        // to this point.
        poc->layno1 = tvx_uint_min(read_be(p_header_data, 2), tcp->numlayers);
        p_header_data += 2;
        poc->resno1 = p_header_data[0];
        p_header_data += 1;
        poc->compno1 = tvx_uint_min(read_compno(p_header_data, room), numcomps);
        p_header_data += room;
        // Every order beyond CPRL means the same to the packet iterator (no
        // packets from this entry); one such value stands for all, because
        // the enumeration cannot hold the larger ones.
        const TVX_UINT32 prg = p_header_data[0];
        p_header_data += 1;
        poc->prg = static_cast<TVX_PROG_ORDER>(tvx_uint_min(prg, TVX_J2K_POC_PRG_INVALID));
    }
    tcp->numpocs = total - 1;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- decoding settings

TVX_BOOL tvx_j2k_update_image_dimensions(tvx_image_t *p_image, tvx_event_mgr_t *p_manager) {
    // The edges are cast to signed values below, so anything above INT_MAX is refused first.
    TVX_FAIL_IF(p_image->x0 > static_cast<TVX_UINT32>(INT_MAX) || p_image->y0 > static_cast<TVX_UINT32>(INT_MAX) ||
                    p_image->x1 > static_cast<TVX_UINT32>(INT_MAX) || p_image->y1 > static_cast<TVX_UINT32>(INT_MAX),
                p_manager, TVX_MSG_ERROR, "Image coordinates above INT_MAX are not supported\n");
    for (TVX_UINT32 i = 0; i < p_image->numcomps; ++i) {
        tvx_image_comp_t *comp = &p_image->comps[i];
        comp->x0 = tvx_uint_ceildiv(p_image->x0, comp->dx);
        comp->y0 = tvx_uint_ceildiv(p_image->y0, comp->dy);
        const TVX_INT32 comp_x1 =
            tvx_int_ceildiv(static_cast<TVX_INT32>(p_image->x1), static_cast<TVX_INT32>(comp->dx));
        const TVX_INT32 comp_y1 =
            tvx_int_ceildiv(static_cast<TVX_INT32>(p_image->y1), static_cast<TVX_INT32>(comp->dy));
        // Both edges are reduced and then subtracted, which gives the samples that really lie on
        // the reduced grid. With component edges 1 and 4 and factor 1 this is 2 - 1 = 1, whereas
        // reducing the width 3 would give 2. The plane sizes and the copying of tiles rely on this
        // form. A width of 0 is allowed here.
        const TVX_INT32 w = ceildivpow2_any(comp_x1, comp->factor) - ceildivpow2_any(comp->x0, comp->factor);
        TVX_FAIL_IF(w < 0, p_manager, TVX_MSG_ERROR,
                    "Size x of the decoded component image is incorrect (comp[%d].w=%d).\n", static_cast<int>(i), w);
        comp->w = static_cast<TVX_UINT32>(w);
        const TVX_INT32 h = ceildivpow2_any(comp_y1, comp->factor) - ceildivpow2_any(comp->y0, comp->factor);
        TVX_FAIL_IF(h < 0, p_manager, TVX_MSG_ERROR,
                    "Size y of the decoded component image is incorrect (comp[%d].h=%d).\n", static_cast<int>(i), h);
        comp->h = static_cast<TVX_UINT32>(h);
    }
    return TVX_TRUE;
}

namespace {

// One start edge of the decoding window along an axis: image bounds [lo, hi),
// tile grid origin t0 and size td.
TVX_BOOL window_start(TVX_INT32 p_value, TVX_UINT32 p_lo, TVX_UINT32 p_hi, TVX_UINT32 p_t0, TVX_UINT32 p_td,
                      const char *p_side, const char *p_name, const char *p_axis, TVX_UINT32 *p_tile,
                      TVX_UINT32 *p_edge, tvx_event_mgr_t *p_manager) {
    TVX_FAIL_IF(p_value < 0, p_manager, TVX_MSG_ERROR,
                "%s position of the decoded area (region_%s=%d) should be >= 0.\n", p_side, p_name, p_value);
    TVX_FAIL_IF(static_cast<TVX_UINT32>(p_value) > p_hi, p_manager, TVX_MSG_ERROR,
                "%s position of the decoded area (region_%s=%d) is outside the image area (%ssiz=%d).\n", p_side,
                p_name, p_value, p_axis, static_cast<int>(p_hi));
    // The start lies left of or above the image. Tile 0 is right for the clamped edge because the
    // SIZ check placed the image's corner in the first tile.
    if (static_cast<TVX_UINT32>(p_value) < p_lo) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING,
                      "%s position of the decoded area (region_%s=%d) is outside the image area (%sOsiz=%d).\n", p_side,
                      p_name, p_value, p_axis, static_cast<int>(p_lo));
        *p_tile = 0;
        *p_edge = p_lo;
        return TVX_TRUE;
    }
    *p_tile = (static_cast<TVX_UINT32>(p_value) - p_t0) / p_td;
    *p_edge = static_cast<TVX_UINT32>(p_value);
    return TVX_TRUE;
}

// One end edge (exclusive); p_nb_tiles is the tile count along the axis.
TVX_BOOL window_end(TVX_INT32 p_value, TVX_UINT32 p_lo, TVX_UINT32 p_hi, TVX_UINT32 p_t0, TVX_UINT32 p_td,
                    TVX_UINT32 p_nb_tiles, const char *p_side, const char *p_name, const char *p_axis,
                    TVX_UINT32 *p_tile, TVX_UINT32 *p_edge, tvx_event_mgr_t *p_manager) {
    TVX_FAIL_IF(p_value <= 0, p_manager, TVX_MSG_ERROR,
                "%s position of the decoded area (region_%s=%d) should be > 0.\n", p_side, p_name, p_value);
    // An end in front of the image would leave an empty window and is refused, while one beyond
    // the image is clamped. With tiles of 256 from 0 the end 512 gives tile 2 and 513 gives tile
    // 3: the result is the first tile no longer needed.
    TVX_FAIL_IF(static_cast<TVX_UINT32>(p_value) < p_lo, p_manager, TVX_MSG_ERROR,
                "%s position of the decoded area (region_%s=%d) is outside the image area (%sOsiz=%d).\n", p_side,
                p_name, p_value, p_axis, static_cast<int>(p_lo));
    if (static_cast<TVX_UINT32>(p_value) > p_hi) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING,
                      "%s position of the decoded area (region_%s=%d) is outside the image area (%ssiz=%d).\n", p_side,
                      p_name, p_value, p_axis, static_cast<int>(p_hi));
        *p_tile = p_nb_tiles;
        *p_edge = p_hi;
        return TVX_TRUE;
    }
    *p_tile = tvx_uint_ceildiv(static_cast<TVX_UINT32>(p_value) - p_t0, p_td);
    *p_edge = static_cast<TVX_UINT32>(p_value);
    return TVX_TRUE;
}

}  // namespace

namespace {
TVX_BOOL reset_output_image(tvx_j2k_t *p_j2k, const tvx_image_t *p_image, TVX_BOOL p_fresh);
}  // namespace

TVX_BOOL tvx_j2k_set_decode_area(tvx_j2k_t *p_j2k, tvx_image_t *p_image, TVX_INT32 p_start_x, TVX_INT32 p_start_y,
                                 TVX_INT32 p_end_x, TVX_INT32 p_end_y, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_cp_t *cp = &p_j2k->m_cp;
    tvx_image_t *image = p_j2k->m_private_image;

    // A single tile whose data was kept from an earlier window can be decoded again without the
    // stream. The state has moved on in that case, so it is not required to be the one after the
    // main header.
    const TVX_BOOL single_tile_held = cp->tw == 1 && cp->th == 1 && cp->tcps && cp->tcps[0].m_data != nullptr;
    TVX_FAIL_IF(!single_tile_held && dec->m_state != J2K_STATE_TPHSOT, p_manager, TVX_MSG_ERROR,
                "Need to decode the main header before begin to decode the remaining codestream.\n");
    if (!p_image || !image) return TVX_FALSE;

    // The sizes computed below depend on the factor in the caller's image, which may have been
    // made before the resolution was chosen.
    for (TVX_UINT32 i = 0; i < p_image->numcomps; ++i) p_image->comps[i].factor = cp->m_specific_param.m_dec.m_reduce;

    // Four zeros are the request for the whole image. They would not pass as a window, since an
    // end edge must be above 0.
    if (!p_start_x && !p_start_y && !p_end_x && !p_end_y) {
        tvx_event_msg(p_manager, TVX_MSG_INFO, "No decoded area parameters, set the decoded area to the whole image\n");
        dec->m_start_tile_x = 0;
        dec->m_start_tile_y = 0;
        dec->m_end_tile_x = cp->tw;
        dec->m_end_tile_y = cp->th;
        p_image->x0 = image->x0;
        p_image->y0 = image->y0;
        p_image->x1 = image->x1;
        p_image->y1 = image->y1;
        return tvx_j2k_update_image_dimensions(p_image, p_manager) && reset_output_image(p_j2k, p_image, TVX_FALSE);
    }

    // Each edge is checked as written for its side: a start left of or above
    // the image is clamped with a warning, one beyond it refused; an end
    // beyond the image is clamped, one before it refused.
    if (!window_start(p_start_x, image->x0, image->x1, cp->tx0, cp->tdx, "Left", "x0", "X", &dec->m_start_tile_x,
                      &p_image->x0, p_manager) ||
        !window_start(p_start_y, image->y0, image->y1, cp->ty0, cp->tdy, "Up", "y0", "Y", &dec->m_start_tile_y,
                      &p_image->y0, p_manager) ||
        !window_end(p_end_x, image->x0, image->x1, cp->tx0, cp->tdx, cp->tw, "Right", "x1", "X", &dec->m_end_tile_x,
                    &p_image->x1, p_manager) ||
        !window_end(p_end_y, image->y0, image->y1, cp->ty0, cp->tdy, cp->th, "Bottom", "y1", "Y", &dec->m_end_tile_y,
                    &p_image->y1, p_manager))
        return TVX_FALSE;

    dec->m_discard_tiles = 1;
    TVX_BOOL ret = tvx_j2k_update_image_dimensions(p_image, p_manager);
    // Tile-by-tile decoding takes the window from the codec's output image.
    if (ret) ret = reset_output_image(p_j2k, p_image, TVX_FALSE);
    if (ret)
        tvx_event_msg(p_manager, TVX_MSG_INFO, "Setting decoding area to %d,%d,%d,%d\n", static_cast<int>(p_image->x0),
                      static_cast<int>(p_image->y0), static_cast<int>(p_image->x1), static_cast<int>(p_image->y1));
    return ret;
}

TVX_BOOL tvx_j2k_set_decoded_resolution_factor(tvx_j2k_t *p_j2k, TVX_UINT32 res_factor, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_decoding_param_t *param = &p_j2k->m_cp.m_specific_param.m_dec;
    const TVX_UINT32 previous = param->m_reduce;
    param->m_reduce = res_factor;
    tvx_image_t *image = p_j2k->m_private_image;
    if (!image || !dec->m_default_tcp || !dec->m_default_tcp->tccps) return TVX_FALSE;
    for (TVX_UINT32 i = 0; i < image->numcomps; ++i) {
        // Checked against each component of the main header, since COC can give them different
        // numbers of resolutions: the component with the fewest sets the limit. A component with 6
        // allows a factor of up to 5.
        if (res_factor >= dec->m_default_tcp->tccps[i].numresolutions) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR,
                          "Resolution factor is greater than the maximum resolution in the component.\n");
            // A refused factor must not stay in force for later geometry.
            param->m_reduce = previous;
            return TVX_FALSE;
        }
    }
    // Changes the codec's own image only. The caller's image is brought into line when a window is
    // set or decoding starts.
    for (TVX_UINT32 i = 0; i < image->numcomps; ++i) image->comps[i].factor = res_factor;
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_set_decoded_components(tvx_j2k_t *p_j2k, TVX_UINT32 numcomps, const TVX_UINT32 *comps_indices,
                                        tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_image_t *image = p_j2k->m_private_image;
    TVX_FAIL_IF(!image, p_manager, TVX_MSG_ERROR,
                "tvx_read_header() should be called before tvx_set_decoded_components().\n");
    if (numcomps && !comps_indices) return TVX_FALSE;

    TVX_BOOL *mapped = nullptr;
    // A table of marks finds both bad and repeated indices in one pass. A repeated index cannot be
    // served, because a plane is moved to a single output component.
    if (numcomps) {
        mapped = static_cast<TVX_BOOL *>(tvx_calloc(image->numcomps, sizeof(TVX_BOOL)));
        if (!mapped) return TVX_FALSE;
    }
    for (TVX_UINT32 i = 0; i < numcomps; ++i) {
        const TVX_UINT32 idx = comps_indices[i];
        if (idx >= image->numcomps) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Invalid component index: %u\n", idx);
            tvx_free(mapped);
            return TVX_FALSE;
        }
        if (mapped[idx]) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Component index %u used several times\n", idx);
            tvx_free(mapped);
            return TVX_FALSE;
        }
        mapped[idx] = TVX_TRUE;
    }
    tvx_free(mapped);

    // The old choice is given up only after the new one has passed, so a refused list leaves it in
    // force. An empty list is valid and goes back to decoding all components. The count is set
    // last, so it does not refer to an array that could not be allocated.
    tvx_free_clear(dec->m_comps_indices_to_decode);
    dec->m_numcomps_to_decode = 0;
    if (numcomps) {
        dec->m_comps_indices_to_decode = static_cast<TVX_UINT32 *>(tvx_malloc(numcomps * sizeof(TVX_UINT32)));
        if (!dec->m_comps_indices_to_decode) return TVX_FALSE;
        memcpy(dec->m_comps_indices_to_decode, comps_indices, numcomps * sizeof(TVX_UINT32));
    }
    dec->m_numcomps_to_decode = numcomps;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- packed headers

namespace {

// Stores one PPM/PPT body at its Z index, growing the array as needed.
TVX_BOOL store_ppx(tvx_ppx **p_markers, TVX_UINT32 *p_count, TVX_UINT32 p_z, const TVX_BYTE *p_data, TVX_UINT32 p_size,
                   char p_kind, tvx_event_mgr_t *p_manager) {
    // p_count is the size of the array, and gaps are allowed: if index 3 arrives first, 0 to 2 are
    // zeroed entries with null data, which the merging steps pass over. The index is a single
    // byte, so there are at most 256 entries. Subtracting 32 turns the kind letter into a capital
    // for the message.
    TVX_FAIL_IF(!tvx_grow_array(p_markers, p_count, static_cast<TVX_UINT64>(p_z) + 1, TVX_GROW_ZERO), p_manager,
                TVX_MSG_ERROR, "Not enough memory to read PP%c marker\n", p_kind - 32);
    tvx_ppx *entry = &(*p_markers)[p_z];
    TVX_FAIL_IF(entry->m_data, p_manager, TVX_MSG_ERROR, "Zpp%c %u already read\n", p_kind, p_z);
    // The body has to be copied because p_data lies in the header buffer, which the next segment
    // overwrites. The callers make sure there is at least one byte.
    entry->m_data = static_cast<TVX_BYTE *>(tvx_malloc(p_size));
    TVX_FAIL_IF(!entry->m_data, p_manager, TVX_MSG_ERROR, "Not enough memory to read PP%c marker\n", p_kind - 32);
    memcpy(entry->m_data, p_data, p_size);
    entry->m_data_size = p_size;
    return TVX_TRUE;
}

// Appends bytes to a tile's packed headers; the capacity doubles so that
// many small tile-parts stay linear.
TVX_BOOL append_packed(tvx_tcp_t *p_tcp, const TVX_BYTE *p_data, TVX_UINT32 p_size) {
    if (p_size == 0) return TVX_TRUE;
    // Sizes are kept in 32 bits, so the sum is tested before it is formed. A failure leaves the
    // bytes gathered so far as they were.
    if (p_tcp->m_packed_headers_size > UINT32_MAX - p_size) return TVX_FALSE;
    const TVX_UINT32 needed = p_tcp->m_packed_headers_size + p_size;
    if (!tvx_grow_array(&p_tcp->m_packed_headers, &p_tcp->m_packed_headers_capacity, needed, TVX_GROW_DOUBLE))
        return TVX_FALSE;
    memcpy(p_tcp->m_packed_headers + p_tcp->m_packed_headers_size, p_data, p_size);
    p_tcp->m_packed_headers_size = needed;
    return TVX_TRUE;
}

// Moves the PPT segments of the tile-part header just finished, in Zppt
// order, behind the tile's packed headers; Zppt restarts with each header.
TVX_BOOL flush_ppt_segments(tvx_tcp_t *p_tcp) {
    TVX_BOOL ok = TVX_TRUE;
    if (p_tcp->ppt_markers) {
        for (TVX_UINT32 i = 0; i < p_tcp->ppt_markers_count; ++i) {
            tvx_ppx *seg = &p_tcp->ppt_markers[i];
            // After a failed append the loop goes on, but just to free the remaining segments, so
            // the list is empty in both outcomes.
            if (seg->m_data && ok) ok = append_packed(p_tcp, seg->m_data, seg->m_data_size);
            tvx_free_clear(seg->m_data);
            seg->m_data_size = 0;
        }
        tvx_free_clear(p_tcp->ppt_markers);
    }
    p_tcp->ppt_markers_count = 0;
    return ok;
}

// A tile read again from its first tile-part starts its gathered headers
// and tile-part POC state afresh.
void restart_tile_reading(tvx_tcp_t *p_tcp) {
    // The size goes back to 0 while buffer and capacity stay, so a repeated read writes into the
    // memory it already has.
    p_tcp->m_packed_headers_size = 0;
    release_ppt(p_tcp);
    p_tcp->ppt_data_size = 0;
    p_tcp->ppt_len = 0;
    p_tcp->m_poc_from_tph = 0;
}

inline tvx_j2k_dec_t *decoder_of(tvx_j2k_t *p_j2k) { return &p_j2k->m_specific_param.m_decoder; }

// Rank of the tile-part whose SOT is at p_pos in the codestream, or
// UINT32_MAX when it cannot be told (no memory).
TVX_UINT32 tile_part_rank(tvx_j2k_t *p_j2k, TVX_OFF_T p_pos) {
    tvx_j2k_dec_t *dec = decoder_of(p_j2k);
    tvx_j2k_tlm_info_t *tlm = &dec->m_tlm;
    // With a usable TLM table the rank can be found without having read the earlier tile-parts,
    // which matters when a window makes the decoder jump. The positions are running sums, made at
    // the first call and kept: lengths 1000 and 500 after a header ending at 200 give 200 and
    // 1200, so position 1200 has rank 1.
    if (!tlm->m_is_invalid && tlm->m_entries_count > 0) {
        if (!dec->m_tlm_sot_positions) {
            dec->m_tlm_sot_positions =
                static_cast<TVX_OFF_T *>(tvx_malloc(static_cast<size_t>(tlm->m_entries_count) * sizeof(TVX_OFF_T)));
            if (dec->m_tlm_sot_positions) {
                TVX_OFF_T off = p_j2k->cstr_index->main_head_end;
                for (TVX_UINT32 i = 0; i < tlm->m_entries_count; ++i) {
                    dec->m_tlm_sot_positions[i] = off;
                    off += tlm->m_tile_part_infos[i].m_length;
                }
            }
        }
        if (dec->m_tlm_sot_positions) {
            TVX_UINT32 lo = 0, hi = tlm->m_entries_count;
            while (lo < hi) {
                const TVX_UINT32 mid = lo + (hi - lo) / 2;
                if (dec->m_tlm_sot_positions[mid] < p_pos)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // A position that the table does not contain means that it does not describe this
            // stream correctly, and the search goes on in the list of SOTs actually met.
            if (lo < tlm->m_entries_count && dec->m_tlm_sot_positions[lo] == p_pos) return lo;
        }
    }
    // Tile-parts read in sequence: rank among the SOTs met so far.
    TVX_UINT32 lo = 0, hi = dec->m_nb_sot_positions;
    while (lo < hi) {
        const TVX_UINT32 mid = lo + (hi - lo) / 2;
        if (dec->m_sot_positions[mid] < p_pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The list is sorted and free of repeats, so a tile-part read a second time gets its old rank.
    // A new position is inserted in order. Its rank equals the number of tile-parts in front of it
    // if those have all been met, which is why read_sot asks for the rank of skipped tiles too.
    if (lo < dec->m_nb_sot_positions && dec->m_sot_positions[lo] == p_pos) return lo;
    if (dec->m_nb_sot_positions == dec->m_max_sot_positions &&
        !tvx_grow_array(&dec->m_sot_positions, &dec->m_max_sot_positions,
                        static_cast<TVX_UINT64>(dec->m_max_sot_positions) * 2 + 16))
        return UINT32_MAX;
    memmove(dec->m_sot_positions + lo + 1, dec->m_sot_positions + lo,
            static_cast<size_t>(dec->m_nb_sot_positions - lo) * sizeof(TVX_OFF_T));
    dec->m_sot_positions[lo] = p_pos;
    ++dec->m_nb_sot_positions;
    return lo;
}

}  // namespace

TVX_BOOL tvx_j2k_read_ppm(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    tvx_cp_t *cp = &p_j2k->m_cp;
    TVX_FAIL_IF(p_header_size < 2, p_manager, TVX_MSG_ERROR, "Error reading PPM marker\n");
    cp->ppm = 1;
    // The first byte is the index that orders the segments; the rest is kept as it is. Chunks
    // cannot be told apart yet, because one may have started in a segment that has not arrived.
    return store_ppx(&cp->ppm_markers, &cp->ppm_markers_count, p_header_data[0], p_header_data + 1, p_header_size - 1,
                     'm', p_manager);
}

TVX_BOOL tvx_j2k_merge_ppm(tvx_cp_t *p_cp, tvx_event_mgr_t *p_manager) {
    if (!p_cp->ppm) return TVX_TRUE;

    // First pass: walks over the segments in index order, checks them and adds up sizes, without
    // copying. A chunk is a four-byte length and that many bytes. Its bytes may continue in the
    // next segments, and carry is how many are still owed. A segment of 10 bytes that starts a
    // chunk of 20 supplies 6 of them and leaves a carry of 14.
    TVX_UINT32 total = 0, carry = 0, chunks = 0;
    for (TVX_UINT32 i = 0; i < p_cp->ppm_markers_count; ++i) {
        const TVX_BYTE *buf = p_cp->ppm_markers[i].m_data;
        if (!buf) continue;
        TVX_UINT32 size = p_cp->ppm_markers[i].m_data_size;
        if (carry >= size) {
            carry -= size;
            continue;
        }
        buf += carry;
        size -= carry;
        carry = 0;
        while (size > 0) {
            // The bytes of a chunk may be split over segments, but its length field may not.
            TVX_FAIL_IF(size < 4, p_manager, TVX_MSG_ERROR, "Not enough bytes to read Nppm\n");
            const TVX_UINT32 nppm = read_be(buf, 4);
            buf += 4;
            size -= 4;
            TVX_FAIL_IF(total > UINT32_MAX - nppm, p_manager, TVX_MSG_ERROR, "Too large value for Nppm\n");
            total += nppm;
            ++chunks;
            if (size >= nppm) {
                buf += nppm;
                size -= nppm;
            } else {
                carry = nppm - size;
                size = 0;
            }
        }
    }
    // A chunk that is still open after the last segment is an error. It also means that carry is 0
    // here, which the second pass needs as its starting value.
    TVX_FAIL_IF(carry != 0, p_manager, TVX_MSG_ERROR, "Corrupted PPM markers\n");
    p_cp->ppm_buffer = static_cast<TVX_BYTE *>(tvx_malloc(total));
    // One entry more than there are chunks, so that the length of chunk i is start i + 1 less
    // start i for the last one too.
    p_cp->ppm_chunk_starts =
        p_cp->ppm_buffer ? static_cast<TVX_UINT32 *>(tvx_malloc((static_cast<size_t>(chunks) + 1) * sizeof(TVX_UINT32)))
                         : nullptr;
    if (!p_cp->ppm_chunk_starts) {
        tvx_free_clear(p_cp->ppm_buffer);
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to read PPM marker\n");
        return TVX_FALSE;
    }
    p_cp->ppm_len = total;

    // Second pass: the same walk, now copying. It repeats the steps of the first pass exactly and
    // relies on its checks, so a change to one has to be made in the other. Segments are freed as
    // they are used up, and afterwards their array, which leaves the merged buffer and the table
    // of starts.
    TVX_UINT32 pos = 0, chunk = 0;
    for (TVX_UINT32 i = 0; i < p_cp->ppm_markers_count; ++i) {
        TVX_BYTE *seg = p_cp->ppm_markers[i].m_data;
        if (!seg) continue;
        const TVX_BYTE *buf = seg;
        TVX_UINT32 size = p_cp->ppm_markers[i].m_data_size;
        if (carry >= size) {
            memcpy(p_cp->ppm_buffer + pos, buf, size);
            pos += size;
            carry -= size;
        } else {
            memcpy(p_cp->ppm_buffer + pos, buf, carry);
            pos += carry;
            buf += carry;
            size -= carry;
            carry = 0;
            while (size > 0) {
                const TVX_UINT32 nppm = read_be(buf, 4);
                buf += 4;
                size -= 4;
                p_cp->ppm_chunk_starts[chunk++] = pos;
                if (size >= nppm) {
                    memcpy(p_cp->ppm_buffer + pos, buf, nppm);
                    pos += nppm;
                    buf += nppm;
                    size -= nppm;
                } else {
                    memcpy(p_cp->ppm_buffer + pos, buf, size);
                    pos += size;
                    carry = nppm - size;
                    size = 0;
                }
            }
        }
        tvx_free(seg);
        p_cp->ppm_markers[i].m_data = nullptr;
        p_cp->ppm_markers[i].m_data_size = 0;
    }
    // Closes the table for the last chunk. Chunk number i belongs to the tile-part of rank i,
    // counted over the whole codestream and not within a tile.
    p_cp->ppm_chunk_starts[chunk] = pos;
    p_cp->ppm_chunks_count = chunk;
    p_cp->ppm_data = p_cp->ppm_buffer;
    p_cp->ppm_data_size = p_cp->ppm_len;
    tvx_free_clear(p_cp->ppm_markers);
    p_cp->ppm_markers_count = 0;
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_ppt(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    TVX_FAIL_IF(p_header_size < 2, p_manager, TVX_MSG_ERROR, "Error reading PPT marker\n");
    TVX_FAIL_IF(p_j2k->m_cp.ppm, p_manager, TVX_MSG_ERROR,
                "Error reading PPT marker: packet header have been previously found in the main header (PPM "
                "marker).\n");
    // The tile's record is used directly, not through writable_tcp: packed headers are kept for
    // each tile and are not part of the arrays shared with the defaults.
    tvx_tcp_t *tcp = &p_j2k->m_cp.tcps[p_j2k->m_current_tile_number];
    tcp->ppt = 1;
    return store_ppx(&tcp->ppt_markers, &tcp->ppt_markers_count, p_header_data[0], p_header_data + 1, p_header_size - 1,
                     't', p_manager);
}

TVX_BOOL tvx_j2k_merge_ppt(tvx_tcp_t *p_tcp, tvx_event_mgr_t *p_manager) {
    // A buffer already in place would be lost. tvx_j2k_read_sot clears it when a tile is read
    // again from its first tile-part.
    TVX_FAIL_IF(p_tcp->ppt_buffer, p_manager, TVX_MSG_ERROR, "tvx_j2k_merge_ppt() has already been called\n");
    if (!p_tcp->ppt) return TVX_TRUE;
    TVX_FAIL_IF(!flush_ppt_segments(p_tcp), p_manager, TVX_MSG_ERROR, "Not enough memory to read PPT marker\n");
    // The gathered bytes change owner instead of being copied, so m_packed_headers is emptied and
    // release_ppt frees them later. ppt_data and ppt_len are the reading position and can be reset
    // from ppt_buffer and ppt_data_size when the tile is decoded again.
    p_tcp->ppt_buffer = p_tcp->m_packed_headers;
    p_tcp->ppt_data_size = p_tcp->m_packed_headers_size;
    p_tcp->m_packed_headers = nullptr;
    p_tcp->m_packed_headers_size = 0;
    p_tcp->m_packed_headers_capacity = 0;
    p_tcp->ppt_data = p_tcp->ppt_buffer;
    p_tcp->ppt_len = p_tcp->ppt_data_size;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- multi-component transform

void tvx_j2k_read_int16_to_float(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem) {
    const TVX_BYTE *src = static_cast<const TVX_BYTE *>(p_src);
    TVX_FLOAT32 *dest = static_cast<TVX_FLOAT32 *>(p_dest);
    for (TVX_UINT32 i = 0; i < p_nb_elem; ++i)
        dest[i] = static_cast<TVX_FLOAT32>(read_be(src + 2 * static_cast<size_t>(i), 2));
}
void tvx_j2k_read_int32_to_float(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem) {
    const TVX_BYTE *src = static_cast<const TVX_BYTE *>(p_src);
    TVX_FLOAT32 *dest = static_cast<TVX_FLOAT32 *>(p_dest);
    for (TVX_UINT32 i = 0; i < p_nb_elem; ++i)
        dest[i] = static_cast<TVX_FLOAT32>(read_be(src + 4 * static_cast<size_t>(i), 4));
}
void tvx_j2k_read_float32_to_float(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem) {
    const TVX_BYTE *src = static_cast<const TVX_BYTE *>(p_src);
    TVX_FLOAT32 *dest = static_cast<TVX_FLOAT32 *>(p_dest);
    for (TVX_UINT32 i = 0; i < p_nb_elem; ++i) tvx_read_float(src + 4 * static_cast<size_t>(i), &dest[i]);
}
void tvx_j2k_read_float64_to_float(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem) {
    const TVX_BYTE *src = static_cast<const TVX_BYTE *>(p_src);
    TVX_FLOAT32 *dest = static_cast<TVX_FLOAT32 *>(p_dest);
    for (TVX_UINT32 i = 0; i < p_nb_elem; ++i) {
        TVX_FLOAT64 v;
        tvx_read_double(src + 8 * static_cast<size_t>(i), &v);
        // Narrowed to single precision, the type of the decoding matrix.
        dest[i] = static_cast<TVX_FLOAT32>(v);
    }
}
void tvx_j2k_read_int16_to_int32(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem) {
    const TVX_BYTE *src = static_cast<const TVX_BYTE *>(p_src);
    TVX_INT32 *dest = static_cast<TVX_INT32 *>(p_dest);
    for (TVX_UINT32 i = 0; i < p_nb_elem; ++i)
        dest[i] = static_cast<TVX_INT32>(read_be(src + 2 * static_cast<size_t>(i), 2));
}
void tvx_j2k_read_int32_to_int32(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem) {
    const TVX_BYTE *src = static_cast<const TVX_BYTE *>(p_src);
    TVX_INT32 *dest = static_cast<TVX_INT32 *>(p_dest);
    for (TVX_UINT32 i = 0; i < p_nb_elem; ++i)
        dest[i] = static_cast<TVX_INT32>(read_be(src + 4 * static_cast<size_t>(i), 4));
}

namespace {
// Truncation toward zero, saturated: out-of-range values would be undefined.
TVX_INT32 float_to_int32(TVX_FLOAT64 v) {
    // Only NaN differs from itself, and it becomes 0. The limits are tested as doubles, which hold
    // both of them exactly; a float argument is widened without loss. 1e10 gives INT32_MAX and
    // -3.7 gives -3.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<TVX_INT32>(v);
}
}  // namespace

void tvx_j2k_read_float32_to_int32(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem) {
    const TVX_BYTE *src = static_cast<const TVX_BYTE *>(p_src);
    TVX_INT32 *dest = static_cast<TVX_INT32 *>(p_dest);
    for (TVX_UINT32 i = 0; i < p_nb_elem; ++i) {
        TVX_FLOAT32 v;
        tvx_read_float(src + 4 * static_cast<size_t>(i), &v);
        dest[i] = float_to_int32(v);
    }
}
void tvx_j2k_read_float64_to_int32(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem) {
    const TVX_BYTE *src = static_cast<const TVX_BYTE *>(p_src);
    TVX_INT32 *dest = static_cast<TVX_INT32 *>(p_dest);
    for (TVX_UINT32 i = 0; i < p_nb_elem; ++i) {
        TVX_FLOAT64 v;
        tvx_read_double(src + 8 * static_cast<size_t>(i), &v);
        dest[i] = float_to_int32(v);
    }
}

namespace {
using mct_converter = void (*)(const void *, void *, TVX_UINT32);
// Both tables are indexed by the element type of an MCT record, in the order 16-bit integer,
// 32-bit integer, float, double. tvx_j2k_add_mct uses the same index for MCT_ELEMENT_SIZE, so the
// three must stay in step. Callers mask the type to two bits, which keeps it within the four
// entries.
constexpr mct_converter j2k_mct_read_functions_to_float[] = {tvx_j2k_read_int16_to_float, tvx_j2k_read_int32_to_float,
                                                             tvx_j2k_read_float32_to_float,
                                                             tvx_j2k_read_float64_to_float};
constexpr mct_converter j2k_mct_read_functions_to_int32[] = {tvx_j2k_read_int16_to_int32, tvx_j2k_read_int32_to_int32,
                                                             tvx_j2k_read_float32_to_int32,
                                                             tvx_j2k_read_float64_to_int32};

// Finds a record by the index stored in its segment, which is not its place in the array. The
// pointer stays good until the array is enlarged, when tvx_j2k_read_mct adjusts the references
// held by MCC records.
tvx_mct_data_t *find_mct_record(tvx_tcp_t *p_tcp, TVX_UINT32 p_index) {
    for (TVX_UINT32 i = 0; i < p_tcp->m_nb_mct_records; ++i)
        if (p_tcp->m_mct_records[i].m_index == p_index) return &p_tcp->m_mct_records[i];
    return nullptr;
}
}  // namespace

TVX_BOOL tvx_j2k_read_mct(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    tvx_tcp_t *tcp = writable_tcp(p_j2k, p_manager);
    if (!tcp) return TVX_FALSE;
    TVX_FAIL_IF(p_header_size < 2, p_manager, TVX_MSG_ERROR, "Error reading MCT marker\n");
    // A segment that continues another one is skipped with a warning; the header goes on without
    // its data.
    if (read_be(p_header_data, 2) != 0) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "Cannot take in charge mct data within multiple MCT records\n");
        return TVX_TRUE;
    }
    TVX_FAIL_IF(p_header_size <= 6, p_manager, TVX_MSG_ERROR, "Error reading MCT marker\n");
    const TVX_UINT32 imct = read_be(p_header_data + 2, 2);
    // One word carries three fields: the index in the low eight bits, the array type in the next
    // two and the element type in the two above. 0x0905 is index 5, array type 1, element type 2.
    const TVX_UINT32 idx = imct & 0xff;
    tvx_mct_data_t *rec = find_mct_record(tcp, idx);
    if (!rec) {
        if (tcp->m_nb_mct_records == tcp->m_nb_max_mct_records) {
            const TVX_UINT32 new_max = tcp->m_nb_max_mct_records + TVX_J2K_MCT_DEFAULT_NB_RECORDS;
            // A fresh array, so that the MCC references can be rebased from
            // the old one while it still exists.
            tvx_mct_data_t *fresh = static_cast<tvx_mct_data_t *>(tvx_calloc(new_max, sizeof(tvx_mct_data_t)));
            if (!fresh) {
                // Without the larger array the old one is given up entirely. The MCC records point
                // into it, so their references have to be cleared before anyone follows them.
                for (TVX_UINT32 i = 0; i < tcp->m_nb_mct_records; ++i) tvx_free(tcp->m_mct_records[i].m_data);
                tvx_free_clear(tcp->m_mct_records);
                tcp->m_nb_max_mct_records = 0;
                tcp->m_nb_mct_records = 0;
                for (TVX_UINT32 i = 0; i < tcp->m_nb_mcc_records; ++i) {
                    tcp->m_mcc_records[i].m_decorrelation_array = nullptr;
                    tcp->m_mcc_records[i].m_offset_array = nullptr;
                }
                tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to read MCT marker\n");
                return TVX_FALSE;
            }
            if (tcp->m_nb_mct_records)
                memcpy(fresh, tcp->m_mct_records, tcp->m_nb_mct_records * sizeof(tvx_mct_data_t));
            // The references of MCC records are moved to the same places in the new array. This
            // must happen while the old array still exists, because the place is found by
            // subtracting its start.
            for (TVX_UINT32 i = 0; i < tcp->m_nb_mcc_records; ++i) {
                tvx_simple_mcc_decorrelation_data_t *mcc = &tcp->m_mcc_records[i];
                if (mcc->m_decorrelation_array)
                    mcc->m_decorrelation_array = fresh + (mcc->m_decorrelation_array - tcp->m_mct_records);
                if (mcc->m_offset_array) mcc->m_offset_array = fresh + (mcc->m_offset_array - tcp->m_mct_records);
            }
            tvx_free(tcp->m_mct_records);
            tcp->m_mct_records = fresh;
            tcp->m_nb_max_mct_records = new_max;
        }
        rec = &tcp->m_mct_records[tcp->m_nb_mct_records];
        memset(rec, 0, sizeof(*rec));
        ++tcp->m_nb_mct_records;
    }
    // A segment with a known index replaces the data of that record in place, so MCC records that
    // refer to it see the new data. Clearing pointer and size first leaves the record valid but
    // empty if the function returns early.
    tvx_free_clear(rec->m_data);
    rec->m_data_size = 0;
    rec->m_index = idx;
    rec->m_array_type = static_cast<J2K_MCT_ARRAY_TYPE>((imct >> 8) & 3);
    rec->m_element_type = static_cast<J2K_MCT_ELEMENT_TYPE>((imct >> 10) & 3);
    if (read_be(p_header_data + 4, 2) != 0) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "Cannot take in charge multiple MCT markers\n");
        return TVX_TRUE;
    }
    const TVX_UINT32 size = p_header_size - 6;
    rec->m_data = static_cast<TVX_BYTE *>(tvx_malloc(size));
    TVX_FAIL_IF(!rec->m_data, p_manager, TVX_MSG_ERROR, "Error reading MCT marker\n");
    memcpy(rec->m_data, p_header_data + 6, size);
    rec->m_data_size = size;
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_mcc(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    // An MCC segment ties a component collection to the MCT arrays that transform it. What is
    // supported is one collection that takes all its components in order and puts them out in the
    // same order. Other forms give a warning and are left unused, while a body too short for its
    // own counts is an error.
    tvx_tcp_t *tcp = writable_tcp(p_j2k, p_manager);
    if (!tcp) return TVX_FALSE;
    TVX_FAIL_IF(p_header_size < 2, p_manager, TVX_MSG_ERROR, "Error reading MCC marker\n");
    if (read_be(p_header_data, 2) != 0) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "Cannot take in charge multiple data spanning\n");
        return TVX_TRUE;
    }
    TVX_FAIL_IF(p_header_size < 7, p_manager, TVX_MSG_ERROR, "Error reading MCC marker\n");
    const TVX_UINT32 imcc = p_header_data[2];
    tvx_simple_mcc_decorrelation_data_t *rec = nullptr;
    for (TVX_UINT32 i = 0; i < tcp->m_nb_mcc_records; ++i)
        if (tcp->m_mcc_records[i].m_index == imcc) rec = &tcp->m_mcc_records[i];
    // A new record is filled in its place behind the counted ones and counted at the very end. An
    // early return with a warning thus leaves it out, and the next segment reuses the place.
    const TVX_BOOL new_record = rec == nullptr;
    if (new_record) {
        if (tcp->m_nb_mcc_records == tcp->m_nb_max_mcc_records &&
            !tvx_grow_array(&tcp->m_mcc_records, &tcp->m_nb_max_mcc_records,
                            static_cast<TVX_UINT64>(tcp->m_nb_max_mcc_records) + TVX_J2K_MCC_DEFAULT_NB_RECORDS,
                            TVX_GROW_ZERO)) {
            tvx_free_clear(tcp->m_mcc_records);
            tcp->m_nb_max_mcc_records = 0;
            tcp->m_nb_mcc_records = 0;
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to read MCC marker\n");
            return TVX_FALSE;
        }
        rec = &tcp->m_mcc_records[tcp->m_nb_mcc_records];
        memset(rec, 0, sizeof(*rec));
    }
    rec->m_index = imcc;
    if (read_be(p_header_data + 3, 2) != 0) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "Cannot take in charge multiple data spanning\n");
        return TVX_TRUE;
    }
    const TVX_UINT32 nb_collections = read_be(p_header_data + 5, 2);
    if (nb_collections > 1) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "Cannot take in charge multiple collections\n");
        return TVX_TRUE;
    }
    const TVX_BYTE *buf = p_header_data + 7;
    TVX_UINT32 left = p_header_size - 7;
    if (nb_collections == 1) {
        TVX_FAIL_IF(left < 3, p_manager, TVX_MSG_ERROR, "Error reading MCC marker\n");
        if (buf[0] != 1) {
            tvx_event_msg(p_manager, TVX_MSG_WARNING,
                          "Cannot take in charge collections other than array decorrelation\n");
            return TVX_TRUE;
        }
        const TVX_UINT32 nmcci = read_be(buf + 1, 2);
        buf += 3;
        left -= 3;
        // The top bit of the count selects the width of the indices and the other bits are the
        // count: 0x8003 means three indices of two bytes each.
        TVX_UINT32 room = 1 + (nmcci >> 15);
        rec->m_nb_comps = nmcci & 0x7fff;
        // The sum is formed in 64 bits and includes the two bytes of the output count that follows
        // the list, so the reads up to that point are covered. The second check below does the
        // same with the three bytes of the last field.
        TVX_FAIL_IF(static_cast<TVX_UINT64>(left) < static_cast<TVX_UINT64>(room) * rec->m_nb_comps + 2, p_manager,
                    TVX_MSG_ERROR, "Error reading MCC marker\n");
        left -= room * rec->m_nb_comps + 2;
        for (TVX_UINT32 j = 0; j < rec->m_nb_comps; ++j, buf += room) {
            if (read_be(buf, room) != j) {
                tvx_event_msg(p_manager, TVX_MSG_WARNING, "Cannot take in charge collections with indix shuffle\n");
                return TVX_TRUE;
            }
        }
        const TVX_UINT32 mmcci = read_be(buf, 2);
        buf += 2;
        room = 1 + (mmcci >> 15);
        const TVX_UINT32 nb_out = mmcci & 0x7fff;
        if (nb_out != rec->m_nb_comps) {
            tvx_event_msg(p_manager, TVX_MSG_WARNING,
                          "Cannot take in charge collections without same number of indixes\n");
            return TVX_TRUE;
        }
        TVX_FAIL_IF(static_cast<TVX_UINT64>(left) < static_cast<TVX_UINT64>(room) * nb_out + 3, p_manager,
                    TVX_MSG_ERROR, "Error reading MCC marker\n");
        left -= room * nb_out + 3;
        for (TVX_UINT32 j = 0; j < nb_out; ++j, buf += room) {
            if (read_be(buf, room) != j) {
                tvx_event_msg(p_manager, TVX_MSG_WARNING, "Cannot take in charge collections with indix shuffle\n");
                return TVX_TRUE;
            }
        }
        // The last field names the two arrays by index: 0x010203 stands for matrix 3 and offsets
        // 2, with the bit for a reversible transform set. Index 0 means there is none. A named
        // array must already have been read, so the MCT segments have to come before the MCC that
        // uses them.
        const TVX_UINT32 tmcci = read_be(buf, 3);
        buf += 3;
        rec->m_is_irreversible = ((tmcci >> 16) & 1) ? 0 : 1;
        rec->m_decorrelation_array = nullptr;
        rec->m_offset_array = nullptr;
        const TVX_UINT32 deco = tmcci & 0xff;
        const TVX_UINT32 offset = (tmcci >> 8) & 0xff;
        if (deco) {
            rec->m_decorrelation_array = find_mct_record(tcp, deco);
            TVX_FAIL_IF(!rec->m_decorrelation_array, p_manager, TVX_MSG_ERROR, "Error reading MCC marker\n");
        }
        if (offset) {
            rec->m_offset_array = find_mct_record(tcp, offset);
            TVX_FAIL_IF(!rec->m_offset_array, p_manager, TVX_MSG_ERROR, "Error reading MCC marker\n");
        }
    }
    // The sizes were taken off as the parts were read, so bytes beyond the described collection
    // show up here.
    TVX_FAIL_IF(left != 0, p_manager, TVX_MSG_ERROR, "Error reading MCC marker\n");
    if (new_record) ++tcp->m_nb_mcc_records;
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_add_mct(tvx_tcp_t *p_tcp, tvx_image_t *p_image, TVX_UINT32 p_index) {
    const tvx_simple_mcc_decorrelation_data_t *mcc = nullptr;
    for (TVX_UINT32 i = 0; i < p_tcp->m_nb_mcc_records; ++i)
        if (p_tcp->m_mcc_records[i].m_index == p_index) {
            mcc = &p_tcp->m_mcc_records[i];
            break;
        }
    // A stage that names an unknown record, or one for a different number of components, is passed
    // over without an error: the transform is simply not set.
    if (!mcc || mcc->m_nb_comps != p_image->numcomps) return TVX_TRUE;
    const TVX_UINT64 nb = p_image->numcomps;

    if (const tvx_mct_data_t *deco = mcc->m_decorrelation_array) {
        const TVX_UINT32 type = static_cast<TVX_UINT32>(deco->m_element_type) & 3;
        // The matrix has one row and one column for each component, nine elements for three
        // components. The exact match is needed because the converter below reads that many
        // elements without checking. The product is formed in 64 bits.
        if (static_cast<TVX_UINT64>(deco->m_data_size) != MCT_ELEMENT_SIZE[type] * nb * nb) return TVX_FALSE;
        tvx_free(p_tcp->m_mct_decoding_matrix);
        p_tcp->m_mct_decoding_matrix =
            static_cast<TVX_FLOAT32 *>(tvx_malloc(static_cast<size_t>(nb * nb) * sizeof(TVX_FLOAT32)));
        if (!p_tcp->m_mct_decoding_matrix) return TVX_FALSE;
        j2k_mct_read_functions_to_float[type](deco->m_data, p_tcp->m_mct_decoding_matrix,
                                              static_cast<TVX_UINT32>(nb * nb));
    }
    if (const tvx_mct_data_t *off = mcc->m_offset_array) {
        const TVX_UINT32 type = static_cast<TVX_UINT32>(off->m_element_type) & 3;
        if (static_cast<TVX_UINT64>(off->m_data_size) != MCT_ELEMENT_SIZE[type] * nb) return TVX_FALSE;
        TVX_INT32 *values = static_cast<TVX_INT32 *>(tvx_malloc(static_cast<size_t>(nb) * sizeof(TVX_INT32)));
        if (!values) return TVX_FALSE;
        j2k_mct_read_functions_to_int32[type](off->m_data, values, static_cast<TVX_UINT32>(nb));
        // The offsets take the place of the level shifts, one for each component, after having
        // been converted to integers.
        for (TVX_UINT32 i = 0; i < nb; ++i) p_tcp->tccps[i].m_dc_level_shift = values[i];
        tvx_free(values);
    }
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_mco(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    tvx_tcp_t *tcp = writable_tcp(p_j2k, p_manager);
    if (!tcp) return TVX_FALSE;
    tvx_image_t *image = p_j2k->m_private_image;
    TVX_FAIL_IF(p_header_size < 1, p_manager, TVX_MSG_ERROR, "Error reading MCO marker\n");
    const TVX_UINT32 nb_stages = p_header_data[0];
    if (nb_stages > 1) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "Cannot take in charge multiple transformation stages.\n");
        return TVX_TRUE;
    }
    TVX_FAIL_IF(p_header_size != nb_stages + 1, p_manager, TVX_MSG_WARNING, "Error reading MCO marker\n");
    // The segment replaces the transform as a whole: shifts and matrix are cleared, then the named
    // stage sets them again. With no stage both stay cleared. The MCC records it names must have
    // been read before.
    for (TVX_UINT32 i = 0; i < image->numcomps; ++i) tcp->tccps[i].m_dc_level_shift = 0;
    tvx_free_clear(tcp->m_mct_decoding_matrix);
    for (TVX_UINT32 i = 0; i < nb_stages; ++i)
        if (!tvx_j2k_add_mct(tcp, image, p_header_data[1 + i])) return TVX_FALSE;
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_cbd(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    tvx_image_t *image = p_j2k->m_private_image;
    // The size is tested first, so the count can be read from a body known to hold two bytes more
    // than there are components.
    TVX_FAIL_IF(static_cast<TVX_UINT64>(p_header_size) != static_cast<TVX_UINT64>(image->numcomps) + 2 ||
                    read_be(p_header_data, 2) != image->numcomps,
                p_manager, TVX_MSG_ERROR, "Crror reading CBD marker\n");
    for (TVX_UINT32 i = 0; i < image->numcomps; ++i) {
        // The same coding as in SIZ: the top bit is the sign, the rest is the precision less one.
        // The values replace those from SIZ in the codec's image.
        const TVX_UINT32 v = p_header_data[2 + i];
        tvx_image_comp_t *comp = &image->comps[i];
        comp->sgnd = v >> 7;
        comp->prec = (v & 0x7f) + 1;
        TVX_FAIL_IF(comp->prec > 31, p_manager, TVX_MSG_ERROR,
                    "Invalid values for comp = %d : prec=%u (should be between 1 and 38 according to the "
                    "JPEG2000 norm. Torvix only supports up to 31)\n",
                    static_cast<int>(i), comp->prec);
    }
    return TVX_TRUE;
}

// ---------------------------------------------------------------- tile-part markers

TVX_BOOL tvx_j2k_get_sot_values(const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size, TVX_UINT32 *p_tile_no,
                                TVX_UINT32 *p_tot_len, TVX_UINT32 *p_current_part, TVX_UINT32 *p_num_parts,
                                tvx_event_mgr_t *p_manager) {
    // Takes the body apart without judging the values. It is used for a SOT that is being read and
    // also for the look-ahead, which must not change the decoder.
    TVX_FAIL_IF(p_header_size != 8, p_manager, TVX_MSG_ERROR, "Error reading SOT marker\n");
    *p_tile_no = read_be(p_header_data, 2);
    *p_tot_len = read_be(p_header_data + 2, 4);
    *p_current_part = p_header_data[6];
    *p_num_parts = p_header_data[7];
    return TVX_TRUE;
}

// Opens a tile-part: checks its place among the tile's parts, decides whether the tile is wanted,
// updates the index and prepares the tile's record for the markers that follow. It also sets
// m_sot_length and m_state, on which read_segment and target_tcp depend from here on.
TVX_BOOL tvx_j2k_read_sot(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_cp_t *cp = &p_j2k->m_cp;
    TVX_UINT32 tile_no, tot_len, current_part, num_parts;
    TVX_FAIL_IF(
        !tvx_j2k_get_sot_values(p_header_data, p_header_size, &tile_no, &tot_len, &current_part, &num_parts, p_manager),
        p_manager, TVX_MSG_ERROR, "Error reading SOT marker\n");
    const TVX_UINT32 nb_tiles = cp->tw * cp->th;
    TVX_FAIL_IF(tile_no >= nb_tiles, p_manager, TVX_MSG_ERROR, "Invalid tile number %d\n", static_cast<int>(tile_no));
    // Only a valid tile number may become current: later steps index by it.
    p_j2k->m_current_tile_number = tile_no;
    tvx_tcp_t *tcp = &cp->tcps[tile_no];
    const TVX_UINT32 col = tile_no % cp->tw;
    const TVX_UINT32 row = tile_no / cp->tw;

    // The parts of a tile must come in order, and -1 as the starting number makes 0 the first.
    // When a single tile is being looked for, the others are not held to this, since seeking may
    // have left some of their parts out.
    if (dec->m_tile_ind_to_dec < 0 || static_cast<TVX_UINT32>(dec->m_tile_ind_to_dec) == tile_no) {
        TVX_FAIL_IF(static_cast<TVX_INT64>(current_part) != static_cast<TVX_INT64>(tcp->m_current_tile_part_number) + 1,
                    p_manager, TVX_MSG_ERROR, "Invalid tile part index for tile number %d. Got %d, expected %d\n",
                    static_cast<int>(tile_no), static_cast<int>(current_part),
                    static_cast<int>(tcp->m_current_tile_part_number + 1));
    }
    tcp->m_current_tile_part_number = static_cast<TVX_INT32>(current_part);

    // Twelve bytes are the SOT segment itself and two more the SOD marker, so 14 is the least for
    // a complete tile-part. 12 is let through with a warning; other values below 14 cannot be
    // right.
    if (tot_len != 0 && tot_len < 14) {
        if (tot_len == 12) {
            tvx_event_msg(p_manager, TVX_MSG_WARNING, "Empty SOT marker detected: Psot=%d.\n",
                          static_cast<int>(tot_len));
        } else {
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Psot value is not correct regards to the JPEG2000 norm: %d.\n",
                          static_cast<int>(tot_len));
            return TVX_FALSE;
        }
    }
    // Psot = 0 marks this tile-part only: a tile re-read later from an
    // earlier tile-part must not inherit it.
    dec->m_last_tile_part = 0;
    if (tot_len == 0) {
        tvx_event_msg(p_manager, TVX_MSG_INFO,
                      "Psot value of the current tile-part is equal to zero, we assuming it is the last tile-part of "
                      "the codestream.\n");
        dec->m_last_tile_part = 1;
    }
    // The count may be given in any part of the tile and was kept from an earlier one. A part
    // number at or above it means the two contradict each other.
    if (tcp->m_nb_tile_parts != 0 && current_part >= tcp->m_nb_tile_parts) {
        tvx_event_msg(p_manager, TVX_MSG_ERROR,
                      "In SOT marker, TPSot (%d) is not valid regards to the previous number of tile-part (%d), "
                      "giving up\n",
                      static_cast<int>(current_part), static_cast<int>(tcp->m_nb_tile_parts));
        dec->m_last_tile_part = 1;
        return TVX_FALSE;
    }
    TVX_UINT32 n = 0;
    if (num_parts != 0) {
        // In a codestream whose counts are one too low the announced number is raised: a count of
        // 3 then allows the part numbers 0 to 3.
        n = num_parts + (dec->m_nb_tile_parts_correction ? 1u : 0u);
        if (current_part >= n) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR,
                          "In SOT marker, TPSot (%d) is not valid regards to the current number of tile-part "
                          "(header) (%d), giving up\n",
                          static_cast<int>(current_part), static_cast<int>(n));
            dec->m_last_tile_part = 1;
            return TVX_FALSE;
        }
        tcp->m_nb_tile_parts = n;
    }
    // The last announced part has come, so tvx_j2k_read_tile_header stops after this one. If no
    // part states a count, the flag stays off and the tile is decoded when the codestream has
    // ended.
    if (tcp->m_nb_tile_parts != 0 && tcp->m_nb_tile_parts == current_part + 1) dec->m_can_decode = 1;

    // For a length of 100 this leaves 88 bytes for the remaining header segments, SOD and data.
    // When the length is not given, read_sod works it out from the stream.
    dec->m_sot_length = dec->m_last_tile_part ? 0 : tot_len - 12;
    dec->m_state = J2K_STATE_TPH;

    if (dec->m_tile_ind_to_dec == -1) {
        // Tiles are numbered row by row: with 4 tiles in a row, tile 6 is in column 2 of row 1.
        // The end limits are exclusive. The parts of skipped tiles are still counted and indexed.
        dec->m_skip_data = col < dec->m_start_tile_x || col >= dec->m_end_tile_x || row < dec->m_start_tile_y ||
                           row >= dec->m_end_tile_y;
    } else {
        dec->m_skip_data = static_cast<TVX_UINT32>(dec->m_tile_ind_to_dec) != tile_no;
    }

    if (tvx_codestream_index_t *idx = p_j2k->cstr_index) {
        tvx_tile_index_t *tile = &idx->tile_index[tile_no];
        tile->tileno = tile_no;
        tile->current_tpsno = current_part;
        // Three ways to keep the tile-part table. A valid TLM table is complete already and is
        // only checked; if it knows fewer parts than announced here, it is no longer relied on.
        // Without it the table gets the announced size, or grows part by part if there is none.
        // The stored counts are updated after the table, because tp_index_reserve reads the old
        // size from them.
        if (!dec->m_tlm.m_is_invalid) {
            if (tile->nb_tps < n) {
                tvx_event_msg(p_manager, TVX_MSG_WARNING,
                              "SOT marker for tile %u declares more tile-parts than found in TLM marker.", tile_no);
                dec->m_tlm.m_is_invalid = TVX_TRUE;
            }
        } else if (num_parts != 0) {
            if (!tp_index_reserve(idx, tile_no, n)) {
                tile->nb_tps = tile->current_nb_tps = 0;
                tvx_event_msg(p_manager, TVX_MSG_ERROR,
                              "Not enough memory to read SOT marker. Tile index allocation failed\n");
                return TVX_FALSE;
            }
            tile->nb_tps = tile->current_nb_tps = n;
        } else {
            // Without a tile-part count the table grows with the parts met.
            const TVX_UINT32 need = current_part + 1;
            if (!tile->tp_index || need > tile->current_nb_tps) {
                if (!tp_index_reserve(idx, tile_no, need)) {
                    tile->current_nb_tps = 0;
                    tvx_event_msg(p_manager, TVX_MSG_ERROR,
                                  "Not enough memory to read SOT marker. Tile index allocation failed\n");
                    return TVX_FALSE;
                }
                tile->current_nb_tps = need;
            }
        }
    }

    // Packed headers: each tile-part of a tile that is read brings its own.
    TVX_UINT32 rank = 0;
    if (cp->ppm) {
        rank = tile_part_rank(p_j2k, dec->m_marker_pos);
        TVX_FAIL_IF(rank == UINT32_MAX, p_manager, TVX_MSG_ERROR, "Not enough memory to read SOT marker\n");
    }
    if (!dec->m_skip_data) {
        // A first part starts from the main header's parameters, also when the tile was read
        // before. A later part needs them if they were released in the meantime; otherwise it goes
        // on with what earlier parts have set.
        if (current_part == 0 || !tcp->m_params_set) tvx_j2k_tile_share_defaults(p_j2k, tcp);
        if (current_part == 0) {
            restart_tile_reading(tcp);
        } else if (!flush_ppt_segments(tcp)) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to read PPT marker\n");
            return TVX_FALSE;
        }
        // Appends this tile-part's chunk of the headers packed into the main header. Parts come in
        // order, so the chunks end up in packet order. A rank beyond the last chunk adds nothing.
        if (cp->ppm && cp->ppm_chunk_starts && rank < cp->ppm_chunks_count) {
            const TVX_UINT32 start = cp->ppm_chunk_starts[rank];
            const TVX_UINT32 end = cp->ppm_chunk_starts[rank + 1];
            TVX_FAIL_IF(!append_packed(tcp, cp->ppm_buffer + start, end - start), p_manager, TVX_MSG_ERROR,
                        "Not enough memory to read PPM marker\n");
        }
    }
    return TVX_TRUE;
}

TVX_BOOL tvx_j2k_read_plt(tvx_j2k_t *, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager) {
    TVX_FAIL_IF(p_header_size == 0, p_manager, TVX_MSG_ERROR, "Error reading PLT marker\n");
    // Zplt, then 7-bit groups; the lengths themselves are not kept.
    TVX_BOOL unfinished = TVX_FALSE;
    // The top bit says that a length goes on in the next byte, so just the last byte matters: 0x81
    // 0x00 is complete and 0x81 alone is not. A body holding nothing but the index byte passes.
    for (TVX_UINT32 i = 1; i < p_header_size; ++i) unfinished = (p_header_data[i] & 0x80) != 0;
    TVX_FAIL_IF(unfinished, p_manager, TVX_MSG_ERROR, "Error reading PLT marker\n");
    return TVX_TRUE;
}

// ---------------------------------------------------------------- tile-part reading

TVX_BOOL tvx_j2k_add_tlmarker(TVX_UINT32 tileno, tvx_codestream_index_t *cstr_index, TVX_UINT32 type, TVX_OFF_T pos,
                              TVX_UINT32 len) {
    if (!cstr_index || !cstr_index->tile_index || tileno >= cstr_index->nb_of_tiles) return TVX_FALSE;
    tvx_tile_index_t *tile = &cstr_index->tile_index[tileno];
    tvx_marker_info_t *pool = cstr_index->marker_pool ? cstr_index->marker_pool + static_cast<size_t>(tileno) *
                                                                                      TVX_J2K_TILE_INDEX_POOL_MARKERS
                                                      : nullptr;
    if (!tile->marker && pool) {
        tile->marker = pool;
        tile->maxmarknum = TVX_J2K_TILE_INDEX_POOL_MARKERS;
    }
    if (static_cast<TVX_UINT64>(tile->marknum) + 1 > tile->maxmarknum) {
        // Outgrowing the pool: the entries move to an array of their own.
        const TVX_BOOL pooled = tile->marker == pool;
        tvx_marker_info_t *own = pooled ? nullptr : tile->marker;
        TVX_UINT32 capacity = pooled ? 0 : tile->maxmarknum;
        if (!tvx_grow_array(&own, &capacity,
                            static_cast<TVX_UINT64>(tile->maxmarknum) + TVX_J2K_DEFAULT_CSTR_INDEX_MARKERS)) {
            tile_markers_release(cstr_index, tileno);
            return TVX_FALSE;
        }
        // Entries in the pool cannot be enlarged where they are and are copied by hand. A list
        // that had its own memory was already moved by tvx_grow_array.
        if (pooled && tile->marknum) memcpy(own, pool, tile->marknum * sizeof(tvx_marker_info_t));
        tile->marker = own;
        tile->maxmarknum = capacity;
    }
    tvx_marker_info_t *m = &tile->marker[tile->marknum];
    m->type = static_cast<TVX_UINT16>(type);
    m->pos = static_cast<TVX_INT32>(pos);
    m->len = static_cast<TVX_INT32>(len);
    ++tile->marknum;
    // The index may hold fewer entries than TPsot claims (TLM-derived tables).
    if (type == J2K_MS_SOT && tile->tp_index && tile->current_tpsno < tile->current_nb_tps)
        tile->tp_index[tile->current_tpsno].start_pos = pos;
    return TVX_TRUE;
}

namespace {

// Makes the tile's data buffer hold at least p_size bytes, keeping what it
// holds. A tile without a buffer takes the decoder's spare when it is large
// enough. False, after a message, when memory or the budget runs out; the
// buffer is then released and m_data is null.
TVX_BOOL reserve_tile_data(tvx_j2k_t *p_j2k, tvx_tcp_t *tcp, size_t p_size, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_mem_budget_t *budget = &p_j2k->m_cp.m_budget;
    const char *what = "compressed tile data";
    if (!tcp->m_data) {
        tcp->m_data_size = 0;
        // The spare's bytes were already counted when it was allocated and stay counted, so
        // nothing changes in the budget when it moves to the tile.
        if (dec->m_spare_tile_data && dec->m_spare_tile_data_capacity >= p_size) {
            tcp->m_data = dec->m_spare_tile_data;
            tcp->m_data_capacity = dec->m_spare_tile_data_capacity;
            dec->m_spare_tile_data = nullptr;
            dec->m_spare_tile_data_capacity = 0;
            return TVX_TRUE;
        }
        // Outgrowing the spare: grow by half again, so that tiles of slowly
        // rising length reallocate only a few times.
        size_t size = p_size;
        const size_t spare = dec->m_spare_tile_data_capacity;
        // With a spare of 1000 bytes, a request for 1100 allocates 1500 and one for 2000 allocates
        // 2000. The first bound keeps the sum from wrapping.
        if (spare != 0 && spare <= SIZE_MAX / 3 && spare + spare / 2 > size) size = spare + spare / 2;
        // The spare goes, the new buffer comes.
        tvx_budget_drop(budget, &dec->m_data_held, spare);
        tvx_free_clear(dec->m_spare_tile_data);
        dec->m_spare_tile_data_capacity = 0;
        if (!tvx_budget_hold(budget, &dec->m_data_held, dec->m_data_held + size, what, p_manager)) return TVX_FALSE;
        tcp->m_data = static_cast<TVX_BYTE *>(tvx_malloc(size));
        tcp->m_data_capacity = tcp->m_data ? size : 0;
        if (!tcp->m_data) {
            tvx_budget_drop(budget, &dec->m_data_held, size);
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to decode tile\n");
            return TVX_FALSE;
        }
        return TVX_TRUE;
    }
    if (tcp->m_data_capacity >= p_size) return TVX_TRUE;
    // Only the additional bytes are reserved, because the present capacity is counted already. If
    // the buffer is then given up, both parts have to go back: the growth right after the failed
    // allocation, the old capacity below.
    const size_t growth = p_size - tcp->m_data_capacity;
    TVX_BOOL grown = TVX_FALSE;
    if (tvx_budget_hold(budget, &dec->m_data_held, dec->m_data_held + growth, what, p_manager)) {
        grown = tvx_grow_array(&tcp->m_data, &tcp->m_data_capacity, p_size);
        if (!grown) {
            tvx_budget_drop(budget, &dec->m_data_held, growth);
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to decode tile\n");
        }
    }
    if (!grown) {
        tvx_budget_drop(budget, &dec->m_data_held, tcp->m_data_capacity);
        tvx_free_clear(tcp->m_data);
        tcp->m_data_size = 0;
        tcp->m_data_capacity = 0;
        return TVX_FALSE;
    }
    return TVX_TRUE;
}

TVX_BOOL read_sod(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_tcp_t *tcp = &p_j2k->m_cp.tcps[p_j2k->m_current_tile_number];

    if (dec->m_last_tile_part) {
        // Takes what is left of the stream except two bytes for the closing EOC: 1002 bytes left
        // give 1000 of data. The result is limited to what 32 bits can hold.
        const TVX_OFF_T left = bytes_left(p_stream) - 2;
        dec->m_sot_length = left <= 0                                   ? 0
                            : left > static_cast<TVX_OFF_T>(UINT32_MAX) ? UINT32_MAX
                                                                        : static_cast<TVX_UINT32>(left);
    } else if (dec->m_sot_length >= 2) {
        dec->m_sot_length -= 2;
    }
    if (dec->m_sot_length != 0) {
        if (static_cast<TVX_OFF_T>(dec->m_sot_length) > bytes_left(p_stream)) {
            // Strict mode refuses a tile-part that the stream cannot fill. Lenient mode goes on,
            // and the short read further down marks the end of the stream.
            TVX_FAIL_IF(p_j2k->m_cp.strict, p_manager, TVX_MSG_ERROR,
                        "Tile part length size inconsistent with stream length\n");
            tvx_event_msg(p_manager, TVX_MSG_WARNING, "Tile part length size inconsistent with stream length\n");
        }
        TVX_FAIL_IF(dec->m_sot_length > UINT32_MAX - TVX_COMMON_CBLK_DATA_EXTRA, p_manager, TVX_MSG_ERROR,
                    "p_j2k->m_specific_param.m_decoder.m_sot_length > UINT_MAX - TVX_COMMON_CBLK_DATA_EXTRA");
        // Lenient mode may claim more than the stream holds; what can
        // arrive bounds the buffer.
        TVX_UINT32 want = dec->m_sot_length;
        const TVX_OFF_T left = bytes_left(p_stream);
        if (static_cast<TVX_OFF_T>(want) > left) want = left < 0 ? 0 : static_cast<TVX_UINT32>(left);
        if (!tcp->m_data) {
            if (!reserve_tile_data(p_j2k, tcp, static_cast<size_t>(want) + TVX_COMMON_CBLK_DATA_EXTRA, p_manager))
                return TVX_FALSE;
        } else {
            // Checks the whole sum in 32 bits: bytes already there, this part and the extra space.
            // m_data_size counts data only; TVX_COMMON_CBLK_DATA_EXTRA bytes are reserved behind
            // it in each case.
            TVX_FAIL_IF(tcp->m_data_size > UINT32_MAX - TVX_COMMON_CBLK_DATA_EXTRA - dec->m_sot_length, p_manager,
                        TVX_MSG_ERROR,
                        "*l_tile_len > UINT_MAX - TVX_COMMON_CBLK_DATA_EXTRA - "
                        "p_j2k->m_specific_param.m_decoder.m_sot_length");
            // Data of a further tile-part goes behind that of the earlier ones, so the tile
            // decoder sees one unbroken run of packets.
            if (!reserve_tile_data(
                    p_j2k, tcp, static_cast<size_t>(tcp->m_data_size) + want + TVX_COMMON_CBLK_DATA_EXTRA, p_manager))
                return TVX_FALSE;
        }
        // Index, then the data itself.
        const TVX_OFF_T sod_pos = tvx_stream_tell(p_stream) - 2;
        if (tvx_codestream_index_t *idx = p_j2k->cstr_index) {
            tvx_tile_index_t *tile = &idx->tile_index[p_j2k->m_current_tile_number];
            if (tile->tp_index && tile->current_tpsno < tile->current_nb_tps) {
                tile->tp_index[tile->current_tpsno].end_header = sod_pos;
                tile->tp_index[tile->current_tpsno].end_pos = sod_pos + dec->m_sot_length + 2;
            }
            TVX_FAIL_IF(
                !tvx_j2k_add_tlmarker(p_j2k->m_current_tile_number, idx, J2K_MS_SOD, sod_pos, dec->m_sot_length + 2),
                p_manager, TVX_MSG_ERROR, "Not enough memory to add tl marker\n");
        }
        TVX_SIZE_T read = 0;
        if (want) {
            read = tvx_stream_read_data(p_stream, tcp->m_data + tcp->m_data_size, want, p_manager);
            TVX_FAIL_IF(read == static_cast<TVX_SIZE_T>(-1), p_manager, TVX_MSG_ERROR, "Stream too short\n");
        }
        // Fewer bytes than announced mean that the stream ended early. The state then tells the
        // callers not to expect a marker behind the data.
        dec->m_state = read != dec->m_sot_length ? J2K_STATE_NEOC : J2K_STATE_TPHSOT;
        tcp->m_data_size += static_cast<TVX_UINT32>(read);
        return TVX_TRUE;
    }

    // A tile-part without packet data (its headers packed elsewhere, all
    // bodies empty) still delivers the tile: it must not read as missing.
    if (!tcp->m_data) {
        if (!reserve_tile_data(p_j2k, tcp, TVX_COMMON_CBLK_DATA_EXTRA, p_manager)) return TVX_FALSE;
    }
    const TVX_OFF_T sod_pos = tvx_stream_tell(p_stream) - 2;
    if (tvx_codestream_index_t *idx = p_j2k->cstr_index) {
        tvx_tile_index_t *tile = &idx->tile_index[p_j2k->m_current_tile_number];
        if (tile->tp_index && tile->current_tpsno < tile->current_nb_tps) {
            tile->tp_index[tile->current_tpsno].end_header = sod_pos;
            tile->tp_index[tile->current_tpsno].end_pos = sod_pos + 2;
        }
        TVX_FAIL_IF(!tvx_j2k_add_tlmarker(p_j2k->m_current_tile_number, idx, J2K_MS_SOD, sod_pos, 2), p_manager,
                    TVX_MSG_ERROR, "Not enough memory to add tl marker\n");
    }
    dec->m_state = J2K_STATE_TPHSOT;
    return TVX_TRUE;
}

// Looks ahead for the next tile-part of the tile: TPsot == TNsot there means
// the codestream counts its tile-parts from 1.
TVX_BOOL need_nb_tile_parts_correction(tvx_stream_private_t *p_stream, TVX_UINT32 p_tile_no,
                                       TVX_BOOL *p_correction_needed, tvx_event_mgr_t *p_manager) {
    *p_correction_needed = TVX_FALSE;
    // Without seeking the stream could not be put back, so the question stays open and the
    // codestream is taken as it is. That is not an error.
    if (!tvx_stream_has_seek(p_stream)) return TVX_TRUE;
    const TVX_OFF_T start = tvx_stream_tell(p_stream);
    if (start < 0) return TVX_TRUE;
    // Steps from one tile-part to the next by their lengths until one of the same tile appears.
    // Part numbers start at 0 and should stay below the count, so a part number equal to the count
    // shows that the count is one too low. Reaching anything other than a SOT ends the search
    // without a finding.
    for (;;) {
        TVX_UINT32 code, len;
        if (!read_marker_code(p_stream, &code, p_manager) || code != J2K_MS_SOT) break;
        TVX_FAIL_IF(!read_marker_code(p_stream, &len, p_manager), p_manager, TVX_MSG_ERROR, "Stream too short\n");
        TVX_FAIL_IF(len != 10, p_manager, TVX_MSG_ERROR, "Inconsistent marker size\n");
        TVX_BYTE body[8];
        TVX_FAIL_IF(!read_exact(p_stream, body, 8, p_manager), p_manager, TVX_MSG_ERROR, "Stream too short\n");
        TVX_UINT32 tile_no, tot_len, current_part, num_parts;
        if (!tvx_j2k_get_sot_values(body, 8, &tile_no, &tot_len, &current_part, &num_parts, p_manager))
            return TVX_FALSE;
        if (tile_no == p_tile_no) {
            *p_correction_needed = current_part == num_parts;
            break;
        }
        if (tot_len < 14) break;
        // The SOT segment of 12 bytes has been read, so the rest of the tile-part is skipped to
        // reach the next marker code.
        const TVX_OFF_T skip = static_cast<TVX_OFF_T>(tot_len) - 12;
        if (tvx_stream_skip(p_stream, skip, p_manager) != skip) break;
    }
    // The stream returns to where it was, since the caller reads the same markers again in
    // earnest.
    return tvx_stream_seek(p_stream, start, p_manager);
}

TVX_BOOL seek_to_sot(tvx_stream_private_t *p_stream, TVX_OFF_T p_pos, tvx_event_mgr_t *p_manager) {
    TVX_FAIL_IF(!tvx_stream_seek(p_stream, p_pos, p_manager), p_manager, TVX_MSG_ERROR, "Problem with seek function\n");
    TVX_UINT32 code;
    TVX_FAIL_IF(!read_marker_code(p_stream, &code, p_manager), p_manager, TVX_MSG_ERROR, "Stream too short\n");
    // On success the stream stands behind the SOT code, as read_segment expects when it is told
    // that the current marker is SOT.
    TVX_FAIL_IF(code != J2K_MS_SOT, p_manager, TVX_MSG_ERROR, "Did not get expected SOT marker\n");
    return TVX_TRUE;
}

// Once per decoder, when a tile has its announced last tile-part: a
// further tile-part of it means the codestream counts TNsot from 1.
TVX_BOOL check_nb_tile_parts_correction(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_cp_t *cp = &p_j2k->m_cp;
    // Runs when a tile first claims to be complete, as that is the first moment at which a further
    // part would be a contradiction. The check is marked as done before it is made, so it happens
    // once.
    if (!dec->m_can_decode || dec->m_nb_tile_parts_correction_checked) return TVX_TRUE;
    dec->m_nb_tile_parts_correction_checked = 1;
    TVX_BOOL needed = TVX_FALSE;
    TVX_FAIL_IF(!need_nb_tile_parts_correction(p_stream, p_j2k->m_current_tile_number, &needed, p_manager), p_manager,
                TVX_MSG_ERROR, "tvx_j2k_apply_nb_tile_parts_correction error\n");
    if (needed) {
        dec->m_can_decode = 0;
        dec->m_nb_tile_parts_correction = 1;
        const TVX_UINT32 nb_tiles = cp->tw * cp->th;
        // Raises the counts already stored; those read later are raised in tvx_j2k_read_sot.
        // Clearing m_can_decode makes the reading loop go on to the tile-part that was found.
        for (TVX_UINT32 i = 0; i < nb_tiles; ++i)
            if (cp->tcps[i].m_nb_tile_parts != 0) ++cp->tcps[i].m_nb_tile_parts;
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "Non conformant codestream TPsot==TNsot.\n");
    }
    return TVX_TRUE;
}

}  // namespace

// Reads tile-parts until one tile is ready and prepares the tile decoder for it. The stream must
// stand behind a SOT code, where the main header, the previous tile or a seek has left it. True
// with *p_go_on false means that no tile is left. On success m_state carries J2K_STATE_DATA, which
// tvx_j2k_decode_tile requires.
TVX_BOOL tvx_j2k_read_tile_header(tvx_j2k_t *p_j2k, TVX_UINT32 *p_tile_index, TVX_UINT32 *p_data_size,
                                  TVX_INT32 *p_tile_x0, TVX_INT32 *p_tile_y0, TVX_INT32 *p_tile_x1,
                                  TVX_INT32 *p_tile_y1, TVX_UINT32 *p_nb_comps, TVX_BOOL *p_go_on,
                                  tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_cp_t *cp = &p_j2k->m_cp;
    // After a failed decode the header (which the tile tree refers to) is gone.
    if (!cp->tcps || !p_j2k->m_tcd || !p_go_on || !p_j2k->m_private_image) return TVX_FALSE;
    const TVX_UINT32 nb_tiles = cp->tw * cp->th;
    if (!refuse_unsupported_tools(dec, p_manager)) return TVX_FALSE;

    TVX_UINT32 current_marker = J2K_MS_SOT;
    // After the end of the codestream nothing more is read, but tiles whose data was gathered
    // without a final count may still wait. Starting with EOC skips the loop and goes on to look
    // for them.
    if (dec->m_state == J2K_STATE_EOC) {
        current_marker = J2K_MS_EOC;
    } else if (dec->m_state != J2K_STATE_TPHSOT) {
        return TVX_FALSE;
    }

    while (!dec->m_can_decode && current_marker != J2K_MS_EOC) {
        // With a list of wanted tile-parts the stream jumps from one to the next and does not look
        // at what lies between them. When the list is used up, reading goes on in sequence.
        if (dec->m_num_intersecting_tile_parts > 0 &&
            dec->m_idx_intersecting_tile_parts < dec->m_num_intersecting_tile_parts) {
            const TVX_OFF_T pos = dec->m_intersecting_tile_parts_offset[dec->m_idx_intersecting_tile_parts++];
            if (!seek_to_sot(p_stream, pos, p_manager)) return TVX_FALSE;
            current_marker = J2K_MS_SOT;
        }

        while (current_marker != J2K_MS_SOD) {
            if (bytes_left(p_stream) == 0) {
                dec->m_state = J2K_STATE_NEOC;
                break;
            }
            TVX_BOOL at_end;
            if (!read_segment(p_j2k, p_stream, current_marker, tvx_j2k_get_marker_handler(current_marker), TVX_TRUE,
                              &at_end, p_manager))
                return TVX_FALSE;
            if (at_end) {
                dec->m_state = J2K_STATE_NEOC;
                break;
            }
            // The SOT handler has decided that the tile is not wanted, so the rest of its
            // tile-part is passed over in one step. Setting the marker to SOD ends the header loop
            // as if its end had been read.
            if (dec->m_skip_data) {
                // The length of a Psot = 0 tile-part is the rest of the stream.
                const TVX_OFF_T skip = dec->m_last_tile_part ? tvx_int64_clamp(bytes_left(p_stream) - 2, 0, INT64_MAX)
                                                             : static_cast<TVX_OFF_T>(dec->m_sot_length);
                TVX_FAIL_IF(tvx_stream_skip(p_stream, skip, p_manager) != skip, p_manager, TVX_MSG_ERROR,
                            "Stream too short\n");
                current_marker = J2K_MS_SOD;
            } else if (!read_marker_code(p_stream, &current_marker, p_manager)) {
                tvx_event_msg(p_manager, TVX_MSG_ERROR, "Stream too short\n");
                return TVX_FALSE;
            }
        }
        if (bytes_left(p_stream) == 0 && dec->m_state == J2K_STATE_NEOC) break;

        if (!dec->m_skip_data) {
            if (!read_sod(p_j2k, p_stream, p_manager)) return TVX_FALSE;
            tvx_tcp_t *tcp = &cp->tcps[p_j2k->m_current_tile_number];
            // When one tile is wanted and the TLM table is usable, its next part can be reached
            // directly. The two counts must agree and the part must be in the table, otherwise
            // reading goes on in sequence. If the stream stands there already, only the SOT code
            // has to be read.
            if (!dec->m_can_decode && dec->m_tile_ind_to_dec >= 0 &&
                static_cast<TVX_UINT32>(dec->m_tile_ind_to_dec) == p_j2k->m_current_tile_number &&
                !dec->m_tlm.m_is_invalid && tvx_stream_has_seek(p_stream)) {
                const tvx_tile_index_t *ti = &p_j2k->cstr_index->tile_index[p_j2k->m_current_tile_number];
                const TVX_UINT32 next = static_cast<TVX_UINT32>(tcp->m_current_tile_part_number + 1);
                if (tcp->m_nb_tile_parts == ti->nb_tps && next < tcp->m_nb_tile_parts && ti->tp_index &&
                    next < ti->current_nb_tps) {
                    const TVX_OFF_T target = ti->tp_index[next].start_pos;
                    if (tvx_stream_tell(p_stream) != target) {
                        if (!seek_to_sot(p_stream, target, p_manager)) return TVX_FALSE;
                    } else {
                        TVX_UINT32 code;
                        TVX_FAIL_IF(!read_marker_code(p_stream, &code, p_manager), p_manager, TVX_MSG_ERROR,
                                    "Stream too short\n");
                        TVX_FAIL_IF(code != J2K_MS_SOT, p_manager, TVX_MSG_ERROR, "Did not get expected SOT marker\n");
                    }
                    current_marker = J2K_MS_SOT;
                    continue;
                }
            }
            if (!check_nb_tile_parts_correction(p_j2k, p_stream, p_manager)) return TVX_FALSE;
        } else {
            // Tiles outside the window count their tile-parts too: the
            // repair must be known before their last tile-part is checked.
            if (!check_nb_tile_parts_correction(p_j2k, p_stream, p_manager)) return TVX_FALSE;
            // The skipped tile may have set both flags with its last part. They are cleared so
            // that they do not end the loop or affect the next tile.
            dec->m_skip_data = 0;
            dec->m_can_decode = 0;
            dec->m_state = J2K_STATE_TPHSOT;
        }

        if (!dec->m_can_decode) {
            if (!read_marker_code(p_stream, &current_marker, p_manager)) {
                // Lenient mode cut the last tile-part short: decode what came.
                if (dec->m_state == J2K_STATE_NEOC) break;
                TVX_BOOL found = TVX_FALSE;
                // The stream ended without EOC. If the last tile was the current one, a tile that
                // has had part 0 and no count can be taken as finished, and the end is treated as
                // if EOC had been found. Otherwise the missing marker is an error.
                if (p_j2k->m_current_tile_number + 1 == nb_tiles) {
                    for (TVX_UINT32 i = 0; i < nb_tiles; ++i) {
                        if (cp->tcps[i].m_current_tile_part_number == 0 && cp->tcps[i].m_nb_tile_parts == 0) {
                            tvx_event_msg(p_manager, TVX_MSG_INFO,
                                          "Tile %u has TPsot == 0 and TNsot == 0, but no other tile-parts were "
                                          "found. EOC is also missing.\n",
                                          i);
                            p_j2k->m_current_tile_number = i;
                            current_marker = J2K_MS_EOC;
                            dec->m_state = J2K_STATE_EOC;
                            found = TVX_TRUE;
                            break;
                        }
                    }
                }
                TVX_FAIL_IF(!found, p_manager, TVX_MSG_ERROR, "Stream too short\n");
                break;
            }
        }
    }

    if (current_marker == J2K_MS_EOC && dec->m_state != J2K_STATE_EOC) {
        // From here tiles are handed out from memory in order, beginning with tile 0.
        p_j2k->m_current_tile_number = 0;
        dec->m_state = J2K_STATE_EOC;
    }
    if (!dec->m_can_decode) {
        // Finds the next tile that still has data. Decoded tiles have released theirs, so repeated
        // calls move forward until none is left.
        while (p_j2k->m_current_tile_number < nb_tiles && !cp->tcps[p_j2k->m_current_tile_number].m_data)
            ++p_j2k->m_current_tile_number;
        if (p_j2k->m_current_tile_number == nb_tiles) {
            *p_go_on = TVX_FALSE;
            return TVX_TRUE;
        }
    }

    // A tile whose decoding failed has lost its parameters.
    if (!cp->tcps[p_j2k->m_current_tile_number].tccps) return TVX_FALSE;
    TVX_FAIL_IF(!tvx_j2k_merge_ppt(&cp->tcps[p_j2k->m_current_tile_number], p_manager), p_manager, TVX_MSG_ERROR,
                "Failed to merge PPT data\n");
    // The tree of a tile that reaches far beyond the wanted window is bounded
    // by the tile decoder; it needs the window for that.
    if (const tvx_image_t *out = p_j2k->m_output_image) {
        p_j2k->m_tcd->win_x0 = out->x0;
        p_j2k->m_tcd->win_y0 = out->y0;
        p_j2k->m_tcd->win_x1 = out->x1;
        p_j2k->m_tcd->win_y1 = out->y1;
    } else {
        p_j2k->m_tcd->win_x0 = p_j2k->m_tcd->win_y0 = p_j2k->m_tcd->win_x1 = p_j2k->m_tcd->win_y1 = 0;
    }
    // Builds the tile's tree from its final parameters, so the packed headers are merged and the
    // window is set before this.
    TVX_FAIL_IF(!tvx_tcd_init_decode_tile(p_j2k->m_tcd, p_j2k->m_current_tile_number, p_manager), p_manager,
                TVX_MSG_ERROR, "Cannot decode tile, memory error\n");
    tvx_event_msg(p_manager, TVX_MSG_INFO, "Header of tile %d / %d has been read.\n",
                  static_cast<int>(p_j2k->m_current_tile_number) + 1, static_cast<int>(nb_tiles));

    *p_tile_index = p_j2k->m_current_tile_number;
    *p_go_on = TVX_TRUE;
    if (p_data_size) {
        *p_data_size = tvx_tcd_get_decoded_tile_size(p_j2k->m_tcd, TVX_FALSE);
        if (*p_data_size == UINT32_MAX) return TVX_FALSE;
    }
    const tvx_tcd_tile_t *tile = p_j2k->m_tcd->tcd_image->tiles;
    *p_tile_x0 = tile->x0;
    *p_tile_y0 = tile->y0;
    *p_tile_x1 = tile->x1;
    *p_tile_y1 = tile->y1;
    *p_nb_comps = tile->numcomps;
    dec->m_state |= J2K_STATE_DATA;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- tile decoding

void tvx_j2k_start_packed_headers(tvx_cp_t *p_cp, tvx_tcp_t *p_tcp) {
    if (p_cp->ppm) {
        p_cp->ppm_data = p_tcp->m_packed_headers;
        p_cp->ppm_len = p_tcp->m_packed_headers_size;
    } else if (p_tcp->ppt) {
        p_tcp->ppt_data = p_tcp->ppt_buffer;
        p_tcp->ppt_len = p_tcp->ppt_data_size;
    }
}

TVX_BOOL tvx_j2k_decode_tile(tvx_j2k_t *p_j2k, TVX_UINT32 p_tile_index, TVX_BYTE *p_data, TVX_UINT32 p_data_size,
                             tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_cp_t *cp = &p_j2k->m_cp;
    // The data bit is set by reading a tile header and cleared below, so one successful header
    // allows one decode, and only for the tile it announced.
    if (!(dec->m_state & J2K_STATE_DATA) || p_tile_index != p_j2k->m_current_tile_number || !cp->tcps ||
        !p_j2k->m_private_image)
        return TVX_FALSE;
    tvx_tcp_t *tcp = &cp->tcps[p_tile_index];
    if (!tcp->m_data) {
        tvx_j2k_tcp_data_release(p_j2k, tcp);
        tvx_j2k_tcp_destroy(tcp);
        return TVX_FALSE;
    }
    tvx_j2k_start_packed_headers(cp, tcp);
    // The output image carries the wanted window if one has been set up; otherwise the whole image
    // is the window.
    const tvx_image_t *win = p_j2k->m_output_image ? p_j2k->m_output_image : p_j2k->m_private_image;
    if (!tvx_tcd_decode_tile(p_j2k->m_tcd, win->x0, win->y0, win->x1, win->y1, dec->m_numcomps_to_decode,
                             dec->m_comps_indices_to_decode, tcp->m_data, tcp->m_data_size, p_tile_index,
                             p_j2k->cstr_index, p_manager)) {
        // The release comes first because it settles the budget and may keep the buffer as the
        // spare; the destroy that follows frees what remains. The tile has no parameters after
        // that, which tvx_j2k_read_tile_header takes as a failed tile.
        tvx_j2k_tcp_data_release(p_j2k, tcp);
        tvx_j2k_tcp_destroy(tcp);
        dec->m_state |= J2K_STATE_ERR;
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "Failed to decode.\n");
        return TVX_FALSE;
    }
    // With a buffer the samples are copied out and the tile is finished. Without one they stay in
    // the tile decoder, and the caller fetches them and releases the tile itself, as decode_tiles
    // does.
    if (p_data) {
        if (!tvx_tcd_update_tile_data(p_j2k->m_tcd, p_data, p_data_size)) return TVX_FALSE;
        tvx_j2k_tcp_data_release(p_j2k, tcp);
    }
    dec->m_can_decode = 0;
    dec->m_state &= ~static_cast<TVX_UINT32>(J2K_STATE_DATA);

    if ((bytes_left(p_stream) == 0 && dec->m_state == J2K_STATE_NEOC) || dec->m_state == J2K_STATE_EOC) return TVX_TRUE;

    // Reads the marker behind the tile so that the stream again stands behind a SOT code for the
    // next tile header. At the end of the codestream there is nothing to read, hence the test
    // before it.
    TVX_UINT32 marker;
    if (!read_marker_code(p_stream, &marker, p_manager)) {
        TVX_FAIL_IF(cp->strict, p_manager, TVX_MSG_ERROR, "Stream too short\n");
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "Stream too short\n");
        return TVX_TRUE;
    }
    if (marker == J2K_MS_EOC) {
        p_j2k->m_current_tile_number = 0;
        dec->m_state = J2K_STATE_EOC;
    } else if (marker != J2K_MS_SOT) {
        if (bytes_left(p_stream) == 0) {
            dec->m_state = J2K_STATE_NEOC;
            tvx_event_msg(p_manager, TVX_MSG_WARNING, "Stream does not end with EOC\n");
            return TVX_TRUE;
        }
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "Stream too short, expected SOT\n");
        return TVX_FALSE;
    }
    return TVX_TRUE;
}

namespace {

// Where a source run [src0, src1) lands in a destination run [dst0, dst1) of
// dst_len samples: the first destination sample written, the source samples
// skipped at both ends and the length copied. Negative values mean the runs
// do not fit together.
struct span {
    TVX_INT32 start_dest, skip_src, skip_end_src, len;
};
// Works on one axis; the caller uses it for x and for y. Source 100 to 200 and destination 150 to
// 180 give start 0, 50 skipped in front, 20 behind and a length of 30. Destination 50 to 300 gives
// start 50 and all 100 samples. With a destination from 250 to 300 the length becomes -50, which
// the caller has to test for.
span overlap(TVX_INT32 src0, TVX_INT32 src1, TVX_INT32 dst0, TVX_INT32 dst1, TVX_INT32 dst_len) {
    const TVX_INT32 src_len = src1 - src0;
    span s;
    if (dst0 < src0) {
        s.start_dest = src0 - dst0;
        s.skip_src = 0;
        s.len = dst1 >= src1 ? src_len : dst1 - src0;
        s.skip_end_src = src_len - s.len;
    } else {
        s.start_dest = 0;
        s.skip_src = dst0 - src0;
        if (dst1 >= src1) {
            s.len = src_len - s.skip_src;
            s.skip_end_src = 0;
        } else {
            s.len = dst_len;
            s.skip_end_src = src1 - dst1;
        }
    }
    return s;
}

// Gives an output component its w x h plane, zeroed when asked.
TVX_BOOL alloc_plane(tvx_image_comp_t *p_comp, TVX_BOOL p_zero) {
    const size_t n = static_cast<size_t>(p_comp->w) * p_comp->h;
    // Dividing back shows whether the product wrapped where TVX_UINT32 and size_t have the same
    // width. A plane without rows is refused, which also protects the division.
    if (p_comp->h == 0 || n / p_comp->h != p_comp->w || n > SIZE_MAX / sizeof(TVX_INT32)) return TVX_FALSE;
    const size_t bytes = n * sizeof(TVX_INT32);
    p_comp->data = static_cast<TVX_INT32 *>(p_zero ? tvx_image_data_zalloc(bytes) : tvx_image_data_alloc(bytes));
    return p_comp->data != nullptr;
}

}  // namespace

// Moves the samples of the decoded tile into the output planes, component by component. A
// component that was not decoded is passed over and keeps a null plane, which
// are_all_used_components_decoded reports if it was wanted. Both sides are on the reduced grid, so
// tile edges and plane edges can be compared directly.
TVX_BOOL tvx_j2k_update_image_data(tvx_tcd_t *p_tcd, tvx_image_t *p_output_image) {
    tvx_image_t *image_src = p_tcd->image;
    tvx_tcd_tile_t *tile = p_tcd->tcd_image->tiles;
    const TVX_UINT32 numcomps = tvx_uint_min(image_src->numcomps, p_output_image->numcomps);
    for (TVX_UINT32 i = 0; i < numcomps; ++i) {
        tvx_tcd_tilecomp_t *tilec = &tile->comps[i];
        tvx_image_comp_t *img_comp_src = &image_src->comps[i];
        tvx_image_comp_t *img_comp_dest = &p_output_image->comps[i];
        img_comp_dest->resno_decoded = img_comp_src->resno_decoded;
        if (!tilec->resolutions || img_comp_src->resno_decoded >= tilec->numresolutions) continue;
        const tvx_tcd_resolution_t *res = &tilec->resolutions[img_comp_src->resno_decoded];

        TVX_INT32 *src_data;
        TVX_INT32 x0, y0, x1, y1;
        TVX_UINT32 src_stride;
        if (p_tcd->whole_tile_decoding) {
            if (tilec->minimum_num_resolutions == 0) continue;
            // The buffer was laid out for the largest resolution decoded, so its width is the
            // distance between rows even when the samples belong to a smaller one. In a window
            // decode the buffer holds just the window, and the window's width is the distance.
            const tvx_tcd_resolution_t *full = &tilec->resolutions[tilec->minimum_num_resolutions - 1];
            x0 = res->x0;
            y0 = res->y0;
            x1 = res->x1;
            y1 = res->y1;
            src_stride = static_cast<TVX_UINT32>(full->x1 - full->x0);
            src_data = tilec->data;
        } else {
            x0 = static_cast<TVX_INT32>(res->win_x0);
            y0 = static_cast<TVX_INT32>(res->win_y0);
            x1 = static_cast<TVX_INT32>(res->win_x1);
            y1 = static_cast<TVX_INT32>(res->win_y1);
            src_stride = static_cast<TVX_UINT32>(x1 - x0);
            src_data = tilec->data_win;
        }
        if (!src_data) continue;

        const TVX_INT32 x0_dest = tvx_int_ceildivpow2(static_cast<TVX_INT32>(img_comp_dest->x0),
                                                      static_cast<TVX_INT32>(img_comp_dest->factor));
        const TVX_INT32 y0_dest = tvx_int_ceildivpow2(static_cast<TVX_INT32>(img_comp_dest->y0),
                                                      static_cast<TVX_INT32>(img_comp_dest->factor));
        const TVX_INT32 x1_dest = x0_dest + static_cast<TVX_INT32>(img_comp_dest->w);
        const TVX_INT32 y1_dest = y0_dest + static_cast<TVX_INT32>(img_comp_dest->h);

        const span sx = overlap(x0, x1, x0_dest, x1_dest, static_cast<TVX_INT32>(img_comp_dest->w));
        const span sy = overlap(y0, y1, y0_dest, y1_dest, static_cast<TVX_INT32>(img_comp_dest->h));
        if (sx.len < 0 || sy.len < 0 || sx.skip_src < 0 || sx.skip_end_src < 0 || sy.skip_src < 0 ||
            sy.skip_end_src < 0)
            return TVX_FALSE;
        const TVX_INT32 start_x_dest = sx.start_dest, width_dest = sx.len;
        const TVX_INT32 start_y_dest = sy.start_dest, height_dest = sy.len;
        const TVX_INT32 offset_x0_src = sx.skip_src, offset_y0_src = sy.skip_src;
        // A tile entirely outside this component's part of the window.
        if (width_dest == 0 || height_dest == 0) {
            // The plane is made all the same, so that the component counts as decoded even if this
            // is the only tile that is looked at.
            if (!img_comp_dest->data && img_comp_dest->w && img_comp_dest->h && !alloc_plane(img_comp_dest, TVX_TRUE))
                return TVX_FALSE;
            continue;
        }
        // The destination must hold the rectangle written into it.
        if (static_cast<TVX_UINT64>(start_x_dest) + static_cast<TVX_UINT64>(width_dest) > img_comp_dest->w ||
            static_cast<TVX_UINT64>(start_y_dest) + static_cast<TVX_UINT64>(height_dest) > img_comp_dest->h)
            return TVX_FALSE;

        const size_t start_offset_src =
            static_cast<size_t>(offset_x0_src) + static_cast<size_t>(offset_y0_src) * src_stride;
        const size_t start_offset_dest =
            static_cast<size_t>(start_x_dest) + static_cast<size_t>(start_y_dest) * img_comp_dest->w;

        // The tile fills the plane exactly and has the same row distance, so its buffer can become
        // the plane. The tile's pointers and sizes are cleared with it, otherwise the buffer would
        // have two owners.
        if (!img_comp_dest->data && start_offset_src == 0 && start_offset_dest == 0 && src_stride == img_comp_dest->w &&
            static_cast<TVX_UINT32>(width_dest) == img_comp_dest->w &&
            static_cast<TVX_UINT32>(height_dest) == img_comp_dest->h) {
            // Adopt the tile buffer instead of copying it.
            if (p_tcd->whole_tile_decoding) {
                img_comp_dest->data = tilec->data;
                tilec->data = nullptr;
                tilec->data_size = 0;
                tilec->data_size_needed = 0;
                tilec->ownsData = TVX_FALSE;
            } else {
                img_comp_dest->data = tilec->data_win;
                tilec->data_win = nullptr;
            }
            continue;
        }
        if (!img_comp_dest->data &&
            !alloc_plane(img_comp_dest, static_cast<TVX_UINT32>(width_dest) != img_comp_dest->w ||
                                            static_cast<TVX_UINT32>(height_dest) != img_comp_dest->h))
            return TVX_FALSE;
        const TVX_INT32 *src_ptr = src_data + start_offset_src;
        TVX_INT32 *dest_ptr = img_comp_dest->data + start_offset_dest;
        for (TVX_INT32 j = 0; j < height_dest; ++j) {
            memcpy(dest_ptr, src_ptr, static_cast<size_t>(width_dest) * sizeof(TVX_INT32));
            dest_ptr += img_comp_dest->w;
            src_ptr += src_stride;
        }
    }
    return TVX_TRUE;
}

namespace {

TVX_BOOL are_all_used_components_decoded(tvx_j2k_t *p_j2k, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_image_t *out = p_j2k->m_output_image;
    TVX_BOOL decoded_all = TVX_TRUE;
    // Only the selected components have to be there. Each missing one gets a warning before the
    // error, so the messages name them all.
    if (dec->m_numcomps_to_decode) {
        for (TVX_UINT32 i = 0; i < dec->m_numcomps_to_decode; ++i) {
            const TVX_UINT32 c = dec->m_comps_indices_to_decode[i];
            if (c >= out->numcomps || !out->comps[c].data) {
                tvx_event_msg(p_manager, TVX_MSG_WARNING, "Failed to decode component %d\n", static_cast<int>(c));
                decoded_all = TVX_FALSE;
            }
        }
    } else {
        for (TVX_UINT32 i = 0; i < out->numcomps; ++i) {
            if (!out->comps[i].data) {
                tvx_event_msg(p_manager, TVX_MSG_WARNING, "Failed to decode component %d\n", static_cast<int>(i));
                decoded_all = TVX_FALSE;
            }
        }
    }
    TVX_FAIL_IF(!decoded_all, p_manager, TVX_MSG_ERROR, "Failed to decode all used components\n");
    return TVX_TRUE;
}

int CompareOffT(const void *a, const void *b) {
    const TVX_OFF_T lhs = *static_cast<const TVX_OFF_T *>(a), rhs = *static_cast<const TVX_OFF_T *>(b);
    // Compares instead of subtracting, since the difference of two stream positions need not fit
    // in an int.
    return lhs < rhs ? -1 : lhs > rhs ? 1 : 0;
}

// The sorted SOT positions of the tile-parts of the window's tiles, from
// the TLM index, when the window leaves tiles out and the stream can seek.
TVX_OFF_T build_intersecting_tile_parts(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_cp_t *cp = &p_j2k->m_cp;
    // The list is rebuilt for each decode, because the window may have changed. Returning without
    // a list is no failure: tile-parts are then read in sequence and unwanted ones are skipped.
    dec->m_idx_intersecting_tile_parts = 0;
    dec->m_num_intersecting_tile_parts = 0;
    tvx_free_clear(dec->m_intersecting_tile_parts_offset);
    const TVX_BOOL partial = dec->m_start_tile_x != 0 || dec->m_start_tile_y != 0 || dec->m_end_tile_x != cp->tw ||
                             dec->m_end_tile_y != cp->th;
    if (!partial || dec->m_tlm.m_is_invalid || !tvx_stream_has_seek(p_stream)) return 0;

    tvx_codestream_index_t *idx = p_j2k->cstr_index;
    // The end of the last tile-part of the whole codestream, not just of the window. The caller
    // uses it to leave the stream at the end once the wanted tiles are done.
    TVX_OFF_T end_pos = 0;
    for (TVX_UINT32 i = 0; i < idx->nb_of_tiles; ++i) {
        const tvx_tile_index_t *t = &idx->tile_index[i];
        if (t->tp_index && t->nb_tps > 0 && t->nb_tps <= t->current_nb_tps)
            end_pos = end_pos > t->tp_index[t->nb_tps - 1].end_pos ? end_pos : t->tp_index[t->nb_tps - 1].end_pos;
    }
    TVX_UINT64 count = 0;
    for (TVX_UINT32 y = dec->m_start_tile_y; y < dec->m_end_tile_y; ++y)
        for (TVX_UINT32 x = dec->m_start_tile_x; x < dec->m_end_tile_x; ++x)
            count += idx->tile_index[y * cp->tw + x].nb_tps;
    if (count == 0 || count > UINT32_MAX) return end_pos;
    dec->m_intersecting_tile_parts_offset =
        static_cast<TVX_OFF_T *>(tvx_malloc(static_cast<size_t>(count) * sizeof(TVX_OFF_T)));
    if (!dec->m_intersecting_tile_parts_offset) return end_pos;
    TVX_UINT32 n = 0;
    for (TVX_UINT32 y = dec->m_start_tile_y; y < dec->m_end_tile_y; ++y) {
        for (TVX_UINT32 x = dec->m_start_tile_x; x < dec->m_end_tile_x; ++x) {
            const tvx_tile_index_t *t = &idx->tile_index[y * cp->tw + x];
            for (TVX_UINT32 k = 0; k < t->nb_tps && k < t->current_nb_tps; ++k)
                dec->m_intersecting_tile_parts_offset[n++] = t->tp_index[k].start_pos;
        }
    }
    dec->m_num_intersecting_tile_parts = n;
    // Sorted by position so that the stream moves forward only. The parts of one tile keep their
    // order, as later parts lie further on.
    qsort(dec->m_intersecting_tile_parts_offset, n, sizeof(TVX_OFF_T), CompareOffT);
    return end_pos;
}

// The planes of the output image, counted before any tile is read: a
// window the budget cannot hold fails at once.
TVX_BOOL hold_output_planes(tvx_j2k_t *p_j2k, tvx_event_mgr_t *p_manager) {
    const tvx_j2k_dec_t *dec = dec_of(p_j2k);
    const tvx_image_t *out = p_j2k->m_output_image;
    const TVX_UINT32 n = dec->m_numcomps_to_decode ? dec->m_numcomps_to_decode : out->numcomps;
    TVX_UINT64 bytes = 0;
    for (TVX_UINT32 i = 0; i < n; ++i) {
        const TVX_UINT32 c = dec->m_numcomps_to_decode ? dec->m_comps_indices_to_decode[i] : i;
        // Four bytes for each sample at the reduced size. Indices beyond the image add nothing
        // here.
        if (c < out->numcomps) bytes += static_cast<TVX_UINT64>(out->comps[c].w) * out->comps[c].h * sizeof(TVX_INT32);
    }
    return tvx_budget_hold(&p_j2k->m_cp.m_budget, &dec_of(p_j2k)->m_image_held, bytes, "the decoded image", p_manager);
}

// Once the planes are the caller's, or the decode failed.
void drop_output_planes(tvx_j2k_t *p_j2k) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_budget_drop(&p_j2k->m_cp.m_budget, &dec->m_image_held, dec->m_image_held);
}

// Decodes the tiles of the window into the output image. A single tile that covers the image
// exactly takes a short way; everything else goes through the loop, one tile after another, which
// holds the output planes in the budget first.
TVX_BOOL decode_tiles(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_cp_t *cp = &p_j2k->m_cp;
    tvx_image_t *out = p_j2k->m_output_image;
    const TVX_UINT32 nb_tiles = cp->tw * cp->th;
    TVX_BOOL go_on = TVX_TRUE;
    TVX_UINT32 tile_no = 0;
    TVX_INT32 x0, y0, x1, y1;
    TVX_UINT32 nb_comps;

    // One tile whose size is that of the output, both starting at 0: the tile's buffers become the
    // planes, with no plane allocated and nothing copied. The pointers in the tile are cleared, so
    // it no longer owns them.
    if (cp->tw == 1 && cp->th == 1 && cp->tx0 == 0 && cp->ty0 == 0 && out->x0 == 0 && out->y0 == 0 &&
        out->x1 == cp->tdx && out->y1 == cp->tdy) {
        if (cp->tcps[0].m_data) {
            // Kept from a window decode: the tile and its tree are ready.
            p_j2k->m_current_tile_number = 0;
            dec->m_state |= J2K_STATE_DATA;
        } else if (!tvx_j2k_read_tile_header(p_j2k, &tile_no, nullptr, &x0, &y0, &x1, &y1, &nb_comps, &go_on, p_stream,
                                             p_manager)) {
            return TVX_FALSE;
        }
        TVX_FAIL_IF(!go_on || !tvx_j2k_decode_tile(p_j2k, tile_no, nullptr, 0, p_stream, p_manager), p_manager,
                    TVX_MSG_ERROR, "Failed to decode tile 1/1\n");
        tvx_tcd_tile_t *tile = p_j2k->m_tcd->tcd_image->tiles;
        const TVX_UINT32 count = tvx_uint_min(out->numcomps, tile->numcomps);
        for (TVX_UINT32 i = 0; i < count; ++i) {
            tvx_tcd_tilecomp_t *tilec = &tile->comps[i];
            tvx_image_comp_t *comp = &out->comps[i];
            tvx_image_data_free(comp->data);
            comp->data = tilec->data;
            comp->resno_decoded = p_j2k->m_tcd->image->comps[i].resno_decoded;
            tilec->data = nullptr;
            tilec->ownsData = TVX_FALSE;
            tilec->data_size = 0;
            tilec->data_size_needed = 0;
        }
        return TVX_TRUE;
    }

    if (!hold_output_planes(p_j2k, p_manager)) return TVX_FALSE;
    const TVX_OFF_T end_pos = build_intersecting_tile_parts(p_j2k, p_stream);

    for (TVX_UINT32 n = 0;; ++n) {
        if (nb_tiles == 1 && cp->tcps[0].m_data) {
            tile_no = 0;
            p_j2k->m_current_tile_number = 0;
            dec->m_state |= J2K_STATE_DATA;
        } else {
            if (!tvx_j2k_read_tile_header(p_j2k, &tile_no, nullptr, &x0, &y0, &x1, &y1, &nb_comps, &go_on, p_stream,
                                          p_manager))
                return TVX_FALSE;
            if (!go_on) break;
        }
        TVX_FAIL_IF(!tvx_j2k_decode_tile(p_j2k, tile_no, nullptr, 0, p_stream, p_manager), p_manager, TVX_MSG_ERROR,
                    "Failed to decode tile %d/%d\n", static_cast<int>(tile_no) + 1, static_cast<int>(nb_tiles));
        tvx_event_msg(p_manager, TVX_MSG_INFO, "Tile %d/%d has been decoded.\n", static_cast<int>(tile_no) + 1,
                      static_cast<int>(nb_tiles));
        if (!tvx_j2k_update_image_data(p_j2k->m_tcd, out)) return TVX_FALSE;
        const tvx_image_t *full = p_j2k->m_private_image;
        // A single tile decoded for a part of the image keeps its compressed data, so that the
        // next window can be decoded without reading the stream again. In the other cases the data
        // is released at once.
        if (!(nb_tiles == 1 &&
              (out->x0 != full->x0 || out->y0 != full->y0 || out->x1 != full->x1 || out->y1 != full->y1)))
            tvx_j2k_tcp_data_release(p_j2k, &cp->tcps[tile_no]);
        tvx_event_msg(p_manager, TVX_MSG_INFO, "Image data has been updated with tile %d.\n\n",
                      static_cast<int>(tile_no) + 1);

        // Ends when the stream is used up or as many tiles as exist have been decoded. Otherwise
        // the next tile header decides.
        if ((bytes_left(p_stream) == 0 && dec->m_state == J2K_STATE_NEOC) || n + 1 == nb_tiles) break;
        if (dec->m_num_intersecting_tile_parts > 0 &&
            dec->m_idx_intersecting_tile_parts == dec->m_num_intersecting_tile_parts) {
            // Tiles without a tile-part count still wait for their turn.
            TVX_BOOL pending = TVX_FALSE;
            // The wanted tile-parts have all been read. A tile without a count may still hold data
            // and must be decoded first; the loop then goes on and finds it in memory. With none
            // waiting, the stream is placed two bytes behind the last tile-part, past the EOC
            // code.
            for (TVX_UINT32 i = 0; i < nb_tiles && !pending; ++i) pending = cp->tcps[i].m_data != nullptr;
            if (!pending) {
                (void)tvx_stream_seek(p_stream, end_pos + 2, p_manager);
                break;
            }
        }
    }
    return are_all_used_components_decoded(p_j2k, p_manager);
}

TVX_BOOL decode_one_tile(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_cp_t *cp = &p_j2k->m_cp;
    tvx_codestream_index_t *idx = p_j2k->cstr_index;
    const TVX_UINT32 nb_tiles = cp->tw * cp->th;
    const TVX_UINT32 wanted = static_cast<TVX_UINT32>(dec->m_tile_ind_to_dec);

    if (!hold_output_planes(p_j2k, p_manager)) return TVX_FALSE;
    // Some tile-part table exists, so there is a position to go to: the first part of the wanted
    // tile if it is known, otherwise the furthest SOT met so far, from which reading continues.
    // Both ways leave the stream behind a SOT code.
    if (idx->tile_index && idx->tile_index[0].tp_index) {
        const tvx_tile_index_t *t = &idx->tile_index[wanted];
        if (t->nb_tps && t->tp_index) {
            if (!seek_to_sot(p_stream, t->tp_index[0].start_pos, p_manager)) return TVX_FALSE;
        } else if (!tvx_stream_seek(p_stream, dec->m_last_sot_read_pos + 2, p_manager)) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Problem with seek function\n");
            return TVX_FALSE;
        }
        if (dec->m_state == J2K_STATE_EOC) dec->m_state = J2K_STATE_TPHSOT;
    }
    // The tile may have been read before, so its parts must be accepted from 0 again.
    for (TVX_UINT32 i = 0; i < nb_tiles; ++i) cp->tcps[i].m_current_tile_part_number = -1;

    for (;;) {
        TVX_BOOL go_on = TVX_TRUE;
        TVX_UINT32 tile_no = 0, nb_comps;
        TVX_INT32 x0, y0, x1, y1;
        if (!tvx_j2k_read_tile_header(p_j2k, &tile_no, nullptr, &x0, &y0, &x1, &y1, &nb_comps, &go_on, p_stream,
                                      p_manager))
            return TVX_FALSE;
        if (!go_on) break;
        if (!tvx_j2k_decode_tile(p_j2k, tile_no, nullptr, 0, p_stream, p_manager)) return TVX_FALSE;
        tvx_event_msg(p_manager, TVX_MSG_INFO, "Tile %d/%d has been decoded.\n", static_cast<int>(tile_no) + 1,
                      static_cast<int>(nb_tiles));
        if (!tvx_j2k_update_image_data(p_j2k->m_tcd, p_j2k->m_output_image)) return TVX_FALSE;
        tvx_j2k_tcp_data_release(p_j2k, &cp->tcps[tile_no]);
        tvx_event_msg(p_manager, TVX_MSG_INFO, "Image data has been updated with tile %d.\n\n",
                      static_cast<int>(tile_no) + 1);
        // Returns to behind the first SOT code, the same place the main header left the stream at,
        // so another tile can be asked for. Other tiles that turn up on the way are decoded with a
        // warning and the search goes on.
        if (tile_no == wanted) {
            TVX_FAIL_IF(!tvx_stream_seek(p_stream, idx->main_head_end + 2, p_manager), p_manager, TVX_MSG_ERROR,
                        "Problem with seek function\n");
            break;
        }
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "Tile read, decoded and updated is not the desired one (%d vs %d).\n",
                      static_cast<int>(tile_no) + 1, static_cast<int>(wanted) + 1);
    }
    return are_all_used_components_decoded(p_j2k, p_manager);
}

// Hands the output image's planes to the caller's image.
TVX_BOOL move_data_from_codec_to_output_image(tvx_j2k_t *p_j2k, tvx_image_t *p_image) {
    tvx_j2k_dec_t *dec = dec_of(p_j2k);
    tvx_image_t *out = p_j2k->m_output_image;
    // With a choice of components the caller's array is replaced by one in the order chosen: for
    // the list 2, 0 the first output component is codestream component 2. The whole component
    // header moves along with the plane.
    if (dec->m_numcomps_to_decode) {
        tvx_image_comp_t *comps =
            static_cast<tvx_image_comp_t *>(tvx_calloc(dec->m_numcomps_to_decode, sizeof(tvx_image_comp_t)));
        if (!comps) {
            tvx_image_destroy(p_j2k->m_private_image);
            p_j2k->m_private_image = nullptr;
            return TVX_FALSE;
        }
        for (TVX_UINT32 i = 0; i < p_image->numcomps; ++i) {
            tvx_image_data_free(p_image->comps[i].data);
            p_image->comps[i].data = nullptr;
        }
        for (TVX_UINT32 i = 0; i < dec->m_numcomps_to_decode; ++i) {
            const TVX_UINT32 c = dec->m_comps_indices_to_decode[i];
            comps[i] = out->comps[c];
            // The plane now belongs to the caller's image. Planes that were not chosen are freed
            // in the next loop, which passes over the cleared ones.
            out->comps[c].data = nullptr;
        }
        for (TVX_UINT32 i = 0; i < out->numcomps; ++i) {
            tvx_image_data_free(out->comps[i].data);
            out->comps[i].data = nullptr;
        }
        p_image->numcomps = dec->m_numcomps_to_decode;
        tvx_free(p_image->comps);
        p_image->comps = comps;
    } else {
        // Without a choice the caller keeps its own component headers and receives just the plane
        // and the resolution. Planes from an earlier decode are freed first.
        const TVX_UINT32 n = tvx_uint_min(p_image->numcomps, out->numcomps);
        for (TVX_UINT32 i = 0; i < n; ++i) {
            p_image->comps[i].resno_decoded = out->comps[i].resno_decoded;
            tvx_image_data_free(p_image->comps[i].data);
            p_image->comps[i].data = out->comps[i].data;
            out->comps[i].data = nullptr;
        }
    }
    return TVX_TRUE;
}

// Seeds the codec's output image with the caller's header, releasing any
// planes left from an earlier decode.
TVX_BOOL reset_output_image(tvx_j2k_t *p_j2k, const tvx_image_t *p_image, TVX_BOOL p_fresh) {
    // A fresh image is wanted for single tiles, whose area has nothing to do with the last window.
    // Otherwise the structure is kept and its header replaced, which also frees old planes.
    if (p_fresh) {
        tvx_image_destroy(p_j2k->m_output_image);
        p_j2k->m_output_image = nullptr;
    }
    if (!p_j2k->m_output_image) {
        p_j2k->m_output_image = tvx_image_create0();
        if (!p_j2k->m_output_image) return TVX_FALSE;
    }
    tvx_copy_image_header(p_image, p_j2k->m_output_image);
    return p_j2k->m_output_image->comps != nullptr || p_image->numcomps == 0;
}

}  // namespace

namespace {

// A wanted component that the decoded area leaves without a sample (a
// narrow window over a sub-sampled or reduced component) cannot be decoded:
// say which one and why, before any tile is read.
TVX_BOOL check_area_holds_samples(const tvx_j2k_t *p_j2k, const tvx_image_t *p_image, tvx_event_mgr_t *p_manager) {
    const tvx_j2k_dec_t *dec = &p_j2k->m_specific_param.m_decoder;
    const TVX_UINT32 n = dec->m_numcomps_to_decode ? dec->m_numcomps_to_decode : p_image->numcomps;
    for (TVX_UINT32 i = 0; i < n; ++i) {
        const TVX_UINT32 c = dec->m_numcomps_to_decode ? dec->m_comps_indices_to_decode[i] : i;
        if (c >= p_image->numcomps) continue;
        const tvx_image_comp_t *comp = &p_image->comps[c];
        // A window from 3 to 4 over a component sub-sampled by 2 has the edges 2 and 2 on its
        // grid, hence width 0.
        if (comp->w != 0 && comp->h != 0) continue;
        tvx_event_msg(p_manager, TVX_MSG_ERROR,
                      "The decoded area %u,%u,%u,%u holds no sample of component %u (sub-sampling %u x %u, "
                      "resolution reduction %u)\n",
                      p_image->x0, p_image->y0, p_image->x1, p_image->y1, c, comp->dx, comp->dy, comp->factor);
        return TVX_FALSE;
    }
    return TVX_TRUE;
}

}  // namespace

TVX_BOOL tvx_j2k_decode(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, tvx_image_t *p_image,
                        tvx_event_mgr_t *p_manager) {
    if (!p_image) return TVX_FALSE;
    // A failed decode released the header; nothing is left to decode with.
    if (!p_j2k->m_private_image || !p_j2k->m_tcd || !p_j2k->m_cp.tcps) return TVX_FALSE;
    // The planes are handed over by component index, so the caller's image needs at least as many
    // components as the codestream.
    if (p_image->numcomps < p_j2k->m_private_image->numcomps || !p_image->comps) return TVX_FALSE;
    const TVX_UINT32 reduce = p_j2k->m_cp.m_specific_param.m_dec.m_reduce;
    // The resolution was chosen after the caller got its header: the codec's factor is set and the
    // caller's is still 0. The factors are brought into line and the sizes computed again. An
    // image that already has samples is left alone.
    if (reduce > 0 && p_j2k->m_private_image->comps[0].factor == reduce && p_image->comps[0].factor == 0 &&
        !p_image->comps[0].data) {
        for (TVX_UINT32 i = 0; i < p_image->numcomps; ++i) p_image->comps[i].factor = reduce;
        if (!tvx_j2k_update_image_dimensions(p_image, p_manager)) return TVX_FALSE;
    }
    // The header's component sizes divide the whole extent by 2^factor; the
    // decoded grid is ceil(x1 / 2^f) - ceil(x0 / 2^f), which can be smaller.
    if (!p_image->comps[0].data && !tvx_j2k_update_image_dimensions(p_image, p_manager)) return TVX_FALSE;
    if (!check_area_holds_samples(p_j2k, p_image, p_manager)) return TVX_FALSE;
    if (!reset_output_image(p_j2k, p_image, TVX_FALSE)) return TVX_FALSE;

    const TVX_BOOL ok = add_procedure(p_j2k->m_procedure_list, decode_tiles, p_manager) &&
                        exec_list(p_j2k, p_j2k->m_procedure_list, p_stream, p_manager);
    // On success the planes are about to pass to the caller, on failure they are not needed;
    // either way they stop counting against the budget.
    drop_output_planes(p_j2k);
    if (!ok) {
        tvx_procedure_list_clear(p_j2k->m_procedure_list);
        // Decoding may have stopped in the middle of a tile, and there is no way back to a known
        // state. Without the header image the later calls refuse to start.
        tvx_image_destroy(p_j2k->m_private_image);
        p_j2k->m_private_image = nullptr;
        return TVX_FALSE;
    }
    return move_data_from_codec_to_output_image(p_j2k, p_image);
}

TVX_BOOL tvx_j2k_get_tile(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, tvx_image_t *p_image,
                          tvx_event_mgr_t *p_manager, TVX_UINT32 tile_index) {
    tvx_cp_t *cp = &p_j2k->m_cp;
    TVX_FAIL_IF(!p_image, p_manager, TVX_MSG_ERROR, "We need an image previously created.\n");
    tvx_image_t *full = p_j2k->m_private_image;
    if (!full || !p_j2k->m_tcd || !cp->tcps) return TVX_FALSE;
    TVX_FAIL_IF(p_image->numcomps < full->numcomps, p_manager, TVX_MSG_ERROR,
                "Image has less components than codestream.\n");
    const TVX_UINT32 nb_tiles = cp->tw * cp->th;
    TVX_FAIL_IF(tile_index >= nb_tiles, p_manager, TVX_MSG_ERROR,
                "Tile index provided by the user is incorrect %d (max = %d) \n", static_cast<int>(tile_index),
                static_cast<int>(nb_tiles) - 1);
    // Tiles are numbered row by row. With 4 tiles in a row and tiles of 256 x 256 from 0, tile 6
    // covers 512 to 768 across and 256 to 512 down, cut to the image. The edges are formed in 64
    // bits, because the end of the last tile may lie beyond 32 bits.
    const TVX_UINT32 col = tile_index % cp->tw, row = tile_index / cp->tw;
    p_image->x0 = tvx_uint_max(static_cast<TVX_UINT32>(static_cast<TVX_UINT64>(col) * cp->tdx + cp->tx0), full->x0);
    {
        const TVX_UINT64 x1 = (static_cast<TVX_UINT64>(col) + 1) * cp->tdx + cp->tx0;
        const TVX_UINT64 y0 = static_cast<TVX_UINT64>(row) * cp->tdy + cp->ty0;
        const TVX_UINT64 y1 = (static_cast<TVX_UINT64>(row) + 1) * cp->tdy + cp->ty0;
        p_image->x1 = x1 < full->x1 ? static_cast<TVX_UINT32>(x1) : full->x1;
        p_image->y0 = y0 > full->y0 ? static_cast<TVX_UINT32>(y0) : full->y0;
        p_image->y1 = y1 < full->y1 ? static_cast<TVX_UINT32>(y1) : full->y1;
    }
    for (TVX_UINT32 i = 0; i < full->numcomps; ++i) p_image->comps[i].factor = full->comps[i].factor;
    if (!tvx_j2k_update_image_dimensions(p_image, p_manager)) return TVX_FALSE;
    if (!check_area_holds_samples(p_j2k, p_image, p_manager)) return TVX_FALSE;
    if (!reset_output_image(p_j2k, p_image, TVX_TRUE)) return TVX_FALSE;

    // Set for the duration of this call: it makes the SOT handler skip the other tiles. It is
    // reset before the result is looked at, so a failure does not leave it in force.
    dec_of(p_j2k)->m_tile_ind_to_dec = static_cast<TVX_INT32>(tile_index);
    const TVX_BOOL ok = add_procedure(p_j2k->m_procedure_list, decode_one_tile, p_manager) &&
                        exec_list(p_j2k, p_j2k->m_procedure_list, p_stream, p_manager);
    drop_output_planes(p_j2k);
    dec_of(p_j2k)->m_tile_ind_to_dec = -1;
    if (!ok) {
        tvx_procedure_list_clear(p_j2k->m_procedure_list);
        tvx_image_destroy(p_j2k->m_private_image);
        p_j2k->m_private_image = nullptr;
        return TVX_FALSE;
    }
    return move_data_from_codec_to_output_image(p_j2k, p_image);
}
