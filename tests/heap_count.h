// Counts the bytes the C allocator hands out, by wrapping it: live bytes and
// their peak since the last tvxheap::reset_peak(). Include in exactly one
// source file of a program; glibc only, and not under the sanitizers, which
// bring allocators of their own (tvxheap::counting() is then false).
#ifndef TVX_HEAP_COUNT_H
#define TVX_HEAP_COUNT_H

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TVX_HEAP_COUNT_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TVX_HEAP_COUNT_OFF 1
#endif
#endif
#if !defined(__GLIBC__)
#define TVX_HEAP_COUNT_OFF 1
#endif

namespace tvxheap {

inline std::atomic<long long> g_live{0}, g_peak{0};

inline void count(void *p) {
    if (!p) return;
    const long long n = (long long)malloc_usable_size(p);
    const long long now = g_live.fetch_add(n) + n;
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
inline void uncount(void *p) {
    if (p) g_live.fetch_sub((long long)malloc_usable_size(p));
}

#ifdef TVX_HEAP_COUNT_OFF
constexpr bool counting() { return false; }
#else
constexpr bool counting() { return true; }
#endif

inline long long live() { return g_live.load(); }
// Starts a new peak from what is live now.
inline void reset_peak() { g_peak.store(g_live.load()); }
inline long long peak() { return g_peak.load(); }

}  // namespace tvxheap

#ifndef TVX_HEAP_COUNT_OFF
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    tvxheap::count(p);
    return p;
}
void *calloc(size_t n, size_t s) {
    void *p = __libc_calloc(n, s);
    tvxheap::count(p);
    return p;
}
void *realloc(void *old, size_t n) {
    tvxheap::uncount(old);
    void *p = __libc_realloc(old, n);
    // A failed realloc keeps the old block.
    tvxheap::count(p ? p : (n ? old : nullptr));
    return p;
}
void free(void *p) {
    tvxheap::uncount(p);
    __libc_free(p);
}
int posix_memalign(void **out, size_t align, size_t n) {
    void *p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    tvxheap::count(p);
    *out = p;
    return 0;
}
void *aligned_alloc(size_t align, size_t n) {
    void *p = __libc_memalign(align, n);
    tvxheap::count(p);
    return p;
}
void *memalign(size_t align, size_t n) {
    void *p = __libc_memalign(align, n);
    tvxheap::count(p);
    return p;
}
}
#endif

#endif
