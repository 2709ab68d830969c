// Entry into generated code and the way back: the prologue is called as a
// host function (env, address of the block's code) and returns what the
// last exit_tb left in RAX, or 0 through code_gen_epilogue.
#include "util/osdep.h"

#include "tcg/i386/tcg-abi.h"
#include "tcg/i386/tcg-encoder.h"
#include "tcg/tcg-code-buffer.h"

void tcg_emit_prologue(TCGContext *s)
{
    // Spill slots live above the outgoing-argument area (tcg-abi.h).
    tcg_set_frame(s, TCG_REG_CALL_STACK, TCG_STATIC_CALL_ARGS_SIZE, TCG_STATIC_FRAME_SIZE);

    for (TCGReg r : tcg_abi_callee_saved_regs) {
        tcg_out_push(s, r);
    }
    tcg_out_mov(s, TCG_TYPE_PTR, TCG_AREG0, tcg_abi_call_iarg_regs[0]);
    tcg_out_add_imm(s, TCG_REG_ESP, -TCG_FRAME_ADJUST);
    // JMP to the block's code (the second argument).
    tcg_out_opc_reg(s, OPC_GRP5, EXT5_JMPN_Ev, tcg_abi_call_iarg_regs[1]);

    // exit_tb 0 and an indirect-jump miss land here.
    s->code_gen_epilogue = s->code_cursor;
    tcg_out_movi(s, TCG_TYPE_I32, TCG_REG_EAX, 0);

    tcg_epilogue_return_addr = s->code_cursor;
    tcg_out_add_imm(s, TCG_REG_ESP, TCG_FRAME_ADJUST);
    if (host_has_avx2) {
        // Leaving dirty upper YMM halves would slow the caller's SSE code.
        tcg_out_vex_opc(s, OPC_VZEROUPPER, 0, 0, 0, 0);
    }
    for (size_t i = tcg_abi_callee_saved_regs.size(); i-- > 0;) {
        tcg_out_pop(s, tcg_abi_callee_saved_regs[i]);
    }
    tcg_out8(s, OPC_RET);
}
