// The empty machine "none": its class limits and what its board init
// builds from the RAM size and the kernel setting.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "util/main-loop.h"
#include "zdev-test.h"

namespace {

MachineClass *none_class()
{
    return MACHINE_CLASS(object_class_by_name(MACHINE_TYPE_NAME("none")));
}

class NullMachineTest : public testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        static std::once_flag once;
        std::call_once(once, [] {
            zyva_mutex_lock_iothread();
            exec_memory_init();
            zyva_mutex_unlock_iothread();
        });
        zyva_mutex_lock_iothread();
        ms = MACHINE(object_new(MACHINE_TYPE_NAME("none")));
    }
    void TearDown() override
    {
        object_unref(OBJECT(ms));
        zyva_mutex_unlock_iothread();
    }

    // The region that system memory maps at addr, or null.
    static MemoryRegion *mapped_at(hwaddr addr)
    {
        MemoryRegionSection sec = memory_region_find(get_system_memory(), addr, 1);
        if (sec.mr) {
            memory_region_unref(sec.mr);
        }
        return sec.mr;
    }

    Machine *ms = nullptr;
};

TEST_F(NullMachineTest, OneCpuAtMostAndNoRamByDefault)
{
    MachineClass *mc = none_class();
    ASSERT_NE(mc, nullptr);
    EXPECT_STREQ(mc->name, "none");
    EXPECT_STREQ(mc->desc, "empty machine");
    EXPECT_EQ(mc->max_cpus, 1);
    EXPECT_EQ(mc->default_ram_size, 0u);
    EXPECT_FALSE(mc->is_default);
}

// Without RAM and -cpu the board has nothing at all; with a RAM size the
// system memory holds one "ram" region of that size at 0.
TEST_F(NullMachineTest, BoardInitMapsRamOnlyWhenItHasASize)
{
    ms->ram_size = 0;
    machine_run_board_init(ms);
    EXPECT_EQ(mapped_at(0), nullptr);

    ms->ram_size = (64ull << 20);
    machine_run_board_init(ms);
    MemoryRegion *ram = mapped_at(0);
    ASSERT_NE(ram, nullptr);
    EXPECT_STREQ(memory_region_name(ram), "ram");
    EXPECT_EQ(memory_region_size(ram), (64ull << 20));
    EXPECT_EQ(mapped_at((64ull << 20)), nullptr);
}

TEST_F(NullMachineTest, AKernelIsRefused)
{
    ms->kernel_filename = g_strdup("/boot/vmlinuz");
    EXPECT_EXIT(machine_run_board_init(ms), testing::ExitedWithCode(1),
                "The -kernel parameter is not supported \\(use the generic 'loader' device "
                "instead\\)\\.");
}

} // namespace
