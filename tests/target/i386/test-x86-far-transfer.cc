// Far JMP, CALL, RET and IRET, SYSENTER and SYSEXIT, called directly on
// the test machine's CPU: privilege changes through call gates and outer
// returns, the stacks they write, and their refusals.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "seg-helper.h"
#include "target/i386/helper.h"
#include "target/i386/x86-system-fixture.h"

namespace {

// Each test puts the CPU at a privilege level, writes descriptors or a hand-built stack frame into
// guest memory, and runs one helper through call(), whose result is compared with fault(vector,
// error code) or no_fault(). Successful transfers are then checked through selectors, CPL, EIP,
// ESP and the words left on the stack; several refusals are also checked for leaving CS and ESP
// untouched. Tests without an enter() start at ring 0 on SYS_STACK0. The stacks lie in segments of
// base 0, so an ESP value doubles as the address given to the memory accessors.
constexpr uint32_t CALL_GATE32_DPL3 = 0x0000ec00;
// Both gate words are present with DPL 3, so ring 3 may use them. Their low five bits are zero and
// take the parameter count, which tests OR in: dwords for the 32-bit gate, words for the 16-bit
// one.
constexpr uint32_t CALL_GATE16_DPL3 = 0x0000e400;
constexpr uint16_t GATE_SEL = SYS_FREE;       // a call gate
constexpr uint16_t TARGET_SEL = SYS_FREE + 8; // its target code segment
constexpr uint16_t OTHER_SEL = SYS_FREE + 16;
// Granularity is clear, so the limit counts bytes: with limit 0x3fff, offset 0x4000 is the first
// one outside. With the granularity bit set the same limit would count 4 KiB pages and the limit
// tests would not fault.
constexpr uint32_t CODE32_BYTE_GRANULAR = 0x00409b00;

class FarTransferTest : public X86SystemTest {
protected:
    void call_gate(uint16_t sel, uint16_t target, uint32_t offset, uint32_t attr)
    {
        // The shift drops the RPL and table bits, leaving the descriptor index that set_gate
        // takes.
        set_gate(SYS_GDT, sel >> 3, target, offset, attr);
    }
    // Pushes a 32-bit word on the current stack (as the caller would).
    void push32(uint32_t v)
    {
        // ESP moves before the write, as PUSH does, and is used at its full 32 bits with no 16-bit
        // wrap.
        env->regs[R_ESP] -= 4;
        m.write32(env->segs[R_SS].base + env->regs[R_ESP], v);
    }
    void push16(uint32_t v)
    {
        env->regs[R_ESP] -= 2;
        m.write16(env->segs[R_SS].base + env->regs[R_ESP], uint16_t(v));
    }
};

TEST_F(FarTransferTest, JmpToAnInnerNonConformingSegmentFaultsButACallGateEntersIt)
{
    enter(3);
    // The target has DPL 0 and is non-conforming, so a direct jump from CPL 3 is refused with the
    // selector as error code.
    EXPECT_EQ(call([&] { helper_ljmp_protected(env, SYS_CODE0, 0x2000, 0x1007); }),
              fault(X86_EXCP_GP, SYS_CODE0));
    call_gate(GATE_SEL, SYS_CODE0, 0x4000, CALL_GATE32_DPL3);
    // The gate supplies the entry point, so the offset operand 0 goes unused and EIP becomes
    // 0x4000.
    ASSERT_EQ(call([&] { helper_lcall_protected(env, GATE_SEL | 3, 0, 1, 0x1007); }), no_fault());
    EXPECT_EQ(x86_cpl(env), 0);
    EXPECT_EQ(env->segs[R_CS].selector, SYS_CODE0);
    EXPECT_EQ(env->segs[R_SS].selector, SYS_DATA0);
    EXPECT_EQ(env->eip, 0x4000u);
    // Four dwords are on the inner stack: the caller's SS, ESP, CS and return EIP.
    EXPECT_EQ(env->regs[R_ESP], SYS_STACK0 - 16);
}

TEST_F(FarTransferTest, CallGateCopiesParametersToTheInnerStackInTheirOrder)
{
    enter(3);
    call_gate(GATE_SEL, SYS_CODE0, 0x4000, CALL_GATE32_DPL3 | 2);
    // The parameter pushed last ends up at the lowest address, and the copy has to keep that
    // layout for the callee to find it just above the return address.
    push32(0x22222222); // second parameter
    push32(0x11111111); // first parameter
    // Taken after the pushes, because the gate saves the ESP that still points at the parameters;
    // the return must release them on this stack too.
    const uint32_t caller_esp = env->regs[R_ESP];
    ASSERT_EQ(call([&] { helper_lcall_protected(env, GATE_SEL | 3, 0, 1, 0x1007); }), no_fault());
    // Listed from the lowest address up: return EIP, CS, the two parameters, then the caller's ESP
    // and SS. Six dwords make the 24 bytes below SYS_STACK0.
    const uint32_t expect[] = {0x1007, SYS_CODE3, 0x11111111, 0x22222222, caller_esp, SYS_DATA3};
    ASSERT_EQ(env->regs[R_ESP], SYS_STACK0 - 24);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(m.read32(SYS_STACK0 - 24 + 4 * i), expect[i]) << "word " << i;
    }
}

TEST_F(FarTransferTest, SixteenBitCallGatePushesWordsWhateverTheOperandSize)
{
    enter(3);
    call_gate(GATE_SEL, SYS_CODE0, 0x00124000, CALL_GATE16_DPL3 | 1);
    push16(0x3333);
    const uint32_t caller_esp = env->regs[R_ESP];
    // The operand-size argument 1 asks for 32 bits, yet the gate's type decides: five words, 10
    // bytes, with the saved ESP cut to its low half.
    ASSERT_EQ(call([&] { helper_lcall_protected(env, GATE_SEL | 3, 0, 1, 0x1007); }), no_fault());
    const uint16_t expect[] = {0x1007, SYS_CODE3, 0x3333, uint16_t(caller_esp), SYS_DATA3};
    ASSERT_EQ(env->regs[R_ESP], SYS_STACK0 - 10);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(m.read16(SYS_STACK0 - 10 + 2 * i), expect[i]) << "word " << i;
    }
    // A 16-bit gate's offset is its low word only.
    EXPECT_EQ(env->eip, 0x4000u);
}

TEST_F(FarTransferTest, JmpThroughACallGate)
{
    // Only the present bit is missing, so the type and privilege checks pass and the fault is #NP
    // naming the target segment, not the gate.
    set_gdt(TARGET_SEL, 0, 0xfffff, (E2_CODE32_DPL0 | X86_DESC_G_MASK) & ~X86_DESC_P_MASK);
    call_gate(GATE_SEL, TARGET_SEL, 0x4000, CALL_GATE32_DPL3);
    EXPECT_EQ(call([&] { helper_ljmp_protected(env, GATE_SEL, 0, 0x1007); }),
              fault(X86_EXCP_NP, TARGET_SEL));

    // A 16-bit gate jumps to the low 16 bits of its offset only.
    call_gate(GATE_SEL, SYS_CODE0, 0x00124000, CALL_GATE16_DPL3);
    ASSERT_EQ(call([&] { helper_ljmp_protected(env, GATE_SEL, 0, 0x1007); }), no_fault());
    EXPECT_EQ(env->eip, 0x4000u);
    // A jump saves no return address and switches no stack, so ESP stays put.
    EXPECT_EQ(env->regs[R_ESP], SYS_STACK0);

    // JMP through a gate never changes the level: an inner target faults.
    enter(3);
    call_gate(GATE_SEL, SYS_CODE0, 0x4000, CALL_GATE32_DPL3);
    EXPECT_EQ(call([&] { helper_ljmp_protected(env, GATE_SEL | 3, 0, 0x1007); }),
              fault(X86_EXCP_GP, SYS_CODE0));
    // ... and a target offset beyond the limit is #GP(0).
    enter(0);
    set_gdt(TARGET_SEL, 0, 0x3fff, CODE32_BYTE_GRANULAR);
    call_gate(GATE_SEL, TARGET_SEL, 0x4000, CALL_GATE32_DPL3);
    EXPECT_EQ(call([&] { helper_ljmp_protected(env, GATE_SEL, 0, 0x1007); }),
              fault(X86_EXCP_GP, 0));
}

TEST_F(FarTransferTest, DirectTransferRefusals)
{
    // One expectation serves both JMP and CALL. Error codes drop the RPL, so TARGET_SEL | 3
    // reports TARGET_SEL, but keep the table bit: 0x0c is entry 1 of the LDT and is reported as
    // 0x0c.
    struct Case {
        const char *what;
        int cpl;
        uint16_t cs;
        uint32_t eip;
        SysFault expect;
    } cases[] = {
        {"null selector", 0, 0, 0, fault(X86_EXCP_GP, 0)},
        {"beyond GDT", 0, 0x1000, 0, fault(X86_EXCP_GP, 0x1000)},
        {"data segment", 0, SYS_DATA0, 0, fault(X86_EXCP_GP, SYS_DATA0)},
        {"EIP beyond limit", 0, TARGET_SEL, 0x4000, fault(X86_EXCP_GP, TARGET_SEL)},
        {"RPL above CPL", 0, TARGET_SEL | 3, 0, fault(X86_EXCP_GP, TARGET_SEL)},
        {"conforming of DPL above CPL", 0, OTHER_SEL, 0, fault(X86_EXCP_GP, OTHER_SEL)},
        {"outer non-conforming", 0, SYS_CODE3, 0, fault(X86_EXCP_GP, SYS_CODE3 & ~3)},
        {"LDT selector, empty LDT", 0, 0x0c, 0, fault(X86_EXCP_GP, 0x0c)},
    };
    for (const Case &c : cases) {
        enter(c.cpl);
        set_gdt(TARGET_SEL, 0, 0x3fff, CODE32_BYTE_GRANULAR);
        // A conforming segment may be entered only from a level numerically at or above its DPL,
        // so DPL 3 is refused at CPL 0.
        set_gdt(OTHER_SEL, 0, 0xffff, 0x00409f00 | (3u << 13)); // conforming code, DPL 3
        EXPECT_EQ(call([&] { helper_ljmp_protected(env, c.cs, c.eip, 0x1007); }), c.expect)
            << "jmp " << c.what;
        EXPECT_EQ(call([&] { helper_lcall_protected(env, c.cs, c.eip, 1, 0x1007); }), c.expect)
            << "call " << c.what;
        // Checked after both attempts: a refused transfer must not commit CS or ESP, or the fault
        // handler could not restart the instruction.
        EXPECT_EQ(env->segs[R_CS].selector, SYS_CODE0) << c.what;
        EXPECT_EQ(env->regs[R_ESP], SYS_STACK0) << c.what;
    }
    // A call beyond the limit has already written its two stack words.
    EXPECT_EQ(m.read32(SYS_STACK0 - 4), SYS_CODE0);
    // The return EIP lies below CS. The words are in memory although ESP was not moved, since ESP
    // is committed only once the checks have passed.
    EXPECT_EQ(m.read32(SYS_STACK0 - 8), 0x1007u);
}

TEST_F(FarTransferTest, DirectCallToAConformingSegmentKeepsTheLevel)
{
    enter(3);
    set_gdt(OTHER_SEL, 0, 0xfffff, 0x00c09f00 | X86_DESC_G_MASK); // conforming, DPL 0
    ASSERT_EQ(call([&] { helper_lcall_protected(env, OTHER_SEL | 3, 0x5000, 0, 0x1007); }),
              no_fault());
    EXPECT_EQ(x86_cpl(env), 3);
    // The descriptor has DPL 0, but the RPL loaded into CS is the caller's CPL, so the code runs
    // on at ring 3 and on the same stack.
    EXPECT_EQ(env->segs[R_CS].selector, OTHER_SEL | 3);
    EXPECT_EQ(env->regs[R_ESP], SYS_STACK3 - 4);
    EXPECT_EQ(m.read16(SYS_STACK3 - 4), 0x1007u); // 16-bit operands
    EXPECT_EQ(m.read16(SYS_STACK3 - 2), SYS_CODE3);
}

TEST_F(FarTransferTest, RetfImmediateToAnOuterLevelIsAddedTwice)
{
    // Ring 0 stack as a ring-3 caller's call gate left it, with 8 bytes of
    // parameters.
    env->regs[R_ESP] = SYS_STACK0 - 24;
    // From the top of the stack: EIP, CS, two parameter dwords, then the outer ESP and SS. The
    // count of 8 must first skip the parameters here to reach the outer ESP at offset 16.
    const uint32_t frame[] = {0x2000, SYS_CODE3, 0xaaaa, 0xbbbb, SYS_STACK3 - 0x100, SYS_DATA3};
    for (int i = 0; i < 6; i++) {
        m.write32(SYS_STACK0 - 24 + 4 * i, frame[i]);
    }
    ASSERT_EQ(call([&] { helper_lret_protected(env, 1, 8); }), no_fault());
    EXPECT_EQ(x86_cpl(env), 3);
    EXPECT_EQ(env->eip, 0x2000u);
    EXPECT_EQ(env->segs[R_SS].selector, SYS_DATA3);
    // The second addition releases the caller's own copy of the parameters on the outer stack.
    EXPECT_EQ(env->regs[R_ESP], SYS_STACK3 - 0x100 + 8);
}

// RET imm16 releases an unsigned count: CA 00 80 adds 32768 to ESP, however
// the immediate was widened on its way to the helper.
TEST_F(FarTransferTest, RetfImmediateIsZeroExtended)
{
    // -0x8000 is 0x8000 after sign extension; both must give the same result. A same-level return
    // pops 8 bytes, so ESP goes from 0x8008 to 0x10008, while 0xffff gives 0x18007.
    for (int32_t imm : {0x8000, -0x8000, 0xffff}) {
        env->regs[R_ESP] = 0x8000;
        m.write32(0x8000, 0x3000);
        m.write32(0x8004, SYS_CODE0);
        ASSERT_EQ(call([&] { helper_lret_protected(env, 1, imm); }), no_fault());
        EXPECT_EQ(env->regs[R_ESP], 0x8008u + (uint32_t(imm) & 0xffff)) << imm;
        EXPECT_EQ(env->eip, 0x3000u);
    }
}

TEST_F(FarTransferTest, ReturnRefusals)
{
    // Rows refused on CS leave ss at 0, as the outer stack words are not reached. The later rows
    // have a valid ring-3 CS, so the fault comes from SS.
    struct Case {
        const char *what;
        uint32_t cs;
        uint32_t ss;
        SysFault expect;
    } cases[] = {
        {"null CS", 0, 0, fault(X86_EXCP_GP, 0)},
        {"CS RPL below CPL", SYS_CODE0, 0, fault(X86_EXCP_GP, SYS_CODE0)},
        {"data as CS", SYS_DATA3, 0, fault(X86_EXCP_GP, SYS_DATA3 & ~3)},
        {"null outer SS", SYS_CODE3, 0, fault(X86_EXCP_GP, 0)},
        {"outer SS RPL not CS RPL", SYS_CODE3, SYS_DATA0, fault(X86_EXCP_GP, SYS_DATA0)},
        {"code as outer SS", SYS_CODE3, SYS_CODE3, fault(X86_EXCP_GP, SYS_CODE3 & ~3)},
    };
    for (const Case &c : cases) {
        // Returning to SYS_CODE0 is a refusal only from an outer ring, so that row starts at ring
        // 3; the others start at ring 0.
        enter(c.cs == SYS_CODE0 ? 3 : 0);
        env->regs[R_ESP] = 0x8000;
        m.write32(0x8000, 0x2000);
        m.write32(0x8004, c.cs);
        m.write32(0x8008, 0x9000);
        m.write32(0x800c, c.ss);
        const uint32_t cs_before = env->segs[R_CS].selector;
        EXPECT_EQ(call([&] { helper_lret_protected(env, 1, 0); }), c.expect) << c.what;
        EXPECT_EQ(env->segs[R_CS].selector, cs_before) << c.what;
        EXPECT_EQ(env->regs[R_ESP], 0x8000u) << c.what;
    }
}

TEST_F(FarTransferTest, IretToRing3DropsInaccessibleDataSegments)
{
    env->regs[R_ESP] = 0x8000;
    // A return to an outer level pops five dwords: EIP, CS, EFLAGS, ESP and SS.
    const uint32_t frame[] = {0x2000, SYS_CODE3, X86_EFLAGS_IF | 2, 0x9000, SYS_DATA3};
    for (int i = 0; i < 5; i++) {
        m.write32(0x8000 + 4 * i, frame[i]);
    }
    // ES gets a DPL 3 segment, which ring 3 may keep; DS and GS stay as the fixture left them and
    // must come back null.
    load(R_ES, SYS_DATA3);
    m.load_seg(R_FS, 0, 0, 0, 0); // a null FS is left alone
    ASSERT_EQ(call([&] { helper_iret_protected(env, 1, 0x1001); }), no_fault());
    EXPECT_EQ(x86_cpl(env), 3);
    EXPECT_EQ(env->segs[R_DS].selector, 0u);
    // The cached descriptor must be cleared along with the selector, as accesses go by the cache
    // and ring 3 could otherwise still use the segment.
    EXPECT_EQ(env->segs[R_DS].flags, 0u);
    EXPECT_EQ(env->segs[R_GS].selector, 0u);
    EXPECT_EQ(env->segs[R_ES].selector, SYS_DATA3);
    EXPECT_EQ(env->segs[R_FS].selector, 0u);
    EXPECT_EQ(env->regs[R_ESP], 0x9000u);
    EXPECT_TRUE(eflags() & X86_EFLAGS_IF);
}

TEST_F(FarTransferTest, IretAtCpl3WithIopl0KeepsIfAndIopl)
{
    enter(3);
    set_flags(X86_EFLAGS_IF);
    env->regs[R_ESP] = 0x8000;
    m.write32(0x8000, 0x2000);
    m.write32(0x8004, SYS_CODE3);
    // IOPL may change only at CPL 0, and IF only when CPL is at most IOPL. CF has no such guard,
    // so its change proves that the image was loaded.
    m.write32(0x8008, X86_EFLAGS_IOPL | X86_EFLAGS_CF | 2); // IF clear, IOPL 3
    ASSERT_EQ(call([&] { helper_iret_protected(env, 1, 0x1001); }), no_fault());
    EXPECT_TRUE(eflags() & X86_EFLAGS_IF);
    EXPECT_EQ(eflags() & X86_EFLAGS_IOPL, 0u);
    EXPECT_TRUE(eflags() & X86_EFLAGS_CF);
}

TEST_F(FarTransferTest, IretEndsNmiBlocking)
{
    env->hflags2 |= X86_HFLAG2_NMI_BLOCKED;
    env->regs[R_ESP] = 0x8000;
    m.write32(0x8000, 0x2000);
    m.write32(0x8004, SYS_CODE0);
    m.write32(0x8008, 2);
    ASSERT_EQ(call([&] { helper_iret_protected(env, 1, 0x1001); }), no_fault());
    EXPECT_FALSE(env->hflags2 & X86_HFLAG2_NMI_BLOCKED);
}

TEST_F(FarTransferTest, IretWithVmSetEntersVm86FromRing0)
{
    env->regs[R_ESP] = 0x8000;
    // Nine dwords: EIP, CS, EFLAGS, ESP, SS, then ES, DS, FS and GS. EIP is given more than 16
    // bits to show that it is cut to 0x2345.
    const uint32_t frame[] = {0x12345, 0x1234, X86_EFLAGS_VM | X86_EFLAGS_IF | 2,
                              0xfffe,  0x2000, 0x3000,
                              0x4000,  0x5000, 0x6000};
    for (int i = 0; i < 9; i++) {
        m.write32(0x8000 + 4 * i, frame[i]);
    }
    ASSERT_EQ(call([&] { helper_iret_protected(env, 1, 0x1001); }), no_fault());
    EXPECT_TRUE(eflags() & X86_EFLAGS_VM);
    EXPECT_EQ(env->eip, 0x2345u);
    EXPECT_EQ(env->regs[R_ESP], 0xfffeu);
    // Reordered by segment register number: ES, CS, SS, DS, FS, GS. Bases come from the selectors,
    // not from descriptors, so CS 0x1234 has base 0x12340.
    const uint32_t sels[X86_NB_SEGS] = {0x3000, 0x1234, 0x2000, 0x4000, 0x5000, 0x6000};
    for (int seg = 0; seg < X86_NB_SEGS; seg++) {
        EXPECT_EQ(env->segs[seg].selector, sels[seg]);
        EXPECT_EQ(env->segs[seg].base, sels[seg] << 4);
        EXPECT_EQ(env->segs[seg].limit, 0xffffu);
    }
    EXPECT_EQ(x86_cpl(env), 3);
    EXPECT_FALSE(env->hflags & X86_HFLAG_CODE32);

    // A 16-bit IRET never returns to virtual-8086 mode.
    enter(0);
    env->regs[R_ESP] = 0x8000;
    // The frame is three words, and VM is bit 17 of EFLAGS, beyond what a 16-bit flags image can
    // hold.
    m.write16(0x8000, 0x2000);
    m.write16(0x8002, SYS_CODE0);
    m.write16(0x8004, 2);
    ASSERT_EQ(call([&] { helper_iret_protected(env, 0, 0x1001); }), no_fault());
    EXPECT_FALSE(eflags() & X86_EFLAGS_VM);
}

// Only CPL 0 returns to virtual-8086 mode; at an outer level VM in the
// image is ignored, as are IOPL and, with IOPL 0, IF.
TEST_F(FarTransferTest, IretWithVmSetFromRing3IsAnOrdinaryReturn)
{
    enter(3);
    env->regs[R_ESP] = 0x8000;
    m.write32(0x8000, 0x2000);
    m.write32(0x8004, SYS_CODE3);
    m.write32(0x8008, X86_EFLAGS_VM | X86_EFLAGS_IOPL | 2);
    ASSERT_EQ(call([&] { helper_iret_protected(env, 1, 0x1001); }), no_fault());
    EXPECT_FALSE(eflags() & X86_EFLAGS_VM);
    EXPECT_EQ(eflags() & X86_EFLAGS_IOPL, 0u);
    EXPECT_EQ(env->segs[R_CS].selector, SYS_CODE3);
    // Just three dwords, 12 bytes, were popped; the return took no stack pointer or data
    // selectors.
    EXPECT_EQ(env->regs[R_ESP], 0x800cu);
}

TEST_F(FarTransferTest, IretWithNtToAnAvailableTssFaults)
{
    set_gdt(OTHER_SEL, SYS_TSS2, 0x67, 0x00008900); // available
    // With NT set, IRET takes the back link from the first word of the current TSS and switches
    // task, so no stack frame is prepared. The linked TSS must be marked busy.
    m.write16(SYS_TSS, OTHER_SEL);
    set_flags(X86_EFLAGS_NT);
    EXPECT_EQ(call([&] { helper_iret_protected(env, 1, 0x1001); }), fault(X86_EXCP_TS, OTHER_SEL));
    // Bit 2 makes the link an LDT selector, which is refused because a TSS descriptor must be in
    // the GDT; the error code keeps the bit.
    m.write16(SYS_TSS, OTHER_SEL | 4);
    EXPECT_EQ(call([&] { helper_iret_protected(env, 1, 0x1001); }),
              fault(X86_EXCP_TS, OTHER_SEL | 4));
}

TEST_F(FarTransferTest, RealModeFarCallAndIret)
{
    m.enter_real(0x1000, 0x0100, 0x8000);
    // The high half of ESP is filled to show that a 16-bit stack changes SP alone: 0x8000 less two
    // words is 0x7ffc, with 0x5555 above it preserved.
    env->regs[R_ESP] = 0x55558000;
    ASSERT_EQ(call([&] { helper_lcall_real(env, 0x2000, 0x0300, 0, 0x0105); }), no_fault());
    EXPECT_EQ(env->regs[R_ESP], 0x55557ffcu);
    EXPECT_EQ(m.read16(0x7ffc), 0x0105u);
    EXPECT_EQ(m.read16(0x7ffe), 0x1000u);
    EXPECT_EQ(env->segs[R_CS].base, 0x20000u);
    EXPECT_EQ(env->eip, 0x0300u);

    // The flags are the third word of the frame at 0x7ff6, after IP and CS. Popping 6 bytes leads
    // back to 0x7ffc, and real mode lets the image set IF and IOPL.
    m.write16(0x7ffa, X86_EFLAGS_IF | X86_EFLAGS_IOPL | X86_EFLAGS_ZF);
    env->regs[R_ESP] = 0x55557ff6;
    m.write16(0x7ff6, 0x0400);
    m.write16(0x7ff8, 0x3000);
    ASSERT_EQ(call([&] { helper_iret_real(env, 0); }), no_fault());
    EXPECT_EQ(env->regs[R_ESP], 0x55557ffcu);
    EXPECT_EQ(env->segs[R_CS].base, 0x30000u);
    EXPECT_EQ(env->eip, 0x0400u);
    EXPECT_EQ(eflags() & (X86_EFLAGS_IF | X86_EFLAGS_IOPL | X86_EFLAGS_ZF),
              X86_EFLAGS_IF | X86_EFLAGS_IOPL | X86_EFLAGS_ZF);
}

TEST_F(FarTransferTest, Vm86IretKeepsIopl)
{
    m.enter_vm86(0x1000, 0x100, 0, 0x8000);
    // IOPL starts at 3 and the image holds 0, so a helper that loaded IOPL from the stack would be
    // caught.
    set_flags(X86_EFLAGS_VM | (3u << X86_EFLAGS_IOPL_SHIFT));
    env->regs[R_ESP] = 0x7ffa;
    m.write16(0x7ffa, 0x0400);
    m.write16(0x7ffc, 0x3000);
    m.write16(0x7ffe, 0); // IOPL 0 in the image
    ASSERT_EQ(call([&] { helper_iret_real(env, 0); }), no_fault());
    EXPECT_EQ(eflags() & X86_EFLAGS_IOPL, X86_EFLAGS_IOPL);
    EXPECT_TRUE(eflags() & X86_EFLAGS_VM);
}

TEST_F(FarTransferTest, SysenterAndSysexitSelectors)
{
    // The selectors are computed from sysenter_cs with its RPL cleared: SS is 8 above CS on entry,
    // and the exit pair is 16 and 24 above with RPL 3. For 0x0013 the base is 0x10, giving 0x10,
    // 0x18, 0x23 and 0x2b.
    struct Case {
        uint32_t sysenter_cs;
        uint16_t enter_cs, enter_ss, exit_cs, exit_ss;
    } cases[] = {
        {0x0008, 0x0008, 0x0010, 0x001b, 0x0023},
        {0x0009, 0x0008, 0x0010, 0x001b, 0x0023},
        {0x0013, 0x0010, 0x0018, 0x0023, 0x002b},
    };
    for (const Case &c : cases) {
        enter(3);
        env->sysenter_cs = c.sysenter_cs;
        env->sysenter_esp = 0x7000;
        env->sysenter_eip = 0x5000;
        set_flags(X86_EFLAGS_IF | X86_EFLAGS_RF);
        ASSERT_EQ(call([&] { helper_sysenter(env); }), no_fault());
        EXPECT_EQ(env->segs[R_CS].selector, c.enter_cs);
        EXPECT_EQ(env->segs[R_SS].selector, c.enter_ss);
        EXPECT_EQ(x86_cpl(env), 0);
        EXPECT_EQ(env->regs[R_ESP], 0x7000u);
        EXPECT_EQ(env->eip, 0x5000u);
        // Entry masks interrupts by clearing IF, and clears RF too; both were set beforehand so
        // that the change shows.
        EXPECT_EQ(eflags() & (X86_EFLAGS_IF | X86_EFLAGS_RF), 0u);

        // SYSEXIT takes the ring-3 stack pointer from ECX and the return address from EDX.
        env->regs[R_ECX] = 0x9000;
        env->regs[R_EDX] = 0x6000;
        ASSERT_EQ(call([&] { helper_sysexit(env, 0); }), no_fault());
        EXPECT_EQ(env->segs[R_CS].selector, c.exit_cs);
        EXPECT_EQ(env->segs[R_SS].selector, c.exit_ss);
        EXPECT_EQ(x86_cpl(env), 3);
        EXPECT_EQ(env->regs[R_ESP], 0x9000u);
        EXPECT_EQ(env->eip, 0x6000u);
        // SYSEXIT from ring 3 faults.
        EXPECT_EQ(call([&] { helper_sysexit(env, 0); }), fault(X86_EXCP_GP, 0));
    }
    // A null sysenter_cs means that SYSENTER is not set up, so it faults with error code 0.
    env->sysenter_cs = 0;
    EXPECT_EQ(call([&] { helper_sysenter(env); }), fault(X86_EXCP_GP, 0));
}

} // namespace
