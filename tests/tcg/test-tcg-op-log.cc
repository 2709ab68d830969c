// The text of the op list in the log.
#include "util/osdep.h"

#include "tcg-test-util.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <string>

using namespace tcgtest;

namespace {

uint32_t helper_log_probe(uint32_t a)
{
    return a;
}

const HelperInfo op_log_test_helpers[] = {
    {reinterpret_cast<void *>(helper_log_probe), "log_probe",
     HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS, 0},
};
TCG_HELPER_TABLE(op_log_test_helpers)

class TcgOpLogTest : public ::testing::Test {
  protected:
    void SetUp() override { s = start(); }
    TCGContext *s = nullptr;
};

TEST_F(TcgOpLogTest, BranchShowsTempsConditionAndLabel)
{
    TCGHandleI32 a = tcg_temp_new_i32();
    TCGHandleI32 b = tcg_temp_local_new_i32();
    for (int i = 0; i < 3; i++) {
        gen_new_label();
    }
    TCGLabel *l3 = gen_new_label();
    tcg_gen_op4(INDEX_op_brcond_i32, tcg_handle_arg(a), tcg_handle_arg(b), TCG_COND_LT,
                label_arg(l3));
    EXPECT_EQ(logged_ops(s), " brcond_i32 tmp0,loc1,lt,$L3\n");
}

TEST_F(TcgOpLogTest, UnnamedConditionsAreHex)
{
    for (TCGArg c : {TCGArg(6), TCGArg(7), TCGArg(14)}) {
        tcg_start_block(s);
        TCGHandleI64 r = tcg_temp_new_i64();
        tcg_gen_op4(INDEX_op_setcond_i64, tcg_handle_arg(r), tcg_handle_arg(g64[0]),
                    tcg_handle_arg(g64[1]), c);
        char expect[64];
        snprintf(expect, sizeof(expect), " setcond_i64 tmp0,g64_0,g64_1,$0x%llx\n",
                 (unsigned long long)c);
        EXPECT_EQ(logged_ops(s), expect);
    }
}

TEST_F(TcgOpLogTest, LabelFirstArgumentHasNoComma)
{
    TCGLabel *l = gen_new_label();
    tcg_gen_op1(INDEX_op_set_label, label_arg(l));
    tcg_gen_op1(INDEX_op_br, label_arg(l));
    tcg_gen_op1(INDEX_op_exit_tb, 0x1234);
    tcg_gen_op2(INDEX_op_insn_start, 0x8000fff0, 7);
    tcg_gen_op1(INDEX_op_mb, TCG_MO_ALL | TCG_BAR_SC);
    EXPECT_EQ(logged_ops(s),
              " set_label $L0\n"
              " br $L0\n"
              " exit_tb $0x1234\n"
              "\n ---- 8000fff0 00000007\n"
              " mb $0x3f\n");
}

TEST_F(TcgOpLogTest, ConstantArgumentsFollowTheTemps)
{
    TCGHandleI32 r = tcg_temp_new_i32();
    tcg_gen_op5(INDEX_op_deposit_i32, tcg_handle_arg(r), tcg_handle_arg(g32[0]),
                tcg_handle_arg(g32[1]), 8, 8);
    tcg_gen_op3(INDEX_op_ld16s_i32, tcg_handle_arg(r), tcg_handle_arg(cpu_env), 0x30);
    EXPECT_EQ(logged_ops(s),
              " deposit_i32 tmp0,g32_0,g32_1,$0x8,$0x8\n"
              " ld16s_i32 tmp0,env,$0x30\n");
}

TEST_F(TcgOpLogTest, GuestAccessesShowTheMemoryOp)
{
    TCGHandleI32 v = tcg_temp_new_i32();
    TCGHandleI64 v64 = tcg_temp_new_i64();
    tcg_gen_op3(INDEX_op_zyva_ld_i32, tcg_handle_arg(v), tcg_handle_arg(g32[0]),
                make_memop_idx(MO_ALIGN_4 | MO_UL, 1));
    tcg_gen_op3(INDEX_op_zyva_st_i64, tcg_handle_arg(v64), tcg_handle_arg(g32[0]),
                make_memop_idx(MO_BE | MO_Q | MO_ALIGN, 2));
    tcg_gen_op3(INDEX_op_zyva_ld_i32, tcg_handle_arg(v), tcg_handle_arg(g32[0]),
                make_memop_idx(MO_SB, 0));
    // Bits outside size, sign, order and alignment: the raw descriptor.
    tcg_gen_op3(INDEX_op_zyva_ld_i32, tcg_handle_arg(v), tcg_handle_arg(g32[0]),
                (0x80u << 4) | 3);
    EXPECT_EQ(logged_ops(s),
              " zyva_ld_i32 tmp0,g32_0,al4+leul,1\n"
              " zyva_st_i64 tmp1,g32_0,al+beq,2\n"
              " zyva_ld_i32 tmp0,g32_0,sb,0\n"
              " zyva_ld_i32 tmp0,g32_0,$0x80,3\n");
}

TEST_F(TcgOpLogTest, CallShowsHelperFlagsAndArguments)
{
    TCGTemp *ret = tcg_handle_to_temp(tcg_temp_new_i32());
    TCGTemp *args[2] = {tcg_handle_to_temp(g32[2]), nullptr};
    tcg_gen_callN(reinterpret_cast<void *>(helper_log_probe), ret, 2, args);
    EXPECT_EQ(logged_ops(s), " call log_probe,$0x50,$1,tmp0,g32_2,<dummy>\n");
}

TEST_F(TcgOpLogTest, VectorOpsShowLengthAndElementSize)
{
    TCGOp *op = tcg_gen_op3(INDEX_op_add_vec, tcg_handle_arg(g64[0]), tcg_handle_arg(g64[1]),
                            tcg_handle_arg(g64[2]));
    op->param1 = 1;
    op->param2 = 2;
    EXPECT_EQ(logged_ops(s), " add_vec v128,e32,g64_0,g64_1,g64_2\n");
}

TEST_F(TcgOpLogTest, LivenessAnnotationsStartAtColumn48)
{
    TCGOp *op = tcg_gen_op3(INDEX_op_add_i64, tcg_handle_arg(g64[0]), tcg_handle_arg(g64[1]),
                            tcg_handle_arg(g64[2]));
    op->life = SYNC_ARG | (DEAD_ARG << 0) | (DEAD_ARG << 2);
    std::string text = logged_ops(s);
    std::string head = " add_i64 g64_0,g64_1,g64_2";
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text, head + std::string(48 - head.size(), ' ') + "  sync: 0  dead: 0 2\n");
}

TEST_F(TcgOpLogTest, LongGlobalNamesAreTruncated)
{
    char buf[6];
    EXPECT_STREQ(tcg_temp_text(s, buf, sizeof(buf), tcg_handle_to_temp(g64[3])), "g64_3");
    char small[4];
    EXPECT_STREQ(tcg_temp_text(s, small, sizeof(small), tcg_handle_to_temp(g64[3])), "g64");
}

}  // namespace
