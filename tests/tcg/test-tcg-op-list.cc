// The op list, helper-call ops, the op-definition table and the parsed
// register constraints.
#include "util/osdep.h"

#include "../../tcg/tcg-internal.h"
#include "tcg-test-util.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tcgtest;

namespace {

uint64_t helper_six(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f)
{
    return a + b + c + d + e + f;
}

void helper_sink(uint64_t a) {}

const HelperInfo op_list_test_helpers[] = {
    {reinterpret_cast<void *>(helper_six), "six", HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS, 0},
    {reinterpret_cast<void *>(helper_sink), "sink", HELPER_NO_WRITE_GLOBALS, 0},
};
TCG_HELPER_TABLE(op_list_test_helpers)

std::vector<TCGOpcode> forward(TCGContext *s)
{
    std::vector<TCGOpcode> v;
    TCG_FOREACH_OP(op, s) {
        v.push_back(op->opc);
    }
    return v;
}

std::vector<TCGOpcode> backward(TCGContext *s)
{
    std::vector<TCGOpcode> v;
    for (TCGOp *op = s->op_list.last; op; op = op->prev) {
        v.insert(v.begin(), op->opc);
    }
    return v;
}

class TcgOpListTest : public ::testing::Test {
  protected:
    void SetUp() override { s = start(); }
    TCGContext *s = nullptr;
};

TEST_F(TcgOpListTest, RemovedOpIsReusedFirst)
{
    TCGOp *a = tcg_emit_op(INDEX_op_br);
    TCGOp *b = tcg_emit_op(INDEX_op_mb);
    tcg_op_remove(s, a);
    tcg_op_remove(s, b);
    EXPECT_EQ(s->op_list.first, nullptr);
    EXPECT_EQ(s->op_list.last, nullptr);

    TCGOp *c = tcg_emit_op(INDEX_op_add_i32);
    EXPECT_EQ(c, a);
    EXPECT_EQ(c->opc, INDEX_op_add_i32);
    EXPECT_EQ(c->life, 0);
    EXPECT_EQ(tcg_emit_op(INDEX_op_sub_i32), b);
    EXPECT_NE(tcg_emit_op(INDEX_op_xor_i32), a);
}

TEST_F(TcgOpListTest, InsertionAtBothEndsKeepsTheLinks)
{
    TCGOp *mid = tcg_emit_op(INDEX_op_add_i32);
    tcg_op_insert_before(s, mid, INDEX_op_sub_i32, 3);
    tcg_op_insert_after(s, mid, INDEX_op_mul_i32, 3);
    TCGOp *first = s->op_list.first;
    tcg_op_insert_before(s, first, INDEX_op_br, 1);
    tcg_op_insert_after(s, s->op_list.last, INDEX_op_mb, 1);

    std::vector<TCGOpcode> expect = {INDEX_op_br, INDEX_op_sub_i32, INDEX_op_add_i32,
                                     INDEX_op_mul_i32, INDEX_op_mb};
    EXPECT_EQ(forward(s), expect);
    EXPECT_EQ(backward(s), expect);

    tcg_op_remove(s, s->op_list.first);
    tcg_op_remove(s, s->op_list.last);
    tcg_op_remove(s, mid);
    expect = {INDEX_op_sub_i32, INDEX_op_mul_i32};
    EXPECT_EQ(forward(s), expect);
    EXPECT_EQ(backward(s), expect);
}

TEST_F(TcgOpListTest, CallWithoutOutput)
{
    TCGTemp *arg = tcg_handle_to_temp(g64[0]);
    tcg_gen_callN(reinterpret_cast<void *>(helper_sink), nullptr, 1, &arg);
    TCGOp *op = s->op_list.last;
    EXPECT_EQ(op->opc, INDEX_op_call);
    EXPECT_EQ(TCGOP_CALLO(op), 0u);
    EXPECT_EQ(TCGOP_CALLI(op), 1u);
    EXPECT_EQ(arg_temp(op->args[0]), arg);
    EXPECT_EQ(op->args[1], reinterpret_cast<TCGArg>(helper_sink));
    EXPECT_EQ(op->args[2], TCGArg(HELPER_NO_WRITE_GLOBALS));
}

TEST_F(TcgOpListTest, CallWithSixInputsFillsEightSlotsAfterTheOutput)
{
    TCGTemp *args[6];
    for (int i = 0; i < 6; i++) {
        args[i] = tcg_handle_to_temp(g64[i]);
    }
    TCGTemp *ret = tcg_handle_to_temp(tcg_temp_new_i64());
    tcg_gen_callN(reinterpret_cast<void *>(helper_six), ret, 6, args);
    TCGOp *op = s->op_list.last;
    EXPECT_EQ(TCGOP_CALLO(op), 1u);
    EXPECT_EQ(TCGOP_CALLI(op), 6u);
    EXPECT_EQ(arg_temp(op->args[0]), ret);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(arg_temp(op->args[1 + i]), args[i]);
    }
    EXPECT_EQ(op->args[7], reinterpret_cast<TCGArg>(helper_six));
    EXPECT_EQ(op->args[8], TCGArg(HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS));
}

TEST_F(TcgOpListTest, CallOfAnUnknownHelperIsRefused)
{
    int not_a_helper;
    EXPECT_DEATH(tcg_gen_callN(&not_a_helper, nullptr, 0, nullptr), "info != nullptr");
}

TEST(TcgOpDefsTest, TableShape)
{
    EXPECT_EQ(ARRAY_SIZE(tcg_op_defs), size_t(NB_OPS));
    EXPECT_STREQ(tcg_op_defs[0].name, "discard");
    EXPECT_STREQ(tcg_op_defs[INDEX_op_last_generic].name, "last_generic");
    EXPECT_STREQ(tcg_op_defs[NB_OPS - 1].name, "x86_sse_fp");
    // Numbers that the log and saved counts rely on.
    EXPECT_EQ(INDEX_op_brcond_i32, 37);
    EXPECT_EQ(INDEX_op_mov_i64, 62);
    EXPECT_EQ(INDEX_op_insn_start, 127);
    EXPECT_EQ(INDEX_op_zyva_ld_i32, 131);
    EXPECT_EQ(INDEX_op_mov_vec, 135);
    const TCGOpDef &movcond = tcg_op_defs[INDEX_op_movcond_i64];
    EXPECT_EQ(movcond.nb_oargs, 1);
    EXPECT_EQ(movcond.nb_iargs, 4);
    EXPECT_EQ(movcond.nb_cargs, 1);
    EXPECT_EQ(movcond.nb_args, 6);
    EXPECT_EQ(movcond.flags, TCG_OPF_64BIT);
    EXPECT_EQ(tcg_op_defs[INDEX_op_zyva_st_i64].flags,
              TCG_OPF_CALL_CLOBBER | TCG_OPF_SIDE_EFFECTS | TCG_OPF_64BIT);
}

TEST(TcgOpDefsTest, SupportFollowsTheHostFeatures)
{
    init();
    bool saved_bmi1 = host_has_bmi1;
    bool saved_popcnt = host_has_popcnt;
    bool saved_avx1 = host_has_avx1;
    bool saved_avx2 = host_has_avx2;

    host_has_bmi1 = false;
    host_has_popcnt = true;
    host_has_avx1 = host_has_avx2 = false;
    EXPECT_FALSE(tcg_op_supported(INDEX_op_andc_i64));
    EXPECT_TRUE(tcg_op_supported(INDEX_op_ctpop_i32));
    EXPECT_FALSE(tcg_op_supported(INDEX_op_add_vec));
    EXPECT_TRUE(tcg_op_supported(INDEX_op_x86_shufps_vec));
    host_has_bmi1 = true;
    host_has_avx2 = true;
    EXPECT_TRUE(tcg_op_supported(INDEX_op_andc_i32));
    EXPECT_TRUE(tcg_op_supported(INDEX_op_add_vec));
    EXPECT_FALSE(tcg_op_supported(INDEX_op_neg_vec));

    for (TCGOpcode never : {INDEX_op_div_i32, INDEX_op_rem_i64, INDEX_op_brcond2_i32,
                            INDEX_op_extrh_i64_i32, INDEX_op_nor_i64, INDEX_op_sextract_i64}) {
        EXPECT_FALSE(tcg_op_supported(never)) << tcg_op_defs[never].name;
    }
    EXPECT_TRUE(tcg_op_supported(INDEX_op_div2_i64));
    EXPECT_TRUE(tcg_op_supported(INDEX_op_sextract_i32));

    host_has_bmi1 = saved_bmi1;
    host_has_popcnt = saved_popcnt;
    host_has_avx1 = saved_avx1;
    host_has_avx2 = saved_avx2;

    EXPECT_DEATH(tcg_op_supported(INDEX_op_last_generic), "op > INDEX_op_last_generic");
}

TEST(TcgOpDefsTest, DigitsAliasOutputAndInput)
{
    init();
    const TCGOpDef &sub = tcg_op_defs[INDEX_op_sub_i32];  // "r", "0", "re"
    EXPECT_TRUE(sub.args_ct[0].ct & TCG_CT_OALIAS);
    EXPECT_EQ(sub.args_ct[0].alias_index, 1);
    EXPECT_TRUE(sub.args_ct[1].ct & TCG_CT_IALIAS);
    EXPECT_EQ(sub.args_ct[1].alias_index, 0);
    EXPECT_EQ(sub.args_ct[1].regs, sub.args_ct[0].regs);
    EXPECT_FALSE(sub.args_ct[2].ct & TCG_CT_IALIAS);

    const TCGOpDef &ctz = tcg_op_defs[INDEX_op_ctz_i64];  // "&r", ...
    EXPECT_TRUE(ctz.args_ct[0].ct & TCG_CT_NEWREG);
    EXPECT_TRUE(ctz.args_ct[0].ct & TCG_CT_REG);

    const TCGOpDef &st8 = tcg_op_defs[INDEX_op_st8_i32];  // "qi", "r"
    EXPECT_TRUE(st8.args_ct[0].ct & TCG_CT_CONST);
}

// The input that can live in one register only is served first.
TEST(TcgOpDefsTest, SingleRegisterInputIsServedFirst)
{
    init();
    for (TCGOpcode opc : {INDEX_op_rotl_i32, INDEX_op_rotr_i64}) {
        const TCGOpDef &d = tcg_op_defs[opc];  // "r", "0", "ci"
        EXPECT_EQ(d.sorted_args[1], 2) << d.name;
        EXPECT_EQ(d.sorted_args[2], 1) << d.name;
    }
    const TCGOpDef &div2 = tcg_op_defs[INDEX_op_div2_i32];  // "a", "d", "0", "1", "r"
    EXPECT_EQ(div2.sorted_args[0], 0);
    EXPECT_EQ(div2.sorted_args[1], 1);
    EXPECT_EQ(div2.sorted_args[2], 2);
    EXPECT_EQ(div2.sorted_args[3], 3);
    EXPECT_EQ(div2.sorted_args[4], 4);
}

// The order is a plain exchange sort, not a stable one: the allocator's
// choices depend on it.
TEST(TcgOpDefsTest, OrderIsTheExchangeSort)
{
    TCGArgConstraint ct[3] = {
        {TCG_CT_REG, 0, 0xffffffffu},  // priority 1
        {TCG_CT_REG, 0, 0xffffffffu},  // priority 1
        {TCG_CT_REG, 0, 0x1u},         // priority 32
    };
    int sorted[3];
    TCGOpDef def = {"test", 0, 3, 0, 3, 0, ct, sorted};
    tcg_sort_constraints(&def, 0, 3);
    EXPECT_EQ(sorted[0], 2);
    EXPECT_EQ(sorted[1], 1);
    EXPECT_EQ(sorted[2], 0);

    // An aliased output outranks a two-register one; constants come last.
    TCGArgConstraint ct2[3] = {
        {TCG_CT_CONST, 0, 0},
        {TCG_CT_REG, 0, 0x3u},                  // priority 31
        {TCG_CT_REG | TCG_CT_OALIAS, 1, 0xffffu},  // priority 32
    };
    TCGOpDef def2 = {"test2", 3, 0, 0, 3, 0, ct2, sorted};
    tcg_sort_constraints(&def2, 0, 3);
    EXPECT_EQ(sorted[0], 2);
    EXPECT_EQ(sorted[1], 1);
    EXPECT_EQ(sorted[2], 0);
}

}  // namespace
