// The image loaders and the ROM list: file sizes and loads, fixed-address
// ROMs copied into RAM and ROM at reset, the overlap check, option ROMs
// and blobs published on the firmware configuration device under the
// order override, and "info roms".
#include "util/osdep.h"

#include "capture-monitor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/core/zdev-test.h"
#include "hw/loader.h"
#include "hw/nvram/fw-cfg-reader.h"
#include "hw/reset.h"
#include "memory/ram-fixture.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "sysemu/bootdevice.h"
#include "temp-file.h"
#include "util/main-loop.h"

namespace {

// Takes image files and blobs through the ROM list and checks where they come out: in guest
// memory, on a firmware configuration device or in the monitor's listing. For guest memory the
// order is fixed: add the images, close the list with rom_check_and_register_reset, run the reset
// handlers, then read back with guest(). The list belongs to the process, so the fixture empties
// it around each test, and a test that tries several lists empties it between them. The two memory
// regions are shared by all tests too.
constexpr hwaddr RAM_BASE = 0x100000;
constexpr hwaddr ROM_BASE = 0x200000;
// 64 KiB each: RAM covers 0x100000 to 0x10ffff and ROM 0x200000 to 0x20ffff, with a gap between
// them.
constexpr uint64_t REGION_SIZE = 0x10000;

using zyva_test::TempFile;

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        zyva_mutex_lock_iothread();
        fw_cfg_test_memory_init();
        rom_list_reset();
        // RAM blocks keep their names for the whole process: one RAM and
        // one ROM region serve every test, the RAM cleared for each.
        static std::once_flag once;
        std::call_once(once, [] {
            memory_region_init_ram(&ram_, nullptr, "test-ram", REGION_SIZE, &error_abort);
            memory_region_init_rom(&rom_, nullptr, "test-rom", REGION_SIZE, &error_abort);
            memory_region_add_subregion(get_system_memory(), RAM_BASE, &ram_);
            memory_region_add_subregion(get_system_memory(), ROM_BASE, &rom_);
        });
        // Only RAM is cleared; the ROM region keeps what an earlier test loaded.
        memset(memory_region_get_ram_ptr(&ram_), 0, REGION_SIZE);
    }
    void TearDown() override
    {
        // A test that stops at a failed ASSERT skips its own detach, so the list is detached here
        // as well.
        rom_set_fw(nullptr);
        rom_list_reset();
        zyva_mutex_unlock_iothread();
    }

    // Reads by guest physical address and not through the block's pointer, so the mapping is
    // checked along with the bytes.
    std::string guest(hwaddr addr, size_t n)
    {
        std::string out(n, '\0');
        cpu_physical_memory_rw(addr, reinterpret_cast<uint8_t *>(out.data()), int32_t(n), false);
        return out;
    }

    std::string info_roms()
    {
        const HmpCommand *row = hmp_find_info_command("roms");
        // ASSERT cannot be used in a function that returns a value, so a missing command is
        // reported here and then yields an empty text.
        EXPECT_NE(row, nullptr);
        CaptureMonitor mon;
        if (row) {
            row->cmd(mon.get(), nullptr);
        }
        return mon.lines();
    }

    static MemoryRegion ram_;
    static MemoryRegion rom_;
};

MemoryRegion LoaderTest::ram_;
MemoryRegion LoaderTest::rom_;

TEST_F(LoaderTest, FileSizeAndWholeLoads)
{
    TempFile f("loader", "firmware");
    EXPECT_EQ(loader_get_file_size(f.path().c_str()), 8);
    EXPECT_EQ(loader_get_file_size("/no/such/image"), -1);
    // The load call takes no buffer size, so the buffer has to be large enough for the file
    // beforehand.
    std::vector<uint8_t> buf(8);
    EXPECT_EQ(loader_load_image(f.path().c_str(), buf.data()), 8);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "firmware");
    EXPECT_EQ(loader_load_image("/no/such/image", buf.data()), -1);
    EXPECT_EQ(loader_load_image("/tmp", buf.data()), -1) << "a directory is no image";
}

TEST_F(LoaderTest, FixedRomsReachRamAndRomAtEachReset)
{
    TempFile a("loader", "AAAA");
    TempFile b("loader", "BBBBBB");
    // The limit equals the file's size, which is still accepted; the 6-byte file with a limit of 5
    // below is not.
    EXPECT_EQ(loader_load_image_at(a.path().c_str(), RAM_BASE + 0x10, 4, nullptr), 4);
    EXPECT_EQ(loader_load_image_at(b.path().c_str(), ROM_BASE, 0x1000, &address_space_memory), 6);
    // Bigger than allowed, or missing: -1 and no entry.
    EXPECT_EQ(loader_load_image_at(b.path().c_str(), RAM_BASE + 0x100, 5, nullptr), -1);
    EXPECT_EQ(loader_load_image_at("/no/such/image", RAM_BASE + 0x200, 100, nullptr), -1);
    EXPECT_EQ(guest(RAM_BASE + 0x10, 4), std::string(4, '\0')) << "nothing before reset";

    // Closes the list. Nothing has reached guest memory yet; the handlers registered here do the
    // copying.
    ASSERT_EQ(rom_check_and_register_reset(), 0);
    reset_handlers_run();
    EXPECT_EQ(guest(RAM_BASE + 0x10, 4), "AAAA");
    EXPECT_EQ(guest(ROM_BASE, 6), "BBBBBB");
    EXPECT_EQ(guest(RAM_BASE + 0x100, 6), std::string(6, '\0'));

    // The guest may overwrite its RAM copy; the next reset restores it.
    uint8_t xx[2] = {'x', 'x'};
    cpu_physical_memory_rw(RAM_BASE + 0x10, xx, 2, true);
    reset_handlers_run();
    EXPECT_EQ(guest(RAM_BASE + 0x10, 4), "AAAA");

    // Once closed, the list takes no fixed-address image.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(loader_load_image_at(a.path().c_str(), RAM_BASE + 0x400, 4, nullptr), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("must be loaded at start-up"),
              std::string::npos);
}

TEST_F(LoaderTest, OverlappingRomsAreRefused)
{
    struct Case {
        hwaddr first, second;
        bool ok;
    };
    const Case cases[] = {
        {RAM_BASE, RAM_BASE + 4, true},  // adjacent
        {RAM_BASE + 4, RAM_BASE, true},  // adjacent, added in the other order
        {RAM_BASE, RAM_BASE + 3, false}, // one byte in common
        {RAM_BASE + 2, RAM_BASE, false}, {RAM_BASE, RAM_BASE, false},
    };
    TempFile f("loader", "1234");
    for (const Case &c : cases) {
        // Removes the pair of the previous case, which would otherwise take part in this check,
        // and opens the list again.
        rom_list_reset();
        // Adding succeeds even for images that collide. Only the check below compares ranges: 4
        // bytes at base and 4 at base + 3 share the byte at base + 3.
        ASSERT_EQ(rom_add_file(f.path().c_str(), nullptr, c.first, -1, false, nullptr, nullptr), 0);
        ASSERT_EQ(rom_add_file(f.path().c_str(), nullptr, c.second, -1, false, nullptr, nullptr),
                  0);
        ::testing::internal::CaptureStderr();
        int rc = rom_check_and_register_reset();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc == 0, c.ok) << c.first << " " << c.second;
        if (!c.ok) {
            EXPECT_NE(err.find("rom: requested regions overlap"), std::string::npos) << err;
        }
    }
}

TEST_F(LoaderTest, MissingRomFileFails)
{
    ::testing::internal::CaptureStderr();
    EXPECT_NE(rom_add_option("/no/such/option.rom", -1), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("rom: file /no/such/option.rom"),
              std::string::npos);
    // The failed file leaves no entry behind.
    EXPECT_EQ(info_roms(), "");
}

TEST_F(LoaderTest, OptionRomsBecomeFirmwareFilesInOrder)
{
    TempFile early("loader", "early");
    TempFile vga("loader", "vga!");
    TempFile dev("loader", "device");
    // Added before the machine has its device: published when it comes.
    ASSERT_EQ(rom_add_option(early.path().c_str(), -1), 0);
    FWCfgState *fw = fw_cfg_test_new();
    rom_set_fw(fw);
    ASSERT_EQ(rom_add_vga(vga.path().c_str()), 0);
    // From here to the reset of the override, new files get the device order, whether they come
    // through the ROM list or directly.
    rom_set_order_override(FW_CFG_ORDER_OVERRIDE_DEVICE);
    ASSERT_EQ(rom_add_option(dev.path().c_str(), 3), 0);
    // A device's own file, added on the device directly, is ordered too.
    fw_cfg_add_file(fw, "aaa-direct", g_strdup("d"), 1);
    rom_reset_order_override();
    static const char blob[] = {'t', 'b', 'l'};
    // 3 bytes of data with a maximum of 64: the firmware file holds just "tbl", while the listing
    // shows the maximum, 0x000040.
    EXPECT_EQ(rom_add_blob("table", blob, 3, 64, ROM_NO_ADDR, "etc/table", nullptr, nullptr,
                           nullptr, true),
              nullptr);

    std::vector<std::string> names;
    for (const FwCfgTestFile &f : fw_cfg_test_dir()) {
        names.push_back(f.name);
    }
    // Name order within order 0, then the device's file.
    std::vector<std::string> expected0 = {"etc/table", "genroms/" + early.base(),
                                          "vgaroms/" + vga.base()};
    std::sort(expected0.begin(), expected0.end());
    // By name alone this would come first. It follows the vgaroms file because the order is
    // compared before the name.
    expected0.push_back("aaa-direct");
    expected0.push_back("genroms/" + dev.base());
    EXPECT_EQ(names, expected0);
    EXPECT_EQ(fw_cfg_test_file(("genroms/" + dev.base()).c_str()), "device");
    EXPECT_EQ(fw_cfg_test_file("etc/table"), "tbl");

    // A boot index puts the option ROM in the firmware's boot order.
    size_t size = 0;
    // Only the device's ROM was added with a boot index, 3; the others passed -1 or none.
    g_autofree char *order = get_boot_devices_list(&size, false);
    EXPECT_NE(std::string(order).find("/rom@genroms/" + dev.base()), std::string::npos) << order;

    std::string info = info_roms();
    EXPECT_NE(
        info.find("fw=genroms/" + early.base() + " size=0x000005 name=\"" + early.path() + "\""),
        std::string::npos)
        << info;
    EXPECT_NE(info.find("fw=etc/table size=0x000040 name=\"table\""), std::string::npos) << info;
    // Detached before the device is dropped, so that the list keeps no pointer to it.
    rom_set_fw(nullptr);
    fw_cfg_test_drop(fw);
}

TEST_F(LoaderTest, RomsInsideARegion)
{
    TempFile f("loader", "inner");
    // With a region given, the address is an offset into it: 0x20 shows up for the guest at
    // RAM_BASE + 0x20, and the listing names the region in place of an address.
    ASSERT_EQ(rom_add_file(f.path().c_str(), nullptr, 0x20, -1, false, &ram_, nullptr), 0);
    ASSERT_EQ(rom_check_and_register_reset(), 0);
    reset_handlers_run();
    EXPECT_EQ(guest(RAM_BASE + 0x20, 5), "inner");
    EXPECT_EQ(info_roms(), "test-ram size=0x000005 name=\"" + f.path() + "\"\n");

    // Past the region's end, or in a region without memory: refused.
    MemoryRegion io;
    memory_region_init(&io, nullptr, "test-container", 0x100);
    struct Case {
        MemoryRegion *mr;
        hwaddr addr;
        const char *error;
    };
    // The file has 5 bytes, so at REGION_SIZE - 4 it ends one byte past the region. Both cases are
    // accepted when added and refused by the check.
    const Case cases[] = {
        {&ram_, REGION_SIZE - 4, "does not fit in region test-ram"},
        {&io, 0, "region test-container has no memory"},
    };
    for (const Case &c : cases) {
        rom_list_reset();
        ASSERT_EQ(rom_add_file(f.path().c_str(), nullptr, c.addr, -1, false, c.mr, nullptr), 0);
        ::testing::internal::CaptureStderr();
        EXPECT_NE(rom_check_and_register_reset(), 0);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.error), std::string::npos)
            << c.error;
    }
    // The last entry still refers to io, so it has to go before the region does.
    rom_list_reset();
    object_unparent(OBJECT(&io));
    // Releasing a region can be deferred to an RCU callback. io lives on this stack frame, so
    // those callbacks must have run before the function returns.
    drain_call_rcu();
}

TEST_F(LoaderTest, InfoRomsShowsFixedImages)
{
    TempFile f("loader", "12345678");
    ASSERT_EQ(rom_add_file(f.path().c_str(), nullptr, 0xFFFF0000, -1, false, nullptr, nullptr), 0);
    // No check or reset is needed, since the command prints the list's entries and does not read
    // guest memory. The 8 bytes show as 0x000008.
    EXPECT_EQ(info_roms(),
              "addr=00000000ffff0000 size=0x000008 mem=rom name=\"" + f.path() + "\"\n");
}

} // namespace
