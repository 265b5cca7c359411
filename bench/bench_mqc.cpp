// Entropy decoder throughput: MQ decisions as the coding passes run them,
// raw bypass bits and packet-header bits.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bio.h"
#include "mqc.h"

namespace {

// Arbitrary bytes decode as some decision sequence; bytes below 0x80 keep
// markers out so the decoder never runs dry. `zero_run` favours 0x00 bytes,
// which decode as long MPS runs.
std::vector<uint8_t> segment_bytes(size_t n, unsigned zero_run, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n + 2);
    for (size_t i = 0; i < n; ++i) v[i] = (zero_run && rng() % zero_run) ? 0 : static_cast<uint8_t>(rng() & 0x7F);
    return v;
}

void BM_MqcDecodeRegs(benchmark::State &state) {
    const unsigned nctx = static_cast<unsigned>(state.range(0));
    const unsigned zero_run = static_cast<unsigned>(state.range(1));
    std::vector<uint8_t> data = segment_bytes(8192, zero_run, 1);
    std::vector<uint8_t> ctxseq(4096);
    std::mt19937 rng(2);
    for (auto &x : ctxseq) x = static_cast<uint8_t>(rng() % nctx);
    const size_t ndec = 32768;  // well inside the data: no synthesized bytes
    for (auto _ : state) {
        tvx_mqc_t m{};
        tvx_mqc_resetstates(&m);
        tvx_mqc_init_dec(&m, data.data(), 8192, TVX_COMMON_CBLK_DATA_EXTRA);
        const tvx_mqc_state_t **curctx;
        TVX_UINT32 a, c, ct, acc = 0;
        tvx_mqc_load_regs(&m, &curctx, &a, &c, &ct);
        for (size_t i = 0; i < ndec; ++i) {
            curctx = &m.ctxs[ctxseq[i & 4095]];
            acc += tvx_mqc_decode_symbol_regs(&m, curctx, a, c, ct);
        }
        tvx_mqc_store_regs(&m, curctx, a, c, ct);
        tvq_mqc_finish_dec(&m);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ndec));
}
BENCHMARK(BM_MqcDecodeRegs)->Args({1, 0})->Args({19, 0})->Args({19, 16})->Args({1, 64});

// The same decisions in the form the coding passes use. These segments
// decode mostly as long MPS runs, which the branches of the register form
// predict well; the pass form has no branch on the decisions and wins on
// real code-blocks, whose lower bit-planes decode as near coin tosses
// (bench_decode measures that).
void BM_MqcDecodePass(benchmark::State &state) {
    const unsigned nctx = static_cast<unsigned>(state.range(0));
    const unsigned zero_run = static_cast<unsigned>(state.range(1));
    std::vector<uint8_t> data = segment_bytes(8192, zero_run, 1);
    std::vector<uint8_t> ctxseq(4096);
    std::mt19937 rng(2);
    for (auto &x : ctxseq) x = static_cast<uint8_t>(rng() % nctx);
    const size_t ndec = 32768;
    for (auto _ : state) {
        tvx_mqc_t m{};
        tvx_mqc_resetstates(&m);
        tvx_mqc_init_dec(&m, data.data(), 8192, TVX_COMMON_CBLK_DATA_EXTRA);
        tvx_mqc_pass_ctx_t ctx[TVX_MQC_NUMCTXS];
        tvx_mqc_pass_t p;
        tvx_mqc_pass_load(&m, p, ctx);
        TVX_UINT32 acc = 0;
        for (size_t i = 0; i < ndec; ++i) acc += tvx_mqc_pass_decode(&m, p, ctxseq[i & 4095]);
        tvx_mqc_pass_store(&m, p);
        tvq_mqc_finish_dec(&m);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ndec));
}
BENCHMARK(BM_MqcDecodePass)->Args({1, 0})->Args({19, 0})->Args({19, 16})->Args({1, 64});

void BM_MqcRawDecode(benchmark::State &state) {
    std::vector<uint8_t> data = segment_bytes(8192, 0, 3);
    const size_t nbits = 8192 * 8;
    for (auto _ : state) {
        tvx_mqc_t m{};
        tvx_mqc_raw_init_dec(&m, data.data(), 8192, TVX_COMMON_CBLK_DATA_EXTRA);
        TVX_UINT32 acc = 0;
        for (size_t i = 0; i < nbits; ++i) acc += tvx_mqc_raw_decode(&m);
        tvq_mqc_finish_dec(&m);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * nbits));
}
BENCHMARK(BM_MqcRawDecode);

void BM_BioRead(benchmark::State &state) {
    std::vector<uint8_t> data = segment_bytes(8192, 0, 4);
    const TVX_UINT32 width = static_cast<TVX_UINT32>(state.range(0));
    const size_t nreads = 8192 * 8 / width;
    for (auto _ : state) {
        tvx_bio_t bio;
        tvx_bio_init_dec(&bio, data.data(), 8192);
        TVX_UINT32 acc = 0;
        for (size_t i = 0; i < nreads; ++i) acc += tvx_bio_read(&bio, width);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * nreads * width));
}
BENCHMARK(BM_BioRead)->Arg(1)->Arg(7);

}  // namespace
