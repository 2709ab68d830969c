// Data movement, stack and flag instructions: moves and exchanges, segment
// register loads, pushes and pops of every kind, PUSHA/POPA, ENTER/LEAVE,
// PUSHF/POPF, the flag instructions, CMOVcc, SETcc, BOUND, XLAT, SALC and
// the NOP family.
//
// Stack accesses use SS at the stack size (the B bit of SS), never an
// override; ESP is written after the stores, so a faulting push leaves it
// unchanged.
#include "util/osdep.h"

#include <cstddef>

#include "helper-gen.h"
#include "translate-families.h"
#include "translate-internal.h"
#include "translate-operands.h"
#include "translate-checks.h"

namespace {

int size_bytes(MemOp size)
{
    return 1 << int(size);
}

MemOp stack_size(const X86DisasContext *s)
{
    return s->stack32 ? MO_32 : MO_16;
}

// scratch_a0 = SS:(offset) at the stack size.
void stack_address_of(X86DisasContext *s, TCGv_i32 offset)
{
    gen_add_segment(s, stack_size(s), offset, R_SS, -1);
}

// The block end requested by a segment register load: EIP = the next
// instruction; MOV SS and POP SS start an interrupt shadow, during which no
// single-step trap is taken either.
void end_block_after_seg_load(X86DisasContext *s, int seg, bool shadow_for_ss)
{
    if (s->base.is_jmp != DISAS_TOO_MANY) {
        return;
    }
    gen_set_eip_imm(s, next_eip(s));
    if (seg == R_SS && shadow_for_ss) {
        s->tf = 0;
        gen_block_end_shadow(s);
    } else {
        gen_block_end(s);
    }
}

void store_df(int32_t value)
{
    TCGv_i32 t = tcg_const_i32(value);
    tcg_gen_st_i32(t, cpu_env, int64_t(offsetof(CPUX86State, df)));
    tcg_temp_free_i32(t);
}

// #GP(0) at the instruction start in VM86 mode with IOPL below 3; true when
// it raised.
bool refuse_vm86_iopl(X86DisasContext *s)
{
    if (s->vm86 && s->iopl != 3) {
        gen_raise(s, X86_EXCP_GP, insn_eip(s));
        return true;
    }
    return false;
}

void emit_pushf(X86DisasContext *s)
{
    emit_svm_intercept(s, 0x70);
    if (refuse_vm86_iopl(s)) {
        return;
    }
    flush_cc_op(s);
    gen_helper_read_eflags(scratch_t0, cpu_env);
    x86_emit_push(s, scratch_t0);
}

void emit_popf(X86DisasContext *s)
{
    emit_svm_intercept(s, 0x71);
    if (refuse_vm86_iopl(s)) {
        return;
    }
    MemOp size = x86_emit_pop_load(s);
    uint32_t mask;
    if (s->cpl == 0) {
        mask = X86_EFLAGS_TF | X86_EFLAGS_IF | X86_EFLAGS_IOPL | X86_EFLAGS_NT;
    } else if (s->cpl <= s->iopl) {
        mask = X86_EFLAGS_TF | X86_EFLAGS_IF | X86_EFLAGS_NT;
    } else {
        mask = X86_EFLAGS_TF | X86_EFLAGS_NT;
    }
    if (size == MO_32) {
        mask |= X86_EFLAGS_AC | X86_EFLAGS_ID;
    }
    TCGv_i32 m = tcg_const_i32(int32_t(mask));
    gen_helper_write_eflags(cpu_env, scratch_t0, m);
    tcg_temp_free_i32(m);
    x86_emit_pop_commit(s, size);
    set_cc_kind(s, CC_OP_EFLAGS);
    // TF and AC may have changed.
    gen_set_eip_imm(s, next_eip(s));
    gen_block_end(s);
}

void x86_emit_pusha(X86DisasContext *s)
{
    int n = size_bytes(s->op_size);
    for (int i = 0; i < 8; i++) {
        tcg_gen_addi_i32(scratch_a0, cpu_regs[R_ESP], -n * (8 - i));
        stack_address_of(s, scratch_a0);
        gen_mem_store(s, s->op_size, cpu_regs[7 - i], scratch_a0);
    }
    x86_emit_stack_adjust(s, -8 * n);
}

void x86_emit_popa(X86DisasContext *s)
{
    int n = size_bytes(s->op_size);
    for (int i = 0; i < 8; i++) {
        if (7 - i == R_ESP) {
            continue; // the ESP slot is skipped
        }
        tcg_gen_addi_i32(scratch_a0, cpu_regs[R_ESP], n * i);
        stack_address_of(s, scratch_a0);
        gen_mem_load(s, s->op_size, scratch_t0, scratch_a0);
        gen_reg_store(s, s->op_size, 7 - i, scratch_t0);
    }
    x86_emit_stack_adjust(s, 8 * n);
}

// ENTER: the frame pointer is ESP after the push of EBP (on a 16-bit stack
// only SP moves: ESP's upper half stays in it), and EBP takes it at the
// operand size.  The final stack pointer is probed for a write before
// anything is stored, so that a frame reaching into a page that cannot be
// written faults at the instruction, as on the processor.
void x86_emit_enter(X86DisasContext *s, uint32_t frame_size, int level)
{
    MemOp size = s->op_size;
    int n = size_bytes(size);
    TCGv_i32 frame = scratch_t1;
    tcg_gen_subi_i32(frame, cpu_regs[R_ESP], n);
    if (!s->stack32) {
        tcg_gen_deposit_i32(frame, cpu_regs[R_ESP], frame, 0, 16);
    }
    tcg_gen_subi_i32(scratch_t0, frame, int32_t(frame_size) + n * level);
    stack_address_of(s, scratch_t0);
    gen_helper_probe_write(cpu_env, scratch_a0);

    stack_address_of(s, frame);
    gen_mem_store(s, size, cpu_regs[R_EBP], scratch_a0);
    if (level != 0) {
        // The enclosing frames' pointers, then the new frame pointer.
        for (int i = 1; i < level; i++) {
            tcg_gen_subi_i32(scratch_a0, cpu_regs[R_EBP], n * i);
            stack_address_of(s, scratch_a0);
            gen_mem_load(s, size, scratch_t0, scratch_a0);
            tcg_gen_subi_i32(scratch_a0, frame, n * i);
            stack_address_of(s, scratch_a0);
            gen_mem_store(s, size, scratch_t0, scratch_a0);
        }
        tcg_gen_subi_i32(scratch_a0, frame, n * level);
        stack_address_of(s, scratch_a0);
        gen_mem_store(s, size, frame, scratch_a0);
    }
    gen_reg_store(s, size, R_EBP, frame);
    tcg_gen_subi_i32(scratch_t0, frame, int32_t(frame_size) + n * level);
    gen_reg_store(s, stack_size(s), R_ESP, scratch_t0);
}

void x86_emit_leave(X86DisasContext *s)
{
    MemOp size = s->op_size;
    stack_address_of(s, cpu_regs[R_EBP]);
    gen_mem_load(s, size, scratch_t0, scratch_a0);
    tcg_gen_addi_i32(scratch_t1, cpu_regs[R_EBP], size_bytes(size));
    gen_reg_store(s, size, R_EBP, scratch_t0);
    gen_reg_store(s, stack_size(s), R_ESP, scratch_t1);
}

// LES, LDS, LSS, LFS, LGS: offset, then the selector after it.
bool emit_far_pointer_load(X86DisasContext *s, int seg)
{
    int modrm = int(fetch_u8(s));
    if (modrm_is_reg(modrm)) {
        gen_raise_ud(s);
        return true;
    }
    MemOp size = s->op_size;
    gen_modrm_address(s, modrm);
    gen_mem_load(s, size, scratch_t1, scratch_a0);
    gen_ea_add(s, size_bytes(size));
    gen_mem_load(s, MO_16, scratch_t0, scratch_a0);
    // The segment load faults before the register changes.
    x86_emit_seg_load(s, seg);
    gen_reg_store(s, size, modrm_reg(modrm), scratch_t1);
    end_block_after_seg_load(s, seg, false);
    return true;
}

void emit_push_seg(X86DisasContext *s, int seg)
{
    x86_emit_load_selector(s, seg);
    x86_emit_push(s, scratch_t0);
}

void emit_pop_seg(X86DisasContext *s, int seg)
{
    MemOp size = x86_emit_pop_load(s);
    x86_emit_seg_load(s, seg);
    x86_emit_pop_commit(s, size);
    end_block_after_seg_load(s, seg, true);
}

bool x86_emit_cmovcc(X86DisasContext *s, int b)
{
    if (!(s->feat_1_edx & CPUID_CMOV)) {
        gen_raise_ud(s);
        return true;
    }
    MemOp size = s->op_size;
    int modrm = int(fetch_u8(s));
    int reg = modrm_reg(modrm);
    // A memory source is read even when the condition is false.
    load_operand(s, size, scratch_t0, modrm_dest(s, modrm));
    CondPrep c = prepare_condition(s, b & 15, scratch_t1);
    gen_select_on(s, c, scratch_t0, scratch_t0, cpu_regs[reg]);
    gen_reg_store(s, size, reg, scratch_t0);
    return true;
}

void emit_setcc(X86DisasContext *s, int b)
{
    int modrm = int(fetch_u8(s));
    int dest = modrm_dest(s, modrm);
    gen_condition_bit(s, b & 15, scratch_t0);
    gen_store_result(s, MO_8, dest);
}

bool emit_bound(X86DisasContext *s)
{
    int modrm = int(fetch_u8(s));
    if (modrm_is_reg(modrm)) {
        gen_raise_ud(s);
        return true;
    }
    gen_modrm_address(s, modrm);
    gen_reg_load(s, s->op_size, scratch_i32, modrm_reg(modrm));
    if (s->op_size == MO_16) {
        tcg_gen_ext16s_i32(scratch_i32, scratch_i32);
        gen_helper_boundw(cpu_env, scratch_a0, scratch_i32);
    } else {
        gen_helper_boundl(cpu_env, scratch_a0, scratch_i32);
    }
    return true;
}

bool emit_lea(X86DisasContext *s)
{
    int modrm = int(fetch_u8(s));
    if (modrm_is_reg(modrm)) {
        gen_raise_ud(s);
        return true;
    }
    ModrmAddress a = decode_modrm_address(s, modrm);
    TCGv_i32 ea = gen_address_sum(s, a);
    if (s->addr_size == MO_16) {
        tcg_gen_ext16u_i32(scratch_t0, ea);
    } else {
        tcg_gen_mov_i32(scratch_t0, ea);
    }
    gen_reg_store(s, s->op_size, modrm_reg(modrm), scratch_t0);
    return true;
}

// 0F B6, B7, BE, BF.
void emit_movx(X86DisasContext *s, int b)
{
    MemOp src_size = (b & 1) ? MO_16 : MO_8;
    bool sign = (b & 8) != 0;
    int modrm = int(fetch_u8(s));
    int reg = modrm_reg(modrm);
    if (modrm_is_reg(modrm)) {
        int rm = modrm & 7;
        if (sign && is_high_byte_reg(src_size, rm)) {
            tcg_gen_sextract_i32(scratch_t0, cpu_regs[rm - 4], 8, 8);
        } else {
            gen_reg_load(s, src_size, scratch_t0, rm);
            gen_extend(s, scratch_t0, scratch_t0, src_size, sign);
        }
    } else {
        gen_modrm_address(s, modrm);
        gen_mem_load(s, sign ? MemOp(src_size | MO_SIGN) : src_size, scratch_t0, scratch_a0);
    }
    gen_reg_store(s, s->op_size, reg, scratch_t0);
}

void emit_xchg_modrm(X86DisasContext *s, int b)
{
    MemOp size = byte_or_size(b, s->op_size);
    int modrm = int(fetch_u8(s));
    int reg = modrm_reg(modrm);
    if (modrm_is_reg(modrm)) {
        int rm = modrm & 7;
        gen_reg_load(s, size, scratch_t0, reg);
        gen_reg_load(s, size, scratch_t1, rm);
        gen_reg_store(s, size, rm, scratch_t0);
        gen_reg_store(s, size, reg, scratch_t1);
        return;
    }
    // With memory always atomic, LOCK or not.
    gen_modrm_address(s, modrm);
    gen_reg_load(s, size, scratch_t0, reg);
    tcg_gen_atomic_xchg_i32(scratch_t1, scratch_a0, scratch_t0, unsigned(s->mmu_idx), size);
    gen_reg_store(s, size, reg, scratch_t1);
}

bool emit_nop_or_pause(X86DisasContext *s)
{
    if (has_lock(s)) {
        gen_raise_ud(s);
        return true;
    }
    if (s->prefixes & PFX_REP) {
        flush_cc_op(s);
        gen_set_eip_imm(s, insn_eip(s));
        TCGv_i32 len = tcg_const_i32(int32_t(s->decode_pc - s->insn_start));
        gen_helper_pause(cpu_env, len);
        tcg_temp_free_i32(len);
        s->base.is_jmp = DISAS_NORETURN;
    }
    return true;
}

// The moffs forms A0-A3.
void emit_mov_moffs(X86DisasContext *s, int b)
{
    MemOp size = byte_or_size(b, s->op_size);
    tcg_gen_movi_i32(scratch_a0, int32_t(fetch_imm(s, s->addr_size)));
    gen_ea_default_ds(s);
    if (b < 0xa2) {
        gen_mem_load(s, size, scratch_t0, scratch_a0);
        gen_reg_store(s, size, R_EAX, scratch_t0);
    } else {
        gen_reg_load(s, size, scratch_t0, R_EAX);
        gen_mem_store(s, size, scratch_t0, scratch_a0);
    }
}

void emit_xlat(X86DisasContext *s)
{
    gen_reg_load(s, MO_32, scratch_t0, R_EAX);
    tcg_gen_ext8u_i32(scratch_t0, scratch_t0);
    tcg_gen_add_i32(scratch_a0, cpu_regs[R_EBX], scratch_t0);
    gen_ea_default_ds(s);
    gen_mem_load(s, MO_8, scratch_t0, scratch_a0);
    gen_reg_store(s, MO_8, R_EAX, scratch_t0);
}

bool cli_sti_allowed(const X86DisasContext *s)
{
    return s->vm86 ? s->iopl == 3 : s->cpl <= s->iopl;
}

// 0F 0D, 0F 18, 0F 19, 0F 1C-1F: the operand is decoded and skipped.
bool emit_hint_nop(X86DisasContext *s, int b)
{
    int modrm = int(fetch_u8(s));
    bool needs_memory = b == 0x10d || (b == 0x118 && modrm_reg(modrm) < 4);
    if (needs_memory && modrm_is_reg(modrm)) {
        gen_raise_ud(s);
        return true;
    }
    skip_modrm(s, modrm);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Shared stack and segment emitters.

void x86_emit_push(X86DisasContext *s, TCGv_i32 value)
{
    MemOp ss = stack_size(s);
    TCGv_i32 new_esp = scratch_a0;
    tcg_gen_subi_i32(scratch_a0, cpu_regs[R_ESP], size_bytes(s->op_size));
    if (s->addseg) {
        new_esp = scratch_t3;
        tcg_gen_mov_i32(new_esp, scratch_a0);
    }
    stack_address_of(s, scratch_a0);
    gen_mem_store(s, s->op_size, value, scratch_a0);
    gen_reg_store(s, ss, R_ESP, new_esp);
}

MemOp x86_emit_pop_load(X86DisasContext *s)
{
    x86_emit_stack_address(s);
    gen_mem_load(s, s->op_size, scratch_t0, scratch_a0);
    return s->op_size;
}

void x86_emit_pop_commit(X86DisasContext *s, MemOp size)
{
    x86_emit_stack_adjust(s, size_bytes(size));
}

void x86_emit_stack_address(X86DisasContext *s)
{
    stack_address_of(s, cpu_regs[R_ESP]);
}

void x86_emit_stack_adjust(X86DisasContext *s, int32_t addend)
{
    gen_reg_add_imm(s, stack_size(s), R_ESP, addend);
}

void x86_emit_load_selector(X86DisasContext *s, int seg)
{
    tcg_gen_ld_i32(scratch_t0, cpu_env,
                   int64_t(offsetof(CPUX86State, segs) + sizeof(X86SegmentCache) * size_t(seg) +
                           offsetof(X86SegmentCache, selector)));
    tcg_gen_ext16u_i32(scratch_t0, scratch_t0);
}

void x86_emit_seg_load_real(X86DisasContext *s, int seg)
{
    tcg_gen_ext16u_i32(scratch_t0, scratch_t0);
    tcg_gen_st_i32(scratch_t0, cpu_env,
                   int64_t(offsetof(CPUX86State, segs) + sizeof(X86SegmentCache) * size_t(seg) +
                           offsetof(X86SegmentCache, selector)));
    tcg_gen_shli_i32(cpu_seg_base[seg], scratch_t0, 4);
}

void x86_emit_seg_load(X86DisasContext *s, int seg)
{
    if (!s->pe || s->vm86) {
        x86_emit_seg_load_real(s, seg);
        if (seg == R_SS) {
            s->base.is_jmp = DISAS_TOO_MANY;
        }
        return;
    }
    // The helper checks the descriptor and raises the faults.
    tcg_gen_mov_i32(scratch_i32, scratch_t0);
    TCGv_i32 c = tcg_const_i32(seg);
    gen_helper_load_seg(cpu_env, c, scratch_i32);
    tcg_temp_free_i32(c);
    // SS changes the stack size and CPL; in 32-bit code a new ES, CS, SS or
    // DS base may change whether bases must be added.
    if (seg == R_SS || (s->code32 && seg < R_FS)) {
        s->base.is_jmp = DISAS_TOO_MANY;
    }
}

bool disas_group5_push(X86DisasContext *s, CPUX86State *env, int modrm)
{
    load_operand(s, s->op_size, scratch_t0, modrm_dest(s, modrm));
    x86_emit_push(s, scratch_t0);
    return true;
}

bool disas_datamov(X86DisasContext *s, CPUX86State *env, int b)
{
    switch (b) {
    case 0x06:
    case 0x0e:
    case 0x16:
    case 0x1e:
        emit_push_seg(s, b >> 3);
        return true;
    case 0x1a0:
        emit_push_seg(s, R_FS);
        return true;
    case 0x1a8:
        emit_push_seg(s, R_GS);
        return true;
    case 0x07:
    case 0x17:
    case 0x1f:
        emit_pop_seg(s, b >> 3);
        return true;
    case 0x1a1:
        emit_pop_seg(s, R_FS);
        return true;
    case 0x1a9:
        emit_pop_seg(s, R_GS);
        return true;

    case 0x50 ... 0x57:
        x86_emit_push(s, cpu_regs[b & 7]);
        return true;
    case 0x58 ... 0x5f: {
        // ESP moves first, so POP ESP keeps the popped value.
        MemOp size = x86_emit_pop_load(s);
        x86_emit_pop_commit(s, size);
        gen_reg_store(s, size, b & 7, scratch_t0);
        return true;
    }
    case 0x60:
        x86_emit_pusha(s);
        return true;
    case 0x61:
        x86_emit_popa(s);
        return true;
    case 0x62:
        return emit_bound(s);
    case 0x68:
        tcg_gen_movi_i32(scratch_t0, int32_t(fetch_imm(s, s->op_size)));
        x86_emit_push(s, scratch_t0);
        return true;
    case 0x6a:
        tcg_gen_movi_i32(scratch_t0, int32_t(int8_t(fetch_u8(s))));
        x86_emit_push(s, scratch_t0);
        return true;

    case 0x86:
    case 0x87:
        emit_xchg_modrm(s, b);
        return true;
    case 0x88:
    case 0x89:
    case 0x8a:
    case 0x8b: {
        MemOp size = byte_or_size(b, s->op_size);
        int modrm = int(fetch_u8(s));
        gen_modrm_transfer(s, modrm, size, modrm_reg(modrm), (b & 2) == 0);
        return true;
    }
    case 0x8c: {
        int modrm = int(fetch_u8(s));
        int seg = modrm_reg(modrm);
        if (seg > R_GS) {
            gen_raise_ud(s);
            return true;
        }
        int dest = modrm_dest(s, modrm);
        x86_emit_load_selector(s, seg);
        gen_store_result(s, dest == X86_OPERAND_MEM ? MO_16 : s->op_size, dest);
        return true;
    }
    case 0x8d:
        return emit_lea(s);
    case 0x8e: {
        int modrm = int(fetch_u8(s));
        int seg = modrm_reg(modrm);
        if (seg > R_GS || seg == R_CS) {
            gen_raise_ud(s);
            return true;
        }
        load_operand(s, MO_16, scratch_t0, modrm_dest(s, modrm));
        tcg_gen_ext16u_i32(scratch_t0, scratch_t0);
        x86_emit_seg_load(s, seg);
        end_block_after_seg_load(s, seg, true);
        return true;
    }
    case 0x8f: {
        // The reg field is not checked.
        int modrm = int(fetch_u8(s));
        MemOp size = x86_emit_pop_load(s);
        if (modrm_is_reg(modrm)) {
            x86_emit_pop_commit(s, size);
            gen_reg_store(s, size, modrm & 7, scratch_t0);
        } else {
            // An ESP-based address sees ESP already advanced.
            s->esp_pop_adjust = size_bytes(size);
            gen_modrm_address(s, modrm);
            s->esp_pop_adjust = 0;
            gen_mem_store(s, size, scratch_t0, scratch_a0);
            x86_emit_pop_commit(s, size);
        }
        return true;
    }
    case 0x90:
        return emit_nop_or_pause(s);
    case 0x91 ... 0x97: {
        MemOp size = s->op_size;
        gen_reg_load(s, size, scratch_t0, b & 7);
        gen_reg_load(s, size, scratch_t1, R_EAX);
        gen_reg_store(s, size, R_EAX, scratch_t0);
        gen_reg_store(s, size, b & 7, scratch_t1);
        return true;
    }

    case 0x9c:
        emit_pushf(s);
        return true;
    case 0x9d:
        emit_popf(s);
        return true;
    case 0x9e: // SAHF: OF kept, SF ZF AF PF CF from AH
        gen_compute_flags(s);
        gen_reg_load(s, MO_8, scratch_t0, 4);
        tcg_gen_andi_i32(
            scratch_t0, scratch_t0,
            int32_t(X86_EFLAGS_SF | X86_EFLAGS_ZF | X86_EFLAGS_AF | X86_EFLAGS_PF | X86_EFLAGS_CF));
        tcg_gen_andi_i32(cpu_cc_src, cpu_cc_src, int32_t(X86_EFLAGS_OF));
        tcg_gen_or_i32(cpu_cc_src, cpu_cc_src, scratch_t0);
        return true;
    case 0x9f: // LAHF
        gen_compute_flags(s);
        tcg_gen_ori_i32(scratch_t0, cpu_cc_src, int32_t(X86_EFLAGS_FIXED));
        gen_reg_store(s, MO_8, 4, scratch_t0);
        return true;

    case 0xa0 ... 0xa3:
        emit_mov_moffs(s, b);
        return true;
    case 0xb0 ... 0xb7:
        tcg_gen_movi_i32(scratch_t0, int32_t(fetch_u8(s)));
        gen_reg_store(s, MO_8, b & 7, scratch_t0);
        return true;
    case 0xb8 ... 0xbf:
        tcg_gen_movi_i32(scratch_t0, int32_t(fetch_imm(s, s->op_size)));
        gen_reg_store(s, s->op_size, b & 7, scratch_t0);
        return true;

    case 0xc4:
        return emit_far_pointer_load(s, R_ES);
    case 0xc5:
        return emit_far_pointer_load(s, R_DS);
    case 0x1b2:
        return emit_far_pointer_load(s, R_SS);
    case 0x1b4:
        return emit_far_pointer_load(s, R_FS);
    case 0x1b5:
        return emit_far_pointer_load(s, R_GS);

    case 0xc6:
    case 0xc7: {
        // The reg field is not checked; the immediate follows the
        // displacement.
        MemOp size = byte_or_size(b, s->op_size);
        int modrm = int(fetch_u8(s));
        int dest = modrm_dest(s, modrm);
        tcg_gen_movi_i32(scratch_t0, int32_t(fetch_imm(s, size)));
        gen_store_result(s, size, dest);
        return true;
    }
    case 0xc8: {
        uint32_t frame_size = fetch_u16(s);
        int level = int(fetch_u8(s)) & 31;
        x86_emit_enter(s, frame_size, level);
        return true;
    }
    case 0xc9:
        x86_emit_leave(s);
        return true;

    case 0xd6: // SALC
        gen_carry_bit(s, scratch_t0);
        tcg_gen_neg_i32(scratch_t0, scratch_t0);
        gen_reg_store(s, MO_8, R_EAX, scratch_t0);
        return true;
    case 0xd7:
        emit_xlat(s);
        return true;

    case 0xf5: // CMC
        gen_compute_flags(s);
        tcg_gen_xori_i32(cpu_cc_src, cpu_cc_src, int32_t(X86_EFLAGS_CF));
        return true;
    case 0xf8: // CLC
        gen_compute_flags(s);
        tcg_gen_andi_i32(cpu_cc_src, cpu_cc_src, int32_t(~X86_EFLAGS_CF));
        return true;
    case 0xf9: // STC
        gen_compute_flags(s);
        tcg_gen_ori_i32(cpu_cc_src, cpu_cc_src, int32_t(X86_EFLAGS_CF));
        return true;
    case 0xfa: // CLI
        if (!cli_sti_allowed(s)) {
            gen_raise(s, X86_EXCP_GP, insn_eip(s));
            return true;
        }
        gen_helper_cli(cpu_env);
        return true;
    case 0xfb: // STI: interrupts stay off until after the next instruction
        if (!cli_sti_allowed(s)) {
            gen_raise(s, X86_EXCP_GP, insn_eip(s));
            return true;
        }
        gen_helper_sti(cpu_env);
        gen_set_eip_imm(s, next_eip(s));
        gen_block_end_shadow(s);
        return true;
    case 0xfc:
        store_df(1);
        return true;
    case 0xfd:
        store_df(-1);
        return true;

    case 0x10d:
    case 0x118:
    case 0x119:
    case 0x11c ... 0x11f:
        return emit_hint_nop(s, b);
    case 0x140 ... 0x14f:
        return x86_emit_cmovcc(s, b);
    case 0x190 ... 0x19f:
        emit_setcc(s, b);
        return true;
    case 0x1b6:
    case 0x1b7:
    case 0x1be:
    case 0x1bf:
        emit_movx(s, b);
        return true;
    case 0x1c3: { // MOVNTI
        int modrm = int(fetch_u8(s));
        if (!(s->feat_1_edx & CPUID_SSE2) || modrm_is_reg(modrm)) {
            gen_raise_ud(s);
            return true;
        }
        gen_modrm_address(s, modrm);
        gen_mem_store(s, MO_32, cpu_regs[modrm_reg(modrm)], scratch_a0);
        return true;
    }
    default:
        return false;
    }
}
