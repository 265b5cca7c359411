// tvx_dump: shows what a JPEG 2000 codestream's headers say, as text or
// JSON, without decoding any sample.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codestream_walk.h"
#include "torvix.h"

namespace {

// Takes a raw JPEG 2000 codestream or a JP2 file, tells them apart by their first bytes, and
// prints what the headers say. A JP2 file first has its boxes listed; its first codestream box is
// then wrapped in a window, so both kinds of input end in the same codestream dump. That dump
// takes the main header from the library and the tile-parts from a separate walk over the same
// byte source. Every fact goes to standard output through one Out object, whose open sections,
// lists and items must be closed in reverse order. Errors go to standard error and come back as
// the exit status.
const char *const kUsage =
    "Usage: tvx_dump [--json] FILE\n"
    "\n"
    "Prints the main header of the JPEG 2000 codestream FILE (- for standard\n"
    "input) in readable form: image and tile geometry, components, coding style\n"
    "(COD, COC), quantisation (QCD, QCC), progression changes (POC), regions of\n"
    "interest (RGN), every main-header marker with its offset and length, and\n"
    "every tile-part with the markers of its header. Offsets count from the\n"
    "start of the codestream. Nothing is decoded.\n"
    "\n"
    "Options:\n"
    "  --json         print one JSON object instead of text\n"
    "  -V, --version  print the version and exit\n"
    "  -h, --help     print this help\n"
    "\n"
    "Exit status: 0 when the whole codestream could be walked, 1 when it could\n"
    "not (the reason goes to standard error, with what could be read on\n"
    "standard output), 2 for a usage error.\n";

// These values are the exit statuses that the help text promises, so scripts may depend on them.
enum { EXIT_FAIL = 1, EXIT_USAGE = 2 };

// ---------------------------------------------------------------- names

const char *marker_name(uint16_t code) {
    // A code without a case here still gets a name, "other". The JSON form and the main-header
    // table print the numeric code beside the name, while the text row of a tile-part shows only
    // name and offset.
    switch (code) {
        case 0xFF4F:
            return "SOC";
        case 0xFF50:
            return "CAP";
        case 0xFF51:
            return "SIZ";
        case 0xFF52:
            return "COD";
        case 0xFF53:
            return "COC";
        case 0xFF55:
            return "TLM";
        case 0xFF57:
            return "PLM";
        case 0xFF58:
            return "PLT";
        case 0xFF59:
            return "CPF";
        case 0xFF5C:
            return "QCD";
        case 0xFF5D:
            return "QCC";
        case 0xFF5E:
            return "RGN";
        case 0xFF5F:
            return "POC";
        case 0xFF60:
            return "PPM";
        case 0xFF61:
            return "PPT";
        case 0xFF63:
            return "CRG";
        case 0xFF64:
            return "COM";
        case 0xFF72:
            return "DFS";
        case 0xFF74:
            return "MCT";
        case 0xFF75:
            return "MCC";
        case 0xFF77:
            return "MCO";
        case 0xFF78:
            return "CBD";
        case 0xFF79:
            return "ATK";
        case 0xFF90:
            return "SOT";
        case 0xFF91:
            return "SOP";
        case 0xFF92:
            return "EPH";
        case 0xFF93:
            return "SOD";
        case 0xFFD9:
            return "EOC";
        case 0:
            return "unknown";
        default:
            return "other";
    }
}

const char *progression_name(TVX_PROG_ORDER p) {
    switch (p) {
        case TVX_LRCP:
            return "LRCP";
        case TVX_RLCP:
            return "RLCP";
        case TVX_RPCL:
            return "RPCL";
        case TVX_PCRL:
            return "PCRL";
        case TVX_CPRL:
            return "CPRL";
        default:
            return "unknown";
    }
}

// The style also decides what dump_tile_components prints: style 1 gives a single exponent and
// mantissa, the others one entry per sub-band, and style 0 has no mantissas.
const char *quantisation_name(TVX_UINT32 q) {
    switch (q) {
        case 0:
            return "none";
        case 1:
            return "scalar derived";
        case 2:
            return "scalar expounded";
        default:
            return "unknown";
    }
}

std::string block_style(TVX_UINT32 s) {
    // The order of the names is the bit order: bit b of the style selects names[b], so an entry
    // can't be moved. A style of 0x05 has bits 0 and 2 set and gives "bypass, termination on each
    // pass". Bits above 7 are ignored.
    static const char *const names[] = {"bypass",
                                        "reset",
                                        "termination on each pass",
                                        "vertically causal",
                                        "predictable termination",
                                        "segmentation symbols",
                                        "high-throughput",
                                        "mixed high-throughput"};
    std::string out;
    for (int b = 0; b < 8; ++b)
        if (s & (1u << b)) out += (out.empty() ? "" : ", ") + std::string(names[b]);
    return out.empty() ? "none" : out;
}

// Any mct other than 0 and 2 is taken as the standard colour transform, and the wavelet of
// component 0 then tells which: the reversible 5/3 goes with RCT, the 9/7 with ICT.
std::string transform_name(TVX_UINT32 mct, TVX_UINT32 qmfbid0) {
    if (mct == 0) return "none";
    if (mct == 2) return "custom (multi-component transform markers)";
    return qmfbid0 ? "reversible colour transform (RCT) over components 0 to 2"
                   : "irreversible colour transform (ICT) over components 0 to 2";
}

// ---------------------------------------------------------------- input

// A stream over a ByteSource, for the decoder's header reader.
struct SourceCursor {
    // Borrowed, so the source has to outlive the cursor and the stream that uses it.
    const tvxtool::ByteSource *src;
    // May lie beyond the end of the source after a skip or seek; cursor_read then reports the end.
    uint64_t pos;
};
// Signals the end, and a failed read, with -1 rather than 0. A read near the end is shortened:
// with 100 bytes, pos 90 and n 65536 it returns 10, and the next call returns -1. The position
// moves only after a successful read.
TVX_SIZE_T cursor_read(void *buf, TVX_SIZE_T n, void *u) {
    SourceCursor *c = static_cast<SourceCursor *>(u);
    uint64_t size = c->src->size();
    // This test has to come before the subtraction below, which is unsigned and would wrap if pos
    // were past the end.
    if (c->pos >= size || n == 0) return static_cast<TVX_SIZE_T>(-1);
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, size - c->pos));
    if (!c->src->read_at(c->pos, buf, k)) return static_cast<TVX_SIZE_T>(-1);
    c->pos += k;
    return k;
}
TVX_OFF_T cursor_skip(TVX_OFF_T n, void *u) {
    SourceCursor *c = static_cast<SourceCursor *>(u);
    // Refuses a backward skip to before the start. Adding 1 before negating keeps the most
    // negative offset from overflowing. With pos 10, a skip of -10 compares 9 with 10 and passes,
    // while -11 compares 10 with 10 and is refused.
    if (n < 0 && static_cast<uint64_t>(-(n + 1)) >= c->pos) return -1;
    // A negative n becomes a huge unsigned number, and the modular addition then moves the
    // position back by the right amount.
    c->pos += static_cast<uint64_t>(n);
    return n;
}
// The offset is absolute. There is no upper check, because a position past the end shows up at the
// next read.
TVX_BOOL cursor_seek(TVX_OFF_T n, void *u) {
    if (n < 0) return TVX_FALSE;
    static_cast<SourceCursor *>(u)->pos = static_cast<uint64_t>(n);
    return TVX_TRUE;
}

// A window of another source: the codestream inside a JP2 file.
class WindowSource : public tvxtool::ByteSource {
public:
    // Keeps a reference to the base, which must therefore outlive the window. Offsets passed to
    // read_at count from start, so the reader of a codestream inside a JP2 file sees it begin at
    // 0.
    WindowSource(const tvxtool::ByteSource &base, uint64_t start, uint64_t size)
        : base_(base), start_(start), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read_at(uint64_t off, void *buf, size_t n) const override {
        // Written with a subtraction because off + n could overflow. With a size of 100 and off
        // 90, a request for 20 bytes fails since only 10 remain; without this check it would run
        // on into the bytes after the window.
        if (off > size_ || n > size_ - off) return false;
        return base_.read_at(start_ + off, buf, n);
    }

private:
    const tvxtool::ByteSource &base_;
    uint64_t start_, size_;
};

// Reads n bytes as a big-endian number, so 00 00 01 02 gives 258. With n above 8 the leading bytes
// would be shifted out.
uint64_t be(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

struct Box {
    // The position counts from the start of the source, for nested boxes too, so the contents
    // begin at pos + head at any level.
    uint64_t pos, len;  // len includes the box header
    uint64_t head;      // 8, or 16 with the 64-bit length
    // Always four characters; list_boxes puts a question mark for each byte that is not printable
    // ASCII.
    std::string type;
};

// The boxes of [pos, size) of a JP2 file, the whole file by default; false
// with *why when one overruns.
bool list_boxes(const tvxtool::ByteSource &src, std::vector<Box> *boxes, std::string *why, uint64_t pos = 0,
                uint64_t size = UINT64_MAX) {
    // The parameter is an end offset, not a length. Clamping it makes the default mean the end of
    // the file.
    size = std::min(size, src.size());
    while (pos < size) {
        uint8_t h[16];
        if (!src.read_at(pos, h, 8)) {
            *why = "box header cut short at offset " + std::to_string(pos);
            return false;
        }
        uint64_t len = be(h, 4), head = 8;
        // Two length values are special in the box format: 1 means that a 64-bit length follows
        // the type, making the header 16 bytes, and 0 means that the box runs to the end of the
        // enclosing range.
        if (len == 1) {
            if (!src.read_at(pos + 8, h + 8, 8)) {
                *why = "box length cut short at offset " + std::to_string(pos);
                return false;
            }
            len = be(h + 8, 8);
            head = 16;
        } else if (len == 0) {
            len = size - pos;
        }
        // A length below the header size is refused, as a 64-bit length of 0 would otherwise leave
        // pos where it is and loop forever. The second test also catches a header that starts less
        // than 8 bytes before the end of a nested range, where the read itself may have succeeded.
        // Boxes found earlier stay in the vector for the caller to show.
        if (len < head || len > size - pos) {
            *why = "box at offset " + std::to_string(pos) + " claims " + std::to_string(len) + " bytes";
            return false;
        }
        std::string type;
        for (int i = 4; i < 8; ++i) type += (h[i] >= 0x20 && h[i] < 0x7F) ? static_cast<char>(h[i]) : '?';
        boxes->push_back({pos, len, head, type});
        pos += len;
    }
    return true;
}

// ---------------------------------------------------------------- output

// Collects the dump as nested JSON values, or prints text, through one
// interface, so that both forms always hold the same facts.
class Out {
public:
    explicit Out(bool json) : json_(json) {}
    ~Out() { fflush(stdout); }

    // What section, list and item open stays open until a matching end(). In JSON a section is an
    // object, so it takes named fields, and it needs a key, so it can't stand directly in a list.
    void section(const char *title) {
        if (json_) {
            key(title);
            open('{');
        } else {
            printf("%s%s:\n", indent().c_str(), title);
            ++depth_;
        }
    }
    // In JSON this is an array, so only items belong directly inside it. A field there would write
    // a key where JSON allows none, which is why callers report a "problem" after closing the
    // list.
    void list(const char *title) {
        if (json_) {
            key(title);
            open('[');
        } else {
            printf("%s%s:\n", indent().c_str(), title);
            ++depth_;
        }
    }
    // The label is printed in text only. In JSON the item is a nameless object, so callers have to
    // repeat the facts of the label as fields.
    void item(const std::string &label) {
        if (json_) {
            comma();
            open('{');
        } else {
            printf("%s%s\n", indent().c_str(), label.c_str());
            ++depth_;
        }
    }
    // Closes whatever was opened last. JSON takes the right bracket from the stack, while text
    // just drops the indent by one level.
    void end() {
        if (json_) {
            close();
        } else {
            --depth_;
        }
    }
    void field(const char *name, const std::string &value) {
        if (json_) {
            key(name);
            printf("%s", quote(value).c_str());
        } else {
            printf("%s%s: %s\n", indent().c_str(), name, value.c_str());
        }
    }
    // Needed for string literals: without this overload a const char pointer would convert to bool
    // in preference to std::string, and the value would print as "yes" or true.
    void field(const char *name, const char *value) { field(name, std::string(value)); }
    // Callers cast narrower integers to uint64_t, because a 32-bit argument converts equally well
    // to uint64_t and to bool and the call would be ambiguous.
    void field(const char *name, uint64_t value) {
        if (json_) {
            key(name);
            printf("%" PRIu64, value);
        } else {
            printf("%s%s: %" PRIu64 "\n", indent().c_str(), name, value);
        }
    }
    void field(const char *name, bool value) {
        if (json_) {
            key(name);
            printf("%s", value ? "true" : "false");
        } else {
            printf("%s%s: %s\n", indent().c_str(), name, value ? "yes" : "no");
        }
    }
    // A list of numbers: one line in text.
    void numbers(const char *name, const std::vector<uint64_t> &v, const char *sep = " ") {
        if (json_) {
            key(name);
            printf("[");
            // The commas are written here directly, as the array is opened and closed within this
            // call and never enters the bracket stack. The separator argument matters in text
            // only.
            for (size_t i = 0; i < v.size(); ++i) printf("%s%" PRIu64, i ? "," : "", v[i]);
            printf("]");
        } else {
            std::string s;
            for (size_t i = 0; i < v.size(); ++i) {
                if (i) s += sep;
                s += std::to_string(v[i]);
            }
            printf("%s%s: %s\n", indent().c_str(), name, s.c_str());
        }
    }
    // Text only: a table row.
    void line(const std::string &text) {
        // JSON drops the row, so whatever it says must also be given through fields in that mode.
        if (!json_) printf("%s%s\n", indent().c_str(), text.c_str());
    }
    bool json() const { return json_; }
    // Opens the outermost JSON object and finish() closes it; all other output has to come between
    // the two. Text has no such frame, so its top level stays unindented.
    void begin() {
        if (json_) open('{');
    }
    void finish() {
        if (json_) {
            close();
            printf("\n");
        }
    }

private:
    std::string indent() const { return std::string(2 * static_cast<size_t>(depth_), ' '); }
    // Called before each value or key. It prints a comma unless this is the first entry of the
    // innermost bracket, then clears the flag. For three fields in one object the flag is true,
    // false, false, giving two commas.
    void comma() {
        if (!first_.empty()) {
            if (!first_.back()) printf(",");
            first_.back() = false;
        }
    }
    void key(const char *name) {
        comma();
        printf("%s:", quote(name).c_str());
    }
    // Pushes on both stacks together, and close() pops both, so they always have the same height.
    // A newly opened bracket starts with its flag set, so no comma precedes its first entry.
    void open(char c) {
        printf("%c", c);
        closers_.push_back(c == '{' ? '}' : ']');
        first_.push_back(true);
    }
    void close() {
        printf("%c", closers_.back());
        closers_.pop_back();
        first_.pop_back();
    }
    static std::string quote(const std::string &s) {
        std::string q = "\"";
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                q += '\\';
                q += static_cast<char>(c);
            } else if (c < 0x20) {
                char b[8];
                snprintf(b, sizeof b, "\\u%04x", c);
                q += b;
            } else {
                q += static_cast<char>(c);
            }
        }
        return q + "\"";
    }

    bool json_;
    // Used for the indent of the text form only; it stays 0 in JSON mode.
    int depth_ = 0;
    // The closing brackets still owed, innermost last. Empty in text mode.
    std::vector<char> closers_;
    // One flag per open bracket: true until its first entry has been written.
    std::vector<bool> first_;
};

// A value up to 0xFFFF takes six characters and the terminator, which fits the buffer.
std::string hex16(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "0x%04X", v);
    return b;
}

// The component a COC, QCC or RGN segment of the main header names.
bool segment_component(const tvxtool::ByteSource &cs, const tvx_cstr_marker_t &m, TVX_UINT32 nbcomps,
                       TVX_UINT32 *compno) {
    uint8_t b[2];
    // The component index takes one byte when the image has fewer than 257 components and two
    // otherwise, the rule the standard sets for these segments.
    int n = nbcomps < 257 ? 1 : 2;
    // The index comes after the two-byte marker and the two-byte length, hence the offset of 4. A
    // segment too short to hold it returns false and leaves *compno unset.
    if (m.len < 4 + n || !cs.read_at(static_cast<uint64_t>(m.pos) + 4, b, static_cast<size_t>(n))) return false;
    *compno = static_cast<TVX_UINT32>(be(b, n));
    return true;
}

void dump_components(Out &out, const tvx_image_t *img) {
    out.list("components");
    for (TVX_UINT32 c = 0; c < img->numcomps; ++c) {
        const tvx_image_comp_t &k = img->comps[c];
        char label[160];
        snprintf(label, sizeof label, "component %u: %u-bit %s, sub-sampling %ux%u, %ux%u samples", c, k.prec,
                 k.sgnd ? "signed" : "unsigned", k.dx, k.dy, k.w, k.h);
        if (out.json()) {
            out.item(label);
            out.field("index", static_cast<uint64_t>(c));
            out.field("precision", static_cast<uint64_t>(k.prec));
            out.field("signed", k.sgnd != 0);
            out.field("dx", static_cast<uint64_t>(k.dx));
            out.field("dy", static_cast<uint64_t>(k.dy));
            out.field("width", static_cast<uint64_t>(k.w));
            out.field("height", static_cast<uint64_t>(k.h));
            out.end();
        } else {
            out.line(label);
        }
    }
    out.end();
}

// The three vectors are indexed by component and need nbcomps entries each. A set flag means that
// the main header has a COC, QCC or RGN segment for that component.
void dump_tile_components(Out &out, const tvx_codestream_info_t *info, const std::vector<bool> &coc,
                          const std::vector<bool> &qcc, const std::vector<bool> &rgn);

void dump_coding(Out &out, const tvx_codestream_info_t *info, const std::vector<bool> &coc,
                 const std::vector<bool> &qcc, const std::vector<bool> &rgn) {
    const tvx_tile_info_t &t = info->m_default_tile_info;
    out.section("coding style");
    out.field("progression", std::string(progression_name(t.prg)));
    out.field("layers", static_cast<uint64_t>(t.numlayers));
    // With no components there is no tccp_info[0] to look at, so a fixed value stands in for its
    // wavelet.
    out.field("component transform", transform_name(t.mct, info->nbcomps ? t.tccp_info[0].qmfbid : 1));
    // Bits 1 and 2 of the style announce SOP and EPH, so 0x06 gives yes for both. Bit 0 concerns
    // precincts and is looked at per component in dump_tile_components.
    out.field("SOP markers", (t.csty & 0x02) != 0);
    out.field("EPH markers", (t.csty & 0x04) != 0);
    // Text says "none" and leaves early. JSON goes on and prints an empty array instead, so the
    // key is present and has the same type whether or not there are changes.
    if (!out.json() && t.numpocs == 0) {
        out.field("progression changes", "none");
        // The section is closed before the tile-components are printed, since they stand beside it
        // and not inside it; the ordinary path below does the same.
        out.end();
        return dump_tile_components(out, info, coc, qcc, rgn);
    }
    out.list("progression changes");
    for (TVX_UINT32 i = 0; i < t.numpocs; ++i) {
        const tvx_poc_info_t &p = t.pocs[i];
        char label[200];
        snprintf(label, sizeof label, "%s: resolutions %u to %u, components %u to %u, layers up to %u (ends exclusive)",
                 progression_name(p.prg), p.resno0, p.resno1, p.compno0, p.compno1, p.layno1);
        out.item(label);
        if (out.json()) {
            out.field("progression", std::string(progression_name(p.prg)));
            out.field("resolution start", static_cast<uint64_t>(p.resno0));
            out.field("resolution end", static_cast<uint64_t>(p.resno1));
            out.field("component start", static_cast<uint64_t>(p.compno0));
            out.field("component end", static_cast<uint64_t>(p.compno1));
            out.field("layer end", static_cast<uint64_t>(p.layno1));
        }
        out.end();
    }
    // The first end() closes the list of changes, the second the coding style section.
    out.end();
    out.end();
    dump_tile_components(out, info, coc, qcc, rgn);
}

void dump_tile_components(Out &out, const tvx_codestream_info_t *info, const std::vector<bool> &coc,
                          const std::vector<bool> &qcc, const std::vector<bool> &rgn) {
    const tvx_tile_info_t &t = info->m_default_tile_info;
    out.list("tile-components");
    for (TVX_UINT32 c = 0; c < info->nbcomps; ++c) {
        const tvx_tccp_info_t &k = t.tccp_info[c];
        // Where the settings of a component come from is read from the flag vectors, not from k,
        // which holds only the values.
        out.item("component " + std::to_string(c) + (coc[c] ? " (COC)" : " (COD)") + (qcc[c] ? " (QCC)" : " (QCD)"));
        if (out.json()) {
            out.field("index", static_cast<uint64_t>(c));
            out.field("coding from", std::string(coc[c] ? "COC" : "COD"));
            out.field("quantisation from", std::string(qcc[c] ? "QCC" : "QCD"));
        }
        // There is one resolution more than there are decomposition levels, so 6 resolutions print
        // as 5. The test for 0 keeps the unsigned subtraction from wrapping.
        out.field("decomposition levels", static_cast<uint64_t>(k.numresolutions ? k.numresolutions - 1 : 0));
        // The sizes are stored as exponents: 6 and 5 print as 64x32.
        out.field("code-block", std::to_string(1u << k.cblkw) + "x" + std::to_string(1u << k.cblkh));
        out.field("code-block style", block_style(k.cblksty));
        out.field("wavelet", std::string(k.qmfbid ? "5/3 reversible" : "9/7 irreversible"));
        std::vector<uint64_t> prcw, prch;
        std::string prc;
        // Bounded by the array size as well as by the count, so a larger count can't read past
        // prcw and prch.
        for (TVX_UINT32 r = 0; r < k.numresolutions && r < TVX_MAX_RESOLUTIONS; ++r) {
            prcw.push_back(uint64_t(1) << k.prcw[r]);
            prch.push_back(uint64_t(1) << k.prch[r]);
            if (r) prc += ' ';
            prc.append(std::to_string(prcw.back())).append("x").append(std::to_string(prch.back()));
        }
        // Bit 0 of the component's style says that precinct sizes were given; without it they have
        // the default exponent of 15, which is 32768. JSON prints two arrays to be read by the
        // same index, text pairs them as in "128x128 256x256".
        if (k.csty & 1) {
            if (out.json()) {
                out.numbers("precinct widths", prcw);
                out.numbers("precinct heights", prch);
            } else {
                out.field("precincts per resolution", prc);
            }
        } else {
            out.field("precincts", std::string("default (32768x32768)"));
        }
        out.field("quantisation", std::string(quantisation_name(k.qntsty)));
        out.field("guard bits", static_cast<uint64_t>(k.numgbits));
        std::vector<uint64_t> expn, mant;
        // The derived style signals one step size from which those of the other sub-bands follow,
        // so only that one is shown. With numbands 16, style 2 lists 16 exponents and 16
        // mantissas, style 1 one of each.
        TVX_UINT32 bands = k.qntsty == 1 ? 1 : k.numbands;
        for (TVX_UINT32 b = 0; b < bands && b < TVX_MAX_BANDS; ++b) {
            expn.push_back(k.stepsizes_expn[b]);
            mant.push_back(k.stepsizes_mant[b]);
        }
        out.numbers(k.qntsty == 0 ? "dynamic range exponents per sub-band" : "step size exponents per sub-band", expn);
        if (k.qntsty != 0) out.numbers("step size mantissas per sub-band", mant);
        out.field("region of interest shift", static_cast<uint64_t>(k.roishift));
        // Lets a reader of the JSON tell an RGN segment with a shift of 0 from no segment at all,
        // which the shift alone can't show.
        if (out.json()) out.field("region of interest from RGN", static_cast<bool>(rgn[c]));
        out.end();
    }
    out.end();
}

void dump_markers(Out &out, const tvx_codestream_info_t *info) {
    out.list("main header markers");
    out.line("  offset  marker        length");
    for (TVX_UINT32 i = 0; i < info->marknum; ++i) {
        const tvx_cstr_marker_t &m = info->marker[i];
        char row[100];
        // The widths line up with the heading above: the offset is right-aligned in 8 columns and
        // the name padded to 6, so SIZ reads "SIZ   0xFF51".
        snprintf(row, sizeof row, "%8" PRId64 "  %-6s%s  %8d", static_cast<int64_t>(m.pos), marker_name(m.type),
                 hex16(m.type).c_str(), m.len);
        if (out.json()) {
            out.item(row);
            out.field("offset", static_cast<uint64_t>(m.pos));
            out.field("marker", std::string(marker_name(m.type)));
            out.field("code", static_cast<uint64_t>(m.type));
            out.field("length", static_cast<uint64_t>(m.len));
            out.end();
        } else {
            out.line(row);
        }
    }
    out.end();
}

void dump_tile_parts(Out &out, const tvxtool::CodestreamWalk &walk, uint64_t tiles) {
    out.list("tile-parts");
    // Starts with a zero for each tile, so a tile without any tile-part still shows in the list.
    // The cap of 1048576 entries bounds the memory when the header declares a huge grid.
    std::vector<uint64_t> per_tile(static_cast<size_t>(std::min<uint64_t>(tiles, 1u << 20)), 0);
    for (const tvxtool::TilePartHeader &tp : walk.tile_parts) {
        // A tile-part whose tile number lies outside the table is not counted, yet it is still
        // listed below.
        if (tp.tile < per_tile.size()) ++per_tile[tp.tile];
        std::string marks;
        for (const tvxtool::MarkerSegment &m : tp.markers)
            marks += std::string(marks.empty() ? "" : " ") + marker_name(m.code) + "@" + std::to_string(m.pos);
        char label[200];
        // The "of N" part is left out when the number of parts is 0. The temporary string behind
        // c_str() lives until the end of the whole call, so the pointer is still valid while
        // snprintf reads it.
        snprintf(label, sizeof label, "tile %u part %u%s: offset %" PRIu64 ", %" PRIu64 " bytes", tp.tile, tp.part,
                 tp.num_parts ? (" of " + std::to_string(tp.num_parts)).c_str() : "", tp.sot_pos,
                 tp.end_pos - tp.sot_pos);
        out.item(label);
        if (out.json()) {
            out.field("tile", static_cast<uint64_t>(tp.tile));
            out.field("part", static_cast<uint64_t>(tp.part));
            out.field("parts", static_cast<uint64_t>(tp.num_parts));
            out.field("offset", tp.sot_pos);
            out.field("length", tp.end_pos - tp.sot_pos);
            // The value as stored in the marker, beside the length worked out from the walk. The
            // two can differ, as a Psot of 0 means that the tile-part runs on to the end of the
            // codestream.
            out.field("Psot", static_cast<uint64_t>(tp.psot));
            // The SOD marker takes two bytes and the data follows it. An offset of 0 stands for a
            // header in which no SOD was found.
            out.field("data offset", tp.sod_pos ? tp.sod_pos + 2 : 0);
            out.list("markers");
            for (const tvxtool::MarkerSegment &m : tp.markers) {
                out.item("");
                out.field("offset", m.pos);
                out.field("marker", std::string(marker_name(m.code)));
                out.field("code", static_cast<uint64_t>(m.code));
                out.field("length", static_cast<uint64_t>(m.len));
                out.end();
            }
            out.end();
        } else {
            out.line("header: " + marks);
        }
        out.end();
    }
    out.end();
    out.numbers("tile-parts per tile", per_tile);
    if (walk.ends_with_eoc) out.field("EOC offset", walk.eoc_pos);
}

// Adds a newline only when the message has none. Messages go to standard error, so that the JSON
// on standard output stays parseable.
void on_error(const char *msg, void *) { fprintf(stderr, "[ERROR] %s%s", msg, strchr(msg, '\n') ? "" : "\n"); }
void on_warning(const char *msg, void *) { fprintf(stderr, "[WARNING] %s%s", msg, strchr(msg, '\n') ? "" : "\n"); }
void on_silence(const char *, void *) {}

// The codestream in `cs`: its header through the library, its tile-parts by
// walking them. Returns the exit status.
int dump_codestream(Out &out, const tvxtool::ByteSource &cs) {
    // The raw codestream codec serves JP2 files too, because dump_jp2 passes a window that begins
    // at the codestream itself.
    tvx_codec_t codec = tvx_create_decompress(TVX_CODEC_J2K);
    if (!codec) {
        fprintf(stderr, "[ERROR] cannot create a decoder\n");
        return EXIT_FAIL;
    }
    tvx_set_error_handler(codec, on_error, nullptr);
    tvx_set_warning_handler(codec, on_warning, nullptr);
    tvx_set_info_handler(codec, on_silence, nullptr);
    tvx_dparameters_t params;
    tvx_set_default_decoder_parameters(&params);
    params.flags |= TVX_DPARAMETERS_DUMP_FLAG;
    tvx_setup_decoder(codec, &params);
    // The stream calls back into this local variable, so it has to be destroyed before the
    // function returns.
    SourceCursor cursor{&cs, 0};
    tvx_stream_t stream = tvx_stream_create(65536, TVX_TRUE);
    tvx_image_t *img = nullptr;
    tvx_codestream_info_t *info = nullptr;
    int status = 0;
    if (stream) {
        tvx_stream_set_user_data(stream, &cursor, nullptr);
        tvx_stream_set_user_data_length(stream, cs.size());
        tvx_stream_set_read_function(stream, cursor_read);
        tvx_stream_set_skip_function(stream, cursor_skip);
        tvx_stream_set_seek_function(stream, cursor_seek);
    }
    // The order of the tests matters: the header is read only if there is a stream, and the
    // codestream information is fetched only once the header has been read. A failure at any step
    // goes on to the clean-up below rather than returning.
    if (!stream || !tvx_read_header(stream, codec, &img) || !(info = tvx_get_cstr_info(codec))) {
        fprintf(stderr, "[ERROR] cannot read the codestream header\n");
        status = EXIT_FAIL;
    } else {
        out.field("codestream bytes", cs.size());
        char geometry[160];
        // The size is the difference of the grid corners: x0 = 8 and x1 = 648 print as a width of
        // 640.
        snprintf(geometry, sizeof geometry, "%ux%u at (%u,%u), %u component%s", img->x1 - img->x0, img->y1 - img->y0,
                 img->x0, img->y0, img->numcomps, img->numcomps == 1 ? "" : "s");
        out.section("image");
        if (!out.json()) out.line(geometry);
        out.field("x0", static_cast<uint64_t>(img->x0));
        out.field("y0", static_cast<uint64_t>(img->y0));
        out.field("x1", static_cast<uint64_t>(img->x1));
        out.field("y1", static_cast<uint64_t>(img->y1));
        out.field("capabilities (Rsiz)", hex16(info->rsiz));
        out.end();
        out.section("tiles");
        out.field("size", std::to_string(info->tdx) + "x" + std::to_string(info->tdy));
        out.field("origin", "(" + std::to_string(info->tx0) + "," + std::to_string(info->ty0) + ")");
        out.field("grid", std::to_string(info->tw) + "x" + std::to_string(info->th));
        // The cast widens the product to 64 bits; a grid of 65536 by 65536 would not fit in 32.
        out.field("count", static_cast<uint64_t>(info->tw) * info->th);
        out.end();
        dump_components(out, img);

        std::vector<bool> coc(info->nbcomps), qcc(info->nbcomps), rgn(info->nbcomps);
        for (TVX_UINT32 i = 0; i < info->marknum; ++i) {
            TVX_UINT32 c;
            uint16_t type = info->marker[i].type;
            // The conditions rely on their order: c is set only when segment_component returns
            // true, and it must be checked against nbcomps before it indexes a vector. A segment
            // that names no existing component is passed over.
            if ((type == 0xFF53 || type == 0xFF5D || type == 0xFF5E) &&
                segment_component(cs, info->marker[i], info->nbcomps, &c) && c < info->nbcomps)
                (type == 0xFF53 ? coc : type == 0xFF5D ? qcc : rgn)[c] = true;
        }
        dump_coding(out, info, coc, qcc, rgn);
        dump_markers(out, info);
        // The walk starts where the library says the main header ends, and its offsets count from
        // the start of cs like those of the library.
        tvxtool::CodestreamWalk walk = tvxtool::walk_tile_parts(cs, static_cast<uint64_t>(info->main_head_end));
        dump_tile_parts(out, walk, static_cast<uint64_t>(info->tw) * info->th);
        // The tile-parts found before the trouble have been printed by now. The reason goes both
        // into the dump and to standard error.
        if (!walk.error.empty()) {
            out.field("problem", walk.error);
            fprintf(stderr, "[ERROR] %s\n", walk.error.c_str());
            status = EXIT_FAIL;
        }
    }
    // Reached after success and failure alike, so info, img and stream may still be null here.
    tvx_destroy_cstr_info(&info);
    tvx_image_destroy(img);
    tvx_stream_destroy(stream);
    tvx_destroy_codec(codec);
    return status;
}

// What one box of a JP2 file says: the file type, the header boxes and
// their fields. Boxes whose contents are cut short say so.
void dump_box_contents(Out &out, const tvxtool::ByteSource &src, const Box &b, int depth);

// Calls itself through dump_box_contents for super-boxes; depth is 0 for the boxes of the file and
// grows by one with each level.
void dump_boxes(Out &out, const tvxtool::ByteSource &src, const std::vector<Box> &boxes, int depth) {
    for (const Box &b : boxes) {
        char label[120];
        snprintf(label, sizeof label, "'%s' at offset %" PRIu64 ", %" PRIu64 " bytes", b.type.c_str(), b.pos, b.len);
        out.item(label);
        if (out.json()) {
            out.field("type", b.type);
            out.field("offset", b.pos);
            out.field("length", b.len);
        }
        dump_box_contents(out, src, b, depth);
        out.end();
    }
}

void dump_box_contents(Out &out, const tvxtool::ByteSource &src, const Box &b, int depth) {
    // The subtraction can't wrap, as list_boxes accepts only boxes at least as long as their
    // header.
    const uint64_t body = b.pos + b.head, n = b.len - b.head;
    if (b.type == "jp2h" || b.type == "res ") {
        // Super-boxes: their boxes, one level down (deeper nesting is not JP2).
        if (depth > 1) return;
        std::vector<Box> inner;
        std::string why;
        // The last argument is the end of the contents, not their length. Inner boxes read before
        // an error are still shown, and the problem follows after the list is closed.
        const bool ok = list_boxes(src, &inner, &why, body, body + n);
        out.list("boxes");
        dump_boxes(out, src, inner, depth + 1);
        out.end();
        if (!ok) out.field("problem", why);
        return;
    }
    // The fields read below fit in the first 64 KiB of any box.
    std::vector<uint8_t> d(static_cast<size_t>(std::min<uint64_t>(n, 65536)));
    // An empty box skips the read and carries on with a length of 0, so that the checks below can
    // report it as cut short.
    if (!d.empty() && !src.read_at(body, d.data(), d.size())) return;
    const size_t len = d.size();
    // Does no bounds check of its own: the caller must make sure that four bytes from at are
    // there.
    auto fourcc = [&](size_t at) {
        std::string t;
        for (size_t i = at; i < at + 4; ++i) t += (d[i] >= 0x20 && d[i] < 0x7F) ? static_cast<char>(d[i]) : '?';
        return t;
    };
    // Returns true when the contents are too short, after saying so, and the caller then leaves.
    // An ihdr box with 10 bytes gives "cut short: 10 bytes, 14 needed".
    auto cut = [&](size_t need) {
        if (len >= need) return false;
        out.field("problem", "cut short: " + std::to_string(len) + " bytes, " + std::to_string(need) + " needed");
        return true;
    };
    // The low seven bits hold the depth minus one and the top bit the sign, so 0x07 is "8-bit
    // unsigned" and 0x87 "8-bit signed".
    auto depth_of = [](uint8_t v) {
        return std::to_string((v & 0x7F) + 1) + "-bit " + ((v & 0x80) ? "signed" : "unsigned");
    };
    if (b.type == "ftyp") {
        if (cut(8)) return;
        out.field("brand", fourcc(0));
        out.field("minor version", be(&d[4], 4));
        std::string compat;
        // The compatible brands follow the brand and the version, four bytes each; one to three
        // bytes left at the end are ignored.
        for (size_t at = 8; at + 4 <= len; at += 4) compat += (compat.empty() ? "" : " ") + fourcc(at);
        out.field("compatible", compat);
    } else if (b.type == "ihdr") {
        if (cut(14)) return;
        out.field("height", be(&d[0], 4));
        out.field("width", be(&d[4], 4));
        out.field("components", be(&d[8], 2));
        // The value 0xFF means that the components differ in depth, and that a bpcc box lists
        // them.
        out.field("depth", d[10] == 0xFF ? std::string("per component (bpcc)") : depth_of(d[10]));
        out.field("compression", static_cast<uint64_t>(d[11]));
        out.field("colour space unknown", d[12] != 0);
        out.field("intellectual property", d[13] != 0);
    } else if (b.type == "bpcc") {
        std::string text;
        for (size_t i = 0; i < len; ++i) text += (i ? ", " : "") + depth_of(d[i]);
        out.field("depths", text);
    } else if (b.type == "colr") {
        if (cut(3)) return;
        const unsigned meth = d[0];
        out.field("method", meth == 1   ? std::string("enumerated")
                            : meth == 2 ? std::string("restricted ICC profile")
                            : meth == 3 ? std::string("any ICC profile")
                                        : "unknown (" + std::to_string(meth) + ")");
        out.field("precedence", static_cast<uint64_t>(d[1]));
        out.field("approximation", static_cast<uint64_t>(d[2]));
        if (meth == 1) {
            // A second check, since only the enumerated method has a four-byte number after the
            // three bytes already tested.
            if (cut(7)) return;
            const uint64_t cs = be(&d[3], 4);
            const char *name = cs == 12   ? "CMYK"
                               : cs == 14 ? "CIELab"
                               : cs == 16 ? "sRGB"
                               : cs == 17 ? "greyscale"
                               : cs == 18 ? "sYCC"
                               : cs == 24 ? "e-sYCC"
                                          : nullptr;
            out.field("colour space", name ? std::string(name) : "other (" + std::to_string(cs) + ")");
            out.field("enumerated value", cs);
        } else {
            // Taken from n and not from len, which stops at 65536, so a larger profile still shows
            // its full size.
            out.field("profile bytes", n - 3);
        }
    } else if (b.type == "pclr") {
        if (cut(3)) return;
        const uint64_t entries = be(&d[0], 2), cols = d[2];
        out.field("entries", entries);
        out.field("columns", cols);
        // The column count has to be read before it is known how many depth bytes must follow: 3
        // columns need 6 bytes in all. The palette entries after them are not printed.
        if (cut(3 + cols)) return;
        std::string text;
        for (size_t i = 0; i < cols; ++i) text += (i ? ", " : "") + depth_of(d[3 + i]);
        out.field("column depths", text);
    } else if (b.type == "cmap") {
        out.list("channels");
        for (size_t at = 0; at + 4 <= len; at += 4) {
            const uint64_t cmp = be(&d[at], 2), mtyp = d[at + 2], pcol = d[at + 3];
            std::string label = "component " + std::to_string(cmp) +
                                (mtyp == 1 ? ", palette column " + std::to_string(pcol) : std::string(", direct"));
            out.item(label);
            if (out.json()) {
                out.field("component", cmp);
                out.field("palette", mtyp == 1);
                out.field("column", pcol);
            }
            out.end();
        }
        out.end();
    } else if (b.type == "cdef") {
        if (cut(2)) return;
        const uint64_t count = be(&d[0], 2);
        out.field("definitions", count);
        out.list("channels");
        // Stops at the declared count or at the end of the data, whichever comes first. A count of
        // 4 in a 20-byte box gives three entries, at 2, 8 and 14.
        for (size_t i = 0, at = 2; i < count && at + 6 <= len; ++i, at += 6) {
            const uint64_t cn = be(&d[at], 2), typ = be(&d[at + 2], 2), asoc = be(&d[at + 4], 2);
            const std::string kind = typ == 0       ? "colour"
                                     : typ == 1     ? "opacity"
                                     : typ == 2     ? "premultiplied opacity"
                                     : typ == 65535 ? "unspecified"
                                                    : "reserved " + std::to_string(typ);
            const std::string with = asoc == 0       ? "the whole image"
                                     : asoc == 65535 ? "no colour"
                                                     : "colour " + std::to_string(asoc);
            out.item("channel " + std::to_string(cn) + ": " + kind + ", for " + with);
            if (out.json()) {
                out.field("channel", cn);
                out.field("type", typ);
                out.field("association", asoc);
            }
            out.end();
        }
        out.end();
    }
}

// A JP2 file: its boxes, with what the header boxes say, then the
// codestream of its first codestream box.
int dump_jp2(Out &out, const tvxtool::ByteSource &src) {
    out.field("container", std::string("JP2 file"));
    std::vector<Box> boxes;
    std::string why;
    bool ok = list_boxes(src, &boxes, &why);
    out.list("boxes");
    dump_boxes(out, src, boxes, 0);
    out.end();
    // Checked only after the boxes read so far have been printed. The codestream is not looked at
    // in that case, even if its box was among them.
    if (!ok) {
        out.field("problem", why);
        fprintf(stderr, "[ERROR] %s\n", why.c_str());
        return EXIT_FAIL;
    }
    for (const Box &b : boxes) {
        if (b.type != "jp2c") continue;
        // The window leaves out the box header, so offsets in the codestream dump count from the
        // SOC marker. Adding the codestream offset printed next turns them into file offsets.
        WindowSource cs(src, b.pos + b.head, b.len - b.head);
        out.field("codestream offset", b.pos + b.head);
        out.section("codestream");
        int status = dump_codestream(out, cs);
        // The section is closed whatever the status, or the JSON brackets would not match.
        // Returning here means that any further codestream boxes appear in the box list only.
        out.end();
        return status;
    }
    fprintf(stderr, "[ERROR] the JP2 file holds no codestream box\n");
    return EXIT_FAIL;
}

}  // namespace

int main(int argc, char **argv) {
    bool json = false;
    std::string path;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "-V" || a == "--version") {
            printf("tvx_dump %s (Torvix library %s)\n", TVX_VERSION_STRING, tvx_version());
            return 0;
        } else if (a == "--json") {
            json = true;
        } else if ((a.size() > 1 && a[0] == '-') || !path.empty()) {
            fprintf(stderr, "[ERROR] %s \"%s\"\nRun tvx_dump -h for help.\n",
                    path.empty() ? "unknown option" : "one file only, not also", a.c_str());
            return EXIT_USAGE;
        } else {
            path = a;
        }
    }
    if (path.empty()) {
        fprintf(stderr, "[ERROR] no file given\nRun tvx_dump -h for help.\n");
        return EXIT_USAGE;
    }

    // Declared before src and so destroyed after it, which keeps the buffer alive as long as the
    // source that was given its address.
    std::vector<uint8_t> bytes;
    std::unique_ptr<tvxtool::ByteSource> src;
    if (path == "-") {
        // Standard input is read to its end first, because the dump reads at arbitrary offsets and
        // a pipe can't be rewound.
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        src = std::make_unique<tvxtool::MemorySource>(bytes.data(), bytes.size());
    } else {
        auto f = std::make_unique<tvxtool::FileSource>(path);
        if (!f->ok()) {
            fprintf(stderr, "[ERROR] cannot open %s: %s\n", path.c_str(), f->error().c_str());
            return EXIT_FAIL;
        }
        src = std::move(f);
    }
    uint8_t head[12] = {0};
    // A file shorter than 12 bytes fills only part of head. It can then still pass as a
    // codestream, which needs two bytes, but not as a JP2 file, whose signature is compared in
    // full.
    size_t n = static_cast<size_t>(std::min<uint64_t>(src->size(), sizeof head));
    src->read_at(0, head, n);
    static const uint8_t jp2_signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    const bool codestream = n >= 2 && head[0] == 0xFF && head[1] == 0x4F;
    const bool jp2 = n == sizeof head && memcmp(head, jp2_signature, sizeof head) == 0;
    if (!codestream && !jp2) {
        fprintf(stderr, "[ERROR] %s is neither a JPEG 2000 codestream nor a JP2 file\n",
                path == "-" ? "standard input" : path.c_str());
        return EXIT_FAIL;
    }
    // Created only after the input has been recognised, so the failures above leave standard
    // output empty. From here on errors are carried in status, so that finish() still closes the
    // JSON object.
    Out out(json);
    out.begin();
    out.field("file", path == "-" ? std::string("standard input") : path);
    out.field("bytes", src->size());
    int status;
    if (codestream) {
        out.field("container", std::string("raw codestream"));
        status = dump_codestream(out, *src);
    } else {
        status = dump_jp2(out, *src);
    }
    out.finish();
    return status;
}
