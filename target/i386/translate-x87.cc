// The x87 instructions (D8-DF) and FWAIT (9B).
//
// Every operation is a helper call on the register stack in the CPU state.
// The translator only picks the helper, moves memory operands between guest
// memory and the helpers (scratch_i32 for 16- and 32-bit values,
// scratch_i64 for 64-bit ones) and passes stack indexes as constants.  The
// arithmetic is one helper each, whatever its operands; the second operand
// of the compares goes through FT0 first.  No last-instruction pointer,
// last-operand pointer or opcode is recorded.
//
// Memory loads happen before the helper that pushes, and integer stores
// before the pop, so a faulting access leaves the stack unchanged.  The
// 80-bit, BCD and environment forms access memory inside their helpers.
#include "util/osdep.h"

#include "translate-checks.h"
#include "translate-families.h"

namespace {

using ArithEmitter = void (*)(TCGv_ptr);
using ArithStnEmitter = void (*)(TCGv_ptr, TCGv_i32);

// By the three-bit arithmetic code: ADD, MUL, COM, COMP, SUB, SUBR, DIV,
// DIVR; the compares (null here) go through FT0.  In the ST(i) columns the
// subtract and divide pairs are exchanged: DC E0+i computes
// ST(i) = ST0 - ST(i).
constexpr ArithStnEmitter kArithSt0Stn[8] = {
    gen_helper_fadd_ST0_STN, gen_helper_fmul_ST0_STN,  nullptr,
    nullptr,                 gen_helper_fsub_ST0_STN,  gen_helper_fsubr_ST0_STN,
    gen_helper_fdiv_ST0_STN, gen_helper_fdivr_ST0_STN,
};
constexpr ArithStnEmitter kArithStn[8] = {
    gen_helper_fadd_STN_ST0,  gen_helper_fmul_STN_ST0, nullptr,
    nullptr,                  gen_helper_fsubr_STN_ST0, gen_helper_fsub_STN_ST0,
    gen_helper_fdivr_STN_ST0, gen_helper_fdiv_STN_ST0,
};
constexpr ArithStnEmitter kArithStnPop[8] = {
    gen_helper_faddp_STN_ST0,  gen_helper_fmulp_STN_ST0, nullptr,
    nullptr,                   gen_helper_fsubrp_STN_ST0, gen_helper_fsubp_STN_ST0,
    gen_helper_fdivrp_STN_ST0, gen_helper_fdivp_STN_ST0,
};

// The D8, DC, DA and DE arithmetic on a loaded operand, by the same code.
using ArithMemEmitter32 = void (*)(TCGv_ptr, TCGv_i32);
using ArithMemEmitter64 = void (*)(TCGv_ptr, TCGv_i64);
constexpr ArithMemEmitter32 kArithM32[8] = {
    gen_helper_fadd_ST0_m32, gen_helper_fmul_ST0_m32,  nullptr,
    nullptr,                 gen_helper_fsub_ST0_m32,  gen_helper_fsubr_ST0_m32,
    gen_helper_fdiv_ST0_m32, gen_helper_fdivr_ST0_m32,
};
constexpr ArithMemEmitter64 kArithM64[8] = {
    gen_helper_fadd_ST0_m64, gen_helper_fmul_ST0_m64,  nullptr,
    nullptr,                 gen_helper_fsub_ST0_m64,  gen_helper_fsubr_ST0_m64,
    gen_helper_fdiv_ST0_m64, gen_helper_fdivr_ST0_m64,
};
constexpr ArithMemEmitter32 kArithInt[8] = {
    gen_helper_fadd_ST0_i32, gen_helper_fmul_ST0_i32,  nullptr,
    nullptr,                 gen_helper_fsub_ST0_i32,  gen_helper_fsubr_ST0_i32,
    gen_helper_fdiv_ST0_i32, gen_helper_fdivr_ST0_i32,
};

// D9 E8-EE.
constexpr ArithEmitter kConstants[7] = {
    gen_helper_fld1_ST0,  gen_helper_fldl2t_ST0, gen_helper_fldl2e_ST0, gen_helper_fldpi_ST0,
    gen_helper_fldlg2_ST0, gen_helper_fldln2_ST0, gen_helper_fldz_ST0,
};
// D9 F0-F7 and D9 F8-FF.
constexpr ArithEmitter kD9F0[8] = {
    gen_helper_f2xm1,   gen_helper_fyl2x, gen_helper_fptan,   gen_helper_fpatan,
    gen_helper_fxtract, gen_helper_fprem1, gen_helper_fdecstp, gen_helper_fincstp,
};
constexpr ArithEmitter kD9F8[8] = {
    gen_helper_fprem,    gen_helper_fyl2xp1, gen_helper_fsqrt, gen_helper_fsincos,
    gen_helper_frndint,  gen_helper_fscale,  gen_helper_fsin,  gen_helper_fcos,
};

// FCMOVcc conditions by op & 3: B, Z, BE, P (condition codes of Jcc).
constexpr int kFcmovCondition[4] = {JCC_B << 1, JCC_Z << 1, JCC_BE << 1, JCC_P << 1};

void with_index(void (*emit)(TCGv_ptr, TCGv_i32), int i)
{
    TCGv_i32 c = const_i32(i & 7);
    emit(cpu_env, c);
    tcg_temp_free_i32(c);
}

void with_address_and_size(X86DisasContext *s, void (*emit)(TCGv_ptr, TCGv_i32, TCGv_i32))
{
    TCGv_i32 c = const_i32(s->op_size == MO_32 ? 1 : 0);
    emit(cpu_env, scratch_a0, c);
    tcg_temp_free_i32(c);
}

// FCOM and FCOMP (codes 2 and 3) on FT0.
void compare_ft0(int a)
{
    gen_helper_fcom_ST0_FT0(cpu_env);
    if (a == 3) {
        gen_helper_fpop(cpu_env);
    }
}

void load_i64(X86DisasContext *s)
{
    tcg_gen_guest_ld_i64(scratch_i64, scratch_a0, unsigned(s->mmu_idx), MemOp(MO_64 | MO_LE));
}

void store_i64(X86DisasContext *s)
{
    tcg_gen_guest_st_i64(scratch_i64, scratch_a0, unsigned(s->mmu_idx), MemOp(MO_64 | MO_LE));
}

// Stores the helper's 16- or 32-bit result and pops when asked to.
void store_i32(X86DisasContext *s, MemOp size, bool pop)
{
    gen_mem_store(s, size, scratch_i32, scratch_a0);
    if (pop) {
        gen_helper_fpop(cpu_env);
    }
}

bool translate_memory_form(X86DisasContext *s, int op, int modrm)
{
    gen_modrm_address(s, modrm);
    const int a = op & 7;
    switch (op) {
    case 0 ... 7: // D8: m32 real
        gen_mem_load(s, MO_32, scratch_i32, scratch_a0);
        if (kArithM32[a]) {
            kArithM32[a](cpu_env, scratch_i32);
            return true;
        }
        gen_helper_flds_FT0(cpu_env, scratch_i32);
        compare_ft0(a);
        return true;
    case 16 ... 23: // DA: m32 integer
    case 48 ... 55: // DE: m16 integer
        gen_mem_load(s, op < 48 ? MO_32 : MemOp(MO_16 | MO_SIGN), scratch_i32, scratch_a0);
        if (kArithInt[a]) {
            kArithInt[a](cpu_env, scratch_i32);
            return true;
        }
        gen_helper_fildl_FT0(cpu_env, scratch_i32);
        compare_ft0(a);
        return true;
    case 32 ... 39: // DC: m64 real
        load_i64(s);
        if (kArithM64[a]) {
            kArithM64[a](cpu_env, scratch_i64);
            return true;
        }
        gen_helper_fldl_FT0(cpu_env, scratch_i64);
        compare_ft0(a);
        return true;

    case 8: // FLD m32
        gen_mem_load(s, MO_32, scratch_i32, scratch_a0);
        gen_helper_flds_ST0(cpu_env, scratch_i32);
        return true;
    case 24: // FILD m32
        gen_mem_load(s, MO_32, scratch_i32, scratch_a0);
        gen_helper_fildl_ST0(cpu_env, scratch_i32);
        return true;
    case 40: // FLD m64
        load_i64(s);
        gen_helper_fldl_ST0(cpu_env, scratch_i64);
        return true;
    case 56: // FILD m16
        gen_mem_load(s, MemOp(MO_16 | MO_SIGN), scratch_i32, scratch_a0);
        gen_helper_fildl_ST0(cpu_env, scratch_i32);
        return true;
    case 61: // FILD m64
        load_i64(s);
        gen_helper_fildll_ST0(cpu_env, scratch_i64);
        return true;

    case 25: // FISTTP m32 (no CPUID gate)
        gen_helper_fisttl_ST0(scratch_i32, cpu_env);
        store_i32(s, MO_32, true);
        return true;
    case 41: // FISTTP m64
        gen_helper_fisttll_ST0(scratch_i64, cpu_env);
        store_i64(s);
        gen_helper_fpop(cpu_env);
        return true;
    case 57: // FISTTP m16
        gen_helper_fistt_ST0(scratch_i32, cpu_env);
        store_i32(s, MO_16, true);
        return true;
    case 10: // FST, FSTP m32
    case 11:
        gen_helper_fsts_ST0(scratch_i32, cpu_env);
        store_i32(s, MO_32, op == 11);
        return true;
    case 26: // FIST, FISTP m32
    case 27:
        gen_helper_fistl_ST0(scratch_i32, cpu_env);
        store_i32(s, MO_32, op == 27);
        return true;
    case 42: // FST, FSTP m64
    case 43:
        gen_helper_fstl_ST0(scratch_i64, cpu_env);
        store_i64(s);
        if (op == 43) {
            gen_helper_fpop(cpu_env);
        }
        return true;
    case 58: // FIST, FISTP m16
    case 59:
        gen_helper_fist_ST0(scratch_i32, cpu_env);
        store_i32(s, MO_16, op == 59);
        return true;
    case 63: // FISTP m64
        gen_helper_fistll_ST0(scratch_i64, cpu_env);
        store_i64(s);
        gen_helper_fpop(cpu_env);
        return true;

    case 12: // FLDENV
        with_address_and_size(s, gen_helper_fldenv);
        return true;
    case 13: // FLDCW
        gen_mem_load(s, MO_16, scratch_i32, scratch_a0);
        gen_helper_fldcw(cpu_env, scratch_i32);
        return true;
    case 14: // FNSTENV
        with_address_and_size(s, gen_helper_fstenv);
        return true;
    case 15: // FNSTCW
        gen_helper_fnstcw(scratch_i32, cpu_env);
        store_i32(s, MO_16, false);
        return true;
    case 29: // FLD m80
        gen_helper_fldt_ST0(cpu_env, scratch_a0);
        return true;
    case 31: // FSTP m80
        gen_helper_fstt_ST0(cpu_env, scratch_a0);
        gen_helper_fpop(cpu_env);
        return true;
    case 44: // FRSTOR
        with_address_and_size(s, gen_helper_frstor);
        return true;
    case 46: // FNSAVE
        with_address_and_size(s, gen_helper_fsave);
        return true;
    case 47: // FNSTSW m16
        gen_helper_fnstsw(scratch_i32, cpu_env);
        store_i32(s, MO_16, false);
        return true;
    case 60: // FBLD
        gen_helper_fbld_ST0(cpu_env, scratch_a0);
        return true;
    case 62: // FBSTP
        gen_helper_fbst_ST0(cpu_env, scratch_a0);
        gen_helper_fpop(cpu_env);
        return true;
    default: // 9, 28, 30, 45: unknown, the address already decoded
        return false;
    }
}

// FCOMI, FUCOMI and their popping forms: the helper reads the committed
// lazy kind and leaves explicit flags.
void compare_into_eflags(X86DisasContext *s, int i, ArithEmitter compare, bool pop)
{
    flush_cc_op(s);
    with_index(gen_helper_fmov_FT0_STN, i);
    compare(cpu_env);
    if (pop) {
        gen_helper_fpop(cpu_env);
    }
    set_cc_kind(s, CC_OP_EFLAGS);
}

// FCMOVcc: DA moves when the condition holds, DB when it does not.  The
// branch over the move stays inside the instruction and reads the lazy
// flags without committing the kind.
void conditional_move(X86DisasContext *s, int op, int i)
{
    int cond = kFcmovCondition[op & 3];
    const bool move_when_true = op < 24;
    // Skip the move when the move condition fails.
    CondPrep skip = prepare_condition(s, move_when_true ? cond ^ 1 : cond, scratch_t0);
    TCGLabel *over = gen_new_label();
    gen_branch_on(s, skip, over);
    with_index(gen_helper_fmov_ST0_STN, i);
    gen_set_label(over);
}

bool translate_register_form(X86DisasContext *s, int op, int i)
{
    switch (op) {
    case 2: // FCOM ST(i)
    case 34:
        with_index(gen_helper_fmov_FT0_STN, i);
        gen_helper_fcom_ST0_FT0(cpu_env);
        return true;
    case 3: // FCOMP ST(i)
    case 35:
    case 50:
        with_index(gen_helper_fmov_FT0_STN, i);
        gen_helper_fcom_ST0_FT0(cpu_env);
        gen_helper_fpop(cpu_env);
        return true;
    case 0 ... 1:
    case 4 ... 7: // arithmetic ST0, ST(i)
        with_index(kArithSt0Stn[op], i);
        return true;
    case 32 ... 33:
    case 36 ... 39: // arithmetic ST(i), ST0
        with_index(kArithStn[op & 7], i);
        return true;
    case 48 ... 49:
    case 52 ... 55: // arithmetic ST(i), ST0 and pop
        with_index(kArithStnPop[op & 7], i);
        return true;

    case 8: // FLD ST(i): the copy is of the old ST(i), ST(i+1) after the push
        gen_helper_fpush(cpu_env);
        with_index(gen_helper_fmov_ST0_STN, i + 1);
        return true;
    case 9: // FXCH
    case 41:
    case 57:
        with_index(gen_helper_fxchg_ST0_STN, i);
        return true;
    case 10: // FNOP reports pending exceptions like FWAIT
        if (i != 0) {
            return false;
        }
        gen_helper_fwait(cpu_env);
        return true;
    case 11: // FSTP ST(i)
    case 43:
    case 58:
    case 59:
        with_index(gen_helper_fmov_STN_ST0, i);
        gen_helper_fpop(cpu_env);
        return true;
    case 12:
        switch (i) {
        case 0:
            gen_helper_fchs_ST0(cpu_env);
            return true;
        case 1:
            gen_helper_fabs_ST0(cpu_env);
            return true;
        case 4: // FTST
            gen_helper_fldz_FT0(cpu_env);
            gen_helper_fcom_ST0_FT0(cpu_env);
            return true;
        case 5:
            gen_helper_fxam_ST0(cpu_env);
            return true;
        default:
            return false;
        }
    case 13:
        if (i == 7) {
            return false;
        }
        gen_helper_fpush(cpu_env);
        kConstants[i](cpu_env);
        return true;
    case 14:
        kD9F0[i](cpu_env);
        return true;
    case 15:
        kD9F8[i](cpu_env);
        return true;

    case 16 ... 19: // FCMOVB, FCMOVE, FCMOVBE, FCMOVU
    case 24 ... 27: // and their negations
        if (!(s->feat_1_edx & CPUID_CMOV)) {
            gen_raise_ud(s);
            return true;
        }
        conditional_move(s, op, i);
        return true;
    case 21: // FUCOMPP
        if (i != 1) {
            return false;
        }
        with_index(gen_helper_fmov_FT0_STN, 1);
        gen_helper_fucom_ST0_FT0(cpu_env);
        gen_helper_fpop(cpu_env);
        gen_helper_fpop(cpu_env);
        return true;
    case 28:
        switch (i) {
        case 0: // FNENI, FNDISI, FNSETPM: no effect
        case 1:
        case 4:
            return true;
        case 2:
            gen_helper_fclex(cpu_env);
            return true;
        case 3:
            gen_helper_fninit(cpu_env);
            return true;
        default:
            return false;
        }
    case 29: // FUCOMI
    case 30: // FCOMI
    case 61: // FUCOMIP
    case 62: // FCOMIP
        if (!(s->feat_1_edx & CPUID_CMOV)) {
            gen_raise_ud(s);
            return true;
        }
        compare_into_eflags(s, i,
                            (op & 7) == 5 ? gen_helper_fucomi_ST0_FT0 : gen_helper_fcomi_ST0_FT0,
                            op >= 61);
        return true;
    case 40: // FFREE
        with_index(gen_helper_ffree_STN, i);
        return true;
    case 42: // FST ST(i)
        with_index(gen_helper_fmov_STN_ST0, i);
        return true;
    case 44: // FUCOM, FUCOMP
    case 45:
        with_index(gen_helper_fmov_FT0_STN, i);
        gen_helper_fucom_ST0_FT0(cpu_env);
        if (op == 45) {
            gen_helper_fpop(cpu_env);
        }
        return true;
    case 51: // FCOMPP
        if (i != 1) {
            return false;
        }
        with_index(gen_helper_fmov_FT0_STN, 1);
        gen_helper_fcom_ST0_FT0(cpu_env);
        gen_helper_fpop(cpu_env);
        gen_helper_fpop(cpu_env);
        return true;
    case 56: // FFREEP
        with_index(gen_helper_ffree_STN, i);
        gen_helper_fpop(cpu_env);
        return true;
    case 60: // FNSTSW AX
        if (i != 0) {
            return false;
        }
        gen_helper_fnstsw(scratch_i32, cpu_env);
        gen_reg_store(s, MO_16, R_EAX, scratch_i32);
        return true;
    default: // 20, 22, 23, 31, 46, 47, 63
        return false;
    }
}

} // namespace

bool disas_x87(X86DisasContext *s, CPUX86State *, int b)
{
    if (b == 0x9b) { // FWAIT
        const uint32_t both = X86_HFLAG_CR0_MP | X86_HFLAG_CR0_TS;
        if ((s->tb_flags & both) == both) {
            gen_raise(s, X86_EXCP_NM, insn_eip(s));
            return true;
        }
        gen_helper_fwait(cpu_env);
        return true;
    }
    // Every D8-DF opcode, the control instructions included, is #NM under
    // CR0.EM or CR0.TS, before the ModR/M byte is read.
    if (s->tb_flags & (X86_HFLAG_CR0_EM | X86_HFLAG_CR0_TS)) {
        gen_raise(s, X86_EXCP_NM, insn_eip(s));
        return true;
    }
    const int modrm = int(fetch_u8(s));
    const int op = ((b & 7) << 3) | ((modrm >> 3) & 7);
    if ((modrm >> 6) != 3) {
        return translate_memory_form(s, op, modrm);
    }
    return translate_register_form(s, op, modrm & 7);
}
