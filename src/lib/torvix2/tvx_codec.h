// The codec object behind a public tvx_codec_t: an implementation object and
// the table of its entry points, chosen when the codec is created.
#ifndef TVX_CODEC_H
#define TVX_CODEC_H

#include "cio.h"
#include "event.h"
#include "tvx_includes.h"

// The function-pointer members read as calls to the formatter.
// clang-format off
typedef struct tvx_decompression {
    TVX_BOOL (*tvx_read_header)
    (tvx_stream_private_t *cio, void *p_codec, tvx_image_t **p_image, tvx_event_mgr_t *p_manager);
    TVX_BOOL (*tvx_decode)
    (void *p_codec, tvx_stream_private_t *p_cio, tvx_image_t *p_image, tvx_event_mgr_t *p_manager);
    TVX_BOOL (*tvx_read_tile_header)
    (void *p_codec, TVX_UINT32 *p_tile_index, TVX_UINT32 *p_data_size, TVX_INT32 *p_tile_x0, TVX_INT32 *p_tile_y0,
     TVX_INT32 *p_tile_x1, TVX_INT32 *p_tile_y1, TVX_UINT32 *p_nb_comps, TVX_BOOL *p_should_go_on,
     tvx_stream_private_t *p_cio, tvx_event_mgr_t *p_manager);
    TVX_BOOL (*tvx_decode_tile_data)
    (void *p_codec, TVX_UINT32 p_tile_index, TVX_BYTE *p_data, TVX_UINT32 p_data_size, tvx_stream_private_t *p_cio,
     tvx_event_mgr_t *p_manager);
    TVX_BOOL (*tvx_end_decompress)(void *p_codec, tvx_stream_private_t *cio, tvx_event_mgr_t *p_manager);
    void (*tvx_destroy)(void *p_codec);
    void (*tvx_setup_decoder)(void *p_codec, tvx_dparameters_t *p_param);
    void (*tvx_decoder_set_strict_mode)(void *p_codec, TVX_BOOL strict);
    void (*tvx_decoder_set_memory_limit)(void *p_codec, TVX_UINT64 bytes);
    TVX_BOOL (*tvx_set_decode_area)
    (void *p_codec, tvx_image_t *p_image, TVX_INT32 p_start_x, TVX_INT32 p_start_y, TVX_INT32 p_end_x,
     TVX_INT32 p_end_y, tvx_event_mgr_t *p_manager);
    TVX_BOOL (*tvx_get_decoded_tile)
    (void *p_codec, tvx_stream_private_t *p_cio, tvx_image_t *p_image, tvx_event_mgr_t *p_manager,
     TVX_UINT32 tile_index);
    TVX_BOOL (*tvx_set_decoded_resolution_factor)(void *p_codec, TVX_UINT32 res_factor, tvx_event_mgr_t *p_manager);
    TVX_BOOL (*tvx_set_decoded_components)
    (void *p_codec, TVX_UINT32 num_comps, const TVX_UINT32 *comps_indices, tvx_event_mgr_t *p_manager);
} tvx_decompression_t;
// clang-format on

// The encoder is not part of this library; its table is a placeholder.
typedef struct tvx_compression {
    void (*tvx_destroy)(void *p_codec);
} tvx_compression_t;

typedef struct tvx_codec_private {
    union {
        tvx_decompression_t m_decompression;
        tvx_compression_t m_compression;
    } m_codec_data;
    void *m_codec;
    tvx_event_mgr_t m_event_mgr;
    TVX_BOOL is_decompressor;
    void (*tvx_dump_codec)(void *p_codec, TVX_INT32 info_flag, FILE *output_stream);
    void *(*tvx_get_codec_info)(void *p_codec);
    void *(*tvx_get_codec_index)(void *p_codec);
    TVX_BOOL (*tvx_set_threads)(void *p_codec, TVX_UINT32 num_threads);
    // Set once the environment's decoder settings have been checked.
    TVX_BOOL m_environment_checked;
} tvx_codec_private_t;

#endif
