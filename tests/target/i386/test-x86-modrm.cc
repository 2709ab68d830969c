// Memory operands of the x86 translator on the test machine: the 32- and
// 16-bit ModR/M and SIB forms, which segment each one uses, 16-bit offset
// wrap-around, high-byte registers, string operands with overrides and the
// address-size prefix, and the 15-byte instruction limit.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

#include "target/i386/x86-fixture.h"

namespace {

constexpr uint32_t CODE = 0x10000;
// Distinct bases, so the value read tells which segment was used.
constexpr uint32_t DS_BASE = 0x100000;
constexpr uint32_t SS_BASE = 0x200000;
constexpr uint32_t FS_BASE = 0x300000;
constexpr uint32_t DATA32_FLAGS = 0x00cf9300;

// The value planted at offset off of a segment: its tag and the offset.
uint32_t marker(int seg, uint32_t off)
{
    const uint32_t tag = seg == R_DS ? 0xd5 : seg == R_SS ? 0x55 : 0xf5;
    return (tag << 24) | (off & 0xffffff);
}

struct Regs {
    uint32_t r[8] = {};
};

struct EaCase {
    const char *what;
    std::vector<uint8_t> insn; // MOV EAX, [form] (with its prefixes)
    std::function<void(Regs &)> setup;
    int seg;      // the segment the operand must use
    uint32_t off; // and its offset
};

const EaCase ea_cases[] = {
    {"[ebx]", {0x8b, 0x03}, [](Regs &g) { g.r[R_EBX] = 0x1000; }, R_DS, 0x1000},
    {"[disp32]", {0x8b, 0x05, 0x00, 0x20, 0x00, 0x00}, [](Regs &) {}, R_DS, 0x2000},
    {"[ebp+0] is ss", {0x8b, 0x45, 0x00}, [](Regs &g) { g.r[R_EBP] = 0x3000; }, R_SS, 0x3000},
    {"[esp] needs sib, ss", {0x8b, 0x04, 0x24}, [](Regs &g) { g.r[R_ESP] = 0x4000; }, R_SS,
     0x4000},
    {"sib index 4 is none", {0x8b, 0x04, 0x23},
     [](Regs &g) {
         g.r[R_EBX] = 0x1100;
         g.r[R_ESP] = 0x7777;
     },
     R_DS, 0x1100},
    {"sib base 5 mod 0: disp32+esi*4, ds", {0x8b, 0x04, 0xb5, 0x00, 0x10, 0x00, 0x00},
     [](Regs &g) {
         g.r[R_ESI] = 0x100;
         g.r[R_EBP] = 0x9999;
     },
     R_DS, 0x1400},
    {"sib base 5 mod 1: ebp+esi*4+8, ss", {0x8b, 0x44, 0xb5, 0x08},
     [](Regs &g) {
         g.r[R_ESI] = 0x10;
         g.r[R_EBP] = 0x3000;
     },
     R_SS, 0x3048},
    {"[eax+ecx*8-4]", {0x8b, 0x44, 0xc8, 0xfc},
     [](Regs &g) {
         g.r[R_EAX] = 0x5000;
         g.r[R_ECX] = 2;
     },
     R_DS, 0x500c},
    {"[ebx+disp32]", {0x8b, 0x83, 0x78, 0x56, 0x00, 0x00}, [](Regs &g) { g.r[R_EBX] = 0x8; },
     R_DS, 0x5680},
    {"ss override on [ebx]", {0x36, 0x8b, 0x03}, [](Regs &g) { g.r[R_EBX] = 0x1000; }, R_SS,
     0x1000},
    {"ds override on [ebp]", {0x3e, 0x8b, 0x45, 0x00}, [](Regs &g) { g.r[R_EBP] = 0x3000; },
     R_DS, 0x3000},
    {"fs override", {0x64, 0x8b, 0x03}, [](Regs &g) { g.r[R_EBX] = 0x1000; }, 4 /* FS */,
     0x1000},
    // 16-bit forms through the address-size prefix.
    {"16: [bx+si]", {0x67, 0x8b, 0x00},
     [](Regs &g) {
         g.r[R_EBX] = 0xabc01000;
         g.r[R_ESI] = 0x20;
     },
     R_DS, 0x1020},
    {"16: [bp+si] is ss", {0x67, 0x8b, 0x02},
     [](Regs &g) {
         g.r[R_EBP] = 0x3000;
         g.r[R_ESI] = 0x4;
     },
     R_SS, 0x3004},
    {"16: [bp+4] needs mod 1", {0x67, 0x8b, 0x46, 0x04}, [](Regs &g) { g.r[R_EBP] = 0x3000; },
     R_SS, 0x3004},
    {"16: mod 0 rm 6 is [disp16]", {0x67, 0x8b, 0x06, 0x00, 0x90},
     [](Regs &g) { g.r[R_EBP] = 0x3000; }, R_DS, 0x9000},
    {"16: [bx+2] wraps at 64 KiB", {0x67, 0x8b, 0x47, 0x02}, [](Regs &g) { g.r[R_EBX] = 0xffff; },
     R_DS, 0x0001},
    {"16: [bx+si-1] sign-extends disp8", {0x67, 0x8b, 0x40, 0xff},
     [](Regs &g) { g.r[R_EBX] = 0x1000; }, R_DS, 0x0fff},
    {"16: [bx-0x8000] sign-extends disp16 and wraps", {0x67, 0x8b, 0x87, 0x00, 0x80},
     [](Regs &g) { g.r[R_EBX] = 0x1000; }, R_DS, 0x9000},
    {"16: [di]", {0x67, 0x8b, 0x05}, [](Regs &g) { g.r[R_EDI] = 0x12345678; }, R_DS, 0x5678},
};

class EaTest : public ::testing::TestWithParam<EaCase> {};

void PrintTo(const EaCase &c, std::ostream *os)
{
    *os << c.what;
}

// A machine in flat 32-bit protected mode with DS, SS and FS moved to their
// own bases (so segment bases are added), trapping exceptions.
void enter_based(X86Machine &m)
{
    m.enter_protected(CODE);
    m.load_seg(R_DS, X86_SEL_DATA32, DS_BASE, 0xffffffff, DATA32_FLAGS);
    m.load_seg(R_SS, X86_SEL_DATA32, SS_BASE, 0xffffffff, DATA32_FLAGS);
    m.load_seg(R_FS, X86_SEL_DATA32, FS_BASE, 0xffffffff, DATA32_FLAGS);
    m.trap_exceptions(true);
}

X86RunResult run_code(X86Machine &m, std::vector<uint8_t> code)
{
    code.push_back(0xf4); // HLT
    m.load(CODE, code);
    return m.run(1000);
}

TEST_P(EaTest, ReadsTheOperandOfItsSegment)
{
    const EaCase &c = GetParam();
    X86Machine m;
    enter_based(m);
    Regs g;
    c.setup(g);
    for (int r = 0; r < 8; r++) {
        m.reg(r) = g.r[r];
    }
    for (int seg : {R_DS, R_SS, 4}) {
        const uint32_t base = seg == R_DS ? DS_BASE : seg == R_SS ? SS_BASE : FS_BASE;
        m.write32(base + c.off, marker(seg, c.off));
    }
    X86RunResult r = run_code(m, c.insn);
    ASSERT_EQ(r.stop, X86Stop::Halt) << x86_stop_name(r.stop) << " vector " << r.vector;
    EXPECT_EQ(m.reg(R_EAX), marker(c.seg, c.off)) << std::hex << m.reg(R_EAX);
}

INSTANTIATE_TEST_SUITE_P(Forms, EaTest, ::testing::ValuesIn(ea_cases));

TEST(X86Modrm, RealModeAddsTheSegmentBasesAndUsesSsForBp)
{
    X86Machine m;
    m.enter_real(CODE >> 4, 0);
    m.load_seg(R_DS, 0x2000, 0x20000, 0xffff, 0x9300);
    m.load_seg(R_SS, 0x3000, 0x30000, 0xffff, 0x9300);
    m.trap_exceptions(true);
    m.reg(R_EBX) = 0x10;
    m.reg(R_ESI) = 0x4;
    m.reg(R_EBP) = 0x20;
    m.write16(0x20014, 0x1111);
    m.write16(0x30024, 0x2222);
    // mov ax, [bx+si]; mov cx, [bp+si]
    X86RunResult r = run_code(m, {0x8b, 0x00, 0x8b, 0x0a});
    ASSERT_EQ(r.stop, X86Stop::Halt) << x86_stop_name(r.stop);
    EXPECT_EQ(m.reg(R_EAX) & 0xffff, 0x1111u);
    EXPECT_EQ(m.reg(R_ECX) & 0xffff, 0x2222u);
}

TEST(X86Modrm, HighByteRegistersAreBitsEightToFifteen)
{
    X86Machine m;
    m.enter_protected(CODE);
    m.trap_exceptions(true);
    m.reg(R_EAX) = 0x11223344;
    m.reg(R_EBX) = 0xaabbccdd;
    m.reg(R_EDX) = 0x55667788;
    // mov ah, 0x12; mov bl, ah; movzx ecx, ah; mov dh, bl
    X86RunResult r = run_code(m, {0xb4, 0x12, 0x88, 0xe3, 0x0f, 0xb6, 0xcc, 0x88, 0xde});
    ASSERT_EQ(r.stop, X86Stop::Halt) << x86_stop_name(r.stop);
    EXPECT_EQ(m.reg(R_EAX), 0x11221244u);
    EXPECT_EQ(m.reg(R_EBX), 0xaabbcc12u);
    EXPECT_EQ(m.reg(R_ECX), 0x12u);
    EXPECT_EQ(m.reg(R_EDX), 0x55661288u);
}

TEST(X86Modrm, MovsWithAnOverrideReadsThroughItAndWritesEsEdi)
{
    X86Machine m;
    enter_based(m);
    m.reg(R_ESI) = 0x10;
    m.reg(R_EDI) = 0x500;
    m.write8(FS_BASE + 0x10, 0xab);
    m.write8(DS_BASE + 0x10, 0xcd);
    // fs movsb
    X86RunResult r = run_code(m, {0x64, 0xa4});
    ASSERT_EQ(r.stop, X86Stop::Halt) << x86_stop_name(r.stop);
    // ES keeps base 0.
    EXPECT_EQ(m.read8(0x500), 0xab);
    EXPECT_EQ(m.reg(R_ESI), 0x11u);
    EXPECT_EQ(m.reg(R_EDI), 0x501u);
}

TEST(X86Modrm, AddressSizePrefixMakesStringsUseSiDiAndTheirLowHalves)
{
    X86Machine m;
    enter_based(m);
    m.reg(R_ESI) = 0x1234ffff;
    m.reg(R_EDI) = 0x5678fff0;
    m.write8(DS_BASE + 0xffff, 0x5a);
    // a16 movsb: SI and DI wrap at 64 KiB, the high halves stay.
    X86RunResult r = run_code(m, {0x67, 0xa4});
    ASSERT_EQ(r.stop, X86Stop::Halt) << x86_stop_name(r.stop);
    EXPECT_EQ(m.read8(0xfff0), 0x5a);
    EXPECT_EQ(m.reg(R_ESI), 0x12340000u);
    EXPECT_EQ(m.reg(R_EDI), 0x5678fff1u);
}

TEST(X86Modrm, PopToEspRelativeMemoryUsesTheRaisedEsp)
{
    X86Machine m;
    m.enter_protected(CODE, 0, 0x4000);
    m.trap_exceptions(true);
    m.write32(0x4000, 0xfeedf00d);
    // pop dword [esp+4]
    X86RunResult r = run_code(m, {0x8f, 0x44, 0x24, 0x04});
    ASSERT_EQ(r.stop, X86Stop::Halt) << x86_stop_name(r.stop);
    EXPECT_EQ(m.reg(R_ESP), 0x4004u);
    EXPECT_EQ(m.read32(0x4008), 0xfeedf00du);
}

TEST(X86Modrm, FifteenBytesDecodeSixteenRaiseGpAtTheFirstByte)
{
    for (int prefixes : {14, 15}) {
        X86Machine m;
        m.enter_protected(CODE);
        m.trap_exceptions(true);
        std::vector<uint8_t> code(size_t(prefixes), 0x3e); // DS overrides
        code.push_back(0x40);                              // inc eax
        m.reg(R_EAX) = 7;
        X86RunResult r = run_code(m, code);
        if (prefixes == 14) {
            EXPECT_EQ(r.stop, X86Stop::Halt) << x86_stop_name(r.stop);
            EXPECT_EQ(m.reg(R_EAX), 8u);
        } else {
            ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
            EXPECT_EQ(r.vector, X86_EXCP_GP);
            EXPECT_EQ(r.error_code, 0);
            EXPECT_EQ(r.eip, CODE);
            EXPECT_EQ(m.reg(R_EAX), 7u);
        }
    }
}

TEST(X86Modrm, TooLongInstructionAfterOthersInTheBlockFaultsAtItsOwnStart)
{
    X86Machine m;
    m.enter_protected(CODE);
    m.trap_exceptions(true);
    // inc eax; inc eax; 16 bytes of prefixes and opcode
    std::vector<uint8_t> code = {0x40, 0x40};
    code.insert(code.end(), 15, 0x26);
    code.push_back(0x40);
    m.reg(R_EAX) = 0;
    X86RunResult r = run_code(m, code);
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_GP);
    EXPECT_EQ(r.eip, CODE + 2);
    EXPECT_EQ(m.reg(R_EAX), 2u);
}

} // namespace
