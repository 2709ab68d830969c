// The run-time helpers that the op emitters fall back to, and their rows
// in the helper table.
#include "util/osdep.h"

#include "tcg/op-text.h"
#include "tcg/tcg-runtime.h"

#include <climits>
#include <ios>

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

TEST(TcgRuntime, SignedDivisionTruncatesTowardZero)
{
    EXPECT_EQ(helper_div_i32(-7, 2), -3);
    EXPECT_EQ(helper_rem_i32(-7, 2), -1);
    EXPECT_EQ(helper_div_i32(7, -2), -3);
    EXPECT_EQ(helper_rem_i32(7, -2), 1);
    EXPECT_EQ(helper_div_i64(-7, 2), -3);
    EXPECT_EQ(helper_rem_i64(-7, 2), -1);
    EXPECT_EQ(helper_divu_i32(0xffffffffu, 2), 0x7fffffffu);
    EXPECT_EQ(helper_remu_i32(0xffffffffu, 2), 1u);
    EXPECT_EQ(helper_divu_i64(~uint64_t(0), 10), 0x1999999999999999u);
    EXPECT_EQ(helper_remu_i64(~uint64_t(0), 10), 5u);
}

// The host would trap on these; the helpers give the wrapped results.
TEST(TcgRuntime, DivisionsNeverTrap)
{
    EXPECT_EQ(helper_div_i32(5, 0), 0);
    EXPECT_EQ(helper_rem_i32(5, 0), 5);
    EXPECT_EQ(helper_divu_i32(5, 0), 0u);
    EXPECT_EQ(helper_remu_i32(5, 0), 5u);
    EXPECT_EQ(helper_div_i64(-5, 0), 0);
    EXPECT_EQ(helper_rem_i64(-5, 0), -5);
    EXPECT_EQ(helper_divu_i64(5, 0), 0u);
    EXPECT_EQ(helper_remu_i64(5, 0), 5u);
    EXPECT_EQ(helper_div_i32(INT32_MIN, -1), INT32_MIN);
    EXPECT_EQ(helper_rem_i32(INT32_MIN, -1), 0);
    EXPECT_EQ(helper_div_i64(INT64_MIN, -1), INT64_MIN);
    EXPECT_EQ(helper_rem_i64(INT64_MIN, -1), 0);
}

TEST(TcgRuntime, ShiftCountsAreModulo64)
{
    EXPECT_EQ(helper_shl_i64(1, 65), 2u);
    EXPECT_EQ(helper_shr_i64(0x8000000000000000u, 127), 1u);
    EXPECT_EQ(helper_sar_i64(INT64_MIN, 63), -1);
    EXPECT_EQ(helper_sar_i64(-256, 68), -16);
}

// The host's 128-bit product is the oracle.
TEST(TcgRuntime, HighHalvesOfProducts)
{
    EXPECT_EQ(helper_mulsh_i64(-1, -1), 0);
    EXPECT_EQ(helper_muluh_i64(~uint64_t(0), ~uint64_t(0)), ~uint64_t(0) - 1);
    const int64_t vals[] = {0, 1, -1, 3, -3, INT64_MAX, INT64_MIN, 0x123456789abcdef, -0x7654321};
    for (int64_t a : vals) {
        for (int64_t b : vals) {
            EXPECT_EQ(helper_mulsh_i64(a, b), int64_t((__int128)a * b >> 64)) << a << " " << b;
            EXPECT_EQ(helper_muluh_i64(uint64_t(a), uint64_t(b)),
                      uint64_t((unsigned __int128)uint64_t(a) * uint64_t(b) >> 64))
                << a << " " << b;
        }
    }
}

TEST(TcgRuntime, BitCounts)
{
    EXPECT_EQ(helper_clz_i32(0, 32), 32u);
    EXPECT_EQ(helper_clz_i32(0, 99), 99u);
    EXPECT_EQ(helper_clz_i32(1, 99), 31u);
    EXPECT_EQ(helper_ctz_i32(0x80000000u, 0), 31u);
    EXPECT_EQ(helper_ctz_i64(0, 7), 7u);
    EXPECT_EQ(helper_clz_i64(0, 64), 64u);
    EXPECT_EQ(helper_clz_i64(1, 0), 63u);
    EXPECT_EQ(helper_ctz_i64(0x100000000u, 0), 32u);

    EXPECT_EQ(helper_clrsb_i32(0), 31u);
    EXPECT_EQ(helper_clrsb_i32(0xffffffffu), 31u);
    EXPECT_EQ(helper_clrsb_i32(1), 30u);
    EXPECT_EQ(helper_clrsb_i32(0x80000000u), 0u);
    EXPECT_EQ(helper_clrsb_i64(0), 63u);
    EXPECT_EQ(helper_clrsb_i64(~uint64_t(0)), 63u);
    EXPECT_EQ(helper_clrsb_i64(0x00ffffffffffffffu), 7u);
}

TEST(TcgRuntime, HelpersAreRegisteredWithTheirNamesAndFlags)
{
    test_tcg_start();
    struct {
        void *func;
        const char *name;
    } rows[] = {
        {reinterpret_cast<void *>(&helper_div_i32), "div_i32"},
        {reinterpret_cast<void *>(&helper_remu_i64), "remu_i64"},
        {reinterpret_cast<void *>(&helper_sar_i64), "sar_i64"},
        {reinterpret_cast<void *>(&helper_mulsh_i64), "mulsh_i64"},
        {reinterpret_cast<void *>(&helper_clrsb_i32), "clrsb_i32"},
        {reinterpret_cast<void *>(&helper_ctpop_i32), "ctpop_i32"},
        {reinterpret_cast<void *>(&helper_ctpop_i64), "ctpop_i64"},
        {reinterpret_cast<void *>(&helper_lookup_tb_ptr), "lookup_tb_ptr"},
    };
    for (auto &r : rows) {
        EXPECT_STREQ(tcg_helper_name(tcg_ctx, r.func), r.name);
    }

    // The flags travel in the call op, after the function address.
    const TestGlobals &g = test_tcg_start();
    gen_helper_ctpop_i64(g.R, g.A);
    TCGOp *op = tcg_ctx->op_list.first;
    ASSERT_EQ(op->opc, INDEX_op_call);
    EXPECT_EQ(op->args[3], TCGArg(HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS));
}

} // namespace
