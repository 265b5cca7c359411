// Window decoding against whole-image decoding of one large single-tile
// stream: time and peak heap of a 256 x 256 window, of a 512 x 512 one and
// of a single sample (what the tile's compressed bytes and its code-block
// records cost alone), and of the whole image.
//
//   bench_window [-n RUNS] [-threads N] [-size S] [-stream FILE] [-jasper PATH]
//
// The stream is a grey S x S (default 16384) single-tile codestream, 5/3 at
// 20:1, encoded at the first run with the JasPer peer encoder and kept in
// FILE (default bench_window_S.j2k in the working folder); an existing FILE
// is used as it is. Peak heap is counted by wrapping the C allocator, so it
// is exact for the library (glibc only, not under the sanitizers).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "heap_count.h"
#include "torvix.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- the stream

// A grey test card: ramps, rings and a fine checker, so that every band
// carries data.
bool write_pgm(const fs::path &path, uint32_t size) {
    FILE *f = fopen(path.string().c_str(), "wb");
    if (!f) return false;
    fprintf(f, "P5\n%u %u\n255\n", size, size);
    std::vector<unsigned char> row(size);
    for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
            const uint32_t dx = x - size / 2, dy = y - size / 2;
            const uint32_t ring = ((dx * dx + dy * dy) >> 9) & 0x3F;
            row[x] = (unsigned char)(((x * 7 + y * 3) >> 6) + ring + (((x ^ y) & 4) ? 24 : 0));
        }
        if (fwrite(row.data(), 1, size, f) != size) {
            fclose(f);
            return false;
        }
    }
    return fclose(f) == 0;
}

bool make_stream(const fs::path &stream, const std::string &jasper, uint32_t size) {
    const fs::path pgm = fs::path(stream.string() + ".pgm");
    printf("encoding a %u x %u test card with %s (once; kept in %s)...\n", size, size, jasper.c_str(),
           stream.string().c_str());
    fflush(stdout);
    if (!write_pgm(pgm, size)) {
        fprintf(stderr, "cannot write %s\n", pgm.string().c_str());
        return false;
    }
    // The encoder is run directly, without a shell: no path is ever read
    // as a command.
    const std::string out = stream.string() + ".part";
    const char *args[] = {jasper.c_str(), "--input",
                          pgm.c_str(),    "--input-format",
                          "pnm",          "--output",
                          out.c_str(),    "--output-format",
                          "jpc",          "--output-option",
                          "mode=int",     "--output-option",
                          "rate=0.05",    nullptr};
    int rc = -1;
    const pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], const_cast<char *const *>(args));
        _exit(127);
    }
    if (pid > 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) rc = WEXITSTATUS(status);
    }
    std::error_code ec;
    fs::remove(pgm, ec);
    if (rc != 0) {
        fprintf(stderr, "the encoder %s failed (%d)\n", jasper.c_str(), rc);
        return false;
    }
    fs::rename(out, stream, ec);
    return !ec;
}

// ---------------------------------------------------------------- decoding

void print_error(const char *msg, void *) { fprintf(stderr, "  decoder: %s", msg); }
void ignore(const char *, void *) {}

struct Result {
    bool ok = false;
    double seconds = 0;
    long long peak = 0;  // heap bytes above what was live before the decode
    std::vector<int32_t> samples;
};

// One decode of [x0, x1) x [y0, y1), or of the whole image when all are 0;
// the clock and the heap count run from the header to the last sample.
Result decode(const std::vector<unsigned char> &bytes, int threads, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
              bool keep) {
    Result r;
    const long long base = tvxheap::live();
    tvxheap::reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
    tvx_set_error_handler(codec, print_error, nullptr);
    tvx_set_warning_handler(codec, ignore, nullptr);
    tvx_set_info_handler(codec, ignore, nullptr);
    tvx_dparameters_t params;
    tvx_set_default_decoder_parameters(&params);
    tvx_setup_decoder(codec, &params);
    if (threads > 0) tvx_codec_set_threads(codec, threads);
    tvx_stream_t stream = tvx_stream_create_memory_stream(bytes.data(), bytes.size());
    tvx_image_t *image = nullptr;
    r.ok = tvx_read_header(stream, codec, &image) &&
           tvx_set_decode_area(codec, image, (TVX_INT32)x0, (TVX_INT32)y0, (TVX_INT32)x1, (TVX_INT32)y1) &&
           tvx_decode(codec, stream, image) && tvx_end_decompress(codec, stream);
    auto t1 = std::chrono::steady_clock::now();
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    r.peak = tvxheap::peak() - base;
    if (r.ok && keep) {
        const tvx_image_comp_t &c = image->comps[0];
        r.samples.assign(c.data, c.data + (size_t)c.w * c.h);
    }
    tvx_image_destroy(image);
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
    return r;
}

struct Case {
    const char *name;
    uint32_t x0, y0, x1, y1;
    double min_s = 1e30, med_s = 0;
    long long peak = 0;
};

}  // namespace

int main(int argc, char **argv) {
    int runs = 3, threads = 0;
    uint32_t size = 16384;
    std::string stream_arg, jasper;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "-n" && k + 1 < argc) {
            runs = std::max(1, atoi(argv[++k]));
        } else if (a == "-threads" && k + 1 < argc) {
            threads = std::max(0, atoi(argv[++k]));
        } else if (a == "-size" && k + 1 < argc) {
            size = (uint32_t)std::clamp(atol(argv[++k]), 1024L, 46000L);
        } else if (a == "-stream" && k + 1 < argc) {
            stream_arg = argv[++k];
        } else if (a == "-jasper" && k + 1 < argc) {
            jasper = argv[++k];
        } else {
            printf("usage: bench_window [-n RUNS] [-threads N] [-size S] [-stream FILE] [-jasper PATH]\n");
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    const fs::path stream =
        stream_arg.empty() ? fs::path("bench_window_" + std::to_string(size) + ".j2k") : fs::path(stream_arg);
    if (!fs::is_regular_file(stream)) {
        if (jasper.empty()) {
            const char *env = getenv("TVX_JASPER");
            jasper = env && *env ? env : TVX_DEFAULT_JASPER;
        }
        if (!fs::is_regular_file(jasper)) {
            fprintf(stderr, "no stream at %s and no encoder at %s (give -stream or -jasper)\n", stream.string().c_str(),
                    jasper.c_str());
            return 1;
        }
        if (!make_stream(stream, jasper, size)) return 1;
    }
    std::vector<unsigned char> bytes;
    {
        std::ifstream in(stream, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const uint32_t c = size / 2;
    Case cases[] = {
        {"window 256 x 256", c - 128, c - 128, c + 128, c + 128},
        {"window 512 x 512", c - 256, c - 256, c + 256, c + 256},
        {"window 1 x 1", c, c, c + 1, c + 1},
        {"whole image", 0, 0, 0, 0},
    };
    printf("torvix %s, %s (%zu bytes), %d run(s), %d worker thread(s)\n", tvx_version(), stream.string().c_str(),
           bytes.size(), runs, threads);
    if (!tvxheap::counting()) printf("(peak heap is not counted in this build)\n");
    // The window's samples against the whole image's, once.
    {
        const Result whole = decode(bytes, threads, 0, 0, 0, 0, true);
        const Result win = decode(bytes, threads, cases[0].x0, cases[0].y0, cases[0].x1, cases[0].y1, true);
        if (!whole.ok || !win.ok || whole.samples.size() != (size_t)size * size) {
            fprintf(stderr, "decoding failed\n");
            return 1;
        }
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 256; ++x)
                if (win.samples[(size_t)y * 256 + x] !=
                    whole.samples[(size_t)(cases[0].y0 + y) * size + cases[0].x0 + x]) {
                    fprintf(stderr, "the window differs from the whole image at %u,%u\n", x, y);
                    return 1;
                }
    }
    for (Case &k : cases) {
        std::vector<double> t;
        for (int i = 0; i < runs; ++i) {
            const Result r = decode(bytes, threads, k.x0, k.y0, k.x1, k.y1, false);
            if (!r.ok) {
                fprintf(stderr, "%s: decoding failed\n", k.name);
                return 1;
            }
            t.push_back(r.seconds);
            k.peak = std::max(k.peak, r.peak);
        }
        std::sort(t.begin(), t.end());
        k.min_s = t.front();
        k.med_s = t[t.size() / 2];
    }
    const Case &whole = cases[3], &w256 = cases[0], &w512 = cases[1], &w1 = cases[2];
    printf("%-18s %10s %10s %14s %10s\n", "decode", "min ms", "median ms", "peak heap MB", "time/whole");
    for (const Case &k : cases)
        printf("%-18s %10.1f %10.1f %14.2f %10.4f\n", k.name, k.min_s * 1e3, k.med_s * 1e3, k.peak / 1048576.0,
               k.med_s / whole.med_s);
    printf(
        "heap beyond a 1 x 1 window (compressed bytes and code-block records): 256 x 256 %.2f MB, "
        "512 x 512 %.2f MB\n",
        (w256.peak - w1.peak) / 1048576.0, (w512.peak - w1.peak) / 1048576.0);
    return 0;
}
