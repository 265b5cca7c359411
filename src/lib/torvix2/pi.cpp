/*
 * Lists the packets of a tile one by one in the progression order the codestream asks for.
 * tvx_pi_init_decode works out the tile's bounds and precinct counts and fills one iterator per
 * progression; tvx_pi_next then picks the generator for that order, and each success leaves the
 * packet's layer, resolution, component and precinct in the iterator. The iterators of a tile
 * share one bitmap of packets already delivered, so overlapping progressions do not return a
 * packet twice. The arrays belong either to a reusable storage, freed by tvx_pi_storage_release,
 * or to the caller of tvx_pi_create_decode, who frees them with tvx_pi_destroy.
 */
#include "pi.h"

#include <cstring>

#include "tvx_intmath.h"
#include "tvx_malloc.h"

namespace {

// Held in 64 bits so that comparisons against it are made before any value is narrowed.
constexpr TVX_UINT64 k_u32_max = 0xFFFFFFFFu;

TVX_UINT64 u64_min(TVX_UINT64 a, TVX_UINT64 b) { return a < b ? a : b; }
TVX_UINT64 u64_max(TVX_UINT64 a, TVX_UINT64 b) { return a > b ? a : b; }

// Rounds up: a = 5, n = 2 gives (5 + 3) >> 2 = 2. The sum must fit in 64 bits and n must be below
// 64.
TVX_UINT64 ceildivpow2_u64(TVX_UINT64 a, TVX_UINT32 n) { return (a + (static_cast<TVX_UINT64>(1) << n) - 1) >> n; }

// v << sh when the result fits in 64 bits.
bool shl_fits64(TVX_UINT64 v, TVX_UINT32 sh, TVX_UINT64 *out) {
    // The shift count is tested first because shifting a 64-bit value by 64 or more is undefined.
    // On failure *out is left alone.
    if (sh >= 64 || v > (~static_cast<TVX_UINT64>(0) >> sh)) return false;
    *out = v << sh;
    return true;
}

// The precinct period of a resolution on the reference grid along one axis,
// when it is usable as a position step (below 2^32).
bool precinct_period(TVX_UINT32 sub, TVX_UINT32 pd, TVX_UINT32 levelno, TVX_UINT64 *period) {
    // One precinct spans 2^pd samples of its resolution, each of them sub * 2^levelno grid units
    // wide. With sub = 2, pd = 15 and levelno = 3 the period is 2 << 18 = 524288.
    const TVX_UINT32 e = pd + levelno;
    // Limiting e to 31 also keeps the shift below from losing bits of a 32-bit sub.
    if (e >= 32) return false;
    *period = static_cast<TVX_UINT64>(sub) << e;
    return *period <= k_u32_max;
}

// Steps over components [c0, c1): each component's smallest period per axis
// (every other period of it is that times a power of two), their minimum,
// and whether that minimum divides them all. False when an axis has no
// usable period.
bool compute_steps(tvx_pi_iterator_t *pi, TVX_UINT32 c0, TVX_UINT32 c1) {
    // Zero stands for "no period found yet", both here and in the per-component minima.
    TVX_UINT64 dx = 0, dy = 0, p = 0;
    for (TVX_UINT32 c = c0; c < c1; ++c) {
        tvx_pi_comp_t *comp = &pi->comps[c];
        TVX_UINT64 cx = 0, cy = 0;
        for (TVX_UINT32 r = 0; r < comp->numresolutions; ++r) {
            // Resolution 0 is the smallest, so it has the highest level and the largest scale on
            // the grid.
            const TVX_UINT32 levelno = comp->numresolutions - 1 - r;
            if (precinct_period(comp->dx, comp->resolutions[r].pdx, levelno, &p)) cx = cx == 0 ? p : u64_min(cx, p);
            if (precinct_period(comp->dy, comp->resolutions[r].pdy, levelno, &p)) cy = cy == 0 ? p : u64_min(cy, p);
        }
        // A step of 0 records that this component has no usable period on the axis;
        // advance_position skips it.
        comp->step_x = static_cast<TVX_UINT32>(cx);
        comp->step_y = static_cast<TVX_UINT32>(cy);
        if (cx != 0) dx = dx == 0 ? cx : u64_min(dx, cx);
        if (cy != 0) dy = dy == 0 ? cy : u64_min(dy, cy);
    }
    pi->dx = static_cast<TVX_UINT32>(dx);
    pi->dy = static_cast<TVX_UINT32>(dy);
    // Must come before the remainders below, and advance_position divides by these steps too.
    if (dx == 0 || dy == 0) return false;
    pi->dx_covers_all = TVX_TRUE;
    pi->dy_covers_all = TVX_TRUE;
    // Needs the final minimum, hence a second pass. Component steps of 64 and 96 give a minimum of
    // 64, but 96 % 64 is 32, so multiples of 64 would miss the precincts that start at 96.
    for (TVX_UINT32 c = c0; c < c1; ++c) {
        if (pi->comps[c].step_x % dx != 0) pi->dx_covers_all = TVX_FALSE;
        if (pi->comps[c].step_y % dy != 0) pi->dy_covers_all = TVX_FALSE;
    }
    return true;
}

// Moves *pos to the next position where a precinct of components [c0, c1)
// may start; false once that reaches `end`. Computed in 64 bits so that a
// position near 2^32 cannot wrap round and loop for ever.
bool advance_position(const tvx_pi_iterator_t *pi, bool horizontal, TVX_UINT32 *pos, TVX_UINT32 end, TVX_UINT32 c0,
                      TVX_UINT32 c1) {
    const TVX_UINT64 step = horizontal ? pi->dx : pi->dy;
    const TVX_UINT64 cur = *pos;
    // The next multiple of step strictly after cur, so the position moves on even when cur is
    // already a multiple: 64 with step 64 gives 128, and 100 also gives 128.
    TVX_UINT64 next = cur + step - cur % step;
    if (!(horizontal ? pi->dx_covers_all : pi->dy_covers_all)) {
        // When the minimum does not divide every step, each component proposes its own next
        // multiple and the nearest wins. From 64 with steps 64 and 96 the proposals are 128 and
        // 96, so the walk stops at 96.
        for (TVX_UINT32 c = c0; c < c1; ++c) {
            const TVX_UINT64 p = horizontal ? pi->comps[c].step_x : pi->comps[c].step_y;
            if (p != 0) next = u64_min(next, (cur / p + 1) * p);
        }
    }
    if (next >= end) return false;
    *pos = static_cast<TVX_UINT32>(next);
    return true;
}

// Whether a precinct of (comp, pi->resno) is first met at (pi->x, pi->y);
// if so its number goes to pi->precno.
bool precinct_at(tvx_pi_iterator_t *pi, const tvx_pi_comp_t *comp) {
    // The caller must have checked that pi->resno is below comp->numresolutions, as it indexes the
    // array and is subtracted in levelno.
    const tvx_pi_resolution_t *res = &comp->resolutions[pi->resno];
    const TVX_UINT32 levelno = comp->numresolutions - 1 - pi->resno;
    TVX_UINT64 dxl = 0, dyl = 0, px = 0, py = 0;
    // Grid units per sample of this resolution; a scale that does not fit in 64 bits yields no
    // precinct.
    if (!shl_fits64(comp->dx, levelno, &dxl) || !shl_fits64(comp->dy, levelno, &dyl)) return false;
    // The tile's bounds in samples of this resolution, rounded up on both sides.
    const TVX_UINT32 trx0 = tvx_uint64_ceildiv_res_uint32(pi->tx0, dxl);
    const TVX_UINT32 try0 = tvx_uint64_ceildiv_res_uint32(pi->ty0, dyl);
    const TVX_UINT32 trx1 = tvx_uint64_ceildiv_res_uint32(pi->tx1, dxl);
    const TVX_UINT32 try1 = tvx_uint64_ceildiv_res_uint32(pi->ty1, dyl);
    const TVX_UINT32 rpx = res->pdx + levelno;
    const TVX_UINT32 rpy = res->pdy + levelno;
    // Also keeps rpx and rpy below 64, which the mask shifts in the two tests below need.
    if (!shl_fits64(comp->dx, rpx, &px) || !shl_fits64(comp->dy, rpy, &py)) return false;
    // The first row and column of precincts may start before the tile; they
    // are met at the tile's edge.
    if (!(pi->y % py == 0 || (pi->y == pi->ty0 && ((static_cast<TVX_UINT64>(try0) << levelno) &
                                                   ((static_cast<TVX_UINT64>(1) << rpy) - 1)) != 0)))
        return false;
    // The mask test is nonzero when the tile's first sample is not on a precinct boundary. With
    // trx0 = 5, levelno = 1 and pdx = 2 it is 10 & 7 = 2, so that precinct is taken at pi->x ==
    // pi->tx0.
    if (!(pi->x % px == 0 || (pi->x == pi->tx0 && ((static_cast<TVX_UINT64>(trx0) << levelno) &
                                                   ((static_cast<TVX_UINT64>(1) << rpx) - 1)) != 0)))
        return false;
    // A resolution without samples or precincts has no packets, although the position tests may
    // accept it.
    if (res->pw == 0 || res->ph == 0 || trx0 == trx1 || try0 == try1) return false;
    // The precinct column of this position less the column of the tile's first sample. With x =
    // 64, dxl = 2, pdx = 4 and trx0 = 5 it is (32 >> 4) - (5 >> 4) = 2.
    const TVX_UINT64 prci =
        ((static_cast<TVX_UINT64>(pi->x) + dxl - 1) / dxl >> res->pdx) - (static_cast<TVX_UINT64>(trx0) >> res->pdx);
    const TVX_UINT64 prcj =
        ((static_cast<TVX_UINT64>(pi->y) + dyl - 1) / dyl >> res->pdy) - (static_cast<TVX_UINT64>(try0) >> res->pdy);
    // Precincts are numbered row by row, pw to a row.
    const TVX_UINT64 precno = prci + prcj * res->pw;
    if (precno >= static_cast<TVX_UINT64>(res->pw) * res->ph) return false;  // cannot happen for an accepted position
    pi->precno = static_cast<TVX_UINT32>(precno);
    return true;
}

// A seen packet lets the generator carry on with the next candidate, while an error ends the
// iteration.
enum visit_result { VISIT_NEW, VISIT_SEEN, VISIT_ERROR };

// Marks the current packet in the shared bitmap. The strides give each combination its own bit:
// with step_c = 6, step_r = 12 and step_l = 36, layer 1, resolution 2, component 1, precinct 4 is
// 36 + 24 + 6 + 4 = 70, which is bit 6 of word 1.
visit_result visit(tvx_pi_iterator_t *pi) {
    const TVX_UINT64 index =
        static_cast<TVX_UINT64>(pi->layno) * pi->step_l + static_cast<TVX_UINT64>(pi->resno) * pi->step_r +
        static_cast<TVX_UINT64>(pi->compno) * pi->step_c + static_cast<TVX_UINT64>(pi->precno) * pi->step_p;
    // include_size counts packets, not words, so it is compared before the index is split.
    if (index >= pi->include_size) {
        tvx_event_msg(pi->manager, TVX_MSG_ERROR, "Invalid access to pi->include");
        return VISIT_ERROR;
    }
    TVX_UINT64 &word = pi->include[index >> 6];
    // The 1 has to be 64 bits wide, since the shift goes up to 63.
    const TVX_UINT64 bit = static_cast<TVX_UINT64>(1) << (index & 63);
    if (word & bit) return VISIT_SEEN;
    word |= bit;
    return VISIT_NEW;
}

// The component range of a progression change is copied in unchecked, and the generators index
// comps with it, so each of their calls starts with this test.
bool compno_valid(tvx_pi_iterator_t *pi, const char *msg) {
    TVX_FAIL_IF(pi->poc.compno0 >= pi->numcomps || pi->poc.compno1 > pi->numcomps, pi->manager, TVX_MSG_ERROR, "%s",
                msg);
    return true;
}

// Makes the whole tile the area to walk. The bounds are stored as signed values, and the position
// loops cast them back to unsigned, so coordinates from 2^31 up survive the round trip.
void set_position_bounds(tvx_pi_iterator_t *pi) {
    pi->poc.tx0 = static_cast<TVX_INT32>(pi->tx0);
    pi->poc.ty0 = static_cast<TVX_INT32>(pi->ty0);
    pi->poc.tx1 = static_cast<TVX_INT32>(pi->tx1);
    pi->poc.ty1 = static_cast<TVX_INT32>(pi->ty1);
}

// The generators below resume inside their innermost loop: every loop
// variable lives in the iterator, and no local is initialised across the
// jump.

TVX_BOOL next_lrcp(tvx_pi_iterator_t *pi) {
    const tvx_pi_comp_t *comp;
    const tvx_pi_resolution_t *res;
    visit_result v;
    if (!compno_valid(pi, "tvx_pi_next_lrcp(): invalid compno0/compno1\n")) return TVX_FALSE;
    if (!pi->first) goto resume;
    pi->first = 0;
    for (pi->layno = pi->poc.layno0; pi->layno < pi->poc.layno1; pi->layno++) {
        for (pi->resno = pi->poc.resno0; pi->resno < pi->poc.resno1; pi->resno++) {
            for (pi->compno = pi->poc.compno0; pi->compno < pi->poc.compno1; pi->compno++) {
                comp = &pi->comps[pi->compno];
                // Components may have fewer resolutions than the progression covers; those simply
                // sit out the higher ones.
                if (pi->resno >= comp->numresolutions) continue;
                res = &comp->resolutions[pi->resno];
                // Replaces the tile-wide bound from the initialisation with this resolution's own
                // count. The product fits in 32 bits because the initialisation rejected larger
                // ones.
                pi->poc.precno1 = res->pw * res->ph;
                for (pi->precno = pi->poc.precno0; pi->precno < pi->poc.precno1; pi->precno++) {
                    v = visit(pi);
                    if (v == VISIT_NEW) return TVX_TRUE;
                    if (v == VISIT_ERROR) return TVX_FALSE;
                resume:;
                }
            }
        }
    }
    return TVX_FALSE;
}

// Works like next_lrcp with the two outer loops exchanged: all layers of a resolution come before
// the next resolution starts.
TVX_BOOL next_rlcp(tvx_pi_iterator_t *pi) {
    const tvx_pi_comp_t *comp;
    const tvx_pi_resolution_t *res;
    visit_result v;
    if (!compno_valid(pi, "tvx_pi_next_rlcp(): invalid compno0/compno1\n")) return TVX_FALSE;
    if (!pi->first) goto resume;
    pi->first = 0;
    for (pi->resno = pi->poc.resno0; pi->resno < pi->poc.resno1; pi->resno++) {
        for (pi->layno = pi->poc.layno0; pi->layno < pi->poc.layno1; pi->layno++) {
            for (pi->compno = pi->poc.compno0; pi->compno < pi->poc.compno1; pi->compno++) {
                comp = &pi->comps[pi->compno];
                if (pi->resno >= comp->numresolutions) continue;
                res = &comp->resolutions[pi->resno];
                pi->poc.precno1 = res->pw * res->ph;
                for (pi->precno = pi->poc.precno0; pi->precno < pi->poc.precno1; pi->precno++) {
                    v = visit(pi);
                    if (v == VISIT_NEW) return TVX_TRUE;
                    if (v == VISIT_ERROR) return TVX_FALSE;
                resume:;
                }
            }
        }
    }
    return TVX_FALSE;
}

// Walks the grid positions of the tile once per resolution, row by row, and at each one asks every
// component in range whether a precinct starts there. All layers of such a precinct are returned
// before the walk goes on.
TVX_BOOL next_rpcl(tvx_pi_iterator_t *pi) {
    const tvx_pi_comp_t *comp;
    visit_result v;
    if (!compno_valid(pi, "tvx_pi_next_rpcl(): invalid compno0/compno1\n")) return TVX_FALSE;
    if (!pi->first) goto resume;
    pi->first = 0;
    // Uses the steps of all components, even if the progression covers fewer. That can only add
    // stops, and precinct_at turns down those where nothing starts.
    if (!compute_steps(pi, 0, pi->numcomps)) return TVX_FALSE;
    set_position_bounds(pi);
    for (pi->resno = pi->poc.resno0; pi->resno < pi->poc.resno1; pi->resno++) {
        for (pi->y = static_cast<TVX_UINT32>(pi->poc.ty0); pi->y < static_cast<TVX_UINT32>(pi->poc.ty1);) {
            for (pi->x = static_cast<TVX_UINT32>(pi->poc.tx0); pi->x < static_cast<TVX_UINT32>(pi->poc.tx1);) {
                for (pi->compno = pi->poc.compno0; pi->compno < pi->poc.compno1; pi->compno++) {
                    comp = &pi->comps[pi->compno];
                    // The resolution test must come first, as precinct_at relies on it. On success
                    // precinct_at has set pi->precno, which the layer loop below then uses.
                    if (pi->resno >= comp->numresolutions || !precinct_at(pi, comp)) continue;
                    for (pi->layno = pi->poc.layno0; pi->layno < pi->poc.layno1; pi->layno++) {
                        v = visit(pi);
                        if (v == VISIT_NEW) return TVX_TRUE;
                        if (v == VISIT_ERROR) return TVX_FALSE;
                    resume:;
                    }
                }
                // Past the right edge the row is done, and x starts again at the tile's left edge
                // for the next y.
                if (!advance_position(pi, true, &pi->x, static_cast<TVX_UINT32>(pi->poc.tx1), 0, pi->numcomps)) break;
            }
            if (!advance_position(pi, false, &pi->y, static_cast<TVX_UINT32>(pi->poc.ty1), 0, pi->numcomps)) break;
        }
    }
    return TVX_FALSE;
}

// Like next_rpcl, but the position walk is outermost, so at each position every component delivers
// the resolutions that have a precinct starting there.
TVX_BOOL next_pcrl(tvx_pi_iterator_t *pi) {
    const tvx_pi_comp_t *comp;
    visit_result v;
    if (!compno_valid(pi, "tvx_pi_next_pcrl(): invalid compno0/compno1\n")) return TVX_FALSE;
    if (!pi->first) {
        // Unlike in next_rpcl, the loop around the resume point still reads comp for its
        // resolution bound and for precinct_at, so it has to be restored before the jump.
        comp = &pi->comps[pi->compno];
        goto resume;
    }
    pi->first = 0;
    if (!compute_steps(pi, 0, pi->numcomps)) return TVX_FALSE;
    set_position_bounds(pi);
    for (pi->y = static_cast<TVX_UINT32>(pi->poc.ty0); pi->y < static_cast<TVX_UINT32>(pi->poc.ty1);) {
        for (pi->x = static_cast<TVX_UINT32>(pi->poc.tx0); pi->x < static_cast<TVX_UINT32>(pi->poc.tx1);) {
            for (pi->compno = pi->poc.compno0; pi->compno < pi->poc.compno1; pi->compno++) {
                comp = &pi->comps[pi->compno];
                // The minimum keeps resno inside this component's resolutions, which precinct_at
                // takes for granted.
                for (pi->resno = pi->poc.resno0; pi->resno < tvx_uint_min(pi->poc.resno1, comp->numresolutions);
                     pi->resno++) {
                    if (!precinct_at(pi, comp)) continue;
                    for (pi->layno = pi->poc.layno0; pi->layno < pi->poc.layno1; pi->layno++) {
                        v = visit(pi);
                        if (v == VISIT_NEW) return TVX_TRUE;
                        if (v == VISIT_ERROR) return TVX_FALSE;
                    resume:;
                    }
                }
            }
            if (!advance_position(pi, true, &pi->x, static_cast<TVX_UINT32>(pi->poc.tx1), 0, pi->numcomps)) break;
        }
        if (!advance_position(pi, false, &pi->y, static_cast<TVX_UINT32>(pi->poc.ty1), 0, pi->numcomps)) break;
    }
    return TVX_FALSE;
}

// Finishes one component over the whole tile before the next. The step fields in the iterator
// always describe the current component, so a resumed call can go on using them.
TVX_BOOL next_cprl(tvx_pi_iterator_t *pi) {
    const tvx_pi_comp_t *comp;
    visit_result v;
    if (!compno_valid(pi, "tvx_pi_next_cprl(): invalid compno0/compno1\n")) return TVX_FALSE;
    if (!pi->first) {
        comp = &pi->comps[pi->compno];
        goto resume;
    }
    pi->first = 0;
    for (pi->compno = pi->poc.compno0; pi->compno < pi->poc.compno1; pi->compno++) {
        comp = &pi->comps[pi->compno];
        // Only this component's periods count here, so the walk makes no stops for the others. The
        // steps are worked out anew for each component.
        if (!compute_steps(pi, pi->compno, pi->compno + 1)) return TVX_FALSE;
        set_position_bounds(pi);
        for (pi->y = static_cast<TVX_UINT32>(pi->poc.ty0); pi->y < static_cast<TVX_UINT32>(pi->poc.ty1);) {
            for (pi->x = static_cast<TVX_UINT32>(pi->poc.tx0); pi->x < static_cast<TVX_UINT32>(pi->poc.tx1);) {
                for (pi->resno = pi->poc.resno0; pi->resno < tvx_uint_min(pi->poc.resno1, comp->numresolutions);
                     pi->resno++) {
                    if (!precinct_at(pi, comp)) continue;
                    for (pi->layno = pi->poc.layno0; pi->layno < pi->poc.layno1; pi->layno++) {
                        v = visit(pi);
                        if (v == VISIT_NEW) return TVX_TRUE;
                        if (v == VISIT_ERROR) return TVX_FALSE;
                    resume:;
                    }
                }
                // The range [compno, compno + 1) matches the one given to compute_steps above; the
                // two have to agree.
                if (!advance_position(pi, true, &pi->x, static_cast<TVX_UINT32>(pi->poc.tx1), pi->compno,
                                      pi->compno + 1))
                    break;
            }
            if (!advance_position(pi, false, &pi->y, static_cast<TVX_UINT32>(pi->poc.ty1), pi->compno, pi->compno + 1))
                break;
        }
    }
    return TVX_FALSE;
}

}  // namespace

namespace {

// Makes room for n records in a reused array. The old records are not kept:
// every tile writes the ones it uses afresh.
template <typename T>
bool reserve(T **p_array, TVX_UINT32 *p_capacity, TVX_UINT64 n) {
    // An array only ever grows, so tiles of similar size reuse the same memory. New or reused
    // memory is not cleared here.
    if (n <= *p_capacity) return true;
    // Capacities are kept in 32 bits, and the byte count below must not wrap.
    if (n > k_u32_max || n > SIZE_MAX / sizeof(T)) return false;
    // Freed before the new allocation, so both never exist at once. If that allocation fails, the
    // pointer is null and the capacity 0, and a later call simply tries again.
    tvx_free(*p_array);
    *p_array = static_cast<T *>(tvx_malloc(static_cast<size_t>(n) * sizeof(T)));
    *p_capacity = *p_array ? static_cast<TVX_UINT32>(n) : 0;
    return *p_array != nullptr;
}

}  // namespace

// Returns the first of numpocs + 1 consecutive iterators inside the storage, or null on bad
// parameters, a refused budget or a failed allocation. A later call on the same storage overwrites
// them.
tvx_pi_iterator_t *tvx_pi_init_decode(tvx_pi_storage_t *storage, const tvx_image_t *p_image, const tvx_cp_t *p_cp,
                                      TVX_UINT32 p_tile_no, tvx_event_mgr_t *manager) {
    if (p_cp->tw == 0 || p_cp->th == 0 || p_tile_no >= static_cast<TVX_UINT64>(p_cp->tw) * p_cp->th) return nullptr;
    const tvx_tcp_t *tcp = &p_cp->tcps[p_tile_no];
    const TVX_UINT32 numcomps = p_image->numcomps;
    // The fill loop below reads pocs[i] for i up to and including numpocs, hence >= rather than >.
    if (numcomps == 0 || tcp->numpocs >= TVX_J2K_MAX_POCS) return nullptr;
    const TVX_UINT32 nb_pi = tcp->numpocs + 1;

    // Tile bounds on the reference grid.
    const TVX_UINT32 p = p_tile_no % p_cp->tw;
    // Tiles are numbered row by row: tile 7 in a grid 3 wide is column 1, row 2.
    const TVX_UINT32 q = p_tile_no / p_cp->tw;
    // The nominal corner is computed in 64 bits, as tile offset plus tile size may pass 2^32.
    const TVX_UINT64 sx = static_cast<TVX_UINT64>(p_cp->tx0) + static_cast<TVX_UINT64>(p) * p_cp->tdx;
    const TVX_UINT64 sy = static_cast<TVX_UINT64>(p_cp->ty0) + static_cast<TVX_UINT64>(q) * p_cp->tdy;
    // Border tiles are cut to the image. With tiles 100 wide from 0 and an image from 30 to 150,
    // tile 0 spans 30 to 100 and tile 1 spans 100 to 150.
    const TVX_UINT32 tx0 = static_cast<TVX_UINT32>(u64_min(u64_max(sx, p_image->x0), k_u32_max));
    const TVX_UINT32 ty0 = static_cast<TVX_UINT32>(u64_min(u64_max(sy, p_image->y0), k_u32_max));
    const TVX_UINT32 tx1 = static_cast<TVX_UINT32>(u64_min(sx + p_cp->tdx, p_image->x1));
    const TVX_UINT32 ty1 = static_cast<TVX_UINT32>(u64_min(sy + p_cp->tdy, p_image->y1));

    // Everything is checked before the storage is touched.
    TVX_UINT32 max_res = 0;
    TVX_UINT64 max_prec = 0;
    TVX_UINT64 total_res = 0;
    // A dry run over every resolution finds the largest precinct count, the highest resolution
    // count and the number of resolution records to reserve.
    for (TVX_UINT32 c = 0; c < numcomps; ++c) {
        const tvx_image_comp_t *icomp = &p_image->comps[c];
        const tvx_tccp_t *tccp = &tcp->tccps[c];
        // The precinct exponents have room for this many levels only.
        if (tccp->numresolutions == 0 || tccp->numresolutions > TVX_J2K_MAXRLVLS) return nullptr;
        // The subsampling factors are divisors right below and later in precinct_at.
        if (icomp->dx == 0 || icomp->dy == 0) return nullptr;
        const TVX_UINT64 tcx0 = (static_cast<TVX_UINT64>(tx0) + icomp->dx - 1) / icomp->dx;
        const TVX_UINT64 tcy0 = (static_cast<TVX_UINT64>(ty0) + icomp->dy - 1) / icomp->dy;
        const TVX_UINT64 tcx1 = (static_cast<TVX_UINT64>(tx1) + icomp->dx - 1) / icomp->dx;
        const TVX_UINT64 tcy1 = (static_cast<TVX_UINT64>(ty1) + icomp->dy - 1) / icomp->dy;
        max_res = tvx_uint_max(max_res, tccp->numresolutions);
        total_res += tccp->numresolutions;
        for (TVX_UINT32 r = 0; r < tccp->numresolutions; ++r) {
            const TVX_UINT32 level = tccp->numresolutions - 1 - r;
            const TVX_UINT32 pdx = tccp->prcw[r];
            const TVX_UINT32 pdy = tccp->prch[r];
            if (pdx >= 32 || pdy >= 32) return nullptr;
            const TVX_UINT64 rx0 = ceildivpow2_u64(tcx0, level);
            const TVX_UINT64 ry0 = ceildivpow2_u64(tcy0, level);
            const TVX_UINT64 rx1 = ceildivpow2_u64(tcx1, level);
            const TVX_UINT64 ry1 = ceildivpow2_u64(tcy1, level);
            // The start is rounded down and the end up to the precinct grid. For samples 5 to 21
            // with pdx = 3 this gives 0 to 24, so pw is 3.
            const TVX_UINT64 px0 = (rx0 >> pdx) << pdx;
            const TVX_UINT64 py0 = (ry0 >> pdy) << pdy;
            const TVX_UINT64 px1 = ceildivpow2_u64(rx1, pdx) << pdx;
            const TVX_UINT64 py1 = ceildivpow2_u64(ry1, pdy) << pdy;
            // An empty range needs its own case, because the rounding would make a precinct of it:
            // 5 to 5 with pdx = 3 becomes 0 to 8.
            const TVX_UINT64 pw = rx0 == rx1 ? 0 : (px1 - px0) >> pdx;
            const TVX_UINT64 ph = ry0 == ry1 ? 0 : (py1 - py0) >> pdy;
            max_prec = u64_max(max_prec, pw * ph);
        }
    }

    // Every stride and the table size must be indexable in 32 bits; the
    // precinct count of one resolution is checked here too, since LRCP and
    // RLCP use it as a 32-bit bound.
    const TVX_UINT64 step_c = max_prec;
    // Each stride is the full extent of the level below it, so smaller components or resolutions
    // leave gaps in the table but never collide.
    const TVX_UINT64 step_r = step_c * numcomps;
    const TVX_UINT64 step_l = step_r * max_res;
    const TVX_UINT64 numlayers = tcp->numlayers;
    if (max_prec > k_u32_max || step_r > k_u32_max || step_l > k_u32_max || step_l * (numlayers + 1) > k_u32_max)
        return nullptr;
    // Holds one layer more than the tile's layer count.
    const TVX_UINT32 include_size = static_cast<TVX_UINT32>(step_l * (numlayers + 1));
    // An all-empty tile has no packets but still gets a table: a null one
    // would read as an allocation failure.
    const TVX_UINT32 include_words = include_size / 64 + 1;
    // A growing table is put to the budget before any array is replaced, so a refusal leaves the
    // storage as it was.
    if (storage->budget && include_words > storage->include_capacity &&
        !tvx_budget_hold(storage->budget, &storage->include_held,
                         static_cast<TVX_UINT64>(include_words) * sizeof(TVX_UINT64), "the packet iterator", manager))
        return nullptr;

    // Stops at the first failure; arrays already enlarged stay in the storage with their new
    // capacities.
    const bool reserved =
        reserve(&storage->pi, &storage->pi_capacity, nb_pi) &&
        reserve(&storage->comps, &storage->comps_capacity, static_cast<TVX_UINT64>(nb_pi) * numcomps) &&
        reserve(&storage->resolutions, &storage->resolutions_capacity, static_cast<TVX_UINT64>(nb_pi) * total_res) &&
        reserve(&storage->include, &storage->include_capacity, include_words);
    // Reports the capacity the bitmap really ended up with: 0 if its own allocation failed, or the
    // old one if an earlier array failed first.
    if (storage->budget)
        tvx_budget_hold(storage->budget, &storage->include_held,
                        static_cast<TVX_UINT64>(storage->include_capacity) * sizeof(TVX_UINT64), "the packet iterator",
                        manager);
    if (!reserved) return nullptr;
    tvx_pi_iterator_t *pi = storage->pi;
    memset(pi, 0, static_cast<size_t>(nb_pi) * sizeof(tvx_pi_iterator_t));
    memset(storage->comps, 0, static_cast<size_t>(nb_pi) * numcomps * sizeof(tvx_pi_comp_t));
    // The bitmap may still carry the marks of the previous tile, which would suppress packets of
    // this one. Only the words in use are cleared.
    memset(storage->include, 0, static_cast<size_t>(include_words) * sizeof(TVX_UINT64));

    // Hands out consecutive slices of one array. The first component of the first iterator gets
    // the start of it, which tvx_pi_destroy depends on to free the array.
    tvx_pi_resolution_t *next_res = storage->resolutions;
    for (TVX_UINT32 i = 0; i < nb_pi; ++i) {
        tvx_pi_iterator_t *cur = &pi[i];
        cur->manager = manager;
        cur->numcomps = numcomps;
        cur->comps = storage->comps + static_cast<size_t>(i) * numcomps;
        for (TVX_UINT32 c = 0; c < numcomps; ++c) {
            const tvx_image_comp_t *icomp = &p_image->comps[c];
            const tvx_tccp_t *tccp = &tcp->tccps[c];
            tvx_pi_comp_t *comp = &cur->comps[c];
            comp->dx = icomp->dx;
            comp->dy = icomp->dy;
            comp->numresolutions = tccp->numresolutions;
            comp->resolutions = next_res;
            next_res += tccp->numresolutions;
            // The geometry is the same for all progressions of a tile, so later iterators copy
            // what the first round computed.
            if (i > 0) {
                memcpy(comp->resolutions, pi[0].comps[c].resolutions,
                       static_cast<size_t>(tccp->numresolutions) * sizeof(tvx_pi_resolution_t));
                continue;
            }
            // Repeats the computation of the checking loop above. The two must stay the same,
            // since the strides and the 32-bit fit of pw and ph rest on that loop's results.
            const TVX_UINT64 tcx0 = (static_cast<TVX_UINT64>(tx0) + icomp->dx - 1) / icomp->dx;
            const TVX_UINT64 tcy0 = (static_cast<TVX_UINT64>(ty0) + icomp->dy - 1) / icomp->dy;
            const TVX_UINT64 tcx1 = (static_cast<TVX_UINT64>(tx1) + icomp->dx - 1) / icomp->dx;
            const TVX_UINT64 tcy1 = (static_cast<TVX_UINT64>(ty1) + icomp->dy - 1) / icomp->dy;
            for (TVX_UINT32 r = 0; r < tccp->numresolutions; ++r) {
                const TVX_UINT32 level = tccp->numresolutions - 1 - r;
                const TVX_UINT32 pdx = tccp->prcw[r];
                const TVX_UINT32 pdy = tccp->prch[r];
                const TVX_UINT64 rx0 = ceildivpow2_u64(tcx0, level);
                const TVX_UINT64 ry0 = ceildivpow2_u64(tcy0, level);
                const TVX_UINT64 rx1 = ceildivpow2_u64(tcx1, level);
                const TVX_UINT64 ry1 = ceildivpow2_u64(tcy1, level);
                const TVX_UINT64 px0 = (rx0 >> pdx) << pdx;
                const TVX_UINT64 py0 = (ry0 >> pdy) << pdy;
                const TVX_UINT64 px1 = ceildivpow2_u64(rx1, pdx) << pdx;
                const TVX_UINT64 py1 = ceildivpow2_u64(ry1, pdy) << pdy;
                tvx_pi_resolution_t *res = &comp->resolutions[r];
                res->pdx = pdx;
                res->pdy = pdy;
                // Both fit: their product was checked above.
                res->pw = rx0 == rx1 ? 0 : static_cast<TVX_UINT32>((px1 - px0) >> pdx);
                res->ph = ry0 == ry1 ? 0 : static_cast<TVX_UINT32>((py1 - py0) >> pdy);
            }
        }

        cur->tp_on = 0;
        // One bitmap for all iterators is what lets a later progression skip packets an earlier
        // one has delivered.
        cur->include = storage->include;
        cur->include_size = include_size;
        cur->step_p = 1;
        cur->step_c = static_cast<TVX_UINT32>(step_c);
        cur->step_r = static_cast<TVX_UINT32>(step_r);
        cur->step_l = static_cast<TVX_UINT32>(step_l);
        cur->tx0 = tx0;
        cur->ty0 = ty0;
        cur->tx1 = tx1;
        cur->ty1 = ty1;
        // With progression order changes, iterator i takes its order and ranges from entry i;
        // otherwise the tile's single order covers every resolution, component and layer.
        if (tcp->POC) {
            const tvx_poc_t *poc = &tcp->pocs[i];
            cur->poc.prg = poc->prg;
            cur->poc.resno0 = poc->resno0;
            cur->poc.compno0 = poc->compno0;
            cur->poc.resno1 = poc->resno1;
            cur->poc.compno1 = poc->compno1;
            // The limit keeps layer numbers within the range the bitmap was sized for.
            cur->poc.layno1 = tvx_uint_min(poc->layno1, tcp->numlayers);
        } else {
            cur->poc.prg = tcp->prg;
            cur->poc.resno0 = 0;
            cur->poc.compno0 = 0;
            cur->poc.resno1 = max_res;
            cur->poc.compno1 = numcomps;
            cur->poc.layno1 = tcp->numlayers;
        }
        // Every progression starts at layer 0 and leaves it to the bitmap to pass over earlier
        // layers. If the first ends at layno1 = 2 and the second covers the same packets up to 4,
        // the second finds layers 0 and 1 marked and returns only 2 and 3.
        cur->poc.layno0 = 0;
        cur->poc.precno0 = 0;
        // A provisional bound: next_lrcp and next_rlcp set it anew for each resolution, and the
        // position orders do not read it.
        cur->poc.precno1 = static_cast<TVX_UINT32>(max_prec);
        cur->first = TVX_TRUE;
    }
    return pi;
}

// Frees the arrays and gives the bitmap's share back to the budget. The final clearing makes a
// second call harmless, but it also drops the budget pointer, so the owner must set that again
// before reusing the storage with a budget.
void tvx_pi_storage_release(tvx_pi_storage_t *storage) {
    if (storage == nullptr) return;
    tvx_free(storage->pi);
    tvx_free(storage->comps);
    tvx_free(storage->resolutions);
    tvx_free(storage->include);
    if (storage->budget) tvx_budget_drop(storage->budget, &storage->include_held, storage->include_held);
    memset(storage, 0, sizeof(*storage));
}

tvx_pi_iterator_t *tvx_pi_create_decode(const tvx_image_t *p_image, const tvx_cp_t *p_cp, TVX_UINT32 p_tile_no,
                                        tvx_event_mgr_t *manager) {
    tvx_pi_storage_t storage;
    // A cleared storage has no arrays and no budget, so nothing is charged for an iterator made
    // this way.
    memset(&storage, 0, sizeof(storage));
    tvx_pi_iterator_t *pi = tvx_pi_init_decode(&storage, p_image, p_cp, p_tile_no, manager);
    // The arrays start at the storage's records, where tvx_pi_destroy finds
    // them.
    if (pi == nullptr) tvx_pi_storage_release(&storage);
    return pi;
}

// Advances to the next packet not yet delivered, with its numbers in layno, resno, compno and
// precno. False means that this iterator has no more, either because its ranges are used up or
// because of an error.
TVX_BOOL tvx_pi_next(tvx_pi_iterator_t *pi) {
    // Once finished, a generator must not be entered again: it would jump back into loops whose
    // variables have already run out.
    if (pi->done) return TVX_FALSE;
    TVX_BOOL found;
    switch (pi->poc.prg) {
        case TVX_LRCP:
            found = next_lrcp(pi);
            break;
        case TVX_RLCP:
            found = next_rlcp(pi);
            break;
        case TVX_RPCL:
            found = next_rpcl(pi);
            break;
        case TVX_PCRL:
            found = next_pcrl(pi);
            break;
        case TVX_CPRL:
            found = next_cprl(pi);
            break;
        // An unknown progression order yields no packets.
        default:
            found = TVX_FALSE;
            break;
    }
    if (!found) pi->done = TVX_TRUE;
    return found;
}

// Only for iterators from tvx_pi_create_decode. Used on those of a storage, it would leave the
// storage pointing at freed arrays. The element count matters only as zero or not, since all
// iterators share the arrays of the first.
void tvx_pi_destroy(tvx_pi_iterator_t *p_pi, TVX_UINT32 p_nb_elements) {
    if (p_pi == nullptr) return;
    if (p_nb_elements > 0) {
        tvx_free(p_pi[0].include);
        // The resolutions are reached through comps[0], so they have to go before comps, and both
        // before the iterators themselves.
        if (p_pi[0].comps != nullptr) tvx_free(p_pi[0].comps[0].resolutions);
        tvx_free(p_pi[0].comps);
    }
    tvx_free(p_pi);
}
