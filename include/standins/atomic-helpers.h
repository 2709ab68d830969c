// The atomic read-modify-write helpers that generated code calls for
// blocks compiled for parallel vCPUs: one per operation, operand size and
// byte order ("atomic_fetch_addl_le"...).
//
// Stand-in: the soft TLB will provide the helpers themselves; only their
// declarations and helper-table rows are settled here.
#pragma once

#include "util/osdep.h"

struct CPUArchState;

// X(op, size suffix, value type) for every size and byte order of op.
#define ATOMIC_HELPER_SIZES(X, op) \
    X(op, b, uint32_t)             \
    X(op, w_le, uint32_t)          \
    X(op, w_be, uint32_t)          \
    X(op, l_le, uint32_t)          \
    X(op, l_be, uint32_t)          \
    X(op, q_le, uint64_t)          \
    X(op, q_be, uint64_t)

// X(op) for every operation that takes one operand.
#define ATOMIC_HELPER_RMW_OPS(X) \
    X(fetch_add)                 \
    X(fetch_and)                 \
    X(fetch_or)                  \
    X(fetch_xor)                 \
    X(add_fetch)                 \
    X(and_fetch)                 \
    X(or_fetch)                  \
    X(xor_fetch)                 \
    X(xchg)

// The value found in memory; oi is the access's MemOpIdx.
#define ATOMIC_HELPER_DECLARE_CMPXCHG(op, sfx, T) \
    T helper_atomic_##op##sfx(CPUArchState *env, uint32_t addr, T cmpv, T newv, uint32_t oi);
// The value found in memory (fetch_*, xchg) or the value stored (*_fetch).
#define ATOMIC_HELPER_DECLARE_RMW(op, sfx, T) \
    T helper_atomic_##op##sfx(CPUArchState *env, uint32_t addr, T val, uint32_t oi);
#define ATOMIC_HELPER_DECLARE_RMW_OP(op) ATOMIC_HELPER_SIZES(ATOMIC_HELPER_DECLARE_RMW, op)

ATOMIC_HELPER_SIZES(ATOMIC_HELPER_DECLARE_CMPXCHG, cmpxchg)
ATOMIC_HELPER_RMW_OPS(ATOMIC_HELPER_DECLARE_RMW_OP)

#undef ATOMIC_HELPER_DECLARE_CMPXCHG
#undef ATOMIC_HELPER_DECLARE_RMW
#undef ATOMIC_HELPER_DECLARE_RMW_OP
