// The local APIC through its register window: reset values and unknown
// offsets, task and processor priority, acknowledge, the timer in each
// divide configuration, IPIs, INIT and SIPI, MSI messages and logical
// destinations between two APICs, the base register, realize and the
// saved state.
#include "util/osdep.h"

#include "capture-monitor.h"

#include <cerrno>
#include <ios>
#include <string>
#include <vector>

#include "apic-fixture.h"
#include "exec/cpu-exec.h"
#include "hw/i386/kvmvapic.h"
#include "hw/pci/msi.h"
#include "hw/sysbus.h"
#include "monitor/monitor.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "take-error.h"
#include "target/i386/cpu-dump.h"
#include "target/i386/cpu-events.h"

namespace {

using ApicTest = ApicFixture;

// ---- Registers ----

TEST_F(ApicTest, RegistersAfterReset)
{
    struct Case {
        uint32_t offset;
        uint32_t value;
    };
    // These are the values SetUp leaves behind, a device reset followed by its write of 0x1ff to
    // SVR, so the SVR row is not a reset value. The ID sits in the top byte: id 1 reads as
    // 0x01000000. In the LVT rows 0x10000 is the mask bit alone.
    const Case cases[] = {
        {APIC_ID, 1u << 24},
        {APIC_VERSION, 0x00050014},
        {APIC_TPR, 0},
        {APIC_PPR, 0},
        {APIC_LDR, 0},
        {APIC_DFR, 0xffffffff},
        {APIC_SVR, 0x1ff},
        {APIC_LVT_TIMER_REG, 0x10000},
        {APIC_LVT_LINT0_REG, 0x10000},
        {APIC_TIMER_DIVIDE, 0},
        {APIC_ESR, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(read(1, c.offset), c.value) << std::hex << c.offset;
    }
    // The bootstrap processor passes the 8259's interrupts on LINT0.
    EXPECT_EQ(read(0, APIC_LVT_LINT0_REG), 0x700u);
    // Three answers: 1 when the 8259's interrupts pass, as with the unmasked ExtINT entry 0x700 of
    // CPU 0; 0 when LINT0 is masked, as on CPU 1; -1 when there is no APIC.
    EXPECT_EQ(apic_accept_pic_intr(cpus_[0]->lapic), 1);
    EXPECT_EQ(apic_accept_pic_intr(cpus_[1]->lapic), 0);
    EXPECT_EQ(apic_accept_pic_intr(nullptr), -1);
}

TEST_F(ApicTest, ByteAndWordAccessesReadZeroAndAreIgnored)
{
    // The fixture's helpers do 32-bit accesses only, so the test names the CPU itself. The ID
    // register holds 0x01000000: a working byte read at +3 would give 1 and a word read at +2
    // would give 0x0100, so the zeros come from the access size and not from the contents.
    current_cpu = cpu(1);
    EXPECT_EQ(ldub_phys(&address_space_memory, APIC_BASE + APIC_ID + 3), 0u);
    EXPECT_EQ(lduw_phys(&address_space_memory, APIC_BASE + APIC_ID + 2), 0u);
    stb_phys(&address_space_memory, APIC_BASE + APIC_TPR, 0x40);
    current_cpu = nullptr;
    EXPECT_EQ(read(1, APIC_TPR), 0u);
}

TEST_F(ApicTest, UnknownOffsetsSetTheIllegalAddressError)
{
    const uint32_t unknown[] = {0x040, 0x0c0, 0x290, 0x3a0, 0x3f0};
    for (uint32_t offset : unknown) {
        // A reset before the read and another before the write start ESR from 0, so that the 0x80
        // (bit 7) seen afterwards comes from that one access.
        device_reset(DEVICE(cpus_[1]->lapic));
        EXPECT_EQ(read(1, offset), 0u) << std::hex << offset;
        EXPECT_EQ(read(1, APIC_ESR), 0x80u) << std::hex << offset;
        device_reset(DEVICE(cpus_[1]->lapic));
        write(1, offset, 0x12345678);
        EXPECT_EQ(read(1, APIC_ESR), 0x80u) << std::hex << offset;
    }
    // Writing ESR does not clear it.
    write(1, APIC_ESR, 0);
    // ESR still holds the error of the loop's last write, to 0x3f0, because no reset follows it.
    EXPECT_EQ(read(1, APIC_ESR), 0x80u);
}

TEST_F(ApicTest, OutsideAVcpuRegistersReadZero)
{
    // Outside the helpers current_cpu is null, so neither access belongs to a CPU whose registers
    // it could reach. Both task priorities are read back to show that the write landed in neither
    // APIC.
    EXPECT_EQ(ldl_le_phys(&address_space_memory, APIC_BASE + APIC_ID), 0u);
    stl_le_phys(&address_space_memory, APIC_BASE + APIC_TPR, 0x30);
    EXPECT_EQ(read(0, APIC_TPR), 0u);
    EXPECT_EQ(read(1, APIC_TPR), 0u);
}

// ---- Priorities and acknowledge ----

TEST_F(ApicTest, ProcessorPriorityFromTaskPriorityAndInService)
{
    struct Case {
        uint8_t tpr;
        int in_service; // -1: none
        uint32_t ppr;
    };
    // Only the high nibbles, the priority classes, are compared. If the class of TPR is at least
    // that of the vector in service, PPR is the whole TPR: 0x45 against 0x45 gives 0x45. Otherwise
    // it is the vector's class with a zero low nibble: 0x3f against 0x45 gives 0x40.
    const Case cases[] = {
        {0x00, -1, 0x00},   {0x25, -1, 0x25},   {0x20, 0x45, 0x40},
        {0x45, 0x45, 0x45}, {0x50, 0x45, 0x50}, {0x3f, 0x45, 0x40},
    };
    for (const Case &c : cases) {
        // The reset drops the vector the previous row left in service. SVR must then be written
        // again, since a software-disabled APIC would acknowledge nothing and the assertion below
        // would fail.
        device_reset(DEVICE(cpus_[1]->lapic));
        write(1, APIC_SVR, 0x1ff);
        if (c.in_service >= 0) {
            apic_deliver_irq(1, 0, APIC_DM_FIXED, uint8_t(c.in_service), APIC_TRIGGER_EDGE);
            ASSERT_EQ(acknowledge(1), c.in_service);
        }
        // TPR is written only after the vector has been taken: with 0x50 in place first, 0x45
        // would be held back and never get into service.
        write(1, APIC_TPR, c.tpr);
        EXPECT_EQ(read(1, APIC_PPR), c.ppr) << int(c.tpr) << " " << c.in_service;
    }
}

TEST_F(ApicTest, TaskPriorityHoldsBackTheRequest)
{
    apic_deliver_irq(1, 0, APIC_DM_FIXED, 0x25, APIC_TRIGGER_EDGE);
    write(1, APIC_TPR, 0x20);
    // Vector 0x25 is of class 2, and a task priority of class 2 already blocks it, as a vector
    // needs a strictly higher class. The acknowledge then returns the spurious vector, the low
    // byte of SVR, and leaves the request in IRR.
    EXPECT_EQ(acknowledge(1), 0xff);
    EXPECT_TRUE(irr_has(1, 0x25));
    EXPECT_FALSE(isr_has(1, 0x25));

    // Class 1 is below the vector's class 2, so the same request now goes through and its bit
    // moves from IRR to ISR.
    write(1, APIC_TPR, 0x10);
    EXPECT_EQ(acknowledge(1), 0x25);
    EXPECT_FALSE(irr_has(1, 0x25));
    EXPECT_TRUE(isr_has(1, 0x25));
    // Nothing else pending.
    EXPECT_EQ(acknowledge(1), -1);
    write(1, APIC_EOI_REG, 0);
    EXPECT_FALSE(isr_has(1, 0x25));
}

TEST_F(ApicTest, Cr8IsTheHighNibbleOfTheTaskPriority)
{
    // This setting lasts only until the first helper call, since read() and write() put
    // current_cpu back to null.
    current_cpu = cpu(1);
    // Setting goes by a shift of four: 3 becomes 0x30. Reading drops the low nibble: 0x5a gives 5.
    // A null APIC reads as 0.
    cpu_set_apic_tpr(cpus_[1]->lapic, 0x3);
    EXPECT_EQ(read(1, APIC_TPR), 0x30u);
    write(1, APIC_TPR, 0x5a);
    EXPECT_EQ(cpu_get_apic_tpr(cpus_[1]->lapic), 0x5);
    EXPECT_EQ(cpu_get_apic_tpr(nullptr), 0);
}

TEST_F(ApicTest, SoftwareDisabledApicAcknowledgesNothing)
{
    apic_deliver_irq(1, 0, APIC_DM_FIXED, 0x40, APIC_TRIGGER_EDGE);
    // 0x0ff keeps the spurious vector and clears bit 8, the software enable. The answer is then
    // -1, not the spurious 0xff that a blocked request gives, and the request accepted earlier
    // stays in IRR.
    write(1, APIC_SVR, 0x0ff);
    EXPECT_EQ(acknowledge(1), -1);
    EXPECT_TRUE(irr_has(1, 0x40));
}

TEST_F(ApicTest, AcceptedVectorRaisesTheOwnCpusRequest)
{
    // Delivery looks at which CPU is running: when the target is current_cpu, the hard interrupt
    // request is raised at once, with no poll in between.
    current_cpu = cpu(1);
    apic_deliver_irq(1, 0, APIC_DM_FIXED, 0x50, APIC_TRIGGER_EDGE);
    current_cpu = nullptr;
    EXPECT_TRUE(requests(1) & CPU_INTERRUPT_HARD);
    // The other CPU is only asked to poll, then raises it on its thread.
    apic_deliver_irq(0, 0, APIC_DM_FIXED, 0x51, APIC_TRIGGER_EDGE);
    EXPECT_TRUE(requests(0) & CPU_INTERRUPT_POLL);
    EXPECT_FALSE(requests(0) & CPU_INTERRUPT_HARD);
    // apic_poll_irq plays the target's half of the handshake: on its own thread it finds the
    // vector waiting in IRR and turns the poll into a hard interrupt request.
    current_cpu = cpu(0);
    apic_poll_irq(cpus_[0]->lapic);
    current_cpu = nullptr;
    EXPECT_TRUE(requests(0) & CPU_INTERRUPT_HARD);
}

// ---- Timer ----

struct DivideCase {
    // Bits 0, 1 and 3 of the divide register form a number n, and the shift is (n + 1) & 7: 0x3
    // gives n = 3 and shift 4, 0x8 gives n = 4 and shift 5, 0xb gives n = 7 and shift 0. One timer
    // step lasts 1 << shift nanoseconds of the virtual clock.
    uint32_t dcr;
    int shift;
};
constexpr DivideCase divide_cases[] = {
    {0x0, 1}, {0x1, 2}, {0x2, 3}, {0x3, 4}, {0x8, 5}, {0x9, 6}, {0xa, 7}, {0xb, 0},
};

TEST_F(ApicTest, OneShotTimerExpiresAfterInitialCountPlusOneSteps)
{
    for (const DivideCase &c : divide_cases) {
        // Without the reset, vector 0x61 from the previous row would still be in IRR and the check
        // just before expiry would fail.
        device_reset(DEVICE(cpus_[1]->lapic));
        write(1, APIC_SVR, 0x1ff);
        write(1, APIC_TIMER_DIVIDE, c.dcr);
        EXPECT_EQ(apic(1)->count_shift, c.shift);
        write(1, APIC_LVT_TIMER_REG, 0x61);
        // Writing the initial count starts the timer, so the divide and the LVT entry are set
        // before it and t0 is read right after it. The exact times below rely on the virtual clock
        // standing still between warps.
        write(1, APIC_TIMER_INITIAL, 100);
        const int64_t t0 = vclock();
        // The count passes through 100 down to 0, which is 101 steps. With shift 4 that is 1616
        // ns; one nanosecond earlier 1615 >> 4 is 100, so the current count already reads 0 while
        // the interrupt has not yet come.
        const int64_t due = t0 + (int64_t(101) << c.shift);
        warp_to(due - 1);
        EXPECT_FALSE(irr_has(1, 0x61)) << c.dcr;
        EXPECT_EQ(read(1, APIC_TIMER_CURRENT), 100u - uint32_t((due - 1 - t0) >> c.shift));
        warp_to(due);
        EXPECT_TRUE(irr_has(1, 0x61)) << c.dcr;
        EXPECT_EQ(read(1, APIC_TIMER_CURRENT), 0u);
        // A timer_expiry of -1 means that no expiry is armed: a one-shot timer does not start
        // again.
        EXPECT_EQ(apic(1)->timer_expiry, -1);
    }
}

TEST_F(ApicTest, PeriodicTimerEvery101Nanoseconds)
{
    write(1, APIC_TIMER_DIVIDE, 0xb);
    // Bit 17 (0x20000) selects periodic mode, the low byte is the vector, and bit 16, set further
    // down to stop the timer, is the mask.
    write(1, APIC_LVT_TIMER_REG, 0x20000 | 0x62);
    write(1, APIC_TIMER_INITIAL, 100);
    const int64_t t0 = vclock();
    for (int period = 1; period <= 3; period++) {
        warp_to(t0 + 101 * period - 1);
        EXPECT_FALSE(irr_has(1, 0x62)) << period;
        warp_to(t0 + 101 * period);
        EXPECT_TRUE(irr_has(1, 0x62)) << period;
        // Taken at once: the next period's boundary is due.
        EXPECT_EQ(acknowledge(1), 0x62);
        write(1, APIC_EOI_REG, 0);
        EXPECT_EQ(apic(1)->next_time, t0 + 101 * (period + 1));
    }
    // Masking the entry stops it.
    write(1, APIC_LVT_TIMER_REG, 0x30000 | 0x62);
    EXPECT_EQ(apic(1)->timer_expiry, -1);
    // The clock passes the boundaries of periods 4, 5 and 6, where an entry left unmasked would
    // have set the vector again.
    warp_to(t0 + 101 * 6);
    EXPECT_FALSE(irr_has(1, 0x62));
}

TEST_F(ApicTest, PeriodicTimerWithTheLargestInitialCount)
{
    write(1, APIC_TIMER_DIVIDE, 0xb);
    write(1, APIC_LVT_TIMER_REG, 0x20000 | 0x63);
    write(1, APIC_TIMER_INITIAL, 0xffffffff);
    const int64_t t0 = vclock();
    // The period is 2^32 steps, never a zero divisor.
    EXPECT_EQ(apic(1)->next_time, t0 + (int64_t(1) << 32));
    warp_to(t0 + 5);
    // Five steps after the load the count is 0xffffffff - 5. At the period boundary below it is
    // back at the full initial count, not at 0.
    EXPECT_EQ(read(1, APIC_TIMER_CURRENT), 0xfffffffau);
    warp_to(t0 + (int64_t(1) << 32));
    EXPECT_TRUE(irr_has(1, 0x63));
    EXPECT_EQ(read(1, APIC_TIMER_CURRENT), 0xffffffffu);
    EXPECT_EQ(acknowledge(1), 0x63);
    EXPECT_EQ(apic(1)->next_time, t0 + (int64_t(2) << 32));
    // An initial count of 0 stops the timer, even in periodic mode with the entry unmasked.
    write(1, APIC_TIMER_INITIAL, 0);
    EXPECT_EQ(apic(1)->timer_expiry, -1);
}

// While the timer's interrupt waits in IRR (the CPU has interrupts off)
// no host timer runs: the periods that pass coalesce into the waiting
// interrupt, and the current count still follows the clock.  Taking the
// interrupt, or reprogramming the timer, arms it for the next period
// boundary after the clock.
TEST_F(ApicTest, PeriodicTimerSleepsWhileItsInterruptWaits)
{
    write(1, APIC_TIMER_DIVIDE, 0xb);
    write(1, APIC_LVT_TIMER_REG, 0x20000 | 0x64);
    write(1, APIC_TIMER_INITIAL, 1); // a period of 2 ns
    const int64_t t0 = vclock();
    warp_to(t0 + 2);
    EXPECT_TRUE(irr_has(1, 0x64));
    EXPECT_FALSE(timer_pending(apic(1)->timer));
    EXPECT_EQ(apic(1)->timer_expiry, -1);

    // A million periods later nothing ran; the count is the clock's.
    for (int64_t t : {t0 + 1000001, t0 + 2000000}) {
        warp_to(t);
        EXPECT_FALSE(timer_pending(apic(1)->timer));
        // With a period of two steps the count alternates between 1 and 0: the odd distance
        // 1000001 reads 0 and the even distance 2000000 reads 1.
        EXPECT_EQ(read(1, APIC_TIMER_CURRENT), 1u - uint32_t((t - t0) % 2)) << t - t0;
    }

    // Taken at an odd time: the next boundary is 1 ns away.
    warp_to(t0 + 2000001);
    // Acknowledging clears the IRR bit, which is what arms the timer again. The boundary is
    // counted from the load at t0 and not from the time of the acknowledge, so the phase is kept.
    EXPECT_EQ(acknowledge(1), 0x64);
    EXPECT_TRUE(timer_pending(apic(1)->timer));
    EXPECT_EQ(apic(1)->timer_expiry, t0 + 2000002);
    write(1, APIC_EOI_REG, 0);
    warp_to(t0 + 2000002);
    EXPECT_TRUE(irr_has(1, 0x64));
    EXPECT_FALSE(timer_pending(apic(1)->timer));

    // A slower period while the interrupt still waits: the timer runs
    // again, expires into the waiting bit and sleeps.
    write(1, APIC_TIMER_INITIAL, 99);
    // The write loaded the count anew, so boundaries are now counted from t1, and the timer is
    // armed even though vector 0x64 is still in IRR.
    const int64_t t1 = vclock();
    EXPECT_EQ(apic(1)->timer_expiry, t1 + 100);
    warp_to(t1 + 100);
    EXPECT_FALSE(timer_pending(apic(1)->timer));
    EXPECT_EQ(acknowledge(1), 0x64);
    EXPECT_EQ(apic(1)->timer_expiry, t1 + 200);
    // A new divide moves the boundary to the new rate: 100 steps of 2 ns
    // from the load.
    write(1, APIC_TIMER_DIVIDE, 0x0);
    // The boundaries are worked out again from the load at t1, not from the time of the divide
    // write. The new period of 200 ns ends at t1 + 200, which is also where the second period of
    // the old rate would have ended.
    EXPECT_EQ(apic(1)->timer_expiry, t1 + 200);
    // The timer expired at t1 + 200 and went to sleep. At t1 + 201, 201 >> 1 is 100 whole steps,
    // one full period, so the count is back at 99.
    warp_to(t1 + 201);
    EXPECT_TRUE(irr_has(1, 0x64));
    EXPECT_EQ(apic(1)->timer_expiry, -1);
    EXPECT_EQ(read(1, APIC_TIMER_CURRENT), 99u);
    // This ends the 0x64 taken at t1 + 100. While it stayed in service, the 0x64 now waiting in
    // IRR could not be taken.
    write(1, APIC_EOI_REG, 0);

    // An IPI of another vector taken meanwhile leaves the timer asleep.
    write(1, APIC_ICR_LO, 0x40000 | 0x70);
    // The IPI's shorthand 1 sends it to the sender itself. Vector 0x70 is of a higher class than
    // the waiting 0x64, so it is taken first; only the timer's own vector leaving IRR arms the
    // timer.
    EXPECT_EQ(acknowledge(1), 0x70);
    write(1, APIC_EOI_REG, 0);
    EXPECT_EQ(apic(1)->timer_expiry, -1);
    EXPECT_EQ(acknowledge(1), 0x64);
    // The clock still stands at t1 + 201, so the next boundary of the 200 ns period is t1 + 400.
    EXPECT_EQ(apic(1)->timer_expiry, t1 + 400);
    write(1, APIC_EOI_REG, 0);

    // Masked, the timer stays off whatever is taken.
    warp_to(t1 + 400);
    write(1, APIC_LVT_TIMER_REG, 0x30000 | 0x64);
    EXPECT_EQ(acknowledge(1), 0x64);
    EXPECT_FALSE(timer_pending(apic(1)->timer));
}

// ---- IPIs, INIT and SIPI ----

TEST_F(ApicTest, FixedIpiReachesTheOtherApic)
{
    // The destination goes into the high register first, because it is the write to the low
    // register that sends the IPI.
    write(0, APIC_ICR_HI, 1u << 24);
    write(0, APIC_ICR_LO, 0x40);
    EXPECT_TRUE(irr_has(1, 0x40));
    EXPECT_FALSE(irr_has(0, 0x40));
    EXPECT_TRUE(requests(1) & CPU_INTERRUPT_POLL);
    EXPECT_EQ(read(0, APIC_ICR_LO), 0x40u);
    EXPECT_EQ(read(0, APIC_ICR_HI), 1u << 24);
    // To an id without APIC: nobody.
    write(0, APIC_ICR_HI, 7u << 24);
    write(0, APIC_ICR_LO, 0x41);
    EXPECT_FALSE(irr_has(0, 0x41));
    EXPECT_FALSE(irr_has(1, 0x41));
}

TEST_F(ApicTest, IpiShorthands)
{
    struct Case {
        uint32_t shorthand;
        bool to_self;
        bool to_other;
    };
    const Case cases[] = {{1, true, false}, {2, true, true}, {3, false, true}};
    // The sender is itself whatever id the guest gave it: its own, one no
    // APIC has, or the other APIC's.
    for (uint32_t id : {0u, 5u, 1u}) {
        write(0, APIC_ID, id << 24);
        for (const Case &c : cases) {
            // Vector 0x44 is bit 4 of word 2 of IRR (0x44 >> 5 is 2). Clearing that word in both
            // APICs keeps an earlier row's request from counting for this one.
            apic(0)->irr[2] = apic(1)->irr[2] = 0;
            write(0, APIC_ICR_LO, (c.shorthand << 18) | 0x44);
            EXPECT_EQ(irr_has(0, 0x44), c.to_self) << id << " " << c.shorthand;
            EXPECT_EQ(irr_has(1, 0x44), c.to_other) << id << " " << c.shorthand;
        }
    }
}

TEST_F(ApicTest, InitToAllButSelfAndInitDeassert)
{
    // INIT, level assert, all excluding self.
    write(0, APIC_ICR_LO, (3u << 18) | (1u << 14) | (APIC_DM_INIT << 8));
    EXPECT_TRUE(requests(1) & CPU_INTERRUPT_INIT);
    EXPECT_FALSE(requests(0) & CPU_INTERRUPT_INIT);

    // The INIT request from the first half has to go, or the last checks could not tell whether
    // the de-assert raised one.
    CPU(cpus_[1])->interrupt_request = 0;
    // The value 9 is neither APIC's id, so the 0 and 1 found afterwards show that the de-assert
    // loaded each arbitration id from the APIC's own id.
    apic(0)->arb_id = 9;
    apic(1)->arb_id = 9;
    // INIT de-assert (level 0, level trigger) to everyone: arbitration ids only.
    write(0, APIC_ICR_LO, (2u << 18) | (1u << 15) | (APIC_DM_INIT << 8));
    EXPECT_EQ(apic(0)->arb_id, 0);
    EXPECT_EQ(apic(1)->arb_id, 1);
    EXPECT_FALSE(requests(1) & CPU_INTERRUPT_INIT);
    EXPECT_FALSE(requests(0) & CPU_INTERRUPT_INIT);
}

TEST_F(ApicTest, InitFromTheExecutionLoopRestartsTheCpu)
{
    // The bootstrap processor goes on at the reset vector; the other one
    // waits for a startup IPI.  Both keep their APIC's id, base and
    // enable state, and the MTRRs.
    struct Case {
        int target;
        uint32_t id; // the id the guest gives it first
        int ret;
        uint32_t halted;
        int32_t wait_for_sipi;
        uint64_t apic_base;
    };
    // In the base register bit 11 (0x800) is the enable and bit 8 (0x100) marks the bootstrap
    // processor. The ids 9 and 10 differ from the initial 1 and 0, so that an INIT which put the
    // original id back would show.
    const Case cases[] = {
        {1, 9, EXCP_HALTED, 1, 1, 0xfee00800},
        {0, 10, EXCP_INTERRUPT, 0, 0, 0xfee00900},
    };
    for (const Case &c : cases) {
        CPUX86State *env = &cpus_[c.target]->env;
        // The state is set to values INIT must change (the wait flag, the instruction pointer,
        // EAX, TPR) or must keep (the MTRR default type), so that neither outcome can pass by
        // accident.
        apic(c.target)->wait_for_sipi = 0;
        env->eip = 0x1234;
        env->regs[R_EAX] = 7;
        env->mtrr_deftype = 0xc06;
        cpu(c.target)->halted = 1;
        write(c.target, APIC_ID, c.id << 24);
        write(c.target, APIC_TPR, 0x30);
        // The IPI is addressed to the id the guest has just written, since physical destinations
        // match the current id. In the second row CPU 0 sends INIT to itself this way.
        write(0, APIC_ICR_HI, c.id << 24);
        write(0, APIC_ICR_LO, (1u << 14) | (APIC_DM_INIT << 8));
        ASSERT_TRUE(requests(c.target) & CPU_INTERRUPT_INIT) << c.target;

        // SetUp took the big lock, and the execution loop is entered without it. It is taken again
        // before the checks touch the devices and before TearDown releases it.
        zyva_mutex_unlock_iothread();
        const int ret = cpu_exec(cpu(c.target));
        zyva_mutex_lock_iothread();
        current_cpu = nullptr;

        EXPECT_EQ(ret, c.ret) << c.target;
        EXPECT_EQ(requests(c.target) & CPU_INTERRUPT_INIT, 0u) << c.target;
        EXPECT_EQ(cpu(c.target)->halted, c.halted) << c.target;
        EXPECT_EQ(apic(c.target)->wait_for_sipi, c.wait_for_sipi) << c.target;
        // Base 0xffff0000 plus offset 0xfff0 is 0xfffffff0, the x86 reset vector.
        EXPECT_EQ(env->segs[R_CS].base, 0xffff0000u) << c.target;
        EXPECT_EQ(env->eip, 0xfff0u) << c.target;
        EXPECT_EQ(env->regs[R_EAX], 0u) << c.target;
        EXPECT_EQ(env->mtrr_deftype, 0xc06u) << c.target;
        EXPECT_EQ(read(c.target, APIC_ID), c.id << 24) << c.target;
        EXPECT_EQ(read(c.target, APIC_TPR), 0u) << c.target;
        // SVR is back at 0xff with bit 8 clear: INIT software-disables the APIC, although the
        // enable bit in the base register stays set.
        EXPECT_EQ(read(c.target, APIC_SVR), 0xffu) << c.target;
        EXPECT_EQ(cpu_get_apic_base(cpus_[c.target]->lapic), c.apic_base) << c.target;
    }
}

TEST_F(ApicTest, StartupIpiStartsTheWaitingCpu)
{
    // After a reset CPU 1 is waiting for a startup IPI; apic_sipi acts only in that state.
    ASSERT_EQ(apic(1)->wait_for_sipi, 1);
    write(0, APIC_ICR_HI, 1u << 24);
    write(0, APIC_ICR_LO, (APIC_DM_SIPI << 8) | 0x12);
    EXPECT_TRUE(requests(1) & CPU_INTERRUPT_SIPI);
    EXPECT_EQ(apic(1)->sipi_vector, 0x12);

    CPUX86State *env = &cpus_[1]->env;
    env->eip = 0x1234;
    cpu(1)->halted = 1;
    // The request is served by a direct call instead of through the execution loop. Vector 0x12
    // names the 4 KiB page to start in: selector 0x12 << 8 = 0x1200, base 0x12 << 12 = 0x12000,
    // offset 0.
    apic_sipi(cpus_[1]->lapic);
    EXPECT_FALSE(requests(1) & CPU_INTERRUPT_SIPI);
    EXPECT_EQ(env->segs[R_CS].selector, 0x1200u);
    EXPECT_EQ(env->segs[R_CS].base, 0x12000u);
    EXPECT_EQ(env->eip, 0u);
    EXPECT_EQ(cpu(1)->halted, 0u);
    EXPECT_EQ(apic(1)->wait_for_sipi, 0);

    // A second startup finds the CPU running: nothing moves.
    env->eip = 0x55;
    apic(1)->sipi_vector = 0x20;
    apic_sipi(cpus_[1]->lapic);
    EXPECT_EQ(env->eip, 0x55u);
}

TEST_F(ApicTest, NmiSmiAndInitMessages)
{
    struct Case {
        uint8_t mode;
        uint32_t request;
    };
    const Case cases[] = {
        {APIC_DM_SMI, CPU_INTERRUPT_SMI},
        {APIC_DM_NMI, CPU_INTERRUPT_NMI},
        {APIC_DM_INIT, CPU_INTERRUPT_INIT},
    };
    for (const Case &c : cases) {
        CPU(cpus_[1])->interrupt_request = 0;
        apic_deliver_irq(1, 0, c.mode, 0, APIC_TRIGGER_EDGE);
        EXPECT_EQ(requests(1) & c.request, c.request) << int(c.mode);
        // These delivery modes bypass the vector registers: the request goes straight to the CPU
        // and vector 0 does not appear in IRR.
        EXPECT_EQ(apic(1)->irr[0] | apic(1)->irr[1] | apic(1)->irr[2], 0u);
    }
}

// ---- MSI messages and logical destinations ----

TEST_F(ApicTest, MsiMessageInTheWindow)
{
    // From a device, outside any vCPU.
    stl_le_phys(&address_space_memory, APIC_BASE + 0x1000, 0x4031);
    // An MSI address carries the destination id from bit 12 up, so offset 0x1000 means APIC 1. The
    // low byte of the data is the vector, and with bit 15 clear the trigger is edge, which leaves
    // the TMR bit clear.
    EXPECT_TRUE(irr_has(1, 0x31));
    EXPECT_FALSE(tmr_has(1, 0x31));
    EXPECT_FALSE(irr_has(0, 0x31));
    // Level trigger (bit 15), destination 0.
    stl_le_phys(&address_space_memory, APIC_BASE + 0x0000, 0x8032);
    EXPECT_TRUE(irr_has(0, 0x32));
    EXPECT_TRUE(tmr_has(0, 0x32));
    EXPECT_TRUE(msi_supported);
}

TEST_F(ApicTest, LogicalDestinations)
{
    struct Case {
        uint8_t model; // DFR model of both APICs
        uint8_t ldr0, ldr1;
        uint8_t dest;
        bool to0, to1;
    };
    // In the flat model an APIC is a target when its LDR and the destination share a bit. In the
    // cluster model the high nibbles must be equal and the low nibbles share a bit: 0x13 reaches
    // 0x11 and 0x12, while 0x21 reaches neither. A model that is neither of the two, such as 0x5,
    // matches nobody.
    const Case cases[] = {
        {APIC_DESTMODE_FLAT, 0x01, 0x02, 0x01, true, false},
        {APIC_DESTMODE_FLAT, 0x01, 0x02, 0x02, false, true},
        {APIC_DESTMODE_FLAT, 0x01, 0x02, 0x03, true, true},
        {APIC_DESTMODE_FLAT, 0x01, 0x03, 0x01, true, true},
        {APIC_DESTMODE_FLAT, 0x01, 0x02, 0x04, false, false},
        {APIC_DESTMODE_CLUSTER, 0x11, 0x12, 0x13, true, true},
        {APIC_DESTMODE_CLUSTER, 0x11, 0x12, 0x11, true, false},
        {APIC_DESTMODE_CLUSTER, 0x11, 0x21, 0x21, false, true},
        {APIC_DESTMODE_CLUSTER, 0x11, 0x12, 0x21, false, false},
        {0x5, 0x11, 0x12, 0x11, false, false},
    };
    for (const Case &c : cases) {
        for (int i = 0; i < 2; i++) {
            apic(i)->irr[2] = 0;
            write(i, APIC_DFR, (uint32_t(c.model) << 28) | 0x0fffffff);
            write(i, APIC_LDR, uint32_t(i == 0 ? c.ldr0 : c.ldr1) << 24);
        }
        // A logical MSI: destination mode in address bit 2.
        stl_le_phys(&address_space_memory, APIC_BASE | (uint32_t(c.dest) << 12) | 4, 0x45);
        EXPECT_EQ(irr_has(0, 0x45), c.to0) << int(c.model) << " " << int(c.dest);
        EXPECT_EQ(irr_has(1, 0x45), c.to1) << int(c.model) << " " << int(c.dest);
    }
}

TEST_F(ApicTest, LowestPriorityGoesToTheFirstMember)
{
    // Both APICs get the same logical id and, after the reset, the flat model, so destination 0x03
    // matches both. Lowest priority still delivers to just one of them.
    for (int i = 0; i < 2; i++) {
        write(i, APIC_LDR, 0x03u << 24);
    }
    apic_deliver_irq(0x03, 1, APIC_DM_LOWPRI, 0x46, APIC_TRIGGER_EDGE);
    EXPECT_TRUE(irr_has(0, 0x46));
    EXPECT_FALSE(irr_has(1, 0x46));
}

// ---- LINT0 and the 8259 ----

TEST_F(ApicTest, PicOutputOnLint0)
{
    // ExtINT on the bootstrap processor: the 8259's request goes straight
    // to the CPU.
    current_cpu = cpu(0);
    apic_deliver_pic_intr(cpus_[0]->lapic, 1);
    EXPECT_TRUE(requests(0) & CPU_INTERRUPT_HARD);
    // Fixed, level-triggered: the vector is requested and withdrawn.
    write(0, APIC_LVT_LINT0_REG, 0x8000 | 0x38);
    // write() has set current_cpu back to null, so CPU 0 has to be named again before the next
    // delivery.
    current_cpu = cpu(0);
    apic_deliver_pic_intr(cpus_[0]->lapic, 1);
    EXPECT_TRUE(irr_has(0, 0x38));
    EXPECT_TRUE(tmr_has(0, 0x38));
    // In level mode the request follows the line: lowering it before the CPU has acknowledged
    // takes the vector out of IRR again.
    apic_deliver_pic_intr(cpus_[0]->lapic, 0);
    EXPECT_FALSE(irr_has(0, 0x38));
    current_cpu = nullptr;
}

// ---- EOI broadcast ----

TEST_F(ApicTest, EoiEndsTheHighestVectorInService)
{
    apic_deliver_irq(1, 0, APIC_DM_FIXED, 0x50, APIC_TRIGGER_EDGE);
    ASSERT_EQ(acknowledge(1), 0x50);
    // A higher class interrupts the handler.
    apic_deliver_irq(1, 0, APIC_DM_FIXED, 0x70, APIC_TRIGGER_LEVEL);
    ASSERT_EQ(acknowledge(1), 0x70);
    EXPECT_TRUE(tmr_has(1, 0x70));
    EXPECT_EQ(read(1, APIC_PPR), 0x70u);
    // EOI names no vector: it clears the highest one in service, here 0x70, and PPR falls back to
    // the class of the interrupted 0x50.
    write(1, APIC_EOI_REG, 0);
    EXPECT_FALSE(isr_has(1, 0x70));
    EXPECT_TRUE(isr_has(1, 0x50));
    EXPECT_EQ(read(1, APIC_PPR), 0x50u);
    write(1, APIC_EOI_REG, 0);
    EXPECT_FALSE(isr_has(1, 0x50));
    // EOI with nothing in service does nothing.
    write(1, APIC_EOI_REG, 0);
    EXPECT_EQ(read(1, APIC_PPR), 0u);
    EXPECT_EQ(read(1, APIC_ESR), 0u);
}

// ---- Base register ----

TEST_F(ApicTest, DisablingThroughTheBaseIsForGood)
{
    const uint64_t base = cpu_get_apic_base(cpus_[1]->lapic);
    EXPECT_EQ(base, 0xfee00800u);
    // The feature bit is set by hand so that its disappearance after the disabling write can be
    // seen, whatever the CPU model had.
    cpus_[1]->env.features[FEAT_1_EDX] |= CPUID_APIC;
    cpu_set_apic_base(cpus_[1]->lapic, 0xfee00000);
    EXPECT_EQ(cpu_get_apic_base(cpus_[1]->lapic), 0xfee00000u);
    EXPECT_EQ(read(1, APIC_SVR) & 0x100, 0u);
    EXPECT_EQ(cpus_[1]->env.features[FEAT_1_EDX] & CPUID_APIC, 0u);
    // Setting bit 11 again has no effect: once cleared through the base register, the enable stays
    // off.
    cpu_set_apic_base(cpus_[1]->lapic, 0xfee00800);
    EXPECT_EQ(cpu_get_apic_base(cpus_[1]->lapic), 0xfee00000u);
    // A disabled APIC passes the 8259's interrupts.
    EXPECT_EQ(apic_accept_pic_intr(cpus_[1]->lapic), 1);
    // The CPUs are shared by the tests of the suite, so the feature bit removed above is put back.
    // A null APIC reads as 0x100, the bootstrap bit alone.
    cpus_[1]->env.features[FEAT_1_EDX] |= CPUID_APIC;
    EXPECT_EQ(cpu_get_apic_base(nullptr), 0x100u);
}

TEST_F(ApicTest, RealizeRefusesTheBroadcastId)
{
    // No id is set on this APIC, and realize then sees 255, the physical broadcast address, which
    // it refuses.
    Device *dev = DEVICE(object_new(TYPE_APIC));
    Error *err = nullptr;
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    EXPECT_EQ(take_error(err), "apic initialization failed. APIC ID 255 is invalid");
    object_unref(OBJECT(dev));
}

TEST_F(ApicTest, IdPropertyIsFixedAfterRealize)
{
    Error *err = nullptr;
    object_property_set_uint(OBJECT(cpus_[1]->lapic), 5, "id", &err);
    EXPECT_NE(take_error(err), "");
    EXPECT_EQ(object_property_get_uint(OBJECT(cpus_[1]->lapic), "id", &error_abort), 1u);
}

TEST_F(ApicTest, DumpRegistersInTheMonitorsOrder)
{
    write(1, APIC_LVT_TIMER_REG, 0x20061);
    write(1, APIC_TPR, 0x20);
    X86LapicDumpRegs regs{};
    ASSERT_TRUE(apic_get_dump_regs(cpus_[1]->lapic, &regs));
    // Entry 5 of the dump is the timer's. PPR equals TPR because nothing is in service, and
    // spurious_vec is the whole SVR with its enable bit, not just the vector.
    EXPECT_EQ(regs.lvt[5], 0x20061u);
    EXPECT_EQ(regs.lvt[0], 0x10000u);
    EXPECT_EQ(regs.tpr, 0x20);
    EXPECT_EQ(regs.ppr, 0x20);
    EXPECT_EQ(regs.spurious_vec, 0x1ffu);
}

TEST_F(ApicTest, InfoLapicShowsTheRegisters)
{
    write(1, APIC_LVT_TIMER_REG, 0x20061);
    write(1, APIC_TIMER_DIVIDE, 0x3);
    write(1, APIC_TIMER_INITIAL, 777);
    CaptureMonitor mon;
    x86_cpu_dump_local_apic_state(cpu(1), mon.get(), monitor_fprintf, 0);
    EXPECT_NE(mon.lines().find("LVTT\t 0x00020061"), std::string::npos) << mon.lines();
    EXPECT_NE(mon.lines().find("DCR=0x3 (divide by 16) initial_count = 777"), std::string::npos)
        << mon.lines();
    EXPECT_EQ(mon.lines().find("not available"), std::string::npos) << mon.lines();
}

TEST_F(ApicTest, TprAccessReportsGoToTheVapicDevice)
{
    Device *vapic = zdev_create(nullptr, TYPE_VAPIC);
    zdev_realize_or_exit(vapic);
    // The APIC outlives this test, so its vapic pointer is saved and put back before the device is
    // unparented; otherwise it would go on pointing at the removed device.
    DeviceState *saved = apic(1)->vapic;
    apic(1)->vapic = vapic;
    apic_handle_tpr_access_report(cpus_[1]->lapic, 0x1234, TPR_ACCESS_WRITE);
    const VAPICROMState *v = reinterpret_cast<VAPICROMState *>(vapic);
    EXPECT_EQ(v->reports, 1u);
    EXPECT_EQ(v->last_ip, 0x1234u);
    EXPECT_EQ(v->last_access, TPR_ACCESS_WRITE);
    apic(1)->vapic = saved;
    // Without a vapic device the report goes nowhere.
    apic_handle_tpr_access_report(nullptr, 0x1234, TPR_ACCESS_READ);
    object_unparent(OBJECT(vapic));
}

// ---- Saved state ----

TEST_F(ApicTest, SavedStateRoundTrip)
{
    write(1, APIC_TIMER_DIVIDE, 0x3);
    write(1, APIC_LVT_TIMER_REG, 0x20064);
    write(1, APIC_TIMER_INITIAL, 1000);
    write(1, APIC_TPR, 0x30);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_apic_common, apic(1), &bytes), 0);
    // The period is 1001 steps of 16 ns, so the expiry lies 16016 ns after the load. The reset
    // below wipes it, and it can come back only from the saved bytes.
    const int64_t expiry = apic(1)->timer_expiry;
    device_reset(DEVICE(cpus_[1]->lapic));
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_apic_common, apic(1), bytes), 0);
    EXPECT_EQ(apic(1)->count_shift, 4);
    EXPECT_EQ(apic(1)->tpr, 0x30);
    EXPECT_EQ(apic(1)->timer_expiry, expiry);
    // The armed timer came back with the load.
    warp_to(expiry);
    EXPECT_TRUE(irr_has(1, 0x64));
}

TEST_F(ApicTest, SavedCountShiftOutsideTheShiftsIsRefused)
{
    for (int32_t bad : {-1, 8, 64, INT32_MIN}) {
        std::vector<uint8_t> bytes;
        // Saving does not check the shift, so a bad one can be planted in the stream. The field is
        // then set to 0 so that the refusal must come from the loaded value. The valid range is 0
        // to 7, and the second loop tries both ends.
        apic(1)->count_shift = bad;
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_apic_common, apic(1), &bytes), 0);
        apic(1)->count_shift = 0;
        EXPECT_EQ(vmstate_load_from_bytes(&vmstate_apic_common, apic(1), bytes), -EINVAL) << bad;
    }
    for (int32_t good : {0, 7}) {
        std::vector<uint8_t> bytes;
        apic(1)->count_shift = good;
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_apic_common, apic(1), &bytes), 0);
        EXPECT_EQ(vmstate_load_from_bytes(&vmstate_apic_common, apic(1), bytes), 0) << good;
    }
}

// The stream of versions 1 and 2: big-endian words in a fixed order.
std::vector<uint8_t> old_stream(int version, int32_t count_shift)
{
    std::vector<uint8_t> b;
    // Most significant byte first: 0x1ff goes out as 00 00 01 ff. The order of the pushes below is
    // the stream's layout, so moving one shifts every field after it.
    auto be32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) {
            b.push_back(uint8_t(v >> s));
        }
    };
    auto be64 = [&](uint64_t v) {
        be32(uint32_t(v >> 32));
        be32(uint32_t(v));
    };
    be32(0xfee00800);  // apicbase
    b.push_back(1);    // id
    b.push_back(1);    // arb_id
    b.push_back(0x20); // tpr
    be32(0x1ff);       // spurious_vec
    b.push_back(0);    // log_dest
    b.push_back(0xf);  // dest_mode
    // Three register sets (ISR, TMR and IRR) of eight words, one bit for each of 256 vectors. The
    // six words after them are the LVT entries, masked.
    for (int i = 0; i < 8 * 3; i++) {
        be32(0);
    }
    for (int i = 0; i < 6; i++) {
        be32(0x10000);
    }
    be32(0);   // esr
    be32(0);   // icr low
    be32(0);   // icr high
    be32(0x3); // divide_conf
    be32(uint32_t(count_shift));
    be32(500); // initial_count
    be64(0);   // load time
    be64(0);   // next_time
    // Only version 2 carries the expiry; the -1 says that no timer was armed. A version 1 stream
    // ends at next_time.
    if (version >= 2) {
        be64(uint64_t(-1)); // timer_expiry
    }
    return b;
}

TEST_F(ApicTest, OldSavedStreams)
{
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_apic_common, apic(1), old_stream(2, 4), 2), 0);
    EXPECT_EQ(apic(1)->tpr, 0x20);
    EXPECT_EQ(apic(1)->count_shift, 4);
    EXPECT_EQ(apic(1)->initial_count, 500u);
    // The shift differs from the 4 loaded before, so a load that changed nothing would be noticed.
    // The last line shows that the range check on the shift also covers the old format.
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_apic_common, apic(1), old_stream(1, 1), 1), 0);
    EXPECT_EQ(apic(1)->count_shift, 1);
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_apic_common, apic(1), old_stream(2, 9), 2), -EINVAL);
}

// ---- Delivery count ----

TEST_F(ApicTest, DeliveryCountCountsNewRequests)
{
    apic_reset_irq_delivered();
    apic_deliver_irq(1, 0, APIC_DM_FIXED, 0x48, APIC_TRIGGER_EDGE);
    // Already requested: not counted again.
    apic_deliver_irq(1, 0, APIC_DM_FIXED, 0x48, APIC_TRIGGER_EDGE);
    apic_deliver_irq(0xff, 0, APIC_DM_FIXED, 0x49, APIC_TRIGGER_EDGE);
    // The first request counts 1, its repeat 0, and the broadcast to 0xff counts 2, one for each
    // APIC.
    EXPECT_EQ(apic_get_irq_delivered(), 3);
    apic_reset_irq_delivered();
    EXPECT_EQ(apic_get_irq_delivered(), 0);
}

} // namespace
