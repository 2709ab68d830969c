// Stand-in for the atomic helpers of generated code.
//
// They need the soft TLB to reach guest memory, which does not exist yet;
// blocks are not run for parallel vCPUs until it does, so a call is a
// broken build and ends the program.
#include "util/osdep.h"

#include "standins/atomic-helpers.h"
#include "tcg/tcg.h"

[[noreturn]] static void atomic_helper_unavailable(const char *name)
{
    fprintf(stderr, "%s: guest memory is not reachable without the soft TLB\n", name);
    abort();
}

#define DEFINE_CMPXCHG(op, sfx, T)                                                       \
    T helper_atomic_##op##sfx(CPUArchState *, uint32_t, T, T, uint32_t)                  \
    {                                                                                    \
        atomic_helper_unavailable("atomic_" #op #sfx);                                   \
    }
#define DEFINE_RMW(op, sfx, T)                                                           \
    T helper_atomic_##op##sfx(CPUArchState *, uint32_t, T, uint32_t)                     \
    {                                                                                    \
        atomic_helper_unavailable("atomic_" #op #sfx);                                   \
    }
#define DEFINE_RMW_OP(op) ATOMIC_HELPER_SIZES(DEFINE_RMW, op)
ATOMIC_HELPER_SIZES(DEFINE_CMPXCHG, cmpxchg)
ATOMIC_HELPER_RMW_OPS(DEFINE_RMW_OP)

// They may read globals but never write them.  Size masks: only the state
// pointer is 64-bit, except for the 8-byte forms, whose result and values
// are 64-bit too.
#define CMPXCHG_ROW(op, sfx, T)                                                          \
    {reinterpret_cast<void *>(&helper_atomic_##op##sfx), "atomic_" #op #sfx,             \
     HELPER_NO_WRITE_GLOBALS, sizeof(T) == 8 ? 0x145u : 0x4u},
#define RMW_ROW(op, sfx, T)                                                              \
    {reinterpret_cast<void *>(&helper_atomic_##op##sfx), "atomic_" #op #sfx,             \
     HELPER_NO_WRITE_GLOBALS, sizeof(T) == 8 ? 0x45u : 0x4u},
#define RMW_OP_ROWS(op) ATOMIC_HELPER_SIZES(RMW_ROW, op)

static const HelperInfo atomic_helpers[] = {
    ATOMIC_HELPER_SIZES(CMPXCHG_ROW, cmpxchg)
    ATOMIC_HELPER_RMW_OPS(RMW_OP_ROWS)
};
static_assert(ARRAY_SIZE(atomic_helpers) == 70);
TCG_HELPER_TABLE(atomic_helpers)
