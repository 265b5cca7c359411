/* Reads the main header of a codestream through the installed library. */
#include <stdio.h>
#include <string.h>

#include <torvix.h>

static void on_error(const char *msg, void *data) {
    (void)data;
    fprintf(stderr, "error: %s", msg);
}

int main(int argc, char **argv) {
    tvx_codec_t codec;
    tvx_stream_t stream;
    tvx_image_t *image = NULL;
    tvx_dparameters_t params;
    int ok;
    if (argc != 2) return 2;
    codec = tvx_create_decompress(TVX_CODEC_J2K);
    if (!codec) return 3;
    tvx_set_error_handler(codec, on_error, NULL);
    tvx_set_default_decoder_parameters(&params);
    tvx_setup_decoder(codec, &params);
    stream = tvx_stream_create_default_file_stream(argv[1], TVX_TRUE);
    if (!stream) return 4;
    ok = tvx_read_header(stream, codec, &image);
    if (ok) printf("%s %u x %u, %u components\n", tvx_version(), image->x1 - image->x0, image->y1 - image->y0,
                   image->numcomps);
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
    tvx_image_destroy(image);
    return ok ? 0 : 1;
}
