// What the corpus promises for a decoded row: the comparison rule its
// README gives for the row's columns, and the rows this build must refuse.
//
//   const RowRule rule = row_rule(row);            // the row's rule, per component
//   std::string why = check_row(row, decoded);     // "" when within it
//   std::string why = judge(got, &ref, &src, tol); // one component, planes in memory
//
// The rules, by the row's columns:
// - lossless = 1: sample-exact against the reference.
// - `pae_mse_vs_source` ("pae=a,..;mse=x,.."; part1, markers, findings):
//   with source figures, within 2 s of the reference, or else against the
//   source within PAE + 2 s and 1.1 MSE + 0.25 s^2 (s = 2^(prec-8), at
//   least 1); without them, within 4 s and an MSE of 1.2 s^2 of the
//   reference.
// - `pae_mse` ("pae/mse,..", ht): third-party rows, whose reference is the
//   original image, within that PAE and 1.01 x that MSE of it; rows made
//   with the encoder, within 2 of the reference (8 above 12 bits), or else
//   against the source within PAE + 2 and 1.01 x MSE.
#ifndef TVX_CORPUS_TOLERANCE_H
#define TVX_CORPUS_TOLERANCE_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace tvxtest {

// The first error a decode of this row must fail with, or "" when the row
// must decode.
std::string expected_refusal(const ManifestRow &row);

// How far one plane is from another.
struct PlaneError {
    uint64_t pae = 0;
    double mse = 0;
    size_t at = 0;  // the first sample with the peak error
};
PlaneError plane_error(const Pgx &got, const Pgx &want);

// What one component must meet: an error against the reference within
// ref_pae and ref_mse, or, when use_source, an error against the source
// within src_pae and src_mse.
struct Tolerance {
    double ref_pae = 0, ref_mse = INFINITY;
    bool use_source = false;
    double src_pae = 0, src_mse = 0;
};

struct RowRule {
    std::string name;                     // for messages
    std::vector<std::string> references;  // paths, one per component (empty when not stored)
    std::vector<std::string> sources;     // paths, or empty
    std::vector<Tolerance> comps;
    bool suspect = false;  // the README distrusts the row's figures: a miss is a note, not a failure
    std::string error;     // set when the columns do not give a rule
};
RowRule row_rule(const ManifestRow &row);

// "" when `got` meets `t`; otherwise which bound broke, with the first
// sample beyond it. `source` may be null when !t.use_source, `reference`
// when the source alone decides.
std::string judge(const Pgx &got, const Pgx *reference, const Pgx *source, const Tolerance &t);

// Every decoded component against the row's files and rule: "" when all
// pass. For a suspect row a miss comes back in *note instead.
std::string check_row(const ManifestRow &row, const std::vector<DecodedComp> &decoded, std::string *note = nullptr);

}  // namespace tvxtest

#endif
