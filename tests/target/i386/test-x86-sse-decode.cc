// MMX, SSE and the integer instructions of the 0F 38 / 0F 3A maps through
// the translator.  First the decoder's own rules on small guests (the
// vector unit's refusals under CR0.TS, CR0.EM and CR4.OSFXSR, the VEX
// rules, unknown and illegal encodings, MMX mode, faulting 16-byte
// accesses); then programs run natively and in the emulator from the same
// random inputs, comparing what they store and the registers and flags
// they end with.
//
// Not compared, by design: MXCSR (the library's flags never reach it),
// NaN results, which the programs avoid (the two-NaN rule differs), and
// the high quads that EXTRQ and INSERTQ leave undefined.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cpuid.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "oracle-guest.h"
#include "oracle-native.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-log-capture.h"
#include "target/i386/x86-snippet.h"
#include "util/error.h"
#include "util/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- The decoder's rules ----

constexpr uint32_t EM = 4, TS = 8;

// One row of the rule table: the control-register state, the CPU model and a single instruction.
// run_rule reads every field except name and vector; those two serve the test's name and its
// verdict.
struct RuleCase {
    const char *name;
    // ORed in by the guest itself, so a row can set CR0 bits but cannot clear one the fixture has
    // already set.
    uint32_t cr0_bits; // set on top of the fixture's CR0
    // False actively clears CR4 bit 9 instead of leaving it alone, so the row doesn't depend on
    // the CR4 value the fixture starts with.
    bool osfxsr;
    const char *model;
    const char *insn;
    // Otherwise the exception expected at the instruction: 6 is #UD and 7 is #NM.
    int vector; // -1: runs
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// raw bytes of the struct would be dumped, pointers included, and those can differ from run to
// run.
void PrintTo(const RuleCase &c, std::ostream *os)
{
    *os << c.name;
}

// Builds a kernel-mode guest that sets CR4, then CR0, then executes the one instruction at snippet
// offset 0x40. ECX holds 0x9000 by then, so the same setup serves rows that address [ecx] and rows
// that use ECX as a plain operand. A run that meets no exception ends at EXIT.
X86RunResult run_rule(X86Machine &m, const RuleCase &c)
{
    std::string body = "mov eax, cr4\n";
    // 0x200 is CR4.OSFXSR. The complement is left as text for the assembler to evaluate.
    body += c.osfxsr ? "or eax, 0x200\n" : "and eax, ~0x200\n";
    // AT 0x40 gives the instruction a fixed address however long the setup before it is; the
    // caller's EIP check relies on that. A longer setup must still end before offset 0x40.
    body += "mov cr4, eax\nmov eax, cr0\nor eax, " + std::to_string(c.cr0_bits) +
            "\nmov cr0, eax\nmov ecx, 0x9000\nAT 0x40\n" + c.insn + "\nEXIT 0\n";
    // EXPECT and not ASSERT, because the fatal macros return without a value and can't be used in
    // a function that returns a result.
    EXPECT_TRUE(x86_start_snippet(m, X86Mode::Kernel, body));
    // Needed before run, so that an exception comes back as a stop with its vector and EIP. The
    // snippet installs no handlers of its own.
    m.trap_exceptions(true);
    return m.run();
}

// Has no shared state: the CPU model is part of the parameter, so the machine is built inside the
// test body and each row starts from a new one.
class SseRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SseRules, FollowTheControlRegistersAndTheEncoding)
{
    const RuleCase &c = GetParam();
    X86Machine m(16 << 20, c.model);
    X86RunResult r = run_rule(m, c);
    // A row that should run is judged only by reaching EXIT. The instruction's result is not
    // looked at here; the value tests further down do that.
    if (c.vector < 0) {
        EXPECT_EQ(r.stop, X86Stop::Exit) << x86_stop_name(r.stop) << " vector " << r.vector;
    } else {
        // Fatal, because vector and eip are only meaningful once the stop is known to be an
        // exception.
        ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
        EXPECT_EQ(r.vector, c.vector);
        // #UD and #NM are faults, so EIP must still point at the first byte of the instruction,
        // prefixes included. An EIP past it would mean the translator had advanced before raising.
        EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40));
    }
}

// Several rows come in pairs that differ in one input, so that a failure points at one rule. The
// two ANDN encodings with third bytes 0x70 and 0x74 differ only in bit 2, VEX.L: the first runs,
// the second raises 6. F3Map3a and F3Map3aUnderTs use the same bytes and get 6 and 7, which fixes
// the order: TS is tested before the encoding is found to be unknown. TsBeforeEm fixes the order
// among the controls in the same way.
const RuleCase kRuleCases[] = {
    {"AddpsRuns", 0, true, "EPYC", "addps xmm0, xmm1", -1},
    {"AddpsWithoutOsfxsr", 0, false, "EPYC", "addps xmm0, xmm1", 6},
    {"PadddMmxWithoutOsfxsr", 0, false, "EPYC", "paddd mm0, mm1", -1},
    {"PshufbMmxWithoutOsfxsr", 0, false, "EPYC", "pshufb mm0, mm1", -1},
    {"PshufbXmmWithoutOsfxsr", 0, false, "EPYC", "pshufb xmm0, xmm1", 6},
    {"AddpsWithEm", EM, true, "EPYC", "addps xmm0, xmm1", 6},
    {"PadddWithEm", EM, true, "EPYC", "paddd mm0, mm1", 6},
    {"AddpsWithTs", TS, true, "EPYC", "addps xmm0, xmm1", 7},
    {"EmmsWithTs", TS, true, "EPYC", "emms", 7},
    {"TsBeforeEm", TS | EM, false, "EPYC", "addps xmm0, xmm1", 7},
    // The general-register instructions of the maps ignore the vector
    // unit's controls.
    {"Crc32IgnoresTsEmAndOsfxsr", TS | EM, false, "EPYC", "crc32 eax, ecx", -1},
    {"MovbeIgnoresTs", TS, false, "EPYC", "movbe eax, [ecx]", -1},
    {"AdcxIgnoresEm", EM, false, "EPYC", "adcx eax, ecx", -1},
    {"MulxIgnoresTs", TS, false, "EPYC", "mulx eax, ebx, ecx", -1},
    // Feature gates of the maps.
    {"Crc32WithoutSse42", 0, true, "pentium3", "crc32 eax, ecx", 6},
    {"MovbeWithoutMovbe", 0, true, "pentium3", "movbe eax, [ecx]", 6},
    {"AndnWithoutBmi1", 0, true, "pentium3", "andn eax, ecx, edx", 6},
    {"PshufbWithoutSsse3", 0, true, "pentium3", "pshufb xmm0, xmm1", 6},
    {"PtestWithoutSse41", 0, true, "pentium3", "ptest xmm0, xmm1", 6},
    {"AdcxWithoutAdx", 0, true, "pentium3", "adcx eax, ecx", 6},
    // SSE3 and SSE4a have no gate.
    {"HaddpsWithoutSse3", 0, true, "pentium3", "haddps xmm0, xmm1", -1},
    {"ExtrqWithoutSse4a", 0, true, "pentium3", "extrq xmm1, 8, 4", -1},
    // VEX rules.
    {"AndnWithoutVex", 0, true, "EPYC", "db 0x0f, 0x38, 0xf2, 0xc2", 6},
    {"AndnWithVexL1", 0, true, "EPYC", "db 0xc4, 0xe2, 0x74, 0xf2, 0xc2", 6},
    {"AndnWithVex", 0, true, "EPYC", "db 0xc4, 0xe2, 0x70, 0xf2, 0xc2", -1},
    {"BlsGroupReg4", 0, true, "EPYC", "db 0xc4, 0xe2, 0x78, 0xf3, 0xe1", 6},
    {"VexVectorInstruction", 0, true, "EPYC", "vaddps xmm0, xmm1, xmm2", 6},
    // Unknown and illegal encodings.
    {"CmppsPredicate8", 0, true, "EPYC", "db 0x0f, 0xc2, 0xc1, 0x08", 6},
    {"CmppsPredicate3", 0, true, "EPYC", "cmpunordps xmm0, xmm1", -1},
    {"PextrwMemoryForm", 0, true, "EPYC", "db 0x66, 0x0f, 0xc5, 0x01, 0x02", 6},
    {"MovntqRegisterForm", 0, true, "EPYC", "db 0x0f, 0xe7, 0xc1", 6},
    {"MovntdqaRegisterForm", 0, true, "EPYC", "db 0x66, 0x0f, 0x38, 0x2a, 0xc1", 6},
    {"ShiftGroupF3", 0, true, "EPYC", "db 0xf3, 0x0f, 0x71, 0xd0, 0x03", 6},
    {"ShiftGroupReg0", 0, true, "EPYC", "db 0x0f, 0x71, 0xc0, 0x03", 6},
    {"F3Map3a", 0, true, "EPYC", "db 0xf3, 0x0f, 0x3a, 0x0f, 0xc1, 0x01", 6},
    {"F3Map3aUnderTs", TS, true, "EPYC", "db 0xf3, 0x0f, 0x3a, 0x0f, 0xc1, 0x01", 7},
    {"F3Movbe", 0, true, "EPYC", "db 0xf3, 0x0f, 0x38, 0xf0, 0x01", 6},
    {"FemmsWithout3dnow", 0, true, "EPYC", "femms", 6},
    {"PfaddWithout3dnow", 0, true, "EPYC", "db 0x0f, 0x0f, 0xc1, 0x9e", 6},
    {"PfaddWith3dnow", 0, true, "athlon", "db 0x0f, 0x0f, 0xc1, 0x9e", -1},
    {"PfaddWithPrefixes", 0, true, "athlon", "db 0x66, 0xf3, 0x0f, 0x0f, 0xc1, 0x9e", -1},
    {"Null3dnowSuffix", 0, true, "athlon", "db 0x0f, 0x0f, 0xc1, 0x00", 6},
    // 0F 71 with a memory ModR/M still names MMX register rm and reads no
    // displacement: the two bytes after the count are the NOP-padded end.
    {"ShiftImmediateIgnoresMod", 0, true, "EPYC", "db 0x0f, 0x71, 0x55, 0x02", -1},
};

// The row's name becomes the test's name, so it must be unique in the table and hold only letters
// and digits; GoogleTest rejects duplicates and other punctuation when it registers the tests.
INSTANTIATE_TEST_SUITE_P(Sse, SseRules, ::testing::ValuesIn(kRuleCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Unknown encodings are logged under "unimp", illegal ones are not.
TEST(SseDecode, UnknownEncodingsAreLoggedAndIllegalOnesAreNot)
{
    // Every row here ends in vector 6, so the exception can't tell the two kinds of refusal apart.
    // The logged field says which kind is expected.
    struct LogCase {
        const char *model;
        bool osfxsr;
        const char *insn;
        bool logged;
    };
    // The two register forms of non-temporal moves land on different sides: MOVNTQ is refused
    // silently while MOVNTDQA is logged. A change that unifies how such forms are refused will
    // therefore fail one of these rows.
    const LogCase cases[] = {
        {"EPYC", true, "db 0x66, 0x0f, 0xc5, 0x01, 0x02", false},   // PEXTRW from memory
        {"EPYC", true, "db 0x0f, 0xe7, 0xc1", false},               // MOVNTQ register form
        {"pentium3", true, "pshufb xmm0, xmm1", false},             // feature gate
        {"EPYC", true, "db 0xc4, 0xe2, 0x74, 0xf2, 0xc2", false},   // ANDN with VEX.L = 1
        {"EPYC", true, "db 0xf3, 0x0f, 0x14, 0xc1", true},          // no F3 0F 14
        {"EPYC", true, "db 0x0f, 0xc2, 0xc1, 0x08", true},          // predicate 8
        {"EPYC", false, "addps xmm0, xmm1", true},                  // no OSFXSR
        {"EPYC", true, "db 0xc4, 0xe2, 0x78, 0xf3, 0xe1", true},    // BLS group /4
        {"EPYC", true, "db 0x66, 0x0f, 0x38, 0x2a, 0xc1", true},    // MOVNTDQA register form
    };
    for (const LogCase &c : cases) {
        // Opened before the machine exists and limited to the unimp category, so it covers the
        // whole run and the text holds nothing from an earlier row.
        X86LogCapture log(LOG_UNIMP);
        X86Machine m(16 << 20, c.model);
        // The empty name and the 6 only fill the aggregate; run_rule uses neither. No extra CR0
        // bits are set, so TS and EM cannot be what causes the exception.
        X86RunResult r = run_rule(m, RuleCase{"", 0, c.osfxsr, c.model, c.insn, 6});
        // The capture is ended before its text is read below.
        log.stop();
        EXPECT_EQ(r.stop, X86Stop::Exception) << c.insn;
        EXPECT_EQ(r.vector, 6) << c.insn;
        const std::string text = log.text();
        // Comparing the two booleans checks both directions: a missing message fails a row that
        // expects one, and a stray message fails a row that expects silence.
        EXPECT_EQ(text.find("ILLOPC: ") != std::string::npos, c.logged) << c.insn << ": " << text;
    }
}

// Runs body with OSFXSR set on the given model; the guest's reports.
std::vector<uint32_t> run_reports(const std::string &body, const char *model = "EPYC")
{
    // A new machine for each call, so registers, memory and reports start afresh and the returned
    // list holds only what this body reported.
    X86Machine m(16 << 20, model);
    // This prefix is part of the snippet: it changes EAX and the flags before body begins and
    // moves the body's first instruction away from offset 0. Bodies must load what they need
    // themselves.
    std::string full = "mov eax, cr4\nor eax, 0x200\nmov cr4, eax\n" + body;
    EXPECT_TRUE(x86_start_snippet(m, X86Mode::Kernel, full));
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    EXPECT_EQ(r.stop, X86Stop::Exit) << x86_stop_name(r.stop) << " vector " << r.vector;
    // Also reached when the stop check above has failed. The caller then compares a list that may
    // be short, and the failure message with the vector explains why.
    return m.reports();
}

// Covers which mandatory prefix wins when two are present, and the moves whose effect on the upper
// longs depends on the operand form. Each REPORT looks at one long of a result, chosen so that the
// wrong choice would give a different number.
TEST(SseDecode, PrefixColumnsAndMoveForms)
{
    // The floats a and b sit in the code behind a jump. After ADDSS the low long is 1.0 + 10.0 =
    // 11.0 and long 1 is still 2.0; ADDPS would have made it 22.0. The register MOVSS keeps 20.0
    // in long 1 of xmm2, and the load form clears it. The last move brings the high quad of xmm1
    // down, so long 0 of xmm3 becomes 30.0.
    std::vector<uint32_t> r = run_reports(R"(
        jmp start
        align 16
    a:  dd 1.0, 2.0, 3.0, 4.0
    b:  dd 10.0, 20.0, 30.0, 40.0
    start:
        movups xmm0, [a]
        movups xmm1, [b]
        db 0x66, 0xf3, 0x0f, 0x58, 0xc1   ; 66 wins: ADDPD
        movd eax, xmm0
        REPORT eax
        movups xmm0, [a]
        db 0xf3, 0xf2, 0x0f, 0x58, 0xc1   ; F3 before F2: ADDSS
        pextrd eax, xmm0, 0
        REPORT eax
        pextrd eax, xmm0, 1
        REPORT eax
        movups xmm2, [b]
        movss xmm2, xmm0                  ; keeps longs 1-3
        pextrd eax, xmm2, 1
        REPORT eax
        movss xmm2, [a]                   ; zeroes them
        pextrd eax, xmm2, 1
        REPORT eax
        movups xmm3, [b]
        db 0x66, 0x0f, 0x12, 0xd9         ; MOVLPD register form = MOVHLPS
        pextrd eax, xmm3, 0
        REPORT eax
        EXIT 0
    )");
    // 1.0f + 10.0f as the low half of a double add: the bits of the sum of
    // the two doubles whose low longs are those floats.
    double da, db;
    // The bit patterns of 1.0f, 2.0f and 10.0f, 20.0f, the low quads of a and b. The low long
    // comes first, which is how a little-endian host lays out a double.
    const uint32_t fa[2] = {0x3f800000, 0x40000000}, fb[2] = {0x41200000, 0x41a00000};
    memcpy(&da, fa, 8);
    memcpy(&db, fb, 8);
    // Computed on the host, because the low long of the sum depends on how the double addition
    // rounds and is no recognisable float.
    const double sum = da + db;
    uint32_t sum_lo;
    memcpy(&sum_lo, &sum, 4);
    // In report order: the low long of ADDPD, 11.0f, the untouched 2.0f, the kept 20.0f, the
    // zeroed long, and 30.0f from the high half of xmm1.
    const std::vector<uint32_t> want = {sum_lo, 0x41300000, 0x40000000, 0x41a00000, 0,
                                        0x41f00000};
    EXPECT_EQ(r, want);
}

// Tells MMX mode from its absence by the x87 stack top. After FNINIT two FLD1 pushes move the top
// from 0 to 6, and an instruction that enters MMX mode resets it to 0.
TEST(SseDecode, MmxInstructionsEnterMmxModeAndSsse3MmxFormsDoNot)
{
    // Kept as a local machine instead of run_reports, because this guest is meant to end in an
    // exception and the FPU state is inspected afterwards.
    X86Machine m(16 << 20, "EPYC");
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, R"(
        mov eax, cr4
        or eax, 0x200
        mov cr4, eax
        fninit
        fld1
        fld1
        pshufb mm0, mm1         ; no MMX mode
        fnstsw ax
        shr eax, 11
        and eax, 7
        REPORT eax
        paddd mm0, mm1          ; MMX mode: top 0, all tags valid
        fnstsw ax
        shr eax, 11
        and eax, 7
        REPORT eax
        emms
        AT 0x80
        db 0x0f, 0xe7, 0xc1     ; MOVNTQ register form: #UD after entering MMX mode
        EXIT 0
    )"));
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exception);
    EXPECT_EQ(r.vector, 6);
    // Shows that the exception belongs to the MOVNTQ at offset 0x80 and not to one of the earlier
    // MMX instructions.
    EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x80));
    // The stack top after PSHUFB, still 6 from the two pushes, and after PADDD, which has reset it
    // to 0.
    const std::vector<uint32_t> want = {6, 0};
    EXPECT_EQ(m.reports(), want);
    EXPECT_EQ(m.env()->fptop, 0u);
    // EMMS has just marked all eight registers empty, so tags of 0 (valid) can only come from the
    // refused MOVNTQ. This fixes the order: MMX mode is entered first and the register form is
    // rejected after.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(m.env()->fptags[i], 0) << i;
    }
}

// The ModR/M byte 0xc1 has mod 3, which normally names a register. The expected result shows that
// ECX is used as an address instead, as if mod were 0.
TEST(SseDecode, MovbeRegisterFormAddressesMemory)
{
    std::vector<uint32_t> r = run_reports(R"(
        mov dword [0x9000], 0x11223344
        mov ecx, 0x9000
        db 0x0f, 0x38, 0xf0, 0xc1          ; MOVBE eax, "ecx": memory at ECX
        REPORT eax
        mov eax, 0xaabbccdd
        db 0x66, 0x0f, 0x38, 0xf0, 0x01    ; 16-bit
        REPORT eax
        EXIT 0
    )");
    // The dword 0x11223344 comes back byte-reversed. In the 16-bit case the word at 0x9000 is
    // 0x3344, reversed to 0x4433, and the upper half of EAX keeps 0xaabb.
    const std::vector<uint32_t> want = {0x44332211, 0xaabb4433};
    EXPECT_EQ(r, want);
}

// Prefix 66 toggles between the two operand sizes and doesn't name one, so in real mode its
// meaning is the reverse of that in the 32-bit tests above.
TEST(SseDecode, MovbeSizeIsTheOperandSizeOfTheCodeSegment)
{
    // Prefix 67 selects 32-bit addressing, so ModR/M 0x05 means a bare disp32, supplied by the dd
    // that follows it. Both results are stored to memory and read back from there once the guest
    // has exited.
    X86Machine m(16 << 20, "EPYC");
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Real, R"(
        mov dword [0x9000], 0x11223344
        mov eax, 0xaabbccdd
        db 0x67, 0x66, 0x0f, 0x38, 0xf0, 0x05   ; [disp32] with 66: 32 bits here
        dd 0x9000
        mov [0x9100], eax
        mov eax, 0xaabbccdd
        db 0x67, 0x0f, 0x38, 0xf0, 0x05         ; no 66: 16 bits in 16-bit code
        dd 0x9000
        mov [0x9104], eax
        EXIT 0
    )"));
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exit) << x86_stop_name(r.stop) << " " << r.vector;
    // 16-bit code: 66 selects 32 bits, its absence 16.
    EXPECT_EQ(m.read32(0x9100), 0x44332211u);
    // The bytes 0xaabb are left from the value loaded before: a 16-bit load must not clear the
    // upper half of EAX.
    EXPECT_EQ(m.read32(0x9104), 0xaabb4433u);
}

// ADCX reads and writes only CF, ADOX only OF, so two additions can be interleaved. The steps
// between them are MOVs, which leave the flags alone; any instruction that writes flags there
// would break both chains.
TEST(SseDecode, CarryChainsOfAdcxAndAdoxStayApart)
{
    // The first ADD leaves CF and OF both 1. ADCX gives 0xffffffff + 0 + 1 = 0 with CF 1, then
    // ADOX gives 5 + 0 + 1 = 6 with OF 0. If ADOX also wrote CF, the next ADCX would yield 0 and
    // not 1; if ADCX wrote OF, the second ADOX could pick up its carry. SETC and SETO save both
    // flags before the first REPORT.
    std::vector<uint32_t> r = run_reports(R"(
        mov eax, 0x80000000
        add eax, eax            ; CF = 1, OF = 1
        mov eax, 0xffffffff
        mov edx, 0
        adcx eax, edx           ; 0 with carry out
        mov ecx, 5
        adox ecx, edx           ; 6, OF out 0
        mov esi, 0
        adcx esi, edx           ; 1: the ADCX chain
        mov edi, 0
        adox edi, edx           ; 0: the ADOX chain
        setc bl
        seto bh
        movzx ebx, bx
        REPORT eax
        REPORT ecx
        REPORT esi
        REPORT edi
        REPORT ebx
        EXIT 0
    )");
    // EAX, ECX, ESI, EDI, then EBX with the final CF in BL and OF in BH, both 0 because the last
    // addition of each chain had no carry out.
    const std::vector<uint32_t> want = {0, 6, 1, 0, 0};
    EXPECT_EQ(r, want);
}

// In a 3DNow! instruction the byte that selects the operation comes last, after ModR/M and any
// displacement. The memory form checks this: a decoder that took the byte right after ModR/M would
// find 0x00, the first displacement byte, and not 0xbf.
TEST(SseDecode, ThreeDNowSuffixFollowsTheDisplacementAndIgnoresPrefixes)
{
    // mm1 holds 1.0 and 2.0. The copy puts 1.0 in the low long of mm0; the shift then brings 2.0
    // down, and PFADD gives 2.0 + 1.0 = 3.0. PAVGB averages bytes rounding up, so 0x40400000 with
    // 0x3f800000 gives (0x40 + 0x3f + 1) / 2 = 0x40 and (0x40 + 0x80 + 1) / 2 = 0x60.
    std::vector<uint32_t> r = run_reports(R"(
        mov dword [0x9000], 0x3f800000
        mov dword [0x9004], 0x40000000
        movq mm1, [0x9000]
        pxor mm0, mm0
        db 0x0f, 0x0f, 0xc1, 0xa6                   ; PFRCPIT1: a plain copy
        movd eax, mm0
        REPORT eax
        psrlq mm0, 32
        db 0x66, 0xf3, 0x0f, 0x0f, 0xc1, 0x9e       ; PFADD, the prefixes dropped
        movd eax, mm0
        REPORT eax
        db 0x0f, 0x0f, 0x05, 0x00, 0x90, 0x00, 0x00, 0xbf   ; PAVGB mm0, [0x9000]
        movd eax, mm0
        REPORT eax
        femms
        EXIT 0
    )",
                                          "athlon");
    const std::vector<uint32_t> want = {0x3f800000, 0x40400000, 0x40600000};
    EXPECT_EQ(r, want);
}

// ---- Faulting 16-byte accesses ----

const char *kPaging =
    "mov eax, 0x100000\nmov cr3, eax\nmov eax, cr0\nor eax, 0x80000000\nmov cr0, eax\n";

// Builds page tables at the physical address that kPaging loads into CR3. The first 4 MiB are
// mapped to themselves except for the page at 0x21000. It must run before the guest turns paging
// on, and what the guest touches, its code and 0x9000 included, has to lie below 4 MiB.
void map_with_a_hole(X86Machine &m)
{
    // Directory entry 0 points at the page table; 3 is present plus writable. Only this entry is
    // written.
    m.write32(0x100000, 0x101000 | 3);
    for (uint32_t i = 0; i < 1024; i++) {
        // The index is also the frame number, so linear and physical addresses agree and the tests
        // can use read32 and write32 with the addresses the guest uses. An entry of 0 is not
        // present, so an access to that page raises vector 14.
        uint32_t page = i << 12;
        m.write32(0x101000 + 4 * i, page == 0x21000 ? 0 : page | 3);
    }
}

// A 16-byte operand at 0x20ff8 has its low eight bytes at the end of a mapped page and its high
// eight bytes at 0x21000, in the hole. The access is done as two halves, and the test pins down
// what the first one leaves behind.
TEST(SseDecode, SixteenByteLoadFaultingOnItsHighHalf)
{
    // One plain move and one arithmetic instruction with a memory operand, as the two handle a
    // partial load differently. The ADDPS operand isn't 16-byte aligned either, yet the expected
    // exception is the page fault.
    for (const char *insn : {"movups xmm1, [0x20ff8]", "addps xmm1, [0x20ff8]"}) {
        X86Machine m(16 << 20, "EPYC");
        map_with_a_hole(m);
        // Only the low half can be given contents. These longs form the quad 0x400000003f800000,
        // which is nonzero and so can be told from the cleared register.
        m.write32(0x20ff8, 0x3f800000);
        m.write32(0x20ffc, 0x40000000);
        // PXOR gives xmm1 a known value before the access, so a later 0 means that the destination
        // was not written.
        std::string body = std::string(kPaging) +
                           "mov eax, cr4\nor eax, 0x200\nmov cr4, eax\n"
                           "pxor xmm1, xmm1\nAT 0x60\n" + insn + "\nEXIT 0\n";
        ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, body));
        m.trap_exceptions(true);
        X86RunResult r = m.run();
        ASSERT_EQ(r.stop, X86Stop::Exception) << insn;
        EXPECT_EQ(r.vector, 14) << insn;
        EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x60)) << insn;
        // The first letter tells movups from addps. Another instruction added to the list must fit
        // this test too.
        const bool move = insn[0] == 'm';
        // The move has written the low half; the arithmetic form went
        // through the scratch slot and left its destination alone.
        EXPECT_EQ(m.env()->xmm_regs[1].q[0], move ? 0x400000003f800000ull : 0) << insn;
        // Zero for both instructions: the fault comes before anything is written to the high half.
        EXPECT_EQ(m.env()->xmm_regs[1].q[1], 0u) << insn;
    }
}

// The store counterpart: the low eight bytes reach memory at 0x20ff8 before the high eight fault
// at 0x21000, and they are not rolled back.
TEST(SseDecode, SixteenByteStoreFaultingOnItsHighHalfKeepsTheLowHalf)
{
    X86Machine m(16 << 20, "EPYC");
    map_with_a_hole(m);
    // The four longs have distinct patterns, so the checks below show that the low quad of xmm1
    // arrived, in the right order. The longer setup is why the instruction sits at 0x80 here and
    // not at 0x60.
    std::string body = std::string(kPaging) +
                       "mov eax, cr4\nor eax, 0x200\nmov cr4, eax\n"
                       "mov dword [0x9000], 0x11111111\nmov dword [0x9004], 0x22222222\n"
                       "mov dword [0x9008], 0x33333333\nmov dword [0x900c], 0x44444444\n"
                       "movups xmm1, [0x9000]\nAT 0x80\nmovntps [0x20ff8], xmm1\nEXIT 0\n";
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, body));
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exception);
    EXPECT_EQ(r.vector, 14);
    EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x80));
    EXPECT_EQ(m.read32(0x20ff8), 0x11111111u);
    EXPECT_EQ(m.read32(0x20ffc), 0x22222222u);
}

// ---- Native against emulated ----

constexpr uint32_t GUEST_REGION = 0x100000;
// This offset and the next two are relative to the data area that EBX points at, not to the guest
// region.
constexpr uint32_t IN = 0x000;   // 0x100 bytes of inputs
// The comparison starts here, so a store below this offset would not be noticed.
constexpr uint32_t OUT = 0x100;  // what the program stores
// Must cover the highest offset a program stores to. The whole range up to this size is compared,
// including bytes that no program writes.
constexpr uint32_t DATA_BYTES = 0x400;

// Runs a program in the emulator at the same linear addresses as the native run. The bytes are
// loaded at GUEST_REGION in guest RAM, but EIP, ESP and the pointer in EBX use host_, so a pointer
// or an LEA result is the same number on both sides and can be compared directly.
class Emulator : public OracleGuest {
  public:
    // Set once for the emulator's lifetime; without OSFXSR the XMM instructions would raise vector
    // 6.
    explicit Emulator(uint32_t host_region) : OracleGuest(host_region, GUEST_REGION)
    {
        cpu_x86_update_cr4(m_.env(), m_.env()->cr[4] | X86_CR4_OSFXSR);
    }

    // Runs code from the registers of in; false when it did not reach its
    // end.  data is the data area before and after.
    bool run(const Bytes &code, Bytes &data, OracleRegs &regs)
    {
        // A copy, as the end marker must not become part of the caller's code, which is also what
        // the native side runs.
        Bytes c = code;
        // 0xcc is INT3. It marks the end of the program: falling off the last instruction raises
        // vector 3 at a known address.
        c.push_back(0xcc);
        m_.load(GUEST_REGION + ORACLE_SNIPPET, c);
        m_.load(GUEST_REGION + ORACLE_DATA, data);
        load_user_code32();
        load_user_data32();
        // XMM and MMX registers are not loaded here and may hold values from an earlier program,
        // so a program must write them before it reads them.
        for (int r = 0; r < 8; r++) {
            m_.reg(r) = regs.r[r];
        }
        // Comes after the loop, which has just copied the caller's ESP entry; the test leaves that
        // entry 0.
        m_.reg(R_ESP) = host_ + ORACLE_ESP32;
        // 0x8d5 is CF, PF, AF, ZF, SF and OF, the only flags taken from the caller. 0x202 adds the
        // interrupt flag and bit 1, which is fixed at 1.
        m_.set_eflags(0x202 | (regs.eflags & 0x8d5));
        m_.env()->eip = host_ + ORACLE_SNIPPET;
        X86RunResult r = m_.run(100, 1000);
        // Copied back from guest RAM with the size unchanged. This and the registers below are
        // filled in even when the run has failed, so only the return value tells whether they mean
        // anything.
        data.assign(m_.ram() + GUEST_REGION + ORACLE_DATA,
                    m_.ram() + GUEST_REGION + ORACLE_DATA + data.size());
        for (int i = 0; i < 8; i++) {
            regs.r[i] = m_.reg(i);
        }
        regs.eflags = m_.eflags();
        // All three parts are needed: an exception in the middle of the program has another
        // vector, and an INT3 elsewhere has another EIP. The stop is reported at the marker
        // itself, so code.size() is not increased by one.
        return r.stop == X86Stop::Exception && r.vector == 3 &&
               r.eip == host_ + ORACLE_SNIPPET + code.size();
    }
};

// Selects how the first 0x100 bytes of the data area are filled. In both cases they start as
// random bytes; Floats then overwrites parts of them with values of the right type.
enum class Inputs {
    Bytes,  // random bytes
    Floats, // finite floats in the first 0x80 bytes, doubles in the next
};

// Bits that can be combined in Program::need; host_has wants every group named there to be
// present.
enum HostNeed : uint32_t {
    NEED_NONE = 0,
    NEED_SSE4A = 1,
    NEED_BMI = 2, // BMI1, BMI2, ADX, MOVBE
    NEED_SSE42 = 4,
};

// One straight-line program for both sides. The defaults let a row that needs no extension and
// compares no flags stop after its source.
struct Program {
    const char *name;
    const char *source; // 32-bit code; EBX = the data area
    Inputs inputs = Inputs::Bytes;
    uint32_t need = NEED_NONE;
    // Leave out a flag that the program's last flag-writing instructions leave undefined, since
    // the host may then differ rightly. 0x8d5 is all six arithmetic flags; 0x8c5 is the same
    // without AF. With 0 the flags are not compared.
    uint32_t flags_mask = 0; // arithmetic flags compared at the end
};

// Asks the processor through CPUID, group by group, and gives up at the first feature that is
// absent. The __get_cpuid helpers return 0 when the processor lacks the leaf, which counts as
// absent too. With NEED_NONE no test applies and the result is true.
bool host_has(uint32_t need)
{
    unsigned a, b, c, d;
    if (need & NEED_SSE4A) {
        // Extended leaf 0x80000001, ECX bit 6 is SSE4A.
        if (!__get_cpuid(0x80000001, &a, &b, &c, &d) || !(c & (1u << 6))) {
            return false;
        }
    }
    if (need & NEED_SSE42) {
        // Leaf 1, ECX bit 20 is SSE4.2.
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 20))) {
            return false;
        }
    }
    if (need & NEED_BMI) {
        // Leaf 1, ECX bit 22 is MOVBE, which is reported apart from the other members of this
        // group.
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 22))) {
            return false;
        }
        // Leaf 7, subleaf 0, EBX bits 3, 8 and 19 are BMI1, BMI2 and ADX. The group is used as a
        // whole, so all three must be set.
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) ||
            (b & ((1u << 3) | (1u << 8) | (1u << 19))) != ((1u << 3) | (1u << 8) | (1u << 19))) {
            return false;
        }
    }
    return true;
}

// Programs read their inputs at EBX + 0x00 to 0xff and store from EBX + 0x100 up. EBX must
// survive, since later stores go through it. Forms that need aligned memory, such as MOVAPS, use
// offsets that are multiples of 16. Some operands are implicit: MASKMOVQ and MASKMOVDQU store at
// EDI, MULX multiplies by EDX, and PCMPESTRM takes its lengths from EAX and EDX. Flags that are to
// be compared in the middle of a program are saved with SETcc, since only the final ones are read
// from the registers.
const Program kPrograms[] = {
    {"MovesBetweenMemoryAndRegisters", R"(
        movups xmm0, [ebx + 0x00]
        movaps xmm1, [ebx + 0x10]
        movss xmm2, [ebx + 0x20]
        movsd xmm3, [ebx + 0x28]
        movss xmm1, xmm0
        movsd xmm2, xmm1
        movlps xmm0, [ebx + 0x30]
        movhps xmm1, [ebx + 0x38]
        movhlps xmm2, xmm1
        movlhps xmm3, xmm0
        movsldup xmm4, xmm1
        movshdup xmm5, [ebx + 0x40]
        movddup xmm6, [ebx + 0x48]
        movq xmm7, [ebx + 0x50]
        movups [ebx + 0x100], xmm0
        movups [ebx + 0x110], xmm1
        movups [ebx + 0x120], xmm2
        movups [ebx + 0x130], xmm3
        movups [ebx + 0x140], xmm4
        movups [ebx + 0x150], xmm5
        movups [ebx + 0x160], xmm6
        movups [ebx + 0x170], xmm7
        movlps [ebx + 0x180], xmm5
        movhps [ebx + 0x188], xmm4
        movss [ebx + 0x190], xmm3
        movsd [ebx + 0x198], xmm2
        movq [ebx + 0x1a0], xmm1
        movntps [ebx + 0x1b0], xmm0
        movntdq [ebx + 0x1c0], xmm7
        lddqu xmm6, [ebx + 0x58]
        movdqa xmm5, xmm6
        movdqu [ebx + 0x1d0], xmm5
        movq xmm4, xmm3
        movdqa [ebx + 0x1e0], xmm4
        movapd xmm3, [ebx + 0x60]
        movupd [ebx + 0x1f0], xmm3
        movd xmm2, [ebx + 0x70]
        movd [ebx + 0x200], xmm6
        mov eax, [ebx + 0x74]
        movd xmm1, eax
        movd ecx, xmm1
        movmskps edx, xmm0
        movmskpd esi, xmm3
        movups [ebx + 0x210], xmm2
    )"},
    {"IntegerSse2", R"(
        movdqu xmm0, [ebx + 0x00]
        movdqu xmm1, [ebx + 0x10]
        movdqu xmm2, [ebx + 0x20]
        movdqa xmm3, xmm0
        paddd xmm3, xmm1
        psubw xmm3, [ebx + 0x30]
        movdqa xmm4, xmm1
        pmullw xmm4, xmm2
        pmaddwd xmm4, [ebx + 0x40]
        movdqa xmm5, xmm0
        pcmpeqb xmm5, xmm1
        pcmpgtd xmm5, xmm2
        pand xmm5, xmm0
        pandn xmm5, xmm1
        por xmm5, xmm2
        pxor xmm5, [ebx + 0x50]
        movdqa xmm6, xmm0
        punpcklbw xmm6, xmm1
        punpckhdq xmm6, xmm2
        packsswb xmm6, xmm0
        movdqa xmm7, xmm1
        packuswb xmm7, xmm2
        pshufd xmm7, xmm7, 0x1b
        pshufhw xmm7, xmm7, 0x8d
        pshuflw xmm7, [ebx + 0x60], 0x72
        movdqu [ebx + 0x100], xmm3
        movdqu [ebx + 0x110], xmm4
        movdqu [ebx + 0x120], xmm5
        movdqu [ebx + 0x130], xmm6
        movdqu [ebx + 0x140], xmm7
        movdqa xmm3, xmm0
        psrlw xmm3, 3
        psrad xmm3, 31
        psllq xmm3, 17
        psrldq xmm3, 5
        pslldq xmm3, 3
        movdqa xmm4, xmm1
        psadbw xmm4, xmm2
        pavgb xmm4, xmm0
        pminub xmm4, xmm1
        pmaxsw xmm4, xmm2
        pmuludq xmm4, xmm0
        paddq xmm4, [ebx + 0x70]
        punpcklqdq xmm4, xmm1
        movdqa xmm5, xmm2
        shufps xmm5, xmm0, 0x4e
        unpcklps xmm5, xmm1
        unpckhpd xmm5, xmm2
        pmovmskb eax, xmm5
        pextrw ecx, xmm5, 5
        pinsrw xmm5, [ebx + 0x80], 6
        mov edx, [ebx + 0x84]
        pinsrw xmm5, edx, 1
        psrlq xmm5, [ebx + 0x90]
        movdqu [ebx + 0x150], xmm3
        movdqu [ebx + 0x160], xmm4
        movdqu [ebx + 0x170], xmm5
        movd esi, xmm4
    )"},
    {"Mmx", R"(
        movq mm0, [ebx + 0x00]
        movq mm1, [ebx + 0x08]
        movq mm2, mm0
        paddb mm2, mm1
        psubsw mm2, [ebx + 0x10]
        movq mm3, mm1
        psllw mm3, 3
        psrad mm3, [ebx + 0x18]
        pmulhw mm3, mm0
        pshufw mm4, mm1, 0x39
        punpcklbw mm4, mm0
        pcmpeqw mm4, mm1
        pmovmskb eax, mm4
        movd ecx, mm2
        movd mm5, [ebx + 0x20]
        pinsrw mm5, ecx, 3
        pextrw edx, mm1, 2
        movq [ebx + 0x100], mm2
        movq [ebx + 0x108], mm3
        movq [ebx + 0x110], mm4
        movq [ebx + 0x118], mm5
        movdqu xmm0, [ebx + 0x30]
        movq2dq xmm1, mm2
        movdq2q mm6, xmm0
        movdqu [ebx + 0x120], xmm1
        movq [ebx + 0x130], mm6
        pxor mm7, mm7
        pcmpeqb mm7, mm7
        movq mm6, mm1
        lea edi, [ebx + 0x140]
        maskmovq mm6, mm0
        movdqu xmm2, [ebx + 0x40]
        lea edi, [ebx + 0x150]
        maskmovdqu xmm2, xmm0
        movntq [ebx + 0x148], mm7
        emms
    )"},
    // Add, subtract and multiply keep the translator's registers where
    // they are across the call: guest registers and flags written before
    // them and read after them, every form once, each on fresh inputs.
    {"IntegerStateAcrossFloatAddSubtractMultiply", R"(
        mov eax, [ebx + 0xc0]
        mov ecx, [ebx + 0xc4]
        mov esi, [ebx + 0xc8]
        add eax, ecx
        movups xmm0, [ebx + 0x00]
        addss xmm0, [ebx + 0x10]
        lea edx, [eax + esi]
        movups xmm1, [ebx + 0x20]
        movups xmm2, [ebx + 0x30]
        subss xmm1, xmm2
        movups xmm2, [ebx + 0x40]
        mulss xmm2, [ebx + 0x50]
        adc esi, edx
        movups xmm3, [ebx + 0x60]
        addps xmm3, [ebx + 0x70]
        mov edi, esi
        movups xmm4, [ebx + 0x10]
        subps xmm4, [ebx + 0x40]
        movups xmm5, [ebx + 0x20]
        movups xmm6, [ebx + 0x50]
        mulps xmm5, xmm6
        sbb edi, eax
        movupd xmm6, [ebx + 0x80]
        addsd xmm6, [ebx + 0x90]
        xor ecx, edi
        movupd xmm7, [ebx + 0xa0]
        subsd xmm7, [ebx + 0x88]
        movups [ebx + 0x100], xmm0
        movups [ebx + 0x110], xmm1
        movups [ebx + 0x120], xmm2
        movups [ebx + 0x130], xmm3
        movups [ebx + 0x140], xmm4
        movups [ebx + 0x150], xmm5
        movupd [ebx + 0x160], xmm6
        movupd [ebx + 0x170], xmm7
        neg eax
        movupd xmm0, [ebx + 0x98]
        mulsd xmm0, [ebx + 0xa0]
        movupd xmm1, [ebx + 0x80]
        addpd xmm1, [ebx + 0x90]
        movupd xmm2, [ebx + 0x90]
        movupd xmm3, [ebx + 0x80]
        subpd xmm2, xmm3
        movupd xmm3, [ebx + 0xa0]
        mulpd xmm3, [ebx + 0x80]
        lea edx, [edx + ecx]
        movupd [ebx + 0x180], xmm0
        movupd [ebx + 0x190], xmm1
        movupd [ebx + 0x1a0], xmm2
        movupd [ebx + 0x1b0], xmm3
    )",
     Inputs::Floats, NEED_NONE, 0x8d5},
    {"FloatArithmeticAndConversions", R"(
        movups xmm0, [ebx + 0x00]
        movups xmm1, [ebx + 0x10]
        movupd xmm2, [ebx + 0x80]
        movupd xmm3, [ebx + 0x90]
        movaps xmm4, xmm0
        addss xmm4, xmm1
        mulps xmm4, [ebx + 0x20]
        subps xmm4, xmm1
        minps xmm4, xmm0
        maxss xmm4, [ebx + 0x30]
        movapd xmm5, xmm2
        mulsd xmm5, xmm3
        divpd xmm5, [ebx + 0xa0]
        addpd xmm5, xmm2
        maxsd xmm5, xmm3
        movapd xmm6, xmm2
        sqrtsd xmm6, xmm5
        andpd xmm6, [ebx + 0xb0]
        movaps xmm7, xmm0
        cmpltps xmm7, xmm1
        cmpunordsd xmm6, xmm3
        movups [ebx + 0x100], xmm4
        movupd [ebx + 0x110], xmm5
        movupd [ebx + 0x120], xmm6
        movups [ebx + 0x130], xmm7
        cvtps2pd xmm4, xmm0
        cvtpd2ps xmm5, xmm2
        cvtdq2ps xmm6, [ebx + 0xc0]
        cvttps2dq xmm7, xmm1
        movupd [ebx + 0x140], xmm4
        movups [ebx + 0x150], xmm5
        movups [ebx + 0x160], xmm6
        movups [ebx + 0x170], xmm7
        mov eax, [ebx + 0xd0]
        cvtsi2ss xmm4, eax
        cvtsi2sd xmm5, [ebx + 0xd4]
        cvttss2si ecx, xmm1
        cvtsd2si edx, [ebx + 0x88]
        cvtss2sd xmm6, [ebx + 0x04]
        cvtsd2ss xmm7, xmm3
        movups [ebx + 0x180], xmm4
        movupd [ebx + 0x190], xmm5
        movupd [ebx + 0x1a0], xmm6
        movups [ebx + 0x1b0], xmm7
        cvtps2pi mm0, xmm1
        cvttpd2pi mm1, [ebx + 0x80]
        cvtpi2ps xmm4, mm0
        cvtpi2pd xmm5, [ebx + 0xd8]
        movq [ebx + 0x1c0], mm0
        movq [ebx + 0x1c8], mm1
        movups [ebx + 0x1d0], xmm4
        movupd [ebx + 0x1e0], xmm5
        emms
        comiss xmm0, xmm1
        setc [ebx + 0x1f0]
        setz [ebx + 0x1f1]
        setp [ebx + 0x1f2]
        ucomisd xmm3, [ebx + 0x80]
        setc [ebx + 0x1f3]
        setz [ebx + 0x1f4]
        haddps xmm0, xmm1
        addsubpd xmm2, xmm3
        movups [ebx + 0x200], xmm0
        movupd [ebx + 0x210], xmm2
        movmskps esi, xmm7
    )",
     Inputs::Floats},
    {"ComparePredicatesAndSse3", R"(
        movups xmm0, [ebx + 0x00]
        movups xmm1, [ebx + 0x10]
        movupd xmm2, [ebx + 0x80]
        movupd xmm3, [ebx + 0x90]
        %assign i 0
        %rep 8
            movaps xmm4, xmm0
            cmpps xmm4, xmm1, i
            movups [ebx + 0x100 + 16 * i], xmm4
            movapd xmm5, xmm2
            cmppd xmm5, [ebx + 0xa0], i
            movupd [ebx + 0x180 + 16 * i], xmm5
            movaps xmm6, xmm1
            cmpss xmm6, [ebx + 0x20 + 4 * i], i
            movups [ebx + 0x200 + 16 * i], xmm6
            movapd xmm7, xmm3
            cmpsd xmm7, xmm2, i
            movupd [ebx + 0x280 + 16 * i], xmm7
            %assign i i + 1
        %endrep
        movshdup xmm4, xmm0
        hsubps xmm4, xmm1
        addsubps xmm4, [ebx + 0x30]
        movapd xmm5, xmm2
        haddpd xmm5, xmm3
        hsubpd xmm5, [ebx + 0xb0]
        movups [ebx + 0x300], xmm4
        movupd [ebx + 0x310], xmm5
        cvtpd2dq xmm6, xmm2
        cvttpd2dq xmm7, [ebx + 0x90]
        movups [ebx + 0x320], xmm6
        movups [ebx + 0x330], xmm7
        cvtdq2pd xmm6, [ebx + 0xc0]
        cvtps2dq xmm7, xmm1
        movupd [ebx + 0x340], xmm6
        movups [ebx + 0x350], xmm7
        sqrtps xmm6, xmm0
        andps xmm6, xmm1
        orps xmm6, [ebx + 0x40]
        xorpd xmm6, xmm2
        andnps xmm6, xmm3
        movups [ebx + 0x360], xmm6
        movmskpd eax, xmm5
        movmskps ecx, xmm4
        ucomiss xmm1, [ebx + 0x04]
        setc [ebx + 0x370]
        setz [ebx + 0x371]
        setp [ebx + 0x372]
        comisd xmm2, xmm3
        seta [ebx + 0x373]
        setb [ebx + 0x374]
    )",
     Inputs::Floats},
    {"Sse41AndSsse3", R"(
        movdqu xmm0, [ebx + 0x00]
        movdqu xmm1, [ebx + 0x10]
        movdqu xmm2, [ebx + 0x20]
        pextrb [ebx + 0x100], xmm1, 7
        pextrd eax, xmm2, 3
        extractps [ebx + 0x104], xmm1, 2
        pextrw [ebx + 0x108], xmm0, 5
        movdqa xmm3, xmm0
        pinsrb xmm3, [ebx + 0x30], 9
        pinsrd xmm3, eax, 2
        insertps xmm3, xmm1, 0x9a
        insertps xmm3, [ebx + 0x34], 0x30
        pmovzxbw xmm4, [ebx + 0x38]
        pmovsxwd xmm5, [ebx + 0x40]
        pmovsxbq xmm6, [ebx + 0x48]
        pmovzxdq xmm7, xmm2
        movdqu [ebx + 0x110], xmm3
        movdqu [ebx + 0x120], xmm4
        movdqu [ebx + 0x130], xmm5
        movdqu [ebx + 0x140], xmm6
        movdqu [ebx + 0x150], xmm7
        ptest xmm0, xmm1
        setz [ebx + 0x1f0]
        setc [ebx + 0x1f1]
        movdqa xmm3, xmm1
        pblendvb xmm3, xmm2
        pminsd xmm3, xmm0
        pmulld xmm3, [ebx + 0x50]
        movdqa xmm4, xmm2
        palignr xmm4, xmm1, 5
        pshufb xmm4, xmm0
        phaddw xmm4, xmm1
        pabsd xmm4, xmm4
        movdqa xmm5, xmm1
        pcmpeqq xmm5, xmm2
        pcmpgtq xmm5, xmm0
        packusdw xmm5, xmm1
        pmaxud xmm5, xmm2
        movdqu [ebx + 0x160], xmm3
        movdqu [ebx + 0x170], xmm4
        movdqu [ebx + 0x180], xmm5
        movq mm0, [ebx + 0x60]
        pshufb mm0, [ebx + 0x68]
        palignr mm0, [ebx + 0x70], 3
        psignw mm0, [ebx + 0x78]
        movq [ebx + 0x190], mm0
        emms
        movntdqa xmm6, [ebx + 0x80]
        movdqu [ebx + 0x1a0], xmm6
        pcmpistri xmm1, xmm2, 0x0c
        setc [ebx + 0x1f2]
        setz [ebx + 0x1f3]
        sets [ebx + 0x1f4]
        seto [ebx + 0x1f5]
        mov edx, ecx
        mov eax, 11
        mov ecx, 7
        pcmpestrm xmm0, [ebx + 0x20], 0x44
        movdqu [ebx + 0x1b0], xmm0
        pclmulqdq xmm1, xmm2, 0x10
        movdqu [ebx + 0x1c0], xmm1
        aesenc xmm2, [ebx + 0x90]
        movdqu [ebx + 0x1d0], xmm2
    )",
     Inputs::Bytes, NEED_SSE42},
    {"Sse4a", R"(
        movdqu xmm0, [ebx + 0x00]
        movdqu xmm1, [ebx + 0x10]
        movdqu xmm2, [ebx + 0x20]
        movdqu xmm3, [ebx + 0x30]
        movdqu xmm6, [ebx + 0x60]
        extrq xmm0, 12, 7
        extrq xmm6, 20, 35
        insertq xmm1, xmm2, 9, 21
        movdqu xmm4, [ebx + 0x40]
        extrq xmm2, xmm4
        movdqu xmm5, [ebx + 0x50]
        insertq xmm3, xmm5
        movdqu xmm7, [ebx + 0x70]
        insertq xmm7, xmm0, 0, 0
        movq [ebx + 0x100], xmm0
        movq [ebx + 0x108], xmm6
        movq [ebx + 0x110], xmm1
        movq [ebx + 0x120], xmm2
        movq [ebx + 0x130], xmm3
        movq [ebx + 0x138], xmm7
        movntss [ebx + 0x140], xmm4
        movntsd [ebx + 0x148], xmm5
    )",
     Inputs::Bytes, NEED_SSE4A},
    {"GeneralRegisterInstructionsOfTheMaps", R"(
        mov eax, [ebx + 0x00]
        mov ecx, [ebx + 0x04]
        mov edx, [ebx + 0x08]
        movbe esi, [ebx + 0x0c]
        movbe [ebx + 0x100], eax
        movbe [ebx + 0x104], cx
        movbe di, [ebx + 0x10]
        mov [ebx + 0x108], esi
        mov [ebx + 0x10c], edi
        crc32 esi, byte [ebx + 0x14]
        crc32 esi, dh
        crc32 esi, word [ebx + 0x16]
        crc32 esi, ecx
        crc32 edi, dword [ebx + 0x18]
        mov [ebx + 0x110], esi
        mov [ebx + 0x114], edi
        andn esi, eax, ecx
        sets [ebx + 0x118]
        setz [ebx + 0x119]
        setc [ebx + 0x11a]
        seto [ebx + 0x11b]
        blsr edi, eax
        setc [ebx + 0x11c]
        setz [ebx + 0x11d]
        mov [ebx + 0x120], esi
        mov [ebx + 0x124], edi
        blsmsk esi, [ebx + 0x1c]
        setc [ebx + 0x11e]
        blsi edi, ecx
        setc [ebx + 0x11f]
        mov [ebx + 0x128], esi
        mov [ebx + 0x12c], edi
        movzx edi, byte [ebx + 0x20]
        and edi, 0x3f
        bzhi esi, eax, edi
        setc [ebx + 0x130]
        setz [ebx + 0x131]
        mov [ebx + 0x134], esi
        mov edi, [ebx + 0x24]
        and edi, 0x3f3f
        bextr esi, ecx, edi
        setz [ebx + 0x132]
        mov [ebx + 0x138], esi
        pdep esi, eax, ecx
        pext edi, eax, [ebx + 0x28]
        mov [ebx + 0x13c], esi
        mov [ebx + 0x140], edi
        mulx esi, edi, ecx
        mov [ebx + 0x144], esi
        mov [ebx + 0x148], edi
        mulx esi, esi, [ebx + 0x2c]
        mov [ebx + 0x14c], esi
        shlx esi, eax, ecx
        sarx edi, [ebx + 0x30], ecx
        mov [ebx + 0x150], esi
        mov [ebx + 0x154], edi
        shrx esi, eax, edx
        rorx edi, ecx, 13
        mov [ebx + 0x158], esi
        mov [ebx + 0x15c], edi
        add eax, ecx
        adcx esi, eax
        adox edi, [ebx + 0x34]
        adcx eax, edx
        adox ecx, esi
        adcx edx, [ebx + 0x38]
        setc [ebx + 0x160]
        seto [ebx + 0x161]
        setz [ebx + 0x162]
        sets [ebx + 0x163]
    )",
     Inputs::Bytes, NEED_BMI | NEED_SSE42, 0x8c5},
};

// The edge cases of the bit instructions, with fixed operands.
const Program kEdgePrograms[] = {
    {"BitInstructionEdgeCases", R"(
        xor eax, eax
        blsi esi, eax
        setz [ebx + 0x100]
        setc [ebx + 0x101]
        mov [ebx + 0x124], esi
        blsr edi, eax
        setc [ebx + 0x102]
        mov [ebx + 0x128], edi
        blsmsk ecx, eax
        setc [ebx + 0x103]
        mov [ebx + 0x104], ecx
        mov edx, 0xffffffff
        mov ecx, 31
        bzhi esi, edx, ecx
        setc [ebx + 0x108]
        mov [ebx + 0x10c], esi
        mov ecx, 0x120
        bzhi esi, edx, ecx
        setc [ebx + 0x109]
        mov [ebx + 0x110], esi
        mov ecx, 0x2804
        bextr esi, edx, ecx
        mov [ebx + 0x114], esi
        mov ecx, 0x0828
        bextr esi, edx, ecx
        setz [ebx + 0x10a]
        mov [ebx + 0x118], esi
        mov ecx, 33
        shlx esi, edx, ecx
        mov [ebx + 0x11c], esi
        mov edx, 0x12345678
        mulx esi, esi, edx
        mov [ebx + 0x120], esi
        mov eax, 0x80000000
        mov ecx, 0x7fffffff
        crc32 eax, ecx
        crc32 ecx, ax
    )",
     Inputs::Bytes, NEED_BMI | NEED_SSE42},
};

// About one value in three is random and the others come from the list, so edge cases turn up
// often in a few dozen rounds. The random ones are a 32-bit integer divided by 65536, below 32768
// in magnitude or equal to it, and scaled by 2 to the power -20 to 19.
float pick_float(std::mt19937 &rng)
{
    // 2147483520 is the largest float below 2 to the 31st and -2147483648 the smallest 32-bit
    // integer, so they bracket what a conversion to integer can hold; 1e30 lies outside. 0.5 and
    // 2.5 are ties: rounding to even gives 0 and 2. 1e-40 is a denormal.
    static const float special[] = {0.0f, -0.0f, 1.0f, -1.5f, 0.1f, 3.0f, 1e30f, -1e30f,
                                    2147483520.0f, -2147483648.0f, 65536.25f, 0.5f, 2.5f,
                                    -0.5f, 1e-40f, __builtin_inff(), -__builtin_inff()};
    if (rng() % 3 == 0) {
        return std::ldexp(float(int32_t(rng())) / 65536.0f, int(rng() % 40) - 20);
    }
    return special[rng() % std::size(special)];
}

// The same scheme as pick_float, with limits chosen for doubles.
double pick_double(std::mt19937 &rng)
{
    // 2147483647.5 separates rounding from truncation: truncated it is 2147483647 and fits,
    // rounded to even it is 2147483648 and doesn't fit in 32 bits. 1e300 is too large for a float,
    // so narrowing it overflows, and 1e-310 is a denormal double.
    static const double special[] = {0.0, -0.0, 1.0, -1.5, 0.1, 3.0, 1e300, -1e300, 1e-310,
                                     2147483647.5, -2147483648.5, 0.5, 2.5, -0.5,
                                     __builtin_inf(), -__builtin_inf()};
    if (rng() % 3 == 0) {
        return std::ldexp(double(int32_t(rng())) / 65536.0, int(rng() % 40) - 20);
    }
    return special[rng() % std::size(special)];
}

// Runs each program on the host's processor and in the emulator from the same data, registers and
// flags, then compares the stores, five registers and the chosen flags. The host's results are the
// expected values, so the file holds none for these programs.
TEST(SseNative, ProgramsMatchTheHost)
{
    OracleNative &n = oracle_native();
    if (!n.usable()) {
        GTEST_SKIP() << "no executable memory below 4 GiB";
    }
    // Shared by all programs and rounds, and built on the address of the native region so that
    // pointers agree. State that run does not reload carries over from one run to the next.
    Emulator emu(n.region_addr());
    std::vector<Program> programs(std::begin(kPrograms), std::end(kPrograms));
    // The edge programs set their operands themselves, so the random data doesn't affect their
    // results. For example, BZHI with index 0x120 uses the low byte, 32, and so leaves 0xffffffff
    // whole with CF set; BEXTR with 0x2804 takes 40 bits from bit 4 and gives 0x0fffffff; SHLX by
    // 33 shifts by 1.
    programs.insert(programs.end(), std::begin(kEdgePrograms), std::end(kEdgePrograms));
    // A program whose extension this host's processor lacks has no oracle
    // here (another maker's processor runs it): it is left out, named.
    std::string left_out;
    for (const Program &p : programs) {
        // Skips just this program; GTEST_SKIP would end the whole test and lose the ones after it.
        if (!host_has(p.need)) {
            left_out += std::string(left_out.empty() ? "" : ", ") + p.name;
            continue;
        }
        std::string error;
        // Assembled once and run in every round; the emulator appends its own end marker to a
        // copy.
        Bytes code = x86_assemble(std::string("bits 32\n") + p.source, &error);
        ASSERT_FALSE(code.empty()) << p.name << ": " << error;
        // Seeded from the name, so a program gets the same inputs however many programs run before
        // it or are left out.
        std::mt19937 rng(uint32_t(std::hash<std::string>()(p.name)));
        int failures = 0;
        // Ends early after three failing rounds, so a broken instruction doesn't print 64 similar
        // messages.
        for (int round = 0; round < 64 && failures < 3; round++) {
            // The output area starts as zeros on both sides, so bytes that a program never stores
            // compare equal.
            Bytes data(DATA_BYTES, 0);
            // Done for both kinds of input. With Floats the bytes from 0xe0 to 0xff keep these
            // random values.
            for (uint32_t i = IN; i < IN + 0x100; i++) {
                data[i] = uint8_t(rng());
            }
            if (p.inputs == Inputs::Floats) {
                // 32 floats fill offsets 0x00 to 0x7f.
                for (uint32_t i = 0; i < 0x20; i++) {
                    float f = pick_float(rng);
                    memcpy(&data[4 * i], &f, 4);
                }
                // Eight doubles cover 0x80 to 0xbf, but the mask below replaces the last two, so
                // six remain, up to 0xaf.
                for (uint32_t i = 0; i < 0x8; i++) {
                    double d = pick_double(rng);
                    memcpy(&data[0x80 + 8 * i], &d, 8);
                }
                // Programs AND with this quad pair or use it as an operand at EBX + 0xb0; as a
                // mask it lets every bit through.
                for (uint32_t i = 0xb0; i < 0xc0; i++) {
                    data[i] = 0xff; // an all-ones mask
                }
                for (uint32_t i = 0xc0; i < 0xe0; i += 4) {
                    // The arithmetic shift by 0 to 30 varies the magnitude and keeps the sign, so
                    // small and negative integers are common; a shift of 30 leaves only -2 to 1.
                    // These are the sources for the integer-to-float conversions.
                    int32_t v = int32_t(rng()) >> (rng() % 31);
                    memcpy(&data[i], &v, 4);
                }
            }
            memcpy(n.data(), data.data(), data.size());
            OracleRegs regs{};
            // The same number goes to the host and the emulator. The other general registers start
            // at 0.
            regs.r[R_EBX] = n.region_addr() + ORACLE_DATA;
            regs.eflags = rng() & 0x8d5;
            // Keeps the starting state for the emulator, which must begin from what the native run
            // was given and not from its results.
            OracleRegs in = regs;
            // The code is assembled as 32-bit but runs here in 64-bit mode, so a program may use
            // only encodings that mean the same in both. One-byte INC and DEC, for example, would
            // be read as REX prefixes. [ebx + n] is then decoded as [rbx + n], which works because
            // the region lies below 4 GiB.
            OracleOutcome o = n.run(OracleMode::Long64, code, regs);
            // A fault on the host means that the program itself is wrong, so there is nothing to
            // compare with and the test ends.
            ASSERT_EQ(o.vector, -1) << p.name;
            // Copied out at once, as the next round reuses the native data area.
            Bytes want(n.data(), n.data() + data.size());
            Bytes got = data;
            OracleRegs out = in;
            // False when the emulator stopped anywhere but at the end marker. Fatal, since the
            // data and registers of a partial run would only give misleading differences.
            ASSERT_TRUE(emu.run(code, got, out)) << p.name;

            const std::string where = std::string(p.name) + " round " + std::to_string(round);
            bool ok = true;
            // Stops at the first differing byte; one wrong result usually spoils several bytes,
            // and the offset is enough to find the store in the program.
            for (uint32_t off = OUT; off < DATA_BYTES; off++) {
                if (want[off] != got[off]) {
                    ADD_FAILURE() << where << ": stored byte 0x" << std::hex << off << " host 0x"
                                  << int(want[off]) << ", emulator 0x" << int(got[off]);
                    ok = false;
                    break;
                }
            }
            // EBX, ESP and EBP are not compared: EBX is the base pointer, and the emulator has its
            // own stack address. A register that a program never touches is 0 on both sides.
            for (int r : {R_EAX, R_ECX, R_EDX, R_ESI, R_EDI}) {
                if (o.regs.r[r] != out.r[r]) {
                    ADD_FAILURE() << where << ": register " << r << " host 0x" << std::hex
                                  << o.regs.r[r] << ", emulator 0x" << out.r[r];
                    ok = false;
                }
            }
            // The messages print the full flags of both sides, though only the masked bits decide.
            if ((o.regs.eflags & p.flags_mask) != (out.eflags & p.flags_mask)) {
                ADD_FAILURE() << where << ": flags host 0x" << std::hex << o.regs.eflags
                              << ", emulator 0x" << out.eflags;
                ok = false;
            }
            // Counts rounds and not messages, so a round that differs in data, registers and flags
            // uses up one of the three allowed failures.
            if (!ok) {
                failures++;
            }
        }
    }
    // Printed and not failed, so the test can pass on such a host while the output still names
    // what was not covered.
    if (!left_out.empty()) {
        printf("not checked, the host lacks their extension: %s\n", left_out.c_str());
    }
}

} // namespace
