// Run-time helpers of the code generator itself: integer operations that
// generated code calls where the host has no instruction for them, the
// indirect-jump lookup and the exit to exclusive execution.  Each is in the
// helper table under its name without "helper_"; those that op emitters
// call have a call emitter named gen_helper_.
//
// The divisions never trap: a divisor of 0 gives the quotient 0 and leaves
// the dividend as the remainder; the most negative value divided by -1 gives
// itself, remainder 0.
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"

// The architectural state of the vCPU that runs the generated code ("env").
struct CPUArchState;

int32_t helper_div_i32(int32_t a, int32_t b);
int32_t helper_rem_i32(int32_t a, int32_t b);
uint32_t helper_divu_i32(uint32_t a, uint32_t b);
uint32_t helper_remu_i32(uint32_t a, uint32_t b);
int64_t helper_div_i64(int64_t a, int64_t b);
int64_t helper_rem_i64(int64_t a, int64_t b);
uint64_t helper_divu_i64(uint64_t a, uint64_t b);
uint64_t helper_remu_i64(uint64_t a, uint64_t b);
// Shift counts are taken modulo 64.
uint64_t helper_shl_i64(uint64_t a, uint64_t b);
uint64_t helper_shr_i64(uint64_t a, uint64_t b);
int64_t helper_sar_i64(int64_t a, int64_t b);
// High 64 bits of the 128-bit product.
int64_t helper_mulsh_i64(int64_t a, int64_t b);
uint64_t helper_muluh_i64(uint64_t a, uint64_t b);
// Bit counts of a; b is the result when a is 0.
uint32_t helper_clz_i32(uint32_t a, uint32_t b);
uint32_t helper_ctz_i32(uint32_t a, uint32_t b);
uint64_t helper_clz_i64(uint64_t a, uint64_t b);
uint64_t helper_ctz_i64(uint64_t a, uint64_t b);
// Bits after the sign bit that equal it.
uint32_t helper_clrsb_i32(uint32_t a);
uint64_t helper_clrsb_i64(uint64_t a);
uint32_t helper_ctpop_i32(uint32_t arg);
uint64_t helper_ctpop_i64(uint64_t arg);

// The host code to continue at for the vCPU's current state: the block's
// code, or the epilogue that returns 0 to the execution loop.
const void *helper_lookup_tb_ptr(CPUArchState *env);
// Abandons the current guest instruction so that it runs again with every
// other vCPU stopped (EXCP_ATOMIC).  Never returns.
ZYVA_NORETURN void helper_exit_atomic(CPUArchState *env);

static inline void gen_helper_ctpop_i32(TCGv_i32 ret, TCGv_i32 arg)
{
    TCGTemp *args[1] = {tcg_handle_to_temp(arg)};
    tcg_gen_callN(reinterpret_cast<void *>(&helper_ctpop_i32), tcg_handle_to_temp(ret), 1, args);
}

static inline void gen_helper_ctpop_i64(TCGv_i64 ret, TCGv_i64 arg)
{
    TCGTemp *args[1] = {tcg_handle_to_temp(arg)};
    tcg_gen_callN(reinterpret_cast<void *>(&helper_ctpop_i64), tcg_handle_to_temp(ret), 1, args);
}

static inline void gen_helper_lookup_tb_ptr(TCGv_ptr ret, TCGv_ptr env)
{
    TCGTemp *args[1] = {tcg_handle_to_temp(env)};
    tcg_gen_callN(reinterpret_cast<void *>(&helper_lookup_tb_ptr), tcg_handle_to_temp(ret), 1,
                  args);
}
