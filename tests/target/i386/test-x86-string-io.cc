// String instructions and port I/O on the x86 test machine: repeat
// prefixes and their counts, direction, address-size wrap, segment
// overrides, and the I/O permission check.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "target/i386/x86-fixture.h"
#include "target/i386/x86-snippet.h"

namespace {

using Setup = std::function<void(X86Machine &)>;

struct ReportCase {
    const char *name;
    X86Mode mode;
    const char *body;
    std::vector<uint32_t> reports;
    Setup setup = nullptr;
};

void PrintTo(const ReportCase &c, std::ostream *os)
{
    *os << c.name;
}

// Port 0x80 denied by the fixture TSS's I/O permission bitmap.
constexpr uint16_t DENIED_PORT = 0x80;

void deny_port(X86Machine &m)
{
    uint32_t bitmap = X86_FIXTURE_TSS + m.read16(X86_FIXTURE_TSS + 0x66);
    uint32_t byte = bitmap + DENIED_PORT / 8;
    m.write8(byte, uint8_t(m.read8(byte) | (1u << (DENIED_PORT % 8))));
}

class StringReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(StringReportTest, RunsToItsExitWithTheExpectedReports)
{
    const ReportCase &c = GetParam();
    X86Machine m;
    ASSERT_TRUE(x86_start_snippet(m, c.mode, c.body));
    if (c.setup) {
        c.setup(m);
    }
    x86_expect_exit_with_reports(m, c.reports);
}

// Data buffers of the protected-mode snippets.
#define BUFFERS "%define SRC 0x30000\n%define DST 0x31000\n"

const ReportCase report_cases[] = {
    {"RepMovsbWithZeroCountAccessesNothing", X86Mode::Kernel, BUFFERS R"(
        mov byte [DST], 0x11
        mov byte [SRC], 0x22
        mov esi, SRC
        mov edi, DST
        xor ecx, ecx
        rep movsb
        REPORT esi
        REPORT edi
        REPORT ecx
        movzx eax, byte [DST]
        REPORT eax
        EXIT 0
    )",
     {0x30000, 0x31000, 0, 0x11}},
    {"RepMovsdCopiesEveryElement", X86Mode::Kernel, BUFFERS R"(
        mov edi, SRC
        mov ecx, 300
        xor eax, eax
    fill:
        stosd
        inc eax
        loop fill
        mov esi, SRC
        mov edi, DST
        mov ecx, 300
        rep movsd
        REPORT ecx
        mov eax, [DST + 4 * 299]
        REPORT eax
        mov eax, esi
        sub eax, SRC
        REPORT eax
        EXIT 0
    )",
     {0, 299, 1200}},
    // With a 16-bit address size the count is CX and DI wraps at 64 KiB.
    {"RepStosdWith16BitAddressSizeWrapsDiAndCountsInCx", X86Mode::Kernel, R"(
        mov dword [0xfffc], 0
        mov dword [0x0], 0
        mov ecx, 0xabcd0002
        mov edi, 0x1234fffc
        mov eax, 0xdeadbeef
        a16 rep stosd
        REPORT ecx
        REPORT edi
        REPORT dword [0xfffc]
        REPORT dword [0x0]
        EXIT 0
    )",
     {0xabcd0000, 0x12340004, 0xdeadbeef, 0xdeadbeef}},
    // F3 F2 A6: both repeat bits set, CMPSB runs as REPNE and stops at the
    // first equal pair.
    {"RepeAndRepneTogetherRunAsRepne", X86Mode::Kernel, BUFFERS R"(
        mov dword [SRC], 'abcd'
        mov dword [DST], 'xxcx'
        mov esi, SRC
        mov edi, DST
        mov ecx, 4
        db 0xf3, 0xf2, 0xa6
        pushfd
        pop edx
        REPORT ecx
        mov eax, esi
        sub eax, SRC
        REPORT eax
        and edx, 0x40
        REPORT edx
        EXIT 0
    )",
     {1, 3, 0x40}},
    {"RepeScasbStopsAfterTheFirstDifferentElement", X86Mode::Kernel, BUFFERS R"(
        mov dword [DST], 'aabz'
        mov edi, DST
        mov al, 'a'
        mov ecx, 10
        repe scasb
        pushfd
        pop edx
        REPORT ecx
        mov eax, edi
        sub eax, DST
        REPORT eax
        and edx, 0x41
        REPORT edx
        EXIT 0
    )",
     {7, 3, 1}},
    {"RepneScasbFindsTheByte", X86Mode::Kernel, BUFFERS R"(
        mov dword [DST], 'abcd'
        mov edi, DST
        mov al, 'c'
        mov ecx, 10
        repne scasb
        REPORT ecx
        mov eax, edi
        sub eax, DST
        REPORT eax
        EXIT 0
    )",
     {7, 3}},
    {"RepeCmpsdOfEqualBuffersRunsTheWholeCount", X86Mode::Kernel, BUFFERS R"(
        mov dword [SRC], 1
        mov dword [SRC + 4], 2
        mov dword [DST], 1
        mov dword [DST + 4], 2
        mov esi, SRC
        mov edi, DST
        mov ecx, 2
        repe cmpsd
        REPORT ecx
        pushfd
        pop eax
        and eax, 0x40
        REPORT eax
        EXIT 0
    )",
     {0, 0x40}},
    // CMPS compares [source] - [destination]: CF tells the order.
    {"CmpsbSetsTheFlagsOfSourceMinusDestination", X86Mode::Kernel, BUFFERS R"(
        mov byte [SRC], 1
        mov byte [DST], 2
        mov esi, SRC
        mov edi, DST
        cmpsb
        setb al
        movzx eax, al
        REPORT eax
        EXIT 0
    )",
     {1}},
    // LOCK changes nothing on a string compare.
    {"LockedCmpsbComparesAsWithoutTheLock", X86Mode::Kernel, BUFFERS R"(
        mov byte [SRC], 3
        mov byte [DST], 3
        mov esi, SRC
        mov edi, DST
        db 0xf0, 0xa6
        setz al
        movzx eax, al
        REPORT eax
        EXIT 0
    )",
     {1}},
    {"MovswWithTheDirectionFlagSetStepsDown", X86Mode::Kernel, BUFFERS R"(
        mov word [SRC + 8], 0xbeef
        mov esi, SRC + 8
        mov edi, DST + 8
        std
        movsw
        cld
        mov eax, esi
        sub eax, SRC
        REPORT eax
        mov eax, edi
        sub eax, DST
        REPORT eax
        movzx eax, word [DST + 8]
        REPORT eax
        EXIT 0
    )",
     {6, 6, 0xbeef}},
    {"LodswKeepsTheUpperHalfOfEax", X86Mode::Kernel, BUFFERS R"(
        mov word [SRC], 0xbeef
        mov esi, SRC
        mov eax, 0x12345678
        lodsw
        REPORT eax
        EXIT 0
    )",
     {0x1234beef}},
    {"StosbStoresAlAndAdvances", X86Mode::Kernel, BUFFERS R"(
        mov edi, DST
        mov eax, 0x11223344
        stosb
        movzx ebx, byte [DST]
        REPORT ebx
        mov eax, edi
        sub eax, DST
        REPORT eax
        EXIT 0
    )",
     {0x44, 1}},
    // A segment override changes the source only: 2E A4 reads CS:SI and
    // writes ES:DI.
    {"SegmentOverrideAppliesToTheSourceOnly", X86Mode::Real, R"(
        mov ax, 0x2000
        mov es, ax
        xor ax, ax
        mov ds, ax
        mov si, byte_5a
        mov di, 0x10
        cs movsb
        mov al, [es:0x10]
        movzx eax, al
        REPORT eax
        EXIT 0
    byte_5a: db 0x5a
    )",
     {0x5a}},
    {"RepOutsbWritesEachElementToThePort", X86Mode::Kernel, BUFFERS R"(
        mov dword [SRC], 0x030201
        mov esi, SRC
        mov dx, REPORT_PORT
        mov ecx, 3
        rep outsb
        REPORT ecx
        EXIT 0
    )",
     {1, 2, 3, 0}},
    {"OutOfAWordThroughDx", X86Mode::Real, R"(
        mov dx, REPORT_PORT
        mov eax, 0x12345678
        out dx, ax
        EXIT 0
    )",
     {0x5678}},
    {"OutAtCpl3WithAnAllowedPort", X86Mode::User, R"(
        REPORT 1
        EXIT 0
    )",
     {1}},
    {"OutInVm86WithAnAllowedPort", X86Mode::Vm86, R"(
        REPORT 1
        EXIT 0
    )",
     {1}},
    // The I/O permission bitmap is consulted only when CPL > IOPL.
    {"InAtCpl0IgnoresTheBitmap", X86Mode::Kernel, R"(
        mov dx, 0x80
        in al, dx
        REPORT 1
        EXIT 0
    )",
     {1}, deny_port},
    {"InAtCpl3WithIopl3IgnoresTheBitmap", X86Mode::User, R"(
        mov dx, 0x80
        in al, dx
        REPORT 1
        EXIT 0
    )",
     {1},
     [](X86Machine &m) {
         deny_port(m);
         x86_set_iopl3(m);
     }},
};

INSTANTIATE_TEST_SUITE_P(String, StringReportTest, ::testing::ValuesIn(report_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct FaultCase {
    const char *name;
    X86Mode mode;
    const char *body;
    int vector;
    uint32_t fault_offset;
    Setup setup = nullptr;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class StringFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StringFaultTest, RaisesAtTheInstruction)
{
    const FaultCase &c = GetParam();
    X86Machine m;
    ASSERT_TRUE(x86_start_snippet(m, c.mode, c.body));
    if (c.setup) {
        c.setup(m);
    }
    X86RunResult r;
    ASSERT_NO_FATAL_FAILURE(x86_expect_exception_at(m, c.mode, c.vector, c.fault_offset, &r));
    EXPECT_EQ(r.error_code, 0);
}

const FaultCase fault_cases[] = {
    {"InAtCpl3WithADeniedPortRaisesGp", X86Mode::User, "mov dx, 0x80\nAT 0x10\nin al, dx\n",
     X86_EXCP_GP, 0x10, deny_port},
    {"OutImmediateAtCpl3WithADeniedPortRaisesGp", X86Mode::User, "AT 0x10\nout 0x80, al\n",
     X86_EXCP_GP, 0x10, deny_port},
    // A word access needs both ports' bits clear: 0x7f-0x80 touches 0x80.
    {"InWordOverlappingADeniedPortRaisesGp", X86Mode::User, "mov dx, 0x7f\nAT 0x10\nin ax, dx\n",
     X86_EXCP_GP, 0x10, deny_port},
    {"RepInsbAtCpl3WithADeniedPortRaisesGp", X86Mode::User,
     "mov dx, 0x80\nmov edi, 0x30000\nmov ecx, 4\nAT 0x10\nrep insb\n", X86_EXCP_GP, 0x10,
     deny_port},
    {"OutsbInVm86WithADeniedPortRaisesGp", X86Mode::Vm86, "mov dx, 0x80\nAT 0x10\noutsb\n",
     X86_EXCP_GP, 0x10, deny_port},
};

INSTANTIATE_TEST_SUITE_P(String, StringFaultTest, ::testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A refused port leaves a repeated INS as it was: no element is stored,
// ECX and EDI keep their values.
TEST(StringRepeat, RefusedPortLeavesRepInsUntouched)
{
    X86Machine m;
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::User, R"(
        mov dword [0x30000], 0x55555555
        mov edi, 0x30000
        mov ecx, 4
        mov dx, 0x80
        AT 0x20
        rep insb
    )"));
    deny_port(m);
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exception);
    EXPECT_EQ(r.vector, X86_EXCP_GP);
    EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::User, 0x20));
    EXPECT_EQ(m.reg(R_ECX), 4u);
    EXPECT_EQ(m.reg(R_EDI), 0x30000u);
    EXPECT_EQ(m.read32(0x30000), 0x55555555u);
}

// A repeated instruction runs one element per block execution: with TF
// set each element ends in a single-step trap, EIP staying at the
// instruction until the count runs out (the last element leaves for the
// next instruction at once).
struct SteppedRep {
    uint32_t count;
    uint32_t count_after;
    uint32_t eip_offset_after;
};

class StringStepTest : public ::testing::TestWithParam<SteppedRep> {};

TEST_P(StringStepTest, EachElementIsOneStep)
{
    const SteppedRep &c = GetParam();
    X86Machine m;
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, "rep movsb\nnop\n"));
    m.reg(R_ECX) = c.count;
    m.reg(R_ESI) = 0x30000;
    m.reg(R_EDI) = 0x31000;
    m.write8(0x30000, 0xab);
    m.set_eflags(m.eflags() | X86_EFLAGS_TF);
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_DB);
    EXPECT_EQ(m.env()->eip, x86_snippet_eip(X86Mode::Kernel, c.eip_offset_after));
    EXPECT_EQ(m.reg(R_ECX), c.count_after);
    EXPECT_EQ(m.reg(R_ESI), 0x30001u);
    EXPECT_EQ(m.reg(R_EDI), 0x31001u);
    EXPECT_EQ(m.read8(0x31000), 0xab);
}

INSTANTIATE_TEST_SUITE_P(String, StringStepTest,
                         ::testing::Values(SteppedRep{3, 2, 0}, SteppedRep{1, 0, 2}));

// INS writes its destination before it reads the port: a destination that
// faults leaves the element undone (ECX, EDI as they were).
TEST(StringRepeat, InsToAnUnmappedPageFaultsBeforeTheElement)
{
    X86Machine m;
    std::string body = std::string(X86_SNIPPET_LOW_4M_PAGED) + R"(
        mov edi, 0x3ffffe
        mov ecx, 4
        mov dx, REPORT_PORT
        AT 0x60
        rep insb
    )";
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, body));
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_PF);
    EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x60));
    // Two elements went to the mapped page; the third faulted.
    EXPECT_EQ(m.reg(R_ECX), 2u);
    EXPECT_EQ(m.reg(R_EDI), 0x400000u);
    EXPECT_EQ(m.env()->cr[2], 0x400000u);
}

} // namespace
