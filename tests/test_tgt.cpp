/*
 * Exercises the tag tree: node layout, reset state, propagation of minimum values, and decoding
 * through the bit reader. TagTreeWriter serves as an independent model, supplying the expected
 * parent links and, as an encoder, the bits that the decoder then reads. A tree carries what it
 * has learnt from one decode to the next, so queries must be decoded in the order they were
 * encoded, and a tree must be freshly created or reinitialised before a new bit stream. Fixed
 * seeds make the random cases repeatable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bio.h"
#include "entropy_test_writers.h"
#include "event.h"
#include "test_util.h"
#include "tgt.h"

namespace {

using tvxtest::Messages;

// Turns parent pointers into offsets from the node array, with -1 for the root, so that layouts
// can be compared wherever the array happens to be allocated.
std::vector<int> parent_indices(const tvx_tgt_tree_t *t) {
    std::vector<int> p;
    for (uint32_t i = 0; i < t->numnodes; ++i)
        p.push_back(t->nodes[i].parent ? static_cast<int>(t->nodes[i].parent - t->nodes) : -1);
    return p;
}

// A failed ASSERT here leaves only this helper; the calling test carries on and still reaches its
// destroy call.
void expect_reset(const tvx_tgt_tree_t *t) {
    for (uint32_t i = 0; i < t->numnodes; ++i) {
        ASSERT_EQ(t->nodes[i].value, 999) << i;
        ASSERT_EQ(t->nodes[i].low, 0) << i;
        ASSERT_EQ(t->nodes[i].known, 0u) << i;
    }
}

TEST(TagTree, LayoutOfThreeByTwo) {
    tvx_tgt_tree_t *t = tvx_tgt_create(3, 2, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->numnodes, 9u);
    EXPECT_EQ(t->nodes_size, 9u);
    // Leaves 0 to 5 are stored row by row, then the 2x1 level as nodes 6 and 7, then the root as
    // 8, giving 6 + 2 + 1 = 9. Leaf 5 is column 2, row 1; halving both gives column 1, row 0,
    // which is node 7.
    EXPECT_EQ(parent_indices(t), (std::vector<int>{6, 6, 7, 6, 6, 7, 8, 8, -1}));
    expect_reset(t);
    tvx_tgt_destroy(t);
}

TEST(TagTree, LayoutMatchesLevelRuleForManyShapes) {
    const std::pair<uint32_t, uint32_t> shapes[] = {{1, 1}, {1, 2}, {2, 1}, {1, 7},  {9, 1},   {1, 64},  {2, 2},
                                                    {5, 3}, {4, 4}, {7, 9}, {16, 1}, {33, 17}, {64, 64}, {1, 1000}};
    for (const auto &[w, h] : shapes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        tvx_tgt_tree_t *t = tvx_tgt_create(w, h, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->numleafsh, w);
        EXPECT_EQ(t->numleafsv, h);
        EXPECT_EQ(parent_indices(t), tvxtest::TagTreeWriter(w, h).parent);
        expect_reset(t);
        tvx_tgt_destroy(t);
    }
}

TEST(TagTree, NoLeavesGivesNullWithoutMessage) {
    Messages cap;
    EXPECT_EQ(tvx_tgt_create(0, 5, &cap.mgr), nullptr);
    EXPECT_EQ(tvx_tgt_create(5, 0, &cap.mgr), nullptr);
    EXPECT_EQ(tvx_tgt_init(nullptr, 3, 3, &cap.mgr), nullptr);
    // The tree passed in is released (the leak checker sees it otherwise).
    EXPECT_EQ(tvx_tgt_init(tvx_tgt_create(4, 4, &cap.mgr), 0, 4, &cap.mgr), nullptr);
    EXPECT_EQ(tvx_tgt_init(tvx_tgt_create(4, 4, &cap.mgr), 4, 0, &cap.mgr), nullptr);
    // One capture covers all the calls above, so an empty shape must stay silent in both create
    // and init, unlike the oversized shapes below, which report an error.
    EXPECT_TRUE(cap.errors.empty());
    tvx_tgt_destroy(nullptr);
}

// A node count that does not fit the 32-bit count (or a tree deeper than the
// decoder's path stack) is refused like a failed allocation.
TEST(TagTree, UnrepresentableShapesAreRefused) {
    // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits, and UINT32_MAX squared wraps to 1, so a
    // wrapped product would look small. For 0x80000001 x 1 the leaves alone fit, but the levels
    // above them push the total to 2^32 + 32.
    const std::pair<uint32_t, uint32_t> shapes[] = {
        {65536, 65536}, {UINT32_MAX, 1}, {1, UINT32_MAX}, {UINT32_MAX, UINT32_MAX}, {0x80000001u, 1}};
    for (const auto &[w, h] : shapes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Messages cap;
        EXPECT_EQ(tvx_tgt_create(w, h, &cap.mgr), nullptr);
        EXPECT_EQ(cap.errors, std::vector<std::string>{"Not enough memory to create Tag-tree nodes\n"});
        // Without this the creation message would still be in the list when the init message is
        // compared.
        cap.errors.clear();
        EXPECT_EQ(tvx_tgt_init(tvx_tgt_create(2, 2, &cap.mgr), w, h, &cap.mgr), nullptr);
        EXPECT_EQ(cap.errors, std::vector<std::string>{"Not enough memory to reinitialize the tag tree\n"});
    }
}

TEST(TagTree, SetValueKeepsMinimumUpTheTree) {
    tvx_tgt_tree_t *t = tvx_tgt_create(3, 2, nullptr);
    ASSERT_NE(t, nullptr);
    // Leaf 4 is column 1, row 1, so its path is 4, 6, 8; all three nodes drop from the reset value
    // to 5.
    tvx_tgt_setvalue(t, 4, 5);
    EXPECT_EQ(t->nodes[4].value, 5);
    EXPECT_EQ(t->nodes[6].value, 5);
    EXPECT_EQ(t->nodes[8].value, 5);
    tvx_tgt_setvalue(t, 2, 3);
    EXPECT_EQ(t->nodes[7].value, 3);
    EXPECT_EQ(t->nodes[8].value, 3);
    // Node 6 falls from 5 to 4, but the root keeps the 3 that came from leaf 2, because an
    // ancestor holds the smallest value below it.
    tvx_tgt_setvalue(t, 0, 4);
    EXPECT_EQ(t->nodes[0].value, 4);
    EXPECT_EQ(t->nodes[6].value, 4);
    EXPECT_EQ(t->nodes[8].value, 3);
    tvx_tgt_reset(t);
    expect_reset(t);
    tvx_tgt_destroy(t);
}

TEST(TagTree, ThresholdOneReadsPathOnceOnly) {
    // Root 0 (bit 1), middle node 0 (bit 1), leaf above 0 (bit 0).
    const std::vector<uint8_t> bits = {0xC0};
    tvx_tgt_tree_t *t = tvx_tgt_create(4, 1, nullptr);  // 4 -> 2 -> 1
    ASSERT_NE(t, nullptr);
    tvx_bio_t bio;
    tvx_bio_init_dec(&bio, bits.data(), 1);
    EXPECT_EQ(tvx_tgt_decode(&bio, t, 1, 1), 0u);
    // Three of the eight bits are used, one for each node on the path, which leaves 5.
    EXPECT_EQ(bio.ct, 5u);
    // The first call already settled this leaf for threshold 1, so repeating the query must not
    // consume a bit.
    EXPECT_EQ(tvx_tgt_decode(&bio, t, 1, 1), 0u);
    EXPECT_EQ(bio.ct, 5u);
    // The sibling shares both known ancestors: one bit for the leaf.
    EXPECT_EQ(tvx_tgt_decode(&bio, t, 0, 1), 0u);
    EXPECT_EQ(bio.ct, 4u);
    tvx_tgt_destroy(t);
}

// Runs a query sequence through the reference encoder and the decoder and
// checks every answer and the exact number of bits consumed.
void round_trip(tvx_tgt_tree_t *t, uint32_t w, uint32_t h, std::mt19937 &rng, int maxv) {
    const int nleaves = static_cast<int>(w * h);
    tvxtest::TagTreeWriter ref(w, h);
    std::vector<int> values(nleaves);
    for (int i = 0; i < nleaves; ++i) {
        values[i] = static_cast<int>(rng() % (maxv + 1));
        ref.setvalue(i, values[i]);
    }
    std::vector<std::pair<int, int>> queries;
    // The three query patterns stress the saved state differently. In the first two, a leaf of
    // value 2 is asked with thresholds 1, 2 and 3, and only the last answers 1.
    switch (rng() % 3) {
        case 0:  // inclusion: leaves in order, layer by layer, until included
            for (int layer = 0; layer <= maxv; ++layer)
                for (int i = 0; i < nleaves; ++i)
                    if (values[i] >= layer) queries.emplace_back(i, layer + 1);
            break;
        case 1:  // zero bit-planes: rising thresholds until the leaf is known
            for (int i = 0; i < nleaves; ++i)
                for (int th = 1; th <= values[i] + 1; ++th) queries.emplace_back(i, th);
            break;
        // Thresholds run from 0 to maxv + 2, so they include 0, which no value is below, and ones
        // that every value is below. They may also fall again for the same leaf.
        default:  // arbitrary order and thresholds
            for (int q = 0; q < 4 * nleaves; ++q)
                queries.emplace_back(static_cast<int>(rng() % nleaves), static_cast<int>(rng() % (maxv + 3)));
            break;
    }
    tvxtest::StuffedBitWriter wr;
    // The bits written for a query depend on what earlier queries revealed, so the decoding loop
    // has to replay this same list in the same order.
    for (const auto &[leaf, th] : queries) ref.encode(wr, leaf, th);
    wr.end_header();

    tvx_bio_t bio;
    tvx_bio_init_dec(&bio, wr.out.data(), static_cast<TVX_UINT32>(wr.out.size()));
    for (const auto &[leaf, th] : queries) {
        ASSERT_EQ(tvx_tgt_decode(&bio, t, static_cast<TVX_UINT32>(leaf), th), values[leaf] < th ? 1u : 0u)
            << "leaf " << leaf << " threshold " << th;
    }
    // Align first, so that the byte count includes the partly read last byte and can be compared
    // with the full output size.
    ASSERT_TRUE(tvx_bio_inalign(&bio));
    ASSERT_EQ(tvx_bio_numbytes(&bio), static_cast<ptrdiff_t>(wr.out.size()));
    for (int i = 0; i < nleaves; ++i) {
        // A leaf that the queries never pinned down has only a lower bound in the decoder, so its
        // node value is not compared.
        if (ref.known[i]) {
            ASSERT_EQ(t->nodes[i].value, values[i]) << i;
        }
    }
}

TEST(TagTree, DecodesReferenceEncoderOnRandomTrees) {
    std::mt19937 rng(777);
    for (int iter = 0; iter < 600; ++iter) {
        uint32_t w, h;
        // Cycles through a lone leaf that is also the root, a single column, a single row, and a
        // general rectangle of up to 20 x 20.
        switch (iter % 4) {
            case 0:
                w = 1;
                h = 1;
                break;
            case 1:
                w = 1;
                h = 1 + rng() % 40;
                break;
            case 2:
                w = 1 + rng() % 40;
                h = 1;
                break;
            default:
                w = 1 + rng() % 20;
                h = 1 + rng() % 20;
                break;
        }
        SCOPED_TRACE(std::to_string(iter) + ": " + std::to_string(w) + "x" + std::to_string(h));
        tvx_tgt_tree_t *t = tvx_tgt_create(w, h, nullptr);
        ASSERT_NE(t, nullptr);
        round_trip(t, w, h, rng, 1 + static_cast<int>(rng() % 12));
        tvx_tgt_destroy(t);
    }
}

// One tree reshaped through growing, shrinking and repeated shapes decodes
// like a fresh one each time; nodes are reallocated only to grow.
TEST(TagTree, InitReusesAndReshapes) {
    const std::pair<uint32_t, uint32_t> shapes[] = {{4, 4}, {4, 4},  {2, 3},  {3, 2},   {1, 1}, {9, 7}, {9, 7},
                                                    {3, 9}, {1, 30}, {30, 1}, {17, 17}, {1, 1}, {5, 5}};
    std::mt19937 rng(99);
    tvx_tgt_tree_t *t = tvx_tgt_create(shapes[0].first, shapes[0].second, nullptr);
    ASSERT_NE(t, nullptr);
    // Holds the largest node count so far. It starts at 16 + 4 + 1 = 21 for 4x4, then grows to 92
    // at 9x7 and 409 at 17x17; the other shapes fit.
    uint32_t capacity = t->nodes_size;
    for (const auto &[w, h] : shapes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // Kept only to compare addresses: after a growing init it may point to released memory and
        // must not be dereferenced.
        const tvx_tgt_node_t *old_nodes = t->nodes;
        const uint32_t needed = static_cast<uint32_t>(tvxtest::TagTreeWriter(w, h).parent.size());
        t = tvx_tgt_init(t, w, h, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->numleafsh, w);
        EXPECT_EQ(t->numleafsv, h);
        EXPECT_EQ(t->numnodes, needed);
        EXPECT_EQ(t->nodes_size, std::max(capacity, needed));
        if (needed <= capacity) {
            EXPECT_EQ(t->nodes, old_nodes);
        }
        // Updated only after the checks above, which need the capacity from before this init.
        capacity = t->nodes_size;
        EXPECT_EQ(parent_indices(t), tvxtest::TagTreeWriter(w, h).parent);
        expect_reset(t);
        round_trip(t, w, h, rng, 6);  // leaves decoding state behind for the next init
    }
    tvx_tgt_destroy(t);
}

}  // namespace
