// The ICH9 TCO watchdog on the virtual clock: halted after reset, the
// first timeout's status, the second timeout's action unless rebooting is
// disabled, and a reload in between starting the count afresh.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "exec/memory.h"
#include "hw/acpi/tco.h"
#include "hw/core/zdev-test.h"
#include "hw/timer/timer-clock.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "sysemu/watchdog.h"
#include "util/main-loop.h"

namespace {

bool no_reboot_answer;

bool no_reboot(void *opaque)
{
    return no_reboot_answer;
}

class TcoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zdev_test_init();
        timer_clock_init();
        zyva_mutex_lock_iothread();
        memory_region_init(&block, nullptr, "tco-test.pm", 128);
        address_space_init(&as, &block, "tco-test.pm");
        acpi_pm_tco_init(&tco, &block);
        tco.no_reboot = no_reboot;
        zyva_mutex_unlock_iothread();
    }

    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        acpi_pm_tco_reset(&tco);
        no_reboot_answer = false;
        watchdog_set_action(WATCHDOG_ACTION_RESET);
        zyva_reset_requested();
    }
    void TearDown() override
    {
        acpi_pm_tco_reset(&tco);
        zyva_mutex_unlock_iothread();
    }

    static uint16_t inw(uint32_t reg)
    {
        return uint16_t(address_space_lduw_le(&as, ICH9_PMIO_TCO_RLD_OFFSET + reg,
                                              MEMTXATTRS_UNSPECIFIED, nullptr));
    }
    static void outw(uint32_t reg, uint16_t v)
    {
        address_space_stw_le(&as, ICH9_PMIO_TCO_RLD_OFFSET + reg, v, MEMTXATTRS_UNSPECIFIED,
                             nullptr);
    }
    // Starts the count from ticks.
    static void start(uint16_t ticks)
    {
        outw(TCO_TMR, ticks);
        outw(TCO1_CNT, 0);
    }
    static void ticks_pass(double n) { warp_to(vclock() + int64_t(n * double(TCO_TICK_NSEC))); }
    static bool reset_asked() { return zyva_reset_requested() == SHUTDOWN_CAUSE_GUEST_RESET; }

    static inline MemoryRegion block;
    static inline AddressSpace as;
    static inline TCOIORegs tco;
};

TEST_F(TcoTest, HaltedAfterResetNeverTimesOut)
{
    EXPECT_EQ(inw(TCO1_CNT) & TCO_TMR_HLT, TCO_TMR_HLT);
    EXPECT_EQ(inw(TCO_TMR), TCO_TMR_DEFAULT);
    ticks_pass(100);
    EXPECT_EQ(inw(TCO1_STS), 0);
    EXPECT_FALSE(reset_asked());
}

TEST_F(TcoTest, SecondTimeoutCarriesOutTheActionUnlessRebootIsDisabled)
{
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        acpi_pm_tco_reset(&tco);
        zyva_reset_requested();
        no_reboot_answer = disabled;
        start(10);
        ticks_pass(5);
        EXPECT_EQ(inw(TCO_RLD), 5);
        ticks_pass(5.5);
        EXPECT_EQ(inw(TCO1_STS) & TCO_TIMEOUT, TCO_TIMEOUT);
        EXPECT_EQ(inw(TCO2_STS) & TCO_SECOND_TO_STS, 0);
        EXPECT_FALSE(reset_asked());
        ticks_pass(10);
        EXPECT_EQ(inw(TCO2_STS) & TCO_SECOND_TO_STS, TCO_SECOND_TO_STS);
        EXPECT_EQ(reset_asked(), !disabled);
    }
}

TEST_F(TcoTest, ReloadBetweenTimeoutsStartsTheCountAfresh)
{
    start(4);
    ticks_pass(4.5);
    ASSERT_EQ(inw(TCO1_STS) & TCO_TIMEOUT, TCO_TIMEOUT);
    // The guest clears the status and reloads: the next timeout is a
    // first one again.
    outw(TCO1_STS, TCO_TIMEOUT);
    outw(TCO_RLD, 1);
    EXPECT_EQ(inw(TCO1_STS), 0);
    ticks_pass(4.5);
    EXPECT_EQ(inw(TCO1_STS) & TCO_TIMEOUT, TCO_TIMEOUT);
    EXPECT_EQ(inw(TCO2_STS) & TCO_SECOND_TO_STS, 0);
    EXPECT_FALSE(reset_asked());
}

TEST_F(TcoTest, HaltStopsTheCount)
{
    start(4);
    ticks_pass(2);
    outw(TCO1_CNT, TCO_TMR_HLT);
    ticks_pass(100);
    EXPECT_EQ(inw(TCO1_STS), 0);
    EXPECT_FALSE(reset_asked());
}

TEST_F(TcoTest, SavedStateKeepsTheRunningCount)
{
    start(10);
    ticks_pass(5);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_tco_io_sts, &tco, &bytes), 0);
    acpi_pm_tco_reset(&tco);
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_tco_io_sts, &tco, bytes), 0);
    EXPECT_EQ(inw(TCO_RLD), 5);
    ticks_pass(5.5);
    EXPECT_EQ(inw(TCO1_STS) & TCO_TIMEOUT, TCO_TIMEOUT);
}

} // namespace
