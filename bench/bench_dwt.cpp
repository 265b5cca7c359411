// Inverse wavelets: single kernels for each table, and whole tiles with and
// without worker threads. TVX_SIMD selects the tables of the tile runs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dwt.h"
#include "image.h"
#include "tcd.h"
#include "thread.h"
#include "tvx_cpu.h"
#include "tvx_malloc.h"

namespace {

// Memory from the aligned allocators has to go back through tvx_aligned_free; the default deleter
// of unique_ptr would call delete[] on it.
struct AlignedDeleter {
    void operator()(void *p) const { tvx_aligned_free(p); }
};

// Turns a benchmark argument into a kernel table: the level number becomes a set of CPU flags, and
// the flags pick the kernels. A level must be one the CPU supports, which the argument lists
// further down see to.
tvx_dwt_dsp_t table(int64_t which) {
    tvx_dwt_dsp_t dsp;
    tvx_dwt_dsp_init(&dsp, tvx_cpu_level_flags((int)which));
    return dsp;
}
const char *table_name(int64_t which) { return tvx_cpu_level_name((int)which); }

// One row of 1024 values, described as two halves of 512, goes through the kernel with a scratch
// line of 1024 * 4 = 4096 bytes. The row is filled once, before the loop, so later iterations
// start from what the earlier ones left in it.
void BM_idwt53_h(benchmark::State &state) {
    const tvx_dwt_dsp_t dsp = table(state.range(0)), *k = &dsp;
    const int32_t n = 1024;
    std::vector<int32_t> row((size_t)n);
    std::mt19937 rng(1);
    for (auto &x : row) x = (int32_t)(rng() % 512) - 256;
    std::unique_ptr<int32_t[], AlignedDeleter> mem((int32_t *)tvx_aligned_32_malloc((size_t)n * 4));
    tvx_dwt_t d{mem.get(), n / 2, n / 2, 0};
    for (auto _ : state) {
        k->idwt53_h(&d, row.data());
        benchmark::DoNotOptimize(row.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel(table_name(state.range(0)));
}

// Each call handles 8 neighbouring columns of 1024 rows, counted as 8192 items. The buffer is a
// full 1024 x 1024 plane, so that consecutive rows lie 4096 bytes apart.
void BM_idwt53_v8(benchmark::State &state) {
    const tvx_dwt_dsp_t dsp = table(state.range(0)), *k = &dsp;
    const int32_t n = 1024;
    const size_t stride = 1024;
    // The 64 spare bytes make room for the shifted start: an offset of 4 values moves buf by 16
    // bytes, and the fill loop still writes 1024 * 1024 values from there. buf_mem keeps the
    // unshifted pointer, the one that must be freed.
    std::unique_ptr<int32_t[], AlignedDeleter> buf_mem((int32_t *)tvx_aligned_32_malloc((size_t)n * stride * 4 + 64));
    int32_t *buf = buf_mem.get() + state.range(1);
    std::mt19937 rng(2);
    for (size_t i = 0; i < (size_t)n * stride; ++i) buf[i] = (int32_t)(rng() % 512) - 256;
    // Scratch for 8 values of 4 bytes per row, hence 32 bytes for each of the n rows.
    std::unique_ptr<int32_t[], AlignedDeleter> mem((int32_t *)tvx_aligned_32_malloc((size_t)n * 32));
    tvx_dwt_t d{mem.get(), n / 2, n / 2, 0};
    for (auto _ : state) {
        k->idwt53_v8(&d, buf, stride);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations() * n * 8);
    state.SetLabel(table_name(state.range(0)));
}

// As BM_idwt53_v8, but with 16 columns a call: the scratch doubles to 64 bytes per row and a call
// counts 16384 items, so the items per second of the two compare directly.
void BM_idwt53_v16(benchmark::State &state) {
    const tvx_dwt_dsp_t dsp = table(state.range(0)), *k = &dsp;
    const int32_t n = 1024;
    const size_t stride = 1024;
    std::unique_ptr<int32_t[], AlignedDeleter> buf_mem((int32_t *)tvx_aligned_32_malloc((size_t)n * stride * 4 + 64));
    int32_t *buf = buf_mem.get() + state.range(1);
    std::mt19937 rng(2);
    for (size_t i = 0; i < (size_t)n * stride; ++i) buf[i] = (int32_t)(rng() % 512) - 256;
    std::unique_ptr<int32_t[], AlignedDeleter> mem((int32_t *)tvx_aligned_32_malloc((size_t)n * 64));
    tvx_dwt_t d{mem.get(), n / 2, n / 2, 0};
    for (auto _ : state) {
        k->idwt53_v16(&d, buf, stride);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations() * n * 16);
    state.SetLabel(table_name(state.range(0)));
}

// Load, lift and store 8 rows of 1024 samples.
void BM_v8dwt_rows(benchmark::State &state) {
    const tvx_dwt_dsp_t dsp = table(state.range(0)), *k = &dsp;
    const int32_t n = 1024;
    std::vector<float> buf((size_t)n * 8);
    std::mt19937 rng(3);
    for (auto &x : buf) x = (float)(rng() % 512) - 256.0f;
    // 1024 vectors take the 8 x 1024 samples, one vector per column position.
    std::unique_ptr<tvx_v8_t[], AlignedDeleter> w((tvx_v8_t *)tvx_aligned_malloc((size_t)n * sizeof(tvx_v8_t)));
    tvx_v8dwt_t d{w.get(), n / 2, n / 2, 0, 0, n / 2, 0, n / 2};
    std::vector<float> work = buf;
    for (auto _ : state) {
        // The kernels write their result back into work, so it is refilled before each round, with
        // the clock stopped to keep the copy out of the result.
        state.PauseTiming();
        work = buf;  // keep the values bounded
        state.ResumeTiming();
        k->v8_interleave_h(&d, work.data(), (size_t)n, 8);
        k->v8_decode(&d);
        k->v8_store_h(w.get(), work.data(), (size_t)n, (uint32_t)n, 8);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * n * 8);
    state.SetLabel(table_name(state.range(0)));
}

struct ImageDeleter {
    void operator()(void *p) const { tvx_image_data_free(p); }
};

struct PoolDeleter {
    void operator()(tvx_thread_pool_t *tp) const { tvx_thread_pool_destroy(tp); }
};

// A tile-component with 6 levels; arguments: threads, width, height.
void BM_tile(benchmark::State &state, bool real) {
    const int32_t width = (int32_t)state.range(1), height = (int32_t)state.range(2);
    const uint32_t numres = 6;
    std::unique_ptr<tvx_thread_pool_t, PoolDeleter> tp(tvx_thread_pool_create((int)state.range(0)));
    std::vector<tvx_tcd_resolution_t> res(numres);
    // Each resolution halves the one above it: a width of 1024 gives 32, 64, 128, 256, 512 and
    // 1024 for r = 0 to 5. Origins stay 0 through the value initialisation.
    for (uint32_t r = 0; r < numres; ++r) {
        res[r] = tvx_tcd_resolution_t{};
        res[r].x1 = width >> (numres - 1 - r);
        res[r].y1 = height >> (numres - 1 - r);
    }
    // The tile-component only borrows its resolutions and samples; res and data own them and
    // outlive the loop.
    tvx_tcd_tilecomp_t tilec{};
    tilec.x1 = width;
    tilec.y1 = height;
    tilec.numresolutions = tilec.minimum_num_resolutions = numres;
    tilec.resolutions = res.data();
    // Planes come from the image allocator, as in the decoder (huge pages
    // for large ones).
    std::vector<int32_t> src((size_t)width * height);
    std::unique_ptr<int32_t, ImageDeleter> data((int32_t *)tvx_image_data_alloc(src.size() * sizeof(int32_t)));
    std::mt19937 rng(4);
    // The 9/7 path takes floats in the same 32-bit storage, so their bit patterns are copied in
    // with memcpy rather than converted to integers. Both variants span -32 to 31.
    for (auto &x : src) {
        if (real) {
            const float f = (float)(rng() % 64) - 32.0f;
            memcpy(&x, &f, sizeof f);
        } else {
            x = (int32_t)(rng() % 64) - 32;
        }
    }
    for (auto _ : state) {
        // Decoding overwrites the plane, so the coefficients are restored from src, untimed,
        // before each round.
        state.PauseTiming();
        memcpy(data.get(), src.data(), src.size() * sizeof(int32_t));
        tilec.data = data.get();
        state.ResumeTiming();
        const TVX_BOOL ok =
            real ? tvx_dwt_decode_tile_97(tp.get(), &tilec, numres) : tvx_dwt_decode_tile(tp.get(), &tilec, numres);
        if (!ok) state.SkipWithError("decode failed");
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}

// BENCHMARK needs functions that take only the state, so these two bind the choice between integer
// 5/3 and float 9/7.
void BM_tile_53(benchmark::State &state) { BM_tile(state, false); }
void BM_tile_97(benchmark::State &state) { BM_tile(state, true); }

void tables_available(benchmark::internal::Benchmark *b) {
    const unsigned f = tvx_cpu_flags();
    b->Arg(0);
    if (f & TVX_CPU_SSE2) b->Arg(1);
    if (f & TVX_CPU_AVX2) b->Arg(2);
}

// Crosses the supported tables with both offsets; with SSE2 and AVX2 present that makes six runs.
// The order (table, offset) must match range(0) and range(1) in the column benchmarks.
void tables_and_offsets(benchmark::internal::Benchmark *b) {
    const unsigned f = tvx_cpu_flags();
    for (int64_t off : {0, 4}) {
        b->Args({0, off});
        if (f & TVX_CPU_SSE2) b->Args({1, off});
        if (f & TVX_CPU_AVX2) b->Args({2, off});
    }
}

}  // namespace

BENCHMARK(BM_idwt53_h)->Apply(tables_available);
// Second argument: offset of the columns from a 32-byte boundary, in values.
BENCHMARK(BM_idwt53_v8)->Apply(tables_and_offsets);
BENCHMARK(BM_idwt53_v16)->Apply(tables_and_offsets);
BENCHMARK(BM_v8dwt_rows)->Apply(tables_available);
// Squares, and a 4K frame, whose row stride is no power of two.
void tile_shapes(benchmark::internal::Benchmark *b) {
    // 5 thread counts times 3 shapes give 15 runs; BM_tile reads the arguments in this order.
    for (int64_t threads : {0, 1, 2, 4, 8})
        for (const auto &[w, h] : {std::pair<int64_t, int64_t>{1024, 1024}, {4096, 4096}, {3840, 2160}})
            b->Args({threads, w, h});
}

// Wall-clock time is used because CPU time, by default that of the main thread alone, would miss
// the work done by the pool.
BENCHMARK(BM_tile_53)->Apply(tile_shapes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tile_97)->Apply(tile_shapes)->UseRealTime()->Unit(benchmark::kMillisecond);
