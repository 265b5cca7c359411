// Every allocation of a decode fails in turn: the decode must then report an
// error, or succeed with exactly the samples of an undisturbed decode, and
// release every block it took. Linked against torvix2_faults, whose
// allocation routines fail their n-th call on request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image.h"
#include "test_util.h"
#include "torvix.h"
#include "tvx_malloc.h"

namespace {

struct Case {
    const char *file;  // under the corpus
    bool window;       // decode a window inside the image instead of all of it
};

// One small stream per feature family.
const Case kCases[] = {
    {"markers/g8_grad_53_t4.j2k", false},                  // 4 tiles, 2 layers, SOP and EPH
    {"markers/g8_grad_53_t4.j2k", true},                   // the same through the window path
    {"markers/g8_staw_97_prc_ppm.j2k", false},             // PPM, 9/7, precincts
    {"markers/g8_staw_97_prc_ppt.j2k", false},             // PPT
    {"markers/g8_staw_97_prc_poc_reorder_th.j2k", false},  // POC in a tile-part header
    {"markers/g8_staw_97_prc_tlm_t1p2.j2k", false},        // TLM, tile-parts
    {"part1/p030_levels_real_nl3.j2k", false},             // 9/7, scalar expounded
    {"part1/p116_comp3_ict.j2k", false},                   // three components, ICT
    {"part1/p144_sub_420_odd.j2k", false},                 // sub-sampled components, odd sizes
    {"ht/gen/fore420odd_rev.j2c", false},                  // high-throughput blocks, sub-sampled
    {"ht/gen/mon17x13_rev_t4x3_d0.j2c", true},             // high-throughput blocks, tiles, a window
};

struct Outcome {
    bool ok = false;
    std::vector<std::vector<int32_t>> planes;
};

// Decodes through the public interface; any step may fail, creation included.
Outcome decode(const std::vector<uint8_t> &data, bool window) {
    Outcome out;
    tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
    tvxtest::Messages msgs;
    if (codec) msgs.attach(codec);
    tvx_stream_t stream = tvxtest::memory_stream(data);
    tvx_image_t *image = nullptr;
    bool ok = codec && stream && tvx_read_header(stream, codec, &image);
    if (ok && window) {
        const TVX_INT32 x0 = static_cast<TVX_INT32>(image->x0 + (image->x1 - image->x0) / 4);
        const TVX_INT32 y0 = static_cast<TVX_INT32>(image->y0 + (image->y1 - image->y0) / 3);
        ok = tvx_set_decode_area(codec, image, x0, y0, x0 + 37, y0 + 29);
    }
    ok = ok && tvx_decode(codec, stream, image) && tvx_end_decompress(codec, stream);
    if (ok) {
        for (TVX_UINT32 c = 0; c < image->numcomps; ++c) {
            const tvx_image_comp_t &comp = image->comps[c];
            if (!comp.data) {
                ok = false;
                ADD_FAILURE() << "decode succeeded without component " << c;
                break;
            }
            out.planes.emplace_back(comp.data, comp.data + size_t(comp.w) * comp.h);
        }
    }
    out.ok = ok;
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
    tvx_image_destroy(image);
    return out;
}

// A growth whose allocation fails leaves the caller its block as it was.
TEST(AllocFaults, FailedGrowthKeepsTheOldBlock) {
    TVX_UINT32 cap = 0;
    TVX_INT32 *a = nullptr;
    ASSERT_TRUE(tvx_grow_array(&a, &cap, 4));
    for (int i = 0; i < 4; ++i) a[i] = 10 + i;
    TVX_INT32 *const before = a;
    tvx_alloc_faults_arm(1);
    EXPECT_FALSE(tvx_grow_array(&a, &cap, 1000, TVX_GROW_ZERO));
    tvx_alloc_faults_arm(0);
    EXPECT_EQ(a, before);
    EXPECT_EQ(cap, 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], 10 + i);
    tvx_free(a);
}

// Sample planes of every size are counted and can be failed like any other
// block: large ones take their own aligned path.
TEST(AllocFaults, SamplePlanesOfEverySizeAreCounted) {
    for (size_t size : {size_t(4096), size_t(16) << 20}) {
        SCOPED_TRACE(size);
        const TVX_INT64 live = tvx_alloc_faults_live();
        for (int zero = 0; zero < 2; ++zero) {
            tvx_alloc_faults_arm(0);
            void *p = zero ? tvx_image_data_zalloc(size) : tvx_image_data_alloc(size);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(tvx_alloc_faults_live(), live + 1);
            tvx_image_data_free(p);
            EXPECT_EQ(tvx_alloc_faults_live(), live);
            tvx_alloc_faults_arm(1);
            EXPECT_EQ(zero ? tvx_image_data_zalloc(size) : tvx_image_data_alloc(size), nullptr);
            tvx_alloc_faults_arm(0);
            EXPECT_EQ(tvx_alloc_faults_live(), live);
        }
    }
}

TEST(AllocFaults, EveryAllocationOfADecodeFailsInTurn) {
    TVX_REQUIRE_CORPUS();
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.file) + (c.window ? " (window)" : ""));
        const std::vector<uint8_t> data = tvxtest::read_file(tvxtest::corpus_dir() + "/" + c.file);
        ASSERT_FALSE(data.empty());

        const TVX_INT64 live_before = tvx_alloc_faults_live();
        tvx_alloc_faults_arm(0);
        const Outcome reference = decode(data, c.window);
        const TVX_UINT64 calls = tvx_alloc_faults_calls();
        ASSERT_TRUE(reference.ok);
        ASSERT_EQ(tvx_alloc_faults_live(), live_before) << "the undisturbed decode leaks";
        ASSERT_GT(calls, 0u);

        unsigned failures = 0;
        for (TVX_UINT64 n = 1; n <= calls; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(calls));
            tvx_alloc_faults_arm(n);
            const Outcome got = decode(data, c.window);
            tvx_alloc_faults_arm(0);
            ASSERT_EQ(tvx_alloc_faults_live(), live_before) << "blocks left behind";
            if (!got.ok) {
                ++failures;
                continue;
            }
            ASSERT_EQ(got.planes.size(), reference.planes.size());
            for (size_t p = 0; p < got.planes.size(); ++p)
                ASSERT_EQ(got.planes[p], reference.planes[p]) << "success with other samples in component " << p;
        }
        // Most allocations are needed: a run where none mattered tested nothing.
        EXPECT_GT(failures, calls / 2);
    }
}

}  // namespace
