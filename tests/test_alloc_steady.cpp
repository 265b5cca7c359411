// A codestream of many equal tiles allocates nothing per tile once the first
// tile has sized the decoder's reusable working memory, beyond the codestream
// reader's short list below. The test binary interposes the C allocator and
// counts its calls around each tile of a tile-by-tile decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"
#include "torvix.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TVX_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TVX_UNDER_SANITIZER 1
#endif

#ifndef TVX_UNDER_SANITIZER
namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocs{0};
std::atomic<long> g_frees{0};

inline void note_alloc(void *p) {
    if (p && g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
inline void note_free(void *p) {
    if (p && g_counting.load(std::memory_order_relaxed)) g_frees.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// glibc's own entry points, which the definitions below forward to.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    note_alloc(p);
    return p;
}
void *calloc(size_t a, size_t b) {
    void *p = __libc_calloc(a, b);
    note_alloc(p);
    return p;
}
void *realloc(void *old, size_t n) {
    void *p = __libc_realloc(old, n);
    // A realloc is an allocator call like any other, even when it grows in place.
    note_alloc(p);
    if (p && old) note_free(old);
    return p;
}
void free(void *p) {
    note_free(p);
    __libc_free(p);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    note_alloc(p);
    *out = p;
    return 0;
}
void *aligned_alloc(size_t alignment, size_t n) {
    void *p = __libc_memalign(alignment, n);
    note_alloc(p);
    return p;
}
void *memalign(size_t alignment, size_t n) {
    void *p = __libc_memalign(alignment, n);
    note_alloc(p);
    return p;
}
}
#endif

namespace {

#ifndef TVX_UNDER_SANITIZER
struct TileCount {
    uint32_t index;
    long allocs;
    long live;  // allocations not yet freed since counting started
};

// Messages are kept in a fixed buffer: the test's own allocations must not
// count.
struct Quiet {
    char first_error[512] = "";
    int errors = 0, warnings = 0;
    static void on_error(const char *m, void *u) {
        Quiet *q = static_cast<Quiet *>(u);
        if (q->errors++ == 0) std::snprintf(q->first_error, sizeof q->first_error, "%s", m);
    }
    static void on_warning(const char *, void *u) { ++static_cast<Quiet *>(u)->warnings; }
    static void on_info(const char *, void *) {}
    std::string all_errors() const { return std::to_string(errors) + " error(s), first: " + first_error; }
};

// Decodes every tile of a stream tile by tile, counting allocator calls from
// the start of each tile header to the end of its data. A non-empty `comps`
// selects the components to decode; threads > 0 asks for worker threads.
bool decode_counting(const std::vector<uint8_t> &bytes, const std::vector<TVX_UINT32> &comps,
                     std::vector<TileCount> *out, std::string *why, int threads = 0) {
    tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
    if (threads > 0 && !tvx_codec_set_threads(codec, threads)) {
        *why = "cannot start " + std::to_string(threads) + " worker threads";
        tvx_destroy_codec(codec);
        return false;
    }
    Quiet msgs;
    tvx_set_error_handler(codec, Quiet::on_error, &msgs);
    tvx_set_warning_handler(codec, Quiet::on_warning, &msgs);
    tvx_set_info_handler(codec, Quiet::on_info, &msgs);
    tvx_dparameters_t params;
    tvx_set_default_decoder_parameters(&params);
    tvx_setup_decoder(codec, &params);
    tvx_stream_t stream = tvxtest::memory_stream(bytes);
    tvx_image_t *image = nullptr;
    bool ok = tvx_read_header(stream, codec, &image);
    if (!ok) *why = "header: " + msgs.all_errors();
    if (ok && !comps.empty() && !tvx_set_decoded_components(codec, (TVX_UINT32)comps.size(), comps.data(), TVX_FALSE)) {
        *why = "component selection: " + msgs.all_errors();
        ok = false;
    }
    std::vector<uint8_t> buffer;
    g_allocs = 0;
    g_frees = 0;
    for (int guard = 0; ok && guard < 100000; ++guard) {
        TVX_UINT32 index = 0, size = 0, ncomps = 0;
        TVX_INT32 x0, y0, x1, y1;
        TVX_BOOL go_on = TVX_FALSE;
        // The caller's buffer is sized before counting starts.
        buffer.resize(1 << 20);
        const long a0 = g_allocs.load();
        g_counting = true;
        TVX_BOOL r = tvx_read_tile_header(codec, stream, &index, &size, &x0, &y0, &x1, &y1, &ncomps, &go_on);
        if (r && go_on && size <= buffer.size()) r = tvx_decode_tile_data(codec, index, buffer.data(), size, stream);
        g_counting = false;
        if (!r) {
            *why = "tile " + std::to_string(out->size()) + ": " + msgs.all_errors();
            ok = false;
            break;
        }
        if (!go_on) break;
        out->push_back({index, g_allocs.load() - a0, g_allocs.load() - g_frees.load()});
    }
    if (ok && !tvx_end_decompress(codec, stream)) {
        *why = "end: " + msgs.all_errors();
        ok = false;
    }
    tvx_image_destroy(image);
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
    return ok;
}

// Bytes of packet data of each tile-part, in codestream order: from after SOD
// to the end given by Psot (or the EOC when Psot is 0).
std::vector<size_t> tile_part_data_lengths(const std::vector<uint8_t> &b) {
    auto u16 = [&](size_t p) { return (size_t)b[p] << 8 | b[p + 1]; };
    std::vector<size_t> lengths;
    size_t p = 2;  // after SOC
    // Main header: marker segments up to the first SOT.
    while (p + 4 <= b.size() && u16(p) != 0xFF90) p += 2 + u16(p + 2);
    while (p + 12 <= b.size() && u16(p) == 0xFF90) {
        const size_t psot = (size_t)b[p + 6] << 24 | (size_t)b[p + 7] << 16 | (size_t)b[p + 8] << 8 | b[p + 9];
        const size_t end = psot == 0 ? b.size() - 2 : p + psot;
        size_t q = p + 12;
        while (q + 2 <= end && u16(q) != 0xFF93) q += 2 + u16(q + 2);
        if (q + 2 > end) break;
        lengths.push_back(end - (q + 2));
        p = end;
    }
    return lengths;
}

// What a tile still allocates after the first, for a pool without workers:
// nothing, except at most one growth of the data buffer handed on from tile
// to tile, and only for a tile with more compressed data than every tile
// before it (the buffer only grows, so it already holds any earlier size).
// The pipeline's working memory (tile tree, packet iterators, tier-2 state,
// the tier-1 lock, the wavelet scratch, the component selection) and the
// reader's (the data buffer, the index's table of the tile's one tile-part,
// which lives in a block made with the header) are all kept from tile to
// tile. None of it depends on the number of code-blocks, precincts or
// samples (tier-1 job records live on the stack when the pool has no
// workers).
void expect_steady(const std::vector<TileCount> &tiles, const std::vector<size_t> &lengths) {
    ASSERT_EQ(lengths.size(), tiles.size()) << "one tile-part per tile";
    size_t largest = lengths[0];
    int growths = 0, new_maxima = 0;
    for (size_t i = 1; i < tiles.size(); ++i) {
        const bool larger = lengths[i] > largest;
        largest = std::max(largest, lengths[i]);
        new_maxima += larger;
        growths += tiles[i].allocs > 0;
        EXPECT_LE(tiles[i].allocs, larger ? 1 : 0)
            << "tile " << tiles[i].index << " (" << lengths[i] << " bytes of data, "
            << (larger ? "more than" : "no more than") << " every tile before)";
        EXPECT_EQ(tiles[i].live - tiles[i - 1].live, 0)
            << "tile " << tiles[i].index << " keeps memory it did not give back";
    }
    EXPECT_GT(tiles[0].allocs, 1) << "the first tile builds the tree";
    std::printf(
        "allocations: first tile %ld, then none per tile, except %d data-buffer growths in %zu tiles "
        "(%d with more data than every tile before)\n",
        tiles[0].allocs, growths, tiles.size() - 1, new_maxima);
}

// With worker threads, each worker makes its tier-1 context the first time
// it runs a code-block, and that context's buffers grow to the largest
// code-block the worker has seen: a few allocations per worker, never per
// code-block. Which worker meets which code-block first is the scheduler's
// choice (a starved worker may meet the largest one late), so the bound is
// on all tiles together: no more than a worker's setup per worker, where an
// allocation per code-block would cost every tile its code-block count.
void expect_steady_with_workers(const std::vector<TileCount> &tiles, const std::vector<size_t> &lengths, int threads) {
    ASSERT_EQ(lengths.size(), tiles.size()) << "one tile-part per tile";
    const size_t kSpare = 2;
    size_t capacity = lengths[0] + kSpare;
    long early = 0, late = 0;
    for (size_t i = 1; i < tiles.size(); ++i) {
        const size_t need = lengths[i] + kSpare;
        const bool grows = need > capacity;
        if (grows) capacity = std::max(need, capacity + capacity / 2);
        const long extra = tiles[i].allocs - (grows ? 1 : 0);
        if (i < tiles.size() / 2) {
            early += extra;
            continue;
        }
        late += extra;
        EXPECT_EQ(tiles[i].live - tiles[i - 1].live, 0)
            << "tile " << tiles[i].index << " keeps memory it did not give back";
    }
    // Context record, coefficients, flags and data buffer, each growing a few
    // times at most.
    const long kPerWorker = 12;
    EXPECT_LE(early + late, kPerWorker * threads) << "the tiles after the first, with " << threads << " workers";
    std::printf("%d workers: first tile %ld allocations, next %zu tiles %ld together, the last %zu tiles %ld\n",
                threads, tiles[0].allocs, tiles.size() / 2 - 1, early, tiles.size() - tiles.size() / 2, late);
}

const char kManyTiles[] = "/part1/p071_tile_16x16_x256.j2k";  // 256 tiles of 16 x 16, all alike
#endif

TEST(AllocSteady, ManyEqualTilesAllocateNothingAfterTheFirst) {
#ifdef TVX_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizer runtime owns malloc; allocation counting needs a plain build";
#else
    TVX_REQUIRE_CORPUS();
    // The counting is only meaningful for a pool without workers, whose jobs
    // run inline; workers allocate their queue records.
    if (getenv("TVX_NUM_THREADS")) GTEST_SKIP() << "TVX_NUM_THREADS is set; this test counts the inline path";
    const std::vector<uint8_t> bytes = tvxtest::read_file(tvxtest::corpus_dir() + kManyTiles);
    ASSERT_FALSE(bytes.empty()) << kManyTiles;

    // Whole tiles, then with a component selection, which has its own flags.
    for (const std::vector<TVX_UINT32> &comps : {std::vector<TVX_UINT32>{}, std::vector<TVX_UINT32>{0}}) {
        SCOPED_TRACE(comps.empty() ? "every component" : "component 0 selected");
        std::vector<TileCount> tiles;
        std::string why;
        ASSERT_TRUE(decode_counting(bytes, comps, &tiles, &why)) << why;
        ASSERT_EQ(tiles.size(), 256u);
        expect_steady(tiles, tile_part_data_lengths(bytes));
        if (comps.empty()) {
            RecordProperty("first_tile_allocations", (int)tiles[0].allocs);
            RecordProperty("steady_tile_allocations", (int)tiles[1].allocs);
        }
    }
#endif
}

TEST(AllocSteady, WorkerThreadsAllocateNothingPerCodeBlock) {
#ifdef TVX_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizer runtime owns malloc; allocation counting needs a plain build";
#else
    TVX_REQUIRE_CORPUS();
    const std::vector<uint8_t> bytes = tvxtest::read_file(tvxtest::corpus_dir() + kManyTiles);
    ASSERT_FALSE(bytes.empty()) << kManyTiles;
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " worker threads");
        std::vector<TileCount> tiles;
        std::string why;
        ASSERT_TRUE(decode_counting(bytes, {}, &tiles, &why, threads)) << why;
        ASSERT_EQ(tiles.size(), 256u);
        expect_steady_with_workers(tiles, tile_part_data_lengths(bytes), threads);
    }
#endif
}

}  // namespace
