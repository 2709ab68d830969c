// Segments, descriptor tables, interrupt delivery, far transfers and task
// switches: the primitives that the system-level helpers share, and the
// CPU class operations that deliver events.
//
// A descriptor is two little-endian words, e1 (first) and e2 (second); the
// X86_DESC_* bits of cpu.h name the bits of e2.  Every access to a system
// structure (GDT, LDT, TSS, the IDT or vector table, the stacks written
// during delivery and far transfers) goes through the soft TLB with the
// kernel MMU index (x86_kernel_mmu_index) and takes the host return
// address of the helper that makes it (0 from interrupt delivery, which
// runs from the execution loop), so that a page fault there restores the
// guest state of the instruction.
//
// Error codes formed from a selector are the selector AND 0xfffc; those
// naming an IDT entry are vector * 8 + 2.
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

// ---- Kinds of task switch ----

enum X86TaskSwitchKind : int {
    X86_TASK_SWITCH_JMP = 0,
    X86_TASK_SWITCH_IRET = 1,
    X86_TASK_SWITCH_CALL = 2, // also interrupts through a task gate
};

// ---- System-structure memory access ----

// The MMU index of system-structure accesses: supervisor with SMAP checks
// when SMAP is on and not (CPL < 3 with EFLAGS.AC set); otherwise
// supervisor without them.
int x86_kernel_mmu_index(const CPUX86State *env);

// Loads and stores at a linear address with the kernel MMU index.
uint32_t x86_ldub_kernel(CPUX86State *env, uint32_t addr, uintptr_t retaddr);
uint32_t x86_lduw_kernel(CPUX86State *env, uint32_t addr, uintptr_t retaddr);
uint32_t x86_ldl_kernel(CPUX86State *env, uint32_t addr, uintptr_t retaddr);
void x86_stb_kernel(CPUX86State *env, uint32_t addr, uint32_t val, uintptr_t retaddr);
void x86_stw_kernel(CPUX86State *env, uint32_t addr, uint32_t val, uintptr_t retaddr);
void x86_stl_kernel(CPUX86State *env, uint32_t addr, uint32_t val, uintptr_t retaddr);

// ---- Descriptors ----

// Reads the descriptor that selector names (LDT when bit 2 is set, else
// GDT): 0, or -1 without reading when (selector OR 7) lies beyond the
// table's limit; the caller turns -1 into its own fault.
int x86_read_descriptor(CPUX86State *env, uint32_t selector, uint32_t *e1, uint32_t *e2,
                        uintptr_t retaddr);

inline uint32_t x86_descriptor_base(uint32_t e1, uint32_t e2)
{
    return (e1 >> 16) | ((e2 & 0xff) << 16) | (e2 & 0xff000000);
}

// Byte granular: a page-granular limit is expanded to limit * 4096 + 0xfff.
inline uint32_t x86_descriptor_limit(uint32_t e1, uint32_t e2)
{
    uint32_t limit = (e1 & 0xffff) | (e2 & 0x000f0000);
    if (e2 & X86_DESC_G_MASK) {
        limit = (limit << 12) | 0xfff;
    }
    return limit;
}

// Base and limit from the descriptor, flags = e2; the selector is left to
// the caller.
inline void x86_descriptor_to_cache(X86SegmentCache *sc, uint32_t e1, uint32_t e2)
{
    sc->base = x86_descriptor_base(e1, e2);
    sc->limit = x86_descriptor_limit(e1, e2);
    sc->flags = e2;
}

inline int x86_descriptor_dpl(uint32_t e2)
{
    return int((e2 >> X86_DESC_DPL_SHIFT) & 3);
}

// The target offset of a call, interrupt or trap gate.  A 16-bit gate
// (type bit 3 clear) has only the low word: the upper word of its
// descriptor is not part of the offset, whatever it holds.
inline uint32_t x86_gate_offset(uint32_t e1, uint32_t e2)
{
    const uint32_t low = e1 & 0x0000ffff;
    if (!(e2 & (8u << X86_DESC_TYPE_SHIFT))) {
        return low;
    }
    return (e2 & 0xffff0000) | low;
}

// ---- Segment registers ----

// Stores a segment register's cache and updates the hidden flags (CS:
// CODE32; SS: CPL; all: STACK32 and ADDSEG).
inline void x86_set_segment(CPUX86State *env, int seg_reg, uint32_t selector, uint32_t base,
                            uint32_t limit, uint32_t flags)
{
    x86_load_segment_cache(env, seg_reg, selector, base, limit, flags);
}

// A segment register in real-mode form for virtual-8086 mode: base
// selector * 16, limit 0xffff, present writable data at DPL 3.
void x86_set_segment_vm86(CPUX86State *env, int seg_reg, uint32_t selector);

// The stack-pointer mask of a stack segment's flags: 32 bits with B set,
// else 16.
inline uint32_t x86_stack_mask(uint32_t flags)
{
    return (flags & X86_DESC_B_MASK) ? 0xffffffff : 0xffff;
}

// ESP after a sequence of pushes or pops: the working pointer's bits under
// the mask, ESP's own bits outside it.
inline void x86_set_esp(CPUX86State *env, uint32_t sp, uint32_t mask)
{
    env->regs[R_ESP] = (env->regs[R_ESP] & ~mask) | (sp & mask);
}

// A stack being pushed or popped: a working pointer that moves in 32-bit
// arithmetic, addressed as base + (sp AND mask).  Store the pointer back
// with x86_set_esp once the whole sequence is done, so that a fault part-way
// leaves ESP as it was.
struct X86StackPtr {
    uint32_t base;
    uint32_t mask;
    uint32_t sp;
    uintptr_t retaddr;
};

inline void x86_push16(CPUX86State *env, X86StackPtr &s, uint32_t val)
{
    s.sp -= 2;
    x86_stw_kernel(env, s.base + (s.sp & s.mask), val, s.retaddr);
}

inline void x86_push32(CPUX86State *env, X86StackPtr &s, uint32_t val)
{
    s.sp -= 4;
    x86_stl_kernel(env, s.base + (s.sp & s.mask), val, s.retaddr);
}

// 16 bits when shift is 0, 32 bits when it is 1.
inline void x86_push(CPUX86State *env, X86StackPtr &s, int shift, uint32_t val)
{
    if (shift) {
        x86_push32(env, s, val);
    } else {
        x86_push16(env, s, val);
    }
}

inline uint32_t x86_pop16(CPUX86State *env, X86StackPtr &s)
{
    uint32_t v = x86_lduw_kernel(env, s.base + (s.sp & s.mask), s.retaddr);
    s.sp += 2;
    return v;
}

inline uint32_t x86_pop32(CPUX86State *env, X86StackPtr &s)
{
    uint32_t v = x86_ldl_kernel(env, s.base + (s.sp & s.mask), s.retaddr);
    s.sp += 4;
    return v;
}

inline uint32_t x86_pop(CPUX86State *env, X86StackPtr &s, int shift)
{
    return shift ? x86_pop32(env, s) : x86_pop16(env, s);
}

// The stack of privilege level dpl in the current TSS.  #TS(TR selector)
// when its slot lies beyond TR's limit, and also when TR holds no present
// 16- or 32-bit TSS (a state that only a loaded SMM save area or VMCB can
// produce).
void x86_tss_get_stack(CPUX86State *env, uint32_t *ss, uint32_t *esp, int dpl, uintptr_t retaddr);

// True for the vectors that push an error code: 8, 10-14, 17.
bool x86_exception_has_error_code(int intno);

// ---- Interrupt and exception delivery ----

// The CPU class operations: delivers the pending event (exception_index),
// or performs a requested #VMEXIT; and takes the highest-priority pending
// hardware request, true when one was taken.  Both run from the execution
// loop with the big lock held.
void x86_cpu_do_interrupt(CPUState *cs);
bool x86_cpu_exec_interrupt(CPUState *cs, int interrupt_request);

// Delivers one event.  is_soft: a software interrupt (its gate's DPL is
// checked, next_eip is pushed); is_hw: an external interrupt or NMI (no
// error code is pushed).
void x86_do_interrupt_all(X86CPU *cpu, int intno, int is_soft, int error_code, uint32_t next_eip,
                          int is_hw);
void x86_do_interrupt_hw(CPUX86State *env, int intno, int is_hw);

// ---- Task switch ----

// Switches to the TSS that selector names, e1/e2 being its descriptor or
// that of a task gate.  next_eip is the EIP saved for the outgoing task.
void x86_task_switch(CPUX86State *env, int tss_selector, uint32_t e1, uint32_t e2,
                     X86TaskSwitchKind kind, uint32_t next_eip, uintptr_t retaddr);
