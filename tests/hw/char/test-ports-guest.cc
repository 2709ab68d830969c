// The serial port, the parallel port and the debug console driven by a
// guest: the ISA-only PC boots a BIOS image (guests/ports-bios.asm) that
// checks them through its port instructions and reports over the debug
// console, then ends through the debug-exit port.
#include "program-run.h"

#include <string>

namespace {

using zyva_test::BiosRun;
using zyva_test::take_file;

class PortsGuest : public ::testing::Test {
protected:
    std::string path(const char *name) const { return dir_.path(name); }
    BiosRun run(const std::string &args)
    {
        return zyva_test::run_bios(dir_.dir(), PORTS_BIOS, args);
    }

    zyva_test::TempDir dir_{"ports"};
};

TEST_F(PortsGuest, TheGuestDrivesTheSerialAndParallelPortsAndTheDebugConsole)
{
    struct Case {
        const char *extra;
        // Without a -parallel back-end there is no port at 0x378: no
        // handshake.
        const char *report;
        const char *printed;
    };
    const Case cases[] = {
        {" -parallel file:parallel.txt", "UABCMIHD\n", "P"},
        {"", "UABCMID\n", "<missing>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        BiosRun r = run(std::string("-serial file:serial.txt -device isa-debug-exit") + c.extra);
        // The guest ends with 0x08: (0x08 << 1) | 1.
        EXPECT_EQ(r.status, 0x11) << r.err;
        EXPECT_EQ(r.debugcon, c.report);
        // The loopback bytes never reached the back-end.
        EXPECT_EQ(take_file(path("serial.txt")), "hi");
        EXPECT_EQ(take_file(path("parallel.txt")), c.printed);
    }
}

// A port base whose window passes the I/O space ends start-up instead of
// being cut to 16 bits.
TEST_F(PortsGuest, AWindowOutsideTheIoSpaceEndsStartUp)
{
    struct Case {
        const char *device;
        const char *message;
    };
    const Case cases[] = {
        {"isa-serial,iobase=0x12345,chardev=c0",
         "isa-serial: a window of 0x8 ports at 0x12345 does not fit the I/O space"},
        {"isa-parallel,iobase=0xfff9,chardev=c0",
         "isa-parallel: a window of 0x8 ports at 0xfff9 does not fit the I/O space"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        BiosRun r = run(std::string("-chardev null,id=c0 -device ") + c.device);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("zyva: -device ") + c.device + ": " + c.message + "\n");
        EXPECT_EQ(r.debugcon, "");
    }
}

} // namespace
