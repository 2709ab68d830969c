// The system-instruction helpers on the x86 test machine: model-specific
// registers (machine-check banks bounded by the array, whatever bank count
// MCG_CAP claims), EFER, TSC_AUX, the counters' privilege checks, LMSW, CR8,
// INTO, HLT, protection keys and the attributes of port accesses.
#include "util/osdep.h"

#include <setjmp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-raise.h"
#include "util/main-loop.h"

namespace {

// Each test gets its own machine, already in protected mode, and calls the helpers directly. No
// guest instruction runs, so a test sets up by hand the registers, flags and EIP that a helper
// reads.
class MiscHelpers : public testing::Test {
  protected:
    X86Machine m;
    void SetUp() override { m.enter_protected(0x20000); }
    CPUX86State *env() { return m.env(); }
    CPUState *cs() { return m.cs(); }

    // The tests compare the result with -1 for a call that completes and with the exception number
    // for one that raises.
    template <class F> int raised(F &&fn) { return x86_raised(cs(), fn); }

    // ECX selects the register and the value comes back in EDX:EAX. The cast widens EDX before the
    // shift by 32. A read that raises fails the test here, so this suits only accesses expected to
    // succeed.
    uint64_t rdmsr(uint32_t msr)
    {
        env()->regs[R_ECX] = msr;
        EXPECT_EQ(raised([&] { helper_rdmsr(env()); }), -1);
        return env()->regs[R_EAX] | uint64_t(env()->regs[R_EDX]) << 32;
    }

    // Splits the value as the instruction expects it: 0xdeadbeefcafef00d goes in as EAX 0xcafef00d
    // and EDX 0xdeadbeef.
    void wrmsr(uint32_t msr, uint64_t v)
    {
        env()->regs[R_ECX] = msr;
        env()->regs[R_EAX] = uint32_t(v);
        env()->regs[R_EDX] = uint32_t(v >> 32);
        EXPECT_EQ(raised([&] { helper_wrmsr(env()); }), -1);
    }

    // The privilege level is the low two bits of hflags, so OR-ing in 3 selects ring 3. The CS
    // selector is left as it was.
    void enter_user()
    {
        env()->hflags = (env()->hflags & ~X86_HFLAG_CPL) | 3;
    }
};

TEST_F(MiscHelpers, MachineCheckBankControlWordsTakeOnlyZeroOrAllOnes)
{
    env()->mcg_cap = MCG_CTL_P | 10;
    wrmsr(MSR_MC0_CTL, 0);
    EXPECT_EQ(rdmsr(MSR_MC0_CTL), 0u);
    // A value that is neither 0 nor all ones raises nothing and leaves the earlier 0 in place.
    wrmsr(MSR_MC0_CTL, 1);
    EXPECT_EQ(rdmsr(MSR_MC0_CTL), 0u);
    wrmsr(MSR_MC0_CTL, ~uint64_t(0));
    EXPECT_EQ(rdmsr(MSR_MC0_CTL), ~uint64_t(0));
    // Word 1 of the bank is no control word, so it takes an arbitrary value.
    wrmsr(MSR_MC0_CTL + 1, 0x1234);
    EXPECT_EQ(rdmsr(MSR_MC0_CTL + 1), 0x1234u);
    // At and above 0x400 + 4 x bank count: reads 0, writes ignored.
    env()->mcg_cap = MCG_CTL_P | 2;
    // With two banks the limit is 4 x 2 = 8, so offset 9 lies beyond it. The array is checked too,
    // because a read of 0 alone would not show that the write was dropped.
    wrmsr(MSR_MC0_CTL + 9, 0x55);
    EXPECT_EQ(rdmsr(MSR_MC0_CTL + 9), 0u);
    EXPECT_EQ(env()->mce_banks[9], 0u);
}

// A saved state may carry any bank count; the MSRs beyond the 40 words of
// the bank array must not reach the fields behind it.
TEST_F(MiscHelpers, MachineCheckBankMsrsNeverReachPastTheBankArray)
{
    // Claims 255 banks, or 1020 words, against the 40 that the array holds.
    env()->mcg_cap = MCG_CTL_P | 0xff;
    for (int k = 0; k < MCE_BANKS_WORDS; k++) {
        env()->mce_banks[k] = 0x100 + k;
    }
    // Everything from the end of the array to the end of the vCPU record.
    const uint8_t *behind = reinterpret_cast<const uint8_t *>(&env()->mce_banks[MCE_BANKS_WORDS]);
    // The CPU record ends at cpu() + 1, so this is the byte count from the end of the bank array
    // to the end of the record.
    size_t rest = reinterpret_cast<const uint8_t *>(m.cpu() + 1) - behind;
    std::vector<uint8_t> after(behind, behind + rest);

    for (uint32_t k = MCE_BANKS_WORDS; k < 4 * 0xff; k++) {
        // Both values are needed: a control word accepts 0 but would ignore the second pattern,
        // which the other words would store.
        wrmsr(MSR_MC0_CTL + k, 0);
        wrmsr(MSR_MC0_CTL + k, 0xdeadbeefcafef00d);
        ASSERT_EQ(rdmsr(MSR_MC0_CTL + k), 0u) << k;
    }
    EXPECT_EQ(memcmp(after.data(), behind, rest), 0);
    // The last word of the array is still reachable.
    EXPECT_EQ(rdmsr(MSR_MC0_CTL + MCE_BANKS_WORDS - 1), 0x100u + MCE_BANKS_WORDS - 1);
}

TEST_F(MiscHelpers, EferTakesOnlyTheBitsOfTheModelAndNeverLma)
{
    // With NX as the only feature offered, writing all ones must leave NXE alone.
    env()->features[FEAT_8000_0001_EDX] = CPUID_EXT2_NX;
    env()->features[FEAT_8000_0001_ECX] = 0;
    wrmsr(MSR_EFER, ~uint64_t(0));
    EXPECT_EQ(rdmsr(MSR_EFER), X86_EFER_NXE);
    EXPECT_FALSE(env()->hflags & (X86_HFLAG_LONG_MODE | X86_HFLAG_SVME));
    // The second write replaces the first, so NXE goes; LMA is dropped although requested, and
    // SVME is mirrored in hflags.
    env()->features[FEAT_8000_0001_ECX] = CPUID_EXT3_SVM;
    wrmsr(MSR_EFER, X86_EFER_SVME | X86_EFER_LMA);
    EXPECT_EQ(rdmsr(MSR_EFER), X86_EFER_SVME);
    EXPECT_TRUE(env()->hflags & X86_HFLAG_SVME);
}

TEST_F(MiscHelpers, TscAuxIsShownByRdtscpAloneAndCountersCheckPrivilege)
{
    wrmsr(MSR_TSC_AUX, 0xabcd);
    // The write succeeds, yet RDMSR gives 0; the stored value shows up only in the ECX that RDTSCP
    // returns.
    EXPECT_EQ(rdmsr(MSR_TSC_AUX), 0u);
    EXPECT_EQ(raised([&] { helper_rdtscp(env()); }), -1);
    EXPECT_EQ(env()->regs[R_ECX], 0xabcdu);

    enter_user();
    env()->cr[4] |= X86_CR4_TSD;
    EXPECT_EQ(raised([&] { helper_rdtsc(env()); }), X86_EXCP_GP);
    EXPECT_EQ(env()->error_code, 0);
    EXPECT_EQ(raised([&] { helper_rdpmc(env()); }), X86_EXCP_GP);
    // With PCE set, ring 3 passes the privilege check and the helper ends in #UD instead of #GP.
    env()->cr[4] |= X86_CR4_PCE;
    EXPECT_EQ(raised([&] { helper_rdpmc(env()); }), X86_EXCP_UD);
}

TEST_F(MiscHelpers, LmswReplacesMpEmTsAndCannotClearPe)
{
    // Starts with all four low bits set, so loading 0 must take them from 0xf to 0x1, with PE
    // surviving.
    env()->cr[0] |= X86_CR0_PE | X86_CR0_MP | X86_CR0_EM | X86_CR0_TS;
    ASSERT_EQ(raised([&] { helper_lmsw(env(), 0); }), -1);
    EXPECT_EQ(env()->cr[0] & 0xf, X86_CR0_PE);
}

TEST_F(MiscHelpers, Cr8UnderVirtualInterruptMaskingIsTheVirtualTpr)
{
    env()->hflags2 |= X86_HFLAG2_VIRTUAL_INTR;
    env()->v_tpr = 5;
    EXPECT_EQ(helper_read_crN(env(), 8), 5u);
    // Only the low four bits are kept: 0x1c & 0xf = 0xc.
    helper_write_crN(env(), 8, 0x1c);
    EXPECT_EQ(env()->v_tpr, 0xc);
}

TEST_F(MiscHelpers, IntoTrapsOnlyWithOverflowSet)
{
    env()->eip = 0x100;
    // In this mode cc_src holds the flags themselves, so the test can set or clear OF directly.
    env()->cc_op = CC_OP_EFLAGS;
    env()->cc_src = 0;
    EXPECT_EQ(raised([&] { helper_into(env(), 1); }), -1);
    env()->cc_src = X86_EFLAGS_OF;
    EXPECT_EQ(raised([&] { helper_into(env(), 1); }), X86_EXCP_OF);
    EXPECT_EQ(env()->exception_is_int, 1);
    // The helper's second argument is the instruction length: 0x100 + 1 = 0x101.
    EXPECT_EQ(env()->exception_next_eip, 0x101u);
}

TEST_F(MiscHelpers, HaltAndMwaitOnTheOnlyCpuHalt)
{
    env()->eip = 0x100;
    EXPECT_EQ(raised([&] { helper_hlt(env(), 1); }), int(EXCP_HLT));
    EXPECT_EQ(env()->eip, 0x101u);
    EXPECT_EQ(cs()->halted, 1u);
    // Nothing wakes the CPU here, so the halted state is cleared by hand before the next helper is
    // tried.
    cs()->halted = 0;
    env()->regs[R_ECX] = 0;
    EXPECT_EQ(raised([&] { helper_mwait(env(), 3); }), int(EXCP_HLT));
    // EIP continues from the HLT above: 0x101 + 3 = 0x104.
    EXPECT_EQ(env()->eip, 0x104u);
    cs()->halted = 0;
    env()->regs[R_ECX] = 1;
    EXPECT_EQ(raised([&] { helper_mwait(env(), 3); }), X86_EXCP_GP);
    EXPECT_EQ(raised([&] { helper_pause(env(), 2); }), int(EXCP_INTERRUPT));
}

TEST_F(MiscHelpers, ProtectionKeyRegisterAccess)
{
    EXPECT_EQ(raised([&] { helper_rdpkru(env(), 0); }), X86_EXCP_UD);
    env()->cr[4] |= X86_CR4_PKE;
    // The value has bits above 31 set, which is refused; the next call fails because its register
    // index is 1, not 0.
    EXPECT_EQ(raised([&] { helper_wrpkru(env(), 0, 0x100000000ull | 0xc); }), X86_EXCP_GP);
    EXPECT_EQ(raised([&] { helper_wrpkru(env(), 1, 0xc); }), X86_EXCP_GP);
    EXPECT_EQ(raised([&] { helper_wrpkru(env(), 0, 0xc); }), -1);
    EXPECT_EQ(helper_rdpkru(env(), 0), 0xcu);
    EXPECT_EQ(raised([&] { helper_cr4_testbit(env(), X86_CR4_PKE); }), -1);
    EXPECT_EQ(raised([&] { helper_cr4_testbit(env(), X86_CR4_OSXSAVE); }), X86_EXCP_UD);
}

// ---- Port accesses carry the secure attribute in SMM ----

struct AttrPort {
    MemoryRegionOps ops{};
    MemoryRegion mr{};
    int writes = 0;
    bool last_secure = false;
    uint64_t last_value = 0;
};

// The region stays mapped in the global I/O space, so it is built once per process and never
// freed. The region keeps using ops and the port as its opaque pointer, so both must live as long.
AttrPort *attr_port()
{
    static AttrPort *p = [] {
        auto *port = new AttrPort();
        port->ops.write_with_attrs = [](void *opaque, hwaddr, uint64_t data, unsigned, MemTxAttrs attrs) {
            auto *ap = static_cast<AttrPort *>(opaque);
            ap->writes++;
            ap->last_secure = attrs.secure;
            ap->last_value = data;
            return MEMTX_OK;
        };
        // The two answers differ so that a read reveals the attribute it carried; neither fits in
        // a byte, so narrow reads show truncation as well.
        port->ops.read_with_attrs = [](void *opaque, hwaddr, uint64_t *data, unsigned, MemTxAttrs attrs) {
            *data = attrs.secure ? 0x5ec : 0x123;
            return MEMTX_OK;
        };
        port->ops.endianness = DEVICE_LITTLE_ENDIAN;
        port->ops.valid.min_access_size = 1;
        port->ops.valid.max_access_size = 4;
        port->ops.impl.min_access_size = 1;
        port->ops.impl.max_access_size = 4;
        zyva_mutex_lock_iothread();
        memory_region_init_io(&port->mr, nullptr, &port->ops, port, "test-attr-port", 4);
        memory_region_add_subregion(get_system_io(), 0x80, &port->mr);
        zyva_mutex_unlock_iothread();
        return port;
    }();
    return p;
}

TEST_F(MiscHelpers, PortAccessesCarryTheSecureAttributeOnlyInSmm)
{
    AttrPort *p = attr_port();
    helper_outb(env(), 0x80, 0x1a5);
    // The count runs for the whole process, so 1 holds only while this is the first write to the
    // port.
    EXPECT_EQ(p->writes, 1);
    EXPECT_FALSE(p->last_secure);
    EXPECT_EQ(p->last_value, 0xa5u);
    EXPECT_EQ(helper_inw(env(), 0x80), 0x123u);
    env()->hflags |= X86_HFLAG_SMM;
    helper_outl(env(), 0x80, 0x12345678);
    EXPECT_TRUE(p->last_secure);
    EXPECT_EQ(p->last_value, 0x12345678u);
    // The secure answer 0x5ec is cut to its low byte.
    EXPECT_EQ(helper_inb(env(), 0x80), 0xecu);
    env()->hflags &= ~X86_HFLAG_SMM;
}

TEST_F(MiscHelpers, CpuidFillsTheFourRegistersFromTheModel)
{
    env()->regs[R_EAX] = 0;
    env()->regs[R_ECX] = 0;
    ASSERT_EQ(raised([&] { helper_cpuid(env()); }), -1);
    uint32_t eax, ebx, ecx, edx;
    // The leaf and subleaf are passed as literals because the helper has already overwritten EAX
    // and ECX with results.
    cpu_x86_cpuid(env(), 0, 0, &eax, &ebx, &ecx, &edx);
    EXPECT_EQ(env()->regs[R_EAX], eax);
    EXPECT_EQ(env()->regs[R_EBX], ebx);
    EXPECT_EQ(env()->regs[R_ECX], ecx);
    EXPECT_EQ(env()->regs[R_EDX], edx);
}

} // namespace
