#include "tvx_malloc.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "event.h"

#ifdef TVX_ALLOC_FAULTS
#include <atomic>

namespace {
// Test builds only; the shipped library has no state here.
std::atomic<TVX_UINT64> g_calls{0};
std::atomic<TVX_UINT64> g_fail_at{0};
std::atomic<TVX_INT64> g_live{0};

// Counts one allocating call; false when it is the one to fail.
bool may_allocate() {
    const TVX_UINT64 n = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    return n != g_fail_at.load(std::memory_order_relaxed);
}
void *held(void *p) {
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void released(void *p) {
    if (p) g_live.fetch_sub(1, std::memory_order_relaxed);
}
}  // namespace

void tvx_alloc_faults_arm(TVX_UINT64 p_fail_at) {
    g_calls.store(0);
    g_fail_at.store(p_fail_at);
}
TVX_UINT64 tvx_alloc_faults_calls(void) { return g_calls.load(); }
TVX_INT64 tvx_alloc_faults_live(void) { return g_live.load(); }
#else
namespace {
constexpr bool may_allocate() { return true; }
constexpr void *held(void *p) { return p; }
constexpr void released(void *) {}
}  // namespace
#endif

namespace {
// Large blocks (sample planes, tile data) are first touched page by page as
// they fill: on huge pages that costs one fault per 2 MiB instead of 512.
// Only the whole huge pages inside the block are advised; it is advice, and
// where the system has no such pages nothing changes.
void advise_huge(void *p, size_t size) {
#if defined(MADV_HUGEPAGE)
    if (!p || size < TVX_HUGE_PAGE) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t lo = (start + TVX_HUGE_PAGE - 1) & ~uintptr_t(TVX_HUGE_PAGE - 1);
    const uintptr_t hi = (start + size) & ~uintptr_t(TVX_HUGE_PAGE - 1);
    if (hi > lo) (void)madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)p;
    (void)size;
#endif
}

// Blocks of 2 MiB and more start on a huge page and end on one, so that
// their last pages are huge ones too.
void *aligned_alloc_n(size_t alignment, size_t size) {
    if (size == 0 || !may_allocate()) return nullptr;
    if (size >= TVX_HUGE_PAGE && size <= SIZE_MAX - TVX_HUGE_PAGE) {
        alignment = std::max(alignment, TVX_HUGE_PAGE);
        size = (size + TVX_HUGE_PAGE - 1) & ~(TVX_HUGE_PAGE - 1);
    }
    void *ptr = nullptr;
    if (posix_memalign(&ptr, alignment, size) != 0) return nullptr;
    advise_huge(ptr, size);
    return held(ptr);
}
}  // namespace

void *tvx_malloc(size_t size) {
    if (size == 0 || !may_allocate()) return nullptr;
    void *p = malloc(size);
    advise_huge(p, size);
    return held(p);
}

// Large blocks come from the system as fresh zero pages, which calloc does
// not clear again: they are advised untouched.
void *tvx_calloc(size_t num, size_t size) {
    if (num == 0 || size == 0 || !may_allocate()) return nullptr;
    void *p = calloc(num, size);
    size_t bytes = 0;
    if (p && !__builtin_mul_overflow(num, size, &bytes)) advise_huge(p, bytes);
    return held(p);
}

// A zero size returns null and leaves the old block untouched: the caller
// still owns it. So does a failure.
void *tvx_realloc(void *ptr, size_t new_size) {
    if (new_size == 0 || !may_allocate()) return nullptr;
    void *p = realloc(ptr, new_size);
    advise_huge(p, new_size);
    return ptr ? p : held(p);
}

TVX_BOOL tvx_grow_block(void **p_array, TVX_UINT64 *p_capacity, TVX_UINT64 p_needed, size_t p_unit, TVX_UINT64 p_max,
                        unsigned p_how) {
    if (p_unit == 0) return TVX_FALSE;
    const TVX_UINT64 most = std::min<TVX_UINT64>(p_max, SIZE_MAX / p_unit);
    if (p_needed > most) return TVX_FALSE;
    TVX_UINT64 count = p_needed;
    if ((p_how & TVX_GROW_DOUBLE) && *p_capacity > count / 2) count = *p_capacity > most / 2 ? most : *p_capacity * 2;
    void *grown = tvx_realloc(*p_array, static_cast<size_t>(count) * p_unit);
    if (!grown) return TVX_FALSE;
    if ((p_how & TVX_GROW_ZERO) && count > *p_capacity)
        memset(static_cast<TVX_BYTE *>(grown) + *p_capacity * p_unit, 0,
               static_cast<size_t>(count - *p_capacity) * p_unit);
    *p_array = grown;
    *p_capacity = count;
    return TVX_TRUE;
}

void tvx_free(void *ptr) {
    released(ptr);
    free(ptr);
}

void *tvx_aligned_malloc(size_t size) { return aligned_alloc_n(16, size); }
void *tvx_aligned_32_malloc(size_t size) { return aligned_alloc_n(32, size); }
void *tvx_aligned_malloc_to(size_t alignment, size_t size) { return aligned_alloc_n(alignment, size); }
void tvx_aligned_free(void *ptr) {
    released(ptr);
    free(ptr);
}

namespace {
void report_overdraft(const tvx_mem_budget_t *p_budget, TVX_UINT64 p_need, const char *p_what,
                      tvx_event_mgr_t *p_manager) {
    tvx_event_msg(p_manager, TVX_MSG_ERROR,
                  "Decoding needs %llu more bytes for %s, past the memory limit of %llu bytes (%llu already held)\n",
                  static_cast<unsigned long long>(p_need), p_what, static_cast<unsigned long long>(p_budget->limit),
                  static_cast<unsigned long long>(p_budget->held));
}
}  // namespace

TVX_BOOL tvx_budget_fits(const tvx_mem_budget_t *p_budget, TVX_UINT64 p_bytes, const char *p_what,
                         tvx_event_mgr_t *p_manager) {
    if (p_budget->limit == 0 || (p_budget->held <= p_budget->limit && p_bytes <= p_budget->limit - p_budget->held))
        return TVX_TRUE;
    report_overdraft(p_budget, p_bytes, p_what, p_manager);
    return TVX_FALSE;
}

TVX_BOOL tvx_budget_hold(tvx_mem_budget_t *p_budget, TVX_UINT64 *p_held, TVX_UINT64 p_bytes, const char *p_what,
                         tvx_event_mgr_t *p_manager) {
    if (p_bytes > *p_held && !tvx_budget_fits(p_budget, p_bytes - *p_held, p_what, p_manager)) return TVX_FALSE;
    p_budget->held = p_budget->held - *p_held + p_bytes;
    *p_held = p_bytes;
    return TVX_TRUE;
}
