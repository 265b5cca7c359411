// Every code-block of the lossy corpus rows, three ways: the passes and
// bytes that its packet headers give it, read here independently of tier-2
// (bit stuffing, tag trees, pass and length codes, the segment rule of each
// code-block style); what tier-2 hands tier-1; and what tier-1 decodes,
// against a plain decoder written here from Annex C and D that reconstructs
// each coefficient at the midpoint of the interval its decoded bits leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "entropy_test_writers.h"
#include "pi.h"
#include "t1.h"
#include "t2.h"
#include "tcd.h"
#include "test_util.h"
#include "tile_walker.h"

namespace {

using tvxtest::floorlog2;
using tvxtest::kSign;
using tvxtest::zc_context;

// ---------------------------------------------------------------- packet headers

// Header bits: a byte after 0xFF carries 7. Past the end, zeros.
struct HeaderBits {
    const uint8_t *p;
    // pos counts the bytes loaded and keeps growing past len, which is how packet() notices a
    // header that overran its data.
    size_t len, pos = 0;
    uint32_t cur = 0, left = 0;

    HeaderBits(const uint8_t *data, size_t n) : p(data), len(n) {}
    uint32_t bit() {
        if (left == 0) {
            const bool after_ff = pos > 0 && cur == 0xFF;
            cur = pos < len ? p[pos] : 0;
            ++pos;
            // With left at 7 the first shift is by 6, so the top bit of the byte is never
            // returned. After 0xFF, the byte 0x7F yields seven ones.
            left = after_ff ? 7 : 8;
        }
        --left;
        return (cur >> left) & 1;
    }
    uint32_t bits(uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // The header ends on a byte boundary; a last 0xFF brings its stuffed byte.
    size_t end() {
        // Unread bits of the current byte are dropped. A header ending anywhere inside a 0xFF at
        // offset 4 therefore returns 6: five bytes loaded plus the stuffed one. Clearing cur keeps
        // a second call from counting that byte again.
        left = 0;
        if (pos > 0 && cur == 0xFF) {
            ++pos;
            cur = 0;
        }
        return pos;
    }
};

// Tag tree of B.10.2: a node's value is at least its parent's.
struct TagTree {
    // low is a lower bound on the node's value until known is set, and the value itself from then
    // on. Both persist between calls, so bits already read for a shared ancestor are not read
    // again.
    struct Node {
        int parent = -1;
        int low = 0;
        bool known = false;
    };
    std::vector<Node> nodes;

    TagTree(uint32_t w, uint32_t h) {
        std::vector<std::pair<uint32_t, uint32_t>> levels;
        // Halves the grid, rounding up, until one node is left. A 3x2 grid gives levels of 3x2,
        // 2x1 and 1x1, so 6 + 2 + 1 = 9 nodes. The leaves come first, so a leaf's index is its
        // code-block's raster index.
        for (uint32_t lw = w, lh = h;;) {
            levels.push_back({lw, lh});
            if ((uint64_t)lw * lh <= 1) break;
            lw = (lw + 1) / 2;
            lh = (lh + 1) / 2;
        }
        std::vector<size_t> start;
        size_t total = 0;
        for (auto &l : levels) {
            start.push_back(total);
            total += (size_t)l.first * l.second;
        }
        nodes.resize(total);
        // Four neighbouring nodes share the parent at half their coordinates. In the 3x2 grid,
        // leaf (2,1) has index 5 and its parent is 6 + 0 * 2 + 1 = 7. The root keeps parent -1,
        // which ends the walk in below().
        for (size_t lv = 0; lv + 1 < levels.size(); ++lv)
            for (uint32_t y = 0; y < levels[lv].second; ++y)
                for (uint32_t x = 0; x < levels[lv].first; ++x)
                    nodes[start[lv] + (size_t)y * levels[lv].first + x].parent =
                        (int)(start[lv + 1] + (size_t)(y / 2) * levels[lv + 1].first + x / 2);
    }
    // Whether the leaf's value is below the threshold, reading what it takes.
    bool below(HeaderBits &hb, uint32_t leaf, int threshold) {
        std::vector<int> path;
        for (int i = (int)leaf; i != -1; i = nodes[i].parent) path.push_back(i);
        int low = 0;
        // Goes from the root down, because a node starts from at least its parent's bound. A 0 bit
        // raises the bound by one and a 1 bit fixes the value; reading stops at the threshold. For
        // a lone node, threshold 1 and bit 0 leave low at 1 and answer no; a later call with
        // threshold 2 and bit 1 fixes the value at 1 and answers yes.
        for (size_t k = path.size(); k-- > 0;) {
            Node &n = nodes[path[k]];
            if (n.low < low) n.low = low;
            while (!n.known && n.low < threshold) {
                if (hb.bit())
                    n.known = true;
                else
                    ++n.low;
            }
            low = n.low;
        }
        return nodes[leaf].known && nodes[leaf].low < threshold;
    }
    int value(HeaderBits &hb, uint32_t leaf) {
        // With this threshold the walk goes on until the nodes on the path are known, so low is
        // the exact value.
        below(hb, leaf, INT_MAX);
        return nodes[leaf].low;
    }
};

// Table B.4.
uint32_t read_passes(HeaderBits &hb) {
    // The codes cover 1, 2, 3 to 5, 6 to 36 and 37 to 164 passes; an all-ones field leads on to
    // the next longer one. The bits 1 1 11 00101 give two = 3 and five = 5, so 11 passes.
    if (!hb.bit()) return 1;
    if (!hb.bit()) return 2;
    const uint32_t two = hb.bits(2);
    if (two < 3) return 3 + two;
    const uint32_t five = hb.bits(5);
    if (five < 31) return 6 + five;
    return 37 + hb.bits(7);
}

// A stretch of packet body, kept as an offset so that it can be compared with tier-2's chunk
// pointers once the tile's base is subtracted.
struct Piece {
    size_t offset;  // in the tile's data
    uint32_t len;
};

struct RefSeg {
    // Sums over the packets that contributed to the segment; a segment spread over several layers
    // gets one piece from each of those packets.
    uint32_t passes = 0, bytes = 0;
    std::vector<Piece> pieces;
};

struct RefCblk {
    bool included = false;
    // zbp means something only once included is set. lblock starts at 3 and only grows, carrying
    // over from layer to layer as does the pass count.
    uint32_t zbp = 0, lblock = 3, passes = 0;
    std::vector<RefSeg> segs;
};

struct RefPrecinct {
    // incl holds the layer in which a block first appears and imsb its number of missing
    // bit-planes. Both trees and the block records must live through all layers of the precinct,
    // since later headers build on what earlier ones read.
    TagTree incl, imsb;
    std::vector<RefCblk> cblks;
    RefPrecinct(uint32_t cw, uint32_t ch) : incl(cw, ch), imsb(cw, ch), cblks((size_t)cw * ch) {}
};

// component, resolution, band, precinct
using PrecinctKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;

bool band_empty(const tvx_tcd_band_t &b) { return b.x0 == b.x1 || b.y0 == b.y1; }

// Every packet of one tile, in the order of the packet iterator.
struct TileHeaders {
    const tvxtest::TileVisit &v;
    const uint8_t *data;
    size_t size, pos = 0;
    const uint8_t *hdr = nullptr;  // packed headers, if any
    size_t hdr_len = 0, hdr_pos = 0;
    std::map<PrecinctKey, std::unique_ptr<RefPrecinct>> precincts;

    explicit TileHeaders(const tvxtest::TileVisit &visit)
        : v(visit), data(visit.tcp()->m_data), size(visit.tcp()->m_data_size) {
        // hdr stays null when the headers sit in the tile data in front of their bodies. With
        // packed headers, two cursors advance separately: hdr_pos through the headers and pos
        // through the bodies.
        if (v.cp()->ppm) {
            hdr = v.cp()->ppm_data;
            hdr_len = v.cp()->ppm_len;
        } else if (v.tcp()->ppt) {
            hdr = v.tcp()->ppt_data;
            hdr_len = v.tcp()->ppt_len;
        }
    }

    std::string read_all() {
        tvx_event_mgr_t mgr{};
        tvx_pi_iterator_t *pi = tvx_pi_init_decode(&v.tcd()->pi_storage, v.image(), v.cp(), v.tile_no, &mgr);
        if (!pi) return "no packet iterator";
        // There is one iterator for each progression, numpocs + 1 in all, hence the inclusive
        // bound.
        for (uint32_t pino = 0; pino <= v.tcp()->numpocs; ++pino) {
            while (tvx_pi_next(&pi[pino])) {
                const std::string why = packet(pi[pino].compno, pi[pino].resno, pi[pino].precno, pi[pino].layno);
                if (!why.empty()) return why;
            }
        }
        // Both cursors must land exactly on their ends. A misread length that happened not to run
        // off the data would still show up here.
        if (pos != size) return "packets take " + std::to_string(pos) + " of " + std::to_string(size) + " bytes";
        if (hdr_pos != hdr_len)
            return "packed headers take " + std::to_string(hdr_pos) + " of " + std::to_string(hdr_len) + " bytes";
        return "";
    }

    // Reads one packet in stream order: optional SOP, header, EPH if the style asks for it, then
    // the bodies. Returns an empty string on success and otherwise a message naming the packet;
    // the cursors are then left where reading stopped.
    std::string packet(uint32_t compno, uint32_t resno, uint32_t precno, uint32_t layno) {
        std::ostringstream at;
        at << "packet c" << compno << " r" << resno << " p" << precno << " l" << layno << ": ";
        const tvx_tcd_resolution_t &res = v.tile()->comps[compno].resolutions[resno];
        const uint32_t sty = v.tcp()->tccps[compno].cblksty;
        std::vector<RefPrecinct *> bands(res.numbands, nullptr);
        for (uint32_t b = 0; b < res.numbands; ++b) {
            // An empty band contributes no header bits. Its pointer stays null, and the loop over
            // code-blocks skips it.
            if (band_empty(res.bands[b])) continue;
            const tvx_tcd_precinct_t &prc = res.bands[b].precincts[precno];
            auto &slot = precincts[{compno, resno, b, precno}];
            // Layer 0 starts the precinct's state and later layers must find it there, since their
            // inclusion bits and lengths depend on it.
            if (layno == 0) slot = std::make_unique<RefPrecinct>(prc.cw, prc.ch);
            if (!slot) return at.str() + "precinct met before its first layer";
            bands[b] = slot.get();
        }
        // The coding style allows SOP markers but does not demand them, so the marker is skipped
        // only where it is found. It takes 6 bytes: marker, length and packet number. It lies in
        // the tile data even when headers are packed elsewhere.
        if ((v.tcp()->csty & J2K_CP_CSTY_SOP) && pos + 6 <= size && data[pos] == 0xFF && data[pos + 1] == 0x91)
            pos += 6;

        const uint8_t *src = hdr ? hdr + hdr_pos : data + pos;
        const size_t src_len = hdr ? hdr_len - hdr_pos : size - pos;
        HeaderBits hb(src, src_len);
        // Lengths are collected while the header is read, because the bodies begin only after the
        // whole header and its EPH. The block pointers stay good, as cblks is not resized after
        // the precinct is built.
        struct Pending {
            RefCblk *cb;
            uint32_t seg, passes, len;
        };
        std::vector<Pending> body;
        // A 0 here marks an empty packet. It still takes a header byte, which hb.end() counts
        // below.
        if (hb.bit()) {
            for (uint32_t b = 0; b < res.numbands; ++b) {
                RefPrecinct *prc = bands[b];
                if (!prc) continue;
                for (uint32_t i = 0; i < prc->cblks.size(); ++i) {
                    RefCblk &cb = prc->cblks[i];
                    // Before a block's first appearance the tag tree tells whether its first layer
                    // is at most layno; afterwards a single bit does. Mixing the two up would put
                    // every following bit of the header out of step.
                    const bool inc = cb.included ? hb.bit() != 0 : prc->incl.below(hb, i, (int)layno + 1);
                    if (!inc) continue;
                    if (!cb.included) {
                        cb.zbp = (uint32_t)prc->imsb.value(hb, i);
                        cb.included = true;
                    }
                    const uint32_t n = read_passes(hb);
                    while (hb.bit()) ++cb.lblock;
                    // One length per codeword segment the new passes touch.
                    for (uint32_t k = cb.passes; k < cb.passes + n;) {
                        const uint32_t seg = tvxtest::segment_of_pass(k, sty);
                        uint32_t in_seg = 0;
                        while (k < cb.passes + n && tvxtest::segment_of_pass(k, sty) == seg) ++k, ++in_seg;
                        // The field widens with the number of passes it covers: with lblock at 3
                        // and 5 new passes in the segment it has 3 + 2 = 5 bits.
                        const uint32_t nbits = cb.lblock + floorlog2(in_seg);
                        // bits() collects into 32 bits, so a wider field would lose its top bits.
                        if (nbits > 32) return at.str() + "length field of " + std::to_string(nbits) + " bits";
                        body.push_back({&cb, seg, in_seg, hb.bits(nbits)});
                    }
                    cb.passes += n;
                }
            }
        }
        const size_t used = hb.end();
        // Past its data the bit reader returns zeros without complaint, so an overrun is caught
        // only by this comparison.
        if (used > src_len) return at.str() + "header runs past its data";
        // A reference, so that the header and its EPH advance whichever cursor the header came
        // from.
        size_t &src_pos = hdr ? hdr_pos : pos;
        src_pos += used;
        if (v.tcp()->csty & J2K_CP_CSTY_EPH) {
            const uint8_t *e = hdr ? hdr + hdr_pos : data + pos;
            const size_t left = hdr ? hdr_len - hdr_pos : size - pos;
            if (left < 2 || e[0] != 0xFF || e[1] != 0x92) return at.str() + "no EPH";
            src_pos += 2;
        }
        for (const Pending &p : body) {
            // pos never exceeds size here, so the subtraction cannot wrap, whereas pos + len might
            // on a narrow size_t.
            if (p.len > size - pos) return at.str() + "body runs past the tile data";
            if (p.cb->segs.size() <= p.seg) p.cb->segs.resize(p.seg + 1);
            RefSeg &s = p.cb->segs[p.seg];
            // Adds to what earlier layers left, so that after the last packet the segment holds
            // its full pass and byte counts.
            s.passes += p.passes;
            s.bytes += p.len;
            s.pieces.push_back({pos, p.len});
            pos += p.len;
        }
        return "";
    }
};

// ---------------------------------------------------------------- plain block decoder

struct CodedSeg {
    // The pieces of one segment joined in packet order, as the entropy decoders need one unbroken
    // run of bytes.
    std::vector<uint8_t> bytes;
    uint32_t passes;
};

// Annex D pass by pass with explicit neighbourhoods, keeping per coefficient
// its decoded magnitude bits and the lowest bit-plane decoded for it.
struct PlainBlockDecoder {
    // w and h are declared before the vectors because the vectors' initialisers multiply them, and
    // members are initialised in order of declaration.
    uint32_t w, h;
    int orient;
    uint32_t sty;
    // One entry per sample, row by row. visited marks samples coded by the significance pass of
    // the current bit-plane, and the cleanup pass clears it. refined marks samples that have been
    // through a refinement pass, which changes their next context.
    std::vector<uint8_t> sig, neg, visited, refined;
    std::vector<uint32_t> mag;
    std::vector<int> low;       // lowest bit-plane decoded
    std::vector<uint8_t> last;  // the type of pass that decoded it
    int last_plane = INT_MAX;   // of the last pass run
    tvxtest::MqDecoder mq;
    tvxtest::RawBitReader raw;
    bool raw_mode = false;

    PlainBlockDecoder(uint32_t w_, uint32_t h_, int orient_, uint32_t sty_)
        : w(w_),
          h(h_),
          orient(orient_),
          sty(sty_),
          sig(w * h),
          neg(w * h),
          visited(w * h),
          refined(w * h),
          mag(w * h),
          low(w * h, 0),
          last(w * h, 0) {}

    // Significance of (x, y) as the sample at row from_y sees it: the
    // vertically causal mode hides the next stripe from a stripe's last row.
    int sig_at(int x, int y, int from_y) const {
        if (x < 0 || y < 0 || x >= (int)w || y >= (int)h) return 0;
        // The row that looks matters, not only the row looked at. In this mode row 3 sees row 4 as
        // insignificant, while row 4 still sees row 3.
        if ((sty & J2K_CCP_CBLKSTY_VSC) && from_y % 4 == 3 && y == from_y + 1) return 0;
        return sig[(size_t)y * w + x];
    }
    int sign_of(int x, int y, int from_y) const {
        // An insignificant neighbour contributes 0, a positive one 1 and a negative one -1.
        if (!sig_at(x, y, from_y)) return 0;
        return neg[(size_t)y * w + x] ? -1 : 1;
    }
    void counts(int x, int y, int &hh, int &vv, int &dd) const {
        hh = sig_at(x - 1, y, y) + sig_at(x + 1, y, y);
        vv = sig_at(x, y - 1, y) + sig_at(x, y + 1, y);
        dd = sig_at(x - 1, y - 1, y) + sig_at(x + 1, y - 1, y) + sig_at(x - 1, y + 1, y) + sig_at(x + 1, y + 1, y);
    }
    // Raw passes carry plain bits, so the context matters only in MQ mode.
    uint32_t decide(int cx) { return raw_mode ? raw.bit() : mq.decode(cx); }
    // Reads the sign and sets the top magnitude bit. The caller records low and last, since
    // samples that stay zero need low as well.
    void become_significant(int x, int y, int p) {
        const size_t i = (size_t)y * w + x;
        uint32_t s;
        if (raw_mode) {
            s = raw.bit();
        } else {
            // Two positive horizontal neighbours sum to 2 and are clamped to 1, the range the sign
            // table is keyed on. The MQ decision says only whether the predicted sign holds, so it
            // is XORed with the table's bit.
            const int H = std::clamp(sign_of(x - 1, y, y) + sign_of(x + 1, y, y), -1, 1);
            const int V = std::clamp(sign_of(x, y - 1, y) + sign_of(x, y + 1, y), -1, 1);
            s = 0;
            for (const auto &r : kSign)
                if (r.h == H && r.v == V) s = mq.decode(r.ctx) ^ (uint32_t)r.xorbit;
        }
        sig[i] = 1;
        neg[i] = (uint8_t)s;
        mag[i] = 1u << p;
    }
    void sigpass(int p) {
        // The scan goes by stripes of four rows, and down the four samples of a column before
        // moving right. The order matters: a sample that becomes significant changes the contexts
        // of those after it in the same pass.
        for (uint32_t k = 0; k < h; k += 4)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t y = k; y < std::min(k + 4, h); ++y) {
                    const size_t i = (size_t)y * w + x;
                    int hh, vv, dd;
                    counts((int)x, (int)y, hh, vv, dd);
                    if (sig[i] || hh + vv + dd == 0) continue;
                    if (decide(zc_context(orient, hh, vv, dd))) become_significant((int)x, (int)y, p);
                    // Set whether or not the sample became significant. It keeps the refinement
                    // pass away from samples found in this plane and the cleanup pass away from
                    // those just coded as zero.
                    visited[i] = 1;
                    low[i] = p;
                    last[i] = 0;
                }
    }
    void refpass(int p) {
        for (uint32_t k = 0; k < h; k += 4)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t y = k; y < std::min(k + 4, h); ++y) {
                    const size_t i = (size_t)y * w + x;
                    if (!sig[i] || visited[i]) continue;
                    int hh, vv, dd;
                    counts((int)x, (int)y, hh, vv, dd);
                    // Context 16 serves later refinements. A first refinement uses 15 if some
                    // neighbour is significant and 14 if none is.
                    if (decide(refined[i] ? 16 : (hh + vv + dd) ? 15 : 14)) mag[i] |= 1u << p;
                    refined[i] = 1;
                    low[i] = p;
                    last[i] = 1;
                }
    }
    void clnpass(int p) {
        for (uint32_t k = 0; k < h; k += 4)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t rows = std::min(4u, h - k);
                // Run-length coding needs a full column of four samples, all still uncoded in this
                // plane and without significant neighbours. A shorter last stripe never qualifies.
                bool rl = rows == 4;
                for (uint32_t ci = 0; ci < rows && rl; ++ci) {
                    const size_t i = (size_t)(k + ci) * w + x;
                    int hh, vv, dd;
                    counts((int)x, (int)(k + ci), hh, vv, dd);
                    rl = !sig[i] && !visited[i] && hh + vv + dd == 0;
                }
                uint32_t start = 0;
                if (rl) {
                    if (!mq.decode(17)) {
                        // A single 0 decision covers the column, so this plane counts as decoded
                        // for all four samples.
                        for (uint32_t ci = 0; ci < 4; ++ci) low[(size_t)(k + ci) * w + x] = p;
                        continue;
                    }
                    // Two decisions give the row of the first significant sample, high bit first.
                    // For 1 then 0, r is 2: rows 0 to 2 are settled in this plane, row 2 goes
                    // straight to its sign, and normal coding resumes at row 3.
                    uint32_t r = mq.decode(18) << 1;
                    r |= mq.decode(18);
                    for (uint32_t ci = 0; ci <= r; ++ci) low[(size_t)(k + ci) * w + x] = p;
                    become_significant((int)x, (int)(k + r), p);
                    last[(size_t)(k + r) * w + x] = 2;
                    start = r + 1;
                }
                for (uint32_t ci = start; ci < rows; ++ci) {
                    const uint32_t y = k + ci;
                    const size_t i = (size_t)y * w + x;
                    if (sig[i] || visited[i]) continue;
                    int hh, vv, dd;
                    counts((int)x, (int)y, hh, vv, dd);
                    // Cleanup decisions are always MQ coded. raw_mode is off here, because run()
                    // returns before a cleanup pass in a raw segment.
                    if (mq.decode(zc_context(orient, hh, vv, dd))) become_significant((int)x, (int)y, p);
                    low[i] = p;
                    last[i] = 2;
                }
            }
        // Cleanup is the last pass of a bit-plane, so the marks must be gone before the next
        // significance pass.
        std::fill(visited.begin(), visited.end(), 0);
        // The four symbols are decoded only to keep the MQ decoder in step; their values are not
        // compared with anything.
        if (sty & J2K_CCP_CBLKSTY_SEGSYM)
            for (int n = 0; n < 4; ++n) (void)mq.decode(18);
    }

    // Pass k of a code-block with `planes` bit-planes: 0 significance,
    // 1 refinement, 2 cleanup, at bit-plane *p (0 the lowest).
    static int pass_type(uint32_t k, int planes, int *p) {
        // The top plane has a cleanup pass only, and the planes below have three passes each. With
        // 5 planes, pass 0 is cleanup at plane 4, passes 1 to 3 run at plane 3, and pass 12 is
        // cleanup at plane 0, which makes 3 * 5 - 2 = 13 passes.
        if (k == 0) {
            *p = planes - 1;
            return 2;
        }
        *p = planes - 1 - (int)((k + 2) / 3);
        return (int)((k - 1) % 3);
    }

    // Decodes up to max_passes passes of the segments; returns how many ran,
    // or -1 when a segment mixes raw and MQ passes.
    int run(int planes, const std::vector<CodedSeg> &segs, uint32_t max_passes) {
        // Contexts are reset once for the block and then carried across segments, unless the style
        // resets them after each pass. Only the decoder's byte input starts afresh with a segment.
        mq.reset_contexts();
        uint32_t k = 0;
        for (const CodedSeg &s : segs) {
            int p;
            // The first pass decides how the whole segment is read. Passes 0 to 9 end with the
            // cleanup of the fourth plane; from pass 10 on, in lazy mode, significance and
            // refinement are raw and cleanup stays MQ.
            const bool seg_raw = (sty & J2K_CCP_CBLKSTY_LAZY) && k >= 10 && pass_type(k, planes, &p) != 2;
            raw_mode = seg_raw;
            if (seg_raw)
                raw.init(s.bytes.data(), s.bytes.size());
            else
                mq.init(s.bytes.data(), s.bytes.size());
            for (uint32_t j = 0; j < s.passes; ++j, ++k) {
                // Stopping at a pass limit lets compare_tier1() rebuild what a shorter decode
                // would have given.
                if (k >= max_passes) return (int)k;
                const int type = pass_type(k, planes, &p);
                if (p < 0) return (int)k;  // nothing below bit-plane 0
                if (seg_raw != ((sty & J2K_CCP_CBLKSTY_LAZY) && k >= 10 && type != 2)) return -1;
                if (type == 0)
                    sigpass(p);
                else if (type == 1)
                    refpass(p);
                else
                    clnpass(p);
                last_plane = p;
                if (sty & J2K_CCP_CBLKSTY_RESET) mq.reset_contexts();
            }
        }
        return (int)k;
    }

    // Twice the coefficient: the decoded bits plus half of what the
    // undecoded bit-planes below them span.
    std::vector<int32_t> values() const {
        std::vector<int32_t> out(w * h);
        for (size_t i = 0; i < out.size(); ++i) {
            if (mag[i] == 0) continue;
            // Doubling keeps the half in integers. With mag 40 and low 3 the true magnitude lies
            // between 40 and 48; 2 * 40 + 8 = 88 is twice the midpoint 44. Fully decoded samples
            // have low 0 and get 2 * mag + 1.
            const int64_t v = 2 * (int64_t)mag[i] + ((int64_t)1 << low[i]);
            out[i] = (int32_t)(neg[i] ? -v : v);
        }
        return out;
    }
};

// ---------------------------------------------------------------- the comparison

struct Totals {
    size_t rows = 0, refused = 0, tiles = 0, ht_tiles = 0, blocks = 0, included = 0, truncated = 0;
    uint64_t passes = 0, segments = 0, raw_segments = 0, bytes = 0;
    // Non-zero coefficients of truncated blocks by the pass that decoded
    // their last bit, and those left above the block's last bit-plane.
    uint64_t by_last_pass[3] = {}, above_last_plane = 0;
    std::map<uint32_t, size_t> styles;  // included code-blocks per style
    // Folds one row's counters into the running sum. A counter added to the struct has to be added
    // here too, or the corpus totals will miss it.
    void add(const Totals &o) {
        rows += o.rows;
        refused += o.refused;
        tiles += o.tiles;
        ht_tiles += o.ht_tiles;
        blocks += o.blocks;
        included += o.included;
        truncated += o.truncated;
        passes += o.passes;
        segments += o.segments;
        raw_segments += o.raw_segments;
        bytes += o.bytes;
        for (int i = 0; i < 3; ++i) by_last_pass[i] += o.by_last_pass[i];
        above_last_plane += o.above_last_plane;
        for (auto &s : o.styles) styles[s.first] += s.second;
    }
};

struct T1Deleter {
    void operator()(tvx_t1_t *t) const { tvx_t1_destroy(t); }
};

std::string describe_segs(const std::vector<std::pair<uint32_t, uint32_t>> &s) {
    std::ostringstream o;
    for (size_t i = 0; i < s.size(); ++i) o << (i ? " " : "") << s[i].first << "p/" << s[i].second << "B";
    return o.str();
}

// A code-block as a band of a tile holds it.
struct BlockAt {
    // Mostly references into the tile, so a BlockAt must not outlive the visit that supplied it.
    const tvx_tccp_t &tccp;
    const tvx_tcd_band_t &band;
    tvx_tcd_cblk_dec_t &cb;
    int mb;               // magnitude bit-planes of the band
    const uint8_t *base;  // the tile's data
};

// Segments, passes, bytes and pieces as tier-2 left them, against the headers.
std::string compare_tier2(const BlockAt &at, const RefCblk &rc) {
    // An excluded block is compared as well: with no segments read from the headers, tier-2 must
    // hold none either.
    std::vector<std::pair<uint32_t, uint32_t>> want, got;
    std::vector<Piece> want_pieces, got_pieces;
    for (const RefSeg &s : rc.segs) {
        want.push_back({s.passes, s.bytes});
        want_pieces.insert(want_pieces.end(), s.pieces.begin(), s.pieces.end());
    }
    for (uint32_t s = 0; s < at.cb.real_num_segs; ++s)
        got.push_back({at.cb.segs[s].real_num_passes, at.cb.segs[s].len});
    // Chunk pointers become offsets from the tile's data, so this compares where the bytes lie and
    // not merely how many there are.
    for (uint32_t k = 0; k < at.cb.numchunks; ++k)
        got_pieces.push_back({(size_t)(at.cb.chunks[k].data - at.base), at.cb.chunks[k].len});
    if (want != got) return "headers give " + describe_segs(want) + ", tier-2 " + describe_segs(got);
    if (want_pieces.size() != got_pieces.size())
        return "tier-2 holds " + std::to_string(got_pieces.size()) + " pieces, not " +
               std::to_string(want_pieces.size());
    for (size_t k = 0; k < want_pieces.size(); ++k)
        if (want_pieces[k].offset != got_pieces[k].offset || want_pieces[k].len != got_pieces[k].len)
            return "piece " + std::to_string(k) + " at " + std::to_string(got_pieces[k].offset) + "+" +
                   std::to_string(got_pieces[k].len) + ", not " + std::to_string(want_pieces[k].offset) + "+" +
                   std::to_string(want_pieces[k].len);
    // A block with 2 missing planes in a band of 9 must have numbps 7. Without inclusion the
    // headers give no zbp, so there is nothing to compare.
    if (rc.included && (int)at.cb.numbps != at.mb - (int)rc.zbp)
        return "tier-2 numbps " + std::to_string(at.cb.numbps) + ", headers " + std::to_string(at.mb - (int)rc.zbp);
    return "";
}

// Tier-1's coefficients against the plain decoder's, on the pieces the
// headers name.
std::string compare_tier1(const BlockAt &at, const RefCblk &rc, tvx_t1_t *t1, Totals &tot) {
    const uint32_t sty = at.tccp.cblksty;
    // A region-of-interest shift moves coefficients up, adding that many bit-planes to decode.
    const int planes = at.mb - (int)rc.zbp + at.tccp.roishift;
    std::vector<CodedSeg> segs;
    for (const RefSeg &s : rc.segs) {
        CodedSeg cs{{}, s.passes};
        for (const Piece &pc : s.pieces)
            cs.bytes.insert(cs.bytes.end(), at.base + pc.offset, at.base + pc.offset + pc.len);
        segs.push_back(std::move(cs));
        tot.bytes += s.bytes;
    }
    const uint32_t w = (uint32_t)(at.cb.x1 - at.cb.x0), h = (uint32_t)(at.cb.y1 - at.cb.y0);
    auto plain = [&](uint32_t max_passes, int *ran) {
        PlainBlockDecoder d(w, h, (int)at.band.bandno, sty);
        *ran = d.run(planes, segs, max_passes);
        return d.values();
    };
    PlainBlockDecoder full(w, h, (int)at.band.bandno, sty);
    const int ran = full.run(planes, segs, UINT32_MAX);
    const std::vector<int32_t> want = full.values();
    if (ran < 0) return "a segment mixes raw and MQ passes";
    // run() stops early once a pass would fall below bit-plane 0, so a shorter count means the
    // headers promise more passes than the planes can hold.
    if (ran < (int)rc.passes) return "headers announce passes below bit-plane 0";
    ++tot.included;
    ++tot.styles[sty];
    tot.passes += (uint64_t)ran;
    tot.segments += segs.size();
    // A complete block has 3 * planes - 2 passes, 13 for 5 planes; fewer means that the stream cut
    // it short.
    if (ran < 3 * planes - 2) {
        ++tot.truncated;
        for (size_t i = 0; i < want.size(); ++i) {
            if (want[i] == 0) continue;
            ++tot.by_last_pass[full.last[i]];
            // A block cut after a significance pass leaves samples that were significant before
            // with their last bit one plane higher, as their refinement never came.
            if (full.low[i] > full.last_plane) ++tot.above_last_plane;
        }
    }
    for (size_t s = 0, k = 0; s < segs.size(); k += segs[s].passes, ++s) {
        int p;
        if ((sty & J2K_CCP_CBLKSTY_LAZY) && k >= 10 && PlainBlockDecoder::pass_type((uint32_t)k, planes, &p) != 2)
            ++tot.raw_segments;
    }

    tvx_event_mgr_t mgr{};
    // Tier-1 leaves its result in t1->data, which the next block overwrites; hence the copy below.
    if (!tvx_t1_decode_cblk(t1, &at.cb, at.band.bandno, (TVX_UINT32)at.tccp.roishift, sty, &mgr, nullptr, TVX_FALSE))
        return "tier-1 failed";
    const std::vector<int32_t> got(t1->data, t1->data + (size_t)w * h);
    if (got == want) return "";
    // Which prefix of the passes, if any, tier-1 stopped at.
    for (int n = ran - 1; n >= 0; --n) {
        int r;
        if (plain((uint32_t)n, &r) == got)
            return "tier-1 decodes as " + std::to_string(n) + " of " + std::to_string(ran) + " passes";
    }
    // The two vectors have equal size and are known to differ, so the search ends inside them.
    size_t k = 0;
    while (got[k] == want[k]) ++k;
    return "tier-1 gives " + std::to_string(got[k]) + " at (" + std::to_string(k % w) + "," + std::to_string(k / w) +
           "), the plain decoder " + std::to_string(want[k]) + " after " + std::to_string(ran) + " passes";
}

// One tile: the header reading, tier-2 and tier-1 of every code-block.
std::string check_tile(const tvxtest::TileVisit &v, tvx_t1_t *t1, Totals &tot) {
    ++tot.tiles;
    tvx_tcd_tile_t *tile = v.tile();
    for (uint32_t c = 0; c < tile->numcomps; ++c) {
        // One component in HT style skips the whole tile, as the plain decoder handles only MQ and
        // raw passes. The tile is counted and passes.
        if (v.tcp()->tccps[c].cblksty & J2K_CCP_CBLKSTY_HT) {
            ++tot.ht_tiles;
            return "";
        }
    }
    const std::string tile_name = "tile " + std::to_string(v.tile_no);
    // The reference reading needs the tile's band and precinct layout but none of tier-2's
    // results, so it can run first and name a header fault on its own.
    TileHeaders ref(v);
    const std::string why = ref.read_all();
    if (!why.empty()) return tile_name + ": header reader: " + why;

    tvxtest::Messages msgs;
    tvx_t2_t *t2 = tvx_t2_create(v.image(), v.cp());
    TVX_UINT32 read = 0;
    const bool ok = tvx_t2_decode_packets(v.tcd(), t2, v.tile_no, tile, v.tcp()->m_data, &read, v.tcp()->m_data_size,
                                          nullptr, &msgs.mgr);
    tvx_t2_destroy(t2);
    // Success alone is not enough: tier-2 must also have consumed the tile data to the last byte,
    // as the header reader did.
    if (!ok || read != v.tcp()->m_data_size)
        return tile_name + ": tier-2 failed after " + std::to_string(read) + " of " +
               std::to_string(v.tcp()->m_data_size) + " bytes: " + msgs.all_errors();

    for (uint32_t c = 0; c < tile->numcomps; ++c) {
        const tvx_tccp_t &tccp = v.tcp()->tccps[c];
        const tvx_tcd_tilecomp_t &tc = tile->comps[c];
        for (uint32_t r = 0; r < tc.numresolutions; ++r) {
            const tvx_tcd_resolution_t &res = tc.resolutions[r];
            for (uint32_t b = 0; b < res.numbands; ++b) {
                const tvx_tcd_band_t &band = res.bands[b];
                if (band_empty(band)) continue;
                // Step sizes are stored in one list, the lowest resolution first and then three
                // per resolution: r = 2 with bandno 1 gives 3 * 1 + 1 = 4.
                const uint32_t step = r == 0 ? 0 : 3 * (r - 1) + band.bandno;
                // Guard bits plus exponent less one: 2 guard bits and an exponent of 8 give 9
                // planes.
                const int mb = (int)tccp.numgbits + tccp.stepsizes[step].expn - 1;
                for (uint32_t p = 0; p < res.pw * res.ph; ++p) {
                    const tvx_tcd_precinct_t &prc = band.precincts[p];
                    // The key uses the band's index b, not bandno, because that is how packet()
                    // stored it.
                    auto it = ref.precincts.find({c, r, b, p});
                    if (!prc.cblks_made) {
                        // Only a precinct whose packets were all empty goes without records.
                        if (it != ref.precincts.end())
                            for (const RefCblk &rc : it->second->cblks)
                                if (rc.included)
                                    return tile_name + ": a precinct with included code-blocks has no records";
                        continue;
                    }
                    for (uint32_t i = 0; i < prc.cw * prc.ch; ++i) {
                        const BlockAt at{tccp, band, prc.cblks.dec[i], mb, v.tcp()->m_data};
                        std::ostringstream name;
                        name << tile_name << " c" << c << " r" << r << " b" << band.bandno << " p" << p << " cblk " << i
                             << " (" << at.cb.x0 << "," << at.cb.y0 << ")-(" << at.cb.x1 << "," << at.cb.y1 << "): ";
                        ++tot.blocks;
                        if (it == ref.precincts.end() || i >= it->second->cblks.size())
                            return name.str() + "no packet of its precinct was read";
                        const RefCblk &rc = it->second->cblks[i];
                        std::string bad = compare_tier2(at, rc);
                        // Tier-1 is compared only once tier-2 agrees; otherwise a wrong segment
                        // list would be reported as a decoding error.
                        if (bad.empty() && rc.included) bad = compare_tier1(at, rc, t1, tot);
                        if (!bad.empty()) return name.str() + bad;
                    }
                }
            }
        }
    }
    return "";
}

std::string check_stream(const std::string &path, tvx_t1_t *t1, Totals &tot) {
    bool refused = false;
    const std::string why = tvxtest::walk_tiles(
        tvxtest::read_file(path), [&](const tvxtest::TileVisit &v) { return check_tile(v, t1, tot); }, &refused);
    // A stream the decoder refuses is counted apart, so the printed summary shows how many rows
    // were not fully compared.
    if (refused) ++tot.refused;
    return why;
}

std::vector<tvxtest::ManifestRow> lossy_rows(const std::vector<tvxtest::ManifestRow> &all) {
    std::vector<tvxtest::ManifestRow> out;
    for (const auto &r : all) {
        // Keeps lossy codestream rows and drops those from the hostile and bench directories.
        if (r["kind"] != "j2k" || r["lossless"] != "0") continue;
        const std::string &d = r.manifest_dir;
        if (d.find("/hostile") != std::string::npos || d.find("/bench") != std::string::npos) continue;
        out.push_back(r);
    }
    return out;
}

std::string style_names(uint32_t s) {
    static const char *names[] = {"lazy", "reset", "termall", "vcausal", "pterm", "segsym"};
    std::string n;
    // Bit i of the style selects names[i], so 0x21 prints as lazy+segsym. Higher bits are not
    // shown.
    for (int i = 0; i < 6; ++i)
        if (s & (1u << i)) n += std::string(n.empty() ? "" : "+") + names[i];
    return n.empty() ? "plain" : n;
}

void print(const std::string &what, const Totals &t) {
    std::cout << what << ": " << t.rows << " rows (" << t.refused << " refused by the decoder), " << t.tiles
              << " tiles (" << t.ht_tiles << " HT, skipped), " << t.blocks << " code-blocks, " << t.included
              << " with data (" << t.truncated << " truncated), " << t.passes << " passes in " << t.segments
              << " segments (" << t.raw_segments << " raw), " << t.bytes
              << " bytes; non-zero coefficients of truncated blocks last decoded by " << t.by_last_pass[2]
              << " cleanup, " << t.by_last_pass[0] << " significance, " << t.by_last_pass[1] << " refinement passes, "
              << t.above_last_plane << " of them above the block's last bit-plane; by style:";
    for (auto &s : t.styles) std::cout << " " << style_names(s.first) << " " << s.second;
    std::cout << "\n";
}

TEST(CblkPasses, HeadersTierTwoAndTierOneAgreeOnEveryLossyRow) {
    TVX_REQUIRE_CORPUS();
    // One tier-1 handle serves all rows, so blocks of differing size and style follow one another
    // through the same buffers.
    std::unique_ptr<tvx_t1_t, T1Deleter> t1(tvx_t1_create(TVX_FALSE));
    ASSERT_NE(t1, nullptr);
    Totals all;
    for (const auto &row : lossy_rows(tvxtest::sampled(tvxtest::all_manifest_rows()))) {
        Totals t;
        t.rows = 1;
        const std::string why = check_stream(row.path(), t1.get(), t);
        // A failing row is reported and the loop goes on, so one run lists all rows that disagree.
        EXPECT_TRUE(why.empty()) << row.path() << ": " << why;
        all.add(t);
    }
    print("corpus", all);
    // The floors shrink with the sampling stride. They make the test fail if the corpus or the
    // filter yields too little, which would otherwise pass unnoticed.
    EXPECT_GT(all.rows, 200u / tvxtest::row_stride());
    EXPECT_GT(all.included, 10000u / tvxtest::row_stride());
    // Without raw segments the lazy branch of both decoders would go untested.
    EXPECT_GT(all.raw_segments, 0u);
}

// The streams on which this decoder and JasPer's disagree the most.
TEST(CblkPasses, FindingsAgreeToo) {
    const std::string dir = tvxtest::findings_dir();
    if (dir.empty()) GTEST_SKIP() << "findings not found (set TVX_FINDINGS, or keep them beside the corpus)";
    std::unique_ptr<tvx_t1_t, T1Deleter> t1(tvx_t1_create(TVX_FALSE));
    ASSERT_NE(t1, nullptr);
    const auto rows = lossy_rows(tvxtest::manifest_rows_under(dir));
    if (rows.empty()) GTEST_SKIP() << "no lossy rows under " << dir;
    for (const auto &row : rows) {
        Totals t;
        t.rows = 1;
        const std::string why = check_stream(row.path(), t1.get(), t);
        EXPECT_TRUE(why.empty()) << row.path() << ": " << why;
        // Totals are printed row by row here, unlike the corpus test, which prints only their sum.
        print(row["file"], t);
    }
}

}  // namespace
