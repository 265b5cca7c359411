// Inverse component transforms over one 1024 x 1024 plane per component, for
// each kernel table.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "mct.h"
#include "tvx_cpu.h"
#include "tvx_malloc.h"

namespace {

struct AlignedDeleter {
    void operator()(void *p) const { tvx_aligned_free(p); }
};

// The level number selects CPU flags, and these select the kernels; have() keeps out levels the
// CPU lacks.
tvx_mct_dsp_t table(int64_t which) {
    tvx_mct_dsp_t dsp;
    tvx_mct_dsp_init(&dsp, tvx_cpu_level_flags((int)which));
    return dsp;
}
const char *table_name(int64_t which) { return tvx_cpu_level_name((int)which); }

constexpr size_t kSamples = 1024 * 1024;

// Three separately allocated planes of 4 MiB each, freed with the struct. One generator runs on
// through all three, so their contents differ, while the fixed seed repeats them from run to run.
struct Planes {
    std::unique_ptr<int32_t[], AlignedDeleter> c[3];
    Planes() {
        std::mt19937 rng(3);
        for (auto &p : c) {
            p.reset((int32_t *)tvx_aligned_32_malloc(kSamples * sizeof(int32_t)));
            for (size_t i = 0; i < kSamples; ++i) p[i] = (int32_t)(rng() % 512) - 256;
        }
    }
};

// The planes are transformed in place and never read afterwards; ClobberMemory makes the compiler
// treat the writes as needed. An item is one sample position, not one sample per component.
void BM_rct(benchmark::State &state) {
    const tvx_mct_dsp_t dsp = table(state.range(0)), *k = &dsp;
    Planes p;
    for (auto _ : state) {
        k->decode(p.c[0].get(), p.c[1].get(), p.c[2].get(), kSamples);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)kSamples);
    state.SetLabel(table_name(state.range(0)));
}

// Overwrites the integers of Planes with floats before timing starts. The ramp runs from -255 (s =
// 0) to 255 (s = 510) and starts again at s = 511.
void BM_ict(benchmark::State &state) {
    const tvx_mct_dsp_t dsp = table(state.range(0)), *k = &dsp;
    Planes p;
    float *f[3];
    for (int i = 0; i < 3; ++i) {
        f[i] = reinterpret_cast<float *>(p.c[i].get());
        for (size_t s = 0; s < kSamples; ++s) f[i][s] = (float)(s % 511) - 255.0f;
    }
    for (auto _ : state) {
        k->decode_real(f[0], f[1], f[2], kSamples);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)kSamples);
    state.SetLabel(table_name(state.range(0)));
}

// Level 0 needs no CPU feature, level 1 needs SSE2, and other levels need AVX2.
bool have(int64_t which) {
    const unsigned need = which == 0 ? 0u : which == 1 ? (unsigned)TVX_CPU_SSE2 : (unsigned)TVX_CPU_AVX2;
    return need == 0 || (tvx_cpu_flags() & need) != 0;
}

void tables(benchmark::internal::Benchmark *b) {
    for (int64_t w = 0; w < 3; ++w)
        if (have(w)) b->Arg(w);
}

BENCHMARK(BM_rct)->Apply(tables);
BENCHMARK(BM_ict)->Apply(tables);

}  // namespace
