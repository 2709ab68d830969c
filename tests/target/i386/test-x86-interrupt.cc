// Interrupt and exception delivery through the real-mode vector table and
// the protected-mode IDT, and the choice among pending hardware requests,
// driven directly on the test machine's CPU: frames, error codes and the
// registers after entry.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>

#include "isa-pic-fixture.h"
#include "seg-helper.h"
#include "sysemu/runstate.h"
#include "target/i386/helper.h"
#include "target/i386/x86-system-fixture.h"

namespace {

// IDT gate attributes (e2 without the offset): type, DPL, P.
constexpr uint32_t INT_GATE32 = 0x00008e00;
constexpr uint32_t TRAP_GATE32 = 0x00008f00;
constexpr uint32_t INT_GATE32_DPL3 = 0x0000ee00;
constexpr uint32_t TRAP_GATE16 = 0x00008700;
constexpr uint32_t CALL_GATE32 = 0x00008c00;
constexpr uint32_t TASK_GATE = 0x00008500;

class InterruptTest : public X86SystemTest {
protected:
    X86CPU *cpu() { return m.cpu(); }
    void gate(int vector, uint16_t selector, uint32_t offset, uint32_t attr)
    {
        set_gate(SYS_IDT, uint32_t(vector), selector, offset, attr);
    }
    SysFault deliver(int vector, int is_soft, int error_code, uint32_t next_eip, int is_hw)
    {
        return call(
            [&] { x86_do_interrupt_all(cpu(), vector, is_soft, error_code, next_eip, is_hw); });
    }
    // Word i (0 = the last pushed) of a frame of 4-byte words ending at top.
    uint32_t frame32(uint32_t top, int count, int i) { return m.read32(top - 4 * count + 4 * i); }
};

TEST_F(InterruptTest, RealModeVectorTableUpToItsLimit)
{
    m.enter_real(0x1000, 0x0100, 0x8000);
    env->regs[R_ESP] = 0xabcd8000; // the upper half survives
    env->idt = {0, 0, 0x3ff, 0};
    m.write16(0xff * 4, 0x1234);
    m.write16(0xff * 4 + 2, 0x2000);
    set_flags(X86_EFLAGS_IF | X86_EFLAGS_TF | X86_EFLAGS_CF);
    ASSERT_EQ(deliver(0xff, 1, 0, 0x0102, 0), no_fault());
    EXPECT_EQ(env->regs[R_ESP], 0xabcd7ffau);
    EXPECT_EQ(m.read16(0x7ffa), 0x0102u);           // IP after INT
    EXPECT_EQ(m.read16(0x7ffc), 0x1000u);           // CS
    EXPECT_EQ(m.read16(0x7ffe) & 0x0301u, 0x0301u); // FLAGS before
    EXPECT_EQ(env->segs[R_CS].selector, 0x2000u);
    EXPECT_EQ(env->segs[R_CS].base, 0x20000u);
    EXPECT_EQ(env->eip, 0x1234u);
    EXPECT_EQ(eflags() & (X86_EFLAGS_IF | X86_EFLAGS_TF), 0u);

    // An exception pushes the EIP of the faulting instruction.
    env->eip = 0x0200;
    env->regs[R_ESP] = 0x8000;
    ASSERT_EQ(deliver(0xff, 0, 0, 0x0202, 0), no_fault());
    EXPECT_EQ(m.read16(0x7ffa), 0x0200u);

    env->idt.limit = 0x3fe;
    EXPECT_EQ(deliver(0xff, 1, 0, 0, 0), fault(X86_EXCP_GP, 0x7fa));
}

TEST_F(InterruptTest, SoftwareInterruptThroughAGateBelowCplFaults)
{
    enter(3);
    gate(0x80, SYS_CODE0, 0x5000, TRAP_GATE32);
    EXPECT_EQ(deliver(0x80, 1, 0, 0x1002, 0), fault(X86_EXCP_GP, 0x402));
    EXPECT_EQ(x86_cpl(env), 3);
    // An exception or a hardware interrupt through the same gate enters it.
    ASSERT_EQ(deliver(0x80, 0, 0, 0, 1), no_fault());
    EXPECT_EQ(x86_cpl(env), 0);
    EXPECT_EQ(env->eip, 0x5000u);
}

TEST_F(InterruptTest, PageFaultFromRing3PushesSixWordsOnTheRing0Stack)
{
    enter(3);
    gate(X86_EXCP_PF, SYS_CODE0, 0x12345678, INT_GATE32);
    set_flags(X86_EFLAGS_IF | X86_EFLAGS_TF | X86_EFLAGS_ZF);
    env->regs[R_ESP] = SYS_STACK3 - 0x10;
    env->eip = 0x1234;
    ASSERT_EQ(deliver(X86_EXCP_PF, 0, 0x7, 0, 0), no_fault());
    EXPECT_EQ(env->regs[R_ESP], SYS_STACK0 - 24);
    EXPECT_EQ(frame32(SYS_STACK0, 6, 0), 0x7u);      // error code
    EXPECT_EQ(frame32(SYS_STACK0, 6, 1), 0x1234u);   // EIP
    EXPECT_EQ(frame32(SYS_STACK0, 6, 2), SYS_CODE3); // CS
    EXPECT_EQ(frame32(SYS_STACK0, 6, 3) & 0x3ff, X86_EFLAGS_IF | X86_EFLAGS_TF | X86_EFLAGS_ZF | 2);
    EXPECT_EQ(frame32(SYS_STACK0, 6, 4), SYS_STACK3 - 0x10); // ESP
    EXPECT_EQ(frame32(SYS_STACK0, 6, 5), SYS_DATA3);         // SS
    EXPECT_EQ(x86_cpl(env), 0);
    EXPECT_EQ(env->segs[R_SS].selector, SYS_DATA0);
    EXPECT_EQ(env->segs[R_CS].selector, SYS_CODE0);
    EXPECT_EQ(env->eip, 0x12345678u);
    EXPECT_EQ(eflags() & (X86_EFLAGS_IF | X86_EFLAGS_TF), 0u);
    EXPECT_TRUE(eflags() & X86_EFLAGS_ZF);
}

TEST_F(InterruptTest, FromVm86TheRing0StackGetsTheDataSegmentsToo)
{
    enter(0);
    set_flags(X86_EFLAGS_VM | X86_EFLAGS_IF);
    x86_set_segment_vm86(env, R_SS, 0x2000);
    x86_set_segment_vm86(env, R_CS, 0x3000);
    x86_set_segment_vm86(env, R_ES, 0x4000);
    x86_set_segment_vm86(env, R_DS, 0x5000);
    x86_set_segment_vm86(env, R_FS, 0x6000);
    x86_set_segment_vm86(env, R_GS, 0x7000);
    env->regs[R_ESP] = 0xfff0;
    env->eip = 0x0042;
    ASSERT_EQ(x86_cpl(env), 3);
    gate(X86_EXCP_GP, SYS_CODE0, 0x9000, INT_GATE32);
    ASSERT_EQ(deliver(X86_EXCP_GP, 0, 0x18, 0, 0), no_fault());
    const uint32_t expect[] = {0x18,   0x0042, 0x3000, 0 /* eflags */, 0xfff0,
                               0x2000, 0x4000, 0x5000, 0x6000,         0x7000};
    for (int i = 0; i < 10; i++) {
        if (i == 3) {
            EXPECT_TRUE(frame32(SYS_STACK0, 10, i) & X86_EFLAGS_VM);
            continue;
        }
        EXPECT_EQ(frame32(SYS_STACK0, 10, i), expect[i]) << "word " << i;
    }
    EXPECT_FALSE(eflags() & X86_EFLAGS_VM);
    for (int seg : {R_ES, R_DS, R_FS, R_GS}) {
        EXPECT_EQ(env->segs[seg].selector, 0u);
        EXPECT_EQ(env->segs[seg].flags, 0u);
    }
    EXPECT_EQ(x86_cpl(env), 0);
    EXPECT_TRUE(env->hflags & X86_HFLAG_CODE32);
}

TEST_F(InterruptTest, FromVm86ASamePrivilegeGateFaults)
{
    enter(0);
    set_gdt(SYS_FREE, 0, 0xfffff, E2_CODE32_DPL3 | X86_DESC_G_MASK);
    set_flags(X86_EFLAGS_VM);
    for (int seg = 0; seg < X86_NB_SEGS; seg++) {
        x86_set_segment_vm86(env, seg, 0x1000);
    }
    gate(0x40, SYS_FREE | 3, 0x100, INT_GATE32_DPL3);
    EXPECT_EQ(deliver(0x40, 1, 0, 0x10, 0), fault(X86_EXCP_GP, SYS_FREE));
}

TEST_F(InterruptTest, SixteenBitTrapGatePushesWordsAndKeepsIf)
{
    // The upper offset word of a 16-bit gate is not part of its offset.
    gate(0x21, SYS_CODE0, 0x1234beef, TRAP_GATE16);
    set_flags(X86_EFLAGS_IF);
    env->eip = 0x4444;
    ASSERT_EQ(deliver(0x21, 1, 0, 0x4446, 0), no_fault());
    EXPECT_EQ(env->regs[R_ESP], SYS_STACK0 - 6);
    EXPECT_EQ(m.read16(SYS_STACK0 - 6), 0x4446u);
    EXPECT_EQ(m.read16(SYS_STACK0 - 4), SYS_CODE0);
    EXPECT_EQ(m.read16(SYS_STACK0 - 2) & X86_EFLAGS_IF, X86_EFLAGS_IF);
    EXPECT_TRUE(eflags() & X86_EFLAGS_IF);
    EXPECT_EQ(env->eip, 0xbeefu);
}

TEST_F(InterruptTest, GateRefusals)
{
    struct Case {
        const char *what;
        uint32_t attr;
        uint16_t target;
        SysFault expect;
    } cases[] = {
        {"call gate", CALL_GATE32, SYS_CODE0, fault(X86_EXCP_GP, 0x30 * 8 + 2)},
        {"code descriptor", 0x00409b00, SYS_CODE0, fault(X86_EXCP_GP, 0x30 * 8 + 2)},
        {"gate not present", INT_GATE32 & ~X86_DESC_P_MASK, SYS_CODE0,
         fault(X86_EXCP_NP, 0x30 * 8 + 2)},
        {"null target", INT_GATE32, 0, fault(X86_EXCP_GP, 0)},
        {"data target", INT_GATE32, SYS_DATA0, fault(X86_EXCP_GP, SYS_DATA0)},
        {"target beyond GDT", INT_GATE32, 0x1000, fault(X86_EXCP_GP, 0x1000)},
        {"target not present", INT_GATE32, SYS_FREE, fault(X86_EXCP_NP, SYS_FREE)},
    };
    set_gdt(SYS_FREE, 0, 0xfffff, (E2_CODE32_DPL0 | X86_DESC_G_MASK) & ~X86_DESC_P_MASK);
    for (const Case &c : cases) {
        gate(0x30, c.target, 0x100, c.attr);
        EXPECT_EQ(deliver(0x30, 0, 0, 0, 1), c.expect) << c.what;
        EXPECT_EQ(env->regs[R_ESP], SYS_STACK0) << c.what;
    }
    // Beyond the IDT limit.
    env->idt.limit = 0x30 * 8 + 6;
    EXPECT_EQ(deliver(0x30, 0, 0, 0, 1), fault(X86_EXCP_GP, 0x30 * 8 + 2));
}

TEST_F(InterruptTest, InnerStackChecksRaiseInvalidTss)
{
    enter(3);
    gate(0x31, SYS_CODE0, 0x100, INT_GATE32);
    struct Case {
        const char *what;
        uint32_t ss0;
        SysFault expect;
    } cases[] = {
        {"null SS", 0, fault(X86_EXCP_TS, 0)},
        {"RPL not the new level", SYS_DATA0 | 1, fault(X86_EXCP_TS, SYS_DATA0)},
        {"SS of DPL 3", SYS_DATA3 & ~3u, fault(X86_EXCP_TS, SYS_DATA3 & ~3u)},
        {"code as SS", SYS_CODE0, fault(X86_EXCP_TS, SYS_CODE0)},
        {"beyond GDT", 0x1000, fault(X86_EXCP_TS, 0x1000)},
    };
    for (const Case &c : cases) {
        m.write32(SYS_TSS + 8, c.ss0);
        EXPECT_EQ(deliver(0x31, 0, 0, 0, 1), c.expect) << c.what;
        EXPECT_EQ(x86_cpl(env), 3) << c.what;
    }
}

// A TR without a present 16- or 32-bit TSS (as a loaded SMM save area or
// VMCB can leave it) gives the guest #TS(TR) when a ring change needs its
// stack; the emulation goes on.
TEST_F(InterruptTest, InnerDeliveryWithoutAValidTrRaisesInvalidTss)
{
    enter(3);
    gate(0x31, SYS_CODE0, 0x100, INT_GATE32);
    for (uint32_t flags : {0x00000900u, 0x00008b00u, 0u}) {
        env->tr.selector = SYS_TSS_SEL | 1;
        env->tr.flags = flags;
        EXPECT_EQ(deliver(0x31, 0, 0, 0, 1), fault(X86_EXCP_TS, SYS_TSS_SEL)) << flags;
        EXPECT_EQ(x86_cpl(env), 3);
    }
}

TEST_F(InterruptTest, TaskGatePushesTheErrorCodeOnTheNewTasksStack)
{
    // The new task: flat ring-0 segments, its stack at 0x20000.
    set_gdt(SYS_FREE, SYS_TSS2, 0x67, 0x00008900);
    for (uint32_t a = SYS_TSS2; a < SYS_TSS2 + 0x68; a += 4) {
        m.write32(a, 0);
    }
    m.write32(SYS_TSS2 + 0x20, 0x7777);    // EIP
    m.write32(SYS_TSS2 + 0x24, 0x2);       // EFLAGS
    m.write32(SYS_TSS2 + 0x38, 0x20000);   // ESP
    m.write16(SYS_TSS2 + 0x48, SYS_DATA0); // ES
    m.write16(SYS_TSS2 + 0x4c, SYS_CODE0); // CS
    m.write16(SYS_TSS2 + 0x50, SYS_DATA0); // SS
    m.write16(SYS_TSS2 + 0x54, SYS_DATA0); // DS
    gate(X86_EXCP_DF, SYS_FREE, 0, TASK_GATE);
    ASSERT_EQ(deliver(X86_EXCP_DF, 0, 0, 0, 0), no_fault());
    EXPECT_EQ(env->tr.selector, SYS_FREE);
    EXPECT_EQ(env->eip, 0x7777u);
    EXPECT_EQ(env->regs[R_ESP], 0x20000u - 4);
    EXPECT_EQ(m.read32(0x20000 - 4), 0u);
    EXPECT_EQ(m.read16(SYS_TSS2), SYS_TSS_SEL); // back link
    EXPECT_TRUE(eflags() & X86_EFLAGS_NT);
    // Not present: #NP with the IDT entry.
    gate(X86_EXCP_DF, SYS_FREE, 0, TASK_GATE & ~X86_DESC_P_MASK);
    EXPECT_EQ(deliver(X86_EXCP_DF, 0, 0, 0, 0), fault(X86_EXCP_NP, X86_EXCP_DF * 8 + 2));
}

// INT n from ring 3 through a task gate of DPL 0 is refused like through
// any other gate of a more privileged level; an exception may use it.
TEST_F(InterruptTest, SoftwareInterruptThroughAPrivilegedTaskGateFaults)
{
    enter(3);
    set_gdt(SYS_FREE, SYS_TSS2, 0x67, 0x00008900);
    for (uint32_t a = SYS_TSS2; a < SYS_TSS2 + 0x68; a += 4) {
        m.write32(a, 0);
    }
    m.write32(SYS_TSS2 + 0x20, 0x7777);
    m.write32(SYS_TSS2 + 0x24, 0x2);
    m.write32(SYS_TSS2 + 0x38, 0x20000);
    m.write16(SYS_TSS2 + 0x4c, SYS_CODE0);
    m.write16(SYS_TSS2 + 0x50, SYS_DATA0);
    gate(0x40, SYS_FREE, 0, TASK_GATE);
    EXPECT_EQ(deliver(0x40, 1, 0, 0x1002, 0), fault(X86_EXCP_GP, 0x40 * 8 + 2));
    EXPECT_EQ(env->tr.selector, SYS_TSS_SEL);
    ASSERT_EQ(deliver(0x40, 0, 0, 0, 1), no_fault());
    EXPECT_EQ(env->tr.selector, SYS_FREE);
    EXPECT_EQ(env->eip, 0x7777u);
}

// ---- Pending events and requests ----

TEST_F(InterruptTest, DeliveryEndsTheNestingOfExceptions)
{
    gate(X86_EXCP_GP, SYS_CODE0, 0x100, INT_GATE32);
    CPUState *cs = m.cs();
    SysFault f = call([&] {
        cs->exception_index = X86_EXCP_GP;
        env->error_code = 0x10;
        env->exception_is_int = 0;
        env->old_exception = X86_EXCP_GP;
        x86_cpu_do_interrupt(cs);
    });
    EXPECT_EQ(f, no_fault());
    EXPECT_EQ(env->old_exception, -1);
    EXPECT_EQ(m.read32(SYS_STACK0 - 16), 0x10u);
}

TEST_F(InterruptTest, AFaultWhileEnteringAHandlerIsADoubleFaultThenATripleFault)
{
    CPUState *cs = m.cs();
    // #GP's gate is not present: entering it raises #NP, a second
    // contributory fault.
    gate(X86_EXCP_GP, SYS_CODE0, 0x100, INT_GATE32 & ~X86_DESC_P_MASK);
    gate(X86_EXCP_DF, SYS_CODE0, 0x200, INT_GATE32 & ~X86_DESC_P_MASK);
    auto raise_and_deliver = [&](int vector) {
        return call([&] {
            cs->exception_index = vector;
            env->error_code = 0;
            env->exception_is_int = 0;
            env->old_exception = vector;
            x86_cpu_do_interrupt(cs);
        });
    };
    EXPECT_EQ(raise_and_deliver(X86_EXCP_GP), fault(X86_EXCP_DF, 0));
    zyva_reset_requested();
    // The double fault's gate is not present either: a triple fault
    // requests a reset and stops the CPU.
    EXPECT_EQ(raise_and_deliver(X86_EXCP_DF).vector, EXCP_HLT);
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_GUEST_RESET);
}

class RequestTest : public InterruptTest {
protected:
    bool take(uint32_t req)
    {
        CPUState *cs = m.cs();
        std::atomic_ref<uint32_t>(cs->interrupt_request).store(req);
        bool taken = false;
        SysFault f = call([&] { taken = x86_cpu_exec_interrupt(cs, int(req)); });
        EXPECT_EQ(f, no_fault());
        return taken;
    }
    uint32_t pending() { return std::atomic_ref<uint32_t>(m.cs()->interrupt_request).load(); }
};

TEST_F(RequestTest, ExternalInterruptIsAcknowledgedAndDelivered)
{
    gate(0x30, SYS_CODE0, 0x3000, INT_GATE32);
    set_flags(X86_EFLAGS_IF);
    test_pic::request_vector(0x30);
    EXPECT_TRUE(take(CPU_INTERRUPT_HARD));
    EXPECT_EQ(pending() & CPU_INTERRUPT_HARD, 0u);
    EXPECT_EQ(env->eip, 0x3000u);
    EXPECT_FALSE(eflags() & X86_EFLAGS_IF);
    // A hardware interrupt pushes no error code, whatever its vector.
    EXPECT_EQ(env->regs[R_ESP], SYS_STACK0 - 12);
}

// A board whose acknowledge has no vector after all (no controller
// answers): nothing is delivered and the request is dropped, rather than
// delivering vector 0xff or whatever -1 would turn into.
TEST_F(RequestTest, NoVectorFromTheControllerDeliversNothing)
{
    gate(0xff, SYS_CODE0, 0x3000, INT_GATE32);
    set_flags(X86_EFLAGS_IF);
    test_pic::NoPic no_pic;
    EXPECT_TRUE(take(CPU_INTERRUPT_HARD));
    EXPECT_EQ(pending() & CPU_INTERRUPT_HARD, 0u);
    EXPECT_EQ(env->eip, 0x1000u);
    EXPECT_EQ(env->regs[R_ESP], SYS_STACK0);
    EXPECT_TRUE(eflags() & X86_EFLAGS_IF);
}

TEST_F(RequestTest, ExternalInterruptWaitsForIfAndTheShadow)
{
    gate(0x30, SYS_CODE0, 0x3000, INT_GATE32);
    test_pic::request_vector(0x30);
    set_flags(0);
    EXPECT_FALSE(take(CPU_INTERRUPT_HARD));
    set_flags(X86_EFLAGS_IF);
    env->hflags |= X86_HFLAG_IRQ_SHADOW;
    EXPECT_FALSE(take(CPU_INTERRUPT_HARD));
    EXPECT_TRUE(pending() & CPU_INTERRUPT_HARD);
    env->hflags &= ~X86_HFLAG_IRQ_SHADOW;
    env->hflags2 &= ~X86_HFLAG2_GIF;
    EXPECT_FALSE(take(CPU_INTERRUPT_HARD | CPU_INTERRUPT_NMI));
    env->hflags2 |= X86_HFLAG2_GIF;
    EXPECT_TRUE(take(CPU_INTERRUPT_HARD));
    EXPECT_EQ(env->eip, 0x3000u);
}

TEST_F(RequestTest, NmiIsBlockedUntilIretAndComesAfterSmi)
{
    gate(X86_EXCP_NMI, SYS_CODE0, 0x2222, INT_GATE32);
    // SMI first: SMM blocks NMIs, so the NMI stays pending until RSM.
    EXPECT_TRUE(take(CPU_INTERRUPT_SMI | CPU_INTERRUPT_NMI));
    EXPECT_EQ(pending() & CPU_INTERRUPT_SMI, 0u);
    EXPECT_TRUE(pending() & CPU_INTERRUPT_NMI);
    EXPECT_TRUE(env->hflags & X86_HFLAG_SMM);
    EXPECT_EQ(env->eip, 0x8000u);
    EXPECT_FALSE(take(CPU_INTERRUPT_NMI));
    EXPECT_EQ(call([&] { helper_rsm(env); }), no_fault());
    EXPECT_FALSE(env->hflags & X86_HFLAG_SMM);
    EXPECT_FALSE(env->hflags2 & X86_HFLAG2_NMI_BLOCKED);
    EXPECT_TRUE(take(CPU_INTERRUPT_NMI));
    EXPECT_EQ(env->eip, 0x2222u);
    EXPECT_TRUE(env->hflags2 & X86_HFLAG2_NMI_BLOCKED);
    // A second NMI waits for the IRET that ends the first one's handler.
    EXPECT_FALSE(take(CPU_INTERRUPT_NMI));
    EXPECT_TRUE(pending() & CPU_INTERRUPT_NMI);
}

TEST_F(RequestTest, MachineCheckIsDeliveredWithoutErrorCode)
{
    gate(X86_EXCP_MC, SYS_CODE0, 0x1818, INT_GATE32);
    EXPECT_TRUE(take(CPU_INTERRUPT_MCE));
    EXPECT_EQ(env->eip, 0x1818u);
    EXPECT_EQ(env->regs[R_ESP], SYS_STACK0 - 12);
}

} // namespace
