// "pvpanic" as a guest sees it: the ISA-only PC boots a BIOS image that
// finds the port through the firmware configuration file, reads its events
// and reports a panic (see guests/pvpanic-bios.asm).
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

std::string take_file(const std::string &path)
{
    gchar *text = nullptr;
    gsize len = 0;
    std::string s = g_file_get_contents(path.c_str(), &text, &len, nullptr) ? std::string(text, len)
                                                                            : "<missing>";
    g_free(text);
    unlink(path.c_str());
    return s;
}

// Runs the BIOS with the extra arguments in a new directory, the debug
// console in a file there, bounded in time.
ProgramRun run_zyva(const std::string &args)
{
    char tmpl[] = "/tmp/zyva-pvpanic-XXXXXX";
    EXPECT_NE(g_mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string cmd = "cd '" + dir +
                            "' && timeout -s KILL 60 " ZYVA_BINARY
                            " -nodefaults -display none -bios " PVPANIC_BIOS
                            " -debugcon file:debugcon.txt -device isa-debug-exit " +
                            args + " </dev/null >/dev/null 2>stderr.txt";
    const int st = system(cmd.c_str());
    ProgramRun r{};
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = take_file(dir + "/stderr.txt");
    r.debugcon = take_file(dir + "/debugcon.txt");
    rmdir(dir.c_str());
    return r;
}

TEST(PvPanicGuest, APanicReportedThroughThePortShutsTheMachineDown)
{
    struct Case {
        const char *args;
        const char *seen;
    } cases[] = {
        {"-device pvpanic", "P0505=1\n"},
        {"-device pvpanic,ioport=0x600", "P0600=1\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(c.args);
        // The guest stops at the write and the machine shuts down in
        // order: it never reaches the debug-exit port.
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.debugcon, c.seen) << c.args << ": " << r.err;
    }
}

TEST(PvPanicGuest, WithoutTheDeviceTheFirmwareFindsNoPort)
{
    ProgramRun r = run_zyva("");
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "missing\n") << r.err;
}

} // namespace
