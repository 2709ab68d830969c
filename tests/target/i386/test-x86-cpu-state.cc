// The x86 CPU state record and its services: the hidden flags kept by
// segment loads and control-register writes, the MMU index, the lazy
// EFLAGS between the execution loop's hooks, A20, the MPX flags, the
// architectural reset and INIT, and physical accesses.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "target/i386/cpu-events.h"
#include "target/i386/cpu-object.h"
#include "target/i386/x86-fixture.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

// Covers the CPU state at two levels. Some tests work on a bare state record and show how segment
// loads derive the hidden flags; others build a machine of their own, set registers in env()
// directly and call one service, such as reset, INIT, a control-register write or the debugger's
// page walk. Writing cr or eflags by hand updates no derived flag, so such a test relies on a
// later load or call to pick the change up. TLB flushes are observed as differences of a counter.
// A last test pins the numbers and names of condition-code kinds.
constexpr uint32_t CODE32 = 0x00cf9b00; // present, code, readable, D, G
// The same type byte as CODE32, without the D and G bits and the upper limit bits, so the default
// size is 16 bits.
constexpr uint32_t CODE16 = 0x00009b00;
constexpr uint32_t DATA32 = 0x00cf9300;
// Differs from DATA32 by 0x6000, the two DPL bits.
constexpr uint32_t DATA32_DPL3 = 0x00cff300;

// A state in protected mode with flat 32-bit segments at CPL 0.
void flat_protected(CPUX86State *env)
{
    env->cr[0] = X86_CR0_PE | X86_CR0_ET;
    // cr[0] is written directly, so the matching hidden flag has to be set by hand, and before the
    // loads, which derive further flags from the mode.
    env->hflags |= X86_HFLAG_PROTECTED;
    env->eflags = X86_EFLAGS_FIXED;
    x86_load_segment_cache(env, R_CS, 0x08, 0, 0xffffffff, CODE32);
    for (int seg : {R_SS, R_DS, R_ES, R_FS, R_GS}) {
        x86_load_segment_cache(env, seg, 0x10, 0, 0xffffffff, DATA32);
    }
}

TEST(X86SegmentCache, AddsegFollowsTheDataSegmentBases)
{
    auto env = std::make_unique<CPUX86State>();
    flat_protected(env.get());
    EXPECT_EQ(env->hflags & X86_HFLAG_ADDSEG, 0u);
    EXPECT_NE(env->hflags & X86_HFLAG_CODE32, 0u);
    EXPECT_NE(env->hflags & X86_HFLAG_STACK32, 0u);

    struct Case {
        int seg;
        uint32_t base;
        bool addseg;
    };
    // A base of FS or GS never matters: only DS, ES and SS are added
    // through ADDSEG.
    for (Case c : {Case{R_DS, 0x1000, true}, Case{R_ES, 0x1000, true}, Case{R_SS, 0x1000, true},
                   Case{R_FS, 0x1000, false}, Case{R_GS, 0x1000, false}}) {
        // Each round moves one base off zero and then puts it back, so the segments are flat again
        // for the next case.
        x86_load_segment_cache(env.get(), c.seg, 0x10, c.base, 0xffffffff, DATA32);
        EXPECT_EQ((env->hflags & X86_HFLAG_ADDSEG) != 0, c.addseg) << c.seg;
        x86_load_segment_cache(env.get(), c.seg, 0x10, 0, 0xffffffff, DATA32);
        EXPECT_EQ(env->hflags & X86_HFLAG_ADDSEG, 0u) << c.seg;
    }

    // 16-bit code, real mode and virtual-8086 mode add the bases whatever
    // they are.
    x86_load_segment_cache(env.get(), R_CS, 0x18, 0, 0xffff, CODE16);
    // The bases are still zero here; the 16-bit code segment alone turns ADDSEG on, and reloading
    // CODE32 turns it off.
    EXPECT_NE(env->hflags & X86_HFLAG_ADDSEG, 0u);
    EXPECT_EQ(env->hflags & X86_HFLAG_CODE32, 0u);
    x86_load_segment_cache(env.get(), R_CS, 0x08, 0, 0xffffffff, CODE32);
    EXPECT_EQ(env->hflags & X86_HFLAG_ADDSEG, 0u);
    // Setting VM, or clearing PE further down, changes no hidden flag by itself; the DS load that
    // follows recomputes it.
    env->eflags |= X86_EFLAGS_VM;
    x86_load_segment_cache(env.get(), R_DS, 0, 0, 0xffff, DATA32);
    EXPECT_NE(env->hflags & X86_HFLAG_ADDSEG, 0u);
    env->eflags &= ~X86_EFLAGS_VM;
    env->cr[0] &= ~X86_CR0_PE;
    x86_load_segment_cache(env.get(), R_DS, 0, 0, 0xffff, DATA32);
    EXPECT_NE(env->hflags & X86_HFLAG_ADDSEG, 0u);

    // A CS load clears the 64-bit code flag.
    env->hflags |= X86_HFLAG_CODE64;
    x86_load_segment_cache(env.get(), R_CS, 0x08, 0, 0xffffffff, CODE32);
    EXPECT_EQ(env->hflags & X86_HFLAG_CODE64, 0u);
}

TEST(X86SegmentCache, TheStackSegmentGivesCplAndStackSize)
{
    auto env = std::make_unique<CPUX86State>();
    flat_protected(env.get());
    EXPECT_EQ(x86_cpl(env.get()), 0);
    x86_load_segment_cache(env.get(), R_SS, 0x2b, 0, 0xffffffff, DATA32_DPL3);
    EXPECT_EQ(x86_cpl(env.get()), 3);
    EXPECT_EQ(x86_cpu_mmu_index(env.get()), X86_MMU_USER_IDX);
    // STACK32 is recomputed from SS on a load of any segment register.
    env->segs[R_SS].flags &= ~X86_DESC_B_MASK;
    x86_load_segment_cache(env.get(), R_ES, 0x2b, 0, 0xffffffff, DATA32_DPL3);
    EXPECT_EQ(env->hflags & X86_HFLAG_STACK32, 0u);
    EXPECT_EQ(x86_cpl(env.get()), 3); // only an SS load changes the CPL
}

TEST(X86SegmentCache, MmuIndexOfSupervisorAccesses)
{
    auto env = std::make_unique<CPUX86State>();
    flat_protected(env.get());
    EXPECT_EQ(x86_cpu_mmu_index(env.get()), X86_MMU_KNOSMAP_IDX);
    // SMAP guards supervisor accesses only while EFLAGS.AC is clear: setting the flag selects
    // KSMAP, and setting AC goes back to KNOSMAP.
    env->hflags |= X86_HFLAG_SMAP;
    EXPECT_EQ(x86_cpu_mmu_index(env.get()), X86_MMU_KSMAP_IDX);
    env->eflags |= X86_EFLAGS_AC;
    EXPECT_EQ(x86_cpu_mmu_index(env.get()), X86_MMU_KNOSMAP_IDX);
}

class X86StateTest : public ::testing::Test {
protected:
    // A fresh machine for each test, so registers, memory and pending requests may be left
    // changed.
    X86StateTest() : m_(1 << 20, "486") {}
    CPUX86State *env() { return m_.env(); }
    CPUState *cs() { return m_.cs(); }
    uint64_t flushes() { return env()->tlb.tlb_flush_count.load(); }
    X86Machine m_;
};

TEST_F(X86StateTest, ResetGivesTheArchitecturalState)
{
    cpu_reset(cs());
    CPUX86State *e = env();
    EXPECT_EQ(e->segs[R_CS].selector, 0xf000u);
    EXPECT_EQ(e->segs[R_CS].base, 0xffff0000u);
    EXPECT_EQ(e->eip, 0xfff0u);
    // 0xffff0000 + 0xfff0, 16 bytes below 4 GiB.
    EXPECT_EQ(x86_cpu_linear_pc(cs()), 0xfffffff0u);
    // EDX carries the CPU signature: 0x480 is family 4, model 8, stepping 0, the same value as
    // cpuid_version.
    EXPECT_EQ(e->regs[R_EDX], 0x480u);
    EXPECT_EQ(e->eflags, 2u);
    EXPECT_EQ(e->cr[0], 0x60000010u);
    EXPECT_EQ(e->cr[4], 0u);
    EXPECT_EQ(e->dr[6], 0xffff0ff0u);
    EXPECT_EQ(e->dr[7], 0x400u);
    EXPECT_EQ(cs()->halted, 0u);
    EXPECT_EQ(e->old_exception, -1);
    EXPECT_NE(e->hflags2 & X86_HFLAG2_GIF, 0u);
    EXPECT_EQ(e->hflags & (X86_HFLAG_PROTECTED | X86_HFLAG_CODE32 | X86_HFLAG_CPL), 0u);
    EXPECT_NE(e->hflags & X86_HFLAG_ADDSEG, 0u);
    // All bits set: the A20 gate is open.
    EXPECT_EQ(e->a20_mask, -1);
    EXPECT_EQ(e->smbase, 0x30000u);
    EXPECT_EQ(e->idt.limit, 0xffffu);
    EXPECT_EQ(e->gdt.limit, 0xffffu);
    EXPECT_EQ(e->ldt.flags, 0x8200u);
    EXPECT_EQ(e->tr.flags, 0x8b00u);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS}) {
        EXPECT_EQ(e->segs[seg].flags, 0x9300u) << seg;
        EXPECT_EQ(e->segs[seg].limit, 0xffffu) << seg;
    }
    EXPECT_EQ(e->fpuc, 0x37f);
    for (uint8_t tag : e->fptags) {
        EXPECT_EQ(tag, 1);
    }
    EXPECT_EQ(e->mxcsr, 0x1f80u);
    EXPECT_EQ(e->pat, 0x0007040600070406ull);
    EXPECT_EQ(e->xcr0, 1u);
    EXPECT_EQ(e->msr_ia32_misc_enable, 1u);
    EXPECT_EQ(e->interrupt_injected, -1);
    EXPECT_EQ(e->exception_injected, -1);
    // The CPUID configuration survives.
    EXPECT_EQ(e->level, 1u);
    // Bits 0 and 3, fpu and pse: reset clears state but must not touch what the model configured.
    EXPECT_EQ(e->features[FEAT_1_EDX], 0x9u);
    EXPECT_EQ(e->cpuid_version, 0x480u);
}

TEST_F(X86StateTest, ResetClearsTheRegistersButNotTheMachineCheckBanks)
{
    CPUX86State *e = env();
    e->regs[R_EAX] = 0x12345678;
    e->efer = X86_EFER_SVME;
    e->mce_banks[1] = 0xabc;
    e->mtrr_var[3].base = 0x1000;
    cpu_reset(cs());
    EXPECT_EQ(e->regs[R_EAX], 0u);
    EXPECT_EQ(e->efer, 0u);
    EXPECT_EQ(e->mce_banks[1], 0xabcu);
    EXPECT_EQ(e->mtrr_var[3].base, 0u); // cleared explicitly
}

TEST_F(X86StateTest, InitKeepsTheFloatingPointAndModelSpecificRegistersAndTheMtrrs)
{
    CPUX86State *e = env();
    e->regs[R_EBX] = 7;
    e->eip = 0x1234;
    e->fpregs[3].mmx.q = 0x1122334455667788ull;
    e->xmm_regs[5].q[1] = 0xdeadbeef;
    e->mxcsr = 0x1f00;
    e->sysenter_eip = 0x8000;
    e->pat = 0x66;
    e->spec_ctrl = 3;
    e->msr_rtit_ctrl = 5; // after spec_ctrl: not kept
    e->mtrr_fixed[2] = 0x0606060606060606ull;
    e->mtrr_deftype = 0xc06;
    e->mtrr_var[7].mask = 0xff8000800ull;
    std::atomic_ref<uint32_t>(cs()->interrupt_request)
        .store(CPU_INTERRUPT_SIPI | CPU_INTERRUPT_HARD);
    // INIT gives the general registers and EIP the same start values as a reset, but carries a
    // block of the state across; spec_ctrl is the last field tested inside it and msr_rtit_ctrl
    // lies beyond.
    do_cpu_init(m_.cpu());
    EXPECT_EQ(e->regs[R_EBX], 0u);
    EXPECT_EQ(e->eip, 0xfff0u);
    EXPECT_EQ(e->fpregs[3].mmx.q, 0x1122334455667788ull);
    EXPECT_EQ(e->xmm_regs[5].q[1], 0xdeadbeefu);
    EXPECT_EQ(e->mxcsr, 0x1f00u);
    EXPECT_EQ(e->sysenter_eip, 0x8000u);
    EXPECT_EQ(e->pat, 0x66u);
    EXPECT_EQ(e->spec_ctrl, 3u);
    EXPECT_EQ(e->msr_rtit_ctrl, 0u);
    EXPECT_EQ(e->mtrr_fixed[2], 0x0606060606060606ull);
    EXPECT_EQ(e->mtrr_deftype, 0xc06u);
    EXPECT_EQ(e->mtrr_var[7].mask, 0xff8000800ull);
    // INIT drops the pending hardware interrupt but keeps a startup IPI that has already arrived,
    // or the processor could miss its start.
    EXPECT_EQ(std::atomic_ref<uint32_t>(cs()->interrupt_request).load(), CPU_INTERRUPT_SIPI);
}

TEST_F(X86StateTest, TheExecutionLoopHooksHoldTheFlagsLazily)
{
    CPUX86State *e = env();
    const uint32_t image = 0x00000ed7 | X86_EFLAGS_IF; // CF PF AF ZF SF DF OF and IF
    e->eflags = image;
    // Entry splits EFLAGS: the arithmetic bits move to cc_src with cc_op set to EFLAGS, DF becomes
    // a step of -1 or 1 in df, and the rest, here IF and the fixed bit, stays in eflags. Exit has
    // to put 0xed7 plus IF back together.
    x86_cpu_exec_enter(cs());
    EXPECT_EQ(e->eflags & X86_EFLAGS_LAZY, 0u);
    EXPECT_EQ(e->eflags, X86_EFLAGS_FIXED | X86_EFLAGS_IF);
    EXPECT_EQ(e->cc_op, CC_OP_EFLAGS);
    EXPECT_EQ(e->cc_src, image & X86_EFLAGS_ARITH);
    EXPECT_EQ(e->df, -1);
    x86_cpu_exec_exit(cs());
    EXPECT_EQ(e->eflags, image);

    e->eflags = X86_EFLAGS_FIXED;
    x86_cpu_exec_enter(cs());
    EXPECT_EQ(e->df, 1);
    // Flags computed by a lazy kind come back whole at the exit.
    e->cc_op = CC_OP_SUBB;
    e->cc_dst = 0;
    e->cc_src = 5; // 5 - 5
    x86_cpu_exec_exit(cs());
    EXPECT_EQ(e->eflags, X86_EFLAGS_FIXED | X86_EFLAGS_ZF | X86_EFLAGS_PF);
}

TEST_F(X86StateTest, ControlRegisterZero)
{
    CPUX86State *e = env();
    uint64_t before = flushes();
    cpu_x86_update_cr0(e, X86_CR0_MP | X86_CR0_TS);
    EXPECT_EQ(flushes(), before); // PE, PG, WP unchanged
    // ET is not in the written value, yet it reads back set; the write of 0 at the end shows the
    // same.
    EXPECT_EQ(e->cr[0], X86_CR0_MP | X86_CR0_TS | X86_CR0_ET);
    EXPECT_EQ(e->hflags & (X86_HFLAG_CR0_MP | X86_HFLAG_CR0_EM | X86_HFLAG_CR0_TS),
              X86_HFLAG_CR0_MP | X86_HFLAG_CR0_TS);
    EXPECT_NE(e->hflags & X86_HFLAG_ADDSEG, 0u);

    // PE on leaves ADDSEG as the segment loads made it.
    e->hflags &= ~X86_HFLAG_ADDSEG;
    cpu_x86_update_cr0(e, X86_CR0_PE | X86_CR0_EM);
    EXPECT_EQ(flushes(), before + 1);
    EXPECT_NE(e->hflags & X86_HFLAG_PROTECTED, 0u);
    EXPECT_EQ(e->hflags & X86_HFLAG_ADDSEG, 0u);
    EXPECT_EQ(e->hflags & (X86_HFLAG_CR0_MP | X86_HFLAG_CR0_EM | X86_HFLAG_CR0_TS),
              X86_HFLAG_CR0_EM);
    cpu_x86_update_cr0(e, X86_CR0_PE | X86_CR0_WP);
    EXPECT_EQ(flushes(), before + 2);
    cpu_x86_update_cr0(e, 0);
    EXPECT_EQ(flushes(), before + 3);
    EXPECT_EQ(e->hflags & X86_HFLAG_PROTECTED, 0u);
    EXPECT_NE(e->hflags & X86_HFLAG_ADDSEG, 0u);
    EXPECT_EQ(e->cr[0], X86_CR0_ET);
}

TEST_F(X86StateTest, ControlRegistersThreeAndFour)
{
    CPUX86State *e = env();
    uint64_t before = flushes();
    cpu_x86_update_cr3(e, 0x5000);
    EXPECT_EQ(e->cr[3], 0x5000u);
    EXPECT_EQ(flushes(), before); // paging off
    cpu_x86_update_cr0(e, X86_CR0_PE | X86_CR0_PG);
    // Read again because turning PE and PG on has itself flushed.
    before = flushes();
    cpu_x86_update_cr3(e, 0x6000);
    EXPECT_EQ(flushes(), before + 1);

    // The 486 has no SSE, SMAP or PKU: their CR4 bits do not stick.
    cpu_x86_update_cr4(e, X86_CR4_OSFXSR | X86_CR4_SMAP | X86_CR4_PKE | X86_CR4_TSD);
    EXPECT_EQ(e->cr[4], X86_CR4_TSD);
    EXPECT_EQ(e->hflags & (X86_HFLAG_OSFXSR | X86_HFLAG_SMAP), 0u);
    before = flushes();
    cpu_x86_update_cr4(e, 0);
    // TSD and OSFXSR play no part in address translation, so changing them must not cost a flush.
    cpu_x86_update_cr4(e, X86_CR4_TSD | X86_CR4_OSFXSR);
    EXPECT_EQ(flushes(), before); // bits outside the paging ones
    for (uint32_t bit : {X86_CR4_PSE, X86_CR4_PAE, X86_CR4_PGE, X86_CR4_LA57}) {
        // Taken inside the loop, as the write that drops the bit at the end of the previous round
        // may flush too.
        before = flushes();
        cpu_x86_update_cr4(e, X86_CR4_TSD | bit);
        EXPECT_EQ(flushes(), before + 1) << bit;
        cpu_x86_update_cr4(e, X86_CR4_TSD);
    }
    // With the features present they do.
    e->features[FEAT_1_EDX] |= CPUID_SSE;
    e->features[FEAT_7_0_EBX] |= CPUID_7_0_EBX_SMAP;
    e->features[FEAT_7_0_ECX] |= CPUID_7_0_ECX_PKU;
    cpu_x86_update_cr4(e, X86_CR4_OSFXSR | X86_CR4_SMAP | X86_CR4_PKE);
    EXPECT_EQ(e->cr[4], X86_CR4_OSFXSR | X86_CR4_SMAP | X86_CR4_PKE);
    EXPECT_EQ(e->hflags & (X86_HFLAG_OSFXSR | X86_HFLAG_SMAP), X86_HFLAG_OSFXSR | X86_HFLAG_SMAP);
}

TEST_F(X86StateTest, TheA20Gate)
{
    CPUX86State *e = env();
    uint64_t before = flushes();
    cpu_set_a20_state(m_.cpu(), true);
    EXPECT_EQ(flushes(), before); // already open
    // Closing the gate clears bit 20 of the mask, so 0x100000 lands on 0. Cached translations are
    // then stale, hence the flush, and the exit request makes the CPU leave the code it is
    // running.
    cpu_set_a20_state(m_.cpu(), false);
    EXPECT_EQ(e->a20_mask, int32_t(0xffefffff));
    EXPECT_EQ(flushes(), before + 1);
    EXPECT_NE(std::atomic_ref<uint32_t>(cs()->interrupt_request).load() & CPU_INTERRUPT_EXITTB, 0u);
    cpu_set_a20_state(m_.cpu(), false);
    EXPECT_EQ(flushes(), before + 1);
    cpu_set_a20_state(m_.cpu(), true);
    EXPECT_EQ(e->a20_mask, -1);
    EXPECT_EQ(flushes(), before + 2);
    // Takes back the request left pending by the gate changes.
    cpu_reset_interrupt(cs(), CPU_INTERRUPT_EXITTB);
}

TEST_F(X86StateTest, TheMpxFlags)
{
    CPUX86State *e = env();
    struct Case {
        uint32_t cr4;
        uint64_t xcr0;
        int cpl;
        // Bit 0 enables the feature and bit 1 is the preserve flag, so 1 gives enabled alone and 3
        // gives both.
        uint64_t cfgu, cfgs;
        bool enabled, preserve;
    };
    constexpr uint64_t bndcsr = XSTATE_BNDCSR_MASK;
    const Case cases[] = {
        {X86_CR4_OSXSAVE, bndcsr | 1, 0, 0, 1, true, false},
        {X86_CR4_OSXSAVE, bndcsr | 1, 0, 1, 0, false, false}, // CPL 0 reads BNDCFGS
        {X86_CR4_OSXSAVE, bndcsr | 1, 3, 3, 0, true, true},   // CPL 3 reads BNDCFGU
        {0, bndcsr | 1, 0, 0, 1, false, false},               // no OSXSAVE
        {X86_CR4_OSXSAVE, 1, 0, 0, 3, false, true},           // XCR0 lacks the component
    };
    for (const Case &c : cases) {
        e->cr[4] = c.cr4;
        e->xcr0 = c.xcr0;
        // The privilege level sits in the low two bits of hflags and decides which of the two
        // configuration registers is read.
        e->hflags = (e->hflags & ~X86_HFLAG_CPL) | uint32_t(c.cpl);
        e->bndcs_regs.cfgu = c.cfgu;
        e->msr_bndcfgs = c.cfgs;
        cpu_sync_bndcs_hflags(e);
        EXPECT_EQ((e->hflags & X86_HFLAG_MPX_ENABLED) != 0, c.enabled) << c.cfgu << c.cfgs;
        // Preserve follows bit 1 even when the feature is off: the last row has it set although
        // XCR0 lacks the component.
        EXPECT_EQ((e->hflags2 & X86_HFLAG2_MPX_PRESERVE) != 0, c.preserve) << c.cfgu << c.cfgs;
    }
}

TEST_F(X86StateTest, RecomputedHiddenFlags)
{
    CPUX86State *e = env();
    flat_protected(e);
    x86_load_segment_cache(e, R_SS, 0x2b, 0, 0xffffffff, DATA32_DPL3);
    e->cr[0] = X86_CR0_PE | X86_CR0_TS | X86_CR0_ET;
    e->eflags = X86_EFLAGS_FIXED | X86_EFLAGS_TF | X86_EFLAGS_IOPL;
    // IRQ_SHADOW and SMM are not derived from the registers set above and must survive. ADDSEG and
    // CR0_EM are planted stale values, which the flat bases and the CR0 above have to clear.
    e->hflags = X86_HFLAG_IRQ_SHADOW | X86_HFLAG_SMM | X86_HFLAG_ADDSEG | X86_HFLAG_CR0_EM;
    recompute_hflags(e);
    // The bare 3 is the CPL taken from the stack segment; TF and IOPL are copied from EFLAGS at
    // their own bit positions.
    EXPECT_EQ(e->hflags, X86_HFLAG_IRQ_SHADOW | X86_HFLAG_SMM | 3 | X86_HFLAG_PROTECTED |
                             X86_HFLAG_CR0_TS | X86_EFLAGS_TF | X86_EFLAGS_IOPL | X86_HFLAG_CODE32 |
                             X86_HFLAG_STACK32);
    e->segs[R_DS].base = 0x100;
    recompute_hflags(e);
    EXPECT_NE(e->hflags & X86_HFLAG_ADDSEG, 0u);
}

TEST_F(X86StateTest, PhysicalAccessesReachRam)
{
    // Little-endian: 0x2000 holds 44 33 22 11, so the byte at 0x2001 is 0x33 and the word at
    // 0x2002 is 0x1122.
    x86_stl_phys(cs(), 0x2000, 0x11223344);
    EXPECT_EQ(m_.read32(0x2000), 0x11223344u);
    EXPECT_EQ(x86_ldub_phys(cs(), 0x2001), 0x33u);
    EXPECT_EQ(x86_lduw_phys(cs(), 0x2002), 0x1122u);
    x86_stq_phys(cs(), 0x2008, 0x8877665544332211ull);
    EXPECT_EQ(x86_ldq_phys(cs(), 0x2008), 0x8877665544332211ull);
    x86_stb_phys(cs(), 0x2010, 0xab);
    x86_stw_phys(cs(), 0x2012, 0xcdef);
    // 0x2011 is not written by this test and reads 0, which gives ab 00 ef cd in memory order.
    EXPECT_EQ(x86_ldl_phys(cs(), 0x2010), 0xcdef00abu);
    x86_stl_phys_notdirty(cs(), 0x2014, 0x5a5a5a5a);
    EXPECT_EQ(m_.read32(0x2014), 0x5a5a5a5au);
    // In SMM the accesses carry the secure attribute and go through the SMM
    // address space, which shows system memory where no SMRAM covers it.
    env()->hflags |= X86_HFLAG_SMM;
    EXPECT_EQ(cpu_get_mem_attrs(env()).secure, 1u);
    EXPECT_EQ(x86_asidx_from_attrs(cs(), cpu_get_mem_attrs(env())), 1);
    EXPECT_EQ(x86_ldl_phys(cs(), 0x2000), 0x11223344u);
    env()->hflags &= ~X86_HFLAG_SMM;
}

TEST_F(X86StateTest, TheLinearPcOfTheMonitor)
{
    env()->segs[R_CS].base = 0x10000;
    env()->eip = 0x234;
    EXPECT_EQ(x86_cpu_linear_pc(cs()), 0x10234u);
    env()->segs[R_CS].base = 0xfffff000;
    env()->eip = 0x2000;
    EXPECT_EQ(x86_cpu_linear_pc(cs()), 0x1000u); // wraps at 4 GiB
}

TEST_F(X86StateTest, WhatWakesAHaltedCpu)
{
    CPUClass *cc = CPU_GET_CLASS(cs());
    std::atomic_ref<uint32_t> req(cs()->interrupt_request);
    struct Case {
        uint32_t request;
        bool if_set, in_smm, work;
    };
    const Case cases[] = {
        {0, true, false, false},
        {CPU_INTERRUPT_HARD, true, false, true},
        {CPU_INTERRUPT_HARD, false, false, false}, // masked by IF
        {CPU_INTERRUPT_POLL, true, false, true},
        {CPU_INTERRUPT_POLL, false, false, false},
        {CPU_INTERRUPT_NMI, false, false, true},
        {CPU_INTERRUPT_INIT, false, false, true},
        {CPU_INTERRUPT_SIPI, false, false, true},
        {CPU_INTERRUPT_MCE, false, false, true},
        {CPU_INTERRUPT_SMI, false, false, true},
        {CPU_INTERRUPT_SMI, false, true, false}, // pending until RSM
    };
    for (const Case &c : cases) {
        // Stored straight into the word, so that has_work is judged on its own.
        req.store(c.request);
        env()->eflags = X86_EFLAGS_FIXED | (c.if_set ? X86_EFLAGS_IF : 0);
        env()->hflags = (env()->hflags & ~X86_HFLAG_SMM) | (c.in_smm ? X86_HFLAG_SMM : 0);
        EXPECT_EQ(cc->has_work(cs()), c.work) << std::hex << c.request << " IF " << c.if_set;
    }
    req.store(0);
    env()->hflags &= ~X86_HFLAG_SMM;
}

TEST_F(X86StateTest, AnUnknownModelIsRefused)
{
    Error *err = nullptr;
    zyva_mutex_lock_iothread();
    EXPECT_EQ(x86_cpu_new("pentium9", get_system_memory(), &err), nullptr);
    // A null errp discards the reason, so err still holds the message about pentium9 checked
    // below.
    EXPECT_EQ(x86_cpu_new("i386", get_system_memory(), nullptr), nullptr); // the abstract base
    zyva_mutex_unlock_iothread();
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "unable to find CPU model 'pentium9'");
    error_free(err);
    // The -cpu option resolves model names under "i386-cpu".
    ObjectClass *oc = cpu_class_by_name(CPU_RESOLVING_TYPE, "Penryn");
    ASSERT_NE(oc, nullptr);
    EXPECT_STREQ(object_class_get_name(oc), "Penryn-i386-cpu");
    EXPECT_EQ(cpu_class_by_name(CPU_RESOLVING_TYPE, "base"), object_class_by_name("base-i386-cpu"));
    EXPECT_EQ(cpu_class_by_name(CPU_RESOLVING_TYPE, "pentium9"), nullptr);
}

TEST_F(X86StateTest, TheDebuggersPageWalk)
{
    CPUX86State *e = env();
    auto walk = [&](uint32_t linear) {
        return CPU_GET_CLASS(cs())->get_phys_page_debug(cs(), linear);
    };
    // The walk's answer for an unmapped address; zero would be a valid page.
    constexpr hwaddr NONE = hwaddr(-1);
    // Paging off: the identity, page-aligned, through the A20 gate.
    EXPECT_EQ(walk(0x00123456), 0x123000u);
    e->a20_mask = int32_t(0xffefffff);
    // Bit 20 is masked out: 0x123456 becomes 0x023456, and its page is 0x023000.
    EXPECT_EQ(walk(0x00123456), 0x023000u);
    e->a20_mask = -1;

    // 32-bit paging: directory at 0x10000, one table at 0x11000.
    m_.write32(0x10000 + 4 * 1, 0x11000 | 1);                // 0x00400000: 4-KiB pages
    m_.write32(0x11000 + 4 * 5, 0x00abc000 | 1);             //   page 5 -> 0xabc000
    m_.write32(0x10000 + 4 * 2, 0x00c00000 | 0x80 | 1);      // 0x00800000: 4 MiB
    m_.write32(0x10000 + 4 * 3, 0x00400000 | 0x6000 | 0x81); // 0x00c00000: 4 MiB above 4 GiB
    e->cr[3] = 0x10000;
    e->cr[0] |= X86_CR0_PG;
    // Directory entry 1, table entry 5; the offset 0x123 is dropped, as the walk returns a page
    // address.
    EXPECT_EQ(walk(0x00405123), 0xabc000u);
    EXPECT_EQ(walk(0x00406000), NONE); // PTE not present
    EXPECT_EQ(walk(0x01000000), NONE); // PDE not present
    // Without CR4.PSE a large-page bit is ignored: the entry is a table.
    EXPECT_EQ(walk(0x00801000), NONE); // 0xc00000 as a table: entry 1 empty
    e->cr[4] |= X86_CR4_PSE;
    // Directory entry 2 gives base 0xc00000, and offset 0x12345 within the 4 MiB is rounded down
    // to 0x12000.
    EXPECT_EQ(walk(0x00812345), 0x00c12000u);
    // Bits 13 and 14 of the entry become physical bits 32 and 33: 0x300000000 + 0x400000 + 0x1000.
    EXPECT_EQ(walk(0x00c01000), 0x300401000ull); // PDE bits 13-20: physical 32-39
    // A walk changes nothing: no accessed bits.
    EXPECT_EQ(m_.read32(0x10000 + 4 * 1), 0x11000u | 1);
    EXPECT_EQ(m_.read32(0x11000 + 4 * 5), 0x00abc000u | 1);

    // PAE: pointer table at 0x20000, directory at 0x21000, table at 0x22000.
    m_.write32(0x20000 + 8 * 1, 0x21000 | 1); // 0x40000000 - 0x7fffffff
    m_.write32(0x21000 + 8 * 0, 0x22000 | 1);
    m_.write32(0x22000 + 8 * 3, 0x00def000 | 1);
    m_.write32(0x21000 + 8 * 1, 0x00e00000 | 0x80 | 1); // 2 MiB
    // PAE entries are eight bytes wide; this is the upper half of the entry above, and the other
    // entries rely on theirs being zero in RAM.
    m_.write32(0x21000 + 8 * 1 + 4, 0x5);               // physical bits 32+
    e->cr[3] = 0x20000;
    // The assignment also drops PSE: under PAE the large-page bit counts without it.
    e->cr[4] = X86_CR4_PAE;
    EXPECT_EQ(walk(0x40003fff), 0xdef000u);
    EXPECT_EQ(walk(0x40004000), NONE);
    // Pointer entry 1, directory entry 1, offset 0x34567: 0x500000000 + 0xe00000 + 0x34000.
    EXPECT_EQ(walk(0x40234567), 0x500e34000ull);
    EXPECT_EQ(walk(0x00001000), NONE); // pointer-table entry 0 not present
}

// Printer callback for the dump: opaque is the string to append to, and the result is the number
// of characters added. The attribute lets the compiler check the arguments from the third on
// against the format.
ZYVA_PRINTF(2, 3) int append_to_string(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    static_cast<std::string *>(opaque)->append(text);
    return int(strlen(text));
}

TEST_F(X86StateTest, TheRegisterDump)
{
    m_.enter_protected(0x10000);
    CPUX86State *e = env();
    e->regs[R_EAX] = 0xdeadbeef;
    e->eflags = X86_EFLAGS_FIXED | X86_EFLAGS_ZF | X86_EFLAGS_CF | X86_EFLAGS_DF;
    e->cc_op = CC_OP_EFLAGS;
    // Zero here while eflags has ZF and CF set. The dump must show 443, the value of eflags itself
    // (0x400 + 0x40 + 2 + 1), since outside the execution loop the flags are not held lazily.
    e->cc_src = 0;
    // The stack top goes to bits 11-13 of the status word, 5 << 11 = 0x2800. Tag 0 means in use,
    // so register 2 alone gives FTW 04.
    e->fptop = 5;
    e->fptags[2] = 0;
    e->fpregs[1].d.significand = 0x8000000000000000ull;
    e->fpregs[1].d.sign_exponent = 0x3fff;
    // The code is placed where EIP points, so the dump brackets 90 as the next instruction byte
    // and shows f4 after it.
    m_.load(0x10000, std::vector<uint8_t>{0x90, 0xf4});
    std::string out;
    cpu_dump_state(cs(), &out, append_to_string, CPU_DUMP_FPU | CPU_DUMP_CCOP | 0x10000);
    EXPECT_NE(out.find("EAX=deadbeef EBX="), std::string::npos) << out;
    EXPECT_NE(out.find("EIP=00010000 EFL=00000443 [D--Z--C] CPL=0 II=0 A20=1 SMM=0 HLT=0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("CS =0008 00000000 ffffffff 00cf9b00 DPL=0 CS32 [-RA]\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("SS =0010 00000000 ffffffff 00cf9300 DPL=0 DS   [-WA]\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("TR =0030 "), std::string::npos) << out;
    EXPECT_NE(out.find("TSS32-"), std::string::npos) << out;
    EXPECT_NE(out.find("CCS=00000000 CCD=00000000 CCO=EFLAGS  \n"), std::string::npos) << out;
    EXPECT_NE(out.find("FSW=2800 [ST=5] FTW=04"), std::string::npos) << out;
    EXPECT_NE(out.find("FPR1=8000000000000000 3fff\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" 00 <90> f4 00 "), std::string::npos) << out;

    // This kind has no name, so the dump falls back to its number in brackets.
    e->cc_op = CC_OP_POPCNT;
    out.clear();
    cpu_dump_state(cs(), &out, append_to_string, CPU_DUMP_CCOP);
    EXPECT_NE(out.find("CCO=[50]"), std::string::npos) << out;
    EXPECT_EQ(out.find("FCW="), std::string::npos) << out;
}

TEST(X86CcOp, KindsKeepTheirNumbersAndNames)
{
    EXPECT_EQ(CC_OP_ADDB, 6);
    EXPECT_EQ(CC_OP_BMILGQ, 45);
    EXPECT_EQ(CC_OP_POPCNT, 50);
    EXPECT_EQ(cc_op_size(CC_OP_SBBW), CC_SIZE_W);
    // Replaces the size within the same operation: the byte form of SHL becomes the 32-bit one.
    EXPECT_EQ(cc_op_sized(CC_OP_SHLB, CC_SIZE_L), CC_OP_SHLL);
    EXPECT_STREQ(cc_op_name(CC_OP_DYNAMIC), "DYNAMIC");
    EXPECT_STREQ(cc_op_name(CC_OP_LOGICL), "LOGICL");
    EXPECT_STREQ(cc_op_name(CC_OP_ADCOX), "ADCOX");
    EXPECT_STREQ(cc_op_name(CC_OP_CLR), "CLR");
    EXPECT_EQ(cc_op_name(CC_OP_POPCNT), nullptr);
    // Numbers outside the named kinds give null, like POPCNT, so a caller must check the result
    // before printing it.
    EXPECT_EQ(cc_op_name(51), nullptr);
    EXPECT_EQ(cc_op_name(-1), nullptr);
}

} // namespace
