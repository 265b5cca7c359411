// Packet iterator: the (layer, resolution, component, precinct) of every
// packet of one tile, in codestream order, across progression order changes.
#ifndef TVX_PI_H
#define TVX_PI_H

#include "event.h"
#include "j2k.h"
#include "tvx_includes.h"

typedef struct tvx_pi_resolution {
    TVX_UINT32 pdx, pdy;  // log2 of the precinct size
    TVX_UINT32 pw, ph;    // precincts across and down
} tvx_pi_resolution_t;

typedef struct tvx_pi_comp {
    TVX_UINT32 dx, dy;
    TVX_UINT32 numresolutions;
    tvx_pi_resolution_t *resolutions;
    // Smallest precinct period on the reference grid over the resolutions,
    // 0 when none fits in 32 bits; set with the iterator's position steps.
    TVX_UINT32 step_x, step_y;
} tvx_pi_comp_t;

typedef struct tvx_pi_iterator {
    TVX_BYTE tp_on;
    // One bit per possible packet, shared by all iterators of an array
    // (owned by its storage), so that overlapping segments yield a packet once.
    TVX_UINT64 *include;
    TVX_UINT32 include_size;  // in packets
    TVX_UINT32 step_l, step_r, step_c, step_p;
    TVX_UINT32 compno, resno, precno, layno;
    TVX_BOOL first;
    tvx_poc_t poc;
    TVX_UINT32 numcomps;
    tvx_pi_comp_t *comps;
    TVX_UINT32 tx0, ty0, tx1, ty1;
    TVX_UINT32 x, y;
    TVX_UINT32 dx, dy;
    tvx_event_mgr_t *manager;
    // Whether every precinct period on the reference grid is a multiple of
    // dx (dy). Otherwise, with sub-sampling factors that are not powers of
    // two, stepping by dx would skip precinct starts, and the position loops
    // step to the nearest start of any period instead.
    TVX_BOOL dx_covers_all, dy_covers_all;
    // Set once the segment has ended: the loop variables are then past their
    // bounds, and resuming from them would yield packets of no segment.
    TVX_BOOL done;
} tvx_pi_iterator_t;

// The arrays behind one tile's iterators, kept from tile to tile by a
// decoder: each grows only, and every tile rewrites the part it uses.
// Capacities are in records. A zeroed object is empty.
typedef struct tvx_pi_storage {
    tvx_pi_iterator_t *pi;
    TVX_UINT32 pi_capacity;
    tvx_pi_comp_t *comps;  // numcomps per iterator, iterator by iterator
    TVX_UINT32 comps_capacity;
    tvx_pi_resolution_t *resolutions;  // component by component
    TVX_UINT32 resolutions_capacity;
    TVX_UINT64 *include;
    TVX_UINT32 include_capacity;  // in words
    // With a budget, the packet table is counted there in include_held.
    tvx_mem_budget_t *budget;
    TVX_UINT64 include_held;
} tvx_pi_storage_t;

// numpocs + 1 iterators for tile p_tile_no, or null on allocation failure or
// when the packet table would not be indexable in 32 bits.
tvx_pi_iterator_t *tvx_pi_create_decode(const tvx_image_t *p_image, const tvx_cp_t *p_cp, TVX_UINT32 p_tile_no,
                                        tvx_event_mgr_t *manager);

// The same iterators built in storage, which owns them: they live until the
// next call or the release, and are never passed to tvx_pi_destroy. Null as
// above; the storage then stays releasable.
tvx_pi_iterator_t *tvx_pi_init_decode(tvx_pi_storage_t *storage, const tvx_image_t *p_image, const tvx_cp_t *p_cp,
                                      TVX_UINT32 p_tile_no, tvx_event_mgr_t *manager);
// Frees the arrays and empties the storage; null accepted.
void tvx_pi_storage_release(tvx_pi_storage_t *storage);

// Moves to the next packet of this segment that no iterator of the array has
// produced yet. False at the end of the segment or on error (reported).
TVX_BOOL tvx_pi_next(tvx_pi_iterator_t *pi);

// Frees an array from tvx_pi_create_decode; p_nb_elements is its length.
void tvx_pi_destroy(tvx_pi_iterator_t *p_pi, TVX_UINT32 p_nb_elements);

#endif
