// The decoder tool: its writers on hand-made images, read back byte by byte,
// and the program itself, run as a user would, on its options, its refusals
// and its error paths.
#include "test_util.h"

#ifndef TVX_DECOMPRESS

// Checks the decoder tool at two levels. Writer tests build small images in memory, call the
// tvxtool functions directly and read the result back with independent PNG, PNM, PGX and raw
// readers. Program tests build a codestream by hand or take one from the corpus, start the
// executable through a shell, and judge its exit status, its two output streams and the names left
// in a per-test folder. That folder listing is how leftovers and unwanted outputs show up. Without
// TVX_DECOMPRESS defined, the single skipped test here stands in for all of it.
TEST(Tool, NotBuilt) { GTEST_SKIP() << "tvx_decompress is not built (TVX_BUILD_TOOLS is off)"; }

#else

#include <png.h>
#include <signal.h>
#include <zlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "checksums.h"
#include "image_writers.h"
#include "jp2_test_files.h"
#include "simd_level.h"
#include "temp_files.h"

namespace fs = std::filesystem;
using tvxtest::Bytes;

namespace {

// ---------------------------------------------------------------- helpers

struct CompSpec {
    // Brace lists in the tests follow this order, so {4, 3, 10, 1, 2, 2} is a 4x3 plane of signed
    // 10-bit samples, sub-sampled by two both ways. Leaving out the last two means no
    // sub-sampling.
    uint32_t w, h, prec, sgnd, dx = 1, dy = 1;
};

// Owns one image and destroys it at the end of the scope, also when a failed ASSERT leaves the
// test early. The struct is filled by make_image and handed on by address, so one object stays
// responsible for the pointer.
struct ImagePtr {
    tvx_image_t *p = nullptr;
    ~ImagePtr() { tvx_image_destroy(p); }
    tvx_image_t *operator->() const { return p; }
    tvx_image_t *get() const { return p; }
};

// Samples drawn at random over each component's whole range, extremes included.
void make_image(ImagePtr *img, const std::vector<CompSpec> &specs, uint32_t seed = 1) {
    // One parameter record per component; the sizes here are those of the component's own plane,
    // already reduced where dx or dy is 2.
    std::vector<tvx_image_cmptparm_t> parms(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        parms[i] = {};
        parms[i].dx = specs[i].dx;
        parms[i].dy = specs[i].dy;
        parms[i].w = specs[i].w;
        parms[i].h = specs[i].h;
        parms[i].prec = specs[i].prec;
        parms[i].sgnd = specs[i].sgnd;
    }
    img->p = tvx_image_create(static_cast<TVX_UINT32>(parms.size()), parms.data(), TVX_CLRSPC_UNSPECIFIED);
    // A fatal assertion returns from the function it stands in, which must therefore return void.
    // That is why the image comes back through the img argument rather than as a result.
    ASSERT_NE(img->p, nullptr);
    // A fixed seed makes a failing run repeatable, and the generator runs on from one component to
    // the next, so the planes of an image are not copies of each other.
    std::mt19937 rng(seed);
    for (uint32_t n = 0; n < img->p->numcomps; ++n) {
        const tvx_image_comp_t &c = img->p->comps[n];
        // The range is computed in 64 bits because the shifts reach 32. Signed 8 bits give -128 to
        // 127, unsigned 8 bits 0 to 255, and signed 32 bits a low end of -2147483648 that an int
        // shift could not produce.
        int64_t lo = c.sgnd ? -(int64_t(1) << (c.prec - 1)) : 0;
        int64_t hi = c.sgnd ? (int64_t(1) << (c.prec - 1)) - 1 : (int64_t(1) << c.prec) - 1;
        // Samples are stored as int32_t, so an unsigned 32-bit component, whose top would be
        // 4294967295, is drawn from 0 to 2147483647 only.
        if (hi > INT32_MAX) hi = INT32_MAX;
        std::uniform_int_distribution<int64_t> dist(lo, hi);
        size_t count = static_cast<size_t>(c.w) * c.h;
        for (size_t i = 0; i < count; ++i) c.data[i] = static_cast<int32_t>(dist(rng));
        // The two ends of the range are planted at fixed places, since random drawing might miss
        // them. Other tests lean on this: the PGX test takes the first sample to be the minimum
        // when it checks the sign extension byte by byte.
        c.data[0] = static_cast<int32_t>(lo);
        // Written after the minimum, so in a plane of a single sample the maximum would win.
        c.data[count - 1] = static_cast<int32_t>(hi);
    }
}

// A private folder for one test, removed when the object goes out of scope. Tests compare files()
// with the exact set of names they expect, so an output too many, an output missing or a forgotten
// temporary all fail the same check.
class TempDir {
public:
    TempDir() {
        // The name is taken from the running test, so an object made by the default constructor
        // has to be created inside a test body; outside one there is no current test to ask.
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process number keeps test programs running side by side apart, and the suite and
        // test names keep the tests of one process apart.
        std::string name =
            std::string("tvx_tool_") + std::to_string(getpid()) + "_" + t->test_suite_name() + "_" + t->name();
        // Parameterised tests have slashes in their names, which would otherwise turn the one
        // folder name into nested folders.
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = fs::temp_directory_path() / name;
        // Process numbers come round again, so a folder left by an earlier, interrupted run is
        // cleared first. Without this its files would appear in files().
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        // A view made by at() has owned_ false and leaves the folder to the object that created
        // it.
        if (owned_) fs::remove_all(path_, ec);
    }
    // Joins a name to the folder and gives a plain string, ready for the writers and for command
    // lines. The name may contain folders of its own, as in "in/sub/d.j2k".
    std::string operator/(const std::string &f) const { return (path_ / f).string(); }
    std::string path() const { return path_.string(); }
    // A view of an existing folder, which it does not remove.
    static TempDir at(const std::string &p) { return TempDir(p); }
    // Every name in the folder, hidden temporaries included.
    std::set<std::string> files() const {
        std::set<std::string> s;
        // The listing is one level deep: a subfolder counts as one name and what it contains is
        // not shown. The set sorts the names, so the order in which the file system returns them
        // does not matter.
        for (auto &e : fs::directory_iterator(path_)) s.insert(e.path().filename().string());
        return s;
    }

private:
    // Private, so that a folder can only be viewed without ownership through at(), where the call
    // site says so.
    explicit TempDir(const std::string &p) : path_(p), owned_(false) {}
    fs::path path_;
    // Stays true for the default constructor, the only one that creates a folder.
    bool owned_ = true;
};

// Creates the file or replaces its whole content. Binary mode keeps the bytes as given, and the
// stream's destructor flushes and closes the file before the caller starts the tool on it.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_all(const std::string &path) { return tvxtest::read_file(path); }

struct Png {
    uint32_t w = 0, h = 0;
    int depth = 0, color_type = 0, channels = 0;
    // Rows are held without the filter byte that precedes each in the file, because libpng has
    // already undone the filters.
    std::vector<uint8_t> rows;  // as stored: packed or big-endian, no transform
    size_t stride = 0;
    std::vector<uint8_t> icc;  // the iCCP chunk's profile, if any
};

// Kept free of C++ objects with destructors: libpng leaves it by longjmp.
bool read_png(const char *path, Png *out) {
    // Reading with libpng rather than with the tool's own code means a mistake shared by writer
    // and reader cannot hide.
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    // With null handlers libpng uses its default ones: a message on standard error, then a jump to
    // the setjmp below.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // The order of the three conditions matters: setjmp may only be reached with a valid png
    // pointer. It gives 0 when first passed, and a non-zero value when any libpng call further
    // down fails, which brings control back here to release everything and report false.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // These values describe the file as stored, as no transformation has been requested: a 1-bit
    // grey image reports depth 1 and packed rows, not 8-bit samples.
    out->w = png_get_image_width(png, info);
    out->h = png_get_image_height(png, info);
    out->depth = png_get_bit_depth(png, info);
    out->color_type = png_get_color_type(png, info);
    out->channels = png_get_channels(png, info);
    out->stride = png_get_rowbytes(png, info);
    png_charp icc_name;
    int icc_compression;
    png_bytep icc;
    png_uint_32 icc_len;
    // The call returns 0 when there is no profile, and icc then stays empty. The bytes belong to
    // the info structure, so they are copied before it is destroyed.
    if (png_get_iCCP(png, info, &icc_name, &icc_compression, &icc, &icc_len)) out->icc.assign(icc, icc + icc_len);
    out->rows.resize(out->stride * out->h);
    // The rows arrive from top to bottom and are stored without gaps, so row y starts at byte y *
    // stride.
    for (uint32_t y = 0; y < out->h; ++y) png_read_row(png, out->rows.data() + y * out->stride, nullptr);
    // Goes on to the end of the file's chunks, so that damage after the last row also makes the
    // read fail.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return true;
}

// Sample (x, y) of channel ch of a PNG as stored.
int32_t png_sample(const Png &p, uint32_t x, uint32_t y, int ch) {
    const uint8_t *row = p.rows.data() + y * p.stride;
    // Depths below 8 pack several samples into a byte, the leftmost in the highest bits. At depth
    // 2, x = 5 starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4 and masked with 3. PNG has
    // such depths for one-channel images only, so ch plays no part.
    if (p.depth < 8) {
        size_t bit = static_cast<size_t>(x) * p.depth;
        return (row[bit / 8] >> (8 - p.depth - bit % 8)) & ((1 << p.depth) - 1);
    }
    // From depth 8 up, the channels of a pixel lie side by side. With 3 channels of 16 bits,
    // channel 1 of x = 2 starts at byte (2 * 3 + 1) * 2 = 14 of the row, high byte first.
    size_t bytes = p.depth / 8;
    const uint8_t *s = row + (static_cast<size_t>(x) * p.channels + ch) * bytes;
    return bytes == 1 ? s[0] : (s[0] << 8) | s[1];
}

// A PNM as written by the tool: "P5|P6\nW H\nMAX\n" then big-endian samples.
struct Pnm {
    // The digit after the P: '5' for grey, '6' for colour.
    char kind = 0;
    uint32_t w = 0, h = 0, maxval = 0;
    // For colour the order is R, G, B of the first pixel, then of the second, so component n of
    // pixel i is at i * 3 + n.
    std::vector<int32_t> samples;  // interleaved
};
bool read_pnm(const std::string &path, Pnm *out) {
    std::vector<uint8_t> d = read_all(path);
    // sscanf needs a terminated string, which the raw bytes are not. Zero bytes among the samples
    // do no harm, since scanning stops after the header.
    std::string text(d.begin(), d.end());
    char kind;
    unsigned w, h, maxval;
    int consumed = 0;
    // Four is the number of values read; %n does not count as one, so consumed is tested
    // separately. It stays 0 when the header breaks off before its end, and otherwise gives the
    // offset of the first sample.
    if (sscanf(text.c_str(), "P%c\n%u %u\n%u\n%n", &kind, &w, &h, &maxval, &consumed) != 4 || consumed == 0)
        return false;
    out->kind = kind;
    out->w = w;
    out->h = h;
    out->maxval = maxval;
    // A maximum above 255 means two bytes per sample. A 12-bit image has 4095 here and takes two,
    // a 1-bit image has 1 and still takes a whole byte.
    size_t ch = kind == '6' ? 3 : 1, bytes = maxval > 255 ? 2 : 1;
    size_t n = static_cast<size_t>(w) * h * ch;
    // The size has to match exactly, so missing samples and stray bytes at the end are both
    // caught. A 6x5 colour image of 8 bits must have 90 bytes after the header.
    if (d.size() != consumed + n * bytes) return false;
    const uint8_t *p = d.data() + consumed;
    // Two-byte samples are put together high byte first.
    for (size_t i = 0; i < n; ++i, p += bytes) out->samples.push_back(bytes == 1 ? p[0] : (p[0] << 8) | p[1]);
    return true;
}

// ---------------------------------------------------------------- running the tool

struct Result {
    // Holds -1 until a run has finished, a value no exit status can take.
    int status = -1;
    std::string out, err;
};

// Wraps an argument for the shell so that spaces, commas and other special characters reach the
// tool unchanged. Nothing can be escaped inside single quotes, so a quote in the text closes the
// string, adds an escaped one and opens it again: a'b becomes 'a'\''b'.
std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the program through the shell and waits for it, then collects both output streams. The env
// text is placed before the command as it stands, so it can be a variable setting or a whole
// command such as "ulimit -f 8;". Standard input is empty unless a path is given, so a tool that
// reads it by mistake ends instead of waiting.
Result run_tool(const std::vector<std::string> &args, const std::string &env = std::string(),
                const std::string &stdin_path = "/dev/null", const char *program = TVX_DECOMPRESS) {
    fs::path dir = fs::temp_directory_path();
    std::string tag = std::to_string(getpid());
    // The captured streams go beside the test's folder and not into it, or they would show up in
    // TempDir::files(). The names are reused from call to call, which works because the calls
    // within a process follow one another.
    std::string out = (dir / ("tvx_tool_stdout_" + tag)).string(), err = (dir / ("tvx_tool_stderr_" + tag)).string();
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on chained operator+.
    std::string cmd = env;
    // The program and its arguments are quoted, env is not: the shell has to interpret it.
    cmd.append(" ").append(quote(program));
    for (auto &a : args) cmd.append(" ").append(quote(a));
    cmd.append(" >").append(quote(out)).append(" 2>").append(quote(err)).append(" <").append(quote(stdin_path));
    Result r;
    int w = std::system(cmd.c_str());
    // The value from system is a wait status and must be unpacked. A normal end gives the exit
    // code, a death by signal 128 plus the signal number, as shells report it, so a crash is never
    // mistaken for the tool's own 1 or 2.
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + (WIFSIGNALED(w) ? WTERMSIG(w) : 0);
    auto o = read_all(out), e = read_all(err);
    // Copied by length and not as a C string, because standard output may carry image data with
    // zero bytes in it.
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    fs::remove(out);
    fs::remove(err);
    return r;
}

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// ---------------------------------------------------------------- hand-made codestreams

struct StreamComp {
    // The precision is the real one, 1 and up; make_stream subtracts the 1 that the header format
    // asks for.
    uint32_t prec, sgnd, dx, dy;
};

// Main header of a single-tile image, one decomposition level, reversible,
// then one tile-part whose Psot claims `claimed` bytes of which `present` follow.
std::vector<uint8_t> make_stream(uint32_t w, uint32_t h, const std::vector<StreamComp> &comps, uint32_t claimed = 0,
                                 uint32_t present = 0) {
    // Image and tile get the same size and all offsets are 0, so the image consists of exactly one
    // tile. The payload is built without its marker and length, which segment() is given
    // separately or works out.
    Bytes siz;
    siz.u16(0).u32(w).u32(h).u32(0).u32(0).u32(w).u32(h).u32(0).u32(0).u16(static_cast<uint32_t>(comps.size()));
    // The sign sits in the top bit above precision minus one: signed 12 bits become 0x80 | 11 =
    // 0x8B, unsigned 8 bits become 7.
    for (auto &c : comps) siz.u8((c.sgnd << 7) | (c.prec - 1)).u8(c.dx).u8(c.dy);
    Bytes cod;
    // One layer, no component transform and one decomposition level, which is why the tests expect
    // -r 1 to be the most that can be discarded. The code-block exponents 4 and 4 mean 64x64, and
    // the final 1 selects the reversible 5/3 wavelet.
    cod.u8(0).u8(0).u16(1).u8(0).u8(1).u8(4).u8(4).u8(0).u8(1);
    Bytes qcd;
    // Two guard bits and no quantisation. One level has 3 * 1 + 1 = 4 sub-bands, so four exponents
    // must follow, each in the upper five bits of its byte.
    qcd.u8(0x40);
    for (int b = 0; b < 4; ++b) qcd.u8(10 << 3);
    Bytes s;
    // SIZ has to come directly after the start marker; the other two segments then describe the
    // coding of all components.
    s.u16(0xFF4F).segment(0xFF51, siz.v).segment(0xFF52, cod.v).segment(0xFF5C, qcd.v);
    // The length covers the 12 bytes of the SOT segment, the 2 of SOD and the data. With claimed =
    // 200 and present = 5 it says 214 while only 5 data bytes follow: the header is sound, the
    // tile is cut short. A length of 0 means the tile-part runs to the end of the codestream.
    uint32_t psot = claimed ? 12 + 2 + claimed : 0;
    // Tile 0, part 0 of 1, then the marker after which the data begins.
    s.u16(0xFF90).u16(10).u16(0).u32(psot).u8(0).u8(1).u16(0xFF93);
    for (uint32_t i = 0; i < present; ++i) s.u8(0x55);
    // Only the stream without a claimed length gets an end marker. It is complete although its
    // tile has no data, and the memory test expects it to decode; the streams with a claim simply
    // stop in the middle.
    if (!claimed) s.u16(0xFFD9);
    return s.v;
}

// The message for a JP2 file cut short after its signature.
const char *const kJp2CutShort = "cannot read the codestream header";

std::string corpus_file(const std::string &name) { return tvxtest::corpus_dir() + "/part1/" + name; }

tvxtest::Pgx reference(const std::string &stream, int comp) {
    // Drops the extension to find the reference names: component 1 of p115_comp3_nomct_int.j2k is
    // ref/p115_comp3_nomct_int.c1.pgx.
    std::string base = stream.substr(0, stream.rfind('.'));
    tvxtest::Pgx p;
    // Not fatal, since the function returns a value. After a failed read the caller goes on with
    // whatever the plane holds and its own comparison fails too.
    EXPECT_TRUE(tvxtest::read_pgx(corpus_file("ref/" + base + ".c" + std::to_string(comp) + ".pgx"), &p))
        << stream << " component " << comp;
    return p;
}

// Every reference plane of a stream, in component order.
std::vector<tvxtest::Pgx> references(const std::string &stream) {
    std::string base = stream.substr(0, stream.rfind('.'));
    std::vector<tvxtest::Pgx> refs;
    // Components are numbered from 0 without gaps, so the first missing file ends the list. A
    // stream without references gives an empty vector, which callers check for, as comparing
    // nothing would pass.
    for (int n = 0; fs::exists(corpus_file("ref/" + base + ".c" + std::to_string(n) + ".pgx")); ++n)
        refs.push_back(reference(stream, n));
    // The number of planes doubles as the component count that expect_output_matches demands of
    // the output.
    return refs;
}

// The samples that output `out` in `dir` holds, per component, against the
// reference planes.
void expect_output_matches(const TempDir &dir, const std::string &out, const std::vector<tvxtest::Pgx> &refs) {
    // Sorts the samples of whatever format was written back into one plane per component and
    // compares the planes at the end. Apart from PGX and raw the branches look at refs[0], so refs
    // must not be empty.
    const int nc = static_cast<int>(refs.size());
    std::vector<std::vector<int32_t>> got(nc);
    // The reader is chosen by the extension of out, so an output written under another extension
    // cannot be checked here.
    tvxtool::Format f = tvxtool::format_from_path(out);
    if (f == tvxtool::Format::PGX) {
        for (int n = 0; n < nc; ++n) {
            tvxtest::Pgx p;
            // PGX has one file per component, looked up under the fixed base name "o"; callers
            // that write PGX therefore name their output o.pgx.
            ASSERT_TRUE(tvxtest::read_pgx(dir / ("o_" + std::to_string(n) + ".pgx"), &p));
            EXPECT_EQ(p.sgnd, refs[n].sgnd);
            EXPECT_EQ(p.prec, refs[n].prec);
            got[n] = p.data;
        }
    } else if (f == tvxtool::Format::PNG) {
        Png p;
        ASSERT_TRUE(read_png((dir / out).c_str(), &p));
        // Checked before the samples are read, because png_sample would otherwise index past the
        // pixel for a missing channel.
        ASSERT_EQ(p.channels, nc);
        ASSERT_EQ(p.w, refs[0].w);
        ASSERT_EQ(p.h, refs[0].h);
        // Walks the pixels row by row and hands each channel to its own plane, the order in which
        // the reference samples are stored.
        for (uint32_t y = 0; y < p.h; ++y)
            for (uint32_t x = 0; x < p.w; ++x)
                for (int n = 0; n < nc; ++n) got[n].push_back(png_sample(p, x, y, n));
    } else if (f == tvxtool::Format::RAW) {
        // Raw output has no header, so the width, sign and length of each plane can only come from
        // the references.
        std::vector<uint8_t> bytes = read_all(dir / out);
        size_t at = 0;
        for (int n = 0; n < nc; ++n) {
            // Samples take 1, 2 or 4 bytes; 3 is not used, so a 20-bit sample occupies 4.
            unsigned width = refs[n].prec <= 8 ? 1 : refs[n].prec <= 16 ? 2 : 4;
            for (size_t i = 0; i < refs[n].data.size(); ++i, at += width) {
                // Fatal, so that a file that is too short stops the loop before it reads beyond
                // the bytes.
                ASSERT_LE(at + width, bytes.size());
                uint32_t u = 0;
                // The lowest byte comes first: bytes 0x34 0x12 give 0x1234.
                for (unsigned b = 0; b < width; ++b) u |= uint32_t(bytes[at + b]) << (8 * b);
                int32_t v = static_cast<int32_t>(u);
                // Restores the sign of narrow samples. A signed 12-bit -1 is stored as FF FF,
                // reads as 65535, has bit 15 set and becomes 65535 - 65536 = -1. Four-byte samples
                // got their sign from the cast, and shifting by 32 would be undefined.
                if (width < 4 && refs[n].sgnd && (u >> (8 * width - 1))) v -= int32_t(1) << (8 * width);
                got[n].push_back(v);
            }
        }
        // Together with the check inside the loop this fixes the file's length exactly: no byte
        // may be left over.
        EXPECT_EQ(at, bytes.size());
    } else {
        // Everything else is read as PNM, with the component count deciding between grey and
        // colour.
        Pnm p;
        ASSERT_TRUE(read_pnm(dir / out, &p));
        ASSERT_EQ(p.w, refs[0].w);
        ASSERT_EQ(p.h, refs[0].h);
        // The maximum must state the true precision, so 4095 for 12 bits and not 65535, or viewers
        // would show the picture too dark.
        EXPECT_EQ(p.maxval, (1u << refs[0].prec) - 1);
        // Interleaved samples go round the components in turn, so with three of them sample 7 is
        // the second value of component 1.
        for (size_t i = 0; i < p.samples.size(); ++i) got[i % nc].push_back(p.samples[i]);
    }
    for (int n = 0; n < nc; ++n) EXPECT_EQ(got[n], refs[n].data) << "component " << n;
}

// ================================================================ writers

TEST(ToolNames, FormatFromExtension) {
    using tvxtool::Format;
    // The cases settle four rules: letter case is ignored, only the last extension counts, a dot
    // in a folder name is no extension, and a name that consists of nothing but ".png" has none.
    const std::pair<const char *, Format> cases[] = {
        {"a.pgx", Format::PGX},    {"A.PGX", Format::PGX},     {"d.x/a.pgm", Format::PGM},
        {"a.ppm", Format::PPM},    {"a.pnm", Format::PNM},     {"a.Png", Format::PNG},
        {"a.raw", Format::RAW},    {"a.bmp", Format::Unknown}, {"d.png/a", Format::Unknown},
        {".png", Format::Unknown}, {"a.", Format::Unknown},    {"a.png.gz", Format::Unknown},
    };
    for (auto &c : cases) EXPECT_EQ(tvxtool::format_from_path(c.first), c.second) << c.first;
    // The index goes before the extension of the file name, not before the first dot of the path,
    // and the extension keeps its letter case.
    EXPECT_EQ(tvxtool::pgx_component_path("out.pgx", 0), "out_0.pgx");
    EXPECT_EQ(tvxtool::pgx_component_path("d.x/out.PGX", 12), "d.x/out_12.PGX");
}

// Every precision class of PGX, signed and not, read back exactly; the
// header and the byte layout of the extremes checked literally.
TEST(ToolWriters, PgxKeepsValuesAndSign) {
    TempDir dir;
    // The precisions cover the sample widths of 1, 2 and 4 bytes and both edges of int32_t: signed
    // 32 bits down to -2147483648 and unsigned 31 bits up to 2147483647.
    const CompSpec specs[] = {{7, 3, 1, 0},  {5, 4, 8, 0},  {6, 2, 8, 1},  {3, 5, 12, 1},
                              {4, 4, 16, 0}, {3, 3, 20, 1}, {2, 2, 32, 1}, {2, 3, 31, 0}};
    for (const CompSpec &spec : specs) {
        SCOPED_TRACE("prec " + std::to_string(spec.prec) + (spec.sgnd ? " signed" : " unsigned"));
        ImagePtr img;
        make_image(&img, {spec});
        // The writers return an empty string on success and otherwise the reason as text, which is
        // why results are compared with "" throughout.
        ASSERT_EQ(tvxtool::write_pgx(img.get(), dir / "o.pgx"), "");
        tvxtest::Pgx back;
        // The component number is part of the name even when there is only one component.
        ASSERT_TRUE(tvxtest::read_pgx(dir / "o_0.pgx", &back));
        EXPECT_EQ(back.sgnd, spec.sgnd != 0);
        EXPECT_EQ(back.prec, spec.prec);
        ASSERT_EQ(back.w, spec.w);
        ASSERT_EQ(back.h, spec.h);
        // The sizes were asserted just before, so the image plane has at least as many samples as
        // the file and the comparison stays within it.
        EXPECT_TRUE(std::equal(back.data.begin(), back.data.end(), img->comps[0].data));

        std::vector<uint8_t> bytes = read_all(dir / "o_0.pgx");
        // ML announces the high byte first. An unsigned 8-bit plane of 5x4 has the header "PG ML +
        // 8 5 4" and a line feed.
        std::string header = std::string("PG ML ") + (spec.sgnd ? "-" : "+") + " " + std::to_string(spec.prec) + " " +
                             std::to_string(spec.w) + " " + std::to_string(spec.h) + "\n";
        ASSERT_GE(bytes.size(), header.size());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + header.size()), header);
        size_t width = spec.prec <= 8 ? 1 : spec.prec <= 16 ? 2 : 4;
        // Header plus samples and nothing else: 20-bit samples take 4 bytes, so the 3x3 case has
        // 36 after the header.
        EXPECT_EQ(bytes.size(), header.size() + width * spec.w * spec.h);
        // First sample is the minimum: sign-extended big-endian two's complement.
        uint32_t lo = static_cast<uint32_t>(img->comps[0].data[0]);
        for (size_t b = 0; b < width; ++b)
            EXPECT_EQ(bytes[header.size() + b], static_cast<uint8_t>(lo >> (8 * (width - 1 - b)))) << "byte " << b;
    }
    // Each round replaced the same file, so exactly one name may remain, with no temporary from
    // any of the writes.
    EXPECT_EQ(dir.files(), (std::set<std::string>{"o_0.pgx"}));
}

TEST(ToolWriters, PgxOneFilePerComponentWithLabels) {
    TempDir dir;
    ImagePtr img;
    // The middle component has its own size, sign and precision, so a writer that took these from
    // component 0 would fail here.
    make_image(&img, {{8, 6, 8, 0}, {4, 3, 10, 1, 2, 2}, {8, 6, 16, 0}});
    // A label replaces the component's position in the file name: component 0 goes to x_2.pgx,
    // component 1 to x_0.pgx. The order is deliberately not ascending, so a writer that sorted the
    // labels or ignored them would mix up the planes.
    std::vector<uint32_t> labels = {2, 0, 5};
    ASSERT_EQ(tvxtool::write_pgx(img.get(), dir / "x.pgx", &labels), "");
    EXPECT_EQ(dir.files(), (std::set<std::string>{"x_2.pgx", "x_0.pgx", "x_5.pgx"}));
    // The file is looked up by label and the plane by position, which is the pairing being tested.
    for (uint32_t n = 0; n < 3; ++n) {
        tvxtest::Pgx back;
        ASSERT_TRUE(tvxtest::read_pgx(dir / ("x_" + std::to_string(labels[n]) + ".pgx"), &back));
        ASSERT_EQ(back.w, img->comps[n].w);
        ASSERT_EQ(back.h, img->comps[n].h);
        EXPECT_TRUE(std::equal(back.data.begin(), back.data.end(), img->comps[n].data)) << "component " << n;
    }
}

TEST(ToolWriters, PnmGreyAndColour) {
    TempDir dir;
    // With the extension .pnm the kind follows from the number of components: one gives P5, three
    // give P6.
    struct Case {
        const char *name;
        std::vector<CompSpec> comps;
        char kind;
    } cases[] = {
        {"g.pgm", {{9, 4, 8, 0}}, '5'},
        {"g.pnm", {{5, 3, 12, 0}}, '5'},
        {"g1.pgm", {{5, 3, 1, 0}}, '5'},
        {"c.ppm", {{6, 5, 8, 0}, {6, 5, 8, 0}, {6, 5, 8, 0}}, '6'},
        {"c.pnm", {{3, 2, 16, 0}, {3, 2, 16, 0}, {3, 2, 16, 0}}, '6'},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ImagePtr img;
        make_image(&img, c.comps);
        ASSERT_EQ(tvxtool::write_pnm(img.get(), dir / c.name), "");
        Pnm back;
        ASSERT_TRUE(read_pnm(dir / c.name, &back));
        EXPECT_EQ(back.kind, c.kind);
        // A 1-bit image has the maximum 1, a 12-bit one 4095 and a 16-bit one 65535.
        EXPECT_EQ(back.maxval, (1u << c.comps[0].prec) - 1);
        ASSERT_EQ(back.w, c.comps[0].w);
        ASSERT_EQ(back.h, c.comps[0].h);
        size_t nc = c.comps.size(), count = static_cast<size_t>(back.w) * back.h;
        // Pixel i of component n stands at i * nc + n, as the samples of a pixel are written
        // together.
        for (size_t i = 0; i < count; ++i)
            for (size_t n = 0; n < nc; ++n)
                ASSERT_EQ(back.samples[i * nc + n], img->comps[n].data[i]) << "sample " << i << " component " << n;
    }
}

// The SSE2 and AVX2 packers against the plain one: same bytes, same OR, for
// every length around their block sizes and every start, with samples in
// range and with one out of range at each end.
TEST(ToolWriters, VectorPackersMatchThePlainOneBitForBit) {
    // Three and one component are covered at 8 bits, 16 bits and a precision between them; two and
    // four components appear once each.
    struct Case {
        uint32_t nc, prec;
    } cases[] = {{3, 8}, {3, 16}, {3, 12}, {1, 8}, {1, 16}, {1, 10}, {2, 8}, {4, 16}};
    for (const Case &c : cases) {
        const unsigned bytes = c.prec <= 8 ? 1 : 2;
        ImagePtr img;
        // The seed differs from case to case, for example 308 for three components of 8 bits, and
        // the image has 67 * 3 = 201 samples per plane.
        make_image(&img, std::vector<CompSpec>(c.nc, CompSpec{67, 3, c.prec, 0}), c.nc * 100 + c.prec);
        const size_t total = 67 * 3;
        // The rounds build on each other: 0 leaves the samples in range, 1 plants a value just too
        // large in the last component, and 2 adds a negative one near the end of the first.
        for (int spoil = 0; spoil < 3; ++spoil) {
            // The smallest value out of range: 256 for 8 bits, one bit above the precision. It
            // sits near the start, so the runs that begin at 0, 1 or 3 reach it unless they are
            // very short.
            if (spoil == 1) img->comps[c.nc - 1].data[5] = 1 << c.prec;
            // A negative sample has its high bits set, so an OR over the samples shows it as well.
            // At index 194 of 201 it is met by the longest runs only.
            if (spoil == 2) img->comps[0].data[total - 7] = -1;
            // Counts go from 0 to 70 one by one, which covers the remainders around the vector
            // block sizes, then in steps of 29: 99, 128, 157 and 186. A start of 1 or 3 makes the
            // source addresses unaligned.
            for (size_t first : {size_t(0), size_t(1), size_t(3)})
                for (size_t count = 0; first + count <= total; count += count < 70 ? 1 : 29)
                    for (int level : {tvxtool::kSimdSse2, tvxtool::kSimdAvx2}) {
                        SCOPED_TRACE(testing::Message()
                                     << c.nc << " x " << c.prec << " bits, level " << level << ", spoilt " << spoil
                                     << ", samples " << first << " + " << count);
                        // The number of bytes that may be written; everything after it in the two
                        // buffers has to keep its fill value.
                        const size_t n = count * c.nc * bytes;
                        // Guard bytes after the end catch a store that passes it.
                        std::vector<uint8_t> plain(n + 64, 0xA5), vec(n + 64, 0xA5);
                        const uint32_t a =
                            tvxtool::pack_samples(img.get(), bytes, first, count, plain.data(), tvxtool::kSimdPlain);
                        const uint32_t b = tvxtool::pack_samples(img.get(), bytes, first, count, vec.data(), level);
                        // The return value is what reveals a sample out of range to the caller, so
                        // the vector versions have to agree on spoilt input too, not just on good
                        // samples.
                        ASSERT_EQ(a, b);
                        // Compares the whole buffers, guard bytes included. Both start with the
                        // same fill, so a store beyond the end by either packer appears as a
                        // difference unless both make the same one.
                        ASSERT_EQ(plain, vec);
                    }
        }
    }
}

TEST(ToolWriters, PngEveryLayout) {
    TempDir dir;
    // The colour type follows from the number of components alone: 1 grey, 2 grey with alpha, 3
    // RGB, 4 RGB with alpha. None of these images marks a channel as opacity.
    struct Case {
        std::vector<CompSpec> comps;
        int color_type;
    } cases[] = {
        {{{13, 3, 1, 0}}, PNG_COLOR_TYPE_GRAY},
        {{{11, 2, 2, 0}}, PNG_COLOR_TYPE_GRAY},
        {{{9, 4, 4, 0}}, PNG_COLOR_TYPE_GRAY},
        {{{7, 5, 8, 0}}, PNG_COLOR_TYPE_GRAY},
        {{{6, 3, 16, 0}}, PNG_COLOR_TYPE_GRAY},
        {{{5, 4, 8, 0}, {5, 4, 8, 0}}, PNG_COLOR_TYPE_GRAY_ALPHA},
        {{{4, 3, 16, 0}, {4, 3, 16, 0}, {4, 3, 16, 0}}, PNG_COLOR_TYPE_RGB},
        {{{6, 2, 8, 0}, {6, 2, 8, 0}, {6, 2, 8, 0}, {6, 2, 8, 0}}, PNG_COLOR_TYPE_RGB_ALPHA},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.comps.size()) + " components of " + std::to_string(c.comps[0].prec) + " bits");
        ImagePtr img;
        make_image(&img, c.comps);
        ASSERT_EQ(tvxtool::write_png(img.get(), dir / "p.png"), "");
        Png back;
        ASSERT_TRUE(read_png((dir / "p.png").c_str(), &back));
        EXPECT_EQ(back.color_type, c.color_type);
        // The stored depth equals the precision, so small depths stay packed instead of being
        // widened to 8 bits.
        EXPECT_EQ(back.depth, static_cast<int>(c.comps[0].prec));
        ASSERT_EQ(back.w, c.comps[0].w);
        ASSERT_EQ(back.h, c.comps[0].h);
        // Compares sample by sample through png_sample, which also proves the bit order of the
        // packed depths.
        for (uint32_t y = 0; y < back.h; ++y)
            for (uint32_t x = 0; x < back.w; ++x)
                for (size_t n = 0; n < c.comps.size(); ++n)
                    ASSERT_EQ(png_sample(back, x, y, static_cast<int>(n)),
                              img->comps[n].data[static_cast<size_t>(y) * back.w + x])
                        << "(" << x << "," << y << ") component " << n;
    }
    EXPECT_EQ(dir.files(), (std::set<std::string>{"p.png"}));
}

// Both kernels of each checksum against zlib's, at every alignment, over
// the lengths where the vector loops start, end and reduce, fed in two
// pieces; all-0xFF runs are Adler-32's worst case for overflow.
TEST(ToolChecksums, VectorAndPlainMatchZlib) {
    // Large enough for the longest run at the largest offset, 299000 + 15 bytes.
    std::vector<uint8_t> random(300000), ff(300000, 0xFF);
    std::mt19937 rng(7);
    for (uint8_t &b : random) b = static_cast<uint8_t>(rng());
    // The short lengths lie around multiples of 16, 32 and 64 bytes. 5552 is the number of bytes
    // after which an Adler-32 in 32-bit sums has to be reduced; it is tested with one byte less,
    // one more and doubled.
    const size_t lengths[] = {0,   1,   7,   8,   15,  16,  31,   32,   63,   64,   65,    79,         80,    127,
                              128, 200, 255, 256, 257, 383, 1000, 5551, 5552, 5553, 11104, 65536 + 13, 299000};
    for (int level : {0, 1, 2}) {
        const tvxtool::Checksums k = tvxtool::checksums_at(level);
        for (const std::vector<uint8_t> *data : {&random, &ff})
            for (size_t offset = 0; offset < 16; ++offset)
                for (size_t n : lengths) {
                    SCOPED_TRACE(testing::Message() << "level " << level << ", " << (data == &ff ? "0xFF" : "random")
                                                    << ", offset " << offset << ", " << n << " bytes");
                    // The offsets 0 to 15 move the start through the positions of a 16-byte
                    // vector, so a kernel that assumed aligned input would show.
                    const uint8_t *p = data->data() + offset;
                    // Two pieces test that a checksum can be carried on from an earlier result.
                    // Lengths 0 and 1 give an empty first piece, which must leave the start value
                    // as it is; 1000 splits into 333 and 667.
                    const uInt cut = static_cast<uInt>(n / 3);
                    const uint32_t crc =
                        static_cast<uint32_t>(crc32(crc32(0, p, cut), p + cut, static_cast<uInt>(n - cut)));
                    const uint32_t adler =
                        static_cast<uint32_t>(adler32(adler32(1, p, cut), p + cut, static_cast<uInt>(n - cut)));
                    // A CRC-32 starts from 0 and an Adler-32 from 1, the same start values as in
                    // the calls to zlib above.
                    ASSERT_EQ(k.crc32(k.crc32(0, p, cut), p + cut, n - cut), crc);
                    ASSERT_EQ(k.adler32(k.adler32(1, p, cut), p + cut, n - cut), adler);
                }
    }
}

// The stored PNG stream, taken apart by hand: every chunk's CRC, the zlib
// stream (inflated by zlib, which checks its Adler-32), a zero filter byte
// before each row and the rows as packed. The shapes make bands of many
// rows, rows over several stored blocks, and bands over several chunks.
TEST(ToolWriters, PngStoredStreamIsSound) {
    TempDir dir;
    // A stored deflate block holds at most 65535 bytes. Rows of 300 * 3 = 900 bytes fit many to a
    // block, rows of 30000 * 3 * 2 = 180000 bytes need several, rows of 600000 * 4 * 2 = 4800000
    // bytes make the data span several chunks, and 1001 one-bit samples end in a partly used byte.
    const std::vector<CompSpec> shapes[] = {
        {{300, 1000, 8, 0}, {300, 1000, 8, 0}, {300, 1000, 8, 0}},
        {{30000, 3, 16, 0}, {30000, 3, 16, 0}, {30000, 3, 16, 0}},
        {{600000, 2, 16, 0}, {600000, 2, 16, 0}, {600000, 2, 16, 0}, {600000, 2, 16, 0}},
        {{1001, 7, 1, 0}},
    };
    for (const auto &spec : shapes) {
        SCOPED_TRACE(testing::Message() << spec.size() << " x " << spec[0].w << "x" << spec[0].h << ", " << spec[0].prec
                                        << " bits");
        ImagePtr img;
        make_image(&img, spec);
        ASSERT_EQ(tvxtool::write_png(img.get(), dir / "s.png"), "");
        const std::vector<uint8_t> f = read_all(dir / "s.png");
        ASSERT_GT(f.size(), 8u);
        ASSERT_EQ(memcmp(f.data(), "\x89PNG\r\n\x1a\n", 8), 0);
        // Chunk lengths and CRCs are stored with the high byte first.
        auto be32 = [&](size_t at) {
            return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
        };
        std::vector<uint8_t> idat;
        std::vector<std::string> types;
        // The first chunk starts behind the 8 signature bytes.
        size_t at = 8;
        // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, so even an empty one
        // needs 12 bytes. The loop ends when fewer than that remain.
        while (at + 12 <= f.size()) {
            const size_t n = be32(at);
            // Must come before any access that uses n, since a wrong length would lead the
            // following lines beyond the buffer.
            ASSERT_LE(at + 12 + n, f.size());
            types.emplace_back(reinterpret_cast<const char *>(&f[at + 4]), 4);
            // The CRC covers the type and the data but not the length field, hence the start at at
            // + 4 and the length n + 4.
            ASSERT_EQ(static_cast<uint32_t>(crc32(0, &f[at + 4], static_cast<uInt>(n + 4))), be32(at + 8 + n))
                << types.back() << " at " << at;
            // The data of all IDAT chunks together forms a single zlib stream; the chunk borders
            // have no meaning in it and may cut a row or a block in two.
            if (types.back() == "IDAT") idat.insert(idat.end(), &f[at + 8], &f[at + 8 + n]);
            at += 12 + n;
        }
        // The chunks have to fill the file to its last byte, so nothing may follow the end chunk.
        ASSERT_EQ(at, f.size());
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types.front(), "IHDR");
        EXPECT_EQ(types.back(), "IEND");
        // Packed rows are rounded up to whole bytes: 1001 samples of one bit take (1001 + 7) / 8 =
        // 126. That branch leaves out the component count because the small depth is used with one
        // component.
        const size_t stride = spec[0].prec < 8 ? (spec[0].w * spec[0].prec + 7) / 8
                                               : size_t(spec[0].w) * spec.size() * (spec[0].prec / 8);
        // The buffer has room for one byte more than the image needs. A stream that inflates to
        // too much then either changes the count or overflows the buffer, and both are detected.
        std::vector<uint8_t> rows(spec[0].h * (stride + 1) + 1);
        uLongf got = static_cast<uLongf>(rows.size());
        // got goes in as the buffer size and comes out as the number of bytes produced. Z_OK needs
        // a complete stream with a correct checksum at its end.
        ASSERT_EQ(uncompress(rows.data(), &got, idat.data(), static_cast<uLong>(idat.size())), Z_OK);
        ASSERT_EQ(got, spec[0].h * (stride + 1));
        Png back;
        ASSERT_TRUE(read_png((dir / "s.png").c_str(), &back));
        ASSERT_EQ(back.stride, stride);
        for (uint32_t y = 0; y < spec[0].h; ++y) {
            // Filter type 0 means that the row follows unchanged, which is what allows the direct
            // comparison with the rows below.
            ASSERT_EQ(rows[y * (stride + 1)], 0) << "row " << y;
            // libpng must arrive at the same rows as the reading by hand.
            ASSERT_EQ(memcmp(&rows[y * (stride + 1) + 1], &back.rows[y * stride], stride), 0) << "row " << y;
            // The packer works in whole bytes per sample, so only precisions of 8 and 16 can be
            // compared with it. This links the file back to the image itself, which the comparison
            // of two readers would not do.
            if (spec[0].prec >= 8) {
                std::vector<uint8_t> packed(stride);
                tvxtool::pack_samples(img.get(), spec[0].prec / 8, static_cast<size_t>(y) * spec[0].w, spec[0].w,
                                      packed.data(), tvxtool::kSimdPlain);
                ASSERT_EQ(memcmp(&rows[y * (stride + 1) + 1], packed.data(), stride), 0) << "row " << y;
            }
        }
        // Only this shape, with 9600000 bytes of rows, is expected to need more than two data
        // chunks.
        if (spec[0].w == 600000) {
            EXPECT_GT(std::count(types.begin(), types.end(), "IDAT"), 2);
        }
    }
}

// Planes in order, each at its own size and width, little-endian.
TEST(ToolWriters, RawPlanesLittleEndian) {
    TempDir dir;
    ImagePtr img;
    // The planes take 1, 2, 4 and 1 bytes per sample: 12 + 8 + 12 + 2 = 34 bytes in all. They
    // differ in size, so a plane written with another one's dimensions shifts everything after it.
    make_image(&img, {{4, 3, 8, 1}, {2, 2, 12, 0, 2, 2}, {3, 1, 20, 1}, {2, 1, 5, 0}});
    ASSERT_EQ(tvxtool::write_raw(img.get(), dir / "r.raw"), "");
    std::vector<uint8_t> bytes = read_all(dir / "r.raw");
    std::vector<uint8_t> expect;
    for (uint32_t n = 0; n < img->numcomps; ++n) {
        const tvx_image_comp_t &c = img->comps[n];
        unsigned width = c.prec <= 8 ? 1 : c.prec <= 16 ? 2 : 4;
        // Built here from the samples alone, lowest byte first. Negative values go through the
        // unsigned type, so -128 in one byte becomes 0x80.
        for (size_t i = 0; i < static_cast<size_t>(c.w) * c.h; ++i)
            for (unsigned b = 0; b < width; ++b)
                expect.push_back(static_cast<uint8_t>(static_cast<uint32_t>(c.data[i]) >> (8 * b)));
    }
    // Comparing the whole file also shows that there is neither a header nor padding between the
    // planes.
    EXPECT_EQ(bytes, expect);
}

// What each format cannot hold exactly is refused with a reason that points
// elsewhere, and no file appears.
TEST(ToolWriters, RefusesWhatTheFormatCannotHold) {
    TempDir dir;
    // Each reason is only a fragment of the message, so the wording around it may change while the
    // hint it gives must stay.
    struct Case {
        const char *name;
        std::vector<CompSpec> comps;
        const char *reason;
    } cases[] = {
        {"s.pgm", {{4, 4, 8, 1}}, "signed"},
        {"s.png", {{4, 4, 8, 1}}, "use .pgx or .raw"},
        {"sub.ppm", {{8, 8, 8, 0}, {4, 4, 8, 0, 2, 2}, {4, 4, 8, 0, 2, 2}}, ".pgx"},
        {"sub.png", {{8, 8, 8, 0}, {4, 4, 8, 0, 2, 2}, {4, 4, 8, 0, 2, 2}}, "differ in size"},
        {"n.pgm", {{4, 4, 8, 0}, {4, 4, 8, 0}, {4, 4, 8, 0}}, ".pgm holds one component"},
        {"n.ppm", {{4, 4, 8, 0}}, ".ppm holds three"},
        {"n.pnm", {{4, 4, 8, 0}, {4, 4, 8, 0}}, "one or three"},
        {"n.png", {{2, 2, 8, 0}, {2, 2, 8, 0}, {2, 2, 8, 0}, {2, 2, 8, 0}, {2, 2, 8, 0}}, "one to four"},
        {"p.ppm", {{4, 4, 8, 0}, {4, 4, 10, 0}, {4, 4, 8, 0}}, "differ in precision"},
        {"p.pgm", {{4, 4, 17, 0}}, "at most 16 bits"},
        {"p12.png", {{4, 4, 12, 0}}, "does not scale"},
        {"p4.png", {{4, 4, 4, 0}, {4, 4, 4, 0}, {4, 4, 4, 0}}, "8- or 16-bit"},
        {"x.bmp", {{4, 4, 8, 0}}, "unknown output format"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ImagePtr img;
        make_image(&img, c.comps);
        // Called through write_image, which picks the writer by extension, so the unknown
        // extension in the last case is refused on the same path.
        std::string why = tvxtool::write_image(img.get(), dir / c.name);
        EXPECT_TRUE(contains(why, c.reason)) << why;
        // The program prints the reason as one error line, and a line feed inside would leave a
        // second line without its level.
        EXPECT_EQ(why.find('\n'), std::string::npos);
    }
    // One check after the loop is enough: files are not removed in between, so a file from any of
    // the cases would still be here.
    EXPECT_TRUE(dir.files().empty());
}

// Channels that a JP2 file's channel definitions mark: PNG stores colour
// first and opacity as its alpha; what PNM or PNG cannot mean is refused.
TEST(ToolWriters, MarkedChannels) {
    TempDir dir;
    ImagePtr ga;
    // Two planes with different random content, as a swap of equal planes could not be noticed.
    make_image(&ga, {{5, 4, 8, 0}, {5, 4, 8, 0}});
    ga->comps[0].alpha = 1;  // opacity before the grey channel
    ASSERT_EQ(tvxtool::write_png(ga.get(), dir / "ga.png"), "");
    Png back;
    ASSERT_TRUE(read_png((dir / "ga.png").c_str(), &back));
    EXPECT_EQ(back.color_type, PNG_COLOR_TYPE_GRAY_ALPHA);
    // The 20 samples are visited in reading order: i = 7 is column 2 of row 1. Channel 0 of the
    // file must hold the image's second component and channel 1 its first, so the writer has put
    // the opacity last.
    for (uint32_t i = 0; i < 20; ++i) {
        ASSERT_EQ(png_sample(back, i % 5, i / 5, 0), ga->comps[1].data[i]) << i;
        ASSERT_EQ(png_sample(back, i % 5, i / 5, 1), ga->comps[0].data[i]) << i;
    }
    // Cleared away because the check at the end expects only the raw file.
    fs::remove(dir / "ga.png");

    // The types are the values of the components' alpha field: 0 for colour, 1 for opacity, 2 for
    // premultiplied opacity and 65535 for unspecified. There are as many components as types.
    struct Case {
        const char *name;
        std::vector<uint16_t> types;
        const char *reason;
    } cases[] = {
        {"o.pgm", {1}, "component 0 is an opacity channel, which PNM does not hold: use .png"},
        {"o.pnm", {0, 0, 1}, "component 2 is an opacity channel, which PNM does not hold"},
        {"o.png", {0, 0, 0, 2}, "component 3 is a premultiplied opacity channel, which PNG does not hold"},
        {"o.png", {0, 65535}, "component 1 is a channel of unspecified type, which PNG does not hold"},
        {"o.png", {0, 1, 1}, "PNG holds one opacity channel, the image has 2"},
        {"o.png", {0, 0, 1}, "PNG holds grey or RGB with an opacity channel, the image has 2 colour components"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.reason);
        ImagePtr img;
        std::vector<CompSpec> specs(c.types.size(), CompSpec{3, 3, 8, 0});
        make_image(&img, specs);
        for (size_t n = 0; n < c.types.size(); ++n) img->comps[n].alpha = c.types[n];
        // Samples, sizes and precision are acceptable in each case, so only the channel marks can
        // be the cause of the refusal.
        EXPECT_TRUE(contains(tvxtool::write_image(img.get(), dir / c.name), c.reason));
    }
    // CIELab parameters stand in the profile's place, with a length of 0.
    ImagePtr lab;
    make_image(&lab, {{3, 3, 8, 0}, {3, 3, 8, 0}, {3, 3, 8, 0}});
    // The record lives on the stack and is only lent to the image. The profile length is left as
    // it is, and the pointer without a length is what the writers have to recognise.
    uint32_t record[9] = {14};
    lab->icc_profile_buf = reinterpret_cast<TVX_BYTE *>(record);
    for (const char *name : {"lab.png", "lab.ppm"})
        EXPECT_TRUE(contains(tvxtool::write_image(lab.get(), dir / name), "CIELab colour space")) << name;
    // Raw output makes no statement about colour, so the same image that PNG and PNM refuse is
    // written here.
    EXPECT_EQ(tvxtool::write_image(lab.get(), dir / "lab.raw"), "");
    // The pointer has to be taken back before the image is destroyed at the end of the scope, as
    // the array is not the image's to release.
    lab->icc_profile_buf = nullptr;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"lab.raw"}));
}

TEST(ToolWriters, RefusesSamplesOutsideThePrecision) {
    TempDir dir;
    for (const char *name : {"o.pgx", "o.pgm", "o.png", "o.raw"}) {
        SCOPED_TRACE(name);
        ImagePtr img;
        make_image(&img, {{5, 5, 8, 0}});
        // One above the largest 8-bit value, so a writer that only cut off the high bits would
        // store 0 without complaint.
        img->comps[0].data[7] = 256;
        std::string why = tvxtool::write_image(img.get(), dir / name);
        EXPECT_TRUE(contains(why, "outside the range of a 8-bit unsigned")) << why;
        img->comps[0].data[7] = -1;
        // Below zero in an unsigned plane is the other end; here it is enough that some reason
        // comes back.
        EXPECT_NE(tvxtool::write_image(img.get(), dir / name), "");
    }
    ImagePtr sgn;
    make_image(&sgn, {{3, 3, 4, 1}});
    // Signed 4 bits reach from -8 to 7. Index 4 in rows of three is column 1 of row 1, the
    // position named in the message.
    sgn->comps[0].data[4] = -9;
    EXPECT_TRUE(contains(tvxtool::write_pgx(sgn.get(), dir / "s.pgx"), "sample -9 at (1,1)"));
    EXPECT_TRUE(dir.files().empty());
}

// Bands packed by several threads at once (bodies of 16 MiB and more) are
// written in order: the file is the single-threaded one; a sample out of
// range in a late band still fails the write and leaves nothing.
TEST(ToolWriters, ThreadedPnmEqualsTheSingleThreadedOne) {
    TempDir dir;
    // Both bodies lie just above 16 MiB, which is 16777216 bytes: 2400 * 2400 * 3 = 17280000 and
    // 1700 * 1700 * 3 * 2 = 17340000. Smaller images would not reach the threaded path.
    struct Case {
        uint32_t w, h, prec;
        std::vector<int> threads;
    } cases[] = {{2400, 2400, 8, {2, 4, 7}}, {1700, 1700, 16, {3}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prec);
        ImagePtr img;
        make_image(&img, std::vector<CompSpec>(3, CompSpec{c.w, c.h, c.prec, 0}), c.prec);
        // The thread count 0 gives the single-threaded file against which the others are measured.
        ASSERT_EQ(tvxtool::write_pnm_as(img.get(), dir / "one.ppm", tvxtool::Format::PPM, 0), "");
        for (int threads : c.threads) {
            SCOPED_TRACE(threads);
            ASSERT_EQ(tvxtool::write_pnm_as(img.get(), dir / "many.ppm", tvxtool::Format::PPM, threads), "");
            EXPECT_EQ(read_all(dir / "many.ppm"), read_all(dir / "one.ppm"));
        }
        // Column 3 of the last row in the last component, so that the bands before it are already
        // under way when the bad sample is found. The cast keeps the product in 64 bits.
        img->comps[2].data[(size_t)c.w * (c.h - 1) + 3] = -1;
        const std::string want = "component 2: sample -1 at (3," + std::to_string(c.h - 1) + ")";
        // The position has to be that in the whole image, not within the band in which a thread
        // met it.
        EXPECT_TRUE(contains(tvxtool::write_pnm_as(img.get(), dir / "bad.ppm", tvxtool::Format::PPM, 4), want));
        // bad.ppm must be missing although a good part of the data may have been written before
        // the failure.
        EXPECT_EQ(dir.files(), (std::set<std::string>{"one.ppm", "many.ppm"}));
    }
}

// The reference planes of real streams through every writer and back, read
// the way the decoding runs below read the tool's output.
TEST(ToolWriters, ReferencesRoundTripThroughEveryFormat) {
    TVX_REQUIRE_CORPUS();
    TempDir dir;
    struct Case {
        const char *stream;
        std::vector<const char *> outs;
    } cases[] = {
        {"p001_basic_gray8_64x64.j2k", {"o.pgx", "o.pgm", "o.pnm", "o.png", "o.raw"}},
        {"p115_comp3_nomct_int.j2k", {"o.pgx", "o.ppm", "o.pnm", "o.png", "o.raw"}},
        {"p131_prec_16u.j2k", {"o.pgm", "o.png", "o.raw"}},
        {"p134_prec_12s.j2k", {"o.pgx", "o.raw"}},
        {"p127_prec_4u.j2k", {"o.png", "o.pgm"}},
        {"p118_comp4.j2k", {"o.png"}},
        {"p057_prg_lrcp_420.j2k", {"o.pgx", "o.raw"}},
    };
    for (auto &c : cases) {
        std::vector<tvxtest::Pgx> refs = references(c.stream);
        ASSERT_FALSE(refs.empty()) << c.stream;
        std::vector<CompSpec> specs;
        for (auto &r : refs) {
            // The sub-sampling is worked out from the widths: a plane half as wide as the first
            // gives 2, the first itself gives 1. The same factor is used for both directions.
            uint32_t sub = refs[0].w / r.w;  // 4:2:0 rows hold half-size planes
            specs.push_back({r.w, r.h, r.prec, r.sgnd ? 1u : 0u, sub, sub});
        }
        ImagePtr img;
        make_image(&img, specs);
        // Replaces the random samples from make_image, of which only the layout is wanted here.
        for (size_t n = 0; n < refs.size(); ++n)
            std::copy(refs[n].data.begin(), refs[n].data.end(), img->comps[n].data);
        for (const char *out : c.outs) {
            SCOPED_TRACE(std::string(c.stream) + " -> " + out);
            // The outputs of the previous round go first. Otherwise a writer that produced nothing
            // could pass on an older o_0.pgx.
            for (auto &f : dir.files()) fs::remove(dir / f);
            ASSERT_EQ(tvxtool::write_image(img.get(), dir / out), "");
            expect_output_matches(dir, out, refs);
        }
    }
}

// A refused or failed write leaves an existing file of that name as it was.
TEST(ToolWriters, FailureKeepsExistingFileAndLeavesNoTemporary) {
    TempDir dir;
    // The old content is three bytes that are no image, so any touch by a writer is visible.
    write_file(dir / "keep.png", {'o', 'l', 'd'});
    write_file(dir / "keep_0.pgx", {'o', 'l', 'd'});
    ImagePtr img;
    // Signed samples are refused by PNG, so this failure comes before there is anything to write.
    make_image(&img, {{4, 4, 8, 1}});
    EXPECT_NE(tvxtool::write_png(img.get(), dir / "keep.png"), "");
    // The second component is out of range: the first file must not land either.
    ImagePtr two;
    make_image(&two, {{4, 4, 8, 0}, {4, 4, 8, 0}});
    // The first component is sound and could be written. keep_0.pgx must still stay as it was, so
    // the files of a PGX set may only take their final names once all components have passed.
    two->comps[1].data[3] = 999;
    EXPECT_NE(tvxtool::write_pgx(two.get(), dir / "keep.pgx"), "");
    EXPECT_EQ(read_all(dir / "keep.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(read_all(dir / "keep_0.pgx"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(dir.files(), (std::set<std::string>{"keep.png", "keep_0.pgx"}));

    // A missing folder: a reason naming the file, nothing created.
    ImagePtr ok;
    make_image(&ok, {{4, 4, 8, 0}});
    // The folders "no" and "no/such" must not be made either: the check at the end lists the names
    // in the test folder and would show the first of them.
    for (const char *name : {"no/such/o.pgx", "no/such/o.pgm", "no/such/o.png", "no/such/o.raw"}) {
        std::string why = tvxtool::write_image(ok.get(), dir / name);
        EXPECT_TRUE(contains(why, "cannot create")) << name << ": " << why;
    }
    // A folder in the way of the target.
    fs::create_directory(dir / "d.raw");
    EXPECT_NE(tvxtool::write_raw(ok.get(), dir / "d.raw"), "");
    EXPECT_EQ(dir.files(), (std::set<std::string>{"keep.png", "keep_0.pgx", "d.raw"}));
}

TEST(ToolWriters, ReplacesAnExistingFileOnSuccess) {
    TempDir dir;
    // The old file is much longer than the new one. A writer that overwrote it in place would
    // leave its tail behind.
    write_file(dir / "o.raw", std::vector<uint8_t>(1000, 7));
    ImagePtr img;
    make_image(&img, {{2, 2, 8, 0}});
    ASSERT_EQ(tvxtool::write_raw(img.get(), dir / "o.raw"), "");
    // Four samples of one byte each: nothing of the 1000 old bytes remains.
    EXPECT_EQ(read_all(dir / "o.raw").size(), 4u);
    EXPECT_EQ(dir.files(), (std::set<std::string>{"o.raw"}));
}

// ================================================================ the program

TEST(ToolCommandLine, HelpDocumentsFormatsAndOptions) {
    Result r = run_tool({"-h"});
    EXPECT_EQ(r.status, 0);
    // The fragments include the numbering of tiles, which differs between the option and the
    // library's messages, since users meet both.
    for (const char *word : {"Usage: tvx_decompress -i IN -o OUT",
                             "-i DIR -o OUTDIR -O FMT",
                             ".pgx",
                             ".pnm",
                             ".png",
                             ".raw",
                             "-r N",
                             "-l N",
                             "-d x0,y0,x1,y1",
                             "-t N",
                             "counted from 0",
                             "messages count them\n                     from 1",
                             "-c i,j",
                             "-threads N|ALL_CPUS",
                             "-max-memory MB",
                             "-strict",
                             "-lenient",
                             "-quiet",
                             "-v",
                             "-V, --version",
                             "-O FMT",
                             "- reads standard input",
                             "- writes standard output",
                             "unscaled",
                             "refused"})
        EXPECT_TRUE(contains(r.out, word)) << word;
}

TEST(ToolCommandLine, UsageErrors) {
    TempDir dir;
    std::string in = dir / "in.j2k";
    // The input itself is sound, so in the cases that name it only the command line can be at
    // fault.
    write_file(in, make_stream(8, 8, {{8, 0, 1, 1}}));
    // Several values stand just beyond a limit: 4294967296 no longer fits 32 bits, 2147483648 no
    // longer fits a signed 32-bit coordinate, 1025 is one more thread than allowed, and the window
    // 4,0,4,8 has a width of 0.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "no input file"},
        {{"-o", dir / "o.pgx"}, "no input file"},
        {{"-i", in}, "no output file"},
        {{"-i", in, "-o"}, "needs a file name"},
        {{"-i", in, "-o", dir / "o.pgx", "-x"}, "unknown option \"-x\""},
        {{"-i", in, "-o", dir / "o.pgx", "extra"}, "unknown option \"extra\""},
        {{"-i", in, "-o", dir / "o.bmp"}, "unknown output format"},
        {{"-i", in, "-o", dir / "o"}, "unknown output format"},
        {{"-i", in, "-o", dir / "o.pgx", "-r", "x"}, "-r: \"x\" is not a valid number"},
        {{"-i", in, "-o", dir / "o.pgx", "-r", "-1"}, "not a valid number"},
        {{"-i", in, "-o", dir / "o.pgx", "-l"}, "needs a number"},
        {{"-i", in, "-o", dir / "o.pgx", "-t", "4294967296"}, "not a valid number"},
        {{"-i", in, "-o", dir / "o.pgx", "-d", "1,2,3"}, "is not x0,y0,x1,y1"},
        {{"-i", in, "-o", dir / "o.pgx", "-d", "1,2,,4"}, "is not x0,y0,x1,y1"},
        {{"-i", in, "-o", dir / "o.pgx", "-d", "4,0,4,8"}, "is empty"},
        {{"-i", in, "-o", dir / "o.pgx", "-d", "0,0,2147483648,8"}, "is not x0,y0,x1,y1"},
        {{"-i", in, "-o", dir / "o.pgx", "-c", "0,"}, "not a list of component indices"},
        {{"-i", in, "-o", dir / "o.pgx", "-c", "a"}, "not a list of component indices"},
        {{"-i", in, "-o", dir / "o.pgx", "-threads", "many"}, "is not 0 to 1024 or ALL_CPUS"},
        {{"-i", in, "-o", dir / "o.pgx", "-threads", "1025"}, "is not 0 to 1024 or ALL_CPUS"},
        {{"-i", in, "-o", dir / "o.pgx", "-max-memory"}, "-max-memory needs a number of mebibytes"},
        {{"-i", in, "-o", dir / "o.pgx", "-max-memory", "0"}, "is not a positive number of mebibytes"},
        {{"-i", in, "-o", dir / "o.pgx", "-max-memory", "1.5"}, "is not a positive number of mebibytes"},
        {{"-i", in, "-o", dir / "o.pgx", "-quiet", "-v"}, "exclude each other"},
        {{"-i", in, "-o", dir / "o.pgx", "-d", "0,0,4,4", "-t", "0"}, "exclude each other"},
        {{"-i", in, "-o", dir / "o.pgx", "-O"}, "-O needs a format"},
        {{"-i", in, "-o", dir / "o.pgx", "-O", "bmp"}, "-O: \"bmp\" is not pgx, pgm, ppm, pnm, png or raw"},
        {{"-i", in, "-o", "-"}, "standard output (-o -) needs the format: give it with -O"},
        {{"-i", dir.path(), "-o", dir / "out"}, "needs the output format: give it with -O"},
        {{"-i", dir.path(), "-o", "-", "-O", "pgm"}, "a folder cannot be decoded to standard output"},
        {{"-i", dir.path(), "-o", dir / "out", "-O", "pgm", "-t", "0"}, "do not apply to a folder"},
    };
    for (auto &c : cases) {
        // Joins the arguments for the failure message only; the run itself uses the vector.
        std::string line;
        for (auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = run_tool(c.args);
        // Status 2 is kept for mistakes on the command line, status 1 for inputs and outputs that
        // fail, so scripts can tell them apart.
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, std::string("[ERROR] ")) && contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "tvx_decompress -h")) << r.err;
    }
    // Also shows that the output folder of the refused folder runs was not created.
    EXPECT_EQ(dir.files(), (std::set<std::string>{"in.j2k"}));
}

// Inputs that are not what they claim, or not there: one reason each, exit
// status 1, nothing written.
TEST(ToolCommandLine, BadInputs) {
    TempDir dir;
    write_file(dir / "text.j2k", {'h', 'e', 'l', 'l', 'o', '\n'});
    write_file(dir / "empty.j2k", {});
    write_file(dir / "one.j2k", {0xFF});
    // A complete 12-byte signature box followed by only the length field of the next box. That is
    // enough to be recognised as a JP2 file and too little to find a header in it.
    write_file(dir / "box.jp2",
               {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A, 0, 0, 0, 0x14});
    // Serves as the source for the cut file below; it is not written as a whole.
    std::vector<uint8_t> whole = make_stream(8, 8, {{8, 0, 1, 1}});
    // Just the start marker: long enough to be taken for a codestream, so the library gets to
    // complain about the header.
    write_file(dir / "soc.j2k", {0xFF, 0x4F});
    write_file(dir / "cut.j2k", std::vector<uint8_t>(whole.begin(), whole.begin() + 20));  // inside SIZ
    struct Case {
        const char *input;
        const char *message;
        bool library_error;  // the library's own message comes first
    } cases[] = {
        {"missing.j2k", "cannot open", false},
        {"text.j2k", "is neither a JPEG 2000 codestream nor a JP2 file", false},
        {"empty.j2k", "is neither a JPEG 2000 codestream nor a JP2 file", false},
        {"one.j2k", "is neither a JPEG 2000 codestream nor a JP2 file", false},
        {"box.jp2", kJp2CutShort, true},
        {"soc.j2k", "cannot read the codestream header", true},
        {"cut.j2k", "cannot read the codestream header", true},
    };
    // One format that writes several files and one that writes a single one, as the failure must
    // leave nothing behind in both.
    for (const char *ext : {"pgx", "png"}) {
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(c.input) + " -> " + ext);
            Result r = run_tool({"-i", dir / c.input, "-o", dir / (std::string("out.") + ext)});
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, std::string("[ERROR] ")) && contains(r.err, c.message)) << r.err;
            if (c.library_error) {
                // The library's reason, then the tool's line.
                size_t lib = r.err.find("[ERROR] "), tool = r.err.find(c.message);
                EXPECT_LT(lib, r.err.rfind("[ERROR] ", tool)) << r.err;
            }
        }
    }
    EXPECT_EQ(dir.files(),
              (std::set<std::string>{"text.j2k", "empty.j2k", "one.j2k", "box.jp2", "soc.j2k", "cut.j2k"}));
}

// The content decides, not the name.
TEST(ToolCommandLine, DetectsTheContainerByContent) {
    TempDir dir;
    // A raw codestream under a JP2 name, with 100 bytes claimed and 3 present, so that it gets
    // past the header and fails in decoding. The error it produces tells which reader was chosen.
    write_file(dir / "looks.jp2", make_stream(8, 8, {{8, 0, 1, 1}}, 100, 3));
    write_file(dir / "looks.j2k",
               {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A, 0, 0, 0, 0x14});
    Result a = run_tool({"-i", dir / "looks.jp2", "-o", dir / "o.pgx"});
    // Neither the message about an unrecognised file nor one about the JP2 container may appear.
    EXPECT_FALSE(contains(a.err, "JP2 file")) << a.err;
    EXPECT_TRUE(contains(a.err, "[ERROR] cannot decode")) << a.err;  // read as a codestream
    Result b = run_tool({"-i", dir / "looks.j2k", "-o", dir / "o.pgx"});
    // The opposite case: JP2 content named .j2k has to fail with the message for a broken
    // container.
    EXPECT_TRUE(contains(b.err, kJp2CutShort)) << b.err;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"looks.jp2", "looks.j2k"}));
}

// From the header alone, before any decoding: what the chosen format cannot
// hold is refused with a hint, and no file appears.
TEST(ToolCommandLine, RefusesFormatsFromTheHeader) {
    TempDir dir;
    // An empty message marks the case that the format check has to let through: with -c 1 only one
    // component is left, and .pgm can hold it.
    struct Case {
        std::vector<StreamComp> comps;
        const char *out;
        std::vector<std::string> extra;
        const char *message;
    } cases[] = {
        {{{8, 0, 1, 1}, {8, 0, 2, 2}, {8, 0, 2, 2}}, "o.ppm", {}, "use .pgx"},
        {{{8, 0, 1, 1}, {8, 0, 2, 2}, {8, 0, 2, 2}}, "o.png", {}, "differ in size"},
        {{{8, 0, 1, 1}, {8, 0, 2, 2}, {8, 0, 2, 2}}, "o.pgm", {"-c", "1"}, ""},  // one component fits
        {{{12, 1, 1, 1}}, "o.pgm", {}, "signed"},
        {{{12, 1, 1, 1}}, "o.png", {}, "use .pgx or .raw"},
        {{{12, 0, 1, 1}}, "o.png", {}, "does not scale 12-bit"},
        {{{8, 0, 1, 1}, {8, 0, 1, 1}, {8, 0, 1, 1}}, "o.pgm", {}, ".pgm holds one component"},
        {{{8, 0, 1, 1}, {8, 0, 1, 1}, {8, 0, 1, 1}},
         "o.pgm",
         {"-c", "2,0"},
         ".pgm holds one component, the image has 2"},
        {{{8, 0, 1, 1}, {8, 0, 1, 1}}, "o.pnm", {}, "one or three"},
        {{{8, 0, 1, 1}, {10, 0, 1, 1}, {8, 0, 1, 1}}, "o.ppm", {}, "differ in precision"},
        {{{20, 0, 1, 1}}, "o.pnm", {}, "at most 16 bits"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.out) + " " + c.message);
        std::string in = dir / "in.j2k";
        // Tile data cut short: strict decoding fails after the header either way.
        write_file(in, make_stream(16, 16, c.comps, 200, 5));
        std::vector<std::string> args = {"-i", in, "-o", dir / c.out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = run_tool(args);
        EXPECT_EQ(r.status, 1);
        // The tile data is cut short, so a decode would end in "cannot decode". Its absence proves
        // that the refusal came first, and its presence in the other branch proves that the check
        // was passed.
        if (*c.message) {
            EXPECT_TRUE(contains(r.err, std::string("[ERROR] cannot write ") + (dir / c.out) + ": ")) << r.err;
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
            EXPECT_FALSE(contains(r.err, "cannot decode")) << "refused after decoding: " << r.err;
        } else {
            EXPECT_TRUE(contains(r.err, "cannot decode")) << r.err;  // got past the check
        }
        // Removed before the folder is examined, so that it must be completely empty.
        fs::remove(in);
        EXPECT_TRUE(dir.files().empty());
    }
}

// Requests the library turns down after the header: its message, the tool's
// line, exit status 1 and no file.
TEST(ToolCommandLine, LibraryRefusalsOfOptions) {
    TempDir dir;
    std::string in = dir / "in.j2k";
    // Two components and one tile, the numbers on which the refused options below depend.
    write_file(in, make_stream(16, 16, {{8, 0, 1, 1}, {8, 0, 1, 1}}, 200, 5));
    // An empty library text means that the test demands no message from there and looks only for
    // the tool's own line.
    struct Case {
        std::vector<std::string> extra;
        const char *library, *tool;
    } cases[] = {
        {{"-c", "2"}, "Invalid component index: 2", "cannot select components"},
        {{"-c", "1,1"}, "Component index 1 used several times", "cannot select components"},
        // The tool's own line where the library's would mislead: tiles
        // counted from 0, levels that can be discarded.
        {{"-t", "1"}, "", "-t 1: the image has only one tile, tile 0"},
        {{"-d", "20,0,30,8"},
         "Left position of the decoded area (region_x0=20) is outside the image area (Xsiz=16)",
         "cannot set the decoding window"},
        {{"-r", "2"}, "Modify the cp_reduce parameter", "-r 2: the image has only 1 resolution level to discard"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.tool);
        std::vector<std::string> args = {"-i", in, "-o", dir / "o.pgx"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = run_tool(args);
        EXPECT_EQ(r.status, 1);
        // The option texts are matched with their level in front, so they have to stand at the
        // beginning of an error message.
        if (*c.library) {
            EXPECT_TRUE(contains(r.err, std::string("[ERROR] ") + c.library)) << r.err;
        }
        EXPECT_TRUE(contains(r.err, std::string("[ERROR] ") + c.tool)) << r.err;
    }
    EXPECT_EQ(dir.files(), (std::set<std::string>{"in.j2k"}));
}

// -max-memory bounds what a decode holds: 2048 x 2048 samples of 4 bytes
// do not fit in one mebibyte, and do in 64.
TEST(ToolCommandLine, MemoryLimit) {
    TempDir dir;
    std::string in = dir / "in.j2k";
    // With no claimed length the stream is complete, so the limit is the only thing that can make
    // it fail.
    write_file(in, make_stream(2048, 2048, {{8, 0, 1, 1}}));
    Result r = run_tool({"-i", in, "-o", dir / "o.pgx", "-max-memory", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "past the memory limit of 1048576 bytes")) << r.err;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"in.j2k"}));
    // The same file under the larger limit has to succeed, otherwise the first failure would prove
    // nothing about memory.
    r = run_tool({"-i", in, "-o", dir / "o.pgx", "-max-memory", "64"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A stream whose tile data is cut short fails in strict mode (the default)
// and leaves neither the output nor a temporary, and an older output stays.
TEST(ToolCommandLine, DecodeFailureWritesNothing) {
    TempDir dir;
    std::string in = dir / "in.j2k";
    write_file(in, make_stream(16, 16, {{8, 0, 1, 1}}, 500, 20));
    // The last output name in the loop already exists with this content, for the case that a
    // failing run replaces or removes it.
    write_file(dir / "old.png", {'o', 'l', 'd'});
    for (const char *out : {"o.pgx", "o.pgm", "o.raw", "old.png"}) {
        // -v does not touch the strictness, so the second run shows that strict decoding is what
        // happens without being asked for.
        for (const char *mode : {"-strict", "-v"}) {
            SCOPED_TRACE(std::string(out) + " " + mode);
            Result r = run_tool({"-i", in, "-o", dir / out, mode});
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, "[ERROR] cannot decode " + in)) << r.err;
        }
    }
    EXPECT_EQ(read_all(dir / "old.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(dir.files(), (std::set<std::string>{"in.j2k", "old.png"}));
}

TEST(ToolCommandLine, MessageLevels) {
    TempDir dir;
    std::string in = dir / "in.j2k";
    // Decoding fails on purpose, because a failing run produces the error line that must appear at
    // all three levels.
    write_file(in, make_stream(16, 16, {{8, 0, 1, 1}}, 500, 20));
    Result plain = run_tool({"-i", in, "-o", dir / "o.pgx"});
    Result verbose = run_tool({"-i", in, "-o", dir / "o.pgx", "-v"});
    Result quiet = run_tool({"-i", in, "-o", dir / "o.pgx", "-quiet"});
    EXPECT_FALSE(contains(plain.err, "[INFO] "));
    EXPECT_TRUE(contains(verbose.err, "[INFO] ")) << verbose.err;
    EXPECT_FALSE(contains(quiet.err, "[INFO] "));
    // With -quiet neither information nor warnings may pass, only errors.
    EXPECT_FALSE(contains(quiet.err, "[WARNING] "));
    EXPECT_TRUE(contains(quiet.err, "[ERROR] ")) << "errors are never silenced";
    // Every line carries its level.
    for (const Result *r : {&plain, &verbose, &quiet}) {
        std::istringstream lines(r->err);
        std::string line;
        // Finding the tag at position 0 means that the line begins with it. A message of several
        // lines whose continuation had no level would fail here.
        while (std::getline(lines, line))
            EXPECT_TRUE(line.rfind("[ERROR] ", 0) == 0 || line.rfind("[WARNING] ", 0) == 0 ||
                        line.rfind("[INFO] ", 0) == 0 || line.empty())
                << line;
    }
}

// ================================================================ decoding runs

// Every format on grey, colour and deep streams, compared with the references.
TEST(ToolDecode, EveryFormatMatchesTheReference) {
    TVX_REQUIRE_CORPUS();
    TempDir dir;
    struct Case {
        const char *stream;
        const char *out;
    } cases[] = {
        {"p001_basic_gray8_64x64.j2k", "o.pgx"},
        {"p001_basic_gray8_64x64.j2k", "o.pgm"},
        {"p001_basic_gray8_64x64.j2k", "o.pnm"},
        {"p001_basic_gray8_64x64.j2k", "o.png"},
        {"p001_basic_gray8_64x64.j2k", "o.raw"},
        {"p115_comp3_nomct_int.j2k", "o.ppm"},
        {"p115_comp3_nomct_int.j2k", "o.png"},
        {"p115_comp3_nomct_int.j2k", "o.pgx"},
        {"p115_comp3_nomct_int.j2k", "o.raw"},
        {"p131_prec_16u.j2k", "o.pgm"},
        {"p131_prec_16u.j2k", "o.png"},
        {"p130_prec_12u.j2k", "o.pgm"},
        {"p134_prec_12s.j2k", "o.pgx"},
        {"p134_prec_12s.j2k", "o.raw"},
        {"p125_prec_1u.j2k", "o.png"},
        {"p127_prec_4u.j2k", "o.png"},
        {"p113_comp2.j2k", "o.png"},
        {"p118_comp4.j2k", "o.png"},
        {"p057_prg_lrcp_420.j2k", "o.pgx"},
        {"p057_prg_lrcp_420.j2k", "o.raw"},
        // JP2 files; p163 holds one component of palette indices, expanded to three.
        {"p158_jp2_gray8.jp2", "o.pgm"},
        {"p158_jp2_gray8.jp2", "o.png"},
        {"p161_jp2_gray16.jp2", "o.png"},
        {"p159_jp2_rgb8.jp2", "o.ppm"},
        {"p162_jp2_rgb12_tiles.jp2", "o.pnm"},
        {"p163_jp2_palette16.jp2", "o.pgx"},
        {"p163_jp2_palette16.jp2", "o.ppm"},
        {"p163_jp2_palette16.jp2", "o.pnm"},
        {"p163_jp2_palette16.jp2", "o.png"},
        {"p163_jp2_palette16.jp2", "o.raw"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.stream) + " -> " + c.out);
        // Empties the folder between rounds, as several cases write the same names and a leftover
        // could stand in for a missing output.
        for (auto &f : dir.files()) fs::remove(dir / f);
        Result r = run_tool({"-i", corpus_file(c.stream), "-o", dir / c.out});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<tvxtest::Pgx> refs = references(c.stream);
        // Without this a stream lacking references would compare zero planes and pass.
        ASSERT_FALSE(refs.empty());
        expect_output_matches(dir, c.out, refs);
    }
}

// PNG rows are stored by default; -png-level compresses them, to the same
// rows in a smaller file.
TEST(ToolDecode, PngLevelCompressesTheSameRows) {
    TVX_REQUIRE_CORPUS();
    TempDir dir;
    const std::string in = corpus_file("p115_comp3_nomct_int.j2k");
    // No level is given here, so this run sets the size that the compressed file has to beat.
    ASSERT_EQ(run_tool({"-i", in, "-o", dir / "stored.png"}).status, 0);
    Result r = run_tool({"-i", in, "-o", dir / "packed.png", "-png-level", "9"});
    ASSERT_EQ(r.status, 0) << r.err;
    Png stored, packed;
    ASSERT_TRUE(read_png((dir / "stored.png").c_str(), &stored));
    ASSERT_TRUE(read_png((dir / "packed.png").c_str(), &packed));
    // The rows are compared after libpng has inflated them and undone the filters, so the two
    // files may differ in their bytes but not in their samples.
    EXPECT_EQ(stored.rows, packed.rows);
    EXPECT_LT(fs::file_size(dir / "packed.png"), fs::file_size(dir / "stored.png"));
    // One above the highest level, a negative number and no number at all; these are mistakes on
    // the command line and give status 2.
    for (const char *bad : {"10", "-1", "x"}) {
        Result e = run_tool({"-i", in, "-o", dir / "bad.png", "-png-level", bad});
        EXPECT_EQ(e.status, 2) << bad;
        EXPECT_TRUE(contains(e.err, "-png-level")) << e.err;
    }
}

TEST(ToolDecode, ReductionWindowTileAndSubset) {
    TVX_REQUIRE_CORPUS();
    TempDir dir;
    tvxtest::Pgx p;
    // -r: ceil(129 / 2^r) x ceil(65 / 2^r).
    for (uint32_t r = 1; r <= 5; ++r) {
        Result res =
            run_tool({"-i", corpus_file("p009_size_129x65.j2k"), "-o", dir / "r.pgx", "-r", std::to_string(r)});
        ASSERT_EQ(res.status, 0) << res.err;
        ASSERT_TRUE(tvxtest::read_pgx(dir / "r_0.pgx", &p));
        // Adding 2^r - 1 before the shift rounds up. For r = 3 this gives (129 + 7) >> 3 = 17
        // columns and (65 + 7) >> 3 = 9 rows.
        EXPECT_EQ(p.w, (129u + (1u << r) - 1) >> r) << "-r " << r;
        EXPECT_EQ(p.h, (65u + (1u << r) - 1) >> r) << "-r " << r;
    }
    // -d: the window's samples of the full decode.
    tvxtest::Pgx ref = reference("p001_basic_gray8_64x64.j2k", 0);
    // The window runs from its first corner up to but not including the second: 30 - 10 = 20
    // columns and 50 - 20 = 30 rows.
    Result w = run_tool({"-i", corpus_file("p001_basic_gray8_64x64.j2k"), "-o", dir / "w.pgx", "-d", "10,20,30,50"});
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_TRUE(tvxtest::read_pgx(dir / "w_0.pgx", &p));
    ASSERT_EQ(p.w, 20u);
    ASSERT_EQ(p.h, 30u);
    // Sample (0,0) of the window is column 10 of row 20 in the full image, index 20 * 64 + 10 =
    // 1290.
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 20; ++x) ASSERT_EQ(p.data[y * 20 + x], ref.data[(y + 20) * 64 + x + 10]);
    // -t: tile 3 of four 48x40 tiles is the bottom-right quarter.
    tvxtest::Pgx rgb = reference("p056_prg_lrcp_rgb_tiles.j2k", 1);
    Result t = run_tool({"-i", corpus_file("p056_prg_lrcp_rgb_tiles.j2k"), "-o", dir / "t.pgx", "-t", "3"});
    ASSERT_EQ(t.status, 0) << t.err;
    ASSERT_TRUE(tvxtest::read_pgx(dir / "t_1.pgx", &p));
    ASSERT_EQ(p.w, 48u);
    ASSERT_EQ(p.h, 40u);
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 48; ++x) ASSERT_EQ(p.data[y * 48 + x], rgb.data[(y + 40) * 96 + x + 48]);
    // -c 2,0: files named by codestream index, nothing for component 1.
    for (auto &f : dir.files()) fs::remove(dir / f);
    // The selection is given in falling order and must change neither the names nor the content:
    // c_2.pgx holds component 2 of the stream, not the second one chosen.
    Result c = run_tool({"-i", corpus_file("p115_comp3_nomct_int.j2k"), "-o", dir / "c.pgx", "-c", "2,0"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"c_2.pgx", "c_0.pgx"}));
    for (int n : {0, 2}) {
        ASSERT_TRUE(tvxtest::read_pgx(dir / ("c_" + std::to_string(n) + ".pgx"), &p));
        EXPECT_EQ(p.data, reference("p115_comp3_nomct_int.j2k", n).data) << "component " << n;
    }
    // -c with a one-component format.
    Result g = run_tool({"-i", corpus_file("p115_comp3_nomct_int.j2k"), "-o", dir / "g.pgm", "-c", "1"});
    ASSERT_EQ(g.status, 0) << g.err;
    Pnm pnm;
    ASSERT_TRUE(read_pnm(dir / "g.pgm", &pnm));
    EXPECT_EQ(pnm.samples, reference("p115_comp3_nomct_int.j2k", 1).data);
}

TEST(ToolDecode, LayersThreadsAndStrictness) {
    TVX_REQUIRE_CORPUS();
    TempDir dir;
    // -l 1: what the library gives for one layer of twelve, far from the
    // whole (lossless) image.
    const std::string layered = "p082_layers_int_12_rgb.j2k";
    Result l = run_tool({"-i", corpus_file(layered), "-o", dir / "l.pgx", "-l", "1"});
    ASSERT_EQ(l.status, 0) << l.err;
    // The expected samples come from the library called directly, since the references describe
    // the full image and not a single layer.
    tvxtest::DecodeOptions one_layer;
    one_layer.layers = 1;
    const tvxtest::Decoded want = tvxtest::decode(tvxtest::read_file(corpus_file(layered)), one_layer);
    ASSERT_TRUE(want.ok) << want.msgs.all_errors();
    const std::vector<tvxtest::Pgx> all_layers = references(layered);
    // Guards the loop, which uses one index for both lists.
    ASSERT_EQ(all_layers.size(), want.comps.size());
    for (size_t n = 0; n < want.comps.size(); ++n) {
        tvxtest::Pgx got;
        ASSERT_TRUE(tvxtest::read_pgx(dir / ("l_" + std::to_string(n) + ".pgx"), &got)) << n;
        EXPECT_EQ(got.data, want.comps[n].data) << "-l 1, component " << n;
        // Without this an ignored -l would go unnoticed if the direct decode ignored the setting
        // as well.
        EXPECT_NE(got.data, all_layers[n].data) << "-l 1 gives the whole image in component " << n;
    }

    std::vector<uint8_t> single;
    // Whatever the first run wrote becomes the measure for the others, so the loop proves equality
    // between thread counts and not correctness, which the reference tests cover.
    for (const char *threads : {"0", "1", "2", "4", "ALL_CPUS"}) {
        Result r =
            run_tool({"-i", corpus_file("p123_rgb_stawamuschief_rct.j2k"), "-o", dir / "t.raw", "-threads", threads});
        ASSERT_EQ(r.status, 0) << threads << ": " << r.err;
        std::vector<uint8_t> bytes = read_all(dir / "t.raw");
        if (single.empty()) single = bytes;
        EXPECT_EQ(bytes, single) << "-threads " << threads;
    }

    // Tile data cut short: strict refuses, lenient decodes what is there.
    std::vector<uint8_t> whole = tvxtest::read_file(corpus_file("p001_basic_gray8_64x64.j2k"));
    // Keeps about the first two thirds of the file, so the header is whole and the tile data is
    // not.
    write_file(dir / "cut.j2k", std::vector<uint8_t>(whole.begin(), whole.end() - whole.size() / 3));
    Result strict = run_tool({"-i", dir / "cut.j2k", "-o", dir / "s.pgx", "-strict"});
    EXPECT_EQ(strict.status, 1) << strict.err;
    // The number belongs to the name PGX outputs get; s.pgx itself is not written in any case.
    EXPECT_FALSE(fs::exists(dir / "s_0.pgx"));
    Result lenient = run_tool({"-i", dir / "cut.j2k", "-o", dir / "s.pgx", "-lenient"});
    EXPECT_EQ(lenient.status, 0) << lenient.err;
    EXPECT_TRUE(contains(lenient.err, "[WARNING] ")) << lenient.err;
    EXPECT_TRUE(fs::exists(dir / "s_0.pgx"));
    // The same truncated file with -quiet: even the warning that the previous run had to give must
    // be gone, so standard error is empty.
    Result quiet = run_tool({"-i", dir / "cut.j2k", "-o", dir / "q.pgx", "-lenient", "-quiet"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

// A palette of an opacity and three colour columns, the opacity channel
// defined first, and an RGB profile: PNG gets RGBA and the profile; PNM is
// refused; PGX and raw keep all four channels.
TEST(ToolDecode, Jp2OpacityAndProfile) {
    using namespace tvxtest;
    TempDir dir;
    const ByteVec rgb = icc_profile("RGB "), grey = icc_profile("GRAY");
    // Entry 128 has the columns 64, 128, 127 and 32. The component mapping gives each column its
    // own channel, and the channel definitions make channel 0 the opacity and channels 1 to 3 the
    // colours. With the opacity moved to the end, a pixel reads 128, 127, 32, 64.
    const ByteVec palette = cat({pclr_box(256, {7, 7, 7, 7},
                                          [](uint32_t j, uint32_t i) {
                                              const uint32_t v[] = {j / 2, j, 255 - j, j / 4};
                                              return v[i];
                                          }),
                                 cmap_box({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}, {0, 1, 3}}),
                                 cdef_box({{0, 1, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}})});
    // Every sample is 128: entry 128 of each column.
    const int32_t expect[] = {128, 127, 32, 64};
    // One coded component of 8 bits, 6x5 samples, with an RGB profile in place of an enumerated
    // colour space.
    write_file(dir / "in.jp2", jp2_file({{8, 0}}, cat({colr_icc_box(rgb), palette}), 6, 5));

    Result png = run_tool({"-i", dir / "in.jp2", "-o", dir / "o.png"});
    ASSERT_EQ(png.status, 0) << png.err;
    Png back;
    ASSERT_TRUE(read_png((dir / "o.png").c_str(), &back));
    EXPECT_EQ(back.color_type, PNG_COLOR_TYPE_RGB_ALPHA);
    EXPECT_EQ(back.depth, 8);
    ASSERT_EQ(back.w, 6u);
    ASSERT_EQ(back.h, 5u);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 6; ++x)
            for (int ch = 0; ch < 4; ++ch)
                ASSERT_EQ(png_sample(back, x, y, ch), expect[ch]) << x << "," << y << " " << ch;
    // The profile has to arrive in the PNG byte for byte.
    EXPECT_EQ(back.icc, rgb);

    Result pnm = run_tool({"-i", dir / "in.jp2", "-o", dir / "o.pnm"});
    EXPECT_EQ(pnm.status, 1);
    // The message says component 3 although the file defines the opacity first: the channels have
    // been put in order before the writer sees them.
    EXPECT_TRUE(contains(pnm.err, "component 3 is an opacity channel, which PNM does not hold")) << pnm.err;

    Result raw = run_tool({"-i", dir / "in.jp2", "-o", dir / "o.raw"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    std::vector<uint8_t> planes;
    // Each plane is 6 * 5 = 30 bytes of one value. The planes follow the same order as the PNG
    // channels, opacity last.
    for (int32_t v : expect) planes.insert(planes.end(), 30, static_cast<uint8_t>(v));
    EXPECT_EQ(read_all(dir / "o.raw"), planes);
    Result pgx = run_tool({"-i", dir / "in.jp2", "-o", dir / "o.pgx"});
    ASSERT_EQ(pgx.status, 0) << pgx.err;
    for (int n = 0; n < 4; ++n) {
        tvxtest::Pgx p;
        ASSERT_TRUE(tvxtest::read_pgx(dir / ("o_" + std::to_string(n) + ".pgx"), &p));
        EXPECT_EQ(p.data, std::vector<int32_t>(30, expect[n])) << n;
    }

    // A grey profile does not describe an RGB picture: refused, nothing written.
    write_file(dir / "grey_icc.jp2", jp2_file({{8, 0}}, cat({colr_icc_box(grey), palette}), 6, 5));
    Result misfit = run_tool({"-i", dir / "grey_icc.jp2", "-o", dir / "m.png"});
    EXPECT_EQ(misfit.status, 1);
    EXPECT_TRUE(contains(misfit.err, "ICC profile cannot be stored in PNG")) << misfit.err;
    // PNM has no room for a profile: written, with a warning.
    write_file(dir / "grey.jp2", jp2_file({{8, 0}}, colr_icc_box(grey), 6, 5));
    Result pgm = run_tool({"-i", dir / "grey.jp2", "-o", dir / "g.pgm"});
    EXPECT_EQ(pgm.status, 0) << pgm.err;
    // Dropping the profile is reported but not treated as a failure, as the samples themselves are
    // kept exactly.
    EXPECT_TRUE(contains(pgm.err, "[WARNING] PNM holds no ICC profile")) << pgm.err;
    Result gpng = run_tool({"-i", dir / "grey.jp2", "-o", dir / "g.png"});
    ASSERT_EQ(gpng.status, 0) << gpng.err;
    ASSERT_TRUE(read_png((dir / "g.png").c_str(), &back));
    EXPECT_EQ(back.color_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(back.icc, grey);
    // The list lacks o.pnm and m.png, the outputs of the two refused runs.
    EXPECT_EQ(dir.files(), (std::set<std::string>{"in.jp2", "o.png", "o.raw", "o_0.pgx", "o_1.pgx", "o_2.pgx",
                                                  "o_3.pgx", "grey_icc.jp2", "grey.jp2", "g.pgm", "g.png"}));
}

// Sub-sampled and signed images decode, then meet the same refusals as their headers.
TEST(ToolDecode, RefusalsOnRealStreams) {
    TVX_REQUIRE_CORPUS();
    TempDir dir;
    // Sub-sampled colour planes cannot share the pixels of a .ppm, and the message points to the
    // format that can keep them.
    Result sub = run_tool({"-i", corpus_file("p057_prg_lrcp_420.j2k"), "-o", dir / "o.ppm"});
    EXPECT_EQ(sub.status, 1);
    EXPECT_TRUE(contains(sub.err, "use .pgx")) << sub.err;
    Result sgn = run_tool({"-i", corpus_file("p134_prec_12s.j2k"), "-o", dir / "o.png"});
    EXPECT_EQ(sgn.status, 1);
    EXPECT_TRUE(contains(sgn.err, "signed")) << sgn.err;
    EXPECT_TRUE(dir.files().empty());
}

// ================================================================ what users meet first

// A choice of components that a colour transform mixes gives the samples of
// a full decode, not the planes as coded; for RCT and for ICT streams.
TEST(ToolDecode, ComponentChoiceOverAColourTransformMatchesAFullDecode) {
    TVX_REQUIRE_CORPUS();
    TempDir dir;
    for (const char *stream : {"p056_prg_lrcp_rgb_tiles.j2k", "p116_comp3_ict.j2k"}) {
        SCOPED_TRACE(stream);
        for (auto &f : dir.files()) fs::remove(dir / f);
        // A decode of everything supplies the expected samples, so the test compares the tool with
        // itself and needs no references.
        Result full = run_tool({"-i", corpus_file(stream), "-o", dir / "full.pgx"});
        ASSERT_EQ(full.status, 0) << full.err;
        std::vector<tvxtest::Pgx> whole(3);
        for (int n = 0; n < 3; ++n)
            ASSERT_TRUE(tvxtest::read_pgx(dir / ("full_" + std::to_string(n) + ".pgx"), &whole[n]));
        // All three, as a picture.
        Result rgb = run_tool({"-i", corpus_file(stream), "-o", dir / "c.ppm", "-c", "0,1,2"});
        ASSERT_EQ(rgb.status, 0) << rgb.err;
        Pnm pnm;
        ASSERT_TRUE(read_pnm(dir / "c.ppm", &pnm));
        // Each pixel holds three values in a row, so value 7 belongs to pixel 2, component 1.
        for (size_t i = 0; i < pnm.samples.size(); ++i)
            ASSERT_EQ(pnm.samples[i], whole[i % 3].data[i / 3]) << "sample " << i / 3 << " component " << i % 3;
        // One, and two in another order.
        for (const std::vector<int> &choice : {std::vector<int>{0}, std::vector<int>{2, 0}, std::vector<int>{1}}) {
            std::string list;
            // Builds the option text: {2, 0} becomes "2,0".
            for (int c : choice) list += (list.empty() ? "" : ",") + std::to_string(c);
            SCOPED_TRACE("-c " + list);
            Result r = run_tool({"-i", corpus_file(stream), "-o", dir / "s.pgx", "-c", list});
            ASSERT_EQ(r.status, 0) << r.err;
            for (int c : choice) {
                tvxtest::Pgx p;
                // File names carry the component's number in the stream, so c serves both for the
                // name and for the expected plane.
                ASSERT_TRUE(tvxtest::read_pgx(dir / ("s_" + std::to_string(c) + ".pgx"), &p));
                EXPECT_EQ(p.data, whole[c].data) << "component " << c;
            }
        }
    }
}

// Where the library's message misleads, the tool adds its own plain line.
TEST(ToolCommandLine, PlainLinesForOptionsBeyondTheImage) {
    TempDir dir;
    std::string in = dir / "in.j2k";
    write_file(in, make_stream(16, 16, {{8, 0, 1, 1}}, 500, 20));  // one level, data cut short
    Result r = run_tool({"-i", in, "-o", dir / "o.pgx", "-r", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "[ERROR] -r 4: the image has only 1 resolution level to discard\n")) << r.err;
    // The largest 32-bit number, which turns into -1 when handled as signed. Neither the tool's
    // line nor the library's may show it that way.
    Result t = run_tool({"-i", in, "-o", dir / "o.pgx", "-t", "4294967295"});
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(contains(t.err, "[ERROR] -t 4294967295: the image has only one tile, tile 0\n")) << t.err;
    EXPECT_FALSE(contains(t.err, "-1")) << t.err;
    // Data cut short: strict mode says what -lenient would do; lenient succeeds.
    const char *hint = "-lenient decodes what is there";
    // No mode is given, so the hint has to appear in the default mode, where a user would first
    // meet the failure.
    Result strict = run_tool({"-i", in, "-o", dir / "o.pgx"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_TRUE(contains(strict.err, hint)) << strict.err;
    Result lenient = run_tool({"-i", in, "-o", dir / "o.pgx", "-lenient"});
    // Once -lenient is in use, advising it would be pointless.
    EXPECT_FALSE(contains(lenient.err, hint)) << lenient.err;
    // A failure that is no truncation gets no such hint.
    Result window = run_tool({"-i", in, "-o", dir / "o.pgx", "-d", "20,0,30,8"});
    EXPECT_FALSE(contains(window.err, hint)) << window.err;
}

TEST(ToolCommandLine, PlainLinesOnCorpusStreams) {
    TVX_REQUIRE_CORPUS();
    TempDir dir;
    // More than one level and more than one tile make the messages use the plural, unlike those
    // for the hand-made stream.
    Result r = run_tool({"-i", corpus_file("p001_basic_gray8_64x64.j2k"), "-o", dir / "o.pgx", "-r", "9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "[ERROR] -r 9: the image has only 5 resolution levels to discard")) << r.err;
    // The tiles are 0 to 3, so 4 is the first number that does not exist.
    Result t = run_tool({"-i", corpus_file("p056_prg_lrcp_rgb_tiles.j2k"), "-o", dir / "o.pgx", "-t", "4"});
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(contains(t.err, "[ERROR] -t 4: the image has only 4 tiles (0 to 3)")) << t.err;
    EXPECT_TRUE(dir.files().empty());
}

TEST(ToolCommandLine, Version) {
    for (const char *flag : {"-V", "--version"}) {
        Result r = run_tool({flag});
        EXPECT_EQ(r.status, 0);
        // Compared as a whole, so that the version is the only thing on standard output.
        EXPECT_EQ(r.out,
                  std::string("tvx_decompress ") + TVX_VERSION_STRING + " (Torvix library " + tvx_version() + ")\n");
        // The last argument swaps the program: both tools must announce themselves in the same
        // form.
        Result d = run_tool({flag}, "", "/dev/null", TVX_DUMP);
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.out, std::string("tvx_dump ") + TVX_VERSION_STRING + " (Torvix library " + tvx_version() + ")\n");
    }
    // The linked library reports its version at run time while the macros come from the header at
    // compile time; a mismatch means that the two do not belong together.
    EXPECT_EQ(std::string(tvx_version()), std::to_string(TVX_VERSION_MAJOR) + "." + std::to_string(TVX_VERSION_MINOR) +
                                              "." + std::to_string(TVX_VERSION_PATCH));
}

// -i - reads standard input, -o - writes standard output in the -O format,
// and -O wins over the extension.
TEST(ToolDecode, StandardStreamsAndFormatOption) {
    TVX_REQUIRE_CORPUS();
    TempDir dir;
    const std::string in = corpus_file("p001_basic_gray8_64x64.j2k");
    // The run on ordinary files gives the bytes that the piped run has to reproduce.
    Result file = run_tool({"-i", in, "-o", dir / "f.pgm"});
    ASSERT_EQ(file.status, 0) << file.err;
    std::vector<uint8_t> expect = read_all(dir / "f.pgm");
    // The input path goes to the shell as a redirection, so the tool sees only a stream without a
    // name. This is why it cannot choose the output format by extension and needs -O.
    Result piped = run_tool({"-i", "-", "-o", "-", "-O", "pgm"}, "", in);
    ASSERT_EQ(piped.status, 0) << piped.err;
    // Exact equality also rules out any message mixed into the image data.
    EXPECT_EQ(std::vector<uint8_t>(piped.out.begin(), piped.out.end()), expect);
    // Standard output for PGX takes one component only, refused before decoding.
    Result pgx = run_tool({"-i", corpus_file("p115_comp3_nomct_int.j2k"), "-o", "-", "-O", "pgx"});
    EXPECT_EQ(pgx.status, 1);
    EXPECT_TRUE(contains(pgx.err, "choose one with -c")) << pgx.err;
    // Refusing before decoding means that not even the start of a plane has gone out, which a
    // reader at the other end of a pipe might take for an image.
    EXPECT_EQ(pgx.out, "");
    Result one = run_tool({"-i", corpus_file("p115_comp3_nomct_int.j2k"), "-o", "-", "-O", "pgx", "-c", "1"});
    ASSERT_EQ(one.status, 0) << one.err;
    // Searching for the text at position 0 only: the output must begin with the PGX header.
    EXPECT_EQ(one.out.rfind("PG ML + 8 ", 0), 0u);
    // The option takes the place of the extension, and of its checks.
    Result png = run_tool({"-i", in, "-o", dir / "picture.dat", "-O", ".PNG"});
    ASSERT_EQ(png.status, 0) << png.err;
    Png back;
    ASSERT_TRUE(read_png((dir / "picture.dat").c_str(), &back));
    EXPECT_EQ(back.w, 64u);
    // Standard input that is no codestream.
    write_file(dir / "text", {'h', 'i'});
    // The message has to speak of standard input, as there is no file name to show.
    Result text = run_tool({"-i", "-", "-o", dir / "t.pgm"}, "", dir / "text");
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(contains(text.err, "standard input is neither a JPEG 2000 codestream nor a JP2 file")) << text.err;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"f.pgm", "picture.dat", "text"}));
}

// A folder: one line per file in name order, a failure that does not stop
// the rest, a summary, and exit status 1 when any file failed.
TEST(ToolBatch, DecodesEveryCodestreamOfAFolder) {
    TVX_REQUIRE_CORPUS();
    TempDir dir;
    fs::create_directory(dir / "in");
    // The copies are named a_, b_ and c_ so that name order, and with it the order of the report
    // lines, is fixed.
    fs::copy_file(corpus_file("p001_basic_gray8_64x64.j2k"), dir / "in/b_grey.j2k");
    fs::copy_file(corpus_file("p115_comp3_nomct_int.j2k"), dir / "in/c_rgb.j2c");
    std::vector<uint8_t> whole = tvxtest::read_file(corpus_file("p001_basic_gray8_64x64.j2k"));
    // Thirty bytes end inside the header. The damaged file comes first in name order, so the other
    // two show that the run goes on after a failure.
    write_file(dir / "in/a_cut.j2k", std::vector<uint8_t>(whole.begin(), whole.begin() + 30));
    write_file(dir / "in/notes.txt", {'n', 'o'});
    // A folder within the folder: its stream must be neither decoded nor counted.
    fs::create_directory(dir / "in/sub");
    fs::copy_file(corpus_file("p001_basic_gray8_64x64.j2k"), dir / "in/sub/d.j2k");

    // Neither "out" nor "new" exists yet, so the tool has to create both levels.
    Result r = run_tool({"-i", dir / "in", "-o", dir / "out/new", "-O", "png"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> lines;
    std::istringstream text(r.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // Three files with a line each and the summary. The text file has no line of its own and
    // appears only in the count of skipped files.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0].rfind("FAIL  a_cut.j2k: cannot read the codestream header", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("ok    b_grey.j2k -> " + (dir / "out/new/b_grey.png") + " (64x64, 1 component, ", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("ok    c_rgb.j2c -> " + (dir / "out/new/c_rgb.png") + " (", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "2 decoded, 1 failed, 1 skipped (not JPEG 2000)");
    EXPECT_TRUE(contains(r.err, "[ERROR] ")) << "the library's reasons still reach standard error";
    EXPECT_EQ(fs::exists(dir / "out/new/a_cut.png"), false);
    // at() is used because the helper expects a TempDir; the view leaves the folder in place for
    // the checks that follow.
    expect_output_matches(TempDir::at(dir / "out/new"), "b_grey.png", references("p001_basic_gray8_64x64.j2k"));
    expect_output_matches(TempDir::at(dir / "out/new"), "c_rgb.png", references("p115_comp3_nomct_int.j2k"));
    EXPECT_FALSE(fs::exists(dir / "out/new/d.png"));

    // Two inputs of one name: the second does not overwrite the first.
    fs::remove(dir / "in/a_cut.j2k");
    // The extension is unusual on purpose, since content decides what is decoded. It sorts after
    // b_grey.j2k, so the grey image claims b_grey.pgm first and this one has to fail.
    fs::copy_file(corpus_file("p115_comp3_nomct_int.j2k"), dir / "in/b_grey.jp2x");
    // -c 0 makes the colour streams fit into .pgm, so the name clash is the only reason left for a
    // failure.
    Result twice = run_tool({"-i", dir / "in", "-o", dir / "out2", "-O", "pgm", "-c", "0"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_TRUE(contains(twice.out, "FAIL  b_grey.jp2x: another input of the folder was already written to"))
        << twice.out;
    EXPECT_TRUE(contains(twice.out, "2 decoded, 1 failed")) << twice.out;
    Pnm grey;
    ASSERT_TRUE(read_pnm(dir / "out2/b_grey.pgm", &grey));
    // The samples must be those of the grey stream, the first of the two inputs.
    EXPECT_EQ(grey.samples, reference("p001_basic_gray8_64x64.j2k", 0).data);
}

// A write beyond the file-size limit fails with the reason instead of
// killing the tool, and leaves no temporary behind.
TEST(ToolTempFiles, FileSizeLimitLeavesNoTemporary) {
    TempDir dir;
    std::string in = dir / "in.j2k";
    // The image takes 512 * 512 = 262144 bytes as raw output, although its tile data is only 20
    // bytes long.
    write_file(in, make_stream(512, 512, {{8, 0, 1, 1}}, 500, 20));
    // The limit is set in the shell that then starts the tool. Eight blocks are a few kilobytes,
    // far less than the output. The limit also holds for the captured standard error, and -quiet
    // keeps that short.
    Result r = run_tool({"-i", in, "-o", dir / "o.raw", "-lenient", "-quiet"}, "ulimit -f 8;");
    EXPECT_EQ(r.status, 1) << r.err;
    // By default the system ends a process that writes beyond the limit with a signal. The text of
    // the system error shows that the tool received the failure instead and could tidy up.
    EXPECT_TRUE(contains(r.err, "[ERROR] cannot write " + (dir / "o.raw") + ": File too large")) << r.err;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"in.j2k"}));
}

// The registry behind the writers: a signal removes what is registered, and
// the process still dies of that signal.
TEST(ToolTempFiles, SignalsRemoveRegisteredTemporaries) {
    TempDir dir;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::string kept = dir / "kept", temp = dir / ".x.tmp";
        write_file(kept, {1});
        write_file(temp, {2});
        // The signal has to kill a real process, so a child registers the files and raises it
        // while the test program looks on.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            tvxtool::install_temp_file_cleanup();
            int slot = tvxtool::register_temp_file(temp.c_str());
            // Registered and released again, like a file that has reached its final name; it must
            // survive the signal.
            int other = tvxtool::register_temp_file(kept.c_str());
            tvxtool::unregister_temp_file(other);
            // The child leaves through _exit, which skips destructors and exit handlers: the
            // folder still belongs to the parent. The codes 3 and 4 mean that there was no slot,
            // or that the signal did not end the process.
            if (slot < 0) _exit(3);
            raise(sig);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The parent has to see death by this very signal, not an exit code, so the cleanup must
        // pass the signal on after it has done its work.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_TRUE(fs::exists(kept));
        fs::remove(kept);
    }
}

// The real tool, stopped with SIGTERM while it writes a large picture.
TEST(ToolTempFiles, TerminatedWhileWritingLeavesNothing) {
    TVX_REQUIRE_CORPUS();
    TempDir dir;
    // A large picture, so that writing takes long enough for the temporary to be seen.
    std::string in = tvxtest::corpus_dir() + "/part1/bench/b001_bench_rgb8_3840x2160_lossless.j2k";
    if (!fs::exists(in)) GTEST_SKIP() << "no " << in;
    std::string out = dir / "big.pgx";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Keeps messages of the child out of the test's own output.
        freopen("/dev/null", "w", stderr);
        // Started directly and without a shell, so that pid is the tool itself and the signal
        // reaches it.
        execl(TVX_DECOMPRESS, TVX_DECOMPRESS, "-i", in.c_str(), "-o", out.c_str(), "-quiet",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    bool seen = false;
    int status = 0;
    // Polls every half millisecond for up to about 30 seconds, until a temporary appears in the
    // folder.
    for (int i = 0; i < 60000 && !seen; ++i) {
        for (auto &f : dir.files()) seen = seen || contains(f, ".tmp-");
        if (!seen) {
            // A result equal to pid means that the tool has already ended and has been collected,
            // so it must not be waited for again. The test then skips, as there was nothing to
            // interrupt.
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            usleep(500);
        }
    }
    if (seen) {
        // Sent as soon as the temporary has been seen, while the tool is expected to be writing
        // it.
        kill(pid, SIGTERM);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    if (!seen) GTEST_SKIP() << "the tool finished before its temporary could be seen";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // The folder held no input, so it has to be empty: neither the temporary nor a part of the
    // picture may remain. The name after the arrow operator is evaluated only when the check
    // fails.
    EXPECT_TRUE(dir.files().empty()) << *dir.files().begin();
}

// ================================================================ tvx_dump

Result run_dump(const std::vector<std::string> &args, const std::string &stdin_path = "/dev/null") {
    // Same runner, other program, and no environment text.
    return run_tool(args, "", stdin_path, TVX_DUMP);
}

// A hand-made header with every marker the dump explains.
std::vector<uint8_t> dump_stream() {
    // The second component is signed 12 bits, 0x80 | 11, and sub-sampled by 2, so its plane is
    // 20x12 in the expected text.
    Bytes siz;  // 40x24 at (0,0), tiles 20x24: 2x1; components 8-bit and signed 12-bit 2x2
    siz.u16(0).u32(40).u32(24).u32(0).u32(0).u32(20).u32(24).u32(0).u32(0).u16(2);
    siz.u8(7).u8(1).u8(1).u8(0x80 | 11).u8(2).u8(2);
    Bytes s;
    s.u16(0xFF4F).segment(0xFF51, siz.v);
    // COD: precincts and EPH; RPCL, 2 layers; 4 levels, 32x64 blocks, predictable termination, 5/3.
    s.segment(0xFF52, {0x05, 0x02, 0x00, 0x02, 0x00, 0x04, 0x03, 0x04, 0x10, 0x01, 0x44, 0x55, 0x55, 0x66, 0x66});
    // The segment that follows the component number replaces the general coding style for
    // component 1 alone. Block exponents of 2 mean 2^(2 + 2) = 16.
    s.segment(0xFF53, {0x01, 0x00, 0x01, 0x02, 0x02, 0x00, 0x00});  // component 1: 1 level, 16x16, 9/7
    // The first byte says two guard bits and no quantisation. Four levels have 3 * 4 + 1 = 13
    // sub-bands, one byte each with the exponent in the upper five bits: 0x40 is 8, 0x48 is 9 and
    // 0x60 is 12.
    s.segment(0xFF5C, {0x40, 0x40, 0x48, 0x48, 0x50, 0x48, 0x48, 0x50, 0x50, 0x50, 0x58, 0x58, 0x58, 0x60});
    // 0x21 stands for one guard bit and derived steps, so a single value follows: 0x4000 has the
    // exponent 8 in its top five bits.
    s.segment(0xFF5D, {0x01, 0x21, 0x40, 0x00});                    // component 1: scalar derived
    s.segment(0xFF5E, {0x01, 0x00, 0x05});                          // component 1: shift 5
    // Two records of seven bytes. The first sets its layer end to 3 although the stream has 2
    // layers, and the text test expects "layers up to 2".
    s.segment(0xFF5F, {0, 0, 0, 3, 2, 2, 2, 1, 0, 0, 2, 2, 2, 0});  // RPCL, then LRCP from resolution 1
    s.segment(0xFF64, {0x00, 0x01, 'h', 'i'});
    // Tile 0 in two parts, the second with a COM of its own; tile 1 in one.
    s.u16(0xFF90).u16(10).u16(0).u32(14 + 3).u8(0).u8(2).u16(0xFF93).u8(0).u8(0).u8(0);
    // The length is 12 + 2 for the SOT segment and SOD, 6 for the comment segment and 1 byte of
    // data, 21 in all. A wrong sum would send the dump to the wrong place for the next tile-part.
    s.u16(0xFF90).u16(10).u16(0).u32(14 + 6 + 1).u8(1).u8(2).segment(0xFF64, {0x00, 0x01}).u16(0xFF93).u8(0);
    // A length of 0 is allowed for the last tile-part and means up to the end marker, so the dump
    // has to find the end by itself.
    s.u16(0xFF90).u16(10).u16(1).u32(0).u8(0).u8(1).u16(0xFF93).u8(0).u8(0);
    s.u16(0xFFD9);
    return s.v;
}

TEST(ToolDump, TextShowsTheMainHeaderAndTheTileParts) {
    TempDir dir;
    write_file(dir / "d.j2k", dump_stream());
    Result r = run_dump({dir / "d.j2k"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The facts follow from dump_stream. SIZ, for example, starts at offset 2 behind the start
    // marker and takes 46 bytes: 2 for the marker, 2 for the length and 42 of payload. The
    // precinct bytes 0x44, 0x55 and 0x66 give 16x16, 32x32 and 64x64.
    for (const char *fact : {"container: raw codestream",
                             "40x24 at (0,0), 2 components",
                             "size: 20x24",
                             "grid: 2x1",
                             "count: 2",
                             "component 0: 8-bit unsigned, sub-sampling 1x1, 40x24 samples",
                             "component 1: 12-bit signed, sub-sampling 2x2, 20x12 samples",
                             "progression: RPCL",
                             "layers: 2",
                             "component transform: none",
                             "SOP markers: no",
                             "EPH markers: yes",
                             "RPCL: resolutions 0 to 2, components 0 to 2, layers up to 2",
                             "LRCP: resolutions 1 to 2, components 0 to 2, layers up to 2",
                             "component 0 (COD) (QCD)",
                             "decomposition levels: 4",
                             "code-block: 32x64",
                             "code-block style: predictable termination",
                             "wavelet: 5/3 reversible",
                             "precincts per resolution: 16x16 32x32 32x32 64x64 64x64",
                             "dynamic range exponents per sub-band: 8 9 9 10 9 9 10 10 10 11 11 11 12",
                             "component 1 (COC) (QCC)",
                             "decomposition levels: 1",
                             "code-block: 16x16",
                             "wavelet: 9/7 irreversible",
                             "precincts: default",
                             "quantisation: scalar derived",
                             "guard bits: 1",
                             "step size exponents per sub-band: 8",
                             "region of interest shift: 5",
                             "       2  SIZ   0xFF51        46",
                             "COM   0xFF64",
                             "RGN   0xFF5E",
                             "tile 0 part 0 of 2: offset ",
                             "tile 0 part 1 of 2",
                             "header: SOT@",
                             " COM@",
                             "tile 1 part 0 of 1",
                             "tile-parts per tile: 2 1",
                             "EOC offset: "})
        EXPECT_TRUE(contains(r.out, fact)) << fact << "\n" << r.out;
}

TEST(ToolDump, JsonHoldsTheSameFacts) {
    TempDir dir;
    write_file(dir / "d.j2k", dump_stream());
    // The file is fed through standard input, which is what the dump then has to name as its file.
    Result r = run_dump({"--json", "-"}, dir / "d.j2k");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.front(), '{');
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
    // A simple test of the nesting without a JSON parser. It works because no string in this dump
    // contains a bracket or a brace.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'), std::count(r.out.begin(), r.out.end(), '}'));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '['), std::count(r.out.begin(), r.out.end(), ']'));
    for (const char *fact :
         {"\"file\":\"standard input\"", "\"grid\":\"2x1\"", "\"count\":2", "\"precision\":12", "\"signed\":true",
          "\"progression\":\"RPCL\"", "\"coding from\":\"COC\"", "\"quantisation from\":\"QCC\"",
          "\"region of interest shift\":5", "\"precinct widths\":[16,32,32,64,64]", "\"marker\":\"RGN\"",
          "\"tile-parts per tile\":[2,1]", "\"Psot\":0", "\"EOC offset\":"})
        EXPECT_TRUE(contains(r.out, fact)) << fact << "\n" << r.out;
    // No object may start on a new line, so that the output can be handled line by line.
    EXPECT_FALSE(contains(r.out, "\n{")) << "one line";
}

TEST(ToolDump, JP2FilesAreSaidToBeSo) {
    TempDir dir;
    std::vector<uint8_t> cs = dump_stream();
    Bytes f;
    // The boxes are laid out by hand, each with its length first. The signature takes 12 bytes and
    // the file type 20, so the header box starts at 32 and its first child at 40.
    f.u32(12).raw({'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A});
    f.u32(20).raw({'f', 't', 'y', 'p', 'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
    // The length includes the box's own 8 bytes and its three children: 8 + 22 + 15 + 16 = 61. The
    // codestream box therefore begins at 32 + 61 = 93 and the codestream at 101, the offsets
    // expected below.
    f.u32(8 + 22 + 15 + 16).raw({'j', 'p', '2', 'h'});
    // Height comes before width: 8 rows of 16 columns. These values differ from the 40x24 of the
    // codestream, so the test can tell whether the dump took them from the box.
    f.u32(22).raw({'i', 'h', 'd', 'r'}).u32(8).u32(16).u16(1).u8(7).u8(7).u8(0).u8(0);
    f.u32(15).raw({'c', 'o', 'l', 'r'}).u8(1).u8(0).u8(0).u32(17);
    // One entry: channel 0 is opacity and, with association 0, belongs to the image as a whole.
    f.u32(16).raw({'c', 'd', 'e', 'f'}).u16(1).u16(0).u16(1).u16(0);
    f.u32(static_cast<uint32_t>(8 + cs.size())).raw({'j', 'p', '2', 'c'}).raw(cs);
    write_file(dir / "f.jp2", f.v);
    Result r = run_dump({dir / "f.jp2"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *fact :
         {"container: JP2 file", "'ftyp' at offset 12, 20 bytes", "brand: jp2", "'ihdr' at offset 40, 22 bytes",
          "width: 16", "depth: 8-bit unsigned", "colour space: greyscale", "channel 0: opacity, for the whole image",
          "'jp2c' at offset 93", "codestream offset: 101", "grid: 2x1", "tile-parts per tile: 2 1"})
        EXPECT_TRUE(contains(r.out, fact)) << fact << "\n" << r.out;
    Result j = run_dump({"--json", dir / "f.jp2"});
    ASSERT_EQ(j.status, 0) << j.err;
    for (const char *fact : {"\"type\":\"cdef\"", "\"enumerated value\":17", "\"association\":0"})
        EXPECT_TRUE(contains(j.out, fact)) << fact << "\n" << j.out;
}

TEST(ToolDump, ErrorPaths) {
    TempDir dir;
    write_file(dir / "text", {'h', 'i'});
    std::vector<uint8_t> s = dump_stream();
    // The last tile-part ends with 12 bytes of SOT, 2 of SOD, 2 of data and the 2 of the end
    // marker, 18 in all. Without the last 8, ten bytes of the SOT segment are left.
    write_file(dir / "cut.j2k", std::vector<uint8_t>(s.begin(), s.end() - 8));  // inside the last tile-part header
    // The SIZ segment reaches to byte 48, so a file of 30 bytes ends inside it.
    write_file(dir / "head.j2k", std::vector<uint8_t>(s.begin(), s.begin() + 30));
    // The status follows the decoder's convention: 2 for a wrong command line, 1 for a file that
    // cannot be read.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {{}, 2, "no file given"},
        {{"--xml", dir / "text"}, 2, "unknown option \"--xml\""},
        {{dir / "text", dir / "text"}, 2, "one file only"},
        {{dir / "missing"}, 1, "cannot open "},
        {{dir.path()}, 1, "Is a directory"},
        {{dir / "text"}, 1, "is neither a JPEG 2000 codestream nor a JP2 file"},
        {{dir / "head.j2k"}, 1, "cannot read the codestream header"},
        {{dir / "cut.j2k"}, 1, "SOT marker segment cut short"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.err);
        Result r = run_dump(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, std::string("[ERROR] ")) && contains(r.err, c.err)) << r.err;
    }
    // The run reports an error and still prints what it has understood, with the problem noted in
    // the output.
    Result cut = run_dump({"--json", dir / "cut.j2k"});
    EXPECT_TRUE(contains(cut.out, "\"problem\":")) << "what could be read is still shown";
    Result help = run_dump({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "Usage: tvx_dump [--json] FILE"));
}

// Every corpus codestream dumps without a fault, as valid-looking JSON.
TEST(ToolDump, CorpusStreams) {
    TVX_REQUIRE_CORPUS();
    int dumped = 0;
    for (auto &e : fs::directory_iterator(tvxtest::corpus_dir() + "/part1")) {
        // Only raw codestreams directly in this folder are taken; JP2 files and the reference
        // planes are passed over.
        if (e.path().extension() != ".j2k") continue;
        Result r = run_dump({"--json", e.path().string()});
        EXPECT_EQ(r.status, 0) << e.path() << ": " << r.err;
        EXPECT_TRUE(contains(r.out, "\"tile-parts per tile\":[")) << e.path();
        ++dumped;
    }
    // If the folder were empty or the extension had changed, the loop would check nothing and
    // pass; the count prevents that.
    EXPECT_GT(dumped, 100);
}

}  // namespace

#endif
