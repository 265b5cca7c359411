/*
 * Support code for the codec tests: it locates the sample corpus, turns manifest tables into rows,
 * reads and writes PGX images, computes SHA-256 and decodes codestreams held in memory. An absent
 * corpus gives empty results, while a bad manifest is recorded as a test failure and reading goes
 * on. decode() drives a Session, which keeps the input bytes, the codec, a stream reading those
 * bytes and a Messages object that the codec's handlers fill. The steps run in order: header,
 * optional area, decode, end. Results are copied out before the Session frees the image.
 */
#include "test_util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tvxtest {

std::string corpus_location() {
    // An empty variable counts as unset. The path is not checked here; corpus_dir() does that.
    const char *env = getenv("TVX_TEST_DATA");
    return env && *env ? env : TVX_DEFAULT_TEST_DATA;
}

std::string corpus_dir() {
    std::string dir = corpus_location();
    // With an error_code, is_directory() returns false on an unreachable path instead of throwing,
    // so callers need to test only for an empty string.
    std::error_code ec;
    return fs::is_directory(dir, ec) ? dir : std::string();
}

bool in_ci() {
    const char *ci = getenv("CI");
    // The match is exact and case-sensitive: "0" and "false" mean no, but "False" or "no" count as
    // CI.
    return ci && *ci && strcmp(ci, "0") != 0 && strcmp(ci, "false") != 0;
}

const std::string &ManifestRow::operator[](const std::string &k) const {
    // An absent column yields this shared empty string, so lookups add nothing to cols, and a
    // missing column looks the same as a blank one.
    static const std::string empty;
    auto it = cols.find(k);
    return it == cols.end() ? empty : it->second;
}

// Empty fields are kept, so n separators give n + 1 fields: "a,,b" gives "a", "", "b", and an
// empty string gives one empty field. read_manifest needs this because it pairs fields with header
// names by position.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

namespace {

// Rows of each manifest, as the READMEs count them: part1 "166 streams", the
// markers bases table's variants (10 x 45 + 42 + 5), ht "155 rows",
// hostile "53 files", and the three streams each bench table lists.
const std::map<std::string, size_t> kManifestRows = {
    {"part1", 166}, {"part1/bench", 3}, {"markers", 497}, {"ht", 155}, {"ht/bench", 3}, {"hostile/jasper", 53},
};

// Data lines after the header, counted without the column parser.
size_t data_lines(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    size_t n = 0;
    for (bool header = true; std::getline(in, line); header = false)
        if (!header && !line.empty()) ++n;
    return n;
}

// One MANIFEST.tsv in `dir`; its rows are labelled with `folder`. Every row
// read must be a data line, so a parsing slip that drops rows fails.
std::vector<ManifestRow> read_manifest(const std::string &dir, const std::string &folder) {
    std::vector<ManifestRow> rows;
    const std::string path = dir + "/MANIFEST.tsv";
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) {
        ADD_FAILURE() << path << ": missing or empty";
        return rows;
    }
    // getline leaves the carriage return of a CRLF file in place. Kept, it would become part of
    // the last column's name and lookups of that column would miss.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> header = split(line, '\t');
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::vector<std::string> f = split(line, '\t');
        ManifestRow row;
        row.folder = folder;
        row.manifest_dir = dir;
        // The shorter side sets the limit: a short row leaves its last columns absent, which read
        // as empty, and fields beyond the header are dropped.
        for (size_t i = 0; i < header.size() && i < f.size(); ++i) row.cols[header[i]] = f[i];
        if (row["file"].empty()) {
            ADD_FAILURE() << path << ": a row without a file name: " << line;
            continue;
        }
        rows.push_back(std::move(row));
    }
    EXPECT_EQ(rows.size(), data_lines(path)) << path << ": rows read, against its data lines";
    return rows;
}

// Folders under `root` holding a MANIFEST.tsv, relative to it, sorted.
std::vector<std::string> manifest_folders(const std::string &root) {
    // generic_string() uses forward slashes on every platform, so nested folders match keys such
    // as "ht/bench". Directory iteration order is unspecified; sorting makes the row order, and so
    // the choice made by sampled(), repeatable.
    std::vector<std::string> folders;
    for (auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().filename() == "MANIFEST.tsv")
            folders.push_back(fs::relative(e.path().parent_path(), root).generic_string());
    std::sort(folders.begin(), folders.end());
    return folders;
}

}  // namespace

std::vector<std::string> column_list(const ManifestRow &row, const std::string &col) {
    const std::string &v = row[col];
    // Without this test, split() would turn a blank cell into a list with one empty entry.
    if (v.empty() || v == "-") return {};
    return split(v, ',');
}

std::vector<ManifestRow> manifest_rows(const std::string &folder) {
    const std::string root = corpus_dir();
    // No corpus means no rows and no failure. Once a corpus exists, the folder must have an entry
    // in kManifestRows and match its count, though the rows are returned even on a mismatch.
    if (root.empty()) return {};
    const std::string dir = root + "/" + folder;
    std::vector<ManifestRow> rows = read_manifest(dir, folder);
    const auto want = kManifestRows.find(folder);
    if (want == kManifestRows.end())
        ADD_FAILURE() << dir << "/MANIFEST.tsv: no expected row count (add it to kManifestRows in tests/test_util.cpp)";
    else
        EXPECT_EQ(rows.size(), want->second) << dir << "/MANIFEST.tsv: rows read, against the count its README gives";
    return rows;
}

std::vector<ManifestRow> all_manifest_rows() {
    std::vector<ManifestRow> rows;
    const std::string root = corpus_dir();
    if (root.empty()) return rows;
    // The check runs both ways: a folder in the table with no manifest on disk fails in this loop,
    // and a manifest on disk with no table entry fails in manifest_rows().
    const std::vector<std::string> folders = manifest_folders(root);
    for (const auto &[folder, count] : kManifestRows)
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            ADD_FAILURE() << root << "/" << folder << "/MANIFEST.tsv is missing";
    for (const auto &folder : folders) {
        std::vector<ManifestRow> r = manifest_rows(folder);
        rows.insert(rows.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
    }
    return rows;
}

size_t row_stride() {
    const char *env = getenv("TVX_TEST_ROW_STRIDE");
    // atol gives 0 for text that is not a number, so such values, like zero and negatives, end up
    // as a stride of 1.
    const long n = env ? atol(env) : 1;
    return n > 1 ? static_cast<size_t>(n) : 1;
}

std::vector<ManifestRow> sampled(std::vector<ManifestRow> rows) {
    const size_t n = row_stride();
    if (n == 1) return rows;
    std::vector<ManifestRow> out;
    // Row 0 is kept whatever the stride: 10 rows with a stride of 4 leave rows 0, 4 and 8.
    for (size_t i = 0; i < rows.size(); i += n) out.push_back(std::move(rows[i]));
    return out;
}

namespace {
// $env, else the folder `name` beside the corpus; empty if absent.
std::string beside_corpus(const char *env_name, const char *name) {
    const char *env = getenv(env_name);
    std::error_code ec;
    std::string dir;
    // A set variable wins outright. If it names no directory the result is empty, with no fallback
    // to the folder beside the corpus.
    if (env && *env) {
        dir = env;
    } else {
        const std::string corpus = corpus_dir();
        if (corpus.empty()) return std::string();
        // For example, "/a/corpus" and "limits" give "/a/limits". The ".." is resolved on the text
        // alone, so symbolic links are not followed at this step.
        dir = (fs::path(corpus) / ".." / name).lexically_normal().string();
    }
    if (!fs::is_directory(dir, ec)) return std::string();
    return dir;
}
}  // namespace

std::string findings_dir() { return beside_corpus("TVX_FINDINGS", "findings"); }
std::string limits_dir() { return beside_corpus("TVX_LIMITS", "limits"); }

// These folders have no entry in kManifestRows, so rows are checked only by read_manifest()
// itself. An empty root, as findings_dir() returns when there is no folder, gives no rows.
std::vector<ManifestRow> manifest_rows_under(const std::string &root) {
    std::vector<ManifestRow> rows;
    if (root.empty()) return rows;
    for (const auto &folder : manifest_folders(root)) {
        std::vector<ManifestRow> r = read_manifest(root + "/" + folder, folder);
        rows.insert(rows.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
    }
    return rows;
}

std::vector<uint8_t> read_file(const std::string &path) {
    // A file that cannot be opened gives an empty vector, just like an empty file; read_pgx() then
    // fails for lack of a newline.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool read_pgx(const std::string &path, Pgx *out) {
    std::vector<uint8_t> d = read_file(path);
    size_t nl = std::find(d.begin(), d.end(), '\n') - d.begin();
    if (nl >= d.size()) return false;
    std::string header(d.begin(), d.begin() + nl);
    std::istringstream hs(header);
    std::string pg, ml, sign;
    // These fields go straight into *out, so a call that returns false may already have changed
    // it.
    hs >> pg >> ml >> sign >> out->prec >> out->w >> out->h;
    if (pg != "PG" || !hs) return false;
    out->sgnd = sign == "-";
    // Samples take 1, 2 or 4 bytes: a precision of 8 gives 1, 12 gives 2 and 20 gives 4.
    // pgx_bytes() must use the same rule.
    size_t bps = out->prec <= 8 ? 1 : out->prec <= 16 ? 2 : 4;
    size_t n = static_cast<size_t>(out->w) * out->h;
    // Checked before the resize and the reads, so a truncated file is refused. Extra bytes after
    // the samples are ignored.
    if (d.size() < nl + 1 + n * bps) return false;
    out->data.resize(n);
    const uint8_t *p = d.data() + nl + 1;
    for (size_t i = 0; i < n; ++i) {
        uint32_t v = 0;
        for (size_t b = 0; b < bps; ++b) v = (v << 8) | *p++;
        // Keep only the low prec bits, then sign-extend.
        uint64_t mask = out->prec >= 32 ? 0xFFFFFFFFu : ((1ull << out->prec) - 1);
        v &= static_cast<uint32_t>(mask);
        int64_t s = v;
        // With 12 signed bits, bytes 0F FF give 4095; bit 11 is set, so 4096 is subtracted and the
        // result is -1. At 32 bits the cast below does the wrapping instead.
        if (out->sgnd && out->prec < 32 && (v >> (out->prec - 1)) & 1) s -= (1ll << out->prec);
        out->data[i] = static_cast<int32_t>(s);
    }
    return true;
}

// The reverse of read_pgx(). Negative values are written with their upper bits set, so -1 at 12
// bits becomes FF FF, and the mask in read_pgx() removes the excess on the way back.
std::vector<uint8_t> pgx_bytes(const Pgx &p) {
    const std::string header = "PG ML " + std::string(p.sgnd ? "-" : "+") + " " + std::to_string(p.prec) + " " +
                               std::to_string(p.w) + " " + std::to_string(p.h) + "\n";
    const size_t bps = p.prec <= 8 ? 1 : p.prec <= 16 ? 2 : 4;
    std::vector<uint8_t> out(header.begin(), header.end());
    out.reserve(out.size() + p.data.size() * bps);
    for (int32_t v : p.data) {
        const uint32_t u = static_cast<uint32_t>(v);
        // The test comes before the decrement, so the unsigned counter stops cleanly after 0; the
        // high byte goes out first.
        for (size_t b = bps; b-- > 0;) out.push_back(static_cast<uint8_t>(u >> (8 * b)));
    }
    return out;
}

namespace {

// SHA-256 (FIPS 180-4).
constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31, as a shift by 32 is undefined. The callers pass constants from 2 to
// 25.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte block into h, which carries the state between calls, so blocks must arrive in
// message order. The eighth working variable is called k because h is taken.
void sha256_block(uint32_t h[8], const uint8_t *p) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable takes its neighbour's old value, and e must use d
        // before d is overwritten.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

}  // namespace

std::string sha256_hex(const std::vector<uint8_t> &bytes) {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const size_t full = bytes.size() / 64 * 64;
    for (size_t i = 0; i < full; i += 64) sha256_block(h, bytes.data() + i);
    // The tail, a 1 bit, zeros, and the length in bits.
    uint8_t tail[128] = {};
    const size_t rest = bytes.size() - full;
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (rest) memcpy(tail, bytes.data() + full, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes need 9 bytes: a rest of 55 just fills one block, while
    // 56 needs a second.
    const size_t tail_len = rest < 56 ? 64 : 128;
    const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t i = 0; i < tail_len; i += 64) sha256_block(h, tail + i);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (uint32_t v : h)
        for (int s = 28; s >= 0; s -= 4) out.push_back(hex[(v >> s) & 0xF]);
    return out;
}

namespace {

// The vector is borrowed, so it must outlive the stream; mem_free() deletes this struct but not
// the data.
struct MemSource {
    const std::vector<uint8_t> *data;
    size_t pos;
};
size_t mem_read(void *buf, size_t n, void *u) {
    MemSource *s = static_cast<MemSource *>(u);
    // The end of the data is reported as -1, not 0. A skip or seek can put pos beyond the end, and
    // this test keeps the subtraction below from wrapping.
    if (s->pos >= s->data->size()) return static_cast<size_t>(-1);
    size_t left = s->data->size() - s->pos;
    size_t k = n < left ? n : left;
    if (k == 0) return static_cast<size_t>(-1);
    memcpy(buf, s->data->data() + s->pos, k);
    s->pos += k;
    return k;
}
TVX_OFF_T mem_skip(TVX_OFF_T n, void *u) {
    MemSource *s = static_cast<MemSource *>(u);
    s->pos += static_cast<size_t>(n);
    return n;
}
TVX_BOOL mem_seek(TVX_OFF_T n, void *u) {
    MemSource *s = static_cast<MemSource *>(u);
    if (n < 0) return TVX_FALSE;
    s->pos = static_cast<size_t>(n);
    return TVX_TRUE;
}
void mem_free(void *u) { delete static_cast<MemSource *>(u); }
}  // namespace

Messages::Messages() {
    mgr.error_handler = on_error;
    mgr.warning_handler = on_warning;
    mgr.info_handler = on_info;
    // The handlers find their object through this pointer, so it must stay at the same address
    // while mgr is in use.
    mgr.m_error_data = mgr.m_warning_data = mgr.m_info_data = this;
}
// Running the default constructor first points the copy's mgr at the copy itself. Assignment then
// transfers just the message lists and leaves mgr and lock_ alone.
Messages::Messages(const Messages &o) : Messages() { *this = o; }
Messages &Messages::operator=(const Messages &o) {
    errors = o.errors;
    warnings = o.warnings;
    infos = o.infos;
    return *this;
}
void Messages::on_error(const char *m, void *u) {
    Messages *self = static_cast<Messages *>(u);
    // The lock covers handlers called from several threads. Copying, clearing and searching do not
    // take it, so they must wait until decoding has finished.
    std::lock_guard<std::mutex> g(self->lock_.m);
    self->errors.emplace_back(m);
}
void Messages::on_warning(const char *m, void *u) {
    Messages *self = static_cast<Messages *>(u);
    std::lock_guard<std::mutex> g(self->lock_.m);
    self->warnings.emplace_back(m);
}
void Messages::on_info(const char *m, void *u) {
    Messages *self = static_cast<Messages *>(u);
    std::lock_guard<std::mutex> g(self->lock_.m);
    self->infos.emplace_back(m);
}

void Messages::attach(tvx_codec_t codec) {
    tvx_set_error_handler(codec, on_error, this);
    tvx_set_warning_handler(codec, on_warning, this);
    tvx_set_info_handler(codec, on_info, this);
}
void Messages::clear() {
    errors.clear();
    warnings.clear();
    infos.clear();
}
bool Messages::has_error(const std::string &text) const {
    // The whole message must match, including the newline at its end.
    return std::find(errors.begin(), errors.end(), text) != errors.end();
}
bool Messages::has_warning(const std::string &text) const {
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}
int Messages::count_error(const std::string &text) const {
    return static_cast<int>(std::count(errors.begin(), errors.end(), text));
}
std::string Messages::all_errors() const {
    std::string s;
    for (auto &e : errors) s += e;
    return s;
}

tvx_stream_t memory_stream(const std::vector<uint8_t> &data, size_t buffer_size) {
    tvx_stream_t s = tvx_stream_create(buffer_size, TVX_TRUE);
    if (!s) return nullptr;
    // mem_free goes in with the pointer so that the stream can release the MemSource. The stream
    // refers to the caller's vector, which must stay alive and unchanged.
    tvx_stream_set_user_data(s, new MemSource{&data, 0}, mem_free);
    tvx_stream_set_user_data_length(s, data.size());
    tvx_stream_set_read_function(s, mem_read);
    tvx_stream_set_skip_function(s, mem_skip);
    tvx_stream_set_seek_function(s, mem_seek);
    return s;
}

Decoded decode(const std::vector<uint8_t> &bytes, const DecodeOptions &o) {
    Decoded d;
    Session s(bytes, o);
    // Header facts are kept even if a later step fails; d.ok is set only when all steps succeed.
    d.header_ok = s.header();
    if (d.header_ok) {
        d.header_comps = s.image->numcomps;
        d.color_space = s.image->color_space;
    }
    // An empty area skips the call, four values are passed on, and any other count prevents
    // decoding.
    const bool area_ok =
        d.header_ok && (o.area.empty() || (o.area.size() == 4 && tvx_set_decode_area(s.codec, s.image, o.area[0],
                                                                                     o.area[1], o.area[2], o.area[3])));
    if (area_ok && s.decode() && s.end()) {
        const tvx_image_t *image = s.image;
        d.ok = true;
        d.x0 = image->x0;
        d.y0 = image->y0;
        d.x1 = image->x1;
        d.y1 = image->y1;
        for (uint32_t c = 0; c < image->numcomps; ++c) {
            const tvx_image_comp_t &ic = image->comps[c];
            DecodedComp comp;
            comp.x0 = ic.x0;
            comp.y0 = ic.y0;
            comp.dx = ic.dx;
            comp.dy = ic.dy;
            comp.w = ic.w;
            comp.h = ic.h;
            comp.prec = ic.prec;
            comp.sgnd = ic.sgnd != 0;
            comp.alpha = ic.alpha;
            comp.resno_decoded = ic.resno_decoded;
            // The samples belong to the session's image, so they are copied. Widening to size_t
            // first keeps w * h from overflowing 32 bits.
            if (ic.data) comp.data.assign(ic.data, ic.data + (size_t)ic.w * ic.h);
            d.comps.push_back(std::move(comp));
        }
    }
    // Done on success and failure alike, so a failed decode still carries its messages.
    d.msgs = s.msgs;
    return d;
}

Session::Session(std::vector<uint8_t> bytes, const DecodeOptions &o, uint32_t flags) : data(std::move(bytes)) {
    codec = tvx_create_decompress(o.codec);
    if (!codec) {
        // With no codec there is nothing to call the handlers, so the reason is added by hand.
        msgs.errors.push_back("no decoder for this format\n");
        ready = false;
        return;
    }
    // Attached before the setup calls so that messages they raise are collected too.
    msgs.attach(codec);
    tvx_dparameters_t params;
    tvx_set_default_decoder_parameters(&params);
    params.cp_reduce = o.reduce;
    params.cp_layer = o.layers;
    params.flags = flags;
    tvx_setup_decoder(codec, &params);
    tvx_decoder_set_strict_mode(codec, o.strict ? TVX_TRUE : TVX_FALSE);
    // A negative count leaves the codec's own thread setting; 0 and above are passed on.
    if (o.threads >= 0 && !tvx_codec_set_threads(codec, o.threads)) {
        msgs.errors.push_back("tvx_codec_set_threads(" + std::to_string(o.threads) + ") refused\n");
        ready = false;
    }
    // The stream points at the member, not at the moved-from parameter, so data must stay in place
    // while the stream exists.
    stream = memory_stream(data);
}
// This body runs before the members are destroyed, so data and msgs, which the stream and codec
// refer to, still exist during these calls.
Session::~Session() {
    tvx_image_destroy(image);
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
}

Bytes &Bytes::u8(uint32_t x) {
    // Keeping just the low 8 bits lets u16() and u32() pass shifted values without masking:
    // u32(0x00010203) appends 00 01 02 03.
    v.push_back(static_cast<uint8_t>(x));
    return *this;
}
Bytes &Bytes::u16(uint32_t x) { return u8(x >> 8).u8(x); }
Bytes &Bytes::u32(uint32_t x) { return u16(x >> 16).u16(x); }
Bytes &Bytes::raw(const std::vector<uint8_t> &b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
}
Bytes &Bytes::segment(uint16_t marker, const std::vector<uint8_t> &body) {
    // The length counts its own two bytes but not the marker, so a 3-byte body stores 5. The field
    // has 16 bits, which limits the body to 65533 bytes.
    u16(marker).u16(static_cast<uint32_t>(body.size() + 2));
    return raw(body);
}

}  // namespace tvxtest
