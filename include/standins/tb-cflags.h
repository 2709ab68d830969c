// Compile flags of a translation block, as the op emitters read them from
// the context's block_cflags.
//
// Stand-in: the translation-block cache will own these with the rest of the
// block record.
#pragma once

#include "util/osdep.h"

inline constexpr uint32_t CF_COUNT_MASK = 0x7fff;
inline constexpr uint32_t CF_LAST_IO = 0x8000;
inline constexpr uint32_t CF_NOCACHE = 0x10000;
inline constexpr uint32_t CF_USE_ICOUNT = 0x20000;
inline constexpr uint32_t CF_INVALID = 0x40000;
// vCPUs may run guest code at the same time: barriers and atomics must be
// real.
inline constexpr uint32_t CF_PARALLEL = 0x80000;
