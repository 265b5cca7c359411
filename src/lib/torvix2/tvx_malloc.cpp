#include "tvx_malloc.h"

namespace {
void *aligned_alloc_n(size_t alignment, size_t size) {
    if (size == 0) return nullptr;
    void *ptr = nullptr;
    if (posix_memalign(&ptr, alignment, size) != 0) return nullptr;
    return ptr;
}
}  // namespace

void *tvx_malloc(size_t size) { return size == 0 ? nullptr : malloc(size); }

void *tvx_calloc(size_t num, size_t size) {
    if (num == 0 || size == 0) return nullptr;
    return calloc(num, size);
}

// A zero size returns null and leaves the old block untouched: the caller
// still owns it.
void *tvx_realloc(void *ptr, size_t new_size) { return new_size == 0 ? nullptr : realloc(ptr, new_size); }

void tvx_free(void *ptr) { free(ptr); }

void *tvx_aligned_malloc(size_t size) { return aligned_alloc_n(16, size); }
void *tvx_aligned_32_malloc(size_t size) { return aligned_alloc_n(32, size); }
void tvx_aligned_free(void *ptr) { free(ptr); }
