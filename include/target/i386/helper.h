// Declarations of the x86 target's run-time helpers, produced from the
// helper list (target/i386/helper-list.h): helper_<name> for every row.
//
// Generated code calls them with the CPU state first (where they take it);
// their behaviour is documented with their definitions, grouped by area.
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

// The C++ type of each signature word of the list.
#define X86_HELPER_CTYPE_void void
#define X86_HELPER_CTYPE_uint32 uint32_t
#define X86_HELPER_CTYPE_int32 int32_t
#define X86_HELPER_CTYPE_uint64 uint64_t
#define X86_HELPER_CTYPE_int64 int64_t
#define X86_HELPER_CTYPE_env CPUX86State *
#define X86_HELPER_CTYPE_regptr void *
#define X86_HELPER_CTYPE_mmxreg MmxRegister *
#define X86_HELPER_CTYPE_xmmreg VectorRegister *
#define X86_HELPER_CTYPE(w) X86_HELPER_CTYPE_##w

#define X86_HELPER_1(name, flags, emit, r, a1) \
    X86_HELPER_CTYPE(r) helper_##name(X86_HELPER_CTYPE(a1));
#define X86_HELPER_2(name, flags, emit, r, a1, a2) \
    X86_HELPER_CTYPE(r) helper_##name(X86_HELPER_CTYPE(a1), X86_HELPER_CTYPE(a2));
#define X86_HELPER_3(name, flags, emit, r, a1, a2, a3)                         \
    X86_HELPER_CTYPE(r) helper_##name(X86_HELPER_CTYPE(a1), X86_HELPER_CTYPE(a2), \
                                      X86_HELPER_CTYPE(a3));
#define X86_HELPER_4(name, flags, emit, r, a1, a2, a3, a4)                     \
    X86_HELPER_CTYPE(r) helper_##name(X86_HELPER_CTYPE(a1), X86_HELPER_CTYPE(a2), \
                                      X86_HELPER_CTYPE(a3), X86_HELPER_CTYPE(a4));
#define X86_HELPER_5(name, flags, emit, r, a1, a2, a3, a4, a5)                 \
    X86_HELPER_CTYPE(r) helper_##name(X86_HELPER_CTYPE(a1), X86_HELPER_CTYPE(a2), \
                                      X86_HELPER_CTYPE(a3), X86_HELPER_CTYPE(a4), \
                                      X86_HELPER_CTYPE(a5));
#include "target/i386/helper-list.h"
#undef X86_HELPER_1
#undef X86_HELPER_2
#undef X86_HELPER_3
#undef X86_HELPER_4
#undef X86_HELPER_5

// The number of helpers in the list, which is also the number of rows the
// target adds to the code generator's helper table.
inline constexpr int X86_HELPER_COUNT = 0
#define X86_HELPER_1(...) +1
#define X86_HELPER_2(...) +1
#define X86_HELPER_3(...) +1
#define X86_HELPER_4(...) +1
#define X86_HELPER_5(...) +1
#include "target/i386/helper-list.h"
#undef X86_HELPER_1
#undef X86_HELPER_2
#undef X86_HELPER_3
#undef X86_HELPER_4
#undef X86_HELPER_5
    ;
static_assert(X86_HELPER_COUNT == 555);
