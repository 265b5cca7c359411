// Every codestream row of every corpus manifest: the main header reads and
// the image header agrees with what the manifest records.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"
#include "torvix.h"

namespace {

// The test walks the manifest rows and hands those of kind j2k to check_row, which opens a session
// on the file, reads its header and compares size, component count, precision, sign and
// subsampling with the row's columns. Differences are gathered in one string, so an empty result
// means agreement and a single run reports them all.
std::string check_row(const tvxtest::ManifestRow &row) {
    std::ostringstream why;
    std::vector<uint8_t> data = tvxtest::read_file(row.path());
    if (data.empty()) return "cannot read file";

    // The bytes are moved into the session, so the empty check has to come before this.
    tvxtest::Session s(std::move(data));
    const bool ok = s.header();
    const tvx_image_t *image = s.image;
    if (!ok || !image) {
        why << "tvx_read_header failed: " << s.msgs.all_errors();
    } else {
        const std::vector<std::string> precs = tvxtest::split(row["prec"], ',');
        const std::vector<std::string> sgnds = tvxtest::split(row["signed"], ',');
        const std::vector<std::string> dxdys = tvxtest::split(row["dxdy"], ',');
        const uint32_t ncomp = static_cast<uint32_t>(std::stoul(row["ncomp"]));
        // Width is the extent x1 - x0, so an image offset is not counted: x0 = 5 and x1 = 105 give
        // 100.
        if (image->x1 - image->x0 != std::stoul(row["width"]))
            why << "width " << image->x1 - image->x0 << " vs " << row["width"] << "; ";
        if (image->y1 - image->y0 != std::stoul(row["height"]))
            why << "height " << image->y1 - image->y0 << " vs " << row["height"] << "; ";
        if (image->numcomps != ncomp) why << "ncomp " << image->numcomps << " vs " << ncomp << "; ";
        // Bounded by both counts, so a mismatch noted above cannot index past the components.
        for (uint32_t c = 0; c < image->numcomps && c < ncomp; ++c) {
            // A single value in a column stands for every component.
            const std::string &prec = precs.size() == 1 ? precs[0] : precs.at(c);
            // A list shorter than ncomp, such as 0,1 for three components, makes at() throw.
            const std::string &sgnd = sgnds.size() == 1 ? sgnds[0] : sgnds.at(c);
            const std::string &dxdy = dxdys.size() == 1 ? dxdys[0] : dxdys.at(c);
            const tvx_image_comp_t &comp = image->comps[c];
            if (comp.prec != std::stoul(prec)) why << "comp " << c << " prec " << comp.prec << " vs " << prec << "; ";
            if (comp.sgnd != std::stoul(sgnd)) why << "comp " << c << " sgnd " << comp.sgnd << " vs " << sgnd << "; ";
            // Compared as text: dx 2 and dy 1 must be recorded as 2x1.
            const std::string got = std::to_string(comp.dx) + "x" + std::to_string(comp.dy);
            if (got != dxdy) why << "comp " << c << " dxdy " << got << " vs " << dxdy << "; ";
        }
    }
    return why.str();
}

TEST(HeaderManifest, EveryCodestreamRowReadsItsHeader) {
    TVX_REQUIRE_CORPUS();
    size_t checked = 0;
    for (const tvxtest::ManifestRow &row : tvxtest::all_manifest_rows()) {
        auto kind = row.cols.find("kind");
        if (kind == row.cols.end() || kind->second != "j2k") continue;
        ++checked;
        SCOPED_TRACE(row.path());
        const std::string failure = check_row(row);
        EXPECT_TRUE(failure.empty()) << row.path() << ": " << failure;
    }
    // Without this, manifests with no matching row would pass unnoticed.
    EXPECT_GT(checked, 0u) << "no j2k rows in the corpus manifests";
    RecordProperty("rows_checked", static_cast<int>(checked));
}

}  // namespace
