/* Decodes a codestream through the installed library, from memory, and
 * compares the first component with a PGX reference when one is given. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <torvix.h>

static void on_error(const char *msg, void *data) {
    (void)data;
    fprintf(stderr, "error: %s", msg);
}

/* Returns a malloc'd buffer the caller must free, or NULL when the file cannot be opened, measured
   or read in full. */
static unsigned char *read_file(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    unsigned char *buf = NULL;
    long n;
    if (!f) return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        /* The spare byte keeps the request above zero for an empty file, since malloc(0) may
           return NULL and would look like a failure. */
        buf = (unsigned char *)malloc((size_t)n + 1);
        if (buf && fread(buf, 1, (size_t)n, f) != (size_t)n) {
            free(buf);
            buf = NULL;
        }
        *size = (size_t)n;
    }
    fclose(f);
    return buf;
}

/* 8-bit unsigned PGX only: what the reference of the test stream is. */
static int matches_pgx(const tvx_image_comp_t *c, const char *path) {
    size_t size = 0, i, header = 0;
    unsigned w = 0, h = 0, prec = 0;
    char text[64];
    unsigned char *pgx = read_file(path, &size);
    int ok = 0;
    if (!pgx) return 0;
    while (header < size && header < sizeof text - 1 && pgx[header] != '\n') ++header;
    /* At most 63 bytes were scanned, which leaves room for the terminator sscanf needs. */
    memcpy(text, pgx, header);
    text[header] = 0;
    ++header;
    /* Dimensions and exact file size are checked before any sample is read, so the loop stays
       inside the buffer. For "PG ML + 8 4 2" and its newline, header is 14 and the file must hold
       14 + 4 * 2 = 22 bytes. */
    if (sscanf(text, "PG ML + %u %u %u", &prec, &w, &h) == 3 && prec <= 8 && w == c->w && h == c->h &&
        size == header + (size_t)w * h) {
        ok = 1;
        for (i = 0; ok && i < (size_t)w * h; ++i) ok = c->data[i] == pgx[header + i];
    }
    free(pgx);
    return ok;
}

int main(int argc, char **argv) {
    tvx_codec_t codec;
    tvx_stream_t stream;
    tvx_image_t *image = NULL;
    tvx_dparameters_t params;
    unsigned char *bytes;
    size_t size = 0;
    int ok;
    /* Exit codes: 2 for wrong usage, 4 for an unreadable input, 3 for no codec, 1 for a failed
       decode or a differing reference. */
    if (argc != 2 && argc != 3) return 2;
    bytes = read_file(argv[1], &size);
    if (!bytes) return 4;
    codec = tvx_create_decompress(TVX_CODEC_J2K);
    if (!codec) return 3;
    tvx_set_error_handler(codec, on_error, NULL);
    tvx_set_default_decoder_parameters(&params);
    tvx_setup_decoder(codec, &params);
    stream = tvx_stream_create_memory_stream(bytes, size);
    /* The chain stops at the first step that fails, so image is read below only after all have
       succeeded. */
    ok = stream && tvx_read_header(stream, codec, &image) && tvx_decode(codec, stream, image) &&
         tvx_end_decompress(codec, stream);
    if (ok) {
        printf("%s %d.%d.%d: %u x %u, %u components\n", tvx_version(), TVX_VERSION_MAJOR, TVX_VERSION_MINOR,
               TVX_VERSION_PATCH, image->x1 - image->x0, image->y1 - image->y0, image->numcomps);
        if (argc == 3) {
            ok = matches_pgx(&image->comps[0], argv[2]);
            printf("reference %s\n", ok ? "matches" : "differs");
        }
    }
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
    tvx_image_destroy(image);
    free(bytes);
    return ok ? 0 : 1;
}
