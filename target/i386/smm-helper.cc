// System-management mode: SMI entry, which saves the CPU's state into the
// state-save map at the top of SMRAM and starts the handler at
// SMBASE:0x8000, and RSM, which restores it.  The map is the 32-bit one
// (revision 0x00020000): this CPU has no long mode.
#include "util/osdep.h"

#include "target/i386/smm.h"

#include "exec/cputlb.h"
#include "exec/exec-all.h"
#include "seg-helper.h"
#include "target/i386/helper.h"
#include "util/fprintf-fn.h"
#include "util/log.h"

namespace {

// Offsets in the state-save map, from SMBASE + 0x8000.
constexpr uint32_t SMM_CR0 = 0x7ffc;
constexpr uint32_t SMM_CR3 = 0x7ff8;
constexpr uint32_t SMM_EFLAGS = 0x7ff4;
constexpr uint32_t SMM_EIP = 0x7ff0;
constexpr uint32_t SMM_EDI = 0x7fec; // then ESI, EBP, ESP, EBX, EDX, ECX, EAX downwards
constexpr uint32_t SMM_DR6 = 0x7fcc;
constexpr uint32_t SMM_DR7 = 0x7fc8;
constexpr uint32_t SMM_TR_SEL = 0x7fc4;
constexpr uint32_t SMM_LDTR_SEL = 0x7fc0;
constexpr uint32_t SMM_SEG_SEL = 0x7fa8; // + 4 * segment number
constexpr uint32_t SMM_SEG_LOW = 0x7f84; // ES, CS, SS: + 12 * segment number
constexpr uint32_t SMM_SEG_HIGH = 0x7f2c; // DS, FS, GS: + 12 * (segment number - 3)
constexpr uint32_t SMM_LDTR = 0x7f78;    // attributes, limit, base upwards
constexpr uint32_t SMM_GDTR_BASE = 0x7f74;
constexpr uint32_t SMM_GDTR_LIMIT = 0x7f70;
constexpr uint32_t SMM_TR = 0x7f5c; // attributes, limit, base upwards
constexpr uint32_t SMM_IDTR_BASE = 0x7f58;
constexpr uint32_t SMM_IDTR_LIMIT = 0x7f54;
constexpr uint32_t SMM_CR4 = 0x7f14;
constexpr uint32_t SMM_REVISION = 0x7efc;
constexpr uint32_t SMM_SMBASE = 0x7ef8;

// EDI, ESI, EBP, ESP, EBX, EDX, ECX, EAX in the map's order.
constexpr int saved_regs[8] = {R_EDI, R_ESI, R_EBP, R_ESP, R_EBX, R_EDX, R_ECX, R_EAX};

// Every flag but the arithmetic ones and DF, which reach the lazy state
// from the value whatever the mask.
constexpr uint32_t EFLAGS_NON_LAZY = ~X86_EFLAGS_LAZY;

// The handler's segments: present writable accessed data, page
// granular, 16-bit, DPL 0.
constexpr uint32_t SMM_SEG_FLAGS = 0x809300;

uint32_t seg_slot(int seg)
{
    return seg < 3 ? SMM_SEG_LOW + 12 * uint32_t(seg) : SMM_SEG_HIGH + 12 * uint32_t(seg - 3);
}

// Attribute words hold flags bits 8-15 and 20-23.
uint32_t attr_from_flags(uint32_t flags)
{
    return (flags >> 8) & 0xf0ff;
}

uint32_t flags_from_attr(uint32_t attr)
{
    return (attr & 0xf0ff) << 8;
}

void log_state(CPUX86State *env, const char *what)
{
    if (!zyva_log_mask_has(CPU_LOG_INT)) {
        return;
    }
    zyva_log_lock();
    zyva_log("%s", what);
    FILE *f = zyva_logfile.load();
    if (f != nullptr) {
        cpu_dump_state(x86_env_cpu(env), f, file_fprintf, CPU_DUMP_CCOP);
    }
    zyva_log_unlock();
}

} // namespace

void x86_smm_enter(X86CPU *cpu)
{
    CPUState *cs = &cpu->parent_obj;
    CPUX86State *env = &cpu->env;

    log_state(env, "SMM: enter\n");

    // From here on the CPU's physical accesses see SMRAM; the soft TLB
    // holds translations of the other view.
    env->hflags |= X86_HFLAG_SMM;
    tlb_flush(cs);
    if (env->hflags2 & X86_HFLAG2_NMI_BLOCKED) {
        env->hflags2 |= X86_HFLAG2_SMM_NMI_BLOCKED;
    } else {
        env->hflags2 |= X86_HFLAG2_NMI_BLOCKED;
    }

    const uint32_t sm_state = env->smbase + SMM_SAVE_BASE;
    auto save = [&](uint32_t offset, uint32_t value) { x86_stl_phys(cs, sm_state + offset, value); };

    save(SMM_CR0, env->cr[0]);
    save(SMM_CR3, env->cr[3]);
    save(SMM_EFLAGS, x86_compute_eflags(env));
    save(SMM_EIP, env->eip);
    for (int i = 0; i < 8; i++) {
        save(SMM_EDI - 4 * uint32_t(i), env->regs[saved_regs[i]]);
    }
    save(SMM_DR6, env->dr[6]);
    save(SMM_DR7, env->dr[7]);
    save(SMM_TR_SEL, env->tr.selector);
    save(SMM_LDTR_SEL, env->ldt.selector);
    save(SMM_LDTR + 8, env->ldt.base);
    save(SMM_LDTR + 4, env->ldt.limit);
    save(SMM_LDTR, attr_from_flags(env->ldt.flags));
    save(SMM_GDTR_BASE, env->gdt.base);
    save(SMM_GDTR_LIMIT, env->gdt.limit);
    save(SMM_TR + 8, env->tr.base);
    save(SMM_TR + 4, env->tr.limit);
    save(SMM_TR, attr_from_flags(env->tr.flags));
    save(SMM_IDTR_BASE, env->idt.base);
    save(SMM_IDTR_LIMIT, env->idt.limit);
    for (int i = 0; i < X86_NB_SEGS; i++) {
        const X86SegmentCache &sc = env->segs[i];
        save(SMM_SEG_SEL + 4 * uint32_t(i), sc.selector);
        const uint32_t slot = seg_slot(i);
        save(slot, attr_from_flags(sc.flags));
        save(slot + 4, sc.limit);
        save(slot + 8, sc.base);
    }
    save(SMM_CR4, env->cr[4]);
    save(SMM_REVISION, SMM_REVISION_ID);
    save(SMM_SMBASE, env->smbase);

    x86_load_eflags(env, 0, EFLAGS_NON_LAZY);
    env->eip = 0x8000;
    cpu_x86_update_cr0(env, env->cr[0] & ~(X86_CR0_PE | X86_CR0_EM | X86_CR0_TS | X86_CR0_PG));
    cpu_x86_update_cr4(env, 0);
    env->dr[7] = 0x00000400;

    x86_set_segment(env, R_CS, (env->smbase >> 4) & 0xffff, env->smbase, 0xffffffff,
                    SMM_SEG_FLAGS);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS}) {
        x86_set_segment(env, seg, 0, 0, 0xffffffff, SMM_SEG_FLAGS);
    }
}

void helper_rsm(CPUX86State *env)
{
    CPUState *cs = x86_env_cpu(env);
    const uint32_t sm_state = env->smbase + SMM_SAVE_BASE;
    auto load = [&](uint32_t offset) { return x86_ldl_phys(cs, sm_state + offset); };

    // The saved values are loaded as they are: no checks of CR0 against
    // CR4 or of the segments, as the hardware does.
    cpu_x86_update_cr0(env, load(SMM_CR0));
    cpu_x86_update_cr3(env, load(SMM_CR3));
    x86_load_eflags(env, load(SMM_EFLAGS), EFLAGS_NON_LAZY);
    env->eip = load(SMM_EIP);
    for (int i = 0; i < 8; i++) {
        env->regs[saved_regs[i]] = load(SMM_EDI - 4 * uint32_t(i));
    }
    // Stored as they are: the hardware breakpoints are not re-armed.
    env->dr[6] = load(SMM_DR6);
    env->dr[7] = load(SMM_DR7);

    env->tr.selector = load(SMM_TR_SEL) & 0xffff;
    env->tr.base = load(SMM_TR + 8);
    env->tr.limit = load(SMM_TR + 4);
    env->tr.flags = flags_from_attr(load(SMM_TR));
    env->ldt.selector = load(SMM_LDTR_SEL) & 0xffff;
    env->ldt.base = load(SMM_LDTR + 8);
    env->ldt.limit = load(SMM_LDTR + 4);
    env->ldt.flags = flags_from_attr(load(SMM_LDTR));
    env->gdt.base = load(SMM_GDTR_BASE);
    env->gdt.limit = load(SMM_GDTR_LIMIT);
    env->idt.base = load(SMM_IDTR_BASE);
    env->idt.limit = load(SMM_IDTR_LIMIT);

    for (int i = 0; i < X86_NB_SEGS; i++) {
        const uint32_t slot = seg_slot(i);
        x86_set_segment(env, i, load(SMM_SEG_SEL + 4 * uint32_t(i)) & 0xffff, load(slot + 8),
                        load(slot + 4), flags_from_attr(load(slot)));
    }
    cpu_x86_update_cr4(env, load(SMM_CR4));

    // A relocated SMBASE takes effect at the next SMI.
    if (load(SMM_REVISION) & SMM_REVISION_SMBASE_RELOC) {
        env->smbase = load(SMM_SMBASE);
    }

    // An NMI handler that the SMI interrupted stays NMI-blocked.
    if (!(env->hflags2 & X86_HFLAG2_SMM_NMI_BLOCKED)) {
        env->hflags2 &= ~X86_HFLAG2_NMI_BLOCKED;
    }
    env->hflags2 &= ~X86_HFLAG2_SMM_NMI_BLOCKED;
    // Leaving SMRAM's view: drop the translations made inside SMM.
    env->hflags &= ~X86_HFLAG_SMM;
    tlb_flush(cs);

    log_state(env, "SMM: after RSM\n");
}
