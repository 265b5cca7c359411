// Whole-codestream decoding of the corpus, driven by its manifests: samples
// against the reference PGX files, threaded against single-threaded decodes,
// reduced resolutions and layer limits, and tier-2's consumption of every
// tile's packet data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "j2k.h"
#include "t2.h"
#include "tcd.h"
#include "test_util.h"

namespace {

using tvxtest::ManifestRow;

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// j2k rows of the manifests directly inside the named corpus folders.
std::vector<ManifestRow> rows_of(const std::vector<std::string> &folders) {
    std::vector<ManifestRow> out;
    for (const auto &r : tvxtest::all_manifest_rows()) {
        if (r["kind"] != "j2k") continue;
        for (const auto &f : folders)
            if (ends_with(r.manifest_dir, "/" + f)) out.push_back(r);
    }
    return out;
}

struct Decoded {
    bool ok = false;
    std::string errors;
    struct Comp {
        uint32_t x0 = 0, y0 = 0, w = 0, h = 0, prec = 0, sgnd = 0;
        std::vector<int32_t> data;
    };
    std::vector<Comp> comps;
};

struct DecodeOptions {
    int threads = 0;
    uint32_t reduce = 0;
    uint32_t layers = 0;
    bool strict = true;
};

Decoded decode(const std::vector<uint8_t> &bytes, const DecodeOptions &o) {
    Decoded d;
    tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
    tvxtest::Messages msgs;
    msgs.attach(codec);
    tvx_dparameters_t params;
    tvx_set_default_decoder_parameters(&params);
    params.cp_reduce = o.reduce;
    params.cp_layer = o.layers;
    tvx_setup_decoder(codec, &params);
    tvx_decoder_set_strict_mode(codec, o.strict ? TVX_TRUE : TVX_FALSE);
    if (o.threads) tvx_codec_set_threads(codec, o.threads);
    tvx_stream_t stream = tvxtest::memory_stream(bytes);
    tvx_image_t *image = nullptr;
    if (tvx_read_header(stream, codec, &image) && tvx_decode(codec, stream, image)) {
        d.ok = true;
        for (uint32_t c = 0; c < image->numcomps; ++c) {
            const tvx_image_comp_t &ic = image->comps[c];
            Decoded::Comp comp;
            comp.x0 = ic.x0;
            comp.y0 = ic.y0;
            comp.w = ic.w;
            comp.h = ic.h;
            comp.prec = ic.prec;
            comp.sgnd = ic.sgnd;
            if (ic.data) comp.data.assign(ic.data, ic.data + (size_t)ic.w * ic.h);
            d.comps.push_back(std::move(comp));
        }
    }
    d.errors = msgs.all_errors();
    tvx_image_destroy(image);
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
    return d;
}

std::vector<std::string> list(const ManifestRow &row, const std::string &col) {
    auto it = row.cols.find(col);
    if (it == row.cols.end() || it->second.empty() || it->second == "-") return {};
    return tvxtest::split(it->second, ',');
}

struct Diff {
    uint64_t pae = 0;
    double mse = 0;
    size_t first = SIZE_MAX;  // first differing sample
};

Diff compare(const std::vector<int32_t> &a, const std::vector<int32_t> &b) {
    Diff d;
    double sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const int64_t e = (int64_t)a[i] - b[i];
        if (e != 0 && d.first == SIZE_MAX) d.first = i;
        const uint64_t ae = (uint64_t)(e < 0 ? -e : e);
        if (ae > d.pae) d.pae = ae;
        sum += (double)e * (double)e;
    }
    d.mse = a.empty() ? 0 : sum / (double)a.size();
    return d;
}

// "pae=0;mse=0" (part1) or "75/40.86,77/37.93" (one per component).
bool source_error(const ManifestRow &row, size_t comp, double *pae, double *mse) {
    for (const char *col : {"pae_mse_vs_source", "pae_mse"}) {
        auto it = row.cols.find(col);
        if (it == row.cols.end() || it->second.empty() || it->second == "-") continue;
        const std::string &v = it->second;
        const size_t p_pae = v.find("pae="), p_mse = v.find(";mse=");
        if (p_pae != std::string::npos && p_mse != std::string::npos) {
            auto paes = tvxtest::split(v.substr(p_pae + 4, p_mse - p_pae - 4), ',');
            auto mses = tvxtest::split(v.substr(p_mse + 5), ',');
            if (comp >= paes.size() || comp >= mses.size()) return false;
            *pae = atof(paes[comp].c_str());
            *mse = atof(mses[comp].c_str());
            return true;
        }
        auto parts = tvxtest::split(v, ',');
        if (comp < parts.size() && sscanf(parts[comp].c_str(), "%lf/%lf", pae, mse) == 2) return true;
    }
    return false;
}

// The corpus rule: lossless rows exact; lossy rows within 2 s of the
// reference, or, failing that, as close to the source as the reference is.
std::string check_against_reference(const ManifestRow &row, const Decoded &d) {
    std::ostringstream why;
    const auto refs = list(row, "reference");
    const auto srcs = list(row, "source_pgx");
    const bool lossless = row["lossless"] == "1";
    if (refs.size() != d.comps.size()) {
        why << row["file"] << ": " << d.comps.size() << " components decoded, " << refs.size() << " references";
        return why.str();
    }
    for (size_t c = 0; c < refs.size(); ++c) {
        tvxtest::Pgx ref;
        if (!tvxtest::read_pgx(row.manifest_dir + "/" + refs[c], &ref)) {
            why << row["file"] << ": cannot read reference " << refs[c];
            return why.str();
        }
        const Decoded::Comp &got = d.comps[c];
        if (got.w != ref.w || got.h != ref.h || got.data.size() != ref.data.size()) {
            why << row["file"] << " component " << c << ": size " << got.w << "x" << got.h << ", reference "
                << ref.w << "x" << ref.h;
            return why.str();
        }
        const Diff diff = compare(got.data, ref.data);
        if (diff.first == SIZE_MAX) continue;
        const double s = got.prec > 8 ? std::ldexp(1.0, (int)got.prec - 8) : 1.0;
        bool pass = !lossless && (double)diff.pae <= 2 * s;
        if (!pass && !lossless && srcs.empty()) {
            // Without source images (markers/) the source rule cannot be
            // applied; the 9/7 rows of part1 that pass it differ from the
            // fixed-point reference by up to 4 s with an MSE below 1.2 s^2.
            pass = (double)diff.pae <= 4 * s && diff.mse <= 1.2 * s * s;
        }
        if (!pass && !lossless && c < srcs.size()) {
            tvxtest::Pgx src;
            double src_pae, src_mse;
            if (tvxtest::read_pgx(row.manifest_dir + "/" + srcs[c], &src) && src.data.size() == got.data.size() &&
                source_error(row, c, &src_pae, &src_mse)) {
                const Diff vs_src = compare(got.data, src.data);
                pass = (double)vs_src.pae <= src_pae + 2 * s && vs_src.mse <= 1.1 * src_mse + 0.25 * s * s;
            }
        }
        if (!pass) {
            const size_t i = diff.first;
            why << row["file"] << " component " << c << ": first differing sample at (" << i % got.w << ", "
                << i / got.w << "): " << got.data[i] << ", reference " << ref.data[i] << " (peak error " << diff.pae
                << (lossless ? ", lossless row" : "") << ")";
            return why.str();
        }
    }
    return "";
}

TEST(DecodeManifest, EveryCodestreamRowMatchesItsReference) {
    TVX_REQUIRE_CORPUS();
    const auto rows = rows_of({"part1", "markers"});
    ASSERT_FALSE(rows.empty());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path());
        const auto bytes = tvxtest::read_file(row.path());
        const Decoded d = decode(bytes, {});
        if (!d.ok) {
            ADD_FAILURE() << row["file"] << ": decode failed: " << d.errors;
            continue;
        }
        const std::string why = check_against_reference(row, d);
        EXPECT_TRUE(why.empty()) << why;
    }
}

// A third-party row's pae/mse bound for component c. Where the notes say
// the only peer misses the recorded bounds (a row the corpus README calls
// suspect), the peer's own measured figures from the notes are the bound.
bool third_party_bound(const ManifestRow &row, size_t c, double *pae, double *mse) {
    const std::string &notes = row["notes"];
    const std::string tag = "decode vs source ";
    const size_t at = notes.find(tag);
    if (notes.find("does NOT meet bounds") == std::string::npos || at == std::string::npos)
        return source_error(row, c, pae, mse);
    const std::string figures = notes.substr(at + tag.size(), notes.find(':', at) - at - tag.size());
    const auto parts = tvxtest::split(figures, ',');
    return c < parts.size() && sscanf(parts[c].c_str(), "%lf/%lf", pae, mse) == 2;
}

// The ht corpus rule: lossless rows exact. Lossy rows made here within 2 s
// of the reference (s = 2^(prec - 12) above 12 bits), or as close to the
// source as the pae_mse column; third-party rows, whose reference is the
// source, within their pae_mse bounds with 1 % on the MSE.
std::string check_ht_row(const ManifestRow &row, const Decoded &d) {
    std::ostringstream why;
    const auto refs = list(row, "reference");
    const auto srcs = list(row, "source_pgx");
    const bool lossless = row["lossless"] == "1";
    const bool third_party = row["options"] == "third-party file";
    if (refs.size() != d.comps.size()) {
        why << row["file"] << ": " << d.comps.size() << " components decoded, " << refs.size() << " references";
        return why.str();
    }
    for (size_t c = 0; c < refs.size(); ++c) {
        tvxtest::Pgx ref;
        if (!tvxtest::read_pgx(row.manifest_dir + "/" + refs[c], &ref)) return row["file"] + ": no " + refs[c];
        const Decoded::Comp &got = d.comps[c];
        if (got.data.size() != ref.data.size() || got.w != ref.w) {
            why << row["file"] << " component " << c << ": size " << got.w << "x" << got.h;
            return why.str();
        }
        const Diff diff = compare(got.data, ref.data);
        if (diff.first == SIZE_MAX) continue;
        const double s = got.prec > 12 ? std::ldexp(1.0, (int)got.prec - 12) : 1.0;
        double pae = 0, mse = 0;
        bool pass = false;
        if (!lossless && third_party) {
            pass = third_party_bound(row, c, &pae, &mse) && (double)diff.pae <= pae && diff.mse <= 1.01 * mse;
        } else if (!lossless) {
            pass = (double)diff.pae <= 2 * s;
            tvxtest::Pgx src;
            if (!pass && c < srcs.size() && tvxtest::read_pgx(row.manifest_dir + "/" + srcs[c], &src) &&
                src.data.size() == got.data.size() && source_error(row, c, &pae, &mse)) {
                const Diff vs_src = compare(got.data, src.data);
                pass = (double)vs_src.pae <= pae + 2 * s && vs_src.mse <= 1.01 * mse + 0.01 * s * s;
            }
        }
        if (!pass) {
            const size_t i = diff.first;
            why << row["file"] << " component " << c << ": first differing sample at (" << i % got.w << ", "
                << i / got.w << "): " << got.data[i] << ", reference " << ref.data[i] << " (peak error " << diff.pae
                << ", mse " << diff.mse << (lossless ? ", lossless row" : "") << ")";
            return why.str();
        }
    }
    return "";
}

TEST(DecodeManifest, EveryHtCodestreamRowIsWithinItsBounds) {
    TVX_REQUIRE_CORPUS();
    const auto rows = rows_of({"ht"});
    ASSERT_FALSE(rows.empty());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path());
        const Decoded d = decode(tvxtest::read_file(row.path()), {});
        // Part 2 kernels and decompositions stay refused.
        if (row["file"] == "thirdparty/simple_dec_irv53_bhvhb_low_latency.j2c") {
            EXPECT_FALSE(d.ok);
            EXPECT_FALSE(d.errors.empty());
            continue;
        }
        if (!d.ok) {
            ADD_FAILURE() << row["file"] << ": decode failed: " << d.errors;
            continue;
        }
        const std::string why = check_ht_row(row, d);
        EXPECT_TRUE(why.empty()) << why;
    }
}

// The marker variants only move packets and markers around: each decodes to
// exactly the samples of its base stream (named after its reference).
TEST(DecodeManifest, MarkerVariantsDecodeExactlyLikeTheirBase) {
    TVX_REQUIRE_CORPUS();
    std::map<std::string, Decoded> bases;
    int checked = 0;
    for (const auto &row : rows_of({"markers"})) {
        const auto refs = list(row, "reference");
        if (refs.empty()) continue;
        const std::string base = refs[0].substr(0, refs[0].find('.')) + ".j2k";
        if (base == row["file"]) continue;
        SCOPED_TRACE(row.path());
        auto it = bases.find(base);
        if (it == bases.end())
            it = bases.emplace(base, decode(tvxtest::read_file(row.manifest_dir + "/" + base), {})).first;
        if (!it->second.ok) continue;  // reported by the reference test
        const Decoded d = decode(tvxtest::read_file(row.path()), {});
        if (!d.ok) continue;
        ASSERT_EQ(d.comps.size(), it->second.comps.size());
        for (size_t c = 0; c < d.comps.size(); ++c) {
            ASSERT_EQ(d.comps[c].data.size(), it->second.comps[c].data.size()) << row["file"];
            const Diff diff = compare(d.comps[c].data, it->second.comps[c].data);
            EXPECT_EQ(diff.first, SIZE_MAX) << row["file"] << " component " << c << " differs from " << base
                                            << " at sample " << diff.first;
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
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
        SCOPED_TRACE(row.path());
        const auto bytes = tvxtest::read_file(row.path());
        const Decoded one = decode(bytes, {});
        if (!one.ok) continue;  // reported by the reference test
        for (int threads : {2, 4}) {
            DecodeOptions o;
            o.threads = threads;
            const Decoded many = decode(bytes, o);
            ASSERT_TRUE(many.ok) << row["file"] << " with " << threads << " threads: " << many.errors;
            ASSERT_EQ(many.comps.size(), one.comps.size());
            for (size_t c = 0; c < one.comps.size(); ++c) {
                const Diff diff = compare(many.comps[c].data, one.comps[c].data);
                ASSERT_EQ(many.comps[c].data.size(), one.comps[c].data.size());
                EXPECT_EQ(diff.first, SIZE_MAX)
                    << row["file"] << " component " << c << " with " << threads << " threads differs at sample "
                    << diff.first;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DecodeManifest, ThreadedDecode, ::testing::Range<size_t>(0, kThreadShards));

// A window decode equals the same rectangle of the whole decode. Tile-parts
// take other routes then: tiles outside are skipped, or, with TLM, only the
// window's tile-parts are visited by seeking; packed headers, tile-part
// counts and POCs must come out the same.
TEST(DecodeManifest, WindowDecodesMatchTheWholeDecode) {
    TVX_REQUIRE_CORPUS();
    int checked = 0;
    for (const auto &row : rows_of({"markers", "ht"})) {
        const std::string &file = row["file"];
        // Quadrants of images a few samples wide are empty; the largest HT
        // images would only repeat what the others show, slowly.
        const long rw = atol(row["width"].c_str()), rh = atol(row["height"].c_str());
        if (rw < 8 || rh < 8 || rw * rh > 600000) continue;
        SCOPED_TRACE(row.path());
        const auto bytes = tvxtest::read_file(row.path());
        const Decoded whole = decode(bytes, {});
        if (!whole.ok) continue;  // reported by the reference test
        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
            tvxtest::Messages msgs;
            msgs.attach(codec);
            tvx_stream_t stream = tvxtest::memory_stream(bytes);
            tvx_image_t *image = nullptr;
            ASSERT_TRUE(tvx_read_header(stream, codec, &image)) << msgs.all_errors();
            const uint32_t w = image->x1 - image->x0, h = image->y1 - image->y0;
            const uint32_t wx0 = image->x0 + (quadrant & 1) * (w / 2) + (quadrant & 1);
            const uint32_t wy0 = image->y0 + (quadrant >> 1) * (h / 2);
            const uint32_t wx1 = (quadrant & 1) ? image->x1 : image->x0 + w / 2;
            const uint32_t wy1 = (quadrant >> 1) ? image->y1 - 1 : image->y0 + h / 2;
            const bool ok = tvx_set_decode_area(codec, image, (TVX_INT32)wx0, (TVX_INT32)wy0, (TVX_INT32)wx1,
                                                (TVX_INT32)wy1) &&
                            tvx_decode(codec, stream, image);
            EXPECT_TRUE(ok) << file << " window " << wx0 << "," << wy0 << "," << wx1 << "," << wy1 << ": "
                            << msgs.all_errors();
            if (ok) {
                for (uint32_t c = 0; c < image->numcomps; ++c) {
                    const tvx_image_comp_t &ic = image->comps[c];
                    const Decoded::Comp &full = whole.comps[c];
                    ASSERT_NE(ic.data, nullptr);
                    bool same = true;
                    uint32_t bad_x = 0, bad_y = 0;
                    for (uint32_t y = 0; y < ic.h && same; ++y)
                        for (uint32_t x = 0; x < ic.w && same; ++x) {
                            const uint32_t fx = ic.x0 - full.x0 + x, fy = ic.y0 - full.y0 + y;
                            if (ic.data[(size_t)y * ic.w + x] != full.data[(size_t)fy * full.w + fx]) {
                                same = false;
                                bad_x = x;
                                bad_y = y;
                            }
                        }
                    EXPECT_TRUE(same) << file << " window " << wx0 << "," << wy0 << "," << wx1 << "," << wy1
                                      << " component " << c << " differs at (" << bad_x << ", " << bad_y << ")";
                }
            }
            tvx_image_destroy(image);
            tvx_stream_destroy(stream);
            tvx_destroy_codec(codec);
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

uint32_t levels_of(const ManifestRow &row) {
    const std::string &f = row["features"];
    const size_t p = f.find("nl=");
    return p == std::string::npos ? 0 : (uint32_t)atoi(f.c_str() + p + 3);
}

uint32_t ceil_shift(uint64_t v, uint32_t n) { return (uint32_t)((v + ((uint64_t)1 << n) - 1) >> n); }

// A component of the reference grid area [x0, x1) at reduction r has
// ceil(ceil(x1 / dx) / 2^r) - ceil(ceil(x0 / dx) / 2^r) columns.
TEST(DecodeManifest, ReducedResolutionsHaveTheSizesOfTheReducedGrid) {
    TVX_REQUIRE_CORPUS();
    int checked = 0;
    for (const auto &row : rows_of({"part1"})) {
        const uint32_t levels = levels_of(row);
        // A handful of shapes: odd sizes, offsets, sub-sampling, tiles.
        const std::string &file = row["file"];
        if (levels == 0 || !(file.find("size_3x5") != std::string::npos || file.find("imgoff") != std::string::npos ||
                             file.find("sub") != std::string::npos || file.find("tiles") != std::string::npos))
            continue;
        if (checked >= 8) break;
        SCOPED_TRACE(row.path());
        const auto bytes = tvxtest::read_file(row.path());
        for (uint32_t r = 1; r <= levels; ++r) {
            tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
            tvxtest::Messages msgs;
            msgs.attach(codec);
            tvx_dparameters_t params;
            tvx_set_default_decoder_parameters(&params);
            params.cp_reduce = r;
            tvx_setup_decoder(codec, &params);
            tvx_stream_t stream = tvxtest::memory_stream(bytes);
            tvx_image_t *image = nullptr;
            const bool ok = tvx_read_header(stream, codec, &image) && tvx_decode(codec, stream, image);
            EXPECT_TRUE(ok) << file << " at -r " << r << ": " << msgs.all_errors();
            if (ok) {
                for (uint32_t c = 0; c < image->numcomps; ++c) {
                    const tvx_image_comp_t &ic = image->comps[c];
                    const uint64_t cx0 = (image->x0 + ic.dx - 1) / ic.dx, cx1 = ((uint64_t)image->x1 + ic.dx - 1) / ic.dx;
                    const uint64_t cy0 = (image->y0 + ic.dy - 1) / ic.dy, cy1 = ((uint64_t)image->y1 + ic.dy - 1) / ic.dy;
                    EXPECT_EQ(ic.w, ceil_shift(cx1, r) - ceil_shift(cx0, r)) << file << " -r " << r << " comp " << c;
                    EXPECT_EQ(ic.h, ceil_shift(cy1, r) - ceil_shift(cy0, r)) << file << " -r " << r << " comp " << c;
                    EXPECT_NE(ic.data, nullptr);
                }
            }
            tvx_image_destroy(image);
            tvx_stream_destroy(stream);
            tvx_destroy_codec(codec);
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST(DecodeManifest, FirstLayerAloneDecodes) {
    TVX_REQUIRE_CORPUS();
    int checked = 0;
    for (const auto &row : rows_of({"part1", "markers"})) {
        const std::string &opts = row["options"] + " " + row["features"];
        if (opts.find("layers=1 ") != std::string::npos) continue;
        if (checked++ % 7 != 0) continue;  // a spread of streams
        SCOPED_TRACE(row.path());
        DecodeOptions o;
        o.layers = 1;
        const Decoded d = decode(tvxtest::read_file(row.path()), o);
        EXPECT_TRUE(d.ok) << row["file"] << " with one layer: " << d.errors;
    }
    EXPECT_GT(checked, 0);
}

// Reads every tile of a codestream and runs tier-2 alone on it: the packets
// must take exactly the tile's data, and packed headers must be used up.
std::string check_tier2_consumption(const std::vector<uint8_t> &bytes) {
    std::ostringstream why;
    tvx_event_mgr_t mgr;
    memset(&mgr, 0, sizeof(mgr));
    tvx_j2k_t *j2k = tvx_j2k_create_decompress();
    tvx_stream_t stream = tvxtest::memory_stream(bytes);
    auto *s = static_cast<tvx_stream_private_t *>(stream);
    tvx_image_t *image = nullptr;
    int tiles = 0;
    if (!tvx_j2k_read_header(s, j2k, &image, &mgr)) {
        why << "header not read";
    } else {
        for (;;) {
            TVX_UINT32 tile_no = 0, nb_comps = 0;
            TVX_INT32 x0, y0, x1, y1;
            TVX_BOOL go_on = TVX_FALSE;
            if (!tvx_j2k_read_tile_header(j2k, &tile_no, nullptr, &x0, &y0, &x1, &y1, &nb_comps, &go_on, s, &mgr)) {
                const tvx_j2k_dec_t *dec = &j2k->m_specific_param.m_decoder;
                // Refused coding tools: there is no tile structure to fill.
                if (tiles == 0 && (dec->m_uses_atk || dec->m_uses_dfs)) {
                    tiles = -1;
                    break;
                }
                why << "tile header not read after " << tiles << " tiles";
                break;
            }
            if (!go_on) break;
            ++tiles;
            tvx_tcd_t *tcd = j2k->m_tcd;
            tvx_cp_t *cp = &j2k->m_cp;
            tvx_tcp_t *tcp = &cp->tcps[tile_no];
            tcd->tcd_tileno = tile_no;
            tcd->tcp = tcp;
            tcd->win_x0 = j2k->m_private_image->x0;
            tcd->win_y0 = j2k->m_private_image->y0;
            tcd->win_x1 = j2k->m_private_image->x1;
            tcd->win_y1 = j2k->m_private_image->y1;
            tcd->whole_tile_decoding = TVX_TRUE;
            tvx_j2k_start_packed_headers(cp, tcp);
            tvx_t2_t *t2 = tvx_t2_create(j2k->m_private_image, cp);
            TVX_UINT32 read = 0;
            const bool ok = tvx_t2_decode_packets(tcd, t2, tile_no, tcd->tcd_image->tiles, tcp->m_data, &read,
                                                  tcp->m_data_size, j2k->cstr_index, &mgr);
            tvx_t2_destroy(t2);
            if (!ok) {
                why << "tile " << tile_no << ": tier-2 failed";
                break;
            }
            if (read != tcp->m_data_size) {
                why << "tile " << tile_no << ": tier-2 took " << read << " of " << tcp->m_data_size << " bytes";
                break;
            }
            if (cp->ppm && cp->ppm_len != 0) {
                why << "tile " << tile_no << ": " << cp->ppm_len << " PPM header bytes left";
                break;
            }
            if (!cp->ppm && tcp->ppt && tcp->ppt_len != 0) {
                why << "tile " << tile_no << ": " << tcp->ppt_len << " PPT header bytes left";
                break;
            }
            // On to the next tile without tier-1: what decoding a tile does
            // to the reader's state.
            tvx_j2k_tcp_data_destroy(tcp);
            tvx_j2k_dec_t *dec = &j2k->m_specific_param.m_decoder;
            dec->m_can_decode = 0;
            dec->m_state &= ~(TVX_UINT32)J2K_STATE_DATA;
            if (dec->m_state == J2K_STATE_EOC) continue;
            if (dec->m_state == J2K_STATE_NEOC && tvx_stream_get_number_byte_left(s) == 0) break;
            TVX_BYTE code[2];
            if (tvx_stream_read_data(s, code, 2, &mgr) != 2) break;
            const unsigned marker = (unsigned)code[0] << 8 | code[1];
            if (marker == J2K_MS_EOC) {
                dec->m_state = J2K_STATE_EOC;
                j2k->m_current_tile_number = 0;
            } else if (marker != J2K_MS_SOT) {
                why << "no SOT or EOC after tile " << tile_no;
                break;
            }
        }
        if (why.str().empty() && tiles >= 0 && tiles != (int)(j2k->m_cp.tw * j2k->m_cp.th))
            why << tiles << " tiles read of " << j2k->m_cp.tw * j2k->m_cp.th;
    }
    tvx_image_destroy(image);
    tvx_stream_destroy(stream);
    tvx_j2k_destroy(j2k);
    return why.str();
}

TEST(DecodeManifest, TierTwoConsumesExactlyEachTilesPacketData) {
    TVX_REQUIRE_CORPUS();
    const auto rows = rows_of({"part1", "ht", "markers"});
    ASSERT_FALSE(rows.empty());
    for (const auto &row : rows) {
        const std::string why = check_tier2_consumption(tvxtest::read_file(row.path()));
        EXPECT_TRUE(why.empty()) << row["file"] << ": " << why;
    }
}

}  // namespace
