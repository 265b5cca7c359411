// Public entry points: argument checks, then dispatch through the codec's
// function table. The table entries adapt the typed implementation
// functions, so no call goes through a mismatched function pointer type.
#include "torvix.h"

#include "cio.h"
#include "cstr_info.h"
#include "j2k.h"
#include "jp2.h"
#include "tvx_codec.h"
#include "tvx_cpu.h"
#include "tvx_malloc.h"

// Turns opaque codec and stream handles into calls on one of two decoders, the raw codestream one
// or the one for the file format around it. tvx_create_decompress picks the decoder by format,
// fills the function table for it and stores the decoder's own state in m_codec; the later
// decoding calls cast the handle back, check arguments and hand m_codec to a table entry. The
// codec record also holds the event manager, through which both this layer and the decoders report
// messages. Handlers have to be set between creation and tvx_read_header to receive the warnings
// about environment variables, which are given only once. tvx_destroy_codec ends the life of both
// the decoder state and the record.
const char *tvx_version(void) { return TVX_VERSION_STRING; }

namespace {

// The entry points of one implementation, named alike for both.
struct J2kCodec {
    using T = tvx_j2k_t;
    // These constants keep the exact typed signature of each function, so fill_table calls them
    // with checked argument types and only the state pointer needs a cast.
    static constexpr auto read_header = tvx_j2k_read_header;
    static constexpr auto decode = tvx_j2k_decode;
    static constexpr auto read_tile_header = tvx_j2k_read_tile_header;
    static constexpr auto decode_tile = tvx_j2k_decode_tile;
    static constexpr auto end_decompress = tvx_j2k_end_decompress;
    static constexpr auto destroy = tvx_j2k_destroy;
    static constexpr auto setup_decoder = tvx_j2k_setup_decoder;
    static constexpr auto set_strict_mode = tvx_j2k_decoder_set_strict_mode;
    static constexpr auto set_memory_limit = tvx_j2k_decoder_set_memory_limit;
    static constexpr auto set_decode_area = tvx_j2k_set_decode_area;
    static constexpr auto get_tile = tvx_j2k_get_tile;
    static constexpr auto set_resolution_factor = tvx_j2k_set_decoded_resolution_factor;
    static constexpr auto set_components = tvx_j2k_set_decoded_components;
    static constexpr auto set_threads = tvx_j2k_set_threads;
    static constexpr auto get_cstr_info = tvx_j2k_get_cstr_info;
};

// Has the same member names as J2kCodec, which is all that fill_table relies on. Two members are
// small functions instead of constants because they work on the codestream decoder held in
// jp2->j2k, so that inner decoder has to exist when they are called.
struct Jp2Codec {
    using T = tvx_jp2_t;
    static constexpr auto read_header = tvx_jp2_read_header;
    static constexpr auto decode = tvx_jp2_decode;
    static constexpr auto read_tile_header = tvx_jp2_read_tile_header;
    static constexpr auto decode_tile = tvx_jp2_decode_tile;
    static constexpr auto end_decompress = tvx_jp2_end_decompress;
    static constexpr auto destroy = tvx_jp2_destroy;
    static constexpr auto setup_decoder = tvx_jp2_setup_decoder;
    static constexpr auto set_strict_mode = tvx_jp2_decoder_set_strict_mode;
    // The codestream inside holds what is counted.
    static void set_memory_limit(tvx_jp2_t *jp2, TVX_UINT64 bytes) {
        tvx_j2k_decoder_set_memory_limit(jp2->j2k, bytes);
    }
    static constexpr auto set_decode_area = tvx_jp2_set_decode_area;
    static constexpr auto get_tile = tvx_jp2_get_tile;
    static constexpr auto set_resolution_factor = tvx_jp2_set_decoded_resolution_factor;
    static constexpr auto set_components = tvx_jp2_set_decoded_components;
    static constexpr auto set_threads = tvx_jp2_set_threads;
    static tvx_codestream_info_t *get_cstr_info(const tvx_jp2_t *jp2) { return tvx_j2k_get_cstr_info(jp2->j2k); }
};

// Fills the table with lambdas that cast the void * state back to Codec::T and call the typed
// function. The lambdas capture nothing, since Codec is known at compile time, and so convert to
// plain function pointers. Nothing checks the cast at run time: the state later stored in m_codec
// must come from the create function of the same format, as tvx_create_decompress ensures by doing
// both in one case.
template <class Codec>
void fill_table(tvx_codec_private_t *codec) {
    using T = typename Codec::T;
    tvx_decompression_t &d = codec->m_codec_data.m_decompression;
    // This entry takes the stream first and the state second, while the other decompression
    // entries take the state first. Both are pointers and the state is a void *, so keep the order
    // in mind when changing a caller.
    d.tvx_read_header = [](tvx_stream_private_t *s, void *c, tvx_image_t **img, tvx_event_mgr_t *m) {
        return Codec::read_header(s, static_cast<T *>(c), img, m);
    };
    d.tvx_decode = [](void *c, tvx_stream_private_t *s, tvx_image_t *img, tvx_event_mgr_t *m) {
        return Codec::decode(static_cast<T *>(c), s, img, m);
    };
    // ti, ds, the four tile bounds, nc and go are out-parameters that pass straight through;
    // tvx_read_tile_header has already refused null for them.
    d.tvx_read_tile_header = [](void *c, TVX_UINT32 *ti, TVX_UINT32 *ds, TVX_INT32 *x0, TVX_INT32 *y0, TVX_INT32 *x1,
                                TVX_INT32 *y1, TVX_UINT32 *nc, TVX_BOOL *go, tvx_stream_private_t *s,
                                tvx_event_mgr_t *m) {
        return Codec::read_tile_header(static_cast<T *>(c), ti, ds, x0, y0, x1, y1, nc, go, s, m);
    };
    d.tvx_decode_tile_data = [](void *c, TVX_UINT32 ti, TVX_BYTE *data, TVX_UINT32 size, tvx_stream_private_t *s,
                                tvx_event_mgr_t *m) {
        return Codec::decode_tile(static_cast<T *>(c), ti, data, size, s, m);
    };
    d.tvx_end_decompress = [](void *c, tvx_stream_private_t *s, tvx_event_mgr_t *m) {
        return Codec::end_decompress(static_cast<T *>(c), s, m);
    };
    d.tvx_destroy = [](void *c) { Codec::destroy(static_cast<T *>(c)); };
    d.tvx_setup_decoder = [](void *c, tvx_dparameters_t *p) { Codec::setup_decoder(static_cast<T *>(c), p); };
    d.tvx_decoder_set_strict_mode = [](void *c, TVX_BOOL strict) {
        Codec::set_strict_mode(static_cast<T *>(c), strict);
    };
    d.tvx_decoder_set_memory_limit = [](void *c, TVX_UINT64 bytes) {
        Codec::set_memory_limit(static_cast<T *>(c), bytes);
    };
    d.tvx_set_decode_area = [](void *c, tvx_image_t *img, TVX_INT32 sx, TVX_INT32 sy, TVX_INT32 ex, TVX_INT32 ey,
                               tvx_event_mgr_t *m) {
        return Codec::set_decode_area(static_cast<T *>(c), img, sx, sy, ex, ey, m);
    };
    d.tvx_get_decoded_tile = [](void *c, tvx_stream_private_t *s, tvx_image_t *img, tvx_event_mgr_t *m, TVX_UINT32 ti) {
        return Codec::get_tile(static_cast<T *>(c), s, img, m, ti);
    };
    d.tvx_set_decoded_resolution_factor = [](void *c, TVX_UINT32 f, tvx_event_mgr_t *m) {
        return Codec::set_resolution_factor(static_cast<T *>(c), f, m);
    };
    d.tvx_set_decoded_components = [](void *c, TVX_UINT32 n, const TVX_UINT32 *idx, tvx_event_mgr_t *m) {
        return Codec::set_components(static_cast<T *>(c), n, idx, m);
    };
    // These last two entries sit in the codec record itself, outside m_decompression, so their
    // callers reach them without going through m_codec_data.
    codec->tvx_set_threads = [](void *c, TVX_UINT32 n) { return Codec::set_threads(static_cast<T *>(c), n); };
    // The return type is spelled out because the lambda would otherwise return
    // tvx_codestream_info_t *, and a function with that return type does not convert to the void *
    // entry of the table.
    codec->tvx_get_codec_info = [](void *c) -> void * { return Codec::get_cstr_info(static_cast<T *>(c)); };
}

// The handle types are opaque to callers and the cast checks nothing. Null stays null, so the
// entry points can cast first and test the result.
inline tvx_codec_private_t *C(tvx_codec_t p) { return static_cast<tvx_codec_private_t *>(p); }
inline tvx_stream_private_t *S(tvx_stream_t p) { return static_cast<tvx_stream_private_t *>(p); }

// Reports misuse of an encoder handle in a decoder call.
bool refuse_encoder(tvx_codec_private_t *codec, const char *fn_name) {
    // True means the caller must stop and return its failure value. The codec is read here, so it
    // has to be tested for null beforehand.
    if (codec->is_decompressor) return false;
    tvx_event_msg(&codec->m_event_mgr, TVX_MSG_ERROR,
                  "Codec provided to the %s function is not a decompressor handler.\n", fn_name);
    return true;
}

// Environment values that the decoder could not use were read without a
// word when the codec was made, before any handler was installed; the first
// header read tells the caller's handler, once per codec.
void warn_about_environment(tvx_codec_private_t *codec) {
    if (codec->m_environment_checked) return;
    // Set before the checks, so the warnings are not repeated when a header read fails and is
    // tried again. The flag starts false because the record is allocated zeroed.
    codec->m_environment_checked = TVX_TRUE;
    const char *threads = getenv("TVX_NUM_THREADS");
    if (!tvx_j2k_thread_env_is_valid(threads))
        tvx_event_msg(&codec->m_event_mgr, TVX_MSG_WARNING,
                      "TVX_NUM_THREADS=\"%s\" is neither a number of threads nor ALL_CPUS: decoding without "
                      "worker threads\n",
                      threads);
    // Checked independently of the thread setting, so one header read can give both warnings.
    const char *simd = getenv("TVX_SIMD");
    if (!tvx_cpu_simd_env_is_valid(simd))
        tvx_event_msg(&codec->m_event_mgr, TVX_MSG_WARNING,
                      "TVX_SIMD=\"%s\" is not one of none, sse2 or avx2: using every vector path this processor "
                      "has\n",
                      simd);
}

}  // namespace

// Returns null for an unsupported format or when either allocation step fails, and frees the
// record on those paths. No message can explain the failure, as the caller has no handle yet on
// which to install a handler.
tvx_codec_t tvx_create_decompress(TVX_CODEC_FORMAT p_format) {
    // Zeroed memory matters: the environment flag starts false, and the handlers and table entries
    // start null.
    tvx_codec_private_t *codec = static_cast<tvx_codec_private_t *>(tvx_calloc(1, sizeof(tvx_codec_private_t)));
    if (!codec) return nullptr;
    codec->is_decompressor = 1;
    switch (p_format) {
        case TVX_CODEC_J2K:
            // The table and the state are chosen together here; pairing one format's table with
            // the other's state would make each lambda cast to the wrong type.
            fill_table<J2kCodec>(codec);
            codec->m_codec = tvx_j2k_create_decompress();
            break;
        case TVX_CODEC_JP2:
            fill_table<Jp2Codec>(codec);
            codec->m_codec = tvx_jp2_create(TVX_TRUE);
            break;
        default:
            // JPIP streams (JPT, JPP) and JPX files are not read by this library.
            tvx_free(codec);
            return nullptr;
    }
    // Both create functions signal failure by null. At this point the record is all that is left
    // to free.
    if (!codec->m_codec) {
        tvx_free(codec);
        return nullptr;
    }
    // Gives the event manager its default handlers before the handle leaves this function; the
    // three handler setters replace them one by one.
    tvx_set_default_event_handler(&codec->m_event_mgr);
    return static_cast<tvx_codec_t>(codec);
}

// Null is ignored. The decoder state goes first, because the function that destroys it is read
// from the record that is freed last.
void tvx_destroy_codec(tvx_codec_t p_codec) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec) return;
    // is_decompressor tells which half of m_codec_data is in use, so only the matching destroy
    // entry may be read. A null entry is skipped and just the record is freed.
    if (codec->is_decompressor) {
        if (codec->m_codec_data.m_decompression.tvx_destroy)
            codec->m_codec_data.m_decompression.tvx_destroy(codec->m_codec);
    } else if (codec->m_codec_data.m_compression.tvx_destroy) {
        codec->m_codec_data.m_compression.tvx_destroy(codec->m_codec);
    }
    tvx_free(codec);
}

// Replaces callback and user data together. Only the pointer to the user data is stored, so what
// it points to must stay alive as long as the callback may use it. The three setters do not look
// at is_decompressor and accept either kind of codec.
TVX_BOOL tvx_set_info_handler(tvx_codec_t p_codec, tvx_msg_callback p_callback, void *p_user_data) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec) return TVX_FALSE;
    codec->m_event_mgr.info_handler = p_callback;
    codec->m_event_mgr.m_info_data = p_user_data;
    return TVX_TRUE;
}

// Install this before the first tvx_read_header: the environment warnings are sent there once and
// are not repeated for a handler set later.
TVX_BOOL tvx_set_warning_handler(tvx_codec_t p_codec, tvx_msg_callback p_callback, void *p_user_data) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec) return TVX_FALSE;
    codec->m_event_mgr.warning_handler = p_callback;
    codec->m_event_mgr.m_warning_data = p_user_data;
    return TVX_TRUE;
}

// Messages from refuse_encoder and the refusal of colour transforms are sent at error level, so
// this handler is where they are meant to arrive.
TVX_BOOL tvx_set_error_handler(tvx_codec_t p_codec, tvx_msg_callback p_callback, void *p_user_data) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec) return TVX_FALSE;
    codec->m_event_mgr.error_handler = p_callback;
    codec->m_event_mgr.m_error_data = p_user_data;
    return TVX_TRUE;
}

void tvx_set_default_decoder_parameters(tvx_dparameters_t *parameters) {
    if (!parameters) return;
    // Clearing comes first, since it would otherwise wipe the -1 put into the two format fields
    // below.
    memset(parameters, 0, sizeof(tvx_dparameters_t));
    parameters->decod_format = -1;
    parameters->cod_format = -1;
    parameters->flags = 0;
}

// The table entry gives no result, so TVX_TRUE says only that the parameters were handed to the
// decoder, not that each value was accepted. The two setters after this one work the same way.
TVX_BOOL tvx_setup_decoder(tvx_codec_t p_codec, tvx_dparameters_t *parameters) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec || !parameters) return TVX_FALSE;
    if (refuse_encoder(codec, "tvx_setup_decoder")) return TVX_FALSE;
    codec->m_codec_data.m_decompression.tvx_setup_decoder(codec->m_codec, parameters);
    return TVX_TRUE;
}

TVX_BOOL tvx_decoder_set_strict_mode(tvx_codec_t p_codec, TVX_BOOL strict) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec) return TVX_FALSE;
    if (refuse_encoder(codec, "tvx_decoder_set_strict_mode")) return TVX_FALSE;
    codec->m_codec_data.m_decompression.tvx_decoder_set_strict_mode(codec->m_codec, strict);
    return TVX_TRUE;
}

// For the file format the limit is passed to the inner codestream decoder, so both formats end up
// in the same function.
TVX_BOOL tvx_decoder_set_memory_limit(tvx_codec_t p_codec, TVX_UINT64 bytes) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec) return TVX_FALSE;
    if (refuse_encoder(codec, "tvx_decoder_set_memory_limit")) return TVX_FALSE;
    codec->m_codec_data.m_decompression.tvx_decoder_set_memory_limit(codec->m_codec, bytes);
    return TVX_TRUE;
}

TVX_BOOL tvx_codec_set_threads(tvx_codec_t p_codec, int num_threads) {
    tvx_codec_private_t *codec = C(p_codec);
    // Negative counts are refused before the cast to unsigned, which would turn -1 into 4294967295
    // threads. Zero is passed on.
    if (!codec || num_threads < 0) return TVX_FALSE;
    return codec->tvx_set_threads(codec->m_codec, static_cast<TVX_UINT32>(num_threads));
}

// The order of the checks matters: the environment warnings come after all of them, so a call
// refused for its arguments does not use up their single chance to be shown.
TVX_BOOL tvx_read_header(tvx_stream_t p_stream, tvx_codec_t p_codec, tvx_image_t **p_image) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec || !p_stream) return TVX_FALSE;
    if (refuse_encoder(codec, "tvx_read_header")) return TVX_FALSE;
    // The image pointer is an out-parameter the implementation must be able to write.
    if (!p_image) return TVX_FALSE;
    warn_about_environment(codec);
    return codec->m_codec_data.m_decompression.tvx_read_header(S(p_stream), codec->m_codec, p_image,
                                                               &codec->m_event_mgr);
}

TVX_BOOL tvx_set_decoded_components(tvx_codec_t p_codec, TVX_UINT32 numcomps, const TVX_UINT32 *comps_indices,
                                    TVX_BOOL apply_color_transforms) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec) return TVX_FALSE;
    if (refuse_encoder(codec, "tvx_set_decoded_components")) return TVX_FALSE;
    // Refused before the decoder is called, so a failed request leaves the earlier choice of
    // components as it was.
    if (apply_color_transforms) {
        tvx_event_msg(&codec->m_event_mgr, TVX_MSG_ERROR, "apply_color_transforms = TVX_TRUE is not supported.\n");
        return TVX_FALSE;
    }
    return codec->m_codec_data.m_decompression.tvx_set_decoded_components(codec->m_codec, numcomps, comps_indices,
                                                                          &codec->m_event_mgr);
}

TVX_BOOL tvx_set_decode_area(tvx_codec_t p_codec, tvx_image_t *p_image, TVX_INT32 p_start_x, TVX_INT32 p_start_y,
                             TVX_INT32 p_end_x, TVX_INT32 p_end_y) {
    tvx_codec_private_t *codec = C(p_codec);
    // From here on an encoder handle makes the call fail without a message, unlike the functions
    // above that use refuse_encoder.
    if (!codec || !codec->is_decompressor) return TVX_FALSE;
    return codec->m_codec_data.m_decompression.tvx_set_decode_area(codec->m_codec, p_image, p_start_x, p_start_y,
                                                                   p_end_x, p_end_y, &codec->m_event_mgr);
}

TVX_BOOL tvx_decode(tvx_codec_t p_codec, tvx_stream_t p_stream, tvx_image_t *p_image) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec || !p_stream || !codec->is_decompressor) return TVX_FALSE;
    // The entry takes the state before the stream, the reverse of the header entry, although both
    // public functions lead to similar calls.
    return codec->m_codec_data.m_decompression.tvx_decode(codec->m_codec, S(p_stream), p_image, &codec->m_event_mgr);
}

TVX_BOOL tvx_read_tile_header(tvx_codec_t p_codec, tvx_stream_t p_stream, TVX_UINT32 *p_tile_index,
                              TVX_UINT32 *p_data_size, TVX_INT32 *p_tile_x0, TVX_INT32 *p_tile_y0, TVX_INT32 *p_tile_x1,
                              TVX_INT32 *p_tile_y1, TVX_UINT32 *p_nb_comps, TVX_BOOL *p_should_go_on) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec || !p_stream || !p_tile_index || !p_data_size || !codec->is_decompressor) return TVX_FALSE;
    // Every out-parameter is written by the implementation.
    if (!p_tile_x0 || !p_tile_y0 || !p_tile_x1 || !p_tile_y1 || !p_nb_comps || !p_should_go_on) return TVX_FALSE;
    // The stream is the third argument of the public function but moves behind the out-parameters
    // in the table entry.
    return codec->m_codec_data.m_decompression.tvx_read_tile_header(
        codec->m_codec, p_tile_index, p_data_size, p_tile_x0, p_tile_y0, p_tile_x1, p_tile_y1, p_nb_comps,
        p_should_go_on, S(p_stream), &codec->m_event_mgr);
}

// Decodes into the caller's buffer. p_data_size is passed on unchanged, so it has to state the
// real size of p_data in bytes.
TVX_BOOL tvx_decode_tile_data(tvx_codec_t p_codec, TVX_UINT32 p_tile_index, TVX_BYTE *p_data, TVX_UINT32 p_data_size,
                              tvx_stream_t p_stream) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec || !p_data || !p_stream || !codec->is_decompressor) return TVX_FALSE;
    return codec->m_codec_data.m_decompression.tvx_decode_tile_data(codec->m_codec, p_tile_index, p_data, p_data_size,
                                                                    S(p_stream), &codec->m_event_mgr);
}

TVX_BOOL tvx_get_decoded_tile(tvx_codec_t p_codec, tvx_stream_t p_stream, tvx_image_t *p_image, TVX_UINT32 tile_index) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec || !p_stream || !codec->is_decompressor) return TVX_FALSE;
    // The tile index goes last here, after the event manager, while tvx_decode_tile_data passes it
    // right after the state.
    return codec->m_codec_data.m_decompression.tvx_get_decoded_tile(codec->m_codec, S(p_stream), p_image,
                                                                    &codec->m_event_mgr, tile_index);
}

TVX_BOOL tvx_set_decoded_resolution_factor(tvx_codec_t p_codec, TVX_UINT32 res_factor) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec || !codec->is_decompressor) return TVX_FALSE;
    return codec->m_codec_data.m_decompression.tvx_set_decoded_resolution_factor(codec->m_codec, res_factor,
                                                                                 &codec->m_event_mgr);
}

TVX_BOOL tvx_end_decompress(tvx_codec_t p_codec, tvx_stream_t p_stream) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec || !p_stream || !codec->is_decompressor) return TVX_FALSE;
    return codec->m_codec_data.m_decompression.tvx_end_decompress(codec->m_codec, S(p_stream), &codec->m_event_mgr);
}

tvx_codestream_info_t *tvx_get_cstr_info(tvx_codec_t p_codec) {
    tvx_codec_private_t *codec = C(p_codec);
    if (!codec || !codec->is_decompressor || !codec->tvx_get_codec_info) return nullptr;
    // Both formats put a tvx_codestream_info_t * behind the void * result, so this cast restores
    // the original type. Null is also the answer for a null handle or an encoder.
    return static_cast<tvx_codestream_info_t *>(codec->tvx_get_codec_info(codec->m_codec));
}

// Takes the address of the caller's pointer so that it can be cleared after the release; a second
// call then passes on null instead of an address already freed.
void tvx_destroy_cstr_info(tvx_codestream_info_t **p_info) {
    if (!p_info) return;
    tvx_cstr_info_destroy(*p_info);
    *p_info = nullptr;
}
