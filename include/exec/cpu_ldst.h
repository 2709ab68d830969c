// Guest memory access through the soft TLB from generated code and from
// run-time helpers: the load and store slow paths, the instruction-fetch
// loads and the atomic read-modify-write helpers.
//
// Every member takes the CPU state, the guest address, for stores the
// value, the MemOpIdx of the access (only its MMU index and alignment field
// are read; size and byte order come from the name) and the host return
// address into generated code (0: none), which restores the guest state
// when the access faults.  Loads return the value zero-extended (the ldsX
// wrappers sign-extended) to 64 bits.
#pragma once

#include "util/osdep.h"

#include <array>

#include "tcg/tcg.h"

struct CPUArchState;

// X(name, value type, size in bytes, big-endian)
#define GUEST_LOAD_MEMBERS(X)             \
    X(ldub_mmu, uint8_t, 1, false)        \
    X(le_lduw_mmu, uint16_t, 2, false)    \
    X(be_lduw_mmu, uint16_t, 2, true)     \
    X(le_ldul_mmu, uint32_t, 4, false)    \
    X(be_ldul_mmu, uint32_t, 4, true)     \
    X(le_ldq_mmu, uint64_t, 8, false)     \
    X(be_ldq_mmu, uint64_t, 8, true)
#define GUEST_FETCH_MEMBERS(X)            \
    X(ldub_cmmu, uint8_t, 1, false)       \
    X(le_lduw_cmmu, uint16_t, 2, false)   \
    X(be_lduw_cmmu, uint16_t, 2, true)    \
    X(le_ldul_cmmu, uint32_t, 4, false)   \
    X(be_ldul_cmmu, uint32_t, 4, true)    \
    X(le_ldq_cmmu, uint64_t, 8, false)    \
    X(be_ldq_cmmu, uint64_t, 8, true)
#define GUEST_STORE_MEMBERS(X)            \
    X(stb_mmu, uint8_t, 1, false)         \
    X(le_stw_mmu, uint16_t, 2, false)     \
    X(be_stw_mmu, uint16_t, 2, true)      \
    X(le_stl_mmu, uint32_t, 4, false)     \
    X(be_stl_mmu, uint32_t, 4, true)      \
    X(le_stq_mmu, uint64_t, 8, false)     \
    X(be_stq_mmu, uint64_t, 8, true)

#define GUEST_DECLARE_LOAD(name, T, n, be) \
    uint64_t helper_##name(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr);
#define GUEST_DECLARE_STORE(name, T, n, be) \
    void helper_##name(CPUArchState *env, uint32_t addr, T val, MemOpIdx oi, uintptr_t retaddr);
GUEST_LOAD_MEMBERS(GUEST_DECLARE_LOAD)
GUEST_FETCH_MEMBERS(GUEST_DECLARE_LOAD)
GUEST_STORE_MEMBERS(GUEST_DECLARE_STORE)
#undef GUEST_DECLARE_LOAD
#undef GUEST_DECLARE_STORE

// The sign-extending wrappers.
int64_t helper_ldsb_mmu(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr);
int64_t helper_le_ldsw_mmu(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr);
int64_t helper_be_ldsw_mmu(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr);
int64_t helper_le_ldsl_mmu(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr);
int64_t helper_be_ldsl_mmu(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr);

// The slow paths of generated code, indexed by memop & (MO_BSWAP | MO_SIZE);
// the entries no canonical memory op selects are null.  Stores take their
// value zero-extended to 64 bits.
using GuestLoadHelper = uint64_t (*)(CPUArchState *env, uint32_t addr, MemOpIdx oi,
                                     uintptr_t retaddr);
using GuestStoreHelper = void (*)(CPUArchState *env, uint32_t addr, uint64_t val, MemOpIdx oi,
                                  uintptr_t retaddr);
extern const std::array<GuestLoadHelper, 16> guest_load_helpers;
extern const std::array<GuestStoreHelper, 16> guest_store_helpers;

// ---- Atomic helpers ----
//
// For blocks compiled for parallel vCPUs: one host atomic operation on
// guest RAM.  Operands on I/O pages and operands that are not naturally
// aligned leave generated code (EXCP_ATOMIC) so that the instruction runs
// again while every other vCPU is stopped.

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

// The value found in memory.  The _mmu twins take the return address.
#define ATOMIC_HELPER_DECLARE_CMPXCHG(op, sfx, T)                                           \
    T helper_atomic_##op##sfx(CPUArchState *env, uint32_t addr, T cmpv, T newv, uint32_t oi); \
    T helper_atomic_##op##sfx##_mmu(CPUArchState *env, uint32_t addr, T cmpv, T newv,         \
                                    uint32_t oi, uintptr_t retaddr);
// The value found in memory (fetch_*, xchg) or the value stored (*_fetch).
#define ATOMIC_HELPER_DECLARE_RMW(op, sfx, T)                                        \
    T helper_atomic_##op##sfx(CPUArchState *env, uint32_t addr, T val, uint32_t oi); \
    T helper_atomic_##op##sfx##_mmu(CPUArchState *env, uint32_t addr, T val, uint32_t oi, \
                                    uintptr_t retaddr);
#define ATOMIC_HELPER_DECLARE_RMW_OP(op) ATOMIC_HELPER_SIZES(ATOMIC_HELPER_DECLARE_RMW, op)

ATOMIC_HELPER_SIZES(ATOMIC_HELPER_DECLARE_CMPXCHG, cmpxchg)
ATOMIC_HELPER_RMW_OPS(ATOMIC_HELPER_DECLARE_RMW_OP)

#undef ATOMIC_HELPER_DECLARE_CMPXCHG
#undef ATOMIC_HELPER_DECLARE_RMW
#undef ATOMIC_HELPER_DECLARE_RMW_OP
