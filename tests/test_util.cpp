#include "test_util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tvxtest {

std::string corpus_dir() {
    const char *env = getenv("TVX_TEST_DATA");
    std::string dir = env && *env ? env : TVX_DEFAULT_TEST_DATA;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::string();
    return dir;
}

const std::string &ManifestRow::operator[](const std::string &k) const {
    static const std::string empty;
    auto it = cols.find(k);
    return it == cols.end() ? empty : it->second;
}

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

std::string findings_dir() {
    const char *env = getenv("TVX_FINDINGS");
    std::error_code ec;
    std::string dir;
    if (env && *env) {
        dir = env;
    } else {
        const std::string corpus = corpus_dir();
        if (corpus.empty()) return std::string();
        dir = (fs::path(corpus) / ".." / "findings").lexically_normal().string();
    }
    if (!fs::is_directory(dir, ec)) return std::string();
    return dir;
}

std::vector<ManifestRow> all_manifest_rows() { return manifest_rows_under(corpus_dir()); }

std::vector<ManifestRow> manifest_rows_under(const std::string &root) {
    std::vector<ManifestRow> rows;
    if (root.empty()) return rows;
    std::vector<fs::path> manifests;
    for (auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().filename() == "MANIFEST.tsv") manifests.push_back(e.path());
    std::sort(manifests.begin(), manifests.end());
    for (auto &m : manifests) {
        std::ifstream in(m);
        std::string line;
        if (!std::getline(in, line)) continue;
        std::vector<std::string> header = split(line, '\t');
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            std::vector<std::string> f = split(line, '\t');
            ManifestRow row;
            row.manifest_dir = m.parent_path().string();
            for (size_t i = 0; i < header.size() && i < f.size(); ++i) row.cols[header[i]] = f[i];
            rows.push_back(row);
        }
    }
    return rows;
}

std::vector<uint8_t> read_file(const std::string &path) {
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
    hs >> pg >> ml >> sign >> out->prec >> out->w >> out->h;
    if (pg != "PG" || !hs) return false;
    out->sgnd = sign == "-";
    size_t bps = out->prec <= 8 ? 1 : out->prec <= 16 ? 2 : 4;
    size_t n = static_cast<size_t>(out->w) * out->h;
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
        if (out->sgnd && out->prec < 32 && (v >> (out->prec - 1)) & 1) s -= (1ll << out->prec);
        out->data[i] = static_cast<int32_t>(s);
    }
    return true;
}

namespace {
void on_error(const char *m, void *d) { static_cast<Messages *>(d)->errors.push_back(m); }
void on_warning(const char *m, void *d) { static_cast<Messages *>(d)->warnings.push_back(m); }
void on_info(const char *m, void *d) { static_cast<Messages *>(d)->infos.push_back(m); }

struct MemSource {
    const std::vector<uint8_t> *data;
    size_t pos;
};
size_t mem_read(void *buf, size_t n, void *u) {
    MemSource *s = static_cast<MemSource *>(u);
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

void Messages::attach(tvx_codec_t codec) {
    tvx_set_error_handler(codec, on_error, this);
    tvx_set_warning_handler(codec, on_warning, this);
    tvx_set_info_handler(codec, on_info, this);
}

bool Messages::has_error(const std::string &text) const {
    return std::find(errors.begin(), errors.end(), text) != errors.end();
}
bool Messages::has_warning(const std::string &text) const {
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}
std::string Messages::all_errors() const {
    std::string s;
    for (auto &e : errors) s += e;
    return s;
}

tvx_stream_t memory_stream(const std::vector<uint8_t> &data, size_t buffer_size) {
    tvx_stream_t s = tvx_stream_create(buffer_size, TVX_TRUE);
    if (!s) return nullptr;
    tvx_stream_set_user_data(s, new MemSource{&data, 0}, mem_free);
    tvx_stream_set_user_data_length(s, data.size());
    tvx_stream_set_read_function(s, mem_read);
    tvx_stream_set_skip_function(s, mem_skip);
    tvx_stream_set_seek_function(s, mem_seek);
    return s;
}

Bytes &Bytes::u8(uint32_t x) {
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
    u16(marker).u16(static_cast<uint32_t>(body.size() + 2));
    return raw(body);
}

}  // namespace tvxtest
