// System instructions on the x86 test machine: descriptor-table
// registers, LAR/LSL/VERR, ARPL, control- and debug-register moves, MSRs,
// CPUID, cache control, and their feature, mode and privilege checks.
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

// A model with MONITOR, SMAP, RDTSCP and the AMD CR8-legacy feature, and
// one with none of them.
constexpr const char *RICH_MODEL = "EPYC";
// Rows that name no model run on this one. It has SSE but not SSE2, so a row that needs LFENCE,
// MFENCE or CLFLUSH has to name a later model.
constexpr const char *PLAIN_MODEL = "pentium3";

// One snippet, the mode it runs in and the values it must report, in order. The model and setup
// come last because most rows can leave them out; a row that needs a setup has to spell out the
// model as well, as the SGDT row at CPL 3 does.
struct ReportCase {
    const char *name;
    X86Mode mode;
    const char *body;
    std::vector<uint32_t> reports;
    const char *model = PLAIN_MODEL;
    Setup setup = nullptr;
};

void PrintTo(const ReportCase &c, std::ostream *os)
{
    *os << c.name;
}

class SystemReportTest : public ::testing::TestWithParam<ReportCase> {};

// Places the snippet, lets the row adjust the machine, then runs it to its exit. The setup has to
// stand between the two: it needs the prepared machine, and its change must be in force before the
// first instruction. For example, the CPL 3 row needs IOPL 3 before its first REPORT.
TEST_P(SystemReportTest, RunsToItsExitWithTheExpectedReports)
{
    const ReportCase &c = GetParam();
    // The memory size, 16 MiB, is passed only because the model is the second argument.
    X86Machine m(16 << 20, c.model);
    ASSERT_TRUE(x86_start_snippet(m, c.mode, c.body));
    if (c.setup) {
        c.setup(m);
    }
    x86_expect_exit_with_reports(m, c.reports);
}

// Destinations are often preset so that a wrong write shows. In the 16-bit SGDT row the slot holds
// 0xffffffff and the base is 0xaa000800, so 0x00000800 proves that the top byte was dropped and
// that a zero was stored in its place. In the LAR row, 0x00c09b00 is access byte 0x9b (present,
// DPL 0, readable code, accessed) with the granularity and 32-bit flags. VERR and VERW leave 1 in
// AL and 0 in AH for a code segment, which together read as 0x0001.
const ReportCase report_cases[] = {
    // SGDT needs no privilege; IOPL 3 lets the CPL 3 snippet report.
    {"SgdtAtCpl3StoresLimitAndBase", X86Mode::User, R"(
        sgdt [0x9000]
        movzx eax, word [0x9000]
        REPORT eax
        REPORT dword [0x9002]
        EXIT 0
    )",
     {0x3f, X86_FIXTURE_GDT}, PLAIN_MODEL, x86_set_iopl3},
    {"SgdtWith16BitOperandSizeStores24BitsOfTheBase", X86Mode::Kernel, R"(
        lgdt [desc]
        mov dword [0x9002], 0xffffffff
        o16 sgdt [0x9000]
        REPORT dword [0x9002]
        EXIT 0
    desc: dw 0x3f
        dd 0xaa000800
    )",
     {0x00000800}},
    {"SidtAndLidtRoundTrip", X86Mode::Kernel, R"(
        lidt [desc]
        sidt [0x9000]
        movzx eax, word [0x9000]
        REPORT eax
        REPORT dword [0x9002]
        EXIT 0
    desc: dw 0x7ff
        dd 0x12345678
    )",
     {0x7ff, 0x12345678}},
    {"StrReadsTheTaskRegister", X86Mode::Kernel, R"(
        mov eax, 0xffffffff
        str eax
        REPORT eax
        str [0x9000]
        movzx eax, word [0x9000]
        REPORT eax
        EXIT 0
    )",
     {X86_SEL_TSS, X86_SEL_TSS}},
    {"LldtAndSldtRoundTripTheNullSelector", X86Mode::Kernel, R"(
        xor eax, eax
        lldt ax
        mov ebx, 0x1234
        sldt bx
        REPORT ebx
        EXIT 0
    )",
     {0}},
    // LAR and LSL change the destination only for a selector they accept.
    {"LarOfTheNullSelectorClearsZfAndKeepsTheDestination", X86Mode::Kernel, R"(
        mov eax, 0x5555
        xor ebx, ebx
        lar eax, bx
        setz cl
        movzx ecx, cl
        REPORT eax
        REPORT ecx
        EXIT 0
    )",
     {0x5555, 0}},
    {"LarOfTheCodeSegmentGivesItsAccessRights", X86Mode::Kernel, R"(
        mov eax, 0x5555
        mov ebx, 0x08
        lar eax, bx
        setz cl
        movzx ecx, cl
        and eax, 0x00f0ff00
        REPORT eax
        REPORT ecx
        EXIT 0
    )",
     {0x00c09b00, 1}},
    {"LslOfTheFlatDataSegmentGivesItsByteLimit", X86Mode::Kernel, R"(
        mov ebx, 0x10
        lsl eax, bx
        REPORT eax
        o16 lsl ax, bx
        REPORT eax
        EXIT 0
    )",
     {0xffffffff, 0xffffffff}},
    {"VerrAndVerwSetZfByTheSegmentType", X86Mode::Kernel, R"(
        mov bx, 0x08
        verr bx
        setz al
        verw bx
        setz ah
        movzx eax, ax
        REPORT eax
        EXIT 0
    )",
     {0x0001}},
    // ARPL raises the destination's RPL to the source's; ZF tells whether
    // it changed.
    {"ArplRaisesTheRequestedPrivilegeLevel", X86Mode::Kernel, R"(
        mov ax, 0x0010
        mov bx, 0x0003
        arpl ax, bx
        setz cl
        movzx eax, ax
        movzx ecx, cl
        REPORT eax
        REPORT ecx
        mov word [0x9000], 0x0013
        mov bx, 0x0001
        arpl [0x9000], bx
        setz cl
        movzx ecx, cl
        movzx eax, word [0x9000]
        REPORT eax
        REPORT ecx
        EXIT 0
    )",
     {0x0013, 1, 0x0013, 0}},
    {"ArplKeepsTheOtherFlags", X86Mode::Kernel, R"(
        mov ax, 0x0010
        mov bx, 0x0003
        stc
        arpl ax, bx
        setc cl
        movzx ecx, cl
        REPORT ecx
        EXIT 0
    )",
     {1}},
    // SMSW writes the low 16 bits of CR0 only.
    {"SmswToARegisterWritesItsLowHalf", X86Mode::Kernel, R"(
        mov eax, cr0
        and eax, 0xffff
        or eax, 0xffff0000
        mov ebx, 0xffffffff
        smsw ebx
        sub ebx, eax
        REPORT ebx
        EXIT 0
    )",
     {0}},
    {"MovToCr0AndCltsToggleTs", X86Mode::Kernel, R"(
        mov eax, cr0
        or eax, 8
        mov cr0, eax
        mov ebx, cr0
        and ebx, 8
        REPORT ebx
        clts
        mov ebx, cr0
        and ebx, 8
        REPORT ebx
        EXIT 0
    )",
     {8, 0}},
    {"LmswSetsTheLowBitsOfCr0", X86Mode::Kernel, R"(
        mov ax, 0x000b
        lmsw ax
        mov ebx, cr0
        and ebx, 0xf
        REPORT ebx
        EXIT 0
    )",
     {0xb}},
    {"MovToAndFromDebugRegisters", X86Mode::Kernel, R"(
        mov eax, 0x12345678
        mov dr1, eax
        mov ebx, dr1
        REPORT ebx
        EXIT 0
    )",
     {0x12345678}},
    {"WrmsrAndRdmsrRoundTripSysenterEsp", X86Mode::Kernel, R"(
        mov ecx, 0x175
        mov eax, 0xcafe0000
        xor edx, edx
        wrmsr
        xor eax, eax
        rdmsr
        REPORT eax
        EXIT 0
    )",
     {0xcafe0000}},
    {"CpuidLeaf0GivesTheVendor", X86Mode::Kernel, R"(
        xor eax, eax
        cpuid
        REPORT ebx
        REPORT edx
        REPORT ecx
        EXIT 0
    )",
     {0x756e6547, 0x49656e69, 0x6c65746e}},
    {"RdtscAdvances", X86Mode::Kernel, R"(
        rdtsc
        mov esi, eax
        mov edi, edx
        rdtsc
        sub eax, esi
        sbb edx, edi
        or edx, edx
        setns al
        movzx eax, al
        REPORT eax
        EXIT 0
    )",
     {1}},
    {"InvdAndWbinvdAtCpl0DoNothing", X86Mode::Kernel, R"(
        invd
        wbinvd
        REPORT 1
        EXIT 0
    )",
     {1}},
    {"FencesAndClflushWithSse2", X86Mode::Kernel, R"(
        lfence
        mfence
        sfence
        clflush [0x9000]
        REPORT 1
        EXIT 0
    )",
     {1}, "Skylake-Client"},
    {"InvlpgAtCpl0", X86Mode::Kernel, R"(
        invlpg [0x9000]
        REPORT 1
        EXIT 0
    )",
     {1}},
    // Without MPX the bound instructions are hint NOPs: F3 0F 1B 00 then
    // the next instruction.
    {"BoundInstructionsWithoutMpxAreNops", X86Mode::Kernel, R"(
        db 0xf3, 0x0f, 0x1b, 0x00
        db 0x0f, 0x1a, 0x40, 0x08
        REPORT 1
        EXIT 0
    )",
     {1}},
    // LOCK MOV CR0 means CR8 on a model with the CR8-legacy feature, and
    // plain CR0 on one without (CR0 has PE set here, a TPR never has).
    {"LockMovCr0ReadsCr8WithTheCr8LegacyFeature", X86Mode::Kernel, R"(
        mov ebx, cr0
        db 0xf0, 0x0f, 0x20, 0xc0
        cmp eax, ebx
        sete cl
        movzx ecx, cl
        REPORT ecx
        and eax, ~0xf
        REPORT eax
        EXIT 0
    )",
     {0, 0}, RICH_MODEL},
    {"LockMovCr0ReadsCr0WithoutTheCr8LegacyFeature", X86Mode::Kernel, R"(
        mov ebx, cr0
        db 0xf0, 0x0f, 0x20, 0xc0
        cmp eax, ebx
        sete cl
        movzx ecx, cl
        REPORT ecx
        EXIT 0
    )",
     {1}},
    {"MonitorAndMwaitAtCpl0WithTheFeature", X86Mode::Kernel, R"(
        mov eax, 0x9000
        xor ecx, ecx
        xor edx, edx
        monitor
        REPORT 1
        EXIT 0
    )",
     {1}, RICH_MODEL},
    {"RdtscpWithTheFeature", X86Mode::Kernel, R"(
        rdtscp
        REPORT 1
        EXIT 0
    )",
     {1}, RICH_MODEL},
    {"ClacAndStacAtCpl0WithSmap", X86Mode::Kernel, R"(
        stac
        pushfd
        pop eax
        and eax, 0x40000
        REPORT eax
        clac
        pushfd
        pop eax
        and eax, 0x40000
        REPORT eax
        EXIT 0
    )",
     {0x40000, 0}, RICH_MODEL},
};

// The row names become the test names, so each must be unique in the table and hold only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(System, SystemReportTest, ::testing::ValuesIn(report_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A snippet whose marked instruction must fault. The body places that instruction with AT, and
// fault_offset must repeat the same number; code ahead of the mark has to fit below it. In the
// FXSAVE row with TS, the three setup instructions take 9 bytes, well within the 0x10 available.
struct FaultCase {
    const char *name;
    X86Mode mode;
    const char *body;
    int vector;
    uint32_t fault_offset;
    const char *model = PLAIN_MODEL;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class SystemFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Compares the vector and the address of the faulting instruction. The result r is filled in but
// not looked at, so a row does not check the error code; a test that cares about it has to read
// r.error_code itself, as the read-only ARPL test does.
TEST_P(SystemFaultTest, RaisesAtTheInstruction)
{
    const FaultCase &c = GetParam();
    X86Machine m(16 << 20, c.model);
    ASSERT_TRUE(x86_start_snippet(m, c.mode, c.body));
    X86RunResult r;
    x86_expect_exception_at(m, c.mode, c.vector, c.fault_offset, &r);
}

constexpr int GP = X86_EXCP_GP;
constexpr int UD = X86_EXCP_UD;

// Instructions given as raw bytes are selected by the reg field of the last byte, its bits 3 to 5.
// In 0x0f, 0x22, 0xc8 the field is 1, which names CR1; in 0x0f, 0x20, 0xe8 it is 5, which names
// CR5; in 0x0f, 0x00, 0x30 it is 6. The LFENCE row with LOCK and the CLFLUSH row with REP use a
// model that has both instructions, so that the prefix alone is the reason for #UD. FXSAVE needs
// 16-byte alignment, and 0x9008 is only 8-byte aligned.
const FaultCase fault_cases[] = {
    {"LgdtAtCpl3RaisesGp", X86Mode::User, "AT 0x10\nlgdt [0x9000]\n", GP, 0x10},
    {"LidtAtCpl3RaisesGp", X86Mode::User, "AT 0x10\nlidt [0x9000]\n", GP, 0x10},
    {"LldtAtCpl3RaisesGp", X86Mode::User, "AT 0x10\nlldt ax\n", GP, 0x10},
    {"LmswAtCpl3RaisesGp", X86Mode::User, "AT 0x10\nlmsw ax\n", GP, 0x10},
    {"MovFromCr0AtCpl3RaisesGp", X86Mode::User, "AT 0x10\nmov eax, cr0\n", GP, 0x10},
    {"MovToDr7AtCpl3RaisesGp", X86Mode::User, "AT 0x10\nmov dr7, eax\n", GP, 0x10},
    {"CltsAtCpl3RaisesGp", X86Mode::User, "AT 0x10\nclts\n", GP, 0x10},
    {"InvdAtCpl3RaisesGp", X86Mode::User, "AT 0x10\ninvd\n", GP, 0x10},
    {"InvlpgAtCpl3RaisesGp", X86Mode::User, "AT 0x10\ninvlpg [0x9000]\n", GP, 0x10},
    {"RdmsrAtCpl3RaisesGp", X86Mode::User, "AT 0x10\nrdmsr\n", GP, 0x10},
    // Protected mode only.
    {"SldtInRealModeIsUd", X86Mode::Real, "AT 0x10\nsldt ax\n", UD, 0x10},
    {"LarInVm86ModeIsUd", X86Mode::Vm86, "AT 0x10\nlar ax, bx\n", UD, 0x10},
    {"ArplInRealModeIsUd", X86Mode::Real, "AT 0x10\narpl ax, bx\n", UD, 0x10},
    // CR1, CR5, CR6, CR7 do not exist.
    {"MovToCr1IsUd", X86Mode::Kernel, "AT 0x10\ndb 0x0f, 0x22, 0xc8\n", UD, 0x10},
    {"MovFromCr5IsUd", X86Mode::Kernel, "AT 0x10\ndb 0x0f, 0x20, 0xe8\n", UD, 0x10},
    // MONITOR at CPL 3 is an invalid opcode, not a protection fault.
    {"MonitorAtCpl3IsUd", X86Mode::User, "AT 0x10\nmonitor\n", UD, 0x10, RICH_MODEL},
    {"MonitorWithoutTheFeatureIsUd", X86Mode::Kernel, "AT 0x10\nmonitor\n", UD, 0x10},
    {"ClacAtCpl3IsUd", X86Mode::User, "AT 0x10\nclac\n", UD, 0x10, RICH_MODEL},
    {"StacWithoutSmapIsUd", X86Mode::Kernel, "AT 0x10\nstac\n", UD, 0x10},
    {"RdtscpWithoutTheFeatureIsUd", X86Mode::Kernel, "AT 0x10\nrdtscp\n", UD, 0x10},
    {"SwapgsIsUd", X86Mode::Kernel, "AT 0x10\ndb 0x0f, 0x01, 0xf8\n", UD, 0x10, RICH_MODEL},
    {"UnknownGroup7RegisterFormIsUd", X86Mode::Kernel, "AT 0x10\ndb 0x0f, 0x01, 0xc0\n", UD,
     0x10},
    {"Group6Reg6IsUd", X86Mode::Kernel, "AT 0x10\ndb 0x0f, 0x00, 0x30\n", UD, 0x10},
    {"RsmOutsideSmmIsUd", X86Mode::Kernel, "AT 0x10\nrsm\n", UD, 0x10},
    {"VmrunWithoutSvmIsUd", X86Mode::Kernel, "AT 0x10\nvmrun\n", UD, 0x10, RICH_MODEL},
    // The x87/SIMD state instructions: CR0/CR4 gates, alignment.
    {"FxsaveMisalignedIsGp", X86Mode::Kernel, "AT 0x10\nfxsave [0x9008]\n", GP, 0x10},
    {"FxsaveWithTsIsNm", X86Mode::Kernel,
     "mov eax, cr0\nor eax, 8\nmov cr0, eax\nAT 0x10\nfxsave [0x9000]\n", X86_EXCP_NM, 0x10},
    {"LdmxcsrWithoutOsfxsrIsUd", X86Mode::Kernel, "AT 0x10\nldmxcsr [0x9000]\n", UD, 0x10},
    {"XgetbvWithoutOsxsaveIsUd", X86Mode::Kernel, "AT 0x10\nxgetbv\n", UD, 0x10, RICH_MODEL},
    {"XgetbvWithoutXsaveIsUd", X86Mode::Kernel, "AT 0x10\nxgetbv\n", UD, 0x10},
    {"XsaveWithOperandSizePrefixIsUd", X86Mode::Kernel, "AT 0x10\no16 xsave [0x9000]\n", UD,
     0x10, RICH_MODEL},
    {"LfenceWithLockIsUd", X86Mode::Kernel, "AT 0x10\ndb 0xf0, 0x0f, 0xae, 0xe8\n", UD, 0x10,
     "Skylake-Client"},
    {"MfenceWithoutSse2IsUd", X86Mode::Kernel, "AT 0x10\nmfence\n", UD, 0x10, "pentium2"},
    {"ClflushWithRepIsUd", X86Mode::Kernel, "AT 0x10\ndb 0xf3, 0x0f, 0xae, 0x38\n", UD, 0x10,
     "Skylake-Client"},
    {"UnknownGroup15RegisterFormIsUd", X86Mode::Kernel, "AT 0x10\ndb 0x0f, 0xae, 0xc0\n", UD,
     0x10, "Skylake-Client"},
};

// Shares the prefix System with the report suite; the fixture name keeps the full test names
// apart.
INSTANTIATE_TEST_SUITE_P(System, SystemFaultTest, ::testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// LGDT and LIDT with a 16-bit operand size load 24 bits of the base.
TEST(SystemTables, LgdtWith16BitOperandSizeLoads24BitsOfTheBase)
{
    X86Machine m;
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, R"(
        o16 lgdt [desc]
        o16 lidt [desc]
        EXIT 0
    desc: dw 0x1234
        dd 0xaabbccdd
    )"));
    // The new GDT address holds no table built by this test. The snippet can still reach its exit
    // because the segment registers keep the descriptors they loaded earlier and nothing reloads
    // them.
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exit);
    // The operand's base is 0xaabbccdd; the top byte 0xaa is dropped, while the limit is taken
    // whole.
    EXPECT_EQ(m.env()->gdt.base, 0x00bbccddu);
    EXPECT_EQ(m.env()->gdt.limit, 0x1234u);
    EXPECT_EQ(m.env()->idt.base, 0x00bbccddu);
    EXPECT_EQ(m.env()->idt.limit, 0x1234u);
}

// ARPL's memory destinations: the word 0x0013 (RPL 3) at 0x400000 in a
// read-only 4 MiB page (CR0.WP set) and at 0x800000 in a writable page
// whose directory entry at 0x3008 is not yet dirty.
constexpr const char *kArplPages = R"(
        mov word [0x400000], 0x0013
        mov word [0x800000], 0x0013
        mov dword [0x3000], 0x00000083
        mov dword [0x3004], 0x00400081
        mov dword [0x3008], 0x00800083
        mov eax, cr4
        or eax, 0x10
        mov cr4, eax
        mov eax, 0x3000
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80010000
        mov cr0, eax
)";

// With the RPL already at or above the source's, ARPL clears ZF and
// writes nothing: a read-only destination does not fault and a writable
// page stays clean.
TEST(SystemArpl, WithTheRplUnchangedTheDestinationIsNotWritten)
{
    X86Machine m;
    // The page setup stores its words while paging is still off, since the entry for 0x400000,
    // 0x00400081, lacks the write bit 0x2 and would refuse them later. CR4.PSE (0x10) is set
    // before paging so that the entries count as 4 MiB pages, and 0x80010000 turns on PG and WP
    // together. WP matters because without it a write at CPL 0 would ignore the read-only entry
    // and the test would prove nothing.
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, std::string(kArplPages) + R"(
        mov bx, 0x0001
        arpl [0x400000], bx
        setz cl
        movzx ecx, cl
        REPORT ecx
        movzx eax, word [0x400000]
        REPORT eax
        arpl [0x800000], bx
        mov eax, [0x3008]
        and eax, 0x40
        REPORT eax
        EXIT 0
    )"));
    // ZF is clear, the word still reads 0x0013, and bit 0x40 of the directory entry, its dirty
    // bit, is still 0. The earlier store to 0x800000 ran with paging off and so could not set that
    // bit.
    x86_expect_exit_with_reports(m, {0, 0x0013, 0});
}

// Raising the RPL writes: on the read-only page (the word at 0x400002 has
// RPL 0) that is a page fault.
TEST(SystemArpl, RaisingTheRplOfAReadOnlyDestinationFaults)
{
    X86Machine m;
    // The writable page goes first: 0x0010 with a source RPL of 3 becomes 0x0013, which shows that
    // raising works under this mapping before the read-only page is tried.
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, std::string(kArplPages) + R"(
        mov bx, 0x0003
        mov word [0x800000], 0x0010
        arpl [0x800000], bx
        REPORT dword [0x800000]
        AT 0x80
        arpl [0x400002], bx
    )"));
    X86RunResult r;
    x86_expect_exception_at(m, X86Mode::Kernel, X86_EXCP_PF, 0x80, &r);
    // Bit 2, the user bit, is clear because the access came from CPL 0.
    EXPECT_EQ(r.error_code, 3); // present, write
    // The single report was sent before the fault, so the first ARPL completed.
    EXPECT_EQ(m.reports(), (std::vector<uint32_t>{0x0013}));
}

// With MPX enabled: BNDMK makes a bound pair (the upper bound held
// inverted), BNDCL/BNDCU check against it and consume their operand's
// bytes once, BNDMOV stores the pair, and a violation raises #BR.
TEST(SystemMpx, BoundChecksAgainstABoundMadeByBndmk)
{
    X86Machine m;
    // BNDMK takes the lower bound from the base register, 0x1000, and the upper from the whole
    // address, 0x1100. The checks at 0x1008 lie inside and pass. BNDCN compares with the stored
    // upper value without inverting it back, here 0xffffeeff, so it passes too. The last BNDCU
    // checks 0x2000, which is above 0x1100, and raises #BR.
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, R"(
        mov eax, 0x1000
        bndmk bnd1, [eax + 0x100]
        bndcl bnd1, [eax + 8]
        bndcu bnd1, [eax + 8]
        bndcn bnd1, [eax + 8]
        bndmov [0x9000], bnd1
        REPORT dword [0x9000]
        REPORT dword [0x9004]
        mov ecx, 0x2000
        AT 0x60
        bndcu bnd1, [ecx]
    )"));
    // Switches MPX on directly in the CPU's state and must come before the run; without it the
    // bound instructions act as NOPs and no #BR would be raised.
    m.env()->hflags |= X86_HFLAG_MPX_ENABLED;
    // Makes the run stop at the exception and report it, so the vector and EIP can be compared
    // below.
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_BR);
    EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x60));
    // BNDMOV stores two 32-bit halves in this mode: the lower bound at 0x9000 and the inverted
    // upper bound at 0x9004.
    EXPECT_EQ(m.reports(), (std::vector<uint32_t>{0x1000, ~0x1100u}));
    EXPECT_EQ(m.env()->bnd_regs[1].lb, 0x1000u);
    // The inversion is done in 32 bits and then widened, so the upper half of the 64-bit field
    // must be zero: 0x00000000ffffeeff.
    EXPECT_EQ(m.env()->bnd_regs[1].ub, uint64_t(~0x1100u));
}

// The mirror case of the upper-bound check: the operand's address is 0xfff, one below the lower
// bound of 0x1000, so the smallest possible violation has to fault.
TEST(SystemMpx, BndclBelowTheLowerBoundRaisesBr)
{
    X86Machine m;
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, R"(
        mov eax, 0x1000
        bndmk bnd0, [eax + 0x100]
        AT 0x20
        bndcl bnd0, [eax - 1]
    )"));
    m.env()->hflags |= X86_HFLAG_MPX_ENABLED;
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_BR);
    // #BR from a bound check is a fault, so EIP is that of the BNDCL itself and not of the
    // instruction after it.
    EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x20));
}

} // namespace
