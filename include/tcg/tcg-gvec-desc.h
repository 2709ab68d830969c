// The simd descriptor: what generated code tells an out-of-line vector
// helper about its operands, in one 32-bit word.
//
//   bits 0-4    oprsz / 8 - 1   bytes the operation computes (8 .. 256)
//   bits 5-9    maxsz / 8 - 1   bytes of the destination register (8 .. 256)
//   bits 10-31  data            a signed 22-bit operand (shift counts)
//
// The helper computes bytes 0 .. oprsz - 1 of the destination and zeroes
// oprsz .. maxsz - 1.  simd_desc_make (tcg/tcg-op-gvec.h) builds the word.
#pragma once

#include "util/osdep.h"

#include "util/bitops.h"

inline constexpr int SIMD_OPRSZ_SHIFT = 0;
inline constexpr int SIMD_OPRSZ_BITS = 5;
inline constexpr int SIMD_MAXSZ_SHIFT = SIMD_OPRSZ_SHIFT + SIMD_OPRSZ_BITS;
inline constexpr int SIMD_MAXSZ_BITS = 5;
inline constexpr int SIMD_DATA_SHIFT = SIMD_MAXSZ_SHIFT + SIMD_MAXSZ_BITS;
inline constexpr int SIMD_DATA_BITS = 32 - SIMD_DATA_SHIFT;
static_assert(SIMD_DATA_BITS == 22);

static inline uint32_t simd_oprsz(uint32_t desc)
{
    return uint32_t(extract64(desc, SIMD_OPRSZ_SHIFT, SIMD_OPRSZ_BITS) + 1) * 8;
}

static inline uint32_t simd_maxsz(uint32_t desc)
{
    return uint32_t(extract64(desc, SIMD_MAXSZ_SHIFT, SIMD_MAXSZ_BITS) + 1) * 8;
}

static inline int32_t simd_data(uint32_t desc)
{
    return int32_t(sextract64(desc, SIMD_DATA_SHIFT, SIMD_DATA_BITS));
}
