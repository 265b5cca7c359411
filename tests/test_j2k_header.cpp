// Main-header reading on small hand-built codestreams: the exact message of
// each kind of malformed header, and the values read into the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "codestream_builder.h"
#include "j2k.h"
#include "tcd.h"
#include "test_util.h"
#include "thread.h"

namespace {

using tvxtest::Bytes;
using tvxtest::Messages;
using tvxtest::Body;

// ---------------------------------------------------------------- builders

using Comp = tvxtest::SizComp;
using Siz = tvxtest::Layout;
using Cs = tvxtest::Codestream;
using tvxtest::cod_body;
using tvxtest::qcd_body;
using tvxtest::siz_body;

// Gives an open codestream that already holds SOC, SIZ, COD and QCD. A test appends what it wants
// with seg or u16 and ends with sot(), or with bytes() to cut the stream off before a tile-part
// starts.
Cs header(const Siz &s = Siz{}) {
    Cs c(s);
    c.main();
    return c;
}

// ---------------------------------------------------------------- drivers

// The codestream reader, with the tile records as a first tile-part leaves them.
struct Reader : tvxtest::CodestreamReader {
    // A tile record as its first tile-part leaves it: with the defaults.
    tvx_tcp_t *tcp(uint32_t tile = 0) const {
        // The reader is const, but the tile records are reached through j2k and can be changed by
        // the caller.
        tvx_tcp_t *t = &j2k->m_cp.tcps[tile];
        // The flag makes this happen once per tile. A later call returns the record as it stands,
        // including arrays that tvx_j2k_tile_own_params has given the tile in between.
        if (!t->m_params_set) tvx_j2k_tile_share_defaults(j2k, t);
        return t;
    }
    // Goes through tcp() rather than straight to the record, because tccps is null until the tile
    // has taken the defaults.
    tvx_tccp_t *tccp(uint32_t comp, uint32_t tile = 0) const { return &tcp(tile)->tccps[comp]; }
};

// The context line that the marker loop adds after a handler has failed. The table test expects it
// exactly once for rows with from_handler set, and not at all for the others.
const std::string kHandlerFailed = "Marker handler function failed to read the marker segment\n";

// ---------------------------------------------------------------- malformed headers

struct ErrorCase {
    // Becomes the last part of the gtest name, so it must be unique in the table and consist of
    // letters, digits and underscores.
    const char *name;
    // A function, so that the stream is built when the test runs and not while the table is
    // registered.
    std::function<std::vector<uint8_t>()> bytes;
    // Compared as a whole, including the closing newline, so a changed word or number in the
    // library's text fails the row.
    std::string message;
    bool from_handler;  // the marker loop adds its own line
    // Resolutions to drop, handed to the session. The row spcod_reduce_beyond_levels is the one
    // that sets it; the others keep 0.
    uint32_t reduce = 0;
};

// Returns the default layout after f has changed it. This form fits inside an expression, so a
// table row can state just the fields that matter to it.
Siz siz_with(const std::function<void(Siz &)> &f) {
    Siz s;
    f(s);
    return s;
}

// Puts a raw COD body between a valid SIZ and a valid QCD. The body is not checked here, which
// lets the same helper serve malformed rows and accepted edge values.
std::vector<uint8_t> with_cod(const Body &cod) {
    Cs c;
    c.seg(0xFF51, siz_body(Siz{})).seg(0xFF52, cod).seg(0xFF5C, qcd_body());
    return c.sot();
}

Siz three_comps() {
    return siz_with([](Siz &s) { s.comps = {Comp{}, Comp{}, Comp{}}; });
}

// Rows about SIZ, COD and QCD build the stream from Cs(), since header() already contains valid
// ones; rows about optional markers append to header(). A row with from_handler false fails in the
// marker loop or in the checks after it, one with true fails inside the handler of its marker.
std::vector<ErrorCase> error_cases() {
    return {
        // Main header structure.
        {"soc_only", [] { return Bytes().u16(0xFF4F).v; }, "Stream too short\n", false},
        {"no_soc", [] { return Bytes().u16(0xFF51).u16(0).v; }, "Expected a SOC marker \n", false},
        {"empty", [] { return std::vector<uint8_t>{0xFF}; }, "Expected a SOC marker \n", false},
        {"soc_then_sot", [] { return Cs().sot(); }, "required SIZ marker not found in main header\n", false},
        {"soc_then_cod", [] { return Cs().seg(0xFF52, cod_body()).sot(); },
         "Marker is not compliant with its position\n", false},
        {"no_cod", [] { return Cs().seg(0xFF51, siz_body(Siz{})).seg(0xFF5C, qcd_body()).sot(); },
         "required COD marker not found in main header\n", false},
        {"no_qcd", [] { return Cs().seg(0xFF51, siz_body(Siz{})).seg(0xFF52, cod_body()).sot(); },
         "required QCD marker not found in main header\n", false},
        {"marker_size_1", [] { return header().u16(0xFF64).u16(1).sot(); }, "Invalid marker size\n", false},
        {"not_a_marker", [] { return header().u16(0x1234).sot(); },
         "A marker ID was expected (0xff--) instead of 00001234\n", false},
        {"truncated_body", [] { return header().u16(0xFF64).u16(20).u16(1).bytes(); }, "Stream too short\n", false},
        {"truncated_length", [] { return header().u16(0xFF64).bytes(); }, "Stream too short\n", false},
        {"second_siz", [] { return header().seg(0xFF51, siz_body(Siz{})).sot(); },
         "Marker is not compliant with its position\n", false},
        {"sop_in_header",
         [] {
             // SOP is a known marker that belongs to the packet data. It therefore fails on its
             // position and is not passed over as an unknown code.
             return header().seg(0xFF91, {0, 0}).sot();
         },
         "Marker is not compliant with its position\n", false},
        {"ppt_in_main_header",
         [] {
             // PPT is for tile-part headers; the main header has PPM for the same purpose.
             return header().seg(0xFF61, {0, 1}).sot();
         },
         "Marker is not compliant with its position\n", false},
        {"plt_in_main_header",
         [] {
             // PLT is for tile-part headers as well, with PLM as its main-header counterpart.
             return header().seg(0xFF58, {0, 1}).sot();
         },
         "Marker is not compliant with its position\n", false},
        {"unknown_right_after_soc", [] { return Cs().u16(0xFF30).u16(0xFF31).seg(0xFF51, siz_body(Siz{})).sot(); },
         "Marker is not compliant with its position\n", false},
        {"unknown_scan_runs_out", [] { return header().u16(0xFF30).u16(0x0001).bytes(); }, "Stream too short\n", false},
        {"unknown_scan_meets_main_only_marker_in_order", [] { return header().u16(0xFF30).u16(0xFF91).sot(); },
         "Marker is not compliant with its position\n", false},

        // SIZ.
        {"siz_too_short", [] { return Cs().seg(0xFF51, Body(35, 0)).sot(); }, "Error with SIZ marker size\n", true},
        {"siz_size_not_multiple", [] { return Cs().seg(0xFF51, Body(37, 0)).sot(); }, "Error with SIZ marker size\n",
         true},
        {"siz_csiz_zero", [] { return Cs().seg(0xFF51, siz_body(siz_with([](Siz &s) { s.comps.clear(); }))).sot(); },
         "Not enough memory to take in charge SIZ marker\n", true},
        {"siz_csiz_illegal", [] { return Cs().seg(0xFF51, siz_body(siz_with([](Siz &s) { s.csiz = 16385; }))).sot(); },
         "Error with SIZ marker: number of component is illegal -> 16385\n", true},
        {"siz_csiz_mismatch", [] { return Cs().seg(0xFF51, siz_body(siz_with([](Siz &s) { s.csiz = 2; }))).sot(); },
         "Error with SIZ marker: number of component is not compatible with the remaining number of parameters ( 2 "
         "vs 1)\n",
         true},
        {"siz_zero_width",
         [] {
             return Cs()
                 .seg(0xFF51, siz_body(siz_with([](Siz &s) {
                          // The default image ends at 8, so an origin of 8 leaves a width of 0.
                          // The tile origin moves along, which keeps the tile offset from being
                          // the reason for the failure.
                          s.x0 = 8;
                          s.tx0 = 8;
                      })))
                 .sot();
         },
         "Error with SIZ marker: negative or zero image size (0 x 8)\n", true},
        {"siz_negative_height",
         [] {
             return Cs()
                 .seg(0xFF51, siz_body(siz_with([](Siz &s) {
                          // The image ends at 8, above its origin of 10. The message must show 8 -
                          // 10 as -2, not as a large unsigned number.
                          s.y0 = 10;
                          s.ty0 = 10;
                      })))
                 .sot();
         },
         "Error with SIZ marker: negative or zero image size (8 x -2)\n", true},
        {"siz_tile_width_zero", [] { return Cs().seg(0xFF51, siz_body(siz_with([](Siz &s) { s.tdx = 0; }))).sot(); },
         "Error with SIZ marker: invalid tile size (tdx: 0, tdy: 8)\n", true},
        {"siz_tile_origin_right_of_image",
         [] {
             return Cs()
                 .seg(0xFF51, siz_body(siz_with([](Siz &s) {
                          // The tile grid may not start to the right of the image: 3 is beyond 2.
                          s.x0 = 2;
                          s.tx0 = 3;
                      })))
                 .sot();
         },
         "Error with SIZ marker: illegal tile offset\n", true},
        {"siz_first_tile_misses_image",
         [] {
             return Cs()
                 .seg(0xFF51, siz_body(siz_with([](Siz &s) {
                          // The first tile covers 0 to 4 and the image starts at 4, so that tile
                          // would hold no sample. The sum of tile origin and tile width has to be
                          // greater than x0.
                          s.x0 = 4;
                          s.x1 = 12;
                          s.tdx = 4;
                      })))
                 .sot();
         },
         "Error with SIZ marker: illegal tile offset\n", true},
        {"siz_dx_zero", [] { return Cs().seg(0xFF51, siz_body(siz_with([](Siz &s) { s.comps[0].dx = 0; }))).sot(); },
         "Invalid values for comp = 0 : dx=0 dy=1 (should be between 1 and 255 according to the JPEG2000 norm)\n",
         true},
        {"siz_prec_32_signed",
         [] { return Cs().seg(0xFF51, siz_body(siz_with([](Siz &s) { s.comps[0].ssiz = 0x9F; }))).sot(); },
         "Invalid values for comp = 0 : prec=32 (should be between 1 and 38 according to the JPEG2000 norm. Torvix "
         "only supports up to 31)\n",
         true},
        {"siz_65536_tiles",
         [] {
             return Cs()
                 .seg(0xFF51, siz_body(siz_with([](Siz &s) {
                          // 65536 tiles in one row, one more than the limit of 65535.
                          s.x1 = 65536;
                          s.y1 = 1;
                          s.tdx = 1;
                          s.tdy = 1;
                      })))
                 .sot();
         },
         "Invalid number of tiles : 65536 x 1 (maximum fixed by jpeg2000 norm is 65535 tiles)\n", true},
        {"siz_256x256_tiles",
         [] {
             return Cs()
                 .seg(0xFF51, siz_body(siz_with([](Siz &s) {
                          // 256 along either axis is harmless by itself; the product of 65536 is
                          // what crosses the limit, so the check has to be on the product.
                          s.x1 = 256;
                          s.y1 = 256;
                          s.tdx = 1;
                          s.tdy = 1;
                      })))
                 .sot();
         },
         "Invalid number of tiles : 256 x 256 (maximum fixed by jpeg2000 norm is 65535 tiles)\n", true},
        // Other main-header markers.
        {"tlm_too_short", [] { return header().seg(0xFF55, {0}).sot(); }, "Error reading TLM marker.\n", true},
        {"plm_empty", [] { return header().seg(0xFF57, {}).sot(); }, "Error reading PLM marker\n", true},
        {"crg_wrong_size",
         [] {
             // CRG carries two 16-bit offsets per component. One component needs four bytes, and
             // three are given.
             return header().seg(0xFF63, {0, 0, 0}).sot();
         },
         "Error reading CRG marker\n", true},

        // COD and SPcod.
        {"cod_too_short",
         [] {
             // Four bytes, where the fixed part of COD takes five: Scod, the progression order,
             // two bytes for the layers and the component transform.
             return with_cod({0, 0, 0, 1});
         },
         "Error reading COD marker\n", true},
        {"cod_scod_8", [] { return with_cod(cod_body(0x08)); }, "Unknown Scod value in COD marker\n", true},
        {"cod_zero_layers", [] { return with_cod(cod_body(0, 0, 0)); },
         "Invalid number of layers in COD marker : 0 not in range [1-65535]\n", true},
        {"cod_mct_2", [] { return with_cod(cod_body(0, 0, 1, 2)); }, "Invalid multiple component transformation\n",
         true},
        {"cod_trailing_byte", [] { return with_cod(cod_body(0, 0, 1, 0, 1, 4, 4, 0, 1, {0})); },
         "Error reading COD marker\n", true},
        {"spcod_too_short",
         [] {
             // The fixed five bytes are complete, but SPcod has four of its five: levels, block
             // width, block height and style are there, the transformation is not.
             return with_cod({0, 0, 0, 1, 0, 1, 4, 4, 0});
         },
         "Error reading SPCod SPCoc element\n", true},
        {"spcod_33_levels", [] { return with_cod(cod_body(0, 0, 1, 0, 33)); },
         "Invalid value for numresolutions : 34, max value is set in torvix at 33\n", true},
        {"spcod_reduce_beyond_levels", [] { return with_cod(cod_body(0, 0, 1, 0, 2)); },
         "Error decoding component 0.\nThe number of resolutions to remove (3) is greater or equal than the number "
         "of resolutions of this component (3)\nModify the cp_reduce parameter.\n\n",
         true, 3},
        {"spcod_cblk_10_and_3", [] { return with_cod(cod_body(0, 0, 1, 0, 1, 8, 1)); },
         "Error reading SPCod SPCoc element, Invalid cblkw/cblkh combination\n", true},
        {"spcod_cblk_11_and_2", [] { return with_cod(cod_body(0, 0, 1, 0, 1, 9, 0)); },
         "Error reading SPCod SPCoc element, Invalid cblkw/cblkh combination\n", true},
        {"spcod_mixed_ht", [] { return with_cod(cod_body(0, 0, 1, 0, 1, 4, 4, 0xC0)); },
         "Error reading SPCod SPCoc element. Unsupported Mixed HT code-block style found\n", true},
        {"spcod_wavelet_2", [] { return with_cod(cod_body(0, 0, 1, 0, 1, 4, 4, 0, 2)); },
         "Error reading SPCod SPCoc element, Invalid transformation found\n", true},
        {"spcod_precincts_missing",
         [] {
             // Two levels make three resolutions, and with bit 0 of Scod set a precinct byte is
             // due for each of them. The body has two.
             return with_cod(cod_body(1, 0, 1, 0, 2, 4, 4, 0, 1, {0x00, 0x11}));
         },
         "Error reading SPCod SPCoc element\n", true},
        {"spcod_precinct_zero_height",
         [] {
             // The low four bits of a precinct byte are the width exponent, so 0x10 stands for
             // width 0 and height 1 at resolution 1. An exponent of 0 is accepted at resolution 0,
             // as the first byte shows.
             return with_cod(cod_body(1, 0, 1, 0, 1, 4, 4, 0, 1, {0x00, 0x10}));
         },
         "Invalid precinct size\n", true},

        // COC.
        {"coc_too_short", [] { return header().seg(0xFF53, {0}).sot(); }, "Error reading COC marker\n", true},
        {"coc_bad_component",
         [] {
             // The body starts with component 1, while the default layout has just component 0.
             return header().seg(0xFF53, {1, 0, 1, 4, 4, 0, 1}).sot();
         },
         "Error reading COC marker (bad number of components)\n", true},
        {"coc_trailing_byte",
         [] {
             // The component, Scoc and five SPcoc bytes make seven, so the final 9 is left over.
             return header().seg(0xFF53, {0, 0, 1, 4, 4, 0, 1, 9}).sot();
         },
         "Error reading COC marker\n", true},

        // QCD, QCC.
        {"qcd_empty", [] { return Cs().seg(0xFF51, siz_body(Siz{})).seg(0xFF52, cod_body()).seg(0xFF5C, {}).sot(); },
         "Error reading SQcd or SQcc element\n", true},
        {"qcd_derived_without_value",
         [] { return Cs().seg(0xFF51, siz_body(Siz{})).seg(0xFF52, cod_body()).seg(0xFF5C, {0x41}).sot(); },
         "Error reading QCD marker\n", true},
        {"qcd_expounded_odd_length",
         [] {
             // The low five bits of 0x42 are style 2, which stores two bytes per band. Three bytes
             // do not divide into whole values.
             return Cs().seg(0xFF51, siz_body(Siz{})).seg(0xFF52, cod_body()).seg(0xFF5C, {0x42, 1, 2, 3}).sot();
         },
         "Error reading QCD marker\n", true},
        {"qcc_empty", [] { return header().seg(0xFF5D, {}).sot(); }, "Error reading QCC marker\n", true},
        {"qcc_bad_component",
         [] {
             // Component 3 of a one-component image.
             return header().seg(0xFF5D, {3, 0x40, 0x40}).sot();
         },
         "Invalid component number: 3, regarding the number of components 1\n", true},

        // RGN.
        {"rgn_wrong_size",
         [] {
             // RGN needs three bytes here: the component, the style and the shift. The shift is
             // missing.
             return header().seg(0xFF5E, {0, 0}).sot();
         },
         "Error reading RGN marker\n", true},
        {"rgn_bad_component",
         [] {
             // The length is right this time, so the component number 5 is what gets refused.
             return header().seg(0xFF5E, {5, 0, 7}).sot();
         },
         "bad component number in RGN (5 when there are only 1)\n", true},

        // POC.
        {"poc_empty", [] { return header().seg(0xFF5F, {}).sot(); }, "Error reading POC marker\n", true},
        {"poc_partial_entry",
         [] {
             // An entry takes seven bytes when component numbers have one byte. Eight bytes are
             // one entry and a remainder.
             return header().seg(0xFF5F, {0, 0, 0, 1, 1, 1, 0, 0}).sot();
         },
         "Error reading POC marker\n", true},
        {"poc_32_entries",
         [] {
             // 32 entries are one more than fit; ThirtyOnePocEntriesFit covers the accepted side
             // of the limit.
             Body b;
             for (int i = 0; i < 32; ++i) b.insert(b.end(), {0, 0, 0, 1, 1, 1, 0});
             return header().seg(0xFF5F, b).sot();
         },
         "Too many POCs 32\n", true},
        {"poc_32_entries_over_two_markers",
         [] {
             // Either marker alone would fit with 16 entries. The second adds to the first, so the
             // limit applies to the sum of 32.
             Body b;
             for (int i = 0; i < 16; ++i) b.insert(b.end(), {0, 0, 0, 1, 1, 1, 0});
             return header().seg(0xFF5F, b).seg(0xFF5F, b).sot();
         },
         "Too many POCs 32\n", true},
    };
}

// Carries no state of its own; it ties the test below to the rows of error_cases().
class MalformedHeader : public ::testing::TestWithParam<ErrorCase> {};

// Requires the row's message exactly once, so a message reported twice fails as well as one that
// is missing or worded differently.
TEST_P(MalformedHeader, ReportsItsMessageOnceAndFails) {
    const ErrorCase &c = GetParam();
    // Through the public interface, as a caller would.
    tvxtest::Session r(c.bytes(), {.reduce = c.reduce});
    EXPECT_FALSE(r.header());
    // A failed read must not hand out a partly filled image.
    EXPECT_EQ(r.image, nullptr);
    EXPECT_EQ(std::count(r.msgs.errors.begin(), r.msgs.errors.end(), c.message), 1) << r.msgs.all_errors();
    EXPECT_EQ(std::count(r.msgs.errors.begin(), r.msgs.errors.end(), kHandlerFailed), c.from_handler ? 1 : 0)
        << r.msgs.all_errors();
    // The handler's reason comes first, the loop's context line last.
    if (c.from_handler && !r.msgs.errors.empty()) {
        // The condition above also keeps back() off an empty list, which would be undefined; the
        // counts have already reported a missing message by then.
        EXPECT_EQ(r.msgs.errors.back(), kHandlerFailed);
    }
}

// The table is built at registration, while the streams in its rows are built later by their
// lambdas. The last argument turns the row's name into the test's suffix, such as soc_only.
INSTANTIATE_TEST_SUITE_P(J2kHeader, MalformedHeader, ::testing::ValuesIn(error_cases()),
                         [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

// Uses the same bytes as the row unknown_right_after_soc, which checks the first of the two
// messages. Here the context line after it and the warning are checked.
TEST(J2kHeader, UnknownMarkerScanFailureAddsContext) {
    tvxtest::Session r(Cs().u16(0xFF30).u16(0xFF31).seg(0xFF51, siz_body(Siz{})).sot());
    ASSERT_FALSE(r.header());
    ASSERT_EQ(r.msgs.errors.size(), 2u) << r.msgs.all_errors();
    EXPECT_EQ(r.msgs.errors[1], "Unknown marker has been detected and generated error.\n");
    EXPECT_TRUE(r.msgs.has_warning("Unknown marker\n"));
}

TEST(J2kHeader, ReductionFailureMarksTheDecoderState) {
    Reader rd;
    tvx_dparameters_t p;
    tvx_set_default_decoder_parameters(&p);
    // Two levels give three resolutions, and one has to remain, so 2 would be the largest
    // reduction and 3 is one too many.
    p.cp_reduce = 3;
    // Must come before the read, because the reduction is checked against the levels while COD is
    // read.
    tvx_j2k_setup_decoder(rd.j2k, &p);
    EXPECT_FALSE(rd.read(with_cod(cod_body(0, 0, 1, 0, 2))));
    // Tested as a bit, since the state may hold other flags as well.
    EXPECT_TRUE(rd.j2k->m_specific_param.m_decoder.m_state & J2K_STATE_ERR);
    EXPECT_EQ(rd.j2k->m_private_image, nullptr);
}

// ---------------------------------------------------------------- accepted headers

TEST(J2kHeader, FreshDecoderDefaults) {
    Reader rd;
    ASSERT_NE(rd.j2k, nullptr);
    const tvx_j2k_dec_t &d = rd.j2k->m_specific_param.m_decoder;
    EXPECT_TRUE(rd.j2k->m_is_decoder);
    EXPECT_EQ(d.m_state, (TVX_UINT32)J2K_STATE_NONE);
    EXPECT_TRUE(rd.j2k->m_cp.strict);
    EXPECT_TRUE(rd.j2k->m_cp.m_is_decoder);
    EXPECT_TRUE(rd.j2k->m_cp.allow_different_bit_depth_sign);
    // Zero is a valid tile index, so the unset value is -1.
    EXPECT_EQ(d.m_tile_ind_to_dec, -1);
    // The starting size of the buffer for marker bodies. LargeSegmentsGrowTheScratchBuffer shows
    // it growing for a longer segment.
    EXPECT_EQ(d.m_header_data_size, 1000u);
    ASSERT_NE(d.m_header_data, nullptr);
    ASSERT_NE(d.m_default_tcp, nullptr);
    ASSERT_NE(rd.j2k->cstr_index, nullptr);
    // Room for 100 markers is made up front, with none recorded yet.
    // MarkerIndexGrowsPast100Entries covers the growth.
    EXPECT_EQ(rd.j2k->cstr_index->maxmarknum, 100u);
    EXPECT_EQ(rd.j2k->cstr_index->marknum, 0u);
    // A pool exists even before a thread count has been set.
    ASSERT_NE(rd.j2k->m_tp, nullptr);
}

TEST(J2kHeader, MinimalHeaderFillsImageAndTileRecords) {
    Reader rd;
    // The first value of a component is Ssiz: the top bit is the sign and the rest is the
    // precision less one. So 7 is 8 bits unsigned, and 0x8B is 12 bits signed.
    const Siz s{.rsiz = 0x4000,
                .x1 = 100,
                .y1 = 50,
                .x0 = 1,
                .y0 = 2,
                .tdx = 32,
                .tdy = 16,
                .comps = {Comp{7, 1, 1}, Comp{0x8B, 2, 1}}};
    Cs c;
    // In COD the order is 2 (RPCL), with 3 layers, the component transform on and 2 levels, hence
    // 3 resolutions. The block codes 3 and 2 stand for exponents 5 and 4, as 2 is added to them.
    // Transformation 0 is the 9/7 wavelet. Scod 0x06 has bit 0 clear, so no precinct bytes follow.
    c.seg(0xFF51, siz_body(s))
        .seg(0xFF52, cod_body(0x06, 2, 3, 1, 2, 3, 2, 0x41, 0))
        .seg(0xFF5C, {0x22, 0x40, 0x01, 0x48, 0x02, 0x48, 0x03, 0x50, 0x04, 0x50, 0x05, 0x50, 0x06, 0x58, 0x07});
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    EXPECT_TRUE(rd.errors.empty()) << rd.all_errors();

    ASSERT_NE(rd.image, nullptr);
    EXPECT_EQ(rd.image->x0, 1u);
    EXPECT_EQ(rd.image->y0, 2u);
    EXPECT_EQ(rd.image->x1, 100u);
    EXPECT_EQ(rd.image->y1, 50u);
    ASSERT_EQ(rd.image->numcomps, 2u);
    EXPECT_EQ(rd.image->comps[0].prec, 8u);
    EXPECT_EQ(rd.image->comps[0].sgnd, 0u);
    EXPECT_EQ(rd.image->comps[1].prec, 12u);
    EXPECT_EQ(rd.image->comps[1].sgnd, 1u);
    EXPECT_EQ(rd.image->comps[1].dx, 2u);
    // The caller's copy is its own.
    EXPECT_NE(rd.image, rd.j2k->m_private_image);
    EXPECT_NE(rd.image->comps, rd.j2k->m_private_image->comps);

    const tvx_cp_t &cp = rd.j2k->m_cp;
    EXPECT_EQ(cp.rsiz, 0x4000);
    EXPECT_EQ(cp.tw, 4u);  // ceil(100 / 32)
    EXPECT_EQ(cp.th, 4u);  // ceil(50 / 16)
    const tvx_j2k_dec_t &d = rd.j2k->m_specific_param.m_decoder;
    // Reading the header ends once SOT has been met, and the decoder is left in the state that
    // expects its body.
    EXPECT_EQ(d.m_state, (TVX_UINT32)J2K_STATE_TPHSOT);
    // With no decode area set, the range of tiles covers the whole 4 x 4 grid.
    EXPECT_EQ(d.m_end_tile_x, 4u);
    EXPECT_EQ(d.m_end_tile_y, 4u);

    for (uint32_t t = 0; t < cp.tw * cp.th; ++t) {
        // tcp() gives the tile its defaults first, so the loop checks that the main header's
        // values reach all 16 tiles.
        const tvx_tcp_t *tcp = rd.tcp(t);
        EXPECT_EQ(tcp->csty, 0x06u);
        EXPECT_EQ(tcp->prg, TVX_RPCL);
        EXPECT_EQ(tcp->numlayers, 3u);
        EXPECT_EQ(tcp->num_layers_to_decode, 3u);
        EXPECT_EQ(tcp->mct, 1u);
        // Part numbers start at 0, so -1 says that no tile-part of this tile has been read.
        EXPECT_EQ(tcp->m_current_tile_part_number, -1);
        EXPECT_FALSE(tcp->cod);
        // Until a tile-part header changes them, a tile's arrays are the defaults'.
        EXPECT_TRUE(tcp->m_shares_defaults);
        EXPECT_EQ(tcp->tccps, rd.j2k->m_specific_param.m_decoder.m_default_tcp->tccps);
        for (uint32_t ci = 0; ci < 2; ++ci) {
            const tvx_tccp_t *tccp = rd.tccp(ci, t);
            // Of Scod, just the precinct bit is passed on to the components, and 0x06 has it
            // clear. The case scod_7 in CodingStyleEdgeValuesAreAccepted shows the bit set.
            EXPECT_EQ(tccp->csty, 0u);
            EXPECT_EQ(tccp->numresolutions, 3u);
            EXPECT_EQ(tccp->cblkw, 5u);
            EXPECT_EQ(tccp->cblkh, 4u);
            EXPECT_EQ(tccp->cblksty, 0x41u);
            EXPECT_EQ(tccp->qmfbid, 0u);
            // Without precinct bytes the exponent is 15, the largest that four bits can hold.
            EXPECT_EQ(tccp->prcw[0], 15u);
            EXPECT_EQ(tccp->prch[2], 15u);
            // The first QCD byte 0x22 splits into 1 guard bit in the top three bits and style 2
            // below. Seven two-byte values follow, one for each of the 3 * 2 + 1 bands.
            EXPECT_EQ(tccp->qntsty, 2u);
            EXPECT_EQ(tccp->numgbits, 1u);
            // A step value has the exponent in its top 5 bits and the mantissa in the other 11:
            // 0x4001 gives 8 and 1, and the last one, 0x5807, gives 11 and 7.
            EXPECT_EQ(tccp->stepsizes[0].expn, 8);
            EXPECT_EQ(tccp->stepsizes[0].mant, 1);
            EXPECT_EQ(tccp->stepsizes[6].expn, 11);
            EXPECT_EQ(tccp->stepsizes[6].mant, 7);
        }
        // Unsigned 8-bit samples are centred by 2^7 = 128. Signed samples need no shift.
        EXPECT_EQ(rd.tccp(0, t)->m_dc_level_shift, 128);
        EXPECT_EQ(rd.tccp(1, t)->m_dc_level_shift, 0);
    }
    // Component geometry of the image header, clipped to the grid.
    EXPECT_EQ(rd.image->comps[1].x0, 1u);
    EXPECT_EQ(rd.image->comps[1].w, 49u);  // ceil(100 / 2) - ceil(1 / 2)
    EXPECT_EQ(rd.image->comps[0].h, 48u);

    ASSERT_NE(rd.j2k->m_tcd, nullptr);
    EXPECT_EQ(rd.j2k->m_tcd->tcd_image->tiles->numcomps, 2u);
    // The tile coder works on the decoder's own image, parameters and pool. These are shared
    // pointers, so the decoder's objects must outlive it.
    EXPECT_EQ(rd.j2k->m_tcd->image, rd.j2k->m_private_image);
    EXPECT_EQ(rd.j2k->m_tcd->cp, &rd.j2k->m_cp);
    EXPECT_EQ(rd.j2k->m_tcd->thread_pool, rd.j2k->m_tp);
    EXPECT_TRUE(rd.j2k->m_tcd->m_is_decoder);
    EXPECT_TRUE(rd.has_warning("Unknown marker\n") == false);
}

TEST(J2kHeader, ContainerChecksOnSiz) {
    // What a container reader sets before the codestream: the announced size
    // and whether components may differ; the dump mode relaxes both checks.
    Siz mixed = siz_with([](Siz &s) { s.comps = {Comp{7, 1, 1}, Comp{0x8B, 1, 1}}; });
    struct Case {
        // A case sets what a container would announce, then expects either an error, a warning or
        // silence. ihdr_half_given shows that a height of 9 is not compared while the width is 0.
        const char *name;
        uint32_t ihdr_w, ihdr_h;
        bool allow_different, dump;
        bool ok;
        std::string error, warning;
    };
    const std::vector<Case> cases = {
        {"ihdr_matches", 8, 8, true, false, true, "", ""},
        {"ihdr_differs", 8, 9, true, false, false, "Error with SIZ marker: IHDR w(8) h(9) vs. SIZ w(8) h(8)\n", ""},
        {"ihdr_differs_in_dump_mode", 8, 9, true, true, true, "", ""},
        {"ihdr_half_given", 0, 9, true, false, true, "", ""},
        {"components_differ", 0, 0, false, false, true, "",
         "Despite JP2 BPC!=255, precision and/or sgnd values for comp[1] is different than comp[0]:\n        [0] "
         "prec(8) sgnd(0) [1] prec(12) sgnd(1)\n"},
        {"components_differ_in_dump_mode", 0, 0, false, true, true, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reader rd;
        // These three are set straight on the decoder and before the read, since SIZ is checked
        // against them as it is parsed.
        rd.j2k->ihdr_w = c.ihdr_w;
        rd.j2k->ihdr_h = c.ihdr_h;
        rd.j2k->m_cp.allow_different_bit_depth_sign = c.allow_different;
        tvx_dparameters_t p;
        tvx_set_default_decoder_parameters(&p);
        p.flags = c.dump ? TVX_DPARAMETERS_DUMP_FLAG : 0;
        tvx_j2k_setup_decoder(rd.j2k, &p);
        // The components have 8 unsigned and 12 signed bits. That draws the warning when differing
        // components are not allowed, yet the header is still read.
        Cs cs = header(mixed);
        EXPECT_EQ(rd.read(cs.sot()), c.ok) << rd.all_errors();
        if (!c.error.empty()) {
            EXPECT_EQ(rd.count_error(c.error), 1) << rd.all_errors();
        } else {
            // A case without a message must stay silent, which is what separates dump mode from a
            // check that merely lets the read go on.
            EXPECT_TRUE(rd.errors.empty()) << rd.all_errors();
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(rd.has_warning(c.warning));
        } else {
            EXPECT_TRUE(rd.warnings.empty());
        }
    }
}

TEST(J2kHeader, TileOffsetSumSaturates) {
    // tx0 + tdx would wrap to 0x10, below x0; saturated it covers x0.
    Reader rd;
    Cs c = header(Siz{.x1 = 0xFFFFFFFFu, .x0 = 0xFFFFFFF8u, .tdx = 0x20, .tx0 = 0xFFFFFFF0u});
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    // From tx0 to x1 there are 15 samples, less than the tile width of 32, so one column covers
    // the image.
    EXPECT_EQ(rd.j2k->m_cp.tw, 1u);
    EXPECT_EQ(rd.image->x1 - rd.image->x0, 7u);
}

// The accepted neighbours of the refused COD rows above. A failure here together with a passing
// table means that a limit has become too tight.
TEST(J2kHeader, CodingStyleEdgeValuesAreAccepted) {
    struct Case {
        const char *name;
        Body cod;
        std::function<void(const Reader &)> check;
    };
    const std::vector<Case> cases = {
        {"scod_7", cod_body(0x07, 0, 1, 0, 1, 4, 4, 0, 1, {0x00, 0x11}),
         [](const Reader &r) {
             // The tile record keeps the whole Scod byte, the component just its lowest bit.
             // Because that bit is set, the body carries two precinct bytes for its one level.
             EXPECT_EQ(r.tcp()->csty, 7u);
             EXPECT_EQ(r.tccp(0)->csty, 1u);
         }},
        {"cblk_10_and_2", cod_body(0, 0, 1, 0, 1, 8, 0),
         [](const Reader &r) {
             // The codes 8 and 0 become exponents 10 and 2. Their sum of 12 is the largest
             // allowed, while spcod_cblk_10_and_3 with 13 is refused.
             EXPECT_EQ(r.tccp(0)->cblkw, 10u);
             EXPECT_EQ(r.tccp(0)->cblkh, 2u);
         }},
        {"cblk_2_and_10", cod_body(0, 0, 1, 0, 1, 0, 8), [](const Reader &r) { EXPECT_EQ(r.tccp(0)->cblkh, 10u); }},
        {"levels_32", cod_body(0, 0, 1, 0, 32), [](const Reader &r) { EXPECT_EQ(r.tccp(0)->numresolutions, 33u); }},
        {"levels_0", cod_body(0, 0, 1, 0, 0), [](const Reader &r) { EXPECT_EQ(r.tccp(0)->numresolutions, 1u); }},
        {"precincts", cod_body(1, 0, 1, 0, 2, 4, 4, 0, 1, {0x00, 0x11, 0xF7}),
         [](const Reader &r) {
             // The low four bits are the width exponent and the high four the height, so 0xF7
             // reads as 7 and 15. Resolution 0 may have exponent 0, which is refused above it.
             const tvx_tccp_t *t = r.tccp(0);
             EXPECT_EQ(t->prcw[0], 0u);
             EXPECT_EQ(t->prch[0], 0u);
             EXPECT_EQ(t->prcw[1], 1u);
             EXPECT_EQ(t->prch[1], 1u);
             EXPECT_EQ(t->prcw[2], 7u);
             EXPECT_EQ(t->prch[2], 15u);
         }},
        {"ht_style", cod_body(0, 0, 1, 0, 1, 4, 4, 0x40),
         [](const Reader &r) { EXPECT_EQ(r.tccp(0)->cblksty, 0x40u); }},
        {"max_layers", cod_body(0, 4, 65535),
         [](const Reader &r) {
             // 65535 is the largest value the two-byte layer count can hold, and order 4 is the
             // last known progression.
             EXPECT_EQ(r.tcp()->numlayers, 65535u);
             EXPECT_EQ(r.tcp()->prg, TVX_CPRL);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reader rd;
        ASSERT_TRUE(rd.read(with_cod(c.cod))) << rd.all_errors();
        EXPECT_TRUE(rd.errors.empty()) << rd.all_errors();
        c.check(rd);
    }
}

TEST(J2kHeader, UnknownProgressionOrderIsReportedButRead) {
    Reader rd;
    // Orders 0 to 4 are known. For 5 the handler reports an error and still succeeds, so callers
    // cannot take a logged error as proof that the read failed.
    ASSERT_TRUE(rd.read(with_cod(cod_body(0, 5))));
    EXPECT_EQ(rd.count_error("Unknown progression order in COD marker\n"), 1);
    EXPECT_EQ(rd.errors.size(), 1u);
    EXPECT_EQ(rd.tcp()->prg, TVX_PROG_UNKNOWN);
}

TEST(J2kHeader, LayerLimitFromParameters) {
    Reader rd;
    tvx_dparameters_t p;
    tvx_set_default_decoder_parameters(&p);
    // A limit below the stream's 5 layers. numlayers must keep the 5 from the stream, and just
    // num_layers_to_decode is lowered to 2.
    p.cp_layer = 2;
    tvx_j2k_setup_decoder(rd.j2k, &p);
    ASSERT_TRUE(rd.read(with_cod(cod_body(0, 0, 5))));
    EXPECT_EQ(rd.tcp()->numlayers, 5u);
    EXPECT_EQ(rd.tcp()->num_layers_to_decode, 2u);
}

TEST(J2kHeader, ScalarDerivedStepSizes) {
    Reader rd;
    Cs c;
    // The byte 0x41 means 2 guard bits and style 1, where a single value serves all bands. The
    // value 0x4800 has exponent 9 and mantissa 0.
    c.seg(0xFF51, siz_body(Siz{})).seg(0xFF52, cod_body()).seg(0xFF5C, {0x41, 0x48, 0x00});
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    const tvx_tccp_t *t = rd.tccp(0);
    EXPECT_EQ(t->qntsty, 1u);
    EXPECT_EQ(t->numgbits, 2u);
    // Band 0 and the first three detail bands take the coded exponent; after that it drops by one
    // for each further group of three. Band b above 0 has 9 - (b - 1) / 3 in whole numbers, so
    // band 4 has 8 and band 7 has 7.
    const int expected[] = {9, 9, 9, 9, 8, 8, 8, 7, 7, 7};
    for (int b = 0; b < 10; ++b) {
        EXPECT_EQ(t->stepsizes[b].expn, expected[b]) << b;
        EXPECT_EQ(t->stepsizes[b].mant, 0) << b;
    }
    // Never below zero.
    EXPECT_EQ(t->stepsizes[96].expn, 0);
}

TEST(J2kHeader, NoQuantisationBeyondMaxBandsKeepsTheFirst97) {
    Reader rd;
    // Style 0 with 1 guard bit stores one byte per band, with the exponent in its top 5 bits.
    Body q{0x20};
    // 100 bands, three more than the 97 that 32 levels can have. The cast drops the high bits, so
    // exponents repeat after 31: band 32 gets 0 again, and so does band 96.
    for (int i = 0; i < 100; ++i) q.push_back((uint8_t)(i << 3));
    Cs c;
    c.seg(0xFF51, siz_body(Siz{})).seg(0xFF52, cod_body()).seg(0xFF5C, q);
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    EXPECT_TRUE(rd.has_warning(
        "While reading CCP_QNTSTY element inside QCD or QCC marker segment, number of subbands (100) is greater to "
        "TVX_J2K_MAXBANDS (97). So we limit the number of elements stored to TVX_J2K_MAXBANDS (97) and skip the "
        "rest. \n"));
    EXPECT_EQ(rd.tccp(0)->stepsizes[0].expn, 0);
    EXPECT_EQ(rd.tccp(0)->stepsizes[31].expn, 31);
    EXPECT_EQ(rd.tccp(0)->stepsizes[96].expn, 96 & 31);
}

TEST(J2kHeader, LaterMarkersRefineOrReplaceEarlierOnes) {
    Reader rd;
    Cs c;
    // Three components let one stream show both directions: a component marker ahead of the
    // general one, and one after it.
    c.seg(0xFF51, siz_body(three_comps()))
        .seg(0xFF5D, {1, 0x22, 0x11, 0x11})  // QCC before QCD: replaced by it
        .seg(0xFF53, {2, 0, 3, 2, 2, 0, 0})  // COC before COD: replaced by it
        .seg(0xFF52, cod_body(0, 0, 1, 0, 1))
        .seg(0xFF5C, qcd_body())
        .seg(0xFF53, {1, 1, 2, 3, 3, 0x08, 0, 0x00, 0x21, 0x32})  // COC after COD refines component 1
        .seg(0xFF5D, {2, 0x41, 0x50, 0x10})                       // QCC after QCD refines component 2
        .seg(0xFF5E, {2, 0, 9});
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    // Component 2 had a COC with 3 levels, so 2 resolutions here mean that the later COD with 1
    // level has replaced it.
    EXPECT_EQ(rd.tccp(0)->numresolutions, 2u);
    EXPECT_EQ(rd.tccp(2)->numresolutions, 2u);
    EXPECT_EQ(rd.tccp(2)->qmfbid, 1u);
    EXPECT_EQ(rd.tccp(0)->qntsty, 0u);
    // Component 1 had a derived style from the early QCC. The later QCD puts it back to 0.
    EXPECT_EQ(rd.tccp(1)->qntsty, 0u);

    // Its COC has 2 levels, hence 3 resolutions, and block codes of 3, hence exponent 5. The
    // precinct bytes 0x21 and 0x32 read as width 1, height 2 and width 2, height 3.
    const tvx_tccp_t *t1 = rd.tccp(1);
    EXPECT_EQ(t1->csty, 1u);
    EXPECT_EQ(t1->numresolutions, 3u);
    EXPECT_EQ(t1->cblkw, 5u);
    EXPECT_EQ(t1->cblksty, 0x08u);
    EXPECT_EQ(t1->qmfbid, 0u);
    EXPECT_EQ(t1->prcw[1], 1u);
    EXPECT_EQ(t1->prch[1], 2u);
    EXPECT_EQ(t1->prcw[2], 2u);
    EXPECT_EQ(t1->prch[2], 3u);

    // The value 0x5010 has 10 in its top 5 bits and 0x010 in the other 11. The RGN segment at the
    // end sets the shift of 9 for this component alone.
    const tvx_tccp_t *t2 = rd.tccp(2);
    EXPECT_EQ(t2->qntsty, 1u);
    EXPECT_EQ(t2->numgbits, 2u);
    EXPECT_EQ(t2->stepsizes[0].expn, 10);
    EXPECT_EQ(t2->stepsizes[0].mant, 0x010);
    EXPECT_EQ(t2->roishift, 9);
    EXPECT_EQ(rd.tccp(0)->roishift, 0);
}

TEST(J2kHeader, ProgressionOrderChanges) {
    Reader rd;
    Cs c;
    // An entry is the first resolution, the first component, the end layer in two bytes, the end
    // resolution, the end component and the order. The first entry thus starts at component 1 and
    // asks for 9 layers and 7 components, which are cut to the 4 and 3 that exist.
    c.seg(0xFF51, siz_body(three_comps()))
        .seg(0xFF52, cod_body(0, 0, 4))
        .seg(0xFF5C, qcd_body())
        .seg(0xFF5F, {0, 1, 0, 9, 2, 7, 3,   // CEpoc 7 is clamped to the 3 components; LYEpoc 9 to 4 layers
                      1, 0, 0, 2, 3, 2, 9})  // Ppoc 9 is not an order
        .seg(0xFF5F, {0, 0, 0, 1, 1, 1, 4});
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    // The default layout has one tile, so 3 % 1 selects tile 0.
    const tvx_tcp_t *tcp = rd.tcp(3 % rd.j2k->m_cp.tw);
    EXPECT_TRUE(tcp->POC);
    // Holds the index of the last entry rather than the count: three entries give 2. A loop over
    // the entries has to include this index.
    EXPECT_EQ(tcp->numpocs, 2u);
    EXPECT_EQ(tcp->pocs[0].resno0, 0u);
    EXPECT_EQ(tcp->pocs[0].compno0, 1u);
    EXPECT_EQ(tcp->pocs[0].layno1, 4u);
    EXPECT_EQ(tcp->pocs[0].resno1, 2u);
    EXPECT_EQ(tcp->pocs[0].compno1, 3u);
    EXPECT_EQ(tcp->pocs[0].prg, TVX_PCRL);
    EXPECT_EQ(tcp->pocs[1].layno1, 2u);
    EXPECT_EQ(tcp->pocs[1].compno1, 2u);
    // Not a known order, yet not the COD's "unknown" either.
    EXPECT_EQ((int)tcp->pocs[1].prg, (int)TVX_J2K_POC_PRG_INVALID);
    // The entry of the second POC marker follows the two of the first instead of replacing them.
    EXPECT_EQ(tcp->pocs[2].prg, TVX_CPRL);
    EXPECT_EQ(tcp->pocs[2].layno1, 1u);
}

TEST(J2kHeader, ThirtyOnePocEntriesFit) {
    Reader rd;
    Body b;
    // 31 entries are the most that are accepted, and numpocs then reads 30, again the index of the
    // last one.
    for (int i = 0; i < 31; ++i) b.insert(b.end(), {0, 0, 0, 1, 1, 1, 0});
    ASSERT_TRUE(rd.read(header().seg(0xFF5F, b).sot())) << rd.all_errors();
    EXPECT_EQ(rd.tcp()->numpocs, 30u);
}

TEST(J2kHeader, ManyComponentsUseTwoByteComponentNumbers) {
    Reader rd;
    Siz s;
    // 257 is the smallest count at which component numbers take two bytes in COC, QCC, RGN and
    // POC.
    s.comps.assign(257, Comp{});
    Cs c;
    c.seg(0xFF51, siz_body(s))
        .seg(0xFF52, cod_body())
        .seg(0xFF5C, qcd_body())
        .seg(0xFF53, {0x01, 0x00, 0, 2, 1, 1, 0, 0})            // COC for component 256
        .seg(0xFF5D, {0x01, 0x00, 0x21, 0x12, 0x34})            // QCC for component 256
        .seg(0xFF5E, {0x01, 0x00, 0, 5})                        // RGN for component 256
        .seg(0xFF5F, {0, 0x00, 0x02, 0, 1, 1, 0x01, 0x01, 1});  // POC components 2 to 257 (clamped)
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    EXPECT_EQ(rd.image->numcomps, 257u);
    EXPECT_EQ(rd.tccp(256)->numresolutions, 3u);
    EXPECT_EQ(rd.tccp(255)->numresolutions, 2u);
    EXPECT_EQ(rd.tccp(256)->qntsty, 1u);
    // The QCC value 0x1234 splits into the exponent 2 and the mantissa 0x234.
    EXPECT_EQ(rd.tccp(256)->stepsizes[0].expn, 2);
    EXPECT_EQ(rd.tccp(256)->stepsizes[0].mant, 0x234);
    EXPECT_EQ(rd.tccp(256)->roishift, 5);
    EXPECT_EQ(rd.tcp()->pocs[0].compno0, 2u);
    EXPECT_EQ(rd.tcp()->pocs[0].compno1, 257u);
    EXPECT_EQ(rd.tcp()->pocs[0].prg, TVX_RLCP);

    // One-byte numbers are refused now.
    Reader bad;
    Cs b2 = header(s);
    // With two-byte numbers RGN takes four bytes, so this body of two is too short. The size of
    // the body is checked against the component count from SIZ.
    b2.seg(0xFF5E, {0, 5});
    EXPECT_FALSE(bad.read(b2.sot()));
    EXPECT_EQ(bad.count_error("Error reading RGN marker\n"), 1);
}

TEST(J2kHeader, EmptyBodyReachesTheHandler) {
    // COM with length 2 is accepted; PLM with length 2 reaches its handler and fails there.
    Reader ok;
    // The length field counts its own two bytes, so an empty body has length 2, the smallest valid
    // one. The row marker_size_1 covers the value below it.
    EXPECT_TRUE(ok.read(header().seg(0xFF64, {}).seg(0xFF50, {}).seg(0xFF59, {}).sot())) << ok.all_errors();
    Reader bad;
    EXPECT_FALSE(bad.read(header().seg(0xFF57, {}).sot()));
    EXPECT_EQ(bad.count_error("Error reading PLM marker\n"), 1);
}

TEST(J2kHeader, LargeSegmentsGrowTheScratchBuffer) {
    Reader rd;
    // 5000 bytes exceed the first buffer of 1000. The short CRG segment after it checks that the
    // header reads on with the enlarged buffer.
    ASSERT_TRUE(rd.read(header().seg(0xFF64, Body(5000, 0x41)).seg(0xFF63, {0, 1, 0, 1}).sot())) << rd.all_errors();
    // The buffer grows to just the size needed and does not shrink for the shorter segment that
    // follows.
    EXPECT_EQ(rd.j2k->m_specific_param.m_decoder.m_header_data_size, 5000u);
}

TEST(J2kHeader, CodestreamIndexOfTheMainHeader) {
    Reader rd;
    // SOC(0) SIZ(2, 41+2) COD(45, 12+2) QCD(59, 7+2) COM(68, 4+2), then an
    // unrecognised 0xFF30 at 74, junk, 0xFF31 at 78, COM at 80 and SOT at 86.
    // The run is indexed back from the end of the code that ended it, counting
    // only the unrecognised codes.
    Cs c = header();
    c.seg(0xFF64, {0, 1});
    c.u16(0xFF30).u16(0x1234).u16(0xFF31);
    c.seg(0xFF64, {0, 1});
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    EXPECT_TRUE(rd.has_warning("Unknown marker\n"));
    const tvx_codestream_index_t *idx = rd.j2k->cstr_index;
    EXPECT_EQ(idx->main_head_start, 0);
    // The main header ends where SOT begins, so the marker code of SOT is not part of it.
    EXPECT_EQ(idx->main_head_end, 86);
    // Seven entries: the five segments with their own types, SOC among them, the unrecognised run
    // and the second COM. SOT is not listed.
    ASSERT_EQ(idx->marknum, 7u);
    // Lengths include the two bytes of the marker code, so positions of adjoining segments add up:
    // 2 + 43 = 45. The run has type 0. The code that ended it finishes at 82, and two unrecognised
    // codes take 4 bytes, which puts the entry at 78.
    const struct {
        uint16_t type;
        int64_t pos;
        int32_t len;
    } expected[] = {{0xFF4F, 0, 2},  {0xFF51, 2, 43}, {0xFF52, 45, 14}, {0xFF5C, 59, 9},
                    {0xFF64, 68, 6}, {0x0000, 78, 4}, {0xFF64, 80, 6}};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(idx->marker[i].type, expected[i].type) << i;
        EXPECT_EQ(idx->marker[i].pos, expected[i].pos) << i;
        EXPECT_EQ(idx->marker[i].len, expected[i].len) << i;
    }
    EXPECT_EQ(idx->nb_of_tiles, 1u);
    ASSERT_NE(idx->tile_index, nullptr);
    // A tile's marker list comes with its first marker.
    EXPECT_EQ(idx->tile_index[0].maxmarknum, 0u);
    EXPECT_EQ(idx->tile_index[0].marker, nullptr);
}

TEST(J2kHeader, SocIsIndexedBeforeTheStreamRunsOut) {
    Reader rd;
    // Two bytes hold SOC and nothing more, so reading the next marker fails.
    EXPECT_FALSE(rd.read({0xFF, 0x4F}));
    EXPECT_EQ(rd.count_error("Stream too short\n"), 1);
    // SOC must be in the index by then, although the header as a whole has failed.
    ASSERT_EQ(rd.j2k->cstr_index->marknum, 1u);
    EXPECT_EQ(rd.j2k->cstr_index->marker[0].type, 0xFF4F);
    EXPECT_EQ(rd.j2k->cstr_index->marker[0].len, 2);
    EXPECT_EQ(rd.infos.front(), "Start to read j2k main header (0).\n");
}

TEST(J2kHeader, UnknownMarkerRightBeforeSot) {
    Reader rd;
    ASSERT_TRUE(rd.read(header().u16(0xFF30).sot())) << rd.all_errors();
    EXPECT_EQ(rd.j2k->cstr_index->marknum, 4u);  // no entry for the run that ends at SOT
}

TEST(J2kHeader, MarkerIndexGrowsPast100Entries) {
    Reader rd;
    Cs c = header();
    // With SOC, SIZ, COD and QCD this makes 254 markers. The capacity starts at 100 and stands at
    // 300 afterwards.
    for (int i = 0; i < 250; ++i) c.seg(0xFF64, {0, 1});
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    EXPECT_EQ(rd.j2k->cstr_index->marknum, 254u);
    EXPECT_EQ(rd.j2k->cstr_index->maxmarknum, 300u);
    // The last entry is checked because it lies beyond the first block, where a faulty enlargement
    // would show.
    EXPECT_EQ(rd.j2k->cstr_index->marker[253].type, 0xFF64);
}

// The most tiles by the most components: tile records cost a small fixed
// amount until a tile-part arrives, so the header reads quickly.
TEST(J2kHeader, MostTilesTimesMostComponentsReadCheaply) {
    Reader rd;
    // 255 x 257 tiles of one sample make 65535, the largest number allowed, and 16384 is the
    // largest component count. A full set of component records for each tile would mean over a
    // thousand million of them.
    Cs c = header(Siz{.x1 = 255, .y1 = 257, .tdx = 1, .tdy = 1, .comps = std::vector<Comp>(16384)});
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    const tvx_cp_t &cp = rd.j2k->m_cp;
    ASSERT_EQ(cp.tw * cp.th, 65535u);
    // The first tile, one in the middle and the last. They are looked at directly, as
    // Reader::tcp() would give them the defaults.
    for (uint32_t t : {0u, 30000u, 65534u}) {
        EXPECT_FALSE(cp.tcps[t].m_params_set) << t;
        EXPECT_EQ(cp.tcps[t].tccps, nullptr) << t;
        EXPECT_EQ(cp.tcps[t].m_current_tile_part_number, -1) << t;
        EXPECT_EQ(rd.j2k->cstr_index->tile_index[t].marker, nullptr) << t;
    }
    // A tile that is read takes the defaults, and copies of its own only
    // when a tile-part header changes them.
    tvx_tcp_t *tcp = rd.tcp(30000);
    EXPECT_EQ(tcp->tccps, rd.j2k->m_specific_param.m_decoder.m_default_tcp->tccps);
    // After this call the tile may be changed without touching the defaults, which the other tiles
    // share. The pointers must differ while the contents agree, checked on the last component.
    ASSERT_TRUE(tvx_j2k_tile_own_params(rd.j2k, tcp, &rd.mgr));
    EXPECT_NE(tcp->tccps, rd.j2k->m_specific_param.m_decoder.m_default_tcp->tccps);
    EXPECT_EQ(tcp->tccps[16383].numresolutions,
              rd.j2k->m_specific_param.m_decoder.m_default_tcp->tccps[16383].numresolutions);
}

// ---------------------------------------------------------------- TLM

Siz four_tiles() { return Siz{.x1 = 16, .y1 = 16}; }

TEST(J2kHeader, TlmBuildsTheTilePartIndex) {
    Reader rd;
    // ST = 1, SP = 1: one-byte tile index and four-byte lengths. Tile 2 has two parts.
    Cs c = header(four_tiles());
    // The first byte numbers the marker and the second gives the field sizes. Five-byte entries
    // follow, tile index first: tile 0 with 100 bytes, tile 2 with 20 and tile 1 with 30.
    c.seg(0xFF55, {0, 0x50, 0, 0, 0, 0, 100, 2, 0, 0, 0, 20, 1, 0, 0, 0, 30});
    c.seg(0xFF55, {1, 0x50, 2, 0, 0, 0, 40, 3, 0, 0, 0, 50});
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    EXPECT_TRUE(rd.warnings.empty());
    const tvx_j2k_tlm_info_t &tlm = rd.j2k->m_specific_param.m_decoder.m_tlm;
    EXPECT_FALSE(tlm.m_is_invalid);
    ASSERT_EQ(tlm.m_entries_count, 5u);
    const tvx_codestream_index_t *idx = rd.j2k->cstr_index;
    // The tile-parts are taken to follow the main header without gaps, so a start is the sum of
    // the lengths before it. The second part of tile 2 comes after 100 + 20 + 30 = 150 bytes and
    // is 40 long, hence 150 to 190.
    const int64_t mh_end = idx->main_head_end;
    const tvx_tile_index_t *t = idx->tile_index;
    EXPECT_EQ(t[0].current_nb_tps, 1u);
    EXPECT_EQ(t[2].current_nb_tps, 2u);
    EXPECT_EQ(t[2].nb_tps, 2u);
    EXPECT_EQ(t[2].tileno, 2u);
    ASSERT_NE(t[2].tp_index, nullptr);
    EXPECT_EQ(t[0].tp_index[0].start_pos, mh_end);
    EXPECT_EQ(t[0].tp_index[0].end_pos, mh_end + 100);
    EXPECT_EQ(t[2].tp_index[0].start_pos, mh_end + 100);
    EXPECT_EQ(t[1].tp_index[0].start_pos, mh_end + 120);
    EXPECT_EQ(t[2].tp_index[1].start_pos, mh_end + 150);
    EXPECT_EQ(t[2].tp_index[1].end_pos, mh_end + 190);
    EXPECT_EQ(t[3].tp_index[0].end_pos, mh_end + 240);
}

TEST(J2kHeader, TlmWithoutTileIndicesCountsTilesInOrder) {
    Reader rd;
    Cs c = header(four_tiles());
    c.seg(0xFF55, {0, 0x00, 0, 10, 0, 11});  // ST = 0, two-byte lengths
    c.seg(0xFF55, {1, 0x00, 0, 12, 0, 13});
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    const tvx_j2k_tlm_info_t &tlm = rd.j2k->m_specific_param.m_decoder.m_tlm;
    ASSERT_EQ(tlm.m_entries_count, 4u);
    // The count goes on across markers: the second one, which holds lengths 12 and 13, describes
    // tiles 2 and 3.
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tlm.m_tile_part_infos[i].m_tile_index, i);
        EXPECT_EQ(tlm.m_tile_part_infos[i].m_length, 10 + i);
    }
    EXPECT_FALSE(tlm.m_is_invalid);
}

TEST(J2kHeader, BadTlmIsWithdrawnButTheHeaderReads) {
    struct Case {
        // The first three cases are found out while TLM is read. In the last one the marker itself
        // is well formed, and the gap at tile 2 shows when the index is built from it.
        const char *name;
        Body tlm;
        std::string warning;  // empty: an error is expected instead
        std::string error;
    };
    const std::vector<Case> cases = {
        {"st_3", {0, 0x30, 0, 0, 0, 1}, "tvx_j2k_read_tlm(): ST = 3 is invalid.\n", ""},
        {"odd_size", {0, 0x10, 0, 0}, "tvx_j2k_read_tlm(): TLM marker not of expected size.\n", ""},
        {"tile_out_of_range", {0, 0x10, 9, 0, 10}, "tvx_j2k_read_tlm(): invalid tile number 9\n", ""},
        {"tile_without_part",
         {0, 0x10, 0, 0, 10, 1, 0, 10, 3, 0, 10},
         "",
         "tvx_j2k_build_tp_index_from_tlm(): tile 2 has no registered tile-part in TLM marker segments.\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Reader rd;
        Cs c = header(four_tiles());
        c.seg(0xFF55, tc.tlm);
        // TLM is an aid for finding tile-parts, so a bad one must not fail the header.
        ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
        EXPECT_TRUE(rd.j2k->m_specific_param.m_decoder.m_tlm.m_is_invalid);
        if (!tc.warning.empty()) {
            EXPECT_TRUE(rd.has_warning(tc.warning));
        }
        if (!tc.error.empty()) {
            EXPECT_EQ(rd.count_error(tc.error), 1) << rd.all_errors();
            EXPECT_EQ(rd.errors.size(), 1u);
        }
        // Checked for the four tiles because some entries were usable. In the last case tiles 0, 1
        // and 3 had parts, and what was built for them has to be withdrawn too.
        for (uint32_t t = 0; t < 4; ++t) {
            EXPECT_EQ(rd.j2k->cstr_index->tile_index[t].tp_index, nullptr);
            EXPECT_EQ(rd.j2k->cstr_index->tile_index[t].current_nb_tps, 0u);
            EXPECT_EQ(rd.j2k->cstr_index->tile_index[t].nb_tps, 0u);
        }
    }
}

TEST(J2kHeader, NoTlmMeansTheIndexIsNotUsed) {
    Reader rd;
    ASSERT_TRUE(rd.read(header().sot()));
    // The flag is also set when there was no TLM at all, so it says that the tile-part index must
    // not be used, not that a marker was malformed.
    EXPECT_TRUE(rd.j2k->m_specific_param.m_decoder.m_tlm.m_is_invalid);
}

// ---------------------------------------------------------------- decoder lifecycle

TEST(J2kHeader, SecondHeaderReadFailsSilentlyAndKeepsTheFirst) {
    Reader rd;
    ASSERT_TRUE(rd.read(header().sot()));
    tvx_image_t *first = rd.j2k->m_private_image;
    const size_t messages = rd.errors.size() + rd.warnings.size();
    tvx_image_t *again = nullptr;
    // A new stream over the same bytes, so that the refusal comes from the decoder's state and not
    // from a stream already read to its end.
    tvx_stream_t s2 = tvxtest::memory_stream(rd.data);
    EXPECT_FALSE(tvx_j2k_read_header(static_cast<tvx_stream_private_t *>(s2), rd.j2k, &again, &rd.mgr));
    tvx_stream_destroy(s2);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(rd.errors.size() + rd.warnings.size(), messages);
    // The pointer must be the one from the first read: the refused call may neither free nor
    // replace the image.
    EXPECT_EQ(rd.j2k->m_private_image, first);
}

TEST(J2kHeader, FailedHeaderLeavesADestroyableDecoder) {
    // Failures at every stage: the decoder is released without leaks (checked under ASan).
    const std::vector<std::vector<uint8_t>> inputs = {
        Cs().seg(0xFF51, siz_body(siz_with([](Siz &s) { s.comps[0].dx = 0; }))).sot(),
        Cs().seg(0xFF51, siz_body(four_tiles())).seg(0xFF52, {0, 0, 0, 1}).sot(),
        header().seg(0xFF55, {0, 0x10, 0, 0, 10}).seg(0xFF5E, {}).sot(),
        header().seg(0xFF60, {0, 0, 0, 0, 4, 1, 2, 3, 4}).seg(0xFF5F, {}).sot(),
    };
    // The failures come in SIZ, in COD after a tile grid exists, after a TLM and after a PPM, so
    // different sets of allocations are pending. The reader is destroyed at the end of an
    // iteration, which is where a leak would show.
    for (const auto &in : inputs) {
        Reader rd;
        EXPECT_FALSE(rd.read(in));
        EXPECT_EQ(rd.image, nullptr);
        EXPECT_EQ(rd.j2k->m_private_image, nullptr);
    }
}

// ---------------------------------------------------------------- settings after the header

TEST(J2kHeader, DecodeAreaSetsTilesAndGeometry) {
    // 100 x 60 image at (10, 20), tiles of 32 x 32 from the origin.
    const Siz s{.x1 = 110, .y1 = 80, .x0 = 10, .y0 = 20, .tdx = 32, .tdy = 32, .comps = {Comp{}, Comp{7, 2, 2}}};
    // tx and ty are the expected tile range, with the end excluded, and ix and iy the expected
    // image area after clipping. For the area 40,30 to 70,64 and tiles of 32, the columns run from
    // 40 / 32 = 1 to 70 / 32 rounded up = 3, and the rows from 0 to 2.
    struct Case {
        const char *name;
        int32_t x0, y0, x1, y1;
        bool ok;
        std::string message;  // error when !ok, warning or info otherwise
        uint32_t tx0 = 0, ty0 = 0, tx1 = 0, ty1 = 0;
        uint32_t ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;
    };
    const std::vector<Case> cases = {
        {"whole", 0, 0, 0, 0, true, "No decoded area parameters, set the decoded area to the whole image\n", 0, 0, 4, 3,
         10, 20, 110, 80},
        {"inside", 40, 30, 70, 64, true, "Setting decoding area to 40,30,70,64\n", 1, 0, 3, 2, 40, 30, 70, 64},
        {"left_of_origin", 5, 30, 70, 64, true,
         "Left position of the decoded area (region_x0=5) is outside the image area (XOsiz=10).\n", 0, 0, 3, 2, 10, 30,
         70, 64},
        {"beyond_right", 40, 30, 500, 64, true,
         "Right position of the decoded area (region_x1=500) is outside the image area (Xsiz=110).\n", 1, 0, 4, 2, 40,
         30, 110, 64},
        {"below_bottom", 40, 30, 70, 81, true,
         "Bottom position of the decoded area (region_y1=81) is outside the image area (Ysiz=80).\n", 1, 0, 3, 3, 40,
         30, 70, 80},
        {"negative_x0", -1, 30, 70, 64, false, "Left position of the decoded area (region_x0=-1) should be >= 0.\n"},
        {"x0_right_of_image", 111, 30, 170, 64, false,
         "Left position of the decoded area (region_x0=111) is outside the image area (Xsiz=110).\n"},
        {"negative_y0", 40, -2, 70, 64, false, "Up position of the decoded area (region_y0=-2) should be >= 0.\n"},
        {"y0_below_image", 40, 81, 70, 90, false,
         "Up position of the decoded area (region_y0=81) is outside the image area (Ysiz=80).\n"},
        {"x1_zero", 40, 30, 0, 64, false, "Right position of the decoded area (region_x1=0) should be > 0.\n"},
        {"x1_left_of_image", 1, 30, 5, 64, false,
         "Right position of the decoded area (region_x1=5) is outside the image area (XOsiz=10).\n"},
        {"y1_negative", 40, 30, 70, -5, false, "Bottom position of the decoded area (region_y1=-5) should be > 0.\n"},
        {"y1_above_image", 40, 3, 70, 19, false,
         "Bottom position of the decoded area (region_y1=19) is outside the image area (YOsiz=20).\n"},
        {"reversed", 70, 30, 40, 64, false, "Size x of the decoded component image is incorrect (comp[0].w=-30).\n"},
        {"huge_x0", INT32_MAX, 30, INT32_MAX, 64, false,
         "Left position of the decoded area (region_x0=2147483647) is outside the image area (Xsiz=110).\n"},
        {"huge_end", 40, 30, INT32_MAX, INT32_MAX, true,
         "Right position of the decoded area (region_x1=2147483647) is outside the image area (Xsiz=110).\n", 1, 0, 4,
         3, 40, 30, 110, 80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reader rd;
        Cs cs = header(s);
        ASSERT_TRUE(rd.read(cs.sot())) << rd.all_errors();
        // Drops the messages of the header read, so that the search further down finds just those
        // of the call under test.
        rd.infos.clear();
        // Called on a new reader for each case, because the call rewrites the area and component
        // sizes in rd.image.
        const bool ok = tvx_j2k_set_decode_area(rd.j2k, rd.image, c.x0, c.y0, c.x1, c.y1, &rd.mgr);
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(rd.count_error(c.message), 1) << rd.all_errors();
            EXPECT_EQ(rd.errors.size(), 1u) << rd.all_errors();
            continue;
        }
        EXPECT_TRUE(rd.errors.empty()) << rd.all_errors();
        // Messages about a clipped edge and those about the chosen area come at different levels,
        // so both lists are searched.
        const bool found =
            std::find(rd.infos.begin(), rd.infos.end(), c.message) != rd.infos.end() || rd.has_warning(c.message);
        EXPECT_TRUE(found) << c.message;
        const tvx_j2k_dec_t &d = rd.j2k->m_specific_param.m_decoder;
        EXPECT_EQ(d.m_start_tile_x, c.tx0);
        EXPECT_EQ(d.m_start_tile_y, c.ty0);
        EXPECT_EQ(d.m_end_tile_x, c.tx1);
        EXPECT_EQ(d.m_end_tile_y, c.ty1);
        EXPECT_EQ(rd.image->x0, c.ix0);
        EXPECT_EQ(rd.image->y0, c.iy0);
        EXPECT_EQ(rd.image->x1, c.ix1);
        EXPECT_EQ(rd.image->y1, c.iy1);
        // Component 1 is subsampled by 2 and its edges are rounded up. The area from 40 to 70
        // becomes 20 to 35, a width of 15.
        EXPECT_EQ(rd.image->comps[1].x0, (c.ix0 + 1) / 2);
        EXPECT_EQ(rd.image->comps[1].w, (c.ix1 + 1) / 2 - (c.ix0 + 1) / 2);
        EXPECT_EQ(rd.image->comps[0].h, c.iy1 - c.iy0);
    }
}

TEST(J2kHeader, DecodeAreaNeedsTheHeader) {
    Reader rd;
    // An image without components is enough, as the call must be refused for the missing header
    // before the image matters.
    tvx_image_t *img = tvx_image_create(0, nullptr, TVX_CLRSPC_GRAY);
    EXPECT_FALSE(tvx_j2k_set_decode_area(rd.j2k, img, 0, 0, 0, 0, &rd.mgr));
    EXPECT_EQ(rd.count_error("Need to decode the main header before begin to decode the remaining codestream.\n"), 1);
    tvx_image_destroy(img);
}

TEST(J2kHeader, ResolutionFactor) {
    Reader rd;
    // Three levels give four resolutions. Dropping 3 leaves the lowest one, and dropping 4 would
    // leave none.
    ASSERT_TRUE(rd.read(with_cod(cod_body(0, 0, 1, 0, 3))));
    EXPECT_TRUE(tvx_j2k_set_decoded_resolution_factor(rd.j2k, 3, &rd.mgr));
    EXPECT_EQ(rd.j2k->m_private_image->comps[0].factor, 3u);
    EXPECT_FALSE(tvx_j2k_set_decoded_resolution_factor(rd.j2k, 4, &rd.mgr));
    EXPECT_EQ(rd.count_error("Resolution factor is greater than the maximum resolution in the component.\n"), 1);
    // The refused factor is not kept.
    EXPECT_EQ(rd.j2k->m_cp.m_specific_param.m_dec.m_reduce, 3u);
    EXPECT_EQ(rd.j2k->m_private_image->comps[0].factor, 3u);
    // The factor was set on the decoder's private image. The caller's image gets it, and the
    // smaller size that goes with it, through this call.
    ASSERT_TRUE(tvx_j2k_set_decode_area(rd.j2k, rd.image, 0, 0, 0, 0, &rd.mgr));
    EXPECT_EQ(rd.image->comps[0].factor, 3u);
    EXPECT_EQ(rd.image->comps[0].w, 1u);  // ceil(8 / 8)

    // Before the header the factor is only stored; the header then checks it.
    Reader early;
    // Returns false without a message because there is no header yet, but the value is kept. The
    // read below then fails on it: one level gives 2 resolutions, and 2 are to be removed.
    EXPECT_FALSE(tvx_j2k_set_decoded_resolution_factor(early.j2k, 2, &early.mgr));
    EXPECT_TRUE(early.errors.empty());
    EXPECT_FALSE(early.read(with_cod(cod_body(0, 0, 1, 0, 1))));
    EXPECT_EQ(early.count_error("Error decoding component 0.\nThe number of resolutions to remove (2) is greater or "
                                "equal than the number of resolutions of this component (2)\nModify the cp_reduce "
                                "parameter.\n\n"),
              1);
}

TEST(J2kHeader, HugeReductionBeforeTheHeaderFailsCleanly) {
    Reader rd;
    tvx_dparameters_t p;
    tvx_set_default_decoder_parameters(&p);
    p.cp_reduce = 1000;
    tvx_j2k_setup_decoder(rd.j2k, &p);
    EXPECT_FALSE(rd.read(header().sot()));
    // Just the number of messages is checked here. The row spcod_reduce_beyond_levels checks the
    // wording for this kind of failure.
    EXPECT_EQ(rd.errors.size(), 3u) << rd.all_errors();
}

TEST(J2kHeader, DecodedComponents) {
    Reader none;
    const TVX_UINT32 one[] = {0};
    EXPECT_FALSE(tvx_j2k_set_decoded_components(none.j2k, 1, one, &none.mgr));
    EXPECT_EQ(none.count_error("tvx_read_header() should be called before tvx_set_decoded_components().\n"), 1);

    Reader rd;
    Cs c = header(three_comps());
    ASSERT_TRUE(rd.read(c.sot()));
    // Deliberately not in ascending order: the selection is kept in the order given.
    const TVX_UINT32 good[] = {2, 0};
    ASSERT_TRUE(tvx_j2k_set_decoded_components(rd.j2k, 2, good, &rd.mgr));
    const tvx_j2k_dec_t &d = rd.j2k->m_specific_param.m_decoder;
    ASSERT_EQ(d.m_numcomps_to_decode, 2u);
    EXPECT_EQ(d.m_comps_indices_to_decode[0], 2u);
    EXPECT_EQ(d.m_comps_indices_to_decode[1], 0u);

    // The valid index 1 comes first, so a call that stored indices while checking them would leave
    // its mark on the earlier selection.
    const TVX_UINT32 out_of_range[] = {1, 3};
    EXPECT_FALSE(tvx_j2k_set_decoded_components(rd.j2k, 2, out_of_range, &rd.mgr));
    EXPECT_EQ(rd.count_error("Invalid component index: 3\n"), 1);
    // The repeated index is not next to its first use, so comparing neighbours would not find it.
    const TVX_UINT32 twice[] = {1, 0, 1};
    EXPECT_FALSE(tvx_j2k_set_decoded_components(rd.j2k, 3, twice, &rd.mgr));
    EXPECT_EQ(rd.count_error("Component index 1 used several times\n"), 1);
    // Failures leave the earlier selection.
    EXPECT_EQ(d.m_numcomps_to_decode, 2u);
    EXPECT_EQ(d.m_comps_indices_to_decode[0], 2u);

    // A count of 0 clears the selection and releases the list, and a null pointer is accepted with
    // it.
    ASSERT_TRUE(tvx_j2k_set_decoded_components(rd.j2k, 0, nullptr, &rd.mgr));
    EXPECT_EQ(d.m_numcomps_to_decode, 0u);
    EXPECT_EQ(d.m_comps_indices_to_decode, nullptr);
}

TEST(J2kHeader, ThreadCountFromEnvironment) {
    struct Case {
        const char *value;
        int cpus;
        int expected;
    };
    // The count is limited to twice the number of CPUs: 100 on 8 gives 16, and the overlong number
    // on 4 gives 8. With 0 CPUs the limit is 64. A leading number is used after spaces or a plus
    // sign, so "  5x" gives 5. Negative values, other text and the lower-case keyword give 0.
    for (const Case &c : {Case{nullptr, 8, 0}, Case{"ALL_CPUS", 8, 8}, Case{"100", 8, 16}, Case{"3", 8, 3},
                          Case{"-3", 8, 0}, Case{"abc", 8, 0}, Case{"", 8, 0}, Case{"  5x", 8, 5}, Case{"+4", 8, 4},
                          Case{"100", 0, 64}, Case{"99999999999999999999", 4, 8}, Case{"all_cpus", 8, 0}}) {
        // An unset variable arrives as a null pointer, which must not be streamed, hence the
        // replacement text.
        EXPECT_EQ(tvx_j2k_thread_count_from_env(c.value, c.cpus), c.expected)
            << (c.value ? c.value : "(unset)") << " cpus=" << c.cpus;
    }
}

TEST(J2kHeader, ThreadsCanOnlyChangeBeforeTheHeader) {
    Reader rd;
    EXPECT_TRUE(tvx_j2k_set_threads(rd.j2k, 2));
    EXPECT_EQ(tvx_thread_pool_get_thread_count(rd.j2k->m_tp), 2);
    // The count is beyond the range of int. The call fails and the pool of 2 threads is gone, but
    // one without threads takes its place, so m_tp stays usable.
    EXPECT_FALSE(tvx_j2k_set_threads(rd.j2k, 0x80000000u));
    ASSERT_NE(rd.j2k->m_tp, nullptr);
    EXPECT_EQ(tvx_thread_pool_get_thread_count(rd.j2k->m_tp), 0);
    ASSERT_TRUE(rd.read(header().sot()));
    // Once the header is read, the tile coder holds a pointer to this pool, so the pool may no
    // longer be exchanged.
    EXPECT_FALSE(tvx_j2k_set_threads(rd.j2k, 1));
}

// ---------------------------------------------------------------- tile tree

TEST(J2kHeader, TileTreeOfAReadHeader) {
    // 2 levels, 5/3, precincts 2^3 at resolution 0 and 2^4 above, code-blocks 2^4 x 2^3.
    Reader rd;
    // Two tiles result, from 3 to 64 and from 64 to 70. The odd origin tests the rounding at the
    // lower resolutions, and component 1 adds subsampling by 2.
    const Siz s{.x1 = 70, .y1 = 40, .x0 = 3, .y0 = 0, .tdx = 64, .tdy = 64, .comps = {Comp{7, 1, 1}, Comp{7, 2, 2}}};
    Cs c;
    // The block codes 2 and 1 stand for exponents 4 and 3. In QCD, 0x40 means 2 guard bits and
    // style 0, and the seven bytes after it hold exponents from 8 to 10 in their top 5 bits.
    c.seg(0xFF51, siz_body(s))
        .seg(0xFF52, cod_body(1, 0, 1, 0, 2, 2, 1, 0, 1, {0x33, 0x44, 0x44}))
        .seg(0xFF5C, {0x40, 0x40, 0x48, 0x48, 0x50, 0x48, 0x48, 0x50});
    ASSERT_TRUE(rd.read(c.sot())) << rd.all_errors();
    tvx_tcd_t *tcd = rd.j2k->m_tcd;
    // The tile must have taken the defaults before its tree is built, as its component records are
    // null until then.
    rd.tcp(0);
    ASSERT_TRUE(tvx_tcd_init_decode_tile(tcd, 0, &rd.mgr)) << rd.all_errors();
    const tvx_tcd_tile_t *tile = tcd->tcd_image->tiles;
    EXPECT_EQ(tile->x0, 3);
    EXPECT_EQ(tile->x1, 64);
    EXPECT_EQ(tile->y1, 40);
    const tvx_tcd_tilecomp_t &c0 = tile->comps[0];
    EXPECT_EQ(c0.numresolutions, 3u);
    // With no reduction set, this equals the number of resolutions.
    EXPECT_EQ(c0.minimum_num_resolutions, 3u);
    const tvx_tcd_resolution_t &r0 = c0.resolutions[0];
    EXPECT_EQ(r0.x0, 1);  // ceil(3 / 4)
    EXPECT_EQ(r0.x1, 16);
    EXPECT_EQ(r0.y1, 10);
    EXPECT_EQ(r0.numbands, 1u);
    EXPECT_EQ(r0.pw, 2u);  // precinct grid 0..16 step 8
    // The band is 10 rows high with precincts of 8, so a second row is needed.
    EXPECT_EQ(r0.ph, 2u);
    EXPECT_EQ(r0.bands[0].bandno, 0u);
    EXPECT_EQ(r0.bands[0].x0, 1);
    // The exponent plus the guard bits less one: 8 + 2 - 1 = 9 bit-planes.
    EXPECT_EQ(r0.bands[0].numbps, 8 + 2 - 1);
    EXPECT_FLOAT_EQ(r0.bands[0].stepsize, 1.0f);  // 2^(8 - 8)
    const tvx_tcd_precinct_t &p0 = r0.bands[0].precincts[0];
    // The first precinct covers 0 to 8 on the grid and is clipped to the band, which starts at 1.
    EXPECT_EQ(p0.x0, 1);
    EXPECT_EQ(p0.x1, 8);
    EXPECT_EQ(p0.cw, 1u);  // code-blocks reduced to the 2^3 precinct
    EXPECT_EQ(p0.ch, 1u);
    // Code-block records, tag trees and segments are made by tier-2 when
    // packets reach them.
    EXPECT_EQ(p0.incltree, nullptr);
    // The tree holds just the geometry at this point. The records are made by the call that
    // follows, and reading cblks before it would find nothing.
    EXPECT_FALSE(p0.cblks_made);
    ASSERT_TRUE(
        tvx_tcd_make_precinct_cblks(&tile->comps[0].resolutions[0].bands[0].precincts[0], nullptr, nullptr, &rd.mgr));
    EXPECT_EQ(p0.cblks.dec[0].x0, 1);
    EXPECT_EQ(p0.cblks.dec[0].m_current_max_segs, 0u);
    // Precincts are stored row by row, so in this 2 x 2 grid number 3 is the lower right one. Its
    // 8 rows are clipped to the 2 that are left.
    const tvx_tcd_precinct_t &p3 = r0.bands[0].precincts[3];
    EXPECT_EQ(p3.y0, 8);
    EXPECT_EQ(p3.y1, 10);

    const tvx_tcd_resolution_t &r2 = c0.resolutions[2];
    EXPECT_EQ(r2.x0, 3);
    EXPECT_EQ(r2.x1, 64);
    EXPECT_EQ(r2.numbands, 3u);
    // 64 columns in precincts of 16 make 4, and 40 rows make 3 after rounding up.
    EXPECT_EQ(r2.pw, 4u);
    EXPECT_EQ(r2.ph, 3u);
    // The three bands of a resolution above 0 are stored as HL, LH and HH. Index 2 therefore has
    // band number 3, as number 0 is kept for the lowest band.
    const tvx_tcd_band_t &hh = r2.bands[2];
    EXPECT_EQ(hh.bandno, 3u);
    EXPECT_EQ(hh.x0, 1);   // ceil((3 - 1) / 2)
    EXPECT_EQ(hh.x1, 32);  // ceil((64 - 1) / 2)
    EXPECT_EQ(hh.y0, 0);
    EXPECT_EQ(hh.y1, 20);
    // The step is 2 to the power of precision plus gain less exponent: 8 + 2 - 10 = 0 gives 1.
    EXPECT_FLOAT_EQ(hh.stepsize, 1.0f);  // gain 2, expn 10
    EXPECT_EQ(hh.numbps, 10 + 2 - 1);
    // Code-blocks of 2^3 wide (half the 2^4 precinct) by 2^3 high.
    const tvx_tcd_precinct_t &hp = hh.precincts[0];
    EXPECT_EQ(hp.x0, 1);
    EXPECT_EQ(hp.x1, 8);
    EXPECT_EQ(hp.cw, 1u);
    EXPECT_EQ(hp.ch, 1u);

    const tvx_tcd_tilecomp_t &c1 = tile->comps[1];
    // The edges 3, 64 and 40 are halved and rounded up: 2, 32 and 20.
    EXPECT_EQ(c1.x0, 2);
    EXPECT_EQ(c1.x1, 32);
    EXPECT_EQ(c1.y1, 20);

    // The second tile is narrower; the arrays stay and are walked on destruction.
    const TVX_UINT32 cap = c0.resolutions[2].bands[0].precincts_data_size;
    rd.tcp(1);
    ASSERT_TRUE(tvx_tcd_init_decode_tile(tcd, 1, &rd.mgr)) << rd.all_errors();
    EXPECT_EQ(tile->x0, 64);
    // The tile is cut at the image edge, 6 columns wide. The references taken from the first tile
    // still serve here because the tree is rebuilt in place.
    EXPECT_EQ(tile->x1, 70);
    // The precinct array keeps the size it had for the wider tile, although one column of
    // precincts is now in use. Code that walks the array on release has to go by this size and not
    // by pw * ph.
    EXPECT_EQ(c0.resolutions[2].bands[0].precincts_data_size, cap);
    EXPECT_EQ(c0.resolutions[2].pw, 1u);
}

TEST(J2kHeader, TileTreeRefusals) {
    struct Case {
        // poke changes the decoder after a good header, to reach states that the header checks
        // would not let through.
        const char *name;
        Siz siz;
        std::function<void(tvx_j2k_t *)> poke;
        uint32_t tile;
        std::string message;
    };
    // Four tiles of 8 x 8. With the right edge moved to 8, tile 1 starts on the edge and is empty;
    // with the bottom edge there, the same goes for tile 2 in the second row.
    const Siz grid{.x1 = 16, .y1 = 16};
    const std::vector<Case> cases = {
        {"tile_origin_at_right_edge", grid, [](tvx_j2k_t *j) { j->m_private_image->x1 = 8; }, 1,
         "Tile X coordinates are not supported\n"},
        {"tile_origin_at_bottom_edge", grid, [](tvx_j2k_t *j) { j->m_private_image->y1 = 8; }, 2,
         "Tile Y coordinates are not supported\n"},
        {"no_resolution", grid,
         [](tvx_j2k_t *j) {
             // The tile needs arrays of its own first. Without this the zero would be written into
             // the defaults, which the other tiles share.
             ASSERT_TRUE(tvx_j2k_tile_own_params(j, &j->m_cp.tcps[3], nullptr));
             j->m_cp.tcps[3].tccps[0].numresolutions = 0;
         },
         3, "tiles require at least one resolution\n"},
        {"precinct_grid_beyond_int_max", Siz{.x1 = 0x7FFFFFFFu, .x0 = 0x7FFFFF00u, .tdx = 0x100, .tx0 = 0x7FFFFF00u},
         [](tvx_j2k_t *) {}, 0, "Integer overflow\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reader rd;
        Cs cs = header(c.siz);
        ASSERT_TRUE(rd.read(cs.sot())) << rd.all_errors();
        // Must come before poke, which works on a tile that already has its defaults. In the last
        // case poke does nothing: the image ends at 0x7FFFFFFF, and rounding that up to a precinct
        // of 2^15 gives 0x80000000, beyond the range of a signed int.
        rd.tcp(c.tile);
        c.poke(rd.j2k);
        EXPECT_FALSE(tvx_tcd_init_decode_tile(rd.j2k->m_tcd, c.tile, &rd.mgr));
        EXPECT_EQ(rd.count_error(c.message), 1) << rd.all_errors();
        EXPECT_EQ(rd.errors.size(), 1u);
    }
}

TEST(J2kHeader, TileTreeWithReductionAboveTheLevels) {
    Reader rd;
    ASSERT_TRUE(rd.read(with_cod(cod_body(0, 0, 1, 0, 1))));
    // Written straight into the parameters, since both the COD reader and
    // tvx_j2k_set_decoded_resolution_factor refuse such a value.
    rd.j2k->m_cp.m_specific_param.m_dec.m_reduce = 5;
    rd.tcp(0);
    ASSERT_TRUE(tvx_tcd_init_decode_tile(rd.j2k->m_tcd, 0, &rd.mgr));
    // One resolution is the least that is kept. With 2 resolutions a reduction of 5 must not wrap
    // round to a huge unsigned number.
    EXPECT_EQ(rd.j2k->m_tcd->tcd_image->tiles->comps[0].minimum_num_resolutions, 1u);
    // The boundary case: 2 - 2 would give 0, and 1 is kept.
    rd.j2k->m_cp.m_specific_param.m_dec.m_reduce = 2;
    ASSERT_TRUE(tvx_tcd_init_decode_tile(rd.j2k->m_tcd, 0, &rd.mgr));
    EXPECT_EQ(rd.j2k->m_tcd->tcd_image->tiles->comps[0].minimum_num_resolutions, 1u);
}

TEST(J2kHeader, TcdCreateInitDestroy) {
    // A null pointer is accepted, so cleanup code need not check for it.
    tvx_tcd_destroy(nullptr);
    tvx_tcd_t *tcd = tvx_tcd_create(TVX_TRUE);
    ASSERT_NE(tcd, nullptr);
    EXPECT_TRUE(tcd->m_is_decoder);
    ASSERT_NE(tcd->tcd_image, nullptr);
    // The tile storage is made by tvx_tcd_init, so destroying the coder straight after its
    // creation has to cope with none.
    EXPECT_EQ(tcd->tcd_image->tiles, nullptr);
    tvx_tcd_destroy(tcd);

    tvx_image_cmptparm_t parms[3] = {};
    for (auto &p : parms) p.dx = p.dy = 1, p.prec = 8, p.w = p.h = 4;
    tvx_image_t *img = tvx_image_create(3, parms, TVX_CLRSPC_SRGB);
    ASSERT_NE(img, nullptr);
    tvx_cp_t cp{};
    cp.m_is_decoder = 1;
    tcd = tvx_tcd_create(TVX_TRUE);
    // Stores the pointers to img and cp without copying them, as the checks below show. Both must
    // therefore outlive the coder.
    ASSERT_TRUE(tvx_tcd_init(tcd, img, &cp, nullptr));
    EXPECT_EQ(tcd->tcd_image->tiles->numcomps, 3u);
    EXPECT_EQ(tcd->image, img);
    EXPECT_EQ(tcd->cp, &cp);
    EXPECT_EQ(tcd->tp_pos, 0);
    // The coder goes first and does not free the image it points to; the test still owns img and
    // destroys it afterwards.
    tvx_tcd_destroy(tcd);
    tvx_image_destroy(img);
}

}  // namespace
