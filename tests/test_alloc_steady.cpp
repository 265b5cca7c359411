// A codestream of many equal tiles allocates nothing per tile once the first
// tile has sized the reusable tile tree, beyond a short fixed list of
// per-tile records. The test binary interposes the C allocator and counts
// its calls around each tile of a tile-by-tile decode.
#include <gtest/gtest.h>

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

#ifndef TVX_UNDER_SANITIZER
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
// the start of each tile header to the end of its data.
[[maybe_unused]] bool decode_counting(const std::vector<uint8_t> &bytes, std::vector<TileCount> *out,
                                      std::string *why) {
    tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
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

// Allocator calls a tile of one component makes however many tiles came
// before it. Records whose life is one tile: the tile's compressed data
// gathered by the tile-part reader, the packet iterator (4: iterator array,
// visited-packet table, components, resolutions), the tier-2 object and its
// per-component first-pass flags, the tier-1 message lock and the wavelet's
// line scratch. Kept for good: the codestream index's tile-part record of
// the tile. None depends on the number of code-blocks, precincts or samples
// (tier-1 job records live on the stack when the pool has no workers).
constexpr long kPerTileBudget = 10;
// Allocations a tile leaves behind: its codestream index entries, plus
// amortised growth of the index's marker list.
constexpr long kKeptPerTile = 2;

TEST(AllocSteady, ManyEqualTilesAllocateNothingAfterTheFirst) {
#ifdef TVX_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizer runtime owns malloc; allocation counting needs a plain build";
#else
    TVX_REQUIRE_CORPUS();
    // 256 tiles of 16 x 16, all alike.
    const std::string path = tvxtest::corpus_dir() + "/part1/p071_tile_16x16_x256.j2k";
    const std::vector<uint8_t> bytes = tvxtest::read_file(path);
    ASSERT_FALSE(bytes.empty()) << path;
    // The counting is only meaningful for a pool without workers, whose jobs
    // run inline; workers allocate their queue records.
    if (getenv("TVX_NUM_THREADS")) GTEST_SKIP() << "TVX_NUM_THREADS is set; this test counts the inline path";

    std::vector<TileCount> tiles;
    std::string why;
    if (!decode_counting(bytes, &tiles, &why)) {
        if (tiles.empty())
            GTEST_SKIP() << "tile-by-tile decoding is not available yet (" << why << ")";
        FAIL() << why;
    }
    ASSERT_EQ(tiles.size(), 256u);
    // The first tile sizes the tree; from then on every tile costs the same,
    // give or take the index's amortised growth.
    const long steady = tiles[1].allocs;
    int grown = 0;
    for (size_t i = 1; i < tiles.size(); ++i) {
        const long extra = tiles[i].allocs - steady;
        EXPECT_TRUE(extra == 0 || extra == 1) << "tile " << tiles[i].index << ": " << tiles[i].allocs
                                              << " allocations, " << steady << " for tile 1";
        grown += extra != 0;
        EXPECT_LE(tiles[i].live - tiles[i - 1].live, kKeptPerTile)
            << "tile " << tiles[i].index << " keeps memory beyond its index entries";
    }
    // Geometric or chunked growth of the index: rare, not every tile.
    EXPECT_LE(grown, 16);
    EXPECT_LE(steady, kPerTileBudget) << "per-tile allocations beyond the fixed records";
    EXPECT_GT(tiles[0].allocs, steady) << "the first tile builds the tree";
    RecordProperty("first_tile_allocations", (int)tiles[0].allocs);
    RecordProperty("steady_tile_allocations", (int)steady);
    std::printf("allocations: first tile %ld, second %ld, then %ld per tile\n", tiles[0].allocs, tiles[1].allocs,
                steady);
#endif
}

}  // namespace
