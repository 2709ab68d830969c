// String instructions (MOVS, CMPS, STOS, LODS, SCAS, INS, OUTS) with their
// repeat prefixes, and IN/OUT.
//
// A repeated string instruction runs one element per execution of its
// block and then jumps back to itself, so interrupts and faults are taken
// between elements and ESI, EDI, ECX and the flags are exact after each
// one; EIP stays at the instruction until the count runs out or the REPE/
// REPNE condition fails.  A fault inside an element restores the state of
// the element's start (the registers are written only after its accesses).
#include "util/osdep.h"

#include "translate-checks.h"
#include "translate-families.h"

namespace {

enum class StringOp { movs, cmps, stos, lods, scas, ins, outs };

// SVM I/O intercept information bits besides the access size, which
// gen_io_check adds.
constexpr uint32_t SVM_IO_INPUT = 0x01;
constexpr uint32_t SVM_IO_STRING = 0x04;
constexpr uint32_t SVM_IO_REP = 0x08;

constexpr int ALU_CMP = 7;

uint32_t x86_svm_rep_bit(const X86DisasContext *s)
{
    return (s->prefixes & (PFX_REP | PFX_REPNE)) ? SVM_IO_REP : 0;
}

// bpt_io(port, size in bytes, next EIP) when some debug register holds an
// enabled I/O breakpoint at block start.
void x86_emit_io_breakpoint_check(X86DisasContext *s, TCGv_i32 port, MemOp size)
{
    if (!(s->tb_flags & X86_HFLAG_IO_BREAKPOINT)) {
        return;
    }
    TCGv_i32 bytes = const_i32(1 << size);
    TCGv_i32 next = const_i32(int32_t(next_eip(s)));
    gen_helper_bpt_io(cpu_env, port, bytes, next);
    tcg_temp_free_i32(next);
    tcg_temp_free_i32(bytes);
}

void advance_index(X86DisasContext *s, MemOp size, int reg)
{
    gen_string_stride(s, size);
    gen_reg_add_t0(s, s->addr_size, reg);
}

void x86_emit_stos(X86DisasContext *s, MemOp size)
{
    gen_reg_load(s, MO_32, scratch_t0, R_EAX);
    gen_string_dst(s);
    gen_mem_store(s, size, scratch_t0, scratch_a0);
    advance_index(s, size, R_EDI);
}

void x86_emit_lods(X86DisasContext *s, MemOp size)
{
    gen_string_src(s);
    gen_mem_load(s, size, scratch_t0, scratch_a0);
    gen_reg_store(s, size, R_EAX, scratch_t0);
    advance_index(s, size, R_ESI);
}

// Flags of accumulator - [ES:EDI].
void x86_emit_scas(X86DisasContext *s, MemOp size)
{
    gen_string_dst(s);
    gen_mem_load(s, size, scratch_t1, scratch_a0);
    x86_emit_alu(s, ALU_CMP, size, R_EAX);
    advance_index(s, size, R_EDI);
}

// Flags of [source] - [ES:EDI].
void x86_emit_cmps(X86DisasContext *s, MemOp size)
{
    gen_string_dst(s);
    gen_mem_load(s, size, scratch_t1, scratch_a0);
    gen_string_src(s);
    x86_emit_alu(s, ALU_CMP, size, X86_OPERAND_MEM);
    advance_index(s, size, R_ESI);
    advance_index(s, size, R_EDI);
}

// The destination is written with 0 before the port is read, so that a
// page fault comes first and the restarted instruction does not consume the
// device's input twice.
void x86_emit_ins(X86DisasContext *s, MemOp size)
{
    if (uses_icount(s)) {
        gen_io_start();
    }
    gen_string_dst(s);
    tcg_gen_movi_i32(scratch_t0, 0);
    gen_mem_store(s, size, scratch_t0, scratch_a0);
    tcg_gen_andi_i32(scratch_i32, cpu_regs[R_EDX], 0xffff);
    gen_port_in(s, size, scratch_t0, scratch_i32);
    gen_mem_store(s, size, scratch_t0, scratch_a0);
    advance_index(s, size, R_EDI);
    x86_emit_io_breakpoint_check(s, scratch_i32, size);
    if (uses_icount(s)) {
        gen_io_end();
    }
}

void x86_emit_outs(X86DisasContext *s, MemOp size)
{
    if (uses_icount(s)) {
        gen_io_start();
    }
    gen_string_src(s);
    gen_mem_load(s, size, scratch_t0, scratch_a0);
    tcg_gen_andi_i32(scratch_i32, cpu_regs[R_EDX], 0xffff);
    tcg_gen_mov_i32(scratch_i32b, scratch_t0);
    gen_port_out(s, size, scratch_i32, scratch_i32b);
    advance_index(s, size, R_ESI);
    x86_emit_io_breakpoint_check(s, scratch_i32, size);
    if (uses_icount(s)) {
        gen_io_end();
    }
}

void emit_string_body(X86DisasContext *s, StringOp op, MemOp size)
{
    switch (op) {
    case StringOp::movs:
        gen_movs_body(s, size);
        return;
    case StringOp::cmps:
        x86_emit_cmps(s, size);
        return;
    case StringOp::stos:
        x86_emit_stos(s, size);
        return;
    case StringOp::lods:
        x86_emit_lods(s, size);
        return;
    case StringOp::scas:
        x86_emit_scas(s, size);
        return;
    case StringOp::ins:
        x86_emit_ins(s, size);
        return;
    case StringOp::outs:
        x86_emit_outs(s, size);
        return;
    }
}

// With a zero count the instruction leaves at once through exit slot 1 to
// the next instruction; otherwise the code after the returned exit label
// runs one element.  The exit label is where a finished loop leaves.
TCGLabel *x86_emit_rep_entry_check(X86DisasContext *s, uint32_t next)
{
    TCGLabel *body = gen_new_label();
    TCGLabel *exit = gen_new_label();
    gen_branch_count_nonzero(s, s->addr_size, body);
    gen_set_label(exit);
    emit_jump_to(s, next, 1);
    gen_set_label(body);
    return exit;
}

// The count is decremented after the element; the loop leaves the block
// through slot 0 back to the instruction itself.  Only when the block may
// not chain (single-stepping, TF, a shadow) is the count tested again here,
// so that the last element does not cost one more block entry; otherwise
// that test happens at the next entry.
void x86_emit_rep_string(X86DisasContext *s, StringOp op, MemOp size, uint32_t cur,
                         uint32_t next)
{
    flush_cc_op(s);
    TCGLabel *exit = x86_emit_rep_entry_check(s, next);
    emit_string_body(s, op, size);
    gen_reg_add_imm(s, s->addr_size, R_ECX, -1);
    if (s->rep_zero_check) {
        gen_branch_count_zero(s, s->addr_size, exit);
    }
    emit_jump(s, cur);
}

// REPE (repne false) leaves when ZF = 0 after an element, REPNE when ZF = 1;
// the count is decremented first, so the element that ends the loop is
// counted.
void x86_emit_repcc_string(X86DisasContext *s, StringOp op, MemOp size, uint32_t cur,
                           uint32_t next, bool repne)
{
    flush_cc_op(s);
    TCGLabel *exit = x86_emit_rep_entry_check(s, next);
    emit_string_body(s, op, size);
    gen_reg_add_imm(s, s->addr_size, R_ECX, -1);
    CondPrep zf = prepare_condition(s, repne ? JCC_Z << 1 : (JCC_Z << 1) | 1, scratch_t0);
    flush_cc_op(s);
    gen_branch_on(s, zf, exit);
    set_cc_kind(s, CC_OP_DYNAMIC);
    if (s->rep_zero_check) {
        gen_branch_count_zero(s, s->addr_size, exit);
    }
    emit_jump(s, cur);
}

// MOVS, STOS, LODS: F2 repeats like F3.
void translate_rep_or_single(X86DisasContext *s, StringOp op, MemOp size)
{
    if (s->prefixes & (PFX_REP | PFX_REPNE)) {
        x86_emit_rep_string(s, op, size, insn_eip(s), next_eip(s));
        return;
    }
    emit_string_body(s, op, size);
}

// CMPS, SCAS: F2 wins over F3 when both are present.
void translate_repcc_or_single(X86DisasContext *s, StringOp op, MemOp size)
{
    if (s->prefixes & PFX_REPNE) {
        x86_emit_repcc_string(s, op, size, insn_eip(s), next_eip(s), true);
        return;
    }
    if (s->prefixes & PFX_REP) {
        x86_emit_repcc_string(s, op, size, insn_eip(s), next_eip(s), false);
        return;
    }
    emit_string_body(s, op, size);
}

// INS (6C, 6D) and OUTS (6E, 6F): the permission check is made once per
// element, since the repeated form re-enters the instruction.
void translate_ins_outs(X86DisasContext *s, int b)
{
    MemOp size = byte_or_size(b, s->op_size);
    bool input = b < 0x6e;
    tcg_gen_andi_i32(scratch_t0, cpu_regs[R_EDX], 0xffff);
    gen_io_check(s, size, insn_eip(s),
                 SVM_IO_STRING | (input ? SVM_IO_INPUT : 0) | x86_svm_rep_bit(s));
    StringOp op = input ? StringOp::ins : StringOp::outs;
    if (s->prefixes & (PFX_REP | PFX_REPNE)) {
        x86_emit_rep_string(s, op, size, insn_eip(s), next_eip(s));
        return;
    }
    emit_string_body(s, op, size);
    if (uses_icount(s)) {
        emit_jump(s, next_eip(s));
    }
}

// IN and OUT: E4-E7 with an 8-bit immediate port, EC-EF with DX.
void translate_in_out(X86DisasContext *s, int b)
{
    MemOp size = byte_or_size(b, s->op_size);
    bool input = (b & 2) == 0;
    if (b < 0xe8) {
        tcg_gen_movi_i32(scratch_t0, int32_t(fetch_u8(s)));
    } else {
        tcg_gen_andi_i32(scratch_t0, cpu_regs[R_EDX], 0xffff);
    }
    gen_io_check(s, size, insn_eip(s), (input ? SVM_IO_INPUT : 0) | x86_svm_rep_bit(s));
    if (!input) {
        gen_reg_load(s, MO_32, scratch_t1, R_EAX);
        gen_zero_extend(s, size, scratch_t1);
    }
    if (uses_icount(s)) {
        gen_io_start();
    }
    tcg_gen_mov_i32(scratch_i32, scratch_t0);
    if (input) {
        gen_port_in(s, size, scratch_t1, scratch_i32);
        gen_reg_store(s, size, R_EAX, scratch_t1);
    } else {
        tcg_gen_mov_i32(scratch_i32b, scratch_t1);
        gen_port_out(s, size, scratch_i32, scratch_i32b);
    }
    x86_emit_io_breakpoint_check(s, scratch_i32, size);
    if (uses_icount(s)) {
        gen_io_end();
        emit_jump(s, next_eip(s));
    }
}

} // namespace

bool disas_string_io(X86DisasContext *s, CPUX86State *env, int b)
{
    (void)env;
    switch (b) {
    case 0x6c:
    case 0x6d:
    case 0x6e:
    case 0x6f:
        translate_ins_outs(s, b);
        return true;
    case 0xa4:
    case 0xa5:
        translate_rep_or_single(s, StringOp::movs, byte_or_size(b, s->op_size));
        return true;
    case 0xa6:
    case 0xa7:
        translate_repcc_or_single(s, StringOp::cmps, byte_or_size(b, s->op_size));
        return true;
    case 0xaa:
    case 0xab:
        translate_rep_or_single(s, StringOp::stos, byte_or_size(b, s->op_size));
        return true;
    case 0xac:
    case 0xad:
        translate_rep_or_single(s, StringOp::lods, byte_or_size(b, s->op_size));
        return true;
    case 0xae:
    case 0xaf:
        translate_repcc_or_single(s, StringOp::scas, byte_or_size(b, s->op_size));
        return true;
    case 0xe4:
    case 0xe5:
    case 0xe6:
    case 0xe7:
    case 0xec:
    case 0xed:
    case 0xee:
    case 0xef:
        translate_in_out(s, b);
        return true;
    default:
        return false;
    }
}
