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

#endif
