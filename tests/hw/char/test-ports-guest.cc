// The serial port, the parallel port and the debug console driven by a
// guest: the ISA-only PC boots a BIOS image (guests/ports-bios.asm) that
// checks them through its port instructions and reports over the debug
// console, then ends through the debug-exit port.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

namespace {

struct ProgramRun {
    int status; // exit status, -1 when killed
    std::string err;
};

std::string read_file(const std::string &path)
{
    gchar *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
        return "<missing>";
    }
    std::string s(text, len);
    g_free(text);
    return s;
}

class PortsGuest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zyva-ports-XXXXXX";
        ASSERT_NE(g_mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        g_autoptr(GDir) d = g_dir_open(dir_.c_str(), 0, nullptr);
        while (const char *name = d ? g_dir_read_name(d) : nullptr) {
            unlink((dir_ + "/" + name).c_str());
        }
        rmdir(dir_.c_str());
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }

    // Runs the program in the test's directory, bounded in time.
    ProgramRun run(const std::string &args)
    {
        const std::string err_path = path("stderr.txt");
        const std::string cmd = "cd '" + dir_ + "' && timeout -s KILL 60 " ZYVA_BINARY " " + args +
                                " </dev/null >/dev/null 2>'" + err_path + "'";
        const int st = system(cmd.c_str());
        ProgramRun r{};
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.err = read_file(err_path);
        unlink(err_path.c_str());
        return r;
    }

    std::string dir_;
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
        ProgramRun r = run(std::string("-nodefaults -display none -bios " PORTS_BIOS
                                       " -debugcon file:debugcon.txt -serial file:serial.txt"
                                       " -device isa-debug-exit") +
                           c.extra);
        // The guest ends with 0x08: (0x08 << 1) | 1.
        EXPECT_EQ(r.status, 0x11) << r.err;
        EXPECT_EQ(read_file(path("debugcon.txt")), c.report);
        // The loopback bytes never reached the back-end.
        EXPECT_EQ(read_file(path("serial.txt")), "hi");
        EXPECT_EQ(read_file(path("parallel.txt")), c.printed);
        unlink(path("debugcon.txt").c_str());
        unlink(path("serial.txt").c_str());
        unlink(path("parallel.txt").c_str());
    }
}

} // namespace
