/**
 * @file torvix.h
 * @brief Torvix: a JPEG 2000 decoder library.
 *
 * The interface is plain C: opaque codec and stream handles, caller-supplied
 * I/O functions and message callbacks. Every fallible call returns TVX_FALSE
 * (or NULL) after reporting its reason once through the codec's error
 * callback; install one with tvx_set_error_handler() to see why a call failed.
 *
 * Whole-image decoding, in order:
 * tvx_create_decompress(), the message handlers, tvx_setup_decoder(),
 * optionally tvx_decoder_set_strict_mode() and tvx_codec_set_threads(),
 * tvx_read_header(), optionally tvx_set_decoded_components(),
 * tvx_set_decoded_resolution_factor() and tvx_set_decode_area(), tvx_decode(),
 * tvx_end_decompress(), then tvx_stream_destroy(), tvx_destroy_codec() and
 * tvx_image_destroy().
 *
 * Handles are not shared between threads: one thread at a time uses a codec
 * and its stream. Distinct codecs may be used on distinct threads at once.
 */
#ifndef TORVIX_H
#define TORVIX_H

#include <stddef.h>
#include <stdint.h>

#include "torvix_version.h"

#if defined(TVX_STATIC) || !defined(__GNUC__)
#define TVX_API
#else
#define TVX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- types */

/** Result of every fallible call: TVX_TRUE on success, TVX_FALSE on failure. */
typedef int TVX_BOOL;
#define TVX_TRUE 1
#define TVX_FALSE 0

/** Scalar types of the interface. */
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
/** Signed 64-bit stream offsets and counts. */
typedef int64_t TVX_OFF_T;
typedef size_t TVX_SIZE_T;

/** Length of the file-name fields of tvx_dparameters_t. */
#define TVX_PATH_LEN 4096

/** What a decoder reads: tvx_create_decompress() accepts TVX_CODEC_J2K. */
typedef enum TVX_CODEC_FORMAT {
    TVX_CODEC_UNKNOWN = -1,
    TVX_CODEC_J2K = 0, /**< raw codestream (.j2k, .j2c, .jpc, .jhc) */
    TVX_CODEC_JPT = 1, /**< JPIP tile stream: not supported */
    TVX_CODEC_JP2 = 2, /**< JP2 file */
    TVX_CODEC_JPP = 3, /**< JPIP precinct stream: not supported */
    TVX_CODEC_JPX = 4  /**< JPX file: not supported */
} TVX_CODEC_FORMAT;

/** Colour space of an image, as far as the file tells it. */
typedef enum COLOR_SPACE {
    TVX_CLRSPC_UNKNOWN = -1,
    TVX_CLRSPC_UNSPECIFIED = 0,
    TVX_CLRSPC_SRGB = 1,
    TVX_CLRSPC_GRAY = 2,
    TVX_CLRSPC_SYCC = 3,
    TVX_CLRSPC_EYCC = 4,
    TVX_CLRSPC_CMYK = 5
} TVX_COLOR_SPACE;

/** Progression order of packets in a codestream. */
typedef enum PROG_ORDER {
    TVX_PROG_UNKNOWN = -1,
    TVX_LRCP = 0,
    TVX_RLCP = 1,
    TVX_RPCL = 2,
    TVX_PCRL = 3,
    TVX_CPRL = 4
} TVX_PROG_ORDER;

/** Message levels. */
#define TVX_MSG_ERROR 1
#define TVX_MSG_WARNING 2
#define TVX_MSG_INFO 4

/**
 * A message callback. @p msg is one formatted message, usually ending in a
 * newline, valid only during the call; @p client_data is what was given to
 * the setter. A codec never calls its callbacks from two threads at once.
 */
typedef void (*tvx_msg_callback)(const char *msg, void *client_data);

/** Decoder parameter flags (tvx_dparameters_t.flags). */
#define TVX_DPARAMETERS_IGNORE_PCLR_CMAP_CDEF_FLAG 0x0001 /**< JP2: keep palette indices and channels as coded */
#define TVX_DPARAMETERS_DUMP_FLAG 0x0002                  /**< information-dump mode: relaxes two SIZ checks */

/**
 * Decoder parameters. Fill with tvx_set_default_decoder_parameters(), change
 * what you need, hand to tvx_setup_decoder(). Only cp_reduce, cp_layer and
 * flags reach the decoder; the other fields are for command-line tools.
 */
typedef struct tvx_dparameters {
    TVX_UINT32 cp_reduce;       /**< highest resolution levels to discard (0: full size) */
    TVX_UINT32 cp_layer;        /**< quality layers to decode at most (0: all) */
    char infile[TVX_PATH_LEN];  /**< tools: input file name */
    char outfile[TVX_PATH_LEN]; /**< tools: output file name */
    int decod_format;           /**< tools: input format, -1 when unknown */
    int cod_format;             /**< tools: output format, -1 when unknown */
    TVX_UINT32 DA_x0;           /**< tools: decoding window */
    TVX_UINT32 DA_x1;
    TVX_UINT32 DA_y0;
    TVX_UINT32 DA_y1;
    TVX_BOOL m_verbose;           /**< tools: verbose output */
    TVX_UINT32 tile_index;        /**< tools: tile to decode */
    TVX_UINT32 nb_tile_to_decode; /**< tools: number of tiles to decode */
    TVX_BOOL jpwl_correct;        /**< not used */
    int jpwl_exp_comps;           /**< not used */
    int jpwl_max_tiles;           /**< not used */
    unsigned int flags;           /**< TVX_DPARAMETERS_* bits */
} tvx_dparameters_t;

/** One component of an image. */
typedef struct tvx_image_comp {
    TVX_UINT32 dx;            /**< horizontal sub-sampling on the reference grid */
    TVX_UINT32 dy;            /**< vertical sub-sampling */
    TVX_UINT32 w;             /**< width of the sample plane */
    TVX_UINT32 h;             /**< height of the sample plane */
    TVX_UINT32 x0;            /**< left edge of the plane, in component samples */
    TVX_UINT32 y0;            /**< top edge of the plane */
    TVX_UINT32 prec;          /**< precision in bits, 1 to 38 as coded */
    TVX_UINT32 bpp;           /**< obsolete: use prec */
    TVX_UINT32 sgnd;          /**< 1: signed samples, 0: unsigned */
    TVX_UINT32 resno_decoded; /**< resolution level the plane holds */
    TVX_UINT32 factor;        /**< resolution levels discarded */
    TVX_INT32 *data;          /**< w x h samples, row by row; NULL before decoding. Owned by the image,
                          allocated with tvx_image_data_alloc() */
    /** JP2 channel type (channel definitions): 0 colour, 1 opacity,
     *  2 premultiplied opacity, 65535 unspecified. */
    TVX_UINT16 alpha;
} tvx_image_comp_t;

/**
 * An image: its area on the reference grid and its components. Created by
 * tvx_read_header() (or tvx_image_create()) and released by
 * tvx_image_destroy(), which frees the sample planes too.
 */
typedef struct tvx_image {
    TVX_UINT32 x0;       /**< left edge of the image area */
    TVX_UINT32 y0;       /**< top edge */
    TVX_UINT32 x1;       /**< right edge, exclusive */
    TVX_UINT32 y1;       /**< bottom edge, exclusive */
    TVX_UINT32 numcomps; /**< number of entries of comps */
    TVX_COLOR_SPACE color_space;
    tvx_image_comp_t *comps;
    /** A JP2 file's ICC profile, or NULL; owned by the image. For CIELab, nine
     *  TVX_UINT32 of its parameters with a length of 0. */
    TVX_BYTE *icc_profile_buf;
    TVX_UINT32 icc_profile_len;
} tvx_image_t;

/** Parameters of one component for tvx_image_create(); the fields mean what they do in tvx_image_comp_t. */
typedef struct tvx_image_comptparm {
    TVX_UINT32 dx;
    TVX_UINT32 dy;
    TVX_UINT32 w;
    TVX_UINT32 h;
    TVX_UINT32 x0;
    TVX_UINT32 y0;
    TVX_UINT32 prec;
    TVX_UINT32 bpp; /**< obsolete: use prec */
    TVX_UINT32 sgnd;
} tvx_image_cmptparm_t;

/** A decoder, from tvx_create_decompress() to tvx_destroy_codec(). */
typedef void *tvx_codec_t;
/** A byte stream, from a tvx_stream_create*() call to tvx_stream_destroy(). */
typedef void *tvx_stream_t;

/**
 * Reads up to @p p_nb_bytes into @p p_buffer. Returns the count read, or
 * (TVX_SIZE_T)-1 at the end of the media; never 0 for a non-zero request.
 */
typedef TVX_SIZE_T (*tvx_stream_read_fn)(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data);
/** Writes (output streams only). Returns the count written or (TVX_SIZE_T)-1. */
typedef TVX_SIZE_T (*tvx_stream_write_fn)(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data);
/** Skips @p p_nb_bytes forward. Returns the count skipped, or -1. */
typedef TVX_OFF_T (*tvx_stream_skip_fn)(TVX_OFF_T p_nb_bytes, void *p_user_data);
/** Moves to the absolute position @p p_nb_bytes. Returns TVX_TRUE on success. */
typedef TVX_BOOL (*tvx_stream_seek_fn)(TVX_OFF_T p_nb_bytes, void *p_user_data);
/** Releases the user data when its stream is destroyed. */
typedef void (*tvx_stream_free_user_data_fn)(void *p_user_data);

/** Buffer size of the default streams: 1 MiB. */
#define TVX_J2K_STREAM_CHUNK_SIZE 0x100000

/* ---------------------------------------------------------------- version */

/** The library's version, "MAJOR.MINOR.PATCH" (TVX_VERSION_STRING of the build). A constant string. */
TVX_API const char *tvx_version(void);

/* ---------------------------------------------------------------- images */

/**
 * Creates an image of @p numcmpts components described by @p cmptparms, each
 * with a zeroed w x h plane. Returns NULL if an allocation fails or a size
 * overflows. Release with tvx_image_destroy().
 */
TVX_API tvx_image_t *tvx_image_create(TVX_UINT32 numcmpts, tvx_image_cmptparm_t *cmptparms, TVX_COLOR_SPACE clrspc);
/** As tvx_image_create(), but the planes are left unallocated (data NULL). */
TVX_API tvx_image_t *tvx_image_tile_create(TVX_UINT32 numcmpts, tvx_image_cmptparm_t *cmptparms,
                                           TVX_COLOR_SPACE clrspc);
/** Frees the image, its sample planes and its ICC profile. NULL is ignored. */
TVX_API void tvx_image_destroy(tvx_image_t *image);
/** Allocates a sample plane (aligned); planes given to an image must come from here. NULL on failure. */
TVX_API void *tvx_image_data_alloc(TVX_SIZE_T size);
/** Frees a plane from tvx_image_data_alloc(). NULL is ignored. */
TVX_API void tvx_image_data_free(void *ptr);

/* ---------------------------------------------------------------- streams */

/** tvx_stream_create() with a buffer of TVX_J2K_STREAM_CHUNK_SIZE bytes. */
TVX_API tvx_stream_t tvx_stream_default_create(TVX_BOOL p_is_input);
/**
 * Creates a stream with a buffer of @p p_buffer_size bytes, for input when
 * @p p_is_input is true. Until functions are installed, the stream is at the
 * end of its media. Returns NULL if an allocation fails.
 */
TVX_API tvx_stream_t tvx_stream_create(TVX_SIZE_T p_buffer_size, TVX_BOOL p_is_input);
/** Calls the user-data free function (if set), then frees the stream. NULL is ignored. */
TVX_API void tvx_stream_destroy(tvx_stream_t p_stream);
/** Installs the read function of an input stream (ignored for an output stream). */
TVX_API void tvx_stream_set_read_function(tvx_stream_t p_stream, tvx_stream_read_fn p_function);
/** Installs the write function of an output stream (ignored for an input stream). */
TVX_API void tvx_stream_set_write_function(tvx_stream_t p_stream, tvx_stream_write_fn p_function);
/** Installs the skip function. */
TVX_API void tvx_stream_set_skip_function(tvx_stream_t p_stream, tvx_stream_skip_fn p_function);
/** Installs the seek function; without one, random access to tiles is not possible. */
TVX_API void tvx_stream_set_seek_function(tvx_stream_t p_stream, tvx_stream_seek_fn p_function);
/**
 * Sets the pointer handed to every I/O function, and the function that frees
 * it when the stream is destroyed (NULL: the caller keeps ownership).
 */
TVX_API void tvx_stream_set_user_data(tvx_stream_t p_stream, void *p_data, tvx_stream_free_user_data_fn p_function);
/** Declares the length of the media in bytes; the decoder never reads or skips past it. */
TVX_API void tvx_stream_set_user_data_length(tvx_stream_t p_stream, TVX_UINT64 data_length);
/** tvx_stream_create_file_stream() with a 1 MiB buffer. */
TVX_API tvx_stream_t tvx_stream_create_default_file_stream(const char *fname, TVX_BOOL p_is_read_stream);
/**
 * Opens the file @p fname ("rb" for input, "wb" for output) as a stream that
 * owns and closes it. Returns NULL if the name is NULL or the file cannot be
 * opened (errno tells why) or memory runs out.
 */
TVX_API tvx_stream_t tvx_stream_create_file_stream(const char *fname, TVX_SIZE_T p_buffer_size,
                                                   TVX_BOOL p_is_read_stream);
/**
 * An input stream over @p p_size bytes at @p p_data, read in place: the bytes
 * are not copied, so they must stay valid and unchanged until the stream is
 * destroyed. Reads, skips and seeks are bounded by @p p_size. Returns NULL if
 * @p p_data is NULL while @p p_size is not 0, or if memory runs out.
 */
TVX_API tvx_stream_t tvx_stream_create_memory_stream(const void *p_data, TVX_SIZE_T p_size);

/* ---------------------------------------------------------------- messages */

/**
 * Installs the callback for information messages of @p p_codec (NULL
 * silences them). Until a handler is installed, messages are dropped.
 * Returns TVX_FALSE only for a NULL codec.
 */
TVX_API TVX_BOOL tvx_set_info_handler(tvx_codec_t p_codec, tvx_msg_callback p_callback, void *p_user_data);
/** As tvx_set_info_handler(), for warnings: damage the decoder tolerates, settings it ignores. */
TVX_API TVX_BOOL tvx_set_warning_handler(tvx_codec_t p_codec, tvx_msg_callback p_callback, void *p_user_data);
/** As tvx_set_info_handler(), for errors: the reason of every TVX_FALSE result. */
TVX_API TVX_BOOL tvx_set_error_handler(tvx_codec_t p_codec, tvx_msg_callback p_callback, void *p_user_data);

/* ---------------------------------------------------------------- decoding */

/**
 * Creates a decoder for @p format: TVX_CODEC_J2K for raw codestreams, or
 * TVX_CODEC_JP2 for JP2 and JPH files. Returns NULL for the JPIP and JPX
 * formats, which are not read, or when memory runs out. Its worker threads
 * come from the TVX_NUM_THREADS environment variable (unset: none;
 * "ALL_CPUS": one per processor this process may run on; N: N, at most twice
 * that count); a value that is neither draws a warning at the first
 * tvx_read_header(). Release with tvx_destroy_codec().
 */
TVX_API tvx_codec_t tvx_create_decompress(TVX_CODEC_FORMAT format);
/** Frees the decoder and all it owns, joining its worker threads. NULL is ignored. */
TVX_API void tvx_destroy_codec(tvx_codec_t p_codec);
/** Ends decoding of a stream. Returns TVX_FALSE for a NULL codec or stream. */
TVX_API TVX_BOOL tvx_end_decompress(tvx_codec_t p_codec, tvx_stream_t p_stream);
/** Fills @p parameters with the defaults: full resolution, all layers, no flags. */
TVX_API void tvx_set_default_decoder_parameters(tvx_dparameters_t *parameters);
/** Applies @p parameters; call before tvx_read_header(). TVX_FALSE for NULL arguments. */
TVX_API TVX_BOOL tvx_setup_decoder(tvx_codec_t p_codec, tvx_dparameters_t *parameters);
/**
 * Strict mode (the default) makes truncated tile data and over-long
 * code-block segments errors; with @p strict TVX_FALSE the decoder decodes
 * what is present and warns.
 */
TVX_API TVX_BOOL tvx_decoder_set_strict_mode(tvx_codec_t p_codec, TVX_BOOL strict);
/**
 * Bounds the memory one decode may hold at once, in bytes (0, the default:
 * no bound): the tile records, the compressed tile data, the tile tree and
 * buffers, and the decoded image. Past it, the call that needs more fails
 * with an error naming what it needed and the limit, and releases what it
 * took; sizes that cannot fit are refused before anything is allocated for
 * them. Set it before tvx_read_header(). TVX_FALSE for a NULL codec.
 */
TVX_API TVX_BOOL tvx_decoder_set_memory_limit(tvx_codec_t p_codec, TVX_UINT64 bytes);
/**
 * Sets the number of worker threads (0: decode on the calling thread), in
 * place of TVX_NUM_THREADS. Only before tvx_read_header(); TVX_FALSE after
 * it, for a negative count, or when the threads cannot be started (the
 * decoder then runs on the calling thread).
 */
TVX_API TVX_BOOL tvx_codec_set_threads(tvx_codec_t p_codec, int num_threads);
/** TVX_TRUE where worker threads exist (POSIX threads). */
TVX_API TVX_BOOL tvx_has_thread_support(void);
/**
 * The number of processors this process may run on (its affinity mask, as
 * set by taskset or a container), else the number online.
 */
TVX_API int tvx_get_num_cpus(void);
/**
 * Reads the main header from @p p_stream and gives the caller a new image in
 * @p p_image: its area and components, without samples. The caller owns the
 * image (tvx_image_destroy()), also after a later failure. Returns TVX_FALSE
 * with the reason reported when the header is damaged or memory runs out.
 */
TVX_API TVX_BOOL tvx_read_header(tvx_stream_t p_stream, tvx_codec_t p_codec, tvx_image_t **p_image);
/**
 * Restricts decoding to @p numcomps components, listed by index in
 * @p comps_indices (each once; 0 clears the restriction). Components come
 * back as coded: a colour transform over the first three is not undone, and
 * @p apply_color_transforms TVX_TRUE is refused. Call after tvx_read_header().
 */
TVX_API TVX_BOOL tvx_set_decoded_components(tvx_codec_t p_codec, TVX_UINT32 numcomps, const TVX_UINT32 *comps_indices,
                                            TVX_BOOL apply_color_transforms);
/**
 * Restricts decoding to the window [p_start_x, p_end_x) x [p_start_y, p_end_y)
 * of the reference grid (all 0: the whole image) and updates the geometry of
 * @p p_image to it. Call after tvx_read_header(). TVX_FALSE, with the reason,
 * for a window outside the image.
 */
TVX_API TVX_BOOL tvx_set_decode_area(tvx_codec_t p_codec, tvx_image_t *p_image, TVX_INT32 p_start_x,
                                     TVX_INT32 p_start_y, TVX_INT32 p_end_x, TVX_INT32 p_end_y);
/**
 * Decodes the image (or the window and components chosen) into @p p_image,
 * which receives the sample planes. TVX_FALSE, with the reason, on damaged
 * data (strict mode) or when memory runs out.
 */
TVX_API TVX_BOOL tvx_decode(tvx_codec_t p_decompressor, tvx_stream_t p_stream, tvx_image_t *p_image);
/**
 * Decodes tile @p tile_index alone (tiles counted from 0, row by row) into
 * @p p_image, whose area becomes the tile's. Needs a seekable stream for
 * tiles behind the first.
 */
TVX_API TVX_BOOL tvx_get_decoded_tile(tvx_codec_t p_codec, tvx_stream_t p_stream, tvx_image_t *p_image,
                                      TVX_UINT32 tile_index);
/**
 * Discards the @p res_factor highest resolution levels, after
 * tvx_read_header(): each level halves the width and height. TVX_FALSE, with
 * the reason, when a component has fewer levels.
 */
TVX_API TVX_BOOL tvx_set_decoded_resolution_factor(tvx_codec_t p_codec, TVX_UINT32 res_factor);
/**
 * Tile by tile: reads the next tile's headers and data. On success
 * @p p_should_go_on tells whether a tile was found; then the out-parameters
 * give its index, the buffer size tvx_decode_tile_data() needs, its area and
 * its component count.
 */
TVX_API TVX_BOOL tvx_read_tile_header(tvx_codec_t p_codec, tvx_stream_t p_stream, TVX_UINT32 *p_tile_index,
                                      TVX_UINT32 *p_data_size, TVX_INT32 *p_tile_x0, TVX_INT32 *p_tile_y0,
                                      TVX_INT32 *p_tile_x1, TVX_INT32 *p_tile_y1, TVX_UINT32 *p_nb_comps,
                                      TVX_BOOL *p_should_go_on);
/**
 * Decodes the tile read by tvx_read_tile_header() into @p p_data: its
 * components one after another, each sample in 1, 2 or 4 bytes by precision.
 */
TVX_API TVX_BOOL tvx_decode_tile_data(tvx_codec_t p_codec, TVX_UINT32 p_tile_index, TVX_BYTE *p_data,
                                      TVX_UINT32 p_data_size, tvx_stream_t p_stream);

/* ---------------------------------------------------------------- codestream information */

/** Limits of the records below. */
#define TVX_MAX_RESOLUTIONS 33
#define TVX_MAX_BANDS (3 * TVX_MAX_RESOLUTIONS - 2)
#define TVX_MAX_POCS 32

/** Coding and quantisation of one tile-component (COD or COC, QCD or QCC, RGN). */
typedef struct tvx_tccp_info {
    TVX_UINT32 compno;         /**< component index */
    TVX_UINT32 csty;           /**< coding style: bit 0 set when precinct sizes are given */
    TVX_UINT32 numresolutions; /**< decomposition levels + 1 */
    TVX_UINT32 cblkw;          /**< log2 of the code-block width */
    TVX_UINT32 cblkh;          /**< log2 of the code-block height */
    TVX_UINT32 cblksty;        /**< code-block style bits: 0x01 bypass, 0x02 reset, 0x04 termination on each pass,
                                    0x08 vertically causal, 0x10 predictable termination, 0x20 segmentation
                                    symbols, 0x40 high-throughput */
    TVX_UINT32 qmfbid;         /**< wavelet: 1 reversible 5/3, 0 irreversible 9/7 */
    TVX_UINT32 qntsty;         /**< quantisation: 0 none, 1 scalar derived, 2 scalar expounded */
    TVX_UINT32 numbands;       /**< sub-bands, 3 * numresolutions - 2: entries used below */
    TVX_UINT32 stepsizes_mant[TVX_MAX_BANDS]; /**< step size mantissas (11 bits), per sub-band */
    TVX_UINT32 stepsizes_expn[TVX_MAX_BANDS]; /**< step size exponents (5 bits), or unquantised dynamic ranges */
    TVX_UINT32 numgbits;                      /**< guard bits */
    TVX_INT32 roishift;                       /**< region-of-interest shift (RGN), 0 when none */
    TVX_UINT32 prcw[TVX_MAX_RESOLUTIONS];     /**< log2 of the precinct width, per resolution */
    TVX_UINT32 prch[TVX_MAX_RESOLUTIONS];     /**< log2 of the precinct height */
} tvx_tccp_info_t;

/** One progression change (POC). Ends (resno1, compno1, layno1) are exclusive. */
typedef struct tvx_poc_info {
    TVX_UINT32 resno0, compno0;
    TVX_UINT32 layno1, resno1, compno1;
    TVX_PROG_ORDER prg;
} tvx_poc_info_t;

/** Coding parameters of a tile: the main header's defaults. */
typedef struct tvx_tile_info {
    TVX_UINT32 csty;      /**< Scod: 0x01 precincts, 0x02 SOP markers, 0x04 EPH markers */
    TVX_PROG_ORDER prg;   /**< progression order */
    TVX_UINT32 numlayers; /**< quality layers */
    TVX_UINT32 mct;       /**< component transform: 0 none, 1 over components 0 to 2, 2 custom (MCT/MCC) */
    TVX_UINT32 numpocs;   /**< entries used in pocs */
    tvx_poc_info_t pocs[TVX_MAX_POCS];
    tvx_tccp_info_t *tccp_info; /**< one per component */
} tvx_tile_info_t;

/** A marker segment of the main header. */
typedef struct tvx_cstr_marker {
    TVX_UINT16 type; /**< marker code (0xFF51 for SIZ), 0 for a run of unknown bytes */
    TVX_OFF_T pos;   /**< offset of the marker code from the start of the stream */
    TVX_INT32 len;   /**< bytes, marker code and length field included */
} tvx_cstr_marker_t;

/** The main header of a codestream, in the records above. */
typedef struct tvx_codestream_info {
    TVX_UINT16 rsiz;     /**< capabilities (Rsiz) */
    TVX_UINT32 tx0, ty0; /**< tile grid origin */
    TVX_UINT32 tdx, tdy; /**< tile size */
    TVX_UINT32 tw, th;   /**< tiles across and down */
    TVX_UINT32 nbcomps;  /**< components */
    tvx_tile_info_t m_default_tile_info;
    TVX_OFF_T main_head_start; /**< offset of SOC */
    TVX_OFF_T main_head_end;   /**< offset of the first SOT */
    TVX_UINT32 marknum;        /**< entries of marker */
    tvx_cstr_marker_t *marker; /**< the main header's markers in stream order */
} tvx_codestream_info_t;

/**
 * The main header of the codestream that @p p_codec has read with
 * tvx_read_header(), as a new record the caller owns and frees with
 * tvx_destroy_cstr_info(). NULL before the header is read, for a codec that
 * keeps no such record, or when memory runs out.
 */
TVX_API tvx_codestream_info_t *tvx_get_cstr_info(tvx_codec_t p_codec);
/** Frees a record from tvx_get_cstr_info() and sets *p_info to NULL. NULL is ignored. */
TVX_API void tvx_destroy_cstr_info(tvx_codestream_info_t **p_info);

#ifdef __cplusplus
}
#endif

#endif /* TORVIX_H */
