// The run-time helpers that the op emitters fall back to, and their rows
// in the helper table.
#include "util/osdep.h"

#include "op-text.h"
#include "tcg/tcg-runtime.h"

#include <gtest/gtest.h>

namespace {

TEST(TcgRuntime, PopulationCounts)
{
    struct {
        uint64_t arg;
        uint32_t count32, count64;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {0x80000000, 1, 1},
        {0xffffffff, 32, 32},
        {0x100000000, 0, 1},
        {0x8000000000000001, 1, 2},
        {~uint64_t(0), 32, 64},
        {0x123456789abcdef0, 19, 32},
    };
    for (auto &c : cases) {
        EXPECT_EQ(helper_ctpop_i32(uint32_t(c.arg)), c.count32) << std::hex << c.arg;
        EXPECT_EQ(helper_ctpop_i64(c.arg), c.count64) << std::hex << c.arg;
    }
}

TEST(TcgRuntime, HelpersAreRegisteredAsPure)
{
    test_tcg_start();
    EXPECT_STREQ(tcg_helper_name(tcg_ctx, reinterpret_cast<void *>(&helper_ctpop_i32)),
                 "ctpop_i32");
    EXPECT_STREQ(tcg_helper_name(tcg_ctx, reinterpret_cast<void *>(&helper_ctpop_i64)),
                 "ctpop_i64");

    // The flags travel in the call op, after the function address.
    const TestGlobals &g = test_tcg_start();
    gen_helper_ctpop_i64(g.R, g.A);
    TCGOp *op = tcg_ctx->op_list.first;
    ASSERT_EQ(op->opc, INDEX_op_call);
    EXPECT_EQ(op->args[3], TCGArg(HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS));
}

} // namespace
