// The ISA-only PC run as a user runs it: the default machine boots a BIOS
// image that reports over the debug console and the first serial port and
// ends through the debug-exit port; a BIOS that is missing or badly sized
// ends start-up with status 1.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

namespace {

struct ProgramRun {
    int status; // exit status, -1 when killed
    std::string err;
};

// Runs the program in dir, bounded in time.
ProgramRun run_zyva(const std::string &dir, const std::string &args)
{
    const std::string err_path = dir + "/stderr.txt";
    const std::string cmd = "cd '" + dir + "' && timeout -s KILL 60 " ZYVA_BINARY " " + args +
                            " </dev/null >/dev/null 2>'" + err_path + "'";
    const int st = system(cmd.c_str());
    ProgramRun r{};
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    gchar *err = nullptr;
    g_file_get_contents(err_path.c_str(), &err, nullptr, nullptr);
    r.err = err ? err : "";
    g_free(err);
    return r;
}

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

class IsaPcRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zyva-isapc-XXXXXX";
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
    void write_file(const char *name, size_t size)
    {
        std::string bytes(size, '\xf4');
        ASSERT_TRUE(g_file_set_contents(path(name).c_str(), bytes.data(), gssize(size), nullptr));
    }

    std::string dir_;
};

TEST_F(IsaPcRun, TheDefaultMachineBootsTheBiosAndEndsThroughDebugExit)
{
    ProgramRun r = run_zyva(dir_, "-nodefaults -display none -bios " ISAPC_BIOS
                                  " -debugcon file:debugcon.txt -serial file:serial.txt"
                                  " -device isa-debug-exit");
    // The guest writes 0x10: (0x10 << 1) | 1.
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(read_file(path("debugcon.txt")), "BIOS ZYVA T F R C\n");
    EXPECT_EQ(read_file(path("serial.txt")), "S");
}

TEST_F(IsaPcRun, TheBiosIsLookedUpInTheDataDirectories)
{
    ASSERT_EQ(system(("cp " ISAPC_BIOS " '" + path("pc-bios.bin") + "'").c_str()), 0);
    // Found under its default name in the -L directory (the run's own
    // directory holds it too, so run from the root).
    const std::string args = "-machine isapc -nodefaults -display none -L '" + dir_ +
                             "' -debugcon file:'" + path("out.txt") + "' -device isa-debug-exit";
    ProgramRun r = run_zyva("/", args);
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(read_file(path("out.txt")), "BIOS ZYVA T F R C\n");
}

TEST_F(IsaPcRun, AMissingOrBadlySizedBiosEndsStartUp)
{
    write_file("small.bin", 1000);
    write_file("odd.bin", 64 * 1024 + 512);
    write_file("empty.bin", 0);
    write_file("huge.bin", 17 * 1024 * 1024);
    struct {
        const char *args;
        const char *message;
    } cases[] = {
        {"", "zyva: could not load PC BIOS 'pc-bios.bin': file not found\n"},
        {"-bios none.bin", "zyva: could not load PC BIOS 'none.bin': file not found\n"},
        {"-bios small.bin", "zyva: could not load PC BIOS 'small.bin': its size is not a "
                            "non-zero multiple of 64 KiB up to 16 MiB\n"},
        {"-bios odd.bin", "zyva: could not load PC BIOS 'odd.bin': its size is not a "
                          "non-zero multiple of 64 KiB up to 16 MiB\n"},
        {"-bios empty.bin", "zyva: could not load PC BIOS 'empty.bin': its size is not a "
                            "non-zero multiple of 64 KiB up to 16 MiB\n"},
        {"-bios huge.bin", "zyva: could not load PC BIOS 'huge.bin': its size is not a "
                           "non-zero multiple of 64 KiB up to 16 MiB\n"},
    };
    for (auto &c : cases) {
        ProgramRun r = run_zyva(dir_, std::string("-nodefaults -display none -L . ") + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.message) << c.args;
    }
}

TEST_F(IsaPcRun, TheBoardHasOneCpuAndRamBelowItsWindows)
{
    ProgramRun r = run_zyva(dir_, "-nodefaults -display none -bios " ISAPC_BIOS " -smp 2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zyva: Invalid SMP CPUs 2. The max CPUs supported by machine 'isapc' is 1\n");
    // RAM up to the top 512 MiB would run into the BIOS at 4 GiB.
    r = run_zyva(dir_, "-nodefaults -display none -bios " ISAPC_BIOS " -m 3585M");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zyva: the ISA-only PC takes at most 3584 MiB of RAM\n");
}

} // namespace
