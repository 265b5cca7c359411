// Tile-part reading and the tile loop on small hand-built codestreams: the
// messages of malformed tile-parts, packed headers and multi-component
// markers; which tiles a window decodes; single tiles, component subsets and
// reduced sizes. Packets are empty (one 0x00 header byte each), so every
// sample decodes to its component's DC level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codestream_builder.h"
#include "j2k.h"
#include "tcd.h"
#include "test_util.h"

namespace {

using tvxtest::Bytes;
using tvxtest::Messages;
using tvxtest::Body;

// ---------------------------------------------------------------- builders

// A 16 x 16 tile of one 8-bit component, no wavelet levels.
struct Layout : tvxtest::Layout {
    // Image and tile share the same 16 x 16 extent, so the default stream has exactly one tile.
    // Tests that need more raise x1 or y1 and leave tdx and tdy alone: x1 = 32 gives two tiles
    // side by side. Without wavelet levels there is one resolution, hence one packet per layer and
    // component, which is why a body of {0} completes a one-layer tile.
    Layout() {
        x1 = y1 = tdx = tdy = 16;
        levels = 0;
    }
};

// The default argument is the Layout of this file, so Cs() starts from the 16 x 16 single-tile
// settings rather than from those of the base layout.
struct Cs : tvxtest::Codestream {
    explicit Cs(const Layout &layout = {}) : Codestream(layout) {}
};

// Decodes through the public interface, the header read at once.
struct Decoder : tvxtest::Session {
    // decode_ok holds the result of the latest decode or decode_window call and stays false if
    // neither ran. TileParts relies on that before it looks at any sample.
    bool header_ok = false, decode_ok = false;

    // The header is read during construction and its result kept in header_ok instead of being
    // asserted, so cases whose main header must fail can still build a Decoder and inspect its
    // messages.
    explicit Decoder(const std::vector<uint8_t> &bytes, bool strict = true, uint32_t reduce = 0)
        : Session(bytes, {.reduce = reduce, .strict = strict}) {
        header_ok = header();
    }
    // A failed header short-circuits to false without entering Session::decode, so the messages
    // then come from the header alone. The single = is deliberate: it stores the result and
    // returns it.
    bool decode() { return decode_ok = header_ok && Session::decode(); }
    bool decode_window(int x0, int y0, int x1, int y1) {
        return decode_ok = header_ok && Session::decode_window(x0, y0, x1, y1);
    }
    // Picks the per-tile completion messages out of the info log, in the order they were logged.
    // Their numbers count from one: tile index 4 of nine reads "Tile 5/9", whereas
    // tvx_get_decoded_tile and the SOT marker count from zero.
    std::vector<std::string> decoded_tiles() const {
        std::vector<std::string> out;
        for (const auto &m : msgs.infos)
            if (m.find(" has been decoded.") != std::string::npos) out.push_back(m);
        return out;
    }
};

// ---------------------------------------------------------------- error paths

struct Case {
    const char *name;
    // Called inside the test body, so listing the cases builds no codestream; each stream is made
    // when its own test runs.
    std::function<std::vector<uint8_t>()> build;
    // Decides whether some stream-length faults are errors or only warnings. The psot_past_end and
    // no_eoc_after_the_last_tile pairs use the same bytes with both settings.
    bool strict;
    bool header_ok;       // tvx_read_header succeeds
    bool decode_ok;       // tvx_decode succeeds (when the header did)
    // Null is a demand too: the test then requires that no error at all was reported.
    const char *error;    // expected among the errors, or null
    // Null makes no demand: warnings the case does not mention pass unnoticed.
    const char *warning;  // expected among the warnings, or null
};

// Body of a PPM segment: the index byte Zppm, then rest, which holds chunks made of a four-byte
// big-endian length Nppm and that many packet header bytes. With rest {0, 0, 0, 1, 0} there is one
// chunk of length 1 holding a single empty packet header.
Body ppm_body(uint8_t z, const Body &rest) {
    Bytes b;
    b.u8(z).raw(rest);
    return b.v;
}

// Each entry lists name, builder, strict, header_ok, decode_ok, error and warning. Faults in the
// main header set header_ok false, while faults in tile-parts leave it true and set decode_ok
// false, because tile-parts are read only by the decode. To add a case, decide first which of the
// two calls meets the fault.
std::vector<Case> cases() {
    const Layout one;
    return {
        {"whole_single_tile", [] { return Cs().main().all_tiles().eoc().bytes(); }, true, true, true, nullptr, nullptr},
        {"sot_body_not_8_bytes",
         [] {
             Cs c;
             c.main();
             // Written by hand to get a wrong segment length: Lsot is 11 instead of 10, so after
             // the two length bytes the body has 9 bytes (2 + 4 + 1 + 1 and one extra) where SOT
             // has 8.
             c.b.u16(0xFF90).u16(11).u16(0).u32(15).u8(0).u8(1).u8(0);
             // SOD followed by one empty packet header.
             return c.raw({0xFF, 0x93, 0}).eoc().bytes();
         },
         true, true, false, "Error reading SOT marker\n", nullptr},
        {"invalid_tile_number", [] { return Cs().main().tile_part(1, 0, 1, {0}).eoc().bytes(); }, true, true, false,
         "Invalid tile number 1\n", nullptr},
        {"tpsot_out_of_order", [] { return Cs().main().tile_part(0, 1, 2, {0}).eoc().bytes(); }, true, true, false,
         "Invalid tile part index for tile number 0. Got 1, expected 0\n", nullptr},
        {"psot_below_12", [] { return Cs().main().tile_part(0, 0, 1, {0}, {}, 5).eoc().bytes(); }, true, true, false,
         "Psot value is not correct regards to the JPEG2000 norm: 5.\n", nullptr},
        {"psot_13", [] { return Cs().main().tile_part(0, 0, 1, {0}, {}, 13).eoc().bytes(); }, true, true, false,
         "Psot value is not correct regards to the JPEG2000 norm: 13.\n", nullptr},
        {"empty_tile_part_psot_12",
         [] { return Cs().main().tile_part(0, 0, 2, {0}).tile_part(0, 1, 2, {}, {}, 12).eoc().bytes(); }, true, true,
         true, nullptr, "Empty SOT marker detected: Psot=12.\n"},
        {"psot_past_end_strict",
         [] {
             // Psot covers the 12-byte SOT segment, the 2-byte SOD and the data. The real
             // tile-part is 12 + 2 + 1 = 15 bytes, but 54 are announced, and with no EOC appended
             // the stream ends 39 bytes before the announced end.
             auto v = Cs().main().tile_part(0, 0, 1, {0}, {}, 12 + 2 + 40).bytes();
             return v;
         },
         true, true, false, "Tile part length size inconsistent with stream length\n", nullptr},
        {"psot_past_end_lenient",
         [] {
             // The same bytes as in the strict case: here the decoder warns, takes what data there
             // is and succeeds.
             auto v = Cs().main().tile_part(0, 0, 1, {0}, {}, 12 + 2 + 40).bytes();
             return v;
         },
         false, true, true, nullptr, "Tile part length size inconsistent with stream length\n"},
        {"tnsot_counted_from_one_is_repaired",
         [] { return Cs().main().tile_part(0, 0, 1, {0}).tile_part(0, 1, 1, {}).eoc().bytes(); }, true, true, true,
         nullptr, "Non conformant codestream TPsot==TNsot.\n"},
        {"tpsot_beyond_a_smaller_tnsot",
         [] { return Cs().main().tile_part(0, 0, 3, {0}).tile_part(0, 1, 1, {}).eoc().bytes(); }, true, true, false,
         "In SOT marker, TPSot (1) is not valid regards to the current number of tile-part (header) (1), giving "
         "up\n",
         nullptr},
        // Tile 0 is decoded after its only announced tile-part; one more
        // follows before tile 1.
        {"tpsot_beyond_the_known_count",
         [] {
             Layout l;
             l.x1 = 32;
             // The second tile-part has TNsot 0, which means the count is not given there. TPsot 1
             // is therefore checked against the count of 1 from the first tile-part, and index 1
             // is out of range.
             return Cs(l).main().tile_part(0, 0, 1, {0}).tile_part(0, 1, 0, {}).tile_part(1, 0, 1, {0}).eoc().bytes();
         },
         true, true, false,
         "In SOT marker, TPSot (1) is not valid regards to the previous number of tile-part (1), giving up\n", nullptr},
        {"marker_longer_than_the_tile_part",
         [] {
             return Cs()
                 .main()
                 .tile_part(
                     0, 0, 1, {0},
                     [](Bytes &h) {
                         // The comment segment takes 2 + 2 + 4 = 8 bytes, but the Psot below is
                         // still 12 + 2 + 1, as if it were absent. Only 3 bytes remain after SOT,
                         // fewer than the segment needs.
                         h.segment(0xFF64, {0, 1, 'a', 'b'});
                     },
                     12 + 2 + 1)
                 .eoc()
                 .bytes();
         },
         true, true, false, "Sot length is less than marker size + marker ID\n", nullptr},
        // A Psot = 0 tile-part runs to EOC and may still carry segments.
        {"psot_zero_with_a_comment",
         [] {
             return Cs()
                 .main()
                 .tile_part(
                     0, 0, 1, {0},
                     [](Bytes &h) {
                         h.segment(0xFF64, {0, 1, 'a', 'b'});
                     },
                     0)
                 .eoc()
                 .bytes();
         },
         true, true, true, nullptr, nullptr},
        {"unknown_marker_in_tile_part_header",
         [] {
             // An unknown marker is fatal in a tile-part header. In the main header the same code
             // 0xFF41 is skipped with a warning, as the unknown_segment cases show.
             return Cs().main().tile_part(0, 0, 1, {0}, [](Bytes &h) { h.segment(0xFF41, {1, 2}); }).eoc().bytes();
         },
         true, true, false, "Not sure how that happened.\n", nullptr},
        // ---- tile-part header segments
        {"tile_part_segment_length_below_2",
         [] { return Cs().main().tile_part(0, 0, 1, {0}, [](Bytes &h) { h.u16(0xFF64).u16(1); }).eoc().bytes(); }, true,
         true, false, "Inconsistent marker size\n", nullptr},
        // Psot = 0: only what is left of the stream bounds the segment.
        {"tile_part_segment_past_the_stream",
         [] {
             // The length of 3000 runs far past the end of this short stream, and Psot = 0 offers
             // no tighter bound that would be checked first.
             return Cs()
                 .main()
                 .tile_part(
                     0, 0, 1, {0}, [](Bytes &h) { h.u16(0xFF64).u16(3000); }, 0)
                 .bytes();
         },
         true, true, false, "Marker size inconsistent with stream length\n", nullptr},
        {"tile_part_segment_its_handler_refuses",
         [] { return Cs().main().tile_part(0, 0, 1, {0}, [](Bytes &h) { h.segment(0xFF52, {0}); }).eoc().bytes(); },
         true, true, false, "Fail to read the current marker segment (0xff52)\n", nullptr},
        {"main_header_marker_in_tile_part",
         [] {
             // 0xFF55 is TLM, a known marker but one allowed only in the main header, so it is
             // refused for its position and not as an unknown code.
             return Cs().main().tile_part(0, 0, 1, {0}, [](Bytes &h) { h.segment(0xFF55, {0, 0x50}); }).eoc().bytes();
         },
         true, true, false, "Marker is not compliant with its position\n", nullptr},
        {"no_eoc_after_the_last_tile_strict", [] { return Cs().main().all_tiles().bytes(); }, true, true, false,
         "Stream too short\n", nullptr},
        {"no_eoc_after_the_last_tile_lenient", [] { return Cs().main().all_tiles().bytes(); }, false, true, true,
         nullptr, "Stream too short\n"},
        {"no_eoc_after_tiles_of_a_grid",
         [] {
             Layout l;
             l.x1 = 32;
             // With two tiles, the two bytes found where EOC should stand give just a warning,
             // even in strict mode, and both tiles are still decoded. Compare the single-tile case
             // below, where three stray bytes are an error.
             return Cs(l).main().all_tiles().raw({0x12, 0x34}).bytes();
         },
         true, true, true, nullptr, "Stream does not end with EOC\n"},
        {"garbage_after_the_last_tile",
         [] {
             return Cs().main().all_tiles().raw({0x12, 0x34, 0x56}).bytes();
         },
         true, true, false, "Stream too short, expected SOT\n", nullptr},
        // ---- packed headers
        {"ppm_headers",
         [] {
             return Cs()
                 .main([](auto &c) {
                     // The packet header travels in the main header, so the tile-part below has an
                     // empty body. If the body were still {0}, the header would be there twice.
                     c.seg(0xFF60, ppm_body(0, {0, 0, 0, 1, 0}));
                 })
                 .tile_part(0, 0, 1, {})
                 .eoc()
                 .bytes();
         },
         true, true, true, nullptr, nullptr},
        {"ppm_nppm_cut",
         [] {
             // Only two of the four Nppm bytes are present. The PPM data is checked as part of
             // reading the main header, so tvx_read_header itself fails.
             return Cs().main([](auto &c) { c.seg(0xFF60, ppm_body(0, {0, 0})); }).all_tiles().eoc().bytes();
         },
         true, false, false, "Not enough bytes to read Nppm\n", nullptr},
        {"ppm_chunk_longer_than_the_segments",
         [] {
             return Cs()
                 .main([](auto &c) {
                     // Nppm announces 10 bytes but 5 follow, and no further PPM segment supplies
                     // the remainder.
                     c.seg(0xFF60, ppm_body(0, {0, 0, 0, 10, 1, 2, 3, 4, 5}));
                 })
                 .all_tiles()
                 .eoc()
                 .bytes();
         },
         true, false, false, "Corrupted PPM markers\n", nullptr},
        {"ppm_only_empty_chunks",
         [] {
             // A lone chunk of length zero leaves no packet header bytes at all, and the main
             // header is refused.
             return Cs().main([](auto &c) { c.seg(0xFF60, ppm_body(0, {0, 0, 0, 0})); }).all_tiles().eoc().bytes();
         },
         true, false, false, "Not enough memory to read PPM marker\n", nullptr},
        {"ppm_z_repeated",
         [] {
             return Cs()
                 .main([](auto &c) {
                     c.seg(0xFF60, ppm_body(0, {0, 0, 0, 1, 0}));
                     // Zppm must be unique within the main header; a second segment with index 0
                     // is an error even though its content is identical.
                     c.seg(0xFF60, ppm_body(0, {0, 0, 0, 1, 0}));
                 })
                 .all_tiles()
                 .eoc()
                 .bytes();
         },
         true, false, false, "Zppm 0 already read\n", nullptr},
        {"ppt_with_ppm",
         [] {
             return Cs()
                 .main([](auto &c) {
                     c.seg(0xFF60, ppm_body(0, {0, 0, 0, 1, 0}));
                 })
                 .tile_part(0, 0, 1, {},
                            [](Bytes &h) {
                                // PPM and PPT exclude each other. The main header is valid by
                                // itself, so the conflict appears only once this tile-part header
                                // is read, hence header_ok true and decode_ok false.
                                h.segment(0xFF61, {0, 0});
                            })
                 .eoc()
                 .bytes();
         },
         true, true, false,
         "Error reading PPT marker: packet header have been previously found in the main header (PPM marker).\n",
         nullptr},
        {"ppt_headers",
         [] {
             // A PPT body is Zppt followed directly by packet header bytes, without the chunk
             // lengths that PPM has: index 0, then one empty header.
             return Cs().main().tile_part(0, 0, 1, {}, [](Bytes &h) { h.segment(0xFF61, {0, 0}); }).eoc().bytes();
         },
         true, true, true, nullptr, nullptr},
        {"ppt_z_repeated_in_one_header",
         [] {
             return Cs()
                 .main()
                 .tile_part(0, 0, 1, {},
                            [](Bytes &h) {
                                h.segment(0xFF61, {0, 0});
                                h.segment(0xFF61, {0, 0});
                            })
                 .eoc()
                 .bytes();
         },
         true, true, false, "Zppt 0 already read\n", nullptr},
        // Zppt numbers the segments of one tile-part header: it may restart.
        {"ppt_z_restarting_in_each_tile_part",
         [] {
             Layout l;
             // Two layers make two packets, and each of the two tile-part headers below supplies
             // the header of one. Both bodies are empty.
             l.layers = 2;
             return Cs(l)
                 .main()
                 .tile_part(0, 0, 2, {},
                            [](Bytes &h) {
                                h.segment(0xFF61, {0, 0});
                            })
                 .tile_part(0, 1, 2, {},
                            [](Bytes &h) {
                                h.segment(0xFF61, {0, 0});
                            })
                 .eoc()
                 .bytes();
         },
         true, true, true, nullptr, nullptr},
        {"ppt_short",
         [] { return Cs().main().tile_part(0, 0, 1, {0}, [](Bytes &h) { h.segment(0xFF61, {0}); }).eoc().bytes(); },
         true, true, false, "Error reading PPT marker\n", nullptr},
        // ---- multi-component markers
        {"mct_short",
         [] {
             // Six bytes fill the fields Zmct, Imct and Ymct, two bytes each, and leave nothing
             // for the array itself.
             return Cs().main([](auto &c) { c.seg(0xFF74, {0, 0, 0, 1, 0, 0}); }).all_tiles().bytes();
         },
         true, false, false, "Error reading MCT marker\n", nullptr},
        {"mct_multiple_records",
         [] {
             // Zmct is 1 here, which marks a continuation of a record split over segments. Such a
             // record is left out with a warning and decoding goes on.
             return Cs().main([](auto &c) { c.seg(0xFF74, {0, 1, 0, 1, 0, 0, 0}); }).all_tiles().eoc().bytes();
         },
         true, true, true, nullptr, "Cannot take in charge mct data within multiple MCT records\n"},
        {"mcc_short",
         [] {
             // Ends after the first of the two bytes that count the collections.
             return Cs().main([](auto &c) { c.seg(0xFF75, {0, 0, 1, 0, 0, 0}); }).all_tiles().bytes();
         },
         true, false, false, "Error reading MCC marker\n", nullptr},
        {"mcc_unknown_array",
         [] {
             // One collection of 1 component, decorrelation array 5 absent.
             return Cs()
                 .main([](auto &c) {
                     // The last three bytes select the arrays: the final one is the decorrelation
                     // array, the middle one the offset array, with 0 for none. Here that asks for
                     // array 5, and no MCT segment defines it.
                     c.seg(0xFF75, {0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 5});
                 })
                 .all_tiles()
                 .bytes();
         },
         true, false, false, "Error reading MCC marker\n", nullptr},
        {"mcc_shuffled_components",
         [] {
             return Cs()
                 .main([](auto &c) {
                     // The input component listed at position 0 is 1 instead of 0. Only lists in
                     // natural order are handled, so this collection is passed over with a
                     // warning, and the samples keep their usual DC level.
                     c.seg(0xFF75, {0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 0, 0});
                 })
                 .all_tiles()
                 .eoc()
                 .bytes();
         },
         true, true, true, nullptr, "Cannot take in charge collections with indix shuffle\n"},
        {"mco_length_mismatch",
         [] {
             // A count of 1 calls for one index byte, but two follow. The handler reports this as
             // a warning, and the error comes from the general failure of the marker handler, so
             // the case expects both texts.
             return Cs().main([](auto &c) { c.seg(0xFF77, {1, 0, 0}); }).all_tiles().bytes();
         },
         true, false, false, "Marker handler function failed to read the marker segment\n",
         "Error reading MCO marker\n"},
        {"mco_empty", [] { return Cs().main([](auto &c) { c.seg(0xFF77, {}); }).all_tiles().bytes(); }, true, false,
         false, "Error reading MCO marker\n", nullptr},
        {"mco_two_stages",
         [] {
             // More than one stage is declined with a warning before the indices 1 and 2 matter,
             // although no MCC defines them.
             return Cs().main([](auto &c) { c.seg(0xFF77, {2, 1, 2}); }).all_tiles().eoc().bytes();
         },
         true, true, true, nullptr, "Cannot take in charge multiple transformation stages.\n"},
        {"cbd_wrong_count",
         [] {
             // The two-byte count says 2 components while the image has 1.
             return Cs().main([](auto &c) { c.seg(0xFF78, {0, 2, 7}); }).all_tiles().bytes();
         },
         true, false, false, "Crror reading CBD marker\n", nullptr},
        {"cbd_precision_too_high",
         [] {
             // The low seven bits hold the precision minus one: 0x3f is 63, so the precision is
             // 64, above the supported 31.
             return Cs().main([](auto &c) { c.seg(0xFF78, {0, 1, 0x3f}); }).all_tiles().bytes();
         },
         true, false, false,
         "Invalid values for comp = 0 : prec=64 (should be between 1 and 38 according to the JPEG2000 norm. Torvix "
         "only supports up to 31)\n",
         nullptr},
        // ---- unknown main-header markers
        // An odd-length body starting with a COC code, which a 2-byte scan
        // from the unknown code would take for the next marker; skipped by
        // its length it is never seen, and the real markers follow at an odd
        // offset.
        {"unknown_segment_with_odd_length",
         [] {
             return Cs()
                 .main([](auto &c) {
                     // The length 5 counts its own two bytes and the three that follow, so the
                     // next marker starts 7 bytes after this one.
                     c.raw({0xFF, 0x41, 0x00, 0x05, 0xFF, 0x53, 0x11});
                 })
                 .all_tiles()
                 .eoc()
                 .bytes();
         },
         true, true, true, nullptr, "Unknown marker\n"},
        {"reserved_marker_without_segment",
         [] {
             // Codes from 0xFF30 to 0xFF3F are markers without a length field. Reading one after
             // 0xFF30 would take the second marker, 0xFF3F, for a length and jump over real
             // markers.
             return Cs().main([](auto &c) { c.raw({0xFF, 0x30, 0xFF, 0x3F}); }).all_tiles().eoc().bytes();
         },
         true, true, true, nullptr, "Unknown marker\n"},
        {"unknown_segment_longer_than_the_stream",
         [] {
             // Implausible length: the 2-byte scan takes over and finds COM.
             return Cs()
                 .main([](auto &c) {
                     c.raw({0xFF, 0x41, 0x7F, 0xFF}).seg(0xFF64, {0, 1, 'x'});
                 })
                 .all_tiles()
                 .eoc()
                 .bytes();
         },
         true, true, true, nullptr, "Unknown marker\n"},
        // ---- tools of the extensions that are not implemented
        {"atk_with_extended_capabilities",
         [] {
             Layout l;
             // The top bit of Rsiz announces extended capabilities, and only then is 0xFF79 taken
             // as ATK. The header still reads; the decode is what fails. Without the bit the same
             // segment is merely an unknown marker, as atk_code_without_extended_capabilities
             // expects.
             l.rsiz = 0x8000;
             return Cs(l).main([](auto &c) { c.seg(0xFF79, {0, 2, 1}); }).all_tiles().eoc().bytes();
         },
         true, true, false, "Arbitrary wavelet kernels (ATK marker) are not supported\n", nullptr},
        {"dfs_with_extended_capabilities",
         [] {
             Layout l;
             l.rsiz = 0x8000;
             return Cs(l).main([](auto &c) { c.seg(0xFF72, {0, 1, 1, 0x40}); }).all_tiles().eoc().bytes();
         },
         true, true, false, "Arbitrary decomposition styles (DFS marker) are not supported\n", nullptr},
        {"atk_code_without_extended_capabilities",
         [] {
             return Cs().main([](auto &c) { c.seg(0xFF79, {0, 2, 1}); }).all_tiles().eoc().bytes();
         },
         true, true, true, nullptr, "Unknown marker\n"},
    };
}

class TileParts : public ::testing::TestWithParam<Case> {};

// Runs one case from header to samples. Expected texts are looked up among the messages collected
// over both calls, so a case does not state which call produced them.
TEST_P(TileParts, ReportsAndResults) {
    const Case &c = GetParam();
    Decoder r(c.build(), c.strict);
    // This must stop the test on a mismatch: the checks below take the header result for granted.
    ASSERT_EQ(r.header_ok, c.header_ok) << r.msgs.all_errors();
    if (c.header_ok) {
        EXPECT_EQ(r.decode(), c.decode_ok) << r.msgs.all_errors();
    }
    if (c.error) {
        EXPECT_TRUE(r.msgs.has_error(c.error)) << "errors:\n" << r.msgs.all_errors();
    } else {
        EXPECT_TRUE(r.msgs.errors.empty()) << r.msgs.all_errors();
    }
    if (c.warning) {
        std::string all;
        for (auto &w : r.msgs.warnings) all += w;
        EXPECT_TRUE(r.msgs.has_warning(c.warning)) << "warnings:\n" << all;
    }
    // Samples are looked at only after a successful decode, since a failed one promises no image
    // data.
    if (r.decode_ok) {
        for (uint32_t i = 0; i < r.image->numcomps; ++i) {
            const tvx_image_comp_t &comp = r.image->comps[i];
            ASSERT_NE(comp.data, nullptr);
            // An empty packet leaves all coefficients zero, so what remains is the DC level shift:
            // 1 << 7 = 128 for 8-bit unsigned components and 0 for signed ones.
            const int32_t dc = comp.sgnd ? 0 : 1 << (comp.prec - 1);
            EXPECT_TRUE(
                std::all_of(comp.data, comp.data + (size_t)comp.w * comp.h, [&](int32_t v) { return v == dc; }));
        }
    }
}

// The case name becomes part of the test name, so it must be unique in the list and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(J2kTiles, TileParts, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- windows and tiles

// 3 x 3 tiles of 16 x 16.
Layout grid() {
    // Tiles are numbered row by row from 0 to 8, so tile index 5 is column 2 of row 1. The window
    // and single-tile tests depend on this numbering.
    Layout l;
    l.x1 = l.y1 = 48;
    return l;
}

std::vector<uint8_t> grid_stream(bool with_tlm) {
    Cs c(grid());
    c.main([&](auto &cs) {
        if (!with_tlm) return;
        // Ttlm 1 byte, Ptlm 4 bytes: every tile-part is 12 + 2 + 1 bytes.
        Body tlm{0, 0x50};
        // The listed lengths must agree with the tile-parts that all_tiles writes. More layers,
        // components or levels in grid() would make them longer than 15 bytes.
        for (uint8_t t = 0; t < 9; ++t) tlm.insert(tlm.end(), {t, 0, 0, 0, 15});
        cs.seg(0xFF55, tlm);
    });
    return c.all_tiles().eoc().bytes();
}

TEST(J2kTiles, WindowDecodesOnlyTheTilesItTouches) {
    for (bool tlm : {false, true}) {
        SCOPED_TRACE(tlm ? "with TLM" : "without TLM");
        Decoder r(grid_stream(tlm));
        // Columns 17 to 30 lie within tile column 1 (16 to 32) and rows 20 to 31 within tile row
        // 1, so only index 1 x 3 + 1 = 4 is touched, logged as tile 5. The image takes the size of
        // the window, 30 - 17 by 31 - 20.
        ASSERT_TRUE(r.decode_window(17, 20, 30, 31)) << r.msgs.all_errors();
        EXPECT_EQ(r.decoded_tiles(), std::vector<std::string>{"Tile 5/9 has been decoded.\n"});
        EXPECT_EQ(r.image->comps[0].w, 13u);
        EXPECT_EQ(r.image->comps[0].h, 11u);
    }
    Decoder r(grid_stream(false));
    // The window spans tile columns 0 and 1 and all three rows: indices 0, 1, 3, 4, 6 and 7, each
    // logged one higher.
    ASSERT_TRUE(r.decode_window(10, 10, 20, 40)) << r.msgs.all_errors();
    EXPECT_EQ(r.decoded_tiles(),
              (std::vector<std::string>{"Tile 1/9 has been decoded.\n", "Tile 2/9 has been decoded.\n",
                                        "Tile 4/9 has been decoded.\n", "Tile 5/9 has been decoded.\n",
                                        "Tile 7/9 has been decoded.\n", "Tile 8/9 has been decoded.\n"}));
}

// A tile the stream never carries leaves zeros where it lies, whether the
// output plane's memory is fresh from the system or was used before.
TEST(J2kTiles, TileLeftOutOfTheStreamStaysZero) {
    Layout l;
    l.x1 = 1024;
    l.y1 = 512;
    l.tdx = 512;
    l.tdy = 512;
    // Tile 0 gets one zero byte for each packet of the layout. Tile 1, the right half of the
    // image, has no tile-part, and the decode must still succeed in strict mode.
    const std::vector<uint8_t> stream = Cs(l).main().tile_part(0, 0, 1, Body(l.packets(), 0)).eoc().bytes();
    for (bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "memory used before" : "fresh memory");
        if (reused) {
            // Same byte count as the output plane, 1024 x 512 x 4, so that the decoder's
            // allocation can be handed this block again with its old content. A different size
            // would make that less likely and the second pass would prove less.
            void *p = tvx_image_data_alloc(size_t(l.x1) * l.y1 * sizeof(int32_t));
            ASSERT_NE(p, nullptr);
            memset(p, 0x5A, size_t(l.x1) * l.y1 * sizeof(int32_t));
            tvx_image_data_free(p);
        }
        Decoder r(stream);
        ASSERT_TRUE(r.decode()) << r.msgs.all_errors();
        const tvx_image_comp_t &comp = r.image->comps[0];
        ASSERT_EQ(comp.w, 1024u);
        ASSERT_EQ(comp.h, 512u);
        for (uint32_t y = 0; y < comp.h; y += 37) {
            const int32_t *row = comp.data + size_t(y) * comp.w;
            // The two halves must differ: 128 where an empty tile was decoded, 0 where there was
            // no tile. Zeros therefore cannot come from decoding, and a leftover 0x5A pattern
            // would fail as well.
            EXPECT_TRUE(std::all_of(row, row + 512, [](int32_t v) { return v == 128; })) << "row " << y;
            EXPECT_TRUE(std::all_of(row + 512, row + 1024, [](int32_t v) { return v == 0; })) << "row " << y;
        }
    }
}

TEST(J2kTiles, GetTileDecodesThatTileIntoTheImage) {
    Decoder r(grid_stream(false));
    ASSERT_TRUE(r.header_ok);
    // Index 5 is column 2, row 1, and the image bounds shrink to that tile: x from 32 to 48 and y
    // from 16 to 32.
    ASSERT_TRUE(tvx_get_decoded_tile(r.codec, r.stream, r.image, 5)) << r.msgs.all_errors();
    EXPECT_EQ(r.image->x0, 32u);
    EXPECT_EQ(r.image->y0, 16u);
    EXPECT_EQ(r.image->x1, 48u);
    EXPECT_EQ(r.image->y1, 32u);
    ASSERT_NE(r.image->comps[0].data, nullptr);
    EXPECT_EQ(r.image->comps[0].w * r.image->comps[0].h, 256u);
    EXPECT_EQ(r.image->comps[0].data[0], 128);
    // Another tile from the same codec.
    ASSERT_TRUE(tvx_get_decoded_tile(r.codec, r.stream, r.image, 0)) << r.msgs.all_errors();
    EXPECT_EQ(r.image->x0, 0u);
    EXPECT_EQ(r.image->x1, 16u);
    // Valid indices end at 8, so 9 is the first one refused. The two successful calls before it
    // show that the codec can go from tile 5 back to tile 0.
    EXPECT_FALSE(tvx_get_decoded_tile(r.codec, r.stream, r.image, 9));
    EXPECT_TRUE(r.msgs.has_error("Tile index provided by the user is incorrect 9 (max = 8) \n"));
}

TEST(J2kTiles, ComponentSubsetKeepsTheOrderAsked) {
    Layout l;
    // Each value is a component's precision minus one, with the top bit set for signed: 0x87 is
    // signed with 7 + 1 = 8 bits.
    l.comps = {{7}, {0x87}, {3}};  // 8-bit unsigned, 8-bit signed, 4-bit unsigned
    Decoder r(Cs(l).main().all_tiles().eoc().bytes());
    ASSERT_TRUE(r.header_ok);
    // Output slot 0 must become component 2 (4 bits, level 1 << 3 = 8) and slot 1 component 0 (8
    // bits, level 128). Sorting the request would swap the two.
    const TVX_UINT32 comps[] = {2, 0};
    ASSERT_TRUE(tvx_set_decoded_components(r.codec, 2, comps, TVX_FALSE));
    ASSERT_TRUE(r.decode()) << r.msgs.all_errors();
    ASSERT_EQ(r.image->numcomps, 2u);
    EXPECT_EQ(r.image->comps[0].prec, 4u);
    EXPECT_EQ(r.image->comps[0].data[0], 8);
    EXPECT_EQ(r.image->comps[1].prec, 8u);
    EXPECT_EQ(r.image->comps[1].data[0], 128);
}

TEST(J2kTiles, ReductionGivesTheReducedGridSizes) {
    Layout l;
    l.x0 = 3;
    l.y0 = 5;
    l.x1 = 36;
    l.y1 = 22;
    // One tile larger than the image, so the odd origin (3, 5) alone shapes the sizes.
    l.tdx = l.tdy = 64;
    l.levels = 3;
    for (uint32_t r = 0; r <= 3; ++r) {
        Decoder run(Cs(l).main().all_tiles().eoc().bytes(), true, r);
        ASSERT_TRUE(run.decode()) << run.msgs.all_errors();
        auto ceil_shift = [](uint32_t v, uint32_t n) { return (v + (1u << n) - 1) >> n; };
        // Both edges are rounded up before subtracting. For r = 1 the width is 18 - 2 = 16, while
        // halving the full width of 33 and rounding up would give 17. For r = 3 it is 5 - 1 = 4.
        EXPECT_EQ(run.image->comps[0].w, ceil_shift(36, r) - ceil_shift(3, r)) << "r=" << r;
        EXPECT_EQ(run.image->comps[0].h, ceil_shift(22, r) - ceil_shift(5, r)) << "r=" << r;
    }
}

// The first POC of a tile's tile-part headers replaces the main header's for
// that tile; a later one of the same tile adds to it.
TEST(J2kTiles, TilePartPocReplacesTheMainHeaderPoc) {
    Layout l;
    l.layers = 1;
    // One progression: resolution and component start at 0, the layer end is the two bytes 0, 1,
    // the resolution and component ends are 1, and prg is the order. Orders 1, 2 and 4 are RLCP,
    // RPCL and CPRL, so each of the three POC segments below can be recognised by its order.
    auto poc = [](uint8_t prg) { return Body{0, 0, 0, 1, 1, 1, prg}; };
    Cs c(l);
    c.main([&](auto &cs) { cs.seg(0xFF5F, poc(1)); });
    c.tile_part(0, 0, 2, {0}, [&](Bytes &h) { h.segment(0xFF5F, poc(2)); });
    c.tile_part(0, 1, 2, {}, [&](Bytes &h) { h.segment(0xFF5F, poc(4)); });
    const auto bytes = c.eoc().bytes();

    tvxtest::CodestreamReader rd;
    TVX_UINT32 tile;
    ASSERT_TRUE(rd.read_first_tile_part(bytes, &tile)) << rd.all_errors();
    const tvx_j2k_t *j2k = rd.j2k;
    const tvx_tcp_t &tcp = j2k->m_cp.tcps[0];
    // Two entries are stored while numpocs is 1, so it is the index of the last entry and not a
    // count. Had the main header's POC been kept, RLCP would stand in pocs[0].
    EXPECT_EQ(tcp.numpocs, 1u);
    EXPECT_EQ(tcp.pocs[0].prg, TVX_RPCL);
    EXPECT_EQ(tcp.pocs[1].prg, TVX_CPRL);
    // The main header's own parameters keep their POC, since a tile changes only its own set.
    EXPECT_EQ(j2k->m_specific_param.m_decoder.m_default_tcp->pocs[0].prg, TVX_RLCP);
}

// PPM chunks follow the tile-parts in codestream order: with tile-parts of
// two tiles interleaved, tile 1's headers are its own two chunks.
TEST(J2kTiles, PpmChunksGoToTheirTilePartsInCodestreamOrder) {
    Layout l;
    l.x1 = 32;
    l.layers = 2;
    Cs c(l);
    // Chunk sizes 1, 2, 3, 4 tell the chunks apart.
    c.main([](auto &cs) {
        // In stream order the chunks start with 0xA0, 0xB0, 0xC0 and 0xD0 and belong to tile 0,
        // tile 1, tile 0 and tile 1. The bytes are only labels, not usable packet headers, which
        // is fine because this test inspects the reader's state and decodes no packets.
        cs.seg(0xFF60, ppm_body(0, {0, 0, 0,    1,    0xA0, 0, 0, 0, 2, 0xB0, 0xB1, 0,    0,
                                    0, 3, 0xC0, 0xC1, 0xC2, 0, 0, 0, 4, 0xD0, 0xD1, 0xD2, 0xD3}));
    });
    c.tile_part(0, 0, 2, {}).tile_part(1, 0, 2, {}).tile_part(0, 1, 2, {}).tile_part(1, 1, 2, {});
    const auto bytes = c.eoc().bytes();

    tvxtest::CodestreamReader rd;
    TVX_UINT32 tile;
    ASSERT_TRUE(rd.read_first_tile_part(bytes, &tile)) << rd.all_errors();
    const tvx_j2k_t *j2k = rd.j2k;
    EXPECT_EQ(tile, 0u);
    const tvx_tcp_t &t0 = j2k->m_cp.tcps[0];
    const tvx_tcp_t &t1 = j2k->m_cp.tcps[1];
    // Tile 0 holds its first and third chunks joined in order. Reading stops once both its
    // tile-parts are in, so the fourth chunk has not been assigned yet.
    EXPECT_EQ(std::vector<uint8_t>(t0.m_packed_headers, t0.m_packed_headers + t0.m_packed_headers_size),
              (std::vector<uint8_t>{0xA0, 0xC0, 0xC1, 0xC2}));
    // Tile 1 has had its first tile-part only: the second chunk.
    EXPECT_EQ(std::vector<uint8_t>(t1.m_packed_headers, t1.m_packed_headers + t1.m_packed_headers_size),
              (std::vector<uint8_t>{0xB0, 0xB1}));
}

TEST(J2kTiles, MctRecordIndexAndTypesFromImct) {
    Cs c;
    // Imct is 0x0601. The low byte is the index, 1; the next two bits, binary 10, are the array
    // type, offset; the two above, binary 01, are the element type, int32. After six bytes of
    // fields, the four remaining bytes are the single element.
    c.main([](auto &cs) { cs.seg(0xFF74, {0, 0, 0x06, 0x01, 0, 0, 0, 0, 0, 7}); });
    const auto bytes = c.all_tiles().eoc().bytes();
    tvxtest::CodestreamReader rd;
    ASSERT_TRUE(rd.read(bytes)) << rd.all_errors();
    const tvx_tcp_t &tcp = *rd.j2k->m_specific_param.m_decoder.m_default_tcp;
    ASSERT_EQ(tcp.m_nb_mct_records, 1u);
    EXPECT_EQ(tcp.m_mct_records[0].m_index, 1u);
    EXPECT_EQ(tcp.m_mct_records[0].m_array_type, MCT_TYPE_OFFSET);
    EXPECT_EQ(tcp.m_mct_records[0].m_element_type, MCT_TYPE_INT32);
    EXPECT_EQ(tcp.m_mct_records[0].m_data_size, 4u);
}

// An MCO naming an MCC whose offset array is an MCT record: the offsets
// replace the DC level shift of every component.
TEST(J2kTiles, MccOffsetsReplaceTheDcLevelShift) {
    Cs c;
    // The order matters: MCT defines array 1, MCC 3 refers to it, and MCO selects MCC 3. An MCC
    // whose array is not yet known is an error, as mcc_unknown_array shows.
    c.main([](auto &cs) {
        // MCT index 1, offset array of one int32: 5.
        cs.seg(0xFF74, {0, 0, 0x06, 0x01, 0, 0, 0, 0, 0, 5});
        // MCC index 3: one collection, 1 component in and out, offset array 1.
        cs.seg(0xFF75, {0, 0, 3, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0});
        cs.seg(0xFF77, {1, 3});
    });
    Decoder r(c.all_tiles().eoc().bytes());
    ASSERT_TRUE(r.decode()) << r.msgs.all_errors();
    // The sample is 5 and not 128 + 5, so the offset takes the place of the usual shift instead of
    // being added to it.
    EXPECT_EQ(r.image->comps[0].data[0], 5);
}

TEST(J2kTiles, ElementConvertersReadBigEndian) {
    const uint8_t two[] = {0xFF, 0xFE};
    float f = 0;
    tvx_j2k_read_int16_to_float(two, &f, 1);
    // Sixteen-bit elements are read as unsigned: 0xFFFE gives 65534, not -2, whereas the 32-bit
    // converter below keeps the sign.
    EXPECT_EQ(f, 65534.0f);
    const uint8_t neg[] = {0xFF, 0xFF, 0xFF, 0xFE};
    int32_t i = 0;
    tvx_j2k_read_int32_to_int32(neg, &i, 1);
    EXPECT_EQ(i, -2);
    // The exponent field 0x43E is 1086, and 1086 - 1023 = 63 with an empty mantissa. Converting
    // such a value directly to int32_t is undefined in C++, so the converter has to clamp it.
    const uint8_t big_double[] = {0x43, 0xE0, 0, 0, 0, 0, 0, 0};  // 2^63: saturates
    tvx_j2k_read_float64_to_int32(big_double, &i, 1);
    EXPECT_EQ(i, INT32_MAX);
}

}  // namespace

namespace {

// The caller's own tile loop: each tile's header, then its samples copied
// into the caller's buffer.
TEST(J2kTiles, TileByTileThroughThePublicInterface) {
    Decoder r(grid_stream(false));
    ASSERT_TRUE(r.header_ok);
    std::vector<uint32_t> tiles;
    for (;;) {
        TVX_UINT32 tile = 0, size = 0, comps = 0;
        TVX_INT32 x0, y0, x1, y1;
        TVX_BOOL go_on = TVX_FALSE;
        // The end of the tiles is not a failure: the call still returns true and clears go_on.
        // Both have to be checked, and the size and bounds mean nothing once go_on is false.
        ASSERT_TRUE(tvx_read_tile_header(r.codec, r.stream, &tile, &size, &x0, &y0, &x1, &y1, &comps, &go_on))
            << r.msgs.all_errors();
        if (!go_on) break;
        EXPECT_EQ(size, 256u);  // 16 x 16 one-byte samples
        EXPECT_EQ(x1 - x0, 16);
        std::vector<uint8_t> buf(size);
        // The index must be the one the header call just returned, and the buffer must have the
        // size it reported.
        ASSERT_TRUE(tvx_decode_tile_data(r.codec, tile, buf.data(), size, r.stream)) << r.msgs.all_errors();
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == 128; }));
        tiles.push_back(tile);
    }
    EXPECT_EQ(tiles, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace

namespace {

// A single-tile codestream keeps its data after a window decode, so that
// another window, or the whole image, decodes without reading it again.
TEST(J2kTiles, SingleTileDecodesAgainWithAnotherWindow) {
    for (bool ppt : {false, true}) {
        SCOPED_TRACE(ppt ? "PPT" : "headers in the packets");
        Cs c;
        c.main();
        if (ppt) {
            // With PPT the packet headers are stored apart from the tile's data, so they too must
            // survive the first decode for the later windows to work.
            c.tile_part(0, 0, 1, {}, [](Bytes &h) { h.segment(0xFF61, {0, 0}); });
        } else {
            c.tile_part(0, 0, 1, {0});
        }
        Decoder r(c.eoc().bytes());
        ASSERT_TRUE(r.decode_window(0, 0, 8, 8)) << r.msgs.all_errors();
        EXPECT_EQ(r.image->comps[0].w, 8u);
        // Four zeros select the whole image, so the width returns to 16 although the previous
        // decode had narrowed it to 8. Index 255 below is the last sample of the 16 x 16 tile.
        ASSERT_TRUE(r.decode_window(0, 0, 0, 0)) << r.msgs.all_errors();
        EXPECT_EQ(r.image->comps[0].w, 16u);
        ASSERT_NE(r.image->comps[0].data, nullptr);
        EXPECT_EQ(r.image->comps[0].data[255], 128);
        // Narrowing again after a whole-image decode checks the other direction.
        ASSERT_TRUE(r.decode_window(4, 4, 12, 12)) << r.msgs.all_errors();
        EXPECT_EQ(r.image->comps[0].h, 8u);
    }
}

}  // namespace

namespace {

// The flat copy of a large tile is shared out among workers: every byte
// lands where the single-threaded copy puts it.
std::vector<uint8_t> tiles_flat(const std::vector<uint8_t> &bytes, int threads, uint32_t reduce) {
    // Returns the samples of all tiles one after another, in the order they are read. A failure is
    // recorded and the bytes gathered so far are returned, since the fatal ASSERT macros cannot be
    // used in a function that returns a value.
    tvxtest::Session s(bytes, {.threads = threads, .reduce = reduce});
    std::vector<uint8_t> out;
    EXPECT_TRUE(s.ready && s.header()) << s.msgs.all_errors();
    for (;;) {
        TVX_UINT32 tile = 0, size = 0, comps = 0;
        TVX_INT32 x0, y0, x1, y1;
        TVX_BOOL go_on = TVX_FALSE;
        if (!tvx_read_tile_header(s.codec, s.stream, &tile, &size, &x0, &y0, &x1, &y1, &comps, &go_on)) {
            ADD_FAILURE() << s.msgs.all_errors();
            break;
        }
        if (!go_on) break;
        // The offset is kept instead of a pointer because resize may move the buffer. The write
        // position is worked out from out.data() only after growing.
        const size_t at = out.size();
        out.resize(at + size);
        if (!tvx_decode_tile_data(s.codec, tile, out.data() + at, size, s.stream)) {
            ADD_FAILURE() << s.msgs.all_errors();
            break;
        }
    }
    return out;
}

TEST(J2kTiles, TileByTileWithWorkersEqualsWithout) {
    TVX_REQUIRE_CORPUS();
    // 16-bit samples (two bytes each), 2048 x 2048 in one tile; then 8-bit
    // RGB, reduced so that rows are not a power of two long.
    const struct {
        const char *file;
        uint32_t reduce;
    } cases[] = {{"part1/bench/b003_bench_gray16_2048x2048_lossless.j2k", 0},
                 {"part1/bench/b002_bench_rgb8_3840x2160_real_1bpp.j2k", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = tvxtest::read_file(tvxtest::corpus_dir() + "/" + c.file);
        ASSERT_FALSE(bytes.empty());
        const std::vector<uint8_t> one = tiles_flat(bytes, 0, c.reduce);
        // Two empty results would compare equal, so the reference must be shown to hold data
        // first.
        ASSERT_FALSE(one.empty());
        // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing both buffers, which
        // are several megabytes: 2048 x 2048 x 2 bytes for the first file.
        EXPECT_TRUE(tiles_flat(bytes, 4, c.reduce) == one);
    }
}

}  // namespace
