// Devices created after machine creation is declared done: they are
// hotplugged, reset at realize, and refused when their class is not
// hotpluggable.  Machine creation stays done for the rest of the process,
// so these cases have a program of their own.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zdev-fixture.h"

using Log = std::vector<std::string>;

namespace {

void zt_fixed_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->hotpluggable = false;
}

const TypeRegistration fixed_info = {
    .name = "zt-fixed",
    .parent = TYPE_ZT_DEV,
    .class_init = zt_fixed_class_init,
};

void register_fixed()
{
    type_register_static(&fixed_info);
}

type_init(register_fixed)

    class HotpluggedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        board = zt_board_new("zt-hot");
        cold = zt_create(board.bus, TYPE_ZT_DEV, "cold");
        cold_fixed = zt_create(board.bus, "zt-fixed", "cold-fixed");
        EXPECT_FALSE(zdev_machine_modified());
        zdev_machine_creation_done();
    }

    static void TearDownTestSuite() { zt_board_free(board); }

    void SetUp() override { zt_log.clear(); }

    static ZtBoard board;
    static Device *cold;
    static Device *cold_fixed;
};

ZtBoard HotpluggedTest::board;
Device *HotpluggedTest::cold;
Device *HotpluggedTest::cold_fixed;

TEST_F(HotpluggedTest, DevicesCreatedBeforeAreNotHotplugged)
{
    EXPECT_FALSE(object_property_get_bool(OBJECT(cold), "hotplugged", &error_abort));
    zdev_realize_or_exit(cold);
    zdev_realize_or_exit(cold_fixed);
    EXPECT_EQ(zt_log, (Log{"realize cold", "realize cold-fixed"}));
}

TEST_F(HotpluggedTest, AHotpluggedDeviceIsResetAtRealize)
{
    Device *dev = zt_create(board.bus, TYPE_ZT_DEV, "hot");
    EXPECT_EQ(dev->hotplugged, 1);
    EXPECT_TRUE(object_property_get_bool(OBJECT(dev), "hotplugged", &error_abort));
    EXPECT_TRUE(zdev_machine_modified());

    zdev_realize_or_exit(dev);
    EXPECT_EQ(zt_log, (Log{"realize hot", "reset hot"}));
}

TEST_F(HotpluggedTest, AHotpluggedDeviceOfAFixedClassIsRefusedBothWays)
{
    Device *dev = zt_create(board.bus, "zt-fixed", "late");
    EXPECT_EQ(zt_set_realized(dev, true), "Device 'zt-fixed' does not support hotplugging");
    EXPECT_EQ(zt_set_realized(dev, false), "Device 'zt-fixed' does not support hotplugging");
    EXPECT_FALSE(dev->realized);
    EXPECT_EQ(OBJECT(dev)->parent, nullptr);
    EXPECT_TRUE(zt_log.empty());
}

} // namespace
