// "pvpanic" on a machine without a firmware configuration device: the
// guest could not learn the port, so the device maps none.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "exec/ioport.h"
#include "hw/isa/isa-fixture.h"
#include "hw/misc/pvpanic.h"
#include "hw/nvram/fw_cfg.h"
#include "sysemu/runstate.h"
#include "util/main-loop.h"

namespace {

TEST(PvPanicWithoutFwCfgTest, TheDeviceRealizesWithoutAPort)
{
    zyva_mutex_lock_iothread();
    ISABus *bus = isa_fixture_bus();
    ASSERT_EQ(fw_cfg_find(), nullptr);
    EXPECT_EQ(pvpanic_port(), 0);
    isa_create_simple(bus, TYPE_PVPANIC);
    // The device exists, with its property, but the port is unclaimed.
    EXPECT_EQ(pvpanic_port(), PVPANIC_DEFAULT_IOPORT);
    EXPECT_EQ(cpu_inb(PVPANIC_DEFAULT_IOPORT), 0xff);
    cpu_outb(PVPANIC_DEFAULT_IOPORT, PVPANIC_PANICKED);
    EXPECT_TRUE(runstate_is_running());
    zyva_mutex_unlock_iothread();
}

} // namespace
