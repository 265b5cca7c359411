// Fuzz target for the decoder's options: the last kOptionBytes bytes of the
// input choose how the bytes before them are decoded (reduction, layers,
// component subset, whole, tile-by-tile or one tile, a window anywhere,
// strict or lenient, 0 or 2 worker threads, the decoder's flags). Those bytes
// are a raw codestream when they start with SOC, a JP2 file, read with the
// JP2 codec, when they start with its signature box.
//
// Trailer, byte by byte:
//   0  bit 0 lenient, bit 1 two worker threads, bits 2-3 the way to decode
//      (0 whole, 1 tile by tile, 2 one tile, 3 whole with the reduction set
//      after the header), bit 4 a window from bytes 3-6, bit 5 the
//      components of byte 2, bit 6 the library's memory stream instead of
//      this target's callbacks, bit 7 the codestream information after the
//      header
//   1  bits 0-2 resolutions to discard, bits 3-7 layers to decode (0: all)
//   2  component mask: components 0 to 7
//   3  window start, 1/256ths of the image width; 4: of its height
//   5  window width, in steps of 4 samples; 6: its height
//   7  bits 0-5 the tile to decode alone, or bits 0-2 how many tiles to
//      decode one by one; bit 6 keep a JP2 file's palette indices and
//      channels as coded; bit 7 the information-dump mode
#include <cstdlib>

#include "fuzz_decode.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *buf, size_t len);

namespace {

const uint8_t jpc_header[] = {0xFF, 0x4F};
const uint8_t jp2_header[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
constexpr size_t kOptionBytes = 8;
// The caller's buffer for one tile decoded on its own.
constexpr TVX_UINT32 kMaxTileBytes = 64u << 20;

enum Mode { kWhole = 0, kTileByTile = 1, kOneTile = 2, kLateReduction = 3 };

struct Options {
    bool lenient, threads, window, subset, library_stream, info;
    Mode mode;
    TVX_UINT32 reduce, layers, comp_mask, flags;
    uint8_t wx, wy, ww, wh, tile;

    explicit Options(const uint8_t *t)
        : lenient(t[0] & 1),
          threads(t[0] & 2),
          window(t[0] & 16),
          subset(t[0] & 32),
          library_stream(t[0] & 64),
          info(t[0] & 128),
          mode(static_cast<Mode>((t[0] >> 2) & 3)),
          reduce(t[1] & 7),
          layers(t[1] >> 3),
          comp_mask(t[2]),
          flags((t[7] & 64 ? TVX_DPARAMETERS_IGNORE_PCLR_CMAP_CDEF_FLAG : 0u) |
                (t[7] & 128 ? TVX_DPARAMETERS_DUMP_FLAG : 0u)),
          wx(t[3]),
          wy(t[4]),
          ww(t[5]),
          wh(t[6]),
          tile(t[7] & 63) {}
};

// The window on the reference grid: the options' one, or at most 1024 x 1024
// at the image origin as the codestream target decodes.
void ChooseWindow(const Options &o, const tvx_image_t *img, TVX_UINT32 win[4]) {
    const TVX_UINT64 w = img->x1 - img->x0, h = img->y1 - img->y0;
    TVX_UINT64 x0 = img->x0, y0 = img->y0, ww = 1024, wh = 1024;
    if (o.window) {
        x0 += w * o.wx / 256;
        y0 += h * o.wy / 256;
        ww = 1 + 4u * o.ww;
        wh = 1 + 4u * o.wh;
    }
    win[0] = static_cast<TVX_UINT32>(x0);
    win[1] = static_cast<TVX_UINT32>(y0);
    win[2] = static_cast<TVX_UINT32>(x0 + ww < img->x1 ? x0 + ww : img->x1);
    win[3] = static_cast<TVX_UINT32>(y0 + wh < img->y1 ? y0 + wh : img->y1);
}

void DecodeTileByTile(tvx_codec_t pCodec, tvx_stream_t pStream, unsigned max_tiles) {
    TVX_BYTE *buffer = nullptr;
    TVX_UINT32 capacity = 0;
    for (unsigned n = 0; n < max_tiles; ++n) {
        TVX_UINT32 tile = 0, size = 0, nb_comps = 0;
        TVX_INT32 x0, y0, x1, y1;
        TVX_BOOL go_on = TVX_FALSE;
        if (!tvx_read_tile_header(pCodec, pStream, &tile, &size, &x0, &y0, &x1, &y1, &nb_comps, &go_on) || !go_on)
            break;
        if (size > kMaxTileBytes) break;
        if (size > capacity) {
            free(buffer);
            buffer = static_cast<TVX_BYTE *>(malloc(size));
            capacity = buffer ? size : 0;
            if (!buffer) break;
        }
        if (!tvx_decode_tile_data(pCodec, tile, buffer, size, pStream)) break;
    }
    free(buffer);
}

void Decode(const Options &o, tvx_codec_t pCodec, tvx_stream_t pStream, tvx_image_t *psImage) {
    if (o.subset) {
        TVX_UINT32 comps[8], n = 0;
        for (TVX_UINT32 c = 0; c < 8 && c < psImage->numcomps; ++c)
            if (o.comp_mask & (1u << c)) comps[n++] = c;
        tvx_set_decoded_components(pCodec, n, comps, TVX_FALSE);
    }
    if (o.mode == kLateReduction && !tvx_set_decoded_resolution_factor(pCodec, o.reduce)) return;
    switch (o.mode) {
        case kTileByTile:
            DecodeTileByTile(pCodec, pStream, 1u + (o.tile & 7u));
            return;
        case kOneTile:
            tvx_get_decoded_tile(pCodec, pStream, psImage, o.tile);
            return;
        default: {
            TVX_UINT32 win[4];
            ChooseWindow(o, psImage, win);
            if (tvx_set_decode_area(pCodec, psImage, static_cast<TVX_INT32>(win[0]), static_cast<TVX_INT32>(win[1]),
                                    static_cast<TVX_INT32>(win[2]), static_cast<TVX_INT32>(win[3])))
                tvx_decode(pCodec, pStream, psImage);
        }
    }
}

// The codec for the input's signature, or TVX_CODEC_UNKNOWN.
TVX_CODEC_FORMAT Container(const uint8_t *buf, size_t len) {
    if (len >= sizeof(jpc_header) && memcmp(buf, jpc_header, sizeof(jpc_header)) == 0) return TVX_CODEC_J2K;
    if (len >= sizeof(jp2_header) && memcmp(buf, jp2_header, sizeof(jp2_header)) == 0) return TVX_CODEC_JP2;
    return TVX_CODEC_UNKNOWN;
}

}  // namespace

int LLVMFuzzerInitialize(int *argc, char ***argv) {
    (void)argc;
    (void)argv;
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *buf, size_t len) {
    if (len < kOptionBytes) return 0;
    len -= kOptionBytes;
    const TVX_CODEC_FORMAT format = Container(buf, len);
    if (format == TVX_CODEC_UNKNOWN) return 0;
    const Options o(buf + len);

    tvx_codec_t pCodec = tvxfuzz::CreateQuietCodec(format);
    tvx_dparameters_t parameters;
    tvx_set_default_decoder_parameters(&parameters);
    if (o.mode != kLateReduction) parameters.cp_reduce = o.reduce;
    parameters.cp_layer = o.layers;
    parameters.flags = o.flags;
    tvx_setup_decoder(pCodec, &parameters);
    tvx_decoder_set_strict_mode(pCodec, o.lenient ? TVX_FALSE : TVX_TRUE);
    tvx_codec_set_threads(pCodec, o.threads ? 2 : 0);

    tvxfuzz::MemFile memFile;
    tvx_stream_t pStream =
        o.library_stream ? tvx_stream_create_memory_stream(buf, len) : tvxfuzz::CreateMemoryStream(&memFile, buf, len);
    tvx_image_t *psImage = nullptr;
    if (tvx_read_header(pStream, pCodec, &psImage)) {
        if (o.info) {
            tvx_codestream_info_t *pInfo = tvx_get_cstr_info(pCodec);
            tvx_destroy_cstr_info(&pInfo);
        }
        Decode(o, pCodec, pStream, psImage);
        tvx_end_decompress(pCodec, pStream);
    }
    tvx_stream_destroy(pStream);
    tvx_destroy_codec(pCodec);
    tvx_image_destroy(psImage);
    return 0;
}
