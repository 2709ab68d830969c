// Control transfers on the x86 test machine: relative and indirect jumps
// and calls, returns with their stack release, loops, far transfers, IRET,
// software interrupts and HLT, each as a small guest snippet.  Conditional
// jumps are checked against the host CPU's flags.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "target/i386/x86-conditions.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-snippet.h"

namespace {

// Optional state set after the CPU is placed (IOPL, a 32-bit stack).
using Setup = std::function<void(X86Machine &)>;

// Code loaded besides the snippet: a whole nasm source with its own bits
// and org, at a linear address.
struct ExtraCode {
    uint32_t addr;
    const char *source;
};

struct ReportCase {
    const char *name;
    X86Mode mode;
    const char *body;
    std::vector<uint32_t> reports;
    Setup setup = nullptr;
    std::vector<ExtraCode> extra = {};
};

void PrintTo(const ReportCase &c, std::ostream *os)
{
    *os << c.name;
}

void load_extra(X86Machine &m, const std::vector<ExtraCode> &extra)
{
    for (const ExtraCode &e : extra) {
        std::string error;
        std::vector<uint8_t> bytes = x86_assemble(e.source, &error);
        ASSERT_FALSE(bytes.empty()) << error;
        m.load(e.addr, bytes);
    }
}

// Real mode with a 32-bit stack segment (B bit set), so that ESP
// arithmetic is 32-bit and a stack release of +32768 differs from -32768.
void big_real_stack(X86Machine &m)
{
    m.load_seg(R_SS, 0, 0, 0xffffffff, 0x00c09300);
}

class ControlReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ControlReportTest, RunsToItsExitWithTheExpectedReports)
{
    const ReportCase &c = GetParam();
    X86Machine m;
    ASSERT_TRUE(x86_start_snippet(m, c.mode, c.body));
    ASSERT_NO_FATAL_FAILURE(load_extra(m, c.extra));
    if (c.setup) {
        c.setup(m);
    }
    x86_expect_exit_with_reports(m, c.reports);
}

const ReportCase report_cases[] = {
    // RET near and far release their 16-bit immediate as an unsigned
    // number: C2 00 80 adds 32768 to ESP besides the return slot.
    {"RetNearReleasesTheImmediateUnsigned", X86Mode::Kernel, R"(
        mov esp, 0x20000
        call f
        mov ebx, esp
        REPORT ebx
        EXIT 0
    f:  ret 0x8000
    )",
     {0x28000}},
    {"RetNearReleasesUpTo65535", X86Mode::Kernel, R"(
        mov esp, 0x20000
        call f
        mov ebx, esp
        REPORT ebx
        EXIT 0
    f:  ret 0xffff
    )",
     {0x2ffff}},
    {"RetFarProtectedReleasesTheImmediateUnsigned", X86Mode::Kernel, R"(
        mov esp, 0x20000
        push dword 0x08
        push dword back
        retf 0x8000
    back:
        mov ebx, esp
        REPORT ebx
        mov eax, cs
        REPORT eax
        EXIT 0
    )",
     {0x28000, 0x08}},
    {"RetFarRealReleasesTheImmediateUnsigned", X86Mode::Real, R"(
        mov esp, 0x20000
        push cs
        push word back
        retf 0x8000
    back:
        mov ebx, esp
        REPORT ebx
        EXIT 0
    )",
     {0x28000}, big_real_stack},
    {"RetNearRealWithBigStackReleasesUnsigned", X86Mode::Real, R"(
        mov esp, 0x20000
        call f
        mov ebx, esp
        REPORT ebx
        EXIT 0
    f:  ret 0x8000
    )",
     {0x28000}, big_real_stack},
    {"RetNearIn16BitCodeWrapsSp", X86Mode::Real, R"(
        mov sp, 0x1000
        call f
        movzx ebx, sp
        REPORT ebx
        EXIT 0
    f:  ret 0x8000
    )",
     {0x9000}},
    // A far RET to an outer level releases the immediate from both stacks.
    {"RetFarToCpl3ReleasesTheImmediateFromBothStacks", X86Mode::Kernel, R"(
        mov esp, 0x20000
        mov dword [0x20000], user
        mov dword [0x20004], 0x23
        mov dword [0x28008], 0x9000
        mov dword [0x2800c], 0x2b
        retf 0x8000
    user:
        mov ebx, esp
        REPORT ebx
        mov eax, cs
        REPORT eax
        EXIT 0
    )",
     {0x11000, 0x23}, x86_set_iopl3},
    // A short Jcc in 16-bit code whose target passes 0xFFFF wraps to the
    // low 64 KiB of the segment.
    {"ShortJccWrapsWithin16BitSegment", X86Mode::Real, R"(
        jmp word 0xfff0
        AT 0x12
        REPORT 0x600d
        EXIT 0
    )",
     {0x600d}, nullptr,
     {{0x1fff0, "bits 16\norg 0xfff0\nxor ax, ax\ndb 0x74, 0x1e\n"}}},
    // 66 E8 rel16 in 32-bit code pushes a 16-bit return offset and masks
    // the target to 16 bits: the call at 0x10010 lands at 0x100.
    {"CallRel16In32BitCodePushesAWordAndMasksTheTarget", X86Mode::Kernel, R"(
        mov esp, 0x20000
        AT 0x10
        db 0x66, 0xe8
        dw (0x100 - 0x10000 - ($ - $$) - 2) & 0xffff
    )",
     {0x0014, 0x1fffe}, nullptr,
     {{0x100, "bits 32\norg 0x100\nmovzx eax, word [esp]\nREPORT eax\nmov ebx, esp\nREPORT ebx\nEXIT 0\n"}}},
    // FF /2 with a 16-bit operand: the target is AX zero-extended.
    {"CallThroughA16BitRegisterZeroExtendsIt", X86Mode::Kernel, R"(
        mov esp, 0x20000
        mov eax, 0xffff0100
        AT 0x10
        call ax
    )",
     {0x0013, 0x1fffe}, nullptr,
     {{0x100, "bits 32\norg 0x100\nmovzx eax, word [esp]\nREPORT eax\nmov ebx, esp\nREPORT ebx\nEXIT 0\n"}}},
    {"CallThroughMemoryPushesTheReturnAddress", X86Mode::Kernel, R"(
        mov esp, 0x20000
        call [ptr]
    back:
        REPORT 0xbad
        EXIT 1
    f:  mov eax, [esp]
        sub eax, back
        REPORT eax
        mov ebx, esp
        REPORT ebx
        EXIT 0
    ptr: dd f
    )",
     {0, 0x1fffc}},
    // 67 E2 in 32-bit code counts in CX only.
    {"LoopWith16BitAddressSizeDecrementsCxOnly", X86Mode::Kernel, R"(
        mov ecx, 0x00010001
        a16 loop taken
        REPORT ecx
        EXIT 0
    taken:
        REPORT 0xbad
        EXIT 1
    )",
     {0x00010000}},
    {"LoopCountsDownToZero", X86Mode::Kernel, R"(
        mov ecx, 5
        xor eax, eax
    again:
        add eax, 2
        loop again
        REPORT eax
        REPORT ecx
        EXIT 0
    )",
     {10, 0}},
    {"LoopneStopsWhenTheCompareIsEqual", X86Mode::Kernel, R"(
        mov ecx, 10
        xor eax, eax
    again:
        inc eax
        cmp eax, 3
        loopne again
        REPORT eax
        REPORT ecx
        EXIT 0
    )",
     {3, 7}},
    {"LoopeStopsAtTheCountWhileEqual", X86Mode::Kernel, R"(
        mov ecx, 4
        xor eax, eax
    again:
        inc eax
        cmp eax, eax
        loope again
        REPORT eax
        REPORT ecx
        EXIT 0
    )",
     {4, 0}},
    {"JecxzJumpsWithoutChangingEcx", X86Mode::Kernel, R"(
        xor ecx, ecx
        jecxz taken
        REPORT 0xbad
        EXIT 1
    taken:
        REPORT ecx
        EXIT 0
    )",
     {0}},
    {"JcxzTestsCxOnly", X86Mode::Kernel, R"(
        mov ecx, 0x10000
        a16 jcxz taken
        REPORT 0xbad
        EXIT 1
    taken:
        REPORT ecx
        EXIT 0
    )",
     {0x10000}},
    {"FarJumpInRealModeLoadsCs", X86Mode::Real, R"(
        jmp 0x2000:0x0010
    )",
     {0x2000, 0x10}, nullptr,
     {{0x20010, "bits 16\norg 0x10\nmov ax, cs\nmovzx eax, ax\nREPORT eax\n"
                "call here\nhere: pop bx\nsub bx, here - $$\nmovzx ebx, bx\nREPORT ebx\nEXIT 0\n"}}},
    {"FarCallAndReturnInRealMode", X86Mode::Real, R"(
        call 0x2000:0x0000
        mov ax, cs
        movzx eax, ax
        REPORT eax
        movzx ebx, sp
        REPORT ebx
        EXIT 0
    )",
     {0x2000, 0x6ffc, 0x1000, 0x7000}, nullptr,
     {{0x20000, "bits 16\norg 0\nmov ax, cs\nmovzx eax, ax\nREPORT eax\n"
                "movzx ebx, sp\nREPORT ebx\nretf\n"}}},
    {"FarCallThroughMemoryInProtectedMode", X86Mode::Kernel, R"(
        mov esp, 0x20000
        call far [fptr]
        mov ebx, esp
        REPORT ebx
        EXIT 0
    f:  mov eax, [esp + 4]
        REPORT eax
        retf
    fptr: dd f
        dw 0x08
    )",
     {0x08, 0x20000}},
    {"FarJumpDirectInProtectedMode", X86Mode::Kernel, R"(
        jmp 0x08:there
        REPORT 0xbad
        EXIT 1
    there:
        REPORT 0x600d
        EXIT 0
    )",
     {0x600d}},
    // IRET in VM86 mode with IOPL 3 behaves as in real mode.
    {"IretInVm86WithIopl3ReturnsAsInRealMode", X86Mode::Vm86, R"(
        pushf
        push cs
        push word there
        iret
        REPORT 0xbad
        EXIT 1
    there:
        REPORT 0x600d
        EXIT 0
    )",
     {0x600d}, x86_set_iopl3},
    {"IretInRealModeRestoresFlags", X86Mode::Real, R"(
        push word 0x0001
        push cs
        push word there
        iret
    there:
        setc al
        movzx eax, al
        REPORT eax
        EXIT 0
    )",
     {1}},
    // SYSENTER to CPL 0 at the MSRs' CS:EIP and ESP, SYSEXIT back to CPL 3
    // at EDX with ESP = ECX.
    {"SysenterAndSysexitRoundTrip", X86Mode::Kernel, R"(
        xor edx, edx
        mov ecx, 0x174
        mov eax, 0x08
        wrmsr
        mov ecx, 0x175
        mov eax, 0x20000
        wrmsr
        mov ecx, 0x176
        mov eax, entry
        wrmsr
        sysenter
        REPORT 0xbad
        EXIT 1
    entry:
        mov ebx, esp
        REPORT ebx
        mov eax, cs
        REPORT eax
        mov edx, back
        mov ecx, 0x8000
        sysexit
    back:
        mov eax, cs
        REPORT eax
        mov ebx, esp
        REPORT ebx
        EXIT 0
    )",
     {0x20000, 0x08, 0x1b, 0x8000}},
    {"IntoWithoutOverflowContinues", X86Mode::Real, R"(
        xor ax, ax
        into
        REPORT 1
        EXIT 0
    )",
     {1}},
};

INSTANTIATE_TEST_SUITE_P(Control, ControlReportTest, ::testing::ValuesIn(report_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// An exception ends the run with the state of the instruction at snippet
// offset fault_offset (placed there with AT).
struct FaultCase {
    const char *name;
    X86Mode mode;
    const char *body;
    int vector;
    uint32_t fault_offset;
    bool is_int = false;
    Setup setup = nullptr;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class ControlFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ControlFaultTest, RaisesAtTheInstruction)
{
    const FaultCase &c = GetParam();
    X86Machine m;
    ASSERT_TRUE(x86_start_snippet(m, c.mode, c.body));
    if (c.setup) {
        c.setup(m);
    }
    X86RunResult r;
    ASSERT_NO_FATAL_FAILURE(x86_expect_exception_at(m, c.mode, c.vector, c.fault_offset, &r));
    EXPECT_EQ(r.is_int, c.is_int);
}

const FaultCase fault_cases[] = {
    {"HltAtCpl3RaisesGp", X86Mode::User, "AT 0x10\nhlt\n", X86_EXCP_GP, 0x10},
    // Only INT n is IOPL-sensitive in VM86 mode.
    {"IntNInVm86WithIopl0RaisesGp", X86Mode::Vm86, "AT 0x10\nint 0x21\n", X86_EXCP_GP, 0x10},
    {"Int3InVm86WithIopl0IsInterrupt3", X86Mode::Vm86, "AT 0x10\nint3\n", X86_EXCP_BP, 0x10,
     true},
    {"IntNInVm86WithIopl3IsTheInterrupt", X86Mode::Vm86, "AT 0x10\nint 0x21\n", 0x21, 0x10, true,
     x86_set_iopl3},
    {"IretInVm86WithIopl0RaisesGp", X86Mode::Vm86, "AT 0x10\niret\n", X86_EXCP_GP, 0x10},
    {"IntoWithOverflowRaisesOf", X86Mode::Kernel, "mov al, 0x7f\nadd al, 1\nAT 0x10\ninto\n",
     X86_EXCP_OF, 0x10, true},
    {"IntNInProtectedMode", X86Mode::Kernel, "AT 0x10\nint 0x80\n", 0x80, 0x10, true},
    // A far CALL or JMP through a register operand is an invalid opcode.
    {"FarCallThroughARegisterIsUd", X86Mode::Kernel, "AT 0x10\ndb 0xff, 0xd8\n", X86_EXCP_UD,
     0x10},
    {"FarJumpThroughARegisterIsUd", X86Mode::Kernel, "AT 0x10\ndb 0xff, 0xe8\n", X86_EXCP_UD,
     0x10},
    {"SysenterInRealModeRaisesGp", X86Mode::Real, "AT 0x10\nsysenter\n", X86_EXCP_GP, 0x10},
    {"SysexitInRealModeRaisesGp", X86Mode::Real, "AT 0x10\nsysexit\n", X86_EXCP_GP, 0x10},
    {"FarJumpToANullSelectorRaisesGp", X86Mode::Kernel, "AT 0x10\njmp 0x00:0x1234\n",
     X86_EXCP_GP, 0x10},
};

INSTANTIATE_TEST_SUITE_P(Control, ControlFaultTest, ::testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The host's verdict on the 16 conditions after "op eax, ebx".
enum class FlagOp { cmp, add, sub, and_, inc, dec };

uint32_t host_flags(FlagOp op, uint32_t a, uint32_t b)
{
    uint64_t flags = 0;
    switch (op) {
    case FlagOp::cmp:
        asm("cmpl %k2, %k1\n\tpushfq\n\tpopq %0" : "=r"(flags) : "r"(a), "r"(b) : "cc");
        break;
    case FlagOp::add:
        asm("addl %k2, %k1\n\tpushfq\n\tpopq %0" : "=r"(flags), "+r"(a) : "r"(b) : "cc");
        break;
    case FlagOp::sub:
        asm("subl %k2, %k1\n\tpushfq\n\tpopq %0" : "=r"(flags), "+r"(a) : "r"(b) : "cc");
        break;
    case FlagOp::and_:
        asm("andl %k2, %k1\n\tpushfq\n\tpopq %0" : "=r"(flags), "+r"(a) : "r"(b) : "cc");
        break;
    case FlagOp::inc:
        asm("stc\n\tincl %k1\n\tpushfq\n\tpopq %0" : "=r"(flags), "+r"(a) : : "cc");
        break;
    case FlagOp::dec:
        asm("clc\n\tdecl %k1\n\tpushfq\n\tpopq %0" : "=r"(flags), "+r"(a) : : "cc");
        break;
    }
    return uint32_t(flags);
}

const char *const jcc_names[16] = {"jo", "jno", "jb", "jnb", "jz",  "jnz", "jbe", "jnbe",
                                   "js", "jns", "jp", "jnp", "jl", "jnl", "jle", "jnle"};

std::string op_text(FlagOp op)
{
    switch (op) {
    case FlagOp::cmp: return "cmp eax, ebx";
    case FlagOp::add: return "add eax, ebx";
    case FlagOp::sub: return "sub eax, ebx";
    case FlagOp::and_: return "and eax, ebx";
    // INC and DEC keep CF: both sides set it first.
    case FlagOp::inc: return "stc\ninc eax";
    case FlagOp::dec: return "clc\ndec eax";
    }
    return "";
}

TEST(ControlJcc, EveryConditionAfterEachFlagProducerMatchesTheHost)
{
    const uint32_t pairs[][2] = {{0, 0},          {1, 2},          {2, 1},
                                 {0x7fffffff, 1}, {0x80000000, 1}, {0xffffffff, 0xffffffff},
                                 {0x80000000, 0x7fffffff}, {5, 0xfffffffb}};
    const FlagOp ops[] = {FlagOp::cmp, FlagOp::add, FlagOp::sub,
                          FlagOp::and_, FlagOp::inc, FlagOp::dec};
    for (FlagOp op : ops) {
        // One guest run per operation: each pair and condition reports 0
        // or 1, the condition evaluated straight after the operation.
        std::string body;
        std::vector<uint32_t> expected;
        int label = 0;
        for (const auto &p : pairs) {
            uint32_t host = host_flags(op, p[0], p[1]);
            for (int b = 0; b < 16; b++) {
                body += "mov eax, " + std::to_string(p[0]) + "\nmov ebx, " +
                        std::to_string(p[1]) + "\n" + op_text(op) + "\n" + jcc_names[b] +
                        " near t" + std::to_string(label) + "\nREPORT 0\njmp n" +
                        std::to_string(label) + "\nt" + std::to_string(label) +
                        ": REPORT 1\nn" + std::to_string(label) + ":\n";
                expected.push_back(x86_condition_holds(b, host) ? 1 : 0);
                label++;
            }
        }
        body += "EXIT 0\n";
        X86Machine m;
        ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, body));
        X86RunResult r = m.run();
        ASSERT_EQ(r.stop, X86Stop::Exit) << op_text(op);
        EXPECT_EQ(m.reports(), expected) << op_text(op);
    }
}

// HLT at CPL 0 halts the CPU with EIP after the instruction.
TEST(ControlHlt, HaltsAfterTheInstruction)
{
    X86Machine m;
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, "AT 0x10\nhlt\n"));
    X86RunResult r = m.run();
    EXPECT_EQ(r.stop, X86Stop::Halt) << x86_stop_name(r.stop);
    EXPECT_EQ(m.env()->eip, x86_snippet_eip(X86Mode::Kernel, 0x11));
}

// A CALL whose push faults leaves ESP and EIP as they were: the page
// above 4 MiB is not present.
class ControlPushFaultTest : public ::testing::TestWithParam<const char *> {};

TEST_P(ControlPushFaultTest, LeavesEspAndEipUnchanged)
{
    X86Machine m;
    std::string body = std::string(X86_SNIPPET_LOW_4M_PAGED) + R"(
        mov esp, 0x400002
        mov eax, f
        mov [0x3000], eax
        AT 0x60
        )" + GetParam() + R"(
    f:  EXIT 0
    )";
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, body));
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_PF);
    EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x60));
    EXPECT_EQ(m.reg(R_ESP), 0x400002u);
    EXPECT_EQ(m.env()->cr[2], 0x400000u);
}

INSTANTIATE_TEST_SUITE_P(Control, ControlPushFaultTest,
                         ::testing::Values("call f", "call eax", "call [0x3000]",
                                           "call 0x08:f"));

} // namespace
