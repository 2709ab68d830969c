// The translator's call emitters of the x86 run-time helpers, produced from
// the helper list: emit_helper_<name> for every row marked EMIT.
//
// Parameters: the result handle first when the helper returns a value, then
// one handle per argument in the helper's order (TCGv_i32 for 32-bit words,
// TCGv_i64 for 64-bit ones, TCGv_ptr for env and register slots).  An
// emitter appends the call and nothing else: no constants, no write-back of
// cc_op or EIP, no checks; the caller does what the call needs beforehand.
// gen_helper_<name> is the same emitter under the translator's usual name.
#pragma once

#include "util/osdep.h"

#include "target/i386/helper.h"
#include "tcg/tcg-op.h"

// The code-generator handle of each signature word.
#define X86_HELPER_HTYPE_uint32 TCGv_i32
#define X86_HELPER_HTYPE_int32 TCGv_i32
#define X86_HELPER_HTYPE_uint64 TCGv_i64
#define X86_HELPER_HTYPE_int64 TCGv_i64
#define X86_HELPER_HTYPE_env TCGv_ptr
#define X86_HELPER_HTYPE_regptr TCGv_ptr
#define X86_HELPER_HTYPE_mmxreg TCGv_ptr
#define X86_HELPER_HTYPE_xmmreg TCGv_ptr
#define X86_HELPER_HTYPE(w) X86_HELPER_HTYPE_##w

// The result parameter (none for void) and the result temp of the call.
#define X86_HELPER_RETPARAM_void
#define X86_HELPER_RETPARAM_uint32 TCGv_i32 ret,
#define X86_HELPER_RETPARAM_int32 TCGv_i32 ret,
#define X86_HELPER_RETPARAM_uint64 TCGv_i64 ret,
#define X86_HELPER_RETPARAM_int64 TCGv_i64 ret,
#define X86_HELPER_RETTEMP_void nullptr
#define X86_HELPER_RETTEMP_uint32 tcg_handle_to_temp(ret)
#define X86_HELPER_RETTEMP_int32 tcg_handle_to_temp(ret)
#define X86_HELPER_RETTEMP_uint64 tcg_handle_to_temp(ret)
#define X86_HELPER_RETTEMP_int64 tcg_handle_to_temp(ret)

#define X86_HELPER_EMITTER_(name, r, params, n, ...)                                 \
    inline void emit_helper_##name(X86_HELPER_RETPARAM_##r params)                   \
    {                                                                                \
        TCGTemp *args[n] = {__VA_ARGS__};                                            \
        tcg_gen_callN(reinterpret_cast<void *>(&helper_##name), X86_HELPER_RETTEMP_##r, \
                      n, args);                                                      \
    }                                                                                \
    inline constexpr auto *gen_helper_##name = &emit_helper_##name;
#define X86_HELPER_P(...) __VA_ARGS__
#define X86_HELPER_T(a) tcg_handle_to_temp(a)

#define X86_HELPER_EMIT_1(name, r, a1) \
    X86_HELPER_EMITTER_(name, r, X86_HELPER_P(X86_HELPER_HTYPE(a1) arg1), 1, X86_HELPER_T(arg1))
#define X86_HELPER_EMIT_2(name, r, a1, a2)                                               \
    X86_HELPER_EMITTER_(name, r,                                                         \
                        X86_HELPER_P(X86_HELPER_HTYPE(a1) arg1, X86_HELPER_HTYPE(a2) arg2), \
                        2, X86_HELPER_T(arg1), X86_HELPER_T(arg2))
#define X86_HELPER_EMIT_3(name, r, a1, a2, a3)                                            \
    X86_HELPER_EMITTER_(name, r,                                                          \
                        X86_HELPER_P(X86_HELPER_HTYPE(a1) arg1, X86_HELPER_HTYPE(a2) arg2,  \
                                     X86_HELPER_HTYPE(a3) arg3),                          \
                        3, X86_HELPER_T(arg1), X86_HELPER_T(arg2), X86_HELPER_T(arg3))
#define X86_HELPER_EMIT_4(name, r, a1, a2, a3, a4)                                        \
    X86_HELPER_EMITTER_(name, r,                                                          \
                        X86_HELPER_P(X86_HELPER_HTYPE(a1) arg1, X86_HELPER_HTYPE(a2) arg2,  \
                                     X86_HELPER_HTYPE(a3) arg3, X86_HELPER_HTYPE(a4) arg4), \
                        4, X86_HELPER_T(arg1), X86_HELPER_T(arg2), X86_HELPER_T(arg3),       \
                        X86_HELPER_T(arg4))
#define X86_HELPER_EMIT_5(name, r, a1, a2, a3, a4, a5)                                    \
    X86_HELPER_EMITTER_(name, r,                                                          \
                        X86_HELPER_P(X86_HELPER_HTYPE(a1) arg1, X86_HELPER_HTYPE(a2) arg2,  \
                                     X86_HELPER_HTYPE(a3) arg3, X86_HELPER_HTYPE(a4) arg4,  \
                                     X86_HELPER_HTYPE(a5) arg5),                          \
                        5, X86_HELPER_T(arg1), X86_HELPER_T(arg2), X86_HELPER_T(arg3),       \
                        X86_HELPER_T(arg4), X86_HELPER_T(arg5))

// EMIT rows get an emitter, NOEMIT rows none.
#define X86_HELPER_ROW_EMIT(n, ...) X86_HELPER_EMIT_##n(__VA_ARGS__)
#define X86_HELPER_ROW_NOEMIT(n, ...)
#define X86_HELPER_1(name, flags, emit, r, ...) X86_HELPER_ROW_##emit(1, name, r, __VA_ARGS__)
#define X86_HELPER_2(name, flags, emit, r, ...) X86_HELPER_ROW_##emit(2, name, r, __VA_ARGS__)
#define X86_HELPER_3(name, flags, emit, r, ...) X86_HELPER_ROW_##emit(3, name, r, __VA_ARGS__)
#define X86_HELPER_4(name, flags, emit, r, ...) X86_HELPER_ROW_##emit(4, name, r, __VA_ARGS__)
#define X86_HELPER_5(name, flags, emit, r, ...) X86_HELPER_ROW_##emit(5, name, r, __VA_ARGS__)
#include "target/i386/helper-list.h"
#undef X86_HELPER_1
#undef X86_HELPER_2
#undef X86_HELPER_3
#undef X86_HELPER_4
#undef X86_HELPER_5
#undef X86_HELPER_ROW_EMIT
#undef X86_HELPER_ROW_NOEMIT
#undef X86_HELPER_EMIT_1
#undef X86_HELPER_EMIT_2
#undef X86_HELPER_EMIT_3
#undef X86_HELPER_EMIT_4
#undef X86_HELPER_EMIT_5
#undef X86_HELPER_EMITTER_
#undef X86_HELPER_P
#undef X86_HELPER_T
