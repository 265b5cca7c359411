// tvx_decompress: decodes a JPEG 2000 codestream, or a JP2 or JPH file, into
// PGX, PNM, PNG or raw sample files.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_writers.h"
#include "torvix.h"

namespace {

const char *const kUsage =
    "Usage: tvx_decompress -i IN -o OUT [options]\n"
    "\n"
    "Decodes IN, a JPEG 2000 codestream or a JP2 or JPH file (recognised by its\n"
    "content), into OUT. A JP2 file's palette is expanded and its channels are\n"
    "put in order as its channel definitions say.\n"
    "The extension of OUT selects the format:\n"
    "  .pgx        one file per component, named OUT without its extension plus\n"
    "              \"_N.pgx\" (N: the component's index in the codestream, or for\n"
    "              a JP2 file in the image its palette makes); exact\n"
    "              values and sign, any precision up to 32 bits, any sub-sampling\n"
    "  .pgm .ppm .pnm  binary PNM: .pgm one component, .ppm three, .pnm either;\n"
    "              unsigned, equal sizes and one precision of 1 to 16 bits;\n"
    "              maxval is 2^precision - 1, samples are stored unscaled; no\n"
    "              alpha channel and no ICC profile\n"
    "  .png        1 to 4 components as grey, grey+alpha, RGB or RGBA; unsigned,\n"
    "              equal sizes, 8 or 16 bits (grey also 1, 2 or 4 bits); samples\n"
    "              are stored unscaled, so other precisions (e.g. 12 bits) are\n"
    "              refused: write them as .pnm, .pgx or .raw instead; a JP2\n"
    "              file's opacity channel becomes the alpha channel and its ICC\n"
    "              profile is embedded\n"
    "  .raw        the components' planes one after another, each sample\n"
    "              little-endian in 1, 2 or 4 bytes (precision up to 8, 16, 32),\n"
    "              two's complement when signed; no header\n"
    "Nothing is scaled, shifted or converted: an image that the format cannot hold\n"
    "exactly (signed or sub-sampled components into PNM or PNG, say) is refused\n"
    "with the reason, and no file is written.\n"
    "\n"
    "Options:\n"
    "  -i IN              input codestream or JP2/JPH file\n"
    "  -o OUT             output file\n"
    "  -r N               discard the N highest resolution levels\n"
    "  -l N               decode at most N quality layers (default: all)\n"
    "  -d x0,y0,x1,y1     decode only this window of the reference grid\n"
    "                     (x1, y1 exclusive)\n"
    "  -t N               decode only tile N (0 = top left, row by row)\n"
    "  -c i,j,..          decode only these components, in this order\n"
    "  -threads N|ALL_CPUS  worker threads (0 to 1024, or one per processor);\n"
    "                     default: the TVX_NUM_THREADS environment variable\n"
    "  -strict            fail on truncated tile data (the default)\n"
    "  -lenient           decode what is present of truncated tile data\n"
    "  -quiet             print errors only\n"
    "  -v                 also print the decoder's information messages\n"
    "  -h                 print this help\n"
    "\n"
    "Messages go to standard error, prefixed by [ERROR], [WARNING] or [INFO].\n"
    "Exit status: 0 on success, 1 if decoding or writing failed, 2 for a usage\n"
    "error.\n";

enum { EXIT_FAIL = 1, EXIT_USAGE = 2 };

struct Options {
    std::string in, out;
    TVX_UINT32 reduce = 0, layers = 0;
    bool has_area = false;
    TVX_INT32 area[4] = {0, 0, 0, 0};
    bool has_tile = false;
    TVX_UINT32 tile = 0;
    std::vector<TVX_UINT32> comps;
    bool has_comps = false;
    int threads = -1;  // -1: leave the library's default
    int strict = -1;   // -1: leave the library's default
    bool quiet = false, verbose = false;
};

struct Verbosity {
    bool quiet, verbose;
};

void error_line(const std::string &text) { fprintf(stderr, "[ERROR] %s\n", text.c_str()); }

// One prefixed line per line of the message; library messages may hold
// several lines, or end in blank ones.
void print_message(const char *level, const char *msg) {
    for (const char *p = msg; *p;) {
        const char *end = strchr(p, '\n');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n) fprintf(stderr, "%s%.*s\n", level, static_cast<int>(n), p);
        p += n + (end ? 1 : 0);
    }
}
void on_error(const char *msg, void *) { print_message("[ERROR] ", msg); }
void on_warning(const char *msg, void *d) {
    if (!static_cast<Verbosity *>(d)->quiet) print_message("[WARNING] ", msg);
}
void on_info(const char *msg, void *d) {
    if (static_cast<Verbosity *>(d)->verbose) print_message("[INFO] ", msg);
}

bool parse_uint(const char *s, unsigned long max, unsigned long *out) {
    if (!s || *s < '0' || *s > '9') return false;  // no sign, no blanks
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(s, &end, 10);
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

// "a,b,c": unsigned numbers separated by single commas.
bool parse_list(const char *s, unsigned long max, std::vector<unsigned long> *out) {
    std::string text(s ? s : "");
    size_t start = 0;
    out->clear();
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        unsigned long v;
        if (!parse_uint(item.c_str(), max, &v)) return false;
        out->push_back(v);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Returns 0 to go on, else the exit status (help printed: 0 via *done).
int parse_args(int argc, char **argv, Options *o, bool *done) {
    auto usage_error = [](const std::string &why) {
        error_line(why);
        fprintf(stderr, "Run tvx_decompress -h for help.\n");
        return EXIT_USAGE;
    };
    *done = false;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        auto value = [&](const char **v) {
            if (k + 1 >= argc) return false;
            *v = argv[++k];
            return true;
        };
        const char *v = nullptr;
        unsigned long n = 0;
        std::vector<unsigned long> list;
        if (a == "-h" || a == "-help" || a == "--help") {
            fputs(kUsage, stdout);
            *done = true;
            return 0;
        } else if (a == "-i" || a == "-o") {
            if (!value(&v) || !*v) return usage_error("option " + a + " needs a file name");
            (a == "-i" ? o->in : o->out) = v;
        } else if (a == "-r" || a == "-l" || a == "-t") {
            if (!value(&v)) return usage_error("option " + a + " needs a number");
            if (!parse_uint(v, a == "-t" ? UINT32_MAX : 65535, &n))
                return usage_error("option " + a + ": \"" + v + "\" is not a valid number");
            if (a == "-r") o->reduce = static_cast<TVX_UINT32>(n);
            if (a == "-l") o->layers = static_cast<TVX_UINT32>(n);
            if (a == "-t") {
                o->tile = static_cast<TVX_UINT32>(n);
                o->has_tile = true;
            }
        } else if (a == "-d") {
            if (!value(&v)) return usage_error("option -d needs x0,y0,x1,y1");
            if (!parse_list(v, INT32_MAX, &list) || list.size() != 4)
                return usage_error(std::string("option -d: \"") + v + "\" is not x0,y0,x1,y1");
            if (list[0] >= list[2] || list[1] >= list[3])
                return usage_error(std::string("option -d: the window \"") + v + "\" is empty (x0 < x1 and y0 < y1 needed)");
            for (int i = 0; i < 4; ++i) o->area[i] = static_cast<TVX_INT32>(list[i]);
            o->has_area = true;
        } else if (a == "-c") {
            if (!value(&v)) return usage_error("option -c needs component indices");
            if (!parse_list(v, 16383, &list))
                return usage_error(std::string("option -c: \"") + v + "\" is not a list of component indices");
            o->comps.assign(list.begin(), list.end());
            o->has_comps = true;
        } else if (a == "-threads") {
            if (!value(&v)) return usage_error("option -threads needs a number or ALL_CPUS");
            if (strcmp(v, "ALL_CPUS") == 0) {
                o->threads = tvx_get_num_cpus();
                if (o->threads < 0) o->threads = 0;
            } else if (parse_uint(v, 1024, &n)) {
                o->threads = static_cast<int>(n);
            } else {
                return usage_error(std::string("option -threads: \"") + v + "\" is not 0 to 1024 or ALL_CPUS");
            }
        } else if (a == "-strict" || a == "-lenient") {
            o->strict = a == "-strict";
        } else if (a == "-quiet") {
            o->quiet = true;
        } else if (a == "-v") {
            o->verbose = true;
        } else {
            return usage_error("unknown option \"" + a + "\"");
        }
    }
    if (o->in.empty()) return usage_error("no input file: give it with -i");
    if (o->out.empty()) return usage_error("no output file: give it with -o");
    if (o->quiet && o->verbose) return usage_error("-quiet and -v exclude each other");
    if (o->has_area && o->has_tile) return usage_error("-d and -t exclude each other");
    if (tvxtool::format_from_path(o->out) == tvxtool::Format::Unknown)
        return usage_error("unknown output format of \"" + o->out + "\": use .pgx, .pgm, .ppm, .pnm, .png or .raw");
    return 0;
}

// The container by content: a codestream starts with SOC, a JP2 file with
// its signature box.
bool sniff(const std::string &path, TVX_CODEC_FORMAT *format) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        error_line("cannot open " + path + ": " + strerror(errno));
        return false;
    }
    unsigned char head[12] = {0};
    size_t n = fread(head, 1, sizeof head, f);
    int read_errno = ferror(f) ? errno : 0;
    fclose(f);
    if (read_errno) {
        error_line("cannot read " + path + ": " + strerror(read_errno));
        return false;
    }
    static const unsigned char jp2_signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                                    0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    if (n >= 2 && head[0] == 0xFF && head[1] == 0x4F) {
        *format = TVX_CODEC_J2K;
        return true;
    }
    if (n == sizeof head && memcmp(head, jp2_signature, sizeof head) == 0) {
        *format = TVX_CODEC_JP2;
        return true;
    }
    error_line(path + " is neither a JPEG 2000 codestream nor a JP2 file");
    return false;
}

// The header's components as the subset will deliver them, for checking the
// output format before the work of decoding.
bool fits_before_decoding(const tvx_image_t *header, const Options &o, tvxtool::Format format) {
    std::vector<tvx_image_comp_t> comps;
    if (o.has_comps) {
        for (TVX_UINT32 i : o.comps)
            if (i < header->numcomps) comps.push_back(header->comps[i]);
    } else {
        comps.assign(header->comps, header->comps + header->numcomps);
    }
    tvx_image_t view = *header;
    view.numcomps = static_cast<TVX_UINT32>(comps.size());
    view.comps = comps.data();
    std::string why = tvxtool::check_fit(&view, format);
    if (why.empty()) return true;
    error_line("cannot write " + o.out + ": " + why);
    return false;
}

// PNM has no place for an ICC profile: the picture is written, and the
// user told what it lacks.
void warn_profile_left_out(const tvx_image_t *image, const Options &o, tvxtool::Format format) {
    const bool pnm = format == tvxtool::Format::PGM || format == tvxtool::Format::PPM || format == tvxtool::Format::PNM;
    if (pnm && image->icc_profile_len && !o.quiet)
        fprintf(stderr, "[WARNING] PNM holds no ICC profile: the profile of %s is not written to %s (use .png)\n",
                o.in.c_str(), o.out.c_str());
}

class Decoder {
public:
    ~Decoder() {
        tvx_image_destroy(image_);
        tvx_stream_destroy(stream_);
        tvx_destroy_codec(codec_);
    }

    int run(const Options &o) {
        verbosity_ = {o.quiet, o.verbose};
        TVX_CODEC_FORMAT container;
        if (!sniff(o.in, &container)) return EXIT_FAIL;
        codec_ = tvx_create_decompress(container);
        if (!codec_) return fail("cannot create a decoder");
        tvx_set_error_handler(codec_, on_error, &verbosity_);
        tvx_set_warning_handler(codec_, on_warning, &verbosity_);
        tvx_set_info_handler(codec_, on_info, &verbosity_);

        tvx_dparameters_t params;
        tvx_set_default_decoder_parameters(&params);
        params.cp_reduce = o.reduce;
        params.cp_layer = o.layers;
        if (!tvx_setup_decoder(codec_, &params)) return fail("cannot set up the decoder");
        if (o.strict >= 0 && !tvx_decoder_set_strict_mode(codec_, o.strict ? TVX_TRUE : TVX_FALSE))
            return fail("cannot set the strict mode");
        if (o.threads >= 0 && !tvx_codec_set_threads(codec_, o.threads) && o.threads > 0 && !o.quiet)
            fprintf(stderr, "[WARNING] cannot use %d worker threads; decoding on the calling thread\n", o.threads);

        stream_ = tvx_stream_create_default_file_stream(o.in.c_str(), TVX_TRUE);
        if (!stream_) return fail("cannot open " + o.in + ": " + strerror(errno));

        auto start = std::chrono::steady_clock::now();
        if (!tvx_read_header(stream_, codec_, &image_)) return fail("cannot read the codestream header of " + o.in);
        if (o.has_comps &&
            !tvx_set_decoded_components(codec_, static_cast<TVX_UINT32>(o.comps.size()), o.comps.data(), TVX_FALSE))
            return fail("cannot select components for decoding");
        tvxtool::Format format = tvxtool::format_from_path(o.out);
        // A JP2 file's palette and channel definitions change the components
        // after decoding, unless a subset is decoded (which skips them).
        if ((container == TVX_CODEC_J2K || o.has_comps) && !fits_before_decoding(image_, o, format)) return EXIT_FAIL;

        if (o.has_tile) {
            if (!tvx_get_decoded_tile(codec_, stream_, image_, o.tile))
                return fail("cannot decode tile " + std::to_string(o.tile) + " of " + o.in);
        } else {
            if (o.has_area &&
                !tvx_set_decode_area(codec_, image_, o.area[0], o.area[1], o.area[2], o.area[3]))
                return fail("cannot set the decoding window");
            if (!tvx_decode(codec_, stream_, image_)) return fail("cannot decode " + o.in);
        }
        if (!tvx_end_decompress(codec_, stream_)) return fail("cannot finish decoding " + o.in);
        auto decoded = std::chrono::steady_clock::now();
        tvx_stream_destroy(stream_);
        stream_ = nullptr;

        std::vector<TVX_UINT32> labels;
        if (o.has_comps) labels = o.comps;
        else
            for (TVX_UINT32 n = 0; n < image_->numcomps; ++n) labels.push_back(n);
        std::string why = tvxtool::write_image(image_, o.out, &labels);
        if (!why.empty()) return fail("cannot write " + o.out + ": " + why);
        warn_profile_left_out(image_, o, format);

        if (o.verbose) {
            double ms = std::chrono::duration<double, std::milli>(decoded - start).count();
            fprintf(stderr, "[INFO] decoded %s (%ux%u, %u component%s) in %.1f ms into %s\n", o.in.c_str(),
                    image_->x1 - image_->x0, image_->y1 - image_->y0, image_->numcomps,
                    image_->numcomps == 1 ? "" : "s", ms, o.out.c_str());
        }
        return 0;
    }

private:
    int fail(const std::string &why) {
        error_line(why);
        return EXIT_FAIL;
    }

    Verbosity verbosity_{false, false};
    tvx_codec_t codec_ = nullptr;
    tvx_stream_t stream_ = nullptr;
    tvx_image_t *image_ = nullptr;
};

}  // namespace

int main(int argc, char **argv) {
    Options o;
    bool done = false;
    int status = parse_args(argc, argv, &o, &done);
    if (status || done) return status;
    Decoder d;
    return d.run(o);
}
