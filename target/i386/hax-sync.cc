// Register state between the x86 CPU record and the HAX driver's three
// records: general and control registers with the segment descriptors, the
// FXSAVE image, and the short MSR list.
//
// Only what this 32-bit CPU holds travels: the low halves of the general
// registers (R8-R15 stay behind), EIP, EFLAGS, CR0-CR4, the segments, x87,
// XMM0-XMM7, MXCSR, the sysenter MSRs and the TSC.  Every other field of a
// pushed record is zero.
#include "util/osdep.h"

#include "hax-i386.h"

#include <algorithm>
#include <cstdio>

#include "sysemu/hax.h"

namespace {

// General registers in the driver's order, which is this CPU's.
static_assert(R_EAX == 0 && R_ECX == 1 && R_EDX == 2 && R_EBX == 3 && R_ESP == 4 && R_EBP == 5 &&
              R_ESI == 6 && R_EDI == 7);

constexpr uint32_t HAX_AR_DPL_SHIFT = 5;
constexpr uint32_t HAX_AR_DPL_MASK = 3u << HAX_AR_DPL_SHIFT;
// A virtual-8086 segment: present writable data (type 3) at DPL 3.
constexpr uint32_t HAX_AR_VM86 = 0x3 | 0x10 | HAX_AR_DPL_MASK | 0x80;

// The MSRs that travel, in their order.
constexpr uint32_t transferred_msrs[] = {
    MSR_IA32_SYSENTER_CS,
    MSR_IA32_SYSENTER_ESP,
    MSR_IA32_SYSENTER_EIP,
    MSR_IA32_TSC,
};

// The cached flags are ignored and the access rights are fixed at 0xf3 (0x03 | 0x10 | 0x60 |
// 0x80), so only selector, base and limit come from the CPU record.
HaxSegmentDesc desc_vm86(const X86SegmentCache &sc)
{
    HaxSegmentDesc d = {};
    d.selector = uint16_t(sc.selector);
    d.base = sc.base;
    d.limit = sc.limit;
    d.ar = HAX_AR_VM86;
    return d;
}

// The normal form: the cached flags in the driver's layout, DPL from the
// selector's requested privilege level.
HaxSegmentDesc desc_normal(const X86SegmentCache &sc)
{
    HaxSegmentDesc d = {};
    d.selector = uint16_t(sc.selector);
    d.base = sc.base;
    d.limit = sc.limit;
    const uint32_t flags = sc.flags;
    // Shifting by 8 puts the type, S and P bits at 0-4 and 7, and AVL, L, D/B and G at 12-15. Mask
    // 0x9f leaves out the cached DPL, which the selector's low two bits replace; 0xf000 leaves out
    // bits 8-11, since the limit travels in its own field. Selector 0x1b with flags 0x00cffb00
    // gives 0x9b | 0x60 | 0xc000 = 0xc0fb.
    d.ar = ((flags >> 8) & 0x9f) | ((sc.selector & 3) << HAX_AR_DPL_SHIFT) |
           ((flags >> 8) & 0xf000);
    return d;
}

// Undoes the shift of desc_normal: access rights 0xc09b become flags 0x00c09b00. The DPL is taken
// from the driver's access rights here, not from the selector, and rights bits outside 0-7 and
// 12-15 are dropped.
void desc_to_cache(const HaxSegmentDesc &d, X86SegmentCache *sc)
{
    sc->selector = d.selector;
    sc->base = uint32_t(d.base);
    sc->limit = d.limit;
    sc->flags = ((d.ar & 0xff) << 8) | ((d.ar & 0xf000) << 8);
}

void segments_to_driver(const CPUX86State *env, HaxVcpuRegs *regs)
{
    // Indexed by the CPU's segment numbers, which differ from the order of the record's fields
    // (CS, SS, DS, ES, FS, GS); the assertion below ties this table to those numbers.
    HaxSegmentDesc *const data_segs[] = {&regs->es, &regs->cs, &regs->ss,
                                         &regs->ds, &regs->fs, &regs->gs};
    static_assert(R_ES == 0 && R_CS == 1 && R_SS == 2 && R_DS == 3 && R_FS == 4 && R_GS == 5);
    const bool vm86 = env->eflags & X86_EFLAGS_VM;
    for (int i = 0; i < 6; i++) {
        *data_segs[i] = vm86 ? desc_vm86(env->segs[i]) : desc_normal(env->segs[i]);
    }
    // In real mode and virtual-8086 mode the selector's low bits are part of a paragraph address,
    // not a privilege level, so SS is left alone there. In protected mode, CS 0x1b turns SS 0x20
    // into 0x23 and its DPL into 3.
    if (!vm86 && (env->cr[0] & X86_CR0_PE)) {
        // The stack's privilege follows the code's.
        const uint16_t rpl = regs->cs.selector & 3;
        regs->ss.selector = uint16_t((regs->ss.selector & ~3) | rpl);
        regs->ss.ar = (regs->ss.ar & ~HAX_AR_DPL_MASK) | (uint32_t(rpl) << HAX_AR_DPL_SHIFT);
    }
    // TR and LDT keep the normal form even in virtual-8086 mode, because they still refer to
    // system descriptors there.
    regs->tr = desc_normal(env->tr);
    regs->ldt = desc_normal(env->ldt);
    regs->idt.limit = env->idt.limit;
    regs->idt.base = env->idt.base;
    regs->gdt.limit = env->gdt.limit;
    regs->gdt.base = env->gdt.base;
}

void segments_from_driver(CPUX86State *env, const HaxVcpuRegs &regs)
{
    desc_to_cache(regs.cs, &env->segs[R_CS]);
    desc_to_cache(regs.ds, &env->segs[R_DS]);
    desc_to_cache(regs.es, &env->segs[R_ES]);
    desc_to_cache(regs.fs, &env->segs[R_FS]);
    desc_to_cache(regs.gs, &env->segs[R_GS]);
    desc_to_cache(regs.ss, &env->segs[R_SS]);
    desc_to_cache(regs.tr, &env->tr);
    desc_to_cache(regs.ldt, &env->ldt);
    env->idt.limit = regs.idt.limit;
    env->idt.base = uint32_t(regs.idt.base);
    env->gdt.limit = regs.gdt.limit;
    env->gdt.base = uint32_t(regs.gdt.base);
}

// The record starts zeroed, so a push sends zero in the fields it doesn't fill. A pull asks the
// driver first and returns -1 before the CPU record is touched if that fails.
int hax_regs_transfer(X86CPU *cpu, bool push)
{
    CPUX86State *env = &cpu->env;
    HaxVcpuRegs regs = {};
    if (!push && hax_transfer_regs(cpu, &regs, 0) < 0) {
        return -1;
    }
    if (push) {
        for (int r = 0; r < 8; r++) {
            regs.gpr[r] = env->regs[r];
        }
        regs.rflags = env->eflags;
        regs.rip = env->eip;
        regs.cr0 = env->cr[0];
        regs.cr2 = env->cr[2];
        regs.cr3 = env->cr[3];
        regs.cr4 = env->cr[4];
        segments_to_driver(env, &regs);
        if (hax_transfer_regs(cpu, &regs, 1) < 0) {
            return -1;
        }
        return 0;
    }
    for (int r = 0; r < 8; r++) {
        env->regs[r] = uint32_t(regs.gpr[r]);
    }
    env->eflags = uint32_t(regs.rflags);
    env->eip = uint32_t(regs.rip);
    env->cr[0] = uint32_t(regs.cr0);
    env->cr[2] = uint32_t(regs.cr2);
    env->cr[3] = uint32_t(regs.cr3);
    env->cr[4] = uint32_t(regs.cr4);
    segments_from_driver(env, regs);
    return 0;
}

int hax_fpu_from_driver(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    HaxFxLayout fl = {};
    int ret = hax_transfer_fpu(cpu, &fl, 0);
    if (ret < 0) {
        return ret;
    }
    // The top-of-stack index sits in bits 11-13 of the status word: 0x3800 gives 7. The CPU record
    // also keeps the whole word in fpus, but a push takes the index from fptop.
    env->fptop = (fl.fsw >> 11) & 7;
    env->fpus = fl.fsw;
    env->fpuc = fl.fcw;
    for (int i = 0; i < 8; i++) {
        // The tag senses are opposite: a set bit in the FXSAVE tag byte means the register is in
        // use, while a nonzero fptags entry means it is empty.
        env->fptags[i] = !((fl.ftw >> i) & 1);
        memcpy(&env->fpregs[i], fl.st_mm[i], sizeof(fl.st_mm[i]));
        // The record's mmx field sits at offset 160, where the FXSAVE image holds the XMM
        // registers, so each 16-byte slot fills the two halves of one XMM register.
        memcpy(&env->xmm_regs[i].q[0], &fl.mmx[i][0], 8);
        memcpy(&env->xmm_regs[i].q[1], &fl.mmx[i][8], 8);
    }
    env->mxcsr = fl.mxcsr;
    return 0;
}

int hax_fpu_to_driver(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    HaxFxLayout fl = {};
    // Stale top bits in fpus are cleared before fptop goes in: fpus 0x0041 with fptop 5 gives
    // 0x2841.
    fl.fsw = uint16_t((env->fpus & ~(7u << 11)) | ((env->fptop & 7) << 11));
    fl.fcw = env->fpuc;
    for (int i = 0; i < 8; i++) {
        // Relies on the zeroed record, as each pass only adds one bit to the tag byte.
        fl.ftw |= uint8_t((env->fptags[i] == 0) << i);
        memcpy(fl.st_mm[i], &env->fpregs[i], sizeof(fl.st_mm[i]));
        memcpy(&fl.mmx[i][0], &env->xmm_regs[i].q[0], 8);
        memcpy(&fl.mmx[i][8], &env->xmm_regs[i].q[1], 8);
    }
    fl.mxcsr = env->mxcsr;
    return hax_transfer_fpu(cpu, &fl, 1);
}

int hax_msrs_from_driver(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    HaxMsrData md = {};
    int n = 0;
    for (uint32_t index : transferred_msrs) {
        md.entries[n++].entry = index;
    }
    md.nr_msr = uint16_t(n);
    int ret = hax_transfer_msrs(cpu, &md, 0);
    if (ret < 0) {
        return ret;
    }
    // The driver's count is bounded by the list it was given.
    const int done = std::min<int>(md.done, HAX_MAX_MSR_ARRAY);
    // Values are matched by the index in each entry, not by position, so an MSR outside the
    // driver's count keeps its old value. The bound is the array's 32 slots, not the four
    // requested; a slot left zero falls to the default case.
    for (int i = 0; i < done; i++) {
        const uint64_t value = md.entries[i].value;
        switch (md.entries[i].entry) {
        case MSR_IA32_SYSENTER_CS:
            env->sysenter_cs = uint32_t(value);
            break;
        case MSR_IA32_SYSENTER_ESP:
            env->sysenter_esp = uint32_t(value);
            break;
        case MSR_IA32_SYSENTER_EIP:
            env->sysenter_eip = uint32_t(value);
            break;
        case MSR_IA32_TSC:
            env->tsc = value;
            break;
        default:
            break;
        }
    }
    return 0;
}

int hax_msrs_to_driver(X86CPU *cpu)
{
    CPUX86State *env = &cpu->env;
    HaxMsrData md = {};
    // Must stay in the order and length of transferred_msrs, as the loop pairs the two by
    // position. A new MSR needs a value here and a case in hax_msrs_from_driver.
    const uint64_t values[] = {env->sysenter_cs, env->sysenter_esp, env->sysenter_eip, env->tsc};
    int n = 0;
    for (uint32_t index : transferred_msrs) {
        md.entries[n].entry = index;
        md.entries[n].value = values[n];
        n++;
    }
    md.nr_msr = uint16_t(n);
    md.done = 0;
    return hax_transfer_msrs(cpu, &md, 1);
}

} // namespace

// Pulls the three records in turn and stops at the first failure; the groups read before it stay
// in the CPU record.
int hax_state_from_driver(X86CPU *cpu)
{
    int ret = hax_regs_transfer(cpu, false);
    if (ret < 0) {
        return ret;
    }
    ret = hax_fpu_from_driver(cpu);
    if (ret < 0) {
        return ret;
    }
    ret = hax_msrs_from_driver(cpu);
    if (ret < 0) {
        return ret;
    }
    // Must follow the register pull, which replaces the control registers, EFLAGS and segments
    // that the derived flags depend on.
    recompute_hflags(&cpu->env);
    return 0;
}

// Stops at the first failing record, so the driver may already hold the ones sent before it.
int hax_state_to_driver(X86CPU *cpu)
{
    int ret = hax_regs_transfer(cpu, true);
    if (ret < 0) {
        fprintf(stderr, "Failed to sync vcpu reg\n");
        return ret;
    }
    ret = hax_fpu_to_driver(cpu);
    if (ret < 0) {
        fprintf(stderr, "FPU failed\n");
        return ret;
    }
    ret = hax_msrs_to_driver(cpu);
    if (ret < 0) {
        fprintf(stderr, "MSR failed\n");
        return ret;
    }
    return 0;
}

// Returns no status; a caller that needs the result calls hax_state_to_driver or
// hax_state_from_driver itself.
void hax_state_sync(X86CPU *cpu, bool push)
{
    if (!hax_enabled()) {
        return;
    }
    if (push) {
        hax_state_to_driver(cpu);
    } else {
        hax_state_from_driver(cpu);
    }
}
