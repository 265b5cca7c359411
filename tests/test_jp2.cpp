// JP2 container reader on small hand-built files: the box rules, the header
// boxes, the colour checks, and how the palette, the component mapping and
// the channel definitions change the decoded image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "jp2.h"
#include "jp2_test_files.h"
#include "test_util.h"
#include "tvx_codec.h"

namespace {

using tvxtest::box;
using tvxtest::box_type;
using tvxtest::ByteVec;
using tvxtest::Bytes;
using tvxtest::cat;
using tvxtest::cdef_box;
using tvxtest::cmap_box;
using tvxtest::colr_enum_box;
using tvxtest::empty_codestream;
using tvxtest::ihdr_box;
using tvxtest::jp2_file;
using tvxtest::pclr_box;
using tvxtest::TestComp;

// One file through the public interface.
struct Jp2Run : tvxtest::Session {
    // The bytes come by value and are moved on, so a named file such as c.file is copied first and
    // can serve several runs. The codec is fixed to JP2 here, which jp2() below relies on.
    explicit Jp2Run(ByteVec bytes, unsigned flags = 0) : Session(std::move(bytes), {.codec = TVX_CODEC_JP2}, flags) {}
    // The cast holds only because the constructor picks the JP2 codec. The pointer belongs to the
    // codec, so tests may look through it but must not free it.
    tvx_jp2_t *jp2() const { return static_cast<tvx_jp2_t *>(impl()->m_codec); }
    // Gives the session's own event manager, so that a library function called directly still
    // reports into msgs.
    tvx_event_mgr_t *manager() const { return &impl()->m_event_mgr; }
    // Every message, of every level.
    std::string all() const {
        // Messages are grouped by level, errors first, and not in the order they were raised. No
        // separator is added, because the messages bring their own newline.
        std::string s;
        for (const auto *list : {&msgs.errors, &msgs.warnings, &msgs.infos})
            for (const auto &m : *list) s += m;
        return s;
    }

private:
    // The public codec handle is opaque. This cast reaches the private structure behind it, which
    // both accessors above need.
    tvx_codec_private_t *impl() const { return static_cast<tvx_codec_private_t *>(codec); }
};

// The first number is the precision in bits, the value that decides the mid-level sample an empty
// codestream decodes to.
const TestComp kGrey8 = {8, 0};
const std::vector<TestComp> kOneGrey = {kGrey8};
const std::vector<TestComp> kRgb8 = {kGrey8, kGrey8, kGrey8};

// Short local names for the boxes that open a well-formed file, so that a case reads as a plain
// list of boxes and a wrong order stands out.
ByteVec sig() { return tvxtest::signature_box(); }
ByteVec ftyp() { return tvxtest::ftyp_box(); }
// The sizes here must agree with grey_jp2c(): the reader compares the image header with the SIZ
// marker and refuses a file in which they differ.
ByteVec grey_jp2h() { return box("jp2h", cat({ihdr_box(8, 8, 1), colr_enum_box(17)})); }
ByteVec grey_jp2c() { return box("jp2c", empty_codestream(8, 8, kOneGrey)); }

// A box header with any length field, and the body that follows.
ByteVec raw_box(uint32_t lbox, const char *type, const ByteVec &rest) {
    // The length is written exactly as given and is not checked against rest. That lets a case
    // state 4, 0, 1 or 1000 whatever the body really holds.
    Bytes b;
    b.u32(lbox).u32(box_type(type)).raw(rest);
    return b.v;
}

// Writes 32-bit words one after another. A 64-bit length is given as its high word and then its
// low word, so {1, 0} stands for 2^32.
ByteVec bytes_of(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words) b.u32(w);
    return b.v;
}

// A palette of four entries in three 8-bit columns, for the mapping cases.
ByteVec small_pclr() {
    // A depth byte of 7 means 8 unsigned bits, since the format stores the depth minus one. The
    // value 10 * j + i differs for each cell: entry 2 of column 1 is 21.
    return pclr_box(4, {7, 7, 7}, [](uint32_t j, uint32_t i) { return 10 * j + i; });
}

// ---------------------------------------------------------------- messages

enum class Fails { Header, Decode, Never };
// Names the single list in which the messages of a case are looked up. The same text reported at
// another level does not satisfy the case.
enum class Level { Error, Warning, Info };

// One row of a table: a file, the stage at which it must fail, and messages that must turn up.
// Further messages at that level are allowed.
struct Case {
    const char *what;
    ByteVec file;
    // Header means that reading the header fails, and Decode that the header passes but decoding
    // fails. Never means that header, decode and end all succeed, even if something is reported.
    Fails fails;
    Level level;
    // Compared as whole strings, so the trailing newline and the spacing inside a message are part
    // of what is checked.
    std::vector<std::string> messages;
};

// Takes each file through header, decode and end, as far as it gets, then looks for the expected
// messages. The checks are EXPECT and not ASSERT, so a failing row does not hide the rows after
// it.
void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh session for each row keeps messages and codec state from leaking into the next
        // one.
        Jp2Run r(c.file);
        const bool header = r.header();
        EXPECT_EQ(header, c.fails != Fails::Header) << r.all();
        // Decoding needs the image that a successful header leaves behind, so it is skipped after
        // a failed header. For such a row the check above has already given the verdict.
        if (header) {
            const bool decoded = r.decode();
            EXPECT_EQ(decoded, c.fails != Fails::Decode) << r.all();
            // The end step is meaningful only after a full decode. It must succeed then, also for
            // rows that merely expect a warning.
            if (decoded) {
                EXPECT_TRUE(r.end()) << r.all();
            }
        }
        // Binds a reference to the list of the chosen level, so nothing is copied. It stays valid
        // while r lives, which is until the end of this pass.
        const std::vector<std::string> &got = c.level == Level::Error     ? r.msgs.errors
                                              : c.level == Level::Warning ? r.msgs.warnings
                                                                          : r.msgs.infos;
        // Each expected message is searched for on its own. Neither the order nor the number of
        // times it appears is checked.
        for (const std::string &m : c.messages)
            EXPECT_NE(std::find(got.begin(), got.end(), m), got.end()) << "missing: " << m << "got: " << r.all();
        // A failure always says why, except where the rules keep quiet.
        if (c.fails != Fails::Never && c.level == Level::Error) {
            // This catches a row that fails as expected but lists no messages and would otherwise
            // pass in silence.
            EXPECT_FALSE(r.msgs.errors.empty());
        }
    }
}

// The signature must come first, the file type second, and a header box must follow. Each row
// breaks one of these rules or damages the content of one of the two leading boxes, and all of
// them must fail while the header is read.
TEST(Jp2Boxes, SignatureAndFileType) {
    run_cases({
        {"file type box first",
         cat({ftyp(), sig(), grey_jp2h(), grey_jp2c()}),
         Fails::Header,
         Level::Error,
         {"The ftyp box must be the second box in the file.\n"}},
        {"unknown box first",
         cat({box("uuid", {1, 2, 3}), sig(), ftyp(), grey_jp2h(), grey_jp2c()}),
         Fails::Header,
         Level::Error,
         {"Malformed JP2 file format: first box must be JPEG 2000 signature box\n"}},
        {"signature one bit off",
         cat({box("jP  ", {0x0D, 0x0A, 0x87, 0x0B}), ftyp(), grey_jp2h(), grey_jp2c()}),
         Fails::Header,
         Level::Error,
         {"Error with JP Signature : bad magic number\n"}},
        {"signature of 5 bytes",
         cat({box("jP  ", {0x0D, 0x0A, 0x87, 0x0A, 0}), ftyp(), grey_jp2h(), grey_jp2c()}),
         Fails::Header,
         Level::Error,
         {"Error with JP signature Box size\n"}},
        {"two signatures",
         cat({sig(), sig(), ftyp(), grey_jp2h(), grey_jp2c()}),
         Fails::Header,
         Level::Error,
         {"The signature box must be the first box in the file.\n"}},
        {"unknown box second",
         cat({sig(), box("uuid", {}), ftyp(), grey_jp2h(), grey_jp2c()}),
         Fails::Header,
         Level::Error,
         {"Malformed JP2 file format: second box must be file type box\n"}},
        {"file type of 10 bytes",
         cat({sig(), box("ftyp", ByteVec(10, 0x20)), grey_jp2h(), grey_jp2c()}),
         Fails::Header,
         Level::Error,
         {"Error with FTYP signature Box size\n"}},
        {"header box before the file type",
         cat({sig(), grey_jp2h(), ftyp(), grey_jp2c()}),
         Fails::Header,
         Level::Error,
         {"The  box must be the first box in the file.\n"}},
        {"no header box", cat({sig(), ftyp()}), Fails::Header, Level::Error, {"JP2H box missing. Required.\n"}},
    });
}

TEST(Jp2Boxes, HeaderOrderAndLengths) {
    // A valid image header box takes 22 bytes: 8 of box header and 14 of body. This explains the
    // numbers in the row with length 1000, where 1000 - 8 = 992 bytes are needed and 22 remain.
    const ByteVec ihdr = ihdr_box(8, 8, 1);
    const ByteVec colr = colr_enum_box(17);
    // Swaps only the body of the header box and keeps the rest of the file valid, so a failure
    // comes from that body or from its disagreement with the 8 by 8 codestream.
    auto with_jp2h_body = [](const ByteVec &body) { return cat({sig(), ftyp(), box("jp2h", body), grey_jp2c()}); };
    // Top-level lengths are judged against the file, sub-box lengths against the header box around
    // them. A length below 8 cannot cover the box header, and a 64-bit length needs 16 bytes where
    // the row offers 8 + 4 = 12. A length of 0 is refused for a sub-box. In the message for size
    // 4, 75756964 is the type 'uuid' in hexadecimal.
    run_cases({
        {"codestream before the header",
         cat({sig(), ftyp(), grey_jp2c(), grey_jp2h()}),
         Fails::Header,
         Level::Error,
         {"bad placed jpeg codestream\n"}},
        {"header box without image header",
         with_jp2h_body(colr),
         Fails::Header,
         Level::Error,
         {"Stream error while reading JP2 Header box: no 'ihdr' box.\n"}},
        {"colour box before the header box",
         cat({sig(), ftyp(), colr_enum_box(16), grey_jp2h(), grey_jp2c()}),
         Fails::Never,
         Level::Warning,
         {"Found a misplaced 'colr' box outside jp2h box\n",
          "JPEG2000 Header box not read yet, 'colr' box will be ignored\n"}},
        {"box shorter than its header",
         cat({sig(), ftyp(), raw_box(4, "uuid", {}), grey_jp2h()}),
         Fails::Header,
         Level::Error,
         {"invalid box size 4 (75756964)\n"}},
        {"64-bit length of zero",
         cat({sig(), ftyp(), raw_box(1, "uuid", bytes_of({0, 0})), grey_jp2h()}),
         Fails::Header,
         Level::Error,
         {"Cannot handle box of undefined sizes\n"}},
        {"64-bit length above 2^32",
         cat({sig(), ftyp(), raw_box(1, "uuid", bytes_of({1, 0})), grey_jp2h()}),
         Fails::Header,
         Level::Error,
         {"Cannot handle box sizes higher than 2^32\n", "JP2H box missing. Required.\n"}},
        {"header box longer than the file",
         cat({sig(), ftyp(), raw_box(1000, "jp2h", ihdr)}),
         Fails::Header,
         Level::Error,
         {"Invalid box size 1000 for box 'jp2h'. Need 992 bytes, 22 bytes remaining \n"}},
        {"sub-box of 5 bytes",
         with_jp2h_body(cat({ihdr, {0, 0, 0, 5, 'c'}})),
         Fails::Header,
         Level::Error,
         {"Cannot handle box of less than 8 bytes\n", "Stream error while reading JP2 Header box\n"}},
        {"sub-box longer than the header box",
         with_jp2h_body(cat({ihdr, raw_box(100, "colr", {1, 0, 0, 0, 0, 0, 17})})),
         Fails::Header,
         Level::Error,
         {"Stream error while reading JP2 Header box: box length is inconsistent.\n"}},
        {"sub-box running to the end",
         with_jp2h_body(cat({ihdr, raw_box(0, "colr", {1, 0, 0, 0, 0, 0, 17})})),
         Fails::Header,
         Level::Error,
         {"Cannot handle box of undefined sizes\n", "Stream error while reading JP2 Header box\n"}},
        {"sub-box below its header",
         with_jp2h_body(cat({ihdr, raw_box(6, "colr", {1, 0, 0, 0, 0, 0, 17})})),
         Fails::Header,
         Level::Error,
         {"Box length is inconsistent.\n"}},
        {"64-bit sub-box in 12 bytes",
         with_jp2h_body(cat({ihdr, raw_box(1, "colr", {0, 0, 0, 0})})),
         Fails::Header,
         Level::Error,
         {"Cannot handle XL box of less than 16 bytes\n"}},
        {"image header of 13 bytes",
         with_jp2h_body(box("ihdr", ByteVec(13, 1))),
         Fails::Header,
         Level::Error,
         {"Bad image header box (bad size)\n"}},
        {"image header of width 0",
         with_jp2h_body(ihdr_box(0, 8, 1)),
         Fails::Header,
         Level::Error,
         {"Wrong values for: w(0) h(8) numcomps(1) (ihdr)\n"}},
        {"image header of 16385 components",
         with_jp2h_body(ihdr_box(8, 8, 16385)),
         Fails::Header,
         Level::Error,
         {"Invalid number of components (ihdr)\n"}},
        {"two image headers",
         with_jp2h_body(cat({ihdr, ihdr_box(9, 9, 3)})),
         Fails::Never,
         Level::Warning,
         {"Ignoring ihdr box. First ihdr box already read\n"}},
        {"image header of another size than the codestream",
         with_jp2h_body(ihdr_box(9, 8, 1)),
         Fails::Header,
         Level::Error,
         {"Error with SIZ marker: IHDR w(9) h(8) vs. SIZ w(8) h(8)\n"}},
        {"compression type 6",
         with_jp2h_body(box("ihdr", {0, 0, 0, 8, 0, 0, 0, 8, 0, 1, 7, 6, 0, 0})),
         Fails::Never,
         Level::Info,
         {"JP2 IHDR box: compression type indicate that the file is not a conforming JP2 file (6) \n"}},
    });
}

// The 64-bit form and the "to the end" form of a length, where they are allowed.
TEST(Jp2Boxes, LengthFormsThatWork) {
    // The same content as grey_jp2h(), but without its box header, so that a 64-bit header can be
    // put in front.
    const ByteVec header_body = cat({ihdr_box(8, 8, 1), colr_enum_box(17)});
    Bytes xl_jp2h;
    // A 32-bit length of 1 says that a 64-bit length follows the type. That length counts the
    // whole header, 4 + 4 + 8 = 16 bytes, as well as the body; its high word is 0.
    xl_jp2h.u32(1).u32(box_type("jp2h")).u32(0).u32(static_cast<uint32_t>(header_body.size() + 16)).raw(header_body);
    Bytes xl_uuid;
    // 16 bytes of header and 3 of body make 19. The box is skipped, so a wrong count would make
    // the reader miss the header box behind it.
    xl_uuid.u32(1).u32(box_type("uuid")).u32(0).u32(19).u8(1).u8(2).u8(3);
    // The first file has a 64-bit length on a box that is read, the second on one that is skipped.
    // The second also gives its codestream box length 0, which means up to the end of the file and
    // so works only for the last box.
    const ByteVec files[] = {
        cat({sig(), ftyp(), xl_jp2h.v, grey_jp2c()}),
        cat({sig(), ftyp(), xl_uuid.v, grey_jp2h(), raw_box(0, "jp2c", empty_codestream(8, 8, kOneGrey))}),
    };
    // Both files must behave like the plain grey one: no errors, the declared colour space and the
    // expected sample.
    for (const ByteVec &f : files) {
        Jp2Run r(f);
        ASSERT_TRUE(r.header()) << r.all();
        ASSERT_TRUE(r.decode()) << r.all();
        EXPECT_TRUE(r.end()) << r.all();
        EXPECT_TRUE(r.msgs.errors.empty()) << r.all();
        EXPECT_EQ(r.image->color_space, TVX_CLRSPC_GRAY);
        // An empty codestream carries no coefficients, so each sample is the mid level of its
        // precision: 1 << 7 = 128 for 8 bits.
        EXPECT_EQ(r.image->comps[0].data[0], 128);
    }
}

TEST(Jp2Boxes, ColourSpecificationMethodsAndSizes) {
    // The body is method, precedence and approximation, one byte each, and for method 1 a
    // four-byte colour number. A correct enumerated body therefore has 7 bytes.
    auto with_colr = [](const ByteVec &colr_body) { return jp2_file(kOneGrey, box("colr", colr_body)); };
    // Only the first of the two counts. The second is passed over with an info message and the
    // file stays readable.
    ByteVec two_colr = jp2_file(kOneGrey, cat({colr_enum_box(17), colr_enum_box(16)}));
    // A depth of 255 in the image header says that the depths are listed per component in a bpcc
    // box. Here that box lists two for a single component.
    ByteVec bpcc_bad =
        cat({sig(), ftyp(), box("jp2h", cat({ihdr_box(8, 8, 1, 255), box("bpcc", {7, 7})})), grey_jp2c()});
    // A colour box too short to hold its colour number fails the header. One with surplus bytes
    // only draws a warning: 15 bytes are 8 more than needed. CIELab accepts 7 or 35 bytes without
    // complaint, so 11 is reported but tolerated.
    run_cases({
        {"colour box of 2 bytes", with_colr({1, 0}), Fails::Header, Level::Error, {"Bad COLR header box (bad size)\n"}},
        {"enumerated colour box of 5 bytes",
         with_colr({1, 0, 0, 0, 0}),
         Fails::Header,
         Level::Error,
         {"Bad COLR header box (bad size: 5)\n"}},
        {"enumerated colour box of 15 bytes",
         with_colr({1, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0}),
         Fails::Never,
         Level::Warning,
         {"Bad COLR header box (bad size: 15)\n"}},
        {"CIELab colour box of 11 bytes",
         with_colr({1, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0}),
         Fails::Never,
         Level::Warning,
         {"Bad COLR header box (CIELab, bad size: 11)\n"}},
        {"method 3",
         with_colr({3, 0, 0, 1, 2, 3, 4}),
         Fails::Never,
         Level::Info,
         {"COLR BOX meth value is not a regular value (3), so we will ignore the entire Colour Specification box. "
          "\n"}},
        {"second colour box",
         two_colr,
         Fails::Never,
         Level::Info,
         {"A conforming JP2 reader shall ignore all Colour Specification boxes after the first, so we ignore this "
          "one.\n"}},
        {"bit depths for two components of one",
         bpcc_bad,
         Fails::Header,
         Level::Error,
         {"Bad BPCC header box (bad size)\n"}},
        {"bit depths although the depth is constant",
         jp2_file(kOneGrey, box("bpcc", {7})),
         Fails::Never,
         Level::Warning,
         {"A BPCC header box is available although BPC given by the IHDR box (7) indicate components bit depth is "
          "constant\n"}},
    });
}

TEST(Jp2Boxes, PaletteMappingAndChannelDefinitionFaults) {
    // Writes the start of a palette: two bytes for the entries, one for the columns, one depth
    // byte and two filler bytes. The rows that use it are refused because of their counts.
    auto pclr_head = [](uint32_t entries, uint32_t columns) {
        Bytes b;
        b.u16(entries).u8(columns).u8(7).u8(0).u8(0);
        return box("pclr", b.v);
    };
    // Each triple is the component, the mapping type and the palette column. Type 1 goes through
    // the palette and type 0 uses the component directly, so this map makes three channels out of
    // component 0.
    const ByteVec map3 = cmap_box({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}});
    // The palette goes in front of the mapping because the reader refuses the opposite order. The
    // header then passes, and the fault in the mapping shows only at decode.
    auto mapped = [](const std::vector<std::vector<uint16_t>> &cmap) {
        return jp2_file(kOneGrey, cat({small_pclr(), cmap_box(cmap)}));
    };
    // The triples of a channel definition are channel, type and association. Associations count
    // from 1 and 0 means the whole image, which is why association 5 is reported as index 4. The
    // row announcing two definitions needs 2 + 2 * 6 = 14 bytes and has 8. A direct use must name
    // column 0, and output channel 0 must not use another column.
    run_cases({
        // Read with the boxes.
        {"palette of 0 entries",
         jp2_file(kOneGrey, pclr_head(0, 1)),
         Fails::Header,
         Level::Error,
         {"Invalid PCLR box. Reports 0 entries\n"}},
        {"palette of 1025 entries",
         jp2_file(kOneGrey, pclr_head(1025, 1)),
         Fails::Header,
         Level::Error,
         {"Invalid PCLR box. Reports 1025 entries\n"}},
        {"palette of 0 columns",
         jp2_file(kOneGrey, pclr_head(4, 0)),
         Fails::Header,
         Level::Error,
         {"Invalid PCLR box. Reports 0 palette columns\n"}},
        {"mapping before the palette",
         jp2_file(kOneGrey, cat({map3, small_pclr()})),
         Fails::Header,
         Level::Error,
         {"Need to read a PCLR box before the CMAP box.\n"}},
        {"two mappings",
         jp2_file(kOneGrey, cat({small_pclr(), map3, map3})),
         Fails::Header,
         Level::Error,
         {"Only one CMAP box is allowed.\n"}},
        {"mapping of two columns for three",
         jp2_file(kOneGrey, cat({small_pclr(), cmap_box({{0, 1, 0}, {0, 1, 1}})})),
         Fails::Header,
         Level::Error,
         {"Insufficient data for CMAP box.\n"}},
        {"channel definitions of 1 byte",
         jp2_file(kOneGrey, box("cdef", {0})),
         Fails::Header,
         Level::Error,
         {"Insufficient data for CDEF box.\n"}},
        {"no channel definition",
         jp2_file(kOneGrey, box("cdef", {0, 0})),
         Fails::Header,
         Level::Error,
         {"Number of channel description is equal to zero in CDEF box.\n"}},
        {"two channel definitions announced, one given",
         jp2_file(kOneGrey, box("cdef", {0, 2, 0, 0, 0, 0, 0, 1})),
         Fails::Header,
         Level::Error,
         {"Insufficient data for CDEF box.\n"}},
        // Checked against the decoded image, before any sample is touched.
        {"channel 3 of 3",
         jp2_file(kRgb8, cdef_box({{0, 0, 1}, {1, 0, 2}, {3, 0, 3}})),
         Fails::Decode,
         Level::Error,
         {"Invalid component index 3 (>= 3).\n"}},
        {"association with colour 5 of 3",
         jp2_file(kRgb8, cdef_box({{0, 0, 1}, {1, 0, 2}, {2, 0, 5}})),
         Fails::Decode,
         Level::Error,
         {"Invalid component index 4 (>= 3).\n"}},
        {"channel 2 of 3 undefined",
         jp2_file(kRgb8, cdef_box({{0, 0, 1}, {1, 0, 2}})),
         Fails::Decode,
         Level::Error,
         {"Incomplete channel definitions.\n"}},
        {"mapping from component 1 of 1",
         mapped({{0, 1, 0}, {1, 1, 1}, {0, 1, 2}}),
         Fails::Decode,
         Level::Error,
         {"Invalid component index 1 (>= 1).\n"}},
        {"mapping type 2",
         mapped({{0, 2, 0}, {0, 1, 1}, {0, 1, 2}}),
         Fails::Decode,
         Level::Error,
         {"Invalid value for cmap[0].mtyp = 2.\n"}},
        {"palette column 5 of 3",
         mapped({{0, 1, 0}, {0, 1, 5}, {0, 1, 2}}),
         Fails::Decode,
         Level::Error,
         {"Invalid component/palette index for direct mapping 5.\n"}},
        {"column 0 mapped twice",
         mapped({{0, 1, 0}, {0, 1, 0}, {0, 1, 2}}),
         Fails::Decode,
         Level::Error,
         {"Component 0 is mapped twice.\n", "Component 1 doesn't have a mapping.\n"}},
        {"direct use of column 1",
         mapped({{0, 1, 0}, {0, 0, 1}, {0, 1, 2}}),
         Fails::Decode,
         Level::Error,
         {"Direct use at #1 however pcol=1.\n"}},
        {"channel 0 through column 1",
         mapped({{0, 1, 1}, {0, 1, 0}, {0, 1, 2}}),
         Fails::Decode,
         Level::Error,
         {"Implementation limitation: for palette mapping, pcol[0] should be equal to 0, but is equal to 1.\n"}},
        {"only direct uses of one component",
         mapped({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}),
         Fails::Never,
         Level::Warning,
         {"Component mapping seems wrong. Trying to correct.\n"}},
    });
}

// A palette box cut inside its entries fails the header without a message
// of its own; what was read stays with the container and is released with it.
TEST(Jp2Boxes, PaletteCutInsideItsEntries) {
    // The full box is changed in place, so everything before the cut stays valid.
    ByteVec pclr = small_pclr();
    // The columns are one byte wide, so two bytes less means that the last entry loses its second
    // and third column.
    pclr.resize(pclr.size() - 2);
    // Byte 3 is the lowest byte of the big-endian box length. Setting it alone is enough because
    // the box is far below 256 bytes. Without this the length would reach into the next box and
    // the entries would not look cut.
    pclr[3] = static_cast<uint8_t>(pclr.size());
    Jp2Run r(jp2_file(kOneGrey, pclr));
    EXPECT_FALSE(r.header());
    // The palette hangs on the container although the header failed, so destroying the codec has
    // to release it. ASSERT guards the access on the next line.
    ASSERT_NE(r.jp2()->color.jp2_pclr, nullptr);
    // The count comes from the start of the box and states 4, even though the last entry is
    // incomplete.
    EXPECT_EQ(r.jp2()->color.jp2_pclr->nr_entries, 4);
}

// ---------------------------------------------------------------- colour

TEST(Jp2Colour, ColourSpaceIsTheDeclaredOne) {
    // Pairs of the number in the colour box and the colour space expected on the image. The number
    // 99 stands for values the reader does not map; they give unknown and no failure.
    const std::pair<uint32_t, TVX_COLOR_SPACE> cases[] = {
        {16, TVX_CLRSPC_SRGB}, {17, TVX_CLRSPC_GRAY}, {18, TVX_CLRSPC_SYCC},
        {12, TVX_CLRSPC_CMYK}, {24, TVX_CLRSPC_EYCC}, {99, TVX_CLRSPC_UNKNOWN},
    };
    for (const auto &c : cases) {
        // All cases use one grey component, also those for colour spaces of three or four
        // channels. Reading the header does not hold the two against each other.
        Jp2Run r(jp2_file(kOneGrey, colr_enum_box(c.first)));
        ASSERT_TRUE(r.header()) << r.all();
        EXPECT_EQ(r.image->color_space, c.second) << "EnumCS " << c.first;
        EXPECT_EQ(r.image->icc_profile_buf, nullptr);
    }
    // With no colour box at all the header still succeeds and the colour space stays unknown.
    Jp2Run none(jp2_file(kOneGrey, {}));
    ASSERT_TRUE(none.header());
    EXPECT_EQ(none.image->color_space, TVX_CLRSPC_UNKNOWN);
    // Only the header box's own colour box counts when another comes before it.
    Jp2Run before(cat({sig(), ftyp(), colr_enum_box(16), grey_jp2h(), grey_jp2c()}));
    ASSERT_TRUE(before.header());
    EXPECT_EQ(before.image->color_space, TVX_CLRSPC_GRAY);
    // After the header box, a misplaced one is read; the first one wins.
    Jp2Run after(cat({sig(), ftyp(), box("jp2h", ihdr_box(8, 8, 1)), colr_enum_box(16), grey_jp2c()}));
    ASSERT_TRUE(after.header());
    EXPECT_EQ(after.image->color_space, TVX_CLRSPC_SRGB);
    EXPECT_TRUE(after.msgs.has_warning("Found a misplaced 'colr' box outside jp2h box\n"));
}

TEST(Jp2Colour, IccProfileAndCielabReachTheImage) {
    // 300 bytes is more than one length byte can express, so the size has to survive in full.
    ByteVec profile(300);
    // The product wraps at 256, for example byte 37 is 259 - 256 = 3. Neighbouring bytes differ,
    // so a shifted copy would be noticed.
    for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i * 7);
    Jp2Run icc(jp2_file(kOneGrey, tvxtest::colr_icc_box(profile)));
    ASSERT_TRUE(icc.header()) << icc.all();
    ASSERT_EQ(icc.image->icc_profile_len, profile.size());
    EXPECT_TRUE(std::equal(profile.begin(), profile.end(), icc.image->icc_profile_buf));
    EXPECT_EQ(icc.image->color_space, TVX_CLRSPC_UNKNOWN);
    // Reading the header hands the buffer to the image and clears the container's pointer. If both
    // kept it, it would be freed twice.
    EXPECT_EQ(icc.jp2()->color.icc_profile_buf, nullptr) << "moved, not copied";
    ASSERT_TRUE(icc.decode());
    EXPECT_EQ(icc.image->icc_profile_len, profile.size()) << "decoding keeps it";

    // An empty profile fails the header.
    Jp2Run empty(jp2_file(kOneGrey, tvxtest::colr_icc_box({})));
    EXPECT_FALSE(empty.header());

    // CIELab: a record of nine words in the profile's place, with length 0;
    // 35 bytes carry the ranges, offsets and illuminant, 7 take the defaults.
    Bytes lab35;
    // Three single bytes and eight words make 3 + 32 = 35 bytes.
    lab35.u8(1).u8(0).u8(0).u32(14).u32(100).u32(0).u32(255).u32(128).u32(200).u32(96).u32(0x00443635);
    Bytes lab7;
    // Stops after the colour number, 3 + 4 = 7 bytes, so the ranges, offsets and illuminant have
    // to be filled in.
    lab7.u8(1).u8(0).u8(0).u32(14);
    // The first word of the record is the colour number 14. The second tells the two forms apart:
    // 0 when the box gave the values and 0x44454600 when the defaults apply. In the first row the
    // remaining words follow in the order of the box.
    const std::pair<ByteVec, std::vector<uint32_t>> labs[] = {
        {lab35.v, {14, 0, 100, 0, 255, 128, 200, 96, 0x00443635}},
        {lab7.v, {14, 0x44454600, 0, 0, 0, 0, 0, 0, 0x00443530}},
    };
    for (const auto &lab : labs) {
        Jp2Run r(jp2_file(kOneGrey, box("colr", lab.first)));
        ASSERT_TRUE(r.header()) << r.all();
        EXPECT_TRUE(r.msgs.warnings.empty()) << r.all();
        EXPECT_EQ(r.image->color_space, TVX_CLRSPC_UNKNOWN);
        // A length of 0 beside a buffer that is not null marks the CIELab record. Code that tests
        // only the pointer would take it for an ICC profile.
        EXPECT_EQ(r.image->icc_profile_len, 0u);
        ASSERT_NE(r.image->icc_profile_buf, nullptr);
        uint32_t record[9];
        // Copied out because the buffer is typed as bytes, and reading words through it directly
        // would depend on its alignment.
        memcpy(record, r.image->icc_profile_buf, sizeof record);
        EXPECT_EQ(std::vector<uint32_t>(record, record + 9), lab.second);
    }
}

// The rule itself on a stand-in image: samples below 0 take entry 0, above
// the last entry the last one.
TEST(Jp2Colour, PaletteClampsSamplesToItsEntries) {
    // One column of 12 bits, depth byte 11, with entry j holding 4 * j + 1. The largest value is
    // 1021, so nothing is cut off.
    const ByteVec pclr = pclr_box(256, {11}, [](uint32_t j, uint32_t) { return 4 * j + 1; });
    // Only the header is read, to fill the palette and the mapping in the container. The image it
    // creates is not the one used below.
    Jp2Run r(jp2_file(kOneGrey, cat({pclr, cmap_box({{0, 1, 0}})})));
    ASSERT_TRUE(r.header()) << r.all();
    // Five samples in one row, declared as 8 bits unsigned.
    tvx_image_cmptparm_t parm = {1, 1, 5, 1, 0, 0, 8, 8, 0};
    tvx_image_t *img = tvx_image_create(1, &parm, TVX_CLRSPC_SRGB);
    ASSERT_NE(img, nullptr);
    // The sample store is 32 bits wide, so 300 and -4 fit although they lie outside the declared
    // precision and outside the palette.
    const int32_t samples[] = {300, -4, 0, 255, 17};
    std::copy(std::begin(samples), std::end(samples), img->comps[0].data);
    // Runs the palette step alone, without a decode before it, on an image that belongs to the
    // test.
    EXPECT_TRUE(tvx_jp2_apply_color_postprocessing(r.jp2(), img, r.manager())) << r.all();
    ASSERT_EQ(img->numcomps, 1u);
    // 300 is clamped to entry 255 and gives 4 * 255 + 1 = 1021, -4 is clamped to entry 0 and gives
    // 1, and 17 gives 69.
    EXPECT_EQ(std::vector<int32_t>(img->comps[0].data, img->comps[0].data + 5),
              (std::vector<int32_t>{1021, 1, 1, 1021, 69}));
    // Precision and sign now come from the palette column, 11 + 1 = 12 bits, and no longer from
    // the 8-bit component.
    EXPECT_EQ(img->comps[0].prec, 12u);
    EXPECT_EQ(img->comps[0].sgnd, 0u);
    // The image was created here and not by the session, so it must be released here.
    tvx_image_destroy(img);
}

// One component in, three out: two palette columns (one of them signed)
// and a component used directly.
TEST(Jp2Colour, PaletteExpandsTheDecodedImage) {
    // The depth byte 0x87 has its top bit set for signed and 7 below it for 8 bits. The third
    // column is read with the box, but no channel of the mapping uses it.
    const ByteVec pclr = pclr_box(256, {7, 0x87, 9}, [](uint32_t j, uint32_t i) {
        return i == 0 ? j : i == 1 ? 255 - j : 1000 + j;
    });
    const std::vector<TestComp> comps = {{12, 0}, {10, 0}};  // indices 2048, then 512 for direct use
    // Channels 0 and 1 look up component 0 in columns 0 and 1, and channel 2 takes component 1 as
    // it is. The 5 by 3 size differs in both directions, so mixed-up width and height would show.
    Jp2Run r(jp2_file(comps, cat({colr_enum_box(16), pclr, cmap_box({{0, 1, 0}, {0, 1, 1}, {1, 0, 0}})}), 5, 3));
    ASSERT_TRUE(r.header()) << r.all();
    // The header reports the components of the codestream. The palette is applied during decode,
    // so the count changes from 2 to 3 there, and callers must read it again.
    ASSERT_EQ(r.image->numcomps, 2u);
    ASSERT_TRUE(r.decode()) << r.all();
    ASSERT_EQ(r.image->numcomps, 3u);
    // The clamped index 255 gives 255 in column 0 and 255 - 255 = 0 in column 1. The direct
    // channel keeps 512, the mid level of 10 bits.
    const int32_t expect[] = {255, 0, 512};  // 2048 clamps to entry 255; signed 0x00 is 0
    const uint32_t precs[] = {8, 8, 10}, sgnds[] = {0, 1, 0};
    for (uint32_t c = 0; c < 3; ++c) {
        const tvx_image_comp_t &ic = r.image->comps[c];
        ASSERT_EQ(ic.w, 5u);
        ASSERT_EQ(ic.h, 3u);
        EXPECT_EQ(ic.prec, precs[c]) << c;
        EXPECT_EQ(ic.sgnd, sgnds[c]) << c;
        // All 15 samples are compared, so a new plane that was filled only in part would be found.
        for (uint32_t i = 0; i < 15; ++i) ASSERT_EQ(ic.data[i], expect[c]) << "component " << c << " sample " << i;
    }
    EXPECT_EQ(r.image->color_space, TVX_CLRSPC_SRGB);
    EXPECT_TRUE(r.end());
}

// Signed palette columns give signed samples.
TEST(Jp2Colour, SignedPaletteEntriesKeepTheirSign) {
    // The 12-bit component again decodes to 2048 and clamps to entry 255. That entry is 0xFF in
    // the 8-bit column and 0xF8FF in the 12-bit one, which is stored in two bytes.
    const ByteVec pclr = pclr_box(256, {0x87, 0x8B}, [](uint32_t j, uint32_t i) { return i == 0 ? j : 0xF800 | j; });
    Jp2Run r(jp2_file({{12, 0}}, cat({pclr, cmap_box({{0, 1, 0}, {0, 1, 1}})})));
    ASSERT_TRUE(r.header()) << r.all();
    ASSERT_TRUE(r.decode()) << r.all();
    ASSERT_EQ(r.image->numcomps, 2u);
    // The sign bit of the column's own precision is extended: 0xFF is 255, and 255 - 256 = -1.
    EXPECT_EQ(r.image->comps[0].data[0], -1);            // 0xFF in 8 bits
    // 0x8FF is 2303 and has bit 11 set, so the sample is 2303 - 4096 = -1793.
    EXPECT_EQ(r.image->comps[1].data[0], 0x8FF - 4096);  // 0x8FF in 12 bits; the bits above them dropped
    EXPECT_EQ(r.image->comps[1].sgnd, 1u);
}

// A channel definition box with the state of the three output components expected after decoding.
struct CdefCase {
    const char *what;
    std::vector<std::vector<uint16_t>> cdef;
    std::vector<uint32_t> precs;  // per output component, telling them apart
    // The expected value is the type from the definition: 0 for colour, 1 for alpha, 2 for
    // premultiplied alpha and 65535 for unspecified.
    std::vector<uint16_t> alphas;
};

// Three components of 8, 10 and 12 bits, so that an exchange shows.
TEST(Jp2Colour, ChannelDefinitionsExchangeAndMarkAlpha) {
    // A colour channel associated with colour n ends up as component n - 1. In the alpha-first row
    // channel 1 moves to place 0 and channel 2 to place 1, which leaves the 8-bit alpha in place
    // 2: 10, 12, 8. Alpha and unspecified channels request no place of their own.
    const CdefCase cases[] = {
        {"in order", {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}, {8, 10, 12}, {0, 0, 0}},
        {"0 and 2 exchanged", {{0, 0, 3}, {2, 0, 1}, {1, 0, 2}}, {12, 10, 8}, {0, 0, 0}},
        {"alpha last", {{0, 0, 1}, {1, 0, 2}, {2, 1, 0}}, {8, 10, 12}, {0, 0, 1}},
        {"premultiplied alpha of colour 1", {{0, 0, 1}, {1, 0, 2}, {2, 2, 1}}, {8, 10, 12}, {0, 0, 2}},
        // The alpha channel comes first in the file; its mark moves with it.
        {"alpha first", {{0, 1, 0}, {1, 0, 1}, {2, 0, 2}}, {10, 12, 8}, {0, 0, 1}},
        {"unspecified channel", {{0, 0, 1}, {1, 0, 2}, {2, 65535, 65535}}, {8, 10, 12}, {0, 0, 65535}},
    };
    const std::vector<TestComp> comps = {{8, 0}, {10, 0}, {12, 0}};
    for (const CdefCase &c : cases) {
        SCOPED_TRACE(c.what);
        Jp2Run r(jp2_file(comps, cdef_box(c.cdef)));
        ASSERT_TRUE(r.header()) << r.all();
        ASSERT_TRUE(r.decode()) << r.all();
        ASSERT_EQ(r.image->numcomps, 3u);
        for (uint32_t n = 0; n < 3; ++n) {
            const tvx_image_comp_t &ic = r.image->comps[n];
            EXPECT_EQ(ic.prec, c.precs[n]) << n;
            // The expected value follows from the precision found in this place, for example 512
            // for 10 bits and 2048 for 12. If only the description had moved and not the data, the
            // two would disagree.
            EXPECT_EQ(ic.data[0], 1 << (ic.prec - 1)) << n;  // the samples moved with the record
            EXPECT_EQ(ic.alpha, c.alphas[n]) << n;
        }
        // The definitions are dropped once they have been used, so the components cannot be
        // exchanged a second time.
        EXPECT_EQ(r.jp2()->color.jp2_cdef, nullptr) << "applied once";
        EXPECT_TRUE(r.msgs.warnings.empty()) << r.all();
    }
}

// A component subset, or the flag, leaves palette and channels alone.
TEST(Jp2Colour, SubsetOrFlagSkipsPaletteAndChannels) {
    // Without a subset or the flag these boxes turn the single component into three channels, with
    // channel 0 marked as alpha. Each effect is visible, so its absence can be checked below.
    const ByteVec extra =
        cat({small_pclr(), cmap_box({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}), cdef_box({{0, 1, 0}, {1, 0, 1}, {2, 0, 2}})});
    const ByteVec file = jp2_file(kOneGrey, extra);
    {
        // The flag goes in with the session, before the header is read. The boxes are still
        // parsed, but the image keeps the codestream's one component.
        Jp2Run r(file, TVX_DPARAMETERS_IGNORE_PCLR_CMAP_CDEF_FLAG);
        ASSERT_TRUE(r.header());
        ASSERT_TRUE(r.decode()) << r.all();
        ASSERT_EQ(r.image->numcomps, 1u);
        // The raw mid-level sample. Through the palette, 128 would be clamped to entry 3 and come
        // out as 30.
        EXPECT_EQ(r.image->comps[0].data[0], 128);
    }
    {
        Jp2Run r(file);
        ASSERT_TRUE(r.header());
        const TVX_UINT32 first = 0;
        // Has to come after the header, which tells the codec what components exist, and before
        // the decode. Naming component 0, the only one there is, already counts as a subset.
        ASSERT_TRUE(tvx_set_decoded_components(r.codec, 1, &first, TVX_FALSE));
        ASSERT_TRUE(r.decode()) << r.all();
        ASSERT_EQ(r.image->numcomps, 1u);
        EXPECT_EQ(r.image->comps[0].data[0], 128);
        // The channel definitions mark channel 0 as alpha, so 0 here shows that they were skipped
        // as well as the palette.
        EXPECT_EQ(r.image->comps[0].alpha, 0);
    }
    {
        Jp2Run r(file);  // and without either, 128 is looked up
        ASSERT_TRUE(r.header());
        ASSERT_TRUE(r.decode()) << r.all();
        // The control case: the same file does expand to three components, so the two results
        // above come from the subset and the flag.
        ASSERT_EQ(r.image->numcomps, 3u);
    }
}

// ---------------------------------------------------------------- after the codestream

// A single-tile decode leaves the stream inside the codestream; the boxes
// after it are walked from the codestream box's end all the same.
TEST(Jp2Boxes, EndOfDecodingWalksTheBoxesAfterTheCodestream) {
    // The 16 by 8 image is cut into tiles 8 wide, so it has a tile with index 1. A box to be
    // skipped and a colour box follow the codestream; the colour box comes last, so it is reached
    // only if the walk gets past the other one.
    const ByteVec file =
        cat({sig(), ftyp(), box("jp2h", ihdr_box(16, 8, 1)), box("jp2c", empty_codestream(16, 8, kOneGrey, 8)),
             box("uuid", ByteVec(20, 1)), colr_enum_box(16)});
    // The same file is finished from two stream positions, once after a full decode and once after
    // a single tile. The outcome of the end step must be the same.
    for (bool one_tile : {false, true}) {
        SCOPED_TRACE(one_tile ? "one tile" : "whole image");
        Jp2Run r(file);
        ASSERT_TRUE(r.header()) << r.all();
        if (one_tile) {
            // Decodes the tile with index 1 into the image the header made. This call warns that
            // it leaves later boxes alone; reading them is left to the end step.
            ASSERT_TRUE(tvx_get_decoded_tile(r.codec, r.stream, r.image, 1)) << r.all();
            EXPECT_TRUE(
                r.msgs.has_warning("JP2 box which are after the codestream will not be read by this function.\n"));
        } else {
            ASSERT_TRUE(r.decode()) << r.all();
        }
        ASSERT_TRUE(r.end()) << r.all();
        // This warning can only come from the last box, because the header box of this file holds
        // no colour box. It proves that the walk reached the end of the file.
        EXPECT_TRUE(r.msgs.has_warning("Found a misplaced 'colr' box outside jp2h box\n")) << r.all();
        EXPECT_TRUE(r.msgs.errors.empty()) << r.all();
        // A walk started from the wrong position would take codestream bytes for a box header and
        // would soon fail to skip.
        EXPECT_FALSE(r.msgs.has_warning("Problem with skipping JPEG2000 box, stream error\n")) << r.all();
    }
}

TEST(Jp2Facade, OnlyJp2AmongTheContainers) {
    tvx_codec_t jp2 = tvx_create_decompress(TVX_CODEC_JP2);
    EXPECT_NE(jp2, nullptr);
    // Zero threads must be accepted. The call may be refused only where the library has no thread
    // support.
    EXPECT_TRUE(tvx_codec_set_threads(jp2, 0) || !tvx_has_thread_support());
    tvx_destroy_codec(jp2);
    // The other container formats yield a null codec at creation, before any stream is involved,
    // so there is nothing to destroy.
    for (TVX_CODEC_FORMAT f : {TVX_CODEC_JPT, TVX_CODEC_JPP, TVX_CODEC_JPX})
        EXPECT_EQ(tvx_create_decompress(f), nullptr);
}

}  // namespace
