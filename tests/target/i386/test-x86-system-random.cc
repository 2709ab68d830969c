// Random descriptor tables, TSSs, stacks and selectors fed to the segment,
// far-transfer, task-switch and delivery code: whatever the guest puts
// there, each call either completes or raises a guest exception with a
// vector the architecture allows for it, and never stops the emulation.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <random>

#include "seg-helper.h"
#include "target/i386/helper.h"
#include "target/i386/x86-system-fixture.h"

namespace {

// Feeds random guest state to the segment, transfer, task-switch and interrupt helpers and checks
// how each call ends. A round picks ring 0 or 3 with enter, then scramble rewrites the tables,
// both TSSs, the stack and the system registers, and one helper picked at random runs inside call,
// which hands back the fault as a SysFault. The generator is shared by the builders and the test
// body and has a fixed seed, so adding or moving a draw changes every later round.
class SystemRandomTest : public X86SystemTest {
protected:
    std::mt19937 rng{20261227};

    uint32_t next() { return uint32_t(rng()); }

    // A selector that usually names one of the first GDT or LDT entries.
    uint32_t selector()
    {
        // The low three bits become RPL and the table bit, the rest an index from 0 to 23. With r
        // = 0x1d05 the index is 0x1d % 24 = 5, giving selector 0x2d: entry 5 of the LDT at RPL 1.
        uint32_t r = next();
        return (r & 0x7) | ((r >> 8) % 24) << 3;
    }

    // A descriptor of a plausible kind with random fields, mostly present.
    void random_descriptor(uint32_t addr)
    {
        const uint32_t present = next() % 5 ? X86_DESC_P_MASK : 0;
        const uint32_t dpl = (next() & 3) << X86_DESC_DPL_SHIFT;
        uint32_t e1 = next(), e2 = next();
        switch (next() % 6) {
        case 0: // code or data
            // The mask keeps the granularity and size bits, the high limit bits and the type. The
            // upper base bits are cleared, so the base stays below 64 KiB.
            e2 = (e2 & 0x00cf0f00) | X86_DESC_S_MASK | dpl | present;
            e1 &= 0x0000ffff | (next() % 2 ? 0 : 0xffff0000);
            break;
        case 1: { // a TSS of either width, available or busy
            static constexpr uint32_t types[] = {1, 3, 9, 11};
            const uint32_t base = next() % 2 ? SYS_TSS : SYS_TSS2;
            // The limit runs from 0x2a to 0x99, which covers values just below and above the
            // minimum of both widths: 0x2b for a 16-bit TSS and 0x67 for a 32-bit one.
            e1 = (base << 16) | (0x2a + next() % 0x70);
            e2 = (base >> 16 & 0xff) | types[next() % 4] << 8 | dpl | present;
            break;
        }
        case 2: // an LDT
            // A limit of at most 0xff can end before the entry a selector names, so LDT lookups
            // past the limit occur too.
            e1 = (SYS_LDT << 16) | (next() % 0x100);
            e2 = (SYS_LDT >> 16 & 0xff) | 2u << 8 | dpl | present;
            break;
        case 3: // a call gate
            e1 = selector() << 16 | (next() & 0xffff);
            e2 = (next() & 0x1f) | (next() % 2 ? 12u : 4u) << 8 | dpl | present;
            break;
        case 4: // a task gate
            e1 = selector() << 16;
            e2 = 5u << 8 | dpl | present;
            break;
        default:
            // Both words stay fully random here, reserved types and stray present bits included.
            break;
        }
        m.write32(addr, e1);
        m.write32(addr + 4, e2);
    }

    void random_gate(uint32_t addr)
    {
        // Types 5, 6, 7, 14 and 15 are the gates an IDT may hold. 12 is a call gate and 0x1a has
        // the S bit set, so delivery must also cope with entries that are not valid there.
        static constexpr uint32_t kinds[] = {5, 6, 7, 14, 15, 12, 0x1a};
        m.write32(addr, selector() << 16 | (next() & 0xffff));
        m.write32(addr + 4, (next() & 0xffff0000) | kinds[next() % 7] << 8 |
                                (next() & 3) << X86_DESC_DPL_SHIFT |
                                (next() % 5 ? X86_DESC_P_MASK : 0));
    }

    // A TSS image with plausible selectors.
    void random_tss(uint32_t base)
    {
        for (uint32_t a = base; a < base + 0x70; a += 4) {
            m.write32(a, next() % 2 ? next() : (next() & 0xffff));
        }
        // These offsets mix the selector slots of the 32-bit and 16-bit layouts, because the same
        // image may be read as either. They are written after the random fill, which would
        // otherwise overwrite them.
        for (uint32_t off : {0x0u, 0x8u, 0x10u, 0x18u, 0x22u, 0x24u, 0x26u, 0x28u, 0x2au, 0x48u,
                             0x4cu, 0x50u, 0x54u, 0x58u, 0x5cu, 0x60u}) {
            m.write16(base + off, uint16_t(selector()));
        }
    }

    // Random tables, TSSs and stack, with the TSS descriptors in place so
    // that switches reach their loads.
    void scramble()
    {
        for (uint32_t sel = 8; sel < 24 * 8; sel += 8) {
            random_descriptor(SYS_GDT + sel);
            random_descriptor(SYS_LDT + sel);
        }
        for (uint32_t v = 0; v < 0x100; v++) {
            random_gate(SYS_IDT + v * 8);
        }
        random_tss(SYS_TSS);
        random_tss(SYS_TSS2);
        for (uint32_t a = 0x8000; a < 0x8040; a += 4) {
            m.write32(a, next() % 2 ? selector() : (next() % 2 ? next() & 0xffff : next()));
        }
        // With a limit of 0 no LDT entry fits, so any selector with the table bit set is out of
        // range. The other limit, 24 * 8 - 1, covers exactly the entries that selector() can name.
        env->ldt = {0x0c, SYS_LDT, next() % 2 ? 24u * 8 - 1 : 0u, 0x8200};
        env->tr = {SYS_TSS_SEL, SYS_TSS, 0x67 + next() % 0x30,
                   next() % 8 ? (next() % 2 ? 0x00008900u : 0x00008100u) : next()};
        env->regs[R_ESP] = next() % 4 ? 0x8000 : next();
        env->sysenter_cs = next() % 4 ? selector() : 0;
        // The mask lets VM, NT and IOPL through, so IRET also meets the nested-task and
        // virtual-8086 cases.
        set_flags(next() & 0x3f7fd5);
    }
};

// Accepts the vectors that bad descriptors, selectors, stacks or gates can lead to, and -1 for a
// call that returned without a fault. Anything else fails the round.
bool allowed(int vector)
{
    switch (vector) {
    case -1:
    case X86_EXCP_UD:
    case X86_EXCP_DF:
    case X86_EXCP_TS:
    case X86_EXCP_NP:
    case X86_EXCP_SS:
    case X86_EXCP_GP:
    case X86_EXCP_PF:
    case EXCP_HLT: // a triple fault
        return true;
    default:
        return false;
    }
}

TEST_F(SystemRandomTest, EveryCallCompletesOrRaisesAnArchitecturalFault)
{
    for (int i = 0; i < 4000; i++) {
        enter(next() % 2 ? 3 : 0);
        // Comes after enter, so that the call sees the LDTR, TR, ESP and flags set here.
        scramble();
        const int which = int(next() % 14);
        const uint32_t sel = selector();
        const uint32_t a = next();
        const int shift = int(next() & 1);
        SysFault f = call([&] {
            switch (which) {
            case 0:
                helper_load_seg(env, int(next() % 6), int32_t(sel));
                break;
            case 1:
                helper_lldt(env, int32_t(sel));
                break;
            case 2:
                helper_ltr(env, int32_t(sel));
                break;
            case 3:
                (void)helper_lar(env, sel);
                (void)helper_lsl(env, sel);
                break;
            case 4:
                helper_verr(env, sel);
                helper_verw(env, sel);
                break;
            case 5:
                helper_check_iol(env, a);
                break;
            case 6:
                helper_ljmp_protected(env, int32_t(sel), a, 0x1007);
                break;
            case 7:
                helper_lcall_protected(env, int32_t(sel), a, shift, 0x1007);
                break;
            case 8:
                helper_lret_protected(env, shift, int32_t(a & 0xffff));
                break;
            case 9:
                helper_iret_protected(env, shift, 0x1007);
                break;
            case 10:
                helper_sysexit(env, 0);
                break;
            case 11:
                x86_do_interrupt_all(m.cpu(), int(a & 0xff), int(next() & 1), int(next()), 0x1007,
                                     int(next() & 1));
                break;
            case 12: {
                uint32_t e1 = m.read32(SYS_GDT + (sel & ~7u)),
                         e2 = m.read32(SYS_GDT + (sel & ~7u) + 4);
                // The descriptor is read from the GDT even if sel has the table bit set, and
                // nothing checks that it describes a TSS, so the switch code is also handed
                // unsuitable ones.
                x86_task_switch(env, int(sel), e1, e2, X86TaskSwitchKind(next() % 3), 0x1007, 0);
                break;
            }
            default:
                helper_iret_real(env, shift);
                break;
            }
        });
        // Stops at the first bad round; the case and round numbers in the message identify it
        // under the fixed seed.
        ASSERT_TRUE(allowed(f.vector)) << "case " << which << " round " << i << ": " << f;
        ASSERT_LE(x86_cpl(env), 3);
    }
}

} // namespace
