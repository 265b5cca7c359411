/*
 * Judges decoded components against the reference and source planes that a manifest row names,
 * answering with an empty string for a pass and a description of the misses otherwise. check_row
 * drives it: row_rule turns the row's columns into bounds per component, the planes are read from
 * the manifest's directory, and judge measures each pair with plane_error and words any miss
 * through broken. A lossy component may pass on its reference or, where the rule allows it, on its
 * source instead. expected_refusal stands apart and gives the message for files the decoder should
 * turn down.
 */
#include "corpus_tolerance.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tvxtest {

namespace {

// A string shorter than head compares unequal, so it needs no length check.
bool starts_with(const std::string &s, const std::string &head) { return s.compare(0, head.size(), head) == 0; }

// Part 2 signalling (ATK and DFS markers) that a Part 1 + HT decoder
// refuses, as the ht README says (the .jph and its .j2c).
constexpr char kPart2Stream[] = "thirdparty/simple_dec_irv53_bhvhb_low_latency.";
// The closing newline belongs to the message and is part of what expected_refusal returns.
constexpr char kPart2Refusal[] = "Arbitrary wavelet kernels (ATK marker) are not supported\n";

// Rows whose recorded figures the ht README calls suspect.
const char *const kSuspect[] = {"thirdparty/simple_enc_irv97_tall_narrow1.j2c"};

// One value per component; a single value stands for all.
bool per_component(const std::vector<std::string> &v, size_t ncomp, std::vector<double> *out) {
    // An empty list or a count other than 1 or ncomp is refused rather than padded.
    if (v.empty() || (v.size() != 1 && v.size() != ncomp)) return false;
    out->clear();
    for (size_t c = 0; c < ncomp; ++c) {
        const std::string &s = v[v.size() == 1 ? 0 : c];
        char *end = nullptr;
        out->push_back(strtod(s.c_str(), &end));
        // Fails when no number was read or when text follows it, as in "1.5x".
        if (end == s.c_str() || *end) return false;
    }
    return true;
}

// "pae=a,b,..;mse=x,y,.."
bool read_pae_mse_eq(const std::string &v, size_t ncomp, std::vector<double> *pae, std::vector<double> *mse) {
    const size_t p = v.find("pae="), m = v.find(";mse=");
    if (p != 0 || m == std::string::npos) return false;
    // For "pae=3,4;mse=0.5,0.6", m is 7: the first list is the 3 characters from 4, the second
    // starts at 12.
    return per_component(split(v.substr(4, m - 4), ','), ncomp, pae) &&
           per_component(split(v.substr(m + 5), ','), ncomp, mse);
}

// "pae/mse,pae/mse,.."
bool read_pae_mse_slash(const std::string &v, size_t ncomp, std::vector<double> *pae, std::vector<double> *mse) {
    // Separated into two lists so that per_component applies its rule to each: a single pair then
    // covers all components.
    std::vector<std::string> ps, ms;
    for (const std::string &pair : split(v, ',')) {
        const size_t slash = pair.find('/');
        if (slash == std::string::npos) return false;
        ps.push_back(pair.substr(0, slash));
        ms.push_back(pair.substr(slash + 1));
    }
    return per_component(ps, ncomp, pae) && per_component(ms, ncomp, mse);
}

// Turns a row-by-row index into (column, row): with width 5, index 12 is (2, 2). A width of 0
// counts as 1 to avoid dividing by zero.
std::string where(const Pgx &p, size_t i) {
    std::ostringstream s;
    s << "(" << i % std::max<uint32_t>(p.w, 1) << ", " << i / std::max<uint32_t>(p.w, 1) << ")";
    return s.str();
}

std::string fmt(double v) {
    char b[32];
    snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// Which of the two bounds `e` breaks, naming the first sample beyond the
// peak bound; "" when within both.
std::string broken(const char *what, const Pgx &got, const Pgx &want, const PlaneError &e, double pae, double mse) {
    std::ostringstream why;
    if ((double)e.pae > pae) {
        // Needs no end test as long as e was measured on these same planes: a peak above the bound
        // means that some sample exceeds it. The sample found is the first one beyond the bound,
        // not necessarily the peak.
        size_t i = 0;
        while (std::llabs((long long)got.data[i] - want.data[i]) <= (long long)pae) ++i;
        why << "against the " << what << " sample " << where(got, i) << " is " << got.data[i] << ", " << what << " "
            << want.data[i] << ": error " << std::llabs((long long)got.data[i] - want.data[i]) << " above the bound "
            << fmt(pae) << " (peak " << e.pae << " at " << where(got, e.at) << ", MSE " << fmt(e.mse) << ")";
    } else if (e.mse > mse) {
        why << "against the " << what << " MSE " << fmt(e.mse) << " above the bound " << fmt(mse) << " (peak " << e.pae
            << " at " << where(got, e.at) << ": " << got.data[e.at] << ", " << what << " " << want.data[e.at] << ")";
    }
    return why.str();
}

}  // namespace

std::string expected_refusal(const ManifestRow &row) {
    // The prefix ends at the dot, so the match does not depend on the extension.
    if (starts_with(row.folder, "ht") && starts_with(row["file"], kPart2Stream)) return kPart2Refusal;
    return "";
}

// Peak absolute error, the first sample that reaches it, and mean squared error. Covers the common
// length alone, so callers compare sizes beforehand; two empty planes give an MSE of 0.
PlaneError plane_error(const Pgx &got, const Pgx &want) {
    PlaneError e;
    double sum = 0;
    const size_t n = std::min(got.data.size(), want.data.size());
    for (size_t i = 0; i < n; ++i) {
        const int64_t d = (int64_t)got.data[i] - want.data[i];
        const uint64_t ad = (uint64_t)(d < 0 ? -d : d);
        if (ad > e.pae) {
            e.pae = ad;
            e.at = i;
        }
        sum += (double)d * (double)d;
    }
    e.mse = n ? sum / (double)n : 0;
    return e;
}

// Picks the bounds by the first case that fits: lossless, then a pae_mse_vs_source column, then
// pae_mse. A row that fits none, or whose figures cannot be read, comes back with error set.
RowRule row_rule(const ManifestRow &row) {
    RowRule r;
    r.references = column_list(row, "reference");
    r.sources = column_list(row, "source_pgx");
    // A lone placeholder entry is dropped so that it is not taken for a file name.
    if (r.references.size() == 1 && starts_with(r.references[0], "(not stored")) r.references.clear();
    // atoi gives 0 for a missing or non-numeric count, which the test below rejects.
    size_t ncomp = (size_t)atoi(row["ncomp"].c_str());
    std::vector<double> prec;
    if (ncomp == 0 || !per_component(column_list(row, "prec"), ncomp, &prec)) {
        r.error = "no ncomp or prec columns";
        return r;
    }
    r.comps.resize(ncomp);
    // The components keep Tolerance's default bounds, and suspect is not looked up for such a row.
    if (row["lossless"] == "1") {
        r.name = "lossless, exact";
        return r;
    }
    r.suspect = std::find(std::begin(kSuspect), std::end(kSuspect), row["file"]) != std::end(kSuspect);
    std::vector<double> pae, mse;
    if (row.cols.count("pae_mse_vs_source")) {
        const std::string &v = row["pae_mse_vs_source"];
        // The column may be present and still hold no figures; those rows get the wider reference
        // bounds below.
        const bool with_source = !v.empty() && v != "-";
        if (with_source && !read_pae_mse_eq(v, ncomp, &pae, &mse)) {
            r.error = "cannot read pae_mse_vs_source \"" + v + "\"";
            return r;
        }
        r.name = with_source ? "lossy: reference or source" : "lossy without a source";
        for (size_t c = 0; c < ncomp; ++c) {
            // Scales bounds meant for 8 bits to the sample depth: 12 bits give 16, hence a
            // reference peak of 32 with a source; 8 bits and fewer give 1.
            const double s = prec[c] > 8 ? std::ldexp(1.0, (int)prec[c] - 8) : 1.0;
            Tolerance &t = r.comps[c];
            if (with_source) {
                t.ref_pae = 2 * s;
                t.use_source = true;
                // The recorded error plus some slack. At 10 bits s is 4, so a recorded peak of 5
                // allows 13 and an MSE of 2 allows 2.2 + 4 = 6.2.
                t.src_pae = pae[c] + 2 * s;
                t.src_mse = 1.1 * mse[c] + 0.25 * s * s;
            } else {
                t.ref_pae = 4 * s;
                t.ref_mse = 1.2 * s * s;
            }
        }
        return r;
    }
    if (row.cols.count("pae_mse")) {
        if (!read_pae_mse_slash(row["pae_mse"], ncomp, &pae, &mse)) {
            r.error = "cannot read pae_mse \"" + row["pae_mse"] + "\"";
            return r;
        }
        const bool third_party = row["options"] == "third-party file";
        r.name = third_party ? "lossy third-party: the original's bounds" : "lossy: reference or source";
        for (size_t c = 0; c < ncomp; ++c) {
            Tolerance &t = r.comps[c];
            // For third-party files the recorded figures bound the distance to the reference
            // itself, and no source is consulted.
            if (third_party) {
                t.ref_pae = pae[c];
                t.ref_mse = 1.01 * mse[c];
            } else {
                t.ref_pae = prec[c] <= 12 ? 2 : 8;
                t.use_source = true;
                t.src_pae = pae[c] + 2;
                t.src_mse = 1.01 * mse[c];
            }
        }
        return r;
    }
    r.error = "no pae_mse_vs_source or pae_mse column";
    return r;
}

// The reference comes first and passing it is enough. The source is a second chance when
// use_source is set; if both miss, the answer holds both reasons.
std::string judge(const Pgx &got, const Pgx *reference, const Pgx *source, const Tolerance &t) {
    std::string vs_ref, vs_src;
    // Sizes must agree before any comparison, because broken uses one index for both planes.
    for (const Pgx *p : {reference, source}) {
        if (p && (p->w != got.w || p->h != got.h || p->data.size() != got.data.size()))
            return "size " + std::to_string(got.w) + "x" + std::to_string(got.h) + ", " +
                   (p == reference ? "reference " : "source ") + std::to_string(p->w) + "x" + std::to_string(p->h);
    }
    if (reference) {
        vs_ref = broken("reference", got, *reference, plane_error(got, *reference), t.ref_pae, t.ref_mse);
        if (vs_ref.empty()) return "";
    }
    if (!t.use_source) return reference ? vs_ref : "no reference to compare with";
    if (!source) return vs_ref + (vs_ref.empty() ? "" : "; ") + "no source to compare with";
    vs_src = broken("source", got, *source, plane_error(got, *source), t.src_pae, t.src_mse);
    if (vs_src.empty()) return "";
    return vs_ref.empty() ? vs_src : vs_ref + "; " + vs_src;
}

// Returns the misses of all components, one per line, but stops at once on a bad rule, a count
// mismatch or an unreadable plane.
std::string check_row(const ManifestRow &row, const std::vector<DecodedComp> &decoded, std::string *note) {
    const RowRule r = row_rule(row);
    const std::string file = row.folder + "/" + row["file"];
    if (!r.error.empty()) return file + ": " + r.error;
    // Both lists must match the decoded count, since the loop indexes them by component.
    if (r.references.size() != decoded.size() || r.comps.size() != decoded.size())
        return file + ": " + std::to_string(decoded.size()) + " components decoded, " +
               std::to_string(r.references.size()) + " references";
    std::string misses;
    for (size_t c = 0; c < decoded.size(); ++c) {
        Pgx ref, src;
        if (!read_pgx(row.manifest_dir + "/" + r.references[c], &ref))
            return file + ": cannot read reference " + r.references[c];
        // A source missing from the list is passed on as null; judge complains of it just when the
        // reference has not already passed.
        const bool with_source = r.comps[c].use_source && c < r.sources.size();
        if (with_source && !read_pgx(row.manifest_dir + "/" + r.sources[c], &src))
            return file + ": cannot read source " + r.sources[c];
        const std::string why = judge(decoded[c], &ref, with_source ? &src : nullptr, r.comps[c]);
        if (!why.empty())
            misses +=
                (misses.empty() ? "" : "\n") + file + " component " + std::to_string(c) + " (" + r.name + "): " + why;
    }
    // A suspect row's misses go to note and the row passes. Without a note they are returned like
    // those of other rows.
    if (r.suspect && note) {
        *note = misses;
        return "";
    }
    return misses;
}

}  // namespace tvxtest
