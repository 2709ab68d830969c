// The monitor core's human-monitor commands on the x86 test machine: the
// dump formats and their line breaks, print, I/O ports, the checksum
// (against coreutils' sum -r, the same rotate-and-add checksum), logging,
// tracing, the debugger switch, the watchdog action, access-control lists
// and the listings that need a CPU.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "exec/translator.h"
#include "hmp-run.h"
#include "sysemu/watchdog.h"
#include "target/i386/x86-fixture.h"
#include "temp-file.h"
#include "util/acl.h"
#include "util/log.h"
#include "util/module.h"

namespace {

// One monitor line and the complete text it must print, compared exactly, line ends included.
struct LineCase {
    const char *line;
    const char *out;
};

// Runs monitor lines through run_ on an emulated x86 machine and compares the returned text. SetUp
// fills 64 bytes at 0x2000 with rising values from 0x41, so an expected dump can be worked out
// from its address: 0x2004 holds 0x45, the letter 'E'. The first four bytes are then replaced with
// characters that need escaping.
class HmpCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { module_call_init(MODULE_INIT_TRACE); }

    void SetUp() override
    {
        m_.enter_protected(0x10000);
        for (int i = 0; i < 64; i++) {
            m_.write8(0x2000 + i, uint8_t(0x41 + i));
        }
        // Line ends and quoting in the character form.
        m_.write8(0x2000, '\n');
        m_.write8(0x2001, '\'');
        m_.write8(0x2002, '\\');
        m_.write8(0x2003, 0x7f);
    }

    // The rows run in order on one monitor, so a row may depend on state left by an earlier one,
    // such as the remembered dump format. Moving rows can change what they print.
    void table(std::initializer_list<LineCase> cases)
    {
        for (const LineCase &c : cases) {
            EXPECT_EQ(run_(c.line), c.out) << c.line;
        }
    }

    // Declared before run_, so the machine exists before the monitor runner and outlives it.
    X86Machine m_;
    HmpRun run_;
};

// Bytes break after 8 per line and words after 4, so the fifth word from 0x2004 starts a line at
// 0x2014. Values are little-endian: 45 46 47 48 reads as 0x48474645. In the c format the size only
// scales the count, so /2cw shows eight characters. The size and format carry over to the next
// line but the count does not: after /3xb, a plain x prints one byte.
TEST_F(HmpCommands, DumpFormatsAndLineBreaks)
{
    table({
        {"x /4xb 0x2004", "00002004: 0x45 0x46 0x47 0x48\n"},
        {"x /20xb 0x2004", "00002004: 0x45 0x46 0x47 0x48 0x49 0x4a 0x4b 0x4c\n"
                           "0000200c: 0x4d 0x4e 0x4f 0x50 0x51 0x52 0x53 0x54\n"
                           "00002014: 0x55 0x56 0x57 0x58\n"},
        {"x /4xw 0x2004", "00002004: 0x48474645 0x4c4b4a49 0x504f4e4d 0x54535251\n"},
        {"x /5xw 0x2004", "00002004: 0x48474645 0x4c4b4a49 0x504f4e4d 0x54535251\n"
                          "00002014: 0x58575655\n"},
        {"x /2xg 0x2004", "00002004: 0x4c4b4a4948474645 0x54535251504f4e4d\n"},
        {"x /3xh 0x2004", "00002004: 0x4645 0x4847 0x4a49\n"},
        {"x /3cb 0x2000", "00002000: '\\n' '\\'' '\\\\'\n"},
        {"x /2cw 0x2000", "00002000: '\\n' '\\'' '\\\\' '\\x7f' 'E' 'F' 'G' 'H'\n"},
        {"x /2ob 0x2004", "00002004: 0105 0106\n"},
        {"x /2uh 0x2004", "00002004: 17989 18503\n"},
        {"x /1dw 0x2004", "00002004: 1212630597\n"},
        {"x /2db 0x2004", "00002004:  69  70\n"},
        {"xp /2xb 0x2004", "0000000000002004: 0x45 0x46\n"},
        {"xp /1xw 0x40000000", "0000000040000000: 0x00000000\n"},
        // The size and format are remembered.
        {"x /3xb 0x2004", "00002004: 0x45 0x46 0x47\n"},
        {"x 0x2004", "00002004: 0x45\n"},
        {"x /2i 0x10000", "0x00010000:  add    %al,(%eax)\n0x00010002:  add    %al,(%eax)\n"},
        {"x 0x10000", "0x00010000:  add    %al,(%eax)\n"},
        {"xp /x 0x2004", "0000000000002004: 0x45\n"},
    });
}

// The dump limit is on the text, not on the memory read: 2000000 giant words are 16000000 bytes,
// below 16 MiB, yet their hex form is far longer. For sum the limit is on the bytes, and 0x1000001
// is the first length above it.
TEST_F(HmpCommands, DumpsAndSumsTooLargeForOneReplyAreRefused)
{
    table({
        {"x /100000000xb 0x2000", "Refusing to dump: the text would pass 16 MiB\n"},
        {"xp /2000000xg 0x2000", "Refusing to dump: the text would pass 16 MiB\n"},
        {"xp /3000000cb 0x2000", "Refusing to dump: the text would pass 16 MiB\n"},
        {"x /2000000i 0x10000", "Refusing to dump: the text would pass 16 MiB\n"},
        {"sum 0 0x1000001", "Refusing to sum more than 16 MiB at once\n"},
        {"sum 0 0xffffffff", "Refusing to sum more than 16 MiB at once\n"},
        // Well inside the bound, as before.
        {"xp /2xb 0x2004", "0000000000002004: 0x45 0x46\n"},
    });
}

TEST_F(HmpCommands, AnUnmappedVirtualAddressCannotBeRead)
{
    // A page directory of zeros: nothing is mapped.
    m_.env()->cr[3] = 0x30000;
    // With paging on, x goes through the page tables and fails, while xp takes the address as
    // physical and still reads the pattern.
    m_.env()->cr[0] |= X86_CR0_PG;
    table({
        {"x /4xw 0x2000", "00002000: Cannot access memory\n"},
        {"xp /1xw 0x2004", "0000000000002004: 0x48474645\n"},
    });
}

// Expressions are evaluated in 64 bits, and a 32-bit register is sign-extended into them:
// 0x80000000 in EAX prints as -2147483648 in decimal and as 0xffffffff80000000 in hex.
TEST_F(HmpCommands, PrintByFormat)
{
    m_.reg(R_EAX) = 0x80000000;
    table({
        {"p/x -1", "0xffffffffffffffff\n"},
        {"p/c 10", "'\\n'\n"},
        {"p/c 'A'", "'A'\n"},
        {"p/o 8", "010\n"},
        {"p/u -1", "18446744073709551615\n"},
        {"p/d 0x10", "16\n"},
        {"print/d $eax", "-2147483648\n"},
        {"p/x $eax", "0xffffffff80000000\n"},
        {"p /i 7", "7\n"},
        {"p/x 1+", "unexpected end of expression\nTry \"help p|print\" for more information\n"},
    });
}

TEST_F(HmpCommands, IoPortsReadAfterTheirIndexAndWriteBySize)
{
    // Drops earlier port reports so that the comparison at the end sees only the writes made by
    // this table.
    m_.clear_reports();
    table({
        // The index goes to the port; the next port is read.
        {"i /b 0xf0.0x0a", "portb[0x00f1] = 0xff\n"},
        {"o /h 0xf0 0x1234", ""},
        {"o /w 0x100f0 0x87654321", ""},
        {"i /h 0xfff0", "portw[0xfff0] = 0xffff\n"},
        {"i /w 0xfff0", "portl[0xfff0] = 0xffffffff\n"},
        {"i 0x1ffffffff", "'i' has failed: integer is for 32-bit values\nTry \"help i\" for more "
                          "information\n"},
    });
    // The first value is the index byte written by "i /b 0xf0.0x0a" before it read port 0xf1. The
    // write to 0x100f0 has to be reported like those to 0xf0.
    const std::vector<uint32_t> want = {0x0a, 0x1234, 0x87654321};
    EXPECT_EQ(m_.reports(), want);
}

TEST_F(HmpCommands, SumIsTheRotatingChecksumOfCoreutilsSum)
{
    // Nothing has been written at 0x3000, and zeros sum to zero; the result still has all five
    // digits.
    EXPECT_EQ(run_("sum 0x3000 64"), "00000\n");
    std::string bytes;
    for (int i = 0; i < 300; i++) {
        // The value wraps at 256: i = 7 gives 270, stored as 14. The varied bytes matter because
        // the checksum rotates between additions and so depends on their order.
        const uint8_t b = uint8_t(i * 37 + 11);
        m_.write8(0x4000 + i, b);
        bytes += char(b);
    }
    // Holds the same bytes as guest memory and must live until the outside command has read it.
    zyva_test::TempFile file("hmp-sum", bytes);
    FILE *p = popen(("sum -r " + file.path()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
    pclose(p);
    // "CHECKSUM BLOCKS": the checksum is the first five digits.
    EXPECT_EQ(run_("sum 0x4000 300"), std::string(line, 5) + "\n");
}

// The rows build on each other: the event is switched on, seen as state 1, switched off and seen
// as state 0. The vCPU number 0xffffffff is refused as not positive, and the watchdog action is
// accepted in capitals.
TEST_F(HmpCommands, TracingLoggingAndTheDebuggerSwitch)
{
    table({
        {"trace-event handle_hmp_command on 0xffffffff", "argument vcpu must be positive"},
        {"info trace-events handle_hmp_comman* 0xffffffff", "argument vcpu must be positive"},
        {"trace-event nosuch_event on", "unknown event \"nosuch_event\"\n"},
        {"trace-event handle_hmp_command on", ""},
        {"info trace-events handle_hmp_command", "handle_hmp_command : state 1\n"},
        {"trace-event handle_hmp_command off", ""},
        {"info trace-events handle_hmp_comman*", "handle_hmp_command : state 0\n"},
        {"gdbserver chardev:nosuch", "chardev 'nosuch' not found\n"
                                     "Could not open gdbserver on device 'chardev:nosuch'\n"},
        {"gdbserver none", "Disabled gdbserver\n"},
        {"singlestep maybe", "unexpected option maybe\n"},
        {"watchdog_action nosuch", "Unknown watchdog action 'nosuch'\n"},
        {"watchdog_action PAUSE", ""},
        {"info profile", "Internal profiler not compiled\n"},
        {"info history", ""},
        {"boot_set c", "no function defined to set boot device list for this architecture\n"},
    });
    EXPECT_EQ(watchdog_get_action(), WATCHDOG_ACTION_PAUSE);
    EXPECT_EQ(run_("singlestep"), "");
    EXPECT_TRUE(singlestep.load());
    EXPECT_EQ(run_("singlestep off"), "");
    EXPECT_FALSE(singlestep.load());

    // An unknown item changes nothing and lists the items.
    zyva_set_log(LOG_GUEST_ERROR);
    // rfind with position 0 can match only at the start, so this checks the beginning of the help
    // text and leaves the rest of the list open.
    EXPECT_EQ(run_("log nosuch").rfind("Log items (comma separated):\nnone       remove all", 0),
              0u);
    // The trace bit is masked out, so the comparison covers only the other log items.
    EXPECT_EQ(zyva_loglevel & ~LOG_TRACE, uint32_t(LOG_GUEST_ERROR));
    EXPECT_EQ(run_("log none"), "");
    EXPECT_EQ(zyva_loglevel & ~LOG_TRACE, 0u);
}

// Positions count from 1 and an insertion shifts the later rules: ann at 1 moves bob to 2 and eve
// to 3, so removing bob reports position 2. Position 0 is refused. A reset removes the rules and
// also brings the policy back to deny.
TEST_F(HmpCommands, AccessControlLists)
{
    zyva_acl_init("hmp.acl");
    table({
        {"acl_add nosuch.acl x maybe", "acl: unknown list 'nosuch.acl'\n"},
        {"acl_show hmp.acl", "policy: deny\n"},
        {"acl_add hmp.acl bob allow", "acl: added rule at position 1\n"},
        {"acl_add hmp.acl eve deny", "acl: added rule at position 2\n"},
        {"acl_add hmp.acl ann allow 1", "acl: added rule at position 1\n"},
        {"acl_add hmp.acl zed allow 0", "acl: unable to add acl entry\n"},
        {"acl_add hmp.acl zed maybe", "acl: unknown policy 'maybe', expected 'deny' or 'allow'\n"},
        {"acl_policy hmp.acl allow", "acl: policy set to 'allow'\n"},
        {"acl_policy hmp.acl maybe", "acl: unknown policy 'maybe', expected 'deny' or 'allow'\n"},
        {"acl_show hmp.acl", "policy: allow\n1: allow ann\n2: allow bob\n3: deny eve\n"},
        {"acl_remove hmp.acl bob", "acl: removed rule at position 2\n"},
        {"acl_remove hmp.acl bob", "acl: no matching acl entry\n"},
        {"acl_reset hmp.acl", "acl: removed all rules\n"},
        {"acl_show hmp.acl", "policy: deny\n"},
    });
}

TEST_F(HmpCommands, HostAddressOfGuestPhysicalMemory)
{
    const std::string out = run_("gpa2hva 0x1000");
    char want[128];
    snprintf(want, sizeof(want), " is %p\n", static_cast<void *>(m_.ram() + 0x1000));
    // The text in parentheses after the address is not compared; only the start of the reply and
    // the host pointer at its end are.
    EXPECT_EQ(out.rfind("Host virtual address for 0x1000 (", 0), 0u) << out;
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_EQ(run_("gpa2hva 0x40000000"), "No memory is mapped at address 0x40000000\n");
}

TEST_F(HmpCommands, RegistersOfTheSelectedCpu)
{
    m_.reg(R_EAX) = 0x12345678;
    const std::string out = run_("info registers");
    EXPECT_EQ(out.rfind("EAX=12345678 ", 0), 0u) << out;
    EXPECT_NE(out.find("\nFCW=037f "), std::string::npos) << out;
    // With -a each CPU gets its own heading after a blank line, even when there is only one.
    const std::string all = run_("info registers -a");
    EXPECT_EQ(all.rfind("\nCPU#0\nEAX=12345678 ", 0), 0u) << all;
}

// Uses no machine fixture, so no CPU exists. The -a form walks an empty CPU list and prints
// nothing instead of an error.
TEST(HmpCommandsNoCpu, CommandsThatNeedACpuSaySo)
{
    HmpRun run;
    const LineCase cases[] = {
        {"info registers", "No CPU available\n"},
        {"info cpustats", "No CPU available\n"},
        {"x /4xb 0", "Can not dump without CPU\n"},
        {"xp /4i 0", "Can not dump without CPU\n"},
        {"info registers -a", ""},
    };
    for (const LineCase &c : cases) {
        EXPECT_EQ(run(c.line), c.out) << c.line;
    }
}

} // namespace
