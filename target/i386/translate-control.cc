// Control transfers: jumps, calls, returns, loops, software interrupts,
// IRET, SYSENTER/SYSEXIT and HLT.  Every one of them ends its block.
//
// Targets known at translation time (Jcc, JMP and CALL near, JMP short)
// leave through a chained exit slot; computed targets store EIP and look
// the next block up by it; far transfers in protected mode, IRET, the
// software interrupts, SYSENTER, SYSEXIT and HLT go through helpers, which
// see the guest state of the instruction start and raise its faults.
#include "util/osdep.h"

#include "translate-checks.h"
#include "translate-families.h"

namespace {

// A relative target: next offset + displacement, wrapped to 16 bits with a
// 16-bit operand size.
uint32_t relative_target(const X86DisasContext *s, int32_t disp)
{
    uint32_t target = next_eip(s) + uint32_t(disp);
    return s->op_size == MO_16 ? target & 0xffff : target;
}

int32_t fetch_disp8(X86DisasContext *s)
{
    return int8_t(fetch_u8(s));
}

// 16 or 32 bits by the operand size.
int32_t fetch_disp_op(X86DisasContext *s)
{
    return s->op_size == MO_16 ? fetch_s16(s) : int32_t(fetch_u32(s));
}

// Branches to label when x86 condition code b holds.  The kind is
// committed first (the evaluation may have changed it to CC_OP_EFLAGS) and
// is dynamic afterwards, since the two paths may join with different kinds.
void x86_emit_branch_if(X86DisasContext *s, int b, TCGLabel *label)
{
    CondPrep c = prepare_condition(s, b, scratch_t0);
    flush_cc_op(s);
    gen_branch_on(s, c, label);
    set_cc_kind(s, CC_OP_DYNAMIC);
}

// Jcc: the not-taken path leaves through slot 0, the taken one through
// slot 1 when chaining is allowed; otherwise both store EIP and end.
void x86_emit_jcc(X86DisasContext *s, int b, uint32_t target, uint32_t next)
{
    TCGLabel *taken = gen_new_label();
    if (s->chain_jumps) {
        x86_emit_branch_if(s, b, taken);
        emit_jump_to(s, next, 0);
        gen_set_label(taken);
        emit_jump_to(s, target, 1);
        return;
    }
    TCGLabel *join = gen_new_label();
    x86_emit_branch_if(s, b, taken);
    gen_set_eip_imm(s, next);
    tcg_gen_br(join);
    gen_set_label(taken);
    gen_set_eip_imm(s, target);
    gen_set_label(join);
    gen_block_end(s);
}

void translate_jcc(X86DisasContext *s, int b, int32_t disp)
{
    uint32_t target = relative_target(s, disp);
    gen_bnd_branch(s);
    x86_emit_jcc(s, b & 0xf, target, next_eip(s));
}

// LOOPNE, LOOPE, LOOP, JCXZ: the count is ECX at the address size, the
// target wraps by the operand size.  Neither path chains.
void translate_loop(X86DisasContext *s, int b)
{
    int32_t disp = fetch_disp8(s);
    uint32_t target = relative_target(s, disp);
    uint32_t next = next_eip(s);
    TCGLabel *taken = gen_new_label();
    TCGLabel *not_taken = gen_new_label();
    TCGLabel *join = gen_new_label();

    // Both paths leave with the run-time kind, including the one that
    // branches before the condition is evaluated.
    flush_cc_op(s);
    switch (b) {
    case 0xe0: // LOOPNE
    case 0xe1: // LOOPE
        gen_reg_add_imm(s, s->addr_size, R_ECX, -1);
        gen_branch_count_zero(s, s->addr_size, not_taken);
        x86_emit_branch_if(s, b == 0xe0 ? (JCC_Z << 1) | 1 : JCC_Z << 1, taken);
        break;
    case 0xe2: // LOOP
        gen_reg_add_imm(s, s->addr_size, R_ECX, -1);
        gen_branch_count_nonzero(s, s->addr_size, taken);
        break;
    default: // JCXZ, JECXZ
        gen_branch_count_zero(s, s->addr_size, taken);
        break;
    }
    gen_set_label(not_taken);
    gen_set_eip_imm(s, next);
    tcg_gen_br(join);
    gen_set_label(taken);
    gen_set_eip_imm(s, target);
    gen_set_label(join);
    gen_block_end(s);
}

// A far CALL to the selector in scratch_t0 and the offset in scratch_t1;
// the helper leaves the new CS:EIP in the state.
void emit_far_call(X86DisasContext *s)
{
    uint32_t next = next_eip(s);
    sync_eip_for_helper(s);
    tcg_gen_mov_i32(scratch_i32, scratch_t0);
    TCGv_i32 osz = const_i32(size_code(s->op_size));
    TCGv_i32 nxt = const_i32(int32_t(next));
    if (protected_not_vm86(s)) {
        gen_helper_lcall_protected(cpu_env, scratch_i32, scratch_t1, osz, nxt);
    } else {
        gen_helper_lcall_real(cpu_env, scratch_i32, scratch_t1, osz, nxt);
    }
    tcg_temp_free_i32(nxt);
    tcg_temp_free_i32(osz);
    gen_block_end_lookup(s);
}

// A far JMP to scratch_t0:scratch_t1: inline in real and VM86 mode.
void emit_far_jump(X86DisasContext *s)
{
    if (protected_not_vm86(s)) {
        uint32_t next = next_eip(s);
        sync_eip_for_helper(s);
        tcg_gen_mov_i32(scratch_i32, scratch_t0);
        TCGv_i32 nxt = const_i32(int32_t(next));
        gen_helper_ljmp_protected(cpu_env, scratch_i32, scratch_t1, nxt);
        tcg_temp_free_i32(nxt);
    } else {
        x86_emit_seg_load_real(s, R_CS);
        gen_set_eip(s, scratch_t1);
    }
    gen_block_end_lookup(s);
}

// CALL far / JMP far direct: offset of the operand size, then the selector.
void translate_far_direct(X86DisasContext *s, bool call)
{
    uint32_t offset = fetch_imm(s, s->op_size);
    uint32_t selector = fetch_u16(s);
    tcg_gen_movi_i32(scratch_t0, int32_t(selector));
    tcg_gen_movi_i32(scratch_t1, int32_t(offset));
    if (call) {
        emit_far_call(s);
    } else {
        emit_far_jump(s);
    }
}

// RET near, C3 and C2 iw.  The immediate is unsigned: C2 00 80 releases
// 32768 bytes besides the return slot.
void translate_ret_near(X86DisasContext *s, bool has_imm)
{
    uint32_t release = has_imm ? fetch_u16(s) : 0;
    MemOp size = x86_emit_pop_load(s);
    gen_set_eip(s, scratch_t0);
    if (has_imm) {
        x86_emit_stack_adjust(s, int32_t(release + (1u << size)));
    } else {
        x86_emit_pop_commit(s, size);
    }
    gen_bnd_branch(s);
    gen_block_end_lookup(s);
}

// RET far, CB and CA iw (unsigned immediate, as for RET near).  In real and
// VM86 mode both slots are read before CS, EIP or ESP change, so a stack
// fault leaves them as they were.
void translate_ret_far(X86DisasContext *s, bool has_imm)
{
    uint32_t release = has_imm ? fetch_u16(s) : 0;
    MemOp size = s->op_size;
    if (protected_not_vm86(s)) {
        sync_eip_for_helper(s);
        TCGv_i32 osz = const_i32(size_code(size));
        TCGv_i32 rel = const_i32(int32_t(release));
        gen_helper_lret_protected(cpu_env, osz, rel);
        tcg_temp_free_i32(rel);
        tcg_temp_free_i32(osz);
        gen_block_end(s);
        return;
    }
    x86_emit_stack_address(s);
    gen_mem_load(s, size, scratch_t1, scratch_a0);
    tcg_gen_addi_i32(scratch_t2, cpu_regs[R_ESP], 1 << size);
    gen_add_segment(s, stack_addr_size(s), scratch_t2, R_SS, -1);
    gen_mem_load(s, size, scratch_t0, scratch_a0);
    x86_emit_seg_load_real(s, R_CS);
    gen_set_eip(s, scratch_t1);
    x86_emit_stack_adjust(s, int32_t(release + (2u << size)));
    gen_block_end(s);
}

// IRET: real mode and VM86 with IOPL 3 take the real-mode return.
void translate_iret(X86DisasContext *s)
{
    emit_svm_intercept(s, 0x74);
    if (s->vm86 && s->iopl != 3) {
        gen_raise(s, X86_EXCP_GP, insn_eip(s));
        return;
    }
    uint32_t next = next_eip(s);
    sync_eip_for_helper(s);
    TCGv_i32 osz = const_i32(size_code(s->op_size));
    if (protected_not_vm86(s)) {
        TCGv_i32 nxt = const_i32(int32_t(next));
        gen_helper_iret_protected(cpu_env, osz, nxt);
        tcg_temp_free_i32(nxt);
    } else {
        gen_helper_iret_real(cpu_env, osz);
    }
    tcg_temp_free_i32(osz);
    set_cc_kind(s, CC_OP_EFLAGS);
    gen_block_end(s);
}

// INT n: IOPL-sensitive in VM86 mode (INT3 and INTO are not).
void translate_int(X86DisasContext *s)
{
    int vector = int(fetch_u8(s));
    if (s->vm86 && s->iopl != 3) {
        gen_raise(s, X86_EXCP_GP, insn_eip(s));
        return;
    }
    gen_raise_soft_int(s, vector, insn_eip(s), next_eip(s));
}

// INTO raises #OF in the helper when OF is set; otherwise the block goes
// on.
void translate_into(X86DisasContext *s)
{
    sync_eip_for_helper(s);
    TCGv_i32 len = const_i32(insn_length(s));
    gen_helper_into(cpu_env, len);
    tcg_temp_free_i32(len);
}

void translate_hlt(X86DisasContext *s)
{
    if (refuse_unless_cpl0(s)) {
        return;
    }
    sync_eip_for_helper(s);
    TCGv_i32 len = const_i32(insn_length(s));
    gen_helper_hlt(cpu_env, len);
    tcg_temp_free_i32(len);
    s->base.is_jmp = DISAS_NORETURN;
}

void translate_sysenter(X86DisasContext *s, bool exit)
{
    if (!s->pe) {
        gen_raise(s, X86_EXCP_GP, insn_eip(s));
        return;
    }
    sync_eip_for_helper(s);
    if (exit) {
        TCGv_i32 osz = const_i32(size_code(s->op_size));
        gen_helper_sysexit(cpu_env, osz);
        tcg_temp_free_i32(osz);
    } else {
        gen_helper_sysenter(cpu_env);
    }
    gen_block_end(s);
}

} // namespace

bool disas_control(X86DisasContext *s, CPUX86State *env, int b)
{
    (void)env;
    if ((b >= 0x70 && b <= 0x7f)) {
        translate_jcc(s, b, fetch_disp8(s));
        return true;
    }
    if (b >= 0x180 && b <= 0x18f) {
        translate_jcc(s, b, fetch_disp_op(s));
        return true;
    }
    switch (b) {
    case 0xe0:
    case 0xe1:
    case 0xe2:
    case 0xe3:
        translate_loop(s, b);
        return true;
    case 0xe8: { // CALL near
        int32_t disp = fetch_disp_op(s);
        uint32_t target = relative_target(s, disp);
        tcg_gen_movi_i32(scratch_t0, int32_t(next_eip(s)));
        x86_emit_push(s, scratch_t0);
        gen_bnd_branch(s);
        emit_jump(s, target);
        return true;
    }
    case 0xe9: { // JMP near
        int32_t disp = fetch_disp_op(s);
        uint32_t target = relative_target(s, disp);
        gen_bnd_branch(s);
        emit_jump(s, target);
        return true;
    }
    case 0xeb: { // JMP short
        int32_t disp = fetch_disp8(s);
        emit_jump(s, relative_target(s, disp));
        return true;
    }
    case 0x9a:
        translate_far_direct(s, true);
        return true;
    case 0xea:
        translate_far_direct(s, false);
        return true;
    case 0xc2:
    case 0xc3:
        translate_ret_near(s, b == 0xc2);
        return true;
    case 0xca:
    case 0xcb:
        translate_ret_far(s, b == 0xca);
        return true;
    case 0xcc:
        gen_raise_soft_int(s, X86_EXCP_BP, insn_eip(s), next_eip(s));
        return true;
    case 0xcd:
        translate_int(s);
        return true;
    case 0xce:
        translate_into(s);
        return true;
    case 0xcf:
        translate_iret(s);
        return true;
    case 0xf4:
        translate_hlt(s);
        return true;
    case 0x134:
        translate_sysenter(s, false);
        return true;
    case 0x135:
        translate_sysenter(s, true);
        return true;
    default:
        return false;
    }
}

// FF /2 CALL, /3 CALL far, /4 JMP, /5 JMP far.  Near targets are read at
// the operand size (a 16-bit one zero-extended); the return address is
// pushed before EIP changes, so a faulting push leaves EIP at the call.
bool disas_group5_branch(X86DisasContext *s, CPUX86State *env, int modrm)
{
    (void)env;
    int reg = (modrm >> 3) & 7;
    MemOp size = s->op_size;
    switch (reg) {
    case 2:
    case 4:
        gen_modrm_transfer(s, modrm, size, X86_OPERAND_MEM, false);
        gen_zero_extend(s, size, scratch_t0);
        if (reg == 2) {
            tcg_gen_movi_i32(scratch_t1, int32_t(next_eip(s)));
            x86_emit_push(s, scratch_t1);
        }
        gen_set_eip(s, scratch_t0);
        gen_bnd_branch(s);
        gen_block_end_lookup(s);
        return true;
    case 3:
    case 5:
        if ((modrm >> 6) == 3) {
            gen_raise_ud(s);
            return true;
        }
        gen_modrm_address(s, modrm);
        gen_mem_load(s, size, scratch_t1, scratch_a0);
        gen_ea_add(s, 1 << size);
        gen_mem_load(s, MO_16, scratch_t0, scratch_a0);
        if (reg == 3) {
            emit_far_call(s);
        } else {
            emit_far_jump(s);
        }
        return true;
    default:
        return false;
    }
}
