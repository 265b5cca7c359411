/*
 * Torvix: a JPEG 2000 decoder library.
 *
 * The public interface is plain C: opaque handles, caller-supplied I/O and
 * message callbacks. Every fallible call returns TVX_FALSE (or NULL) after
 * reporting its reason once through the codec's error callback.
 */
#ifndef TORVIX_H
#define TORVIX_H

#include <stddef.h>
#include <stdint.h>

#if defined(TVX_STATIC) || !defined(__GNUC__)
#define TVX_API
#else
#define TVX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- types */

typedef int TVX_BOOL;
#define TVX_TRUE 1
#define TVX_FALSE 0

typedef char TVX_CHAR;
typedef float TVX_FLOAT32;
typedef double TVX_FLOAT64;
typedef unsigned char TVX_BYTE;
typedef int8_t TVX_INT8;
typedef uint8_t TVX_UINT8;
typedef int16_t TVX_INT16;
typedef uint16_t TVX_UINT16;
typedef int32_t TVX_INT32;
typedef uint32_t TVX_UINT32;
typedef int64_t TVX_INT64;
typedef uint64_t TVX_UINT64;
typedef int64_t TVX_OFF_T;
typedef size_t TVX_SIZE_T;

#define TVX_PATH_LEN 4096

typedef enum TVX_CODEC_FORMAT {
    TVX_CODEC_UNKNOWN = -1,
    TVX_CODEC_J2K = 0,
    TVX_CODEC_JPT = 1,
    TVX_CODEC_JP2 = 2,
    TVX_CODEC_JPP = 3,
    TVX_CODEC_JPX = 4
} TVX_CODEC_FORMAT;

typedef enum COLOR_SPACE {
    TVX_CLRSPC_UNKNOWN = -1,
    TVX_CLRSPC_UNSPECIFIED = 0,
    TVX_CLRSPC_SRGB = 1,
    TVX_CLRSPC_GRAY = 2,
    TVX_CLRSPC_SYCC = 3,
    TVX_CLRSPC_EYCC = 4,
    TVX_CLRSPC_CMYK = 5
} TVX_COLOR_SPACE;

typedef enum PROG_ORDER {
    TVX_PROG_UNKNOWN = -1,
    TVX_LRCP = 0,
    TVX_RLCP = 1,
    TVX_RPCL = 2,
    TVX_PCRL = 3,
    TVX_CPRL = 4
} TVX_PROG_ORDER;

/* Message levels. */
#define TVX_MSG_ERROR 1
#define TVX_MSG_WARNING 2
#define TVX_MSG_INFO 4

typedef void (*tvx_msg_callback)(const char *msg, void *client_data);

/* Decoder parameter flags. */
#define TVX_DPARAMETERS_IGNORE_PCLR_CMAP_CDEF_FLAG 0x0001
#define TVX_DPARAMETERS_DUMP_FLAG 0x0002

typedef struct tvx_dparameters {
    TVX_UINT32 cp_reduce;
    TVX_UINT32 cp_layer;
    char infile[TVX_PATH_LEN];
    char outfile[TVX_PATH_LEN];
    int decod_format;
    int cod_format;
    TVX_UINT32 DA_x0;
    TVX_UINT32 DA_x1;
    TVX_UINT32 DA_y0;
    TVX_UINT32 DA_y1;
    TVX_BOOL m_verbose;
    TVX_UINT32 tile_index;
    TVX_UINT32 nb_tile_to_decode;
    TVX_BOOL jpwl_correct;
    int jpwl_exp_comps;
    int jpwl_max_tiles;
    unsigned int flags;
} tvx_dparameters_t;

typedef struct tvx_image_comp {
    TVX_UINT32 dx;
    TVX_UINT32 dy;
    TVX_UINT32 w;
    TVX_UINT32 h;
    TVX_UINT32 x0;
    TVX_UINT32 y0;
    TVX_UINT32 prec;
    TVX_UINT32 bpp; /* obsolete: use prec */
    TVX_UINT32 sgnd;
    TVX_UINT32 resno_decoded;
    TVX_UINT32 factor;
    TVX_INT32 *data;
    /* JP2 channel type: 0 colour, 1 opacity, 2 premultiplied opacity,
     * 65535 unspecified. */
    TVX_UINT16 alpha;
} tvx_image_comp_t;

typedef struct tvx_image {
    TVX_UINT32 x0;
    TVX_UINT32 y0;
    TVX_UINT32 x1;
    TVX_UINT32 y1;
    TVX_UINT32 numcomps;
    TVX_COLOR_SPACE color_space;
    tvx_image_comp_t *comps;
    /* A JP2 file's ICC profile; for CIELab, nine TVX_UINT32 of its parameters
     * with a length of 0. */
    TVX_BYTE *icc_profile_buf;
    TVX_UINT32 icc_profile_len;
} tvx_image_t;

typedef struct tvx_image_comptparm {
    TVX_UINT32 dx;
    TVX_UINT32 dy;
    TVX_UINT32 w;
    TVX_UINT32 h;
    TVX_UINT32 x0;
    TVX_UINT32 y0;
    TVX_UINT32 prec;
    TVX_UINT32 bpp;
    TVX_UINT32 sgnd;
} tvx_image_cmptparm_t;

/* Opaque handles. */
typedef void *tvx_codec_t;
typedef void *tvx_stream_t;

/* Stream I/O callbacks. A read returns the byte count or (TVX_SIZE_T)-1 at
 * the end of the media, never 0 for a non-zero request. */
typedef TVX_SIZE_T (*tvx_stream_read_fn)(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data);
typedef TVX_SIZE_T (*tvx_stream_write_fn)(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data);
typedef TVX_OFF_T (*tvx_stream_skip_fn)(TVX_OFF_T p_nb_bytes, void *p_user_data);
typedef TVX_BOOL (*tvx_stream_seek_fn)(TVX_OFF_T p_nb_bytes, void *p_user_data);
typedef void (*tvx_stream_free_user_data_fn)(void *p_user_data);

#define TVX_J2K_STREAM_CHUNK_SIZE 0x100000 /* 1 MiB */

/* ---------------------------------------------------------------- version */

TVX_API const char *tvx_version(void);

/* ---------------------------------------------------------------- images */

TVX_API tvx_image_t *tvx_image_create(TVX_UINT32 numcmpts, tvx_image_cmptparm_t *cmptparms,
                                      TVX_COLOR_SPACE clrspc);
TVX_API tvx_image_t *tvx_image_tile_create(TVX_UINT32 numcmpts, tvx_image_cmptparm_t *cmptparms,
                                           TVX_COLOR_SPACE clrspc);
TVX_API void tvx_image_destroy(tvx_image_t *image);
/* Sample planes must be allocated and freed with these. */
TVX_API void *tvx_image_data_alloc(TVX_SIZE_T size);
TVX_API void tvx_image_data_free(void *ptr);

/* ---------------------------------------------------------------- streams */

TVX_API tvx_stream_t tvx_stream_default_create(TVX_BOOL p_is_input);
TVX_API tvx_stream_t tvx_stream_create(TVX_SIZE_T p_buffer_size, TVX_BOOL p_is_input);
TVX_API void tvx_stream_destroy(tvx_stream_t p_stream);
TVX_API void tvx_stream_set_read_function(tvx_stream_t p_stream, tvx_stream_read_fn p_function);
TVX_API void tvx_stream_set_write_function(tvx_stream_t p_stream, tvx_stream_write_fn p_function);
TVX_API void tvx_stream_set_skip_function(tvx_stream_t p_stream, tvx_stream_skip_fn p_function);
TVX_API void tvx_stream_set_seek_function(tvx_stream_t p_stream, tvx_stream_seek_fn p_function);
TVX_API void tvx_stream_set_user_data(tvx_stream_t p_stream, void *p_data,
                                      tvx_stream_free_user_data_fn p_function);
TVX_API void tvx_stream_set_user_data_length(tvx_stream_t p_stream, TVX_UINT64 data_length);
TVX_API tvx_stream_t tvx_stream_create_default_file_stream(const char *fname, TVX_BOOL p_is_read_stream);
TVX_API tvx_stream_t tvx_stream_create_file_stream(const char *fname, TVX_SIZE_T p_buffer_size,
                                                   TVX_BOOL p_is_read_stream);

/* ---------------------------------------------------------------- messages */

TVX_API TVX_BOOL tvx_set_info_handler(tvx_codec_t p_codec, tvx_msg_callback p_callback, void *p_user_data);
TVX_API TVX_BOOL tvx_set_warning_handler(tvx_codec_t p_codec, tvx_msg_callback p_callback, void *p_user_data);
TVX_API TVX_BOOL tvx_set_error_handler(tvx_codec_t p_codec, tvx_msg_callback p_callback, void *p_user_data);

/* ---------------------------------------------------------------- decoding */

/* A decoder of raw codestreams (TVX_CODEC_J2K) or of JP2 and JPH files
 * (TVX_CODEC_JP2); NULL for the JPIP and JPX formats, which are not read. */
TVX_API tvx_codec_t tvx_create_decompress(TVX_CODEC_FORMAT format);
TVX_API void tvx_destroy_codec(tvx_codec_t p_codec);
TVX_API TVX_BOOL tvx_end_decompress(tvx_codec_t p_codec, tvx_stream_t p_stream);
TVX_API void tvx_set_default_decoder_parameters(tvx_dparameters_t *parameters);
TVX_API TVX_BOOL tvx_setup_decoder(tvx_codec_t p_codec, tvx_dparameters_t *parameters);
TVX_API TVX_BOOL tvx_decoder_set_strict_mode(tvx_codec_t p_codec, TVX_BOOL strict);
/* Worker threads for this decoder; only before the header is read. */
TVX_API TVX_BOOL tvx_codec_set_threads(tvx_codec_t p_codec, int num_threads);
TVX_API TVX_BOOL tvx_has_thread_support(void);
TVX_API int tvx_get_num_cpus(void);
TVX_API TVX_BOOL tvx_read_header(tvx_stream_t p_stream, tvx_codec_t p_codec, tvx_image_t **p_image);
TVX_API TVX_BOOL tvx_set_decoded_components(tvx_codec_t p_codec, TVX_UINT32 numcomps,
                                            const TVX_UINT32 *comps_indices,
                                            TVX_BOOL apply_color_transforms);
TVX_API TVX_BOOL tvx_set_decode_area(tvx_codec_t p_codec, tvx_image_t *p_image, TVX_INT32 p_start_x,
                                     TVX_INT32 p_start_y, TVX_INT32 p_end_x, TVX_INT32 p_end_y);
TVX_API TVX_BOOL tvx_decode(tvx_codec_t p_decompressor, tvx_stream_t p_stream, tvx_image_t *p_image);
TVX_API TVX_BOOL tvx_get_decoded_tile(tvx_codec_t p_codec, tvx_stream_t p_stream, tvx_image_t *p_image,
                                      TVX_UINT32 tile_index);
TVX_API TVX_BOOL tvx_set_decoded_resolution_factor(tvx_codec_t p_codec, TVX_UINT32 res_factor);
TVX_API TVX_BOOL tvx_read_tile_header(tvx_codec_t p_codec, tvx_stream_t p_stream, TVX_UINT32 *p_tile_index,
                                      TVX_UINT32 *p_data_size, TVX_INT32 *p_tile_x0, TVX_INT32 *p_tile_y0,
                                      TVX_INT32 *p_tile_x1, TVX_INT32 *p_tile_y1, TVX_UINT32 *p_nb_comps,
                                      TVX_BOOL *p_should_go_on);
TVX_API TVX_BOOL tvx_decode_tile_data(tvx_codec_t p_codec, TVX_UINT32 p_tile_index, TVX_BYTE *p_data,
                                      TVX_UINT32 p_data_size, tvx_stream_t p_stream);

#ifdef __cplusplus
}
#endif

#endif /* TORVIX_H */
