// Public codec interface: handles, guards, parameters, strict mode, threads.
#include <gtest/gtest.h>

#include <cstdlib>

#include "codestream_builder.h"
#include "j2k.h"
#include "test_util.h"
#include "thread.h"
#include "tvx_codec.h"

namespace {

using tvxtest::Bytes;
using tvxtest::Messages;

// A minimal valid main header: 8x8 grey 8-bit, one tile, then SOT.
std::vector<uint8_t> tiny_codestream() { return tvxtest::Codestream().main().tile_part(0, 0, 1, {0}).eoc().bytes(); }

// Unwraps the opaque public handle in two steps: first to the private wrapper, then through its
// m_codec to the J2K decoder state. The casts are unchecked, so pass only a live handle that
// tvx_create_decompress returned. The result belongs to the codec and is dead after
// tvx_destroy_codec.
tvx_j2k_t *impl(tvx_codec_t c) { return static_cast<tvx_j2k_t *>(static_cast<tvx_codec_private_t *>(c)->m_codec); }

// Only the raw codestream format yields a handle; the four other values must give null rather than
// a half-made codec. Destroying a null handle has to be harmless, so callers can clean up without
// a check.
TEST(Facade, CreateByFormat) {
    for (TVX_CODEC_FORMAT f : {TVX_CODEC_UNKNOWN, TVX_CODEC_JPT, TVX_CODEC_JPP, TVX_CODEC_JPX})
        EXPECT_EQ(tvx_create_decompress(f), nullptr) << f;
    tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
    ASSERT_NE(c, nullptr);
    tvx_destroy_codec(c);
    tvx_destroy_codec(nullptr);
    EXPECT_NE(tvx_version(), nullptr);
}

TEST(Facade, NullHandlesAreRefusedSilently) {
    tvx_image_t *img = nullptr;
    TVX_UINT32 u = 0;
    TVX_INT32 i = 0;
    TVX_BOOL go = 0;
    tvx_dparameters_t p;
    tvx_set_default_decoder_parameters(&p);
    EXPECT_FALSE(tvx_setup_decoder(nullptr, &p));
    EXPECT_FALSE(tvx_decoder_set_strict_mode(nullptr, 1));
    EXPECT_FALSE(tvx_codec_set_threads(nullptr, 1));
    EXPECT_FALSE(tvx_read_header(nullptr, nullptr, &img));
    EXPECT_FALSE(tvx_set_decoded_components(nullptr, 0, nullptr, 0));
    EXPECT_FALSE(tvx_set_decode_area(nullptr, nullptr, 0, 0, 1, 1));
    EXPECT_FALSE(tvx_decode(nullptr, nullptr, nullptr));
    EXPECT_FALSE(tvx_read_tile_header(nullptr, nullptr, &u, &u, &i, &i, &i, &i, &u, &go));
    EXPECT_FALSE(tvx_decode_tile_data(nullptr, 0, nullptr, 0, nullptr));
    EXPECT_FALSE(tvx_get_decoded_tile(nullptr, nullptr, nullptr, 0));
    EXPECT_FALSE(tvx_set_decoded_resolution_factor(nullptr, 0));
    EXPECT_FALSE(tvx_end_decompress(nullptr, nullptr));
    EXPECT_FALSE(tvx_set_error_handler(nullptr, nullptr, nullptr));
    EXPECT_FALSE(tvx_set_warning_handler(nullptr, nullptr, nullptr));
    EXPECT_FALSE(tvx_set_info_handler(nullptr, nullptr, nullptr));

    // From here the codec is real and the other arguments are null, so a refusal can no longer
    // come from the handle check. Note that tvx_read_header takes the stream first and the codec
    // second, unlike tvx_decode and tvx_end_decompress.
    tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
    EXPECT_FALSE(tvx_setup_decoder(c, nullptr));
    EXPECT_FALSE(tvx_read_header(nullptr, c, &img));
    EXPECT_FALSE(tvx_decode(c, nullptr, nullptr));
    EXPECT_FALSE(tvx_end_decompress(c, nullptr));
    tvx_destroy_codec(c);
}

TEST(Facade, DefaultParameters) {
    tvx_dparameters_t p;
    // Filling the struct with a non-zero pattern first means that a field the defaults forget to
    // write shows up. On fresh stack memory the zero checks below could pass by luck.
    memset(&p, 0x5A, sizeof p);
    tvx_set_default_decoder_parameters(&p);
    EXPECT_EQ(p.cp_reduce, 0u);
    EXPECT_EQ(p.cp_layer, 0u);
    EXPECT_EQ(p.flags, 0u);
    EXPECT_EQ(p.decod_format, -1);
    EXPECT_EQ(p.cod_format, -1);
    EXPECT_EQ(p.infile[0], 0);
    tvx_set_default_decoder_parameters(nullptr);
}

TEST(Facade, SetupStrictModeAndDump) {
    tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
    tvx_j2k_t *j = impl(c);
    // Strict mode is on from creation. The setter writes straight into m_cp, so it works before
    // tvx_setup_decoder and before any header is read.
    EXPECT_TRUE(j->m_cp.strict);
    EXPECT_TRUE(tvx_decoder_set_strict_mode(c, TVX_FALSE));
    EXPECT_FALSE(j->m_cp.strict);
    tvx_dparameters_t p;
    tvx_set_default_decoder_parameters(&p);
    p.cp_reduce = 2;
    p.cp_layer = 3;
    p.flags = TVX_DPARAMETERS_DUMP_FLAG;
    EXPECT_TRUE(tvx_setup_decoder(c, &p));
    EXPECT_EQ(j->m_cp.m_specific_param.m_dec.m_reduce, 2u);
    EXPECT_EQ(j->m_cp.m_specific_param.m_dec.m_layer, 3u);
    // The dump flag ends up in dump_state, while the reduce and layer values go to the decoder
    // part of m_cp. Only non-zero is required here, so the exact state value may change without
    // breaking this test.
    EXPECT_NE(j->dump_state, 0u);
    tvx_destroy_codec(c);
}

TEST(Facade, EncoderHandleIsRefusedWithMessage) {
    // No encoder exists in this library; flip the flag of a decoder handle to
    // exercise the guards.
    tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
    Messages m;
    m.attach(c);
    auto *priv = static_cast<tvx_codec_private_t *>(c);
    priv->is_decompressor = 0;
    tvx_dparameters_t p;
    tvx_set_default_decoder_parameters(&p);
    std::vector<uint8_t> data = tiny_codestream();
    tvx_stream_t s = tvxtest::memory_stream(data);
    tvx_image_t *img = nullptr;

    // All seven calls get a live codec whose flag says it is not a decompressor, and all must
    // fail. Only the first four report it through the error handler; the last three refuse
    // silently.
    EXPECT_FALSE(tvx_setup_decoder(c, &p));
    EXPECT_FALSE(tvx_decoder_set_strict_mode(c, 1));
    EXPECT_FALSE(tvx_read_header(s, c, &img));
    EXPECT_FALSE(tvx_set_decoded_components(c, 0, nullptr, 0));
    EXPECT_FALSE(tvx_set_decoded_resolution_factor(c, 0));
    EXPECT_FALSE(tvx_decode(c, s, nullptr));
    EXPECT_FALSE(tvx_end_decompress(c, s));
    // The messages stand in the order of the calls above, so reordering those calls means
    // reordering this list.
    const char *expected[] = {
        "Codec provided to the tvx_setup_decoder function is not a decompressor handler.\n",
        "Codec provided to the tvx_decoder_set_strict_mode function is not a decompressor handler.\n",
        "Codec provided to the tvx_read_header function is not a decompressor handler.\n",
        "Codec provided to the tvx_set_decoded_components function is not a decompressor handler.\n",
    };
    // The exact count proves that the last three calls added no message. It is an ASSERT because
    // the loop below indexes four entries.
    ASSERT_EQ(m.errors.size(), 4u) << m.all_errors();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(m.errors[i], expected[i]);
    // The flag goes back before destruction, so tvx_destroy_codec sees the handle in the state
    // that creation gave it.
    priv->is_decompressor = 1;
    tvx_stream_destroy(s);
    tvx_destroy_codec(c);
}

TEST(Facade, ColourTransformRequestRefused) {
    tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
    Messages m;
    m.attach(c);
    // The handle is a valid decompressor here, so the refusal comes from the last argument, and
    // unlike a null handle it is explained by a message.
    EXPECT_FALSE(tvx_set_decoded_components(c, 0, nullptr, TVX_TRUE));
    EXPECT_TRUE(m.has_error("apply_color_transforms = TVX_TRUE is not supported.\n"));
    tvx_destroy_codec(c);
}

TEST(Facade, HandlersCanBeSilenced) {
    tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
    Messages m;
    m.attach(c);
    // A null callback is a valid request on a live codec and replaces the handler that attach
    // installed. The same call on a null codec returns false.
    EXPECT_TRUE(tvx_set_error_handler(c, nullptr, nullptr));
    // SOC followed directly by a COD marker: the standard wants SIZ right after SOC, and the data
    // ends here anyway. The header read must fail, which would normally give an error message to
    // catch.
    std::vector<uint8_t> junk = {0xFF, 0x4F, 0xFF, 0x52};
    tvx_stream_t s = tvxtest::memory_stream(junk);
    tvx_image_t *img = nullptr;
    EXPECT_FALSE(tvx_read_header(s, c, &img));
    EXPECT_TRUE(m.errors.empty());
    tvx_stream_destroy(s);
    tvx_destroy_codec(c);
    tvx_image_destroy(img);
}

TEST(Facade, PoolFollowsEnvironment) {
    const char *saved = getenv("TVX_NUM_THREADS");
    // Copied at once, because the pointer from getenv may become invalid when setenv or unsetenv
    // changes the environment below.
    std::string keep = saved ? saved : "";
    unsetenv("TVX_NUM_THREADS");
    tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
    EXPECT_EQ(tvx_thread_pool_get_thread_count(impl(c)->m_tp), 0);
    tvx_destroy_codec(c);
    setenv("TVX_NUM_THREADS", "2", 1);
    c = tvx_create_decompress(TVX_CODEC_J2K);
    // The expectation allows for a cap of twice the CPU count. With one CPU it is min(2, 2 * 1) =
    // 2, and more CPUs only raise the cap, so a request for 2 is met on every machine; max guards
    // against a CPU count below one.
    EXPECT_EQ(tvx_thread_pool_get_thread_count(impl(c)->m_tp), std::min(2, 2 * std::max(1, tvx_get_num_cpus())));
    tvx_destroy_codec(c);
    if (saved)
        setenv("TVX_NUM_THREADS", keep.c_str(), 1);
    else
        unsetenv("TVX_NUM_THREADS");
}

TEST(Facade, SetThreadsOnlyBeforeHeader) {
    tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
    EXPECT_FALSE(tvx_codec_set_threads(c, -1));
    // Until the header is read the count may be set again and again, and each call takes effect on
    // the pool at once. Zero is a valid count and leaves no workers; a negative one is refused.
    EXPECT_TRUE(tvx_codec_set_threads(c, 2));
    EXPECT_EQ(tvx_thread_pool_get_thread_count(impl(c)->m_tp), 2);
    EXPECT_TRUE(tvx_codec_set_threads(c, 0));
    EXPECT_EQ(tvx_thread_pool_get_thread_count(impl(c)->m_tp), 0);
    std::vector<uint8_t> data = tiny_codestream();
    tvx_stream_t s = tvxtest::memory_stream(data);
    tvx_image_t *img = nullptr;
    ASSERT_TRUE(tvx_read_header(s, c, &img));
    // A successful header read fixes the pool: even a count that was accepted earlier is now
    // refused.
    EXPECT_FALSE(tvx_codec_set_threads(c, 2));
    tvx_stream_destroy(s);
    tvx_destroy_codec(c);
    tvx_image_destroy(img);
}

TEST(Facade, ReadHeaderGivesCallerACopy) {
    tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
    std::vector<uint8_t> data = tiny_codestream();
    tvx_stream_t s = tvxtest::memory_stream(data);
    tvx_image_t *img = nullptr;
    ASSERT_TRUE(tvx_read_header(s, c, &img));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->x1, 8u);
    EXPECT_EQ(img->numcomps, 1u);
    // The header read fills in geometry only; sample memory does not exist until decoding.
    EXPECT_EQ(img->comps[0].data, nullptr);
    EXPECT_NE(img, impl(c)->m_private_image);
    // A second header read on the same decoder fails without a message.
    Messages m;
    // Attached only after the first read, so the list holds nothing but what the second read might
    // say.
    m.attach(c);
    tvx_image_t *img2 = nullptr;
    EXPECT_FALSE(tvx_read_header(s, c, &img2));
    EXPECT_TRUE(m.errors.empty()) << m.all_errors();
    tvx_stream_destroy(s);
    tvx_destroy_codec(c);
    // The image is the caller's own, separate from m_private_image, so it outlives the codec and
    // needs its own destroy call.
    tvx_image_destroy(img);
    tvx_image_destroy(img2);
}

// Restores an environment variable when the test ends.
struct EnvGuard {
    std::string name, value;
    // Needed besides value, which is empty both for an unset variable and for one set to an empty
    // string. The destructor must tell these apart to restore the right state.
    bool was_set;
    explicit EnvGuard(const char *n) : name(n) {
        const char *v = getenv(n);
        was_set = v != nullptr;
        if (v) value = v;
    }
    // As a destructor this also runs when a failed ASSERT returns early from the test, so changed
    // values do not leak into later tests.
    ~EnvGuard() {
        if (was_set)
            setenv(name.c_str(), value.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Warnings that the first header read of a codec gave for its environment.
std::vector<std::string> environment_warnings() {
    // The codec is created under the environment the caller has just set, and the handler is
    // attached only afterwards. A warning given during creation would be lost, so it has to be
    // held back until the header read.
    tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
    Messages m;
    m.attach(c);
    std::vector<uint8_t> data = tiny_codestream();
    tvx_stream_t s = tvxtest::memory_stream(data);
    tvx_image_t *img = nullptr;
    EXPECT_TRUE(tvx_read_header(s, c, &img));
    tvx_image_t *again = nullptr;
    EXPECT_FALSE(tvx_read_header(s, c, &again));  // a second call warns no more
    tvx_stream_destroy(s);
    tvx_destroy_codec(c);
    tvx_image_destroy(img);
    tvx_image_destroy(again);
    return m.warnings;
}

// A value the decoder cannot use is read as "none" or "all", and said once
// per codec through its warning handler.
TEST(Facade, WarnsOnceAboutBadEnvironmentValues) {
    // Both guards must be built before the loop first changes a variable, or they would save a
    // test value instead of the real one.
    EnvGuard threads("TVX_NUM_THREADS"), simd("TVX_SIMD");
    // A null pointer means the variable is unset. The warnings are listed in full and in order,
    // threads before SIMD. The table pins the parsing: a leading space is accepted, trailing
    // characters as in "4x" and negative counts are not, and SIMD names are case-sensitive.
    struct Case {
        const char *threads, *simd;
        std::vector<std::string> warnings;
    } cases[] = {
        {nullptr, nullptr, {}},
        {"2", "none", {}},
        {" 3", "sse2", {}},
        {"ALL_CPUS", "avx2", {}},
        {"0", "", {}},
        {"abc",
         nullptr,
         {"TVX_NUM_THREADS=\"abc\" is neither a number of threads nor ALL_CPUS: decoding without worker threads\n"}},
        {"4x",
         nullptr,
         {"TVX_NUM_THREADS=\"4x\" is neither a number of threads nor ALL_CPUS: decoding without worker threads\n"}},
        {"-3",
         nullptr,
         {"TVX_NUM_THREADS=\"-3\" is neither a number of threads nor ALL_CPUS: decoding without worker threads\n"}},
        {nullptr,
         "fast",
         {"TVX_SIMD=\"fast\" is not one of none, sse2 or avx2: using every vector path this processor has\n"}},
        {"",
         "SSE2",
         {"TVX_NUM_THREADS=\"\" is neither a number of threads nor ALL_CPUS: decoding without worker threads\n",
          "TVX_SIMD=\"SSE2\" is not one of none, sse2 or avx2: using every vector path this processor has\n"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.threads ? c.threads : "(unset)") + " / " + (c.simd ? c.simd : "(unset)"));
        if (c.threads)
            setenv("TVX_NUM_THREADS", c.threads, 1);
        else
            unsetenv("TVX_NUM_THREADS");
        if (c.simd)
            setenv("TVX_SIMD", c.simd, 1);
        else
            unsetenv("TVX_SIMD");
        // Comparing whole vectors checks text, order and number together, so a repeated warning or
        // one for a valid value fails too.
        EXPECT_EQ(environment_warnings(), c.warnings);
    }
}

// The main header in the public records: what SIZ, COD, COC, QCD and QCC of
// a hand-made stream say, and the marker list with positions and lengths.
TEST(Facade, CodestreamInfoOfTheMainHeader) {
    Bytes b;
    b.u16(0xFF4F);
    Bytes siz;  // 40x20 at origin (2,0), tiles 16x16 from (0,0), three components, the last signed 12-bit 2x1
    siz.u16(0).u32(42).u32(20).u32(2).u32(0).u32(16).u32(16).u32(0).u32(0).u16(3);
    // Three bytes per component: depth, then horizontal and vertical spacing. The depth byte holds
    // the bit count minus one, with the top bit for signed, so 7 is unsigned 8-bit and 0x80 | 11
    // is signed 12-bit.
    siz.u8(7).u8(1).u8(1).u8(7).u8(1).u8(1).u8(0x80 | 11).u8(2).u8(1);
    b.segment(0xFF51, siz.v);
    // COD: precincts, SOP; RPCL, 3 layers, MCT on; 2 levels, 32x16 blocks, bypass, 9/7; precincts per level.
    b.segment(0xFF52, {0x03, 0x02, 0x00, 0x03, 0x01, 0x02, 0x03, 0x02, 0x01, 0x00, 0x55, 0x66, 0x77});
    // COC for component 2: one level, 64x64 blocks, 5/3, no precincts.
    b.segment(0xFF53, {0x02, 0x00, 0x01, 0x04, 0x04, 0x00, 0x01});
    // QCD: scalar expounded, 2 guard bits, 7 bands.
    Bytes qcd;
    // The top three bits hold the guard bits and the low five the style: 0x42 is 2 << 5 | 2.
    qcd.u8(0x42);
    // Each step size packs a 5-bit exponent above an 11-bit mantissa. Band 6 gets exponent 14 and
    // mantissa 106, checked below. Two levels need 3 * 2 + 1 = 7 bands.
    for (uint32_t i = 0; i < 7; ++i) qcd.u16((i + 8) << 11 | (100 + i));
    b.segment(0xFF5C, qcd.v);
    b.segment(0xFF5D, {0x02, 0x20, 0x48, 0x50, 0x50, 0x58});  // QCC component 2: none, 1 guard bit
    const size_t sot = b.v.size();
    // An empty tile-part: its length 14 is the 12 bytes of the SOT segment plus 2 for SOD. The SOT
    // marker is what ends the main header.
    b.u16(0xFF90).u16(10).u16(0).u32(14).u8(0).u8(1).u16(0xFF93).u16(0xFFD9);

    tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
    Messages m;
    m.attach(c);
    EXPECT_EQ(tvx_get_cstr_info(c), nullptr);  // nothing read yet
    tvx_stream_t s = tvx_stream_create_memory_stream(b.v.data(), b.v.size());
    tvx_image_t *img = nullptr;
    ASSERT_TRUE(tvx_read_header(s, c, &img)) << m.all_errors();
    tvx_codestream_info_t *info = tvx_get_cstr_info(c);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->tdx, 16u);
    // Tiles are counted from the tile origin to the far image edge: 42 / 16 rounds up to 3 and 20
    // / 16 to 2.
    EXPECT_EQ(info->tw, 3u);
    EXPECT_EQ(info->th, 2u);
    EXPECT_EQ(info->nbcomps, 3u);
    const tvx_tile_info_t &t = info->m_default_tile_info;
    EXPECT_EQ(t.csty, 3u);
    EXPECT_EQ(t.prg, TVX_RPCL);
    EXPECT_EQ(t.numlayers, 3u);
    EXPECT_EQ(t.mct, 1u);
    EXPECT_EQ(t.numpocs, 0u);
    const tvx_tccp_info_t &c0 = t.tccp_info[0], &c2 = t.tccp_info[2];
    // Component 0 has no COC or QCC and takes the COD and QCD values. Resolutions are levels plus
    // one. Block sizes are exponents stored minus two, so bytes 3 and 2 become 5 and 4, meaning
    // 32x16.
    EXPECT_EQ(c0.numresolutions, 3u);
    EXPECT_EQ(c0.cblkw, 5u);
    EXPECT_EQ(c0.cblkh, 4u);
    EXPECT_EQ(c0.cblksty, 1u);
    EXPECT_EQ(c0.qmfbid, 0u);
    // Each precinct byte has the width exponent in its low half and the height in its high half,
    // lowest resolution first: 0x55 gives 5 and 0x77 gives 7.
    EXPECT_EQ(c0.prcw[0], 5u);
    EXPECT_EQ(c0.prch[2], 7u);
    EXPECT_EQ(c0.qntsty, 2u);
    EXPECT_EQ(c0.numgbits, 2u);
    ASSERT_EQ(c0.numbands, 7u);
    EXPECT_EQ(c0.stepsizes_expn[6], 14u);
    EXPECT_EQ(c0.stepsizes_mant[6], 106u);
    // COC and QCC override the defaults for component 2 alone: one level gives 2 resolutions and 3
    // * 1 + 1 = 4 bands. Without quantization each band is one byte with the exponent in its top
    // five bits, so 0x58 >> 3 is 11.
    EXPECT_EQ(c2.numresolutions, 2u);
    EXPECT_EQ(c2.cblkw, 6u);
    EXPECT_EQ(c2.qmfbid, 1u);
    EXPECT_EQ(c2.qntsty, 0u);
    EXPECT_EQ(c2.numgbits, 1u);
    ASSERT_EQ(c2.numbands, 4u);
    EXPECT_EQ(c2.stepsizes_expn[3], 11u);
    EXPECT_EQ(info->main_head_start, 0);
    EXPECT_EQ(info->main_head_end, static_cast<TVX_OFF_T>(sot));
    std::vector<std::pair<int, int>> markers;
    for (TVX_UINT32 i = 0; i < info->marknum; ++i) markers.push_back({info->marker[i].type, info->marker[i].len});
    // Lengths count the marker itself, the two-byte length field and the payload: SIZ is 2 + 2 +
    // 45 = 49. Bare SOC is 2. They add up to 108, the offset where SOT begins.
    EXPECT_EQ(markers, (std::vector<std::pair<int, int>>{
                           {0xFF4F, 2}, {0xFF51, 49}, {0xFF52, 17}, {0xFF53, 11}, {0xFF5C, 19}, {0xFF5D, 10}}));
    EXPECT_EQ(info->marker[1].pos, 2);
    // Takes the address of the pointer so that it can null it, which keeps the caller from using
    // the freed record.
    tvx_destroy_cstr_info(&info);
    EXPECT_EQ(info, nullptr);
    tvx_destroy_cstr_info(nullptr);
    EXPECT_EQ(tvx_get_cstr_info(nullptr), nullptr);
    tvx_stream_destroy(s);
    tvx_destroy_codec(c);
    tvx_image_destroy(img);
}

// A memory stream decodes a corpus stream exactly like its file stream.
TEST(Facade, MemoryStreamDecodesLikeAFile) {
    TVX_REQUIRE_CORPUS();
    const std::string path = tvxtest::corpus_dir() + "/part1/p056_prg_lrcp_rgb_tiles.j2k";
    std::vector<uint8_t> bytes = tvxtest::read_file(path);
    ASSERT_FALSE(bytes.empty());
    std::vector<std::vector<int32_t>> planes[2];
    for (int k = 0; k < 2; ++k) {
        tvx_codec_t c = tvx_create_decompress(TVX_CODEC_J2K);
        Messages m;
        m.attach(c);
        // Both passes run the same steps and differ only in the stream. The bytes vector is
        // declared outside the loop, so it outlives the memory stream that reads from it.
        tvx_stream_t s = k == 0 ? tvx_stream_create_memory_stream(bytes.data(), bytes.size())
                                : tvx_stream_create_default_file_stream(path.c_str(), TVX_TRUE);
        tvx_image_t *img = nullptr;
        // The order is fixed: header, decode, end. The && chain stops at the first failure, so no
        // step runs on a decoder that has already failed.
        ASSERT_TRUE(tvx_read_header(s, c, &img) && tvx_decode(c, s, img) && tvx_end_decompress(c, s)) << m.all_errors();
        // Copies w * h samples per component, because the image that owns them is destroyed at the
        // end of each pass.
        for (TVX_UINT32 n = 0; n < img->numcomps; ++n)
            planes[k].emplace_back(img->comps[n].data, img->comps[n].data + img->comps[n].w * img->comps[n].h);
        tvx_stream_destroy(s);
        tvx_destroy_codec(c);
        tvx_image_destroy(img);
    }
    // Without this check two empty results would compare as equal.
    ASSERT_EQ(planes[0].size(), 3u);
    EXPECT_EQ(planes[0], planes[1]);
}

}  // namespace
