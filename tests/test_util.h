// Helpers shared by the tests: corpus location and manifests, PGX files,
// in-memory decoding and message capture.
#ifndef TVX_TEST_UTIL_H
#define TVX_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "torvix.h"

namespace tvxtest {

// $TVX_TEST_DATA, else the corpus beside the repository. Empty if absent.
std::string corpus_dir();

// Use at the top of a corpus-driven test.
#define TVX_REQUIRE_CORPUS()                                                                  \
    do {                                                                                      \
        if (tvxtest::corpus_dir().empty())                                                    \
            GTEST_SKIP() << "corpus not found (set TVX_TEST_DATA to the corpus directory)"; \
    } while (0)

struct ManifestRow {
    std::string manifest_dir;  // folder holding the MANIFEST.tsv
    std::map<std::string, std::string> cols;
    const std::string &operator[](const std::string &k) const;
    std::string path() const { return manifest_dir + "/" + cols.at("file"); }
};

// Every MANIFEST.tsv under the corpus (recursively), all rows.
std::vector<ManifestRow> all_manifest_rows();
// The same under any folder.
std::vector<ManifestRow> manifest_rows_under(const std::string &root);

// Streams kept outside the corpus while a question about them is open:
// $TVX_FINDINGS, else the findings folder beside the corpus. Empty if absent.
std::string findings_dir();
std::vector<std::string> split(const std::string &s, char sep);

std::vector<uint8_t> read_file(const std::string &path);

struct Pgx {
    bool sgnd = false;
    uint32_t prec = 0, w = 0, h = 0;
    std::vector<int32_t> data;
};
bool read_pgx(const std::string &path, Pgx *out);

// Collects messages of one codec by level.
struct Messages {
    std::vector<std::string> errors, warnings, infos;
    void attach(tvx_codec_t codec);
    bool has_error(const std::string &text) const;
    bool has_warning(const std::string &text) const;
    std::string all_errors() const;
};

// A stream reading from a caller-owned buffer, with read, skip and seek.
tvx_stream_t memory_stream(const std::vector<uint8_t> &data, size_t buffer_size = 1024);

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
