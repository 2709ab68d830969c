// The queue of devices named on the command line, the port tables, the
// monitor options, -bt and -fw_cfg entries.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chardev/char.h"
#include "hw/nvram/fw-cfg-reader.h"
#include "hw/bt/bt.h"
#include "sysemu/device-lists.h"
#include "sysemu/option-groups.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/config-file.h"
#include "util/option.h"

// The Bluetooth world's constructors, as recording fakes: the controller
// texts are parsed by the real core, which calls these.
struct FakeHci {
    BtHciInterface hci;
    int vlan;
    std::vector<uint8_t> bdaddr;
};
// Every controller made stays owned here; made_hcis are those of a case.
std::vector<std::unique_ptr<FakeHci>> all_hcis;
std::vector<FakeHci *> made_hcis;
std::vector<BtHciInterface *> vhci_hcis;
std::vector<int> keyboard_vlans;

int fake_bdaddr_set(BtHciInterface *hci, const uint8_t *bdaddr)
{
    reinterpret_cast<FakeHci *>(hci)->bdaddr.assign(bdaddr, bdaddr + 6);
    return 0;
}

BtHciInterface *bt_new_hci(BtScatternet *net)
{
    all_hcis.push_back(std::make_unique<FakeHci>());
    FakeHci *f = all_hcis.back().get();
    f->hci.bdaddr_set = fake_bdaddr_set;
    f->vlan = net->id;
    made_hcis.push_back(f);
    return &f->hci;
}

void bt_vhci_init(BtHciInterface *hci)
{
    vhci_hcis.push_back(hci);
}

BtDevice *bt_keyboard_create(BtScatternet *net)
{
    keyboard_vlans.push_back(net->id);
    static BtDevice keyboard;
    return &keyboard;
}

namespace {

class DeviceListsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        module_call_init(MODULE_INIT_ZOM);
        zyva_register_option_groups();
    }
    void SetUp() override { device_config_reset(); }
    void TearDown() override { device_config_reset(); }
};

TEST_F(DeviceListsTest, EntriesReplayInOrderWithTheirLocation)
{
    const char *argv[] = {"zyva", "-serial", "null", "-parallel", "none", "-serial", "stdio"};
    Location loc;
    loc_push_none(&loc);
    loc_set_cmdline(argv, 1, 2);
    add_device_config(DEV_SERIAL, "null");
    loc_set_cmdline(argv, 3, 2);
    add_device_config(DEV_PARALLEL, "none");
    loc_set_cmdline(argv, 5, 2);
    add_device_config(DEV_SERIAL, "stdio");
    loc_set_none();

    static std::vector<std::string> seen;
    seen.clear();
    ::testing::internal::CaptureStderr();
    int rc = foreach_device_config(DEV_SERIAL, [](const char *text) {
        seen.push_back(text);
        error_report("seen %s", text);
        return 0;
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"null", "stdio"}));
    EXPECT_NE(err.find("-serial null: seen null"), std::string::npos) << err;
    EXPECT_NE(err.find("-serial stdio: seen stdio"), std::string::npos) << err;

    // The first non-zero result stops the walk.
    seen.clear();
    rc = foreach_device_config(DEV_SERIAL, [](const char *text) {
        seen.push_back(text);
        return 7;
    });
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(seen.size(), 1u);
    loc_pop(&loc);
}

TEST_F(DeviceListsTest, SerialPortsSkipNoneAndStopAtFour)
{
    EXPECT_EQ(serial_parse("none"), 0);
    EXPECT_EQ(serial_hds[0], nullptr);
    EXPECT_EQ(serial_parse("null"), 0);
    ASSERT_NE(serial_hds[0], nullptr);
    EXPECT_STREQ(serial_hds[0]->label, "serial0");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(serial_parse("no_such_backend:x"), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "could not connect serial device to character backend 'no_such_backend:x'"),
              std::string::npos);
    for (int i = 1; i < MAX_SERIAL_PORTS; i++) {
        EXPECT_EQ(serial_parse("null"), 0);
    }
    EXPECT_STREQ(serial_hds[3]->label, "serial3");
    EXPECT_EXIT(serial_parse("null"), ::testing::ExitedWithCode(1), "too many serial ports");
}

TEST_F(DeviceListsTest, ParallelPortsAndVirtioConsolesHaveTheirLimits)
{
    for (int i = 0; i < MAX_PARALLEL_PORTS; i++) {
        EXPECT_EQ(parallel_parse("null"), 0);
    }
    EXPECT_STREQ(parallel_hds[2]->label, "parallel2");
    EXPECT_EXIT(parallel_parse("null"), ::testing::ExitedWithCode(1), "too many parallel ports");

    EXPECT_EQ(virtcon_parse("null"), 0);
    EXPECT_STREQ(virtcon_hds[0]->label, "virtcon0");
    // The console and its bus go in with the -device entries.
    std::vector<std::string> drivers;
    for (ZyvaOpts *o = zyva_find_opts("device")->head.first; o; o = o->next) {
        drivers.push_back(zyva_opt_get(o, "driver"));
        if (drivers.back() == "virtconsole") {
            EXPECT_STREQ(zyva_opt_get(o, "chardev"), "virtcon0");
        }
    }
    EXPECT_EQ(drivers, (std::vector<std::string>{"virtio-serial", "virtconsole"}));
    EXPECT_EXIT(virtcon_parse("null"), ::testing::ExitedWithCode(1), "too many virtio consoles");
}

TEST_F(DeviceListsTest, MonitorTextsBecomeMonSets)
{
    monitor_parse("null", "control", true);
    ZyvaOpts *mon = zyva_opts_find(zyva_find_opts("mon"), "compat_monitor0");
    ASSERT_NE(mon, nullptr);
    EXPECT_STREQ(zyva_opt_get(mon, "mode"), "control");
    EXPECT_STREQ(zyva_opt_get(mon, "chardev"), "compat_monitor0");
    EXPECT_TRUE(zyva_opt_get_bool(mon, "pretty", false));
    EXPECT_NE(zyva_opts_find(zyva_find_opts("chardev"), "compat_monitor0"), nullptr);

    // An existing character device by name: no new one, the counter still
    // moves on.
    std::string name31(31, 'm');
    monitor_parse(("chardev:" + name31).c_str(), "readline", false);
    mon = zyva_opts_find(zyva_find_opts("mon"), name31.c_str());
    ASSERT_NE(mon, nullptr);
    EXPECT_EQ(zyva_opts_find(zyva_find_opts("chardev"), name31.c_str()), nullptr);
    monitor_parse("null", "readline", false);
    EXPECT_NE(zyva_opts_find(zyva_find_opts("mon"), "compat_monitor2"), nullptr);
}

TEST_F(DeviceListsTest, OverlongMonitorChardevNameIsAnError)
{
    // Cut to 31 characters it would name another device.
    std::string text = "chardev:" + std::string(32, 'n');
    EXPECT_EXIT(monitor_parse(text.c_str(), "readline", false), ::testing::ExitedWithCode(1),
                "character device name 'n{32}' is too long \\(at most 31 characters\\)");
}

TEST_F(DeviceListsTest, MonSetsNeedAKnownModeAndChardev)
{
    ZyvaOpts *opts = zyva_opts_parse_noisily(zyva_find_opts("mon"), "chardev=nope,mode=foo", false);
    ASSERT_NE(opts, nullptr);
    EXPECT_EXIT(mon_init_func(nullptr, opts, nullptr), ::testing::ExitedWithCode(1),
                "unknown monitor mode \"foo\"");
    zyva_opt_set(opts, "mode", "control", nullptr);
    EXPECT_EXIT(mon_init_func(nullptr, opts, nullptr), ::testing::ExitedWithCode(1),
                "chardev \"nope\" not found");
}

TEST_F(DeviceListsTest, DebugconIsOneDeviceOnItsOwnChardev)
{
    EXPECT_EQ(debugcon_parse("null"), 0);
    ZyvaOpts *dev = zyva_opts_find(zyva_find_opts("device"), "debugcon");
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(zyva_opt_get(dev, "driver"), "isa-debugcon");
    EXPECT_STREQ(zyva_opt_get(dev, "chardev"), "debugcon");
    EXPECT_NE(zyva_chr_find("debugcon"), nullptr);
}

TEST_F(DeviceListsTest, BluetoothTexts)
{
    struct Case {
        const char *text;
        int rc;
        int hci_vlan; // scatternet of the controller made, or -1 for none
        const char *error;
    } cases[] = {
        {"hci", 0, 0, ""},
        {"hci,vlan=1", 0, 1, ""},
        {"hci,vlan=0x10", 0, 16, ""},
        {"hci,foo", 1, -1, "Unknown bluetooth HCI `foo'."},
        {"hci,vlan=3x", 1, -1, "Unknown bluetooth HCI `hci,vlan=3x'."},
        {"hci,host", 1, -1, "bluetooth passthrough not supported (yet)"},
        {"hci,host:hci1", 1, -1, "bluetooth passthrough not supported (yet)"},
        {"hcix", 1, -1, "bad bluetooth parameter 'hcix'"},
        {"vhci", 0, 0, ""},
        {"vhci,vlan=2", 0, 2, ""},
        {"vhci,vlan=2x", 1, -1, "bad scatternet '2x'"},
        {"vhci,foo", 1, -1, "bad parameter 'foo'"},
        {"device:keyboard,vlan=x", 1, -1, "unrecognised bluetooth vlan Id"},
        {"device:mouse", 1, -1, "unsupported bluetooth device 'mouse'"},
        {"device:keyboard", 0, -1, ""},
        {"wifi", 1, -1, "bad bluetooth parameter 'wifi'"},
    };
    for (const Case &c : cases) {
        made_hcis.clear();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(bt_parse(c.text), c.rc) << c.text;
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.error), std::string::npos) << c.text << ": " << err;
        if (c.hci_vlan >= 0) {
            ASSERT_EQ(made_hcis.size(), 1u) << c.text;
            EXPECT_EQ(made_hcis[0]->vlan, c.hci_vlan) << c.text;
        } else {
            EXPECT_TRUE(made_hcis.empty()) << c.text;
        }
    }
    keyboard_vlans.clear();
    EXPECT_EQ(bt_parse("device:keyboard,vlan=7"), 0);
    EXPECT_EQ(keyboard_vlans, std::vector<int>{7});
}

TEST_F(DeviceListsTest, ControllersGetAddressesAndAreHandedOutInOrder)
{
    made_hcis.clear();
    vhci_hcis.clear();
    ASSERT_EQ(bt_parse("hci"), 0);
    ASSERT_EQ(bt_parse("hci,null"), 0);
    ASSERT_EQ(bt_parse("hci,vlan=1"), 0);
    // The bridge gets its own new controller, not one of the list.
    ASSERT_EQ(bt_parse("vhci"), 0);
    ASSERT_EQ(made_hcis.size(), 3u);
    ASSERT_EQ(vhci_hcis.size(), 1u);
    EXPECT_EQ(vhci_hcis[0], &made_hcis[2]->hci);
    EXPECT_EQ(made_hcis[0]->bdaddr, (std::vector<uint8_t>{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
    // The null controller was second and refused 0x57.
    EXPECT_EQ(made_hcis[1]->bdaddr, (std::vector<uint8_t>{0x52, 0x54, 0x00, 0x12, 0x34, 0x58}));
    EXPECT_TRUE(made_hcis[2]->bdaddr.empty());
    EXPECT_EQ(zyva_next_hci(), &made_hcis[0]->hci);
    EXPECT_EQ(zyva_next_hci(), bt_null_hci());
    EXPECT_EQ(zyva_next_hci(), &made_hcis[1]->hci);
    EXPECT_EQ(zyva_next_hci(), bt_null_hci());
    EXPECT_EQ(zyva_next_hci(), bt_null_hci());
}

TEST_F(DeviceListsTest, NinthControllerIsRefused)
{
    EXPECT_EXIT(
        {
            for (int i = 0; i < 9; i++) {
                if (bt_parse("hci") != 0) {
                    exit(3);
                }
            }
        },
        ::testing::ExitedWithCode(3), "too many bluetooth HCIs \\(max 8\\)");
}

struct FwCfgCase {
    const char *text;
    int rc;
    const char *error;
};

TEST_F(DeviceListsTest, FirmwareConfigurationItems)
{
    char dir[] = "/tmp/zyva-fwcfg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/blob";
    ASSERT_TRUE(g_file_set_contents(file.c_str(), "a\0b", 3, nullptr));
    std::string from_file = "name=opt/f,file=" + file;
    std::string long_name = "name=opt/" + std::string(51, 'x') + ",string=1"; // 55 characters
    std::string too_long = "name=opt/" + std::string(52, 'x') + ",string=1";  // 56

    const FwCfgCase cases[] = {
        {"name=opt/x,string=abc", 0, ""},
        {"name=x,string=abc", 0,
         "externally provided fw_cfg item names should be prefixed with \"opt/\""},
        {from_file.c_str(), 0, ""},
        {long_name.c_str(), 0, ""},
        {"name=opt/x", -1, "invalid argument(s)"},
        {"name=opt/x,string=", -1, "invalid argument(s)"},
        {"string=abc", -1, "invalid argument(s)"},
        {"name=opt/x,string=abc,file=/etc/hostname", -1, "file and string are mutually exclusive"},
        {too_long.c_str(), -1, "name too long (max. 55 char)"},
        {"name=opt/x,file=/no/such/file", -1, "can't load /no/such/file"},
    };
    for (const FwCfgCase &c : cases) {
        ZyvaOpts *opts = zyva_opts_parse_noisily(zyva_find_opts("fw_cfg"), c.text, true);
        ASSERT_NE(opts, nullptr) << c.text;
        // A machine file sorts after every name above: the item's place
        // shows it took the user order, which comes after the machine's.
        zyva_mutex_lock_iothread();
        FWCfgState *dev = fw_cfg_test_new();
        fw_cfg_add_file(dev, "zzz", g_strdup("m"), 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(parse_fw_cfg(dev, opts, nullptr), c.rc) << c.text;
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.error), std::string::npos) << c.text << ": " << err;
        std::vector<FwCfgTestFile> dir = fw_cfg_test_dir();
        if (c.rc == 0) {
            ASSERT_EQ(dir.size(), 2u) << c.text;
            EXPECT_EQ(dir[0].name, "zzz");
            EXPECT_EQ(dir[1].name, zyva_opt_get(opts, "name"));
            // The override ended with the item: a later machine file sorts
            // among the machine's again.
            fw_cfg_add_file(dev, "zzzz", g_strdup("n"), 1);
            EXPECT_EQ(fw_cfg_test_dir()[1].name, "zzzz");
        } else {
            EXPECT_EQ(dir.size(), 1u) << c.text;
        }
        if (!strcmp(c.text, "name=opt/x,string=abc")) {
            EXPECT_EQ(fw_cfg_test_file("opt/x"), "abc"); // no terminating zero
        }
        if (c.text == from_file.c_str()) {
            EXPECT_EQ(fw_cfg_test_file("opt/f"), std::string("a\0b", 3));
        }
        fw_cfg_test_drop(dev);
        zyva_mutex_unlock_iothread();
        zyva_opts_del(opts);
    }
    ZyvaOpts *opts = zyva_opts_parse_noisily(zyva_find_opts("fw_cfg"), "name=opt/x,string=abc", true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_fw_cfg(nullptr, opts, nullptr), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("fw_cfg device not available"),
              std::string::npos);
    unlink(file.c_str());
    rmdir(dir);
}

TEST_F(DeviceListsTest, SnapshotModeKeepsAnExplicitSetting)
{
    ZyvaOpts *a = zyva_opts_parse_noisily(zyva_find_opts("drive"), "file=a", false);
    ZyvaOpts *b = zyva_opts_parse_noisily(zyva_find_opts("drive"), "file=b,snapshot=off", false);
    drive_enable_snapshot(nullptr, a, nullptr);
    drive_enable_snapshot(nullptr, b, nullptr);
    EXPECT_STREQ(zyva_opt_get(a, "snapshot"), "on");
    EXPECT_STREQ(zyva_opt_get(b, "snapshot"), "off");
}

} // namespace
