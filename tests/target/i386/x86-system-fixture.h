// A test machine for the system-level helpers: the x86 test machine with a
// descriptor table of the test's own, segment registers loaded from it,
// and a way to call a helper directly (outside translated code) and see
// the exception it raised.
#pragma once

#include "util/osdep.h"

#include <csetjmp>

#include <gtest/gtest.h>

#include "target/i386/x86-fixture.h"
#include "util/rcu.h"

// Physical = linear addresses of the fixture's tables (paging stays off).
inline constexpr uint32_t SYS_GDT = 0x10000;
inline constexpr uint32_t SYS_LDT = 0x11000;
inline constexpr uint32_t SYS_IDT = 0x12000;
inline constexpr uint32_t SYS_TSS = 0x13000;    // the current 32-bit TSS
inline constexpr uint32_t SYS_TSS2 = 0x16000;   // a second TSS
inline constexpr uint32_t SYS_STACK0 = 0x30000; // ring-0 stack top (TSS ESP0)
inline constexpr uint32_t SYS_STACK3 = 0x40000; // ring-3 stack top

// GDT selectors: flat 32-bit segments, then the TSS; the test fills
// entries from SYS_FREE on.
inline constexpr uint16_t SYS_CODE0 = 0x08;
inline constexpr uint16_t SYS_DATA0 = 0x10;
inline constexpr uint16_t SYS_CODE3 = 0x1b;
inline constexpr uint16_t SYS_DATA3 = 0x23;
inline constexpr uint16_t SYS_TSS_SEL = 0x28;
inline constexpr uint16_t SYS_FREE = 0x30;
inline constexpr uint32_t SYS_GDT_LIMIT = 0x100 * 8 - 1;

// Descriptor second words (access byte and flags of flat segments).
inline constexpr uint32_t E2_CODE32_DPL0 = 0x00c09b00; // add limit bits 16-19 as needed
inline constexpr uint32_t E2_DATA32_DPL0 = 0x00c09300;
inline constexpr uint32_t E2_CODE32_DPL3 = 0x00c0fb00;
inline constexpr uint32_t E2_DATA32_DPL3 = 0x00c0f300;

struct SysFault {
    int vector = -1; // -1: the call returned
    int error_code = 0;
};

inline bool operator==(const SysFault &a, const SysFault &b)
{
    return a.vector == b.vector && (a.vector < 0 || a.error_code == b.error_code);
}

inline std::ostream &operator<<(std::ostream &os, const SysFault &f)
{
    if (f.vector < 0) {
        return os << "no fault";
    }
    return os << "vector " << f.vector << " error 0x" << std::hex << f.error_code << std::dec;
}

inline SysFault no_fault()
{
    return {};
}

inline SysFault fault(int vector, int error = 0)
{
    return {vector, error};
}

class X86SystemTest : public ::testing::Test {
protected:
    X86Machine m{1u << 20};
    CPUX86State *env = m.env();

    X86SystemTest();

    // Writes a descriptor: e1 from base and limit bits 0-15; e2 = attr
    // (type, S, DPL, P, flags) plus base and limit bits 16-19.
    void set_desc(uint32_t table, uint16_t selector, uint32_t base, uint32_t limit, uint32_t attr);
    void set_gdt(uint16_t selector, uint32_t base, uint32_t limit, uint32_t attr)
    {
        set_desc(SYS_GDT, selector, base, limit, attr);
    }
    // A gate: target selector and offset, attr as above (type, DPL, P,
    // parameter count in bits 0-4).
    void set_gate(uint32_t table, uint32_t index, uint16_t selector, uint32_t offset,
                  uint32_t attr);
    uint32_t gdt_e2(uint16_t selector) const { return m.read32(SYS_GDT + (selector & ~7u) + 4); }

    // Loads a segment register from the fixture's GDT entry as a
    // successful load would (no checks).
    void load(int seg, uint16_t selector);
    // Protected mode at cpl (0 or 3) with the flat segments, ESP at the
    // ring's stack top, TR = the 32-bit TSS (ESP0/SS0 = SYS_STACK0 and
    // SYS_DATA0), no LDT, IDT at SYS_IDT with limit 0x7ff.
    void enter(int cpl);

    // EFLAGS as translated code holds it: the arithmetic flags and DF in
    // the lazy state, the rest in eflags.
    void set_flags(uint32_t v)
    {
        env->cc_src = v & X86_EFLAGS_ARITH;
        env->cc_op = CC_OP_EFLAGS;
        env->df = (v & X86_EFLAGS_DF) ? -1 : 1;
        env->eflags = (v & ~X86_EFLAGS_LAZY) | X86_EFLAGS_FIXED;
    }
    // The complete EFLAGS.
    uint32_t eflags() { return x86_compute_eflags(env); }

    // Runs f, which calls helpers directly; the exception they raised, if
    // any.  The CPU state stays as the raise left it.
    template <class F> SysFault call(F &&f)
    {
        CPUState *cs = m.cs();
        cs->exception_index = -1;
        rcu_read_lock();
        if (sigsetjmp(cs->jmp_env, 0) == 0) {
            f();
            rcu_read_unlock();
            return {};
        }
        rcu_read_unlock();
        SysFault r{cs->exception_index, env->error_code};
        cs->exception_index = -1;
        env->old_exception = -1;
        return r;
    }
};
