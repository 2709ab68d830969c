// The human monitor's control commands on the x86 test machine: CPU
// selection, memory saves (compared with cmp against the guest's bytes),
// key lists, character devices and ring buffers, objects, the object
// tree's properties, dumps, and the commands whose owners are not built,
// which answer with their error.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "hmp-run.h"
#include "program-run.h"
#include "sysemu/option-groups.h"
#include "target/i386/x86-fixture.h"

namespace {

// Runs monitor command lines on an x86 test machine with one CPU and compares the text each prints
// with an expected string. The fixture owns the machine, the monitor and a temporary directory;
// table() feeds its lines to that one monitor in order, so a row sees what earlier rows created or
// removed. Files that commands write are checked from outside the monitor, by cmp or by reading
// them back. The last test stays off the fixture because it needs a monitor without a CPU.
struct LineCase {
    std::string line;
    std::string out;
};

class HmpControl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // googletest calls this again when the suite is repeated in one process (--gtest_repeat),
        // so the static flag keeps the groups from being registered twice.
        static bool done;
        if (!done) {
            zyva_register_option_groups();
            done = true;
        }
    }
    void SetUp() override { m_.enter_protected(0x10000); }

    // An empty out means the command must print nothing. A mismatch is not fatal, so the later
    // rows still run, and the failure names its line.
    void table(std::initializer_list<LineCase> cases)
    {
        for (const LineCase &c : cases) {
            EXPECT_EQ(run_(c.line), c.out) << c.line;
        }
    }

    // Declared before run_, so the machine with its CPU exists before the monitor and is destroyed
    // after it.
    X86Machine m_;
    HmpRun run_;
    zyva_test::TempDir tmp_{"hmp-control"};
};

// Exit status of cmp over the two files.
int cmp(const std::string &a, const std::string &b)
{
    // The single quotes keep the shell from splitting a path; the paths themselves must hold no
    // single quote.
    const std::string cmd = "cmp -s '" + a + "' '" + b + "'";
    const int st = system(cmd.c_str());
    // cmp exits with 0 for equal files, 1 for different ones and 2 when it cannot read one, so a
    // file that was not written also fails the check for 0. The -1 stands for a shell that did not
    // exit normally.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(HmpControl, MemorySavesHoldTheGuestsBytes)
{
    std::string bytes;
    for (int i = 0; i < 4096; i++) {
        // The i >> 8 term makes the 256-byte blocks differ: offset 1 holds 7, but offset 257 holds
        // 8 (1799 cut to 8 bits is 7, plus 1). Without it the pattern would repeat every 256 bytes
        // and a save shifted by a block would compare equal.
        const uint8_t b = uint8_t(i * 7 + (i >> 8));
        m_.write8(0x30000 + i, b);
        bytes += char(b);
    }
    const std::string want = tmp_.path("want.bin");
    ASSERT_TRUE(zyva_test::write_file(want, bytes));
    const std::string virt = tmp_.path("virt.bin");
    const std::string phys = tmp_.path("phys.bin");
    // Quoted: a "/" after the size would continue its expression.
    EXPECT_EQ(run_("memsave 0x30000 4096 \"" + virt + "\""), "");
    EXPECT_EQ(run_("pmemsave 0x30000 4096 \"" + phys + "\""), "");
    // Unquoted, the path's first slash is taken as a division of 4096, and the next character is
    // no operand. The 't' in the message is the first letter of the path, so this row needs a
    // temporary directory whose path begins with /t, as /tmp does.
    EXPECT_EQ(run_("pmemsave 0x30000 4096 " + phys),
              "invalid char 't' in expression\nTry \"help pmemsave\" for more information\n");
    EXPECT_EQ(cmp(want, virt), 0);
    EXPECT_EQ(cmp(want, phys), 0);
    EXPECT_EQ(run_("memsave 0x30000 1 \"/nonexistent-dir/x\""),
              "Could not open '/nonexistent-dir/x': No such file or directory\n");
}

TEST_F(HmpControl, CpuSelectionAndRunControlOfOneCpu)
{
    // The star marks the CPU that the first row selected; the failed "cpu 1" must leave that
    // selection alone. The thread id differs between runs, so it is read from the machine.
    table({
        {"cpu 0", ""},
        {"cpu 1", "invalid CPU index\n"},
        {"cpu-add 1", "Not supported\n"},
        {"info cpus", "* CPU #0: thread_id=" + std::to_string(m_.cs()->thread_id) + "\n"},
    });
}

TEST_F(HmpControl, KeyListsAreCheckedBeforeAnythingIsSent)
{
    // Names and numbers must match to their end, so a good beginning with a tail (0x1cz, shift_rx)
    // is refused, and the dash at the end of "ctrl-" leaves an empty element that is refused too.
    table({
        // The first bad element stops the command: not even ctrl is sent.
        {"sendkey ctrl-foo", "invalid parameter: foo\n"},
        {"sendkey 0x1cz", "invalid parameter: 0x1cz\n"},
        {"sendkey ctrl-", "invalid parameter: \n"},
        {"sendkey shift_rx", "invalid parameter: shift_rx\n"},
    });
}

TEST_F(HmpControl, CharacterDevicesAndRingBuffers)
{
    // The literal is split after \x1b because a hex escape takes every hex digit that follows, and
    // the c would be read as one. The line carries two backslashes inside its quotes; the
    // monitor's word parser makes them one, and the read prints that one doubled.
    const std::string data = "\"a\tb\x1b"
                             "c\\\\d\x7f\"";
    // The rows depend on their order: the first read drains the ring, so the second gives only the
    // newline, and the duplicate add is refused because rb1 still exists. The first remove deletes
    // it, which is why the second finds nothing.
    table({
        {"chardev-add ringbuf,id=rb1,size=64", ""},
        {"ringbuf_write rb1 " + data, ""},
        // Tab stays, control bytes and DEL are escaped, backslashes doubled.
        {"ringbuf_read rb1 100", "a\tb\\u001Bc\\\\d\\u007F\n"},
        {"ringbuf_read rb1 100", "\n"},
        {"ringbuf_read nosuch 1", "Device 'nosuch' not found\n"},
        {"chardev-change rb1 null,id=x", "Unexpected 'id' parameter\n"},
        {"chardev-add ringbuf,id=rb1",
         "attempt to add duplicate property 'rb1' to object (type 'container')\n"},
        {"chardev-add ringbuf,id=c4,mux=maybe",
         "Parameter 'mux' expects 'on' or 'off'\nParsing chardev args failed\n"},
        {"chardev-add nosuchkind,id=c2", "'nosuchkind' is not a valid char driver name\n"},
        {"chardev-remove rb1", ""},
        {"chardev-remove rb1", "Chardev 'rb1' not found\n"},
        {"chardev-send-break nosuch", "Chardev 'nosuch' not found\n"},
    });
}

TEST_F(HmpControl, ObjectsAndTheObjectTree)
{
    // The iothread must exist between its add and its first object_del: the property set and the
    // refused duplicate both rely on it.
    table({
        {"zom-list", "/\n"},
        {"zom-list /nosuch", "Device '/nosuch' not found\n"},
        {"zom-set /nosuch prop value", "Device '/nosuch' not found\n"},
        {"object_add iothread,id=hmp-io", ""},
        {"zom-set /objects/hmp-io poll-grow 3", ""},
        {"object_add iothread,id=hmp-io", "attempt to add duplicate property 'hmp-io' to object "
                                          "(type 'container')\n"},
        {"object_del hmp-io", ""},
        {"object_del hmp-io", "object 'hmp-io' not found\n"},
    });
    EXPECT_NE(run_("zom-list /machine").find("type (string)\n"), std::string::npos);
}

TEST_F(HmpControl, DumpsAndCommandsOfSubsystemsNotBuilt)
{
    // Named by the two dumps refused for their flags; the check at the end shows that neither
    // created it.
    const std::string file = tmp_.path("dump.elf");
    // Flags are accepted only in the order of the command's argument list. Typed as -z -l, both
    // are parsed and the command itself refuses the pair; typed as -l -z, the parser is already
    // past -z and calls it unsupported.
    table({
        {"dump-guest-memory -z -l " + file, "only one of '-z|-l|-s' can be set\n"},
        {"dump-guest-memory -l -z " + file, "dump-guest-memory: unsupported option -z\nTry \"help "
                                            "dump-guest-memory\" for more information\n"},
        {"dump-guest-memory -p /nonexistent/dir/dump.elf",
         "Could not open '/nonexistent/dir/dump.elf': No such file or directory\n"},
        {"netdev_add user,id=n0,smb=/tmp", "SMB shares are not supported in this build\n"},
        {"balloon 64", "No balloon device has been activated\n"},
        {"set_password vnc secret", "Could not set password\n"},
        {"expire_password vnc never", "Could not set password\n"},
        {"getfd name", "No file descriptor supplied via SCM_RIGHTS\n"},
        {"closefd name", "File descriptor named 'name' not found\n"},
        {"info block", ""},
    });
    EXPECT_EQ(zyva_test::read_file(file), "<missing>");
}

// A plain TEST, since the HmpControl fixture would bring a CPU with its machine. The command must
// notice the lack of a CPU before it creates the output file.
TEST(HmpControlNoCpu, MemsaveWithoutACpuLeavesNoFile)
{
    zyva_test::TempDir tmp("hmp-nocpu");
    HmpRun run;
    const std::string file = tmp.path("m.bin");
    EXPECT_EQ(run("memsave 0 16 \"" + file + "\""), "No CPU available\n");
    EXPECT_EQ(zyva_test::read_file(file), "<missing>");
}

} // namespace
