// The placeholder for absent devices and the host-memory window.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/misc/mmio_interface.h"
#include "hw/misc/unimp.h"
#include "hw/sysbus.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "log-capture.h"
#include "take-error.h"

namespace {

constexpr hwaddr UNIMP_BASE = 0x10000000;

// Type registration and the system memory are set up once per process, before the first device is
// created. Each test then runs with the iothread lock held.
class SmallDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::once_flag once;
        std::call_once(once, [] {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            module_call_init(MODULE_INIT_ZOM);
            // Released again inside the block, so that the first test, like later ones, takes the
            // lock just once below.
            zyva_mutex_lock_iothread();
            exec_memory_init();
            zyva_mutex_unlock_iothread();
        });
        zyva_mutex_lock_iothread();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // Returns the error's text, or an empty string when realize succeeds.
    static std::string realize(Device *dev)
    {
        Error *err = nullptr;
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        return take_error(err);
    }
};

TEST_F(SmallDeviceTest, UnimplementedAccessesReadZeroAndAreLogged)
{
    Device *dev = zdev_create(nullptr, TYPE_UNIMPLEMENTED_DEVICE);
    zdev_prop_set_string(dev, "name", "absent");
    zdev_prop_set_uint64(dev, "size", 0x1000);
    ASSERT_EQ(realize(dev), "");
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, UNIMP_BASE);

    {
        LogCapture log(LOG_UNIMP);
        // Starts as all ones, so a read that left the buffer untouched would be noticed.
        uint32_t value = 0xffffffff;
        cpu_physical_memory_rw(UNIMP_BASE + 0x10, reinterpret_cast<uint8_t *>(&value), 4, false);
        EXPECT_EQ(value, 0u);
        uint16_t word = 0xbeef;
        cpu_physical_memory_rw(UNIMP_BASE + 0x22, reinterpret_cast<uint8_t *>(&word), 2, true);
        // Offsets count from the start of the device, not of the address space: 0x10000022 is
        // logged as 0x22. Only the write carries a value.
        EXPECT_EQ(log.text(), "absent: unimplemented device read (size 4, offset 0x10)\n"
                              "absent: unimplemented device write (size 2, value 0xbeef, offset "
                              "0x22)\n");
    }
    {
        // Without the log item nothing is printed.
        LogCapture log(0);
        uint8_t byte = 0xff;
        cpu_physical_memory_rw(UNIMP_BASE, &byte, 1, false);
        EXPECT_EQ(byte, 0);
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(SmallDeviceTest, UnimplementedNeedsASizeAndAName)
{
    // Each device lacks just one property, so the message can only be about that one. A second
    // device is needed because the failed realize gives up the first.
    Device *no_size = zdev_create(nullptr, TYPE_UNIMPLEMENTED_DEVICE);
    zdev_prop_set_string(no_size, "name", "x");
    // A failed realize lets go of the device itself.
    EXPECT_EQ(realize(no_size), "property 'size' not specified or zero");

    Device *no_name = zdev_create(nullptr, TYPE_UNIMPLEMENTED_DEVICE);
    zdev_prop_set_uint64(no_name, "size", 0x10);
    EXPECT_EQ(realize(no_name), "property 'name' not specified");
}

TEST_F(SmallDeviceTest, TheWindowMapsHostMemoryUntilUnrealized)
{
    // The size matches the window, whose end is inclusive: 0x2fff - 0x1000 + 1 = 0x2000.
    static uint8_t host[0x2000];
    MemoryRegion container;
    memory_region_init(&container, nullptr, "window-container", 0x10000);
    memory_region_add_subregion(get_system_memory(), 0x20000000, &container);

    Object *obj = object_new(TYPE_MMIO_INTERFACE);
    Device *dev = DEVICE(obj);
    // Neither pointer nor range is set yet; the missing host pointer is what gets reported.
    EXPECT_EQ(realize(dev), "host_ptr property must be set");
    // The failed realize let go of the adopted device; this is the last
    // reference.
    object_unref(obj);
    obj = object_new(TYPE_MMIO_INTERFACE);
    dev = DEVICE(obj);
    zdev_prop_set_uint64(dev, "start", 0x1000);
    zdev_prop_set_uint64(dev, "end", 0x2fff);
    zdev_prop_set_bit(dev, "ro", true);
    // The pointers have to be in place before realize, which fails without them.
    mmio_interface_set_pointers(MMIO_INTERFACE(obj), host, &container);
    ASSERT_EQ(realize(dev), "");

    // Written after realize, so the read shows that the window looks at the live host memory and
    // not at a copy. Guest address 0x20001010 is container base 0x20000000 plus start 0x1000 plus
    // 0x10, hence host[0x10].
    host[0x10] = 0x5a;
    uint8_t byte = 0;
    cpu_physical_memory_rw(0x20001010, &byte, 1, false);
    EXPECT_EQ(byte, 0x5a);
    // Read-only: a guest write leaves the host memory alone.
    uint8_t other = 0xa5;
    cpu_physical_memory_rw(0x20001010, &other, 1, true);
    EXPECT_EQ(host[0x10], 0x5a);

    // Its removal unrealizes it; the test's reference keeps it until the
    // window is seen gone.
    object_unparent(obj);
    // Cleared so that the 0x5a from the earlier read cannot linger and fail the check.
    byte = 0;
    cpu_physical_memory_rw(0x20001010, &byte, 1, false);
    EXPECT_NE(byte, 0x5a);
    object_unref(obj);
    // The container lives on this function's stack, so it must leave the global system memory
    // before the function returns.
    memory_region_del_subregion(get_system_memory(), &container);
    object_unparent(OBJECT(&container));
}

} // namespace
