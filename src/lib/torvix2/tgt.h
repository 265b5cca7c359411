// Tag trees (code-block inclusion and zero bit-planes of a precinct).
//
// Level 0 holds the leaves in row-major order at the start of `nodes`; each
// further level holds ceil(w/2) x ceil(h/2) nodes and follows the one below,
// up to the single root. A tree is reshaped for each tile with tvx_tgt_init,
// which reallocates only when the node count grows.
#ifndef TVX_TGT_H
#define TVX_TGT_H

#include "bio.h"
#include "event.h"
#include "tvx_includes.h"

typedef struct tvx_tgt_node {
    struct tvx_tgt_node *parent;  // null for the root
    TVX_INT32 value;              // coded value; 999 after reset
    TVX_INT32 low;                // lower bound established by decoding
    TVX_UINT32 known;             // encoder bookkeeping
} tvx_tgt_node_t;

typedef struct tvx_tgt_tree {
    TVX_UINT32 numleafsh;
    TVX_UINT32 numleafsv;
    TVX_UINT32 numnodes;    // nodes of all levels
    tvx_tgt_node_t *nodes;  // owned
    TVX_UINT32 nodes_size;  // capacity of `nodes`, in nodes; only grows
} tvx_tgt_tree_t;

// Null when there are no leaves (no message) or on failure (reported).
tvx_tgt_tree_t *tvx_tgt_create(TVX_UINT32 numleafsh, TVX_UINT32 numleafsv, tvx_event_mgr_t *p_manager);

// Reshapes and resets an existing tree. Null in, null out; on a leafless
// shape or on failure the tree passed in is destroyed and null returned.
tvx_tgt_tree_t *tvx_tgt_init(tvx_tgt_tree_t *p_tree, TVX_UINT32 p_num_leafs_h, TVX_UINT32 p_num_leafs_v,
                             tvx_event_mgr_t *p_manager);

void tvx_tgt_destroy(tvx_tgt_tree_t *p_tree);
void tvx_tgt_reset(tvx_tgt_tree_t *p_tree);

// Lowers the leaf and its ancestors to `value` where they are above it.
void tvx_tgt_setvalue(tvx_tgt_tree_t *tree, TVX_UINT32 leafno, TVX_INT32 value);

// Decodes until the leaf is known to be below `threshold` (returns 1) or not
// (returns 0). State accumulates across calls until the next reset.
TVX_UINT32 tvx_tgt_decode(tvx_bio_t *bio, tvx_tgt_tree_t *tree, TVX_UINT32 leafno, TVX_INT32 threshold);

#endif
