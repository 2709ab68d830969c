// "pvpanic" on a machine with a firmware configuration device: the port's
// events, the guest panic a write reports, the file that tells firmware the
// port, and pvpanic_port.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "exec/ioport.h"
#include "hw/isa/isa-fixture.h"
#include "hw/misc/pvpanic.h"
#include "hw/nvram/fw-cfg-reader.h"
#include "hw/nvram/fw_cfg.h"
#include "log-capture.h"
#include "machine-run-state.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi-gen/zapi-events.h"
#include "zapi/util.h"
#include "zapi/zmp-event.h"
#include "zobject/zdict.h"

namespace {

// Names of the events emitted during the current test, oldest first. It sits at file scope because
// the emitter callback gets no pointer through which a fixture could be reached.
std::vector<std::string> events;

void record_event(int event, ZDict *dict, Error **errp)
{
    events.push_back(zapi_enum_lookup(&ZapiEvent_lookup, event));
}

// The devices are built once and shared by the whole process, so every test starts and ends by
// draining exit requests and setting the run state back to running. The iothread lock is held from
// SetUp to TearDown.
class PvPanicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style runs the test binary anew for a death test, so the child goes
        // through SetUp itself and begins with unused static state.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        zyva_mutex_lock_iothread();
        static std::once_flag once;
        std::call_once(once, [] {
            ISABus *bus = isa_fixture_bus();
            // The machine's firmware configuration device, for the process.
            Object *fw_cfg = object_new(TYPE_FW_CFG_IO);
            object_property_set_int(fw_cfg, FW_CFG_IO_BASE, "iobase", &error_abort);
            object_property_set_bool(fw_cfg, true, "realized", &error_abort);
            // Must come after the firmware configuration device is realized: without one, pvpanic
            // maps no port.
            isa_create_simple(bus, TYPE_PVPANIC);
        });
        no_shutdown = 0;
        while (main_loop_should_exit()) {
        }
        test_machine_set_running();
        events.clear();
        // Installed last, so that nothing emitted by the draining and the reset above is recorded.
        zmp_event_set_emitter(record_event);
    }
    void TearDown() override
    {
        zmp_event_set_emitter(nullptr);
        // Cleared before the loop, because with it set main_loop_should_exit returns false even
        // after a panic.
        no_shutdown = 0;
        while (main_loop_should_exit()) {
        }
        test_machine_set_running();
        zyva_mutex_unlock_iothread();
    }
};

TEST_F(PvPanicTest, TheFirmwareFileAndTheReadGiveThePortAndItsEvents)
{
    // The file holds port 0x0505 as two bytes. They are equal, so this says nothing about their
    // order.
    EXPECT_EQ(fw_cfg_test_file("etc/pvpanic-port"), std::string("\x05\x05", 2));
    EXPECT_EQ(cpu_inb(PVPANIC_DEFAULT_IOPORT), PVPANIC_PANICKED);
    EXPECT_EQ(pvpanic_port(), PVPANIC_DEFAULT_IOPORT);
}

TEST_F(PvPanicTest, WritingZeroReportsNothing)
{
    cpu_outb(PVPANIC_DEFAULT_IOPORT, 0);
    EXPECT_TRUE(runstate_is_running());
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(main_loop_should_exit());
}

TEST_F(PvPanicTest, APanicStopsTheGuestAndAsksForAShutdown)
{
    cpu_outb(PVPANIC_DEFAULT_IOPORT, PVPANIC_PANICKED);
    EXPECT_TRUE(runstate_check(RUN_STATE_GUEST_PANICKED));
    // The second GUEST_PANICKED goes with the shutdown request; the next test, which has no such
    // request, sees only the first two.
    EXPECT_EQ(events, (std::vector<std::string>{"GUEST_PANICKED", "STOP", "GUEST_PANICKED"}));
    EXPECT_TRUE(main_loop_should_exit());
}

TEST_F(PvPanicTest, UnderNoShutdownAPanicOnlyStops)
{
    no_shutdown = 1;
    cpu_outb(PVPANIC_DEFAULT_IOPORT, PVPANIC_PANICKED);
    EXPECT_TRUE(runstate_check(RUN_STATE_GUEST_PANICKED));
    EXPECT_EQ(events, (std::vector<std::string>{"GUEST_PANICKED", "STOP"}));
    EXPECT_FALSE(main_loop_should_exit());
}

TEST_F(PvPanicTest, AnUnknownEventIsLoggedOnceAndAPanicBitStillCounts)
{
    LogCapture log(LOG_GUEST_ERROR);
    // 3 is the panic bit 1 plus the unknown bit 2; the log line gives the whole value.
    cpu_outb(PVPANIC_DEFAULT_IOPORT, 3);
    // The line comes first, then the panic's own.
    const std::string after_panic = log.text();
    EXPECT_EQ(after_panic.rfind("pvpanic: unknown event 0x3.\n", 0), 0u) << after_panic;
    EXPECT_TRUE(runstate_check(RUN_STATE_GUEST_PANICKED));
    // Back to running, so that the last check can tell that writing 2 alone does not panic.
    test_machine_set_running();
    cpu_outb(PVPANIC_DEFAULT_IOPORT, 2);
    EXPECT_EQ(log.text(), after_panic);
    EXPECT_TRUE(runstate_is_running());
}

// The write of 4 with logging off prints nothing but still spends the one line, so the later write
// of 2 logs nothing and the child exits with 0.
TEST_F(PvPanicTest, AnUnknownEventWhileGuestErrorsAreOffUsesUpTheLine)
{
    // In a fresh process, whose line is not used yet.
    EXPECT_EXIT(
        {
            {
                LogCapture off(0);
                cpu_outb(PVPANIC_DEFAULT_IOPORT, 4);
            }
            LogCapture on(LOG_GUEST_ERROR);
            cpu_outb(PVPANIC_DEFAULT_IOPORT, 2);
            exit(on.text().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
