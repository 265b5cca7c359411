// Definitions shared by every module of the library.
#ifndef TVX_INCLUDES_H
#define TVX_INCLUDES_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "torvix.h"

// Every tile's compressed-data buffer carries this many spare bytes so that
// tier-1 may place a two-byte terminator behind a code-block's data.
#define TVX_COMMON_CBLK_DATA_EXTRA 2

#if defined(__GNUC__)
#define TVX_LIKELY(x) __builtin_expect(!!(x), 1)
#define TVX_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define TVX_RESTRICT __restrict__
#define TVX_NOINLINE __attribute__((noinline))
#define TVX_INLINE inline __attribute__((always_inline))
#else
#define TVX_LIKELY(x) (x)
#define TVX_UNLIKELY(x) (x)
#define TVX_RESTRICT
#define TVX_NOINLINE
#define TVX_INLINE inline
#endif

#define TVX_ARG_NOT_USED(x) (void)(x)

#endif
