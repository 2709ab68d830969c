// Integer callbacks of the generic vector layer: arithmetic on 8-, 16- or
// 32-bit lanes packed in one 64-bit temp, and unsigned saturating add and
// subtract.  The lane forms clear or set the top bit of every lane first so
// that one 64-bit add or subtract cannot carry or borrow across lanes, then
// put the top bits right with an exclusive or.
#include "util/osdep.h"

#include "tcg/tcg-op-gvec.h"

#include "tcg/tcg-op.h"

namespace {

constexpr uint64_t TOP_BITS_8 = 0x8080808080808080ull;
constexpr uint64_t TOP_BITS_16 = 0x8000800080008000ull;
constexpr uint64_t HIGH_LANE_32 = 0xffffffff00000000ull;

void with_mask(uint64_t mask, void (*fn)(TCGv_i64, TCGv_i64, TCGv_i64, TCGv_i64), TCGv_i64 d,
               TCGv_i64 a, TCGv_i64 b)
{
    TCGv_i64 m = tcg_const_i64(int64_t(mask));
    fn(d, a, b, m);
    tcg_temp_free_i64(m);
}

}  // namespace

void gen_lanes_addv_mask(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, TCGv_i64 m)
{
    TCGv_i64 t1 = tcg_temp_new_i64();
    TCGv_i64 t2 = tcg_temp_new_i64();
    TCGv_i64 t3 = tcg_temp_new_i64();
    tcg_gen_andc_i64(t1, a, m);
    tcg_gen_andc_i64(t2, b, m);
    tcg_gen_xor_i64(t3, a, b);
    tcg_gen_add_i64(d, t1, t2);
    // The top bit of each lane: the carry into it xor both top bits.
    tcg_gen_and_i64(t3, t3, m);
    tcg_gen_xor_i64(d, d, t3);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
    tcg_temp_free_i64(t3);
}

void gen_lanes_subv_mask(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, TCGv_i64 m)
{
    TCGv_i64 t1 = tcg_temp_new_i64();
    TCGv_i64 t2 = tcg_temp_new_i64();
    TCGv_i64 t3 = tcg_temp_new_i64();
    tcg_gen_or_i64(t1, a, m);
    tcg_gen_andc_i64(t2, b, m);
    tcg_gen_eqv_i64(t3, a, b);
    tcg_gen_sub_i64(d, t1, t2);
    tcg_gen_and_i64(t3, t3, m);
    tcg_gen_xor_i64(d, d, t3);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
    tcg_temp_free_i64(t3);
}

void gen_lanes_negv_mask(TCGv_i64 d, TCGv_i64 b, TCGv_i64 m)
{
    TCGv_i64 t2 = tcg_temp_new_i64();
    TCGv_i64 t3 = tcg_temp_new_i64();
    tcg_gen_andc_i64(t3, m, b);
    tcg_gen_andc_i64(t2, b, m);
    tcg_gen_sub_i64(d, m, t2);
    tcg_gen_xor_i64(d, d, t3);
    tcg_temp_free_i64(t2);
    tcg_temp_free_i64(t3);
}

void gen_lanes_add8_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    with_mask(TOP_BITS_8, gen_lanes_addv_mask, d, a, b);
}

void gen_lanes_add16_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    with_mask(TOP_BITS_16, gen_lanes_addv_mask, d, a, b);
}

void gen_lanes_sub8_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    with_mask(TOP_BITS_8, gen_lanes_subv_mask, d, a, b);
}

void gen_lanes_sub16_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    with_mask(TOP_BITS_16, gen_lanes_subv_mask, d, a, b);
}

void gen_lanes_neg8_i64(TCGv_i64 d, TCGv_i64 b)
{
    TCGv_i64 m = tcg_const_i64(int64_t(TOP_BITS_8));
    gen_lanes_negv_mask(d, b, m);
    tcg_temp_free_i64(m);
}

void gen_lanes_neg16_i64(TCGv_i64 d, TCGv_i64 b)
{
    TCGv_i64 m = tcg_const_i64(int64_t(TOP_BITS_16));
    gen_lanes_negv_mask(d, b, m);
    tcg_temp_free_i64(m);
}

// The two 32-bit lanes: the high lane computed with the low lane cleared
// (no carry or borrow reaches it), the low lane by a plain 64-bit op.
void gen_lanes_add32_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    TCGv_i64 t1 = tcg_temp_new_i64();
    TCGv_i64 t2 = tcg_temp_new_i64();
    tcg_gen_andi_i64(t1, a, int64_t(HIGH_LANE_32));
    tcg_gen_add_i64(t2, a, b);
    tcg_gen_add_i64(t1, t1, b);
    tcg_gen_deposit_i64(d, t1, t2, 0, 32);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

void gen_lanes_sub32_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    TCGv_i64 t1 = tcg_temp_new_i64();
    TCGv_i64 t2 = tcg_temp_new_i64();
    tcg_gen_andi_i64(t1, b, int64_t(HIGH_LANE_32));
    tcg_gen_sub_i64(t2, a, b);
    tcg_gen_sub_i64(t1, a, t1);
    tcg_gen_deposit_i64(d, t1, t2, 0, 32);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

void gen_lanes_neg32_i64(TCGv_i64 d, TCGv_i64 b)
{
    TCGv_i64 t1 = tcg_temp_new_i64();
    TCGv_i64 t2 = tcg_temp_new_i64();
    tcg_gen_andi_i64(t1, b, int64_t(HIGH_LANE_32));
    tcg_gen_neg_i64(t2, b);
    tcg_gen_neg_i64(t1, t1);
    tcg_gen_deposit_i64(d, t1, t2, 0, 32);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

// Shifts: one 64-bit shift, then a mask drops the bits that crossed into
// the neighbouring lane.
void gen_lanes_shl8i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n)
{
    uint64_t mask = dup_const(MO_8, (0xffu << n) & 0xff);
    tcg_gen_shli_i64(d, a, n);
    tcg_gen_andi_i64(d, d, int64_t(mask));
}

void gen_lanes_shl16i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n)
{
    uint64_t mask = dup_const(MO_16, (0xffffu << n) & 0xffff);
    tcg_gen_shli_i64(d, a, n);
    tcg_gen_andi_i64(d, d, int64_t(mask));
}

void gen_lanes_shr8i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n)
{
    uint64_t mask = dup_const(MO_8, 0xffu >> n);
    tcg_gen_shri_i64(d, a, n);
    tcg_gen_andi_i64(d, d, int64_t(mask));
}

void gen_lanes_shr16i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n)
{
    uint64_t mask = dup_const(MO_16, 0xffffu >> n);
    tcg_gen_shri_i64(d, a, n);
    tcg_gen_andi_i64(d, d, int64_t(mask));
}

// Arithmetic: the logical shift, then each lane's sign bit (now n places
// down) copied into the n bits above it by one multiply, which stays inside
// the lane.
void gen_lanes_sar8i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n)
{
    uint64_t s_mask = dup_const(MO_8, 0x80u >> n);
    uint64_t c_mask = dup_const(MO_8, 0xffu >> n);
    TCGv_i64 s = tcg_temp_new_i64();
    tcg_gen_shri_i64(d, a, n);
    tcg_gen_andi_i64(s, d, int64_t(s_mask));
    tcg_gen_muli_i64(s, s, (2 << n) - 2);
    tcg_gen_andi_i64(d, d, int64_t(c_mask));
    tcg_gen_or_i64(d, d, s);
    tcg_temp_free_i64(s);
}

void gen_lanes_sar16i_i64(TCGv_i64 d, TCGv_i64 a, int64_t n)
{
    uint64_t s_mask = dup_const(MO_16, 0x8000u >> n);
    uint64_t c_mask = dup_const(MO_16, 0xffffu >> n);
    TCGv_i64 s = tcg_temp_new_i64();
    tcg_gen_shri_i64(d, a, n);
    tcg_gen_andi_i64(s, d, int64_t(s_mask));
    tcg_gen_andi_i64(d, d, int64_t(c_mask));
    tcg_gen_muli_i64(s, s, (2 << n) - 2);
    tcg_gen_or_i64(d, d, s);
    tcg_temp_free_i64(s);
}

void tcg_gen_usadd_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b)
{
    TCGv_i32 max = tcg_const_i32(-1);
    tcg_gen_add_i32(d, a, b);
    tcg_gen_movcond_i32(TCG_COND_LTU, d, d, a, max, d);
    tcg_temp_free_i32(max);
}

void tcg_gen_usadd_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    TCGv_i64 max = tcg_const_i64(-1);
    tcg_gen_add_i64(d, a, b);
    tcg_gen_movcond_i64(TCG_COND_LTU, d, d, a, max, d);
    tcg_temp_free_i64(max);
}

void tcg_gen_ussub_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b)
{
    TCGv_i32 min = tcg_const_i32(0);
    tcg_gen_sub_i32(d, a, b);
    tcg_gen_movcond_i32(TCG_COND_LTU, d, a, b, min, d);
    tcg_temp_free_i32(min);
}

void tcg_gen_ussub_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    TCGv_i64 min = tcg_const_i64(0);
    tcg_gen_sub_i64(d, a, b);
    tcg_gen_movcond_i64(TCG_COND_LTU, d, a, b, min, d);
    tcg_temp_free_i64(min);
}
