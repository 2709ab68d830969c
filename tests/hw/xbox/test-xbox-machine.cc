// The Xbox and Chihiro machines run as a user runs them: small flash
// images and a boot ROM (guests/*.asm) boot the board, report over the
// debug console and the first UART, and end through isa-debug-exit; bad
// images and settings end the program with status 1.
#include "util/osdep.h"

#include "program-run.h"
#include "gl-probe.h"

#include <cstdio>
#include <string>

namespace {

using zyva_test::ProgramRun;
using zyva_test::read_file;
using zyva_test::write_file;

class XboxMachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The board's graphics processor needs OpenGL.
        ZYVA_SKIP_WITHOUT_GL();
        // The board's sound goes nowhere: what the host's audio says (or
        // that it has none) is not under test.
        setenv("ZYVA_AUDIO_DRV", "none", 1);
        flash = read_file(std::string(XBOX_GUEST_DIR) + "/xbox-flash.bin");
        bootrom = read_file(std::string(XBOX_GUEST_DIR) + "/xbox-bootrom.bin");
        ASSERT_EQ(flash.size(), 65536u);
        ASSERT_EQ(bootrom.size(), 512u);
        write_file(path("flash.bin"), flash);
        write_file(path("rom.bin"), bootrom);
    }

    std::string path(const std::string &name) const { return tmp.path(name); }

    // Runs the program in the test's directory, bounded in time: a guest
    // that hangs is killed and shows as status -1.
    ProgramRun run(const std::string &args) { return zyva_test::run_program(tmp.dir(), args); }

    // The board without default devices, its debug console into out.txt.
    std::string board(const std::string &machine = "xbox") const
    {
        return "-machine " + machine +
               " -nodefaults -display none -debugcon file:out.txt -device isa-debug-exit ";
    }

    std::string debugcon() const { return read_file(path("out.txt")); }

    zyva_test::TempDir tmp{"xbox"};
    std::string flash;
    std::string bootrom;
};

// Every check of the flash image passed: status (0x21 << 1) | 1.
constexpr int FLASH_PASSED = 0x43;
const char flash_report[] =
    "xbox:\npci ok\ntimer ok\nrtc ok\nuart ok\neeprom ok\ndone\n";
const char chihiro_report[] =
    "xbox:\npci ok\ntimer ok\nrtc ok\nuart ok\neeprom ok\nmedia board ports\ndone\n";

TEST_F(XboxMachineTest, FlashImageBootsFromTheResetVectorAndEndsThroughDebugExit)
{
    ProgramRun r = run(board() + "-bios flash.bin");
    EXPECT_EQ(r.status, FLASH_PASSED) << r.err;
    EXPECT_EQ(debugcon(), flash_report);
    EXPECT_EQ(r.err, "");
}

TEST_F(XboxMachineTest, ImageSizesUpToTheWindowRepeatToTheTop)
{
    // The code lies in the last 64 KiB; what comes before is never run.
    for (size_t size : {size_t(256) << 10, size_t(1) << 20, size_t(16) << 20}) {
        write_file(path("big.bin"), std::string(size - flash.size(), '\xff') + flash);
        ProgramRun r = run(board() + "-bios big.bin");
        EXPECT_EQ(r.status, FLASH_PASSED) << size << r.err;
        EXPECT_EQ(debugcon(), flash_report) << size;
    }
}

// The speaker sits on the board's one ISA bus; the AC'97 card wants the
// one PCI bus, and the board has two with the AGP bus: the message says so
// and points at -device, which works.
TEST_F(XboxMachineTest, SoundhwOpensTheSpeakerButHasNoPciBusForAc97)
{
    ProgramRun speaker = run(board() + "-bios flash.bin -soundhw pcspk");
    EXPECT_EQ(speaker.status, FLASH_PASSED) << speaker.err;
    EXPECT_EQ(debugcon(), flash_report);
    EXPECT_EQ(speaker.err, "");

    ProgramRun ac97 = run(board() + "-bios flash.bin -soundhw ac97");
    EXPECT_EQ(ac97.status, 1);
    EXPECT_EQ(ac97.err, "zyva: PCI bus not available for ac97: the board has more than one PCI "
                        "bus; use -device instead\n");

    ProgramRun device = run(board() + "-bios flash.bin -device AC97");
    EXPECT_EQ(device.status, FLASH_PASSED) << device.err;
    EXPECT_EQ(device.err, "");
}

// The WAV file driver records no capture: the input voices of the board's
// audio and of an AC'97 card stay closed without a message at each open.
TEST_F(XboxMachineTest, TheWavDriverLeavesCaptureClosedWithoutAWord)
{
    setenv("ZYVA_AUDIO_DRV", "wav", 1);
    setenv("ZYVA_WAV_PATH", path("out.wav").c_str(), 1);
    ProgramRun r = run(board() + "-bios flash.bin -device AC97");
    setenv("ZYVA_AUDIO_DRV", "none", 1);
    unsetenv("ZYVA_WAV_PATH");
    EXPECT_EQ(r.status, FLASH_PASSED) << r.err;
    EXPECT_EQ(r.err, "");
}

// PCI NICs from -nic take the free slots in turn; the board routes an
// interrupt line to slots 4 and 5 only, so the third one, in slot 7, is
// warned about.
TEST_F(XboxMachineTest, ANicInASlotWithoutAnInterruptLineIsWarnedAbout)
{
    const std::string nic = "-nic user,model=ne2k_pci ";
    const std::string warning = "zyva: warning: the NIC ne2k_pci in PCI slot 7 has no interrupt "
                                "line on this board: its driver gets no interrupts\n";
    for (int nics = 2; nics <= 3; nics++) {
        SCOPED_TRACE(nics);
        std::string args = board() + "-bios flash.bin ";
        for (int i = 0; i < nics; i++) {
            args += nic;
        }
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, FLASH_PASSED) << r.err;
        EXPECT_EQ(r.err.find(warning) != std::string::npos, nics == 3) << r.err;
        EXPECT_EQ(r.err.find("interrupt line"), r.err.rfind("interrupt line")) << r.err;
    }
}

TEST_F(XboxMachineTest, DefaultFlashNameIsBiosBin)
{
    write_file(path("bios.bin"), flash);
    ProgramRun r = run(board());
    EXPECT_EQ(r.status, FLASH_PASSED) << r.err;
    EXPECT_EQ(debugcon(), flash_report);
}

TEST_F(XboxMachineTest, SerialBackEndsAreTheSuperIoUartsInOrder)
{
    struct Case {
        const char *serials;
        const char *out;
    } cases[] = {
        // The second UART has no back-end of its own: it discards.
        {"-serial stdio", "hello from the first UART\r\n"},
        {"-serial null -serial stdio", "hello from the second UART\r\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run(board() + c.serials + " -bios flash.bin");
        EXPECT_EQ(r.status, FLASH_PASSED) << c.serials << r.err;
        EXPECT_EQ(r.out, c.out) << c.serials;
        EXPECT_EQ(debugcon(), flash_report) << c.serials;
    }
}

TEST_F(XboxMachineTest, BootRomRunsFirstAndHidesItselfUntilTheNextReset)
{
    // The guest resets the board once: the boot ROM is back for the
    // second boot.
    ProgramRun r = run(board("xbox,bootrom=rom.bin") + "-bios flash.bin");
    EXPECT_EQ(r.status, (0x22 << 1) | 1) << r.err;
    const std::string boot = "boot rom\nflash: protected mode\nboot rom hidden\nflash repeats\n";
    EXPECT_EQ(debugcon(), boot + boot);
}

TEST_F(XboxMachineTest, ShortAnimationIsAMachineSwitch)
{
    for (const char *m : {"xbox,short-animation=on", "xbox,short_animation=off"}) {
        ProgramRun r = run(board(m) + "-bios flash.bin");
        EXPECT_EQ(r.status, FLASH_PASSED) << m << r.err;
    }
    ProgramRun r = run(board("xbox,short-animation=maybe") + "-bios flash.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err, "");
}

TEST_F(XboxMachineTest, BadFirmwareEndsWithStatusOne)
{
    struct Case {
        const char *name;
        std::string image;
        const char *err;
    } cases[] = {
        {"empty.bin", "", "Flash image 'empty.bin' must be a non-zero multiple of 64 KiB"},
        {"half.bin", flash.substr(0, 32768), "Flash image 'half.bin' must be"},
        {"odd.bin", flash + "x", "Flash image 'odd.bin' must be"},
        {"huge.bin", std::string((16 << 20) + 65536, '\0'), "Flash image 'huge.bin' must be"},
    };
    for (const Case &c : cases) {
        write_file(path(c.name), c.image);
        ProgramRun r = run(board() + "-bios " + c.name);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    }

    ProgramRun r = run(board() + "-bios missing.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not find flash image 'missing.bin'"), std::string::npos) << r.err;

    write_file(path("short-rom.bin"), bootrom.substr(0, 511));
    r = run(board("xbox,bootrom=short-rom.bin") + "-bios flash.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Boot ROM 'short-rom.bin' must be 512 bytes"), std::string::npos)
        << r.err;

    r = run(board("xbox,bootrom=no-rom.bin") + "-bios flash.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not find boot ROM 'no-rom.bin'"), std::string::npos) << r.err;
}

TEST_F(XboxMachineTest, FirmwareStartUpFindsThePmBlockTheRoutingAndThePentiumIII)
{
    write_file(path("pm.bin"), read_file(std::string(XBOX_GUEST_DIR) + "/xbox-pm.bin"));
    const std::string passed = "pm ok\ntimer ok\nroute ok\nsmbus ok\ncpu ok\n";
    const std::string wrong_cpu = "pm ok\ntimer ok\nroute ok\nsmbus ok\nFAIL\n";
    struct Case {
        const char *machine;
        const char *cpu;
        int status;
        const std::string &out;
    } cases[] = {
        {"xbox", "", 0x43, passed},
        {"chihiro", "", 0x43, passed},
        // -cpu still picks the model: an i486, or the Pentium III with its
        // local APIC.
        {"xbox", "-cpu 486", 0x03, wrong_cpu},
        {"xbox", "-cpu pentium3,apic=on", 0x03, wrong_cpu},
    };
    for (const Case &c : cases) {
        ProgramRun r = run(board(c.machine) + "-bios pm.bin " + c.cpu);
        EXPECT_EQ(r.status, c.status) << c.machine << " " << c.cpu << r.err;
        EXPECT_EQ(debugcon(), c.out) << c.machine << " " << c.cpu;
    }
}

// The TSC of the board's 733 MHz Pentium III, timed the way a PC kernel
// calibrates it: against channel 2 of the 8254 polled through port 0x61.
// Both follow the virtual clock, and the guest brackets the interval with
// its TSC reads and repeats an attempt the host stalled at its edges, so
// the verdict does not depend on the host's speed or load.
TEST_F(XboxMachineTest, TscRateAgainstTheTimersChannel2IsTheBoardsRate)
{
    constexpr long TSC_KHZ = 733333;
    write_file(path("tsc.bin"), read_file(std::string(XBOX_GUEST_DIR) + "/xbox-tsc.bin"));
    ProgramRun r = run(board() + "-bios tsc.bin");
    ASSERT_EQ(r.status, 0x43) << r.err << debugcon();
    long khz = 0, polls = 0;
    ASSERT_EQ(sscanf(debugcon().c_str(), "tsc khz %ld\npolls %ld\n", &khz, &polls), 2)
        << debugcon();
    EXPECT_NEAR(double(khz), double(TSC_KHZ), TSC_KHZ / 100.0);
    // What a kernel asks of the 50 ms before it trusts the interval.
    EXPECT_GE(polls, 5000);
}

TEST_F(XboxMachineTest, FirmwareBringsUpTheGraphicsProcessorBehindTheAgpBridge)
{
    write_file(path("nv2a.bin"), read_file(std::string(XBOX_GUEST_DIR) + "/xbox-nv2a.bin"));
    ProgramRun r = run(board() + "-bios nv2a.bin");
    EXPECT_EQ(r.status, 0x43) << r.err;
    EXPECT_EQ(debugcon(), "bridge ok\nnv2a ok\naperture ok\njunk ok\nvblank ok\n");
}

TEST_F(XboxMachineTest, NoOpenGlEndsTheProgramWithAMessage)
{
    // No EGL vendor library at all, then one whose driver cannot load.
    setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/egl.json", 1);
    ProgramRun r = run(board() + "-bios flash.bin");
    unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to load the required EGL extensions\n");
    setenv("MESA_LOADER_DRIVER_OVERRIDE", "zyva-no-such-driver", 1);
    setenv("GALLIUM_DRIVER", "zyva-no-such-driver", 1);
    r = run(board() + "-bios flash.bin");
    unsetenv("MESA_LOADER_DRIVER_OVERRIDE");
    unsetenv("GALLIUM_DRIVER");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to create GL context\n");
}

TEST_F(XboxMachineTest, MoreThanOneCpuFailsTheCpuLimit)
{
    ProgramRun r = run(board() + "-bios flash.bin -smp 2");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid SMP CPUs 2. The max CPUs supported by machine 'xbox' is 1"),
              std::string::npos)
        << r.err;
}

// RAM from a -numa node's back-end is the board's RAM block, which the
// graphics processor shares: the firmware's checks pass and a dword
// written through the graphics processor's RAM aperture reads back from
// RAM.  Several back-ends would split that block and end the program.
TEST_F(XboxMachineTest, RamFromOneMemoryBackEndIsSharedWithTheGraphicsProcessor)
{
    write_file(path("nv2a.bin"), read_file(std::string(XBOX_GUEST_DIR) + "/xbox-nv2a.bin"));
    const std::string nv2a_report = "bridge ok\nnv2a ok\naperture ok\njunk ok\nvblank ok\n";
    struct Case {
        const char *machine;
        const char *ram;
        const char *image;
        std::string out;
    } cases[] = {
        {"xbox", "64M", "flash.bin", flash_report},
        {"chihiro", "128M", "flash.bin", chihiro_report},
        {"xbox", "64M", "nv2a.bin", nv2a_report},
        {"chihiro", "128M", "nv2a.bin", nv2a_report},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + c.image);
        ProgramRun r = run(board(c.machine) + "-bios " + c.image +
                           " -object memory-backend-ram,id=m0,size=" + c.ram +
                           " -numa node,memdev=m0");
        EXPECT_EQ(r.status, FLASH_PASSED) << r.err;
        EXPECT_EQ(debugcon(), c.out);
    }

    for (const char *machine : {"xbox", "chihiro"}) {
        ProgramRun r = run(board(machine) +
                           "-bios flash.bin -m 64M -object memory-backend-ram,id=m0,size=32M "
                           "-object memory-backend-ram,id=m1,size=32M -numa node,memdev=m0 "
                           "-numa node,memdev=m1");
        EXPECT_EQ(r.status, 1) << machine;
        EXPECT_EQ(r.err, "zyva: machine '" + std::string(machine) +
                             "' has one RAM block, shared with its graphics processor: at "
                             "most one -numa node can have a memdev\n");
    }
}

TEST_F(XboxMachineTest, ChihiroAddsItsMediaBoardPortsAndTakesItsFilesUnderBothSpellings)
{
    write_file(path("mb.rom"), "rom");
    write_file(path("mb.fs"), "fs");
    for (const char *m : {"chihiro,mediaboard_rom=mb.rom,mediaboard_filesystem=mb.fs",
                          "chihiro,mediaboard-rom=mb.rom,mediaboard-filesystem=mb.fs"}) {
        ProgramRun r = run(board(m) + "-bios flash.bin");
        EXPECT_EQ(r.status, FLASH_PASSED) << m << r.err;
        EXPECT_EQ(debugcon(), chihiro_report) << m;
    }
    // The setting arrives: a file that is not there stops the board.
    struct Case {
        const char *machine;
        const char *err;
    } cases[] = {
        {"chihiro,mediaboard_rom=none.rom", "Could not find media board ROM 'none.rom'"},
        {"chihiro,mediaboard_filesystem=none.fs",
         "Could not find media board filesystem 'none.fs'"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run(board(c.machine) + "-bios flash.bin");
        EXPECT_EQ(r.status, 1) << c.machine;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.machine << ": " << r.err;
    }
}

} // namespace

namespace {

TEST_F(XboxMachineTest, DeviceOptionsSetIdAndProperties)
{
    ProgramRun r = run("-machine xbox -nodefaults -display none -debugcon file:out.txt "
                       "-bios flash.bin -device isa-debug-exit,id=exit0,iobase=0x501");
    EXPECT_EQ(r.status, FLASH_PASSED) << r.err;
    // Two of them at different ports: the one at 0x501 ends the run.
    r = run("-machine xbox -nodefaults -display none -bios flash.bin "
            "-device isa-debug-exit,iobase=0x600 -device isa-debug-exit,iobase=0x501");
    EXPECT_EQ(r.status, FLASH_PASSED) << r.err;
}

TEST_F(XboxMachineTest, DeviceOptionsThatCannotBeMetEndWithStatusOne)
{
    struct Case {
        const char *device;
        const char *err;
    } cases[] = {
        {"no-such-device", "'no-such-device' is not a valid device model name"},
        {"isa-debug-exit,nosuch=1", "nosuch' not found"},
        // A board part, not for the user to plug.
        {"xbox-lpc", "Parameter 'driver' expects pluggable device type"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run("-machine xbox -nodefaults -display none -bios flash.bin -device " +
                           std::string(c.device));
        EXPECT_EQ(r.status, 1) << c.device;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.device << ": " << r.err;
    }
}

// A firmware's first look at the USB controller at 0:02.0: the board's
// default game controller sits on root port 1 and its connection raises
// IRQ 1; without defaults the port is empty until a controller is plugged.
TEST_F(XboxMachineTest, UsbControllerShowsTheDefaultGameControllerAndInterrupts)
{
    write_file(path("usb.bin"), read_file(std::string(XBOX_GUEST_DIR) + "/xbox-usb.bin"));
    const std::string connected = "ohci ok\nport 1 connected\nirq 1 ok\n";
    const std::string empty = "ohci ok\nport 1 empty\n";
    const std::string common = "-machine xbox -display none -debugcon file:out.txt "
                               "-device isa-debug-exit -bios usb.bin ";
    struct Case {
        const char *args;
        const std::string &out;
    } cases[] = {
        {"", connected},
        {"-nodefaults", empty},
        // -usbdevice goes to the first bus, the controller at 0:03.0.
        {"-nodefaults -usbdevice tablet", empty},
        {"-nodefaults -device usb-xbox-gamepad,bus=usb-bus.1,port=1", connected},
        {"-nodefaults -device usb-hub,bus=usb-bus.1,port=1", connected},
    };
    for (const Case &c : cases) {
        ProgramRun r = run(common + c.args);
        EXPECT_EQ(r.status, FLASH_PASSED) << c.args << r.err;
        EXPECT_EQ(debugcon(), c.out) << c.args;
    }
}

TEST_F(XboxMachineTest, UsbOptionsThatCannotBeMetEndWithStatusOne)
{
    struct Case {
        const char *args;
        const char *err;
    } cases[] = {
        {"-usbdevice nosuch", "could not add USB device 'nosuch'"},
        {"-usbdevice mouse:x", "usbdevice mouse accepts no params"},
        {"-device usb-kbd,bus=usb-bus.1,port=1", "usb port 1 (bus usb-bus.1) not found (in use?)"},
        {"-device usb-kbd,usb_version=3", "Invalid usb version 3 for usb hid device"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run("-machine xbox -display none -bios flash.bin " + std::string(c.args));
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
    }
}

// "info usb" on the board: the -usbdevice keyboard on the first bus
// (0:03.0), the default game controller and a user's hub on 0:02.0's.
TEST_F(XboxMachineTest, InfoUsbListsTheBoardsDevices)
{
    const std::string cmd = std::string("sh -c \"printf 'info usb\\ninfo usbhost\\nquit\\n' | ") +
                            ZYVA_BINARY +
                            " -machine xbox -display none -S -bios flash.bin -monitor stdio "
                            "-serial null -parallel null -usbdevice keyboard "
                            "-device usb-hub,bus=usb-bus.1,port=2,id=h\"";
    ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *line :
         {"  Device 0.0, Port 1, Speed 12 Mb/s, Product ZYVA USB Keyboard\r\n",
          "  Device 1.0, Port 1, Speed 12 Mb/s, Product Xbox Gamepad\r\n",
          "  Device 1.0, Port 2, Speed 12 Mb/s, Product ZYVA USB Hub, ID: h\r\n",
          "USB host devices not supported\r\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
}

} // namespace
