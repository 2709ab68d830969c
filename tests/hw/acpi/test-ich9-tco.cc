// The ICH9 TCO watchdog on the virtual clock: halted after reset, the
// first timeout's status, the second timeout's action unless rebooting is
// disabled, a reload in between starting the count afresh, and the initial
// value's field and minimum.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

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

// The register keeps only the 10-bit initial value, and the values the
// chipset ignores (below 4) leave it as it was.
TEST_F(TcoTest, TheInitialValueKeepsItsFieldAndIgnoresValuesBelowTheMinimum)
{
    const struct {
        uint16_t written;
        uint16_t reads;
    } cases[] = {
        {0x0000, 0x0010}, {0x0003, 0x0010}, {0x0004, 0x0004}, {0x03ff, 0x03ff},
        {0x0400, 0x0010}, {0x0405, 0x0005}, {0xfc07, 0x0007},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written);
        outw(TCO_TMR, 0x10);
        outw(TCO_TMR, c.written);
        EXPECT_EQ(inw(TCO_TMR), c.reads);
    }
}

// With rebooting disabled the watchdog expires for ever; a value it
// ignores, or one only outside the field, must not make it expire at the
// same instant again and again.  In a child, as the clock step never
// returned.
TEST_F(TcoTest, AnIgnoredInitialValueNeverExpiresAtTheSameInstant)
{
    for (uint16_t value : {uint16_t(0), uint16_t(1), uint16_t(0x400)}) {
        SCOPED_TRACE(value);
        auto run = [value] {
            alarm(20);
            no_reboot_answer = true;
            start(value);
            ticks_pass(4.5);
            const bool first = inw(TCO1_STS) & TCO_TIMEOUT;
            ticks_pass(100);
            _exit(first && (inw(TCO2_STS) & TCO_SECOND_TO_STS) && !reset_asked() ? 0 : 1);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
    }
}

// A saved state is outside input: a stream whose initial value is below
// the minimum still counts at least the minimum.
TEST_F(TcoTest, ALoadedInitialValueBelowTheMinimumCountsTheMinimum)
{
    start(10);
    tco.tco_tmr = 0;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_tco_io_sts, &tco, &bytes), 0);
    acpi_pm_tco_reset(&tco);
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_tco_io_sts, &tco, bytes), 0);
    auto run = [] {
        alarm(20);
        no_reboot_answer = true;
        // The running count ends; the next one lasts the minimum.
        ticks_pass(10.5);
        const bool first = inw(TCO1_STS) & TCO_TIMEOUT;
        const bool second_early = inw(TCO2_STS) & TCO_SECOND_TO_STS;
        ticks_pass(3);
        const bool second_at_3 = inw(TCO2_STS) & TCO_SECOND_TO_STS;
        ticks_pass(1);
        const bool second_at_4 = inw(TCO2_STS) & TCO_SECOND_TO_STS;
        ticks_pass(100);
        _exit(first && !second_early && !second_at_3 && second_at_4 ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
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
