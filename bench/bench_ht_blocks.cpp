// The high-throughput block decoder alone, on the real code-blocks of
// streams: each stream's blocks are taken out by tier-2 once, then decoded
// again and again on one thread, the plain and the vector paths alternating
// round by round. Prints the minimum and median time per round, per block
// and per sample.
//
//   bench_ht_blocks [-n ROUNDS] [FILE|DIR ...]
//
// Without files it takes the streams of the corpus's ht/bench/ folder
// ($TVX_TEST_DATA, else the corpus beside the repository).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ht_blocks.h"
#include "ht_dec.h"
#include "t1.h"
#include "test_util.h"
#include "tvx_cpu.h"

namespace fs = std::filesystem;

namespace {

struct Path {
    const char *name;
    unsigned flags;
    std::vector<double> seconds;
};

void ignore(const char *, void *) {}

// One round: every block decoded once. Returns false if one fails.
bool round_of(tvx_t1_t *t1, std::vector<tvxtest::HtBlock::Record> &recs, const std::vector<tvxtest::HtBlock> &blocks,
              unsigned flags, tvx_event_mgr_t *mgr) {
    tvx_ht_dsp_t dsp;
    tvx_ht_dsp_init(&dsp, flags);
    for (size_t i = 0; i < recs.size(); ++i)
        if (!dsp.decode_cblk(t1, recs[i].get(), 0, blocks[i].cblksty, mgr, nullptr)) return false;
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 20;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-n") && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else
            inputs.push_back(argv[i]);
    }
    if (inputs.empty()) inputs.push_back(tvxtest::corpus_location() + "/ht/bench");
    std::vector<std::string> files;
    for (const auto &in : inputs) {
        if (fs::is_directory(in)) {
            for (const auto &e : fs::directory_iterator(in))
                if (e.path().extension() == ".j2c" || e.path().extension() == ".j2k") files.push_back(e.path());
        } else {
            files.push_back(in);
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        fprintf(stderr, "no streams (set TVX_TEST_DATA or name files)\n");
        return 1;
    }

    tvx_event_mgr_t mgr{};
    mgr.error_handler = ignore;
    mgr.warning_handler = ignore;
    tvx_t1_t *t1 = tvx_t1_create(TVX_FALSE);
    printf("%-32s %7s %9s  %-6s %9s %9s %9s %8s\n", "stream", "blocks", "Msamples", "path", "min ms", "median ms",
           "ns/block", "ns/smpl");
    int status = 0;
    for (const auto &f : files) {
        std::vector<tvxtest::HtBlock> blocks;
        const std::string why = tvxtest::collect_ht_blocks(tvxtest::read_file(f), &blocks);
        if (!why.empty() || blocks.empty()) {
            fprintf(stderr, "%s: %s\n", f.c_str(), why.empty() ? "no HT code-blocks" : why.c_str());
            status = 1;
            continue;
        }
        std::vector<tvxtest::HtBlock::Record> recs;
        double samples = 0;
        for (const auto &b : blocks) {
            recs.push_back(b.record());
            samples += static_cast<double>(b.w) * b.h;
        }
        std::vector<Path> paths = {{"plain", 0, {}}};
        if (tvx_cpu_flags() & TVX_CPU_AVX2) paths.push_back({"avx2", tvx_cpu_flags(), {}});
        bool ok = true;
        for (int r = -1; r < rounds && ok; ++r) {
            for (auto &p : paths) {
                const auto t0 = std::chrono::steady_clock::now();
                ok = ok && round_of(t1, recs, blocks, p.flags, &mgr);
                const auto t1c = std::chrono::steady_clock::now();
                if (r >= 0) p.seconds.push_back(std::chrono::duration<double>(t1c - t0).count());
            }
        }
        if (!ok) {
            fprintf(stderr, "%s: a code-block failed to decode\n", f.c_str());
            status = 1;
            continue;
        }
        for (const auto &p : paths) {
            const double mn = *std::min_element(p.seconds.begin(), p.seconds.end()), md = median(p.seconds);
            printf("%-32s %7zu %9.2f  %-6s %9.3f %9.3f %9.0f %8.2f\n", fs::path(f).filename().c_str(), blocks.size(),
                   samples / 1e6, p.name, mn * 1e3, md * 1e3, mn * 1e9 / blocks.size(), mn * 1e9 / samples);
        }
    }
    tvx_t1_destroy(t1);
    return status;
}
