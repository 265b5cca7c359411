// The inputs of ../shared/limits, which once cost far more than their size,
// through the fuzz target's path (header, a window of at most 1024 x 1024 at
// the image origin, decode, within 1 GiB): each ends as recorded here, and
// none takes more than 256 MB of heap. Heap peaks are counted by wrapping
// the allocator (not under the sanitizers, which bring their own).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "heap_count.h"
#include "test_util.h"

namespace {

struct Expected {
    const char *file;
    const char *error;  // nullptr: decodes; else part of an error it ends with
};

const Expected kExpected[] = {
    {"afl-4294246401x1-tile50M-154B.j2k", nullptr},
    {"afl-spliced-50KB.j2k", "Stream too short, expected SOT"},
    {"afl-tile134Mx128-233B.j2k", "Not enough space for required EPH marker"},
    // 1024 components of 1024 x 1024 samples: the budget refuses them.
    {"oom-1024comps-1024x1024-3150B.j2k",
     "Decoding needs 4294967296 more bytes for tile buffers, past the memory limit of 1073741824 bytes"},
    {"rss-65535tiles-5720B.j2k", "Marker is not compliant with its position"},
    {"slow-65025tiles-4x4-910KB.j2k", nullptr},
};

struct Outcome {
    bool decoded = false;
    std::string errors;
    long long peak = 0;
};

Outcome decode_as_the_fuzz_target(const std::vector<uint8_t> &data) {
    Outcome o;
    const long long base = tvxheap::live();
    tvxheap::reset_peak();
    tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
    tvxtest::Messages msgs;
    msgs.attach(codec);
    tvx_decoder_set_memory_limit(codec, TVX_UINT64(1) << 30);
    tvx_stream_t stream = tvxtest::memory_stream(data);
    tvx_image_t *image = nullptr;
    if (tvx_read_header(stream, codec, &image)) {
        const uint32_t w = std::min<uint32_t>(image->x1 - image->x0, 1024);
        const uint32_t h = std::min<uint32_t>(image->y1 - image->y0, 1024);
        o.decoded = tvx_set_decode_area(codec, image, (TVX_INT32)image->x0, (TVX_INT32)image->y0,
                                        (TVX_INT32)(image->x0 + w), (TVX_INT32)(image->y0 + h)) &&
                    tvx_decode(codec, stream, image);
    }
    o.errors = msgs.all_errors();
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
    tvx_image_destroy(image);
    o.peak = tvxheap::peak() - base;
    return o;
}

TEST(LimitsFiles, EachEndsAsRecordedWithinTheMemoryGoal) {
    const std::string dir = tvxtest::limits_dir();
    if (dir.empty()) GTEST_SKIP() << "limits folder not found (set TVX_LIMITS)";
    size_t seen = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".j2k") continue;
        ++seen;
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        const Expected *want = nullptr;
        for (const Expected &x : kExpected)
            if (name == x.file) want = &x;
        ASSERT_NE(want, nullptr) << "a new file: record how it ends";
        const Outcome o = decode_as_the_fuzz_target(tvxtest::read_file(e.path().string()));
        if (want->error) {
            EXPECT_FALSE(o.decoded);
            EXPECT_NE(o.errors.find(want->error), std::string::npos) << o.errors;
        } else {
            EXPECT_TRUE(o.decoded) << o.errors;
        }
        if (tvxheap::counting()) {
            EXPECT_LT(o.peak, 256LL << 20);
        }
        RecordProperty(name + "_heap_MB", (int)(o.peak >> 20));
    }
    EXPECT_EQ(seen, sizeof kExpected / sizeof kExpected[0]);
}

}  // namespace
