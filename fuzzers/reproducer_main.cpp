// Stand-alone driver: runs every file named on the command line, and every
// file below every directory named, through the fuzz entry point. Used by the
// tests and for replaying crashes without a fuzzing engine.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *buf, size_t len);

namespace {

// The engines hand the target at most 1 MiB of a file; do the same.
constexpr size_t kMaxInput = 1u << 20;

// Name of the input being run, for the hang guard's report.
char g_current[4096];
unsigned g_timeout_s = 0;

void on_alarm(int) {
    const char head[] = "hang guard: input took too long: ";
    ssize_t r = write(2, head, sizeof(head) - 1);
    r = write(2, g_current, strlen(g_current));
    r = write(2, "\n", 1);
    (void)r;
    _exit(2);
}

bool run_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    // Exactly the bytes read, in a block of their own, so that ASan sees
    // overreads; no larger buffer to fill first.
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    std::vector<uint8_t> exact(ec ? kMaxInput : std::min<uintmax_t>(size, kMaxInput));
    in.read(reinterpret_cast<char *>(exact.data()), static_cast<std::streamsize>(exact.size()));
    exact.resize(static_cast<size_t>(in.gcount()));
    exact.shrink_to_fit();
    snprintf(g_current, sizeof(g_current), "%s", path.c_str());
    if (g_timeout_s) alarm(g_timeout_s);
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    if (g_timeout_s) alarm(0);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    bool verbose = false;
    size_t count = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (p == "-v") {
            verbose = true;
            continue;
        }
        // -timeout N: abort with a report if one input runs longer than N seconds.
        if (p == "-timeout" && i + 1 < argc) {
            g_timeout_s = static_cast<unsigned>(atoi(argv[++i]));
            signal(SIGALRM, on_alarm);
            continue;
        }
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            std::vector<std::filesystem::path> files;
            for (auto &e : std::filesystem::recursive_directory_iterator(p, ec))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (auto &f : files) {
                if (verbose) fprintf(stderr, "%s\n", f.c_str());
                ok = run_file(f) && ok;
                ++count;
            }
        } else {
            if (verbose) fprintf(stderr, "%s\n", p.c_str());
            ok = run_file(p) && ok;
            ++count;
        }
    }
    fprintf(stderr, "ran %zu inputs\n", count);
    return ok ? 0 : 1;
}
