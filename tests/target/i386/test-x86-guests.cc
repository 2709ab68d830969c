// Guest programs on the x86 test machine: each sets up what it needs
// (descriptor tables, page tables, handlers) from real mode and reports what
// it saw through the report port; the table gives the expected reports.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "target/i386/x86-fixture.h"

namespace {

// Guests are loaded at 0x10000 and entered in real mode at 1000:0000.
constexpr uint32_t GUEST_BASE = 0x10000;

struct GuestCase {
    const char *name;
    int status;                     // the exit status expected
    std::vector<uint32_t> reports;  // the reports expected, in order
};

void PrintTo(const GuestCase &c, std::ostream *os)
{
    *os << c.name;
}

// Runs a guest from real mode at 1000:0000 to its exit and checks its
// status and reports.
void run_guest(const GuestCase &c)
{
    X86Machine m;
    ASSERT_TRUE(m.load_guest(c.name, GUEST_BASE));
    m.enter_real(GUEST_BASE >> 4, 0);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exit) << x86_stop_name(r.stop) << " at eip 0x" << std::hex
                                     << r.eip << " vector " << std::dec << r.vector
                                     << "; reports " << ::testing::PrintToString(m.reports());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(m.reports(), c.reports);
}

class GuestTest : public ::testing::TestWithParam<GuestCase> {};

TEST_P(GuestTest, RunsToItsExitWithTheExpectedReports)
{
    run_guest(GetParam());
}

const GuestCase guest_cases[] = {
    {"real-hello", 0, {0x1234, 0x1000}},
    // 1; #UD: 6, EIP delta 0, CS 8; #GP: 13, error 0x1230, delta 0, CS 8;
    // the stack back where it was.
    {"pm-faults", 0, {1, 6, 0, 8, 13, 0x1230, 0, 8, 0}},
    // The alias write read back, A and D set; #PF of the write to the
    // read-only page (present, write) and of the absent page (read).
    {"paging", 0, {0xcafe0001, 0x60, 14, 3, 0x401000, 14, 0, 0x402000}},
    // The single step (BS) after the stepped instruction; the breakpoint
    // (B0) at the instruction.
    {"debug-trap", 0, {1, 0x4000, 0, 1, 0x1, 0}},
    // The breakpoint (B0) once; disarmed through DR7 it lets the second
    // pass run.
    {"debug-dr7-clear", 0, {1, 0x1, 0, 2}},
};

INSTANTIATE_TEST_SUITE_P(Guests, GuestTest, ::testing::ValuesIn(guest_cases),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n) {
                                 if (ch == '-') {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

// The test machine's ports work from every mode and privilege level it
// places the CPU in (the TSS's I/O bitmap allows every port).
TEST(TestMachine, PortsWorkInEveryMode)
{
    const std::vector<uint8_t> code32 = {0xb8, 0x55, 0, 0, 0, 0xe7, 0xf0, 0xb0, 0x07,
                                         0xe6, 0xf4, 0xeb, 0xfe};
    const std::vector<uint8_t> code16 = {0x66, 0xb8, 0x55, 0, 0, 0, 0x66, 0xe7, 0xf0,
                                         0xb0, 0x07, 0xe6, 0xf4, 0xeb, 0xfe};
    for (int mode = 0; mode < 4; mode++) {
        X86Machine m;
        m.load(GUEST_BASE, mode < 2 ? code16 : code32);
        switch (mode) {
        case 0:
            m.enter_real(GUEST_BASE >> 4, 0);
            break;
        case 1:
            m.enter_vm86(GUEST_BASE >> 4, 0);
            break;
        default:
            m.enter_protected(GUEST_BASE, mode == 2 ? 0 : 3);
            break;
        }
        X86RunResult r = m.run();
        EXPECT_EQ(r.stop, X86Stop::Exit) << "mode " << mode << ": " << x86_stop_name(r.stop);
        EXPECT_EQ(r.status, 7) << "mode " << mode;
        EXPECT_EQ(m.reports(), std::vector<uint32_t>{0x55}) << "mode " << mode;
    }
}

// Without an IDT the first exception in protected mode ends in a triple
// fault: the machine asks for a reset and the run stops.
TEST(TestMachine, TripleFaultStopsTheRun)
{
    X86Machine m;
    m.load(GUEST_BASE, std::vector<uint8_t>{0x0f, 0x0b});
    m.enter_protected(GUEST_BASE, 0);
    X86RunResult r = m.run();
    EXPECT_EQ(r.stop, X86Stop::Shutdown) << x86_stop_name(r.stop);
}

// With trap_exceptions the fault ends the run at the faulting instruction.
TEST(TestMachine, TrappedExceptionStopsAtTheInstruction)
{
    X86Machine m;
    m.load(GUEST_BASE, std::vector<uint8_t>{0x90, 0x0f, 0x0b});
    m.enter_protected(GUEST_BASE, 0);
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, 6);
    EXPECT_FALSE(r.is_int);
    EXPECT_EQ(r.eip, GUEST_BASE + 1);
}

} // namespace
