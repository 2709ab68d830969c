// The x86-64 translation of x86_sse_fp (include/tcg/i386/tcg-sse-fp.h).
//
// The op clobbers what a call clobbers, so RAX, RCX, RDX and XMM0-XMM7 are
// free.  Inline, scalar binary32:
//
//   cmpb  $nearest, rounding(env)       jne slow
//   testb $inexact, flags(env)          jz  slow
//   mov   eax, dest(env)
//   mov   ecx, src(env)
//   lea   eax, [rax + rax - 1]          2a - 1 is below 2^24 - 1 exactly
//   cmp   eax, 0xffffff                 jb  slow    for denormals
//   lea   ecx, [rcx + rcx - 1]
//   cmp   ecx, 0xffffff                 jb  slow
//   vmovss xmm0, dest(env)
//   vaddss xmm0, xmm0, src(env)
//   vmovd eax, xmm0
//   lea   eax, [rax + rax - floor << 24]
//   cmp   eax, (0xff - floor) << 24     jae zero    exponent out of range
//  store:
//   vmovss dest(env), xmm0
//  done:
//
// Binary64 has no 64-bit immediates: an operand is tested as
// (2a - 1) >> 53, zero for denormals and also for the smallest normal
// magnitude (left to the helper), and the result's exponent as
// ((2r) >> 53) - floor.
//
// The packed forms are described at tcg_out_packed.  Stubs after the block:
//  zero: (scalar) the result stands only when it is a zero that may: any
//        zero sum, a zero product of a zero operand; else fall into slow
//  slow: helper(env, env + dest, env + src), then jmp done
#include "util/osdep.h"

#include "tcg/i386/tcg-sse-fp.h"

#include "fpu/softfloat-types.h"
#include "tcg/i386/tcg-abi.h"
#include "tcg/i386/tcg-encoder.h"
#include "tcg/i386/tcg-host-probe.h"
#include "tcg/i386/tcg-target.h"
#include "tcg/tcg-code-buffer.h"

#include <cassert>

// One op's stubs, queued while the block's code is emitted.
struct TCGSseFpStub {
    TCGSseFpDesc desc;
    int32_t dest;
    int32_t src;
    TCGSseFpHelper helper;
    // rel32 fields that jump to the slow stub, and the one to the zero stub.
    uint8_t *to_slow[4];
    uint8_t *to_zero;
    const uint8_t *store;
    const uint8_t *done;
    TCGSseFpStub *next;
};

namespace {

constexpr TCGReg ENV = TCG_AREG0;
constexpr TCGReg XR = TCG_REG_XMM0;

constexpr int OPC_ARITH_EbIb = 0x80;
constexpr int OPC_GRP3_EbIb = 0xf6; // /0 is TEST
constexpr int OPC_VMOVS_load = 0x10 | ENC_0F;
constexpr int OPC_VMOVS_store = 0x11 | ENC_0F;
constexpr int OPC_VADDS = 0x58 | ENC_0F;
constexpr int OPC_VMULS = 0x59 | ENC_0F;
constexpr int OPC_VSUBS = 0x5c | ENC_0F;
constexpr int OPC_PTEST = 0x17 | P66_0F38;

constexpr int kRoundingOffset = int(offsetof(FloatStatus, rounding_mode));
constexpr int kFlagsOffset = int(offsetof(FloatStatus, exception_flags));

struct Width {
    int rexw;      // general-register operand size
    int prefix;    // ss or sd (scalar only)
    int exp_shift; // takes the doubled encoding (sign dropped) to its exponent
    int exp_max;
};

Width width_of(bool is_double)
{
    return is_double ? Width{ENC_REXW, ENC_F2, 53, 0x7ff} : Width{0, ENC_F3, 24, 0xff};
}

// A rel32 jump with the displacement left for patching; returns the field.
uint8_t *jcc_field(TCGContext *s, int cc)
{
    if (cc == JCC_ALWAYS) {
        tcg_out8(s, OPC_JMP_long);
    } else {
        tcg_out8(s, 0x0f);
        tcg_out8(s, uint8_t(0x80 + cc));
    }
    uint8_t *field = s->code_cursor;
    tcg_out32(s, 0);
    return field;
}

void patch_to(uint8_t *field, const uint8_t *target)
{
    tcg_patch32(field, uint32_t(target - (field + 4)));
}

// cmpb / testb of a byte of env with an immediate.
void tcg_out_env_byte(TCGContext *s, int opc, int digit, int offset, uint8_t imm)
{
    tcg_out_modrm_offset(s, opc, digit, ENV, offset);
    tcg_out8(s, imm);
}

int arith_opc(TCGSseFpOp op)
{
    switch (op) {
    case TCGSseFpOp::add:
        return OPC_VADDS;
    case TCGSseFpOp::sub:
        return OPC_VSUBS;
    case TCGSseFpOp::mul:
        return OPC_VMULS;
    }
    tcg_abort();
}

// reg = the encoding at env + offset, doubled: the sign shifted out.
void tcg_out_doubled_slot(TCGContext *s, const Width &w, TCGReg reg, int offset)
{
    tcg_out_modrm_offset(s, OPC_MOVL_GvEv | w.rexw, reg, ENV, offset);
    tcg_out_arith_reg(s, ARITH_ADD | w.rexw, reg, reg);
}

} // namespace

bool tcg_sse_fp_supported()
{
    // Asked before the first translation too: the flags come from the probe.
    tcg_host_ensure_features();
    return host_has_avx1;
}

namespace {

void tcg_out_scalar(TCGContext *s, TCGSseFpStub *st, const Width &w)
{
    // Denormal operands are the helper's.
    const TCGReg gpr[2] = {TCG_REG_EAX, TCG_REG_ECX};
    const int slot[2] = {st->dest, st->src};
    for (int i = 0; i < 2; i++) {
        tcg_out_modrm_offset(s, OPC_MOVL_GvEv | w.rexw, gpr[i], ENV, slot[i]);
    }
    for (int i = 0; i < 2; i++) {
        tcg_out_opc_mem(s, OPC_LEA | w.rexw, gpr[i], gpr[i], gpr[i], 0, -1);
        if (st->desc.is_double) {
            tcg_out_shift_imm(s, SHIFT_SHR | w.rexw, gpr[i], w.exp_shift);
            st->to_slow[2 + i] = jcc_field(s, JCC_JE);
        } else {
            tcg_out_arith_imm(s, ARITH_CMP, gpr[i], (1 << w.exp_shift) - 1, TCG_CARRY_FREE);
            st->to_slow[2 + i] = jcc_field(s, JCC_JB);
        }
    }

    tcg_out_vex_opc_mem(s, OPC_VMOVS_load | w.prefix, XR, 0, ENV, -1, 0, st->dest);
    tcg_out_vex_opc_mem(s, arith_opc(st->desc.op) | w.prefix, XR, XR, ENV, -1, 0, st->src);

    // The result's biased exponent in [floor, max), as an unsigned compare
    // of its distance from floor.
    const int floor = st->desc.result_floor;
    tcg_out_vex_opc_reg(s, OPC_MOVD_EyVy | w.rexw, XR, 0, TCG_REG_EAX);
    if (st->desc.is_double) {
        tcg_out_arith_reg(s, ARITH_ADD | w.rexw, TCG_REG_EAX, TCG_REG_EAX);
        tcg_out_shift_imm(s, SHIFT_SHR | w.rexw, TCG_REG_EAX, w.exp_shift);
        tcg_out_arith_imm(s, ARITH_SUB, TCG_REG_EAX, floor, TCG_CARRY_FREE);
        tcg_out_arith_imm(s, ARITH_CMP, TCG_REG_EAX, w.exp_max - floor, TCG_CARRY_FREE);
    } else {
        tcg_out_opc_mem(s, OPC_LEA, TCG_REG_EAX, TCG_REG_EAX, TCG_REG_EAX, 0,
                        -(intptr_t(floor) << w.exp_shift));
        tcg_out_arith_imm(s, ARITH_CMP, TCG_REG_EAX,
                          int32_t(uint32_t(w.exp_max - floor) << w.exp_shift), TCG_CARRY_FREE);
    }
    st->to_zero = jcc_field(s, JCC_JAE);

    st->store = s->code_cursor;
    tcg_out_vex_opc_mem(s, OPC_VMOVS_store | w.prefix, XR, 0, ENV, -1, 0, st->dest);
}

// Every lane at once in vector registers:
//
//   vmovdqu   xmm0, dest(env)                 a
//   vmovdqu   xmm1, src(env)                  b
//   vaddps    xmm2, xmm0, xmm1                r
//   vpcmpeqd  xmm3, xmm3, xmm3                all ones
//   vpaddd    xmm4, xmm0, xmm0 / xmm4 += xmm3 / vpsrld xmm4, 24
//   vpaddd    xmm5, xmm1, xmm1 / xmm5 += xmm3 / vpsrld xmm5, 24
//                                             zero: a denormal or the
//                                             smallest normal magnitude
//   vpxor     xmm3 = 0
//   vpcmpeqd  xmm4, xmm4, xmm3 / xmm5 likewise / vpor xmm4, xmm4, xmm5
//   vpaddd    xmm5, xmm2, xmm2 / vpsrld xmm5, 24      result exponents
//   xmm6 = floor in every lane; vpcmpgtd xmm6, xmm6, xmm5
//   xmm7 = max - 1;             vpcmpgtd xmm7, xmm5, xmm7
//   vpor      xmm4 |= xmm6 | xmm7
//   vptest    xmm4, xmm4                      jnz slow
//   vmovdqu   dest(env), xmm2
//
// (the 64-bit lane forms for doubles).  A zero result lane is out of range
// here, so those operations are the helper's too.
void tcg_out_packed(TCGContext *s, TCGSseFpStub *st, const Width &w)
{
    const bool dbl = st->desc.is_double;
    const int add = dbl ? OPC_PADDQ : OPC_PADDD;
    const int cmpeq = dbl ? OPC_PCMPEQQ : OPC_PCMPEQD;
    const int cmpgt = dbl ? OPC_PCMPGTQ : OPC_PCMPGTD;
    const int shift = dbl ? OPC_SHIFTQ_Ib : OPC_SHIFTD_Ib;
    const int arith = arith_opc(st->desc.op) | (dbl ? ENC_66 : 0);
    const TCGReg a = TCG_REG_XMM0, b = TCG_REG_XMM1, r = TCG_REG_XMM2, k = TCG_REG_XMM3;
    const TCGReg bad = TCG_REG_XMM4, t = TCG_REG_XMM5, lo = TCG_REG_XMM6, hi = TCG_REG_XMM7;
    const auto shift_right = [&](TCGReg reg) {
        // VEX.vvvv is the destination of the immediate shifts; /2 is SRL.
        tcg_out_vex_opc_reg(s, shift, 2, reg, reg);
        tcg_out8(s, uint8_t(w.exp_shift));
    };

    tcg_out_vex_opc_mem(s, OPC_MOVDQU_VxWx, a, 0, ENV, -1, 0, st->dest);
    tcg_out_vex_opc_mem(s, OPC_MOVDQU_VxWx, b, 0, ENV, -1, 0, st->src);
    tcg_out_vex_opc_reg(s, arith, r, a, b);

    tcg_out_vex_opc_reg(s, OPC_PCMPEQD, k, k, k);
    const TCGReg operand_tests[2][2] = {{bad, a}, {t, b}};
    for (const auto &[dst, x] : operand_tests) {
        tcg_out_vex_opc_reg(s, add, dst, x, x);
        tcg_out_vex_opc_reg(s, add, dst, dst, k);
        shift_right(dst);
    }
    tcg_out_vex_opc_reg(s, OPC_PXOR, k, k, k);
    tcg_out_vex_opc_reg(s, cmpeq, bad, bad, k);
    tcg_out_vex_opc_reg(s, cmpeq, t, t, k);
    tcg_out_vex_opc_reg(s, OPC_POR, bad, bad, t);

    tcg_out_vex_opc_reg(s, add, t, r, r);
    shift_right(t);
    const auto lanes = [dbl](uint64_t v) { return dbl ? v : v | v << 32; };
    tcg_out_vec_const(s, TCG_TYPE_V128, lo, lanes(st->desc.result_floor));
    tcg_out_vex_opc_reg(s, cmpgt, lo, lo, t);
    tcg_out_vec_const(s, TCG_TYPE_V128, hi, lanes(uint64_t(w.exp_max - 1)));
    tcg_out_vex_opc_reg(s, cmpgt, hi, t, hi);
    tcg_out_vex_opc_reg(s, OPC_POR, bad, bad, lo);
    tcg_out_vex_opc_reg(s, OPC_POR, bad, bad, hi);
    tcg_out_vex_opc_reg(s, OPC_PTEST, bad, 0, bad);
    st->to_slow[2] = jcc_field(s, JCC_JNE);

    st->store = s->code_cursor;
    tcg_out_vex_opc_mem(s, OPC_MOVDQU_WxVx, r, 0, ENV, -1, 0, st->dest);
}

} // namespace

void tcg_out_sse_fp(TCGContext *s, const TCGArg *args)
{
    auto *st = static_cast<TCGSseFpStub *>(tcg_arena_alloc(s, sizeof(TCGSseFpStub)));
    *st = TCGSseFpStub{};
    st->dest = int32_t(args[0]);
    st->src = int32_t(args[1]);
    st->desc = tcg_sse_fp_unpack(args[2]);
    const int status = int(args[3]);
    st->helper = reinterpret_cast<TCGSseFpHelper>(args[4]);
    const Width w = width_of(st->desc.is_double);
    assert(st->desc.result_floor > 0 && st->desc.result_floor < w.exp_max);

    tcg_out_env_byte(s, OPC_ARITH_EbIb, ARITH_CMP, status + kRoundingOffset,
                     float_round_nearest_even);
    st->to_slow[0] = jcc_field(s, JCC_JNE);
    tcg_out_env_byte(s, OPC_GRP3_EbIb, 0, status + kFlagsOffset, float_flag_inexact);
    st->to_slow[1] = jcc_field(s, JCC_JE);
    if (st->desc.packed) {
        tcg_out_packed(s, st, w);
    } else {
        tcg_out_scalar(s, st, w);
    }
    st->done = s->code_cursor;

    st->next = s->sse_fp_stubs;
    s->sse_fp_stubs = st;
}

namespace {

void tcg_out_stubs_of(TCGContext *s, const TCGSseFpStub *st)
{
    const Width w = width_of(st->desc.is_double);

    // A scalar result's exponent is out of range: only a zero may stand.
    uint8_t *nonzero = nullptr;
    if (st->to_zero) {
        patch_to(st->to_zero, s->code_cursor);
        tcg_out_vex_opc_reg(s, OPC_MOVD_EyVy | w.rexw, XR, 0, TCG_REG_EAX);
        tcg_out_arith_reg(s, ARITH_ADD | w.rexw, TCG_REG_EAX, TCG_REG_EAX);
        nonzero = jcc_field(s, JCC_JNE);
        if (st->desc.zero_needs_zero_operand) {
            tcg_out_doubled_slot(s, w, TCG_REG_EAX, st->dest);
            patch_to(jcc_field(s, JCC_JE), st->store);
            tcg_out_doubled_slot(s, w, TCG_REG_EAX, st->src);
            patch_to(jcc_field(s, JCC_JE), st->store);
            // Else on into the slow stub.
        } else {
            patch_to(jcc_field(s, JCC_ALWAYS), st->store);
        }
    }

    for (uint8_t *field :
         {nonzero, st->to_slow[0], st->to_slow[1], st->to_slow[2], st->to_slow[3]}) {
        if (field) {
            patch_to(field, s->code_cursor);
        }
    }
    tcg_out_mov(s, TCG_TYPE_I64, tcg_abi_call_iarg_regs[0], ENV);
    tcg_out_modrm_offset(s, OPC_LEA | ENC_REXW, tcg_abi_call_iarg_regs[1], ENV, st->dest);
    tcg_out_modrm_offset(s, OPC_LEA | ENC_REXW, tcg_abi_call_iarg_regs[2], ENV, st->src);
    tcg_out_call(s, reinterpret_cast<const void *>(st->helper));
    tcg_out_jump_abs(s, st->done);
}

} // namespace

bool tcg_out_sse_fp_stubs(TCGContext *s)
{
    for (const TCGSseFpStub *st = s->sse_fp_stubs; st; st = st->next) {
        tcg_out_stubs_of(s, st);
        // A stub begun below the high-water mark always fits the margin.
        if (s->code_cursor > s->code_gen_highwater) {
            return false;
        }
    }
    return true;
}
