// The corpus tolerance rules on real rows, against perturbed copies of their
// samples: what the README accepts passes, a sample or the mean error pushed
// just past a bound fails, and the failure names that sample.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "corpus_tolerance.h"
#include "test_util.h"

namespace {

using tvxtest::DecodedComp;
using tvxtest::ManifestRow;
using tvxtest::Pgx;

ManifestRow row_named(const std::string &folder, const std::string &file) {
    for (auto &r : tvxtest::manifest_rows(folder))
        if (r["file"] == file) return r;
    ADD_FAILURE() << folder << "/" << file << " is not in its manifest";
    return ManifestRow{};
}

std::vector<Pgx> planes(const ManifestRow &row, const std::string &col) {
    std::vector<Pgx> out;
    for (const auto &f : tvxtest::column_list(row, col)) {
        out.emplace_back();
        EXPECT_TRUE(tvxtest::read_pgx(row.manifest_dir + "/" + f, &out.back())) << f;
    }
    return out;
}

std::vector<DecodedComp> as_decoded(const std::vector<Pgx> &p) {
    std::vector<DecodedComp> out;
    for (const Pgx &x : p) {
        out.emplace_back();
        static_cast<Pgx &>(out.back()) = x;
    }
    return out;
}

std::string at(const Pgx &p, size_t i) {
    std::ostringstream s;
    s << "(" << i % p.w << ", " << i / p.w << ")";
    return s.str();
}

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// Our own decode of a lossy markers row meets its rule; the same decode with
// one sample far off does not, and the failure names that sample.
TEST(CorpusTolerance, AWrongSampleInALossyDecodeFails) {
    TVX_REQUIRE_CORPUS();
    const ManifestRow row = row_named("markers", "rgb8_golden_97_t4.j2k");
    ASSERT_EQ(row["lossless"], "0");
    tvxtest::Decoded d = tvxtest::decode(tvxtest::read_file(row.path()));
    ASSERT_TRUE(d.ok) << d.msgs.all_errors();
    ASSERT_EQ(tvxtest::check_row(row, d.comps), "");
    DecodedComp &c1 = d.comps[1];
    const size_t i = 7 * c1.w + 10;
    c1.data[i] = c1.data[i] > 127 ? 0 : 255;  // beyond 2 of the reference and PAE + 2 of the source
    const std::string why = tvxtest::check_row(row, d.comps);
    EXPECT_TRUE(contains(why, "component 1") && contains(why, "sample (10, 7) is " + std::to_string(c1.data[i])))
        << why;
}

// For each kind of row: its reference passes as the decode, with the sample
// furthest from the source pushed exactly to the reference bound it still
// passes, one step further it fails at that sample; and an error spread over
// every sample fails on the MSE.
struct Case {
    const char *folder, *file;
    bool mse_alone_can_fail = true;
};
class RuleBounds : public ::testing::TestWithParam<Case> {};

TEST_P(RuleBounds, HoldAtTheBoundAndFailJustPastIt) {
    TVX_REQUIRE_CORPUS();
    const ManifestRow row = row_named(GetParam().folder, GetParam().file);
    const tvxtest::RowRule rule = tvxtest::row_rule(row);
    ASSERT_EQ(rule.error, "");
    const tvxtest::Tolerance &t = rule.comps[0];
    const bool with_source = t.use_source;
    const std::vector<Pgx> ref = planes(row, "reference"), src = with_source ? planes(row, "source_pgx") : ref;
    ASSERT_FALSE(ref.empty());
    ASSERT_FALSE(src.empty()) << rule.name;
    EXPECT_EQ(tvxtest::check_row(row, as_decoded(ref)), "") << "the reference itself, by " << rule.name;
    size_t i = 0;
    int64_t dir = 1;
    if (with_source) {
        const tvxtest::PlaneError e = tvxtest::plane_error(ref[0], src[0]);
        i = e.at;
        dir = ref[0].data[i] >= src[0].data[i] ? 1 : -1;
        // One step past the reference bound is then past the source bound too.
        ASSERT_GT((double)e.pae + std::floor(t.ref_pae) + 1, t.src_pae) << rule.name;
    }
    for (int64_t past : {0, 1}) {
        std::vector<Pgx> got = ref;
        got[0].data[i] += (int32_t)(dir * ((int64_t)std::floor(t.ref_pae) + past));
        const std::string why = tvxtest::check_row(row, as_decoded(got));
        if (!past) {
            EXPECT_EQ(why, "") << "pushed to the bound " << t.ref_pae;
        } else {
            EXPECT_TRUE(contains(why, "component 0") &&
                        contains(why, "sample " + at(got[0], i) + " is " + std::to_string(got[0].data[i])))
                << why;
        }
    }

    // Every sample moved by k: within every peak bound, past the MSE one.
    if (!GetParam().mse_alone_can_fail) return;
    std::vector<Pgx> got = with_source ? src : ref;
    const double mse_bound = with_source ? t.src_mse : t.ref_mse;
    const double k = std::floor(std::sqrt(mse_bound)) + 1;
    ASSERT_LE(k, with_source ? t.src_pae : t.ref_pae) << rule.name << ": no room below the peak bound";
    for (int32_t &v : got[0].data) v += (int32_t)k;
    const std::string why = tvxtest::check_row(row, as_decoded(got));
    EXPECT_TRUE(contains(why, std::string("against the ") + (with_source ? "source" : "reference") + " MSE")) << why;
}

INSTANTIATE_TEST_SUITE_P(CorpusTolerance, RuleBounds,
                         ::testing::Values(Case{"markers", "rgb8_golden_97_t4.j2k"},  // reference or source
                                           Case{"markers", "g8_staw_97_prc.j2k"},     // without a source
                                           Case{"part1", "p137_prec_10u_real.j2k"},   // s = 4
                                           Case{"ht", "gen/mm12g_irv_q0.001.j2c"},    // made here, 12 bits
                                           // A reference bound of 8 leaves no error that the
                                           // source's MSE alone could reject.
                                           Case{"ht", "gen/mm16g_irv.j2c", false},  // made here, 16 bits
                                           Case{"ht", "thirdparty/simple_enc_irv97_16x16.j2c"}),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string n = std::string(info.param.folder) + "_" + info.param.file;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return n;
                         });

// Lossless rows are exact: one step off anywhere fails, at that sample.
TEST(CorpusTolerance, LosslessRowsAreExact) {
    TVX_REQUIRE_CORPUS();
    for (const auto &[folder, file] :
         {std::pair{"markers", "g8_grad_53_t4.j2k"}, {"ht", "gen/mon512_rev_d5_p128.j2c"}}) {
        const ManifestRow row = row_named(folder, file);
        ASSERT_EQ(row["lossless"], "1");
        std::vector<Pgx> got = planes(row, "reference");
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(tvxtest::check_row(row, as_decoded(got)), "");
        const size_t i = got[0].data.size() / 2 + 3;
        got[0].data[i] += 1;
        const std::string why = tvxtest::check_row(row, as_decoded(got));
        EXPECT_TRUE(contains(why, "sample " + at(got[0], i))) << file << ": " << why;
    }
}

// The ht third-party row the README distrusts comes back as a note.
TEST(CorpusTolerance, SuspectRowsGiveANoteNotAFailure) {
    TVX_REQUIRE_CORPUS();
    const ManifestRow row = row_named("ht", "thirdparty/simple_enc_irv97_tall_narrow1.j2c");
    ASSERT_TRUE(tvxtest::row_rule(row).suspect);
    std::vector<Pgx> got = planes(row, "reference");
    ASSERT_FALSE(got.empty());
    for (int32_t &v : got[0].data) v = v > 127 ? 0 : 255;
    std::string note;
    EXPECT_EQ(tvxtest::check_row(row, as_decoded(got), &note), "");
    EXPECT_TRUE(contains(note, "component 0")) << note;
    EXPECT_NE(tvxtest::check_row(row, as_decoded(got)), "") << "without a place for notes it fails";
}

}  // namespace
