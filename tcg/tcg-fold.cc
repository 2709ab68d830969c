// Constant folding of the integer ops and of comparisons.
//
// All arithmetic is on unsigned 64-bit words, so nothing here has undefined
// behaviour whatever constants a guest program leads the translator to
// produce: shifts are masked to the width, signed overflow wraps, and the
// trapping cases of the host's division are answered explicitly.
#include "util/osdep.h"

#include "tcg/tcg-fold.h"

#include <bit>

static uint64_t sext32(uint64_t x)
{
    return uint64_t(int64_t(int32_t(uint32_t(x))));
}

// Signed division that never traps: INT_MIN / -1 is INT_MIN remainder 0,
// the wrapped result of the exact quotient.
static uint32_t div_s32(uint32_t x, uint32_t y, bool want_rem)
{
    int32_t a = int32_t(x), b = int32_t(y);
    if (b == 0) {
        b = 1;
    }
    if (a == INT32_MIN && b == -1) {
        return want_rem ? 0 : x;
    }
    return uint32_t(want_rem ? a % b : a / b);
}

static uint64_t div_s64(uint64_t x, uint64_t y, bool want_rem)
{
    int64_t a = int64_t(x), b = int64_t(y);
    if (b == 0) {
        b = 1;
    }
    if (a == INT64_MIN && b == -1) {
        return want_rem ? 0 : x;
    }
    return uint64_t(want_rem ? a % b : a / b);
}

static uint64_t muluh64(uint64_t x, uint64_t y)
{
    return uint64_t((unsigned __int128)x * y >> 64);
}

static uint64_t mulsh64(uint64_t x, uint64_t y)
{
    return uint64_t((__int128)int64_t(x) * int64_t(y) >> 64);
}

// The raw value of op; the caller sign-extends 32-bit results.
static uint64_t fold_op(TCGOpcode op, uint64_t x, uint64_t y)
{
    uint32_t x32 = uint32_t(x), y32 = uint32_t(y);

    switch (op) {
    case INDEX_op_add_i32:
    case INDEX_op_add_i64:
        return x + y;
    case INDEX_op_sub_i32:
    case INDEX_op_sub_i64:
        return x - y;
    case INDEX_op_mul_i32:
    case INDEX_op_mul_i64:
        return x * y;
    case INDEX_op_and_i32:
    case INDEX_op_and_i64:
        return x & y;
    case INDEX_op_or_i32:
    case INDEX_op_or_i64:
        return x | y;
    case INDEX_op_xor_i32:
    case INDEX_op_xor_i64:
        return x ^ y;
    case INDEX_op_andc_i32:
    case INDEX_op_andc_i64:
        return x & ~y;
    case INDEX_op_orc_i32:
    case INDEX_op_orc_i64:
        return x | ~y;
    case INDEX_op_eqv_i32:
    case INDEX_op_eqv_i64:
        return ~(x ^ y);
    case INDEX_op_nand_i32:
    case INDEX_op_nand_i64:
        return ~(x & y);
    case INDEX_op_nor_i32:
    case INDEX_op_nor_i64:
        return ~(x | y);
    case INDEX_op_not_i32:
    case INDEX_op_not_i64:
        return ~x;
    case INDEX_op_neg_i32:
    case INDEX_op_neg_i64:
        return -x;

    case INDEX_op_shl_i32:
        return x32 << (y & 31);
    case INDEX_op_shr_i32:
        return x32 >> (y & 31);
    case INDEX_op_sar_i32:
        return uint64_t(int64_t(int32_t(x32) >> (y & 31)));
    case INDEX_op_rotl_i32:
        return std::rotl(x32, int(y & 31));
    case INDEX_op_rotr_i32:
        return std::rotr(x32, int(y & 31));
    case INDEX_op_shl_i64:
        return x << (y & 63);
    case INDEX_op_shr_i64:
        return x >> (y & 63);
    case INDEX_op_sar_i64:
        return uint64_t(int64_t(x) >> (y & 63));
    case INDEX_op_rotl_i64:
        return std::rotl(x, int(y & 63));
    case INDEX_op_rotr_i64:
        return std::rotr(x, int(y & 63));

    case INDEX_op_muluh_i32:
        return (uint64_t(x32) * y32) >> 32;
    case INDEX_op_mulsh_i32:
        return uint64_t((int64_t(int32_t(x32)) * int32_t(y32)) >> 32);
    case INDEX_op_muluh_i64:
        return muluh64(x, y);
    case INDEX_op_mulsh_i64:
        return mulsh64(x, y);

    case INDEX_op_div_i32:
        return div_s32(x32, y32, false);
    case INDEX_op_rem_i32:
        return div_s32(x32, y32, true);
    case INDEX_op_divu_i32:
        return x32 / (y32 ? y32 : 1);
    case INDEX_op_remu_i32:
        return x32 % (y32 ? y32 : 1);
    case INDEX_op_div_i64:
        return div_s64(x, y, false);
    case INDEX_op_rem_i64:
        return div_s64(x, y, true);
    case INDEX_op_divu_i64:
        return x / (y ? y : 1);
    case INDEX_op_remu_i64:
        return x % (y ? y : 1);

    case INDEX_op_clz_i32:
        return x32 ? uint64_t(std::countl_zero(x32)) : y;
    case INDEX_op_ctz_i32:
        return x32 ? uint64_t(std::countr_zero(x32)) : y;
    case INDEX_op_clz_i64:
        return x ? uint64_t(std::countl_zero(x)) : y;
    case INDEX_op_ctz_i64:
        return x ? uint64_t(std::countr_zero(x)) : y;
    case INDEX_op_ctpop_i32:
        return uint64_t(std::popcount(x32));
    case INDEX_op_ctpop_i64:
        return uint64_t(std::popcount(x));

    case INDEX_op_ext8s_i32:
    case INDEX_op_ext8s_i64:
        return uint64_t(int64_t(int8_t(x)));
    case INDEX_op_ext16s_i32:
    case INDEX_op_ext16s_i64:
        return uint64_t(int64_t(int16_t(x)));
    case INDEX_op_ext8u_i32:
    case INDEX_op_ext8u_i64:
        return x & 0xff;
    case INDEX_op_ext16u_i32:
    case INDEX_op_ext16u_i64:
        return x & 0xffff;
    case INDEX_op_ext_i32_i64:
    case INDEX_op_ext32s_i64:
        return sext32(x);
    case INDEX_op_extu_i32_i64:
    case INDEX_op_extrl_i64_i32:
    case INDEX_op_ext32u_i64:
        return x & 0xffffffffu;
    case INDEX_op_extrh_i64_i32:
        return x >> 32;

    default:
        fprintf(stderr, "Unrecognized operation %d in do_constant_folding.\n", int(op));
        tcg_abort();
    }
}

uint64_t do_constant_folding(TCGOpcode op, uint64_t x, uint64_t y)
{
    uint64_t res = fold_op(op, x, y);
    if (!(tcg_op_defs[op].flags & TCG_OPF_64BIT)) {
        res = sext32(res);
    }
    return res;
}

namespace {

// One comparison at the width of U; the signed conditions compare the same
// bits as S.
template <typename U, typename S>
int fold_compare_width(U ux, U uy, TCGCond cond)
{
    S sx = S(ux), sy = S(uy);

    switch (cond) {
    case TCG_COND_EQ:
        return ux == uy;
    case TCG_COND_NE:
        return ux != uy;
    case TCG_COND_LT:
        return sx < sy;
    case TCG_COND_GE:
        return sx >= sy;
    case TCG_COND_LE:
        return sx <= sy;
    case TCG_COND_GT:
        return sx > sy;
    case TCG_COND_LTU:
        return ux < uy;
    case TCG_COND_GEU:
        return ux >= uy;
    case TCG_COND_LEU:
        return ux <= uy;
    case TCG_COND_GTU:
        return ux > uy;
    default:
        tcg_abort();
    }
}

} // namespace

int fold_compare_values32(uint64_t x, uint64_t y, TCGCond cond)
{
    return fold_compare_width<uint32_t, int32_t>(uint32_t(x), uint32_t(y), cond);
}

int fold_compare_values64(uint64_t x, uint64_t y, TCGCond cond)
{
    return fold_compare_width<uint64_t, int64_t>(x, y, cond);
}

int fold_compare_equal(TCGCond cond)
{
    switch (cond) {
    case TCG_COND_LT:
    case TCG_COND_LTU:
    case TCG_COND_NE:
    case TCG_COND_GT:
    case TCG_COND_GTU:
        return 0;
    case TCG_COND_GE:
    case TCG_COND_GEU:
    case TCG_COND_EQ:
    case TCG_COND_LE:
    case TCG_COND_LEU:
        return 1;
    default:
        tcg_abort();
    }
}
