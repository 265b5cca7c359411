// Whole-codestream decoding of the corpus, driven by its manifests: samples
// against the references by the corpus's own tolerance rules, marker
// variants and damaged streams against their base, threaded against
// single-threaded decodes, windows against the whole image, reduced
// resolutions against a forward 5/3 transform of the reference, layer limits
// against the stream cut to those layers, and the bench streams against
// their hashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corpus_tolerance.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using tvxtest::Decoded;
using tvxtest::DecodedComp;
using tvxtest::DecodeOptions;
using tvxtest::ManifestRow;

// The raw-codestream rows of the named manifests.
std::vector<ManifestRow> rows_of(const std::vector<std::string> &folders) {
    std::vector<ManifestRow> out;
    for (const auto &f : folders)
        for (auto &r : tvxtest::manifest_rows(f))
            if (r["kind"] == "j2k") out.push_back(std::move(r));
    return out;
}

Decoded decode_file(const std::string &path, const DecodeOptions &o = {}) {
    return tvxtest::decode(tvxtest::read_file(path), o);
}

// "" when both decodes hold the same components, sample for sample.
std::string same_samples(const Decoded &a, const Decoded &b) {
    if (a.comps.size() != b.comps.size())
        return std::to_string(a.comps.size()) + " components against " + std::to_string(b.comps.size());
    for (size_t c = 0; c < a.comps.size(); ++c) {
        const DecodedComp &x = a.comps[c], &y = b.comps[c];
        if (x.w != y.w || x.h != y.h || x.x0 != y.x0 || x.y0 != y.y0)
            return "component " + std::to_string(c) + ": " + std::to_string(x.w) + "x" + std::to_string(x.h) +
                   " against " + std::to_string(y.w) + "x" + std::to_string(y.h);
        const auto d = std::mismatch(x.data.begin(), x.data.end(), y.data.begin());
        if (d.first != x.data.end()) {
            const size_t i = (size_t)(d.first - x.data.begin());
            return "component " + std::to_string(c) + " at (" + std::to_string(i % x.w) + ", " +
                   std::to_string(i / x.w) + "): " + std::to_string(*d.first) + " against " + std::to_string(*d.second);
        }
    }
    return "";
}

// A refused row must fail with exactly the expected cause; any other row
// must decode. Returns whether the row decoded as it should and is to be
// checked further.
bool decodes_as_expected(const ManifestRow &row, const Decoded &d) {
    const std::string refusal = tvxtest::expected_refusal(row);
    const std::string file = row.folder + "/" + row["file"];
    if (!refusal.empty()) {
        EXPECT_FALSE(d.ok) << file << ": decoded, but this build should refuse it with: " << refusal;
        EXPECT_EQ(d.first_error(), refusal) << file << ": refused for another reason";
        return false;
    }
    EXPECT_TRUE(d.ok) << file << ": decode failed: " << d.msgs.all_errors();
    return d.ok;
}

TEST(DecodeManifest, EveryCodestreamRowMatchesItsReference) {
    TVX_REQUIRE_CORPUS();
    int checked = 0, refused = 0;
    std::string notes;
    for (const auto &row : tvxtest::sampled(rows_of({"part1", "markers", "ht"}))) {
        SCOPED_TRACE(row.path());
        const Decoded d = decode_file(row.path());
        if (!decodes_as_expected(row, d)) {
            refused += !tvxtest::expected_refusal(row).empty();
            continue;
        }
        std::string note;
        const std::string why = tvxtest::check_row(row, d.comps, &note);
        EXPECT_TRUE(why.empty()) << why;
        if (!note.empty()) notes += note + "\n";
        ++checked;
    }
    if (!notes.empty()) std::printf("outside the figures of rows their README calls suspect:\n%s", notes.c_str());
    RecordProperty("rows_checked", checked);
    RecordProperty("rows_refused_as_expected", refused);
}

// The marker variants only move packets and markers around: each decodes to
// exactly the samples of its base stream (named after its reference).
TEST(DecodeManifest, MarkerVariantsDecodeExactlyLikeTheirBase) {
    TVX_REQUIRE_CORPUS();
    std::map<std::string, Decoded> bases;
    int checked = 0;
    for (const auto &row : rows_of({"markers"})) {
        const auto refs = tvxtest::column_list(row, "reference");
        ASSERT_FALSE(refs.empty()) << row["file"];
        const std::string base = refs[0].substr(0, refs[0].find('.')) + ".j2k";
        if (base == row["file"]) continue;
        SCOPED_TRACE(row.path());
        auto it = bases.find(base);
        if (it == bases.end()) it = bases.emplace(base, decode_file(row.manifest_dir + "/" + base)).first;
        const Decoded d = decode_file(row.path());
        if (!it->second.ok || !d.ok) continue;  // the reference test reports it
        const std::string why = same_samples(d, it->second);
        EXPECT_TRUE(why.empty()) << row["file"] << " against " << base << ": " << why;
        ++checked;
    }
    EXPECT_EQ(checked, 497 - 12) << "every variant of the 12 bases";
}

// The damaged copies in markers/broken: its README says, file by file,
// whether JasPer decodes it to the base's reference; those must decode to
// exactly our base's samples. The others must fail with an error or give a
// partial image, which is then reported.
TEST(DecodeManifest, BrokenStreamsMeetTheirReadme) {
    TVX_REQUIRE_CORPUS();
    const std::string dir = tvxtest::corpus_dir() + "/markers/broken";
    std::ifstream readme(dir + "/README.md");
    ASSERT_TRUE(readme) << dir << "/README.md";
    struct Entry {
        std::string file, base;
        bool like_base;
    };
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(readme, line)) {
        // - `X.j2k` (from `Y.j2k`): what is wrong. JasPer: <outcome>.
        if (line.rfind("- `", 0) != 0) continue;
        const size_t f1 = line.find('`', 3), b0 = line.find("(from `"), b1 = line.find('`', b0 + 7);
        const size_t outcome = line.rfind("JasPer: ");
        ASSERT_TRUE(f1 != std::string::npos && b0 != std::string::npos && b1 != std::string::npos &&
                    outcome != std::string::npos)
            << "README line not understood: " << line;
        const std::string said = line.substr(outcome + 8);
        const bool like_base = said == "decodes to the base reference.";
        ASSERT_TRUE(like_base || said == "error.") << "outcome not understood: " << line;
        entries.push_back({line.substr(3, f1 - 3), line.substr(b0 + 7, b1 - b0 - 7), like_base});
    }
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(dir)) files += e.path().extension() == ".j2k";
    ASSERT_EQ(entries.size(), files) << "one README line per stream in " << dir;
    int like_base = 0;
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.file);
        const Decoded d = decode_file(dir + "/" + e.file);
        if (e.like_base) {
            ++like_base;
            const Decoded base = decode_file(tvxtest::corpus_dir() + "/markers/" + e.base);
            ASSERT_TRUE(base.ok) << e.base << ": " << base.msgs.all_errors();
            ASSERT_TRUE(d.ok) << e.file << ": " << d.msgs.all_errors();
            const std::string why = same_samples(d, base);
            EXPECT_TRUE(why.empty()) << e.file << " against " << e.base << ": " << why;
        } else if (d.ok) {
            EXPECT_FALSE(d.msgs.warnings.empty() && d.msgs.errors.empty())
                << e.file << ": decoded without a word about the damage";
        } else {
            EXPECT_FALSE(d.msgs.errors.empty()) << e.file << ": failed without an error message";
        }
    }
    EXPECT_EQ(like_base, 6) << "TLM, zero-size and out-of-range POC entries, for two bases";
}

// Every row, in shards that CTest runs side by side: under TSan a decode is
// many times slower.
constexpr size_t kThreadShards = 4;
class ThreadedDecode : public ::testing::TestWithParam<size_t> {};

TEST_P(ThreadedDecode, EqualsTheSingleThreadedOne) {
    TVX_REQUIRE_CORPUS();
    if (!tvx_has_thread_support()) GTEST_SKIP() << "no thread support";
    const auto rows = rows_of({"part1", "markers", "ht"});
    for (size_t i = GetParam(); i < rows.size(); i += kThreadShards) {
        const auto &row = rows[i];
        if (!tvxtest::expected_refusal(row).empty()) continue;
        SCOPED_TRACE(row.path());
        const auto bytes = tvxtest::read_file(row.path());
        DecodeOptions o;
        o.threads = 0;  // no workers, whatever TVX_NUM_THREADS says
        const Decoded one = tvxtest::decode(bytes, o);
        if (!one.ok) continue;  // the reference test reports it
        for (int threads : {2, 4}) {
            o.threads = threads;
            const Decoded many = tvxtest::decode(bytes, o);
            ASSERT_TRUE(many.ok) << row["file"] << " with " << threads << " threads: " << many.msgs.all_errors();
            const std::string why = same_samples(many, one);
            EXPECT_TRUE(why.empty()) << row["file"] << " with " << threads << " threads: " << why;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DecodeManifest, ThreadedDecode, ::testing::Range<size_t>(0, kThreadShards));

// The findings folder beside the corpus holds lossy streams on which JasPer
// lands closer to the source for some components: its reconstruction of a
// coefficient with undecoded bit-planes lies half a step above the midpoint
// of the interval the decoded bits leave, where this decoder takes the
// midpoint. Judged as whole images: the sum over components of the MSE
// against the source is at most 1.1 times JasPer's sum plus 0.25 s^2 per
// component.
TEST(DecodeManifest, FindingsAreAsCloseToTheirSourcesAsJasPersDecodes) {
    const std::string dir = tvxtest::findings_dir();
    if (dir.empty()) GTEST_SKIP() << "findings not found (set TVX_FINDINGS, or keep them beside the corpus)";
    int checked = 0;
    for (const auto &row : tvxtest::manifest_rows_under(dir)) {
        const auto refs = tvxtest::column_list(row, "reference");
        const auto srcs = tvxtest::column_list(row, "source_pgx");
        if (row["kind"] != "j2k" || srcs.empty()) continue;
        SCOPED_TRACE(row.path());
        const Decoded d = decode_file(row.path());
        ASSERT_TRUE(d.ok) << d.msgs.all_errors();
        ASSERT_EQ(d.comps.size(), srcs.size());
        ASSERT_EQ(refs.size(), srcs.size());
        double ours = 0, jaspers = 0, slack = 0;
        for (size_t c = 0; c < srcs.size(); ++c) {
            tvxtest::Pgx src, ref;
            ASSERT_TRUE(tvxtest::read_pgx(row.manifest_dir + "/" + srcs[c], &src));
            ASSERT_TRUE(tvxtest::read_pgx(row.manifest_dir + "/" + refs[c], &ref));
            ASSERT_EQ(d.comps[c].data.size(), src.data.size());
            ASSERT_EQ(ref.data.size(), src.data.size());
            const double s = d.comps[c].prec > 8 ? std::ldexp(1.0, (int)d.comps[c].prec - 8) : 1.0;
            ours += tvxtest::plane_error(d.comps[c], src).mse;
            jaspers += tvxtest::plane_error(ref, src).mse;
            slack += 0.25 * s * s;
        }
        EXPECT_LE(ours, 1.1 * jaspers + slack) << row["file"] << ": summed MSE " << ours << ", JasPer's " << jaspers;
        ++checked;
    }
    EXPECT_GT(checked, 0) << "no lossy row with a source image under " << dir;
}

// ---------------------------------------------------------------- reduced resolutions

uint32_t be(const std::vector<uint8_t> &b, size_t p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[p + i];
    return v;
}

// Just enough of the main header to say what a decoder's output at a reduced
// resolution must be: SIZ, and the levels, wavelet and colour transform of
// COD and COC.
struct MainHeader {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, tx0 = 0, ty0 = 0, tdx = 0, tdy = 0;
    struct Comp {
        uint32_t dx = 1, dy = 1, prec = 0;
        bool sgnd = false;
        uint32_t levels = 0;
        bool reversible = false;
    };
    std::vector<Comp> comps;
    bool mct = false;

    bool parse(const std::vector<uint8_t> &b) {
        size_t p = 2;
        while (p + 4 <= b.size()) {
            const uint32_t marker = be(b, p, 2), len = be(b, p + 2, 2);
            if (marker == 0xFF90) return !comps.empty();
            if ((marker & 0xFFF0) == 0xFF30) {  // reserved, without a segment
                p += 2;
                continue;
            }
            if (len < 2 || p + 2 + len > b.size()) return false;
            const size_t q = p + 4;
            if (marker == 0xFF51) {
                x1 = be(b, q + 2, 4), y1 = be(b, q + 6, 4), x0 = be(b, q + 10, 4), y0 = be(b, q + 14, 4);
                tdx = be(b, q + 18, 4), tdy = be(b, q + 22, 4), tx0 = be(b, q + 26, 4), ty0 = be(b, q + 30, 4);
                comps.resize(be(b, q + 34, 2));
                for (size_t c = 0; c < comps.size(); ++c) {
                    comps[c].prec = (b[q + 36 + 3 * c] & 0x7F) + 1u;
                    comps[c].sgnd = b[q + 36 + 3 * c] >> 7;
                    comps[c].dx = b[q + 37 + 3 * c];
                    comps[c].dy = b[q + 38 + 3 * c];
                }
            } else if (marker == 0xFF52) {
                mct = b[q + 4] != 0;
                for (auto &c : comps) c.levels = b[q + 5], c.reversible = b[q + 9] == 1;
            } else if (marker == 0xFF53) {
                const int room = comps.size() <= 256 ? 1 : 2;
                const uint32_t c = be(b, q, room);
                if (c >= comps.size()) return false;
                comps[c].levels = b[q + room + 1];
                comps[c].reversible = b[q + room + 5] == 1;
            }
            p += 2 + len;
        }
        return false;
    }
};

uint32_t ceil_div(uint64_t a, uint64_t b) { return (uint32_t)((a + b - 1) / b); }

// One level of the forward 5/3 lifting on the samples of coordinates
// [i0, i1), extended symmetrically: the low-pass band.
std::vector<int64_t> forward53_low(const std::vector<int64_t> &x, int64_t i0, int64_t i1) {
    const int64_t n = i1 - i0;
    std::vector<int64_t> low;
    if (n == 1) {
        if (i0 % 2 == 0) low.push_back(x[0]);  // an odd single sample is high-pass
        return low;
    }
    auto ext = [&](int64_t i) {
        const int64_t period = 2 * (n - 1);
        int64_t k = ((i - i0) % period + period) % period;
        if (k >= n) k = period - k;
        return x[(size_t)k];
    };
    auto high = [&](int64_t i) { return ext(i) - ((ext(i - 1) + ext(i + 1)) >> 1); };  // i odd
    for (int64_t i = i0 + (i0 & 1); i < i1; i += 2) low.push_back(ext(i) + ((high(i - 1) + high(i + 1) + 2) >> 2));
    return low;
}

// The LL band after `levels` levels of the forward 5/3 transform (columns,
// then rows, at each level) of a w x h plane at (u0, v0).
std::vector<int64_t> forward53_ll(std::vector<int64_t> p, uint32_t u0, uint32_t v0, uint32_t w, uint32_t h,
                                  uint32_t levels) {
    for (uint32_t l = 0; l < levels; ++l) {
        const uint32_t u1 = u0 + w, v1 = v0 + h;
        const uint32_t lw = ceil_div(u1, 2) - ceil_div(u0, 2), lh = ceil_div(v1, 2) - ceil_div(v0, 2);
        std::vector<int64_t> cols((size_t)w * lh), ll((size_t)lw * lh);
        for (uint32_t x = 0; x < w; ++x) {
            std::vector<int64_t> col(h);
            for (uint32_t y = 0; y < h; ++y) col[y] = p[(size_t)y * w + x];
            const auto low = forward53_low(col, v0, v1);
            for (uint32_t y = 0; y < lh; ++y) cols[(size_t)y * w + x] = low[y];
        }
        for (uint32_t y = 0; y < lh; ++y) {
            const std::vector<int64_t> row(cols.begin() + (ptrdiff_t)y * w, cols.begin() + (ptrdiff_t)(y + 1) * w);
            const auto low = forward53_low(row, u0, u1);
            std::copy(low.begin(), low.end(), ll.begin() + (ptrdiff_t)y * lw);
        }
        p = std::move(ll);
        u0 = ceil_div(u0, 2), v0 = ceil_div(v0, 2), w = lw, h = lh;
    }
    return p;
}

// What a decoder gives at reduction r for a lossless 5/3 stream whose
// samples are `ref`: in every tile, the DC shift and the reversible colour
// transform, r levels of the forward wavelet, then their inverses on the LL
// band, clamped to the component's range.
std::vector<tvxtest::Pgx> reduced_reference(const MainHeader &mh, const std::vector<tvxtest::Pgx> &ref, uint32_t r) {
    const size_t nc = mh.comps.size();
    std::vector<tvxtest::Pgx> out(nc);
    std::vector<uint32_t> cx0(nc), cy0(nc);
    for (size_t c = 0; c < nc; ++c) {
        const auto &k = mh.comps[c];
        cx0[c] = ceil_div(mh.x0, k.dx), cy0[c] = ceil_div(mh.y0, k.dy);
        out[c].prec = k.prec, out[c].sgnd = k.sgnd;
        out[c].w = ceil_div(ceil_div(mh.x1, k.dx), 1ull << r) - ceil_div(cx0[c], 1ull << r);
        out[c].h = ceil_div(ceil_div(mh.y1, k.dy), 1ull << r) - ceil_div(cy0[c], 1ull << r);
        out[c].data.assign((size_t)out[c].w * out[c].h, 0);
    }
    const bool rct = mh.mct && nc >= 3;
    const uint32_t tw = ceil_div(mh.x1 - mh.tx0, mh.tdx), th = ceil_div(mh.y1 - mh.ty0, mh.tdy);
    for (uint32_t ty = 0; ty < th; ++ty)
        for (uint32_t tx = 0; tx < tw; ++tx) {
            const uint32_t gx0 = std::max(mh.tx0 + tx * mh.tdx, mh.x0),
                           gx1 = std::min(mh.tx0 + (tx + 1) * mh.tdx, mh.x1);
            const uint32_t gy0 = std::max(mh.ty0 + ty * mh.tdy, mh.y0),
                           gy1 = std::min(mh.ty0 + (ty + 1) * mh.tdy, mh.y1);
            std::vector<std::vector<int64_t>> tc(nc);
            std::vector<uint32_t> u0(nc), v0(nc), w(nc), h(nc);
            for (size_t c = 0; c < nc; ++c) {
                const auto &k = mh.comps[c];
                u0[c] = ceil_div(gx0, k.dx), v0[c] = ceil_div(gy0, k.dy);
                w[c] = ceil_div(gx1, k.dx) - u0[c], h[c] = ceil_div(gy1, k.dy) - v0[c];
                const int64_t shift = k.sgnd ? 0 : (int64_t)1 << (k.prec - 1);
                for (uint32_t y = 0; y < h[c]; ++y)
                    for (uint32_t x = 0; x < w[c]; ++x)
                        tc[c].push_back(ref[c].data[(size_t)(v0[c] - cy0[c] + y) * ref[c].w + (u0[c] - cx0[c] + x)] -
                                        shift);
            }
            if (rct)
                for (size_t i = 0; i < tc[0].size(); ++i) {
                    const int64_t R = tc[0][i], G = tc[1][i], B = tc[2][i];
                    tc[0][i] = (R + 2 * G + B) >> 2, tc[1][i] = B - G, tc[2][i] = R - G;
                }
            for (size_t c = 0; c < nc; ++c) tc[c] = forward53_ll(tc[c], u0[c], v0[c], w[c], h[c], r);
            if (rct)
                for (size_t i = 0; i < tc[0].size(); ++i) {
                    const int64_t Y = tc[0][i], U = tc[1][i], V = tc[2][i];
                    const int64_t G = Y - ((U + V) >> 2);
                    tc[0][i] = V + G, tc[1][i] = G, tc[2][i] = U + G;
                }
            for (size_t c = 0; c < nc; ++c) {
                const auto &k = mh.comps[c];
                const int64_t shift = k.sgnd ? 0 : (int64_t)1 << (k.prec - 1);
                const int64_t lo = k.sgnd ? -((int64_t)1 << (k.prec - 1)) : 0, hi = lo + ((int64_t)1 << k.prec) - 1;
                const uint32_t rx0 = ceil_div(u0[c], 1ull << r), rx1 = ceil_div(u0[c] + w[c], 1ull << r);
                const uint32_t ry0 = ceil_div(v0[c], 1ull << r), ry1 = ceil_div(v0[c] + h[c], 1ull << r);
                const uint32_t ox = rx0 - ceil_div(cx0[c], 1ull << r), oy = ry0 - ceil_div(cy0[c], 1ull << r);
                for (uint32_t y = 0; y < ry1 - ry0; ++y)
                    for (uint32_t x = 0; x < rx1 - rx0; ++x)
                        out[c].data[(size_t)(oy + y) * out[c].w + ox + x] =
                            (int32_t)std::clamp(tc[c][(size_t)y * (rx1 - rx0) + x] + shift, lo, hi);
            }
        }
    return out;
}

// At every reduction a stream allows: for lossless 5/3 rows, exactly the LL
// band of the reference as computed above; for the others, the size of the
// reduced grid, ceil(ceil(x1 / dx) / 2^r) - ceil(ceil(x0 / dx) / 2^r).
TEST(DecodeManifest, ReducedResolutionsAreTheLowBandsOfTheReference) {
    TVX_REQUIRE_CORPUS();
    int exact = 0, sized = 0;
    for (const auto &row : tvxtest::sampled(rows_of({"part1", "markers", "ht"}))) {
        if (!tvxtest::expected_refusal(row).empty()) continue;
        SCOPED_TRACE(row.path());
        const auto bytes = tvxtest::read_file(row.path());
        MainHeader mh;
        ASSERT_TRUE(mh.parse(bytes)) << row["file"] << ": main header not understood";
        uint32_t levels = 33;
        bool reversible = true;
        for (const auto &c : mh.comps) levels = std::min(levels, c.levels), reversible &= c.reversible;
        const bool lossless = row["lossless"] == "1" && reversible;
        std::vector<tvxtest::Pgx> ref;
        if (lossless)
            for (const auto &f : tvxtest::column_list(row, "reference")) {
                ref.emplace_back();
                ASSERT_TRUE(tvxtest::read_pgx(row.manifest_dir + "/" + f, &ref.back())) << f;
            }
        for (uint32_t r = 1; r <= levels; ++r) {
            // A component with nothing left at this reduction has no samples to check.
            bool empty = false;
            for (const auto &k : mh.comps)
                empty |= ceil_div(ceil_div(mh.x1, k.dx), 1ull << r) == ceil_div(ceil_div(mh.x0, k.dx), 1ull << r) ||
                         ceil_div(ceil_div(mh.y1, k.dy), 1ull << r) == ceil_div(ceil_div(mh.y0, k.dy), 1ull << r);
            if (empty) break;
            DecodeOptions o;
            o.reduce = r;
            const Decoded d = tvxtest::decode(bytes, o);
            ASSERT_TRUE(d.ok) << row["file"] << " at -r " << r << ": " << d.msgs.all_errors();
            ASSERT_EQ(d.comps.size(), mh.comps.size());
            if (lossless) {
                const auto want = reduced_reference(mh, ref, r);
                for (size_t c = 0; c < want.size(); ++c) {
                    const std::string why = tvxtest::judge(d.comps[c], &want[c], nullptr, tvxtest::Tolerance{});
                    ASSERT_TRUE(why.empty()) << row["file"] << " at -r " << r << " component " << c << ": " << why;
                }
                ++exact;
            } else {
                for (size_t c = 0; c < d.comps.size(); ++c) {
                    const auto &k = mh.comps[c];
                    const uint64_t cx0 = ceil_div(mh.x0, k.dx), cx1 = ceil_div(mh.x1, k.dx);
                    const uint64_t cy0 = ceil_div(mh.y0, k.dy), cy1 = ceil_div(mh.y1, k.dy);
                    EXPECT_EQ(d.comps[c].w, ceil_div(cx1, 1ull << r) - ceil_div(cx0, 1ull << r))
                        << row["file"] << " -r " << r << " comp " << c;
                    EXPECT_EQ(d.comps[c].h, ceil_div(cy1, 1ull << r) - ceil_div(cy0, 1ull << r))
                        << row["file"] << " -r " << r << " comp " << c;
                }
                ++sized;
            }
        }
    }
    EXPECT_GT(exact, 500 / (int)tvxtest::row_stride());
    EXPECT_GT(sized, 100 / (int)tvxtest::row_stride());
    RecordProperty("exact_reductions", exact);
    RecordProperty("sized_reductions", sized);
}

// ---------------------------------------------------------------- layers

// A stream of one precinct per resolution whose packet lengths its PLT
// segments give, cut down to its first `keep` layers: COD says `keep`
// layers, and each tile keeps the packets of those layers (SOP renumbered),
// in one tile-part without PLT. "" on success, else why the stream does not
// fit.
std::string cut_to_layers(const std::vector<uint8_t> &b, uint32_t keep, std::vector<uint8_t> *out) {
    size_t p = 2, cod = 0;
    uint32_t layers = 0, prog = 0, ncomp = 0, nres = 0;
    while (p + 4 <= b.size() && be(b, p, 2) != 0xFF90) {
        const uint32_t marker = be(b, p, 2);
        if (marker == 0xFF51) ncomp = be(b, p + 4 + 34, 2);
        if (marker == 0xFF52) {
            if (b[p + 4] & 1) return "explicit precincts";
            cod = p;
            prog = b[p + 5];
            layers = be(b, p + 6, 2);
            nres = b[p + 9] + 1u;
        }
        if (marker == 0xFF53 || marker == 0xFF5F || marker == 0xFF60 || marker == 0xFF55 || marker == 0xFF57)
            return "COC, POC, PPM, TLM or PLM in the main header";
        p += 2 + be(b, p + 2, 2);
    }
    if (!cod || keep >= layers) return "no COD, or nothing to cut";
    out->assign(b.begin(), b.begin() + (ptrdiff_t)p);
    (*out)[cod + 6] = (uint8_t)(keep >> 8);
    (*out)[cod + 7] = (uint8_t)keep;
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> packets;  // by tile, in order
    std::vector<uint32_t> tile_order;
    while (p + 12 <= b.size() && be(b, p, 2) == 0xFF90) {
        const uint32_t isot = be(b, p + 4, 2), psot = be(b, p + 6, 4);
        const size_t end = psot ? p + psot : b.size() - 2;
        if (end > b.size()) return "Psot past the end";
        std::vector<uint32_t> lengths;
        size_t q = p + 12;
        for (; q + 4 <= end && be(b, q, 2) != 0xFF93; q += 2 + be(b, q + 2, 2)) {
            if (be(b, q, 2) != 0xFF58) return "a tile-part marker other than PLT";
            uint32_t v = 0;
            for (size_t i = q + 5; i < q + 2 + be(b, q + 2, 2); ++i) {
                v = (v << 7) | (b[i] & 0x7F);
                if (!(b[i] & 0x80)) lengths.push_back(v), v = 0;
            }
        }
        if (lengths.empty()) return "no PLT";
        if (!packets.count(isot)) tile_order.push_back(isot);
        size_t at = q + 2;
        for (uint32_t len : lengths) {
            if (at + len > end) return "PLT lengths beyond the tile-part";
            packets[isot].emplace_back(b.begin() + (ptrdiff_t)at, b.begin() + (ptrdiff_t)(at + len));
            at += len;
        }
        if (at != end) return "PLT lengths do not cover the tile-part";
        p = end;
    }
    for (uint32_t t : tile_order) {
        const auto &all = packets[t];
        if (all.size() != (size_t)layers * ncomp * nres) return "a resolution without its one precinct";
        std::vector<uint8_t> body;
        uint32_t nsop = 0;
        for (size_t k = 0; k < all.size(); ++k) {
            // Packet k's layer in the progression, with one precinct per
            // resolution and component.
            const size_t layer = prog == 0 ? k / (ncomp * nres) : prog == 1 ? (k / ncomp) % layers : k % layers;
            if (layer >= keep) continue;
            std::vector<uint8_t> pk = all[k];
            if (pk.size() >= 6 && pk[0] == 0xFF && pk[1] == 0x91) pk[4] = (uint8_t)(nsop >> 8), pk[5] = (uint8_t)nsop;
            ++nsop;
            body.insert(body.end(), pk.begin(), pk.end());
        }
        tvxtest::Bytes sot;
        sot.u16(0xFF90).u16(10).u16(t).u32((uint32_t)(12 + 2 + body.size())).u8(0).u8(1).u16(0xFF93);
        out->insert(out->end(), sot.v.begin(), sot.v.end());
        out->insert(out->end(), body.begin(), body.end());
    }
    out->push_back(0xFF);
    out->push_back(0xD9);
    return "";
}

// Decoding the first k layers gives what the stream cut to its first k
// layers gives in full, and not what all layers give.
TEST(DecodeManifest, LayerLimitEqualsTheStreamCutToThoseLayers) {
    TVX_REQUIRE_CORPUS();
    int checked = 0;
    for (const auto &row : rows_of({"markers"})) {
        const std::string &file = row["file"];
        if (!file.ends_with("_plt.j2k") && !file.ends_with("_plt_multi.j2k")) continue;
        SCOPED_TRACE(row.path());
        const auto bytes = tvxtest::read_file(row.path());
        const Decoded full = tvxtest::decode(bytes);
        ASSERT_TRUE(full.ok) << file << ": " << full.msgs.all_errors();
        for (uint32_t keep = 1;; ++keep) {
            std::vector<uint8_t> cut;
            const std::string unfit = cut_to_layers(bytes, keep, &cut);
            if (!unfit.empty()) {
                EXPECT_TRUE(keep > 1 || unfit == "explicit precincts") << file << ": " << unfit;
                break;
            }
            DecodeOptions o;
            o.layers = keep;
            const Decoded limited = tvxtest::decode(bytes, o), whole_cut = tvxtest::decode(cut);
            ASSERT_TRUE(limited.ok) << file << " with " << keep << " layers: " << limited.msgs.all_errors();
            ASSERT_TRUE(whole_cut.ok) << file << " cut to " << keep << " layers: " << whole_cut.msgs.all_errors();
            const std::string why = same_samples(limited, whole_cut);
            EXPECT_TRUE(why.empty()) << file << " with " << keep << " layers, against the stream cut to them: " << why;
            EXPECT_FALSE(same_samples(limited, full).empty()) << file << ": " << keep << " layers give the full image";
            ++checked;
        }
    }
    // Each base with one precinct per resolution gives (layers - 1) cuts of
    // its two PLT variants: 2 x (2 + 3 + 2 + 2 + 1 + 2 + 4).
    EXPECT_EQ(checked, 32);
}

// ---------------------------------------------------------------- bench streams

// The bench streams' PGX hashes. The lossless ones must match exactly. The
// lossy part1 stream is judged by the part1 rule against the decode of the
// lossless stream made from the same source (its README); the lossy ht
// stream's hash is a rough check only, so a mismatch is reported, not failed.
TEST(DecodeManifest, BenchStreamsMatchTheirHashes) {
    TVX_REQUIRE_CORPUS();
    const std::map<std::string, std::string> source_of = {
        {"b002_bench_rgb8_3840x2160_real_1bpp.j2k", "b001_bench_rgb8_3840x2160_lossless.j2k"}};
    std::map<std::string, Decoded> sources;  // kept for the rows judged against them
    int exact = 0;
    for (const auto &row : rows_of({"part1/bench", "ht/bench"})) {
        const std::string file = row.folder + "/" + row["file"];
        SCOPED_TRACE(file);
        Decoded d = decode_file(row.path());
        if (!decodes_as_expected(row, d)) continue;
        const auto hashes = tvxtest::column_list(row, "reference_sha256");
        ASSERT_EQ(hashes.size(), d.comps.size()) << file;
        const tvxtest::RowRule rule = tvxtest::row_rule(row);
        ASSERT_TRUE(rule.error.empty()) << file << ": " << rule.error;
        for (size_t c = 0; c < d.comps.size(); ++c) {
            const std::string got = tvxtest::sha256_hex(tvxtest::pgx_bytes(d.comps[c]));
            if (got == hashes[c]) {
                ++exact;
                continue;
            }
            if (row["lossless"] == "1") {
                ADD_FAILURE() << file << " component " << c << ": SHA-256 " << got << ", reference " << hashes[c];
            } else if (source_of.count(row["file"])) {
                const Decoded &src = sources[source_of.at(row["file"])];
                ASSERT_TRUE(src.ok && c < src.comps.size()) << "the source decode of " << file;
                const std::string why = tvxtest::judge(d.comps[c], nullptr, &src.comps[c], rule.comps[c]);
                EXPECT_TRUE(why.empty()) << file << " component " << c << ": " << why;
            } else {
                std::printf("%s component %zu: SHA-256 %s, reference %s (a rough check only)\n", file.c_str(), c,
                            got.c_str(), hashes[c].c_str());
            }
        }
        for (const auto &[lossy, source] : source_of)
            if (source == row["file"]) sources[source] = std::move(d);
    }
    RecordProperty("exact_hashes", exact);
}

// ---------------------------------------------------------------- JP2 and JPH files

// What a file declares, read from its boxes here, independently of the
// library: the first colour box of the header box, the palette with its
// mapping, and the channel definitions.
struct Declared {
    bool has_enumcs = false;
    uint32_t enumcs = 0;
    uint32_t palette_columns = 0;
    std::vector<uint32_t> cmap_components;
    std::vector<std::vector<uint32_t>> cdef;  // {cn, typ, asoc}
};

uint32_t be(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

void read_header_boxes(const uint8_t *p, size_t size, Declared *d) {
    bool colr_seen = false;
    for (size_t at = 0; at + 8 <= size;) {
        size_t len = be(p + at, 4), head = 8;
        if (len == 1 && at + 16 <= size) {
            len = be(p + at + 12, 4);
            head = 16;
        }
        if (len == 0) len = size - at;
        if (len < head || len > size - at) return;
        const uint32_t type = be(p + at + 4, 4);
        const uint8_t *body = p + at + head;
        const size_t n = len - head;
        if (type == 0x636f6c72 && !colr_seen && n >= 3) {  // colr
            colr_seen = true;
            if (body[0] == 1 && n >= 7) {
                d->has_enumcs = true;
                d->enumcs = be(body + 3, 4);
            }
        } else if (type == 0x70636c72 && n >= 3) {  // pclr
            d->palette_columns = body[2];
        } else if (type == 0x636d6170) {  // cmap
            for (size_t i = 0; i + 4 <= n; i += 4) d->cmap_components.push_back(be(body + i, 2));
        } else if (type == 0x63646566 && n >= 2) {  // cdef
            for (size_t i = 0; i < be(body, 2) && 2 + 6 * i + 6 <= n; ++i)
                d->cdef.push_back({be(body + 2 + 6 * i, 2), be(body + 4 + 6 * i, 2), be(body + 6 + 6 * i, 2)});
        }
        at += len;
    }
}

Declared declared_boxes(const std::vector<uint8_t> &file) {
    Declared d;
    for (size_t at = 0; at + 8 <= file.size();) {
        const size_t len = be(&file[at], 4);
        if (len < 8 || len > file.size() - at) break;
        if (be(&file[at + 4], 4) == 0x6a703268) {  // jp2h
            read_header_boxes(&file[at + 8], len - 8, &d);
            break;
        }
        at += len;
    }
    return d;
}

// The enumerated colour spaces the image record names.
TVX_COLOR_SPACE colour_space_of(const Declared &d) {
    if (!d.has_enumcs) return TVX_CLRSPC_UNKNOWN;
    switch (d.enumcs) {
        case 12:
            return TVX_CLRSPC_CMYK;
        case 16:
            return TVX_CLRSPC_SRGB;
        case 17:
            return TVX_CLRSPC_GRAY;
        case 18:
            return TVX_CLRSPC_SYCC;
        case 24:
            return TVX_CLRSPC_EYCC;
        default:
            return TVX_CLRSPC_UNKNOWN;
    }
}

// Alpha marks the channel definitions give when they move nothing; empty
// when they do.
std::vector<uint32_t> declared_alpha(const Declared &d, uint32_t numcomps) {
    std::vector<uint32_t> alpha(numcomps, 0);
    for (const auto &e : d.cdef) {
        if (e[0] >= numcomps) return {};
        if (e[1] == 0 && e[2] != 0 && e[2] != 65535 && e[2] - 1 != e[0]) return {};
        alpha[e[0]] = e[1];
    }
    return alpha;
}

// Header, decode and end of a JP2 file, the whole image.
Decoded decode_jp2(const std::vector<uint8_t> &bytes) {
    DecodeOptions o;
    o.codec = TVX_CODEC_JP2;
    return tvxtest::decode(bytes, o);
}

std::vector<uint32_t> alpha_of(const Decoded &d) {
    std::vector<uint32_t> a;
    for (const auto &c : d.comps) a.push_back(c.alpha);
    return a;
}

// The rows of one kind ("jp2" or "jph"): what the boxes declare, then the
// samples within the bounds of the raw rows.
void check_container_rows(const std::string &kind) {
    int checked = 0;
    std::vector<ManifestRow> rows;
    for (auto &row : tvxtest::all_manifest_rows())
        if (row["kind"] == kind) rows.push_back(std::move(row));
    for (const auto &row : tvxtest::sampled(std::move(rows))) {
        SCOPED_TRACE(row.path());
        ++checked;
        const auto bytes = tvxtest::read_file(row.path());
        const Declared declared = declared_boxes(bytes);
        const Decoded d = decode_jp2(bytes);
        if (!d.header_ok) {
            ADD_FAILURE() << row["file"] << ": header not read: " << d.msgs.all_errors();
            continue;
        }
        EXPECT_EQ(d.color_space, colour_space_of(declared)) << row["file"];
        const auto precs = tvxtest::split(row["prec"], ','), signs = tvxtest::split(row["signed"], ',');
        const uint32_t ncomp = (uint32_t)atoi(row["ncomp"].c_str());
        if (declared.palette_columns) {
            // A palette: the codestream's components in, one per column out.
            std::vector<uint32_t> used = declared.cmap_components;
            std::sort(used.begin(), used.end());
            used.erase(std::unique(used.begin(), used.end()), used.end());
            EXPECT_EQ(d.header_comps, used.size()) << row["file"];
            EXPECT_EQ(declared.palette_columns, ncomp) << row["file"];
        } else {
            EXPECT_EQ(d.header_comps, ncomp) << row["file"];
        }
        if (row["features"].find("part2-markers") != std::string::npos) {
            // Coding tools beyond these decoders: a clean refusal is the bound.
            EXPECT_FALSE(d.ok) << row["file"];
            EXPECT_NE(d.msgs.all_errors().find("are not supported"), std::string::npos)
                << row["file"] << ": " << d.msgs.all_errors();
            continue;
        }
        if (!d.ok) {
            ADD_FAILURE() << row["file"] << ": decode failed: " << d.msgs.all_errors();
            continue;
        }
        if (d.comps.size() != ncomp) {
            ADD_FAILURE() << row["file"] << ": " << d.comps.size() << " components decoded, " << ncomp << " listed";
            continue;
        }
        for (uint32_t c = 0; c < ncomp && c < precs.size() && c < signs.size(); ++c) {
            EXPECT_EQ(d.comps[c].prec, (uint32_t)atoi(precs[c].c_str())) << row["file"] << " component " << c;
            EXPECT_EQ(d.comps[c].sgnd, (uint32_t)atoi(signs[c].c_str())) << row["file"] << " component " << c;
        }
        const std::vector<uint32_t> alpha = declared_alpha(declared, ncomp);
        if (!alpha.empty()) {
            EXPECT_EQ(alpha_of(d), alpha) << row["file"];
        }
        std::string note;
        const std::string why = tvxtest::check_row(row, d.comps, &note);
        EXPECT_TRUE(why.empty()) << row["file"] << ": " << why;
        if (!note.empty()) std::printf("%s: %s\n", row["file"].c_str(), note.c_str());
    }
    EXPECT_GT(checked, 0) << "no " << kind << " rows";
}

TEST(DecodeManifest, EveryJp2RowDecodesAsItsBoxesDeclare) {
    TVX_REQUIRE_CORPUS();
    check_container_rows("jp2");
}

TEST(DecodeManifest, EveryJphRowDecodesAsItsBoxesDeclare) {
    TVX_REQUIRE_CORPUS();
    check_container_rows("jph");
}

// The hostile JP2 files: each read ends in an orderly result or refusal; a
// decoded one has every plane, and the alpha marks its channel definitions give.
TEST(DecodeManifest, HostileJp2FilesEndInOrder) {
    TVX_REQUIRE_CORPUS();
    int decoded = 0, rows = 0;
    for (const auto &row : tvxtest::all_manifest_rows()) {
        if (!row["file"].ends_with(".jp2") || row.cols.count("kind")) continue;
        SCOPED_TRACE(row.path());
        ++rows;
        const auto bytes = tvxtest::read_file(row.path());
        const Decoded d = decode_jp2(bytes);
        if (!d.ok) continue;
        ++decoded;
        for (const auto &c : d.comps) EXPECT_EQ(c.data.size(), (size_t)c.w * c.h) << row["file"];
        const std::vector<uint32_t> alpha = declared_alpha(declared_boxes(bytes), (uint32_t)d.comps.size());
        if (!alpha.empty()) {
            EXPECT_EQ(alpha_of(d), alpha) << row["file"];
        }
    }
    EXPECT_GT(rows, 0);
    EXPECT_GT(decoded, 0);
}

}  // namespace
