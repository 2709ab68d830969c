// The ISA-only PC run as a user runs it: the default machine boots a BIOS
// image that reports over the debug console and the first serial port and
// ends through the debug-exit port; a BIOS that is missing or badly sized
// ends start-up with status 1.
#include "util/osdep.h"

#include "program-run.h"

#include <string>

namespace {

using zyva_test::ProgramRun;
using zyva_test::read_file;

ProgramRun run_zyva(const std::string &dir, const std::string &args)
{
    return zyva_test::run_program(dir, args);
}

class IsaPcRun : public ::testing::Test {
protected:
    std::string path(const char *name) const { return tmp_.path(name); }
    void write_file(const char *name, size_t size)
    {
        ASSERT_TRUE(zyva_test::write_file(path(name), std::string(size, '\xf4')));
    }

    zyva_test::TempDir tmp_{"isapc"};
    const std::string &dir_ = tmp_.dir();
};

TEST_F(IsaPcRun, TheDefaultMachineBootsTheBiosAndEndsThroughDebugExit)
{
    const zyva_test::BiosRun r =
        zyva_test::run_bios(dir_, ISAPC_BIOS, "-serial file:serial.txt -device isa-debug-exit");
    // The guest writes 0x10: (0x10 << 1) | 1.
    EXPECT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "BIOS ZYVA T F R C\n");
    EXPECT_EQ(read_file(path("serial.txt")), "S");
}

TEST_F(IsaPcRun, SnapshotOverlaysGoWithTheProgramHoweverItEnds)
{
    zyva_test::TempDir overlays("isapc-overlays");
    write_file("disk.img", 1 << 20);
    const char *old_tmpdir = getenv("TMPDIR");
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    setenv("TMPDIR", overlays.dir().c_str(), 1);
    struct Case {
        const char *args;
        int status;
    };
    const Case cases[] = {
        {"-device isa-debug-exit", 0x21}, // the guest's exit port
        {"-smp 2", 1},                    // an error exit at start-up
    };
    const std::string drive = " -drive if=none,id=d0,file=disk.img,format=raw,snapshot=on";
    for (const Case &c : cases) {
        const zyva_test::BiosRun r = zyva_test::run_bios(dir_, ISAPC_BIOS, c.args + drive);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        g_autoptr(GDir) d = g_dir_open(overlays.dir().c_str(), 0, nullptr);
        ASSERT_TRUE(d);
        const char *left = g_dir_read_name(d);
        EXPECT_EQ(left ? left : "", std::string()) << c.args;
    }
    if (old_tmpdir) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

TEST_F(IsaPcRun, MonitorSocketFilesGoWithTheProgramHoweverItEnds)
{
    struct Case {
        const char *args;
        int status;
    };
    const Case cases[] = {
        {"-device isa-debug-exit", 0x21}, // the guest's exit port
        {"-smp 2", 1},                    // an error exit at start-up
    };
    const std::string sockets = " -zmp unix:z.sock,server=on,wait=off"
                                " -monitor unix:m.sock,server=on,wait=off";
    for (const Case &c : cases) {
        const zyva_test::BiosRun r = zyva_test::run_bios(dir_, ISAPC_BIOS, c.args + sockets);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        for (const char *name : {"/z.sock", "/m.sock"}) {
            EXPECT_NE(access((dir_ + name).c_str(), F_OK), 0) << c.args << name;
        }
    }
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
