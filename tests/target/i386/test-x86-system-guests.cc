// Guest programs of privilege levels, gates, task switches, virtual-8086
// mode and nested faults (tests/target/i386/guests/e-*.asm): each starts in
// real mode, builds its own protected-mode world (guests/e-system.inc) and
// reports what it saw through the report port; the table gives the reports
// expected.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "isa-pic-fixture.h"
#include "target/i386/x86-fixture.h"

namespace {

// Where the guests are loaded and entered (1000:0000); the stacks of the
// guests' world.
constexpr uint32_t GUEST_BASE = 0x10000;
constexpr uint32_t STACK0 = 0x9000;

struct GuestCase {
    const char *name;
    X86Stop stop;                  // Exit with status 0, or Shutdown
    std::vector<uint32_t> reports; // in order
    int irq_vector = -1;           // an external interrupt pending from the start
};

void PrintTo(const GuestCase &c, std::ostream *os)
{
    *os << c.name;
}

const GuestCase guest_cases[] = {
    {"e-call-gate",
     X86Stop::Exit,
     {1,
      // The gate's target in ring 0: CS, return EIP, caller's CS, the
      // parameters, caller's ESP, caller's SS, six words on the TSS stack.
      0x08, 0, 0x1b, 0x22222222, 0x11111111, 0, 0x23, 24,
      // Back in ring 3, the parameters released.
      8, 3,
      // JMP to the ring-0 code segment from ring 3.
      13, 0x08, 0, 0x1b}},
    {"e-task-switch",
     X86Stop::Exit,
     {1,
      // Task 2, nested: NT, the back link.
      2, 0x4000, 0x28,
      // Task 1 again: EAX, TSS2 available, TSS1 busy, NT clear, CR0.TS,
      // task 2 saved without NT.
      0x1234, 0x89, 0x8b, 0, 8, 0,
      // #GP through a task gate: its error code on task 2's stack.
      0x1230, 4, 0x28}},
    {"e-vm86",
     X86Stop::Exit,
     {1, 0x1000,
      // INT 0x30 from VM86: IP, CS, VM, SP, SS, ES, DS, FS, GS; then DS
      // null, VM clear, nine words on the ring-0 stack.
      0, 0x1000, 0x20000, 0x0800, 0x0a00, 0x3000, 0x2000, 0x4000, 0x5000, 0, 0, 36,
      // Back in VM86.
      0x2000,
      // MOV from CR0 in VM86.
      13, 0, 0x1000, 0x20000}},
    {"e-double-fault", X86Stop::Exit, {1, 8, 0, 16}},
    {"e-triple-fault", X86Stop::Shutdown, {1}},
    {"e-soft-int", X86Stop::Exit, {0, 0, 0x23, 0x200, 20, 3, 13, 0x30 * 8 + 2, 0}},
    {"e-sysenter", X86Stop::Exit, {0x08, 0x10, STACK0 - 0x100, 0, 0x1b, 0x23, 0xa000 - 0x10, 0x5e}},
    {"e-retf-imm", X86Stop::Exit, {0xf000, 0x8000}},
    // #PF, then #PF pushing its frame: #DF through a task gate, error 0,
    // CR2 of the second fault, the back link, the faulting EIP saved.
    {"e-df-task", X86Stop::Exit, {1, 0, 0x40000c, 0x28, 0}},
    // Taken after the instruction that follows STI.
    {"e-irq-shadow", X86Stop::Exit, {1, 0, 1, 0x08}, 0x30},
    // Each 16-bit gate enters its handler at the low word of its offset,
    // with a frame of words.
    {"e-gate16",
     X86Stop::Exit,
     {0x30, 0x40, 0,
      // #UD through the trap gate.
      6, 0x40, 0,
      // The call gate from ring 3: IP, CS, SP, SS on the ring-0 stack.
      4, 0x40, 0, 0x1b, 0x23, 8}},
};

class SystemGuestTest : public ::testing::TestWithParam<GuestCase> {};

TEST_P(SystemGuestTest, ReportsWhatTheGuestSaw)
{
    const GuestCase &c = GetParam();
    X86Machine m;
    ASSERT_TRUE(m.load_guest(c.name, GUEST_BASE));
    m.enter_real(GUEST_BASE >> 4, 0);
    if (c.irq_vector >= 0) {
        test_pic::request_vector(c.irq_vector);
        cpu_interrupt(m.cs(), CPU_INTERRUPT_HARD);
    }
    X86RunResult r = m.run();
    EXPECT_EQ(r.stop, c.stop) << x86_stop_name(r.stop) << " at eip 0x" << std::hex << r.eip
                              << " vector " << std::dec << r.vector;
    if (c.stop == X86Stop::Exit) {
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(m.reports(), c.reports);
}

INSTANTIATE_TEST_SUITE_P(Guests, SystemGuestTest, ::testing::ValuesIn(guest_cases),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n) {
                                 if (ch == '-') {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

} // namespace
