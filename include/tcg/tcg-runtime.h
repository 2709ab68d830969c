// Run-time helpers of the code generator itself: integer operations that
// generated code calls where the host has no instruction for them, and the
// indirect-jump lookup.  Each has a call emitter named gen_helper_ and its
// helper-table name.
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"

// The architectural state of the vCPU that runs the generated code ("env").
struct CPUArchState;

uint32_t helper_ctpop_i32(uint32_t arg);
uint64_t helper_ctpop_i64(uint64_t arg);

// The host code to continue at for the vCPU's current state: the block's
// code, or the epilogue that returns 0 to the execution loop.
const void *helper_lookup_tb_ptr(CPUArchState *env);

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
