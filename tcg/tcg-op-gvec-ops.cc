// The generic vector operations: each entry point checks its arguments,
// picks the expansion record of its element size and hands it to the
// expanders.  A record offers the forms that work for that element size:
// host vectors (asking the backend for vec_opcode), 64-bit integer ops on
// packed lanes, 32-bit integer ops, and always the helper.
#include "util/osdep.h"

#include "tcg/tcg-op-gvec.h"

#include "tcg/tcg-op-vec.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg-runtime-gvec.h"

#include <cassert>
#include <utility>

namespace {

// Vector callbacks with the element size first, as the records call them.
void vec_mov(unsigned, TCGv_vec d, TCGv_vec a)
{
    tcg_gen_mov_vec(d, a);
}

void i64_andc(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    tcg_gen_andc_i64(d, a, b);
}

void i64_orc(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    tcg_gen_orc_i64(d, a, b);
}

void i64_mov(TCGv_i64 d, TCGv_i64 a)
{
    tcg_gen_mov_i64(d, a);
}

void i64_not(TCGv_i64 d, TCGv_i64 a)
{
    tcg_gen_not_i64(d, a);
}

void i64_neg(TCGv_i64 d, TCGv_i64 a)
{
    tcg_gen_neg_i64(d, a);
}

void i32_neg(TCGv_i32 d, TCGv_i32 a)
{
    tcg_gen_neg_i32(d, a);
}

#define I3(name, W)                                          \
    void i##W##_##name(TCGv_i##W d, TCGv_i##W a, TCGv_i##W b) \
    {                                                        \
        tcg_gen_##name##_i##W(d, a, b);                      \
    }
I3(add, 32)
I3(add, 64)
I3(sub, 32)
I3(sub, 64)
I3(mul, 32)
I3(mul, 64)
I3(and, 64)
I3(or, 64)
I3(xor, 64)
#undef I3

void i32_shli(TCGv_i32 d, TCGv_i32 a, int32_t n) { tcg_gen_shli_i32(d, a, n); }
void i32_shri(TCGv_i32 d, TCGv_i32 a, int32_t n) { tcg_gen_shri_i32(d, a, n); }
void i32_sari(TCGv_i32 d, TCGv_i32 a, int32_t n) { tcg_gen_sari_i32(d, a, n); }
void i64_shli(TCGv_i64 d, TCGv_i64 a, int64_t n) { tcg_gen_shli_i64(d, a, n); }
void i64_shri(TCGv_i64 d, TCGv_i64 a, int64_t n) { tcg_gen_shri_i64(d, a, n); }
void i64_sari(TCGv_i64 d, TCGv_i64 a, int64_t n) { tcg_gen_sari_i64(d, a, n); }

const GVecExpand2 g_mov = {
    .fn_i64 = i64_mov, .fn_vec = vec_mov, .fno = gen_helper_gvec_mov, .prefer_int64 = true};

const GVecExpand2 g_not = {
    .fn_i64 = i64_not, .fn_vec = tcg_gen_not_vec, .fno = gen_helper_gvec_not, .prefer_int64 = true};

const GVecExpand2 g_neg[4] = {
    {.fn_i64 = gen_lanes_neg8_i64, .fn_vec = tcg_gen_neg_vec, .fno = gen_helper_gvec_neg8,
     .vec_opcode = INDEX_op_neg_vec, .vece = MO_8},
    {.fn_i64 = gen_lanes_neg16_i64, .fn_vec = tcg_gen_neg_vec, .fno = gen_helper_gvec_neg16,
     .vec_opcode = INDEX_op_neg_vec, .vece = MO_16},
    {.fn_i32 = i32_neg, .fn_vec = tcg_gen_neg_vec, .fno = gen_helper_gvec_neg32,
     .vec_opcode = INDEX_op_neg_vec, .vece = MO_32},
    {.fn_i64 = i64_neg, .fn_vec = tcg_gen_neg_vec, .fno = gen_helper_gvec_neg64,
     .vec_opcode = INDEX_op_neg_vec, .vece = MO_64, .prefer_int64 = true},
};

// add, sub and mul by element size, in their two-vector and their
// vector-and-scalar forms.
#define ARITH_RECORDS(name, lanes8, lanes16, i32fn, i64fn)                                     \
    const GVecExpand3 g_##name[4] = {                                                         \
        {.fn_i64 = lanes8, .fn_vec = tcg_gen_##name##_vec, .fno = gen_helper_gvec_##name##8,  \
         .vec_opcode = INDEX_op_##name##_vec, .vece = MO_8},                                  \
        {.fn_i64 = lanes16, .fn_vec = tcg_gen_##name##_vec, .fno = gen_helper_gvec_##name##16, \
         .vec_opcode = INDEX_op_##name##_vec, .vece = MO_16},                                 \
        {.fn_i32 = i32fn, .fn_vec = tcg_gen_##name##_vec, .fno = gen_helper_gvec_##name##32,  \
         .vec_opcode = INDEX_op_##name##_vec, .vece = MO_32},                                 \
        {.fn_i64 = i64fn, .fn_vec = tcg_gen_##name##_vec, .fno = gen_helper_gvec_##name##64,  \
         .vec_opcode = INDEX_op_##name##_vec, .vece = MO_64, .prefer_int64 = true},           \
    };                                                                                        \
    const GVecExpand2s g_##name##s[4] = {                                                     \
        {.fn_i64 = lanes8, .fn_vec = tcg_gen_##name##_vec, .fno = gen_helper_gvec_##name##s8, \
         .vec_opcode = INDEX_op_##name##_vec, .vece = MO_8},                                  \
        {.fn_i64 = lanes16, .fn_vec = tcg_gen_##name##_vec,                                   \
         .fno = gen_helper_gvec_##name##s16, .vec_opcode = INDEX_op_##name##_vec,             \
         .vece = MO_16},                                                                      \
        {.fn_i32 = i32fn, .fn_vec = tcg_gen_##name##_vec, .fno = gen_helper_gvec_##name##s32, \
         .vec_opcode = INDEX_op_##name##_vec, .vece = MO_32},                                 \
        {.fn_i64 = i64fn, .fn_vec = tcg_gen_##name##_vec, .fno = gen_helper_gvec_##name##s64, \
         .vec_opcode = INDEX_op_##name##_vec, .vece = MO_64, .prefer_int64 = true},           \
    };
ARITH_RECORDS(add, gen_lanes_add8_i64, gen_lanes_add16_i64, i32_add, i64_add)
ARITH_RECORDS(sub, gen_lanes_sub8_i64, gen_lanes_sub16_i64, i32_sub, i64_sub)
// No integer op multiplies packed bytes or words.
ARITH_RECORDS(mul, nullptr, nullptr, i32_mul, i64_mul)
#undef ARITH_RECORDS

// Saturating: only the helpers, except the unsigned 32- and 64-bit forms.
#define HELPER_ONLY(name)                                                              \
    const GVecExpand3 g_##name[4] = {                                                  \
        {.fno = gen_helper_gvec_##name##8, .vece = MO_8},                              \
        {.fno = gen_helper_gvec_##name##16, .vece = MO_16},                            \
        {.fno = gen_helper_gvec_##name##32, .vece = MO_32},                            \
        {.fno = gen_helper_gvec_##name##64, .vece = MO_64},                            \
    };
HELPER_ONLY(ssadd)
HELPER_ONLY(sssub)
#undef HELPER_ONLY

const GVecExpand3 g_usadd[4] = {
    {.fno = gen_helper_gvec_usadd8, .vece = MO_8},
    {.fno = gen_helper_gvec_usadd16, .vece = MO_16},
    {.fn_i32 = tcg_gen_usadd_i32, .fno = gen_helper_gvec_usadd32, .vece = MO_32},
    {.fn_i64 = tcg_gen_usadd_i64, .fno = gen_helper_gvec_usadd64, .vece = MO_64},
};

const GVecExpand3 g_ussub[4] = {
    {.fno = gen_helper_gvec_ussub8, .vece = MO_8},
    {.fno = gen_helper_gvec_ussub16, .vece = MO_16},
    {.fn_i32 = tcg_gen_ussub_i32, .fno = gen_helper_gvec_ussub32, .vece = MO_32},
    {.fn_i64 = tcg_gen_ussub_i64, .fno = gen_helper_gvec_ussub64, .vece = MO_64},
};

const GVecExpand3 g_and = {.fn_i64 = i64_and, .fn_vec = tcg_gen_and_vec, .fno = gen_helper_gvec_and,
                           .vec_opcode = INDEX_op_and_vec, .prefer_int64 = true};
const GVecExpand3 g_or = {.fn_i64 = i64_or, .fn_vec = tcg_gen_or_vec, .fno = gen_helper_gvec_or,
                          .vec_opcode = INDEX_op_or_vec, .prefer_int64 = true};
const GVecExpand3 g_xor = {.fn_i64 = i64_xor, .fn_vec = tcg_gen_xor_vec, .fno = gen_helper_gvec_xor,
                           .vec_opcode = INDEX_op_xor_vec, .prefer_int64 = true};
const GVecExpand3 g_andc = {.fn_i64 = i64_andc, .fn_vec = tcg_gen_andc_vec,
                            .fno = gen_helper_gvec_andc, .vec_opcode = INDEX_op_andc_vec,
                            .prefer_int64 = true};
const GVecExpand3 g_orc = {.fn_i64 = i64_orc, .fn_vec = tcg_gen_orc_vec, .fno = gen_helper_gvec_orc,
                           .vec_opcode = INDEX_op_orc_vec, .prefer_int64 = true};

const GVecExpand2s g_ands = {.fn_i64 = i64_and, .fn_vec = tcg_gen_and_vec,
                             .fno = gen_helper_gvec_ands, .vec_opcode = INDEX_op_and_vec,
                             .vece = MO_64, .prefer_int64 = true};
const GVecExpand2s g_xors = {.fn_i64 = i64_xor, .fn_vec = tcg_gen_xor_vec,
                             .fno = gen_helper_gvec_xors, .vec_opcode = INDEX_op_xor_vec,
                             .vece = MO_64, .prefer_int64 = true};
const GVecExpand2s g_ors = {.fn_i64 = i64_or, .fn_vec = tcg_gen_or_vec, .fno = gen_helper_gvec_ors,
                            .vec_opcode = INDEX_op_or_vec, .vece = MO_64, .prefer_int64 = true};

// The shift count travels in the descriptor's data field.
#define SHIFT_RECORDS(name, hname, lanes8, lanes16, i32fn, i64fn)                                      \
    const GVecExpand2i g_##name[4] = {                                                           \
        {.fn_i64 = lanes8, .fn_vec = tcg_gen_##name##_vec, .fno = gen_helper_gvec_##hname##8i,     \
         .vec_opcode = INDEX_op_##name##_vec, .vece = MO_8},                                     \
        {.fn_i64 = lanes16, .fn_vec = tcg_gen_##name##_vec, .fno = gen_helper_gvec_##hname##16i,   \
         .vec_opcode = INDEX_op_##name##_vec, .vece = MO_16},                                    \
        {.fn_i32 = i32fn, .fn_vec = tcg_gen_##name##_vec, .fno = gen_helper_gvec_##hname##32i,     \
         .vec_opcode = INDEX_op_##name##_vec, .vece = MO_32},                                    \
        {.fn_i64 = i64fn, .fn_vec = tcg_gen_##name##_vec, .fno = gen_helper_gvec_##hname##64i,     \
         .vec_opcode = INDEX_op_##name##_vec, .vece = MO_64, .prefer_int64 = true},              \
    };
SHIFT_RECORDS(shli, shl, gen_lanes_shl8i_i64, gen_lanes_shl16i_i64, i32_shli, i64_shli)
SHIFT_RECORDS(shri, shr, gen_lanes_shr8i_i64, gen_lanes_shr16i_i64, i32_shri, i64_shri)
SHIFT_RECORDS(sari, sar, gen_lanes_sar8i_i64, gen_lanes_sar16i_i64, i32_sari, i64_sari)
#undef SHIFT_RECORDS

// The helper row of each condition by element size; greater-than forms
// reach the less-than rows with the operands exchanged.
using gen_helper_gvec_3_fn = gen_helper_gvec_3 *;
struct CmpHelpers {
    gen_helper_gvec_3_fn fn[16][4];
};
#define CMP_ROW(c) \
    {gen_helper_gvec_##c##8, gen_helper_gvec_##c##16, gen_helper_gvec_##c##32, gen_helper_gvec_##c##64}
const CmpHelpers cmp_helpers = [] {
    CmpHelpers t{};
    const struct {
        TCGCond cond;
        gen_helper_gvec_3_fn row[4];
    } rows[] = {
        {TCG_COND_EQ, CMP_ROW(eq)}, {TCG_COND_NE, CMP_ROW(ne)},   {TCG_COND_LT, CMP_ROW(lt)},
        {TCG_COND_LE, CMP_ROW(le)}, {TCG_COND_LTU, CMP_ROW(ltu)}, {TCG_COND_LEU, CMP_ROW(leu)},
    };
    for (const auto &r : rows) {
        for (int v = 0; v < 4; v++) {
            t.fn[r.cond][v] = r.row[v];
        }
    }
    return t;
}();
#undef CMP_ROW

void expand_cmp_i32(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, TCGCond cond)
{
    TCGv_i32 t0 = tcg_temp_new_i32();
    TCGv_i32 t1 = tcg_temp_new_i32();
    for (uint32_t i = 0; i < oprsz; i += 4) {
        tcg_gen_ld_i32(t0, cpu_env, aofs + i);
        tcg_gen_ld_i32(t1, cpu_env, bofs + i);
        tcg_gen_setcond_i32(cond, t0, t0, t1);
        tcg_gen_neg_i32(t0, t0);
        tcg_gen_st_i32(t0, cpu_env, dofs + i);
    }
    tcg_temp_free_i32(t1);
    tcg_temp_free_i32(t0);
}

void expand_cmp_i64(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, TCGCond cond)
{
    TCGv_i64 t0 = tcg_temp_new_i64();
    TCGv_i64 t1 = tcg_temp_new_i64();
    for (uint32_t i = 0; i < oprsz; i += 8) {
        tcg_gen_ld_i64(t0, cpu_env, aofs + i);
        tcg_gen_ld_i64(t1, cpu_env, bofs + i);
        tcg_gen_setcond_i64(cond, t0, t0, t1);
        tcg_gen_neg_i64(t0, t0);
        tcg_gen_st_i64(t0, cpu_env, dofs + i);
    }
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t0);
}

void expand_cmp_vec(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz,
                    uint32_t tysz, TCGType type, TCGCond cond)
{
    TCGv_vec t0 = tcg_temp_new_vec(type);
    TCGv_vec t1 = tcg_temp_new_vec(type);
    for (uint32_t i = 0; i < oprsz; i += tysz) {
        tcg_gen_ld_vec(t0, cpu_env, aofs + i);
        tcg_gen_ld_vec(t1, cpu_env, bofs + i);
        tcg_gen_cmp_vec(cond, vece, t0, t0, t1);
        tcg_gen_st_vec(t0, cpu_env, dofs + i);
    }
    tcg_temp_free_vec(t1);
    tcg_temp_free_vec(t0);
}

void check_vece(unsigned vece)
{
    assert(vece <= MO_64);
}

}  // namespace

void tcg_gen_gvec_mov(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz)
{
    if (dofs != aofs) {
        tcg_gen_gvec_2(dofs, aofs, oprsz, maxsz, &g_mov);
        return;
    }
    gvec_check_size_align(oprsz, maxsz, dofs);
    if (oprsz < maxsz) {
        gvec_clear_tail(dofs + oprsz, maxsz - oprsz);
    }
}

void tcg_gen_gvec_dup_i32(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i32 in)
{
    gvec_check_size_align(oprsz, maxsz, dofs);
    assert(vece <= MO_32);
    do_dup(vece, dofs, oprsz, maxsz, in, TCGv_i64{0}, 0);
}

void tcg_gen_gvec_dup_i64(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 in)
{
    gvec_check_size_align(oprsz, maxsz, dofs);
    assert(vece <= MO_64);
    do_dup(vece, dofs, oprsz, maxsz, TCGv_i32{0}, in, 0);
}

void tcg_gen_gvec_dup_mem(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz,
                          uint32_t maxsz)
{
    if (vece <= MO_32) {
        TCGv_i32 in = tcg_temp_new_i32();
        switch (vece) {
        case MO_8:
            tcg_gen_ld8u_i32(in, cpu_env, aofs);
            break;
        case MO_16:
            tcg_gen_ld16u_i32(in, cpu_env, aofs);
            break;
        default:
            tcg_gen_ld_i32(in, cpu_env, aofs);
            break;
        }
        tcg_gen_gvec_dup_i32(vece, dofs, oprsz, maxsz, in);
        tcg_temp_free_i32(in);
        return;
    }
    if (vece == MO_64) {
        TCGv_i64 in = tcg_temp_new_i64();
        tcg_gen_ld_i64(in, cpu_env, aofs);
        tcg_gen_gvec_dup_i64(MO_64, dofs, oprsz, maxsz, in);
        tcg_temp_free_i64(in);
        return;
    }

    // One 16-byte element.
    assert(vece == 4);
    assert(oprsz >= 16);
    gvec_check_size_align(oprsz, maxsz, dofs);
    if (TCG_TARGET_HAS_v128) {
        TCGv_vec in = tcg_temp_new_vec(TCG_TYPE_V128);
        tcg_gen_ld_vec(in, cpu_env, aofs);
        for (uint32_t i = 0; i < oprsz; i += 16) {
            tcg_gen_st_vec(in, cpu_env, dofs + i);
        }
        tcg_temp_free_vec(in);
    } else {
        TCGv_i64 in0 = tcg_temp_new_i64();
        TCGv_i64 in1 = tcg_temp_new_i64();
        tcg_gen_ld_i64(in0, cpu_env, aofs);
        tcg_gen_ld_i64(in1, cpu_env, aofs + 8);
        for (uint32_t i = 0; i < oprsz; i += 16) {
            tcg_gen_st_i64(in0, cpu_env, dofs + i);
            tcg_gen_st_i64(in1, cpu_env, dofs + i + 8);
        }
        tcg_temp_free_i64(in0);
        tcg_temp_free_i64(in1);
    }
    if (oprsz < maxsz) {
        gvec_clear_tail(dofs + oprsz, maxsz - oprsz);
    }
}

void tcg_gen_gvec_dup64i(uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint64_t x)
{
    gvec_check_size_align(oprsz, maxsz, dofs);
    do_dup(MO_64, dofs, oprsz, maxsz, TCGv_i32{0}, TCGv_i64{0}, x);
}

void tcg_gen_gvec_dup32i(uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint32_t x)
{
    gvec_check_size_align(oprsz, maxsz, dofs);
    do_dup(MO_32, dofs, oprsz, maxsz, TCGv_i32{0}, TCGv_i64{0}, x);
}

void tcg_gen_gvec_dup16i(uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint16_t x)
{
    gvec_check_size_align(oprsz, maxsz, dofs);
    do_dup(MO_16, dofs, oprsz, maxsz, TCGv_i32{0}, TCGv_i64{0}, x & 0xffff);
}

void tcg_gen_gvec_dup8i(uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint8_t x)
{
    gvec_check_size_align(oprsz, maxsz, dofs);
    do_dup(MO_8, dofs, oprsz, maxsz, TCGv_i32{0}, TCGv_i64{0}, x & 0xff);
}

void tcg_gen_gvec_not(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz)
{
    tcg_gen_gvec_2(dofs, aofs, oprsz, maxsz, &g_not);
}

void tcg_gen_gvec_neg(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz)
{
    check_vece(vece);
    tcg_gen_gvec_2(dofs, aofs, oprsz, maxsz, &g_neg[vece]);
}

#define GVEC_BY_SIZE(name)                                                                \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs,  \
                             uint32_t oprsz, uint32_t maxsz)                              \
    {                                                                                     \
        check_vece(vece);                                                                 \
        tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, &g_##name[vece]);                  \
    }
GVEC_BY_SIZE(add)
GVEC_BY_SIZE(sub)
GVEC_BY_SIZE(mul)
GVEC_BY_SIZE(ssadd)
GVEC_BY_SIZE(sssub)
GVEC_BY_SIZE(usadd)
GVEC_BY_SIZE(ussub)
#undef GVEC_BY_SIZE

#define GVEC_BITWISE(name)                                                                \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs,  \
                             uint32_t oprsz, uint32_t maxsz)                              \
    {                                                                                     \
        tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, &g_##name);                        \
    }
GVEC_BITWISE(and)
GVEC_BITWISE(or)
GVEC_BITWISE(xor)
GVEC_BITWISE(andc)
GVEC_BITWISE(orc)
#undef GVEC_BITWISE

#define GVEC_SCALAR(name)                                                                   \
    void tcg_gen_gvec_##name##s(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c,    \
                                uint32_t oprsz, uint32_t maxsz)                             \
    {                                                                                       \
        check_vece(vece);                                                                   \
        tcg_gen_gvec_2s(dofs, aofs, oprsz, maxsz, c, &g_##name##s[vece]);                   \
    }
GVEC_SCALAR(add)
GVEC_SCALAR(sub)
GVEC_SCALAR(mul)
#undef GVEC_SCALAR

void tcg_gen_gvec_addi(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz,
                       uint32_t maxsz)
{
    TCGv_i64 tmp = tcg_const_i64(c);
    tcg_gen_gvec_adds(vece, dofs, aofs, tmp, oprsz, maxsz);
    tcg_temp_free_i64(tmp);
}

void tcg_gen_gvec_muli(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz,
                       uint32_t maxsz)
{
    TCGv_i64 tmp = tcg_const_i64(c);
    tcg_gen_gvec_muls(vece, dofs, aofs, tmp, oprsz, maxsz);
    tcg_temp_free_i64(tmp);
}

// The bitwise scalar forms work on 64-bit lanes: the element is replicated
// over 64 bits first.
#define GVEC_BITWISE_SCALAR(name)                                                           \
    void tcg_gen_gvec_##name##s(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c,    \
                                uint32_t oprsz, uint32_t maxsz)                             \
    {                                                                                       \
        TCGv_i64 tmp = tcg_temp_new_i64();                                                  \
        gen_dup_i64(vece, tmp, c);                                                          \
        tcg_gen_gvec_2s(dofs, aofs, oprsz, maxsz, tmp, &g_##name##s);                       \
        tcg_temp_free_i64(tmp);                                                             \
    }                                                                                       \
    void tcg_gen_gvec_##name##i(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c,     \
                                uint32_t oprsz, uint32_t maxsz)                             \
    {                                                                                       \
        TCGv_i64 tmp = tcg_const_i64(int64_t(dup_const(vece, uint64_t(c))));                \
        tcg_gen_gvec_2s(dofs, aofs, oprsz, maxsz, tmp, &g_##name##s);                       \
        tcg_temp_free_i64(tmp);                                                             \
    }
GVEC_BITWISE_SCALAR(and)
GVEC_BITWISE_SCALAR(xor)
GVEC_BITWISE_SCALAR(or)
#undef GVEC_BITWISE_SCALAR

namespace {

void do_shift(const GVecExpand2i (&records)[4], unsigned vece, uint32_t dofs, uint32_t aofs,
              int64_t shift, uint32_t oprsz, uint32_t maxsz)
{
    check_vece(vece);
    assert(shift >= 0 && shift < (8 << vece));
    if (shift == 0) {
        tcg_gen_gvec_mov(vece, dofs, aofs, oprsz, maxsz);
        return;
    }
    tcg_gen_gvec_2i(dofs, aofs, oprsz, maxsz, shift, &records[vece]);
}

}  // namespace

void tcg_gen_gvec_shli(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t shift,
                       uint32_t oprsz, uint32_t maxsz)
{
    do_shift(g_shli, vece, dofs, aofs, shift, oprsz, maxsz);
}

void tcg_gen_gvec_shri(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t shift,
                       uint32_t oprsz, uint32_t maxsz)
{
    do_shift(g_shri, vece, dofs, aofs, shift, oprsz, maxsz);
}

void tcg_gen_gvec_sari(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t shift,
                       uint32_t oprsz, uint32_t maxsz)
{
    do_shift(g_sari, vece, dofs, aofs, shift, oprsz, maxsz);
}

void tcg_gen_gvec_cmp(TCGCond cond, unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs,
                      uint32_t oprsz, uint32_t maxsz)
{
    gvec_check_size_align(oprsz, maxsz, dofs | aofs | bofs);
    gvec_check_overlap_3(dofs, aofs, bofs, maxsz);

    if (cond == TCG_COND_NEVER || cond == TCG_COND_ALWAYS) {
        do_dup(MO_8, dofs, oprsz, maxsz, TCGv_i32{0}, TCGv_i64{0},
               cond == TCG_COND_ALWAYS ? ~uint64_t(0) : 0);
        return;
    }

    TCGType type = gvec_choose_vector_type(INDEX_op_cmp_vec, vece, oprsz, vece == MO_64);
    if (type != 0) {
        uint32_t some = type == TCG_TYPE_V256 ? oprsz & ~uint32_t(31) : oprsz;
        uint32_t step = 8u << (type - TCG_TYPE_V64);
        expand_cmp_vec(vece, dofs, aofs, bofs, some, step, type, cond);
        if (some < oprsz) {
            expand_cmp_vec(vece, dofs + some, aofs + some, bofs + some, oprsz - some, 16,
                           TCG_TYPE_V128, cond);
        }
    } else if (vece == MO_64 && gvec_fits_unroll(oprsz, 8)) {
        expand_cmp_i64(dofs, aofs, bofs, oprsz, cond);
    } else if (vece == MO_32 && gvec_fits_unroll(oprsz, 4)) {
        expand_cmp_i32(dofs, aofs, bofs, oprsz, cond);
    } else {
        gen_helper_gvec_3 *fn = cmp_helpers.fn[cond][vece];
        if (fn == nullptr) {
            std::swap(aofs, bofs);
            cond = tcg_swap_cond(cond);
            fn = cmp_helpers.fn[cond][vece];
            assert(fn != NULL);
        }
        tcg_gen_gvec_3_ool(dofs, aofs, bofs, oprsz, maxsz, 0, fn);
        return;
    }
    if (oprsz < maxsz) {
        gvec_clear_tail(dofs + oprsz, maxsz - oprsz);
    }
}
