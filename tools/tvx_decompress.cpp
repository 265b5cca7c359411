// tvx_decompress: decodes a JPEG 2000 codestream, or a JP2 or JPH file, into
// PGX, PNM, PNG or raw sample files; one file, standard input and output, or
// a whole folder.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codestream_walk.h"
#include "image_writers.h"
#include "temp_files.h"
#include "torvix.h"

namespace {

// Help text for -h. The limits quoted here are enforced by literals in parse_args (1024 threads,
// PNG level 9), and the exit statuses by the enum below, so a change to one side needs the same
// change to the other.
const char *const kUsage =
    "Usage: tvx_decompress -i IN -o OUT [options]\n"
    "       tvx_decompress -i DIR -o OUTDIR -O FMT [options]\n"
    "\n"
    "Decodes IN, a JPEG 2000 codestream or a JP2 or JPH file (recognised by its\n"
    "content), into OUT. A JP2 file's palette is expanded and its channels are\n"
    "put in order as its channel definitions say.\n"
    "The extension of OUT, or -O, selects the format:\n"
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
    "  -i IN              input codestream or JP2/JPH file; - reads standard input;\n"
    "                     a folder decodes every JPEG 2000 file in it (not its\n"
    "                     sub-folders) into the folder OUT, each named after its\n"
    "                     input, with -O\n"
    "  -o OUT             output file; - writes standard output (needs -O)\n"
    "  -O FMT             output format: pgx, pgm, ppm, pnm, png or raw; takes\n"
    "                     the place of the extension of OUT\n"
    "  -r N               discard the N highest resolution levels\n"
    "  -l N               decode at most N quality layers (default: all)\n"
    "  -d x0,y0,x1,y1     decode only this window of the reference grid\n"
    "                     (x1, y1 exclusive)\n"
    "  -t N               decode only tile N; tiles are counted from 0 (top left,\n"
    "                     row by row), while the decoder's messages count them\n"
    "                     from 1\n"
    "  -c i,j,..          keep only these components, in this order; when they\n"
    "                     include colour-transformed ones (the first three of an\n"
    "                     RGB image coded as YCbCr), all components are decoded\n"
    "                     and transformed back before the choice\n"
    "  -threads N|ALL_CPUS  worker threads (0 to 1024, or one per processor this\n"
    "                     process may use); default: the TVX_NUM_THREADS\n"
    "                     environment variable\n"
    "  -png-level N       PNG compression, 0 to 9 (zlib's levels); the default 0\n"
    "                     stores the rows uncompressed, which is fastest\n"
    "  -max-memory MB     fail a decode that would hold more than MB mebibytes at\n"
    "                     once (tile records, tile data and buffers, the image);\n"
    "                     default: no bound\n"
    "  -strict            fail on truncated tile data (the default)\n"
    "  -lenient           decode what is present of truncated tile data\n"
    "  -quiet             print errors only\n"
    "  -v                 also print the decoder's information messages\n"
    "  -V, --version      print the version and exit\n"
    "  -h                 print this help\n"
    "\n"
    "Messages go to standard error, prefixed by [ERROR], [WARNING] or [INFO]. A\n"
    "folder run prints one line per file and a summary on standard output, and\n"
    "goes on after a failure.\n"
    "Exit status: 0 on success, 1 if decoding or writing failed (for a folder:\n"
    "any file), 2 for a usage error.\n";

// The statuses promised at the end of the help text. parse_args and check_targets return
// EXIT_USAGE before any work starts; decoding and writing failures return EXIT_FAIL.
enum { EXIT_FAIL = 1, EXIT_USAGE = 2 };

// Filled by parse_args and read-only afterwards. Where 0 is a meaningful value, a separate flag or
// a -1 tells "not given" apart: tile 0 is a real tile, so has_tile says whether -t was used, and 0
// worker threads differs from leaving the library's default.
struct Options {
    std::string in, out;
    tvxtool::Format format = tvxtool::Format::Unknown;  // from -O; Unknown: by the extension
    TVX_UINT32 reduce = 0, layers = 0;
    bool has_area = false;
    TVX_INT32 area[4] = {0, 0, 0, 0};
    bool has_tile = false;
    TVX_UINT32 tile = 0;
    std::vector<TVX_UINT32> comps;
    bool has_comps = false;
    int threads = -1;  // -1: leave the library's default
    int png_level = 0;
    int strict = -1;               // -1: leave the library's default
    TVX_UINT64 max_memory_mb = 0;  // 0: no bound
    bool quiet = false, verbose = false;
    bool batch = false;  // -i names a folder
};

// One name stands for both standard input and standard output, so this serves -i as well as -o.
bool is_stdio(const std::string &name) { return name == tvxtool::kStdout; }

// ---------------------------------------------------------------- messages

// The library's messages that only strict mode makes errors: the tool then
// says that -lenient would decode what is there.
const char *const kStrictRefusals[] = {"Tile part length size inconsistent with stream length",
                                       "read: segment too long", "skip: segment too long", "Stream too short"};

// State shared with the library's message callbacks, which get a pointer to it as their user data.
// The first two fields are copied from the options; strict_refusal flows the other way, set by
// on_error and read by fail_decoding.
struct MessageSink {
    bool quiet = false, verbose = false;
    bool strict_refusal = false;  // a strict-only error was reported
};

void error_line(const std::string &text) { fprintf(stderr, "[ERROR] %s\n", text.c_str()); }
void info_line(const MessageSink &sink, const std::string &text) {
    if (sink.verbose) fprintf(stderr, "[INFO] %s\n", text.c_str());
}

// One prefixed line per line of the message; library messages may hold
// several lines, or end in blank ones.
void print_message(const char *level, const char *msg) {
    // Empty lines are dropped and a missing final newline is fine: "a\n\nb" prints a line for a
    // and one for b. The newline is stepped over only when one was found, so p cannot run past the
    // terminator.
    for (const char *p = msg; *p;) {
        const char *end = strchr(p, '\n');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n) fprintf(stderr, "%s%.*s\n", level, static_cast<int>(n), p);
        p += n + (end ? 1 : 0);
    }
}
// Prints even with -quiet, which silences only warnings here. The text is compared with
// kStrictRefusals by prefix, so details after the known wording do not matter, but a change of
// that wording in the library would silently lose the -lenient hint.
void on_error(const char *msg, void *d) {
    MessageSink *sink = static_cast<MessageSink *>(d);
    for (const char *r : kStrictRefusals)
        if (strncmp(msg, r, strlen(r)) == 0) sink->strict_refusal = true;
    print_message("[ERROR] ", msg);
}
void on_warning(const char *msg, void *d) {
    if (!static_cast<MessageSink *>(d)->quiet) print_message("[WARNING] ", msg);
}
void on_info(const char *msg, void *d) {
    if (static_cast<MessageSink *>(d)->verbose) print_message("[INFO] ", msg);
}
void on_silence(const char *, void *) {}

// ---------------------------------------------------------------- arguments

bool parse_uint(const char *s, unsigned long max, unsigned long *out) {
    // strtoul would accept leading blanks and a sign, and turn "-1" into a huge value, so the
    // first character must be a digit. This also refuses an empty string.
    if (!s || *s < '0' || *s > '9') return false;  // no sign, no blanks
    errno = 0;
    char *end = nullptr;
    // Three refusals follow: errno for a number too large for unsigned long, *end for trailing
    // characters as in "12x", and max for the caller's limit. *out is written only on success.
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
        // An empty item fails here, so "1,,2" and "1,2," are both refused: after the last comma,
        // start equals the text's length and substr gives an empty string. A null s becomes an
        // empty text and fails the same way. On failure *out may hold the items read so far.
        if (!parse_uint(item.c_str(), max, &v)) return false;
        out->push_back(v);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Returns the exit status so that callers can report and leave in one statement.
int usage_error(const std::string &why) {
    error_line(why);
    fprintf(stderr, "Run tvx_decompress -h for help.\n");
    return EXIT_USAGE;
}

void print_version() { printf("tvx_decompress %s (Torvix library %s)\n", TVX_VERSION_STRING, tvx_version()); }

// stat follows symbolic links, so a link to a folder counts as a folder. A path that does not
// exist gives false; as an input it is then treated as a single file, and the failure is reported
// when sniff opens it.
bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the inputs and outputs demand of each other, once all options are in.
int check_targets(Options *o) {
    if (o->in.empty()) return usage_error("no input file: give it with -i");
    if (o->out.empty()) return usage_error("no output file: give it with -o");
    // Decides between run_batch and run_single. Standard input is ruled out first, so a folder
    // that happens to bear that name is not looked up.
    o->batch = !is_stdio(o->in) && is_directory(o->in);
    if (o->batch) {
        if (o->format == tvxtool::Format::Unknown)
            return usage_error("decoding the folder " + o->in + " needs the output format: give it with -O");
        if (is_stdio(o->out)) return usage_error("a folder cannot be decoded to standard output");
        if (o->has_tile || o->has_area)
            return usage_error("-t and -d name a part of one image and do not apply to a folder");
        return 0;
    }
    // Tested before the extension check below, so that this case gets a message of its own that
    // points to -O rather than one about an unknown extension.
    if (is_stdio(o->out) && o->format == tvxtool::Format::Unknown)
        return usage_error("writing to standard output (-o -) needs the format: give it with -O");
    if (o->format == tvxtool::Format::Unknown && tvxtool::format_from_path(o->out) == tvxtool::Format::Unknown)
        return usage_error("unknown output format of \"" + o->out +
                           "\": use .pgx, .pgm, .ppm, .pnm, .png or .raw, or give it with -O");
    return 0;
}

// Returns 0 to go on, else the exit status (help printed: 0 via *done).
int parse_args(int argc, char **argv, Options *o, bool *done) {
    *done = false;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        // Takes the next argument as the option's value by advancing k, so the loop does not see
        // it as an option. Whatever follows is taken, even if it starts with a dash; "-i -"
        // depends on that.
        auto value = [&](const char **v) {
            if (k + 1 >= argc) return false;
            *v = argv[++k];
            return true;
        };
        const char *v = nullptr;
        unsigned long n = 0;
        std::vector<unsigned long> list;
        // Help and version act at once: arguments before them have already been checked, those
        // after them are not looked at. The status is 0 as for a normal run, hence *done to stop
        // main.
        if (a == "-h" || a == "-help" || a == "--help") {
            fputs(kUsage, stdout);
            *done = true;
            return 0;
        } else if (a == "-V" || a == "--version") {
            print_version();
            *done = true;
            return 0;
        } else if (a == "-i" || a == "-o") {
            // An empty name is refused here because an empty Input::path later means standard
            // input.
            if (!value(&v) || !*v) return usage_error("option " + a + " needs a file name");
            (a == "-i" ? o->in : o->out) = v;
        } else if (a == "-O") {
            if (!value(&v)) return usage_error("option -O needs a format");
            o->format = tvxtool::format_from_name(v);
            if (o->format == tvxtool::Format::Unknown)
                return usage_error(std::string("option -O: \"") + v + "\" is not pgx, pgm, ppm, pnm, png or raw");
        } else if (a == "-r" || a == "-l" || a == "-t") {
            if (!value(&v)) return usage_error("option " + a + " needs a number");
            // Out-of-range values are refused, not clamped, so the casts to 32 bits below lose
            // nothing. Tile numbers may use the full 32-bit range.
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
            // The list is x0,y0,x1,y1, so item 0 pairs with 2 and item 1 with 3. With exclusive
            // ends, equal bounds already mean an empty window: "0,0,0,64" is refused because 0 >=
            // 0.
            if (list[0] >= list[2] || list[1] >= list[3])
                return usage_error(std::string("option -d: the window \"") + v +
                                   "\" is empty (x0 < x1 and y0 < y1 needed)");
            // The INT32_MAX limit given to parse_list makes this narrowing lossless.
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
                // A negative count must not be kept, since -1 in this field means that -threads
                // was not given and run() would then skip the setting.
                if (o->threads < 0) o->threads = 0;
            } else if (parse_uint(v, 1024, &n)) {
                o->threads = static_cast<int>(n);
            } else {
                return usage_error(std::string("option -threads: \"") + v + "\" is not 0 to 1024 or ALL_CPUS");
            }
        } else if (a == "-png-level") {
            if (!value(&v)) return usage_error("option -png-level needs a number from 0 to 9");
            if (!parse_uint(v, 9, &n))
                return usage_error(std::string("option -png-level: \"") + v + "\" is not 0 to 9");
            o->png_level = static_cast<int>(n);
        } else if (a == "-max-memory") {
            if (!value(&v)) return usage_error("option -max-memory needs a number of mebibytes");
            // Up to 2^44 MiB: the byte count stays within 64 bits.
            if (!parse_uint(v, 1ul << 44, &n) || n == 0)
                return usage_error(std::string("option -max-memory: \"") + v +
                                   "\" is not a positive number of mebibytes");
            o->max_memory_mb = n;
        } else if (a == "-strict" || a == "-lenient") {
            // Stores 1 or 0 in place of the -1 default. When both options are given, the later one
            // wins.
            o->strict = a == "-strict";
        } else if (a == "-quiet") {
            o->quiet = true;
        } else if (a == "-v") {
            o->verbose = true;
        } else {
            return usage_error("unknown option \"" + a + "\"");
        }
    }
    // Conflicts are checked after the loop, so the order in which the options were given does not
    // matter.
    if (o->quiet && o->verbose) return usage_error("-quiet and -v exclude each other");
    if (o->has_area && o->has_tile) return usage_error("-d and -t exclude each other");
    return check_targets(o);
}

// ---------------------------------------------------------------- input

// One input: a file, or standard input read whole into memory.
struct Input {
    std::string name;            // for messages
    // Being empty is what marks standard input: sniff, open_stream and source_of all choose
    // between path and bytes by this test.
    std::string path;            // empty for standard input
    std::vector<uint8_t> bytes;  // standard input's
};

bool read_stdin(Input *in) {
    in->name = "standard input";
    uint8_t buf[65536];
    for (;;) {
        // A short count means end of input or an error, and ferror after the loop tells which.
        // Input of exactly 65536 bytes takes a second pass that reads 0 bytes and ends the loop.
        size_t n = fread(buf, 1, sizeof buf, stdin);
        in->bytes.insert(in->bytes.end(), buf, buf + n);
        if (n < sizeof buf) break;
    }
    if (ferror(stdin)) {
        error_line(std::string("cannot read standard input: ") + strerror(errno));
        return false;
    }
    return true;
}

enum class Kind { Codestream, JP2, Other };

// Each comparison checks the length first, so an input shorter than the pattern is never read
// beyond n and falls through to Other.
Kind kind_of(const uint8_t *head, size_t n) {
    static const unsigned char jp2_signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                                    0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    if (n >= 2 && head[0] == 0xFF && head[1] == 0x4F) return Kind::Codestream;
    if (n >= sizeof jp2_signature && memcmp(head, jp2_signature, sizeof jp2_signature) == 0) return Kind::JP2;
    return Kind::Other;
}

// The container by content: a codestream starts with SOC, a JP2 file with
// its signature box. Sets *why and returns false when the input is neither.
bool sniff(const Input &in, Kind *kind, std::string *why) {
    unsigned char head[12] = {0};
    size_t n = 0;
    if (in.path.empty()) {
        n = std::min(in.bytes.size(), sizeof head);
        memcpy(head, in.bytes.data(), n);
    } else {
        FILE *f = fopen(in.path.c_str(), "rb");
        if (!f) {
            *why = "cannot open " + in.name + ": " + strerror(errno);
            return false;
        }
        n = fread(head, 1, sizeof head, f);
        // errno is saved before fclose, which may overwrite it. A file shorter than 12 bytes is no
        // read error; it goes on to kind_of with the smaller n.
        int read_errno = ferror(f) ? errno : 0;
        fclose(f);
        if (read_errno) {
            *why = "cannot read " + in.name + ": " + strerror(read_errno);
            return false;
        }
    }
    *kind = kind_of(head, n);
    if (*kind != Kind::Other) return true;
    *why = in.name + " is neither a JPEG 2000 codestream nor a JP2 file";
    return false;
}

// ---------------------------------------------------------------- decoding one image

struct Job {
    Input in;
    std::string out;
    tvxtool::Format format;
};

// What one decode reports to run_single or run_batch. On failure status and why are set and the
// sizes and time stay 0; on success why stays empty.
struct Outcome {
    int status = 0;
    std::string why;  // the tool's own reason of a failure
    TVX_UINT32 w = 0, h = 0, numcomps = 0;
    double ms = 0;
};

// The header's components as the choice will deliver them, for checking the
// output format before the work of decoding.
std::string fit_before_decoding(const tvx_image_t *header, const Options &o, const Job &job) {
    std::vector<tvx_image_comp_t> comps;
    if (o.has_comps) {
        // Keeps the order asked for. An index beyond the image is dropped here without a message;
        // run() calls this only after the library has accepted the indices, so the test merely
        // guards the array access.
        for (TVX_UINT32 i : o.comps)
            if (i < header->numcomps) comps.push_back(header->comps[i]);
    } else {
        comps.assign(header->comps, header->comps + header->numcomps);
    }
    // A copy of the header that points at the local list, so the format is judged by what will be
    // written and the header itself stays unchanged. A three-component image with -c 0 is judged
    // as a one-component image and may go to .pgm.
    tvx_image_t view = *header;
    view.numcomps = static_cast<TVX_UINT32>(comps.size());
    view.comps = comps.data();
    std::string why = tvxtool::check_fit(&view, job.format);
    // Uses the chosen count: three components with -c 1 pass, the same image without -c is
    // refused. The reason is built only if check_fit found none.
    if (why.empty() && is_stdio(job.out) && job.format == tvxtool::Format::PGX && view.numcomps != 1)
        why = "PGX is one file per component and standard output takes one, the image has " +
              std::to_string(view.numcomps) + ": choose one with -c";
    return why.empty()
               ? why
               : "cannot write " + (is_stdio(job.out) ? std::string("to standard output") : job.out) + ": " + why;
}

// Whether a component choice touches components that a colour transform
// mixes, so that the library, which returns chosen components as coded,
// would hand back untransformed planes.
bool choice_needs_transform(const Options &o, const tvx_image_t *header, const tvx_codestream_info_t *info,
                            const tvxtool::ByteSource *src) {
    // Returning true makes run() decode every component and pick afterwards. Without -c there is
    // nothing to pick, and the built-in colour transform needs three components.
    if (!o.has_comps || header->numcomps < 3) return false;
    bool touches = false;
    // The built-in transform works on components 0 to 2 only. For a four-component image, "-c 3"
    // leaves touches false and can be decoded alone, unless a custom transform is in use.
    for (TVX_UINT32 c : o.comps) touches = touches || c < 3;
    // Unknown settings count as a transform: decoding all is always right.
    if (!info) return true;
    TVX_UINT32 mct = info->m_default_tile_info.mct;
    if (mct == 2) return true;  // a custom transform may mix any component
    if (!touches) return false;
    // From here on a chosen component is among the first three. The main header's setting decides
    // if it is on; if it is off, the tile-parts still have to be searched, and without a source to
    // search the answer falls back to true.
    if (mct != 0) return true;
    if (!src) return true;
    // A tile-part header may turn the transform on for its tile.
    tvxtool::CodestreamWalk walk = tvxtool::walk_tile_parts(*src, static_cast<uint64_t>(info->main_head_end));
    // A walk that ended with an error may have missed a tile-part that turns the transform on, so
    // it counts as a yes. The cost of a needless yes is extra decoding, that of a wrong no is
    // untransformed planes.
    return tvxtool::tile_parts_turn_on_mct(*src, walk) || !walk.error.empty();
}

// PNM has no place for an ICC profile: the picture is written, and the
// user told what it lacks.
void warn_profile_left_out(const tvx_image_t *image, const Options &o, const Job &job) {
    const tvxtool::Format f = job.format;
    const bool pnm = f == tvxtool::Format::PGM || f == tvxtool::Format::PPM || f == tvxtool::Format::PNM;
    if (pnm && image->icc_profile_len && !o.quiet)
        fprintf(stderr, "[WARNING] PNM holds no ICC profile: the profile of %s is not written to %s (use .png)\n",
                job.in.name.c_str(), is_stdio(job.out) ? "standard output" : job.out.c_str());
}

// Decodes one image and owns the library objects this takes. Use a fresh object for each image:
// run() overwrites codec_, stream_ and image_ without releasing earlier ones, and strict_refusal
// is never reset.
class Decoder {
public:
    // Releases what run() had set up when it returned, so its many early returns need no clean-up
    // of their own.
    ~Decoder() {
        tvx_image_destroy(image_);
        tvx_stream_destroy(stream_);
        tvx_destroy_codec(codec_);
    }

    // The order of steps is fixed: recognise the container, create and set up the codec, open the
    // stream, read the header, check the choices against it, decode, then write. Each failing step
    // returns through fail() or fail_decoding(), so nothing is written unless decoding has
    // finished.
    Outcome run(const Options &o, const Job &job) {
        sink_.quiet = o.quiet;
        sink_.verbose = o.verbose;
        Kind kind;
        std::string why;
        // Reads only the first bytes, through a file handle of its own, so a missing or foreign
        // file is reported before a codec exists.
        if (!sniff(job.in, &kind, &why)) return fail(why);
        const TVX_CODEC_FORMAT container = kind == Kind::JP2 ? TVX_CODEC_JP2 : TVX_CODEC_J2K;
        {
            // Worker threads start here; signals stay with the main thread.
            tvxtool::SignalsHeldFromNewThreads held;
            codec_ = tvx_create_decompress(container);
            if (!codec_) return fail("cannot create a decoder");
            // Installed straight after creation, so that messages from the set-up calls below
            // already reach sink_.
            install_handlers(codec_, &sink_);
            // With -1 the call is skipped and the library's default stands. A refusal is not
            // fatal, since the decode can run on the calling thread; for 0 threads that is what
            // was asked, so no warning is given.
            if (o.threads >= 0 && !tvx_codec_set_threads(codec_, o.threads) && o.threads > 0 && !o.quiet)
                fprintf(stderr, "[WARNING] cannot use %d worker threads; decoding on the calling thread\n", o.threads);
        }
        tvx_dparameters_t params;
        tvx_set_default_decoder_parameters(&params);
        params.cp_reduce = o.reduce;
        params.cp_layer = o.layers;
        if (!tvx_setup_decoder(codec_, &params)) return fail("cannot set up the decoder");
        // -1 is skipped here too, so the library's own default applies unless -strict or -lenient
        // was given.
        if (o.strict >= 0 && !tvx_decoder_set_strict_mode(codec_, o.strict ? TVX_TRUE : TVX_FALSE))
            return fail("cannot set the strict mode");
        if (o.max_memory_mb && !tvx_decoder_set_memory_limit(codec_, o.max_memory_mb << 20))
            return fail("cannot set the memory limit");

        stream_ = open_stream(job.in);
        if (!stream_) return fail("cannot open " + job.in.name + ": " + strerror(errno));

        auto start = std::chrono::steady_clock::now();
        if (!tvx_read_header(stream_, codec_, &image_)) {
            // Only with -r can the level count explain the failure, so only then is the header
            // read a second time. An empty result means no better explanation was found, and the
            // general message is used.
            std::string r = o.reduce ? reduce_beyond_levels(o, job) : std::string();
            return fail(r.empty() ? "cannot read the codestream header of " + job.in.name : r);
        }
        tvx_codestream_info_t *info = tvx_get_cstr_info(codec_);
        // The tile is checked against the header so that the user gets the valid range. The result
        // is kept as a string because info must be released before returning.
        std::string tile_why = o.has_tile ? tile_beyond_count(o, info) : std::string();
        bool decode_all = false;
        if (tile_why.empty() && o.has_comps) {
            // A separate source for walking the tile-parts, so the position of stream_, which the
            // decoder goes on to use, is not disturbed.
            std::unique_ptr<tvxtool::ByteSource> src = source_of(job.in);
            decode_all = choice_needs_transform(o, image_, info, src.get());
        }
        // Released before the tile error is returned, so both paths free it. Nothing after this
        // line may use info.
        tvx_destroy_cstr_info(&info);
        if (!tile_why.empty()) return fail(tile_why);

        if (o.has_comps) {
            // The library checks the indices; a choice over transformed
            // components is then cleared, to decode all and choose after.
            if (!tvx_set_decoded_components(codec_, static_cast<TVX_UINT32>(o.comps.size()), o.comps.data(), TVX_FALSE))
                return fail("cannot select components for decoding");
            if (decode_all) {
                // A count of 0 clears the selection made just above. The first call still matters:
                // it has the library check the indices that are later used directly on
                // image_->comps.
                if (!tvx_set_decoded_components(codec_, 0, nullptr, TVX_FALSE))
                    return fail("cannot select components for decoding");
                info_line(sink_,
                          "-c: the chosen components include colour-transformed ones; decoding all "
                          "components to transform them back, then keeping the chosen ones");
            }
        }
        // A JP2 file's palette and channel definitions change the components
        // after decoding, unless a subset is decoded (which skips them).
        if (container == TVX_CODEC_J2K || o.has_comps) {
            // Refuses an image that the format cannot hold before time is spent on decoding it.
            why = fit_before_decoding(image_, o, job);
            if (!why.empty()) return fail(why);
        }

        if (o.has_tile) {
            if (!tvx_get_decoded_tile(codec_, stream_, image_, o.tile))
                return fail_decoding(o, "cannot decode tile " + std::to_string(o.tile) + " of " + job.in.name);
        } else {
            // The window is set after the header is read, because the call needs image_.
            // parse_args refuses -d together with -t, so the tile branch has no window to
            // consider.
            if (o.has_area && !tvx_set_decode_area(codec_, image_, o.area[0], o.area[1], o.area[2], o.area[3]))
                return fail("cannot set the decoding window");
            if (!tvx_decode(codec_, stream_, image_)) return fail_decoding(o, "cannot decode " + job.in.name);
        }
        if (!tvx_end_decompress(codec_, stream_)) return fail("cannot finish decoding " + job.in.name);
        auto decoded = std::chrono::steady_clock::now();
        // The input is no longer needed, so it is released before the output is written. The
        // pointer is cleared to keep the destructor from destroying the stream twice.
        tvx_stream_destroy(stream_);
        stream_ = nullptr;

        // The chosen components, in the order asked, named by their index.
        std::vector<TVX_UINT32> labels;
        std::vector<tvx_image_comp_t> chosen;
        // A struct copy that owns nothing: image_ remains the one to destroy. Both view and chosen
        // must last until the write is done, because view.comps may point into chosen.
        tvx_image_t view = *image_;
        if (o.has_comps) {
            labels = o.comps;
            // Everything was decoded, so the choice is made here: "-c 2,0" puts component 2 first,
            // then 0. Without decode_all the library has already applied the choice, and
            // image_->comps must not be indexed by the original numbers.
            if (decode_all) {
                for (TVX_UINT32 c : o.comps) chosen.push_back(image_->comps[c]);
                view.numcomps = static_cast<TVX_UINT32>(chosen.size());
                view.comps = chosen.data();
            }
        } else {
            for (TVX_UINT32 n = 0; n < image_->numcomps; ++n) labels.push_back(n);
        }
        // The labels carry the original indices, so "-c 2,0" passes 2 and 0 rather than the
        // positions 0 and 1.
        why = tvxtool::write_image_as(&view, job.out, job.format, &labels, o.png_level, o.threads);
        // A reason that already starts with "cannot " is a full sentence and passes unchanged.
        // Others get the file name in front: "disk full" becomes "cannot write a.png: disk full".
        if (!why.empty()) return fail(why.rfind("cannot ", 0) == 0 ? why : "cannot write " + job.out + ": " + why);
        warn_profile_left_out(&view, o, job);

        Outcome r;
        // The size comes from the image's bounds, not from a component, so a sub-sampled component
        // may be smaller than what is reported.
        r.w = image_->x1 - image_->x0;
        r.h = image_->y1 - image_->y0;
        r.numcomps = view.numcomps;
        // Covers reading the header and decoding; codec set-up and writing the output are left
        // out.
        r.ms = std::chrono::duration<double, std::milli>(decoded - start).count();
        return r;
    }

private:
    static void install_handlers(tvx_codec_t codec, MessageSink *sink) {
        tvx_set_error_handler(codec, on_error, sink);
        tvx_set_warning_handler(codec, on_warning, sink);
        tvx_set_info_handler(codec, on_info, sink);
    }

    // A small buffer: the headers are read through it and tile data goes
    // around it, so the default's megabyte would be touched only to be
    // copied out again.
    static tvx_stream_t open_stream(const Input &in) {
        constexpr TVX_SIZE_T kStreamBuffer = 64 * 1024;
        if (in.path.empty()) return tvx_stream_create_memory_stream(in.bytes.data(), in.bytes.size());
        return tvx_stream_create_file_stream(in.path.c_str(), kStreamBuffer, TVX_TRUE);
    }

    static std::unique_ptr<tvxtool::ByteSource> source_of(const Input &in) {
        if (in.path.empty()) return std::make_unique<tvxtool::MemorySource>(in.bytes.data(), in.bytes.size());
        auto f = std::make_unique<tvxtool::FileSource>(in.path);
        // A null result is allowed: choice_needs_transform then decodes all components if it would
        // have had to search the tile-parts.
        if (!f->ok()) return nullptr;
        return f;
    }

    // The header read failed with -r: when the header is sound at full size,
    // say how many levels there are to discard.
    static std::string reduce_beyond_levels(const Options &o, const Job &job) {
        // Works on a codec and stream of its own, because the main ones have already failed. Every
        // path after the creation check reaches the three destroy calls at the end.
        tvx_codec_t probe;
        {
            tvxtool::SignalsHeldFromNewThreads held;
            probe = tvx_create_decompress(TVX_CODEC_J2K);
        }
        if (!probe) return std::string();
        // The probe's messages are discarded: the failure has already been reported once, and a
        // second set would only confuse.
        for (auto set : {tvx_set_error_handler, tvx_set_warning_handler, tvx_set_info_handler})
            set(probe, on_silence, nullptr);
        // Opens the input from its start again. This works for standard input too, as its bytes
        // are held in memory.
        tvx_stream_t s = open_stream(job.in);
        tvx_image_t *img = nullptr;
        std::string why;
        // The probe does not set cp_reduce, so the header is read at full size. If that fails as
        // well, -r is not to blame and why stays empty.
        if (s && tvx_read_header(s, probe, &img)) {
            tvx_codestream_info_t *info = tvx_get_cstr_info(probe);
            if (info) {
                TVX_UINT32 levels = UINT32_MAX;
                // The component with the fewest levels sets the limit. The full size counts as one
                // resolution, hence the minus 1: 6 and 4 resolutions give 5 and 3 levels, so -r 4
                // is answered with "only 3 resolution levels".
                for (TVX_UINT32 c = 0; c < info->nbcomps; ++c)
                    levels = std::min(levels, info->m_default_tile_info.tccp_info[c].numresolutions - 1);
                if (info->nbcomps && o.reduce > levels)
                    why = "-r " + std::to_string(o.reduce) + ": the image has only " + std::to_string(levels) +
                          " resolution level" + (levels == 1 ? "" : "s") + " to discard";
            }
            tvx_destroy_cstr_info(&info);
        }
        tvx_image_destroy(img);
        tvx_stream_destroy(s);
        tvx_destroy_codec(probe);
        return why;
    }

    static std::string tile_beyond_count(const Options &o, const tvx_codestream_info_t *info) {
        // Without information no claim is made, and the tile number is left to the decoding call.
        if (!info) return std::string();
        // Widened before multiplying, so that the product is formed in 64 bits. For 2 by 2 tiles,
        // -t 3 passes and -t 4 is refused with the range 0 to 3.
        const uint64_t tiles = static_cast<uint64_t>(info->tw) * info->th;
        if (o.tile < tiles) return std::string();
        if (tiles == 1) return "-t " + std::to_string(o.tile) + ": the image has only one tile, tile 0";
        return "-t " + std::to_string(o.tile) + ": the image has only " + std::to_string(tiles) + " tiles (0 to " +
               std::to_string(tiles - 1) + ")";
    }

    // A decoding failure; data that only strict mode refuses gets a hint.
    Outcome fail_decoding(const Options &o, const std::string &why) {
        Outcome r = fail(why);
        // The default of -1 counts as strict, so only an explicit -lenient suppresses the hint.
        // Both conditions are needed: many decoding failures have nothing to do with missing data
        // and -lenient would not help them.
        if (sink_.strict_refusal && o.strict != 0) {
            const char *hint = "the codestream is cut short or its lengths disagree; -lenient decodes what is there";
            error_line(hint);
            r.why += " (" + std::string(hint) + ")";
        }
        return r;
    }

    // Builds the failed Outcome. In a folder run the reason is only carried in why, for run_batch
    // to print on the file's own line.
    Outcome fail(const std::string &why) {
        if (!batch_) error_line(why);
        Outcome r;
        r.status = EXIT_FAIL;
        r.why = why;
        return r;
    }

public:
    bool batch_ = false;  // reasons go to the per-file line, not to standard error

private:
    // The codec's handlers hold a pointer to this member, so it has to outlive codec_. It does, as
    // the destructor's body destroys the codec before the members go.
    MessageSink sink_;
    tvx_codec_t codec_ = nullptr;
    tvx_stream_t stream_ = nullptr;
    tvx_image_t *image_ = nullptr;
};

int run_single(const Options &o) {
    Job job;
    if (is_stdio(o.in)) {
        // read_stdin has already printed the reason. Standard input is read whole because it is
        // gone through more than once, by sniff and then by the stream.
        if (!read_stdin(&job.in)) return EXIT_FAIL;
    } else {
        job.in.name = job.in.path = o.in;
    }
    job.out = o.out;
    // -O takes precedence over the extension. check_targets has made sure that one of the two
    // gives a known format.
    job.format = o.format != tvxtool::Format::Unknown ? o.format : tvxtool::format_from_path(o.out);
    Decoder d;
    Outcome r = d.run(o, job);
    // Goes to standard error, since standard output may be carrying the image itself.
    if (r.status == 0 && o.verbose)
        fprintf(stderr, "[INFO] decoded %s (%ux%u, %u component%s) in %.1f ms into %s\n", job.in.name.c_str(), r.w, r.h,
                r.numcomps, r.numcomps == 1 ? "" : "s", r.ms, is_stdio(job.out) ? "standard output" : job.out.c_str());
    return r.status;
}

// ---------------------------------------------------------------- a folder

const char *extension_of(tvxtool::Format f) {
    switch (f) {
        case tvxtool::Format::PGX:
            return ".pgx";
        case tvxtool::Format::PGM:
            return ".pgm";
        case tvxtool::Format::PPM:
            return ".ppm";
        case tvxtool::Format::PNM:
            return ".pnm";
        case tvxtool::Format::PNG:
            return ".png";
        case tvxtool::Format::RAW:
            return ".raw";
        default:
            return "";
    }
}

// Every JPEG 2000 file of the folder, in name order, into OUTDIR; one line
// per file on standard output, then the counts.
int run_batch(const Options &o) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> files;
    // The whole list is taken before anything is written, so outputs are not picked up as inputs
    // even when OUTDIR is the input folder. Sub-folders are left out by the regular-file test, and
    // an error of the listing itself ends the loop with ec set.
    for (fs::directory_iterator it(o.in, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path());
    if (ec) {
        error_line("cannot list the folder " + o.in + ": " + ec.message());
        return EXIT_FAIL;
    }
    // Directory order is unspecified; sorting makes the report repeatable and settles which of two
    // inputs with the same output name comes first.
    std::sort(files.begin(), files.end());
    fs::create_directories(o.out, ec);
    // The second test catches a path that exists but is not a folder, even if no error was
    // reported for it.
    if (ec || !is_directory(o.out)) {
        error_line("cannot create the output folder " + o.out + (ec ? ": " + ec.message() : ""));
        return EXIT_FAIL;
    }

    unsigned decoded = 0, failed = 0, skipped = 0;
    // Output names claimed so far in this run, used to notice two inputs that map to the same
    // file.
    std::set<std::string> outputs;
    for (const fs::path &p : files) {
        Job job;
        job.in.name = job.in.path = p.string();
        Kind kind;
        std::string why;
        if (!sniff(job.in, &kind, &why)) {
            // Files that are not JPEG 2000 are not the run's business.
            if (why.find("is neither") != std::string::npos) {
                ++skipped;
                continue;
            }
        }
        // stem() drops only the last extension: "a.b.jp2" becomes "a.b.png" with -O png.
        job.out = (fs::path(o.out) / p.stem()).string() + extension_of(o.format);
        job.format = o.format;
        Outcome r;
        // A reason left at this point means that the file could not be opened or read, which
        // counts as a failure and not as skipped.
        if (!why.empty()) {
            r.status = EXIT_FAIL;
            r.why = why;
        } else if (!outputs.insert(job.out).second) {
            r.status = EXIT_FAIL;
            r.why = "another input of the folder was already written to " + job.out;
        } else {
            // One decoder per file, destroyed at the end of this block, so image memory and
            // message state do not carry over to the next file.
            Decoder d;
            d.batch_ = true;
            r = d.run(o, job);
        }
        if (r.status == 0) {
            ++decoded;
            printf("ok    %s -> %s (%ux%u, %u component%s, %.1f ms)\n", p.filename().c_str(), job.out.c_str(), r.w, r.h,
                   r.numcomps, r.numcomps == 1 ? "" : "s", r.ms);
        } else {
            ++failed;
            printf("FAIL  %s: %s\n", p.filename().c_str(), r.why.c_str());
        }
        // Shows progress file by file even when standard output is a pipe or a file, where it
        // would otherwise be buffered.
        fflush(stdout);
    }
    printf("%u decoded, %u failed, %u skipped (not JPEG 2000)\n", decoded, failed, skipped);
    // Skipped files do not affect the status, so a folder without any JPEG 2000 file ends with 0.
    return failed ? EXIT_FAIL : 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Has to come before any decoder exists, because the library's worker threads start when one
    // is set up.
    tvxtool::install_temp_file_cleanup();
    Options o;
    bool done = false;
    int status = parse_args(argc, argv, &o, &done);
    // Both tests are needed: a usage error has a non-zero status, while help and version return 0
    // and are told apart from "go on" by done.
    if (status || done) return status;
    return o.batch ? run_batch(o) : run_single(o);
}
