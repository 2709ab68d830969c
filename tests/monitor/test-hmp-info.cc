// The human monitor's listings of the machine on a collecting monitor: the
// status line in each run state, the identity listings, the listings of
// what this system does not have, and the CPU list.  The PCI, memory-tree
// and device listings of a whole board are checked against the program on
// the Xbox (test-hmp-session).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "exec/translator.h"
#include "hmp-run.h"
#include "machine-run-state.h"
#include "sysemu/sysemu.h"
#include "sysemu/version.h"
#include "target/i386/x86-fixture.h"

namespace {

struct LineCase {
    const char *line;
    std::string out;
};

// The x86 test machine registers the types and gives the one CPU.
class HmpInfo : public ::testing::Test {
protected:
    X86Machine m_;
    HmpRun run;
};

TEST_F(HmpInfo, TheStatusLineNamesEveryStoppedStateButPaused)
{
    struct Case {
        RunState state;
        const char *out;
    };
    const Case cases[] = {
        {RUN_STATE_RUNNING, "VM status: running\n"},
        {RUN_STATE_PAUSED, "VM status: paused\n"},
        {RUN_STATE_GUEST_PANICKED, "VM status: paused (guest-panicked)\n"},
        {RUN_STATE_SHUTDOWN, "VM status: paused (shutdown)\n"},
        {RUN_STATE_IO_ERROR, "VM status: paused (io-error)\n"},
        {RUN_STATE_INTERNAL_ERROR, "VM status: paused (internal-error)\n"},
        {RUN_STATE_WATCHDOG, "VM status: paused (watchdog)\n"},
        {RUN_STATE_DEBUG, "VM status: paused (debug)\n"},
        {RUN_STATE_SUSPENDED, "VM status: paused (suspended)\n"},
    };
    for (const Case &c : cases) {
        test_machine_set_running();
        runstate_set(c.state);
        EXPECT_EQ(run("info status"), c.out);
    }
    runstate_set(RUN_STATE_PRELAUNCH);
    EXPECT_EQ(run("info status"), "VM status: paused (prelaunch)\n");
    test_machine_set_running();
    singlestep = true;
    EXPECT_EQ(run("info status"), "VM status: running (single step mode)\n");
    singlestep = false;
}

TEST_F(HmpInfo, IdentityAndWhatThisSystemLacks)
{
    const LineCase cases[] = {
        {"info version", std::string("2.12.0") + zyva_build_id() + "\n"},
        {"info kvm", "kvm support: not compiled\n"},
        {"info uuid", "00000000-0000-0000-0000-000000000000\n"},
        {"info name", ""},
        {"info memdev", "\n"},
        {"info memory-devices", ""},
        {"info tpm", ""},
        {"info vnc", "The feature 'vnc' is not enabled\n"},
        {"info rocker sw", "The feature 'rocker' is not enabled\n"},
        {"info rocker-ports sw", "The feature 'rocker' is not enabled\n"},
        {"info rocker-of-dpa-flows sw 3", "The feature 'rocker' is not enabled\n"},
        {"info rocker-of-dpa-groups sw", "The feature 'rocker' is not enabled\n"},
        {"info rocker", "rocker: string expected\nTry \"help rocker\" for more information\n"},
        {"info balloon", "No balloon device has been activated\n"},
        {"info pci", ""},
        {"info vm-generation-id", "VM Generation ID device not found\n"},
    };
    for (const LineCase &c : cases) {
        EXPECT_EQ(run(c.line), c.out) << c.line;
    }
    zyva_name = "console";
    EXPECT_EQ(run("info name"), "console\n");
    zyva_name = nullptr;
    EXPECT_EQ(run("info ramblock")
                  .rfind("              Block Name    PSize              Offset "
                         "              Used              Total\n",
                         0),
              0u);
}

TEST_F(HmpInfo, TheCpuListMarksTheSelectedCpu)
{
    const std::string out = run("info cpus");
    EXPECT_EQ(out.rfind("* CPU #0: thread_id=", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
}

} // namespace
