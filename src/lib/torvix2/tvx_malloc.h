// The library's allocation routines. A request for zero bytes yields null, so
// null always means that nothing was allocated.
#ifndef TVX_MALLOC_H
#define TVX_MALLOC_H

#include "tvx_includes.h"

void *tvx_malloc(size_t size);
void *tvx_calloc(size_t num, size_t size);
void *tvx_realloc(void *m, size_t s);
void tvx_free(void *m);
void *tvx_aligned_malloc(size_t size);                       // 16-byte aligned
void *tvx_aligned_32_malloc(size_t size);                    // 32-byte aligned
void *tvx_aligned_malloc_to(size_t alignment, size_t size);  // a power of two, >= sizeof(void *)
void tvx_aligned_free(void *ptr);

// Blocks of this size and more start and end on a huge page and are
// advised onto huge pages.
inline constexpr size_t TVX_HUGE_PAGE = size_t(2) << 20;

// Frees a block and clears the pointer to it, so that a later release of the
// same record finds nothing to free.
template <typename T>
inline void tvx_free_clear(T *&p) {
    tvx_free(p);
    p = nullptr;
}

// How tvx_grow_array grows.
enum : unsigned {
    TVX_GROW_EXACT = 0,   // to the count asked for: callers with a growth rule of their own ask for its next step
    TVX_GROW_DOUBLE = 1,  // to at least twice the capacity, for arrays grown a little at a time
    TVX_GROW_ZERO = 2     // the new elements are cleared
};

// The one way to grow an array: makes *p_array, of *p_capacity elements of
// p_unit bytes (at most p_max), hold p_needed; it never shrinks. A count or
// size that overflows, or a failed allocation, leaves the array and its
// capacity as they were and returns false: the caller still owns the block.
TVX_BOOL tvx_grow_block(void **p_array, TVX_UINT64 *p_capacity, TVX_UINT64 p_needed, size_t p_unit, TVX_UINT64 p_max,
                        unsigned p_how);

template <typename T, typename C>
inline TVX_BOOL tvx_grow_array(T **p_array, C *p_capacity, TVX_UINT64 p_needed, unsigned p_how = TVX_GROW_EXACT,
                               size_t p_unit = sizeof(T)) {
    static_assert(static_cast<C>(-1) > 0, "capacities are unsigned");
    if (p_needed <= *p_capacity && (*p_array || p_needed == 0)) return TVX_TRUE;
    void *block = *p_array;
    TVX_UINT64 capacity = *p_array ? *p_capacity : 0;
    if (!tvx_grow_block(&block, &capacity, p_needed, p_unit, static_cast<C>(-1), p_how)) return TVX_FALSE;
    *p_array = static_cast<T *>(block);
    *p_capacity = static_cast<C>(capacity);
    return TVX_TRUE;
}

struct tvx_event_mgr;

// A bound on what one decode may hold at once. The decoder's large
// consumers (tile records, compressed tile data, the tile tree and buffers,
// the output image) each keep a count of what they hold and report it here;
// small and short-lived blocks are not counted.
typedef struct tvx_mem_budget {
    TVX_UINT64 limit;  // 0: none
    TVX_UINT64 held;   // the sum of the consumers' counts
} tvx_mem_budget_t;

// Makes the consumer whose count is *p_held hold p_bytes instead. Past the
// limit nothing changes and the failure is reported, naming p_what, what it
// would need and the limit. Lowering a count always succeeds.
TVX_BOOL tvx_budget_hold(tvx_mem_budget_t *p_budget, TVX_UINT64 *p_held, TVX_UINT64 p_bytes, const char *p_what,
                         struct tvx_event_mgr *p_manager);
// Makes the consumer hold p_bytes fewer (at most what it holds).
inline void tvx_budget_drop(tvx_mem_budget_t *p_budget, TVX_UINT64 *p_held, TVX_UINT64 p_bytes) {
    if (p_bytes > *p_held) p_bytes = *p_held;
    *p_held -= p_bytes;
    p_budget->held -= p_bytes;
}
// The same question asked before building: would p_bytes more fit?
TVX_BOOL tvx_budget_fits(const tvx_mem_budget_t *p_budget, TVX_UINT64 p_bytes, const char *p_what,
                         struct tvx_event_mgr *p_manager);

#ifdef TVX_ALLOC_FAULTS
// Test builds of the routines above (the torvix2_faults library): they count
// their calls and the blocks they hold, and fail one call on request.
// From now on, the n-th allocating call fails (0: none does); the call count
// restarts at 0.
void tvx_alloc_faults_arm(TVX_UINT64 p_fail_at);
// Allocating calls since the last arming.
TVX_UINT64 tvx_alloc_faults_calls(void);
// Blocks handed out and not yet released, over the life of the process.
TVX_INT64 tvx_alloc_faults_live(void);
#endif

#endif
