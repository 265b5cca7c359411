/*
 * Builds and reads tag trees, in which a parent's value is a lower bound for the values of its
 * children. The nodes of all levels share one array, leaves first and root last, and refer to each
 * other by parent pointers into that array. Creating or reshaping a tree computes the level sizes,
 * grows the array, links it and resets the node states. Decoding then walks from the root down to
 * one leaf, reading only the bits that earlier calls since the last reset have not settled.
 */
#include "tgt.h"

#include "tvx_malloc.h"

namespace {

// Decoding keeps the path below the root on a stack of TVX_TGT_MAXLEVELS - 1
// entries, so deeper trees are refused at construction.
constexpr TVX_UINT32 TVX_TGT_MAXLEVELS = 32;

struct tvx_tgt_shape {
    TVX_UINT32 numlvls;
    TVX_UINT32 w[TVX_TGT_MAXLEVELS];
    TVX_UINT32 h[TVX_TGT_MAXLEVELS];
    TVX_UINT64 numnodes;
};

// Level sizes of a w x h tree. False when the shape cannot be represented
// (too many levels or more nodes than a UINT32 count and an allocation hold).
bool tvx_tgt_count(TVX_UINT32 w, TVX_UINT32 h, tvx_tgt_shape *s) {
    s->numlvls = 0;
    s->numnodes = 0;
    TVX_UINT64 n;
    do {
        // Besides protecting the arrays, this limits each side to 2^31, so the 64-bit node sum
        // below cannot wrap.
        if (s->numlvls == TVX_TGT_MAXLEVELS) return false;
        s->w[s->numlvls] = w;
        s->h[s->numlvls] = h;
        s->numlvls++;
        n = static_cast<TVX_UINT64>(w) * h;
        s->numnodes += n;
        // Halves rounding up, in 64 bits because w + 1 could wrap to 0. A 5 x 3 tree gets levels
        // 5x3, 3x2, 2x1 and 1x1: 15 + 6 + 2 + 1 = 24 nodes.
        w = static_cast<TVX_UINT32>((static_cast<TVX_UINT64>(w) + 1) / 2);
        h = static_cast<TVX_UINT32>((static_cast<TVX_UINT64>(h) + 1) / 2);
    } while (n > 1);
    return s->numnodes <= UINT32_MAX && s->numnodes <= SIZE_MAX / sizeof(tvx_tgt_node_t);
}

void tvx_tgt_link(tvx_tgt_node_t *nodes, const tvx_tgt_shape *s) {
    TVX_SIZE_T base = 0;
    for (TVX_UINT32 i = 0; i + 1 < s->numlvls; ++i) {
        const TVX_UINT32 w = s->w[i], h = s->h[i];
        const TVX_SIZE_T next = base + static_cast<TVX_SIZE_T>(w) * h;
        const TVX_UINT32 nw = s->w[i + 1];
        for (TVX_UINT32 y = 0; y < h; ++y) {
            tvx_tgt_node_t *row = nodes + base + static_cast<TVX_SIZE_T>(y) * w;
            // Each 2 x 2 group shares a parent. In a 5 x 3 tree, leaf 14 (x 4, y 2) gets node 15 +
            // 1 * 3 + 2 = 20.
            tvx_tgt_node_t *prow = nodes + next + static_cast<TVX_SIZE_T>(y / 2) * nw;
            for (TVX_UINT32 x = 0; x < w; ++x) row[x].parent = prow + x / 2;
        }
        base = next;
    }
    // The null parent ends the upward walks in tvx_tgt_setvalue and tvx_tgt_decode.
    nodes[base].parent = nullptr;
}

// Gives the tree the nodes of its numleafsh x numleafsv leaves, linked; the
// node array only grows. False for a tree without nodes (*p_empty) or when
// the nodes cannot be had.
bool shape_nodes(tvx_tgt_tree_t *p_tree, bool *p_empty) {
    tvx_tgt_shape shape;
    const bool representable = tvx_tgt_count(p_tree->numleafsh, p_tree->numleafsv, &shape);
    *p_empty = representable && shape.numnodes == 0;
    if (!representable || *p_empty) return false;
    p_tree->numnodes = static_cast<TVX_UINT32>(shape.numnodes);
    if (!tvx_grow_array(&p_tree->nodes, &p_tree->nodes_size, p_tree->numnodes, TVX_GROW_ZERO)) return false;
    // Links must be rebuilt after growing, since the array may have moved and the level widths
    // have changed.
    tvx_tgt_link(p_tree->nodes, &shape);
    return true;
}

}  // namespace

tvx_tgt_tree_t *tvx_tgt_create(TVX_UINT32 numleafsh, TVX_UINT32 numleafsv, tvx_event_mgr_t *p_manager) {
    auto *tree = static_cast<tvx_tgt_tree_t *>(tvx_calloc(1, sizeof(tvx_tgt_tree_t)));
    if (!tree) {
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to create Tag-tree\n");
        return nullptr;
    }
    tree->numleafsh = numleafsh;
    tree->numleafsv = numleafsv;
    bool empty;
    if (!shape_nodes(tree, &empty)) {
        if (!empty) tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to create Tag-tree nodes\n");
        tvx_tgt_destroy(tree);
        return nullptr;
    }
    tvx_tgt_reset(tree);
    return tree;
}

tvx_tgt_tree_t *tvx_tgt_init(tvx_tgt_tree_t *p_tree, TVX_UINT32 p_num_leafs_h, TVX_UINT32 p_num_leafs_v,
                             tvx_event_mgr_t *p_manager) {
    if (!p_tree) return nullptr;

    // With an unchanged shape the existing links still hold, so a reset is enough.
    if (p_tree->numleafsh != p_num_leafs_h || p_tree->numleafsv != p_num_leafs_v) {
        p_tree->numleafsh = p_num_leafs_h;
        p_tree->numleafsv = p_num_leafs_v;
        bool empty;
        if (!shape_nodes(p_tree, &empty)) {
            if (!empty) tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to reinitialize the tag tree\n");
            tvx_tgt_destroy(p_tree);
            return nullptr;
        }
    }
    tvx_tgt_reset(p_tree);
    return p_tree;
}

void tvx_tgt_destroy(tvx_tgt_tree_t *p_tree) {
    if (!p_tree) return;
    tvx_free(p_tree->nodes);
    tvx_free(p_tree);
}

void tvx_tgt_reset(tvx_tgt_tree_t *p_tree) {
    if (!p_tree) return;
    tvx_tgt_node_t *node = p_tree->nodes;
    for (TVX_UINT32 i = 0; i < p_tree->numnodes; ++i, ++node) {
        node->value = 999;
        node->low = 0;
        node->known = 0;
    }
}

void tvx_tgt_setvalue(tvx_tgt_tree_t *tree, TVX_UINT32 leafno, TVX_INT32 value) {
    tvx_tgt_node_t *node = &tree->nodes[leafno];
    // Stopping at the first node not above value is enough: its ancestors are no larger.
    while (node && node->value > value) {
        node->value = value;
        node = node->parent;
    }
}

TVX_UINT32 tvx_tgt_decode(tvx_bio_t *bio, tvx_tgt_tree_t *tree, TVX_UINT32 leafno, TVX_INT32 threshold) {
    tvx_tgt_node_t *stk[TVX_TGT_MAXLEVELS - 1];
    tvx_tgt_node_t **stkptr = stk;
    tvx_tgt_node_t *node = &tree->nodes[leafno];
    while (node->parent) {
        *stkptr++ = node;
        node = node->parent;
    }

    TVX_INT32 low = 0;
    for (;;) {
        // A child cannot be below its parent, so the bound reached above carries down; the larger
        // of the two bounds wins.
        if (low > node->low) {
            node->low = low;
        } else {
            low = node->low;
        }
        while (low < threshold && low < node->value) {
            // A 1 bit fixes the value at low, a 0 bit raises low. On a fresh single-node tree,
            // threshold 1 with bit 0 leaves low at 1 and returns 0; threshold 2 then resumes
            // there, and bit 1 sets value 1 and returns 1.
            if (tvx_bio_read(bio, 1)) {
                node->value = low;
            } else {
                ++low;
            }
        }
        node->low = low;
        if (stkptr == stk) break;
        node = *--stkptr;
    }
    return node->value < threshold ? 1U : 0U;
}
