// The MPX helpers called directly on the x86 test machine (paging off, so
// linear addresses are physical): the walk of the bound directory and
// bound table by BNDSTX and BNDLDX, the bound-check failure, and the reset
// of the bound registers by a branch without BND prefix.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "target/i386/helper.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-raise.h"
#include "util/rcu.h"

namespace {

constexpr uint32_t SUPERVISOR_DIR = 0x40000;
constexpr uint32_t USER_DIR = 0x60000;
constexpr uint32_t TABLE = 0x80000;
constexpr uint64_t BNDCFG_ENABLE = 1;

// A linear address and where its entries lie: directory index 0x123
// (address bits 12-31), table index 0x116 (bits 2-11).
constexpr uint32_t ADDR = 0x00123458;
constexpr uint32_t DIR_OFFSET = 4 * 0x123;
constexpr uint32_t TABLE_ENTRY = TABLE + 16 * 0x116;

class MpxTest : public ::testing::Test {
  protected:
    X86Machine m{1 << 20};
    CPUX86State *env = m.env();

    MpxTest()
    {
        m.enter_protected(0x10000);
        env->msr_bndcfgs = SUPERVISOR_DIR | BNDCFG_ENABLE;
        env->bndcs_regs.cfgu = USER_DIR | BNDCFG_ENABLE;
        rcu_read_lock();
    }
    ~MpxTest() override { rcu_read_unlock(); }

    void set_cpl(int cpl) { env->hflags = (env->hflags & ~X86_HFLAG_CPL) | uint32_t(cpl); }
    template <class F> int raised(F &&fn) { return x86_raised(m.cs(), fn); }
};

TEST_F(MpxTest, StoreThenLoadThroughTheSupervisorDirectory)
{
    // The entry's low bits are not part of the table base.
    m.write32(SUPERVISOR_DIR + DIR_OFFSET, TABLE | 0x3);
    EXPECT_EQ(raised([&] { helper_bndstx32(env, ADDR, 0x777, 0x1000, 0xabcd00001fffull); }), -1);
    EXPECT_EQ(m.read32(TABLE_ENTRY), 0x1000u);
    EXPECT_EQ(m.read32(TABLE_ENTRY + 4), 0x1fffu); // low 32 bits of the upper bound
    EXPECT_EQ(m.read32(TABLE_ENTRY + 8), 0x777u);

    uint64_t bounds = 1;
    EXPECT_EQ(raised([&] { bounds = helper_bndldx32(env, ADDR, 0x777); }), -1);
    EXPECT_EQ(bounds, (uint64_t(0x1fff) << 32) | 0x1000);
}

TEST_F(MpxTest, LoadForAnotherPointerGivesZeroBounds)
{
    m.write32(SUPERVISOR_DIR + DIR_OFFSET, TABLE | 1);
    m.write32(TABLE_ENTRY, 0x1000);
    m.write32(TABLE_ENTRY + 4, 0x1fff);
    m.write32(TABLE_ENTRY + 8, 0x777);
    uint64_t bounds = 1;
    EXPECT_EQ(raised([&] { bounds = helper_bndldx32(env, ADDR, 0x778); }), -1);
    EXPECT_EQ(bounds, 0u);
}

TEST_F(MpxTest, UserLevelTakesTheUserConfiguration)
{
    // The supervisor directory's entry is invalid: only the user one works.
    m.write32(USER_DIR + DIR_OFFSET, TABLE | 1);
    m.write32(TABLE_ENTRY, 0x2000);
    m.write32(TABLE_ENTRY + 4, 0x2fff);
    m.write32(TABLE_ENTRY + 8, 0x99);
    set_cpl(3);
    uint64_t bounds = 0;
    EXPECT_EQ(raised([&] { bounds = helper_bndldx32(env, ADDR, 0x99); }), -1);
    EXPECT_EQ(bounds, (uint64_t(0x2fff) << 32) | 0x2000);
}

TEST_F(MpxTest, InvalidDirectoryEntryRaisesBoundRangeWithItsAddress)
{
    m.write32(SUPERVISOR_DIR + DIR_OFFSET, TABLE); // valid bit clear
    EXPECT_EQ(raised([&] { helper_bndldx32(env, ADDR, 0); }), X86_EXCP_BR);
    EXPECT_EQ(env->bndcs_regs.sts, uint64_t(SUPERVISOR_DIR + DIR_OFFSET) | 2);

    env->bndcs_regs.sts = 0;
    EXPECT_EQ(raised([&] { helper_bndstx32(env, ADDR, 0, 1, 2); }), X86_EXCP_BR);
    EXPECT_EQ(env->bndcs_regs.sts, uint64_t(SUPERVISOR_DIR + DIR_OFFSET) | 2);
    EXPECT_EQ(m.read32(TABLE_ENTRY), 0u); // nothing stored
}

TEST_F(MpxTest, FailedBoundCheckSetsStatusOne)
{
    env->bndcs_regs.sts = 0x55;
    EXPECT_EQ(raised([&] { helper_bndck(env, 0); }), -1);
    EXPECT_EQ(env->bndcs_regs.sts, 0x55u);
    EXPECT_EQ(raised([&] { helper_bndck(env, 1); }), X86_EXCP_BR);
    EXPECT_EQ(env->bndcs_regs.sts, 1u);
}

TEST_F(MpxTest, LegacyBranchClearsTheBoundsUnlessPreserved)
{
    struct Case {
        bool preserve;
        uint64_t expect_lb;
    };
    for (const Case c : {Case{false, 0}, Case{true, 0x10}}) {
        SCOPED_TRACE(c.preserve ? "BNDPRESERVE" : "no BNDPRESERVE");
        for (auto &b : env->bnd_regs) {
            b = {0x10, 0x20};
        }
        env->hflags |= X86_HFLAG_MPX_IN_USE;
        env->hflags2 = c.preserve ? (env->hflags2 | X86_HFLAG2_MPX_PRESERVE)
                                  : (env->hflags2 & ~X86_HFLAG2_MPX_PRESERVE);
        helper_bnd_jmp(env);
        for (const auto &b : env->bnd_regs) {
            EXPECT_EQ(b.lb, c.expect_lb);
        }
        EXPECT_EQ(bool(env->hflags & X86_HFLAG_MPX_IN_USE), c.preserve);
    }
}

} // namespace
