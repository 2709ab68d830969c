// Default devices, the video card choice and the display options.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/boards.h"
#include "hw/zdev-core.h"
#include "sysemu/default-devices.h"
#include "sysemu/device-lists.h"
#include "sysemu/option-groups.h"
#include "util/module.h"
#include "util/config-file.h"
#include "util/option.h"
#include "zom/object.h"

namespace {

// "std" is available through the real "VGA"; a stand-in of a cirrus type
// makes "cirrus" available too, and "qxl" is not.
const TypeRegistration cirrus_info = {.name = "isa-cirrus-vga", .parent = TYPE_DEVICE};

class DefaultDevicesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        type_register_static(&cirrus_info);
        module_call_init(MODULE_INIT_ZOM);
        zyva_register_option_groups();
    }
    void SetUp() override
    {
        default_devices = DefaultDevices{};
        vga_interface_type = VGA_NONE;
        vga_retrace_method = VGA_RETRACE_DUMB;
        dpy = DisplayOptions{};
        no_frame = alt_grab = ctrl_grab = 0;
        device_config_reset();
        zyva_opts_reset(zyva_find_opts("device"));
        zyva_opts_reset(zyva_find_opts("mon"));
        zyva_opts_reset(zyva_find_opts("chardev"));
    }
    void TearDown() override { device_config_reset(); }
};

TEST_F(DefaultDevicesTest, VideoCardChoice)
{
    struct Case {
        const char *text;
        VGAInterfaceType type;
        VGARetraceMethod retrace;
    } cases[] = {
        {"std", VGA_STD, VGA_RETRACE_DUMB},
        {"std,retrace=precise", VGA_STD, VGA_RETRACE_PRECISE},
        {"std,retrace=precise,retrace=dumb", VGA_STD, VGA_RETRACE_DUMB},
        {"cirrus", VGA_CIRRUS, VGA_RETRACE_DUMB},
        {"none", VGA_NONE, VGA_RETRACE_DUMB},
        // No class to check: always available.
        {"xenfb", VGA_XENFB, VGA_RETRACE_DUMB},
    };
    for (const Case &c : cases) {
        SetUp();
        select_vgahw(c.text);
        EXPECT_EQ(vga_interface_type, c.type) << c.text;
        EXPECT_EQ(vga_retrace_method, c.retrace) << c.text;
    }
}

TEST_F(DefaultDevicesTest, BadVideoCardsEndTheProgram)
{
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"std,foo", "unknown vga type: std,foo"},
        {"stdx", "unknown vga type: stdx"},
        {"std,retrace=fast", "unknown vga type: std,retrace=fast"},
        {"qxl", "QXL VGA not available"},
        {"vmware", "VMWare SVGA not available"},
        {"banana", "unknown vga type: banana"},
    };
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EXIT(select_vgahw(c.text), ::testing::ExitedWithCode(1), c.message) << c.text;
    }
}

TEST_F(DefaultDevicesTest, DisplayOptions)
{
    parse_display("sdl,alt_grab=on,window_close=off,gl=on");
    EXPECT_EQ(dpy.type, DISPLAY_TYPE_SDL);
    EXPECT_EQ(alt_grab, 1);
    EXPECT_TRUE(dpy.has_window_close && !dpy.window_close);
    EXPECT_TRUE(dpy.has_gl && dpy.gl);

    SetUp();
    ::testing::internal::CaptureStderr();
    parse_display("sdl,frame=off");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "The frame= sdl option is deprecated, and will be\nremoved in a future release.\n");
    EXPECT_EQ(no_frame, 1);

    SetUp();
    parse_display("gtk,grab_on_hover=on");
    EXPECT_EQ(dpy.type, DISPLAY_TYPE_GTK);
    EXPECT_TRUE(dpy.u.gtk.has_grab_on_hover && dpy.u.gtk.grab_on_hover);

    // Matched by prefix: the rest is not looked at.
    for (const char *text : {"none", "nonesense"}) {
        SetUp();
        parse_display(text);
        EXPECT_EQ(dpy.type, DISPLAY_TYPE_NONE) << text;
    }
    SetUp();
    parse_display("curses,whatever");
    EXPECT_EQ(dpy.type, DISPLAY_TYPE_CURSES);
}

TEST_F(DefaultDevicesTest, BadDisplayOptionsEndTheProgram)
{
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"sd", "unknown display type"},
        {"sdl,gl=maybe", "invalid SDL option string"},
        {"sdl,foo=on", "invalid SDL option string"},
        {"gtk,frame=on", "invalid GTK option string"},
        {"vnc", "VNC requires a display argument vnc=<display>"},
        {"vnc=:1", "VNC support is disabled"},
    };
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EXIT(parse_display(c.text), ::testing::ExitedWithCode(1), c.message) << c.text;
    }
}

TEST_F(DefaultDevicesTest, DisplayChoiceChecks)
{
    // The default is the front end built in.
    display_choose();
    EXPECT_EQ(dpy.type, DISPLAY_TYPE_SDL);

    SetUp();
    dpy.type = DISPLAY_TYPE_NONE;
    alt_grab = 1;
    dpy.has_window_close = true;
    ::testing::internal::CaptureStderr();
    display_choose();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-no-frame, -alt-grab and -ctrl-grab are only valid for SDL, ignoring option"),
              std::string::npos);
    EXPECT_NE(err.find("-no-quit is only valid for GTK and SDL, ignoring option"),
              std::string::npos);

    SetUp();
    dpy.has_gl = dpy.gl = true;
    EXPECT_EXIT(display_choose(), ::testing::ExitedWithCode(1), "OpenGL support is disabled");
    SetUp();
    dpy.type = DISPLAY_TYPE_GTK;
    EXPECT_EXIT(display_choose(), ::testing::ExitedWithCode(1), "Display 'gtk' is not available.");
}

TEST_F(DefaultDevicesTest, DevicesOfAKindClearTheirDefault)
{
    zyva_opts_parse_noisily(zyva_find_opts("device"), "cirrus-vga", true);
    zyva_opts_parse_noisily(zyva_find_opts("device"), "driver=isa-fdc", true);
    zyva_opts_parse_noisily(zyva_find_opts("device"), "e1000", true);
    MachineClass mc = {};
    mc.use_virtcon = 1;
    default_devices_suppress(&mc, nullptr);
    EXPECT_EQ(default_devices.vga, 0);
    EXPECT_EQ(vga_interface_type, VGA_DEVICE); // the card comes from -device
    EXPECT_EQ(default_devices.floppy, 0);
    EXPECT_EQ(default_devices.serial, 1);
    EXPECT_EQ(default_devices.cdrom, 1);
    EXPECT_EQ(default_devices.virtcon, 1);
    EXPECT_EQ(default_devices.sclp, 0); // the class does not use it
    // No default card is chosen then.
    default_devices_select_vga(&mc, nullptr);
    EXPECT_EQ(vga_interface_type, VGA_DEVICE);
}

TEST_F(DefaultDevicesTest, NodefaultsClearsEvenWhatTheClassWants)
{
    default_devices.has_defaults = 0;
    MachineClass mc = {};
    mc.use_virtcon = 1;
    default_devices_suppress(&mc, nullptr);
    const DefaultDevices &d = default_devices;
    for (int flag : {d.serial, d.parallel, d.virtcon, d.sclp, d.monitor, d.floppy, d.cdrom,
                     d.sdcard, d.vga, d.net}) {
        EXPECT_EQ(flag, 0);
    }
    EXPECT_EQ(vga_interface_type, VGA_NONE);
    default_devices_select_vga(&mc, nullptr);
    EXPECT_EQ(vga_interface_type, VGA_NONE);
}

std::vector<std::string> queued(int kind)
{
    static std::vector<std::string> *out;
    std::vector<std::string> v;
    out = &v;
    foreach_device_config(kind, [](const char *text) {
        out->push_back(text);
        return 0;
    });
    return v;
}

TEST_F(DefaultDevicesTest, NographicPutsSerialAndMonitorTogetherOnStdio)
{
    MachineClass mc = {};
    default_devices_suppress(&mc, nullptr);
    default_devices_add_chardevs(true);
    EXPECT_EQ(queued(DEV_SERIAL), std::vector<std::string>{"mon:stdio"});
    EXPECT_EQ(queued(DEV_PARALLEL), std::vector<std::string>{"null"});
    EXPECT_EQ(zyva_find_opts("mon")->head.first, nullptr);

    // Without a serial port the monitor gets stdio alone.
    SetUp();
    mc.no_serial = 1;
    default_devices_suppress(&mc, nullptr);
    default_devices_add_chardevs(true);
    EXPECT_TRUE(queued(DEV_SERIAL).empty());
    ZyvaOpts *mon = zyva_find_opts("mon")->head.first;
    ASSERT_NE(mon, nullptr);
    EXPECT_STREQ(zyva_opts_id(mon), "compat_monitor0");
    EXPECT_STREQ(zyva_opt_get(zyva_opts_find(zyva_find_opts("chardev"), "compat_monitor0"),
                              "backend"),
                 "stdio");
}

TEST_F(DefaultDevicesTest, NographicWithNodefaultsCreatesNothing)
{
    default_devices.has_defaults = 0;
    MachineClass mc = {};
    default_devices_suppress(&mc, nullptr);
    default_devices_add_chardevs(true);
    for (int kind : {DEV_SERIAL, DEV_PARALLEL, DEV_VIRTCON, DEV_SCLP}) {
        EXPECT_TRUE(queued(kind).empty());
    }
    EXPECT_EQ(zyva_find_opts("mon")->head.first, nullptr);
}

TEST_F(DefaultDevicesTest, GraphicDefaultsGoToVirtualConsoles)
{
    MachineClass mc = {};
    default_devices_suppress(&mc, nullptr);
    default_devices_add_chardevs(false);
    EXPECT_EQ(queued(DEV_SERIAL), std::vector<std::string>{"vc:80Cx24C"});
    EXPECT_EQ(queued(DEV_PARALLEL), std::vector<std::string>{"vc:80Cx24C"});
    ZyvaOpts *mon = zyva_find_opts("mon")->head.first;
    ASSERT_NE(mon, nullptr);
    EXPECT_STREQ(zyva_opt_get(mon, "mode"), "readline");
}

TEST_F(DefaultDevicesTest, DefaultCardIsTheClassDefaultThenCirrusThenStd)
{
    MachineClass mc = {};
    default_devices_select_vga(&mc, nullptr);
    EXPECT_EQ(vga_interface_type, VGA_CIRRUS);
    SetUp();
    mc.default_display = "std";
    default_devices_select_vga(&mc, nullptr);
    EXPECT_EQ(vga_interface_type, VGA_STD);
    // -vga turns the default off and its model applies.
    SetUp();
    default_devices.vga = 0;
    default_devices_select_vga(&mc, "none");
    EXPECT_EQ(vga_interface_type, VGA_NONE);
}

// A board whose class default is "none" makes no card: asking for one
// ends start-up instead of being accepted and ignored.
TEST_F(DefaultDevicesTest, BoardWithoutACardRefusesAnExplicitModel)
{
    MachineClass mc = {};
    mc.default_display = "none";
    default_devices_select_vga(&mc, nullptr);
    EXPECT_EQ(vga_interface_type, VGA_NONE);
    SetUp();
    default_devices.vga = 0;
    default_devices_select_vga(&mc, "none");
    EXPECT_EQ(vga_interface_type, VGA_NONE);
    for (const char *model : {"std", "cirrus", "std,retrace=precise", "qxl"}) {
        SetUp();
        default_devices.vga = 0;
        std::string message =
            std::string("-vga ") + model + ": this machine makes no VGA card; add one with -device";
        EXPECT_EXIT(default_devices_select_vga(&mc, model), ::testing::ExitedWithCode(1), message)
            << model;
    }
}

} // namespace
