// Codestream reader: the records filled from the marker segments, the codec
// state, and the entry points the codec facade dispatches to.
#ifndef TVX_J2K_H
#define TVX_J2K_H

#include "cio.h"
#include "event.h"
#include "function_list.h"
#include "image.h"
#include "thread.h"
#include "tvx_includes.h"
#include "tvx_malloc.h"

typedef struct tvx_tcd tvx_tcd_t;

// ------------------------------------------------------------ marker codes

#define J2K_MS_SOC 0xff4fu
#define J2K_MS_SOT 0xff90u
#define J2K_MS_SOD 0xff93u
#define J2K_MS_EOC 0xffd9u
#define J2K_MS_CAP 0xff50u
#define J2K_MS_SIZ 0xff51u
#define J2K_MS_COD 0xff52u
#define J2K_MS_COC 0xff53u
#define J2K_MS_CPF 0xff59u
#define J2K_MS_RGN 0xff5eu
#define J2K_MS_QCD 0xff5cu
#define J2K_MS_QCC 0xff5du
#define J2K_MS_POC 0xff5fu
#define J2K_MS_TLM 0xff55u
#define J2K_MS_PLM 0xff57u
#define J2K_MS_PLT 0xff58u
#define J2K_MS_PPM 0xff60u
#define J2K_MS_PPT 0xff61u
#define J2K_MS_SOP 0xff91u
#define J2K_MS_EPH 0xff92u
#define J2K_MS_CRG 0xff63u
#define J2K_MS_COM 0xff64u
#define J2K_MS_CBD 0xff78u
#define J2K_MS_MCC 0xff75u
#define J2K_MS_MCT 0xff74u
#define J2K_MS_MCO 0xff77u
#define J2K_MS_DFS 0xff72u
#define J2K_MS_ATK 0xff79u
#define J2K_MS_UNK 0u  // final table entry: every code not listed

// ------------------------------------------------------------ limits

#define TVX_J2K_MAXRLVLS 33
#define TVX_J2K_MAXBANDS (3 * TVX_J2K_MAXRLVLS - 2)
#define TVX_J2K_MAX_POCS 32
#define TVX_J2K_MAX_COMPONENTS 16384
#define TVX_J2K_DEFAULT_HEADER_SIZE 1000
#define TVX_J2K_MCC_DEFAULT_NB_RECORDS 10
#define TVX_J2K_MCT_DEFAULT_NB_RECORDS 10
#define TVX_J2K_DEFAULT_CSTR_INDEX_MARKERS 100
#define TVX_J2K_TILE_INDEX_POOL_MARKERS 4
#define TVX_J2K_DEFAULT_NB_SEGS 10
// A POC progression order above TVX_CPRL, whatever its coded value.
#define TVX_J2K_POC_PRG_INVALID 5u

// Scod bits of a tile record.
#define J2K_CP_CSTY_PRT 0x01u
#define J2K_CP_CSTY_SOP 0x02u
#define J2K_CP_CSTY_EPH 0x04u
// Scoc bit of a tile-component record.
#define J2K_CCP_CSTY_PRT 0x01u
// Code-block style bits (cblksty).
#define J2K_CCP_CBLKSTY_LAZY 0x01u
#define J2K_CCP_CBLKSTY_RESET 0x02u
#define J2K_CCP_CBLKSTY_TERMALL 0x04u
#define J2K_CCP_CBLKSTY_VSC 0x08u
#define J2K_CCP_CBLKSTY_PTERM 0x10u
#define J2K_CCP_CBLKSTY_SEGSYM 0x20u
#define J2K_CCP_CBLKSTY_HT 0x40u
#define J2K_CCP_CBLKSTY_HTMIXED 0x80u
// Quantisation styles (qntsty).
#define J2K_CCP_QNTSTY_NOQNT 0u
#define J2K_CCP_QNTSTY_SIQNT 1u
#define J2K_CCP_QNTSTY_SEQNT 2u

// Decoder states; bits, so that a marker's allowed states form a mask.
typedef enum J2K_STATUS {
    J2K_STATE_NONE = 0x0000,
    J2K_STATE_MHSOC = 0x0001,
    J2K_STATE_MHSIZ = 0x0002,
    J2K_STATE_MH = 0x0004,
    J2K_STATE_TPHSOT = 0x0008,
    J2K_STATE_TPH = 0x0010,
    J2K_STATE_MT = 0x0020,
    J2K_STATE_NEOC = 0x0040,
    J2K_STATE_DATA = 0x0080,
    J2K_STATE_EOC = 0x0100,
    J2K_STATE_ERR = 0x8000
} J2K_STATUS;

typedef enum MCT_ELEMENT_TYPE {
    MCT_TYPE_INT16 = 0,
    MCT_TYPE_INT32 = 1,
    MCT_TYPE_FLOAT = 2,
    MCT_TYPE_DOUBLE = 3
} J2K_MCT_ELEMENT_TYPE;

typedef enum MCT_ARRAY_TYPE {
    MCT_TYPE_DEPENDENCY = 0,
    MCT_TYPE_DECORRELATION = 1,
    MCT_TYPE_OFFSET = 2
} J2K_MCT_ARRAY_TYPE;

// Bytes per element, indexed by J2K_MCT_ELEMENT_TYPE.
inline constexpr TVX_UINT32 MCT_ELEMENT_SIZE[] = {2, 4, 4, 8};

// ------------------------------------------------------------ records

typedef struct tvx_stepsize {
    TVX_INT32 expn;
    TVX_INT32 mant;
} tvx_stepsize_t;

typedef struct tvx_poc {
    TVX_UINT32 resno0, compno0;
    TVX_UINT32 layno1, resno1, compno1;
    TVX_UINT32 layno0, precno0, precno1;
    TVX_PROG_ORDER prg1, prg;
    TVX_CHAR progorder[5];
    TVX_UINT32 tile;
    TVX_INT32 tx0, tx1, ty0, ty1;
    TVX_UINT32 layS, resS, compS, prcS;
    TVX_UINT32 layE, resE, compE, prcE;
    TVX_UINT32 txS, txE, tyS, tyE, dx, dy;
    TVX_UINT32 lay_t, res_t, comp_t, prc_t, tx0_t, ty0_t;
} tvx_poc_t;

typedef struct tvx_prog_order {
    TVX_PROG_ORDER enum_prog;
    char str_prog[5];
} j2k_prog_order_t;

// Names of the progression orders, ended by TVX_PROG_UNKNOWN and "".
extern const j2k_prog_order_t j2k_prog_order_list[6];

typedef struct tvx_tccp {
    TVX_UINT32 csty;
    TVX_UINT32 numresolutions;
    TVX_UINT32 cblkw;
    TVX_UINT32 cblkh;
    TVX_UINT32 cblksty;
    TVX_UINT32 qmfbid;
    TVX_UINT32 qntsty;
    tvx_stepsize_t stepsizes[TVX_J2K_MAXBANDS];
    TVX_UINT32 numgbits;
    TVX_INT32 roishift;
    TVX_UINT32 prcw[TVX_J2K_MAXRLVLS];
    TVX_UINT32 prch[TVX_J2K_MAXRLVLS];
    TVX_INT32 m_dc_level_shift;
} tvx_tccp_t;

typedef struct tvx_mct_data {
    J2K_MCT_ELEMENT_TYPE m_element_type;
    J2K_MCT_ARRAY_TYPE m_array_type;
    TVX_UINT32 m_index;
    TVX_BYTE *m_data;
    TVX_UINT32 m_data_size;
} tvx_mct_data_t;

// The array references point into the same tile record's m_mct_records.
typedef struct tvx_simple_mcc_decorrelation_data {
    TVX_UINT32 m_index;
    TVX_UINT32 m_nb_comps;
    tvx_mct_data_t *m_decorrelation_array;
    tvx_mct_data_t *m_offset_array;
    TVX_UINT32 m_is_irreversible : 1;
} tvx_simple_mcc_decorrelation_data_t;

// Body of one PPM or PPT segment after its Z index.
typedef struct tvx_ppx_struct {
    TVX_BYTE *m_data;
    TVX_UINT32 m_data_size;
} tvx_ppx;

typedef struct tvx_tcp {
    TVX_UINT32 csty;
    TVX_PROG_ORDER prg;
    TVX_UINT32 numlayers;
    TVX_UINT32 num_layers_to_decode;
    TVX_UINT32 mct;
    TVX_UINT32 numpocs;
    // TVX_J2K_MAX_POCS entries, allocated by the first POC; null before.
    tvx_poc_t *pocs;
    TVX_UINT32 ppt_markers_count;
    tvx_ppx *ppt_markers;
    TVX_BYTE *ppt_data;
    TVX_BYTE *ppt_buffer;
    TVX_UINT32 ppt_data_size;
    TVX_UINT32 ppt_len;
    tvx_tccp_t *tccps;
    TVX_INT32 m_current_tile_part_number;
    TVX_UINT32 m_nb_tile_parts;
    TVX_BYTE *m_data;
    TVX_UINT32 m_data_size;
    TVX_SIZE_T m_data_capacity;  // bytes allocated for m_data
    TVX_FLOAT64 *mct_norms;
    TVX_FLOAT32 *m_mct_decoding_matrix;
    TVX_FLOAT32 *m_mct_coding_matrix;
    tvx_mct_data_t *m_mct_records;
    TVX_UINT32 m_nb_mct_records;
    TVX_UINT32 m_nb_max_mct_records;
    tvx_simple_mcc_decorrelation_data_t *m_mcc_records;
    TVX_UINT32 m_nb_mcc_records;
    TVX_UINT32 m_nb_max_mcc_records;
    TVX_UINT32 cod : 1;
    TVX_UINT32 ppt : 1;
    TVX_UINT32 POC : 1;
    // A POC of this tile's tile-part headers has replaced the main header's.
    TVX_UINT32 m_poc_from_tph : 1;
    // A tile record holds the tile's parameters only from its first
    // tile-part that is read until its data is decoded: before and after,
    // just the tile-part counters and the gathered data are valid.
    TVX_UINT32 m_params_set : 1;
    // The parameters' arrays (tccps, pocs, the MCT and MCC records and the
    // decoding matrix) are the default record's, read only; a tile-part
    // header marker gives the tile its own copies first.
    TVX_UINT32 m_shares_defaults : 1;
    // Packed packet headers of the tile gathered tile-part by tile-part, in
    // tile-part order: the tile's PPM chunks, or the PPT segments of its
    // earlier tile-parts (each tile-part's in Zppt order). Owned.
    TVX_BYTE *m_packed_headers;
    TVX_UINT32 m_packed_headers_size;
    TVX_UINT32 m_packed_headers_capacity;
    // Bytes of the parameter arrays the record owns (counted in the budget).
    TVX_UINT64 m_own_params_bytes;
} tvx_tcp_t;

typedef struct tvx_decoding_param {
    TVX_UINT32 m_reduce;
    TVX_UINT32 m_layer;
} tvx_decoding_param_t;

// Encoder settings: placeholder, no encoder is built.
typedef struct tvx_encoding_param {
    TVX_INT32 m_tp_pos;
    TVX_UINT32 m_tp_on : 1;
} tvx_encoding_param_t;

typedef struct tvx_cp {
    TVX_UINT16 rsiz;
    TVX_UINT32 tx0;
    TVX_UINT32 ty0;
    TVX_UINT32 tdx;
    TVX_UINT32 tdy;
    TVX_CHAR *comment;
    TVX_UINT32 tw;
    TVX_UINT32 th;
    TVX_UINT32 ppm_markers_count;
    tvx_ppx *ppm_markers;
    TVX_BYTE *ppm_data;
    TVX_UINT32 ppm_len;
    TVX_UINT32 ppm_data_read;
    TVX_BYTE *ppm_data_current;
    TVX_BYTE *ppm_buffer;
    TVX_BYTE *ppm_data_first;
    TVX_UINT32 ppm_data_size;
    TVX_INT32 ppm_store;
    TVX_INT32 ppm_previous;
    // Chunk k (the packet headers of the k-th tile-part in codestream order)
    // is ppm_buffer[ppm_chunk_starts[k] .. ppm_chunk_starts[k + 1]). Owned,
    // ppm_chunks_count + 1 entries.
    TVX_UINT32 ppm_chunks_count;
    TVX_UINT32 *ppm_chunk_starts;
    tvx_tcp_t *tcps;
    union {
        tvx_decoding_param_t m_dec;
        tvx_encoding_param_t m_enc;
    } m_specific_param;
    TVX_BOOL strict;
    // What the decoder may hold at once; the codec's and the tile decoder's
    // consumers count into it.
    tvx_mem_budget_t m_budget;
    TVX_UINT32 ppm : 1;
    TVX_UINT32 m_is_decoder : 1;
    TVX_UINT32 allow_different_bit_depth_sign : 1;
} tvx_cp_t;

typedef struct tvx_j2k_tlm_tile_part_info {
    TVX_UINT16 m_tile_index;
    TVX_UINT32 m_length;
} tvx_j2k_tlm_tile_part_info_t;

typedef struct tvx_j2k_tlm_info {
    TVX_UINT32 m_entries_count;
    tvx_j2k_tlm_tile_part_info_t *m_tile_part_infos;
    TVX_BOOL m_is_invalid;
} tvx_j2k_tlm_info_t;

typedef struct tvx_j2k_dec {
    TVX_UINT32 m_state;
    tvx_tcp_t *m_default_tcp;
    TVX_BYTE *m_header_data;
    TVX_UINT32 m_header_data_size;
    TVX_UINT32 m_sot_length;
    TVX_UINT32 m_start_tile_x;
    TVX_UINT32 m_start_tile_y;
    TVX_UINT32 m_end_tile_x;
    TVX_UINT32 m_end_tile_y;
    TVX_INT32 m_tile_ind_to_dec;
    TVX_OFF_T m_last_sot_read_pos;
    TVX_BOOL m_last_tile_part;
    TVX_UINT32 m_numcomps_to_decode;
    TVX_UINT32 *m_comps_indices_to_decode;
    tvx_j2k_tlm_info_t m_tlm;
    TVX_UINT32 m_idx_intersecting_tile_parts;
    TVX_UINT32 m_num_intersecting_tile_parts;
    TVX_OFF_T *m_intersecting_tile_parts_offset;
    // The compressed-data buffer of the last decoded tile, kept for the next
    // tile so that a run of like tiles allocates no data buffer after the first.
    TVX_BYTE *m_spare_tile_data;
    TVX_SIZE_T m_spare_tile_data_capacity;
    TVX_UINT32 m_can_decode : 1;
    TVX_UINT32 m_discard_tiles : 1;
    TVX_UINT32 m_skip_data : 1;
    TVX_UINT32 m_nb_tile_parts_correction_checked : 1;
    TVX_UINT32 m_nb_tile_parts_correction : 1;
    // Rsiz announces extended capabilities and the stream carries an
    // arbitrary-wavelet (ATK) or arbitrary-decomposition (DFS) marker.
    TVX_UINT32 m_uses_atk : 1;
    TVX_UINT32 m_uses_dfs : 1;
    // Stream position of the marker segment being handled.
    TVX_OFF_T m_marker_pos;
    // SOT positions met while reading, ascending; a tile-part's rank here is
    // its place in the codestream (which PPM chunk is its own). Owned.
    TVX_OFF_T *m_sot_positions;
    TVX_UINT32 m_nb_sot_positions;
    TVX_UINT32 m_max_sot_positions;
    // SOT positions of the TLM entries in codestream order (built on first
    // use while the TLM index is valid). Owned, m_tlm.m_entries_count entries.
    TVX_OFF_T *m_tlm_sot_positions;
    // What the reader holds, in the budget of m_cp: the tile records and
    // index, the tiles' own parameters, their compressed data (with the
    // spare buffer), and the output image's planes.
    TVX_UINT64 m_records_held;
    TVX_UINT64 m_params_held;
    TVX_UINT64 m_data_held;
    TVX_UINT64 m_image_held;
} tvx_j2k_dec_t;

// Encoder state: placeholder, no encoder is built.
typedef struct tvx_j2k_enc {
    TVX_UINT32 m_current_poc_tile_part_number;
} tvx_j2k_enc_t;

// ------------------------------------------------------------ codestream index

typedef struct tvx_packet_info {
    TVX_OFF_T start_pos;
    TVX_OFF_T end_ph_pos;
    TVX_OFF_T end_pos;
    TVX_FLOAT64 disto;
} tvx_packet_info_t;

typedef struct tvx_marker_info {
    TVX_UINT16 type;  // 0 for a run of unrecognised markers
    TVX_OFF_T pos;
    TVX_INT32 len;  // marker code and length field included
} tvx_marker_info_t;

typedef struct tvx_tp_index {
    TVX_OFF_T start_pos;   // SOT
    TVX_OFF_T end_header;  // SOD
    TVX_OFF_T end_pos;     // just past the tile-part
} tvx_tp_index_t;

typedef struct tvx_tile_index {
    TVX_UINT32 tileno;
    TVX_UINT32 nb_tps;
    TVX_UINT32 current_nb_tps;
    TVX_UINT32 current_tpsno;
    tvx_tp_index_t *tp_index;
    TVX_UINT32 marknum;
    tvx_marker_info_t *marker;
    TVX_UINT32 maxmarknum;
    TVX_UINT32 nb_packet;
    tvx_packet_info_t *packet_index;
} tvx_tile_index_t;

typedef struct tvx_codestream_index {
    TVX_OFF_T main_head_start;
    TVX_OFF_T main_head_end;
    TVX_UINT64 codestream_size;
    TVX_UINT32 marknum;
    tvx_marker_info_t *marker;
    TVX_UINT32 maxmarknum;
    TVX_UINT32 nb_of_tiles;
    tvx_tile_index_t *tile_index;
    // One tile-part entry per tile, allocated with the tile entries: the
    // table of a tile with a single tile-part lives here, so reading such
    // tiles allocates nothing.
    tvx_tp_index_t *tp_index_pool;
    // TVX_J2K_TILE_INDEX_POOL_MARKERS marker entries per tile, likewise: a
    // tile's first markers go there.
    tvx_marker_info_t *marker_pool;
} tvx_codestream_index_t;

// ------------------------------------------------------------ codec state

typedef struct tvx_j2k {
    TVX_BOOL m_is_decoder;
    union {
        tvx_j2k_dec_t m_decoder;
        tvx_j2k_enc_t m_encoder;
    } m_specific_param;
    tvx_image_t *m_private_image;
    tvx_image_t *m_output_image;
    tvx_cp_t m_cp;
    tvx_procedure_list_t *m_procedure_list;
    tvx_procedure_list_t *m_validation_list;
    tvx_codestream_index_t *cstr_index;
    TVX_UINT32 m_current_tile_number;
    tvx_tcd_t *m_tcd;
    tvx_thread_pool_t *m_tp;
    TVX_UINT32 ihdr_w;
    TVX_UINT32 ihdr_h;
    unsigned int dump_state;
} tvx_j2k_t;

// A marker segment handler: the body excludes marker code and length field.
typedef TVX_BOOL (*tvx_j2k_marker_handler_fn)(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                                              tvx_event_mgr_t *p_manager);

typedef struct tvx_dec_memory_marker_handler {
    TVX_UINT32 id;
    TVX_UINT32 states;  // mask of J2K_STATUS values accepting the marker
    tvx_j2k_marker_handler_fn handler;
} tvx_dec_memory_marker_handler_t;

// The table entry for a marker code; the final entry (id 0) for codes not
// listed. Never null.
const tvx_dec_memory_marker_handler_t *tvx_j2k_get_marker_handler(TVX_UINT32 p_id);

// ------------------------------------------------------------ codec entry points

tvx_j2k_t *tvx_j2k_create_decompress(void);
void tvx_j2k_destroy(tvx_j2k_t *p_j2k);
TVX_BOOL tvx_j2k_read_header(tvx_stream_private_t *p_stream, tvx_j2k_t *p_j2k, tvx_image_t **p_image,
                             tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_decode(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, tvx_image_t *p_image,
                        tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_tile_header(tvx_j2k_t *p_j2k, TVX_UINT32 *p_tile_index, TVX_UINT32 *p_data_size,
                                  TVX_INT32 *p_tile_x0, TVX_INT32 *p_tile_y0, TVX_INT32 *p_tile_x1,
                                  TVX_INT32 *p_tile_y1, TVX_UINT32 *p_nb_comps, TVX_BOOL *p_go_on,
                                  tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_decode_tile(tvx_j2k_t *p_j2k, TVX_UINT32 p_tile_index, TVX_BYTE *p_data, TVX_UINT32 p_data_size,
                             tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_end_decompress(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager);
void tvx_j2k_setup_decoder(tvx_j2k_t *j2k, tvx_dparameters_t *parameters);
void tvx_j2k_decoder_set_strict_mode(tvx_j2k_t *j2k, TVX_BOOL strict);
// 0: no limit.
void tvx_j2k_decoder_set_memory_limit(tvx_j2k_t *j2k, TVX_UINT64 bytes);
TVX_BOOL tvx_j2k_set_decode_area(tvx_j2k_t *p_j2k, tvx_image_t *p_image, TVX_INT32 p_start_x, TVX_INT32 p_start_y,
                                 TVX_INT32 p_end_x, TVX_INT32 p_end_y, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_get_tile(tvx_j2k_t *p_j2k, tvx_stream_private_t *p_stream, tvx_image_t *p_image,
                          tvx_event_mgr_t *p_manager, TVX_UINT32 tile_index);
TVX_BOOL tvx_j2k_set_decoded_resolution_factor(tvx_j2k_t *p_j2k, TVX_UINT32 res_factor, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_set_decoded_components(tvx_j2k_t *p_j2k, TVX_UINT32 numcomps, const TVX_UINT32 *comps_indices,
                                        tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_set_threads(tvx_j2k_t *j2k, TVX_UINT32 num_threads);

// Worker threads asked for by TVX_NUM_THREADS (0 when unset).
int tvx_j2k_get_default_thread_count(void);
// The rule behind it: value is the variable's text (null when unset),
// num_cpus the online processor count (0 counts as 32 for the cap).
int tvx_j2k_thread_count_from_env(const char *value, int num_cpus);
// True when the variable is unset, "ALL_CPUS" or a non-negative decimal
// number; anything else is read as 0 threads and deserves a warning.
TVX_BOOL tvx_j2k_thread_env_is_valid(const char *value);

// ------------------------------------------------------------ records

// Packed headers and the multi-component transform.
TVX_BOOL tvx_j2k_merge_ppm(tvx_cp_t *p_cp, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_merge_ppt(tvx_tcp_t *p_tcp, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_add_mct(tvx_tcp_t *p_tcp, tvx_image_t *p_image, TVX_UINT32 p_index);
void tvx_j2k_read_int16_to_float(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem);
void tvx_j2k_read_int32_to_float(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem);
void tvx_j2k_read_float32_to_float(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem);
void tvx_j2k_read_float64_to_float(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem);
void tvx_j2k_read_int16_to_int32(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem);
void tvx_j2k_read_int32_to_int32(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem);
void tvx_j2k_read_float32_to_int32(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem);
void tvx_j2k_read_float64_to_int32(const void *p_src, void *p_dest, TVX_UINT32 p_nb_elem);

// Tile-part index of the codestream index.
TVX_BOOL tvx_j2k_add_tlmarker(TVX_UINT32 tileno, tvx_codestream_index_t *cstr_index, TVX_UINT32 type, TVX_OFF_T pos,
                              TVX_UINT32 len);
// Decodes an SOT body (exactly 8 bytes).
TVX_BOOL tvx_j2k_get_sot_values(const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size, TVX_UINT32 *p_tile_no,
                                TVX_UINT32 *p_tot_len, TVX_UINT32 *p_current_part, TVX_UINT32 *p_num_parts,
                                tvx_event_mgr_t *p_manager);
// Points the packed-header cursors that tier-2 reads (cp->ppm_data and
// ppm_len for PPM, tcp->ppt_data and ppt_len for PPT) at the start of the
// tile's own packed headers; tier-2 consumes them from there.
void tvx_j2k_start_packed_headers(tvx_cp_t *p_cp, tvx_tcp_t *p_tcp);
// Copies the tile just decoded into the output image, clipped to it.
TVX_BOOL tvx_j2k_update_image_data(tvx_tcd_t *p_tcd, tvx_image_t *p_output_image);

// Releases what one tile record owns, not the record itself.
void tvx_j2k_tcp_destroy(tvx_tcp_t *p_tcp);
// A tile record takes the main header's parameters, shared with the
// default record; what it had is released.
void tvx_j2k_tile_share_defaults(tvx_j2k_t *p_j2k, tvx_tcp_t *p_tcp);
// A tile record sharing the defaults gets copies of its own, to be changed
// by tile-part header markers. False, after a message, when memory or the
// budget runs out: it then still shares them.
TVX_BOOL tvx_j2k_tile_own_params(tvx_j2k_t *p_j2k, tvx_tcp_t *p_tcp, tvx_event_mgr_t *p_manager);
// A tile record drops its parameters and packed headers, keeping its
// tile-part counters and gathered data.
void tvx_j2k_tile_release_params(tvx_j2k_t *p_j2k, tvx_tcp_t *p_tcp);
// Releases a tile's gathered compressed data.
void tvx_j2k_tcp_data_destroy(tvx_tcp_t *p_tcp);
// The same once a tile is decoded: its data buffer is kept as the decoder's
// spare for the next tile.
void tvx_j2k_tcp_data_release(tvx_j2k_t *p_j2k, tvx_tcp_t *p_tcp);
void j2k_destroy_cstr_index(tvx_codestream_index_t *p_cstr_ind);
TVX_BOOL tvx_j2k_allocate_tile_element_cstr_index(tvx_j2k_t *p_j2k);
TVX_BOOL tvx_j2k_add_mhmarker(tvx_codestream_index_t *cstr_index, TVX_UINT32 type, TVX_OFF_T pos, TVX_UINT32 len);
void tvx_j2k_build_tp_index_from_tlm(tvx_j2k_t *p_j2k, tvx_event_mgr_t *p_manager);
// Per-component x0, y0, w, h of an image from its area and factors.
TVX_BOOL tvx_j2k_update_image_dimensions(tvx_image_t *p_image, tvx_event_mgr_t *p_manager);

// ------------------------------------------------------------ marker handlers

TVX_BOOL tvx_j2k_read_siz(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_tlm(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_plm(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_crg(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_com(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_cap(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_cpf(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_cod(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_coc(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_qcd(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_qcc(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_rgn(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_poc(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_ppm(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_ppt(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_mct(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_mcc(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_mco(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_cbd(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_sot(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_j2k_read_plt(tvx_j2k_t *p_j2k, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                          tvx_event_mgr_t *p_manager);

#endif
