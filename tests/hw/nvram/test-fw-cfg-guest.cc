// The firmware configuration device as a guest sees it: -fw_cfg files on
// the ISA-only PC, found by a BIOS image through the directory and read
// through the ports (see guests/fw-cfg-bios.asm).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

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

class FwCfgGuest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zyva-fwcfg-guest-XXXXXX";
        ASSERT_NE(g_mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(g_file_set_contents(path("greeting.txt").c_str(), "from a file", -1, nullptr));
    }
    void TearDown() override
    {
        g_autoptr(GDir) d = g_dir_open(dir_.c_str(), 0, nullptr);
        while (const char *name = d ? g_dir_read_name(d) : nullptr) {
            unlink(path(name).c_str());
        }
        rmdir(dir_.c_str());
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }

    // Runs the BIOS with the extra arguments, in the test's directory and
    // bounded in time.
    ProgramRun run(const std::string &args)
    {
        unlink(path("debugcon.txt").c_str());
        const std::string cmd = "cd '" + dir_ +
                                "' && timeout -s KILL 60 " ZYVA_BINARY
                                " -nodefaults -display none -bios " FW_CFG_BIOS
                                " -debugcon file:debugcon.txt -device isa-debug-exit " +
                                args + " </dev/null >/dev/null 2>stderr.txt";
        const int st = system(cmd.c_str());
        ProgramRun r{};
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.err = read_file(path("stderr.txt"));
        return r;
    }

    std::string dir_;
};

TEST_F(FwCfgGuest, TheBiosFindsAndReadsCommandLineFiles)
{
    struct Case {
        const char *args;
        const char *seen;
    };
    const Case cases[] = {
        {"-fw_cfg name=opt/zyva/greeting,string=hello", "hello h\n"},
        // Other files around it; the file's bytes come from a host file.
        {"-fw_cfg name=opt/aaa,string=1 -fw_cfg name=opt/zyva/greeting,file=greeting.txt "
         "-fw_cfg name=opt/zzz,string=2",
         "from a file f\n"},
        {"", "missing\n"},
        {"-fw_cfg name=opt/zyva/greetings,string=x", "missing\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run(c.args);
        // The guest writes 0x10: (0x10 << 1) | 1.
        EXPECT_EQ(r.status, 0x21) << c.args << ": " << r.err;
        EXPECT_EQ(read_file(path("debugcon.txt")), c.seen) << c.args;
    }
}

TEST_F(FwCfgGuest, AFileNamedTwiceEndsStartUp)
{
    ProgramRun r = run("-fw_cfg name=opt/zyva/greeting,string=a "
                       "-fw_cfg name=opt/zyva/greeting,string=b");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("duplicate fw_cfg file name: opt/zyva/greeting"), std::string::npos)
        << r.err;
}

} // namespace
