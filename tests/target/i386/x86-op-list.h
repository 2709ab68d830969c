// Support for tests that look at the op list the x86 translator's
// generators emit: a block's fresh op list with the translator's scratch
// values, a decoding context at the block's start, and op counts.
#pragma once

#include "util/osdep.h"

#include "exec/exec-all.h"
#include "target/i386/translate-internal.h"
#include "tcg/tcg-test-util.h"

// Starts an op list and, once per program, makes the translator's
// globals on it: right after a block start, when no temp exists yet.
inline void x86_ops_make_globals()
{
    tcgtest::start();
    static bool globals_made;
    if (!globals_made) {
        tcg_x86_init();
        globals_made = true;
    }
}

// A fresh op list with the block's scratch values made anew.
inline TCGContext *x86_ops_fresh_list()
{
    TCGContext *s = tcgtest::start();
    scratch_t0 = tcg_temp_new_i32();
    scratch_t1 = tcg_temp_new_i32();
    scratch_a0 = tcg_temp_new_i32();
    scratch_t2 = tcg_temp_new_i32();
    scratch_t3 = tcg_temp_new_i32();
    scratch_i32 = tcg_temp_new_i32();
    scratch_i32b = tcg_temp_new_i32();
    scratch_i64 = tcg_temp_new_i64();
    scratch_ptr0 = tcg_temp_new_ptr();
    scratch_ptr1 = tcg_temp_new_ptr();
    cc_minuend = tcg_temp_local_new_i32();
    return s;
}

// tb as a block at 0x10000 and ctx at its start in 32-bit code with
// chained exits; decoding goes on decoded bytes past the start.
inline void x86_ops_block_start(TranslationBlock &tb, X86DisasContext &ctx, uint32_t decoded)
{
    tb = {};
    tb.pc = 0x10000;
    ctx = {};
    ctx.base.tb = &tb;
    ctx.base.pc_first = tb.pc;
    ctx.base.pc_next = tb.pc;
    ctx.insn_start = tb.pc;
    ctx.decode_pc = tb.pc + decoded;
    ctx.override_seg = -1;
    ctx.addr_size = MO_32;
    ctx.op_size = MO_32;
    ctx.cc_op = CC_OP_DYNAMIC;
    ctx.chain_jumps = 1;
}

// Calls of the helper fn among the ops of s.
inline int x86_ops_calls_of(const TCGContext *s, void *fn)
{
    int n = 0;
    TCG_FOREACH_OP(op, s)
    {
        if (op->opc == INDEX_op_call &&
            op->args[TCGOP_CALLO(op) + TCGOP_CALLI(op)] == reinterpret_cast<TCGArg>(fn)) {
            n++;
        }
    }
    return n;
}
