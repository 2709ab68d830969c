// "pc-testdev" and "isa-debug-exit" as a guest sees them: the ISA-only PC
// boots a BIOS image that checks the test device's ports, its IRQ window
// and its memory buffer, reports over the debug console and ends through
// the debug-exit port.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

namespace {

struct ProgramRun {
    int status; // exit status, -1 when killed
    std::string err;
    std::string debugcon;
};

// Runs the program in a new directory with the debug console in a file
// there, bounded in time.
ProgramRun run_zyva(const std::string &devices)
{
    char tmpl[] = "/tmp/zyva-testdev-XXXXXX";
    EXPECT_NE(g_mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string cmd = "cd '" + dir +
                            "' && timeout -s KILL 60 " ZYVA_BINARY
                            " -nodefaults -display none -bios " TESTDEV_BIOS
                            " -debugcon file:debugcon.txt " +
                            devices + " </dev/null >/dev/null 2>stderr.txt";
    const int st = system(cmd.c_str());
    ProgramRun r{};
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    for (const char *name : {"stderr.txt", "debugcon.txt"}) {
        const std::string path = dir + "/" + name;
        gchar *text = nullptr;
        gsize len = 0;
        std::string s = g_file_get_contents(path.c_str(), &text, &len, nullptr)
                            ? std::string(text, len)
                            : "<missing>";
        g_free(text);
        (name[0] == 's' ? r.err : r.debugcon) = s;
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
    return r;
}

TEST(PcTestdevGuest, EveryCheckOfTheGuestHoldsAndTheExitStatusCarriesItsValue)
{
    ProgramRun r = run_zyva("-device pc-testdev -device isa-debug-exit");
    // The guest writes 0x10: (0x10 << 1) | 1.
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "PBIM\n") << r.err;
}

TEST(PcTestdevGuest, WithoutTheDeviceNoCheckHolds)
{
    ProgramRun r = run_zyva("-device isa-debug-exit");
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "\n") << r.err;
}

} // namespace
