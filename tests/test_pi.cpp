// Packet iterator against the progression definitions of ISO/IEC 15444-1
// B.12, enumerated here the slow way (every reference-grid position).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "event.h"
#include "j2k.h"
#include "pi.h"
#include "test_util.h"

namespace {

// One packet by layer, resolution, component and precinct number. Equality serves the comparisons
// of the tests; the ordering exists for the std::set in reference() and has nothing to do with
// progression order.
struct Packet {
    uint32_t l, r, c, k;
    bool operator==(const Packet &o) const { return l == o.l && r == o.r && c == o.c && k == o.k; }
    bool operator<(const Packet &o) const { return std::tie(l, r, c, k) < std::tie(o.l, o.r, o.c, o.k); }
};

// Lets a failed comparison print the packet in readable form instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const Packet &p) {
    return os << "(l" << p.l << " r" << p.r << " c" << p.c << " k" << p.k << ")";
}

// Sub-sampling factors and precinct sizes of one component. The length of prc is the number of
// resolutions, lowest first, and must be at least 1. The sizes are exponents: {3, 2} means
// precincts 8 wide and 4 high.
struct CompDesc {
    uint32_t dx = 1, dy = 1;
    std::vector<std::pair<uint32_t, uint32_t>> prc;  // per resolution: PPx, PPy
};

// One progression of a POC. The starts rs and cs are inclusive, the ends lye, re and ce exclusive;
// layers have no start because they begin at 0.
struct PocDesc {
    uint32_t rs, cs, lye, re, ce;
    TVX_PROG_ORDER prg;
};

struct Config {
    uint32_t x0 = 0, y0 = 0, x1 = 16, y1 = 16;      // image area
    uint32_t gx0 = 0, gy0 = 0, tdx = 16, tdy = 16;  // tile grid
    std::vector<CompDesc> comps;
    uint32_t layers = 1;
    TVX_PROG_ORDER prg = TVX_LRCP;
    // Empty means a single progression in the order prg over the whole tile; otherwise prg is not
    // used by the reference.
    std::vector<PocDesc> pocs;

    // Number of tile columns, rounded up. The sum is made in 64 bits: with x1 and tdx both
    // 0xFFFFFFFF and gx0 at 0 it passes 2^32, and in 32 bits it would wrap and give 0 tiles
    // instead of 1.
    uint32_t tw() const { return (uint32_t)(((uint64_t)x1 - gx0 + tdx - 1) / tdx); }
    uint32_t th() const { return (uint32_t)(((uint64_t)y1 - gy0 + tdy - 1) / tdy); }
    // Goes into the failure trace, so that a layout drawn at random can be rebuilt by hand as a
    // fixed case.
    std::string describe() const {
        std::ostringstream os;
        os << "image " << x0 << "," << y0 << "-" << x1 << "," << y1 << " grid " << gx0 << "," << gy0 << " " << tdx
           << "x" << tdy << " layers " << layers << " prg " << prg << " comps";
        for (const auto &c : comps) {
            os << " [" << c.dx << "x" << c.dy << " prc";
            for (auto p : c.prc) os << " " << p.first << "/" << p.second;
            os << "]";
        }
        for (const auto &p : pocs)
            os << " poc(" << p.rs << "," << p.cs << "," << p.lye << "," << p.re << "," << p.ce << "," << p.prg << ")";
        return os.str();
    }
};

// The records the iterator is built from, owned by the test.
struct Built {
    // The library records hold bare pointers into the vectors below: image.comps into icomps,
    // cp.tcps into tcps, and each tile's tccps and pocs into its own inner vector. The vectors
    // must therefore not be resized after construction, and a copied Built would still point into
    // the one it was copied from.
    tvx_image_t image{};
    std::vector<tvx_image_comp_t> icomps;
    tvx_cp_t cp{};
    std::vector<tvx_tcp_t> tcps;
    std::vector<std::vector<tvx_tccp_t>> tccps;
    std::vector<std::vector<tvx_poc_t>> pocs;

    explicit Built(const Config &cfg) {
        icomps.resize(cfg.comps.size());
        for (size_t c = 0; c < cfg.comps.size(); ++c) {
            icomps[c] = tvx_image_comp_t{};
            icomps[c].dx = cfg.comps[c].dx;
            icomps[c].dy = cfg.comps[c].dy;
        }
        image.x0 = cfg.x0, image.y0 = cfg.y0, image.x1 = cfg.x1, image.y1 = cfg.y1;
        image.numcomps = (uint32_t)cfg.comps.size();
        image.comps = icomps.data();
        cp.tx0 = cfg.gx0, cp.ty0 = cfg.gy0, cp.tdx = cfg.tdx, cp.tdy = cfg.tdy;
        cp.tw = cfg.tw(), cp.th = cfg.th();
        const size_t ntiles = (size_t)cp.tw * cp.th;
        tcps.resize(ntiles);
        tccps.resize(ntiles);
        // Each tile gets the full TVX_J2K_MAX_POCS entries, zeroed, however few a test fills.
        pocs.assign(ntiles, std::vector<tvx_poc_t>(TVX_J2K_MAX_POCS));
        for (size_t t = 0; t < ntiles; ++t) {
            tcps[t] = tvx_tcp_t{};
            tccps[t].resize(cfg.comps.size());
            for (size_t c = 0; c < cfg.comps.size(); ++c) {
                tvx_tccp_t &tc = tccps[t][c];
                tc = tvx_tccp_t{};
                // Taken from the length of prc, so components of one tile may differ in their
                // number of resolutions.
                tc.numresolutions = (uint32_t)cfg.comps[c].prc.size();
                for (size_t r = 0; r < cfg.comps[c].prc.size(); ++r) {
                    tc.prcw[r] = cfg.comps[c].prc[r].first;
                    tc.prch[r] = cfg.comps[c].prc[r].second;
                }
            }
            tvx_tcp_t &tcp = tcps[t];
            tcp.tccps = tccps[t].data();
            tcp.pocs = pocs[t].data();
            tcp.numlayers = cfg.layers;
            tcp.prg = cfg.prg;
            if (!cfg.pocs.empty()) {
                tcp.POC = 1;
                // numpocs is one less than the number of progressions, so users loop over numpocs
                // + 1 segments. Without POCs it stays 0, which still gives the one segment.
                tcp.numpocs = (uint32_t)cfg.pocs.size() - 1;
                for (size_t i = 0; i < cfg.pocs.size(); ++i) {
                    // As the POC reader stores them: layers clipped to the
                    // layer count, components to the component count.
                    tcp.pocs[i].resno0 = cfg.pocs[i].rs;
                    // The starts are stored as given. Of the ends, only layers and components are
                    // clipped; a resolution end beyond what a component has is left for the
                    // iterator to deal with.
                    tcp.pocs[i].compno0 = cfg.pocs[i].cs;
                    tcp.pocs[i].layno1 = std::min(cfg.pocs[i].lye, cfg.layers);
                    tcp.pocs[i].resno1 = cfg.pocs[i].re;
                    tcp.pocs[i].compno1 = std::min<uint32_t>(cfg.pocs[i].ce, (uint32_t)cfg.comps.size());
                    tcp.pocs[i].prg = cfg.pocs[i].prg;
                }
            }
        }
        cp.tcps = tcps.data();
    }
};

using tvxtest::Messages;

// Every packet an iterator array of n segments yields, segment by segment.
std::vector<Packet> walk(tvx_pi_iterator_t *pi, uint32_t n) {
    std::vector<Packet> out;
    for (uint32_t i = 0; i < n; ++i) {
        size_t guard = 0;
        while (tvx_pi_next(&pi[i])) {
            out.push_back({pi[i].layno, pi[i].resno, pi[i].compno, pi[i].precno});
            // A bound for each segment, far above the packet counts in these tests, that turns an
            // endless iterator into a failure instead of a hang.
            if (++guard > 1000000) {
                ADD_FAILURE() << "iterator does not stop";
                break;
            }
        }
        // An exhausted segment stays exhausted.
        EXPECT_FALSE(tvx_pi_next(&pi[i]));
    }
    return out;
}

// Builds the records, walks all segments of one tile and frees the iterators while the records
// they were built from are still alive. A caller that wants to inspect error messages passes its
// own collector.
std::vector<Packet> iterate(const Config &cfg, uint32_t tile, Messages *cap = nullptr) {
    Built b(cfg);
    Messages local;
    if (cap == nullptr) cap = &local;
    tvx_pi_iterator_t *pi = tvx_pi_create_decode(&b.image, &b.cp, tile, &cap->mgr);
    EXPECT_NE(pi, nullptr);
    if (pi == nullptr) return {};
    // The same count must go to the walk and to the destroy call.
    const uint32_t n = b.tcps[tile].numpocs + 1;
    std::vector<Packet> out = walk(pi, n);
    tvx_pi_destroy(pi, n);
    return out;
}

// The same with the iterators built in storage kept by the caller.
std::vector<Packet> iterate_in(tvx_pi_storage_t *storage, const Config &cfg, uint32_t tile) {
    // Nothing is destroyed here: the iterators belong to the storage, and the caller releases it
    // once after the last tile. The records die on return, so the storage has to be initialised
    // again before its iterators are used.
    Built b(cfg);
    tvx_pi_iterator_t *pi = tvx_pi_init_decode(storage, &b.image, &b.cp, tile, nullptr);
    EXPECT_EQ(pi, storage->pi);
    if (pi == nullptr) return {};
    return walk(pi, b.tcps[tile].numpocs + 1);
}

// ---------------------------------------------------------------- reference

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// One resolution of a tile-component: its bounds, with exclusive ends, its precinct size
// exponents, and the number of precincts across and down, which are both compared with 0 to detect
// emptiness.
struct RefRes {
    uint64_t trx0, try0, trx1, try1;
    uint32_t ppx, ppy;
    uint64_t npw, nph;  // B-16
};

// nl is the number of decomposition levels, one less than the number of resolutions.
struct RefComp {
    uint32_t dx, dy, nl;
    std::vector<RefRes> res;
};

struct RefTile {
    uint64_t tx0, ty0, tx1, ty1;
    std::vector<RefComp> comps;
};

// Computes the geometry of one tile from the standard's formulas, in 64 bits so that positions
// near the end of the 32-bit grid do not wrap.
RefTile ref_tile(const Config &cfg, uint32_t tile) {
    RefTile t;
    // Tiles are numbered row by row, so the remainder is the column and the quotient the row.
    const uint32_t p = tile % cfg.tw(), q = tile / cfg.tw();
    // B-7 to B-10.
    t.tx0 = std::max<uint64_t>((uint64_t)cfg.gx0 + (uint64_t)p * cfg.tdx, cfg.x0);
    // The tile is cut to the image area: the larger of the two origins and, below, the smaller of
    // the two ends.
    t.ty0 = std::max<uint64_t>((uint64_t)cfg.gy0 + (uint64_t)q * cfg.tdy, cfg.y0);
    t.tx1 = std::min<uint64_t>((uint64_t)cfg.gx0 + (uint64_t)(p + 1) * cfg.tdx, cfg.x1);
    t.ty1 = std::min<uint64_t>((uint64_t)cfg.gy0 + (uint64_t)(q + 1) * cfg.tdy, cfg.y1);
    for (const auto &cs : cfg.comps) {
        RefComp c;
        c.dx = cs.dx, c.dy = cs.dy, c.nl = (uint32_t)cs.prc.size() - 1;
        // B-12, then B-14 for each resolution.
        const uint64_t tcx0 = ceil_div(t.tx0, cs.dx), tcx1 = ceil_div(t.tx1, cs.dx);
        const uint64_t tcy0 = ceil_div(t.ty0, cs.dy), tcy1 = ceil_div(t.ty1, cs.dy);
        for (uint32_t r = 0; r <= c.nl; ++r) {
            RefRes rr;
            // Resolution nl is full size and each one below it halves the coordinates. With bounds
            // 3 and 23 and two levels, resolution 0 divides by 4 and spans 1 to 6, rounding both
            // up.
            const uint64_t s = 1ull << (c.nl - r);
            rr.trx0 = ceil_div(tcx0, s), rr.trx1 = ceil_div(tcx1, s);
            rr.try0 = ceil_div(tcy0, s), rr.try1 = ceil_div(tcy1, s);
            rr.ppx = cs.prc[r].first, rr.ppy = cs.prc[r].second;
            // Counts the precinct columns touched. Bounds 1 to 6 with precincts 2 wide give 3 - 0
            // = 3. The test for emptiness is needed: for bounds 1 to 1 the formula alone would
            // still give 1 - 0 = 1.
            rr.npw = rr.trx1 > rr.trx0 ? ceil_div(rr.trx1, 1ull << rr.ppx) - (rr.trx0 >> rr.ppx) : 0;
            rr.nph = rr.try1 > rr.try0 ? ceil_div(rr.try1, 1ull << rr.ppy) - (rr.try0 >> rr.ppy) : 0;
            c.res.push_back(rr);
        }
        t.comps.push_back(c);
    }
    return t;
}

// B.12.1.3 to B.12.1.5: whether a precinct of component i, resolution r starts
// at reference-grid position (x, y), and which one.
bool ref_precinct_at(const RefTile &t, const RefComp &c, uint32_t r, uint64_t x, uint64_t y, uint32_t *k) {
    const RefRes &rr = c.res[r];
    if (rr.npw == 0 || rr.nph == 0) return false;
    const uint32_t lv = c.nl - r;
    // A precinct row starts where y is a multiple of its height scaled to the reference grid. The
    // second case covers the tile's first row when the tile begins inside a precinct: that cut-off
    // precinct has no regular start within the tile, so it is met at ty0.
    const bool row =
        y % ((uint64_t)c.dy << (rr.ppy + lv)) == 0 || (y == t.ty0 && (rr.try0 << lv) % (1ull << (rr.ppy + lv)) != 0);
    // The same for columns. With precincts 4 wide and a tile starting at x = 2, positions 2, 4 and
    // 8 qualify, the first only through the second case.
    const bool col =
        x % ((uint64_t)c.dx << (rr.ppx + lv)) == 0 || (x == t.tx0 && (rr.trx0 << lv) % (1ull << (rr.ppx + lv)) != 0);
    if (!row || !col) return false;
    // Precinct columns are numbered from the first one the tile touches. In the same example x =
    // 2, 4 and 8 give 0, 1 and 2.
    const uint64_t kx = (ceil_div(x, (uint64_t)c.dx << lv) >> rr.ppx) - (rr.trx0 >> rr.ppx);
    const uint64_t ky = (ceil_div(y, (uint64_t)c.dy << lv) >> rr.ppy) - (rr.try0 >> rr.ppy);
    *k = (uint32_t)(kx + rr.npw * ky);
    return true;
}

std::vector<Packet> reference(const Config &cfg, uint32_t tile) {
    const RefTile t = ref_tile(cfg, tile);
    const uint32_t nc = (uint32_t)cfg.comps.size();
    // Resolution loops run up to the component with the most levels; components with fewer are
    // skipped at the resolutions they lack.
    uint32_t nmax = 0;
    for (const auto &c : t.comps) nmax = std::max(nmax, c.nl);

    struct Seg {
        uint32_t l1, r0, r1, c0, c1;
        TVX_PROG_ORDER prg;
    };
    std::vector<Seg> segs;
    if (cfg.pocs.empty()) {
        segs.push_back({cfg.layers, 0, nmax + 1, 0, nc, cfg.prg});
    } else {
        // B.12.2: later progressions skip packets that earlier ones included.
        for (const auto &p : cfg.pocs)
            segs.push_back({std::min(p.lye, cfg.layers), p.rs, p.re, p.cs, std::min(p.ce, nc), p.prg});
    }

    std::vector<Packet> out;
    // Shared by all progressions of the tile, so a packet sent by one is dropped when a later one
    // comes to it again.
    std::set<Packet> seen;
    auto emit = [&](uint32_t l, uint32_t r, uint32_t c, uint32_t k) {
        Packet p{l, r, c, k};
        if (seen.insert(p).second) out.push_back(p);
    };
    auto nprec = [&](uint32_t c, uint32_t r) { return t.comps[c].res[r].npw * t.comps[c].res[r].nph; };
    for (const Seg &s : segs) {
        uint32_t k = 0;
        // The loops in each case nest in the order of the letters of the progression's name,
        // outermost first. P stands for the position loops in the three orders that have them
        // early, and for the precinct number in the first two.
        switch (s.prg) {
            case TVX_LRCP:
                for (uint32_t l = 0; l < s.l1; ++l)
                    for (uint32_t r = s.r0; r < s.r1; ++r)
                        for (uint32_t c = s.c0; c < s.c1; ++c)
                            if (r <= t.comps[c].nl)
                                for (uint32_t p = 0; p < nprec(c, r); ++p) emit(l, r, c, p);
                break;
            case TVX_RLCP:
                for (uint32_t r = s.r0; r < s.r1; ++r)
                    for (uint32_t l = 0; l < s.l1; ++l)
                        for (uint32_t c = s.c0; c < s.c1; ++c)
                            if (r <= t.comps[c].nl)
                                for (uint32_t p = 0; p < nprec(c, r); ++p) emit(l, r, c, p);
                break;
            // Each reference-grid position is tried, with no stepping by precinct size. That is
            // slow, but it leaves no shortcut that could hide the same mistake as the iterator's.
            case TVX_RPCL:
                for (uint32_t r = s.r0; r < s.r1; ++r)
                    for (uint64_t y = t.ty0; y < t.ty1; ++y)
                        for (uint64_t x = t.tx0; x < t.tx1; ++x)
                            for (uint32_t c = s.c0; c < s.c1; ++c)
                                if (r <= t.comps[c].nl && ref_precinct_at(t, t.comps[c], r, x, y, &k))
                                    for (uint32_t l = 0; l < s.l1; ++l) emit(l, r, c, k);
                break;
            // Here the resolution loop is innermost before layers, so the component's own level
            // count can end it directly.
            case TVX_PCRL:
                for (uint64_t y = t.ty0; y < t.ty1; ++y)
                    for (uint64_t x = t.tx0; x < t.tx1; ++x)
                        for (uint32_t c = s.c0; c < s.c1; ++c)
                            for (uint32_t r = s.r0; r < s.r1 && r <= t.comps[c].nl; ++r)
                                if (ref_precinct_at(t, t.comps[c], r, x, y, &k))
                                    for (uint32_t l = 0; l < s.l1; ++l) emit(l, r, c, k);
                break;
            case TVX_CPRL:
                for (uint32_t c = s.c0; c < s.c1; ++c)
                    for (uint64_t y = t.ty0; y < t.ty1; ++y)
                        for (uint64_t x = t.tx0; x < t.tx1; ++x)
                            for (uint32_t r = s.r0; r < s.r1 && r <= t.comps[c].nl; ++r)
                                if (ref_precinct_at(t, t.comps[c], r, x, y, &k))
                                    for (uint32_t l = 0; l < s.l1; ++l) emit(l, r, c, k);
                break;
            // An order not listed contributes no packets.
            default:
                break;
        }
    }
    return out;
}

// Every packet of the tile, each once: what a progression without POC covers.
size_t all_packets(const Config &cfg, uint32_t tile) {
    // Multiplies precincts by layers without looking at any order, which gives an independent
    // check on both lists.
    const RefTile t = ref_tile(cfg, tile);
    size_t n = 0;
    for (const auto &c : t.comps)
        for (const auto &r : c.res) n += (size_t)(r.npw * r.nph);
    return n * cfg.layers;
}

// Compares iterator and reference for each tile of the layout. A fatal failure leaves only this
// function, so a caller looping over many layouts has to test HasFatalFailure() itself to stop.
void expect_matches_reference(const Config &cfg) {
    for (uint32_t tile = 0; tile < cfg.tw() * cfg.th(); ++tile) {
        SCOPED_TRACE(cfg.describe() + " tile " + std::to_string(tile));
        const std::vector<Packet> got = iterate(cfg, tile);
        const std::vector<Packet> want = reference(cfg, tile);
        // Comes before the element loop, which would otherwise index past the end of a shorter
        // want.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "packet " << i;
        // POCs may leave part of the tile uncovered, so the full count is expected only without
        // them.
        if (cfg.pocs.empty()) {
            ASSERT_EQ(got.size(), all_packets(cfg, tile));
        }
    }
}

CompDesc comp(uint32_t dx, uint32_t dy, std::vector<std::pair<uint32_t, uint32_t>> prc) {
    CompDesc c;
    c.dx = dx, c.dy = dy, c.prc = std::move(prc);
    return c;
}

// InvalidComponentRangeReported pairs this array with its messages by index; keep the two in the
// same order.
const TVX_PROG_ORDER kOrders[] = {TVX_LRCP, TVX_RLCP, TVX_RPCL, TVX_PCRL, TVX_CPRL};

// ---------------------------------------------------------------- tests

TEST(PacketIterator, HandPickedLayoutsInEveryOrder) {
    std::vector<Config> layouts;
    {
        Config c;  // one component, precincts of 2..8, tile origin off the precinct grid
        c.x0 = 3, c.y0 = 5, c.x1 = 40, c.y1 = 29, c.gx0 = 0, c.gy0 = 0, c.tdx = 23, c.tdy = 17;
        c.comps = {comp(1, 1, {{1, 1}, {2, 1}, {3, 2}})};
        c.layers = 2;
        layouts.push_back(c);
    }
    {
        Config c;  // power-of-two sub-sampling, different level counts per component
        c.x0 = 1, c.y0 = 2, c.x1 = 37, c.y1 = 30, c.tdx = 64, c.tdy = 64;
        // Four, two and three resolutions: at resolutions 2 and 3 some components have nothing to
        // send and must be passed over.
        c.comps = {comp(1, 1, {{2, 2}, {2, 2}, {3, 3}, {3, 3}}), comp(2, 2, {{1, 1}, {2, 2}}),
                   comp(1, 2, {{0, 0}, {1, 2}, {2, 1}})};
        c.layers = 3;
        layouts.push_back(c);
    }
    {
        Config c;  // sub-sampling by 3 and 5 beside 1 and 2
        c.x0 = 0, c.y0 = 0, c.x1 = 61, c.y1 = 47, c.tdx = 30, c.tdy = 25;
        c.comps = {comp(2, 1, {{1, 1}, {1, 1}}), comp(3, 5, {{1, 0}, {1, 1}}), comp(1, 3, {{0, 1}, {2, 2}, {1, 1}})};
        c.layers = 2;
        layouts.push_back(c);
    }
    {
        Config c;  // precincts larger than the tile: one per resolution
        // Exponent 15 makes precincts 32768 wide, far beyond these coordinates, so a resolution
        // that has samples has exactly one.
        c.x0 = 7, c.y0 = 9, c.x1 = 50, c.y1 = 33, c.gx0 = 5, c.gy0 = 1, c.tdx = 16, c.tdy = 16;
        c.comps = {comp(1, 1, {{15, 15}, {15, 15}, {15, 15}}), comp(2, 2, {{15, 15}, {15, 15}})};
        layouts.push_back(c);
    }
    {
        Config c;  // resolutions so small that some are empty in edge tiles
        c.x0 = 0, c.y0 = 0, c.x1 = 33, c.y1 = 9, c.tdx = 8, c.tdy = 8;
        // The second tile column covers x from 8 to 16, samples 2 to 4 of the first component. At
        // its lowest resolution both bounds divide by 8 and round up to 1, so nothing is left
        // there.
        c.comps = {comp(4, 4, {{0, 0}, {0, 0}, {1, 1}, {1, 1}}), comp(1, 1, {{0, 0}, {1, 0}})};
        c.layers = 2;
        layouts.push_back(c);
    }
    for (Config &c : layouts)
        for (TVX_PROG_ORDER prg : kOrders) {
            c.prg = prg;
            expect_matches_reference(c);
        }
}

TEST(PacketIterator, PocSegments) {
    Config base;
    base.x0 = 2, base.y0 = 3, base.x1 = 45, base.y1 = 38, base.tdx = 24, base.tdy = 20;
    base.comps = {comp(1, 1, {{1, 1}, {2, 2}, {2, 2}}), comp(2, 1, {{1, 1}, {1, 2}}),
                  comp(1, 2, {{2, 1}, {2, 2}, {3, 3}})};
    base.layers = 3;
    // Fields run rs, cs, lye, re, ce, order. The first set sends resolution 0 of all components by
    // position, then resolutions 1 and 2 layer by layer.
    const std::vector<std::vector<PocDesc>> sets = {
        // Disjoint pieces that together cover everything.
        {{0, 0, 3, 1, 3, TVX_RPCL}, {1, 0, 3, 3, 3, TVX_LRCP}},
        // Overlapping: the second repeats most of the first.
        {{0, 0, 2, 2, 2, TVX_PCRL}, {0, 0, 3, 3, 3, TVX_CPRL}},
        // Clipped: layers and resolutions beyond what the tile has.
        {{0, 1, 9, 7, 3, TVX_RLCP}, {0, 0, 200, 33, 3, TVX_RPCL}},
        // Partial cover only; several orders.
        {{1, 1, 1, 2, 2, TVX_CPRL}, {0, 2, 2, 3, 3, TVX_PCRL}, {2, 0, 3, 3, 1, TVX_LRCP}},
        // Empty ranges.
        {{2, 0, 3, 2, 3, TVX_LRCP}, {0, 2, 0, 3, 3, TVX_RPCL}, {0, 0, 3, 3, 3, TVX_RLCP}},
    };
    for (const auto &s : sets) {
        Config c = base;
        c.pocs = s;
        expect_matches_reference(c);
    }
}

// Positions are stepped by the smallest precinct period; a period of 3 x 2^k
// beside one of 2 x 2^k is not a multiple of it, and its precincts must still
// be met.
TEST(PacketIterator, NonPowerOfTwoSubsamplingMeetsEveryPrecinct) {
    Config c;
    c.x1 = 24, c.y1 = 4, c.tdx = 24, c.tdy = 4;
    // The second component's precincts start at x = 0, 3, 6 and so on up to 21. Steps of 2, the
    // smaller period, would miss 3, 9, 15 and 21.
    c.comps = {comp(2, 1, {{0, 0}}), comp(3, 1, {{0, 0}})};
    for (TVX_PROG_ORDER prg : {TVX_RPCL, TVX_PCRL}) {
        c.prg = prg;
        const auto got = iterate(c, 0);
        // 12 + 8 precincts per row, 4 rows.
        EXPECT_EQ(got.size(), (12u + 8u) * 4u) << prg;
        expect_matches_reference(c);
    }
}

TEST(PacketIterator, RpclUnalignedTileOrigin) {
    Config c;
    c.x0 = 2, c.x1 = 10, c.y1 = 1, c.tdx = 16, c.tdy = 16;
    c.comps = {comp(1, 1, {{2, 0}})};
    c.prg = TVX_RPCL;
    // Precincts 4 wide: the partial one at x = 2, then x = 4 and x = 8.
    const std::vector<Packet> want = {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 2}};
    EXPECT_EQ(iterate(c, 0), want);
}

// A tile near the end of the 32-bit reference grid: stepping past the last
// position must end the loops, not wrap round to 0.
TEST(PacketIterator, PositionsNearTheGridEnd) {
    Config c;
    // The next precinct boundary after the tile is 2^32, which a 32-bit position would turn into
    // 0.
    c.x0 = 0xFFFFFF00u, c.y0 = 0xFFFFFFC0u, c.x1 = 0xFFFFFFFFu, c.y1 = 0xFFFFFFFFu;
    c.gx0 = 0xFFFFFF00u, c.gy0 = 0xFFFFFFC0u, c.tdx = 0xFF, c.tdy = 0x3F;
    c.comps = {comp(1, 1, {{4, 4}, {4, 3}}), comp(2, 2, {{3, 3}})};
    for (TVX_PROG_ORDER prg : kOrders) {
        c.prg = prg;
        expect_matches_reference(c);
    }
}

// A random layout whose tile 0 reaches into the image, with POCs half the
// time.
Config random_config(std::mt19937 &rng) {
    // Both bounds are inclusive; lo must not exceed hi.
    auto pick = [&](uint32_t lo, uint32_t hi) { return lo + (uint32_t)(rng() % (hi - lo + 1)); };
    const uint32_t subs[] = {1, 1, 1, 2, 2, 3, 4, 5};
    Config c;
    c.x0 = pick(0, 20), c.y0 = pick(0, 20);
    c.x1 = c.x0 + pick(1, 60), c.y1 = c.y0 + pick(1, 60);
    // The grid origin may not lie right of or below the image origin, and the tile sizes that
    // follow depend on the difference being non-negative.
    c.gx0 = pick(0, c.x0), c.gy0 = pick(0, c.y0);
    // Tile 0 must reach into the image.
    c.tdx = pick(c.x0 - c.gx0 + 1, c.x0 - c.gx0 + 40), c.tdy = pick(c.y0 - c.gy0 + 1, c.y0 - c.gy0 + 40);
    const uint32_t nc = pick(1, 4);
    for (uint32_t i = 0; i < nc; ++i) {
        std::vector<std::pair<uint32_t, uint32_t>> prc(pick(1, 5));
        for (auto &p : prc) p = {pick(0, 4), pick(0, 4)};
        c.comps.push_back(comp(subs[rng() % 8], subs[rng() % 8], prc));
    }
    c.layers = pick(1, 3);
    c.prg = kOrders[rng() % 5];
    if (rng() % 2) {
        const uint32_t npoc = pick(1, 4);
        for (uint32_t i = 0; i < npoc; ++i) {
            PocDesc p;
            // May reach 5 although a component has at most five resolutions, 0 to 4, so some
            // progressions cover nothing.
            p.rs = pick(0, 5);
            p.re = pick(p.rs + 1, 7);
            // Kept below the component count, because the iterator reports a start at or beyond it
            // as an error. The end may exceed the count by one and the layer end by two, which
            // Built clips.
            p.cs = pick(0, nc - 1);
            p.ce = pick(p.cs + 1, nc + 1);
            p.lye = pick(1, c.layers + 2);
            p.prg = kOrders[rng() % 5];
            c.pocs.push_back(p);
        }
    }
    return c;
}

TEST(PacketIterator, RandomConfigurations) {
    std::mt19937 rng(4321);
    for (int round = 0; round < 300; ++round) {
        expect_matches_reference(random_config(rng));
        // The fatal assertion returned only from the helper; without this the remaining rounds
        // would still run.
        if (HasFatalFailure()) return;
    }
}

// One storage serves tile after tile, large and small in any order: it yields
// what fresh iterators yield, and a tile no larger than what it has held
// allocates nothing.
TEST(PacketIterator, ReusedStorageYieldsWhatFreshIteratorsYield) {
    tvx_pi_storage_t storage{};
    std::mt19937 rng(77);
    for (int round = 0; round < 300; ++round) {
        const Config c = random_config(rng);
        SCOPED_TRACE(c.describe());
        ASSERT_EQ(iterate_in(&storage, c, 0), iterate(c, 0));
        // The same tile again: every array is large enough already.
        const tvx_pi_storage_t before = storage;
        ASSERT_EQ(iterate_in(&storage, c, 0), iterate(c, 0));
        EXPECT_EQ(storage.pi, before.pi);
        EXPECT_EQ(storage.comps, before.comps);
        EXPECT_EQ(storage.resolutions, before.resolutions);
        EXPECT_EQ(storage.include, before.include);
    }
    // A failed build leaves the storage releasable.
    Config bad;
    // One-sample precincts over 65536 x 65536 make 2^32 of them, too many for the table, so the
    // build fails on a storage that already holds arrays from the earlier rounds.
    bad.x1 = 1u << 16, bad.y1 = 1u << 16, bad.tdx = 1u << 16, bad.tdy = 1u << 16;
    bad.comps = {comp(1, 1, {{0, 0}})};
    Built b(bad);
    EXPECT_EQ(tvx_pi_init_decode(&storage, &b.image, &b.cp, 0, nullptr), nullptr);
    tvx_pi_storage_release(&storage);
    EXPECT_EQ(storage.pi, nullptr);
    EXPECT_EQ(storage.include_capacity, 0u);
    // Releasing an already released storage, or a null pointer, must be accepted.
    tvx_pi_storage_release(&storage);
    tvx_pi_storage_release(nullptr);
}

TEST(PacketIterator, EmptyTileYieldsNothing) {
    Config c;  // component sub-sampled by 4, tile [1, 3) x [1, 3): no sample
    c.x0 = 1, c.y0 = 1, c.x1 = 3, c.y1 = 3, c.tdx = 3, c.tdy = 3;
    // Sub-sampled by 4, the bounds 1 and 3 both round up to 1, so the component is empty at both
    // resolutions.
    c.comps = {comp(4, 4, {{0, 0}, {1, 1}})};
    for (TVX_PROG_ORDER prg : kOrders) {
        c.prg = prg;
        EXPECT_TRUE(iterate(c, 0).empty()) << prg;
    }
}

TEST(PacketIterator, InvalidComponentRangeReported) {
    const char *msgs[] = {
        "tvx_pi_next_lrcp(): invalid compno0/compno1\n", "tvx_pi_next_rlcp(): invalid compno0/compno1\n",
        "tvx_pi_next_rpcl(): invalid compno0/compno1\n", "tvx_pi_next_pcrl(): invalid compno0/compno1\n",
        "tvx_pi_next_cprl(): invalid compno0/compno1\n"};
    for (int o = 0; o < 5; ++o) {
        for (int variant = 0; variant < 2; ++variant) {
            Config c;
            c.comps = {comp(1, 1, {{1, 1}}), comp(1, 1, {{1, 1}})};
            // Two equal progressions, of which only the second is spoilt below. The first must
            // still deliver its packets, and the error must appear only when the second is
            // started.
            c.pocs = {{0, 0, 1, 1, 2, kOrders[o]}, {0, 0, 1, 1, 2, kOrders[o]}};
            Built b(c);
            // Bypass the reader's clipping: compno1 beyond the components, or
            // compno0 at the component count.
            if (variant == 0)
                b.tcps[0].pocs[1].compno1 = 3;
            else
                b.tcps[0].pocs[1].compno0 = 2;
            Messages cap;
            tvx_pi_iterator_t *pi = tvx_pi_create_decode(&b.image, &b.cp, 0, &cap.mgr);
            // Creating the iterators succeeds; the range is checked on the first call to
            // tvx_pi_next for that segment.
            ASSERT_NE(pi, nullptr);
            size_t first = 0;
            while (tvx_pi_next(&pi[0])) ++first;
            EXPECT_EQ(first, 2u * 8u * 8u);  // two components of 8 x 8 precincts
            EXPECT_FALSE(tvx_pi_next(&pi[1]));
            // Exactly one message, from the bad segment, naming the function for its order.
            ASSERT_EQ(cap.errors.size(), 1u);
            EXPECT_EQ(cap.errors[0], msgs[o]);
            tvx_pi_destroy(pi, 2);
        }
    }
}

TEST(PacketIterator, UnknownOrderYieldsNothing) {
    Config c;
    c.comps = {comp(1, 1, {{1, 1}})};
    c.prg = TVX_PROG_UNKNOWN;
    Messages cap;
    EXPECT_TRUE(iterate(c, 0, &cap).empty());
    EXPECT_TRUE(cap.errors.empty());
    // A value outside the orders in kOrders, handled like the unknown one.
    c.prg = (TVX_PROG_ORDER)7;
    EXPECT_TRUE(iterate(c, 0, &cap).empty());
}

TEST(PacketIterator, OversizedTablesRefused) {
    struct Case {
        uint32_t x1, y1, layers;
        const char *why;
    } cases[] = {
        {0xFFFFFFFFu, 1, 1, "2^32 - 1 precincts in two layers' table"},
        {1u << 20, 1u << 20, 1, "2^40 precincts in one resolution"},
        {1u << 16, 1u << 16, 1, "2^32 precincts"},
    };
    for (const auto &k : cases) {
        Config c;
        c.x1 = k.x1, c.y1 = k.y1, c.tdx = k.x1, c.tdy = k.y1;
        // Exponents of 0 give one precinct per sample, so the image size is directly the precinct
        // count.
        c.comps = {comp(1, 1, {{0, 0}})};
        c.layers = k.layers;
        Built b(c);
        // With no message manager, the null result is the only sign of the refusal.
        EXPECT_EQ(tvx_pi_create_decode(&b.image, &b.cp, 0, nullptr), nullptr) << k.why;
    }
    // One layer of 65535 one-sample precincts: a table of two layers' room.
    Config ok;
    ok.x1 = 65535, ok.y1 = 1, ok.tdx = 65535, ok.tdy = 1;
    ok.comps = {comp(1, 1, {{0, 0}})};
    Built b(ok);
    tvx_pi_iterator_t *pi = tvx_pi_create_decode(&b.image, &b.cp, 0, nullptr);
    ASSERT_NE(pi, nullptr);
    // The table has room for one layer more than the stream has, here (1 + 1) x 65535 = 131070
    // entries. This is why 2^32 - 1 precincts in one layer are refused although that count alone
    // fits in 32 bits.
    EXPECT_EQ(pi[0].include_size, 65535u * 2u);
    tvx_pi_destroy(pi, 1);
    tvx_pi_destroy(nullptr, 0);
}

}  // namespace
