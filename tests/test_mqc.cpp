/*
 * Checks the MQ arithmetic decoder and the raw bit reader of mqc.h against state tables, fixed
 * register values, and streams written by the encoder and bit packer of entropy_test_writers.h. A
 * decoding test copies its bytes into a Segment, sets context states where it needs them, starts a
 * decoder on the bytes, reads decisions and calls tvq_mqc_finish_dec. That last call matters
 * because starting overwrites the two bytes after the segment with 0xFF and finishing puts them
 * back. Context states are pointers into one table shared by the decoders, so tests compare them
 * as entry numbers counted from entry 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "entropy_test_writers.h"
#include "mqc.h"

namespace {

using tvxtest::kQe;
using RefMqEncoder = tvxtest::MqEncoder;

// A segment in an allocation of exactly len + 2 bytes, so that any read
// beyond the borrowed pair is caught by the address sanitizer.
struct Segment {
    std::unique_ptr<uint8_t[]> mem;
    // Length of the coded data alone; the two spare bytes at mem[len] and mem[len + 1] are not
    // counted.
    uint32_t len;
    // The two trailing values differ from each other and from 0xFF, so a test can tell restored
    // bytes from bytes left as the artificial marker or put back in the wrong order.
    Segment(const std::vector<uint8_t> &bytes, uint8_t after0 = 0x5A, uint8_t after1 = 0xC3)
        : mem(new uint8_t[bytes.size() + 2]), len(static_cast<uint32_t>(bytes.size())) {
        // An empty vector may return a null data(), which memcpy must not be given even for a
        // length of zero.
        if (!bytes.empty()) memcpy(mem.get(), bytes.data(), bytes.size());
        mem[len] = after0;
        mem[len + 1] = after1;
    }
    uint8_t *data() { return mem.get(); }
};

// The reset must come first, since it moves all contexts to entry 0 and would undo the three
// settings. The arguments after the context are the MPS value and the state number, and the entry
// is twice the state plus the MPS: context 18 lands on entry 92, context 17 on 6 and context 0 on
// 8.
void full_reset(tvx_mqc_t *mqc) {
    tvx_mqc_resetstates(mqc);
    tvx_mqc_setstate(mqc, 18, 0, 46);
    tvx_mqc_setstate(mqc, 17, 0, 3);
    tvx_mqc_setstate(mqc, 0, 0, 4);
}

// Entry index of a state; after a reset every context points at entry 0.
ptrdiff_t entry_of(const tvx_mqc_state_t *s) {
    // A freshly reset decoder serves only to find the table's first entry. The subtraction is
    // valid because its pointers and s lie in the same array.
    tvx_mqc_t m{};
    tvx_mqc_resetstates(&m);
    return s - m.ctxs[0];
}

// The table has two entries per probability state, one for each MPS value, so entry e stands for
// state e / 2 with MPS e % 2. A state whose switch flag is set flips the MPS on an LPS, and the
// table expresses that by pointing nlps at the entry of the other parity. From entry 0, for
// example, an LPS leads to entry 3: state 1 with MPS 1.
TEST(Mqc, StateTableFoldsMpsExchange) {
    tvx_mqc_t m{};
    tvx_mqc_resetstates(&m);
    const tvx_mqc_state_t *base = m.ctxs[0];
    for (int e = 0; e < 94; ++e) {
        SCOPED_TRACE(e);
        const int k = e / 2, mps = e % 2;
        tvx_mqc_setstate(&m, 1, static_cast<TVX_UINT32>(mps), k);
        const tvx_mqc_state_t *s = m.ctxs[1];
        ASSERT_EQ(s - base, e);
        EXPECT_EQ(s->qeval, kQe[k].qe);
        EXPECT_EQ(s->mps, static_cast<uint32_t>(mps));
        EXPECT_EQ(s->nmps - base, static_cast<ptrdiff_t>(2 * kQe[k].nmps + mps));
        EXPECT_EQ(s->nlps - base, static_cast<ptrdiff_t>(2 * kQe[k].nlps + (kQe[k].sw ? 1 - mps : mps)));
    }
    struct Row {
        int entry;
        uint32_t qeval, mps;
        int nmps, nlps;
    };
    // Written out as numbers, so these rows do not depend on kQe, which the loop above relies on.
    // Entry 90 stays put on an MPS and falls back to 86 on an LPS; entries 92 and 93 lead only to
    // themselves.
    const Row rows[] = {{0, 0x5601, 0, 2, 3},    {1, 0x5601, 1, 3, 2},   {2, 0x3401, 0, 4, 12},
                        {6, 0x0AC1, 0, 8, 24},   {8, 0x0521, 0, 10, 58}, {90, 0x0001, 0, 90, 86},
                        {92, 0x5601, 0, 92, 92}, {93, 0x5601, 1, 93, 93}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.entry);
        const tvx_mqc_state_t *s = base + r.entry;
        EXPECT_EQ(s->qeval, r.qeval);
        EXPECT_EQ(s->mps, r.mps);
        EXPECT_EQ(s->nmps - base, r.nmps);
        EXPECT_EQ(s->nlps - base, r.nlps);
    }
}

// The passes' one-word contexts: every row says what the record's entry of
// the same number says, and its successors are the record's successors.
TEST(Mqc, PassTableFollowsTheRecordTable) {
    tvx_mqc_t m{};
    tvx_mqc_resetstates(&m);
    const tvx_mqc_state_t *base = m.ctxs[0];
    // next[0] is the row's own context word; next[1] and next[2] are the words to continue with
    // after an MPS and after an LPS. A decision can thus replace the context by a plain copy,
    // without going back to the record table.
    const auto word_of = [&](ptrdiff_t e) { return tvx_mqc_pass_states[static_cast<size_t>(e)].next[0]; };
    for (ptrdiff_t e = 0; e < 94; ++e) {
        SCOPED_TRACE(e);
        const tvx_mqc_state_t *s = base + e;
        const tvx_mqc_pass_ctx_t w = word_of(e);
        EXPECT_EQ(static_cast<uint32_t>(w), s->qeval << 16);
        EXPECT_EQ((w >> 32) & 0xFFFF, s->mps);
        // The top 16 bits hold the row's offset in bytes, not its number, so the offset of entry
        // 93 must still fit in 16 bits. A change to the size of tvx_mqc_pass_state_t changes these
        // words too.
        EXPECT_EQ(w >> 48, static_cast<uint64_t>(e) * sizeof(tvx_mqc_pass_state_t));
        EXPECT_EQ(tvx_mqc_pass_states[static_cast<size_t>(e)].next[1], word_of(s->nmps - base));
        EXPECT_EQ(tvx_mqc_pass_states[static_cast<size_t>(e)].next[2], word_of(s->nlps - base));
    }
}

TEST(Mqc, FullContextReset) {
    tvx_mqc_t m{};
    full_reset(&m);
    for (int cx = 0; cx < TVX_MQC_NUMCTXS; ++cx) {
        // Twice the state number with MPS 0: state 4 gives 8, state 3 gives 6, state 46 gives 92.
        const ptrdiff_t want = cx == 0 ? 8 : cx == 17 ? 6 : cx == 18 ? 92 : 0;
        EXPECT_EQ(entry_of(m.ctxs[cx]), want) << cx;
    }
}

struct InitCase {
    const char *name;
    std::vector<uint8_t> bytes;
    // The code register and the count of bits left before the next byte is needed, both as they
    // stand after initialisation has already shifted by 7.
    uint32_t c, ct;
    ptrdiff_t bp;  // offset from start
    uint32_t markers;
};

// For the bytes 0x12 0x34 the register is built as (0x120000 + 0x3400) << 7 = 0x091A0000, and 8 -
// 7 leaves ct at 1. A byte after 0xFF carries only seven new bits, so it is added shifted by 9
// instead of 8 and ct ends at 0. A following byte above 0x8F is a marker: bp stays on the 0xFF,
// 0xFF00 is added instead and the marker count goes up.
TEST(Mqc, InitDecTable) {
    const InitCase cases[] = {
        {"single 0x00", {0x00}, 0x7F8000, 1, 1, 0},
        {"empty segment meets the artificial marker", {}, 0x7FFF8000, 1, 0, 1},
        {"stuffed byte after 0xFF", {0xFF, 0x7F}, 0x7FFF0000, 0, 1, 0},
        {"segment of one 0xFF", {0xFF}, 0x7FFF8000, 1, 0, 1},
        {"real marker in the data", {0xFF, 0x90, 0x00}, 0x7FFF8000, 1, 0, 1},
        {"two plain bytes", {0x12, 0x34}, 0x091A0000, 1, 1, 0},
        {"0xFF followed by 0x8F is stuffing", {0xFF, 0x8F}, (0xFF0000u + (0x8Fu << 9)) << 7, 0, 1, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Segment seg(tc.bytes);
        tvx_mqc_t m{};
        full_reset(&m);
        // A leftover count, to show that initialisation starts counting afresh instead of adding
        // to what an earlier segment left.
        m.end_of_byte_stream_counter = 77;
        tvx_mqc_init_dec(&m, seg.data(), seg.len, TVX_COMMON_CBLK_DATA_EXTRA);
        EXPECT_EQ(m.c, tc.c);
        EXPECT_EQ(m.a, 0x8000u);
        EXPECT_EQ(m.ct, tc.ct);
        EXPECT_EQ(m.bp - seg.data(), tc.bp);
        EXPECT_EQ(m.end_of_byte_stream_counter, tc.markers);
        EXPECT_EQ(m.curctx, &m.ctxs[0]);
        EXPECT_EQ(m.start, seg.data());
        EXPECT_EQ(m.end, seg.data() + seg.len);
        // While decoding runs, the borrowed pair reads as 0xFF 0xFF, a marker that stops byte
        // input without a length check for each byte.
        EXPECT_EQ(seg.data()[seg.len], 0xFF);
        EXPECT_EQ(seg.data()[seg.len + 1], 0xFF);
        tvq_mqc_finish_dec(&m);
        EXPECT_EQ(seg.data()[seg.len], 0x5A);
        EXPECT_EQ(seg.data()[seg.len + 1], 0xC3);
    }
}

// Initialisation leaves a = 0x8000, c = 0x7F8000 and ct = 1. Subtracting Qe 0x5601 gives a =
// 0x29FF, and the top half of c, 0x7F, is below Qe. Since a is also below Qe, the exchange makes
// this an MPS: the result is 0 and the state moves to entry 2. The interval becomes 0x5601, and
// one shift yields a = 0xAC02, c = 0xFF0000 and ct = 0. No byte is fetched until another shift is
// needed.
TEST(Mqc, FirstDecisionOnZeroByte) {
    Segment seg({0x00});
    tvx_mqc_t m{};
    tvx_mqc_resetstates(&m);
    tvx_mqc_init_dec(&m, seg.data(), seg.len, 2);
    m.curctx = &m.ctxs[3];
    EXPECT_EQ(tvx_mqc_decode_symbol(&m), 0u);
    EXPECT_EQ(entry_of(m.ctxs[3]), 2);
    EXPECT_EQ(m.a, 0xAC02u);
    EXPECT_EQ(m.c, 0xFF0000u);
    EXPECT_EQ(m.ct, 0u);
    tvq_mqc_finish_dec(&m);
}

// The data's last 0xFF is followed by the artificial 0xFF, which reads as a marker. Each further
// byte input therefore leaves bp where it is, supplies eight 1-bits and counts one more marker.
TEST(Mqc, ByteInputStopsOnFinalFF) {
    Segment seg({0x12, 0xFF});
    tvx_mqc_t m{};
    tvx_mqc_init_dec(&m, seg.data(), seg.len, 2);
    ASSERT_EQ(m.bp, seg.data() + 1);
    for (uint32_t i = 1; i <= 5; ++i) {
        // Cleared so that the bits added by this one call can be seen alone.
        m.c = 0;
        tvx_mqc_bytein(&m);
        EXPECT_EQ(m.bp, seg.data() + 1);
        EXPECT_EQ(m.c, 0xFF00u);
        EXPECT_EQ(m.ct, 8u);
        EXPECT_EQ(m.end_of_byte_stream_counter, i);
    }
    tvq_mqc_finish_dec(&m);
}

TEST(Mqc, UniformContextNeverChangesState) {
    std::mt19937 rng(5);
    std::vector<uint8_t> bytes(64);
    // Bytes below 0x80 cannot form a marker, so the decoder meets none before the end of the data.
    for (auto &b : bytes) b = static_cast<uint8_t>(rng() & 0x7F);
    Segment seg(bytes);
    tvx_mqc_t m{};
    full_reset(&m);
    tvx_mqc_init_dec(&m, seg.data(), seg.len, 2);
    const tvx_mqc_state_t *s = m.ctxs[18];
    ASSERT_EQ(entry_of(s), 92);
    m.curctx = &m.ctxs[18];
    for (int i = 0; i < 600; ++i) {
        tvx_mqc_decode_symbol(&m);
        ASSERT_EQ(m.ctxs[18], s);
    }
    tvq_mqc_finish_dec(&m);
}

struct Symbol {
    uint8_t cx, d;
};

// Everything observable after a segment, so that one comparison covers two ways of decoding.
// Position and states are kept as offsets, because each run uses its own allocation.
struct DecodeResult {
    std::vector<uint8_t> bits;
    uint32_t a, c, ct, markers;
    ptrdiff_t bp;
    std::vector<ptrdiff_t> states;
    bool operator==(const DecodeResult &) const = default;
};

DecodeResult snapshot(const tvx_mqc_t &m, std::vector<uint8_t> bits) {
    DecodeResult r{std::move(bits), m.a, m.c, m.ct, m.end_of_byte_stream_counter, m.bp - m.start, {}};
    for (int cx = 0; cx < TVX_MQC_NUMCTXS; ++cx) r.states.push_back(entry_of(m.ctxs[cx]));
    return r;
}

// The ways to run decisions: the record interface; register copies as the
// older pass loops did; a pass's locals, every decision in the general
// form, broken into passes of 97 decisions (load and store at each end);
// the same with the forms for skewed contexts, and for the uniform context
// where it still has its reset state; the general form in passes of 1 to 7
// decisions, so that passes end with any number of bytes read ahead.
enum class Form { record, regs, pass, pass_special, pass_short };

// Decodes one segment in the given form; `extra` decisions run past the data.
DecodeResult decode_segment(tvx_mqc_t *m, Segment &seg, const std::vector<Symbol> &syms, size_t extra, Form form) {
    // The four-argument start is common to all forms; they differ only in where registers and
    // contexts live between decisions. Each branch has to write its copies back to m before the
    // snapshot at the end.
    std::vector<uint8_t> bits;
    tvx_mqc_init_dec(m, seg.data(), seg.len, TVX_COMMON_CBLK_DATA_EXTRA);
    const size_t n = syms.size() + extra;
    // Past the last real symbol the context number simply cycles, so the decisions on synthesized
    // bits also touch many contexts.
    auto cx_of = [&](size_t i) { return i < syms.size() ? syms[i].cx : static_cast<uint8_t>(i % TVX_MQC_NUMCTXS); };
    if (form == Form::regs) {
        const tvx_mqc_state_t **curctx;
        TVX_UINT32 a, c, ct;
        tvx_mqc_load_regs(m, &curctx, &a, &c, &ct);
        for (size_t i = 0; i < n; ++i) {
            curctx = &m->ctxs[cx_of(i)];
            bits.push_back(static_cast<uint8_t>(tvx_mqc_decode_symbol_regs(m, curctx, a, c, ct)));
            EXPECT_LE(m->bp, m->end);
        }
        // Until this store, m still holds the registers from before the loop, and the snapshot
        // would record those.
        tvx_mqc_store_regs(m, curctx, a, c, ct);
    } else if (form == Form::record) {
        for (size_t i = 0; i < n; ++i) {
            m->curctx = &m->ctxs[cx_of(i)];
            bits.push_back(static_cast<uint8_t>(tvx_mqc_decode_symbol(m)));
            EXPECT_LE(m->bp, m->end);
        }
    } else {
        tvx_mqc_pass_ctx_t ctx[TVX_MQC_NUMCTXS];
        tvx_mqc_pass_t p{};
        tvx_mqc_t fresh{};
        tvx_mqc_resetstates(&fresh);
        // Comparable with m->ctxs[18] because both decoders point into the same state table.
        const tvx_mqc_state_t *uniform_reset = fresh.ctxs[0] + 92;
        size_t pass_end = 0;
        for (size_t i = 0; i < n; ++i) {
            if (i == pass_end) {
                // The finished pass must be stored before the next load, which takes its registers
                // and contexts from m. With passes of 97 decisions this happens at i = 97, 194 and
                // so on; at i = 0 there is nothing to store yet.
                if (i != 0) tvx_mqc_pass_store(m, p);
                tvx_mqc_pass_load(m, p, ctx);
                pass_end += form == Form::pass_short ? 1 + i % 7 : 97;
            }
            const uint8_t cx = cx_of(i);
            TVX_UINT32 d;
            if (form == Form::pass || form == Form::pass_short)
                d = tvx_mqc_pass_decode(m, p, cx);
            else if (cx == 18 && m->ctxs[18] == uniform_reset)
                d = tvx_mqc_pass_decode_uniform(m, p);
            else
                d = tvx_mqc_pass_decode_skewed(m, p, cx);
            bits.push_back(static_cast<uint8_t>(d));
            EXPECT_LE(m->bp, m->end);
        }
        // With no decisions no pass was loaded, and storing the zeroed p would wipe the registers
        // that initialisation set.
        if (n != 0) tvx_mqc_pass_store(m, p);
    }
    // The snapshot is taken while the segment is still open; finishing then returns the borrowed
    // bytes.
    DecodeResult r = snapshot(*m, std::move(bits));
    tvq_mqc_finish_dec(m);
    return r;
}

struct Init {
    uint32_t msb;
    int prob;
};

std::vector<Symbol> random_symbols(std::mt19937 &rng, size_t n, int style) {
    // Per-context probability of a 1; extreme ones give long MPS runs.
    static const double kP[] = {0.5, 0.5, 0.3, 0.1, 0.02, 0.001, 0.0, 1.0, 0.95, 0.7};
    double p[TVX_MQC_NUMCTXS];
    for (double &x : p) x = kP[rng() % (sizeof kP / sizeof kP[0])];
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Symbol> syms(n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t cx;
        switch (style) {
            case 0:
                cx = static_cast<uint8_t>(rng() % TVX_MQC_NUMCTXS);
                break;
            case 1:
                cx = static_cast<uint8_t>(rng() % 3);
                break;  // few contexts
            default:
                cx = static_cast<uint8_t>((i / 500) % TVX_MQC_NUMCTXS);
                break;  // long runs per context
        }
        // u lies in [0, 1), so a probability of 0.0 gives only zeros and 1.0 only ones.
        syms[i] = {cx, static_cast<uint8_t>(u(rng) < p[cx])};
    }
    return syms;
}

TEST(Mqc, RoundTripsAgainstReferenceEncoder) {
    std::mt19937 rng(2024);
    size_t ff_bytes = 0, stuffed_high = 0;
    for (int iter = 0; iter < 400; ++iter) {
        SCOPED_TRACE(iter);
        // One run in ten has 0 to 7 symbols, which covers the empty segment and those where
        // flushing makes up most of the bytes.
        const size_t n = iter % 10 == 0 ? rng() % 8 : 1 + rng() % 6000;
        const auto syms = random_symbols(rng, n, iter % 3);
        Init init[TVX_MQC_NUMCTXS];
        for (auto &x : init) x = {static_cast<uint32_t>(rng() & 1), static_cast<int>(rng() % 47)};
        // The uniform context as every reset leaves it, in half the runs.
        if (iter % 2) init[18] = {0, 46};

        RefMqEncoder enc;
        for (int cx = 0; cx < TVX_MQC_NUMCTXS; ++cx) {
            // Encoder and decoder must start each context in the same state with the same MPS, or
            // the decisions diverge.
            enc.I[cx] = static_cast<uint32_t>(init[cx].prob);
            enc.MPS[cx] = init[cx].msb;
        }
        for (const auto &s : syms) enc.encode(s.d, s.cx);
        enc.flush();
        const auto bytes = enc.segment(iter % 2 == 0);
        for (size_t i = 0; i + 1 < bytes.size(); ++i) {
            if (bytes[i] == 0xFF) {
                ++ff_bytes;
                // A larger byte after 0xFF would be taken for a marker and cut the segment short.
                ASSERT_LE(bytes[i + 1], 0x8F);
                stuffed_high += bytes[i + 1] >= 0x80;
            }
        }

        const Form forms[] = {Form::record, Form::regs, Form::pass, Form::pass_special, Form::pass_short};
        DecodeResult results[5];
        for (int k = 0; k < 5; ++k) {
            tvx_mqc_t m{};
            // Decoding moves the contexts, so each form gets a new decoder with the same starting
            // states.
            for (int cx = 0; cx < TVX_MQC_NUMCTXS; ++cx) tvx_mqc_setstate(&m, cx, init[cx].msb, init[cx].prob);
            Segment seg(bytes);
            results[k] = decode_segment(&m, seg, syms, 200, forms[k]);
            ASSERT_EQ(memcmp(seg.data(), bytes.data(), bytes.size()), 0);
            EXPECT_EQ(seg.data()[seg.len], 0x5A);
            EXPECT_EQ(seg.data()[seg.len + 1], 0xC3);
        }
        // Only the first form is compared with the encoder's input. The others are compared with
        // the first, which also covers the 200 extra decisions that have no input symbol.
        for (size_t i = 0; i < syms.size(); ++i) ASSERT_EQ(results[0].bits[i], syms[i].d) << "symbol " << i;
        // Same decisions, registers, states, position and marker count.
        for (int k = 1; k < 5; ++k) EXPECT_EQ(results[0], results[k]) << "form " << k;
        // 200 decisions past the data consume synthesized 1-bits only.
        EXPECT_GT(results[0].markers, 0u);
    }
    // Make sure the random data really produced stuffed bytes, including ones in 0x80 to 0x8F;
    // without them the check above would prove little.
    EXPECT_GT(ff_bytes, 50u);
    EXPECT_GT(stuffed_high, 0u);
}

// The MQ coder's published test sequence (ITU-T T.88 Annex H.2, the same
// coder in one context from state 0): 256 decisions and their codeword.
TEST(Mqc, PublishedTestSequence) {
    const std::vector<uint8_t> input = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                                        0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                                        0x9E, 0xF6, 0xBF, 0x7F, 0xED, 0x90, 0x4F, 0x46, 0xA3, 0xBF};
    const std::vector<uint8_t> code = {0x84, 0xC7, 0x3B, 0xFC, 0xE1, 0xA1, 0x43, 0x04, 0x02, 0x20,
                                       0x00, 0x00, 0x41, 0x0D, 0xBB, 0x86, 0xF4, 0x31, 0x7F, 0xFF,
                                       0x88, 0xFF, 0x37, 0x47, 0x1A, 0xDB, 0x6A, 0xDF};
    std::vector<Symbol> syms;
    // Bits go in from the most significant down: 0x02 becomes 0, 0, 0, 0, 0, 0, 1, 0.
    for (uint8_t byte : input)
        for (int i = 7; i >= 0; --i) syms.push_back({0, static_cast<uint8_t>((byte >> i) & 1)});

    RefMqEncoder enc;
    for (const auto &s : syms) enc.encode(s.d, s.cx);
    enc.flush();
    EXPECT_EQ(enc.segment(true), code);

    tvx_mqc_t m{};
    tvx_mqc_resetstates(&m);
    Segment seg(code);
    const DecodeResult r = decode_segment(&m, seg, syms, 0, Form::pass);
    for (size_t i = 0; i < syms.size(); ++i) ASSERT_EQ(r.bits[i], syms[i].d) << "decision " << i;
}

// Segments back to back in one buffer, as a code-block in bypass mode has
// them: each initialisation borrows the first bytes of the next segment.
TEST(Mqc, AdjacentSegmentsBorrowAndRestore) {
    std::mt19937 rng(31337);
    for (int iter = 0; iter < 100; ++iter) {
        SCOPED_TRACE(iter);
        const int nseg = 1 + static_cast<int>(rng() % 6);
        std::vector<bool> raw(nseg);
        std::vector<std::vector<Symbol>> syms(nseg);
        std::vector<std::vector<uint8_t>> rawbits(nseg);
        std::vector<std::vector<uint8_t>> parts(nseg);

        RefMqEncoder enc;  // contexts carry over from segment to segment
        std::vector<Init> init(TVX_MQC_NUMCTXS);
        for (int cx = 0; cx < TVX_MQC_NUMCTXS; ++cx) {
            init[cx] = {static_cast<uint32_t>(rng() & 1), static_cast<int>(rng() % 47)};
            enc.I[cx] = static_cast<uint32_t>(init[cx].prob);
            enc.MPS[cx] = init[cx].msb;
        }
        for (int s = 0; s < nseg; ++s) {
            // The first segment is always MQ coded; later ones are raw about half the time.
            raw[s] = s > 0 && rng() % 2;
            const size_t n = rng() % 4 == 0 ? 0 : rng() % 700;
            if (raw[s]) {
                tvxtest::StuffedBitWriter w;
                for (size_t i = 0; i < n; ++i) {
                    const uint8_t b = (rng() % 8) != 0;  // mostly ones: many 0xFF bytes
                    rawbits[s].push_back(b);
                    w.put(b);
                }
                w.pad();
                parts[s] = w.out;
            } else {
                syms[s] = random_symbols(rng, n, 0);
                enc.A = 0x8000;
                enc.C = 0;
                enc.CT = 12;
                enc.buf.assign(1, 0);
                enc.bp = 0;
                for (const auto &sy : syms[s]) enc.encode(sy.d, sy.cx);
                enc.flush();
                parts[s] = enc.segment(true);
            }
        }
        std::vector<uint8_t> all;
        for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
        const std::vector<uint8_t> original = all;
        // The parts lie without gaps, so only the last one borrows the spare bytes; the others
        // borrow from their successors.
        Segment buf(all);

        tvx_mqc_t m{};
        for (int cx = 0; cx < TVX_MQC_NUMCTXS; ++cx) tvx_mqc_setstate(&m, cx, init[cx].msb, init[cx].prob);
        size_t off = 0;
        for (int s = 0; s < nseg; ++s) {
            SCOPED_TRACE(s);
            const uint32_t len = static_cast<uint32_t>(parts[s].size());
            if (raw[s]) {
                tvx_mqc_raw_init_dec(&m, buf.data() + off, len, 2);
                for (size_t i = 0; i < rawbits[s].size(); ++i) ASSERT_EQ(tvx_mqc_raw_decode(&m), rawbits[s][i]) << i;
            } else {
                tvx_mqc_init_dec(&m, buf.data() + off, len, 2);
                for (size_t i = 0; i < syms[s].size(); ++i) {
                    m.curctx = &m.ctxs[syms[s][i].cx];
                    ASSERT_EQ(tvx_mqc_decode_symbol(&m), syms[s][i].d) << i;
                }
            }
            // Must run before the next segment starts, or that segment would begin with the
            // artificial 0xFF bytes instead of its own.
            tvq_mqc_finish_dec(&m);
            ASSERT_EQ(memcmp(buf.data(), original.data(), original.size()), 0);
            off += len;
        }
        EXPECT_EQ(buf.data()[buf.len], 0x5A);
        EXPECT_EQ(buf.data()[buf.len + 1], 0xC3);
    }
}

std::string raw_bits(tvx_mqc_t *m, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += tvx_mqc_raw_decode(m) ? '1' : '0';
    return s;
}

struct RawCase {
    const char *name;
    std::vector<uint8_t> bytes;
    std::string bits;  // then 1-bits for ever
};

TEST(MqcRaw, BitsTable) {
    // After a 0xFF byte only the low seven bits of the next one count, so 0x8F yields 0001111.
    // With 0x90 the reader stops, and neither it nor the 0x00 behind it is read.
    const RawCase cases[] = {
        {"0xFF then stuffed 0x00",
         {0xFF, 0x00},
         "11111111"
         "0000000"},
        {"plain bytes",
         {0x5A, 0x01},
         "01011010"
         "00000001"},
        {"final 0xFF",
         {0x00, 0xFF},
         "00000000"
         "11111111"},
        {"marker after 0xFF stops", {0xFF, 0x90, 0x00}, "11111111"},
        {"empty", {}, ""},
        {"0xFF 0x8F is stuffing",
         {0xFF, 0x8F},
         "11111111"
         "0001111"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Segment seg(tc.bytes);
        tvx_mqc_t m{};
        tvx_mqc_raw_init_dec(&m, seg.data(), seg.len, 2);
        EXPECT_EQ(raw_bits(&m, tc.bits.size()), tc.bits);
        EXPECT_EQ(raw_bits(&m, 40), std::string(40, '1'));
        // The reader may reach the second borrowed byte but not go beyond it.
        EXPECT_LE(m.bp, seg.data() + seg.len + 1);
        tvq_mqc_finish_dec(&m);
        EXPECT_EQ(seg.data()[seg.len], 0x5A);
        EXPECT_EQ(seg.data()[seg.len + 1], 0xC3);
    }
}

// Raw and MQ segments can alternate within a code-block, so starting a raw one may reset only c,
// ct and the position. The interval, the contexts and the marker count stay as they were.
TEST(MqcRaw, InitKeepsMqState) {
    Segment seg({0x12, 0x34});
    tvx_mqc_t m{};
    full_reset(&m);
    m.a = 0x9123;
    m.curctx = &m.ctxs[7];
    m.end_of_byte_stream_counter = 3;
    tvx_mqc_raw_init_dec(&m, seg.data(), seg.len, 2);
    EXPECT_EQ(m.c, 0u);
    EXPECT_EQ(m.ct, 0u);
    EXPECT_EQ(m.bp, seg.data());
    EXPECT_EQ(m.a, 0x9123u);
    EXPECT_EQ(m.curctx, &m.ctxs[7]);
    EXPECT_EQ(m.end_of_byte_stream_counter, 3u);
    EXPECT_EQ(entry_of(m.ctxs[0]), 8);
    tvq_mqc_finish_dec(&m);
}

TEST(MqcRaw, RoundTripsAgainstStuffingPacker) {
    std::mt19937 rng(8);
    for (int iter = 0; iter < 500; ++iter) {
        SCOPED_TRACE(iter);
        tvxtest::StuffedBitWriter w;
        std::vector<uint8_t> bits(rng() % 3000);
        // Between 8 and 16 chances in 16 of a 1-bit; at 16 the data is all ones, which makes
        // stuffing as frequent as it can be.
        const uint32_t ones_in_16 = 8 + rng() % 9;  // up to all ones
        for (auto &b : bits) {
            b = (rng() % 16) < ones_in_16;
            w.put(b);
        }
        w.pad();
        Segment seg(w.out);
        tvx_mqc_t m{};
        tvx_mqc_raw_init_dec(&m, seg.data(), seg.len, 2);
        for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(tvx_mqc_raw_decode(&m), bits[i]) << i;
        tvq_mqc_finish_dec(&m);
        EXPECT_EQ(seg.data()[seg.len], 0x5A);
    }
}

}  // namespace
