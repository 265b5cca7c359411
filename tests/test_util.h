// Helpers shared by the tests: corpus location and manifests, PGX files,
// in-memory decoding, message capture and a codestream builder.
#ifndef TVX_TEST_UTIL_H
#define TVX_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "event.h"
#include "torvix.h"

namespace tvxtest {

// Where the corpus is looked for: $TVX_TEST_DATA, else the folder beside
// the repository.
std::string corpus_location();
// corpus_location() when it is a directory, else empty.
std::string corpus_dir();
// CI set to anything but "", "0" or "false". There a missing corpus fails
// the tests that need it instead of skipping them.
bool in_ci();

// Use at the top of a corpus-driven test, before anything is checked.
#define TVX_REQUIRE_CORPUS()                                                                             \
    do {                                                                                                 \
        if (tvxtest::corpus_dir().empty()) {                                                             \
            if (tvxtest::in_ci())                                                                        \
                FAIL() << "corpus not found at " << tvxtest::corpus_location()                           \
                       << " ($TVX_TEST_DATA, else ../shared/corpus beside the repository); CI needs it"; \
            GTEST_SKIP() << "corpus not found at " << tvxtest::corpus_location()                         \
                         << " (set TVX_TEST_DATA to the corpus directory)";                              \
        }                                                                                                \
    } while (0)

struct ManifestRow {
    std::string folder;        // the manifest's folder below the corpus root, e.g. "part1/bench"
    std::string manifest_dir;  // the same as a full path
    std::map<std::string, std::string> cols;
    const std::string &operator[](const std::string &k) const;
    std::string path() const { return manifest_dir + "/" + cols.at("file"); }
};

// The rows of <corpus>/<folder>/MANIFEST.tsv. Their number is checked
// against the count the folder's README gives, and against the file's own
// line count: a reading slip that drops rows fails the calling test.
std::vector<ManifestRow> manifest_rows(const std::string &folder);
// Every manifest of the corpus, each read and checked as above; a manifest
// without a known row count fails the calling test.
std::vector<ManifestRow> all_manifest_rows();
// Sanitizer runs of the slowest corpus-wide comparisons take every N-th row,
// N from $TVX_TEST_ROW_STRIDE (default 1: every row). The release and ASan
// runs take them all; rows decoded with threads against without are never
// sampled.
size_t row_stride();
std::vector<ManifestRow> sampled(std::vector<ManifestRow> rows);
// Every manifest under any folder, each checked against its own line count.
std::vector<ManifestRow> manifest_rows_under(const std::string &root);

// Streams kept outside the corpus while a question about them is open:
// $TVX_FINDINGS, else the findings folder beside the corpus. Empty if absent.
std::string findings_dir();
// Inputs that cost far more than their size: $TVX_LIMITS, else the limits
// folder beside the corpus. Empty if absent.
std::string limits_dir();
std::vector<std::string> split(const std::string &s, char sep);
// A comma-separated column as a list; empty for "-" or an empty column.
std::vector<std::string> column_list(const ManifestRow &row, const std::string &col);

std::vector<uint8_t> read_file(const std::string &path);

struct Pgx {
    bool sgnd = false;
    uint32_t prec = 0, w = 0, h = 0;
    std::vector<int32_t> data;
};
bool read_pgx(const std::string &path, Pgx *out);
// The PGX file of a plane as the corpus writes it: "PG ML <sign> <prec>
// <w> <h>\n", then each sample most significant byte first, in 1, 2 or 4
// bytes, signed ones sign-extended.
std::vector<uint8_t> pgx_bytes(const Pgx &p);
std::string sha256_hex(const std::vector<uint8_t> &bytes);

// Collects messages by level: those of a codec (attach), or, through `mgr`,
// those of a module called directly. Worker threads may report at once.
// A copy collects into its own lists.
struct Messages {
    std::vector<std::string> errors, warnings, infos;
    tvx_event_mgr_t mgr{};

    Messages();
    Messages(const Messages &o);
    Messages &operator=(const Messages &o);
    void attach(tvx_codec_t codec);
    void clear();
    bool has_error(const std::string &text) const;
    bool has_warning(const std::string &text) const;
    int count_error(const std::string &text) const;
    std::string all_errors() const;

private:
    struct Lock {
        std::mutex m;
        Lock() = default;
        Lock(const Lock &) {}
        Lock &operator=(const Lock &) { return *this; }
    } lock_;
    static void on_error(const char *m, void *u);
    static void on_warning(const char *m, void *u);
    static void on_info(const char *m, void *u);
};

// A stream reading from a caller-owned buffer, with read, skip and seek.
tvx_stream_t memory_stream(const std::vector<uint8_t> &data, size_t buffer_size = 1024);

// One whole-image decode from memory through the public interface.
struct DecodeOptions {
    TVX_CODEC_FORMAT codec = TVX_CODEC_J2K;
    int threads = -1;  // -1: what TVX_NUM_THREADS gives; otherwise set explicitly (0: no workers)
    uint32_t reduce = 0;
    uint32_t layers = 0;  // 0: all
    bool strict = true;
    std::vector<int32_t> area = {};  // empty: the whole image; else x0, y0, x1, y1 of the window to decode
};
struct DecodedComp : Pgx {
    uint32_t x0 = 0, y0 = 0, dx = 1, dy = 1;
    uint32_t alpha = 0;  // a JP2 file's channel type
    uint32_t resno_decoded = 0;
};
struct Decoded {
    bool ok = false;         // header, decode and end all succeeded
    bool header_ok = false;  // the header alone
    uint32_t header_comps = 0;
    TVX_COLOR_SPACE color_space = TVX_CLRSPC_UNSPECIFIED;
    Messages msgs;
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<DecodedComp> comps;
    // The cause of a failure: the first error reported.
    std::string first_error() const { return msgs.errors.empty() ? std::string() : msgs.errors[0]; }
};
Decoded decode(const std::vector<uint8_t> &bytes, const DecodeOptions &o = {});

// A decoder over its own copy of the bytes, driven step by step through the
// public interface, set up from the options (their area aside).
struct Session {
    Messages msgs;
    std::vector<uint8_t> data;
    tvx_codec_t codec = nullptr;
    tvx_stream_t stream = nullptr;
    tvx_image_t *image = nullptr;
    bool ready = true;  // the codec made and its threads started

    explicit Session(std::vector<uint8_t> bytes, const DecodeOptions &o = {}, uint32_t flags = 0);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    bool header() { return ready && tvx_read_header(stream, codec, &image); }
    bool decode() { return tvx_decode(codec, stream, image); }
    bool decode_window(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        return tvx_set_decode_area(codec, image, x0, y0, x1, y1) && decode();
    }
    bool end() { return tvx_end_decompress(codec, stream); }
};

// Codestream builder for hand-made test inputs.
struct Bytes {
    std::vector<uint8_t> v;
    Bytes &u8(uint32_t x);
    Bytes &u16(uint32_t x);
    Bytes &u32(uint32_t x);
    Bytes &raw(const std::vector<uint8_t> &b);
    // Marker code followed by a length field covering the body.
    Bytes &segment(uint16_t marker, const std::vector<uint8_t> &body);
};

}  // namespace tvxtest

#endif
