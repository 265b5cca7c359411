// High-throughput decoding against the peer tools of openjph-tools:
// seeded images encoded by ojph_compress over a matrix of its options, then
// decoded by Torvix and by ojph_expand. Reversible streams must give the
// source exactly. Irreversible ones are judged against the exact
// reconstruction of the coefficients that Torvix's tier-1 dequantises:
// Torvix within 1 of it everywhere, and within 1 of the peer wherever the
// peer is within 1 of it too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dwt97_reference.h"
#include "t1.h"
#include "t2.h"
#include "test_util.h"
#include "thread.h"
#include "tile_walker.h"

namespace {

namespace fs = std::filesystem;

// Asks the shell with command -v, whose exit status is 0 when it can resolve the name. The test
// calls this for both tools before it creates a directory, so a machine without them skips instead
// of failing.
bool on_path(const char *tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Planar samples: comps[c] holds the w * h values of component c in row order, so sample (x, y) is
// at y * w + x. bits serves make_image and write_pnm; read_pnm and decode_torvix leave it at 8,
// whatever the depth of the samples they store.
struct Image {
    uint32_t w = 0, h = 0, ncomp = 1, bits = 8;
    std::vector<std::vector<int32_t>> comps;
};

// Smooth gradients, noise and hard edges, mixed per image.
Image make_image(std::mt19937 &rng, uint32_t w, uint32_t h, uint32_t ncomp, uint32_t bits) {
    Image im;
    im.w = w;
    im.h = h;
    im.ncomp = ncomp;
    im.bits = bits;
    const int32_t maxv = (int32_t)((1u << bits) - 1);
    const uint32_t kind = rng() % 3;
    for (uint32_t c = 0; c < ncomp; ++c) {
        std::vector<int32_t> v((size_t)w * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                int64_t s;
                // The gradient stays below maxv: for w = h = 10, sample (9, 9) of component 2
                // weighs 63 + 45 + 22 = 130 against a divisor of 160, which at 8 bits gives 207.
                // The last kind fills the image with cells 3 wide and 5 high that alternate
                // between maxv and maxv / 5, 255 and 51 at 8 bits.
                if (kind == 0)
                    s = ((int64_t)x * 7 + y * 5 + c * 11) * maxv / (7 * w + 5 * h + 40);
                else if (kind == 1)
                    s = rng() % (uint32_t)(maxv + 1);
                else
                    s = (((x / 3) ^ (y / 5) ^ c) & 1) ? maxv : maxv / 5;
                v[(size_t)y * w + x] = (int32_t)s;
            }
        im.comps.push_back(std::move(v));
    }
    return im;
}

// Writes binary PNM, P6 for three components and P5 otherwise, with the components of a pixel next
// to each other. It returns void because a fatal gtest assertion needs that; a failed open ends
// this function, not the calling test.
void write_pnm(const Image &im, const std::string &path) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fprintf(f, "P%c\n%u %u\n%u\n", im.ncomp == 3 ? '6' : '5', im.w, im.h, (1u << im.bits) - 1);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < (size_t)im.w * im.h; ++i)
        for (uint32_t c = 0; c < im.ncomp; ++c) {
            const uint32_t s = (uint32_t)im.comps[c][i];
            // A maximum above 255 in the header makes a PNM sample two bytes, high byte first:
            // 0x0123 goes out as 01 23. The condition matches that limit, as 9 bits give a maximum
            // of 511.
            if (im.bits > 8) out.push_back((uint8_t)(s >> 8));
            out.push_back((uint8_t)s);
        }
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
}

// Returns false when the leading P is missing or the samples are cut short. In the second case w,
// h and ncomp have changed already, so im must not be used after a failure.
bool read_pnm(const std::string &path, Image *im) {
    const auto bytes = tvxtest::read_file(path);
    if (bytes.size() < 3 || bytes[0] != 'P') return false;
    const uint32_t ncomp = bytes[1] == '6' ? 3 : 1;
    size_t pos = 2;
    uint32_t vals[3];
    for (uint32_t &v : vals) {
        while (pos < bytes.size() && isspace(bytes[pos])) ++pos;
        v = 0;
        while (pos < bytes.size() && isdigit(bytes[pos])) v = v * 10 + (bytes[pos++] - '0');
    }
    // Exactly one whitespace byte separates the maximum from the samples. Skipping a run of them
    // would swallow first samples that happen to equal a space or a newline.
    ++pos;
    im->w = vals[0];
    im->h = vals[1];
    im->ncomp = ncomp;
    const uint32_t bps = vals[2] > 255 ? 2 : 1;
    const size_t n = (size_t)im->w * im->h;
    // Checked before the copy, so that the loop stays inside the buffer. A 3 x 2 colour image of
    // two-byte samples needs 6 * 3 * 2 = 36 bytes after the header; extra bytes are accepted.
    if (bytes.size() < pos + n * ncomp * bps) return false;
    im->comps.assign(ncomp, std::vector<int32_t>(n));
    for (size_t i = 0; i < n; ++i)
        for (uint32_t c = 0; c < ncomp; ++c) {
            const size_t at = pos + (i * ncomp + c) * bps;
            im->comps[c][i] = bps == 2 ? (bytes[at] << 8 | bytes[at + 1]) : bytes[at];
        }
    return true;
}

// Decodes through a session that ends with this function, hence the copy of the samples into im.
// Decoding is not tried after a failed header. On failure im is untouched, while errors is filled
// in both cases.
bool decode_torvix(const std::string &path, Image *im, std::string *errors) {
    tvxtest::Session s(tvxtest::read_file(path));
    const bool ok = s.header() && s.decode();
    if (ok) {
        const tvx_image_t *image = s.image;
        im->ncomp = image->numcomps;
        im->w = image->comps[0].w;
        im->h = image->comps[0].h;
        im->comps.clear();
        for (uint32_t c = 0; c < image->numcomps; ++c)
            im->comps.emplace_back(image->comps[c].data, image->comps[c].data + (size_t)im->w * im->h);
    }
    *errors = s.msgs.all_errors();
    return ok;
}

// ---------------------------------------------------------------- the exact reconstruction

// One component of a single-tile irreversible stream as tier-1 leaves it:
// the dequantised coefficients of every band in the quadrant layout, and
// what rebuilding them needs.
struct Bands {
    std::vector<double> c;
    std::vector<tvx_tcd_resolution_t> res;  // the geometry only
    size_t stride = 0;
    // Used after the synthesis: shift is added to the rounded value, then the sum is clamped to
    // the range from lo to hi.
    int32_t shift = 0, lo = 0, hi = 0;
};

struct Tier1 {
    std::vector<Bands> comps;
    bool ict = false;
};

// Tier-2 and tier-1 of the library on the stream's one tile, for the whole
// tile, and no further: what its synthesis starts from.
std::string tier1_of(const std::vector<uint8_t> &bytes, Tier1 *out) {
    return tvxtest::walk_tiles(bytes, [&](const tvxtest::TileVisit &v) -> std::string {
        // A non-empty string is the reason for a failure, which the test compares with an empty
        // one. One tile is required since exact_samples runs a single transform per component over
        // the whole image.
        if (v.cp()->tw * v.cp()->th != 1) return "more than one tile";
        tvx_tcd_t *tcd = v.tcd();
        tvx_tcd_tile_t *tile = v.tile();
        tvx_event_mgr_t mgr{};
        tvx_t2_t *t2 = tvx_t2_create(v.image(), v.cp());
        TVX_UINT32 read = 0;
        const bool t2_ok = tvx_t2_decode_packets(tcd, t2, v.tile_no, tile, v.tcp()->m_data, &read, v.tcp()->m_data_size,
                                                 nullptr, &mgr);
        tvx_t2_destroy(t2);
        if (!t2_ok) return "tier-2 failed";
        if (!tcd->t1_mutex) tcd->t1_mutex = tvx_mutex_create();
        out->ict = v.tcp()->mct == 1 && tile->numcomps >= 3;
        for (uint32_t c = 0; c < tile->numcomps; ++c) {
            tvx_tcd_tilecomp_t *tc = &tile->comps[c];
            tvx_tccp_t *tccp = &v.tcp()->tccps[c];
            if (tccp->qmfbid != 0) return "not irreversible";
            const tvx_tcd_resolution_t &top = tc->resolutions[tc->numresolutions - 1];
            const size_t w = (size_t)(top.x1 - top.x0), h = (size_t)(top.y1 - top.y0);
            // The allocation gets nothing but tc, so the needed size has to be stored there first.
            tc->data_size_needed = w * h * sizeof(TVX_INT32);
            if (!tvx_alloc_tile_component_data(tc)) return "no tile buffer";
            std::atomic<bool> ok{true};
            tvx_t1_decode_cblks(tcd, &ok, tc, tccp, &mgr, tcd->t1_mutex, TVX_FALSE);
            // Jobs may still run on the pool's threads. They use ok, which lives in this
            // iteration, and fill the buffer, so the wait must come before either is read and
            // before the failure return.
            tvx_thread_pool_wait_completion(tcd->thread_pool, 0);
            if (!ok.load()) return "tier-1 failed";
            Bands k;
            k.stride = w;
            k.res.assign(tc->resolutions, tc->resolutions + tc->numresolutions);
            k.c.resize(w * h);
            for (size_t i = 0; i < w * h; ++i) {
                // data is declared as integers but holds float bit patterns on the irreversible
                // path. Copying the bytes recovers the value, where an assignment would convert
                // the pattern: 1.0f would come out as 1065353216.
                float f;
                memcpy(&f, &tc->data[i], sizeof f);
                k.c[i] = f;
            }
            const tvx_image_comp_t &ic = v.image()->comps[c];
            k.shift = tccp->m_dc_level_shift;
            // The sample range follows from precision and sign: 8 bits give -128 to 127 when
            // signed and 0 to 255 when not.
            k.lo = ic.sgnd ? -(1 << (ic.prec - 1)) : 0;
            k.hi = ic.sgnd ? (1 << (ic.prec - 1)) - 1 : (int32_t)((1u << ic.prec) - 1);
            out->comps.push_back(std::move(k));
        }
        return "";
    });
}

// The samples the coefficients stand for: the 9/7 synthesis and the
// irreversible colour transform in double precision with their exact
// constants, the level shift, rounding to nearest and clamping.
std::vector<std::vector<int32_t>> exact_samples(const Tier1 &t) {
    std::vector<std::vector<double>> v;
    for (const Bands &b : t.comps) {
        std::vector<double> img = b.c;
        // Resolution 0 is the lowest band alone and needs no synthesis. A pass joins the result so
        // far with the next three bands, so the order must be upwards: with two levels and an
        // origin of 0, a width of 70 grows from 18 over 35 to 70.
        for (size_t r = 1; r < b.res.size(); ++r) {
            const tvx_tcd_resolution_t &res = b.res[r];
            tvxtest::rows_cols(img, b.stride, res.x1 - res.x0, res.y1 - res.y0, res.x0, res.y0, false,
                               [](std::vector<double> &line, int32_t i0) {
                                   tvxtest::inv97_line_with(tvxtest::k_exact_lifting, line, i0);
                               });
        }
        v.push_back(std::move(img));
    }
    if (t.ict) {
        for (size_t i = 0; i < v[0].size(); ++i) {
            // The three inputs are read first because v[0][i] is overwritten before the other two
            // results are computed. With y = 10, cb = 0 and cr = 20 the results are 38.04, -4.28
            // and 10.
            const double y = v[0][i], cb = v[1][i], cr = v[2][i];
            v[0][i] = y + 1.402 * cr;
            v[1][i] = y - 0.34413 * cb - 0.71414 * cr;
            v[2][i] = y + 1.772 * cb;
        }
    }
    std::vector<std::vector<int32_t>> out;
    for (size_t c = 0; c < v.size(); ++c) {
        const Bands &b = t.comps[c];
        std::vector<int32_t> s(v[c].size());
        // Clamped while still a double, so the cast is within range. With a shift of 128 and 8
        // unsigned bits, -4.28 rounds to -4 and gives 124, while 130.7 gives 259 and is cut to
        // 255.
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = (int32_t)std::clamp<double>(std::nearbyint(v[c][i]) + b.shift, b.lo, b.hi);
        out.push_back(std::move(s));
    }
    return out;
}

// Built with a stream: GCC 12 warns falsely on some string concatenations.
std::string brace(uint32_t a, uint32_t b) {
    std::ostringstream s;
    s << '{' << a << ',' << b << '}';
    return s.str();
}

// A round draws the options, has the two tools encode and decode the source, and decodes the same
// stream with decode_torvix. The expected samples are the source itself, or come from tier1_of and
// exact_samples when the stream is irreversible. A fatal assertion leaves before the directory is
// removed, so the files of the failing round stay on disk.
TEST(HtPeer, TorvixMatchesOpenJphOverItsEncoderOptions) {
    if (!on_path("ojph_compress") || !on_path("ojph_expand"))
        GTEST_SKIP() << "ojph_compress / ojph_expand not found (Debian package openjph-tools)";
    std::ostringstream dirname;
    dirname << "tvx_ht_peer_" << getpid();
    const fs::path dir = fs::temp_directory_path() / dirname.str();
    fs::create_directories(dir);
    const char *orders[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    // Options and samples come from this one generator with a fixed seed, so runs repeat. Adding,
    // removing or reordering a draw changes the rounds after it.
    std::mt19937 rng(20261221);
    int compared = 0, peer_refused = 0, irreversible = 0, peer_off_streams = 0;
    size_t peer_off_samples = 0;
    for (int round = 0; round < 300; ++round) {
        const bool reversible = rng() % 2 == 0;
        const uint32_t ncomp = rng() % 2 ? 3 : 1;
        const uint32_t bits = 8 + rng() % 9;
        const uint32_t w = 1 + rng() % 90, h = 1 + rng() % 90;
        const uint32_t levels = rng() % 6;
        // Sides run from 4 to 64, so the largest block has 4096 samples, the most that JPEG 2000
        // allows.
        const uint32_t cbw = 4u << (rng() % 5), cbh = 4u << (rng() % 5);
        std::ostringstream opt;
        opt << " -reversible " << (reversible ? "true" : "false") << " -num_decomps " << levels << " -block_size "
            << brace(cbh, cbw) << " -prog_order " << orders[rng() % 5];
        if (ncomp == 3) opt << " -colour_trans " << (rng() % 2 ? "true" : "false");
        if (!reversible) opt << " -qstep " << (rng() % 2 ? "0.001" : "0.01");
        if (rng() % 3 == 0) {
            const uint32_t p = 1u << (4 + rng() % 4);
            opt << " -precincts " << brace(p, p);
        }
        // The peer's own round trip is known to fail for 9/7 tiles that
        // leave lines of one or two samples; tiles go with the 5/3 path.
        if (reversible && rng() % 3 == 0) opt << " -tile_size " << brace(16 + rng() % 48, 16 + rng() % 48);
        if (reversible && rng() % 3 == 0) opt << " -image_offset " << brace(rng() % 9, rng() % 9);

        const Image src = make_image(rng, w, h, ncomp, bits);
        std::ostringstream names;
        names << (dir / "r").string() << round;
        const std::string base = names.str();
        const std::string ext = ncomp == 3 ? ".ppm" : ".pgm";
        write_pnm(src, base + ext);
        std::ostringstream what_s, enc_s, dec_s;
        what_s << w << 'x' << h << ' ' << ncomp << 'x' << bits << " bits:" << opt.str();
        enc_s << "ojph_compress -i " << base << ext << " -o " << base << ".j2c" << opt.str() << " >/dev/null 2>&1";
        dec_s << "ojph_expand -i " << base << ".j2c -o " << base << "_peer" << ext << " >/dev/null 2>&1";
        const std::string what = what_s.str(), enc = enc_s.str(), dec = dec_s.str();
        // A refusal by either tool skips the round. The number of skips is bounded by the last
        // check of the test, which wants 250 of the 300 rounds compared.
        if (system(enc.c_str()) != 0 || system(dec.c_str()) != 0) {
            ++peer_refused;
            continue;
        }
        Image mine, peer;
        std::string errors;
        ASSERT_TRUE(decode_torvix(base + ".j2c", &mine, &errors)) << what << ": " << errors;
        ASSERT_TRUE(read_pnm(base + "_peer" + ext, &peer)) << what;
        ASSERT_EQ(mine.comps.size(), src.comps.size()) << what;
        ASSERT_EQ(peer.comps.size(), src.comps.size()) << what;
        std::vector<std::vector<int32_t>> exact;
        if (!reversible) {
            Tier1 t;
            const std::string why = tier1_of(tvxtest::read_file(base + ".j2c"), &t);
            ASSERT_EQ(why, "") << what;
            exact = exact_samples(t);
            ASSERT_EQ(exact.size(), src.comps.size()) << what;
        }
        bool peer_off = false;
        for (uint32_t c = 0; c < src.ncomp; ++c) {
            const std::vector<int32_t> &want = reversible ? src.comps[c] : exact[c];
            ASSERT_EQ(mine.comps[c].size(), want.size()) << what;
            ASSERT_EQ(peer.comps[c].size(), want.size()) << what;
            for (size_t i = 0; i < want.size(); ++i) {
                const int32_t m = mine.comps[c][i], p = peer.comps[c][i];
                // A lambda, because gtest evaluates the streamed text just when the assertion
                // fails, and building it for each sample would be slow.
                auto where = [&] {
                    std::ostringstream o;
                    o << what << ": component " << c << " sample (" << i % w << ", " << i / w << ") is " << m
                      << (reversible ? ", source " : ", exact ") << want[i] << ", ojph_expand " << p;
                    return o.str();
                };
                ASSERT_LE(std::abs(m - want[i]), reversible ? 0 : 1) << where();
                if (reversible) continue;
                // With an exact value of 100, a Torvix sample of 99 and a peer sample of 101 are
                // both within 1 yet fail the check in the other branch, being 2 apart. A peer
                // sample of 103 is counted here instead and not compared with m.
                if (std::abs(p - want[i]) > 1) {
                    ++peer_off_samples;
                    peer_off = true;
                } else {
                    ASSERT_LE(std::abs(m - p), 1) << where();
                }
            }
        }
        peer_off_streams += peer_off;
        irreversible += !reversible;
        ++compared;
    }
    fs::remove_all(dir);
    printf("%d streams compared (%d irreversible), %d refused by the peer\n", compared, irreversible, peer_refused);
    // The peer's own error, shown: a sample of ojph_expand more than 1 off the
    // exact value is not held against Torvix.
    if (peer_off_samples)
        printf("ojph_expand is more than 1 off the exact reconstruction in %zu samples of %d streams\n",
               peer_off_samples, peer_off_streams);
    EXPECT_GE(compared, 250) << peer_refused << " cases refused by the peer";
}

}  // namespace
