// The op lists of the vector op emitters: what each appends, what the
// backend expands, and which temps they leave behind (none).
#include "util/osdep.h"

#include "tcg/i386/tcg-host-probe.h"
#include "tcg/tcg-op-vec.h"
#include "tcg/tcg-op.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tcg-test-util.h"

namespace {

// One row of the table: emit runs on a freshly started op list, and ops is the exact text expected
// afterwards, one line per op with a leading space. Each emit frees the temps it allocated, so
// check can put a nonzero count down to the emitter.
struct VecEmitCase {
    const char *what;
    std::function<void()> emit;
    const char *ops;
};

std::string op_lines()
{
    return tcgtest::logged_ops(tcg_ctx);
}

class VecEmitTest : public ::testing::Test {
  protected:
    // A skip here keeps the test body from running, which matters because the expected texts name
    // x86 vector ops. The death tests share this fixture through the alias, so they are skipped as
    // well.
    void SetUp() override
    {
        tcgtest::init();
        if (!(tcg_host_probed_features() & TCG_HOST_AVX2)) {
            GTEST_SKIP() << "the host has no AVX2";
        }
    }
    // Both checks are non-fatal, so a bad case reports its leak and its op list together and the
    // table carries on.
    void check(const VecEmitCase &c)
    {
        tcgtest::start();
        c.emit();
        EXPECT_EQ(tcg_check_temp_count(), 0) << c.what << ": a scratch temp leaked";
        EXPECT_EQ(op_lines(), c.ops) << c.what;
    }
};

// tmp0.. are the case's own temps, allocated first.
TEST_F(VecEmitTest, EmittersAppendTheirOps)
{
    const VecEmitCase cases[] = {
        {"shift by 0 is a move",
         [] {
             // Declarators are initialised left to right, so r is tmp0 and a is tmp1, as the
             // expected text assumes. The emitter's own temps are numbered after them.
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128), a = tcg_temp_new_vec(TCG_TYPE_V128);
             tcg_gen_shli_vec(MO_32, r, a, 0);
             // The second shift has the same source and destination, so it must append nothing:
             // the single mov_vec comes from the first.
             tcg_gen_shli_vec(MO_32, r, r, 0);
             tcg_temp_free_vec(r);
             tcg_temp_free_vec(a);
         },
         " mov_vec v128,e8,tmp0,tmp1\n"},
        {"word shift: one op",
         [] {
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
             tcg_gen_shri_vec(MO_16, r, r, 5);
             tcg_temp_free_vec(r);
         },
         " shri_vec v128,e16,tmp0,tmp0,$0x5\n"},
        {"byte shift right: unpack, word shifts by k + 8, pack",
         [] {
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128), a = tcg_temp_new_vec(TCG_TYPE_V128);
             // Unpacking a byte with itself makes a word holding it twice, and a word shift by 3 +
             // 8 = 11 drops the lower copy. For 0xf0: 0xf0f0 >> 11 = 0x1e = 0xf0 >> 3. Each word
             // then fits a byte, so the saturating pack changes nothing.
             tcg_gen_shri_vec(MO_8, r, a, 3);
             tcg_temp_free_vec(r);
             tcg_temp_free_vec(a);
         },
         " x86_punpckl_vec v128,e8,tmp2,tmp1,tmp1\n"
         " x86_punpckh_vec v128,e8,tmp3,tmp1,tmp1\n"
         " shri_vec v128,e16,tmp2,tmp2,$0xb\n"
         " shri_vec v128,e16,tmp3,tmp3,$0xb\n"
         " x86_packus_vec v128,e8,tmp0,tmp2,tmp3\n"},
        {"byte constants replicate the low byte",
         [] {
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V64);
             // Constants are cut to the element width first: 0x1ab leaves 0xab, and 0x12345 leaves
             // 0x2345. The op is an e64 dupi_vec whatever element size was asked for.
             tcg_gen_dup8i_vec(r, 0x1ab);
             tcg_gen_dup16i_vec(r, 0x12345);
             tcg_gen_dupi_vec(MO_32, r, 0x87654321);
             tcg_temp_free_vec(r);
         },
         " dupi_vec v64,e64,tmp0,$0xabababababababab\n"
         " dupi_vec v64,e64,tmp0,$0x2345234523452345\n"
         " dupi_vec v64,e64,tmp0,$0x8765432187654321\n"},
        {"low store of a 256-bit register",
         [] {
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V256);
             // The op takes its width from the last argument, v64, not from the v256 register.
             tcg_gen_stl_vec(r, cpu_env, 0x10, TCG_TYPE_V64);
             tcg_temp_free_vec(r);
         },
         " st_vec v64,e8,tmp0,env,$0x10\n"},
        {"not: xor with an all-ones temp of the same width",
         [] {
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V256);
             tcg_gen_not_vec(0, r, r);
             tcg_temp_free_vec(r);
         },
         " dupi_vec v256,e64,tmp1,$0xffffffffffffffff\n"
         " xor_vec v256,e8,tmp0,tmp0,tmp1\n"},
        {"neg: subtraction from zero",
         [] {
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
             tcg_gen_neg_vec(MO_16, r, r);
             tcg_temp_free_vec(r);
         },
         " dupi_vec v128,e64,tmp1,$0x0\n"
         " sub_vec v128,e16,tmp0,tmp1,tmp0\n"},
        {"unsigned byte compare: biased, swapped, greater-than",
         [] {
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128), a = tcg_temp_new_vec(TCG_TYPE_V128),
                      b = tcg_temp_new_vec(TCG_TYPE_V128);
             // a < b is emitted as b > a. Subtracting 0x80 keeps unsigned order under a signed
             // compare: for a = 1 and b = 0xff the biased values are -127 and 127. b is biased
             // first because the biased a then overwrites the constant in tmp4.
             tcg_gen_cmp_vec(TCG_COND_LTU, MO_8, r, a, b);
             tcg_temp_free_vec(r);
             tcg_temp_free_vec(a);
             tcg_temp_free_vec(b);
         },
         " dupi_vec v128,e64,tmp4,$0x8080808080808080\n"
         " sub_vec v128,e8,tmp3,tmp2,tmp4\n"
         " sub_vec v128,e8,tmp4,tmp1,tmp4\n"
         " cmp_vec v128,e8,tmp0,tmp3,tmp4,gt\n"},
        {"not-equal: equal, then not",
         [] {
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V64), a = tcg_temp_new_vec(TCG_TYPE_V64);
             tcg_gen_cmp_vec(TCG_COND_NE, MO_32, r, a, a);
             tcg_temp_free_vec(r);
             tcg_temp_free_vec(a);
         },
         " cmp_vec v64,e32,tmp0,tmp1,tmp1,eq\n"
         " dupi_vec v64,e64,tmp2,$0xffffffffffffffff\n"
         " xor_vec v64,e8,tmp0,tmp0,tmp2\n"},
        {"sari of qwords by 32: dword shift by 32, unchecked, and a blend",
         [] {
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V256);
             // The arithmetic shift must come first, since the logical one overwrites tmp0. Mask
             // 0xaa then takes the odd dwords, pure sign bits, from tmp1, while the even ones hold
             // the old high halves.
             tcg_gen_sari_vec(MO_64, r, r, 32);
             tcg_temp_free_vec(r);
         },
         " sari_vec v256,e32,tmp1,tmp0,$0x20\n"
         " shri_vec v256,e64,tmp0,tmp0,$0x20\n"
         " x86_blend_vec v256,e32,tmp0,tmp0,tmp1,$0xaa\n"},
        {"sari of qwords by 33: the sign mask shifted in",
         [] {
             TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V256);
             // Zero greater than x gives all ones for a negative x. That mask, shifted left by 64
             // - 33 = 31, fills the 33 bits vacated by the logical shift.
             tcg_gen_sari_vec(MO_64, r, r, 33);
             tcg_temp_free_vec(r);
         },
         " dupi_vec v256,e64,tmp2,$0x0\n"
         " cmp_vec v256,e64,tmp1,tmp2,tmp0,gt\n"
         " shri_vec v256,e64,tmp0,tmp0,$0x21\n"
         " shli_vec v256,e64,tmp1,tmp1,$0x1f\n"
         " or_vec v256,e8,tmp0,tmp0,tmp1\n"},
    };
    for (const auto &c : cases) {
        check(c);
    }
}

TEST_F(VecEmitTest, SupportAnswers)
{
    // In want, 0 goes with ops that need another sequence, such as neg, which the table above
    // shows as a subtraction. -1 goes with ops the backend may expand, such as the byte shifts,
    // and 1 with ops it takes as they are.
    struct {
        TCGOpcode op;
        TCGType type;
        unsigned vece;
        int want;
    } cases[] = {
        {INDEX_op_add_vec, TCG_TYPE_V64, MO_8, 1},
        {INDEX_op_cmp_vec, TCG_TYPE_V128, MO_32, -1},
        {INDEX_op_shli_vec, TCG_TYPE_V128, MO_8, -1},
        {INDEX_op_shri_vec, TCG_TYPE_V256, MO_64, 1},
        {INDEX_op_sari_vec, TCG_TYPE_V128, MO_64, 0},
        {INDEX_op_sari_vec, TCG_TYPE_V256, MO_64, -1},
        {INDEX_op_sari_vec, TCG_TYPE_V64, MO_8, -1},
        {INDEX_op_mul_vec, TCG_TYPE_V128, MO_8, -1},
        {INDEX_op_mul_vec, TCG_TYPE_V128, MO_64, 0},
        {INDEX_op_mul_vec, TCG_TYPE_V256, MO_32, 1},
        {INDEX_op_neg_vec, TCG_TYPE_V128, MO_8, 0},
        {INDEX_op_orc_vec, TCG_TYPE_V128, MO_8, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tcg_vec_op_support(c.op, c.type, c.vece), c.want)
            << tcg_op_defs[c.op].name << " type " << int(c.type) << " vece " << c.vece;
    }
}

using VecEmitDeathTest = VecEmitTest;

// Each statement runs in a child process, so it starts its own op list and its abort leaves this
// process untouched.
TEST_F(VecEmitDeathTest, MisuseIsRefused)
{
    // For bytes the limit is 8 << 0 = 8, so 8 is the smallest count refused.
    EXPECT_DEATH(
        {
            tcgtest::start();
            TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
            tcg_gen_shli_vec(MO_8, r, r, 8);
        },
        "i >= 0 && i < \\(8 << vece\\)");
    // The sources are narrower than the 256-bit result that sets the width of the op.
    EXPECT_DEATH(
        {
            tcgtest::start();
            TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V256);
            TCGv_vec a = tcg_temp_new_vec(TCG_TYPE_V128);
            tcg_gen_add_vec(MO_8, r, a, a);
        },
        "at->base_type >= type");
    EXPECT_DEATH(
        {
            tcgtest::start();
            TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
            tcg_gen_stl_vec(r, cpu_env, 0, TCG_TYPE_V256);
        },
        "low_type <= vtype\\(r\\)");
}

}  // namespace
