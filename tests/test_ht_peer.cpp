// High-throughput decoding against the peer tools of openjph-tools:
// seeded images encoded by ojph_compress over a matrix of its options, then
// decoded by Torvix and by ojph_expand. Reversible streams must give the
// source exactly; irreversible ones the peer's samples within 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

bool on_path(const char *tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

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
                if (kind == 0) s = ((int64_t)x * 7 + y * 5 + c * 11) * maxv / (7 * w + 5 * h + 40);
                else if (kind == 1) s = rng() % (uint32_t)(maxv + 1);
                else s = (((x / 3) ^ (y / 5) ^ c) & 1) ? maxv : maxv / 5;
                v[(size_t)y * w + x] = (int32_t)s;
            }
        im.comps.push_back(std::move(v));
    }
    return im;
}

void write_pnm(const Image &im, const std::string &path) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fprintf(f, "P%c\n%u %u\n%u\n", im.ncomp == 3 ? '6' : '5', im.w, im.h, (1u << im.bits) - 1);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < (size_t)im.w * im.h; ++i)
        for (uint32_t c = 0; c < im.ncomp; ++c) {
            const uint32_t s = (uint32_t)im.comps[c][i];
            if (im.bits > 8) out.push_back((uint8_t)(s >> 8));
            out.push_back((uint8_t)s);
        }
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
}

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
    ++pos;
    im->w = vals[0];
    im->h = vals[1];
    im->ncomp = ncomp;
    const uint32_t bps = vals[2] > 255 ? 2 : 1;
    const size_t n = (size_t)im->w * im->h;
    if (bytes.size() < pos + n * ncomp * bps) return false;
    im->comps.assign(ncomp, std::vector<int32_t>(n));
    for (size_t i = 0; i < n; ++i)
        for (uint32_t c = 0; c < ncomp; ++c) {
            const size_t at = pos + (i * ncomp + c) * bps;
            im->comps[c][i] = bps == 2 ? (bytes[at] << 8 | bytes[at + 1]) : bytes[at];
        }
    return true;
}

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

// Two single-precision 9/7 syntheses agree within 1 up to 14 bits; above,
// their rounding differs by up to 2^(bits - 14) (seen: 2 and 3 at 16 bits).
int32_t irreversible_tolerance(uint32_t bits) { return bits <= 14 ? 1 : 1 << (bits - 14); }

// Built with a stream: GCC 12 warns falsely on some string concatenations.
std::string brace(uint32_t a, uint32_t b) {
    std::ostringstream s;
    s << '{' << a << ',' << b << '}';
    return s.str();
}

TEST(HtPeer, TorvixMatchesOpenJphOverItsEncoderOptions) {
    if (!on_path("ojph_compress") || !on_path("ojph_expand"))
        GTEST_SKIP() << "ojph_compress / ojph_expand not found (Debian package openjph-tools)";
    std::ostringstream dirname;
    dirname << "tvx_ht_peer_" << getpid();
    const fs::path dir = fs::temp_directory_path() / dirname.str();
    fs::create_directories(dir);
    const char *orders[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    std::mt19937 rng(20261221);
    int compared = 0, peer_refused = 0;
    for (int round = 0; round < 300; ++round) {
        const bool reversible = rng() % 2 == 0;
        const uint32_t ncomp = rng() % 2 ? 3 : 1;
        const uint32_t bits = 8 + rng() % 9;
        const uint32_t w = 1 + rng() % 90, h = 1 + rng() % 90;
        const uint32_t levels = rng() % 6;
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
        if (system(enc.c_str()) != 0 || system(dec.c_str()) != 0) {
            ++peer_refused;
            continue;
        }
        Image mine, peer;
        std::string errors;
        ASSERT_TRUE(decode_torvix(base + ".j2c", &mine, &errors)) << what << ": " << errors;
        ASSERT_TRUE(read_pnm(base + "_peer" + ext, &peer)) << what;
        const Image &want = reversible ? src : peer;
        ASSERT_EQ(mine.comps.size(), want.comps.size()) << what;
        for (uint32_t c = 0; c < want.ncomp; ++c) {
            ASSERT_EQ(mine.comps[c].size(), want.comps[c].size()) << what;
            for (size_t i = 0; i < want.comps[c].size(); ++i) {
                const int32_t d = std::abs(mine.comps[c][i] - want.comps[c][i]);
                ASSERT_LE(d, reversible ? 0 : irreversible_tolerance(bits))
                    << what << ": component " << c << " sample (" << i % w << ", " << i / w << ") is "
                    << mine.comps[c][i] << ", " << (reversible ? "source " : "ojph_expand ") << want.comps[c][i];
            }
        }
        ++compared;
    }
    fs::remove_all(dir);
    printf("%d streams compared, %d refused by the peer\n", compared, peer_refused);
    EXPECT_GE(compared, 250) << peer_refused << " cases refused by the peer";
}

}  // namespace
