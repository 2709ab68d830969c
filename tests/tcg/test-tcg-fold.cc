// Constant folding against the host CPU: every folded op is compared with
// the x86-64 instruction that computes it, over edge values and seeded
// random operands; then the comparison proofs of the optimizer.
#include "util/osdep.h"

#include "host/cpuid.h"
#include "op-text.h"
#include "tcg/tcg-fold.h"
#include "tcg/tcg-op.h"

#include <functional>
#include <gtest/gtest.h>
#include <ios>
#include <random>
#include <utility>
#include <vector>

namespace {

#ifdef NDEBUG
// NDEBUG turns the standard assert into nothing, so the death test for bit fields outside the word
// reads this flag and skips itself instead of waiting for an abort that cannot come.
constexpr bool asserts_on = false;
#else
constexpr bool asserts_on = true;
#endif

// The order of the casts matters. Going through int32_t first makes the widening copy bit 31
// upward, so 0x80000000 becomes 0xffffffff80000000 while 0x7fffffff stays as it is. A direct
// widening of x would fill the high half with zeros and disagree with the form in which the folder
// holds 32-bit results.
uint64_t sext32(uint32_t x)
{
    return uint64_t(int64_t(int32_t(x)));
}

// The host's own instructions.  32-bit forms return the 32-bit register,
// which the caller sign-extends as the folder does.
namespace host {

// AT&T operand order puts the destination last, so "subl %1, %0" computes x - y and leaves it in
// r. The "+r" constraint marks r as both read and written. Both operands are cut to 32 bits before
// the instruction, so garbage in the high halves cannot reach the result, which returns
// zero-extended.
#define HOST_BINOP32(name, insn)                                    \
    uint64_t name(uint64_t x, uint64_t y)                           \
    {                                                               \
        uint32_t r = uint32_t(x);                                   \
        asm(insn " %1, %0" : "+r"(r) : "r"(uint32_t(y)) : "cc");    \
        return r;                                                   \
    }
// Same shape with full-width registers. The result already fills all 64 bits, so table rows using
// these forms carry is32 = false.
#define HOST_BINOP64(name, insn)                                    \
    uint64_t name(uint64_t x, uint64_t y)                           \
    {                                                               \
        uint64_t r = x;                                             \
        asm(insn " %1, %0" : "+r"(r) : "r"(y) : "cc");              \
        return r;                                                   \
    }
// Each expansion has the signature (uint64_t, uint64_t) -> uint64_t, so functions of either width
// fit the one function pointer type in FoldCase.
HOST_BINOP32(add32, "addl")
HOST_BINOP64(add64, "addq")
HOST_BINOP32(sub32, "subl")
HOST_BINOP64(sub64, "subq")
HOST_BINOP32(mul32, "imull")
HOST_BINOP64(mul64, "imulq")
HOST_BINOP32(and32, "andl")
HOST_BINOP64(and64, "andq")
HOST_BINOP32(or32, "orl")
HOST_BINOP64(or64, "orq")
HOST_BINOP32(xor32, "xorl")
HOST_BINOP64(xor64, "xorq")
#undef HOST_BINOP32
#undef HOST_BINOP64

// Two-instruction forms: the complement of y first, or of the result.
#define HOST_NOT_Y(name, insn, sfx, T)                                          \
    uint64_t name(uint64_t x, uint64_t y)                                       \
    {                                                                           \
        T r = T(x), t = T(y);                                                   \
        asm("not" sfx " %1\n\t" insn " %1, %0" : "+r"(r), "+r"(t) : : "cc");    \
        return r;                                                               \
    }
#define HOST_NOT_RESULT(name, insn, sfx, T)                                     \
    uint64_t name(uint64_t x, uint64_t y)                                       \
    {                                                                           \
        T r = T(x);                                                             \
        asm(insn " %1, %0\n\tnot" sfx " %0" : "+r"(r) : "r"(T(y)) : "cc");      \
        return r;                                                               \
    }
HOST_NOT_Y(andc32, "andl", "l", uint32_t)
HOST_NOT_Y(andc64, "andq", "q", uint64_t)
HOST_NOT_Y(orc32, "orl", "l", uint32_t)
HOST_NOT_Y(orc64, "orq", "q", uint64_t)
HOST_NOT_RESULT(eqv32, "xorl", "l", uint32_t)
HOST_NOT_RESULT(eqv64, "xorq", "q", uint64_t)
HOST_NOT_RESULT(nand32, "andl", "l", uint32_t)
HOST_NOT_RESULT(nand64, "andq", "q", uint64_t)
HOST_NOT_RESULT(nor32, "orl", "l", uint32_t)
HOST_NOT_RESULT(nor64, "orq", "q", uint64_t)
#undef HOST_NOT_Y
#undef HOST_NOT_RESULT

// The hardware masks the count in CL to 5 or 6 bits.
#define HOST_SHIFT(name, insn, T)                                         \
    uint64_t name(uint64_t x, uint64_t y)                                 \
    {                                                                     \
        T r = T(x);                                                       \
        asm(insn " %%cl, %0" : "+r"(r) : "c"(uint8_t(y)) : "cc");         \
        return r;                                                         \
    }
HOST_SHIFT(shl32, "shll", uint32_t)
HOST_SHIFT(shr32, "shrl", uint32_t)
HOST_SHIFT(sar32, "sarl", uint32_t)
HOST_SHIFT(rotl32, "roll", uint32_t)
HOST_SHIFT(rotr32, "rorl", uint32_t)
HOST_SHIFT(shl64, "shlq", uint64_t)
HOST_SHIFT(shr64, "shrq", uint64_t)
HOST_SHIFT(sar64, "sarq", uint64_t)
HOST_SHIFT(rotl64, "rolq", uint64_t)
HOST_SHIFT(rotr64, "rorq", uint64_t)
#undef HOST_SHIFT

// One-operand MUL/IMUL: the high half lands in EDX/RDX.
#define HOST_MULH(name, insn, T)                                          \
    uint64_t name(uint64_t x, uint64_t y)                                 \
    {                                                                     \
        T lo = T(x), hi;                                                  \
        asm(insn " %2" : "+a"(lo), "=d"(hi) : "r"(T(y)) : "cc");          \
        return hi;                                                        \
    }
HOST_MULH(muluh32, "mull", uint32_t)
HOST_MULH(mulsh32, "imull", uint32_t)
HOST_MULH(muluh64, "mulq", uint64_t)
HOST_MULH(mulsh64, "imulq", uint64_t)
#undef HOST_MULH

// Division proper; callers keep the divisor non-zero and avoid MIN / -1.
#define HOST_DIV(name, setup, insn, T, want_rem)                                    \
    uint64_t name(uint64_t x, uint64_t y)                                           \
    {                                                                               \
        T q = T(x), r;                                                              \
        asm(setup "\n\t" insn " %2" : "+a"(q), "=&d"(r) : "r"(T(y)) : "cc");        \
        return want_rem ? r : q;                                                    \
    }
HOST_DIV(div32, "cltd", "idivl", uint32_t, false)
HOST_DIV(rem32, "cltd", "idivl", uint32_t, true)
HOST_DIV(divu32, "xorl %%edx, %%edx", "divl", uint32_t, false)
HOST_DIV(remu32, "xorl %%edx, %%edx", "divl", uint32_t, true)
HOST_DIV(div64, "cqto", "idivq", uint64_t, false)
HOST_DIV(rem64, "cqto", "idivq", uint64_t, true)
HOST_DIV(divu64, "xorl %%edx, %%edx", "divq", uint64_t, false)
HOST_DIV(remu64, "xorl %%edx, %%edx", "divq", uint64_t, true)
#undef HOST_DIV

// Bit counts; a zero input yields the op's second operand instead.
#define HOST_COUNT(name, insn, T)                                         \
    uint64_t name(uint64_t x, uint64_t y)                                 \
    {                                                                     \
        if (T(x) == 0) {                                                  \
            return y;                                                     \
        }                                                                 \
        T r;                                                              \
        asm(insn " %1, %0" : "=r"(r) : "r"(T(x)) : "cc");                 \
        return r;                                                         \
    }
HOST_COUNT(clz32, "lzcntl", uint32_t)
HOST_COUNT(ctz32, "tzcntl", uint32_t)
HOST_COUNT(clz64, "lzcntq", uint64_t)
HOST_COUNT(ctz64, "tzcntq", uint64_t)
#undef HOST_COUNT

#define HOST_UNOP(name, insn, T)                                          \
    uint64_t name(uint64_t x, uint64_t)                                   \
    {                                                                     \
        T r = T(x);                                                       \
        asm(insn " %0" : "+r"(r) : : "cc");                               \
        return r;                                                         \
    }
HOST_UNOP(not32, "notl", uint32_t)
HOST_UNOP(not64, "notq", uint64_t)
HOST_UNOP(neg32, "negl", uint32_t)
HOST_UNOP(neg64, "negq", uint64_t)
#undef HOST_UNOP

// Moves with extension; the operand template picks the source width.
#define HOST_MOVX(name, insn, T)                                          \
    uint64_t name(uint64_t x, uint64_t)                                   \
    {                                                                     \
        T r;                                                              \
        asm(insn : "=r"(r) : "r"(x));                                     \
        return r;                                                         \
    }
HOST_MOVX(popcnt32, "popcntl %k1, %k0", uint32_t)
HOST_MOVX(popcnt64, "popcntq %1, %0", uint64_t)
HOST_MOVX(ext8s32, "movsbl %b1, %k0", uint32_t)
HOST_MOVX(ext8s64, "movsbq %b1, %0", uint64_t)
HOST_MOVX(ext16s32, "movswl %w1, %k0", uint32_t)
HOST_MOVX(ext16s64, "movswq %w1, %0", uint64_t)
HOST_MOVX(ext8u, "movzbl %b1, %k0", uint64_t)
HOST_MOVX(ext16u, "movzwl %w1, %k0", uint64_t)
HOST_MOVX(ext32s, "movslq %k1, %0", uint64_t)
HOST_MOVX(ext32u, "movl %k1, %k0", uint64_t)
#undef HOST_MOVX

uint64_t high32(uint64_t x, uint64_t)
{
    uint64_t r = x;
    // The shift leaves bits 32 to 63 of x in the low half. The extrh_i64_i32 row marks this as a
    // 32-bit result, so bit 63 of x ends up as the sign: 0x8000000000000000 gives 0x80000000 here
    // and 0xffffffff80000000 after sext32.
    asm("shrq $32, %0" : "+r"(r) : : "cc");
    return r;
}

} // namespace host

// The values sit on both sides of the places where behaviour changes: shift counts around 32 and
// 64, and the sign bits of 8, 16, 32 and 64-bit fields. Some differ between widths: 0x100000000 is
// non-zero as 64 bits but has a zero low half, and 0xffffffff80000000 is a small negative number
// whose low half is the most negative 32-bit value.
const uint64_t edge_values[] = {
    0,
    1,
    2,
    7,
    31,
    32,
    33,
    63,
    64,
    65,
    0x7f,
    0x80,
    0xff,
    0x100,
    0x7fff,
    0x8000,
    0xffff,
    0x7fffffff,
    0x80000000,
    0xffffffff,
    0x100000000,
    0xffffffff80000000,
    0x7fffffffffffffff,
    0x8000000000000000,
    0xfffffffffffffffe,
    0xffffffffffffffff,
    0x123456789abcdef0,
};

// Edge pairs, then seeded random ones with every bit pattern density.
std::vector<std::pair<uint64_t, uint64_t>> operand_pairs()
{
    // The list holds the full cross product of the edge values, 27 * 27 = 729 ordered pairs,
    // followed by 3000 random ones. Ordered pairs matter because subtraction, shifts and division
    // are not symmetric.
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (uint64_t x : edge_values) {
        for (uint64_t y : edge_values) {
            v.emplace_back(x, y);
        }
    }
    // The seed is fixed and the standard defines this generator's output exactly, so each call
    // returns the same list and a failing pair turns up again on the next run.
    std::mt19937_64 rng(0x7a79766163u);
    for (int i = 0; i < 3000; i++) {
        uint64_t x = rng(), y = rng();
        // One pair in three is reshaped, since uniform random words nearly always have about half
        // their bits set and a large magnitude. ANDing two words leaves about a quarter of the
        // bits of x set, and the right shift by 0 to 63 spreads y over all magnitudes, including
        // small ones. The modulo keeps the count below 64, where the shift is defined.
        if (i % 3 == 1) {
            x &= rng();
            y >>= rng() % 64;
        }
        v.emplace_back(x, y);
    }
    return v;
}

struct FoldCase {
    TCGOpcode op;
    // One-operand instructions use the same type and ignore the second argument.
    uint64_t (*host)(uint64_t, uint64_t);
    // Results of 32-bit ops come back sign-extended from bit 31.
    bool is32;
};

// Runs one operand pair through both sides. The host value is brought to the folder's
// representation first, so the comparison covers all 64 bits and a wrongly extended high half
// counts as a mismatch.
void expect_matches_host(const FoldCase &c, uint64_t x, uint64_t y)
{
    uint64_t want = c.host(x, y);
    // The host functions for 32-bit ops may leave the high half zero or, for a bit count that
    // returns y, hold unrelated bits. Cutting to 32 bits and then sign-extending handles both.
    if (c.is32) {
        want = sext32(uint32_t(want));
    }
    // ASSERT_EQ returns from this function only, so a mismatch ends the check of this pair while
    // the loops in the calling test go on to the next one. The op name and hex operands in the
    // message are enough to repeat a failure by hand.
    ASSERT_EQ(do_constant_folding(c.op, x, y), want)
        << tcg_op_defs[c.op].name << std::hex << " x=0x" << x << " y=0x" << y;
}

// Host features the oracles need, straight from CPUID.
struct OracleFeatures {
    // The initializer in oracle_features() fills these by position, so the order here and the
    // order there have to change together.
    bool popcnt, lzcnt, bmi1, bmi2;
};

OracleFeatures oracle_features()
{
    CpuidRegs l1 = host_cpuid(1, 0);
    // Asking for a leaf above the supported maximum can return data of another leaf, so leaf 7 is
    // read only if it exists. Otherwise the zeroed registers make both BMI flags come out false
    // and the tests that need them skip.
    CpuidRegs l7 = host_cpuid_max_leaf() >= 7 ? host_cpuid(7, 0) : CpuidRegs{};
    CpuidRegs ext = host_cpuid(0x80000001, 0);
    // The bits are POPCNT in leaf 1 ECX bit 23, LZCNT in leaf 0x80000001 ECX bit 5, BMI1 in leaf 7
    // EBX bit 3 and BMI2 in leaf 7 EBX bit 8. In C++ the shift binds tighter than the &, so each
    // expression isolates a single bit.
    return {(l1.ecx >> 23 & 1) != 0, (ext.ecx >> 5 & 1) != 0, (l7.ebx >> 3 & 1) != 0,
            (l7.ebx >> 8 & 1) != 0};
}

// These ops are defined on the host for every operand pair, so no pair is filtered out. Shift and
// rotate counts above the width are included on purpose: the host wraps them, and the folder has
// to agree.
TEST(TcgFold, TwoOperandOpsMatchTheHost)
{
    // The op, the host function and is32 in a row have to name the same width. With is32 wrong for
    // a 32-bit op, correct results with bit 31 set would be reported as mismatches.
    const FoldCase cases[] = {
        {INDEX_op_add_i32, host::add32, true},       {INDEX_op_add_i64, host::add64, false},
        {INDEX_op_sub_i32, host::sub32, true},       {INDEX_op_sub_i64, host::sub64, false},
        {INDEX_op_mul_i32, host::mul32, true},       {INDEX_op_mul_i64, host::mul64, false},
        {INDEX_op_and_i32, host::and32, true},       {INDEX_op_and_i64, host::and64, false},
        {INDEX_op_or_i32, host::or32, true},         {INDEX_op_or_i64, host::or64, false},
        {INDEX_op_xor_i32, host::xor32, true},       {INDEX_op_xor_i64, host::xor64, false},
        {INDEX_op_andc_i32, host::andc32, true},     {INDEX_op_andc_i64, host::andc64, false},
        {INDEX_op_orc_i32, host::orc32, true},       {INDEX_op_orc_i64, host::orc64, false},
        {INDEX_op_eqv_i32, host::eqv32, true},       {INDEX_op_eqv_i64, host::eqv64, false},
        {INDEX_op_nand_i32, host::nand32, true},     {INDEX_op_nand_i64, host::nand64, false},
        {INDEX_op_nor_i32, host::nor32, true},       {INDEX_op_nor_i64, host::nor64, false},
        {INDEX_op_shl_i32, host::shl32, true},       {INDEX_op_shl_i64, host::shl64, false},
        {INDEX_op_shr_i32, host::shr32, true},       {INDEX_op_shr_i64, host::shr64, false},
        {INDEX_op_sar_i32, host::sar32, true},       {INDEX_op_sar_i64, host::sar64, false},
        {INDEX_op_rotl_i32, host::rotl32, true},     {INDEX_op_rotl_i64, host::rotl64, false},
        {INDEX_op_rotr_i32, host::rotr32, true},     {INDEX_op_rotr_i64, host::rotr64, false},
        {INDEX_op_muluh_i32, host::muluh32, true},   {INDEX_op_muluh_i64, host::muluh64, false},
        {INDEX_op_mulsh_i32, host::mulsh32, true},   {INDEX_op_mulsh_i64, host::mulsh64, false},
    };
    // Built once and shared by all rows, as the list does not depend on the op.
    auto pairs = operand_pairs();
    for (const FoldCase &c : cases) {
        for (auto [x, y] : pairs) {
            expect_matches_host(c, x, y);
        }
    }
}

// DIV and IDIV raise a fault on a zero divisor and on a quotient that does not fit, which would
// kill the test process. Such pairs are skipped here and covered with fixed expected values by the
// next test.
TEST(TcgFold, DivisionMatchesTheHostWhereItDoesNotTrap)
{
    const FoldCase cases[] = {
        {INDEX_op_div_i32, host::div32, true},   {INDEX_op_rem_i32, host::rem32, true},
        {INDEX_op_divu_i32, host::divu32, true}, {INDEX_op_remu_i32, host::remu32, true},
        {INDEX_op_div_i64, host::div64, false},  {INDEX_op_rem_i64, host::rem64, false},
        {INDEX_op_divu_i64, host::divu64, false}, {INDEX_op_remu_i64, host::remu64, false},
    };
    for (const FoldCase &c : cases) {
        for (auto [x, y] : operand_pairs()) {
            // Only signed division can overflow: the most negative value divided by -1 has a
            // positive quotient one above the maximum. The remainder ops are included because IDIV
            // computes quotient and remainder together and faults for either use.
            bool signed_op = c.op == INDEX_op_div_i32 || c.op == INDEX_op_rem_i32 ||
                             c.op == INDEX_op_div_i64 || c.op == INDEX_op_rem_i64;
            if (c.is32) {
                // For 32-bit ops the low halves decide, because that is all the instruction sees.
                // With y = 0x100000000 the 64-bit value is non-zero, yet its low half is 0 and
                // divl would fault, so the pair has to be skipped.
                if (uint32_t(y) == 0 ||
                    (signed_op && uint32_t(x) == 0x80000000u && uint32_t(y) == 0xffffffffu)) {
                    continue;
                }
            } else if (y == 0 || (signed_op && x == uint64_t(INT64_MIN) && y == ~uint64_t(0))) {
                continue;
            }
            expect_matches_host(c, x, y);
        }
    }
}

TEST(TcgFold, DivisionCasesThatTrapOnTheHost)
{
    // The expected values are written out, since the host cannot supply them. 32-bit results are
    // given sign-extended: 0xfffffff9 divided by 1 is expected as 0xfffffffffffffff9. The rows
    // with a zero divisor give a quotient equal to the dividend and a remainder of 0.
    struct {
        TCGOpcode op;
        uint64_t x, y, want;
    } cases[] = {
        // A zero divisor divides by 1.
        {INDEX_op_div_i32, 7, 0, 7},
        {INDEX_op_rem_i32, 7, 0, 0},
        {INDEX_op_divu_i32, 0xfffffff9, 0, sext32(0xfffffff9)},
        {INDEX_op_div_i32, 7, 0xffffffff00000000, 7},  // only the low half divides
        {INDEX_op_remu_i64, 7, 0, 0},
        {INDEX_op_divu_i64, ~uint64_t(0), 0, ~uint64_t(0)},
        {INDEX_op_div_i64, uint64_t(-9), 0, uint64_t(-9)},
        // The most negative value by -1: itself, remainder 0.
        {INDEX_op_div_i32, 0x80000000, 0xffffffff, sext32(0x80000000)},
        {INDEX_op_rem_i32, 0x80000000, uint64_t(-1), 0},
        {INDEX_op_div_i64, uint64_t(INT64_MIN), uint64_t(-1), uint64_t(INT64_MIN)},
        {INDEX_op_rem_i64, uint64_t(INT64_MIN), uint64_t(-1), 0},
        // Unsigned division of the same bits does not trap.
        {INDEX_op_divu_i32, 0x80000000, 0xffffffff, 0},
        {INDEX_op_remu_i32, 0x80000000, 0xffffffff, sext32(0x80000000)},
        // Truncation toward zero; the remainder has the dividend's sign.
        {INDEX_op_div_i32, uint64_t(-7), 2, uint64_t(-3)},
        {INDEX_op_rem_i32, uint64_t(-7), 2, uint64_t(-1)},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all the rows that differ.
    for (auto &c : cases) {
        EXPECT_EQ(do_constant_folding(c.op, c.x, c.y), c.want)
            << tcg_op_defs[c.op].name << std::hex << " x=0x" << c.x << " y=0x" << c.y;
    }
}

TEST(TcgFold, OneOperandOpsMatchTheHost)
{
    // Only the two ctpop rows need POPCNT, but the check comes before the table, so a host without
    // it skips the whole test.
    if (!oracle_features().popcnt) {
        GTEST_SKIP() << "the host lacks POPCNT";
    }
    // Ops with the same effect on the bits share one host function: ext32s serves ext32s_i64 and
    // ext_i32_i64, and ext32u serves three rows. For extrl_i64_i32 the zero-extended value from
    // ext32u still has to be sign-extended, which is why that row sets is32.
    const FoldCase cases[] = {
        {INDEX_op_not_i32, host::not32, true},
        {INDEX_op_not_i64, host::not64, false},
        {INDEX_op_neg_i32, host::neg32, true},
        {INDEX_op_neg_i64, host::neg64, false},
        {INDEX_op_ctpop_i32, host::popcnt32, true},
        {INDEX_op_ctpop_i64, host::popcnt64, false},
        {INDEX_op_ext8s_i32, host::ext8s32, true},
        {INDEX_op_ext8s_i64, host::ext8s64, false},
        {INDEX_op_ext16s_i32, host::ext16s32, true},
        {INDEX_op_ext16s_i64, host::ext16s64, false},
        {INDEX_op_ext8u_i32, host::ext8u, true},
        {INDEX_op_ext8u_i64, host::ext8u, false},
        {INDEX_op_ext16u_i32, host::ext16u, true},
        {INDEX_op_ext16u_i64, host::ext16u, false},
        {INDEX_op_ext32s_i64, host::ext32s, false},
        {INDEX_op_ext_i32_i64, host::ext32s, false},
        {INDEX_op_ext32u_i64, host::ext32u, false},
        {INDEX_op_extu_i32_i64, host::ext32u, false},
        {INDEX_op_extrl_i64_i32, host::ext32u, true},
        {INDEX_op_extrh_i64_i32, host::high32, true},
    };
    for (const FoldCase &c : cases) {
        // Only x varies the outcome here. The second operand is passed as 0 to both sides.
        for (auto [x, y] : operand_pairs()) {
            expect_matches_host(c, x, 0);
        }
    }
    // Only bit 63 set: the high half is held sign-extended.
    EXPECT_EQ(do_constant_folding(INDEX_op_extrh_i64_i32, 0x8000000000000000, 0),
              0xffffffff80000000);
}

TEST(TcgFold, BitCountsMatchTheHost)
{
    // Both flags are needed before running the instructions. On a CPU without LZCNT or TZCNT the
    // same encodings execute as BSR or BSF, which do not fault but give other answers: BSR of 1 is
    // 0, while a 32-bit LZCNT of 1 is 31.
    if (!oracle_features().lzcnt || !oracle_features().bmi1) {
        GTEST_SKIP() << "the host lacks LZCNT or TZCNT";
    }
    const FoldCase cases[] = {
        {INDEX_op_clz_i32, host::clz32, true},
        {INDEX_op_ctz_i32, host::ctz32, true},
        {INDEX_op_clz_i64, host::clz64, false},
        {INDEX_op_ctz_i64, host::ctz64, false},
    };
    // The second operand matters here, because it is the result when x is zero. In the 32-bit
    // forms it goes through the same sign extension as any result: for clz_i32 with x = 0 and y =
    // 0x80000000 the expected value is 0xffffffff80000000.
    for (const FoldCase &c : cases) {
        for (auto [x, y] : operand_pairs()) {
            expect_matches_host(c, x, y);
        }
    }
    // A zero input yields the second operand, for 32 bits the low half of
    // x deciding.
    EXPECT_EQ(do_constant_folding(INDEX_op_clz_i32, 0, 32), 32u);
    // The 64-bit value of x is non-zero, so a folder that tested all of x would count zeros
    // instead of returning 5.
    EXPECT_EQ(do_constant_folding(INDEX_op_clz_i32, 0xffffffff00000000, 5), 5u);
    EXPECT_EQ(do_constant_folding(INDEX_op_ctz_i64, 0, 7), 7u);
}

TEST(TcgFold, ShiftCountsWrapAtTheWidth)
{
    // The count is taken modulo the width: 33 & 31 = 1, so 1 << 1 = 2. The 64-bit case below works
    // the same way with 65 & 63 = 1.
    EXPECT_EQ(do_constant_folding(INDEX_op_shl_i32, 1, 33), 2u);
    EXPECT_EQ(do_constant_folding(INDEX_op_shl_i64, 1, 65), 2u);
    // Bit 31 is the sign for a 32-bit op, so shifting 0x80000000 right by 4 gives 0xf8000000, held
    // sign-extended. Treating x as a positive 64-bit number would give 0x08000000.
    EXPECT_EQ(do_constant_folding(INDEX_op_sar_i32, 0x80000000, 4), 0xfffffffff8000000);
    // The product is -6, whose upper 32 bits are all ones, and sign extension makes the whole word
    // ones. The unsigned high half of the same operands would be 2.
    EXPECT_EQ(do_constant_folding(INDEX_op_mulsh_i32, uint64_t(-2), 3), ~uint64_t(0));
}

TEST(TcgFold, OpsWithoutAFoldAreFatal)
{
    // A fatal error prints only where it was raised: in the folder.
    const char *fatal = "tcg-fold\\.cc:[0-9]+: tcg fatal error";
    // EXPECT_DEATH runs the call in a child process and matches its stderr as a regular
    // expression. The ^ and $ anchors demand that these two lines are the entire output, with
    // [^\n]* leaving room for a directory before the file name. The printed number is part of the
    // pattern, so a change to it fails the test.
    EXPECT_DEATH(do_constant_folding(INDEX_op_bswap32_i32, 1, 0),
                 "^Unrecognized operation 51 in do_constant_folding.\n"
                 "[^\n]*tcg-fold\\.cc:[0-9]+: tcg fatal error\n$");
    // The conditions ALWAYS and NEVER are rejected by the compare folders rather than answered.
    // The pattern requires the source file name in the message, so a death raised in another file
    // does not count as a pass.
    EXPECT_DEATH(fold_compare_values32(1, 2, TCG_COND_ALWAYS), fatal);
    EXPECT_DEATH(fold_compare_values64(1, 2, TCGCond(6)), fatal);
    EXPECT_DEATH(fold_compare_equal(TCG_COND_NEVER), fatal);
}

// CMP then SETcc on the host, for each condition.
int host_compare(uint64_t x, uint64_t y, TCGCond cond, bool is32)
{
    // SETcc writes one byte, hence the 8-bit variable, which is widened to int on return to match
    // the folder's 0 or 1.
    uint8_t r = 0;
// The macro is a complete case body: it picks the operand width, compares, stores the flag and
// ends with its own break, so the case labels below need none. The %k modifier names the 32-bit
// part of a register, which makes cmpl ignore the high halves. CMP takes its operands reversed in
// AT&T syntax, so "cmpq %2, %1" sets the flags for x - y.
#define HOST_SETCC(cc)                                                                 \
    if (is32) {                                                                        \
        asm("cmpl %k2, %k1\n\tset" cc " %0" : "=q"(r) : "r"(x), "r"(y) : "cc");        \
    } else {                                                                           \
        asm("cmpq %2, %1\n\tset" cc " %0" : "=q"(r) : "r"(x), "r"(y) : "cc");          \
    }                                                                                  \
    break;
    // Signed conditions use the l/g family, which reads the sign and overflow flags, and unsigned
    // ones use b/a, which reads the carry flag. Swapping the families changes the answer only when
    // the operands differ in their top bit, as with 5 and -1.
    switch (cond) {
    case TCG_COND_EQ:
        HOST_SETCC("e")
    case TCG_COND_NE:
        HOST_SETCC("ne")
    case TCG_COND_LT:
        HOST_SETCC("l")
    case TCG_COND_GE:
        HOST_SETCC("ge")
    case TCG_COND_LE:
        HOST_SETCC("le")
    case TCG_COND_GT:
        HOST_SETCC("g")
    case TCG_COND_LTU:
        HOST_SETCC("b")
    case TCG_COND_GEU:
        HOST_SETCC("ae")
    case TCG_COND_LEU:
        HOST_SETCC("be")
    case TCG_COND_GTU:
        HOST_SETCC("a")
    default:
        // Reached for a condition without a SETcc mapping above, so a new entry in ordered_conds
        // needs a case here as well.
        abort();
    }
#undef HOST_SETCC
    return r;
}

// These are the conditions that host_compare can evaluate. ALWAYS and NEVER are left out because
// they do not depend on the operands.
const TCGCond ordered_conds[] = {TCG_COND_EQ, TCG_COND_NE,  TCG_COND_LT,  TCG_COND_GE,
                                 TCG_COND_LE, TCG_COND_GT,  TCG_COND_LTU, TCG_COND_GEU,
                                 TCG_COND_LEU, TCG_COND_GTU};

// Each pair is compared at both widths, since the answers can differ: 0x100000000 and 0 are equal
// as 32-bit values but not as 64-bit ones.
TEST(TcgFold, ComparisonsMatchTheHost)
{
    for (TCGCond cond : ordered_conds) {
        for (auto [x, y] : operand_pairs()) {
            // Here ASSERT_EQ stands directly in the test body, so the first mismatch ends the
            // whole test, unlike in the tests that go through expect_matches_host().
            ASSERT_EQ(fold_compare_values32(x, y, cond), host_compare(x, y, cond, true))
                << std::hex << x << " " << y << " cond " << int(cond);
            ASSERT_EQ(fold_compare_values64(x, y, cond), host_compare(x, y, cond, false))
                << std::hex << x << " " << y << " cond " << int(cond);
        }
        // A value compared with itself.
        EXPECT_EQ(fold_compare_equal(cond), host_compare(5, 5, cond, false)) << int(cond);
    }
    // 0xffffffff is the larger unsigned value but the smaller signed one.
    EXPECT_EQ(fold_compare_values32(5, uint64_t(-1), TCG_COND_LTU), 1);
    // As signed values this asks whether 5 < -1, which is false. Together with the line above it
    // shows that the two conditions are not confused for the same bits.
    EXPECT_EQ(fold_compare_values32(5, uint64_t(-1), TCG_COND_LT), 0);
}

// The field functions against BEXTR, PDEP and a pair of host shifts.
TEST(TcgFold, BitFieldsMatchTheHost)
{
    // BEXTR belongs to BMI1 and PDEP to BMI2, and both raise an invalid opcode fault on a CPU
    // without them, so the check has to come before the loops.
    if (!oracle_features().bmi1 || !oracle_features().bmi2) {
        GTEST_SKIP() << "the host lacks BMI1 or BMI2";
    }
    std::mt19937_64 rng(42);
    for (int start = 0; start < 64; start++) {
        // The bound visits each valid field once, including length 64 at start 0: 64 + 63 + ... +
        // 1 = 2080 combinations. Each gets fresh random words from the seeded generator.
        for (int length = 1; length <= 64 - start; length++) {
            uint64_t value = rng(), field = rng();
            // BEXTR takes the start in bits 0 to 7 of its control word and the length in bits 8 to
            // 15. A field of 8 bits at bit 4 gives 0x804.
            uint64_t ctl = uint64_t(start) | uint64_t(length) << 8;
            uint64_t ext;
            asm("bextrq %2, %1, %0" : "=r"(ext) : "r"(value), "r"(ctl) : "cc");
            ASSERT_EQ(extract64(value, start, length), ext) << start << "," << length;

            // A shift by 64 is undefined in C++, so the full-width mask is a separate case; start
            // is 0 there. Otherwise start 4 and length 8 give ((1 << 8) - 1) << 4 = 0xff0.
            uint64_t mask = length == 64 ? ~uint64_t(0) : ((uint64_t(1) << length) - 1) << start;
            uint64_t dep;
            // PDEP scatters the low bits of field into the set positions of the mask. With one
            // contiguous mask this amounts to shifting field to start and dropping the bits above
            // length, so oversized field values are covered too.
            asm("pdepq %2, %1, %0" : "=r"(dep) : "r"(field), "r"(mask));
            // The expected word keeps value outside the mask and takes the deposited bits inside
            // it. As dep has no bits outside the mask, the OR cannot disturb the bits that were
            // kept.
            ASSERT_EQ(deposit64(value, start, length, field), (value & ~mask) | dep)
                << start << "," << length;

            uint64_t sx = value;
            // The first count moves the top bit of the field to bit 63 and the second brings its
            // lowest bit down to bit 0. For start 4 and length 8 they are 52 and 56: bit 11 moves
            // to 63, then bit 56 moves to 0. With length at least 1, neither count exceeds 63.
            uint8_t up = uint8_t(64 - length - start), down = uint8_t(64 - length);
            // Both variable shifts take their count from CL, so the second count is loaded between
            // them. That overwrites the register holding up, which is why up is declared as "+c"
            // rather than as a plain input. SAR instead of SHR fills the high bits with the
            // field's sign.
            asm("shlq %%cl, %0\n\tmovb %2, %%cl\n\tsarq %%cl, %0"
                : "+r"(sx), "+c"(up)
                : "r"(down)
                : "cc");
            ASSERT_EQ(uint64_t(sextract64(value, start, length)), sx) << start << "," << length;
        }
    }
}

TEST(TcgFold, BitFieldsOutsideTheWordAreAssertions)
{
    if (!asserts_on) {
        GTEST_SKIP() << "assertions are compiled out";
    }
    // This is matched against the text of the failed assertion on stderr, so rewording the
    // condition in the field functions means changing it here too. The three calls below each
    // break one part: length 0, then length 5 where only 64 - 60 = 4 bits remain, then a negative
    // start.
    const char *msg = "start >= 0 && length > 0 && length <= 64 - start";
    EXPECT_DEATH(extract64(1, 0, 0), msg);
    EXPECT_DEATH(deposit64(1, 60, 5, 1), msg);
    EXPECT_DEATH(sextract64(1, -1, 4), msg);
}

// ---------------------------------------------------------------------------
// Comparison proofs of the optimizer: setcond, brcond, movcond and the
// double-word comparisons decided from constants, copies and zero.

struct ProofCase {
    // Printed when the op list differs, to tell which row of a test failed.
    const char *what;
    // Emits the ops to be optimized, using the globals it is handed. Temps and labels created
    // inside it show up in the expected text as tmp0, tmp1 and L0.
    std::function<void(const TestGlobals &)> emit;
    // The text of the whole op list after optimizing, not just the op of interest. It therefore
    // also pins the constant loads that stay in the list and the order of the ops.
    const char *after;
};

void check_proofs(const std::vector<ProofCase> &cases)
{
    for (const ProofCase &c : cases) {
        // Starting over for each case keeps constants and copies learned in one case out of the
        // next, and lets the expected texts count temps and labels from 0.
        const TestGlobals &g = test_tcg_start();
        c.emit(g);
        // The order is fixed: ops are emitted into tcg_ctx, optimized in place there, and then
        // printed. EXPECT_EQ allows the remaining cases to run after a difference.
        tcg_optimize(tcg_ctx);
        EXPECT_EQ(op_list_text(tcg_ctx), c.after) << c.what;
    }
}

TCGv_i32 const32(const TestGlobals &g, TCGv_i32 t, int32_t v)
{
    // Returning t lets a caller load the constant and name the operand in one expression, as the
    // add2 and sub2 cases do.
    tcg_gen_movi_i32(t, v);
    return t;
}

TEST(TcgFoldProof, SetcondOfKnownOperands)
{
    using G = const TestGlobals &;
    check_proofs({
        {"ltu of constants",
         [](G g) {
             tcg_gen_movi_i32(g.a, 5);
             tcg_gen_movi_i32(g.b, -1);
             // The same operands give 1 here and 0 with LT in the next case: -1 is 0xffffffff as
             // an unsigned value, above 5, but below 5 as a signed one.
             tcg_gen_op3i_i32(INDEX_op_setcond_i32, g.r, g.a, g.b, TCG_COND_LTU);
         },
         "movi_i32 a,5; movi_i32 b,-1; movi_i32 r,1"},
        {"lt of constants",
         [](G g) {
             tcg_gen_movi_i32(g.a, 5);
             tcg_gen_movi_i32(g.b, -1);
             tcg_gen_op3i_i32(INDEX_op_setcond_i32, g.r, g.a, g.b, TCG_COND_LT);
         },
         "movi_i32 a,5; movi_i32 b,-1; movi_i32 r,0"},
        {"64-bit compare sees the high halves",
         [](G g) {
             // The low halves of both constants are 1, so a comparison of 32 bits would call them
             // equal and produce 1 instead of 0.
             tcg_gen_movi_i64(g.A, int64_t(0x100000001));
             tcg_gen_movi_i64(g.B, 1);
             tcg_gen_op3i_i64(INDEX_op_setcond_i64, g.R, g.A, g.B, TCG_COND_EQ);
         },
         "movi_i64 A,4294967297; movi_i64 B,1; movi_i64 R,0"},
        {"geu against zero",
         [](G g) {
             TCGv_i64 z = tcg_const_i64(0);
             // A is unknown, yet no unsigned value is below 0, so GEU is proved true, and LTU in
             // the next case is proved false by the same argument.
             tcg_gen_op3i_i64(INDEX_op_setcond_i64, g.R, g.A, z, TCG_COND_GEU);
         },
         "movi_i64 tmp0,0; movi_i64 R,1"},
        {"ltu against zero",
         [](G g) {
             TCGv_i64 z = tcg_const_i64(0);
             tcg_gen_op3i_i64(INDEX_op_setcond_i64, g.R, g.A, z, TCG_COND_LTU);
         },
         "movi_i64 tmp0,0; movi_i64 R,0"},
        {"lt against zero stays",
         [](G g) {
             TCGv_i64 z = tcg_const_i64(0);
             // A signed comparison with 0 depends on the sign bit of A, which is not known, so the
             // op has to survive unchanged.
             tcg_gen_op3i_i64(INDEX_op_setcond_i64, g.R, g.A, z, TCG_COND_LT);
         },
         "movi_i64 tmp0,0; setcond_i64 R,A,tmp0,lt"},
        {"zero first is swapped",
         [](G g) {
             TCGv_i32 z = tcg_const_i32(0);
             // 0 <= a unsigned is the same as a >= 0 unsigned once the operands are exchanged, and
             // that is true for any a. The swap has to turn LEU into GEU; keeping LEU would ask
             // whether a is 0.
             tcg_gen_op3i_i32(INDEX_op_setcond_i32, g.r, z, g.a, TCG_COND_LEU);
         },
         "movi_i32 tmp0,0; movi_i32 r,1"},
        {"copies compare equal",
         [](G g) {
             TCGv_i32 t = tcg_temp_new_i32();
             tcg_gen_mov_i32(t, g.a);
             // Nothing is known about the value, only that t is a copy of a. LE includes equality,
             // so the result is 1.
             tcg_gen_op3i_i32(INDEX_op_setcond_i32, g.r, t, g.a, TCG_COND_LE);
         },
         "mov_i32 tmp0,a; movi_i32 r,1"},
    });
}

TEST(TcgFoldProof, BrcondOfKnownOperands)
{
    using G = const TestGlobals &;
    check_proofs({
        {"ge of a temp with itself is taken",
         [](G g) { tcg_gen_brcond_i64(TCG_COND_GE, g.A, g.A, gen_new_label()); }, "br L0"},
        {"lt of a temp with itself is removed",
         [](G g) { tcg_gen_brcond_i64(TCG_COND_LT, g.A, g.A, gen_new_label()); }, ""},
        {"copies of one ring",
         [](G g) {
             TCGv_i64 t = tcg_temp_new_i64();
             tcg_gen_mov_i64(t, g.A);
             // The copy makes both sides equal, and GTU is false for equal values, so the branch
             // disappears and only the mov is left.
             tcg_gen_brcond_i64(TCG_COND_GTU, t, g.A, gen_new_label());
         },
         "mov_i64 tmp0,A"},
        {"constants decide",
         [](G g) {
             tcg_gen_movi_i32(g.a, -3);
             // -3 < 2 holds as a signed comparison, so the branch becomes an unconditional br. The
             // load of the immediate 2 into its temp stays in the list.
             tcg_gen_brcondi_i32(TCG_COND_LT, g.a, 2, gen_new_label());
         },
         "movi_i32 a,-3; movi_i32 tmp0,2; br L0"},
        {"undecided stays and forgets",
         [](G g) {
             TCGLabel *l = gen_new_label();
             tcg_gen_movi_i32(g.b, 4);
             // a is unknown, so the branch may or may not be taken. After it the optimizer no
             // longer uses b = 4: the add keeps b and tmp0 as operands, where folding would have
             // given movi_i32 r,5.
             tcg_gen_brcond_i32(TCG_COND_EQ, g.a, g.b, l);
             tcg_gen_addi_i32(g.r, g.b, 1);
         },
         "movi_i32 b,4; brcond_i32 a,b,eq,L0; movi_i32 tmp0,1; add_i32 r,b,tmp0"},
    });
}

TEST(TcgFoldProof, MovcondOfKnownOperands)
{
    using G = const TestGlobals &;
    check_proofs({
        {"decided true",
         [](G g) { tcg_gen_movcond_i32(TCG_COND_EQ, g.r, g.a, g.a, g.c, g.d); }, "mov_i32 r,c"},
        {"decided false",
         [](G g) { tcg_gen_movcond_i64(TCG_COND_NE, g.R, g.A, g.A, g.C, g.D); }, "mov_i64 R,D"},
        {"decided into its own value is removed",
         [](G g) { tcg_gen_movcond_i32(TCG_COND_LTU, g.r, g.a, g.a, g.c, g.r); }, ""},
        {"0 and 1 become an inverted setcond",
         [](G g) {
             TCGv_i32 zero = tcg_const_i32(0), one = tcg_const_i32(1);
             // r is 0 when a < b and 1 otherwise, which is the truth value of a >= b. That is why
             // LT has to turn into its inverse GE.
             tcg_gen_movcond_i32(TCG_COND_LT, g.r, g.a, g.b, zero, one);
         },
         "movi_i32 tmp0,0; movi_i32 tmp1,1; setcond_i32 r,a,b,ge"},
        {"1 and 0 become a setcond",
         [](G g) {
             TCGv_i64 one = tcg_const_i64(1), zero = tcg_const_i64(0);
             // With 1 for true and 0 for false the result already is the truth value, so the
             // condition is kept as it stands.
             tcg_gen_movcond_i64(TCG_COND_GTU, g.R, g.A, g.B, one, zero);
         },
         "movi_i64 tmp0,1; movi_i64 tmp1,0; setcond_i64 R,A,B,gtu"},
        {"other constants stay",
         [](G g) {
             TCGv_i32 two = tcg_const_i32(2), one = tcg_const_i32(1);
             tcg_gen_movcond_i32(TCG_COND_LT, g.r, g.a, g.b, two, one);
         },
         "movi_i32 tmp0,2; movi_i32 tmp1,1; movcond_i32 r,a,b,tmp0,tmp1,lt"},
        {"constant true value comes first",
         [](G g) {
             TCGv_i32 k = tcg_const_i32(9);
             // Exchanging the two values keeps the meaning only if the condition is inverted as
             // well: "c if a < b, else 9" equals "9 if a >= b, else c".
             tcg_gen_movcond_i32(TCG_COND_LT, g.r, g.a, g.b, g.c, k);
         },
         "movi_i32 tmp0,9; movcond_i32 r,a,b,tmp0,c,ge"},
        {"destination becomes the false value",
         [](G g) { tcg_gen_movcond_i32(TCG_COND_LT, g.r, g.a, g.b, g.r, g.c); },
         "movcond_i32 r,a,b,c,r,ge"},
    });
}

TEST(TcgFoldProof, DoubleWordArithmeticOfConstants)
{
    using G = const TestGlobals &;
    check_proofs({
        {"add2 carries into the high word",
         [](G g) {
             TCGv_i32 al = const32(g, g.a, -1), ah = const32(g, g.b, 0);
             TCGv_i32 bl = const32(g, g.c, 1), bh = const32(g, g.d, 0);
             // The pair is 0x00000000ffffffff + 1 = 0x0000000100000000, so the low word is 0 and
             // the carry makes the high word 1. In the expected text the high result r2 is written
             // before the low result r.
             tcg_gen_add2_i32(g.r, g.r2, al, ah, bl, bh);
         },
         "movi_i32 a,-1; movi_i32 b,0; movi_i32 c,1; movi_i32 d,0; movi_i32 r2,1; "
         "movi_i32 r,0"},
        {"sub2 borrows",
         [](G g) {
             TCGv_i32 al = const32(g, g.a, 0), ah = const32(g, g.b, 1);
             TCGv_i32 bl = const32(g, g.c, 1), bh = const32(g, g.d, 0);
             // 0x0000000100000000 - 1 = 0x00000000ffffffff. The low word wraps to -1 and the
             // borrow takes the high word from 1 to 0.
             tcg_gen_sub2_i32(g.r, g.r2, al, ah, bl, bh);
         },
         "movi_i32 a,0; movi_i32 b,1; movi_i32 c,1; movi_i32 d,0; movi_i32 r2,0; "
         "movi_i32 r,-1"},
        {"mulu2 of constants",
         [](G g) {
             tcg_gen_movi_i32(g.a, -1);
             tcg_gen_movi_i32(g.b, -1);
             // As unsigned values this is 0xffffffff squared, 0xfffffffe00000001: the high word is
             // -2 and the low word 1. A signed product of the same bits would be 1 with a high
             // word of 0.
             tcg_gen_mulu2_i32(g.r, g.r2, g.a, g.b);
         },
         "movi_i32 a,-1; movi_i32 b,-1; movi_i32 r2,-2; movi_i32 r,1"},
        {"muls2 is not folded",
         [](G g) {
             tcg_gen_movi_i32(g.a, -1);
             tcg_gen_movi_i32(g.b, -1);
             // Both operands are known constants, yet the op is expected to remain in the list as
             // emitted.
             tcg_gen_muls2_i32(g.r, g.r2, g.a, g.b);
         },
         "movi_i32 a,-1; movi_i32 b,-1; muls2_i32 r,r2,a,b"},
        {"add2 with an unknown half stays",
         [](G g) {
             tcg_gen_movi_i32(g.b, 0);
             // Three of the four input halves are the known constant 0, but the low half a is not
             // known, so the op stays.
             tcg_gen_add2_i32(g.r, g.r2, g.a, g.b, g.b, g.b);
         },
         "movi_i32 b,0; add2_i32 r,r2,a,b,b,b"},
    });
}

// brcond2_i32 (al, ah, bl, bh, cond, label) and setcond2_i32 are not
// emitted on this host, so the tests build them directly.
void gen_brcond2(TCGv_i32 al, TCGv_i32 ah, TCGv_i32 bl, TCGv_i32 bh, TCGCond cond, TCGLabel *l)
{
    // The argument order is the contract with the optimizer: both halves of the first value, both
    // halves of the second, low before high, then the condition and the label.
    tcg_gen_op6(INDEX_op_brcond2_i32, tcg_handle_arg(al), tcg_handle_arg(ah), tcg_handle_arg(bl),
                tcg_handle_arg(bh), cond, label_arg(l));
}

void gen_setcond2(TCGv_i32 r, TCGv_i32 al, TCGv_i32 ah, TCGv_i32 bl, TCGv_i32 bh, TCGCond cond)
{
    // The result comes first, so the four halves sit one position later than in brcond2_i32, and
    // the condition takes the last place.
    tcg_gen_op6(INDEX_op_setcond2_i32, tcg_handle_arg(r), tcg_handle_arg(al), tcg_handle_arg(ah),
                tcg_handle_arg(bl), tcg_handle_arg(bh), cond);
}

TEST(TcgFoldProof, Brcond2)
{
    using G = const TestGlobals &;
    check_proofs({
        {"constant pairs decide",
         [](G g) {
             tcg_gen_movi_i32(g.a, 0);
             tcg_gen_movi_i32(g.b, 1);
             tcg_gen_movi_i32(g.c, -1);
             tcg_gen_movi_i32(g.d, 0);
             // The values are 0x0000000100000000 and 0x00000000ffffffff, so GTU holds and the
             // branch is taken. The low words alone, 0 and 0xffffffff, would give the opposite
             // answer.
             gen_brcond2(g.a, g.b, g.c, g.d, TCG_COND_GTU, gen_new_label());
         },
         "movi_i32 a,0; movi_i32 b,1; movi_i32 c,-1; movi_i32 d,0; br L0"},
        {"ltu against zero is never taken",
         [](G g) {
             tcg_gen_movi_i32(g.c, 0);
             // c serves as both halves of the zero. No unsigned 64-bit value is below 0, so the
             // branch goes away although a and b are unknown.
             gen_brcond2(g.a, g.b, g.c, g.c, TCG_COND_LTU, gen_new_label());
         },
         "movi_i32 c,0"},
        {"lt against zero tests the high half",
         [](G g) {
             tcg_gen_movi_i32(g.c, 0);
             tcg_gen_movi_i32(g.d, 0);
             // The sign of the double word is the top bit of its high half, so b < 0 decides the
             // comparison and the low half a is not needed.
             gen_brcond2(g.a, g.b, g.c, g.d, TCG_COND_LT, gen_new_label());
         },
         "movi_i32 c,0; movi_i32 d,0; brcond_i32 b,d,lt,L0"},
        {"eq with equal low halves tests the high halves",
         [](G g) { gen_brcond2(g.a, g.b, g.a, g.d, TCG_COND_EQ, gen_new_label()); },
         "brcond_i32 b,d,eq,L0"},
        {"eq with different low constants is removed",
         [](G g) {
             tcg_gen_movi_i32(g.a, 1);
             tcg_gen_movi_i32(g.c, 2);
             // One differing half is enough to rule out equality, so the unknown high halves b and
             // d do not matter. The NE case further down uses the same fact to make the branch
             // unconditional.
             gen_brcond2(g.a, g.b, g.c, g.d, TCG_COND_EQ, gen_new_label());
         },
         "movi_i32 a,1; movi_i32 c,2"},
        {"eq with equal high halves tests the low halves",
         [](G g) { gen_brcond2(g.a, g.b, g.c, g.b, TCG_COND_EQ, gen_new_label()); },
         "brcond_i32 a,c,eq,L0"},
        {"ne with different low constants is taken",
         [](G g) {
             tcg_gen_movi_i32(g.a, 1);
             tcg_gen_movi_i32(g.c, 2);
             gen_brcond2(g.a, g.b, g.c, g.d, TCG_COND_NE, gen_new_label());
         },
         "movi_i32 a,1; movi_i32 c,2; br L0"},
        {"ne with equal high halves tests the low halves",
         [](G g) { gen_brcond2(g.a, g.b, g.c, g.b, TCG_COND_NE, gen_new_label()); },
         "brcond_i32 a,c,ne,L0"},
        {"nothing known stays",
         [](G g) { gen_brcond2(g.a, g.b, g.c, g.d, TCG_COND_LE, gen_new_label()); },
         "brcond2_i32 a,b,c,d,le,L0"},
    });
}

TEST(TcgFoldProof, Setcond2)
{
    using G = const TestGlobals &;
    check_proofs({
        {"constant pairs decide",
         [](G g) {
             tcg_gen_movi_i32(g.a, -1);
             tcg_gen_movi_i32(g.b, -1);
             tcg_gen_movi_i32(g.c, 0);
             tcg_gen_movi_i32(g.d, 0);
             // All four halves are known: -1 < 0 as a signed 64-bit comparison, so the result is
             // 1.
             gen_setcond2(g.r, g.a, g.b, g.c, g.d, TCG_COND_LT);
         },
         "movi_i32 a,-1; movi_i32 b,-1; movi_i32 c,0; movi_i32 d,0; movi_i32 r,1"},
        {"same pair",
         [](G g) { gen_setcond2(g.r, g.a, g.b, g.a, g.b, TCG_COND_GEU); }, "movi_i32 r,1"},
        {"ge against zero tests the high half",
         [](G g) {
             tcg_gen_movi_i32(g.c, 0);
             // As with the branch form, only the sign of b matters: the pair is at least 0 exactly
             // when its high half is.
             gen_setcond2(g.r, g.a, g.b, g.c, g.c, TCG_COND_GE);
         },
         "movi_i32 c,0; setcond_i32 r,b,c,ge"},
        {"eq with different high constants still compares the high halves",
         [](G g) {
             tcg_gen_movi_i32(g.b, 1);
             tcg_gen_movi_i32(g.d, 2);
             // The expected op compares b = 1 with d = 2, so it yields 0 at run time, which is the
             // right answer whatever the low halves hold. The case pins that this answer is left
             // to a setcond_i32 rather than folded to a constant.
             gen_setcond2(g.r, g.a, g.b, g.c, g.d, TCG_COND_EQ);
         },
         "movi_i32 b,1; movi_i32 d,2; setcond_i32 r,b,d,eq"},
        {"eq with equal high halves tests the low halves",
         [](G g) { gen_setcond2(g.r, g.a, g.b, g.c, g.b, TCG_COND_EQ); },
         "setcond_i32 r,a,c,eq"},
        {"ne with different low constants is 1",
         [](G g) {
             tcg_gen_movi_i32(g.a, 1);
             tcg_gen_movi_i32(g.c, 2);
             // The low words 1 and 2 already differ, so the pairs are unequal for any b and d.
             gen_setcond2(g.r, g.a, g.b, g.c, g.d, TCG_COND_NE);
         },
         "movi_i32 a,1; movi_i32 c,2; movi_i32 r,1"},
        {"ne with equal low halves tests the high halves",
         [](G g) { gen_setcond2(g.r, g.a, g.b, g.a, g.d, TCG_COND_NE); },
         "setcond_i32 r,b,d,ne"},
        {"the result is known to be 0 or 1",
         [](G g) {
             gen_setcond2(g.r, g.a, g.b, g.a, g.d, TCG_COND_NE);
             // The equal low halves reduce the first op to a setcond_i32, whose result has only
             // bit 0 possibly set. ANDing it with 1 then changes nothing, so the op becomes a
             // plain copy, while the load of the constant 1 stays.
             tcg_gen_andi_i32(g.r2, g.r, 1);
         },
         "setcond_i32 r,b,d,ne; movi_i32 tmp0,1; mov_i32 r2,r"},
    });
}

} // namespace
