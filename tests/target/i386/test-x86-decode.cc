// The x86 decoder's refusals and prefix rules, and the integer, data-movement
// and shift/bit translators' edge cases, run as guest snippets on the test
// machine.  Every snippet ends in UD2 at a known offset (AT), so a run that
// reaches it stops with #UD there; a refused instruction stops with its
// exception at offset 0.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "target/i386/x86-fixture.h"
#include "target/i386/x86-snippet.h"

namespace {

// Most tests here set registers and memory from the host, run a short guest program until it
// stops, and compare the registers, flags, memory or fault it leaves. runs_to_end appends a UD2
// and checks that this one ended the run; run_snippet hands back the raw stop for tests that
// expect a fault at a chosen offset. A few tests start and run the machine by hand because they
// change its state in between. Tables drive the refusals, the accepted encodings and the LOCK
// comparisons. Register numbers follow the x86 encoding: 0 to 7 are EAX, ECX, EDX, EBX, ESP, EBP,
// ESI, EDI.
constexpr uint32_t kEnd = 0x80; // offset of the closing UD2
// Scratch address for operands. It is page-aligned, so the paging tests can give this page and the
// next one access rights of their own.
constexpr uint32_t kData = 0x20000;

// Starts body and runs it until something stops it. A failed start is recorded and reported
// through ok, but the machine is still run, so a caller has to look at ok before using the result.
X86RunResult run_snippet(X86Machine &m, X86Mode mode, const std::string &body, bool *ok)
{
    ::testing::AssertionResult started = x86_start_snippet(m, mode, body);
    *ok = bool(started);
    EXPECT_TRUE(started) << body;
    // Makes a guest exception end the run, with its vector and EIP in the result; the checks in
    // this file depend on that.
    m.trap_exceptions(true);
    return m.run();
}

// Runs body followed by UD2 at offset end and expects it to get there.
::testing::AssertionResult runs_to_end(X86Machine &m, X86Mode mode, const std::string &body,
                                       uint32_t end = kEnd)
{
    bool ok = false;
    // The offset goes into the text in decimal, 0x80 as AT 128, and body has to fit below it.
    X86RunResult r = run_snippet(m, mode, body + "\nAT " + std::to_string(end) + "\nud2\n", &ok);
    if (!ok) {
        return ::testing::AssertionFailure() << "did not assemble";
    }
    // Vector 6 alone would prove nothing, since a refused instruction raises #UD as well. The EIP
    // tells the closing UD2 from an early stop: with end 0x80, a #UD at offset 0 counts as a
    // failure.
    if (r.stop != X86Stop::Exception || r.vector != 6 || r.eip != x86_snippet_eip(mode, end)) {
        return ::testing::AssertionFailure()
               << x86_stop_name(r.stop) << " vector " << r.vector << " at eip 0x" << std::hex
               << r.eip << " (end 0x" << x86_snippet_eip(mode, end) << ")";
    }
    return ::testing::AssertionSuccess();
}

uint32_t arith_flags(X86Machine &m)
{
    // 0x8d5 picks OF (0x800), SF (0x80), ZF (0x40), AF (0x10), PF (0x04) and CF (0x01); IF, DF and
    // the system bits are left out.
    return m.eflags() & 0x8d5;
}

// ---------------------------------------------------------------------------
// Refusals: the exception at the instruction's first byte.

struct RefusalCase {
    // Becomes part of the test's name, so googletest needs it to be unique within the table and
    // made of letters and digits. The same holds for the other case tables.
    const char *name;
    // The CPU model decides which features exist: the same popcnt is refused on pentium3 and
    // accepted on Haswell.
    const char *model;
    X86Mode mode;
    const char *body;
    // Expected exception: 0 is #DE, 6 is #UD and 13 is #GP.
    int vector;
};

// googletest finds this overload by argument-dependent lookup and prints the name in failure
// messages; without it the struct would show up as raw bytes.
void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class DecodeRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A fault reports the EIP of the first byte of its instruction, prefixes included, so offset 0 is
// right even for a row with fifteen prefixes before the opcode. The refused instruction has to
// come first in a row's body.
TEST_P(DecodeRefusal, RaisesAtTheInstructionStart)
{
    const RefusalCase &c = GetParam();
    X86Machine m(16 << 20, c.model);
    // Memory forms in the table address [eax]. A usable address there leaves the encoding, not the
    // operand, as the cause of the exception.
    m.reg(0) = kData;
    bool ok = false;
    X86RunResult r = run_snippet(m, c.mode, std::string(c.body) + "\nAT 0x80\nud2\n", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, c.vector);
    EXPECT_EQ(r.eip, x86_snippet_eip(c.mode, 0)) << std::hex << r.eip;
    // #GP carries an error code and #UD does not, so it is compared for vector 13 alone. None of
    // these faults concerns a selector, which makes the code 0.
    if (c.vector == 13) {
        EXPECT_EQ(r.error_code, 0);
    }
}

// Many rows differ only in the ModR/M byte, read as mod (2 bits), reg (3) and rm (3). In F6 C8 the
// byte C8 is 11 001 000: a register operand with reg = 1, hence Group3Reg1. In C5 F8 90 C0, 16-bit
// modes read F8 as a ModR/M byte with mod = 3, a register operand that LDS cannot take, while
// 32-bit protected mode reads it as part of a VEX prefix.
const RefusalCase refusal_cases[] = {
    // LOCK rules.
    {"LockAddToRegister", "pentium3", X86Mode::Kernel, "db 0xf0, 0x01, 0xc0", 6},
    {"LockOrRegFromMemory", "pentium3", X86Mode::Kernel, "db 0xf0, 0x0b, 0x00", 6},
    {"LockIncRegister", "pentium3", X86Mode::Kernel, "db 0xf0, 0x40", 6},
    {"LockNegRegister", "pentium3", X86Mode::Kernel, "db 0xf0, 0xf7, 0xd8", 6},
    {"LockNotRegister", "pentium3", X86Mode::Kernel, "db 0xf0, 0xf6, 0xd0", 6},
    {"LockBtsRegister", "pentium3", X86Mode::Kernel, "db 0xf0, 0x0f, 0xab, 0xc0", 6},
    {"LockBtImmRegister", "pentium3", X86Mode::Kernel, "db 0xf0, 0x0f, 0xba, 0xe0, 3", 6},
    {"LockCmpxchgRegister", "pentium3", X86Mode::Kernel, "db 0xf0, 0x0f, 0xb1, 0xd8", 6},
    {"LockNop", "pentium3", X86Mode::Kernel, "db 0xf0, 0x90", 6},
    {"LockPopcnt", "Haswell", X86Mode::Kernel, "db 0xf0, 0xf3, 0x0f, 0xb8, 0xc0", 6},
    // Unknown opcodes.
    {"F1", "pentium3", X86Mode::Kernel, "db 0xf1", 6},
    {"Ud1", "pentium3", X86Mode::Kernel, "db 0x0f, 0xb9, 0xc0", 6},
    {"Ud0", "pentium3", X86Mode::Kernel, "db 0x0f, 0xff, 0xc0", 6},
    {"TwoByte0F04", "pentium3", X86Mode::Kernel, "db 0x0f, 0x04", 6},
    {"TwoByte0FA6", "pentium3", X86Mode::Kernel, "db 0x0f, 0xa6", 6},
    {"Group3Reg1", "pentium3", X86Mode::Kernel, "db 0xf6, 0xc8, 0x00", 6},
    {"Group4Reg2", "pentium3", X86Mode::Kernel, "db 0xfe, 0xd0", 6},
    {"Group5Reg7", "pentium3", X86Mode::Kernel, "db 0xff, 0xf8", 6},
    {"Group8Reg0", "pentium3", X86Mode::Kernel, "db 0x0f, 0xba, 0xc0, 5", 6},
    // Unknown x87 encodings.
    {"X87D9D1", "pentium3", X86Mode::Kernel, "db 0xd9, 0xd1", 6},
    {"X87D9EF", "pentium3", X86Mode::Kernel, "db 0xd9, 0xef", 6},
    {"X87DBE5", "pentium3", X86Mode::Kernel, "db 0xdb, 0xe5", 6},
    {"X87DDMemReg5", "pentium3", X86Mode::Kernel, "db 0xdd, 0x28", 6},
    // FCMOVcc and FCOMI need the CMOV feature.
    {"FcmovWithoutCmov", "486", X86Mode::Kernel, "db 0xda, 0xc1", 6},
    {"FcomiWithoutCmov", "486", X86Mode::Kernel, "db 0xdb, 0xf1", 6},
    // SSE without CR4.OSFXSR; an encoding of the 0F 38 map that is none.
    {"Sse", "pentium3", X86Mode::Kernel, "db 0x0f, 0x28, 0xc1", 6},
    {"Map0F38", "Haswell", X86Mode::Kernel, "db 0xf3, 0x0f, 0x38, 0xf0, 0x00", 6},
    // VEX: with a legacy prefix, an unknown map, and on an SSE opcode.
    {"VexAfter66", "Haswell", X86Mode::Kernel, "db 0x66, 0xc5, 0xf8, 0x77", 6},
    {"VexMap0", "Haswell", X86Mode::Kernel, "db 0xc4, 0xe0, 0x78, 0x10, 0xc0", 6},
    {"VexMap4", "Haswell", X86Mode::Kernel, "db 0xc4, 0xe4, 0x78, 0x10, 0xc0", 6},
    {"VexSse", "Haswell", X86Mode::Kernel, "db 0xc5, 0xf8, 0x28, 0xc1", 6},
    // Illegal encodings of the families.
    {"MovToCs", "pentium3", X86Mode::Kernel, "db 0x8e, 0xc8", 6},
    {"MovFromSeg6", "pentium3", X86Mode::Kernel, "db 0x8c, 0xf0", 6},
    {"LeaRegister", "pentium3", X86Mode::Kernel, "db 0x8d, 0xc0", 6},
    {"BoundRegister", "pentium3", X86Mode::Kernel, "db 0x62, 0xc0", 6},
    {"LesRegisterReal", "pentium3", X86Mode::Real, "db 0xc4, 0xc0", 6},
    {"C5IsLdsInRealMode", "Haswell", X86Mode::Real, "db 0xc5, 0xf8, 0x90, 0xc0", 6},
    {"C5IsLdsInVm86Mode", "Haswell", X86Mode::Vm86, "db 0xc5, 0xf8, 0x90, 0xc0", 6},
    {"LssRegister", "pentium3", X86Mode::Kernel, "db 0x0f, 0xb2, 0xc0", 6},
    {"Cmpxchg8bRegister", "pentium3", X86Mode::Kernel, "db 0x0f, 0xc7, 0xc8", 6},
    {"Cmpxchg8bReg2", "pentium3", X86Mode::Kernel, "db 0x0f, 0xc7, 0x10", 6},
    {"PrefetchRegister", "pentium3", X86Mode::Kernel, "db 0x0f, 0x0d, 0xc0", 6},
    {"PrefetchHintRegister", "pentium3", X86Mode::Kernel, "db 0x0f, 0x18, 0xc0", 6},
    {"PopcntWithoutF3", "Haswell", X86Mode::Kernel, "db 0x0f, 0xb8, 0xc0", 6},
    {"PopcntWithF2", "Haswell", X86Mode::Kernel, "db 0xf2, 0x0f, 0xb8, 0xc0", 6},
    {"MovntiRegister", "Haswell", X86Mode::Kernel, "db 0x0f, 0xc3, 0xc0", 6},
    // Feature gates.
    {"CmovWithoutCmov", "486", X86Mode::Kernel, "cmove eax, ecx", 6},
    {"Cmpxchg8bWithoutCx8", "486", X86Mode::Kernel, "cmpxchg8b [eax]", 6},
    {"PopcntWithoutPopcnt", "pentium3", X86Mode::Kernel, "popcnt eax, ecx", 6},
    {"MovntiWithoutSse2", "pentium3", X86Mode::Kernel, "movnti [eax], ecx", 6},
    // Privilege.
    {"CliAtCpl3", "pentium3", X86Mode::User, "cli", 13},
    {"StiAtCpl3", "pentium3", X86Mode::User, "sti", 13},
    {"PushfVm86Iopl0", "pentium3", X86Mode::Vm86, "pushf", 13},
    {"PopfVm86Iopl0", "pentium3", X86Mode::Vm86, "popf", 13},
    {"CliVm86Iopl0", "pentium3", X86Mode::Vm86, "cli", 13},
    // AAM with base 0 divides by zero.
    {"Aam0", "pentium3", X86Mode::Kernel, "db 0xd4, 0x00", 0},
    // Sixteen bytes: fifteen prefixes and the opcode.
    {"SixteenBytes", "pentium3", X86Mode::Kernel, "times 15 db 0x66\nnop", 13},
    {"SixteenBytesRepeatedSegments", "pentium3", X86Mode::Kernel, "times 15 db 0x3e\nnop", 13},
};

INSTANTIATE_TEST_SUITE_P(Refusals, DecodeRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Encodings the decoder accepts (some beyond the architecture).

struct AcceptCase {
    const char *name;
    const char *model;
    X86Mode mode;
    const char *body;
};

void PrintTo(const AcceptCase &c, std::ostream *os)
{
    *os << c.name;
}

class DecodeAccept : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(DecodeAccept, RunsThrough)
{
    const AcceptCase &c = GetParam();
    X86Machine m(16 << 20, c.model);
    // Memory operands in the accepted rows use [eax] or [ebx], so both point at the scratch page;
    // a stray address could fault and look like a refusal.
    m.reg(0) = kData;
    m.reg(3) = kData;
    EXPECT_TRUE(runs_to_end(m, c.mode, c.body));
}

// Several rows are the counterparts of refusals above: fourteen prefixes and a NOP make fifteen
// bytes, the longest length allowed, and the feature rows repeat the gated instructions on a model
// that has the feature. In C6 F8 12 the reg field is 7 where the architecture defines 0, and the
// row expects it to be ignored.
const AcceptCase accept_cases[] = {
    {"FifteenBytes", "pentium3", X86Mode::Kernel, "times 14 db 0x66\nnop"},
    {"LockMovIsPlainMov", "pentium3", X86Mode::Kernel, "db 0xf0, 0x8b, 0x00"},
    {"LockCmpMemory", "pentium3", X86Mode::Kernel, "db 0xf0, 0x39, 0x00"},
    {"LockCmpRegister", "pentium3", X86Mode::Kernel, "db 0xf0, 0x39, 0xc0"},
    {"LockBtMemory", "pentium3", X86Mode::Kernel, "db 0xf0, 0x0f, 0xa3, 0x00"},
    {"LockXaddRegister", "pentium3", X86Mode::Kernel, "db 0xf0, 0x0f, 0xc1, 0xc0"},
    {"LockAddMemory", "pentium3", X86Mode::Kernel, "lock add [eax], ecx"},
    {"LockIncMemory", "pentium3", X86Mode::Kernel, "lock inc dword [eax]"},
    {"LockShiftIgnored", "pentium3", X86Mode::Kernel, "db 0xf0, 0xd1, 0xe0"},
    {"Opcode82", "pentium3", X86Mode::Kernel, "db 0x82, 0xc0, 0x01"},
    {"Salc", "pentium3", X86Mode::Kernel, "db 0xd6"},
    {"C6IgnoresReg", "pentium3", X86Mode::Kernel, "db 0xc6, 0xf8, 0x12"},
    {"PrefetchHintReg4Register", "pentium3", X86Mode::Kernel, "db 0x0f, 0x18, 0xe0"},
    {"MultiByteNop", "pentium3", X86Mode::Kernel, "db 0x0f, 0x1f, 0x84, 0x00, 0, 0, 0, 0"},
    {"HintNopAnyRegister", "pentium3", X86Mode::Kernel, "db 0x0f, 0x19, 0xc0"},
    {"BswapWith66", "pentium3", X86Mode::Kernel, "db 0x66, 0x0f, 0xc8"},
    {"C5WithMemoryModrmIsLdsIn32BitCode", "pentium3", X86Mode::Kernel, "lds eax, [ebx]"},
    {"CmovWithCmov", "pentium3", X86Mode::Kernel, "cmove eax, ecx"},
    {"Cmpxchg8bWithCx8", "pentium3", X86Mode::Kernel, "cmpxchg8b [eax]"},
    {"PopcntWithPopcnt", "Haswell", X86Mode::Kernel, "popcnt eax, ecx"},
    {"MovntiWithSse2", "Haswell", X86Mode::Kernel, "movnti [eax], ecx"},
    {"Aad0", "pentium3", X86Mode::Kernel, "db 0xd5, 0x00"},
    {"CpuidWithoutFeatures", "486", X86Mode::Kernel, "cpuid"},
    {"PushfPopfAtCpl0", "pentium3", X86Mode::Kernel, "pushf\npopf"},
};

INSTANTIATE_TEST_SUITE_P(Accepted, DecodeAccept, ::testing::ValuesIn(accept_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Prefixes and sizes.

TEST(DecodePrefixes, RepeatedOperandSizePrefixIsOneSixteenBitNop)
{
    // The upper half of EAX is the witness. If the second 66 switched back to 32 bits, B8 would
    // take four immediate bytes and overwrite 0x1111 too.
    X86Machine m;
    m.reg(0) = 0x11112222;
    // 66 66 90 is a NOP; 66 66 B8 iw loads AX only.
    EXPECT_TRUE(
        runs_to_end(m, X86Mode::Kernel, "db 0x66, 0x66, 0x90\ndb 0x66, 0x66, 0xb8, 0x34, 0x12"));
    EXPECT_EQ(m.reg(0), 0x11111234u);
}

// The two overrides select different memory: through ES, based at 0x1000, the load would find
// 0xbbbbbbbb, and through DS it finds 0xaaaaaaaa. The DS prefix comes second, so the expected
// value is that of DS.
TEST(DecodePrefixes, LastSegmentOverrideWins)
{
    X86Machine m;
    m.write32(kData, 0xaaaaaaaa);
    m.write32(kData + 0x1000, 0xbbbbbbbb);
    m.reg(0) = kData;
    // Started by hand because ES has to be rebased between the start and the run, and runs_to_end
    // leaves no room for that. The new ES borrows the flags that DS has by then.
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, "db 0x26, 0x3e, 0x8b, 0x18\nAT 0x80\nud2"));
    // ES based at 0x1000, DS flat.
    m.load_seg(R_ES, X86_SEL_DATA32, 0x1000, 0xffffffff, m.env()->segs[R_DS].flags);
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.vector, 6);
    EXPECT_EQ(m.reg(3), 0xaaaaaaaau);
}

// ModR/M 18 means [eax] only with 32-bit addressing; under 16-bit addressing the same byte is
// [bx+si]. The 67 prefix thus picks the address and the 66 prefix the width of the load.
TEST(DecodePrefixes, SixteenBitCodeWithBothSizePrefixesLoadsThirtyTwoBits)
{
    X86Machine m;
    m.write32(kData, 0x89abcdef);
    m.reg(0) = kData;
    m.reg(3) = 0;
    // 66 67 8B 18: mov ebx, [eax] in 16-bit code (DS = 0).
    EXPECT_TRUE(runs_to_end(m, X86Mode::Real, "db 0x66, 0x67, 0x8b, 0x18"));
    EXPECT_EQ(m.reg(3), 0x89abcdefu);
}

TEST(DecodePrefixes, OperandSizePrefixIn32BitCodeLoadsSixteenBits)
{
    X86Machine m;
    m.write32(kData, 0x89abcdef);
    m.reg(0) = kData;
    // The upper half shows the width of the load: a 16-bit MOV replaces 0x1111 in the low word by
    // 0xcdef and keeps the rest.
    m.reg(3) = 0x11111111;
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "db 0x66, 0x8b, 0x18"));
    EXPECT_EQ(m.reg(3), 0x1111cdefu);
}

// The payload byte F9 is 1111 1001, whose two lowest bits 01 stand for a 66 prefix. MOVZX then
// writes AX alone: AL = 0x80 gives 0x0080 under the kept 0x1234, where a 32-bit MOVZX would have
// left 0x00000080.
TEST(DecodePrefixes, VexOnAnIntegerOpcodeKeepsOnlyItsImpliedPrefix)
{
    X86Machine m(16 << 20, "Haswell");
    m.reg(0) = 0x12345680;
    m.reg(1) = 0;
    // C5 F9 (pp = 1: operand size 16) B6 C0: movzx ax, al; C5 F8 90 C1
    // (no implied prefix): seto cl.
    EXPECT_TRUE(
        runs_to_end(m, X86Mode::Kernel, "db 0xc5, 0xf9, 0xb6, 0xc0\ndb 0xc5, 0xf8, 0x90, 0xc1"));
    EXPECT_EQ(m.reg(0), 0x12340080u);
    EXPECT_EQ(m.reg(1), 0u);
}

TEST(DecodePrefixes, BothRepeatPrefixesMakeCmpsRepne)
{
    X86Machine m;
    for (uint32_t i = 0; i < 4; i++) {
        m.write8(kData + i, 0x41);
        m.write8(kData + 0x100 + i, 0x41);
    }
    // Three rounds are allowed, so the count left over tells the prefixes apart: REPNE stops with
    // 2 left, while REPE would run the equal bytes down to 0.
    m.reg(1) = 3;
    m.reg(6) = kData;
    m.reg(7) = kData + 0x100;
    // Equal bytes: REPNE stops after the first element, REPE would not.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "cld\ndb 0xf3, 0xf2, 0xa6"));
    EXPECT_EQ(m.reg(1), 2u);
    EXPECT_EQ(m.reg(6), kData + 1);
}

TEST(DecodePrefixes, C4AndC5AreLesAndLdsIn16BitCode)
{
    X86Machine m;
    // A far pointer 2345:6789 at DS:0x100 (DS = 0 in real mode).
    m.write16(0x100, 0x6789);
    // A far pointer keeps its offset in the low word and its selector in the word above. In real
    // mode the segment base is the selector times 16, hence 0x23450 below.
    m.write16(0x102, 0x2345);
    m.reg(3) = 0x100;
    // C4 07 is LES AX, [BX] (ModR/M 07: [bx]); C5 C0-like bytes with the top
    // bits set would be register forms and illegal here.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Real, "db 0xc4, 0x07"));
    EXPECT_EQ(m.reg(0) & 0xffff, 0x6789u);
    EXPECT_EQ(m.env()->segs[R_ES].selector, 0x2345u);
    EXPECT_EQ(m.env()->segs[R_ES].base, 0x23450u);
}

// ---------------------------------------------------------------------------
// Integer and data-movement edge cases.

TEST(Arith, XorIdiomSetsZeroAndParityWithoutReading)
{
    X86Machine m;
    m.reg(0) = 0x12345678;
    m.reg(1) = 0x0000ff00;
    // STC comes first so that the clear CF in the result must come from XOR. CH is register number
    // 5 in byte instructions, and clearing it must affect bits 8 to 15 of ECX; 0xff00 there
    // becomes 0.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "stc\nxor eax, eax\nxor ch, ch"));
    EXPECT_EQ(m.reg(0), 0u);
    EXPECT_EQ(m.reg(1), 0u);
    EXPECT_EQ(arith_flags(m), 0x44u);
}

TEST(Arith, AdcTakesTheCarryOfAPrecedingSub)
{
    X86Machine m;
    m.reg(0) = 1;
    m.reg(1) = 2;
    m.reg(2) = 10;
    // 1 - 2 borrows and sets CF, so ADC computes 10 + 0 + 1 = 11.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "sub eax, ecx\nadc edx, 0"));
    EXPECT_EQ(m.reg(2), 11u);
}

TEST(Arith, LockNegOnMemoryLeavesTheFlagsOfNegOnARegister)
{
    // Filled inside the inner block, whose end destroys the first machine before the second is
    // created; the flags have to outlive it.
    uint32_t locked_flags;
    {
        X86Machine m;
        // 0x80000000 is its own negation, which is the one 32-bit value for which NEG sets OF. CF
        // is set as well because the operand is not zero, and PF because the low byte is 0.
        m.write32(kData, 0x80000000);
        m.reg(0) = kData;
        EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "lock neg dword [eax]"));
        EXPECT_EQ(m.read32(kData), 0x80000000u);
        locked_flags = arith_flags(m);
    }
    X86Machine m;
    m.reg(1) = 0x80000000;
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "neg ecx"));
    EXPECT_EQ(m.reg(1), 0x80000000u);
    EXPECT_EQ(arith_flags(m), locked_flags);
    EXPECT_EQ(locked_flags, 0x885u); // OF SF PF CF
}

TEST(Arith, ThreeOperandImulSetsCarryWhenTheProductOverflows)
{
    X86Machine m;
    m.reg(3) = 200;
    // 200 * 300 is 60000, or 0xea60, which exceeds the signed 16-bit maximum of 32767. The low
    // word is kept, and CF and OF (0x801) report the loss.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "imul ax, bx, 300"));
    EXPECT_EQ(m.reg(0) & 0xffff, (200u * 300u) & 0xffff);
    EXPECT_EQ(m.eflags() & 0x801, 0x801u);
}

TEST(Arith, CmpxchgWithAFailingComparisonLoadsTheAccumulator)
{
    X86Machine m;
    m.write32(kData, 7);
    m.reg(0) = 5;
    m.reg(1) = 9;
    m.reg(3) = kData;
    // EAX = 5 differs from the 7 in memory, so EAX receives the 7, ZF is cleared and the 9 in ECX
    // goes nowhere.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "cmpxchg [ebx], ecx"));
    EXPECT_EQ(m.read32(kData), 7u);
    EXPECT_EQ(m.reg(0), 7u);
    EXPECT_EQ(m.eflags() & 0x40, 0u);
}

// Identity paging of the first 4 MiB with the page at kData read-only, the
// one after it not present, and CR0.WP set, so that supervisor writes to
// kData fault.
const char *kReadOnlyDataPaging =
    "mov eax, 0x100000\nmov cr3, eax\nmov eax, cr0\nor eax, 0x80010000\nmov cr0, eax\n";

// Builds one page directory entry and one table of 1024 entries, which covers 4 MiB. Paging starts
// only when the guest runs kReadOnlyDataPaging, so this has to be called before the run. The
// entries lack the user bit, so the mapping serves supervisor code alone.
void map_data_read_only(X86Machine &m)
{
    // The tables lie above the fixture's descriptor tables and stacks.
    m.write32(0x100000, 0x101000 | 3);
    for (uint32_t i = 0; i < 1024; i++) {
        uint32_t page = i << 12;
        // The low bits are present (1) and writable (2): 3 for ordinary pages, 1 for the page at
        // kData, and an entry of 0 for the page after it.
        m.write32(0x101000 + 4 * i, page == kData + 0x1000 ? 0 : page | (page == kData ? 1 : 3));
    }
}

TEST(Arith, CmpxchgThatFailsStillWritesAndFaultsOnAReadOnlyPage)
{
    X86Machine m;
    map_data_read_only(m);
    // Written from the host before the guest turns paging on, so the read-only page can still be
    // filled.
    m.write32(kData, 7);
    bool ok = false;
    // EAX and ECX are loaded by guest code after the paging setup, because that setup uses EAX
    // itself and would destroy a value placed there beforehand. The tested instruction gets the
    // fixed offset 0x40, so the fault address does not depend on the length of the setup.
    X86RunResult r = run_snippet(m, X86Mode::Kernel,
                                 std::string(kReadOnlyDataPaging) +
                                     "mov eax, 5\nmov ecx, 9\nAT 0x40\ncmpxchg [0x20000], ecx\n"
                                     "AT 0x80\nud2",
                                 &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r.vector, 14);
    EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40));
    EXPECT_EQ(r.error_code, 3); // present, write
    // The accumulator changes only after the store.
    EXPECT_EQ(m.reg(0), 5u);
}

TEST(DataMov, CmovReadsItsMemoryOperandEvenWhenTheConditionIsFalse)
{
    X86Machine m;
    map_data_read_only(m);
    bool ok = false;
    // OR with 1 gives a nonzero result and so clears ZF, which makes the CMOVE condition false.
    // The address 0x21000 is the absent page after kData, and the load must fault although its
    // value would be dropped.
    X86RunResult r = run_snippet(m, X86Mode::Kernel,
                                 std::string(kReadOnlyDataPaging) +
                                     "or eax, 1\nAT 0x40\ncmove ecx, [0x21000]\nAT 0x80\nud2",
                                 &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r.vector, 14);
    EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40));
    EXPECT_EQ(r.error_code, 0); // not present, read
}

// Runs body at offset 0x40 with the paging of kReadOnlyDataPaging on and
// ESP = esp; UD2 follows at 0x80.
X86RunResult run_paged_on_stack(X86Machine &m, uint32_t esp, const char *body, bool *ok)
{
    // ESP is loaded by guest code because run_snippet starts and runs in one call, leaving the
    // caller no moment to set it in between.
    return run_snippet(m, X86Mode::Kernel,
                       std::string(kReadOnlyDataPaging) + "mov esp, " + std::to_string(esp) +
                           "\nAT 0x40\n" + body + "\nAT 0x80\nud2",
                       ok);
}

TEST(DataMov, FaultingStackStoresLeaveEspUnchanged)
{
    struct Case {
        const char *body;
        uint32_t esp;
    };
    // PUSHAD from 0x20010 covers 0x1fff0 to 0x2000f, so part of its frame lies in the writable
    // page below. It must still leave ESP at 0x20010. In the POP row the stack read at 0x6000
    // succeeds and the store faults, so ESP must not move until the store is done.
    const Case cases[] = {
        {"push ecx", kData + 0x10}, // the stack lies in the read-only page
        {"pushad", kData + 0x10},
        {"pop dword [0x20004]", 0x6000},  // the destination is read-only
        {"push dword [0x21000]", 0x6000}, // the source is not present
    };
    for (const Case &c : cases) {
        X86Machine m;
        map_data_read_only(m);
        bool ok = false;
        X86RunResult r = run_paged_on_stack(m, c.esp, c.body, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(r.vector, 14) << c.body;
        EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40)) << c.body;
        EXPECT_EQ(m.reg(4), c.esp) << c.body;
    }
}

TEST(DataMov, FaultingStoresLeaveThePreviousFlagsAndRegisters)
{
    // These are read-modify-write or store forms, so computed flags and register results must wait
    // for the store. ECX serves as operand, shift count and bit offset: CL = 0x78 masks to 24, a
    // nonzero count. As the bit offset of BTS, 0x12345678 moves the access to 0x2488acc, beyond
    // the 4 MiB that are mapped, which also ends in a page fault.
    const char *bodies[] = {
        "add dword [0x20000], 5",   "sbb byte [0x20000], cl",      "inc dword [0x20000]",
        "neg word [0x20000]",       "shl dword [0x20000], cl",     "rol byte [0x20000], 3",
        "shrd [0x20000], ecx, 4",   "bts [0x20000], ecx",          "xadd [0x20000], ecx",
        "setc byte [0x20000]",      "lock add [0x20000], ecx",     "lock xadd [0x20000], ecx",
        "lock cmpxchg8b [0x20000]", "lock bts dword [0x20000], 1",
    };
    for (const char *body : bodies) {
        X86Machine m;
        map_data_read_only(m);
        m.reg(1) = 0x12345678;
        bool ok = false;
        // CMP leaves ZF PF set, CF SF OF AF clear.
        X86RunResult r = run_snippet(m, X86Mode::Kernel,
                                     std::string(kReadOnlyDataPaging) +
                                         "mov cl, 0x78\ncmp eax, eax\n"
                                         "AT 0x40\n" +
                                         body + "\nAT 0x80\nud2",
                                     &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(r.vector, 14) << body;
        EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40)) << body;
        // 0x44 is the ZF and PF left by the CMP, so flags stored ahead of the faulting write would
        // show here.
        EXPECT_EQ(arith_flags(m), 0x44u) << body;
        // Catches an XADD that hands the old memory value to ECX before its store has succeeded.
        EXPECT_EQ(m.reg(1), 0x12345678u) << body;
    }
}

// The accumulator is compared with itself, so the instruction cannot fail here. The new value must
// be the last write to EAX, giving 9.
TEST(Arith, CmpxchgSameRegisterAsAccumulator)
{
    X86Machine m;
    m.reg(0) = 5;
    m.reg(1) = 9;
    // Equal: EAX gets the new value.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "cmpxchg eax, ecx"));
    EXPECT_EQ(m.reg(0), 9u);
    EXPECT_EQ(m.eflags() & 0x40, 0x40u);
}

// XADD writes the old destination to the source and the sum to the destination. With one register
// for both, the sum has to be written last: 5 + 5 = 10, where the other order would leave 5.
TEST(Arith, XaddSameRegisterKeepsTheSum)
{
    X86Machine m;
    m.reg(0) = 5;
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "xadd eax, eax"));
    EXPECT_EQ(m.reg(0), 10u);
}

TEST(Arith, Cmpxchg8bSwapsOnEqual)
{
    X86Machine m;
    m.write32(kData, 0x11111111);
    m.write32(kData + 4, 0x22222222);
    // The low halves, EAX and EBX, belong to the dword at kData, and the high halves, EDX and ECX,
    // to the dword at kData + 4.
    m.reg(0) = 0x11111111; // EDX:EAX compare value
    m.reg(2) = 0x22222222;
    m.reg(3) = 0x33333333; // ECX:EBX new value
    m.reg(1) = 0x44444444;
    m.reg(6) = kData;
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "lock cmpxchg8b [esi]"));
    EXPECT_EQ(m.read32(kData), 0x33333333u);
    EXPECT_EQ(m.read32(kData + 4), 0x44444444u);
    EXPECT_EQ(m.eflags() & 0x40, 0x40u);
}

TEST(DataMov, PushEspPushesTheOldValueAndPopEspKeepsThePoppedOne)
{
    X86Machine m;
    // EBX reads back what PUSH ESP stored, which is ESP before the push, 0x6000. POP ESP must not
    // add 4 after loading, or ESP would end as 0x1238.
    EXPECT_TRUE(
        runs_to_end(m, X86Mode::Kernel, "push esp\nmov ebx, [esp]\npush dword 0x1234\npop esp"));
    EXPECT_EQ(m.reg(3), 0x6000u);
    EXPECT_EQ(m.reg(4), 0x1234u);
}

TEST(DataMov, PopToEspRelativeMemoryUsesTheAdvancedEsp)
{
    X86Machine m;
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel,
                            "push dword 0xaaaa\npush dword 0xbbbb\npush dword 0xcccc\n"
                            "pop dword [esp+4]"));
    // ESP was 0x5ff4 with 0xcccc on top; the store goes to 0x5ff8 + 4.
    EXPECT_EQ(m.reg(4), 0x5ff8u);
    EXPECT_EQ(m.read32(0x5ffc), 0xccccu);
    // Using the old ESP for the address would have stored to 0x5ff4 + 4 = 0x5ff8 and replaced
    // 0xbbbb; the correct store replaces 0xaaaa instead.
    EXPECT_EQ(m.read32(0x5ff8), 0xbbbbu);
}

TEST(DataMov, EnterWithoutLevelIsPushMovSub)
{
    X86Machine m;
    m.reg(5) = 0x1111;
    // The push moves ESP from 0x6000 to 0x5ffc, which becomes EBP; the 8 bytes of locals then take
    // ESP down to 0x5ff4.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "enter 8, 0"));
    EXPECT_EQ(m.read32(0x5ffc), 0x1111u);
    EXPECT_EQ(m.reg(5), 0x5ffcu);
    EXPECT_EQ(m.reg(4), 0x5ff4u);
}

TEST(DataMov, EnterLevelIsTakenModulo32)
{
    X86Machine m;
    m.reg(5) = 0x1111;
    // Level 33 acts as level 1: the old EBP, then the new frame pointer.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "db 0xc8, 0x04, 0x00, 33"));
    EXPECT_EQ(m.read32(0x5ffc), 0x1111u);
    EXPECT_EQ(m.read32(0x5ff8), 0x5ffcu);
    EXPECT_EQ(m.reg(5), 0x5ffcu);
    EXPECT_EQ(m.reg(4), 0x5ff8u - 4);
}

// ENTER checks that its final stack pointer can be written before it
// changes anything: a frame reaching into a read-only or absent page faults
// at the instruction with ESP and EBP as they were, even where no push
// touches that page.  The page below 0x21000 is read-only, the one below
// 0x23000 not present; the host CPU faults from the first byte of the
// final frame that lies in such a page.
TEST(DataMov, EnterFaultsWhenItsFinalStackPointerCannotBeWritten)
{
    struct Case {
        const char *body;
        uint32_t esp;
        int error_code; // -1: no fault
        uint32_t cr2;
    };
    const Case cases[] = {
        {"enter 0x10, 0", 0x21010, 3, 0x20ffc},
        {"enter 0x0c, 0", 0x21010, -1, 0},
        {"o16 enter 0x0f, 0", 0x21010, 3, 0x20fff},
        {"enter 9, 1", 0x21010, 3, 0x20fff},
        {"enter 8, 1", 0x21010, -1, 0},
        {"enter 0xffff, 0", 0x31000, 3, 0x20ffd},
        {"enter 0x20, 0", 0x23010, 2, 0x22fec},
    };
    for (const Case &c : cases) {
        X86Machine m;
        map_data_read_only(m);
        // Undoes the absent page of map_data_read_only: page 0x21 becomes writable, so the pushes
        // near 0x21010 succeed and the frame end alone can fault. The next line makes page 0x22
        // absent for the row that starts at 0x23010.
        m.write32(0x101000 + 4 * 0x21, 0x21000 | 3);
        m.write32(0x101000 + 4 * 0x22, 0);
        m.reg(5) = 0x1111;
        bool ok = false;
        X86RunResult r = run_paged_on_stack(m, c.esp, c.body, &ok);
        ASSERT_TRUE(ok);
        // Rows without a fault run on to the UD2 at 0x80, so they stop with vector 6 there.
        if (c.error_code < 0) {
            EXPECT_EQ(r.vector, 6) << c.body;
            EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x80)) << c.body;
            continue;
        }
        EXPECT_EQ(r.vector, 14) << c.body;
        EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40)) << c.body;
        EXPECT_EQ(r.error_code, c.error_code) << c.body;
        EXPECT_EQ(m.env()->cr[2], c.cr2) << c.body;
        EXPECT_EQ(m.reg(4), c.esp) << c.body;
        EXPECT_EQ(m.reg(5), 0x1111u) << c.body;
    }
}

TEST(DataMov, LeaveRestoresTheFrame)
{
    X86Machine m;
    m.reg(5) = 0x1234;
    // LEAVE copies EBP to ESP, which drops the 64 bytes whatever their number, and then pops the
    // saved EBP, bringing ESP back to 0x6000.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "push ebp\nmov ebp, esp\nsub esp, 64\nleave"));
    EXPECT_EQ(m.reg(5), 0x1234u);
    EXPECT_EQ(m.reg(4), 0x6000u);
}

TEST(DataMov, PushaPopaRoundTripSkipsEsp)
{
    X86Machine m;
    // Gives each register a value of its own, so that a swapped pair of stack slots shows. ESP is
    // left out because the stack is in use.
    for (int r = 0; r < 8; r++) {
        if (r != 4) {
            m.reg(r) = 0x100 * uint32_t(r + 1);
        }
    }
    // From the top of the stack, PUSHAD leaves EDI, ESI, EBP and ESP, so [esp+12] is the saved
    // ESP. It is overwritten with 0 to prove that POPAD skips it. EAX and EDI are cleared so that
    // their values must come from the stack.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Real,
                            "pushad\nmov dword [esp+12], 0\nxor eax, eax\nxor edi, edi\npopad"));
    for (int r = 0; r < 8; r++) {
        if (r != 4) {
            EXPECT_EQ(m.reg(r), 0x100 * uint32_t(r + 1)) << r;
        }
    }
    EXPECT_EQ(m.reg(4) & 0xffff, 0x7000u);
}

TEST(DataMov, PushaWrapsWithinASixteenBitStack)
{
    X86Machine m;
    m.reg(0) = 0xabcd;
    // SP has to be changed after the start, so this test does not use runs_to_end. Eight words
    // take 16 bytes: 8 - 16 is 0xfff8 modulo 0x10000.
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Real, "pusha\nAT 0x80\nud2"));
    m.reg(4) = 0x0008; // SP = 8: the pushes wrap to 0xfff8..0xffff
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    ASSERT_EQ(r.vector, 6);
    EXPECT_EQ(m.reg(4) & 0xffff, 0xfff8u);
    EXPECT_EQ(m.read16(0x0006), 0xabcdu); // AX at SP - 2
}

TEST(DataMov, XlatWrapsAtSixtyFourKilobytesWithSixteenBitAddresses)
{
    X86Machine m;
    m.write8(0x0001, 0x5a);
    m.reg(3) = 0xffff;
    m.reg(0) = 2;
    // BX + AL is 0xffff + 2 = 0x10001, which 16-bit addressing cuts to 0x0001, where the 0x5a
    // lies.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Real, "xlatb"));
    EXPECT_EQ(m.reg(0) & 0xff, 0x5au);
}

TEST(DataMov, SahfLahfAndSalc)
{
    X86Machine m;
    m.reg(0) = 0xd500;
    // SAHF loads SF, ZF, AF, PF and CF from AH = 0xd5. The MOV between SAHF and LAHF must leave
    // them alone, and SALC then turns the set CF into AL = 0xff.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "sahf\nmov ebx, 0\nlahf\ndb 0xd6"));
    EXPECT_EQ(m.reg(0), 0xd7ffu); // AH = flags | 2, AL = 0xff from CF
    EXPECT_EQ(arith_flags(m), 0xd5u);
}

TEST(DataMov, PopfAtCpl3CannotChangeIfOrIopl)
{
    X86Machine m;
    // 0x3200 is IF (0x200) together with IOPL 3 (0x3000). POPF at CPL 3 ignores these bits without
    // a fault, so the run reaches its end, unlike CLI and STI in the refusal table.
    EXPECT_TRUE(runs_to_end(m, X86Mode::User, "push dword 0x3200\npopf"));
    EXPECT_EQ(m.eflags() & 0x3200, 0u);
}

TEST(DataMov, SixteenBitPopfAtCpl0CannotChangeAc)
{
    X86Machine m;
    // AC is bit 18 (0x40000), out of reach of a 16-bit POPF. The first POPFD sets it, the POPFW of
    // 0 clears only low-word flags, and PUSHFD shows that AC survived.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel,
                            "push dword 0x40000\npopfd\npush word 0\npopfw\n"
                            "pushfd\npop ebx"));
    EXPECT_EQ(m.reg(3) & 0x40000, 0x40000u);
}

TEST(DataMov, MovsxFromHighByte)
{
    X86Machine m;
    // AH is 0x80 and AL is 0, so reading the wrong byte would give 0 in both results.
    m.reg(0) = 0x8000;
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "movsx ebx, ah\nmovzx ecx, ah"));
    EXPECT_EQ(m.reg(3), 0xffffff80u);
    EXPECT_EQ(m.reg(1), 0x80u);
}

TEST(DataMov, MovSegmentAndFarPointerLoadsInRealMode)
{
    X86Machine m;
    m.write16(0x200, 0x1111);
    m.write16(0x202, 0x2222);
    m.reg(6) = 0x200;
    // DS is set back to 0 before LFS, because [si] is read through DS; with DS = 0x1234 the
    // pointer would be fetched from 0x12540 instead of 0x200.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Real,
                            "mov ax, 0x1234\nmov ds, ax\nmov ax, 0\nmov ds, ax\n"
                            "lfs bx, [si]\nmov cx, fs"));
    EXPECT_EQ(m.reg(3) & 0xffff, 0x1111u);
    EXPECT_EQ(m.reg(1) & 0xffff, 0x2222u);
    EXPECT_EQ(m.env()->segs[R_FS].base, 0x22220u);
}

// With TF set a trap follows every instruction, except the one right after
// a load of SS by MOV or POP: that instruction runs in the load's shadow.
// The trap reports the EIP after the instruction it follows.
uint32_t first_trap_offset(const std::string &body)
{
    X86Machine m;
    // Zeros in AX, at 0x300 and at 0x7000 keep the segment registers loaded by the bodies at base
    // 0.
    m.reg(0) = 0;
    m.write16(0x300, 0);
    m.write16(0x302, 0);
    m.write16(0x7000, 0);
    EXPECT_TRUE(x86_start_snippet(m, X86Mode::Real, body + "\nnop\nnop\nAT 0x80\nud2"));
    // TF is set from the host, after the start and before the run, so the very first instruction
    // of body is already traced. Setting it with a guest POPF would shift the offsets.
    m.set_eflags(X86_EFLAGS_TF);
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    EXPECT_EQ(r.stop, X86Stop::Exception);
    EXPECT_EQ(r.vector, 1);
    return r.eip - x86_snippet_eip(X86Mode::Real, 0);
}

TEST(DataMov, MovAndPopSsShadowTheNextInstruction)
{
    // MOV SS, AX takes two bytes and the NOP in its shadow one, so the first trap reports 3. POP
    // SS is one byte and gives 1 + 1 = 2. MOV DS casts no shadow and traps right after its own two
    // bytes.
    EXPECT_EQ(first_trap_offset("mov ss, ax"), 3u);
    EXPECT_EQ(first_trap_offset("pop ss"), 2u); // pops the 0 at 0:7000
    EXPECT_EQ(first_trap_offset("mov ds, ax"), 2u);
    // LSS ends its block without a shadow.
    EXPECT_EQ(first_trap_offset("lss ax, [0x300]"), 5u);
}

TEST(DataMov, PushAndPopSegmentRegistersInRealMode)
{
    X86Machine m;
    // The real-mode snippet runs with CS = 0x1000, which this test passes on to ES through the
    // stack.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Real, "push cs\npop es\nmov ax, es"));
    EXPECT_EQ(m.reg(0) & 0xffff, 0x1000u);
    EXPECT_EQ(m.env()->segs[R_ES].base, 0x10000u);
}

// ---------------------------------------------------------------------------
// Shifts, rotates and bit instructions.

TEST(Shift, ZeroAndThirtyTwoCountsLeaveTheFlags)
{
    // The count is taken modulo 32, so 32 acts as 0. The CMP before the shift supplies flags that
    // a shift writing its own result would disturb.
    for (uint32_t cl : {0u, 32u}) {
        X86Machine m;
        m.reg(0) = 0x80000001;
        m.reg(1) = cl;
        m.reg(3) = 5;
        EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "cmp ebx, 7\nshl eax, cl"));
        EXPECT_EQ(m.reg(0), 0x80000001u);
        EXPECT_EQ(arith_flags(m), 0x91u) << cl; // SF AF CF of 5 - 7
    }
}

TEST(Shift, CountIsMaskedToFiveBits)
{
    X86Machine m;
    m.reg(0) = 0x80000001;
    m.reg(1) = 33;
    // 33 & 31 is 1: bit 31 moves out into CF and bit 0 moves to bit 1, leaving 2.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "shl eax, cl"));
    EXPECT_EQ(m.reg(0), 2u);
    EXPECT_EQ(m.eflags() & 1, 1u);
}

TEST(Shift, ZeroCountInADynamicBlockLeavesTheFlags)
{
    // The first instruction of a block meets a run-time kind.
    X86Machine m;
    m.reg(0) = 1;
    m.reg(1) = 0;
    // The jump ends the block that holds STC, so the SAR begins a new block, where the carry has
    // to be carried over at run time. SETC stores 1 if it came through.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "stc\njmp .n\n.n:\nsar eax, cl\nsetc bl"));
    EXPECT_EQ(m.reg(3) & 0xff, 1u);
}

TEST(Shift, RolByEightLeavesTheByteAndSetsCarryFromBitZero)
{
    X86Machine m;
    m.reg(0) = 0x81;
    // The count 8 is nonzero after masking to five bits, so CF is written even though a byte
    // rotated by 8 comes back unchanged. CLC makes sure the 1 comes from the rotate.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "clc\nrol al, 8"));
    EXPECT_EQ(m.reg(0), 0x81u);
    EXPECT_EQ(m.eflags() & 1, 1u);
}

TEST(Shift, RolByZeroChangesNothing)
{
    X86Machine m;
    m.reg(0) = 0x81;
    // Unlike the count of 8, a count of 0 must not write CF; the STC beforehand makes a wrongly
    // cleared carry visible.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "stc\nrol al, 0"));
    EXPECT_EQ(m.reg(0), 0x81u);
    EXPECT_EQ(m.eflags() & 1, 1u);
}

TEST(Shift, RotatesByVariableCount)
{
    X86Machine m;
    m.reg(0) = 0x12345678;
    m.reg(1) = 12;
    m.reg(3) = 0x1234;
    m.reg(2) = 0x81;
    // A count of 12 is three hex digits. ROR moves 678 to the top of EAX, ROL on BX equals a right
    // rotate by 4 and gives 0x4123, and on DL 12 is taken modulo 8, so 0x81 becomes 0x18.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "ror eax, cl\nrol bx, cl\nror dl, cl"));
    EXPECT_EQ(m.reg(0), 0x67812345u);
    EXPECT_EQ(m.reg(3), 0x4123u);
    EXPECT_EQ(m.reg(2), 0x18u);
}

TEST(Shift, RclRcrThroughCarry)
{
    X86Machine m;
    m.reg(0) = 0x80;
    m.reg(3) = 1;
    // Each rotate moves the old carry in and one bit out. RCL turns 0x80 with CF = 1 into 0x01
    // with CF = 1; RCR turns 1 with CF = 0 into 0 with CF = 1. SETC records each carry before the
    // next instruction changes it.
    EXPECT_TRUE(
        runs_to_end(m, X86Mode::Kernel, "stc\nrcl al, 1\nsetc cl\nclc\nrcr bl, 1\nsetc dl"));
    EXPECT_EQ(m.reg(0) & 0xff, 0x01u);
    EXPECT_EQ(m.reg(1) & 0xff, 1u);
    EXPECT_EQ(m.reg(3) & 0xff, 0u);
    EXPECT_EQ(m.reg(2) & 0xff, 1u);
}

TEST(Shift, ShldShrd)
{
    X86Machine m;
    m.reg(0) = 0x12345678;
    m.reg(3) = 0x9abcdef0;
    m.reg(1) = 8;
    m.reg(2) = 0x11223344;
    // SHLD pulls the top digit 9 of EBX in at the bottom of EAX; SHRD pulls the low byte 0xf0 of
    // EBX in at the top of EDX.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "shld eax, ebx, 4\nshrd edx, ebx, cl"));
    EXPECT_EQ(m.reg(0), 0x23456789u);
    EXPECT_EQ(m.reg(2), 0xf0112233u);
}

TEST(Shift, SixteenBitShldAboveSixteenReentersTheDestination)
{
    X86Machine m;
    m.reg(0) = 0x1234;
    m.reg(3) = 0x5678;
    // Counts above 16 shift the widened value AX:BX, so bits of AX come
    // back in.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "shld ax, bx, 20"));
    // In hex digits the value is 1234 5678 followed by 1234 again. A shift by 20 drops five
    // digits, and the next four are 6781.
    EXPECT_EQ(m.reg(0) & 0xffff, 0x6781u);
}

TEST(Bit, BtWithANegativeOffsetAddressesTheWordBelow)
{
    X86Machine m;
    m.write32(kData - 4, 0x80000000);
    m.reg(3) = kData;
    m.reg(0) = 0xffffffff;
    // Offset -1 selects bit 31 of the dword 4 bytes below kData. An unsigned reading of 0xffffffff
    // would go far above it. BTS sets a bit that is already set, so the word must stay as it was.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "bt [ebx], eax\nsetc cl\nbts [ebx], eax"));
    EXPECT_EQ(m.reg(1) & 0xff, 1u);
    EXPECT_EQ(m.read32(kData - 4), 0x80000000u);
}

TEST(Bit, BtKeepsZeroFlag)
{
    X86Machine m;
    m.reg(0) = 4;
    m.reg(3) = 2;
    // CMP sets ZF, and SETZ after BT shows it survived while CF took bit 2 of EAX. BTR clears that
    // bit, 4 to 0, and BTC flips bit 0, giving 1. The locked BTS sets bit 3 of the dword at
    // 0x5ffc.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel,
                            "cmp eax, eax\nbt eax, ebx\nsetz cl\nsetc dl\n"
                            "btr eax, ebx\nbtc eax, 0\nlock bts dword [esp-4], 3"));
    EXPECT_EQ(m.reg(1) & 0xff, 1u);
    EXPECT_EQ(m.reg(2) & 0xff, 1u);
    EXPECT_EQ(m.reg(0), 1u);
    EXPECT_EQ(m.read32(0x5ffc) & 8, 8u);
}

TEST(Bit, BsfOfZeroLeavesTheDestination)
{
    X86Machine m;
    m.reg(0) = 0x1234;
    m.reg(1) = 0;
    m.reg(3) = 0x5678;
    // With a zero source there is no bit to report. ZF says so, and the tests expect both scans to
    // leave the destination alone.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "bsf eax, ecx\nsetz dl\nbsr ebx, ecx"));
    EXPECT_EQ(m.reg(0), 0x1234u);
    EXPECT_EQ(m.reg(3), 0x5678u);
    EXPECT_EQ(m.reg(2) & 0xff, 1u);
}

TEST(Bit, BitScansFindTheEdges)
{
    X86Machine m;
    m.reg(1) = 0x00f0f000;
    // The lowest set bit is 12 and the highest 23. The 16-bit BSR sees only 0xf000, whose highest
    // bit is 15.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "bsf eax, ecx\nbsr ebx, ecx\nbsr dx, cx"));
    EXPECT_EQ(m.reg(0), 12u);
    EXPECT_EQ(m.reg(3), 23u);
    EXPECT_EQ(m.reg(2) & 0xffff, 15u);
}

TEST(Bit, TzcntAndLzcntWithTheFeatures)
{
    X86Machine m(16 << 20, "Haswell");
    m.reg(1) = 0;
    m.reg(3) = 0x10;
    EXPECT_TRUE(
        runs_to_end(m, X86Mode::Kernel, "tzcnt eax, ecx\nsetc dl\nlzcnt si, bx\ntzcnt edi, ebx"));
    EXPECT_EQ(m.reg(0), 32u);
    EXPECT_EQ(m.reg(2) & 0xff, 1u);
    EXPECT_EQ(m.reg(6) & 0xffff, 11u);
    EXPECT_EQ(m.reg(7), 4u);
}

TEST(Bit, F3BsfWithoutBmi1IsBsf)
{
    X86Machine m(16 << 20, "pentium3");
    m.reg(0) = 0x77;
    m.reg(1) = 0;
    // TZCNT is the BSF encoding with an F3 prefix. Running as BSF on a zero source it leaves EAX
    // at 0x77, where a real TZCNT would write 32.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "tzcnt eax, ecx"));
    EXPECT_EQ(m.reg(0), 0x77u);
}

TEST(Bit, PopcntAndBswap)
{
    X86Machine m(16 << 20, "Haswell");
    m.reg(1) = 0xf0f0000f;
    m.reg(3) = 0x11223344;
    // Three nibbles of four set bits make 12. POPCNT sets ZF only for a zero source, so SETZ
    // stores 0.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Kernel, "popcnt eax, ecx\nsetz dl\nbswap ebx"));
    EXPECT_EQ(m.reg(0), 12u);
    EXPECT_EQ(m.reg(2) & 0xff, 0u);
    EXPECT_EQ(m.reg(3), 0x44332211u);
}

TEST(Bit, PopcntInSixteenBitCodeIsSixteenBits)
{
    X86Machine m(16 << 20, "Haswell");
    m.reg(0) = 0xffff0000;
    m.reg(1) = 0x00ff000f;
    // CX is 0x000f and holds 4 bits; counting all of ECX would give 12. The upper half of EAX
    // stays 0xffff because the destination is AX.
    EXPECT_TRUE(runs_to_end(m, X86Mode::Real, "popcnt ax, cx"));
    EXPECT_EQ(m.reg(0), 0xffff0004u);
}

// ---------------------------------------------------------------------------
// LOCK forms: atomic operations of their own, checked against the plain
// forms (which the host-oracle test compares with the CPU) over a table of
// operands and incoming flags.

struct LockedForm {
    const char *name;
    // Run both as written and with "lock " in front, so it must be an instruction that accepts
    // LOCK. EDI is the loop index and must be kept, and a result in EAX would go uncompared.
    const char *insn; // operates on [esi] with ECX as the other operand
};

void PrintTo(const LockedForm &c, std::ostream *os)
{
    *os << c.name;
}

class LockedForms : public ::testing::TestWithParam<LockedForm> {};

// Each table uses 12 bytes per case, 288 for 24 cases, far less than the 0x10000 between the
// tables. The guest text in locked_case_body repeats 0x30000 and 0x60000 as literals, so addresses
// here and there have to change together.
constexpr uint32_t kInputs = 0x30000; // per case: operand, memory, flags
constexpr uint32_t kPlain = 0x40000;  // per case: flags, memory, ECX
constexpr uint32_t kLocked = 0x50000;
constexpr uint32_t kCell = 0x60000;
constexpr int kCases = 24;

// Emits the guest code for one case: load the inputs, run insn on the shared cell, store three
// results at out. EDI counts dwords, so EDI*4 steps 12 bytes per case. Only a MOV, which keeps the
// flags, stands between POPFD and insn, and PUSHFD follows insn at once. The cell is reloaded each
// time, so the plain run leaves nothing behind for the locked one.
std::string locked_case_body(const std::string &insn, uint32_t out)
{
    return "mov ecx, [0x30000 + edi*4]\n"
           "mov eax, [0x30000 + edi*4 + 4]\n"
           "mov [0x60000], eax\n"
           "push dword [0x30000 + edi*4 + 8]\n"
           "popfd\n"
           "mov esi, 0x60000\n" +
           insn +
           "\n"
           "pushfd\n"
           "pop dword [" +
           std::to_string(out) +
           " + edi*4]\n"
           "mov eax, [0x60000]\n"
           "mov [" +
           std::to_string(out + 4) +
           " + edi*4], eax\n"
           "mov [" +
           std::to_string(out + 8) + " + edi*4], ecx\n";
}

TEST_P(LockedForms, MatchThePlainForm)
{
    const LockedForm &c = GetParam();
    X86Machine m;
    uint32_t seed = 0x9e3779b9;
    // A xorshift generator with a fixed start, so each run tests the same values and a failure can
    // be repeated. The seed must not be 0, since that state would stay 0 forever.
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    const uint32_t edges[] = {0,      1,      0x7f,       0x80,       0xff,      0x7fff,
                              0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff};
    for (int i = 0; i < kCases; i++) {
        uint32_t a = i < 11 ? edges[i] : next();
        // The second operand walks the edge list backwards, so case 0 pairs 0 with 0xffffffff and
        // case 1 pairs 1 with 0x80000000. After the eleven edges both operands are random.
        uint32_t b = i < 11 ? edges[10 - i] : next();
        // Bit offsets stay within the compared cell.
        m.write32(kInputs + 12 * i, std::string(c.name).rfind("Bt", 0) == 0 ? a % 32 : a);
        m.write32(kInputs + 12 * i + 4, b);
        // Keeps the arithmetic flags random and the others clear, so POPFD sets neither TF nor DF;
        // bit 1 reads as 1 in EFLAGS.
        m.write32(kInputs + 12 * i + 8, (next() & 0x8d5) | 0x2);
    }
    // Each pass runs the plain and then the locked form on the same case. EDI grows by 3 dwords
    // and the loop ends at 3 * 24 = 72. ADD and CMP may change the flags freely because the next
    // case loads its own.
    std::string body = "cld\nxor edi, edi\n.next:\n" + locked_case_body(c.insn, kPlain) +
                       locked_case_body(std::string("lock ") + c.insn, kLocked) +
                       "add edi, 3\ncmp edi, " + std::to_string(3 * kCases) + "\njne .next\n";
    // Both copies of the body need more room than the usual 0x80 bytes, so the UD2 moves to 0x400.
    // If the run stops early the result tables are incomplete, hence ASSERT.
    ASSERT_TRUE(runs_to_end(m, X86Mode::Kernel, body, 0x400));
    for (int i = 0; i < kCases; i++) {
        for (int w = 0; w < 3; w++) {
            // Compares whole dwords, so the flags word includes bits that the architecture leaves
            // undefined for some forms; locked and plain forms have to agree on those too.
            EXPECT_EQ(m.read32(kLocked + 12 * i + 4 * w), m.read32(kPlain + 12 * i + 4 * w))
                << "case " << i
                << (w == 0   ? " flags"
                    : w == 1 ? " memory"
                             : " ecx");
        }
    }
}

// A name beginning with "Bt" has an effect: the test then reduces ECX modulo 32, which keeps the
// bit access inside the compared dword. BtcWord with offset 20 thus touches bit 4 of the upper
// word. A new form that takes a bit offset in a register needs such a name.
const LockedForm locked_forms[] = {
    {"Add", "add [esi], ecx"},          {"Or", "or [esi], ecx"},
    {"Adc", "adc [esi], ecx"},          {"Sbb", "sbb [esi], ecx"},
    {"And", "and [esi], ecx"},          {"Sub", "sub [esi], ecx"},
    {"Xor", "xor [esi], ecx"},          {"AdcByte", "adc byte [esi], cl"},
    {"SbbWord", "sbb word [esi], cx"},  {"SubByteImm", "sub byte [esi], 0x81"},
    {"AddImm8", "add dword [esi], -3"}, {"IncDword", "inc dword [esi]"},
    {"DecByte", "dec byte [esi]"},      {"NotWord", "not word [esi]"},
    {"NegByte", "neg byte [esi]"},      {"NegDword", "neg dword [esi]"},
    {"Xadd", "xadd [esi], ecx"},        {"XaddByte", "xadd [esi], cl"},
    {"Bts", "bts [esi], ecx"},          {"Btr", "btr [esi], ecx"},
    {"Btc", "btc [esi], ecx"},          {"BtcWord", "btc word [esi], cx"},
    {"BtsImm", "bts dword [esi], 17"},
};

INSTANTIATE_TEST_SUITE_P(Lock, LockedForms, ::testing::ValuesIn(locked_forms),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
