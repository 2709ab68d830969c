// The firmware configuration device through its ports: the fixed items,
// the file directory and its order, writable files and their callbacks,
// the access widths the ports take, and its saved selection.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "hw/core/zdev-test.h"
#include "hw/nvram/fw-cfg-reader.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/zdev-core.h"
#include "memory/ram-fixture.h"
#include "migration/vmstate-test-util.h"
#include "util/main-loop.h"

namespace {

class FwCfgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        zyva_mutex_lock_iothread();
        s_ = fw_cfg_test_new();
    }
    void TearDown() override
    {
        fw_cfg_test_drop(s_);
        zyva_mutex_unlock_iothread();
    }

    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (const FwCfgTestFile &f : fw_cfg_test_dir()) {
            out.push_back(f.name);
        }
        return out;
    }

    FWCfgState *s_;
};

TEST_F(FwCfgTest, SignatureAndInterfaceId)
{
    std::vector<uint8_t> sig = fw_cfg_test_read(FW_CFG_SIGNATURE, 5);
    EXPECT_EQ(std::string(sig.begin(), sig.begin() + 4), "ZYVA");
    EXPECT_EQ(sig[4], 0) << "reads past the end give 0";
    EXPECT_EQ(fw_cfg_test_read(FW_CFG_ID, 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_FALSE(fw_cfg_dma_enabled(s_));
}

TEST_F(FwCfgTest, DirectoryBytes)
{
    fw_cfg_add_file(s_, "b", g_strdup("12345"), 5);
    fw_cfg_add_file(s_, "a/long-name", g_strdup("x"), 1);
    // The raw directory: be32 count, then 64-byte entries in name order.
    std::vector<uint8_t> dir = fw_cfg_test_read(FW_CFG_FILE_DIR, 4 + 2 * 64 + 1);
    EXPECT_EQ((std::vector<uint8_t>(dir.begin(), dir.begin() + 4)),
              (std::vector<uint8_t>{0, 0, 0, 2}));
    const uint8_t *e0 = dir.data() + 4;
    EXPECT_EQ((std::vector<uint8_t>(e0, e0 + 8)),
              (std::vector<uint8_t>{0, 0, 0, 1, 0, 0x20, 0, 0}));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e0 + 8)), "a/long-name");
    EXPECT_EQ(std::vector<uint8_t>(e0 + 8 + 11, e0 + 64), std::vector<uint8_t>(64 - 8 - 11, 0));
    const uint8_t *e1 = e0 + 64;
    EXPECT_EQ((std::vector<uint8_t>(e1, e1 + 8)),
              (std::vector<uint8_t>{0, 0, 0, 5, 0, 0x21, 0, 0}));
    EXPECT_EQ(dir.back(), 0) << "the directory ends after its last entry";
    EXPECT_EQ(fw_cfg_test_file("b"), "12345");
    EXPECT_EQ(fw_cfg_test_file("a/long-name"), "x");
}

TEST_F(FwCfgTest, OrderOverridesPlaceFilesBeforeTheirNames)
{
    fw_cfg_set_order_override(s_, FW_CFG_ORDER_OVERRIDE_DEVICE);
    fw_cfg_add_file(s_, "a-device", g_strdup(""), 0);
    fw_cfg_reset_order_override(s_);
    fw_cfg_set_order_override(s_, FW_CFG_ORDER_OVERRIDE_USER);
    fw_cfg_add_file(s_, "opt/user", g_strdup(""), 0);
    fw_cfg_reset_order_override(s_);
    fw_cfg_add_file(s_, "z-machine", g_strdup(""), 0);
    fw_cfg_add_file(s_, "m-machine", g_strdup("m"), 1);
    EXPECT_EQ(names(),
              (std::vector<std::string>{"m-machine", "z-machine", "opt/user", "a-device"}));
    // Items follow the directory, and a file's data moved with it.
    std::vector<FwCfgTestFile> dir = fw_cfg_test_dir();
    for (size_t i = 0; i < dir.size(); i++) {
        EXPECT_EQ(dir[i].select, FW_CFG_FILE_FIRST + i);
    }
    EXPECT_EQ(fw_cfg_test_file("m-machine"), "m");
}

TEST_F(FwCfgTest, UnknownItemsReadZero)
{
    for (uint16_t key : {uint16_t(0x0005), uint16_t(FW_CFG_FILE_FIRST), uint16_t(0x7FFF),
                         uint16_t(FW_CFG_ARCH_LOCAL + 3), uint16_t(0xFFFF)}) {
        EXPECT_EQ(fw_cfg_test_read(key, 2), (std::vector<uint8_t>{0, 0})) << key;
    }
    fw_cfg_add_i64(s_, FW_CFG_ARCH_LOCAL + 3, 0x0807060504030201ull);
    EXPECT_EQ(fw_cfg_test_read(FW_CFG_ARCH_LOCAL + 3, 9),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0}));
    fw_cfg_add_string(s_, 0x0005, "hi");
    EXPECT_EQ(fw_cfg_test_read(0x0005, 3), (std::vector<uint8_t>{'h', 'i', 0}));
}

TEST_F(FwCfgTest, SelectingRestartsTheItemAndReset)
{
    fw_cfg_test_read(FW_CFG_SIGNATURE, 2);
    EXPECT_EQ(cpu_inb(FW_CFG_IO_BASE + 1), 'V');
    cpu_outw(FW_CFG_IO_BASE, FW_CFG_SIGNATURE);
    EXPECT_EQ(cpu_inb(FW_CFG_IO_BASE + 1), 'Z');
    device_reset(DEVICE(s_));
    EXPECT_EQ(cpu_inb(FW_CFG_IO_BASE + 1), 0) << "nothing is selected after reset";
}

TEST_F(FwCfgTest, PortWidths)
{
    cpu_outw(FW_CFG_IO_BASE, FW_CFG_SIGNATURE);
    // A byte write to the selector selects nothing.
    cpu_outb(FW_CFG_IO_BASE, FW_CFG_ID);
    EXPECT_EQ(cpu_inb(FW_CFG_IO_BASE + 1), 'Z');
    // Reading the selector gives nothing and leaves the offset.
    EXPECT_NE(cpu_inb(FW_CFG_IO_BASE), 'Y');
    EXPECT_EQ(cpu_inb(FW_CFG_IO_BASE + 1), 'Y');
}

struct CallbackLog {
    int selects = 0;
    std::vector<std::pair<off_t, size_t>> writes;
};

TEST_F(FwCfgTest, WritableFileAndCallbacks)
{
    static CallbackLog log;
    log = {};
    static uint8_t rw[3] = {1, 2, 3};
    static uint8_t ro[2] = {7, 8};
    auto on_select = [](void *opaque) { static_cast<CallbackLog *>(opaque)->selects++; };
    auto on_write = [](void *opaque, off_t start, size_t len) {
        static_cast<CallbackLog *>(opaque)->writes.push_back({start, len});
    };
    fw_cfg_add_file_callback(s_, "rw", on_select, on_write, &log, rw, sizeof(rw), false);
    fw_cfg_add_file_callback(s_, "ro", nullptr, on_write, &log, ro, sizeof(ro), true);
    uint16_t rw_key = 0, ro_key = 0;
    for (const FwCfgTestFile &f : fw_cfg_test_dir()) {
        (f.name == "rw" ? rw_key : ro_key) = f.select;
    }
    cpu_outw(FW_CFG_IO_BASE, rw_key);
    EXPECT_EQ(log.selects, 1);
    cpu_outb(FW_CFG_IO_BASE + 1, 0xA0);
    cpu_outb(FW_CFG_IO_BASE + 1, 0xA1);
    EXPECT_EQ(cpu_inb(FW_CFG_IO_BASE + 1), 3) << "reads and writes share the offset";
    cpu_outb(FW_CFG_IO_BASE + 1, 0xA3); // past the end: dropped
    EXPECT_EQ(rw[0], 0xA0);
    EXPECT_EQ(rw[1], 0xA1);
    EXPECT_EQ(rw[2], 3);
    EXPECT_EQ(log.writes, (std::vector<std::pair<off_t, size_t>>{{0, 1}, {1, 1}}));

    cpu_outw(FW_CFG_IO_BASE, ro_key);
    cpu_outb(FW_CFG_IO_BASE + 1, 0xEE);
    EXPECT_EQ(ro[0], 7);
    EXPECT_EQ(log.writes.size(), 2u);
    // Fixed items are read-only too.
    cpu_outw(FW_CFG_IO_BASE, FW_CFG_SIGNATURE);
    cpu_outb(FW_CFG_IO_BASE + 1, 'Q');
    EXPECT_EQ(fw_cfg_test_read(FW_CFG_SIGNATURE, 1)[0], 'Z');
}

TEST_F(FwCfgTest, SavedSelectionIsCheckedOnLoad)
{
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(s_));
    ASSERT_NE(vmsd, nullptr);
    fw_cfg_add_file(s_, "f", g_strdup("abc"), 3);
    cpu_outw(FW_CFG_IO_BASE, FW_CFG_FILE_FIRST);
    cpu_inb(FW_CFG_IO_BASE + 1);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, s_, &bytes), 0);
    device_reset(DEVICE(s_));
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, s_, bytes), 0);
    EXPECT_EQ(cpu_inb(FW_CFG_IO_BASE + 1), 'b') << "reading goes on where it was saved";

    // The stream holds the item (be16) then the offset (be32).
    struct Case {
        std::vector<uint8_t> stream;
        int rc;
    };
    const Case cases[] = {
        {{0x00, 0x20, 0, 0, 0, 3}, 0},       // at the end of "f"
        {{0xFF, 0xFF, 0, 0, 0, 9}, 0},       // nothing selected
        {{0x00, 0x20, 0, 0, 0, 4}, -EINVAL}, // past the end of "f"
        {{0x00, 0x21, 0, 0, 0, 0}, 0},       // a free file slot: empty
        {{0x12, 0x34, 0, 0, 0, 0}, -EINVAL}, // no such item
        {{0x80, 0x05, 0, 0, 0, 0}, -EINVAL}, // no such local item
    };
    for (const Case &c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(vmstate_load_from_bytes(vmsd, s_, c.stream), c.rc)
            << int(c.stream[0]) << " " << int(c.stream[1]) << " " << int(c.stream[5]);
        ::testing::internal::GetCapturedStderr();
    }
}

TEST_F(FwCfgTest, BadFileNamesEndTheProgram)
{
    fw_cfg_add_file(s_, "same", g_strdup(""), 0);
    EXPECT_EXIT(fw_cfg_add_file(s_, "same", g_strdup(""), 0), ::testing::ExitedWithCode(1),
                "duplicate fw_cfg file name: same");
    std::string long_name(FW_CFG_MAX_FILE_PATH, 'n');
    EXPECT_EXIT(fw_cfg_add_file(s_, long_name.c_str(), g_strdup(""), 0),
                ::testing::ExitedWithCode(1), "file name too long");
    EXPECT_EXIT(
        {
            for (int i = 0; i <= FW_CFG_FILE_SLOTS; i++) {
                fw_cfg_add_file(s_, g_strdup_printf("f%03d", i), g_strdup(""), 0);
            }
        },
        ::testing::ExitedWithCode(1), "no room for file f063");
}

TEST(FwCfgMachineTest, OneDevicePerMachineFoundByType)
{
    zdev_test_init();
    zyva_mutex_lock_iothread();
    fw_cfg_test_memory_init();
    EXPECT_EQ(fw_cfg_find(), nullptr);
    FWCfgState *s = fw_cfg_init_io(0x600);
    EXPECT_EQ(fw_cfg_find(), s);
    EXPECT_EQ(fw_cfg_test_read(FW_CFG_SIGNATURE, 1, 0x600)[0], 'Z');
    EXPECT_EXIT(fw_cfg_init_io(0x700), ::testing::ExitedWithCode(1), "one device already");
    // Once the old views of its ports are freed, the test's own reference
    // is the last one.
    object_ref(OBJECT(s));
    object_unparent(OBJECT(s));
    EXPECT_EQ(fw_cfg_find(), nullptr);
    drain_call_rcu();
    ASSERT_EQ(std::atomic_ref<uint32_t>(OBJECT(s)->ref).load(), 1u);
    object_unref(OBJECT(s));
    zyva_mutex_unlock_iothread();
}

} // namespace
