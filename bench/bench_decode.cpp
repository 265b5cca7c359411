// Whole-stream decoding speed: each stream is decoded from memory several
// times per worker-thread count, and the minimum and median times are
// printed with the throughput at the median in megapixels (reference-grid
// area) per second.
//
//   bench_decode [-n RUNS] [-threads 0,1,2,4] [FILE|DIR ...]
//   bench_decode -ceiling N
//
// -ceiling times one arithmetic loop on one thread and on N threads at once:
// the speed-up that N threads can have on this machine at best (less than N
// where other work or a hypervisor takes cores).
// Without files it takes the streams of the corpus's part1/bench/ and
// ht/bench/ folders ($TVX_TEST_DATA, else the corpus beside the repository).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "torvix.h"

namespace fs = std::filesystem;

namespace {

// The first error is the cause; the later ones are the callers' context.
void keep_error(const char *msg, void *d) {
    std::string *first = static_cast<std::string *>(d);
    if (!first->empty()) return;
    *first = msg;
    std::replace(first->begin(), first->end(), '\n', ' ');
    while (!first->empty() && first->back() == ' ') first->pop_back();
}
void ignore(const char *, void *) {}

struct Run {
    bool ok = false;
    double seconds = 0;
    double mpixels = 0;
    std::string error;
};

// One decode of the whole image; the clock runs from the header to the last
// sample, excluding codec and thread-pool creation.
Run decode_once(const std::vector<unsigned char> &bytes, int threads) {
    Run r;
    tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
    if (!codec) {
        r.error = "cannot create a decoder";
        return r;
    }
    tvx_set_error_handler(codec, keep_error, &r.error);
    tvx_set_warning_handler(codec, ignore, nullptr);
    tvx_set_info_handler(codec, ignore, nullptr);
    tvx_dparameters_t params;
    tvx_set_default_decoder_parameters(&params);
    tvx_setup_decoder(codec, &params);
    if (!tvx_codec_set_threads(codec, threads) && threads > 0) {
        r.error = "cannot start " + std::to_string(threads) + " worker threads";
        tvx_destroy_codec(codec);
        return r;
    }
    tvx_stream_t stream = tvx_stream_create_memory_stream(bytes.data(), bytes.size());

    tvx_image_t *image = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    bool ok =
        tvx_read_header(stream, codec, &image) && tvx_decode(codec, stream, image) && tvx_end_decompress(codec, stream);
    auto t1 = std::chrono::steady_clock::now();
    if (ok) {
        r.ok = true;
        r.seconds = std::chrono::duration<double>(t1 - t0).count();
        r.mpixels = static_cast<double>(image->x1 - image->x0) * (image->y1 - image->y0) / 1e6;
    } else if (r.error.empty()) {
        r.error = "decoding failed";
    }
    tvx_image_destroy(image);
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
    return r;
}

bool is_stream(const fs::path &p) {
    std::string e = p.extension().string();
    return e == ".j2k" || e == ".j2c" || e == ".jph" || e == ".jhc";
}

void add_path(const fs::path &p, std::vector<fs::path> *out) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        std::vector<fs::path> found;
        for (auto &e : fs::directory_iterator(p, ec))
            if (e.is_regular_file() && is_stream(e.path())) found.push_back(e.path());
        std::sort(found.begin(), found.end());
        out->insert(out->end(), found.begin(), found.end());
    } else if (fs::is_regular_file(p, ec)) {
        out->push_back(p);
    } else {
        fprintf(stderr, "skipping %s: not a file or folder\n", p.string().c_str());
    }
}

// A dependent chain of multiply-adds: no memory traffic, no sharing.
void spin(long iterations, double *out) {
    double x = 1.0;
    for (long i = 0; i < iterations; ++i) x = x * 1.0000001 + 1e-9;
    *out = x;
}

// Seconds for `threads` threads each running the same loop at once.
double spin_seconds(int threads) {
    constexpr long k_iterations = 100000000;
    std::vector<double> results(static_cast<size_t>(threads));
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(spin, k_iterations, &results[static_cast<size_t>(i)]);
    for (std::thread &t : pool) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int ceiling(int threads) {
    double one = 1e30, many = 1e30;
    for (int r = 0; r < 3; ++r) {
        one = std::min(one, spin_seconds(1));
        many = std::min(many, spin_seconds(threads));
    }
    printf("machine ceiling: %d threads do %d times the work of one in %.0f ms against %.0f ms: at best %.2fx\n",
           threads, threads, many * 1e3, one * 1e3, threads * one / many);
    return 0;
}

bool parse_threads(const char *s, std::vector<int> *out) {
    out->clear();
    std::string t(s);
    size_t start = 0;
    while (start <= t.size()) {
        size_t comma = t.find(',', start);
        std::string item = t.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char *end = nullptr;
        long v = strtol(item.c_str(), &end, 10);
        if (item.empty() || *end || v < 0 || v > 1024) return false;
        out->push_back(static_cast<int>(v));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !out->empty();
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 5;
    std::vector<int> thread_counts = {0, 1, 2, 4};
    std::vector<fs::path> files;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        if (a == "-n" && k + 1 < argc) {
            runs = atoi(argv[++k]);
            if (runs < 1) runs = 1;
        } else if (a == "-threads" && k + 1 < argc) {
            if (!parse_threads(argv[++k], &thread_counts)) {
                fprintf(stderr, "-threads wants a list like 0,1,2,4\n");
                return 2;
            }
        } else if (a == "-ceiling" && k + 1 < argc) {
            const int n = atoi(argv[++k]);
            if (n < 1 || n > 1024) {
                fprintf(stderr, "-ceiling wants a thread count from 1 to 1024\n");
                return 2;
            }
            return ceiling(n);
        } else if (a == "-h" || a == "--help") {
            printf(
                "usage: bench_decode [-n RUNS] [-threads 0,1,2,4] [FILE|DIR ...]\n"
                "       bench_decode -ceiling N\n");
            return 0;
        } else {
            add_path(a, &files);
        }
    }
    if (files.empty()) {
        const char *env = getenv("TVX_TEST_DATA");
        fs::path corpus = env && *env ? fs::path(env) : fs::path(TVX_DEFAULT_TEST_DATA);
        for (const char *sub : {"part1/bench", "ht/bench"})
            if (fs::is_directory(corpus / sub)) add_path(corpus / sub, &files);
        if (files.empty()) {
            fprintf(stderr, "no streams: the corpus was not found at %s (set TVX_TEST_DATA)\n",
                    corpus.string().c_str());
            return 1;
        }
    }

    printf("torvix %s, %d run(s) per setting, %d processor(s)\n", tvx_version(), runs, tvx_get_num_cpus());
    // "first ms" is the warm-up decode; the first one of the process pays
    // what a one-shot program pays: the first touch of fresh memory.
    printf("%-44s %7s %10s %10s %12s %10s\n", "stream", "threads", "min ms", "median ms", "Mpix/s (med)", "first ms");
    int failures = 0;
    for (const fs::path &p : files) {
        std::ifstream in(p, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string name = p.filename().string();
        if (bytes.empty()) {
            printf("%-44s cannot read the file\n", name.c_str());
            ++failures;
            continue;
        }
        for (int threads : thread_counts) {
            Run warm = decode_once(bytes, threads);  // also fills the caches
            if (!warm.ok) {
                printf("%-44s %7d decode failed: %s\n", name.c_str(), threads, warm.error.c_str());
                ++failures;
                continue;
            }
            std::vector<double> times;
            double mpixels = warm.mpixels;
            std::string error;
            for (int i = 0; i < runs; ++i) {
                Run r = decode_once(bytes, threads);
                if (!r.ok) {
                    error = r.error;
                    break;
                }
                times.push_back(r.seconds);
            }
            if (!error.empty()) {
                printf("%-44s %7d decode failed: %s\n", name.c_str(), threads, error.c_str());
                ++failures;
                continue;
            }
            std::sort(times.begin(), times.end());
            double median = times.size() % 2 ? times[times.size() / 2]
                                             : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
            printf("%-44s %7d %10.2f %10.2f %12.2f %10.2f\n", name.c_str(), threads, times.front() * 1e3, median * 1e3,
                   mpixels / median, warm.seconds * 1e3);
            fflush(stdout);
        }
    }
    return failures ? 1 : 0;
}
