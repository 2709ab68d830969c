// The MMX, SSE and 3DNow! instructions of the 0F map, and the 0F 38 / 0F 3A
// maps.
//
// Data movement between guest memory, general registers and the register
// slots of the CPU state is emitted inline; every computation is a helper
// call on pointers to the operand slots, but for add, subtract and multiply,
// whose common case the host computes inline.  A memory source operand is first
// loaded into xmm_scratch or mmx_scratch, so a helper always sees two
// register slots and a faulting load leaves the destination unchanged.
//
// MMX, SSE, SSE2, SSE3 and SSE4a are decoded whatever CPUID says; only the
// 0F 38 / 0F 3A records and 3DNow! are gated on the feature words.  The
// aligned forms do not check alignment.  A 16-byte load or store is two
// 8-byte accesses, low half first: a fault on the high half leaves the low
// half done, and the restarted instruction does both again.
//
// The general-register instructions of the 0F 38 / 0F 3A maps (MOVBE,
// CRC32, BMI1/2, ADX) are recognised here and translated by
// translate-0f38.cc.
#include "util/osdep.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include "softfloat-host.h"
#include "tcg/i386/tcg-sse-fp.h"
#include "translate-checks.h"
#include "translate-families.h"
#include "translate-sse-map.h"

namespace {

const std::array<SseRow, 256> kSseOps = make_sse_ops();
const std::array<SseOp, 256> k3dnowOps = make_3dnow_ops();
const std::array<Sse38Entry, 256> kSseOps0f38 = make_sse_ops_0f38();
const std::array<Sse3aEntry, 256> kSseOps0f3a = make_sse_ops_0f3a();

// ---- Slots ----

int64_t xmm_off(int r)
{
    return int64_t(offsetof(CPUX86State, xmm_regs) + sizeof(VectorRegister) * size_t(r & 7));
}
// MMX register n is the low 8 bytes of physical x87 slot n.
int64_t mmx_off(int r)
{
    return int64_t(offsetof(CPUX86State, fpregs) + sizeof(FpuRegister) * size_t(r & 7));
}
const int64_t XMM_SCRATCH = int64_t(offsetof(CPUX86State, xmm_scratch));
const int64_t MMX_SCRATCH = int64_t(offsetof(CPUX86State, mmx_scratch));

int64_t xmm_l(int r, int k)
{
    return xmm_off(r) + 4 * k;
}
int64_t xmm_q(int r, int k)
{
    return xmm_off(r) + 8 * k;
}

// p = env + offset.  A pointer temp is a 64-bit value on this host.
TCGv_ptr slot_ptr(TCGv_ptr p, int64_t offset)
{
    tcg_gen_addi_i64(TCGv_i64{p.off}, TCGv_i64{cpu_env.off}, offset);
    return p;
}

// ---- Transfers (addresses in scratch_a0, little-endian) ----

void emit_load_slot64(X86DisasContext *s, int64_t off)
{
    tcg_gen_guest_ld_i64(scratch_i64, scratch_a0, unsigned(s->mmu_idx), MemOp(MO_64 | MO_LE));
    tcg_gen_st_i64(scratch_i64, cpu_env, off);
}

void emit_store_slot64(X86DisasContext *s, int64_t off)
{
    tcg_gen_ld_i64(scratch_i64, cpu_env, off);
    tcg_gen_guest_st_i64(scratch_i64, scratch_a0, unsigned(s->mmu_idx), MemOp(MO_64 | MO_LE));
}

void emit_load_slot32(X86DisasContext *s, int64_t off)
{
    gen_mem_load(s, MO_32, scratch_t0, scratch_a0);
    tcg_gen_st_i32(scratch_t0, cpu_env, off);
}

void emit_store_slot32(X86DisasContext *s, int64_t off)
{
    tcg_gen_ld_i32(scratch_t0, cpu_env, off);
    gen_mem_store(s, MO_32, scratch_t0, scratch_a0);
}

// The second half's address wraps at 32 bits.
void high_half_address(TCGv_i32 a1)
{
    tcg_gen_addi_i32(a1, scratch_a0, 8);
}

void emit_load_slot128(X86DisasContext *s, int64_t off)
{
    emit_load_slot64(s, off);
    TCGv_i32 a1 = tcg_temp_new_i32();
    high_half_address(a1);
    tcg_gen_guest_ld_i64(scratch_i64, a1, unsigned(s->mmu_idx), MemOp(MO_64 | MO_LE));
    tcg_gen_st_i64(scratch_i64, cpu_env, off + 8);
    tcg_temp_free_i32(a1);
}

void emit_store_slot128(X86DisasContext *s, int64_t off)
{
    emit_store_slot64(s, off);
    TCGv_i32 a1 = tcg_temp_new_i32();
    high_half_address(a1);
    tcg_gen_ld_i64(scratch_i64, cpu_env, off + 8);
    tcg_gen_guest_st_i64(scratch_i64, a1, unsigned(s->mmu_idx), MemOp(MO_64 | MO_LE));
    tcg_temp_free_i32(a1);
}

void emit_move_slot64(int64_t dst, int64_t src)
{
    tcg_gen_ld_i64(scratch_i64, cpu_env, src);
    tcg_gen_st_i64(scratch_i64, cpu_env, dst);
}

void emit_move_slot128(int64_t dst, int64_t src)
{
    emit_move_slot64(dst, src);
    emit_move_slot64(dst + 8, src + 8);
}

void emit_move_slot32(int64_t dst, int64_t src)
{
    tcg_gen_ld_i32(scratch_t0, cpu_env, src);
    tcg_gen_st_i32(scratch_t0, cpu_env, dst);
}

void emit_zero_slot64(int64_t off)
{
    tcg_gen_movi_i64(scratch_i64, 0);
    tcg_gen_st_i64(scratch_i64, cpu_env, off);
}

// ---- The instruction ----

struct SseInsn {
    int b;      // 0F-map opcode byte
    int column; // 0 none, 1 66, 2 F3, 3 F2
    int modrm;
    int reg;
    int rm;
    bool reg_form; // mod 3
};

int prefix_column(const X86DisasContext *s)
{
    if (s->prefixes & PFX_OPSIZE) {
        return 1;
    }
    if (s->prefixes & PFX_REP) {
        return 2;
    }
    if (s->prefixes & PFX_REPNE) {
        return 3;
    }
    return 0;
}

void read_modrm(X86DisasContext *s, SseInsn &in)
{
    in.modrm = int(fetch_u8(s));
    in.reg = (in.modrm >> 3) & 7;
    in.rm = in.modrm & 7;
    in.reg_form = (in.modrm >> 6) == 3;
}

void enter_mmx()
{
    gen_helper_enter_mmx(cpu_env);
}

TCGv_i32 fetch_imm8_const(X86DisasContext *s)
{
    return tcg_const_i32(int32_t(fetch_u8(s)));
}

// The illegal outcome: #UD, no report.
bool illegal(X86DisasContext *s)
{
    gen_raise_ud(s);
    return true;
}

// The general-register value of a 32-bit r/m operand into scratch_t0.
void load_rm32(X86DisasContext *s, const SseInsn &in)
{
    if (in.reg_form) {
        gen_reg_load(s, MO_32, scratch_t0, in.rm);
    } else {
        gen_modrm_address(s, in.modrm);
        gen_mem_load(s, MO_32, scratch_t0, scratch_a0);
    }
}

// ---- Inline cases ----

// 0F 10, 28, 66/F3 0F 6F and their stores 0F 11, 29, 66/F3 0F 7F: the
// 16-byte moves.
void move128(X86DisasContext *s, const SseInsn &in, bool store)
{
    if (in.reg_form) {
        if (store) {
            emit_move_slot128(xmm_off(in.rm), xmm_off(in.reg));
        } else {
            emit_move_slot128(xmm_off(in.reg), xmm_off(in.rm));
        }
        return;
    }
    gen_modrm_address(s, in.modrm);
    if (store) {
        emit_store_slot128(s, xmm_off(in.reg));
    } else {
        emit_load_slot128(s, xmm_off(in.reg));
    }
}

bool inline_0f10(X86DisasContext *s, const SseInsn &in)
{
    const int d = in.reg;
    switch (in.column) {
    case 0:
    case 1:
        move128(s, in, false);
        return true;
    case 2: // MOVSS
        if (in.reg_form) {
            emit_move_slot32(xmm_l(d, 0), xmm_l(in.rm, 0));
        } else {
            gen_modrm_address(s, in.modrm);
            emit_load_slot32(s, xmm_l(d, 0));
            tcg_gen_movi_i32(scratch_t0, 0);
            for (int k = 1; k < 4; k++) {
                tcg_gen_st_i32(scratch_t0, cpu_env, xmm_l(d, k));
            }
        }
        return true;
    default: // MOVSD
        if (in.reg_form) {
            emit_move_slot64(xmm_q(d, 0), xmm_q(in.rm, 0));
        } else {
            gen_modrm_address(s, in.modrm);
            emit_load_slot64(s, xmm_q(d, 0));
            emit_zero_slot64(xmm_q(d, 1));
        }
        return true;
    }
}

bool inline_0f11(X86DisasContext *s, const SseInsn &in)
{
    switch (in.column) {
    case 0:
    case 1:
        move128(s, in, true);
        return true;
    case 2: // MOVSS
        if (in.reg_form) {
            emit_move_slot32(xmm_l(in.rm, 0), xmm_l(in.reg, 0));
        } else {
            gen_modrm_address(s, in.modrm);
            emit_store_slot32(s, xmm_l(in.reg, 0));
        }
        return true;
    default: // MOVSD
        if (in.reg_form) {
            emit_move_slot64(xmm_q(in.rm, 0), xmm_q(in.reg, 0));
        } else {
            gen_modrm_address(s, in.modrm);
            emit_store_slot64(s, xmm_q(in.reg, 0));
        }
        return true;
    }
}

// MOVLPS/MOVLPD/MOVHLPS, MOVSLDUP, MOVDDUP (0F 12) and MOVHPS/MOVHPD/
// MOVLHPS, MOVSHDUP (0F 16).
bool inline_0f12_16(X86DisasContext *s, const SseInsn &in)
{
    const bool high = in.b == 0x16;
    const int d = in.reg;
    switch (in.column) {
    case 0:
    case 1:
        if (in.reg_form) {
            emit_move_slot64(xmm_q(d, high ? 1 : 0), xmm_q(in.rm, high ? 0 : 1));
        } else {
            gen_modrm_address(s, in.modrm);
            emit_load_slot64(s, xmm_q(d, high ? 1 : 0));
        }
        return true;
    case 2: { // MOVSLDUP, MOVSHDUP: the even or the odd longs, duplicated
        const int from = high ? 1 : 0;
        const int to = high ? 0 : 1;
        if (in.reg_form) {
            emit_move_slot32(xmm_l(d, from), xmm_l(in.rm, from));
            emit_move_slot32(xmm_l(d, from + 2), xmm_l(in.rm, from + 2));
        } else {
            gen_modrm_address(s, in.modrm);
            emit_load_slot128(s, xmm_off(d));
        }
        emit_move_slot32(xmm_l(d, to), xmm_l(d, from));
        emit_move_slot32(xmm_l(d, to + 2), xmm_l(d, from + 2));
        return true;
    }
    default: // F2 0F 12 MOVDDUP (F2 0F 16 has no entry)
        if (in.reg_form) {
            emit_move_slot64(xmm_q(d, 0), xmm_q(in.rm, 0));
        } else {
            gen_modrm_address(s, in.modrm);
            emit_load_slot64(s, xmm_q(d, 0));
        }
        emit_move_slot64(xmm_q(d, 1), xmm_q(d, 0));
        return true;
    }
}

// MOVLPS/MOVLPD (0F 13) and MOVHPS/MOVHPD (0F 17) stores.
bool inline_0f13_17(X86DisasContext *s, const SseInsn &in)
{
    if (in.reg_form) {
        return illegal(s);
    }
    gen_modrm_address(s, in.modrm);
    emit_store_slot64(s, xmm_q(in.reg, in.b == 0x17 ? 1 : 0));
    return true;
}

// CVTPI2PS, CVTPI2PD; CVTSI2SS, CVTSI2SD.
bool inline_0f2a(X86DisasContext *s, const SseInsn &in)
{
    if (in.column < 2) {
        enter_mmx();
        int64_t src = mmx_off(in.rm);
        if (!in.reg_form) {
            gen_modrm_address(s, in.modrm);
            emit_load_slot64(s, MMX_SCRATCH);
            src = MMX_SCRATCH;
        }
        auto *op = in.column == 0 ? gen_helper_cvtpi2ps : gen_helper_cvtpi2pd;
        op(cpu_env, slot_ptr(scratch_ptr0, xmm_off(in.reg)), slot_ptr(scratch_ptr1, src));
        return true;
    }
    load_rm32(s, in);
    kSseCvtFromInt[in.column & 1](cpu_env, slot_ptr(scratch_ptr0, xmm_off(in.reg)), scratch_t0);
    return true;
}

// MOVNTPS, MOVNTPD, MOVNTSS, MOVNTSD.
bool inline_0f2b(X86DisasContext *s, const SseInsn &in)
{
    if (in.reg_form) {
        return illegal(s);
    }
    gen_modrm_address(s, in.modrm);
    switch (in.column) {
    case 2:
        emit_store_slot32(s, xmm_l(in.reg, 0));
        break;
    case 3:
        emit_store_slot64(s, xmm_q(in.reg, 0));
        break;
    default:
        emit_store_slot128(s, xmm_off(in.reg));
        break;
    }
    return true;
}

// CVT(T)PS2PI, CVT(T)PD2PI into an MMX register; CVT(T)SS2SI, CVT(T)SD2SI
// into a general register.
bool inline_0f2c_2d(X86DisasContext *s, const SseInsn &in)
{
    const int rounding = in.b & 1; // 2D rounds by MXCSR, 2C truncates
    if (in.column < 2) {
        enter_mmx();
        int64_t src = xmm_off(in.rm);
        if (!in.reg_form) {
            gen_modrm_address(s, in.modrm);
            emit_load_slot128(s, XMM_SCRATCH);
            src = XMM_SCRATCH;
        }
        using ToMmx = void (*)(TCGv_ptr, TCGv_ptr, TCGv_ptr);
        const ToMmx ops[2][2] = {{gen_helper_cvttps2pi, gen_helper_cvtps2pi},
                                 {gen_helper_cvttpd2pi, gen_helper_cvtpd2pi}};
        ops[in.column][rounding](cpu_env, slot_ptr(scratch_ptr0, mmx_off(in.reg)),
                                 slot_ptr(scratch_ptr1, src));
        return true;
    }
    int64_t src = xmm_off(in.rm);
    if (!in.reg_form) {
        gen_modrm_address(s, in.modrm);
        if (in.column == 2) {
            emit_load_slot32(s, XMM_SCRATCH);
        } else {
            emit_load_slot64(s, XMM_SCRATCH);
        }
        src = XMM_SCRATCH;
    }
    kSseCvtToInt[2 * (in.column & 1) + rounding](scratch_t0, cpu_env, slot_ptr(scratch_ptr0, src));
    gen_reg_store(s, MO_32, in.reg, scratch_t0);
    return true;
}

// MOVD mm/xmm, r/m32 (0F 6E) and MOVD r/m32, mm/xmm (0F 7E).
bool inline_movd(X86DisasContext *s, const SseInsn &in)
{
    const int64_t slot = in.column == 0 ? mmx_off(in.reg) : xmm_off(in.reg);
    if (in.b == 0x6e) {
        load_rm32(s, in);
        auto *op = in.column == 0 ? gen_helper_movl_mm_T0_mmx : gen_helper_movl_mm_T0_xmm;
        op(slot_ptr(scratch_ptr0, slot), scratch_t0);
        return true;
    }
    tcg_gen_ld_i32(scratch_t0, cpu_env, slot);
    if (in.reg_form) {
        gen_reg_store(s, MO_32, in.rm, scratch_t0);
    } else {
        gen_modrm_address(s, in.modrm);
        gen_mem_store(s, MO_32, scratch_t0, scratch_a0);
    }
    return true;
}

// F3 0F 7E: MOVQ xmm, xmm/m64, the high quad cleared.
bool inline_movq_load_xmm(X86DisasContext *s, const SseInsn &in)
{
    if (in.reg_form) {
        emit_move_slot64(xmm_q(in.reg, 0), xmm_q(in.rm, 0));
    } else {
        gen_modrm_address(s, in.modrm);
        emit_load_slot64(s, xmm_q(in.reg, 0));
    }
    emit_zero_slot64(xmm_q(in.reg, 1));
    return true;
}

// 0F 6F and 0F 7F without prefix: MOVQ between MMX registers and memory.
bool inline_movq_mmx(X86DisasContext *s, const SseInsn &in, bool store)
{
    if (in.reg_form) {
        if (store) {
            emit_move_slot64(mmx_off(in.rm), mmx_off(in.reg));
        } else {
            emit_move_slot64(mmx_off(in.reg), mmx_off(in.rm));
        }
        return true;
    }
    gen_modrm_address(s, in.modrm);
    if (store) {
        emit_store_slot64(s, mmx_off(in.reg));
    } else {
        emit_load_slot64(s, mmx_off(in.reg));
    }
    return true;
}

// 0F 71, 72, 73: shifts by an immediate count.  The rm field always names
// a register: mod is not examined and no displacement is read.
bool inline_shift_imm(X86DisasContext *s, const SseInsn &in)
{
    const int xmm = in.column == 1 ? 1 : 0;
    const SseOp op = kSseShiftOps[(in.b - 1) & 3][in.reg][xmm];
    const uint32_t count = fetch_u8(s);
    if (op == nullptr) {
        return false;
    }
    tcg_gen_movi_i64(scratch_i64, int64_t(count));
    const int64_t scratch = xmm ? XMM_SCRATCH : MMX_SCRATCH;
    tcg_gen_st_i64(scratch_i64, cpu_env, scratch);
    op(cpu_env, slot_ptr(scratch_ptr0, xmm ? xmm_off(in.rm) : mmx_off(in.rm)),
       slot_ptr(scratch_ptr1, scratch));
    return true;
}

// 66 0F 78 /0 EXTRQ xmm, imm8, imm8 and F2 0F 78 INSERTQ xmm, xmm, imm8,
// imm8: the field length, then the bit index, each of 6 bits.  Neither
// form examines mod.  EXTRQ works on the register the rm field names (the
// reg field must be 0), as the processor does.
bool inline_0f78(X86DisasContext *s, const SseInsn &in)
{
    if (in.column == 1 && in.reg != 0) {
        return illegal(s);
    }
    TCGv_i32 length = tcg_const_i32(int32_t(fetch_u8(s) & 0x3f));
    TCGv_i32 index = tcg_const_i32(int32_t(fetch_u8(s) & 0x3f));
    if (in.column == 1) {
        gen_helper_extrq_i(cpu_env, slot_ptr(scratch_ptr0, xmm_off(in.rm)), index, length);
    } else {
        gen_helper_insertq_i(cpu_env, slot_ptr(scratch_ptr0, xmm_off(in.reg)),
                             slot_ptr(scratch_ptr1, xmm_off(in.rm)), index, length);
    }
    tcg_temp_free_i32(index);
    tcg_temp_free_i32(length);
    return true;
}

// PINSRW (0F C4) and PEXTRW (0F C5).
bool inline_pinsrw_pextrw(X86DisasContext *s, const SseInsn &in)
{
    const int mask = in.column == 0 ? 3 : 7;
    if (in.b == 0xc4) {
        if (in.reg_form) {
            gen_reg_load(s, MO_32, scratch_t0, in.rm);
        } else {
            gen_modrm_address(s, in.modrm);
            gen_mem_load(s, MO_16, scratch_t0, scratch_a0);
        }
        const int k = int(fetch_u8(s)) & mask;
        const int64_t slot = in.column == 0 ? mmx_off(in.reg) : xmm_off(in.reg);
        tcg_gen_st16_i32(scratch_t0, cpu_env, slot + 2 * k);
        return true;
    }
    if (!in.reg_form) {
        return illegal(s);
    }
    const int k = int(fetch_u8(s)) & mask;
    const int64_t slot = in.column == 0 ? mmx_off(in.rm) : xmm_off(in.rm);
    tcg_gen_ld16u_i32(scratch_t0, cpu_env, slot + 2 * k);
    gen_reg_store(s, MO_32, in.reg, scratch_t0);
    return true;
}

// MOVQ xmm/m64, xmm (66), MOVQ2DQ (F3), MOVDQ2Q (F2).
bool inline_0fd6(X86DisasContext *s, const SseInsn &in)
{
    switch (in.column) {
    case 1:
        if (in.reg_form) {
            emit_move_slot64(xmm_q(in.rm, 0), xmm_q(in.reg, 0));
            emit_zero_slot64(xmm_q(in.rm, 1));
        } else {
            gen_modrm_address(s, in.modrm);
            emit_store_slot64(s, xmm_q(in.reg, 0));
        }
        return true;
    case 2:
        enter_mmx();
        emit_move_slot64(xmm_q(in.reg, 0), mmx_off(in.rm));
        emit_zero_slot64(xmm_q(in.reg, 1));
        return true;
    default:
        enter_mmx();
        emit_move_slot64(mmx_off(in.reg), xmm_q(in.rm, 0));
        return true;
    }
}

// MOVMSKPS/PD (0F 50; mod not examined) and PMOVMSKB (0F D7).
bool inline_movmsk(X86DisasContext *s, const SseInsn &in)
{
    if (in.b == 0x50) {
        auto *op = in.column == 0 ? gen_helper_movmskps : gen_helper_movmskpd;
        op(scratch_t0, cpu_env, slot_ptr(scratch_ptr0, xmm_off(in.rm)));
    } else {
        if (!in.reg_form) {
            return illegal(s);
        }
        if (in.column == 0) {
            gen_helper_pmovmskb_mmx(scratch_t0, cpu_env, slot_ptr(scratch_ptr0, mmx_off(in.rm)));
        } else {
            gen_helper_pmovmskb_xmm(scratch_t0, cpu_env, slot_ptr(scratch_ptr0, xmm_off(in.rm)));
        }
    }
    gen_reg_store(s, MO_32, in.reg, scratch_t0);
    return true;
}

bool translate_inline(X86DisasContext *s, const SseInsn &in)
{
    switch (in.b) {
    case 0x10:
    case 0x28:
        if (in.b == 0x28 || in.column < 2) {
            move128(s, in, false);
            return true;
        }
        return inline_0f10(s, in);
    case 0x11:
    case 0x29:
        if (in.b == 0x29 || in.column < 2) {
            move128(s, in, true);
            return true;
        }
        return inline_0f11(s, in);
    case 0x12:
    case 0x16:
        return inline_0f12_16(s, in);
    case 0x13:
    case 0x17:
        return inline_0f13_17(s, in);
    case 0x2a:
        return inline_0f2a(s, in);
    case 0x2b:
        return inline_0f2b(s, in);
    case 0x2c:
    case 0x2d:
        return inline_0f2c_2d(s, in);
    case 0x50:
    case 0xd7:
        return inline_movmsk(s, in);
    case 0x6e:
        return inline_movd(s, in);
    case 0x7e:
        return in.column == 2 ? inline_movq_load_xmm(s, in) : inline_movd(s, in);
    case 0x6f:
    case 0x7f:
        if (in.column == 0) {
            return inline_movq_mmx(s, in, in.b == 0x7f);
        }
        move128(s, in, in.b == 0x7f);
        return true;
    case 0x71:
    case 0x72:
    case 0x73:
        return inline_shift_imm(s, in);
    case 0x78:
        return inline_0f78(s, in);
    case 0xc4:
    case 0xc5:
        return inline_pinsrw_pextrw(s, in);
    case 0xd6:
        return inline_0fd6(s, in);
    case 0xe7: // MOVNTQ, MOVNTDQ
        if (in.reg_form) {
            return illegal(s);
        }
        gen_modrm_address(s, in.modrm);
        if (in.column == 0) {
            emit_store_slot64(s, mmx_off(in.reg));
        } else {
            emit_store_slot128(s, xmm_off(in.reg));
        }
        return true;
    case 0xf0: // LDDQU
        if (in.reg_form) {
            return illegal(s);
        }
        gen_modrm_address(s, in.modrm);
        emit_load_slot128(s, xmm_off(in.reg));
        return true;
    default:
        x86_translate_fatal();
    }
}

// ---- Generic path ----

// How many bytes a vector-class memory source reads: the scalar forms read
// only their element.
int vector_source_bytes(const SseInsn &in)
{
    const int b = in.b;
    const bool scalar_row = (b >= 0x50 && b <= 0x5a) || (b >= 0x5c && b <= 0x5f) || b == 0xc2;
    if (scalar_row && in.column == 2) {
        return 4;
    }
    if (scalar_row && in.column == 3) {
        return 8;
    }
    if (b == 0x2e || b == 0x2f) {
        return in.column == 0 ? 4 : 8;
    }
    return 16;
}

// ADD, SUB and MUL in their ps, pd, ss and sd forms as the inline op where
// the host can take it: the common case on the host's unit, the rest
// through the same helper.  The op's result checks are the floating-point
// library's own bounds, so it keeps only results the helper's shortcut
// would.
bool emit_inline_arith(const SseInsn &in, int64_t dest, int64_t src)
{
    using softfloat_host::HostOp;
    using Helper = void (*)(CPUX86State *, VectorRegister *, VectorRegister *);
    struct Row {
        int opcode;
        HostOp op;
        TCGSseFpOp tcg_op;
        // By the prefix column: ps, pd, ss, sd.
        Helper helpers[4];
    };
    static constexpr Row kRows[] = {
        {0x58,
         HostOp::add,
         TCGSseFpOp::add,
         {helper_addps, helper_addpd, helper_addss, helper_addsd}},
        {0x59,
         HostOp::mul,
         TCGSseFpOp::mul,
         {helper_mulps, helper_mulpd, helper_mulss, helper_mulsd}},
        {0x5c,
         HostOp::sub,
         TCGSseFpOp::sub,
         {helper_subps, helper_subpd, helper_subss, helper_subsd}},
    };
    const Row *row = std::find_if(std::begin(kRows), std::end(kRows),
                                  [&](const Row &r) { return r.opcode == in.b; });
    if (row == std::end(kRows) || !tcg_sse_fp_supported() || softfloat_host_unit_disabled) {
        return false;
    }
    const bool is_double = in.column & 1;
    // Without FMA the shortcut leaves binary64 products to the software.
    if (is_double && row->op == HostOp::mul && !softfloat_host::kHostFma) {
        return false;
    }
    const TCGSseFpDesc desc{row->tcg_op, is_double,
                            softfloat_host::zero_result_needs_zero_operand(row->op),
                            uint16_t(is_double ? softfloat_host::result_floor<uint64_t>(row->op)
                                               : softfloat_host::result_floor<uint32_t>(row->op)),
                            in.column < 2};
    tcg_gen_op5(INDEX_op_x86_sse_fp, TCGArg(dest), TCGArg(src), tcg_sse_fp_pack(desc),
                TCGArg(offsetof(CPUX86State, sse_float_status)),
                TCGArg(uintptr_t(row->helpers[in.column])));
    return true;
}

bool translate_generic(X86DisasContext *s, const SseInsn &in, const SseEntry &e, bool vector)
{
    const int64_t dest = vector ? xmm_off(in.reg) : mmx_off(in.reg);
    int64_t src;
    if (in.reg_form) {
        src = vector ? xmm_off(in.rm) : mmx_off(in.rm);
    } else if (e.kind == SseKind::MaskMov) {
        return illegal(s);
    } else {
        gen_modrm_address(s, in.modrm);
        if (!vector) {
            emit_load_slot64(s, MMX_SCRATCH);
            src = MMX_SCRATCH;
        } else {
            switch (vector_source_bytes(in)) {
            case 4:
                emit_load_slot32(s, XMM_SCRATCH);
                break;
            case 8:
                emit_load_slot64(s, XMM_SCRATCH);
                break;
            default:
                emit_load_slot128(s, XMM_SCRATCH);
                break;
            }
            src = XMM_SCRATCH;
        }
    }

    if (in.b == 0x0f) { // 3DNow!: the suffix byte follows the operand
        const SseOp op = k3dnowOps[fetch_u8(s)];
        if (op == nullptr) {
            return false;
        }
        if (!(s->feat_ext_edx & CPUID_EXT2_3DNOW)) {
            return illegal(s);
        }
        op(cpu_env, slot_ptr(scratch_ptr0, dest), slot_ptr(scratch_ptr1, src));
        return true;
    }

    switch (e.kind) {
    case SseKind::Shuffle: {
        TCGv_i32 imm = fetch_imm8_const(s);
        e.shuffle(slot_ptr(scratch_ptr0, dest), slot_ptr(scratch_ptr1, src), imm);
        tcg_temp_free_i32(imm);
        return true;
    }
    case SseKind::Compare: {
        const uint32_t predicate = fetch_u8(s);
        if (predicate >= 8) {
            return false;
        }
        kSseCmpOps[predicate][in.column](cpu_env, slot_ptr(scratch_ptr0, dest),
                                          slot_ptr(scratch_ptr1, src));
        return true;
    }
    case SseKind::MaskMov: {
        tcg_gen_mov_i32(scratch_a0, cpu_regs[R_EDI]);
        gen_zero_extend(s, s->addr_size, scratch_a0);
        gen_ea_default_ds(s);
        if (vector) {
            gen_helper_maskmov_xmm(cpu_env, slot_ptr(scratch_ptr0, dest),
                                   slot_ptr(scratch_ptr1, src), scratch_a0);
        } else {
            gen_helper_maskmov_mmx(cpu_env, slot_ptr(scratch_ptr0, dest),
                                   slot_ptr(scratch_ptr1, src), scratch_a0);
        }
        return true;
    }
    default:
        if (vector && emit_inline_arith(in, dest, src)) {
            return true;
        }
        e.op(cpu_env, slot_ptr(scratch_ptr0, dest), slot_ptr(scratch_ptr1, src));
        if (in.b == 0x2e || in.b == 0x2f) {
            // UCOMIS and COMIS leave the flags in cc_src.
            set_cc_kind(s, CC_OP_EFLAGS);
        }
        return true;
    }
}

// ---- The 0F 38 and 0F 3A maps ----

// The memory source of 66 0F 38 xx: the PMOVSX/PMOVZX forms read only what
// they widen.
int map38_source_bytes(int b3)
{
    switch (b3) {
    case 0x20:
    case 0x23:
    case 0x25:
    case 0x30:
    case 0x33:
    case 0x35:
        return 8;
    case 0x21:
    case 0x24:
    case 0x31:
    case 0x34:
        return 4;
    case 0x22:
    case 0x32:
        return 2;
    default:
        return 16;
    }
}

bool translate_map38(X86DisasContext *s, SseInsn &in, int b3)
{
    read_modrm(s, in);
    const Sse38Entry &e = kSseOps0f38[size_t(b3)];
    const bool xmm = in.column == 1;
    if (xmm ? (e.xmm == nullptr && !e.inline_xmm) : e.mmx == nullptr) {
        return false;
    }
    if (!(s->feat_1_ecx & e.mask)) {
        return illegal(s);
    }
    if (xmm && e.inline_xmm) { // MOVNTDQA
        if (in.reg_form) {
            return false;
        }
        gen_modrm_address(s, in.modrm);
        emit_load_slot128(s, xmm_off(in.reg));
        return true;
    }
    const int64_t dest = xmm ? xmm_off(in.reg) : mmx_off(in.reg);
    int64_t src = xmm ? xmm_off(in.rm) : mmx_off(in.rm);
    if (!in.reg_form) {
        gen_modrm_address(s, in.modrm);
        if (!xmm) {
            emit_load_slot64(s, MMX_SCRATCH);
            src = MMX_SCRATCH;
        } else {
            switch (map38_source_bytes(b3)) {
            case 2:
                gen_mem_load(s, MO_16, scratch_t0, scratch_a0);
                tcg_gen_st16_i32(scratch_t0, cpu_env, XMM_SCRATCH);
                break;
            case 4:
                emit_load_slot32(s, XMM_SCRATCH);
                break;
            case 8:
                emit_load_slot64(s, XMM_SCRATCH);
                break;
            default:
                emit_load_slot128(s, XMM_SCRATCH);
                break;
            }
            src = XMM_SCRATCH;
        }
    }
    (xmm ? e.xmm : e.mmx)(cpu_env, slot_ptr(scratch_ptr0, dest), slot_ptr(scratch_ptr1, src));
    if (b3 == 0x17) { // PTEST
        set_cc_kind(s, CC_OP_EFLAGS);
    }
    return true;
}

// PEXTRB/W/D, EXTRACTPS, PINSRB, INSERTPS, PINSRD.  The address is
// computed before the immediate is read.
bool translate_map3a_inline(X86DisasContext *s, const SseInsn &in, int b3)
{
    const int d = in.reg;
    if (!in.reg_form) {
        gen_modrm_address(s, in.modrm);
    }
    const int imm = int(fetch_u8(s));
    switch (b3) {
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17: {
        static constexpr MemOp kSize[4] = {MO_8, MO_16, MO_32, MO_32};
        const MemOp size = kSize[b3 - 0x14];
        const int64_t off = b3 == 0x14   ? xmm_off(d) + (imm & 15)
                            : b3 == 0x15 ? xmm_off(d) + 2 * (imm & 7)
                                         : xmm_l(d, imm & 3);
        if (size == MO_8) {
            tcg_gen_ld8u_i32(scratch_t0, cpu_env, off);
        } else if (size == MO_16) {
            tcg_gen_ld16u_i32(scratch_t0, cpu_env, off);
        } else {
            tcg_gen_ld_i32(scratch_t0, cpu_env, off);
        }
        if (in.reg_form) {
            gen_reg_store(s, MO_32, in.rm, scratch_t0);
        } else {
            gen_mem_store(s, size, scratch_t0, scratch_a0);
        }
        return true;
    }
    case 0x20: // PINSRB
        if (in.reg_form) {
            gen_reg_load(s, MO_32, scratch_t0, in.rm);
        } else {
            gen_mem_load(s, MO_8, scratch_t0, scratch_a0);
        }
        tcg_gen_st8_i32(scratch_t0, cpu_env, xmm_off(d) + (imm & 15));
        return true;
    case 0x21: // INSERTPS
        if (in.reg_form) {
            tcg_gen_ld_i32(scratch_t0, cpu_env, xmm_l(in.rm, (imm >> 6) & 3));
        } else {
            gen_mem_load(s, MO_32, scratch_t0, scratch_a0);
        }
        tcg_gen_st_i32(scratch_t0, cpu_env, xmm_l(d, (imm >> 4) & 3));
        tcg_gen_movi_i32(scratch_t0, 0);
        for (int k = 0; k < 4; k++) {
            if (imm & (1 << k)) {
                tcg_gen_st_i32(scratch_t0, cpu_env, xmm_l(d, k));
            }
        }
        return true;
    default: // 0x22 PINSRD
        if (in.reg_form) {
            gen_reg_load(s, MO_32, scratch_t0, in.rm);
        } else {
            gen_mem_load(s, MO_32, scratch_t0, scratch_a0);
        }
        tcg_gen_st_i32(scratch_t0, cpu_env, xmm_l(d, imm & 3));
        return true;
    }
}

bool translate_map3a(X86DisasContext *s, SseInsn &in, int b3)
{
    read_modrm(s, in);
    const Sse3aEntry &e = kSseOps0f3a[size_t(b3)];
    const bool xmm = in.column == 1;
    if (xmm ? (e.xmm == nullptr && !e.inline_xmm) : e.mmx == nullptr) {
        return false;
    }
    if (!(s->feat_1_ecx & e.mask)) {
        return illegal(s);
    }
    if (xmm && e.inline_xmm) {
        return translate_map3a_inline(s, in, b3);
    }
    const int64_t dest = xmm ? xmm_off(in.reg) : mmx_off(in.reg);
    int64_t src = xmm ? xmm_off(in.rm) : mmx_off(in.rm);
    if (!in.reg_form) {
        gen_modrm_address(s, in.modrm);
        if (xmm) {
            emit_load_slot128(s, XMM_SCRATCH);
            src = XMM_SCRATCH;
        } else {
            emit_load_slot64(s, MMX_SCRATCH);
            src = MMX_SCRATCH;
        }
    }
    TCGv_i32 imm = fetch_imm8_const(s);
    if (b3 >= 0x60 && b3 <= 0x63) { // PCMPxSTRx leave the flags in cc_src
        set_cc_kind(s, CC_OP_EFLAGS);
    }
    (xmm ? e.xmm : e.mmx)(cpu_env, slot_ptr(scratch_ptr0, dest), slot_ptr(scratch_ptr1, src), imm);
    tcg_temp_free_i32(imm);
    return true;
}

} // namespace

bool disas_sse(X86DisasContext *s, CPUX86State *env, int b)
{
    SseInsn in{};
    in.b = b & 0xff;
    in.column = prefix_column(s);

    // The general-register instructions of the 0F 38 / 0F 3A maps ignore
    // CR0.TS, CR0.EM and CR4.OSFXSR, as on the processor: recognise them
    // before the checks of the vector unit.
    int b3 = -1;
    if (in.b == 0x38 || in.b == 0x3a) {
        b3 = int(fetch_u8(s));
        const bool integer =
            in.b == 0x38 ? ((s->prefixes & (PFX_REP | PFX_REPNE)) || (b3 & 0xf0) == 0xf0)
                         : in.column == 3;
        if (integer) {
            return disas_sse_integer(s, env, b, b3);
        }
    }

    const SseEntry &e = kSseOps[size_t(in.b)][size_t(in.column)];
    if (e.kind == SseKind::Null) {
        return false;
    }
    // No AVX: a VEX prefix on a vector instruction is refused, as on a
    // processor without AVX.
    if (s->prefixes & PFX_VEX) {
        return illegal(s);
    }
    const bool vector = (in.b >= 0x10 && in.b <= 0x5f) || in.b == 0xc2 || in.b == 0xc6 ||
                        in.column != 0;
    if (s->tb_flags & X86_HFLAG_CR0_TS) {
        gen_raise(s, X86_EXCP_NM, insn_eip(s));
        return true;
    }
    if (s->tb_flags & X86_HFLAG_CR0_EM) {
        return illegal(s);
    }
    if (vector && !(s->tb_flags & X86_HFLAG_OSFXSR) &&
        !((in.b == 0x38 || in.b == 0x3a) && in.column == 0)) {
        return false;
    }

    if (in.b == 0x0e || in.b == 0x77) { // FEMMS, EMMS
        if (in.b == 0x0e && !(s->feat_ext_edx & CPUID_EXT2_3DNOW)) {
            return false;
        }
        gen_helper_emms(cpu_env);
        return true;
    }
    if (!vector) {
        enter_mmx();
    }
    if (in.b == 0x38) {
        return translate_map38(s, in, b3);
    }
    if (in.b == 0x3a) {
        if (in.column == 2) { // no F3 0F 3A instruction
            return false;
        }
        return translate_map3a(s, in, b3);
    }
    read_modrm(s, in);
    if (e.kind == SseKind::Inline) {
        return translate_inline(s, in);
    }
    return translate_generic(s, in, e, vector);
}
