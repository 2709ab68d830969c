// The debugger stub's thread packets on a machine of two vCPUs (two toy
// vCPUs sharing one memory), driven byte by byte through its receiver; the
// replies are read back from the file its channel writes.  Also the
// monitor channel's output pieces.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../monitor/gdbstub-internal.h"
#include "chardev/char.h"
#include "hw/core/cpu.h"
#include "program-run.h"
#include "sysemu/runstate.h"
#include "toy-machine.h"
#include "util/main-loop.h"

namespace {

using zyva_test::TempDir;

// Drives the debugger stub inside the test process. ask() feeds a framed packet to the receiver
// one byte at a time, and replies() picks up whatever the stub has since appended to its output
// file, so no socket or real debugger takes part. The iothread lock is held from SetUp to
// TearDown, and each test starts paused on a freshly opened channel. Thread ids count from 1, so
// m0_ is thread 1 and m1_ is thread 2.
class TwoCpuStub : public testing::Test {
protected:
    static void SetUpTestSuite() { toy_machine_init(); }

    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        runstate_set(RUN_STATE_PAUSED);
        out_ = dir_.path("gdb.out");
        ASSERT_EQ(gdbserver_start(("file:" + out_).c_str()), 0);
    }
    void TearDown() override
    {
        // Dropping the channel here lets the next SetUp open its own file on a stub without one.
        gdbserver_start("none");
        // A test may end in DEBUG or still running, so the state passes through RUNNING on its way
        // to PAUSED instead of jumping there directly.
        if (!runstate_check(RUN_STATE_PAUSED)) {
            runstate_set(RUN_STATE_RUNNING);
            runstate_set(RUN_STATE_PAUSED);
        }
        zyva_mutex_unlock_iothread();
    }

    // The packets written since the last call, acknowledgements dropped.
    std::vector<std::string> replies()
    {
        // The whole file is read again on each call; seen_ marks how much of it earlier calls have
        // handed out.
        const std::string all = zyva_test::read_file(out_);
        std::string s = all.substr(seen_);
        seen_ = all.size();
        std::vector<std::string> packets;
        for (size_t pos = 0; (pos = s.find('$', pos)) != std::string::npos;) {
            const size_t end = s.find('#', pos);
            packets.push_back(s.substr(pos + 1, end - pos - 1));
            // Two checksum digits follow the '#'. In "$OK#9a" the '$' is at 0 and the '#' at 3, so
            // the search goes on at 6.
            pos = end + 3;
        }
        return packets;
    }

    // Sends one packet; its replies.
    std::vector<std::string> ask(const std::string &data)
    {
        // The checksum is the sum of the data bytes modulo 256: "Hg0" gives 0x48 + 0x67 + 0x30 =
        // 0xdf and so ends in "#df".
        unsigned sum = 0;
        for (char c : data) {
            sum += uint8_t(c);
        }
        char tail[4];
        snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
        // The leading '+' acknowledges the stub's previous reply before '$' opens the new packet.
        for (char c : "+$" + data + tail) {
            gdb_read_byte(gdb_stub_state, uint8_t(c));
        }
        return replies();
    }

    ToyMachine m0_{0x10000, 0x1000};
    // Takes the address of m0_, so it must stay declared after it: members are built in order of
    // declaration and destroyed in reverse.
    ToyMachine m1_{0x10000, 0x1000, false, &m0_};
    TempDir dir_{"gdbstub-threads"};
    std::string out_;
    // An offset into out_; a test that points out_ at a new file must set it back to 0.
    size_t seen_ = 0;
};

using Replies = std::vector<std::string>;

// The thread list comes one id per reply until "l" ends it. The ids 0 and -1 are accepted as
// selections, while an id beyond the two vCPUs gives E22.
TEST_F(TwoCpuStub, ThreadQueriesAndSelection)
{
    EXPECT_EQ(ask("qfThreadInfo"), Replies{"m1"});
    EXPECT_EQ(ask("qsThreadInfo"), Replies{"m2"});
    EXPECT_EQ(ask("qsThreadInfo"), Replies{"l"});
    EXPECT_EQ(ask("Hg9"), Replies{"E22"});
    EXPECT_EQ(ask("Hg0"), Replies{"OK"});
    EXPECT_EQ(ask("Hc-1"), Replies{"OK"});
    EXPECT_EQ(ask("Hg2"), Replies{"OK"});
    EXPECT_EQ(gdb_stub_state->g_cpu, m1_.cpu());
    EXPECT_EQ(ask("T2"), Replies{"OK"});
    EXPECT_EQ(ask("T3"), Replies{"E22"});
    EXPECT_EQ(ask("qThreadExtraInfo,9"), Replies{"E22"});
    // Without a core feature document there is no transfer to offer.
    EXPECT_EQ(ask("qSupported"), Replies{"PacketSize=1000"});
    EXPECT_EQ(ask("qXfer:features:read:target.xml:0,10"), Replies{""});
}

TEST_F(TwoCpuStub, BreakpointsGoOnEveryCpu)
{
    // One insertion must reach both vCPUs and one removal must clear both, which is why the second
    // removal finds nothing and gives E22.
    EXPECT_EQ(ask("Z0,1000,1"), Replies{"OK"});
    for (CPUState *cpu : {m0_.cpu(), m1_.cpu()}) {
        ASSERT_NE(cpu->breakpoints.first, nullptr);
        EXPECT_EQ(cpu->breakpoints.first->pc, 0x1000u);
    }
    EXPECT_EQ(ask("z0,1000,1"), Replies{"OK"});
    EXPECT_EQ(ask("z0,1000,1"), Replies{"E22"});
    EXPECT_EQ(m1_.cpu()->breakpoints.first, nullptr);
}

struct VcontCase {
    const char *packet;
    // An empty list means that no packet comes back, as when the machine resumes; a list holding
    // one empty string is an empty packet, the answer to an unsupported request.
    Replies reply;
    // Expected per vCPU: resumed, stepping.
    bool resumed[2];
    bool stepping[2];
};

// For each vCPU the first action that fits it wins. "s:1;c" steps thread 1 and continues thread 2,
// but in "c;s:1" the bare c already covers both, so nothing steps. A vCPU that no action names
// stays stopped, and a refused packet resumes neither.
TEST_F(TwoCpuStub, VcontActions)
{
    const VcontCase cases[] = {
        {"vCont;s:1;c", {}, {true, true}, {true, false}},
        {"vCont;c;s:1", {}, {true, true}, {false, false}},
        {"vCont;s:2", {}, {false, true}, {false, true}},
        {"vCont;x", {""}, {false, false}, {false, false}},
        {"vCont;c:9", {"E22"}, {false, false}, {false, false}},
        {"vCont;C", {"E22"}, {false, false}, {false, false}},
        {"vCont;C05:-1", {}, {true, true}, {false, false}},
    };
    for (const VcontCase &c : cases) {
        for (CPUState *cpu : {m0_.cpu(), m1_.cpu()}) {
            // The previous row may have resumed or stepped the vCPUs, so each row starts again
            // from stopped, not stepping and paused.
            cpu->stopped = true;
            cpu_single_step(cpu, 0);
        }
        runstate_set(RUN_STATE_PAUSED);
        EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
        CPUState *cpus[2] = {m0_.cpu(), m1_.cpu()};
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(!cpus[i]->stopped, c.resumed[i]) << c.packet << " cpu " << i;
            EXPECT_EQ(cpus[i]->singlestep_enabled != 0, c.stepping[i]) << c.packet << " cpu " << i;
        }
    }
    for (CPUState *cpu : {m0_.cpu(), m1_.cpu()}) {
        cpu->stopped = true;
        cpu_single_step(cpu, 0);
    }
    runstate_set(RUN_STATE_PAUSED);
}

TEST_F(TwoCpuStub, ADebugStopOnTheSecondCpuIsThreadTwo)
{
    // What the vCPU code and the run-state change do when vCPU 1 hits a
    // debugger breakpoint.
    gdb_set_stop_cpu(m1_.cpu());
    runstate_set(RUN_STATE_RUNNING);
    runstate_set(RUN_STATE_DEBUG);
    gdb_vm_state_change(nullptr, 0, RUN_STATE_DEBUG);
    // Signal 5 with the thread that stopped. The stop also moves g_cpu to that vCPU, and "?"
    // repeats the same report.
    EXPECT_EQ(replies(), Replies{"T05thread:02;"});
    EXPECT_EQ(gdb_stub_state->g_cpu, m1_.cpu());
    EXPECT_EQ(ask("?"), Replies{"T05thread:02;"});
    // A pause reports the continue vCPU with signal 2; a snapshot nothing.
    gdb_vm_state_change(nullptr, 0, RUN_STATE_PAUSED);
    EXPECT_EQ(replies(), Replies{"T02thread:02;"});
    gdb_vm_state_change(nullptr, 0, RUN_STATE_SAVE_VM);
    EXPECT_EQ(replies(), Replies{});
}

// Each byte becomes two hex digits after a leading 'O'. 5000 bytes split into 2047 + 2047 + 906,
// so the packets hold 4095, 4095 and 1813 characters, the longest staying one below the 0x1000
// that qSupported announces.
TEST_F(TwoCpuStub, MonitorOutputGoesInPiecesOf2047Bytes)
{
    std::string text(5000, 'x');
    CHARDEV_GET_CLASS(gdb_stub_state->mon_chr)
        ->chr_write(gdb_stub_state->mon_chr, reinterpret_cast<const uint8_t *>(text.data()),
                    int(text.size()));
    const Replies r = replies();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].size(), 1 + 2 * 2047u);
    EXPECT_EQ(r[1].size(), 1 + 2 * 2047u);
    EXPECT_EQ(r[2].size(), 1 + 2 * 906u);
    std::string last = "O";
    for (int i = 0; i < 906; i++) {
        last += "78"; // 'x'
    }
    EXPECT_EQ(r[2], last);
}

struct SyscallDone {
    int calls = 0;
    uint64_t ret = 0;
    uint32_t err = 0;
};
// The completion callback gets no context pointer, so its result lands in this global, which the
// test clears before the request.
SyscallDone syscall_done;

void syscall_complete(CPUState *cpu, uint64_t ret, uint32_t err)
{
    syscall_done.calls++;
    syscall_done.ret = ret;
    syscall_done.err = err;
}

TEST_F(TwoCpuStub, ASystemCallRequestTakesThePlaceOfTheStopReport)
{
    runstate_set(RUN_STATE_RUNNING);
    syscall_done = {};
    // %x prints eight digits, %s takes two arguments, an address and a length (12 becomes "/c"),
    // %lx prints a 64-bit value without padding, and the %q leaves nothing after its comma.
    gdb_request_syscall(syscall_complete, "write,%x,%s,%lx,%q", 1u, 0x2000u, 12u,
                        uint64_t(0x123456789));
    EXPECT_EQ(replies(), Replies{"Fwrite,00000001,00002000/c,123456789,"});
    EXPECT_TRUE(runstate_check(RUN_STATE_DEBUG));
    // The debugger's answer, interrupted by the user: the machine stays.
    EXPECT_EQ(ask("F-1,4,C"), Replies{"T02"});
    EXPECT_EQ(syscall_done.calls, 1);
    // The -1 of the answer arrives as 32 bits widened without sign, not as a 64-bit -1.
    EXPECT_EQ(syscall_done.ret, 0xffffffffu);
    EXPECT_EQ(syscall_done.err, 4u);
    EXPECT_TRUE(runstate_check(RUN_STATE_DEBUG));
    // Without a pending request an answer only resumes.
    EXPECT_EQ(ask("F0"), Replies{});
    EXPECT_EQ(syscall_done.calls, 1);
    EXPECT_TRUE(runstate_is_running());
    // The last answer resumed the machine, so both vCPUs are stopped by hand before TearDown.
    for (CPUState *cpu : {m0_.cpu(), m1_.cpu()}) {
        cpu->stopped = true;
    }
}

TEST_F(TwoCpuStub, ADeviceThatCannotBeOpenedLeavesTheStubWhereItWas)
{
    EXPECT_EQ(gdbserver_start(("file:" + dir_.path("no-such-dir/x")).c_str()), -1);
    // The first channel still serves the stub under its label.
    EXPECT_EQ(ask("qfThreadInfo"), Replies{"m1"});
    Chardev *chr = zyva_chr_find("gdb");
    ASSERT_NE(chr, nullptr);
    EXPECT_NE(chr->frontend, nullptr);
    // This label must be gone after a failed open as well as after a successful one; otherwise a
    // half-made channel would stay registered.
    EXPECT_EQ(zyva_chr_find("gdb-new1"), nullptr);

    // A device that opens replaces it and takes the label.
    out_ = dir_.path("next.out");
    // The new file starts empty, so the old offset would skip its first replies.
    seen_ = 0;
    ASSERT_EQ(gdbserver_start(("file:" + out_).c_str()), 0);
    EXPECT_NE(zyva_chr_find("gdb"), nullptr);
    EXPECT_EQ(zyva_chr_find("gdb-new1"), nullptr);
    EXPECT_EQ(ask("qfThreadInfo"), Replies{"m1"});
}

// Only the packet channel goes away with "none". The monitor device is the same object before and
// after, so pointers to it stay valid.
TEST_F(TwoCpuStub, ARestartWithNoneDropsTheChannelAndKeepsTheMonitorDevice)
{
    Chardev *mon = gdb_stub_state->mon_chr;
    ASSERT_NE(zyva_chr_find("gdb"), nullptr);
    EXPECT_EQ(gdbserver_start("none"), 0);
    EXPECT_EQ(zyva_chr_find("gdb"), nullptr);
    EXPECT_EQ(gdb_stub_state->state, GDB_RX_INACTIVE);
    EXPECT_EQ(gdb_stub_state->mon_chr, mon);
}

} // namespace
