// The library's allocation routines. A request for zero bytes yields null, so
// null always means that nothing was allocated.
#ifndef TVX_MALLOC_H
#define TVX_MALLOC_H

#include "tvx_includes.h"

void *tvx_malloc(size_t size);
void *tvx_calloc(size_t num, size_t size);
void *tvx_realloc(void *m, size_t s);
void tvx_free(void *m);
void *tvx_aligned_malloc(size_t size);     // 16-byte aligned
void *tvx_aligned_32_malloc(size_t size);  // 32-byte aligned
void tvx_aligned_free(void *ptr);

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
