// Window decodes against the same rectangle of the full decode, over every
// codestream row of the part1, markers and ht corpora: per row and per
// resolution reduction (0, 1 and 2) a seeded set of windows of one sample,
// windows across and along tile, precinct and code-block borders, windows
// touching the image edges and windows of random size, and at full
// resolution the four quadrants, whose tile-parts take other routes (tiles
// outside skipped, or with TLM only the window's tile-parts visited by
// seeking). Both filters must give exactly the samples of the full decode.
// Windows that leave a component without a sample must be refused, naming
// it. The large streams of the bench folders take two windows at full
// resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codestream_builder.h"
#include "j2k.h"
#include "test_util.h"

namespace {

using tvxtest::ManifestRow;

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_bench(const ManifestRow &r) { return ends_with(r.manifest_dir, "/part1/bench"); }

// With bench: the large streams of part1/bench too.
std::vector<ManifestRow> corpus_rows(bool bench) {
    std::vector<ManifestRow> out;
    for (const auto &r : tvxtest::all_manifest_rows()) {
        if (r["kind"] != "j2k") continue;
        for (const char *f : {"/part1", "/markers", "/ht"})
            if (ends_with(r.manifest_dir, f) || (bench && is_bench(r))) out.push_back(r);
    }
    return tvxtest::sampled(std::move(out));
}

struct Win {
    uint32_t x0, y0, x1, y1;
};

std::string str(const Win &w) {
    std::ostringstream o;
    o << w.x0 << "," << w.y0 << "," << w.x1 << "," << w.y1;
    return o.str();
}

using Comp = tvxtest::DecodedComp;
using tvxtest::Decoded;

// What the header says about the geometry the windows are aimed at.
struct Grid {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    uint32_t tx0 = 0, ty0 = 0, tdx = 1, tdy = 1;
    uint32_t dx = 1, dy = 1;  // component 0
    uint32_t numres = 1, cblkw = 6, cblkh = 6;
    uint32_t prcw[TVX_J2K_MAXRLVLS] = {}, prch[TVX_J2K_MAXRLVLS] = {};
};

// A full decode (no window) or a window decode, at reduction `reduce`.
Decoded decode(const std::vector<uint8_t> &bytes, uint32_t reduce, const Win *win) {
    tvxtest::DecodeOptions o;
    o.reduce = reduce;
    if (win) o.area = {(int32_t)win->x0, (int32_t)win->y0, (int32_t)win->x1, (int32_t)win->y1};
    return tvxtest::decode(bytes, o);
}

// The geometry the header gives; false if it cannot be read.
bool read_grid(const std::vector<uint8_t> &bytes, Grid *grid) {
    tvxtest::CodestreamReader rd;
    if (!rd.read(bytes)) return false;
    const tvx_image_t *image = rd.image;
    const tvx_cp_t &cp = rd.j2k->m_cp;
    grid->x0 = image->x0;
    grid->y0 = image->y0;
    grid->x1 = image->x1;
    grid->y1 = image->y1;
    grid->tx0 = cp.tx0;
    grid->ty0 = cp.ty0;
    grid->tdx = cp.tdx;
    grid->tdy = cp.tdy;
    grid->dx = image->comps[0].dx;
    grid->dy = image->comps[0].dy;
    // The main header's coding style (tiles take it with their first tile-part).
    const tvx_tccp_t &tccp = rd.j2k->m_specific_param.m_decoder.m_default_tcp->tccps[0];
    grid->numres = std::min<uint32_t>(tccp.numresolutions, TVX_J2K_MAXRLVLS);
    grid->cblkw = tccp.cblkw;
    grid->cblkh = tccp.cblkh;
    for (uint32_t r = 0; r < grid->numres; ++r) {
        grid->prcw[r] = tccp.prcw[r];
        grid->prch[r] = tccp.prch[r];
    }
    return true;
}

uint32_t ceil_div(uint64_t a, uint64_t b) { return (uint32_t)((a + b - 1) / b); }
uint32_t ceil_shift(uint64_t a, uint32_t n) { return (uint32_t)((a + ((uint64_t)1 << n) - 1) >> n); }

// Reference-grid positions of the borders of one kind along an axis: every
// multiple of `step` (on the component grid, scaled by the sub-sampling)
// from `origin`, within [lo, hi).
void borders(uint64_t origin, uint64_t step, uint32_t lo, uint32_t hi, std::vector<uint32_t> *out) {
    if (step == 0 || step > hi) return;
    uint64_t b = origin;
    if (b < lo) b += ((lo - b) / step) * step;
    for (int n = 0; b < hi && n < 64; b += step, ++n)
        if (b > lo) out->push_back((uint32_t)b);
}

// Tile, precinct and code-block borders along one axis of the reference grid.
std::vector<uint32_t> axis_borders(const Grid &g, bool along_x) {
    const uint32_t lo = along_x ? g.x0 : g.y0, hi = along_x ? g.x1 : g.y1;
    const uint32_t sub = along_x ? g.dx : g.dy;
    std::vector<uint32_t> out;
    borders(along_x ? g.tx0 : g.ty0, along_x ? g.tdx : g.tdy, lo, hi, &out);
    for (uint32_t r = 0; r < g.numres; ++r) {
        const uint32_t level = g.numres - 1 - r;
        // A precinct of resolution r, and a code-block of a band of it
        // (one level further down than the resolution, except at r = 0).
        const uint32_t p = along_x ? g.prcw[r] : g.prch[r];
        const uint32_t cb = along_x ? g.cblkw : g.cblkh;
        if (p + level < 40) borders(0, ((uint64_t)sub) << (p + level), lo, hi, &out);
        const uint32_t cbl = std::min(cb, r == 0 ? p : (p ? p - 1 : 0)) + level + (r == 0 ? 0 : 1);
        if (cbl < 40) borders(0, ((uint64_t)sub) << cbl, lo, hi, &out);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The windows tried on one stream at one reduction.
std::vector<Win> windows_for(const Grid &g, uint32_t reduce, std::mt19937 &rng) {
    const uint32_t w = g.x1 - g.x0, h = g.y1 - g.y0;
    auto rnd = [&](uint32_t n) { return n ? (uint32_t)(rng() % n) : 0u; };
    auto clip = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
        Win v;
        v.x0 = (uint32_t)std::clamp<int64_t>(x0, g.x0, g.x1 - 1);
        v.y0 = (uint32_t)std::clamp<int64_t>(y0, g.y0, g.y1 - 1);
        v.x1 = (uint32_t)std::clamp<int64_t>(x1, v.x0 + 1, g.x1);
        v.y1 = (uint32_t)std::clamp<int64_t>(y1, v.y0 + 1, g.y1);
        return v;
    };
    auto side = [&](uint32_t n) { return 1 + rnd(std::min<uint32_t>(n, 1 + rnd(96))); };
    std::vector<Win> out;
    // Single samples: anywhere on the grid, and on one sample of the
    // reduced grid of component 0.
    {
        const uint32_t x = g.x0 + rnd(w), y = g.y0 + rnd(h);
        out.push_back({x, y, x + 1, y + 1});
        const uint32_t sx = g.dx << reduce, sy = g.dy << reduce;
        const uint32_t ax = std::max(g.x0, (g.x0 + rnd(w)) / sx * sx), ay = std::max(g.y0, (g.y0 + rnd(h)) / sy * sy);
        out.push_back({ax, ay, ax + 1, ay + 1});
    }
    // Touching the image edges: each corner, and a band across the image.
    out.push_back(clip(g.x0, g.y0, g.x0 + side(w), g.y0 + side(h)));
    out.push_back(clip((int64_t)g.x1 - side(w), (int64_t)g.y1 - side(h), g.x1, g.y1));
    out.push_back(clip((int64_t)g.x1 - side(w), g.y0, g.x1, g.y0 + side(h)));
    {
        const uint32_t y = g.y0 + rnd(h);
        out.push_back(clip(g.x0, y, g.x1, y + side(h)));
    }
    // Across, starting at and ending at a border, in both directions.
    const std::vector<uint32_t> bx = axis_borders(g, true), by = axis_borders(g, false);
    for (int i = 0; i < 4; ++i) {
        const uint32_t cx = bx.empty() ? g.x0 + rnd(w) : bx[rnd((uint32_t)bx.size())];
        const uint32_t cy = by.empty() ? g.y0 + rnd(h) : by[rnd((uint32_t)by.size())];
        const int64_t before_x = i == 1 ? 0 : (int64_t)rnd(3) + (i == 3 ? rnd(70) : 0);
        const int64_t before_y = i == 2 ? 0 : (int64_t)rnd(3) + (i == 3 ? rnd(70) : 0);
        const int64_t after_x = i == 2 ? 0 : 1 + (int64_t)rnd(3) + (i == 3 ? rnd(70) : 0);
        const int64_t after_y = i == 1 ? 0 : 1 + (int64_t)rnd(3) + (i == 3 ? rnd(70) : 0);
        Win v = clip((int64_t)cx - before_x, (int64_t)cy - before_y, (int64_t)cx + after_x, (int64_t)cy + after_y);
        if (after_x == 0 && cx > v.x0) v.x1 = cx;  // ends at the border
        if (after_y == 0 && cy > v.y0) v.y1 = cy;
        out.push_back(v);
    }
    // Anywhere, of any size.
    for (int i = 0; i < 2; ++i) {
        const uint32_t x = g.x0 + rnd(w), y = g.y0 + rnd(h);
        out.push_back(clip(x, y, (int64_t)x + 1 + rnd(w), (int64_t)y + 1 + rnd(h)));
    }
    // Every window of a large image parses all of its tiles' packets: one
    // of each kind is enough there.
    if ((uint64_t)w * h > (1u << 20)) out = {out[1], out[2], out[3], out[6], out[9], out[11]};
    // The quadrants, the right ones a sample short on the left, the lower
    // ones a sample short at the bottom, on images of a few samples and more.
    if (reduce == 0 && w >= 8 && h >= 8 && (uint64_t)w * h <= 600000) {
        for (uint32_t q = 0; q < 4; ++q) {
            const uint32_t x0 = g.x0 + (q & 1) * (w / 2) + (q & 1), y0 = g.y0 + (q >> 1) * (h / 2);
            out.push_back({x0, y0, (q & 1) ? g.x1 : g.x0 + w / 2, (q >> 1) ? g.y1 - 1 : g.y0 + h / 2});
        }
    }
    return out;
}

// Whether the window gives every component at least one sample at the
// reduction; the decoder must refuse it otherwise.
bool holds_every_component(const Win &v, const Decoded &full, uint32_t reduce, uint32_t *empty_comp) {
    for (uint32_t c = 0; c < full.comps.size(); ++c) {
        const Comp &fc = full.comps[c];
        const uint32_t w = ceil_shift(ceil_div(v.x1, fc.dx), reduce) - ceil_shift(ceil_div(v.x0, fc.dx), reduce);
        const uint32_t h = ceil_shift(ceil_div(v.y1, fc.dy), reduce) - ceil_shift(ceil_div(v.y0, fc.dy), reduce);
        if (w == 0 || h == 0) {
            *empty_comp = c;
            return false;
        }
    }
    return true;
}

// Empty when the window's samples are those of the full decode.
std::string compare_crop(const Decoded &part, const Decoded &full, const Win &v, uint32_t reduce) {
    std::ostringstream why;
    if (part.comps.size() != full.comps.size()) return "component count differs";
    for (uint32_t c = 0; c < full.comps.size(); ++c) {
        const Comp &fc = full.comps[c], &pc = part.comps[c];
        const uint32_t px0 = ceil_shift(ceil_div(v.x0, fc.dx), reduce), py0 = ceil_shift(ceil_div(v.y0, fc.dy), reduce);
        const uint32_t pw = ceil_shift(ceil_div(v.x1, fc.dx), reduce) - px0;
        const uint32_t ph = ceil_shift(ceil_div(v.y1, fc.dy), reduce) - py0;
        if (pc.w != pw || pc.h != ph || pc.data.size() != (size_t)pw * ph) {
            why << "component " << c << " is " << pc.w << " x " << pc.h << ", not " << pw << " x " << ph;
            return why.str();
        }
        const uint32_t ox = px0 - ceil_shift(fc.x0, reduce), oy = py0 - ceil_shift(fc.y0, reduce);
        if (ox + pw > fc.w || oy + ph > fc.h) return "window outside the full decode";
        for (uint32_t y = 0; y < ph; ++y)
            for (uint32_t x = 0; x < pw; ++x) {
                const int32_t want = fc.data[(size_t)(oy + y) * fc.w + ox + x];
                const int32_t got = pc.data[(size_t)y * pw + x];
                if (got != want) {
                    why << "component " << c << " sample (" << x << ", " << y << ") is " << got << ", full decode "
                        << want;
                    return why.str();
                }
            }
    }
    return std::string();
}

uint32_t seed_of(const std::string &name, uint32_t reduce) {
    uint32_t h = 2166136261u;
    for (unsigned char ch : name) h = (h ^ ch) * 16777619u;
    return h ^ (reduce * 0x9E3779B9u);
}

// Rows are dealt out over shards that CTest runs side by side: under the
// sanitizers a decode is many times slower.
constexpr size_t kShards = 12;
class WindowDecode : public ::testing::TestWithParam<size_t> {};

TEST_P(WindowDecode, EqualsTheCropOfTheFullDecode) {
    TVX_REQUIRE_CORPUS();
    const std::vector<ManifestRow> rows = corpus_rows(true);
    ASSERT_FALSE(rows.empty());
    size_t windows = 0, refused = 0, rows_seen = 0;
    for (size_t i = GetParam(); i < rows.size(); i += kShards) {
        const ManifestRow &row = rows[i];
        const std::vector<uint8_t> bytes = tvxtest::read_file(row.path());
        const bool bench = is_bench(row);
        ++rows_seen;
        Grid grid;
        ASSERT_TRUE(read_grid(bytes, &grid)) << row["file"];
        for (uint32_t reduce = 0; reduce <= (bench ? 0u : 2u); ++reduce) {
            SCOPED_TRACE(row["file"] + " reduce " + std::to_string(reduce));
            const Decoded full = decode(bytes, reduce, nullptr);
            if (!full.ok) {
                // A reduction beyond the stream's levels or one that leaves a
                // component without a sample, and the one feature this
                // decoder refuses by design.
                const std::string e = full.first_error();
                const bool expected = (reduce > 0 && (e.rfind("Error decoding component", 0) == 0 ||
                                                      e.find("holds no sample of component") != std::string::npos)) ||
                                      e == "Arbitrary wavelet kernels (ATK marker) are not supported\n";
                EXPECT_TRUE(expected) << "the full decode fails: " << full.msgs.all_errors();
                break;
            }
            std::mt19937 rng(seed_of(row["file"], reduce));
            std::vector<Win> wins = windows_for(grid, reduce, rng);
            if (bench) wins = {wins[0], wins[5]};  // one sample, and one of any size
            for (const Win &v : wins) {
                const Decoded part = decode(bytes, reduce, &v);
                uint32_t empty = 0;
                if (!holds_every_component(v, full, reduce, &empty)) {
                    EXPECT_FALSE(part.ok) << "window " << str(v);
                    EXPECT_NE(part.msgs.all_errors().find("holds no sample of component " + std::to_string(empty)),
                              std::string::npos)
                        << "window " << str(v) << ": " << part.msgs.all_errors();
                    ++refused;
                    continue;
                }
                ASSERT_TRUE(part.ok) << "window " << str(v) << ": " << part.msgs.all_errors();
                const std::string why = compare_crop(part, full, v, reduce);
                EXPECT_TRUE(why.empty()) << "window " << str(v) << ": " << why;
                ++windows;
            }
        }
    }
    RecordProperty("windows", (int)windows);
    RecordProperty("refused", (int)refused);
    // A row gives a dozen windows or more; a shard of rows whose decodes
    // fail would give next to none.
    EXPECT_GE(windows, rows_seen);
}

INSTANTIATE_TEST_SUITE_P(Corpus, WindowDecode, ::testing::Range<size_t>(0, kShards));

// The example: a 1 x 7 window at an odd x of a 4:2:0 image holds
// no sample of the chroma components. The refusal names the first, leaves
// the decoder able to decode another window, and does not apply to a
// selection without those components. A reduction can empty a window too.
TEST(WindowDecodeErrors, WindowWithoutASampleOfAComponentIsRefused) {
    TVX_REQUIRE_CORPUS();
    const std::string path = tvxtest::corpus_dir() + "/part1/p065_prg_cprl_420.j2k";
    const std::vector<uint8_t> bytes = tvxtest::read_file(path);
    ASSERT_FALSE(bytes.empty()) << path;
    struct Case {
        uint32_t reduce;
        int32_t win[4];
        std::vector<uint32_t> comps;
        const char *error;  // null: decodes
    };
    const Case cases[] = {
        {0,
         {79, 48, 80, 55},
         {},
         "The decoded area 79,48,80,55 holds no sample of component 1 (sub-sampling 2 x 2, resolution reduction 0)\n"},
        {0, {79, 48, 80, 55}, {0}, nullptr},
        {0, {78, 48, 80, 55}, {}, nullptr},
        {1,
         {41, 48, 42, 56},
         {0},
         "The decoded area 41,48,42,56 holds no sample of component 0 (sub-sampling 1 x 1, resolution reduction 1)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.win[0] << "," << c.win[1] << "," << c.win[2] << "," << c.win[3] << " reduce " << c.reduce);
        tvxtest::Session r(bytes, {.reduce = c.reduce});
        const tvxtest::Messages &msgs = r.msgs;
        ASSERT_TRUE(r.header()) << msgs.all_errors();
        if (!c.comps.empty()) {
            ASSERT_TRUE(tvx_set_decoded_components(r.codec, (TVX_UINT32)c.comps.size(), c.comps.data(), TVX_FALSE));
        }
        ASSERT_TRUE(tvx_set_decode_area(r.codec, r.image, c.win[0], c.win[1], c.win[2], c.win[3])) << msgs.all_errors();
        const bool ok = r.decode();
        if (c.error) {
            EXPECT_FALSE(ok);
            ASSERT_EQ(msgs.errors.size(), 1u) << msgs.all_errors();
            EXPECT_EQ(msgs.errors[0], c.error);
            // The header is still there for a window that holds samples.
            ASSERT_TRUE(tvx_set_decode_area(r.codec, r.image, 10, 10, 20, 20)) << msgs.all_errors();
            EXPECT_TRUE(r.decode()) << msgs.all_errors();
        } else {
            EXPECT_TRUE(ok) << msgs.all_errors();
        }
    }
}

// Tile-by-tile decoding with a window hands out, for each tile the window
// touches, every component's part of the window within that tile, at the
// reduced resolution: the samples of the full decode there.
TEST(WindowDecodeTiles, EachTileGivesTheWindowsPartOfIt) {
    TVX_REQUIRE_CORPUS();
    int tiles_checked = 0;
    for (const ManifestRow &row : corpus_rows(false)) {
        const std::string &f = row["features"];
        const size_t at = f.find("tiles=");
        if (at == std::string::npos || atoi(f.c_str() + at + 6) < 2) continue;
        const std::vector<uint8_t> bytes = tvxtest::read_file(row.path());
        for (uint32_t reduce = 0; reduce <= 1; ++reduce) {
            SCOPED_TRACE(row["file"] + " reduce " + std::to_string(reduce));
            Grid g;
            ASSERT_TRUE(read_grid(bytes, &g));
            const Decoded full = decode(bytes, reduce, nullptr);
            if (!full.ok) break;
            std::mt19937 rng(seed_of(row["file"], reduce + 10));
            const uint32_t w = g.x1 - g.x0, h = g.y1 - g.y0;
            Win v;
            v.x0 = g.x0 + (uint32_t)(rng() % w);
            v.y0 = g.y0 + (uint32_t)(rng() % h);
            v.x1 = std::min(g.x1, v.x0 + 1 + (uint32_t)(rng() % w));
            v.y1 = std::min(g.y1, v.y0 + 1 + (uint32_t)(rng() % h));
            SCOPED_TRACE("window " + str(v));

            tvxtest::Session r(bytes, {.reduce = reduce});
            const tvxtest::Messages &msgs = r.msgs;
            tvx_codec_t codec = r.codec;
            tvx_stream_t stream = r.stream;
            ASSERT_TRUE(r.header()) << msgs.all_errors();
            const tvx_image_t *image = r.image;
            ASSERT_TRUE(tvx_set_decode_area(codec, r.image, (TVX_INT32)v.x0, (TVX_INT32)v.y0, (TVX_INT32)v.x1,
                                            (TVX_INT32)v.y1));
            std::vector<uint8_t> buf;
            for (;;) {
                TVX_UINT32 tile = 0, size = 0, ncomps = 0;
                TVX_INT32 tx0, ty0, tx1, ty1;
                TVX_BOOL go_on = TVX_FALSE;
                ASSERT_TRUE(tvx_read_tile_header(codec, stream, &tile, &size, &tx0, &ty0, &tx1, &ty1, &ncomps, &go_on))
                    << msgs.all_errors();
                if (!go_on) break;
                buf.assign((size_t)size + 1, 0xEE);  // never empty: the call wants a buffer
                ASSERT_TRUE(tvx_decode_tile_data(codec, tile, buf.data(), size, stream))
                    << "tile " << tile << " size " << size << ": " << msgs.all_errors();
                // The window's part of the tile, component by component.
                const uint32_t ix0 = std::max<uint32_t>(v.x0, (uint32_t)tx0),
                               ix1 = std::min<uint32_t>(v.x1, (uint32_t)tx1);
                const uint32_t iy0 = std::max<uint32_t>(v.y0, (uint32_t)ty0),
                               iy1 = std::min<uint32_t>(v.y1, (uint32_t)ty1);
                ASSERT_LT(ix0, ix1) << "tile " << tile << " is outside the window";
                ASSERT_LT(iy0, iy1) << "tile " << tile << " is outside the window";
                size_t off = 0;
                for (uint32_t c = 0; c < ncomps; ++c) {
                    const Comp &fc = full.comps[c];
                    const uint32_t cx0 = ceil_shift(ceil_div(ix0, fc.dx), reduce),
                                   cx1 = ceil_shift(ceil_div(ix1, fc.dx), reduce);
                    const uint32_t cy0 = ceil_shift(ceil_div(iy0, fc.dy), reduce),
                                   cy1 = ceil_shift(ceil_div(iy1, fc.dy), reduce);
                    const uint32_t fx0 = ceil_shift(fc.x0, reduce), fy0 = ceil_shift(fc.y0, reduce);
                    const uint32_t prec = image->comps[c].prec;
                    const uint32_t nb = prec <= 8 ? 1 : prec <= 16 ? 2 : 4;
                    for (uint32_t y = cy0; y < cy1; ++y)
                        for (uint32_t x = cx0; x < cx1; ++x, off += nb) {
                            ASSERT_LE(off + nb, (size_t)size) << "tile " << tile;
                            const int32_t want = fc.data[(size_t)(y - fy0) * fc.w + (x - fx0)];
                            uint32_t got = 0, mask = nb == 4 ? 0xFFFFFFFFu : (1u << (8 * nb)) - 1;
                            memcpy(&got, &buf[off], nb);
                            ASSERT_EQ(got, (uint32_t)want & mask)
                                << "tile " << tile << " component " << c << " at " << x << "," << y;
                        }
                }
                // Nothing is written beyond the window's part.
                for (size_t i = off; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "tile " << tile << " byte " << i;
                ++tiles_checked;
            }
        }
    }
    EXPECT_GT(tiles_checked, 0);
}

}  // namespace
