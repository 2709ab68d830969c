// The hardware task switch through far JMP, CALL (to a TSS or through a
// task gate) and IRET, called directly on the test machine's CPU: what is
// saved where, what is loaded from where, busy bits, back links, NT, and
// the faults before and after the switch commits.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "seg-helper.h"
#include "target/i386/helper.h"
#include "target/i386/x86-system-fixture.h"

namespace {

// Runs hardware task switches by calling the far-transfer helpers and comparing the CPU state and
// both TSS images afterwards. A test describes the incoming task in a Task32, writes it to
// SYS_TSS2 in the 32-bit or 16-bit layout, and points a GDT descriptor at it; the outgoing task is
// saved to SYS_TSS. The helper runs inside call, which turns a guest fault into a value to
// compare. Image and descriptor must both be in place before that call, and 0x1007 is the EIP the
// outgoing task should resume at.
constexpr uint16_t NEW_TSS = SYS_FREE; // the incoming task's TSS
constexpr uint16_t TASK_GATE_SEL = SYS_FREE + 8;
constexpr uint16_t LDT_SEL = SYS_FREE + 16;
// The access byte 0x89 means present, DPL 0, type 9. The busy bit adds 2 to the type, so a busy
// 32-bit TSS reads as 11, and a 16-bit one goes from 1 to 3.
constexpr uint32_t TSS32_AVAIL = 0x00008900;
constexpr uint32_t TSS16_AVAIL = 0x00008100;
constexpr uint32_t TASK_GATE = 0x0000e500; // DPL 3

// The defaults form a ring-0 task that loads without a fault, so a test changes only the field it
// is about. The registers are in processor order, with ESP at index 4. The back link 0x5555 is a
// marker: if it survives, the switch wrote no link.
struct Task32 {
    uint32_t eip = 0x7000;
    uint32_t eflags = 0x2;
    uint32_t regs[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0x20000, 0xa5, 0xa6, 0xa7};
    uint16_t es = SYS_DATA0, cs = SYS_CODE0, ss = SYS_DATA0, ds = SYS_DATA0, fs = 0, gs = 0;
    uint16_t ldt = 0;
    uint16_t back_link = 0x5555;
};

class TaskSwitchTest : public X86SystemTest {
protected:
    // Clears the 0x68 bytes that a limit of 0x67 covers, then fills in the fields. CR3 at 0x1c
    // stays 0, so a test with paging on has to write it after this call.
    void write_tss32(uint32_t base, const Task32 &t)
    {
        for (uint32_t a = base; a < base + 0x68; a += 4) {
            m.write32(a, 0);
        }
        m.write16(base, t.back_link);
        m.write32(base + 0x20, t.eip);
        m.write32(base + 0x24, t.eflags);
        for (int i = 0; i < 8; i++) {
            m.write32(base + 0x28 + 4 * uint32_t(i), t.regs[i]);
        }
        const uint16_t segs[] = {t.es, t.cs, t.ss, t.ds, t.fs, t.gs};
        for (int i = 0; i < 6; i++) {
            m.write16(base + 0x48 + 4 * uint32_t(i), segs[i]);
        }
        m.write16(base + 0x60, t.ldt);
    }
    // Registers, IP and flags are cut to 16 bits. This layout has no slots for FS and GS, so those
    // fields of the task are ignored.
    void write_tss16(uint32_t base, const Task32 &t)
    {
        for (uint32_t a = base; a < base + 0x2c; a += 2) {
            m.write16(a, 0);
        }
        m.write16(base, t.back_link);
        m.write16(base + 0x0e, uint16_t(t.eip));
        m.write16(base + 0x10, uint16_t(t.eflags));
        for (int i = 0; i < 8; i++) {
            m.write16(base + 0x12 + 2 * uint32_t(i), uint16_t(t.regs[i]));
        }
        const uint16_t segs[] = {t.es, t.cs, t.ss, t.ds};
        for (int i = 0; i < 4; i++) {
            m.write16(base + 0x22 + 2 * uint32_t(i), segs[i]);
        }
        m.write16(base + 0x2a, t.ldt);
    }
    // Reads the type from the GDT entry, where the switch sets and clears the busy bit.
    uint32_t type_of(uint16_t sel) { return (gdt_e2(sel) >> 8) & 0xf; }
    // Gives each register its own value, so a save to the wrong slot shows: EBX holds 0xb3 and EDI
    // 0xb7. ESP gets a usable stack address instead.
    void set_outgoing_registers()
    {
        for (int i = 0; i < 8; i++) {
            env->regs[i] = 0xb0 + uint32_t(i);
        }
        env->regs[R_ESP] = SYS_STACK0 - 0x40;
    }
};

TEST_F(TaskSwitchTest, JmpToAnAvailable32BitTss)
{
    Task32 t;
    t.eflags = X86_EFLAGS_NT | X86_EFLAGS_CF | 2; // NT comes from the image
    write_tss32(SYS_TSS2, t);
    set_gdt(NEW_TSS, SYS_TSS2, 0x67, TSS32_AVAIL);
    set_outgoing_registers();
    set_flags(X86_EFLAGS_IF | X86_EFLAGS_ZF);
    ASSERT_EQ(call([&] { helper_ljmp_protected(env, NEW_TSS, 0, 0x1007); }), no_fault());

    EXPECT_EQ(type_of(SYS_TSS_SEL), 9u); // the old task is available again
    EXPECT_EQ(type_of(NEW_TSS), 11u);
    EXPECT_EQ(env->tr.selector, NEW_TSS);
    // The type cached in TR stays 9 while the GDT entry says 11: the busy bit is kept in the table
    // only.
    EXPECT_EQ((env->tr.flags >> 8) & 0xf, 9u);
    EXPECT_EQ(m.read16(SYS_TSS2), 0x5555u); // no back link
    // The outgoing task, in its TSS.
    EXPECT_EQ(m.read32(SYS_TSS + 0x20), 0x1007u);
    EXPECT_EQ(m.read32(SYS_TSS + 0x24) & 0xffff, X86_EFLAGS_IF | X86_EFLAGS_ZF | 2);
    EXPECT_EQ(m.read32(SYS_TSS + 0x28), 0xb0u);
    EXPECT_EQ(m.read32(SYS_TSS + 0x38), SYS_STACK0 - 0x40);
    EXPECT_EQ(m.read16(SYS_TSS + 0x4c), SYS_CODE0);
    // The incoming one.
    EXPECT_EQ(env->eip, 0x7000u);
    EXPECT_EQ(env->regs[R_EAX], 0xa0u);
    EXPECT_EQ(env->regs[R_ESP], 0x20000u);
    // IF and ZF were set in the old task and are absent from the image, so the flags must be
    // replaced and not merged.
    EXPECT_EQ(eflags() & (X86_EFLAGS_NT | X86_EFLAGS_CF | X86_EFLAGS_IF | X86_EFLAGS_ZF),
              X86_EFLAGS_NT | X86_EFLAGS_CF);
    EXPECT_EQ(env->segs[R_CS].selector, SYS_CODE0);
    EXPECT_EQ(env->segs[R_CS].limit, 0xffffffffu);
    EXPECT_EQ(env->segs[R_FS].selector, 0u);
    EXPECT_TRUE(env->cr[0] & X86_CR0_TS);
    // The TS bit is mirrored in hflags, and both copies have to follow the switch.
    EXPECT_TRUE(env->hflags & X86_HFLAG_CR0_TS);
}

TEST_F(TaskSwitchTest, CallThroughATaskGateNestsAndIretReturns)
{
    write_tss32(SYS_TSS2, Task32());
    set_gdt(NEW_TSS, SYS_TSS2, 0x67, TSS32_AVAIL);
    set_gate(SYS_GDT, TASK_GATE_SEL >> 3, NEW_TSS, 0, TASK_GATE);
    set_outgoing_registers();
    ASSERT_EQ(call([&] { helper_lcall_protected(env, TASK_GATE_SEL, 0, 1, 0x1007); }), no_fault());
    EXPECT_EQ(env->tr.selector, NEW_TSS);
    EXPECT_EQ(m.read16(SYS_TSS2), SYS_TSS_SEL); // back link
    EXPECT_TRUE(eflags() & X86_EFLAGS_NT);
    // CALL leaves the old task busy because it is suspended and not finished, unlike JMP, which
    // releases it.
    EXPECT_EQ(type_of(SYS_TSS_SEL), 11u);
    EXPECT_EQ(type_of(NEW_TSS), 11u);

    // A new value in EBX, so that the save on the way back can be told from the 0xa3 loaded from
    // the image.
    env->regs[R_EBX] = 0xc3;
    // NT is set at this point, so IRET follows the back link in the current TSS and takes nothing
    // from the stack.
    ASSERT_EQ(call([&] { helper_iret_protected(env, 1, 0x7010); }), no_fault());
    EXPECT_EQ(env->tr.selector, SYS_TSS_SEL);
    EXPECT_EQ(type_of(NEW_TSS), 9u);
    EXPECT_EQ(type_of(SYS_TSS_SEL), 11u);
    EXPECT_EQ(m.read32(SYS_TSS2 + 0x20), 0x7010u);
    // EBX is register 3, so its slot is 0x28 + 4 * 3 = 0x34.
    EXPECT_EQ(m.read32(SYS_TSS2 + 0x34), 0xc3u);
    EXPECT_EQ(m.read32(SYS_TSS2 + 0x24) & X86_EFLAGS_NT, 0u); // saved with NT clear
    EXPECT_EQ(env->eip, 0x1007u);
    EXPECT_EQ(env->regs[R_EBX], 0xb3u);
    EXPECT_FALSE(eflags() & X86_EFLAGS_NT);
}

TEST_F(TaskSwitchTest, From32BitTo16BitTss)
{
    Task32 t;
    t.eip = 0x1234;
    t.eflags = X86_EFLAGS_IF | 2;
    t.regs[R_ESP] = 0x8000;
    write_tss16(SYS_TSS2, t);
    set_gdt(NEW_TSS, SYS_TSS2, 0x2b, TSS16_AVAIL);
    set_outgoing_registers();
    ASSERT_EQ(call([&] { helper_ljmp_protected(env, NEW_TSS, 0, 0x1007); }), no_fault());
    EXPECT_EQ(m.read32(SYS_TSS + 0x20), 0x1007u); // saved at the 32-bit offsets
    EXPECT_EQ(m.read32(SYS_TSS + 0x44), 0xb7u);
    EXPECT_EQ(env->eip, 0x1234u);
    // A 16-bit TSS supplies only the low halves; the upper halves are set to ones, so 0x00a0 loads
    // as 0xffff00a0.
    EXPECT_EQ(env->regs[R_EAX], 0xffff00a0u);
    EXPECT_EQ(env->regs[R_EDI], 0xffff00a7u);
    EXPECT_EQ(env->regs[R_ESP], 0xffff8000u);
    EXPECT_TRUE(eflags() & X86_EFLAGS_IF);
    EXPECT_EQ(env->segs[R_SS].selector, SYS_DATA0);
    EXPECT_EQ(env->segs[R_FS].selector, 0u);
    EXPECT_EQ(type_of(NEW_TSS), 3u);
}

TEST_F(TaskSwitchTest, SixteenBitTssNeedsALimitOf0x2b)
{
    write_tss16(SYS_TSS2, Task32());
    // One byte short of the minimum. The refusal comes before anything is committed, so TR still
    // names the old task and the same machine can try again with 0x2b.
    set_gdt(NEW_TSS, SYS_TSS2, 0x2a, TSS16_AVAIL);
    EXPECT_EQ(call([&] { helper_ljmp_protected(env, NEW_TSS, 0, 0x1007); }),
              fault(X86_EXCP_TS, NEW_TSS));
    EXPECT_EQ(env->tr.selector, SYS_TSS_SEL);
    set_gdt(NEW_TSS, SYS_TSS2, 0x2b, TSS16_AVAIL);
    EXPECT_EQ(call([&] { helper_ljmp_protected(env, NEW_TSS, 0, 0x1007); }), no_fault());
}

TEST_F(TaskSwitchTest, RefusalsBeforeTheSwitch)
{
    write_tss32(SYS_TSS2, Task32());
    set_gdt(NEW_TSS, SYS_TSS2, 0x67, TSS32_AVAIL & ~X86_DESC_P_MASK);
    EXPECT_EQ(call([&] { helper_ljmp_protected(env, NEW_TSS, 0, 0x1007); }),
              fault(X86_EXCP_NP, NEW_TSS));
    // A task gate naming a busy TSS.
    set_gdt(NEW_TSS, SYS_TSS2, 0x67, TSS32_AVAIL | X86_DESC_TSS_BUSY_MASK);
    set_gate(SYS_GDT, TASK_GATE_SEL >> 3, NEW_TSS, 0, TASK_GATE);
    // The error code names the TSS selector found in the gate, not the gate itself.
    EXPECT_EQ(call([&] { helper_ljmp_protected(env, TASK_GATE_SEL, 0, 0x1007); }),
              fault(X86_EXCP_GP, NEW_TSS));
    // ... or an LDT selector.
    set_gate(SYS_GDT, TASK_GATE_SEL >> 3, NEW_TSS | 4, 0, TASK_GATE);
    EXPECT_EQ(call([&] { helper_ljmp_protected(env, TASK_GATE_SEL, 0, 0x1007); }),
              fault(X86_EXCP_TS, NEW_TSS | 4));
    // A TSS of DPL 0 from ring 3.
    enter(3);
    write_tss32(SYS_TSS2, Task32());
    set_gdt(NEW_TSS, SYS_TSS2, 0x67, TSS32_AVAIL);
    // DPL 0 is below CPL 3, so the jump is refused. The error code leaves out the RPL bits of the
    // selector.
    EXPECT_EQ(call([&] { helper_ljmp_protected(env, NEW_TSS | 3, 0, 0x1007); }),
              fault(X86_EXCP_GP, NEW_TSS));
    EXPECT_EQ(env->tr.selector, SYS_TSS_SEL);
    EXPECT_EQ(x86_cpl(env), 3);
}

TEST_F(TaskSwitchTest, FaultsAfterTheSwitchAreTakenInTheNewTask)
{
    // Each task departs from the defaults in a single field, so the expected fault can have only
    // that cause.
    struct Case {
        const char *what;
        Task32 task;
        SysFault expect;
    } cases[] = {
        {"EIP beyond CS",
         [] {
             Task32 t;
             // The default EIP of 0x7000 lies one byte past this segment's limit of 0x6fff.
             t.cs = SYS_FREE + 24;
             return t;
         }(),
         fault(X86_EXCP_GP, 0)},
        {"LDT selector in the LDT",
         [] {
             Task32 t;
             t.ldt = LDT_SEL | 4;
             return t;
         }(),
         fault(X86_EXCP_TS, LDT_SEL | 4)},
        {"LDT selector of a data segment",
         [] {
             Task32 t;
             t.ldt = SYS_DATA0;
             return t;
         }(),
         fault(X86_EXCP_TS, SYS_DATA0)},
        {"null SS",
         [] {
             Task32 t;
             t.ss = 0;
             return t;
         }(),
         fault(X86_EXCP_TS, 0)},
        {"SS of another level",
         [] {
             Task32 t;
             t.ss = SYS_DATA3;
             return t;
         }(),
         fault(X86_EXCP_TS, SYS_DATA3 & ~3)},
        {"CS is data",
         [] {
             Task32 t;
             t.cs = SYS_DATA0;
             return t;
         }(),
         fault(X86_EXCP_TS, SYS_DATA0)},
        {"DS not present",
         [] {
             Task32 t;
             t.ds = SYS_FREE + 32;
             return t;
         }(),
         fault(X86_EXCP_NP, SYS_FREE + 32)},
    };
    for (const Case &c : cases) {
        // The previous case ended inside its new task, so the machine has to be set up afresh each
        // time.
        enter(0);
        set_gdt(SYS_FREE + 24, 0, 0x6fff, 0x00409b00); // code with a limit below 0x7000
        set_gdt(SYS_FREE + 32, 0, 0xffff, 0x00401300); // data, not present
        write_tss32(SYS_TSS2, c.task);
        set_gdt(NEW_TSS, SYS_TSS2, 0x67, TSS32_AVAIL);
        EXPECT_EQ(call([&] { helper_ljmp_protected(env, NEW_TSS, 0, 0x1007); }), c.expect)
            << c.what;
        // TR, EAX and TS all belong to the incoming task although the call faulted, which shows
        // that the switch had been committed before the selectors were checked.
        EXPECT_EQ(env->tr.selector, NEW_TSS) << c.what;
        EXPECT_EQ(env->regs[R_EAX], 0xa0u) << c.what;
        EXPECT_TRUE(env->cr[0] & X86_CR0_TS) << c.what;
    }
}

TEST_F(TaskSwitchTest, LoadsTheIncomingLdt)
{
    Task32 t;
    t.ldt = LDT_SEL;
    // The selector has the table bit set, so DS can load only if the new LDT was loaded before it.
    t.ds = 0x0c; // LDT entry 1
    write_tss32(SYS_TSS2, t);
    set_gdt(NEW_TSS, SYS_TSS2, 0x67, TSS32_AVAIL);
    // A limit of 0xf is just enough for entries 0 and 1.
    set_gdt(LDT_SEL, SYS_LDT, 0xf, 0x00008200);
    set_desc(SYS_LDT, 0x08, 0x4000, 0xffff, 0x00409300);
    ASSERT_EQ(call([&] { helper_ljmp_protected(env, NEW_TSS, 0, 0x1007); }), no_fault());
    EXPECT_EQ(env->ldt.selector, LDT_SEL);
    EXPECT_EQ(env->ldt.base, SYS_LDT);
    EXPECT_EQ(env->segs[R_DS].base, 0x4000u);
}

TEST_F(TaskSwitchTest, IntoAVm86Task)
{
    Task32 t;
    // With VM set the selectors are real-mode paragraphs and need no descriptors: CS 0x1000 gives
    // base 0x10000.
    t.eflags = X86_EFLAGS_VM | 2;
    t.cs = 0x1000;
    t.ss = 0x2000;
    t.ds = 0x3000;
    t.es = 0x4000;
    t.fs = 0x5000;
    t.gs = 0x6000;
    t.eip = 0x100;
    write_tss32(SYS_TSS2, t);
    set_gdt(NEW_TSS, SYS_TSS2, 0x67, TSS32_AVAIL);
    ASSERT_EQ(call([&] { helper_ljmp_protected(env, NEW_TSS, 0, 0x1007); }), no_fault());
    EXPECT_TRUE(eflags() & X86_EFLAGS_VM);
    EXPECT_EQ(x86_cpl(env), 3);
    EXPECT_EQ(env->segs[R_CS].base, 0x10000u);
    EXPECT_EQ(env->segs[R_GS].base, 0x60000u);
    EXPECT_EQ(env->segs[R_SS].limit, 0xffffu);
}

TEST_F(TaskSwitchTest, ClearsTheLocalBreakpointEnables)
{
    write_tss32(SYS_TSS2, Task32());
    set_gdt(NEW_TSS, SYS_TSS2, 0x67, TSS32_AVAIL);
    env->dr[7] = 0x400 | 0xff;
    ASSERT_EQ(call([&] { helper_ljmp_protected(env, NEW_TSS, 0, 0x1007); }), no_fault());
    // Local and global enables alternate in the low byte, so clearing the four local ones turns
    // 0xff into 0xaa; the global ones outlive the switch.
    EXPECT_EQ(env->dr[7], 0x400u | 0xaa);
}

TEST_F(TaskSwitchTest, LoadsCr3WhenPagingIsOn)
{
    // Identity-map the first 4 MiB with one large page in each of two
    // page directories; the new task names the second.
    for (uint32_t pd : {0x50000u, 0x51000u}) {
        for (uint32_t a = pd; a < pd + 0x1000; a += 4) {
            m.write32(a, 0);
        }
        m.write32(pd, 0x000000e3); // 4 MiB page, present, writable, accessed, dirty
    }
    // PSE comes before paging is turned on, since without it the entry would be taken as a pointer
    // to a page table.
    cpu_x86_update_cr4(env, env->cr[4] | X86_CR4_PSE);
    cpu_x86_update_cr3(env, 0x50000);
    cpu_x86_update_cr0(env, env->cr[0] | X86_CR0_PG);
    Task32 t;
    write_tss32(SYS_TSS2, t);
    // Written after write_tss32, which zeroes this slot. Both directories map the same memory, so
    // execution and the tables stay reachable across the change.
    m.write32(SYS_TSS2 + 0x1c, 0x51000);
    set_gdt(NEW_TSS, SYS_TSS2, 0x67, TSS32_AVAIL);
    ASSERT_EQ(call([&] { helper_ljmp_protected(env, NEW_TSS, 0, 0x1007); }), no_fault());
    EXPECT_EQ(env->cr[3], 0x51000u);
    // The outgoing TSS's CR3 is not written.
    EXPECT_EQ(m.read32(SYS_TSS + 0x1c), 0u);
}

} // namespace
