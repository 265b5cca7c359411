// JP2 container reader: walks the boxes of a JP2 (or JPH) file up to the
// codestream, hands the codestream to the codestream reader, and applies the
// palette, component mapping and channel definitions to the decoded image.
#ifndef TVX_JP2_H
#define TVX_JP2_H

#include "cio.h"
#include "event.h"
#include "function_list.h"
#include "j2k.h"
#include "tvx_includes.h"

// Box types: four characters read as a big-endian number.
#define JP2_JP 0x6a502020u    // signature
#define JP2_FTYP 0x66747970u  // file type
#define JP2_JP2H 0x6a703268u  // JP2 header (super box)
#define JP2_IHDR 0x69686472u  // image header
#define JP2_COLR 0x636f6c72u  // colour specification
#define JP2_BPCC 0x62706363u  // bits per component
#define JP2_PCLR 0x70636c72u  // palette
#define JP2_CMAP 0x636d6170u  // component mapping
#define JP2_CDEF 0x63646566u  // channel definition
#define JP2_JP2C 0x6a703263u  // contiguous codestream

// Body of the signature box.
#define JP2_SIGNATURE 0x0d0a870au

typedef enum JP2_STATE {
    JP2_STATE_NONE = 0x0,
    JP2_STATE_SIGNATURE = 0x1,
    JP2_STATE_FILE_TYPE = 0x2,
    JP2_STATE_HEADER = 0x4,
    JP2_STATE_CODESTREAM = 0x8,
    JP2_STATE_END_CODESTREAM = 0x10,
    JP2_STATE_UNKNOWN = 0x7fffffff
} JP2_STATE;

typedef enum JP2_IMG_STATE { JP2_IMG_STATE_NONE = 0x0, JP2_IMG_STATE_UNKNOWN = 0x7fffffff } JP2_IMG_STATE;

typedef struct tvx_jp2_cdef_info {
    TVX_UINT16 cn;
    TVX_UINT16 typ;
    TVX_UINT16 asoc;
} tvx_jp2_cdef_info_t;

typedef struct tvx_jp2_cdef {
    tvx_jp2_cdef_info_t *info;
    TVX_UINT16 n;
} tvx_jp2_cdef_t;

typedef struct tvx_jp2_cmap_comp {
    TVX_UINT16 cmp;
    TVX_BYTE mtyp;
    TVX_BYTE pcol;
} tvx_jp2_cmap_comp_t;

typedef struct tvx_jp2_pclr {
    TVX_UINT32 *entries;  // entry j of column i at j * nr_channels + i
    TVX_BYTE *channel_sign;
    TVX_BYTE *channel_size;
    tvx_jp2_cmap_comp_t *cmap;  // nr_channels entries, null until a cmap box is read
    TVX_UINT16 nr_entries;
    TVX_BYTE nr_channels;
} tvx_jp2_pclr_t;

typedef struct tvx_jp2_color {
    // An ICC profile, or for CIELab the nine-word record of its parameters
    // (then with a length of 0).
    TVX_BYTE *icc_profile_buf;
    TVX_UINT32 icc_profile_len;
    tvx_jp2_cdef_t *jp2_cdef;
    tvx_jp2_pclr_t *jp2_pclr;
    TVX_BYTE jp2_has_colr;
} tvx_jp2_color_t;

typedef struct tvx_jp2_comps {
    TVX_UINT32 depth;
    TVX_UINT32 sgnd;
    TVX_UINT32 bpcc;
} tvx_jp2_comps_t;

typedef struct tvx_jp2 {
    tvx_j2k_t *j2k;
    tvx_procedure_list_t *m_validation_list;
    tvx_procedure_list_t *m_procedure_list;
    TVX_UINT32 w;
    TVX_UINT32 h;
    TVX_UINT32 numcomps;
    TVX_UINT32 bpc;  // 255: varies, see the bpcc box
    TVX_UINT32 C;
    TVX_UINT32 UnkC;
    TVX_UINT32 IPR;
    TVX_UINT32 meth;
    TVX_UINT32 approx;
    TVX_UINT32 enumcs;
    TVX_UINT32 precedence;
    TVX_UINT32 brand;
    TVX_UINT32 minversion;
    TVX_UINT32 numcl;
    TVX_UINT32 *cl;
    tvx_jp2_comps_t *comps;
    TVX_OFF_T j2k_codestream_offset;  // encoder only
    TVX_OFF_T jpip_iptr_offset;       // encoder only
    TVX_BOOL jpip_on;                 // encoder only
    TVX_UINT32 jp2_state;             // JP2_STATE bits
    TVX_UINT32 jp2_img_state;
    tvx_jp2_color_t color;
    TVX_BOOL ignore_pclr_cmap_cdef;
    TVX_BYTE has_jp2h;
    TVX_BYTE has_ihdr;
    // Stream offset just past the codestream box, or -1 when that box runs
    // to the end of the stream (or its length is unusable).
    TVX_OFF_T m_codestream_end;
} tvx_jp2_t;

// A box handler: the body excludes the box header.
typedef TVX_BOOL (*tvx_jp2_box_handler_fn)(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                                           tvx_event_mgr_t *p_manager);

typedef struct tvx_jp2_header_handler {
    TVX_UINT32 id;
    tvx_jp2_box_handler_fn handler;
} tvx_jp2_header_handler_t;

// ------------------------------------------------------------ codec entry points

tvx_jp2_t *tvx_jp2_create(TVX_BOOL p_is_decoder);
void tvx_jp2_destroy(tvx_jp2_t *jp2);
void tvx_jp2_setup_decoder(tvx_jp2_t *jp2, tvx_dparameters_t *parameters);
void tvx_jp2_decoder_set_strict_mode(tvx_jp2_t *jp2, TVX_BOOL strict);
TVX_BOOL tvx_jp2_set_threads(tvx_jp2_t *jp2, TVX_UINT32 num_threads);
TVX_BOOL tvx_jp2_read_header(tvx_stream_private_t *p_stream, tvx_jp2_t *jp2, tvx_image_t **p_image,
                             tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_decode(tvx_jp2_t *jp2, tvx_stream_private_t *p_stream, tvx_image_t *p_image,
                        tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_read_tile_header(tvx_jp2_t *jp2, TVX_UINT32 *p_tile_index, TVX_UINT32 *p_data_size,
                                  TVX_INT32 *p_tile_x0, TVX_INT32 *p_tile_y0, TVX_INT32 *p_tile_x1,
                                  TVX_INT32 *p_tile_y1, TVX_UINT32 *p_nb_comps, TVX_BOOL *p_go_on,
                                  tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_decode_tile(tvx_jp2_t *jp2, TVX_UINT32 p_tile_index, TVX_BYTE *p_data, TVX_UINT32 p_data_size,
                             tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_end_decompress(tvx_jp2_t *jp2, tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_set_decode_area(tvx_jp2_t *jp2, tvx_image_t *p_image, TVX_INT32 p_start_x, TVX_INT32 p_start_y,
                                 TVX_INT32 p_end_x, TVX_INT32 p_end_y, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_get_tile(tvx_jp2_t *jp2, tvx_stream_private_t *p_stream, tvx_image_t *p_image,
                          tvx_event_mgr_t *p_manager, TVX_UINT32 tile_index);
TVX_BOOL tvx_jp2_set_decoded_resolution_factor(tvx_jp2_t *jp2, TVX_UINT32 res_factor, tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_set_decoded_components(tvx_jp2_t *jp2, TVX_UINT32 numcomps, const TVX_UINT32 *comps_indices,
                                        tvx_event_mgr_t *p_manager);

// ------------------------------------------------------------ steps

// Walks the top-level boxes from the stream's position up to the codestream
// box (left at the start of the codestream) or the end of the stream.
TVX_BOOL tvx_jp2_read_header_procedure(tvx_jp2_t *jp2, tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager);
// Checks the palette, mapping and channel definitions against a decoded
// image, then applies them; nothing is done for a component subset.
TVX_BOOL tvx_jp2_apply_color_postprocessing(tvx_jp2_t *jp2, tvx_image_t *p_image, tvx_event_mgr_t *p_manager);

// ------------------------------------------------------------ box handlers

TVX_BOOL tvx_jp2_read_jp(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                         tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_read_ftyp(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_read_jp2h(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_read_ihdr(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_read_colr(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_read_bpcc(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_read_pclr(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_read_cmap(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager);
TVX_BOOL tvx_jp2_read_cdef(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager);

#endif
