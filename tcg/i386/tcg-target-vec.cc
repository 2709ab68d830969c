// The vector side of the x86-64 backend: the AVX/AVX2 encoding of every
// vector op, element broadcasts, vector constants, which vector ops the
// host emits at which element size, and the sequences for those it emits
// only through an expansion.
//
// Every instruction is VEX-encoded.  V64 and V128 ops use the 128-bit
// forms (a V64 value is the low 8 bytes of its register; the high bytes
// are don't-care), V256 ops the 256-bit forms, which exist only with AVX2,
// the only case in which V256 temps exist.
#include "util/osdep.h"

#include "tcg/i386/tcg-encoder.h"
#include "tcg/i386/tcg-target.h"
#include "tcg/tcg-code-buffer.h"
#include "tcg/tcg-op-vec.h"
#include "tcg/tcg.h"

#include <cassert>
#include <cstdarg>
#include <utility>

namespace {

constexpr int P66_0F3A = ENC_66 | ENC_0F3A;

constexpr int OPC_PADDB = 0xfc | P66_0F;
constexpr int OPC_PADDW = 0xfd | P66_0F;
constexpr int OPC_PSUBB = 0xf8 | P66_0F;
constexpr int OPC_PSUBW = 0xf9 | P66_0F;
constexpr int OPC_PSUBD = 0xfa | P66_0F;
constexpr int OPC_PSUBQ = 0xfb | P66_0F;
constexpr int OPC_PMULLW = 0xd5 | P66_0F;
constexpr int OPC_PMULLD = 0x40 | P66_0F38;
constexpr int OPC_PAND = 0xdb | P66_0F;
constexpr int OPC_PANDN = 0xdf | P66_0F;
constexpr int OPC_PCMPEQB = 0x74 | P66_0F;
constexpr int OPC_PCMPEQW = 0x75 | P66_0F;
constexpr int OPC_PCMPGTB = 0x64 | P66_0F;
constexpr int OPC_PCMPGTW = 0x65 | P66_0F;
constexpr int OPC_PUNPCKLBW = 0x60 | P66_0F;
constexpr int OPC_PUNPCKLWD = 0x61 | P66_0F;
constexpr int OPC_PUNPCKLDQ = 0x62 | P66_0F;
constexpr int OPC_PUNPCKLQDQ = 0x6c | P66_0F;
constexpr int OPC_PUNPCKHBW = 0x68 | P66_0F;
constexpr int OPC_PUNPCKHWD = 0x69 | P66_0F;
constexpr int OPC_PUNPCKHDQ = 0x6a | P66_0F;
constexpr int OPC_PUNPCKHQDQ = 0x6d | P66_0F;
constexpr int OPC_PACKSSWB = 0x63 | P66_0F;
constexpr int OPC_PACKSSDW = 0x6b | P66_0F;
constexpr int OPC_PACKUSWB = 0x67 | P66_0F;
constexpr int OPC_PACKUSDW = 0x2b | P66_0F38;
// Shift groups by an immediate: 0x71 words (0x72 dwords and 0x73 qwords
// beside the other shared vector encodings).
constexpr int OPC_SHIFTW_Ib = 0x71 | P66_0F;
constexpr int EXT_SHIFT_SRL = 2;
constexpr int EXT_SHIFT_SRA = 4;
constexpr int EXT_SHIFT_SLL = 6;
constexpr int EXT_SHIFT_SRLDQ = 3;
constexpr int OPC_SHUFPS = 0xc6 | ENC_0F;
constexpr int OPC_PSHUFD = 0x70 | P66_0F;
constexpr int OPC_PBLENDW = 0x0e | P66_0F3A;
constexpr int OPC_PBLENDD = 0x02 | P66_0F3A;
constexpr int OPC_BLENDPS = 0x0c | P66_0F3A;
constexpr int OPC_VPERM2I128 = 0x46 | P66_0F3A;
constexpr int OPC_PBLENDVB = 0x4c | P66_0F3A;
constexpr int OPC_VPBROADCASTB = 0x78 | P66_0F38;
constexpr int OPC_VPBROADCASTW = 0x79 | P66_0F38;
constexpr int OPC_VPBROADCASTD = 0x58 | P66_0F38;
constexpr int OPC_VPBROADCASTQ = 0x59 | P66_0F38;
constexpr int OPC_MOVDDUP = 0x12 | ENC_0F | ENC_F2;

// 0: the element size has no instruction.
constexpr int add_insn[4] = {OPC_PADDB, OPC_PADDW, OPC_PADDD, OPC_PADDQ};
constexpr int sub_insn[4] = {OPC_PSUBB, OPC_PSUBW, OPC_PSUBD, OPC_PSUBQ};
constexpr int mul_insn[4] = {0, OPC_PMULLW, OPC_PMULLD, 0};
constexpr int cmpeq_insn[4] = {OPC_PCMPEQB, OPC_PCMPEQW, OPC_PCMPEQD, OPC_PCMPEQQ};
constexpr int cmpgt_insn[4] = {OPC_PCMPGTB, OPC_PCMPGTW, OPC_PCMPGTD, OPC_PCMPGTQ};
constexpr int punpckl_insn[4] = {OPC_PUNPCKLBW, OPC_PUNPCKLWD, OPC_PUNPCKLDQ, OPC_PUNPCKLQDQ};
constexpr int punpckh_insn[4] = {OPC_PUNPCKHBW, OPC_PUNPCKHWD, OPC_PUNPCKHDQ, OPC_PUNPCKHQDQ};
constexpr int packss_insn[4] = {OPC_PACKSSWB, OPC_PACKSSDW, 0, 0};
constexpr int packus_insn[4] = {OPC_PACKUSWB, OPC_PACKUSDW, 0, 0};
constexpr int shift_imm_insn[4] = {0, OPC_SHIFTW_Ib, OPC_SHIFTD_Ib, OPC_SHIFTQ_Ib};

int insn_of(const int (&table)[4], unsigned vece)
{
    assert(vece < 4);
    int insn = table[vece];
    assert(insn != 0);
    return insn;
}

}  // namespace

void tcg_out_dup_vec(TCGContext *s, TCGType type, unsigned vece, TCGReg r, TCGReg a)
{
    int vexl = type == TCG_TYPE_V256 ? ENC_VEXL : 0;
    if (host_has_avx2) {
        static constexpr int bcast[4] = {OPC_VPBROADCASTB, OPC_VPBROADCASTW, OPC_VPBROADCASTD,
                                         OPC_VPBROADCASTQ};
        assert(vece < 4);
        tcg_out_vex_opc_reg(s, bcast[vece] | vexl, r, 0, a);
        return;
    }
    // AVX alone: widen the element by unpacking it with itself until it is
    // 32 bits, then shuffle dword 0 everywhere.
    switch (vece) {
    case MO_8:
        tcg_out_vex_opc_reg(s, OPC_PUNPCKLBW | vexl, r, a, a);
        a = r;
        [[fallthrough]];
    case MO_16:
        tcg_out_vex_opc_reg(s, OPC_PUNPCKLWD | vexl, r, a, a);
        a = r;
        [[fallthrough]];
    case MO_32:
        tcg_out_vex_opc_reg(s, OPC_PSHUFD | vexl, r, 0, a);
        tcg_out8(s, 0);
        break;
    case MO_64:
        tcg_out_vex_opc_reg(s, OPC_PUNPCKLQDQ | vexl, r, a, a);
        break;
    default:
        assert(!"element size");
        tcg_abort();
    }
}

void tcg_out_vec_const(TCGContext *s, TCGType type, TCGReg r, uint64_t value)
{
    int vexl = type == TCG_TYPE_V256 ? ENC_VEXL : 0;
    if (value == 0) {
        // The VEX.128 form clears the whole register.
        tcg_out_vex_opc_reg(s, OPC_PXOR, r, r, r);
        return;
    }
    if (value == ~uint64_t(0)) {
        tcg_out_vex_opc_reg(s, OPC_PCMPEQB | vexl, r, r, r);
        return;
    }
    if (type == TCG_TYPE_V64) {
        tcg_out_vex_opc_pool(s, OPC_MOVQ_VqWq, r);
    } else if (host_has_avx2) {
        tcg_out_vex_opc_pool(s, OPC_VPBROADCASTQ | vexl, r);
    } else {
        tcg_out_vex_opc_pool(s, OPC_MOVDDUP, r);
    }
    const_pool_add(s, value, R_386_PC32, s->code_cursor - 4, -4);
}

void tcg_out_vec_op(TCGContext *s, TCGOpcode opc, unsigned vecl, unsigned vece,
                    const TCGArg *args, const int *const_args)
{
    TCGType type = TCGType(TCG_TYPE_V64 + vecl);
    int vexl = type == TCG_TYPE_V256 ? ENC_VEXL : 0;
    TCGReg a0 = TCGReg(args[0]);
    TCGReg a1 = TCGReg(args[1]);
    TCGArg a2 = args[2];
    int insn;
    int sub;

    switch (opc) {
    case INDEX_op_add_vec:
        insn = insn_of(add_insn, vece);
        goto gen_simd;
    case INDEX_op_sub_vec:
        insn = insn_of(sub_insn, vece);
        goto gen_simd;
    case INDEX_op_mul_vec:
        insn = insn_of(mul_insn, vece);
        goto gen_simd;
    case INDEX_op_and_vec:
        insn = OPC_PAND;
        goto gen_simd;
    case INDEX_op_or_vec:
        insn = OPC_POR;
        goto gen_simd;
    case INDEX_op_xor_vec:
        insn = OPC_PXOR;
        goto gen_simd;
    case INDEX_op_x86_punpckl_vec:
        insn = insn_of(punpckl_insn, vece);
        goto gen_simd;
    case INDEX_op_x86_punpckh_vec:
        insn = insn_of(punpckh_insn, vece);
        goto gen_simd;
    case INDEX_op_x86_packss_vec:
        insn = insn_of(packss_insn, vece);
        goto gen_simd;
    case INDEX_op_x86_packus_vec:
        insn = insn_of(packus_insn, vece);
        goto gen_simd;
    case INDEX_op_cmp_vec:
        // The expansion leaves only the two conditions the host has.
        if (args[3] == TCG_COND_EQ) {
            insn = insn_of(cmpeq_insn, vece);
        } else if (args[3] == TCG_COND_GT) {
            insn = insn_of(cmpgt_insn, vece);
        } else {
            assert(!"vector compare condition");
            tcg_abort();
        }
    gen_simd:
        tcg_out_vex_opc_reg(s, insn | vexl, a0, a1, int(a2));
        break;

    case INDEX_op_andc_vec:
        // VPANDN computes ~first & second: a0 = a1 & ~a2.
        tcg_out_vex_opc_reg(s, OPC_PANDN | vexl, a0, int(a2), a1);
        break;

    case INDEX_op_shli_vec:
        sub = EXT_SHIFT_SLL;
        goto gen_shift;
    case INDEX_op_shri_vec:
        sub = EXT_SHIFT_SRL;
        goto gen_shift;
    case INDEX_op_sari_vec:
        assert(vece != MO_64);
        sub = EXT_SHIFT_SRA;
    gen_shift:
        assert(vece != MO_8);
        insn = insn_of(shift_imm_insn, vece);
        tcg_out_vex_opc_reg(s, insn | vexl, sub, a0, a1);
        tcg_out8(s, uint8_t(a2));
        break;

    case INDEX_op_x86_psrldq_vec:
        // Only ever used on 128-bit values.
        tcg_out_vex_opc_reg(s, OPC_SHIFTQ_Ib, EXT_SHIFT_SRLDQ, a0, a1);
        tcg_out8(s, uint8_t(a2));
        break;

    case INDEX_op_x86_shufps_vec:
        insn = OPC_SHUFPS;
        goto gen_simd_imm8;
    case INDEX_op_x86_blend_vec:
        if (vece == MO_16) {
            insn = OPC_PBLENDW;
        } else if (vece == MO_32) {
            insn = host_has_avx2 ? OPC_PBLENDD : OPC_BLENDPS;
        } else {
            assert(!"blend element size");
            tcg_abort();
        }
        goto gen_simd_imm8;
    case INDEX_op_x86_vperm2i128_vec:
        insn = OPC_VPERM2I128;
        vexl = ENC_VEXL;
    gen_simd_imm8:
        tcg_out_vex_opc_reg(s, insn | vexl, a0, a1, int(a2));
        tcg_out8(s, uint8_t(args[3]));
        break;

    case INDEX_op_x86_vpblendvb_vec:
        // The selector register goes into bits 7-4 of the immediate.
        tcg_out_vex_opc_reg(s, OPC_PBLENDVB | vexl, a0, a1, int(a2));
        tcg_out8(s, uint8_t((args[3] & 15) << 4));
        break;

    case INDEX_op_ld_vec:
        tcg_out_ld(s, type, a0, a1, intptr_t(a2));
        break;
    case INDEX_op_st_vec:
        tcg_out_st(s, type, a0, a1, intptr_t(a2));
        break;
    case INDEX_op_dup_vec:
        tcg_out_dup_vec(s, type, vece, a0, a1);
        break;

    case INDEX_op_mov_vec:
    case INDEX_op_dupi_vec:
    default:
        // The allocator emits moves and constants itself.
        assert(!"vector op");
        tcg_abort();
    }
}

int tcg_vec_op_support(TCGOpcode op, TCGType type, unsigned vece)
{
    switch (op) {
    case INDEX_op_add_vec:
    case INDEX_op_sub_vec:
    case INDEX_op_and_vec:
    case INDEX_op_or_vec:
    case INDEX_op_xor_vec:
    case INDEX_op_andc_vec:
        return 1;
    case INDEX_op_cmp_vec:
        return -1;
    case INDEX_op_shli_vec:
    case INDEX_op_shri_vec:
        return vece == MO_8 ? -1 : 1;
    case INDEX_op_sari_vec:
        if (vece == MO_8) {
            return -1;
        }
        // No 64-bit arithmetic shift below AVX-512; the 256-bit expansion
        // needs the dword blend of AVX2.
        if (vece == MO_64) {
            return type == TCG_TYPE_V256 ? -1 : 0;
        }
        return 1;
    case INDEX_op_mul_vec:
        if (vece == MO_8) {
            return -1;
        }
        return vece == MO_64 ? 0 : 1;
    default:
        return 0;
    }
}

namespace {

TCGv_vec vec_of(TCGArg a)
{
    return tcg_temp_to_handle<TCGHandleVec>(arg_temp(a));
}

TCGArg arg_of(TCGv_vec v)
{
    return tcg_handle_arg(v);
}

// Byte shifts through words: each byte is unpacked into both halves of a
// word, shifted there, and packed back.
void expand_vec_shi8(TCGType type, bool shr, bool sar, TCGv_vec v0, TCGv_vec v1, int64_t k)
{
    TCGv_vec t1 = tcg_temp_new_vec(type);
    TCGv_vec t2 = tcg_temp_new_vec(type);
    vec_emit_3(INDEX_op_x86_punpckl_vec, type, MO_8, arg_of(t1), arg_of(v1), arg_of(v1));
    vec_emit_3(INDEX_op_x86_punpckh_vec, type, MO_8, arg_of(t2), arg_of(v1), arg_of(v1));
    if (sar) {
        tcg_gen_sari_vec(MO_16, t1, t1, k + 8);
        tcg_gen_sari_vec(MO_16, t2, t2, k + 8);
    } else if (shr) {
        tcg_gen_shri_vec(MO_16, t1, t1, k + 8);
        tcg_gen_shri_vec(MO_16, t2, t2, k + 8);
    } else {
        tcg_gen_shli_vec(MO_16, t1, t1, k + 8);
        tcg_gen_shli_vec(MO_16, t2, t2, k + 8);
        tcg_gen_shri_vec(MO_16, t1, t1, 8);
        tcg_gen_shri_vec(MO_16, t2, t2, 8);
    }
    // Every word holds a value that fits its byte: no saturation.
    vec_emit_3(sar ? INDEX_op_x86_packss_vec : INDEX_op_x86_packus_vec, type, MO_8, arg_of(v0),
               arg_of(t1), arg_of(t2));
    tcg_temp_free_vec(t1);
    tcg_temp_free_vec(t2);
}

void expand_vec_sari64(TCGType type, TCGv_vec v0, TCGv_vec v1, int64_t k)
{
    if (k <= 32) {
        // The high dwords shifted arithmetically, the low ones taken from
        // the logical 64-bit shift.  By 32 the dword shift fills each dword
        // with its sign, which is the high half wanted: emitted without the
        // emitter's count check, which stops at 31.
        TCGv_vec t1 = tcg_temp_new_vec(type);
        vec_emit_3(INDEX_op_sari_vec, type, MO_32, arg_of(t1), arg_of(v1), TCGArg(k));
        tcg_gen_shri_vec(MO_64, v0, v1, k);
        vec_emit_4(INDEX_op_x86_blend_vec, type, MO_32, arg_of(v0), arg_of(v0), arg_of(t1),
                   0xaa);
        tcg_temp_free_vec(t1);
        return;
    }
    // The sign mask shifted into the bits the logical shift cleared.
    TCGv_vec t1 = tcg_temp_new_vec(type);
    TCGv_vec t2 = tcg_const_zeros_vec(type);
    vec_emit_4(INDEX_op_cmp_vec, type, MO_64, arg_of(t1), arg_of(t2), arg_of(v1), TCG_COND_GT);
    tcg_temp_free_vec(t2);
    tcg_gen_shri_vec(MO_64, v0, v1, k);
    tcg_gen_shli_vec(MO_64, t1, t1, 64 - k);
    tcg_gen_or_vec(MO_64, v0, v0, t1);
    tcg_temp_free_vec(t1);
}

// Byte products through words: a's bytes zero-extended, b's bytes in the
// high halves, so the low word of each product holds the byte product in
// its high half.
void expand_vec_mul8(TCGType type, TCGv_vec v0, TCGv_vec v1, TCGv_vec v2)
{
    switch (type) {
    case TCG_TYPE_V64: {
        TCGv_vec t1 = tcg_temp_new_vec(TCG_TYPE_V128);
        TCGv_vec t2 = tcg_temp_new_vec(TCG_TYPE_V128);
        tcg_gen_dup16i_vec(t2, 0);
        vec_emit_3(INDEX_op_x86_punpckl_vec, TCG_TYPE_V128, MO_8, arg_of(t1), arg_of(v1),
                   arg_of(t2));
        vec_emit_3(INDEX_op_x86_punpckl_vec, TCG_TYPE_V128, MO_8, arg_of(t2), arg_of(t2),
                   arg_of(v2));
        tcg_gen_mul_vec(MO_16, t1, t1, t2);
        tcg_gen_shri_vec(MO_16, t1, t1, 8);
        vec_emit_3(INDEX_op_x86_packus_vec, TCG_TYPE_V128, MO_8, arg_of(v0), arg_of(t1),
                   arg_of(t1));
        tcg_temp_free_vec(t1);
        tcg_temp_free_vec(t2);
        break;
    }
    case TCG_TYPE_V128:
    case TCG_TYPE_V256: {
        TCGv_vec t1 = tcg_temp_new_vec(type);
        TCGv_vec t2 = tcg_temp_new_vec(type);
        TCGv_vec t3 = tcg_temp_new_vec(type);
        TCGv_vec t4 = tcg_temp_new_vec(type);
        tcg_gen_dup16i_vec(t4, 0);
        vec_emit_3(INDEX_op_x86_punpckl_vec, type, MO_8, arg_of(t1), arg_of(v1), arg_of(t4));
        vec_emit_3(INDEX_op_x86_punpckl_vec, type, MO_8, arg_of(t2), arg_of(t4), arg_of(v2));
        vec_emit_3(INDEX_op_x86_punpckh_vec, type, MO_8, arg_of(t3), arg_of(v1), arg_of(t4));
        vec_emit_3(INDEX_op_x86_punpckh_vec, type, MO_8, arg_of(t4), arg_of(t4), arg_of(v2));
        tcg_gen_mul_vec(MO_16, t1, t1, t2);
        tcg_gen_mul_vec(MO_16, t3, t3, t4);
        tcg_gen_shri_vec(MO_16, t1, t1, 8);
        tcg_gen_shri_vec(MO_16, t3, t3, 8);
        vec_emit_3(INDEX_op_x86_packus_vec, type, MO_8, arg_of(v0), arg_of(t1), arg_of(t3));
        tcg_temp_free_vec(t1);
        tcg_temp_free_vec(t2);
        tcg_temp_free_vec(t3);
        tcg_temp_free_vec(t4);
        break;
    }
    default:
        assert(!"vector type");
        tcg_abort();
    }
}

// How each condition becomes EQ or GT: swap the operands, invert the
// result, bias both operands by the sign bit to compare them unsigned.
enum : uint8_t { CMP_SWAP = 1, CMP_INV = 2, CMP_BIAS = 4, CMP_NONE = 0xff };
constexpr uint8_t cmp_fixup[16] = {
    CMP_NONE,                       CMP_NONE,
    /* LT */ CMP_SWAP,              /* GE */ CMP_SWAP | CMP_INV,
    /* LTU */ CMP_BIAS | CMP_SWAP,  /* GEU */ CMP_BIAS | CMP_SWAP | CMP_INV,
    CMP_NONE,                       CMP_NONE,
    /* EQ */ 0,                     /* NE */ CMP_INV,
    /* LE */ CMP_INV,               /* GT */ 0,
    /* LEU */ CMP_BIAS | CMP_INV,   /* GTU */ CMP_BIAS,
    CMP_NONE,                       CMP_NONE,
};

void expand_vec_cmp(TCGType type, unsigned vece, TCGv_vec v0, TCGv_vec v1, TCGv_vec v2,
                    TCGCond cond)
{
    uint8_t fixup = cmp_fixup[cond & 15];
    assert(fixup != 0xff);

    if (fixup & CMP_INV) {
        cond = tcg_invert_cond(cond);
    }
    if (fixup & CMP_SWAP) {
        std::swap(v1, v2);
        cond = tcg_swap_cond(cond);
    }
    TCGv_vec t1{0}, t2{0};
    if (fixup & CMP_BIAS) {
        t1 = tcg_temp_new_vec(type);
        t2 = tcg_temp_new_vec(type);
        tcg_gen_dupi_vec(vece, t2, uint64_t(1) << ((8 << vece) - 1));
        tcg_gen_sub_vec(vece, t1, v1, t2);
        tcg_gen_sub_vec(vece, t2, v2, t2);
        v1 = t1;
        v2 = t2;
        cond = tcg_signed_cond(cond);
    }
    assert(cond == TCG_COND_EQ || cond == TCG_COND_GT);
    vec_emit_4(INDEX_op_cmp_vec, type, vece, arg_of(v0), arg_of(v1), arg_of(v2), TCGArg(cond));
    if (t1.off) {
        tcg_temp_free_vec(t1);
        tcg_temp_free_vec(t2);
    }
    if (fixup & CMP_INV) {
        tcg_gen_not_vec(vece, v0, v0);
    }
}

}  // namespace

void tcg_expand_vec_op(TCGOpcode opc, TCGType type, unsigned vece, TCGArg a0, ...)
{
    va_list va;
    va_start(va, a0);
    TCGv_vec v0 = vec_of(a0);
    TCGv_vec v1 = vec_of(va_arg(va, TCGArg));
    TCGArg a2 = va_arg(va, TCGArg);

    switch (opc) {
    case INDEX_op_shli_vec:
    case INDEX_op_shri_vec:
        assert(vece == MO_8);
        expand_vec_shi8(type, opc == INDEX_op_shri_vec, false, v0, v1, int64_t(a2));
        break;
    case INDEX_op_sari_vec:
        if (vece == MO_8) {
            expand_vec_shi8(type, true, true, v0, v1, int64_t(a2));
            break;
        }
        assert(vece == MO_64);
        expand_vec_sari64(type, v0, v1, int64_t(a2));
        break;
    case INDEX_op_mul_vec:
        assert(vece == MO_8);
        expand_vec_mul8(type, v0, v1, vec_of(a2));
        break;
    case INDEX_op_cmp_vec:
        expand_vec_cmp(type, vece, v0, v1, vec_of(a2), TCGCond(va_arg(va, TCGArg)));
        break;
    default:
        assert(!"vector op without expansion");
        tcg_abort();
    }
    va_end(va);
}
