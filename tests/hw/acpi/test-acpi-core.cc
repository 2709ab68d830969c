// The ACPI PM register core in a small PM block at 0xB000 of the I/O
// space, with its SCI line recorded and the virtual clock owned by the
// test accelerator: PM timer rate and overflow events, PM1 status and
// enable, sleep and SCI_EN in PM1 control, the GPE block.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "hw/acpi/acpi.h"
#include "hw/boards.h"
#include "hw/irq.h"
#include "machine-run-state.h"
#include "memory/ram-fixture.h"
#include "sysemu/accel.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/runstate.h"
#include "sysemu/ztest.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/error.h"
#include "util/timer.h"
#include "zom/object.h"

namespace {

constexpr uint32_t PM_BASE = 0xB000;
constexpr uint32_t PM1_STS = PM_BASE + 0;
constexpr uint32_t PM1_EN = PM_BASE + 2;
constexpr uint32_t PM1_CNT = PM_BASE + 4;
constexpr uint32_t PM_TMR = PM_BASE + 8;

int64_t vclock()
{
    return zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
}

// The counter's value at a virtual time, from its definition.
uint32_t ticks_at(int64_t ns)
{
    return uint32_t((unsigned __int128)ns * 3579545 / 1000000000) & 0xFFFFFF;
}

// The first virtual time at which the counter has counted `tick` ticks.
int64_t ns_of_tick(uint64_t tick)
{
    return int64_t(((unsigned __int128)tick * 1000000000 + 3579545 - 1) / 3579545);
}

class AcpiCoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            module_call_init(MODULE_INIT_ZOM);
            zyva_init_main_loop(&error_abort);
            exec_memory_init();
            // The accelerator's machine lives as long as the process.
            static Machine *m = g_new0(Machine, 1);
            AccelClass *ac = accel_find("ztest");
            ASSERT_NE(ac, nullptr);
            ASSERT_EQ(accel_init_machine(ac, m), 0);
            zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
        });
    }

    void SetUp() override
    {
        ASSERT_TRUE(ztest_enabled());
        zyva_mutex_lock_iothread();
        current = this;
        memory_region_init(&block_, nullptr, "test-pm", 64);
        memory_region_add_subregion(get_system_io(), PM_BASE, &block_);
        sci_ = zyva_allocate_irq(record_sci, this, 0);
        acpi_pm_tmr_init(&ar_, update_sci, &block_, ACPI_PM_TMR_WIDTH_24);
        acpi_pm1_evt_init(&ar_, update_sci, &block_);
        acpi_pm1_cnt_init(&ar_, &block_, false, false, 2);
        acpi_gpe_init(&ar_, 4);
    }

    void TearDown() override
    {
        notifier_remove(&ar_.wakeup);
        acpi_pm_tmr_exit(&ar_);
        memory_region_del_subregion(get_system_io(), &block_);
        // Regions without an owner hang under the machine's unattached
        // objects: they leave it before the fixture's storage goes.
        object_unparent(OBJECT(&block_));
        object_unparent(OBJECT(&ar_.evt.io));
        object_unparent(OBJECT(&ar_.cnt.io));
        object_unparent(OBJECT(&ar_.tmr.io));
        // Old memory maps still name them until their RCU release has run.
        drain_call_rcu();
        irq_free(sci_);
        current = nullptr;
        test_machine_set_running();
        zyva_mutex_unlock_iothread();
    }

    static void record_sci(void *opaque, int n, int level)
    {
        static_cast<AcpiCoreTest *>(opaque)->level_ = level;
    }
    static void update_sci(AcpiPmRegisters *ar) { acpi_update_sci(ar, current->sci_); }

    static AcpiCoreTest *current;
    MemoryRegion block_;
    AcpiPmRegisters ar_{};
    IrqLine *sci_;
    int level_ = 0;
};

AcpiCoreTest *AcpiCoreTest::current;

TEST_F(AcpiCoreTest, TimerCountsAt3579545HzIn24Bits)
{
    // Well past the 24-bit range and past 2^64 ns * rate: the count keeps
    // the high bits of the product.
    for (int64_t at : {int64_t(1000000000), int64_t(5000000000), int64_t(6000000000000)}) {
        int64_t dest = std::max(at, vclock());
        ztest_clock_warp(dest);
        EXPECT_EQ(cpu_inl(PM_TMR), ticks_at(dest)) << dest;
    }
    // Writes do not move it; narrower reads are refused.
    uint32_t before = cpu_inl(PM_TMR);
    cpu_outl(PM_TMR, 0);
    EXPECT_EQ(cpu_inl(PM_TMR), before);
}

TEST_F(AcpiCoreTest, TimerOverflowSetsStatusAndRaisesSci)
{
    acpi_pm_tmr_reset(&ar_);
    acpi_pm1_evt_reset(&ar_);
    uint64_t now_tick = (unsigned __int128)vclock() * 3579545 / 1000000000;
    uint64_t next = (now_tick + 0x800000) & ~uint64_t(0x7FFFFF);
    cpu_outw(PM1_EN, ACPI_BITMASK_TIMER_ENABLE);
    EXPECT_EQ(level_, 0);

    ztest_clock_warp(ns_of_tick(next) - 1);
    EXPECT_EQ(level_, 0);
    EXPECT_EQ(cpu_inw(PM1_STS) & ACPI_BITMASK_TIMER_STATUS, 0);
    ztest_clock_warp(ns_of_tick(next));
    EXPECT_EQ(level_, 1) << "the timer fires when bit 23 flips";
    EXPECT_NE(cpu_inw(PM1_STS) & ACPI_BITMASK_TIMER_STATUS, 0);
    EXPECT_EQ(cpu_inl(PM_TMR) & 0x7FFFFF, 0u);

    // Clearing the status lowers the SCI and arms the next overflow.
    cpu_outw(PM1_STS, ACPI_BITMASK_TIMER_STATUS);
    EXPECT_EQ(level_, 0);
    ztest_clock_warp(ns_of_tick(next + 0x800000) - 1);
    EXPECT_EQ(level_, 0);
    ztest_clock_warp(ns_of_tick(next + 0x800000));
    EXPECT_EQ(level_, 1);

    // Without the enable bit the status still comes, the SCI does not.
    cpu_outw(PM1_EN, 0);
    EXPECT_EQ(level_, 0);
    cpu_outw(PM1_STS, ACPI_BITMASK_TIMER_STATUS);
    ztest_clock_warp(ns_of_tick(next + 0x1000000));
    EXPECT_NE(cpu_inw(PM1_STS) & ACPI_BITMASK_TIMER_STATUS, 0);
    EXPECT_EQ(level_, 0);
}

TEST_F(AcpiCoreTest, StatusBitsClearByWritingOnes)
{
    acpi_pm1_evt_reset(&ar_);
    cpu_outw(PM1_EN, ACPI_BITMASK_POWER_BUTTON_ENABLE | ACPI_BITMASK_RT_CLOCK_ENABLE);
    EXPECT_EQ(cpu_inw(PM1_EN), ACPI_BITMASK_POWER_BUTTON_ENABLE | ACPI_BITMASK_RT_CLOCK_ENABLE);
    acpi_pm1_evt_power_down(&ar_);
    EXPECT_EQ(level_, 1);
    EXPECT_NE(cpu_inw(PM1_STS) & ACPI_BITMASK_POWER_BUTTON_STATUS, 0);
    // Writing zero or another bit leaves it.
    cpu_outw(PM1_STS, ACPI_BITMASK_RT_CLOCK_STATUS);
    EXPECT_NE(cpu_inw(PM1_STS) & ACPI_BITMASK_POWER_BUTTON_STATUS, 0);
    cpu_outw(PM1_STS, ACPI_BITMASK_POWER_BUTTON_STATUS);
    EXPECT_EQ(cpu_inw(PM1_STS) & ACPI_BITMASK_POWER_BUTTON_STATUS, 0);
    EXPECT_EQ(level_, 0);

    // Without its enable bit the power button does nothing.
    cpu_outw(PM1_EN, 0);
    acpi_pm1_evt_power_down(&ar_);
    EXPECT_EQ(cpu_inw(PM1_STS) & ACPI_BITMASK_POWER_BUTTON_STATUS, 0);
    EXPECT_EQ(level_, 0);
}

TEST_F(AcpiCoreTest, SciEnableCommands)
{
    acpi_pm1_cnt_reset(&ar_);
    struct Case {
        bool enable, disable;
        uint16_t before, after;
    };
    const Case cases[] = {
        {true, false, 0, ACPI_BITMASK_SCI_ENABLE},
        {false, true, ACPI_BITMASK_SCI_ENABLE, 0},
        {false, false, ACPI_BITMASK_SCI_ENABLE, ACPI_BITMASK_SCI_ENABLE},
        {true, false, 0x0C00, 0x0C01}, // other bits stay
    };
    for (const Case &c : cases) {
        cpu_outw(PM1_CNT, c.before);
        acpi_pm1_cnt_update(&ar_, c.enable, c.disable);
        EXPECT_EQ(cpu_inw(PM1_CNT), c.after) << c.enable << c.disable << c.before;
    }
}

TEST_F(AcpiCoreTest, SleepTypes)
{
    // Sleep type 0 (S5) and s4_val (2 here) power off; 1 (S3) suspends;
    // without SLP_EN, or an unknown type, nothing happens.  SLP_EN reads 0.
    test_machine_set_running();
    cpu_outw(PM1_CNT, 0 << 10 | ACPI_BITMASK_SCI_ENABLE);
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_EQ(cpu_inw(PM1_CNT), ACPI_BITMASK_SCI_ENABLE);

    cpu_outw(PM1_CNT, 5 << 10 | ACPI_BITMASK_SLEEP_ENABLE);
    EXPECT_EQ(cpu_inw(PM1_CNT), 5 << 10);
    EXPECT_FALSE(main_loop_should_exit());

    for (uint16_t type : {uint16_t(0), uint16_t(2)}) {
        cpu_outw(PM1_CNT, uint16_t(type << 10 | ACPI_BITMASK_SLEEP_ENABLE));
        EXPECT_TRUE(main_loop_should_exit()) << type;
    }

    cpu_outw(PM1_CNT, 1 << 10 | ACPI_BITMASK_SLEEP_ENABLE);
    main_loop_should_exit();
    EXPECT_TRUE(runstate_check(RUN_STATE_SUSPENDED));
    // Waking by the RTC alarm sets the wake and alarm status.
    cpu_outw(PM1_EN, ACPI_BITMASK_RT_CLOCK_ENABLE);
    zyva_system_wakeup_request(WAKEUP_REASON_RTC);
    main_loop_should_exit();
    EXPECT_EQ(cpu_inw(PM1_STS) & (ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_RT_CLOCK_STATUS),
              ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_RT_CLOCK_STATUS);
}

TEST_F(AcpiCoreTest, RefusedSleepStatesAreIgnored)
{
    notifier_remove(&ar_.wakeup);
    memory_region_del_subregion(&block_, &ar_.cnt.io);
    object_unparent(OBJECT(&ar_.cnt.io));
    acpi_pm1_cnt_init(&ar_, &block_, true, true, 2);
    test_machine_set_running();
    for (uint16_t type : {uint16_t(1), uint16_t(2)}) {
        cpu_outw(PM1_CNT, uint16_t(type << 10 | ACPI_BITMASK_SLEEP_ENABLE));
        EXPECT_FALSE(main_loop_should_exit()) << type;
        EXPECT_TRUE(runstate_is_running()) << type;
    }
}

TEST_F(AcpiCoreTest, GpeBlock)
{
    acpi_gpe_reset(&ar_);
    // Bytes 0-1 status, 2-3 enable.
    acpi_gpe_ioport_writeb(&ar_, 2, 0x06);
    EXPECT_EQ(acpi_gpe_ioport_readb(&ar_, 2), 0x06u);
    acpi_send_gpe_event(&ar_, sci_, 0x08);
    EXPECT_EQ(level_, 0) << "GPE 3 is not enabled";
    acpi_send_gpe_event(&ar_, sci_, 0x02);
    EXPECT_EQ(level_, 1);
    EXPECT_EQ(acpi_gpe_ioport_readb(&ar_, 0), 0x0Au);
    acpi_gpe_ioport_writeb(&ar_, 0, 0x02);
    EXPECT_EQ(acpi_gpe_ioport_readb(&ar_, 0), 0x08u);
    acpi_update_sci(&ar_, sci_);
    EXPECT_EQ(level_, 0);
    // Outside the block: reads 0, writes dropped.
    acpi_gpe_ioport_writeb(&ar_, 4, 0xFF);
    EXPECT_EQ(acpi_gpe_ioport_readb(&ar_, 4), 0u);
    EXPECT_EQ(acpi_gpe_ioport_readb(&ar_, 200), 0u);

    // An odd length: the last byte is in neither half.
    acpi_gpe_init(&ar_, 5);
    acpi_gpe_ioport_writeb(&ar_, 3, 0x80);
    acpi_gpe_ioport_writeb(&ar_, 4, 0xFF);
    EXPECT_EQ(acpi_gpe_ioport_readb(&ar_, 3), 0x80u);
    EXPECT_EQ(acpi_gpe_ioport_readb(&ar_, 4), 0u);
}

} // namespace
