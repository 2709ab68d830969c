// System instructions: descriptor-table and task registers (groups 6 and
// 7), LAR, LSL, ARPL, control- and debug-register moves, CLTS, INVD,
// WBINVD, MSRs, time stamps, CPUID, XGETBV/XSETBV, RSM, group 15 (state
// save and restore, MXCSR, cache control and fences), the SVM instructions
// and the MPX bound instructions.
//
// Nearly all of them are helper calls; the translator's part is the
// feature, mode and privilege checks, the SVM intercept checks, the
// operands, and ending the block where a helper changes state that the
// translation depends on (hidden flags, CR0, paging, debug registers).
#include "util/osdep.h"

#include <cstddef>

#include "translate-checks.h"
#include "translate-families.h"
#include "translate-operands.h"

namespace {

// SVM exit codes of the instructions here.
constexpr uint32_t SVM_EXIT_READ_CR0 = 0x00;
constexpr uint32_t SVM_EXIT_WRITE_CR0 = 0x10;
constexpr uint32_t SVM_EXIT_READ_DR0 = 0x20;
constexpr uint32_t SVM_EXIT_WRITE_DR0 = 0x30;
constexpr uint32_t SVM_EXIT_IDTR_READ = 0x66;
constexpr uint32_t SVM_EXIT_GDTR_READ = 0x67;
constexpr uint32_t SVM_EXIT_LDTR_READ = 0x68;
constexpr uint32_t SVM_EXIT_TR_READ = 0x69;
constexpr uint32_t SVM_EXIT_IDTR_WRITE = 0x6a;
constexpr uint32_t SVM_EXIT_GDTR_WRITE = 0x6b;
constexpr uint32_t SVM_EXIT_LDTR_WRITE = 0x6c;
constexpr uint32_t SVM_EXIT_TR_WRITE = 0x6d;
constexpr uint32_t SVM_EXIT_RSM = 0x73;
constexpr uint32_t SVM_EXIT_INVD = 0x76;
constexpr uint32_t SVM_EXIT_WBINVD = 0x89;

constexpr uint32_t EFLAGS_ZF = 0x40;

void call_with_length(X86DisasContext *s, void (*emit)(TCGv_ptr, TCGv_i32))
{
    TCGv_i32 len = const_i32(insn_length(s));
    emit(cpu_env, len);
    tcg_temp_free_i32(len);
}

void call_with_const(void (*emit)(TCGv_ptr, TCGv_i32), int32_t value)
{
    TCGv_i32 c = const_i32(value);
    emit(cpu_env, c);
    tcg_temp_free_i32(c);
}

// ---------------------------------------------------------------------------
// Group 6 (0F 00): SLDT, STR, LLDT, LTR, VERR, VERW; protected mode only.

void store_system_selector(X86DisasContext *s, int modrm, size_t field)
{
    tcg_gen_ld_i32(scratch_t0, cpu_env, int64_t(field));
    MemOp size = modrm_mod(modrm) == 3 ? s->op_size : MO_16;
    gen_modrm_transfer(s, modrm, size, X86_OPERAND_MEM, true);
}

// scratch_t0 = the 16-bit selector operand.
void read_selector_operand(X86DisasContext *s, int modrm)
{
    gen_modrm_transfer(s, modrm, MO_16, X86_OPERAND_MEM, false);
    gen_zero_extend(s, MO_16, scratch_t0);
}

bool translate_group6(X86DisasContext *s)
{
    int modrm = int(fetch_u8(s));
    int reg = modrm_reg(modrm);
    if (reg >= 6) {
        return false;
    }
    if (refuse_unless_protected(s)) {
        return true;
    }
    switch (reg) {
    case 0: // SLDT
        emit_svm_intercept(s, SVM_EXIT_LDTR_READ);
        store_system_selector(s, modrm, offsetof(CPUX86State, ldt.selector));
        return true;
    case 1: // STR
        emit_svm_intercept(s, SVM_EXIT_TR_READ);
        store_system_selector(s, modrm, offsetof(CPUX86State, tr.selector));
        return true;
    case 2: // LLDT
    case 3: // LTR
        if (refuse_unless_cpl0(s)) {
            return true;
        }
        emit_svm_intercept(s, reg == 2 ? SVM_EXIT_LDTR_WRITE : SVM_EXIT_TR_WRITE);
        read_selector_operand(s, modrm);
        sync_eip_for_helper(s);
        tcg_gen_mov_i32(scratch_i32, scratch_t0);
        if (reg == 2) {
            gen_helper_lldt(cpu_env, scratch_i32);
        } else {
            gen_helper_ltr(cpu_env, scratch_i32);
        }
        return true;
    default: // VERR, VERW: ZF in the materialised flags
        read_selector_operand(s, modrm);
        sync_eip_for_helper(s);
        if (reg == 4) {
            gen_helper_verr(cpu_env, scratch_t0);
        } else {
            gen_helper_verw(cpu_env, scratch_t0);
        }
        set_cc_kind(s, CC_OP_EFLAGS);
        return true;
    }
}

// ---------------------------------------------------------------------------
// Group 7 (0F 01).

// SGDT, SIDT: limit (16 bits), then the base (32 bits; 24 significant with
// a 16-bit operand size).  Allowed at every privilege level.
void store_table_register(X86DisasContext *s, int modrm, size_t table)
{
    gen_modrm_address(s, modrm);
    tcg_gen_ld_i32(scratch_t0, cpu_env, int64_t(table + offsetof(X86SegmentCache, limit)));
    gen_mem_store(s, MO_16, scratch_t0, scratch_a0);
    gen_ea_add(s, 2);
    tcg_gen_ld_i32(scratch_t0, cpu_env, int64_t(table + offsetof(X86SegmentCache, base)));
    if (s->op_size == MO_16) {
        tcg_gen_andi_i32(scratch_t0, scratch_t0, 0xffffff);
    }
    gen_mem_store(s, MO_32, scratch_t0, scratch_a0);
}

// LGDT, LIDT: both parts are read before the register changes.
void load_table_register(X86DisasContext *s, int modrm, size_t table)
{
    gen_modrm_address(s, modrm);
    gen_mem_load(s, MO_16, scratch_t1, scratch_a0);
    gen_ea_add(s, 2);
    gen_mem_load(s, MO_32, scratch_t0, scratch_a0);
    if (s->op_size == MO_16) {
        tcg_gen_andi_i32(scratch_t0, scratch_t0, 0xffffff);
    }
    tcg_gen_st_i32(scratch_t0, cpu_env, int64_t(table + offsetof(X86SegmentCache, base)));
    tcg_gen_st_i32(scratch_t1, cpu_env, int64_t(table + offsetof(X86SegmentCache, limit)));
}

bool svm_enabled(const X86DisasContext *s)
{
    return (s->tb_flags & X86_HFLAG_SVME) != 0;
}

bool skinit_allowed(const X86DisasContext *s)
{
    return svm_enabled(s) || (s->feat_ext_ecx & CPUID_EXT3_SKINIT);
}

// The SVM instructions D8-DF: requirement, then the privilege check where
// it applies, then the helper call with EIP.
bool translate_svm(X86DisasContext *s, int modrm)
{
    bool allowed = false;
    bool privileged = true;
    switch (modrm) {
    case 0xd8: // VMRUN
    case 0xda: // VMLOAD
    case 0xdb: // VMSAVE
    case 0xdd: // CLGI
    case 0xdf: // INVLPGA
        allowed = svm_enabled(s) && s->pe;
        break;
    case 0xd9: // VMMCALL
        allowed = svm_enabled(s);
        privileged = false;
        break;
    case 0xdc: // STGI
        allowed = skinit_allowed(s) && s->pe;
        break;
    case 0xde: // SKINIT
        allowed = skinit_allowed(s) && s->pe;
        privileged = false;
        break;
    default:
        return false;
    }
    if (!allowed) {
        gen_raise_ud(s);
        return true;
    }
    if (privileged && refuse_unless_cpl0(s)) {
        return true;
    }
    sync_eip_for_helper(s);
    int32_t asize = size_code(s->addr_size);
    switch (modrm) {
    case 0xd8: {
        TCGv_i32 a = const_i32(asize);
        TCGv_i32 len = const_i32(insn_length(s));
        gen_helper_vmrun(cpu_env, a, len);
        tcg_temp_free_i32(len);
        tcg_temp_free_i32(a);
        // The world switch changes everything the block was translated
        // for: back to the execution loop, no chaining.
        tcg_gen_exit_tb(0);
        s->base.is_jmp = DISAS_NORETURN;
        return true;
    }
    case 0xd9:
        gen_helper_vmmcall(cpu_env);
        return true;
    case 0xda:
        call_with_const(gen_helper_vmload, asize);
        return true;
    case 0xdb:
        call_with_const(gen_helper_vmsave, asize);
        return true;
    case 0xdc:
        gen_helper_stgi(cpu_env);
        // A pending interrupt is taken right after STGI: back to the
        // execution loop, which looks.
        end_block_after(s);
        return true;
    case 0xdd:
        gen_helper_clgi(cpu_env);
        return true;
    case 0xde:
        gen_helper_skinit(cpu_env);
        return true;
    default:
        call_with_const(gen_helper_invlpga, asize);
        return true;
    }
}

// MONITOR and MWAIT are refused with #UD (not #GP) outside CPL 0.
bool refuse_monitor(X86DisasContext *s)
{
    if ((s->feat_1_ecx & CPUID_EXT_MONITOR) && s->cpl == 0) {
        return false;
    }
    gen_raise_ud(s);
    return true;
}

bool translate_group7_register(X86DisasContext *s, int modrm)
{
    switch (modrm) {
    case 0xc8: // MONITOR
        if (refuse_monitor(s)) {
            return true;
        }
        sync_eip_for_helper(s);
        tcg_gen_mov_i32(scratch_a0, cpu_regs[R_EAX]);
        gen_ea_default_ds(s);
        gen_helper_monitor(cpu_env, scratch_a0);
        return true;
    case 0xc9: // MWAIT
        if (refuse_monitor(s)) {
            return true;
        }
        sync_eip_for_helper(s);
        call_with_length(s, gen_helper_mwait);
        end_block_after(s);
        return true;
    case 0xca: // CLAC
    case 0xcb: // STAC
        if (!(s->feat_7_ebx & CPUID_7_0_EBX_SMAP) || s->cpl != 0) {
            gen_raise_ud(s);
            return true;
        }
        if (modrm == 0xca) {
            gen_helper_clac(cpu_env);
        } else {
            gen_helper_stac(cpu_env);
        }
        end_block_after(s);
        return true;
    case 0xd0: // XGETBV
    case 0xd1: // XSETBV
        if (!(s->feat_1_ecx & CPUID_EXT_XSAVE) ||
            (s->prefixes & (PFX_LOCK | PFX_OPSIZE | PFX_REP | PFX_REPNE))) {
            gen_raise_ud(s);
            return true;
        }
        tcg_gen_mov_i32(scratch_i32, cpu_regs[R_ECX]);
        if (modrm == 0xd0) {
            gen_helper_xgetbv(scratch_i64, cpu_env, scratch_i32);
            tcg_gen_extr_i64_i32(cpu_regs[R_EAX], cpu_regs[R_EDX], scratch_i64);
            return true;
        }
        if (refuse_unless_cpl0(s)) {
            return true;
        }
        tcg_gen_concat_i32_i64(scratch_i64, cpu_regs[R_EAX], cpu_regs[R_EDX]);
        gen_helper_xsetbv(cpu_env, scratch_i32, scratch_i64);
        // XCR0 decides whether MPX is enabled.
        end_block_after(s);
        return true;
    case 0xee: // RDPKRU
        if (s->prefixes & PFX_LOCK) {
            gen_raise_ud(s);
            return true;
        }
        tcg_gen_mov_i32(scratch_i32, cpu_regs[R_ECX]);
        gen_helper_rdpkru(scratch_i64, cpu_env, scratch_i32);
        tcg_gen_extr_i64_i32(cpu_regs[R_EAX], cpu_regs[R_EDX], scratch_i64);
        return true;
    case 0xef: // WRPKRU
        if (s->prefixes & PFX_LOCK) {
            gen_raise_ud(s);
            return true;
        }
        tcg_gen_concat_i32_i64(scratch_i64, cpu_regs[R_EAX], cpu_regs[R_EDX]);
        tcg_gen_mov_i32(scratch_i32, cpu_regs[R_ECX]);
        gen_helper_wrpkru(cpu_env, scratch_i32, scratch_i64);
        return true;
    case 0xf8: // SWAPGS: 64-bit mode only
        gen_raise_ud(s);
        return true;
    case 0xf9: // RDTSCP
        if (!(s->feat_ext_edx & CPUID_EXT2_RDTSCP)) {
            gen_raise_ud(s);
            return true;
        }
        sync_eip_for_helper(s);
        if (uses_icount(s)) {
            gen_io_start();
        }
        gen_helper_rdtscp(cpu_env);
        if (uses_icount(s)) {
            gen_io_end();
            emit_jump(s, next_eip(s));
        }
        return true;
    default:
        return translate_svm(s, modrm);
    }
}

bool translate_group7(X86DisasContext *s)
{
    int modrm = int(fetch_u8(s));
    int reg = modrm_reg(modrm);
    if (reg == 4) { // SMSW, any mod: the low 16 bits of CR0
        emit_svm_intercept(s, SVM_EXIT_READ_CR0);
        tcg_gen_ld_i32(scratch_t0, cpu_env, int64_t(offsetof(CPUX86State, cr[0])));
        gen_modrm_transfer(s, modrm, MO_16, X86_OPERAND_MEM, true);
        return true;
    }
    if (reg == 6) { // LMSW, any mod
        if (refuse_unless_cpl0(s)) {
            return true;
        }
        emit_svm_intercept(s, SVM_EXIT_WRITE_CR0);
        gen_modrm_transfer(s, modrm, MO_16, X86_OPERAND_MEM, false);
        gen_zero_extend(s, MO_16, scratch_t0);
        sync_eip_for_helper(s);
        gen_helper_lmsw(cpu_env, scratch_t0);
        end_block_after(s);
        return true;
    }
    if (modrm_mod(modrm) == 3) {
        return translate_group7_register(s, modrm);
    }
    switch (reg) {
    case 0:
        emit_svm_intercept(s, SVM_EXIT_GDTR_READ);
        store_table_register(s, modrm, offsetof(CPUX86State, gdt));
        return true;
    case 1:
        emit_svm_intercept(s, SVM_EXIT_IDTR_READ);
        store_table_register(s, modrm, offsetof(CPUX86State, idt));
        return true;
    case 2:
    case 3:
        if (refuse_unless_cpl0(s)) {
            return true;
        }
        emit_svm_intercept(s, reg == 2 ? SVM_EXIT_GDTR_WRITE : SVM_EXIT_IDTR_WRITE);
        load_table_register(s, modrm,
                            reg == 2 ? offsetof(CPUX86State, gdt) : offsetof(CPUX86State, idt));
        return true;
    case 7: // INVLPG
        if (refuse_unless_cpl0(s)) {
            return true;
        }
        sync_eip_for_helper(s);
        gen_modrm_address(s, modrm);
        gen_helper_invlpg(cpu_env, scratch_a0);
        end_block_after(s);
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// LAR, LSL, ARPL.

// The destination changes only when the helper accepts the selector (ZF
// set in the materialised flags it leaves in cc_src).
bool translate_lar_lsl(X86DisasContext *s, bool lsl)
{
    int modrm = int(fetch_u8(s));
    if (refuse_unless_protected(s)) {
        return true;
    }
    MemOp size = s->op_size == MO_16 ? MO_16 : MO_32;
    int reg = modrm_reg(modrm);
    read_selector_operand(s, modrm);
    sync_eip_for_helper(s);
    TCGv_i32 result = tcg_temp_local_new_i32();
    if (lsl) {
        gen_helper_lsl(result, cpu_env, scratch_t0);
    } else {
        gen_helper_lar(result, cpu_env, scratch_t0);
    }
    TCGLabel *rejected = gen_new_label();
    tcg_gen_andi_i32(scratch_t2, cpu_cc_src, EFLAGS_ZF);
    tcg_gen_brcondi_i32(TCG_COND_EQ, scratch_t2, 0, rejected);
    gen_reg_store(s, size, reg, result);
    gen_set_label(rejected);
    tcg_temp_free_i32(result);
    set_cc_kind(s, CC_OP_EFLAGS);
    return true;
}

// ARPL r/m16, r16: raises the RPL of the destination to that of the
// source; ZF tells whether it changed.  A memory destination is written
// only when it changes: with the RPL kept, a read-only destination does
// not fault and its page stays clean.
bool translate_arpl(X86DisasContext *s)
{
    int modrm = int(fetch_u8(s));
    if (refuse_unless_protected(s)) {
        return true;
    }
    bool memory = modrm_mod(modrm) != 3;
    int rm = modrm_rm(modrm);
    if (memory) {
        gen_modrm_address(s, modrm);
        gen_mem_load(s, MO_16, scratch_t0, scratch_a0);
    } else {
        gen_reg_load(s, MO_16, scratch_t0, rm);
    }
    gen_reg_load(s, MO_16, scratch_t1, modrm_reg(modrm));

    // zf, raised and addr live across the branch over the store.
    TCGv_i32 zf = tcg_temp_local_new_i32();
    TCGv_i32 raised = tcg_temp_local_new_i32();
    tcg_gen_andi_i32(scratch_t2, scratch_t0, 3);
    tcg_gen_andi_i32(scratch_t3, scratch_t1, 3);
    tcg_gen_setcond_i32(TCG_COND_LTU, zf, scratch_t2, scratch_t3);
    tcg_gen_andi_i32(raised, scratch_t0, ~3);
    tcg_gen_or_i32(raised, raised, scratch_t3);
    if (memory) {
        TCGv_i32 addr = tcg_temp_local_new_i32();
        tcg_gen_mov_i32(addr, scratch_a0);
        TCGLabel *kept = gen_new_label();
        tcg_gen_brcondi_i32(TCG_COND_EQ, zf, 0, kept);
        gen_mem_store(s, MO_16, raised, addr);
        gen_set_label(kept);
        tcg_temp_free_i32(addr);
    } else {
        TCGv_i32 zero = tcg_const_i32(0);
        tcg_gen_movcond_i32(TCG_COND_NE, scratch_t0, zf, zero, raised, scratch_t0);
        tcg_temp_free_i32(zero);
        gen_reg_store(s, MO_16, rm, scratch_t0);
    }
    tcg_temp_free_i32(raised);

    gen_compute_flags(s);
    tcg_gen_shli_i32(zf, zf, 6);
    tcg_gen_andi_i32(cpu_cc_src, cpu_cc_src, ~int32_t(EFLAGS_ZF));
    tcg_gen_or_i32(cpu_cc_src, cpu_cc_src, zf);
    tcg_temp_free_i32(zf);
    return true;
}

// ---------------------------------------------------------------------------
// Control and debug registers.

// MOV CRn: the ModR/M byte always names a general register; LOCK MOV CR0
// means CR8 on models with the AMD CR8-legacy feature.
bool translate_mov_cr(X86DisasContext *s, bool write)
{
    if (refuse_unless_cpl0(s)) {
        return true;
    }
    int modrm = int(fetch_u8(s));
    int rm = modrm_rm(modrm);
    int cr = modrm_reg(modrm);
    if (cr == 0 && (s->prefixes & PFX_LOCK) && (s->feat_ext_ecx & CPUID_EXT3_CR8LEG)) {
        cr = 8;
    }
    if (cr != 0 && cr != 2 && cr != 3 && cr != 4 && cr != 8) {
        return false;
    }
    sync_eip_for_helper(s);
    if (uses_icount(s)) {
        gen_io_start();
    }
    TCGv_i32 n = const_i32(cr);
    if (write) {
        gen_reg_load(s, MO_32, scratch_t0, rm);
        gen_helper_write_crN(cpu_env, n, scratch_t0);
    } else {
        gen_helper_read_crN(scratch_t0, cpu_env, n);
        gen_reg_store(s, MO_32, rm, scratch_t0);
    }
    tcg_temp_free_i32(n);
    if (uses_icount(s)) {
        gen_io_end();
    }
    if (write) {
        end_block_after(s);
    }
    return true;
}

bool translate_mov_dr(X86DisasContext *s, bool write)
{
    if (refuse_unless_cpl0(s)) {
        return true;
    }
    int modrm = int(fetch_u8(s));
    int rm = modrm_rm(modrm);
    int dr = modrm_reg(modrm);
    emit_svm_intercept(s, (write ? SVM_EXIT_WRITE_DR0 : SVM_EXIT_READ_DR0) + uint32_t(dr));
    sync_eip_for_helper(s);
    tcg_gen_movi_i32(scratch_i32, dr);
    if (write) {
        gen_reg_load(s, MO_32, scratch_t0, rm);
        gen_helper_set_dr(cpu_env, scratch_i32, scratch_t0);
        end_block_after(s);
    } else {
        gen_helper_get_dr(scratch_t0, cpu_env, scratch_i32);
        gen_reg_store(s, MO_32, rm, scratch_t0);
    }
    return true;
}

// RDTSC and RDTSCP read the clock that instruction counting drives, so a
// counted block ends after them.
void translate_rdtsc(X86DisasContext *s)
{
    sync_eip_for_helper(s);
    if (uses_icount(s)) {
        gen_io_start();
    }
    gen_helper_rdtsc(cpu_env);
    if (uses_icount(s)) {
        gen_io_end();
        emit_jump(s, next_eip(s));
    }
}

// ---------------------------------------------------------------------------
// Group 15 (0F AE): the x87/SSE and extended state, MXCSR, cache control and
// fences.

// FXSAVE, FXRSTOR, LDMXCSR, STMXCSR: the feature and CR0/CR4 checks; true
// when one raised.
bool refuse_fxsr_form(X86DisasContext *s, int reg)
{
    if (reg <= 1) {
        if (!(s->feat_1_edx & CPUID_FXSR) || (s->prefixes & PFX_LOCK)) {
            gen_raise_ud(s);
            return true;
        }
        if (s->tb_flags & (X86_HFLAG_CR0_EM | X86_HFLAG_CR0_TS)) {
            gen_raise(s, X86_EXCP_NM, insn_eip(s));
            return true;
        }
        return false;
    }
    if ((s->tb_flags & X86_HFLAG_CR0_EM) || !(s->tb_flags & X86_HFLAG_OSFXSR)) {
        gen_raise_ud(s);
        return true;
    }
    if (s->tb_flags & X86_HFLAG_CR0_TS) {
        gen_raise(s, X86_EXCP_NM, insn_eip(s));
        return true;
    }
    return false;
}

bool translate_group15_state(X86DisasContext *s, int modrm)
{
    const int reg = modrm_reg(modrm);
    const bool any_prefix =
        (s->prefixes & (PFX_LOCK | PFX_OPSIZE | PFX_REP | PFX_REPNE)) != 0;
    switch (reg) {
    case 0: // FXSAVE
    case 1: // FXRSTOR
    case 2: // LDMXCSR
    case 3: // STMXCSR
        if (refuse_fxsr_form(s, reg)) {
            return true;
        }
        gen_modrm_address(s, modrm);
        if (reg == 0) {
            gen_helper_fxsave(cpu_env, scratch_a0);
        } else if (reg == 1) {
            gen_helper_fxrstor(cpu_env, scratch_a0);
        } else if (reg == 2) {
            gen_mem_load(s, MO_32, scratch_i32, scratch_a0);
            gen_helper_ldmxcsr(cpu_env, scratch_i32);
        } else {
            tcg_gen_ld_i32(scratch_t0, cpu_env, offsetof(CPUX86State, mxcsr));
            gen_mem_store(s, MO_32, scratch_t0, scratch_a0);
        }
        return true;
    case 4: // XSAVE
    case 5: // XRSTOR
        if (!(s->feat_1_ecx & CPUID_EXT_XSAVE) || any_prefix) {
            gen_raise_ud(s);
            return true;
        }
        gen_modrm_address(s, modrm);
        tcg_gen_concat_i32_i64(scratch_i64, cpu_regs[R_EAX], cpu_regs[R_EDX]);
        if (reg == 4) {
            gen_helper_xsave(cpu_env, scratch_a0, scratch_i64);
            return true;
        }
        gen_helper_xrstor(cpu_env, scratch_a0, scratch_i64);
        // It may put MPX in use, which changes the translation.
        flush_cc_op(s);
        end_block_after(s);
        return true;
    default: // 6: XSAVEOPT (CLWB with 66 is not a state form)
        if ((s->prefixes & (PFX_LOCK | PFX_REP | PFX_REPNE)) ||
            !(s->feat_1_ecx & CPUID_EXT_XSAVE) || !(s->feat_xsave & CPUID_XSAVE_XSAVEOPT)) {
            gen_raise_ud(s);
            return true;
        }
        gen_modrm_address(s, modrm);
        tcg_gen_concat_i32_i64(scratch_i64, cpu_regs[R_EAX], cpu_regs[R_EDX]);
        gen_helper_xsaveopt(cpu_env, scratch_a0, scratch_i64);
        return true;
    }
}

bool translate_group15(X86DisasContext *s)
{
    int modrm = int(fetch_u8(s));
    int reg = modrm_reg(modrm);
    bool lock = (s->prefixes & PFX_LOCK) != 0;
    bool opsize = (s->prefixes & PFX_OPSIZE) != 0;
    bool rep_any = (s->prefixes & (PFX_REP | PFX_REPNE)) != 0;
    if (modrm_mod(modrm) != 3) {
        switch (reg) {
        case 6: // CLWB with 66, else XSAVEOPT
            if (!opsize) {
                return translate_group15_state(s, modrm);
            }
            if (lock || !(s->feat_7_ebx & CPUID_7_0_EBX_CLWB)) {
                gen_raise_ud(s);
                return true;
            }
            skip_modrm(s, modrm);
            return true;
        case 7: // CLFLUSHOPT with 66, else CLFLUSH
            if (lock) {
                gen_raise_ud(s);
                return true;
            }
            if (opsize ? !(s->feat_7_ebx & CPUID_7_0_EBX_CLFLUSHOPT)
                       : (!(s->feat_1_edx & CPUID_CLFLUSH) || rep_any)) {
                gen_raise_ud(s);
                return true;
            }
            skip_modrm(s, modrm);
            return true;
        default: // FXSAVE, FXRSTOR, LDMXCSR, STMXCSR, XSAVE, XRSTOR
            return translate_group15_state(s, modrm);
        }
    }
    if (modrm >= 0xe8 && modrm <= 0xef) { // LFENCE
        if (!(s->feat_1_edx & CPUID_SSE) || lock) {
            gen_raise_ud(s);
            return true;
        }
        tcg_gen_mb(TCG_MO_LD_LD | TCG_BAR_SC);
        return true;
    }
    if (modrm >= 0xf0 && modrm <= 0xf7) { // MFENCE
        if (!(s->feat_1_edx & CPUID_SSE2) || lock) {
            gen_raise_ud(s);
            return true;
        }
        tcg_gen_mb(TCG_MO_ALL | TCG_BAR_SC);
        return true;
    }
    if (modrm == 0xf8 && opsize) { // PCOMMIT
        if (!(s->feat_7_ebx & CPUID_7_0_EBX_PCOMMIT) || lock) {
            gen_raise_ud(s);
        }
        return true;
    }
    if (modrm >= 0xf8) { // SFENCE
        if (!(s->feat_1_edx & CPUID_SSE) || lock) {
            gen_raise_ud(s);
            return true;
        }
        tcg_gen_mb(TCG_MO_ST_ST | TCG_BAR_SC);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// MPX (0F 1A, 0F 1B): hint NOPs unless MPX is enabled.

// BNDLDX/BNDSTX: scratch_a0 = segment : (base + displacement, or 0 without
// a base register); scratch_t0 = the index register's value or 0.
void mpx_table_operands(X86DisasContext *s, const ModrmAddress &a)
{
    if (a.base >= 0) {
        tcg_gen_addi_i32(scratch_t2, cpu_regs[a.base], a.disp);
    } else {
        tcg_gen_movi_i32(scratch_t2, 0);
    }
    gen_add_segment(s, s->addr_size, scratch_t2, a.default_seg, s->override_seg);
    if (a.index >= 0) {
        tcg_gen_mov_i32(scratch_t0, cpu_regs[a.index]);
    } else {
        tcg_gen_movi_i32(scratch_t0, 0);
    }
}

// A BNDCL, BNDCU or BNDCN check.  Outside 64-bit mode only the low 32 bits
// of a bound take part, so the bound is cut to them (after inverting the
// upper bound, which is held in one's complement: inverting the 64-bit
// value would set the high half and no address would ever lie above it).
void emit_bound_check(X86DisasContext *s, int modrm, TCGCond cond, TCGv_i64 bound, bool invert)
{
    TCGv_i64 b = tcg_temp_new_i64();
    if (invert) {
        tcg_gen_not_i64(b, bound);
        tcg_gen_ext32u_i64(b, b);
    } else {
        tcg_gen_ext32u_i64(b, bound);
    }
    gen_bound_check(s, modrm, cond, b);
    tcg_temp_free_i64(b);
}

void set_mpx_in_use(X86DisasContext *s)
{
    gen_hflag_set(s, X86_HFLAG_MPX_IN_USE);
}

bool mpx_form_refused(X86DisasContext *s, int reg, bool lock_refused)
{
    if (reg >= 4 || s->addr_size == MO_16 || (lock_refused && (s->prefixes & PFX_LOCK))) {
        gen_raise_ud(s);
        return true;
    }
    return false;
}

void translate_mpx_1a(X86DisasContext *s, int modrm)
{
    int reg = modrm_reg(modrm);
    int rm = modrm_rm(modrm);
    bool memory = modrm_mod(modrm) != 3;
    if (s->prefixes & PFX_REP) { // BNDCL
        if (!mpx_form_refused(s, reg, true)) {
            emit_bound_check(s, modrm, TCG_COND_LTU, cpu_bndl[reg], false);
        }
        return;
    }
    if (s->prefixes & PFX_REPNE) { // BNDCU: above the real upper bound
        if (!mpx_form_refused(s, reg, true)) {
            emit_bound_check(s, modrm, TCG_COND_GTU, cpu_bndu[reg], true);
        }
        return;
    }
    if (s->prefixes & PFX_OPSIZE) { // BNDMOV bnd, bnd/m64
        if (mpx_form_refused(s, reg, false)) {
            return;
        }
        if (!memory) {
            if (rm > 3 || (s->prefixes & PFX_LOCK)) {
                gen_raise_ud(s);
                return;
            }
            if (s->tb_flags & X86_HFLAG_MPX_IN_USE) {
                tcg_gen_mov_i64(cpu_bndl[reg], cpu_bndl[rm]);
                tcg_gen_mov_i64(cpu_bndu[reg], cpu_bndu[rm]);
            }
            return;
        }
        gen_modrm_address(s, modrm);
        tcg_gen_guest_ld_i64(cpu_bndl[reg], scratch_a0, unsigned(s->mmu_idx), MO_32);
        gen_ea_add(s, 4);
        tcg_gen_guest_ld_i64(cpu_bndu[reg], scratch_a0, unsigned(s->mmu_idx), MO_32);
        set_mpx_in_use(s);
        return;
    }
    if (memory) { // BNDLDX
        if (mpx_form_refused(s, reg, true)) {
            return;
        }
        ModrmAddress a = decode_modrm_address(s, modrm);
        mpx_table_operands(s, a);
        gen_helper_bndldx32(cpu_bndu[reg], cpu_env, scratch_a0, scratch_t0);
        tcg_gen_ext32u_i64(cpu_bndl[reg], cpu_bndu[reg]);
        tcg_gen_shri_i64(cpu_bndu[reg], cpu_bndu[reg], 32);
        set_mpx_in_use(s);
        return;
    }
    skip_modrm(s, modrm);
}

void translate_mpx_1b(X86DisasContext *s, int modrm)
{
    int reg = modrm_reg(modrm);
    int rm = modrm_rm(modrm);
    bool memory = modrm_mod(modrm) != 3;
    if ((s->prefixes & PFX_REP) && memory) { // BNDMK
        if (mpx_form_refused(s, reg, true)) {
            return;
        }
        ModrmAddress a = decode_modrm_address(s, modrm);
        if (a.base >= 0) {
            tcg_gen_extu_i32_i64(cpu_bndl[reg], cpu_regs[a.base]);
        } else {
            tcg_gen_movi_i64(cpu_bndl[reg], 0);
        }
        TCGv_i32 ea = gen_address_sum(s, a);
        tcg_gen_not_i32(scratch_t0, ea);
        tcg_gen_extu_i32_i64(cpu_bndu[reg], scratch_t0);
        set_mpx_in_use(s);
        return;
    }
    if (s->prefixes & PFX_REPNE) { // BNDCN
        if (!mpx_form_refused(s, reg, true)) {
            emit_bound_check(s, modrm, TCG_COND_GTU, cpu_bndu[reg], false);
        }
        return;
    }
    if (s->prefixes & PFX_OPSIZE) { // BNDMOV bnd/m64, bnd
        if (mpx_form_refused(s, reg, false)) {
            return;
        }
        if (!memory) {
            if (rm > 3 || (s->prefixes & PFX_LOCK)) {
                gen_raise_ud(s);
                return;
            }
            if (s->tb_flags & X86_HFLAG_MPX_IN_USE) {
                tcg_gen_mov_i64(cpu_bndl[rm], cpu_bndl[reg]);
                tcg_gen_mov_i64(cpu_bndu[rm], cpu_bndu[reg]);
            }
            return;
        }
        gen_modrm_address(s, modrm);
        tcg_gen_guest_st_i64(cpu_bndl[reg], scratch_a0, unsigned(s->mmu_idx), MO_32);
        gen_ea_add(s, 4);
        tcg_gen_guest_st_i64(cpu_bndu[reg], scratch_a0, unsigned(s->mmu_idx), MO_32);
        return;
    }
    if (memory && !(s->prefixes & PFX_REP)) { // BNDSTX
        if (mpx_form_refused(s, reg, true)) {
            return;
        }
        ModrmAddress a = decode_modrm_address(s, modrm);
        mpx_table_operands(s, a);
        gen_helper_bndstx32(cpu_env, scratch_a0, scratch_t0, cpu_bndl[reg], cpu_bndu[reg]);
        return;
    }
    skip_modrm(s, modrm);
}

void translate_mpx(X86DisasContext *s, int b)
{
    int modrm = int(fetch_u8(s));
    if (!(s->tb_flags & X86_HFLAG_MPX_ENABLED)) {
        skip_modrm(s, modrm);
        return;
    }
    if (b == 0x11a) {
        translate_mpx_1a(s, modrm);
    } else {
        translate_mpx_1b(s, modrm);
    }
}

// A helper call with EIP and nothing else (MSRs, CPUID, RDPMC).
void call_with_eip(X86DisasContext *s, void (*emit)(TCGv_ptr))
{
    sync_eip_for_helper(s);
    emit(cpu_env);
}

} // namespace

bool disas_system(X86DisasContext *s, CPUX86State *env, int b)
{
    (void)env;
    switch (b) {
    case 0x63:
        return translate_arpl(s);
    case 0x100:
        return translate_group6(s);
    case 0x101:
        return translate_group7(s);
    case 0x102:
    case 0x103:
        return translate_lar_lsl(s, b == 0x103);
    case 0x106: // CLTS
        if (refuse_unless_cpl0(s)) {
            return true;
        }
        emit_svm_intercept(s, SVM_EXIT_WRITE_CR0);
        gen_helper_clts(cpu_env);
        end_block_after(s);
        return true;
    case 0x108: // INVD
    case 0x109: // WBINVD: no caches to flush
        if (refuse_unless_cpl0(s)) {
            return true;
        }
        emit_svm_intercept(s, b == 0x108 ? SVM_EXIT_INVD : SVM_EXIT_WBINVD);
        return true;
    case 0x11a:
    case 0x11b:
        translate_mpx(s, b);
        return true;
    case 0x120:
    case 0x122:
        return translate_mov_cr(s, b == 0x122);
    case 0x121:
    case 0x123:
        return translate_mov_dr(s, b == 0x123);
    case 0x130: // WRMSR
    case 0x132: // RDMSR
        if (refuse_unless_cpl0(s)) {
            return true;
        }
        call_with_eip(s, b == 0x130 ? gen_helper_wrmsr : gen_helper_rdmsr);
        if (b == 0x130) {
            // EFER, BNDCFGS and the like change the hidden flags the
            // following code is translated for.
            end_block_after(s);
        }
        return true;
    case 0x131:
        translate_rdtsc(s);
        return true;
    case 0x133:
        call_with_eip(s, gen_helper_rdpmc);
        return true;
    case 0x1a2:
        call_with_eip(s, gen_helper_cpuid);
        return true;
    case 0x1aa: // RSM
        emit_svm_intercept(s, SVM_EXIT_RSM);
        if (!(s->tb_flags & X86_HFLAG_SMM)) {
            gen_raise_ud(s);
            return true;
        }
        flush_cc_op(s);
        gen_set_eip_imm(s, next_eip(s));
        gen_helper_rsm(cpu_env);
        gen_block_end(s);
        return true;
    case 0x1ae:
        return translate_group15(s);
    default:
        return false;
    }
}
